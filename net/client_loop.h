// ClientLoop: the one thread that serves every client-mode connection of the
// process: a poller over all their sockets (connects under way and connections),
// each member's own due time, and requests posted from other threads. A member (a
// TcpClient) is called on the loop thread only, one call at a time, and never
// waits there: its reads and connect checks are calls that return at once, so a
// member whose device stalls, or whose connect hangs, never holds up another's
// data. The loop exists while it has users: Shared() starts it with the first and
// the last user's release joins its thread, so a process without clients runs none.
// Threading: Join, Leave, Watch, Unwatch, WakeAt and Post from any thread (Leave
// never from the loop thread); the members' callbacks on the loop thread. `mutex`
// guards the member table and the due times; it is a leaf lock, never held while a
// member runs or while the loop waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "net/shared_instance.h"
#include "platform/poller.h"
#include "platform/socket.h"

namespace canwire::internal {

class ClientLoop {
public:
    using Clock = std::chrono::steady_clock;
    using Id = std::uint32_t;
    // Sockets one member may watch at once, told apart by `which` (0 .. WATCHES-1).
    static constexpr std::uint32_t WATCHES = 16;

    // What the loop calls, on its thread.
    class IMember {
    public:
        // A socket the member watches under `which` is ready (input, the end, an
        // error, or room where room was asked for). May be stale: the member looks.
        virtual void OnReady(std::uint32_t which) = 0;
        // Its due time came, or another thread posted to it: it looks at its state.
        virtual void OnDue() = 0;

    protected:
        IMember() = default;
        ~IMember() = default;
    };

    // The process's loop, started by its first user; nullptr when the OS gives no
    // poller, wake-up handle or thread.
    static std::shared_ptr<ClientLoop> Shared();

    ClientLoop(const ClientLoop&) = delete;
    ClientLoop& operator=(const ClientLoop&) = delete;
    ~ClientLoop();  // joins the thread; every member has left

    // Adds a member (outliving its membership); its id until Leave, or NO_MEMBER
    // when the table is full.
    static constexpr Id NO_MEMBER = 0xFFFFFFFFu;
    Id Join(IMember* member);
    // Removes it: when this returns, none of its callbacks runs or will run. Its
    // sockets must be unwatched first. Not from the loop thread.
    void Leave(Id id);
    // Watches `socket` (open until Unwatch returns) for input, and for room when
    // `writable`; reported to the member as `which`. False when the OS refuses.
    bool Watch(Id id, std::uint32_t which, const platform::SocketHandle& socket, bool writable);
    void Unwatch(const platform::SocketHandle& socket);
    // The member's OnDue runs at `when` (replacing the time set before).
    void WakeAt(Id id, Clock::time_point when);
    // The member's OnDue runs soon, whatever its due time.
    void Post(Id id);

private:
    struct Entry {
        IMember* member = nullptr;
        Clock::time_point due = Clock::time_point::max();
        bool posted = false;
    };
    static constexpr Id NONE = NO_MEMBER;

    friend class SharedInstance<ClientLoop>;
    ClientLoop() = default;
    // Starts the thread: false when the OS gives no poller or wake-up handle; throws
    // as std::thread does when it gives no thread.
    bool Begin();
    void Run();
    // Runs `call` for member `id` unless it left; marks it running meanwhile.
    template <typename Call>
    void Dispatch(Id id, Call call);
    // Under `mutex`: how long the loop may wait (-1: until woken).
    std::int32_t NextWaitMs();
    void RunDue();
    bool OnLoopThread() const { return std::this_thread::get_id() == loopThread; }

    platform::Poller poller;
    platform::WakeSignal wake;

    std::mutex mutex;
    std::condition_variable idle;  // a member's callback ended
    std::vector<Entry> entries;    // by id
    std::vector<Id> freeIds;
    std::set<std::pair<Clock::time_point, Id>> dueTimes;
    std::vector<Id> posted;
    Id running = NONE;  // the member whose callback runs now
    bool stopping = false;

    std::thread thread;
    std::thread::id loopThread;
    std::vector<Id> dueScratch;  // the loop thread's
};

}  // namespace canwire::internal
