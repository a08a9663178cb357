// Simulator: the event loop of canwire-sim. One thread waits on the listening
// socket and every connection at once, and in between writes generated frames,
// echoes, injections and faults on time.
// Design note: a single thread owns every socket, stream and counter, so nothing
// here takes a lock; writes are blocking, which is right on loopback where the
// library's receive thread always drains its connection. In the listening role the
// simulator is one device with one bus: an echo, a generated frame or an injected
// event goes to every connection (each host that connected sees the bus). In the
// connecting role each of the --devices devices has its own connection.
// Threading: the thread that calls Run; `stop` may be set from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "net/tcp_socket.h"
#include "protocol/peer_stream.h"
#include "tools/common/traffic_pattern.h"
#include "tools/sim/sim_options.h"

namespace canwire::simtool {

class Simulator {
public:
    Simulator(const SimOptions& options, const std::atomic<bool>& stop, std::FILE* out);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Listening role: binds and listens (and writes the port file). Connecting
    // role: nothing to do yet. False with a message when the port cannot be bound.
    bool Start(std::string& error);
    std::uint16_t Port() const { return boundPort; }
    // Runs until `stop`, the duration or the count; prints the summary line.
    void Run();

private:
    struct Link {
        TcpSocket socket;
        std::string peer;
        std::unique_ptr<PeerStream> stream;
        std::size_t device = 0;
        std::uint32_t number = 0;      // 1, 2, ... in order of opening
        std::int64_t openedMs = 0;
        bool injected = false;
        std::uint64_t framesWritten = 0;
    };
    struct Device {
        std::vector<tools::FrameGenerator> generators;  // one per entry of options.channels
        std::vector<std::uint64_t> generated;          // per entry of options.channels
        std::int64_t generateFromMs = -1;              // -1: waiting for a connection
        std::int64_t nextInjectMs = 0;
        std::int64_t nextConnectMs = 0;                // connecting role
        std::uint32_t openLinks = 0;                   // links of this device now open
        std::uint32_t reportSequence = 0;
    };

    // Create, bind and listen on `port`; on failure nothing stays open.
    bool OpenListenSocket(std::uint16_t port);
    void OpenListener(std::int64_t now);
    void CloseListener();
    void Accept(std::int64_t now);
    void ConnectDevices(std::int64_t now);
    void AddLink(const TcpSocket& socket, std::size_t device, std::int64_t now);
    void ReadLink(Link& link, std::int64_t now);
    // ReadLink for every open link whose socket is among `ready`.
    void ReadReadyLinks(const std::vector<TcpSocket>& ready, std::int64_t now);
    // Waits up to `waitMs` for any of `watched` to be readable, in slices of the
    // handles one TcpSocket::Select watches, and appends the readable ones.
    static void WaitReadable(const std::vector<TcpSocket>& watched, std::vector<TcpSocket>& ready,
                             std::int32_t waitMs);
    void HandlePacket(Link& link, const Packet& packet);
    void CloseLink(Link& link, const char* why, bool fault, std::int64_t now);
    void RunTimers(std::int64_t now);
    void Drain();  // reads what is pending on every connection, without waiting
    void Generate(std::size_t device, std::int64_t now);
    void Inject(std::size_t device, Link* only);
    // Writes one packet to every open link of `device` (or to `only`).
    void Broadcast(std::size_t device, const sim::Bytes& packet, bool isFrame, Link* only = nullptr);
    bool Write(Link& link, const sim::Bytes& packet, bool isFrame);
    bool CountReached() const;
    std::uint32_t TimeStamp() const;  // 100 µs units since start
    void PrintSummary() const;
    // "can0 N, can1 M, ...": frames received per channel so far.
    std::string ChannelCounts() const;
    void Log(const std::string& line) const;

    const SimOptions options;
    const std::atomic<bool>& stop;
    std::FILE* out;
    std::int64_t startMs = 0;
    std::int64_t startMicros = 0;

    TcpSocket listener;
    std::uint16_t boundPort = 0;
    std::int64_t refuseUntilMs = 0;

    std::vector<std::unique_ptr<Link>> links;  // open links only
    std::vector<Device> devices;
    std::uint32_t linksOpened = 0;
    std::uint32_t noiseSeed = 0;
    std::vector<Packet> scratch;   // packets cut from one link's stream
    std::vector<char> readBuffer;  // one read of one link

    // Counters for -v and the summary.
    std::uint64_t heartbeats = 0;
    std::array<std::uint64_t, 4> framesReceived{};
    std::uint64_t framesIgnored = 0;  // channel byte beyond the device, or error bit set
    std::uint64_t echoed = 0;
    std::uint64_t generatedTotal = 0;
    std::uint64_t eventsSent = 0;
    std::uint64_t faultDrops = 0;
    std::int64_t firstGeneratedMicros = -1;  // steady clock, for the rate reached
    std::int64_t lastGeneratedMicros = -1;
};

}  // namespace canwire::simtool
