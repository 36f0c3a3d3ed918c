// Built into a copy of the program: a second --quality in the save group,
// which every start-up must refuse before it runs any command.
#include "Cli.h"

namespace {
const cli::Registrar kAgain(cli::kSaveGroup, cli::Option{"quality", 0, "N", "a second meaning"});
}  // namespace
