// Poller on Windows: the registered handles and their tokens in one list, watched
// by one many-handle wait (ReadinessWait) whose list is replaced only after an Add
// or a Remove, so a wait allocates nothing.
// Threading: see platform/poller.h.
#include "platform/poller.h"

#include <vector>

namespace canwire::internal::platform {

struct Poller::State {
    std::vector<NativeSocket> handles;
    std::vector<std::uint32_t> tokens;  // one per handle
    ReadinessWait wait;
    bool changed = false;
};

Poller::Poller() : state(std::make_unique<State>()) {}
Poller::~Poller() = default;

bool Poller::IsValid() const { return true; }

bool Poller::Add(NativeSocket handle, std::uint32_t token) {
    if (state->handles.size() >= MAX_WAIT_HANDLES) return false;
    state->handles.push_back(handle);
    state->tokens.push_back(token);
    state->changed = true;
    return true;
}

void Poller::Remove(NativeSocket handle) {
    for (std::size_t i = 0; i < state->handles.size(); ++i) {
        if (state->handles[i] != handle) continue;
        state->handles.erase(state->handles.begin() + static_cast<std::ptrdiff_t>(i));
        state->tokens.erase(state->tokens.begin() + static_cast<std::ptrdiff_t>(i));
        state->changed = true;
        return;
    }
}

int Poller::Wait(std::uint32_t* tokens, std::size_t capacity, std::int32_t timeoutMs) {
    if (capacity == 0) return -1;
    if (state->changed) {
        state->wait.Watch(state->handles.data(), state->handles.size());
        state->changed = false;
    }
    const int result = state->wait.Wait(timeoutMs);
    if (result <= 0) return result;
    std::size_t found = 0;
    for (std::size_t i = 0; i < state->handles.size() && found < capacity; ++i) {
        if (state->wait.IsReadable(i)) tokens[found++] = state->tokens[i];
    }
    return static_cast<int>(found);
}

}  // namespace canwire::internal::platform
