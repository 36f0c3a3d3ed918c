// Geometry and channel commands: rotate, flip, crop, channel and composite,
// each reading any readable format and writing any writable one.
#include "Kestrix.h"
#include "Cli.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

namespace {

using namespace cli;

struct Unloader {
  void operator()(KXBITMAP *dib) const { Kestrix_Unload(dib); }
};
using Owned = std::unique_ptr<KXBITMAP, Unloader>;

int usageError(const char *usage) {
  std::fprintf(stderr, "usage: %s\n", usage);
  return 1;
}

bool parseAngle(const std::string &text, double *out) {
  char *end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

// #RRGGBB
bool parseColour(const std::string &text, RGBQUAD *out) {
  if (text.size() != 7 || text[0] != '#') return false;
  for (size_t i = 1; i < 7; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  const unsigned long v = std::strtoul(text.c_str() + 1, nullptr, 16);
  out->rgbRed = static_cast<BYTE>(v >> 16);
  out->rgbGreen = static_cast<BYTE>(v >> 8);
  out->rgbBlue = static_cast<BYTE>(v);
  out->rgbReserved = 0;
  return true;
}

// Loads IN, applies op, saves OUT; op reports its own failure.
int transform(const std::string &in, const std::string &out, const std::function<KXBITMAP *(KXBITMAP *)> &op) {
  Owned src(loadFile(in, 0));
  if (!src) return 1;
  KXBITMAP *result = op(src.get());
  if (!result) return 1;
  Owned keep(result == src.get() ? src.release() : result);
  return saveFile(keep.get(), out, 0) ? 0 : 1;
}

int cmdRotate(const Args &args) {
  static const char usage[] = "kestrix rotate ANGLE IN OUT\n"
                              "  Turns IN by ANGLE degrees counter-clockwise about its centre; angles that are not\n"
                              "  multiples of 90 enlarge the canvas and fill the corners with black.";
  if (wantsHelp(args)) return std::puts(usage), 0;
  double angle = 0;
  if (args.size() != 3) return usageError(usage);
  if (!parseAngle(args[0], &angle)) return fail("rotate: '" + args[0] + "' is not an angle in degrees");
  return transform(args[1], args[2], [angle](KXBITMAP *dib) -> KXBITMAP * {
    KXBITMAP *out = Kestrix_Rotate(dib, angle, nullptr);
    if (!out) fail("rotate: this image cannot be turned by " + std::to_string(angle) +
                   " degrees (1-bit images turn by multiples of 90 only)");
    return out;
  });
}

int cmdFlip(const Args &args) {
  static const char usage[] = "kestrix flip h|v IN OUT\n  Mirrors IN left to right (h) or top to bottom (v).";
  if (wantsHelp(args)) return std::puts(usage), 0;
  if (args.size() != 3 || (args[0] != "h" && args[0] != "v")) return usageError(usage);
  const bool horizontal = args[0] == "h";
  return transform(args[1], args[2], [horizontal](KXBITMAP *dib) -> KXBITMAP * {
    if (!(horizontal ? Kestrix_FlipHorizontal(dib) : Kestrix_FlipVertical(dib)))
      return fail("flip: this image cannot be mirrored"), nullptr;
    return dib;
  });
}

int cmdCrop(const Args &args) {
  static const char usage[] = "kestrix crop L T R B IN OUT\n"
                              "  Keeps columns L..R-1 and rows T..B-1 of IN (row 0 at the top).";
  if (wantsHelp(args)) return std::puts(usage), 0;
  if (args.size() != 6) return usageError(usage);
  long edge[4];
  for (int i = 0; i < 4; ++i)
    if (!parseInt(args[size_t(i)], 0, 0x7FFFFFFF, &edge[i])) return fail("crop: '" + args[size_t(i)] + "' is not a coordinate");
  return transform(args[4], args[5], [&edge](KXBITMAP *dib) -> KXBITMAP * {
    KXBITMAP *out = Kestrix_Copy(dib, int(edge[0]), int(edge[1]), int(edge[2]), int(edge[3]));
    if (!out)
      fail("crop: the rectangle is not inside the " + std::to_string(Kestrix_GetWidth(dib)) + "x" +
           std::to_string(Kestrix_GetHeight(dib)) + " image");
    return out;
  });
}

int cmdChannel(const Args &args) {
  static const char usage[] = "kestrix channel red|green|blue|alpha IN OUT\n"
                              "  Writes one channel of a 24/32-bit or high-range RGB(A) image as a greyscale image.";
  if (wantsHelp(args)) return std::puts(usage), 0;
  if (args.size() != 3) return usageError(usage);
  KESTRIX_COLOR_CHANNEL channel;
  if (args[0] == "red") channel = KXCC_RED;
  else if (args[0] == "green") channel = KXCC_GREEN;
  else if (args[0] == "blue") channel = KXCC_BLUE;
  else if (args[0] == "alpha") channel = KXCC_ALPHA;
  else return usageError(usage);
  const std::string name = args[0];
  return transform(args[1], args[2], [channel, name](KXBITMAP *dib) -> KXBITMAP * {
    KXBITMAP *out = Kestrix_GetChannel(dib, channel);
    if (!out) fail("channel: this image has no " + name + " channel");
    return out;
  });
}

int cmdComposite(const Args &args) {
  static const char usage[] = "kestrix composite [--background #RRGGBB] IN OUT\n"
                              "  Flattens a transparent IN into 24 bits over the given colour, else over the\n"
                              "  file's own background colour, else over a grey and white checkerboard.";
  if (wantsHelp(args)) return std::puts(usage), 0;
  Args files;
  RGBQUAD colour;
  bool haveColour = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--background") {
      if (i + 1 >= args.size() || !parseColour(args[i + 1], &colour))
        return fail("composite: --background takes a colour as #RRGGBB");
      haveColour = true;
      ++i;
    } else {
      files.push_back(args[i]);
    }
  }
  if (files.size() != 2) return usageError(usage);
  return transform(files[0], files[1], [&](KXBITMAP *dib) -> KXBITMAP * {
    // Only 8- and 32-bit images carry transparency to flatten; bring others to 32 bits.
    Owned deep;
    KXBITMAP *fg = dib;
    const unsigned bpp = Kestrix_GetBPP(dib);
    if (Kestrix_GetImageType(dib) != KXT_BITMAP || (bpp != 8 && bpp != 32)) {
      deep.reset(Kestrix_ConvertTo32Bits(dib));
      if (!deep) return fail("composite: this image cannot be converted to 32 bits"), nullptr;
      fg = deep.get();
    }
    KXBITMAP *out = Kestrix_Composite(fg, haveColour ? FALSE : TRUE, haveColour ? &colour : nullptr, nullptr);
    if (!out) fail("composite: this image cannot be flattened");
    return out;
  });
}

const Registrar kRotate(Command{"rotate", "turn an image by any angle", cmdRotate});
const Registrar kFlip(Command{"flip", "mirror an image horizontally or vertically", cmdFlip});
const Registrar kCrop(Command{"crop", "cut a rectangle out of an image", cmdCrop});
const Registrar kChannel(Command{"channel", "extract one colour channel as greyscale", cmdChannel});
const Registrar kComposite(Command{"composite", "flatten transparency over a background", cmdComposite});

// Demo: the test picture turned, mirrored and cut; geometry checked by size.
const Registrar kDemo(DemoStep([](KXBITMAP *picture, const std::string &dir) {
  const unsigned w = Kestrix_GetWidth(picture), h = Kestrix_GetHeight(picture);
  std::puts("geometry: the test picture turned, mirrored, cut and split into channels");
  int failures = 0;
  auto report = [&](const char *what, KXBITMAP *out, unsigned ew, unsigned eh, const char *file) {
    const bool ok = out && Kestrix_GetWidth(out) == ew && Kestrix_GetHeight(out) == eh;
    std::string saved = "-";
    if (ok && Kestrix_KXFSupportsWriting(KXF_BMP) && Kestrix_KXFSupportsExportBPP(KXF_BMP, int(Kestrix_GetBPP(out)))) {
      const std::string path = dir + "/" + file;
      saved = Kestrix_Save(KXF_BMP, out, path.c_str(), 0) ? path : "save failed";
    }
    std::printf("  %-22s %5ux%-5u %-4s %s\n", what, out ? Kestrix_GetWidth(out) : 0, out ? Kestrix_GetHeight(out) : 0,
                ok ? "ok" : "FAIL", saved.c_str());
    if (!ok) ++failures;
    Kestrix_Unload(out);
  };
  report("rotate 90", Kestrix_Rotate(picture, 90, nullptr), h, w, "rotate-90.bmp");
  const BYTE grey[4] = {128, 128, 128, 255};
  KXBITMAP *turned = Kestrix_Rotate(picture, 30, grey);
  const double r = 30 * M_PI / 180;
  const unsigned tw = unsigned(h * std::sin(r) + w * std::cos(r) + 0.5) + 1;
  const unsigned th = unsigned(w * std::sin(r) + h * std::cos(r) + 0.5) + 1;
  report("rotate 30", turned, tw, th, "rotate-30.bmp");
  KXBITMAP *flipped = Kestrix_Clone(picture);
  if (flipped && !(Kestrix_FlipHorizontal(flipped) && Kestrix_FlipVertical(flipped))) {
    Kestrix_Unload(flipped);
    flipped = nullptr;
  }
  report("flip h+v", flipped, w, h, "flip-hv.bmp");
  report("crop centre half", Kestrix_Copy(picture, int(w / 4), int(h / 4), int(w / 4 + w / 2), int(h / 4 + h / 2)),
         w / 2, h / 2, "crop.bmp");
  report("channel red", Kestrix_GetChannel(picture, KXCC_RED), w, h, "channel-red.bmp");
  return failures;
}));

}  // namespace
