// Row loops of the true-colour converters. The SIMD forms take 16 pixels a
// step and leave the last few to the portable loops. Luminance keeps the exact
// single-precision sequence of luminance(): each channel converted to float
// and multiplied by its weight, red plus green, then plus blue, truncated. The
// vector instructions round each step as the scalar ones do; no form may
// reorder them or use a target with fused multiply-add, which rounds once.
#include "convert/RowKernels.h"

#include "convert/LineConvert.h"

#if defined(__GNUC__) && defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
// Converts rows of 24-bit and 32-bit pixels to each other, to grey and to 16-bit words, in up to
// three interchangeable sets of functions. The portable set exists everywhere; the SSE2 set is
// added where the compiler already targets that level, and the SSSE3 set after a test of the
// running processor. The vector functions load 16 pixels, rearrange them into 32-bit lanes or
// packed bytes, store them, and pass the remainder to the portable function of the same
// conversion. KernelTable gathers the usable sets in ascending order, and rowKernels() hands out
// the last.
#define KX_ROW_X86 1
#include <emmintrin.h>
#include <tmmintrin.h>
#endif

namespace kxconv {
namespace {

// ---- portable ------------------------------------------------------------------

void bgrToBgraPortable(BYTE *__restrict target, const BYTE *__restrict source, int width) {
  for (int x = 0; x < width; ++x) {
    target[4 * x + 0] = source[3 * x + 0];
    target[4 * x + 1] = source[3 * x + 1];
    target[4 * x + 2] = source[3 * x + 2];
    target[4 * x + 3] = 0xFF;
  }
}

// Not restrict: forward byte order keeps target == source working.
void bgraToBgrPortable(BYTE *target, const BYTE *source, int width) {
  for (int x = 0; x < width; ++x) {
    target[3 * x + 0] = source[4 * x + 0];
    target[3 * x + 1] = source[4 * x + 1];
    target[3 * x + 2] = source[4 * x + 2];
  }
}

// Step is the number of bytes per source pixel, 3 or 4; a fourth byte is ignored. These loops also
// finish the vector rows, so both must give the same byte for the same pixel, or the right edge of
// a picture would differ.
template <int Step>
void toGreyPortable(BYTE *__restrict target, const BYTE *__restrict source, int width) {
  for (int x = 0; x < width; ++x) {
    const BYTE *p = source + Step * x;
    target[x] = luminance(p[KX_RGBA_RED], p[KX_RGBA_GREEN], p[KX_RGBA_BLUE]);
  }
}

// Channel offsets come from the constants here, while the vector forms take blue, green and red
// from bytes 0, 1 and 2. The two agree only while the constants have these values.
template <int Step, bool Is565>
void toWordsPortable(BYTE *__restrict target, const BYTE *__restrict source, int width) {
  for (int x = 0; x < width; ++x) {
    const BYTE *p = source + Step * x;
    const BYTE r = p[KX_RGBA_RED], g = p[KX_RGBA_GREEN], b = p[KX_RGBA_BLUE];
    writeWord(target + 2 * x, Is565 ? pack565(r, g, b) : pack555(r, g, b));
  }
}

// The entries are matched by position, and several have the same signature: a swapped pair would
// compile and convert wrongly. The other two tables keep the same order.
const RowKernels kPortable = {"portable",
                              bgrToBgraPortable,
                              bgraToBgrPortable,
                              toGreyPortable<3>,
                              toGreyPortable<4>,
                              toWordsPortable<3, false>,
                              toWordsPortable<3, true>,
                              toWordsPortable<4, false>,
                              toWordsPortable<4, true>};

#if KX_ROW_X86

// ---- SSE2 ----------------------------------------------------------------------
// Pixels of 24 bits go four to a register: 12 bytes, spread to 32-bit lanes.

inline __m128i laneMask(int lane) {
  // The aligned load below requires a 16-byte boundary, which a plain int array does not promise.
  alignas(16) int m[4] = {0, 0, 0, 0};
  m[lane] = 0x00FFFFFF;
  return _mm_load_si128(reinterpret_cast<const __m128i *>(m));
}

// Built once per row call, outside the pixel loop. Mask i keeps the three colour bytes of lane i
// and clears its fourth.
struct Sse2Masks {
  __m128i lane[4];
  Sse2Masks() {
    for (int i = 0; i < 4; ++i) lane[i] = laneMask(i);
  }
};

// 4 packed B-G-R pixels (low 12 bytes) to B-G-R-0 lanes.
inline __m128i spreadSse2(__m128i v, const Sse2Masks &m) {
  // Pixel n starts at byte 3n and must move to 4n, so it is shifted up by n bytes. Pixel 2 goes
  // from bytes 6..8 to 8..10, and its mask drops the neighbours that moved along.
  __m128i r = _mm_and_si128(v, m.lane[0]);
  r = _mm_or_si128(r, _mm_and_si128(_mm_slli_si128(v, 1), m.lane[1]));
  r = _mm_or_si128(r, _mm_and_si128(_mm_slli_si128(v, 2), m.lane[2]));
  return _mm_or_si128(r, _mm_and_si128(_mm_slli_si128(v, 3), m.lane[3]));
}

// 4 B-G-R-A lanes to packed B-G-R pixels in the low 12 bytes, the top 4 zero.
inline __m128i compactSse2(__m128i v, const Sse2Masks &m) {
  // The reverse of spreadSse2(): lane n moves down by n bytes. Masking comes before the shift, so
  // the fourth bytes are gone before they could land on a neighbouring pixel.
  __m128i r = _mm_and_si128(v, m.lane[0]);
  r = _mm_or_si128(r, _mm_srli_si128(_mm_and_si128(v, m.lane[1]), 1));
  r = _mm_or_si128(r, _mm_srli_si128(_mm_and_si128(v, m.lane[2]), 2));
  return _mm_or_si128(r, _mm_srli_si128(_mm_and_si128(v, m.lane[3]), 3));
}

// The four 12-byte groups of 16 B-G-R pixels, read without passing byte 48.
struct BgrGroups {
  // Groups 0 to 2 carry four bytes of the next group on top; the lane masks of spreadSse2()
  // discard them.
  __m128i g[4];
  explicit BgrGroups(const BYTE *s) {
    g[0] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
    g[1] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 12));
    g[2] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 24));
    // A load at s + 36 would read up to byte 51. Loading at 32 ends exactly at byte 48, and the
    // shift drops the four bytes that belong to group 2.
    g[3] = _mm_srli_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 32)), 4);
  }
};

// Luminance of four pixels given as 32-bit channel lanes, in luminance()'s order.
inline __m128i lumaLanes(__m128i blue, __m128i green, __m128i red) {
  // The additions are kept in this order because float sums depend on it. For a pure red pixel 255
  // * 0.2126 is about 54.2, and the truncating conversion below gives 54; a rounding conversion
  // would change other pixels by one.
  __m128 l = _mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(red), _mm_set1_ps(0.2126f)),
                        _mm_mul_ps(_mm_cvtepi32_ps(green), _mm_set1_ps(0.7152f)));
  l = _mm_add_ps(l, _mm_mul_ps(_mm_cvtepi32_ps(blue), _mm_set1_ps(0.0722f)));
  return _mm_cvttps_epi32(l);
}

// Luminance of four B-G-R-x lanes.
inline __m128i lumaOfLanes(__m128i v) {
  // Shifting and masking isolates one channel per lane, so whatever the fourth byte holds does not
  // reach the sum.
  const __m128i byte = _mm_set1_epi32(0xFF);
  return lumaLanes(_mm_and_si128(v, byte), _mm_and_si128(_mm_srli_epi32(v, 8), byte),
                   _mm_and_si128(_mm_srli_epi32(v, 16), byte));
}

// Sixteen 0..255 lanes to sixteen bytes.
inline void storeBytes(BYTE *t, __m128i a, __m128i b, __m128i c, __m128i d) {
  // Both packs saturate, but lanes of 0..255 pass unchanged. The order a, b, c, d is the pixel
  // order from left to right.
  __m128i v = _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(t), v);
}

// Three registers of packed B-G-R bytes from four compacted groups.
inline void storeBgr(BYTE *t, __m128i c0, __m128i c1, __m128i c2, __m128i c3) {
  // Four groups of 12 bytes fill 48 bytes: c1 is divided 4 and 8, c2 is divided 8 and 4. The OR
  // relies on the top four bytes of the groups being zero, as both compacting forms leave them.
  _mm_storeu_si128(reinterpret_cast<__m128i *>(t), _mm_or_si128(c0, _mm_slli_si128(c1, 12)));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(t + 16),
                   _mm_or_si128(_mm_srli_si128(c1, 4), _mm_slli_si128(c2, 8)));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(t + 32),
                   _mm_or_si128(_mm_srli_si128(c2, 8), _mm_slli_si128(c3, 4)));
}

inline __m128i loadLanes(const BYTE *s, int i) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 16 * i));
}

void bgrToBgraSse2(BYTE *__restrict target, const BYTE *__restrict source, int width) {
  const Sse2Masks m;
  // Sets the fourth byte of the lanes to 255. The OR works because spreading has left that byte
  // zero.
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    BgrGroups in(source + 3 * x);
    for (int i = 0; i < 4; ++i) {
      _mm_storeu_si128(reinterpret_cast<__m128i *>(target + 4 * x + 16 * i),
                       _mm_or_si128(spreadSse2(in.g[i], m), alpha));
    }
  }
  // With a width of 35, two steps handle 32 pixels and this call does the last 3, from source byte
  // 96 to target byte 128. Rows under 16 pixels go through it entirely.
  if (x < width) bgrToBgraPortable(target + 4 * x, source + 3 * x, width - x);
}

// All four loads of a step come before its stores, which end below the next
// step's loads: target == source stays correct.
void bgraToBgrSse2(BYTE *target, const BYTE *source, int width) {
  const Sse2Masks m;
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    const BYTE *s = source + 4 * x;
    // The four registers must be filled before storeBgr() runs: in place, its 48 bytes overlap the
    // 64 being read.
    __m128i c0 = compactSse2(loadLanes(s, 0), m), c1 = compactSse2(loadLanes(s, 1), m);
    __m128i c2 = compactSse2(loadLanes(s, 2), m), c3 = compactSse2(loadLanes(s, 3), m);
    storeBgr(target + 3 * x, c0, c1, c2, c3);
  }
  if (x < width) bgraToBgrPortable(target + 3 * x, source + 4 * x, width - x);
}

void bgrToGreySse2(BYTE *__restrict target, const BYTE *__restrict source, int width) {
  const Sse2Masks m;
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    BgrGroups in(source + 3 * x);
    storeBytes(target + x, lumaOfLanes(spreadSse2(in.g[0], m)),
               lumaOfLanes(spreadSse2(in.g[1], m)), lumaOfLanes(spreadSse2(in.g[2], m)),
               lumaOfLanes(spreadSse2(in.g[3], m)));
  }
  if (x < width) toGreyPortable<3>(target + x, source + 3 * x, width - x);
}

// Four-byte pixels already lie in 32-bit lanes, so no masks or spreading are needed.
void bgraToGreySse2(BYTE *__restrict target, const BYTE *__restrict source, int width) {
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    const BYTE *s = source + 4 * x;
    storeBytes(target + x, lumaOfLanes(loadLanes(s, 0)), lumaOfLanes(loadLanes(s, 1)),
               lumaOfLanes(loadLanes(s, 2)), lumaOfLanes(loadLanes(s, 3)));
  }
  if (x < width) toGreyPortable<4>(target + x, source + 4 * x, width - x);
}

// Four B-G-R-x lanes to 16-bit words, sign-extended so that the signed pack
// that follows keeps their low 16 bits.
template <bool Is565>
inline __m128i wordLanes(__m128i v) {
  // The shifts bring the top bits of a channel to their place in the word. Red sits at bits
  // 16..23: a shift by 8 and the mask 0xF800 leave its upper five bits at 11..15, and for 5-5-5 a
  // shift by 9 puts them one lower.
  const __m128i red = Is565 ? _mm_and_si128(_mm_srli_epi32(v, 8), _mm_set1_epi32(0xF800))
                            : _mm_and_si128(_mm_srli_epi32(v, 9), _mm_set1_epi32(0x7C00));
  const __m128i green = Is565 ? _mm_and_si128(_mm_srli_epi32(v, 5), _mm_set1_epi32(0x07E0))
                              : _mm_and_si128(_mm_srli_epi32(v, 6), _mm_set1_epi32(0x03E0));
  const __m128i blue = _mm_and_si128(_mm_srli_epi32(v, 3), _mm_set1_epi32(0x001F));
  const __m128i w = _mm_or_si128(_mm_or_si128(red, green), blue);
  // Pure red in 5-6-5 is 0xF800, or 63488, which the signed pack would clamp to 0x7FFF.
  // Sign-extended it is -2048, which fits and keeps the bits 0xF800.
  return _mm_srai_epi32(_mm_slli_epi32(w, 16), 16);
}

// Expects the sign-extended lanes of wordLanes(); eight words go to each of the two registers.
inline void storeWords(BYTE *t, __m128i a, __m128i b, __m128i c, __m128i d) {
  _mm_storeu_si128(reinterpret_cast<__m128i *>(t), _mm_packs_epi32(a, b));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(t + 16), _mm_packs_epi32(c, d));
}

template <bool Is565>
void bgrToWordsSse2(BYTE *__restrict target, const BYTE *__restrict source, int width) {
  const Sse2Masks m;
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    BgrGroups in(source + 3 * x);
    storeWords(target + 2 * x, wordLanes<Is565>(spreadSse2(in.g[0], m)),
               wordLanes<Is565>(spreadSse2(in.g[1], m)), wordLanes<Is565>(spreadSse2(in.g[2], m)),
               wordLanes<Is565>(spreadSse2(in.g[3], m)));
  }
  if (x < width) toWordsPortable<3, Is565>(target + 2 * x, source + 3 * x, width - x);
}

template <bool Is565>
void bgraToWordsSse2(BYTE *__restrict target, const BYTE *__restrict source, int width) {
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    const BYTE *s = source + 4 * x;
    storeWords(target + 2 * x, wordLanes<Is565>(loadLanes(s, 0)), wordLanes<Is565>(loadLanes(s, 1)),
               wordLanes<Is565>(loadLanes(s, 2)), wordLanes<Is565>(loadLanes(s, 3)));
  }
  if (x < width) toWordsPortable<4, Is565>(target + 2 * x, source + 4 * x, width - x);
}

// Positional like kPortable.
const RowKernels kSse2 = {"sse2",
                          bgrToBgraSse2,
                          bgraToBgrSse2,
                          bgrToGreySse2,
                          bgraToGreySse2,
                          bgrToWordsSse2<false>,
                          bgrToWordsSse2<true>,
                          bgraToWordsSse2<false>,
                          bgraToWordsSse2<true>};

// ---- SSSE3: byte shuffles replace the mask-and-shift spreading -----------------

#define KX_SSSE3 __attribute__((target("ssse3")))

// The four 12-byte groups of 16 B-G-R pixels from three loads.
struct BgrGroupsSsse3 {
  __m128i g[4];
};

// The loads end at byte 48. The first alignment joins bytes 12..27, the second 24..39, and the
// shift leaves 36..47, so the groups start 12 bytes apart; what lies above their 12 bytes is
// ignored by the shuffles.
KX_SSSE3 inline BgrGroupsSsse3 loadBgrSsse3(const BYTE *s) {
  __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 16));
  __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 32));
  return {{a, _mm_alignr_epi8(b, a, 12), _mm_alignr_epi8(c, b, 8), _mm_srli_si128(c, 4)}};
}

KX_SSSE3 void bgrToBgraSsse3(BYTE *__restrict target, const BYTE *__restrict source, int width) {
  // An index of -1 has its high bit set and yields a zero byte, which leaves room for the alpha.
  const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    BgrGroupsSsse3 in = loadBgrSsse3(source + 3 * x);
    for (int i = 0; i < 4; ++i) {
      _mm_storeu_si128(reinterpret_cast<__m128i *>(target + 4 * x + 16 * i),
                       _mm_or_si128(_mm_shuffle_epi8(in.g[i], spread), alpha));
    }
  }
  if (x < width) bgrToBgraPortable(target + 4 * x, source + 3 * x, width - x);
}

// Works in place for the same reason as the SSE2 form: the loads of a step precede its stores.
KX_SSSE3 void bgraToBgrSsse3(BYTE *target, const BYTE *source, int width) {
  // Skips bytes 3, 7, 11 and 15, the fourth bytes of the pixels, and zeroes the top four as
  // storeBgr() requires.
  const __m128i compact = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    const BYTE *s = source + 4 * x;
    __m128i c0 = _mm_shuffle_epi8(loadLanes(s, 0), compact);
    __m128i c1 = _mm_shuffle_epi8(loadLanes(s, 1), compact);
    __m128i c2 = _mm_shuffle_epi8(loadLanes(s, 2), compact);
    __m128i c3 = _mm_shuffle_epi8(loadLanes(s, 3), compact);
    storeBgr(target + 3 * x, c0, c1, c2, c3);
  }
  if (x < width) bgraToBgrPortable(target + 3 * x, source + 4 * x, width - x);
}

// Takes a packed group, not spread lanes: each shuffle picks one channel at steps of three bytes
// and widens it to 32 bits at once. The arithmetic stays in lumaLanes(), so the result equals the
// SSE2 one.
KX_SSSE3 inline __m128i lumaSsse3(__m128i g) {
  const __m128i blue = _mm_setr_epi8(0, -1, -1, -1, 3, -1, -1, -1, 6, -1, -1, -1, 9, -1, -1, -1);
  const __m128i green = _mm_setr_epi8(1, -1, -1, -1, 4, -1, -1, -1, 7, -1, -1, -1, 10, -1, -1, -1);
  const __m128i red = _mm_setr_epi8(2, -1, -1, -1, 5, -1, -1, -1, 8, -1, -1, -1, 11, -1, -1, -1);
  return lumaLanes(_mm_shuffle_epi8(g, blue), _mm_shuffle_epi8(g, green),
                   _mm_shuffle_epi8(g, red));
}

KX_SSSE3 void bgrToGreySsse3(BYTE *__restrict target, const BYTE *__restrict source, int width) {
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    BgrGroupsSsse3 in = loadBgrSsse3(source + 3 * x);
    storeBytes(target + x, lumaSsse3(in.g[0]), lumaSsse3(in.g[1]), lumaSsse3(in.g[2]),
               lumaSsse3(in.g[3]));
  }
  if (x < width) toGreyPortable<3>(target + x, source + 3 * x, width - x);
}

// Differs from the SSE2 form just in how the pixels are spread; packing the words is shared.
template <bool Is565>
KX_SSSE3 void bgrToWordsSsse3(BYTE *__restrict target, const BYTE *__restrict source, int width) {
  const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    BgrGroupsSsse3 in = loadBgrSsse3(source + 3 * x);
    storeWords(target + 2 * x, wordLanes<Is565>(_mm_shuffle_epi8(in.g[0], spread)),
               wordLanes<Is565>(_mm_shuffle_epi8(in.g[1], spread)),
               wordLanes<Is565>(_mm_shuffle_epi8(in.g[2], spread)),
               wordLanes<Is565>(_mm_shuffle_epi8(in.g[3], spread)));
  }
  if (x < width) toWordsPortable<3, Is565>(target + 2 * x, source + 3 * x, width - x);
}

// The 32-bit sources need no shuffles: their SSE2 forms serve.
const RowKernels kSsse3 = {"ssse3",
                           bgrToBgraSsse3,
                           bgraToBgrSsse3,
                           bgrToGreySsse3,
                           bgraToGreySse2,
                           bgrToWordsSsse3<false>,
                           bgrToWordsSsse3<true>,
                           bgraToWordsSse2<false>,
                           bgraToWordsSse2<true>};

#endif  // KX_ROW_X86

// Entries from count onwards are left unset, so readers must stay below it. Sets are added from
// the plainest to the most demanding, which rowKernels() relies on.
struct KernelTable {
  const RowKernels *sets[3];
  int count = 0;
  KernelTable() {
    sets[count++] = &kPortable;
#if KX_ROW_X86
    sets[count++] = &kSse2;
    // Prepares the feature data for the query below; required if this runs before the constructors
    // of the program.
    __builtin_cpu_init();
    // The SSSE3 functions are compiled through a target attribute whatever the build's own level,
    // so this test keeps them from running on a processor without these instructions.
    if (__builtin_cpu_supports("ssse3")) sets[count++] = &kSsse3;
#endif
  }
};

// Built on the first call and then shared, so it also works for callers that run during static
// initialisation.
const KernelTable &table() {
  static const KernelTable t;
  return t;
}

}  // namespace

// The portable set is present in any build, so the index is at least 0.
const RowKernels &rowKernels() {
  static const RowKernels &best = *table().sets[table().count - 1];
  return best;
}

int rowKernelSetCount() { return table().count; }

// The index is not checked: it must lie from 0 to rowKernelSetCount() - 1, with the portable set
// at 0.
const RowKernels &rowKernelSet(int index) { return *table().sets[index]; }

}  // namespace kxconv
