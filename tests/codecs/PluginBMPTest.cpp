// BMP codec: files written by ImageMagick and PIL against their own decoding,
// round trips at every depth, RLE edge cases, hostile headers, failing writes.
#include "Kestrix.h"

#include "support/Rgba.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using kxtest::Bitmap;
using kxtest::MessageLog;
using Bytes = std::vector<BYTE>;

// Test names from the prose names of table rows.
template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case> &info) {
  // Test names passed to the suites may hold letters, digits and underscores only, so "rle8 delta"
  // becomes "rle8_delta". Two rows whose names differ just in punctuation would end up with the
  // same name, which googletest rejects, so keep row names distinct after this replacement.
  std::string n = info.param.name;
  for (char &ch : n) {
    // std::isalnum is undefined for negative values, and plain char may be signed, hence the cast
    // before the call.
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return n;
}

// ---- Byte helpers and hand-built files -------------------------------------------------

void put16(Bytes &b, size_t at, unsigned v) {
  // Low byte first, as BMP stores its fields: 0x4D42 at offset 0 gives the bytes 0x42, 0x4D, that
  // is "BM". The vector has to reach at + 1 already; nothing here grows it or checks the index.
  b[at] = BYTE(v);
  b[at + 1] = BYTE(v >> 8);
}
void put32(Bytes &b, size_t at, DWORD v) {
  // Shifts of 0, 8, 16 and 24 bits put the low byte first. Like put16 it overwrites four existing
  // bytes and never extends the vector.
  for (int i = 0; i < 4; ++i) b[at + i] = BYTE(v >> (8 * i));
}
unsigned le16At(const BYTE *p) { return unsigned(p[0] | p[1] << 8); }
// Widening each byte to DWORD before the shift matters for the last one: 0x80 << 24 in plain int
// would run into the sign bit.
DWORD get32(const Bytes &b, size_t at) {
  return DWORD(b[at]) | DWORD(b[at + 1]) << 8 | DWORD(b[at + 2]) << 16 | DWORD(b[at + 3]) << 24;
}

// A Windows file with a 40-byte header; offBits points right behind the palette/masks.
struct WinBmp {
  // At the default 4x2 and 8 bits a row is exactly 4 bytes and needs no padding, so eight bytes in
  // pixels make a complete picture. A negative height is written as it is and marks a top-down
  // file.
  int width = 4, height = 2;
  unsigned bpp = 8;
  DWORD compression = 0;
  // Not derived from palette.size(): the header may claim another colour count than the file
  // holds, which the clamping test depends on.
  DWORD clrUsed = 0;
  std::vector<RGBQUAD> palette;
  std::vector<DWORD> masks;
  Bytes pixels;
  WORD magic = 0x4D42;
  int32_t xppm = 3780, yppm = 2000;
  DWORD headerSize = 40;  // later headers hold the masks (alpha from 56 bytes on)

  Bytes build() const {
    // The vector starts zeroed, so header fields that build() does not set, such as the image size
    // at offset 34, are written as 0.
    Bytes b(14 + headerSize);
    put16(b, 0, magic);
    put32(b, 14, headerSize);
    put32(b, 18, DWORD(width));
    put32(b, 22, DWORD(height));
    put16(b, 26, 1);
    put16(b, 28, bpp);
    put32(b, 30, compression);
    put32(b, 38, DWORD(xppm));
    put32(b, 42, DWORD(yppm));
    put32(b, 46, clrUsed);
    for (size_t i = 0; i < masks.size(); ++i) {
      // Behind a 40-byte header b.size() is 54, so each mask extends the file by four bytes and
      // three masks end at 66. With a header of 56 bytes the size is already 70, the four masks
      // from 54 to 69 fit inside the header, and nothing grows.
      if (54 + 4 * i + 4 > b.size()) b.resize(54 + 4 * i + 4);
      put32(b, 54 + 4 * i, masks[i]);
    }
    // Palette entries follow the header and any masks in file order blue, green, red, zero.
    // Nothing is filled up to the full depth, so a short palette gives a short file.
    for (const RGBQUAD &q : palette) b.insert(b.end(), {q.rgbBlue, q.rgbGreen, q.rgbRed, 0});
    // The order counts here: before the pixels are appended b.size() is the offset where they will
    // start, and after that it is the total file size for offset 2.
    put32(b, 10, DWORD(b.size()));
    b.insert(b.end(), pixels.begin(), pixels.end());
    put32(b, 2, DWORD(b.size()));
    return b;
  }
};

// The colours are not really grey: the first channel rises, the second falls and the third rises
// at half the speed, so a swapped channel shows up. Entry 2 with step 1 is 2, 253, 1. Values wrap
// at 256, which a step of 16 with 16 entries avoids, as the last one reaches 240.
std::vector<RGBQUAD> greyRamp(unsigned n, BYTE step = 1) {
  std::vector<RGBQUAD> p(n);
  for (unsigned i = 0; i < n; ++i) {
    p[i] = {BYTE(i * step), BYTE(255 - i * step), BYTE(i * step / 2), 0};
  }
  return p;
}

// ---- Stream callbacks: over FILE pointers and over a byte vector ---------------------------

unsigned fileRead(void *buf, unsigned size, unsigned count, void *h) {
  // Size and count are passed on in the order fread takes them, so the result counts whole items,
  // not bytes. The same goes for fileWrite.
  return unsigned(std::fread(buf, size, count, static_cast<FILE *>(h)));
}
unsigned fileWrite(void *buf, unsigned size, unsigned count, void *h) {
  return unsigned(std::fwrite(buf, size, count, static_cast<FILE *>(h)));
}
int fileSeek(void *h, long off, int origin) { return std::fseek(static_cast<FILE *>(h), off, origin); }
long fileTell(void *h) { return std::ftell(static_cast<FILE *>(h)); }
KestrixIO kFileIO = {fileRead, fileWrite, fileSeek, fileTell};

// In-memory stream that refuses writes past `limit` bytes (a full disk).
struct VecStream {
  Bytes data;
  size_t pos = 0;
  size_t limit = SIZE_MAX;
};
unsigned vecRead(void *buf, unsigned size, unsigned count, void *h) {
  VecStream &s = *static_cast<VecStream *>(h);
  unsigned n = 0;
  // Items are copied whole or not at all. With 10 bytes left, a request for three items of 4
  // copies two, returns 2 and leaves the position in front of the last 2 bytes.
  while (n < count && s.pos + size <= s.data.size()) {
    std::memcpy(static_cast<BYTE *>(buf) + size_t(n) * size, s.data.data() + s.pos, size);
    s.pos += size;
    ++n;
  }
  return n;
}
unsigned vecWrite(void *buf, unsigned size, unsigned count, void *h) {
  VecStream &s = *static_cast<VecStream *>(h);
  unsigned n = 0;
  // An item that would cross the limit is refused as a whole and the count comes back short: limit
  // 10 and three items of 4 store 8 bytes and return 2. The caller can learn of the full disk from
  // that count alone.
  while (n < count && s.pos + size <= s.limit) {
    // The vector grows but never shrinks, so seeking back and rewriting a header field keeps
    // everything written behind it.
    if (s.data.size() < s.pos + size) s.data.resize(s.pos + size);
    std::memcpy(s.data.data() + s.pos, static_cast<BYTE *>(buf) + size_t(n) * size, size);
    s.pos += size;
    ++n;
  }
  return n;
}
int vecSeek(void *h, long off, int origin) {
  VecStream &s = *static_cast<VecStream *>(h);
  // Any origin other than SEEK_CUR and SEEK_END counts from the start. A target before byte 0
  // returns -1 and leaves the position alone. A target past the end is accepted: reads there
  // return 0 items, and a write fills the gap with zeros through resize.
  long base = origin == SEEK_CUR ? long(s.pos) : origin == SEEK_END ? long(s.data.size()) : 0;
  if (base + off < 0) return -1;
  s.pos = size_t(base + off);
  return 0;
}
long vecTell(void *h) { return long(static_cast<VecStream *>(h)->pos); }
KestrixIO kVecIO = {vecRead, vecWrite, vecSeek, vecTell};

Bitmap loadBytes(const Bytes &bytes, int flags = 0) {
  // The cast only drops const to fit the call's signature. The bytes have to stay in place while
  // mem is open, which holds because the vector belongs to the caller and mem is gone when this
  // function returns.
  kxtest::Memory mem(Kestrix_OpenMemory(const_cast<BYTE *>(bytes.data()), DWORD(bytes.size())));
  return Bitmap(Kestrix_LoadFromMemory(KXF_BMP, mem.get(), flags));
}

enum class Via { File, Handle, Memory };
// The order of the loops over all streams; adding a way here needs a branch in loadVia and saveVia
// and a word in name().
const Via kAllWays[] = {Via::File, Via::Handle, Via::Memory};
const char *name(Via v) { return v == Via::File ? "file" : v == Via::Handle ? "handle" : "memory"; }

Bitmap loadVia(Via via, const std::string &path, int flags = 0) {
  switch (via) {
    case Via::File: return Bitmap(Kestrix_Load(KXF_BMP, path.c_str(), flags));
    case Via::Handle: {
      FILE *f = std::fopen(path.c_str(), "rb");
      // A file that cannot be opened gives a null bitmap, so the caller sees it as a failed load,
      // though without a codec message.
      if (!f) return nullptr;
      Bitmap dib(Kestrix_LoadFromHandle(KXF_BMP, &kFileIO, f, flags));
      // The file is closed before the bitmap is handed back, so a bitmap that still needed its
      // stream would show up in the callers' comparisons.
      std::fclose(f);
      return dib;
    }
    case Via::Memory: break;
  }
  // The memory case leaves the switch and ends here, so each path through the function returns a
  // value. The file is read completely first and then takes the same route as the hand-built
  // files.
  return loadBytes(kxtest::readFile(path), flags);
}

bool saveVia(Via via, KXBITMAP *dib, const std::string &path, int flags) {
  switch (via) {
    case Via::File: return Kestrix_Save(KXF_BMP, dib, path.c_str(), flags);
    case Via::Handle: {
      FILE *f = std::fopen(path.c_str(), "wb");
      if (!f) return false;
      // The result is kept so that the file is closed on failure too; the bytes must have left the
      // stdio buffer before a caller reads the path again.
      BOOL ok = Kestrix_SaveToHandle(KXF_BMP, dib, &kFileIO, f, flags);
      std::fclose(f);
      return ok;
    }
    case Via::Memory: break;
  }
  // A memory stream opened without data starts empty and takes the save. Its contents are then
  // written to path, so callers can examine and reload the result the same way whichever stream
  // produced it.
  kxtest::Memory mem(Kestrix_OpenMemory(nullptr, 0));
  if (!Kestrix_SaveToMemory(KXF_BMP, dib, mem.get(), flags)) return false;
  BYTE *data = nullptr;
  DWORD size = 0;
  Kestrix_AcquireMemory(mem.get(), &data, &size);
  // The acquired pointer is copied into a vector while mem is still open, so nothing refers to the
  // stream's buffer after it closes.
  kxtest::writeFile(path, Bytes(data, data + size));
  return true;
}

// Index of pixel (x, y), y counted from the bottom row.
unsigned indexAt(KXBITMAP *dib, unsigned x, unsigned y) {
  // Starts at 0 so that a failed read has a defined result. The failure is recorded, and the
  // calling loop goes on to report the other pixels.
  BYTE v = 0;
  EXPECT_TRUE(Kestrix_GetPixelIndex(dib, x, y, &v));
  return v;
}

// Asserts exactly one message, from the BMP codec, containing `text`.
void expectOneMessage(const MessageLog &log, const std::string &text) {
  // The fatal check protects the entries()[0] accesses below from an empty log. It leaves this
  // helper only: the calling test continues, marked as failed.
  ASSERT_EQ(log.entries().size(), 1u) << "expected: " << text;
  EXPECT_EQ(log.entries()[0].fif, KXF_BMP);
  EXPECT_NE(log.entries()[0].text.find(text), std::string::npos) << log.entries()[0].text;
}

// ---- Independent tools --------------------------------------------------------------------

// PIL lives in Debian's python, which need not be the first python3 on PATH.
std::string pilPython() {
  // The search runs once per process, at the first call, and later calls reuse the result. A
  // python counts only if it can import PIL; when none can, the result is empty and callers treat
  // that as "not installed".
  static const std::string found = [] {
    for (const char *py : {"python3", "/usr/bin/python3"}) {
      if (kxtest::run(std::string(py) + " -c 'import PIL' >/dev/null 2>&1") == 0) return std::string(py);
    }
    return std::string();
  }();
  return found;
}

bool haveMagick() { return kxtest::haveTool("convert"); }

// A PAM file with MAXVAL 255 as RGBA8 (grey and grey-alpha tuples widened);
// empty on failure.
kxtest::Rgba readPam(const std::string &path) {
  Bytes pam = kxtest::readFile(path);
  const std::string end = "ENDHDR\n";
  // The header is text and the samples are binary, so the first "ENDHDR\n" is located before
  // anything is parsed. Without it, or without the "P7" magic, the file is rejected.
  auto stop = std::search(pam.begin(), pam.end(), end.begin(), end.end());
  if (pam.size() < 3 || pam[0] != 'P' || pam[1] != '7' || stop == pam.end()) return {};
  // Skips the three bytes "P7\n", so the first word read is a key.
  std::istringstream head(std::string(pam.begin() + 3, stop));
  unsigned width = 0, height = 0, depth = 0, maxval = 0;
  // Keys may come in any order, each followed by its value. The value of TUPLTYPE is read into key
  // to consume it, otherwise a word such as RGB would be taken for the next key. Missing keys stay
  // 0 and fail the check below.
  for (std::string key; head >> key;) {
    if (key == "WIDTH") head >> width;
    else if (key == "HEIGHT") head >> height;
    else if (key == "DEPTH") head >> depth;
    else if (key == "MAXVAL") head >> maxval;
    else if (key == "TUPLTYPE") head >> key;
  }
  const BYTE *p = &*stop + end.size();
  size_t count = size_t(width) * height;
  // A maximum of 255 means one byte per sample, so the rest of the file must be exactly width *
  // height * depth bytes. For the 37x23 picture with three samples that is 2553; one byte more or
  // less makes the result empty instead of shifted.
  if (maxval != 255 || depth < 1 || depth > 4 ||
      size_t(pam.data() + pam.size() - p) != count * depth) {
    return {};
  }
  kxtest::Rgba out;
  out.width = width;
  out.height = height;
  out.hasAlpha = depth == 2 || depth == 4;
  // The depth decides the layout: 1 is grey, 2 grey with alpha, 3 RGB and 4 RGBA. Grey is repeated
  // into three channels and missing alpha becomes 255, while hasAlpha remembers whether that value
  // came from the file.
  for (size_t i = 0; i < count; ++i, p += depth) {
    if (depth <= 2) out.pixels.insert(out.pixels.end(), {p[0], p[0], p[0], depth == 2 ? p[1] : BYTE(255)});
    else out.pixels.insert(out.pixels.end(), {p[0], p[1], p[2], depth == 4 ? p[3] : BYTE(255)});
  }
  return out;
}

// Top-down RGBA8 as ImageMagick, netpbm or PIL decode `path`; empty on failure.
kxtest::Rgba magickRgba(const std::string &path) {
  // The decoding lands next to the input with a suffix of its own, so results of different tools
  // for one file do not overwrite each other. The directory of path must therefore be writable.
  std::string out = path + ".im.pam";
  if (kxtest::run("convert '" + path + "' -depth 8 PAM:'" + out + "' 2>/dev/null") != 0) return {};
  return readPam(out);
}
kxtest::Rgba netpbmRgba(const std::string &path) {
  std::string out = path + ".netpbm.pam";
  // bmptopnm may write bitmap, grey or colour output; ppmtoppm turns any of these into PPM, and
  // pamtopam gives the PAM header that readPam expects. The shell reports the status of the last
  // command, so a failure further up shows as missing or unreadable output, which readPam turns
  // into an empty result.
  if (kxtest::run("bmptopnm '" + path + "' 2>/dev/null | ppmtoppm | pamtopam > '" + out +
                  "' 2>/dev/null") != 0) {
    return {};
  }
  return readPam(out);
}
kxtest::Rgba pilRgba(const std::string &path) {
  kxtest::Rgba out;
  return kxtest::pilRgba(path, &out) ? out : kxtest::Rgba{};
}

// A 37x23 colour picture (odd width, so rows carry padding) as binary PPM.
std::string writeSourcePicture(const std::string &dir) {
  // A 24-bit row is 111 bytes plus 1 of padding, an 8-bit row 37 plus 3 and a 16-bit row 74 plus
  // 2. The odd height keeps a flipped picture from matching by symmetry of size alone.
  const int w = 37, h = 23;
  std::string header = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  Bytes b(header.begin(), header.end());
  for (int y = 0; y < h; ++y) {
    // Red follows x, green follows y and blue follows both, so mirrored, flipped or
    // channel-swapped decodings differ from this one. Red and green stay below 256; blue peaks at
    // 58 * 5 = 290 and wraps to 34.
    for (int x = 0; x < w; ++x) b.insert(b.end(), {BYTE(x * 7), BYTE(y * 11), BYTE((x + y) * 5)});
  }
  std::string path = dir + "/source.ppm";
  kxtest::writeFile(path, b);
  return path;
}

// ---- Fixtures from ImageMagick and PIL ------------------------------------------------------

enum class Tool { Magick, Pil, Netpbm };

// The name serves as file name and, unchanged, as test name, so it may hold letters, digits and
// underscores only. bpp is the depth of the loaded bitmap.
struct ToolCase {
  const char *name;
  Tool tool;
  // convert options and output prefix; the PIL conversion expression; or, for
  // netpbm, the pnmquant colour count (0: none) and the ppmtobmp options
  const char *args;
  unsigned bpp;
  bool alpha;  // the file carries alpha, so our bitmap must be transparent
};

// The trailing space is needed, as make() joins this directly with the rest of the arguments.
const char kHalfAlpha[] = "-alpha set -channel A -evaluate set 50% +channel ";

// A leading '@' in the ImageMagick arguments asks for half-transparent alpha: make() replaces it
// with kHalfAlpha. The output prefix has to come last there, because the quoted path is appended
// to it without a space.
const ToolCase kToolCases[] = {
    {"im_1bit", Tool::Magick, "-colors 2 -type Palette BMP3:", 1, false},
    {"im_4bit", Tool::Magick, "-colors 16 -compress None BMP3:", 4, false},
    {"im_8bit", Tool::Magick, "-colors 200 -compress None BMP3:", 8, false},
    {"im_8bit_rle", Tool::Magick, "-colors 200 -compress RLE BMP3:", 8, false},
    {"im_16bit_555_v5", Tool::Magick, "-define bmp:subtype=RGB555 BMP:", 16, false},
    {"im_16bit_565_v5", Tool::Magick, "-define bmp:subtype=RGB565 BMP:", 16, false},
    {"im_24bit", Tool::Magick, "-type TrueColor BMP3:", 24, false},
    {"im_24bit_v5", Tool::Magick, "-type TrueColor BMP:", 24, false},
    {"im_32bit_alpha", Tool::Magick, "@-define bmp3:alpha=true BMP3:", 32, true},
    {"im_32bit_v5_bitfields", Tool::Magick, "@BMP:", 32, true},
    {"im_os2_1bit", Tool::Magick, "-colors 2 -type Palette BMP2:", 1, false},
    {"im_os2_8bit", Tool::Magick, "-colors 200 BMP2:", 8, false},
    {"im_os2_24bit", Tool::Magick, "-type TrueColor BMP2:", 24, false},
    {"netpbm_1bit", Tool::Netpbm, "2 -windows -bpp=1", 1, false},
    {"netpbm_4bit", Tool::Netpbm, "16 -windows -bpp=4", 4, false},
    {"netpbm_8bit", Tool::Netpbm, "200 -windows -bpp=8", 8, false},
    {"netpbm_24bit", Tool::Netpbm, "0 -windows -bpp=24", 24, false},
    {"netpbm_os2_8bit", Tool::Netpbm, "200 -os2 -bpp=8", 8, false},
    {"netpbm_os2_24bit", Tool::Netpbm, "0 -os2 -bpp=24", 24, false},
    {"pil_1", Tool::Pil, "im.convert('1')", 1, false},
    {"pil_L", Tool::Pil, "im.convert('L')", 8, false},
    {"pil_P", Tool::Pil, "im.quantize(100)", 8, false},
    {"pil_RGB", Tool::Pil, "im", 24, false},
    {"pil_RGBA", Tool::Pil,
     "(lambda a: (a.putalpha(Image.linear_gradient('L').resize(a.size)), a)[1])(im.convert('RGBA'))",
     32, true},  // PIL itself reads the fourth byte of 32-bit files as padding
};

class BmpToolFixture : public ::testing::TestWithParam<ToolCase> {
 protected:
  // Writes the fixture and its reference decoding; false (test skipped) without the tool.
  bool make(std::string &path, kxtest::Rgba &reference) {
    const ToolCase &c = GetParam();
    std::string dir = kxtest::scratchDir();
    std::string source = writeSourcePicture(dir);
    path = dir + "/" + c.name + ".bmp";
    if (c.tool == Tool::Magick) {
      // A missing tool returns before any failure is recorded, so the test is skipped and not
      // failed. A tool that is present but fails does record a failure.
      if (!haveMagick()) return false;
      std::string args = c.args;
      if (args[0] == '@') args = kHalfAlpha + args.substr(1);
      // The shell joins the prefix and the quoted path into one word, such as
      // BMP3:'/dir/im_1bit.bmp', which forces the format version whatever the file extension says.
      std::string cmd = "convert '" + source + "' " + args + "'" + path + "'";
      // EXPECT is used because the fatal ASSERT macros need a function returning void, and this
      // one returns bool.
      EXPECT_EQ(kxtest::run(cmd), 0) << cmd;
      reference = magickRgba(path);
    } else if (c.tool == Tool::Netpbm) {
      if (!kxtest::haveTool("ppmtobmp") || !kxtest::haveTool("bmptopnm")) return false;
      std::string args = c.args;
      // The first word is the colour count and everything behind the first space goes to ppmtobmp:
      // "16 -windows -bpp=4" gives "16" and "-windows -bpp=4". A count of 0 passes the picture
      // through unquantised, as the 24-bit cases need.
      std::string colours = args.substr(0, args.find(' '));
      std::string input = colours == "0" ? "cat '" + source + "'"
                                         : "pnmquant " + colours + " '" + source + "' 2>/dev/null";
      std::string cmd = input + " | ppmtobmp " + args.substr(args.find(' ') + 1) + " > '" + path +
                        "' 2>/dev/null";
      EXPECT_EQ(kxtest::run(cmd), 0) << cmd;
      reference = netpbmRgba(path);
    } else {
      if (pilPython().empty()) return false;
      // The script is later put between double quotes for the shell, so the expressions in the
      // table may use single quotes but no double ones.
      std::string script = "from PIL import Image; im=Image.open('" + source + "'); (" + c.args +
                           ").save('" + path + "')";
      EXPECT_EQ(kxtest::run(pilPython() + " -c \"" + script + "\""), 0) << script;
      reference = pilRgba(path);
    }
    // If the tool ran but its reference is empty, the failure is recorded here and false is
    // returned. The caller then skips the rest, and googletest still counts the test as failed.
    EXPECT_FALSE(reference.pixels.empty());
    return !reference.pixels.empty();
  }
  // Widening 5 or 6 bits to 8 may differ by one between readers: a 5-bit 3 becomes 25 by rounding
  // 24.68, but 24 by repeating its top bits. At other depths the samples are whole bytes or
  // palette entries and must match exactly.
  int tolerance() const { return GetParam().bpp == 16 ? 1 : 0; }
};

TEST_P(BmpToolFixture, DecodesLikeTheToolThroughEveryStream) {
  std::string path;
  kxtest::Rgba reference;
  if (!make(path, reference)) GTEST_SKIP() << "tool not installed";
  for (Via via : kAllWays) {
    // A fresh log for each stream keeps one load's messages from being counted against the next.
    MessageLog log;
    Bitmap dib = loadVia(via, path);
    ASSERT_TRUE(dib) << name(via);
    EXPECT_TRUE(log.entries().empty());
    EXPECT_EQ(Kestrix_GetBPP(dib.get()), GetParam().bpp);
    EXPECT_EQ(Kestrix_GetWidth(dib.get()), 37u);
    EXPECT_EQ(Kestrix_GetHeight(dib.get()), 23u);
    kxtest::Rgba ours = kxtest::toRgba(dib.get());
    // Alpha is compared only where both sides carry it: ours must, where the file has it.
    EXPECT_EQ(ours.hasAlpha, GetParam().alpha) << name(via);
    // firstDifference gives an empty string for equal pictures; otherwise the failure output shows
    // the text it returns.
    EXPECT_EQ(kxtest::firstDifference(ours, reference, tolerance()), "") << name(via);
  }
}

TEST_P(BmpToolFixture, HeaderOnlyLoadMatchesFullLoad) {
  std::string path;
  kxtest::Rgba reference;
  if (!make(path, reference)) GTEST_SKIP() << "tool not installed";
  Bitmap full = loadVia(Via::File, path);
  // The two loads deliberately use different streams, so the header fields must agree whatever the
  // source is.
  Bitmap head = loadVia(Via::Memory, path, LOAD_NOPIXELS);
  ASSERT_TRUE(full && head);
  EXPECT_FALSE(Kestrix_HasPixels(head.get()));
  // The whole header is compared, so a header-only load has to settle on the same depth, size and
  // resolution as a load that has seen the pixels.
  EXPECT_EQ(0, std::memcmp(Kestrix_GetInfoHeader(full.get()), Kestrix_GetInfoHeader(head.get()),
                           sizeof(BITMAPINFOHEADER)));
  // Bitmaps without a palette report 0 colours, which skips the comparison.
  if (unsigned colours = Kestrix_GetColorsUsed(full.get())) {
    EXPECT_EQ(0, std::memcmp(Kestrix_GetPalette(full.get()), Kestrix_GetPalette(head.get()),
                             colours * sizeof(RGBQUAD)));
  }
  EXPECT_EQ(Kestrix_GetRedMask(full.get()), Kestrix_GetRedMask(head.get()));
  EXPECT_EQ(Kestrix_GetGreenMask(full.get()), Kestrix_GetGreenMask(head.get()));
  EXPECT_EQ(Kestrix_GetBlueMask(full.get()), Kestrix_GetBlueMask(head.get()));
  // Transparency depends on the alpha bytes, and none were read, so even files that carry alpha
  // answer false here.
  EXPECT_FALSE(Kestrix_IsTransparent(head.get()));
}

// What we save from the tool's file, the tool itself and ImageMagick decode as the original.
TEST_P(BmpToolFixture, ToolsReadOurOutputBack) {
  std::string path;
  kxtest::Rgba reference;
  if (!make(path, reference)) GTEST_SKIP() << "tool not installed";
  Bitmap dib = loadVia(Via::File, path);
  ASSERT_TRUE(dib);
  // The first reader is the tool that wrote the fixture, so the comparison with its own reference
  // is like for like. ImageMagick joins as a second reader for files of the other tools, if
  // installed.
  std::vector<std::pair<const char *, kxtest::Rgba (*)(const std::string &)>> readers = {
      {GetParam().tool == Tool::Pil ? "PIL" : GetParam().tool == Tool::Netpbm ? "netpbm" : "ImageMagick",
       GetParam().tool == Tool::Pil ? pilRgba : GetParam().tool == Tool::Netpbm ? netpbmRgba : magickRgba}};
  if (GetParam().tool != Tool::Magick && haveMagick()) readers.push_back({"ImageMagick", magickRgba});
  std::vector<int> flagSets = {BMP_DEFAULT};
  // RLE8 applies to 8-bit pictures only, so the flag is tried at that depth alone.
  if (GetParam().bpp == 8) flagSets.push_back(BMP_SAVE_RLE8);
  for (int flags : flagSets) {
    // The flags are part of the name, so each save and the decodings derived from its name get
    // files of their own.
    std::string out = path + ".ours" + std::to_string(flags) + ".bmp";
    ASSERT_TRUE(Kestrix_Save(KXF_BMP, dib.get(), out.c_str(), flags));
    for (const auto &reader : readers) {
      EXPECT_EQ(kxtest::firstDifference(reader.second(out), reference, tolerance()), "")
          << reader.first << ", flags " << flags;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Tools, BmpToolFixture, ::testing::ValuesIn(kToolCases),
                         [](const ::testing::TestParamInfo<ToolCase> &i) { return i.param.name; });

// ---- Round trips at every depth -----------------------------------------------------------------

struct DepthCase {
  const char *name;
  unsigned bpp;
  // Red, green, blue. Depths with a palette pass zeros and are not checked for masks.
  unsigned masks[3];
  int flags;
  DWORD compression;  // what the saved header must say
};

// Compression 0 is uncompressed, 1 is RLE8 and 3 means bit fields. The RLE8 flag on a 4-bit bitmap
// must be ignored and give 0, not fail the save, and 16-bit files name their masks for both 5-5-5
// and 5-6-5.
const DepthCase kDepths[] = {
    {"bpp1", 1, {0, 0, 0}, 0, 0},
    {"bpp4", 4, {0, 0, 0}, 0, 0},
    {"bpp8", 8, {0, 0, 0}, 0, 0},
    {"bpp8_rle8", 8, {0, 0, 0}, BMP_SAVE_RLE8, 1},
    {"bpp4_rle8_flag_ignored", 4, {0, 0, 0}, BMP_SAVE_RLE8, 0},
    {"bpp16_555", 16, {KX16BIT_555_RED_MASK, KX16BIT_555_GREEN_MASK, KX16BIT_555_BLUE_MASK}, 0, 3},
    {"bpp16_565", 16, {KX16BIT_565_RED_MASK, KX16BIT_565_GREEN_MASK, KX16BIT_565_BLUE_MASK}, 0, 3},
    {"bpp24", 24, {0xFF0000, 0x00FF00, 0x0000FF}, 0, 0},
    {"bpp32", 32, {0xFF0000, 0x00FF00, 0x0000FF}, 0, 0},
};

class BmpRoundTrip : public ::testing::TestWithParam<DepthCase> {};

TEST_P(BmpRoundTrip, EveryStreamKeepsPixelsPaletteMasksAndResolution) {
  const DepthCase &c = GetParam();
  // A width of 29 leaves padding at most depths: 3 bytes at 8 bits, 2 at 16 and 1 at 24, and a
  // partly used last byte at 1 and 4 bits.
  Bitmap src(Kestrix_Allocate(29, 7, int(c.bpp), c.masks[0], c.masks[1], c.masks[2]));
  ASSERT_TRUE(src);
  kxtest::fillPattern(src.get(), c.bpp);
  if (c.bpp == 8) {
    // Some runs, so RLE8 has something to encode besides literals.
    for (unsigned y = 0; y < 7; y += 2) std::memset(Kestrix_GetScanLine(src.get(), int(y)), y, 20);
  }
  if (c.bpp <= 8) {
    RGBQUAD *pal = Kestrix_GetPalette(src.get());
    for (unsigned i = 0; i < Kestrix_GetColorsUsed(src.get()); ++i) {
      // The three channels follow different steps, so swapped channels or shifted entries do not
      // compare equal.
      pal[i] = {BYTE(i * 3), BYTE(i * 5 + 1), BYTE(255 - i), 0};
    }
  }
  // The two values differ, so an exchange of the horizontal and vertical resolution is noticed.
  Kestrix_SetDotsPerMeterX(src.get(), 3937);
  Kestrix_SetDotsPerMeterY(src.get(), 1181);
  std::string dir = kxtest::scratchDir();
  for (Via via : kAllWays) {
    std::string path = dir + "/" + name(via) + ".bmp";
    ASSERT_TRUE(saveVia(via, src.get(), path, c.flags)) << name(via);
    Bytes file = kxtest::readFile(path);
    ASSERT_GE(file.size(), 54u);
    EXPECT_EQ(get32(file, 30), c.compression);
    // The offset is 54 bytes of headers plus a full palette or three masks: 62 at 1 bit, 118 at 4
    // bits, 1078 at 8 bits, 66 at 16 bits and 54 at 24 and 32. The palette is written in full even
    // if few colours are used.
    DWORD offBits = 54 + 4 * (c.bpp <= 8 ? (1u << c.bpp) : 0) + (c.bpp == 16 ? 12 : 0);
    EXPECT_EQ(get32(file, 10), offBits);
    // The header tells the real sizes, compressed or not.
    EXPECT_EQ(get32(file, 2), file.size());
    // For RLE8 the size of the pixel data cannot be worked out from width and height, so offset 34
    // has to hold what was really written.
    if (c.compression == 1) {
      EXPECT_EQ(get32(file, 34), file.size() - offBits);
    }
    // Each saved file is loaded through every stream, which gives nine pairs per depth; a fault in
    // one stream's reader or writer shows in the names of the failing pairs.
    for (Via back : kAllWays) {
      Bitmap dib = loadVia(back, path);
      ASSERT_TRUE(dib) << name(via) << " -> " << name(back);
      EXPECT_TRUE(kxtest::samePixels(src.get(), dib.get())) << name(via) << " -> " << name(back);
      EXPECT_EQ(Kestrix_GetDotsPerMeterX(dib.get()), 3937u);
      EXPECT_EQ(Kestrix_GetDotsPerMeterY(dib.get()), 1181u);
      if (c.bpp <= 8) {
        EXPECT_EQ(0, std::memcmp(Kestrix_GetPalette(src.get()), Kestrix_GetPalette(dib.get()),
                                 Kestrix_GetColorsUsed(src.get()) * sizeof(RGBQUAD)));
      } else {
        EXPECT_EQ(Kestrix_GetRedMask(dib.get()), c.masks[0]);
        EXPECT_EQ(Kestrix_GetGreenMask(dib.get()), c.masks[1]);
        EXPECT_EQ(Kestrix_GetBlueMask(dib.get()), c.masks[2]);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Depths, BmpRoundTrip, ::testing::ValuesIn(kDepths),
                         [](const ::testing::TestParamInfo<DepthCase> &i) { return i.param.name; });

// Regression: 16-bit bitmaps with other masks were saved with those masks (zeros
// here) although the pixels are read back as 5-5-5.
TEST(BmpSave, SixteenBitsWithoutStandardMasksWritesFiveFiveFiveMasks) {
  // Zero stands for a bitmap without masks, 0x0F00 for a 4-4-4 layout; neither is a standard one.
  // The pixel words themselves must be stored unchanged, which the comparison after reloading
  // confirms.
  for (unsigned r : {0u, 0x0F00u}) {
    Bitmap src(Kestrix_Allocate(5, 3, 16, r, r ? 0x00F0 : 0, r ? 0x000F : 0));
    ASSERT_TRUE(src);
    kxtest::fillPattern(src.get());
    VecStream out;
    ASSERT_TRUE(Kestrix_SaveToHandle(KXF_BMP, src.get(), &kVecIO, &out, 0));
    // The masks sit right behind the 40-byte header, at 54, 58 and 62, in the order red, green,
    // blue.
    EXPECT_EQ(get32(out.data, 54), DWORD(KX16BIT_555_RED_MASK));
    EXPECT_EQ(get32(out.data, 58), DWORD(KX16BIT_555_GREEN_MASK));
    EXPECT_EQ(get32(out.data, 62), DWORD(KX16BIT_555_BLUE_MASK));
    Bitmap back = loadBytes(out.data);
    ASSERT_TRUE(back);
    EXPECT_TRUE(kxtest::samePixels(src.get(), back.get()));
  }
}

// Regression: a write that fails or comes up short must fail the save, at every point.
TEST(BmpSave, EveryFailedOrShortWriteFailsTheSave) {
  for (int flags : {BMP_DEFAULT, BMP_SAVE_RLE8}) {
    for (unsigned bpp : {8u, 16u}) {
      Bitmap src(Kestrix_Allocate(9, 4, int(bpp), 0, 0, 0));
      kxtest::fillPattern(src.get());
      VecStream whole;
      // The complete save comes first to find the number of bytes, which sets the range of limits
      // below.
      ASSERT_TRUE(Kestrix_SaveToHandle(KXF_BMP, src.get(), &kVecIO, &whole, flags));
      // The limits run from 0, where the very first write fails, to one byte short of the whole
      // file, where only the last one does. That puts the failure into headers, palette, masks and
      // pixel data in turn.
      for (size_t limit = 0; limit < whole.data.size(); ++limit) {
        VecStream cut;
        cut.limit = limit;
        EXPECT_FALSE(Kestrix_SaveToHandle(KXF_BMP, src.get(), &kVecIO, &cut, flags))
            << "bpp " << bpp << " flags " << flags << " limit " << limit;
      }
    }
  }
}

TEST(BmpSave, RefusesWhatItCannotWrite) {
  // 32 bits is a depth the codec can export, so refusing this bitmap must rest on its pixel type,
  // not on the depth.
  Bitmap floats(Kestrix_AllocateT(KXT_FLOAT, 4, 4, 32, 0, 0, 0));
  ASSERT_TRUE(floats);
  VecStream out;
  EXPECT_FALSE(Kestrix_SaveToHandle(KXF_BMP, floats.get(), &kVecIO, &out, 0));
  EXPECT_FALSE(Kestrix_SaveToHandle(KXF_BMP, nullptr, &kVecIO, &out, 0));
  Bitmap ok(Kestrix_Allocate(4, 4, 24, 0, 0, 0));
  // The bitmap is valid here, so the missing handle is the only reason left for the save to fail.
  EXPECT_FALSE(Kestrix_SaveToHandle(KXF_BMP, ok.get(), &kVecIO, nullptr, 0));
}

// ---- RLE8 encoder ----------------------------------------------------------------------------

struct EncodeCase {
  const char *name;
  Bytes row;
  Bytes expected;  // the row's codes, end-of-line included
};

// Needed because Bytes{5, 7} would be a list of the two values 5 and 7, not five sevens.
Bytes repeat(size_t n, BYTE v) { return Bytes(n, v); }

TEST(BmpRle8Encoder, EmitsRunsLiteralsAndPairs) {
  Bytes six = {1, 2, 3, 4, 5, 6};
  // In RLE8 a pair (n, v) repeats v n times, and a 0 followed by 3 or more announces that many
  // literal bytes, padded to an even count. After a 0 the values 0, 1 and 2 mean end of line, end
  // of bitmap and a move, so one or two literals cannot be written that way and become (1, 1), (1,
  // 2). A run ends at 255, which splits 600 into 255, 255 and 90.
  const EncodeCase cases[] = {
      {"run of 5", repeat(5, 7), {5, 7, 0, 0}},
      {"600 equal pixels: runs of at most 255", repeat(600, 9), {255, 9, 255, 9, 90, 9, 0, 0}},
      {"three equal between different ones stay literal", {1, 2, 2, 2, 3}, {0, 5, 1, 2, 2, 2, 3, 0, 0, 0}},
      {"one and two literals go as runs of one", {1, 2, 5, 5, 5, 5}, {1, 1, 1, 2, 4, 5, 0, 0}},
      {"even literal has no pad", six, {0, 6, 1, 2, 3, 4, 5, 6, 0, 0}},
  };
  for (const EncodeCase &c : cases) {
    Bitmap dib(Kestrix_Allocate(int(c.row.size()), 1, 8, 0, 0, 0));
    std::memcpy(Kestrix_GetScanLine(dib.get(), 0), c.row.data(), c.row.size());
    VecStream out;
    ASSERT_TRUE(Kestrix_SaveToHandle(KXF_BMP, dib.get(), &kVecIO, &out, BMP_SAVE_RLE8)) << c.name;
    // The codes start behind 54 bytes of headers and a palette of 256 four-byte entries.
    Bytes codes(out.data.begin() + 54 + 1024, out.data.end());
    Bytes expected = c.expected;
    // The table lists the codes of the row alone; the end-of-bitmap code that closes the file is
    // the same for each case and added here.
    expected.insert(expected.end(), {0, 1});
    EXPECT_EQ(codes, expected) << c.name;
  }
}

// Regression: a pair or triple joining a nearly full literal buffer overran it.
// Every absolute run must stay within 254 bytes and the row must decode intact.
TEST(BmpRle8Encoder, LiteralBufferLimitHoldsWhereRunsJoinIt) {
  // The widths lie on both sides of the 254-byte limit, and 520 leaves room for more than two full
  // literals in a row.
  for (unsigned width : {254u, 255u, 256u, 258u, 300u, 520u}) {
    // The run starts between 248 and 257, before, at and after the point where the literal is
    // full. The check uses 3 for both run lengths, so the longer one also stays inside the row.
    for (unsigned at = 248; at < 258 && at + 3 <= width; ++at) {
      for (unsigned runLength : {2u, 3u}) {
        Bitmap dib(Kestrix_Allocate(int(width), 2, 8, 0, 0, 0));
        for (unsigned y = 0; y < 2; ++y) {
          BYTE *row = Kestrix_GetScanLine(dib.get(), int(y));
          for (unsigned x = 0; x < width; ++x) row[x] = BYTE(x * 2 + y);  // no two neighbours equal
          // A pair or triple is short enough to be joined to the literal around it. At 248 in row
          // 0 the pixel before it is 247 * 2 = 494, which wraps to 0xEE as well, so the run is one
          // longer there.
          std::memset(row + at, 0xEE, runLength);
        }
        VecStream out;
        ASSERT_TRUE(Kestrix_SaveToHandle(KXF_BMP, dib.get(), &kVecIO, &out, BMP_SAVE_RLE8));
        for (size_t i = 54 + 1024; i + 1 < out.data.size();) {
          BYTE n = out.data[i], e = out.data[i + 1];
          // Walks code by code: a literal of 5 takes 2 + 5 bytes and a pad, 8 in all, while runs,
          // end of line and end of bitmap take 2. A move code would take 4 bytes, so the walk
          // relies on the encoder writing none.
          if (n == 0 && e >= 3) {
            // 254 is the largest even count a byte can hold, so full literals need no pad.
            ASSERT_LE(e, 254) << "width " << width << " at " << at;
            i += 2 + e + (e & 1);
          } else {
            i += 2;
          }
        }
        Bitmap back = loadBytes(out.data);
        ASSERT_TRUE(back);
        EXPECT_TRUE(kxtest::samePixels(dib.get(), back.get())) << "width " << width << " at " << at;
      }
    }
  }
}

// ---- RLE decoders --------------------------------------------------------------------------

struct RleCase {
  // The name also becomes the test name through caseName. Either rows or error is filled: a null
  // error means the load must succeed without a message.
  const char *name;
  unsigned bpp;
  DWORD compression;
  int width, height;
  Bytes data;
  std::vector<Bytes> rows;  // expected indices, bottom row first; empty when the load fails
  const char *error;
};

// In these cases RLE8 cuts a run at the row end, while RLE4 carries it on: (5, 0x12) at width 3
// gives 1 2 1 in the first row and 2 1 in the second. A move (0, 2, 1, 1) goes one pixel right and
// one row up. Pixels that no code reaches are expected to be 0.
const RleCase kRleCases[] = {
    {"rle8 run clipped at the row end", 8, 1, 4, 2, {6, 5, 0, 0, 2, 7, 0, 1}, {{5, 5, 5, 5}, {7, 7, 0, 0}}, nullptr},
    // Regression: the clipped bytes were left in the stream and read as codes.
    {"rle8 clipped absolute run consumes its bytes", 8, 1, 4, 2,
     {0, 6, 1, 2, 3, 4, 5, 6, 0, 0, 4, 9, 0, 1}, {{1, 2, 3, 4}, {9, 9, 9, 9}}, nullptr},
    {"rle8 clipped odd absolute run consumes its pad", 8, 1, 4, 2,
     {0, 5, 1, 2, 3, 4, 5, 0, 0, 0, 4, 9, 0, 1}, {{1, 2, 3, 4}, {9, 9, 9, 9}}, nullptr},
    {"rle8 delta", 8, 1, 4, 2, {0, 2, 1, 1, 2, 3, 0, 1}, {{0, 0, 0, 0}, {0, 3, 3, 0}}, nullptr},
    {"rle8 without end code ends at a run above the image", 8, 1, 4, 2,
     {4, 1, 0, 0, 4, 2, 0, 0, 1, 3}, {{1, 1, 1, 1}, {2, 2, 2, 2}}, nullptr},
    {"rle8 delta and runs far outside the image", 8, 1, 4, 2,
     {0, 2, 255, 0, 9, 1, 0, 2, 0, 255, 0, 3, 1, 2, 3, 0}, {{0, 0, 0, 0}, {0, 0, 0, 0}}, nullptr},
    {"rle8 early end code leaves the rest as allocated", 8, 1, 4, 2, {2, 8, 0, 1},
     {{8, 8, 0, 0}, {0, 0, 0, 0}}, nullptr},
    {"rle8 stream that stops early", 8, 1, 4, 2, {4, 1, 0, 0, 4, 2}, {},
     "Error encountered while decoding RLE8 BMP data"},
    {"rle8 absolute run cut short", 8, 1, 4, 2, {0, 4, 1, 2}, {},
     "Error encountered while decoding RLE8 BMP data"},
    {"rle4 run continues on the next row", 4, 2, 3, 2, {5, 0x12, 0, 1}, {{1, 2, 1}, {2, 1, 0}}, nullptr},
    {"rle4 absolute run of 3 takes 2 bytes and no pad", 4, 2, 3, 2, {0, 3, 0x12, 0x30, 2, 0x45, 0, 1},
     {{1, 2, 3}, {4, 5, 0}}, nullptr},
    {"rle4 absolute run of 5 takes 3 bytes and a pad", 4, 2, 3, 2,
     {0, 5, 0x12, 0x34, 0x50, 0x00, 1, 0x60, 0, 1}, {{1, 2, 3}, {4, 5, 6}}, nullptr},
    {"rle4 end of line mid-row", 4, 2, 3, 2, {1, 0x70, 0, 0, 2, 0x89, 0, 1}, {{7, 0, 0}, {8, 9, 0}}, nullptr},
    {"rle4 delta outside the image", 4, 2, 3, 2, {1, 0x50, 0, 2, 255, 255, 3, 0x11}, {{5, 0, 0}, {0, 0, 0}}, nullptr},
    {"rle4 absolute run clipped at the image end", 4, 2, 3, 1, {0, 6, 0x12, 0x34, 0x56, 0}, {{1, 2, 3}}, nullptr},
    {"rle4 stream that stops early", 4, 2, 3, 2, {0, 3, 0x12}, {},
     "Error encountered while decoding RLE4 BMP data"},
    // Regression: the decoder was chosen by the compression field alone.
    {"rle8 in a 4-bit file", 4, 1, 4, 2, {8, 1, 0, 1}, {}, "Unsupported compression type"},
    {"rle8 in a 1-bit file", 1, 1, 4, 2, {8, 1, 0, 1}, {}, "Unsupported compression type"},
    {"rle4 in an 8-bit file", 8, 2, 4, 2, {8, 0x11, 0, 1}, {}, "Unsupported compression type"},
    {"rle8 in a 24-bit file", 24, 1, 4, 2, {8, 1, 0, 1}, {}, "Unsupported compression type"},
};

class BmpRle : public ::testing::TestWithParam<RleCase> {};

TEST_P(BmpRle, DecodesOrFailsWithOneMessage) {
  const RleCase &c = GetParam();
  WinBmp f;
  f.width = c.width;
  f.height = c.height;
  f.bpp = c.bpp;
  f.compression = c.compression;
  // The 24-bit case has no palette; without this check the shift would ask for 2^24 entries.
  if (c.bpp <= 8) f.palette = greyRamp(1u << c.bpp);
  f.pixels = c.data;
  MessageLog log;
  Bitmap dib = loadBytes(f.build());
  // Failing cases end here, as there is no bitmap to read rows from.
  if (c.error) {
    EXPECT_FALSE(dib);
    expectOneMessage(log, c.error);
    return;
  }
  ASSERT_TRUE(dib);
  EXPECT_TRUE(log.entries().empty());
  for (unsigned y = 0; y < c.rows.size(); ++y) {
    Bytes got;
    // Reading through the index accessor lets 4-bit and 8-bit cases share the same expected rows,
    // one byte per pixel.
    for (unsigned x = 0; x < unsigned(c.width); ++x) got.push_back(BYTE(indexAt(dib.get(), x, y)));
    EXPECT_EQ(got, c.rows[y]) << "row " << y;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BmpRle, ::testing::ValuesIn(kRleCases),
                         caseName<RleCase>);

// No common tool writes RLE4 but ImageMagick reads it: a longer mixed stream must
// decode alike. (PIL misreads RLE4 absolute runs of odd length, so it is no reference.)
TEST(BmpRle, MixedStreamsDecodeLikeImageMagick) {
  if (!haveMagick()) GTEST_SKIP() << "ImageMagick not installed";
  for (unsigned bpp : {4u, 8u}) {
    WinBmp f;
    f.width = 19;
    f.height = 6;
    f.bpp = bpp;
    f.compression = bpp == 8 ? 1 : 2;
    // With 16 colours a step of 16 spreads the palette over the whole range, so a wrong index
    // gives a clearly different colour.
    f.palette = greyRamp(1u << bpp, bpp == 8 ? 1 : 16);
    unsigned seed = 7;
    // A fixed seed and unsigned arithmetic that wraps make the stream the same in each run, so a
    // failure can be repeated. The upper bits are used because the low bits of such a generator
    // repeat after a short period.
    auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    for (int y = 0; y < f.height; ++y) {
      unsigned x = 0;
      while (x < 19) {
        // Lengths go from 1 to 9 but never past the row end: at x = 15 at most 4 remain. Runs that
        // cross a row end are covered by the table above and kept out of this comparison.
        unsigned n = 1 + next() % std::min(19u - x, 9u);
        // A literal needs at least three pixels, since smaller counts after a 0 are control codes.
        if (n >= 3 && next() % 2) {
          f.pixels.insert(f.pixels.end(), {0, BYTE(n)});
          // Two 4-bit pixels share a byte, so 5 pixels take 3 bytes plus a pad, while at 8 bits
          // they take 5 plus a pad. The pad follows the number of bytes, not of pixels.
          unsigned bytes = bpp == 8 ? n : (n + 1) / 2;
          for (unsigned i = 0; i < bytes; ++i) f.pixels.push_back(BYTE(next()));
          if (bytes & 1) f.pixels.push_back(0);
        } else {
          f.pixels.insert(f.pixels.end(), {BYTE(n), BYTE(next())});
        }
        x += n;
      }
      f.pixels.insert(f.pixels.end(), {0, 0});
    }
    f.pixels.insert(f.pixels.end(), {0, 1});
    std::string path = kxtest::scratchDir() + "/mixed.bmp";
    kxtest::writeFile(path, f.build());
    Bitmap dib = loadVia(Via::File, path);
    ASSERT_TRUE(dib);
    kxtest::Rgba reference = magickRgba(path);
    ASSERT_FALSE(reference.pixels.empty());
    EXPECT_EQ(kxtest::firstDifference(kxtest::toRgba(dib.get()), reference), "")
        << "bpp " << bpp;
  }
}

// ---- Header variants -----------------------------------------------------------------------------

TEST(BmpHeaders, BaMagicLoadsLikeBmAndValidates) {
  WinBmp f;
  f.palette = greyRamp(256);
  f.pixels = {1, 2, 3, 4, 5, 6, 7, 8};
  Bytes bm = f.build();
  // Written low byte first, this gives the characters "BA". Everything else in the two files is
  // identical, so any difference in the bitmaps comes from the magic.
  f.magic = 0x4142;
  Bytes ba = f.build();
  Bitmap a = loadBytes(bm), b = loadBytes(ba);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(kxtest::samePixels(a.get(), b.get()));
  kxtest::Memory mem(Kestrix_OpenMemory(ba.data(), DWORD(ba.size())));
  EXPECT_EQ(Kestrix_GetFileTypeFromMemory(mem.get(), 0), KXF_BMP);
  // Half a magic number must not be enough to recognise the format.
  Bytes one = {'B'};
  kxtest::Memory shortMem(Kestrix_OpenMemory(one.data(), 1));
  EXPECT_EQ(Kestrix_GetFileTypeFromMemory(shortMem.get(), 0), KXF_UNKNOWN);
}

TEST(BmpHeaders, ColourCountComesFromClrUsedClampedToTheDepth) {
  struct {
    // A count of 0 stands for the full 256 colours of the depth, 2 is taken literally, and 300 and
    // the largest DWORD are cut to 256.
    DWORD clrUsed;
    unsigned entriesInFile;
  } cases[] = {{0, 256}, {2, 2}, {300, 256}, {0xFFFFFFFF, 256}};
  for (const auto &c : cases) {
    WinBmp f;
    f.clrUsed = c.clrUsed;
    f.palette = greyRamp(c.entriesInFile, 1);
    // Indices stay at 0 and 1, so they are valid even with the palette of two entries. Pixels then
    // start at 54 + 8 = 62, against 1078 for the full palette; a wrong count would read palette
    // bytes as pixels or start too late.
    f.pixels = {0, 1, 1, 0, 1, 1, 0, 0};
    Bytes file = f.build();
    // Leave no gap: the reader must find the pixels by the colour count alone.
    put32(file, 10, 0);
    Bitmap dib = loadBytes(file);
    ASSERT_TRUE(dib) << c.clrUsed;
    RGBQUAD *pal = Kestrix_GetPalette(dib.get());
    EXPECT_EQ(pal[1].rgbBlue, f.palette[1].rgbBlue);
    EXPECT_EQ(pal[1].rgbGreen, f.palette[1].rgbGreen);
    EXPECT_EQ(indexAt(dib.get(), 1, 0), 1u) << c.clrUsed;
    EXPECT_EQ(indexAt(dib.get(), 0, 1), 1u) << c.clrUsed;
  }
}

TEST(BmpHeaders, TopDownRowsLandBottomUp) {
  for (unsigned bpp : {8u, 24u}) {
    WinBmp up;
    up.width = 3;
    up.height = 3;
    up.bpp = bpp;
    if (bpp == 8) up.palette = greyRamp(256);
    // Rows are rounded up to four bytes: three pixels take 3 and become 4 at 8 bits, and 9 become
    // 12 at 24 bits.
    unsigned pitch = (3 * bpp / 8 + 3) & ~3u;
    for (unsigned i = 0; i < 3 * pitch; ++i) up.pixels.push_back(BYTE(i + 1));
    WinBmp down = up;
    // The negative height marks the rows as stored from the top. The copy keeps all other fields,
    // and its rows are then appended in reverse order, so both files describe the same picture.
    down.height = -3;
    down.pixels.clear();
    for (int row = 2; row >= 0; --row) {
      down.pixels.insert(down.pixels.end(), up.pixels.begin() + row * pitch,
                         up.pixels.begin() + (row + 1) * pitch);
    }
    Bitmap a = loadBytes(up.build()), b = loadBytes(down.build());
    ASSERT_TRUE(a && b);
    // The sign is a matter of the file alone; the bitmap reports a positive height.
    EXPECT_EQ(Kestrix_GetHeight(b.get()), 3u);
    EXPECT_TRUE(kxtest::samePixels(a.get(), b.get())) << bpp;
  }
}

// OS/2 v2: 64-byte header, palette entries of 3 or 4 bytes told by the gap before the pixels.
Bytes os2v2File(unsigned entrySize, unsigned colours, const Bytes &pixels) {
  Bytes b(14 + 64);
  put16(b, 0, 0x4D42);
  put32(b, 14, 64);
  put32(b, 18, 4);
  put32(b, 22, 2);
  put16(b, 26, 1);
  put16(b, 28, 8);
  put32(b, 46, colours);
  for (unsigned i = 0; i < colours; ++i) {
    // Entry i is blue i, green 2i and red 3i, so entry 5 must load as 5, 10, 15. Reading with the
    // wrong entry size would mix neighbouring entries.
    b.insert(b.end(), {BYTE(i), BYTE(2 * i), BYTE(3 * i)});
    if (entrySize == 4) b.push_back(0);
  }
  // With 16 colours the pixels start at 78 + 48 = 126 for three-byte entries and at 78 + 64 = 142
  // for four-byte ones. This offset is the only field that tells the two files apart.
  put32(b, 10, DWORD(b.size()));
  b.insert(b.end(), pixels.begin(), pixels.end());
  return b;
}

TEST(BmpHeaders, Os2v2PaletteEntriesOfThreeOrFourBytes) {
  Bytes pixels = {1, 2, 3, 4, 5, 6, 7, 8};
  for (unsigned entry : {3u, 4u}) {
    Bitmap dib = loadBytes(os2v2File(entry, 16, pixels));
    ASSERT_TRUE(dib) << entry;
    RGBQUAD *pal = Kestrix_GetPalette(dib.get());
    EXPECT_EQ(pal[5].rgbBlue, 5);
    EXPECT_EQ(pal[5].rgbGreen, 10);
    EXPECT_EQ(pal[5].rgbRed, 15);
    EXPECT_EQ(indexAt(dib.get(), 0, 0), 1u);
    EXPECT_EQ(indexAt(dib.get(), 3, 1), 8u);
  }
}

// Regression: the OS/2 v2 palette was read at a fixed position from the stream's
// start, so a file embedded behind other data got the wrong colours.
TEST(BmpHeaders, FilesEmbeddedInALargerStreamLoadFromTheirStart) {
  Bytes pixels = {1, 2, 3, 4, 5, 6, 7, 8};
  WinBmp win;
  win.palette = greyRamp(256);
  win.pixels = pixels;
  for (const Bytes &file : {os2v2File(4, 16, pixels), win.build()}) {
    Bitmap alone = loadBytes(file);
    ASSERT_TRUE(alone);
    VecStream s;
    // The leading bytes are neither zero nor a BMP magic, so reading from the stream's start
    // instead of position 100 cannot go unnoticed. Offsets in the file count from its own first
    // byte and have to be added to that position.
    s.data.assign(100, 0xAB);
    s.data.insert(s.data.end(), file.begin(), file.end());
    s.pos = 100;
    Bitmap embedded(Kestrix_LoadFromHandle(KXF_BMP, &kVecIO, &s, 0));
    ASSERT_TRUE(embedded);
    EXPECT_TRUE(kxtest::samePixels(alone.get(), embedded.get()));
    EXPECT_EQ(0, std::memcmp(Kestrix_GetPalette(alone.get()), Kestrix_GetPalette(embedded.get()),
                             256 * sizeof(RGBQUAD)));
  }
}

TEST(BmpHeaders, ResolutionAndAlphaFlag) {
  WinBmp f;
  f.width = 2;
  f.height = 1;
  f.bpp = 32;
  // Bytes 3 and 7 are the alpha of the two pixels. Both being 255 makes the bitmap opaque; one
  // lower value, set below, is enough to make it transparent.
  f.pixels = {1, 2, 3, 255, 4, 5, 6, 255};
  Bitmap opaque = loadBytes(f.build());
  ASSERT_TRUE(opaque);
  EXPECT_EQ(Kestrix_GetDotsPerMeterX(opaque.get()), 3780u);
  EXPECT_EQ(Kestrix_GetDotsPerMeterY(opaque.get()), 2000u);
  EXPECT_FALSE(Kestrix_IsTransparent(opaque.get()));
  f.pixels[7] = 10;
  Bitmap translucent = loadBytes(f.build());
  ASSERT_TRUE(translucent);
  EXPECT_TRUE(Kestrix_IsTransparent(translucent.get()));
  Bitmap head = loadBytes(f.build(), LOAD_NOPIXELS);
  ASSERT_TRUE(head);
  EXPECT_FALSE(Kestrix_HasPixels(head.get()));
  EXPECT_FALSE(Kestrix_IsTransparent(head.get()));
}

// ---- Bit fields and alpha ----------------------------------------------------------------

// One pixel of a 16, 24 or 32-bit file with the given masks, as the bitmap
// holds it afterwards: depth, BGRA bytes, transparency. Expected values are
// each channel's bits scaled to 0..255 with rounding.
struct BitFieldCase {
  // The name becomes the test name. bgra is empty for rows that stay at 16 bits, since those are
  // checked by their masks and the raw word.
  const char *name;
  unsigned bpp;
  DWORD compression;
  DWORD headerSize;
  std::vector<DWORD> masks;  // red, green, blue[, alpha]
  DWORD pixel;
  unsigned loadedBpp;
  std::vector<BYTE> bgra;  // three bytes at 24 bits
  bool transparent;
};

// For 2-3-1, 0x0025 holds red 2 of 3, green 2 of 7 and blue 1 of 1, which round to 170, 73 and
// 255. For 10-10-10-2, blue 512 of 1023 gives 128 and alpha 1 of 3 gives 85. An alpha mask leads
// to 32 bits, and the bitmap counts as transparent if a pixel is below 255.
const BitFieldCase kBitFieldCases[] = {
    {"565 stays 16-bit", 16, 3, 40, {0xF800, 0x07E0, 0x001F}, 0xF81F, 16, {}, false},
    {"555 stays 16-bit", 16, 3, 40, {0x7C00, 0x03E0, 0x001F}, 0x7C1F, 16, {}, false},
    {"444 to 24-bit", 16, 3, 56, {0x0F00, 0x00F0, 0x000F, 0}, 0x0F84, 24, {68, 136, 255}, false},
    {"4444 with alpha to 32-bit", 16, 3, 56, {0x0F00, 0x00F0, 0x000F, 0xF000}, 0x8F84, 32,
     {68, 136, 255, 136}, true},
    {"1555 alpha bit", 16, 3, 56, {0x7C00, 0x03E0, 0x001F, 0x8000}, 0x7C10, 32,
     {132, 0, 255, 0}, true},
    {"alpha bit fields behind a 40-byte header", 16, 6, 40, {0x7C00, 0x03E0, 0x001F, 0x8000},
     0xFC00, 32, {0, 0, 255, 255}, false},
    {"2-3-1 in the low bits", 16, 3, 40, {0x0030, 0x000E, 0x0001}, 0x0025, 24, {255, 73, 170},
     false},
    {"zero masks give black", 16, 3, 40, {0, 0, 0}, 0xFFFF, 24, {0, 0, 0}, false},
    {"11-11-10", 32, 3, 40, {0xFFE00000u, 0x001FFC00, 0x000003FF}, 0xFFE003FFu, 32,
     {255, 0, 255, 255}, false},
    {"10-10-10-2", 32, 3, 56, {0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000u}, 0x7FF00200, 32,
     {128, 0, 255, 85}, true},
    {"x-b-g-r", 32, 3, 40, {0x000000FF, 0x0000FF00, 0x00FF0000}, 0x00102030, 32,
     {0x10, 0x20, 0x30, 255}, false},
    {"8-8-8-8 with alpha in the low byte", 32, 6, 40, {0xFF000000u, 0x00FF0000, 0x0000FF00, 0xFF},
     0x11223380, 32, {0x33, 0x22, 0x11, 0x80}, true},
    {"standard masks with alpha in the fourth byte", 32, 3, 124,
     {0xFF0000, 0xFF00, 0xFF, 0xFF000000u}, 0x40302010, 32, {0x10, 0x20, 0x30, 0x40}, true},
    {"24-bit with reversed masks", 24, 3, 40, {0xFF, 0xFF00, 0xFF0000}, 0x302010, 24,
     {0x30, 0x20, 0x10}, false},
};

class BmpBitFields : public ::testing::TestWithParam<BitFieldCase> {};

TEST_P(BmpBitFields, UnpackToStandardLayouts) {
  const BitFieldCase &c = GetParam();
  WinBmp f;
  f.width = 3;  // odd, so 16 and 24-bit rows carry padding
  f.height = 2;
  f.bpp = c.bpp;
  f.compression = c.compression;
  f.headerSize = c.headerSize;
  f.masks = c.masks;
  // Three pixels take 6, 9 or 12 bytes, and the row becomes 8, 12 or 12.
  const unsigned bytes = c.bpp / 8, pitch = (3 * bytes + 3) & ~3u;
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      for (unsigned i = 0; i < bytes; ++i) f.pixels.push_back(BYTE(c.pixel >> (8 * i)));
    }
    // Fills the row with zero bytes up to its pitch before the next one begins.
    f.pixels.resize(size_t(y + 1) * pitch);
  }
  MessageLog log;
  Bitmap dib = loadBytes(f.build());
  ASSERT_TRUE(dib);
  EXPECT_TRUE(log.entries().empty());
  ASSERT_EQ(Kestrix_GetBPP(dib.get()), c.loadedBpp);
  EXPECT_EQ(Kestrix_IsTransparent(dib.get()) != 0, c.transparent);
  // The depth after loading follows from the masks, not from the bit count alone, so a header-only
  // load has to come to the same choice without seeing a pixel.
  Bitmap head = loadBytes(f.build(), LOAD_NOPIXELS);
  ASSERT_TRUE(head);
  EXPECT_EQ(0, std::memcmp(Kestrix_GetInfoHeader(dib.get()), Kestrix_GetInfoHeader(head.get()),
                           sizeof(BITMAPINFOHEADER)));
  if (c.loadedBpp == 16) {
    EXPECT_EQ(Kestrix_GetRedMask(dib.get()), c.masks[0]);
    EXPECT_EQ(Kestrix_GetGreenMask(dib.get()), c.masks[1]);
    EXPECT_EQ(Kestrix_GetBlueMask(dib.get()), c.masks[2]);
    // Offset 4 is the third pixel of the upper row, so rows read with a wrong pitch would miss it.
    EXPECT_EQ(le16At(Kestrix_GetScanLine(dib.get(), 1) + 4), c.pixel);
    return;
  }
  // Every pixel, padding zeroed, masks of the standard layout.
  EXPECT_EQ(Kestrix_GetRedMask(dib.get()), 0xFF0000u);
  EXPECT_EQ(Kestrix_GetBlueMask(dib.get()), 0xFFu);
  for (int y = 0; y < 2; ++y) {
    const BYTE *line = Kestrix_GetScanLine(dib.get(), y);
    for (int x = 0; x < 3; ++x) {
      // The length of bgra, 3 or 4, is also the distance between pixels in the loaded row.
      EXPECT_EQ(Bytes(line + x * c.bgra.size(), line + (x + 1) * c.bgra.size()), c.bgra)
          << "pixel " << x << "," << y;
    }
    // At 24 bits the three pixels end at byte 9, and the rest of the row must be zero; at 32 bits
    // they end at byte 12.
    for (unsigned i = 3 * c.loadedBpp / 8; i < Kestrix_GetPitch(dib.get()); ++i) {
      EXPECT_EQ(line[i], 0) << "padding byte " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Masks, BmpBitFields, ::testing::ValuesIn(kBitFieldCases),
                         caseName<BitFieldCase>);

// Fourth bytes of 32-bit files: padding when the header declares no alpha and
// they are all zero (opaque, as every other reader shows them), alpha otherwise.
TEST(BmpBitFields, FourthBytesOfThirtyTwoBitFiles) {
  struct Case {
    const char *name;
    DWORD compression, headerSize;
    std::vector<DWORD> masks;
    // The fourth bytes of the two pixels as stored; loadedAlpha is what the bitmap must hold. A
    // single nonzero value makes both count as alpha, so {0, 7} stays {0, 7}, whereas {0, 0}
    // becomes {255, 255} unless the header has an alpha mask.
    BYTE fourth[2];
    BYTE loadedAlpha[2];
    bool transparent;
  } cases[] = {
      {"uncompressed, all zero", 0, 40, {}, {0, 0}, {255, 255}, false},
      {"uncompressed, one value", 0, 40, {}, {0, 7}, {0, 7}, true},
      {"bit fields without alpha, all zero", 3, 40, {0xFF0000, 0xFF00, 0xFF}, {0, 0}, {255, 255}, false},
      {"V5 with a zero alpha mask", 3, 124, {0xFF0000, 0xFF00, 0xFF, 0}, {0, 0}, {255, 255}, false},
      {"V5 alpha mask keeps zero alpha", 3, 124, {0xFF0000, 0xFF00, 0xFF, 0xFF000000u}, {0, 0},
       {0, 0}, true},
  };
  for (const Case &c : cases) {
    WinBmp f;
    f.width = 2;
    f.height = 1;
    f.bpp = 32;
    f.compression = c.compression;
    f.headerSize = c.headerSize;
    f.masks = c.masks;
    f.pixels = {1, 2, 3, c.fourth[0], 4, 5, 6, c.fourth[1]};
    Bitmap dib = loadBytes(f.build());
    ASSERT_TRUE(dib) << c.name;
    const BYTE *line = Kestrix_GetScanLine(dib.get(), 0);
    EXPECT_EQ(Bytes(line, line + 8), Bytes({1, 2, 3, c.loadedAlpha[0], 4, 5, 6, c.loadedAlpha[1]}))
        << c.name;
    EXPECT_EQ(Kestrix_IsTransparent(dib.get()) != 0, c.transparent) << c.name;
  }
}

// ImageMagick writes these layouts and reads them back by their masks.
TEST(BmpBitFields, DecodesImageMagickLayoutsLikeImageMagick) {
  if (!haveMagick()) GTEST_SKIP() << "ImageMagick not installed";
  std::string dir = kxtest::scratchDir();
  std::string source = writeSourcePicture(dir);
  for (const char *args : {"-define bmp:subtype=ARGB4444 BMP:", "-define bmp:subtype=ARGB1555 BMP:",
                           "-define bmp:subtype=RGBA8888 BMP:"}) {
    std::string out = dir + "/layout.bmp";
    std::string cmd = "convert '" + source + "' " + kHalfAlpha + args + "'" + out + "'";
    ASSERT_EQ(kxtest::run(cmd), 0) << cmd;
    Bitmap dib = loadVia(Via::File, out);
    ASSERT_TRUE(dib) << args;
    EXPECT_EQ(Kestrix_GetBPP(dib.get()), 32u) << args;
    kxtest::Rgba reference = magickRgba(out);
    ASSERT_FALSE(reference.pixels.empty());
    // ImageMagick widens 4-bit samples by a shift and 5-bit ones by repeating
    // their top bits, we by rounding: up to 15 and 1 apart.
    const std::string layout = args;
    // The full 4-bit value shows the largest gap: a shift gives 15 * 16 = 240, rounding gives 255.
    // The 8888 layout needs no widening and must match exactly.
    int tolerance = layout.find("4444") != std::string::npos ? 15
                    : layout.find("1555") != std::string::npos ? 1 : 0;
    EXPECT_EQ(kxtest::firstDifference(kxtest::toRgba(dib.get()), reference, tolerance), "") << args;
  }
}

// ---- Hostile headers ---------------------------------------------------------------------------

struct HostileCase {
  const char *name;
  // A function, so that the file is built when its test runs and not while the table is set up.
  std::function<Bytes()> make;
  const char *error;  // null: must load
};

Bytes plain8() {
  WinBmp f;
  f.palette = greyRamp(256);
  f.pixels = {1, 2, 3, 4, 5, 6, 7, 8};
  return f.build();
}
Bytes plain24() {
  WinBmp f;
  f.bpp = 24;
  // Four pixels of three bytes fill a row of 12 without padding, so the whole file is 54 + 24 = 78
  // bytes.
  f.pixels.assign(2 * 12, 0x55);
  return f.build();
}
// Takes the file by value and returns it, so several changes can be nested in one expression. The
// offsets in use are 10 for the pixel start, 14 for the header size, 18 and 22 for width and
// height, 28 for the bit count, 30 for the compression and 46 for the colour count.
Bytes with32(Bytes b, size_t at, DWORD v) {
  put32(b, at, v);
  return b;
}
Bytes with16(Bytes b, size_t at, unsigned v) {
  put16(b, at, v);
  return b;
}

// The expected texts are searched for within the message, so a row may give just part of it.
// Missing pixel data is treated by depth here: the short 8-bit file fails, while the short 24-bit
// file loads and leaves the missing part zero.
const HostileCase kHostile[] = {
    {"bad magic", [] { return with16(plain8(), 0, 0x5858); }, "Invalid magic number"},
    {"empty stream", [] { return Bytes(); }, "Invalid magic number"},
    {"header size 20", [] { return with32(plain8(), 14, 20); }, "unknown bmp subtype with id 20"},
    {"header size huge", [] { return with32(plain8(), 14, 0x7FFFFFFF); }, "unknown bmp subtype"},
    {"bit count 7", [] { return with16(plain8(), 28, 7); }, "Unsupported bit depth 7"},
    {"bit count 0", [] { return with16(plain8(), 28, 0); }, "Unsupported bit depth 0"},
    {"bit count 48", [] { return with16(plain24(), 28, 48); }, "Unsupported bit depth 48"},
    {"8-bit compression 4", [] { return with32(plain8(), 30, 4); }, "Unsupported compression type"},
    {"8-bit bit fields", [] { return with32(plain8(), 30, 3); }, "Unsupported compression type"},
    {"24-bit compression 4", [] { return with32(plain24(), 30, 4); }, "Unsupported compression type"},
    {"dimensions too big to allocate", [] { return with32(with32(plain24(), 18, 0x40000000), 22, 0x40000000); },
     "DIB allocation failed"},
    {"height INT32_MIN", [] { return with32(plain24(), 22, 0x80000000u); }, "DIB allocation failed"},
    {"info header cut", [] { Bytes b = plain8(); b.resize(30); return b; }, "BMP header is truncated"},
    {"file header cut", [] { Bytes b = plain8(); b.resize(9); return b; }, "BMP header is truncated"},
    {"masks cut", [] {
       // Cut at 58, the file keeps 14 + 40 bytes of headers and the first mask, while the other
       // two are missing.
       Bytes b = with32(with16(plain24(), 28, 16), 30, 3);
       b.resize(58);
       return b;
     }, "BMP header is truncated"},
    {"8-bit pixels missing", [] { Bytes b = plain8(); b.resize(b.size() - 3); return b; },
     "Error encountered while decoding BMP data"},
    {"8-bit offBits past the end", [] { return with32(plain8(), 10, 0xFFFFFFF0u); },
     "Error encountered while decoding BMP data"},
    {"24-bit offBits past the end loads zero rows", [] { return with32(plain24(), 10, 0xFFFFFFF0u); }, nullptr},
    {"24-bit pixels short loads", [] { Bytes b = plain24(); b.resize(b.size() - 5); return b; }, nullptr},
    {"os2v2 offBits before its header", [] { return with32(os2v2File(4, 16, Bytes(8, 1)), 10, 20); }, nullptr},
    {"os2v2 colour count huge", [] { return with32(os2v2File(4, 16, Bytes(8, 1)), 46, 0xFFFFFFFF); }, nullptr},
    {"os2v2 24-bit Huffman", [] { return with32(with16(os2v2File(4, 0, Bytes(24, 1)), 28, 24), 30, 3); },
     "Unsupported compression type"},
    {"negative width", [] { return with32(plain24(), 18, DWORD(-4)); }, nullptr},
    // Regression (fuzzing): zero-sized pictures loaded, and later work looped over 2^28 rows.
    {"zero width with a huge top-down height", [] {
       // As a signed value this height is -268435662, a top-down picture of more than 2^28 rows.
       // With a width of 0 it needs no pixel memory, so a check of the allocation size alone would
       // let it pass.
       return with16(with32(with32(plain24(), 18, 0), 22, 0xEFFFFF32u), 28, 32);
     }, "a zero width or height"},
    {"huge width with zero height", [] { return with32(with32(plain8(), 18, 1140851456u), 22, 0); },
     "a zero width or height"},
    {"bit fields of zero", [] {
       WinBmp f;
       f.bpp = 16;
       f.compression = 3;
       f.masks = {0, 0, 0};
       // Two rows of four 16-bit pixels, all bits set. The masks select none of them, and the load
       // must still succeed.
       f.pixels.assign(16, 0xFF);
       return f.build();
     }, nullptr},
};

class BmpHostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(BmpHostile, FailsWithOneMessageOrLoadsAWellDefinedPicture) {
  Bytes file = GetParam().make();
  MessageLog log;
  Bitmap dib = loadBytes(file);
  if (GetParam().error) {
    EXPECT_FALSE(dib);
    expectOneMessage(log, GetParam().error);
  } else {
    ASSERT_TRUE(dib);
    EXPECT_TRUE(log.entries().empty());
    // A file accepted in spite of its header must be a full bitmap, not a header-only one.
    EXPECT_TRUE(Kestrix_HasPixels(dib.get()));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BmpHostile, ::testing::ValuesIn(kHostile),
                         caseName<HostileCase>);

TEST(BmpHostileFiles, ShortRowsOfTrueColourFilesStayZero) {
  Bytes file = plain24();
  // Rows are stored from the bottom, so cutting the last 12 bytes removes row 1 and leaves row 0
  // whole.
  file.resize(file.size() - 12);  // the top row is missing
  Bitmap dib = loadBytes(file);
  ASSERT_TRUE(dib);
  EXPECT_EQ(Kestrix_GetScanLine(dib.get(), 0)[0], 0x55);
  EXPECT_EQ(Kestrix_GetScanLine(dib.get(), 1)[0], 0);
}

// Every prefix of a few fixtures either loads silently or fails with one message.
TEST(BmpHostileFiles, TruncationSweep) {
  std::vector<Bytes> fixtures = {plain8(), plain24(), os2v2File(3, 16, Bytes(8, 2))};
  for (const RleCase &c : kRleCases) {
    // Rows that fail even when complete are left out; what remains is 4-bit and 8-bit, so the
    // palette size below is small.
    if (c.error) continue;
    WinBmp f;
    f.width = c.width;
    f.height = c.height;
    f.bpp = c.bpp;
    f.compression = c.compression;
    f.palette = greyRamp(1u << c.bpp);
    f.pixels = c.data;
    fixtures.push_back(f.build());
  }
  if (haveMagick()) {
    std::string dir = kxtest::scratchDir();
    std::string source = writeSourcePicture(dir);
    for (const char *args : {"-colors 200 -compress RLE BMP3:", "-colors 16 BMP2:",
                             "-define bmp:subtype=RGB565 BMP:"}) {
      std::string out = dir + "/cut.bmp";
      ASSERT_EQ(kxtest::run("convert '" + source + "' " + args + "'" + out + "'"), 0);
      // The bytes are taken into memory at once, as the next round writes to the same path.
      fixtures.push_back(kxtest::readFile(out));
    }
  }
  for (size_t n = 0; n < fixtures.size(); ++n) {
    // From the empty file up to and including the whole one. Whether a given length loads is left
    // open; what is checked is that a bitmap comes without a message and a failure with exactly
    // one.
    for (size_t len = 0; len <= fixtures[n].size(); ++len) {
      Bytes cut(fixtures[n].begin(), fixtures[n].begin() + long(len));
      MessageLog log;
      Bitmap dib = loadBytes(cut);
      EXPECT_EQ(log.entries().size(), dib ? 0u : 1u) << "fixture " << n << " cut at " << len;
    }
  }
}

TEST(BmpCorpus, EveryFileLoadsOrFailsWithOneMessage) {
  std::vector<std::string> files = kxtest::corpusFiles("BMP");
  if (files.empty()) GTEST_SKIP() << "public BMP corpus not present";
  for (const std::string &path : files) {
    MessageLog log;
    Bitmap dib = loadVia(Via::Memory, path);
    if (dib) {
      EXPECT_TRUE(log.entries().empty()) << path;
      Bitmap head = loadVia(Via::Memory, path, LOAD_NOPIXELS);
      ASSERT_TRUE(head) << path;
      // Whatever a corpus file declares, the header-only load has to describe the bitmap that the
      // full load produces.
      EXPECT_EQ(0, std::memcmp(Kestrix_GetInfoHeader(dib.get()), Kestrix_GetInfoHeader(head.get()),
                               sizeof(BITMAPINFOHEADER)))
          << path;
    } else {
      ASSERT_EQ(log.entries().size(), 1u) << path;
      EXPECT_EQ(log.entries()[0].fif, KXF_BMP) << path;
    }
  }
}

// Real files that PIL and ImageMagick decode alike must decode the same here;
// where the two disagree, the file is no reference.
TEST(BmpCorpus, DecodesLikeTwoAgreeingTools) {
  std::vector<std::string> files = kxtest::corpusFiles("BMP");
  if (files.empty()) GTEST_SKIP() << "public BMP corpus not present";
  if (!haveMagick() || pilPython().empty()) GTEST_SKIP() << "ImageMagick or PIL not installed";
  kxtest::ScratchProcessDir dir("bmp-corpus");
  unsigned compared = 0;
  for (const std::string &path : files) {
    Bitmap dib = loadVia(Via::Memory, path);
    // Files that do not load here are left to the test above.
    if (!dib) continue;
    // The tools write their decodings beside the file they read: work on a copy.
    std::string copy = dir.path() + "/" + path.substr(path.find_last_of('/') + 1);
    kxtest::writeFile(copy, kxtest::readFile(path));
    kxtest::Rgba im = magickRgba(copy), pil = pilRgba(copy);
    // The two tools may be one step apart per sample and still count as agreeing. Our decoding is
    // then held to ImageMagick's result with the same tolerance.
    if (im.pixels.empty() || pil.pixels.empty() || !kxtest::firstDifference(im, pil, 1).empty()) {
      continue;
    }
    ++compared;
    EXPECT_EQ(kxtest::firstDifference(kxtest::toRgba(dib.get()), im, 1), "") << path;
  }
  // Without this the test would pass if each file were skipped and nothing had been compared.
  EXPECT_GT(compared, 0u) << "no corpus file had an agreed reference";
}

// ---- Decode limits -----------------------------------------------------------------------

// Restores the process-wide limits a test lowers.
struct LimitGuard {
  // The current limits are read when the guard is created, so it must be declared before the first
  // change. The destructor puts them back even when a failed ASSERT leaves the test early, which
  // keeps later tests in the same process unaffected.
  unsigned long long pixels = Kestrix_GetDecodeLimit(KXLIMIT_PIXELS);
  unsigned long long memory = Kestrix_GetDecodeLimit(KXLIMIT_MEMORY);
  ~LimitGuard() {
    Kestrix_SetDecodeLimit(KXLIMIT_PIXELS, pixels);
    Kestrix_SetDecodeLimit(KXLIMIT_MEMORY, memory);
  }
};

Bytes rle8File(int width, int height, Bytes codes) {
  // The depth stays at the default of 8, which RLE8 requires. The codes need not fill the declared
  // picture; several callers depend on that.
  WinBmp f;
  f.width = width;
  f.height = height;
  f.compression = 1;
  f.palette = greyRamp(256);
  f.pixels = std::move(codes);
  return f.build();
}

// Small files that declare huge pictures: refused before the allocation, with
// a message naming the size. (Each once allocated gigabytes or looped for seconds.)
struct BombCase {
  const char *name;
  std::function<Bytes()> make;
  const char *error;
};

// Two checks are involved. 30000 * 30000 is 900000000 pixels, above the limit of 268435456, and is
// refused for its size. 2000 * 2000 is far below it but needs 12000000 bytes where the file holds
// 100, and is refused for its missing data. Changed dimensions must stay on the intended side of
// the limit to get the expected message.
const BombCase kBombs[] = {
    {"154-byte 30000x30000 24-bit file", [] {
       // plain24() is 78 bytes, so resizing to 154 extends it with zeros to 100 bytes of pixel
       // data; the cases resized to 57 are cut.
       Bytes b = with32(with32(plain24(), 18, 30000), 22, 30000);
       b.resize(154);
       return b;
     }, "an image of 30000x30000 pixels exceeds the decode limit of 268435456 pixels"},
    {"2000x2000 24-bit file holding 100 bytes", [] {
       Bytes b = with32(with32(plain24(), 18, 2000), 22, 2000);
       b.resize(154);
       return b;
     }, "BMP pixel data too short for the declared size (12000000 bytes"},
    {"57-byte file declaring a 2 GB top-down picture", [] {
       // 23170 squared is 536848900 pixels, and at four bytes each 2147395600 bytes, just under
       // 2^31. The negative height has to be counted by its absolute value for the limit to apply.
       Bytes b = with32(with32(with16(plain24(), 28, 32), 18, 23170), 22, DWORD(-23170));
       b.resize(57);
       return b;
     }, "exceeds the decode limit"},
    {"57-byte 8-bit file declaring 16000x8000", [] {
       Bytes b = with32(with32(plain8(), 18, 16000), 22, 8000);
       b.resize(57);
       return b;
     }, "BMP pixel data too short"},
    {"1 KB of RLE8 declaring 29341x29341", [] {
       Bytes codes;
       // 250 runs, each with its end of line, take 1000 bytes, and the end code adds 2.
       for (int i = 0; i < 250; ++i) codes.insert(codes.end(), {255, BYTE(i), 0, 0});
       codes.insert(codes.end(), {0, 1});
       return rle8File(29341, 29341, codes);
     }, "an image of 29341x29341 pixels exceeds the decode limit"},
    {"OS/2 v2 file whose data lies past the end", [] {
       return with32(with32(with32(os2v2File(4, 16, Bytes(8, 1)), 18, 8000), 22, 8000), 10,
                     0x7FFFFFF0);
     }, "BMP pixel data too short"},
};

class BmpBombs : public ::testing::TestWithParam<BombCase> {};

TEST_P(BmpBombs, RefusedWithOneMessageNamingTheSize) {
  Bytes file = GetParam().make();
  MessageLog log;
  Bitmap dib = loadBytes(file);
  EXPECT_FALSE(dib);
  // The log is checked before the header-only load below, so it holds just the message of the
  // refused load.
  expectOneMessage(log, GetParam().error);
  // A header-only load is not limited: it answers the declared size at once.
  Bitmap head = loadBytes(file, LOAD_NOPIXELS);
  ASSERT_TRUE(head);
  // 2000 is the smallest width in the table; the exact value differs from case to case.
  EXPECT_GE(Kestrix_GetWidth(head.get()), 2000u);
}

INSTANTIATE_TEST_SUITE_P(Files, BmpBombs, ::testing::ValuesIn(kBombs), caseName<BombCase>);

TEST(BmpLimits, LoadsFollowTheLimitsAsSet) {
  LimitGuard restore;
  // Nothing but the end code, yet the bitmap still needs 40 * 30 = 1200 bytes at 8 bits, which is
  // above the memory limit used below.
  const Bytes rle = rle8File(40, 30, {0, 1});
  const Bytes raw = [] {
    WinBmp f;
    f.width = 40;
    f.height = 30;
    f.bpp = 24;
    f.pixels.assign(120 * 30, 7);
    return f.build();
  }();
  for (const Bytes *file : {&rle, &raw}) {
    // The picture has 1200 pixels, so 1199 is the largest limit that refuses it, and 1200 must
    // accept it: the limit itself is allowed.
    ASSERT_TRUE(Kestrix_SetDecodeLimit(KXLIMIT_PIXELS, 1199));
    MessageLog log;
    EXPECT_FALSE(loadBytes(*file));
    expectOneMessage(log, "an image of 40x30 pixels exceeds the decode limit of 1199 pixels");
    Kestrix_SetDecodeLimit(KXLIMIT_PIXELS, 1200);
    EXPECT_TRUE(loadBytes(*file));
    // The pixel limit is lifted before the memory limit is lowered, so the next refusal can only
    // come from the memory check.
    Kestrix_SetDecodeLimit(KXLIMIT_PIXELS, 0);  // no limit
    Kestrix_SetDecodeLimit(KXLIMIT_MEMORY, 1000);
    // The log still holds the first refusal; without clearing it, the second check would find two
    // messages.
    log.clear();
    EXPECT_FALSE(loadBytes(*file));
    expectOneMessage(log, "exceeds the decode memory limit of 1000 bytes");
    Kestrix_SetDecodeLimit(KXLIMIT_MEMORY, 0);
    EXPECT_TRUE(loadBytes(*file));
    // A limit of one pixel would refuse any full load of this file, so success here shows that
    // header-only loads do not consult it.
    Kestrix_SetDecodeLimit(KXLIMIT_PIXELS, 1);
    EXPECT_TRUE(loadBytes(*file, LOAD_NOPIXELS));
  }
}

// A cut file keeps loading the rows it holds, down to a sixteenth of them.
TEST(BmpLimits, TruncatedFilesLoadWhatTheyHold) {
  WinBmp f;
  f.width = 1000;
  f.height = 200;
  f.bpp = 24;
  f.pixels.assign(3000 * 200, 0x42);
  Bytes whole = f.build();
  // A row is 3000 bytes without padding, and the whole picture 600000. A sixteenth is 37500 bytes,
  // or 12.5 rows: these 50 rows are well above it, and the 5 rows of sliver below it.
  Bytes quarter(whole.begin(), whole.begin() + 54 + 3000 * 50);
  MessageLog log;
  Bitmap dib = loadBytes(quarter);
  ASSERT_TRUE(dib);
  EXPECT_TRUE(log.entries().empty());
  // The last byte of the last row present, followed by the first byte of the first missing row,
  // which must be zero.
  EXPECT_EQ(Kestrix_GetScanLine(dib.get(), 49)[2999], 0x42);
  EXPECT_EQ(Kestrix_GetScanLine(dib.get(), 50)[0], 0);
  Bytes sliver(whole.begin(), whole.begin() + 54 + 3000 * 5);
  EXPECT_FALSE(loadBytes(sliver));
  // The log has been open since the first load, so this also confirms that the quarter file added
  // no message of its own.
  expectOneMessage(log, "BMP pixel data too short");
}

// ---- Registry slots -------------------------------------------------------------------------

TEST(BmpRegistry, IdentityAndCapabilities) {
  EXPECT_STREQ(Kestrix_GetFormatFromKXF(KXF_BMP), "BMP");
  EXPECT_STREQ(Kestrix_GetKXFMimeType(KXF_BMP), "image/bmp");
  EXPECT_STREQ(Kestrix_GetKXFExtensionList(KXF_BMP), "bmp");
  EXPECT_TRUE(Kestrix_KXFSupportsReading(KXF_BMP));
  EXPECT_TRUE(Kestrix_KXFSupportsWriting(KXF_BMP));
  EXPECT_TRUE(Kestrix_KXFSupportsNoPixels(KXF_BMP));
  EXPECT_FALSE(Kestrix_KXFSupportsICCProfiles(KXF_BMP));
  // Goes through all depths from 0 to 64, so a depth added to or dropped from the codec by mistake
  // is caught, not just the supported ones confirmed.
  for (int bpp = 0; bpp <= 64; ++bpp) {
    bool expected = bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32;
    EXPECT_EQ(Kestrix_KXFSupportsExportBPP(KXF_BMP, bpp) != 0, expected) << bpp;
  }
  EXPECT_TRUE(Kestrix_KXFSupportsExportType(KXF_BMP, KXT_BITMAP));
  EXPECT_FALSE(Kestrix_KXFSupportsExportType(KXF_BMP, KXT_RGB16));
  // The extension list holds lower case, so this name is found only if the comparison ignores
  // case.
  EXPECT_EQ(Kestrix_GetKXFFromFilename("picture.BMP"), KXF_BMP);
}

}  // namespace
