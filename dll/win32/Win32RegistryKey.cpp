// The Windows registry through the wide API. Text values are handed on in
// the ANSI code page with the terminating NUL they are stored with, so that
// their size counts as the narrow API counts it; other values as raw bytes.
#include <windows.h>

#include <vector>

#include "RegistryKey.h"
#include "WinText.h"

namespace {

// Far above any settings value; a larger one is taken as unreadable.
constexpr DWORD kMaxValueBytes = 64 * 1024;

class Win32RegistryKey : public RegistryKey {
 public:
  explicit Win32RegistryKey(HKEY key) : key_(key) {}
  ~Win32RegistryKey() override { ::RegCloseKey(key_); }
  Win32RegistryKey(const Win32RegistryKey&) = delete;
  Win32RegistryKey& operator=(const Win32RegistryKey&) = delete;

  bool queryValue(const std::string& name, std::string& bytes) const override {
    const std::wstring wideName = widenAnsi(name);
    DWORD type = 0;
    DWORD size = 0;
    // The value can change between the two calls; try a few times.
    for (int attempt = 0; attempt < 4; ++attempt) {
      LONG rc = ::RegQueryValueExW(key_, wideName.c_str(), nullptr, &type, nullptr, &size);
      if (rc != ERROR_SUCCESS || size > kMaxValueBytes) return false;
      std::vector<BYTE> data(size + sizeof(wchar_t));
      DWORD got = size;
      rc = ::RegQueryValueExW(key_, wideName.c_str(), nullptr, &type, data.data(), &got);
      if (rc == ERROR_MORE_DATA) {
        size = got;
        continue;
      }
      if (rc != ERROR_SUCCESS) return false;
      if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
        bytes = narrowAnsi(reinterpret_cast<const wchar_t*>(data.data()), got / sizeof(wchar_t));
      } else {
        bytes.assign(reinterpret_cast<const char*>(data.data()), got);
      }
      return true;
    }
    return false;
  }

  bool queryType(const std::string& name, uint32_t& type) const override {
    DWORD stored = 0;
    if (::RegQueryValueExW(key_, widenAnsi(name).c_str(), nullptr, &stored, nullptr, nullptr) != ERROR_SUCCESS)
      return false;
    type = stored;
    return true;
  }

 private:
  HKEY key_;
};

}  // namespace

std::unique_ptr<RegistryKey> RegistryKey::openCurrentUser(const std::string& subKey) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, widenAnsi(subKey).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return nullptr;
  return std::unique_ptr<RegistryKey>(new Win32RegistryKey(key));
}
