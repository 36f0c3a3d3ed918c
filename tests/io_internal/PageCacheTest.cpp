/*
 * Checks a cache that stores byte records as chains of fixed-size blocks, either purely in memory
 * or with older blocks spilled to a file. Records go in through storeData, which hands back the
 * first block number, and come out through loadData with that number and a length. Lower-level
 * tests pin blocks to read their links, then release them to see how numbers are reused. A cache
 * has to be opened before use, and a pinned block has to be unpinned before another can be pinned
 * or released.
 */
#include "io/PageCache.h"

#include "support/Rgba.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kBlock = PageCacheFile::kBlockSize;

// Makes repeatable bytes from position and seed. The i >> 11 term shifts the sequence every 2048
// bytes; without it i * 131 repeats every 256 bytes, and blocks swapped within a record could
// compare equal.
std::vector<uint8_t> pattern(size_t n, unsigned seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t((i * 131 + seed * 7 + (i >> 11)) & 0xFF);
  return v;
}

// Lists a directory without dot entries; a directory that cannot be opened gives an empty list.
std::vector<std::string> filesIn(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

TEST(PageCache, MemoryCacheNeedsNoNameAndDiskCacheDoes) {
  PageCacheFile memory("", true);
  EXPECT_TRUE(memory.openCache());
  EXPECT_TRUE(memory.fileName().empty());
  PageCacheFile disk("", false);
  EXPECT_FALSE(disk.openCache());
}

// Records of every length class read back exactly, and a shorter read stops
// at the length asked for instead of copying whole blocks.
TEST(PageCache, RecordsReadBackExactly) {
  PageCacheFile cache("", true);
  ASSERT_TRUE(cache.openCache());
  for (uint64_t length : {uint64_t(1), kBlock - 1, kBlock, kBlock + 1, uint64_t(100000), 3 * kBlock}) {
    SCOPED_TRACE(length);
    std::vector<uint8_t> data = pattern(size_t(length), unsigned(length));
    int32_t first = cache.storeData(data.data(), length);
    ASSERT_GE(first, 0);
    std::vector<uint8_t> back(static_cast<size_t>(length));
    ASSERT_TRUE(cache.loadData(back.data(), first, length));
    EXPECT_EQ(back, data);
    // Reading a prefix writes nothing past it.
    std::vector<uint8_t> prefix(size_t(length / 2) + 8, 0xA5);
    if (length / 2 > 0) {
      ASSERT_TRUE(cache.loadData(prefix.data(), first, length / 2));
      for (size_t i = size_t(length / 2); i < prefix.size(); ++i) ASSERT_EQ(prefix[i], 0xA5);
    }
    // More than the record holds is refused.
    std::vector<uint8_t> longer(size_t(length) + kBlock + 1);
    EXPECT_FALSE(cache.loadData(longer.data(), first, longer.size()));
  }
  EXPECT_EQ(cache.storeData(nullptr, 10), -1);
  EXPECT_FALSE(cache.loadData(nullptr, 0, 10));
}

TEST(PageCache, DiskCacheSpillsOldestBlocksAndReadsThemBack) {
  kxtest::ScratchProcessDir dir("pagecache");
  std::string stem = dir.path() + "/doc.gif";
  std::vector<int32_t> records;
  {
    PageCacheFile cache(stem, false);
    ASSERT_TRUE(cache.openCache());
    EXPECT_TRUE(kxtest::fileExists(cache.fileName()));
    for (unsigned i = 0; i < 40; ++i) {
      std::vector<uint8_t> data = pattern(1000, i);
      records.push_back(cache.storeData(data.data(), data.size()));
      ASSERT_GE(records.back(), 0);
    }
    EXPECT_EQ(cache.blocksInMemory(), PageCacheFile::kMaxInMemory);
    // The figure 8 rests on one block per 1000-byte record and on the in-memory limit: 40 stored
    // minus those kept leaves 8. It has to change along with either of them.
    EXPECT_EQ(cache.blocksOnDisk(), 8u);
    for (unsigned i = 0; i < 40; ++i) {
      std::vector<uint8_t> back(1000);
      ASSERT_TRUE(cache.loadData(back.data(), records[i], back.size())) << i;
      EXPECT_EQ(back, pattern(1000, i)) << i;
    }
    // Reading spilled records back must swap blocks, not let memory grow past the limit.
    EXPECT_EQ(cache.blocksInMemory(), PageCacheFile::kMaxInMemory);
    // The name is copied before closeCache so the file's removal can still be checked afterwards.
    std::string name = cache.fileName();
    cache.closeCache();
    EXPECT_FALSE(kxtest::fileExists(name));
  }
  EXPECT_TRUE(filesIn(dir.path()).empty());
}

// Two documents that share a stem (a.gif, a.gif) or a name the cache would
// once have taken never share or clobber a file.
TEST(PageCache, CacheFilesAreNewAndUnique) {
  kxtest::ScratchProcessDir dir("pagecache");
  std::string stem = dir.path() + "/a.gif";
  kxtest::writeFile(dir.path() + "/a.kxcache", {1, 2, 3});
  kxtest::writeFile(stem + ".kxcache", {4, 5, 6});
  // Both caches are open at the same time on one stem, so the second has to choose a name while
  // the first one's file exists.
  PageCacheFile one(stem, false), two(stem, false);
  ASSERT_TRUE(one.openCache());
  ASSERT_TRUE(two.openCache());
  EXPECT_NE(one.fileName(), two.fileName());
  one.closeCache();
  two.closeCache();
  EXPECT_EQ(kxtest::readFile(dir.path() + "/a.kxcache"), (std::vector<BYTE>{1, 2, 3}));
  EXPECT_EQ(kxtest::readFile(stem + ".kxcache"), (std::vector<BYTE>{4, 5, 6}));
}

TEST(PageCache, ReleasedNumbersAreReusedInOrderAndNeverServed) {
  PageCacheFile cache("", true);
  ASSERT_TRUE(cache.openCache());
  // Ten bytes more than a block forces a chain of two, which gives the test a second number to
  // follow.
  std::vector<uint8_t> two = pattern(size_t(kBlock) + 10, 1);
  int32_t first = cache.storeData(two.data(), two.size());
  ASSERT_GE(first, 0);
  PageCacheFile::Block *head = cache.pinBlock(first);
  ASSERT_NE(head, nullptr);
  // The link is read while the block is pinned, before the chain is released.
  int32_t second = head->next;
  cache.unpinBlock();
  cache.releaseChain(first);
  EXPECT_EQ(cache.pinBlock(first), nullptr);
  EXPECT_EQ(cache.pinBlock(second), nullptr);
  std::vector<uint8_t> back(two.size());
  EXPECT_FALSE(cache.loadData(back.data(), first, back.size()));
  // Numbers come back in the order they were released, first in, first out.
  EXPECT_EQ(cache.newBlock(), first);
  EXPECT_EQ(cache.newBlock(), second);
}

// Block 0 reused in the middle of a record must not read as the record's end.
TEST(PageCache, ReusedBlockZeroContinuesAChain) {
  PageCacheFile cache("", true);
  ASSERT_TRUE(cache.openCache());
  std::vector<uint8_t> small = pattern(10, 2);
  int32_t zero = cache.storeData(small.data(), small.size());
  int32_t one = cache.storeData(small.data(), small.size());
  // This record stays in use throughout, and its later read shows that reusing the two freed
  // numbers did not touch it.
  int32_t kept = cache.storeData(small.data(), small.size());
  ASSERT_EQ(zero, 0);
  cache.releaseChain(one);
  cache.releaseChain(zero);  // free numbers now 1, 0: block 0 becomes the second block
  std::vector<uint8_t> data = pattern(size_t(kBlock) + 100, 4);
  int32_t first = cache.storeData(data.data(), data.size());
  ASSERT_EQ(first, one);
  std::vector<uint8_t> back(data.size());
  ASSERT_TRUE(cache.loadData(back.data(), first, back.size()));
  EXPECT_EQ(back, data);
  std::vector<uint8_t> still(10);
  ASSERT_TRUE(cache.loadData(still.data(), kept, still.size()));
  EXPECT_EQ(still, small);
}

TEST(PageCache, OneBlockPinnedAtATime) {
  PageCacheFile cache("", true);
  ASSERT_TRUE(cache.openCache());
  int32_t a = cache.newBlock(), b = cache.newBlock();
  ASSERT_NE(cache.pinBlock(a), nullptr);
  EXPECT_EQ(cache.pinBlock(b), nullptr);
  EXPECT_FALSE(cache.releaseBlock(b));
  cache.unpinBlock();
  EXPECT_NE(cache.pinBlock(b), nullptr);
  cache.unpinBlock();
  EXPECT_TRUE(cache.releaseBlock(b));
  EXPECT_EQ(cache.pinBlock(b), nullptr);
}

}  // namespace
