// DeviceConnection: one TCP connection on which the simulated device plays one CAN
// interface device. A reader thread records everything the library sends (see
// Recorder); the Send* calls write any packet of the protocol, noise, or raw bytes
// split as asked, so a test can shape exactly how the bytes reach the library.
// Faults a misbehaving device shows: stop reading or read slowly (SetPace), close
// in the middle of a packet or reset the connection (CloseMidPacket, Close with
// CloseKind::Reset), write frames without pause (StartFlood), echo every frame,
// and connect from a chosen local port (Connect with `localPort`).
// Design note: only the reader thread ever closes the socket while it runs (Close
// stops and joins it first), so it may wait and read without a lock and a handle is
// never closed under a pending call; senders and the close share `sendMutex`. The
// reader waits (SocketWait) for the socket's input and the wake-up signal at once,
// and naps (a pace's pause, a rate's budget, not reading) on the signal alone, so
// a SetPace or a Close reaches it at once, without a time slice.
// Threading: Send*, Set*, StartFlood, StopFlood, Close and the accessors from any
// thread; the reader and flood threads are internal. Lock order: sendMutex, then
// the Recorder's lock (never the reverse); floodMutex, then floodWaitMutex.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "canwire/canwire.h"
#include "net/tcp_socket.h"
#include "platform/socket.h"
#include "tools/simdevice/sim_clock.h"
#include "tools/simdevice/sim_packets.h"
#include "tools/simdevice/sim_recorder.h"
#include "tools/simdevice/sim_wait.h"

namespace canwire::sim {

// How the connection reads what the library sends.
struct ReadPace {
    bool reading = true;        // false: no read at all, so the library's writes back up
    std::size_t chunk = 65536;  // at most this many bytes per read (1 and up)
    Millis pause{0};            // pause after every read: a slow but alive reader
    // At most this many bytes a second on average (0: no limit), kept by the clock
    // rather than by sleeps, so that a coarse sleep does not slow the reader down.
    std::uint64_t bytesPerSecond = 0;
};

// What a connection does from its first moment (a listener gives it to every
// connection it accepts).
struct Behaviour {
    ReadPace pace;
    bool echo = false;  // every PT_CAN packet read is written straight back, whole
    Bytes greeting;     // written as soon as the connection exists, before any read
    bool keepRecords = true;  // false: the recorder keeps counts only (Recorder::SetKeepRecords)
    // The device's time-stamp clock, which starts at clock.start when the
    // connection is made (Stamp() reads it).
    ClockSettings clock;
};

enum class CloseKind {
    Orderly,  // the library reads to the end of the stream
    Reset     // SO_LINGER 0: the library's next call on the socket fails with a reset
};

class DeviceConnection {
public:
    // Takes over a connected socket (accepted, or connected by Connect), writes the
    // greeting and starts reading it.
    explicit DeviceConnection(const internal::TcpSocket& connected, const Behaviour& behaviour = {});
    ~DeviceConnection();  // Close()
    DeviceConnection(const DeviceConnection&) = delete;
    DeviceConnection& operator=(const DeviceConnection&) = delete;

    // Connecting role: one device connecting to the library's server, from
    // `localPort` when it is not 0 (bound with address reuse, so the port of an
    // earlier connection can be taken again, provided that one was bound to it the
    // same way: a port the OS picked at connect may be shared with other
    // connections, which a bind then meets). Null when the bind or connect fails.
    static std::unique_ptr<DeviceConnection> Connect(const std::string& host, std::uint16_t port,
                                                     const Behaviour& behaviour = {}, std::uint16_t localPort = 0);

    // What arrived from the library on this connection.
    const Recorder& Received() const { return recorder; }
    Recorder& Received() { return recorder; }

    std::uint16_t LocalPort() const { return localPort; }
    std::uint16_t PeerPort() const { return peerPort; }
    const std::string& PeerAddress() const { return peerAddress; }
    bool IsOpen() const;
    // The connection's device clock now (Behaviour::clock), for frames that carry
    // the device's time: SendFrame(channel, frame, connection.Stamp()).
    std::uint32_t Stamp() const { return clock.Stamp(); }

    // Closes our end and stops the reader and any flood. Returns once the socket is
    // closed. Idempotent: a connection the library closed first stays as it was.
    void Close(CloseKind kind = CloseKind::Orderly);
    // Writes the first `keep` bytes of `packet` (a header without its payload, say),
    // waits `settle` so that the library has read them, then closes. False when the
    // bytes could not be written (the connection is closed all the same).
    bool CloseMidPacket(const Bytes& packet, std::size_t keep, CloseKind kind, Millis settle = Millis(100));

    // Takes effect at once: the reader is woken to take it up.
    void SetPace(const ReadPace& pace);
    void SetEcho(bool on);
    // Bytes echoed back so far.
    std::uint64_t EchoedBytes() const { return echoedBytes.load(); }

    // A flood: frames on `channel` whose ids count up from `firstId` (extended ids,
    // data bytes the id's low bytes), `perWrite` packets in each write, as fast as
    // the library takes them (with `pause` between writes when not 0), until
    // StopFlood, Close or a failed write. One flood at a time; a second start
    // without a stop is ignored.
    void StartFlood(std::uint8_t channel, std::uint32_t firstId = 0, std::size_t perWrite = 16,
                    Millis pause = Millis(0));
    // Ends the flood and returns the frames it wrote completely; the frames of a
    // failed write are not counted (some of them may have reached the library).
    std::uint64_t StopFlood();
    std::uint64_t FloodFrames() const { return floodFrames.load(); }

    // Writers; each returns true when every byte was written. A false result means
    // the connection is gone (closed by us or by the library).
    bool SendRaw(const Bytes& bytes);
    // Writes `bytes` as consecutive writes of the given sizes (the last chunk takes
    // whatever is left), pausing `pause` between writes so the library sees
    // separate reads. Example: 24 bytes split {5, 10} are written as 5, 10 and 9.
    bool SendSplit(const Bytes& bytes, const std::vector<std::size_t>& chunkSizes, Millis pause);
    bool SendPacket(std::uint8_t type, const Bytes& payload);
    bool SendFrame(std::uint8_t channel, const CanFrame& frame, std::uint32_t timestamp = 0);
    // All frames in one write, one PT_CAN packet each, in order.
    bool SendFrames(std::uint8_t channel, const std::vector<CanFrame>& frames, std::uint32_t timestamp = 0);
    bool SendError(const ErrorEvent& event);
    bool SendReport(const DeviceReport& report);
    bool SendSerialBytes(const Bytes& serial);
    bool SendSerialText(const std::string& text);
    bool SendMarker();
    bool SendNoise(std::size_t count, std::uint32_t seed);

private:
    void ReadLoop();
    // Reads until the library ends the connection (true; the socket is out of the
    // reader's wait by then) or a stop (false).
    bool ReadUntilEnd();
    void FloodLoop(std::uint8_t channel, std::uint32_t firstId, std::size_t perWrite, Millis pause);
    void CloseSocketLocked(bool byPeer);
    // The flood thread's pause between writes: up to `duration`, ended at once by
    // StopFlood or Close.
    void FloodPause(Millis duration);

    Recorder recorder;
    SimClock clock;
    internal::TcpSocket socket;            // written only under sendMutex; see the design note
    std::uint16_t localPort = 0;
    std::uint16_t peerPort = 0;
    std::string peerAddress;
    std::atomic<bool> stopFlag{false};
    std::atomic<bool> open{true};
    std::atomic<bool> reading{true};
    std::atomic<std::size_t> readChunk{65536};
    std::atomic<std::int64_t> readPauseMs{0};
    std::atomic<std::uint64_t> readRate{0};
    std::atomic<std::uint32_t> paceVersion{0};  // moves with every SetPace
    std::atomic<bool> echo{false};
    std::atomic<std::uint64_t> echoedBytes{0};
    // Tells the reader to look at its flags again (a pace, a stop).
    internal::platform::WakeSignal wake;
    // The reader's wait (made and let go with the connection, so that a Close frees
    // the socket's descriptor alone); used on the reader thread only.
    SocketWait readerWait{wake};
    // Guards writes to `socket` and its close. Lock order: before the Recorder's.
    mutable std::mutex sendMutex;
    std::thread reader;

    std::mutex floodMutex;  // guards `flood` (start, stop); before floodWaitMutex
    std::thread flood;
    std::atomic<bool> floodStop{false};  // set under floodWaitMutex, so a pause misses no stop
    std::mutex floodWaitMutex;
    std::condition_variable floodStopped;
    std::atomic<std::uint64_t> floodFrames{0};
};

// Connecting role with several devices: `count` connections to host:port, opened
// one after the other. Stops at the first failed connect, so the result may hold
// fewer.
std::vector<std::unique_ptr<DeviceConnection>> ConnectDevices(const std::string& host, std::uint16_t port,
                                                              std::size_t count);

}  // namespace canwire::sim
