// The value types of the C++ interface: frame checks, cansend text both ways,
// equality, the record layout, the error category, its std::errc conditions and
// Error's text, the one helper behind every call's two forms, and the clock mapping.
// Threading: test thread only.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <new>
#include <sstream>
#include <string>
#include <vector>
#include <type_traits>

#include "canwire/canwire.hpp"

namespace {

using canwire::errc;
using canwire::Format;
using canwire::Frame;
using namespace std::chrono_literals;

// A received record as the library writes it, with the fields a Frame must not
// mistake for data: a time stamp, send mode 255 and stale bytes past the length.
CanFrame Received(std::uint32_t id, std::uint8_t length, std::uint8_t fill) {
    // Value initialisation zeroes the fields not set below, reserved bytes included, so a test
    // that needs a marker or a connection number has to write those bytes itself.
    CanFrame raw{};
    raw.id = id;
    raw.length = length;
    raw.timestamp = 12345;
    raw.hasTimestamp = 1;
    raw.sendMode = 255;
    // Fills all eight bytes whatever the length, so a short record carries non-zero bytes that a
    // correct Frame has to ignore. Received(0x321, 3, 0x01) holds 01 to 08, of which only 01 02 03
    // are data.
    for (std::uint8_t i = 0; i < 8; ++i) raw.data[i] = static_cast<std::uint8_t>(fill + i);
    return raw;
}

TEST(CxxFrame, TextIsCansendSyntax) {
    CanFrame longer = Received(0x7FF, 12, 0xA0);  // a device may send a length above 8
    struct Case {
        const char* name;
        Frame frame;
        const char* text;
    };
    // The format decides the width of the id: three digits for a standard frame, eight for an
    // extended one, padded with zeros, so 0x1ABCDEF prints as 01ABCDEF. A remote request prints R,
    // and its length follows only when it is not 0.
    const Case cases[] = {
        {"standard with data", Frame{0x123, {0x11, 0x22}}, "123#1122"},
        {"no data", Frame{0x7FF, {}}, "7FF#"},
        {"short id padded", Frame{0x5, {0x0A}}, "005#0A"},
        {"extended, 8 digits", Frame{0x1ABCDEF, {0x01}, Format::Extended}, "01ABCDEF#01"},
        {"eight bytes", Frame{0x1, {1, 2, 3, 4, 5, 6, 7, 0xFF}}, "001#01020304050607FF"},
        {"remote", Frame::remote_request(0x123), "123#R"},
        {"remote with length", Frame::remote_request(0x123, 3), "123#R3"},
        {"remote extended", Frame::remote_request(0x1FFFFFFF, 8, Format::Extended), "1FFFFFFF#R8"},
        {"received length 12 shows 8 bytes", Frame{longer}, "7FF#A0A1A2A3A4A5A6A7"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.frame.to_string(), c.text) << c.name;
}

TEST(CxxFrame, ChecksWhatACanFrameCanCarry) {
    // One buffer of nine bytes serves both sides of the limit: the rows pass its address with a
    // length of 8 or 9, so even the refused length never names memory outside the array.
    const std::array<std::uint8_t, 9> nine{};
    struct Case {
        const char* name;
        // The frame is built inside a function, not stored in the table, because a refused one
        // throws: the exception has to rise in the loop below, where it is caught and tied to its
        // row. The lambdas capture nothing, which is what lets them convert to this plain pointer.
        void (*build)(const std::array<std::uint8_t, 9>&);
        bool valid;
    };
    const Case cases[] = {
        {"largest standard id", [](auto&) { Frame{0x7FF, {}}; }, true},
        {"standard id of 12 bits", [](auto&) { Frame{0x800, {}}; }, false},
        {"largest extended id", [](auto&) { Frame{0x1FFFFFFF, {}, Format::Extended}; }, true},
        {"extended id of 30 bits", [](auto&) { Frame{0x20000000, {}, Format::Extended}; }, false},
        {"eight data bytes", [](auto& b) { Frame{0x1, b.data(), 8}; }, true},
        {"nine data bytes", [](auto& b) { Frame{0x1, b.data(), 9}; }, false},
        {"remote of length 8", [](auto&) { (void)Frame::remote_request(0x1, 8); }, true},
        {"remote of length 9", [](auto&) { (void)Frame::remote_request(0x1, 9); }, false},
        {"set_data of nine", [](auto& b) { Frame f; f.set_data(b.data(), 9); }, false},
    };
    for (const Case& c : cases) {
        if (c.valid) {
            EXPECT_NO_THROW(c.build(nine)) << c.name;
            continue;
        }
        // Written out instead of EXPECT_THROW because the code inside the exception is checked
        // too, not just its type.
        try {
            c.build(nine);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const canwire::Error& e) {
            EXPECT_EQ(e.code(), errc::invalid_frame) << c.name;
        }
    }
    // A refused change leaves the frame as it was.
    Frame frame{0x123, {0x11}};
    // The frame is a standard one, so 0x7FF is its largest id and 0x800 is one too many. The text
    // compared after both refusals shows id, length and data at once.
    EXPECT_THROW(frame.set_id(0x800), canwire::Error);
    EXPECT_THROW(frame.set_data(nine.data(), 9), canwire::Error);
    EXPECT_EQ(frame.to_string(), "123#11");
}

// parse is the inverse of to_string: every text to_string gives parses back to the
// same frame, and the spellings cansend also takes give the frame they name.
TEST(CxxFrame, ParseIsTheInverseOfToString) {
    struct Case {
        const char* text;
        Frame frame;
        const char* printed;  // to_string of the parsed frame
    };
    // The number of id digits picks the format, not the value: 00000123 has eight digits and gives
    // an extended frame although 0x123 would fit a standard one. The printed text differs from the
    // input only for a lower-case r, lower-case hex digits and dots between bytes.
    const Case cases[] = {
        {"123#1122", Frame{0x123, {0x11, 0x22}}, "123#1122"},
        {"7FF#", Frame{0x7FF, {}}, "7FF#"},
        {"005#0A", Frame{0x5, {0x0A}}, "005#0A"},
        {"01ABCDEF#01", Frame{0x1ABCDEF, {0x01}, Format::Extended}, "01ABCDEF#01"},
        {"00000123#", Frame{0x123, {}, Format::Extended}, "00000123#"},
        {"001#01020304050607FF", Frame{0x1, {1, 2, 3, 4, 5, 6, 7, 0xFF}}, "001#01020304050607FF"},
        {"123#R", Frame::remote_request(0x123), "123#R"},
        {"123#R3", Frame::remote_request(0x123, 3), "123#R3"},
        {"1FFFFFFF#R8", Frame::remote_request(0x1FFFFFFF, 8, Format::Extended), "1FFFFFFF#R8"},
        {"123#r", Frame::remote_request(0x123), "123#R"},
        {"7ff#aabb", Frame{0x7FF, {0xAA, 0xBB}}, "7FF#AABB"},
        {"123#11.22.33", Frame{0x123, {0x11, 0x22, 0x33}}, "123#112233"},
    };
    for (const Case& c : cases) {
        const Frame parsed = Frame::parse(c.text);
        EXPECT_EQ(parsed, c.frame) << c.text;
        EXPECT_EQ(parsed.format(), c.frame.format()) << c.text;
        EXPECT_EQ(parsed.to_string(), c.printed) << c.text;
        // Parses the printed text, not the input, so the round trip also holds for spellings that
        // to_string itself never produces, such as 123#11.22.33.
        EXPECT_EQ(Frame::parse(parsed.to_string()), parsed) << c.text;
        // Starts out holding an error, so the check for no error below proves that a successful
        // parse clears it and does not merely leave it alone.
        std::error_code ec = errc::not_open;
        EXPECT_EQ(Frame::parse(c.text, ec), c.frame) << c.text;
        EXPECT_FALSE(ec) << c.text;
        EXPECT_EQ(parsed.raw().sendMode, 0) << "a parsed frame is sent as it is";
    }
}

TEST(CxxFrame, ParseRefusesWhatCansendRefuses) {
    // Some rows fail on form and some on range. 12#11 and 1234#11 have neither three nor eight id
    // digits; 800# and 20000000# have a valid width but exceed 11 and 29 bits; 123#112 ends in
    // half a byte; 123#R9 asks for more than 8 bytes. Dots may stand only between two bytes, and
    // blanks or a 0x prefix are not skipped.
    const char* const refused[] = {
        "",            "123",         "#11",         "12#11",        "1234#11",      "800#",
        "20000000#",   "12G#",        "123#1",       "123#112",      "123#GG",       "123#.11",
        "123#11.",     "123#11..22",  "123#R9",      "123#R12",      "123#RX",       "123##1",
        "123#112233445566778899",     "123#11 22",   "0x123#11",     " 123#11",
    };
    for (const char* text : refused) {
        std::error_code ec;
        const Frame frame = Frame::parse(text, ec);
        EXPECT_EQ(ec, errc::invalid_frame) << "'" << text << "'";
        // The error_code form still has to return something, and on failure that is a default
        // frame, never one half filled from the text read so far.
        EXPECT_EQ(frame, Frame{}) << "'" << text << "'";
        try {
            (void)Frame::parse(text);
            ADD_FAILURE() << "'" << text << "' parsed";
        } catch (const canwire::Error& e) {
            EXPECT_EQ(e.code(), errc::invalid_frame);
            // The message quotes the refused text, so the empty string shows up as a pair of
            // quotes. The reason comes after the colon and is checked separately below, without
            // fixing its wording.
            EXPECT_NE(std::string(e.what()).find(std::string("cannot parse frame '") + text + "': "), std::string::npos)
                << e.what();
            EXPECT_STRNE(e.reason(), "") << "says why: " << e.what();
        }
    }
}

TEST(CxxFrame, PrintsToAStream) {
    std::ostringstream out;
    out << Frame{0x123, {0x11, 0x22}} << ' ' << Frame::remote_request(0x1ABCDEF, 2, Format::Extended);
    EXPECT_EQ(out.str(), "123#1122 01ABCDEF#R2");
}

// A temporary's record comes as a copy (its data() does not compile at all: see
// misuse.cpp); a received frame names the low 16 bits of its connection's serial.
TEST(CxxFrame, RecordOfATemporaryAndTheConnection) {
    // decltype of a call gives a plain type for a returned value and a reference type for a
    // returned reference, so these three lines tell the overloads of raw() apart without running
    // anything.
    static_assert(std::is_same<decltype(Frame{}.raw()), CanFrame>::value, "a copy of a temporary's record");
    static_assert(std::is_same<decltype(std::declval<const Frame&>().raw()), const CanFrame&>::value);
    static_assert(std::is_same<decltype(std::declval<Frame&>().raw()), CanFrame&>::value);
    EXPECT_EQ(Frame::parse("123#AB").raw().data[0], 0xAB);

    struct Case {
        std::uint8_t low;
        std::uint8_t high;
        std::uint16_t connection;
    };
    // The connection is low + 256 * high + 1 in 16 bits: 0x6E and 0x11 make 0x116E, which names
    // 0x116F. Two 0xFF bytes make 0xFFFF, and adding 1 wraps to 0.
    const Case cases[] = {{0, 0, 1}, {6, 0, 7}, {0x6E, 0x11, 0x116F}, {0xFF, 0xFF, 0}};
    for (const Case& c : cases) {
        CanFrame raw = Received(0x1, 1, 0);
        raw.reserved[1] = c.low;
        raw.reserved[2] = c.high;
        EXPECT_EQ(Frame{raw}.connection(), c.connection) << int(c.low) << " " << int(c.high);
    }
}

TEST(CxxFrame, EqualWhenTheSameFrameOnTheBus) {
    const Frame sent{0x321, {0x01, 0x02, 0x03}};
    CanFrame echo = Received(0x321, 3, 0x01);  // data 01 02 03, then 04..08 past the length
    EXPECT_EQ(Frame{echo}, sent) << "time stamp, send mode and bytes past the length do not count";

    CanFrame marker{};
    // This byte alone makes the record a marker. Everything else in it is zero, so a comparison of
    // only id, format, length and data would take it for an empty frame.
    marker.reserved[0] = 1;
    struct Case {
        const char* name;
        Frame other;
    };
    // Each row departs from the sent frame in one respect, so a comparison that forgot that
    // respect fails under its name. The remote row keeps both id and length 3.
    const Case cases[] = {
        {"id", Frame{0x322, {0x01, 0x02, 0x03}}},
        {"format", Frame{0x321, {0x01, 0x02, 0x03}, Format::Extended}},
        {"length", Frame{0x321, {0x01, 0x02}}},
        {"a data byte", Frame{0x321, {0x01, 0x02, 0x04}}},
        {"remote", Frame::remote_request(0x321, 3)},
    };
    for (const Case& c : cases) EXPECT_NE(c.other, sent) << c.name;
    EXPECT_NE(Frame{marker}, Frame{}) << "a marker is no empty frame of id 0";
    EXPECT_TRUE(Frame{marker}.marker());
    EXPECT_EQ(Frame::remote_request(0x321, 3), Frame::remote_request(0x321, 3));
}

// A Frame is its record: the fields land at the offsets of CanFrame, and an array
// of Frames is the array of records the library reads and writes.
TEST(CxxFrame, IsTheCRecord) {
    static_assert(sizeof(Frame) == 24);
    Frame frames[2] = {Frame{0x1ABCDEF, {0xAA, 0xBB}, Format::Extended}, Frame::remote_request(0x12, 2)};
    // The address check that follows shows that to_raw hands out the array itself, not a copy, so
    // writes through such a pointer would land in the Frames.
    const CanFrame* raw = Frame::to_raw(frames);
    EXPECT_EQ(static_cast<const void*>(raw), static_cast<const void*>(&frames[0]));
    std::uint8_t bytes[48];
    // Copies 48 bytes starting from the first record, which takes in the second one only because a
    // Frame is exactly 24 bytes with nothing between neighbours.
    std::memcpy(bytes, raw, sizeof bytes);
    // The id fills bytes 0 to 3 with its low byte first, so 0x01ABCDEF reads EF CD AB 01; this
    // expectation needs a little-endian machine. Byte 10 marks a remote frame, byte 11 an extended
    // one, byte 12 is the length and the data starts at byte 13.
    const std::uint8_t first[24] = {0xEF, 0xCD, 0xAB, 0x01, 0, 0, 0, 0, 0, 0, 0, 1, 2, 0xAA, 0xBB, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::uint8_t second[24] = {0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(bytes, first, 24), 0);
    EXPECT_EQ(std::memcmp(bytes + 24, second, 24), 0);

    const CanFrame received = Received(0x55, 2, 0x10);
    const Frame frame{received};
    // Compares the whole record, so the send mode of 255 and the stale bytes past length 2 must
    // survive too: wrapping a record does not tidy it.
    EXPECT_EQ(std::memcmp(&frame.raw(), &received, sizeof received), 0) << "taken as it is";
    EXPECT_EQ(frame.timestamp(), 12345u);
    EXPECT_TRUE(frame.has_timestamp());
    // Fatal on purpose, because the next line indexes the second byte, which must not be read from
    // a shorter view.
    ASSERT_EQ(frame.data().size(), 2u);
    EXPECT_EQ(frame.data()[1], 0x11);
    const Frame remote = Frame::remote_request(0x1, 5);
    EXPECT_TRUE(remote.data().empty()) << "a remote frame carries no data";
}

TEST(CxxError, CategoryCodesAndText) {
    std::error_code refused = errc::refused;
    // name() returns a C string; making one side a std::string compares the characters instead of
    // two addresses.
    EXPECT_EQ(refused.category().name(), std::string("canwire"));
    EXPECT_EQ(refused.value(), CANWIRE_LINK_REFUSED) << "link causes keep the values of LinkStatus.lastError";
    EXPECT_EQ(refused.message(), "connection refused");
    EXPECT_NE(std::error_code(errc::not_open), std::error_code(errc::not_sent));
    EXPECT_FALSE(std::error_code(errc::not_open).message().empty());

    // what() joins the description and the reason with a colon. When no reason is given, as
    // further down, the category's message for the code takes that place and reason() stays empty.
    const canwire::Error withReason(errc::refused, "cannot start channel 0 of device 47/0",
                                    "connection refused by 127.0.0.1:4001");
    EXPECT_STREQ(withReason.what(), "cannot start channel 0 of device 47/0: connection refused by 127.0.0.1:4001");
    EXPECT_STREQ(withReason.reason(), "connection refused by 127.0.0.1:4001");
    EXPECT_EQ(withReason.code(), errc::refused);

    const canwire::Error withoutReason(errc::not_open, "cannot send on channel 1 of device 36/2");
    EXPECT_STREQ(withoutReason.what(), "cannot send on channel 1 of device 36/2: the device is not open");
    EXPECT_STREQ(withoutReason.reason(), "");
    static_assert(std::is_base_of<std::system_error, canwire::Error>::value);
    // Exceptions get copied while they are being handled, and a copy that threw at that point
    // could end the process.
    static_assert(std::is_nothrow_copy_constructible<canwire::Error>::value);
}

// Each code compares equal to its portable condition, so a host can test a failure
// without this category; codes of one condition stay apart from each other.
TEST(CxxError, CodesMeetTheirStdConditions) {
    struct Case {
        errc code;
        std::errc condition;
    };
    // Several codes share a condition: timed_out, dead and stalled all meet std::errc::timed_out.
    // A test against the condition therefore covers the group, and a test against the code singles
    // out one cause.
    const Case cases[] = {
        {errc::refused, std::errc::connection_refused},
        {errc::timed_out, std::errc::timed_out},
        {errc::reset, std::errc::connection_reset},
        {errc::unreachable, std::errc::network_unreachable},
        {errc::closed, std::errc::connection_aborted},
        {errc::dead, std::errc::timed_out},
        {errc::stalled, std::errc::timed_out},
        {errc::bad_address, std::errc::invalid_argument},
        {errc::listen_failed, std::errc::address_in_use},
        {errc::link_failed, std::errc::io_error},
        {errc::not_open, std::errc::bad_file_descriptor},
        {errc::already_open, std::errc::device_or_resource_busy},
        {errc::open_failed, std::errc::io_error},
        {errc::invalid_channel, std::errc::invalid_argument},
        {errc::channel_in_use, std::errc::device_or_resource_busy},
        {errc::start_failed, std::errc::io_error},
        {errc::not_connected, std::errc::not_connected},
        {errc::not_sent, std::errc::io_error},
        {errc::unsupported, std::errc::not_supported},
        {errc::rejected, std::errc::invalid_argument},
        {errc::no_such_peer, std::errc::no_such_device_or_address},
        {errc::invalid_frame, std::errc::invalid_argument},
    };
    for (const Case& c : cases) {
        const std::error_code ec = c.code;
        EXPECT_TRUE(ec == c.condition) << ec.message();
        EXPECT_EQ(ec.default_error_condition(), std::make_error_condition(c.condition)) << ec.message();
        // No row maps to this condition, so a comparison that was true for everything would fail
        // here.
        EXPECT_FALSE(ec == std::errc::operation_canceled) << ec.message();
        EXPECT_TRUE(ec == c.code) << "still its own code: " << ec.message();
    }
    EXPECT_NE(std::error_code(errc::dead), std::error_code(errc::timed_out)) << "same condition, different codes";
    // A value outside the table maps to a condition in canwire's own category, so it matches no
    // std::errc by accident, and its message still shows the number.
    const std::error_code unknown(999, canwire::category());
    EXPECT_EQ(unknown.default_error_condition().category(), canwire::category());
    EXPECT_EQ(unknown.message(), "canwire error 999");
}

// The one helper gives every call its two forms: the throwing one carries the
// description and the link's reason, the error_code one clears, sets, and turns a
// lack of memory into std::errc::not_enough_memory instead of throwing.
TEST(CxxError, OneOperationTwoForms) {
    using canwire::detail::Failure;
    // Sets an error and still returns 7, so the checks can tell that or_report passes the
    // operation's result through while or_throw drops it and throws.
    const auto fails = [](Failure& f) {
        f.code = errc::refused;
        // Modelled on a fixed-size text field: the reason ends at the first null character, so the
        // x behind it must not appear in the message.
        const char field[8] = {'n', 'o', '\0', 'x'};
        f.explain(field, sizeof field);
        return 7;
    };
    const auto works = [](Failure&) { return 42; };
    const auto describe = [] { return std::string("cannot do it"); };
    EXPECT_EQ(canwire::detail::or_throw(works, describe), 42);
    try {
        (void)canwire::detail::or_throw(fails, describe);
        ADD_FAILURE() << "did not throw";
    } catch (const canwire::Error& e) {
        EXPECT_EQ(e.code(), errc::refused);
        EXPECT_STREQ(e.what(), "cannot do it: no");
        EXPECT_STREQ(e.reason(), "no");
    }
    std::error_code ec = errc::not_open;
    EXPECT_EQ(canwire::detail::or_report(ec, works), 42);
    EXPECT_FALSE(ec) << "cleared on success";
    EXPECT_EQ(canwire::detail::or_report(ec, fails), 7);
    EXPECT_EQ(ec, errc::refused);
    // The return type is spelled out because a body that only throws would be deduced as void, and
    // the test needs a vector to see that an empty one comes back.
    const auto hungry = [](Failure&) -> std::vector<int> { throw std::bad_alloc(); };
    // With a noexcept form, an exception that escaped would terminate the process, so bad_alloc
    // has to be caught inside or_report. The next call finds ec still holding refused and must
    // replace it.
    static_assert(noexcept(canwire::detail::or_report(ec, hungry)));
    EXPECT_TRUE(canwire::detail::or_report(ec, hungry).empty());
    EXPECT_EQ(ec, std::errc::not_enough_memory);
    // An operation that returns nothing has to work through the same helper, and its success
    // clears the memory error left by the call before.
    canwire::detail::or_report(ec, [](Failure&) {});
    EXPECT_FALSE(ec);
}

// host_time + (int32_t)(s - device_stamp) * 100 us * (1 - drift_ppb / 1e9)
TEST(CxxClockSync, MapsStampsToHostTime) {
    // The results are compared as differences from this instant, so its exact value does not
    // matter.
    const auto base = std::chrono::system_clock::time_point(1'700'000'000'000'000us);
    struct Case {
        const char* name;
        std::uint32_t deviceStamp;
        std::int32_t driftPpb;
        std::uint32_t stamp;
        std::chrono::microseconds offset;
    };
    // The signed 32-bit difference carries the mapping over the counter's wrap: 0 - 0xFFFFFFF6 is
    // 10 ticks, or 1000 us, and 0xFFFFFFFB - 5 is -10 ticks. For drift, 10000 ticks are 1,000,000
    // us; a device 1,000,000 ppb fast counted 0.1 % too many, which leaves 999,000 us.
    const Case cases[] = {
        {"same stamp", 1000, 0, 1000, 0us},
        {"10 ticks later", 1000, 0, 1010, 1000us},
        {"10 ticks earlier", 1000, 0, 990, -1000us},
        {"across the wrap", 0xFFFFFFF6u, 0, 0x00000000u, 1000us},
        {"before the wrap", 0x00000005u, 0, 0xFFFFFFFBu, -1000us},
        {"device 0.1 % fast", 0, 1'000'000, 10000, 999'000us},
        {"device 0.1 % slow", 0, -1'000'000, 10000, 1'001'000us},
    };
    for (const Case& c : cases) {
        const canwire::ClockSync sync{c.deviceStamp, 1, base, c.driftPpb};
        EXPECT_EQ(sync.to_host(c.stamp) - base, c.offset) << c.name;
    }
}

}  // namespace

namespace {

// A received frame names its connection by the serial's low 16 bits minus 1 in
// reserved[1..2]; the layer takes the nearest serial at or below the newest.
TEST(CxxClockSync, FrameNamesItsConnection) {
    struct Case {
        const char* name;
        std::uint16_t tag;
        std::uint32_t newest;
        std::uint32_t serial;
    };
    // The tag plus 1 gives the low 16 bits, and the newest serial supplies the rest. With newest
    // 70000 (0x11170), tag 0x116E means 0x116F and so 0x1116F, which is 69999. Tag 9 means serial
    // 10; with newest 5 there is no such serial at or below it, and the result is 0, as it is
    // before the first connection.
    const Case cases[] = {
        {"no connection yet", 0, 0, 0},
        {"the first connection", 0, 1, 1},
        {"the newest", 6, 7, 7},
        {"an earlier one", 4, 7, 5},
        {"past 16 bits", 0x116E, 70000, 69999},
        {"the newest, past 16 bits", 0x116F, 70000, 70000},
        {"ahead of the newest", 9, 5, 0},
    };
    for (const Case& c : cases) {
        CanFrame raw{};
        // The tag is stored low byte first, the same order in which Frame::connection() reads the
        // two bytes.
        raw.reserved[1] = static_cast<std::uint8_t>(c.tag & 0xFF);
        raw.reserved[2] = static_cast<std::uint8_t>(c.tag >> 8);
        EXPECT_EQ(canwire::detail::frame_connection(raw, c.newest), c.serial) << c.name;
    }
}

}  // namespace
