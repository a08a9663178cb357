// A command line written as one string, split into its words, for tests of the
// tools' option parsers: "--port 4001  -n5" gives {"--port", "4001", "-n5"}.
// Threading: pure function, any thread.
#pragma once

#include <string>
#include <vector>

namespace canwire::internal::testsupport {

// Splits at spaces; runs of spaces count as one, no quoting.
std::vector<std::string> SplitWords(const std::string& line);

}  // namespace canwire::internal::testsupport
