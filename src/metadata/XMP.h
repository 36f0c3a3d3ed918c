// XMP: the whole packet travels as the one KXMD_XMP tag "XMLPacket".
#pragma once

#include "Kestrix.h"

extern const char *const kXmpPacketKey;       // "XMLPacket"
extern const char *const kXmpJpegNamespace;   // APP1 header, 28 characters, then a NUL
extern const char *const kXmpPngKeyword;      // iTXt keyword

// Stores packet (length bytes, not necessarily terminated) as ASCII with count =
// length; replaces an earlier packet. FALSE for a null bitmap or packet.
BOOL storeXmpPacket(KXBITMAP *dib, const char *packet, DWORD length, WORD id);

// The bitmap's packet tag, borrowed; null when it has none or it is not ASCII.
KXTAG *xmpPacketTag(KXBITMAP *dib);
