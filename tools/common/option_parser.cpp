// The tools' option parser (see option_parser.h).
// Threading: pure functions and plain values, any thread.
#include "tools/common/option_parser.h"

#include "tools/common/number_syntax.h"

namespace canwire::tools {

namespace {

// The option an argument names, with its value when written into the same
// argument ("--port=1", "-n5"); null when there is none.
const OptionDef* FindOption(const std::vector<OptionDef>& defs, const std::string& arg, std::string& inlineValue,
                            bool& hasInline) {
    hasInline = false;
    if (arg[1] == '-') {
        const std::size_t eq = arg.find('=');
        const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        if (eq != std::string::npos) {
            inlineValue = arg.substr(eq + 1);
            hasInline = true;
        }
        for (const auto& def : defs)
            if (def.longName == name) return &def;
        return nullptr;
    }
    for (const auto& def : defs) {
        if (def.shortName == 0 || def.shortName != arg[1]) continue;
        if (arg.size() == 2) return &def;
        if (!def.takesValue) return nullptr;  // "-xy" bundles are not supported
        inlineValue = arg.substr(2);
        hasInline = true;
        return &def;
    }
    return nullptr;
}

}  // namespace

const std::string* ParsedArgs::Last(const std::string& name) const {
    const auto it = values.find(name);
    if (it == values.end() || it->second.empty()) return nullptr;
    return &it->second.back();
}

std::string ParsedArgs::Spelling(const std::string& name) const {
    const auto it = spelled.find(name);
    return it == spelled.end() ? "--" + name : it->second;
}

bool ParseArgs(const std::vector<OptionDef>& defs, const std::vector<std::string>& args, ParsedArgs& out,
               std::string& error) {
    ParsedArgs parsed;
    bool optionsDone = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (optionsDone || arg.size() < 2 || arg[0] != '-') {
            parsed.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsDone = true;
            continue;
        }
        std::string value;
        bool hasInline = false;
        const OptionDef* def = FindOption(defs, arg, value, hasInline);
        if (def == nullptr) {
            error = "unknown option '" + arg + "'";
            return false;
        }
        const std::string shown = arg[1] == '-' ? "--" + def->longName : std::string("-") + def->shortName;
        if (!def->takesValue && hasInline) {
            error = "option " + shown + " takes no value";
            return false;
        }
        if (def->takesValue && !hasInline) {
            if (i + 1 >= args.size()) {
                error = "option " + shown + " needs a value (" + def->valueName + ")";
                return false;
            }
            value = args[++i];
        }
        parsed.values[def->longName].push_back(def->takesValue ? value : "");
        parsed.spelled[def->longName] = shown;
    }
    out = parsed;
    return true;
}

std::string FormatOptionHelp(const std::vector<OptionDef>& defs) {
    std::string out;
    for (const auto& s : defs) {
        std::string left = "  ";
        left += s.shortName != 0 ? std::string("-") + s.shortName + ", " : "    ";
        left += "--" + s.longName;
        if (s.takesValue) left += " " + s.valueName;
        if (left.size() < 30) left.resize(30, ' ');
        else left += "  ";
        out += left + s.help + "\n";
    }
    return out;
}

bool ReadUnsigned(const ParsedArgs& args, const std::string& name, std::uint64_t max, std::uint64_t& value,
                  std::string& error) {
    const std::string* text = args.Last(name);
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
