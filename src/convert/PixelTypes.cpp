// Conversions between pixel types: standard bitmaps, integer, float, double
// and complex samples, and the 16-bit and float RGB(A) types.
#include "Kestrix.h"
#include "convert/LineConvert.h"
#include "core/Bitmap.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <type_traits>
#include <utility>

namespace {

// Converts a bitmap from one sample type to another and returns a new bitmap, or null.
// Kestrix_ConvertToType finds a converter for the source and result type in kTypePairs; that row
// leads to a plain cast of the samples, to a reduction to 8 bits, or to a named conversion. The
// named ones for FLOAT, UINT16, RGB16 and RGBF run through convertTo, which checks the source,
// picks a byte view of standard bitmaps and hands the pixels to a fill function. A result under
// construction sits in a BitmapPtr and is released to the caller only once its metadata is
// attached.
void reportImpossible(KESTRIX_TYPE from, KESTRIX_TYPE to) {
  Kestrix_OutputMessageProc(KXF_UNKNOWN,
                            "KESTRIX_TYPE: Unable to convert from type %d to type %d.\n"
                            " No such conversion exists.",
                            from, to);
}

// Reads the row as records of T without checking the bitmap's type, so the caller must pick the T
// that matches it.
template <typename T>
T *rowOf(KXBITMAP *dib, unsigned y) {
  return reinterpret_cast<T *>(Kestrix_GetScanLine(dib, static_cast<int>(y)));
}

// The weights add up to 1, so the result keeps the scale of its inputs. Nothing is clamped here.
float luminance(float r, float g, float b) { return r * 0.2126f + g * 0.7152f + b * 0.0722f; }

// Same size, the given type; the source's metadata is attached by the caller.
BitmapPtr allocateLike(KXBITMAP *src, KESTRIX_TYPE type, int bpp = 0, unsigned red = 0,
                       unsigned green = 0, unsigned blue = 0) {
  return BitmapPtr(Kestrix_AllocateT(type, static_cast<int>(Kestrix_GetWidth(src)),
                                     static_cast<int>(Kestrix_GetHeight(src)), bpp, red, green,
                                     blue));
}

// dst pixel = fn(src pixel) for pixel records S and D.
template <typename S, typename D, typename Fn>
void mapPixels(KXBITMAP *src, KXBITMAP *dst, Fn fn) {
  // The source sets the loop bounds, so dst must be at least as large; allocateLike gives it the
  // same size.
  unsigned width = Kestrix_GetWidth(src), height = Kestrix_GetHeight(src);
  for (unsigned y = 0; y < height; ++y) {
    const S *s = rowOf<S>(src, y);
    D *d = rowOf<D>(dst, y);
    for (unsigned x = 0; x < width; ++x) d[x] = fn(s[x]);
  }
}

// The same for 24/32-bit bitmap sources, whose pixels are byte groups.
template <typename D, typename Fn>
void mapBytePixels(KXBITMAP *src, KXBITMAP *dst, Fn fn) {
  unsigned width = Kestrix_GetWidth(src), height = Kestrix_GetHeight(src);
  // 3 or 4 bytes per pixel. fn gets a pointer to the whole group and can ignore a fourth byte.
  unsigned step = Kestrix_GetBPP(src) / 8;
  for (unsigned y = 0; y < height; ++y) {
    const BYTE *s = rowOf<BYTE>(src, y);
    D *d = rowOf<D>(dst, y);
    for (unsigned x = 0; x < width; ++x, s += step) d[x] = fn(s);
  }
}

template <typename S, typename D>
KXBITMAP *castTo(KXBITMAP *src, KESTRIX_TYPE type) {
  BitmapPtr dst = allocateLike(src, type, static_cast<int>(Kestrix_GetBPP(src)),
                               Kestrix_GetRedMask(src), Kestrix_GetGreenMask(src),
                               Kestrix_GetBlueMask(src));
  if (!dst) return nullptr;
  // Values are kept as they are, not scaled: byte 200 becomes 200.0, where fillFloat would give
  // 200 / 255.
  mapPixels<S, D>(src, dst.get(), [](S v) {
    if constexpr (std::is_same<D, KXCOMPLEX>::value) {
      return KXCOMPLEX{static_cast<double>(v), 0.0};
    } else {
      // A 32-bit integer above 2^24 can lose its last digits in a float: 16777217 becomes
      // 16777216. The rows of kTypePairs only ask for results whose range holds every source
      // value; a row such as DOUBLE to INT16 would bring in values that this cast cannot
      // represent.
      return static_cast<D>(v);
    }
  });
  Kestrix_CloneMetadata(dst.get(), src);
  return dst.release();
}

// Plain numeric conversion of every sample of type S to the type's sample.
template <typename S>
KXBITMAP *castSamples(KXBITMAP *src, KESTRIX_TYPE type) {
  // A result type without a case gives null and no message.
  switch (type) {
    case KXT_INT16: return castTo<S, int16_t>(src, type);
    case KXT_UINT32: return castTo<S, uint32_t>(src, type);
    case KXT_INT32: return castTo<S, int32_t>(src, type);
    case KXT_FLOAT: return castTo<S, float>(src, type);
    case KXT_DOUBLE: return castTo<S, double>(src, type);
    case KXT_COMPLEX: return castTo<S, KXCOMPLEX>(src, type);
    default: return nullptr;
  }
}

// Truncates t into 0..255; NaN counts as 0.
BYTE clampToByte(double t) {
  // Written as a negation so that NaN ends here too; a plain t <= 0.0 would let it through to the
  // cast, which is undefined for NaN.
  if (!(t > 0.0)) return 0;
  if (t >= 255.0) return 255;
  return static_cast<BYTE>(t);
}

template <typename T>
KXBITMAP *reduceToBytes(KXBITMAP *src, bool scaleLinear) {
  BitmapPtr dst = allocateLike(src, KXT_BITMAP, 8);  // greyscale ramp palette
  if (!dst) return nullptr;
  unsigned width = Kestrix_GetWidth(src), height = Kestrix_GetHeight(src);
  // Without scaling these defaults leave only rounding and clamping: 300 becomes 255 and -5
  // becomes 0.
  double lower = 0.0, factor = 1.0;
  if (scaleLinear) {
    // The range starts as the empty 255..0, so it always covers the part of
    // 0..255 the data spans.
    double lo = 255.0, hi = 0.0;
    // First pass, finding the range. Samples that all lie above 255 leave lo at 255, so for data
    // of 300 to 1000 the range is 255..1000 and 300 maps to 15, not 0.
    for (unsigned y = 0; y < height; ++y) {
      const T *s = rowOf<T>(src, y);
      auto widen = [&](double v) {  // NaN compares false and is skipped
        if (v < lo) lo = v;
        if (v > hi) hi = v;
      };
      unsigned x = 0;
      // Samples are taken in pairs: once a and b are ordered, the smaller can only lower lo and
      // the larger can only raise hi, which saves a comparison per pair. Testing x + 1 < width
      // also holds for a width of 0, where width - 1 would wrap.
      for (; x + 1 < width; x += 2) {
        double a = static_cast<double>(s[x]), b = static_cast<double>(s[x + 1]);
        if (a <= b) {
          if (a < lo) lo = a;
          if (b > hi) hi = b;
        } else if (b < a) {
          if (b < lo) lo = b;
          if (a > hi) hi = a;
        } else {  // unordered: one of them is NaN
          widen(a);
          widen(b);
        }
      }
      // An odd width leaves one sample without a partner.
      if (x < width) widen(static_cast<double>(s[x]));
    }
    // A single value has no spread and would divide by zero below. It keeps its own level, so a
    // picture of all 100 stays 100.
    if (lo == hi) {
      lower = 0.0;
      factor = 1.0;
    } else {
      // Maps lo to 0 and hi to 255. For data of 0 to 1000 the factor is 0.255, and 250 gives
      // 63.75, stored as 64. If every sample is NaN the range is still 255..0, and clampToByte
      // writes 0 for each pixel.
      lower = lo;
      factor = 255.0 / (hi - lo);
    }
  }
  for (unsigned y = 0; y < height; ++y) {
    const T *s = rowOf<T>(src, y);
    BYTE *d = rowOf<BYTE>(dst.get(), y);
    for (unsigned x = 0; x < width; ++x) {
      // Adding 0.5 before the truncation rounds to the nearest level.
      d[x] = clampToByte((static_cast<double>(s[x]) - lower) * factor + 0.5);
    }
  }
  Kestrix_CloneMetadata(dst.get(), src);
  return dst.release();
}

// Gives null without a message for a type that has no case, such as the RGB types;
// Kestrix_ConvertToStandardType reports it.
KXBITMAP *reduceStandard(KXBITMAP *dib, bool scaleLinear) {
  if (!Kestrix_HasPixels(dib)) return nullptr;
  switch (Kestrix_GetImageType(dib)) {
    case KXT_UINT16: return reduceToBytes<uint16_t>(dib, scaleLinear);
    case KXT_INT16: return reduceToBytes<int16_t>(dib, scaleLinear);
    case KXT_UINT32: return reduceToBytes<uint32_t>(dib, scaleLinear);
    case KXT_INT32: return reduceToBytes<int32_t>(dib, scaleLinear);
    case KXT_FLOAT: return reduceToBytes<float>(dib, scaleLinear);
    case KXT_DOUBLE: return reduceToBytes<double>(dib, scaleLinear);
    case KXT_COMPLEX: {
      BitmapPtr magnitude(Kestrix_GetComplexChannel(dib, KXCC_MAG));
      // The reduction below reads the rows as doubles, so a channel of another type must not reach
      // it.
      if (!magnitude || Kestrix_GetImageType(magnitude.get()) != KXT_DOUBLE) return nullptr;
      BitmapPtr dst(reduceToBytes<double>(magnitude.get(), scaleLinear));
      // The magnitude bitmap is a temporary, so the metadata is taken from the original source.
      if (dst) Kestrix_CloneMetadata(dst.get(), dib);
      return dst.release();
    }
    default: return nullptr;
  }
}

bool isStandardRgb(KXBITMAP *dib) {
  // 16-bit pixels classify as RGB too, but are not byte triples.
  unsigned bpp = Kestrix_GetBPP(dib);
  return bpp == 24 || bpp == 32;
}

// An 8-bit grey view of a standard bitmap: the source itself when it already
// is one, else a greyscale copy held by keep. Null when none can be had.
KXBITMAP *greyView(KXBITMAP *dib, BitmapPtr &keep) {
  // Depth alone is not enough: the bytes of a palette bitmap are indices, not grey levels. The
  // pointer returned belongs to dib or to keep and must not be freed or used after its owner is
  // gone.
  if (Kestrix_GetBPP(dib) == 8 && Kestrix_GetColorType(dib) == KXC_MINISBLACK) return dib;
  keep.reset(Kestrix_ConvertToGreyscale(dib));
  if (!keep || Kestrix_GetBPP(keep.get()) != 8) return nullptr;
  return keep.get();
}

// A 24/32-bit view of a standard bitmap, converting other depths into keep.
KXBITMAP *trueColourView(KXBITMAP *dib, BitmapPtr &keep) {
  if (isStandardRgb(dib)) return dib;
  keep.reset(Kestrix_ConvertTo24Bits(dib));
  // mapBytePixels takes its step from the view's depth, so any other depth would be read wrongly.
  if (!keep || Kestrix_GetBPP(keep.get()) != 24) return nullptr;
  return keep.get();
}

// The frame every per-type converter shares: null and header-only sources
// refused, the same type cloned, standard bitmaps seen through view, the
// result allocated, filled by fill (type, source, result) and given the
// source's metadata.
using StandardView = KXBITMAP *(*)(KXBITMAP *, BitmapPtr &);
using Fill = void (*)(KESTRIX_TYPE type, KXBITMAP *src, KXBITMAP *dst);

KXBITMAP *convertTo(const char *operation, KXBITMAP *dib, KESTRIX_TYPE result,
                    std::initializer_list<KESTRIX_TYPE> accepted, StandardView view, Fill fill) {
  if (!dib || !Kestrix_HasPixels(dib)) return nullptr;
  try {
    KESTRIX_TYPE type = Kestrix_GetImageType(dib);
    // Comes before the accepted list, which therefore need not name the result type itself.
    if (type == result) return Kestrix_Clone(dib);
    if (std::find(accepted.begin(), accepted.end(), type) == accepted.end()) {
      kxconv::refuseConversion(operation, dib);
      return nullptr;
    }
    // Owns the temporary view and has to outlive fill, because src may point into it.
    BitmapPtr keep;
    KXBITMAP *src = dib;
    // The view's own conversion has said why when it fails.
    if (type == KXT_BITMAP && !(src = view(dib, keep))) return nullptr;
    BitmapPtr dst = allocateLike(dib, result);
    if (!dst) return nullptr;
    // Each type in accepted needs a case in fill; a type listed without one would return a bitmap
    // whose pixels were never written.
    fill(type, src, dst.get());
    // Taken from dib rather than src, which may be the temporary view.
    Kestrix_CloneMetadata(dst.get(), dib);
    return dst.release();
  }
  KX_CATCH_ALL(nullptr)
}

// Per-type fills; src is the source or its standard view, type the source's type.
void fillFloat(KESTRIX_TYPE type, KXBITMAP *src, KXBITMAP *dst) {
  // Integer samples are scaled to 0..1, so 255 in a byte and 65535 in a word both become 1.0.
  // Float colours are already on their own scale and are only weighted, so values above 1 stay
  // above 1.
  switch (type) {
    case KXT_BITMAP:
      mapPixels<BYTE, float>(src, dst, [](BYTE v) { return v / 255.0f; });
      break;
    case KXT_UINT16:
      mapPixels<WORD, float>(src, dst, [](WORD v) { return v / 65535.0f; });
      break;
    case KXT_RGB16:
      mapPixels<KXRGB16, float>(src, dst, [](const KXRGB16 &p) {
        return luminance(p.red, p.green, p.blue) / 65535.0f;
      });
      break;
    case KXT_RGBA16:
      mapPixels<KXRGBA16, float>(src, dst, [](const KXRGBA16 &p) {
        return luminance(p.red, p.green, p.blue) / 65535.0f;
      });
      break;
    case KXT_RGBF:
      mapPixels<KXRGBF, float>(src, dst,
                               [](const KXRGBF &p) { return luminance(p.red, p.green, p.blue); });
      break;
    case KXT_RGBAF:
      mapPixels<KXRGBAF, float>(src, dst,
                                [](const KXRGBAF &p) { return luminance(p.red, p.green, p.blue); });
      break;
  }
}

// Drops the fraction: a pure green of 1000 gives 715.2 and is stored as 715. The cap keeps a float
// sum that rounds past 65535 out of the cast.
WORD truncatedLuminance(WORD r, WORD g, WORD b) {
  float l = luminance(r, g, b);
  return l >= 65535.0f ? WORD(65535) : static_cast<WORD>(l);
}

void fillUint16(KESTRIX_TYPE type, KXBITMAP *src, KXBITMAP *dst) {
  switch (type) {
    case KXT_BITMAP:
      // The byte fills the high half and the low half is 0, so 128 becomes 32768 and 255 becomes
      // 65280. Shifting right by 8 gives the byte back exactly.
      mapPixels<BYTE, WORD>(src, dst, [](BYTE v) { return static_cast<WORD>(v << 8); });
      break;
    case KXT_RGB16:
      mapPixels<KXRGB16, WORD>(src, dst, [](const KXRGB16 &p) {
        return truncatedLuminance(p.red, p.green, p.blue);
      });
      break;
    case KXT_RGBA16:
      mapPixels<KXRGBA16, WORD>(src, dst, [](const KXRGBA16 &p) {
        return truncatedLuminance(p.red, p.green, p.blue);
      });
      break;
  }
}

void fillRgb16(KESTRIX_TYPE type, KXBITMAP *src, KXBITMAP *dst) {
  switch (type) {
    case KXT_BITMAP:
      // The channel constants give each colour's place in the byte group; a fourth byte is not
      // read. The shift is the same as in fillUint16.
      mapBytePixels<KXRGB16>(src, dst, [](const BYTE *p) {
        return KXRGB16{WORD(p[KX_RGBA_RED] << 8), WORD(p[KX_RGBA_GREEN] << 8),
                       WORD(p[KX_RGBA_BLUE] << 8)};
      });
      break;
    case KXT_UINT16:
      mapPixels<WORD, KXRGB16>(src, dst, [](WORD v) { return KXRGB16{v, v, v}; });
      break;
    case KXT_RGBA16:
      // Alpha is dropped and the colours are not multiplied by it.
      mapPixels<KXRGBA16, KXRGB16>(src, dst,
                                   [](const KXRGBA16 &p) { return KXRGB16{p.red, p.green, p.blue}; });
      break;
  }
}

void fillRgbf(KESTRIX_TYPE type, KXBITMAP *src, KXBITMAP *dst) {
  switch (type) {
    case KXT_BITMAP:
      mapBytePixels<KXRGBF>(src, dst, [](const BYTE *p) {
        return KXRGBF{p[KX_RGBA_RED] / 255.0f, p[KX_RGBA_GREEN] / 255.0f,
                      p[KX_RGBA_BLUE] / 255.0f};
      });
      break;
    case KXT_UINT16:
      mapPixels<WORD, KXRGBF>(src, dst, [](WORD v) {
        float f = v / 65535.0f;
        return KXRGBF{f, f, f};
      });
      break;
    case KXT_FLOAT:
      // Copied into all three channels without scaling, unlike the integer sources here.
      mapPixels<float, KXRGBF>(src, dst, [](float v) { return KXRGBF{v, v, v}; });
      break;
    case KXT_RGB16:
      mapPixels<KXRGB16, KXRGBF>(src, dst, [](const KXRGB16 &p) {
        return KXRGBF{p.red / 65535.0f, p.green / 65535.0f, p.blue / 65535.0f};
      });
      break;
    case KXT_RGBA16:
      mapPixels<KXRGBA16, KXRGBF>(src, dst, [](const KXRGBA16 &p) {
        return KXRGBF{p.red / 65535.0f, p.green / 65535.0f, p.blue / 65535.0f};
      });
      break;
    case KXT_RGBAF:
      mapPixels<KXRGBAF, KXRGBF>(src, dst,
                                 [](const KXRGBAF &p) { return KXRGBF{p.red, p.green, p.blue}; });
      break;
  }
}

// Every conversion Kestrix_ConvertToType offers, by source and result type; a pair
// missing here has no conversion. Each row's converter may still refuse a source
// (reporting why), as 8-bit-only casts do.
struct TypePair {
  KESTRIX_TYPE from;
  KESTRIX_TYPE to;
  // Receives the wanted type so that one function can serve several rows, and returns a bitmap the
  // caller owns, or null.
  KXBITMAP *(*convert)(KXBITMAP *dib, KESTRIX_TYPE to, BOOL scaleLinear);
};

// These wrappers give the public conversions the signature the table needs. They ignore the wanted
// type, which their row already fixes, and the scaling flag, which only toStandard uses.
KXBITMAP *toUint16(KXBITMAP *dib, KESTRIX_TYPE, BOOL) { return Kestrix_ConvertToUINT16(dib); }
KXBITMAP *toFloat(KXBITMAP *dib, KESTRIX_TYPE, BOOL) { return Kestrix_ConvertToFloat(dib); }
KXBITMAP *toRgb16(KXBITMAP *dib, KESTRIX_TYPE, BOOL) { return Kestrix_ConvertToRGB16(dib); }
KXBITMAP *toRgbf(KXBITMAP *dib, KESTRIX_TYPE, BOOL) { return Kestrix_ConvertToRGBF(dib); }
KXBITMAP *to24(KXBITMAP *dib, KESTRIX_TYPE, BOOL) { return Kestrix_ConvertTo24Bits(dib); }
KXBITMAP *to32(KXBITMAP *dib, KESTRIX_TYPE, BOOL) { return Kestrix_ConvertTo32Bits(dib); }
KXBITMAP *toStandard(KXBITMAP *dib, KESTRIX_TYPE, BOOL scaleLinear) {
  return reduceStandard(dib, scaleLinear != FALSE);
}
template <typename T>
KXBITMAP *cast(KXBITMAP *dib, KESTRIX_TYPE to, BOOL) {
  return castSamples<T>(dib, to);
}
// Standard bitmaps cast only from 8-bit samples.
KXBITMAP *castBytes(KXBITMAP *dib, KESTRIX_TYPE to, BOOL) {
  // The bytes are cast as stored, without a look at the palette: index 7 becomes the number 7.
  if (Kestrix_GetBPP(dib) == 8) return castSamples<BYTE>(dib, to);
  reportImpossible(KXT_BITMAP, to);
  return nullptr;
}

// The function chosen decides the scale of the result. UINT16 goes to FLOAT through toFloat, so
// 65535 becomes 1.0, but to DOUBLE through a cast, so it stays 65535.0. Pairs of equal types are
// absent because Kestrix_ConvertToType clones those before it searches.
const TypePair kTypePairs[] = {
    {KXT_BITMAP, KXT_UINT16, toUint16},   {KXT_BITMAP, KXT_FLOAT, toFloat},
    {KXT_BITMAP, KXT_RGB16, toRgb16},     {KXT_BITMAP, KXT_RGBF, toRgbf},
    {KXT_BITMAP, KXT_INT16, castBytes},   {KXT_BITMAP, KXT_UINT32, castBytes},
    {KXT_BITMAP, KXT_INT32, castBytes},   {KXT_BITMAP, KXT_DOUBLE, castBytes},
    {KXT_BITMAP, KXT_COMPLEX, castBytes},

    {KXT_UINT16, KXT_BITMAP, toStandard}, {KXT_UINT16, KXT_FLOAT, toFloat},
    {KXT_UINT16, KXT_RGB16, toRgb16},     {KXT_UINT16, KXT_RGBF, toRgbf},
    {KXT_UINT16, KXT_DOUBLE, cast<uint16_t>}, {KXT_UINT16, KXT_COMPLEX, cast<uint16_t>},

    {KXT_INT16, KXT_BITMAP, toStandard},  {KXT_INT16, KXT_FLOAT, cast<int16_t>},
    {KXT_INT16, KXT_DOUBLE, cast<int16_t>}, {KXT_INT16, KXT_COMPLEX, cast<int16_t>},
    {KXT_UINT32, KXT_BITMAP, toStandard}, {KXT_UINT32, KXT_FLOAT, cast<uint32_t>},
    {KXT_UINT32, KXT_DOUBLE, cast<uint32_t>}, {KXT_UINT32, KXT_COMPLEX, cast<uint32_t>},
    {KXT_INT32, KXT_BITMAP, toStandard},  {KXT_INT32, KXT_FLOAT, cast<int32_t>},
    {KXT_INT32, KXT_DOUBLE, cast<int32_t>}, {KXT_INT32, KXT_COMPLEX, cast<int32_t>},

    {KXT_FLOAT, KXT_BITMAP, toStandard},  {KXT_FLOAT, KXT_DOUBLE, cast<float>},
    {KXT_FLOAT, KXT_COMPLEX, cast<float>}, {KXT_FLOAT, KXT_RGBF, toRgbf},
    {KXT_DOUBLE, KXT_BITMAP, toStandard}, {KXT_DOUBLE, KXT_COMPLEX, cast<double>},

    {KXT_RGB16, KXT_BITMAP, to24},        {KXT_RGB16, KXT_UINT16, toUint16},
    {KXT_RGB16, KXT_FLOAT, toFloat},      {KXT_RGB16, KXT_RGBF, toRgbf},
    {KXT_RGBA16, KXT_BITMAP, to32},       {KXT_RGBA16, KXT_UINT16, toUint16},
    {KXT_RGBA16, KXT_FLOAT, toFloat},     {KXT_RGBA16, KXT_RGB16, toRgb16},
    {KXT_RGBA16, KXT_RGBF, toRgbf},
    {KXT_RGBF, KXT_FLOAT, toFloat},
    {KXT_RGBAF, KXT_FLOAT, toFloat},      {KXT_RGBAF, KXT_RGBF, toRgbf},
};

// The first match wins, so a pair should appear once. The result points into the static table and
// is not owned by the caller.
const TypePair *findPair(KESTRIX_TYPE from, KESTRIX_TYPE to) {
  for (const TypePair &p : kTypePairs)
    if (p.from == from && p.to == to) return &p;
  return nullptr;
}

}  // namespace

extern "C" {

KXBITMAP *Kestrix_ConvertToType(KXBITMAP *dib, KESTRIX_TYPE dst_type, BOOL scale_linear) {
  if (!dib || !Kestrix_HasPixels(dib)) return nullptr;
  try {
    KESTRIX_TYPE from = Kestrix_GetImageType(dib);
    // scale_linear has no effect here, as the samples are copied unchanged.
    if (from == dst_type) return Kestrix_Clone(dib);
    const TypePair *pair = findPair(from, dst_type);
    if (!pair) {
      reportImpossible(from, dst_type);
      return nullptr;
    }
    BitmapPtr dst(pair->convert(dib, dst_type, scale_linear));
    if (!dst) return nullptr;  // the converter said why
    // Done for every row, so a converter in the table need not attach metadata itself.
    Kestrix_CloneMetadata(dst.get(), dib);
    return dst.release();
  }
  KX_CATCH_ALL(nullptr)
}

KXBITMAP *Kestrix_ConvertToStandardType(KXBITMAP *dib, BOOL scale_linear) {
  // A header-only bitmap has nothing to reduce: no clone, no refusal message.
  if (!dib || !Kestrix_HasPixels(dib)) return nullptr;
  try {
    KESTRIX_TYPE from = Kestrix_GetImageType(dib);
    // A standard bitmap of any depth is cloned as it is, not brought to 8 bits.
    if (from == KXT_BITMAP) return Kestrix_Clone(dib);
    KXBITMAP *dst = reduceStandard(dib, scale_linear != FALSE);
    // Any null from reduceStandard ends up here, so a failed allocation is reported with the same
    // message as a type that has no reduction.
    if (!dst) reportImpossible(from, KXT_BITMAP);
    return dst;
  }
  KX_CATCH_ALL(nullptr)
}

// Standard bitmaps pass through greyView, so colour is reduced to 8-bit grey before it is scaled
// to 0..1.
KXBITMAP *Kestrix_ConvertToFloat(KXBITMAP *dib) {
  return convertTo("Kestrix_ConvertToFloat", dib, KXT_FLOAT,
                   {KXT_BITMAP, KXT_UINT16, KXT_RGB16, KXT_RGBA16, KXT_RGBF, KXT_RGBAF},
                   greyView, fillFloat);
}

KXBITMAP *Kestrix_ConvertToUINT16(KXBITMAP *dib) {
  return convertTo("Kestrix_ConvertToUINT16", dib, KXT_UINT16, {KXT_BITMAP, KXT_RGB16, KXT_RGBA16}, greyView, fillUint16);
}

// Uses the true colour view, so palette colours survive; a grey view would lose them.
KXBITMAP *Kestrix_ConvertToRGB16(KXBITMAP *dib) {
  return convertTo("Kestrix_ConvertToRGB16", dib, KXT_RGB16, {KXT_BITMAP, KXT_UINT16, KXT_RGBA16}, trueColourView,
                   fillRgb16);
}

KXBITMAP *Kestrix_ConvertToRGBF(KXBITMAP *dib) {
  return convertTo("Kestrix_ConvertToRGBF", dib, KXT_RGBF,
                   {KXT_BITMAP, KXT_UINT16, KXT_FLOAT, KXT_RGB16, KXT_RGBA16, KXT_RGBAF},
                   trueColourView, fillRgbf);
}

}  // extern "C"
