// Helpers for the simple raster codec tests: memory round trips, fixtures
// made by independent tools, and the comparison against two agreeing tools.
#pragma once

#include "support/Rgba.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace rastertest {

inline kxtest::Bitmap loadBytes(KESTRIX_FORMAT fif, const std::vector<BYTE> &bytes, int flags = 0) {
  std::vector<BYTE> copy(bytes);
  kxtest::Memory mem(Kestrix_OpenMemory(copy.empty() ? nullptr : copy.data(), DWORD(copy.size())));
  return kxtest::Bitmap(Kestrix_LoadFromMemory(fif, mem.get(), flags));
}

inline kxtest::Bitmap loadFile(KESTRIX_FORMAT fif, const std::string &path, int flags = 0) {
  return kxtest::Bitmap(Kestrix_Load(fif, path.c_str(), flags));
}

// Saves into memory; empty when the save answers FALSE.
inline std::vector<BYTE> saveBytes(KESTRIX_FORMAT fif, KXBITMAP *dib, int flags = 0) {
  kxtest::Memory mem(Kestrix_OpenMemory(nullptr, 0));
  if (!Kestrix_SaveToMemory(fif, dib, mem.get(), flags)) return {};
  BYTE *data = nullptr;
  DWORD size = 0;
  Kestrix_AcquireMemory(mem.get(), &data, &size);
  return std::vector<BYTE>(data, data + size);
}

inline bool haveTool(const std::string &tool) { return kxtest::haveTool(tool); }

// Runs a shell command line with {in} and {out} replaced by quoted paths.
inline bool runTool(std::string command, const std::string &in, const std::string &out) {
  auto replace = [&](const std::string &key, const std::string &value) {
    const std::string quoted = "'" + value + "'";
    for (size_t at = 0; (at = command.find(key, at)) != std::string::npos; at += quoted.size()) {
      command.replace(at, key.size(), quoted);
    }
  };
  replace("{in}", in);
  replace("{out}", out);
  return kxtest::run(command + " 2>/dev/null") == 0;
}

// A netpbm decoder's output, made plain PNM (PIL reads no PAM), read back through PIL.
inline bool netpbmRgba(const std::string &tool, const std::string &path, const std::string &work,
                       kxtest::Rgba *out) {
  const std::string pnm = work + "/netpbm.pnm";
  std::remove(pnm.c_str());
  if (!runTool("/usr/bin/" + tool + " {in} | /usr/bin/pamtopnm > {out}", path, pnm)) return false;
  return kxtest::pilRgba(pnm, out);
}

struct Reference {
  std::string name;
  kxtest::Rgba pixels;
};

// Decodings of a file by PIL, ImageMagick and (when named) a netpbm decoder.
inline std::vector<Reference> references(const std::string &path, const std::string &netpbmTool,
                                         const std::string &work) {
  std::vector<Reference> refs;
  Reference r;
  if (kxtest::pilRgba(path, &r.pixels)) refs.push_back({"PIL", r.pixels});
  r = {};
  if (kxtest::magickRgba(path, &r.pixels)) refs.push_back({"ImageMagick", r.pixels});
  r = {};
  if (!netpbmTool.empty() && netpbmRgba(netpbmTool, path, work, &r.pixels)) refs.push_back({netpbmTool, r.pixels});
  return refs;
}

// Every corpus file of `folder` that two of the tools decode alike must decode
// to the same pixels here. `convert` lets a test map our result first (a PFM
// flip, a tone curve); `refusedByDesign` names files of layouts the codec does
// not read. Answers the number of files compared.
inline unsigned compareCorpus(const std::string &folder, KESTRIX_FORMAT fif, const std::string &netpbmTool,
                              int tolerance = 1,
                              const std::function<kxtest::Rgba(KXBITMAP *)> &convert = kxtest::toRgba,
                              const std::vector<std::string> &refusedByDesign = {}) {
  kxtest::ScratchProcessDir work(folder + "-corpus");
  unsigned compared = 0;
  for (const std::string &path : kxtest::corpusFiles(folder)) {
    // The tools may write beside what they read: work on a copy.
    const std::string copy = work.path() + "/" + path.substr(path.find_last_of('/') + 1);
    kxtest::writeFile(copy, kxtest::readFile(path));
    std::vector<Reference> refs = references(copy, netpbmTool, work.path());
    const Reference *agreed = nullptr;
    for (size_t i = 0; i < refs.size() && !agreed; ++i) {
      for (size_t j = i + 1; j < refs.size() && !agreed; ++j) {
        if (kxtest::firstDifference(refs[i].pixels, refs[j].pixels, tolerance).empty()) agreed = &refs[i];
      }
    }
    if (!agreed) continue;
    const std::string base = path.substr(path.find_last_of('/') + 1);
    if (std::find(refusedByDesign.begin(), refusedByDesign.end(), base) != refusedByDesign.end()) continue;
    kxtest::Bitmap dib = loadFile(fif, path);
    EXPECT_TRUE(dib) << path << " decodes alike in two tools but not here";
    if (!dib) continue;
    kxtest::Rgba ours = convert(dib.get());
    ++compared;
    EXPECT_EQ(kxtest::firstDifference(ours, agreed->pixels, tolerance), "") << path << " vs " << agreed->name;
  }
  return compared;
}

// Every corpus file loads, or fails with exactly one message of the codec.
inline void corpusLoadsOrFailsOnce(const std::string &folder, KESTRIX_FORMAT fif) {
  for (const std::string &path : kxtest::corpusFiles(folder)) {
    kxtest::MessageLog log;
    kxtest::Bitmap dib = loadFile(fif, path);
    if (!dib) {
      ASSERT_EQ(log.entries().size(), 1u) << path;
      EXPECT_EQ(log.entries()[0].fif, fif) << path;
    }
  }
}

// Every prefix of a sound file loads or fails with one message, never crashes.
inline void truncationSweep(KESTRIX_FORMAT fif, const std::vector<BYTE> &file, size_t step = 1) {
  for (size_t n = 0; n < file.size(); n += step) {
    kxtest::MessageLog log;
    kxtest::Bitmap dib = loadBytes(fif, std::vector<BYTE>(file.begin(), file.begin() + long(n)));
    if (!dib) {
      EXPECT_EQ(log.entries().size(), 1u) << "cut at " << n;
    }
  }
}


// A sink that takes `capacity` bytes and then refuses every write.
struct ShortSink {
  size_t capacity;
  std::vector<BYTE> data;
  long pos = 0;
  static unsigned write(void *buffer, unsigned size, unsigned count, void *handle) {
    auto *s = static_cast<ShortSink *>(handle);
    size_t want = size_t(size) * count;
    if (size == 0 || s->data.size() + want > s->capacity) return 0;
    s->data.insert(s->data.end(), static_cast<BYTE *>(buffer), static_cast<BYTE *>(buffer) + want);
    s->pos = long(s->data.size());
    return count;
  }
  static unsigned read(void *, unsigned, unsigned, void *) { return 0; }
  static int seek(void *handle, long offset, int origin) {
    auto *s = static_cast<ShortSink *>(handle);
    long to = origin == SEEK_SET ? offset : origin == SEEK_CUR ? s->pos + offset : long(s->data.size()) + offset;
    if (to < 0) return -1;
    s->pos = to;
    return 0;
  }
  static long tell(void *handle) { return static_cast<ShortSink *>(handle)->pos; }
};

// A save whose stream fails part way answers FALSE with one message, at every
// cut point listed (as fractions of the full file).
inline void failedWritesReturnFalse(KESTRIX_FORMAT fif, KXBITMAP *dib, int flags = 0) {
  const size_t full = saveBytes(fif, dib, flags).size();
  ASSERT_GT(full, 0u);
  for (size_t cut : {size_t(0), size_t(1), full / 2, full - 1}) {
    ShortSink sink{cut, {}};
    KestrixIO io{ShortSink::read, ShortSink::write, ShortSink::seek, ShortSink::tell};
    kxtest::MessageLog log;
    EXPECT_FALSE(Kestrix_SaveToHandle(fif, dib, &io, &sink, flags)) << "cut at " << cut;
    EXPECT_EQ(log.entries().size(), 1u) << "cut at " << cut;
  }
}

}  // namespace rastertest
