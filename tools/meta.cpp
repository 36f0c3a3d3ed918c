// kestrix info --meta and kestrix meta: a bitmap's tags as text.
#include "Kestrix.h"
#include "Cli.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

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

// "exif" names both Exif directories, as a photographer thinks of them: a key is looked up
// in the primary directory (Make, Model) and then in the private one (ExposureTime).
const char *const kExifAlias = "exif";

std::string modelList() {
  std::string list = kExifAlias;
  for (const ModelName &m : kModels) list += ", " + std::string(m.name);
  return list;
}

// The models a name on the command line searches, in order; empty for an unknown name.
std::vector<KESTRIX_MDMODEL> modelsByName(const std::string &name) {
  if (name == kExifAlias) return {KXMD_EXIF_MAIN, KXMD_EXIF_EXIF};
  for (const ModelName &m : kModels)
    if (name == m.name) return {m.model};
  return {};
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

// Byte-valued tags (maker-note records, the raw Exif block) are mostly binary: their plain
// text rendering would put raw bytes on the terminal, or stop at a leading NUL and show
// nothing. Those show their size and leading bytes; interpreted values keep their text.
std::string shownValue(KESTRIX_MDMODEL model, KXTAG *tag) {
  const char *text = Kestrix_TagToString(model, tag, nullptr);
  const WORD type = Kestrix_GetTagType(tag);
  const DWORD length = Kestrix_GetTagLength(tag);
  const BYTE *value = static_cast<const BYTE *>(Kestrix_GetTagValue(tag));
  bool binary = model == KXMD_EXIF_RAW;
  if (!binary && value && text &&
      (type == KXDT_BYTE || type == KXDT_SBYTE || type == KXDT_UNDEFINED)) {
    const size_t shown = std::strlen(text);
    const bool plain = shown <= length && std::memcmp(text, value, shown) == 0;
    DWORD used = length;
    while (used > 0 && value[used - 1] == 0) --used;
    binary = plain && used == 0 && length > 0;  // all NULs would show as nothing
    for (DWORD i = 0; plain && i < used && !binary; ++i) {
      binary = value[i] < 0x20 || value[i] >= 0x7F;
    }
  }
  if (!binary) return oneLine(text);
  std::string s = std::to_string(length) + " bytes:";
  const DWORD kShown = 16;
  for (DWORD i = 0; value && i < length && i < kShown; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, " %02x", value[i]);
    s += hex;
  }
  return length > kShown ? s + " ..." : s;
}

bool xmpStructural(const std::string &name) {
  for (const char *prefix : {"xmlns", "rdf:", "xml:", "x:"}) {
    if (name.compare(0, std::strlen(prefix), prefix) == 0) return true;
  }
  return false;
}

// The properties of an XMP packet as name and value: attributes of its elements and the text
// of leaf elements (a list item's text goes under the property that holds the list). A light
// scan, not a parser: enough to show what a packet says on one line per property.
std::vector<std::pair<std::string, std::string>> xmpProperties(const std::string &x) {
  struct Open {
    std::string name;
    size_t textFrom;
    bool hasChild;
  };
  std::vector<Open> open;
  std::vector<std::pair<std::string, std::string>> out;
  size_t p = 0;
  while ((p = x.find('<', p)) != std::string::npos) {
    if (x.compare(p, 4, "<!--") == 0) {
      p = x.find("-->", p);
      if (p == std::string::npos) break;
      continue;
    }
    if (p + 1 < x.size() && (x[p + 1] == '?' || x[p + 1] == '!')) {
      p = x.find('>', p);
      if (p == std::string::npos) break;
      continue;
    }
    if (p + 1 < x.size() && x[p + 1] == '/') {
      size_t end = x.find('>', p);
      if (end == std::string::npos) break;
      if (!open.empty()) {
        const Open &o = open.back();
        std::string text = x.substr(o.textFrom, p - o.textFrom);
        size_t a = text.find_first_not_of(" \t\r\n"), b = text.find_last_not_of(" \t\r\n");
        if (!o.hasChild && a != std::string::npos) {
          std::string owner = o.name;
          for (size_t i = open.size(); i-- > 0 && xmpStructural(owner);) owner = open[i].name;
          if (!xmpStructural(owner)) out.emplace_back(owner, text.substr(a, b - a + 1));
        }
        open.pop_back();
      }
      p = end;
      continue;
    }
    if (!open.empty()) open.back().hasChild = true;
    size_t q = p + 1;
    while (q < x.size() && !std::isspace(static_cast<unsigned char>(x[q])) && x[q] != '>' &&
           x[q] != '/') {
      ++q;
    }
    std::string name = x.substr(p + 1, q - p - 1);
    // Attributes up to the end of the tag.
    for (;;) {
      while (q < x.size() && std::isspace(static_cast<unsigned char>(x[q]))) ++q;
      if (q >= x.size() || x[q] == '>' || x[q] == '/') break;
      size_t eq = x.find('=', q);
      if (eq == std::string::npos || eq + 1 >= x.size()) return out;
      char quote = x[eq + 1];
      size_t close = x.find(quote, eq + 2);
      if ((quote != '"' && quote != '\'') || close == std::string::npos) return out;
      std::string attr = x.substr(q, eq - q);
      if (!xmpStructural(attr)) out.emplace_back(attr, x.substr(eq + 2, close - eq - 2));
      q = close + 1;
    }
    if (q >= x.size()) break;
    if (x[q] == '/') {
      p = q;
      continue;  // empty element
    }
    open.push_back({name, q + 1, false});
    p = q;
  }
  return out;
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
      if (m.model == KXMD_XMP && Kestrix_GetTagType(tag) == KXDT_ASCII && Kestrix_GetTagValue(tag)) {
        // The packet's size, then one line per property instead of the raw text.
        std::printf("    %s  %s  %u bytes\n", m.name, key ? key : "", Kestrix_GetTagLength(tag));
        for (const auto &property :
             xmpProperties(static_cast<const char *>(Kestrix_GetTagValue(tag)))) {
          std::printf("      %s  %s\n", property.first.c_str(),
                      oneLine(property.second.c_str()).c_str());
        }
        continue;
      }
      std::printf("    %s  %s  %s\n", m.name, key ? key : "", shownValue(m.model, tag).c_str());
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
  const std::vector<KESTRIX_MDMODEL> models = modelsByName(modelText);
  if (models.empty())
    return fail("unknown model '" + modelText + "' (one of: " + modelList() + ")");

  KXBITMAP *dib = loadFile(file, 0);
  if (!dib) return 1;
  KXTAG *tag = nullptr;
  int status = 0;
  KESTRIX_MDMODEL found = KXMD_NODATA;
  for (KESTRIX_MDMODEL model : models) {
    if (Kestrix_GetMetadata(model, dib, key.c_str(), &tag) && tag) {
      found = model;
      break;
    }
  }
  if (found != KXMD_NODATA) {
    const char *text = Kestrix_TagToString(found, tag, nullptr);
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
