// Page cache: encoded pages stored as chains of fixed-size blocks, at most 32
// blocks in memory per disk-backed cache, the rest spilled to a temporary file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <string>

class PageCacheFile {
 public:
  static constexpr uint32_t kBlockSize = 65528;
  static constexpr size_t kMaxInMemory = 32;

  struct Block {
    int32_t nr = 0;
    int32_t next = -1;  // -1 ends a record: block 0 may be reused mid-chain
    std::unique_ptr<uint8_t[]> data;  // null while only the file holds it
  };

  // A disk cache creates a new file named from `stem` (the document's path)
  // with a unique suffix, never an existing file.
  PageCacheFile(std::string stem, bool keepInMemory);
  ~PageCacheFile();
  PageCacheFile(const PageCacheFile &) = delete;
  PageCacheFile &operator=(const PageCacheFile &) = delete;

  bool openCache();
  void closeCache();
  const std::string &fileName() const { return name_; }
  bool inMemoryOnly() const { return keepInMemory_; }

  // Number of a fresh block; -1 when its buffer could not be made or an
  // evicted block could not be written.
  int32_t newBlock();
  // The block with its data in memory; null when another block is pinned,
  // nr is unknown or released, or its data cannot be read back.
  Block *pinBlock(int32_t nr);
  void unpinBlock() { pinned_ = nullptr; }
  bool releaseBlock(int32_t nr);

  // First block of the new record, or -1 on failure (nothing is kept then).
  // A null or empty input stores nothing and answers -1.
  int32_t storeData(const uint8_t *bytes, uint64_t length);
  // Copies exactly `length` bytes of the record; false when the chain is
  // shorter or a block cannot be read.
  bool loadData(uint8_t *buffer, int32_t first, uint64_t length);
  void releaseChain(int32_t first);

  // Introspection for tests.
  size_t blocksInMemory() const { return inMemory_.size(); }
  size_t blocksOnDisk() const { return blocks_.size() - inMemory_.size(); }

 private:
  bool enforceMemoryLimit();
  bool writeBlock(const Block &b);
  bool readBlock(Block &b);

  std::string stem_;
  std::string name_;
  bool keepInMemory_;
  FILE *file_ = nullptr;
  std::list<int32_t> freeNumbers_;
  std::list<int32_t> inMemory_;  // most recently created or reloaded first
  std::map<int32_t, Block> blocks_;
  std::map<int32_t, std::list<int32_t>::iterator> memoryPlace_;
  int32_t nextNumber_ = 0;
  Block *pinned_ = nullptr;
};
