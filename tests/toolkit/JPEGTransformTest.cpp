/*
 * Compares lossless JPEG transforms and crops with the output of jpegtran. Each test builds a
 * source in a scratch directory with cjpeg, splices in two marker segments, runs the library and
 * the reference tool on it, and compares the pixels decoded by djpeg, since the files themselves
 * may differ in bytes. Marker segments are compared separately. Further tests cover writing over
 * the source, links, failed writes and the messages that failures report. They are skipped unless
 * all three command-line tools are present.
 */
#include "support/TestSupport.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using kxtest::MessageLog;

namespace {

using Bytes = std::vector<BYTE>;

bool haveTools() {
  return kxtest::haveTool("cjpeg") && kxtest::haveTool("djpeg") && kxtest::haveTool("jpegtran");
}

// A macro rather than a function because GTEST_SKIP returns from the function it stands in; inside
// a helper it would leave only the helper and the test would carry on.
#define REQUIRE_TOOLS() \
  if (!haveTools()) GTEST_SKIP() << "cjpeg/djpeg/jpegtran not installed"

// Writes a binary PPM with red rising to the right, green rising downwards and a blue pattern of 5
// by 3 cells, so flips and rotations give distinguishable pictures. Both sizes must be at least 2,
// because the ramps divide by w - 1 and h - 1.
void writePpm(const std::string &path, unsigned w, unsigned h) {
  std::string head = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  Bytes b(head.begin(), head.end());
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x) {
      b.push_back(static_cast<BYTE>(x * 255 / (w - 1)));
      b.push_back(static_cast<BYTE>(y * 255 / (h - 1)));
      b.push_back(static_cast<BYTE>(((x / 5 + y / 3) & 1) ? 220 : 30));
    }
  kxtest::writeFile(path, b);
}

// A 4:2:0 file with a comment and an APP1 block, sizes not multiples of the MCU.
std::string makeSource(const std::string &dir, unsigned w, unsigned h, const char *sample = "2x2") {
  writePpm(dir + "/src.ppm", w, h);
  const std::string jpg = dir + "/src.jpg";
  EXPECT_EQ(0, kxtest::run(std::string("cjpeg -sample ") + sample + " -outfile " + jpg + " " + dir + "/src.ppm"));
  // A COM and an APP1 segment spliced in after the JFIF marker.
  Bytes b = kxtest::readFile(jpg);
  // The first segment starts after the two SOI bytes. Its length at bytes 4 and 5 is big-endian
  // and counts itself but not the marker, so a length of 16 puts the end at offset 20.
  const size_t jfifEnd = 4 + ((b[4] << 8) | b[5]);
  Bytes segs;
  // The explicit length 7 keeps the NUL after KXTEST inside the payload; built from the literal
  // alone, the string would stop before it.
  for (const auto &[code, payload] : {std::pair<int, std::string>{0xFE, "kept comment"},
                                      {0xE1, std::string("KXTEST\0", 7) + "app1 payload"}}) {
    // The length field includes its own two bytes: 12 bytes of comment give 14. The high byte is
    // fixed at 0, so a payload may have at most 253 bytes.
    const Bytes head = {0xFF, static_cast<BYTE>(code), 0, static_cast<BYTE>(payload.size() + 2)};
    segs.insert(segs.end(), head.begin(), head.end());
    segs.insert(segs.end(), payload.begin(), payload.end());
  }
  b.insert(b.begin() + static_cast<long>(jfifEnd), segs.begin(), segs.end());
  kxtest::writeFile(jpg, b);
  return jpg;
}

// Segments before the first SOS except the tables and the frame, in file order.
std::vector<Bytes> extraMarkers(const std::string &path) {
  Bytes b = kxtest::readFile(path);
  std::vector<Bytes> out;
  // Starts behind the SOI marker, which has no length field and would break the walk from segment
  // to segment.
  size_t p = 2;
  while (p + 4 <= b.size() && b[p] == 0xFF && b[p + 1] != 0xDA) {
    const size_t len = (static_cast<size_t>(b[p + 2]) << 8) | b[p + 3];
    const int code = b[p + 1];
    // Keeps the APPn segments, JFIF's APP0 among them, and comments. The copied range is 2 + len
    // bytes, as len leaves out the marker itself.
    if ((code >= 0xE0 && code <= 0xEF) || code == 0xFE)
      out.emplace_back(b.begin() + static_cast<long>(p), b.begin() + static_cast<long>(p + 2 + len));
    p += 2 + len;
  }
  return out;
}

// Pixels as djpeg renders them (PPM with its header, so the size is compared too).
Bytes decoded(const std::string &path) {
  const std::string out = path + ".ppm";
  if (kxtest::run("djpeg -outfile " + out + " " + path) != 0) return {};
  return kxtest::readFile(out);
}

struct OpCase {
  const char *name;
  KESTRIX_JPEG_OPERATION op;
  const char *jpegtranArgs;
};

class JpegTransformOp : public ::testing::TestWithParam<OpCase> {};

TEST_P(JpegTransformOp, MatchesJpegtranTrimmedAndKeepsMarkers) {
  REQUIRE_TOOLS();
  const OpCase &c = GetParam();
  const std::string dir = kxtest::scratchDir();
  // With 2x2 sampling an MCU is 16 by 16 pixels, so 100 by 75 leaves 4 columns and 11 rows over.
  // Operations that would move these partial blocks have to trim them, as -trim does for the
  // reference.
  const std::string src = makeSource(dir, 100, 75);
  const std::string ours = dir + "/ours.jpg", theirs = dir + "/theirs.jpg";
  MessageLog log;
  ASSERT_TRUE(Kestrix_JPEGTransform(src.c_str(), ours.c_str(), c.op, FALSE));
  // A successful transform must not report anything, even when it has trimmed the edges.
  EXPECT_TRUE(log.entries().empty());
  ASSERT_EQ(0, kxtest::run(std::string("jpegtran -copy all -trim ") + c.jpegtranArgs +
                           " -outfile " + theirs + " " + src));
  const Bytes want = decoded(theirs);
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(want, decoded(ours));
  EXPECT_EQ(extraMarkers(src), extraMarkers(ours));
  EXPECT_EQ(extraMarkers(theirs), extraMarkers(ours));
}

// Each operation is paired with the matching jpegtran option. The value 42 has no option, so an
// unknown operation is expected to behave like KXJT_NONE.
const OpCase kOps[] = {
    {"none", KXJT_NONE, ""},
    {"flipH", KXJT_FLIP_HORIZONTAL, "-flip horizontal"},
    {"flipV", KXJT_FLIP_VERTICAL, "-flip vertical"},
    {"transpose", KXJT_TRANSPOSE, "-transpose"},
    {"transverse", KXJT_TRANSVERSE, "-transverse"},
    {"rotate90", KXJT_ROTATE_90, "-rotate 90"},
    {"rotate180", KXJT_ROTATE_180, "-rotate 180"},
    {"rotate270", KXJT_ROTATE_270, "-rotate 270"},
    {"unknownIsNone", 42, ""},
};
INSTANTIATE_TEST_SUITE_P(Operations, JpegTransformOp, ::testing::ValuesIn(kOps),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(JpegTransform, PerfectRefusesPartialBlocksAndAcceptsWholeOnes) {
  REQUIRE_TOOLS();
  const std::string dir = kxtest::scratchDir();
  const std::string odd = makeSource(dir, 100, 75);
  const std::string out = dir + "/out.jpg";
  {
    MessageLog log;
    // A perfect rotation is impossible at 100 by 75, so the call must fail with exactly one
    // message instead of trimming.
    EXPECT_FALSE(Kestrix_JPEGTransform(odd.c_str(), out.c_str(), KXJT_ROTATE_90, 1));
    ASSERT_EQ(1u, log.entries().size());
    EXPECT_EQ("Transformation is not perfect", log.entries()[0].text);
    EXPECT_EQ(KXF_JPEG, log.entries()[0].fif);
  }
  // Only perfect == 1 asks for it; other true values trim.
  EXPECT_TRUE(Kestrix_JPEGTransform(odd.c_str(), out.c_str(), KXJT_ROTATE_90, 2));

  // makeSource uses fixed file names, so the second source needs its own directory or it would
  // overwrite the first. Its 96 by 64 pixels are 6 by 4 whole MCUs.
  kxtest::run("mkdir -p " + dir + "/whole");
  const std::string whole = makeSource(dir + "/whole", 96, 64);
  ASSERT_TRUE(Kestrix_JPEGTransform(whole.c_str(), out.c_str(), KXJT_ROTATE_90, 1));
  ASSERT_EQ(0, kxtest::run("jpegtran -copy all -perfect -rotate 90 -outfile " + dir + "/t.jpg " + whole));
  EXPECT_EQ(decoded(dir + "/t.jpg"), decoded(out));
}

TEST(JpegTransform, OntoItsOwnFile) {
  REQUIRE_TOOLS();
  const std::string dir = kxtest::scratchDir();
  const std::string src = makeSource(dir, 100, 75);
  // The reference has to be produced first, because the transform then replaces the only copy of
  // the source.
  ASSERT_EQ(0, kxtest::run("jpegtran -copy all -trim -rotate 180 -outfile " + dir + "/t.jpg " + src));
  ASSERT_TRUE(Kestrix_JPEGTransform(src.c_str(), src.c_str(), KXJT_ROTATE_180, FALSE));
  EXPECT_EQ(decoded(dir + "/t.jpg"), decoded(src));
}

// Names in dir other than the given ones and the decoded pictures (.ppm): a
// temporary left behind shows here.
std::vector<std::string> strayFiles(const std::string &dir, const std::vector<std::string> &known) {
  std::vector<std::string> out;
  const std::string list = dir + "/ls.txt";
  kxtest::run("ls -A " + dir + " > " + list);
  const Bytes b = kxtest::readFile(list);
  std::string name;
  for (BYTE c : b) {
    // ls ends each name with a newline, so the last name is completed too and nothing is left over
    // after the loop.
    if (c != '\n') { name += static_cast<char>(c); continue; }
    // The length test comes first so that size() - 4 cannot wrap around for short names.
    const bool picture = name.size() > 4 && name.compare(name.size() - 4, 4, ".ppm") == 0;
    // The shell creates ls.txt before ls runs, so the listing contains its own name and has to be
    // filtered out.
    if (name != "ls.txt" && !picture && std::find(known.begin(), known.end(), name) == known.end()) out.push_back(name);
    name.clear();
  }
  return out;
}

// A write that fails part-way (the file size limit standing in for a full
// disk) leaves the file being written over as it was, and no temporary.
TEST(JpegTransform, FailedWriteOverTheSourceKeepsIt) {
  REQUIRE_TOOLS();
  const std::string dir = kxtest::scratchDir();
  const std::string src = makeSource(dir, 300, 200);
  const Bytes before = kxtest::readFile(src);
  // Makes sure the source is far larger than the 2048-byte limit set below, so that writing the
  // result can be expected to hit it.
  ASSERT_GT(before.size(), 4096u);
  // The limit applies to a whole process, so the transform runs in a child and the test process
  // can still write files afterwards.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exceeding the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write returns an error that the library can handle.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{2048, 2048};
    setrlimit(RLIMIT_FSIZE, &limit);
    MessageLog log;
    const BOOL ok = Kestrix_JPEGTransform(src.c_str(), src.c_str(), KXJT_ROTATE_90, FALSE);
    // _exit leaves without running the exit handlers inherited from the test process. The code
    // carries the verdict: 0 for a failure with one message, 1 for a reported success, 2 for any
    // other number of messages.
    _exit(ok ? 1 : log.entries().size() == 1 ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  // Fails if a signal ended the child, in which case there is no exit code to read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "1: reported success, 2: not one message";
  EXPECT_TRUE(kxtest::readFile(src) == before);
  EXPECT_EQ(std::vector<std::string>{}, strayFiles(dir, {"src.jpg"}));
}

// Through a symbolic link the file it names is replaced and the link stays a
// link; a file with a second hard link is written in place, so both names see it.
TEST(JpegTransform, LinksKeepWhatTheyAre) {
  REQUIRE_TOOLS();
  const std::string dir = kxtest::scratchDir();
  const std::string src = makeSource(dir, 64, 48);
  ASSERT_EQ(0, kxtest::run("jpegtran -copy all -trim -rotate 90 -outfile " + dir + "/ref.jpg " + src));
  const std::string target = dir + "/target.jpg", link = dir + "/link.jpg";
  kxtest::writeFile(target, Bytes{1, 2, 3});
  // The link text is relative and resolves against the directory of the link, so it names
  // target.jpg beside it.
  ASSERT_EQ(0, symlink("target.jpg", link.c_str()));
  ASSERT_TRUE(Kestrix_JPEGTransform(src.c_str(), link.c_str(), KXJT_ROTATE_90, FALSE));
  struct stat st;
  // lstat describes the link itself, where stat would follow it and could not show that it had
  // been replaced by a regular file.
  ASSERT_EQ(0, lstat(link.c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(decoded(dir + "/ref.jpg"), decoded(target));

  const std::string hard = dir + "/hard.jpg";
  ASSERT_EQ(0, ::link(target.c_str(), hard.c_str()));
  // A different rotation from the one before: the file now holds a 48 by 64 picture and the new
  // result is 64 by 48, so old contents seen through the second name cannot pass.
  ASSERT_TRUE(Kestrix_JPEGTransform(src.c_str(), target.c_str(), KXJT_ROTATE_180, FALSE));
  ASSERT_EQ(0, kxtest::run("jpegtran -copy all -trim -rotate 180 -outfile " + dir + "/ref.jpg " + src));
  EXPECT_EQ(decoded(dir + "/ref.jpg"), decoded(hard));
  EXPECT_EQ(std::vector<std::string>{},
            strayFiles(dir, {"src.jpg", "ref.jpg", "target.jpg", "link.jpg", "hard.jpg"}));
}

// The corners go to the library, and jpegtranCrop states the same region as width x height + left
// + top. Corners 100,50 and 20,10 become 80x40+20+10.
struct CropCase {
  const char *name;
  const char *sample;
  int left, top, right, bottom;
  const char *jpegtranCrop;
};

class JpegCropRegion : public ::testing::TestWithParam<CropCase> {};

// Offsets off the MCU grid move to it as the coefficient cropper does.
TEST_P(JpegCropRegion, MatchesJpegtranCrop) {
  REQUIRE_TOOLS();
  const CropCase &c = GetParam();
  const std::string dir = kxtest::scratchDir();
  // The sampling sets the grid that offsets are moved to: 16 by 16 pixels for 2x2, 16 by 8 for 2x1
  // and 8 by 8 for 1x1.
  const std::string src = makeSource(dir, 160, 120, c.sample);
  const std::string ours = dir + "/ours.jpg", theirs = dir + "/theirs.jpg";
  MessageLog log;
  ASSERT_TRUE(Kestrix_JPEGCrop(src.c_str(), ours.c_str(), c.left, c.top, c.right, c.bottom));
  EXPECT_TRUE(log.entries().empty());
  ASSERT_EQ(0, kxtest::run(std::string("jpegtran -copy all -crop ") + c.jpegtranCrop +
                           " -outfile " + theirs + " " + src));
  const Bytes want = decoded(theirs);
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(want, decoded(ours));
  EXPECT_EQ(extraMarkers(src), extraMarkers(ours));
}

INSTANTIATE_TEST_SUITE_P(
    Regions, JpegCropRegion,
    ::testing::Values(CropCase{"cornersSwapped420", "2x2", 100, 50, 20, 10, "80x40+20+10"},
                      CropCase{"aligned420", "2x2", 16, 32, 80, 96, "64x64+16+32"},
                      CropCase{"offGrid444", "1x1", 3, 5, 60, 61, "57x56+3+5"},
                      CropCase{"toTheEdge422", "2x1", 150, 110, 160, 120, "10x10+150+110"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(JpegTransform, FailuresReportOneMessage) {
  REQUIRE_TOOLS();
  const std::string dir = kxtest::scratchDir();
  const std::string src = makeSource(dir, 64, 48);
  const std::string png = dir + "/x.png";
  // The eight-byte PNG signature and some zeros: enough to be recognised as not a JPEG by its
  // first bytes.
  const BYTE pngBytes[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 0};
  kxtest::writeFile(png, Bytes(pngBytes, pngBytes + sizeof(pngBytes)));
  const std::string out = dir + "/out.jpg";
  // The directory does not exist, so opening the destination fails although the source is valid.
  const std::string badDir = dir + "/missing/out.jpg";
  // Each case holds a deferred call, so that it runs under a fresh message log. The lambdas
  // capture local paths by reference and must run before this test returns.
  struct {
    const char *name;
    std::function<BOOL()> call;
    std::string message;
  } cases[] = {
      {"png source", [&] { return Kestrix_JPEGTransform(png.c_str(), out.c_str(), KXJT_ROTATE_90, 0); },
       "Invalid magic number"},
      {"missing source", [&] { return Kestrix_JPEGTransform((dir + "/none.jpg").c_str(), out.c_str(), 1, 0); },
       "Invalid magic number"},
      {"unwritable destination", [&] { return Kestrix_JPEGTransform(src.c_str(), badDir.c_str(), 1, 0); },
       "Cannot open " + badDir + " for writing"},
      {"negative corner", [&] { return Kestrix_JPEGCrop(src.c_str(), out.c_str(), -4, 0, 10, 10); },
       "Bogus crop argument 14x10+-4+0"},
      {"beyond the image", [&] { return Kestrix_JPEGCrop(src.c_str(), out.c_str(), 0, 0, 65, 10); },
       "Invalid crop request"},
      {"empty region", [&] { return Kestrix_JPEGCrop(src.c_str(), out.c_str(), 10, 0, 10, 10); },
       "Invalid crop request"},
  };
  for (const auto &c : cases) {
    MessageLog log;
    EXPECT_FALSE(c.call()) << c.name;
    ASSERT_EQ(1u, log.entries().size()) << c.name;
    EXPECT_EQ(KXF_JPEG, log.entries()[0].fif) << c.name;
    EXPECT_EQ(c.message, log.entries()[0].text) << c.name;
  }
  // None of the failed calls may leave an output file, whether the fault lay in the source or in
  // the crop region.
  EXPECT_FALSE(kxtest::fileExists(out));
  EXPECT_FALSE(Kestrix_JPEGTransform(nullptr, out.c_str(), 1, 0));
  EXPECT_FALSE(Kestrix_JPEGTransformU(L"a.jpg", L"b.jpg", KXJT_ROTATE_90, 0));
  EXPECT_FALSE(Kestrix_JPEGCropU(L"a.jpg", L"b.jpg", 0, 0, 8, 8));
}

// A damaged scan is the library's failure, reported once, with no output left.
TEST(JpegTransform, CorruptSourceFails) {
  REQUIRE_TOOLS();
  const std::string dir = kxtest::scratchDir();
  const std::string src = makeSource(dir, 64, 48);
  Bytes b = kxtest::readFile(src);
  // Keeps the first third, so the leading magic bytes survive and the failure has to come from a
  // later stage than the magic number check.
  b.resize(b.size() / 3);
  kxtest::writeFile(src, b);
  const std::string out = dir + "/out.jpg";
  MessageLog log;
  EXPECT_FALSE(Kestrix_JPEGTransform(src.c_str(), out.c_str(), KXJT_ROTATE_90, 0));
  EXPECT_EQ(1u, log.entries().size());
  EXPECT_FALSE(kxtest::fileExists(out));
}

}  // namespace
