// Module path of the shared library on POSIX systems.
#include <dlfcn.h>

#include "ModuleInfo.h"

std::string moduleFilePath() {
  Dl_info info;
  if (::dladdr(reinterpret_cast<void*>(&moduleFilePath), &info) == 0 || !info.dli_fname) return std::string();
  return info.dli_fname;
}
