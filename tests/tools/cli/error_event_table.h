// Reads the text of tests/data/error_events.txt, the one table of bus error events that dump -L,
// the Python interface and the dissector are checked against (its header says the
// columns). Threading: test thread only.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

struct ErrorEventRow {
    std::string text;  // the line, for messages
    std::uint32_t channel = 0;
    std::uint8_t kind = 0, detail = 0, length = 0, byte3 = 0, byte4 = 0;
    bool event = false;  // false: the packet makes no event
    std::uint32_t code = 0;
    std::uint8_t data0 = 0, data1 = 0, data2 = 0;
    std::string socketCanId;    // 8 hex digits
    std::string socketCanData;  // 16 hex digits
};

inline std::vector<ErrorEventRow> ReadErrorEventTable(const char* text) {
    std::vector<ErrorEventRow> rows;
    std::istringstream in(text);
    std::string line;
    auto hex = [](const std::string& word) { return static_cast<std::uint32_t>(std::stoul(word, nullptr, 16)); };
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string w[12];
        for (std::string& word : w) words >> word;
        if (w[11].empty()) continue;  // not a whole row: the test's size check fails
        ErrorEventRow row;
        row.text = line;
        row.channel = static_cast<std::uint32_t>(std::stoul(w[0]));
        row.kind = static_cast<std::uint8_t>(hex(w[1]));
        row.detail = static_cast<std::uint8_t>(hex(w[2]));
        row.length = static_cast<std::uint8_t>(hex(w[3]));
        row.byte3 = static_cast<std::uint8_t>(hex(w[4]));
        row.byte4 = static_cast<std::uint8_t>(hex(w[5]));
        row.event = w[6] != "-";
        if (row.event) {
            row.code = hex(w[6]);
            row.data0 = static_cast<std::uint8_t>(hex(w[7]));
            row.data1 = static_cast<std::uint8_t>(hex(w[8]));
            row.data2 = static_cast<std::uint8_t>(hex(w[9]));
            row.socketCanId = w[10];
            row.socketCanData = w[11];
        }
        rows.push_back(row);
    }
    return rows;
}
