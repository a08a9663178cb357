// Linux's CAN interfaces (SocketCAN) for the canwire bridge: a raw CAN socket bound
// to one interface, and the netlink calls that create, bring up and remove a
// virtual interface (vcan, or a vxcan pair). Linux only: platform/posix/can_socket.cpp;
// the Windows build has no bridge and builds none of this.
// Threading: one CanSocket is read by one thread and written by another at the
// same time (the kernel keeps the two apart); the free functions keep no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace canwire::internal::platform {

// The flag bits of a SocketCAN can_id (linux/can.h) and the identifier masks.
constexpr std::uint32_t CAN_ID_EXTENDED = 0x80000000u;
constexpr std::uint32_t CAN_ID_REMOTE = 0x40000000u;
constexpr std::uint32_t CAN_ID_ERROR = 0x20000000u;
constexpr std::uint32_t CAN_ID_STANDARD_MASK = 0x7FFu;
constexpr std::uint32_t CAN_ID_EXTENDED_MASK = 0x1FFFFFFFu;
// Longest interface name, without its NUL (IFNAMSIZ - 1).
constexpr std::size_t CAN_INTERFACE_NAME_MAX = 15;

// A classic CAN frame as SocketCAN carries it: can_id with the flags above, the
// payload length 0..8, and for a length of 8 the frame's own DLC when it was 9..15
// (0 otherwise). Example: the extended remote frame 12345678 asking for 2 bytes is
// {0xD2345678, 2, 0, {}}.
struct CanWireFrame {
    std::uint32_t canId = 0;
    std::uint8_t length = 0;
    std::uint8_t len8Dlc = 0;
    std::uint8_t data[8] = {};
};

// What one read from the interface brought.
enum class CanReadKind : std::uint8_t {
    Frame,    // a classic frame (error frames too: CAN_ID_ERROR is set)
    FdFrame,  // a CAN FD frame, which the caller cannot carry; only counted
};

struct CanRead {
    CanReadKind kind = CanReadKind::Frame;
    CanWireFrame frame;
};

class CanSocket {
public:
    CanSocket() = default;
    ~CanSocket();
    CanSocket(const CanSocket&) = delete;
    CanSocket& operator=(const CanSocket&) = delete;

    // Binds a raw socket to the interface `name`, set up as a bridge needs it: it
    // never receives its own writes (CAN_RAW_RECV_OWN_MSGS off) while every other
    // socket on the interface does (CAN_RAW_LOOPBACK on); it receives CAN FD frames
    // (so that they can be counted) and error frames of every class; its receive
    // buffer is as large as the kernel allows (4 MiB asked), so that a burst at full
    // speed waits in it instead of being dropped. False with a one-line reason: no
    // such interface, not a CAN interface, the interface is down, or the kernel has
    // no CAN sockets.
    bool Open(const std::string& name, std::string& error);
    bool IsOpen() const { return fd >= 0; }

    // Waits up to timeoutMs for something to read; true when there is.
    bool WaitReadable(std::int32_t timeoutMs) const;
    // Reads without waiting up to `capacity` frames that other sockets sent. Returns
    // the count (0: nothing there), -1 when the socket failed (the interface went
    // away). A frame the kernel marks as this socket's own (MSG_CONFIRM) is never
    // returned, whatever the socket options say.
    int ReadNow(CanRead* reads, std::size_t capacity);
    // Frames the kernel dropped because the receive buffer was full, since Open.
    std::uint32_t KernelDrops() const { return drops; }

    // Writes one classic frame; waits up to timeoutMs while the interface's queue is
    // full (ENOBUFS). True when the interface took it.
    bool Write(const CanWireFrame& frame, std::int32_t timeoutMs);

private:
    int fd = -1;
    std::uint32_t drops = 0;
};

// Interface kinds that CreateCanInterface makes.
enum class VirtualCanKind : std::uint8_t { Vcan, Vxcan };

// Whether an interface of that name exists.
bool CanInterfaceExists(const std::string& name);
// Creates the interface `name` (a vxcan pair: `name` and `peer`) and sets it (and
// the peer) up, through netlink. False with a one-line reason; creating needs
// CAP_NET_ADMIN, and the reason says so when the kernel refused for lack of it.
bool CreateCanInterface(const std::string& name, VirtualCanKind kind, const std::string& peer, std::string& error);
// Removes an interface (a vxcan's peer goes with it). False when it could not.
bool DeleteCanInterface(const std::string& name);

}  // namespace canwire::internal::platform
