/*
 * Shared helpers for the tests: capturing library messages, filling and comparing bitmaps, and
 * handling files, directories and shell commands. MessageLog works through one file-wide pointer,
 * so only the log created last receives messages. The other helpers are plain functions, with run
 * beneath those that need a shell.
 */
#include "support/TestSupport.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kxtest {

namespace {
// The callback receives no user data, so it finds its log through this pointer.
MessageLog *s_active = nullptr;
}

MessageLog::MessageLog() {
  s_active = this;
  Kestrix_SetOutputMessage(callback);
}

MessageLog::~MessageLog() {
  // Unregisters before clearing the pointer, the reverse of the constructor's order.
  Kestrix_SetOutputMessage(nullptr);
  s_active = nullptr;
}

void MessageLog::callback(KESTRIX_FORMAT fif, const char *message) {
  if (s_active) s_active->entries_.push_back({fif, message ? message : ""});
}

bool MessageLog::contains(const std::string &fragment) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry &e) { return e.text.find(fragment) != std::string::npos; });
}

// The same seed and bitmap size give the same bytes on every run. Bits 16 to 23 are used because
// the low bits of such a generator repeat quickly.
void fillPattern(KXBITMAP *dib, unsigned seed) {
  unsigned h = Kestrix_GetHeight(dib), line = Kestrix_GetLine(dib);
  unsigned state = seed * 2654435761u + 12345;
  for (unsigned y = 0; y < h; ++y) {
    BYTE *row = Kestrix_GetScanLine(dib, static_cast<int>(y));
    for (unsigned x = 0; x < line; ++x) {
      state = state * 1103515245u + 12345u;
      row[x] = static_cast<BYTE>(state >> 16);
    }
  }
}

bool samePixels(KXBITMAP *a, KXBITMAP *b) {
  if (Kestrix_GetWidth(a) != Kestrix_GetWidth(b) || Kestrix_GetHeight(a) != Kestrix_GetHeight(b) ||
      Kestrix_GetBPP(a) != Kestrix_GetBPP(b))
    return false;
  // Compares only the bytes that hold pixels, leaving out row padding. Palettes and image types
  // are not compared.
  unsigned line = Kestrix_GetLine(a);
  for (unsigned y = 0; y < Kestrix_GetHeight(a); ++y) {
    if (std::memcmp(Kestrix_GetScanLine(a, static_cast<int>(y)),
                    Kestrix_GetScanLine(b, static_cast<int>(y)), line) != 0)
      return false;
  }
  return true;
}

// A file that cannot be opened and an empty file both give an empty vector.
std::vector<BYTE> readFile(const std::string &path) {
  std::vector<BYTE> bytes;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return bytes;
  BYTE buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  std::fclose(f);
  return bytes;
}

void writeFile(const std::string &path, const std::vector<BYTE> &bytes) {
  FILE *f = std::fopen(path.c_str(), "wb");
  // On failure this leaves only writeFile; the calling test carries on.
  ASSERT_NE(f, nullptr) << path;
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

bool fileExists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string scratchDir() {
  const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "kx";
  // Parameterized test names contain slashes, which would otherwise name subdirectories.
  for (char &c : name)
    if (c == '/') c = '_';
  std::string dir = "scratch";
  mkdir(dir.c_str(), 0777);
  dir += "/" + name;
  // Each call empties the directory, so a second call in one test deletes what the first one's
  // user wrote.
  run("rm -rf '" + dir + "'");
  mkdir(dir.c_str(), 0777);
  return dir;
}

std::vector<std::string> corpusFiles(const std::string &format) {
  std::vector<std::string> files;
  std::string dir = std::string(KX_CORPUS_DIR) + "/" + format;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      files.push_back(dir + "/" + e->d_name);
    }
    closedir(d);
  }
  // readdir promises no order; sorting keeps runs comparable.
  std::sort(files.begin(), files.end());
  return files;
}

int run(const std::string &command) {
  int status = std::system(command.c_str());
  // A command ended by a signal gives -1, which no exit status can equal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool haveTool(const std::string &name) {
  return run("command -v " + name + " >/dev/null 2>&1") == 0;
}

}  // namespace kxtest
