/*
 * Moves bytes between codecs and a stream through KestrixIO callbacks, and turns short transfers
 * and refused seeks into FormatError. The integer readers go through read, which builds on
 * readSome and names the field that failed; the integer writers go through write. Reader and
 * Writer hold only a reference to the callbacks and the raw handle, so both must outlive them.
 * Finding the remaining length needs tell and seek, and skip and checkPlausibleSize adapt when it
 * is unknown.
 */
#include "io/CodecIO.h"

#include <algorithm>
#include <climits>
#include <cstdio>

namespace kxio {

void fail(const std::string &message) { throw FormatError(message); }

namespace {
[[noreturn]] void truncated(const char *field) { fail(std::string(field) + " is truncated"); }
}  // namespace

Reader::Reader(KestrixIO &io, void *handle) : io_(io), handle_(handle) {}

size_t Reader::readSome(void *buffer, size_t bytes) {
  size_t done = 0;
  auto *out = static_cast<uint8_t *>(buffer);
  while (done < bytes) {
    // The callback counts in unsigned, so a large request goes out in pieces of at most 1 GiB.
    unsigned chunk = static_cast<unsigned>(std::min<size_t>(bytes - done, 1u << 30));
    unsigned got = io_.read(out + done, 1, chunk, handle_);
    if (got == 0) break;
    done += got;
    // A short piece is taken as the end of the data, with no further call.
    if (got < chunk) break;
  }
  return done;
}

void Reader::read(void *buffer, size_t bytes, const char *field) {
  if (readSome(buffer, bytes) != bytes) truncated(field);
}

uint8_t Reader::u8(const char *field) {
  uint8_t b;
  read(&b, 1, field);
  return b;
}
uint16_t Reader::le16(const char *field) {
  uint8_t b[2];
  read(b, 2, field);
  return getLE16(b);
}
uint32_t Reader::le32(const char *field) {
  uint8_t b[4];
  read(b, 4, field);
  return getLE32(b);
}
uint64_t Reader::le64(const char *field) {
  uint8_t b[8];
  read(b, 8, field);
  // The first four bytes are the low half; be64 takes them as the high half.
  return uint64_t(getLE32(b)) | (uint64_t(getLE32(b + 4)) << 32);
}
uint16_t Reader::be16(const char *field) {
  uint8_t b[2];
  read(b, 2, field);
  return getBE16(b);
}
uint32_t Reader::be32(const char *field) {
  uint8_t b[4];
  read(b, 4, field);
  return getBE32(b);
}
uint64_t Reader::be64(const char *field) {
  uint8_t b[8];
  read(b, 8, field);
  return (uint64_t(getBE32(b)) << 32) | getBE32(b + 4);
}

int64_t Reader::tell() const { return io_.tell ? io_.tell(handle_) : -1; }

void Reader::seek(int64_t position, const char *field) {
  // The callback takes a long, so a larger position is refused before the cast could change it.
  if (position < 0 || position > LONG_MAX || !io_.seek ||
      io_.seek(handle_, static_cast<long>(position), SEEK_SET) != 0) {
    fail(std::string(field) + " points outside the file");
  }
}

void Reader::skip(uint64_t bytes, const char *field) {
  int64_t here = tell();
  if (here >= 0 && io_.seek) {
    int64_t left = remaining();
    // A file seek may succeed beyond the end, so the length is compared first to report truncation
    // here.
    if (left >= 0 && bytes > uint64_t(left)) truncated(field);
    // Keeps the sum below within long, even when the length is unknown.
    if (bytes > uint64_t(LONG_MAX) - uint64_t(here)) truncated(field);
    seek(here + int64_t(bytes), field);
    return;
  }
  // Without a usable position or seek, the bytes are read and thrown away, and a short read still
  // throws.
  uint8_t scratch[4096];
  while (bytes > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(bytes, sizeof scratch));
    read(scratch, n, field);
    bytes -= n;
  }
}

// Measures by seeking to the end and back, so it moves the stream for a moment although it is
// const.
int64_t Reader::remaining() const {
  if (!io_.tell || !io_.seek) return -1;
  long here = io_.tell(handle_);
  if (here < 0 || io_.seek(handle_, 0, SEEK_END) != 0) return -1;
  long end = io_.tell(handle_);
  io_.seek(handle_, here, SEEK_SET);
  return end < here ? 0 : int64_t(end - here);  // past the end: nothing left
}

void Writer::write(const void *buffer, size_t bytes) {
  const auto *in = static_cast<const uint8_t *>(buffer);
  while (bytes > 0) {
    unsigned chunk = static_cast<unsigned>(std::min<size_t>(bytes, 1u << 30));
    // The element size is 1, so the returned count is in bytes and anything below the full chunk
    // is a failure.
    if (io_.write(const_cast<uint8_t *>(in), 1, chunk, handle_) != chunk) fail("write failed");
    in += chunk;
    bytes -= chunk;
  }
}
void Writer::le16(uint16_t v) {
  uint8_t b[2];
  putLE16(b, v);
  write(b, 2);
}
void Writer::le32(uint32_t v) {
  uint8_t b[4];
  putLE32(b, v);
  write(b, 4);
}
void Writer::be16(uint16_t v) {
  uint8_t b[2];
  putBE16(b, v);
  write(b, 2);
}
void Writer::be32(uint32_t v) {
  uint8_t b[4];
  putBE32(b, v);
  write(b, 4);
}
int64_t Writer::tell() const { return io_.tell ? io_.tell(handle_) : -1; }
void Writer::seek(int64_t position) {
  if (position < 0 || position > LONG_MAX || !io_.seek ||
      io_.seek(handle_, static_cast<long>(position), SEEK_SET) != 0) {
    fail("seek failed while writing");
  }
}

void checkPlausibleSize(const Reader &in, uint64_t declaredBytes, uint64_t maxExpansion,
                        const char *what) {
  int64_t left = in.remaining();
  // An unknown length cannot prove a file too short, and 0 would divide by zero below. For
  // 10,000,000 declared bytes at an expansion of 1000, at least 10,000 stored bytes are needed, so
  // fewer than 8,976 left is refused.
  if (left < 0 || maxExpansion == 0) return;
  // Slack of 1 KiB so tiny images with short padding still load partially.
  if (declaredBytes / maxExpansion > uint64_t(left) + 1024) {
    fail(std::string(what) + " too short for the declared size (" + std::to_string(declaredBytes) +
         " bytes of pixel data, " + std::to_string(left) + " in the file)");
  }
}

}  // namespace kxio
