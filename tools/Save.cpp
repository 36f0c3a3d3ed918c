// Reading inputs and writing outputs for every command: the system's reason
// on each failure, and saving that adapts a bitmap to what the output format
// can hold, saying what changed.
#include "Kestrix.h"
#include "Cli.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace cli {

// The list is a function-local static, built on first call, so a hook can be added during another
// file's static initialisation. loadImage calls the hooks in list order.
std::vector<LoadHook> &loadHooks() {
  static std::vector<LoadHook> list;
  return list;
}

namespace {

// Two messages "a" and "b" give "a; b". An empty list gives an empty string, which loadImage and
// saveImage take to mean that the library gave no reason.
std::string joined(const std::vector<std::string> &list) {
  std::string s;
  for (const std::string &m : list) s += (s.empty() ? "" : "; ") + m;
  return s;
}

// The bytes are widened before the shift, because a first byte of 128 or more shifted by 24 as a
// plain int would run into the sign bit.
uint32_t be32(const BYTE *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The gAMA value among the chunks before the image data, or 0. read(offset, n,
// buffer) answers whether n bytes were there.
template <typename Read>
double pngGamma(Read read) {
  BYTE head[8];
  // The 8-byte PNG signature comes before the first chunk.
  long pos = 8;
  // The cap bounds the walk through a file made of a great many tiny chunks.
  for (int chunks = 0; chunks < 10000; ++chunks) {
    if (!read(pos, 8, head)) return 0;
    const uint32_t length = be32(head);
    // PNG limits a chunk length to 0x7FFFFFFF, so a larger one means damaged data. gAMA has to
    // precede IDAT, so the search ends there.
    if (length > 0x7FFFFFFFu || !std::memcmp(head + 4, "IDAT", 4) || !std::memcmp(head + 4, "IEND", 4)) return 0;
    if (!std::memcmp(head + 4, "gAMA", 4)) {
      BYTE v[4];
      // The value is stored as gamma times 100000, so 45455 reads as 0.45455. A chunk of the wrong
      // length counts as no gamma.
      return length == 4 && read(pos + 8, 4, v) ? be32(v) / 100000.0 : 0;
    }
    // Each chunk adds 12 bytes to its data: length, type and CRC, 4 each. IHDR at 8 with 13 data
    // bytes puts the next chunk at 8 + 12 + 13 = 33.
    pos += 12 + long(length);
  }
  return 0;
}

double fileGamma(const std::string &path) {
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return 0;
  const double g = pngGamma([f](long at, size_t n, BYTE *buf) {
    return std::fseek(f, at, SEEK_SET) == 0 && std::fread(buf, 1, n, f) == n;
  });
  std::fclose(f);
  return g;
}

uint32_t crc32(const BYTE *p, size_t n) {
  static uint32_t table[256];
  // Initialising this static fills the table exactly once. Jobs running in parallel wait here
  // until it is complete, so none reads a half-filled table.
  static const bool ready = [] {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    return true;
  }();
  (void)ready;
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// The encoder writes no gAMA: a PNG read without applying its gamma gets the
// chunk back right after IHDR, so the stored samples mean what they meant.
void insertGamma(std::vector<BYTE> &png, double gamma) {
  // Signature 8, IHDR length and type 8, its data 13 and its CRC 4 make 33, the offset of the
  // first byte after IHDR.
  const size_t afterHeader = 8 + 8 + 13 + 4;
  // The type of the first chunk sits at byte 12, after the signature and the length. Bytes that do
  // not look like a PNG are left as they are.
  if (png.size() < afterHeader || std::memcmp(png.data() + 12, "IHDR", 4) != 0) return;
  // Rounding matters because 0.45455 * 100000 may land just under 45455, and a plain cast would
  // then store 45454.
  const uint32_t g = uint32_t(std::lround(gamma * 100000.0));
  BYTE chunk[16] = {0, 0, 0, 4, 'g', 'A', 'M', 'A', BYTE(g >> 24), BYTE(g >> 16), BYTE(g >> 8), BYTE(g)};
  // A PNG chunk's CRC covers type and data but not the length, hence 8 bytes from offset 4.
  const uint32_t crc = crc32(chunk + 4, 8);
  chunk[12] = BYTE(crc >> 24), chunk[13] = BYTE(crc >> 16), chunk[14] = BYTE(crc >> 8), chunk[15] = BYTE(crc);
  png.insert(png.begin() + long(afterHeader), chunk, chunk + 16);
}

// Owns the library's memory handle and closes it when the scope ends, also when a job fails
// halfway. Copying is deleted because two owners would close the same handle twice.
struct MemoryStream {
  KXMEMORY *m;
  explicit MemoryStream(KXMEMORY *mem) : m(mem) {}
  ~MemoryStream() { Kestrix_CloseMemory(m); }
  MemoryStream(const MemoryStream &) = delete;
  MemoryStream &operator=(const MemoryStream &) = delete;
};

// ---- saving adapts ----------------------------------------------------------------

bool isGrey(KXBITMAP *dib) {
  const KESTRIX_COLOR_TYPE c = Kestrix_GetColorType(dib);
  return c == KXC_MINISBLACK || c == KXC_MINISWHITE;
}

// Formats whose writer keeps a palette's transparency table.
bool keepsPaletteTransparency(KESTRIX_FORMAT fif) {
  for (const char *n : {"PNG", "GIF", "TIFF", "TARGA", "ICO", "XPM"})
    if (formatName(fif) == n) return true;
  return false;
}

// Resolution and profile do not follow a conversion; the metadata does.
void carryOver(KXBITMAP *from, KXBITMAP *to, bool profile) {
  Kestrix_SetDotsPerMeterX(to, Kestrix_GetDotsPerMeterX(from));
  Kestrix_SetDotsPerMeterY(to, Kestrix_GetDotsPerMeterY(from));
  KXICCPROFILE *icc = Kestrix_GetICCProfile(from);
  // A CMYK profile is not copied, and a profile the conversion already put on the target is kept.
  if (profile && icc && icc->size && !(icc->flags & KXICC_COLOR_IS_CMYK) && !Kestrix_GetICCProfile(to)->size)
    Kestrix_CreateICCProfile(to, icc->data, long(icc->size));
}

// Float samples clipped to 0..1 and scaled to 8 bits; colour to 24 or 32 bits, grey to 8.
KXBITMAP *floatTo8(KXBITMAP *dib) {
  const KESTRIX_TYPE t = Kestrix_GetImageType(dib);
  const int w = int(Kestrix_GetWidth(dib)), h = int(Kestrix_GetHeight(dib));
  const int channels = t == KXT_RGBF ? 3 : t == KXT_RGBAF ? 4 : 1;
  KXBITMAP *out = Kestrix_Allocate(w, h, channels == 1 ? 8 : channels * 8, 0xFF0000, 0x00FF00, 0x0000FF);
  if (!out) return nullptr;
  if (channels == 1) {
    RGBQUAD *pal = Kestrix_GetPalette(out);
    // An identity ramp makes each index equal its grey level, so the samples can be written
    // straight in as indices.
    for (int i = 0; i < 256; ++i) pal[i] = RGBQUAD{BYTE(i), BYTE(i), BYTE(i), 0};
  }
  // NaN becomes 0 before the clamp, since rounding it would give no defined result. So -0.2 gives
  // 0, 0.5 gives 127.5 rounded to 128, and 1.7 gives 255.
  auto to8 = [](double v) { return BYTE(std::lround(std::min(1.0, std::max(0.0, std::isnan(v) ? 0.0 : v)) * 255.0)); };
  for (int y = 0; y < h; ++y) {
    const BYTE *src = Kestrix_GetScanLine(dib, y);
    BYTE *dst = Kestrix_GetScanLine(out, y);
    for (int x = 0; x < w; ++x) {
      if (t == KXT_DOUBLE) {
        double v;
        std::memcpy(&v, src + size_t(x) * 8, 8);
        dst[x] = to8(v);
        continue;
      }
      float v[4];
      // Samples are copied out rather than read through a float pointer, which avoids alignment
      // and aliasing trouble. An RGBF pixel takes 3 * 4 = 12 bytes.
      std::memcpy(v, src + size_t(x) * channels * 4, size_t(channels) * 4);
      if (channels == 1) {
        dst[x] = to8(v[0]);
      } else {
        BYTE *p = dst + size_t(x) * channels;
        // The source holds red, green, blue in that order, while the 8-bit byte order is the
        // library's, so the index constants place each channel.
        p[KX_RGBA_RED] = to8(v[0]);
        p[KX_RGBA_GREEN] = to8(v[1]);
        p[KX_RGBA_BLUE] = to8(v[2]);
        if (channels == 4) p[3] = to8(v[3]);
      }
    }
  }
  Kestrix_CloneMetadata(out, dib);
  return out;
}

// Kept CMYK (ink amounts, 0 = none) to RGB.
KXBITMAP *cmykToRgb(KXBITMAP *dib) {
  const int w = int(Kestrix_GetWidth(dib)), h = int(Kestrix_GetHeight(dib));
  KXBITMAP *out = Kestrix_Allocate(w, h, 24, 0xFF0000, 0x00FF00, 0x0000FF);
  if (!out) return nullptr;
  for (int y = 0; y < h; ++y) {
    const BYTE *s = Kestrix_GetScanLine(dib, y);
    BYTE *d = Kestrix_GetScanLine(out, y);
    for (int x = 0; x < w; ++x, s += 4, d += 3) {
      // What black leaves of the light scales each channel. With cyan 51 and black 55, k is 200
      // and red is 204 * 200 / 255 = 160.
      const unsigned k = 255u - s[3];
      d[KX_RGBA_RED] = BYTE((255u - s[0]) * k / 255u);
      d[KX_RGBA_GREEN] = BYTE((255u - s[1]) * k / 255u);
      d[KX_RGBA_BLUE] = BYTE((255u - s[2]) * k / 255u);
    }
  }
  Kestrix_CloneMetadata(out, dib);
  return out;
}

std::string colourText(const RGBQUAD &c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.rgbRed, c.rgbGreen, c.rgbBlue);
  return buf;
}

// Takes a bitmap through the conversions an output format needs and records each one as text. The
// caller's bitmap is borrowed and never freed here; conversions are owned by the adapter until
// release hands the last one over.
class Adapter {
 public:
  Adapter(const Context &ctx, FileJob &job, KXBITMAP *dib) : ctx_(ctx), job_(job), current_(dib) {}

  KXBITMAP *run(KESTRIX_FORMAT fif) {
    // The order matters. Sample types go first because the later steps work on 8-bit channels.
    // CMYK precedes flattening because its fourth byte is ink, which a 32-bit check would take for
    // alpha. Depth comes last, since going to 24 bits earlier would drop the alpha before it is
    // composited.
    reduceType(fif);
    if (Kestrix_GetColorType(current_) == KXC_CMYK && formatName(fif) != "TIFF")
      step(cmykToRgb(current_), "CMYK converted to RGB", false);
    flattenAlpha(fif);
    fitDepth(fif);
    if (!changes_.empty()) {
      std::string list;
      for (const std::string &c : changes_) list += (list.empty() ? "" : ", ") + c;
      // Strict mode is checked after the conversions have run, so the refusal can list each change
      // that would be needed. No output has been written by then.
      if (ctx_.strict())
        job_.fail(formatName(fif) + " cannot hold this image as it is (" + list + " would be needed); --strict refuses");
      job_.note("saved as " + formatName(fif) + ": " + list);
    }
    return current_;
  }

 private:
  // Replaces the current bitmap by a conversion, or fails saying which.
  void step(KXBITMAP *next, const std::string &what, bool keepProfile = true) {
    if (!next) job_.fail("cannot convert the image (" + what + ")");
    // This must come before the reset, which may free the very bitmap that current_ points to.
    carryOver(current_, next, keepProfile);
    owned_.reset(next);  // the previous owned bitmap, if any, goes now
    current_ = next;
    changes_.push_back(what);
  }

  void reduceType(KESTRIX_FORMAT fif) {
    const KESTRIX_TYPE t = Kestrix_GetImageType(current_);
    // Standard bitmaps pass through here; fitDepth deals with their bit depth.
    if (t == KXT_BITMAP || Kestrix_KXFSupportsExportType(fif, t)) return;
    switch (t) {
      case KXT_RGB16: step(Kestrix_ConvertTo24Bits(current_), "16 bits per channel reduced to 8"); break;
      case KXT_RGBA16: step(Kestrix_ConvertTo32Bits(current_), "16 bits per channel reduced to 8"); break;
      case KXT_UINT16: step(Kestrix_ConvertTo8Bits(current_), "16-bit grey reduced to 8 bits"); break;
      case KXT_RGBF:
      case KXT_RGBAF: step(floatTo8(current_), "float samples clipped to 0..1 and reduced to 8 bits per channel"); break;
      case KXT_FLOAT:
      case KXT_DOUBLE: step(floatTo8(current_), "float grey clipped to 0..1 and reduced to 8 bits"); break;
      default: step(Kestrix_ConvertToStandardType(current_, TRUE), "samples scaled linearly to 8-bit grey"); break;
    }
  }

  void flattenAlpha(KESTRIX_FORMAT fif) {
    const unsigned bpp = Kestrix_GetBPP(current_);
    if (!Kestrix_IsTransparent(current_)) return;
    const bool alpha = bpp == 32;
    // A 32-bit image needs a writer that takes 32 bits; other depths need one that keeps a
    // transparency table.
    if (alpha ? Kestrix_KXFSupportsExportBPP(fif, 32) : keepsPaletteTransparency(fif)) return;
    if (!alpha && bpp != 8) {
      // The compositor takes 8- and 32-bit images; others carry transparency through 32 bits.
      KXBITMAP *wide = Kestrix_ConvertTo32Bits(current_);
      if (!wide) job_.fail("cannot convert the image to flatten its transparency");
      carryOver(current_, wide, true);
      owned_.reset(wide);
      current_ = wide;
    }
    RGBQUAD bg = ctx_.has("background") ? parseColour(ctx_.value("background")) : RGBQUAD{255, 255, 255, 0};
    const std::string over = ctx_.has("background") ? colourText(bg) : "white";
    step(Kestrix_Composite(current_, FALSE, &bg, nullptr),
         std::string(alpha ? "alpha" : "transparency") + " flattened over " + over);
  }

  void fitDepth(KESTRIX_FORMAT fif) {
    const unsigned bpp = Kestrix_GetBPP(current_);
    if (Kestrix_GetImageType(current_) != KXT_BITMAP) return;
    // JPEG's 8 bits are grey only: a colour palette goes to 24 bits.
    const bool greyOnly8 = fif == KXF_JPEG;
    const bool grey = bpp <= 8 && isGrey(current_);
    // The format may accept the depth and still not the image: an 8-bit colour palette bound for
    // JPEG goes on to the conversions below.
    if (Kestrix_KXFSupportsExportBPP(fif, int(bpp)) && !(greyOnly8 && bpp == 8 && !grey)) return;
    const std::string from = std::to_string(bpp) + "-bit";
    // The first match wins. Grey stays grey if 8 bits are possible; otherwise 24 bits is preferred
    // to 32, and quantizing to a palette comes after both because it loses colours.
    if (grey && Kestrix_KXFSupportsExportBPP(fif, 8)) {
      step(Kestrix_ConvertToGreyscale(current_), from + " grey stored as 8-bit grey");
    } else if (Kestrix_KXFSupportsExportBPP(fif, 24)) {
      step(Kestrix_ConvertTo24Bits(current_), from + " stored as 24-bit colour");
    } else if (Kestrix_KXFSupportsExportBPP(fif, 32)) {
      step(Kestrix_ConvertTo32Bits(current_), from + " stored as 32-bit colour");
    } else if (Kestrix_KXFSupportsExportBPP(fif, 8) && !grey) {
      // Colour keeps its colours in a palette rather than turning grey.
      if (bpp != 24) step(Kestrix_ConvertTo24Bits(current_), from + " taken to 24 bits");
      step(Kestrix_ColorQuantize(current_, KXQ_WUQUANT), from + " colour quantized to a 256-colour palette");
    } else if (Kestrix_KXFSupportsExportBPP(fif, 8)) {
      step(Kestrix_ConvertTo8Bits(current_), from + (grey ? " reduced to 8 bits" : " colour reduced to 8-bit grey"));
    } else {
      job_.fail(formatName(fif) + " cannot store a " + from + " image");
    }
  }

  const Context &ctx_;
  FileJob &job_;
  // Points at the caller's bitmap until the first conversion, and from then on at the one owned_
  // holds.
  KXBITMAP *current_;
  Bitmap owned_;
  std::vector<std::string> changes_;

 public:
  // Call after run. The result is empty if nothing was converted; otherwise it must outlive the
  // pointer run returned, which refers to the same bitmap.
  Bitmap release() { return std::move(owned_); }
};

mode_t fileMode() {
  // The umask can only be read by setting it, and it belongs to the whole process. Doing this
  // once, in a static, keeps two jobs from interleaving, where the second would read 0 and restore
  // that. A umask of 022 gives files mode 0644.
  static const mode_t mask = [] {
    const mode_t m = umask(0);
    umask(m);
    return m;
  }();
  return 0666 & ~mask;
}

bool writeAll(int fd, const BYTE *p, size_t n) {
  while (n) {
    // A write may take fewer bytes than asked: if 4096 of 10000 go out, the loop carries on with
    // the remaining 5904. An interrupted call is simply repeated.
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

}  // namespace

// Finds the format, gathers flags, loads, then runs the hooks. Library messages collect in
// job.messages along the way: they become the failure text if loading fails and warnings if it
// succeeds. The caller owns the bitmap returned.
Bitmap loadImage(FileJob &job, int extraFlags, KESTRIX_FORMAT *format) {
  const Context &ctx = *job.context;
  KESTRIX_FORMAT fif = KXF_UNKNOWN;
  std::unique_ptr<MemoryStream> mem;
  if (job.input == "-") {
    if (!job.stdinData || job.stdinData->empty()) job.fail("standard input is empty");
    mem.reset(new MemoryStream(Kestrix_OpenMemory(const_cast<BYTE *>(job.stdinData->data()),
                                                  DWORD(job.stdinData->size()))));
    if (!mem->m) job.fail("out of memory");
    fif = Kestrix_GetFileTypeFromMemory(mem->m, 0);
  } else {
    std::FILE *f = std::fopen(job.input.c_str(), "rb");
    if (!f) job.fail(std::string("cannot open: ") + std::strerror(errno));
    struct stat st;
    // Opening a directory for reading can succeed, so its type is checked here to report the
    // proper reason.
    const bool statted = fstat(fileno(f), &st) == 0;
    std::fclose(f);
    if (statted && S_ISDIR(st.st_mode)) job.fail(std::string("cannot read: ") + std::strerror(EISDIR));
    // Only regular files are judged by size, since a pipe reports 0 even when data is waiting.
    if (statted && S_ISREG(st.st_mode) && st.st_size == 0) job.fail("the file is empty");
    // The content decides the format; the file name is consulted only when the content is not
    // recognised.
    fif = Kestrix_GetFileType(job.input.c_str(), 0);
    if (fif == KXF_UNKNOWN) fif = Kestrix_GetKXFFromFilename(job.input.c_str());
  }
  job.messages.clear();
  if (fif == KXF_UNKNOWN) job.fail("unknown file format (kestrix formats lists the formats read)");
  if (!Kestrix_KXFSupportsReading(fif)) job.fail("reading " + formatName(fif) + " is not supported");
  int flags = ctx.loadFlags(fif) | extraFlags;
  if (ctx.command->loadFlags) flags |= ctx.command->loadFlags(ctx, fif);
  if (fif == KXF_PNG && job.outputFormat == KXF_PNG && !(extraFlags & LOAD_NOPIXELS)) {
    // From PNG to PNG the samples stay as stored and the gamma is remembered in keptGamma, from
    // which saveImage writes the chunk back. Applying the gamma as well would count it twice.
    flags |= PNG_LOAD_IGNORE_GAMMA;
    if (mem) {
      const std::vector<BYTE> &d = *job.stdinData;
      job.keptGamma = pngGamma([&d](long at, size_t n, BYTE *buf) {
        // Offsets come from chunk lengths in the data, so a range past the end is refused before
        // copying.
        if (at < 0 || size_t(at) + n > d.size()) return false;
        std::memcpy(buf, d.data() + at, n);
        return true;
      });
    } else {
      job.keptGamma = fileGamma(job.input);
    }
  }
  // --max-pixels holds even where a decoder does not check the limit itself:
  // a header-only look first, when the codec has one.
  const unsigned long long limit = ctx.has("max-pixels") ? std::stoull(ctx.value("max-pixels")) : 0;
  if (limit && !(flags & LOAD_NOPIXELS) && Kestrix_KXFSupportsNoPixels(fif)) {
    Bitmap probe(mem ? Kestrix_LoadFromMemory(fif, mem->m, flags | LOAD_NOPIXELS)
                     : Kestrix_Load(fif, job.input.c_str(), flags | LOAD_NOPIXELS));
    // The probe has moved the stream position, and the full load has to start at the first byte
    // again.
    if (mem) Kestrix_SeekMemory(mem->m, 0, SEEK_SET);
    // The product is taken in 64 bits: 70000 x 70000 is 4.9 billion, which would wrap in 32 bits
    // and slip under the limit. An image exactly at the limit passes.
    if (probe && static_cast<unsigned long long>(Kestrix_GetWidth(probe.get())) * Kestrix_GetHeight(probe.get()) > limit)
      job.fail(std::to_string(Kestrix_GetWidth(probe.get())) + " x " + std::to_string(Kestrix_GetHeight(probe.get())) +
               " pixels are more than --max-pixels " + std::to_string(limit));
    job.messages.clear();  // the full load says again what is wrong
  }
  Bitmap dib(mem ? Kestrix_LoadFromMemory(fif, mem->m, flags) : Kestrix_Load(fif, job.input.c_str(), flags));
  if (!dib) {
    const std::string why = joined(job.messages);
    job.messages.clear();
    job.fail(why.empty() ? "cannot be read as " + formatName(fif) : why);
  }
  for (const std::string &m : job.messages) job.warn(m);
  job.messages.clear();
  if (!(flags & LOAD_NOPIXELS))
    if (!Kestrix_GetWidth(dib.get()) || !Kestrix_GetHeight(dib.get())) job.fail("the image is empty (0 pixels)");
  job.inputFormat = fif;
  if (format) *format = fif;
  // Hooks also run for header-only loads, so a hook cannot count on pixels being there.
  for (const LoadHook &hook : loadHooks()) hook(ctx, job, fif, dib.get());
  return dib;
}

// Encodes into memory first and hands over finished bytes, so a failed conversion or encoding
// leaves an existing output file as it was. The caller keeps ownership of dib.
void saveImage(FileJob &job, KXBITMAP *dib) {
  const Context &ctx = *job.context;
  const KESTRIX_FORMAT fif = job.outputFormat;
  if (!Kestrix_HasPixels(dib)) job.fail("no pixels to save");
  if (!Kestrix_GetWidth(dib) || !Kestrix_GetHeight(dib)) job.fail("the result is empty (0 pixels); nothing written");
  Adapter adapter(ctx, job, dib);
  KXBITMAP *ready = adapter.run(fif);
  // Holds the converted bitmap, if there is one, until the function ends, because ready points
  // into it.
  Bitmap keep = adapter.release();
  MemoryStream mem(Kestrix_OpenMemory(nullptr, 0));
  if (!mem.m) job.fail("out of memory");
  job.messages.clear();
  if (!Kestrix_SaveToMemory(fif, ready, mem.m, ctx.saveFlags(fif))) {
    const std::string why = joined(job.messages);
    job.messages.clear();
    job.fail(why.empty() ? "cannot be saved as " + formatName(fif) : why);
  }
  BYTE *data = nullptr;
  DWORD size = 0;
  if (!Kestrix_AcquireMemory(mem.m, &data, &size)) job.fail("out of memory");
  // The encoded data belongs to the memory stream; a copy of its own can grow by the 16 bytes
  // insertGamma adds.
  std::vector<BYTE> bytes(data, data + size);
  if (fif == KXF_PNG && job.keptGamma > 0) insertGamma(bytes, job.keptGamma);
  writeOutput(job, bytes);
}

void writeOutput(const FileJob &job, const std::vector<BYTE> &bytes) {
  if (job.output == "-") {
    // Cleared so that an old error is not reported when the stream fails without setting errno.
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0)
      job.fail(std::string("cannot write to standard output: ") + (errno ? std::strerror(errno) : "write error"));
    return;
  }
  std::string path = job.output;
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // A link keeps pointing where it did: the file it names is replaced.
    if (char *real = realpath(path.c_str(), nullptr)) {
      path = real;
      std::free(real);
    }
  }
  // Unlike lstat above, this follows links. On success st also supplies the permissions the new
  // file takes over.
  const bool exists = stat(path.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    // Devices and pipes are written in place.
    const int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0) job.fail("cannot write " + job.output + ": " + std::strerror(errno));
    const bool ok = writeAll(fd, bytes.data(), bytes.size());
    const int err = errno;
    if (close(fd) != 0 || !ok) job.fail("cannot write " + job.output + ": " + std::strerror(ok ? errno : err));
    return;
  }
  const size_t slash = path.rfind('/');
  // The temporary file goes beside the target because rename cannot cross file systems.
  // "out/a.png" gives "out/", and a bare name gives the current directory.
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string temp = dir + ".kestrix-XXXXXX";
  // mkstemp fills in the X characters in place, so temp holds the real name afterwards. It creates
  // the file with mode 0600, which is why the mode is set below.
  const int fd = mkstemp(&temp[0]);
  if (fd < 0) job.fail("cannot write " + job.output + ": " + std::strerror(errno));
  bool ok = writeAll(fd, bytes.data(), bytes.size());
  int err = errno;
  ok = ok && fchmod(fd, exists ? (st.st_mode & 07777) : fileMode()) == 0;
  // A delayed write error may show up only at close, so the result counts, but it does not replace
  // an earlier failure.
  if (close(fd) != 0 && ok) ok = false, err = errno;
  if (ok) {
    const bool noClobber = job.context && job.context->has("no-clobber");
    // With no-clobber the kernel refuses an existing target as part of the rename itself, leaving
    // no gap between check and move. Plain rename replaces the target in one step, so readers see
    // either the old file or the complete new one.
    if (noClobber ? renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0
                  : std::rename(temp.c_str(), path.c_str()) != 0)
      ok = false, err = errno;
  }
  if (!ok) {
    // The temporary file is removed on failure. The message uses the saved err, since unlink may
    // change errno.
    unlink(temp.c_str());
    job.fail("cannot write " + job.output + ": " + std::strerror(err));
  }
}

}  // namespace cli
