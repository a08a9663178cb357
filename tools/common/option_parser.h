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
    // Non-empty: the value may be left out. It is then written into the same
    // argument ("-ta", "--timestamp=a"), or is the next argument when that is one
    // of these words ("-t a"); without one the option takes the first word ("-t"
    // alone gives "a"). Example: {"a", "A", "d", "z"} for candump's -t.
    std::vector<std::string> optionalValues = {};
    // Parsed but left out of the help: an option taken only so that the command
    // can answer it with a hint (candump's options that a command does not have).
    bool hidden = false;
};

struct ParsedArgs {
    std::map<std::string, std::vector<std::string>> values;  // by long name; flags get ""
    std::map<std::string, std::string> spelled;              // by long name: "-n" or "--count", as last given
    std::vector<std::string> positional;
    bool Has(const std::string& name) const { return values.count(name) != 0; }
    // How often the option was given: 3 after "-v -v -v" or "-vvv".
    std::size_t Count(const std::string& name) const;
    // The last value given for `name`, or null.
    const std::string* Last(const std::string& name) const;
    // How the user wrote the option the last time ("-n"); "--name" when absent.
    std::string Spelling(const std::string& name) const;
};

// Accepts "--name VALUE", "--name=VALUE", "-x VALUE", "-xVALUE", flags "--name"
// and "-x", short flags clustered as getopt takes them ("-qe" is "-q -e"; in
// "-en5" the option that takes a value, -n, ends the cluster and takes "5"), and
// "--" before positional arguments that begin with '-'. Refuses an unknown option,
// a missing value and a value given to a flag.
bool ParseArgs(const std::vector<OptionDef>& defs, const std::vector<std::string>& args, ParsedArgs& out,
               std::string& error);
// The options' help, one entry each (hidden ones left out), within 80 columns:
// "  -n, --count COUNT" padded to 30 places, then the help wrapped at word ends,
// its further lines indented by 30 places; an entry too wide for its column
// starts its help on the next line.
std::string FormatOptionHelp(const std::vector<OptionDef>& defs);
// `text` wrapped at word ends to lines of at most `width` places, each but the
// first preceded by `indent` spaces; a word longer than a line stands alone.
std::string WrapText(const std::string& text, std::size_t width, std::size_t indent);

// Readers of an optional option: `value` keeps its default when the option is
// absent; false with a message when the value is bad.
bool ReadUnsigned(const ParsedArgs& args, const std::string& name, std::uint64_t max, std::uint64_t& value,
                  std::string& error);
bool ReadSeconds(const ParsedArgs& args, const std::string& name, double& seconds, std::string& error);
// False with "unexpected argument 'x'" when any positional argument is left.
bool RefuseArguments(const ParsedArgs& args, std::string& error);

}  // namespace canwire::tools
