// Unit tests of the tools' option parser: every accepted form, the refusals, and
// the readers that name an option as the user spelled it.
// Threading: test thread only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/split_words.h"
#include "tools/common/option_parser.h"

using namespace canwire::tools;

namespace {

// The text is a whole command line, which SplitWords cuts into words before ParseArgs sees it.
struct BadCase {
    const char* text;
    const char* message;  // a fragment the message must hold
};

using canwire::internal::testsupport::SplitWords;

// The fields are the long name, the short letter (0 for none), whether a value is taken, the
// value's name and the help. The list at the end of timestamp makes its value optional: a and d
// are the words it may take from the next argument, and the first, a, is used when none is given.
const std::vector<OptionDef> kDefs = {
    {"port", 0, true, "PORT", ""},
    {"count", 'n', true, "COUNT", ""},
    {"log", 'L', false, "", ""},
    {"quiet", 'q', false, "", ""},
    {"timestamp", 't', true, "MODE", "", {"a", "d"}},
};

TEST(ParseArgs, AcceptsEveryForm) {
    struct Case {
        const char* line;
        const char* name;
        // Empty for a flag, which is stored as given but without a value.
        const char* value;
        std::vector<std::string> positional;
    };
    // An option that needs a value takes the next word even if it starts with a dash, so -n -3
    // gives -3. With an optional value the next word is taken only if it is in the list: -t d
    // gives d, but -t can0 gives a and leaves can0 as an argument. An attached value is taken as
    // it is, so -tz gives z and the command has to check it. In -Lqn5 the letters are read in turn
    // until n, which takes the rest, 5.
    const Case cases[] = {
        {"--port 4001", "port", "4001", {}},
        {"--port=4001", "port", "4001", {}},
        {"-n5", "count", "5", {}},
        {"-n 5 123#11", "count", "5", {"123#11"}},
        {"-L 123#11", "log", "", {"123#11"}},
        {"--port 1 --port 2", "port", "2", {}},
        {"--log -- -x", "log", "", {"-x"}},
        {"-n -3", "count", "-3", {}},
        // Clustered flags, ended by an option that takes a value.
        {"-qL", "log", "", {}},
        {"-Lqn5 x", "count", "5", {"x"}},
        {"-Ln 7", "count", "7", {}},
        // A value that may be left out: attached, one of its words next, or none.
        {"-td", "timestamp", "d", {}},
        {"-t d", "timestamp", "d", {}},
        {"-tz", "timestamp", "z", {}},
        {"-t", "timestamp", "a", {}},
        {"-t can0", "timestamp", "a", {"can0"}},
        {"-qt", "timestamp", "a", {}},
        {"--timestamp=d", "timestamp", "d", {}},
        {"--timestamp d", "timestamp", "d", {}},
        {"--timestamp -L", "timestamp", "a", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ParsedArgs args;
        std::string error;
        ASSERT_TRUE(ParseArgs(kDefs, SplitWords(c.line), args, error)) << error;
        // Last gives a null pointer for an option that was not found, so the test has to stop here
        // before the next line reads through it.
        ASSERT_NE(args.Last(c.name), nullptr);
        EXPECT_EQ(*args.Last(c.name), c.value);
        EXPECT_EQ(args.positional, c.positional);
    }
}

TEST(ParseArgs, RefusesUnknownOptionsAndMissingValues) {
    // In a cluster the message names both the bad letter and the word it stood in. -Ln fails
    // because nothing follows n, neither attached nor as a next word.
    const BadCase cases[] = {
        {"--bogus", "unknown option '--bogus'"},
        {"-x", "unknown option '-x'"},
        {"-Lx", "unknown option '-x' in '-Lx'"},
        {"-Ln", "option -n needs a value (COUNT)"},
        {"--port", "option --port needs a value (PORT)"},
        {"-n", "option -n needs a value (COUNT)"},
        {"--log=1", "option --log takes no value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ParsedArgs args;
        std::string error;
        EXPECT_FALSE(ParseArgs(kDefs, SplitWords(c.text), args, error));
        // Compared as a whole, since users see these texts as they are.
        EXPECT_EQ(error, c.message);
    }
}

TEST(ParseArgs, CountsRepeatedFlagsInClustersAndApart) {
    ParsedArgs args;
    std::string error;
    ASSERT_TRUE(ParseArgs(kDefs, SplitWords("-qq -Lq --quiet"), args, error)) << error;
    // Two from -qq, one from -Lq and one from --quiet: short and long forms add up under the long
    // name.
    EXPECT_EQ(args.Count("quiet"), 4u);
    EXPECT_EQ(args.Count("log"), 1u);
    EXPECT_EQ(args.Count("count"), 0u);
}

TEST(ParseArgs, RemembersHowEachOptionWasSpelled) {
    ParsedArgs args;
    std::string error;
    ASSERT_TRUE(ParseArgs(kDefs, SplitWords("--count 1 -n 2 --port=5 --log"), args, error)) << error;
    EXPECT_EQ(args.Spelling("count"), "-n");  // the last one given
    EXPECT_EQ(args.Spelling("port"), "--port");
    EXPECT_EQ(args.Spelling("log"), "--log");
    // An option that was not given falls back to its long form, so messages can name it anyway.
    // The name need not even be in the definitions.
    EXPECT_EQ(args.Spelling("absent"), "--absent");
}

// The readers keep the default when the option is absent and name the option as
// the user typed it: "dump -n abc" must not answer about "--count".
TEST(ReadUnsigned, KeepsTheDefaultAndNamesTheOptionAsTyped) {
    const std::vector<OptionDef> defs = {{"count", 'n', true, "COUNT", ""}, {"duration", 0, true, "S", ""}};
    struct Case {
        const char* line;
        const char* message;  // empty: accepted
        std::uint64_t value;
    };
    // All rows are read with the limit 100 and the default 7. In the last one only the final -n
    // 999 counts: it is refused, and the value stays 7 rather than falling back to the earlier 1.
    const Case cases[] = {
        {"", "", 7},
        {"-n 12", "", 12},
        {"-n12", "", 12},
        {"-n abc", "-n: 'abc' is not a number", 7},
        {"-nabc", "-n: 'abc' is not a number", 7},
        {"--count abc", "--count: 'abc' is not a number", 7},
        {"--count=abc", "--count: 'abc' is not a number", 7},
        {"--count 1 -n 999", "-n: '999' is larger than 100", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ParsedArgs args;
        std::string error;
        ASSERT_TRUE(ParseArgs(defs, SplitWords(c.line), args, error)) << error;
        std::uint64_t value = 7;
        // An absent option counts as success, so a caller sees false only when the user typed
        // something wrong.
        EXPECT_EQ(ReadUnsigned(args, "count", 100, value, error), std::string(c.message).empty());
        if (!std::string(c.message).empty()) {
            EXPECT_EQ(error, c.message);
        }
        EXPECT_EQ(value, c.value);
    }
    ParsedArgs args;
    std::string error;
    ASSERT_TRUE(ParseArgs(defs, SplitWords("--duration soon"), args, error));
    // ReadSeconds follows the same rule: the default survives a refused value.
    double seconds = 2.5;
    EXPECT_FALSE(ReadSeconds(args, "duration", seconds, error));
    EXPECT_EQ(error, "--duration: 'soon' is not a number of seconds");
    EXPECT_EQ(seconds, 2.5);
}

TEST(RefuseArguments, NamesTheFirstArgumentLeft) {
    ParsedArgs args;
    std::string error;
    ASSERT_TRUE(ParseArgs(kDefs, SplitWords("--log"), args, error));
    EXPECT_TRUE(RefuseArguments(args, error));
    // Two arguments are left here, but the message names only the first.
    ASSERT_TRUE(ParseArgs(kDefs, SplitWords("extra more --log"), args, error));
    EXPECT_FALSE(RefuseArguments(args, error));
    EXPECT_EQ(error, "unexpected argument 'extra'");
}

}  // namespace
