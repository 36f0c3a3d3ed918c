#include "RasterTestKit.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using kxtest::Bitmap;
using kxtest::MessageLog;
using rastertest::loadBytes;
using rastertest::saveBytes;

namespace {

// The resolution text must bring its own newline, since the pixel bytes are appended directly
// after it. Fault cases replace the first line or pass an empty format to drop that line.
std::vector<BYTE> hdr(const std::string &resolution, const std::vector<BYTE> &pixels,
                      const std::string &first = "#?RADIANCE\n", const std::string &format = "FORMAT=32-bit_rle_rgbe\n") {
  std::string head = first + "# comment\n" + format + "EXPOSURE=1.0\n\n" + resolution;
  std::vector<BYTE> f(head.begin(), head.end());
  f.insert(f.end(), pixels.begin(), pixels.end());
  return f;
}

// Valid only for KXT_RGBF, where a pixel is three consecutive floats. Here y counts from the
// bottom, so in a bitmap two rows high the top row is y = 1.
const float *pixel(KXBITMAP *dib, unsigned x, unsigned y) {
  return reinterpret_cast<const float *>(Kestrix_GetScanLine(dib, int(y))) + 3 * x;
}

Bitmap rgbf(unsigned w, unsigned h) { return Bitmap(Kestrix_AllocateT(KXT_RGBF, int(w), int(h), 96, 0, 0, 0)); }

void setPixel(KXBITMAP *dib, unsigned x, unsigned y, float r, float g, float b) {
  float *p = reinterpret_cast<float *>(Kestrix_GetScanLine(dib, int(y))) + 3 * x;
  p[0] = r;
  p[1] = g;
  p[2] = b;
}

// Bytes after the header of a saved file.
std::vector<BYTE> savedPixels(KXBITMAP *dib) {
  std::vector<BYTE> f = saveBytes(KXF_HDR, dib);
  const std::string s(f.begin(), f.end());
  // The resolution line is the last header line, so the pixels start after the newline that
  // follows "+X ". If the marker is absent the expectation fails without stopping; npos + 1 then
  // wraps to 0 and the whole file is returned.
  const size_t at = s.find("+X ");
  EXPECT_NE(at, std::string::npos);
  return std::vector<BYTE>(f.begin() + long(s.find('\n', at) + 1), f.end());
}

TEST(HdrLoad, SharedExponentPixelsAndTheFirstScanLineOnTop) {
  // A component decodes as mantissa * 2^(exponent - 136): with exponent 129, 128 gives 128 / 128 =
  // 1.0 and 64 gives 0.5. An exponent of 0 means black.
  Bitmap dib = loadBytes(KXF_HDR, hdr("-Y 2 +X 1\n", {128, 64, 32, 129, 0, 0, 0, 0}, "#?RGBE\n"));
  ASSERT_TRUE(dib);
  ASSERT_EQ(Kestrix_GetImageType(dib.get()), KXT_RGBF);
  const float *top = pixel(dib.get(), 0, 1);
  EXPECT_EQ(top[0], 1.0f);
  EXPECT_EQ(top[1], 0.5f);
  EXPECT_EQ(top[2], 0.25f);
  EXPECT_EQ(pixel(dib.get(), 0, 0)[0], 0.0f);
  // No pixel bytes follow this header, so the load succeeds only if LOAD_NOPIXELS stops before
  // reading them.
  Bitmap head = loadBytes(KXF_HDR, hdr("-Y 2 +X 1\n", {}), LOAD_NOPIXELS);
  ASSERT_TRUE(head);
  EXPECT_EQ(Kestrix_GetHeight(head.get()), 2u);
}

TEST(HdrLoad, RunLengthScanLines) {
  // Width 8: R plane as a run of 8, G literal, B a run, E a run.
  std::vector<BYTE> line = {2, 2, 0, 8, 136, 128, 8, 0, 1, 2, 3, 4, 5, 6, 7, 136, 0, 136, 129};
  // The line opens with 2, 2 and the width as high and low byte. A count above 128 is a run of
  // count - 128, so 136 repeats the next byte 8 times; a lower count announces that many literal
  // bytes. The last pixel has green mantissa 7 and exponent 129, hence 7 / 128.
  Bitmap dib = loadBytes(KXF_HDR, hdr("-Y 1 +X 8\n", line));
  ASSERT_TRUE(dib);
  EXPECT_EQ(pixel(dib.get(), 7, 0)[0], 1.0f);
  EXPECT_EQ(pixel(dib.get(), 7, 0)[1], 7.0f / 128);
}

TEST(HdrLoad, FaultsFailWithOneMessage) {
  struct Case { const char *name; std::vector<BYTE> file; const char *message; };
  // A valid line of width 8, four runs of 8. The copies below alter one byte each, so the failure
  // can come only from that byte.
  const std::vector<BYTE> rle = {2, 2, 0, 8, 136, 128, 136, 0, 136, 0, 136, 129};
  std::vector<BYTE> wrongWidth = rle;
  wrongWidth[3] = 9;
  std::vector<BYTE> overlongRun = rle;
  overlongRun[4] = 137;  // a run of 9 in a plane of 8
  std::vector<BYTE> overlongLiteral = {2, 2, 0, 8, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::vector<BYTE> zeroCount = {2, 2, 0, 8, 0, 1};
  for (const Case &c : {
           Case{"no FORMAT line", hdr("-Y 1 +X 1\n", {1, 1, 1, 128}, "#?RADIANCE\n", ""), "invalid header"},
           Case{"bad first line", hdr("-Y 1 +X 1\n", {1, 1, 1, 128}, "RADIANCE\n"), "bad initial token"},
           Case{"negative size", hdr("-Y -1 +X 4\n", {}), "missing image size specifier"},
           Case{"absurd size", hdr("-Y 99999999999 +X 4\n", {}), "missing image size specifier"},
           Case{"flipped orientation", hdr("+Y 1 +X 1\n", {1, 1, 1, 128}), "missing image size specifier"},
           Case{"wrong scanline width", hdr("-Y 1 +X 8\n", wrongWidth), "wrong scanline width"},
           Case{"run past the row", hdr("-Y 1 +X 8\n", overlongRun), "bad scanline data"},
           Case{"literal past the row", hdr("-Y 1 +X 8\n", overlongLiteral), "bad scanline data"},
           Case{"zero count", hdr("-Y 1 +X 8\n", zeroCount), "bad scanline data"},
           Case{"truncated pixels", hdr("-Y 2 +X 2\n", {1, 1, 1, 128}), "RGBE read error"},
           Case{"zero width", hdr("-Y 1 +X 0\n", {}), "empty"}}) {
    // A new log for each case keeps the count to this one load.
    MessageLog log;
    EXPECT_FALSE(loadBytes(KXF_HDR, c.file)) << c.name;
    // Must be an ASSERT, because the next line reads entries()[0].
    ASSERT_EQ(log.entries().size(), 1u) << c.name;
    EXPECT_TRUE(log.contains(c.message)) << c.name << ": " << log.entries()[0].text;
  }
}

TEST(HdrSave, PixelEncodingAndClamping) {
  Bitmap dib = rgbf(4, 1);
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  setPixel(dib.get(), 0, 0, 1.0f, 0.5f, 0.25f);
  setPixel(dib.get(), 1, 0, 1e-33f, 0, 0);
  setPixel(dib.get(), 2, 0, -5.0f, nan, 0.5f);
  setPixel(dib.get(), 3, 0, inf, 0, 0);
  const std::vector<BYTE> px = savedPixels(dib.get());
  ASSERT_EQ(px.size(), 16u);  // 4 wide: flat pixels
  // 1.0 is 0.5 * 2^1, so the mantissa is 0.5 * 256 = 128 and the stored exponent 1 + 128 = 129;
  // the smaller components share that exponent.
  EXPECT_EQ(std::vector<BYTE>(px.begin(), px.begin() + 4), (std::vector<BYTE>{128, 64, 32, 129}));
  EXPECT_EQ(std::vector<BYTE>(px.begin() + 4, px.begin() + 8), (std::vector<BYTE>{0, 0, 0, 0}));
  // Negative and NaN components become 0 and take no part in choosing the exponent: 0.5 alone
  // gives 128 with exponent 128.
  EXPECT_EQ(std::vector<BYTE>(px.begin() + 8, px.begin() + 12), (std::vector<BYTE>{0, 0, 128, 128}));
  // Infinity is clamped to the largest mantissa and exponent, 255 * 2^119, which still fits a
  // float and so reads back finite.
  EXPECT_EQ(std::vector<BYTE>(px.begin() + 12, px.end()), (std::vector<BYTE>{255, 0, 0, 255}));
  Bitmap back = loadBytes(KXF_HDR, saveBytes(KXF_HDR, dib.get()));
  ASSERT_TRUE(back);
  for (unsigned x = 0; x < 4; ++x) {
    for (unsigned c = 0; c < 3; ++c) EXPECT_TRUE(std::isfinite(pixel(back.get(), x, 0)[c]) && pixel(back.get(), x, 0)[c] >= 0);
  }
}

// Planes of width 10 and 8 through the run-length writer.
TEST(HdrSave, RunLengthPacketsOfThePlaneEncoder) {
  struct Case { std::vector<BYTE> red; std::vector<BYTE> packets; };
  // A short run directly before a long one gets its own packet (130, 1 is two ones), but two equal
  // bytes ahead of differing ones stay inside the literal.
  for (const Case &c : {Case{std::vector<BYTE>(10, 5), {138, 5}},
                        Case{{1, 1, 2, 2, 2, 2, 2, 2}, {130, 1, 134, 2}},
                        Case{{1, 1, 2, 3, 4, 5, 6, 7}, {8, 1, 1, 2, 3, 4, 5, 6, 7}}}) {
    const unsigned w = unsigned(c.red.size());
    Bitmap dib = rgbf(w, 1);
    // Green 1.0 fixes the exponent at 129, so red mantissas are the bytes.
    for (unsigned x = 0; x < w; ++x) setPixel(dib.get(), x, 0, c.red[x] / 128.0f, 1.0f, 0);
    const std::vector<BYTE> px = savedPixels(dib.get());
    // Only the red plane is compared; the other three follow it, so the size is a lower bound that
    // keeps the iterator ranges valid.
    ASSERT_GE(px.size(), 4 + c.packets.size());
    EXPECT_EQ(std::vector<BYTE>(px.begin(), px.begin() + 4), (std::vector<BYTE>{2, 2, 0, BYTE(w)}));
    EXPECT_EQ(std::vector<BYTE>(px.begin() + 4, px.begin() + 4 + long(c.packets.size())), c.packets);
    Bitmap back = loadBytes(KXF_HDR, saveBytes(KXF_HDR, dib.get()));
    ASSERT_TRUE(back);
    // Exact equality holds because n / 128, 1.0 and 0 are all representable with exponent 129.
    EXPECT_TRUE(kxtest::samePixels(dib.get(), back.get()));
  }
}

TEST(HdrSave, RoundTripWithinRgbePrecisionAtFlatAndRunLengthWidths) {
  // 7 is stored flat and 8 is run-length coded. 300 needs both width bytes, and no single packet
  // can cover one of its planes.
  for (unsigned w : {7u, 8u, 300u}) {
    Bitmap dib = rgbf(w, 5);
    for (unsigned y = 0; y < 5; ++y) {
      for (unsigned x = 0; x < w; ++x) setPixel(dib.get(), x, y, (x % 17) * 0.37f, y * 3.5f + 0.01f, x < 4 ? 1000.0f : 0.002f);
    }
    std::vector<BYTE> f = saveBytes(KXF_HDR, dib.get());
    const std::string s(f.begin(), f.end());
    EXPECT_EQ(s.rfind("#?RADIANCE\n# Made with Kestrix ", 0), 0u);
    EXPECT_NE(s.find("\nFORMAT=32-bit_rle_rgbe\nGAMMA=1\nEXPOSURE=0\n\n-Y 5 +X " + std::to_string(w) + "\n"), std::string::npos);
    Bitmap back = loadBytes(KXF_HDR, f);
    ASSERT_TRUE(back);
    for (unsigned y = 0; y < 5; ++y) {
      for (unsigned x = 0; x < w; ++x) {
        const float *a = pixel(dib.get(), x, y), *b = pixel(back.get(), x, y);
        // The step between mantissas depends on the largest component and is at most 1/128 of it.
        // Beside a blue of 1000 the step is 4, so a red of 0.37 may come back as 0, within the
        // tolerance of 7.8.
        const float m = std::max(a[0], std::max(a[1], a[2]));
        for (unsigned c = 0; c < 3; ++c) EXPECT_NEAR(a[c], b[c], m / 128) << w << " " << x << "," << y;
      }
    }
  }
}

TEST(HdrSave, RefusesOtherTypesAndReportsFailedWrites) {
  Bitmap rgb(Kestrix_Allocate(4, 4, 24, 0, 0, 0));
  MessageLog log;
  EXPECT_TRUE(saveBytes(KXF_HDR, rgb.get()).empty());
  EXPECT_EQ(log.entries().size(), 1u);
  Bitmap dib = rgbf(30, 10);
  rastertest::failedWritesReturnFalse(KXF_HDR, dib.get());
  // A separate log, so the write error is not looked for among the messages of the refused bitmap.
  MessageLog writes;
  rastertest::ShortSink sink{40, {}};
  KestrixIO io{rastertest::ShortSink::read, rastertest::ShortSink::write, rastertest::ShortSink::seek,
               rastertest::ShortSink::tell};
  EXPECT_FALSE(Kestrix_SaveToHandle(KXF_HDR, dib.get(), &io, &sink, 0));
  EXPECT_TRUE(writes.contains("RGBE write error"));
}

// The float decodings of pfstools and libvips, each written as a PFM
// (ImageMagick's float output clamps to 1, so it is no reference here).
// pfstools writes the bottom row first, libvips the top row first.
bool floatReference(const std::string &command, bool topFirst, const std::string &hdrPath, const std::string &work,
                    std::vector<float> *rgb, unsigned *w, unsigned *h) {
  const std::string out = work + "/ref.pfm";
  // Both tools write to this same path, so a leftover result must not be mistaken for the output
  // of a command that wrote nothing.
  std::remove(out.c_str());
  if (!rastertest::runTool(command, hdrPath, out)) return false;
  Bitmap ref = rastertest::loadFile(KXF_PFM, out);
  if (!ref || Kestrix_GetImageType(ref.get()) != KXT_RGBF) return false;
  *w = Kestrix_GetWidth(ref.get());
  *h = Kestrix_GetHeight(ref.get());
  rgb->clear();
  // Our reader puts the first stored row at the bottom; collect rows top first.
  for (unsigned i = 0; i < *h; ++i) {
    const unsigned y = topFirst ? i : *h - 1 - i;
    const float *row = reinterpret_cast<const float *>(Kestrix_GetScanLine(ref.get(), int(y)));
    rgb->insert(rgb->end(), row, row + 3 * *w);
  }
  return true;
}

// Equal within one mantissa step of each pixel's largest component: decoders
// differ in whether they add half a step.
bool close(const std::vector<float> &a, const std::vector<float> &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i + 2 < a.size(); i += 3) {
    const float m = std::max({a[i], a[i + 1], a[i + 2], b[i], b[i + 1], b[i + 2]});
    for (size_t c = 0; c < 3; ++c) {
      if (std::fabs(a[i + c] - b[i + c]) > m / 128 + 1e-30f) return false;
    }
  }
  return true;
}

TEST(HdrCorpus, RealFilesLoadOrFailOnceAndMatchTwoAgreeingTools) {
  std::vector<std::string> files = kxtest::corpusFiles("HDR");
  if (files.empty()) GTEST_SKIP() << "public HDR corpus not present";
  if (!rastertest::haveTool("vips") || !rastertest::haveTool("pfsinrgbe")) GTEST_SKIP() << "libvips or pfstools not installed";
  rastertest::corpusLoadsOrFailsOnce("HDR", KXF_HDR);
  kxtest::ScratchProcessDir dir("hdr-corpus");
  unsigned compared = 0;
  for (const std::string &path : files) {
    // Orientations other than -Y +X and +X +Y are not read.
    if (path.find("orientation6") != std::string::npos) continue;
    std::vector<float> im, vips;
    unsigned iw = 0, ih = 0, vw = 0, vh = 0;
    // A file counts only when both tools decode it to the same size and close pixels; otherwise
    // there is no reliable reference and it is skipped, not failed.
    if (!floatReference("/usr/bin/pfsinrgbe {in} | /usr/bin/pfsoutpfm {out}", false, path, dir.path(), &im, &iw, &ih) ||
        !floatReference("/usr/bin/vips copy {in} {out}", true, path, dir.path(), &vips, &vw, &vh) || iw != vw || ih != vh ||
        !close(im, vips)) {
      continue;
    }
    Bitmap dib = rastertest::loadFile(KXF_HDR, path);
    ASSERT_TRUE(dib) << path;
    std::vector<float> ours;
    // Collects from the highest scan line down, giving the top-first order of the references.
    // Testing before decrementing lets the unsigned counter stop after row 0.
    for (unsigned y = Kestrix_GetHeight(dib.get()); y-- > 0;) {
      const float *row = pixel(dib.get(), 0, y);
      ours.insert(ours.end(), row, row + 3 * Kestrix_GetWidth(dib.get()));
    }
    ++compared;
    EXPECT_TRUE(close(ours, vips)) << path;
  }
  // Without this the test would pass even if every file had been skipped.
  EXPECT_GT(compared, 0u);
}

}  // namespace
