// kestrix formats: the registered formats with their extensions and abilities.
#include "Kestrix.h"
#include "Cli.h"

#include <cstdio>
#include <string>

namespace {

using namespace cli;

// Prints straight to stdout, either a JSON array or an aligned table, and returns 0 in both cases;
// a stray word throws UsageError before anything is printed. A format's id is its index, running
// from 0 to the library's count less one.
int listFormats(Context &ctx, const Args &words) {
  if (!words.empty()) throw UsageError("formats takes no arguments");
  if (ctx.json()) {
    std::printf("[\n");
    for (int fif = 0; fif < Kestrix_GetKXFCount(); ++fif) {
      const char *mime = Kestrix_GetKXFMimeType(fif);
      const char *ext = Kestrix_GetKXFExtensionList(fif);
      std::string list;
      std::string e = ext ? ext : "";
      size_t from = 0;
      // Splits the comma-separated list into JSON strings. For "jpg,jpeg", find gives 3, "jpg" is
      // added and from becomes 4; the next find gives npos, substr clamps that length to the end
      // and "jpeg" closes the loop. An empty list skips the loop and prints as [].
      while (!e.empty() && from <= e.size()) {
        const size_t comma = e.find(',', from);
        list += (list.empty() ? "" : ", ") + jsonString(e.substr(from, comma - from));
        if (comma == std::string::npos) break;
        from = comma + 1;
      }
      // A missing MIME type becomes null, a missing description an empty string. The last %s adds
      // a comma after every object but the last, as JSON requires.
      std::printf("  {\"id\": %d, \"name\": %s, \"description\": %s, \"mime\": %s, \"extensions\": [%s], "
                  "\"read\": %s, \"write\": %s, \"header_only\": %s}%s\n",
                  fif, jsonString(Kestrix_GetFormatFromKXF(fif)).c_str(),
                  jsonString(Kestrix_GetKXFDescription(fif) ? Kestrix_GetKXFDescription(fif) : "").c_str(),
                  mime ? jsonString(mime).c_str() : "null", list.c_str(),
                  Kestrix_KXFSupportsReading(fif) ? "true" : "false",
                  Kestrix_KXFSupportsWriting(fif) ? "true" : "false",
                  Kestrix_KXFSupportsNoPixels(fif) ? "true" : "false",
                  fif + 1 < Kestrix_GetKXFCount() ? "," : "");
    }
    std::printf("]\n");
    return 0;
  }
  // The widths must match those of the rows below. Extensions come last because their list has no
  // fixed length.
  std::printf("%-3s %-7s %-4s %-5s %-34s %-26s %s\n", "id", "name", "read", "write", "description", "mime",
              "extensions");
  for (int fif = 0; fif < Kestrix_GetKXFCount(); ++fif) {
    const char *mime = Kestrix_GetKXFMimeType(fif);
    const char *ext = Kestrix_GetKXFExtensionList(fif);
    const char *desc = Kestrix_GetKXFDescription(fif);
    std::printf("%-3d %-7s %-4s %-5s %-34s %-26s %s\n", fif, Kestrix_GetFormatFromKXF(fif),
                Kestrix_KXFSupportsReading(fif) ? "yes" : "-", Kestrix_KXFSupportsWriting(fif) ? "yes" : "-",
                desc ? desc : "", mime ? mime : "", ext ? ext : "");
  }
  return 0;
}

Command formatsCommand() {
  Command c;
  c.name = "formats";
  c.summary = "list the formats with their extensions and what is read and written";
  c.description = "Lists every registered format: id, name, read and write support, description,\n"
                  "MIME type and the whole list of file name extensions.";
  c.examples = {"kestrix formats", "kestrix formats --json"};
  c.shape = Shape::Plain;
  c.options = {{"json", 0, "", "one JSON array, an object per format"}};
  c.plain = listFormats;
  return c;
}

const Registrar kFormats(formatsCommand());

}  // namespace
