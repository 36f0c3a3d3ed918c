// JPEG options of `convert` and the lossless transform commands.
#include "Kestrix.h"
#include "Cli.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

using cli::Args;
using cli::Job;

bool setQuality(Job &job, const std::string &value) {
  long q;
  if (!cli::parseInt(value, 1, 100, &q)) return cli::fail("--quality wants 1 to 100"), false;
  job.saveFlags = (job.saveFlags & ~JPEG_SAVE_QUALITY_MASK) | static_cast<int>(q);
  return true;
}

bool setSubsampling(Job &job, const std::string &value) {
  const int all = JPEG_SAVE_CHROMA_411 | JPEG_SAVE_CHROMA_420 | JPEG_SAVE_CHROMA_422 | JPEG_SAVE_CHROMA_444;
  int flag;
  if (value == "444") flag = JPEG_SAVE_CHROMA_444;
  else if (value == "422") flag = JPEG_SAVE_CHROMA_422;
  else if (value == "420") flag = JPEG_SAVE_CHROMA_420;
  else if (value == "411") flag = JPEG_SAVE_CHROMA_411;
  else return cli::fail("--subsampling wants 444, 422, 420 or 411"), false;
  job.saveFlags = (job.saveFlags & ~all) | flag;
  return true;
}

bool setSizeHint(Job &job, const std::string &value) {
  long n;
  if (!cli::parseInt(value, 1, 32767, &n)) return cli::fail("--size-hint wants 1 to 32767 pixels"), false;
  job.loadFlags = (job.loadFlags & 0xFFFF) | JPEG_LOAD_SIZE_HINT(n);
  return true;
}

const cli::Registrar kQuality(cli::ConvertOption{"--quality", "N", "JPEG quality 1 to 100 (default 75)", setQuality});
const cli::Registrar kProgressive(cli::ConvertOption{
    "--progressive", nullptr, "write a progressive JPEG",
    [](Job &job, const std::string &) { return job.saveFlags |= JPEG_SAVE_PROGRESSIVE, true; }});
const cli::Registrar kSubsampling(cli::ConvertOption{"--subsampling", "444|422|420|411",
                                                     "JPEG chroma subsampling", setSubsampling});
const cli::Registrar kKeepCmyk(cli::ConvertOption{
    "--keep-cmyk", nullptr, "load CMYK JPEGs as 32-bit CMYK",
    [](Job &job, const std::string &) { return job.loadFlags |= JPEG_LOAD_KEEP_CMYK, true; }});
const cli::Registrar kExifRotate(cli::ConvertOption{
    "--exif-rotate", nullptr, "turn JPEGs upright by their Exif orientation",
    [](Job &job, const std::string &) { return job.loadFlags |= JPEG_LOAD_EXIF_ROTATE, true; }});
const cli::Registrar kSizeHint(cli::ConvertOption{
    "--size-hint", "N", "decode JPEGs at 1/2, 1/4 or 1/8 scale, no smaller than N pixels", setSizeHint});

struct Operation {
  const char *name;
  KESTRIX_JPEG_OPERATION op;
};
const Operation kOperations[] = {
    {"rotate90", KXJT_ROTATE_90},     {"rotate180", KXJT_ROTATE_180}, {"rotate270", KXJT_ROTATE_270},
    {"flip-h", KXJT_FLIP_HORIZONTAL}, {"flip-v", KXJT_FLIP_VERTICAL}, {"transpose", KXJT_TRANSPOSE},
    {"transverse", KXJT_TRANSVERSE},
};

void printMessage(KESTRIX_FORMAT, const char *message) { std::fprintf(stderr, "kestrix: %s\n", message); }

int cmdTransform(const Args &args) {
  if (cli::wantsHelp(args) || args.size() < 3 || args.size() > 4 ||
      (args.size() == 4 && args[3] != "--perfect")) {
    std::puts("usage: kestrix jpeg-transform IN OUT "
              "rotate90|rotate180|rotate270|flip-h|flip-v|transpose|transverse [--perfect]\n"
              "  Turns or flips a JPEG without re-encoding it. Edge blocks that cannot move are\n"
              "  dropped, or with --perfect the command fails instead.");
    return cli::wantsHelp(args) ? 0 : 1;
  }
  for (const Operation &o : kOperations) {
    if (args[2] != o.name) continue;
    Kestrix_SetOutputMessage(printMessage);
    return Kestrix_JPEGTransform(args[0].c_str(), args[1].c_str(), o.op, args.size() == 4) ? 0 : 1;
  }
  return cli::fail("unknown operation " + args[2]);
}

int cmdCrop(const Args &args) {
  if (cli::wantsHelp(args) || args.size() != 6) {
    std::puts("usage: kestrix jpeg-crop IN OUT L T R B\n"
              "  Crops a JPEG without re-encoding it to the rectangle between the corners (L,T)\n"
              "  and (R,B); the top-left corner moves up and left to the nearest block edge.");
    return cli::wantsHelp(args) ? 0 : 1;
  }
  long v[4];
  for (int i = 0; i < 4; ++i)
    if (!cli::parseInt(args[2 + i], 0, 65535, &v[i])) return cli::fail("corner " + args[2 + i] + " is not a pixel position");
  Kestrix_SetOutputMessage(printMessage);
  return Kestrix_JPEGCrop(args[0].c_str(), args[1].c_str(), static_cast<int>(v[0]), static_cast<int>(v[1]),
                          static_cast<int>(v[2]), static_cast<int>(v[3]))
             ? 0
             : 1;
}

const cli::Registrar kTransformCmd(cli::Command{"jpeg-transform", "rotate or flip a JPEG losslessly", cmdTransform});
const cli::Registrar kCropCmd(cli::Command{"jpeg-crop", "crop a JPEG losslessly", cmdCrop});

// Demo: the picture as JPEG, turned losslessly, must come back with swapped sides.
int demoTransform(KXBITMAP *picture, const std::string &dir) {
  const std::string src = dir + "/demo-transform-src.jpg", dst = dir + "/demo-transform-rot90.jpg";
  int failures = 0;
  KXBITMAP *back = nullptr;
  if (Kestrix_Save(KXF_JPEG, picture, src.c_str(), 0) &&
      Kestrix_JPEGTransform(src.c_str(), dst.c_str(), KXJT_ROTATE_90, FALSE))
    back = Kestrix_Load(KXF_JPEG, dst.c_str(), 0);
  const unsigned w = Kestrix_GetWidth(picture), h = Kestrix_GetHeight(picture);
  // Trimming drops partial edge blocks, so each side may shrink below one block.
  const bool ok = back && Kestrix_GetWidth(back) <= h && Kestrix_GetWidth(back) + 16 > h &&
                  Kestrix_GetHeight(back) <= w && Kestrix_GetHeight(back) + 16 > w;
  std::printf("  jpeg-transform rotate90  %s\n", ok ? "ok" : "FAILED");
  if (!ok) ++failures;
  Kestrix_Unload(back);
  return failures;
}

const cli::Registrar kDemo(cli::DemoStep{demoTransform});

}  // namespace
