// The codec byte kit over memory streams, and the decode limits.
#include <gtest/gtest.h>

#include "core/Limits.h"
#include "io/CodecIO.h"
#include "io/Streams.h"

#include <cstring>
#include <functional>
#include <string>

namespace {

// A memory stream over its own bytes. The stream is opened on the buffer of data, which outlives
// it because the destructor body closes the stream before the members go.
struct Mem {
  std::string data;
  KXMEMORY *m;
  KestrixIO io;
  explicit Mem(std::string bytes) : data(std::move(bytes)) {
    m = Kestrix_OpenMemory(reinterpret_cast<BYTE *>(data.data()), DWORD(data.size()));
    setMemoryIO(&io);
  }
  ~Mem() { Kestrix_CloseMemory(m); }
};

// Returns the text of the exception body throws, or an empty string when it throws none, so
// comparing with "" tells whether a call failed.
std::string message(const std::function<void()> &body) {
  try {
    body();
  } catch (const std::exception &e) {
    return e.what();
  }
  return "";
}

TEST(CodecIO, ReadsFieldsInBothByteOrdersAndNamesTheTruncatedField) {
  Mem mem(std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09", 9));
  kxio::Reader in(mem.io, mem.m);
  EXPECT_EQ(in.le16("a"), 0x0201);
  EXPECT_EQ(in.be16("b"), 0x0304);
  EXPECT_EQ(in.le32("c"), 0x08070605u);
  EXPECT_EQ(in.remaining(), 1);
  // Eight of the nine bytes are read, so a two-byte field no longer fits.
  EXPECT_EQ(message([&] { in.le16("colour count"); }), "colour count is truncated");
}

TEST(CodecIO, SeekAndSkipAreChecked) {
  Mem mem(std::string(16, 'x'));
  kxio::Reader in(mem.io, mem.m);
  in.skip(10, "gap");
  EXPECT_EQ(in.tell(), 10);
  // Only 6 of the 16 bytes are left after the first skip. Neither this failure nor the bad seek
  // may move the position from 10.
  EXPECT_EQ(message([&] { in.skip(7, "palette"); }), "palette is truncated");
  EXPECT_EQ(message([&] { in.seek(-1, "strip offset"); }), "strip offset points outside the file");
  EXPECT_EQ(in.tell(), 10);
}

TEST(CodecIO, PlausibilityRefusesStreamsFarTooShort) {
  Mem mem(std::string(100, 'x'));
  kxio::Reader in(mem.io, mem.m);
  EXPECT_NO_THROW(kxio::checkPlausibleSize(in, 1000, 1, "pixels"));   // within the slack
  EXPECT_NE(message([&] { kxio::checkPlausibleSize(in, 1u << 20, 1, "pixels"); }), "");
  // At 16384 to 1, 1048576 bytes need only 64 stored ones, and the stream has 100.
  EXPECT_NO_THROW(kxio::checkPlausibleSize(in, 1u << 20, 1u << 14, "pixels"));  // compressed
}

TEST(CodecIO, WriterFailsOnAFullStream) {
  BYTE buffer[4];
  KXMEMORY *m = Kestrix_OpenMemory(buffer, sizeof buffer);  // fixed size, read-only wrap
  KestrixIO io;
  setMemoryIO(&io);
  kxio::Writer out(io, m);
  // Both writes share one body, so the test holds whichever of them throws.
  EXPECT_NE(message([&] { out.le32(1); out.le32(2); }), "");
  Kestrix_CloseMemory(m);
}

TEST(DecodeLimits, DefaultsSetAndZeroMeansNone) {
  EXPECT_EQ(Kestrix_GetDecodeLimit(KXLIMIT_PIXELS), 1ull << 28);
  EXPECT_EQ(Kestrix_GetDecodeLimit(KXLIMIT_MEMORY), 1ull << 32);
  EXPECT_FALSE(Kestrix_SetDecodeLimit(7, 1));
  EXPECT_EQ(message([] { checkDecodeLimits(65500, 65500); }),
            "an image of 65500x65500 pixels exceeds the decode limit of 268435456 pixels");
  ASSERT_TRUE(Kestrix_SetDecodeLimit(KXLIMIT_PIXELS, 0));
  EXPECT_NO_THROW(checkDecodeLimits(65500, 65500));
  // The limits outlast the test, so the default is put back for whatever runs next in this
  // process.
  ASSERT_TRUE(Kestrix_SetDecodeLimit(KXLIMIT_PIXELS, 1ull << 28));
  EXPECT_NE(message([] { checkDecodeMemory((1ull << 32) + 1); }), "");
}

}  // namespace
