// Library start-up and shut-down: the counter and the one registry.
#include "io/BuiltinCodecs.h"
#include "io/Registry.h"

#include <mutex>
#include <new>

namespace {

int s_startCount = 0;

// Two threads starting or stopping at once see one balanced counter and at
// most one registry. Never destroyed: the unload-time destructor takes it.
std::mutex &startLock() {
  static std::mutex *lock = new std::mutex;
  return *lock;
}

}  // namespace

extern "C" {

void Kestrix_Initialise(BOOL) {
  std::lock_guard<std::mutex> lock(startLock());
  if (++s_startCount != 1) return;
  PluginRegistry *registry = new (std::nothrow) PluginRegistry;
  if (!registry) return;  // the library runs without codecs
  try {
    registerBuiltinCodecs(*registry);
  } catch (...) {}
  pluginRegistry() = registry;
}

void Kestrix_DeInitialise(void) {
  std::lock_guard<std::mutex> lock(startLock());
  if (--s_startCount != 0) return;
  delete pluginRegistry().exchange(nullptr);
}

}  // extern "C"

// The shared library starts itself so programs find the codecs ready.
__attribute__((constructor)) static void kestrixLoad() { Kestrix_Initialise(FALSE); }
__attribute__((destructor)) static void kestrixUnload() { Kestrix_DeInitialise(); }
