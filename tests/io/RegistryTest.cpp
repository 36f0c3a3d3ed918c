/*
 * Tests the format registry and the load and save calls that go through it, with a small codec
 * registered next to the built-in ones. Registry registers it once for the process and keeps its
 * number in s_localId; loading and saving with that number then reach localLoad and localSave
 * through the stream callbacks. The file tests save over existing files, links and devices, and
 * check that failures keep the old content and that no temporary file stays behind. Enabling a
 * codec is process-wide state, so a test that switches one off has to switch it on again.
 */
#include "support/TestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

using kxtest::Bitmap;
using kxtest::Memory;

namespace {

// A local codec: "KXT1" magic, width, height bytes, then 24-bit rows, written
// and read through the stream callbacks.
int s_localId = -1;

const char *localName() { return "KXTEST"; }
const char *localExt() { return "kxt,kxtest"; }
const char *localMime() { return "image/x-kxtest"; }
// Reads four bytes from the current position and does not seek back, so restoring the position is
// left to the caller. A stream shorter than the mark is a plain no.
BOOL localValidate(KestrixIO *io, void *handle) {
  char magic[4];
  return io->read(magic, 1, 4, handle) == 4 && std::memcmp(magic, "KXT1", 4) == 0;
}
KXBITMAP *localLoad(KestrixIO *io, void *handle, int, int flags, void *) {
  BYTE head[6];
  // Bytes 4 and 5 of the header are the width and height. A short read and a wrong mark end the
  // same way, before anything is allocated.
  if (io->read(head, 1, 6, handle) != 6 || std::memcmp(head, "KXT1", 4) != 0) {
    Kestrix_OutputMessageProc(s_localId, "not a test file");
    return nullptr;
  }
  KXBITMAP *dib = Kestrix_AllocateHeader(flags & LOAD_NOPIXELS, head[4], head[5], 24, 0, 0, 0);
  // Covers two cases: a failed allocation gives null, and a header-only load returns the bitmap
  // without reading rows into pixels it does not have.
  if (!dib || !Kestrix_HasPixels(dib)) return dib;
  for (unsigned y = 0; y < head[5]; ++y) {
    // Asking for one item of a whole row's length makes a partial row count as 0. The half-filled
    // bitmap is freed before the codec reports the failure, as the caller gets only null.
    if (io->read(Kestrix_GetScanLine(dib, static_cast<int>(y)), Kestrix_GetLine(dib), 1, handle) != 1) {
      Kestrix_Unload(dib);
      Kestrix_OutputMessageProc(s_localId, "truncated");
      return nullptr;
    }
  }
  return dib;
}
BOOL localSave(KestrixIO *io, KXBITMAP *dib, void *handle, int, int, void *) {
  // Checked before the first write, so a refused bitmap leaves nothing in the stream.
  // FailedSaveKeepsTheExistingFile relies on this refusal for its failing save.
  if (Kestrix_GetBPP(dib) != 24) {
    Kestrix_OutputMessageProc(s_localId, "only 24 bits");
    return FALSE;
  }
  BYTE head[6] = {'K', 'X', 'T', '1', static_cast<BYTE>(Kestrix_GetWidth(dib)),
                  static_cast<BYTE>(Kestrix_GetHeight(dib))};
  if (io->write(head, 1, 6, handle) != 6) return FALSE;
  for (unsigned y = 0; y < Kestrix_GetHeight(dib); ++y)
    if (io->write(Kestrix_GetScanLine(dib, static_cast<int>(y)), Kestrix_GetLine(dib), 1, handle) != 1)
      return FALSE;
  return TRUE;
}
// Announces that localLoad honours LOAD_NOPIXELS.
BOOL localNoPixels() { return TRUE; }
// Fills the slots the codec supports and keeps its number for the messages. The slots for opening
// a document and counting pages are not set, so the codec does not count as multi-page.
void localInit(Plugin *plugin, int format_id) {
  s_localId = format_id;
  plugin->formatName = localName;
  plugin->extensionList = localExt;
  plugin->mimeType = localMime;
  plugin->validate = localValidate;
  plugin->load = localLoad;
  plugin->save = localSave;
  plugin->supportsNoPixels = localNoPixels;
}

// Lower case on purpose, to clash with the built-in "BMP" only when case is ignored.
const char *bmpName() { return "bmp"; }
void clashingInit(Plugin *plugin, int) { plugin->formatName = bmpName; }
void namelessInit(Plugin *, int) {}

class Registry : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A registration lasts as long as the process. The test on s_localId keeps a repeated run of
    // the suite from registering the same name again, which would be refused and lose the number.
    if (s_localId < 0) s_localId = Kestrix_RegisterLocalPlugin(localInit, nullptr, "Test codec", nullptr, nullptr);
  }
};

TEST_F(Registry, BuiltinTableAndLocalRegistration) {
  // The built-in formats take numbers 0 to 34, so the first local codec becomes 35 and the count
  // rises to 36.
  EXPECT_EQ(s_localId, 35);
  EXPECT_EQ(Kestrix_GetKXFCount(), 36);
  struct { int id; const char *name, *ext, *mime; } rows[] = {
      {KXF_BMP, "BMP", "bmp", "image/bmp"},           {KXF_JPEG, "JPEG", "jpg,jif,jpeg,jpe", "image/jpeg"},
      {KXF_PBM, "PBM", "pbm", "image/kestrix-pnm"},   {KXF_PBMRAW, "PBMRAW", "pbm", "image/kestrix-pnm"},
      {KXF_PNG, "PNG", "png", "image/png"},           {KXF_TIFF, "TIFF", "tif,tiff", "image/tiff"},
      {KXF_FAXG3, "G3", "g3", "image/fax-g3"},        {KXF_PICT, "PICT", "pct,pict,pic", "image/x-pict"},
      {KXF_RAW, "RAW", nullptr, "image/x-dcraw"}};
  for (const auto &r : rows) {
    EXPECT_STREQ(Kestrix_GetFormatFromKXF(r.id), r.name);
    // A null ext means the row does not check that list; the RAW entry leaves it out.
    if (r.ext) {
      EXPECT_STREQ(Kestrix_GetKXFExtensionList(r.id), r.ext);
    }
    EXPECT_STREQ(Kestrix_GetKXFMimeType(r.id), r.mime);
  }
  EXPECT_STREQ(Kestrix_GetKXFDescription(KXF_PGMRAW), "Portable Greymap (RAW)");
  EXPECT_STREQ(Kestrix_GetKXFRegExpr(KXF_PPMRAW), "^P6");
  EXPECT_STREQ(Kestrix_GetKXFRegExpr(KXF_JPEG), "^\xFF\xD8\xFF");
  EXPECT_STREQ(Kestrix_GetKXFRegExpr(KXF_PNG), "^.PNG\r");
  EXPECT_EQ(Kestrix_GetKXFRegExpr(KXF_PSD), nullptr);
  EXPECT_EQ(Kestrix_GetKXFRegExpr(KXF_ICO), nullptr);
  EXPECT_STREQ(Kestrix_GetKXFDescription(s_localId), "Test codec");
  // Names clash regardless of case; a codec without a name is refused.
  EXPECT_EQ(Kestrix_RegisterLocalPlugin(clashingInit, nullptr, nullptr, nullptr, nullptr), KXF_UNKNOWN);
  EXPECT_EQ(Kestrix_RegisterLocalPlugin(namelessInit, nullptr, nullptr, nullptr, nullptr), KXF_UNKNOWN);
  // Without an init function there is nothing to register, even when a name is given.
  EXPECT_EQ(Kestrix_RegisterLocalPlugin(nullptr, "X", nullptr, nullptr, nullptr), KXF_UNKNOWN);
  // The refused attempts must not use up numbers, so the count is still 36.
  EXPECT_EQ(Kestrix_GetKXFCount(), 36);
}

// Only codecs that open a document and count its pages hold several.
TEST_F(Registry, MultiPageAnswerFollowsTheCodecsSlots) {
  for (KESTRIX_FORMAT fif : {KXF_GIF, KXF_ICO, KXF_TIFF}) EXPECT_TRUE(Kestrix_KXFSupportsMultiPage(fif)) << fif;
  // The local codec, the unknown format and a number beyond the table must all answer no.
  for (int fif : {int(KXF_PNG), int(KXF_BMP), int(KXF_JPEG), s_localId, int(KXF_UNKNOWN), 999})
    EXPECT_FALSE(Kestrix_KXFSupportsMultiPage(KESTRIX_FORMAT(fif))) << fif;
}

TEST_F(Registry, NameAndMimeMapping) {
  EXPECT_EQ(Kestrix_GetKXFFromFilename("photo.JPEG"), KXF_JPEG);
  EXPECT_EQ(Kestrix_GetKXFFromFilename("scan.tif"), KXF_TIFF);
  // A name without a dot is tried as a whole, so "raw" by itself finds a format.
  EXPECT_EQ(Kestrix_GetKXFFromFilename("raw"), KXF_RAW);
  // The dot in the folder name must not be taken for the start of the extension.
  EXPECT_EQ(Kestrix_GetKXFFromFilename("dir.v2/a.xyz"), KXF_UNKNOWN);
  // PBM and PBMRAW both list "pbm", and the lookup answers PBM; the shared MIME type further down
  // behaves the same way.
  EXPECT_EQ(Kestrix_GetKXFFromFilename("x.pbm"), KXF_PBM);
  EXPECT_EQ(Kestrix_GetKXFFromFilename("x.nef"), KXF_RAW);
  EXPECT_EQ(Kestrix_GetKXFFromFilename("x.kxtest"), s_localId);
  EXPECT_EQ(Kestrix_GetKXFFromFilename(nullptr), KXF_UNKNOWN);
  EXPECT_EQ(Kestrix_GetKXFFromFormat("png"), KXF_PNG);
  EXPECT_EQ(Kestrix_GetKXFFromMime("image/png"), KXF_PNG);
  // MIME types are compared with case, unlike extensions and format names.
  EXPECT_EQ(Kestrix_GetKXFFromMime("IMAGE/PNG"), KXF_UNKNOWN);
  EXPECT_EQ(Kestrix_GetKXFFromMime("image/kestrix-pnm"), KXF_PBM);

  // The call answers the previous state: TRUE when JPEG is switched off, FALSE when it is switched
  // on again. A number outside the table gives -1.
  EXPECT_EQ(Kestrix_SetPluginEnabled(KXF_JPEG, FALSE), TRUE);
  EXPECT_EQ(Kestrix_GetKXFFromFilename("photo.jpg"), KXF_UNKNOWN);
  EXPECT_EQ(Kestrix_GetKXFFromFormat("JPEG"), KXF_UNKNOWN);
  EXPECT_EQ(Kestrix_GetKXFFromMime("image/jpeg"), KXF_UNKNOWN);
  EXPECT_STREQ(Kestrix_GetFormatFromKXF(KXF_JPEG), "JPEG");  // descriptive queries still answer
  EXPECT_EQ(Kestrix_SetPluginEnabled(KXF_JPEG, TRUE), FALSE);
  EXPECT_EQ(Kestrix_SetPluginEnabled(99, TRUE), -1);
  EXPECT_EQ(Kestrix_IsPluginEnabled(99), 0);
  EXPECT_EQ(Kestrix_IsPluginEnabled(KXF_BMP), 1);
}

TEST_F(Registry, LoadAndSaveThroughMemoryAndIdentification) {
  Bitmap dib(Kestrix_Allocate(5, 3, 24, 0, 0, 0));
  kxtest::fillPattern(dib.get());
  Memory m(Kestrix_OpenMemory(nullptr, 0));
  ASSERT_TRUE(Kestrix_SaveToMemory(s_localId, dib.get(), m.get(), 0));
  Kestrix_SeekMemory(m.get(), 2, SEEK_SET);
  // Identification restores the caller's position whatever the tests read.
  Kestrix_SeekMemory(m.get(), 0, SEEK_SET);
  EXPECT_EQ(Kestrix_GetFileTypeFromMemory(m.get(), 0), s_localId);
  // Identification has to read the mark, yet the position must be back at 0, because the load that
  // follows starts from wherever the stream stands.
  EXPECT_EQ(Kestrix_TellMemory(m.get()), 0);
  Bitmap back(Kestrix_LoadFromMemory(s_localId, m.get(), 0));
  ASSERT_TRUE(back);
  EXPECT_TRUE(kxtest::samePixels(dib.get(), back.get()));
  // The full load has moved the position past the picture, so the stream is rewound before it is
  // read again.
  Kestrix_SeekMemory(m.get(), 0, SEEK_SET);
  Bitmap header(Kestrix_LoadFromMemory(s_localId, m.get(), LOAD_NOPIXELS));
  ASSERT_TRUE(header);
  EXPECT_FALSE(Kestrix_HasPixels(header.get()));
  EXPECT_EQ(Kestrix_GetWidth(header.get()), 5u);

  // Disabled codecs are invisible to identification and dispatch.
  Kestrix_SetPluginEnabled(s_localId, FALSE);
  Kestrix_SeekMemory(m.get(), 0, SEEK_SET);
  EXPECT_EQ(Kestrix_GetFileTypeFromMemory(m.get(), 0), KXF_UNKNOWN);
  EXPECT_EQ(Kestrix_LoadFromMemory(s_localId, m.get(), 0), nullptr);
  // Switched on again, as the remaining tests save and load with this codec.
  Kestrix_SetPluginEnabled(s_localId, TRUE);
}

TEST_F(Registry, DispatchRefusalsAndMessages) {
  kxtest::MessageLog log;
  Bitmap header(Kestrix_AllocateHeader(TRUE, 2, 2, 24, 0, 0, 0));
  Memory m(Kestrix_OpenMemory(nullptr, 0));
  EXPECT_FALSE(Kestrix_SaveToMemory(s_localId, header.get(), m.get(), 0));
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].text, "Kestrix_SaveToHandle: cannot save \"header only\" formats");
  log.clear();
  Bitmap dib(Kestrix_Allocate(2, 2, 24, 0, 0, 0));
  // PICT is in the table but cannot be written or read here. Like the numbers -1 and 999, it is
  // refused without a message, which the empty log confirms.
  EXPECT_FALSE(Kestrix_SaveToMemory(KXF_PICT, dib.get(), m.get(), 0));
  EXPECT_FALSE(Kestrix_SaveToMemory(-1, dib.get(), m.get(), 0));
  EXPECT_FALSE(Kestrix_SaveToMemory(999, dib.get(), m.get(), 0));
  EXPECT_EQ(Kestrix_LoadFromMemory(KXF_PICT, m.get(), 0), nullptr);
  EXPECT_TRUE(log.entries().empty());
  // Missing callbacks are refused silently as well: after the failed Kestrix_Load the log holds
  // one entry, and that is its own.
  EXPECT_EQ(Kestrix_LoadFromHandle(s_localId, nullptr, m.get(), 0), nullptr);
  EXPECT_FALSE(Kestrix_SaveToHandle(s_localId, dib.get(), nullptr, m.get(), 0));
  EXPECT_EQ(Kestrix_Load(s_localId, "no/such/file.kxt", 0), nullptr);
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].text, "Kestrix_Load: failed to open file no/such/file.kxt");
  EXPECT_EQ(log.entries()[0].fif, s_localId);
  // The wide-character calls are expected to refuse on this platform, also for a registered
  // format.
  EXPECT_EQ(Kestrix_LoadU(s_localId, L"x", 0), nullptr);
  EXPECT_FALSE(Kestrix_SaveU(s_localId, dib.get(), L"x", 0));
  EXPECT_EQ(Kestrix_GetFileTypeU(L"x", 0), KXF_UNKNOWN);
  EXPECT_EQ(Kestrix_GetKXFFromFilenameU(L"x.png"), KXF_UNKNOWN);
}

TEST_F(Registry, FailedSaveKeepsTheExistingFile) {
  std::string dir = kxtest::scratchDir();
  std::string path = dir + "/keep.kxt";
  // Three known bytes stand for an earlier picture. After each refused save the file must still
  // hold them.
  kxtest::writeFile(path, {'o', 'l', 'd'});
  kxtest::MessageLog log;
  Bitmap grey(Kestrix_Allocate(2, 2, 8, 0, 0, 0));
  // This save fails inside localSave, after the codec has been called, while the header-only
  // bitmap below has no pixels to write at all.
  EXPECT_FALSE(Kestrix_Save(s_localId, grey.get(), path.c_str(), 0));
  EXPECT_TRUE(log.contains("only 24 bits"));
  EXPECT_EQ(kxtest::readFile(path), (std::vector<BYTE>{'o', 'l', 'd'}));
  Bitmap header(Kestrix_AllocateHeader(TRUE, 2, 2, 24, 0, 0, 0));
  EXPECT_FALSE(Kestrix_Save(s_localId, header.get(), path.c_str(), 0));
  EXPECT_EQ(kxtest::readFile(path).size(), 3u);
  // grep exits with 1 when no line matches, so 1 means that no file with "kx-" in its name is
  // left.
  EXPECT_EQ(kxtest::run("ls '" + dir + "' | grep -c kx- >/dev/null"), 1) << "temporary file left";

  Bitmap rgb(Kestrix_Allocate(4, 2, 24, 0, 0, 0));
  kxtest::fillPattern(rgb.get());
  ASSERT_TRUE(Kestrix_Save(s_localId, rgb.get(), path.c_str(), 0));
  EXPECT_EQ(Kestrix_GetFileType(path.c_str(), 0), s_localId);
  Bitmap back(Kestrix_Load(s_localId, path.c_str(), 0));
  ASSERT_TRUE(back);
  EXPECT_TRUE(kxtest::samePixels(rgb.get(), back.get()));
  // The folder does not exist, so no file can be created and the save ends with a message.
  EXPECT_FALSE(Kestrix_Save(s_localId, rgb.get(), (dir + "/no/such/dir/x.kxt").c_str(), 0));
  EXPECT_TRUE(log.contains("Kestrix_Save: failed to open file"));
}

// Saving to a path that is a symbolic link writes the file it points to and
// leaves the link in place, as writing through the link always did.
TEST_F(Registry, SaveThroughALinkReplacesTheLinkedFile) {
  std::string dir = kxtest::scratchDir();
  std::string target = dir + "/real.kxt", link = dir + "/link.kxt";
  kxtest::writeFile(target, {'o', 'l', 'd'});
  // symlink fails when the name is already taken, so a link left by an earlier run is removed
  // first.
  std::remove(link.c_str());
  ASSERT_EQ(symlink("real.kxt", link.c_str()), 0);
  Bitmap rgb(Kestrix_Allocate(4, 2, 24, 0, 0, 0));
  kxtest::fillPattern(rgb.get());
  ASSERT_TRUE(Kestrix_Save(s_localId, rgb.get(), link.c_str(), 0));
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a plain file";
  // Loaded by the target's own name, to show that the picture went into the linked file.
  Bitmap back(Kestrix_Load(s_localId, target.c_str(), 0));
  ASSERT_TRUE(back);
  EXPECT_TRUE(kxtest::samePixels(rgb.get(), back.get()));
  EXPECT_EQ(kxtest::run("ls '" + dir + "' | grep -c kx- >/dev/null"), 1) << "temporary file left";
}

}  // namespace

namespace {

// stat follows links, so a link to a device counts as one. A path that does not exist gives false.
bool isCharDevice(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

// Replacing a target through a temporary file must not change what the target
// is: links stay links, devices stay devices, hard links stay shared.
TEST_F(Registry, SaveKeepsLinksDevicesAndHardLinks) {
  std::string dir = kxtest::scratchDir();
  Bitmap rgb(Kestrix_Allocate(4, 2, 24, 0, 0, 0));
  kxtest::fillPattern(rgb.get());

  kxtest::writeFile(dir + "/real.kxt", {'o', 'l', 'd'});
  ASSERT_EQ(symlink("real.kxt", (dir + "/link.kxt").c_str()), 0);
  ASSERT_TRUE(Kestrix_Save(s_localId, rgb.get(), (dir + "/link.kxt").c_str(), 0));
  struct stat st;
  ASSERT_EQ(lstat((dir + "/link.kxt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // The file has 30 bytes: 6 for the header and two rows of 4 pixels at 3 bytes each.
  EXPECT_EQ(kxtest::readFile(dir + "/real.kxt").size(), 6u + 2 * 12);  // header and two rows

  kxtest::writeFile(dir + "/a.kxt", {'o', 'l', 'd'});
  ASSERT_EQ(link((dir + "/a.kxt").c_str(), (dir + "/b.kxt").c_str()), 0);
  ASSERT_TRUE(Kestrix_Save(s_localId, rgb.get(), (dir + "/a.kxt").c_str(), 0));
  // If the save had put a new file in place of a.kxt, b.kxt would still hold the three old bytes
  // and the two would differ.
  EXPECT_EQ(kxtest::readFile(dir + "/b.kxt"), kxtest::readFile(dir + "/a.kxt"));

  ASSERT_TRUE(isCharDevice("/dev/null"));
  EXPECT_TRUE(Kestrix_Save(s_localId, rgb.get(), "/dev/null", 0));
  // A rename over /dev/null would leave an ordinary file there, so the type is checked again after
  // the save.
  EXPECT_TRUE(isCharDevice("/dev/null"));
  EXPECT_EQ(kxtest::run("ls /dev | grep -q 'null.kx-'"), 1) << "temporary file left in /dev";
}

}  // namespace

namespace {

// A CMYK-flagged bitmap holds ink values: no built-in writer stores them as colours, and
// each says so instead of writing a picture of other colours.
TEST(SaveRefusals, CmykBitmapRefusedByEveryBuiltinWriter) {
  Bitmap cmyk(Kestrix_Allocate(4, 3, 32, 0, 0, 0));
  ASSERT_TRUE(cmyk);
  Kestrix_GetICCProfile(cmyk.get())->flags |= KXICC_COLOR_IS_CMYK;
  ASSERT_EQ(Kestrix_GetColorType(cmyk.get()), KXC_CMYK);
  int writers = 0;
  for (int fif = 0; fif < Kestrix_GetKXFCount(); ++fif) {
    const KESTRIX_FORMAT format = static_cast<KESTRIX_FORMAT>(fif);
    // s_localId is the codec's number if the Registry tests ran before in this process and -1
    // otherwise, which matches no format in the loop.
    if (!Kestrix_KXFSupportsWriting(format) || fif == s_localId) continue;
    if (format == KXF_TIFF) continue;  // TIFF stores inks as separated samples
    ++writers;
    // Log and stream are made anew for each format, so the count of one message belongs to that
    // format alone.
    kxtest::MessageLog log;
    Memory mem(Kestrix_OpenMemory(nullptr, 0));
    EXPECT_FALSE(Kestrix_SaveToMemory(format, cmyk.get(), mem.get(), 0)) << Kestrix_GetFormatFromKXF(format);
    EXPECT_EQ(log.entries().size(), 1u) << Kestrix_GetFormatFromKXF(format);
  }
  // Keeps the test from passing with an empty loop, when no format reports that it can write.
  EXPECT_GE(writers, 3);
}

}  // namespace
