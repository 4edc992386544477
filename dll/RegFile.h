#pragma once
// A file in the Windows .reg text format, as regedit exports it:
//
//   Windows Registry Editor Version 5.00      (or REGEDIT4)
//
//   [HKEY_CURRENT_USER\Software\MARLUX\Config]
//   "ConnectType"=dword:00000002
//   "ProxyAddr"="127.0.0.1"
//   "Blob"=hex:41,42,43
//
// Key paths and value names compare without regard to case, as in the
// registry. A value keeps the bytes a registry read returns for it: a text
// as UTF-8 with its terminating NUL, a dword as four little-endian bytes,
// hex data as given (hex(1), hex(2) and hex(7) text of a version 5 file,
// which is UTF-16LE, as UTF-8).
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

class RegFile {
 public:
  using Values = std::map<std::string, std::string>;  // lower-case name -> bytes
  using Types = std::map<std::string, uint32_t>;      // lower-case name -> stored type (REG_SZ 1, REG_DWORD 4, ...)

  /// Reads the file's bytes: UTF-16LE with its byte-order mark (how regedit
  /// writes version 5 files) or 8-bit text, optionally with a UTF-8 mark.
  /// False when the text does not start with a .reg header; lines that are
  /// not understood are skipped.
  bool parse(const std::string& fileBytes);

  /// The values of the key at path (e.g. "HKEY_CURRENT_USER\\Software"),
  /// nullptr when the file does not hold that key.
  const Values* findKey(const std::string& path) const;
  /// The stored types of that key's values (the same names as findKey's).
  const Types* findTypes(const std::string& path) const;

  /// Bytes held for key paths, value names and values: each key is stored
  /// once, its parents are found through it, so this grows with the file.
  std::size_t storedBytes() const;

  /// Lower-case form used for key paths and value names.
  static std::string fold(const std::string& s);

 private:
  void addKey(const std::string& path);
  void deleteKey(const std::string& path);

  std::map<std::string, Types> types_;  // beside keys_: the same paths and names
  std::map<std::string, Values> keys_;  // lower-case path -> values; parents only when named or left by a deletion
};
