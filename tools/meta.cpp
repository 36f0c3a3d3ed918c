// kestrix info --meta and kestrix meta: a bitmap's tags as text.
#include "Kestrix.h"
#include "Cli.h"

#include <cstdio>
#include <string>

namespace {

using namespace cli;

struct ModelName {
  KESTRIX_MDMODEL model;
  const char *name;
};

const ModelName kModels[] = {
    {KXMD_COMMENTS, "comments"},   {KXMD_EXIF_MAIN, "exif-main"},
    {KXMD_EXIF_EXIF, "exif-exif"}, {KXMD_EXIF_GPS, "gps"},
    {KXMD_EXIF_MAKERNOTE, "makernote"}, {KXMD_EXIF_INTEROP, "interop"},
    {KXMD_IPTC, "iptc"},           {KXMD_XMP, "xmp"},
    {KXMD_GEOTIFF, "geotiff"},     {KXMD_ANIMATION, "animation"},
    {KXMD_CUSTOM, "custom"},       {KXMD_EXIF_RAW, "exif-raw"},
};

std::string modelList() {
  std::string list;
  for (const ModelName &m : kModels) list += (list.empty() ? "" : ", ") + std::string(m.name);
  return list;
}

bool modelByName(const std::string &name, KESTRIX_MDMODEL *out) {
  for (const ModelName &m : kModels)
    if (name == m.name) {
      *out = m.model;
      return true;
    }
  return false;
}

// One listing line per tag: control characters (an XMP packet's line breaks) become blanks,
// and a long value (the raw Exif block as numbers) is cut; `kestrix meta` prints it whole.
std::string oneLine(const char *text) {
  const size_t kMaxShown = 160;
  std::string s = text ? text : "";
  if (s.size() > kMaxShown) s = s.substr(0, kMaxShown) + "...";
  for (char &c : s)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return s;
}

void printAllTags(KXBITMAP *dib, KESTRIX_FORMAT, const InfoOptions &options) {
  if (!options.meta) return;
  unsigned total = 0;
  for (const ModelName &m : kModels) total += Kestrix_GetMetadataCount(m.model, dib);
  std::printf("  metadata:    %u tags\n", total);
  for (const ModelName &m : kModels) {
    KXTAG *tag = nullptr;
    KXMETADATAFIND *find = Kestrix_FindFirstMetadata(m.model, dib, &tag);
    if (!find) continue;
    do {
      const char *key = Kestrix_GetTagKey(tag);
      std::printf("    %s  %s  %s\n", m.name, key ? key : "",
                  oneLine(Kestrix_TagToString(m.model, tag, nullptr)).c_str());
    } while (Kestrix_FindNextMetadata(find, &tag));
    Kestrix_FindCloseMetadata(find);
  }
}

int cmdMeta(const Args &args) {
  const char *usage =
      "usage: kestrix meta FILE --model MODEL --key KEY\n"
      "  Prints the value of one tag as text; exits with 1 when the file has no such tag.";
  if (wantsHelp(args)) {
    std::printf("%s\n  MODEL is one of: %s\n", usage, modelList().c_str());
    return 0;
  }
  std::string file, modelText, key;
  bool haveModel = false, haveKey = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    if (a == "--model" || a == "--key") {
      if (i + 1 >= args.size()) return fail(a + " needs a value");
      (a == "--model" ? modelText : key) = args[++i];
      (a == "--model" ? haveModel : haveKey) = true;
    } else if (a.compare(0, 2, "--") == 0) {
      return fail("unknown option " + a);
    } else if (file.empty()) {
      file = a;
    } else {
      return fail("meta takes one FILE (kestrix meta --help)");
    }
  }
  if (file.empty() || !haveModel || !haveKey) return fail("meta needs FILE, --model and --key (kestrix meta --help)");
  KESTRIX_MDMODEL model = KXMD_NODATA;
  if (!modelByName(modelText, &model))
    return fail("unknown model '" + modelText + "' (one of: " + modelList() + ")");

  KXBITMAP *dib = loadFile(file, 0);
  if (!dib) return 1;
  KXTAG *tag = nullptr;
  int status = 0;
  if (Kestrix_GetMetadata(model, dib, key.c_str(), &tag) && tag) {
    const char *text = Kestrix_TagToString(model, tag, nullptr);
    std::printf("%s\n", text ? text : "");
  } else {
    status = fail(file + ": no tag '" + key + "' in model " + modelText);
  }
  Kestrix_Unload(dib);
  return status;
}

const Registrar kMetaOption(InfoOption{"--meta", "also list every tag of every metadata model",
                                       [](InfoOptions &o) { o.meta = true; }});
const Registrar kMetaSection{InfoSection(printAllTags)};
const Registrar kMetaCommand(Command{"meta", "print one metadata tag of a file as text", cmdMeta});

}  // namespace
