// Separate bitmaps on separate threads: eight threads at once load, convert,
// turn, tag and save distinct BMP, PNG and JPEG files through memory and file
// streams while messages flow, and each gets what it gets running alone. Built
// under ThreadSanitizer by `make tsan`.
#include "Kestrix.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using kxtest::Bitmap;
using kxtest::Memory;

// Messages of the thread that raised them: the callback is process-wide.
thread_local std::vector<std::string> *t_messages = nullptr;

// Messages go to the list of the thread running the callback, so no lock is needed. A thread
// outside runJob has a null t_messages and drops the message.
void collect(KESTRIX_FORMAT fif, const char *message) {
  // A null message becomes an empty text, because building a std::string from a null pointer is
  // undefined. The ": " written here is what the first test searches for to prove that a message
  // arrived.
  if (t_messages) t_messages->push_back(std::to_string(fif) + ": " + (message ? message : ""));
}

// FNV-1a over the pixel bytes of every row, padding left out, and the header.
uint64_t digest(KXBITMAP *dib) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&](const BYTE *p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  };
  // A missing bitmap digests to 0, so a failed load becomes part of the compared text instead of
  // ending the job.
  if (!dib) return 0;
  // Width, height and depth go in before the pixels, so bitmaps with equal bytes but different
  // shapes still get different digests.
  const unsigned values[] = {Kestrix_GetWidth(dib), Kestrix_GetHeight(dib), Kestrix_GetBPP(dib)};
  mix(reinterpret_cast<const BYTE *>(values), sizeof values);
  for (unsigned y = 0; y < Kestrix_GetHeight(dib); ++y) {
    mix(Kestrix_GetScanLine(dib, static_cast<int>(y)), Kestrix_GetLine(dib));
  }
  return h;
}

void setComment(KXBITMAP *dib, const char *key, const std::string &text) {
  KXTAG *tag = Kestrix_CreateTag();
  Kestrix_SetTagKey(tag, key);
  Kestrix_SetTagType(tag, KXDT_ASCII);
  // Count and length both include the closing NUL, and an ASCII element is one byte, so the two
  // agree: "seed 1" has 6 characters and gives 7.
  Kestrix_SetTagCount(tag, DWORD(text.size() + 1));
  Kestrix_SetTagLength(tag, DWORD(text.size() + 1));
  Kestrix_SetTagValue(tag, text.c_str());
  Kestrix_SetMetadata(KXMD_COMMENTS, dib, key, tag);
  // The tag created here stays this function's to release, also after it has been attached.
  Kestrix_DeleteTag(tag);
}

std::string commentText(KXBITMAP *dib, const char *key) {
  KXTAG *tag = nullptr;
  // A null bitmap and a missing key give the same marker, so a lost comment shows up as differing
  // text.
  if (!dib || !Kestrix_GetMetadata(KXMD_COMMENTS, dib, key, &tag)) return "<none>";
  return Kestrix_TagToString(KXMD_COMMENTS, tag, nullptr);
}

std::vector<BYTE> saveToMemory(KESTRIX_FORMAT fif, KXBITMAP *dib) {
  Memory mem(Kestrix_OpenMemory(nullptr, 0));
  if (!Kestrix_SaveToMemory(fif, dib, mem.get(), 0)) return {};
  BYTE *data = nullptr;
  DWORD size = 0;
  Kestrix_AcquireMemory(mem.get(), &data, &size);
  // The bytes are copied out before mem closes the stream at the end of this function; a failed
  // save has already returned an empty vector.
  return std::vector<BYTE>(data, data + size);
}

Bitmap loadFromMemory(KESTRIX_FORMAT fif, std::vector<BYTE> &bytes, int flags = 0) {
  // The stream is opened over the caller's buffer, so bytes has to stay alive and unchanged until
  // the load returns.
  Memory mem(Kestrix_OpenMemory(bytes.data(), DWORD(bytes.size())));
  return Bitmap(Kestrix_LoadFromMemory(fif, mem.get(), flags));
}

// Everything one job produces, as text: equal texts, equal work.
std::string runJob(unsigned seed, const std::string &dir) {
  std::vector<std::string> messages;
  // Points at a local vector, so it must be reset before this function returns.
  t_messages = &messages;
  std::string out;
  // A null key, as for BMP, skips both writing and reading the comment.
  const struct {
    KESTRIX_FORMAT fif;
    const char *ext;
    const char *key;
  } formats[] = {{KXF_BMP, "bmp", nullptr}, {KXF_PNG, "png", "Seed"}, {KXF_JPEG, "jpg", "Comment"}};
  for (const auto &f : formats) {
    // The size follows the seed, 41 x 32 for seed 1 and 48 x 46 for seed 8, so a result that
    // strayed between jobs changes the text.
    Bitmap src(Kestrix_Allocate(int(40 + seed), int(30 + 2 * seed), 24, 0xFF0000, 0xFF00, 0xFF));
    kxtest::fillPattern(src.get(), seed);
    if (f.key) setComment(src.get(), f.key, "seed " + std::to_string(seed));
    std::vector<BYTE> bytes = saveToMemory(f.fif, src.get());
    Bitmap loaded = loadFromMemory(f.fif, bytes);
    Bitmap wide(Kestrix_ConvertTo32Bits(loaded.get()));
    Bitmap turned(Kestrix_Rotate(wide.get(), 90, nullptr));
    Bitmap grey(Kestrix_ConvertToGreyscale(turned.get()));
    // Seed and extension make the name unique, such as t3.png, which lets jobs with different
    // seeds share one directory. Two jobs with the same seed must not run at once.
    const std::string path = dir + "/t" + std::to_string(seed) + "." + f.ext;
    const bool saved = grey && Kestrix_Save(f.fif, grey.get(), path.c_str(), 0);
    Bitmap back(Kestrix_Load(f.fif, path.c_str(), 0));
    Bitmap header = loadFromMemory(f.fif, bytes, LOAD_NOPIXELS);
    // A cut file: the codec's message reaches this thread's log.
    std::vector<BYTE> cut(bytes.begin(), bytes.begin() + long(bytes.size() / 3));
    // Either outcome is accepted here, no bitmap or a partly decoded one. What counts is that the
    // same cut gives the same digest each time.
    Bitmap partial = loadFromMemory(f.fif, cut);
    out += std::string(f.ext) + " " + std::to_string(bytes.size()) + " " +
           std::to_string(digest(loaded.get())) + " " + std::to_string(digest(turned.get())) +
           " " + std::to_string(digest(grey.get())) + " " + (saved ? "saved " : "unsaved ") +
           std::to_string(digest(back.get())) + " " +
           std::to_string(header ? Kestrix_GetWidth(header.get()) : 0) + " " +
           std::to_string(partial ? digest(partial.get()) : 0) + " " +
           (f.key ? commentText(loaded.get(), f.key) : "") + "\n";
    // Removed so that a later round whose save fails cannot load this round's file and look right.
    std::remove(path.c_str());
  }
  // Messages are appended in arrival order, so comparing texts also compares their number and
  // order.
  for (const std::string &m : messages) out += m + "\n";
  // A message raised later on this thread would otherwise be pushed into a destroyed vector.
  t_messages = nullptr;
  return out;
}

TEST(ThreadSafety, EightThreadsWorkingOnTheirOwnBitmapsGetWhatOneThreadGets) {
  constexpr unsigned kThreads = 8, kRounds = 3;
  const std::string dir = kxtest::scratchDir();
  // Installed before the baseline runs, so the expected texts contain messages too.
  Kestrix_SetOutputMessage(collect);
  std::vector<std::string> expected(kThreads);
  for (unsigned t = 0; t < kThreads; ++t) expected[t] = runJob(t + 1, dir);
  for (unsigned t = 0; t < kThreads; ++t) {
    // Every job saves, reads back and reports a message for the cut file.
    EXPECT_NE(expected[t].find("jpg"), std::string::npos);
    EXPECT_NE(expected[t].find(": "), std::string::npos) << expected[t];
    EXPECT_NE(expected[t].find("seed " + std::to_string(t + 1)), std::string::npos) << expected[t];
  }

  // Sized before any thread starts. Each thread then appends only to its own inner vector, so the
  // outer one never moves and needs no lock.
  std::vector<std::vector<std::string>> results(kThreads);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run; the rest is captured
    // by reference and outlives them through the join.
    threads.emplace_back([&, t] {
      for (unsigned r = 0; r < kRounds; ++r) results[t].push_back(runJob(t + 1, dir));
    });
  }
  // Joining comes before the callback is removed and before results are read, since the jobs still
  // use both.
  for (std::thread &th : threads) th.join();
  Kestrix_SetOutputMessage(nullptr);
  for (unsigned t = 0; t < kThreads; ++t) {
    for (unsigned r = 0; r < kRounds; ++r) EXPECT_EQ(results[t][r], expected[t]) << "thread " << t;
  }
}

// Process-wide settings may change while other threads decode.
TEST(ThreadSafety, LimitsAndCallbacksChangeWhileThreadsDecode) {
  // Kept for restoring at the end, because the limit is process-wide and would carry over into
  // other tests.
  const unsigned long long pixels = Kestrix_GetDecodeLimit(KXLIMIT_PIXELS);
  const std::string dir = kxtest::scratchDir();
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // The text is ignored, as limit and callback change under the job and its outcome may vary.
      // Seeds 20 to 23 keep the file names apart.
      for (unsigned r = 0; r < 3; ++r) runJob(20 + t, dir);
    });
  }
  for (unsigned i = 0; i < 200; ++i) {
    // Even steps set the saved limit and remove the callback, odd ones set 0 and install it. The
    // last step, 199, is odd, so both have to be put back after the join.
    Kestrix_SetDecodeLimit(KXLIMIT_PIXELS, i % 2 ? 0 : pixels);
    Kestrix_SetOutputMessage(i % 2 ? collect : nullptr);
    std::this_thread::yield();
  }
  for (std::thread &th : threads) th.join();
  Kestrix_SetOutputMessage(nullptr);
  Kestrix_SetDecodeLimit(KXLIMIT_PIXELS, pixels);
  EXPECT_EQ(Kestrix_GetDecodeLimit(KXLIMIT_PIXELS), pixels);
}

}  // namespace
