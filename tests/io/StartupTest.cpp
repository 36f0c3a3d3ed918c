#include "support/TestSupport.h"

#include <set>
#include <string>
#include <thread>
#include <vector>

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

void localInit(Plugin *, int) {}

// Start-up, shut-down and registration from several threads at once: every
// registration gets its own id, none is lost, and readers walking the list
// meanwhile see only whole entries.
TEST(Startup, ConcurrentStartsRegistrationsAndQueries) {
  constexpr int kThreads = 8, kEach = 60;
  std::vector<std::vector<std::string>> names(kThreads);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) names[t].push_back("T" + std::to_string(t) + "_" + std::to_string(i));
  std::vector<std::vector<KESTRIX_FORMAT>> ids(kThreads);
  std::vector<int> misnamed(kThreads, 0);
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (const std::string &name : names[t]) {
        Kestrix_Initialise(FALSE);
        KESTRIX_FORMAT id = Kestrix_RegisterLocalPlugin(localInit, name.c_str(), nullptr, nullptr, nullptr);
        ids[t].push_back(id);
        // Walks the whole list while the others append.
        if (Kestrix_GetKXFFromFormat(name.c_str()) != id || Kestrix_GetKXFFromFilename("x.png") != KXF_PNG)
          ++misnamed[t];
        Kestrix_DeInitialise();
      }
    });
  }
  for (std::thread &w : workers) w.join();
  std::set<KESTRIX_FORMAT> seen;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(misnamed[t], 0) << "thread " << t;
    for (int i = 0; i < kEach; ++i) {
      EXPECT_GE(ids[t][i], 35);
      EXPECT_STREQ(Kestrix_GetFormatFromKXF(ids[t][i]), names[t][i].c_str());
      seen.insert(ids[t][i]);
    }
  }
  EXPECT_EQ(seen.size(), size_t(kThreads * kEach));
  EXPECT_EQ(Kestrix_GetKXFCount(), 35 + kThreads * kEach);
}

}  // namespace
