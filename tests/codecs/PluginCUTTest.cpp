/*
 * Writes small CUT files byte by byte in memory and checks that they decode, that broken ones fail
 * with a single message, and that the format has to be named because the content does not give it
 * away.
 */
#include "RasterTestKit.h"

#include <cstring>
#include <string>
#include <vector>

using kxtest::Bitmap;
using kxtest::MessageLog;
using rastertest::loadBytes;

namespace {

// A row's length field counts its packets plus the closing zero, so {0x84, 1} is written as 3, 0,
// 0x84, 1, 0. The high length byte is fixed at 0, which limits a row to 254 packet bytes.
std::vector<BYTE> cut(unsigned w, unsigned h, const std::vector<std::vector<BYTE>> &rows) {
  std::vector<BYTE> f = {BYTE(w), BYTE(w >> 8), BYTE(h), BYTE(h >> 8), 0, 0};
  for (const auto &r : rows) {
    f.push_back(BYTE(r.size() + 1));
    f.push_back(0);
    f.insert(f.end(), r.begin(), r.end());
    f.push_back(0);
  }
  return f;
}

TEST(CutLoad, RunAndLiteralPacketsFromTheTopRow) {
  // The top row reads as a run of three 9s, then one literal 5.
  Bitmap dib = loadBytes(KXF_CUT, cut(4, 2, {{0x83, 9, 0x01, 5}, {0x04, 1, 2, 3, 4}}));
  ASSERT_TRUE(dib);
  const BYTE *top = Kestrix_GetScanLine(dib.get(), 1), *bottom = Kestrix_GetScanLine(dib.get(), 0);
  EXPECT_EQ(std::vector<BYTE>(top, top + 4), (std::vector<BYTE>{9, 9, 9, 5}));
  EXPECT_EQ(std::vector<BYTE>(bottom, bottom + 4), (std::vector<BYTE>{1, 2, 3, 4}));
  EXPECT_EQ(Kestrix_GetPalette(dib.get())[200].rgbRed, 200);
  Bitmap head = loadBytes(KXF_CUT, cut(4, 2, {{0x84, 1}}), LOAD_NOPIXELS);
  ASSERT_TRUE(head);
  EXPECT_EQ(Kestrix_GetWidth(head.get()), 4u);
}

TEST(CutLoad, PacketsPastTheRowOrTheDataFailWithOneMessage) {
  for (const std::vector<BYTE> &f : {cut(4, 1, {{0x85, 9}}), cut(4, 1, {{0x06, 1, 2, 3, 4, 5, 6}}),
                                     cut(4, 2, {{0x84, 1}}), cut(0, 3, {}), std::vector<BYTE>{4, 0, 1}}) {
    MessageLog log;
    EXPECT_FALSE(loadBytes(KXF_CUT, f));
    EXPECT_EQ(log.entries().size(), 1u);
  }
}

TEST(CutLoad, NotIdentifiedByContentButLoadsWhenNamed) {
  std::vector<BYTE> f = cut(2, 1, {{0x82, 7}});
  kxtest::Memory mem(Kestrix_OpenMemory(f.data(), DWORD(f.size())));
  EXPECT_NE(Kestrix_GetFileTypeFromMemory(mem.get(), 0), KXF_CUT);
  EXPECT_TRUE(loadBytes(KXF_CUT, f));
  rastertest::truncationSweep(KXF_CUT, cut(5, 3, {{0x85, 1}, {0x02, 1, 2, 0x83, 3}, {0x05, 1, 2, 3, 4, 5}}));
}

}  // namespace
