// canwire/cpp/device.hpp: an open device (Device): its settings, the start of its
// channels, what it reports (board information, link status, drop counts, clock
// mappings, device reports) and, in server mode, the devices connected to it.
// Threading: the rules at the top of canwire.hpp.
#ifndef CANWIRE_CPP_DEVICE_HPP
#define CANWIRE_CPP_DEVICE_HPP

#include "canwire/cpp/channel.hpp"
#include "canwire/cpp/error.hpp"
#include "canwire/cpp/records.hpp"

#if __cplusplus >= 201703L || (defined(_MSVC_LANG) && _MSVC_LANG >= 201703L)

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace canwire {

namespace detail {
// A setting a Device reads and writes through one 4-byte reference type: its name
// in messages, and how a value becomes those bytes and back. A value the type
// cannot hold is refused before the call (errc::rejected).
template <class T>
struct Setting {
    std::uint32_t reference;
    const char* name;
};

inline bool encode(WorkMode mode, std::uint32_t& raw) noexcept {
    raw = static_cast<std::uint32_t>(mode);
    return true;
}
inline bool encode(std::uint16_t port, std::uint32_t& raw) noexcept {
    raw = port;  // the library reads the first two bytes, the port on a little-endian host
    return true;
}
inline bool encode(std::chrono::milliseconds ms, std::uint32_t& raw) noexcept {
    if (ms.count() < 0 || ms.count() > std::numeric_limits<std::uint32_t>::max()) return false;
    raw = static_cast<std::uint32_t>(ms.count());
    return true;
}
inline void decode(std::uint32_t raw, WorkMode& mode) noexcept { mode = raw == 1 ? WorkMode::Server : WorkMode::Client; }
inline void decode(std::uint32_t raw, std::uint16_t& port) noexcept { port = static_cast<std::uint16_t>(raw); }
inline void decode(std::uint32_t raw, std::chrono::milliseconds& ms) noexcept { ms = std::chrono::milliseconds(raw); }

inline constexpr Setting<WorkMode> work_mode{CANWIRE_REF_WORK_MODE, "work mode"};
inline constexpr Setting<std::uint16_t> remote_port{CANWIRE_REF_REMOTE_PORT, "remote port"};
inline constexpr Setting<std::uint16_t> local_port{CANWIRE_REF_LOCAL_PORT, "local port"};
inline constexpr Setting<std::chrono::milliseconds> link_timeout{CANWIRE_REF_LINK_TIMEOUT, "link timeout"};
inline constexpr Setting<std::chrono::milliseconds> connect_timeout{CANWIRE_REF_CONNECT_TIMEOUT, "connect timeout"};

// The longest remote address text read back: an IPv4 address in dotted form
// needs 16 bytes with its NUL; set_remote refuses longer text.
constexpr std::size_t max_address = 63;
}  // namespace detail

// An open device (VCI_OpenDevice). Move-only; closes the device on destruction,
// which also stops its channels. One Device per model and index at a time: opening
// a device that is open already fails with errc::already_open. A call of one of
// its Channels holds the device: where one runs on another thread as the Device is
// closed, the close cuts it short and closes the device when it has returned.
class Device {
public:
    Device() noexcept = default;
    explicit Device(Model model, std::uint32_t index = 0) {
        std::error_code ec;
        open(model, index, ec);
        if (ec) throw Error(ec, "cannot open device " + detail::device_name(static_cast<std::uint32_t>(model), index));
    }
    Device(Model model, std::uint32_t index, std::error_code& ec) noexcept { open(model, index, ec); }
    ~Device() { close(); }
    Device(Device&& other) noexcept : handle(std::move(other.handle)), model_(other.model_) {}
    Device& operator=(Device&& other) noexcept {
        if (this != &other) {
            close();  // what this one held
            handle = std::move(other.handle);
            model_ = other.model_;
        }
        return *this;
    }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Closes now (VCI_CloseDevice): channels stop, settings are forgotten. Channel
    // calls under way on other threads are cut short first (a waiting receive
    // returns with what it has, a send writes no more) and the device closes once
    // they have returned, before close() does. The error_code form says
    // errc::not_open where there was no device to close.
    void close() noexcept {
        if (handle) {
            handle->close();
            handle.reset();
        }
    }
    void close(std::error_code& ec) noexcept {
        ec.clear();
        if (!handle) ec = errc::not_open;
        close();
    }
    [[nodiscard]] bool is_open() const noexcept { return handle != nullptr; }
    explicit operator bool() const noexcept { return is_open(); }
    [[nodiscard]] Model model() const noexcept { return model_; }
    [[nodiscard]] std::uint32_t index() const noexcept { return handle ? handle->index : 0; }
    [[nodiscard]] std::uint32_t channel_count() const noexcept { return canwire::channel_count(model_); }

    // Settings: they take effect when the connection is next built. A value the
    // library refuses fails with errc::rejected (a timeout of 0, a negative one, or
    // one above the library's longest), a setting it lacks with errc::unsupported.
    // Client mode: the device's IPv4 address (dotted text) and port.
    void set_remote(const std::string& address, std::uint16_t port) {
        checked("set the remote address of", [&](detail::Failure& f) { store_remote(address, port, f); });
    }
    void set_remote(const std::string& address, std::uint16_t port, std::error_code& ec) noexcept {
        detail::or_report(ec, [&](detail::Failure& f) { store_remote(address, port, f); });
    }
    // Server mode: the port listened on.
    void set_local_port(std::uint16_t port) { set(detail::local_port, port); }
    void set_local_port(std::uint16_t port, std::error_code& ec) noexcept { set(detail::local_port, port, ec); }
    void set_mode(WorkMode mode) { set(detail::work_mode, mode); }
    void set_mode(WorkMode mode, std::error_code& ec) noexcept { set(detail::work_mode, mode, ec); }
    // How long a link may leave data unacknowledged before it is given up.
    void set_link_timeout(std::chrono::milliseconds timeout) { set(detail::link_timeout, timeout); }
    void set_link_timeout(std::chrono::milliseconds timeout, std::error_code& ec) noexcept {
        set(detail::link_timeout, timeout, ec);
    }
    // How long one connect attempt may take.
    void set_connect_timeout(std::chrono::milliseconds timeout) { set(detail::connect_timeout, timeout); }
    void set_connect_timeout(std::chrono::milliseconds timeout, std::error_code& ec) noexcept {
        set(detail::connect_timeout, timeout, ec);
    }

    // Settings as the library holds them now.
    [[nodiscard]] WorkMode mode() const { return get(detail::work_mode); }
    [[nodiscard]] WorkMode mode(std::error_code& ec) const noexcept { return get(detail::work_mode, ec); }
    // The remote address as set. The library writes the whole text and cannot be
    // told the size of the buffer, which holds 63 characters here (what set_remote
    // takes): an address set longer through the C functions beside this layer must
    // not be read through it.
    [[nodiscard]] std::string remote_address() const {
        return checked("read the remote address of", [&](detail::Failure& f) { return read_remote(f); });
    }
    [[nodiscard]] std::string remote_address(std::error_code& ec) const noexcept {
        return detail::or_report(ec, [&](detail::Failure& f) { return read_remote(f); });
    }
    [[nodiscard]] std::uint16_t remote_port() const { return get(detail::remote_port); }
    [[nodiscard]] std::uint16_t remote_port(std::error_code& ec) const noexcept { return get(detail::remote_port, ec); }
    [[nodiscard]] std::uint16_t local_port() const { return get(detail::local_port); }
    [[nodiscard]] std::uint16_t local_port(std::error_code& ec) const noexcept { return get(detail::local_port, ec); }
    [[nodiscard]] std::chrono::milliseconds link_timeout() const { return get(detail::link_timeout); }
    [[nodiscard]] std::chrono::milliseconds link_timeout(std::error_code& ec) const noexcept {
        return get(detail::link_timeout, ec);
    }
    [[nodiscard]] std::chrono::milliseconds connect_timeout() const { return get(detail::connect_timeout); }
    [[nodiscard]] std::chrono::milliseconds connect_timeout(std::error_code& ec) const noexcept {
        return get(detail::connect_timeout, ec);
    }

    // Starts channel n (the first one builds the connection). A start that fails
    // throws with the link's reason, e.g. errc::refused with "connection refused by
    // 127.0.0.1:4001". The Channel returned holds the channel: dropping it resets
    // the channel at once.
    [[nodiscard]] Channel start(std::uint32_t n) {
        return detail::or_throw([&](detail::Failure& f) { return start_channel(n, f); }, [&] {
            return "cannot start channel " + std::to_string(n) + " of device " + name();
        });
    }
    [[nodiscard]] Channel start(std::uint32_t n, std::error_code& ec) noexcept {
        return detail::or_report(ec, [&](detail::Failure& f) { return start_channel(n, f); });
    }

    [[nodiscard]] BoardInfo board_info() const {
        return checked("read the board information of", [&](detail::Failure& f) { return read_board_info(f); });
    }
    [[nodiscard]] BoardInfo board_info(std::error_code& ec) const noexcept {
        return detail::or_report(ec, [&](detail::Failure& f) { return read_board_info(f); });
    }

    // The link as the library sees it; errc::unsupported where the library lacks it.
    [[nodiscard]] LinkStatus link_status() const {
        return checked("read the link status of", [&](detail::Failure& f) { return read_link_status(f); });
    }
    [[nodiscard]] LinkStatus link_status(std::error_code& ec) const noexcept {
        return detail::or_report(ec, [&](detail::Failure& f) { return read_link_status(f); });
    }

    // Per channel, channel 0 first: frames a full receive queue dropped since the
    // device was opened (0 for channels the model lacks).
    [[nodiscard]] std::array<std::uint32_t, 4> drop_counts() const {
        return checked("read the drop counts of", [&](detail::Failure& f) { return read_drop_counts(f); });
    }
    [[nodiscard]] std::array<std::uint32_t, 4> drop_counts(std::error_code& ec) const noexcept {
        return detail::or_report(ec, [&](detail::Failure& f) { return read_drop_counts(f); });
    }

    // The library's clock mapping of connection `serial` (0: the newest connection);
    // errc::unsupported where the library lacks it, errc::not_connected while it
    // has none.
    [[nodiscard]] ClockSync clock(std::uint32_t serial = 0) const {
        return checked("read the clock mapping of", [&](detail::Failure& f) { return read_clock(serial, f); });
    }
    [[nodiscard]] ClockSync clock(std::uint32_t serial, std::error_code& ec) const noexcept {
        return detail::or_report(ec, [&](detail::Failure& f) { return read_clock(serial, f); });
    }

    // Moves out every queued device report, oldest first (the library gives the
    // fields no meaning). Read reports from one thread: the library does not say
    // how many it moved, so a second reader could leave records unfilled.
    [[nodiscard]] std::vector<::DeviceReport> reports() const {
        return checked("read the reports of", [&](detail::Failure& f) { return take_reports(f); });
    }
    [[nodiscard]] std::vector<::DeviceReport> reports(std::error_code& ec) const noexcept {
        return detail::or_report(ec, [&](detail::Failure& f) { return take_reports(f); });
    }

    // Server mode: the devices connected now, in order of acceptance (none in
    // client mode). A device that leaves while the list is read ends it early.
    [[nodiscard]] std::vector<Peer> peers() const {
        return checked("list the peers of", [&](detail::Failure& f) { return list_peers(f); });
    }
    [[nodiscard]] std::vector<Peer> peers(std::error_code& ec) const noexcept {
        return detail::or_report(ec, [&](detail::Failure& f) { return list_peers(f); });
    }
    // Server mode: closes and removes one connected device.
    void drop_peer(const Peer& peer) {
        checked("drop a peer of", [&](detail::Failure& f) { drop(peer, f); });
    }
    void drop_peer(const Peer& peer, std::error_code& ec) noexcept {
        detail::or_report(ec, [&](detail::Failure& f) { drop(peer, f); });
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
            handle = std::make_shared<detail::DeviceState>(type, index);
        } catch (...) {
            VCI_CloseDevice(type, index);
            ec = std::make_error_code(std::errc::not_enough_memory);
        }
    }

    std::string name() const { return detail::device_name(static_cast<std::uint32_t>(model_), index()); }

    // The throwing form of an operation: "cannot <what> device 47/0: <why>".
    template <class Operation>
    auto checked(const char* what, Operation&& operation) const -> decltype(operation(std::declval<detail::Failure&>())) {
        return detail::or_throw(std::forward<Operation>(operation),
                                [&] { return std::string("cannot ") + what + " device " + name(); });
    }

    template <class T>
    T get(const detail::Setting<T>& setting) const {
        return detail::or_throw([&](detail::Failure& f) { return read_setting(setting, f); },
                                [&] { return std::string("cannot read the ") + setting.name + " of device " + name(); });
    }
    template <class T>
    T get(const detail::Setting<T>& setting, std::error_code& ec) const noexcept {
        return detail::or_report(ec, [&](detail::Failure& f) { return read_setting(setting, f); });
    }
    template <class T>
    void set(const detail::Setting<T>& setting, T value) {
        detail::or_throw([&](detail::Failure& f) { store_setting(setting, value, f); },
                         [&] { return std::string("cannot set the ") + setting.name + " of device " + name(); });
    }
    template <class T>
    void set(const detail::Setting<T>& setting, T value, std::error_code& ec) noexcept {
        detail::or_report(ec, [&](detail::Failure& f) { store_setting(setting, value, f); });
    }

    template <class T>
    T read_setting(const detail::Setting<T>& setting, detail::Failure& failure) const noexcept {
        std::uint32_t raw = 0;
        T value{};
        if (get_raw(setting.reference, &raw, failure)) detail::decode(raw, value);
        return value;
    }
    template <class T>
    void store_setting(const detail::Setting<T>& setting, T value, detail::Failure& failure) noexcept {
        std::uint32_t raw = 0;
        if (!handle) {
            failure.code = errc::not_open;
        } else if (!detail::encode(value, raw)) {
            failure.code = errc::rejected;
        } else {
            set_raw(setting.reference, &raw, failure);
        }
    }

    void store_remote(const std::string& address, std::uint16_t port, detail::Failure& failure) noexcept {
        if (!handle) {
            failure.code = errc::not_open;
            return;
        }
        if (address.size() > detail::max_address || address.find('\0') != std::string::npos) {
            failure.code = errc::rejected;
            return;
        }
        char text[detail::max_address + 1] = {};
        address.copy(text, address.size());
        if (set_raw(CANWIRE_REF_REMOTE_IP, text, failure)) store_setting(detail::remote_port, port, failure);
    }
    std::string read_remote(detail::Failure& failure) const {
        char text[detail::max_address + 1] = {};
        if (!get_raw(CANWIRE_REF_REMOTE_IP, text, failure)) return {};
        return detail::field_text(text, sizeof text);
    }

    Channel start_channel(std::uint32_t n, detail::Failure& failure) noexcept {
        if (!handle) {
            failure.code = errc::not_open;
        } else if (n >= channel_count()) {
            failure.code = errc::invalid_channel;
        } else if (handle->held.load() & (1u << n)) {
            failure.code = errc::channel_in_use;
        } else if (VCI_StartCAN(handle->type, handle->index, n) != 1) {
            failure.code = errc::start_failed;
            ::LinkStatus status{};
            if (VCI_GetReference(handle->type, handle->index, 0, CANWIRE_REF_LINK_STATUS, &status) == 1 &&
                status.lastError != CANWIRE_LINK_OK) {
                failure.code = detail::link_code(status.lastError);
                failure.explain(status.reason, sizeof status.reason);
            }
        } else {
            handle->held.fetch_or(1u << n);
            return Channel(handle, n);
        }
        return {};
    }

    BoardInfo read_board_info(detail::Failure& failure) const {
        BoardInfo info;
        if (!handle || VCI_ReadBoardInfo(handle->type, handle->index, &info.raw) != 1) {
            failure.code = errc::not_open;
            return info;
        }
        info.channel_count = info.raw.channelCount;
        info.serial = detail::field_text(info.raw.serial, sizeof info.raw.serial);
        if (info.raw.hasPeer) info.peer = detail::field_text(info.raw.peerText, sizeof info.raw.peerText);
        info.work_mode = info.raw.workMode == 1 ? WorkMode::Server : WorkMode::Client;
        return info;
    }

    LinkStatus read_link_status(detail::Failure& failure) const {
        ::LinkStatus raw{};
        LinkStatus status;
        if (!get_raw(CANWIRE_REF_LINK_STATUS, &raw, failure)) return status;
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

    std::array<std::uint32_t, 4> read_drop_counts(detail::Failure& failure) const noexcept {
        std::array<std::uint32_t, 4> counts{};
        get_raw(CANWIRE_REF_RX_DROPPED, counts.data(), failure);
        return counts;
    }

    ClockSync read_clock(std::uint32_t serial, detail::Failure& failure) const noexcept {
        if (!handle) {
            failure.code = errc::not_open;
            return {};
        }
        return detail::read_clock(handle->type, handle->index, serial, failure);
    }

    std::vector<::DeviceReport> take_reports(detail::Failure& failure) const {
        std::vector<::DeviceReport> list;
        std::uint32_t count = 0;
        if (!get_raw(CANWIRE_REF_REPORT_COUNT, &count, failure) || count == 0) return list;
        list.resize(count);
        ::ReportBuffer buffer{list.data(), count, 0};
        if (VCI_GetReference(handle->type, handle->index, 0, CANWIRE_REF_REPORTS, &buffer) != 1) list.clear();
        return list;
    }

    std::vector<Peer> list_peers(detail::Failure& failure) const {
        std::vector<Peer> list;
        std::uint32_t count = 0;
        if (!get_raw(CANWIRE_REF_PEER_COUNT, &count, failure)) return list;
        for (std::uint32_t i = 0; i < count && i <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()); ++i) {
            ::ClientInfo info{};
            info.index = static_cast<std::int32_t>(i);
            if (VCI_GetReference(handle->type, handle->index, 0, CANWIRE_REF_PEER_INFO, &info) != 1) break;
            list.push_back({detail::field_text(info.ip, sizeof info.ip), static_cast<std::uint16_t>(info.port),
                            info.handle});
        }
        return list;
    }

    void drop(const Peer& peer, detail::Failure& failure) noexcept {
        ::ClientInfo info{};
        info.handle = peer.handle;
        if (!handle) {
            failure.code = errc::not_open;
        } else if (VCI_SetReference(handle->type, handle->index, 0, CANWIRE_REF_DROP_PEER, &info) != 1) {
            failure.code = detail::call_failure(handle->type, handle->index, 0, errc::no_such_peer);
        }
    }

    // A set the library refuses on an open device: a value it does not take
    // (errc::rejected) where it reads the type back, else a type it lacks
    // (errc::unsupported: link and connect timeouts on an older library).
    bool set_raw(std::uint32_t reference, void* data, detail::Failure& failure) noexcept {
        if (!handle) {
            failure.code = errc::not_open;
        } else if (VCI_SetReference(handle->type, handle->index, 0, reference, data) != 1) {
            // A type the library reads back is one it has. (The address is not read
            // back here: its text may be longer than any buffer at hand.)
            std::uint32_t probe[4] = {};
            const bool known = reference == CANWIRE_REF_REMOTE_IP ||
                               VCI_GetReference(handle->type, handle->index, 0, reference, probe) == 1;
            failure.code = detail::call_failure(handle->type, handle->index, 0, known ? errc::rejected : errc::unsupported);
        }
        return !failure;
    }
    bool get_raw(std::uint32_t reference, void* data, detail::Failure& failure) const noexcept {
        if (!handle) {
            failure.code = errc::not_open;
        } else if (VCI_GetReference(handle->type, handle->index, 0, reference, data) != 1) {
            failure.code = detail::call_failure(handle->type, handle->index, 0, errc::unsupported);
        }
        return !failure;
    }

    std::shared_ptr<detail::DeviceState> handle;
    Model model_ = Model::FourChannel;
};

}  // namespace canwire

#endif  // C++17
#endif  // CANWIRE_CPP_DEVICE_HPP
