// logger: a candump-like logger over the C++ interface. It connects to a device and
// prints every frame of every channel as candump -L does, "(1703548800.123456)
// can0 123#1122", stamped with the host time at which the library received it.
// Bus error events go to standard error.
// Usage: logger ADDRESS PORT [COUNT [SECONDS]]: stops after COUNT frames or SECONDS
// (0 or none: no limit), e.g. against `canwire-sim --listen 4001 --rate 10`.
// Threading: one thread.
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "canwire/canwire.hpp"

namespace {

using Clock = std::chrono::system_clock;

void PrintFrame(Clock::time_point at, std::uint32_t channel, const canwire::Frame& frame) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
    std::printf("(%lld.%06lld) can%u %s\n", static_cast<long long>(us / 1000000), static_cast<long long>(us % 1000000),
                static_cast<unsigned>(channel), frame.to_string().c_str());
}

}  // namespace

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    if (argc < 3) {
        std::fprintf(stderr, "usage: logger ADDRESS PORT [COUNT [SECONDS]]\n");
        return 2;
    }
    const auto port = static_cast<std::uint16_t>(std::strtoul(argv[2], nullptr, 10));
    const unsigned long limit = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 0;
    const auto seconds = std::chrono::seconds(argc > 4 ? std::strtol(argv[4], nullptr, 10) : 0);
    const auto deadline = std::chrono::steady_clock::now() + seconds;
    try {
        canwire::Device device{canwire::Model::FourChannel};
        device.set_remote(argv[1], port);
        std::vector<canwire::Channel> channels;
        for (std::uint32_t n = 0; n < device.channel_count(); ++n) channels.push_back(device.start(n));

        std::array<canwire::Frame, 256> buffer;
        // Each channel's latest time: the mapping is refined between reads, and a
        // log never goes back.
        std::vector<Clock::time_point> latest(channels.size());
        unsigned long logged = 0;
        while ((limit == 0 || logged < limit) && (seconds.count() == 0 || std::chrono::steady_clock::now() < deadline)) {
            for (const canwire::Channel& channel : channels) {
                while (auto event = channel.read_error())
                    std::fprintf(stderr, "can%u: error event 0x%02X %02X %02X %02X\n", static_cast<unsigned>(channel.number()),
                                 static_cast<unsigned>(event->code), event->data[0], event->data[1], event->data[2]);
                // A short wait per channel, so that every channel is read often.
                const canwire::FrameView frames = channel.receive(buffer, 10ms);
                if (frames.empty()) continue;
                // The library's clock mapping gives the arrival times; a library
                // without one leaves the time of reading.
                std::error_code ec;
                std::vector<Clock::time_point> times = channel.host_times(frames, ec);
                if (ec) times.assign(frames.size(), Clock::now());
                for (std::size_t i = 0; i < frames.size() && (limit == 0 || logged < limit); ++i) {
                    if (frames[i].marker()) continue;
                    if (frames[i].has_timestamp()) {
                        Clock::time_point& floor = latest[channel.number()];
                        if (times[i] < floor) times[i] = floor;
                        floor = times[i];
                    }
                    PrintFrame(times[i], channel.number(), frames[i]);
                    ++logged;
                }
            }
        }
        std::fflush(stdout);
        std::fprintf(stderr, "logged %lu frames\n", logged);
        return 0;
    } catch (const canwire::Error& e) {
        std::fprintf(stderr, "logger: %s\n", e.what());
        return 1;
    }
}
