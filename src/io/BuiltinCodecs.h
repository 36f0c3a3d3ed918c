// Identity of the built-in codecs and their init functions.
#pragma once

#include "Kestrix.h"

// Rows of the identity table: one per codec (PNM serves six registrations).
enum CodecIdentityRow {
  ROW_BMP, ROW_ICO, ROW_JPEG, ROW_JNG, ROW_KOALA, ROW_IFF, ROW_MNG, ROW_PNM, ROW_PCD, ROW_PCX,
  ROW_PNG, ROW_RAS, ROW_TARGA, ROW_TIFF, ROW_WBMP, ROW_PSD, ROW_CUT, ROW_XBM, ROW_XPM, ROW_DDS,
  ROW_GIF, ROW_HDR, ROW_G3, ROW_SGI, ROW_EXR, ROW_J2K, ROW_JP2, ROW_PFM, ROW_PICT, ROW_RAW,
  ROW_COUNT
};

// Fills the identity slots (name, description, extensions, signature text,
// MIME type) and answers FALSE to the export queries; a codec's init then
// fills the slots it implements.
void fillIdentity(Plugin *plugin, CodecIdentityRow row);

// Init of a codec whose decoder is not built: identity slots only.
template <CodecIdentityRow Row>
void identityOnlyInit(Plugin *plugin, int) {
  fillIdentity(plugin, Row);
}

// Registers the 35 built-in codecs in identifier order.
struct PluginRegistry;
void registerBuiltinCodecs(PluginRegistry &registry);
