// Helpers shared by the test modules.
#pragma once

#include "Kestrix.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kxtest {

// Collects every message sent through the channel while alive.
class MessageLog {
 public:
  MessageLog();
  ~MessageLog();
  struct Entry {
    KESTRIX_FORMAT fif;
    std::string text;
  };
  const std::vector<Entry> &entries() const { return entries_; }
  bool contains(const std::string &fragment) const;
  void clear() { entries_.clear(); }

 private:
  static void callback(KESTRIX_FORMAT fif, const char *message);
  std::vector<Entry> entries_;
};

struct BitmapDeleter {
  void operator()(KXBITMAP *dib) const { Kestrix_Unload(dib); }
};
using Bitmap = std::unique_ptr<KXBITMAP, BitmapDeleter>;

struct MemoryDeleter {
  void operator()(KXMEMORY *m) const { Kestrix_CloseMemory(m); }
};
using Memory = std::unique_ptr<KXMEMORY, MemoryDeleter>;

// Deterministic pixel pattern over every row byte (padding excluded).
void fillPattern(KXBITMAP *dib, unsigned seed = 1);
// Compares the pixel bytes of two bitmaps of equal geometry, row by row.
bool samePixels(KXBITMAP *a, KXBITMAP *b);

std::vector<BYTE> readFile(const std::string &path);
void writeFile(const std::string &path, const std::vector<BYTE> &bytes);
bool fileExists(const std::string &path);
// Scratch directory unique to the running test.
std::string scratchDir();
// Files of the shared public test corpus for one format, empty when absent.
std::vector<std::string> corpusFiles(const std::string &format);
// Runs a shell command, answering its exit status.
int run(const std::string &command);
bool haveTool(const std::string &name);

}  // namespace kxtest
