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
// says (a received length above 8 shows the 8 bytes the record holds).
std::string FormatFrame(const CanFrame& frame);

// Hex bytes "1122AABB" or "11.22" (at most `maxBytes`); `what` names the value in
// the message, e.g. "data '112': a byte needs two hex digits".
bool ParseHexBytes(const std::string& text, std::size_t maxBytes, const std::string& what,
                   std::vector<std::uint8_t>& bytes, std::string& error);

// 1 to 8 hex digits, either case: "7ff" gives 0x7FF. False, without a message, for
// anything else; the caller names the field.
bool ParseHexId(const std::string& text, std::uint32_t& value);

// --- filters -----------------------------------------------------------------

// candump filter: "ID:MASK" passes a frame when (frame id & MASK) == (ID & MASK);
// "ID~MASK" passes the frames that one would not. ID and MASK are 1 to 8 hex
// digits; ID at most 1FFFFFFF. Example: "100:700" passes 0x100..0x1FF.
struct Filter {
    std::uint32_t id = 0;
    std::uint32_t mask = 0;
    bool inverted = false;
    bool Passes(const CanFrame& frame) const;
};
bool ParseFilter(const std::string& text, Filter& filter, std::string& error);
// No filters pass every frame; otherwise a frame passes when any filter passes it.
bool PassesAny(const std::vector<Filter>& filters, const CanFrame& frame);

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
