// canwire/cpp/records.hpp: what a device reports, as values: models, work modes and
// link states, board information, the link status, server-mode peers and the clock
// mapping of device time stamps to host time.
// Threading: plain values and pure functions; any thread.
#ifndef CANWIRE_CPP_RECORDS_HPP
#define CANWIRE_CPP_RECORDS_HPP

#include "canwire/cpp/error.hpp"
#include "canwire/cpp/link_state.hpp"

#if __cplusplus >= 201703L || (defined(_MSVC_LANG) && _MSVC_LANG >= 201703L)

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

namespace canwire {

// The two models; the value is the device type the C functions take.
enum class Model : std::uint32_t {
    TwoChannel = CANWIRE_DEVICE_TYPE_2CH,   // 36: channels 0 and 1
    FourChannel = CANWIRE_DEVICE_TYPE_4CH   // 47: channels 0 to 3
};

// Channels of a model: 2 for TwoChannel, 4 for every other type.
constexpr std::uint32_t channel_count(Model model) noexcept { return model == Model::TwoChannel ? 2u : 4u; }

// Client: the library connects to the device. Server: it listens for devices.
enum class WorkMode : std::int32_t { Client = 0, Server = 1 };

struct BoardInfo {
    std::uint32_t channel_count = 0;
    std::string serial;       // up to the first NUL, at most 20 bytes
    std::string peer;         // "address:port" of the primary peer, "" when none
    WorkMode work_mode = WorkMode::Client;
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

    [[nodiscard]] std::chrono::system_clock::time_point to_host(std::uint32_t stamp) const noexcept {
        const auto ticks = static_cast<std::int32_t>(static_cast<std::uint32_t>(stamp - device_stamp));
        const double us = static_cast<double>(ticks) * 100.0 * (1.0 - static_cast<double>(drift_ppb) / 1e9);
        return host_time + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                               std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(std::llround(us))));
    }
};

namespace detail {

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

// The code of a link status's lastError (not CANWIRE_LINK_OK).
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

// Why a call on an open device returned 0 where the call itself gives no cause:
// the device is no longer open (closed by C calls beside this layer), the channel
// is not one of the model's, or else `otherwise`.
inline std::error_code call_failure(std::uint32_t type, std::uint32_t index, std::uint32_t channel,
                                    errc otherwise) noexcept {
    ::BoardInfo info{};
    if (VCI_ReadBoardInfo(type, index, &info) != 1) return errc::not_open;
    if (channel >= info.channelCount) return errc::invalid_channel;
    return otherwise;
}

// Reference type 15 for connection `serial` (0: the newest).
inline ClockSync read_clock(std::uint32_t type, std::uint32_t index, std::uint32_t serial, Failure& failure) noexcept {
    ::ClockSync raw{};
    raw.serial = serial;
    if (VCI_GetReference(type, index, 0, CANWIRE_REF_CLOCK, &raw) != 1) {
        failure.code = serial == 0 ? call_failure(type, index, 0, errc::unsupported) : make_error_code(errc::not_connected);
        return {};
    }
    if (raw.hostTimeUs == 0) {
        failure.code = errc::not_connected;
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
}  // namespace canwire

#endif  // C++17
#endif  // CANWIRE_CPP_RECORDS_HPP
