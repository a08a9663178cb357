// Shared pieces of the user-level benchmark (see bench/harness.h).
// Threading: main thread; LibDevice calls follow the library's rule that opening and
// closing never run beside another call.
#include "bench/harness.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

namespace bench {

namespace {

constexpr const char* LOOPBACK = "127.0.0.1";
constexpr std::uint32_t WORK_MODE_SERVER = 1;
constexpr int ACCEPT_WAIT_MS = 5000;

// A plain counter, so devices are constructed from one thread. MakeDeviceKey keeps only the low 16
// bits of an index, so keys of one device type would repeat from the 65537th device on.
std::uint32_t nextIndex = 0;

}  // namespace

bool Options::Wants(const std::string& name) const {
    return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
}

// The result of the open is not kept: on a device that did not open, VCI_StartCAN gives 0, so
// StartClient or StartServer returns false.
LibDevice::LibDevice(std::uint32_t type_) : type(type_), index(nextIndex++) { VCI_OpenDevice(type, index); }

LibDevice::~LibDevice() {
    // Walks the 32 bits of `started`, so only channels that really started are reset, and this
    // happens before the close while the device can still be found.
    for (std::uint32_t channel = 0; channel < 32; ++channel) {
        if ((started >> channel) & 1u) VCI_ResetCAN(type, index, channel);
    }
    VCI_CloseDevice(type, index);
}

bool LibDevice::StartClient(std::uint16_t port, std::uint32_t channels) {
    char ip[16];
    // A writable copy, because VCI_SetReference takes a non-const pointer; 16 bytes hold the
    // longest dotted IPv4 text (15 characters) and its terminator.
    std::strcpy(ip, LOOPBACK);
    std::uint32_t remotePort = port;
    // Address and port must be set before StartChannels, since starting the first channel is what
    // connects.
    VCI_SetReference(type, index, 0, CANWIRE_REF_REMOTE_IP, ip);
    VCI_SetReference(type, index, 0, CANWIRE_REF_REMOTE_PORT, &remotePort);
    return StartChannels(channels);
}

bool LibDevice::StartServer(std::uint16_t port, std::uint32_t channels) {
    std::uint32_t mode = WORK_MODE_SERVER;
    std::uint32_t localPort = port;
    VCI_SetReference(type, index, 0, CANWIRE_REF_WORK_MODE, &mode);
    VCI_SetReference(type, index, 0, CANWIRE_REF_LOCAL_PORT, &localPort);
    return StartChannels(channels);
}

// Stops at the first channel that fails but keeps the bits of those before it, so the destructor
// still resets them: with channel 2 failing, `started` is 0b011. `channels` may be at most 32, the
// width of the mask.
bool LibDevice::StartChannels(std::uint32_t channels) {
    for (std::uint32_t channel = 0; channel < channels; ++channel) {
        if (VCI_StartCAN(type, index, channel) != 1) return false;
        started |= 1u << channel;
    }
    return true;
}

std::uint32_t LibDevice::PeerCount() {
    // Stays 0 when the call fails, so a device that is not open reports no peers.
    std::uint32_t count = 0;
    VCI_GetReference(type, index, 0, CANWIRE_REF_PEER_COUNT, &count);
    return count;
}

Socket AcceptLibrary(const Socket& listener) {
    Socket connection = listener.Accept(ACCEPT_WAIT_MS);
    // The device side writes small packets that must leave at once.
    if (connection.Valid()) connection.SetNoDelay();
    return connection;
}

void Interleave(int rounds, int variants, const std::function<void(int, int)>& round) {
    for (int r = 0; r < rounds; ++r) {
        // With three variants, round 0 runs 0, 1, 2 and round 1 runs 2, 1, 0.
        for (int i = 0; i < variants; ++i) round(r, r % 2 == 0 ? i : variants - 1 - i);
    }
}

double Median(std::vector<double> values) { return Percentile(std::move(values), 0.5); }

// Takes its own copy to sort, so the caller's order is kept. `fraction` must lie in 0..1. For {10,
// 20, 30, 40} and 0.5, `at` is 1.5, so the result is 20 + (30 - 20) * 0.5 = 25.
double Percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    // Linear interpolation between the two nearest ranks.
    const double at = fraction * static_cast<double>(values.size() - 1);
    const auto below = static_cast<std::size_t>(std::floor(at));
    // At fraction 1, `below` is already the last index; the clamp keeps `above` inside the vector.
    const std::size_t above = std::min(below + 1, values.size() - 1);
    return values[below] + (values[above] - values[below]) * (at - static_cast<double>(below));
}

Table::Table(std::string title_, std::vector<std::string> header) : title(std::move(title_)) {
    // The header is stored as row 0, so it takes part in the column widths and Print draws the
    // rule beneath it.
    rows.push_back(std::move(header));
}

void Table::Row(std::vector<std::string> cells) { rows.push_back(std::move(cells)); }

namespace {
// Terminal width of UTF-8 text: every byte that does not continue a character.
std::size_t Width(const std::string& text) {
    std::size_t width = 0;
    for (const char c : text) {
        // Continuation bytes have the form 10xxxxxx. "12.3×" is six bytes but counts as five,
        // where padding by byte length would shift the column.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++width;
    }
    return width;
}
}  // namespace

void Table::Print() const {
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        // Rows may differ in length: the widest one sets the column count, and shorter ones are
        // filled with empty cells below.
        if (widths.size() < row.size()) widths.resize(row.size(), 0);
        for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], Width(row[c]));
    }
    std::printf("\n### %s\n\n", title.c_str());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        std::string line = "|";
        for (std::size_t c = 0; c < widths.size(); ++c) {
            const std::string cell = c < rows[r].size() ? rows[r][c] : "";
            // Numbers line up on the right, words on the left.
            const bool numeric = c > 0 && !cell.empty() && (std::isdigit(static_cast<unsigned char>(cell[0])) != 0);
            // Cannot wrap below zero, because widths[c] is the maximum over all cells of this
            // column.
            const std::string pad(widths[c] - Width(cell), ' ');
            line += " " + (numeric ? pad + cell : cell + pad) + " |";
        }
        std::printf("%s\n", line.c_str());
        if (r == 0) {
            std::string rule = "|";
            // The extra 2 covers the space on either side of each cell.
            for (std::size_t c = 0; c < widths.size(); ++c) rule += std::string(widths[c] + 2, '-') + "|";
            std::printf("%s\n", rule.c_str());
        }
    }
    if (!notes.empty()) std::printf("\n");
    for (const auto& note : notes) std::printf("%s\n", note.c_str());
    std::fflush(stdout);
}

std::string Fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string Ratio(double value) {
    // The decimals are chosen before rounding: 3.14159 gives "3.14×", 12.34 gives "12.3×" and
    // 123.4 gives "123×", but 9.999 gives "10.00×".
    return Fixed(value, value >= 100 ? 0 : (value >= 10 ? 1 : 2)) + "×";
}

std::string Verdict(bool met) { return met ? "met" : "MISSED"; }

CanFrame DataFrame(std::uint32_t id, std::uint32_t sequence) {
    CanFrame frame;
    std::memset(&frame, 0, sizeof frame);
    frame.id = id;
    frame.length = 8;
    // Most significant byte first, the order SequenceOf reads back: 0x01020304 is stored as 01 02
    // 03 04. data[4..7] stay zero.
    frame.data[0] = static_cast<std::uint8_t>(sequence >> 24);
    frame.data[1] = static_cast<std::uint8_t>(sequence >> 16);
    frame.data[2] = static_cast<std::uint8_t>(sequence >> 8);
    frame.data[3] = static_cast<std::uint8_t>(sequence);
    return frame;
}

std::uint32_t SequenceOf(const CanFrame& frame) {
    // Widened before the shift, because a plain byte promotes to signed int and a value from 0x80
    // up would reach the sign bit when shifted by 24.
    return (std::uint32_t{frame.data[0]} << 24) | (std::uint32_t{frame.data[1]} << 16) |
           (std::uint32_t{frame.data[2]} << 8) | frame.data[3];
}

}  // namespace bench
