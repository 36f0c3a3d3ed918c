// Tag values as human-readable text: Exif interpretations, GPS coordinates, generic by type.
#include "Kestrix.h"
#include "core/Bitmap.h"
#include "metadata/MetadataStore.h"

#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Longest text taken from an ASCII or opaque value.
const size_t kMaxTextBytes = 511;

// Each renderer refills its own buffer; one per thread keeps concurrent callers apart.
thread_local std::string t_generic;
thread_local std::string t_exif;
thread_local std::string t_gps;

void appendf(std::string &out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string &out, const char *fmt, ...) {
  char text[128];
  va_list args, again;
  va_start(args, fmt);
  va_copy(again, args);
  const int n = std::vsnprintf(text, sizeof text, fmt, args);
  if (n > 0 && static_cast<size_t>(n) < sizeof text) {
    out.append(text, static_cast<size_t>(n));
  } else if (n > 0) {  // "%f" of a large double runs to hundreds of digits
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(n) + 1);
    std::vsnprintf(&out[at], static_cast<size_t>(n) + 1, fmt, again);
    out.resize(at + static_cast<size_t>(n));
  }
  va_end(again);
  va_end(args);
}

// The value bytes a renderer may read: as many as both length and count x type size allow,
// since either may have been changed through its setter after the value was stored.
struct Value {
  const BYTE *bytes;
  size_t length;
};

Value valueOf(const TagRecord &t) {
  if (!t.value) return {nullptr, 0};
  const uint64_t counted = uint64_t(t.count) * tagTypeSize(t.type);
  return {static_cast<const BYTE *>(t.value), counted < t.length ? size_t(counted) : t.length};
}

// Number of whole values present.
size_t valuesPresent(const TagRecord &t) {
  const unsigned size = tagTypeSize(t.type);
  return size ? valueOf(t).length / size : 0;
}

template <typename T>
T readAt(const BYTE *p) {
  T v;
  std::memcpy(&v, p, sizeof v);  // stored in the library's (little-endian) memory order
  return v;
}

// Text up to the first NUL, at most max bytes.
void appendText(std::string &out, const BYTE *p, size_t length, size_t max) {
  if (!p) return;
  const size_t n = length < max ? length : max;
  const void *nul = std::memchr(p, 0, n);
  out.append(reinterpret_cast<const char *>(p), nul ? static_cast<const BYTE *>(nul) - p : n);
}

bool isNumericType(WORD type) {
  switch (type) {
    case KXDT_BYTE: case KXDT_SBYTE: case KXDT_SHORT: case KXDT_SSHORT: case KXDT_LONG:
    case KXDT_SLONG: case KXDT_RATIONAL: case KXDT_SRATIONAL: case KXDT_FLOAT:
    case KXDT_DOUBLE: case KXDT_IFD: case KXDT_PALETTE: case KXDT_LONG8: case KXDT_SLONG8:
    case KXDT_IFD8:
      return true;
    default:
      return false;
  }
}

void appendValue(std::string &out, WORD type, const BYTE *p) {
  switch (type) {
    case KXDT_BYTE: appendf(out, "%u", static_cast<unsigned>(*p)); break;
    case KXDT_SBYTE: appendf(out, "%d", static_cast<int>(static_cast<int8_t>(*p))); break;
    case KXDT_SHORT: appendf(out, "%hu", readAt<uint16_t>(p)); break;
    case KXDT_SSHORT: appendf(out, "%hd", readAt<int16_t>(p)); break;
    case KXDT_LONG: appendf(out, "%" PRIu32, readAt<uint32_t>(p)); break;
    case KXDT_SLONG: appendf(out, "%" PRId32, readAt<int32_t>(p)); break;
    case KXDT_RATIONAL:
      appendf(out, "%" PRIu32 "/%" PRIu32, readAt<uint32_t>(p), readAt<uint32_t>(p + 4));
      break;
    case KXDT_SRATIONAL:
      appendf(out, "%" PRId32 "/%" PRId32, readAt<int32_t>(p), readAt<int32_t>(p + 4));
      break;
    case KXDT_FLOAT: appendf(out, "%f", static_cast<double>(readAt<float>(p))); break;
    case KXDT_DOUBLE: appendf(out, "%f", readAt<double>(p)); break;
    case KXDT_IFD: appendf(out, "%" PRIX32, readAt<uint32_t>(p)); break;
    // tagRGBQUAD is blue, green, red, alpha; the text is red, green, blue, alpha.
    case KXDT_PALETTE: appendf(out, "(%d,%d,%d,%d)", p[2], p[1], p[0], p[3]); break;
    case KXDT_LONG8:
    case KXDT_SLONG8: appendf(out, "%" PRId64, readAt<int64_t>(p)); break;
    case KXDT_IFD8: appendf(out, "%" PRIX32, static_cast<uint32_t>(readAt<uint64_t>(p))); break;
    default: break;
  }
}

// Numbers with one blank between values; ASCII, UNDEFINED and unknown types as text.
const char *renderGenericTag(const TagRecord &t) {
  std::string &out = t_generic;
  out.clear();
  const Value v = valueOf(t);
  if (!isNumericType(t.type)) {
    appendText(out, v.bytes, v.length, kMaxTextBytes);
    return out.c_str();
  }
  const unsigned size = tagTypeSize(t.type);
  const size_t n = valuesPresent(t);
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    appendValue(out, t.type, v.bytes + i * size);
  }
  return out.c_str();
}

// --- Exif -------------------------------------------------------------------------------

// A fraction in lowest terms with its sign on the numerator. 64-bit parts keep the unsigned
// numerators of RATIONAL values and the negation of INT32_MIN exact.
struct TagRational {
  int64_t num = 0;
  int64_t den = 0;
};

// First value pair of a RATIONAL or SRATIONAL tag; false for other types or a short value.
bool firstPair(const TagRecord &t, int64_t *num, int64_t *den) {
  if ((t.type != KXDT_RATIONAL && t.type != KXDT_SRATIONAL) || valuesPresent(t) < 1) return false;
  const BYTE *p = valueOf(t).bytes;
  if (t.type == KXDT_RATIONAL) {
    *num = readAt<uint32_t>(p);
    *den = readAt<uint32_t>(p + 4);
  } else {
    *num = readAt<int32_t>(p);
    *den = readAt<int32_t>(p + 4);
  }
  return true;
}

int64_t gcd(int64_t a, int64_t b) {
  a = std::llabs(a);
  b = std::llabs(b);
  while (b) {
    const int64_t r = a % b;
    a = b;
    b = r;
  }
  return a;
}

TagRational makeRational(int64_t num, int64_t den) {
  TagRational r;
  if (den == 0) return r;
  if (num != 1 && den != 1) {
    const int64_t g = gcd(num, den);
    if (g > 1) {
      num /= g;
      den /= g;
    }
  }
  if (den < 0) {
    num = -num;
    den = -den;
  }
  r.num = num;
  r.den = den;
  return r;
}

std::string rationalText(const TagRational &r) {
  char text[48];
  if (r.den == 1 || (r.den != 0 && r.num % r.den == 0)) {
    std::snprintf(text, sizeof text, "%" PRId64, r.num / r.den);
  } else if (r.num != 0 || r.den != 0) {
    std::snprintf(text, sizeof text, "%" PRId64 "/%" PRId64, r.num, r.den);
  } else {
    std::snprintf(text, sizeof text, "%" PRId64, r.num);
  }
  return text;
}

double ratio(int64_t num, int64_t den) {
  return den ? static_cast<double>(num) / static_cast<double>(den) : 0.0;
}

// First integer value of a BYTE, SHORT or LONG tag (or their signed forms, or UNDEFINED),
// read at the tag's own width.
bool firstInteger(const TagRecord &t, long *out) {
  if (valuesPresent(t) < 1) return false;
  const BYTE *p = valueOf(t).bytes;
  switch (t.type) {
    case KXDT_BYTE: case KXDT_UNDEFINED: *out = *p; return true;
    case KXDT_SBYTE: *out = static_cast<int8_t>(*p); return true;
    case KXDT_SHORT: *out = readAt<uint16_t>(p); return true;
    case KXDT_SSHORT: *out = readAt<int16_t>(p); return true;
    case KXDT_LONG: *out = static_cast<long>(readAt<uint32_t>(p)); return true;
    case KXDT_SLONG: *out = readAt<int32_t>(p); return true;
    default: return false;
  }
}

struct Name {
  long code;
  const char *text;
};

template <size_t N>
const char *lookup(const Name (&names)[N], long code) {
  for (const Name &n : names)
    if (n.code == code) return n.text;
  return nullptr;
}

// A named code, or the empty text for any other.
template <size_t N>
const char *namedOrEmpty(const Name (&names)[N], long code) {
  const char *text = lookup(names, code);
  return text ? text : "";
}

const Name kCompression[] = {
    {1, "dump mode"}, {2, "CCITT modified Huffman RLE"}, {3, "CCITT Group 3 fax encoding"},
    {4, "CCITT Group 4 fax encoding"}, {5, "LZW"}, {6, "!6.0 JPEG"}, {7, "JPEG"},
    {8, "Adobe Deflate compression"}, {32766, "NeXT 2-bit RLE"}, {32771, "CCITTRLEW"},
    {32773, "PackBits Macintosh RLE"}, {32809, "ThunderScan RLE"},
    {32908, "Pixar companded 10bit LZW"}, {32909, "Pixar companded 11bit ZIP"},
    {32946, "Deflate compression"}, {32947, "Kodak DCS encoding"}, {34661, "ISO JBIG"},
    {34676, "SGI Log Luminance RLE"}, {34677, "SGI Log 24-bit packed"},
    {34712, "Leadtools JPEG2000"}, {34925, "LZMA2"}};

const Name kOrientation[] = {
    {1, "top, left side"},    {2, "top, right side"},     {3, "bottom, right side"},
    {4, "bottom, left side"}, {5, "left side, top"},      {6, "right side, top"},
    {7, "right side, bottom"}, {8, "left side, bottom"}};

const Name kResolutionUnit[] = {{1, "(No unit)"}, {2, "inches"}, {3, "cm"}};

const Name kYCbCrPositioning[] = {{1, "Center of pixel array"}, {2, "Datum point"}};

const Name kExposureProgram[] = {
    {1, "Manual control"},    {2, "Program normal"},   {3, "Aperture priority"},
    {4, "Shutter priority"},  {5, "Program creative (slow program)"},
    {6, "Program action (high-speed program)"},        {7, "Portrait mode"},
    {8, "Landscape mode"}};

const Name kMeteringMode[] = {{0, "Unknown"}, {1, "Average"}, {2, "Center weighted average"},
                              {3, "Spot"},    {4, "Multi-spot"}, {5, "Multi-segment"},
                              {6, "Partial"}, {255, "(Other)"}};

const Name kLightSource[] = {
    {0, "Unknown"}, {1, "Daylight"}, {2, "Fluorescent"}, {3, "Tungsten (incandescent light)"},
    {4, "Flash"}, {9, "Fine weather"}, {10, "Cloudy weather"}, {11, "Shade"},
    {12, "Daylight fluorescent (D 5700 - 7100K)"}, {13, "Day white fluorescent (N 4600 - 5400K)"},
    {14, "Cool white fluorescent (W 3900 - 4500K)"}, {15, "White fluorescent (WW 3200 - 3700K)"},
    {17, "Standard light A"}, {18, "Standard light B"}, {19, "Standard light C"}, {20, "D55"},
    {21, "D65"}, {22, "D75"}, {23, "D50"}, {24, "ISO studio tungsten"}, {255, "(Other)"}};

const Name kFlash[] = {
    {0, "Flash did not fire"},
    {1, "Flash fired"},
    {5, "Strobe return light not detected"},
    {7, "Strobe return light detected"},
    {9, "Flash fired, compulsory flash mode"},
    {13, "Flash fired, compulsory flash mode, return light not detected"},
    {15, "Flash fired, compulsory flash mode, return light detected"},
    {16, "Flash did not fire, compulsory flash mode"},
    {24, "Flash did not fire, auto mode"},
    {25, "Flash fired, auto mode"},
    {29, "Flash fired, auto mode, return light not detected"},
    {31, "Flash fired, auto mode, return light detected"},
    {32, "No flash function"},
    {65, "Flash fired, red-eye reduction mode"},
    {69, "Flash fired, red-eye reduction mode, return light not detected"},
    {71, "Flash fired, red-eye reduction mode, return light detected"},
    {73, "Flash fired, compulsory flash mode, red-eye reduction mode"},
    {77, "Flash fired, compulsory flash mode, red-eye reduction mode, return light not detected"},
    {79, "Flash fired, compulsory flash mode, red-eye reduction mode, return light detected"},
    {89, "Flash fired, auto mode, red-eye reduction mode"},
    {93, "Flash fired, auto mode, return light not detected, red-eye reduction mode"},
    {95, "Flash fired, auto mode, return light detected, red-eye reduction mode"}};

const Name kSensingMethod[] = {
    {1, "(Not defined)"}, {2, "One-chip color area sensor"}, {3, "Two-chip color area sensor"},
    {4, "Three-chip color area sensor"}, {5, "Color sequential area sensor"},
    {7, "Trilinear sensor"}, {8, "Color sequential linear sensor"}};

const Name kCustomRendered[] = {{0, "Normal process"}, {1, "Custom process"}};
const Name kExposureMode[] = {{0, "Auto exposure"}, {1, "Manual exposure"}, {2, "Auto bracket"}};
const Name kWhiteBalance[] = {{0, "Auto white balance"}, {1, "Manual white balance"}};
const Name kSceneCapture[] = {{0, "Standard"}, {1, "Landscape"}, {2, "Portrait"}, {3, "Night scene"}};
const Name kGainControl[] = {{0, "None"}, {1, "Low gain up"}, {2, "High gain up"},
                             {3, "Low gain down"}, {4, "High gain down"}};
const Name kContrast[] = {{0, "Normal"}, {1, "Soft"}, {2, "Hard"}};
const Name kSaturation[] = {{0, "Normal"}, {1, "Low saturation"}, {2, "High saturation"}};
const Name kDistanceRange[] = {{0, "unknown"}, {1, "Macro"}, {2, "Close view"}, {3, "Distant view"}};

// A named code, or the fallback format with the code.
template <size_t N>
const char *named(std::string &out, const Name (&names)[N], long code, const char *fallback) {
  if (const char *text = lookup(names, code)) return text;
  out.clear();
  appendf(out, fallback, code);
  return out.c_str();
}

// Null where the tag needs the generic text.
const char *interpretExifTag(const TagRecord &t) {
  std::string &out = t_exif;
  out.clear();
  long code = 0;
  int64_t num = 0, den = 0;
  const bool haveCode = firstInteger(t, &code);
  const bool havePair = firstPair(t, &num, &den);

  switch (t.id) {
    case 0x0103:  // Compression
      if (!haveCode) return nullptr;
      if (const char *text = lookup(kCompression, code)) {
        appendf(out, "%s (%ld)", text, code);
      } else {
        appendf(out, "Unknown type (%ld)", code);
      }
      return out.c_str();
    case 0x0112: return haveCode ? lookup(kOrientation, code) : nullptr;
    case 0x011A: case 0x011B: case 0x9203: case 0x9204: case 0xA20E: case 0xA20F:
      if (!havePair) return nullptr;
      out = rationalText(makeRational(num, den));
      return out.c_str();
    case 0x0128: case 0xA210: return haveCode ? lookup(kResolutionUnit, code) : nullptr;
    case 0x0213: return haveCode ? lookup(kYCbCrPositioning, code) : nullptr;
    case 0x0214: {  // ReferenceBlackWhite: six rationals, black then white per channel
      if ((t.type != KXDT_RATIONAL && t.type != KXDT_SRATIONAL) || t.length != 48 ||
          valuesPresent(t) < 6)
        return nullptr;
      int64_t q[6];
      for (int i = 0; i < 6; ++i) {
        const BYTE *p = valueOf(t).bytes + 8 * i;
        const int64_t n = t.type == KXDT_RATIONAL ? int64_t(readAt<uint32_t>(p)) : readAt<int32_t>(p);
        const int64_t d = t.type == KXDT_RATIONAL ? int64_t(readAt<uint32_t>(p + 4)) : readAt<int32_t>(p + 4);
        q[i] = d ? n / d : 0;
      }
      appendf(out, "[%" PRId64 ",%" PRId64 ",%" PRId64 "] [%" PRId64 ",%" PRId64 ",%" PRId64 "]",
              q[0], q[2], q[4], q[1], q[3], q[5]);
      return out.c_str();
    }
    case 0x829A:  // ExposureTime
      if (!havePair) return nullptr;
      out = rationalText(makeRational(num, den)) + " sec";
      return out.c_str();
    case 0x829D:  // FNumber
      if (!havePair) return nullptr;
      appendf(out, "F%.1f", ratio(num, den));
      return out.c_str();
    case 0x8822:
      return haveCode ? named(out, kExposureProgram, code, "Unknown program (%ld)") : nullptr;
    case 0x8827:  // ISOSpeedRatings: small values are in units of 200
      if (!haveCode) return nullptr;
      appendf(out, "%ld", code <= 49 ? static_cast<long>(static_cast<uint16_t>(code * 200)) : code);
      return out.c_str();
    case 0x9101: {  // ComponentsConfiguration
      static const char *const kComponent[] = {"", "Y", "Cb", "Cr", "R", "G", "B"};
      const Value v = valueOf(t);
      const size_t n = v.length < 4 ? v.length : 4;
      for (size_t i = 0; i < n; ++i)
        if (v.bytes[i] >= 1 && v.bytes[i] <= 6) out += kComponent[v.bytes[i]];
      return out.c_str();
    }
    case 0x9102: {  // CompressedBitsPerPixel
      if (!havePair) return nullptr;
      const std::string text = rationalText(makeRational(num, den));
      out = text + (text == "1" ? " bit/pixel" : " bits/pixel");
      return out.c_str();
    }
    case 0x9201: {  // ShutterSpeedValue: APEX Tv, time = 1 / 2^Tv
      if (!havePair) return nullptr;
      const unsigned shift = den ? static_cast<unsigned>(num / den) & 31u : 0u;
      appendf(out, "1/%" PRIu32 " sec", uint32_t(1) << shift);
      return out.c_str();
    }
    case 0x9202: case 0x9205:  // APEX Av: f-number = sqrt(2)^Av
      if (!havePair) return nullptr;
      appendf(out, "F%.1f", std::pow(std::sqrt(2.0), ratio(num, den)));
      return out.c_str();
    case 0x9206:  // SubjectDistance
      if (!havePair) return nullptr;
      if (num == 0xFFFFFFFFll || num == -1) return "Infinity";
      if (num == 0) return "Distance unknown";
      appendf(out, "%.3f meters", ratio(num, den));
      return out.c_str();
    case 0x9207: return haveCode ? namedOrEmpty(kMeteringMode, code) : nullptr;
    case 0x9208: return haveCode ? namedOrEmpty(kLightSource, code) : nullptr;
    case 0x9209: return haveCode ? named(out, kFlash, code, "Unknown (%ld)") : nullptr;
    case 0x920A:  // FocalLength
      if (!havePair) return nullptr;
      appendf(out, "%.1f mm", ratio(num, den));
      return out.c_str();
    case 0x9286: {  // UserComment: an 8-byte character-code header, then the text
      const Value v = valueOf(t);
      if (v.length > 8) appendText(out, v.bytes + 8, v.length - 8, v.length - 8);
      return out.c_str();
    }
    case 0xA001:
      if (!haveCode) return nullptr;
      return code == 1 ? "sRGB" : code == 0xFFFF ? "Undefined" : "Unknown";
    case 0xA217: return haveCode ? namedOrEmpty(kSensingMethod, code) : nullptr;
    case 0xA300:
      if (!haveCode) return nullptr;
      if (code == 3) return "Digital Still Camera (DSC)";
      appendf(out, "Unknown (%ld)", code);
      return out.c_str();
    case 0xA301:
      if (!haveCode) return nullptr;
      if (code == 1) return "Directly photographed image";
      appendf(out, "Unknown (%ld)", code);
      return out.c_str();
    case 0xA401:
      return haveCode ? named(out, kCustomRendered, code, "Unknown rendering (%ld)") : nullptr;
    case 0xA402: return haveCode ? named(out, kExposureMode, code, "Unknown mode (%ld)") : nullptr;
    case 0xA403: return haveCode ? named(out, kWhiteBalance, code, "Unknown (%ld)") : nullptr;
    case 0xA405:  // FocalLengthIn35mmFilm
      if (!haveCode) return nullptr;
      appendf(out, "%hu mm", static_cast<unsigned short>(code));
      return out.c_str();
    case 0xA406: return haveCode ? named(out, kSceneCapture, code, "Unknown (%ld)") : nullptr;
    case 0xA407: return haveCode ? named(out, kGainControl, code, "Unknown (%ld)") : nullptr;
    case 0xA408: case 0xA40A: return haveCode ? named(out, kContrast, code, "Unknown (%ld)") : nullptr;
    case 0xA409: return haveCode ? named(out, kSaturation, code, "Unknown (%ld)") : nullptr;
    case 0xA40C: return haveCode ? named(out, kDistanceRange, code, "Unknown (%ld)") : nullptr;
    default: return nullptr;
  }
}

const char *renderExifTag(const TagRecord &t) {
  const char *text = interpretExifTag(t);
  return text ? text : renderGenericTag(t);
}

// --- GPS --------------------------------------------------------------------------------

// GPSLatitude, GPSLongitude, GPSTimeStamp: three rationals as degrees (or hours), minutes,
// seconds, normalised through a total in seconds.
const char *renderGpsTag(const TagRecord &t) {
  const bool sexagesimal = t.id == 0x0002 || t.id == 0x0004 || t.id == 0x0007;
  if (!sexagesimal || t.length != 24 || valuesPresent(t) < 3 ||
      (t.type != KXDT_RATIONAL && t.type != KXDT_SRATIONAL))
    return renderGenericTag(t);
  const BYTE *p = valueOf(t).bytes;
  static const double kScale[3] = {3600.0, 60.0, 1.0};
  double x = 0;
  for (int i = 0; i < 3; ++i) {
    const BYTE *r = p + 8 * i;
    const double n = t.type == KXDT_RATIONAL ? readAt<uint32_t>(r) : readAt<int32_t>(r);
    const double d = t.type == KXDT_RATIONAL ? readAt<uint32_t>(r + 4) : readAt<int32_t>(r + 4);
    if (d != 0) x += n / d * kScale[i];
  }
  const double h = std::floor(x / 3600);
  const double m = std::floor(x / 60) - h * 60;
  const double s = x - h * 3600 - m * 60;
  std::string &out = t_gps;
  out.clear();
  // Whole fields print through %.0f: a hostile total may not fit an int.
  appendf(out, "%.0f:%.0f:%.2f", h, m, s);
  return out.c_str();
}

}  // namespace

extern "C" KESTRIX_API const char *Kestrix_TagToString(KESTRIX_MDMODEL model, KXTAG *tag,
                                                       const char *make) {
  (void)make;
  if (!tag || !tag->data) return nullptr;
  try {
    const TagRecord &t = *tag->data;
    switch (model) {
      case KXMD_EXIF_MAIN:
      case KXMD_EXIF_EXIF: return renderExifTag(t);
      case KXMD_EXIF_GPS: return renderGpsTag(t);
      default: return renderGenericTag(t);
    }
  }
  KX_CATCH_ALL(nullptr)
}
