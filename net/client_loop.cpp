// ClientLoop: one poller, one wake-up handle and one table of members and due times
// for every client-mode connection of the process.
// Threading: see net/client_loop.h.
//
// Design notes:
// - A socket is reported under the token id * WATCHES + which, so a readiness
//   report finds its member without a look-up by handle; a report for a member that
//   left, or for a socket it no longer watches, is dropped or ignored by the member.
// - The loop waits without a time slice of its own: whatever changes what it must
//   do (a post, an earlier due time from another thread, a stop) signals `wake`, so
//   an idle process costs no wake-up.
// - Leave waits while the member's callback runs (callbacks never wait, so this is
//   short), then drops the member, so an owner may free it once Leave returns.
#include "net/client_loop.h"

#include <algorithm>

#include "platform/sleep.h"

namespace canwire::internal {

namespace {

constexpr std::uint32_t WAKE_TOKEN = 0xFFFFFFFFu;
constexpr std::size_t READY_CAPACITY = 256;
constexpr int WAIT_FAILURE_PAUSE_MS = 10;
// Ids stay below the wake-up token once multiplied by WATCHES.
constexpr ClientLoop::Id MAX_IDS = WAKE_TOKEN / ClientLoop::WATCHES;

SharedInstance<ClientLoop> shared;

}  // namespace

std::shared_ptr<ClientLoop> ClientLoop::Shared() { return shared.Get(); }

bool ClientLoop::Begin() {
    if (!poller.IsValid() || !wake.IsValid() || !poller.Add(wake.Handle(), WAKE_TOKEN)) return false;
    thread = std::thread(&ClientLoop::Run, this);
    loopThread = thread.get_id();  // read by members' calls, which come after Shared() returned
    return true;
}

ClientLoop::~ClientLoop() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.Signal();
    if (thread.joinable()) thread.join();
}

ClientLoop::Id ClientLoop::Join(IMember* member) {
    std::lock_guard<std::mutex> lock(mutex);
    Id id = NONE;
    if (freeIds.empty()) {
        id = static_cast<Id>(entries.size());
        if (id >= MAX_IDS) return NONE;
        entries.emplace_back();
    } else {
        id = freeIds.back();
        freeIds.pop_back();
    }
    entries[id] = Entry{member, Clock::time_point::max(), false};
    return id;
}

void ClientLoop::Leave(Id id) {
    std::unique_lock<std::mutex> lock(mutex);
    if (id >= entries.size() || entries[id].member == nullptr) return;
    idle.wait(lock, [&] { return running != id; });
    Entry& entry = entries[id];
    if (entry.due != Clock::time_point::max()) dueTimes.erase({entry.due, id});
    entry = Entry{};
    posted.erase(std::remove(posted.begin(), posted.end(), id), posted.end());
    freeIds.push_back(id);
}

bool ClientLoop::Watch(Id id, std::uint32_t which, const platform::SocketHandle& socket, bool writable) {
    const std::uint32_t token = id * WATCHES + which;
    if (!poller.Add(socket.Native(), token)) return false;
    if (writable && !poller.WatchWritable(socket.Native(), token, true)) {
        poller.Remove(socket.Native());
        return false;
    }
    return true;
}

void ClientLoop::Unwatch(const platform::SocketHandle& socket) { poller.Remove(socket.Native()); }

void ClientLoop::WakeAt(Id id, Clock::time_point when) {
    bool sooner = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (id >= entries.size() || entries[id].member == nullptr) return;
        Entry& entry = entries[id];
        if (entry.due != Clock::time_point::max()) dueTimes.erase({entry.due, id});
        entry.due = when;
        sooner = dueTimes.empty() || when < dueTimes.begin()->first;
        dueTimes.insert({when, id});
    }
    // The loop thread computes its next wait after its callbacks; another thread
    // may have set a time earlier than the wait under way.
    if (sooner && !OnLoopThread()) wake.Signal();
}

void ClientLoop::Post(Id id) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (id >= entries.size() || entries[id].member == nullptr || entries[id].posted) return;
        entries[id].posted = true;
        posted.push_back(id);
    }
    if (!OnLoopThread()) wake.Signal();
}

template <typename Call>
void ClientLoop::Dispatch(Id id, Call call) {
    IMember* member = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (id >= entries.size() || entries[id].member == nullptr) return;
        member = entries[id].member;
        running = id;
    }
    call(*member);
    {
        std::lock_guard<std::mutex> lock(mutex);
        running = NONE;
    }
    idle.notify_all();
}

std::int32_t ClientLoop::NextWaitMs() {
    if (!posted.empty()) return 0;
    if (dueTimes.empty()) return -1;
    const auto left = dueTimes.begin()->first - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    // Rounded up, so the wait does not end just before the due time.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left + std::chrono::microseconds(999)).count();
    return static_cast<std::int32_t>(std::min<std::int64_t>(ms, 1000000));
}

// The posted members, then those whose due time came, each called once.
void ClientLoop::RunDue() {
    dueScratch.clear();
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto now = Clock::now();
        if (posted.empty() && (dueTimes.empty() || dueTimes.begin()->first > now)) return;  // the common pass
        for (const Id id : posted) {
            entries[id].posted = false;
            dueScratch.push_back(id);
        }
        posted.clear();
        while (!dueTimes.empty() && dueTimes.begin()->first <= now) {
            const Id id = dueTimes.begin()->second;
            dueTimes.erase(dueTimes.begin());
            entries[id].due = Clock::time_point::max();
            if (std::find(dueScratch.begin(), dueScratch.end(), id) == dueScratch.end()) dueScratch.push_back(id);
        }
    }
    for (const Id id : dueScratch) Dispatch(id, [](IMember& member) { member.OnDue(); });
}

void ClientLoop::Run() {
    std::vector<std::uint32_t> ready(READY_CAPACITY);
    for (;;) {
        std::int32_t waitMs = -1;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping) return;
            waitMs = NextWaitMs();
        }
        const int count = poller.Wait(ready.data(), ready.size(), waitMs);
        if (count < 0) {
            platform::SleepMs(WAIT_FAILURE_PAUSE_MS);
            continue;
        }
        for (int i = 0; i < count; ++i) {
            const std::uint32_t token = ready[static_cast<std::size_t>(i)];
            if (token == WAKE_TOKEN) {
                wake.Drain();
                continue;
            }
            Dispatch(token / WATCHES, [token](IMember& member) { member.OnReady(token % WATCHES); });
        }
        RunDue();
    }
}

}  // namespace canwire::internal
