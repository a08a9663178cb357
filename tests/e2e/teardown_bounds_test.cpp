// End to end, teardown is prompt whatever the device does: VCI_ResetCAN and
// VCI_CloseDevice return well within a second or so with a device that reads
// nothing, one that refuses, one being reconnected to (connect pending), and 64
// devices connected to a server, none of which read or close; and a close cuts a
// start still connecting on another thread short.
// Threading: test thread; the library runs its own threads.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tools/common/tcp_socket.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/input_wait.h"

namespace canwire::internal::e2e {
namespace {

// A bare loopback listener: accepts when asked and never reads.
struct RawListener {
    TcpSocket socket;
    bool Open(std::int32_t backlog) {
        return socket.Create() == 0 && socket.Bind(0, LOOPBACK) == 0 && socket.Listen(backlog) == 0;
    }
    std::uint16_t Port() const { return socket.LocalPort(); }
    bool AcceptWithin(TcpSocket& out, Millis timeout) {
        return testsupport::WaitForInput(socket.Shared(), timeout) && socket.Accept(out) == 0;
    }
};

TcpSocket ConnectTo(std::uint16_t port) {
    TcpSocket socket;
    if (socket.Create() != 0 || socket.Connect(LOOPBACK, port) != 0) socket.Close();
    return socket;
}

enum class Device { NeverReads, Refuses, ConnectPending, SixtyFourSilentPeers };
enum class Teardown { Reset, Close };

TEST(TeardownBounds, ResetAndCloseArePromptWhateverTheDeviceDoes) {
    struct Case {
        const char* name;
        Device device;
    };
    const Case cases[] = {
        {"a device that reads nothing, with 1.4 MB sent to it", Device::NeverReads},
        {"a device that refuses, between attempts", Device::Refuses},
        {"a reconnection whose connect is pending", Device::ConnectPending},
        {"64 devices that neither read nor close, server mode", Device::SixtyFourSilentPeers},
    };
    std::uint32_t index = 0;
    for (const Case& c : cases) {
        for (Teardown teardown : {Teardown::Reset, Teardown::Close}) {
            SCOPED_TRACE(std::string(c.name) + (teardown == Teardown::Reset ? ", VCI_ResetCAN" : ", VCI_CloseDevice"));
            OpenDevice device(TYPE_4CH, index++);
            RawListener listener;
            TcpSocket accepted;
            TcpSocket filler;
            std::vector<TcpSocket> peers;
            if (c.device == Device::SixtyFourSilentPeers) {
                const std::uint16_t port = StartServer(device, 0);
                ASSERT_NE(port, 0);
                for (int i = 0; i < 64; ++i) peers.push_back(ConnectTo(port));
                ASSERT_TRUE(Eventually([&] { return GetU32(device, CANWIRE_REF_PEER_COUNT) == 64; }, 5s));
            } else {
                // Backlog 0 with one queued connection never accepted: the next
                // connect stays pending.
                ASSERT_TRUE(listener.Open(c.device == Device::ConnectPending ? 0 : 8));
                ConfigureClient(device, LOOPBACK, listener.Port());
                ASSERT_EQ(VCI_StartCAN(device.type, device.index, 0), 1u);
                ASSERT_TRUE(listener.AcceptWithin(accepted, 5s));
            }
            if (c.device == Device::NeverReads || c.device == Device::SixtyFourSilentPeers) {
                std::vector<CanFrame> frames(1000);
                // Until the kernel holds all it will (a call comes back short once the
                // small send queue is full and the write bound or link timeout passes).
                for (int i = 0; i < 60; ++i) {
                    if (VCI_Transmit(device.type, device.index, 0, frames.data(), 1000) < 1000u) break;
                }
            } else if (c.device == Device::Refuses) {
                listener.socket.Close();
                accepted.Close();
                std::this_thread::sleep_for(1500ms);  // the pause, a refused attempt, the next pause
            } else {
                filler = ConnectTo(listener.Port());
                ASSERT_TRUE(filler.IsValid());
                accepted.Close();
                std::this_thread::sleep_for(1300ms);  // the pause, then the attempt that hangs
            }
            if (teardown == Teardown::Reset) {
                EXPECT_TRUE(ResetsWithin(device, {0}, 1500ms));
            } else {
                EXPECT_TRUE(ClosesWithin(device, 1500ms));
            }
        }
    }
}

// A close on another thread cuts short a start still in its attempt: with a connect
// timeout of 30 s towards a device that never answers (a listener whose backlog of
// 0 holds one connection never accepted), VCI_CloseDevice returns well within the
// timeout, and so does VCI_StartCAN, with 0.
TEST(TeardownBounds, CloseCutsShortAStartStillConnecting) {
    RawListener listener;
    ASSERT_TRUE(listener.Open(0));
    const TcpSocket filler = ConnectTo(listener.Port());
    ASSERT_TRUE(filler.IsValid());
    OpenDevice device(TYPE_4CH, 90);
    ConfigureClient(device, LOOPBACK, listener.Port());
    ASSERT_EQ(SetU32(device, CANWIRE_REF_CONNECT_TIMEOUT, 30000), 1u);
    std::atomic<std::uint32_t> started{2};  // 2: the start has not returned
    std::thread starter([&] { started.store(VCI_StartCAN(device.type, device.index, 0)); });
    // The attempt is under way (a close before it would be prompt as well).
    const bool connecting = Eventually([&] {
        LinkStatus status{};
        return VCI_GetReference(device.type, device.index, 0, CANWIRE_REF_LINK_STATUS, &status) == 1 &&
               status.state == CANWIRE_LINK_CONNECTING;
    }, 5s);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(connecting);
    EXPECT_TRUE(ClosesWithin(device, 5000ms));
    EXPECT_TRUE(Eventually([&] { return started.load() != 2u; }, 5s));
    starter.join();
    EXPECT_EQ(started.load(), 0u);
}

}  // namespace
}  // namespace canwire::internal::e2e
