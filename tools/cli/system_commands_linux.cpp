// The commands only Linux has: the bridge to SocketCAN interfaces.
// Threading: main thread only.
#include "tools/cli/commands.h"

namespace canwire::cli {

std::vector<const Command*> SystemCommands() { return {&kBridgeCommand}; }

}  // namespace canwire::cli
