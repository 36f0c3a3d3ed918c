// XMP packets: one ASCII tag per bitmap, whatever file carried it.
#include "metadata/XMP.h"
#include "core/Bitmap.h"

const char *const kXmpPacketKey = "XMLPacket";
const char *const kXmpJpegNamespace = "http://ns.adobe.com/xap/1.0/";
const char *const kXmpPngKeyword = "XML:com.adobe.xmp";

BOOL storeXmpPacket(KXBITMAP *dib, const char *packet, DWORD length, WORD id) {
  if (!dib || !packet) return FALSE;
  TagPtr tag(Kestrix_CreateTag());
  if (!tag) return FALSE;
  Kestrix_SetTagKey(tag.get(), kXmpPacketKey);
  Kestrix_SetTagID(tag.get(), id);
  Kestrix_SetTagType(tag.get(), KXDT_ASCII);
  Kestrix_SetTagCount(tag.get(), length);
  Kestrix_SetTagLength(tag.get(), length);
  if (!Kestrix_SetTagValue(tag.get(), packet)) return FALSE;
  return Kestrix_SetMetadata(KXMD_XMP, dib, kXmpPacketKey, tag.get());
}

KXTAG *xmpPacketTag(KXBITMAP *dib) {
  KXTAG *tag = nullptr;
  if (!Kestrix_GetMetadata(KXMD_XMP, dib, kXmpPacketKey, &tag)) return nullptr;
  return Kestrix_GetTagType(tag) == KXDT_ASCII ? tag : nullptr;
}
