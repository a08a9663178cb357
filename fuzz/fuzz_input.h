// The input format shared by the fuzz targets and the seed generator: a sequence
// of records, each a control byte and what it names.
//   control bits 7..6 = 0, 1, 2: a read. Bits 5..3 pick one of 8 peer keys; bits 2..0
//     are the high bits of the read length, the next byte its low bits; the length
//     (0..2047) is cut to 1024, the largest read a service delivers, and to what
//     is left of the input; the read's bytes follow.
//   control bits 7..5 = 6 (0xC0..0xDF): an action on the consumer side, bits 4..0
//     its argument.
//   control bits 7..5 = 7 (0xE0..0xFF): the connection of the peer in bits 2..0
//     ends (bits 4..3 are not read); that peer's next read starts a new connection.
// Example: 08 00 05 AA 05 AF 00 AA E9 = one read of 5 bytes from peer 1, then the
// end of peer 1's connection.
// Threading: one fuzzing thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace canwire::internal::fuzz {

constexpr std::size_t PEER_KEYS = 8;
constexpr std::size_t MAX_READ = 1024;

constexpr std::uint8_t CONTROL_ACTION = 0xC0;  // | argument (0..31)
constexpr std::uint8_t CONTROL_END = 0xE0;     // | peer (0..7)

enum class RecordKind { Read, Action, End };

struct Record {
    RecordKind kind = RecordKind::Read;
    std::size_t peer = 0;           // reads and ends
    const std::uint8_t* data = nullptr;
    std::size_t length = 0;
    std::uint8_t action = 0;        // actions: bits 4..0 of the control byte
};

class InputReader {
public:
    InputReader(const std::uint8_t* data_, std::size_t size_) : data(data_), size(size_) {}

    bool Next(Record& record) {
        if (at >= size) return false;
        const std::uint8_t control = data[at++];
        record = Record{};
        if ((control & 0xE0) == CONTROL_END) {
            record.kind = RecordKind::End;
            record.peer = control & 7;
            return true;
        }
        if ((control & 0xE0) == CONTROL_ACTION) {
            record.kind = RecordKind::Action;
            record.action = control & 0x1F;
            return true;
        }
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

}  // namespace canwire::internal::fuzz
