// Stream callback records for files and memory streams.
#pragma once

#include "Kestrix.h"

#include <cstdint>

struct MemoryStreamHeader {
  BOOL ownsBuffer;
  int64_t fileLength;
  int64_t capacity;
  int64_t position;
  void *data;
};

struct KXMEMORY {
  MemoryStreamHeader *data;
};

// Callbacks over C standard-library FILE pointers.
void setDefaultIO(KestrixIO *io);
// Callbacks over a KXMEMORY handle.
void setMemoryIO(KestrixIO *io);
