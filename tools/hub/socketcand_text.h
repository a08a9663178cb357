// socketcand's text protocol in raw mode, as far as the hub speaks it: the
// commands a client sends and the lines it is sent. Every message is framed by
// "< " and " >"; e.g. the client opens "< open can0 >", switches with
// "< rawmode >" and sends "< send 123 2 11 22 >" (hex id, 8 digits for an extended
// one; the length; the data bytes in hex, unpadded); it receives
// "< frame 123 1703255000.123456 1122 >" (id %03X or %08X, the host time, the
// data in upper-case hex without spaces, nothing for an empty frame but the
// spaces) and "< error 088 1703255000.123456 >" for a bus error (the SocketCAN
// error class, %03X).
// Threading: pure functions, any thread.
#pragma once

#include <cstdint>
#include <string>

#include "canwire/canwire.h"

namespace canwire::hub {

struct SocketcandCommand {
    enum Kind { Open, RawMode, Echo, Send, Unsupported, Unknown, Bad } kind = Unknown;
    std::uint32_t channel = 0;  // Open: canN
    CanFrame frame{};           // Send
    std::string what;           // Unsupported, Unknown, Bad: why, for the error line
};

// `text` is what stands between '<' and '>' (spaces around it allowed). Open takes
// "canN" with N below `channelCount`. Send accepts either way of writing the id:
// 8 digits is extended (socketcand's rule), and so is a shorter id above 7FF
// (python-can 4.1 writes every id unpadded); the length is 0 to 8 (decimal and
// hex agree there) and exactly that many data bytes of one or two hex digits follow.
SocketcandCommand ParseSocketcandCommand(const std::string& text, std::uint32_t channelCount);

// The line for a received frame; empty for a remote frame (socketcand sends none).
std::string SocketcandFrameLine(const CanFrame& frame, std::int64_t hostMicros);
// The line for a bus error event of the SocketCAN error class `errorClass`.
std::string SocketcandErrorLine(std::uint32_t errorClass, std::int64_t hostMicros);

}  // namespace canwire::hub
