// The tools' option parser: options declared as a table, parsed getopt-style, and
// read back by name; the readers name an option in their messages as the user
// spelled it ("-n: 'abc' is not a number" after "-n abc", "--count: ..." after
// "--count abc").
// Threading: pure functions and plain values, any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace canwire::tools {

struct OptionDef {
    std::string longName;   // without the dashes: "port"
    char shortName = 0;     // 0 when there is none
    bool takesValue = false;
    std::string valueName;  // for the help text: "PORT"
    std::string help;
};

struct ParsedArgs {
    std::map<std::string, std::vector<std::string>> values;  // by long name; flags get ""
    std::map<std::string, std::string> spelled;              // by long name: "-n" or "--count", as last given
    std::vector<std::string> positional;
    bool Has(const std::string& name) const { return values.count(name) != 0; }
    // The last value given for `name`, or null.
    const std::string* Last(const std::string& name) const;
    // How the user wrote the option the last time ("-n"); "--name" when absent.
    std::string Spelling(const std::string& name) const;
};

// Accepts "--name VALUE", "--name=VALUE", "-x VALUE", "-xVALUE", flags "--name"
// and "-x", and "--" before positional arguments that begin with '-'. Refuses an
// unknown option, a missing value and a value given to a flag.
bool ParseArgs(const std::vector<OptionDef>& defs, const std::vector<std::string>& args, ParsedArgs& out,
               std::string& error);
std::string FormatOptionHelp(const std::vector<OptionDef>& defs);

// Readers of an optional option: `value` keeps its default when the option is
// absent; false with a message when the value is bad.
bool ReadUnsigned(const ParsedArgs& args, const std::string& name, std::uint64_t max, std::uint64_t& value,
                  std::string& error);
bool ReadSeconds(const ParsedArgs& args, const std::string& name, double& seconds, std::string& error);
// False with "unexpected argument 'x'" when any positional argument is left.
bool RefuseArguments(const ParsedArgs& args, std::string& error);

}  // namespace canwire::tools
