// Helpers the simple raster codecs share: a buffered byte source for formats
// read a byte or a packet at a time, and the one allocation path that refuses
// zero sizes and honours the decode limits before it allocates.
#pragma once

#include "Kestrix.h"

#include "core/Bitmap.h"
#include "core/Limits.h"
#include "io/CodecIO.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kxraster {

// Reads the stream in large blocks so per-byte and per-packet decoding costs
// no stream call. The stream position runs ahead of what was consumed;
// rewind() puts it back where the decoder stopped.
class ByteSource {
 public:
  explicit ByteSource(kxio::Reader &in, size_t block = 1 << 16) : in_(in), buf_(block) {}

  // Next byte, or -1 at the end of the stream.
  int get() {
    if (pos_ == end_ && !refill()) return -1;
    return buf_[pos_++];
  }
  // Next byte; the end of the stream throws naming the field.
  uint8_t need(const char *field) {
    int c = get();
    if (c < 0) kxio::fail(std::string(field) + " is truncated");
    return static_cast<uint8_t>(c);
  }
  int peek() {
    if (pos_ == end_ && !refill()) return -1;
    return buf_[pos_];
  }
  // Copies up to n bytes; answers how many arrived.
  size_t readSome(void *dst, size_t n) {
    auto *out = static_cast<uint8_t *>(dst);
    size_t done = 0;
    while (done < n) {
      if (pos_ == end_) {
        // Large requests bypass the buffer.
        if (n - done >= buf_.size()) {
          size_t got = in_.readSome(out + done, n - done);
          consumed_ += got;
          return done + got;
        }
        if (!refill()) break;
      }
      size_t k = std::min(n - done, end_ - pos_);
      std::memcpy(out + done, buf_.data() + pos_, k);
      pos_ += k;
      done += k;
    }
    return done;
  }
  void read(void *dst, size_t n, const char *field) {
    if (readSome(dst, n) != n) kxio::fail(std::string(field) + " is truncated");
  }
  // Bytes buffered and not yet consumed, as a window the decoder may walk
  // directly; advance() consumes them.
  const uint8_t *window(size_t &available) {
    if (pos_ == end_) refill();
    available = end_ - pos_;
    return buf_.data() + pos_;
  }
  void advance(size_t n) { pos_ += n; }
  // Bytes left to consume, buffered ones included; -1 when the stream cannot tell.
  int64_t remaining() const {
    int64_t left = in_.remaining();
    return left < 0 ? -1 : left + int64_t(end_ - pos_);
  }
  // Stream offset of the next byte, relative to where reading began.
  uint64_t offset() const { return consumed_ - (end_ - pos_); }
  // Seeks the stream back to just after the last consumed byte.
  void rewind() {
    int64_t here = in_.tell();
    size_t unread = end_ - pos_;
    if (here >= 0 && unread && in_.io().seek) {
      in_.io().seek(in_.handle(), static_cast<long>(here - int64_t(unread)), SEEK_SET);
    }
    pos_ = end_ = 0;
  }

 private:
  bool refill() {
    pos_ = 0;
    end_ = in_.readSome(buf_.data(), buf_.size());
    consumed_ += end_;
    return end_ > 0;
  }
  kxio::Reader &in_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, end_ = 0;
  uint64_t consumed_ = 0;
};

// Decimal header number of the portable formats: anything that is not a digit
// separates, "#" comments run to the end of the line, and the first character
// after the digits is consumed. Values above INT32_MAX are refused, so a
// 20-digit width cannot wrap.
inline uint32_t readHeaderNumber(ByteSource &src) {
  int c = src.get();
  for (;; c = src.get()) {
    if (c < 0) kxio::fail("Parsing error");
    if (c == '#') {
      while (c >= 0 && c != '\n' && c != '\r') c = src.get();
      if (c < 0) kxio::fail("Parsing error");
      continue;
    }
    if (c >= '0' && c <= '9') break;
  }
  uint64_t value = 0;
  for (; c >= '0' && c <= '9'; c = src.get()) {
    value = value * 10 + unsigned(c - '0');
    if (value > INT32_MAX) kxio::fail("Parsing error: header number out of range");
  }
  return uint32_t(value);
}

// The stream plausibility check for data read through a ByteSource.
inline void checkPlausibleSize(const ByteSource &src, uint64_t declaredBytes, uint64_t maxExpansion,
                               const char *what) {
  int64_t left = src.remaining();
  if (left < 0 || maxExpansion == 0) return;
  if (declaredBytes / maxExpansion > uint64_t(left) + 1024) {
    kxio::fail(std::string(what) + " too short for the declared size (" + std::to_string(declaredBytes) +
               " bytes of pixel data, " + std::to_string(left) + " in the file)");
  }
}

inline uint64_t pitchFor(uint64_t width, unsigned bpp) { return ((width * bpp + 31) / 32) * 4; }

// Allocates the result of a load: zero sizes are refused with a message, and a
// full load is checked against the decode limits first. zeroPixels false when
// the decoder writes every row byte.
inline BitmapPtr allocate(int flags, KESTRIX_TYPE type, int64_t width, int64_t height, unsigned bpp,
                          unsigned r = 0, unsigned g = 0, unsigned b = 0, bool zeroPixels = true) {
  if (width <= 0 || height <= 0) {
    kxio::fail("image size " + std::to_string(width) + "x" + std::to_string(height) +
               " is empty or negative");
  }
  if (width > INT32_MAX || height > INT32_MAX) kxio::fail(KX_MSG_DIB_ALLOCATION);
  const bool headerOnly = (flags & LOAD_NOPIXELS) != 0;
  if (!headerOnly) checkDecodeLimits(uint64_t(width), uint64_t(height), pitchFor(width, bpp) * height);
  BitmapPtr dib(allocateBitmap(headerOnly ? TRUE : FALSE, type, int(width), int(height), int(bpp), r, g,
                               b, zeroPixels));
  if (!dib) kxio::fail(KX_MSG_DIB_ALLOCATION);
  return dib;
}

inline void greyRamp(KXBITMAP *dib, unsigned entries) {
  RGBQUAD *pal = Kestrix_GetPalette(dib);
  for (unsigned i = 0; i < entries; ++i) {
    BYTE v = BYTE(entries > 1 ? i * 255 / (entries - 1) : 0);
    pal[i].rgbRed = pal[i].rgbGreen = pal[i].rgbBlue = v;
    pal[i].rgbReserved = 0;
  }
}

// For 1-bit writers: does palette index i look dark (luma below half)?
inline bool isDarkEntry(KXBITMAP *dib, unsigned i) {
  const RGBQUAD *pal = Kestrix_GetPalette(dib);
  if (!pal) return i == 0;
  unsigned luma = (pal[i].rgbRed * 77u + pal[i].rgbGreen * 150u + pal[i].rgbBlue * 29u) >> 8;
  return luma < 128;
}

}  // namespace kxraster
