// Unit tests of generated traffic: identifier and data patterns and the generator.
// Threading: test thread only.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/split_words.h"
#include "tools/common/traffic_pattern.h"

using namespace canwire::tools;

namespace {

// Fills a Pattern by hand, through the Parse functions or from parsed options, builds a
// FrameGenerator from it and checks the frames that Next returns one after another. The pattern is
// complete before its generator is built, and the tests keep to that order. Counting and fixed
// patterns are compared frame by frame. Random ones are checked for range, for repeating under one
// seed and for rough shares over many frames.
struct BadCase {
    const char* text;
    const char* message;  // a fragment the message must hold
};

TEST(FrameGenerator, IncrementingIdWrapsAtTheFormatsLimit) {
    Pattern pattern;
    FrameGenerator generator(pattern);
    std::uint32_t last = 0;
    // The loop includes 0x7FF, so it draws 2048 frames with the identifiers 0 to 0x7FF. The next
    // frame is the first one past the standard range and starts again at 0.
    for (int i = 0; i <= 0x7FF; ++i) last = generator.Next().id;
    EXPECT_EQ(last, 0x7FFu);
    EXPECT_EQ(generator.Next().id, 0u);
}

TEST(FrameGenerator, IncrementingDataCountsLittleEndian) {
    Pattern pattern;
    FrameGenerator generator(pattern);
    std::vector<CanFrame> frames;
    // 257 frames are needed to see the carry: frame 256 holds the counter 0x100, which is 0 in the
    // first byte and 1 in the second.
    for (int i = 0; i < 257; ++i) frames.push_back(generator.Next());
    EXPECT_EQ(frames[2].data[0], 2);
    EXPECT_EQ(frames[2].length, 8);
    EXPECT_EQ(frames[256].data[0], 0);
    EXPECT_EQ(frames[256].data[1], 1);
}

TEST(FrameGenerator, RandomPatternsRepeatForOneSeedAndStayInRange) {
    std::string error;
    Pattern pattern;
    ASSERT_TRUE(ParseIdPattern("r", false, pattern, error));
    ASSERT_TRUE(ParseDataPattern("r", pattern, error));
    pattern.seed = 7;
    FrameGenerator a(pattern);
    FrameGenerator b(pattern);
    // Changed after a and b were built, so those two share seed 7 and c alone gets 8.
    pattern.seed = 8;
    FrameGenerator c(pattern);
    bool differs = false;
    for (int i = 0; i < 50; ++i) {
        const CanFrame fa = a.Next();
        const CanFrame fb = b.Next();
        const CanFrame fc = c.Next();
        // memcmp compares the raw bytes of the whole struct, unused data bytes and any padding
        // included, so the generator has to leave those the same from run to run too.
        EXPECT_EQ(std::memcmp(&fa, &fb, sizeof fa), 0);
        EXPECT_LE(fa.id, 0x7FFu);
        // One differing frame among the fifty is enough, since two seeds may well agree on a
        // single frame.
        differs = differs || std::memcmp(&fa, &fc, sizeof fa) != 0;
    }
    EXPECT_TRUE(differs);
}

TEST(FrameGenerator, FixedPatternsAndTheirLength) {
    std::string error;
    Pattern pattern;
    ASSERT_TRUE(ParseIdPattern("123", false, pattern, error));
    // Eight hex digits make four bytes, and with no length given the frame takes its length from
    // them.
    ASSERT_TRUE(ParseDataPattern("DEADBEEF", pattern, error));
    CanFrame frame = FrameGenerator(pattern).Next();
    EXPECT_EQ(frame.id, 0x123u);
    EXPECT_EQ(frame.length, 4);
    EXPECT_EQ(frame.data[3], 0xEF);
    pattern.length = 6;
    // Set together with the length, which then overrides the four bytes of data: the frame becomes
    // 6 long.
    pattern.lengthGiven = true;
    frame = FrameGenerator(pattern).Next();
    EXPECT_EQ(frame.length, 6);
    // 0x800 is one past the largest 11-bit identifier. The same text passes below, where the
    // second argument asks for the extended format.
    EXPECT_FALSE(ParseIdPattern("800", false, pattern, error));
    EXPECT_NE(error.find("larger than 7FF"), std::string::npos) << error;
    EXPECT_TRUE(ParseIdPattern("800", true, pattern, error));
    // Eighteen digits are nine bytes, one more than a classic CAN frame carries.
    EXPECT_FALSE(ParseDataPattern("010203040506070809", pattern, error));
    EXPECT_NE(error.find("more than 8 data bytes"), std::string::npos) << error;
}

// cangen's length modes: counting 0..8 (from 1 under incrementing data), drawn
// with 8 in about half of the frames, or fixed.
TEST(FrameGenerator, LengthModesAsCangen) {
    struct Case {
        const char* length;
        bool counterNeedsByte;
        std::vector<int> lengths;  // of the first frames
    };
    // Under the counter rule a length of 0 would leave no byte to count in. Counting therefore
    // goes from 8 back to 1, and a fixed length of 0 is raised to 1.
    const Case cases[] = {
        {"i", false, {0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 1}},
        {"i", true, {1, 2, 3, 4, 5, 6, 7, 8, 1, 2}},
        {"3", false, {3, 3, 3}},
        {"0", true, {1, 1}},
        {"0", false, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.length) + (c.counterNeedsByte ? " with the counter rule" : ""));
        Pattern pattern;
        std::string error;
        ASSERT_TRUE(ParseLengthPattern(c.length, "-L", pattern, error)) << error;
        pattern.counterNeedsByte = c.counterNeedsByte;
        FrameGenerator generator(pattern);
        for (int want : c.lengths) EXPECT_EQ(generator.Next().length, want);
    }
    Pattern pattern;
    std::string error;
    ASSERT_TRUE(ParseLengthPattern("r", "-L", pattern, error)) << error;
    FrameGenerator generator(pattern);
    int eights = 0;
    int others[8] = {};
    // Half of 1600 frames is about 800 eights, and the other 800 spread over the lengths 0 to 7
    // give about 100 each. The bounds below are wide, so that ordinary random variation does not
    // fail the test.
    for (int i = 0; i < 1600; ++i) {
        const int length = generator.Next().length;
        // Has to stop the test, because a longer length would index past the end of the array
        // below.
        ASSERT_LE(length, 8);
        if (length == 8) ++eights;
        else ++others[length];
    }
    EXPECT_GT(eights, 600);
    EXPECT_LT(eights, 1000);
    for (int length = 0; length < 8; ++length) EXPECT_GT(others[length], 40) << length;
    for (const char* bad : {"9", "x", "", "-1"}) {
        SCOPED_TRACE(bad);
        Pattern untouched;
        EXPECT_FALSE(ParseLengthPattern(bad, "-L", untouched, error));
        // rfind with position 0 can match at the start alone, so this checks that the message
        // begins with the option's name.
        EXPECT_EQ(error.rfind("-L: '", 0), 0u) << error;
        EXPECT_EQ(untouched.lengthMode, Pattern::Mode::Fixed);
    }
}

// Mixed frames: both formats and some remote frames, identifiers in range.
TEST(FrameGenerator, MixedFormatsStayInTheirRanges) {
    Pattern pattern;
    pattern.mix = true;
    pattern.idMode = Pattern::Mode::Random;
    FrameGenerator generator(pattern);
    int extended = 0;
    int remote = 0;
    for (int i = 0; i < 400; ++i) {
        const CanFrame frame = generator.Next();
        // The limit depends on the format of each frame: 29 bits for extended identifiers, 11 bits
        // for standard ones.
        EXPECT_LE(frame.id, frame.isExtended ? 0x1FFFFFFFu : 0x7FFu);
        extended += frame.isExtended;
        remote += frame.isRemote;
    }
    // Wide bounds around half of the 400 frames for the extended format, and lower ones for remote
    // frames, which are meant to be the smaller share.
    EXPECT_GT(extended, 100);
    EXPECT_LT(extended, 300);
    EXPECT_GT(remote, 40);
    EXPECT_LT(remote, 200);
}

// The options a command declares for its traffic read into one pattern, as gen
// and the simulator both use them.
TEST(ReadPatternOptions, ReadsEveryPatternOption) {
    const std::vector<OptionDef> defs = {
        {"id", 'I', true, "ID", ""},       {"data", 'D', true, "HEX", ""},  {"length", 'L', true, "N", ""},
        {"extended", 'e', false, "", ""},  {"remote", 'R', false, "", ""},  {"seed", 0, true, "N", ""},
    };
    ParsedArgs args;
    std::string error;
    ASSERT_TRUE(ParseArgs(defs, {"-I", "12345678", "-D", "AABB", "-L", "6", "-e", "-R", "--seed", "9"}, args, error));
    Pattern pattern;
    ASSERT_TRUE(ReadPatternOptions(args, pattern, error)) << error;
    EXPECT_EQ(pattern.idMode, Pattern::Mode::Fixed);
    EXPECT_EQ(pattern.fixedId, 0x12345678u);
    EXPECT_EQ(pattern.fixedData, (std::vector<std::uint8_t>{0xAA, 0xBB}));
    EXPECT_EQ(pattern.length, 6);
    EXPECT_TRUE(pattern.lengthGiven);
    EXPECT_TRUE(pattern.extended);
    EXPECT_TRUE(pattern.remote);
    EXPECT_EQ(pattern.seed, 9u);

    const BadCase bad[] = {{"-L 9", "-L: '9' is larger than 8"},
                           {"--seed x", "--seed: 'x' is not a number"},
                           {"-I 800", "larger than 7FF (use -e for extended identifiers)"},
                           {"-D 1", "a byte needs two hex digits"}};
    for (const auto& c : bad) {
        SCOPED_TRACE(c.text);
        ParsedArgs parsed;
        ASSERT_TRUE(ParseArgs(defs, canwire::internal::testsupport::SplitWords(c.text), parsed, error));
        Pattern untouched;
        untouched.seed = 4;
        EXPECT_FALSE(ReadPatternOptions(parsed, untouched, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_EQ(untouched.seed, 4u);
    }
}

}  // namespace
