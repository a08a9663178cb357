// A Windows host's view of canwire.dll: the DLL is found by name (LoadLibrary
// "canwire.dll"), every function is looked up with GetProcAddress, the typical
// sequence runs against a simulated device on 127.0.0.1, and FreeLibrary runs the
// exit clean-up (WSACleanup, timeEndPeriod) without a crash or a hang.
// Threading: the test thread drives the DLL; the simulated device has its own
// event-loop thread, and the DLL its receive and heartbeat threads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "canwire/canwire.h"
#include "platform/process.h"
#include "tools/common/tcp_socket.h"
#include "tests/support/dynamic_library.h"
#include "tools/simdevice/sim_listener.h"
#include "tools/simdevice/sim_packets.h"

namespace canwire::internal::testing {
namespace {

using std::chrono::milliseconds;

constexpr std::uint32_t kType = CANWIRE_DEVICE_TYPE_2CH;
constexpr std::uint32_t kIndex = 0;
constexpr milliseconds kWait{5000};  // generous bound for every wait on the peer

// The fourteen exports, looked up by name the way a host written against the
// DLL alone does it.
struct Api {
    using DeviceFn = uint32_t (*)(uint32_t, uint32_t);
    using ChannelFn = uint32_t (*)(uint32_t, uint32_t, uint32_t);
    using ReferenceFn = uint32_t (*)(uint32_t, uint32_t, uint32_t, uint32_t, void*);
    using BoardInfoFn = uint32_t (*)(uint32_t, uint32_t, BoardInfo*);
    using ErrInfoFn = uint32_t (*)(uint32_t, uint32_t, uint32_t, ErrInfo*);
    using ReceiveFn = uint32_t (*)(uint32_t, uint32_t, uint32_t, CanFrame*, uint32_t, int32_t);
    using TransmitFn = uint32_t (*)(uint32_t, uint32_t, uint32_t, const CanFrame*, uint32_t);

    ChannelFn clearBuffer = nullptr;
    DeviceFn closeDevice = nullptr;
    ChannelFn getReceiveNum = nullptr;
    ReferenceFn getReference = nullptr;
    DeviceFn initCan = nullptr;
    DeviceFn openDevice = nullptr;
    BoardInfoFn readBoardInfo = nullptr;
    DeviceFn readCanStatus = nullptr;
    ErrInfoFn readErrInfo = nullptr;
    ReceiveFn receive = nullptr;
    ChannelFn resetCan = nullptr;
    ReferenceFn setReference = nullptr;
    ChannelFn startCan = nullptr;
    TransmitFn transmit = nullptr;

    // True when every function was found.
    bool Resolve(const DynamicLibrary& lib) {
        clearBuffer = lib.Function<ChannelFn>("VCI_ClearBuffer");
        closeDevice = lib.Function<DeviceFn>("VCI_CloseDevice");
        getReceiveNum = lib.Function<ChannelFn>("VCI_GetReceiveNum");
        getReference = lib.Function<ReferenceFn>("VCI_GetReference");
        initCan = lib.Function<DeviceFn>("VCI_InitCAN");
        openDevice = lib.Function<DeviceFn>("VCI_OpenDevice");
        readBoardInfo = lib.Function<BoardInfoFn>("VCI_ReadBoardInfo");
        readCanStatus = lib.Function<DeviceFn>("VCI_ReadCANStatus");
        readErrInfo = lib.Function<ErrInfoFn>("VCI_ReadErrInfo");
        receive = lib.Function<ReceiveFn>("VCI_Receive");
        resetCan = lib.Function<ChannelFn>("VCI_ResetCAN");
        setReference = lib.Function<ReferenceFn>("VCI_SetReference");
        startCan = lib.Function<ChannelFn>("VCI_StartCAN");
        transmit = lib.Function<TransmitFn>("VCI_Transmit");
        return clearBuffer && closeDevice && getReceiveNum && getReference && initCan && openDevice &&
               readBoardInfo && readCanStatus && readErrInfo && receive && resetCan && setReference && startCan &&
               transmit;
    }
};

// Winsock's start count is per process. The test environment holds one start
// for every test program; these tests give it back for their duration so that
// only the DLL's own start (first exported call) and clean-up (FreeLibrary)
// decide whether this process can make sockets.
class LoadLibraryTest : public ::testing::Test {
protected:
    void SetUp() override { platform::StopNetworking(); }
    void TearDown() override { ASSERT_EQ(platform::StartNetworking(), 0); }

    // Whether this process can make a socket right now.
    static bool CanMakeSocket() {
        TcpSocket probe;
        const bool made = probe.Create() == 0;
        probe.Close();
        return made;
    }
};

std::string Text(const char* field, std::size_t width) { return std::string(field, strnlen(field, width)); }

TEST_F(LoadLibraryTest, LoadsByNameAndFreesCleanlyWithoutADevice) {
    // Twice: the second load must find a fresh registry, so the first unload ran.
    for (int round = 0; round < 2; ++round) {
        DynamicLibrary lib("canwire.dll");
        ASSERT_TRUE(lib.Loaded());
        Api api;
        ASSERT_TRUE(api.Resolve(lib));
        EXPECT_EQ(lib.Symbol("DllMain"), nullptr);
        EXPECT_EQ(api.initCan(kType, kIndex), 0u) << "round " << round;
        ASSERT_EQ(api.openDevice(kType, kIndex), 1u);
        EXPECT_EQ(api.initCan(kType, kIndex), 1u);
        EXPECT_EQ(api.readCanStatus(kType, kIndex), 0u);
        BoardInfo info;
        std::memset(&info, 0xEE, sizeof info);
        ASSERT_EQ(api.readBoardInfo(kType, kIndex, &info), 1u);
        EXPECT_EQ(info.channelCount, 2u);
        EXPECT_EQ(info.hasPeer, 0u);
        EXPECT_EQ(api.closeDevice(kType, kIndex), 1u);
        EXPECT_TRUE(lib.Unload());
    }
}

TEST_F(LoadLibraryTest, FirstCallStartsWinsockAndUnloadCleansItUp) {
    ASSERT_FALSE(CanMakeSocket()) << "Winsock is started by something other than the DLL";
    DynamicLibrary lib("canwire.dll");
    ASSERT_TRUE(lib.Loaded());
    Api api;
    ASSERT_TRUE(api.Resolve(lib));
    EXPECT_FALSE(CanMakeSocket()) << "loading alone must not start anything";
    EXPECT_EQ(api.readCanStatus(kType, kIndex), 0u);  // any first call starts it
    EXPECT_TRUE(CanMakeSocket());
    EXPECT_TRUE(lib.Unload());
    EXPECT_FALSE(CanMakeSocket()) << "FreeLibrary did not run WSACleanup";
}

TEST_F(LoadLibraryTest, TypicalSequenceAgainstTheSimulatedDevice) {
    DynamicLibrary lib("canwire.dll");
    ASSERT_TRUE(lib.Loaded());
    Api api;
    ASSERT_TRUE(api.Resolve(lib));
    // The first call starts Winsock for the whole process, the simulated device's
    // sockets included.
    ASSERT_EQ(api.openDevice(kType, kIndex), 1u);

    auto device = std::make_unique<sim::DeviceListener>();
    ASSERT_TRUE(device->Listen(0, "127.0.0.1"));
    const std::uint32_t port = device->Port();
    ASSERT_NE(port, 0u);

    char address[] = "127.0.0.1";
    ASSERT_EQ(api.setReference(kType, kIndex, 0, CANWIRE_REF_REMOTE_IP, address), 1u);
    std::uint32_t remotePort = port;
    ASSERT_EQ(api.setReference(kType, kIndex, 0, CANWIRE_REF_REMOTE_PORT, &remotePort), 1u);
    std::uint32_t readBack = 0;
    ASSERT_EQ(api.getReference(kType, kIndex, 0, CANWIRE_REF_REMOTE_PORT, &readBack), 1u);
    EXPECT_EQ(readBack, port);

    ASSERT_EQ(api.startCan(kType, kIndex, 0), 1u);
    auto peer = device->WaitForConnection(0, kWait);
    ASSERT_NE(peer, nullptr) << "the DLL did not connect";

    // Host to device: three frames in one call arrive as three CAN packets.
    const std::vector<CanFrame> sent = {sim::MakeFrame(0x123, {0x11, 0x22}),
                                        sim::MakeFrame(0x1ABCDEF0, {1, 2, 3, 4, 5, 6, 7, 8}, true),
                                        sim::MakeFrame(0x7FF, {}, false, true)};
    EXPECT_EQ(api.transmit(kType, kIndex, 0, sent.data(), static_cast<std::uint32_t>(sent.size())), 3u);
    ASSERT_TRUE(peer->Received().WaitForFrames(sent.size(), kWait));
    const auto arrived = peer->Received().Frames();
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(arrived[i].channel, 0u) << i;
        EXPECT_EQ(arrived[i].id, sent[i].id) << i;
        EXPECT_EQ(arrived[i].length, sent[i].length) << i;
        EXPECT_EQ(std::memcmp(arrived[i].data.data(), sent[i].data, 8), 0) << i;
    }

    // Device to host: the serial text and two frames; the receive wait returns
    // as soon as both are queued.
    ASSERT_TRUE(peer->SendSerialText("SIM-0001"));
    const std::vector<CanFrame> replies = {sim::MakeFrame(0x321, {0xAB}), sim::MakeFrame(0x322, {0xCD, 0xEF})};
    ASSERT_TRUE(peer->SendFrames(0, replies, 42));
    CanFrame received[4];
    EXPECT_EQ(api.receive(kType, kIndex, 0, received, 2, static_cast<std::int32_t>(kWait.count())), 2u);
    for (std::size_t i = 0; i < replies.size(); ++i) {
        EXPECT_EQ(received[i].id, replies[i].id) << i;
        EXPECT_EQ(received[i].length, replies[i].length) << i;
        EXPECT_EQ(received[i].timestamp, 42u) << i;
        EXPECT_EQ(received[i].sendMode, 255u) << i;
        EXPECT_EQ(std::memcmp(received[i].data, replies[i].data, 8), 0) << i;
    }
    EXPECT_EQ(api.getReceiveNum(kType, kIndex, 0), 0u);

    BoardInfo info;
    std::memset(&info, 0, sizeof info);
    ASSERT_EQ(api.readBoardInfo(kType, kIndex, &info), 1u);
    EXPECT_EQ(info.hasPeer, 1u);
    EXPECT_EQ(Text(info.peerText, sizeof info.peerText), "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(Text(info.serial, sizeof info.serial), "SIM-0001");

    // Resetting the only started channel disconnects: the device sees the close.
    EXPECT_EQ(api.resetCan(kType, kIndex, 0), 1u);
    EXPECT_TRUE(peer->Received().WaitForClosed(kWait));
    EXPECT_EQ(api.closeDevice(kType, kIndex), 1u);

    // The device goes before the DLL, whose unload ends Winsock for the process.
    peer.reset();
    device.reset();
    EXPECT_TRUE(lib.Unload());
}

}  // namespace
}  // namespace canwire::internal::testing
