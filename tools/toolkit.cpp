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
#include <vector>

namespace {

using namespace cli;

// Builds five image commands and a demo that tries the library calls behind four of them. Each
// builder fills a Command through imageCommand, then attaches lambdas: prepare, where present,
// checks the operands or parses them into ctx.state, and image turns one Bitmap into the result,
// so prepare has to run first. Operand checks here throw UsageError, while trouble with a single
// image goes to job.fail. This list must stay above the Registrar constants, because their
// initialisers copy it and run in order of definition.
const std::vector<std::string> kImageGroups = {kLoadGroup, kSaveGroup, kOutputGroup, kBatchGroup};

// Fills only the descriptive fields and the shared option groups. The caller still has to set
// image, and also prepare when the command has operands to check.
Command imageCommand(const char *name, const char *summary, const char *description,
                     std::vector<std::string> examples, std::vector<Operand> operands) {
  Command c;
  c.name = name;
  c.summary = summary;
  c.description = description;
  c.examples = std::move(examples);
  c.operands = std::move(operands);
  c.groups = kImageGroups;
  return c;
}

Command rotateCommand() {
  Command c = imageCommand("rotate", "turn images by any angle",
                           "Turns each INPUT by ANGLE degrees counter-clockwise about its centre; angles\n"
                           "that are not multiples of 90 enlarge the canvas and fill the corners with black.",
                           {"kestrix rotate 90 scan.png upright.png", "kestrix rotate -12.5 -q 92 *.jpg straight/"},
                           {{"ANGLE", "degrees counter-clockwise (negative: clockwise)"}});
  c.prepare = [](Context &ctx) { ctx.state = parseNumber("ANGLE", ctx.operands[0]); };
  c.image = [](const Context &ctx, FileJob &job, Bitmap dib) {
    // The any_cast must name exactly the type that prepare stored; a state holding a float or an
    // int would throw std::bad_any_cast here.
    const double angle = std::any_cast<double>(ctx.state);
    Bitmap out(Kestrix_Rotate(dib.get(), angle, nullptr));
    if (!out) job.fail("cannot be turned by " + ctx.operands[0] + " degrees (1-bit images turn by multiples of 90 only)");
    return out;
  };
  return c;
}

Command flipCommand() {
  Command c = imageCommand("flip", "mirror images horizontally or vertically",
                           "Mirrors each INPUT left to right (h) or top to bottom (v).",
                           {"kestrix flip h photo.jpg mirrored.jpg"}, {{"h|v", "h: left to right, v: top to bottom"}});
  // The image step compares with "h" alone and treats everything else as vertical, so this check
  // is what keeps a mistyped direction from flipping top to bottom.
  c.prepare = [](Context &ctx) {
    if (ctx.operands[0] != "h" && ctx.operands[0] != "v")
      throw UsageError("flip takes h or v, not '" + ctx.operands[0] + "'");
  };
  c.image = [](const Context &ctx, FileJob &job, Bitmap dib) {
    const bool ok = ctx.operands[0] == "h" ? Kestrix_FlipHorizontal(dib.get()) : Kestrix_FlipVertical(dib.get());
    if (!ok) job.fail("cannot be mirrored");
    // The flips work in place and return only a success flag, so the input bitmap itself is handed
    // on, unlike the other commands, which return a new one.
    return dib;
  };
  return c;
}

struct Box {
  int left, top, right, bottom;
};

Command cropCommand() {
  Command c = imageCommand("crop", "cut a rectangle out of images",
                           "Keeps columns L to R-1 and rows T to B-1 of each INPUT (row 0 at the top).",
                           {"kestrix crop 10 10 110 60 in.png part.png", "kestrix crop 0 0 800 600 *.bmp cut/"},
                           {{"L", "left edge, pixels"}, {"T", "top edge"}, {"R", "right edge (excluded)"},
                            {"B", "bottom edge (excluded)"}});
  c.prepare = [](Context &ctx) {
    long v[4];
    // Indexing the literal "LTRB" gives each operand its own name for error messages. The limits
    // rule out negative edges and keep each value within int, which the narrowing casts into Box
    // rely on.
    for (int i = 0; i < 4; ++i) v[i] = parseInteger(std::string(1, "LTRB"[i]), ctx.operands[size_t(i)], 0, 0x7FFFFFFF);
    // Right and bottom are excluded, so equal edges would mean zero pixels. For example, 10 10 110
    // 60 passes and cuts 100x50, while 10 10 10 60 is refused.
    if (v[2] <= v[0] || v[3] <= v[1])
      throw UsageError("the rectangle is empty or reversed: R must be more than L and B more than T");
    ctx.state = Box{int(v[0]), int(v[1]), int(v[2]), int(v[3])};
  };
  c.image = [](const Context &ctx, FileJob &job, Bitmap dib) {
    const Box &b = std::any_cast<const Box &>(ctx.state);
    Bitmap out(Kestrix_Copy(dib.get(), b.left, b.top, b.right, b.bottom));
    // Image sizes differ from file to file, so prepare cannot test the rectangle against them.
    // That is left to Kestrix_Copy, and the message reports the size of the image at hand.
    if (!out)
      job.fail("the rectangle is not inside the " + std::to_string(Kestrix_GetWidth(dib.get())) + "x" +
               std::to_string(Kestrix_GetHeight(dib.get())) + " image");
    return out;
  };
  return c;
}

// KXCC_BLACK doubles as the "unknown name" result, which prepare in channelCommand tests for.
// Matching is case-sensitive, so "Red" is unknown too.
KESTRIX_COLOR_CHANNEL channelByName(const std::string &n) {
  if (n == "red") return KXCC_RED;
  if (n == "green") return KXCC_GREEN;
  if (n == "blue") return KXCC_BLUE;
  if (n == "alpha") return KXCC_ALPHA;
  return KXCC_BLACK;
}

Command channelCommand() {
  Command c = imageCommand("channel", "extract one colour channel as greyscale",
                           "Writes one channel of each 24/32-bit or high-range RGB(A) INPUT as a greyscale image.",
                           {"kestrix channel alpha logo.png mask.png"}, {{"CHANNEL", "red, green, blue or alpha"}});
  c.prepare = [](Context &ctx) {
    if (channelByName(ctx.operands[0]) == KXCC_BLACK)
      throw UsageError("channel takes red, green, blue or alpha, not '" + ctx.operands[0] + "'");
  };
  c.image = [](const Context &ctx, FileJob &job, Bitmap dib) {
    Bitmap out(Kestrix_GetChannel(dib.get(), channelByName(ctx.operands[0])));
    if (!out) job.fail("has no " + ctx.operands[0] + " channel");
    return out;
  };
  return c;
}

Command compositeCommand() {
  Command c = imageCommand("composite", "flatten transparency over a background",
                           "Flattens each transparent INPUT into 24 bits over --background, else over the\n"
                           "file's own background colour, else over a grey and white checkerboard.",
                           {"kestrix composite --background navy logo.png flat.png"}, {});
  c.image = [](const Context &ctx, FileJob &job, Bitmap dib) {
    // Only 8- and 32-bit images carry transparency to flatten; bring others to 32 bits.
    const unsigned bpp = Kestrix_GetBPP(dib.get());
    if (Kestrix_GetImageType(dib.get()) != KXT_BITMAP || (bpp != 8 && bpp != 32)) {
      // The conversion reads the old image before reset replaces it, so dib is still valid as the
      // argument.
      dib.reset(Kestrix_ConvertTo32Bits(dib.get()));
      if (!dib) job.fail("cannot be converted to 32 bits");
    }
    // The two background arguments switch together. With --background, the file's own colour is
    // turned off and colour is passed; without it, the file's colour is allowed and the null
    // pointers leave the checkerboard as the last resort. The zero RGBQUAD is then never passed
    // on.
    const bool own = ctx.has("background");
    RGBQUAD colour = own ? parseColour(ctx.value("background")) : RGBQUAD{0, 0, 0, 0};
    Bitmap out(Kestrix_Composite(dib.get(), own ? FALSE : TRUE, own ? &colour : nullptr, nullptr));
    if (!out) job.fail("cannot be flattened");
    return out;
  };
  return c;
}

const Registrar kRotate(rotateCommand());
const Registrar kFlip(flipCommand());
const Registrar kCrop(cropCommand());
const Registrar kChannel(channelCommand());
const Registrar kComposite(compositeCommand());

// Demo: the test picture turned, mirrored and cut; geometry checked by size.
const DemoRegistrar kDemo(DemoStep([](KXBITMAP *picture, const std::string &dir) {
  const unsigned w = Kestrix_GetWidth(picture), h = Kestrix_GetHeight(picture);
  std::puts("geometry: the test picture turned, mirrored, cut and split into channels");
  int failures = 0;
  // Takes over out and unloads it, so callers can pass a fresh result directly and must not use it
  // afterwards. A null image prints as 0x0 and counts as a failure. Only the size decides ok or
  // FAIL; the save outcome is just printed, and "-" means that no save was tried.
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
  // A quarter turn swaps the sides, hence h before w.
  report("rotate 90", Kestrix_Rotate(picture, 90, nullptr), h, w, "rotate-90.bmp");
  const BYTE grey[4] = {128, 128, 128, 255};
  KXBITMAP *turned = Kestrix_Rotate(picture, 30, grey);
  // Expected size is the bounding box of the turned rectangle, rounded, plus one pixel. For
  // 200x100, the width is 50 + 173.2 + 0.5, cut to 223, plus 1 = 224; the height is 100 + 86.6 +
  // 0.5, cut to 187, plus 1 = 188. The angle here must match the one given to Kestrix_Rotate.
  const double r = 30 * M_PI / 180;
  const unsigned tw = unsigned(h * std::sin(r) + w * std::cos(r) + 0.5) + 1;
  const unsigned th = unsigned(w * std::sin(r) + h * std::cos(r) + 0.5) + 1;
  report("rotate 30", turned, tw, th, "rotate-30.bmp");
  // Flipping changes its argument, so it works on a clone; the crop and channel steps below still
  // need picture as it was. If either flip fails, the clone is dropped and null makes report count
  // the failure.
  KXBITMAP *flipped = Kestrix_Clone(picture);
  if (flipped && !(Kestrix_FlipHorizontal(flipped) && Kestrix_FlipVertical(flipped))) {
    Kestrix_Unload(flipped);
    flipped = nullptr;
  }
  report("flip h+v", flipped, w, h, "flip-hv.bmp");
  // The far edges are written as w / 4 + w / 2 so that the width is exactly w / 2 under integer
  // division. With w = 103 the columns run from 25 to 76, 51 wide, whereas 3 * w / 4 would give 77
  // and a width of 52.
  report("crop centre half", Kestrix_Copy(picture, int(w / 4), int(h / 4), int(w / 4 + w / 2), int(h / 4 + h / 2)),
         w / 2, h / 2, "crop.bmp");
  report("channel red", Kestrix_GetChannel(picture, KXCC_RED), w, h, "channel-red.bmp");
  return failures;
}));

}  // namespace
