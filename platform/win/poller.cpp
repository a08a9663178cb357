// Poller on Windows: the registered handles, what each is watched for and their
// tokens in one WSAPoll list, kept between waits and changed in place by Add,
// WatchWritable and Remove, so a wait allocates nothing once its copy has grown.
// A change from another thread while a wait runs wakes that wait through a wake-up
// handle of the poller's own, and the next wait takes the changed list.
// Threading: see platform/poller.h; `mutex` (a leaf) guards the list and `waiting`.
#include "platform/poller.h"

#include <winsock2.h>

#include <mutex>
#include <vector>

namespace canwire::internal::platform {

namespace {

constexpr SHORT READ_EVENTS = POLLRDNORM;

}  // namespace

struct Poller::State {
    std::mutex mutex;
    std::vector<WSAPOLLFD> entries;
    std::vector<std::uint32_t> tokens;  // one per entry
    bool waiting = false;               // a wait runs on a copy of the list
    WakeSignal changed;                 // ends that wait after a change
    std::vector<WSAPOLLFD> polled;      // the waiting thread's copy, the wake-up handle last

    // Under `mutex`, after a change: a wait under way takes the new list.
    void Changed() {
        if (waiting) changed.Signal();
    }
};

Poller::Poller() : state(std::make_unique<State>()) {}
Poller::~Poller() = default;

bool Poller::IsValid() const { return state->changed.IsValid(); }

bool Poller::Add(NativeSocket handle, std::uint32_t token) {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->entries.size() >= MAX_WAIT_HANDLES) return false;
    WSAPOLLFD entry{};
    entry.fd = static_cast<SOCKET>(static_cast<std::uint32_t>(handle));
    entry.events = READ_EVENTS;
    state->entries.push_back(entry);
    state->tokens.push_back(token);
    state->Changed();
    return true;
}

bool Poller::WatchWritable(NativeSocket handle, std::uint32_t token, bool writable) {
    const SOCKET wanted = static_cast<SOCKET>(static_cast<std::uint32_t>(handle));
    std::lock_guard<std::mutex> lock(state->mutex);
    for (std::size_t i = 0; i < state->entries.size(); ++i) {
        if (state->entries[i].fd != wanted) continue;
        state->entries[i].events = static_cast<SHORT>(READ_EVENTS | (writable ? POLLWRNORM : 0));
        state->tokens[i] = token;
        state->Changed();
        return true;
    }
    return false;
}

void Poller::Remove(NativeSocket handle) {
    const SOCKET wanted = static_cast<SOCKET>(static_cast<std::uint32_t>(handle));
    std::lock_guard<std::mutex> lock(state->mutex);
    for (std::size_t i = 0; i < state->entries.size(); ++i) {
        if (state->entries[i].fd != wanted) continue;
        state->entries.erase(state->entries.begin() + static_cast<std::ptrdiff_t>(i));
        state->tokens.erase(state->tokens.begin() + static_cast<std::ptrdiff_t>(i));
        state->Changed();
        return;
    }
}

int Poller::Wait(std::uint32_t* tokens, std::size_t capacity, std::int32_t timeoutMs) {
    if (capacity == 0 || !state->changed.IsValid()) return -1;
    std::vector<WSAPOLLFD>& polled = state->polled;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        polled.assign(state->entries.begin(), state->entries.end());
        state->waiting = true;
    }
    const std::size_t count = polled.size();
    WSAPOLLFD wake{};
    wake.fd = static_cast<SOCKET>(static_cast<std::uint32_t>(state->changed.Handle()));
    wake.events = POLLRDNORM;
    polled.push_back(wake);
    for (WSAPOLLFD& entry : polled) entry.revents = 0;
    const int result = ::WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), timeoutMs < 0 ? -1 : timeoutMs);
    std::lock_guard<std::mutex> lock(state->mutex);
    state->waiting = false;
    // Only a reported wake-up is drained: each socket call costs, and a wait that
    // ends for its sockets' sake finds the wake-up handle empty.
    if (result > 0 && polled[count].revents != 0) state->changed.Drain();
    if (result == SOCKET_ERROR) return -1;
    if (result == 0) return 0;
    std::size_t found = 0;
    // The tokens are looked up in the list as it is now: a handle removed while the
    // wait ran is not reported (and may have been closed: no failure either).
    for (std::size_t i = 0; i < count && found < capacity; ++i) {
        const SHORT events = polled[i].revents;
        if (events == 0) continue;
        std::size_t at = 0;
        while (at < state->entries.size() && state->entries[at].fd != polled[i].fd) ++at;
        if (at == state->entries.size()) continue;
        if (events & POLLNVAL) return -1;
        if (events & (POLLRDNORM | POLLWRNORM | POLLHUP | POLLERR)) tokens[found++] = state->tokens[at];
    }
    return static_cast<int>(found);
}

}  // namespace canwire::internal::platform
