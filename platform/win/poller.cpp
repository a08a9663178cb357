// Poller on Windows: the registered handles, what each is watched for and their
// tokens in one WSAPoll list, kept between waits and changed in place by Add,
// WatchWritable and Remove, so a wait allocates nothing.
// Threading: see platform/poller.h.
#include "platform/poller.h"

#include <winsock2.h>

#include <vector>

namespace canwire::internal::platform {

namespace {

constexpr SHORT READ_EVENTS = POLLRDNORM;

}  // namespace

struct Poller::State {
    std::vector<WSAPOLLFD> entries;
    std::vector<std::uint32_t> tokens;  // one per entry
};

Poller::Poller() : state(std::make_unique<State>()) {}
Poller::~Poller() = default;

bool Poller::IsValid() const { return true; }

bool Poller::Add(NativeSocket handle, std::uint32_t token) {
    if (state->entries.size() >= MAX_WAIT_HANDLES) return false;
    WSAPOLLFD entry{};
    entry.fd = static_cast<SOCKET>(static_cast<std::uint32_t>(handle));
    entry.events = READ_EVENTS;
    state->entries.push_back(entry);
    state->tokens.push_back(token);
    return true;
}

bool Poller::WatchWritable(NativeSocket handle, std::uint32_t token, bool writable) {
    const SOCKET wanted = static_cast<SOCKET>(static_cast<std::uint32_t>(handle));
    for (std::size_t i = 0; i < state->entries.size(); ++i) {
        if (state->entries[i].fd != wanted) continue;
        state->entries[i].events = static_cast<SHORT>(READ_EVENTS | (writable ? POLLWRNORM : 0));
        state->tokens[i] = token;
        return true;
    }
    return false;
}

void Poller::Remove(NativeSocket handle) {
    const SOCKET wanted = static_cast<SOCKET>(static_cast<std::uint32_t>(handle));
    for (std::size_t i = 0; i < state->entries.size(); ++i) {
        if (state->entries[i].fd != wanted) continue;
        state->entries.erase(state->entries.begin() + static_cast<std::ptrdiff_t>(i));
        state->tokens.erase(state->tokens.begin() + static_cast<std::ptrdiff_t>(i));
        return;
    }
}

int Poller::Wait(std::uint32_t* tokens, std::size_t capacity, std::int32_t timeoutMs) {
    if (capacity == 0) return -1;
    std::vector<WSAPOLLFD>& entries = state->entries;
    if (entries.empty()) {
        if (timeoutMs > 0) ::Sleep(static_cast<DWORD>(timeoutMs));
        return 0;
    }
    for (WSAPOLLFD& entry : entries) entry.revents = 0;
    const int result = ::WSAPoll(entries.data(), static_cast<ULONG>(entries.size()), timeoutMs < 0 ? -1 : timeoutMs);
    if (result == SOCKET_ERROR) return -1;
    if (result == 0) return 0;
    std::size_t found = 0;
    for (std::size_t i = 0; i < entries.size() && found < capacity; ++i) {
        if (entries[i].revents & POLLNVAL) return -1;
        if (entries[i].revents & (POLLRDNORM | POLLWRNORM | POLLHUP | POLLERR)) tokens[found++] = state->tokens[i];
    }
    return static_cast<int>(found);
}

}  // namespace canwire::internal::platform
