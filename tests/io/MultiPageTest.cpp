/*
 * Tests multi-page documents by editing GIF files in a scratch folder and reading them back.
 * makePage builds a page whose width and pixels carry its tag, writeGif saves a run of such pages,
 * and pageTags and fileTags turn a document or a file back into a list of tags, so an edit shows
 * up as a changed list. Most tests write a file, open it for editing, change it, close it and
 * compare the file with the expected tags. Edits reach the file only at close, so the result of
 * closing is what tells whether they were stored. The failure tests compare the source byte for
 * byte and look for leftover files.
 */
#include "Kestrix.h"

#include "support/Rgba.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using kxtest::Bitmap;

// Closes a document at the end of its scope and drops the result. A test that needs the result
// calls release() and closes the document itself, which also keeps it from being closed twice.
struct DocCloser {
  void operator()(KXMULTIBITMAP *m) const { Kestrix_CloseMultiBitmap(m, 0); }
};
using Document = std::unique_ptr<KXMULTIBITMAP, DocCloser>;

// Pages are told apart by their width: page n of a test document is 4 + n wide.
Bitmap makePage(int tag) {
  // The tag is stored twice: in the width, and as the index of each pixel. Page 2 is 6 pixels wide
  // and filled with 2, so a test can tell an altered pixel from a misplaced page.
  Bitmap dib(Kestrix_Allocate(4 + tag, 3, 8, 0, 0, 0));
  RGBQUAD *palette = Kestrix_GetPalette(dib.get());
  for (int i = 0; i < 256; ++i) palette[i] = RGBQUAD{BYTE(i), BYTE(255 - i), BYTE(i * 3), 0};
  for (unsigned y = 0; y < 3; ++y) std::fill_n(Kestrix_GetScanLine(dib.get(), int(y)), 4 + tag, BYTE(tag));
  return dib;
}

std::vector<std::string> filesIn(const std::string &dir) {
  // Names are sorted because readdir promises no order. Entries starting with a dot are left out,
  // which drops "." and ".." but hidden files as well. A folder that does not open gives an empty
  // list.
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

void writeGif(const std::string &path, int pages) {
  Document doc(Kestrix_OpenMultiBitmap(KXF_GIF, path.c_str(), TRUE, FALSE, TRUE, 0));
  // ASSERT macros need a function returning void, and on failure they leave only this helper; the
  // calling test carries on.
  ASSERT_TRUE(doc);
  for (int i = 0; i < pages; ++i) Kestrix_AppendPage(doc.get(), makePage(i).get());
  ASSERT_EQ(Kestrix_GetPageCount(doc.get()), pages);
  // release() hands the document over so that the close happens here, where its result can be
  // checked, and not in DocCloser.
  ASSERT_TRUE(Kestrix_CloseMultiBitmap(doc.release(), 0));
}

// Page tags of a document, in order (-1 for a page that does not load).
std::vector<int> pageTags(KXMULTIBITMAP *doc) {
  std::vector<int> tags;
  for (int i = 0; i < Kestrix_GetPageCount(doc); ++i) {
    // Each page is unlocked, unchanged, before the next is locked. That matters because a document
    // with a locked page refuses edits, and callers go on editing after this call.
    KXBITMAP *page = Kestrix_LockPage(doc, i);
    tags.push_back(page ? int(Kestrix_GetWidth(page)) - 4 : -1);
    Kestrix_UnlockPage(doc, page, FALSE);
  }
  return tags;
}

std::vector<int> fileTags(const std::string &path) {
  // Opened read-only, so that looking at the file cannot alter it. A file that does not open gives
  // an empty list, which matches none of the expected lists.
  Document doc(Kestrix_OpenMultiBitmap(KXF_GIF, path.c_str(), FALSE, TRUE, FALSE, 0));
  return doc ? pageTags(doc.get()) : std::vector<int>{};
}

// Gives each test its own path_ inside dir_. The file does not exist yet; tests create it with
// writeGif or writeFile.
class MultiPage : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_.path() + "/doc.gif"; }
  kxtest::ScratchProcessDir dir_{"multipage"};
  std::string path_;
};

TEST_F(MultiPage, NewDocumentIsWrittenAtCloseWithNothingLeftBehind) {
  writeGif(path_, 2);
  EXPECT_EQ(filesIn(dir_.path()), std::vector<std::string>{"doc.gif"});
  EXPECT_EQ(fileTags(path_), (std::vector<int>{0, 1}));
}

// The cache of an editable file document is a new file beside it, gone at
// close; a read-only document makes none, and files named like the
// document's old cache name are never touched.
TEST_F(MultiPage, CacheFileIsUniqueAndRemoved) {
  writeGif(path_, 3);
  kxtest::writeFile(dir_.path() + "/doc.kxcache", {7, 7, 7});
  // Both files carry the document's base name, so a cache with a fixed name beside doc.gif could
  // overwrite or delete one of them. Their contents are compared after the close.
  kxtest::writeFile(dir_.path() + "/doc.kxspool", {8, 8});
  {
    Document ro(Kestrix_OpenMultiBitmap(KXF_GIF, path_.c_str(), FALSE, TRUE, FALSE, 0));
    ASSERT_TRUE(ro);
    // Three files are the document and the two bystanders, so the read-only open added nothing.
    // The block ends here to close that document before the editable one opens.
    EXPECT_EQ(filesIn(dir_.path()).size(), 3u);
  }
  Document doc(Kestrix_OpenMultiBitmap(KXF_GIF, path_.c_str(), FALSE, FALSE, FALSE, 0));
  ASSERT_TRUE(doc);
  // The fifth argument is FALSE here, and the editable document brings a fourth file, its cache.
  // Tests that pass TRUE keep the folder free of it.
  EXPECT_EQ(filesIn(dir_.path()).size(), 4u);
  Kestrix_AppendPage(doc.get(), makePage(9).get());
  ASSERT_TRUE(Kestrix_CloseMultiBitmap(doc.release(), 0));
  EXPECT_EQ(filesIn(dir_.path()), (std::vector<std::string>{"doc.gif", "doc.kxcache", "doc.kxspool"}));
  EXPECT_EQ(kxtest::readFile(dir_.path() + "/doc.kxcache"), (std::vector<BYTE>{7, 7, 7}));
  EXPECT_EQ(kxtest::readFile(dir_.path() + "/doc.kxspool"), (std::vector<BYTE>{8, 8}));
  EXPECT_EQ(fileTags(path_), (std::vector<int>{0, 1, 2, 9}));
}

TEST_F(MultiPage, DeleteSplitsTheSourceRun) {
  writeGif(path_, 10);
  Document doc(Kestrix_OpenMultiBitmap(KXF_GIF, path_.c_str(), FALSE, FALSE, TRUE, 0));
  ASSERT_TRUE(doc);
  // The ten pages start as one unbroken run, 0 to 9. Taking out 5 has to leave 0 to 4 and 6 to 9,
  // both in the open document and in the file written from it.
  Kestrix_DeletePage(doc.get(), 5);
  EXPECT_EQ(Kestrix_GetPageCount(doc.get()), 9);
  EXPECT_EQ(pageTags(doc.get()), (std::vector<int>{0, 1, 2, 3, 4, 6, 7, 8, 9}));
  ASSERT_TRUE(Kestrix_CloseMultiBitmap(doc.release(), 0));
  EXPECT_EQ(fileTags(path_), (std::vector<int>{0, 1, 2, 3, 4, 6, 7, 8, 9}));
}

// Both numbers refer to the order before the move, and the page ends up directly in front of the
// other. Moving 0 before 2 turns 0 1 2 3 into 1 0 2 3; moving 3 before 1 gives 0 3 1 2.
struct MoveCase {
  int page, before;
  std::vector<int> order;
};
// Combines the scratch folder of MultiPage with GetParam(). TestWithParam would not do, as it
// brings in a second ::testing::Test base.
class MultiPageMove : public MultiPage, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(MultiPageMove, PlacesThePageBeforeAnother) {
  writeGif(path_, 4);
  Document doc(Kestrix_OpenMultiBitmap(KXF_GIF, path_.c_str(), FALSE, FALSE, TRUE, 0));
  ASSERT_TRUE(doc);
  const MoveCase &c = GetParam();
  EXPECT_TRUE(Kestrix_MovePage(doc.get(), c.page, c.before));
  // The order is checked twice, in the open document and again in the file, since the write-back
  // walks the pages separately.
  EXPECT_EQ(pageTags(doc.get()), c.order);
  ASSERT_TRUE(Kestrix_CloseMultiBitmap(doc.release(), 0));
  EXPECT_EQ(fileTags(path_), c.order);
}

INSTANTIATE_TEST_SUITE_P(Orders, MultiPageMove,
                         ::testing::Values(MoveCase{0, 2, {1, 0, 2, 3}}, MoveCase{3, 1, {0, 3, 1, 2}},
                                           MoveCase{1, 0, {1, 0, 2, 3}}));

TEST_F(MultiPage, RefusedEditsLeaveTheDocumentAsItWas) {
  writeGif(path_, 3);
  Document doc(Kestrix_OpenMultiBitmap(KXF_GIF, path_.c_str(), FALSE, FALSE, TRUE, 0));
  ASSERT_TRUE(doc);
  Bitmap extra = makePage(7);
  Kestrix_InsertPage(doc.get(), 3, extra.get());  // insert needs an existing page
  // With three pages the valid numbers are 0 to 2. A page cannot be moved before itself, and 3 is
  // refused even as a target, so MovePage cannot put a page at the end.
  EXPECT_FALSE(Kestrix_MovePage(doc.get(), 1, 1));
  EXPECT_FALSE(Kestrix_MovePage(doc.get(), 1, 3));
  EXPECT_FALSE(Kestrix_MovePage(doc.get(), -1, 0));
  Kestrix_DeletePage(doc.get(), 3);
  Kestrix_DeletePage(doc.get(), -1);
  EXPECT_EQ(Kestrix_LockPage(doc.get(), 3), nullptr);
  EXPECT_EQ(Kestrix_LockPage(doc.get(), -1), nullptr);

  // One locked page blocks each kind of edit, also on other pages: page 2 is held while the calls
  // below aim at page 0 or the end. The page list after the unlock shows that none of them took
  // effect.
  KXBITMAP *locked = Kestrix_LockPage(doc.get(), 2);
  ASSERT_NE(locked, nullptr);
  EXPECT_EQ(Kestrix_LockPage(doc.get(), 2), nullptr);  // each page once
  Kestrix_AppendPage(doc.get(), extra.get());
  Kestrix_InsertPage(doc.get(), 0, extra.get());
  Kestrix_DeletePage(doc.get(), 0);
  EXPECT_FALSE(Kestrix_MovePage(doc.get(), 0, 1));
  int count = 0;
  // Passing no array asks only for the number of locked pages. For the second call, count is set
  // to the size of the array first.
  EXPECT_TRUE(Kestrix_GetLockedPageNumbers(doc.get(), nullptr, &count));
  EXPECT_EQ(count, 1);
  int pages[4] = {-1, -1, -1, -1};
  count = 4;
  EXPECT_TRUE(Kestrix_GetLockedPageNumbers(doc.get(), pages, &count));
  EXPECT_EQ(pages[0], 2);
  Kestrix_UnlockPage(doc.get(), locked, FALSE);
  EXPECT_EQ(pageTags(doc.get()), (std::vector<int>{0, 1, 2}));

  // Unlocked, edits work again.
  Kestrix_AppendPage(doc.get(), extra.get());
  EXPECT_EQ(pageTags(doc.get()), (std::vector<int>{0, 1, 2, 7}));
}

TEST_F(MultiPage, OnePageDocumentsKeepTheirPageAndReadOnlyDocumentsTheirs) {
  writeGif(path_, 1);
  Document doc(Kestrix_OpenMultiBitmap(KXF_GIF, path_.c_str(), FALSE, FALSE, TRUE, 0));
  // A document has to keep at least one page, so deleting the last one is ignored.
  Kestrix_DeletePage(doc.get(), 0);
  EXPECT_EQ(Kestrix_GetPageCount(doc.get()), 1);
  Document ro(Kestrix_OpenMultiBitmap(KXF_GIF, path_.c_str(), FALSE, TRUE, FALSE, 0));
  Kestrix_AppendPage(ro.get(), makePage(3).get());
  EXPECT_EQ(Kestrix_GetPageCount(ro.get()), 1);
  KXBITMAP *page = Kestrix_LockPage(ro.get(), 0);
  EXPECT_NE(page, nullptr);  // read-only documents can be read
  // Unlocking as changed must not store anything in a read-only document; the page list stays as
  // it was.
  Kestrix_UnlockPage(ro.get(), page, TRUE);
  EXPECT_EQ(pageTags(ro.get()), std::vector<int>{0});
}

// A page number names the document's page, not the source file's: after
// edits that shift pages, lock and unlock reach the same page.
TEST_F(MultiPage, LockAndUnlockFollowTheEditedOrder) {
  writeGif(path_, 4);
  Document doc(Kestrix_OpenMultiBitmap(KXF_GIF, path_.c_str(), FALSE, FALSE, TRUE, 0));
  ASSERT_TRUE(doc);
  Kestrix_DeletePage(doc.get(), 0);                    // 1 2 3
  Kestrix_InsertPage(doc.get(), 1, makePage(8).get());  // 1 8 2 3
  ASSERT_TRUE(Kestrix_MovePage(doc.get(), 3, 0));       // 3 1 8 2
  EXPECT_EQ(pageTags(doc.get()), (std::vector<int>{3, 1, 8, 2}));

  // Change the inserted page (2), a source page (1) and the moved one (0),
  // each in place; every other page keeps its pixels.
  const int marks[4] = {0x40, 0x41, 0x42, 0};
  for (int position : {2, 1, 0}) {
    KXBITMAP *page = Kestrix_LockPage(doc.get(), position);
    ASSERT_NE(page, nullptr);
    // Only the first pixel is overwritten. The width and the second pixel keep the tag, so the
    // loop below can check that each mark landed on the intended page: position 2 must show 0x42
    // and then 8.
    Kestrix_GetScanLine(page, 0)[0] = BYTE(marks[position]);
    Kestrix_UnlockPage(doc.get(), page, TRUE);
  }
  EXPECT_EQ(pageTags(doc.get()), (std::vector<int>{3, 1, 8, 2}));
  for (int position = 0; position < 4; ++position) {
    KXBITMAP *page = Kestrix_LockPage(doc.get(), position);
    ASSERT_NE(page, nullptr);
    int tag = int(Kestrix_GetWidth(page)) - 4;
    EXPECT_EQ(Kestrix_GetScanLine(page, 0)[0], position < 3 ? marks[position] : tag) << position;
    EXPECT_EQ(Kestrix_GetScanLine(page, 0)[1], tag) << position;
    Kestrix_UnlockPage(doc.get(), page, FALSE);
  }

  ASSERT_TRUE(Kestrix_CloseMultiBitmap(doc.release(), 0));
  EXPECT_EQ(fileTags(path_), (std::vector<int>{3, 1, 8, 2}));
  // Reads the inserted page from the saved file, to show that the change made after the insertion
  // was written and not the page as first inserted.
  Document back(Kestrix_OpenMultiBitmap(KXF_GIF, path_.c_str(), FALSE, TRUE, FALSE, 0));
  KXBITMAP *saved = Kestrix_LockPage(back.get(), 2);
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(Kestrix_GetScanLine(saved, 0)[0], 0x42);
  EXPECT_EQ(Kestrix_GetScanLine(saved, 0)[1], 8);
  Kestrix_UnlockPage(back.get(), saved, FALSE);
}

// A changed page that cannot be encoded keeps the page it replaced.
TEST_F(MultiPage, FailedUnlockKeepsThePage) {
  writeGif(path_, 3);
  Document doc(Kestrix_OpenMultiBitmap(KXF_GIF, path_.c_str(), FALSE, FALSE, TRUE, 0));
  ASSERT_TRUE(doc);
  KXBITMAP *page = Kestrix_LockPage(doc.get(), 1);
  ASSERT_NE(page, nullptr);
  Kestrix_GetScanLine(page, 0)[0] = 0x55;
  kxtest::MessageLog log;
  // Switching the codec off makes encoding the changed page fail. It goes back on straight after
  // the unlock, because the next lock has to decode the page and later tests share the setting.
  Kestrix_SetPluginEnabled(KXF_GIF, FALSE);
  Kestrix_UnlockPage(doc.get(), page, TRUE);
  Kestrix_SetPluginEnabled(KXF_GIF, TRUE);
  EXPECT_TRUE(log.contains("could not be stored"));
  page = Kestrix_LockPage(doc.get(), 1);
  ASSERT_NE(page, nullptr);
  // Page 1 is filled with its tag, so 1 means the old pixels are back and the 0x55 is gone.
  EXPECT_EQ(Kestrix_GetScanLine(page, 0)[0], 1);
  Kestrix_UnlockPage(doc.get(), page, FALSE);
  EXPECT_EQ(pageTags(doc.get()), (std::vector<int>{0, 1, 2}));
}

TEST_F(MultiPage, DisabledCodecOpensNothing) {
  writeGif(path_, 2);
  Kestrix_SetPluginEnabled(KXF_GIF, FALSE);
  KXMULTIBITMAP *doc = Kestrix_OpenMultiBitmap(KXF_GIF, path_.c_str(), FALSE, TRUE, FALSE, 0);
  // Switched on again before the check, so the codec is available to later tests whatever the
  // outcome. Closing a null document below must be harmless.
  Kestrix_SetPluginEnabled(KXF_GIF, TRUE);
  EXPECT_EQ(doc, nullptr);
  Kestrix_CloseMultiBitmap(doc, 0);
}

TEST_F(MultiPage, MemoryDocumentsKeepEditsOnlyWhenSaved) {
  writeGif(path_, 2);
  std::vector<BYTE> original = kxtest::readFile(path_);
  kxtest::Memory source(Kestrix_OpenMemory(original.data(), DWORD(original.size())));
  Document doc(Kestrix_LoadMultiBitmapFromMemory(KXF_GIF, source.get(), 0));
  ASSERT_TRUE(doc);
  Kestrix_AppendPage(doc.get(), makePage(5).get());
  // Appending gives 0 1 5, and moving page 2 before page 0 gives 5 0 1. The edits go to the second
  // stream, while the file the bytes came from stays the same.
  ASSERT_TRUE(Kestrix_MovePage(doc.get(), 2, 0));
  kxtest::Memory saved(Kestrix_OpenMemory(nullptr, 0));
  ASSERT_TRUE(Kestrix_SaveMultiBitmapToMemory(KXF_GIF, doc.get(), saved.get(), 0));
  ASSERT_TRUE(Kestrix_CloseMultiBitmap(doc.release(), 0));
  EXPECT_EQ(kxtest::readFile(path_), original);
  // Back to the start, since loading reads from the current position and the save has moved it.
  Kestrix_SeekMemory(saved.get(), 0, SEEK_SET);
  Document back(Kestrix_LoadMultiBitmapFromMemory(KXF_GIF, saved.get(), 0));
  EXPECT_EQ(pageTags(back.get()), (std::vector<int>{5, 0, 1}));
}

// GIF frame of zero width as page 1: it cannot be loaded, so writing the
// document back fails and the file stays as it was.
std::vector<BYTE> gifWithEmptyFrame() {
  std::vector<BYTE> g = {'G', 'I', 'F', '8', '9', 'a', 4, 0, 3, 0, 0x80, 0, 0,
                         0, 0, 0, 255, 255, 255};
  // Appends a frame to g in which only the width byte varies, so the file has a good page 0 and a
  // zero-width page 1.
  auto frame = [&](int width) {
    std::vector<BYTE> f = {0x2C, 0, 0, 0, 0, BYTE(width), 0, 3, 0, 0, 2, 2, 0x4C, 0x01, 0};
    g.insert(g.end(), f.begin(), f.end());
  };
  frame(4);
  frame(0);
  g.push_back(0x3B);
  return g;
}

TEST_F(MultiPage, WriteBackWithAnUnloadablePageFailsAndKeepsTheSource) {
  kxtest::writeFile(path_, gifWithEmptyFrame());
  std::vector<BYTE> original = kxtest::readFile(path_);
  Document doc(Kestrix_OpenMultiBitmap(KXF_GIF, path_.c_str(), FALSE, FALSE, TRUE, 0));
  ASSERT_TRUE(doc);
  // The broken frame is counted when the document opens. It causes trouble only at close, when the
  // write-back has to load each page.
  ASSERT_EQ(Kestrix_GetPageCount(doc.get()), 2);
  Kestrix_AppendPage(doc.get(), makePage(1).get());
  kxtest::MessageLog log;
  EXPECT_FALSE(Kestrix_CloseMultiBitmap(doc.release(), 0));
  EXPECT_TRUE(log.contains("zero width"));
  EXPECT_TRUE(log.contains("could not be loaded"));
  EXPECT_EQ(kxtest::readFile(path_), original);
  EXPECT_EQ(filesIn(dir_.path()), std::vector<std::string>{"doc.gif"});
}

// Write-back replaces the file a link names and keeps the link; a file with
// two names is rewritten in place so both names see the new pages.
TEST_F(MultiPage, WriteBackFollowsLinks) {
  std::string real = dir_.path() + "/real.gif", link = dir_.path() + "/link.gif";
  writeGif(real, 2);
  // The target is relative, so it is resolved from the folder of the link and not from the current
  // directory.
  ASSERT_EQ(symlink("real.gif", link.c_str()), 0);
  Document doc(Kestrix_OpenMultiBitmap(KXF_GIF, link.c_str(), FALSE, FALSE, TRUE, 0));
  Kestrix_AppendPage(doc.get(), makePage(4).get());
  ASSERT_TRUE(Kestrix_CloseMultiBitmap(doc.release(), 0));
  struct stat st;
  // lstat looks at the link itself; stat would follow it and report the plain file behind it.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(fileTags(real), (std::vector<int>{0, 1, 4}));

  std::string other = dir_.path() + "/other.gif";
  // The leading :: is needed because the local string link hides the system function of that name.
  ASSERT_EQ(::link(real.c_str(), other.c_str()), 0);
  doc.reset(Kestrix_OpenMultiBitmap(KXF_GIF, other.c_str(), FALSE, FALSE, TRUE, 0));
  Kestrix_DeletePage(doc.get(), 0);
  ASSERT_TRUE(Kestrix_CloseMultiBitmap(doc.release(), 0));
  // Deleting page 0 of 0 1 4 leaves 1 4. If the write-back had put a new file under one name, the
  // other name would still show the old three pages.
  EXPECT_EQ(fileTags(real), (std::vector<int>{1, 4}));
  EXPECT_EQ(fileTags(other), (std::vector<int>{1, 4}));
}

// Runs body in a child process and answers its exit status.
template <typename Body>
int inChild(Body body) {
  pid_t pid = fork();
  // _exit ends the child without running the test program's exit handlers or flushing buffers
  // copied from the parent. The body reports through its return value, because a failed check in
  // the child would not reach the parent.
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal answers 100 plus the signal number, for example 111 for signal 11,
  // which stays apart from the small codes the bodies return.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Closing a changed document when the spool cannot be written at all, or
// only in part (a file-size limit), answers FALSE and leaves the source
// byte for byte as it was, with no temporary file left.
TEST_F(MultiPage, FailedWriteBackLeavesTheSourceIdentical) {
  writeGif(path_, 3);
  const std::vector<BYTE> original = kxtest::readFile(path_);
  // Root writes into any folder: the child drops to an unprivileged user.
  const uid_t nobody = 65534;
  // Done by the parent while it still has the rights: the child must own the folder to change its
  // mode, and the file to open it for editing.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(dir_.path().c_str(), nobody, nobody), 0);
    ASSERT_EQ(chown(path_.c_str(), nobody, nobody), 0);
  }
  int unwritable = inChild([&] {
    // The group has to go first, because after setuid the process may no longer change it. Each
    // step returns its own number, so a failure names the step.
    if (geteuid() == 0 && (setgid(nobody) != 0 || setuid(nobody) != 0)) return 2;
    KXMULTIBITMAP *doc = Kestrix_OpenMultiBitmap(KXF_GIF, path_.c_str(), FALSE, FALSE, TRUE, 0);
    if (!doc) return 3;
    Kestrix_DeletePage(doc, 1);
    // The folder is closed for writing only after the document is open and edited, so that the
    // close is the step that fails. The mode is put back right after it, since the second child
    // and the clean-up need to write there.
    if (chmod(dir_.path().c_str(), 0555) != 0) return 4;
    kxtest::MessageLog log;
    BOOL closed = Kestrix_CloseMultiBitmap(doc, 0);
    chmod(dir_.path().c_str(), 0755);
    return !closed && log.contains("Failed to open") ? 0 : 5;
  });
  EXPECT_EQ(unwritable, 0);
  EXPECT_EQ(kxtest::readFile(path_), original);

  int limited = inChild([&] {
    // Going over the file-size limit normally kills the process with SIGXFSZ. With the signal
    // ignored, the write fails with an error and the library has to deal with it.
    signal(SIGXFSZ, SIG_IGN);
    KXMULTIBITMAP *doc = Kestrix_OpenMultiBitmap(KXF_GIF, path_.c_str(), FALSE, FALSE, TRUE, 0);
    if (!doc) return 3;
    Bitmap big(Kestrix_Allocate(600, 600, 8, 0, 0, 0));
    kxtest::fillPattern(big.get(), 3);
    Kestrix_AppendPage(doc, big.get());
    // The limit is 100 bytes above the size of the source, so the spool can be started but the 600
    // by 600 page does not fit. It applies to the child alone.
    struct rlimit limit = {rlim_t(original.size() + 100), rlim_t(original.size() + 100)};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 4;
    kxtest::MessageLog log;
    return Kestrix_CloseMultiBitmap(doc, 0) ? 5 : 0;
  });
  EXPECT_EQ(limited, 0);
  EXPECT_EQ(kxtest::readFile(path_), original);
  EXPECT_EQ(filesIn(dir_.path()), std::vector<std::string>{"doc.gif"});
}

}  // namespace
