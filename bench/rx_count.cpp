// canwire_rx_count: the process that callgrind counts. It receives a fixed number of
// frames from a device at 127.0.0.1:PORT and exits, either through the library
// (client mode, VCI_Receive of up to 1000 frames with a 10 ms wait) or through the
// plain C-style receiver (blocked recv(), plain parser, mutex queue, the same take).
// Run with 0 frames it does all the rest, so the difference of two runs divided by
// the frame count is the cost of one received packet.
//   canwire_rx_count lib|raw PORT FRAMES
// Threading: main thread, plus the library's or the plain receiver's own threads.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/harness.h"
#include "bench/plain_receiver.h"

namespace {

constexpr std::uint32_t TAKE_COUNT = 1000;
constexpr int TAKE_WAIT_MS = 10;
// Under callgrind everything runs some fifty times slower; a stall this long means
// the frames are not coming.
constexpr auto STALL_LIMIT = std::chrono::seconds(60);

bool ParseNumber(const char* text, unsigned long maximum, unsigned long& value) {
    char* end = nullptr;
    value = std::strtoul(text, &end, 10);
    return end != text && *end == '\0' && value <= maximum && text[0] != '-';
}

std::size_t Drain(std::size_t frames, const std::function<std::size_t(CanFrame*)>& take) {
    std::vector<CanFrame> buffer(TAKE_COUNT);
    std::size_t got = 0;
    auto lastProgress = bench::Clock::now();
    while (got < frames && bench::Clock::now() - lastProgress < STALL_LIMIT) {
        const std::size_t n = take(buffer.data());
        if (n != 0) lastProgress = bench::Clock::now();
        got += n;
    }
    return got;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long port = 0, frames = 0;
    if (argc != 4 || (std::strcmp(argv[1], "lib") != 0 && std::strcmp(argv[1], "raw") != 0) ||
        !ParseNumber(argv[2], 65535, port) || port == 0 || !ParseNumber(argv[3], 100000000, frames)) {
        std::fprintf(stderr, "usage: canwire_rx_count lib|raw PORT FRAMES\n");
        return 2;
    }
    std::size_t got = 0;
    if (std::strcmp(argv[1], "lib") == 0) {
        bench::LibDevice device;
        if (!device.StartClient(static_cast<std::uint16_t>(port), 1)) {
            std::fprintf(stderr, "canwire_rx_count: the library did not connect to port %lu\n", port);
            return 1;
        }
        got = Drain(frames, [&](CanFrame* out) { return device.Receive(0, out, TAKE_COUNT, TAKE_WAIT_MS); });
    } else {
        bench::Socket connection = bench::Socket::ConnectLoopback(static_cast<std::uint16_t>(port));
        if (!connection.Valid()) {
            std::fprintf(stderr, "canwire_rx_count: cannot connect to port %lu\n", port);
            return 1;
        }
        auto queues = bench::MakeQueues(1);
        bench::BlockingReceiver receiver(std::move(connection), queues);
        got = Drain(frames, [&](CanFrame* out) { return queues[0]->Take(out, TAKE_COUNT, TAKE_WAIT_MS); });
    }
    std::printf("received %zu of %lu frames\n", got, frames);
    return got == frames ? 0 : 1;
}
