#include "metadata/TagLib.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TagLibrary, IptcLookupsAndUnknownRows) {
  TagLibrary &lib = TagLibrary::shared();
  EXPECT_EQ(lib.idOfFieldName(TABLE_IPTC, "Keywords"), 0x0219);
  EXPECT_EQ(lib.idOfFieldName(TABLE_IPTC, "keywords"), -1);
  EXPECT_EQ(lib.idOfFieldName(99, "Keywords"), -1);
  char buffer[16];
  EXPECT_EQ(std::string(lib.fieldNameOf(TABLE_MAIN_IFD, 0x00AB, buffer)), "Tag 0x00AB");
  EXPECT_EQ(lib.fieldNameOf(TABLE_MAIN_IFD, 0x00AB, nullptr), nullptr);
  EXPECT_FALSE(lib.registerTable(TABLE_IPTC, nullptr));
  EXPECT_EQ(TagLibrary::modelOfTable(12), KXMD_EXIF_MAKERNOTE);
  EXPECT_EQ(TagLibrary::modelOfTable(24), KXMD_NODATA);
  EXPECT_EQ(TagLibrary::modelOfTable(TABLE_IPTC), KXMD_IPTC);
}

}  // namespace
