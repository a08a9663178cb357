// netfault-host: the host side of scripts/netfault.sh. Drives the library through
// its C interface against a simulated device across the fault harness's network,
// runs the fault and heal commands itself at fixed times (so the times it reports
// are measured against the moments the network really changed), and prints one
// line of results: when the library noticed the fault and reconnected, frames
// reported sent that never came back, the latest echo, echoes out of order, the
// longest gap between echoes and how long VCI_StartCAN took.
// Threading: one thread; every library call is bounded by the library itself.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "canwire/canwire.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    bool server = false;
    std::string ip = "127.0.0.1";
    std::uint32_t port = 0;
    double rate = 1000;           // frames per second, 0: none
    double rateAfterHeal = -1;    // -1: the same
    long durationMs = 20000;
    long faultAtMs = -1;          // -1: no fault; 0: before VCI_StartCAN
    long healAtMs = -1;
    std::string faultCmd;
    std::string healCmd;
    std::string label = "-";
};

bool Parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return false;
        const char* v = argv[++i];
        if (a == "--mode") o.server = std::string(v) == "server";
        else if (a == "--ip") o.ip = v;
        else if (a == "--port") o.port = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10));
        else if (a == "--rate") o.rate = std::strtod(v, nullptr);
        else if (a == "--rate-after-heal") o.rateAfterHeal = std::strtod(v, nullptr);
        else if (a == "--duration-ms") o.durationMs = std::strtol(v, nullptr, 10);
        else if (a == "--fault-at-ms") o.faultAtMs = std::strtol(v, nullptr, 10);
        else if (a == "--heal-at-ms") o.healAtMs = std::strtol(v, nullptr, 10);
        else if (a == "--fault-cmd") o.faultCmd = v;
        else if (a == "--heal-cmd") o.healCmd = v;
        else if (a == "--label") o.label = v;
        else return false;
    }
    return true;
}

constexpr std::uint32_t TYPE = CANWIRE_DEVICE_TYPE_2CH;

long Ms(Clock::time_point from) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count());
}

void Run(const std::string& command) {
    if (command.empty()) return;
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "netfault-host: command failed: %s\n", command.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!Parse(argc, argv, o)) {
        std::fprintf(stderr, "usage: netfault-host --mode client|server --ip A --port P [--rate N] ...\n");
        return 2;
    }
    VCI_OpenDevice(TYPE, 0);
    if (o.server) {
        std::uint32_t mode = 1;
        VCI_SetReference(TYPE, 0, 0, CANWIRE_REF_WORK_MODE, &mode);
        VCI_SetReference(TYPE, 0, 0, CANWIRE_REF_LOCAL_PORT, &o.port);
    } else {
        std::vector<char> ip(o.ip.begin(), o.ip.end());
        ip.push_back('\0');
        VCI_SetReference(TYPE, 0, 0, CANWIRE_REF_REMOTE_IP, ip.data());
        VCI_SetReference(TYPE, 0, 0, CANWIRE_REF_REMOTE_PORT, &o.port);
    }
    const auto start = Clock::now();
    // The fault and the heal run on a thread of their own at their times, whatever
    // the library calls of this thread are doing (VCI_StartCAN may be in an attempt).
    std::atomic<bool> faulted{false};
    std::atomic<bool> healed{false};
    if (o.faultAtMs == 0) {
        Run(o.faultCmd);
        faulted = true;
    }
    std::thread faults([&] {
        if (o.faultAtMs > 0) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(o.faultAtMs));
            Run(o.faultCmd);
            faulted = true;
        }
        if (o.healAtMs >= 0 && o.faultAtMs >= 0) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(o.healAtMs));
            Run(o.healCmd);
            healed = true;
        }
    });
    // VCI_StartCAN until it succeeds (the partition of scenario 6 makes it fail),
    // again at once after each failure: the library's attempt is bounded.
    long startCallMs = -1;
    long startedAtMs = -1;
    while (Ms(start) < o.durationMs) {
        const auto call = Clock::now();
        const std::uint32_t ok = VCI_StartCAN(TYPE, 0, 0);
        if (startCallMs < 0) startCallMs = Ms(call);
        if (ok == 1) {
            startedAtMs = Ms(start);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const bool linkStatusKnown = [] {
        LinkStatus probe{};
        return VCI_GetReference(TYPE, 0, 0, CANWIRE_REF_LINK_STATUS, &probe) == 1;
    }();

    std::vector<long> sentAt;       // by sequence number: ms since start, -1 not sent
    std::vector<std::uint8_t> echoes;
    std::uint32_t nextSeq = 0;
    std::uint32_t highestEcho = 0;
    bool anyEcho = false;
    long outOfOrder = 0;
    long latestMs = 0;
    long lastEchoMs = -1;
    long maxGapMs = 0;
    long detectedMs = -1;
    long reconnectedMs = startedAtMs >= 0 && o.faultAtMs == 0 && healed ? startedAtMs - o.healAtMs : -1;
    std::uint32_t lostConnections = 0;
    std::uint32_t baseLost = 0;
    {
        LinkStatus s{};
        if (VCI_GetReference(TYPE, 0, 0, CANWIRE_REF_LINK_STATUS, &s) == 1) baseLost = s.connectionsLost;
    }
    std::uint32_t lastMade = 0;
    std::uint32_t lastDevices = 0;
    double credit = 0;
    auto lastTick = Clock::now();
    long lastStatusMs = -100;
    long longestTransmitMs = 0;
    std::vector<CanFrame> rx(2000);
    while (startedAtMs >= 0 && Ms(start) < o.durationMs) {
        const long now = Ms(start);
        const double rate = healed && o.rateAfterHeal >= 0 ? o.rateAfterHeal : o.rate;
        const auto tick = Clock::now();
        credit += rate * std::chrono::duration<double>(tick - lastTick).count();
        lastTick = tick;
        if (credit > 50) credit = 50;
        while (credit >= 1) {
            credit -= 1;
            CanFrame f;
            std::memset(&f, 0, sizeof f);
            f.id = 0x100;
            f.length = 8;
            const std::uint32_t seq = nextSeq;
            std::memcpy(f.data, &seq, 4);
            const auto call = Clock::now();
            const std::uint32_t sent = VCI_Transmit(TYPE, 0, 0, &f, 1);
            longestTransmitMs = std::max(longestTransmitMs, Ms(call));
            if (sent == 1) {
                sentAt.push_back(Ms(start));
                echoes.push_back(0);
                ++nextSeq;
            }
        }
        const std::uint32_t n = VCI_Receive(TYPE, 0, 0, rx.data(), static_cast<std::uint32_t>(rx.size()), 0);
        const long at = Ms(start);
        for (std::uint32_t i = 0; i < n; ++i) {
            if (rx[i].id != 0x100 || rx[i].length != 8) continue;
            std::uint32_t seq = 0;
            std::memcpy(&seq, rx[i].data, 4);
            if (seq >= sentAt.size()) continue;
            if (echoes[seq] == 0 || o.server) {
                if (anyEcho && seq < highestEcho && !o.server) ++outOfOrder;
                latestMs = std::max(latestMs, at - sentAt[seq]);
            }
            if (echoes[seq] < 255) ++echoes[seq];
            if (!anyEcho || seq > highestEcho) highestEcho = seq;
            anyEcho = true;
            if (lastEchoMs >= 0 && faulted) maxGapMs = std::max(maxGapMs, at - lastEchoMs);
            lastEchoMs = at;
        }
        if (linkStatusKnown && now - lastStatusMs >= 10) {
            lastStatusMs = now;
            LinkStatus s{};
            VCI_GetReference(TYPE, 0, 0, CANWIRE_REF_LINK_STATUS, &s);
            if (s.connectionsLost > baseLost + lostConnections) {
                lostConnections = s.connectionsLost - baseLost;
                if (faulted && detectedMs < 0) detectedMs = now - (o.faultAtMs > 0 ? o.faultAtMs : 0);
                std::fprintf(stderr, "  %6ld ms: link lost (%s), %u frames lost so far\n", now, s.reason, s.framesLost);
            }
            const bool back = o.server ? s.devicesConnected > lastDevices && s.connectionsMade > lastMade
                                       : s.connectionsMade > lastMade && lastMade > 0;
            if (back && healed && reconnectedMs < 0) reconnectedMs = now - o.healAtMs;
            lastMade = s.connectionsMade;
            lastDevices = s.devicesConnected;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // What the host never saw echoed, after a short wait for the last echoes.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (;;) {
        const std::uint32_t n = VCI_Receive(TYPE, 0, 0, rx.data(), static_cast<std::uint32_t>(rx.size()), 100);
        if (n == 0) break;
        for (std::uint32_t i = 0; i < n; ++i) {
            std::uint32_t seq = 0;
            std::memcpy(&seq, rx[i].data, 4);
            if (rx[i].id == 0x100 && seq < echoes.size() && echoes[seq] < 255) ++echoes[seq];
        }
    }
    long missing = 0;
    for (std::uint8_t e : echoes) missing += e == 0 ? 1 : 0;
    LinkStatus s{};
    const bool known = VCI_GetReference(TYPE, 0, 0, CANWIRE_REF_LINK_STATUS, &s) == 1;
    VCI_CloseDevice(TYPE, 0);
    faults.join();
    // Seconds with one decimal; the latest echo with two, as a delayed link's round
    // trip (0.12 s) is what it shows.
    auto secs = [](long ms, int decimals = 1) {
        char text[32];
        if (ms < 0) std::snprintf(text, sizeof text, "never");
        else std::snprintf(text, sizeof text, "%.*f s", decimals, static_cast<double>(ms) / 1000.0);
        return std::string(text);
    };
    // The label is padded to 34 characters, not bytes: "±" is two bytes in UTF-8.
    int labelWidth = 34;
    for (const char c : o.label) labelWidth += (static_cast<unsigned char>(c) & 0xC0) == 0x80 ? 1 : 0;
    // label | detected | reconnected | sent | lost | counted | latest | out of order | max gap | start call | longest transmit
    std::printf("%-*s | %9s | %11s | %6u | %6ld | %7s | %7s | %5ld | %8s | %8s | %8s\n", labelWidth, o.label.c_str(),
                secs(detectedMs).c_str(), secs(reconnectedMs).c_str(), nextSeq, missing,
                known ? std::to_string(s.framesLost).c_str() : "n/a", secs(latestMs, 2).c_str(), outOfOrder,
                secs(maxGapMs).c_str(), secs(startCallMs).c_str(), secs(longestTransmitMs).c_str());
    return 0;
}
