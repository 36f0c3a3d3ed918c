// Tags and the per-bitmap metadata store: per model, tags ordered by key.
#include "metadata/MetadataStore.h"
#include "core/Bitmap.h"
#include "metadata/TagLib.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

namespace {

// Keeps metadata tags in one key-ordered map per model, owned by the bitmap. A tag is a heap
// record holding its own copies of key, description and value. Kestrix_SetMetadata stores a clone,
// so a caller still owns the tag it passed, while Kestrix_GetMetadata and the find functions hand
// out the stored tags themselves, which stay valid only until they are replaced or deleted. Type,
// count and length must be set before the value, because the value's size is checked against them
// and copied by them.
char *copyText(const char *s) {
  size_t n = std::strlen(s) + 1;
  char *copy = static_cast<char *>(std::malloc(n));
  if (copy) std::memcpy(copy, s, n);
  return copy;
}

TagRecord *recordOf(KXTAG *tag) { return tag ? tag->data : nullptr; }

// The product is taken in 64 bits: 0x40000000 values of 4 bytes would wrap to 0 in 32 bits and
// match a length of 0. An unknown type has size 0, so it matches only length 0.
bool lengthMatches(const TagRecord *r) {
  return uint64_t(r->count) * tagTypeSize(r->type) == r->length;
}

MetadataStore *storeOf(KXBITMAP *dib) { return bitmapHeader(dib)->metadata; }

// Looks up with find, not operator[], so that asking about a model does not create it. dib must
// not be null.
TagCollection *collectionOf(KXBITMAP *dib, KESTRIX_MDMODEL model) {
  auto it = storeOf(dib)->models.find(model);
  return it == storeOf(dib)->models.end() ? nullptr : it->second;
}

struct SearchRecord {
  // Index of the next tag to hand out. The collection is borrowed, so clearing its model ends the
  // use of the handle.
  size_t position;
  TagCollection *collection;
};

}  // namespace

struct KXMETADATAFIND {
  SearchRecord *data;
};

unsigned tagTypeSize(WORD type) {
  // Indexed by the type code: type 3 gives 2, so three such values need a length of 6. Codes past
  // the table give 0, as gaps in it do.
  static const unsigned sizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 4, 0, 8, 8, 8};
  return type < sizeof(sizes) / sizeof(sizes[0]) ? sizes[type] : 0;
}

// The map holds bare pointers, so its tags are deleted first, then the map, then the model's
// entry.
void clearMetadataModel(MetadataStore &store, int model) {
  auto it = store.models.find(model);
  if (it == store.models.end()) return;
  if (it->second) {
    for (auto &entry : *it->second) Kestrix_DeleteTag(entry.second);
    delete it->second;
  }
  store.models.erase(it);
}

MetadataStore *createMetadataStore() { return new (std::nothrow) MetadataStore; }

// Each pass erases the first model's entry, which is what brings the loop to an end.
void destroyMetadataStore(MetadataStore *store) {
  if (!store) return;
  while (!store->models.empty()) clearMetadataModel(*store, store->models.begin()->first);
  delete store;
}

TagCollection *cloneTagCollection(const TagCollection &src) {
  std::unique_ptr<TagCollection> copy(new TagCollection);
  try {
    for (const auto &entry : src) {
      KXTAG *tag = Kestrix_CloneTag(entry.second);
      if (!tag) throw std::bad_alloc();
      (*copy)[entry.first] = tag;
    }
  } catch (...) {
    // The unique_ptr frees only the map; the tags already cloned into it have to be deleted here
    // before the exception goes on.
    for (auto &entry : *copy) Kestrix_DeleteTag(entry.second);
    throw;
  }
  return copy.release();
}

bool storeMetadataTag(KXBITMAP *dib, KESTRIX_MDMODEL model, const char *key, WORD id, WORD type,
                      DWORD count, DWORD length, const void *value, const char *description) {
  TagPtr tag(Kestrix_CreateTag());
  if (!tag || !Kestrix_SetTagKey(tag.get(), key)) return false;
  if (description && !Kestrix_SetTagDescription(tag.get(), description)) return false;
  // These go in before the value: Kestrix_SetTagValue refuses a value while type, count and length
  // disagree.
  Kestrix_SetTagID(tag.get(), id);
  Kestrix_SetTagType(tag.get(), type);
  Kestrix_SetTagCount(tag.get(), count);
  Kestrix_SetTagLength(tag.get(), length);
  // Fields that disagree are left to the store, which names the key in its message.
  if (value && !Kestrix_SetTagValue(tag.get(), value) && lengthMatches(tag->data)) return false;
  return Kestrix_SetMetadata(model, dib, key, tag.get()) != FALSE;
}

void storeMetadataTagOrThrow(KXBITMAP *dib, KESTRIX_MDMODEL model, const char *key, WORD id,
                             WORD type, DWORD count, DWORD length, const void *value,
                             const char *description) {
  if (!storeMetadataTag(dib, model, key, id, type, count, length, value, description))
    throw std::bad_alloc();
}

extern "C" {

KXTAG *Kestrix_CreateTag(void) {
  KXTAG *tag = static_cast<KXTAG *>(std::malloc(sizeof(KXTAG)));
  if (!tag) return nullptr;
  // Zeroed so that key, description and value start null; Kestrix_DeleteTag can then take a tag at
  // any stage of being filled. The getters and setters count on data never being null.
  tag->data = static_cast<TagRecord *>(std::calloc(1, sizeof(TagRecord)));
  if (!tag->data) {
    std::free(tag);
    return nullptr;
  }
  return tag;
}

void Kestrix_DeleteTag(KXTAG *tag) {
  if (!tag) return;
  if (TagRecord *r = tag->data) {
    std::free(r->key);
    std::free(r->description);
    std::free(r->value);
    std::free(r);
  }
  std::free(tag);
}

KXTAG *Kestrix_CloneTag(KXTAG *tag) {
  TagRecord *src = recordOf(tag);
  if (!src) return nullptr;
  KXTAG *copy = Kestrix_CreateTag();
  bool ok = copy != nullptr;
  if (ok) {
    TagRecord *dst = copy->data;
    dst->id = src->id;
    dst->type = src->type;
    dst->count = src->count;
    dst->length = src->length;
    // A field the source lacks stays null in the copy; only a failed allocation clears ok, and the
    // later steps are then skipped.
    if (src->key && !(dst->key = copyText(src->key))) ok = false;
    if (ok && src->description && !(dst->description = copyText(src->description))) ok = false;
    if (ok && src->value) {
      // One spare NUL keeps ASCII values terminated for readers that use strlen.
      dst->value = std::malloc(size_t(src->length) + 1);
      if (dst->value) {
        std::memcpy(dst->value, src->value, src->length);
        static_cast<char *>(dst->value)[src->length] = 0;
      } else {
        ok = false;
      }
    }
  }
  if (!ok) {
    // Takes a null copy as well as a half-filled one.
    Kestrix_DeleteTag(copy);
    Kestrix_OutputMessageProc(KXF_UNKNOWN, "Memory allocation failed");
    return nullptr;
  }
  return copy;
}

// The getters answer null or 0 for a null tag. Returned pointers belong to the tag and end with
// the next set of that field or its deletion.
const char *Kestrix_GetTagKey(KXTAG *tag) { return tag ? tag->data->key : nullptr; }
const char *Kestrix_GetTagDescription(KXTAG *tag) { return tag ? tag->data->description : nullptr; }
WORD Kestrix_GetTagID(KXTAG *tag) { return tag ? tag->data->id : 0; }
KESTRIX_MDTYPE Kestrix_GetTagType(KXTAG *tag) { return tag ? tag->data->type : WORD(KXDT_NOTYPE); }
DWORD Kestrix_GetTagCount(KXTAG *tag) { return tag ? tag->data->count : 0; }
DWORD Kestrix_GetTagLength(KXTAG *tag) { return tag ? tag->data->length : 0; }
const void *Kestrix_GetTagValue(KXTAG *tag) { return tag ? tag->data->value : nullptr; }

BOOL Kestrix_SetTagKey(KXTAG *tag, const char *key) {
  if (!tag || !key) return FALSE;
  char *copy = copyText(key);
  if (!copy) return FALSE;
  // Freed only after the copy succeeded, so a failure keeps the old key, and the tag's own key may
  // be passed in.
  std::free(tag->data->key);
  tag->data->key = copy;
  return TRUE;
}

BOOL Kestrix_SetTagDescription(KXTAG *tag, const char *description) {
  if (!tag || !description) return FALSE;
  char *copy = copyText(description);
  if (!copy) return FALSE;
  std::free(tag->data->description);
  tag->data->description = copy;
  return TRUE;
}

BOOL Kestrix_SetTagID(KXTAG *tag, WORD id) {
  if (!tag) return FALSE;
  tag->data->id = id;
  return TRUE;
}

BOOL Kestrix_SetTagType(KXTAG *tag, KESTRIX_MDTYPE type) {
  if (!tag) return FALSE;
  tag->data->type = type;
  return TRUE;
}

BOOL Kestrix_SetTagCount(KXTAG *tag, DWORD count) {
  if (!tag) return FALSE;
  tag->data->count = count;
  return TRUE;
}

// Changes the number only, not the value's buffer. Set the value again after a new length, since
// Kestrix_CloneTag copies length bytes from it.
BOOL Kestrix_SetTagLength(KXTAG *tag, DWORD length) {
  if (!tag) return FALSE;
  tag->data->length = length;
  return TRUE;
}

BOOL Kestrix_SetTagValue(KXTAG *tag, const void *value) {
  if (!tag || !value) return FALSE;
  TagRecord *r = tag->data;
  if (!lengthMatches(r)) return FALSE;
  // Always one byte more, NUL: ASCII values stay terminated. Copied before the
  // old value is freed, which may be the very bytes passed in; a failed
  // allocation keeps the old value.
  void *copy = std::malloc(size_t(r->length) + 1);
  if (!copy) return FALSE;
  std::memcpy(copy, value, r->length);
  static_cast<char *>(copy)[r->length] = 0;
  std::free(r->value);
  r->value = copy;
  return TRUE;
}

// A null key clears the whole model, a null tag deletes the one key, and otherwise a clone of the
// tag replaces what the key held. The caller's tag may be changed on the way: its key is made
// equal to key, and for KXMD_IPTC its id is set anew.
BOOL Kestrix_SetMetadata(KESTRIX_MDMODEL model, KXBITMAP *dib, const char *key, KXTAG *tag) {
  if (!dib) return FALSE;
  try {
    MetadataStore &store = *storeOf(dib);
    if (!key) {
      clearMetadataModel(store, model);
      return TRUE;
    }
    // A reference to the map's slot, created null for a new model, so the assignment below fills
    // the store itself. Deleting from an absent model therefore leaves an empty collection, which
    // the find functions treat as no tags.
    TagCollection *&collection = store.models[model];
    if (!collection) collection = new TagCollection;
    if (!tag) {
      auto it = collection->find(key);
      if (it != collection->end()) {
        Kestrix_DeleteTag(it->second);
        collection->erase(it);
      }
      return TRUE;
    }
    TagRecord *r = tag->data;
    if (!r->key || std::strcmp(r->key, key) != 0) {
      if (!Kestrix_SetTagKey(tag, key)) return FALSE;
    }
    if (!lengthMatches(r)) {
      Kestrix_OutputMessageProc(KXF_UNKNOWN, "Invalid data count for tag '%s'", key);
      return FALSE;
    }
    if (model == KXMD_IPTC) {
      // For IPTC the key decides the id. A key the table does not know gives a negative number,
      // stored as 0xFFFF; the IPTC writer then takes the number from the key text.
      int id = TagLibrary::shared().idOfFieldName(TABLE_IPTC, key);
      r->id = static_cast<WORD>(id);
    }
    // Cloned before the old tag goes, so a failure keeps the old one and the stored tag itself may
    // be passed in again.
    KXTAG *copy = Kestrix_CloneTag(tag);
    if (!copy) return FALSE;
    KXTAG *&slot = (*collection)[key];
    Kestrix_DeleteTag(slot);
    slot = copy;
    return TRUE;
  }
  KX_CATCH_ALL(FALSE)
}

BOOL Kestrix_GetMetadata(KESTRIX_MDMODEL model, KXBITMAP *dib, const char *key, KXTAG **tag) {
  if (!dib || !key || !tag) return FALSE;
  *tag = nullptr;
  try {
    TagCollection *c = collectionOf(dib, model);
    if (!c) return FALSE;
    auto it = c->find(key);
    if (it == c->end()) return FALSE;
    *tag = it->second;
    return TRUE;
  }
  KX_CATCH_ALL(FALSE)
}

unsigned Kestrix_GetMetadataCount(KESTRIX_MDMODEL model, KXBITMAP *dib) {
  if (!dib) return 0;
  TagCollection *c = collectionOf(dib, model);
  return c ? static_cast<unsigned>(c->size()) : 0;
}

// Null when there is nothing to find, so a handle always comes with a first tag and callers can
// loop with do-while.
KXMETADATAFIND *Kestrix_FindFirstMetadata(KESTRIX_MDMODEL model, KXBITMAP *dib, KXTAG **tag) {
  if (!dib) return nullptr;
  TagCollection *c = collectionOf(dib, model);
  if (!c || c->empty()) return nullptr;
  KXMETADATAFIND *handle = static_cast<KXMETADATAFIND *>(std::malloc(sizeof(KXMETADATAFIND)));
  if (!handle) return nullptr;
  handle->data = static_cast<SearchRecord *>(std::malloc(sizeof(SearchRecord)));
  if (!handle->data) {
    std::free(handle);
    return nullptr;
  }
  handle->data->collection = c;
  // The first tag is handed out here, so the next one is at index 1.
  handle->data->position = 1;
  if (tag) *tag = c->begin()->second;
  return handle;
}

BOOL Kestrix_FindNextMetadata(KXMETADATAFIND *mdhandle, KXTAG **tag) {
  if (!mdhandle || !mdhandle->data) return FALSE;
  SearchRecord *s = mdhandle->data;
  if (s->position >= s->collection->size()) return FALSE;
  // Counts from the start each time, so no iterator is kept that an erase could invalidate, but
  // changes shift the order: with a, b, c, deleting a after it was returned makes the next call
  // answer c and pass over b.
  auto it = s->collection->begin();
  std::advance(it, static_cast<long>(s->position));
  if (tag) *tag = it->second;
  ++s->position;
  return TRUE;
}

void Kestrix_FindCloseMetadata(KXMETADATAFIND *mdhandle) {
  if (!mdhandle) return;
  std::free(mdhandle->data);
  std::free(mdhandle);
}

BOOL Kestrix_CloneMetadata(KXBITMAP *dst, KXBITMAP *src) {
  if (!dst || !src) return FALSE;
  // Without this, clearing a model would erase the entry the loop below stands on.
  if (dst == src) return TRUE;
  try {
    MetadataStore &to = *storeOf(dst);
    for (const auto &model : storeOf(src)->models) {
      if (model.first == KXMD_ANIMATION || !model.second) continue;
      // Cloned before the target's model is cleared, so running out of memory leaves that model as
      // it was. Models that only dst has are kept.
      TagCollection *copy = cloneTagCollection(*model.second);
      clearMetadataModel(to, model.first);
      to.models[model.first] = copy;
    }
    Kestrix_SetDotsPerMeterX(dst, Kestrix_GetDotsPerMeterX(src));
    Kestrix_SetDotsPerMeterY(dst, Kestrix_GetDotsPerMeterY(src));
    return TRUE;
  }
  KX_CATCH_ALL(FALSE)
}

}  // extern "C"

// Unlike Kestrix_CloneMetadata it copies KXMD_ANIMATION too and lets std::bad_alloc out to the
// caller. src and dst must be different stores.
void copyMetadataModels(const MetadataStore &src, MetadataStore &dst) {
  for (const auto &model : src.models) {
    if (!model.second) continue;
    TagCollection *copy = cloneTagCollection(*model.second);
    clearMetadataModel(dst, model.first);
    dst.models[model.first] = copy;
  }
}
