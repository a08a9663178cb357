// EchoTally (see echo_tally.h). Threading: plain value, one thread.
#include "tools/cli/echo_tally.h"

#include <algorithm>

namespace canwire::cli {

namespace {

// Identifier, format, remote bit, length and the data bytes the length covers.
std::string KeyOf(const CanFrame& frame) {
    std::string key;
    for (int shift = 0; shift < 32; shift += 8) key += static_cast<char>(frame.id >> shift);
    key += static_cast<char>(frame.isExtended != 0);
    key += static_cast<char>(frame.isRemote != 0);
    key += static_cast<char>(frame.length);
    if (!frame.isRemote) key.append(reinterpret_cast<const char*>(frame.data), std::min<std::size_t>(frame.length, 8));
    return key;
}

}  // namespace

void EchoTally::Sent(const CanFrame& frame) {
    ++waiting[KeyOf(frame)];
    ++sent;
}

bool EchoTally::TakeEcho(const CanFrame& received) {
    const auto it = waiting.find(KeyOf(received));
    if (it == waiting.end()) return false;
    if (--it->second == 0) waiting.erase(it);
    ++echoed;
    return true;
}

}  // namespace canwire::cli
