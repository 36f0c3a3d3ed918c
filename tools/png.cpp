// PNG options of `convert` and the PNG lines of `info`.
#include "Cli.h"

#include <cstdio>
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

// Text chunks and XMP as the PNG codec stores them (the ICC size is a common
// line). The file gamma is applied while decoding and not kept in the bitmap.
const Registrar kPngInfo(InfoSection([](KXBITMAP *dib, KESTRIX_FORMAT fif, const InfoOptions &) {
  if (fif != KXF_PNG) return;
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
