// SharedInstance: the one object of a kind that a process's users share while any of
// them holds it (the client loop, the heartbeat timer): the first user's Get makes
// and starts it, the last user's reference frees it (its destructor joins its
// thread), so a process without users runs none of its threads. A Get that comes
// while the last reference is being freed makes a new object beside the one going.
// Threading: Get from any thread; `mutex` guards `current` and is held while a new
// object is made and started (that starts its thread and waits for nothing else).
#pragma once

#include <memory>
#include <mutex>

namespace canwire::internal {

// T has a default constructor and `bool Begin()`, which starts it (false, or a throw
// such as std::thread's, when the OS gives no thread or handle); T may keep both
// private and befriend SharedInstance<T>.
template <typename T>
class SharedInstance {
public:
    // The object users hold now, or a new one started; empty when it cannot be made.
    std::shared_ptr<T> Get() {
        std::lock_guard<std::mutex> lock(mutex);
        std::shared_ptr<T> object = current.lock();
        if (object) return object;
        try {
            object.reset(new T());
            if (!object->Begin()) return nullptr;
        } catch (...) {
            return nullptr;
        }
        current = object;
        return object;
    }

private:
    std::mutex mutex;
    std::weak_ptr<T> current;
};

}  // namespace canwire::internal
