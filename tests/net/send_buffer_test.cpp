// SendBuffer: what a write leaves queued (the rest of a record the kernel took in
// part, whole records while they fit, none after the first that does not), order
// across writes and partial takes from the front, and its bound.
// Threading: test thread only.
#include <gtest/gtest.h>

#include <string>

#include "net/send_buffer.h"

namespace canwire::internal {
namespace {

std::string Held(const SendBuffer& buffer) { return std::string(buffer.Front(), buffer.FrontLength()); }

// "abcd..." cut into records; byte i is 'a' + i % 26.
std::string Pattern(std::size_t length) {
    std::string text(length, '\0');
    for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
    return text;
}

TEST(SendBuffer, QueuesTheBegunRecordThenWholeRecordsWhileTheyFit) {
    struct Case {
        const char* name;
        std::size_t capacity, alreadyHeld, length, record, written;
        bool always;
        std::size_t taken, held;
    };
    const Case cases[] = {
        {"kernel took all", 48, 0, 96, 24, 96, false, 96, 0},
        {"begun record, one more fits", 48, 0, 96, 24, 30, false, 72, 42},
        {"nothing written, two fit", 48, 0, 96, 24, 0, false, 48, 48},
        {"shorter last record fits", 48, 0, 28, 24, 0, false, 28, 28},
        {"one record larger than the capacity, empty buffer", 16, 0, 40, 0, 0, false, 40, 40},
        {"one record larger than the capacity, buffer in use", 16, 8, 40, 0, 0, false, 0, 8},
        {"full buffer takes no record", 48, 48, 24, 24, 0, false, 0, 48},
        {"full buffer still ends a begun record", 48, 48, 48, 24, 10, false, 24, 62},
        {"a control packet is always queued", 8, 8, 5, 0, 0, true, 5, 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SendBuffer buffer(c.capacity);
        const std::string before(c.alreadyHeld, '#');
        if (!before.empty()) {
            ASSERT_EQ(buffer.Queue(before.data(), before.size(), 0, 0, true), before.size());
        }
        const std::string data = Pattern(c.length);
        EXPECT_EQ(buffer.Queue(data.data(), data.size(), c.record, c.written, c.always), c.taken);
        EXPECT_EQ(buffer.Size(), c.held);
        // Whatever was queued follows what was held, exactly the bytes after those written.
        if (c.taken > c.written) {
            EXPECT_EQ(Held(buffer), before + data.substr(c.written, c.taken - c.written));
        }
    }
}

TEST(SendBuffer, KeepsOrderAcrossWritesAndPartialTakes) {
    SendBuffer buffer(64);
    const std::string stream = Pattern(200);
    std::string out;
    std::size_t fed = 0;
    // Feeds 24-byte records and takes 10 bytes at a time from the front: what comes
    // out is the stream in order, whatever the buffer moved meanwhile.
    while (out.size() < stream.size()) {
        if (fed < stream.size()) {
            const std::size_t n = std::min<std::size_t>(24, stream.size() - fed);
            fed += buffer.Queue(stream.data() + fed, n, 24, 0);
        }
        const std::size_t take = std::min<std::size_t>(10, buffer.FrontLength());
        out.append(buffer.Front(), take);
        buffer.Consume(take);
        EXPECT_LE(buffer.Size(), buffer.Capacity());
    }
    EXPECT_EQ(out, stream);
    EXPECT_TRUE(buffer.Empty());
}

TEST(SendBuffer, ClearTellsWhatWasDropped) {
    SendBuffer buffer(48);
    const std::string data = Pattern(40);
    ASSERT_EQ(buffer.Queue(data.data(), data.size(), 20, 0), 40u);
    EXPECT_EQ(buffer.Clear(), 40u);
    EXPECT_TRUE(buffer.Empty());
    EXPECT_EQ(buffer.Clear(), 0u);
}

}  // namespace
}  // namespace canwire::internal
