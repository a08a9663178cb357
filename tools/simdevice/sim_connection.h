// DeviceConnection: one TCP connection on which the simulated device plays one CAN
// interface device, a façade over a DeviceEngine link: the engine's loop records
// everything the library sends (see Recorder); the Send* calls write any packet of
// the protocol, noise, or raw bytes split as asked, so a test can shape exactly how
// the bytes reach the library.
// Faults a misbehaving device shows: stop reading or read slowly (SetPace), close
// in the middle of a packet or reset the connection (CloseMidPacket, Close with
// CloseKind::Reset), write frames without pause (StartFlood), echo every frame,
// and connect from a chosen local port (Connect with `localPort`).
// Design note: every change goes to the engine's loop (DeviceEngine::Call) and has
// taken effect when the call returns; a write is queued there behind the writes
// before it (so two writes never interleave) and the caller waits for its ticket.
// Threading: every call from any thread; the engine's loop thread does the work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "canwire/canwire.h"
#include "tools/common/tcp_socket.h"
#include "tools/simdevice/sim_engine.h"
#include "tools/simdevice/sim_packets.h"
#include "tools/simdevice/sim_recorder.h"

namespace canwire::sim {

class DeviceConnection {
public:
    // Takes over a connected socket (accepted, or connected by Connect), writes the
    // greeting and starts reading it, on the shared engine of the connecting-role
    // devices or on `engine`.
    explicit DeviceConnection(const internal::TcpSocket& connected, const Behaviour& behaviour = {});
    DeviceConnection(std::shared_ptr<DeviceEngine> engine, const internal::TcpSocket& connected,
                     const Behaviour& behaviour);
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
    const Recorder& Received() const { return link->recorder; }
    Recorder& Received() { return link->recorder; }

    std::uint16_t LocalPort() const { return localPort; }
    std::uint16_t PeerPort() const { return peerPort; }
    const std::string& PeerAddress() const { return peerAddress; }
    bool IsOpen() const;
    // The connection's device clock now (Behaviour::clock), for frames that carry
    // the device's time: SendFrame(channel, frame, connection.Stamp()).
    std::uint32_t Stamp() const { return link->clock.Stamp(); }

    // Closes our end, stops reading and any flood, and fails the writes still
    // queued. Returns once the socket is closed. Idempotent: a connection the library closed first stays as it was.
    void Close(CloseKind kind = CloseKind::Orderly);
    // Writes the first `keep` bytes of `packet` (a header without its payload, say),
    // waits `settle` so that the library has read them, then closes. False when the
    // bytes could not be written (the connection is closed all the same).
    bool CloseMidPacket(const Bytes& packet, std::size_t keep, CloseKind kind, Millis settle = Millis(100));

    // In effect when it returns (a new pace also ends the old one's pause).
    void SetPace(const ReadPace& pace);
    void SetEcho(bool on);
    // Bytes echoed back so far.
    std::uint64_t EchoedBytes() const { return link->echoedBytes.load(); }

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
    std::uint64_t FloodFrames() const { return link->floodFrames.load(); }

    // Writers; each returns true when every byte was written, once it was. A false
    // result means the connection is gone (closed by us or by the library) or took
    // no byte for 5 s (the write gives up; the stream may be torn).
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
    std::shared_ptr<DeviceEngine> engine;
    std::shared_ptr<EngineLink> link;  // its loop-only fields are touched on the loop alone
    std::uint16_t localPort = 0;
    std::uint16_t peerPort = 0;
    std::string peerAddress;
};

// Connecting role with several devices: `count` connections to host:port, opened
// one after the other. Stops at the first failed connect, so the result may hold
// fewer.
std::vector<std::unique_ptr<DeviceConnection>> ConnectDevices(const std::string& host, std::uint16_t port,
                                                              std::size_t count);

}  // namespace canwire::sim
