// Load and unload hooks of the shared library on POSIX systems.
#include <cstdlib>

#include "CVelinorApp.h"

namespace {

void libraryUnloading() {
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
void registerUnloadHandler() {
  static const bool registered = std::atexit(libraryUnloading) == 0;
  (void)registered;
}
