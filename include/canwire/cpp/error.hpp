// canwire/cpp/error.hpp: the errors of the C++ interface: the canwire error
// category and its codes, their std::errc conditions, canwire::Error, and the one
// helper that gives every call both of its forms (throwing, and std::error_code&).
// Threading: values and a category that is a constant; any thread.
#ifndef CANWIRE_CPP_ERROR_HPP
#define CANWIRE_CPP_ERROR_HPP

#if __cplusplus < 201703L && !(defined(_MSVC_LANG) && _MSVC_LANG >= 201703L)
#error "canwire.hpp is C++17: compile with -std=c++17 or later (C and older C++ include canwire/canwire.h alone)"
#else

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include "canwire/canwire.h"

namespace canwire {

// The codes of the canwire error category. 1 to 9 and 255 are the causes a link
// status names (LinkStatus.lastError, same values); the others are failures of a
// call that the layer tells apart itself. Each also compares equal to the
// std::errc condition noted (ec == std::errc::timed_out).
enum class errc : int {
    refused = CANWIRE_LINK_REFUSED,            // connection_refused
    timed_out = CANWIRE_LINK_TIMED_OUT,        // timed_out
    reset = CANWIRE_LINK_RESET,                // connection_reset
    unreachable = CANWIRE_LINK_UNREACHABLE,    // network_unreachable
    closed = CANWIRE_LINK_CLOSED,              // connection_aborted
    dead = CANWIRE_LINK_DEAD,                  // timed_out
    stalled = CANWIRE_LINK_STALLED,            // timed_out
    bad_address = CANWIRE_LINK_BAD_ADDRESS,    // invalid_argument
    listen_failed = CANWIRE_LINK_LISTEN_FAILED,  // address_in_use
    link_failed = CANWIRE_LINK_OTHER,  // io_error: any other link failure; the reason says which
    not_open = 256,      // bad_file_descriptor: no device: never opened, moved from, or closed
    already_open,        // device_or_resource_busy: the device is open already (another Device, or C calls)
    open_failed,         // io_error: VCI_OpenDevice returned 0
    invalid_channel,     // invalid_argument: the channel number is not below the model's channel count
    channel_in_use,      // device_or_resource_busy: a Channel of that number exists already
    start_failed,        // io_error: VCI_StartCAN returned 0 and the link status names no cause
    not_connected,       // not_connected: no connection, or no device connected in server mode
    not_sent,            // io_error: VCI_Transmit sent nothing, and no cause is known
    unsupported,         // not_supported: the library lacks this reference type
    rejected,            // invalid_argument: the library refused the value of a setting it has
    no_such_peer,        // no_such_device_or_address: no connected device has that handle
    invalid_frame        // invalid_argument: an identifier, data length or text a CAN frame cannot be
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
    // The portable condition of each code, so that a host may test a failure
    // without knowing this category: ec == std::errc::connection_refused.
    std::error_condition default_error_condition(int value) const noexcept override {
        switch (static_cast<errc>(value)) {
            case errc::refused: return std::errc::connection_refused;
            case errc::timed_out: case errc::dead: case errc::stalled: return std::errc::timed_out;
            case errc::reset: return std::errc::connection_reset;
            case errc::unreachable: return std::errc::network_unreachable;
            case errc::closed: return std::errc::connection_aborted;
            case errc::bad_address: case errc::invalid_channel: case errc::rejected: case errc::invalid_frame:
                return std::errc::invalid_argument;
            case errc::listen_failed: return std::errc::address_in_use;
            case errc::link_failed: case errc::open_failed: case errc::start_failed: case errc::not_sent:
                return std::errc::io_error;
            case errc::not_open: return std::errc::bad_file_descriptor;
            case errc::already_open: case errc::channel_in_use: return std::errc::device_or_resource_busy;
            case errc::not_connected: return std::errc::not_connected;
            case errc::unsupported: return std::errc::not_supported;
            case errc::no_such_peer: return std::errc::no_such_device_or_address;
        }
        return {value, *this};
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

namespace canwire::detail {

// Text of a fixed-width field: up to the first NUL, at most `size` bytes.
inline std::string field_text(const char* field, std::size_t size) {
    return std::string(field, std::find(field, field + size, '\0'));
}

// How one call failed: the code, and the link status's text for the throwing form
// (only it asks for the text, so the error_code form allocates nothing for it).
struct Failure {
    std::error_code code;
    std::string reason;
    bool wantReason = false;

    explicit operator bool() const noexcept { return static_cast<bool>(code); }
    // Takes a fixed-width reason field where the text is wanted; without memory
    // for it the code alone says why.
    void explain(const char* field, std::size_t size) noexcept {
        if (!wantReason) return;
        try {
            reason = field_text(field, size);
        } catch (...) {
            reason.clear();
        }
    }
};

// Every call is written once, as an operation `R op(Failure&)` that reports its
// failure in the Failure; these give it its two public forms.
//   or_throw:  returns the result, or throws Error(code, describe(), reason).
//   or_report: returns the result and sets `ec` (cleared on success); never
//              throws: a lack of memory becomes std::errc::not_enough_memory.
template <class Operation, class Describe>
auto or_throw(Operation&& operation, Describe&& describe) -> decltype(operation(std::declval<Failure&>())) {
    Failure failure;
    failure.wantReason = true;
    if constexpr (std::is_void_v<decltype(operation(failure))>) {
        operation(failure);
        if (failure) throw Error(failure.code, describe(), failure.reason);
    } else {
        auto result = operation(failure);
        if (failure) throw Error(failure.code, describe(), failure.reason);
        return result;
    }
}

template <class Operation>
auto or_report(std::error_code& ec, Operation&& operation) noexcept -> decltype(operation(std::declval<Failure&>())) {
    using Result = decltype(operation(std::declval<Failure&>()));
    Failure failure;
    try {
        if constexpr (std::is_void_v<Result>) {
            operation(failure);
            ec = failure.code;
        } else {
            Result result = operation(failure);
            ec = failure.code;
            return result;
        }
    } catch (...) {
        // The operations throw only for memory (a list or a text that cannot grow).
        ec = std::make_error_code(std::errc::not_enough_memory);
        if constexpr (!std::is_void_v<Result>) return Result{};
    }
}

}  // namespace canwire::detail

#endif  // C++17
#endif  // CANWIRE_CPP_ERROR_HPP
