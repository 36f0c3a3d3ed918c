// The batch runner behind every command that takes INPUT... (internal to tools/).
#pragma once

#include "Cli.h"

#include <string>

namespace cli {

// Expands the inputs, plans the outputs, runs the per-file function of the
// command on each file (in parallel with -j) and answers the exit status.
int runFiles(Context &ctx);
// Hands a library message to the job running on this thread; false when none runs.
bool routeLibraryMessage(const std::string &text);
// Flushes standard output; a failed write there is a failure (status 1).
int finishStdout();

}  // namespace cli
