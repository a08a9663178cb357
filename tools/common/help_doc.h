// One source for a program's --help and its manual page: the texts are written
// once as blocks (paragraphs, term and text entries, example lines) and rendered
// either as plain text within 80 columns or as man(7) roff.
// Threading: pure functions and plain values, any thread.
//
// Example: {Entry, "ID:MASK", "passes when can_id & MASK == ID & MASK"} is
//   "  ID:MASK   passes when ..." in the help (the term column as wide as the
//   widest term of its run of entries), and ".TP\n.B ID:MASK\npasses when ..." in
//   the page.
#pragma once

#include <string>
#include <vector>

#include "tools/common/option_parser.h"

namespace canwire::tools {

struct DocBlock {
    enum class Kind { Paragraph, Entry, Example, Heading };
    Kind kind;
    std::string term;  // Entry: the term; Heading: the heading
    std::string text;  // Paragraph and Entry: the text; Example: one command line
};

// Paragraph, entry, example and heading blocks.
DocBlock Para(std::string text);
DocBlock Entry(std::string term, std::string text);
DocBlock Example(std::string line);
DocBlock Heading(std::string heading);

// The options as entries ("-n, --count COUNT"), hidden ones left out.
std::vector<DocBlock> OptionBlocks(const std::vector<OptionDef>& defs);

// Plain text, each line at most 80 columns: paragraphs wrapped, entries with
// their terms in a column (wider terms put their text on the next line),
// examples indented by two, headings as "heading:"; a blank line between blocks
// that are not entries of one run.
std::string HelpText(const std::vector<DocBlock>& blocks);

// A section of a manual page and the page itself.
struct ManSection {
    std::string title;  // "OPTIONS"
    std::vector<DocBlock> blocks;
};
struct ManPage {
    std::string name;      // "canwire"
    std::string summary;   // the NAME line's text after the dash
    std::string version;   // "0.1.0"
    std::vector<std::string> synopsis;  // one line each, after the name: "dump [options] [FILTER...]"
    std::vector<ManSection> sections;   // after NAME and SYNOPSIS, in order
};
// The page in roff (man macros): text escaped ("\" as "\e", "-" as "\-", a
// leading "." or "'" guarded), terms and the name in bold.
std::string RenderManPage(const ManPage& page);

}  // namespace canwire::tools
