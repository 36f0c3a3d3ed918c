// Tag record and the per-bitmap metadata store.
#pragma once

#include "Kestrix.h"
#include "core/TagStore.h"

#include <map>
#include <string>

struct TagRecord {
  char *key;
  char *description;
  WORD id;
  WORD type;
  DWORD count;
  DWORD length;
  void *value;
};

struct KXTAG {
  TagRecord *data;
};

// Keys order byte-wise (std::string compares as unsigned char).
using TagCollection = std::map<std::string, KXTAG *>;

struct MetadataStore {
  std::map<int, TagCollection *> models;
};

// Size in bytes of one value of a tag type; 0 for unknown types.
unsigned tagTypeSize(WORD type);

// Deletes every tag of the model and removes the model from the store.
void clearMetadataModel(MetadataStore &store, int model);

// Builds a tag from its fields and stores a copy under key in the model; false
// when memory runs out or the fields disagree (the store then reports it).
// A null value leaves the tag without one.
bool storeMetadataTag(KXBITMAP *dib, KESTRIX_MDMODEL model, const char *key, WORD id, WORD type,
                      DWORD count, DWORD length, const void *value,
                      const char *description = nullptr);

// As storeMetadataTag, for readers inside a codec whose fields always agree: a refusal can
// only be memory running out, and throws std::bad_alloc for the codec's one catch site.
void storeMetadataTagOrThrow(KXBITMAP *dib, KESTRIX_MDMODEL model, const char *key, WORD id,
                             WORD type, DWORD count, DWORD length, const void *value,
                             const char *description = nullptr);

// Deep copy of one model's collection; throws std::bad_alloc on exhaustion.
TagCollection *cloneTagCollection(const TagCollection &src);
