// Byte-level reading and writing for codecs: a bounded reader over KestrixIO
// whose exact reads fail with a message naming the field, a writer whose every
// write is checked, and the plausibility check that refuses a stream too short
// for the pixel data its header declares (the cheap defence against bombs).
#pragma once

#include "Kestrix.h"
#include "core/ByteFields.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace kxio {

// What a codec throws for a malformed or truncated file; load/save report it.
struct FormatError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string &message);

class Reader {
 public:
  Reader(KestrixIO &io, void *handle);

  KestrixIO &io() const { return io_; }
  void *handle() const { return handle_; }

  // Exact read: throws "<field> is truncated" when fewer bytes arrive.
  void read(void *buffer, size_t bytes, const char *field);
  // Reads what the stream has, up to `bytes`; answers the count.
  size_t readSome(void *buffer, size_t bytes);

  uint8_t u8(const char *field);
  uint16_t le16(const char *field);
  uint32_t le32(const char *field);
  uint64_t le64(const char *field);
  uint16_t be16(const char *field);
  uint32_t be32(const char *field);
  uint64_t be64(const char *field);
  int16_t le16s(const char *field) { return static_cast<int16_t>(le16(field)); }
  int32_t le32s(const char *field) { return static_cast<int32_t>(le32(field)); }
  int16_t be16s(const char *field) { return static_cast<int16_t>(be16(field)); }
  int32_t be32s(const char *field) { return static_cast<int32_t>(be32(field)); }

  // Position in the stream, or -1 when it cannot tell.
  int64_t tell() const;
  // Absolute seek; throws naming the field when the position is refused.
  void seek(int64_t position, const char *field);
  // Forward skip; reads through streams that cannot seek.
  void skip(uint64_t bytes, const char *field);
  // Bytes between the position and the end (0 past it), or -1 when the stream cannot tell.
  int64_t remaining() const;

 private:
  KestrixIO &io_;
  void *handle_;
};

class Writer {
 public:
  Writer(KestrixIO &io, void *handle) : io_(io), handle_(handle) {}

  // Every write is checked: a short write throws "write failed".
  void write(const void *buffer, size_t bytes);
  void u8(uint8_t v) { write(&v, 1); }
  void le16(uint16_t v);
  void le32(uint32_t v);
  void be16(uint16_t v);
  void be32(uint32_t v);
  int64_t tell() const;
  void seek(int64_t position);

 private:
  KestrixIO &io_;
  void *handle_;
};

// Refuses a stream that cannot hold `declaredBytes` of image data when every
// stored byte expands to at most `maxExpansion` bytes (1 for raw layouts).
// Streams that cannot tell their end pass.
void checkPlausibleSize(const Reader &in, uint64_t declaredBytes, uint64_t maxExpansion,
                        const char *what);

}  // namespace kxio
