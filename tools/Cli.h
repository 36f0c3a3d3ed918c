// Extension points of the command-line program. Each feature adds its commands,
// convert options and info sections from its own file through a static
// Registrar, so features do not edit one shared table.
#pragma once

#include "Kestrix.h"

#include <functional>
#include <string>
#include <vector>

namespace cli {

using Args = std::vector<std::string>;

struct Command {
  const char *name;
  const char *summary;
  std::function<int(const Args &)> run;
};

// What `convert` (and the commands that share its reading and writing) does to
// a file: flags for the load and the save, and steps applied in order between.
struct Job {
  int loadFlags = 0;
  int saveFlags = 0;
  // Each step returns the new bitmap (or the same one), or null after reporting.
  std::vector<std::function<KXBITMAP *(KXBITMAP *)>> steps;
};

struct ConvertOption {
  const char *name;     // e.g. "--bpp"
  const char *value;    // metavariable for --help, or null for a switch
  const char *help;
  // Returns false (after printing why) when the value is not acceptable.
  std::function<bool(Job &, const std::string &value)> apply;
};

struct InfoOptions {
  bool meta = false;  // --meta: every tag of every model
  std::string path;   // the file being shown, for facts the bitmap does not keep
};

struct InfoOption {
  const char *name;
  const char *help;
  std::function<void(InfoOptions &)> apply;
};

// Extra lines printed by `info` for a loaded bitmap.
using InfoSection = std::function<void(KXBITMAP *dib, KESTRIX_FORMAT fif, const InfoOptions &)>;

// Extra demo work after the every-format table: gets the 24-bit test picture
// and the output folder, prints its own lines, returns the number of failures.
using DemoStep = std::function<int(KXBITMAP *picture, const std::string &dir)>;

std::vector<Command> &commands();
std::vector<DemoStep> &demoSteps();
std::vector<ConvertOption> &convertOptions();
std::vector<InfoOption> &infoOptions();
std::vector<InfoSection> &infoSections();

struct Registrar {
  explicit Registrar(Command c) { commands().push_back(std::move(c)); }
  explicit Registrar(ConvertOption o) { convertOptions().push_back(std::move(o)); }
  explicit Registrar(InfoOption o) { infoOptions().push_back(std::move(o)); }
  explicit Registrar(InfoSection s) { infoSections().push_back(std::move(s)); }
  explicit Registrar(DemoStep d) { demoSteps().push_back(std::move(d)); }
};

// Shared helpers.
int fail(const std::string &text);
bool wantsHelp(const Args &args);
KESTRIX_FORMAT inputFormat(const std::string &path);
KXBITMAP *loadFile(const std::string &path, int flags, KESTRIX_FORMAT *fif = nullptr);
bool saveFile(KXBITMAP *dib, const std::string &path, int flags);
// Parses convert options out of args into job; the rest (positional) stays in
// args. Returns false after printing the reason.
bool parseConvertOptions(Args &args, Job &job);
// Runs the job's steps; the input is consumed. Null after a failing step.
KXBITMAP *runSteps(const Job &job, KXBITMAP *dib);
bool parseInt(const std::string &text, long lo, long hi, long *out);

}  // namespace cli
