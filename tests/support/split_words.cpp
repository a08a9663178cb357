// Command lines split into words, for tests. Threading: see split_words.h.
#include "tests/support/split_words.h"

namespace canwire::internal::testsupport {

std::vector<std::string> SplitWords(const std::string& line) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < line.size()) {
        std::size_t end = line.find(' ', start);
        if (end == std::string::npos) end = line.size();
        if (end > start) out.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace canwire::internal::testsupport
