// The stream callback record over files and over growable or read-only
// memory streams.
#include "io/Streams.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The file callbacks hand the handle straight to stdio, so it must be an open FILE pointer;
// results count whole items, not bytes.
unsigned fileRead(void *buffer, unsigned size, unsigned count, void *handle) {
  return static_cast<unsigned>(std::fread(buffer, size, count, static_cast<FILE *>(handle)));
}
unsigned fileWrite(void *buffer, unsigned size, unsigned count, void *handle) {
  return static_cast<unsigned>(std::fwrite(buffer, size, count, static_cast<FILE *>(handle)));
}
int fileSeek(void *handle, long offset, int origin) {
  return std::fseek(static_cast<FILE *>(handle), offset, origin);
}
long fileTell(void *handle) { return std::ftell(static_cast<FILE *>(handle)); }

constexpr int64_t kMaxCapacity = 0x7FFFFFFF;

unsigned memRead(void *buffer, unsigned size, unsigned count, void *handle) {
  MemoryStreamHeader *m = static_cast<KXMEMORY *>(handle)->data;
  if (count == 0) return 0;
  // Whole items left; one copy serves them all (codecs refill byte buffers).
  int64_t left = m->position < m->fileLength ? m->fileLength - m->position : 0;
  // The size test avoids dividing by zero: zero-sized items all count as read and no bytes move.
  // With 10 bytes left, size 4 and count 3, fit is 2, so 8 bytes are copied and the short read
  // then moves the position to 10.
  uint64_t fit = size ? uint64_t(left) / size : count;
  unsigned done = fit < count ? static_cast<unsigned>(fit) : count;
  size_t bytes = size_t(done) * size;
  if (bytes) std::memcpy(buffer, static_cast<char *>(m->data) + m->position, bytes);
  m->position += static_cast<int64_t>(bytes);
  // A read that falls short leaves the position at the end of the data.
  if (done < count) m->position = m->fileLength;
  return done;
}

// All or nothing: returns count, or 0 with the stream's data, length and position as they were.
unsigned memWrite(void *buffer, unsigned size, unsigned count, void *handle) {
  MemoryStreamHeader *m = static_cast<KXMEMORY *>(handle)->data;
  if (!m->ownsBuffer) return 0;
  // 64-bit size: a product past the cap fails instead of wrapping.
  int64_t n = int64_t(size) * count;
  if (n > kMaxCapacity || m->position > kMaxCapacity - n) return 0;
  int64_t end = m->position + n;
  int64_t capacity = m->capacity;
  // Capacity must end up above end, not equal to it: 4096 bytes written to an empty stream step it
  // from 0 to 4096 to 8192.
  while (end >= capacity) {
    // Doubling from 4096 reaches 0x40000000; the next step goes to the cap instead of 0x80000000.
    // An end equal to the cap still fails, so the longest owned stream is 0x7FFFFFFE bytes.
    if (capacity & 0x40000000) {
      if (capacity == kMaxCapacity) return 0;
      capacity = kMaxCapacity;
    } else if (capacity == 0) {
      capacity = 4096;
    } else {
      capacity *= 2;
    }
  }
  if (capacity != m->capacity) {
    // The result goes into a separate pointer because a failed realloc leaves the old block valid
    // and still owned by the stream.
    void *grown = std::realloc(m->data, static_cast<size_t>(capacity));
    if (!grown) return 0;
    m->data = grown;
    m->capacity = capacity;
  }
  // A seek past the end leaves a gap: it reads as zeros, not stale heap bytes.
  if (m->position > m->fileLength) {
    // With length 10 and position 20, a 5-byte write zeroes bytes 10 to 19 and makes the length
    // 25.
    std::memset(static_cast<char *>(m->data) + m->fileLength, 0,
                static_cast<size_t>(m->position - m->fileLength));
  }
  if (n) std::memcpy(static_cast<char *>(m->data) + m->position, buffer, static_cast<size_t>(n));
  m->position = end;
  // Overwriting inside the data keeps the length; only a write ending past it extends it.
  if (m->fileLength < end) m->fileLength = end;
  return count;
}

int memSeek(void *handle, long offset, int origin) {
  MemoryStreamHeader *m = static_cast<KXMEMORY *>(handle)->data;
  // An origin other than SEEK_CUR or SEEK_END counts from the start.
  int64_t base = origin == SEEK_CUR ? m->position : origin == SEEK_END ? m->fileLength : 0;
  // Bounded so that later position arithmetic cannot overflow.
  if ((offset > 0 && base > INT64_MAX / 2 - offset)) return -1;
  int64_t target = base + offset;
  // A target before the start fails and leaves the position alone; one past the end is accepted,
  // and the length changes only at the next write.
  if (target < 0) return -1;
  m->position = target;
  return 0;
}

long memTell(void *handle) { return static_cast<long>(static_cast<KXMEMORY *>(handle)->data->position); }

}  // namespace

void setDefaultIO(KestrixIO *io) {
  io->read = fileRead;
  io->write = fileWrite;
  io->seek = fileSeek;
  io->tell = fileTell;
}

void setMemoryIO(KestrixIO *io) {
  io->read = memRead;
  io->write = memWrite;
  io->seek = memSeek;
  io->tell = memTell;
}

extern "C" {

// Given data and a nonzero size, the stream borrows the caller's buffer read-only, so that buffer
// must outlive it. Otherwise it starts empty, writable and owning whatever it allocates.
KXMEMORY *Kestrix_OpenMemory(BYTE *data, DWORD size_in_bytes) {
  KXMEMORY *stream = static_cast<KXMEMORY *>(std::malloc(sizeof(KXMEMORY)));
  if (!stream) return nullptr;
  // Zeroed fields matter: the first write passes the null data pointer to realloc, which then
  // allocates afresh.
  MemoryStreamHeader *m = static_cast<MemoryStreamHeader *>(std::calloc(1, sizeof(MemoryStreamHeader)));
  if (!m) {
    std::free(stream);
    return nullptr;
  }
  stream->data = m;
  if (data && size_in_bytes) {
    m->ownsBuffer = FALSE;
    m->data = data;
    m->fileLength = m->capacity = size_in_bytes;
  } else {
    m->ownsBuffer = TRUE;
  }
  return stream;
}

void Kestrix_CloseMemory(KXMEMORY *stream) {
  if (!stream) return;
  if (stream->data) {
    // A borrowed buffer stays with the caller.
    if (stream->data->ownsBuffer) std::free(stream->data->data);
    std::free(stream->data);
  }
  std::free(stream);
}

// Hands out the stream's own buffer, not a copy: a later write that grows it may move it, and
// closing an owning stream frees it. An unwritten stream succeeds with null and size 0.
BOOL Kestrix_AcquireMemory(KXMEMORY *stream, BYTE **data, DWORD *size_in_bytes) {
  if (!stream || !stream->data) return FALSE;
  if (data) *data = static_cast<BYTE *>(stream->data->data);
  if (size_in_bytes) *size_in_bytes = static_cast<DWORD>(stream->data->fileLength);
  return TRUE;
}

unsigned Kestrix_ReadMemory(void *buffer, unsigned size, unsigned count, KXMEMORY *stream) {
  if (!stream || !stream->data || !buffer) return 0;
  return memRead(buffer, size, count, stream);
}

unsigned Kestrix_WriteMemory(const void *buffer, unsigned size, unsigned count, KXMEMORY *stream) {
  if (!stream || !stream->data || !buffer) return 0;
  // memWrite refuses borrowed buffers too, but silently; testing here lets the caller get a
  // message.
  if (!stream->data->ownsBuffer) {
    Kestrix_OutputMessageProc(KXF_UNKNOWN, "Memory buffer is read only");
    return 0;
  }
  return memWrite(const_cast<void *>(buffer), size, count, stream);
}

BOOL Kestrix_SeekMemory(KXMEMORY *stream, long offset, int origin) {
  if (!stream || !stream->data) return FALSE;
  return memSeek(stream, offset, origin) == 0;
}

long Kestrix_TellMemory(KXMEMORY *stream) {
  if (!stream || !stream->data) return -1;
  return memTell(stream);
}

// The stream is not rewound here, so after writing to it a caller should seek to where the image
// begins.
KXBITMAP *Kestrix_LoadFromMemory(KESTRIX_FORMAT fif, KXMEMORY *stream, int flags) {
  if (!stream || !stream->data) return nullptr;
  KestrixIO io;
  setMemoryIO(&io);
  return Kestrix_LoadFromHandle(fif, &io, stream, flags);
}

BOOL Kestrix_SaveToMemory(KESTRIX_FORMAT fif, KXBITMAP *dib, KXMEMORY *stream, int flags) {
  if (!stream || !stream->data) return FALSE;
  // Refused before the save starts, since every memWrite on a borrowed buffer would return 0.
  if (!stream->data->ownsBuffer) {
    Kestrix_OutputMessageProc(fif, "Memory buffer is read only");
    return FALSE;
  }
  KestrixIO io;
  setMemoryIO(&io);
  return Kestrix_SaveToHandle(fif, dib, &io, stream, flags);
}

KESTRIX_FORMAT Kestrix_GetFileTypeFromMemory(KXMEMORY *stream, int size) {
  if (!stream || !stream->data) return KXF_UNKNOWN;
  KestrixIO io;
  setMemoryIO(&io);
  return Kestrix_GetFileTypeFromHandle(&io, stream, size);
}

}  // extern "C"
