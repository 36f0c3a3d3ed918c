// kestrix: command-line front end over the public C interface.
#include "Kestrix.h"
#include "Cli.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace cli {

// A static inside a function is built on the first call, so registrars in other files can add to
// the list during start-up, whatever order the files start in. A plain global might be filled
// before its own constructor ran. The lists below work the same way.
std::vector<Command> &commands() {
  static std::vector<Command> list;
  return list;
}
std::vector<DemoStep> &demoSteps() {
  static std::vector<DemoStep> list;
  return list;
}
std::vector<ConvertOption> &convertOptions() {
  static std::vector<ConvertOption> list;
  return list;
}
std::vector<InfoOption> &infoOptions() {
  static std::vector<InfoOption> list;
  return list;
}
std::vector<InfoSection> &infoSections() {
  static std::vector<InfoSection> list;
  return list;
}

// Always returns 1 so that commands can return it as their exit status. Functions returning bool
// write fail(...), false instead, as 1 would convert to true.
int fail(const std::string &text) {
  std::fprintf(stderr, "kestrix: %s\n", text.c_str());
  return 1;
}

bool wantsHelp(const Args &args) {
  for (const std::string &a : args)
    if (a == "--help" || a == "-h") return true;
  return false;
}

// Content wins over the name, so a PNG called photo.jpg loads as PNG; the name decides only when
// the content is not recognised.
KESTRIX_FORMAT inputFormat(const std::string &path) {
  KESTRIX_FORMAT fif = Kestrix_GetFileType(path.c_str(), 0);
  if (fif == KXF_UNKNOWN) fif = Kestrix_GetKXFFromFilename(path.c_str());
  return fif;
}

// Prints a message itself on each failure and returns null, so callers add none. On success the
// caller owns the bitmap and must unload it.
KXBITMAP *loadFile(const std::string &path, int flags, KESTRIX_FORMAT *out_fif) {
  KESTRIX_FORMAT fif = inputFormat(path);
  if (out_fif) *out_fif = fif;
  if (fif == KXF_UNKNOWN) {
    fail(path + ": unknown file format");
    return nullptr;
  }
  if (!Kestrix_KXFSupportsReading(fif)) {
    fail(path + ": reading " + Kestrix_GetFormatFromKXF(fif) + " is not supported yet");
    return nullptr;
  }
  KXBITMAP *dib = Kestrix_Load(fif, path.c_str(), flags);
  if (!dib) fail(path + ": could not be loaded");
  return dib;
}

// Unlike loading, saving goes by the file name alone, since the extension is what chooses the
// output format. The bitmap stays the caller's whether or not it could be saved.
bool saveFile(KXBITMAP *dib, const std::string &path, int flags) {
  KESTRIX_FORMAT fif = Kestrix_GetKXFFromFilename(path.c_str());
  if (fif == KXF_UNKNOWN) return fail(path + ": no format is known for this file name"), false;
  if (!Kestrix_KXFSupportsWriting(fif))
    return fail(path + ": writing " + Kestrix_GetFormatFromKXF(fif) + " is not supported yet"), false;
  if (!Kestrix_Save(fif, dib, path.c_str(), flags)) return fail(path + ": could not be saved"), false;
  return true;
}

bool parseInt(const std::string &text, long lo, long hi, long *out) {
  char *end = nullptr;
  // strtol sets errno on overflow but never clears it, so an old error would otherwise reject a
  // good number.
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 10);
  // Empty text must be refused by itself: strtol gives 0 for it, with end at the terminator. *end
  // catches trailing characters, as in "12x", and errno a value outside the range of long. *out is
  // left alone on failure.
  if (text.empty() || *end || errno || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Takes the options out of args and applies them to job in the order given, leaving only the other
// words: "--name value in out" becomes "in out" if --name takes a value. On failure args is
// unchanged, though earlier options have already acted on job.
bool parseConvertOptions(Args &args, Job &job) {
  Args positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    if (a.size() < 2 || a.compare(0, 2, "--") != 0) {
      positional.push_back(a);
      continue;
    }
    const ConvertOption *match = nullptr;
    for (const ConvertOption &o : convertOptions())
      if (a == o.name) match = &o;
    if (!match) return fail("unknown option " + a), false;
    std::string value;
    if (match->value) {
      if (i + 1 >= args.size()) return fail(a + " needs a value"), false;
      // The next word is taken as it is, even with leading dashes, and ++i keeps it from being
      // read again as an option or file.
      value = args[++i];
    }
    if (!match->apply(job, value)) return false;
  }
  args.swap(positional);
  return true;
}

// Takes over dib. A step may return the same bitmap, a new one, or null for failure; the old one
// is unloaded whenever the pointer differs, so a failed step does not leak it, and the null is
// passed on to the caller. A null dib comes back as null without running a step.
KXBITMAP *runSteps(const Job &job, KXBITMAP *dib) {
  for (const auto &step : job.steps) {
    if (!dib) return nullptr;
    KXBITMAP *next = step(dib);
    if (next != dib) Kestrix_Unload(dib);
    dib = next;
  }
  return dib;
}

}  // namespace cli

namespace {

using namespace cli;

// Receives the library's messages once main has installed it. A negative fif has no format name,
// so the message goes out without one.
void printMessage(KESTRIX_FORMAT fif, const char *message) {
  const char *name = fif >= 0 ? Kestrix_GetFormatFromKXF(fif) : nullptr;
  std::fprintf(stderr, "kestrix: %s%s%s\n", name ? name : "", name ? ": " : "", message);
}

const char *typeName(KESTRIX_TYPE t) {
  static const char *names[] = {"UNKNOWN", "BITMAP", "UINT16", "INT16", "UINT32", "INT32", "FLOAT",
                                "DOUBLE", "COMPLEX", "RGB16", "RGBA16", "RGBF", "RGBAF"};
  return (t >= 0 && t <= KXT_RGBAF) ? names[t] : "?";
}

const char *colorTypeName(KESTRIX_COLOR_TYPE c) {
  static const char *names[] = {"MINISWHITE", "MINISBLACK", "RGB", "PALETTE", "RGBALPHA", "CMYK"};
  return (c >= 0 && c <= KXC_CMYK) ? names[c] : "?";
}

// ---- formats -------------------------------------------------------------------

int cmdFormats(const Args &args) {
  if (wantsHelp(args)) {
    std::puts("usage: kestrix formats\n  Lists every registered format with its read/write support.");
    return 0;
  }
  std::printf("%-3s %-7s %-4s %-5s %-34s %-26s %s\n", "id", "name", "read", "write", "description",
              "mime", "extensions");
  for (int fif = 0; fif < Kestrix_GetKXFCount(); ++fif) {
    const char *mime = Kestrix_GetKXFMimeType(fif);
    const char *ext = Kestrix_GetKXFExtensionList(fif);
    std::string e = ext ? ext : "";
    // Keeps the last column to 40 characters: a longer list loses all beyond 37 and gains three
    // dots.
    if (e.size() > 40) e = e.substr(0, 37) + "...";
    std::printf("%-3d %-7s %-4s %-5s %-34s %-26s %s\n", fif, Kestrix_GetFormatFromKXF(fif),
                Kestrix_KXFSupportsReading(fif) ? "yes" : "-",
                Kestrix_KXFSupportsWriting(fif) ? "yes" : "-", Kestrix_GetKXFDescription(fif),
                mime ? mime : "", e.c_str());
  }
  return 0;
}

// ---- info ------------------------------------------------------------------------

int cmdInfo(const Args &input) {
  Args args = input;
  InfoOptions options;
  Args files;
  // All words are sorted first, so an option applies to every file wherever it stands. An unknown
  // option stops the command before any file is opened, even when --help is present too.
  for (const std::string &a : args) {
    bool matched = false;
    for (const InfoOption &o : infoOptions())
      if (a == o.name) {
        o.apply(options);
        matched = true;
      }
    if (matched || a == "--help" || a == "-h") continue;
    if (a.compare(0, 2, "--") == 0) return fail("unknown option " + a);
    files.push_back(a);
  }
  if (files.empty() || wantsHelp(args)) {
    std::puts("usage: kestrix info [OPTIONS] FILE...\n  Shows format (by content and by name), size,"
              " depth, pixel type, colour type, resolution, transparency and ICC profile size.");
    for (const InfoOption &o : infoOptions()) std::printf("  %-22s %s\n", o.name, o.help);
    // The same text serves two cases: 0 when help was asked for, 1 when the files are missing.
    return wantsHelp(args) ? 0 : 1;
  }
  int status = 0;
  for (const std::string &path : files) {
    KESTRIX_FORMAT byContent = Kestrix_GetFileType(path.c_str(), 0);
    KESTRIX_FORMAT byName = Kestrix_GetKXFFromFilename(path.c_str());
    std::printf("%s\n", path.c_str());
    std::printf("  format by content: %s\n", byContent >= 0 ? Kestrix_GetFormatFromKXF(byContent) : "unknown");
    std::printf("  format by name:    %s\n", byName >= 0 ? Kestrix_GetFormatFromKXF(byName) : "unknown");
    KESTRIX_FORMAT fif = KXF_UNKNOWN;
    KXBITMAP *dib = loadFile(path, 0, &fif);
    if (!dib) {
      status = 1;
      continue;
    }
    std::printf("  size:        %u x %u\n", Kestrix_GetWidth(dib), Kestrix_GetHeight(dib));
    std::printf("  depth:       %u bits\n", Kestrix_GetBPP(dib));
    std::printf("  type:        %s\n", typeName(Kestrix_GetImageType(dib)));
    std::printf("  colour type: %s\n", colorTypeName(Kestrix_GetColorType(dib)));
    std::printf("  resolution:  %u x %u dots per metre (%.0f x %.0f dpi)\n",
                Kestrix_GetDotsPerMeterX(dib), Kestrix_GetDotsPerMeterY(dib),
                Kestrix_GetDotsPerMeterX(dib) * 0.0254, Kestrix_GetDotsPerMeterY(dib) * 0.0254);
    std::printf("  transparent: %s (%u table entries)\n", Kestrix_IsTransparent(dib) ? "yes" : "no",
                Kestrix_GetTransparencyCount(dib));
    std::printf("  ICC profile: %u bytes\n", Kestrix_GetICCProfile(dib)->size);
    // Set anew for each file, since the sections share one options object. They receive dib
    // itself, so they must run before the unload.
    options.path = path;
    for (const InfoSection &section : infoSections()) section(dib, fif, options);
    Kestrix_Unload(dib);
  }
  return status;
}

// ---- convert ------------------------------------------------------------------------

int cmdConvert(const Args &input) {
  Args args = input;
  if (wantsHelp(args)) {
    std::puts("usage: kestrix convert [OPTIONS] IN OUT\n  Reads IN (format by content, else by name)"
              " and writes OUT in the format its extension names.");
    for (const ConvertOption &o : convertOptions()) {
      std::string flag = std::string(o.name) + (o.value ? std::string(" ") + o.value : "");
      std::printf("  %-22s %s\n", flag.c_str(), o.help);
    }
    return 0;
  }
  Job job;
  if (!parseConvertOptions(args, job)) return 1;
  if (args.size() != 2) return fail("convert needs IN and OUT (kestrix convert --help)");
  // A failed load needs no check here: runSteps passes null through, and the one test after it
  // covers both.
  KXBITMAP *dib = loadFile(args[0], job.loadFlags);
  dib = runSteps(job, dib);
  if (!dib) return 1;
  bool ok = saveFile(dib, args[1], job.saveFlags);
  Kestrix_Unload(dib);
  return ok ? 0 : 1;
}

// ---- demo ------------------------------------------------------------------------------

// A 24-bit test card: colour gradients with a grey ramp band and a diagonal.
KXBITMAP *makeTestPicture(unsigned w, unsigned h) {
  // Needs w and h of at least 2, because the gradients divide by w - 1 and h - 1. Returns null if
  // allocation fails; otherwise the caller must unload the picture.
  KXBITMAP *dib = Kestrix_Allocate(static_cast<int>(w), static_cast<int>(h), 24, 0, 0, 0);
  if (!dib) return nullptr;
  for (unsigned y = 0; y < h; ++y) {
    BYTE *row = Kestrix_GetScanLine(dib, static_cast<int>(y));
    for (unsigned x = 0; x < w; ++x) {
      BYTE r = static_cast<BYTE>(x * 255 / (w - 1)), g = static_cast<BYTE>(y * 255 / (h - 1));
      // Blue falls from 255 at x = y = 0 to 0 at the opposite corner: for 256 by 192, (255 + 191)
      // * 255 / 446 is 255.
      BYTE b = static_cast<BYTE>(255 - (x + y) * 255 / (w + h - 2));
      // x * 8 / w picks one of eight steps, 0 to 7, spread over 0 to 255: with w = 256, x = 100
      // gives step 3 and grey 109. For h = 192 the band covers rows 65 to 95.
      if (y > h / 3 && y < h / 2) r = g = b = static_cast<BYTE>((x * 8 / w) * 255 / 7);
      if (x == y) r = g = b = 255;
      row[3 * x] = b;
      row[3 * x + 1] = g;
      row[3 * x + 2] = r;
    }
  }
  return dib;
}

int cmdDemo(const Args &args) {
  if (wantsHelp(args)) {
    std::puts("usage: kestrix demo [DIR]\n  Builds a test picture, writes it into DIR (default"
              " kestrix-demo) in every writable format, reads each file back and reports.");
    return 0;
  }
  std::string dir = args.empty() ? "kestrix-demo" : args[0];
  if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return fail("cannot create " + dir);
  const unsigned w = 256, h = 192;
  KXBITMAP *picture = makeTestPicture(w, h);
  if (!picture) return fail("cannot allocate the test picture");
  std::printf("Kestrix %s demo: a %ux%u 24-bit test picture in every writable format\n",
              Kestrix_GetVersion(), w, h);
  std::printf("%-7s %-28s %9s %-14s %s\n", "format", "file", "bytes", "read back", "result");
  int written = 0, failures = 0;
  for (int fif = 0; fif < Kestrix_GetKXFCount(); ++fif) {
    if (!Kestrix_KXFSupportsWriting(fif)) continue;
    const char *ext = Kestrix_GetKXFExtensionList(fif);
    // Uses the first extension: "tif,tiff" gives "tif", and without a comma npos makes substr keep
    // the whole text.
    std::string e = ext ? std::string(ext).substr(0, std::string(ext).find(',')) : "img";
    std::string path = dir + "/demo-" + Kestrix_GetFormatFromKXF(fif) + "." + e;
    KXBITMAP *src = picture;
    if (!Kestrix_KXFSupportsExportBPP(fif, 24)) {
      std::printf("%-7s %-28s %9s %-14s %s\n", Kestrix_GetFormatFromKXF(fif), "-", "-", "-",
                  "24-bit export not supported");
      continue;
    }
    // Icons are square: the demo writes the picture's left square.
    KXBITMAP *square = fif == KXF_ICO ? Kestrix_Copy(picture, 0, 0, int(h), int(h)) : nullptr;
    if (square) src = square;
    ++written;
    bool saved = Kestrix_Save(fif, src, path.c_str(), 0);
    struct stat st;
    long bytes = (saved && stat(path.c_str(), &st) == 0) ? static_cast<long>(st.st_size) : 0;
    // The format is found from the written content again, so the round trip also tests detection.
    KXBITMAP *back = saved ? Kestrix_Load(Kestrix_GetFileType(path.c_str(), 0), path.c_str(), 0) : nullptr;
    std::string readBack = back ? std::to_string(Kestrix_GetWidth(back)) + "x" +
                                      std::to_string(Kestrix_GetHeight(back)) + "x" +
                                      std::to_string(Kestrix_GetBPP(back))
                                : "-";
    // The height to expect is h in both cases, since the icon square keeps the picture's full
    // height; the width is 192 for it and 256 otherwise. src may point to square, so this must
    // come before the unload.
    bool ok = back && Kestrix_GetWidth(back) == Kestrix_GetWidth(src) && Kestrix_GetHeight(back) == h;
    Kestrix_Unload(square);
    if (!ok) ++failures;
    std::printf("%-7s %-28s %9ld %-14s %s\n", Kestrix_GetFormatFromKXF(fif), path.c_str(), bytes,
                readBack.c_str(), ok ? "ok" : saved ? "read back failed" : "save failed");
    Kestrix_Unload(back);
  }
  for (const DemoStep &step : demoSteps()) failures += step(picture, dir);
  Kestrix_Unload(picture);
  if (written == 0) {
    std::puts("No writable format is available yet.");
    return 0;
  }
  std::printf("%d formats written, %d failed\n", written, failures);
  return failures ? 1 : 0;
}

const Registrar kFormats(Command{"formats", "list registered formats", cmdFormats});
const Registrar kInfo(Command{"info", "describe image files", cmdInfo});
const Registrar kConvert(Command{"convert", "convert IN to OUT", cmdConvert});
const Registrar kDemo(Command{"demo", "write and re-read a test picture in every writable format", cmdDemo});

int usage(FILE *out) {
  std::fprintf(out, "usage: kestrix COMMAND [ARGS]  (kestrix COMMAND --help for details)\n");
  // Registration order follows the files' start-up order, which is not fixed.
  std::vector<const Command *> sorted;
  for (const Command &c : commands()) sorted.push_back(&c);
  std::sort(sorted.begin(), sorted.end(),
            [](const Command *a, const Command *b) { return std::strcmp(a->name, b->name) < 0; });
  for (const Command *c : sorted) std::fprintf(out, "  %-14s %s\n", c->name, c->summary);
  // Help that was asked for goes to stdout and succeeds; usage shown after a mistake goes to
  // stderr and returns 1.
  return out == stdout ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  Kestrix_SetOutputMessage(printMessage);
  if (argc < 2) return usage(stderr);
  std::string name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") return usage(stdout);
  Args args(argv + 2, argv + argc);
  for (const Command &c : commands()) {
    if (name == c.name) return c.run(args);
  }
  std::fprintf(stderr, "kestrix: unknown command '%s'\n", name.c_str());
  return usage(stderr);
}
