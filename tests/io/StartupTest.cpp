#include "support/TestSupport.h"

namespace {

// Runs in its own process (gtest_discover_tests starts one per test), so the
// balance of start-up calls does not leak into other tests.
TEST(Startup, ConstructorBuildsRegistryAndCallsBalance) {
  EXPECT_EQ(Kestrix_GetKXFCount(), 35);
  for (int i = 0; i < 3; ++i) Kestrix_Initialise(FALSE);
  for (int i = 0; i < 3; ++i) Kestrix_DeInitialise();
  EXPECT_EQ(Kestrix_GetKXFCount(), 35);
  // One extra shut-down removes the registry; queries answer as for an empty one.
  Kestrix_DeInitialise();
  EXPECT_EQ(Kestrix_GetKXFCount(), 0);
  EXPECT_EQ(Kestrix_GetFormatFromKXF(KXF_BMP), nullptr);
  EXPECT_EQ(Kestrix_IsPluginEnabled(KXF_BMP), -1);
  EXPECT_EQ(Kestrix_SetPluginEnabled(KXF_BMP, TRUE), -1);
  EXPECT_EQ(Kestrix_GetKXFFromFilename("a.bmp"), KXF_UNKNOWN);
  EXPECT_EQ(Kestrix_RegisterLocalPlugin(nullptr, "X", nullptr, nullptr, nullptr), KXF_UNKNOWN);
  Kestrix_Initialise(FALSE);
  EXPECT_EQ(Kestrix_GetKXFCount(), 35);
  EXPECT_STREQ(Kestrix_GetFormatFromKXF(KXF_RAW), "RAW");
}

TEST(Startup, UnbuiltCodecsAnswerHonestly) {
  for (int fif = 0; fif < Kestrix_GetKXFCount(); ++fif) {
    // Every codec fills its identity; no slot pretends to work.
    EXPECT_NE(Kestrix_GetFormatFromKXF(fif), nullptr);
    EXPECT_NE(Kestrix_GetKXFDescription(fif), nullptr);
    EXPECT_NE(Kestrix_GetKXFExtensionList(fif), nullptr);
    EXPECT_NE(Kestrix_GetKXFMimeType(fif), nullptr);
    if (!Kestrix_KXFSupportsWriting(fif)) {
      EXPECT_FALSE(Kestrix_KXFSupportsExportBPP(fif, 24)) << fif;
    }
  }
}

}  // namespace
