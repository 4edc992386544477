#pragma once
// Read access to one key of the current user's registry hive: the Windows
// registry, or on other systems a file in the Windows .reg text format named
// by the environment variable VELINOR_REGISTRY_FILE.
//
// A value is read as the registry's narrow-character API returns it into a
// caller's buffer: a text value as narrow characters including its
// terminating NUL, any other value as its raw bytes (a dword is four
// little-endian bytes). The stored type is not checked, and a value larger
// than the buffer makes the read fail. "Narrow characters" means the ANSI
// code page on Windows and UTF-8 elsewhere.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class RegistryKey {
 public:
  /// Opens subKey (e.g. "Software\\MARLUX\\Config") under HKEY_CURRENT_USER
  /// for reading; nullptr when there is no such key.
  static std::unique_ptr<RegistryKey> openCurrentUser(const std::string& subKey);

  virtual ~RegistryKey();

  /// The value's bytes in the form described above; false when the value is
  /// missing or cannot be read.
  virtual bool queryValue(const std::string& name, std::string& bytes) const = 0;
  /// The value's stored type (REG_SZ 1, REG_EXPAND_SZ 2, REG_BINARY 3,
  /// REG_DWORD 4, ...); false when the value is missing.
  virtual bool queryType(const std::string& name, uint32_t& type) const = 0;

  /// Reads a value through a 4-byte buffer as a 32-bit number (fewer bytes
  /// leave the upper ones zero).
  bool readDword(const std::string& name, uint32_t& value) const;

  /// Reads a value through a buffer of bufferSize bytes as a text: the bytes
  /// up to the first NUL.
  bool readText(const std::string& name, std::size_t bufferSize, std::string& text) const;

 protected:
  RegistryKey() = default;
};

/// The host program's upstream proxy settings.
constexpr char kProxySettingsKey[] = "Software\\MARLUX\\Config";

/// The six values of kProxySettingsKey. The password is the host's secret:
/// nothing may log or print it.
struct UpstreamProxySettings {
  static constexpr std::size_t kProxyAddrBuffer = 50;
  static constexpr std::size_t kProxyPortBuffer = 10;
  static constexpr std::size_t kUserNameBuffer = 50;
  static constexpr std::size_t kPasswordBuffer = 50;

  uint32_t connectType = 0;  // "ConnectType"
  std::string proxyAddr;     // "ProxyAddr", dotted IPv4 text
  std::string proxyPort;     // "ProxyPort", decimal text
  uint32_t userAuth = 0;     // "UserAuth", 1 = send the credentials
  std::string userName;      // "UserName"
  std::string password;      // "Password"

  /// Filled by the read for its log lines: the key was there, and the first
  /// value that could not be read ("" when all were).
  bool keyFound = false;
  std::string unreadValue;
};

/// Opens kProxySettingsKey and reads "ConnectType", "ProxyAddr",
/// "ProxyPort", "UserAuth", "UserName" and "Password" in this order with
/// their buffer sizes; false when the key is missing or at the first read
/// that fails (the fields read so far are filled). A value stored with
/// another type than its own (a number as text, a text as a dword) is read
/// all the same, with a WARN line naming it.
bool readUpstreamProxySettings(UpstreamProxySettings& settings);
