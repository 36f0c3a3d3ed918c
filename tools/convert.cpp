// kestrix convert: read, optionally convert the pixels, write in another format.
#include "Cli.h"
#include "Pages.h"

#include <sys/stat.h>

#include <cstdio>

namespace {

using namespace cli;

// A trailing slash is enough, even for a folder that does not exist yet: "web/" always counts,
// "web" only when stat finds a directory there.
bool isFolder(const std::string &path) {
  struct stat st;
  return (!path.empty() && path.back() == '/') || (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

// One input to a file per page, or several inputs to one multi-page file; -1
// leaves every other shape of run to the runner.
int convertPageRun(Context &ctx) {
  const std::string &out = ctx.output;
  // The pattern test comes before the count of inputs, so several inputs with a pattern are an
  // error instead of being gathered into one file.
  if (out != "-" && isPagePattern(out)) {
    if (ctx.inputs.size() != 1 || ctx.inputs[0] == "-" || isFolder(ctx.inputs[0]))
      throw UsageError("an OUT pattern such as frame-%03d.png takes one INPUT file");
    writePages(ctx, ctx.inputs[0], out, 0, true, ctx.has("composite"));
    return 0;
  }
  // A single input, standard output or a folder as the target is left to the runner.
  if (ctx.inputs.size() < 2 || out == "-" || isFolder(out)) return -1;
  const std::string to = ctx.value("to");
  // An explicit --to wins over the extension of the output name.
  const KESTRIX_FORMAT fif = to.empty() ? Kestrix_GetKXFFromFilename(out.c_str()) : formatByName(to);
  // Several inputs to a format that cannot hold pages, or cannot be written, are not refused here;
  // -1 passes the decision on.
  if (fif == KXF_UNKNOWN || !Kestrix_KXFSupportsMultiPage(fif) || !Kestrix_KXFSupportsWriting(fif)) return -1;
  // Checked only once the run is known to be a gathering one, because folders and "-" may be fine
  // in the runs handed back above.
  for (const std::string &in : ctx.inputs)
    if (in == "-" || isFolder(in)) throw UsageError("the pages of " + out + " are files, not " + in);
  struct stat st;
  // lstat looks at the link itself, so even a dangling symbolic link counts as existing and is
  // kept. The run then ends with status 0, not as an error.
  if (ctx.has("no-clobber") && lstat(out.c_str(), &st) == 0) {
    if (!ctx.quiet()) std::fprintf(stderr, "kestrix: %s exists, left as it is (--no-clobber)\n", out.c_str());
    return 0;
  }
  // Since 0 is a delay the user may ask for, -1 stands for no --delay given.
  const long delay = ctx.has("delay") ? parseInteger("--delay", ctx.value("delay"), 0, 655350) : -1;
  gatherPages(ctx, ctx.inputs, out, fif, true, delay);
  return 0;
}

// Wraps convertPageRun to tell the user about page options that have no effect when the run is
// handed back. The status is passed on unchanged, so a negative value still reaches the caller.
int convertPages(Context &ctx) {
  const int status = convertPageRun(ctx);
  // The message is picked by the name's first letter, 'c' for composite and anything else for
  // delay, so a third option in this list would need its own text.
  if (status < 0)
    for (const char *name : {"composite", "delay"})
      if (ctx.has(name) && !ctx.quiet())
        std::fprintf(stderr, "kestrix convert: --%s does nothing here: it applies to %s\n", name,
                     *name == 'c' ? "an OUTPUT pattern such as frame-%03d.png" : "several inputs gathered into one animation");
  return status;
}

Command convertCommand() {
  Command c;
  c.name = "convert";
  c.summary = "convert images to another format (and depth or pixel type)";
  c.description =
      "Reads each INPUT (format by content, else by name) and writes it in the format\n"
      "the output's name, --to or a FORMAT: prefix names. When that format cannot hold\n"
      "the picture as it is, it is changed to the nearest thing the format can hold\n"
      "(alpha flattened, 16-bit and float reduced to 8 bits per channel, CMYK to RGB)\n"
      "and one line says so; --strict refuses instead. A PNG written as PNG keeps its\n"
      "stored samples and its gamma. --bpp, --grey and --type apply in the order given.\n"
      "An OUTPUT holding %d or %03d (%% for a percent sign) writes every page of one\n"
      "INPUT (GIF frames, icon images, TIFF pages) to its own file, numbered from 0;\n"
      "--composite writes animation frames as shown. Several INPUTs and an OUTPUT of a\n"
      "format that holds pages (GIF, ICO, TIFF) make one file of their pages, in\n"
      "order;"
      " --delay sets each frame's display time in milliseconds.";
  c.examples = {"kestrix convert photo.png photo.jpg",
                "kestrix convert -q 90 --progressive *.png web/",
                "kestrix convert --to png -j 4 camera/ pngs/",
                "kestrix convert --background '#000' logo.png logo.jpg",
                "cat scan.bmp | kestrix convert - png:- > scan.png",
                "kestrix convert --bpp 8 --bmp-rle8 in.png out.bmp",
                "kestrix convert --composite anim.gif frame-%03d.png",
                "kestrix convert --delay 100 a.png b.png c.png anim.gif"};
  // The --delay check uses the same range as the parse in convertPageRun; change both together, or
  // a value accepted here could be refused there.
  c.options = {{"composite", 0, "", "GIF to page files: each frame composed with those before it"},
               {"delay", 0, "MS", "several inputs to one animation: each frame's display time, in milliseconds",
                [](const std::string &v) { parseInteger("--delay", v, 0, 655350); }}};
  // convertPages gets the whole run first; its negative status means the normal file-by-file path
  // should go on.
  c.takeOver = convertPages;
  // Options registered under these groups elsewhere become part of this command: --bpp and --grey
  // come in through kConvertGroup, --bmp-rle8 through kSaveGroup.
  c.groups = {kLoadGroup, kSaveGroup, kOutputGroup, kBatchGroup, kConvertGroup};
  return c;
}

const Registrar kConvert(convertCommand());

}  // namespace
