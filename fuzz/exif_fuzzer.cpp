// Exif blocks through the reader on a fresh bitmap. Inputs without the Exif header
// are also tried behind one, so mutations reach the directory walk. Every stored tag
// must hold exactly count x type-size value bytes.
#include "Kestrix.h"
#include "metadata/Exif.h"
#include "metadata/MetadataStore.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void quiet(KESTRIX_FORMAT, const char *message) {
  if (!message) std::abort();
}

void checkModel(KXBITMAP *dib, KESTRIX_MDMODEL model) {
  KXTAG *tag = nullptr;
  KXMETADATAFIND *find = Kestrix_FindFirstMetadata(model, dib, &tag);
  if (!find) return;
  do {
    uint64_t expected = uint64_t(Kestrix_GetTagCount(tag)) * tagTypeSize(Kestrix_GetTagType(tag));
    if (expected != Kestrix_GetTagLength(tag) || !Kestrix_GetTagValue(tag) ||
        !Kestrix_GetTagKey(tag)) {
      std::abort();
    }
    // Touch the last value byte and the terminating NUL.
    volatile BYTE last = static_cast<const BYTE *>(Kestrix_GetTagValue(tag))[expected];
    (void)last;
  } while (Kestrix_FindNextMetadata(find, &tag));
  Kestrix_FindCloseMetadata(find);
}

void readOnce(const BYTE *data, size_t size) {
  KXBITMAP *dib = Kestrix_Allocate(1, 1, 8, 0, 0, 0);
  if (!dib) return;
  ExifExtras extras;
  readExifBlock(dib, data, size, &extras);
  // A thumbnail range handed back lies inside the block and starts like a JPEG.
  if (extras.thumbnailLength &&
      (extras.thumbnailOffset > size || size - extras.thumbnailOffset < extras.thumbnailLength ||
       data[extras.thumbnailOffset] != 0xFF || data[extras.thumbnailOffset + 1] != 0xD8)) {
    std::abort();
  }
  for (KESTRIX_MDMODEL m : {KXMD_EXIF_MAIN, KXMD_EXIF_EXIF, KXMD_EXIF_GPS, KXMD_EXIF_MAKERNOTE,
                            KXMD_EXIF_INTEROP}) {
    checkModel(dib, m);
  }
  Kestrix_Unload(dib);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    Kestrix_SetOutputMessage(quiet);
    return true;
  }();
  (void)once;
  if (size > (1u << 20)) return 0;
  // An exact-size copy, so a read one past the end is seen by the sanitizer.
  std::vector<BYTE> block(data, data + size);
  readOnce(block.data(), block.size());
  if (size < 6 || std::memcmp(data, "Exif\0\0", 6) != 0) {
    std::vector<BYTE> wrapped = {'E', 'x', 'i', 'f', 0, 0};
    wrapped.insert(wrapped.end(), data, data + size);
    readOnce(wrapped.data(), wrapped.size());
  }
  return 0;
}
