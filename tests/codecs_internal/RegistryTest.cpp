// Identification order over the built-in table: a TIFF container that the RAW
// codec also recognises is RAW, and every codec sees the stream where the
// caller left it. The TIFF and RAW codecs are not built yet, so the test gives
// their entries content checks of its own.
#include "io/Registry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

bool s_rawAnswer = false;
long s_rawSawAt = -1;

// Both read past the magic, so a missing position restore would show.
bool startsWith(KestrixIO *io, void *handle, const char *magic) {
  BYTE head[8] = {};
  io->read(head, 1, sizeof head, handle);
  return std::memcmp(head, magic, std::strlen(magic)) == 0;
}
BOOL tiffValidate(KestrixIO *io, void *handle) { return startsWith(io, handle, "II*") ? TRUE : FALSE; }
BOOL rawValidate(KestrixIO *io, void *handle) {
  s_rawSawAt = io->tell(handle);
  return (startsWith(io, handle, "II*") && s_rawAnswer) ? TRUE : FALSE;
}

class Identification : public ::testing::Test {
 protected:
  void SetUp() override {
    tiff_ = findPluginEntry(KXF_TIFF);
    raw_ = findPluginEntry(KXF_RAW);
    ASSERT_TRUE(tiff_ && raw_);
    savedTiff_ = tiff_->plugin->validate;
    savedRaw_ = raw_->plugin->validate;
    tiff_->plugin->validate = tiffValidate;
    raw_->plugin->validate = rawValidate;
  }
  void TearDown() override {
    tiff_->plugin->validate = savedTiff_;
    raw_->plugin->validate = savedRaw_;
    Kestrix_SetPluginEnabled(KXF_RAW, TRUE);
  }
  PluginEntry *tiff_ = nullptr, *raw_ = nullptr;
  KX_ValidateProc savedTiff_ = nullptr, savedRaw_ = nullptr;
};

TEST_F(Identification, TiffContainerIsRawOnlyWhenTheRawCodecSaysSo) {
  // Four bytes of something else first: identification starts where the caller is.
  std::vector<BYTE> bytes = {'j', 'u', 'n', 'k', 'I', 'I', '*', 0, 8, 0, 0, 0, 0, 0};
  KXMEMORY *mem = Kestrix_OpenMemory(bytes.data(), static_cast<DWORD>(bytes.size()));
  ASSERT_TRUE(mem);
  struct Case {
    bool rawAnswer, rawEnabled;
    KESTRIX_FORMAT expected;
  };
  for (Case c : {Case{false, true, KXF_TIFF}, Case{true, true, KXF_RAW}, Case{true, false, KXF_TIFF}}) {
    s_rawAnswer = c.rawAnswer;
    s_rawSawAt = -1;
    Kestrix_SetPluginEnabled(KXF_RAW, c.rawEnabled ? TRUE : FALSE);
    ASSERT_TRUE(Kestrix_SeekMemory(mem, 4, SEEK_SET));
    EXPECT_EQ(Kestrix_GetFileTypeFromMemory(mem, 0), c.expected) << c.rawAnswer << c.rawEnabled;
    EXPECT_EQ(Kestrix_TellMemory(mem), 4) << "position not restored";
    if (c.rawEnabled) {
      EXPECT_EQ(s_rawSawAt, 4) << "RAW check ran after TIFF's reads";
    }
  }
  Kestrix_CloseMemory(mem);
}

}  // namespace
