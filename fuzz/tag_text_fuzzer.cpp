// Tag text over arbitrary tags: any id, type, count and value bytes, in every model.
// The count is set after the value, so it may claim more values than the buffer holds;
// the renderers must stay inside the buffer and end their text.
#include "Kestrix.h"
#include "metadata/MetadataStore.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // model, id (2), type, count (4), then the value bytes
  if (size < 8 || size > (1u << 16)) return 0;
  const KESTRIX_MDMODEL model = static_cast<KESTRIX_MDMODEL>(data[0] % 12);
  const WORD id = static_cast<WORD>(data[1] | data[2] << 8);
  const WORD type = static_cast<WORD>(data[3] % 20);
  DWORD count;
  std::memcpy(&count, data + 4, sizeof count);
  const BYTE *value = data + 8;
  const DWORD length = static_cast<DWORD>(size - 8);

  KXTAG *tag = Kestrix_CreateTag();
  if (!tag) return 0;
  const unsigned unit = tagTypeSize(type);
  Kestrix_SetTagID(tag, id);
  Kestrix_SetTagType(tag, static_cast<KESTRIX_MDTYPE>(type));
  const DWORD stored = unit ? length - length % unit : 0;
  Kestrix_SetTagCount(tag, unit ? stored / unit : 0);
  Kestrix_SetTagLength(tag, stored);
  if (stored) Kestrix_SetTagValue(tag, value);
  Kestrix_SetTagCount(tag, count);

  const KESTRIX_MDMODEL models[] = {model, KXMD_EXIF_MAIN, KXMD_EXIF_GPS};
  for (KESTRIX_MDMODEL m : models) {
    const char *text = Kestrix_TagToString(m, tag, nullptr);
    if (!text || std::strlen(text) > 64u * stored + 1024) std::abort();
  }
  Kestrix_DeleteTag(tag);
  return 0;
}
