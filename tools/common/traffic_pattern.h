// Generated traffic, as cangen makes it: how generated frames get their
// identifiers and data, and the generator that produces them. Shared by
// `canwire gen` and the simulated device's traffic.
// Threading: plain values; a FrameGenerator belongs to one thread.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "canwire/canwire.h"
#include "tools/common/option_parser.h"

namespace canwire::tools {

// 'i' increments, 'r' draws at random from a seeded generator, anything else is a
// fixed hex value. Example: id "i" from 0 gives 000, 001, ... 7FF, 000; data "i"
// counts the 8 data bytes as one little-endian number (00.., 01.., 02..). The
// length: "i" counts 0, 1, ... 8, 0 (from 1 with incrementing data), "r" draws
// as cangen does (0 to 7 one time in 16 each, 8 in half the frames), a number
// fixes it.
struct Pattern {
    enum class Mode { Increment, Random, Fixed };
    Mode idMode = Mode::Increment;
    std::uint32_t fixedId = 0;
    Mode dataMode = Mode::Increment;
    std::vector<std::uint8_t> fixedData;
    Mode lengthMode = Mode::Fixed;
    std::uint8_t length = 8;     // data length code (0..8) of data frames, when fixed
    bool lengthGiven = false;    // otherwise fixed data sets the length
    // cangen's rule: incrementing data never goes out with length 0 (it takes 1).
    bool counterNeedsByte = false;
    bool mix = false;            // each frame standard or extended, a quarter of them remote
    bool extended = false;
    bool remote = false;
    std::uint32_t seed = 1;
};
bool ParseIdPattern(const std::string& text, bool extended, Pattern& pattern, std::string& error);
bool ParseDataPattern(const std::string& text, Pattern& pattern, std::string& error);
// "i", "r" or a length 0 to 8; `what` names the option in the message.
bool ParseLengthPattern(const std::string& text, const std::string& what, Pattern& pattern, std::string& error);

// Reads the pattern options a command declares, by their long names: "id", "data",
// "length", "extended", "remote" and "seed" (absent ones keep the defaults).
bool ReadPatternOptions(const ParsedArgs& args, Pattern& pattern, std::string& error);

// Produces the frames of a pattern one after another.
class FrameGenerator {
public:
    explicit FrameGenerator(const Pattern& pattern);
    CanFrame Next();

private:
    Pattern pattern;
    std::uint8_t Length(bool counting);

    std::uint32_t nextId = 0;
    std::uint8_t nextLength = 0;
    std::uint64_t counter = 0;
    std::mt19937 random;
};

}  // namespace canwire::tools
