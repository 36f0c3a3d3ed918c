// kestrix pages, extract, append, delete-page: the pages of multi-page files
// (GIF frames, icon images), and the page list `info` shows for them.
#include "Kestrix.h"
#include "Cli.h"
#include "Pages.h"

#include <sys/stat.h>

#include <cstdio>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace cli;

// Drops the result of the close. Code that changes a document releases the handle and calls
// Kestrix_CloseMultiBitmap itself, as deletePage and gatherPages do, because a failed write shows
// up in that return value.
struct DocCloser {
  void operator()(KXMULTIBITMAP *m) const { Kestrix_CloseMultiBitmap(m, 0); }
};
using Document = std::unique_ptr<KXMULTIBITMAP, DocCloser>;

// stat follows symbolic links, so a link whose target is gone counts as absent. Any other stat
// failure, such as an unreadable directory, also gives false.
bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Format by content, else by name.
KESTRIX_FORMAT formatOf(const std::string &path) {
  // A file that is missing, or whose content is not recognised, falls through to its name; that is
  // how a new anim.gif gets its format before it exists.
  KESTRIX_FORMAT fif = exists(path) ? Kestrix_GetFileType(path.c_str(), 0) : KXF_UNKNOWN;
  return fif != KXF_UNKNOWN ? fif : Kestrix_GetKXFFromFilename(path.c_str());
}

// Throws Failure rather than returning an empty Document. A caller that already knows the format
// passes fif to avoid a second detection. With readOnly set, fresh has no effect and nothing is
// created.
Document openDocument(const std::string &path, bool readOnly, int flags = 0, KESTRIX_FORMAT fif = KXF_UNKNOWN,
                      bool fresh = false) {
  if (fif == KXF_UNKNOWN) fif = formatOf(path);
  if (fif == KXF_UNKNOWN) throw Failure(path + ": unknown format");
  const bool create = !readOnly && (fresh || !exists(path));
  // Checked before the open, so a target in a read-only format is refused without being touched.
  if (!readOnly && !Kestrix_KXFSupportsWriting(fif))
    throw Failure(path + ": " + formatName(fif) + " files cannot be written");
  Document doc(Kestrix_OpenMultiBitmap(fif, path.c_str(), create, readOnly, FALSE, flags));
  if (!doc) throw Failure(path + ": cannot be opened as a " + formatName(fif) + " document");
  return doc;
}

// Reads one value of an animation tag. T must have the size that type implies (DWORD for LONG,
// WORD for SHORT, BYTE for BYTE), since the bytes are copied as they are. On false, value keeps
// what the caller put there, so callers can preset a default.
template <typename T>
bool animationTag(KXBITMAP *dib, const char *key, WORD type, T &value) {
  KXTAG *tag = nullptr;
  if (!Kestrix_GetMetadata(KXMD_ANIMATION, dib, key, &tag) || Kestrix_GetTagType(tag) != type ||
      Kestrix_GetTagLength(tag) < sizeof(T))
    return false;
  std::memcpy(&value, Kestrix_GetTagValue(tag), sizeof(T));
  return true;
}

// A page that could not be locked keeps loaded false and zero sizes. frameTime means something
// only when timed is set, because 0 ms is also a time a file can hold.
struct PageInfo {
  bool loaded = false;
  unsigned width = 0, height = 0, bpp = 0;
  bool timed = false;
  DWORD frameTime = 0;
  BYTE disposal = 0;
};

// Adds an entry for unreadable pages too, so an index in the result is the page number in the
// document.
std::vector<PageInfo> describePages(KXMULTIBITMAP *doc) {
  std::vector<PageInfo> pages;
  for (int i = 0; i < Kestrix_GetPageCount(doc); ++i) {
    PageInfo p;
    if (KXBITMAP *page = Kestrix_LockPage(doc, i)) {
      p.loaded = true;
      p.width = Kestrix_GetWidth(page);
      p.height = Kestrix_GetHeight(page);
      p.bpp = Kestrix_GetBPP(page);
      // Only FrameTime decides whether a page is timed. The result for DisposalMethod is ignored
      // on purpose: without that tag, disposal stays 0.
      p.timed = animationTag(page, "FrameTime", KXDT_LONG, p.frameTime);
      animationTag(page, "DisposalMethod", KXDT_BYTE, p.disposal);
      // FALSE says the page was not changed. Each page is unlocked before the next is locked.
      Kestrix_UnlockPage(doc, page, FALSE);
    }
    pages.push_back(p);
  }
  return pages;
}

int listPages(Context &ctx, const Args &words) {
  if (words.size() != 1) throw UsageError("pages takes one FILE");
  Document doc = openDocument(words[0], true);
  // Every page is read before anything is printed, so a file that cannot be opened leaves no
  // half-written listing or JSON.
  std::vector<PageInfo> pages = describePages(doc.get());
  if (ctx.json()) {
    std::printf("{\"file\": %s, \"pages\": [", jsonString(words[0]).c_str());
    for (size_t i = 0; i < pages.size(); ++i) {
      const PageInfo &p = pages[i];
      std::printf("%s{\"width\": %u, \"height\": %u, \"bpp\": %u", i ? ", " : "", p.width, p.height, p.bpp);
      if (p.timed) std::printf(", \"frame_time_ms\": %u, \"disposal\": %u", p.frameTime, unsigned(p.disposal));
      // An unreadable page keeps its place in the array, with zero sizes and an added error
      // member.
      std::printf("%s}", p.loaded ? "" : ", \"error\": true");
    }
    std::printf("]}\n");
    return 0;
  }
  std::printf("%s: %zu page%s\n", words[0].c_str(), pages.size(), pages.size() == 1 ? "" : "s");
  int failed = 0;
  for (size_t i = 0; i < pages.size(); ++i) {
    const PageInfo &p = pages[i];
    if (!p.loaded) {
      std::printf("  page %zu: cannot be read\n", i);
      ++failed;
      continue;
    }
    std::printf("  page %zu: %ux%u, %u bits", i, p.width, p.height, p.bpp);
    if (p.timed) std::printf(", %u ms, disposal %u", p.frameTime, unsigned(p.disposal));
    std::printf("\n");
  }
  return failed ? 1 : 0;
}

// Checks the range of the number only. Whether the page exists is checked later against the page
// count, in writePages or deletePage.
int parsePage(const std::string &text) { return int(parseInteger("PAGE", text, 0, 65535)); }

int extractPage(Context &ctx, const Args &words) {
  if (words.size() != 3) throw UsageError("extract takes PAGE FILE OUT");
  const bool all = words[0] == "all";
  // Without a conversion in OUT, every page would go to the same name. A single page may use a
  // pattern too: page 5 with f-%02d.png goes to f-05.png.
  if (all && !isPagePattern(words[2]))
    throw UsageError("extract all needs an OUT pattern such as frame-%03d.png");
  isPagePattern(words[2]);  // refuses a bad pattern before any file is read
  writePages(ctx, words[1], words[2], all ? 0 : parsePage(words[0]), all, ctx.has("composite"));
  return 0;
}

// What a document of format fif can take as a page: GIF frames are palette
// images, so true colour is quantized first.
Bitmap adaptPage(KESTRIX_FORMAT fif, Bitmap page) {
  // Both depth and image type must fit, and then the page passes through unchanged. A page that
  // cannot be adapted is also returned as it came; gatherPages reports it when the append does not
  // raise the page count.
  if (Kestrix_KXFSupportsExportBPP(fif, int(Kestrix_GetBPP(page.get()))) &&
      Kestrix_KXFSupportsExportType(fif, Kestrix_GetImageType(page.get())))
    return page;
  if (Kestrix_GetImageType(page.get()) == KXT_BITMAP && Kestrix_KXFSupportsExportBPP(fif, 8)) {
    // Goes through 24 bits, so an alpha channel does not survive. If either step yields null, the
    // original page is returned below.
    Bitmap rgb(Kestrix_ConvertTo24Bits(page.get()));
    Bitmap quantized(rgb ? Kestrix_ColorQuantize(rgb.get(), KXQ_WUQUANT) : nullptr);
    if (quantized) {
      // The quantized image is a new bitmap, so the page's tags, frame time and screen size among
      // them, have to be carried over.
      Kestrix_CloneMetadata(quantized.get(), page.get());
      return quantized;
    }
  }
  return page;
}

// Writes the tag in the form animationTag looks for: KXDT_LONG, one value, 4 bytes. With another
// type, describePages would treat the frame as untimed. The tag created here is also deleted here.
void setFrameTime(KXBITMAP *dib, DWORD ms) {
  KXTAG *tag = Kestrix_CreateTag();
  Kestrix_SetTagKey(tag, "FrameTime");
  Kestrix_SetTagID(tag, 0x1005);
  Kestrix_SetTagType(tag, KXDT_LONG);
  Kestrix_SetTagCount(tag, 1);
  Kestrix_SetTagLength(tag, 4);
  Kestrix_SetTagValue(tag, &ms);
  Kestrix_SetMetadata(KXMD_ANIMATION, dib, "FrameTime", tag);
  Kestrix_DeleteTag(tag);
}

int appendPages(Context &ctx, const Args &words) {
  if (words.size() < 2) throw UsageError("append takes PAGEFILE... DOC");
  // -1 stands for no --delay and leaves the times the pages bring along; 0 is a delay like any
  // other.
  const long delay = ctx.has("delay") ? parseInteger("--delay", ctx.value("delay"), 0, 655350) : -1;
  const Args files(words.begin(), words.end() - 1);
  gatherPages(ctx, files, words.back(), formatOf(words.back()), false, delay);
  return 0;
}

// The index and the remaining count are checked before the delete, so a refused request changes no
// page.
int deletePage(Context &, const Args &words) {
  if (words.size() != 2) throw UsageError("delete-page takes N DOC");
  const int page = parsePage(words[0]);
  Document doc = openDocument(words[1], false);
  const int count = Kestrix_GetPageCount(doc.get());
  if (page >= count) throw Failure(words[1] + ": has " + std::to_string(count) + " pages, no page " + words[0]);
  if (count < 2) throw Failure(words[1] + ": the last page cannot be deleted");
  Kestrix_DeletePage(doc.get(), page);
  // release() gives up ownership first; otherwise the Document would close the same handle a
  // second time on return.
  if (!Kestrix_CloseMultiBitmap(doc.release(), 0)) throw Failure(words[1] + ": could not be written");
  return 0;
}

// Fills in what the four page commands share; those with options add them to the returned Command.
Command plainCommand(const char *name, const char *summary, const char *arguments, const char *description,
                     std::vector<std::string> examples, PlainFn fn) {
  Command c;
  c.name = name;
  c.summary = summary;
  c.arguments = arguments;
  c.description = description;
  c.examples = std::move(examples);
  c.shape = Shape::Plain;
  c.plain = std::move(fn);
  return c;
}

Command pagesCommand() {
  Command c = plainCommand("pages", "list the pages of a multi-page file", "FILE",
                           "Lists each page (GIF frame, icon image) with its size and depth, and for\n"
                           "animations the frame's display time and disposal method.",
                           {"kestrix pages anim.gif", "kestrix pages --json icons.ico"}, listPages);
  c.options = {{"json", 0, "", "one JSON object with a member per page"}};
  return c;
}

Command extractCommand() {
  Command c = plainCommand("extract", "write pages of a multi-page file", "PAGE|all FILE OUT",
                           "Writes page PAGE (from 0) of FILE to OUT, in the format OUT's name gives;\n"
                           "`all` writes every page, OUT then a pattern such as frame-%03d.png.\n"
                           "--composite writes animation frames as shown: the frames before each\n"
                           "composed on the logical screen.",
                           {"kestrix extract 0 icons.ico first.png", "kestrix extract --composite 5 anim.gif f5.png",
                            "kestrix extract --composite all anim.gif frame-%03d.png"},
                           extractPage);
  c.options = {{"composite", 0, "", "GIF: the frame composed with those before it"}};
  return c;
}

Command appendCommand() {
  Command c = plainCommand("append", "add pages to a multi-page file", "PAGEFILE... DOC",
                           "Adds each PAGEFILE as a new last page of DOC (every page of a PAGEFILE that\n"
                           "has several), creating DOC when it does not exist. GIF pages are quantized\n"
                           "to 256 colours when they hold more. DOC is replaced only when every page\n"
                           "was written.",
                           {"kestrix append a.png b.png c.png anim.gif --delay 100", "kestrix append 32.png icons.ico"},
                           appendPages);
  c.options = {{"delay", 0, "MS", "display time of each added frame, in milliseconds"}};
  return c;
}

Command deleteCommand() {
  return plainCommand("delete-page", "remove one page of a multi-page file", "N DOC",
                      "Removes page N (from 0) of DOC; the last remaining page cannot be removed.",
                      {"kestrix delete-page 0 anim.gif"}, deletePage);
}

const Registrar kPages(pagesCommand());
const Registrar kExtract(extractCommand());
const Registrar kAppend(appendCommand());
const Registrar kDelete(deleteCommand());

// `info` on a file with pages: how many, and an animation's frame times.
const InfoRegistrar kPageInfo(InfoSection{[](const Context &, FileJob &job, KXBITMAP *,
                                             std::vector<std::string> &lines, std::vector<std::string> &json) {
  // The pages are counted by opening the file again by name, and "-" names no file.
  if (job.input == "-") return;
  KESTRIX_FORMAT fif = formatOf(job.input);
  if (fif != KXF_GIF && fif != KXF_ICO && fif != KXF_TIFF) return;
  Document doc(Kestrix_OpenMultiBitmap(fif, job.input.c_str(), FALSE, TRUE, FALSE, 0));
  // A file that cannot be opened as a document just gets no page lines; the rest of info goes on.
  if (!doc) return;
  std::vector<PageInfo> pages = describePages(doc.get());
  lines.push_back("  pages:        " + std::to_string(pages.size()) + "\n");
  json.push_back("\"pages\": " + std::to_string(pages.size()));
  std::string times, list;
  DWORD total = 0;
  for (const PageInfo &p : pages) {
    // Untimed pages are left out, so the list can be shorter than the page count. Frames of 100,
    // 100 and 250 ms give "100, 100, 250" and a total of 450.
    if (!p.timed) continue;
    times += (times.empty() ? "" : ", ") + std::to_string(p.frameTime);
    total += p.frameTime;
  }
  if (!times.empty()) {
    lines.push_back("  frame times:  " + times + " ms (" + std::to_string(total) + " ms in all)\n");
    json.push_back("\"frame_times_ms\": [" + times + "]");
  }
}});

}  // namespace

namespace cli {

namespace {

// Where the one integer conversion of a pattern starts and how long it is;
// npos when there is none.
size_t conversionAt(const std::string &out, size_t *length) {
  // For frame-%03d.png the percent sign is at 6 and the scan stops on the d at 9, so the result is
  // 6 with a length of 4. A percent sign that starts neither %% nor a valid conversion throws, as
  // in 50%.png. *length is written only when a conversion is found.
  size_t found = std::string::npos;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] != '%') continue;
    // Steps over both signs, so the second is not taken for the start of a conversion: a%%d.png
    // has none.
    if (i + 1 < out.size() && out[i + 1] == '%') {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < out.size() && std::isdigit(static_cast<unsigned char>(out[j]))) ++j;
    // A width past two digits names no real file; one conversion only.
    if (j >= out.size() || out[j] != 'd' || j - i - 1 > 2 || found != std::string::npos)
      throw UsageError("an OUT pattern holds one %d, %03d or the like (%% for a percent sign): " + out);
    found = i;
    *length = j - i + 1;
    i = j;
  }
  return found;
}

// Pairs are taken from the left, so %%%% becomes %%.
std::string unescapePercents(const std::string &text) {
  std::string s;
  for (size_t i = 0; i < text.size(); ++i) {
    s += text[i];
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') ++i;
  }
  return s;
}

// --to wins over the name. Standard output has no name to go by, hence PNG. Unlike formatOf, this
// ignores the content of a file already at out. The result can be KXF_UNKNOWN, which savePage
// refuses.
KESTRIX_FORMAT outputFormatOf(const Context &ctx, const std::string &out) {
  const std::string to = ctx.value("to");
  if (!to.empty()) return formatByName(to);
  return out == "-" ? KXF_PNG : Kestrix_GetKXFFromFilename(out.c_str());
}

// Treats one page as a file job of its own, so the processing steps and the save work as they do
// for single images. Takes ownership of dib.
void savePage(const Context &ctx, const std::string &file, int page, const std::string &out, Bitmap dib) {
  FileJob job;
  job.input = file;
  job.label = file + " page " + std::to_string(page);
  job.output = out;
  job.outputFormat = outputFormatOf(ctx, out);
  job.context = &ctx;
  if (job.outputFormat == KXF_UNKNOWN) throw UsageError("no format is named by " + out);
  struct stat st;
  // lstat looks at the link itself, so even a dangling symbolic link counts as existing and is
  // left alone.
  if (out != "-" && ctx.has("no-clobber") && lstat(out.c_str(), &st) == 0) {
    job.note(out + " exists, left as it is (--no-clobber)");
    return;
  }
  try {
    dib = applySteps(ctx, job, std::move(dib));
    saveImage(job, dib.get());
  } catch (const Failure &e) {
    throw Failure(job.name() + ": " + e.what());
  }
}

}  // namespace

// Throws UsageError for a malformed pattern instead of returning false, which is why extractPage
// can call it just for the check.
bool isPagePattern(const std::string &out) {
  size_t length = 0;
  return conversionAt(out, &length) != std::string::npos;
}

std::string pageOutput(const std::string &out, int page) {
  size_t length = 0;
  const size_t at = conversionAt(out, &length);
  if (at == std::string::npos) return out;
  char number[64];
  // Only the conversion itself is used as a format string, and conversionAt has limited it to a
  // percent sign, up to two digits and d, which matches the int argument. Page 7 with
  // frame-%03d.png gives "007" and so frame-007.png.
  std::snprintf(number, sizeof number, out.substr(at, length).c_str(), page);
  return unescapePercents(out.substr(0, at)) + number + unescapePercents(out.substr(at + length));
}

void writePages(const Context &ctx, const std::string &file, const std::string &out, int first, bool all,
                bool composite) {
  const KESTRIX_FORMAT fif = formatOf(file);
  if (fif == KXF_UNKNOWN) throw Failure(file + ": unknown format");
  if (!Kestrix_KXFSupportsMultiPage(fif)) {
    // A format without pages counts as a document with only page 0, so both 0 and "all" work on
    // it.
    if (first > 0) throw Failure(file + ": has 1 page, no page " + std::to_string(first));
    FileJob job;
    job.input = file;
    job.context = &ctx;
    Bitmap dib;
    try {
      dib = loadImage(job);
    } catch (const Failure &e) {
      throw Failure(file + ": " + e.what());
    }
    savePage(ctx, file, 0, pageOutput(out, 0), std::move(dib));
    return;
  }
  Document doc = openDocument(file, true, ctx.loadFlags(fif) | (composite ? GIF_LOAD_COMPOSITE : 0), fif);
  const int count = Kestrix_GetPageCount(doc.get());
  // With all, first is 0, so this also catches a document with no pages.
  if (first >= count)
    throw Failure(file + ": has " + std::to_string(count) + " pages, no page " + std::to_string(first));
  for (int page = first; page < (all ? count : first + 1); ++page) {
    KXBITMAP *dib = Kestrix_LockPage(doc.get(), page);
    if (!dib) throw Failure(file + ": page " + std::to_string(page) + " cannot be read");
    // The steps and the save work on a clone, so the document's page can be unlocked at once and
    // stays unchanged. The unlock comes before the null check so that a failed clone does not
    // leave the page locked.
    Bitmap copy(Kestrix_Clone(dib));
    Kestrix_UnlockPage(doc.get(), dib, FALSE);
    if (!copy) throw Failure("out of memory");
    savePage(ctx, file, page, pageOutput(out, page), std::move(copy));
  }
}

// Every page of a file: all of a multi-page file's, else its one picture.
std::vector<Bitmap> pagesOf(const Context &ctx, const std::string &file) {
  const KESTRIX_FORMAT in = formatOf(file);
  std::vector<Bitmap> pages;
  if (in != KXF_UNKNOWN && Kestrix_KXFSupportsMultiPage(in)) {
    Document doc(Kestrix_OpenMultiBitmap(in, file.c_str(), FALSE, TRUE, FALSE, ctx.loadFlags(in)));
    // A document that does not open, or has no pages, skips the loop and is tried below as a
    // single picture.
    for (int i = 0; doc && i < Kestrix_GetPageCount(doc.get()); ++i) {
      KXBITMAP *dib = Kestrix_LockPage(doc.get(), i);
      if (!dib) throw Failure(file + ": page " + std::to_string(i) + " cannot be read");
      pages.emplace_back(Kestrix_Clone(dib));
      Kestrix_UnlockPage(doc.get(), dib, FALSE);
      if (!pages.back()) throw Failure("out of memory");
    }
    if (!pages.empty()) return pages;
  }
  Bitmap page(in == KXF_UNKNOWN ? nullptr : Kestrix_Load(in, file.c_str(), ctx.loadFlags(in)));
  if (!page) throw Failure(file + ": cannot be read");
  pages.push_back(std::move(page));
  return pages;
}

// Stores a 2-byte SHORT, the form in which fitScreen reads the side back through animationTag.
void setScreenSide(KXBITMAP *dib, const char *key, WORD id, WORD side) {
  KXTAG *tag = Kestrix_CreateTag();
  Kestrix_SetTagKey(tag, key);
  Kestrix_SetTagID(tag, id);
  Kestrix_SetTagType(tag, KXDT_SHORT);
  Kestrix_SetTagCount(tag, 1);
  Kestrix_SetTagLength(tag, 2);
  Kestrix_SetTagValue(tag, &side);
  Kestrix_SetMetadata(KXMD_ANIMATION, dib, key, tag);
  Kestrix_DeleteTag(tag);
}

// A new animation's screen is the first page's size unless it says otherwise:
// widen it to hold every frame, so viewers do not clip the larger ones.
void fitScreen(std::vector<Bitmap> &pages) {
  // pages must not be empty. The screen size is read from and written to the first page only.
  WORD width = 0, height = 0;
  if (!animationTag(pages[0].get(), "LogicalWidth", KXDT_SHORT, width)) width = WORD(Kestrix_GetWidth(pages[0].get()));
  if (!animationTag(pages[0].get(), "LogicalHeight", KXDT_SHORT, height))
    height = WORD(Kestrix_GetHeight(pages[0].get()));
  WORD w = width, h = height;
  for (const Bitmap &p : pages) {
    // Compared as unsigned and capped at 65535, because the tag holds 16 bits. Starting from the
    // current side means the screen never shrinks. Pages of 100x80 and 120x60 give 120x80, so only
    // LogicalWidth is written.
    w = WORD(std::min(65535u, std::max(unsigned(w), Kestrix_GetWidth(p.get()))));
    h = WORD(std::min(65535u, std::max(unsigned(h), Kestrix_GetHeight(p.get()))));
  }
  if (w != width) setScreenSide(pages[0].get(), "LogicalWidth", 0x0001, w);
  if (h != height) setScreenSide(pages[0].get(), "LogicalHeight", 0x0002, h);
}

// Opens the target first, so an unwritable one fails before any source is read. All pages are then
// loaded and prepared in memory before the first is appended, so a bad source stops the run with
// no page added.
void gatherPages(const Context &ctx, const Args &files, const std::string &target, KESTRIX_FORMAT fif, bool fresh,
                 long delayMs) {
  Document doc = openDocument(target, false, 0, fif, fresh);
  std::vector<Bitmap> pages;
  std::vector<std::string> sources;
  for (const std::string &file : files) {
    for (Bitmap &page : pagesOf(ctx, file)) {
      FileJob job;
      job.input = file;
      job.context = &ctx;
      try {
        page = applySteps(ctx, job, std::move(page));
      } catch (const Failure &e) {
        throw Failure(file + ": " + e.what());
      }
      // Comes after the steps, since they can change the depth or type that the target format has
      // to accept.
      page = adaptPage(fif, std::move(page));
      if (delayMs >= 0) setFrameTime(page.get(), DWORD(delayMs));
      pages.push_back(std::move(page));
      // Runs parallel to pages, as one file can give several; the append loop uses it to name the
      // file at fault.
      sources.push_back(file);
    }
  }
  // Must come before the first append, so that the first page already carries the screen size when
  // it is handed over.
  if (fresh && !pages.empty()) fitScreen(pages);
  for (size_t i = 0; i < pages.size(); ++i) {
    // The append call's own outcome is not looked at; a page count that grew by exactly one is the
    // proof that the page was taken.
    const int before = Kestrix_GetPageCount(doc.get());
    Kestrix_AppendPage(doc.get(), pages[i].get());
    if (Kestrix_GetPageCount(doc.get()) != before + 1)
      throw Failure(sources[i] + ": cannot be added to a " + formatName(fif) + " document");
  }
  if (!Kestrix_CloseMultiBitmap(doc.release(), 0)) throw Failure(target + ": could not be written");
}

}  // namespace cli
