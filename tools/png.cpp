// PNG options of `convert` and the PNG lines of `info`.
#include "Cli.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

using namespace cli;

const Registrar kCompression(ConvertOption{
    "--compression", "N", "PNG output: zlib level 0 (stored) to 9 (smallest)",
    [](Job &job, const std::string &value) {
      long level = 0;
      if (!parseInt(value, 0, 9, &level)) {
        std::fprintf(stderr, "kestrix: --compression takes 0 to 9, not %s\n", value.c_str());
        return false;
      }
      job.saveFlags &= ~(PNG_SAVE_ZLIB_LEVEL_MASK | PNG_SAVE_NO_COMPRESSION);
      job.saveFlags |= level == 0 ? PNG_SAVE_NO_COMPRESSION : static_cast<int>(level);
      return true;
    }});

const Registrar kInterlace(ConvertOption{"--interlace", nullptr, "PNG output: Adam7 interlacing",
                                         [](Job &job, const std::string &) {
                                           job.saveFlags |= PNG_SAVE_INTERLACED;
                                           return true;
                                         }});

uint32_t bigEndian32(const unsigned char *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The gAMA value of a PNG file, found among the chunks before the image data.
// The decoder applies it to the pixels and the bitmap does not keep it, so it
// is read from the file itself.
bool fileGamma(const std::string &path, double *gamma) {
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  bool found = false;
  unsigned char head[8];
  if (std::fread(head, 1, 8, f) == 8) {
    unsigned char chunk[8];
    while (std::fread(chunk, 1, 8, f) == 8) {
      const uint32_t length = bigEndian32(chunk);
      if (length > 0x7FFFFFFFu || std::memcmp(chunk + 4, "IDAT", 4) == 0 ||
          std::memcmp(chunk + 4, "IEND", 4) == 0)
        break;
      if (std::memcmp(chunk + 4, "gAMA", 4) == 0) {
        unsigned char value[4];
        if (length == 4 && std::fread(value, 1, 4, f) == 4 && bigEndian32(value) != 0) {
          *gamma = bigEndian32(value) / 100000.0;
          found = true;
        }
        break;
      }
      if (std::fseek(f, static_cast<long>(length) + 4, SEEK_CUR) != 0) break;  // data and CRC
    }
  }
  std::fclose(f);
  return found;
}

// Text chunks, XMP and the file gamma (the ICC size is a common line).
const Registrar kPngInfo(InfoSection([](KXBITMAP *dib, KESTRIX_FORMAT fif, const InfoOptions &options) {
  if (fif != KXF_PNG) return;
  double gamma = 0;
  if (fileGamma(options.path, &gamma)) {
    std::printf("  gamma:       %.5f (gAMA, applied when decoding)\n", gamma);
  } else {
    std::printf("  gamma:       none\n");
  }
  KXTAG *tag = nullptr;
  unsigned count = Kestrix_GetMetadataCount(KXMD_COMMENTS, dib);
  std::printf("  PNG text:    %u chunk%s\n", count, count == 1 ? "" : "s");
  if (KXMETADATAFIND *find = Kestrix_FindFirstMetadata(KXMD_COMMENTS, dib, &tag)) {
    do {
      const char *value = static_cast<const char *>(Kestrix_GetTagValue(tag));
      std::string text = value ? std::string(value, Kestrix_GetTagLength(tag)) : std::string();
      std::printf("    %s: %s\n", Kestrix_GetTagKey(tag), text.c_str());
    } while (Kestrix_FindNextMetadata(find, &tag));
    Kestrix_FindCloseMetadata(find);
  }
  if (Kestrix_GetMetadata(KXMD_XMP, dib, "XMLPacket", &tag)) {
    std::printf("  XMP packet:  %u bytes\n", Kestrix_GetTagLength(tag));
  } else {
    std::printf("  XMP packet:  none\n");
  }
}));

}  // namespace
