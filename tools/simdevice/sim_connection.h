// DeviceConnection: one TCP connection on which the simulated device plays one CAN
// interface device. A reader thread records everything the library sends (see
// Recorder); the Send* calls write any packet of the protocol, noise, or raw bytes
// split as asked, so a test can shape exactly how the bytes reach the library.
// Design note: only the reader thread ever closes the socket while it runs (Close
// stops and joins it first), so it may wait and read without a lock and a handle is
// never closed under a pending call; senders and the close share `sendMutex`.
// Threading: Send*, Close and the accessors from any thread; the reader thread is
// internal. Lock order: sendMutex, then the Recorder's lock (never the reverse).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "canwire/canwire.h"
#include "net/tcp_socket.h"
#include "tools/simdevice/sim_packets.h"
#include "tools/simdevice/sim_recorder.h"

namespace canwire::sim {

class DeviceConnection {
public:
    // Takes over a connected socket (accepted, or connected by Connect) and starts
    // reading it.
    explicit DeviceConnection(const TcpSocket& connected);
    ~DeviceConnection();  // Close()
    DeviceConnection(const DeviceConnection&) = delete;
    DeviceConnection& operator=(const DeviceConnection&) = delete;

    // Connecting role: one device connecting to the library's server. Null when the
    // connect fails.
    static std::unique_ptr<DeviceConnection> Connect(const std::string& host, std::uint16_t port);

    // What arrived from the library on this connection.
    const Recorder& Received() const { return recorder; }
    Recorder& Received() { return recorder; }

    std::uint16_t LocalPort() const { return localPort; }
    std::uint16_t PeerPort() const { return peerPort; }
    const std::string& PeerAddress() const { return peerAddress; }
    bool IsOpen() const;

    // Closes our end (an orderly close as the library sees it) and stops the reader.
    // Returns once the socket is closed. Idempotent.
    void Close();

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
    void CloseSocketLocked(bool byPeer);

    Recorder recorder;
    TcpSocket socket;            // written only under sendMutex; see the design note
    std::uint16_t localPort = 0;
    std::uint16_t peerPort = 0;
    std::string peerAddress;
    std::atomic<bool> stopFlag{false};
    std::atomic<bool> open{true};
    // Guards writes to `socket` and its close. Lock order: before the Recorder's.
    mutable std::mutex sendMutex;
    std::thread reader;
};

// Connecting role with several devices: `count` connections to host:port, opened
// one after the other. Stops at the first failed connect, so the result may hold
// fewer.
std::vector<std::unique_ptr<DeviceConnection>> ConnectDevices(const std::string& host, std::uint16_t port,
                                                              std::size_t count);

}  // namespace canwire::sim
