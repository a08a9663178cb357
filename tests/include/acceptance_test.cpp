// The C++ interface as docs/cpp.md and the headers' comments describe it, checked
// the way an outside host would use it: every documented type, form, code and
// condition, every limit at and past its edge, the cansend text both ways, and the
// devices and channels against the simulated device (the canwire-sim engine) on
// loopback in both roles, including a Device destroyed while its Channels are in
// use on other threads.
// Threading: test thread, plus the user threads some tests start; the simulated
// device and the library run their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "canwire/canwire.hpp"
#include "tests/support/bounded_wait.h"
#include "tests/support/free_port.h"
#include "tools/simdevice/simulator.h"

namespace {

using canwire::Channel;
using canwire::Device;
using canwire::errc;
using canwire::Format;
using canwire::Frame;
using canwire::Model;
using canwire::WorkMode;
using canwire::internal::testsupport::Eventually;
using canwire::internal::testsupport::PickFreePort;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace sim = canwire::sim;

// ---------------------------------------------------------------------------
// What the headers promise at compile time.

template <class T, class = void>
struct HasRvalueData : std::false_type {};
// Chosen when data() can be called on what std::declval<T>() yields; otherwise the primary
// template answers false. The value category travels in T: Frame asks about a temporary, since
// declval gives Frame&&, while Frame& collapses to an lvalue.
template <class T>
struct HasRvalueData<T, std::void_t<decltype(std::declval<T>().data())>> : std::true_type {};

// A view taken from a temporary frame would point into storage gone at the end of the expression,
// so the build must refuse the call.
static_assert(!HasRvalueData<Frame>::value, "data() of a temporary frame must not compile");
// The counterpart to the line above: it shows the trait can answer true, so the refusal for a
// temporary is not merely a trait that fails for any type.
static_assert(HasRvalueData<Frame&>::value && HasRvalueData<const Frame&>::value);
// For a temporary the record comes back by value, so it outlives the frame; the next assertion
// pins the lvalue case, where a reference into the frame is returned and nothing is copied.
static_assert(std::is_same_v<decltype(std::declval<Frame>().raw()), ::CanFrame>, "raw() of a temporary is a copy");
static_assert(std::is_same_v<decltype(std::declval<const Frame&>().raw()), const ::CanFrame&>);
// An array of Frame is also handed out as an array of CanFrame by to_raw(), so both need the same
// size and stride. A data member added to Frame would shift the second element and break that.
static_assert(sizeof(Frame) == sizeof(::CanFrame) && sizeof(Frame) == 24);
static_assert(std::is_trivially_copyable_v<Frame> && std::is_nothrow_copy_constructible_v<Frame>);
static_assert(std::is_same_v<decltype(canwire::BoardInfo::work_mode), WorkMode>);
static_assert(std::is_same_v<decltype(canwire::LinkStatus::last_error), std::error_code>);
static_assert(std::is_same_v<decltype(canwire::LinkStatus::state), canwire::LinkState>);
// The frame itself gives a 16-bit connection number, while the channel gives 32 bits. Comparing
// decltype pins both widths; an ordinary assignment would convert silently and hide a change of
// the return type.
static_assert(std::is_same_v<decltype(std::declval<const Frame&>().connection()), std::uint16_t>);
static_assert(std::is_same_v<decltype(std::declval<const Channel&>().connection(std::declval<const Frame&>())),
                             std::uint32_t>);
static_assert(std::is_same_v<decltype(std::declval<const Device&>().remote_address()), std::string>);
static_assert(std::is_same_v<decltype(std::declval<const Device&>().remote_port()), std::uint16_t>);
static_assert(std::is_same_v<decltype(std::declval<const Device&>().link_timeout()), std::chrono::milliseconds>);
static_assert(std::is_same_v<decltype(std::declval<const Device&>().mode()), WorkMode>);
static_assert(std::is_same_v<decltype(std::declval<const Channel&>().read_error()),
                             std::optional<canwire::ErrorEvent>>);
// The buffer is passed as an lvalue because the returned FrameView refers to the caller's frames
// and owns none itself.
static_assert(std::is_same_v<decltype(std::declval<const Channel&>().receive(
                                 std::declval<std::array<Frame, 4>&>(), 1ms)),
                             canwire::FrameView>);
static_assert(std::is_same_v<decltype(std::declval<const Channel&>().host_time(std::declval<const Frame&>())),
                             std::chrono::system_clock::time_point>);
// Move-only, moves that cannot throw.
static_assert(!std::is_copy_constructible_v<Device> && !std::is_copy_assignable_v<Device>);
static_assert(!std::is_copy_constructible_v<Channel> && !std::is_copy_assignable_v<Channel>);
// A container that grows moves its elements, as the vector of Devices in OneDevicePerModelAndIndex
// may. With a move that cannot throw, growth cannot stop halfway with some devices in the old
// block and some in the new.
static_assert(std::is_nothrow_move_constructible_v<Device> && std::is_nothrow_move_assignable_v<Device>);
static_assert(std::is_nothrow_move_constructible_v<Channel> && std::is_nothrow_move_assignable_v<Channel>);
static_assert(std::is_nothrow_default_constructible_v<Device> && std::is_nothrow_default_constructible_v<Channel>);
// pending(), reset() and close() are noexcept in both forms.
static_assert(noexcept(std::declval<const Channel&>().pending()));
// Called without an error_code, reset() and close() have no way to report that there was nothing
// to stop; the tests below rely on such a second call being silent. A caller who needs to know
// uses the error_code form.
static_assert(noexcept(std::declval<Channel&>().reset()));
static_assert(noexcept(std::declval<Device&>().close()));
static_assert(noexcept(std::declval<const Device&>().is_open()) && noexcept(std::declval<const Channel&>().started()));
// The error enum is an error code enum; its category a constant.
static_assert(std::is_error_code_enum_v<errc>);
// Deriving from std::system_error lets a host catch these errors in a handler written for the
// standard library, with code() intact; ErrorSaysWhatWasAskedAndWhy does exactly that.
static_assert(std::is_base_of_v<std::system_error, canwire::Error>);
static_assert(noexcept(canwire::category()) && noexcept(canwire::make_error_code(errc::refused)));
// Containers the multi-frame forms take.
static_assert(std::is_same_v<decltype(std::declval<const Channel&>().send(std::declval<const std::vector<Frame>&>())),
                             std::size_t>);
// A C array must bind by reference here, so that its length is taken from the type and no count
// has to be passed.
static_assert(std::is_same_v<decltype(std::declval<const Channel&>().send(std::declval<const Frame (&)[3]>())),
                             std::size_t>);

// ---------------------------------------------------------------------------
// Errors.

// The table of codes and their std::errc conditions is checked row by row in
// frame_test.cpp (CxxError.CodesMeetTheirStdConditions); here, what a host relies
// on besides it.
TEST(CxxAcceptanceErrors, CodesAreAnErrorCodeEnumOfTheirOwnCategory) {
    const std::error_code ec = errc::refused;  // implicit, as for any error code enum
    // Standard error categories are compared by address, not by name, so category() has to hand
    // out the same object each time. A second instance would make equal codes compare unequal.
    EXPECT_EQ(&ec.category(), &canwire::category());
    EXPECT_STREQ(ec.category().name(), "canwire");
    EXPECT_EQ(ec, canwire::make_error_code(errc::refused));
    // Comparing with std::errc goes through the category's mapping to a generic condition; the
    // numeric values need not match. The line above, by contrast, compares value and category
    // exactly.
    EXPECT_TRUE(ec == std::errc::connection_refused);
    std::error_code cleared = errc::not_open;
    cleared.clear();
    EXPECT_FALSE(cleared);
    // The first ten are the link causes, with the CANWIRE_LINK_* values.
    EXPECT_EQ(static_cast<int>(errc::refused), CANWIRE_LINK_REFUSED);
    EXPECT_EQ(static_cast<int>(errc::listen_failed), CANWIRE_LINK_LISTEN_FAILED);
    EXPECT_EQ(static_cast<int>(errc::link_failed), CANWIRE_LINK_OTHER);
    // Codes that share a condition are still told apart, and a refused value is
    // not a missing setting.
    EXPECT_NE(std::error_code(errc::rejected), std::error_code(errc::unsupported));
    // These pin the mapping from the negative side: a refused value is not reported as a missing
    // feature, nor the reverse. A host that falls back on not_supported would otherwise do so for
    // a value it simply got wrong.
    EXPECT_FALSE(std::error_code(errc::rejected) == std::errc::not_supported);
    EXPECT_FALSE(std::error_code(errc::unsupported) == std::errc::invalid_argument);
    // Both sides are canwire codes, so this is the exact comparison of value and category. It
    // holds even where two codes map to the same generic condition.
    EXPECT_FALSE(std::error_code(errc::dead) == errc::timed_out);
    EXPECT_FALSE(std::error_code(errc::not_open) == std::errc::not_connected);
    // Each code has a message of its own.
    std::vector<std::string> messages;
    // The codes lie in separate runs of numbers: not_open to invalid_frame, refused to
    // listen_failed, and link_failed by itself. A code added past the end of a run is not visited
    // until the loop's bound is moved, and one added anywhere in the runs changes the expected
    // total of 22.
    for (int value = static_cast<int>(errc::not_open); value <= static_cast<int>(errc::invalid_frame); ++value)
        messages.push_back(std::error_code(value, canwire::category()).message());
    for (int value = static_cast<int>(errc::refused); value <= static_cast<int>(errc::listen_failed); ++value)
        messages.push_back(std::error_code(value, canwire::category()).message());
    messages.push_back(std::error_code(errc::link_failed).message());
    EXPECT_EQ(messages.size(), 22u);
    // adjacent_find compares neighbours, so the messages are sorted first to bring equal texts
    // together.
    std::sort(messages.begin(), messages.end());
    EXPECT_EQ(std::adjacent_find(messages.begin(), messages.end()), messages.end()) << "two codes share a message";
    // The prefix is taken as the text given for a value without a message of its own; rfind with
    // position 0 is a test for "starts with".
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(), [](const std::string& m) {
                  return m.rfind("canwire error ", 0) == 0;
              }),
              0) << "a code without a message";
}

// The text of what() is the request, a colon, and the cause. Without a reason the cause is the
// message of the code and reason() is empty; with a reason, that text takes the place of the
// message, so the peer's address reaches the user.
TEST(CxxAcceptanceErrors, ErrorSaysWhatWasAskedAndWhy) {
    const canwire::Error plain(errc::not_open, "cannot send on channel 0 of device 47/0");
    EXPECT_EQ(std::string(plain.what()), "cannot send on channel 0 of device 47/0: the device is not open");
    EXPECT_STREQ(plain.reason(), "");
    EXPECT_EQ(plain.code(), errc::not_open);
    const canwire::Error linked(errc::refused, "cannot start channel 0 of device 47/0",
                                "connection refused by 127.0.0.1:4001");
    EXPECT_EQ(std::string(linked.what()),
              "cannot start channel 0 of device 47/0: connection refused by 127.0.0.1:4001");
    EXPECT_STREQ(linked.reason(), "connection refused by 127.0.0.1:4001");
    EXPECT_TRUE(linked.code() == std::errc::connection_refused);
    const canwire::Error copy = linked;  // copying never throws
    EXPECT_STREQ(copy.what(), linked.what());
    try {
        throw linked;
    } catch (const std::system_error& e) {  // caught as what it derives from
        EXPECT_EQ(e.code(), errc::refused);
    }
}

// ---------------------------------------------------------------------------
// Frames.

template <class Call>
std::error_code ThrownCode(Call&& call) {
    // Runs the call and turns a thrown canwire::Error into its code. An exception of another type
    // is not caught here and fails the test that made the call.
    try {
        call();
    } catch (const canwire::Error& e) {
        return e.code();
    }
    // An empty code tests false, so callers read it as "did not throw".
    return {};
}

// The rows stand on both sides of each limit: 0x7FF for a standard id (11 bits), 0x1FFFFFFF for an
// extended one (29 bits) and 8 for the length. The id 0x800 shows that the limit follows the
// format: refused as standard, accepted as extended.
TEST(CxxAcceptanceFrame, ConstructorsCheckWhatACanFrameCarries) {
    // Nine real bytes, so the row that passes a pointer with a length of 9 names memory that
    // exists and is refused for its length alone.
    const std::uint8_t nine[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    struct Row {
        const char* what;
        // The construction is wrapped in a function so that it runs inside ThrownCode, under the
        // trace of its row, and does not throw while the table is being built.
        std::function<void()> make;
        bool refused;
    };
    const Row rows[] = {
        {"standard 0x7FF", [] { (void)Frame{0x7FF, {}}; }, false},
        {"standard 0x800", [] { (void)Frame{0x800, {}}; }, true},
        {"extended 0x1FFFFFFF", [] { (void)Frame{0x1FFFFFFF, {}, Format::Extended}; }, false},
        {"extended 0x20000000", [] { (void)Frame{0x20000000, {}, Format::Extended}; }, true},
        {"extended 0xFFFFFFFF", [] { (void)Frame{0xFFFFFFFFu, {}, Format::Extended}; }, true},
        {"8 bytes", [] { (void)Frame{0x1, {1, 2, 3, 4, 5, 6, 7, 8}}; }, false},
        {"9 bytes", [] { (void)Frame{0x1, {1, 2, 3, 4, 5, 6, 7, 8, 9}}; }, true},
        {"9 bytes by pointer", [&] { (void)Frame(0x1, nine, 9); }, true},
        {"8 bytes by pointer", [&] { (void)Frame(0x1, nine, 8); }, false},
        {"remote of 8", [] { (void)Frame::remote_request(0x1, 8); }, false},
        {"remote of 9", [] { (void)Frame::remote_request(0x1, 9); }, true},
        {"remote id 0x800", [] { (void)Frame::remote_request(0x800, 1); }, true},
        {"set_id 0x800", [] { Frame f; f.set_id(0x800); }, true},
        {"set_id 0x800 extended", [] { Frame f; f.set_id(0x800, Format::Extended); }, false},
        {"set_data 9", [] { Frame f; f.set_data({1, 2, 3, 4, 5, 6, 7, 8, 9}); }, true},
        {"set_data 0", [] { Frame f; f.set_data({}); }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::error_code code = ThrownCode(row.make);
        if (row.refused) {
            EXPECT_EQ(code, errc::invalid_frame);
            EXPECT_TRUE(code == std::errc::invalid_argument);
        } else {
            EXPECT_FALSE(code);
        }
    }
}

// Follows frames through the accessors and the setters. A remote frame has a length but no bytes,
// so length() and data().size() may differ; the same is true of a record whose stored length is
// above 8.
TEST(CxxAcceptanceFrame, AccessorsOfBuiltFrames) {
    const Frame standard{0x123, {0x11, 0x22}};
    EXPECT_EQ(standard.id(), 0x123u);
    EXPECT_EQ(standard.format(), Format::Standard);
    EXPECT_FALSE(standard.extended());
    EXPECT_FALSE(standard.remote());
    EXPECT_EQ(standard.length(), 2);
    const canwire::DataView bytes = standard.data();
    ASSERT_EQ(bytes.size(), 2u);
    EXPECT_FALSE(bytes.empty());
    EXPECT_EQ(bytes[0], 0x11);
    EXPECT_EQ(bytes[1], 0x22);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), (std::vector<std::uint8_t>{0x11, 0x22}));
    // The same address proves that nothing was copied: the view is valid as long as the frame is,
    // and shows later changes to its bytes.
    EXPECT_EQ(bytes.data(), standard.raw().data) << "the view is into the frame";
    EXPECT_FALSE(standard.has_timestamp());
    EXPECT_FALSE(standard.marker());

    const Frame extended{0x1ABCDEF, {0x01}, Format::Extended};
    EXPECT_EQ(extended.format(), Format::Extended);
    EXPECT_TRUE(extended.extended());
    EXPECT_EQ(extended.raw().isExtended, 1);

    const Frame remote = Frame::remote_request(0x123, 3);
    EXPECT_TRUE(remote.remote());
    EXPECT_EQ(remote.length(), 3);
    EXPECT_TRUE(remote.data().empty()) << "a remote frame carries no bytes";

    Frame changed = remote;
    // Setting data turns a remote frame into a data frame and replaces its length, here 3 becoming
    // 1. The set_id() that follows leaves the data alone, which is why the text ends in a single
    // AA.
    changed.set_data({0xAA});
    EXPECT_FALSE(changed.remote());
    EXPECT_EQ(changed.length(), 1);
    changed.set_id(0x1FFFFFFF, Format::Extended);
    EXPECT_EQ(changed.to_string(), "1FFFFFFF#AA");

    const Frame empty;
    EXPECT_EQ(empty.id(), 0u);
    EXPECT_EQ(empty.length(), 0);
    EXPECT_TRUE(empty.data().empty());

    // A record taken as it is: a length above 8 shows the 8 bytes held.
    ::CanFrame record{};
    record.id = 0x10;
    record.length = 12;
    for (int i = 0; i < 8; ++i) record.data[i] = static_cast<std::uint8_t>(i);
    const Frame odd(record);
    EXPECT_EQ(odd.length(), 12);
    // length() reports the stored 12 unchanged, while the view is cut to the 8 bytes the record
    // holds, so a loop over data() stays inside the array.
    EXPECT_EQ(odd.data().size(), 8u);

    // raw(): a reference into a frame, a copy of a temporary's record.
    Frame mutable_frame{0x5, {1}};
    // std::as_const selects the const overload; both overloads must lead to the same record, so
    // that a write through one is seen through the other.
    EXPECT_EQ(&mutable_frame.raw(), &std::as_const(mutable_frame).raw());
    mutable_frame.raw().timestamp = 77;
    EXPECT_EQ(mutable_frame.timestamp(), 77u);
    const ::CanFrame copy = Frame{0x6, {2}}.raw();
    EXPECT_EQ(copy.id, 6u);
    EXPECT_EQ(copy.data[0], 2);
    Frame array[2] = {Frame{0x1, {}}, Frame{0x2, {}}};
    // Reads the second element through the record pointer: this works only because a Frame is
    // exactly as large as its record, which the size assertion near the top guards.
    EXPECT_EQ(Frame::to_raw(array)[1].id, 2u);
    EXPECT_EQ(static_cast<const void*>(Frame::to_raw(array)), static_cast<const void*>(array));
}

// Two frames are equal when id, format, remote flag, length, marker state and the bytes within the
// length agree. Reception details such as the stamp do not count, which lets the live tests below
// compare a stamped echo directly with the frame that was sent.
TEST(CxxAcceptanceFrame, EqualityIsTheFrameOnTheBus) {
    Frame a{0x123, {0x11, 0x22}};
    Frame b = a;
    b.raw().timestamp = 999;
    b.raw().hasTimestamp = 1;
    b.raw().data[5] = 0x55;  // beyond the length
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    EXPECT_NE(a, (Frame{0x123, {0x11, 0x23}}));
    EXPECT_NE(a, (Frame{0x124, {0x11, 0x22}}));
    // The same number in the other format is another frame on the bus, so the format takes part in
    // the comparison.
    EXPECT_NE(a, (Frame{0x123, {0x11, 0x22}, Format::Extended}));
    EXPECT_NE(a, (Frame{0x123, {0x11}}));
    // Both have id 0x123 and length 2, and the data bytes are zero; only the remote flag tells
    // them apart.
    EXPECT_NE(Frame::remote_request(0x123, 2), (Frame{0x123, {0, 0}}));
    EXPECT_NE(Frame::remote_request(0x123, 2), Frame::remote_request(0x123, 3));
    Frame marker;
    marker.raw().reserved[0] = 1;
    EXPECT_TRUE(marker.marker());
    // A marker has the same zero id and length as an empty frame, so equality must look at the
    // marker as well; otherwise a marker in the queue would pass for an empty frame.
    EXPECT_NE(marker, Frame{});
}

// A frame and its cansend text. Some tests use a row in both directions, others only for parsing,
// where several texts may stand for one frame.
struct TextRow {
    Frame frame;
    const char* text;
};

// The number of id digits carries the format: three for standard, eight for extended. That is how
// an extended frame with id 0 ("00000000#00") stays distinct from a standard one ("000#") when its
// text is read back.
TEST(CxxAcceptanceFrame, ToStringAndParseAreInverses) {
    const TextRow rows[] = {
        {Frame{0x123, {0x11, 0x22}}, "123#1122"},
        {Frame{0x1ABCDEF, {0x01}, Format::Extended}, "01ABCDEF#01"},
        {Frame::remote_request(0x123, 3), "123#R3"},
        {Frame::remote_request(0x123), "123#R"},
        {Frame::remote_request(0x7FF, 8), "7FF#R8"},
        {Frame::remote_request(0x1ABCDEF, 2, Format::Extended), "01ABCDEF#R2"},
        {Frame{0x12345678, {}, Format::Extended}, "12345678#"},
        {Frame{0x000, {}}, "000#"},
        {Frame{0x7FF, {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x23, 0x45, 0x67}}, "7FF#DEADBEEF01234567"},
        {Frame{0x0, {0x00}, Format::Extended}, "00000000#00"},
        {Frame{0x1FFFFFFF, {0xab, 0xcd}, Format::Extended}, "1FFFFFFF#ABCD"},
        {Frame{0x00A, {0x0a}}, "00A#0A"},
    };
    for (const TextRow& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(row.frame.to_string(), row.text);
        std::ostringstream out;
        out << row.frame;
        EXPECT_EQ(out.str(), row.text);
        EXPECT_EQ(Frame::parse(row.text), row.frame);
        // Also goes from text to frame to text, using the text just written, so both directions
        // are covered even if one table entry were spelled in another accepted way.
        EXPECT_EQ(Frame::parse(row.frame.to_string()).to_string(), row.text);
        // The code starts out set, so a parse that succeeds without clearing it is noticed.
        std::error_code ec = errc::not_open;  // cleared on success
        EXPECT_EQ(Frame::parse(row.text, ec), row.frame);
        EXPECT_FALSE(ec);
    }
    // Every shape: ids at the edges, every length, data and remote.
    const std::uint32_t standardIds[] = {0x000, 0x001, 0x100, 0x7FE, 0x7FF};
    // The first two ids would fit the standard format. They check that a small extended id is
    // still written with eight digits and comes back as extended.
    const std::uint32_t extendedIds[] = {0x0, 0x7FF, 0x800, 0x1000000, 0x1FFFFFFF};
    const std::uint8_t bytes[8] = {0x00, 0xFF, 0x10, 0x0F, 0xA5, 0x5A, 0x01, 0x80};
    int checked = 0;
    for (int extended = 0; extended < 2; ++extended) {
        // The conditional yields one array type only because both lists have five entries; a list
        // of another length would not compile here and would also change the count checked at the
        // end.
        for (std::uint32_t id : extended ? extendedIds : standardIds) {
            const Format format = extended ? Format::Extended : Format::Standard;
            for (std::size_t n = 0; n <= 8; ++n) {
                const Frame data(id, bytes, n, format);
                // A length of 0 is written as a plain R without a digit, so the text reads back as
                // the same remote frame.
                const Frame remote = Frame::remote_request(id, static_cast<std::uint8_t>(n), format);
                EXPECT_EQ(Frame::parse(data.to_string()), data) << data.to_string();
                EXPECT_EQ(Frame::parse(remote.to_string()), remote) << remote.to_string();
                EXPECT_EQ(data.to_string().find('#'), extended ? 8u : 3u);
                checked += 2;
            }
        }
    }
    // Two formats, five ids, nine lengths (0 to 8) and two kinds of frame make 180. The count
    // shows that the loops really ran over all of them.
    EXPECT_EQ(checked, 2 * 2 * 5 * 9);
}

// These texts are accepted but are not what to_string() writes, which uses upper case and no dots.
// Dots may stand between some bytes and be missing between others, as in "0102.0304.05060708".
TEST(CxxAcceptanceFrame, ParseTakesEitherCaseAndDotsBetweenBytes) {
    const TextRow rows[] = {
        {Frame{0x123, {0x11, 0x22}}, "123#11.22"},
        {Frame{0x12345678, {0x11, 0x22}, Format::Extended}, "12345678#11.22"},
        {Frame{0x7AB, {0xCD, 0xEF}}, "7ab#cdef"},
        {Frame{0x7AB, {0xCD, 0xEF}}, "7aB#Cd.eF"},
        {Frame{0x1, {1, 2, 3, 4, 5, 6, 7, 8}}, "001#01.02.03.04.05.06.07.08"},
        {Frame{0x1, {1, 2, 3, 4, 5, 6, 7, 8}}, "001#0102.0304.05060708"},
    };
    for (const TextRow& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(Frame::parse(row.text), row.frame);
    }
}

// Each text breaks one rule or more: an id not of three or eight hex digits, an id above its
// format's limit ("800#", "20000000#"), a half byte ("123#1"), a dot not between two bytes, a
// remote length above 8, more than 8 bytes, or stray characters such as a space or line feed.
TEST(CxxAcceptanceFrame, ParseRefusesAnythingElse) {
    const char* refused[] = {
        "",           "123",         "#",           "#11",           "12#11",        "1234#11",
        "1234567#11", "123456789#11", "800#",       "20000000#",      "FFFFFFFF#",    "123##",
        "123##011",   "123#1",        "123#112",    "123#.11",       "123#11.",      "123#11..22",
        "123#.",      "123#R9",       "123#R10",    "123#RR",        "123#R-",       "123#G1",
        "G23#11",     " 123#11",      "123#11 ",    "123 #11",       "123#11\n",     "123#112233445566778899",
        "123#11223344556677889",      "1x3#11",     "123#0x11",      "-12#11",       "123#11#22",
    };
    for (const char* text : refused) {
        SCOPED_TRACE(std::string("'") + text + "'");
        std::error_code ec;
        const Frame frame = Frame::parse(text, ec);
        EXPECT_EQ(ec, errc::invalid_frame);
        EXPECT_TRUE(ec == std::errc::invalid_argument);
        // A failed parse hands back a default frame, so a caller who looks at the result before
        // the code does not see a half-read id.
        EXPECT_EQ(frame, Frame{});
        try {
            (void)Frame::parse(text);
            // Reached only when nothing was thrown. ADD_FAILURE records the failure without ending
            // the test, so the remaining texts are still tried.
            ADD_FAILURE() << "parsed";
        } catch (const canwire::Error& e) {
            EXPECT_EQ(e.code(), errc::invalid_frame);
            EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
            EXPECT_STRNE(e.reason(), "");
        }
    }
}

// ---------------------------------------------------------------------------
// Records.

TEST(CxxAcceptanceRecords, ModelsAndTheClockMapping) {
    // These numbers are the C interface's device types. They also appear in error texts, where
    // "device 47/3" is model 47 with index 3, so changing them would change both.
    EXPECT_EQ(static_cast<std::uint32_t>(Model::TwoChannel), 36u);
    EXPECT_EQ(static_cast<std::uint32_t>(Model::FourChannel), 47u);
    EXPECT_EQ(canwire::channel_count(Model::TwoChannel), 2u);
    EXPECT_EQ(canwire::channel_count(Model::FourChannel), 4u);
    EXPECT_EQ(static_cast<int>(WorkMode::Client), 0);
    EXPECT_EQ(static_cast<int>(WorkMode::Server), 1);

    canwire::ClockSync sync;
    sync.device_stamp = 1000;
    sync.host_time = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    // Ten ticks make one millisecond, so a tick is 100 microseconds. A stamp before the reference
    // maps to an earlier time, as the next line shows with 990.
    EXPECT_EQ(sync.to_host(1010), sync.host_time + 1ms);
    EXPECT_EQ(sync.to_host(990), sync.host_time - 1ms);
    EXPECT_EQ(sync.to_host(1000), sync.host_time);
    sync.device_stamp = 0xFFFFFFF6u;  // 10 ticks before the wrap
    // The difference is taken modulo 2^32: 0 minus 0xFFFFFFF6 is 10 ticks, so the stamp just after
    // the wrap lies 1 ms later and not days earlier.
    EXPECT_EQ(sync.to_host(0), sync.host_time + 1ms);
    sync.device_stamp = 5;
    // The wrap in the other direction: 0xFFFFFFFB minus 5 is 0xFFFFFFF6, which read as a signed
    // number is -10 ticks, hence 1 ms before the reference.
    EXPECT_EQ(sync.to_host(0xFFFFFFFBu), sync.host_time - 1ms);
    sync.device_stamp = 0;
    sync.drift_ppb = 1'000'000;  // the device's clock runs 0.1 % fast
    // 10000 ticks are 1000 ms on the device's clock. At 1,000,000 parts per billion fast, 0.1 % of
    // that, 1 ms, is taken off, which leaves 999 ms of host time.
    EXPECT_EQ(sync.to_host(10000), sync.host_time + 999ms);

    const canwire::BoardInfo info;
    EXPECT_EQ(info.work_mode, WorkMode::Client);
    const canwire::LinkStatus status;
    EXPECT_EQ(status.state, canwire::LinkState::Stopped);
    EXPECT_FALSE(status.last_error);
}

// ---------------------------------------------------------------------------
// Devices without a device to talk to.

// Each call of a Device in both forms: the code the error_code form sets (and the
// throwing form throws).
struct DeviceCall {
    const char* name;
    // Both forms of one call with the same arguments. Keeping them side by side lets one loop
    // check that the code reported and the code thrown agree.
    std::function<void(Device&, std::error_code&)> report;
    std::function<void(Device&)> raise;
};

std::vector<DeviceCall> EveryDeviceCall() {
    // The arguments are ones an open device would not refuse for their value, such as 100 ms or
    // port 1, so the state of the device is what decides the result. A new Device method is
    // covered by the not-open checks only once it has a row here.
    return {
        {"set_remote", [](Device& d, std::error_code& ec) { d.set_remote("127.0.0.1", 1, ec); },
         [](Device& d) { d.set_remote("127.0.0.1", 1); }},
        {"set_local_port", [](Device& d, std::error_code& ec) { d.set_local_port(1, ec); },
         [](Device& d) { d.set_local_port(1); }},
        {"set_mode", [](Device& d, std::error_code& ec) { d.set_mode(WorkMode::Server, ec); },
         [](Device& d) { d.set_mode(WorkMode::Server); }},
        {"set_link_timeout", [](Device& d, std::error_code& ec) { d.set_link_timeout(100ms, ec); },
         [](Device& d) { d.set_link_timeout(100ms); }},
        {"set_connect_timeout", [](Device& d, std::error_code& ec) { d.set_connect_timeout(100ms, ec); },
         [](Device& d) { d.set_connect_timeout(100ms); }},
        {"mode", [](Device& d, std::error_code& ec) { (void)d.mode(ec); }, [](Device& d) { (void)d.mode(); }},
        {"remote_address", [](Device& d, std::error_code& ec) { (void)d.remote_address(ec); },
         [](Device& d) { (void)d.remote_address(); }},
        {"remote_port", [](Device& d, std::error_code& ec) { (void)d.remote_port(ec); },
         [](Device& d) { (void)d.remote_port(); }},
        {"local_port", [](Device& d, std::error_code& ec) { (void)d.local_port(ec); },
         [](Device& d) { (void)d.local_port(); }},
        {"link_timeout", [](Device& d, std::error_code& ec) { (void)d.link_timeout(ec); },
         [](Device& d) { (void)d.link_timeout(); }},
        {"connect_timeout", [](Device& d, std::error_code& ec) { (void)d.connect_timeout(ec); },
         [](Device& d) { (void)d.connect_timeout(); }},
        {"start", [](Device& d, std::error_code& ec) { (void)d.start(0, ec); }, [](Device& d) { (void)d.start(0); }},
        {"board_info", [](Device& d, std::error_code& ec) { (void)d.board_info(ec); },
         [](Device& d) { (void)d.board_info(); }},
        {"link_status", [](Device& d, std::error_code& ec) { (void)d.link_status(ec); },
         [](Device& d) { (void)d.link_status(); }},
        {"drop_counts", [](Device& d, std::error_code& ec) { (void)d.drop_counts(ec); },
         [](Device& d) { (void)d.drop_counts(); }},
        {"clock", [](Device& d, std::error_code& ec) { (void)d.clock(0, ec); }, [](Device& d) { (void)d.clock(); }},
        {"reports", [](Device& d, std::error_code& ec) { (void)d.reports(ec); },
         [](Device& d) { (void)d.reports(); }},
        {"peers", [](Device& d, std::error_code& ec) { (void)d.peers(ec); }, [](Device& d) { (void)d.peers(); }},
        {"drop_peer", [](Device& d, std::error_code& ec) { d.drop_peer(canwire::Peer{}, ec); },
         [](Device& d) { d.drop_peer(canwire::Peer{}); }},
    };
}

// Shared by the three ways a Device can be empty: never opened, moved from, and closed. A caller
// must be able to treat them alike, so the code, its condition and the wording are checked the
// same way for each.
void ExpectEveryCallNotOpen(Device& device) {
    EXPECT_FALSE(device.is_open());
    EXPECT_FALSE(static_cast<bool>(device));
    for (const DeviceCall& call : EveryDeviceCall()) {
        SCOPED_TRACE(call.name);
        // Starts with an unrelated code, so a call that returned without touching the error_code
        // would show as rejected instead of passing.
        std::error_code ec = errc::rejected;
        call.report(device, ec);
        EXPECT_EQ(ec, errc::not_open);
        EXPECT_TRUE(ec == std::errc::bad_file_descriptor);
        try {
            call.raise(device);
            ADD_FAILURE() << "did not throw";
        } catch (const canwire::Error& e) {
            // "what was asked: why"
            const std::string what = e.what();
            EXPECT_EQ(e.code(), errc::not_open);
            EXPECT_EQ(what.rfind("cannot ", 0), 0u) << what;
            EXPECT_NE(what.find(" device "), std::string::npos) << what;
            const std::string why = ": the device is not open";
            // Checks that the text ends in the cause. The std::min keeps the start position at 0
            // when the text is shorter than the ending; a plain subtraction of unsigned sizes
            // would wrap and make substr throw.
            EXPECT_EQ(what.substr(what.size() - std::min(what.size(), why.size())), why) << what;
        }
    }
    std::error_code ec;
    device.close(ec);
    // The error_code form says there was nothing to close; the form without one, on the next line,
    // stays silent because it cannot report.
    EXPECT_EQ(ec, errc::not_open);
    device.close();  // nothing to close, nothing happens
}

TEST(CxxAcceptanceDevice, EveryCallOfADeviceThatIsNotOpenSaysNotOpen) {
    {
        SCOPED_TRACE("never opened");
        Device device;
        ExpectEveryCallNotOpen(device);
    }
    {
        SCOPED_TRACE("moved from");
        // The move hands the open device to taker. Both objects are alive during the check, which
        // shows that calls through the emptied one do not reach the device taker now holds.
        Device device{Model::TwoChannel, 11};
        Device taker = std::move(device);
        EXPECT_TRUE(taker.is_open());
        ExpectEveryCallNotOpen(device);  // NOLINT(bugprone-use-after-move): documented state
    }
    {
        SCOPED_TRACE("closed");
        Device device{Model::FourChannel, 12};
        std::error_code ec = errc::rejected;
        device.close(ec);
        EXPECT_FALSE(ec);
        ExpectEveryCallNotOpen(device);
    }
}

TEST(CxxAcceptanceDevice, OneDevicePerModelAndIndex) {
    Device first{Model::FourChannel, 3};
    EXPECT_TRUE(first.is_open());
    EXPECT_EQ(first.model(), Model::FourChannel);
    EXPECT_EQ(first.index(), 3u);
    EXPECT_EQ(first.channel_count(), 4u);
    std::error_code ec;
    // The error_code constructor does not throw: it leaves an empty Device, and its destruction
    // must not close the device that first still holds.
    Device second{Model::FourChannel, 3, ec};
    EXPECT_EQ(ec, errc::already_open);
    EXPECT_TRUE(ec == std::errc::device_or_resource_busy);
    EXPECT_FALSE(second.is_open());
    try {
        Device third{Model::FourChannel, 3};
        ADD_FAILURE() << "opened twice";
    } catch (const canwire::Error& e) {
        EXPECT_EQ(e.code(), errc::already_open);
        EXPECT_EQ(std::string(e.what()).rfind("cannot open device 47/3: ", 0), 0u) << e.what();
    }
    Device other_model{Model::TwoChannel, 3, ec};  // another model is another device
    EXPECT_FALSE(ec);
    EXPECT_EQ(other_model.channel_count(), 2u);
    Device other_index{Model::FourChannel, 4, ec};
    EXPECT_FALSE(ec);
    // The library tells devices apart by the low 16 bits of the index.
    Device alias{Model::FourChannel, 0x10003, ec};
    // 0x10003 has the low 16 bits 0x0003, so it names device 47/3, which is still open at this
    // point.
    EXPECT_EQ(ec, errc::already_open);

    // Closing makes the device free again, as does a move onto its Device.
    first.close();
    Device again{Model::FourChannel, 3, ec};
    EXPECT_FALSE(ec);
    // The right side is opened first and then moved in, so 47/3 and 47/5 are briefly open
    // together. The assignment must close 47/3, or the reopening two lines below would report
    // already_open.
    again = Device{Model::FourChannel, 5};  // closes 47/3
    EXPECT_EQ(again.index(), 5u);
    Device reopened{Model::FourChannel, 3, ec};
    EXPECT_FALSE(ec) << "the Device moved onto did not close what it held";
    std::vector<Device> many;
    many.push_back(std::move(reopened));
    // Growing the vector may move the first Device to new storage. Both must still be open
    // afterwards, so the emptied original may not close the device when it is destroyed.
    many.emplace_back(Model::FourChannel, 6);
    EXPECT_TRUE(many[0].is_open() && many[1].is_open());
}

TEST(CxxAcceptanceDevice, DefaultsAndSettingsReadBack) {
    Device device{Model::TwoChannel, 20};
    EXPECT_EQ(device.mode(), WorkMode::Client);
    // An unset address reads back as empty text and an unset port as 0. The setting is not checked
    // until a start, where the empty address is reported as a bad address.
    EXPECT_EQ(device.remote_address(), "");
    EXPECT_EQ(device.remote_port(), 0);
    EXPECT_EQ(device.local_port(), 0);
    EXPECT_EQ(device.link_timeout(), 2500ms);
    EXPECT_EQ(device.connect_timeout(), 3000ms);

    std::error_code ec = errc::rejected;
    device.set_remote("192.168.1.10", 4001, ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(device.remote_address(ec), "192.168.1.10");
    EXPECT_FALSE(ec);
    EXPECT_EQ(device.remote_port(), 4001);
    device.set_remote("10.0.0.1", 65535);
    EXPECT_EQ(device.remote_address(), "10.0.0.1");
    EXPECT_EQ(device.remote_port(), 65535);
    device.set_local_port(5000);
    EXPECT_EQ(device.local_port(ec), 5000);
    device.set_mode(WorkMode::Server, ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(device.mode(ec), WorkMode::Server);
    EXPECT_EQ(device.board_info().work_mode, WorkMode::Server) << "board information shows the mode at once";
    device.set_mode(WorkMode::Client);
    EXPECT_EQ(device.mode(), WorkMode::Client);
    EXPECT_EQ(device.board_info().work_mode, WorkMode::Client);

    // The address is kept as given (it is read when a connection is made), up to 63
    // characters; longer text is refused as a value.
    const std::string longest(63, '1');
    // At this stage the library checks the length and not the form: 63 digits are no usable
    // address, yet they are stored and read back. Whether the text is an address is decided at the
    // start.
    device.set_remote(longest, 1);
    EXPECT_EQ(device.remote_address(), longest);
    // One character more is refused, and the setting must keep its earlier value: the text is
    // neither cut to 63 characters nor cleared.
    device.set_remote(std::string(64, '1'), 2, ec);
    EXPECT_EQ(ec, errc::rejected);
    EXPECT_EQ(device.remote_address(), longest) << "a refused address changed the setting";
    EXPECT_EQ(ThrownCode([&] { device.set_remote(std::string(200, 'x'), 3); }), errc::rejected);
}

// A timeout setting, both directions.
struct TimeoutSetting {
    const char* name;
    // The setter's name is overloaded, and the type of each member pointer picks the form: set
    // takes the one with an error_code, raise the throwing one. Since noexcept is part of a
    // function's type in C++17, a setter that lost it would no longer fit here.
    void (Device::*set)(std::chrono::milliseconds, std::error_code&) noexcept;
    void (Device::*raise)(std::chrono::milliseconds);
    std::chrono::milliseconds (Device::*get)() const;
};

TEST(CxxAcceptanceDevice, AClosedDeviceForgetsItsSettings) {
    {
        // The device closes at the end of this block. The one opened after it has the same model
        // and index, so a setting kept by the library under that pair would show up in the reads
        // that follow.
        Device device{Model::TwoChannel, 24};
        device.set_link_timeout(1234ms);
        device.set_remote("10.1.2.3", 99);
        device.set_mode(WorkMode::Server);
    }
    Device device{Model::TwoChannel, 24};
    EXPECT_EQ(device.link_timeout(), 2500ms);
    EXPECT_EQ(device.remote_address(), "");
    EXPECT_EQ(device.remote_port(), 0);
    EXPECT_EQ(device.mode(), WorkMode::Client);
    // Any work mode but 1 is client mode, also one a C caller stored.
    for (std::int32_t raw : {0, 2, -1, 5}) {
        SCOPED_TRACE(raw);
        // Written through the C interface to the same device, 36/24, because the C++ enumeration
        // offers only the two modes. The C++ side must still map an odd stored number to one of
        // them.
        ASSERT_EQ(VCI_SetReference(36, 24, 0, CANWIRE_REF_WORK_MODE, &raw), 1u);
        EXPECT_EQ(device.mode(), WorkMode::Client);
    }
}

// Both timeouts accept 1 to 600000 ms, which is ten minutes. Before each value the setting is put
// to 777 ms, a value that is not in the table, so afterwards one can tell whether a refused value
// left it alone.
TEST(CxxAcceptanceDevice, TimeoutsFrom1To600000AndNothingElse) {
    const TimeoutSetting settings[] = {
        {"link timeout", &Device::set_link_timeout, &Device::set_link_timeout, &Device::link_timeout},
        {"connect timeout", &Device::set_connect_timeout, &Device::set_connect_timeout, &Device::connect_timeout},
    };
    struct Value {
        std::chrono::milliseconds ms;
        bool taken;
    };
    // The large values guard the conversion to the library's 32-bit setting: 0x100000001 cut to 32
    // bits would be 1 and look valid. The range must therefore be checked before the value is
    // narrowed, and the extremes of the type must not overflow on the way.
    const Value values[] = {
        {0ms, false},      {1ms, true},       {600000ms, true},    {600001ms, false},
        {-5ms, false},     {-1ms, false},     {4321ms, true},      {10min, true},
        {10min + 1ms, false}, {std::chrono::milliseconds(0x100000001LL), false},
        {std::chrono::milliseconds(0xFFFFFFFFLL), false},       {std::chrono::milliseconds::min(), false},
        {std::chrono::milliseconds::max(), false},
    };
    Device device{Model::TwoChannel, 21};
    for (const TimeoutSetting& setting : settings) {
        for (const Value& value : values) {
            SCOPED_TRACE(std::string(setting.name) + " " + std::to_string(value.ms.count()) + " ms");
            (device.*setting.raise)(777ms);
            // Set beforehand, so that a setter which accepts the value must also clear the code.
            std::error_code ec = errc::not_open;
            (device.*setting.set)(value.ms, ec);
            if (value.taken) {
                EXPECT_FALSE(ec);
                EXPECT_EQ((device.*setting.get)(), value.ms);
            } else {
                EXPECT_EQ(ec, errc::rejected) << ec.message();
                EXPECT_TRUE(ec == std::errc::invalid_argument);
                // A value out of range must not look like a setting the library does not know; a
                // host might otherwise give up on the setting altogether.
                EXPECT_FALSE(ec == errc::unsupported);
                EXPECT_EQ((device.*setting.get)(), 777ms) << "a refused value changed the setting";
                try {
                    (device.*setting.raise)(value.ms);
                    ADD_FAILURE() << "taken";
                } catch (const canwire::Error& e) {
                    EXPECT_EQ(e.code(), errc::rejected);
                    EXPECT_EQ(std::string(e.what()).rfind(std::string("cannot set the ") + setting.name +
                                                              " of device 36/21: ", 0),
                              0u)
                        << e.what();
                }
            }
        }
    }
}

// On an open device without a started channel most reads succeed and give empty or zero results.
// The clock mapping and dropping a peer are different: they need something that does not exist
// yet, and say so.
TEST(CxxAcceptanceDevice, ReadsOfAnIdleDevice) {
    Device device{Model::FourChannel, 22};
    std::error_code ec = errc::rejected;
    const canwire::BoardInfo info = device.board_info(ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(info.channel_count, 4u);
    EXPECT_EQ(info.raw.channelCount, 4u);
    EXPECT_EQ(info.peer, "");
    EXPECT_LE(info.serial.size(), 20u);
    EXPECT_EQ(info.work_mode, WorkMode::Client);

    const canwire::LinkStatus status = device.link_status(ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(status.state, canwire::LinkState::Stopped);
    EXPECT_FALSE(status.last_error);
    EXPECT_EQ(status.connections_made, 0u);
    EXPECT_EQ(status.devices_connected, 0u);

    EXPECT_EQ(device.drop_counts(ec), (std::array<std::uint32_t, 4>{}));
    EXPECT_FALSE(ec);
    EXPECT_TRUE(device.reports(ec).empty());
    EXPECT_FALSE(ec);
    EXPECT_TRUE(device.peers(ec).empty()) << "no peers in client mode";
    EXPECT_FALSE(ec);

    (void)device.clock(0, ec);
    EXPECT_EQ(ec, errc::not_connected) << "no mapping without a connection";
    EXPECT_EQ(ThrownCode([&] { (void)device.clock(); }), errc::not_connected);
    // The peer is made up. In client mode the list is empty, so its handle matches nothing and the
    // answer is no_such_peer, not a complaint about the mode.
    device.drop_peer(canwire::Peer{"127.0.0.1", 1, 12345}, ec);
    EXPECT_EQ(ec, errc::no_such_peer);
    EXPECT_TRUE(ec == std::errc::no_such_device_or_address);
}

TEST(CxxAcceptanceDevice, StartsThatFailSayWhy) {
    Device device{Model::TwoChannel, 23};
    std::error_code ec;
    // The model has two channels, so 2 is the first number past the end. No address is set yet,
    // and still the code is invalid_channel: the channel number is judged before any connection is
    // tried.
    for (std::uint32_t n : {2u, 3u, 4u, 100u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(n);
        const Channel channel = device.start(n, ec);
        EXPECT_EQ(ec, errc::invalid_channel);
        EXPECT_FALSE(channel.started());
        EXPECT_EQ(ThrownCode([&] { (void)device.start(n); }), errc::invalid_channel);
    }
    // No address set: the start fails with the link's own cause and reason.
    {
        const Channel channel = device.start(0, ec);
        EXPECT_EQ(ec, errc::bad_address);
        EXPECT_TRUE(ec == std::errc::invalid_argument);
        EXPECT_FALSE(channel);
        try {
            (void)device.start(1);
            ADD_FAILURE() << "started";
        } catch (const canwire::Error& e) {
            EXPECT_EQ(e.code(), errc::bad_address);
            EXPECT_STREQ(e.reason(), "bad address ''");
            EXPECT_EQ(std::string(e.what()), "cannot start channel 1 of device 36/23: bad address ''");
        }
        // The cause remains readable after the failed start, so a host that did not keep the
        // exception can still ask why.
        const canwire::LinkStatus status = device.link_status();
        EXPECT_EQ(status.last_error, errc::bad_address);
        EXPECT_EQ(status.reason, "bad address ''");
    }
    // An address the library cannot use is refused at the start, named in the reason.
    for (const char* text : {"1.2.3", "127.1", "localhost", "256.0.0.1", "127.0.0.1 "}) {
        SCOPED_TRACE(text);
        // The address changes after a failed start and the next reason must name the new text, so
        // a failed start may not leave the former address in use for the following one.
        device.set_remote(text, 4001);
        const Channel channel = device.start(0, ec);
        EXPECT_EQ(ec, errc::bad_address);
        EXPECT_EQ(device.link_status().reason, std::string("bad address '") + text + "'");
    }
    // Nobody listens at the address: refused, with the address in the reason.
    const std::uint16_t port = PickFreePort();
    ASSERT_NE(port, 0);
    device.set_remote("127.0.0.1", port);
    const std::string reason = "connection refused by 127.0.0.1:" + std::to_string(port);
    {
        const Channel channel = device.start(0, ec);
        EXPECT_EQ(ec, errc::refused);
        EXPECT_TRUE(ec == std::errc::connection_refused);
        try {
            (void)device.start(0);
            ADD_FAILURE() << "started";
        } catch (const canwire::Error& e) {
            // The same cause is visible in three places: the code, the reason of the exception and
            // the link status. They are compared with one string, so they cannot drift apart
            // unnoticed.
            EXPECT_EQ(e.code(), errc::refused);
            EXPECT_EQ(e.reason(), reason);
            EXPECT_EQ(std::string(e.what()), "cannot start channel 0 of device 36/23: " + reason);
        }
        EXPECT_EQ(device.link_status().reason, reason);
    }
    // A failed start leaves nothing held: the device closes and opens again.
    device.close();
    Device again{Model::TwoChannel, 23, ec};
    EXPECT_FALSE(ec);
}

// ---------------------------------------------------------------------------
// Against the simulated device.

// The canwire-sim engine on a thread of its own, stopped on destruction.
class SimDevice {
public:
    // The simulator is bound to the stop flag here and its thread starts only if Start()
    // succeeded. Otherwise the object exists without a runner, and tests check Started() before
    // they use the port.
    explicit SimDevice(const sim::SimOptions& options) : simulator(options, stop, nullptr, nullptr) {
        std::string error;
        started = simulator.Start(error);
        if (started) runner = std::thread([this] { simulator.Run(); });
    }
    ~SimDevice() { Stop(); }
    SimDevice(const SimDevice&) = delete;
    SimDevice& operator=(const SimDevice&) = delete;

    bool Started() const { return started; }
    std::uint16_t Port() const { return simulator.Port(); }
    // Raises the flag and waits for the thread, so no simulator code runs after it returns. It may
    // be called more than once: after the first join the thread is no longer joinable, which lets
    // a test stop the device early and leave the destructor to run as usual.
    void Stop() {
        stop.store(true);
        if (runner.joinable()) runner.join();
    }

private:
    // Must be declared before the simulator, which is constructed with it: members are built in
    // the order of declaration and destroyed in reverse, so the flag outlives its user.
    std::atomic<bool> stop{false};
    sim::Simulator simulator;
    bool started = false;
    std::thread runner;
};

sim::SimOptions Listening(std::uint32_t channels = 4) {
    sim::SimOptions options;
    options.channelCount = channels;
    return options;
}

// A simulated device of these options, and a client Device `index` of it with
// channel 0 started (the Channel goes first, the simulator last).
struct Connected {
    Connected(const sim::SimOptions& options, std::uint32_t index) : simulator(options) {
        // Leaves device and channel empty when the simulator did not start. Tests assert
        // channel.started() first and so stop there, with no exception out of this constructor.
        if (!simulator.Started()) return;
        device = Device{Model::FourChannel, index};
        device.set_remote("127.0.0.1", simulator.Port());
        channel = device.start(0);
    }
    // The order of the members sets the order of teardown, the reverse of this list. With the
    // simulator declared later, the link would be cut while the channel was still started, and the
    // library would begin to reconnect.
    SimDevice simulator;
    Device device;
    Channel channel;
};

// Receives until `count` frames came or `bound` passed; the frames in order.
std::vector<Frame> ReceiveFrames(const Channel& channel, std::size_t count, std::chrono::milliseconds bound = 10s) {
    std::vector<Frame> frames;
    std::array<Frame, 64> rx;
    const auto end = Clock::now() + bound;
    // Each pass waits at most 50 ms, so the bound can be overrun by about that much. The result
    // may be shorter than count after a timeout, or longer, since a pass takes up to 64 queued
    // frames; tests therefore check the size.
    while (frames.size() < count && Clock::now() < end) {
        for (const Frame& frame : channel.receive(rx, 50ms)) frames.push_back(frame);
    }
    return frames;
}

class CxxAcceptanceLive : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so the bodies can use the
    // simulator's port without checking.
    void SetUp() override { ASSERT_TRUE(simulator->Started()); }
    // Gives an open device pointed at the simulator but with no channel started; the connection is
    // made when the test starts one. Each test uses an index of its own, so devices do not
    // collide.
    Device Client(std::uint32_t index, Model model = Model::FourChannel) {
        Device device{model, index};
        device.set_remote("127.0.0.1", simulator->Port());
        return device;
    }
    // Belongs to the fixture, so it is built before the body's Devices and destroyed after them; a
    // Device that goes out of scope can still close its connection in the normal way.
    std::unique_ptr<SimDevice> simulator = std::make_unique<SimDevice>(Listening());
};

// The simulator echoes each frame, which makes the received list a record of what was sent and in
// which order. The test works through one connection step by step, and each part empties the queue
// before the next relies on its count.
TEST_F(CxxAcceptanceLive, SendAndReceiveEveryForm) {
    Device device = Client(30);
    std::error_code ec = errc::rejected;
    const Channel channel = device.start(1, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(channel.started());
    EXPECT_TRUE(static_cast<bool>(channel));
    EXPECT_EQ(channel.number(), 1u);

    // One frame, both forms; the echo equals what was sent.
    const Frame one{0x123, {0x11, 0x22}};
    channel.send(one);
    EXPECT_TRUE(channel.send(Frame::parse("01ABCDEF#R2"), ec));
    EXPECT_FALSE(ec);
    std::vector<Frame> echoes = ReceiveFrames(channel, 2);
    ASSERT_EQ(echoes.size(), 2u);
    EXPECT_EQ(echoes[0], one);
    EXPECT_EQ(echoes[1], Frame::parse("01ABCDEF#R2"));
    EXPECT_TRUE(echoes[0].has_timestamp());
    EXPECT_FALSE(echoes[0].marker());
    EXPECT_EQ(echoes[0].raw().sendMode, 0) << "a received frame comes with send mode 0";
    EXPECT_EQ(echoes[0].connection(), 1) << "the first connection is serial 1";

    // Many frames: a vector, an std::array, a C array, a pointer and a count.
    std::vector<Frame> batch;
    for (std::uint32_t i = 0; i < 150; ++i) batch.emplace_back(i, std::initializer_list<std::uint8_t>{static_cast<std::uint8_t>(i)});
    EXPECT_EQ(channel.send(batch), 150u);
    const std::array<Frame, 3> array{Frame{0x201, {}}, Frame{0x202, {}}, Frame{0x203, {}}};
    EXPECT_EQ(channel.send(array, ec), 3u);
    EXPECT_FALSE(ec);
    const Frame plain[2] = {Frame{0x301, {1}}, Frame{0x302, {2}}};
    EXPECT_EQ(channel.send(plain), 2u);
    // Passes a pointer and a count of 1, so only the first of the two frames goes out; the
    // expected list below accordingly ends with one more copy of plain[0].
    EXPECT_EQ(channel.send(plain, 1, ec), 1u);
    EXPECT_FALSE(ec);
    EXPECT_EQ(channel.send(plain, 0), 0u) << "an empty list sends nothing and does not throw";
    EXPECT_EQ(channel.send(std::vector<Frame>{}, ec), 0u);
    EXPECT_FALSE(ec);
    std::vector<Frame> expected = batch;
    expected.insert(expected.end(), array.begin(), array.end());
    expected.insert(expected.end(), std::begin(plain), std::end(plain));
    expected.push_back(plain[0]);
    // 150 + 3 + 2 + 1 = 156 frames in exactly the order of the sends. The comparison passes
    // although the echoes carry stamps, because equality leaves those out.
    EXPECT_EQ(ReceiveFrames(channel, expected.size()), expected);

    // pending() counts what is queued; a receive of 0 wait takes it at once, at
    // most as many as the buffer holds; clear() empties the queue.
    EXPECT_EQ(channel.send(batch), 150u);
    // The echoes arrive on the library's own thread, so the count is polled until all 150 are
    // queued. After that nothing more comes, and the exact counts below are stable.
    EXPECT_TRUE(Eventually([&] { return channel.pending() == 150; }, 10s)) << channel.pending();
    EXPECT_EQ(channel.pending(ec), 150u);
    EXPECT_FALSE(ec);
    std::array<Frame, 10> small;
    const canwire::FrameView view = channel.receive(small, 0ms, ec);
    EXPECT_FALSE(ec);
    ASSERT_EQ(view.size(), 10u);
    EXPECT_EQ(view.data(), small.data()) << "the view is over the caller's buffer";
    EXPECT_EQ(view.front(), batch[0]);
    EXPECT_EQ(view.back(), batch[9]);
    EXPECT_EQ(view[5], batch[5]);
    EXPECT_EQ(channel.receive(small.data(), 4, 0ms).size(), 4u);
    // 150 queued, less the 10 taken into the array and the 4 taken by pointer and count.
    EXPECT_EQ(channel.pending(), 136u);
    channel.clear();
    EXPECT_EQ(channel.pending(), 0u);
    channel.clear(ec);
    EXPECT_FALSE(ec);
    EXPECT_TRUE(channel.receive(small, 0ms).empty());
    EXPECT_FALSE(channel.read_error(ec).has_value());
    EXPECT_FALSE(ec);

    // A wait with nothing coming lasts about the wait and returns an empty view.
    const auto before = Clock::now();
    EXPECT_TRUE(channel.receive(small, 60ms, ec).empty());
    EXPECT_FALSE(ec);
    // The limit is 10 ms below the wait asked for, to leave room for the granularity of the clock
    // and the scheduler; the test is about not returning at once.
    EXPECT_GE(Clock::now() - before, 50ms);
    // A wait is rounded up to whole 10 ms, never down.
    const auto shortFrom = Clock::now();
    EXPECT_TRUE(channel.receive(small, 1ms).empty());
    // The 1 ms asked for becomes 10 ms; 9 ms allows for clock granularity. If the wait were
    // rounded down it would be 0 and the call would return immediately.
    EXPECT_GE(Clock::now() - shortFrom, 9ms);
    // A full buffer returns before its wait ends.
    EXPECT_EQ(channel.send(array), 3u);
    std::array<Frame, 3> three;
    const auto waitFrom = Clock::now();
    // Only three echoes will come and the buffer holds three, so filling it must end the call. If
    // it waited on, it would last the full 30 s, well over the 20 s allowed.
    EXPECT_EQ(channel.receive(three, 30s).size(), 3u);
    EXPECT_LT(Clock::now() - waitFrom, 20s);

    // Another channel is another queue: channel 1's echoes stay on channel 1.
    const Channel zero = device.start(0);
    EXPECT_EQ(zero.send(array), 3u);
    EXPECT_EQ(ReceiveFrames(zero, 3), std::vector<Frame>(array.begin(), array.end()));
    EXPECT_EQ(channel.pending(), 0u);
}

TEST_F(CxxAcceptanceLive, WhatAConnectedDeviceReports) {
    Device device = Client(31);
    const Channel channel = device.start(0);
    const canwire::LinkStatus status = device.link_status();
    EXPECT_EQ(status.state, canwire::LinkState::Connected);
    EXPECT_EQ(status.connections_made, 1u);
    EXPECT_EQ(status.devices_connected, 1u);
    EXPECT_FALSE(status.last_error);
    EXPECT_GT(status.last_change.time_since_epoch().count(), 0);
    const canwire::BoardInfo info = device.board_info();
    EXPECT_EQ(info.channel_count, 4u);
    EXPECT_EQ(info.work_mode, WorkMode::Client);
    EXPECT_EQ(device.remote_address(), "127.0.0.1");
    EXPECT_EQ(device.remote_port(), simulator->Port());
    std::error_code ec;
    (void)device.clock(0, ec);
    // The link is up, and still the code is not_connected: a mapping needs a stamped frame to
    // start from, and none has been received.
    EXPECT_EQ(ec, errc::not_connected) << "a mapping before any stamped frame came";

    // Once frames came: the primary peer, the clock mapping of the connection, and
    // the host times of what came by it.
    const auto before = std::chrono::system_clock::now();
    // Three frames in two sends. Their echoes bring the stamps the clock needs and let the board
    // information name the peer, both of which are checked only after the frames have been
    // received.
    channel.send(Frame{0x1, {}});
    EXPECT_EQ(channel.send(std::vector<Frame>{Frame{0x2, {}}, Frame{0x3, {}}}), 2u);
    std::vector<Frame> frames = ReceiveFrames(channel, 3);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(device.board_info().peer, "127.0.0.1:" + std::to_string(simulator->Port()));
    // Asking with 0 gives the mapping of the single connection there is, with serial 1; the next
    // line asks for that serial by number and must find the same one.
    EXPECT_EQ(device.clock(0, ec).serial, 1u);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(device.clock(1).serial, 1u);
    EXPECT_LT(device.clock().host_time, std::chrono::system_clock::now() + 5s);
    const auto after = std::chrono::system_clock::now();
    const canwire::FrameView view(frames.data(), frames.size());
    const std::vector<std::chrono::system_clock::time_point> times = channel.host_times(view, ec);
    EXPECT_FALSE(ec);
    ASSERT_EQ(times.size(), 3u);
    for (std::size_t i = 0; i < times.size(); ++i) {
        SCOPED_TRACE(i);
        // Generous bounds: the mapping is the library's estimate, not a clock read.
        EXPECT_GT(times[i], before - 5s);
        EXPECT_LT(times[i], after + 5s);
        if (i > 0) {
            EXPECT_GE(times[i], times[i - 1]) << "the times keep the order of the stamps";
        }
        const auto one = channel.host_time(frames[i]);
        // The later time minus the earlier, so the difference is not negative. The single and the
        // list form may use slightly different estimates if the mapping was refined in between,
        // hence a tolerance and not equality.
        EXPECT_LT(one > times[i] ? one - times[i] : times[i] - one, 1s);
        EXPECT_EQ(channel.connection(frames[i]), 1u);
        EXPECT_EQ(channel.connection(frames[i], ec), 1u);
        EXPECT_FALSE(ec);
        EXPECT_EQ(frames[i].connection(), 1);
    }
    // A frame without a stamp gets the time of the call.
    const auto callFrom = std::chrono::system_clock::now();
    // With no stamp there is nothing to map, so the time of the call is used; it must lie between
    // a clock read before and one after.
    const auto unstamped = channel.host_time(Frame{0x5, {}}, ec);
    EXPECT_FALSE(ec);
    EXPECT_GE(unstamped, callFrom);
    EXPECT_LE(unstamped, std::chrono::system_clock::now());
    EXPECT_TRUE(channel.host_times(canwire::FrameView{}).empty());
    EXPECT_EQ(device.drop_counts(), (std::array<std::uint32_t, 4>{}));
}

TEST(CxxAcceptanceInjections, ErrorEventsReportsAndMarkers) {
    sim::SimOptions options = Listening();
    options.errors.push_back(sim::ErrorEvent{0, 0xE1, 0x01, 0x12, 0x34, 8});
    options.errors.push_back(sim::ErrorEvent{0, 0xE2, 0x00, 0x00, 0x00, 8});
    options.channels = {0, 1, 2, 3};
    options.reports = 3;
    options.markers = 1;
    options.serialTextGiven = true;
    options.serialText = "SIM-0123456789ABCDEFGHIJ";  // 24 characters
    options.startDelayMs = 50;
    options.echo = false;
    Connected connected(options, 32);
    ASSERT_TRUE(connected.channel.started());
    Device& device = connected.device;
    const Channel& channel = connected.channel;

    // The device sends its error events, its reports and then its marker on one
    // connection, and the library queues them in order: once the marker is in, so
    // is the rest. The marker is a frame of its own, mapped to the time of the call.
    std::vector<Frame> frames;
    // The predicate keeps what each poll received, since receive() takes the frames out of the
    // queue. Polling with a wait of 0 leaves the timing to Eventually.
    ASSERT_TRUE(Eventually([&] {
        std::array<Frame, 8> rx;
        for (const Frame& frame : channel.receive(rx, 0ms)) frames.push_back(frame);
        return std::any_of(frames.begin(), frames.end(), [](const Frame& f) { return f.marker(); });
    }, 10s));
    // The search cannot come up empty: the assertion above passed only because a marker is in the
    // list.
    const Frame marker = *std::find_if(frames.begin(), frames.end(), [](const Frame& f) { return f.marker(); });
    const auto callFrom = std::chrono::system_clock::now();
    const auto time = channel.host_time(marker);
    EXPECT_GE(time, callFrom);
    EXPECT_LE(time, std::chrono::system_clock::now());

    // The serial the device sent, cut to 20 bytes.
    EXPECT_EQ(device.board_info().serial, "SIM-0123456789ABCDEF");
    std::error_code ec = errc::rejected;
    const std::vector<::DeviceReport> reports = device.reports(ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(reports.size(), 3u);
    EXPECT_TRUE(device.reports().empty()) << "reports are moved out";
    const std::optional<canwire::ErrorEvent> event = channel.read_error(ec);
    EXPECT_FALSE(ec);
    ASSERT_TRUE(event.has_value());
    // E1 detail 01 is code 0x04, its bytes 3 and 4 the data after the first.
    EXPECT_EQ(*event, (canwire::ErrorEvent{0x04, {0x00, 0x12, 0x34}}));
    EXPECT_NE(*event, canwire::ErrorEvent{});
    // The second (E2, code 0x02) is queued behind it: clear() empties the queue.
    channel.clear();
    // clear() covers the channel's error events as well as its frames. A host that clears a
    // channel before a new exchange does not see an old error afterwards.
    EXPECT_FALSE(channel.read_error(ec).has_value()) << "clear() left an error event";
    EXPECT_FALSE(ec);
    // A Channel that was never started has no queue to ask, so it reports not_open, which differs
    // from the empty result without an error that means "no event queued".
    const std::optional<canwire::ErrorEvent> other = Channel().read_error(ec);
    EXPECT_EQ(ec, errc::not_open);
    EXPECT_FALSE(other.has_value());
}

TEST(CxxAcceptanceReconnect, FramesNameTheConnectionTheyCameBy) {
    sim::SimOptions options = Listening();
    options.generate = true;
    options.rate = 200;
    options.channels = {0};
    // The simulated device ends the connection after a number of frames and the library connects
    // again by itself. The test makes no call to reconnect; it only keeps receiving until a frame
    // carries a later connection number.
    options.dropAfterFrames = 20;
    Connected connected(options, 33);
    ASSERT_TRUE(connected.channel.started());
    Device& device = connected.device;
    const Channel& channel = connected.channel;
    std::vector<Frame> frames;
    std::array<Frame, 64> rx;
    const auto end = Clock::now() + 30s;
    while (Clock::now() < end &&
           std::none_of(frames.begin(), frames.end(), [](const Frame& f) { return f.connection() >= 2; })) {
        for (const Frame& frame : channel.receive(rx, 50ms)) frames.push_back(frame);
    }
    // The loop may also have ended at its 30 s limit, or on a number above 2. Asking for exactly 2
    // shows that the numbers go up by one and that the frames of the second connection were not
    // lost.
    ASSERT_TRUE(std::any_of(frames.begin(), frames.end(), [](const Frame& f) { return f.connection() == 2; }))
        << "no frame of a second connection";
    std::uint16_t last = 1;
    for (const Frame& frame : frames) {
        EXPECT_GE(frame.connection(), last) << "connections go in order";
        // Moves the lower bound along, so the list may go 1, 1, 2, 2 but not back to 1: frames
        // queued from the old connection come out before those of the new one.
        last = frame.connection();
        EXPECT_EQ(channel.connection(frame), frame.connection());
    }
    EXPECT_EQ(frames.front().connection(), 1);
    EXPECT_GE(device.link_status().connections_made, 2u);
}

TEST(CxxAcceptanceReconnect, ALostLinkIsWhyASendFails) {
    Connected connected(Listening(), 34);
    ASSERT_TRUE(connected.channel.started());
    Device& device = connected.device;
    const Channel& channel = connected.channel;
    device.set_connect_timeout(500ms);  // for the reconnect attempts
    channel.send(Frame{0x1, {}});
    // Waits for the simulator's thread to end, so no new connection can be accepted afterwards and
    // the later checks do not race with a successful reconnect.
    connected.simulator.Stop();  // the device goes away and stays away
    // Once the library has seen the link go (a send in the moment before may fail
    // with not_sent, no cause being known yet), a send fails with the link's cause.
    ASSERT_TRUE(Eventually([&] { return device.link_status().state != canwire::LinkState::Connected; }, 15s));
    std::error_code ec;
    EXPECT_FALSE(channel.send(Frame{0x1, {}}, ec));
    EXPECT_EQ(&ec.category(), &canwire::category());
    // The link causes are the lowest values, up to link_failed, so one comparison admits whichever
    // of them the platform reported. The category check before it is needed as well: a cleared
    // code has value 0 and would pass this line alone.
    EXPECT_TRUE(ec.value() <= static_cast<int>(errc::link_failed) || ec == errc::not_connected) << ec.message();
    try {
        channel.send(Frame{0x1, {}});
        ADD_FAILURE() << "sent to a device that is gone";
    } catch (const canwire::Error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("cannot send on channel 0 of device 47/34: ", 0), 0u) << e.what();
        // A plain not_connected may come without a reason; a link cause must bring one, so that
        // the user learns which peer was lost.
        if (e.code() != errc::not_connected) {
            EXPECT_STRNE(e.reason(), "") << e.what();
        }
    }
    // The library goes on trying to connect, so the state may differ from one moment to the next;
    // the test asks only that it is not Connected.
    const canwire::LinkStatus status = device.link_status();
    EXPECT_NE(status.state, canwire::LinkState::Connected);
    EXPECT_TRUE(status.last_error) << "the link names why it failed";
    EXPECT_GE(status.connections_lost, 1u);
}

TEST_F(CxxAcceptanceLive, ChannelsAreOwnedOnceAndResetOnce) {
    Device device = Client(35);
    std::error_code ec;
    Channel channel = device.start(2);
    {
        // The refused start yields an empty Channel that is destroyed at the end of this block. It
        // must not reset channel 2 on its way out, which the check after the block confirms for
        // the owner.
        const Channel twice = device.start(2, ec);
        EXPECT_EQ(ec, errc::channel_in_use);
        EXPECT_TRUE(ec == std::errc::device_or_resource_busy);
        EXPECT_FALSE(twice.started());
        EXPECT_EQ(ThrownCode([&] { (void)device.start(2); }), errc::channel_in_use);
    }
    EXPECT_TRUE(channel.started()) << "a refused second start left the first alone";

    // Moving hands the channel over; the moved-from Channel is empty.
    Channel moved = std::move(channel);
    EXPECT_TRUE(moved.started());
    EXPECT_FALSE(channel.started());  // NOLINT(bugprone-use-after-move): documented state
    // The form without an error_code cannot report, so it answers 0, which looks like an empty
    // queue; the error_code form on the next line tells the two apart.
    EXPECT_EQ(channel.pending(), 0u);
    EXPECT_EQ(channel.pending(ec), 0u);
    EXPECT_EQ(ec, errc::not_open);
    EXPECT_FALSE(channel.send(Frame{0x1, {}}, ec));
    EXPECT_EQ(ec, errc::not_open);
    EXPECT_EQ(ThrownCode([&] { channel.send(Frame{0x1, {}}); }), errc::not_open);
    // Sends and receives through the new owner, which shows that the move kept the running channel
    // and did not stop and restart it.
    moved.send(Frame{0x7, {7}});
    EXPECT_EQ(ReceiveFrames(moved, 1), std::vector<Frame>(1, Frame{0x7, {7}}));

    // reset(): the channel stops and may be started again; a second reset has
    // nothing to stop.
    moved.reset(ec);
    EXPECT_FALSE(ec);
    EXPECT_FALSE(moved.started());
    moved.reset(ec);
    EXPECT_EQ(ec, errc::not_open);
    moved.reset();
    Channel restarted = device.start(2, ec);
    EXPECT_FALSE(ec) << ec.message();

    // Moving onto a started Channel resets what it held.
    Channel three = device.start(3);
    // Channel 1 is started first, then the assignment resets channel 3 and takes over 1. Without
    // that reset channel 3 would stay in use with no object left to stop it, and the start below
    // would fail.
    three = device.start(1);
    EXPECT_EQ(three.number(), 1u);
    const Channel threeAgain = device.start(3, ec);
    EXPECT_FALSE(ec) << "the Channel moved onto did not reset its channel";

    // Every call of a Channel left after its Device closed fails with not_open.
    device.close();
    EXPECT_FALSE(restarted.started());
    std::array<Frame, 4> rx;
    const Frame frame{0x1, {}};
    const std::vector<Frame> frames{frame};
    struct Call {
        const char* name;
        std::function<void(std::error_code&)> report;
        // Left empty for calls whose form without an error_code is noexcept and so cannot throw;
        // the loop tests for that before it calls.
        std::function<void()> raise;
    };
    const Call calls[] = {
        {"send one", [&](std::error_code& e) { (void)restarted.send(frame, e); }, [&] { restarted.send(frame); }},
        {"send many", [&](std::error_code& e) { (void)restarted.send(frames, e); },
         [&] { (void)restarted.send(frames); }},
        {"receive", [&](std::error_code& e) { (void)restarted.receive(rx, 10ms, e); },
         [&] { (void)restarted.receive(rx, 10ms); }},
        {"clear", [&](std::error_code& e) { restarted.clear(e); }, [&] { restarted.clear(); }},
        {"read_error", [&](std::error_code& e) { (void)restarted.read_error(e); },
         [&] { (void)restarted.read_error(); }},
        {"host_time", [&](std::error_code& e) { (void)restarted.host_time(frame, e); },
         [&] { (void)restarted.host_time(frame); }},
        {"host_times", [&](std::error_code& e) { (void)restarted.host_times(canwire::FrameView(&frame, 1), e); },
         [&] { (void)restarted.host_times(canwire::FrameView(&frame, 1)); }},
        {"connection", [&](std::error_code& e) { (void)restarted.connection(frame, e); },
         [&] { (void)restarted.connection(frame); }},
        {"pending", [&](std::error_code& e) { (void)restarted.pending(e); }, nullptr},  // noexcept: 0
        {"reset", [&](std::error_code& e) { restarted.reset(e); }, nullptr},            // noexcept
    };
    for (const Call& call : calls) {
        SCOPED_TRACE(call.name);
        std::error_code code = errc::rejected;
        call.report(code);
        EXPECT_EQ(code, errc::not_open);
        if (call.raise) {
            EXPECT_EQ(ThrownCode(call.raise), errc::not_open);
        }
    }
    EXPECT_EQ(restarted.pending(), 0u);
}

// The C functions and the C++ classes work on the same devices, so either can open or close one
// behind the other's back. The C++ objects must find out from the library at each call and not
// trust what they remember.
TEST_F(CxxAcceptanceLive, CCallsBesideTheLayer) {
    // A device the C functions opened is open already for a Device.
    ASSERT_EQ(VCI_OpenDevice(47, 36), 1u);
    std::error_code ec;
    Device blocked{Model::FourChannel, 36, ec};
    EXPECT_EQ(ec, errc::already_open);
    // The result 1 shows that the device was still open, so the refused Device left it untouched.
    ASSERT_EQ(VCI_CloseDevice(47, 36), 1u);

    // A device the C functions closed under a Device: its calls say not_open.
    Device device = Client(37);
    const Channel channel = device.start(0);
    channel.send(Frame{0x1, {}});
    ASSERT_EQ(ReceiveFrames(channel, 1).size(), 1u);
    ASSERT_EQ(VCI_CloseDevice(47, 37), 1u);
    channel.clear(ec);
    EXPECT_EQ(ec, errc::not_open);
    EXPECT_FALSE(channel.read_error(ec).has_value());
    EXPECT_EQ(ec, errc::not_open);
    EXPECT_FALSE(channel.send(Frame{0x1, {}}, ec));
    EXPECT_EQ(ec, errc::not_open);
    Frame stamped{0x1, {}};
    // With the stamp flag set, host_time() needs the clock mapping of a connection and cannot
    // settle for the time of the call.
    stamped.raw().hasTimestamp = 1;
    (void)channel.host_time(stamped, ec);
    EXPECT_EQ(ec, errc::not_open);
    (void)device.link_status(ec);
    EXPECT_EQ(ec, errc::not_open);
    (void)device.board_info(ec);
    EXPECT_EQ(ec, errc::not_open);
    device.set_link_timeout(100ms, ec);
    EXPECT_EQ(ec, errc::not_open) << "not rejected, not unsupported: there is no device";
    (void)device.link_timeout(ec);
    EXPECT_EQ(ec, errc::not_open);
}

// ---------------------------------------------------------------------------
// Server mode.

TEST(CxxAcceptanceServer, DevicesConnectToTheLibrary) {
    Device device{Model::FourChannel, 40};
    device.set_mode(WorkMode::Server);
    EXPECT_EQ(device.board_info().work_mode, WorkMode::Server);
    Channel channel;
    std::uint16_t port = 0;
    std::error_code ec;
    // The picked port is free only at the moment it is picked, and another program may take it
    // before the start. Each attempt picks a new one; a failed start returns an empty Channel,
    // which keeps the loop going up to five times.
    for (int attempt = 0; attempt < 5 && !channel.started(); ++attempt) {
        port = PickFreePort();
        device.set_local_port(port);
        channel = device.start(0, ec);
    }
    ASSERT_TRUE(channel.started()) << ec.message();
    EXPECT_EQ(device.local_port(), port);
    EXPECT_EQ(device.link_status().state, canwire::LinkState::Connected) << "server: listening";

    // Nobody connected yet: nothing can be sent.
    EXPECT_FALSE(channel.send(Frame{0x1, {}}, ec));
    EXPECT_EQ(ec, errc::not_connected);
    EXPECT_TRUE(ec == std::errc::not_connected);
    EXPECT_EQ(ThrownCode([&] { channel.send(Frame{0x1, {}}); }), errc::not_connected);
    const std::vector<Frame> two(2, Frame{0x1, {}});
    // Sending a list returns how many frames went and sets the code when that is fewer than all.
    // The throwing form throws here because none of a non-empty list was sent.
    EXPECT_EQ(channel.send(two, ec), 0u);
    EXPECT_EQ(ec, errc::not_connected) << "fewer than all went";
    EXPECT_EQ(ThrownCode([&] { (void)channel.send(two); }), errc::not_connected) << "none of a non-empty list went";
    EXPECT_TRUE(device.peers().empty());
    // No connection yet, so no clock mapping: a stamped frame cannot be mapped.
    Frame stamped{0x1, {}};
    stamped.raw().hasTimestamp = 1;
    stamped.raw().timestamp = 1234;
    (void)channel.host_time(stamped, ec);
    EXPECT_EQ(ec, errc::not_connected);
    EXPECT_EQ(ThrownCode([&] { (void)channel.host_time(stamped); }), errc::not_connected);
    const Frame pair[2] = {stamped, stamped};
    // The list form returns nothing at all on failure, not a list with made-up times, so a caller
    // cannot pair wrong times with frames.
    EXPECT_TRUE(channel.host_times(canwire::FrameView(pair, 2), ec).empty());
    EXPECT_EQ(ec, errc::not_connected);
    // Serials begin at 1 for the first connection, which leaves 0 free to mean "no connection
    // known" for this frame.
    EXPECT_EQ(channel.connection(stamped, ec), 0u);
    EXPECT_EQ(ec, errc::not_connected);
    (void)device.clock(0, ec);
    EXPECT_EQ(ec, errc::not_connected);

    // A second server on the same port cannot listen.
    {
        Device other{Model::FourChannel, 41};
        other.set_mode(WorkMode::Server);
        other.set_local_port(port);
        const Channel refused = other.start(0, ec);
        EXPECT_EQ(ec, errc::listen_failed);
        EXPECT_TRUE(ec == std::errc::address_in_use);
    }

    sim::SimOptions options;
    // Turns the simulator round: it does not wait for a host but makes two connections to the port
    // the library is listening on.
    options.listen = false;
    options.port = port;
    options.devices = 2;
    options.channelCount = 4;
    SimDevice devices(options);
    ASSERT_TRUE(devices.Started());
    std::vector<canwire::Peer> peers;
    // The assignment inside the predicate keeps the list of the last poll, so the same two peers
    // can be examined below and one of them dropped by its handle.
    ASSERT_TRUE(Eventually([&] { return (peers = device.peers(ec)).size() == 2; }, 15s)) << peers.size();
    EXPECT_FALSE(ec);
    EXPECT_EQ(device.link_status().devices_connected, 2u);
    for (const canwire::Peer& peer : peers) {
        EXPECT_EQ(peer.address, "127.0.0.1");
        EXPECT_NE(peer.port, 0);
    }
    EXPECT_NE(peers[0].handle, peers[1].handle);

    // A frame sent goes to both; each echo names its own connection.
    channel.send(Frame{0x42, {0x42}});
    const std::vector<Frame> echoes = ReceiveFrames(channel, 2);
    ASSERT_EQ(echoes.size(), 2u);
    EXPECT_EQ(device.board_info().peer.rfind("127.0.0.1:", 0), 0u) << "the primary peer";
    // Which device answers first is not fixed, so the test asks that the two serials differ and
    // not which is which.
    EXPECT_NE(channel.connection(echoes[0]), channel.connection(echoes[1]));
    for (const Frame& echo : echoes) EXPECT_NE(channel.connection(echo), 0u);

    // Dropping a peer removes it; dropping it again finds no such peer.
    device.drop_peer(peers[0], ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(Eventually([&] {
        const std::vector<canwire::Peer> now = device.peers();
        // Looks for the dropped handle and not for a list length of 1, so the check is about this
        // one peer, whatever else the list holds.
        return std::none_of(now.begin(), now.end(), [&](const canwire::Peer& p) { return p.handle == peers[0].handle; });
    }, 10s));
    device.drop_peer(peers[0], ec);
    EXPECT_EQ(ec, errc::no_such_peer);
    EXPECT_EQ(ThrownCode([&] { device.drop_peer(peers[0]); }), errc::no_such_peer);
}

// ---------------------------------------------------------------------------
// Threads.

TEST_F(CxxAcceptanceLive, EachFrameGoesToExactlyOneReceiver) {
    // Three threads receive from one channel while three send on it. 1200 frames go out with
    // distinct ids; sorted together at the end, the ids must number 1200 without a duplicate, so
    // no frame was lost and none handed out twice.
    Device device = Client(53);
    const Channel channel = device.start(0);
    constexpr std::uint32_t kSenders = 3;
    constexpr std::uint32_t kPerSender = 400;
    std::vector<std::vector<Frame>> got(3);
    std::atomic<std::size_t> total{0};
    std::vector<std::thread> threads;
    for (std::size_t r = 0; r < got.size(); ++r) {
        threads.emplace_back([&, r] {
            std::array<Frame, 32> rx;
            const auto end = Clock::now() + 30s;
            while (total.load() < kSenders * kPerSender && Clock::now() < end) {
                const canwire::FrameView frames = channel.receive(rx, 20ms);
                // Each receiver writes only to its own list, and the outer vector has its full
                // size before the threads start, so no lock is needed; the shared total is atomic.
                got[r].insert(got[r].end(), frames.begin(), frames.end());
                total += frames.size();
            }
        });
    }
    for (std::uint32_t t = 0; t < kSenders; ++t) {
        threads.emplace_back([&, t] {
            for (std::uint32_t i = 0; i < kPerSender; i += 40) {
                std::vector<Frame> batch;
                // The id packs the sender above nine bits of sequence number. 400 per sender fits
                // below 512, and the largest id, 2 << 9 | 399 = 1423 (0x58F), is still a standard
                // id. Raising either constant means checking both limits again.
                for (std::uint32_t k = i; k < i + 40; ++k)
                    batch.emplace_back(t << 9 | k, std::initializer_list<std::uint8_t>{});
                std::error_code ec;
                EXPECT_EQ(channel.send(batch, ec), batch.size()) << ec.message();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::vector<std::uint32_t> ids;
    for (const std::vector<Frame>& frames : got)
        for (const Frame& frame : frames) ids.push_back(frame.id());
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids.size(), kSenders * kPerSender);
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "a frame went to two receivers";
    // Each sender's frames keep their order within each receiver.
    for (const std::vector<Frame>& frames : got) {
        // Starts at -1 so that sequence number 0 counts as an advance. The list has one entry per
        // sender; with more senders the missing entries would be 0 and the first frame of those
        // senders would fail the check below.
        std::array<std::int64_t, kSenders> last{-1, -1, -1};
        for (const Frame& frame : frames) {
            const std::uint32_t sender = frame.id() >> 9;
            const std::int64_t k = frame.id() & 0x1FF;
            ASSERT_LT(sender, kSenders);
            // Greater, not exactly one more: the frames in between may have gone to the other
            // receivers, but those that came here must keep the sender's order.
            EXPECT_GT(k, last[sender]);
            last[sender] = k;
        }
    }
    // A negative wait does not wait.
    std::array<Frame, 4> rx;
    const auto before = Clock::now();
    EXPECT_TRUE(channel.receive(rx, -5ms).empty());
    EXPECT_LT(Clock::now() - before, 2s);
}

// The channels of a device share one connection. It stays up while at least one is started, ends
// with the reset of the last, and a later start makes a second one; the count of connections made
// carries on across the stop.
TEST_F(CxxAcceptanceLive, TheLastChannelResetEndsTheConnection) {
    Device device = Client(54);
    Channel zero = device.start(0);
    Channel one = device.start(1);
    EXPECT_EQ(device.link_status().state, canwire::LinkState::Connected);
    zero.reset();
    EXPECT_EQ(device.link_status().state, canwire::LinkState::Connected) << "one channel is still started";
    one.send(Frame{0x9, {}});
    EXPECT_EQ(ReceiveFrames(one, 1).size(), 1u);
    one.reset();
    EXPECT_EQ(device.link_status().state, canwire::LinkState::Stopped);
    Channel again = device.start(0);  // and a start builds it anew
    EXPECT_EQ(device.link_status().connections_made, 2u);
    again.send(Frame{0xA, {}});
    EXPECT_EQ(ReceiveFrames(again, 1), std::vector<Frame>(1, Frame{0xA, {}}));
}

TEST_F(CxxAcceptanceLive, AReceiverThreadIsStoppedByClosingItsDevice) {
    Device device = Client(50);
    const Channel channel = device.start(0);
    std::atomic<int> printed{0};
    std::atomic<bool> ended{false};
    // A plain variable is enough: the receiver writes it before it ends, and the test reads it
    // after join(), which orders the two.
    std::error_code last;
    std::thread receiver([&channel, &printed, &ended, &last] {  // the guide's receiver, as written there
        std::array<canwire::Frame, 64> rx;
        std::error_code ec;
        // The loop ends on not_open alone. A wait that runs out with no frame, or a link that is
        // being remade, gives another result and the receiver goes on, so closing the device is
        // the way to stop it.
        while (ec != canwire::errc::not_open) {
            for (const canwire::Frame& frame : channel.receive(rx, 100ms, ec)) printed += frame.id() != 0 ? 1 : 0;
        }
        last = ec;
        ended = true;
    });
    channel.send(Frame{0x10, {}});
    ASSERT_TRUE(Eventually([&] { return printed.load() == 1; }, 10s));
    // Closes the device while the receiver may be waiting inside receive(). The Channel object
    // stays alive until after the join, as the thread still holds a reference to it.
    device.close();
    EXPECT_TRUE(Eventually([&] { return ended.load(); }, 10s)) << "the receiver did not stop";
    receiver.join();
    EXPECT_EQ(last, errc::not_open);
}

TEST_F(CxxAcceptanceLive, ALongReceiveReturnsWhenItsDeviceCloses) {
    Device device = Client(51);
    const Channel channel = device.start(0);
    std::atomic<bool> returned{false};
    std::thread receiver([&] {
        std::array<Frame, 4> rx;
        std::error_code ec;
        (void)channel.receive(rx, 60s, ec);
        returned = true;
    });
    // Let the receive begin its wait (it cannot be observed; a moment suffices for
    // the check below, which holds either way the race goes).
    std::this_thread::sleep_for(200ms);
    const auto closeFrom = Clock::now();
    device.close();
    // The limit of 20 s is far below the 60 s wait, so passing means the close woke the receiver
    // and did not simply wait for it.
    EXPECT_TRUE(Eventually([&] { return returned.load(); }, 20s)) << "a 60 s receive held its device's close";
    receiver.join();
    EXPECT_LT(Clock::now() - closeFrom, 30s);
    std::error_code ec;
    // Opening the same model and index again succeeds only if the close was carried through, even
    // though a call was in progress when it began.
    Device again{Model::FourChannel, 51, ec};
    EXPECT_FALSE(ec) << "the device was not closed";
}

TEST_F(CxxAcceptanceLive, ADeviceDestroyedOnAnotherThreadMidCall) {
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        // Held by pointer so that the Device can be destroyed at a chosen moment while the
        // Channels, which are separate objects, live on.
        auto device = std::make_unique<Device>(Client(52));
        std::vector<Channel> channels;
        // The vector is filled before any thread starts; a later push_back could move the Channels
        // while the threads hold references to them.
        for (std::uint32_t n = 0; n < 3; ++n) channels.push_back(device->start(n));
        std::atomic<bool> stop{false};
        std::atomic<int> calls{0};
        std::atomic<int> unexpected{0};
        std::vector<std::thread> users;
        for (std::size_t t = 0; t < channels.size(); ++t) {
            users.emplace_back([&, t] {
                const Channel& channel = channels[t];
                std::array<Frame, 16> rx;
                const Frame frame{static_cast<std::uint32_t>(0x100 + t), {1, 2, 3}};
                const std::vector<Frame> batch(70, frame);
                while (!stop.load()) {
                    std::error_code ec;
                    (void)channel.send(frame, ec);
                    (void)channel.send(batch, ec);
                    for (const Frame& f : channel.receive(rx, 5ms, ec)) {
                        (void)channel.host_time(f, ec);
                        (void)channel.connection(f, ec);
                    }
                    (void)channel.host_times(channel.receive(rx, 0ms, ec), ec);
                    (void)channel.pending(ec);
                    (void)channel.read_error(ec);
                    channel.clear(ec);
                    // Calls may fail while the device goes away, but only in expected ways:
                    // not_open, not_connected or one of the link causes, whose values do not
                    // exceed link_failed. Any other canwire code, such as rejected, is counted as
                    // unexpected.
                    if (ec && ec != errc::not_open && ec != errc::not_connected && ec.category() == canwire::category() &&
                        ec.value() > static_cast<int>(errc::link_failed))
                        ++unexpected;
                    ++calls;
                }
            });
        }
        // Waits until the three threads have made 30 rounds between them, so that the destruction
        // below meets calls in full flow and not threads still starting.
        ASSERT_TRUE(Eventually([&] { return calls.load() >= 30; }, 20s));
        device.reset();  // destroyed while the users call on
        const int after = calls.load();
        // The count must go on rising after the device is gone: calls return with an error and do
        // not block. The flag is raised only after that, so the joins below do not hide a call
        // that hangs.
        ASSERT_TRUE(Eventually([&] { return calls.load() >= after + 6; }, 20s));
        stop = true;
        // The threads use the Channels, the flag and the counters by reference, so they must all
        // have ended before these go out of scope at the end of the round.
        for (std::thread& user : users) user.join();
        EXPECT_EQ(unexpected.load(), 0);
        for (const Channel& channel : channels) {
            std::error_code ec;
            EXPECT_FALSE(channel.send(Frame{0x1, {}}, ec));
            EXPECT_EQ(ec, errc::not_open);
            EXPECT_FALSE(channel.started());
        }
        std::error_code ec;
        // The device must be free once the calls in progress have ended. This Device closes at the
        // end of the round, which lets the next round open the same index.
        Device again{Model::FourChannel, 52, ec};
        EXPECT_FALSE(ec) << "the device outlived its Device and its calls";
    }
}

}  // namespace
