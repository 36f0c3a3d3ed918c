// The codec registry: entries in id order, built by start-up.
#pragma once

#include "Kestrix.h"

#include <atomic>
#include <cstddef>
#include <mutex>

struct PluginEntry {
  KESTRIX_FORMAT id;
  void *instance;
  Plugin *plugin;
  BOOL enabled;
  const char *formatOverride;
  const char *descriptionOverride;
  const char *extensionOverride;
  const char *regExprOverride;
};

// Append-only list that readers walk while another thread appends: published
// entries never move (chunks double in size and are never reallocated), and
// a walk sees the entries published when it began.
class PluginEntryList {
 public:
  PluginEntryList() = default;
  PluginEntryList(const PluginEntryList &) = delete;
  PluginEntryList &operator=(const PluginEntryList &) = delete;
  ~PluginEntryList();

  size_t size() const { return count_.load(std::memory_order_acquire); }
  bool empty() const { return size() == 0; }
  PluginEntry *operator[](size_t i) const;
  // Callers serialise appends (the registry's lock). False when full.
  bool push_back(PluginEntry *entry);

  class const_iterator {
   public:
    const_iterator(const PluginEntryList *list, size_t i) : list_(list), i_(i) {}
    PluginEntry *operator*() const { return (*list_)[i_]; }
    const_iterator &operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(const const_iterator &o) const { return i_ != o.i_; }

   private:
    const PluginEntryList *list_;
    size_t i_;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

 private:
  static constexpr size_t kFirstChunk = 64;
  static constexpr int kChunks = 24;  // room for 64 * (2^24 - 1) entries
  static void locate(size_t i, int &chunk, size_t &offset);

  std::atomic<PluginEntry **> chunks_[kChunks] = {};
  std::atomic<size_t> count_{0};
};

struct PluginRegistry {
  PluginEntryList entries;
  std::mutex registering;  // one registration at a time
  ~PluginRegistry();
};

// The process's registry, or null before start-up and after the last shut-down.
std::atomic<PluginRegistry *> &pluginRegistry();

// Entry of a registered id, or null.
PluginEntry *findPluginEntry(KESTRIX_FORMAT fif);

// Safe beside other registrations and readers; the init runs under the
// registry's lock and must not register codecs itself.
KESTRIX_FORMAT registerPlugin(PluginRegistry &registry, PluginInitProc proc, const char *format,
                              const char *description, const char *extension, const char *regexpr);
