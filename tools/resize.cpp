// Size and palette commands: resize, thumbnail and quantize.
#include "Kestrix.h"
#include "Cli.h"

#include <algorithm>
#include <any>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace cli;

// Builds three commands and registers them at program start. Each command's prepare turns the
// operands into one typed value kept in ctx.state, and its image or file step takes it back with
// std::any_cast, so both sides must name exactly the same type or the cast throws. resize and
// quantize are handed a loaded bitmap and return a new one, while thumbnail loads and saves for
// itself. Filter and dither names go through byName, both when they are checked and when they are
// used.
const std::vector<std::string> kImageGroups = {kLoadGroup, kSaveGroup, kOutputGroup, kBatchGroup};

const std::vector<std::pair<std::string, KESTRIX_FILTER>> kFilters = {
    {"box", KXFILTER_BOX},           {"bilinear", KXFILTER_BILINEAR},
    {"bspline", KXFILTER_BSPLINE},   {"bicubic", KXFILTER_BICUBIC},
    {"catmullrom", KXFILTER_CATMULLROM}, {"lanczos3", KXFILTER_LANCZOS3}};

const std::vector<std::pair<std::string, KESTRIX_DITHER>> kDithers = {
    {"fs", KXD_FS},
    {"bayer4", KXD_BAYER4x4},
    {"bayer8", KXD_BAYER8x8},
    {"bayer16", KXD_BAYER16x16},
    {"cluster6", KXD_CLUSTER6x6},
    {"cluster8", KXD_CLUSTER8x8},
    {"cluster16", KXD_CLUSTER16x16}};

// Returns the value of the first exact, case-sensitive match. A miss throws instead of giving a
// default, so the same call serves as an option check and as the lookup itself.
template <class T>
T byName(const std::vector<std::pair<std::string, T>> &table, const std::string &what,
         const std::string &name) {
  // Collects the names passed over on the way; a miss has visited the whole table, so the message
  // lists each accepted name.
  std::string all;
  for (const auto &e : table) {
    if (e.first == name) return e.second;
    all += (all.empty() ? "" : ", ") + e.first;
  }
  throw UsageError(what + " takes " + all + ", not '" + name + "'");
}

// A side of 0 is worked out from the other one for each picture.
struct Size {
  long width, height;
};

Command resizeCommand() {
  Command c;
  c.name = "resize";
  c.summary = "resample images to a new size";
  c.description =
      "Resamples each INPUT to W x H pixels with --filter (default catmullrom). A side\n"
      "given as 0 follows the other keeping the aspect ratio. Palette images come back\n"
      "with a new palette, 16-bit colour as 24 bits and 1-bit images as 8-bit grey.";
  c.examples = {"kestrix resize 800 0 photo.jpg small.jpg",
                "kestrix resize 64 64 --filter box -j 4 icons/*.png out/"};
  c.operands = {{"W", "new width in pixels, 0 to follow the height"},
                {"H", "new height in pixels, 0 to follow the width"}};
  // The filter found here is dropped, as only the throw on an unknown name matters; the image step
  // looks it up again.
  c.options = {Option{"filter", 0, "NAME", "box, bilinear, bspline, bicubic, catmullrom or lanczos3",
                      [](const std::string &v) { byName(kFilters, "--filter", v); }}};
  c.groups = kImageGroups;
  c.prepare = [](Context &ctx) {
    const Size s{parseInteger("W", ctx.operands[0], 0, 65535), parseInteger("H", ctx.operands[1], 0, 65535)};
    // With both sides 0 the image step would have no side to follow and would start from a width
    // of 1 pixel.
    if (s.width == 0 && s.height == 0) throw UsageError("W and H cannot both be 0");
    ctx.state = s;
  };
  c.image = [](const Context &ctx, FileJob &job, Bitmap dib) {
    const Size s = std::any_cast<Size>(ctx.state);
    // Held as double so that the ratios below are not cut to whole numbers.
    const double w = Kestrix_GetWidth(dib.get()), h = Kestrix_GetHeight(dib.get());
    long width = s.width, height = s.height;
    // At most one of these two lines applies. For 4000 x 3000 and "800 0" the height is 3000 * 800
    // / 4000 + 0.5, cut to 600. The floor of 1 keeps very flat pictures alive: 10000 x 3 at width
    // 100 would otherwise get height 0.
    if (width == 0) width = std::max(1L, long(w * height / h + 0.5));
    if (height == 0) height = std::max(1L, long(h * width / w + 0.5));
    const KESTRIX_FILTER filter = byName(kFilters, "--filter", ctx.value("filter", "catmullrom"));
    Bitmap out(Kestrix_Rescale(dib.get(), int(width), int(height), filter));
    if (!out) job.fail("cannot be resized to " + std::to_string(width) + " x " + std::to_string(height));
    return out;
  };
  return c;
}

Command thumbnailCommand() {
  Command c;
  c.name = "thumbnail";
  c.summary = "fit images into a square, keeping the aspect ratio";
  c.description =
      "Shrinks each INPUT to fit MAX x MAX pixels (never enlarging) with the bilinear\n"
      "filter; high-range images become displayable 8/24/32-bit ones. JPEG inputs are\n"
      "decoded at 1/2, 1/4 or 1/8 scale first when that still covers MAX.";
  c.examples = {"kestrix thumbnail 256 photo.jpg thumb.jpg", "kestrix thumbnail 128 -j 8 photos/ thumbs/"};
  c.operands = {{"MAX", "largest side of the result in pixels"}};
  c.groups = kImageGroups;
  c.shape = Shape::Files;
  c.prepare = [](Context &ctx) { ctx.state = parseInteger("MAX", ctx.operands[0], 1, 32767); };
  c.file = [](const Context &ctx, FileJob &job) {
    const long max = std::any_cast<long>(ctx.state);
    const bool jpeg = Kestrix_GetFileType(job.input.c_str(), 0) == KXF_JPEG;
    // The decoder is given a hint only for JPEG input, and a size-hint option set by the user
    // takes precedence over MAX.
    Bitmap in = loadImage(job, jpeg && !ctx.has("size-hint") ? JPEG_LOAD_SIZE_HINT(max) : 0);
    Bitmap out(Kestrix_MakeThumbnail(in.get(), int(max), TRUE));
    if (!out) job.fail("cannot be made into a thumbnail");
    saveImage(job, out.get());
  };
  return c;
}

struct QuantizeArgs {
  int colours;
  KESTRIX_QUANTIZE algorithm;
  bool dither;
  // Read only when dither is set; otherwise it keeps the KXD_FS placeholder from prepare.
  KESTRIX_DITHER halftone;
};

Command quantizeCommand() {
  Command c;
  c.name = "quantize";
  c.summary = "reduce images to a palette of N colours";
  c.description =
      "Reduces each INPUT to an 8-bit palette of at most N colours (2 to 256) with Wu's\n"
      "quantizer, or with --neuquant the neural-network one. --dither halftones to black\n"
      "and white instead, which takes N = 2.";
  c.examples = {"kestrix quantize 64 photo.png small.png", "kestrix quantize 2 --dither fs scan.png bw.png"};
  c.operands = {{"N", "palette size, 2 to 256"}};
  c.options = {Option{"neuquant", 0, "", "train a neural network instead of splitting boxes", nullptr},
               Option{"dither", 0, "NAME", "halftone: fs, bayer4, bayer8, bayer16, cluster6, cluster8, cluster16",
                      [](const std::string &v) { byName(kDithers, "--dither", v); }}};
  c.groups = kImageGroups;
  c.prepare = [](Context &ctx) {
    QuantizeArgs a{int(parseInteger("N", ctx.operands[0], 2, 256)),
                   ctx.has("neuquant") ? KXQ_NNQUANT : KXQ_WUQUANT, ctx.has("dither"), KXD_FS};
    if (a.dither) {
      if (a.colours != 2) throw UsageError("--dither halftones to black and white: N must be 2");
      if (ctx.has("neuquant")) throw UsageError("--dither and --neuquant exclude each other");
      a.halftone = byName(kDithers, "--dither", ctx.value("dither"));
    }
    ctx.state = a;
  };
  c.image = [](const Context &ctx, FileJob &job, Bitmap dib) {
    const QuantizeArgs a = std::any_cast<QuantizeArgs>(ctx.state);
    if (a.dither) {
      Bitmap out(Kestrix_Dither(dib.get(), a.halftone));
      if (!out) job.fail("cannot be halftoned (standard images only)");
      return out;
    }
    // The quantizer is given 24-bit standard bitmaps only, so palette, grey, 32-bit and high-range
    // pictures are converted first. Halftoning has already returned above and works on the picture
    // as loaded.
    if (Kestrix_GetImageType(dib.get()) != KXT_BITMAP || Kestrix_GetBPP(dib.get()) != 24) {
      dib.reset(Kestrix_ConvertTo24Bits(dib.get()));
      if (!dib) job.fail("cannot be converted to 24-bit colour for quantizing");
    }
    Bitmap out(Kestrix_ColorQuantizeEx(dib.get(), a.algorithm, a.colours, 0, nullptr));
    if (!out) job.fail("cannot be quantized");
    return out;
  };
  return c;
}

// These stay below kImageGroups: objects at namespace scope in one source file are initialised
// from top to bottom, and each command copies that list while it is being built.
const Registrar kResize(resizeCommand());
const Registrar kThumbnail(thumbnailCommand());
const Registrar kQuantize(quantizeCommand());

}  // namespace
