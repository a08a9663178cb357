// Parsers for the command-line tools: cansend-style frames, candump-style filters,
// numbers, ports and addresses, traffic patterns, and a small option parser. Every
// parser validates completely and returns false with one message naming the fault,
// so that a program can refuse bad input before it opens a device.
// Threading: pure functions and plain values, any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "canwire/canwire.h"

namespace canwire::cli {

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

// --- numbers, ports, addresses ------------------------------------------------

// Decimal digits only, no sign, at most `max`. `what` names the value in the
// message, e.g. "--count: 'x1' is not a number".
bool ParseUnsigned(const std::string& text, std::uint64_t max, const std::string& what, std::uint64_t& value,
                   std::string& error);
// Decimal with an optional fraction: "1.5" seconds; refuses negative values.
bool ParseSeconds(const std::string& text, const std::string& what, double& seconds, std::string& error);
// 1 to 65535 (`allowZero` lets 0 through, for "pick a free port").
bool ParsePort(const std::string& text, const std::string& what, bool allowZero, std::uint16_t& port,
               std::string& error);
// Dotted IPv4, four decimal parts 0..255: "127.0.0.1".
bool ParseIpv4(const std::string& text, const std::string& what, std::string& error);
// "HOST:PORT" with a dotted IPv4 host.
bool ParseHostPort(const std::string& text, const std::string& what, std::string& host, std::uint16_t& port,
                   std::string& error);
// "0,1,3" or "all" (every channel below `channelCount`); no duplicates.
bool ParseChannelList(const std::string& text, std::uint32_t channelCount, std::vector<std::uint32_t>& channels,
                      std::string& error);
// Hex bytes "1122AABB" or "11.22" (at most `maxBytes`).
bool ParseHexBytes(const std::string& text, std::size_t maxBytes, const std::string& what,
                   std::vector<std::uint8_t>& bytes, std::string& error);

// --- generated traffic ---------------------------------------------------------

// How generated frames get their identifiers and data, as cangen spells it:
// 'i' increments, 'r' draws at random from a seeded generator, anything else is a
// fixed hex value. Example: id "i" from 0 gives 000, 001, ... 7FF, 000; data "i"
// counts the 8 data bytes as one little-endian number (00.., 01.., 02..).
struct Pattern {
    enum class Mode { Increment, Random, Fixed };
    Mode idMode = Mode::Increment;
    std::uint32_t fixedId = 0;
    Mode dataMode = Mode::Increment;
    std::vector<std::uint8_t> fixedData;
    std::uint8_t length = 8;     // data length code (0..8) of data frames
    bool lengthGiven = false;    // otherwise fixed data sets the length
    bool extended = false;
    bool remote = false;
    std::uint32_t seed = 1;
};
bool ParseIdPattern(const std::string& text, bool extended, Pattern& pattern, std::string& error);
bool ParseDataPattern(const std::string& text, Pattern& pattern, std::string& error);

// Produces the frames of a pattern one after another.
class FrameGenerator {
public:
    explicit FrameGenerator(const Pattern& pattern);
    CanFrame Next();

private:
    Pattern pattern;
    std::uint32_t nextId = 0;
    std::uint64_t counter = 0;
    std::mt19937 random;
};

// --- options -----------------------------------------------------------------

struct OptionDef {
    std::string longName;   // without the dashes: "port"
    char shortName = 0;     // 0 when there is none
    bool takesValue = false;
    std::string valueName;  // for the help text: "PORT"
    std::string help;
};

struct ParsedArgs {
    std::map<std::string, std::vector<std::string>> values;  // by long name; flags get ""
    std::vector<std::string> positional;
    bool Has(const std::string& name) const { return values.count(name) != 0; }
    // The last value given for `name`, or null.
    const std::string* Last(const std::string& name) const;
};

// Accepts "--name VALUE", "--name=VALUE", "-x VALUE", "-xVALUE", flags "--name"
// and "-x", and "--" before positional arguments that begin with '-'. Refuses an
// unknown option, a missing value and a value given to a flag.
bool ParseArgs(const std::vector<OptionDef>& defs, const std::vector<std::string>& args, ParsedArgs& out,
               std::string& error);
std::string FormatOptionHelp(const std::vector<OptionDef>& defs);

// --- the device options every canwire command shares ----------------------------

struct DeviceOptions {
    bool server = false;                 // --mode server
    std::string address = "127.0.0.1";   // --address (client mode)
    std::uint16_t port = 0;              // --port (client mode, required)
    std::uint16_t localPort = 0;         // --local-port (server mode, required)
    std::uint32_t type = CANWIRE_DEVICE_TYPE_2CH;
    std::uint32_t index = 0;
    std::vector<std::uint32_t> channels{0};
    std::uint32_t ChannelCount() const { return type == CANWIRE_DEVICE_TYPE_2CH ? 2u : 4u; }
};
std::vector<OptionDef> DeviceOptionDefs();
// `allowChannelList` lets "--channel 0,1" or "all" through (dump); other commands
// take a single channel.
bool ReadDeviceOptions(const ParsedArgs& args, bool allowChannelList, DeviceOptions& options, std::string& error);

}  // namespace canwire::cli
