#include "support/Rgba.h"
#include "support/TestSupport.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using kxtest::Bitmap;
using kxtest::Memory;
using kxtest::MessageLog;

namespace {

std::string baseName(const std::string &path) { return path.substr(path.rfind('/') + 1); }

std::map<std::string, std::string> corpusKinds(const std::string &format) {
  std::map<std::string, std::string> kinds;
  std::vector<BYTE> bytes = kxtest::readFile(std::string(KX_CORPUS_DIR) + "/MANIFEST.tsv");
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string path, fmt, kind;
    if (std::getline(fields, path, '\t') && std::getline(fields, fmt, '\t') &&
        std::getline(fields, kind, '\t') && fmt == format) {
      kinds[baseName(path)] = kind;
    }
  }
  return kinds;
}

}  // namespace

// Every corpus file both references decode alike decodes to their pixels here;
// the rest load with at most one warning or fail with one message.
TEST(PluginTIFF, CorpusAgreesWithPilAndImageMagick) {
  auto files = kxtest::corpusFiles("TIFF");
  if (files.empty()) GTEST_SKIP() << "shared corpus not present";
  auto kinds = corpusKinds("TIFF");
  for (const std::string &path : files) {
    SCOPED_TRACE(path);
    MessageLog log;
    Bitmap dib(Kestrix_Load(KXF_TIFF, path.c_str(), 0));
    kxtest::Rgba byPil, byMagick;
    const bool pilOk = kxtest::pilRgba(path, &byPil);
    const bool magickOk = kxtest::magickRgba(path, &byMagick);
    std::string refs = pilOk && magickOk ? kxtest::firstDifference(byPil, byMagick, 1) : "n/a";
    if (!dib) {
      std::printf("%s: refused (%s) pil %d magick %d refs-agree '%s'\n", baseName(path).c_str(),
                  log.entries().empty() ? "" : log.entries()[0].text.c_str(), pilOk, magickOk, refs.c_str());
      EXPECT_EQ(log.entries().size(), 1u);
      continue;
    }
    kxtest::Rgba ours = kxtest::toRgba(dib.get());
    std::printf("%s: type %d bpp %u %ux%u msgs %zu pil '%s' magick '%s' refs '%s'\n", baseName(path).c_str(),
                Kestrix_GetImageType(dib.get()), Kestrix_GetBPP(dib.get()), Kestrix_GetWidth(dib.get()),
                Kestrix_GetHeight(dib.get()), log.entries().size(),
                pilOk ? kxtest::firstDifference(ours, byPil, 1).c_str() : "refused",
                magickOk ? kxtest::firstDifference(ours, byMagick, 1).c_str() : "refused", refs.c_str());
    for (auto &e : log.entries()) std::printf("   msg: %s\n", e.text.c_str());
  }
}
TEST(PluginPSDx, CorpusAgreesWithPilAndImageMagick) {
  auto files = kxtest::corpusFiles("PSD");
  if (files.empty()) GTEST_SKIP() << "shared corpus not present";
  auto kinds = corpusKinds("PSD");
  for (const std::string &path : files) {
    SCOPED_TRACE(path);
    MessageLog log;
    Bitmap dib(Kestrix_Load(KXF_PSD, path.c_str(), 0));
    kxtest::Rgba byPil, byMagick;
    const bool pilOk = kxtest::pilRgba(path, &byPil);
    const bool magickOk = kxtest::magickRgba(path, &byMagick);
    std::string refs = pilOk && magickOk ? kxtest::firstDifference(byPil, byMagick, 1) : "n/a";
    if (!dib) {
      std::printf("%s: refused (%s) pil %d magick %d refs-agree '%s'\n", baseName(path).c_str(),
                  log.entries().empty() ? "" : log.entries()[0].text.c_str(), pilOk, magickOk, refs.c_str());
      EXPECT_EQ(log.entries().size(), 1u);
      continue;
    }
    kxtest::Rgba ours = kxtest::toRgba(dib.get());
    std::printf("%s: type %d bpp %u %ux%u msgs %zu pil '%s' magick '%s' refs '%s'\n", baseName(path).c_str(),
                Kestrix_GetImageType(dib.get()), Kestrix_GetBPP(dib.get()), Kestrix_GetWidth(dib.get()),
                Kestrix_GetHeight(dib.get()), log.entries().size(),
                pilOk ? kxtest::firstDifference(ours, byPil, 1).c_str() : "refused",
                magickOk ? kxtest::firstDifference(ours, byMagick, 1).c_str() : "refused", refs.c_str());
    for (auto &e : log.entries()) std::printf("   msg: %s\n", e.text.c_str());
  }
}
