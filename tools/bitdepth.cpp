// Bit-depth options of `convert`, the metadata summary of `info`, and the demo
// step writing the test picture at every depth as BMP.
#include "Kestrix.h"
#include "Cli.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace cli;

// There is no 1-bit conversion in the library's depth family: the CLI takes
// the greyscale image and splits it at mid-grey into a black-and-white palette.
KXBITMAP *toOneBit(KXBITMAP *dib) {
  // The caller owns the returned bitmap, and dib is left alone. The greyscale copy is only a
  // working image and is released on every path after it exists.
  KXBITMAP *grey = Kestrix_ConvertToGreyscale(dib);
  if (!grey) return nullptr;
  const unsigned w = Kestrix_GetWidth(grey), h = Kestrix_GetHeight(grey);
  KXBITMAP *mono = Kestrix_Allocate(static_cast<int>(w), static_cast<int>(h), 1, 0, 0, 0);
  // Losing the metadata counts as a failed conversion: the half-made bitmap is dropped and the
  // result is null.
  if (mono && Kestrix_CloneMetadata(mono, dib)) {
    // Entry 1 must be white, because the loop below sets a bit for each light pixel.
    RGBQUAD *pal = Kestrix_GetPalette(mono);
    pal[0] = RGBQUAD{0, 0, 0, 0};
    pal[1] = RGBQUAD{255, 255, 255, 0};
    // Comparing green alone is enough, since a grey has equal channels. A level of 127 becomes
    // black and 128 becomes white.
    const RGBQUAD *greyPal = Kestrix_GetPalette(grey);
    for (unsigned y = 0; y < h; ++y) {
      const BYTE *src = Kestrix_GetScanLine(grey, static_cast<int>(y));
      // Pixels are packed eight to a byte, leftmost in the highest bit: x = 10 lands in byte 1
      // under mask 0x80 >> 2 = 0x20.
      BYTE *dst = Kestrix_GetScanLine(mono, static_cast<int>(y));
      // The loop only ever sets bits, so black pixels depend on the row being cleared first.
      std::memset(dst, 0, Kestrix_GetLine(mono));
      // Through the palette: a cloned 8-bit source need not be an ascending ramp.
      for (unsigned x = 0; x < w; ++x)
        if (greyPal[src[x]].rgbGreen >= 128) dst[x / 8] |= static_cast<BYTE>(0x80 >> (x % 8));
    }
  } else {
    Kestrix_Unload(mono);
    mono = nullptr;
  }
  Kestrix_Unload(grey);
  return mono;
}

// Both --bpp and the demo step convert through here. The result is a new bitmap for the caller to
// release, or null for an unlisted depth or a failed conversion. Depth 16 means the 5-6-5 layout.
KXBITMAP *convertToDepth(KXBITMAP *dib, long bpp) {
  switch (bpp) {
    case 1: return toOneBit(dib);
    case 4: return Kestrix_ConvertTo4Bits(dib);
    case 8: return Kestrix_ConvertTo8Bits(dib);
    case 16: return Kestrix_ConvertTo16Bits565(dib);
    case 24: return Kestrix_ConvertTo24Bits(dib);
    case 32: return Kestrix_ConvertTo32Bits(dib);
    default: return nullptr;
  }
}

// Must list the same depths as the cases in convertToDepth; a depth accepted here but missing
// there would fail on every image.
bool validDepth(long bpp) {
  return bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32;
}

// The first function checks the option's text, the last one does the conversion on the image.
const Registrar kBpp(kConvertGroup,
                    Option{"bpp", 0, "N", "convert to N bits: 1 (split at mid-grey), 4, 8, 16 (5-6-5), 24 or 32",
                           [](const std::string &value) {
                             // The range check alone would let 12 through, so validDepth narrows
                             // it to the depths that exist.
                             const long bpp = parseInteger("--bpp", value, 1, 32);
                             if (!validDepth(bpp)) throw UsageError("--bpp takes 1, 4, 8, 16, 24 or 32, not " + value);
                           },
                           Option::General,
                           {},
                           [](const Context &, FileJob &job, Bitmap dib, const std::string &value) {
                             const long bpp = std::stol(value);
                             // The Bitmap takes over the raw pointer from convertToDepth, so the
                             // new image is released even if a later step throws.
                             Bitmap out(convertToDepth(dib.get(), bpp));
                             if (!out) job.fail("--bpp " + value + ": this image cannot be converted");
                             return out;
                           }});

// Uses the same greyscale conversion that toOneBit starts from, but keeps the grey levels instead
// of splitting them.
const Registrar kGrey(kConvertGroup,
                     Option{"grey", 0, "", "convert to 8-bit greyscale (palette images through their colours)",
                            nullptr, Option::General, {},
                            [](const Context &, FileJob &job, Bitmap dib, const std::string &) {
                              Bitmap out(Kestrix_ConvertToGreyscale(dib.get()));
                              if (!out) job.fail("--grey: this image cannot be converted");
                              return out;
                            }});

// Indexed directly by the library's metadata model number, so the order must follow the KXMD
// values and a longer model range needs more names here.
const char *const kModelNames[] = {"comments", "exif-main", "exif-exif", "gps",
                                   "makernote", "interop",  "iptc",      "xmp",
                                   "geotiff",  "animation", "custom",    "exif-raw"};

// Tag counts per model, in every listing.
const InfoRegistrar kMetadata(InfoSection{[](const Context &ctx, FileJob &, KXBITMAP *dib,
                                             std::vector<std::string> &lines, std::vector<std::string> &json) {
  // Collects the inside of a JSON object, such as "comments": 2, "xmp": 1. With no tags it stays
  // empty and the entry becomes {}.
  std::string counts;
  for (int model = KXMD_COMMENTS; model <= KXMD_EXIF_RAW; ++model) {
    const unsigned count = Kestrix_GetMetadataCount(model, dib);
    if (!count) continue;
    char buf[80];
    std::snprintf(buf, sizeof buf, "  tags:         %-10s %u\n", kModelNames[model], count);
    // With --meta the text line is left out, but the count still goes into the JSON.
    if (!ctx.has("meta")) lines.push_back(buf);
    counts += (counts.empty() ? "" : ", ") + jsonString(kModelNames[model]) + ": " + std::to_string(count);
  }
  json.push_back("\"tag_counts\": {" + counts + "}");
}});

// Compares raw rows and ignores palettes, so on its own it suits only images whose pixels hold the
// colours themselves. Size and depth are checked first because the row length is taken from a
// alone.
bool samePixels(KXBITMAP *a, KXBITMAP *b) {
  if (Kestrix_GetWidth(a) != Kestrix_GetWidth(b) || Kestrix_GetHeight(a) != Kestrix_GetHeight(b) ||
      Kestrix_GetBPP(a) != Kestrix_GetBPP(b))
    return false;
  const unsigned line = Kestrix_GetLine(a);
  for (unsigned y = 0; y < Kestrix_GetHeight(a); ++y)
    if (std::memcmp(Kestrix_GetScanLine(a, int(y)), Kestrix_GetScanLine(b, int(y)), line) != 0)
      return false;
  return true;
}

// Colours behind the pixels: a reader may reorder a palette or pick other masks.
bool sameColours(KXBITMAP *a, KXBITMAP *b) {
  // At 32 bits the pixels carry their colours: if one palette holds black, white and the other
  // white, black, the indices differ but these copies agree. A failed conversion counts as
  // different.
  KXBITMAP *ta = Kestrix_ConvertTo32Bits(a), *tb = Kestrix_ConvertTo32Bits(b);
  bool same = ta && tb && samePixels(ta, tb);
  Kestrix_Unload(ta);
  Kestrix_Unload(tb);
  return same;
}

// Returns the number of failed depths, which runDemo adds to its own total. The picture is
// borrowed and must not be unloaded here, as later steps use it too.
const DemoRegistrar kDemo(DemoStep([](KXBITMAP *picture, const std::string &dir) {
  if (!Kestrix_KXFSupportsWriting(KXF_BMP)) {
    std::puts("bit depths: BMP writing is not available, skipped");
    return 0;
  }
  std::puts("bit depths: the test picture converted and written as BMP");
  std::printf("%-5s %-28s %9s %-14s %s\n", "bpp", "file", "bytes", "read back", "result");
  int failures = 0;
  for (long bpp : {1L, 4L, 8L, 16L, 24L, 32L}) {
    const std::string path = dir + "/depth-" + std::to_string(bpp) + ".bmp";
    // An unsupported depth is listed but does not count as a failure.
    if (!Kestrix_KXFSupportsExportBPP(KXF_BMP, static_cast<int>(bpp))) {
      std::printf("%-5ld %-28s %9s %-14s %s\n", bpp, "-", "-", "-", "not writable as BMP");
      continue;
    }
    KXBITMAP *converted = convertToDepth(picture, bpp);
    // Each stage runs only if the one before succeeded, so a null converted is never saved and an
    // unsaved file is never read.
    const bool saved = converted && Kestrix_Save(KXF_BMP, converted, path.c_str(), 0);
    struct stat st;
    long bytes = (saved && stat(path.c_str(), &st) == 0) ? static_cast<long>(st.st_size) : 0;
    KXBITMAP *back = saved ? Kestrix_Load(KXF_BMP, path.c_str(), 0) : nullptr;
    std::string readBack = back ? std::to_string(Kestrix_GetWidth(back)) + "x" +
                                      std::to_string(Kestrix_GetHeight(back)) + "x" +
                                      std::to_string(Kestrix_GetBPP(back))
                                : "-";
    // The first stage that went wrong names the result. The order also protects the later tests,
    // which need both converted and back to be non-null.
    const char *result = !converted ? "conversion failed"
                         : !saved   ? "save failed"
                         : !back    ? "read back failed"
                         : Kestrix_GetBPP(back) != static_cast<unsigned>(bpp) ? "depth changed"
                         : !sameColours(converted, back)                     ? "pixels differ"
                                                                             : "ok";
    if (std::strcmp(result, "ok") != 0) ++failures;
    std::printf("%-5ld %-28s %9ld %-14s %s\n", bpp, saved ? path.c_str() : "-", bytes,
                readBack.c_str(), result);
    // These are raw pointers, so both images must be released at the end of each round.
    Kestrix_Unload(back);
    Kestrix_Unload(converted);
  }
  return failures;
}));

}  // namespace
