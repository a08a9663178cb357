// can-utils frame syntax shared by the tools, as cansend and candump write it:
// frames ("123#1122"), filters ("123:7FF"), hex data bytes, and interface names
// ("can0"), which canwire reads as channel numbers.
// Every parser validates completely and returns false with one message naming the
// fault, leaving its output alone.
// Threading: pure functions and plain values, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "canwire/canwire.h"

namespace canwire::tools {

constexpr std::uint32_t kMaxStandardId = 0x7FF;
constexpr std::uint32_t kMaxExtendedId = 0x1FFFFFFF;

// --- frames ------------------------------------------------------------------

// Parses cansend syntax into a frame record (sendMode 0, no time stamp):
//   "123#1122"        standard id 0x123, length 2, data 11 22
//   "12345678#11.22"  extended id (8 hex digits), '.' may separate bytes
//   "123#"            standard id, no data
//   "123#R" "123#R3"  remote frame, length 0 or the one digit given (0..8)
// The identifier has exactly 3 hex digits (at most 7FF) or exactly 8 (at most
// 1FFFFFFF). More than 8 data bytes, an odd digit count, "##" (CAN FD) and any
// character that is not a hex digit are refused.
bool ParseFrame(const std::string& text, CanFrame& frame, std::string& error);

// The inverse of ParseFrame for the frames it accepts: "123#1122", "12345678#",
// "123#R", "123#R3". Upper-case hex, at most 8 data bytes shown whatever `length`
// says (a received length above 8 shows the 8 bytes the record holds). A received
// identifier wider than its format is written cut to that width (IdOfFormat), so
// that the text never carries flag bits the frame did not have: a standard frame
// with id 1FFFFFFF gives "7FF#...", an extended one with 20000088 "00000088#...".
std::string FormatFrame(const CanFrame& frame);
// The same with `id` written as it is (3 or 8 hex digits by the frame's format),
// unchecked: a SocketCAN error frame is written so, with the error flag in its id
// ("20000088#0000000000C87F80").
std::string FormatFrameWithId(std::uint32_t id, const CanFrame& frame);

// A received identifier wider than its frame's format: above 7FF on a standard
// frame, above 1FFFFFFF on an extended one. The library passes identifiers on as the
// device sent them; the tools show such an id as received with a mark, or cut to
// its width where a format has no mark (log lines).
bool IdWiderThanFormat(const CanFrame& frame);
// The identifier cut to its format's width: the low 11 bits of a standard frame's,
// the low 29 of an extended one's (800 gives 000, extended 20000088 gives 00000088).
std::uint32_t IdOfFormat(const CanFrame& frame);

// Hex bytes "1122AABB" or "11.22" (at most `maxBytes`); one dot may stand
// between, before or after bytes, two in a row ("11..22", "..") are refused as an
// empty byte. `what` names the value in the message, e.g. "data '112': a byte
// needs two hex digits".
bool ParseHexBytes(const std::string& text, std::size_t maxBytes, const std::string& what,
                   std::vector<std::uint8_t>& bytes, std::string& error);

// 1 to 8 hex digits, either case: "7ff" gives 0x7FF. False, without a message, for
// anything else; the caller names the field.
bool ParseHexId(const std::string& text, std::uint32_t& value);

// --- filters -----------------------------------------------------------------

// candump's filters match a frame's can_id as SocketCAN writes it: the identifier
// with the flag bits below. A filter written with an 8-digit identifier carries
// the extended flag, so that it can ask for extended frames only.
constexpr std::uint32_t kCanEffFlag = 0x80000000;  // extended (29-bit) identifier
constexpr std::uint32_t kCanRtrFlag = 0x40000000;  // remote request
constexpr std::uint32_t kCanErrFlag = 0x20000000;  // error frame
constexpr std::uint32_t kCanErrMask = 0x1FFFFFFF;  // an error frame's class bits

// A frame's can_id with its flag bits: extended 123 gives 80000123.
std::uint32_t FlaggedCanId(const CanFrame& frame);

// One candump data filter: "ID:MASK" passes a frame when
// (can_id & MASK) == (ID & MASK), both with the flag bits above; "ID~MASK" passes
// the frames that one would not. ID and MASK are 1 to 8 hex digits; ID may carry
// the extended and remote flags, not the error flag, which is also taken out of
// MASK (error events have filters of their own).
// Examples: "100:700" passes 0x100..0x1FF in both formats, remote frames too;
// "123:C00007FF" only the standard data frame 123; "12345678:DFFFFFFF" only the
// extended data frame 12345678.
struct Filter {
    std::uint32_t id = 0;  // with kCanEffFlag for an 8-digit identifier
    std::uint32_t mask = 0;
    bool inverted = false;
    bool Passes(const CanFrame& frame) const;
};
bool ParseFilter(const std::string& text, Filter& filter, std::string& error);
// No filters pass every frame; otherwise a frame passes when any filter passes it.
bool PassesAny(const std::vector<Filter>& filters, const CanFrame& frame);

// The filters of one interface as candump reads them after the commas: data
// filters, "#ERRMASK" (the error classes to show, hex, as SocketCAN's error
// frames number them: 004 controller, 008 protocol violation, 040 bus off, 080
// bus error, ...) and "j" or "J" (a frame must pass every data filter, not any).
// Example: {"100:700", "#FFFFFFFF"} passes 0x100..0x1FF and every error event.
struct FilterSet {
    std::vector<Filter> filters;
    bool join = false;
    bool hasErrorMask = false;
    std::uint32_t errorMask = 0;
    // Data frames: all pass when there are no data filters.
    bool PassesFrame(const CanFrame& frame) const;
    // Error events by their class bits: all pass when no error mask was given
    // (canwire shows error events unless asked not to); "#0" passes none.
    bool PassesErrorClass(std::uint32_t classBits) const;
    bool Empty() const { return filters.empty() && !join && !hasErrorMask; }
};
// Adds each of `texts` to `set`; false with the message of the first bad one, the
// set then unchanged.
bool ParseFilterSet(const std::vector<std::string>& texts, FilterSet& set, std::string& error);

// --- interface names ---------------------------------------------------------

// can-utils names a CAN interface before the frame or filters ("cansend can0
// 123#1122", "candump can0,123:7FF"). "can" and 1 to 3 decimal digits give the
// number: "can1" gives 1. False for anything else.
bool ParseCanInterface(const std::string& text, std::uint32_t& number);
// Text shaped like an interface name that is not "canN": a letter, then letters
// and digits only, e.g. "vcan0", "slcan1", "any". Such a word is never a frame
// and never a filter, so a tool can answer it with a hint.
bool LooksLikeInterface(const std::string& text);

}  // namespace canwire::tools
