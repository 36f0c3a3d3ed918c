// The command-line program's framework: one grammar for every command,
//   kestrix COMMAND [OPTIONS] [OPERATION ARGUMENTS] INPUT... OUTPUT
// with options anywhere before `--`, a batch runner and the saving rules.
//
// Adding a command
// ----------------
// Write tools/<name>.cpp holding one `const cli::Registrar` built from a
// cli::Command: name, summary, description, examples, its shape, its own
// options, the shared option groups it takes, its operation arguments (fixed
// words before the inputs), an optional `prepare` that checks them once, and
// the per-file function of its shape:
//   Shape::Images   bitmap in, bitmap out: the framework loads each input,
//                   adapts the result to the output format and saves it;
//   Shape::Files    file in, file out, the command reads and writes itself;
//   Shape::Reports  prints about each input on standard output (--json too);
//   Shape::Gather   all inputs into one output file (append pages, say);
//   Shape::Plain    takes its arguments as they come (formats, demo).
// The framework expands folders and globs, names outputs after inputs, runs
// files on -j threads, shows progress, names the file on every message, lists
// failed files at the end and sets the exit code (0 ok, 1 a file failed,
// 2 usage). A per-file function fails by throwing cli::Failure with a message
// that does not repeat the file name. Options shared by several commands (a
// format's save flags, say) register once into a group with a Registrar
// taking the group name. An option name registered twice in one command's
// table is refused at start-up.
//
//   cli::Command negateCommand() {        // tools/negate.cpp
//     cli::Command c;
//     c.name = "negate";
//     c.summary = "invert the colours of images";
//     c.description = "Inverts every channel of each INPUT.";
//     c.examples = {"kestrix negate scan.png positive.png"};
//     c.groups = {cli::kLoadGroup, cli::kSaveGroup, cli::kOutputGroup, cli::kBatchGroup};
//     c.image = [](const cli::Context &, cli::FileJob &job, cli::Bitmap dib) {
//       if (!Kestrix_Invert(dib.get())) job.fail("cannot be inverted");
//       return dib;
//     };
//     return c;
//   }
//   const cli::Registrar kNegate(negateCommand());
//
// Operation arguments arrive in Context::operands (check them in `prepare`,
// throwing UsageError, and keep what they parse to in Context::state); option
// values through Context::has/value/values. A codec's option is one line:
//   cli::Registrar(cli::kSaveGroup, cli::Option{"tiff-predictor", 0, "", "TIFF: ...",
//                  nullptr, cli::Option::Save, {cli::Codec{KXF_TIFF, flagsFn}}});
// and a format giving its meaning to an option another format registered
// (--compression) adds a cli::CodecRegistrar.
#pragma once

#include "Kestrix.h"

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace cli {

using Args = std::vector<std::string>;

struct Unloader {
  void operator()(KXBITMAP *dib) const { Kestrix_Unload(dib); }
};
using Bitmap = std::unique_ptr<KXBITMAP, Unloader>;

// A file failed: the runner prints "kestrix: FILE: what" and carries on.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The command line itself is wrong: exit status 2, before any file is touched.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Context;
class FileJob;

// What an option means to one codec: flags or-ed into that format's load or
// save flags. One option may serve several formats (--compression for PNG and
// TIFF): each adds its Codec, from its own file, with a CodecRegistrar.
struct Codec {
  KESTRIX_FORMAT format = KXF_UNKNOWN;
  std::function<int(int flags, const std::string &value)> flags;
  // Throws UsageError when the value means nothing to this format.
  std::function<void(const std::string &value)> check;
  std::string help;  // appended to the option's help: "PNG: zlib level 0 to 9"
};

struct Option {
  std::string name;       // long form without the dashes: "quality"
  char shortName = 0;     // 'q' for -q, or 0
  std::string value;      // metavariable for --help; empty for a switch
  std::string help;
  // Checks a value when the command line is parsed: throw UsageError.
  std::function<void(const std::string &value)> check;
  // Load and Save options apply through their codecs when that format is read
  // or written; a Save option none of whose formats is written is warned about.
  enum Use { General, Load, Save } use = General;
  std::vector<Codec> codecs;
  // A conversion run on each bitmap, in the order the options were given,
  // after the command's own operation.
  std::function<Bitmap(const Context &, FileJob &, Bitmap, const std::string &value)> step;
};

// Shared option groups a command may take.
extern const char *const kLoadGroup;     // codec load options (--exif-rotate, ...)
extern const char *const kSaveGroup;     // codec save options (--quality, ...)
extern const char *const kOutputGroup;   // -o, --to, --no-clobber, --strict, --background
extern const char *const kBatchGroup;    // -j, --progress, --no-progress
extern const char *const kConvertGroup;  // pixel conversions of `convert` (--bpp, ...)

// An operation argument: a fixed word after the options, before the inputs.
struct Operand {
  std::string name;  // "ANGLE"
  std::string help;
};

enum class Shape { Images, Files, Reports, Gather, Plain };

using ImageFn = std::function<Bitmap(const Context &, FileJob &, Bitmap)>;
using FileFn = std::function<void(const Context &, FileJob &)>;
using GatherFn = std::function<void(const Context &, const Args &inputs, FileJob &output)>;
using PlainFn = std::function<int(Context &, const Args &)>;

struct Command {
  std::string name;
  std::string summary;      // one line for `kestrix --help`
  std::string description;  // paragraph for `kestrix COMMAND --help`
  std::string arguments;    // Shape::Plain: its words for the synopsis, "[DIR]"
  std::vector<std::string> examples;
  Shape shape = Shape::Images;
  std::vector<Operand> operands;
  std::vector<Option> options;
  std::vector<std::string> groups;  // shared option groups taken
  // Called once after parsing; throws UsageError; may fill Context::state.
  std::function<void(Context &)> prepare;
  ImageFn image;    // Shape::Images
  FileFn file;      // Shape::Files and Shape::Reports
  GatherFn gather;  // Shape::Gather: the expanded inputs, one job for the output
  PlainFn plain;    // Shape::Plain (receives the positional words)
  // Shape::Images: extra load flags for an input of this format (a JPEG size hint).
  std::function<int(const Context &, KESTRIX_FORMAT)> loadFlags;
  // Shape::Files and Gather: the one format written, checked against the output's name.
  KESTRIX_FORMAT writes = KXF_UNKNOWN;
  bool json = false;  // Shape::Reports: takes --json, outputs joined into one array
  // Shape::Images: runs the whole command itself when it answers 0 or more (one
  // input to several files, several inputs to one); -1 leaves it to the runner.
  std::function<int(Context &)> takeOver;
};

// What one file of a run is doing; owned by the runner, one per input.
class FileJob {
 public:
  std::string input;    // a path, or "-" for standard input
  std::string label;    // how messages name the input (empty: input itself)
  std::string output;   // a path, "-" for standard output, empty for reports
  KESTRIX_FORMAT outputFormat = KXF_UNKNOWN;
  std::string out;      // what a report prints on standard output
  bool failed = false;
  std::string error;    // why planning already failed it

  // The name messages use: the path, or "standard input".
  std::string name() const;
  // One line on standard error naming the file; notes are silenced by --quiet.
  void note(const std::string &text) const;
  void warn(const std::string &text) const;
  [[noreturn]] void fail(const std::string &text) const { throw Failure(text); }

  // Library messages raised while this job runs on the current thread.
  std::vector<std::string> messages;
  // Standard input, read once by the runner when an input is "-".
  const std::vector<BYTE> *stdinData = nullptr;
  // Set by loadImage: the input's format, and its PNG gamma when stripped.
  KESTRIX_FORMAT inputFormat = KXF_UNKNOWN;
  double keptGamma = 0;
  const Context *context = nullptr;
};

class Context {
 public:
  const Command *command = nullptr;
  Args operands;  // the operation arguments, in order
  Args inputs;    // as given (folders and globs not yet expanded)
  std::string output;
  std::any state;  // whatever `prepare` wants the per-file functions to see

  bool has(const std::string &name) const;
  // The last value given for an option, or the fallback.
  std::string value(const std::string &name, const std::string &fallback = "") const;
  Args values(const std::string &name) const;
  // Codec flags of every option given that applies to reading or writing fif.
  int loadFlags(KESTRIX_FORMAT fif) const;
  int saveFlags(KESTRIX_FORMAT fif) const;
  bool quiet() const { return has("quiet"); }
  bool strict() const { return has("strict"); }
  bool json() const { return has("json"); }

  // Options in the order given: (long name, value).
  std::vector<std::pair<std::string, std::string>> given;
  const std::vector<const Option *> *table = nullptr;
};

struct Registrar {
  explicit Registrar(Command c);
  Registrar(const char *group, Option o);
};

// Adds a format's meaning to an option of a group, whichever file registers first.
struct CodecRegistrar {
  CodecRegistrar(const char *group, const char *option, Codec codec);
};

// Run on every bitmap loadImage answers (keeping metadata true to the pixels, say).
using LoadHook = std::function<void(const Context &, FileJob &, KESTRIX_FORMAT, KXBITMAP *)>;
std::vector<LoadHook> &loadHooks();
struct LoadHookRegistrar {
  explicit LoadHookRegistrar(LoadHook hook) { loadHooks().push_back(std::move(hook)); }
};

// ---- helpers for commands ---------------------------------------------------------

// Loads a job's input (file or standard input), format by content, else by name;
// extra flags are or-ed into the codec's own. Throws Failure with the reason.
Bitmap loadImage(FileJob &job, int extraFlags = 0, KESTRIX_FORMAT *format = nullptr);
// Encodes for job.outputFormat, adapting the bitmap as the format needs, and
// writes job.output (or standard output). Throws Failure.
void saveImage(FileJob &job, KXBITMAP *dib);
// Output bytes to a path or "-": through a temporary and a rename for files.
void writeOutput(const FileJob &job, const std::vector<BYTE> &bytes);
// Runs the option steps (--bpp, --grey, ...) in the order given. Throws Failure.
Bitmap applySteps(const Context &ctx, FileJob &job, Bitmap dib);

long parseInteger(const std::string &what, const std::string &text, long lo, long hi);
double parseNumber(const std::string &what, const std::string &text);
// #RGB, #RRGGBB or a colour name; throws UsageError.
RGBQUAD parseColour(const std::string &text);
std::string formatName(KESTRIX_FORMAT fif);
// A format named by its name (png, JPEG) or one of its extensions (jpg).
KESTRIX_FORMAT formatByName(const std::string &name);
// Makes text valid UTF-8: bytes that are not are taken as Latin-1.
std::string toUtf8(const std::string &text);
std::string jsonString(const std::string &text);

// Demo work registered by feature files: prints its lines, answers its failures.
using DemoStep = std::function<int(KXBITMAP *picture, const std::string &dir)>;
std::vector<DemoStep> &demoSteps();
struct DemoRegistrar {
  explicit DemoRegistrar(DemoStep step) { demoSteps().push_back(std::move(step)); }
};

// `info` sections registered by feature files: text lines (indented two blanks)
// and JSON members ("\"key\": value" without braces) for a loaded bitmap.
struct InfoSection {
  std::function<void(const Context &, FileJob &, KXBITMAP *dib, std::vector<std::string> &lines,
                     std::vector<std::string> &json)>
      add;
};
std::vector<InfoSection> &infoSections();
struct InfoRegistrar {
  explicit InfoRegistrar(InfoSection s) { infoSections().push_back(std::move(s)); }
};

}  // namespace cli
