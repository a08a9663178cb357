// Poller on epoll: one registration per handle, level-triggered, the token in the
// event's data, so a wake-up costs in proportion to the handles that are ready.
// Threading: see platform/poller.h.
#include "platform/poller.h"

#include <cerrno>
#include <sys/epoll.h>
#include <unistd.h>
#include <vector>

namespace canwire::internal::platform {

struct Poller::State {
    int epoll = -1;
    std::vector<epoll_event> events;  // the kernel's report of one wait, reused
};

Poller::Poller() : state(std::make_unique<State>()) { state->epoll = ::epoll_create1(EPOLL_CLOEXEC); }

Poller::~Poller() {
    if (state->epoll >= 0) ::close(state->epoll);
}

bool Poller::IsValid() const { return state->epoll >= 0; }

bool Poller::Add(NativeSocket handle, std::uint32_t token) {
    if (state->epoll < 0) return false;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.u32 = token;
    return ::epoll_ctl(state->epoll, EPOLL_CTL_ADD, handle, &event) == 0;
}

bool Poller::WatchWritable(NativeSocket handle, std::uint32_t token, bool writable) {
    if (state->epoll < 0) return false;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | (writable ? EPOLLOUT : 0u);
    event.data.u32 = token;
    return ::epoll_ctl(state->epoll, EPOLL_CTL_MOD, handle, &event) == 0;
}

void Poller::Remove(NativeSocket handle) {
    if (state->epoll < 0) return;
    epoll_event unused{};  // kernels before 2.6.9 want a non-null pointer
    (void)::epoll_ctl(state->epoll, EPOLL_CTL_DEL, handle, &unused);
}

int Poller::Wait(std::uint32_t* tokens, std::size_t capacity, std::int32_t timeoutMs) {
    if (state->epoll < 0 || capacity == 0) return -1;
    if (state->events.size() < capacity) state->events.resize(capacity);
    for (;;) {
        const int n = ::epoll_wait(state->epoll, state->events.data(), static_cast<int>(capacity),
                                   timeoutMs < 0 ? -1 : timeoutMs);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? -1 : 0;
        for (int i = 0; i < n; ++i) tokens[i] = state->events[static_cast<std::size_t>(i)].data.u32;
        return n;
    }
}

}  // namespace canwire::internal::platform
