// GIF: Graphics Interchange Format 87a and 89a (CompuServe), LZW-coded palette images.
// Reads every image as a page (interlace, local and global tables, graphic control,
// NETSCAPE/ANIMEXTS loops, comments) and composes animations on request; writes
// GIF89a page by page with its own LZW coder. Saving refuses depths other than 1, 4, 8.
#include "Kestrix.h"

#include "codecs/CodecGuard.h"
#include "core/Bitmap.h"
#include "core/Limits.h"
#include "codecs/CodecIdentity.h"
#include "codecs/Codecs.h"
#include "io/CodecIO.h"
#include "metadata/MetadataStore.h"
#include "metadata/TagLib.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Reads and writes GIF documents through one GifDocument that Open creates and Close frees. On
// reading, Open scans the whole file once and keeps block positions, so Load can seek to a page
// and decode it without passing through the pages before it. A plain load turns LZW codes into one
// index per pixel and packs those into the bitmap; a composite load paints the needed frames onto
// a canvas that the document keeps for the next call. On writing, Open puts out the signature, the
// first Save adds the file-level blocks before its frame, later Saves add frames, and Close adds
// the trailer.
int s_formatId = -1;

constexpr uint8_t GIF_IMAGE = 0x2C;
constexpr uint8_t GIF_EXTENSION = 0x21;
constexpr uint8_t GIF_TRAILER = 0x3B;
constexpr uint8_t GIF_LABEL_GRAPHIC_CONTROL = 0xF9;
constexpr uint8_t GIF_LABEL_COMMENT = 0xFE;
constexpr uint8_t GIF_LABEL_APPLICATION = 0xFF;

// Codes are at most 12 bits wide, so both coders stop adding strings at this count.
constexpr int kMaxCodes = 4096;
// Marks that no string is pending: in the decoder just after a clear code, in the encoder before
// the first pixel.
constexpr int kNoCode = -1;

constexpr WORD TAG_LOGICAL_WIDTH = 0x0001;
constexpr WORD TAG_LOGICAL_HEIGHT = 0x0002;
constexpr WORD TAG_GLOBAL_PALETTE = 0x0003;
constexpr WORD TAG_LOOP = 0x0004;
constexpr WORD TAG_FRAME_LEFT = 0x1001;
constexpr WORD TAG_FRAME_TOP = 0x1002;
constexpr WORD TAG_NO_LOCAL_PALETTE = 0x1003;
constexpr WORD TAG_INTERLACED = 0x1004;
constexpr WORD TAG_FRAME_TIME = 0x1005;
constexpr WORD TAG_DISPOSAL = 0x1006;

// Disposal values other than 2 and 3, including 0 for unspecified, fall through the tests below
// and act like this one: the frame stays on the canvas.
constexpr int DISPOSAL_LEAVE = 1;
constexpr int DISPOSAL_BACKGROUND = 2;
constexpr int DISPOSAL_PREVIOUS = 3;

using kxio::fail;

// Per-document state: block positions found by the scan (reading), what the
// file-level blocks said (writing), and the composed canvas of the last frame.
struct GifDocument {
  // Fixed at Open. Load refuses a document opened for writing, Save refuses one opened for
  // reading, and Close writes the trailer just for the writing kind.
  bool reading = true;
  int64_t globalTablePosition = 0;
  // Zero means the file has no global table; globalTablePosition has no meaning then.
  int globalCount = 0;
  int backgroundIndex = 0;
  // These positions point at the first sub-block's size byte, just past the extension label.
  std::vector<int64_t> applicationPositions;
  std::vector<int64_t> commentPositions;
  // Runs parallel to imagePositions, one entry per image. A 0 means the image had no graphic
  // control; a real position cannot be 0 because the signature lies there.
  std::vector<int64_t> graphicControlPositions;
  // Each position is just past the image introducer, at the first byte of the descriptor.
  std::vector<int64_t> imagePositions;

  // Canvas after frame `canvasFrame` was drawn and disposed of (BGRA).
  int canvasFrame = -1;
  std::vector<uint32_t> canvas;

  // Zero tells encodeFrame that the file-level blocks still have to go out ahead of the frame.
  int pagesWritten = 0;
  std::vector<RGBQUAD> globalWritten;  // the table page 0 wrote, empty when none
};

// ---- Reading helpers ---------------------------------------------------------

bool readByte(kxio::Reader &in, uint8_t &b) { return in.readSome(&b, 1) == 1; }

// For bytes the structure cannot do without. The caller gets a value back or control leaves
// through fail, so b is never returned unset.
uint8_t byteOrFail(kxio::Reader &in, const char *message) {
  uint8_t b;
  if (!readByte(in, b)) fail(message);
  return b;
}

// Walks a chain of size-prefixed blocks up to and including its zero-size terminator. The reader
// must stand on a size byte; anywhere else, data would be taken for lengths.
void skipSubBlocks(kxio::Reader &in) {
  for (;;) {
    uint8_t size = byteOrFail(in, "EOF reading sub-block");
    if (size == 0) return;
    in.skip(size, "sub-block");
  }
}

// Accepts any two digits and a lower-case letter after GIF, so 87a and 89a pass, and so would
// another version of that shape. The caller must supply six bytes.
bool isSignature(const uint8_t *b) {
  return b[0] == 'G' && b[1] == 'I' && b[2] == 'F' && b[3] >= '0' && b[3] <= '9' && b[4] >= '0' &&
         b[4] <= '9' && b[5] >= 'a' && b[5] <= 'z';
}

// Records where blocks lie without decoding pixels. It returns normally just at the trailer: a
// file that ends earlier, or has an unknown introducer between blocks, fails to open as a whole.
void scanDocument(kxio::Reader &in, GifDocument &doc) {
  uint8_t magic[6];
  if (in.readSome(magic, 6) != 6 || !isSignature(magic)) fail("Invalid magic number");
  in.skip(4, "logical screen size");
  uint8_t packed = byteOrFail(in, "EOF reading Logical Screen Descriptor");
  doc.backgroundIndex = byteOrFail(in, "EOF reading Logical Screen Descriptor");
  byteOrFail(in, "EOF reading Logical Screen Descriptor");
  if (packed & 0x80) {
    doc.globalTablePosition = in.tell();
    // The low three bits hold the size as a power of two: 0 gives 2 entries, 7 gives 2 << 7 = 256.
    doc.globalCount = 2 << (packed & 7);
    in.skip(uint64_t(3) * doc.globalCount, "global colour table");
  }
  // A graphic control applies to the next image, so its position is held here until an image
  // claims it. If two come before one image, the later one wins.
  int64_t graphicControl = 0;
  for (;;) {
    uint8_t introducer = byteOrFail(in, "EOF reading blocks");
    if (introducer == GIF_IMAGE) {
      doc.imagePositions.push_back(in.tell());
      doc.graphicControlPositions.push_back(graphicControl);
      // Cleared once claimed, or a following image without its own graphic control would inherit
      // this delay and transparency.
      graphicControl = 0;
      uint8_t descriptor[9];
      if (in.readSome(descriptor, 9) != 9) fail("EOF reading Image Descriptor");
      // The descriptor's last byte has the same table flag and size bits as the screen descriptor.
      // The table is stepped over here and read when the frame is loaded.
      if (descriptor[8] & 0x80) in.skip(uint64_t(3) * (2 << (descriptor[8] & 7)), "local colour table");
      byteOrFail(in, "EOF reading Image Descriptor");  // LZW minimum code size
    } else if (introducer == GIF_EXTENSION) {
      uint8_t label = byteOrFail(in, "EOF reading extension");
      if (label == GIF_LABEL_GRAPHIC_CONTROL) graphicControl = in.tell();
      else if (label == GIF_LABEL_COMMENT) doc.commentPositions.push_back(in.tell());
      else if (label == GIF_LABEL_APPLICATION) doc.applicationPositions.push_back(in.tell());
    } else if (introducer == GIF_TRAILER) {
      return;
    } else {
      fail("Invalid GIF block found");
    }
    // Images and extensions both end in a sub-block chain, so one call serves both. The image
    // branch must already have consumed the minimum code size byte, which would otherwise be taken
    // for a block length.
    skipSubBlocks(in);
  }
}

struct FrameHeader {
  int left = 0, top = 0, width = 0, height = 0;
  uint8_t packed = 0;
  bool hasLocalTable() const { return packed & 0x80; }
  bool interlaced() const { return packed & 0x40; }
  // Meaningful just when hasLocalTable() is true; the size bits give 2 to 256 entries regardless
  // of the flag.
  int localCount() const { return 2 << (packed & 7); }
};

// Leaves the reader right after the nine descriptor bytes, where the local table, or without one
// the LZW data, begins. loadFrame depends on that position. The page must already be within range.
FrameHeader readFrameHeader(kxio::Reader &in, const GifDocument &doc, int page) {
  in.seek(doc.imagePositions[size_t(page)], "image descriptor");
  FrameHeader f;
  f.left = in.le16("frame left");
  f.top = in.le16("frame top");
  f.width = in.le16("frame width");
  f.height = in.le16("frame height");
  f.packed = in.u8("image descriptor");
  return f;
}

struct GraphicControl {
  bool present = false;
  int disposal = DISPOSAL_LEAVE;
  int delay = 0;
  bool hasTransparent = false;
  int transparentIndex = 0;
};

// Returns the defaults (leave in place, no delay, no transparency) when the image has no graphic
// control. It moves the reader, so a caller must be done with the image data first.
GraphicControl readGraphicControl(kxio::Reader &in, const GifDocument &doc, int page) {
  GraphicControl gc;
  int64_t at = doc.graphicControlPositions[size_t(page)];
  if (at == 0) return gc;
  in.seek(at + 1, "graphic control extension");  // past the block size
  uint8_t b[4];
  // A graphic control cut short counts as absent, as other readers treat it.
  if (in.readSome(b, 4) != 4) return gc;
  gc.present = true;
  // Bits 2 to 4 are the disposal and bit 0 the transparency flag: 0x09 gives disposal 2 with a
  // transparent index. The delay that follows is in hundredths of a second, low byte first.
  gc.disposal = (b[0] >> 2) & 7;
  gc.delay = b[1] | (b[2] << 8);
  gc.hasTransparent = b[0] & 1;
  gc.transparentIndex = b[3];
  return gc;
}

// Reads the full table from the stream even when the palette has less room, so the reader always
// ends just past it. Entries beyond room are dropped, and palette entries beyond count keep their
// values.
void readColourTable(kxio::Reader &in, RGBQUAD *palette, int count, int room) {
  std::vector<uint8_t> rgb(size_t(count) * 3);
  in.read(rgb.data(), rgb.size(), "colour table");
  for (int i = 0; i < count && i < room; ++i) {
    palette[i].rgbRed = rgb[3 * i];
    palette[i].rgbGreen = rgb[3 * i + 1];
    palette[i].rgbBlue = rgb[3 * i + 2];
    palette[i].rgbReserved = 0;
  }
}

std::vector<RGBQUAD> readGlobalTable(kxio::Reader &in, const GifDocument &doc) {
  std::vector<RGBQUAD> table(size_t(doc.globalCount));
  if (doc.globalCount == 0) return table;
  // The caller may stand in front of the image data, so the position is saved and restored around
  // the detour to the global table. Without this, loadFrame would decode from the wrong place.
  int64_t keep = in.tell();
  in.seek(doc.globalTablePosition, "global colour table");
  readColourTable(in, table.data(), doc.globalCount, doc.globalCount);
  if (keep >= 0) in.seek(keep, "image data");
  return table;
}

// ---- LZW decoder -------------------------------------------------------------

// Codes expand through prefix chains written back to front straight into the
// frame's index buffer, so no string is copied twice.
class LzwDecoder {
 public:
  LzwDecoder(int minimumCodeSize, uint8_t *out, size_t outSize)
      : minimum_(minimumCodeSize), out_(out), outSize_(outSize) {
    // The upper limit keeps the first code width, one more than the minimum, within 12 bits. A
    // decoder refused here already reports finished and corrupt, so it is never fed and its tables
    // stay untouched.
    if (minimum_ < 1 || minimum_ > 11) {
      state_ = State::Corrupt;
      return;
    }
    clear_ = 1 << minimum_;
    end_ = clear_ + 1;
    // Seeds the one-byte strings. The slots for the clear and end codes stay unset, because step
    // handles both codes before any table lookup.
    for (int i = 0; i < clear_; ++i) {
      suffix_[i] = uint8_t(i);
      first_[i] = uint8_t(i);
      length_[i] = 1;
      prefix_[i] = 0;
    }
    reset();
  }

  bool finished() const { return state_ != State::Running; }
  bool corrupt() const { return state_ == State::Corrupt; }
  size_t produced() const { return outPos_; }

  // Input may be cut at any byte: leftover bits wait in acc_ for the next call. Fewer than 12 bits
  // remain before a byte is added, so the 32-bit accumulator cannot overflow.
  void feed(const uint8_t *data, size_t n) {
    for (size_t i = 0; i < n && state_ == State::Running; ++i) {
      acc_ |= uint32_t(data[i]) << bits_;
      bits_ += 8;
      while (bits_ >= size_ && state_ == State::Running) {
        int code = int(acc_ & mask_);
        acc_ >>= size_;
        bits_ -= size_;
        step(code);
      }
    }
  }

 private:
  enum class State { Running, Ended, Corrupt };

  // Old table entries are not erased. step refuses codes above next_, so stale ones cannot be
  // reached before they are overwritten.
  void reset() {
    // With a minimum of 2, clear is 4, end is 5, the first free code is 6 and codes start 3 bits
    // wide.
    next_ = end_ + 1;
    size_ = minimum_ + 1;
    mask_ = (1u << size_) - 1;
    previous_ = kNoCode;
  }

  // Each data code after the first following a clear also defines a new string: the previous
  // string plus the first byte of the current one. The entry is stored before the code is emitted,
  // since the code may name that very entry.
  void step(int code) {
    if (code == clear_) {
      reset();
      return;
    }
    if (code == end_) {
      state_ = State::Ended;
      return;
    }
    if (previous_ == kNoCode) {
      // After a clear only a single-byte code can follow.
      if (code > end_) {
        state_ = State::Corrupt;
        return;
      }
      emit(code);
      previous_ = code;
      return;
    }
    // A code may be at most one ahead of the table, naming the string about to be defined.
    // Anything higher refers to a string that does not exist.
    if (code > next_ || (code == next_ && next_ >= kMaxCodes)) {
      state_ = State::Corrupt;
      return;
    }
    // A full table stays as it is until a clear code (a deferred clear).
    if (next_ < kMaxCodes) {
      // When the code is the entry being defined, its string is the previous one plus that
      // string's own first byte. After the string AB, such a code therefore expands to ABA.
      uint8_t firstByte = code == next_ ? first_[previous_] : first_[code];
      prefix_[next_] = uint16_t(previous_);
      suffix_[next_] = firstByte;
      first_[next_] = first_[previous_];
      length_[next_] = uint16_t(length_[previous_] + 1);
      ++next_;
      // The width grows as soon as the next free code no longer fits. With 3-bit codes, next_
      // going from 7 to 8 gives 8 & 7 == 0, and the following code is read with 4 bits. At 4096
      // the width stays at 12.
      if (next_ < kMaxCodes && (next_ & mask_) == 0) {
        ++size_;
        mask_ = (1u << size_) - 1;
      }
    }
    emit(code);
    previous_ = code;
  }

  // The stored length tells where the string ends, so the chain, which yields the last byte first,
  // can be written backwards into its final place.
  void emit(int code) {
    size_t len = length_[code];
    size_t last = outPos_ + len;  // one past the string's end
    int c = code;
    // Bytes past the frame's end are dropped; the chain is walked down to fit.
    while (last > outSize_) {
      c = prefix_[c];
      --last;
    }
    for (size_t p = last; p > outPos_; --p) {
      out_[p - 1] = suffix_[c];
      c = prefix_[c];
    }
    outPos_ = std::min(outPos_ + len, outSize_);
    // A full frame ends decoding even without an end code, and surplus codes are ignored.
    if (outPos_ == outSize_) state_ = State::Ended;
  }

  int minimum_;
  int clear_ = 0, end_ = 0, next_ = 0, size_ = 0;
  uint32_t mask_ = 0;
  int previous_ = kNoCode;
  uint32_t acc_ = 0;
  int bits_ = 0;
  State state_ = State::Running;
  uint8_t *out_;
  size_t outSize_;
  size_t outPos_ = 0;
  uint16_t prefix_[kMaxCodes];
  uint8_t suffix_[kMaxCodes];
  uint8_t first_[kMaxCodes];
  uint16_t length_[kMaxCodes];
};

// The image rows in file order (interlace passes 0/8, 4/8, 2/4, 1/2).
std::vector<int> rowOrder(int height, bool interlaced) {
  std::vector<int> rows;
  rows.reserve(size_t(height));
  if (!interlaced) {
    for (int y = 0; y < height; ++y) rows.push_back(y);
    return rows;
  }
  static const int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass)
    for (int y = kStart[pass]; y < height; y += kStep[pass]) rows.push_back(y);
  return rows;
}

// Decodes the frame's LZW data into one index per pixel in file order;
// pixels the data does not reach stay 0.
std::vector<uint8_t> decodeIndices(kxio::Reader &in, const FrameHeader &f, bool &corrupt) {
  uint64_t pixels = uint64_t(f.width) * f.height;
  checkDecodeMemory(pixels);
  std::vector<uint8_t> indices(size_t(pixels), 0);
  uint8_t minimum = in.u8("LZW minimum code size");
  // On the heap because the decoder carries its four 4096-entry tables inside itself, about 24 KB.
  std::unique_ptr<LzwDecoder> lzw(new LzwDecoder(minimum, indices.data(), indices.size()));
  uint8_t block[255];
  for (;;) {
    uint8_t size;
    if (!readByte(in, size) || size == 0) break;
    size_t got = in.readSome(block, size);
    // Blocks after the end of the picture are still read, up to the terminator, but no longer
    // decoded.
    if (!lzw->finished()) lzw->feed(block, got);
    if (got < size) break;
  }
  corrupt = lzw->corrupt();
  return indices;
}

void placeRows(KXBITMAP *dib, const std::vector<uint8_t> &indices, const FrameHeader &f, int bpp) {
  std::vector<int> order = rowOrder(f.height, f.interlaced());
  const uint8_t mask = uint8_t((1u << bpp) - 1);
  for (int r = 0; r < f.height; ++r) {
    const uint8_t *src = indices.data() + size_t(r) * f.width;
    // Bitmap rows run bottom up while the order list counts from the top, hence the flip.
    BYTE *row = Kestrix_GetScanLine(dib, f.height - 1 - order[size_t(r)]);
    if (bpp == 8) {
      std::memcpy(row, src, size_t(f.width));
      continue;
    }
    const int perByte = 8 / bpp;
    for (int x = 0; x < f.width; ++x) {
      // The leftmost pixel takes the highest bits: at 4 bpp, x = 0 shifts by 4 and x = 1 by 0.
      // Pixels are ORed in, so the row must start zeroed, and the mask keeps an oversized index
      // from spilling into its neighbour.
      int shift = 8 - bpp * (x % perByte + 1);
      row[x / perByte] |= BYTE((src[x] & mask) << shift);
    }
  }
}

// A tag that cannot be stored becomes bad_alloc, so a page is not returned with part of its
// metadata missing. A description is looked up for animation tags alone.
void storeTag(KXBITMAP *dib, KESTRIX_MDMODEL model, const char *key, WORD id, WORD type,
              DWORD count, DWORD length, const void *value) {
  const char *description =
      model == KXMD_ANIMATION ? TagLibrary::shared().descriptionOf(TABLE_ANIMATION, id) : nullptr;
  if (!storeMetadataTag(dib, model, key, id, type, count, length, value, description))
    throw std::bad_alloc();
}
void storeShort(KXBITMAP *dib, const char *key, WORD id, WORD v) {
  storeTag(dib, KXMD_ANIMATION, key, id, KXDT_SHORT, 1, 2, &v);
}
void storeByte(KXBITMAP *dib, const char *key, WORD id, BYTE v) {
  storeTag(dib, KXMD_ANIMATION, key, id, KXDT_BYTE, 1, 1, &v);
}
void storeLong(KXBITMAP *dib, const char *key, WORD id, DWORD v) {
  storeTag(dib, KXMD_ANIMATION, key, id, KXDT_LONG, 1, 4, &v);
}

// Number of plays from the first looping application extension; 1 without one.
DWORD readLoop(kxio::Reader &in, const GifDocument &doc) {
  for (int64_t at : doc.applicationPositions) {
    in.seek(at, "application extension");
    uint8_t size, id[11];
    if (!readByte(in, size) || size != 11 || in.readSome(id, 11) != 11) continue;
    if (std::memcmp(id, "NETSCAPE2.0", 11) != 0 && std::memcmp(id, "ANIMEXTS1.0", 11) != 0) continue;
    uint8_t sub[4];
    if (in.readSome(sub, 4) != 4 || sub[0] != 3) continue;
    DWORD count = DWORD(sub[2] | (sub[3] << 8));
    // The file counts repeats after the first play, while the tag counts plays: a stored 2 becomes
    // 3. Zero means endless in both and is kept.
    return count == 0 ? 0 : count + 1;
  }
  return 1;
}

// Sub-blocks of one comment are joined into a single text, and each comment gets its own key by
// index (Comment0, Comment1). A comment cut short keeps the bytes that were read.
void readComments(kxio::Reader &in, const GifDocument &doc, KXBITMAP *dib) {
  for (size_t i = 0; i < doc.commentPositions.size(); ++i) {
    in.seek(doc.commentPositions[i], "comment extension");
    std::string text;
    uint8_t block[255], size;
    while (readByte(in, size) && size != 0) {
      size_t got = in.readSome(block, size);
      text.append(reinterpret_cast<char *>(block), got);
      if (got < size) break;
    }
    char key[32];
    std::snprintf(key, sizeof key, "Comment%zu", i);
    // Count and length include the terminating zero, which writeFileBlocks takes off again.
    DWORD n = DWORD(text.size() + 1);
    storeTag(dib, KXMD_COMMENTS, key, 1, KXDT_ASCII, n, n, text.c_str());
  }
}

// Spreads count entries evenly from black to white: 16 entries step by 17, and 2 entries are 0 and
// 255.
void setGreyRamp(RGBQUAD *palette, int count) {
  for (int i = 0; i < count; ++i) {
    BYTE v = BYTE(count > 1 ? i * 255 / (count - 1) : 0);
    palette[i] = RGBQUAD{v, v, v, 0};
  }
}

// The order of reads matters. The header leaves the reader at the local table, which leaves it at
// the LZW data; only after decoding may the graphic control and the file-level blocks be sought.
// With metadata false, the result has pixels, palette and transparency alone, as composition
// needs.
BitmapPtr loadFrame(kxio::Reader &in, GifDocument &doc, int page, int flags, bool metadata = true) {
  FrameHeader f = readFrameHeader(in, doc, page);
  if (f.width == 0 || f.height == 0) fail("Image has a zero width or height");
  int bpp = 8;
  if (!(flags & GIF_LOAD_AS_8BIT)) {
    // The depth follows the table this frame uses: 2 entries give 1 bpp, 4 to 16 give 4 bpp, and
    // larger ones give 8 bpp. With no table at all the count is 0 and the depth stays 8.
    int count = f.hasLocalTable() ? f.localCount() : doc.globalCount;
    if (count == 2) bpp = 1;
    else if (count >= 4 && count <= 16) bpp = 4;
  }
  checkDecodeLimits(uint64_t(f.width), uint64_t(f.height), uint64_t(f.width) * f.height);
  BitmapPtr dib(Kestrix_Allocate(f.width, f.height, bpp, 0, 0, 0));
  if (!dib) fail(KX_MSG_DIB_ALLOCATION);
  if (metadata) {
    storeShort(dib.get(), "FrameLeft", TAG_FRAME_LEFT, WORD(f.left));
    storeShort(dib.get(), "FrameTop", TAG_FRAME_TOP, WORD(f.top));
    storeByte(dib.get(), "NoLocalPalette", TAG_NO_LOCAL_PALETTE, f.hasLocalTable() ? 0 : 1);
    storeByte(dib.get(), "Interlaced", TAG_INTERLACED, f.interlaced() ? 1 : 0);
  }

  RGBQUAD *palette = Kestrix_GetPalette(dib.get());
  const int room = 1 << bpp;
  // Fallback colours for entries that no table sets. An 8-colour table in a 4 bpp frame leaves
  // entries 8 to 15 grey, and a file without tables shows as a grey scale.
  setGreyRamp(palette, room);
  std::vector<RGBQUAD> global = readGlobalTable(in, doc);
  if (f.hasLocalTable()) {
    readColourTable(in, palette, f.localCount(), room);
  } else {
    for (int i = 0; i < doc.globalCount && i < room; ++i) palette[i] = global[size_t(i)];
  }

  bool corrupt = false;
  std::vector<uint8_t> indices = decodeIndices(in, f, corrupt);
  placeRows(dib.get(), indices, f, bpp);
  if (corrupt) Kestrix_OutputMessageProc(s_formatId, "Corrupt LZW data in frame %d, the rest of the frame is blank", page);

  GraphicControl gc = readGraphicControl(in, doc, page);
  // An index beyond the palette cannot occur in the bitmap's pixels, so it is ignored; it would
  // also write outside the range handed over as the table's size.
  if (gc.hasTransparent && gc.transparentIndex < room) {
    BYTE table[256];
    std::memset(table, 0xFF, sizeof table);
    table[gc.transparentIndex] = 0;
    Kestrix_SetTransparencyTable(dib.get(), table, room);
  }
  if (!metadata) return dib;
  // Hundredths of a second become milliseconds: a delay of 10 is stored as 100. encodeFrame
  // divides by 10 again.
  storeLong(dib.get(), "FrameTime", TAG_FRAME_TIME, DWORD(gc.delay) * 10);
  storeByte(dib.get(), "DisposalMethod", TAG_DISPOSAL, BYTE(gc.disposal));

  // File-level blocks ride on every frame, so they survive when frames are
  // deleted, moved or replaced in a document.
  in.seek(6, "logical screen descriptor");
  storeShort(dib.get(), "LogicalWidth", TAG_LOGICAL_WIDTH, in.le16("logical width"));
  storeShort(dib.get(), "LogicalHeight", TAG_LOGICAL_HEIGHT, in.le16("logical height"));
  if (doc.globalCount > 0) {
    storeTag(dib.get(), KXMD_ANIMATION, "GlobalPalette", TAG_GLOBAL_PALETTE, KXDT_PALETTE,
             DWORD(global.size()), DWORD(global.size() * 4), global.data());
    if (doc.backgroundIndex < doc.globalCount) {
      RGBQUAD bk = global[size_t(doc.backgroundIndex)];
      Kestrix_SetBackgroundColor(dib.get(), &bk);
    }
  }
  storeLong(dib.get(), "Loop", TAG_LOOP, readLoop(in, doc));
  if (page == 0) readComments(in, doc, dib.get());
  return dib;
}

// ---- Composition -------------------------------------------------------------

struct Canvas {
  // pixels refers to a vector owned elsewhere, so drawing on a Canvas changes that vector, which
  // must outlive it and hold width * height entries.
  int width, height;
  std::vector<uint32_t> &pixels;  // row 0 at the top
};

// Blue sits in the low byte, so on a little-endian machine the memory order is B, G, R, A and
// whole rows can be copied into the 32-bit bitmap.
uint32_t packBGRA(BYTE b, BYTE g, BYTE r, BYTE a) {
  return uint32_t(b) | (uint32_t(g) << 8) | (uint32_t(r) << 16) | (uint32_t(a) << 24);
}

// A rectangle clipped to the canvas; empty when it lies outside.
struct Rect {
  int x0, y0, x1, y1;
  bool empty() const { return x0 >= x1 || y0 >= y1; }
};
// Left and top come from unsigned 16-bit fields, so just the far edges need clipping and the sums
// cannot overflow. On a canvas 100 wide, left 90 with width 20 gives 90 to 100; left 120 gives 100
// to 100, which is empty.
Rect clip(const Canvas &c, int left, int top, int width, int height) {
  return Rect{std::min(left, c.width), std::min(top, c.height), std::min(left + width, c.width),
              std::min(top + height, c.height)};
}

// Expects a frame with one byte per pixel and 256 palette entries, which is why loadComposite asks
// loadFrame for 8 bits. Pixels with the transparent index leave the canvas as it was; others
// replace it with full opacity.
void drawFrame(Canvas &c, KXBITMAP *frame, int left, int top) {
  int w = int(Kestrix_GetWidth(frame)), h = int(Kestrix_GetHeight(frame));
  Rect r = clip(c, left, top, w, h);
  if (r.empty()) return;
  const RGBQUAD *palette = Kestrix_GetPalette(frame);
  // No byte index equals -1, so without transparency the test in the inner loop lets each pixel
  // through.
  int transparent = -1;
  if (Kestrix_IsTransparent(frame)) {
    const BYTE *table = Kestrix_GetTransparencyTable(frame);
    for (unsigned i = 0; i < Kestrix_GetTransparencyCount(frame); ++i)
      if (table[i] == 0) {
        transparent = int(i);
        break;
      }
  }
  uint32_t colours[256];
  for (int i = 0; i < 256; ++i)
    colours[i] = packBGRA(palette[i].rgbBlue, palette[i].rgbGreen, palette[i].rgbRed, 0xFF);
  for (int y = r.y0; y < r.y1; ++y) {
    const BYTE *src = Kestrix_GetScanLine(frame, h - 1 - (y - top));
    uint32_t *dst = c.pixels.data() + size_t(y) * c.width;
    for (int x = r.x0; x < r.x1; ++x) {
      BYTE index = src[x - left];
      if (index != transparent) dst[x] = colours[index];
    }
  }
}

void fillRect(Canvas &c, int left, int top, int width, int height, uint32_t colour) {
  Rect r = clip(c, left, top, width, height);
  if (r.empty()) return;
  for (int y = r.y0; y < r.y1; ++y)
    std::fill(c.pixels.begin() + ptrdiff_t(y) * c.width + r.x0,
              c.pixels.begin() + ptrdiff_t(y) * c.width + r.x1, colour);
}

struct FrameRecord {
  int disposal, left, top, width, height;
  bool transparent;
};

// Returns the screen as it looks while the page is on show, in 32 bits. It rebuilds the canvas the
// page is drawn on, paints the page on a copy, then stores the canvas with the page disposed of,
// so stepping forward page by page costs one frame decode each.
BitmapPtr loadComposite(kxio::Reader &in, GifDocument &doc, int page) {
  in.seek(6, "logical screen descriptor");
  int width = in.le16("logical width"), height = in.le16("logical height");
  if (width == 0 || height == 0) fail("Logical screen has a zero width or height");
  checkDecodeLimits(uint64_t(width), uint64_t(height), uint64_t(width) * height * 4);
  // The background keeps the table's colour but has zero alpha, so uncovered areas are
  // transparent. Without a usable background index it is zero throughout.
  uint32_t background = 0;
  if (doc.globalCount > 0 && doc.backgroundIndex < doc.globalCount) {
    std::vector<RGBQUAD> global = readGlobalTable(in, doc);
    const RGBQUAD &b = global[size_t(doc.backgroundIndex)];
    background = packBGRA(b.rgbBlue, b.rgbGreen, b.rgbRed, 0);
  }
  BitmapPtr result(Kestrix_Allocate(width, height, 32, 0xFF0000, 0x00FF00, 0x0000FF));
  if (!result) fail(KX_MSG_DIB_ALLOCATION);

  // Reads headers without decoding pixels, which keeps the walk back over earlier frames cheap.
  auto recordOf = [&](int i) {
    FrameHeader f = readFrameHeader(in, doc, i);
    GraphicControl gc = readGraphicControl(in, doc, i);
    return FrameRecord{gc.present ? gc.disposal : DISPOSAL_LEAVE, f.left, f.top, f.width, f.height,
                       gc.hasTransparent};
  };

  // The canvas kept from the previous call serves the next frame directly.
  const int cached = doc.canvasFrame;
  // Marked invalid while the canvas is being changed. If a frame fails halfway, the next call
  // rebuilds instead of continuing from a half-drawn canvas; the page number is set again once the
  // canvas is complete.
  doc.canvasFrame = -1;
  int start = 0;
  // The kept canvas helps just for later pages. Asking for the same page again needs a rebuild,
  // because that page has already been disposed of on it. With frame 3 cached, page 5 has frame 4
  // to apply first, and page 4 has none.
  if (doc.canvas.size() == size_t(width) * height && cached >= 0 && cached < page) {
    start = cached + 1;
  } else {
    // Walk back to the last frame that replaces the whole screen.
    for (int i = page - 1; i >= 0; --i) {
      FrameRecord r = recordOf(i);
      bool covers = r.left == 0 && r.top == 0 && r.width == width && r.height == height;
      if (!covers) continue;
      // A full-screen frame cleared to background leaves nothing of what came before, itself
      // included, so replay can begin after it on a fresh canvas.
      if (r.disposal == DISPOSAL_BACKGROUND) {
        start = i + 1;
        break;
      }
      // An opaque full-screen frame that stays hides its predecessors, so replay begins with the
      // frame itself. One disposed to the previous state leaves no trace, so the search goes on
      // past it; with no match, replay starts at frame 0.
      if (r.disposal != DISPOSAL_PREVIOUS && !r.transparent) {
        start = i;
        break;
      }
    }
    doc.canvas.assign(size_t(width) * height, background);
  }
  Canvas state{width, height, doc.canvas};
  auto draw = [&](Canvas &onto, int k, const FrameRecord &r) {
    // An empty frame adds nothing to the canvas, but loadFrame would reject it and so fail the
    // composition of later pages.
    if (r.width == 0 || r.height == 0) return;
    BitmapPtr frame = loadFrame(in, doc, k, GIF_LOAD_AS_8BIT, false);
    drawFrame(onto, frame.get(), r.left, r.top);
  };
  // Just the lasting effect of earlier frames counts here: one restored to the previous state is
  // skipped, one restored to background merely clears its rectangle, and neither is decoded.
  for (int k = start; k < page; ++k) {
    FrameRecord r = recordOf(k);
    if (r.disposal == DISPOSAL_PREVIOUS) continue;
    if (r.disposal == DISPOSAL_BACKGROUND) fillRect(state, r.left, r.top, r.width, r.height, background);
    else draw(state, k, r);
  }
  // The page is painted on a copy, because what is shown and what the next frame builds on differ
  // when the page is cleared or undone afterwards.
  std::vector<uint32_t> shown = doc.canvas;
  Canvas view{width, height, shown};
  FrameRecord last = recordOf(page);
  draw(view, page, last);
  // What the next frame is drawn on: this one disposed of.
  if (last.disposal == DISPOSAL_BACKGROUND)
    fillRect(state, last.left, last.top, last.width, last.height, background);
  else if (last.disposal != DISPOSAL_PREVIOUS)
    doc.canvas = shown;
  doc.canvasFrame = page;
  GraphicControl gc = readGraphicControl(in, doc, page);
  DWORD frameTime = DWORD(gc.delay) * 10;

  for (int y = 0; y < height; ++y)
    std::memcpy(Kestrix_GetScanLine(result.get(), height - 1 - y), shown.data() + size_t(y) * width,
                size_t(width) * 4);
  storeLong(result.get(), "FrameTime", TAG_FRAME_TIME, frameTime);
  return result;
}

// ---- Writing -----------------------------------------------------------------

template <typename T>
bool tagValue(KXBITMAP *dib, const char *key, WORD type, T &value) {
  KXTAG *tag = nullptr;
  if (!Kestrix_GetMetadata(KXMD_ANIMATION, dib, key, &tag) || Kestrix_GetTagType(tag) != type ||
      Kestrix_GetTagLength(tag) < sizeof(T) || !Kestrix_GetTagValue(tag))
    return false;
  std::memcpy(&value, Kestrix_GetTagValue(tag), sizeof(T));
  return true;
}

// Packs a byte stream into GIF sub-blocks: up to 255 bytes are gathered behind a slot for their
// count and written in one call. finish() must end the stream, since it writes the partial block
// and the zero-size terminator.
class SubBlockWriter {
 public:
  explicit SubBlockWriter(kxio::Writer &out) : out_(out) {}
  void byte(uint8_t b) {
    block_[1 + fill_++] = b;
    if (fill_ == 255) flush();
  }
  void finish() {
    if (fill_) flush();
    out_.u8(0);
  }

 private:
  void flush() {
    block_[0] = uint8_t(fill_);
    out_.write(block_, size_t(fill_) + 1);
    fill_ = 0;
  }
  kxio::Writer &out_;
  uint8_t block_[256];
  int fill_ = 0;
};

// LZW encoder. Strings are looked up in a small open-addressed table whose
// slots carry the generation they were written in, so a clear code costs a
// counter increment rather than a table fill.
class LzwEncoder {
 public:
  // A clear code opens the data, as GIF decoders expect. The decoder-side width has to be set
  // before that emit, which uses it. resetTable raises the generation to 1, so the zeroed slots
  // count as vacant.
  LzwEncoder(int minimumCodeSize, SubBlockWriter &out)
      : minimum_(minimumCodeSize), clear_(1 << minimumCodeSize), end_(clear_ + 1), out_(out) {
    decoderNext_ = end_ + 1;
    decoderSize_ = minimum_ + 1;
    resetTable();
    emit(clear_);
  }

  // Extends the pending string for as long as the table knows it. On a miss, the known part is
  // emitted, the longer string gets the next code, and the pixel starts a new string.
  void pixel(int p) {
    if (prefix_ == kNoCode) {
      prefix_ = p;
      return;
    }
    // The prefix is below 4096 and the pixel below 256, so the pair fits in 20 bits and each key
    // names one string.
    uint32_t key = (uint32_t(prefix_) << 8) | uint32_t(p);
    uint32_t slot = hash(key);
    // Probing ends at a slot from another generation, which counts as empty. Fewer than 4096
    // strings share 8192 slots, so one is always found.
    for (;;) {
      const Slot &s = slots_[slot];
      if (s.generation != generation_) break;
      if (s.key == key) {
        prefix_ = s.code;
        return;
      }
      slot = (slot + 1) & (kSlots - 1);
    }
    emit(prefix_);
    slots_[slot] = Slot{key, uint16_t(next_), generation_};
    // Once the last code is assigned, the table starts over. The clear code goes out before the
    // new string begins, so both sides forget the old codes at the same point.
    if (++next_ == kMaxCodes) {
      emit(clear_);
      resetTable();
    }
    prefix_ = p;
  }

  // The pending string has not been written yet, so it goes first, then the end code. Leftover
  // bits fill a last byte padded with zeros before the block chain is closed.
  void finish() {
    if (prefix_ != kNoCode) emit(prefix_);
    emit(end_);
    if (bits_ > 0) out_.byte(uint8_t(acc_));
    out_.finish();
  }

 private:
  static constexpr uint32_t kSlots = 8192;  // twice the codes: short probe runs
  struct Slot {
    uint32_t key = 0;
    uint16_t code = 0;
    uint32_t generation = 0;
  };
  // Multiplicative hashing: the top 13 bits of the product give a slot from 0 to 8191, so this
  // shift must change together with kSlots.
  static uint32_t hash(uint32_t key) { return (key * 2654435761u) >> (32 - 13); }

  void resetTable() {
    next_ = end_ + 1;
    // When the counter wraps to 0, slots left from long ago could match again, so they are wiped
    // and counting restarts at 1.
    if (++generation_ == 0) {
      std::fill(std::begin(slots_), std::end(slots_), Slot{});
      generation_ = 1;
    }
  }

  // Codes are written at the width the decoder will read them with: the
  // decoder's table runs one entry behind the encoder's.
  void emit(int code) {
    // Codes are packed lowest bit first. At most 7 bits wait here and a code adds up to 12, which
    // the accumulator holds easily.
    acc_ |= uint32_t(code) << bits_;
    bits_ += decoderSize_;
    while (bits_ >= 8) {
      out_.byte(uint8_t(acc_));
      acc_ >>= 8;
      bits_ -= 8;
    }
    // The clear code itself still goes out at the old width; the width drops just for the codes
    // after it, as in LzwDecoder.
    if (code == clear_) {
      decoderNext_ = end_ + 1;
      decoderSize_ = minimum_ + 1;
      decoderHasPrevious_ = false;
    } else if (code != end_) {
      // The first code after a clear defines no string in the decoder, so it does not advance the
      // count. With a minimum of 2, the three codes after a clear take 3 bits each, moving the
      // count from 6 to 8, and the fourth takes 4 bits.
      if (decoderHasPrevious_ && decoderNext_ < kMaxCodes) {
        ++decoderNext_;
        if (decoderNext_ < kMaxCodes && (decoderNext_ & ((1 << decoderSize_) - 1)) == 0) ++decoderSize_;
      }
      decoderHasPrevious_ = true;
    }
  }

  int minimum_, clear_, end_;
  int next_ = 0;
  int prefix_ = kNoCode;
  int decoderNext_ = 0, decoderSize_ = 0;
  bool decoderHasPrevious_ = false;
  uint32_t generation_ = 0;
  Slot slots_[kSlots];
  uint32_t acc_ = 0;
  int bits_ = 0;
  SubBlockWriter &out_;
};

// The leftmost pixel is in the highest bits: at 1 bpp, x = 0 reads bit 7; at 4 bpp, even x reads
// the high half of the byte.
int pixelAt(const BYTE *row, int x, int bpp) {
  switch (bpp) {
    case 1: return (row[x >> 3] >> (7 - (x & 7))) & 1;
    case 4: return (row[x >> 1] >> ((x & 1) ? 0 : 4)) & 15;
    default: return row[x];
  }
}

void writeColourTable(kxio::Writer &out, const RGBQUAD *entries, int count) {
  std::vector<uint8_t> rgb(size_t(count) * 3);
  for (int i = 0; i < count; ++i) {
    rgb[3 * i] = entries[i].rgbRed;
    rgb[3 * i + 1] = entries[i].rgbGreen;
    rgb[3 * i + 2] = entries[i].rgbBlue;
  }
  out.write(rgb.data(), rgb.size());
}

// Writes what follows the signature and precedes the first frame: screen descriptor, global table,
// loop extension and comments, in that order. The values come from the first page's metadata, with
// the page's own size standing in for a missing logical size.
void writeFileBlocks(kxio::Writer &out, GifDocument &doc, KXBITMAP *dib, int bpp) {
  WORD logicalWidth = WORD(Kestrix_GetWidth(dib)), logicalHeight = WORD(Kestrix_GetHeight(dib));
  tagValue(dib, "LogicalWidth", KXDT_SHORT, logicalWidth);
  tagValue(dib, "LogicalHeight", KXDT_SHORT, logicalHeight);
  out.le16(logicalWidth);
  out.le16(logicalHeight);

  KXTAG *paletteTag = nullptr;
  int tableSize = 0;
  const RGBQUAD *entries = nullptr;
  if (Kestrix_GetMetadata(KXMD_ANIMATION, dib, "GlobalPalette", &paletteTag) &&
      Kestrix_GetTagType(paletteTag) == KXDT_PALETTE && Kestrix_GetTagValue(paletteTag)) {
    // Bounded by the tag's byte length as well as its count, so a tag with an inflated count is
    // not read past its data.
    int count = int(std::min<DWORD>(Kestrix_GetTagCount(paletteTag), Kestrix_GetTagLength(paletteTag) / 4));
    if (count >= 2) {
      // A GIF table holds a power of two of entries, so the count is rounded down, to at most 256:
      // 200 entries give a table of 128.
      tableSize = 2;
      while (tableSize * 2 <= count && tableSize < 256) tableSize *= 2;
      entries = static_cast<const RGBQUAD *>(Kestrix_GetTagValue(paletteTag));
    }
  }
  uint8_t packed, background = 0;
  if (tableSize) {
    int code = 0;
    while ((2 << code) < tableSize) ++code;
    // For 128 entries the code is 6, since 2 << 6 is 128, and the byte is 0xF6. The top bit
    // announces the table.
    packed = uint8_t(0xF0 | code);
    RGBQUAD bk;
    if (Kestrix_GetBackgroundColor(dib, &bk)) {
      // The file stores an index while the bitmap stores a colour, so the first matching entry is
      // used; index 0 stands when none matches.
      for (int i = 0; i < tableSize; ++i)
        if (entries[i].rgbRed == bk.rgbRed && entries[i].rgbGreen == bk.rgbGreen &&
            entries[i].rgbBlue == bk.rgbBlue) {
          background = uint8_t(i);
          break;
        }
    }
  } else {
    packed = uint8_t(0x70 | (bpp - 1));
  }
  out.u8(packed);
  out.u8(background);
  out.u8(0);
  if (tableSize) {
    writeColourTable(out, entries, tableSize);
    // Kept for later pages, which compare their palettes with it in globalTableServes.
    doc.globalWritten.assign(entries, entries + tableSize);
  }

  DWORD loop = 0;
  bool hasLoop = tagValue(dib, "Loop", KXDT_LONG, loop);
  // One play is what a file without the extension means, so none is written for it. Otherwise the
  // value is turned back into repeats: 3 plays are stored as 2. A page without the tag gets 0, an
  // endless loop.
  if (!(hasLoop && loop == 1)) {
    WORD count = !hasLoop || loop == 0 ? 0 : loop > 1 ? WORD(std::min<DWORD>(loop - 1, 65535)) : WORD(loop);
    static const uint8_t kNetscape[] = {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C',
                                        'A',  'P',  'E',  '2', '.', '0', 0x03, 0x01};
    out.write(kNetscape, sizeof kNetscape);
    out.le16(count);
    out.u8(0);
  }

  KXTAG *tag = nullptr;
  KXMETADATAFIND *find = Kestrix_FindFirstMetadata(KXMD_COMMENTS, dib, &tag);
  if (find) {
    do {
      if (Kestrix_GetTagType(tag) != KXDT_ASCII || !Kestrix_GetTagValue(tag)) continue;
      const char *text = static_cast<const char *>(Kestrix_GetTagValue(tag));
      size_t n = Kestrix_GetTagLength(tag);
      if (n > 0 && text[n - 1] == '\0') --n;  // the terminator is not comment text
      if (n == 0) continue;
      out.u8(GIF_EXTENSION);
      out.u8(GIF_LABEL_COMMENT);
      SubBlockWriter blocks(out);
      for (size_t i = 0; i < n; ++i) blocks.byte(uint8_t(text[i]));
      blocks.finish();
    } while (Kestrix_FindNextMetadata(find, &tag));
    Kestrix_FindCloseMetadata(find);
  }
}

// True when the frame's indices all name the same colours in the global table.
bool globalTableServes(const GifDocument &doc, KXBITMAP *dib, int bpp) {
  if (doc.globalWritten.empty()) return false;
  const RGBQUAD *palette = Kestrix_GetPalette(dib);
  int used = 1 << bpp;
  int shared = std::min<int>(used, int(doc.globalWritten.size()));
  for (int i = 0; i < shared; ++i) {
    const RGBQUAD &g = doc.globalWritten[size_t(i)];
    if (g.rgbRed != palette[i].rgbRed || g.rgbGreen != palette[i].rgbGreen || g.rgbBlue != palette[i].rgbBlue)
      return false;
  }
  // A frame with no more palette entries than the global table is settled by the colour
  // comparison. A larger one, such as 8 bpp against 16 global colours, also needs its pixels
  // checked, because an index of 16 or more would have no entry.
  if (used <= int(doc.globalWritten.size())) return true;
  int width = int(Kestrix_GetWidth(dib)), height = int(Kestrix_GetHeight(dib));
  for (int y = 0; y < height; ++y) {
    const BYTE *row = Kestrix_GetScanLine(dib, y);
    for (int x = 0; x < width; ++x)
      if (pixelAt(row, x, bpp) >= shared) return false;
  }
  return true;
}

// Appends one page as graphic control, image descriptor, optional local table and LZW data. The
// depth and size checks come before the first write, so a refused bitmap leaves the stream
// unchanged.
void encodeFrame(kxio::Writer &out, GifDocument &doc, KXBITMAP *dib) {
  int bpp = int(Kestrix_GetBPP(dib));
  if (Kestrix_GetImageType(dib) != KXT_BITMAP || (bpp != 1 && bpp != 4 && bpp != 8))
    fail("Only 1, 4, or 8 bpp images supported");
  int width = int(Kestrix_GetWidth(dib)), height = int(Kestrix_GetHeight(dib));
  if (width > 65535 || height > 65535) fail("Image is too large for GIF");

  // Defaults for a bitmap without animation tags: top left corner, own palette, 100 ms, cleared to
  // background. tagValue changes them just when a tag has the expected type and enough bytes.
  WORD left = 0, top = 0;
  BYTE noLocalPalette = 0, interlaced = 0, disposal = DISPOSAL_BACKGROUND;
  DWORD frameTime = 100;
  tagValue(dib, "FrameLeft", KXDT_SHORT, left);
  tagValue(dib, "FrameTop", KXDT_SHORT, top);
  tagValue(dib, "NoLocalPalette", KXDT_BYTE, noLocalPalette);
  tagValue(dib, "Interlaced", KXDT_BYTE, interlaced);
  tagValue(dib, "FrameTime", KXDT_LONG, frameTime);
  tagValue(dib, "DisposalMethod", KXDT_BYTE, disposal);

  // Has to come before the palette comparison, since it fills the table that the first page may
  // itself use.
  if (doc.pagesWritten == 0) writeFileBlocks(out, doc, dib, bpp);
  // A frame keeps its own colours: the global table serves only when it holds them.
  bool useGlobal = noLocalPalette && globalTableServes(doc, dib, bpp);

  // GIF has one transparent index and no partial opacity, so the first fully transparent entry is
  // taken and other alpha values are not carried over.
  int transparent = -1;
  if (Kestrix_IsTransparent(dib)) {
    const BYTE *table = Kestrix_GetTransparencyTable(dib);
    for (unsigned i = 0; i < Kestrix_GetTransparencyCount(dib); ++i)
      if (table[i] == 0) {
        transparent = int(i);
        break;
      }
  }
  uint8_t gce[8] = {GIF_EXTENSION, GIF_LABEL_GRAPHIC_CONTROL, 4,
                    uint8_t(((disposal << 2) & 0x1C) | (transparent >= 0 ? 1 : 0)), 0, 0,
                    uint8_t(transparent >= 0 ? transparent : 0), 0};
  // Milliseconds become hundredths, rounded down: 55 is stored as 5. The cap keeps a long time
  // from wrapping in the 16-bit field.
  kxio::putLE16(gce + 4, WORD(std::min<DWORD>(frameTime / 10, 65535)));
  out.write(gce, sizeof gce);

  uint8_t descriptor[10] = {GIF_IMAGE};
  kxio::putLE16(descriptor + 1, left);
  kxio::putLE16(descriptor + 3, top);
  kxio::putLE16(descriptor + 5, WORD(width));
  kxio::putLE16(descriptor + 7, WORD(height));
  // An interlaced 8 bpp frame with its own table gives 0x80 | 7 | 0x40 = 0xC7. The size bits stay
  // 0 when the global table is used.
  descriptor[9] = uint8_t((useGlobal ? 0 : 0x80 | (bpp - 1)) | (interlaced ? 0x40 : 0));
  out.write(descriptor, sizeof descriptor);
  if (!useGlobal) writeColourTable(out, Kestrix_GetPalette(dib), 1 << bpp);

  // GIF requires a minimum code size of at least 2, even for two-colour images.
  int minimum = bpp == 1 ? 2 : bpp;
  out.u8(uint8_t(minimum));
  SubBlockWriter blocks(out);
  std::unique_ptr<LzwEncoder> lzw(new LzwEncoder(minimum, blocks));
  // Rows are fed in the order the interlace flag promises, and each is fetched bottom up, the
  // reverse of placeRows.
  for (int y : rowOrder(height, interlaced != 0)) {
    const BYTE *row = Kestrix_GetScanLine(dib, height - 1 - y);
    if (bpp == 8) {
      for (int x = 0; x < width; ++x) lzw->pixel(row[x]);
    } else {
      for (int x = 0; x < width; ++x) lzw->pixel(pixelAt(row, x, bpp));
    }
  }
  lzw->finish();
  ++doc.pagesWritten;
}

// ---- Slots -------------------------------------------------------------------

void *Open(KestrixIO *io, void *handle, BOOL read) {
  if (!io || !handle) return nullptr;
  return reportingFailures(s_formatId, static_cast<void *>(nullptr), "Memory allocation failed", [&] {
    std::unique_ptr<GifDocument> doc(new GifDocument);
    doc->reading = read != FALSE;
    if (read) {
      kxio::Reader in(*io, handle);
      scanDocument(in, *doc);
    } else {
      kxio::Writer out(*io, handle);
      out.write("GIF89a", 6);
    }
    return static_cast<void *>(doc.release());
  });
}

void Close(KestrixIO *io, void *handle, void *data) {
  // Takes ownership first, so the document is freed on the early return too.
  std::unique_ptr<GifDocument> doc(static_cast<GifDocument *>(data));
  if (!doc || doc->reading || !io || !handle) return;
  uint8_t trailer = GIF_TRAILER;
  // A failed trailer write shows as the stream's own failure (close or flush).
  io->write(&trailer, 1, 1, handle);
}

int PageCount(KestrixIO *, void *, void *data) {
  const GifDocument *doc = static_cast<const GifDocument *>(data);
  return doc ? int(doc->imagePositions.size()) : 0;
}

KXBITMAP *Load(KestrixIO *io, void *handle, int page, int flags, void *data) {
  GifDocument *doc = static_cast<GifDocument *>(data);
  if (!io || !handle || !doc || !doc->reading) return nullptr;
  // Page -1 stands for the default page, which is the first.
  if (page == -1) page = 0;
  // A file without a single image is a failed load, and says so.
  if (doc->imagePositions.empty() && page == 0) {
    Kestrix_OutputMessageProc(s_formatId, "No image in the GIF file");
    return nullptr;
  }
  if (page < 0 || size_t(page) >= doc->imagePositions.size()) return nullptr;
  return reportingFailures(s_formatId, static_cast<KXBITMAP *>(nullptr), KX_MSG_DIB_ALLOCATION, [&] {
    kxio::Reader in(*io, handle);
    BitmapPtr dib = (flags & GIF_LOAD_COMPOSITE) ? loadComposite(in, *doc, page)
                                                 : loadFrame(in, *doc, page, flags);
    return dib.release();
  });
}

// Each call appends one page, in call order. The page and flags arguments are unnamed because
// neither affects the output.
BOOL Save(KestrixIO *io, KXBITMAP *dib, void *handle, int, int, void *data) {
  GifDocument *doc = static_cast<GifDocument *>(data);
  if (!io || !dib || !handle || !doc || doc->reading) return FALSE;
  return reportingFailures(s_formatId, BOOL(FALSE), "Memory allocation failed", [&] {
    kxio::Writer out(*io, handle);
    encodeFrame(out, *doc, dib);
    return BOOL(TRUE);
  });
}

// Needs the stream at the start of the GIF data and leaves it moved by the bytes read. Fewer than
// six bytes means no match.
BOOL Validate(KestrixIO *io, void *handle) {
  uint8_t magic[6];
  if (io->read(magic, 1, 6, handle) != 6) return FALSE;
  return isSignature(magic) ? TRUE : FALSE;
}

// These two answers must agree with the check at the top of encodeFrame, which makes the final
// decision on saving.
BOOL SupportsExportBPP(int bpp) { return (bpp == 1 || bpp == 4 || bpp == 8) ? TRUE : FALSE; }
BOOL SupportsExportType(KESTRIX_TYPE type) { return type == KXT_BITMAP ? TRUE : FALSE; }

constexpr CodecIdentity kIdentity = {"GIF", "Graphics Interchange Format", "gif", true, "^GIF", "image/gif", true};

}  // namespace

void PluginGIF_Init(Plugin *plugin, int format_id) {
  // Kept for the slots, which pass it along when they report a failure.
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
}
