// Module path of the DLL on Windows, from the module handle the entry point
// received. The path is read with the wide API and handed on in the ANSI code
// page, the form of the host's own configuration path and of the C library's
// narrow file functions. A path that has no exact form in that code page is
// replaced by its short (8.3) form, which is plain ASCII where the volume
// keeps short names.
#include <windows.h>

#include "ModuleHandle.h"
#include "ModuleInfo.h"
#include "WinText.h"

namespace {
HMODULE ownModule = nullptr;
// The longest path the wide API handles.
constexpr DWORD kMaxWidePath = 32768;
}  // namespace

void setModuleHandle(HMODULE module) { ownModule = module; }
HMODULE moduleHandle() { return ownModule; }

std::string moduleFilePath() {
  if (!ownModule) return std::string();
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(ownModule, &path[0], static_cast<DWORD>(path.size()));
    if (n == 0) return std::string();
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    if (path.size() >= kMaxWidePath) return std::string();
    path.resize(path.size() * 2);
  }

  bool exact = true;
  const std::string narrow = narrowAnsi(path.data(), path.size(), &exact);
  if (exact) return narrow;

  const DWORD shortSize = ::GetShortPathNameW(path.c_str(), nullptr, 0);
  if (shortSize == 0 || shortSize > kMaxWidePath) return narrow;
  std::wstring shortPath(shortSize, L'\0');
  const DWORD n = ::GetShortPathNameW(path.c_str(), &shortPath[0], shortSize);
  if (n == 0 || n >= shortSize) return narrow;
  shortPath.resize(n);
  const std::string shortNarrow = narrowAnsi(shortPath.data(), shortPath.size(), &exact);
  return exact ? shortNarrow : narrow;
}
