// Load and unload hooks of the shared library on POSIX systems.
#include "CVelinorApp.h"

__attribute__((constructor)) static void velinorLibraryLoaded() { CVelinorApp::instance().initInstance(); }

__attribute__((destructor)) static void velinorLibraryUnloaded() {
  try {
    CVelinorApp::instance().exitInstance(true);
  } catch (...) {
  }
}
