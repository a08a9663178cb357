// Reads the text of tests/data/wide_ids.txt, the one table of received identifiers
// against their frame's format that the dump table, dump -L, the Python interface
// and the dissector are checked against (its header says the columns).
// Threading: test thread only.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "canwire/canwire.h"

struct WideIdRow {
    std::string text;  // the line, for messages
    CanFrame frame{};  // as the library hands it on (sendMode 255, as received)
    std::string idText;  // the id column: 8 hex digits, as the packet carries it
    bool wide = false;
    std::string log;  // the frame as a log line writes it
};

inline std::vector<WideIdRow> ReadWideIdTable(const char* text) {
    std::vector<WideIdRow> rows;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string w[7];
        for (std::string& word : w) words >> word;
        if (w[6].empty()) continue;  // not a whole row: the test's size check fails
        WideIdRow row;
        row.text = line;
        row.frame.isExtended = w[0] == "ext" ? 1 : 0;
        row.frame.isRemote = w[1] == "remote" ? 1 : 0;
        row.idText = w[2];
        row.frame.id = static_cast<std::uint32_t>(std::stoul(w[2], nullptr, 16));
        row.frame.length = static_cast<std::uint8_t>(std::stoul(w[3]));
        if (w[4] != "-")
            for (std::size_t i = 0; i + 1 < w[4].size() && i / 2 < 8; i += 2)
                row.frame.data[i / 2] = static_cast<std::uint8_t>(std::stoul(w[4].substr(i, 2), nullptr, 16));
        row.frame.sendMode = 255;
        row.wide = w[5] == "wide";
        row.log = w[6];
        rows.push_back(row);
    }
    return rows;
}
