// Library start-up and shut-down: the counter and the one registry.
#include "io/BuiltinCodecs.h"
#include "io/Registry.h"

#include <new>

namespace {
int s_startCount = 0;
}

extern "C" {

void Kestrix_Initialise(BOOL) {
  if (++s_startCount != 1) return;
  PluginRegistry *registry = new (std::nothrow) PluginRegistry;
  if (!registry) return;  // the library runs without codecs
  try {
    registerBuiltinCodecs(*registry);
  } catch (...) {
  }
  pluginRegistry() = registry;
}

void Kestrix_DeInitialise(void) {
  if (--s_startCount != 0) return;
  delete pluginRegistry();
  pluginRegistry() = nullptr;
}

}  // extern "C"

// The shared library starts itself so programs find the codecs ready.
__attribute__((constructor)) static void kestrixLoad() { Kestrix_Initialise(FALSE); }
__attribute__((destructor)) static void kestrixUnload() { Kestrix_DeInitialise(); }
