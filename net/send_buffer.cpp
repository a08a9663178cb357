// SendBuffer: queueing whole records and consuming from the front. Threading: see
// net/send_buffer.h.
#include "net/send_buffer.h"

#include <algorithm>
#include <cstring>

namespace canwire::internal {

std::size_t SendBuffer::Queue(const char* data, std::size_t length, std::size_t record, std::size_t written,
                              bool always) {
    if (record == 0 || record > length) record = length;
    if (written >= length) return length;
    std::size_t taken = written;
    const std::size_t begun = written % record;
    if (begun != 0) {
        // The kernel has the head of this record: its rest must follow, or the
        // device would read the next record's bytes as this one's.
        const std::size_t rest = std::min(record - begun, length - taken);
        Append(data + taken, rest);
        taken += rest;
    }
    while (taken < length) {
        const std::size_t next = std::min(record, length - taken);
        // An empty buffer takes one record whatever its size, so that a device
        // without room always has something pending whose stall can be seen.
        if (!always && !Empty() && Size() + next > capacity) break;
        Append(data + taken, next);
        taken += next;
    }
    return taken;
}

void SendBuffer::Append(const char* data, std::size_t n) {
    if (start != 0 && start >= bytes.size() / 2) {
        // Move the held bytes to the front before growing: the storage stays near
        // the capacity however long the device keeps the buffer part full.
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(start));
        start = 0;
    }
    bytes.insert(bytes.end(), data, data + n);
}

void SendBuffer::Consume(std::size_t n) {
    start += std::min(n, Size());
    if (start == bytes.size()) {
        bytes.clear();
        start = 0;
        // A record longer than the capacity may have grown the storage: let it go.
        if (bytes.capacity() > 2 * capacity) std::vector<char>().swap(bytes);
    }
}

std::size_t SendBuffer::Clear() {
    const std::size_t held = Size();
    std::vector<char>().swap(bytes);
    start = 0;
    return held;
}

}  // namespace canwire::internal
