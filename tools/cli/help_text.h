// The canwire tool's texts besides the option table, written once for both its
// --help and its manual page (tools/common/help_doc.h renders them): how each
// command ends, the filters, the examples, the exit status, the environment.
// Threading: pure functions, any thread.
#pragma once

#include <string>
#include <vector>

#include "tools/common/help_doc.h"

namespace canwire::cli {

// What a command's help says after its options: how it ends, what it prints then,
// and the notes that belong to it (channels, times). Empty for a command without.
std::vector<tools::DocBlock> CommandNotes(const std::string& command);
// candump's filters, as dump takes them.
std::vector<tools::DocBlock> FilterBlocks();
// The page's sections beside the commands.
std::vector<tools::DocBlock> DescriptionBlocks();
std::vector<tools::DocBlock> ExampleBlocks();
std::vector<tools::DocBlock> ExitStatusBlocks();
std::vector<tools::DocBlock> EnvironmentBlocks();

}  // namespace canwire::cli
