// SendBuffer: the bytes of one connection that its kernel did not take yet, in
// order, bounded, so that a write to a device without room queues and returns
// instead of waiting. A write is cut only between its records (packets), never
// inside one: what does not fit is lost in whole records, and the rest of a
// record the kernel took in part is always kept, so the stream is never torn.
// Threading: none of its own; the owner guards it (the server: the peer's send lock).
#pragma once

#include <cstddef>
#include <vector>

namespace canwire::internal {

class SendBuffer {
public:
    explicit SendBuffer(std::size_t capacity_) : capacity(capacity_) {}

    std::size_t Size() const { return bytes.size() - start; }
    bool Empty() const { return Size() == 0; }
    std::size_t Capacity() const { return capacity; }

    // Queues the tail of a write of `length` bytes cut into records of `record`
    // bytes from its start (the last may be shorter; 0 or more than `length`: the
    // write is one record), whose first `written` bytes the kernel took: first the
    // rest of the record the kernel took in part (whatever the room), then each
    // whole record that still fits within the capacity (an empty buffer takes
    // the first whatever its size); the records after the
    // first that does not fit are not queued either, so the device never sees a
    // gap closed up out of order. With `always` every record is queued whatever
    // the room (a short control packet). Returns how many of the `length` bytes
    // were taken in all (written plus queued), a record boundary. Example:
    // capacity 48, records of 24, a write of 100 of which the kernel took 30: 18
    // bytes end the second record, 24 (the third) fit, the fourth and the last (4
    // bytes) do not; returns 72.
    std::size_t Queue(const char* data, std::size_t length, std::size_t record, std::size_t written, bool always = false);

    // The oldest bytes, contiguous: FrontLength() of them from Front().
    const char* Front() const { return bytes.data() + start; }
    std::size_t FrontLength() const { return Size(); }
    // Removes the `n` oldest bytes (n <= Size()), which the kernel took.
    void Consume(std::size_t n);
    // Drops everything; returns how many bytes that was.
    std::size_t Clear();

private:
    void Append(const char* data, std::size_t n);

    const std::size_t capacity;
    std::vector<char> bytes;  // held bytes at [start, size())
    std::size_t start = 0;
};

}  // namespace canwire::internal
