// The codec registry: entries in id order, built by start-up.
#pragma once

#include "Kestrix.h"

#include <vector>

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

struct PluginRegistry {
  std::vector<PluginEntry *> entries;
  ~PluginRegistry();
};

// The process's registry, or null before start-up and after the last shut-down.
PluginRegistry *&pluginRegistry();

// Entry of a registered id, or null.
PluginEntry *findPluginEntry(KESTRIX_FORMAT fif);

KESTRIX_FORMAT registerPlugin(PluginRegistry &registry, PluginInitProc proc, const char *format,
                              const char *description, const char *extension,
                              const char *regexpr);
