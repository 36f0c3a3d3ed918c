// TIFF options of `convert` and the TIFF lines of `info`.
#include "Cli.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace cli;

// Gives the shared --compression option its TIFF meaning, adds --cmyk, and reports TIFF details
// for `info`. Option values become save flags: a scheme name is checked through schemeFlag, then
// replaces whatever scheme bits were set before. The report adds each fact twice, as a text line
// and as a JSON member, and leaves other input formats alone.
struct Scheme {
  const char *name;
  int flag;
};
const Scheme kSchemes[] = {{"none", TIFF_SAVE_NONE},         {"lzw", TIFF_SAVE_LZW},
                           {"deflate", TIFF_SAVE_DEFLATE},   {"adobe-deflate", TIFF_SAVE_ADOBE_DEFLATE},
                           {"packbits", TIFF_SAVE_PACKBITS}, {"g3", TIFF_SAVE_CCITT_G3},
                           {"g4", TIFF_SAVE_CCITT_G4},       {"jpeg", TIFF_SAVE_JPEG},
                           {"logluv", TIFF_SAVE_LOGLUV}};

// Gives -1 for an unknown name. All bits of -1 are set, so the value must pass the check in
// kTiffCompression before it is combined with other flags.
int schemeFlag(const std::string &value) {
  for (const Scheme &s : kSchemes)
    if (value == s.name) return s.flag;
  return -1;
}

// Must cover the flag of each kSchemes entry, or an earlier scheme would survive next to the new
// one.
const int kAllSchemes = TIFF_SAVE_NONE | TIFF_SAVE_LZW | TIFF_SAVE_DEFLATE | TIFF_SAVE_ADOBE_DEFLATE |
                        TIFF_SAVE_PACKBITS | TIFF_SAVE_CCITT_G3 | TIFF_SAVE_CCITT_G4 | TIFF_SAVE_JPEG |
                        TIFF_SAVE_LOGLUV;

// The same option takes a number for PNG, so "6" is accepted there and refused here. Flag bits
// outside kAllSchemes pass through unchanged.
const CodecRegistrar kTiffCompression(
    kSaveGroup, "compression",
    Codec{KXF_TIFF,
          [](int flags, const std::string &value) { return (flags & ~kAllSchemes) | schemeFlag(value); },
          [](const std::string &value) {
            if (schemeFlag(value) < 0) {
              throw UsageError("--compression for TIFF: '" + value +
                               "' is none of none, lzw, deflate, adobe-deflate, packbits, g3, g4, jpeg, logluv");
            }
          },
          "TIFF: none, lzw, deflate, adobe-deflate, packbits, g3, g4 (1-bit), jpeg, logluv (RGBF)"});

const Registrar kTiffCmyk(kSaveGroup, Option{"cmyk", 0, "", "TIFF output: 32-bit and RGBA16 as separated CMYK",
                                             nullptr, Option::Save,
                                             {Codec{KXF_TIFF, [](int flags, const std::string &) {
                                                      return flags | TIFF_SAVE_CMYK;
                                                    }}}});

// A missing tag and a tag without text both give "". The text is copied into the returned string,
// so a later call cannot disturb an earlier result.
std::string tagText(KESTRIX_MDMODEL model, KXBITMAP *dib, const char *key) {
  KXTAG *tag = nullptr;
  if (!Kestrix_GetMetadata(model, dib, key, &tag) || !tag) return "";
  const char *text = Kestrix_TagToString(model, tag, nullptr);
  return text ? text : "";
}

// Pages, compression and photometric of the first page, and the GeoTIFF keys.
const InfoRegistrar kTiffInfo(InfoSection{[](const Context &, FileJob &job, KXBITMAP *dib,
                                             std::vector<std::string> &lines, std::vector<std::string> &json) {
  if (job.inputFormat != KXF_TIFF) return;
  // -1 stands for not known, shown as null in JSON. It remains for standard input, which has no
  // path to open again, and when the document cannot be opened.
  int pages = -1;
  if (job.input != "-") {
    if (KXMULTIBITMAP *doc = Kestrix_OpenMultiBitmap(KXF_TIFF, job.input.c_str(), FALSE, TRUE, FALSE, 0)) {
      pages = Kestrix_GetPageCount(doc);
      Kestrix_CloseMultiBitmap(doc, 0);
    }
  }
  const std::string compression = tagText(KXMD_EXIF_MAIN, dib, "Compression");
  const std::string photometric = tagText(KXMD_EXIF_MAIN, dib, "PhotometricInterpretation");
  lines.push_back("  pages:        " + (pages >= 0 ? std::to_string(pages) : std::string("not known")) + "\n");
  lines.push_back("  compression:  " + (compression.empty() ? std::string("none given") : compression) + "\n");
  lines.push_back("  photometric:  " + (photometric.empty() ? std::string("none given") : photometric) + "\n");
  json.push_back("\"pages\": " + (pages >= 0 ? std::to_string(pages) : std::string("null")));
  json.push_back("\"compression\": " + jsonString(compression));
  json.push_back("\"photometric\": " + jsonString(photometric));
  std::string keys;
  KXTAG *tag = nullptr;
  // The first call already fills tag, hence the do loop. With no GeoTIFF keys the handle is null,
  // nothing needs closing, and the JSON still gets an empty object.
  if (KXMETADATAFIND *find = Kestrix_FindFirstMetadata(KXMD_GEOTIFF, dib, &tag)) {
    do {
      const char *key = Kestrix_GetTagKey(tag);
      const char *text = Kestrix_TagToString(KXMD_GEOTIFF, tag, nullptr);
      lines.push_back(std::string("  GeoTIFF:      ") + (key ? key : "") + ": " + (text ? text : "") + "\n");
      keys += (keys.empty() ? "" : ", ") + jsonString(key ? key : "") + ": " + jsonString(text ? text : "");
    } while (Kestrix_FindNextMetadata(find, &tag));
    Kestrix_FindCloseMetadata(find);
  }
  json.push_back("\"geotiff\": {" + keys + "}");
}});

}  // namespace
