// EchoTally: which received frames are the echoes of the frames `canwire send -e`
// wrote. Threading: plain value, one thread.
//
// An echo is a frame with the same identifier, the same format (standard or
// extended), the same remote bit and length, and the same data bytes as far as the
// length goes; each frame sent takes one echo. Other traffic on the bus (another
// sender, a second device in server mode echoing the same frame) is not counted.
// Example: after sending 123#11 twice, 123#11 counts twice, 123#12 and 00000123#11
// not at all.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "canwire/canwire.h"

namespace canwire::cli {

class EchoTally {
public:
    void Sent(const CanFrame& frame);
    // True when `received` is the echo of a sent frame still waiting for one; that
    // frame then has its echo.
    bool TakeEcho(const CanFrame& received);
    std::uint64_t SentCount() const { return sent; }
    std::uint64_t EchoCount() const { return echoed; }
    bool AllEchoed() const { return echoed == sent; }

private:
    std::map<std::string, std::uint64_t> waiting;  // by frame key: echoes still due
    std::uint64_t sent = 0;
    std::uint64_t echoed = 0;
};

}  // namespace canwire::cli
