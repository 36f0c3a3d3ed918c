#include "PixelProbe.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

using kxtest::Bitmap;
using kxtest::Layout;
using kxtest::pixelAt;

namespace {

std::vector<Layout> rotatableLayouts() {
  std::vector<Layout> out;
  for (const Layout &l : kxtest::allLayouts()) {
    bool standard = l.type == KXT_BITMAP && (l.bpp == 1 || l.bpp == 8 || l.bpp == 24 || l.bpp == 32);
    bool other = l.type == KXT_UINT16 || l.type == KXT_FLOAT || l.type == KXT_RGB16 ||
                 l.type == KXT_RGBA16 || l.type == KXT_RGBF || l.type == KXT_RGBAF;
    if (standard || other) out.push_back(l);
  }
  return out;
}

std::vector<Layout> refusedLayouts() {
  std::vector<Layout> out;
  for (const Layout &l : kxtest::allLayouts()) {
    bool ok = false;
    for (const Layout &r : rotatableLayouts()) ok = ok || (r.type == l.type && r.bpp == l.bpp);
    if (!ok) out.push_back(l);
  }
  return out;
}

// Where a counter-clockwise turn sends pixels, as seen on screen: for a w x h
// source, result pixel (x, y) shows source pixel from(x, y).
enum class Turn { Ccw90, Half, Ccw270 };
struct TurnCase {
  double angle;
  Turn turn;
};

class QuarterTurns : public ::testing::TestWithParam<Layout> {};

// 13 x 7: 1-bit rows end inside a byte and the tiles of the 8/24/32-bit path are
// partial, so both the bit scatter and the tile edges are exercised.
TEST_P(QuarterTurns, PixelsLandWhereTheTurnSendsThem) {
  const Layout l = GetParam();
  const unsigned w = 13, h = 7;
  Bitmap src(Kestrix_AllocateT(l.type, w, h, l.bpp, 0, 0, 0));
  ASSERT_TRUE(src);
  kxtest::fillPattern(src.get(), 3);
  const TurnCase cases[] = {{90, Turn::Ccw90},  {450, Turn::Ccw90},   {-270, Turn::Ccw90},
                            {180, Turn::Half},  {-180, Turn::Half},   {270, Turn::Ccw270},
                            {-90, Turn::Ccw270}};
  for (const TurnCase &c : cases) {
    SCOPED_TRACE(c.angle);
    Bitmap out(Kestrix_Rotate(src.get(), c.angle, nullptr));
    ASSERT_TRUE(out);
    EXPECT_EQ(Kestrix_GetImageType(out.get()), l.type);
    EXPECT_EQ(Kestrix_GetBPP(out.get()), unsigned(l.bpp));
    const bool half = c.turn == Turn::Half;
    EXPECT_EQ(Kestrix_GetWidth(out.get()), half ? w : h);
    EXPECT_EQ(Kestrix_GetHeight(out.get()), half ? h : w);
    // The result is allocated without zeroing: its row padding must be cleared.
    const unsigned line = Kestrix_GetLine(out.get()), pitch = Kestrix_GetPitch(out.get());
    for (unsigned y = 0; y < Kestrix_GetHeight(out.get()); ++y) {
      const BYTE *row = Kestrix_GetScanLine(out.get(), int(y));
      EXPECT_EQ(std::count(row + line, row + pitch, 0), long(pitch - line)) << "padding of row " << y;
    }
    EXPECT_TRUE(kxtest::landsAt(src.get(), out.get(), [&](unsigned x, unsigned y) {
      switch (c.turn) {
        case Turn::Ccw90: return std::make_pair(w - 1 - y, x);  // right column becomes the top row
        case Turn::Half: return std::make_pair(w - 1 - x, h - 1 - y);
        default: return std::make_pair(y, h - 1 - x);
      }
    }));
  }
}

TEST_P(QuarterTurns, FourTurnsGiveBackTheOriginal) {
  const Layout l = GetParam();
  Bitmap src(Kestrix_AllocateT(l.type, 13, 7, l.bpp, 0, 0, 0));
  ASSERT_TRUE(src);
  kxtest::fillPattern(src.get(), 4);
  for (double step : {90.0, -90.0}) {
    Bitmap turned(Kestrix_Clone(src.get()));
    for (int i = 0; i < 4; ++i) {
      turned.reset(Kestrix_Rotate(turned.get(), step, nullptr));
      ASSERT_TRUE(turned) << step << " turn " << i;
    }
    // Pixel by pixel: the padding bits of 1-bit rows are not carried.
    EXPECT_TRUE(kxtest::landsAt(src.get(), turned.get(),
                                [](unsigned x, unsigned y) { return std::make_pair(x, y); }))
        << step;
  }
}

// Several 64 x 64 tiles both ways: each tile row's runs end where the next
// (90) or the previous (270) tile row's pixels are stored.
TEST_P(QuarterTurns, PixelsLandAcrossTileRows) {
  const Layout l = GetParam();
  const unsigned w = 131, h = 150;
  Bitmap src(Kestrix_AllocateT(l.type, w, h, l.bpp, 0, 0, 0));
  ASSERT_TRUE(src);
  kxtest::fillPattern(src.get(), 5);
  for (double angle : {90.0, 270.0}) {
    Bitmap out(Kestrix_Rotate(src.get(), angle, nullptr));
    ASSERT_TRUE(out) << angle;
    EXPECT_TRUE(kxtest::landsAt(src.get(), out.get(), [&](unsigned x, unsigned y) {
      return angle == 90.0 ? std::make_pair(w - 1 - y, x) : std::make_pair(y, h - 1 - x);
    })) << angle;
  }
}

INSTANTIATE_TEST_SUITE_P(Rotatable, QuarterTurns, ::testing::ValuesIn(rotatableLayouts()),
                         kxtest::layoutName);

// ImageMagick turns clockwise for positive angles.
TEST(QuarterTurns, MatchImageMagick) {
  if (!kxtest::haveTool("convert")) GTEST_SKIP() << "ImageMagick convert is not installed";
  Bitmap src(Kestrix_Allocate(67, 29, 24, 0, 0, 0));  // more than one 64-pixel tile
  kxtest::fillPattern(src.get(), 8);
  for (auto c : {std::make_pair(90.0, "-rotate -90"), std::make_pair(180.0, "-rotate 180"), std::make_pair(-90.0, "-rotate 90")}) {
    SCOPED_TRACE(c.second);
    Bitmap out(Kestrix_Rotate(src.get(), c.first, nullptr));
    ASSERT_TRUE(out);
    const std::vector<BYTE> expect = kxtest::imageMagick(src.get(), c.second);
    ASSERT_FALSE(expect.empty());
    EXPECT_TRUE(expect == kxtest::rgbRaw(out.get()));
  }
}

class RefusedLayouts : public ::testing::TestWithParam<Layout> {};

TEST_P(RefusedLayouts, AngleZeroClonesAnyOtherAngleIsRefused) {
  const Layout l = GetParam();
  Bitmap src(Kestrix_AllocateT(l.type, 5, 3, l.bpp, 0, 0, 0));
  ASSERT_TRUE(src);
  kxtest::fillPattern(src.get());
  Bitmap same(Kestrix_Rotate(src.get(), 0, nullptr));
  ASSERT_TRUE(same);
  EXPECT_TRUE(kxtest::samePixels(src.get(), same.get()));
  EXPECT_EQ(Kestrix_GetImageType(same.get()), l.type);
  EXPECT_FALSE(Bitmap(Kestrix_Rotate(src.get(), 90, nullptr)));
  EXPECT_FALSE(Bitmap(Kestrix_RotateClassic(src.get(), 15)));
}

INSTANTIATE_TEST_SUITE_P(Unsupported, RefusedLayouts, ::testing::ValuesIn(refusedLayouts()),
                         kxtest::layoutName);

// ---- Shear rotation ----------------------------------------------------------

struct SizeCase {
  unsigned w, h;
  double angle;
  unsigned outW, outH;
};

TEST(ShearRotate, CanvasGrowsToHoldTheTurnedPicture) {
  // 45: 270 turn then 45 degrees; -45: shears only; 10 on 40 x 20 shears by 350:
  // W1 = 42, H2 = (int)(6.946 + 19.696 + 0.5) + 1 = 28, W3 = (int)(3.473 + 39.392 + 0.5) + 1 = 44.
  const SizeCase cases[] = {{100, 100, 45, 142, 142}, {100, 100, -45, 142, 142}, {40, 20, 10, 44, 28}};
  for (const SizeCase &c : cases) {
    SCOPED_TRACE(c.angle);
    Bitmap src(Kestrix_Allocate(c.w, c.h, 24, 0, 0, 0));
    Bitmap out(Kestrix_Rotate(src.get(), c.angle, nullptr));
    ASSERT_TRUE(out);
    EXPECT_EQ(Kestrix_GetWidth(out.get()), c.outW);
    EXPECT_EQ(Kestrix_GetHeight(out.get()), c.outH);
  }
}

TEST(ShearRotate, UncoveredCornersTakeTheBackgroundPixel) {
  Bitmap src(Kestrix_Allocate(100, 100, 24, 0, 0, 0));
  std::memset(Kestrix_GetBits(src.get()), 0xC8, Kestrix_GetPitch(src.get()) * 100);
  const BYTE bk[3] = {10, 20, 30};
  Bitmap out(Kestrix_Rotate(src.get(), 45, bk));
  ASSERT_TRUE(out);
  const unsigned W = Kestrix_GetWidth(out.get()), H = Kestrix_GetHeight(out.get());
  const std::vector<BYTE> bkv(bk, bk + 3), fg(3, 0xC8);
  for (auto p : {std::make_pair(0u, 0u), std::make_pair(W - 1, 0u), std::make_pair(0u, H - 1),
                 std::make_pair(W - 1, H - 1), std::make_pair(5u, 5u)})
    EXPECT_EQ(pixelAt(out.get(), p.first, p.second), bkv) << p.first << "," << p.second;
  // The uniform interior survives the three shears exactly.
  EXPECT_EQ(pixelAt(out.get(), W / 2, H / 2), fg);
  EXPECT_EQ(pixelAt(out.get(), W / 2, H / 2 - 40), fg);

  Bitmap zero(Kestrix_RotateClassic(src.get(), 45));
  EXPECT_EQ(pixelAt(zero.get(), 0, 0), std::vector<BYTE>(3, 0));
}

// Each shear spreads a pixel over two neighbours in proportions 1 - f and f, so
// with a zero background the sum of every channel is kept exactly (integers:
// the rounded parts telescope along each line). The picture has a zero margin:
// the canvas may cut the faint last blend of an edge pixel, but real content
// that is clipped or a misplaced weight shows up as a changed sum.
class ShearMass : public ::testing::TestWithParam<Layout> {};

template <typename T>
std::vector<double> channelSums(KXBITMAP *dib, unsigned channels) {
  std::vector<double> sums(channels, 0);
  for (unsigned y = 0; y < Kestrix_GetHeight(dib); ++y) {
    const T *row = reinterpret_cast<const T *>(Kestrix_GetScanLine(dib, int(y)));
    for (unsigned x = 0; x < Kestrix_GetWidth(dib) * channels; ++x) sums[x % channels] += double(row[x]);
  }
  return sums;
}

std::vector<double> sumsOf(KXBITMAP *dib) {
  switch (Kestrix_GetImageType(dib)) {
    case KXT_UINT16: return channelSums<WORD>(dib, 1);
    case KXT_RGB16: return channelSums<WORD>(dib, 3);
    case KXT_RGBA16: return channelSums<WORD>(dib, 4);
    case KXT_FLOAT: return channelSums<float>(dib, 1);
    case KXT_RGBF: return channelSums<float>(dib, 3);
    case KXT_RGBAF: return channelSums<float>(dib, 4);
    default: return channelSums<BYTE>(dib, Kestrix_GetBPP(dib) / 8);
  }
}

void fillSmooth(KXBITMAP *dib) {
  const KESTRIX_TYPE type = Kestrix_GetImageType(dib);
  const unsigned w = Kestrix_GetWidth(dib), h = Kestrix_GetHeight(dib);
  const unsigned bytes = Kestrix_GetBPP(dib) / 8;
  const unsigned sample = type == KXT_BITMAP ? 1 : (type == KXT_FLOAT || type == KXT_RGBF || type == KXT_RGBAF) ? 4 : 2;
  for (unsigned y = 0; y < h; ++y) {
    BYTE *row = Kestrix_GetScanLine(dib, int(y));
    for (unsigned i = 0; i < w * bytes / sample; ++i) {
      const unsigned x = i * sample / bytes;
      const bool margin = x < 2 || x + 2 >= w || y < 2 || y + 2 >= h;
      const double v = margin ? 0 : 0.5 + 0.5 * std::sin(0.37 * i + 0.91 * y);
      if (sample == 1) row[i] = BYTE(v * 255);
      if (sample == 2) reinterpret_cast<WORD *>(row)[i] = WORD(v * 65535);
      if (sample == 4) reinterpret_cast<float *>(row)[i] = float(v);
    }
  }
}

TEST_P(ShearMass, ChannelSumsSurviveArbitraryAngles) {
  const Layout l = GetParam();
  Bitmap src(Kestrix_AllocateT(l.type, 24, 17, l.bpp, 0, 0, 0));
  fillSmooth(src.get());
  const std::vector<double> before = sumsOf(src.get());
  for (double angle : {30.0, -17.0, 100.0, 205.0, 44.0}) {
    SCOPED_TRACE(angle);
    Bitmap out(Kestrix_Rotate(src.get(), angle, nullptr));
    ASSERT_TRUE(out);
    const std::vector<double> after = sumsOf(out.get());
    ASSERT_EQ(after.size(), before.size());
    const bool floats = l.type == KXT_FLOAT || l.type == KXT_RGBF || l.type == KXT_RGBAF;
    for (size_t c = 0; c < before.size(); ++c)
      EXPECT_NEAR(after[c], before[c], floats ? before[c] * 1e-5 : 0.0) << "channel " << c;
  }
}

std::vector<Layout> shearableLayouts() {
  std::vector<Layout> out = rotatableLayouts();
  out.erase(out.begin());  // 1-bit bitmaps turn by quarter turns only
  return out;
}

INSTANTIATE_TEST_SUITE_P(Shearable, ShearMass, ::testing::ValuesIn(shearableLayouts()),
                         kxtest::layoutName);

// A bright block turns about the picture centre, counter-clockwise on screen.
TEST(ShearRotate, ContentTurnsCounterClockwiseAboutTheCentre) {
  const int n = 41;
  Bitmap src(Kestrix_AllocateT(KXT_FLOAT, n, n, 32, 0, 0, 0));
  const int bx = 30, by = 10;  // picture coordinates, top-right quadrant
  for (int y = by - 1; y <= by + 1; ++y)
    for (int x = bx - 1; x <= bx + 1; ++x)
      *reinterpret_cast<float *>(kxtest::pixelPtr(src.get(), x, y)) = 1.0f;
  for (double angle : {30.0, 120.0, -60.0, 200.0, 44.0, -44.0}) {
    SCOPED_TRACE(angle);
    Bitmap out(Kestrix_Rotate(src.get(), angle, nullptr));
    ASSERT_TRUE(out);
    double sx = 0, sy = 0, sum = 0;
    const unsigned W = Kestrix_GetWidth(out.get()), H = Kestrix_GetHeight(out.get());
    for (unsigned y = 0; y < H; ++y)
      for (unsigned x = 0; x < W; ++x) {
        const float v = *reinterpret_cast<float *>(kxtest::pixelPtr(out.get(), x, y));
        sx += v * x, sy += v * y, sum += v;
      }
    ASSERT_GT(sum, 8.9);
    // Offset from the centre with y pointing up, turned counter-clockwise.
    const double r = angle * M_PI / 180, dx = bx - (n - 1) / 2.0, dy = (n - 1) / 2.0 - by;
    const double ex = (W - 1) / 2.0 + dx * std::cos(r) - dy * std::sin(r);
    const double ey = (H - 1) / 2.0 - (dx * std::sin(r) + dy * std::cos(r));
    // The canvas centre is placed to within a pixel; turning the wrong way
    // would miss by 2 x 14 x sin(angle).
    EXPECT_NEAR(sx / sum, ex, 1.5);
    EXPECT_NEAR(sy / sum, ey, 1.5);
  }
}

TEST(ShearRotate, PalettedImageKeepsPaletteTransparencyAndBackground) {
  Bitmap src(Kestrix_Allocate(20, 12, 8, 0, 0, 0));
  std::memset(Kestrix_GetBits(src.get()), 100, Kestrix_GetPitch(src.get()) * 12);
  RGBQUAD *pal = Kestrix_GetPalette(src.get());
  for (int i = 0; i < 256; ++i) pal[i].rgbRed = BYTE(255 - i), pal[i].rgbBlue = BYTE(i / 2);
  BYTE table[5] = {0, 10, 20, 30, 40};
  Kestrix_SetTransparencyTable(src.get(), table, 5);
  RGBQUAD bg = {1, 2, 3, 0};
  Kestrix_SetBackgroundColor(src.get(), &bg);
  const BYTE bkIndex = 20;
  Bitmap out(Kestrix_Rotate(src.get(), 10, &bkIndex));
  ASSERT_TRUE(out);
  EXPECT_EQ(0, std::memcmp(Kestrix_GetPalette(out.get()), pal, 256 * sizeof(RGBQUAD)));
  ASSERT_EQ(Kestrix_GetTransparencyCount(out.get()), 5u);
  EXPECT_EQ(0, std::memcmp(Kestrix_GetTransparencyTable(out.get()), table, 5));
  EXPECT_TRUE(Kestrix_IsTransparent(out.get()));
  RGBQUAD got;
  ASSERT_TRUE(Kestrix_GetBackgroundColor(out.get(), &got));
  EXPECT_EQ(got.rgbRed, 3);
  // Indices blend as numbers between the picture's 100 and the background's 20.
  bool sawBlend = false;
  for (unsigned y = 0; y < Kestrix_GetHeight(out.get()); ++y)
    for (unsigned x = 0; x < Kestrix_GetWidth(out.get()); ++x) {
      const BYTE v = pixelAt(out.get(), x, y)[0];
      ASSERT_GE(v, 20);
      ASSERT_LE(v, 100);
      sawBlend = sawBlend || (v > 20 && v < 100);
    }
  EXPECT_TRUE(sawBlend);
  EXPECT_EQ(pixelAt(out.get(), 0, 0)[0], 20);
}

// ---- 1-bit ----------------------------------------------------------------------

TEST(MonoRotate, QuarterTurnsOnlyWithANormalisedPalette) {
  Bitmap src(Kestrix_Allocate(11, 5, 1, 0, 0, 0));
  kxtest::fillPattern(src.get(), 9);
  EXPECT_FALSE(Bitmap(Kestrix_Rotate(src.get(), 30, nullptr)));
  EXPECT_FALSE(Bitmap(Kestrix_Rotate(src.get(), 90.5, nullptr)));

  struct PaletteCase {
    BYTE in0[3], in1[3];  // blue, green, red
    BYTE out0, out1;
  };
  const PaletteCase cases[] = {
      {{0, 0, 0}, {255, 255, 255}, 0, 255},      // min-is-black keeps black first
      {{255, 255, 255}, {0, 0, 0}, 255, 0},      // min-is-white keeps white first
      {{0, 0, 255}, {255, 0, 0}, 255, 0},        // red/blue comes back white/black
  };
  for (const PaletteCase &c : cases) {
    RGBQUAD *pal = Kestrix_GetPalette(src.get());
    pal[0] = {c.in0[0], c.in0[1], c.in0[2], 0};
    pal[1] = {c.in1[0], c.in1[1], c.in1[2], 0};
    for (double angle : {90.0, 180.0}) {
      Bitmap out(Kestrix_Rotate(src.get(), angle, nullptr));
      ASSERT_TRUE(out);
      const RGBQUAD *p = Kestrix_GetPalette(out.get());
      EXPECT_EQ(p[0].rgbRed, c.out0);
      EXPECT_EQ(p[0].rgbBlue, c.out0);
      EXPECT_EQ(p[1].rgbGreen, c.out1);
    }
  }
}

// ---- Against independent rotations ------------------------------------------------

// A smooth, photograph-like 24-bit picture: overlapping gradients and waves.
Bitmap smoothPicture(unsigned w, unsigned h) {
  Bitmap dib(Kestrix_Allocate(int(w), int(h), 24, 0, 0, 0));
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x) {
      BYTE *p = kxtest::pixelPtr(dib.get(), x, y);
      const double u = double(x) / w, v = double(y) / h;
      p[2] = BYTE(40 + 170 * u + 30 * std::sin(9 * v));
      p[1] = BYTE(128 + 100 * std::sin(5 * u + 3 * v));
      p[0] = BYTE(60 + 150 * v * (1 - u) + 25 * std::cos(7 * u * v + 1));
    }
  return dib;
}

struct Picture {
  unsigned w = 0, h = 0;
  std::vector<BYTE> rgb;  // top-down red, green, blue
};

Picture pictureOf(KXBITMAP *dib) {
  return {Kestrix_GetWidth(dib), Kestrix_GetHeight(dib), kxtest::rgbRaw(dib)};
}

// Mean absolute channel difference between two turns of the same w x h source
// by `angle` degrees counter-clockwise, both centred on their canvas. Only
// pixels that come from at least 3 pixels inside the source count, so edge
// blending and canvas rounding stay out; the reference is tried at small
// offsets, as each tool places the centre to within a pixel its own way.
double meanDifference(const Picture &ours, const Picture &ref, unsigned w, unsigned h, double angle) {
  const double r = angle * M_PI / 180, c = std::cos(r), s = std::sin(r);
  const double cx = (ours.w - 1) / 2.0, cy = (ours.h - 1) / 2.0;
  const int baseX = int(std::lround((ref.w - 1) / 2.0 - cx)), baseY = int(std::lround((ref.h - 1) / 2.0 - cy));
  double best = 1e9;
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) {
      double sum = 0;
      size_t n = 0;
      for (unsigned y = 0; y < ours.h; ++y)
        for (unsigned x = 0; x < ours.w; ++x) {
          const double u = x - cx, v = y - cy;
          const double sx = u * c - v * s + (w - 1) / 2.0, sy = u * s + v * c + (h - 1) / 2.0;
          if (sx < 3 || sy < 3 || sx > w - 4.0 || sy > h - 4.0) continue;
          const int rx = int(x) + baseX + dx, ry = int(y) + baseY + dy;
          if (rx < 0 || ry < 0 || rx >= int(ref.w) || ry >= int(ref.h)) continue;
          for (int k = 0; k < 3; ++k)
            sum += std::abs(int(ours.rgb[(size_t(y) * ours.w + x) * 3 + k]) -
                            int(ref.rgb[(size_t(ry) * ref.w + rx) * 3 + k]));
          n += 3;
        }
      if (n > size_t(w) * h) best = std::min(best, sum / double(n));
    }
  return best;
}

// "width height" as the tools below write it.
void readSize(const std::string &path, Picture *p) {
  const std::vector<BYTE> text = kxtest::readFile(path);
  std::istringstream in(std::string(text.begin(), text.end()));
  in >> p->w >> p->h;
}

// The reference's turn of `src` by `angle` degrees counter-clockwise over the
// background (red, green, blue); empty when the tool fails.
Picture pilRotate(KXBITMAP *src, double angle, bool expand, const BYTE bk[3]) {
  const std::string dir = kxtest::scratchDir();
  kxtest::writeFile(dir + "/in.rgb", kxtest::rgbRaw(src));
  std::ostringstream py;
  py << "from PIL import Image\n"
     << "im = Image.frombytes('RGB', (" << Kestrix_GetWidth(src) << ", " << Kestrix_GetHeight(src)
     << "), open('in.rgb', 'rb').read())\n"
     << "out = im.rotate(" << angle << ", resample=Image.BICUBIC, expand=" << (expand ? "True" : "False")
     << ", fillcolor=(" << int(bk[0]) << ", " << int(bk[1]) << ", " << int(bk[2]) << "))\n"
     << "open('out.rgb', 'wb').write(out.tobytes())\n"
     << "open('size.txt', 'w').write('%d %d' % out.size)\n";
  Picture p;
  if (!kxtest::runPython(dir, py.str())) return p;
  readSize(dir + "/size.txt", &p);
  p.rgb = kxtest::readFile(dir + "/out.rgb");
  if (p.rgb.size() != size_t(p.w) * p.h * 3) p = Picture();
  return p;
}

const double kCloseAngles[] = {33, -17, 128, 251};

// The shear rotation against PIL's bicubic expanding rotation and ImageMagick's
// shear rotation: the same canvas to within the rounding of its size formula,
// the same background in the corners, and close pixels inside.
TEST(ShearRotate, CloseToPilAndImageMagick) {
  const bool pil = kxtest::havePil(), magick = kxtest::haveTool("convert");
  if (!pil && !magick) GTEST_SKIP() << "neither PIL nor ImageMagick is installed";
  const unsigned w = 96, h = 64;
  Bitmap src = smoothPicture(w, h);
  const BYTE bkBgr[3] = {30, 90, 200}, bkRgb[3] = {200, 90, 30};
  for (double angle : kCloseAngles) {
    SCOPED_TRACE(angle);
    Bitmap out(Kestrix_Rotate(src.get(), angle, bkBgr));
    ASSERT_TRUE(out);
    const Picture ours = pictureOf(out.get());
    const std::vector<BYTE> corner = pixelAt(out.get(), 0, 0);
    EXPECT_EQ(corner, std::vector<BYTE>(bkBgr, bkBgr + 3));
    if (pil) {
      const Picture ref = pilRotate(src.get(), angle, true, bkRgb);
      ASSERT_FALSE(ref.rgb.empty());
      // PIL's canvas is the rounded-up bounding box; ours adds up to two pixels.
      EXPECT_GE(ours.w + 1, ref.w);
      EXPECT_LE(ours.w, ref.w + 2);
      EXPECT_GE(ours.h + 1, ref.h);
      EXPECT_LE(ours.h, ref.h + 2);
      EXPECT_TRUE(std::equal(ref.rgb.begin(), ref.rgb.begin() + 3, bkRgb));
      const double mean = meanDifference(ours, ref, w, h, angle);
      std::printf("rotate %g: %ux%u, PIL %ux%u, mean difference %.3f\n", angle, ours.w, ours.h, ref.w,
                  ref.h, mean);
      EXPECT_LT(mean, 3.0);
    }
    if (magick) {
      // ImageMagick turns clockwise for positive angles.
      const std::string dir = kxtest::scratchDir();  // the helper below clears and reuses it
      std::ostringstream op;
      op << "-background 'rgb(" << int(bkRgb[0]) << "," << int(bkRgb[1]) << "," << int(bkRgb[2])
         << ")' -rotate " << -angle << " -format '%w %h' -write info:" << dir << "/size.txt";
      Picture ref;
      ref.rgb = kxtest::imageMagick(src.get(), op.str());
      readSize(dir + "/size.txt", &ref);
      const std::vector<BYTE> &raw = ref.rgb;
      ASSERT_EQ(raw.size(), size_t(ref.w) * ref.h * 3);
      const double mean = meanDifference(ours, ref, w, h, angle);
      std::printf("rotate %g: %ux%u, ImageMagick %ux%u, mean difference %.3f\n", angle, ours.w, ours.h,
                  ref.w, ref.h, mean);
      EXPECT_LT(mean, 3.0);
    }
  }
}

// Resampling about the centre against PIL's bicubic rotation on the same canvas.
TEST(RotateEx, CloseToPil) {
  if (!kxtest::havePil()) GTEST_SKIP() << "PIL is not installed";
  const unsigned w = 96, h = 64;
  Bitmap src = smoothPicture(w, h);
  const BYTE black[3] = {0, 0, 0};
  for (double angle : kCloseAngles) {
    SCOPED_TRACE(angle);
    Bitmap out(Kestrix_RotateEx(src.get(), angle, 0, 0, (w - 1) / 2.0, (h - 1) / 2.0, TRUE));
    ASSERT_TRUE(out);
    const Picture ours = pictureOf(out.get());
    const Picture ref = pilRotate(src.get(), angle, false, black);
    ASSERT_EQ(ref.w, w);
    ASSERT_EQ(ref.h, h);
    // The mask blacks out what the source does not cover, as PIL's fill does.
    EXPECT_EQ(pixelAt(out.get(), 0, 0), std::vector<BYTE>(3, 0));
    const double mean = meanDifference(ours, ref, w, h, angle);
    std::printf("rotateEx %g: mean difference from PIL %.3f\n", angle, mean);
    EXPECT_LT(mean, 2.0);
  }
}

// ---- Header, profile and metadata -------------------------------------------------

TEST(Rotate, ResultKeepsCmykProfileAndMetadata) {
  Bitmap src(Kestrix_Allocate(9, 6, 32, 0, 0, 0));
  kxtest::fillPattern(src.get());
  BYTE profile[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  Kestrix_CreateICCProfile(src.get(), profile, sizeof profile)->flags |= KXICC_COLOR_IS_CMYK;
  kxtest::addComment(src.get());
  Kestrix_SetDotsPerMeterX(src.get(), 5000);
  Kestrix_SetDotsPerMeterY(src.get(), 4000);

  for (double angle : {90.0, 180.0, 25.0}) {
    SCOPED_TRACE(angle);
    Bitmap out(Kestrix_Rotate(src.get(), angle, nullptr));
    ASSERT_TRUE(out);
    // Regression: the CMYK marking and the profile were dropped.
    KXICCPROFILE *icc = Kestrix_GetICCProfile(out.get());
    EXPECT_TRUE(icc->flags & KXICC_COLOR_IS_CMYK);
    ASSERT_EQ(icc->size, sizeof profile);
    EXPECT_EQ(0, std::memcmp(icc->data, profile, sizeof profile));
    EXPECT_EQ(Kestrix_GetColorType(out.get()), KXC_CMYK);
    EXPECT_EQ(Kestrix_GetMetadataCount(KXMD_COMMENTS, out.get()), 1u);
    EXPECT_EQ(Kestrix_GetDotsPerMeterX(out.get()), 5000u);
    EXPECT_EQ(Kestrix_GetDotsPerMeterY(out.get()), 4000u);
  }
}

// Regression: normalising by repeated subtraction never ends for huge or
// infinite angles.
TEST(Rotate, NonFiniteAndHugeAnglesAnswerPromptly) {
  Bitmap src(Kestrix_Allocate(8, 8, 24, 0, 0, 0));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Bitmap(Kestrix_Rotate(src.get(), INFINITY, nullptr)));
  EXPECT_FALSE(Bitmap(Kestrix_Rotate(src.get(), -INFINITY, nullptr)));
  EXPECT_FALSE(Bitmap(Kestrix_Rotate(src.get(), NAN, nullptr)));
  EXPECT_TRUE(Bitmap(Kestrix_Rotate(src.get(), 1e300, nullptr)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Rotate, RefusesMissingAndHeaderOnlyBitmaps) {
  EXPECT_FALSE(Kestrix_Rotate(nullptr, 90, nullptr));
  Bitmap header(Kestrix_AllocateHeader(TRUE, 4, 4, 24, 0, 0, 0));
  EXPECT_FALSE(Kestrix_Rotate(header.get(), 0, nullptr));
  EXPECT_FALSE(Kestrix_RotateEx(header.get(), 0, 0, 0, 0, 0, FALSE));
  EXPECT_FALSE(Kestrix_RotateEx(nullptr, 0, 0, 0, 0, 0, FALSE));
}

// ---- B-spline resampling -------------------------------------------------------------

Bitmap greyRamp(unsigned w, unsigned h, unsigned bpp = 8) {
  Bitmap dib(Kestrix_Allocate(w, h, bpp, 0, 0, 0));
  kxtest::fillPattern(dib.get(), 5);
  return dib;
}

TEST(RotateEx, IdentityReproducesTheImage) {
  for (unsigned bpp : {8u, 24u, 32u}) {
    SCOPED_TRACE(bpp);
    Bitmap src = greyRamp(17, 9, bpp);
    Bitmap out(Kestrix_RotateEx(src.get(), 0, 0, 0, 0, 0, FALSE));
    ASSERT_TRUE(out);
    EXPECT_TRUE(kxtest::samePixels(src.get(), out.get()));
  }
}

// Integer shifts move content right and down; with the mask the uncovered strip
// is 0, without it the picture is mirrored about its edge pixel.
TEST(RotateEx, TranslationMasksOrMirrorsUncoveredPixels) {
  Bitmap src = greyRamp(12, 10);
  Bitmap masked(Kestrix_RotateEx(src.get(), 0, 3, 2, 0, 0, TRUE));
  Bitmap mirrored(Kestrix_RotateEx(src.get(), 0, 3, 2, 0, 0, FALSE));
  ASSERT_TRUE(masked);
  ASSERT_TRUE(mirrored);
  for (unsigned y = 0; y < 10; ++y)
    for (unsigned x = 0; x < 12; ++x) {
      const int sx = int(x) - 3, sy = int(y) - 2;
      const BYTE m = pixelAt(masked.get(), x, y)[0];
      if (sx < 0 || sy < 0) {
        EXPECT_EQ(m, 0) << x << "," << y;
        EXPECT_EQ(pixelAt(mirrored.get(), x, y), pixelAt(src.get(), unsigned(std::abs(sx)), unsigned(std::abs(sy))))
            << x << "," << y;
      } else {
        EXPECT_EQ(m, pixelAt(src.get(), sx, sy)[0]) << x << "," << y;
      }
    }
}

TEST(RotateEx, QuarterTurnAboutTheCentreMatchesRotate) {
  for (unsigned bpp : {8u, 24u, 32u}) {
    SCOPED_TRACE(bpp);
    Bitmap src = greyRamp(15, 15, bpp);
    Bitmap ex(Kestrix_RotateEx(src.get(), 90, 0, 0, 7, 7, TRUE));
    Bitmap exact(Kestrix_Rotate(src.get(), 90, nullptr));
    ASSERT_TRUE(ex);
    EXPECT_TRUE(kxtest::samePixels(ex.get(), exact.get()));
  }
}

// Halfway between two samples of a linear ramp the cubic B-spline gives the mean.
TEST(RotateEx, HalfPixelShiftInterpolatesALinearRamp) {
  Bitmap src(Kestrix_Allocate(16, 4, 8, 0, 0, 0));
  for (unsigned y = 0; y < 4; ++y)
    for (unsigned x = 0; x < 16; ++x) kxtest::pixelPtr(src.get(), x, y)[0] = BYTE(10 * x + 20);
  Bitmap out(Kestrix_RotateEx(src.get(), 0, 0.5, 0, 0, 0, TRUE));
  ASSERT_TRUE(out);
  // Away from the mirrored edges: (10 (x - 0.5) + 20) rounded up from .5 -> 10 x + 15.
  for (unsigned x = 4; x < 12; ++x) EXPECT_EQ(pixelAt(out.get(), x, 1)[0], 10 * x + 15) << x;
}

TEST(RotateEx, PalettedInputComesBackGreyAndOtherLayoutsAreRefused) {
  Bitmap src = greyRamp(6, 6);
  Kestrix_GetPalette(src.get())[3] = {9, 9, 200, 0};
  Bitmap out(Kestrix_RotateEx(src.get(), 0, 0, 0, 0, 0, FALSE));
  ASSERT_TRUE(out);
  EXPECT_EQ(Kestrix_GetColorType(out.get()), KXC_MINISBLACK);
  EXPECT_TRUE(kxtest::samePixels(src.get(), out.get()));

  Bitmap words(Kestrix_AllocateT(KXT_UINT16, 4, 4, 16, 0, 0, 0));
  Bitmap floats(Kestrix_AllocateT(KXT_FLOAT, 4, 4, 32, 0, 0, 0));
  Bitmap mono(Kestrix_Allocate(4, 4, 1, 0, 0, 0));
  for (KXBITMAP *dib : {words.get(), floats.get(), mono.get()})
    EXPECT_FALSE(Bitmap(Kestrix_RotateEx(dib, 10, 0, 0, 2, 2, TRUE)));
  EXPECT_FALSE(Bitmap(Kestrix_RotateEx(src.get(), NAN, 0, 0, 2, 2, TRUE)));
}

// Far-off sample positions mirror back into the picture instead of indexing
// outside it.
TEST(RotateEx, HugeShiftsStayInsideThePlane) {
  Bitmap src = greyRamp(5, 4, 24);
  Bitmap out(Kestrix_RotateEx(src.get(), 33, 1e12, -3e15, 1e9, 7, FALSE));
  EXPECT_TRUE(out);
  Bitmap overflow(Kestrix_RotateEx(src.get(), 0, 1.7e308, 1.7e308, 1.7e308, 0, FALSE));
  EXPECT_TRUE(overflow);
}

}  // namespace
