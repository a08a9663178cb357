// Generated traffic (see traffic_pattern.h).
// Threading: plain values; a FrameGenerator belongs to one thread.
#include "tools/common/traffic_pattern.h"

#include <algorithm>
#include <cstdio>

#include "tools/common/frame_syntax.h"
#include "tools/common/number_syntax.h"

namespace canwire::tools {

namespace {

// Turns pattern text into a Pattern, and a Pattern into a run of CAN frames. ReadPatternOptions
// fills a copy through the three parsers and hands it back only when all of them accept their
// text. FrameGenerator then keeps its own copy along with the running identifier, length and data
// counters and one random engine. Next draws from that engine in a fixed order (format,
// identifier, length, data), so equal patterns with equal seeds give equal sequences, and
// reordering the draws changes the traffic a seed produces.
std::string Hex(std::uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%X", static_cast<unsigned>(value));
    return buffer;
}

}  // namespace

bool ParseIdPattern(const std::string& text, bool extended, Pattern& pattern, std::string& error) {
    if (text == "i") {
        pattern.idMode = Pattern::Mode::Increment;
        return true;
    }
    if (text == "r") {
        pattern.idMode = Pattern::Mode::Random;
        return true;
    }
    // The limit depends on the frame format: "800" is refused for standard frames, whose largest
    // identifier is 7FF, and accepted with `extended`.
    const std::uint32_t max = extended ? kMaxExtendedId : kMaxStandardId;
    std::uint32_t id = 0;
    if (!ParseHexId(text, id)) {
        error = "identifier pattern '" + text + "': expected i, r or a hex identifier";
        return false;
    }
    if (id > max) {
        error = "identifier pattern '" + text + "': larger than " + Hex(max) +
                (extended ? "" : " (use -e for extended identifiers)");
        return false;
    }
    pattern.idMode = Pattern::Mode::Fixed;
    pattern.fixedId = id;
    return true;
}

bool ParseDataPattern(const std::string& text, Pattern& pattern, std::string& error) {
    if (text == "i") {
        pattern.dataMode = Pattern::Mode::Increment;
        return true;
    }
    if (text == "r") {
        pattern.dataMode = Pattern::Mode::Random;
        return true;
    }
    std::vector<std::uint8_t> bytes;
    // The limit of 8 matters later too: Next copies all of these bytes into the frame's data.
    if (!ParseHexBytes(text, 8, "data pattern", bytes, error)) return false;
    pattern.dataMode = Pattern::Mode::Fixed;
    pattern.fixedData = bytes;
    return true;
}

bool ParseLengthPattern(const std::string& text, const std::string& what, Pattern& pattern, std::string& error) {
    if (text == "i" || text == "r") {
        pattern.lengthMode = text == "i" ? Pattern::Mode::Increment : Pattern::Mode::Random;
        pattern.lengthGiven = true;
        return true;
    }
    std::uint64_t length = 0;
    if (!ParseUnsigned(text, 8, what, length, error)) {
        // Recognised by the wording of ParseUnsigned's message, so the two must stay in step. A
        // number above 8 keeps the original message; other text gets one that also offers i and r.
        if (error.find("is not a number") != std::string::npos)
            error = what + ": '" + text + "' is not i, r or a length 0 to 8";
        return false;
    }
    pattern.lengthMode = Pattern::Mode::Fixed;
    pattern.length = static_cast<std::uint8_t>(length);
    pattern.lengthGiven = true;
    return true;
}

bool ReadPatternOptions(const ParsedArgs& args, Pattern& pattern, std::string& error) {
    Pattern result = pattern;
    std::uint64_t seed = result.seed;
    if (!ReadUnsigned(args, "seed", UINT32_MAX, seed, error)) return false;
    if (const auto* text = args.Last("length"))
        if (!ParseLengthPattern(*text, args.Spelling("length"), result, error)) return false;
    result.seed = static_cast<std::uint32_t>(seed);
    // Set before the identifier is read, because ParseIdPattern takes its limit from it. Presence
    // alone decides, so a flag left out gives false whatever the caller's pattern held.
    result.extended = args.Has("extended");
    result.remote = args.Has("remote");
    if (const auto* text = args.Last("id"))
        if (!ParseIdPattern(*text, result.extended, result, error)) return false;
    if (const auto* text = args.Last("data"))
        if (!ParseDataPattern(*text, result, error)) return false;
    pattern = result;
    return true;
}

FrameGenerator::FrameGenerator(const Pattern& pattern_) : pattern(pattern_), random(pattern_.seed) {}

std::uint8_t FrameGenerator::Length(bool counting) {
    std::uint8_t length = pattern.length;
    switch (pattern.lengthMode) {
        case Pattern::Mode::Increment:
            // With counting data the cycle is 1 to 8 and back to 1; without it, 0 to 8 and back to
            // 0.
            if (counting && nextLength == 0) nextLength = 1;
            length = nextLength;
            nextLength = static_cast<std::uint8_t>((nextLength + 1) % 9);
            break;
        case Pattern::Mode::Random:
            length = static_cast<std::uint8_t>(random() & 0xF);
            // Draws 8 to 15 all have this bit set and become 8, while smaller ones stay: 5 gives
            // 5, 11 gives 8.
            if ((length & 8) != 0) length = 8;
            break;
        case Pattern::Mode::Fixed:
            // Two fixed bytes without a given length make a frame of length 2. A given length of 4
            // stands instead, and the two bytes after the data stay zero.
            if (pattern.dataMode == Pattern::Mode::Fixed && !pattern.lengthGiven)
                length = static_cast<std::uint8_t>(pattern.fixedData.size());
            break;
    }
    // Catches a zero from the random and fixed modes as well.
    return counting && length == 0 ? 1 : length;
}

CanFrame FrameGenerator::Next() {
    bool extended = pattern.extended;
    bool remote = pattern.remote;
    if (pattern.mix) {
        const auto draw = random();
        // One draw settles both choices from separate bits: 25 has bits 0, 3 and 4 set and gives
        // an extended remote frame. Bits 3 and 4 are both set in one draw of four.
        extended = (draw & 1) != 0;
        remote = (draw & 24) == 24;
    }
    const std::uint32_t maxId = extended ? kMaxExtendedId : kMaxStandardId;
    CanFrame frame{};
    frame.isExtended = extended ? 1 : 0;
    frame.isRemote = remote ? 1 : 0;
    switch (pattern.idMode) {
        case Pattern::Mode::Increment:
            // With `mix` both formats share this counter. After an extended 7FF it holds 800; a
            // standard frame then goes out as 000 and sets it to 1.
            frame.id = nextId & maxId;
            nextId = frame.id >= maxId ? 0 : frame.id + 1;
            break;
        case Pattern::Mode::Random:
            frame.id = static_cast<std::uint32_t>(random()) & maxId;
            break;
        case Pattern::Mode::Fixed:
            // In a mixed run a fixed 12345 keeps only its low 11 bits in a standard frame, giving
            // 345.
            frame.id = pattern.fixedId & maxId;
            break;
    }
    // Called for remote frames too, so they also take a step of an incrementing length.
    frame.length = Length(pattern.counterNeedsByte && pattern.dataMode == Pattern::Mode::Increment);
    // Remote frames carry no data and leave the counter alone, so the data frames around them
    // count without a gap.
    if (!remote) {
        switch (pattern.dataMode) {
            case Pattern::Mode::Increment:
                // All eight bytes are written whatever the length, lowest first: a counter of 0102
                // gives 02 01 00 and so on. At length 1 the visible value therefore repeats after
                // 256 data frames.
                for (int i = 0; i < 8; ++i) frame.data[i] = static_cast<std::uint8_t>(counter >> (8 * i));
                ++counter;
                break;
            case Pattern::Mode::Random:
                for (int i = 0; i < 8; ++i) frame.data[i] = static_cast<std::uint8_t>(random());
                break;
            case Pattern::Mode::Fixed:
                std::copy(pattern.fixedData.begin(), pattern.fixedData.end(), frame.data);
                break;
        }
    }
    return frame;
}

}  // namespace canwire::tools
