// canwire-soak: the fault scenarios mixed at random for a given time, through the
// VCI_ exports only, against the simulated device in both modes. Every round runs
// one scenario: the host transmits numbered frames (on channel 0, or on channels
// 0, 2 and 3 from three threads at once) and every device connection floods
// numbered frames of its own on channel 1, while the fault is played. Each
// connection's frames are counted both ways (sent, received, lost, duplicated),
// and the process's heap, resident memory and descriptors between rounds. One
// server-mode device lives through the whole run (devices come and go around it);
// every client-mode round opens a device of its own.
// Fails (exit 1) on any loss or duplicate on a connection that saw no fault, a torn
// packet or phantom frame anywhere, a teardown slower than a second, reconnection
// attempts far above one a second, or heap or descriptors that grow over the run.
// Bad options: exit 2.
// Usage: canwire-soak [--seconds N] [--seed S]
// Threading: the main thread runs the rounds; each round adds host transmit
// threads and a host receive thread, and the simulator's threads.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/e2e/fault_support.h"
#include "tests/e2e/process_stats.h"
#include "tools/simdevice/sim_connection.h"
#include "tools/simdevice/sim_listener.h"

namespace canwire::internal::soak {
namespace {

using namespace e2e;
using sim::Behaviour;
using sim::CloseKind;
using sim::DeviceConnection;
using sim::DeviceListener;
using sim::SequenceTally;

constexpr std::uint32_t DEVICE_CHANNEL = 1;  // device to host; 0, 2 and 3 go host to device
constexpr std::uint32_t CHANNELS = 4;
// A device connection's flood ids are its number in the round times this, plus a count.
constexpr std::uint32_t SOURCE_STRIDE = 1u << 20;
constexpr std::uint32_t MAX_SOURCES = 256;
constexpr std::uint32_t CLIENT_INDEX = 0;
constexpr std::uint32_t SERVER_INDEX = 1;
constexpr std::uint32_t CLOSING_INDEX = 2;
// Devices in a "many devices" round: from MIN_MANY to MAX_MANY.
constexpr std::uint32_t MIN_MANY = 20;
constexpr std::uint32_t MAX_MANY = 80;
constexpr auto TEARDOWN_BOUND = 1s;
// Idle figures may move this much between the early and the late samples. A
// sanitizer's allocator keeps caches per thread that it counts as in use, and the
// soak makes and ends threads all the time, so its figure moves more (90 KiB seen
// under ThreadSanitizer on a loaded machine, against a leak of even one stream per
// connection: about 270 KiB in 30 s).
constexpr std::int64_t HEAP_SLACK = 64 * 1024;
constexpr std::int64_t SANITIZER_HEAP_SLACK = 192 * 1024;
constexpr std::int64_t RESIDENT_SLACK = 32 * 1024 * 1024;

enum class Fault {
    None, CloseMidPacket, Reset, Stall, SlowReader, AcceptAndDrop, Refuse, FloodWhileClosing, SamePort,
    ManyDevices, ShortConnections, ThreeSenders
};

struct Scenario {
    const char* name;
    Mode mode;
    Fault fault;
};

const Scenario SCENARIOS[] = {
    {"clean", Mode::Client, Fault::None},
    {"clean", Mode::Server, Fault::None},
    {"close mid-packet", Mode::Client, Fault::CloseMidPacket},
    {"close mid-packet", Mode::Server, Fault::CloseMidPacket},
    {"reset", Mode::Client, Fault::Reset},
    {"reset", Mode::Server, Fault::Reset},
    {"stop reading 1.5 s", Mode::Client, Fault::Stall},
    {"stop reading 1.5 s", Mode::Server, Fault::Stall},
    {"read slowly", Mode::Client, Fault::SlowReader},
    {"read slowly", Mode::Server, Fault::SlowReader},
    {"accept and drop", Mode::Client, Fault::AcceptAndDrop},
    {"refuse for a while", Mode::Client, Fault::Refuse},
    {"flood while the host closes", Mode::Client, Fault::FloodWhileClosing},
    {"flood while the host closes", Mode::Server, Fault::FloodWhileClosing},
    {"reconnect from the same port", Mode::Server, Fault::SamePort},
    {"many devices", Mode::Server, Fault::ManyDevices},
    {"300 short connections", Mode::Server, Fault::ShortConnections},
    {"three host threads", Mode::Client, Fault::ThreeSenders},
    {"three host threads", Mode::Server, Fault::ThreeSenders},
};

struct Flow {
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    std::uint64_t lost = 0;
    std::uint64_t duplicated = 0;
    void Add(const Flow& other) {
        sent += other.sent;
        received += other.received;
        lost += other.lost;
        duplicated += other.duplicated;
    }
};

struct Totals {
    std::uint64_t rounds = 0;
    std::uint64_t connections = 0;
    std::uint64_t faulted = 0;
    std::uint64_t failedRounds = 0;
    Flow toDevice;
    Flow toHost;
};

struct Sample {
    double seconds = 0;
    std::int64_t heap = -1;
    std::int64_t resident = -1;
    int descriptors = -1;
};

// One device connection of a round, as the round saw it.
struct Link {
    std::shared_ptr<DeviceConnection> connection;
    std::uint32_t source = 0;   // flood ids: source * SOURCE_STRIDE + n
    bool faulted = false;       // the fault ended this connection
    bool joinedLate = false;    // server mode: connected after the transmits began
    std::uint64_t flooded = 0;  // frames its flood wrote whole
};

// Host side receive thread: takes channel 1 frames and counts them per source.
class HostReceiver {
public:
    HostReceiver(std::uint32_t type_, std::uint32_t index_) : type(type_), index(index_) {
        thread = std::thread([this] { Loop(); });
    }
    ~HostReceiver() { Stop(); }
    void Stop() {
        stop = true;
        if (thread.joinable()) thread.join();
    }
    std::uint64_t Distinct(std::uint32_t source) const {
        std::lock_guard<std::mutex> lock(mutex);
        return tallies[source].frames - tallies[source].repeats;
    }
    SequenceTally Tally(std::uint32_t source) const {
        std::lock_guard<std::mutex> lock(mutex);
        return tallies[source];
    }
    std::uint64_t Phantoms() const {
        std::lock_guard<std::mutex> lock(mutex);
        return phantoms;
    }

private:
    void Loop() {
        std::vector<CanFrame> frames(1000);
        while (!stop) {
            const std::uint32_t n = VCI_Receive(type, index, DEVICE_CHANNEL, frames.data(), 1000, 10);
            std::lock_guard<std::mutex> lock(mutex);
            for (std::uint32_t i = 0; i < n && i < frames.size(); ++i) {
                const CanFrame& frame = frames[i];
                const std::uint32_t source = frame.id / SOURCE_STRIDE;
                // A numbered frame is extended and carries its id in data bytes 0..3.
                const std::uint32_t copy = static_cast<std::uint32_t>(frame.data[0]) << 24 |
                                           static_cast<std::uint32_t>(frame.data[1]) << 16 |
                                           static_cast<std::uint32_t>(frame.data[2]) << 8 | frame.data[3];
                if (source >= MAX_SOURCES || frame.isExtended != 1 || copy != frame.id) {
                    ++phantoms;
                    continue;
                }
                sim::CountFrame(tallies[source], frame.id % SOURCE_STRIDE);
            }
        }
    }

    const std::uint32_t type;
    const std::uint32_t index;
    std::atomic<bool> stop{false};
    mutable std::mutex mutex;  // guards tallies and phantoms
    std::array<SequenceTally, MAX_SOURCES> tallies{};
    std::uint64_t phantoms = 0;
    std::thread thread;
};

// Host side transmit threads, one per channel, numbering from `first[channel]`.
class HostSenders {
public:
    HostSenders(const OpenDevice& device, const std::vector<std::uint32_t>& channels,
                const std::array<std::uint32_t, CHANNELS>& first, std::uint32_t seed) {
        for (const std::uint32_t channel : channels) {
            threads.emplace_back([this, &device, channel, start = first[channel], seed] {
                NumberedSender sender(device.type, device.index, channel, start);
                std::minstd_rand sizes(seed + channel);
                while (!stop) {
                    if (sender.Send(static_cast<std::uint32_t>(1 + sizes() % 120)) == 0) std::this_thread::sleep_for(5ms);
                    std::this_thread::sleep_for(1ms);
                }
                reported[channel] = sender.Reported();
            });
        }
    }
    ~HostSenders() { Stop(); }
    // Stops every thread; then Reported holds the final counts.
    void Stop() {
        stop = true;
        for (std::thread& thread : threads) {
            if (thread.joinable()) thread.join();
        }
    }
    std::uint32_t Reported(std::uint32_t channel) const { return reported[channel]; }

private:
    std::atomic<bool> stop{false};
    std::array<std::uint32_t, CHANNELS> reported{};
    std::vector<std::thread> threads;
};

class Soak {
public:
    Soak(double seconds_, std::uint32_t seed) : seconds(seconds_), random(seed) { samples.reserve(100000); }
    int Run();

private:
    class Round;
    bool RunRound(const Scenario& scenario);
    bool RunShortConnections(const Scenario& scenario);
    bool StartLongLivedServer();
    void TakeSample();
    bool CheckGrowth();
    void Report(const Scenario& scenario, const char* what) const;
    void PrintLink(const Scenario& scenario, std::size_t number, const Link& link, const Flow& toDevice,
                   const Flow& toHost, std::size_t stray, bool failed) const;
    double Elapsed() const { return std::chrono::duration<double>(SteadyClock::now() - begin).count(); }

    const double seconds;
    std::mt19937 random;
    const SteadyClock::time_point begin = SteadyClock::now();
    Totals totals;
    std::vector<Sample> samples;
    std::unique_ptr<OpenDevice> server;  // the long-lived server-mode device
    std::uint16_t serverPort = 0;
    std::array<std::uint32_t, CHANNELS> serverNext{};  // next number the server transmits, per channel
    double lastStatus = -10;
    // The first rounds load the long-lived server as much as any later round will
    // (its lists and buffers keep the size they grew to), before the samples that
    // the growth check compares.
    bool warmingUp = false;
    std::size_t warmUpSamples = 0;
};

std::shared_ptr<DeviceConnection> ConnectDevice(std::uint16_t port, const Behaviour& behaviour,
                                                std::uint16_t localPort = 0) {
    const auto deadline = SteadyClock::now() + 5s;
    for (;;) {
        std::shared_ptr<DeviceConnection> link = DeviceConnection::Connect(LOOPBACK, port, behaviour, localPort);
        if (link || SteadyClock::now() >= deadline) return link;
        std::this_thread::sleep_for(20ms);  // a source port given back a moment ago
    }
}

bool StartChannels(const OpenDevice& device, std::uint32_t from) {
    for (std::uint32_t channel = from; channel < CHANNELS; ++channel) {
        if (VCI_StartCAN(device.type, device.index, channel) != 1) return false;
    }
    return true;
}

// Teardown of a device as the host does it; false when it took longer than the bound.
bool TearDown(OpenDevice& device, long long& ms) {
    const auto at = SteadyClock::now();
    for (std::uint32_t channel = CHANNELS; channel-- > 0;) VCI_ResetCAN(device.type, device.index, channel);
    device.Close();
    ms = MillisSince(at);
    return SteadyClock::now() - at <= TEARDOWN_BOUND;
}

bool Soak::StartLongLivedServer() {
    server = std::make_unique<OpenDevice>(TYPE_4CH, SERVER_INDEX);
    serverPort = e2e::StartServer(*server, 0);
    return serverPort != 0 && StartChannels(*server, 1);
}

void Soak::Report(const Scenario& scenario, const char* what) const {
    std::printf("round %llu %s (%s): FAILED: %s\n", static_cast<unsigned long long>(totals.rounds), scenario.name,
                ModeName(scenario.mode), what);
}

void Soak::PrintLink(const Scenario& scenario, std::size_t number, const Link& link, const Flow& toDevice,
                     const Flow& toHost, std::size_t stray, bool failed) const {
    const auto u = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
    std::printf("round %llu %s (%s) connection %zu%s: to device sent %llu received %llu lost %llu duplicated %llu"
                " | to host sent %llu received %llu lost %llu duplicated %llu",
                u(totals.rounds), scenario.name, ModeName(scenario.mode), number, link.faulted ? " [fault]" : "",
                u(toDevice.sent), u(toDevice.received), u(toDevice.lost), u(toDevice.duplicated), u(toHost.sent),
                u(toHost.received), u(toHost.lost), u(toHost.duplicated));
    if (stray != 0) std::printf(" | %zu stray bytes (a torn packet)", stray);
    std::printf("%s\n", failed ? "  FAILED" : "");
}

// What the device connections received of one host channel's numbered frames, for
// connection `i`. Client mode: the library's connections follow one another, so a
// connection that holds frames was due the numbers from where the one before
// (with frames) ended to where the next one with frames begins, or to the end of
// the round; numbers it got again that the one before had are resent frames.
// Server mode: every connection was due every number from the start (or from its
// first frame, when it joined later) to the end (or to its last frame, when the
// fault ended it).
Flow ToDevice(const std::vector<Link>& links, std::size_t i, std::uint32_t channel, bool client,
              std::uint64_t first, std::uint64_t end, std::uint64_t& resent) {
    const auto tally = [&](std::size_t k) { return links[k].connection->Received().Tally(static_cast<std::uint8_t>(channel)); };
    const SequenceTally got = tally(i);
    Flow flow;
    flow.received = got.frames;
    flow.duplicated = got.repeats;
    resent = 0;
    std::uint64_t start = first;
    if (client) {
        if (got.frames == 0) return flow;
        bool earlier = false;
        for (std::size_t k = i; k-- > 0;) {
            if (tally(k).frames == 0) continue;
            start = tally(k).highestId + 1;
            earlier = true;
            break;
        }
        // Frames missing before this connection's first went with the one before.
        if (earlier && got.firstId < start) resent = start - got.firstId;
        if (earlier) start = got.firstId;
        for (std::size_t k = i + 1; k < links.size(); ++k) {
            if (tally(k).frames == 0) continue;
            end = tally(k).firstId;
            break;
        }
        end = std::max<std::uint64_t>(end, got.highestId + 1);
    } else {
        if (links[i].joinedLate) start = got.frames > 0 ? got.firstId : end;
        if (links[i].faulted) end = got.frames > 0 ? got.highestId + 1 : start;
    }
    flow.duplicated += resent;
    flow.sent = end > start ? end - start : 0;
    const std::uint64_t distinct = got.frames - got.repeats;
    flow.lost = flow.sent > distinct ? flow.sent - distinct : 0;
    return flow;
}

// One round of a scenario, in its steps: the library's side, the devices' side, the
// host's traffic with the fault played into it, the drain, the teardown and the
// accounting per connection. Any step may record a failure; the round goes on where
// it can, so that its accounting is printed.
class Soak::Round {
public:
    Round(Soak& soak_, const Scenario& scenario_);
    bool Run();

private:
    bool SetUpLibrarySide();
    bool ConnectDevices();
    void AddLink(const std::shared_ptr<DeviceConnection>& connection, bool late);
    // Client mode: takes up every connection the library made since.
    void AdoptNewLinks(bool late);
    void RunFor(Millis duration);
    void RunUntilReconnected(std::size_t count);
    void PlayFault();
    void EndOnPurpose(std::size_t target, CloseKind kind);
    void Drain();
    void TearDown();
    void Account();
    void Fail(const std::string& why);

    Soak& soak;
    const Scenario& scenario;
    const Fault fault;
    const bool client;
    const bool closing;
    bool ok = true;
    std::vector<std::uint32_t> hostChannels{0};
    Behaviour behaviour;
    const Millis floodPause;
    std::uint16_t samePort = 0;

    // The library's side: a device of the round's own, or the long-lived server.
    std::unique_ptr<OpenDevice> own;
    DeviceListener listener;
    const OpenDevice* device = nullptr;
    std::uint16_t port = 0;
    std::array<std::uint32_t, CHANNELS> first{};
    // The library's count of frames lost when the round began: in server mode a
    // device whose send buffer was full loses what it cannot take, counted there.
    std::uint64_t countedLostAtStart = 0;

    // The devices' side, then the host's (whose threads end before the device's).
    std::vector<Link> links;
    std::optional<HostSenders> senders;
    std::optional<HostReceiver> receiver;
};

bool Soak::RunRound(const Scenario& scenario) {
    if (scenario.fault == Fault::ShortConnections) return RunShortConnections(scenario);
    return Round(*this, scenario).Run();
}

Soak::Round::Round(Soak& soak_, const Scenario& scenario_)
    : soak(soak_),
      scenario(scenario_),
      fault(scenario_.fault),
      client(scenario_.mode == Mode::Client),
      closing(scenario_.fault == Fault::FloodWhileClosing),
      floodPause(scenario_.fault == Fault::ManyDevices ? 10 : 2),
      device(soak_.server.get()),
      port(soak_.serverPort),
      first(soak_.serverNext) {
    if (fault == Fault::ThreeSenders) hostChannels = {0, 2, 3};
    behaviour.keepRecords = false;
    if (fault == Fault::SlowReader) behaviour.pace = sim::ReadPace{true, 512, 2ms};
    // Writes that keep waiting for room, so that the three threads' writes meet.
    if (fault == Fault::ThreeSenders) behaviour.pace = sim::ReadPace{true, 2048, 1ms};
    if (closing) behaviour.echo = true;
    links.reserve(MAX_SOURCES);
}

std::uint64_t CountedLost(const OpenDevice& device) {
    LinkStatus status{};
    if (VCI_GetReference(device.type, device.index, 0, CANWIRE_REF_LINK_STATUS, &status) != 1) return 0;
    return status.framesLost;
}

bool Soak::Round::Run() {
    if (!SetUpLibrarySide()) return false;
    countedLostAtStart = CountedLost(*device);
    if (!ConnectDevices()) {
        if (own) own->Close();
        return false;
    }
    senders.emplace(*device, hostChannels, first, static_cast<std::uint32_t>(soak.random()));
    receiver.emplace(device->type, device->index);
    PlayFault();
    Drain();
    TearDown();
    Account();
    return ok;
}

void Soak::Round::Fail(const std::string& why) {
    soak.Report(scenario, why.c_str());
    ok = false;
}

bool Soak::Round::SetUpLibrarySide() {
    if (client) {
        own = std::make_unique<OpenDevice>(TYPE_4CH, CLIENT_INDEX);
        listener.SetBehaviour(behaviour);
        if (fault == Fault::AcceptAndDrop) listener.SetAcceptMode(sim::AcceptMode::CloseAtOnce);
        if (!listener.Listen()) {
            Fail("the device could not listen");
            return false;
        }
        ConfigureClient(*own, LOOPBACK, listener.Port());
        if (!StartChannels(*own, 0)) {
            Fail("VCI_StartCAN failed");
            return false;
        }
    } else if (closing) {
        own = std::make_unique<OpenDevice>(TYPE_4CH, CLOSING_INDEX);
        port = e2e::StartServer(*own, 0);
        if (port == 0 || !StartChannels(*own, 1)) {
            Fail("the server could not start");
            return false;
        }
    }
    if (own) {
        device = own.get();
        first.fill(0);
    }
    VCI_ClearBuffer(device->type, device->index, DEVICE_CHANNEL);
    return true;
}

void Soak::Round::AddLink(const std::shared_ptr<DeviceConnection>& connection, bool late) {
    if (links.size() >= MAX_SOURCES) return;
    Link link;
    link.connection = connection;
    link.source = static_cast<std::uint32_t>(links.size());
    link.joinedLate = late;
    connection->StartFlood(static_cast<std::uint8_t>(DEVICE_CHANNEL), link.source * SOURCE_STRIDE, 8, floodPause);
    links.push_back(link);
}

void Soak::Round::AdoptNewLinks(bool late) {
    while (client && links.size() < listener.ConnectionCount() && links.size() < MAX_SOURCES) {
        AddLink(listener.Connection(links.size()), late);
    }
}

// False when no device connection came about.
bool Soak::Round::ConnectDevices() {
    samePort = fault == Fault::SamePort ? PickFreePort() : 0;
    if (client) {
        if (fault == Fault::AcceptAndDrop) {
            // Before any traffic: frames written into a connection the device has
            // already dropped are lost whatever the library does.
            std::this_thread::sleep_for(1500ms);
            const std::size_t attempts = listener.RejectedCount();
            if (attempts > 4) Fail(std::to_string(attempts) + " connection attempts in 1.5 s");
            listener.SetAcceptMode(sim::AcceptMode::Keep);
        }
        if (!listener.WaitForConnection(0, 5s)) Fail("the library did not connect");
        AdoptNewLinks(false);
    } else {
        std::uint32_t count = static_cast<std::uint32_t>(1 + soak.random() % 3);
        if (fault == Fault::ManyDevices) {
            count = soak.warmingUp ? MAX_MANY : static_cast<std::uint32_t>(MIN_MANY + soak.random() % (MAX_MANY - MIN_MANY));
        }
        for (std::uint32_t i = 0; i < count && ok; ++i) {
            auto connection = ConnectDevice(port, behaviour, i == 0 ? samePort : 0);
            if (!connection) {
                Fail("a device could not connect");
                break;
            }
            AddLink(connection, false);
        }
        const std::size_t connected = links.size();
        if (!Eventually([&] { return GetU32(*device, CANWIRE_REF_PEER_COUNT) >= connected; }, 5s)) {
            Fail("the library did not count every device");
        }
    }
    return !links.empty();
}

void Soak::Round::RunFor(Millis duration) {
    const auto until = SteadyClock::now() + duration;
    while (SteadyClock::now() < until) {
        AdoptNewLinks(true);
        std::this_thread::sleep_for(10ms);
    }
}

void Soak::Round::RunUntilReconnected(std::size_t count) {
    const auto until = SteadyClock::now() + 5s;
    while (links.size() < count && SteadyClock::now() < until) RunFor(10ms);
    if (links.size() < count) Fail("the library did not connect again");
}

void Soak::Round::EndOnPurpose(std::size_t target, CloseKind kind) {
    Link& link = links[target];
    link.flooded = link.connection->StopFlood();
    link.faulted = true;
    const Bytes cut = sim::CanPacket(0, NumberedFrame(0x7777), 0);
    link.connection->CloseMidPacket(cut, 10, kind, 20ms);
}

// The fault, some 200 ms into the round, on the latest connection (client mode) or
// the first (server mode, which reconnects from its port after a reset); then the
// traffic runs on for a while.
void Soak::Round::PlayFault() {
    RunFor(200ms);
    const std::size_t target = client ? links.size() - 1 : 0;
    switch (fault) {
        case Fault::CloseMidPacket:
        case Fault::Reset:
        case Fault::SamePort:
            EndOnPurpose(target, fault == Fault::CloseMidPacket ? CloseKind::Orderly : CloseKind::Reset);
            if (client) {
                RunUntilReconnected(target + 2);
            } else {
                const std::uint16_t from = fault == Fault::SamePort ? samePort : 0;
                Eventually([&] { return GetU32(*device, CANWIRE_REF_PEER_COUNT) < links.size(); }, 3s);
                auto again = ConnectDevice(port, behaviour, from);
                if (again) {
                    AddLink(again, true);
                } else {
                    Fail("a device could not connect again");
                }
            }
            break;
        case Fault::Refuse:
            listener.RefuseFor(1200ms);
            EndOnPurpose(target, CloseKind::Orderly);
            RunUntilReconnected(target + 2);
            break;
        case Fault::Stall:
            links[target].connection->SetPace({false});
            RunFor(1500ms);
            links[target].connection->SetPace({});
            break;
        default:
            break;
    }
    RunFor(Millis(300 + soak.random() % 500));
}

// The transmits stop; then (but for the closing scenario) the floods stop too and
// both sides wait for every frame before the teardown.
void Soak::Round::Drain() {
    senders->Stop();
    AdoptNewLinks(true);
    if (!closing) {
        for (Link& link : links) {
            if (!link.faulted) link.flooded = link.connection->StopFlood();
        }
        Eventually([&] {
            for (const Link& link : links) {
                if (!link.faulted && receiver->Distinct(link.source) < link.flooded) return false;
            }
            return true;
        }, 5s);
        // Client mode: the latest connection that holds frames; server mode: every
        // device still connected.
        Eventually([&] {
            for (const std::uint32_t channel : hostChannels) {
                const std::uint64_t end = first[channel] + senders->Reported(channel);
                if (end == first[channel]) continue;
                for (std::size_t k = links.size(); k-- > 0;) {
                    const SequenceTally got = links[k].connection->Received().Tally(static_cast<std::uint8_t>(channel));
                    if (links[k].faulted || (client && got.frames == 0)) continue;
                    if (got.frames == 0 || got.highestId + 1 < end) return false;
                    if (client) break;
                }
            }
            return true;
        }, 5s);
    }
    receiver->Stop();
}

// The round's own device goes as the host tears it down; devices of the long-lived
// server leave, and it must count none of them afterwards.
void Soak::Round::TearDown() {
    if (own) {
        long long ms = 0;
        if (!soak::TearDown(*own, ms)) Fail("teardown took " + std::to_string(ms) + " ms");
        for (Link& link : links) {
            link.connection->Received().WaitForClosed(5s);
            if (closing) link.flooded = link.connection->StopFlood();
            link.connection->Close();
        }
        listener.Shutdown();
    } else {
        for (const std::uint32_t channel : hostChannels) soak.serverNext[channel] = first[channel] + senders->Reported(channel);
        for (Link& link : links) link.connection->Close();
        if (!Eventually([&] { return GetU32(*soak.server, CANWIRE_REF_PEER_COUNT) == 0; }, 3s)) {
            Fail("departed devices still counted");
        }
    }
}

// What each connection sent and received both ways, printed and added to the totals.
void Soak::Round::Account() {
    // Server mode never waits for a device: frames a device had no room for are
    // lost for it alone, and each of them is counted.
    std::uint64_t allowance = client ? 0 : CountedLost(*device) - countedLostAtStart;
    for (std::size_t i = 0; i < links.size(); ++i) {
        const Link& link = links[i];
        Flow toDevice;
        bool failed = false;
        for (const std::uint32_t channel : hostChannels) {
            std::uint64_t resent = 0;
            const Flow flow = ToDevice(links, i, channel, client, first[channel],
                                       first[channel] + senders->Reported(channel), resent);
            toDevice.Add(flow);
            // Resent frames: only those of the one write that failed as the
            // connection before this one ended.
            if (resent != 0 && (i == 0 || !links[i - 1].faulted || resent >= FRAMES_PER_WRITE)) failed = true;
            if (link.connection->Received().Tally(static_cast<std::uint8_t>(channel)).repeats != 0) failed = true;
        }
        const SequenceTally back = receiver->Tally(link.source);
        Flow toHost;
        toHost.sent = link.flooded;
        toHost.received = back.frames;
        toHost.duplicated = back.repeats;
        const std::uint64_t backDistinct = back.frames - back.repeats;
        toHost.lost = toHost.sent > backDistinct ? toHost.sent - backDistinct : 0;
        const std::size_t stray = link.connection->Received().StrayByteCount();
        // Frames may go missing only on the connection the fault ended (towards the
        // device also across its end), towards a server's device as far as the
        // library counted them lost, and towards the host in the closing
        // scenario. Torn packets and duplicates within a connection never.
        const bool uncounted = !link.faulted && toDevice.lost > allowance;
        if (!link.faulted) allowance -= uncounted ? allowance : toDevice.lost;
        failed = failed || stray != 0 || back.repeats != 0 || uncounted ||
                 (!link.faulted && !closing && toHost.lost != 0);
        soak.PrintLink(scenario, i, link, toDevice, toHost, stray, failed);
        ++soak.totals.connections;
        if (link.faulted) ++soak.totals.faulted;
        soak.totals.toDevice.Add(toDevice);
        soak.totals.toHost.Add(toHost);
        ok = ok && !failed;
    }
    if (receiver->Phantoms() != 0) Fail(std::to_string(receiver->Phantoms()) + " phantom frames reached the host");
}

// 300 devices connect one after the other to the long-lived server, each sending
// one numbered frame and half a packet before it leaves: every frame must arrive.
bool Soak::RunShortConnections(const Scenario& scenario) {
    constexpr std::uint32_t COUNT = 300;
    constexpr std::uint32_t BATCH = 50;
    VCI_ClearBuffer(server->type, server->index, DEVICE_CHANNEL);
    HostReceiver receiver(server->type, server->index);
    bool ok = true;
    for (std::uint32_t n = 0; n < COUNT && ok; ++n) {
        Bytes bytes = sim::CanPacket(static_cast<std::uint8_t>(DEVICE_CHANNEL), NumberedFrame(n), 0);
        const Bytes half = sim::CanPacket(0, NumberedFrame(0x7777), 0);
        bytes.insert(bytes.end(), half.begin(), half.begin() + 12);
        TcpSocket socket;
        ok = socket.Create() == 0 && socket.Connect(LOOPBACK, serverPort) == 0 &&
             socket.Send(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size())) ==
                 static_cast<int>(bytes.size());
        socket.Close();
        // Keep the accept backlog short.
        if ((n + 1) % BATCH == 0) Eventually([&] { return receiver.Distinct(0) >= n + 1; }, 5s);
    }
    if (!ok) Report(scenario, "a device could not connect or write");
    Eventually([&] { return receiver.Distinct(0) >= COUNT; }, 5s);
    if (!Eventually([&] { return GetU32(*server, CANWIRE_REF_PEER_COUNT) == 0; }, 3s)) {
        Report(scenario, "departed devices still counted");
        ok = false;
    }
    receiver.Stop();
    const SequenceTally got = receiver.Tally(0);
    Flow toHost;
    toHost.sent = COUNT;
    toHost.received = got.frames;
    toHost.duplicated = got.repeats;
    toHost.lost = COUNT > got.frames - got.repeats ? COUNT - (got.frames - got.repeats) : 0;
    const bool failed = toHost.lost + toHost.duplicated != 0 || receiver.Phantoms() != 0;
    std::printf("round %llu %s (%s) %u connections: to host sent %llu received %llu lost %llu duplicated %llu%s\n",
                static_cast<unsigned long long>(totals.rounds), scenario.name, ModeName(scenario.mode), COUNT,
                static_cast<unsigned long long>(toHost.sent), static_cast<unsigned long long>(toHost.received),
                static_cast<unsigned long long>(toHost.lost), static_cast<unsigned long long>(toHost.duplicated),
                failed ? "  FAILED" : "");
    totals.connections += COUNT;
    totals.toHost.Add(toHost);
    return ok && !failed;
}

void Soak::TakeSample() {
    Sample sample;
    sample.seconds = Elapsed();
    sample.heap = HeapBytesInUse();
    sample.resident = ResidentBytes();
    sample.descriptors = OpenDescriptorCount();
    samples.push_back(sample);
    if (sample.seconds - lastStatus >= 5) {
        lastStatus = sample.seconds;
        std::printf("[%6.1f s] rounds %llu, connections %llu (%llu faulted), heap %lld KiB, RSS %lld KiB, "
                    "descriptors %d\n",
                    sample.seconds, static_cast<unsigned long long>(totals.rounds),
                    static_cast<unsigned long long>(totals.connections),
                    static_cast<unsigned long long>(totals.faulted), static_cast<long long>(sample.heap / 1024),
                    static_cast<long long>(sample.resident / 1024), sample.descriptors);
        std::fflush(stdout);
    }
}

bool Soak::CheckGrowth() {
    // After the warm-up: the highest of the first half of the samples against the
    // lowest of the last quarter.
    const std::size_t counted = samples.size() - warmUpSamples;
    if (counted < 8) {
        std::printf("growth: too few rounds to compare (%zu)\n", counted);
        return true;
    }
    const std::size_t quarter = counted / 4;
    const std::size_t from = warmUpSamples;
    bool ok = true;
    const auto check = [&](const char* what, std::int64_t Sample::*field, std::int64_t slack) {
        if (samples.back().*field < 0) return;
        std::int64_t early = INT64_MIN;
        for (std::size_t i = from; i < from + 2 * quarter; ++i) early = std::max(early, samples[i].*field);
        std::int64_t late = INT64_MAX;
        for (std::size_t i = samples.size() - quarter; i < samples.size(); ++i) late = std::min(late, samples[i].*field);
        const bool grew = late > early + slack;
        std::printf("growth of %s: highest early %lld, lowest late %lld%s\n", what, static_cast<long long>(early),
                    static_cast<long long>(late), grew ? "  FAILED" : "");
        ok = ok && !grew;
    };
    check("heap bytes", &Sample::heap, UnderSanitizer() ? SANITIZER_HEAP_SLACK : HEAP_SLACK);
    if (!UnderSanitizer()) check("resident bytes", &Sample::resident, RESIDENT_SLACK);
    // Every round ends with every socket closed: the count is the same each time.
    int highest = -1;
    for (const Sample& sample : samples) highest = std::max(highest, sample.descriptors);
    const int baseline = samples[from].descriptors;
    const bool grew = baseline >= 0 && samples.back().descriptors > baseline;
    std::printf("descriptors: %d after warm-up, %d at most, %d at the end%s\n", baseline, highest,
                samples.back().descriptors, grew ? "  FAILED" : "");
    return ok && !grew;
}

int Soak::Run() {
    std::printf("soak: %.0f s of the fault scenarios mixed at random\n", seconds);
    if (!StartLongLivedServer()) {
        std::printf("soak: FAILED: the long-lived server could not start\n");
        return 1;
    }
    warmingUp = true;
    for (const Scenario& scenario : SCENARIOS) {
        if (scenario.fault != Fault::ManyDevices && scenario.fault != Fault::ShortConnections) continue;
        ++totals.rounds;
        if (!RunRound(scenario)) ++totals.failedRounds;
        TakeSample();
    }
    warmingUp = false;
    warmUpSamples = samples.size();
    std::vector<std::size_t> deck;
    while (Elapsed() < seconds) {
        if (deck.empty()) {
            for (std::size_t i = 0; i < std::size(SCENARIOS); ++i) deck.push_back(i);
            std::shuffle(deck.begin(), deck.end(), random);
        }
        const Scenario& scenario = SCENARIOS[deck.back()];
        deck.pop_back();
        ++totals.rounds;
        if (!RunRound(scenario)) ++totals.failedRounds;
        TakeSample();
    }
    long long ms = 0;
    if (!TearDown(*server, ms)) {
        std::printf("soak: FAILED: the long-lived server's teardown took %lld ms\n", ms);
        ++totals.failedRounds;
    }
    const bool steady = CheckGrowth();
    const auto u = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
    std::printf("soak: %llu rounds, %llu connections (%llu faulted); to device: sent %llu received %llu lost %llu "
                "duplicated %llu; to host: sent %llu received %llu lost %llu duplicated %llu; %llu rounds failed\n",
                u(totals.rounds), u(totals.connections), u(totals.faulted), u(totals.toDevice.sent),
                u(totals.toDevice.received), u(totals.toDevice.lost), u(totals.toDevice.duplicated),
                u(totals.toHost.sent), u(totals.toHost.received), u(totals.toHost.lost), u(totals.toHost.duplicated),
                u(totals.failedRounds));
    const bool passed = totals.failedRounds == 0 && steady;
    std::printf("soak: %s\n", passed ? "passed" : "FAILED");
    return passed ? 0 : 1;
}

// A whole or decimal number from 0 to `most`.
bool ParseNumber(const char* text, double most, double& out) {
    char* end = nullptr;
    out = std::strtod(text, &end);
    return end != text && *end == '\0' && out >= 0 && out <= most;
}

}  // namespace
}  // namespace canwire::internal::soak

int main(int argc, char** argv) {
    double seconds = 120;
    double seed = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool isSeconds = arg == "--seconds";
        if ((isSeconds || arg == "--seed") && i + 1 < argc &&
            canwire::internal::soak::ParseNumber(argv[i + 1], isSeconds ? 1e6 : 4294967295.0, isSeconds ? seconds : seed)) {
            ++i;
            continue;
        }
        std::fprintf(stderr, "canwire-soak: bad option '%s' (usage: canwire-soak [--seconds N] [--seed S])\n",
                     arg.c_str());
        return 2;
    }
    canwire::internal::soak::Soak soak(seconds, static_cast<std::uint32_t>(seed));
    return soak.Run();
}
