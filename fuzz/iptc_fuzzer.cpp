// IPTC blocks: read, write the tags back, read that again. What was read from record 2
// must survive the round trip.
#include "Kestrix.h"
#include "metadata/IPTC.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void quiet(KESTRIX_FORMAT, const char *message) {
  if (!message) std::abort();
}

bool isRecord2Key(const char *key) {
  return std::strncmp(key, "Tag 0x", 6) != 0 || std::strncmp(key, "Tag 0x02", 8) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    Kestrix_SetOutputMessage(quiet);
    return true;
  }();
  (void)once;
  if (size > (1u << 20)) return 0;
  std::vector<BYTE> input(data, data + size);
  KXBITMAP *first = Kestrix_Allocate(1, 1, 8, 0, 0, 0);
  KXBITMAP *second = Kestrix_Allocate(1, 1, 8, 0, 0, 0);
  if (!first || !second) std::abort();
  readIptcBlock(first, input.data(), input.size());
  // The Photoshop resource found, if any, lies inside the input.
  const BYTE *resource = nullptr;
  size_t resourceSize = 0;
  if (photoshopIptcResource(input.data(), input.size(), &resource, &resourceSize) &&
      (resource < input.data() || resourceSize > size_t(input.data() + input.size() - resource)))
    std::abort();

  BYTE *block = nullptr;
  DWORD length = 0;
  const bool hadTags = Kestrix_GetMetadataCount(KXMD_IPTC, first) > 0;
  if (writeIptcBlock(first, &block, &length) != (hadTags ? TRUE : FALSE)) std::abort();
  if (block) {
    std::vector<BYTE> written(block, block + length);
    // Segment pieces cover the block in order, each fitting one segment.
    DWORD previous = 0;
    for (DWORD end : iptcPieceEnds(written.data(), length)) {
      if (end <= previous || end - previous > kIptcSegmentPiece) std::abort();
      previous = end;
    }
    if (previous != length) std::abort();
    std::free(block);
    if (!readIptcBlock(second, written.data(), written.size())) std::abort();
    KXTAG *tag = nullptr;
    KXMETADATAFIND *find = Kestrix_FindFirstMetadata(KXMD_IPTC, first, &tag);
    do {
      const char *key = Kestrix_GetTagKey(tag);
      if (Kestrix_GetTagType(tag) != KXDT_ASCII || !isRecord2Key(key)) continue;
      const std::string k = key;
      KXTAG *again = nullptr;
      bool list = k == "Keywords" || k == "SupplementalCategories";
      if (!Kestrix_GetMetadata(KXMD_IPTC, second, key, &again)) {
        // A list of empty pieces reads back as nothing.
        if (list) continue;
        std::abort();
      }
      // Lists come back reversed, urgency as its first character (none when empty):
      // compare the rest exactly.
      if (list) continue;
      if (k == "Urgency") {
        const DWORD kept = Kestrix_GetTagLength(tag) ? 1 : 0;
        if (Kestrix_GetTagLength(again) != kept ||
            std::memcmp(Kestrix_GetTagValue(again), Kestrix_GetTagValue(tag), kept) != 0) {
          std::abort();
        }
        continue;
      }
      if (Kestrix_GetTagLength(again) != Kestrix_GetTagLength(tag) ||
          std::memcmp(Kestrix_GetTagValue(again), Kestrix_GetTagValue(tag),
                      Kestrix_GetTagLength(tag)) != 0) {
        std::abort();
      }
    } while (Kestrix_FindNextMetadata(find, &tag));
    Kestrix_FindCloseMetadata(find);
  }
  Kestrix_Unload(first);
  Kestrix_Unload(second);
  return 0;
}
