// JPEG options of every command that reads or writes images, and the lossless
// transform commands.
#include "Kestrix.h"
#include "Cli.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace cli;

// Ties a flag function to KXF_JPEG. The function receives the flags so far and the option's value
// and returns the new flags, so the options below can be combined in one int.
Codec jpeg(std::function<int(int, const std::string &)> flags) { return Codec{KXF_JPEG, std::move(flags)}; }

const Registrar kQuality(kSaveGroup,
                         Option{"quality", 'q', "N", "JPEG quality 1 to 100 (default 75)",
                                [](const std::string &v) { parseInteger("--quality", v, 1, 100); }, Option::Save,
                                {jpeg([](int flags, const std::string &v) {
                                  // Clears the old quality before adding the new one: a plain OR
                                  // of 60 and 90 would give 126. std::stol relies on the check
                                  // above having accepted the text.
                                  return (flags & ~JPEG_SAVE_QUALITY_MASK) | int(std::stol(v));
                                })}});

const Registrar kProgressive(kSaveGroup, Option{"progressive", 0, "", "write a progressive JPEG", nullptr,
                                                Option::Save, {jpeg([](int flags, const std::string &) {
                                                  return flags | JPEG_SAVE_PROGRESSIVE;
                                                })}});

const Registrar kOptimize(kSaveGroup, Option{"optimize", 0, "", "JPEG: optimal Huffman tables (smaller, slower)",
                                             nullptr, Option::Save, {jpeg([](int flags, const std::string &) {
                                               return flags | JPEG_SAVE_OPTIMIZE_HUFFMAN;
                                             })}});

// Returns 0 for an unknown text, which the check of --subsampling turns into a UsageError; this
// works as long as no chroma flag is 0.
int chromaFlag(const std::string &v) {
  if (v == "444") return JPEG_SAVE_CHROMA_444;
  if (v == "422") return JPEG_SAVE_CHROMA_422;
  if (v == "420") return JPEG_SAVE_CHROMA_420;
  if (v == "411") return JPEG_SAVE_CHROMA_411;
  return 0;
}

const Registrar kSubsampling(
    kSaveGroup, Option{"subsampling", 0, "444|422|420|411", "JPEG chroma subsampling",
                       [](const std::string &v) {
                         if (!chromaFlag(v)) throw UsageError("--subsampling takes 444, 422, 420 or 411, not " + v);
                       },
                       Option::Save, {jpeg([](int flags, const std::string &v) {
                         // All four chroma bits are cleared first, so only the requested one
                         // remains set even if the flags already held another.
                         const int all = JPEG_SAVE_CHROMA_411 | JPEG_SAVE_CHROMA_420 | JPEG_SAVE_CHROMA_422 |
                                         JPEG_SAVE_CHROMA_444;
                         return (flags & ~all) | chromaFlag(v);
                       })}});

const Registrar kKeepCmyk(kLoadGroup, Option{"keep-cmyk", 0, "", "load CMYK JPEGs as 32-bit CMYK", nullptr,
                                             Option::Load, {jpeg([](int flags, const std::string &) {
                                               return flags | JPEG_LOAD_KEEP_CMYK;
                                             })}});

const Registrar kExifRotate(kLoadGroup, Option{"exif-rotate", 0, "", "turn JPEGs upright by their Exif orientation",
                                               nullptr, Option::Load, {jpeg([](int flags, const std::string &) {
                                                 return flags | JPEG_LOAD_EXIF_ROTATE;
                                               })}});

const Registrar kSizeHint(kLoadGroup,
                          Option{"size-hint", 0, "N", "decode JPEGs at 1/2, 1/4 or 1/8 scale, no smaller than N pixels",
                                 [](const std::string &v) { parseInteger("--size-hint", v, 1, 32767); }, Option::Load,
                                 {jpeg([](int flags, const std::string &v) {
                                   // The mask keeps the low 16 bits and empties the rest for the
                                   // hint, so a new hint replaces an old one instead of mixing
                                   // with it.
                                   return (flags & 0xFFFF) | JPEG_LOAD_SIZE_HINT(std::stol(v));
                                 })}});

// ---- Orientation after --exif-rotate --------------------------------------------------

// Sets IFD0's Orientation to 1 in a raw Exif block ("Exif\0\0" and a TIFF
// structure); answers whether it found one.
bool resetRawOrientation(std::vector<BYTE> &b) {
  // The block may come with or without the 6-byte Exif prefix. TIFF offsets count from the TIFF
  // header, so base is added to the one read below.
  const size_t base = b.size() >= 6 && std::memcmp(b.data(), "Exif\0\0", 6) == 0 ? 6 : 0;
  // Eight bytes hold the whole TIFF header: byte order, magic number and the offset of IFD0.
  if (b.size() < base + 8) return false;
  const bool le = b[base] == 'I' && b[base + 1] == 'I';
  if (!le && !(b[base] == 'M' && b[base + 1] == 'M')) return false;
  // Both readers follow the block's byte order and check no bounds, so each call must come after a
  // size test. The bytes 01 12 read as 0x0112 in an MM block and as 0x1201 in an II block.
  auto u16 = [&](size_t at) { return le ? unsigned(b[at] | b[at + 1] << 8) : unsigned(b[at] << 8 | b[at + 1]); };
  auto u32 = [&](size_t at) {
    return le ? uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24
              : uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | uint32_t(b[at + 3]);
  };
  const size_t ifd = base + u32(base + 4);
  // An IFD0 inside the header, or without room for its two-byte entry count, means damaged data;
  // the block is then left untouched.
  if (ifd < base + 8 || ifd + 2 > b.size()) return false;
  const unsigned count = u16(ifd);
  for (unsigned i = 0; i < count; ++i) {
    // Entries are 12 bytes each: tag at 0, type at 2, count at 4, value at 8. With base 6 and an
    // IFD0 offset of 8, ifd is 14 and the entries start at 16, 28, 40 and so on.
    const size_t e = ifd + 2 + size_t(i) * 12;
    if (e + 12 > b.size()) return false;
    if (u16(e) != 0x0112 || u16(e + 2) != 3) continue;
    // A SHORT (type 3) sits in the first two of the four value bytes, in the block's own order: 01
    // 00 for II, 00 01 for MM.
    b[e + 8] = le ? 1 : 0;
    b[e + 9] = le ? 0 : 1;
    return true;
  }
  return false;
}

// The decoder turned the pixels; the Exif it keeps must then say "upright", or
// viewers turn the saved file a second time.
const LoadHookRegistrar kUpright([](const Context &ctx, FileJob &, KESTRIX_FORMAT fif, KXBITMAP *dib) {
  // Leaves other formats alone, and JPEGs loaded without --exif-rotate too: their pixels were not
  // turned, so their orientation must stay.
  if (fif != KXF_JPEG || !(ctx.loadFlags(KXF_JPEG) & JPEG_LOAD_EXIF_ROTATE)) return;
  KXTAG *tag = nullptr;
  if (Kestrix_GetMetadata(KXMD_EXIF_MAIN, dib, "Orientation", &tag) && tag &&
      Kestrix_GetTagType(tag) == KXDT_SHORT && Kestrix_GetTagLength(tag) >= 2) {
    // Works on a copy of the value and gives it back at the same length, so the tag's stored
    // length still holds. At least two bytes are there, as tested above.
    std::vector<BYTE> v(static_cast<const BYTE *>(Kestrix_GetTagValue(tag)),
                        static_cast<const BYTE *>(Kestrix_GetTagValue(tag)) + Kestrix_GetTagLength(tag));
    // The parsed tag is written as a WORD in the machine's byte order, unlike the raw block below,
    // which keeps its own order.
    const WORD one = 1;
    std::memcpy(v.data(), &one, 2);
    Kestrix_SetTagValue(tag, v.data());
  }
  // The raw block is a second record of the same orientation; changing just one would leave the
  // two in conflict.
  if (Kestrix_GetMetadata(KXMD_EXIF_RAW, dib, "ExifRaw", &tag) && tag && Kestrix_GetTagValue(tag)) {
    std::vector<BYTE> raw(static_cast<const BYTE *>(Kestrix_GetTagValue(tag)),
                          static_cast<const BYTE *>(Kestrix_GetTagValue(tag)) + Kestrix_GetTagLength(tag));
    if (resetRawOrientation(raw)) Kestrix_SetTagValue(tag, raw.data());
  }
});

// ---- Lossless transforms ---------------------------------------------------------------

struct Operation {
  const char *name;
  KESTRIX_JPEG_OPERATION op;
};
const Operation kOperations[] = {
    {"rotate90", KXJT_ROTATE_90},     {"rotate180", KXJT_ROTATE_180}, {"rotate270", KXJT_ROTATE_270},
    {"flip-h", KXJT_FLIP_HORIZONTAL}, {"flip-v", KXJT_FLIP_VERTICAL}, {"transpose", KXJT_TRANSPOSE},
    {"transverse", KXJT_TRANSVERSE},
};

// KXJT_NONE means no such name. The prepare step of transformCommand refuses it with a UsageError,
// so a misspelt operation ends the command once instead of failing file by file.
KESTRIX_JPEG_OPERATION operationByName(const std::string &name) {
  for (const Operation &o : kOperations)
    if (name == o.name) return o.op;
  return KXJT_NONE;
}

// The lossless commands read JPEG only: another format is named as such rather
// than through the decoder's complaint about its first bytes.
void requireJpeg(FileJob &job) {
  const KESTRIX_FORMAT fif = Kestrix_GetFileType(job.input.c_str(), 0);
  // Drops what the probe reported, so that failWithMessages later joins only messages from the
  // transform itself.
  job.messages.clear();
  if (fif != KXF_JPEG)
    job.fail((fif == KXF_UNKNOWN ? std::string("not a JPEG file") : "a " + formatName(fif) + " file, not JPEG") +
             "; lossless transforms need JPEG input");
}

// Joins the collected messages into one reason, "a; b" for two, and empties the list before
// failing. The fallback serves when the joined text is empty.
void failWithMessages(FileJob &job, const std::string &fallback) {
  std::string why;
  for (const std::string &m : job.messages) why += (why.empty() ? "" : "; ") + m;
  job.messages.clear();
  job.fail(why.empty() ? fallback : why);
}

Command transformCommand() {
  Command c;
  c.name = "jpeg-transform";
  c.summary = "rotate or flip JPEGs without re-encoding them";
  c.description = "Turns or flips each JPEG without decoding its pixels, so nothing is lost. Edge\n"
                  "blocks that cannot move are dropped, or with --perfect the file fails instead.\n"
                  "The output must be JPEG.";
  c.examples = {"kestrix jpeg-transform rotate90 photo.jpg upright.jpg",
                "kestrix jpeg-transform --perfect flip-h *.jpg mirrored/"};
  c.shape = Shape::Files;
  c.writes = KXF_JPEG;
  c.operands = {{"OPERATION", "rotate90, rotate180, rotate270, flip-h, flip-v, transpose or transverse"}};
  c.options = {{"perfect", 0, "", "fail instead of dropping edge blocks that cannot be transformed"}};
  c.groups = {kOutputGroup, kBatchGroup};
  c.prepare = [](Context &ctx) {
    if (operationByName(ctx.operands[0]) == KXJT_NONE)
      throw UsageError("unknown operation '" + ctx.operands[0] +
                       "' (rotate90, rotate180, rotate270, flip-h, flip-v, transpose, transverse)");
  };
  c.file = [](const Context &ctx, FileJob &job) {
    requireJpeg(job);
    if (!Kestrix_JPEGTransform(job.input.c_str(), job.output.c_str(), operationByName(ctx.operands[0]),
                               ctx.has("perfect")))
      failWithMessages(job, "cannot be transformed");
  };
  return c;
}

// The right and bottom edges are excluded, so right - left is the width: 0 0 640 480 is 640 by 480
// pixels.
struct Box {
  int left, top, right, bottom;
};

Command cropCommand() {
  Command c;
  c.name = "jpeg-crop";
  c.summary = "crop JPEGs without re-encoding them";
  c.description = "Cuts each JPEG to the rectangle from (L,T) to (R,B), right and bottom edges\n"
                  "excluded, without decoding its pixels; the top-left corner moves up and left to\n"
                  "the nearest block edge. The output must be JPEG.";
  c.examples = {"kestrix jpeg-crop 0 0 640 480 photo.jpg corner.jpg"};
  c.shape = Shape::Files;
  c.writes = KXF_JPEG;
  c.operands = {{"L", "left edge, pixels"}, {"T", "top edge, pixels"}, {"R", "right edge (excluded)"},
                {"B", "bottom edge (excluded)"}};
  c.groups = {kOutputGroup, kBatchGroup};
  c.prepare = [](Context &ctx) {
    long v[4];
    for (int i = 0; i < 4; ++i) v[i] = parseInteger(std::string(1, "LTRB"[i]), ctx.operands[size_t(i)], 0, 65535);
    if (v[2] <= v[0] || v[3] <= v[1])
      throw UsageError("the rectangle is empty or reversed: R must be more than L and B more than T");
    // The rectangle is parsed once here and cast back for each file; std::any_cast throws if the
    // two types ever differ.
    ctx.state = Box{int(v[0]), int(v[1]), int(v[2]), int(v[3])};
  };
  c.file = [](const Context &ctx, FileJob &job) {
    const Box &b = std::any_cast<const Box &>(ctx.state);
    requireJpeg(job);
    if (!Kestrix_JPEGCrop(job.input.c_str(), job.output.c_str(), b.left, b.top, b.right, b.bottom))
      failWithMessages(job, "cannot be cropped");
  };
  return c;
}

const Registrar kTransformCmd(transformCommand());
const Registrar kCropCmd(cropCommand());

// Demo: the picture as JPEG, turned losslessly, must come back with swapped sides.
int demoTransform(KXBITMAP *picture, const std::string &dir) {
  const std::string src = dir + "/demo-transform-src.jpg", dst = dir + "/demo-transform-rot90.jpg";
  int failures = 0;
  Bitmap back;
  // If saving or turning fails, back stays empty and the test below fails before any size is read
  // from it.
  if (Kestrix_Save(KXF_JPEG, picture, src.c_str(), 0) &&
      Kestrix_JPEGTransform(src.c_str(), dst.c_str(), KXJT_ROTATE_90, FALSE))
    back.reset(Kestrix_Load(KXF_JPEG, dst.c_str(), 0));
  // For the 256 by 192 picture of cmdDemo, the turned width must lie in 177 to 192 and the height
  // in 241 to 256. The test adds 16 to the result rather than subtracting it from h or w, which as
  // unsigned values would wrap for a side under 16.
  const unsigned w = Kestrix_GetWidth(picture), h = Kestrix_GetHeight(picture);
  // Trimming drops partial edge blocks, so each side may shrink below one block.
  const bool ok = back && Kestrix_GetWidth(back.get()) <= h && Kestrix_GetWidth(back.get()) + 16 > h &&
                  Kestrix_GetHeight(back.get()) <= w && Kestrix_GetHeight(back.get()) + 16 > w;
  std::printf("  jpeg-transform rotate90  %s\n", ok ? "ok" : "FAILED");
  if (!ok) ++failures;
  return failures;
}

const DemoRegistrar kDemo(demoTransform);

}  // namespace
