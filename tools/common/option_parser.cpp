// The tools' option parser (see option_parser.h).
// Threading: pure functions and plain values, any thread.
#include "tools/common/option_parser.h"

#include "tools/common/number_syntax.h"

namespace canwire::tools {

namespace {

// Names must match in full; abbreviations are not accepted. The result points into `defs`, so the
// table must outlive its use.
const OptionDef* FindLong(const std::vector<OptionDef>& defs, const std::string& name) {
    for (const auto& def : defs)
        if (def.longName == name) return &def;
    return nullptr;
}

const OptionDef* FindShort(const std::vector<OptionDef>& defs, char name) {
    // 0 marks an option without a short form, so a NUL character inside an argument can't match
    // such an entry.
    for (const auto& def : defs)
        if (def.shortName != 0 && def.shortName == name) return &def;
    return nullptr;
}

bool IsOptionalValue(const OptionDef& def, const std::string& word) {
    for (const auto& choice : def.optionalValues)
        if (choice == word) return true;
    return false;
}

// Reads the option `def`, spelled `shown`, whose value (if it takes one) was
// written into its own argument (`hasInline`) or follows as args[i + 1].
bool TakeOption(const OptionDef& def, const std::string& shown, bool hasInline, const std::string& inlineValue,
                const std::vector<std::string>& args, std::size_t& i, ParsedArgs& parsed, std::string& error) {
    std::string value;
    if (!def.takesValue) {
        if (hasInline) {
            error = "option " + shown + " takes no value";
            return false;
        }
    } else if (hasInline) {
        // An inline value is stored as written, without comparing it with optionalValues;
        // "--name=" stores an empty string.
        value = inlineValue;
    } else if (!def.optionalValues.empty()) {
        // The next argument is consumed only when it is one of the listed words. With {"a", "d"},
        // "-t d" stores "d", while "-t can0" stores "a" and leaves "can0" for ParseArgs to read as
        // a positional argument. Advancing `i` moves the caller's loop past the consumed word.
        if (i + 1 < args.size() && IsOptionalValue(def, args[i + 1])) value = args[++i];
        else value = def.optionalValues.front();
    } else {
        // A required value is taken whatever it looks like, even with a leading dash: "-n -5"
        // stores "-5".
        if (i + 1 >= args.size()) {
            error = "option " + shown + " needs a value (" + def.valueName + ")";
            return false;
        }
        value = args[++i];
    }
    // Both spellings gather under the long name in the order given. A flag adds an empty string,
    // which is what lets Count work for flags too.
    parsed.values[def.longName].push_back(value);
    parsed.spelled[def.longName] = shown;
    return true;
}

}  // namespace

// Null means the option was absent, whereas a pointer to an empty string means a flag or an empty
// value. The pointer refers into `values` and lasts only as long as that entry is unchanged.
const std::string* ParsedArgs::Last(const std::string& name) const {
    const auto it = values.find(name);
    if (it == values.end() || it->second.empty()) return nullptr;
    return &it->second.back();
}

std::size_t ParsedArgs::Count(const std::string& name) const {
    const auto it = values.find(name);
    return it == values.end() ? 0 : it->second.size();
}

std::string ParsedArgs::Spelling(const std::string& name) const {
    const auto it = spelled.find(name);
    return it == spelled.end() ? "--" + name : it->second;
}

bool ParseArgs(const std::vector<OptionDef>& defs, const std::vector<std::string>& args, ParsedArgs& out,
               std::string& error) {
    // Results collect in a local, so `out` stays untouched when any argument is refused.
    ParsedArgs parsed;
    bool optionsDone = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" is too short to be an option and counts as positional. Options and positional
        // arguments may be mixed until "--" ends the options.
        if (optionsDone || arg.size() < 2 || arg[0] != '-') {
            parsed.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsDone = true;
            continue;
        }
        if (arg[1] == '-') {
            // Only the first '=' separates, so "--x=a=b" has the value "a=b". The argument starts
            // with two dashes, so eq is at least 2 and eq - 2 can't wrap: in "--count=5" eq is 7
            // and the name is the 5 characters from position 2.
            const std::size_t eq = arg.find('=');
            const OptionDef* def = FindLong(defs, arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2));
            if (def == nullptr) {
                error = "unknown option '" + arg + "'";
                return false;
            }
            const bool hasInline = eq != std::string::npos;
            if (!TakeOption(*def, "--" + def->longName, hasInline, hasInline ? arg.substr(eq + 1) : "", args, i,
                            parsed, error))
                return false;
            continue;
        }
        // A cluster of short options: flags up to the first option that takes a
        // value, which takes the rest of the argument (or the next one).
        for (std::size_t k = 1; k < arg.size(); ++k) {
            const OptionDef* def = FindShort(defs, arg[k]);
            const std::string shown = std::string("-") + arg[k];
            if (def == nullptr) {
                error = "unknown option '" + shown + "'" + (arg.size() > 2 ? " in '" + arg + "'" : "");
                return false;
            }
            if (!def->takesValue) {
                if (!TakeOption(*def, shown, false, "", args, i, parsed, error)) return false;
                continue;
            }
            // In "-vn7" with the flag v, k is 2 at n and "7" is left as the inline value. In "-vn"
            // nothing is left, so TakeOption looks at the next argument.
            const bool hasInline = k + 1 < arg.size();
            if (!TakeOption(*def, shown, hasInline, hasInline ? arg.substr(k + 1) : "", args, i, parsed, error))
                return false;
            // The rest of the argument was the value; going on would read its characters as
            // options.
            break;
        }
    }
    out = parsed;
    return true;
}

std::string WrapText(const std::string& text, std::size_t width, std::size_t indent) {
    std::string out;
    std::size_t lineLength = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t space = text.find(' ', start);
        const std::string word = text.substr(start, space == std::string::npos ? std::string::npos : space - start);
        start = space == std::string::npos ? text.size() : space + 1;
        // Runs of spaces yield empty words; skipping them collapses each run into one separator.
        if (word.empty()) continue;
        // The 1 counts the joining space. At width 10, "alpha beta" fills the line exactly (5 + 1
        // + 4) and "gamma" moves down. Testing lineLength > 0 keeps an overlong first word from
        // leaving an empty line before it. The indent is not counted in `width`, so callers
        // subtract it.
        if (lineLength > 0 && lineLength + 1 + word.size() > width) {
            out += "\n" + std::string(indent, ' ');
            lineLength = 0;
        } else if (lineLength > 0) {
            out += ' ';
            ++lineLength;
        }
        out += word;
        lineLength += word.size();
    }
    return out;
}

std::string FormatOptionHelp(const std::vector<OptionDef>& defs) {
    constexpr std::size_t kColumn = 30;
    constexpr std::size_t kWidth = 80;
    std::string out;
    for (const auto& s : defs) {
        if (s.hidden) continue;
        std::string left = "  ";
        // Four spaces match the width of "-n, ", so the long names line up with or without a short
        // form.
        left += s.shortName != 0 ? std::string("-") + s.shortName + ", " : "    ";
        left += "--" + s.longName;
        if (s.takesValue) left += s.optionalValues.empty() ? " " + s.valueName : " [" + s.valueName + "]";
        // Keeps at least two spaces before the help: a left part of 28 places is padded to 30, one
        // of 29 sends the help to the next line.
        if (left.size() + 2 > kColumn) left += "\n" + std::string(kColumn, ' ');
        else left.resize(kColumn, ' ');
        out += left + WrapText(s.help, kWidth - kColumn, kColumn) + "\n";
    }
    return out;
}

bool ReadUnsigned(const ParsedArgs& args, const std::string& name, std::uint64_t max, std::uint64_t& value,
                  std::string& error) {
    const std::string* text = args.Last(name);
    // An absent option succeeds without touching `value`, so the caller's default stands. Only the
    // last occurrence is parsed.
    return text == nullptr || ParseUnsigned(*text, max, args.Spelling(name), value, error);
}

bool ReadSeconds(const ParsedArgs& args, const std::string& name, double& seconds, std::string& error) {
    const std::string* text = args.Last(name);
    return text == nullptr || ParseSeconds(*text, args.Spelling(name), seconds, error);
}

bool RefuseArguments(const ParsedArgs& args, std::string& error) {
    if (args.positional.empty()) return true;
    error = "unexpected argument '" + args.positional.front() + "'";
    return false;
}

}  // namespace canwire::tools
