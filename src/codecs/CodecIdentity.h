// A codec's identity row and the slots it fills. Each codec file defines its
// row beside its init; codecs not built yet keep theirs in Identities.cpp.
#pragma once

#include "Kestrix.h"

struct CodecIdentity {
  const char *name;
  const char *description;
  const char *extensions;  // comma-separated, no dots
  bool regExprSlot;        // false: the regular-expression slot stays empty
  const char *regExpr;     // may be null with the slot filled
  const char *mime;
  bool exportTypeSlot;  // false: the export-type query slot stays empty
};

namespace kxcodec {

// Text slots take no arguments, so each row gets its own instantiation.
template <const CodecIdentity &Id> const char *nameOf() { return Id.name; }
template <const CodecIdentity &Id> const char *descriptionOf() { return Id.description; }
template <const CodecIdentity &Id> const char *extensionsOf() { return Id.extensions; }
template <const CodecIdentity &Id> const char *regExprOf() { return Id.regExpr; }
template <const CodecIdentity &Id> const char *mimeOf() { return Id.mime; }

inline BOOL noExportBPP(int) { return FALSE; }
inline BOOL noExportType(KESTRIX_TYPE) { return FALSE; }

}  // namespace kxcodec

// Fills the identity slots and answers FALSE to the export queries; a codec's
// init then fills the slots it implements.
template <const CodecIdentity &Id> void fillIdentity(Plugin *plugin) {
  plugin->formatName = kxcodec::nameOf<Id>;
  plugin->description = kxcodec::descriptionOf<Id>;
  plugin->extensionList = kxcodec::extensionsOf<Id>;
  plugin->regExpr = Id.regExprSlot ? kxcodec::regExprOf<Id> : nullptr;
  plugin->mimeType = kxcodec::mimeOf<Id>;
  plugin->supportsExportBPP = kxcodec::noExportBPP;
  plugin->supportsExportType = Id.exportTypeSlot ? kxcodec::noExportType : nullptr;
}
