// Multi-page documents: a list of blocks (runs of untouched source pages and
// pages kept encoded in the page cache) over a codec's pages. A changed file
// document is written to a temporary file beside it that replaces the source
// only once it is complete; any failure leaves the source as it was.
#include "Kestrix.h"

#include "core/Bitmap.h"
#include "io/CodecSession.h"
#include "io/PageCache.h"
#include "io/Registry.h"
#include "io/Streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

enum BlockType { BLOCK_CONTINUEUS = 0, BLOCK_REFERENCE = 1 };

struct PageBlock {
  BlockType type;
  int start = 0, end = 0;  // source pages, inclusive (continuous runs)
  int32_t reference = -1;  // first cache block (references)
  uint64_t size = 0;       // encoded bytes (references)
  int pages() const { return type == BLOCK_CONTINUEUS ? end - start + 1 : 1; }
};

using BlockList = std::list<PageBlock>;

}  // namespace

struct MultiPageHeader {
  PluginEntry *node = nullptr;
  KESTRIX_FORMAT fif = KXF_UNKNOWN;
  KestrixIO io{};
  void *handle = nullptr;
  bool ownsHandle = false;  // a file this document opened
  // The codec opened once on the source for every page read: an animation's
  // frames are then read (and composed) without scanning the file again.
  std::unique_ptr<CodecSession> reader;
  std::unique_ptr<PageCacheFile> cache;
  std::map<KXBITMAP *, int> lockedPages;  // bitmap -> document position
  bool changed = false;
  int cachedPageCount = -1;
  BlockList blocks;
  bool hasFileName = false;
  std::string fileName;
  bool readOnly = false;
  KESTRIX_FORMAT cacheFormat = KXF_UNKNOWN;
  int loadFlags = 0;
};

struct KXMULTIBITMAP {
  MultiPageHeader *data;
};

namespace {

MultiPageHeader *headerOf(KXMULTIBITMAP *bitmap) { return bitmap ? bitmap->data : nullptr; }

int pageCountOf(MultiPageHeader &h) {
  if (h.cachedPageCount < 0) {
    int n = 0;
    for (const PageBlock &b : h.blocks) n += b.pages();
    h.cachedPageCount = n;
  }
  return h.cachedPageCount;
}

bool editable(MultiPageHeader *h) { return h && !h->readOnly && h->lockedPages.empty(); }

// The single-page block of document position `position`, splitting a run
// around it; end() when the position is outside the document.
BlockList::iterator findBlock(MultiPageHeader &h, int position) {
  if (position < 0) return h.blocks.end();
  int before = 0;
  for (auto it = h.blocks.begin(); it != h.blocks.end(); ++it) {
    int n = it->pages();
    if (position >= before + n) {
      before += n;
      continue;
    }
    if (n == 1) return it;
    int page = it->start + (position - before);
    int start = it->start, end = it->end;
    if (page > start) h.blocks.insert(it, PageBlock{BLOCK_CONTINUEUS, start, page - 1});
    auto single = h.blocks.insert(it, PageBlock{BLOCK_CONTINUEUS, page, page});
    if (page < end) h.blocks.insert(it, PageBlock{BLOCK_CONTINUEUS, page + 1, end});
    h.blocks.erase(it);
    return single;
  }
  return h.blocks.end();
}

// The bytes of a memory stream, or empty.
std::vector<uint8_t> memoryBytes(KXMEMORY *mem) {
  BYTE *data = nullptr;
  DWORD size = 0;
  if (!Kestrix_AcquireMemory(mem, &data, &size) || !data) return {};
  return std::vector<uint8_t>(data, data + size);
}

// Encodes a page in the cache format and stores it; a reference block, or a
// block with reference -1 when encoding or storing failed.
PageBlock encodePage(MultiPageHeader &h, KXBITMAP *data) {
  PageBlock block{BLOCK_REFERENCE};
  MemoryPtr mem(Kestrix_OpenMemory(nullptr, 0));
  if (!mem || !Kestrix_SaveToMemory(h.cacheFormat, data, mem.get(), 0)) return block;
  std::vector<uint8_t> bytes = memoryBytes(mem.get());
  if (bytes.empty()) return block;
  block.reference = h.cache->storeData(bytes.data(), bytes.size());
  block.size = bytes.size();
  return block;
}

KXBITMAP *loadCached(MultiPageHeader &h, const PageBlock &b) {
  std::vector<uint8_t> bytes(b.size);
  if (!h.cache || !h.cache->loadData(bytes.data(), b.reference, b.size)) return nullptr;
  MemoryPtr mem(Kestrix_OpenMemory(bytes.data(), DWORD(bytes.size())));
  return mem ? Kestrix_LoadFromMemory(h.cacheFormat, mem.get(), 0) : nullptr;
}

// The reading session on the source, opened on first use; null when the
// codec refuses the stream.
CodecSession *sourceSession(MultiPageHeader &h) {
  if (!h.handle) return nullptr;
  if (!h.reader) {
    if (h.io.seek(h.handle, 0, SEEK_SET) != 0) return nullptr;
    h.reader.reset(new CodecSession(*h.node->plugin, &h.io, h.handle, true));
  }
  return h.reader->opened() ? h.reader.get() : nullptr;
}

KXBITMAP *loadSource(MultiPageHeader &h, int page, int flags) {
  CodecSession *session = sourceSession(h);
  // Single-image codecs read from where the stream is.
  if (!session || h.io.seek(h.handle, 0, SEEK_SET) != 0) return nullptr;
  return session->load(page, flags);
}

void closeSource(MultiPageHeader &h) {
  h.reader.reset();
  if (h.ownsHandle && h.handle) std::fclose(static_cast<FILE *>(h.handle));
  h.handle = nullptr;
}

bool addPage(MultiPageHeader *h, KXBITMAP *data, int position) {
  if (!editable(h) || !data || !h->cache) return false;
  PageBlock block = encodePage(*h, data);
  if (block.reference < 0) {
    Kestrix_OutputMessageProc(h->fif, "The page could not be stored in the document");
    return false;
  }
  auto at = position < 0 ? h->blocks.end() : position == 0 ? h->blocks.begin()
                                                          : findBlock(*h, position);
  h->blocks.insert(at, block);
  h->changed = true;
  h->cachedPageCount = -1;
  return true;
}

// The handle owns the header from here; on failure the caller still does.
KXMULTIBITMAP *wrap(std::unique_ptr<MultiPageHeader> &header) {
  KXMULTIBITMAP *bitmap = new (std::nothrow) KXMULTIBITMAP;
  if (!bitmap) return nullptr;
  bitmap->data = header.release();
  return bitmap;
}

// Counts the source pages and fills the first block; false when the codec
// refuses the stream.
bool readStructure(MultiPageHeader &h) {
  int count = 0;
  if (h.handle) {
    CodecSession *session = sourceSession(h);
    if (!session) return false;
    count = session->pageCount();
  }
  if (count > 0) h.blocks.push_back(PageBlock{BLOCK_CONTINUEUS, 0, count - 1});
  return true;
}

PluginEntry *usableEntry(KESTRIX_FORMAT fif) {
  PluginEntry *e = findPluginEntry(fif);
  return (e && e->enabled) ? e : nullptr;
}

// The file a write-back replaces: a symbolic link is followed to its target.
std::string resolvedPath(const std::string &name) {
  std::string path = name;
  if (char *real = realpath(name.c_str(), nullptr)) {
    path = real;
    std::free(real);
  }
  return path;
}

bool copyFileInto(FILE *from, const std::string &path) {
  FILE *to = std::fopen(path.c_str(), "r+b");
  if (!to) return false;
  bool ok = ftruncate(fileno(to), 0) == 0 && std::fseek(from, 0, SEEK_SET) == 0;
  char buffer[65536];
  size_t n;
  while (ok && (n = std::fread(buffer, 1, sizeof buffer, from)) > 0)
    ok = std::fwrite(buffer, 1, n, to) == n;
  ok = ok && !std::ferror(from);
  ok = std::fclose(to) == 0 && ok;
  return ok;
}

// Writes every page to a new file beside the source and puts it in the
// source's place. Devices and files with several hard links are rewritten in
// place from the complete temporary file, as renaming would change what they are.
bool writeBack(KXMULTIBITMAP *bitmap, int flags) {
  MultiPageHeader &h = *bitmap->data;
  std::string target = resolvedPath(h.fileName);
  struct stat st;
  bool exists = stat(target.c_str(), &st) == 0;
  bool inPlace = exists && (!S_ISREG(st.st_mode) || st.st_nlink > 1);
  std::string spool = (inPlace ? std::string(P_tmpdir) + "/kestrix" : target) + ".kxspool-XXXXXX";
  int fd = mkstemp(&spool[0]);
  FILE *file = fd >= 0 ? fdopen(fd, "w+b") : nullptr;
  if (!file) {
    int err = errno;
    if (fd >= 0) {
      close(fd);
      std::remove(spool.c_str());
    }
    Kestrix_OutputMessageProc(h.fif, "Failed to open %s, %s", spool.c_str(), std::strerror(err));
    return false;
  }
  if (exists && !inPlace) {
    fchmod(fd, st.st_mode & 07777);
    if (fchown(fd, st.st_uid, st.st_gid) != 0) {
      // Without privileges only the mode is kept.
    }
  } else if (!exists) {
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
  }
  KestrixIO io;
  setDefaultIO(&io);
  bool ok = Kestrix_SaveMultiBitmapToHandle(h.fif, bitmap, &io, file, flags) == TRUE;
  if (ok && (std::fflush(file) != 0 || std::ferror(file) || fsync(fd) != 0)) {
    Kestrix_OutputMessageProc(h.fif, "Failed to close %s, %s", spool.c_str(), std::strerror(errno));
    ok = false;
  }
  if (ok && inPlace && !copyFileInto(file, target)) {
    Kestrix_OutputMessageProc(h.fif, "Failed to rename %s to %s", spool.c_str(), h.fileName.c_str());
    ok = false;
  }
  if (std::fclose(file) != 0 && ok) {
    Kestrix_OutputMessageProc(h.fif, "Failed to close %s, %s", spool.c_str(), std::strerror(errno));
    ok = false;
  }
  closeSource(h);
  if (ok && !inPlace && std::rename(spool.c_str(), target.c_str()) != 0) {
    Kestrix_OutputMessageProc(h.fif, "Failed to rename %s to %s", spool.c_str(), h.fileName.c_str());
    ok = false;
  }
  if (!ok || inPlace) std::remove(spool.c_str());
  return ok;
}

}  // namespace

extern "C" {

KXMULTIBITMAP *Kestrix_OpenMultiBitmap(KESTRIX_FORMAT fif, const char *filename, BOOL create_new,
                                       BOOL read_only, BOOL keep_cache_in_memory, int flags) {
  try {
    PluginEntry *entry = usableEntry(fif);
    if (!entry || !filename) return nullptr;
    std::unique_ptr<MultiPageHeader> h(new MultiPageHeader);
    h->node = entry;
    h->fif = fif;
    setDefaultIO(&h->io);
    h->hasFileName = true;
    h->fileName = filename;
    h->readOnly = !create_new && read_only;
    h->cacheFormat = fif;
    h->loadFlags = flags;
    if (!create_new) {
      h->handle = std::fopen(filename, "rb");
      if (!h->handle) return nullptr;
      h->ownsHandle = true;
    }
    struct FileGuard {
      MultiPageHeader *h;
      ~FileGuard() {
        if (h) closeSource(*h);
      }
    } guard{h.get()};  // destroyed before h
    if (!readStructure(*h)) return nullptr;
    if (!h->readOnly) {
      h->cache.reset(new PageCacheFile(filename, keep_cache_in_memory == TRUE));
      if (!h->cache->openCache()) return nullptr;
    }
    KXMULTIBITMAP *bitmap = wrap(h);
    if (bitmap) guard.h = nullptr;
    return bitmap;
  }
  KX_CATCH_ALL(nullptr)
}

KXMULTIBITMAP *Kestrix_OpenMultiBitmapFromHandle(KESTRIX_FORMAT fif, KestrixIO *io, void *handle,
                                                 int flags) {
  try {
    PluginEntry *entry = usableEntry(fif);
    if (!entry || !io || !handle) return nullptr;
    std::unique_ptr<MultiPageHeader> h(new MultiPageHeader);
    h->node = entry;
    h->fif = fif;
    h->io = *io;
    h->handle = handle;
    h->cacheFormat = fif;
    h->loadFlags = flags;
    if (!readStructure(*h)) return nullptr;
    h->cache.reset(new PageCacheFile(std::string(), true));
    if (!h->cache->openCache()) return nullptr;
    return wrap(h);
  }
  KX_CATCH_ALL(nullptr)
}

KXMULTIBITMAP *Kestrix_LoadMultiBitmapFromMemory(KESTRIX_FORMAT fif, KXMEMORY *stream, int flags) {
  if (!stream) return nullptr;
  KestrixIO io;
  setMemoryIO(&io);
  return Kestrix_OpenMultiBitmapFromHandle(fif, &io, stream, flags);
}

BOOL Kestrix_SaveMultiBitmapToHandle(KESTRIX_FORMAT fif, KXMULTIBITMAP *bitmap, KestrixIO *io,
                                     void *handle, int flags) {
  try {
    MultiPageHeader *h = headerOf(bitmap);
    if (!h || !io || !handle) return FALSE;
    PluginEntry *target = usableEntry(fif);
    if (!target || !target->plugin->save) return FALSE;
    // No format here stores a file without images.
    if (pageCountOf(*h) == 0) {
      Kestrix_OutputMessageProc(h->fif, "The document has no pages to save");
      return FALSE;
    }
    CodecSession out(*target->plugin, io, handle, false);
    if (!out.opened()) return FALSE;
    if (h->handle && !sourceSession(*h)) return FALSE;
    // Pages written back need their pixels whatever the document was opened with.
    const int sourceFlags = h->loadFlags & ~LOAD_NOPIXELS;
    int written = 0;
    auto saveOne = [&](KXBITMAP *page, int position) {
      BitmapPtr owned(page);
      if (!page || !Kestrix_HasPixels(page)) {
        Kestrix_OutputMessageProc(h->fif, "Page %d could not be loaded, the document is not saved",
                                  position);
        return false;
      }
      if (!out.save(page, written, flags)) return false;
      ++written;
      return true;
    };
    int position = 0;
    for (const PageBlock &b : h->blocks) {
      if (b.type == BLOCK_CONTINUEUS) {
        for (int j = b.start; j <= b.end; ++j, ++position)
          if (!saveOne(loadSource(*h, j, sourceFlags), position)) return FALSE;
      } else {
        if (!saveOne(loadCached(*h, b), position++)) return FALSE;
      }
    }
    return TRUE;
  }
  KX_CATCH_ALL(FALSE)
}

BOOL Kestrix_SaveMultiBitmapToMemory(KESTRIX_FORMAT fif, KXMULTIBITMAP *bitmap, KXMEMORY *stream,
                                     int flags) {
  if (!stream) return FALSE;
  KestrixIO io;
  setMemoryIO(&io);
  return Kestrix_SaveMultiBitmapToHandle(fif, bitmap, &io, stream, flags);
}

BOOL Kestrix_CloseMultiBitmap(KXMULTIBITMAP *bitmap, int flags) {
  if (!bitmap) return FALSE;
  MultiPageHeader *h = bitmap->data;
  BOOL result = TRUE;
  if (h) {
    try {
      if (h->changed && h->hasFileName) result = writeBack(bitmap, flags) ? TRUE : FALSE;
    } catch (...) {
      result = FALSE;
    }
    closeSource(*h);
    for (auto &locked : h->lockedPages) Kestrix_Unload(locked.first);
    delete h;
  }
  delete bitmap;
  return result;
}

int Kestrix_GetPageCount(KXMULTIBITMAP *bitmap) {
  MultiPageHeader *h = headerOf(bitmap);
  return h ? pageCountOf(*h) : 0;
}

void Kestrix_AppendPage(KXMULTIBITMAP *bitmap, KXBITMAP *data) {
  try {
    addPage(headerOf(bitmap), data, -1);
  } catch (...) {
  }
}

void Kestrix_InsertPage(KXMULTIBITMAP *bitmap, int page, KXBITMAP *data) {
  try {
    MultiPageHeader *h = headerOf(bitmap);
    if (!h || page >= pageCountOf(*h)) return;
    addPage(h, data, page < 0 ? 0 : page);
  } catch (...) {
  }
}

void Kestrix_DeletePage(KXMULTIBITMAP *bitmap, int page) {
  try {
    MultiPageHeader *h = headerOf(bitmap);
    if (!editable(h)) return;
    int count = pageCountOf(*h);
    if (count < 2 || page < 0 || page >= count) return;
    auto it = findBlock(*h, page);
    if (it == h->blocks.end()) return;
    if (it->type == BLOCK_REFERENCE && h->cache) h->cache->releaseChain(it->reference);
    h->blocks.erase(it);
    h->changed = true;
    h->cachedPageCount = -1;
  } catch (...) {
  }
}

BOOL Kestrix_MovePage(KXMULTIBITMAP *bitmap, int page, int before) {
  try {
    MultiPageHeader *h = headerOf(bitmap);
    if (!editable(h) || page == before) return FALSE;
    int count = pageCountOf(*h);
    if (page < 0 || before < 0 || page >= count || before >= count) return FALSE;
    auto moving = findBlock(*h, page);
    auto anchor = findBlock(*h, before);
    if (moving == h->blocks.end() || anchor == h->blocks.end()) return FALSE;
    h->blocks.splice(anchor, h->blocks, moving);
    h->changed = true;
    return TRUE;
  }
  KX_CATCH_ALL(FALSE)
}

KXBITMAP *Kestrix_LockPage(KXMULTIBITMAP *bitmap, int page) {
  try {
    MultiPageHeader *h = headerOf(bitmap);
    if (!h || page < 0 || page >= pageCountOf(*h)) return nullptr;
    for (const auto &locked : h->lockedPages)
      if (locked.second == page) return nullptr;
    // Resolve the position without splitting: the block list stays as it is.
    int before = 0;
    const PageBlock *block = nullptr;
    for (const PageBlock &b : h->blocks) {
      if (page < before + b.pages()) {
        block = &b;
        break;
      }
      before += b.pages();
    }
    if (!block) return nullptr;
    KXBITMAP *dib = block->type == BLOCK_CONTINUEUS
                        ? loadSource(*h, block->start + (page - before), h->loadFlags)
                        : loadCached(*h, *block);
    if (!dib) return nullptr;
    h->lockedPages[dib] = page;
    return dib;
  }
  KX_CATCH_ALL(nullptr)
}

void Kestrix_UnlockPage(KXMULTIBITMAP *bitmap, KXBITMAP *data, BOOL changed) {
  MultiPageHeader *h = headerOf(bitmap);
  if (!h || !data) return;
  auto locked = h->lockedPages.find(data);
  if (locked == h->lockedPages.end()) return;
  int page = locked->second;
  try {
    if (changed && !h->readOnly && h->cache) {
      // The new record is complete before the old one goes: a failure keeps the page.
      PageBlock block = encodePage(*h, data);
      auto it = block.reference >= 0 ? findBlock(*h, page) : h->blocks.end();
      if (it == h->blocks.end()) {
        if (block.reference >= 0) h->cache->releaseChain(block.reference);
        Kestrix_OutputMessageProc(h->fif, "The changed page %d could not be stored, it is kept as it was",
                                  page);
      } else {
        if (it->type == BLOCK_REFERENCE) h->cache->releaseChain(it->reference);
        *it = block;
        h->changed = true;
      }
    }
  } catch (...) {
  }
  h->lockedPages.erase(locked);
  Kestrix_Unload(data);
}

BOOL Kestrix_GetLockedPageNumbers(KXMULTIBITMAP *bitmap, int *pages, int *count) {
  MultiPageHeader *h = headerOf(bitmap);
  if (!h || !count) return FALSE;
  if (!pages || *count == 0) {
    *count = int(h->lockedPages.size());
    return TRUE;
  }
  int i = 0;
  for (const auto &locked : h->lockedPages) {
    if (i >= *count) break;
    pages[i++] = locked.second;
  }
  return TRUE;
}

}  // extern "C"
