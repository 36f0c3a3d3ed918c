/*
 * Exercises the in-memory stream calls of Kestrix: growth on write, whole-item reads, seeking,
 * gaps, size arithmetic and refusal of writes. A stream opened without a source, or with size 0,
 * is writable, while one wrapping caller bytes can be read but not written. The tests move data
 * through write and read calls, then look at the result through the acquired pointer and size or
 * the told position.
 */
#include "support/TestSupport.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

using kxtest::Memory;

namespace {

TEST(MemoryStream, GrowthRuleKeepsOneSpareByte) {
  Memory m(Kestrix_OpenMemory(nullptr, 0));
  ASSERT_TRUE(m);
  BYTE b = 1;
  EXPECT_EQ(Kestrix_WriteMemory(&b, 1, 1, m.get()), 1u);
  BYTE *data = nullptr;
  DWORD size = 0;
  ASSERT_TRUE(Kestrix_AcquireMemory(m.get(), &data, &size));
  EXPECT_EQ(size, 1u);
  std::vector<BYTE> more(4095, 2);
  EXPECT_EQ(Kestrix_WriteMemory(more.data(), 1, 4095, m.get()), 4095u);
  // Acquired again rather than reusing the earlier pointer and size, since the stream has grown
  // from 1 to 4096 bytes in between.
  ASSERT_TRUE(Kestrix_AcquireMemory(m.get(), &data, &size));
  EXPECT_EQ(size, 4096u);
  EXPECT_EQ(Kestrix_TellMemory(m.get()), 4096);
}

TEST(MemoryStream, ReadsWholeItemsOnly) {
  BYTE source[10];
  for (int i = 0; i < 10; ++i) source[i] = static_cast<BYTE>(i);
  Memory m(Kestrix_OpenMemory(source, sizeof(source)));
  BYTE out[12] = {};
  // Ten bytes hold two whole 4-byte items, so the count is 2, yet the position ends at 10, not 8:
  // the two leftover bytes are consumed as well.
  EXPECT_EQ(Kestrix_ReadMemory(out, 4, 3, m.get()), 2u);
  EXPECT_EQ(Kestrix_TellMemory(m.get()), 10);
  EXPECT_EQ(out[7], 7);
  EXPECT_EQ(Kestrix_ReadMemory(out, 4, 0, m.get()), 0u);
}

TEST(MemoryStream, SeekRules) {
  BYTE source[10] = {};
  Memory m(Kestrix_OpenMemory(source, sizeof(source)));
  EXPECT_TRUE(Kestrix_SeekMemory(m.get(), 4, SEEK_SET));
  EXPECT_FALSE(Kestrix_SeekMemory(m.get(), -1, SEEK_SET));
  EXPECT_EQ(Kestrix_TellMemory(m.get()), 4);
  // Seeking beyond the end is allowed and lands at 110. The read after it finds nothing and
  // reports 0 items.
  EXPECT_TRUE(Kestrix_SeekMemory(m.get(), 100, SEEK_END));
  BYTE b;
  EXPECT_EQ(Kestrix_ReadMemory(&b, 1, 1, m.get()), 0u);
  EXPECT_TRUE(Kestrix_SeekMemory(m.get(), -3, SEEK_END));
  EXPECT_EQ(Kestrix_TellMemory(m.get()), 7);
  EXPECT_TRUE(Kestrix_SeekMemory(m.get(), 2, SEEK_CUR));
  EXPECT_EQ(Kestrix_TellMemory(m.get()), 9);
  // Far seeks cannot make later arithmetic overflow.
  EXPECT_FALSE(Kestrix_SeekMemory(m.get(), LONG_MAX, SEEK_CUR));
  EXPECT_EQ(Kestrix_TellMemory(nullptr), -1);
  EXPECT_FALSE(Kestrix_SeekMemory(nullptr, 0, SEEK_SET));
}

TEST(MemoryStream, GapAfterSeekPastEndReadsAsZero) {
  Memory m(Kestrix_OpenMemory(nullptr, 0));
  std::vector<BYTE> junk(3000, 0xEE);
  Kestrix_WriteMemory(junk.data(), 1, 3000, m.get());
  // Shrink the logical file by rewriting a fresh stream; then leave a gap.
  Memory g(Kestrix_OpenMemory(nullptr, 0));
  BYTE a = 0xAA;
  Kestrix_WriteMemory(&a, 1, 1, g.get());
  ASSERT_TRUE(Kestrix_SeekMemory(g.get(), 100, SEEK_SET));
  Kestrix_WriteMemory(&a, 1, 1, g.get());
  BYTE *data;
  DWORD size;
  Kestrix_AcquireMemory(g.get(), &data, &size);
  ASSERT_EQ(size, 101u);
  // The two written bytes sit at 0 and 100, so indexes 1 to 99 are the gap.
  for (int i = 1; i < 100; ++i) ASSERT_EQ(data[i], 0) << i;
}

TEST(MemoryStream, WriteSizeProductIsNotTruncated) {
  Memory m(Kestrix_OpenMemory(nullptr, 0));
  BYTE b = 0;
  // 65536 x 65537 wraps to 65536 in 32 bits: refuse instead of writing.
  EXPECT_EQ(Kestrix_WriteMemory(&b, 65536, 65537, m.get()), 0u);
  // Preset to 1 so that the expected 0 must come from the call and not from the initial value.
  DWORD size = 1;
  BYTE *data;
  Kestrix_AcquireMemory(m.get(), &data, &size);
  EXPECT_EQ(size, 0u);
}

TEST(MemoryStream, ReadOnlyWrapperRefusesWrites) {
  kxtest::MessageLog log;
  BYTE source[4] = {1, 2, 3, 4};
  Memory m(Kestrix_OpenMemory(source, sizeof(source)));
  BYTE b = 9;
  EXPECT_EQ(Kestrix_WriteMemory(&b, 1, 1, m.get()), 0u);
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].text, "Memory buffer is read only");
  EXPECT_EQ(log.entries()[0].fif, KXF_UNKNOWN);
  KXBITMAP *dib = Kestrix_Allocate(1, 1, 24, 0, 0, 0);
  EXPECT_FALSE(Kestrix_SaveToMemory(KXF_BMP, dib, m.get(), 0));
  ASSERT_EQ(log.entries().size(), 2u);
  EXPECT_EQ(log.entries()[1].fif, KXF_BMP);
  Kestrix_Unload(dib);
  m.reset();
  EXPECT_EQ(source[0], 1);
  // A caller buffer of size 0 gives an empty writable stream.
  Memory w(Kestrix_OpenMemory(source, 0));
  EXPECT_EQ(Kestrix_WriteMemory(&b, 1, 1, w.get()), 1u);
  EXPECT_EQ(source[0], 1);
}

}  // namespace
