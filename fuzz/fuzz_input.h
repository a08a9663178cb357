// The input format shared by the fuzz targets and the seed generator: a sequence
// of records, each a control byte and what it names.
//   control bits 7..6 = 0, 1, 2: a read. Bits 5..3 pick one of 8 peer keys; bits 2..0
//     are the high bits of the read length, the next byte its low bits; the length
//     (0..2047) is cut to 1024, the largest read a service delivers, and to what
//     is left of the input; the read's bytes follow.
//   control bits 7..6 = 3: an action on the consumer side, bits 5..0 its argument.
// Example: 08 00 05 AA 05 AF 00 AA = one read of 5 bytes from peer 1.
// Threading: one fuzzing thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace canwire::fuzz {

constexpr std::size_t PEER_KEYS = 8;
constexpr std::size_t MAX_READ = 1024;

struct Record {
    bool isRead = false;
    std::size_t peer = 0;           // reads
    const std::uint8_t* data = nullptr;
    std::size_t length = 0;
    std::uint8_t action = 0;        // actions: bits 5..0 of the control byte
};

class InputReader {
public:
    InputReader(const std::uint8_t* data_, std::size_t size_) : data(data_), size(size_) {}

    bool Next(Record& record) {
        if (at >= size) return false;
        const std::uint8_t control = data[at++];
        record = Record{};
        if ((control >> 6) == 3) {
            record.action = control & 0x3F;
            return true;
        }
        record.isRead = true;
        record.peer = (control >> 3) & 7;
        std::size_t length = static_cast<std::size_t>(control & 7) << 8;
        if (at < size) length |= data[at++];
        if (length > MAX_READ) length = MAX_READ;
        if (length > size - at) length = size - at;
        record.data = data + at;
        record.length = length;
        at += length;
        return true;
    }

private:
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
};

}  // namespace canwire::fuzz
