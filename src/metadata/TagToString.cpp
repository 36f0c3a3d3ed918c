// Tag values as human-readable text: Exif interpretations, GPS coordinates, generic by type.
#include "Kestrix.h"
#include "core/Bitmap.h"
#include "metadata/MetadataStore.h"
#include "metadata/TagIds.h"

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
// Text handed out from these buffers is overwritten when the same thread next renders through the
// same buffer, so a caller that wants to keep it must copy it.
thread_local std::string t_exif;
thread_local std::string t_gps;

// The attribute lets the compiler check the arguments, from the third on, against the format in
// the second.
void appendf(std::string &out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string &out, const char *fmt, ...) {
  char text[128];
  va_list args, again;
  va_start(args, fmt);
  // The first vsnprintf uses up args, so the second pass for long text needs its own copy.
  va_copy(again, args);
  const int n = std::vsnprintf(text, sizeof text, fmt, args);
  // The count n excludes the terminating NUL, so at most 127 characters fit here; exactly 128
  // takes the other branch.
  if (n > 0 && static_cast<size_t>(n) < sizeof text) {
    out.append(text, static_cast<size_t>(n));
  } else if (n > 0) {  // "%f" of a large double runs to hundreds of digits
    const size_t at = out.size();
    // The extra byte is room for the NUL that vsnprintf writes, and the last resize drops it
    // again. The largest double prints as 316 characters with "%f", so the string grows by 317 and
    // shrinks by one.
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
  // The product is formed in 64 bits so that a large count cannot wrap to a small one. Three
  // SHORTs in a 4-byte value count 6 bytes, and the stored length of 4 wins.
  const uint64_t counted = uint64_t(t.count) * tagTypeSize(t.type);
  return {static_cast<const BYTE *>(t.value), counted < t.length ? size_t(counted) : t.length};
}

// Number of whole values present.
size_t valuesPresent(const TagRecord &t) {
  const unsigned size = tagTypeSize(t.type);
  // An incomplete value at the end is dropped: 7 bytes of SHORT data hold 3 values. A type of size
  // zero has none, which also avoids dividing by zero.
  return size ? valueOf(t).length / size : 0;
}

// Copies the bytes instead of casting the pointer, since a value inside the buffer need not be
// aligned for T. The caller must have checked that sizeof(T) bytes are there.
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
  // The search is bounded by n, so text without a terminator is not read past its end.
  const void *nul = std::memchr(p, 0, n);
  out.append(reinterpret_cast<const char *>(p), nul ? static_cast<const BYTE *>(nul) - p : n);
}

// Decides between numbers and text in renderGenericTag. Each type listed here needs a case in
// appendValue; without one its values would come out as bare separators.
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

// Appends one value at p, which must have a whole value of the type behind it. renderGenericTag
// ensures this by stopping at valuesPresent.
void appendValue(std::string &out, WORD type, const BYTE *p) {
  switch (type) {
    case KXDT_BYTE: appendf(out, "%u", static_cast<unsigned>(*p)); break;
    case KXDT_SBYTE: appendf(out, "%d", static_cast<int>(static_cast<int8_t>(*p))); break;
    case KXDT_SHORT: appendf(out, "%hu", readAt<uint16_t>(p)); break;
    case KXDT_SSHORT: appendf(out, "%hd", readAt<int16_t>(p)); break;
    case KXDT_LONG: appendf(out, "%" PRIu32, readAt<uint32_t>(p)); break;
    case KXDT_SLONG: appendf(out, "%" PRId32, readAt<int32_t>(p)); break;
    case KXDT_RATIONAL:
      // The numerator is stored first, and the pair is printed as stored, not reduced: 10/20 stays
      // "10/20".
      appendf(out, "%" PRIu32 "/%" PRIu32, readAt<uint32_t>(p), readAt<uint32_t>(p + 4));
      break;
    case KXDT_SRATIONAL:
      appendf(out, "%" PRId32 "/%" PRId32, readAt<int32_t>(p), readAt<int32_t>(p + 4));
      break;
    case KXDT_FLOAT: appendf(out, "%f", static_cast<double>(readAt<float>(p))); break;
    case KXDT_DOUBLE: appendf(out, "%f", readAt<double>(p)); break;
    // Offsets print as upper-case hexadecimal without a prefix, so 418 reads "1A2".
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
  // With no whole value present the loop does not run and the result is an empty string, not null.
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
  // The default 0/0 stands for an undefined ratio. makeRational returns it for a zero denominator,
  // and rationalText prints it as "0".
  int64_t num = 0;
  int64_t den = 0;
};

// First value pair of a RATIONAL or SRATIONAL tag; false for other types or a short value.
bool firstPair(const TagRecord &t, int64_t *num, int64_t *den) {
  if ((t.type != KXDT_RATIONAL && t.type != KXDT_SRATIONAL) || valuesPresent(t) < 1) return false;
  const BYTE *p = valueOf(t).bytes;
  // Signedness matters here: the bits FFFFFFFF become 4294967295 in a RATIONAL but -1 in an
  // SRATIONAL, and renderSubjectDistance tests for both.
  if (t.type == KXDT_RATIONAL) {
    *num = readAt<uint32_t>(p);
    *den = readAt<uint32_t>(p + 4);
  } else {
    *num = readAt<int32_t>(p);
    *den = readAt<int32_t>(p + 4);
  }
  return true;
}

// Euclid's algorithm on absolute values: 48 and 18 go through 18 and 12, then 12 and 6, and end at
// 6. A zero a yields the absolute value of b. The parts come from 32-bit fields, so llabs cannot
// overflow.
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
  // A part equal to 1 means the fraction is already in lowest terms, so the gcd is skipped.
  if (num != 1 && den != 1) {
    const int64_t g = gcd(num, den);
    if (g > 1) {
      num /= g;
      den /= g;
    }
  }
  // Runs after the reduction and also for pairs that skipped it: 300/-100 becomes 3/-1 and then
  // -3/1, and 1/-2 becomes -1/2.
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
  // Testing the denominator before the modulo keeps 0/0 from dividing by zero. Whole numbers lose
  // their denominator, so 72/1 prints "72", while 1/3 goes to the next branch.
  if (r.den == 1 || (r.den != 0 && r.num % r.den == 0)) {
    std::snprintf(text, sizeof text, "%" PRId64, r.num / r.den);
  } else if (r.num != 0 || r.den != 0) {
    std::snprintf(text, sizeof text, "%" PRId64 "/%" PRId64, r.num, r.den);
  } else {
    std::snprintf(text, sizeof text, "%" PRId64, r.num);
  }
  return text;
}

// A zero denominator gives 0.0 instead of infinity or NaN. renderExposureTime and
// renderShutterSpeed test the denominator themselves before calling this.
double ratio(int64_t num, int64_t den) {
  return den ? static_cast<double>(num) / static_cast<double>(den) : 0.0;
}

// First integer value of a BYTE, SHORT or LONG tag (or their signed forms, or UNDEFINED),
// read at the tag's own width.
bool firstInteger(const TagRecord &t, long *out) {
  if (valuesPresent(t) < 1) return false;
  const BYTE *p = valueOf(t).bytes;
  switch (t.type) {
    // UNDEFINED is read as a single byte, which is how Exif stores codes such as FileSource and
    // SceneType.
    case KXDT_BYTE: case KXDT_UNDEFINED: *out = *p; return true;
    case KXDT_SBYTE: *out = static_cast<int8_t>(*p); return true;
    case KXDT_SHORT: *out = readAt<uint16_t>(p); return true;
    case KXDT_SSHORT: *out = readAt<int16_t>(p); return true;
    case KXDT_LONG: *out = static_cast<long>(readAt<uint32_t>(p)); return true;
    case KXDT_SLONG: *out = readAt<int32_t>(p); return true;
    // Rationals, floating-point values and ASCII have no integer reading, so haveCode stays false
    // for them.
    default: return false;
  }
}

// The code is a long to match Reading::code, so lookup compares without conversion.
struct Name {
  long code;
  const char *text;
};

template <size_t N>
const char *lookup(const Name (&names)[N], long code) {
  // A linear scan, so a table need not be sorted; kFlash, for one, lists 8 after 15. The result
  // points at a literal and stays valid.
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

// Each text gives the side of the picture where the first stored row lies, then the side of the
// first column.
const Name kOrientation[] = {
    {1, "top, left side"},    {2, "top, right side"},     {3, "bottom, right side"},
    {4, "bottom, left side"}, {5, "left side, top"},      {6, "right side, top"},
    {7, "right side, bottom"}, {8, "left side, bottom"}};

// Serves both ResolutionUnit and FocalPlaneResolutionUnit, so a changed text shows up in both
// tags.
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

// The code is a set of bits, but each known combination is listed whole instead of being decoded.
// Bit 0 is fired, bits 1 and 2 the return light, bits 3 and 4 the mode, bit 5 no flash function
// and bit 6 red-eye reduction. Thus 79 = 64 + 8 + 4 + 2 + 1 is red-eye, compulsory, light
// detected, fired. A combination that is not listed prints as "Unknown" with its number.
const Name kFlash[] = {
    {0, "Flash did not fire"},
    {1, "Flash fired"},
    {5, "Strobe return light not detected"},
    {7, "Strobe return light detected"},
    {9, "Flash fired, compulsory flash mode"},
    {13, "Flash fired, compulsory flash mode, return light not detected"},
    {15, "Flash fired, compulsory flash mode, return light detected"},
    {8, "Flash did not fire, compulsory flash mode"},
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

// Code 6 has no entry, so it renders as an empty text through namedOrBlank.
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
// Also used for Sharpness, whose codes carry the same three texts.
const Name kContrast[] = {{0, "Normal"}, {1, "Soft"}, {2, "Hard"}};
const Name kSaturation[] = {{0, "Normal"}, {1, "Low saturation"}, {2, "High saturation"}};
const Name kDistanceRange[] = {{0, "unknown"}, {1, "Macro"}, {2, "Close view"}, {3, "Distant view"}};

// A named code, or the fallback format with the code.
template <size_t N>
const char *named(std::string &out, const Name (&names)[N], long code, const char *fallback) {
  // A known code returns the literal itself and leaves out untouched. The fallback must take
  // exactly one long, as "%ld" does, since the compiler cannot check a format passed as a
  // variable.
  if (const char *text = lookup(names, code)) return text;
  out.clear();
  appendf(out, fallback, code);
  return out.c_str();
}

// What each interpretation reads of the tag: its first integer, its first rational pair.
struct Reading {
  // Both references are borrowed: a Reading lives on the stack of interpretExifTag and must not be
  // kept after the renderer returns.
  const TagRecord &t;
  std::string &out;
  // Test this before using code, and havePair before num and den; without them the zeros mean "not
  // read", not a stored zero.
  bool haveCode;
  long code;
  bool havePair;
  int64_t num;
  int64_t den;
};

// Exposure times as photographers write them: fractions of a second up to a quarter,
// decimal seconds beyond.
const char *exposureSeconds(std::string &out, double seconds) {
  // The limit lies a little above 0.25 so that a quarter second with rounding error still prints
  // as "1/4 sec". The test for a positive value guards the division below.
  if (seconds > 0 && seconds < 0.25001) {
    // Adding 0.5 before floor rounds to the nearest whole: 0.029997 s gives 33.34, then 33.84, and
    // prints "1/33 sec". This appends, so out must arrive empty.
    appendf(out, "1/%.0f sec", std::floor(0.5 + 1 / seconds));
  } else {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", seconds);
    std::string s = text;
    // Drops a zero decimal, so 2.0 becomes "2 sec" while 0.5 stays "0.5 sec".
    if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
    out = s + " sec";
  }
  return out.c_str();
}

// Null both for a missing integer and for a code outside the table, so the generic text takes
// over: Orientation 9 prints as "9".
template <size_t N>
const char *namedOrGeneric(const Reading &r, const Name (&names)[N]) {
  return r.haveCode ? lookup(names, r.code) : nullptr;
}

// An unlisted code gives an empty string, which is not null and so suppresses the generic text:
// MeteringMode 7 shows nothing. Null is returned just when the tag has no integer.
template <size_t N>
const char *namedOrBlank(const Reading &r, const Name (&names)[N]) {
  return r.haveCode ? namedOrEmpty(names, r.code) : nullptr;
}

// An unlisted code is shown through the fallback: ExposureProgram 9 reads "Unknown program (9)". A
// tag without an integer still gets the generic text.
template <size_t N>
const char *namedOrUnknown(const Reading &r, const Name (&names)[N], const char *fallback) {
  return r.haveCode ? named(r.out, names, r.code, fallback) : nullptr;
}

// 720000/10000 prints "72" and -2/6 prints "-1/3"; a zero denominator prints "0".
const char *reducedRational(const Reading &r) {
  if (!r.havePair) return nullptr;
  r.out = rationalText(makeRational(r.num, r.den));
  return r.out.c_str();
}

const char *renderCompression(const Reading &r) {
  if (!r.haveCode) return nullptr;
  // The code follows the name, as in "LZW (5)"; a code without a name, such as 9, gives "Unknown
  // type (9)".
  if (const char *text = lookup(kCompression, r.code)) {
    appendf(r.out, "%s (%ld)", text, r.code);
  } else {
    appendf(r.out, "Unknown type (%ld)", r.code);
  }
  return r.out.c_str();
}

// Six rationals, black then white per channel.
const char *renderReferenceBlackWhite(const Reading &r) {
  const TagRecord &t = r.t;
  // Six pairs of 8 bytes make 48. The separate check on valuesPresent is needed because count may
  // disagree with length.
  if ((t.type != KXDT_RATIONAL && t.type != KXDT_SRATIONAL) || t.length != 48 ||
      valuesPresent(t) < 6)
    return nullptr;
  int64_t q[6];
  for (int i = 0; i < 6; ++i) {
    const BYTE *p = valueOf(t).bytes + 8 * i;
    const int64_t n = t.type == KXDT_RATIONAL ? int64_t(readAt<uint32_t>(p)) : readAt<int32_t>(p);
    const int64_t d = t.type == KXDT_RATIONAL ? int64_t(readAt<uint32_t>(p + 4)) : readAt<int32_t>(p + 4);
    // Integer division drops any fraction, and a zero denominator counts as 0 instead of trapping.
    q[i] = d ? n / d : 0;
  }
  // Values are stored as black, white for each channel but printed as all blacks, then all whites:
  // 0, 255, 128, 255, 128, 255 becomes "[0,128,128] [255,255,255]".
  appendf(r.out, "[%" PRId64 ",%" PRId64 ",%" PRId64 "] [%" PRId64 ",%" PRId64 ",%" PRId64 "]",
          q[0], q[2], q[4], q[1], q[3], q[5]);
  return r.out.c_str();
}

// Cameras store times such as 29997/1000000: shown, as photographers read them, as 1/33.
const char *renderExposureTime(const Reading &r) {
  if (!r.havePair) return nullptr;
  // An undefined ratio is caught before the division and prints as "0 sec".
  if (r.den == 0) {
    r.out = rationalText(makeRational(r.num, r.den)) + " sec";
    return r.out.c_str();
  }
  return exposureSeconds(r.out, ratio(r.num, r.den));
}

const char *renderFNumber(const Reading &r) {
  if (!r.havePair) return nullptr;
  // One decimal place, so 28/10 prints "F2.8".
  appendf(r.out, "F%.1f", ratio(r.num, r.den));
  return r.out.c_str();
}

// The stored speed: values below 50 are real ISO speeds too (phones record ISO 32).
const char *renderIsoSpeed(const Reading &r) {
  if (!r.haveCode) return nullptr;
  appendf(r.out, "%ld", r.code);
  return r.out.c_str();
}

const char *renderComponents(const Reading &r) {
  static const char *const kComponent[] = {"", "Y", "Cb", "Cr", "R", "G", "B"};
  const Value v = valueOf(r.t);
  // At most four channel bytes are read, and a missing value has length 0, so its null pointer is
  // never dereferenced.
  const size_t n = v.length < 4 ? v.length : 4;
  // Each byte indexes kComponent; 0 marks an unused channel, and bytes above 6 are skipped to stay
  // inside the array. The bytes 1, 2, 3, 0 give "YCbCr".
  for (size_t i = 0; i < n; ++i)
    if (v.bytes[i] >= 1 && v.bytes[i] <= 6) r.out += kComponent[v.bytes[i]];
  return r.out.c_str();
}

const char *renderCompressedBits(const Reading &r) {
  if (!r.havePair) return nullptr;
  const std::string text = rationalText(makeRational(r.num, r.den));
  // The singular is chosen on the reduced text, so 2/2 reads "1 bit/pixel" and 4/1 reads "4
  // bits/pixel".
  r.out = text + (text == "1" ? " bit/pixel" : " bits/pixel");
  return r.out.c_str();
}

// APEX Tv: the exposure time is 2^-Tv seconds (189/32 is 1/60 s). A Tv no camera can
// record (an undefined ratio, or a time beyond double range) keeps its generic text.
const char *renderShutterSpeed(const Reading &r) {
  if (!r.havePair || r.den == 0) return nullptr;
  const double tv = ratio(r.num, r.den);
  // Within these bounds both 2^-Tv and its reciprocal, which exposureSeconds computes, stay finite
  // doubles.
  if (tv > 1000 || tv < -1000) return nullptr;
  return exposureSeconds(r.out, std::exp2(-tv));
}

// APEX Av: the f-number is sqrt(2)^Av.
const char *renderAperture(const Reading &r) {
  if (!r.havePair) return nullptr;
  // Av 4 gives the fourth power of 1.414, printed as "F4.0". MaxApertureValue uses the same
  // conversion.
  appendf(r.out, "F%.1f", std::pow(std::sqrt(2.0), ratio(r.num, r.den)));
  return r.out.c_str();
}

const char *renderSubjectDistance(const Reading &r) {
  if (!r.havePair) return nullptr;
  // The all-ones numerator means infinity, read as 4294967295 from a RATIONAL and as -1 from an
  // SRATIONAL. Both special numerators are tested before the division, whatever the denominator.
  if (r.num == 0xFFFFFFFFll || r.num == -1) return "Infinity";
  if (r.num == 0) return "Distance unknown";
  appendf(r.out, "%.3f meters", ratio(r.num, r.den));
  return r.out.c_str();
}

const char *renderFocalLength(const Reading &r) {
  if (!r.havePair) return nullptr;
  appendf(r.out, "%.1f mm", ratio(r.num, r.den));
  return r.out.c_str();
}

// An 8-byte character-code header, then the text.
const char *renderUserComment(const Reading &r) {
  const Value v = valueOf(r.t);
  // The limit passed is the full remaining length, so comments are not cut at kMaxTextBytes,
  // though they still end at the first NUL. A value of 8 bytes or fewer yields an empty string,
  // not the generic text.
  if (v.length > 8) appendText(r.out, v.bytes + 8, v.length - 8, v.length - 8);
  return r.out.c_str();
}

const char *renderColorSpace(const Reading &r) {
  if (!r.haveCode) return nullptr;
  // An integer code other than 1 or 0xFFFF reads "Unknown", so the generic text appears just when
  // the tag holds no integer.
  return r.code == 1 ? "sRGB" : r.code == 0xFFFF ? "Undefined" : "Unknown";
}

const Name kFileSource[] = {{3, "Digital Still Camera (DSC)"}};
const Name kSceneType[] = {{1, "Directly photographed image"}};

const char *renderFocalLength35(const Reading &r) {
  if (!r.haveCode) return nullptr;
  // The cast matches the "%hu" conversion, which expects an unsigned short.
  appendf(r.out, "%hu mm", static_cast<unsigned short>(r.code));
  return r.out.c_str();
}

// Interpretations by tag id; a null answer asks for the generic text.
struct ExifRenderer {
  WORD id;
  // A plain function pointer, which the lambdas in the table can convert to because they capture
  // nothing.
  const char *(*render)(const Reading &);
};

// Shared by the main and Exif directories, and searched from the top, so a second row with the
// same id would never be reached. To interpret another tag, add a row here; a tag without one
// falls through to the generic text.
const ExifRenderer kExifRenderers[] = {
    {tagid::kCompression, renderCompression},
    {tagid::kOrientation, [](const Reading &r) { return namedOrGeneric(r, kOrientation); }},
    {tagid::kXResolution, reducedRational},
    {tagid::kYResolution, reducedRational},
    {tagid::kResolutionUnit, [](const Reading &r) { return namedOrGeneric(r, kResolutionUnit); }},
    {tagid::kYCbCrPositioning,
     [](const Reading &r) { return namedOrGeneric(r, kYCbCrPositioning); }},
    {tagid::kReferenceBlackWhite, renderReferenceBlackWhite},
    {tagid::kExposureTime, renderExposureTime},
    {tagid::kFNumber, renderFNumber},
    {tagid::kExposureProgram,
     [](const Reading &r) { return namedOrUnknown(r, kExposureProgram, "Unknown program (%ld)"); }},
    {tagid::kIsoSpeedRatings, renderIsoSpeed},
    {tagid::kComponentsConfiguration, renderComponents},
    {tagid::kCompressedBitsPerPixel, renderCompressedBits},
    {tagid::kShutterSpeedValue, renderShutterSpeed},
    {tagid::kApertureValue, renderAperture},
    {tagid::kBrightnessValue, reducedRational},
    {tagid::kExposureBiasValue, reducedRational},
    {tagid::kMaxApertureValue, renderAperture},
    {tagid::kSubjectDistance, renderSubjectDistance},
    {tagid::kMeteringMode, [](const Reading &r) { return namedOrBlank(r, kMeteringMode); }},
    {tagid::kLightSource, [](const Reading &r) { return namedOrBlank(r, kLightSource); }},
    {tagid::kFlash, [](const Reading &r) { return namedOrUnknown(r, kFlash, "Unknown (%ld)"); }},
    {tagid::kFocalLength, renderFocalLength},
    {tagid::kUserComment, renderUserComment},
    {tagid::kColorSpace, renderColorSpace},
    {tagid::kFocalPlaneXResolution, reducedRational},
    {tagid::kFocalPlaneYResolution, reducedRational},
    {tagid::kFocalPlaneResolutionUnit,
     [](const Reading &r) { return namedOrGeneric(r, kResolutionUnit); }},
    {tagid::kSensingMethod, [](const Reading &r) { return namedOrBlank(r, kSensingMethod); }},
    {tagid::kFileSource,
     [](const Reading &r) { return namedOrUnknown(r, kFileSource, "Unknown (%ld)"); }},
    {tagid::kSceneType,
     [](const Reading &r) { return namedOrUnknown(r, kSceneType, "Unknown (%ld)"); }},
    {tagid::kCustomRendered,
     [](const Reading &r) { return namedOrUnknown(r, kCustomRendered, "Unknown rendering (%ld)"); }},
    {tagid::kExposureMode,
     [](const Reading &r) { return namedOrUnknown(r, kExposureMode, "Unknown mode (%ld)"); }},
    {tagid::kWhiteBalance,
     [](const Reading &r) { return namedOrUnknown(r, kWhiteBalance, "Unknown (%ld)"); }},
    {tagid::kFocalLengthIn35mmFilm, renderFocalLength35},
    {tagid::kSceneCaptureType,
     [](const Reading &r) { return namedOrUnknown(r, kSceneCapture, "Unknown (%ld)"); }},
    {tagid::kGainControl,
     [](const Reading &r) { return namedOrUnknown(r, kGainControl, "Unknown (%ld)"); }},
    {tagid::kContrast, [](const Reading &r) { return namedOrUnknown(r, kContrast, "Unknown (%ld)"); }},
    {tagid::kSaturation,
     [](const Reading &r) { return namedOrUnknown(r, kSaturation, "Unknown (%ld)"); }},
    {tagid::kSharpness, [](const Reading &r) { return namedOrUnknown(r, kContrast, "Unknown (%ld)"); }},
    {tagid::kSubjectDistanceRange,
     [](const Reading &r) { return namedOrUnknown(r, kDistanceRange, "Unknown (%ld)"); }},
};

// Null where the tag needs the generic text.
const char *interpretExifTag(const TagRecord &t) {
  for (const ExifRenderer &row : kExifRenderers) {
    if (row.id != t.id) continue;
    std::string &out = t_exif;
    // Most renderers append to the buffer, so text left from the previous tag must go first.
    out.clear();
    Reading r{t, out, false, 0, false, 0, 0};
    // Both readings are tried up front so that the renderers need not look at the type. At most
    // one succeeds, because the integer and rational types do not overlap.
    r.haveCode = firstInteger(t, &r.code);
    r.havePair = firstPair(t, &r.num, &r.den);
    return row.render(r);
  }
  return nullptr;
}

const char *renderExifTag(const TagRecord &t) {
  // The fallback fills t_generic, so anything a renderer left in t_exif before returning null does
  // not reach the caller.
  const char *text = interpretExifTag(t);
  return text ? text : renderGenericTag(t);
}

// --- GPS --------------------------------------------------------------------------------

// GPSLatitude, GPSLongitude, GPSTimeStamp: three rationals as degrees (or hours), minutes,
// seconds, normalised through a total in seconds.
const char *renderGpsTag(const TagRecord &t) {
  // These ids, 2, 4 and 7, have this meaning just in the GPS directory, so the function must be
  // called for that model alone.
  const bool sexagesimal =
      t.id == tagid::kGpsLatitude || t.id == tagid::kGpsLongitude || t.id == tagid::kGpsTimeStamp;
  // Three pairs of 8 bytes make 24. A GPS tag of another id, length or type is rendered
  // generically.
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
    // A field with a zero denominator adds nothing to the total, and the other fields still count.
    if (d != 0) x += n / d * kScale[i];
  }
  // Splitting the total carries fractions down to the smaller fields: 40, 26.5 and 0 add up to
  // 145590 seconds, which gives 40, then 2426 - 2400 = 26, then 30, printed as "40:26:30.00".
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

// Selects the renderer by model and returns null for a missing tag or one without data. The text
// belongs to the library, either a literal or a buffer of the calling thread, so the caller must
// not free it. The make argument has no effect on the result. The body sits in a try block because
// growing a string can throw, and an exception must not cross into C callers.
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
      // IPTC, maker notes, GeoTIFF and the remaining models have no interpretation here, so their
      // values print by type.
      default: return renderGenericTag(t);
    }
  }
  KX_CATCH_ALL(nullptr)
}
