#include "RegistryKey.h"

RegistryKey::~RegistryKey() = default;

bool RegistryKey::readDword(const std::string& name, uint32_t& value) const {
  std::string bytes;
  if (!queryValue(name, bytes) || bytes.size() > sizeof(uint32_t)) return false;
  uint32_t v = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  value = v;
  return true;
}

bool RegistryKey::readText(const std::string& name, std::size_t bufferSize, std::string& text) const {
  std::string bytes;
  if (!queryValue(name, bytes) || bytes.size() > bufferSize) return false;
  text = bytes.substr(0, bytes.find('\0'));
  return true;
}

bool readUpstreamProxySettings(UpstreamProxySettings& s) {
  const std::unique_ptr<RegistryKey> key = RegistryKey::openCurrentUser(kProxySettingsKey);
  return key && key->readDword("ConnectType", s.connectType) &&
         key->readText("ProxyAddr", UpstreamProxySettings::kProxyAddrBuffer, s.proxyAddr) &&
         key->readText("ProxyPort", UpstreamProxySettings::kProxyPortBuffer, s.proxyPort) &&
         key->readDword("UserAuth", s.userAuth) &&
         key->readText("UserName", UpstreamProxySettings::kUserNameBuffer, s.userName) &&
         key->readText("Password", UpstreamProxySettings::kPasswordBuffer, s.password);
}
