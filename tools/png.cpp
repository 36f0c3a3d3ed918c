// PNG options of `convert` and the PNG lines of `info`.
#include "Cli.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace cli;

// --compression is shared with other formats' writers: PNG adds its meaning.
const Registrar kCompression(kSaveGroup, Option{"compression", 0, "LEVEL", "output compression", nullptr,
                                                Option::Save});
const CodecRegistrar kPngCompression(
    kSaveGroup, "compression",
    Codec{KXF_PNG,
          [](int flags, const std::string &value) {
            const long level = std::stol(value);
            flags &= ~(PNG_SAVE_ZLIB_LEVEL_MASK | PNG_SAVE_NO_COMPRESSION);
            return flags | (level == 0 ? PNG_SAVE_NO_COMPRESSION : static_cast<int>(level));
          },
          [](const std::string &value) { parseInteger("--compression for PNG", value, 0, 9); },
          "PNG: zlib level 0 (stored) to 9 (smallest)"});

const Registrar kInterlace(kSaveGroup, Option{"interlace", 0, "", "PNG output: Adam7 interlacing", nullptr,
                                              Option::Save,
                                              {Codec{KXF_PNG, [](int flags, const std::string &) {
                                                       return flags | PNG_SAVE_INTERLACED;
                                                     }}}});

uint32_t bigEndian32(const unsigned char *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The gAMA value of a PNG file, found among the chunks before the image data.
// The bitmap does not keep it, so it is read from the file itself.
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

// Text chunks, XMP and the file gamma (the ICC size is a common line). tEXt
// is Latin-1 and iTXt UTF-8; both print as UTF-8.
const InfoRegistrar kPngInfo(InfoSection{[](const Context &, FileJob &job, KXBITMAP *dib,
                                            std::vector<std::string> &lines, std::vector<std::string> &json) {
  if (job.inputFormat != KXF_PNG) return;
  double gamma = 0;
  const bool hasGamma = job.input != "-" && fileGamma(job.input, &gamma);
  char buf[96];
  std::snprintf(buf, sizeof buf, "  gamma:        %.5f (gAMA)\n", gamma);
  lines.push_back(hasGamma ? buf : "  gamma:        none\n");
  std::snprintf(buf, sizeof buf, "\"gamma\": %.5f", gamma);
  json.push_back(hasGamma ? buf : "\"gamma\": null");
  KXTAG *tag = nullptr;
  std::string texts;
  if (KXMETADATAFIND *find = Kestrix_FindFirstMetadata(KXMD_COMMENTS, dib, &tag)) {
    do {
      const char *value = static_cast<const char *>(Kestrix_GetTagValue(tag));
      std::string text = value ? std::string(value, strnlen(value, Kestrix_GetTagLength(tag))) : std::string();
      const char *key = Kestrix_GetTagKey(tag);
      lines.push_back("  text:         " + toUtf8(key ? key : "") + ": " + toUtf8(text) + "\n");
      texts += (texts.empty() ? "" : ", ") + jsonString(key ? key : "") + ": " + jsonString(text);
    } while (Kestrix_FindNextMetadata(find, &tag));
    Kestrix_FindCloseMetadata(find);
  }
  json.push_back("\"text\": {" + texts + "}");
  if (Kestrix_GetMetadata(KXMD_XMP, dib, "XMLPacket", &tag) && tag) {
    lines.push_back("  XMP packet:   " + std::to_string(Kestrix_GetTagLength(tag)) + " bytes\n");
    json.push_back("\"xmp_bytes\": " + std::to_string(Kestrix_GetTagLength(tag)));
  }
}});

}  // namespace
