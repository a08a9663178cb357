// canwire-sim: plays a CAN interface device on TCP for the canwire library, in the
// listening role (--listen, for a library in client mode) or the connecting role
// (--connect, for a library in server mode). Bad options give one message and exit
// status 2; a port that cannot be bound gives 1.
// Threading: main thread only; Ctrl-C sets `stopRequested` from the platform's
// interrupt handler.
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "canwire/canwire.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "tools/sim/sim_options.h"
#include "tools/simdevice/simulator.h"

namespace {
std::atomic<bool> stopRequested{false};
}  // namespace

int main(int argc, char** argv) {
    using namespace canwire::simtool;
    const std::vector<std::string> args(argv + 1, argv + argc);
    for (const std::string& arg : args) {
        if (arg == "--version") {
            std::printf("canwire-sim %s\n", CANWIRE_VERSION_STRING);
            return 0;
        }
        if (arg == "--man") {  // for the build, which writes canwire-sim(1) from it
            std::printf("%s", SimManPage(CANWIRE_VERSION_STRING).c_str());
            return 0;
        }
    }
    SimOptions options;
    bool help = false;
    std::string error;
    if (!ParseSimOptions(args, options, help, error)) {
        std::fprintf(stderr, "canwire-sim: %s\nTry 'canwire-sim --help'.\n", error.c_str());
        return 2;
    }
    if (help) {
        std::printf("%s", SimHelp().c_str());
        return 0;
    }
    canwire::internal::platform::InstallInterruptHandler(stopRequested);
    // The simulator uses the socket layer directly (not through the library, which
    // starts the network stack itself), so it starts Winsock on Windows.
    if (const int code = canwire::internal::platform::StartNetworking(); code != 0) {
        std::fprintf(stderr, "canwire-sim: cannot start the network stack (error %d)\n", code);
        return 1;
    }
    int status = 0;
    {
        canwire::sim::Simulator simulator(options, stopRequested, stdout);
        if (simulator.Start(error)) {
            simulator.Run();
        } else {
            std::fprintf(stderr, "canwire-sim: %s\n", error.c_str());
            status = 1;
        }
    }
    canwire::internal::platform::StopNetworking();
    return status;
}
