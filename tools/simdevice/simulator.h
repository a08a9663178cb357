// Simulator: the simulated device as a whole program plays it (canwire-sim), in
// the listening role (one device with one bus that every host connecting to it
// sees) or the connecting role (N devices, each on its own connection): echoes,
// linked channels, generated traffic, injections and faults.
// Design note: one thread (Run's) waits on the listening socket, every connection
// and a wake-up signal at once with the platform's poller (each registered once,
// from its opening to its closing, under a token of its own), and owns every
// stream, counter and timer, so that state takes no lock. Writes never happen on
// it: each connection has a LinkWriter of its own, so a host that stopped reading
// (or a partitioned one) holds up only its own connection's writes, never another
// host's echo. Reading is fair too: a turn reads each readable connection once,
// a bounded amount, least recently read first, and stops reading once its time
// share is used, so that hosts flooding the device do not hold up another host's
// frame. A failed accept (out of descriptors) pauses the listener instead of
// leaving it readable for every turn. In the connecting role a connector thread
// does the blocking connects and hands each connected socket to the loop.
// Threading: Start and Run on one thread; `stop` may be set from any thread (seen
// within one loop turn, 5 ms); Port, OpenConnections and Backlog from any thread
// (the link list under `linksMutex`, which the loop takes only to change the
// list). Each connection's writer thread touches only its LinkWriter and signals
// `wake`; the connector thread shares only `connectMutex`'s fields with the loop.
// Lock order: linksMutex, then a writer's own lock; neither is held across a
// socket call or a join.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tools/common/tcp_socket.h"
#include "platform/poller.h"
#include "platform/socket.h"
#include "protocol/peer_stream.h"
#include "tools/common/traffic_pattern.h"
#include "tools/simdevice/sim_clock.h"
#include "tools/simdevice/sim_packets.h"
#include "tools/simdevice/sim_writer.h"

namespace canwire::sim {

struct SimOptions {
    // Role: listen (the library in client mode connects) or connect (the library
    // in server mode listens; `devices` devices, each on its own connection).
    bool listen = true;
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;      // listen: 0 picks a free port
    std::uint32_t devices = 1;   // connect
    std::string portFile;        // listen: the bound port is written here

    std::uint32_t channelCount = 2;       // 2 or 4
    std::vector<std::uint32_t> channels;  // generated traffic and error events; default all
    bool echo = true;
    // Groups of channels joined into one bus: a frame a host sends on one channel
    // of a group is received on the group's other channels (stamped anew, as from
    // another node) and, by the other connections only, on its own channel; it is
    // never echoed to its sender. A channel is in one group at most.
    std::vector<std::vector<std::uint32_t>> links;
    // The time-stamp clock; with `clockPerConnection` each connection's clock starts
    // at clock.start when it opens, otherwise one clock runs from Start for all.
    ClockSettings clock;
    bool clockPerConnection = false;

    // Generated traffic, per channel: on when `generate` is set.
    bool generate = false;
    double rate = 100;        // frames per second per channel; 0 = as fast as possible
    std::uint64_t count = 0;  // frames per channel; 0 = no limit
    tools::Pattern pattern;

    // Injections: sent on every connection `startDelayMs` after it opens, and again
    // to every connection every `injectEveryMs` when that is not 0.
    std::vector<ErrorEvent> errors;  // channel filled in per channel at send time
    std::uint32_t reports = 0;
    bool serialBytesGiven = false;
    Bytes serialBytes;
    bool serialTextGiven = false;
    std::string serialText;
    std::uint32_t markers = 0;
    std::int64_t startDelayMs = 300;
    std::int64_t injectEveryMs = 0;

    // Faults.
    std::uint64_t dropAfterFrames = 0;  // close a connection after writing this many frames
    double dropAfterSeconds = 0;        // close a connection this long after it opened
    double refuseSeconds = 0;           // refuse connections at start and after each fault drop
    std::uint32_t noise = 0;            // noise bytes written before every packet
    std::uint32_t seed = 1;

    bool verbose = false;
    double durationSeconds = 0;  // 0 = until stop or the count is reached
};

class Simulator {
public:
    // `out` receives the log lines and the summary, `err` the line about accepts
    // that fail (either may be null: then nothing is printed there).
    Simulator(const SimOptions& options, const std::atomic<bool>& stop, std::FILE* out, std::FILE* err = stderr);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Listening role: binds and listens (and writes the port file). Connecting
    // role: nothing to do yet. False with a message when the port cannot be bound
    // or the wake-up signal or the poller cannot be made.
    bool Start(std::string& error);
    std::uint16_t Port() const { return boundPort.load(); }
    // Runs until `stop`, the duration or the count; prints the summary line.
    void Run();
    // Connections open now, and the bytes queued for the one opened `number`-th
    // (1, 2, ...; 0 when it is not open). Any thread; for tests.
    std::size_t OpenConnections() const;
    std::size_t Backlog(std::uint32_t number) const;

private:
    struct Link {
        internal::TcpSocket socket;
        std::string peer;
        std::unique_ptr<internal::PeerStream> stream;
        std::unique_ptr<LinkWriter> writer;
        SimClock clock;
        std::size_t device = 0;
        std::uint32_t number = 0;  // 1, 2, ... in order of opening; its poller token
        std::int64_t openedMs = 0;
        bool injected = false;
        // False once CloseLink ran: no more reads or writes. Atomic for the accessors.
        std::atomic<bool> open{true};
        std::uint64_t framesWritten = 0;
        std::uint64_t lastReadTurn = 0;  // the loop turn that last read it (0: none yet)
        bool wakeDue = false;            // posted to without a wake-up this turn
    };
    struct Device {
        std::vector<tools::FrameGenerator> generators;  // one per entry of options.channels
        std::vector<std::uint64_t> generated;          // per entry of options.channels
        std::int64_t generateFromMs = -1;              // -1: waiting for a connection
        std::int64_t nextInjectMs = 0;
        std::uint32_t openLinks = 0;                   // links of this device now open
        std::uint32_t reportSequence = 0;
    };

    bool OpenListenSocket(std::uint16_t port);
    // Takes the listener out of the poller (while it is still open) and closes it.
    void CloseListener();
    // Registers the listener with the poller, or takes it out, as the wait wants it
    // now (left out for a while after a failed accept).
    void WatchListener();
    // Whether another connection waits on the listener, without waiting.
    bool ListenerReadable();
    void OpenListener(std::int64_t now);
    void Accept(std::int64_t now);
    // False when the accept failed (then AcceptFailed has run).
    bool AcceptOne(std::int64_t now);
    // Leaves the listener out of the wait for a while and says so on `err`.
    void AcceptFailed(std::int64_t now);
    void AddLink(const internal::TcpSocket& socket, std::size_t device, std::int64_t now);
    // One turn's reads of the readable links, fair between them (see kReadQuantum).
    void ReadFairly(std::vector<Link*>& ready, std::int64_t now);
    void ReadLink(Link& link, std::int64_t now, int maxBytes);
    void HandlePacket(Link& link, const internal::Packet& packet);
    // A frame a host sent on `channel`: echoed on it, or passed to the channel's
    // linked channels.
    void ForwardFrame(Link& from, std::uint32_t channel, CanFrame frame);
    // How a link ends: a fault drop (counted, may refuse for a while), the host's
    // end of its stream, or a write that failed.
    enum class LinkEnd { Fault, HostEnded, WriteFailed };
    void CloseLink(Link& link, const char* why, LinkEnd end, std::int64_t now);
    void RunTimers(std::int64_t now);
    void Drain();  // reads what is pending on every connection, without waiting
    void Generate(std::size_t device, std::int64_t now);
    void Inject(std::size_t device, Link* only);
    // Queues one packet for every open link of `device` (or for `only`); a frame
    // is built per link with that link's stamp.
    void Broadcast(std::size_t device, const Bytes& packet, bool isFrame, Link* only = nullptr);
    // Queues `frame` on `channel` for every open link of `device` but `skip`;
    // returns how many took it.
    std::size_t BroadcastFrame(std::size_t device, std::uint32_t channel, const CanFrame& frame,
                               const Link* skip = nullptr);
    bool Write(Link& link, const Bytes& packet, bool isFrame);
    bool CountReached() const;
    // Waits up to `waitMs` for any socket or the wake-up; returns what was readable.
    void Wait(std::int32_t waitMs, bool& listenerReady, std::vector<Link*>& ready);
    void Reap();  // drops links whose writers have finished
    // Wakes each writer the turn posted to (Write posts without a wake-up).
    void WakeWriters();
    void PrintSummary() const;
    std::string ChannelCounts() const;  // "can0 N, can1 M, ...": frames received per channel
    void Log(const std::string& line) const;
    // The channels linked with `channel` (empty when it is in no group).
    const std::vector<std::uint32_t>* LinkedGroup(std::uint32_t channel) const;

    // Connecting role: the connector thread and what it shares with the loop.
    void ConnectLoop();
    void StopConnector();

    const SimOptions options;
    const std::atomic<bool>& stop;
    std::FILE* out;
    std::FILE* err;
    std::int64_t startMs = 0;
    SimClock deviceClock;  // the shared clock (without clockPerConnection)

    internal::platform::WakeSignal wake;
    internal::platform::Poller poller;  // the wake-up, the listener (while watched), every open link
    bool listenerWatched = false;
    std::unordered_map<std::uint32_t, Link*> watchedLinks;  // open links by token (their number)
    std::vector<std::uint32_t> readyTokens;                 // one wait's report

    internal::TcpSocket listener;
    std::atomic<std::uint16_t> boundPort{0};
    std::int64_t refuseUntilMs = 0;
    std::int64_t acceptRetryMs = 0;      // after a failed accept: the listener waits until then
    std::int64_t lastAcceptNoteMs = -1;  // when the failed accepts were last reported
    std::uint64_t acceptFailures = 0;
    std::uint64_t readTurn = 0;          // loop turns that read, for the fair order

    mutable std::mutex linksMutex;  // guards the `links` vector itself for the accessors
    std::vector<std::unique_ptr<Link>> links;    // open links only
    std::vector<std::unique_ptr<Link>> closing;  // writers still finishing (loop only)
    std::vector<Device> devices;
    std::uint32_t linksOpened = 0;
    std::uint32_t noiseSeed = 0;
    std::vector<internal::Packet> scratch;   // packets cut from one link's stream
    std::vector<char> readBuffer;  // one read of one link

    std::mutex connectMutex;  // guards the fields below
    std::condition_variable connectChanged;
    bool connectorStop = false;
    std::vector<bool> wantsConnection;       // per device: the loop asks for a connection
    std::vector<std::int64_t> connectAtMs;   // per device: not before this time
    std::int64_t connectNotBeforeMs = 0;     // all devices: refusing after a fault
    internal::TcpSocket connecting;                    // the connect under way, if any
    std::int64_t connectingSinceMs = -1;     // when it began; the loop cuts it short
    std::vector<std::pair<internal::TcpSocket, std::size_t>> connected;  // handed to the loop
    std::thread connector;

    // Counters for -v and the summary.
    std::uint64_t heartbeats = 0;
    std::array<std::uint64_t, 4> framesReceived{};
    std::uint64_t framesIgnored = 0;  // channel byte beyond the device, or error bit set
    std::uint64_t echoed = 0;         // echoes and frames passed to linked channels
    std::uint64_t generatedTotal = 0;
    std::uint64_t eventsSent = 0;
    std::uint64_t faultDrops = 0;
    std::int64_t firstGeneratedMicros = -1;  // steady clock, for the rate reached
    std::int64_t lastGeneratedMicros = -1;
};

}  // namespace canwire::sim
