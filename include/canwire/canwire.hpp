// canwire.hpp: the C++17 interface for C++ hosts, header-only, over the exported C
// functions of canwire.h alone: RAII devices and channels, std::chrono waits, frames
// as values and errors that say why (canwire::Error, a std::system_error).
// Threading: the C rules of docs/api.md, in C++ terms:
//   1. The first call into the library (any Device constructor) is made before a
//      second host thread uses the library.
//   2. Constructing, closing, moving onto and destroying a Device run alone on that
//      device: no other call on the same device at the same time (other devices
//      may be used meanwhile).
//   3. On one device, Device::start, every set_* of the Device and the reset or
//      destruction of one of its Channels run alone: no other call on that device.
//   4. Everything else may run at once from any number of threads, on one device or
//      several: the const members of Device (board_info, link_status, drop_counts,
//      peers, clock, reports, the getters) and of Channel (send, receive, pending, clear,
//      read_error, host times). Each frame received goes to exactly one receiver.
//   5. Every Device is closed (destroyed) before the library is unloaded.
// Calls that block: Device::start in client mode for the connect; send for up to
// 5 s per batch of 60 while a device does not read; receive for its wait; the last
// Channel reset and the Device close, about 1 s at most.
#ifndef CANWIRE_HPP
#define CANWIRE_HPP

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "canwire/canwire.h"

namespace canwire {

// --- models, modes, states ---------------------------------------------------

// The two models; the value is the device type the C functions take.
enum class Model : std::uint32_t {
    TwoChannel = CANWIRE_DEVICE_TYPE_2CH,   // 36: channels 0 and 1
    FourChannel = CANWIRE_DEVICE_TYPE_4CH   // 47: channels 0 to 3
};

// Channels of a model: 2 for TwoChannel, 4 for every other type.
constexpr std::uint32_t channel_count(Model model) noexcept { return model == Model::TwoChannel ? 2u : 4u; }

// Client: the library connects to the device. Server: it listens for devices.
enum class WorkMode : std::int32_t { Client = 0, Server = 1 };

enum class LinkState : std::uint32_t {
    Stopped = CANWIRE_LINK_STOPPED,        // no channel started
    Connecting = CANWIRE_LINK_CONNECTING,  // client: a connect attempt is under way
    Connected = CANWIRE_LINK_CONNECTED,    // client: connected; server: listening
    Waiting = CANWIRE_LINK_WAITING         // client: waiting to reconnect; server: cannot listen
};

// --- errors ------------------------------------------------------------------

// The codes of the canwire error category. 1 to 9 and 255 are the causes a link
// status names (LinkStatus.lastError, same values); the others are failures of a
// call that the layer tells apart itself.
enum class errc : int {
    refused = CANWIRE_LINK_REFUSED,
    timed_out = CANWIRE_LINK_TIMED_OUT,
    reset = CANWIRE_LINK_RESET,
    unreachable = CANWIRE_LINK_UNREACHABLE,
    closed = CANWIRE_LINK_CLOSED,
    dead = CANWIRE_LINK_DEAD,
    stalled = CANWIRE_LINK_STALLED,
    bad_address = CANWIRE_LINK_BAD_ADDRESS,
    listen_failed = CANWIRE_LINK_LISTEN_FAILED,
    link_failed = CANWIRE_LINK_OTHER,  // any other link failure; the reason says which
    not_open = 256,      // no device: never opened, moved from, or closed
    already_open,        // the device is open already (another Device, or C calls)
    open_failed,         // VCI_OpenDevice returned 0
    invalid_channel,     // the channel number is not below the model's channel count
    channel_in_use,      // a Channel of that number exists already
    start_failed,        // VCI_StartCAN returned 0 and the link status names no cause
    not_connected,       // no connection, or no device connected in server mode
    not_sent,            // VCI_Transmit sent nothing, and no cause is known
    unsupported,         // the library lacks this reference type
    rejected,            // VCI_SetReference returned 0 on an open device
    no_such_peer,        // no connected device has that handle
    invalid_frame        // an identifier or a data length a CAN frame cannot carry
};

namespace detail {
class Category final : public std::error_category {
public:
    const char* name() const noexcept override { return "canwire"; }
    std::string message(int value) const override {
        switch (static_cast<errc>(value)) {
            case errc::refused: return "connection refused";
            case errc::timed_out: return "connect attempt timed out";
            case errc::reset: return "connection reset by the device";
            case errc::unreachable: return "network or address unreachable";
            case errc::closed: return "the device closed the connection";
            case errc::dead: return "nothing acknowledged within the link timeout";
            case errc::stalled: return "a write did not complete within its bound";
            case errc::bad_address: return "the address or port cannot be used";
            case errc::listen_failed: return "the local port cannot be listened on";
            case errc::link_failed: return "the link failed";
            case errc::not_open: return "the device is not open";
            case errc::already_open: return "the device is open already";
            case errc::open_failed: return "the device could not be opened";
            case errc::invalid_channel: return "no such channel";
            case errc::channel_in_use: return "the channel is started already";
            case errc::start_failed: return "the channel could not be started";
            case errc::not_connected: return "not connected";
            case errc::not_sent: return "nothing was sent";
            case errc::unsupported: return "the library lacks this reference";
            case errc::rejected: return "the setting was not taken";
            case errc::no_such_peer: return "no such peer";
            case errc::invalid_frame: return "invalid CAN frame";
        }
        return "canwire error " + std::to_string(value);
    }
};
}  // namespace detail

inline const std::error_category& category() noexcept {
    static const detail::Category instance;
    return instance;
}

inline std::error_code make_error_code(errc value) noexcept { return {static_cast<int>(value), category()}; }

// What a throwing member throws where the C call failed. what() reads
// "<what was asked>: <why>", the why being the link status's reason where there is
// one ("cannot start channel 0 of device 47/0: connection refused by
// 127.0.0.1:4001"), else the code's message; reason() is that text alone, or "".
class Error : public std::system_error {
public:
    Error(std::error_code code, const std::string& context, const std::string& reason = {})
        : std::system_error(code, context),
          text(context + ": " + (reason.empty() ? code.message() : reason)),
          why(reason) {}
    const char* what() const noexcept override { return text.what(); }
    const char* reason() const noexcept { return why.what(); }

private:
    // runtime_error holds its text in a shared, nothrow-copyable buffer, so copying
    // an Error never throws.
    std::runtime_error text;
    std::runtime_error why;
};

}  // namespace canwire

namespace std {
template <>
struct is_error_code_enum<canwire::errc> : true_type {};
}  // namespace std

namespace canwire {

namespace detail {
// A failure with the reason text that goes with it, for the throwing forms.
struct Failure {
    std::error_code code;
    std::string reason;
    explicit operator bool() const noexcept { return static_cast<bool>(code); }
};

// Text of a fixed-width field: up to the first NUL, at most `size` bytes.
inline std::string field_text(const char* field, std::size_t size) {
    return std::string(field, std::find(field, field + size, '\0'));
}

inline std::uint32_t clamp_u32(long long value) noexcept {
    if (value < 0) return 0;
    if (static_cast<unsigned long long>(value) > std::numeric_limits<std::uint32_t>::max())
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(value);
}

inline std::chrono::system_clock::time_point from_epoch_us(std::uint64_t us) noexcept {
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(us))));
}

inline std::error_code link_code(std::uint32_t lastError) noexcept {
    switch (lastError) {
        case CANWIRE_LINK_REFUSED: case CANWIRE_LINK_TIMED_OUT: case CANWIRE_LINK_RESET:
        case CANWIRE_LINK_UNREACHABLE: case CANWIRE_LINK_CLOSED: case CANWIRE_LINK_DEAD:
        case CANWIRE_LINK_STALLED: case CANWIRE_LINK_BAD_ADDRESS: case CANWIRE_LINK_LISTEN_FAILED:
            return {static_cast<int>(lastError), category()};
        default:
            return make_error_code(errc::link_failed);
    }
}

inline std::string device_name(std::uint32_t type, std::uint32_t index) {
    return std::to_string(type) + "/" + std::to_string(index);
}

// What a Device owns: the open device. Destroying it closes the device; Channels
// hold it weakly, so a Channel left after its Device does nothing.
struct DeviceHandle {
    DeviceHandle(std::uint32_t t, std::uint32_t i) noexcept : type(t), index(i) {}
    ~DeviceHandle() { VCI_CloseDevice(type, index); }
    DeviceHandle(const DeviceHandle&) = delete;
    DeviceHandle& operator=(const DeviceHandle&) = delete;
    const std::uint32_t type;
    const std::uint32_t index;
    std::uint32_t held = 0;  // bit n: a Channel of number n exists (rule 3 guards it)
};
}  // namespace detail

// --- frames ------------------------------------------------------------------

enum class Format : std::uint8_t { Standard, Extended };  // 11-bit or 29-bit identifier

// The data bytes of a frame: a view of at most 8 bytes inside it.
class DataView {
public:
    constexpr DataView(const std::uint8_t* first, std::size_t count) noexcept : first_(first), count_(count) {}
    constexpr const std::uint8_t* begin() const noexcept { return first_; }
    constexpr const std::uint8_t* end() const noexcept { return first_ + count_; }
    constexpr const std::uint8_t* data() const noexcept { return first_; }
    constexpr std::size_t size() const noexcept { return count_; }
    constexpr bool empty() const noexcept { return count_ == 0; }
    constexpr std::uint8_t operator[](std::size_t i) const noexcept { return first_[i]; }

private:
    const std::uint8_t* first_;
    std::size_t count_;
};

// One CAN frame as a value. It holds the C record and nothing else, so an array of
// Frames is an array of CanFrame records: send and receive hand the caller's
// frames to the library without a copy (raw() and to_raw() give the record).
// The constructors check what a CAN frame can carry: an identifier of 11 bits
// (Standard) or 29 (Extended) and at most 8 data bytes; a frame built from a C
// record or received is taken as it is (a device may send a length above 8: data()
// then shows the 8 bytes the record holds, length() the value sent).
//   Frame{0x123, {0x11, 0x22}}.to_string()                   == "123#1122"
//   Frame{0x1ABCDEF, {0x01}, Format::Extended}.to_string()   == "01ABCDEF#01"
//   Frame::remote_request(0x123, 3).to_string()              == "123#R3"
class Frame {
public:
    static constexpr std::size_t max_data = 8;
    static constexpr std::uint32_t max_standard_id = 0x7FF;
    static constexpr std::uint32_t max_extended_id = 0x1FFFFFFF;

    Frame() noexcept : record{} {}
    explicit Frame(const ::CanFrame& raw) noexcept : record(raw) {}
    Frame(std::uint32_t id, std::initializer_list<std::uint8_t> data, Format format = Format::Standard)
        : Frame(id, data.begin(), data.size(), format) {}
    Frame(std::uint32_t id, const std::uint8_t* data, std::size_t size, Format format = Format::Standard) : record{} {
        set_id(id, format);
        set_data(data, size);
    }
    // A remote frame asking for `length` (0 to 8) bytes.
    static Frame remote_request(std::uint32_t id, std::uint8_t length = 0, Format format = Format::Standard) {
        Frame frame;
        frame.set_id(id, format);
        if (length > max_data) throw Error(errc::invalid_frame, "remote frame of length " + std::to_string(length),
                                           "a CAN frame holds at most 8 data bytes");
        frame.record.isRemote = 1;
        frame.record.length = length;
        return frame;
    }

    std::uint32_t id() const noexcept { return record.id; }
    Format format() const noexcept { return record.isExtended ? Format::Extended : Format::Standard; }
    bool extended() const noexcept { return record.isExtended != 0; }
    bool remote() const noexcept { return record.isRemote != 0; }
    // The data length code as the record holds it (a remote frame's requested length).
    std::uint8_t length() const noexcept { return record.length; }
    // The data bytes: none for a remote frame, else min(length, 8).
    DataView data() const noexcept {
        return {record.data, remote() ? 0u : std::min<std::size_t>(record.length, max_data)};
    }
    // Received frames: the device's time stamp in 100 us units (see Channel::host_time).
    std::uint32_t timestamp() const noexcept { return record.timestamp; }
    bool has_timestamp() const noexcept { return record.hasTimestamp != 0; }
    // The library queues a marker frame (all zero, reserved[0] = 1) where the device
    // sent a marker.
    bool marker() const noexcept { return record.reserved[0] == 1; }

    void set_id(std::uint32_t id, Format format = Format::Standard) {
        const std::uint32_t limit = format == Format::Extended ? max_extended_id : max_standard_id;
        if (id > limit) {
            char text[16];
            std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(id));
            throw Error(errc::invalid_frame, std::string("identifier ") + text,
                        format == Format::Extended ? "does not fit 29 bits" : "does not fit 11 bits");
        }
        record.id = id;
        record.isExtended = format == Format::Extended ? 1 : 0;
    }
    // Makes this a data frame of these bytes; the bytes after them are zero.
    void set_data(const std::uint8_t* data, std::size_t size) {
        if (size > max_data)
            throw Error(errc::invalid_frame, std::to_string(size) + " data bytes", "a CAN frame holds at most 8");
        std::fill(std::begin(record.data), std::end(record.data), std::uint8_t{0});
        if (size > 0) std::copy(data, data + size, record.data);
        record.isRemote = 0;
        record.length = static_cast<std::uint8_t>(size);
    }
    void set_data(std::initializer_list<std::uint8_t> data) { set_data(data.begin(), data.size()); }

    const ::CanFrame& raw() const noexcept { return record; }
    ::CanFrame& raw() noexcept { return record; }
    // An array of Frames as the array of records it is.
    static const ::CanFrame* to_raw(const Frame* frames) noexcept { return reinterpret_cast<const ::CanFrame*>(frames); }
    static ::CanFrame* to_raw(Frame* frames) noexcept { return reinterpret_cast<::CanFrame*>(frames); }

    // cansend syntax as candump prints it: "123#1122", "12345678#", "123#R", "123#R3";
    // upper-case hex, 3 id digits for a standard frame, 8 for an extended one.
    std::string to_string() const {
        char text[40];
        int at = std::snprintf(text, sizeof text, extended() ? "%08X#" : "%03X#", static_cast<unsigned>(record.id));
        if (remote()) {
            text[at++] = 'R';
            if (record.length > 0 && record.length <= max_data) text[at++] = static_cast<char>('0' + record.length);
        } else {
            for (std::uint8_t byte : data()) at += std::snprintf(text + at, sizeof text - static_cast<std::size_t>(at), "%02X", byte);
        }
        text[at] = '\0';
        return text;
    }

    // Frames are equal when they are the same frame on the bus: identifier, format,
    // remote flag, length and the data bytes it covers, and the marker flag. The
    // time stamp and the bytes beyond the length do not count, so a received echo
    // equals the frame sent.
    friend bool operator==(const Frame& a, const Frame& b) noexcept {
        const DataView x = a.data();
        const DataView y = b.data();
        return a.record.id == b.record.id && a.extended() == b.extended() && a.remote() == b.remote() &&
               a.record.length == b.record.length && a.marker() == b.marker() &&
               std::equal(x.begin(), x.end(), y.begin(), y.end());
    }
    friend bool operator!=(const Frame& a, const Frame& b) noexcept { return !(a == b); }

private:
    friend class Channel;
    ::CanFrame record;
};
static_assert(sizeof(Frame) == sizeof(::CanFrame) && alignof(Frame) == alignof(::CanFrame),
              "a Frame is exactly a CanFrame, so arrays of them pass to the library as they are");
static_assert(std::is_standard_layout<Frame>::value && std::is_trivially_copyable<Frame>::value,
              "a Frame's first and only member is its record");

// What Channel::receive returns: the frames read, a view over the caller's buffer
// (valid while the buffer is).
class FrameView {
public:
    FrameView() noexcept = default;
    FrameView(const Frame* first, std::size_t count) noexcept : first_(first), count_(count) {}
    const Frame* begin() const noexcept { return first_; }
    const Frame* end() const noexcept { return first_ + count_; }
    const Frame* data() const noexcept { return first_; }
    std::size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    const Frame& operator[](std::size_t i) const noexcept { return first_[i]; }
    const Frame& front() const noexcept { return first_[0]; }
    const Frame& back() const noexcept { return first_[count_ - 1]; }

private:
    const Frame* first_ = nullptr;
    std::size_t count_ = 0;
};

namespace detail {
// A contiguous container of Frames (an array, std::vector, std::array): std::data
// gives a pointer convertible to `Pointer` and std::size its length.
template <class Container, class Pointer>
using if_frames = std::enable_if_t<
    std::is_convertible<decltype(std::data(std::declval<Container>())), Pointer>::value &&
    std::is_integral<decltype(std::size(std::declval<Container>()))>::value>;
}  // namespace detail

// One bus error event of a channel (docs/api.md, "Error events").
struct ErrorEvent {
    std::uint32_t code = 0;              // 0x01, 0x02, 0x04 or 0x20
    std::array<std::uint8_t, 3> data{};  // errorData[0..2]
    friend bool operator==(const ErrorEvent& a, const ErrorEvent& b) noexcept {
        return a.code == b.code && a.data == b.data;
    }
    friend bool operator!=(const ErrorEvent& a, const ErrorEvent& b) noexcept { return !(a == b); }
};

// --- device information ------------------------------------------------------

struct BoardInfo {
    std::uint32_t channel_count = 0;
    std::string serial;       // up to the first NUL, at most 20 bytes
    std::string peer;         // "address:port" of the primary peer, "" when none
    std::uint16_t work_mode = 0;
    ::BoardInfo raw{};        // the 80 bytes as the library wrote them
};

struct LinkStatus {
    LinkState state = LinkState::Stopped;
    std::uint32_t connections_made = 0;
    std::uint32_t connections_lost = 0;   // ended other than by a reset or close
    std::uint32_t frames_lost = 0;        // reported sent, then lost with a connection given up
    std::uint32_t devices_connected = 0;  // server: now; client: 0 or 1
    std::error_code last_error;           // why the link last failed; empty while nothing has
    std::chrono::system_clock::time_point last_change;
    std::string reason;                   // e.g. "connection refused by 127.0.0.1:4001"
};

// A device connected to the library's server (server mode).
struct Peer {
    std::string address;
    std::uint16_t port = 0;
    std::uint64_t handle = 0;  // what drop_peer takes
};

// How device time stamps map to host time. A frame stamped s (100 us units,
// wrapping at 2^32) of the connection `serial` arrived at
//   host_time + (int32_t)(s - device_stamp) * 100 us * (1 - drift_ppb / 1e9).
// Example: device_stamp 1000, host_time T, drift 0: a frame stamped 1010 arrived
// at T + 1 ms, one stamped 990 at T - 1 ms, and so across the wrap.
struct ClockSync {
    std::uint32_t device_stamp = 0;
    std::uint32_t serial = 0;  // 0 while there is no connection
    std::chrono::system_clock::time_point host_time;
    std::int32_t drift_ppb = 0;

    std::chrono::system_clock::time_point to_host(std::uint32_t stamp) const noexcept {
        const auto ticks = static_cast<std::int32_t>(static_cast<std::uint32_t>(stamp - device_stamp));
        const double us = static_cast<double>(ticks) * 100.0 * (1.0 - static_cast<double>(drift_ppb) / 1e9);
        return host_time + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                               std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(std::llround(us))));
    }
};

namespace detail {
// Reference type 15 for connection `serial` (0: the newest).
inline ClockSync read_clock(std::uint32_t type, std::uint32_t index, std::uint32_t serial, std::error_code& ec) noexcept {
    ::ClockSync raw{};
    raw.serial = serial;
    if (VCI_GetReference(type, index, 0, CANWIRE_REF_CLOCK, &raw) != 1) {
        ec = serial == 0 ? make_error_code(errc::unsupported) : make_error_code(errc::not_connected);
        return {};
    }
    if (raw.hostTimeUs == 0) {
        ec = errc::not_connected;
        return {};
    }
    return {raw.deviceStamp, raw.serial, from_epoch_us(raw.hostTimeUs), raw.driftPpb};
}

// The connection a received frame came by. The library tags each received frame
// with its connection's serial minus 1 in reserved[1..2], little-endian (low 16
// bits), unwrapped against the newest serial: the nearest serial at or below it
// with those low bits. Example: newest 70000, tag 0x116E (4462), low bits 4463:
// connection 69999. 0 where it cannot be told.
inline std::uint32_t frame_connection(const ::CanFrame& frame, std::uint32_t newest) noexcept {
    if (newest == 0) return 0;
    const std::uint32_t low = (static_cast<std::uint32_t>(frame.reserved[1]) |
                               static_cast<std::uint32_t>(frame.reserved[2]) << 8) + 1u;
    const std::uint32_t behind = (newest - low) & 0xFFFFu;
    return behind < newest ? newest - behind : 0;
}

}  // namespace detail

// --- channels ----------------------------------------------------------------

class Device;

// A started channel (Device::start). Move-only; resets the channel on destruction
// (the last one of the device disconnects). A Channel left after its Device was
// closed does nothing and its calls fail with errc::not_open.
class Channel {
public:
    Channel() noexcept = default;
    ~Channel() { reset(); }
    Channel(Channel&& other) noexcept
        : owner(std::move(other.owner)), type_(other.type_), index_(other.index_), number_(other.number_) {
        other.owner.reset();
    }
    Channel& operator=(Channel&& other) noexcept {
        if (this != &other) {
            reset();
            owner = std::move(other.owner);
            other.owner.reset();
            type_ = other.type_;
            index_ = other.index_;
            number_ = other.number_;
        }
        return *this;
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Stops the channel now (VCI_ResetCAN); the Channel is then empty.
    void reset() noexcept {
        if (const auto device = owner.lock()) {
            VCI_ResetCAN(type_, index_, number_);
            device->held &= ~(1u << number_);
        }
        owner.reset();
    }
    bool started() const noexcept { return !owner.expired(); }
    explicit operator bool() const noexcept { return started(); }
    std::uint32_t number() const noexcept { return number_; }

    // One frame. The throwing form throws where it was not sent, with the link's
    // reason when the link names one.
    void send(const Frame& frame) const {
        if (auto failure = send_frames(&frame, 1, nullptr, true)) throw Error(failure.code, context("send on"), failure.reason);
    }
    bool send(const Frame& frame, std::error_code& ec) const noexcept {
        return send_nothrow(&frame, 1, ec) == 1;
    }
    // Many frames, in batches of up to 60, stopping at the first batch that could
    // not be written; returns how many were sent. The throwing form throws only
    // when none of a non-empty list was sent; the other sets `ec` whenever fewer
    // than all were.
    std::size_t send(const Frame* frames, std::size_t count) const {
        std::size_t sent = 0;
        if (auto failure = send_frames(frames, count, &sent, true)) {
            if (sent == 0) throw Error(failure.code, context("send on"), failure.reason);
        }
        return sent;
    }
    std::size_t send(const Frame* frames, std::size_t count, std::error_code& ec) const noexcept {
        return send_nothrow(frames, count, ec);
    }
    template <class Frames, class = detail::if_frames<const Frames&, const Frame*>>
    std::size_t send(const Frames& frames) const {
        return send(std::data(frames), std::size(frames));
    }
    template <class Frames, class = detail::if_frames<const Frames&, const Frame*>>
    std::size_t send(const Frames& frames, std::error_code& ec) const noexcept {
        return send(std::data(frames), std::size(frames), ec);
    }

    // Reads up to `capacity` frames into `buffer`, oldest first, and returns those
    // read. With a wait of 0 it takes what is queued at once; otherwise it returns
    // as soon as `capacity` frames are queued, else when `wait` (rounded up to whole
    // 10 ms) has passed, with what came by then: an empty view when nothing did.
    // So a large buffer with a long wait waits the whole wait unless it fills.
    // Received frames come with send mode 0, so that one can be sent on as it is.
    FrameView receive(Frame* buffer, std::size_t capacity, std::chrono::milliseconds wait) const {
        std::error_code ec;
        const FrameView frames = receive(buffer, capacity, wait, ec);
        if (ec) throw Error(ec, context("receive on"));
        return frames;
    }
    FrameView receive(Frame* buffer, std::size_t capacity, std::chrono::milliseconds wait,
                      std::error_code& ec) const noexcept {
        ec.clear();
        if (owner.expired()) {
            ec = errc::not_open;
            return {};
        }
        const std::uint32_t count = detail::clamp_u32(static_cast<long long>(capacity));
        const auto waitMs = static_cast<std::int32_t>(
            std::clamp<long long>(wait.count(), 0, std::numeric_limits<std::int32_t>::max()));
        const std::uint32_t n = buffer == nullptr ? 0 : VCI_Receive(type_, index_, number_, Frame::to_raw(buffer), count, waitMs);
        for (std::uint32_t i = 0; i < n; ++i) buffer[i].record.sendMode = 0;
        return {buffer, n};
    }
    template <class Buffer, class = detail::if_frames<Buffer&, Frame*>>
    FrameView receive(Buffer& buffer, std::chrono::milliseconds wait) const {
        return receive(std::data(buffer), std::size(buffer), wait);
    }
    template <class Buffer, class = detail::if_frames<Buffer&, Frame*>>
    FrameView receive(Buffer& buffer, std::chrono::milliseconds wait, std::error_code& ec) const noexcept {
        return receive(std::data(buffer), std::size(buffer), wait, ec);
    }

    // Frames queued for this channel now.
    std::size_t pending() const noexcept {
        return owner.expired() ? 0 : VCI_GetReceiveNum(type_, index_, number_);
    }
    // Empties the channel's receive and error queues.
    void clear() const {
        std::error_code ec;
        clear(ec);
        if (ec) throw Error(ec, context("clear"));
    }
    void clear(std::error_code& ec) const noexcept {
        ec.clear();
        if (owner.expired()) {
            ec = errc::not_open;
        } else {
            VCI_ClearBuffer(type_, index_, number_);
        }
    }
    // The oldest queued bus error event, or nothing when none is queued.
    std::optional<ErrorEvent> read_error() const {
        std::error_code ec;
        auto event = read_error(ec);
        if (ec) throw Error(ec, context("read an error event of"));
        return event;
    }
    std::optional<ErrorEvent> read_error(std::error_code& ec) const noexcept {
        ec.clear();
        ::ErrInfo info{};
        if (owner.expired() || VCI_ReadErrInfo(type_, index_, number_, &info) != 1) {
            ec = errc::not_open;
            return std::nullopt;
        }
        if (info.errorCode == 0) return std::nullopt;
        return ErrorEvent{info.errorCode, {info.errorData[0], info.errorData[1], info.errorData[2]}};
    }

    // When a received frame arrived, from the library's clock mapping of the
    // connection the frame came by (the newest connection's where the library keeps
    // none for it), however late it is read. A frame without a stamp, and a marker,
    // has no time of its own: it gets the time of this call. Fails with
    // errc::unsupported where the library has no clock mapping and
    // errc::not_connected while it has none yet.
    std::chrono::system_clock::time_point host_time(const Frame& frame) const {
        std::error_code ec;
        const auto time = host_time(frame, ec);
        if (ec) throw Error(ec, context("map a time stamp of"));
        return time;
    }
    std::chrono::system_clock::time_point host_time(const Frame& frame, std::error_code& ec) const noexcept {
        ec.clear();
        ClockCache cache;
        return time_of(frame, std::chrono::system_clock::now(), cache, ec);
    }
    // The host times of frames received together, reading each mapping once, so
    // that they keep the order of their stamps. The library refines a mapping as
    // reads arrive: a later batch can map a few µs earlier than the end of the last
    // one, so a logger that must never go back keeps each channel's latest time.
    std::vector<std::chrono::system_clock::time_point> host_times(FrameView frames) const {
        std::error_code ec;
        auto times = host_times(frames, ec);
        if (ec) throw Error(ec, context("map time stamps of"));
        return times;
    }
    // The same; empty with `ec` set where a frame cannot be mapped.
    std::vector<std::chrono::system_clock::time_point> host_times(FrameView frames, std::error_code& ec) const {
        ec.clear();
        std::vector<std::chrono::system_clock::time_point> times;
        times.reserve(frames.size());
        const auto now = std::chrono::system_clock::now();
        ClockCache cache;
        for (const Frame& frame : frames) {
            times.push_back(time_of(frame, now, cache, ec));
            if (ec) {
                times.clear();
                break;
            }
        }
        return times;
    }

private:
    friend class Device;
    Channel(const std::shared_ptr<detail::DeviceHandle>& device, std::uint32_t number) noexcept
        : owner(device), type_(device->type), index_(device->index), number_(number) {}

    std::string context(const char* what) const {
        return std::string(what) + " channel " + std::to_string(number_) + " of device " +
               detail::device_name(type_, index_);
    }

    // The mapping of connection `serial` (0: the newest).
    ClockSync mapping(std::uint32_t serial, std::error_code& ec) const noexcept {
        ec.clear();
        if (owner.expired()) {
            ec = errc::not_open;
            return {};
        }
        return detail::read_clock(type_, index_, serial, ec);
    }

    // The mappings one call has read: the newest connection's, and a few earlier
    // ones (frames of several server-mode devices, or of an ended connection, come
    // mixed in one read).
    struct ClockCache {
        bool haveNewest = false;
        ClockSync newest{};
        std::array<ClockSync, 8> older{};
        std::size_t count = 0;   // entries of `older` in use
        std::size_t next = 0;    // the entry a new one replaces when all are in use
    };

    std::chrono::system_clock::time_point time_of(const Frame& frame, std::chrono::system_clock::time_point now,
                                                  ClockCache& cache, std::error_code& ec) const noexcept {
        if (!frame.has_timestamp() || frame.marker()) return now;
        if (!cache.haveNewest) {
            cache.newest = mapping(0, ec);
            if (ec) return {};
            cache.haveNewest = true;
        }
        const ClockSync& newest = cache.newest;
        const std::uint32_t serial = detail::frame_connection(frame.raw(), newest.serial);
        if (serial == 0 || serial == newest.serial) return newest.to_host(frame.timestamp());
        for (std::size_t i = 0; i < cache.count; ++i)
            if (cache.older[i].serial == serial) return cache.older[i].to_host(frame.timestamp());
        std::error_code none;
        const ClockSync sync = mapping(serial, none);
        if (none || sync.serial != serial) return newest.to_host(frame.timestamp());
        if (cache.count < cache.older.size()) {
            cache.older[cache.count++] = sync;
        } else {
            cache.older[cache.next] = sync;
            cache.next = (cache.next + 1) % cache.older.size();
        }
        return sync.to_host(frame.timestamp());
    }

    std::size_t send_nothrow(const Frame* frames, std::size_t count, std::error_code& ec) const noexcept {
        std::size_t sent = 0;
        ec = send_frames(frames, count, &sent, false).code;
        return sent;
    }

    // VCI_Transmit in pieces the 32-bit count can hold; where it sends fewer than
    // asked, the cause from the link status (with its text when `withReason`).
    detail::Failure send_frames(const Frame* frames, std::size_t count, std::size_t* sentOut, bool withReason) const noexcept {
        std::size_t sent = 0;
        detail::Failure failure;
        if (owner.expired()) {
            failure.code = errc::not_open;
        } else {
            while (sent < count) {
                const std::uint32_t piece = detail::clamp_u32(static_cast<long long>(std::min<std::size_t>(count - sent, 0x7FFFFFC0u)));
                const std::uint32_t n = VCI_Transmit(type_, index_, number_, Frame::to_raw(frames + sent), piece);
                sent += n;
                if (n < piece) {
                    failure = transmit_cause(withReason);
                    break;
                }
            }
        }
        if (sentOut != nullptr) *sentOut = sent;
        return failure;
    }

    detail::Failure transmit_cause(bool withReason) const noexcept {
        detail::Failure failure{make_error_code(errc::not_sent), {}};
        ::LinkStatus status{};
        if (VCI_GetReference(type_, index_, 0, CANWIRE_REF_LINK_STATUS, &status) != 1) return failure;
        if (status.state != CANWIRE_LINK_CONNECTED) {
            failure.code = status.lastError != CANWIRE_LINK_OK ? detail::link_code(status.lastError)
                                                               : make_error_code(errc::not_connected);
        } else if (status.devicesConnected == 0) {
            failure.code = errc::not_connected;
            return failure;
        } else {
            return failure;
        }
        if (withReason && status.lastError != CANWIRE_LINK_OK) {
            try {
                failure.reason = detail::field_text(status.reason, sizeof status.reason);
            } catch (...) {
                // No memory for the text: the code alone says why.
            }
        }
        return failure;
    }

    std::weak_ptr<detail::DeviceHandle> owner;
    std::uint32_t type_ = 0;
    std::uint32_t index_ = 0;
    std::uint32_t number_ = 0;
};

// --- devices -----------------------------------------------------------------

// An open device (VCI_OpenDevice). Move-only; closes the device on destruction,
// which also stops its channels. One Device per model and index at a time: opening
// a device that is open already fails with errc::already_open.
class Device {
public:
    Device() noexcept = default;
    explicit Device(Model model, std::uint32_t index = 0) {
        std::error_code ec;
        open(model, index, ec);
        if (ec) throw Error(ec, "cannot open device " + detail::device_name(static_cast<std::uint32_t>(model), index));
    }
    Device(Model model, std::uint32_t index, std::error_code& ec) noexcept { open(model, index, ec); }
    ~Device() = default;  // the handle's destructor closes
    Device(Device&& other) noexcept : handle(std::move(other.handle)), model_(other.model_) {}
    Device& operator=(Device&& other) noexcept {
        if (this != &other) {
            handle = std::move(other.handle);  // closes what this one held
            model_ = other.model_;
        }
        return *this;
    }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Closes now (VCI_CloseDevice): channels stop, settings are forgotten.
    void close() noexcept { handle.reset(); }
    bool is_open() const noexcept { return handle != nullptr; }
    explicit operator bool() const noexcept { return is_open(); }
    Model model() const noexcept { return model_; }
    std::uint32_t index() const noexcept { return handle ? handle->index : 0; }
    std::uint32_t channel_count() const noexcept { return canwire::channel_count(model_); }

    // Settings: they take effect when the connection is next built.
    // Client mode: the device's IPv4 address (dotted text) and port.
    void set_remote(const std::string& address, std::uint16_t port) {
        std::error_code ec;
        set_remote(address, port, ec);
        throw_if(ec, "set the remote address of");
    }
    void set_remote(const std::string& address, std::uint16_t port, std::error_code& ec) noexcept {
        ec.clear();
        try {
            std::string text = address;  // the C call takes a non-const pointer
            if (!set_raw(CANWIRE_REF_REMOTE_IP, text.data(), ec)) return;
        } catch (...) {
            ec = std::make_error_code(std::errc::not_enough_memory);
            return;
        }
        std::uint32_t value = port;
        set_raw(CANWIRE_REF_REMOTE_PORT, &value, ec);
    }
    // Server mode: the port listened on.
    void set_local_port(std::uint16_t port) {
        std::error_code ec;
        set_local_port(port, ec);
        throw_if(ec, "set the local port of");
    }
    void set_local_port(std::uint16_t port, std::error_code& ec) noexcept {
        std::uint32_t value = port;
        set_raw(CANWIRE_REF_LOCAL_PORT, &value, ec);
    }
    void set_mode(WorkMode mode) {
        std::error_code ec;
        set_mode(mode, ec);
        throw_if(ec, "set the work mode of");
    }
    void set_mode(WorkMode mode, std::error_code& ec) noexcept {
        std::int32_t value = static_cast<std::int32_t>(mode);
        set_raw(CANWIRE_REF_WORK_MODE, &value, ec);
    }
    // How long a link may leave data unacknowledged before it is given up.
    void set_link_timeout(std::chrono::milliseconds timeout) {
        std::error_code ec;
        set_link_timeout(timeout, ec);
        throw_if(ec, "set the link timeout of");
    }
    void set_link_timeout(std::chrono::milliseconds timeout, std::error_code& ec) noexcept {
        std::uint32_t value = detail::clamp_u32(static_cast<long long>(timeout.count()));
        set_raw(CANWIRE_REF_LINK_TIMEOUT, &value, ec);
    }
    // How long one connect attempt may take.
    void set_connect_timeout(std::chrono::milliseconds timeout) {
        std::error_code ec;
        set_connect_timeout(timeout, ec);
        throw_if(ec, "set the connect timeout of");
    }
    void set_connect_timeout(std::chrono::milliseconds timeout, std::error_code& ec) noexcept {
        std::uint32_t value = detail::clamp_u32(static_cast<long long>(timeout.count()));
        set_raw(CANWIRE_REF_CONNECT_TIMEOUT, &value, ec);
    }

    // Settings as the library holds them now.
    WorkMode mode() const { return get_u32(CANWIRE_REF_WORK_MODE, "read the work mode of") == 1 ? WorkMode::Server : WorkMode::Client; }
    std::uint16_t remote_port() const { return static_cast<std::uint16_t>(get_u32(CANWIRE_REF_REMOTE_PORT, "read the remote port of")); }
    std::uint16_t local_port() const { return static_cast<std::uint16_t>(get_u32(CANWIRE_REF_LOCAL_PORT, "read the local port of")); }
    WorkMode mode(std::error_code& ec) const noexcept {
        std::int32_t value = 0;
        get_raw(CANWIRE_REF_WORK_MODE, &value, ec);
        return value == 1 ? WorkMode::Server : WorkMode::Client;
    }
    std::uint16_t remote_port(std::error_code& ec) const noexcept {
        std::uint32_t value = 0;
        get_raw(CANWIRE_REF_REMOTE_PORT, &value, ec);
        return static_cast<std::uint16_t>(value);
    }
    std::uint16_t local_port(std::error_code& ec) const noexcept {
        std::uint32_t value = 0;
        get_raw(CANWIRE_REF_LOCAL_PORT, &value, ec);
        return static_cast<std::uint16_t>(value);
    }
    std::chrono::milliseconds link_timeout() const {
        return std::chrono::milliseconds(get_u32(CANWIRE_REF_LINK_TIMEOUT, "read the link timeout of"));
    }
    std::chrono::milliseconds link_timeout(std::error_code& ec) const noexcept {
        std::uint32_t value = 0;
        get_raw(CANWIRE_REF_LINK_TIMEOUT, &value, ec);
        return std::chrono::milliseconds(value);
    }
    std::chrono::milliseconds connect_timeout() const {
        return std::chrono::milliseconds(get_u32(CANWIRE_REF_CONNECT_TIMEOUT, "read the connect timeout of"));
    }
    std::chrono::milliseconds connect_timeout(std::error_code& ec) const noexcept {
        std::uint32_t value = 0;
        get_raw(CANWIRE_REF_CONNECT_TIMEOUT, &value, ec);
        return std::chrono::milliseconds(value);
    }

    // Starts channel n (the first one builds the connection). A start that fails
    // throws with the link's reason, e.g. errc::refused with "connection refused by
    // 127.0.0.1:4001".
    Channel start(std::uint32_t n) {
        detail::Failure failure;
        Channel channel = start(n, failure, true);
        if (failure)
            throw Error(failure.code, "cannot start channel " + std::to_string(n) + " of device " + name(), failure.reason);
        return channel;
    }
    Channel start(std::uint32_t n, std::error_code& ec) noexcept {
        detail::Failure failure;
        Channel channel = start(n, failure, false);
        ec = failure.code;
        return channel;
    }

    BoardInfo board_info() const {
        std::error_code ec;
        BoardInfo info = board_info(ec);
        if (ec) throw Error(ec, "cannot read the board information of device " + name());
        return info;
    }
    BoardInfo board_info(std::error_code& ec) const {
        ec.clear();
        BoardInfo info;
        if (!handle || VCI_ReadBoardInfo(handle->type, handle->index, &info.raw) != 1) {
            ec = errc::not_open;
            return info;
        }
        info.channel_count = info.raw.channelCount;
        info.serial = detail::field_text(info.raw.serial, sizeof info.raw.serial);
        if (info.raw.hasPeer) info.peer = detail::field_text(info.raw.peerText, sizeof info.raw.peerText);
        info.work_mode = info.raw.workMode;
        return info;
    }

    // The link as the library sees it; errc::unsupported where the library lacks it.
    LinkStatus link_status() const {
        std::error_code ec;
        LinkStatus status = link_status(ec);
        if (ec) throw Error(ec, "cannot read the link status of device " + name());
        return status;
    }
    LinkStatus link_status(std::error_code& ec) const {
        ::LinkStatus raw{};
        LinkStatus status;
        if (!get_raw(CANWIRE_REF_LINK_STATUS, &raw, ec)) return status;
        status.state = static_cast<LinkState>(raw.state);
        status.connections_made = raw.connectionsMade;
        status.connections_lost = raw.connectionsLost;
        status.frames_lost = raw.framesLost;
        status.devices_connected = raw.devicesConnected;
        if (raw.lastError != CANWIRE_LINK_OK) status.last_error = detail::link_code(raw.lastError);
        status.last_change = detail::from_epoch_us(raw.lastChangeUs);
        status.reason = detail::field_text(raw.reason, sizeof raw.reason);
        return status;
    }

    // Per channel, channel 0 first: frames a full receive queue dropped since the
    // device was opened (0 for channels the model lacks).
    std::array<std::uint32_t, 4> drop_counts() const {
        std::error_code ec;
        const auto counts = drop_counts(ec);
        if (ec) throw Error(ec, "cannot read the drop counts of device " + name());
        return counts;
    }
    std::array<std::uint32_t, 4> drop_counts(std::error_code& ec) const noexcept {
        std::array<std::uint32_t, 4> counts{};
        get_raw(CANWIRE_REF_RX_DROPPED, counts.data(), ec);
        return counts;
    }

    // The library's clock mapping of connection `serial` (0: the newest connection);
    // errc::unsupported where the library lacks it, errc::not_connected while it
    // has none.
    ClockSync clock(std::uint32_t serial = 0) const {
        std::error_code ec;
        const ClockSync sync = clock(serial, ec);
        if (ec) throw Error(ec, "cannot read the clock mapping of device " + name());
        return sync;
    }
    ClockSync clock(std::uint32_t serial, std::error_code& ec) const noexcept {
        ec.clear();
        if (!handle) {
            ec = errc::not_open;
            return {};
        }
        return detail::read_clock(handle->type, handle->index, serial, ec);
    }

    // Moves out every queued device report, oldest first (the library gives the
    // fields no meaning). Read reports from one thread: the library does not say
    // how many it moved, so a second reader could leave records unfilled.
    std::vector<::DeviceReport> reports() const {
        std::error_code ec;
        std::vector<::DeviceReport> list = reports(ec);
        if (ec) throw Error(ec, "cannot read the reports of device " + name());
        return list;
    }
    std::vector<::DeviceReport> reports(std::error_code& ec) const {
        std::vector<::DeviceReport> list;
        std::uint32_t count = 0;
        if (!get_raw(CANWIRE_REF_REPORT_COUNT, &count, ec) || count == 0) return list;
        list.resize(count);
        ::ReportBuffer buffer{list.data(), count, 0};
        if (VCI_GetReference(handle->type, handle->index, 0, CANWIRE_REF_REPORTS, &buffer) != 1) list.clear();
        return list;
    }

    // Server mode: the devices connected now, in order of acceptance (none in
    // client mode). A device that leaves while the list is read ends it early.
    std::vector<Peer> peers() const {
        std::error_code ec;
        std::vector<Peer> list = peers(ec);
        if (ec) throw Error(ec, "cannot list the peers of device " + name());
        return list;
    }
    std::vector<Peer> peers(std::error_code& ec) const {
        std::vector<Peer> list;
        std::uint32_t count = 0;
        if (!get_raw(CANWIRE_REF_PEER_COUNT, &count, ec)) return list;
        for (std::uint32_t i = 0; i < count && i <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()); ++i) {
            ::ClientInfo info{};
            info.index = static_cast<std::int32_t>(i);
            if (VCI_GetReference(handle->type, handle->index, 0, CANWIRE_REF_PEER_INFO, &info) != 1) break;
            list.push_back({detail::field_text(info.ip, sizeof info.ip), static_cast<std::uint16_t>(info.port),
                            info.handle});
        }
        return list;
    }
    // Server mode: closes and removes one connected device.
    void drop_peer(const Peer& peer) {
        std::error_code ec;
        drop_peer(peer, ec);
        throw_if(ec, "drop a peer of");
    }
    void drop_peer(const Peer& peer, std::error_code& ec) noexcept {
        ::ClientInfo info{};
        info.handle = peer.handle;
        ec.clear();
        if (!handle) {
            ec = errc::not_open;
        } else if (VCI_SetReference(handle->type, handle->index, 0, CANWIRE_REF_DROP_PEER, &info) != 1) {
            ec = errc::no_such_peer;
        }
    }

private:
    void open(Model model, std::uint32_t index, std::error_code& ec) noexcept {
        ec.clear();
        model_ = model;
        const auto type = static_cast<std::uint32_t>(model);
        std::int32_t mode = 0;
        if (VCI_GetReference(type, index, 0, CANWIRE_REF_WORK_MODE, &mode) == 1) {
            ec = errc::already_open;
            return;
        }
        if (VCI_OpenDevice(type, index) != 1) {
            ec = errc::open_failed;
            return;
        }
        try {
            handle = std::make_shared<detail::DeviceHandle>(type, index);
        } catch (...) {
            VCI_CloseDevice(type, index);
            ec = std::make_error_code(std::errc::not_enough_memory);
        }
    }

    Channel start(std::uint32_t n, detail::Failure& failure, bool withReason) noexcept {
        if (!handle) {
            failure.code = errc::not_open;
        } else if (n >= channel_count()) {
            failure.code = errc::invalid_channel;
        } else if (handle->held & (1u << n)) {
            failure.code = errc::channel_in_use;
        } else if (VCI_StartCAN(handle->type, handle->index, n) != 1) {
            failure.code = errc::start_failed;
            ::LinkStatus status{};
            if (VCI_GetReference(handle->type, handle->index, 0, CANWIRE_REF_LINK_STATUS, &status) == 1 &&
                status.lastError != CANWIRE_LINK_OK) {
                failure.code = detail::link_code(status.lastError);
                if (withReason) {
                    try {
                        failure.reason = detail::field_text(status.reason, sizeof status.reason);
                    } catch (...) {
                        // No memory for the text: the code alone says why.
                    }
                }
            }
        } else {
            handle->held |= 1u << n;
            return Channel(handle, n);
        }
        return {};
    }

    std::string name() const { return detail::device_name(static_cast<std::uint32_t>(model_), index()); }

    void throw_if(const std::error_code& ec, const char* what) const {
        if (ec) throw Error(ec, std::string("cannot ") + what + " device " + name());
    }

    // A set the library refuses on an open device: a type it lacks (link and
    // connect timeouts on an older library) or a value it does not take.
    bool set_raw(std::uint32_t reference, void* data, std::error_code& ec) noexcept {
        ec.clear();
        if (!handle) {
            ec = errc::not_open;
        } else if (VCI_SetReference(handle->type, handle->index, 0, reference, data) != 1) {
            ec = reference >= CANWIRE_REF_LINK_TIMEOUT ? make_error_code(errc::unsupported) : make_error_code(errc::rejected);
        }
        return !ec;
    }
    bool get_raw(std::uint32_t reference, void* data, std::error_code& ec) const noexcept {
        ec.clear();
        if (!handle) {
            ec = errc::not_open;
        } else if (VCI_GetReference(handle->type, handle->index, 0, reference, data) != 1) {
            ec = errc::unsupported;
        }
        return !ec;
    }
    std::uint32_t get_u32(std::uint32_t reference, const char* what) const {
        std::uint32_t value = 0;
        std::error_code ec;
        if (!get_raw(reference, &value, ec)) throw Error(ec, std::string("cannot ") + what + " device " + name());
        return value;
    }

    std::shared_ptr<detail::DeviceHandle> handle;
    Model model_ = Model::FourChannel;
};

}  // namespace canwire

#endif  // CANWIRE_HPP
