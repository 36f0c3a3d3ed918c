// kestrix info --meta and kestrix meta: a bitmap's tags as text and JSON.
#include "Kestrix.h"
#include "Cli.h"

#include <algorithm>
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
// trailing blanks go, and a long value (the raw Exif block as numbers) is cut; `kestrix meta`
// and --json give it whole.
std::string oneLine(const std::string &text, bool cut = true) {
  const size_t kMaxShown = 160;
  std::string s = toUtf8(text);
  if (cut && s.size() > kMaxShown) s = s.substr(0, kMaxShown) + "...";
  for (char &c : s)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Byte-valued tags (maker-note records, the raw Exif block) are mostly binary: their plain
// text rendering would put raw bytes on the terminal, or stop at a leading NUL and show
// nothing. Those show their size and leading bytes; interpreted values keep their text.
std::string shownValue(KESTRIX_MDMODEL model, KXTAG *tag, bool cut = true) {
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
  if (!binary) return oneLine(text ? text : "", cut);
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

struct TagRow {
  std::string model, key, value;
};

// Every tag of every model; an XMP packet gives its size and then one row per property.
std::vector<TagRow> allTags(KXBITMAP *dib, bool cut) {
  std::vector<TagRow> rows;
  for (const ModelName &m : kModels) {
    KXTAG *tag = nullptr;
    KXMETADATAFIND *find = Kestrix_FindFirstMetadata(m.model, dib, &tag);
    if (!find) continue;
    do {
      const char *key = Kestrix_GetTagKey(tag);
      if (m.model == KXMD_XMP && Kestrix_GetTagType(tag) == KXDT_ASCII && Kestrix_GetTagValue(tag)) {
        rows.push_back({m.name, key ? key : "", std::to_string(Kestrix_GetTagLength(tag)) + " bytes"});
        const char *v = static_cast<const char *>(Kestrix_GetTagValue(tag));
        for (const auto &p : xmpProperties(std::string(v, strnlen(v, Kestrix_GetTagLength(tag)))))
          rows.push_back({"xmp", p.first, oneLine(p.second, cut)});
        continue;
      }
      rows.push_back({m.name, key ? key : "", shownValue(m.model, tag, cut)});
    } while (Kestrix_FindNextMetadata(find, &tag));
    Kestrix_FindCloseMetadata(find);
  }
  return rows;
}

void metaSection(const Context &ctx, FileJob &, KXBITMAP *dib, std::vector<std::string> &lines,
                 std::vector<std::string> &json) {
  if (!ctx.has("meta")) return;
  const std::vector<TagRow> rows = allTags(dib, !ctx.json());
  if (ctx.json()) {
    std::string a = "\"metadata\": [";
    for (size_t i = 0; i < rows.size(); ++i)
      a += std::string(i ? ", " : "") + "{\"model\": " + jsonString(rows[i].model) + ", \"key\": " +
           jsonString(rows[i].key) + ", \"value\": " + jsonString(rows[i].value) + "}";
    json.push_back(a + "]");
    return;
  }
  // Columns padded to the widest model and key, so people can read down them.
  size_t mw = 0, kw = 0;
  for (const TagRow &r : rows) mw = std::max(mw, r.model.size()), kw = std::max(kw, r.key.size());
  lines.push_back("  metadata:     " + std::to_string(rows.size()) + " entries\n");
  for (const TagRow &r : rows) {
    std::string l = "    " + r.model + std::string(mw - r.model.size() + 2, ' ') + r.key;
    l += r.value.empty() ? "" : std::string(kw - r.key.size() + 2, ' ') + r.value;
    lines.push_back(l + "\n");
  }
}

// Models `meta` searches when none is named, most asked-for first.
const KESTRIX_MDMODEL kSearchOrder[] = {KXMD_EXIF_MAIN, KXMD_EXIF_EXIF,    KXMD_EXIF_GPS, KXMD_EXIF_INTEROP,
                                        KXMD_IPTC,      KXMD_COMMENTS,     KXMD_XMP,      KXMD_EXIF_MAKERNOTE,
                                        KXMD_GEOTIFF,   KXMD_ANIMATION,    KXMD_CUSTOM};

std::string modelName(KESTRIX_MDMODEL model) {
  for (const ModelName &m : kModels)
    if (m.model == model) return m.name;
  return "?";
}

// The value of key in the models searched, whole; XMP properties count as XMP tags.
bool findValue(KXBITMAP *dib, const std::vector<KESTRIX_MDMODEL> &models, const std::string &key,
               std::string *value, std::string *model) {
  for (KESTRIX_MDMODEL m : models) {
    KXTAG *tag = nullptr;
    if (Kestrix_GetMetadata(m, dib, key.c_str(), &tag) && tag) {
      const char *text = Kestrix_TagToString(m, tag, nullptr);
      *value = toUtf8(text ? text : "");
      *model = modelName(m);
      return true;
    }
    if (m != KXMD_XMP) continue;
    for (const TagRow &r : allTags(dib, false))
      if (r.model == "xmp" && r.key == key && r.key != "XMLPacket") {
        *value = r.value;
        *model = "xmp";
        return true;
      }
  }
  return false;
}

void showTag(const Context &ctx, FileJob &job) {
  Bitmap dib = loadImage(job, LOAD_NOPIXELS);
  const std::vector<KESTRIX_MDMODEL> models =
      ctx.has("model") ? modelsByName(ctx.value("model"))
                       : std::vector<KESTRIX_MDMODEL>(std::begin(kSearchOrder), std::end(kSearchOrder));
  const Args keys = ctx.values("key");
  std::string json;
  std::string text;
  std::vector<std::string> missing;
  for (const std::string &key : keys) {
    std::string value, model;
    if (!findValue(dib.get(), models, key, &value, &model)) {
      missing.push_back(key);
      continue;
    }
    json += (json.empty() ? "" : ", ") + jsonString(key) + ": " + jsonString(value);
    // One file and one key print the bare value, for scripts; otherwise rows say what each is.
    const bool bare = keys.size() == 1 && ctx.inputs.size() == 1 && job.input == ctx.inputs[0];
    text += bare ? value + "\n" : job.name() + "\t" + key + "\t" + value + "\n";
  }
  job.out = ctx.json() ? "{\"file\": " + jsonString(job.name()) + ", \"tags\": {" + json + "}}" : text;
  if (!missing.empty()) {
    std::string list;
    for (const std::string &k : missing) list += (list.empty() ? "'" : ", '") + k + "'";
    job.fail("no tag " + list + (ctx.has("model") ? " in model " + ctx.value("model") : ""));
  }
}

Command metaCommand() {
  Command c;
  c.name = "meta";
  c.summary = "print metadata tags (Exif, IPTC, XMP, text) of files";
  c.description = "Prints the value of each --key in every INPUT, as text. Without --model the\n"
                  "key is looked up in Exif, GPS, interoperability, IPTC, comments, XMP properties\n"
                  "(dc:title, xmp:Rating, ...), maker notes and the rest, in that order. One file\n"
                  "and one key print the bare value; otherwise each line is FILE<TAB>KEY<TAB>VALUE.\n"
                  "A file without a key fails (exit status 1). MODEL is one of: " + modelList() + ".";
  c.examples = {"kestrix meta --key Model photo.jpg", "kestrix meta -k DateTimeOriginal -k Model *.jpg",
                "kestrix meta --model xmp --key dc:title photo.jpg", "kestrix meta --json --key Make camera/"};
  c.shape = Shape::Reports;
  c.json = true;
  c.options = {{"key", 'k', "KEY", "the tag to print (may be given several times)"},
               {"model", 'm', "MODEL", "look only in this metadata model",
                [](const std::string &v) {
                  if (modelsByName(v).empty())
                    throw UsageError("unknown model '" + v + "' (one of: " + modelList() + ")");
                }},
               {"json", 0, "", "one JSON array, an object per file"}};
  c.groups = {kBatchGroup};
  c.prepare = [](Context &ctx) {
    if (!ctx.has("key")) throw UsageError("meta needs --key KEY (kestrix meta --help)");
  };
  c.file = showTag;
  return c;
}

const Registrar kMetaCommand(metaCommand());
const InfoRegistrar kMetaSection(InfoSection{metaSection});

}  // namespace
