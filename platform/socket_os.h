// What each OS's socket.cpp gives the socket code that is the same on every OS
// (connect.cpp, send.cpp), beside the calls of socket.h; private to this layer.
// Threading: as platform/socket.h; nothing here keeps state.
#pragma once

#include "platform/socket.h"

#include <cstdint>

namespace canwire::internal::platform {

// Stores a failure's reason where the caller asked for one (why may be null).
inline void Store(SocketError* why, SocketError value) {
    if (why != nullptr) *why = value;
}

// A buffer capacity as a read size: a negative one reads nothing.
inline int Clamp(std::int32_t capacity) { return capacity < 0 ? 0 : capacity; }

// Whole seconds, rounded up, never below 1 (the keep-alive options' unit):
// 2500 ms gives 3 s, 400 ms gives 1 s.
inline int Seconds(std::int32_t ms) { return ms <= 1000 ? 1 : static_cast<int>((ms + 999) / 1000); }

// Writes bytes[*sent..count) while the socket takes them without blocking,
// advancing *sent past what it took. False when the connection failed (the
// reason in *why); no room left (yet) is not a failure. Never raises SIGPIPE.
bool WriteWhatFits(NativeSocket handle, const char* bytes, std::int32_t count, std::int32_t* sent,
                   SocketError* why);

// Waits up to sliceUs microseconds (an OS whose wait counts whole milliseconds
// rounds up) until the socket has room to write or has failed (the write that
// follows tells which): 1 then, 0 when the slice passed, -1 when the wait failed.
int WaitWritableSlice(NativeSocket handle, std::int64_t sliceUs);

}  // namespace canwire::internal::platform
