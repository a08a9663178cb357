// canwire hub in process, between a simulated device and its clients: canwire
// hosts through the shared library's exports, raw connections of the device
// protocol (a client that stops reading, one that sends noise) and socketcand
// clients speaking the text protocol over a plain socket. Every wait is bounded;
// "nothing came back" is shown by a later frame arriving first, never by a sleep.
// Threading: test thread; the hub's loop runs on a thread of the fixture.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "tools/common/tcp_socket.h"
#include "platform/poller.h"
#include "platform/socket.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/free_port.h"
#include "tools/hub/hub.h"
#include "tools/simdevice/sim_listener.h"

namespace canwire::hub {
namespace {

using namespace std::chrono_literals;
using internal::e2e::Eventually;
using internal::e2e::OpenDevice;
using sim::DeviceConnection;
using sim::DeviceListener;
using Millis = std::chrono::milliseconds;

constexpr std::uint32_t kType = CANWIRE_DEVICE_TYPE_4CH;

// A socketcand client: text messages "< ... >" over a plain socket.
class TextClient {
public:
    bool Connect(std::uint16_t port) { return socket.Create() == 0 && socket.Connect("127.0.0.1", port) == 0; }
    bool Send(const std::string& text) {
        return socket.Send(text.data(), static_cast<std::int32_t>(text.size())) == static_cast<int>(text.size());
    }
    // The next whole message, or "" when none came within `timeout` (or the hub closed).
    std::string Next(Millis timeout = 5000ms) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const std::size_t start = buffer.find('<');
            const std::size_t end = buffer.find('>', start == std::string::npos ? 0 : start);
            if (start != std::string::npos && end != std::string::npos) {
                std::string message = buffer.substr(start, end - start + 1);
                buffer.erase(0, end + 1);
                return message;
            }
            if (closed || std::chrono::steady_clock::now() >= deadline) return "";
            Pump(10);
        }
    }
    // True once the hub has ended the connection (reading on till then).
    bool ClosedWithin(Millis timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!closed && std::chrono::steady_clock::now() < deadline) Pump(10);
        return closed;
    }
    // The handshake python-can does.
    void Open(std::uint32_t channel) {
        ASSERT_EQ(Next(), "< hi >");
        ASSERT_TRUE(Send("< open can" + std::to_string(channel) + " >"));
        ASSERT_EQ(Next(), "< ok >");
        ASSERT_TRUE(Send("< rawmode >"));
        ASSERT_EQ(Next(), "< ok >");
    }
    // Half close: the hub sees the end of what this client sends.
    void EndSending() { socket.ShutdownSend(); }
    void Close() {
        if (watched) poller.Remove(socket.Handle());
        watched = false;
        socket.Close();
    }

private:
    void Pump(std::int32_t ms) {
        const internal::platform::NativeSocket handle = socket.Handle();
        if (handle < 0) return;
        if (!watched) watched = poller.Add(handle, 0);
        std::uint32_t token = 0;
        if (!watched || poller.Wait(&token, 1, ms) <= 0) return;
        char chunk[4096];
        const int n = socket.ReceiveNow(chunk, sizeof chunk);
        if (n < 0) closed = true;
        if (n > 0) buffer.append(chunk, static_cast<std::size_t>(n));
    }
    internal::TcpSocket socket;
    internal::platform::Poller poller;
    bool watched = false;
    std::string buffer;
    bool closed = false;
};

// A canwire host: a device of the shared library in client mode on the hub's port.
struct Host {
    Host(std::uint32_t index, std::uint16_t port) : device(kType, index) {
        internal::e2e::ConfigureClient(device, "127.0.0.1", port);
        started = VCI_StartCAN(kType, index, 0) == 1 && VCI_StartCAN(kType, index, 1) == 1;
    }
    bool Transmit(std::uint32_t channel, const CanFrame& frame) {
        return VCI_Transmit(kType, device.index, channel, &frame, 1) == 1;
    }
    std::vector<CanFrame> Receive(std::uint32_t channel, std::size_t count, Millis timeout = 5000ms) {
        return internal::e2e::ReceiveFrames(device, channel, count, timeout);
    }
    LinkStatus Link() const {
        LinkStatus status{};
        VCI_GetReference(kType, device.index, 0, CANWIRE_REF_LINK_STATUS, &status);
        return status;
    }
    OpenDevice device;
    bool started = false;
};

class HubTest : public ::testing::Test {
protected:
    void StartHub(std::uint32_t maxClients = 64) {
        ASSERT_TRUE(deviceSide.Listen());
        HubOptions options;
        options.device.port = deviceSide.Port();
        options.device.type = kType;
        options.serve = true;
        options.socketcand = true;
        options.maxClients = maxClients;
        hub = std::make_unique<Hub>(options, stop, stderr);
        std::string error;
        ASSERT_TRUE(hub->Start(error)) << error;
        runner = std::thread([this] { hub->Run(); });
        device = deviceSide.WaitForConnection(0, 5000ms);
        ASSERT_NE(device, nullptr);
    }
    void TearDown() override {
        stop.store(true);
        if (runner.joinable()) runner.join();
        hub.reset();
        deviceSide.Shutdown();
    }
    // Frames the hub wrote to the device so far.
    std::size_t DeviceFrames() const { return device->Received().FrameCount(); }
    // The device's next frame still reaches `host`, whose link never dropped.
    void ExpectStillServed(Host& host, std::uint32_t id) {
        ASSERT_TRUE(device->SendFrame(0, sim::MakeFrame(id, {1}), device->Stamp()));
        const auto got = host.Receive(0, 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].id, id);
        EXPECT_EQ(host.Link().connectionsLost, 0u);
    }
    // A raw device-protocol client on the hub's port.
    std::unique_ptr<DeviceConnection> RawClient(const sim::Behaviour& behaviour = {}) {
        return DeviceConnection::Connect("127.0.0.1", hub->ServePort(), behaviour);
    }

    DeviceListener deviceSide;
    std::shared_ptr<DeviceConnection> device;
    std::atomic<bool> stop{false};
    std::unique_ptr<Hub> hub;
    std::thread runner;
};

CanFrame Frame(std::uint32_t id, std::uint8_t first, bool extended = false) {
    return sim::MakeFrame(id, {first, 0x22}, extended);
}

TEST_F(HubTest, TwoHostsAndASocketcandClientSeeEachOthersFramesButNotTheirOwn) {
    StartHub();
    Host a(0, hub->ServePort());
    Host b(1, hub->ServePort());
    ASSERT_TRUE(a.started && b.started);
    TextClient sc;
    ASSERT_TRUE(sc.Connect(hub->SocketcandPort()));
    sc.Open(1);
    ASSERT_TRUE(Eventually([&] { return hub->ClientCount() == 3; }, 5000ms));

    // A host's frame: to the device and to the other clients of its channel.
    ASSERT_TRUE(a.Transmit(1, Frame(0x101, 0xA1)));
    ASSERT_TRUE(device->Received().WaitForFrames(1, 5000ms));
    EXPECT_EQ(device->Received().Frames()[0].id, 0x101u);
    EXPECT_EQ(device->Received().Frames()[0].channel, 1);
    auto atB = b.Receive(1, 1);
    ASSERT_EQ(atB.size(), 1u);
    EXPECT_EQ(atB[0].id, 0x101u);
    EXPECT_EQ(atB[0].data[0], 0xA1);
    const std::string line = sc.Next();
    EXPECT_EQ(line.rfind("< frame 101 ", 0), 0u) << line;
    EXPECT_NE(line.find(" A122 >"), std::string::npos) << line;

    // The socketcand client's frame: to the device and to both hosts.
    ASSERT_TRUE(sc.Send("< send 12345678 2 b2 22 >"));
    ASSERT_TRUE(device->Received().WaitForFrames(2, 5000ms));
    EXPECT_EQ(device->Received().Frames()[1].id, 0x12345678u);
    EXPECT_EQ(device->Received().Frames()[1].frame.isExtended, 1);
    for (Host* host : {&a, &b}) {
        auto got = host->Receive(1, 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].id, 0x12345678u);
        EXPECT_EQ(got[0].isExtended, 1);
        EXPECT_EQ(got[0].data[0], 0xB2);
    }

    // A device frame reaches everyone; it comes after anything a client's own frame
    // would have brought back, so the first frame each sees is this one.
    ASSERT_TRUE(device->SendFrame(1, Frame(0x7F0, 0xD0), device->Stamp()));
    auto atA = a.Receive(1, 1);
    ASSERT_EQ(atA.size(), 1u);
    EXPECT_EQ(atA[0].id, 0x7F0u) << "host A received its own frame back";
    atB = b.Receive(1, 1);
    ASSERT_EQ(atB.size(), 1u);
    EXPECT_EQ(atB[0].id, 0x7F0u);
    EXPECT_EQ(sc.Next().rfind("< frame 7F0 ", 0), 0u) << "the socketcand client got its own frame back";
    // A frame on another channel does not reach the socketcand client of channel 1.
    ASSERT_TRUE(device->SendFrame(0, Frame(0x0F0, 0xD1), device->Stamp()));
    ASSERT_TRUE(device->SendFrame(1, Frame(0x0F1, 0xD2), device->Stamp()));
    EXPECT_EQ(sc.Next().rfind("< frame 0F1 ", 0), 0u);
    EXPECT_EQ(a.Receive(0, 1).size(), 1u);
}

TEST_F(HubTest, EveryMessageKindReachesBothProtocols) {
    StartHub();
    ASSERT_TRUE(device->SendSerialText("CW-HUB-0042"));
    // A host that connects after the device sent its serial still sees it.
    ASSERT_TRUE(Eventually([&] { return hub->ClientCount() == 0; }, 100ms));
    TextClient sc;
    ASSERT_TRUE(sc.Connect(hub->SocketcandPort()));
    sc.Open(0);
    Host a(0, hub->ServePort());
    ASSERT_TRUE(a.started);
    ASSERT_TRUE(Eventually([&] {
        BoardInfo info{};
        return VCI_ReadBoardInfo(kType, 0, &info) == 1 && std::string(info.serial, 11) == "CW-HUB-0042";
    }, 5000ms));

    ASSERT_TRUE(device->SendFrame(0, sim::MakeFrame(0x12345678, {1, 2, 3}, true), device->Stamp()));
    ASSERT_TRUE(device->SendFrame(0, sim::MakeFrame(0x123, {}, false, true), device->Stamp()));  // remote
    sim::ErrorEvent event;
    event.channel = 0;
    event.kind = 0xE1;
    event.detail = 0x04;
    ASSERT_TRUE(device->SendError(event));
    DeviceReport report{};
    report.dword0 = 7;
    report.word5 = 9;
    ASSERT_TRUE(device->SendReport(report));
    ASSERT_TRUE(device->SendMarker());
    ASSERT_TRUE(device->SendFrame(0, Frame(0x42, 0x42), device->Stamp()));

    auto frames = a.Receive(0, 4);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].id, 0x12345678u);
    EXPECT_EQ(frames[0].isExtended, 1);
    EXPECT_NE(frames[0].timestamp, 0u);
    EXPECT_EQ(frames[1].isRemote, 1);
    EXPECT_EQ(frames[2].reserved[0], 1) << "marker frame";
    EXPECT_EQ(frames[3].id, 0x42u);
    ErrInfo info{};
    ASSERT_EQ(VCI_ReadErrInfo(kType, 0, 0, &info), 1u);
    EXPECT_EQ(info.errorCode, 0x04u);
    EXPECT_EQ(info.errorData[0], 0xC8);
    DeviceReport got[2]{};
    ReportBuffer buffer{got, 2, 0};
    ASSERT_TRUE(Eventually([&] { return VCI_GetReference(kType, 0, 0, CANWIRE_REF_REPORTS, &buffer) == 1 &&
                                        got[0].dword0 == 7; }, 5000ms));
    EXPECT_EQ(got[0].word5, 9);

    // socketcand: the data frame, no remote frame, the error event by its class.
    std::string line = sc.Next();
    EXPECT_EQ(line.rfind("< frame 12345678 ", 0), 0u) << line;
    EXPECT_NE(line.find(" 010203 >"), std::string::npos) << line;
    line = sc.Next();
    // E1/04 is a bus error: SocketCAN's classes 008 (protocol) and 080 (bus error).
    EXPECT_EQ(line.rfind("< error 088 ", 0), 0u) << line;
    EXPECT_EQ(sc.Next().rfind("< frame 042 ", 0), 0u);
    ASSERT_TRUE(sc.Send("< echo >"));
    EXPECT_EQ(sc.Next(), "< echo >");
}

TEST_F(HubTest, AClientThatStopsReadingLosesOnlyItsOwnFramesAndIsDropped) {
    StartHub();
    sim::Behaviour deaf;
    deaf.pace.reading = false;
    auto slow = RawClient(deaf);
    ASSERT_NE(slow, nullptr);
    Host a(0, hub->ServePort());
    ASSERT_TRUE(a.started);
    ASSERT_TRUE(Eventually([&] { return hub->ClientCount() == 2; }, 5000ms));

    // Far more than the slow client's socket buffers and queue hold, at 20,000
    // frames a second (above any bus's rate, below what a reading host takes: the
    // hub cannot hold a device back, so a burst beyond every queue is not a case).
    constexpr std::uint32_t kFrames = 60000;
    std::vector<CanFrame> burst;
    for (std::uint32_t id = 0; id < kFrames; ++id) {
        burst.push_back(sim::MakeFrame(id, {static_cast<std::uint8_t>(id)}, true));
        if (burst.size() == 200) {
            ASSERT_TRUE(device->SendFrames(0, burst, device->Stamp()));
            burst.clear();
            std::this_thread::sleep_for(10ms);  // pacing the stream, not gating a check
        }
    }
    const auto frames = a.Receive(0, kFrames, 30000ms);
    ASSERT_EQ(frames.size(), kFrames) << "the reading host lost frames";
    for (std::uint32_t i = 0; i < kFrames; ++i) ASSERT_EQ(frames[i].id, i);
    // The slow client is given up once it took nothing for the link timeout.
    EXPECT_TRUE(Eventually([&] { return hub->ClientCount() == 1; }, 15000ms));
    ExpectStillServed(a, 0x77);
}

TEST_F(HubTest, GarbageFromAClientHarmsNoOne) {
    StartHub();
    Host a(0, hub->ServePort());
    ASSERT_TRUE(a.started);
    auto noisy = RawClient();
    ASSERT_NE(noisy, nullptr);
    ASSERT_TRUE(Eventually([&] { return hub->ClientCount() == 2; }, 5000ms));
    // Noise, a header of no type and a report (which a host does not send) are
    // skipped as the protocol's resynchronisation skips them; the frames get through.
    ASSERT_TRUE(noisy->SendNoise(300, 7));
    ASSERT_TRUE(noisy->SendFrame(0, Frame(0x201, 1)));
    ASSERT_TRUE(noisy->SendRaw({0xAA, 0x09, 0xA3, 0x00}));
    ASSERT_TRUE(noisy->SendReport(DeviceReport{}));
    ASSERT_TRUE(noisy->SendNoise(50, 9));
    ASSERT_TRUE(noisy->SendFrame(0, Frame(0x202, 2)));
    const auto got = a.Receive(0, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].id, 0x201u);
    EXPECT_EQ(got[1].id, 0x202u);
    ASSERT_TRUE(device->Received().WaitForFrames(2, 5000ms));

    // socketcand: an error line for the first bad command, the connection closed at
    // the second in a row; a good command between them starts the count again.
    TextClient sc;
    ASSERT_TRUE(sc.Connect(hub->SocketcandPort()));
    ASSERT_EQ(sc.Next(), "< hi >");
    ASSERT_TRUE(sc.Send("< send 123 1 11 >"));  // no bus open yet
    EXPECT_EQ(sc.Next().rfind("< error ", 0), 0u);
    ASSERT_TRUE(sc.Send("< echo >"));
    EXPECT_EQ(sc.Next(), "< echo >");
    ASSERT_TRUE(sc.Send("< hello >"));
    EXPECT_EQ(sc.Next(), "< error unknown command >");
    ASSERT_TRUE(sc.Send("garbage< what >"));
    EXPECT_TRUE(sc.ClosedWithin(5000ms));
    ExpectStillServed(a, 0x203);
}

TEST_F(HubTest, ADeviceThatGoesAwayEndsTheClientsAndTheyComeBackWithIt) {
    StartHub();
    Host a(0, hub->ServePort());
    ASSERT_TRUE(a.started);
    TextClient sc;
    ASSERT_TRUE(sc.Connect(hub->SocketcandPort()));
    sc.Open(0);
    ASSERT_TRUE(Eventually([&] { return hub->ClientCount() == 2; }, 5000ms));

    deviceSide.StopListening();
    device->Close();
    EXPECT_TRUE(sc.ClosedWithin(5000ms));
    EXPECT_TRUE(Eventually([&] { return a.Link().connectionsLost >= 1; }, 5000ms));
    // New clients are refused while the device is away.
    EXPECT_TRUE(Eventually([&] {
        internal::TcpSocket probe;
        const bool refused = probe.Create() != 0 || probe.Connect("127.0.0.1", hub->ServePort()) != 0;
        probe.Close();
        return refused;
    }, 5000ms));

    ASSERT_TRUE(deviceSide.ListenAgain());
    auto back = deviceSide.WaitForConnection(1, 10000ms);
    ASSERT_NE(back, nullptr);
    // The host's own library reconnects by itself.
    ASSERT_TRUE(Eventually([&] { return a.Link().state == CANWIRE_LINK_CONNECTED && hub->ClientCount() == 1; },
                           10000ms));
    ASSERT_TRUE(back->SendFrame(0, Frame(0x300, 3), back->Stamp()));
    const auto got = a.Receive(0, 1, 5000ms);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, 0x300u);
}

TEST_F(HubTest, ClientsBeyondTheLimitAreRefusedPolitely) {
    StartHub(2);
    TextClient first;
    TextClient second;
    ASSERT_TRUE(first.Connect(hub->SocketcandPort()));
    first.Open(0);
    auto raw = RawClient();
    ASSERT_NE(raw, nullptr);
    ASSERT_TRUE(Eventually([&] { return hub->ClientCount() == 2; }, 5000ms));
    ASSERT_TRUE(second.Connect(hub->SocketcandPort()));
    EXPECT_EQ(second.Next(), "< error too many clients >");
    EXPECT_TRUE(second.ClosedWithin(5000ms));
    auto refused = RawClient();
    ASSERT_NE(refused, nullptr);
    EXPECT_TRUE(refused->Received().WaitForClosed(5000ms));
    EXPECT_EQ(hub->ClientCount(), 2u);
    // Once one leaves, a newcomer is served.
    raw->Close();
    ASSERT_TRUE(Eventually([&] { return hub->ClientCount() == 1; }, 5000ms));
    TextClient third;
    ASSERT_TRUE(third.Connect(hub->SocketcandPort()));
    third.Open(0);
    ASSERT_TRUE(device->SendFrame(0, Frame(0x1, 1), device->Stamp()));
    EXPECT_EQ(third.Next().rfind("< frame 001 ", 0), 0u);
    EXPECT_EQ(first.Next().rfind("< frame 001 ", 0), 0u);
}

// Server mode: the devices connect to the hub; clients are refused until one has,
// and ended when the last one goes.
TEST_F(HubTest, StampsOfAClientsFramesNeverGoBack) {
    StartHub();
    Host a(0, hub->ServePort());
    Host b(1, hub->ServePort());
    ASSERT_TRUE(a.started && b.started);
    ASSERT_TRUE(Eventually([&] { return hub->ClientCount() == 2; }, 5000ms));
    // The device's stamp 1000, then host time passes: the hub's estimate moves on.
    ASSERT_TRUE(device->SendFrame(0, Frame(0x100, 1), 1000));
    ASSERT_EQ(b.Receive(0, 1).size(), 1u);
    ASSERT_EQ(a.Receive(0, 1).size(), 1u);
    std::this_thread::sleep_for(50ms);  // lets the estimate run ahead, gates no check
    ASSERT_TRUE(a.Transmit(0, Frame(0x1A0, 1)));
    const auto first = b.Receive(0, 1);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_GE(first[0].timestamp, 1000u + 500u);
    // A device frame whose stamp is behind that estimate (it was held up on its
    // way), then the host's next frame: stamped no earlier than its first.
    ASSERT_TRUE(device->SendFrame(0, Frame(0x100, 2), 1001));
    ASSERT_EQ(b.Receive(0, 1).size(), 1u);
    ASSERT_TRUE(a.Transmit(0, Frame(0x1A0, 2)));
    const auto second = b.Receive(0, 1);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].data[0], 2);
    EXPECT_GE(second[0].timestamp, first[0].timestamp);
}

// Sequence numbers `id`'s frames carried, in the order they came: data bytes 0..1.
std::vector<int> SequenceOf(const std::vector<std::pair<std::uint32_t, int>>& got, std::uint32_t id) {
    std::vector<int> sequence;
    for (const auto& entry : got)
        if (entry.first == id) sequence.push_back(entry.second);
    return sequence;
}

CanFrame Numbered(std::uint32_t id, int sequence) {
    return sim::MakeFrame(id, {static_cast<std::uint8_t>(sequence >> 8), static_cast<std::uint8_t>(sequence)});
}

// Well-behaved clients of every kind beside misbehaving ones, all at once: a deaf
// client on each port, garbage on both protocols, a half-closed client on each
// port, connections made and dropped in a loop, socketcand commands out of order,
// a flood. Every well-behaved client gets the device's stream and every other
// sender's frames, in order; the misbehaving ones are closed or given up; the
// device link stays as it was.
TEST_F(HubTest, ACrowdWithMisbehavingClientsAtOnce) {
    StartHub();
    constexpr int kEach = 40;       // frames each well-behaved sender sends
    constexpr int kStream = 200;    // frames of the device's own stream
    constexpr std::uint32_t kStreamId = 0x0F0;
    Host a(0, hub->ServePort());
    Host b(1, hub->ServePort());
    ASSERT_TRUE(a.started && b.started);
    auto r = RawClient();
    ASSERT_NE(r, nullptr);
    TextClient s1;
    TextClient s2;
    ASSERT_TRUE(s1.Connect(hub->SocketcandPort()) && s2.Connect(hub->SocketcandPort()));
    s1.Open(0);
    s2.Open(0);
    // The misbehaving ones that stay: a deaf client on each port, one that sends noise.
    sim::Behaviour deafBehaviour;
    deafBehaviour.pace.reading = false;
    auto deaf = RawClient(deafBehaviour);
    ASSERT_NE(deaf, nullptr);
    TextClient deafText;
    ASSERT_TRUE(deafText.Connect(hub->SocketcandPort()));
    deafText.Open(1);  // and then never read
    auto noisy = RawClient();
    ASSERT_NE(noisy, nullptr);
    auto flooder = RawClient();
    ASSERT_NE(flooder, nullptr);
    constexpr std::size_t kStaying = 9;  // a, b, r, s1, s2, deaf, deafText, noisy, flooder
    ASSERT_TRUE(Eventually([&] { return hub->ClientCount() == kStaying; }, 10000ms));

    // The misbehaving ones that come and go, each on a thread of its own.
    const std::uint16_t servePort = hub->ServePort();
    const std::uint16_t textPort = hub->SocketcandPort();
    // Two refusals in a row: an error line for the first, the connection closed at the second.
    auto refusedTwice = [textPort](const std::string& first, const std::string& second) {
        TextClient c;
        if (!c.Connect(textPort) || c.Next() != "< hi >" || !c.Send(first) || !c.Send(second)) return false;
        return c.Next().rfind("< error ", 0) == 0 && c.ClosedWithin(10000ms);
    };
    auto halfClosed = [](std::uint16_t port, const std::string& partial, bool greeted) {
        TextClient c;
        if (!c.Connect(port) || (greeted && c.Next() != "< hi >") || !c.Send(partial)) return false;
        c.EndSending();
        return c.ClosedWithin(10000ms);
    };
    std::vector<std::future<bool>> comeAndGo;
    comeAndGo.push_back(std::async(std::launch::async, refusedTwice, "GET / HTTP/1.0\r\n\r\n", "< frobnicate >"));
    comeAndGo.push_back(std::async(std::launch::async, refusedTwice, "< rawmode >", "< send 123 1 11 >"));
    comeAndGo.push_back(std::async(std::launch::async, halfClosed, servePort, std::string("\xAA\x01", 2), false));
    comeAndGo.push_back(std::async(std::launch::async, halfClosed, textPort, "< open ca", true));
    comeAndGo.push_back(std::async(std::launch::async, [servePort, textPort] {
        for (int i = 0; i < 40; ++i) {
            internal::TcpSocket c;
            if (c.Create() != 0 || c.Connect("127.0.0.1", i % 2 ? servePort : textPort) != 0) return false;
            if (i % 3 == 0) c.SetAbortiveClose();
            if (i % 4 == 1) c.Send("< open can0 >", 13);
            c.Close();
        }
        return true;
    }));
    // About 20,000 frames a second on channel 1: beyond any bus, within what every
    // well-behaved client here takes (the deaf ones fill up at once).
    flooder->StartFlood(1, 0x10000, 20, 1ms);
    ASSERT_TRUE(noisy->SendNoise(300, 7));

    // The well-behaved senders and the device's stream, interleaved.
    for (int i = 0; i < kStream; ++i) {
        ASSERT_TRUE(device->SendFrame(0, Numbered(kStreamId, i), device->Stamp()));
        if (i < kEach) {
            ASSERT_TRUE(a.Transmit(0, Numbered(0x1A0, i)));
            ASSERT_TRUE(b.Transmit(0, Numbered(0x1B0, i)));
            ASSERT_TRUE(r->SendFrame(0, Numbered(0x3A0, i)));
            char line[48];
            std::snprintf(line, sizeof line, "< send 2A0 2 %02X %02X >", i >> 8, i & 0xFF);
            ASSERT_TRUE(s1.Send(line));
            std::snprintf(line, sizeof line, "< send 2B0 2 %02X %02X >", i >> 8, i & 0xFF);
            ASSERT_TRUE(s2.Send(line));
        }
        if (i % 20 == 0) std::this_thread::sleep_for(5ms);  // pacing the stream, not gating a check
    }
    for (std::size_t i = 0; i < comeAndGo.size(); ++i) EXPECT_TRUE(comeAndGo[i].get()) << "misbehaving client " << i;
    // The deaf ones are given up once they took nothing for the link timeout.
    EXPECT_TRUE(Eventually([&] { return hub->ClientCount() == kStaying - 2; }, 20000ms));
    flooder->StopFlood();

    // What each well-behaved client got on channel 0: (id, sequence) in order.
    using Got = std::vector<std::pair<std::uint32_t, int>>;
    const std::uint32_t senders[] = {0x1A0, 0x1B0, 0x3A0, 0x2A0, 0x2B0};
    const std::size_t others = kStream + kEach * (std::size(senders) - 1);
    auto fromHost = [&](Host& host) {
        Got got;
        for (const CanFrame& f : host.Receive(0, others, 30000ms)) got.emplace_back(f.id, f.data[0] << 8 | f.data[1]);
        return got;
    };
    auto fromText = [&](TextClient& c) {
        Got got;
        for (std::size_t n = 0; n < others; ++n) {
            const std::string line = c.Next(30000ms);
            unsigned id = 0;
            unsigned hi = 0;
            unsigned lo = 0;
            char stamp[32] = {};
            if (std::sscanf(line.c_str(), "< frame %x %31s %2x%2x >", &id, stamp, &hi, &lo) != 4) break;
            got.emplace_back(id, static_cast<int>(hi << 8 | lo));
        }
        return got;
    };
    Got fromRaw;
    ASSERT_TRUE(Eventually([&] {
        fromRaw.clear();
        for (const auto& f : r->Received().Frames())
            if (f.channel == 0) fromRaw.emplace_back(f.id, f.data[0] << 8 | f.data[1]);
        return fromRaw.size() >= others;
    }, 30000ms));
    const std::pair<std::uint32_t, Got> receivers[] = {
        {0x1A0, fromHost(a)}, {0x1B0, fromHost(b)}, {0x3A0, fromRaw}, {0x2A0, fromText(s1)}, {0x2B0, fromText(s2)}};
    std::vector<int> all(kStream);
    for (int i = 0; i < kStream; ++i) all[static_cast<std::size_t>(i)] = i;
    const std::vector<int> each(all.begin(), all.begin() + kEach);
    for (const auto& receiver : receivers) {
        SCOPED_TRACE(testing::Message() << "receiver " << std::hex << receiver.first);
        EXPECT_EQ(receiver.second.size(), others);
        EXPECT_EQ(SequenceOf(receiver.second, kStreamId), all);
        for (std::uint32_t sender : senders)
            EXPECT_EQ(SequenceOf(receiver.second, sender), sender == receiver.first ? std::vector<int>{} : each)
                << "from " << sender;
    }
    // The device got every well-behaved sender's frames, in order, and its link never dropped.
    Got atDevice;
    ASSERT_TRUE(Eventually([&] {
        atDevice.clear();
        for (const auto& f : device->Received().Frames())
            if (f.channel == 0) atDevice.emplace_back(f.id, f.data[0] << 8 | f.data[1]);
        return atDevice.size() >= kEach * std::size(senders);
    }, 30000ms));
    for (std::uint32_t sender : senders) EXPECT_EQ(SequenceOf(atDevice, sender), each) << "from " << sender;
    EXPECT_TRUE(device->IsOpen());
    EXPECT_EQ(a.Link().connectionsLost, 0u);
    EXPECT_EQ(b.Link().connectionsLost, 0u);
    ExpectStillServed(a, 0x7E0);
}

TEST(HubServerMode, DevicesConnectToTheHubAndItsClientsFollowThem) {
    std::atomic<bool> stop{false};
    std::unique_ptr<Hub> hub;
    HubOptions options;
    options.device.server = true;
    options.device.type = kType;
    options.serve = true;
    const std::uint16_t devicePort = internal::testsupport::OnFreePort([&](std::uint16_t port) {
        options.device.localPort = port;
        hub = std::make_unique<Hub>(options, stop, stderr);
        std::string error;
        return hub->Start(error);
    });
    ASSERT_NE(devicePort, 0);
    std::thread runner([&] { hub->Run(); });
    struct Joiner {  // the hub is stopped however the test ends
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Joiner() {
            stop.store(true);
            thread.join();
        }
    } joiner{stop, runner};
    auto refused = [&] {
        internal::TcpSocket probe;
        const bool failed = probe.Create() != 0 || probe.Connect("127.0.0.1", hub->ServePort()) != 0;
        probe.Close();
        return failed;
    };
    EXPECT_TRUE(Eventually(refused, 5000ms)) << "a client was served before any device came";

    auto first = DeviceConnection::Connect("127.0.0.1", devicePort);
    auto second = DeviceConnection::Connect("127.0.0.1", devicePort);
    ASSERT_TRUE(first && second);
    {
        // The host is served once the hub has its devices (a start refused before).
        std::unique_ptr<Host> host;
        ASSERT_TRUE(Eventually([&] {
            host.reset();
            host = std::make_unique<Host>(0, hub->ServePort());
            return host->started;
        }, 5000ms));
        Host& a = *host;
        ASSERT_TRUE(Eventually([&] { return hub->ClientCount() == 1; }, 5000ms));
        // Both devices' frames reach the host; its frame reaches both devices.
        ASSERT_TRUE(first->SendFrame(0, Frame(0x401, 1), first->Stamp()));
        ASSERT_TRUE(second->SendFrame(0, Frame(0x402, 2), second->Stamp()));
        const auto got = a.Receive(0, 2);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_NE(got[0].id, got[1].id);
        ASSERT_TRUE(a.Transmit(0, Frame(0x403, 3)));
        EXPECT_TRUE(first->Received().WaitForFrames(1, 5000ms));
        EXPECT_TRUE(second->Received().WaitForFrames(1, 5000ms));
        // One device going leaves the host served; the last one ends it.
        first->Close();
        ASSERT_TRUE(second->SendFrame(0, Frame(0x404, 4), second->Stamp()));
        ASSERT_EQ(a.Receive(0, 1).size(), 1u);
        EXPECT_EQ(a.Link().connectionsLost, 0u);
        second->Close();
        EXPECT_TRUE(Eventually([&] { return a.Link().connectionsLost >= 1; }, 5000ms));
        EXPECT_TRUE(Eventually(refused, 5000ms));
    }
}

}  // namespace
}  // namespace canwire::hub
