// Codec registration, queries, identification by content and name, and the
// load/save dispatch over files, caller streams and memory.
#include "io/Registry.h"
#include "core/Bitmap.h"
#include "io/CodecSession.h"
#include "io/SaveTarget.h"
#include "io/Streams.h"


#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>

// Keeps the codecs in a list indexed by their id and routes queries, identification, loads and
// saves to them. Registration appends under a lock, while readers walk the list without one,
// relying on release stores paired with acquire loads. Queries look an entry up whether or not it
// is enabled; identification, loading and saving need an enabled one. The filename variants open a
// file and pass it on to the handle variants, which run the codec through a CodecSession.
void PluginEntryList::locate(size_t i, int &chunk, size_t &offset) {
  // Chunk k holds kFirstChunk << k entries starting at kFirstChunk * (2^k - 1).
  size_t q = i / kFirstChunk + 1;
  // The loop takes the base-2 logarithm of q. For i = 200, q is 4, so chunk becomes 2; chunks 0
  // and 1 hold 64 + 128 = 192 entries, which leaves offset 8.
  chunk = 0;
  while (q >>= 1) ++chunk;
  offset = i - kFirstChunk * ((size_t(1) << chunk) - 1);
}

// There is no bounds check: i must be below a size() already read, since a chunk that was never
// allocated is a null pointer.
PluginEntry *PluginEntryList::operator[](size_t i) const {
  int chunk;
  size_t offset;
  locate(i, chunk, offset);
  return chunks_[chunk].load(std::memory_order_acquire)[offset];
}

bool PluginEntryList::push_back(PluginEntry *entry) {
  // Relaxed loads are enough here because appends are serialised, so no other thread changes the
  // count or the chunks meanwhile.
  size_t n = count_.load(std::memory_order_relaxed);
  int chunk;
  size_t offset;
  locate(n, chunk, offset);
  if (chunk >= kChunks) return false;
  PluginEntry **block = chunks_[chunk].load(std::memory_order_relaxed);
  if (!block) {
    block = new PluginEntry *[kFirstChunk << chunk];
    chunks_[chunk].store(block, std::memory_order_release);
  }
  // The slot must be filled before the count grows: readers stop at the count, so they don't see
  // the uninitialised rest of the chunk.
  block[offset] = entry;
  count_.store(n + 1, std::memory_order_release);  // publishes the entry
  return true;
}

// Frees the pointer arrays but not the entries, which ~PluginRegistry deletes in its body before
// this member is destroyed.
PluginEntryList::~PluginEntryList() {
  for (auto &c : chunks_) delete[] c.load();
}

PluginRegistry::~PluginRegistry() {
  for (PluginEntry *e : entries) {
    delete e->plugin;
    delete e;
  }
}

std::atomic<PluginRegistry *> &pluginRegistry() {
  static std::atomic<PluginRegistry *> registry{nullptr};  // constant-initialised
  return registry;
}

PluginEntry *findPluginEntry(KESTRIX_FORMAT fif) {
  PluginRegistry *r = pluginRegistry();
  // The sign is tested before the cast, which would turn a negative id into a huge index.
  if (!r || fif < 0 || static_cast<size_t>(fif) >= r->entries.size()) return nullptr;
  // An id doubles as an index because registerPlugin takes it from the list's size while holding
  // the lock.
  return r->entries[static_cast<size_t>(fif)];
}

namespace {

// A name given at registration wins over the codec's own. The result is null when there is neither
// an override nor a formatName slot.
const char *formatNameOf(const PluginEntry *e) {
  if (e->formatOverride) return e->formatOverride;
  return e->plugin->formatName ? e->plugin->formatName() : nullptr;
}

const char *textOf(const char *override, KX_FormatProc slot) {
  if (override) return override;
  return slot ? slot() : nullptr;
}

// A null on either side never matches, so nameless entries can be compared without a check.
bool equalsNoCase(const char *a, const char *b) { return a && b && strcasecmp(a, b) == 0; }

// Entry usable for load or save: registered, enabled.
PluginEntry *activeEntry(KESTRIX_FORMAT fif) {
  PluginEntry *e = findPluginEntry(fif);
  return (e && e->enabled) ? e : nullptr;
}

// The position is put back whatever the codec answers, so the next one tried on this handle starts
// at the same byte. A disabled codec, or one without a validate slot, answers FALSE.
BOOL validateAt(PluginEntry *e, KestrixIO *io, void *handle) {
  long pos = io->tell(handle);
  BOOL ok = (e->enabled && e->plugin->validate) ? e->plugin->validate(io, handle) : FALSE;
  io->seek(handle, pos, SEEK_SET);
  return ok;
}

struct FileCloser {
  void operator()(FILE *f) const {
    if (f) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// A CMYK-flagged bitmap holds ink values; written by a format of colours they would
// make a picture of other colours. Formats that store ink are named here as their
// writers learn to.
const KESTRIX_FORMAT kInkWriters[] = {KXF_TIFF, KXF_PSD};

bool refusesCmyk(KESTRIX_FORMAT fif, KXBITMAP *dib) {
  // Codecs registered by programs answer for themselves.
  if (fif < 0 || fif > KXF_RAW || Kestrix_GetColorType(dib) != KXC_CMYK) return false;
  for (KESTRIX_FORMAT ink : kInkWriters)
    if (ink == fif) return false;
  const char *name = Kestrix_GetFormatFromKXF(fif);
  Kestrix_OutputMessageProc(fif, "%s cannot store CMYK bitmaps", name ? name : "This format");
  return true;
}

}  // namespace

KESTRIX_FORMAT registerPlugin(PluginRegistry &registry, PluginInitProc proc, const char *format,
                              const char *description, const char *extension,
                              const char *regexpr) {
  if (!proc) return KXF_UNKNOWN;
  // Held until return, so the id, the duplicate check and the append all see the same list. The
  // mutex is not recursive: a proc that registers another codec would lock it again on the same
  // thread.
  std::lock_guard<std::mutex> lock(registry.registering);
  std::unique_ptr<Plugin> plugin(new Plugin());
  std::unique_ptr<PluginEntry> entry(new PluginEntry());
  // This id is provisional. A registration that fails below leaves the list unchanged, and the
  // next attempt gets the same number.
  KESTRIX_FORMAT id = static_cast<KESTRIX_FORMAT>(registry.entries.size());
  proc(plugin.get(), id);
  // The name can be asked for only after proc has filled in the slots.
  const char *name = format ? format : (plugin->formatName ? plugin->formatName() : nullptr);
  if (!name) return KXF_UNKNOWN;
  // Disabled entries count too, so a name stays taken while its codec is switched off. The
  // comparison ignores case: "png" collides with "PNG".
  for (const PluginEntry *e : registry.entries) {
    if (equalsNoCase(formatNameOf(e), name)) return KXF_UNKNOWN;
  }
  entry->id = id;
  entry->instance = nullptr;
  entry->enabled = TRUE;
  // The four override pointers are stored without copying the text, so the strings must outlive
  // the registry.
  entry->formatOverride = format;
  entry->descriptionOverride = description;
  entry->extensionOverride = extension;
  entry->regExprOverride = regexpr;
  entry->plugin = plugin.get();
  if (!registry.entries.push_back(entry.get())) return KXF_UNKNOWN;
  // Ownership passes to the registry only once the append has succeeded; on an earlier return or
  // exception the unique_ptrs free both objects.
  plugin.release();
  entry.release();
  return id;
}

extern "C" {

KESTRIX_FORMAT Kestrix_RegisterLocalPlugin(PluginInitProc proc_address, const char *format,
                                           const char *description, const char *extension,
                                           const char *regexpr) {
  try {
    PluginRegistry *r = pluginRegistry();
    if (!r) return KXF_UNKNOWN;
    return registerPlugin(*r, proc_address, format, description, extension, regexpr);
  }
  KX_CATCH_ALL(KXF_UNKNOWN)
}

int Kestrix_GetKXFCount(void) {
  PluginRegistry *r = pluginRegistry();
  return r ? static_cast<int>(r->entries.size()) : 0;
}

// Returns the previous state so that a caller can restore it, or -1 for an unknown id.
int Kestrix_SetPluginEnabled(KESTRIX_FORMAT fif, BOOL enable) {
  PluginEntry *e = findPluginEntry(fif);
  if (!e) return -1;
  BOOL previous = e->enabled;
  e->enabled = enable;
  return previous;
}

// Tells two cases apart: -1 means there is no registry, while an id that is not registered reads
// as FALSE.
int Kestrix_IsPluginEnabled(KESTRIX_FORMAT fif) {
  if (!pluginRegistry()) return -1;
  PluginEntry *e = findPluginEntry(fif);
  return e ? e->enabled : FALSE;
}

KESTRIX_FORMAT Kestrix_GetKXFFromFormat(const char *format) {
  PluginRegistry *r = pluginRegistry();
  if (!r || !format) return KXF_UNKNOWN;
  for (const PluginEntry *e : r->entries) {
    // A match on a disabled codec ends the search, as registration lets no second entry have the
    // same name.
    if (equalsNoCase(formatNameOf(e), format)) return e->enabled ? e->id : KXF_UNKNOWN;
  }
  return KXF_UNKNOWN;
}

KESTRIX_FORMAT Kestrix_GetKXFFromMime(const char *mime) {
  PluginRegistry *r = pluginRegistry();
  if (!r || !mime) return KXF_UNKNOWN;
  for (const PluginEntry *e : r->entries) {
    const char *m = e->plugin->mimeType ? e->plugin->mimeType() : "";
    if (!m) continue;
    // Unlike format names, MIME types are compared with case. The first match decides, even when
    // its codec is disabled.
    if (std::strcmp(m, mime) == 0) return e->enabled ? e->id : KXF_UNKNOWN;
  }
  return KXF_UNKNOWN;
}

const char *Kestrix_GetFormatFromKXF(KESTRIX_FORMAT fif) {
  PluginEntry *e = findPluginEntry(fif);
  return e ? formatNameOf(e) : nullptr;
}

const char *Kestrix_GetKXFExtensionList(KESTRIX_FORMAT fif) {
  PluginEntry *e = findPluginEntry(fif);
  return e ? textOf(e->extensionOverride, e->plugin->extensionList) : nullptr;
}

const char *Kestrix_GetKXFDescription(KESTRIX_FORMAT fif) {
  PluginEntry *e = findPluginEntry(fif);
  return e ? textOf(e->descriptionOverride, e->plugin->description) : nullptr;
}

const char *Kestrix_GetKXFRegExpr(KESTRIX_FORMAT fif) {
  PluginEntry *e = findPluginEntry(fif);
  return e ? textOf(e->regExprOverride, e->plugin->regExpr) : nullptr;
}

const char *Kestrix_GetKXFMimeType(KESTRIX_FORMAT fif) {
  PluginEntry *e = findPluginEntry(fif);
  return (e && e->plugin->mimeType) ? e->plugin->mimeType() : nullptr;
}

// Reports whether the codec has a load slot, not whether it is enabled; Kestrix_LoadFromHandle
// still refuses a disabled one.
BOOL Kestrix_KXFSupportsReading(KESTRIX_FORMAT fif) {
  PluginEntry *e = findPluginEntry(fif);
  return e && e->plugin->load;
}

BOOL Kestrix_KXFSupportsWriting(KESTRIX_FORMAT fif) {
  PluginEntry *e = findPluginEntry(fif);
  return e && e->plugin->save;
}

BOOL Kestrix_KXFSupportsExportBPP(KESTRIX_FORMAT fif, int bpp) {
  PluginEntry *e = findPluginEntry(fif);
  return (e && e->plugin->supportsExportBPP) ? e->plugin->supportsExportBPP(bpp) : FALSE;
}

BOOL Kestrix_KXFSupportsExportType(KESTRIX_FORMAT fif, KESTRIX_TYPE type) {
  PluginEntry *e = findPluginEntry(fif);
  return (e && e->plugin->supportsExportType) ? e->plugin->supportsExportType(type) : FALSE;
}

BOOL Kestrix_KXFSupportsICCProfiles(KESTRIX_FORMAT fif) {
  PluginEntry *e = findPluginEntry(fif);
  return (e && e->plugin->supportsICCProfiles) ? e->plugin->supportsICCProfiles() : FALSE;
}

BOOL Kestrix_KXFSupportsNoPixels(KESTRIX_FORMAT fif) {
  PluginEntry *e = findPluginEntry(fif);
  return (e && e->plugin->supportsNoPixels) ? e->plugin->supportsNoPixels() : FALSE;
}

BOOL Kestrix_KXFSupportsMultiPage(KESTRIX_FORMAT fif) {
  PluginEntry *e = findPluginEntry(fif);
  // Both slots are required; a codec with open but no pageCount is reported as single-page.
  return (e && e->plugin->open && e->plugin->pageCount) ? TRUE : FALSE;
}

KESTRIX_FORMAT Kestrix_GetKXFFromFilename(const char *filename) {
  try {
    PluginRegistry *r = pluginRegistry();
    if (!r || !filename) return KXF_UNKNOWN;
    const char *dot = std::strrchr(filename, '.');
    // Without a dot the whole name serves as the extension, so a bare "png" is recognised like
    // "scan.png".
    std::string ext = dot ? dot + 1 : filename;
    for (const PluginEntry *e : r->entries) {
      if (!e->enabled) continue;
      if (equalsNoCase(formatNameOf(e), ext.c_str())) return e->id;
      const char *list = textOf(e->extensionOverride, e->plugin->extensionList);
      if (!list) continue;
      std::string items(list);
      size_t start = 0;
      // For "tif,tiff" the items start at 0 and 4. The last has no comma, so its end is set to the
      // size, 8, and start becomes 9, which ends the loop.
      while (start <= items.size()) {
        size_t comma = items.find(',', start);
        if (comma == std::string::npos) comma = items.size();
        if (strcasecmp(items.substr(start, comma - start).c_str(), ext.c_str()) == 0) return e->id;
        start = comma + 1;
      }
    }
    return KXF_UNKNOWN;
  }
  KX_CATCH_ALL(KXF_UNKNOWN)
}

KESTRIX_FORMAT Kestrix_GetKXFFromFilenameU(const wchar_t *) { return KXF_UNKNOWN; }

KESTRIX_FORMAT Kestrix_GetFileTypeFromHandle(KestrixIO *io, void *handle, int) {
  try {
    PluginRegistry *r = pluginRegistry();
    if (!r || !io || !handle || !io->tell || !io->seek) return KXF_UNKNOWN;
    // Codecs are tried in id order and the first to accept the content wins, so an earlier
    // registration takes precedence.
    for (PluginEntry *e : r->entries) {
      if (!validateAt(e, io, handle)) continue;
      if (e->id == KXF_TIFF) {
        // Many camera raw files are TIFF containers.
        PluginEntry *raw = findPluginEntry(KXF_RAW);
        // A missing, disabled or unconvinced raw codec leaves the answer at TIFF.
        if (raw && validateAt(raw, io, handle)) return KXF_RAW;
      }
      return e->id;
    }
    return KXF_UNKNOWN;
  }
  KX_CATCH_ALL(KXF_UNKNOWN)
}

KESTRIX_FORMAT Kestrix_GetFileType(const char *filename, int size) {
  if (!filename) return KXF_UNKNOWN;
  FilePtr f(std::fopen(filename, "rb"));
  if (!f) return KXF_UNKNOWN;
  KestrixIO io;
  setDefaultIO(&io);
  return Kestrix_GetFileTypeFromHandle(&io, f.get(), size);
}

KESTRIX_FORMAT Kestrix_GetFileTypeU(const wchar_t *, int) { return KXF_UNKNOWN; }

KXBITMAP *Kestrix_LoadFromHandle(KESTRIX_FORMAT fif, KestrixIO *io, void *handle, int flags) {
  try {
    PluginEntry *e = activeEntry(fif);
    if (!e || !e->plugin->load || !io) return nullptr;
    // The last argument is true here and false in Kestrix_SaveToHandle; it is what sets a loading
    // session apart from a saving one.
    CodecSession session(*e->plugin, io, handle, true);
    return session.load(-1, flags);
  }
  KX_CATCH_ALL(nullptr)
}

KXBITMAP *Kestrix_Load(KESTRIX_FORMAT fif, const char *filename, int flags) {
  FilePtr f(filename ? std::fopen(filename, "rb") : nullptr);
  if (!f) {
    Kestrix_OutputMessageProc(fif, "Kestrix_Load: failed to open file %s", filename);
    return nullptr;
  }
  KestrixIO io;
  setDefaultIO(&io);
  return Kestrix_LoadFromHandle(fif, &io, f.get(), flags);
}

KXBITMAP *Kestrix_LoadU(KESTRIX_FORMAT, const wchar_t *, int) { return nullptr; }

BOOL Kestrix_SaveToHandle(KESTRIX_FORMAT fif, KXBITMAP *dib, KestrixIO *io, void *handle,
                          int flags) {
  try {
    if (!Kestrix_HasPixels(dib)) {
      Kestrix_OutputMessageProc(fif, "Kestrix_SaveToHandle: cannot save \"header only\" formats");
      return FALSE;
    }
    // Comes after the pixel check and before the codec lookup, so a CMYK bitmap is reported even
    // when the built-in codec is disabled.
    if (refusesCmyk(fif, dib)) return FALSE;
    PluginEntry *e = activeEntry(fif);
    if (!e || !e->plugin->save || !io) return FALSE;
    CodecSession session(*e->plugin, io, handle, false);
    return session.save(dib, -1, flags);
  }
  KX_CATCH_ALL(FALSE)
}

BOOL Kestrix_Save(KESTRIX_FORMAT fif, KXBITMAP *dib, const char *filename, int flags) {
  try {
    // Refuse what dispatch refuses before the user's file is touched.
    if (!Kestrix_HasPixels(dib)) {
      Kestrix_OutputMessageProc(fif, "Kestrix_SaveToHandle: cannot save \"header only\" formats");
      return FALSE;
    }
    PluginEntry *e = activeEntry(fif);
    if (!e || !e->plugin->save) return FALSE;
    if (refusesCmyk(fif, dib)) return FALSE;
    if (!filename) {
      Kestrix_OutputMessageProc(fif, "Kestrix_Save: failed to open file %s", filename);
      return FALSE;
    }
    SaveTarget target = openSaveTarget(filename);
    if (!target.file) {
      Kestrix_OutputMessageProc(fif, "Kestrix_Save: failed to open file %s", filename);
      return FALSE;
    }
    KestrixIO io;
    setDefaultIO(&io);
    // The handle variant repeats the checks above, but they pass by now, so their messages do not
    // appear twice.
    BOOL ok = Kestrix_SaveToHandle(fif, dib, &io, target.file, flags);
    // The codec may have finished while the last bytes are still buffered: a
    // failed flush (a full disk) is a failed save, and says so once.
    switch (finishSaveTarget(target, ok == TRUE)) {
      case SaveOutcome::Saved: return TRUE;
      case SaveOutcome::WriteFailed:
        Kestrix_OutputMessageProc(fif, "Kestrix_Save: failed to write file %s", filename);
        return FALSE;
      case SaveOutcome::ReplaceFailed:
        Kestrix_OutputMessageProc(fif, "Kestrix_Save: failed to open file %s", filename);
        return FALSE;
      // No message is added here, unlike the two failures above; the function just returns FALSE.
      case SaveOutcome::Abandoned: break;
    }
    return FALSE;
  }
  KX_CATCH_ALL(FALSE)
}

BOOL Kestrix_SaveU(KESTRIX_FORMAT, KXBITMAP *, const wchar_t *, int) { return FALSE; }

}  // extern "C"
