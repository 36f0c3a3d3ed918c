/*
 * Checks that storeXmpPacket keeps a bitmap's XMP packet as a single text tag, that xmpPacketTag
 * finds it again, and that null arguments are refused.
 */
#include "metadata/XMP.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(Xmp, PacketIsOneAsciiTagReplacedByTheNext) {
  kxtest::Bitmap dib(Kestrix_Allocate(2, 2, 24, 0, 0, 0));
  EXPECT_EQ(xmpPacketTag(dib.get()), nullptr);
  // Not NUL-terminated in its carrier: exactly length bytes are taken.
  const char carrier[] = "<x:xmpmeta>first</x:xmpmeta>TRAILING";
  // The packet is 11 + 5 + 12 = 28 characters, so "TRAILING" must stay out of the tag.
  ASSERT_TRUE(storeXmpPacket(dib.get(), carrier, 28, 0xE1));
  KXTAG *tag = xmpPacketTag(dib.get());
  ASSERT_NE(tag, nullptr);
  EXPECT_STREQ(Kestrix_GetTagKey(tag), "XMLPacket");
  EXPECT_EQ(Kestrix_GetTagID(tag), 0xE1);
  EXPECT_EQ(Kestrix_GetTagType(tag), KXDT_ASCII);
  EXPECT_EQ(Kestrix_GetTagCount(tag), 28u);
  // Reading the value as a C string requires a NUL after the 28 bytes, though the count leaves it
  // out.
  EXPECT_STREQ(static_cast<const char *>(Kestrix_GetTagValue(tag)), "<x:xmpmeta>first</x:xmpmeta>");

  const std::string second = "<x:xmpmeta>second</x:xmpmeta>";
  ASSERT_TRUE(storeXmpPacket(dib.get(), second.data(), DWORD(second.size()), 700));
  EXPECT_EQ(Kestrix_GetMetadataCount(KXMD_XMP, dib.get()), 1u);
  EXPECT_EQ(std::string(static_cast<const char *>(Kestrix_GetTagValue(xmpPacketTag(dib.get())))),
            second);
  EXPECT_EQ(std::strlen(kXmpJpegNamespace), 28u);
  EXPECT_FALSE(storeXmpPacket(nullptr, "x", 1, 0));
  EXPECT_FALSE(storeXmpPacket(dib.get(), nullptr, 1, 0));
}

}  // namespace
