// canwire/cpp/frame.hpp: CAN frames as values: Frame (the CanFrame record, checked,
// in cansend text both ways), its data bytes, the view a receive returns, and a
// channel's bus error events.
// Threading: plain values; any thread, one writer per value.
#ifndef CANWIRE_CPP_FRAME_HPP
#define CANWIRE_CPP_FRAME_HPP

#include "canwire/cpp/error.hpp"

#if __cplusplus >= 201703L || (defined(_MSVC_LANG) && _MSVC_LANG >= 201703L)

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace canwire {

enum class Format : std::uint8_t { Standard, Extended };  // 11-bit or 29-bit identifier

// The data bytes of a frame: a view of at most 8 bytes inside it, valid while the
// frame is (so Frame::data() of a temporary does not compile).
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

class Frame;
namespace detail {
bool parse_frame(std::string_view text, ::CanFrame& record, const char*& why) noexcept;
}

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
//   Frame::parse("123#11.22")                                == Frame{0x123, {0x11, 0x22}}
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
    [[nodiscard]] static Frame remote_request(std::uint32_t id, std::uint8_t length = 0,
                                              Format format = Format::Standard) {
        Frame frame;
        frame.set_id(id, format);
        if (length > max_data)
            throw Error(errc::invalid_frame, "remote frame of length " + std::to_string(length),
                        "a CAN frame holds at most 8 data bytes");
        frame.record.isRemote = 1;
        frame.record.length = length;
        return frame;
    }

    // The frame written in cansend syntax, the inverse of to_string: "123#1122",
    // "12345678#11.22" ('.' may stand between bytes), "123#", "123#R", "123#R3";
    // hex digits of either case; exactly 3 identifier digits (at most 7FF) for a
    // standard frame, 8 (at most 1FFFFFFF) for an extended one. Anything else,
    // "##" (CAN FD) included, fails with errc::invalid_frame.
    [[nodiscard]] static Frame parse(std::string_view text) {
        Frame frame;
        const char* why = nullptr;
        if (!detail::parse_frame(text, frame.record, why))
            throw Error(errc::invalid_frame, "cannot parse frame '" + std::string(text) + "'", why);
        return frame;
    }
    [[nodiscard]] static Frame parse(std::string_view text, std::error_code& ec) noexcept {
        Frame frame;
        const char* why = nullptr;
        ec.clear();
        if (!detail::parse_frame(text, frame.record, why)) {
            ec = errc::invalid_frame;
            return Frame{};
        }
        return frame;
    }

    [[nodiscard]] std::uint32_t id() const noexcept { return record.id; }
    [[nodiscard]] Format format() const noexcept { return record.isExtended ? Format::Extended : Format::Standard; }
    [[nodiscard]] bool extended() const noexcept { return record.isExtended != 0; }
    [[nodiscard]] bool remote() const noexcept { return record.isRemote != 0; }
    // The data length code as the record holds it (a remote frame's requested length).
    [[nodiscard]] std::uint8_t length() const noexcept { return record.length; }
    // The data bytes: none for a remote frame, else min(length, 8). A view into
    // this frame, so only of a frame that outlives it: not of a temporary.
    [[nodiscard]] DataView data() const& noexcept {
        return {record.data, remote() ? 0u : std::min<std::size_t>(record.length, max_data)};
    }
    DataView data() const&& = delete;
    // Received frames: the device's time stamp in 100 us units (see Channel::host_time).
    [[nodiscard]] std::uint32_t timestamp() const noexcept { return record.timestamp; }
    [[nodiscard]] bool has_timestamp() const noexcept { return record.hasTimestamp != 0; }
    // Received frames: the low 16 bits of the serial of the connection the frame
    // came by (ClockSync::serial counts connections from 1; in server mode each
    // device is one). Channel::connection(frame) gives the whole serial.
    [[nodiscard]] std::uint16_t connection() const noexcept {
        return static_cast<std::uint16_t>((record.reserved[1] | (record.reserved[2] << 8)) + 1);
    }
    // The library queues a marker frame (all zero, reserved[0] = 1) where the device
    // sent a marker.
    [[nodiscard]] bool marker() const noexcept { return record.reserved[0] == 1; }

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

    // The record: a reference into this frame, or a copy of a temporary's.
    [[nodiscard]] const ::CanFrame& raw() const& noexcept { return record; }
    [[nodiscard]] ::CanFrame& raw() & noexcept { return record; }
    [[nodiscard]] ::CanFrame raw() const&& noexcept { return record; }
    // An array of Frames as the array of records it is.
    [[nodiscard]] static const ::CanFrame* to_raw(const Frame* frames) noexcept {
        return reinterpret_cast<const ::CanFrame*>(frames);
    }
    [[nodiscard]] static ::CanFrame* to_raw(Frame* frames) noexcept { return reinterpret_cast<::CanFrame*>(frames); }

    // cansend syntax as candump prints it: "123#1122", "12345678#", "123#R", "123#R3";
    // upper-case hex, 3 id digits for a standard frame, 8 for an extended one.
    [[nodiscard]] std::string to_string() const {
        char text[40];
        int at = std::snprintf(text, sizeof text, extended() ? "%08X#" : "%03X#", static_cast<unsigned>(record.id));
        if (remote()) {
            text[at++] = 'R';
            if (record.length > 0 && record.length <= max_data) text[at++] = static_cast<char>('0' + record.length);
        } else {
            for (std::uint8_t byte : data())
                at += std::snprintf(text + at, sizeof text - static_cast<std::size_t>(at), "%02X", byte);
        }
        text[at] = '\0';
        return text;
    }
    friend std::ostream& operator<<(std::ostream& out, const Frame& frame) { return out << frame.to_string(); }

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

namespace detail {
inline int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// cansend syntax into `record` (left as it was where the text is refused, `why`
// then naming the fault). Example: "1ABCDEF0#R2" is refused (1ABCDEF0 > 1FFFFFFF),
// "01ABCDEF#R2" is an extended remote frame asking for 2 bytes.
inline bool parse_frame(std::string_view text, ::CanFrame& record, const char*& why) noexcept {
    const auto fail = [&why](const char* fault) noexcept {
        why = fault;
        return false;
    };
    const std::size_t hash = text.find('#');
    if (hash == std::string_view::npos) return fail("no '#' between identifier and data");
    const std::string_view idText = text.substr(0, hash);
    std::string_view rest = text.substr(hash + 1);
    if (!rest.empty() && rest.front() == '#') return fail("CAN FD frames ('##') are not supported");
    if (idText.size() != 3 && idText.size() != 8)
        return fail("the identifier takes 3 hex digits (standard) or 8 (extended)");
    ::CanFrame parsed{};
    for (char c : idText) {
        if (hex_value(c) < 0) return fail("the identifier is not hexadecimal");
        parsed.id = (parsed.id << 4) | static_cast<std::uint32_t>(hex_value(c));
    }
    parsed.isExtended = idText.size() == 8 ? 1 : 0;
    if (parsed.id > (parsed.isExtended ? Frame::max_extended_id : Frame::max_standard_id))
        return fail(parsed.isExtended ? "the identifier does not fit 29 bits" : "the identifier does not fit 11 bits");
    if (!rest.empty() && (rest.front() == 'R' || rest.front() == 'r')) {
        rest.remove_prefix(1);
        if (rest.size() > 1 || (rest.size() == 1 && (rest.front() < '0' || rest.front() > '8')))
            return fail("a remote frame takes one length digit 0 to 8 after 'R'");
        parsed.isRemote = 1;
        parsed.length = static_cast<std::uint8_t>(rest.empty() ? 0 : rest.front() - '0');
        record = parsed;
        return true;
    }
    // Pairs of hex digits, a single '.' allowed between two bytes: "11.22", not
    // ".11", "11." or "11..22".
    for (std::size_t i = 0; i < rest.size();) {
        if (rest[i] == '.') {
            if (i == 0 || i + 1 >= rest.size() || rest[i + 1] == '.')
                return fail("a '.' stands only between two bytes");
            ++i;
            continue;
        }
        if (i + 1 >= rest.size() || rest[i + 1] == '.') return fail("a data byte takes two hex digits");
        const int high = hex_value(rest[i]);
        const int low = hex_value(rest[i + 1]);
        if (high < 0 || low < 0) return fail("the data is not hexadecimal");
        if (parsed.length == Frame::max_data) return fail("a CAN frame holds at most 8 data bytes");
        parsed.data[parsed.length++] = static_cast<std::uint8_t>((high << 4) | low);
        i += 2;
    }
    record = parsed;
    return true;
}
}  // namespace detail

// What Channel::receive returns: the frames read, a view over the caller's buffer
// (valid while the buffer is).
class FrameView {
public:
    FrameView() noexcept = default;
    FrameView(const Frame* first, std::size_t count) noexcept : first_(first), count_(count) {}
    const Frame* begin() const noexcept { return first_; }
    const Frame* end() const noexcept { return first_ + count_; }
    const Frame* data() const noexcept { return first_; }
    [[nodiscard]] std::size_t size() const noexcept { return count_; }
    [[nodiscard]] bool empty() const noexcept { return count_ == 0; }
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

}  // namespace canwire

#endif  // C++17
#endif  // CANWIRE_CPP_FRAME_HPP
