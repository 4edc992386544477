// Load and unload hooks of the shared library on POSIX systems.
#include <cxxabi.h>
#include <dlfcn.h>

#include "CVelinorApp.h"

// This library's own module handle (from the compiler's start files).
extern "C" void* __dso_handle;

namespace {

void* libraryHold = nullptr;

void libraryUnloading(void*) {
  try {
    CVelinorApp::instance().exitInstance(true);
  } catch (...) {
  }
}

}  // namespace

__attribute__((constructor)) static void velinorLibraryLoaded() { CVelinorApp::instance().initInstance(); }

// A handler registered with atexit from inside the library runs when the
// library is unloaded (dlclose) or, if it never is, when the process exits,
// in both cases before the destructors of objects constructed earlier. A
// destructor function would run at process exit only after those objects
// are gone, and a client still running then would abort the host as its
// I/O thread object is destroyed unjoined.
//
// The handler is registered the way atexit does it inside a shared object,
// with the library's module handle, but spelled out: a runtime that
// intercepts atexit (ThreadSanitizer does) drops the module handle, defers
// the handler to process exit and then calls into a library long unloaded.
void registerUnloadHandler() {
  static const bool registered = abi::__cxa_atexit(libraryUnloading, nullptr, &__dso_handle) == 0;
  (void)registered;
}

void holdLibraryLoaded() {
  if (libraryHold) return;
  Dl_info info;
  if (::dladdr(reinterpret_cast<void*>(&holdLibraryLoaded), &info) == 0 || !info.dli_fname) return;
  // Already loaded: this only adds a reference.
  libraryHold = ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
}

void releaseLibraryHold() {
  if (!libraryHold) return;
  void* hold = libraryHold;
  libraryHold = nullptr;
  ::dlclose(hold);
}
