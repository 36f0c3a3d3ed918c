// Pixel type option of `convert`: --type NAME converts to a high-range type,
// or back to a standard bitmap with linear scaling.
#include "Kestrix.h"
#include "Cli.h"

#include <string>

namespace {

using namespace cli;

// Adds the --type option to convert and a demo that sends a picture through the pixel types and
// back. One name table drives the option's check, its conversion and the demo loop. The option
// first rejects unknown names, then picks one of two library conversions by target and source
// type. The demo uses sameBytes to decide whether a round trip kept the pixels.
struct TypeName {
  const char *name;
  KESTRIX_TYPE type;
};

// A row added here is at once accepted by --type and tried by the demo, unless the demo's skip
// test names it. The option's help text lists the names separately and must be kept in step.
const TypeName kTypes[] = {
    {"uint16", KXT_UINT16}, {"int16", KXT_INT16},   {"uint32", KXT_UINT32},
    {"int32", KXT_INT32},   {"float", KXT_FLOAT},   {"double", KXT_DOUBLE},
    {"complex", KXT_COMPLEX}, {"rgb16", KXT_RGB16}, {"rgba16", KXT_RGBA16},
    {"rgbf", KXT_RGBF},     {"rgbaf", KXT_RGBAF},   {"bitmap", KXT_BITMAP},
};

const Registrar kType(
    kConvertGroup,
    Option{"type", 0, "NAME",
           "convert the pixel type: uint16, int16, uint32, int32, float, double, complex, rgb16, "
           "rgba16, rgbf, rgbaf, or bitmap (8-bit grey, linearly scaled; 24/32 bits from rgb16/rgba16)",
           [](const std::string &value) {
             for (const TypeName &t : kTypes)
               if (value == t.name) return;
             throw UsageError("--type: unknown pixel type '" + value + "'");
           },
           Option::General,
           {},
           [](const Context &, FileJob &job, Bitmap dib, const std::string &value) {
             // The starting value stands only if no name matches, which the check above rules out.
             KESTRIX_TYPE type = KXT_BITMAP;
             for (const TypeName &t : kTypes)
               if (value == t.name) type = t.type;
             // RGB16 and RGBA16 have no grey reduction: they become 24/32-bit bitmaps.
             const KESTRIX_TYPE from = Kestrix_GetImageType(dib.get());
             const bool colour = from == KXT_RGB16 || from == KXT_RGBA16;
             // For example, float to bitmap takes the first call and is scaled to grey, rgb16 to
             // bitmap takes the second and keeps its colour, and a target such as uint16 takes the
             // second whatever the source.
             Bitmap out(type == KXT_BITMAP && !colour ? Kestrix_ConvertToStandardType(dib.get(), TRUE)
                                                      : Kestrix_ConvertToType(dib.get(), type, TRUE));
             if (!out)
               job.fail("--type " + value + ": " +
                        (job.messages.empty() ? "this image cannot be converted" : job.messages.front()));
             return out;
           }});

// A null on either side counts as different. Rows are fetched one by one through
// Kestrix_GetScanLine, and only pixel bytes are compared, not palettes.
bool sameBytes(KXBITMAP *a, KXBITMAP *b) {
  if (!a || !b || Kestrix_GetWidth(a) != Kestrix_GetWidth(b) ||
      Kestrix_GetHeight(a) != Kestrix_GetHeight(b) || Kestrix_GetBPP(a) != Kestrix_GetBPP(b))
    return false;
  for (unsigned y = 0; y < Kestrix_GetHeight(a); ++y) {
    const BYTE *ra = Kestrix_GetScanLine(a, static_cast<int>(y));
    const BYTE *rb = Kestrix_GetScanLine(b, static_cast<int>(y));
    for (unsigned x = 0; x < Kestrix_GetLine(a); ++x)
      if (ra[x] != rb[x]) return false;
  }
  return true;
}

// Each pixel type reached from the test picture and scaled back: the grey
// data spans 0..255 and must come back unchanged, colours through RGB16 too.
const DemoRegistrar kDemo(DemoStep([](KXBITMAP *picture, const std::string &) {
  std::puts("pixel types: the test picture to each type and back to a standard bitmap");
  KXBITMAP *grey = Kestrix_ConvertToGreyscale(picture);
  int failures = 0;
  for (const TypeName &t : kTypes) {
    if (t.type == KXT_BITMAP || t.type == KXT_RGBA16 || t.type == KXT_RGBAF) continue;
    // Colour types start from the picture, the sample types from its grey.
    const bool colour = t.type == KXT_RGB16 || t.type == KXT_RGBF;
    // start only borrows picture or grey, so the loop must not unload it; grey is released once
    // after the loop.
    KXBITMAP *start = colour ? picture : grey;
    // No scaling on the way out, so the samples keep their values for the scaled return. Grey
    // spanning only 10..245 would be stretched, 10 would come back as 0, and the result would be
    // "pixels differ".
    KXBITMAP *typed = Kestrix_ConvertToType(start, t.type, FALSE);
    KXBITMAP *back = nullptr;
    if (typed && t.type == KXT_RGB16) {
      back = Kestrix_ConvertToType(typed, KXT_BITMAP, FALSE);
    } else if (typed && t.type == KXT_RGBF) {
      KXBITMAP *f = Kestrix_ConvertToFloat(typed);
      back = f ? Kestrix_ConvertToStandardType(f, TRUE) : nullptr;
      Kestrix_Unload(f);
    } else if (typed) {
      back = Kestrix_ConvertToStandardType(typed, TRUE);
    }
    // RGBF returns through its float luminance, not the greyscale's bytes.
    const bool exact = t.type != KXT_RGBF;
    // The order matters: both null tests come before any call that reads back. For rgbf the checks
    // end at the width.
    const char *result = !typed  ? "conversion failed"
                         : !back ? "conversion back failed"
                         : Kestrix_GetWidth(back) != Kestrix_GetWidth(start) ? "size changed"
                         : exact && !sameBytes(start, back)                   ? "pixels differ"
                                                                              : "ok";
    // Wrapping result in std::string compares the text; a bare != would compare pointers.
    if (std::string(result) != "ok") ++failures;
    std::printf("  %-8s %3u bits  %s\n", t.name, typed ? Kestrix_GetBPP(typed) : 0, result);
    Kestrix_Unload(back);
    Kestrix_Unload(typed);
  }
  Kestrix_Unload(grey);
  return failures;
}));

}  // namespace
