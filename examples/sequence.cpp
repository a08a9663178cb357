#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "canwire/canwire.hpp"

// Usage: sequence [ADDRESS [PORT]], e.g. against `canwire-sim --listen 4001`.
int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    const std::string address = argc > 1 ? argv[1] : "192.168.1.10";
    const auto port = static_cast<std::uint16_t>(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 4001);
    try {
        canwire::Device device{canwire::Model::FourChannel};  // closes at the end of the scope
        device.set_remote(address, port);
        canwire::Channel channel = device.start(0);  // connects; resets at the end of the scope

        channel.send(canwire::Frame{0x123, {0x11, 0x22}});

        std::array<canwire::Frame, 64> rx;
        const canwire::FrameView frames = channel.receive(rx, 500ms);  // waits up to 500 ms
        std::printf("sent 1, received %zu", frames.size());
        if (!frames.empty()) std::printf(": %s", frames[0].to_string().c_str());
        std::printf("\n");
        return frames.empty() ? 1 : 0;
    } catch (const canwire::Error& e) {
        std::fprintf(stderr, "%s\n", e.what());  // e.g. "cannot start channel 0 of device 47/0: connection refused by ..."
        return 1;
    }
}
