// XMP packets: one ASCII tag per bitmap, whatever file carried it.
#include "metadata/XMP.h"
#include "core/Bitmap.h"
#include "metadata/MetadataStore.h"

// Keeps a bitmap's XMP packet in its metadata: one function stores it and the other looks it up
// under the same model and key.
const char *const kXmpPacketKey = "XMLPacket";
const char *const kXmpJpegNamespace = "http://ns.adobe.com/xap/1.0/";
const char *const kXmpPngKeyword = "XML:com.adobe.xmp";

BOOL storeXmpPacket(KXBITMAP *dib, const char *packet, DWORD length, WORD id) {
  if (!dib || !packet) return FALSE;
  // An ASCII element is one byte, so length serves as both count and byte size.
  return storeMetadataTag(dib, KXMD_XMP, kXmpPacketKey, id, KXDT_ASCII, length, length, packet)
             ? TRUE
             : FALSE;
}

KXTAG *xmpPacketTag(KXBITMAP *dib) {
  KXTAG *tag = nullptr;
  if (!Kestrix_GetMetadata(KXMD_XMP, dib, kXmpPacketKey, &tag)) return nullptr;
  return Kestrix_GetTagType(tag) == KXDT_ASCII ? tag : nullptr;
}
