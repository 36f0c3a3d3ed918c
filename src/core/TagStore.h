// The per-bitmap tag store as the core sees it: an object the metadata layer
// creates, copies and destroys, so the core needs none of its internals.
#pragma once

struct MetadataStore;

// A new empty store, or null when memory runs out.
MetadataStore *createMetadataStore();
void destroyMetadataStore(MetadataStore *store);
// Adds deep copies of every model of src to dst; throws std::bad_alloc.
void copyMetadataModels(const MetadataStore &src, MetadataStore &dst);
