// LinkWriter: the queue and the writer thread of one connection.
// Threading: see sim_writer.h.
#include "tools/simdevice/sim_writer.h"

#include <algorithm>
#include <utility>

namespace canwire::sim {

namespace {
// Largest single Send: the socket layer takes an int32 count.
constexpr std::size_t MAX_WRITE = 1u << 20;
}  // namespace

LinkWriter::LinkWriter(const internal::TcpSocket& socket_, std::function<void()> wake_)
    : socket(socket_.Shared()), wake(std::move(wake_)), thread(&LinkWriter::Run, this) {}

LinkWriter::~LinkWriter() {
    Abort();
    if (thread.joinable()) thread.join();
}

bool LinkWriter::Post(const Bytes& bytes, bool wakeNow) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (failed || finishing || aborted) return false;
        if (queued + inFlight + bytes.size() <= MAX_BACKLOG) {
            // The writer thread waits only for an empty queue to fill.
            if (wakeNow && queue.empty()) ready.notify_one();
            queue.push_back(bytes);
            queued += bytes.size();
            return true;
        }
    }
    Fail();
    return false;
}

void LinkWriter::Wake() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!queue.empty()) ready.notify_one();
}

std::size_t LinkWriter::Backlog() const {
    std::lock_guard<std::mutex> lock(mutex);
    return queued + inFlight;
}

void LinkWriter::Finish() {
    std::lock_guard<std::mutex> lock(mutex);
    finishing = true;
    ready.notify_one();
}

void LinkWriter::Abort() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        aborted = true;
        ready.notify_one();
    }
    // Outside the lock: the shutdown wakes a Send that waits for room.
    if (socket) socket->Shutdown();
}

void LinkWriter::Fail() {
    failed = true;
    if (socket) socket->Shutdown();
    wake();
}

void LinkWriter::Run() {
    std::deque<Bytes> writing;
    while (true) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            inFlight = 0;
            ready.wait(lock, [&] { return aborted || finishing || !queue.empty(); });
            if (aborted) break;
            if (queue.empty()) {  // finishing and everything written
                lock.unlock();
                // The end of stream only: the owner may still read what the host sends.
                if (socket) socket->ShutdownSend();
                break;
            }
            writing.clear();
            std::swap(writing, queue);
            inFlight = queued;
            queued = 0;
        }
        for (const Bytes& bytes : writing) {
            for (std::size_t sent = 0; sent < bytes.size();) {
                const std::size_t chunk = std::min(bytes.size() - sent, MAX_WRITE);
                const int n = socket ? internal::platform::Send(*socket, reinterpret_cast<const char*>(bytes.data() + sent),
                                                      static_cast<std::int32_t>(chunk))
                                     : -1;
                if (n != static_cast<int>(chunk)) {
                    Fail();
                    done = true;
                    wake();
                    return;
                }
                sent += chunk;
                std::lock_guard<std::mutex> lock(mutex);
                inFlight -= chunk;
            }
        }
    }
    done = true;
    wake();
}

}  // namespace canwire::sim
