// The commands of a system that is not Linux: none beyond the common ones (the
// bridge needs SocketCAN, which is Linux's).
// Threading: main thread only.
#include "tools/cli/commands.h"

namespace canwire::cli {

std::vector<const Command*> SystemCommands() { return {}; }

}  // namespace canwire::cli
