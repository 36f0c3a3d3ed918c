// kestrix info: what each file holds, from its header unless --decode asks
// for the pixels too; text for people, --json for scripts.
#include "Kestrix.h"
#include "Cli.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace cli;

// The value indexes the table, so the names must stay in the enum's order: 2 gives "UINT16". A
// type added after KXT_RGBAF needs both a new entry and a higher bound; anything outside the range
// gives "?" instead of reading past the table.
const char *typeName(KESTRIX_TYPE t) {
  static const char *names[] = {"UNKNOWN", "BITMAP", "UINT16", "INT16", "UINT32", "INT32", "FLOAT",
                                "DOUBLE",  "COMPLEX", "RGB16", "RGBA16", "RGBF",  "RGBAF"};
  return (t >= 0 && t <= KXT_RGBAF) ? names[t] : "?";
}

const char *colourTypeName(KESTRIX_COLOR_TYPE c) {
  static const char *names[] = {"MINISWHITE", "MINISBLACK", "RGB", "PALETTE", "RGBALPHA", "CMYK"};
  return (c >= 0 && c <= KXC_CMYK) ? names[c] : "?";
}

// Pads the label and its colon to 13 characters, with two spaces before and one after, so each
// value starts after 16 characters when the label fits. snprintf cuts a label too long for buf,
// while the value is a string and keeps its full length.
std::string line(const std::string &label, const std::string &value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "  %-13s ", (label + ":").c_str());
  return buf + value + "\n";
}

// Loads the image once, gathers every value first, then fills job.out with either a JSON object or
// text, printing nothing itself.
void showInfo(const Context &ctx, FileJob &job) {
  const bool decode = ctx.has("decode");
  KESTRIX_FORMAT fif = KXF_UNKNOWN;
  Bitmap dib = loadImage(job, decode ? 0 : LOAD_NOPIXELS, &fif);
  KXBITMAP *d = dib.get();
  // Standard input has no name to judge by, so "-" counts as unknown and no mismatch is reported.
  const KESTRIX_FORMAT byName = job.input == "-" ? KXF_UNKNOWN : Kestrix_GetKXFFromFilename(job.input.c_str());
  // Asked of the bitmap, not taken from the option, since a format that cannot stop at the header
  // may bring its pixels anyway.
  const bool decoded = Kestrix_HasPixels(d);
  const unsigned w = Kestrix_GetWidth(d), h = Kestrix_GetHeight(d), bpp = Kestrix_GetBPP(d);
  const unsigned dx = Kestrix_GetDotsPerMeterX(d), dy = Kestrix_GetDotsPerMeterY(d);
  const KESTRIX_TYPE type = Kestrix_GetImageType(d);
  const KESTRIX_COLOR_TYPE colour = Kestrix_GetColorType(d);
  const bool transparent = Kestrix_IsTransparent(d);
  const unsigned tcount = Kestrix_GetTransparencyCount(d);
  const unsigned icc = Kestrix_GetICCProfile(d)->size;
  // Whether 32 bits carry alpha is read from the pixels, which a header-only load lacks.
  const bool alphaUnknown = !decoded && bpp == 32 && type == KXT_BITMAP && colour != KXC_CMYK;
  std::vector<std::string> lines, json;
  // Sections fill both lists before the output form is chosen. Each json entry must be a complete
  // member, key and value, without a comma: the code below puts ", " before it.
  for (const InfoSection &s : infoSections()) s.add(ctx, job, d, lines, json);

  if (ctx.json()) {
    // Holds only numbers and short fixed names, so its length is bounded; the file name, which can
    // be long, goes into the string o instead.
    char buf[512];
    // Dots per metre times 0.0254 gives dots per inch: 11811 comes out as 300. The temporary
    // string behind c_str() lives until snprintf has returned.
    std::snprintf(buf, sizeof buf,
                  "\"width\": %u, \"height\": %u, \"bpp\": %u, \"type\": \"%s\", \"colour_type\": %s, "
                  "\"dots_per_metre\": [%u, %u], \"dpi\": [%.0f, %.0f], \"transparent\": %s, "
                  "\"transparency_count\": %u, \"icc_bytes\": %u, \"decoded\": %s",
                  w, h, bpp, typeName(type),
                  alphaUnknown ? "null" : ("\"" + std::string(colourTypeName(colour)) + "\"").c_str(), dx, dy,
                  dx * 0.0254, dy * 0.0254, alphaUnknown ? "null" : transparent ? "true" : "false", tcount, icc,
                  decoded ? "true" : "false");
    std::string o = "{\"file\": " + jsonString(job.name()) + ", \"format\": " + jsonString(formatName(fif)) +
                    ", \"format_by_name\": " + (byName >= 0 ? jsonString(formatName(byName)) : "null") + ", " + buf;
    for (const std::string &m : json) o += ", " + m;
    job.out = o + "}";
    return;
  }
  std::string out = job.name() + "\n";
  std::string f = formatName(fif) + " (by content)";
  // Added only when the name points to a known format other than the one found.
  if (byName >= 0 && byName != fif) f += ", but the name says " + formatName(byName);
  out += line("format", f);
  out += line("size", std::to_string(w) + " x " + std::to_string(h));
  out += line("depth", std::to_string(bpp) + " bits");
  out += line("type", typeName(type));
  out += line("colour type", alphaUnknown ? "RGB or RGBALPHA (--decode tells)" : colourTypeName(colour));
  char res[96];
  std::snprintf(res, sizeof res, "%u x %u dots per metre (%.0f x %.0f dpi)", dx, dy, dx * 0.0254, dy * 0.0254);
  out += line("resolution", res);
  out += line("transparent", alphaUnknown ? std::string("not known from the header (--decode tells)")
                                          : std::string(transparent ? "yes" : "no") + " (" + std::to_string(tcount) +
                                                " table entries)");
  out += line("ICC profile", std::to_string(icc) + " bytes");
  out += line("pixels", decoded ? "decoded" : "not decoded (header only; --decode reads them)");
  for (const std::string &l : lines) out += l;
  job.out = out;
}

Command infoCommand() {
  Command c;
  c.name = "info";
  c.summary = "describe image files (header only unless --decode)";
  c.description = "Shows each file's format (by content, and by name when that differs), size,\n"
                  "depth, pixel type, colour type, resolution, transparency and ICC profile size.\n"
                  "Only the header is read where the format allows it, so huge or damaged files\n"
                  "answer at once; --decode reads the pixels too, which checks them.";
  c.examples = {"kestrix info photo.jpg", "kestrix info --decode *.png", "kestrix info --meta --json photo.jpg",
                "kestrix info - < picture.bmp"};
  c.shape = Shape::Reports;
  c.json = true;
  c.options = {{"decode", 0, "", "decode the pixels too (finds damaged image data)"},
               {"meta", 0, "", "also list every tag of every metadata model"},
               {"json", 0, "", "one JSON array, an object per file"}};
  c.groups = {kLoadGroup, kBatchGroup};
  c.file = showInfo;
  return c;
}

const Registrar kInfo(infoCommand());

}  // namespace
