// The one source of --help and the manual page: wrapping within 80 columns, the
// entries' term column, hidden options, and the roff page's sections and escapes.
// Threading: test thread only.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tools/common/help_doc.h"
#include "tools/common/option_parser.h"

using namespace canwire::tools;

namespace {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

const std::string kLong =
    "Runs until Ctrl-C (or -n COUNT lines, or -T MS without traffic), then exits with status 0; with --stats it "
    "prints the frame count, the rate and the frames dropped by full receive queues on stderr.";

TEST(WrapText, BreaksAtWordEndsWithinTheWidth) {
    EXPECT_EQ(WrapText("one two three", 7, 2), "one two\n  three");
    EXPECT_EQ(WrapText("averyveryverylongword x", 5, 0), "averyveryverylongword\nx");  // a long word stands alone
    EXPECT_EQ(WrapText("", 10, 0), "");
}

TEST(HelpText, EveryLineFitsEightyColumns) {
    const std::vector<DocBlock> blocks = {
        Para(kLong), Entry("ID:MASK", kLong), Entry("#ERRMASK", "short"),
        Entry("--a-very-long-option-name VALUE", kLong), Example("canwire dump -ta can0,123:7FF"), Heading("Filters"),
        Para(kLong)};
    const auto lines = Lines(HelpText(blocks));
    ASSERT_GT(lines.size(), 10u);
    for (const auto& line : lines) EXPECT_LE(line.size(), 80u) << line;
    // The run of entries shares one term column, as wide as its widest term allows.
    const auto entry = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("  ID:MASK", 0) == 0;
    });
    ASSERT_NE(entry, lines.end());
    EXPECT_EQ(*entry, "  ID:MASK   Runs until Ctrl-C (or -n COUNT lines, or -T MS without traffic),") << *entry;
    EXPECT_EQ((entry + 1)->rfind(std::string(12, ' ') + "then exits", 0), 0u) << *(entry + 1);
}

TEST(FormatOptionHelp, WrapsLongHelpAndLeavesHiddenOptionsOut) {
    std::vector<OptionDef> defs = {{"count", 'n', true, "COUNT", kLong},
                                   {"listen", 0, true, "[ADDR:]PORT-AND-MORE-WORDS", "a wide term"}};
    OptionDef hidden{"candump-s", 's', true, "VALUE", "never shown"};
    hidden.hidden = true;
    defs.push_back(hidden);
    const std::string help = FormatOptionHelp(defs);
    for (const auto& line : Lines(help)) EXPECT_LE(line.size(), 80u) << line;
    EXPECT_EQ(help.find("candump-s"), std::string::npos);
    EXPECT_NE(help.find("  -n, --count COUNT           Runs until"), std::string::npos) << help;
    // A term wider than its column puts its help on the next line, at the column.
    EXPECT_NE(help.find("--listen [ADDR:]PORT-AND-MORE-WORDS\n" + std::string(30, ' ') + "a wide term"),
              std::string::npos)
        << help;
    // The parser still takes a hidden option, so that the command can answer it.
    ParsedArgs args;
    std::string error;
    ASSERT_TRUE(ParseArgs(defs, {"-s", "2"}, args, error)) << error;
    EXPECT_TRUE(args.Has("candump-s"));
}

TEST(RenderManPage, WritesTheSectionsWithRoffEscapes) {
    ManPage page;
    page.name = "canwire-x";
    page.summary = "a tool";
    page.version = "1.2.3";
    page.synopsis = {"--listen PORT [options]", "--version"};
    page.sections = {{"DESCRIPTION", {Para("Reads C:\\dir and -n.")}},
                     {"OPTIONS", {Entry("-n, --count N", "stop after N"), Heading("More")}},
                     {"EXAMPLES", {Example("canwire-x --listen 1"), Example(".hidden")}},
                     {"SEE ALSO", {Para("canwire(1).")}}};
    const std::string roff = RenderManPage(page);
    EXPECT_EQ(roff.rfind(".TH CANWIRE\\-X 1 \"\" \"canwire\\-x 1.2.3\" \"User Commands\"\n", 0), 0u) << roff;
    for (const char* part :
         {".SH NAME\ncanwire\\-x \\- a tool\n", ".SH SYNOPSIS\n.B canwire\\-x\n\\-\\-listen PORT [options]\n.br\n",
          ".SH DESCRIPTION\n.PP\nReads C:\\edir and \\-n.\n", ".TP\n.B \\-n, \\-\\-count N\nstop after N\n",
          ".SS More\n", ".PP\n.RS\n.nf\ncanwire\\-x \\-\\-listen 1\n\\&.hidden\n.fi\n.RE\n", ".SH SEE ALSO\n"}) {
        EXPECT_NE(roff.find(part), std::string::npos) << part << "\nin\n" << roff;
    }
}

}  // namespace
