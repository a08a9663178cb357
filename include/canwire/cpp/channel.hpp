// canwire/cpp/channel.hpp: a started channel (Channel) and the device state it
// shares with its Device: every call holds the device open while it runs.
// Threading: the rules at the top of canwire.hpp; the shared state's counts and
// flags are atomics, so a Device destroyed on another thread while a Channel call
// runs cuts that call short and closes the device once it has returned, never
// under it.
#ifndef CANWIRE_CPP_CHANNEL_HPP
#define CANWIRE_CPP_CHANNEL_HPP

#include "canwire/cpp/error.hpp"
#include "canwire/cpp/frame.hpp"
#include "canwire/cpp/records.hpp"

#if __cplusplus >= 201703L || (defined(_MSVC_LANG) && _MSVC_LANG >= 201703L)

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace canwire {

namespace detail {
// What a Device and its Channels share: the open device and the calls of its
// Channels under way. A Channel call enters it for the call (Lease); the Device's
// close lets no call enter after it begins, cuts short the calls inside (it stops
// the device's channels, so that a waiting receive returns at once and a send
// blocked on a device that does not read writes no more, as VCI_CloseDevice does for
// calls beside it), waits until none is left and only then closes the device. So a
// Device destroyed while a call of one of its Channels runs on another thread never
// closes the device under that call, nor lets a Device opened after it be reached
// by that call, and the device is closed when the close returns.
class DeviceState {
public:
    DeviceState(std::uint32_t t, std::uint32_t i) noexcept : type(t), index(i) {}
    DeviceState(const DeviceState&) = delete;
    DeviceState& operator=(const DeviceState&) = delete;

    // A call's entry: false once the close has begun. Entry counts before it looks
    // at `closing` and the close sets `closing` before it counts, so one of them
    // sees the other (both sequentially consistent).
    bool enter() noexcept {
        calls.fetch_add(1);
        if (!closing.load()) return true;
        calls.fetch_sub(1);
        return false;
    }
    void leave() noexcept { calls.fetch_sub(1); }
    bool is_open() const noexcept { return !closing.load(); }

    // Once: no call enters after this; the calls inside are cut short, again every
    // 5 ms for one that entered just as the channels were stopped, until none is
    // left; then VCI_CloseDevice.
    void close() noexcept {
        if (closing.exchange(true)) return;
        const std::uint32_t channels = type == CANWIRE_DEVICE_TYPE_2CH ? 2u : 4u;
        while (calls.load() != 0) {
            for (std::uint32_t n = 0; n < channels; ++n) VCI_ResetCAN(type, index, n);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        VCI_CloseDevice(type, index);
    }

    const std::uint32_t type;
    const std::uint32_t index;
    std::atomic<std::uint32_t> held{0};  // bit n: a Channel of number n exists

private:
    std::atomic<bool> closing{false};
    std::atomic<std::uint32_t> calls{0};  // Channel calls inside now
};

// One call's hold on its device: empty when there is no device or its close has
// begun.
class Lease {
public:
    explicit Lease(DeviceState* device) noexcept : state(device != nullptr && device->enter() ? device : nullptr) {}
    // The same, saying errc::not_open in `failure` where it is empty.
    Lease(DeviceState* device, Failure& failure) noexcept : Lease(device) {
        if (state == nullptr) failure.code = errc::not_open;
    }
    ~Lease() {
        if (state != nullptr) state->leave();
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    explicit operator bool() const noexcept { return state != nullptr; }
    DeviceState* operator->() const noexcept { return state; }

private:
    DeviceState* state;
};
}  // namespace detail

class Device;

// A started channel (Device::start). Move-only; resets the channel on destruction
// (the last one of the device disconnects). Each call holds the device for its
// duration. A Channel left after its Device was closed does nothing and its calls
// fail with errc::not_open.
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

    // Stops the channel now (VCI_ResetCAN); the Channel is then empty. The
    // error_code form says errc::not_open where there was no started channel to
    // stop (an empty Channel, or its Device closed).
    void reset() noexcept {
        std::error_code ignored;
        reset(ignored);
    }
    void reset(std::error_code& ec) noexcept {
        ec.clear();
        if (const detail::Lease device{owner.get()}) {
            if (VCI_ResetCAN(type_, index_, number_) != 1) ec = detail::call_failure(type_, index_, number_, errc::not_connected);
            device->held.fetch_and(~(1u << number_));
        } else {
            ec = errc::not_open;
        }
        owner.reset();
    }
    [[nodiscard]] bool started() const noexcept { return owner != nullptr && owner->is_open(); }
    explicit operator bool() const noexcept { return started(); }
    [[nodiscard]] std::uint32_t number() const noexcept { return number_; }

    // One frame. The throwing form throws where it was not sent, with the link's
    // reason when the link names one.
    void send(const Frame& frame) const {
        checked("send on", [&](detail::Failure& f) { send_frames(&frame, 1, f); });
    }
    bool send(const Frame& frame, std::error_code& ec) const noexcept {
        return detail::or_report(ec, [&](detail::Failure& f) { return send_frames(&frame, 1, f); }) == 1;
    }
    // Many frames, in batches of up to 60, stopping at the first batch that could
    // not be written; returns how many were sent. The throwing form throws only
    // when none of a non-empty list was sent; the other sets `ec` whenever fewer
    // than all were.
    [[nodiscard]] std::size_t send(const Frame* frames, std::size_t count) const {
        std::size_t sent = 0;
        checked("send on", [&](detail::Failure& f) {
            sent = send_frames(frames, count, f);
            if (sent > 0) f.code.clear();
        });
        return sent;
    }
    [[nodiscard]] std::size_t send(const Frame* frames, std::size_t count, std::error_code& ec) const noexcept {
        return detail::or_report(ec, [&](detail::Failure& f) { return send_frames(frames, count, f); });
    }
    template <class Frames, class = detail::if_frames<const Frames&, const Frame*>>
    [[nodiscard]] std::size_t send(const Frames& frames) const {
        return send(std::data(frames), std::size(frames));
    }
    template <class Frames, class = detail::if_frames<const Frames&, const Frame*>>
    [[nodiscard]] std::size_t send(const Frames& frames, std::error_code& ec) const noexcept {
        return send(std::data(frames), std::size(frames), ec);
    }

    // Reads up to `capacity` frames into `buffer`, oldest first, and returns those
    // read. With a wait of 0 it takes what is queued at once; otherwise it returns
    // as soon as `capacity` frames are queued, else when `wait` (rounded up to whole
    // 10 ms) has passed, with what came by then: an empty view when nothing did.
    // So a large buffer with a long wait waits the whole wait unless it fills.
    // Received frames come with send mode 0, so that one can be sent on as it is.
    [[nodiscard]] FrameView receive(Frame* buffer, std::size_t capacity, std::chrono::milliseconds wait) const {
        return checked("receive on", [&](detail::Failure& f) { return receive_into(buffer, capacity, wait, f); });
    }
    [[nodiscard]] FrameView receive(Frame* buffer, std::size_t capacity, std::chrono::milliseconds wait,
                                    std::error_code& ec) const noexcept {
        return detail::or_report(ec, [&](detail::Failure& f) { return receive_into(buffer, capacity, wait, f); });
    }
    template <class Buffer, class = detail::if_frames<Buffer&, Frame*>>
    [[nodiscard]] FrameView receive(Buffer& buffer, std::chrono::milliseconds wait) const {
        return receive(std::data(buffer), std::size(buffer), wait);
    }
    template <class Buffer, class = detail::if_frames<Buffer&, Frame*>>
    [[nodiscard]] FrameView receive(Buffer& buffer, std::chrono::milliseconds wait, std::error_code& ec) const noexcept {
        return receive(std::data(buffer), std::size(buffer), wait, ec);
    }

    // Frames queued for this channel now; 0 without a device (the error_code form
    // then says errc::not_open).
    [[nodiscard]] std::size_t pending() const noexcept {
        std::error_code ignored;
        return pending(ignored);
    }
    [[nodiscard]] std::size_t pending(std::error_code& ec) const noexcept {
        return detail::or_report(ec, [&](detail::Failure& f) -> std::size_t {
            const detail::Lease device = hold(f);
            return device ? VCI_GetReceiveNum(type_, index_, number_) : 0u;
        });
    }
    // Empties the channel's receive and error queues.
    void clear() const {
        checked("clear", [&](detail::Failure& f) { clear_queues(f); });
    }
    void clear(std::error_code& ec) const noexcept {
        detail::or_report(ec, [&](detail::Failure& f) { clear_queues(f); });
    }
    // The oldest queued bus error event, or nothing when none is queued.
    [[nodiscard]] std::optional<ErrorEvent> read_error() const {
        return checked("read an error event of", [&](detail::Failure& f) { return take_error(f); });
    }
    [[nodiscard]] std::optional<ErrorEvent> read_error(std::error_code& ec) const noexcept {
        return detail::or_report(ec, [&](detail::Failure& f) { return take_error(f); });
    }

    // When a received frame arrived, from the library's clock mapping of the
    // connection the frame came by (the newest connection's where the library keeps
    // none for it), however late it is read. A frame without a stamp, and a marker,
    // has no time of its own: it gets the time of this call. Fails with
    // errc::unsupported where the library has no clock mapping and
    // errc::not_connected while it has none yet.
    [[nodiscard]] std::chrono::system_clock::time_point host_time(const Frame& frame) const {
        return checked("map a time stamp of", [&](detail::Failure& f) { return time_of_one(frame, f); });
    }
    [[nodiscard]] std::chrono::system_clock::time_point host_time(const Frame& frame,
                                                                  std::error_code& ec) const noexcept {
        return detail::or_report(ec, [&](detail::Failure& f) { return time_of_one(frame, f); });
    }
    // The host times of frames received together, reading each mapping once, so
    // that they keep the order of their stamps. The library refines a mapping as
    // reads arrive: a later batch can map a few µs earlier than the end of the last
    // one, so a logger that must never go back keeps each channel's latest time.
    // The error_code form gives an empty list where a frame cannot be mapped.
    [[nodiscard]] std::vector<std::chrono::system_clock::time_point> host_times(FrameView frames) const {
        return checked("map time stamps of", [&](detail::Failure& f) { return times_of(frames, f); });
    }
    [[nodiscard]] std::vector<std::chrono::system_clock::time_point> host_times(FrameView frames,
                                                                               std::error_code& ec) const noexcept {
        return detail::or_report(ec, [&](detail::Failure& f) { return times_of(frames, f); });
    }

    // The serial of the connection a received frame came by (ClockSync::serial),
    // unwrapped from the frame's low 16 bits against the newest connection; 0 where
    // it cannot be told. Fails as host_time does.
    [[nodiscard]] std::uint32_t connection(const Frame& frame) const {
        return checked("map a frame to its connection on", [&](detail::Failure& f) { return connection_of(frame, f); });
    }
    [[nodiscard]] std::uint32_t connection(const Frame& frame, std::error_code& ec) const noexcept {
        return detail::or_report(ec, [&](detail::Failure& f) { return connection_of(frame, f); });
    }

private:
    friend class Device;
    Channel(const std::shared_ptr<detail::DeviceState>& device, std::uint32_t number) noexcept
        : owner(device), type_(device->type), index_(device->index), number_(number) {}

    template <class Operation>
    auto checked(const char* what, Operation&& operation) const -> decltype(operation(std::declval<detail::Failure&>())) {
        return detail::or_throw(std::forward<Operation>(operation), [&] {
            return std::string("cannot ") + what + " channel " + std::to_string(number_) + " of device " +
                   detail::device_name(type_, index_);
        });
    }

    // The device for one call, or not_open in `failure`.
    detail::Lease hold(detail::Failure& failure) const noexcept { return detail::Lease{owner.get(), failure}; }

    FrameView receive_into(Frame* buffer, std::size_t capacity, std::chrono::milliseconds wait,
                           detail::Failure& failure) const noexcept {
        const detail::Lease device = hold(failure);
        if (!device || buffer == nullptr) return {};
        const std::uint32_t count = detail::clamp_u32(static_cast<long long>(capacity));
        const auto waitMs = static_cast<std::int32_t>(
            std::clamp<long long>(wait.count(), 0, std::numeric_limits<std::int32_t>::max()));
        const std::uint32_t n = VCI_Receive(type_, index_, number_, Frame::to_raw(buffer), count, waitMs);
        for (std::uint32_t i = 0; i < n; ++i) buffer[i].record.sendMode = 0;
        return {buffer, n};
    }

    void clear_queues(detail::Failure& failure) const noexcept {
        if (const detail::Lease device = hold(failure)) {
            if (VCI_ClearBuffer(type_, index_, number_) != 1)
                failure.code = detail::call_failure(type_, index_, number_, errc::not_open);
        }
    }

    std::optional<ErrorEvent> take_error(detail::Failure& failure) const noexcept {
        const detail::Lease device = hold(failure);
        if (!device) return std::nullopt;
        ::ErrInfo info{};
        if (VCI_ReadErrInfo(type_, index_, number_, &info) != 1) {
            failure.code = detail::call_failure(type_, index_, number_, errc::not_open);
            return std::nullopt;
        }
        if (info.errorCode == 0) return std::nullopt;
        return ErrorEvent{info.errorCode, {info.errorData[0], info.errorData[1], info.errorData[2]}};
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

    // The newest connection's mapping, read once per call.
    const ClockSync* newest(ClockCache& cache, detail::Failure& failure) const noexcept {
        if (!cache.haveNewest) {
            cache.newest = detail::read_clock(type_, index_, 0, failure);
            if (failure) return nullptr;
            cache.haveNewest = true;
        }
        return &cache.newest;
    }

    std::chrono::system_clock::time_point time_of(const Frame& frame, std::chrono::system_clock::time_point now,
                                                  ClockCache& cache, detail::Failure& failure) const noexcept {
        if (!frame.has_timestamp() || frame.marker()) return now;
        const ClockSync* latest = newest(cache, failure);
        if (latest == nullptr) return {};
        const std::uint32_t serial = detail::frame_connection(frame.raw(), latest->serial);
        if (serial == 0 || serial == latest->serial) return latest->to_host(frame.timestamp());
        for (std::size_t i = 0; i < cache.count; ++i)
            if (cache.older[i].serial == serial) return cache.older[i].to_host(frame.timestamp());
        detail::Failure none;
        const ClockSync sync = detail::read_clock(type_, index_, serial, none);
        if (none || sync.serial != serial) return latest->to_host(frame.timestamp());
        if (cache.count < cache.older.size()) {
            cache.older[cache.count++] = sync;
        } else {
            cache.older[cache.next] = sync;
            cache.next = (cache.next + 1) % cache.older.size();
        }
        return sync.to_host(frame.timestamp());
    }

    std::chrono::system_clock::time_point time_of_one(const Frame& frame, detail::Failure& failure) const noexcept {
        const detail::Lease device = hold(failure);
        if (!device) return {};
        ClockCache cache;
        return time_of(frame, std::chrono::system_clock::now(), cache, failure);
    }

    std::vector<std::chrono::system_clock::time_point> times_of(FrameView frames, detail::Failure& failure) const {
        std::vector<std::chrono::system_clock::time_point> times;
        const detail::Lease device = hold(failure);
        if (!device) return times;
        times.reserve(frames.size());
        const auto now = std::chrono::system_clock::now();
        ClockCache cache;
        for (const Frame& frame : frames) {
            times.push_back(time_of(frame, now, cache, failure));
            if (failure) {
                times.clear();
                break;
            }
        }
        return times;
    }

    std::uint32_t connection_of(const Frame& frame, detail::Failure& failure) const noexcept {
        const detail::Lease device = hold(failure);
        if (!device) return 0;
        ClockCache cache;
        const ClockSync* latest = newest(cache, failure);
        return latest == nullptr ? 0 : detail::frame_connection(frame.raw(), latest->serial);
    }

    // VCI_Transmit in pieces the 32-bit count can hold; where it sends fewer than
    // asked, the cause from the link status. Returns the frames sent.
    std::size_t send_frames(const Frame* frames, std::size_t count, detail::Failure& failure) const noexcept {
        const detail::Lease device = hold(failure);
        std::size_t sent = 0;
        while (device && sent < count) {
            const auto piece = static_cast<std::uint32_t>(std::min<std::size_t>(count - sent, 0x7FFFFFC0u));
            const std::uint32_t n = VCI_Transmit(type_, index_, number_, Frame::to_raw(frames + sent), piece);
            sent += n;
            if (n < piece) {
                if (device->is_open()) {
                    transmit_cause(failure);
                } else {
                    failure.code = errc::not_open;  // cut short by the Device's close
                }
                break;
            }
        }
        return sent;
    }

    void transmit_cause(detail::Failure& failure) const noexcept {
        failure.code = errc::not_sent;
        ::LinkStatus status{};
        if (VCI_GetReference(type_, index_, 0, CANWIRE_REF_LINK_STATUS, &status) != 1) {
            failure.code = detail::call_failure(type_, index_, number_, errc::not_sent);
            return;
        }
        if (status.state == CANWIRE_LINK_CONNECTED) {
            if (status.devicesConnected == 0) failure.code = errc::not_connected;
            return;
        }
        if (status.lastError == CANWIRE_LINK_OK) {
            failure.code = errc::not_connected;
            return;
        }
        failure.code = detail::link_code(status.lastError);
        failure.explain(status.reason, sizeof status.reason);
    }

    std::shared_ptr<detail::DeviceState> owner;
    std::uint32_t type_ = 0;
    std::uint32_t index_ = 0;
    std::uint32_t number_ = 0;
};

}  // namespace canwire

#endif  // C++17
#endif  // CANWIRE_CPP_CHANNEL_HPP
