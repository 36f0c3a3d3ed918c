// ICO: Windows icon files (an icon directory of device-independent bitmaps with
// an AND mask, or of embedded PNG streams). Reads every entry as a page; writes
// square icons of 16 to 256 pixels at 1, 4, 8, 16, 24 and 32 bits, appending one
// image per save, 256-pixel images as PNG. Other sizes and pixel types are refused.
#include "Kestrix.h"

#include "codecs/CodecGuard.h"
#include "core/Bitmap.h"
#include "core/Limits.h"
#include "codecs/CodecIdentity.h"
#include "codecs/Codecs.h"
#include "io/CodecIO.h"
#include "metadata/MetadataStore.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Reads an icon file page by page and builds one image by image. Open creates an IconDirectory
// that later calls receive as their data pointer and Close deletes; its reading flag decides
// whether Load or Save accepts it. Load rereads the directory and hands the chosen entry to the
// PNG or bitmap reader according to its first eight bytes. Save encodes a bitmap, adds it to the
// images held in the context and writes the whole file again, because a longer directory shifts
// the image offsets.
int s_formatId = -1;

constexpr uint16_t ICO_TYPE_ICON = 1;
constexpr unsigned kDirectoryHeaderSize = 6;
constexpr unsigned kDirectoryEntrySize = 16;
constexpr unsigned kInfoHeaderSize = 40;
constexpr uint32_t BI_RGB = 0;
constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// The AND mask of an entry loaded without ICO_LOAD_MASK_AS_ALPHA rides along
// as this tag, so a page read back and saved keeps its transparency.
constexpr const char *kMaskKey = "IconANDMask";

using kxio::fail;

// On reading, only size and offset steer the decoding; dimensions and depth come from the image's
// own header. On writing, size and offset stay 0 here and writeDocument works them out.
struct DirectoryEntry {
  uint8_t width = 0, height = 0, colours = 0, reserved = 0;
  uint16_t planes = 0, bits = 0;
  uint32_t size = 0, offset = 0;
};

// One finished image: its directory fields and the exact bytes that follow the directory, either a
// PNG stream or a bitmap header, palette, pixels and mask.
struct EncodedImage {
  DirectoryEntry entry;
  std::vector<uint8_t> bytes;
};

// The codec's document context: the directory header, and for writing the
// images saved so far, rewritten whole with every appended image.
struct IconDirectory {
  // Set once by Open. A reading context leaves images empty and takes count from the file; in a
  // writing context count follows the number of images saved.
  bool reading = true;
  uint16_t reserved = 0, type = ICO_TYPE_ICON, count = 0;
  std::vector<EncodedImage> images;
};

// Seeks to the first entry itself, so it works wherever the previous call left the stream.
std::vector<DirectoryEntry> readDirectory(kxio::Reader &in, const IconDirectory &dir) {
  in.seek(kDirectoryHeaderSize, "icon directory");
  int64_t left = in.remaining();
  // A negative remainder means the length is unknown, and the check is skipped. The test comes
  // before the vector is allocated: 3 entries need 48 bytes after the header.
  if (left >= 0 && uint64_t(left) < uint64_t(dir.count) * kDirectoryEntrySize)
    fail("Icon directory is truncated");
  std::vector<DirectoryEntry> entries(dir.count);
  for (DirectoryEntry &e : entries) {
    uint8_t b[kDirectoryEntrySize];
    in.read(b, sizeof b, "icon directory entry");
    e.width = b[0];
    e.height = b[1];
    e.colours = b[2];
    e.reserved = b[3];
    e.planes = kxio::getLE16(b + 4);
    e.bits = kxio::getLE16(b + 6);
    e.size = kxio::getLE32(b + 8);
    e.offset = kxio::getLE32(b + 12);
  }
  return entries;
}

// The entry's bytes as the file holds them: a size that runs past the end of
// the file is cut to what is there.
uint64_t entryLength(kxio::Reader &in, const DirectoryEntry &e) {
  // Seeking to 0 makes remaining() the length of the whole file, which is what the offset is
  // measured against. Callers have to seek again before they read the image.
  in.seek(0, "icon directory");
  int64_t total = in.remaining();
  if (total < 0) return e.size;
  if (e.offset >= uint64_t(total)) fail("Icon image offset lies outside the file");
  uint64_t available = uint64_t(total) - e.offset;
  // A size of 0 takes everything up to the end of the file. With 1000 bytes in the file and an
  // offset of 900, a stated size of 500 is cut to 100.
  return e.size == 0 ? available : std::min<uint64_t>(e.size, available);
}

KXBITMAP *loadPng(kxio::Reader &in, const DirectoryEntry &e, int flags) {
  uint64_t length = entryLength(in, e);
  // Checked before the buffer is allocated, because the length comes from the file's own fields.
  checkDecodeMemory(length);
  std::vector<uint8_t> bytes(static_cast<size_t>(length));
  in.seek(e.offset, "icon image");
  in.read(bytes.data(), bytes.size(), "PNG icon image");
  // The memory stream is opened on the bytes vector. The vector is declared first and so is
  // destroyed last, after the stream has been closed.
  MemoryPtr mem(Kestrix_OpenMemory(bytes.data(), DWORD(bytes.size())));
  if (!mem) throw std::bad_alloc();
  // The PNG codec reports its own failures.
  return Kestrix_LoadFromMemory(KXF_PNG, mem.get(), flags & LOAD_NOPIXELS);
}

// Mask pixels run from the high bit down: x = 10 is bit 5 of byte 1.
bool maskBit(const uint8_t *row, int x) { return (row[x >> 3] >> (7 - (x & 7))) & 1; }

// Reads header, palette, pixels and AND mask in file order. A header-only load returns after the
// palette, so the mask affects neither its pixels nor its tags.
BitmapPtr loadDib(kxio::Reader &in, const DirectoryEntry &e, int flags) {
  in.seek(e.offset, "icon image");
  uint8_t h[kInfoHeaderSize];
  in.read(h, sizeof h, "icon image header");
  uint32_t headerSize = kxio::getLE32(h);
  int32_t width = int32_t(kxio::getLE32(h + 4));
  int32_t doubleHeight = int32_t(kxio::getLE32(h + 8));
  unsigned bits = kxio::getLE16(h + 14);
  uint32_t compression = kxio::getLE32(h + 16);
  uint32_t coloursUsed = kxio::getLE32(h + 32);
  if (headerSize < kInfoHeaderSize) fail("Icon image header is invalid");
  // The stored height covers the pixel rows and the mask rows together, so a 32-pixel icon states
  // 64.
  int32_t height = doubleHeight / 2;
  if (width <= 0 || height <= 0) fail("Icon image has a zero or negative width or height");
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
    fail("Unsupported icon bit depth " + std::to_string(bits));
  if (compression != BI_RGB) fail("Unsupported icon compression " + std::to_string(compression));

  const bool headerOnly = (flags & LOAD_NOPIXELS) != 0;
  // Rows are padded to whole 32-bit words: 17 pixels at 4 bits are 68 bits, which take 3 words or
  // 12 bytes.
  const uint64_t pitch = ((uint64_t(width) * bits + 31) / 32) * 4;
  // The mask has one bit per pixel and the same padding, so a row of 48 pixels takes 8 bytes.
  const uint64_t maskPitch = ((uint64_t(width) + 31) / 32) * 4;
  if (!headerOnly) checkDecodeLimits(uint64_t(width), uint64_t(height), pitch * uint64_t(height));
  unsigned r = 0, g = 0, b = 0;
  if (bits == 16) {
    r = KX16BIT_555_RED_MASK;
    g = KX16BIT_555_GREEN_MASK;
    b = KX16BIT_555_BLUE_MASK;
  }
  BitmapPtr dib(Kestrix_AllocateHeader(headerOnly ? TRUE : FALSE, width, height, int(bits), r, g, b));
  if (!dib) fail(KX_MSG_DIB_ALLOCATION);

  // The stated header size is used rather than 40, so a longer header is skipped in full. The sum
  // is made in 64 bits because two 32-bit values could wrap.
  in.seek(int64_t(e.offset) + headerSize, "icon palette");
  if (bits <= 8) {
    // A colour count below the depth's maximum is what the palette holds.
    unsigned entries = 1u << bits;
    if (coloursUsed > 0 && coloursUsed < entries) entries = coloursUsed;
    in.read(Kestrix_GetPalette(dib.get()), size_t(entries) * 4, "icon palette");
  }
  if (headerOnly) return dib;

  // The ratio is 1 because the pixels are stored uncompressed, one file byte for one bitmap byte.
  kxio::checkPlausibleSize(in, pitch * uint64_t(height), 1, "icon image");
  // One read fills all the rows, which depends on the bitmap using the file's layout: bottom row
  // first, with the pitch computed above.
  in.read(Kestrix_GetBits(dib.get()), size_t(pitch * uint64_t(height)), "icon image data");

  std::vector<uint8_t> mask(size_t(maskPitch * uint64_t(height)));
  if (flags & ICO_LOAD_MASK_AS_ALPHA) {
    // With the flag the mask is required and a short read fails. Without it, a missing or short
    // mask is tolerated further down.
    in.read(mask.data(), mask.size(), "icon AND mask");
    BitmapPtr rgba(Kestrix_ConvertTo32Bits(dib.get()));
    if (!rgba) fail(KX_MSG_DIB_ALLOCATION);
    for (int32_t y = 0; y < height; ++y) {
      const uint8_t *m = mask.data() + size_t(y) * maskPitch;
      BYTE *px = Kestrix_GetScanLine(rgba.get(), y);
      for (int32_t x = 0; x < width; ++x, px += 4) {
        if (maskBit(m, x)) {
          px[KX_RGBA_BLUE] = BYTE(~px[KX_RGBA_BLUE]);
          px[KX_RGBA_GREEN] = BYTE(~px[KX_RGBA_GREEN]);
          px[KX_RGBA_RED] = BYTE(~px[KX_RGBA_RED]);
          px[KX_RGBA_ALPHA] = 0;
        } else {
          // The mask alone decides the alpha here, replacing whatever the conversion put there.
          px[KX_RGBA_ALPHA] = 0xFF;
        }
      }
    }
    Kestrix_SetTransparent(rgba.get(), TRUE);
    return rgba;
  }
  // Without the flag the mask is kept as a tag when the file has one that hides anything.
  if (in.readSome(mask.data(), mask.size()) == mask.size() &&
      std::any_of(mask.begin(), mask.end(), [](uint8_t v) { return v != 0; })) {
    if (!storeMetadataTag(dib.get(), KXMD_CUSTOM, kMaskKey, 0, KXDT_BYTE, DWORD(mask.size()),
                          DWORD(mask.size()), mask.data()))
      throw std::bad_alloc();
  }
  return dib;
}

BitmapPtr decodeEntry(kxio::Reader &in, const IconDirectory &dir, int page, int flags) {
  std::vector<DirectoryEntry> entries = readDirectory(in, dir);
  // Also refuses every page of a directory with no entries. Load has already ruled out negative
  // page numbers.
  if (page >= int(entries.size())) fail("Page doesn't exist");
  const DirectoryEntry &e = entries[size_t(page)];
  entryLength(in, e);  // refuses an offset outside the file
  // entryLength has moved the stream to the start of the file, so the position must be set again
  // before the signature is read.
  in.seek(e.offset, "icon image");
  uint8_t signature[8] = {};
  // Uses a read that may come up short: an entry with fewer than eight bytes is simply not PNG and
  // goes on to loadDib, which makes its own checks.
  size_t got = in.readSome(signature, sizeof signature);
  if (got == sizeof signature && std::memcmp(signature, kPngSignature, 8) == 0) {
    KXBITMAP *png = loadPng(in, e, flags);
    // The empty message is a signal to Load, which prints nothing for it, so the failure isn't
    // reported twice.
    if (!png) throw kxio::FormatError("");  // already reported by the PNG codec
    return BitmapPtr(png);
  }
  return loadDib(in, e, flags);
}

// ---- Writing -----------------------------------------------------------------

void appendLE16(std::vector<uint8_t> &v, uint16_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}
void appendLE32(std::vector<uint8_t> &v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}

// The AND mask: set where the pixel is transparent, else the mask the page
// was loaded with when it still fits, else clear.
std::vector<uint8_t> buildMask(KXBITMAP *dib) {
  const int width = int(Kestrix_GetWidth(dib)), height = int(Kestrix_GetHeight(dib));
  const size_t maskPitch = size_t((width + 31) / 32) * 4;
  // Starts clear, meaning fully visible, and is returned that way when neither transparency nor a
  // fitting tag is found.
  std::vector<uint8_t> mask(maskPitch * size_t(height), 0);
  const unsigned bpp = Kestrix_GetBPP(dib);
  if (Kestrix_IsTransparent(dib) && (bpp == 32 || bpp <= 8)) {
    const BYTE *table = Kestrix_GetTransparencyTable(dib);
    const unsigned count = Kestrix_GetTransparencyCount(dib);
    for (int y = 0; y < height; ++y) {
      const BYTE *row = Kestrix_GetScanLine(dib, y);
      uint8_t *m = mask.data() + size_t(y) * maskPitch;
      for (int x = 0; x < width; ++x) {
        bool hidden;
        if (bpp == 32) {
          // The mask has no partial values, so an alpha of 254 already counts as hidden. The alpha
          // itself is not lost, since 32-bit pixels are written whole.
          hidden = row[4 * x + KX_RGBA_ALPHA] != 0xFF;
        } else {
          BYTE index = bpp == 8 ? row[x] : bpp == 4 ? BYTE((row[x >> 1] >> ((x & 1) ? 0 : 4)) & 15)
                                                    : BYTE((row[x >> 3] >> (7 - (x & 7))) & 1);
          // The table may be shorter than the palette; indexes beyond its end count as opaque.
          hidden = index < count && table[index] != 0xFF;
        }
        if (hidden) m[x >> 3] |= uint8_t(0x80 >> (x & 7));
      }
    }
    return mask;
  }
  KXTAG *tag = nullptr;
  // The length test drops a mask that belongs to another size. A 32 x 32 mask has 128 bytes and a
  // 16 x 16 mask 64, so a page rescaled between those sizes is saved with a clear mask.
  if (Kestrix_GetMetadata(KXMD_CUSTOM, dib, kMaskKey, &tag) && Kestrix_GetTagType(tag) == KXDT_BYTE &&
      Kestrix_GetTagLength(tag) == mask.size() && Kestrix_GetTagValue(tag))
    std::memcpy(mask.data(), Kestrix_GetTagValue(tag), mask.size());
  return mask;
}

EncodedImage encodeImage(KXBITMAP *dib) {
  const int width = int(Kestrix_GetWidth(dib)), height = int(Kestrix_GetHeight(dib));
  if (width != height || width < 16 || width > 256) {
    char message[96];
    std::snprintf(message, sizeof message, "Unsupported icon size: width x height = %d x %d", width, height);
    fail(message);
  }
  const unsigned bpp = Kestrix_GetBPP(dib);
  if (Kestrix_GetImageType(dib) != KXT_BITMAP ||
      !(bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32))
    fail("Unsupported icon pixel type or bit depth");
  EncodedImage image;
  DirectoryEntry &e = image.entry;
  // The field is one byte, so 256 does not fit and is stored as 0.
  e.width = width < 256 ? uint8_t(width) : 0;
  e.height = height < 256 ? uint8_t(height) : 0;
  // 1 bit gives 2 and 4 bits give 16. From 8 bits on the count no longer fits in a byte, so 0 is
  // stored.
  e.colours = bpp < 8 ? uint8_t(1u << bpp) : 0;
  e.planes = 1;
  e.bits = uint16_t(bpp);
  if (width == 256) {
    MemoryPtr mem(Kestrix_OpenMemory(nullptr, 0));
    if (!mem) throw std::bad_alloc();
    if (!Kestrix_SaveToMemory(KXF_PNG, dib, mem.get(), 0)) fail("The 256 x 256 image could not be written as PNG");
    BYTE *data = nullptr;
    DWORD size = 0;
    Kestrix_AcquireMemory(mem.get(), &data, &size);
    // The bytes are copied because the memory stream is closed when this block ends.
    image.bytes.assign(data, data + size);
    return image;
  }
  // Icons hold 16-bit pixels as 5-5-5.
  BitmapPtr converted;
  KXBITMAP *src = dib;
  // The converted bitmap is owned by converted until the function returns; src merely points at
  // whichever bitmap supplies palette and pixels.
  if (bpp == 16 && hasMasks565(dib)) {
    converted.reset(Kestrix_ConvertTo16Bits555(dib));
    if (!converted) throw std::bad_alloc();
    src = converted.get();
  }
  const size_t pitch = Kestrix_GetPitch(src);
  // Built from dib rather than src, so the mask tag is looked up on the bitmap the caller passed
  // in.
  std::vector<uint8_t> mask = buildMask(dib);
  const unsigned paletteEntries = bpp <= 8 ? 1u << bpp : 0;
  std::vector<uint8_t> &out = image.bytes;
  out.reserve(kInfoHeaderSize + paletteEntries * 4 + pitch * size_t(height) + mask.size());
  appendLE32(out, kInfoHeaderSize);
  appendLE32(out, uint32_t(width));
  // Doubled to count the mask rows too; loadDib halves it again.
  appendLE32(out, uint32_t(height) * 2);
  appendLE16(out, 1);
  appendLE16(out, uint16_t(bpp));
  appendLE32(out, BI_RGB);
  appendLE32(out, uint32_t(pitch * size_t(height) + mask.size()));
  appendLE32(out, 0);
  appendLE32(out, 0);
  // The full palette for the depth is written, so this count agrees with the number of entries in
  // the loop below.
  appendLE32(out, paletteEntries);
  appendLE32(out, 0);
  const RGBQUAD *palette = Kestrix_GetPalette(src);
  for (unsigned i = 0; i < paletteEntries; ++i) {
    out.push_back(palette[i].rgbBlue);
    out.push_back(palette[i].rgbGreen);
    out.push_back(palette[i].rgbRed);
    out.push_back(0);
  }
  // Rows are appended from index 0, the bottom row, and the mask uses the same row order, so
  // pixels and mask bits line up when read back.
  for (int y = 0; y < height; ++y) {
    const BYTE *row = Kestrix_GetScanLine(src, y);
    out.insert(out.end(), row, row + pitch);
  }
  out.insert(out.end(), mask.begin(), mask.end());
  return image;
}

void writeDocument(kxio::Writer &out, const IconDirectory &dir) {
  std::vector<uint8_t> head;
  appendLE16(head, 0);
  appendLE16(head, ICO_TYPE_ICON);
  appendLE16(head, uint16_t(dir.images.size()));
  // Image data starts right after the directory: with two images the first lies at 6 + 2 * 16 =
  // 38, and if it has 1000 bytes the second lies at 1038.
  uint64_t offset = kDirectoryHeaderSize + uint64_t(kDirectoryEntrySize) * dir.images.size();
  for (const EncodedImage &image : dir.images) {
    const DirectoryEntry &e = image.entry;
    // Sizes and offsets are 32-bit fields. The whole header is built before the first write, so
    // this failure leaves the stream contents as they were.
    if (offset + image.bytes.size() > UINT32_MAX) fail("Icon file would exceed 4 GiB");
    head.push_back(e.width);
    head.push_back(e.height);
    head.push_back(e.colours);
    head.push_back(0);
    appendLE16(head, e.planes);
    appendLE16(head, e.bits);
    appendLE32(head, uint32_t(image.bytes.size()));
    appendLE32(head, uint32_t(offset));
    offset += image.bytes.size();
  }
  // Each save starts again at 0. The image list grows between successful saves, so the new file
  // covers the previous one completely.
  out.seek(0);
  out.write(head.data(), head.size());
  for (const EncodedImage &image : dir.images) out.write(image.bytes.data(), image.bytes.size());
}

// ---- Slots -------------------------------------------------------------------

void *Open(KestrixIO *io, void *handle, BOOL read) {
  if (!io || !handle) return nullptr;
  try {
    // The unique_ptr frees the context on the early returns; after release() the caller holds it
    // until Close.
    std::unique_ptr<IconDirectory> dir(new IconDirectory);
    dir->reading = read != FALSE;
    if (read) {
      uint8_t h[kDirectoryHeaderSize];
      // Only the six-byte header is read here; the entries are read again for each page that is
      // loaded.
      if (io->read(h, 1, sizeof h, handle) != sizeof h) return nullptr;
      dir->reserved = kxio::getLE16(h);
      dir->type = kxio::getLE16(h + 2);
      dir->count = kxio::getLE16(h + 4);
      if (dir->reserved != 0 || dir->type != ICO_TYPE_ICON) return nullptr;
    }
    return dir.release();
  } catch (const std::exception &) {
    return nullptr;
  }
}

void Close(KestrixIO *, void *, void *data) { delete static_cast<IconDirectory *>(data); }

int PageCount(KestrixIO *, void *, void *data) {
  const IconDirectory *dir = static_cast<const IconDirectory *>(data);
  // Without a context the answer is 1 rather than 0.
  return dir ? int(dir->count) : 1;
}

KXBITMAP *Load(KestrixIO *io, void *handle, int page, int flags, void *data) {
  if (!io || !handle) return nullptr;
  const IconDirectory *dir = static_cast<const IconDirectory *>(data);
  if (!dir || !dir->reading) {
    Kestrix_OutputMessageProc(s_formatId, "File is not an ICO file");
    return nullptr;
  }
  // A page of -1 stands for no particular page and selects the first.
  if (page == -1) page = 0;
  if (page < 0) {
    Kestrix_OutputMessageProc(s_formatId, "Page doesn't exist");
    return nullptr;
  }
  try {
    kxio::Reader in(*io, handle);
    return decodeEntry(in, *dir, page, flags).release();
  } catch (const kxio::FormatError &e) {
    if (*e.what()) Kestrix_OutputMessageProc(s_formatId, "%s", e.what());
  } catch (const std::bad_alloc &) {
    Kestrix_OutputMessageProc(s_formatId, "%s", KX_MSG_DIB_ALLOCATION);
  } catch (const std::exception &e) {
    Kestrix_OutputMessageProc(s_formatId, "%s", e.what());
  }
  return nullptr;
}

BOOL Save(KestrixIO *io, KXBITMAP *dib, void *handle, int, int, void *data) {
  IconDirectory *dir = static_cast<IconDirectory *>(data);
  // A context opened for reading is refused, since its images list doesn't hold the file's entries
  // and writing it would drop them.
  if (!io || !dib || !handle || !dir || dir->reading) return FALSE;
  return reportingFailures(s_formatId, BOOL(FALSE), "Memory allocation failed", [&] {
    // The directory stores the count in 16 bits, so the limit is tested before another image is
    // encoded.
    if (dir->images.size() >= 65535) fail("An icon file holds at most 65535 images");
    // The new image has to be in the list before writing, because writeDocument takes its count
    // and offsets from there.
    dir->images.push_back(encodeImage(dib));
    try {
      kxio::Writer out(*io, handle);
      writeDocument(out, *dir);
    } catch (...) {
      // Takes the failed image out again, so a later save doesn't write it and the list still
      // matches count.
      dir->images.pop_back();
      throw;
    }
    dir->count = uint16_t(dir->images.size());
    return BOOL(TRUE);
  });
}

BOOL Validate(KestrixIO *io, void *handle) {
  uint8_t h[kDirectoryHeaderSize];
  if (io->read(h, 1, sizeof h, handle) != sizeof h) return FALSE;
  return (kxio::getLE16(h) == 0 && kxio::getLE16(h + 2) == ICO_TYPE_ICON && kxio::getLE16(h + 4) != 0)
             ? TRUE
             : FALSE;
}

BOOL SupportsExportBPP(int bpp) {
  return (bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32) ? TRUE : FALSE;
}
BOOL SupportsExportType(KESTRIX_TYPE type) { return type == KXT_BITMAP ? TRUE : FALSE; }
BOOL SupportsNoPixels() { return TRUE; }

constexpr CodecIdentity kIdentity = {"ICO", "Windows Icon", "ico", true, nullptr, "image/vnd.microsoft.icon", true};

}  // namespace

void PluginICO_Init(Plugin *plugin, int format_id) {
  // Stored before the slots are filled in, so Load and Save have the id for their messages from
  // their first call.
  s_formatId = format_id;
  fillIdentity<kIdentity>(plugin);
  plugin->open = Open;
  plugin->close = Close;
  plugin->pageCount = PageCount;
  plugin->load = Load;
  plugin->save = Save;
  plugin->validate = Validate;
  plugin->supportsExportBPP = SupportsExportBPP;
  plugin->supportsExportType = SupportsExportType;
  plugin->supportsNoPixels = SupportsNoPixels;
}
