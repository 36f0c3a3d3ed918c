// Built into a copy of the program: a command of the gathering shape that
// writes its inputs' names, one a line, so the suite sees what it was given.
#include "Cli.h"

#include <string>
#include <vector>

namespace {

cli::Command listCommand() {
  cli::Command c;
  c.name = "list-inputs";
  c.summary = "write the inputs' names into one file";
  c.description = "Test command.";
  c.examples = {"kestrix list-inputs a b out.bmp"};
  c.shape = cli::Shape::Gather;
  c.groups = {cli::kOutputGroup};
  c.gather = [](const cli::Context &, const cli::Args &inputs, cli::FileJob &out) {
    std::string text;
    for (const std::string &in : inputs) {
      if (in.find("fail") != std::string::npos) out.fail("refused " + in);
      text += in + "\n";
    }
    cli::writeOutput(out, std::vector<BYTE>(text.begin(), text.end()));
  };
  return c;
}

const cli::Registrar kList(listCommand());

}  // namespace
