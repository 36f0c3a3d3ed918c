// kestrix demo: a generated test picture written and read back in every
// writable format, then each feature's own demo step.
#include "Kestrix.h"
#include "Cli.h"

#include <algorithm>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

using namespace cli;

// A 24-bit test card: colour gradients with a grey ramp band and a diagonal.
KXBITMAP *makeTestPicture(unsigned w, unsigned h) {
  // Both sides must be at least 2, because the gradients divide by w - 1 and h - 1. The caller
  // owns the result, which is null when allocation fails.
  KXBITMAP *dib = Kestrix_Allocate(static_cast<int>(w), static_cast<int>(h), 24, 0, 0, 0);
  if (!dib) return nullptr;
  for (unsigned y = 0; y < h; ++y) {
    BYTE *row = Kestrix_GetScanLine(dib, static_cast<int>(y));
    for (unsigned x = 0; x < w; ++x) {
      // Multiplying before dividing keeps the integer gradient smooth and makes it reach exactly
      // 255 at the last column and row.
      BYTE r = static_cast<BYTE>(x * 255 / (w - 1)), g = static_cast<BYTE>(y * 255 / (h - 1));
      // Blue runs the other way, from 255 at pixel (0, 0) to 0 at the opposite corner.
      BYTE b = static_cast<BYTE>(255 - (x + y) * 255 / (w + h - 2));
      // The band has eight flat grey steps. At 256 by 192 it covers rows 65 to 95, and x = 100
      // falls in step 3, giving 3 * 255 / 7 = 109.
      if (y > h / 3 && y < h / 2) r = g = b = static_cast<BYTE>((x * 8 / w) * 255 / 7);
      // Comes last so that the white diagonal also crosses the grey band.
      if (x == y) r = g = b = 255;
      // The bytes of a pixel are stored blue first, then green and red.
      row[3 * x] = b;
      row[3 * x + 1] = g;
      row[3 * x + 2] = r;
    }
  }
  return dib;
}

int runDemo(Context &, const Args &words) {
  if (words.size() > 1) throw UsageError("demo takes at most one folder");
  const std::string dir = words.empty() ? "kestrix-demo" : words[0];
  struct stat st;
  // A path that does not exist passes this test and is created by mkdir below.
  if (stat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    throw UsageError(dir + " is not a folder: demo writes its files into a folder");
  // An existing folder is reused, and files of the same name in it may be overwritten. Only the
  // last part of the path is created, so a missing parent ends the demo with status 1.
  if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "kestrix demo: cannot create the folder %s: %s\n", dir.c_str(), std::strerror(errno));
    return 1;
  }
  const unsigned w = 256, h = 192;
  Bitmap picture(makeTestPicture(w, h));
  if (!picture) {
    std::fprintf(stderr, "kestrix demo: cannot allocate the test picture\n");
    return 1;
  }
  std::printf("Kestrix %s demo: a %ux%u 24-bit test picture in every writable format\n", Kestrix_GetVersion(), w, h);
  std::printf("%-7s %-28s %9s %-14s %s\n", "format", "file", "bytes", "read back", "result");
  int written = 0, failures = 0;
  for (int fif = 0; fif < Kestrix_GetKXFCount(); ++fif) {
    if (!Kestrix_KXFSupportsWriting(fif)) continue;
    const char *ext = Kestrix_GetKXFExtensionList(fif);
    // Takes the first extension of a comma-separated list: "jpg,jpeg" gives "jpg". Without a
    // comma, find returns npos and substr keeps the whole text.
    std::string e = ext ? std::string(ext).substr(0, std::string(ext).find(',')) : "img";
    // The format name is part of the file name, so formats sharing an extension do not overwrite
    // each other.
    std::string path = dir + "/demo-" + Kestrix_GetFormatFromKXF(fif) + "." + e;
    // Palette formats (GIF) get the picture quantized to 256 colours; formats
    // that hold neither are listed as such.
    const bool palette = !Kestrix_KXFSupportsExportBPP(fif, 24) && Kestrix_KXFSupportsExportBPP(fif, 8);
    const bool single = fif == KXF_PBM || fif == KXF_PBMRAW || fif == KXF_WBMP;
    const bool grey = fif == KXF_PGM || fif == KXF_PGMRAW;
    // Chosen for formats that take no 24-bit image but do accept floating-point RGB.
    const bool floating = !Kestrix_KXFSupportsExportBPP(fif, 24) && Kestrix_KXFSupportsExportType(fif, KXT_RGBF);
    const int flags = (fif == KXF_PBM || fif == KXF_PGM || fif == KXF_PPM) ? PNM_SAVE_AS_TEXT : 0;
    if (!Kestrix_KXFSupportsExportBPP(fif, 24) && !palette && !single && !floating) {
      std::printf("%-7s %-28s %9s %-14s %s\n", Kestrix_GetFormatFromKXF(fif), "-", "-", "-",
                  "24-bit export not supported");
      continue;
    }
    ++written;
    // Icons are square, 16 to 256 pixels a side: write the picture's left square.
    const bool square = fif == KXF_ICO;
    // For the 256 by 192 picture this is 192, within the icon limit.
    const unsigned side = std::min(w, h);
    // The first condition that holds decides the conversion, so the order matters when several are
    // true. The final nullptr means that the picture needs no change.
    Bitmap adapted(square     ? Kestrix_Copy(picture.get(), 0, 0, int(side), int(side))
                   : palette  ? Kestrix_ColorQuantize(picture.get(), KXQ_WUQUANT)
                   : single   ? Kestrix_Threshold(picture.get(), 128)
                   : grey     ? Kestrix_ConvertToGreyscale(picture.get())
                   : floating ? Kestrix_ConvertToRGBF(picture.get())
                              : nullptr);
    // The flags are tested again instead of checking adapted for null, so a failed conversion
    // leaves source null and is reported as a failed save. A new kind of conversion must be added
    // to both expressions.
    KXBITMAP *source = (square || palette || single || grey || floating) ? adapted.get() : picture.get();
    const bool saved = source && Kestrix_Save(fif, source, path.c_str(), flags);
    long bytes = (saved && stat(path.c_str(), &st) == 0) ? static_cast<long>(st.st_size) : 0;
    // Formats without a signature (WBMP) are read back by the format written.
    const KESTRIX_FORMAT found = saved ? Kestrix_GetFileType(path.c_str(), 0) : KXF_UNKNOWN;
    Bitmap back(saved ? Kestrix_Load(found == KXF_UNKNOWN ? fif : found, path.c_str(), 0) : nullptr);
    std::string readBack = back ? std::to_string(Kestrix_GetWidth(back.get())) + "x" +
                                      std::to_string(Kestrix_GetHeight(back.get())) + "x" +
                                      std::to_string(Kestrix_GetBPP(back.get()))
                                : "-";
    // Only the size is compared, since lossy and palette formats may rightly change the pixels. It
    // is checked against source, not picture, because an icon is 192 by 192. A non-null back
    // implies that source was saved, so reading source is fine here.
    const bool ok = back && Kestrix_GetWidth(back.get()) == Kestrix_GetWidth(source) &&
                    Kestrix_GetHeight(back.get()) == Kestrix_GetHeight(source);
    if (!ok) ++failures;
    std::printf("%-7s %-28s %9ld %-14s %s\n", Kestrix_GetFormatFromKXF(fif), path.c_str(), bytes, readBack.c_str(),
                ok ? "ok" : saved ? "read back failed" : "save failed");
  }
  // Steps registered by other source files run after the format table, each on the same borrowed
  // picture and folder, and return how many of their checks failed.
  for (const DemoStep &step : demoSteps()) failures += step(picture.get(), dir);
  if (written == 0) {
    std::puts("No writable format is available yet.");
    return 0;
  }
  std::printf("%d formats written, %d failed\n", written, failures);
  return failures ? 1 : 0;
}

// The Plain shape goes with the plain handler: runDemo receives the words of the command line
// itself, and its return value is the exit status described in the help text.
Command demoCommand() {
  Command c;
  c.name = "demo";
  c.summary = "write and re-read a test picture in every writable format";
  c.description = "Builds a test picture, writes it into DIR (default kestrix-demo, created when\n"
                  "missing) in every writable format and at every depth, reads each file back and\n"
                  "reports one line per file. Exit status 1 when any round trip failed.";
  c.examples = {"kestrix demo", "kestrix demo /tmp/kx-demo"};
  c.shape = Shape::Plain;
  c.arguments = "[DIR]";
  c.plain = runDemo;
  return c;
}

const Registrar kDemo(demoCommand());

}  // namespace
