// One source for --help and the manual page (see help_doc.h).
// Threading: pure functions and plain values, any thread.
#include "tools/common/help_doc.h"

#include <algorithm>

namespace canwire::tools {

namespace {

// Renders one list of text blocks in two forms: plain help text laid out for 80 columns, and roff
// source for a section 1 manual page. Option definitions are first turned into entry blocks, so
// both forms can draw on the same descriptions. Each renderer walks the list once and looks at
// neighbouring blocks to find runs of the same kind, which share a column in the help and an
// unfilled block in the manual. A new block kind needs a case in both switches.
constexpr std::size_t kWidth = 80;
// Counts the two spaces before a term and the two after it, so terms of up to 26 characters can
// set the column.
constexpr std::size_t kMaxTermColumn = 30;

std::string Wrapped(const std::string& text, std::size_t indent) {
    return std::string(indent, ' ') + WrapText(text, kWidth - indent, indent);
}

std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        // A bare backslash would start a roff escape, and a bare '-' may be typeset as a hyphen
        // that doesn't match when an option is searched for or copied.
        if (c == '\\') out += "\\e";
        else if (c == '-') out += "\\-";
        else out += c;
    }
    // roff reads a line starting with '.' or a single quote as a request and would drop the text.
    // The zero-width \& in front makes it ordinary text.
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
    return out;
}

std::string OptionTerm(const OptionDef& def) {
    std::string term = def.shortName != 0 ? std::string("-") + def.shortName + ", " : "";
    term += "--" + def.longName;
    // Brackets mark a value that may be left out. Short name 'p', long name "port" and value name
    // "PORT" give "-p, --port PORT".
    if (def.takesValue) term += def.optionalValues.empty() ? " " + def.valueName : " [" + def.valueName + "]";
    return term;
}

}  // namespace

DocBlock Para(std::string text) { return {DocBlock::Kind::Paragraph, "", std::move(text)}; }
DocBlock Entry(std::string term, std::string text) { return {DocBlock::Kind::Entry, std::move(term), std::move(text)}; }
DocBlock Example(std::string line) { return {DocBlock::Kind::Example, "", std::move(line)}; }
DocBlock Heading(std::string heading) { return {DocBlock::Kind::Heading, std::move(heading), ""}; }

std::vector<DocBlock> OptionBlocks(const std::vector<OptionDef>& defs) {
    std::vector<DocBlock> blocks;
    for (const auto& def : defs)
        if (!def.hidden) blocks.push_back(Entry(OptionTerm(def), def.help));
    return blocks;
}

std::string HelpText(const std::vector<DocBlock>& blocks) {
    std::string out;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const DocBlock& block = blocks[i];
        const DocBlock::Kind previous = i > 0 ? blocks[i - 1].kind : DocBlock::Kind::Heading;
        // Entries, examples and headings stand close together within a run. Paragraphs are
        // excluded, so two in a row still get a blank line between them.
        const bool sameRun = block.kind == previous && block.kind != DocBlock::Kind::Paragraph;
        if (i > 0 && !sameRun && previous != DocBlock::Kind::Heading) out += "\n";
        switch (block.kind) {
            case DocBlock::Kind::Paragraph: out += Wrapped(block.text, 0) + "\n"; break;
            case DocBlock::Kind::Example: out += "  " + block.text + "\n"; break;
            case DocBlock::Kind::Heading: out += block.term + ":\n"; break;
            case DocBlock::Kind::Entry: {
                // The term column fits the widest term of this run of entries.
                std::size_t column = 0;
                // Scans forward and then backward from this entry, so every entry of a run arrives
                // at the same column. Terms too wide for the limit are skipped and don't widen the
                // column for the rest.
                for (std::size_t k = i; k < blocks.size() && blocks[k].kind == DocBlock::Kind::Entry; ++k)
                    if (blocks[k].term.size() + 4 <= kMaxTermColumn) column = std::max(column, blocks[k].term.size() + 4);
                for (std::size_t k = i; k > 0 && blocks[k - 1].kind == DocBlock::Kind::Entry; --k)
                    if (blocks[k - 1].term.size() + 4 <= kMaxTermColumn)
                        column = std::max(column, blocks[k - 1].term.size() + 4);
                // Reached when every term in the run is too wide, and each description then starts
                // on its own line.
                if (column == 0) column = kMaxTermColumn;
                std::string left = "  " + block.term;
                // With a widest term of 11 characters the column is 15: shorter terms are padded
                // to it, and a longer one keeps its line while its text starts below at column 15.
                if (left.size() + 2 > column) left += "\n" + std::string(column, ' ');
                else left.resize(column, ' ');
                out += left + WrapText(block.text, kWidth - column, column) + "\n";
                break;
            }
        }
    }
    return out;
}

std::string RenderManPage(const ManPage& page) {
    std::string title = page.name;
    std::transform(title.begin(), title.end(), title.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    std::string out = ".TH " + Escape(title) + " 1 \"\" \"" + Escape(page.name + " " + page.version) +
                      "\" \"User Commands\"\n";
    out += ".SH NAME\n" + Escape(page.name) + " \\- " + Escape(page.summary) + "\n";
    out += ".SH SYNOPSIS\n";
    for (std::size_t i = 0; i < page.synopsis.size(); ++i) {
        // roff fills adjacent lines into one, so without a break the synopsis forms would run
        // together.
        if (i > 0) out += ".br\n";
        out += ".B " + Escape(page.name) + "\n" + Escape(page.synopsis[i]) + "\n";
    }
    for (const ManSection& section : page.sections) {
        out += ".SH " + Escape(section.title) + "\n";
        const auto& blocks = section.blocks;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            const DocBlock& block = blocks[i];
            switch (block.kind) {
                case DocBlock::Kind::Paragraph: out += ".PP\n" + Escape(block.text) + "\n"; break;
                // .TP takes the next line as the tag and indents what follows, so the term must
                // come directly after it.
                case DocBlock::Kind::Entry: out += ".TP\n.B " + Escape(block.term) + "\n" + Escape(block.text) + "\n"; break;
                case DocBlock::Kind::Heading: out += ".SS " + Escape(block.term) + "\n"; break;
                case DocBlock::Kind::Example: {
                    // A run of example lines is one unfilled, indented block.
                    if (i == 0 || blocks[i - 1].kind != DocBlock::Kind::Example) out += ".PP\n.RS\n.nf\n";
                    out += Escape(block.text) + "\n";
                    // Must mirror the opening test above. An unclosed .nf would leave the
                    // following text unfilled, and a missing .RE would keep it indented.
                    if (i + 1 == blocks.size() || blocks[i + 1].kind != DocBlock::Kind::Example) out += ".fi\n.RE\n";
                    break;
                }
            }
        }
    }
    return out;
}

}  // namespace canwire::tools
