/*
 * Reads the proxy settings from one registry key, on top of the byte-level queries that a derived
 * class supplies. For each value the stored type is checked first, which only logs, and then the
 * bytes are converted to a number or a text; the first failed read ends the sequence.
 */
#include "RegistryKey.h"

#include "log/Log.h"

namespace {

constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegExpandSz = 2;
constexpr uint32_t kRegDword = 4;

/// A WARN for a value stored with another type than the one it is read as;
/// the read itself goes on as before.
void checkType(const RegistryKey& key, const char* name, bool dword) {
  uint32_t type = 0;
  // A missing value gets no warning here; the read that follows reports it through unreadValue.
  if (!key.queryType(name, type)) return;
  const bool fits = dword ? type == kRegDword : (type == kRegSz || type == kRegExpandSz);
  if (fits) return;
  LOG_WARN("readUpstreamProxySettings" << "\t" << "value of the wrong type. name=" << name << "\ttype=" << type
                                       << "\texpected=" << (dword ? "REG_DWORD" : "REG_SZ"));
}

}  // namespace

RegistryKey::~RegistryKey() = default;

bool RegistryKey::readDword(const std::string& name, uint32_t& value) const {
  std::string bytes;
  if (!queryValue(name, bytes) || bytes.size() > sizeof(uint32_t)) return false;
  uint32_t v = 0;
  // The stored type plays no part: the text "2" with its NUL is 32 00 and reads as 0x32, which is
  // 50.
  for (std::size_t i = 0; i < bytes.size(); ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  value = v;
  return true;
}

bool RegistryKey::readText(const std::string& name, std::size_t bufferSize, std::string& text) const {
  std::string bytes;
  // The terminating NUL counts towards the size, so a 50-byte buffer takes at most 49 characters
  // of a terminated text.
  if (!queryValue(name, bytes) || bytes.size() > bufferSize) return false;
  text = bytes.substr(0, bytes.find('\0'));
  return true;
}

bool readUpstreamProxySettings(UpstreamProxySettings& s) {
  const std::unique_ptr<RegistryKey> key = RegistryKey::openCurrentUser(kProxySettingsKey);
  s.keyFound = key != nullptr;
  s.unreadValue.clear();
  if (!key) return false;
  const auto dword = [&key, &s](const char* name, uint32_t& value) {
    checkType(*key, name, true);
    if (key->readDword(name, value)) return true;
    s.unreadValue = name;
    return false;
  };
  const auto text = [&key, &s](const char* name, std::size_t size, std::string& value) {
    checkType(*key, name, false);
    if (key->readText(name, size, value)) return true;
    s.unreadValue = name;
    return false;
  };
  // The && chain stops at the first failure, so unreadValue names that value and the later fields
  // keep what they held.
  return dword("ConnectType", s.connectType) &&
         text("ProxyAddr", UpstreamProxySettings::kProxyAddrBuffer, s.proxyAddr) &&
         text("ProxyPort", UpstreamProxySettings::kProxyPortBuffer, s.proxyPort) && dword("UserAuth", s.userAuth) &&
         text("UserName", UpstreamProxySettings::kUserNameBuffer, s.userName) &&
         text("Password", UpstreamProxySettings::kPasswordBuffer, s.password);
}
