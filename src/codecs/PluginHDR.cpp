// HDR: Radiance RGBE pictures (text header, resolution line, shared-exponent
// pixels, flat or with adaptive run-length scan lines). Reads and writes
// RGB float bitmaps; XYZE files and orientations other than -Y +X and +X +Y
// are refused.
#include "Kestrix.h"

#include "codecs/CodecGuard.h"
#include "codecs/RasterKit.h"
#include "core/Bitmap.h"
#include "codecs/CodecIdentity.h"
#include "codecs/Codecs.h"
#include "io/CodecIO.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Turns Radiance text headers and shared-exponent pixels into RGB float bitmaps and back. Loading
// runs from readHeader through the resolution line to decodeImage, which fills one bitmap row per
// scan line and picks flat or run-length decoding for it from four marker bytes. Saving makes that
// choice once, from the width, and sends the rows through encodePixel and, for run lengths,
// encodePlane. Failures are thrown as exceptions and end in the wrappers around the bodies of Load
// and Save. The init function stores the format id, which both pass on when reporting.
int s_formatId = -1;

// The newline counts towards the limit: 255 characters and a newline pass, while a 256th character
// that is not a newline fails.
constexpr size_t kLineMax = 256;
// Widths outside this range are stored flat. The upper bound keeps bit 7 of the width's high byte
// clear, and the decoder relies on that bit to tell a run-length marker from a pixel.
constexpr unsigned kMinRunWidth = 8, kMaxRunWidth = 32767;
// A count byte above 128 means a run of count - 128, so 127 is the longest run a byte can state.
// Values from 1 to 128 are literal lengths.
constexpr unsigned kMinRun = 4, kMaxRun = 127, kMaxLiteral = 128;

constexpr const char *kMsgRead = "RGBE read error";
constexpr const char *kMsgWrite = "RGBE write error";

[[noreturn]] void badFormat(const char *why) { kxio::fail(std::string("RGBE bad file format: ") + why); }

struct RgbeHeader {
  unsigned valid = 0;  // 1 program type, 2 comment, 4 gamma, 8 exposure
  // Filled with at most 15 characters, so the last byte stays zero and ends the string.
  char programType[16] = {};
  std::string comment;
  float gamma = 1.0f, exposure = 1.0f;
};

// One header line with its newline; a line longer than the limit or the end
// of the stream is a read error.
std::string readLine(kxraster::ByteSource &src) {
  std::string line;
  for (;;) {
    int c = src.get();
    if (c < 0) kxio::fail(kMsgRead);
    line += char(c);
    if (c == '\n') return line;
    if (line.size() >= kLineMax) kxio::fail(kMsgRead);
  }
}

// A positive decimal size; signs, overflow and absurd values are refused.
bool parseSize(const char *&p, int64_t &value) {
  while (*p == ' ' || *p == '\t') ++p;
  if (*p < '0' || *p > '9') return false;
  value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    // Tested after every digit, so value is at most INT32_MAX before the next multiplication and
    // the 64-bit arithmetic can't overflow.
    if (value > INT32_MAX) return false;
  }
  return true;
}

// Moves p past the token on a match; on a mismatch p has only skipped blanks. No blank is needed
// after the token, so "-Y480" parses like "-Y 480".
bool parseToken(const char *&p, const char *token) {
  while (*p == ' ' || *p == '\t') ++p;
  size_t n = std::strlen(token);
  if (std::strncmp(p, token, n) != 0) return false;
  p += n;
  return true;
}

// "-Y <scan lines> +X <length>" or "+X <scan lines> +Y <length>".
bool parseResolution(const std::string &line, int64_t &lines, int64_t &length) {
  // Both forms start again from the head of the line, so a failed first form does not disturb the
  // second. "-Y 480 +X 640" gives lines = 480 and length = 640; text after the second number is
  // ignored.
  for (const char *form : {"-Y+X", "+X+Y"}) {
    const std::string first(form, 2), second(form + 2, 2);
    const char *p = line.c_str();
    if (parseToken(p, first.c_str()) && parseSize(p, lines) && parseToken(p, second.c_str()) &&
        parseSize(p, length)) {
      return true;
    }
  }
  return false;
}

// Consumes the stream up to and including the resolution line, so the next byte of src is the
// first pixel byte. Header lines that match none of the known prefixes are skipped.
RgbeHeader readHeader(kxraster::ByteSource &src, int64_t &height, int64_t &width) {
  RgbeHeader header;
  std::string line = readLine(src);
  if (line.compare(0, 2, "#?") != 0) badFormat("bad initial token");
  size_t n = 0;
  while (n < 15 && 2 + n < line.size() && !std::isspace(static_cast<unsigned char>(line[2 + n]))) {
    header.programType[n] = line[2 + n];
    ++n;
  }
  header.valid |= 1;
  bool formatFound = false;
  for (;;) {
    line = readLine(src);
    // The blank line closes the header, and the line right after it must be the resolution.
    if (line == "\n") break;
    // The whole line is compared, newline included, so another format name or trailing characters
    // leave formatFound false and the picture is refused.
    if (line == "FORMAT=32-bit_rle_rgbe\n") {
      formatFound = true;
    } else if (line.compare(0, 6, "GAMMA=") == 0) {
      header.gamma = std::strtof(line.c_str() + 6, nullptr);
      header.valid |= 4;
    } else if (line.compare(0, 9, "EXPOSURE=") == 0) {
      header.exposure = std::strtof(line.c_str() + 9, nullptr);
      header.valid |= 8;
    } else if (line.compare(0, 2, "# ") == 0) {
      header.comment = line;
      header.valid |= 2;
    }
  }
  if (!formatFound) badFormat("invalid header");
  if (!parseResolution(readLine(src), height, width)) badFormat("missing image size specifier");
  return header;
}

// 2^(E - 136) for every exponent byte; E = 0 is black.
struct ExponentTable {
  float scale[256];
  // The 136 undoes two steps of encodePixel: the 128 added to the exponent and the factor 256 =
  // 2^8 that turns the mantissa into a byte.
  ExponentTable() {
    scale[0] = 0.0f;
    for (int e = 1; e < 256; ++e) scale[e] = std::ldexp(1.0f, e - 136);
  }
};

inline void decodePixel(const ExponentTable &t, const BYTE *rgbe, float *out) {
  const float f = t.scale[rgbe[3]];
  out[0] = rgbe[0] * f;
  out[1] = rgbe[1] * f;
  out[2] = rgbe[2] * f;
}

// Reads count four-byte pixels into row. When the caller has already taken four bytes to look for
// a marker, it passes them as first and they become pixel 0, so the stream position stays right.
void readFlat(kxraster::ByteSource &src, const ExponentTable &t, float *row, unsigned count, const BYTE *first) {
  BYTE px[4];
  unsigned x = 0;
  if (first) {
    decodePixel(t, first, row);
    x = 1;
  }
  for (; x < count; ++x) {
    src.read(px, 4, "RGBE pixels");
    decodePixel(t, px, row + 3 * x);
  }
}

// Four run-length planes; every packet must fit the space left in its plane.
void readRunLengthPlanes(kxraster::ByteSource &src, std::vector<BYTE> &planes, unsigned width) {
  for (unsigned c = 0; c < 4; ++c) {
    BYTE *plane = planes.data() + size_t(c) * width;
    unsigned at = 0;
    while (at < width) {
      int count = src.get();
      if (count < 0) kxio::fail(kMsgRead);
      // A count byte of 131 repeats the next byte three times; a count of 3 copies the next three
      // bytes as they are.
      if (count > 128) {
        const unsigned run = unsigned(count) - 128;
        if (run > width - at) badFormat("bad scanline data");
        int value = src.get();
        if (value < 0) kxio::fail(kMsgRead);
        std::memset(plane + at, value, run);
        at += run;
      } else {
        // A zero count would leave the plane position where it is, so it is refused together with
        // literals that overrun the plane.
        if (count == 0 || unsigned(count) > width - at) badFormat("bad scanline data");
        if (src.readSome(plane + at, unsigned(count)) != unsigned(count)) kxio::fail(kMsgRead);
        at += unsigned(count);
      }
    }
  }
}

BitmapPtr decodeImage(kxio::Reader &in, int flags) {
  kxraster::ByteSource src(in);
  int64_t height = 0, width = 0;
  readHeader(src, height, width);
  BitmapPtr dib = kxraster::allocate(flags, KXT_RGBF, width, height, 96);
  // A header-only load stops before the plausibility check and the pixel data, so it works on the
  // header alone.
  if (flags & LOAD_NOPIXELS) {
    src.rewind();
    return dib;
  }
  // A run packet of two bytes expands to at most 127 bytes.
  kxraster::checkPlausibleSize(src, uint64_t(width) * height * 4, 64, "RGBE pixels");
  const ExponentTable table;
  const unsigned w = unsigned(width);
  std::vector<BYTE> planes;
  try {
    for (int64_t i = 0; i < height; ++i) {
      // The file's first scan line goes to the highest row index, because bitmap rows are numbered
      // from the bottom.
      auto *row = reinterpret_cast<float *>(Kestrix_GetScanLine(dib.get(), int(height - 1 - i)));
      if (w < kMinRunWidth || w > kMaxRunWidth) {
        readFlat(src, table, row, w, nullptr);
        continue;
      }
      BYTE marker[4];
      if (src.readSome(marker, 4) != 4) kxio::fail(kMsgRead);
      // A row without the marker is flat, and these four bytes are its first pixel. The choice is
      // made per row, so one file may mix both kinds.
      if (marker[0] != 2 || marker[1] != 2 || (marker[2] & 0x80)) {
        readFlat(src, table, row, w, marker);
        continue;
      }
      // The last two marker bytes repeat the width, high byte first: 640 is 0x0280, stored as 2
      // and 128.
      if (((unsigned(marker[2]) << 8) | marker[3]) != w) badFormat("wrong scanline width");
      // Sized at the first run-length row and reused afterwards, since the width is the same for
      // the whole picture.
      if (planes.empty()) planes.resize(size_t(w) * 4);
      readRunLengthPlanes(src, planes, w);
      const BYTE *r = planes.data(), *g = r + w, *b = g + w, *e = b + w;
      for (unsigned x = 0; x < w; ++x) {
        const float f = table.scale[e[x]];
        row[3 * x] = r[x] * f;
        row[3 * x + 1] = g[x] * f;
        row[3 * x + 2] = b[x] * f;
      }
    }
  } catch (const kxio::FormatError &e) {
    // Truncated pixel data reads as the one read error.
    if (std::strstr(e.what(), "truncated")) kxio::fail(kMsgRead);
    throw;
  }
  src.rewind();
  return dib;
}

// ---- Encoder ------------------------------------------------------------------------------

// Largest value an RGBE pixel holds: mantissa 255 at exponent byte 255.
const float kMaxRgbe = std::ldexp(255.0f / 256.0f, 127);

// Negative, NaN and infinite components have no RGBE form: clamp them first.
inline float clampComponent(float v) {
  // Written as a negated comparison because comparisons with NaN are false, which sends NaN down
  // this path as well.
  if (!(v > 0.0f)) return 0.0f;  // negative and NaN
  return v > kMaxRgbe ? kMaxRgbe : v;
}

inline void encodePixel(const float *rgb, BYTE *out) {
  const float r = clampComponent(rgb[0]), g = clampComponent(rgb[1]), b = clampComponent(rgb[2]);
  const float v = std::max(r, std::max(g, b));
  // Keeps zero out of the division below. It also bounds the exponent: at 1e-32 frexp gives e =
  // -106, so the stored byte is at least 22 and can't be mistaken for the black value 0.
  if (v < 1e-32f) {
    out[0] = out[1] = out[2] = out[3] = 0;
    return;
  }
  int e;
  const float m = std::frexp(v, &e);
  // The scale equals 256 / 2^e, so the largest component lands in 128 to 255. For (1, 0.5, 0.25)
  // frexp gives m = 0.5 and e = 1, the scale is 128, and the bytes are 128, 64, 32 and 129.
  // Decoding multiplies by 2^(129 - 136) = 1/128 and restores the values.
  const float scale = m * 256.0f / v;
  out[0] = BYTE(r * scale);
  out[1] = BYTE(g * scale);
  out[2] = BYTE(b * scale);
  out[3] = BYTE(e + 128);
}

// Appends one plane as packets. The inner search moves begin forward over short runs until it
// meets a run of at least kMinRun bytes or the end; what lies between cur and begin is written
// first, then the long run.
void encodePlane(std::vector<BYTE> &out, const BYTE *data, unsigned n) {
  unsigned cur = 0;
  while (cur < n) {
    unsigned begin = cur, run = 0, old = 0;
    while (run < kMinRun && begin < n) {
      begin += run;
      old = run;
      run = 1;
      while (begin + run < n && run < kMaxRun && data[begin + run] == data[begin]) ++run;
    }
    // When the skipped stretch is a single short run, two bytes are enough for it. The data 5 5 9
    // 9 9 9 becomes 130 5 132 9.
    if (old > 1 && old == begin - cur) {
      out.push_back(BYTE(128 + old));
      out.push_back(data[cur]);
      cur = begin;
    }
    // Other skipped bytes go out as literals, split at 128: a stretch of 300 becomes packets of
    // 128, 128 and 44.
    while (cur < begin) {
      unsigned k = std::min(begin - cur, kMaxLiteral);
      out.push_back(BYTE(k));
      out.insert(out.end(), data + cur, data + cur + k);
      cur += k;
    }
    // If the search ended at the end of the plane, run is 1 and begin equals n, so this test also
    // keeps data[begin] from being read past the plane.
    if (run >= kMinRun) {
      out.push_back(BYTE(128 + run));
      out.push_back(data[begin]);
      cur += run;
    }
  }
}

void encodeImage(KestrixIO &io, void *handle, KXBITMAP *dib) {
  if (Kestrix_GetImageType(dib) != KXT_RGBF) kxio::fail("HDR stores only RGB float images");
  if (!Kestrix_HasPixels(dib)) kxio::fail("a header-only bitmap has no pixels to save");
  const unsigned w = Kestrix_GetWidth(dib), h = Kestrix_GetHeight(dib);
  kxio::Writer out(io, handle);
  char head[256];
  int n = std::snprintf(head, sizeof head,
                        "#?RADIANCE\n# Made with Kestrix %s\nFORMAT=32-bit_rle_rgbe\nGAMMA=%g\nEXPOSURE=%g\n\n-Y %u +X %u\n",
                        Kestrix_GetVersion(), 1.0, 0.0, h, w);
  out.write(head, size_t(n));
  const bool rle = w >= kMinRunWidth && w <= kMaxRunWidth;
  std::vector<BYTE> pixels(size_t(w) * 4), planes(rle ? size_t(w) * 4 : 0), line;
  // Rows go out from the top of the picture down, matching the -Y in the resolution line. The test
  // before the decrement ends the loop at row 0 without unsigned wraparound.
  for (unsigned y = h; y-- > 0;) {
    const auto *row = reinterpret_cast<const float *>(Kestrix_GetScanLine(dib, int(y)));
    if (!rle) {
      for (unsigned x = 0; x < w; ++x) encodePixel(row + 3 * x, pixels.data() + 4 * x);
      out.write(pixels.data(), pixels.size());
      continue;
    }
    for (unsigned x = 0; x < w; ++x) {
      BYTE px[4];
      encodePixel(row + 3 * x, px);
      // Separates the pixels into four planes, all red bytes first, then green, blue and exponent,
      // since packets run within one plane.
      for (unsigned c = 0; c < 4; ++c) planes[size_t(c) * w + x] = px[c];
    }
    // Assigning the marker also empties line, so the previous row's packets are dropped while the
    // vector can be reused.
    line = {2, 2, BYTE(w >> 8), BYTE(w & 0xFF)};
    for (unsigned c = 0; c < 4; ++c) encodePlane(line, planes.data() + size_t(c) * w, w);
    out.write(line.data(), line.size());
  }
}

// ---- Slots ------------------------------------------------------------------------------

KXBITMAP *Load(KestrixIO *io, void *handle, int, int flags, void *) {
  if (!io || !handle) return nullptr;
  return reportingFailures(s_formatId, static_cast<KXBITMAP *>(nullptr), "Memory allocation failed", [&] {
    kxio::Reader in(*io, handle);
    return decodeImage(in, flags).release();
  });
}

BOOL Save(KestrixIO *io, KXBITMAP *dib, void *handle, int, int, void *) {
  if (!io || !dib || !handle) return FALSE;
  return reportingFailures(s_formatId, BOOL(FALSE), "Memory allocation failed", [&] {
    try {
      encodeImage(*io, handle, dib);
    } catch (const kxio::FormatError &e) {
      // The match is on the exact message text, so a change to the writer's wording would let its
      // own message through instead.
      if (std::strcmp(e.what(), "write failed") == 0) kxio::fail(kMsgWrite);
      throw;
    }
    return BOOL(TRUE);
  });
}

BOOL Validate(KestrixIO *io, void *handle) {
  BYTE magic[2] = {};
  if (io->read(magic, 1, 2, handle) != 2) return FALSE;
  return magic[0] == '#' && magic[1] == '?' ? TRUE : FALSE;
}

// No bit depth is offered, because saving accepts the RGB float type alone, as the next function
// says.
BOOL SupportsExportBPP(int) { return FALSE; }
BOOL SupportsExportType(KESTRIX_TYPE type) { return type == KXT_RGBF; }
BOOL SupportsNoPixels() { return TRUE; }

constexpr CodecIdentity kIdentity = {"HDR", "High Dynamic Range Image", "hdr", true, nullptr, "image/vnd.radiance", true};

}  // namespace

void PluginHDR_Init(Plugin *plugin, int format_id) {
  s_formatId = format_id;
  fillIdentity<kIdentity>(plugin);
  plugin->load = Load;
  plugin->save = Save;
  plugin->validate = Validate;
  plugin->supportsExportBPP = SupportsExportBPP;
  plugin->supportsExportType = SupportsExportType;
  plugin->supportsNoPixels = SupportsNoPixels;
}
