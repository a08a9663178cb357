// Poller: the one readiness wait of the code base (the library's loops, the
// simulated devices, the hub, the tests' helpers): one thread watches many sockets,
// beside a WakeSignal, for input and, for those it has bytes for, room. Each
// handle is registered once, with a token of the owner's choosing, and stays registered until removed; a wait reports the
// tokens of the readable handles only, so its cost follows the handles that have
// something to say, not the number watched (epoll on Linux; on Windows one
// many-handle wait over the registered list, rebuilt only when it changes).
// Threading: one thread waits; Add, WatchWritable and Remove may come from any
// thread, also while that wait runs, and take effect for it at once (a host thread
// that takes over the reading of a connection stops its watch and resumes it);
// construction and destruction while no other thread uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/socket.h"

namespace canwire::internal::platform {

class Poller {
public:
    Poller();  // IsValid() tells whether the OS gave the handle
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    bool IsValid() const;
    // Watches `handle` (open, not registered yet) for readability: data, end of
    // stream or an error pending. Its readiness is reported as `token` until
    // Remove. False when the OS refuses it (then it is not watched).
    bool Add(NativeSocket handle, std::uint32_t token);
    // Watches a registered `handle` also for room to write (the owner has bytes
    // for it), or again for readability only. Its readiness is reported under the
    // same token either way, so the owner tries what it wants of it: a read that
    // finds nothing and a write that finds no room cost nothing. False when the OS
    // refuses the change.
    bool WatchWritable(NativeSocket handle, std::uint32_t token, bool writable);
    // Stops watching `handle`; the caller keeps it open until this returns. A wait
    // that was under way may still report it once (under its token).
    void Remove(NativeSocket handle);
    // Waits until a watched handle is readable (or writable, where asked) or `timeoutMs` passes (< 0: no
    // limit). Stores the tokens of up to `capacity` readable handles in tokens[0..]
    // and returns how many, 0 on time-out, -1 on failure. A handle still readable
    // after this call is reported again by the next one (level-triggered).
    int Wait(std::uint32_t* tokens, std::size_t capacity, std::int32_t timeoutMs);

private:
    struct State;
    std::unique_ptr<State> state;
};

}  // namespace canwire::internal::platform
