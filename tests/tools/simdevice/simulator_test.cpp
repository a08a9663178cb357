// Tests of the simulated device as canwire-sim runs it (Simulator), driven by raw
// TCP hosts on 127.0.0.1: a host that stops reading holds up no other host's echo,
// nor do hosts that flood it, linked channels behave as one bus, the time-stamp
// clock's rate, start and wrap, and more connections than one 64-handle wait
// watches.
// Threading: the test thread; each fixture runs the simulator on a thread of its
// own, and the stall test reads one host on a helper thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/common/tcp_socket.h"
#include "protocol/can_codec.h"
#include "protocol/peer_stream.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/input_wait.h"
#include "tools/simdevice/sim_clock.h"
#include "tools/simdevice/sim_listener.h"
#include "tools/simdevice/sim_packets.h"
#include "tools/simdevice/simulator.h"

namespace canwire::sim {
namespace {

using std::chrono::milliseconds;
using internal::testsupport::Eventually;

struct Received {
    std::uint32_t channel = 0;
    std::uint32_t id = 0;
    std::uint32_t stamp = 0;
};

// The simulator on a thread of its own, in the role `options` give.
class RunningSim {
public:
    explicit RunningSim(const SimOptions& options) {
        sim = std::make_unique<Simulator>(options, stop, nullptr);
        std::string error;
        started = sim->Start(error);
        EXPECT_TRUE(started) << error;
        if (started) thread = std::thread([this] { sim->Run(); });
    }
    ~RunningSim() {
        stop = true;
        if (thread.joinable()) thread.join();
    }
    Simulator& operator*() { return *sim; }
    Simulator* operator->() { return sim.get(); }
    bool started = false;

private:
    std::atomic<bool> stop{false};
    std::unique_ptr<Simulator> sim;
    std::thread thread;
};

// One host: a plain TCP connection that sends frames and cuts what it reads into
// packets with the protocol's own stream.
class Host {
public:
    explicit Host(std::uint16_t port) : stream("sim") {
        connected = socket.Create() == 0 && socket.Connect("127.0.0.1", port) == 0;
    }
    // A connection the simulator made to the test's listener (connecting role).
    explicit Host(const internal::TcpSocket& accepted) : connected(accepted.IsValid()), socket(accepted), stream("sim") {}
    ~Host() { socket.Close(); }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;
    bool connected = false;

    bool Send(std::uint32_t channel, std::uint32_t id) {
        const Bytes packet = CanPacket(static_cast<std::uint8_t>(channel), MakeFrame(id, {1, 2, 3}), 0);
        return SendBytes(packet);
    }
    bool SendBytes(const Bytes& bytes) {
        return socket.Send(reinterpret_cast<const char*>(bytes.data()), static_cast<std::int32_t>(bytes.size())) ==
               static_cast<int>(bytes.size());
    }
    // Reads for at most `wait` once; appends every frame completed.
    void ReadOnce(milliseconds wait) {
        if (!internal::testsupport::WaitForInput(socket.Shared(), wait)) return;
        char buffer[65536];
        const int n = socket.ReceiveNow(buffer, sizeof buffer);
        if (n < 0) ended = true;
        if (n <= 0) return;
        stream.Append(reinterpret_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(n));
        while (stream.ExtractPackets(packets) > 0) {
            for (const internal::Packet& packet : packets) {
                if (packet.Type() != internal::PT_CAN || packet.size < internal::CAN_PACKET_SIZE) continue;
                CanFrame frame{};
                Received r;
                internal::DecodeCanPacket(packet.Data(), frame, r.channel);
                r.id = frame.id;
                r.stamp = frame.timestamp;
                frames.push_back(r);
            }
        }
    }
    // Reads until `done` holds for the frames so far, for at most `timeout`.
    bool ReadUntil(const std::function<bool(const std::vector<Received>&)>& done, milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!done(frames)) {
            if (std::chrono::steady_clock::now() >= end) return false;
            ReadOnce(milliseconds(20));
        }
        return true;
    }
    bool HasId(std::uint32_t id) const {
        for (const auto& r : frames)
            if (r.id == id) return true;
        return false;
    }
    // Ends the host's side of the stream (the simulator reads to its end).
    void EndSending() { socket.ShutdownSend(); }
    std::vector<Received> frames;
    bool ended = false;  // the simulator's end of stream (or a failure) was read

private:
    internal::TcpSocket socket;
    internal::PeerStream stream;
    std::vector<internal::Packet> packets;
};

SimOptions Listening() {
    SimOptions options;
    options.listen = true;
    options.port = 0;
    options.channelCount = 2;
    options.channels = {0, 1};
    return options;
}

// Accepts one connection of the simulator on `listener`, waiting at most `timeout`.
internal::TcpSocket AcceptWithin(internal::TcpSocket& listener, milliseconds timeout) {
    internal::TcpSocket accepted;
    if (internal::testsupport::WaitForInput(listener.Shared(), timeout)) listener.Accept(accepted);
    return accepted;
}

// Two devices (the connecting role, each echoing on its own connection) to one
// library: the host end of the first floods frames and reads nothing, which fills
// the simulator's queue for that connection (its writer thread waits for room);
// the second's echo comes back while that writer still waits, long before its 5 s
// write bound would let a loop shared by both connections go on.
TEST(Simulator, StalledConnectionDelaysNoOtherEcho) {
    internal::TcpSocket listener;
    ASSERT_EQ(listener.Create(), 0);
    ASSERT_EQ(listener.Bind(0, "127.0.0.1"), 0);
    ASSERT_EQ(listener.Listen(4), 0);
    SimOptions options = Listening();
    options.listen = false;
    options.port = listener.LocalPort();
    options.devices = 2;
    RunningSim sim(options);
    ASSERT_TRUE(sim.started);
    // The devices connect one after the other: the first accepted is connection 1.
    Host stalled(AcceptWithin(listener, milliseconds(5000)));
    Host reader(AcceptWithin(listener, milliseconds(5000)));
    ASSERT_TRUE(stalled.connected && reader.connected);
    ASSERT_TRUE(Eventually([&] { return sim->OpenConnections() == 2; }, milliseconds(5000)));
    listener.Close();

    // The reading host reads all along.
    std::atomic<bool> readerStop{false};
    std::atomic<bool> markerSeen{false};
    std::thread readerThread([&] {
        while (!readerStop && !markerSeen) {
            reader.ReadOnce(milliseconds(20));
            if (reader.HasId(0x7FF)) markerSeen = true;
            if (reader.frames.size() > 1000) reader.frames.clear();
        }
    });
    // A failed assertion returns early: the reader is stopped and joined all the same.
    struct StopReader {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~StopReader() {
            stop = true;
            if (thread.joinable()) thread.join();
        }
    } stopReader{readerStop, readerThread};

    Bytes batch;
    for (std::uint32_t i = 0; i < 1000; ++i) {
        const Bytes packet = CanPacket(0, MakeFrame(i & 0x3FF, {1, 2, 3, 4, 5, 6, 7, 8}), 0);
        batch.insert(batch.end(), packet.begin(), packet.end());
    }
    // Connection 1 is the stalled host. The kernel's buffers on loopback take a few
    // MB; past them the echoes wait in the simulator's queue for that connection.
    // Seen once is enough: the buffers go on growing for a while after a burst, so
    // the queue may drain into them again once the flood pauses.
    const std::size_t stalledAt = 1u << 20;
    std::size_t sent = 0;
    bool backedUp = sim->Backlog(1) >= stalledAt;
    const auto floodEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!backedUp && sent < (24u << 20) && std::chrono::steady_clock::now() < floodEnd) {
        ASSERT_TRUE(stalled.SendBytes(batch));
        sent += batch.size();
        backedUp = sim->Backlog(1) >= stalledAt;
        if (!backedUp) std::this_thread::sleep_for(milliseconds(1));
    }
    ASSERT_TRUE(backedUp) << "the non-reading host never backed up (" << sent << " bytes sent)";

    ASSERT_TRUE(reader.Send(1, 0x7FF));
    // The flood goes on meanwhile, so that the stalled host's writer keeps waiting
    // for room (the kernel's buffers grow for a while after a burst). The wait is
    // generous against the milliseconds the echo takes, and below the write bound
    // that a loop writing to the stalled host would wait out first.
    const auto markerEnd = std::chrono::steady_clock::now() + milliseconds(3000);
    while (!markerSeen && std::chrono::steady_clock::now() < markerEnd) {
        if (sim->Backlog(1) < 4 * stalledAt) {
            // A simulator blocked in a write reads nothing, so this write gives up.
            if (!stalled.SendBytes(batch)) break;
        } else {
            std::this_thread::sleep_for(milliseconds(1));
        }
    }
    EXPECT_TRUE(markerSeen.load());
    // The stalled host was still stalled, and still served, meanwhile.
    EXPECT_GT(sim->Backlog(1), 0u);
    EXPECT_EQ(sim->OpenConnections(), 2u);
}

// A stop ends each connection in order while a host still sends: the simulator
// reads on until the host has ended its side too. Closed with input unread, the
// connection would be reset: the host's last writes fail, and a library host
// reports a reset where the device ended in order. The host here goes on sending
// for 200 ms after the simulator's end of stream, as one that reacts late.
TEST(Simulator, StopEndsEachConnectionInOrderWhileTheHostSends) {
    auto sim = std::make_unique<RunningSim>(Listening());
    ASSERT_TRUE(sim->started);
    Host host((*sim)->Port());
    ASSERT_TRUE(host.connected);
    ASSERT_TRUE(Eventually([&] { return (*sim)->OpenConnections() == 1; }, milliseconds(5000)));
    bool everySendTaken = true;
    std::thread hostThread([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        auto stopSending = std::chrono::steady_clock::time_point::max();
        for (std::uint32_t id = 0; std::chrono::steady_clock::now() < std::min(stopSending, deadline); ++id) {
            if (!host.Send(0, id & 0x3FF)) everySendTaken = false;
            host.ReadOnce(milliseconds(1));
            if (host.ended && stopSending == std::chrono::steady_clock::time_point::max())
                stopSending = std::chrono::steady_clock::now() + milliseconds(200);
        }
        host.EndSending();
    });
    std::this_thread::sleep_for(milliseconds(100));
    sim.reset();  // stops, waits for the simulator's end and closes its sockets
    hostThread.join();
    EXPECT_TRUE(host.ended) << "no end of stream from the simulator";
    EXPECT_TRUE(everySendTaken) << "the simulator closed with the host's input unread";
}

// More hosts than one 64-handle wait watches: every host's frame is echoed to
// every host, the last ones connected included.
TEST(Simulator, ServesMoreThan64Connections) {
    RunningSim sim(Listening());
    ASSERT_TRUE(sim.started);
    constexpr std::uint32_t kHosts = 100;
    std::vector<std::unique_ptr<Host>> hosts;
    for (std::uint32_t i = 0; i < kHosts; ++i) {
        hosts.push_back(std::make_unique<Host>(sim->Port()));
        ASSERT_TRUE(hosts.back()->connected) << "host " << i;
    }
    ASSERT_TRUE(Eventually([&] { return sim->OpenConnections() == kHosts; }, milliseconds(10000)));
    for (std::uint32_t i = 0; i < kHosts; ++i) ASSERT_TRUE(hosts[i]->Send(0, 0x100 + i));
    for (std::uint32_t i = 0; i < kHosts; ++i) {
        const bool all = hosts[i]->ReadUntil(
            [&](const std::vector<Received>& frames) { return frames.size() >= kHosts; }, milliseconds(10000));
        ASSERT_TRUE(all) << "host " << i << " got " << hosts[i]->frames.size() << " frames";
        for (std::uint32_t j = 0; j < kHosts; ++j) EXPECT_TRUE(hosts[i]->HasId(0x100 + j)) << i << " " << j;
    }
}

// Twenty hosts flood the device as fast as it takes their frames and read what
// comes back (every echo goes to every host); a host that connects meanwhile and
// sends one frame gets its echo soon, counted from its connect, as the simulator
// reads each connection a bounded amount per turn, least recently read first. (A
// loop that read each readable connection to its buffer's end, waking a writer
// per packet, kept the newcomer waiting for seconds, until the flood ended; the
// bound here is generous against the tens of milliseconds it takes on Linux.)
TEST(Simulator, FloodingHostsDelayNoNewHostsEcho) {
    RunningSim sim(Listening());
    ASSERT_TRUE(sim.started);
    constexpr int kFlooders = 20;
    Bytes batch;
    for (std::uint32_t i = 0; i < 100; ++i) {
        const Bytes packet = CanPacket(0, MakeFrame(0x100 + i, {1, 2, 3, 4, 5, 6, 7, 8}), 0);
        batch.insert(batch.end(), packet.begin(), packet.end());
    }
    std::vector<std::unique_ptr<Host>> flooders;
    for (int i = 0; i < kFlooders; ++i) {
        flooders.push_back(std::make_unique<Host>(sim->Port()));
        ASSERT_TRUE(flooders.back()->connected);
    }
    ASSERT_TRUE(Eventually([&] { return sim->OpenConnections() == kFlooders; }, milliseconds(10000)));
    std::atomic<bool> floodStop{false};
    std::atomic<std::uint64_t> echoesRead{0};
    std::vector<std::thread> threads;
    struct StopFlood {
        std::atomic<bool>& stop;
        std::vector<std::thread>& threads;
        ~StopFlood() {
            stop = true;
            for (auto& t : threads) t.join();
        }
    } stopFlood{floodStop, threads};
    for (auto& flooder : flooders) {
        threads.emplace_back([&, host = flooder.get()] {
            while (!floodStop && host->SendBytes(batch)) {
                // Whatever has come back, then the next batch at once.
                std::size_t before = 0;
                do {
                    before = host->frames.size();
                    host->ReadOnce(milliseconds(0));
                } while (host->frames.size() > before && !floodStop);
                echoesRead += host->frames.size();
                host->frames.clear();
            }
        });
    }
    // The flood is under way: many batches have come back to the flooders.
    ASSERT_TRUE(Eventually([&] { return echoesRead.load() >= 50000; }, milliseconds(30000)))
        << echoesRead.load() << " echoes read";

    // From the connect on: the accept is part of what the newcomer waits for.
    const auto sent = std::chrono::steady_clock::now();
    Host newcomer(sim->Port());
    ASSERT_TRUE(newcomer.connected);
    ASSERT_TRUE(newcomer.Send(1, 0x7EE));
    const bool echoed = newcomer.ReadUntil(
        [](const std::vector<Received>& frames) {
            for (const auto& r : frames)
                if (r.id == 0x7EE && r.channel == 1) return true;
            return false;
        },
        milliseconds(10000));
    const auto tookMs =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - sent).count();
    RecordProperty("newcomer_echo_ms", static_cast<int>(tookMs));
    std::printf("newcomer's echo after %lld ms with %d hosts flooding\n", static_cast<long long>(tookMs), kFlooders);
    // The flood never ends by itself here, so an echo held behind it would not come
    // at all; the bound only has to tell "soon" from "never" on a loaded machine
    // (under wine, where every socket call is slow, it takes up to a second or two).
    ASSERT_TRUE(echoed) << "no echo within 10 s";
    EXPECT_LT(tookMs, 5000) << "the echo waited behind the flood";
    EXPECT_FALSE(floodStop.load());
}

// Linked channels: a frame sent on one channel of a group arrives on the group's
// other channels, in order, on every connection, and on its own channel only on the
// other connections (a second host there is a second node), never back to its
// sender; unlinked channels echo to every connection as before.
TEST(Simulator, LinkedChannelsActAsOneBus) {
    struct Case {
        const char* name;
        std::uint32_t channelCount;
        std::vector<std::vector<std::uint32_t>> links;
        std::uint32_t sendOn;
        std::vector<std::uint32_t> toSender;  // channels the frame arrives on, in order
        std::vector<std::uint32_t> toOther;   // the same at the other host
    };
    const std::vector<Case> cases = {
        {"no link: echo", 2, {}, 0, {0}, {0}},
        {"0,1 from 0", 2, {{0, 1}}, 0, {1}, {0, 1}},
        {"0,1 from 1", 2, {{0, 1}}, 1, {0}, {0, 1}},
        {"0,1,2 from 1", 4, {{0, 1, 2}}, 1, {0, 2}, {0, 1, 2}},
        {"two groups, from 3", 4, {{0, 1}, {2, 3}}, 3, {2}, {2, 3}},
        {"0,1 linked, 3 echoes", 4, {{0, 1}}, 3, {3}, {3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimOptions options = Listening();
        options.channelCount = c.channelCount;
        options.channels.clear();
        for (std::uint32_t ch = 0; ch < c.channelCount; ++ch) options.channels.push_back(ch);
        options.links = c.links;
        options.clock.start = 1000;
        options.clockPerConnection = true;
        RunningSim sim(options);
        ASSERT_TRUE(sim.started);
        Host sender(sim->Port());
        Host other(sim->Port());
        ASSERT_TRUE(sender.connected && other.connected);
        ASSERT_TRUE(Eventually([&] { return sim->OpenConnections() == 2; }, milliseconds(5000)));
        ASSERT_TRUE(sender.Send(c.sendOn, 0x123));
        // A second frame after it, whose arrival proves the first one's copies (any
        // copy on the sender's own channel included) have all come before.
        const std::uint32_t sentinelChannel = c.toSender.front();
        ASSERT_TRUE(sender.Send(sentinelChannel, 0x456));
        for (auto [host, expected] : {std::pair{&sender, &c.toSender}, std::pair{&other, &c.toOther}}) {
            SCOPED_TRACE(host == &sender ? "sender" : "other host");
            ASSERT_TRUE(host->ReadUntil([](const auto& frames) {
                for (const auto& r : frames)
                    if (r.id == 0x456) return true;
                return false;
            }, milliseconds(5000)));
            std::vector<std::uint32_t> channels;
            for (const auto& r : host->frames) {
                if (r.id != 0x123) continue;
                channels.push_back(r.channel);
                // Stamped by the device's clock, which started at 1000 for this connection.
                EXPECT_GE(r.stamp, 1000u);
                EXPECT_LT(r.stamp, 1000u + 600000u);
            }
            EXPECT_EQ(channels, *expected);
        }
    }
}

// The clock's rate, start and wrap over simulated intervals.
TEST(SimClock, StampsFollowRateStartAndWrap) {
    constexpr std::int64_t kDay = 86400LL * 1000000;  // µs
    struct Case {
        double ppm;
        std::uint32_t start;
        std::int64_t elapsedMicros;
        std::uint32_t expected;
    };
    const std::vector<Case> cases = {
        {0, 0, 1000000, 10000},
        {0, 0, 99, 0},                          // below one tick
        {0, 7, -5, 7},                          // before the origin
        {200, 0, kDay, 864172800},              // 864,000,000 ticks + 200 ppm
        {-150.5, 0, kDay, 863869968},           // - 150.5 × 864
        {0, 4294960000u, 1000000, 2704},        // wraps past 2^32
        {100, 4294967295u, 100, 0},             // the wrap at the first tick
        {0, 0, 500LL * kDay, 0x9534E000u},      // 432e9 ticks, modulo 2^32
    };
    for (const Case& c : cases) {
        const SimClock clock(ClockSettings{c.ppm, c.start}, std::chrono::steady_clock::now());
        EXPECT_EQ(clock.StampAfter(c.elapsedMicros), c.expected)
            << c.ppm << " ppm from " << c.start << " after " << c.elapsedMicros << " µs";
    }
    // Never backwards (modulo the wrap), fast or slow.
    for (double ppm : {-150.5, 0.0, 200.0}) {
        const SimClock clock(ClockSettings{ppm, 4294967000u}, std::chrono::steady_clock::now());
        std::uint32_t last = clock.StampAfter(0);
        for (std::int64_t t = 0; t < 2000000; t += 37) {
            const std::uint32_t now = clock.StampAfter(t);
            EXPECT_LE(static_cast<std::uint32_t>(now - last), 1u) << ppm << " at " << t;
            last = now;
        }
    }
}

// A connection's clock starts at the given stamp and wraps on the wire as the
// 32-bit counter does: stamps read back climb from the start and pass through 0.
TEST(Simulator, ConnectionClockStartsAtTheStampAndWraps) {
    SimOptions options = Listening();
    options.clock.start = 0xFFFFFFFFu - 2000;  // 0.2 s before the wrap
    options.clockPerConnection = true;
    RunningSim sim(options);
    ASSERT_TRUE(sim.started);
    Host host(sim->Port());
    ASSERT_TRUE(host.connected);
    std::uint32_t id = 0;
    bool wrapped = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!wrapped && std::chrono::steady_clock::now() < end) {
        ASSERT_TRUE(host.Send(0, ++id));
        ASSERT_TRUE(host.ReadUntil([&](const auto& frames) { return !frames.empty() && frames.back().id == id; },
                                   milliseconds(5000)));
        wrapped = host.frames.back().stamp < options.clock.start;
        std::this_thread::sleep_for(milliseconds(20));
    }
    ASSERT_TRUE(wrapped);
    ASSERT_GE(host.frames.size(), 2u);
    EXPECT_GE(host.frames.front().stamp, options.clock.start);  // from the start on
    for (std::size_t i = 1; i < host.frames.size(); ++i) {
        const std::uint32_t step = host.frames[i].stamp - host.frames[i - 1].stamp;  // modulo 2^32
        EXPECT_LT(step, 600000u) << "stamp " << i << " went backwards or jumped";
    }
}

// The test suites' simulated device takes the same clock setting: a connection's
// stamps start at the given value and run at the given rate.
TEST(DeviceConnection, ClockSettingStampsFrames) {
    DeviceListener listener;
    ASSERT_TRUE(listener.Listen());
    Behaviour behaviour;
    behaviour.clock = ClockSettings{-150.5, 4000000000u};
    listener.SetBehaviour(behaviour);
    Host host(listener.Port());
    ASSERT_TRUE(host.connected);
    const auto connection = listener.WaitForConnection(0, milliseconds(5000));
    ASSERT_NE(connection, nullptr);
    const std::uint32_t first = connection->Stamp();
    EXPECT_GE(first, 4000000000u);
    ASSERT_TRUE(connection->SendFrame(0, MakeFrame(0x42, {1}), connection->Stamp()));
    ASSERT_TRUE(host.ReadUntil([](const auto& frames) { return !frames.empty(); }, milliseconds(5000)));
    EXPECT_EQ(host.frames[0].id, 0x42u);
    EXPECT_GE(host.frames[0].stamp, first);
    EXPECT_LT(host.frames[0].stamp, 4000000000u + 600000u);
    listener.Shutdown();
}

}  // namespace
}  // namespace canwire::sim
