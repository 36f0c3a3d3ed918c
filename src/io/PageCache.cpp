// Page cache blocks: fixed offsets in a temporary file, 64-bit positions,
// every seek, read and write checked.
#include "io/PageCache.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

// Stores byte records as chains of fixed-size blocks and spills older blocks to a temporary file.
// blocks_ keeps an entry with its link for each live block and only the bytes leave memory, so a
// chain can be followed without reading the file. A disk cache needs openCache before it outgrows
// its memory limit, because eviction writes to that file. Bytes are reached by pinning a block,
// and one pin can be held at a time.
PageCacheFile::PageCacheFile(std::string stem, bool keepInMemory)
    : stem_(std::move(stem)), keepInMemory_(keepInMemory) {}

PageCacheFile::~PageCacheFile() { closeCache(); }

bool PageCacheFile::openCache() {
  if (keepInMemory_) return true;
  if (stem_.empty() || file_) return false;
  std::string name = stem_ + ".kxcache-XXXXXX";
  // mkstemp replaces the X's in place, so name must be writable and afterwards holds the path to
  // remove.
  int fd = mkstemp(&name[0]);
  if (fd < 0) return false;
  file_ = fdopen(fd, "w+b");
  if (!file_) {
    close(fd);
    std::remove(name.c_str());
    return false;
  }
  name_ = name;
  return true;
}

void PageCacheFile::closeCache() {
  pinned_ = nullptr;
  blocks_.clear();
  inMemory_.clear();
  memoryPlace_.clear();
  freeNumbers_.clear();
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
    std::remove(name_.c_str());
  }
}

bool PageCacheFile::writeBlock(const Block &b) {
  if (!file_) return false;
  // Widening before the multiplication keeps large positions intact: block 40000 starts at byte
  // 2621120000, beyond a 32-bit int. The seek also meets the C rule that an update stream is
  // repositioned between reading and writing.
  off_t at = off_t(b.nr) * off_t(kBlockSize);
  return fseeko(file_, at, SEEK_SET) == 0 &&
         std::fwrite(b.data.get(), 1, kBlockSize, file_) == kBlockSize;
}

bool PageCacheFile::readBlock(Block &b) {
  if (!file_) return false;
  std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[kBlockSize]);
  if (!data) return false;
  off_t at = off_t(b.nr) * off_t(kBlockSize);
  if (fseeko(file_, at, SEEK_SET) != 0 || std::fread(data.get(), 1, kBlockSize, file_) != kBlockSize)
    return false;
  // The buffer is handed over after a complete read, so a failed one leaves b.data null and the
  // block still counted as on disk.
  b.data = std::move(data);
  return true;
}

bool PageCacheFile::enforceMemoryLimit() {
  if (keepInMemory_ || inMemory_.size() <= kMaxInMemory) return true;
  int32_t victim = inMemory_.back();
  Block &b = blocks_.at(victim);
  if (&b == pinned_) return true;  // the pinned block stays; the next call evicts
  // The bytes are dropped once they are written; after a failed write the block stays in memory
  // and in both lists.
  if (!writeBlock(b)) return false;
  b.data.reset();
  inMemory_.pop_back();
  memoryPlace_.erase(victim);
  return true;
}

int32_t PageCacheFile::newBlock() {
  if (freeNumbers_.empty() && nextNumber_ == INT32_MAX) return -1;
  std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[kBlockSize]);
  if (!data) return -1;
  int32_t nr;
  if (!freeNumbers_.empty()) {
    nr = freeNumbers_.front();
    freeNumbers_.pop_front();
  } else {
    nr = nextNumber_++;
  }
  Block &b = blocks_[nr];
  b.nr = nr;
  b.next = -1;
  b.data = std::move(data);
  inMemory_.push_front(nr);
  memoryPlace_[nr] = inMemory_.begin();
  if (!enforceMemoryLimit()) return -1;
  return nr;
}

PageCacheFile::Block *PageCacheFile::pinBlock(int32_t nr) {
  if (pinned_) return nullptr;
  auto it = blocks_.find(nr);
  if (it == blocks_.end()) return nullptr;
  Block &b = it->second;
  if (!b.data) {
    if (!readBlock(b)) return nullptr;
    inMemory_.push_front(nr);
    memoryPlace_[nr] = inMemory_.begin();
  }
  pinned_ = &b;
  if (!enforceMemoryLimit()) {
    pinned_ = nullptr;
    return nullptr;
  }
  return &b;
}

bool PageCacheFile::releaseBlock(int32_t nr) {
  if (pinned_) return false;
  auto it = blocks_.find(nr);
  // An unknown number counts as released, so a second release cannot put the same number on the
  // free list twice.
  if (it == blocks_.end()) return true;
  auto place = memoryPlace_.find(nr);
  if (place != memoryPlace_.end()) {
    inMemory_.erase(place->second);
    memoryPlace_.erase(place);
  }
  blocks_.erase(it);
  freeNumbers_.push_back(nr);
  return true;
}

int32_t PageCacheFile::storeData(const uint8_t *bytes, uint64_t length) {
  if (!bytes || length == 0) return -1;
  int32_t first = newBlock();
  if (first < 0) return -1;
  int32_t current = first;
  uint64_t done = 0;
  for (;;) {
    Block *b = pinBlock(current);
    if (!b) break;
    // A record of 70000 bytes puts 65528 in its first block and 4472 in its second.
    uint64_t n = std::min<uint64_t>(kBlockSize, length - done);
    b->next = -1;
    std::memcpy(b->data.get(), bytes + done, size_t(n));
    done += n;
    if (done == length) {
      unpinBlock();
      return first;
    }
    // The pin must go before newBlock, which may evict this block, and the later pinBlock refuses
    // while one is held. Until the link is set, next stays -1, so a failure here leaves a properly
    // ended chain for releaseChain.
    unpinBlock();
    int32_t next = newBlock();
    if (next < 0) break;
    b = pinBlock(current);
    if (!b) {
      releaseBlock(next);
      break;
    }
    b->next = next;
    unpinBlock();
    current = next;
  }
  releaseChain(first);
  return -1;
}

bool PageCacheFile::loadData(uint8_t *buffer, int32_t first, uint64_t length) {
  if (!buffer || length == 0) return false;
  uint64_t done = 0;
  int32_t current = first;
  while (done < length) {
    Block *b = pinBlock(current);
    if (!b) return false;
    uint64_t n = std::min<uint64_t>(kBlockSize, length - done);
    std::memcpy(buffer + done, b->data.get(), size_t(n));
    done += n;
    int32_t next = b->next;
    unpinBlock();
    if (done < length && next < 0) return false;
    current = next;
  }
  return true;
}

void PageCacheFile::releaseChain(int32_t first) {
  int32_t current = first;
  // A chain links each number once; the bound stops a corrupt loop.
  for (size_t guard = blocks_.size() + 1; guard > 0; --guard) {
    auto it = blocks_.find(current);
    if (it == blocks_.end()) return;
    // The link is read first because releaseBlock erases the entry that holds it.
    int32_t next = it->second.next;
    releaseBlock(current);
    if (next < 0) return;
    current = next;
  }
}
