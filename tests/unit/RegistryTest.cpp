// The registry layer. The same cases run against the real registry on
// Windows (under wine, written with reg.exe) and against a .reg file named
// by VELINOR_REGISTRY_FILE elsewhere; the .reg reader has its own cases.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "RegFile.h"
#include "RegistryKey.h"
#include "RegistryStore.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <cstdlib>
#include <unistd.h>
#endif

namespace {

using vtest::RegistryStore;
using vtest::Stored;
using vtest::StoredValue;

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// Each case writes its own values through store_, reads them back through the code under test, and
// has them removed in TearDown, so no case relies on what another one left behind.
class RegistryKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so a case never writes where the store is
    // not usable.
    if (!RegistryStore::usable()) GTEST_SKIP() << "writes HKCU\\Software\\MARLUX\\Config: only under wine";
  }
  void TearDown() override {
    // googletest calls TearDown even after SetUp has skipped, so the check is repeated here.
    // Without it a skipped case would still try to remove the key.
    if (RegistryStore::usable()) store_.remove();
  }

  // The order is part of the contract: the failure case below drops the password with pop_back and
  // reaches the port as element 2. A value added at the end or in the middle changes what that
  // case tests.
  static std::vector<StoredValue> goodSettings() {
    return {{"ConnectType", Stored::Dword, "", 4},
            {"ProxyAddr", Stored::Text, "192.168.1.2", 0},
            {"ProxyPort", Stored::Text, "1080", 0},
            {"UserAuth", Stored::Dword, "", 1},
            {"UserName", Stored::Text, "quote user", 0},
            {"Password", Stored::Text, "s3cr\"t\\", 0}};
  }

  RegistryStore store_;
};

}  // namespace

// The stored type does not decide whether a read works; the byte count does. Text counts its
// terminating NUL, so "123" is the four bytes 31 32 33 00, fits a dword and reads little-endian as
// 0x00333231, while "1234" needs five and fails. Read as text, a dword 0x41 ends at its first zero
// byte and gives "A", and binary data without a NUL is taken whole.
TEST_F(RegistryKeyTest, ValuesThroughTheirBuffers) {
  struct Case {
    StoredValue stored;
    std::string readAs;  // a value name differing in case reads the same value
    std::size_t textBuffer;  // 0: read as a dword
    // When false, the expected text and dword of the row are placeholders and are not compared
    // with a result.
    bool ok;
    std::string text;
    uint32_t dword;
  } cases[] = {
      {{"Dword", Stored::Dword, "", 4}, "Dword", 0, true, "", 4},
      {{"DwordMax", Stored::Dword, "", 0xFFFFFFFFu}, "DWORDMAX", 0, true, "", 0xFFFFFFFFu},
      {{"TextAsDword", Stored::Text, "1", 0}, "TextAsDword", 0, true, "", 0x31},
      {{"Text3AsDword", Stored::Text, "123", 0}, "Text3AsDword", 0, true, "", 0x00333231},
      {{"Text4AsDword", Stored::Text, "1234", 0}, "Text4AsDword", 0, false, "", 0},  // 5 bytes
      {{"Binary2AsDword", Stored::Binary, "\x01\x02", 0}, "Binary2AsDword", 0, true, "", 0x0201},
      {{"Addr49", Stored::Text, repeat('a', 49), 0}, "Addr49", 50, true, repeat('a', 49), 0},
      {{"Addr50", Stored::Text, repeat('a', 50), 0}, "Addr50", 50, false, "", 0},  // 51 bytes with the NUL
      {{"Port9", Stored::Text, "123456789", 0}, "Port9", 10, true, "123456789", 0},
      {{"Port10", Stored::Text, "1234567890", 0}, "Port10", 10, false, "", 0},
      {{"Empty", Stored::Text, "", 0}, "Empty", 10, true, "", 0},
      {{"DwordAsText", Stored::Dword, "", 0x41}, "DwordAsText", 50, true, "A", 0},
      {{"BinaryAsText", Stored::Binary, "ABC", 0}, "BinaryAsText", 50, true, "ABC", 0},
      {{"Expand", Stored::ExpandText, "%TEMP%\\x", 0}, "Expand", 50, true, "%TEMP%\\x", 0},
      {{"Other", Stored::Text, "x", 0}, "Missing", 50, false, "", 0},
      {{"Other2", Stored::Text, "x", 0}, "MissingDword", 0, false, "", 0},
  };
  // All rows go into one key before the first read, so their stored names must differ by more than
  // case.
  std::vector<StoredValue> values;
  for (const Case& c : cases) values.push_back(c.stored);
  store_.write(values);
  // A fatal assertion inside a called function returns from that function alone. This check stops
  // the test itself when the values could not be written.
  if (HasFatalFailure()) return;

  const std::unique_ptr<RegistryKey> key = RegistryKey::openCurrentUser(kProxySettingsKey);
  ASSERT_TRUE(key);
  for (const Case& c : cases) {
    if (c.textBuffer == 0) {
      // The start value is nonzero in all four bytes, so a short value that failed to clear the
      // rest would show: the two bytes 01 02 must give 0x0201, not 0xDEAD0201.
      uint32_t v = 0xDEADBEEF;
      EXPECT_EQ(key->readDword(c.readAs, v), c.ok) << c.readAs;
      if (c.ok) {
        // After a failed dword read the variable is not checked, so callers cannot take from this
        // test that it keeps its old value. The text branch does check that.
        EXPECT_EQ(v, c.dword) << c.readAs;
      }
    } else {
      std::string text = "unchanged";
      EXPECT_EQ(key->readText(c.readAs, c.textBuffer, text), c.ok) << c.readAs;
      // A failed text read must leave the caller's string as it was, with no partial or cleared
      // result.
      EXPECT_EQ(text, c.ok ? c.text : std::string("unchanged")) << c.readAs;
    }
  }
}

// This takes the whole path, from opening the key to the filled struct. The port stays text while
// the connect type and the authentication flag are numbers. The password holds a quote and a
// backslash, the two characters that a .reg file has to escape.
TEST_F(RegistryKeyTest, TheSixProxySettings) {
  store_.write(goodSettings());
  if (HasFatalFailure()) return;
  UpstreamProxySettings s;
  ASSERT_TRUE(readUpstreamProxySettings(s));
  EXPECT_EQ(s.connectType, 4u);
  EXPECT_EQ(s.proxyAddr, "192.168.1.2");
  EXPECT_EQ(s.proxyPort, "1080");
  EXPECT_EQ(s.userAuth, 1u);
  EXPECT_EQ(s.userName, "quote user");
  EXPECT_TRUE(s.password == "s3cr\"t\\");  // compared without printing it
}

// Reading stops at the first value that fails and does not roll back, so a false result can come
// with a half-filled struct. Each part uses a fresh struct, because values left from an earlier
// read would hide where the reading stopped.
TEST_F(RegistryKeyTest, AMissingOrOverlongValueOrKeyFailsTheSettings) {
  std::vector<StoredValue> noPassword = goodSettings();
  // Removes the password, the last element of goodSettings.
  noPassword.pop_back();
  store_.write(noPassword);
  if (HasFatalFailure()) return;
  UpstreamProxySettings s;
  EXPECT_FALSE(readUpstreamProxySettings(s));
  EXPECT_EQ(s.userName, "quote user");  // read up to the failure

  std::vector<StoredValue> longPort = goodSettings();
  // Element 2 is the proxy port. Nine digits and the NUL would still fit.
  longPort[2].data = "0000001080";  // 11 bytes for a 10-byte buffer
  store_.write(longPort);
  if (HasFatalFailure()) return;
  UpstreamProxySettings t;
  EXPECT_FALSE(readUpstreamProxySettings(t));
  // The user name is present in the store, so an empty field shows that the port is read before it
  // and that its failure ended the reading.
  EXPECT_TRUE(t.userName.empty());

  // With the key itself gone, opening gives a null pointer and the settings reader has to report
  // failure instead of using it.
  store_.remove();
  EXPECT_FALSE(RegistryKey::openCurrentUser(kProxySettingsKey));
  UpstreamProxySettings u;
  EXPECT_FALSE(readUpstreamProxySettings(u));
}

#if !defined(_WIN32)
// The environment variable belongs to the whole process, so the test unsets it at both ends. The
// steps go from no variable, to an empty one, to a path where no file exists yet, to a file that
// lacks its header.
TEST(RegFileRegistry, NoVariableNoFileOrNoRegFileMeansNoKey) {
  ::unsetenv("VELINOR_REGISTRY_FILE");
  EXPECT_FALSE(RegistryKey::openCurrentUser(kProxySettingsKey));
  ::setenv("VELINOR_REGISTRY_FILE", "", 1);
  EXPECT_FALSE(RegistryKey::openCurrentUser(kProxySettingsKey));
  // The process id keeps test processes that run side by side from sharing the file.
  const std::string path = ::testing::TempDir() + "velinor_not_a_reg_" + std::to_string(::getpid());
  ::setenv("VELINOR_REGISTRY_FILE", path.c_str(), 1);
  EXPECT_FALSE(RegistryKey::openCurrentUser(kProxySettingsKey));
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the next line opens the key.
  std::ofstream(path) << "[HKEY_CURRENT_USER\\Software\\MARLUX\\Config]\n\"ConnectType\"=dword:00000001\n";
  EXPECT_FALSE(RegistryKey::openCurrentUser(kProxySettingsKey));  // no header line
  std::remove(path.c_str());
  ::unsetenv("VELINOR_REGISTRY_FILE");
}
#endif

TEST(RegFile, HeadersAndEncodings) {
  // The leading line break ends the header that a case puts in front. In the case with no header
  // it leaves just a blank line before the key.
  const std::string body = "\r\n[HKEY_CURRENT_USER\\Software\\MARLUX\\Config]\r\n\"ProxyAddr\"=\"10.0.0.1\"\r\n";
  struct Case {
    std::string bytes;
    bool ok;
  } cases[] = {
      {"Windows Registry Editor Version 5.00" + body, true},
      {"REGEDIT4" + body, true},
      {"\n\nREGEDIT4  " + body, true},
      {"\xEF\xBB\xBFWindows Registry Editor Version 5.00" + body, true},
      {"REGEDIT5" + body, false},
      {body, false},
      {"", false},
  };
  for (const Case& c : cases) {
    RegFile file;
    EXPECT_EQ(file.parse(c.bytes), c.ok) << c.bytes;
    // A rejected file has no contents worth looking up, so the checks below apply to accepted
    // headers.
    if (!c.ok) continue;
    const RegFile::Values* values = file.findKey("HKEY_CURRENT_USER\\Software\\MARLUX\\Config");
    ASSERT_TRUE(values) << c.bytes;
    // Value names are looked up in lower case, and text data keeps its terminating NUL: eight
    // characters and the NUL make 9 bytes. The explicit length is needed because a plain literal
    // would stop before the NUL.
    EXPECT_EQ(values->at("proxyaddr"), std::string("10.0.0.1", 9)) << c.bytes;
  }

  // regedit's own files: UTF-16LE with a byte-order mark; text becomes UTF-8.
  const std::string text =
      "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\MARLUX\\Config]\r\n"
      "\"UserName\"=\"\xE7\x94\xA8\xE6\x88\xB7\"\r\n";
  std::string utf16 = "\xFF\xFE";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0xE7) {  // the two CJK characters U+7528 U+6237
      utf16 += std::string("\x28\x75\x37\x62", 4);
      // Together with the loop's own increment this skips the six UTF-8 bytes of both characters.
      i += 5;
    } else {
      // The braces matter: they build a string of two characters, the byte and its zero high half.
      // With parentheses the first argument would be taken as a repeat count.
      utf16 += std::string{static_cast<char>(c), '\0'};
    }
  }
  RegFile file;
  ASSERT_TRUE(file.parse(utf16));
  // The file spells the path in mixed case, so this also checks that key lookup ignores case.
  const RegFile::Values* values = file.findKey("hkey_current_user\\software\\marlux\\config");
  ASSERT_TRUE(values);
  EXPECT_EQ(values->at("username"), std::string("\xE7\x94\xA8\xE6\x88\xB7", 7));
}

// Lines that cannot be used are dropped one by one and do not fail the parse: a value before the
// first key, a dword of nine digits or with a non-hex digit, a qword, and a string without its
// closing quote. Parsing goes on with the next line.
TEST(RegFile, KeysValuesAndTheirForms) {
  RegFile file;
  ASSERT_TRUE(file.parse(
      "REGEDIT4\n"
      "\"Orphan\"=\"before any key\"\n"
      "[HKEY_CURRENT_USER\\Software\\MARLUX\\Config]\n"
      "; a comment\n"
      "\"Quote\\\"d\"=\"a\\\\b\\\"c\"\n"
      "@=\"default\"\n"
      "\"Dword\"=dword:0000ABCD\n"
      "\"Short\"=dword:7\n"
      "\"TooWide\"=dword:123456789\n"
      "\"NotHex\"=dword:12G4\n"
      "\"Qword\"=qword:1\n"
      "\"Open\"=\"no end\n"
      "\"Blob\"=hex:41,42,\\\n"
      "  43,44\n"
      "\"Expand4\"=hex(2):25,41,25,00\n"
      "\"Later\"=\"first\"\n"
      "\"later\"=\"second\"\n"
      "\"Gone\"=\"x\"\n"
      "\"Gone\"=-\n"
      "[HKEY_CURRENT_USER\\Software\\MARLUX\\Config\\Sub]\n"
      "\"Deep\"=\"1\"\n"
      "[HKEY_CURRENT_USER\\Software\\Other]\n"
      "[-HKEY_CURRENT_USER\\Software\\Other]\n"
      "\"AfterDelete\"=\"ignored\"\n"));
  const RegFile::Values* v = file.findKey("HKEY_CURRENT_USER\\Software\\MARLUX\\Config");
  ASSERT_TRUE(v);
  // The whole map is compared, so a dropped line that slipped through would fail the test too. A
  // dword is held as four little-endian bytes, 0000ABCD becoming CD AB 00 00. Quoted text gains a
  // NUL, but hex data does not: the continued blob is exactly four bytes. Of two names that differ
  // in case the later wins, and a value set to a bare minus is gone.
  const RegFile::Values expected = {
      {"quote\"d", std::string("a\\b\"c", 6)},
      {"", std::string("default", 8)},
      {"dword", std::string("\xCD\xAB\0\0", 4)},
      {"short", std::string("\x07\0\0\0", 4)},
      {"blob", "ABCD"},
      {"expand4", std::string("%A%\0", 4)},  // a REGEDIT4 file keeps its 8-bit bytes
      {"later", std::string("second", 7)},
  };
  EXPECT_EQ(*v, expected);
  EXPECT_TRUE(file.findKey("HKEY_CURRENT_USER\\Software\\MARLUX\\Config\\Sub"));
  EXPECT_TRUE(file.findKey("HKEY_CURRENT_USER\\Software"));  // parents exist with their keys
  // The delete line removes the key just opened, and the value after it must not bring the key
  // back.
  EXPECT_FALSE(file.findKey("HKEY_CURRENT_USER\\Software\\Other"));
  // Paths match by whole components, so the first letters of an existing key's name find nothing.
  EXPECT_FALSE(file.findKey("HKEY_CURRENT_USER\\Software\\MARLUX\\Conf"));
}

// The header decides how hex(2) data is read. Under version 5 the eight bytes are four UTF-16
// units and shrink to "%A%" with its NUL, while plain hex data is kept byte for byte under either
// header.
TEST(RegFile, Version5HexTextIsUtf16) {
  RegFile file;
  ASSERT_TRUE(file.parse(
      "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\K]\n"
      "\"Expand\"=hex(2):25,00,41,00,25,00,00,00\n\"Binary\"=hex:25,00\n"));
  const RegFile::Values* v = file.findKey("HKEY_CURRENT_USER\\K");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->at("expand"), std::string("%A%\0", 4));
  EXPECT_EQ(v->at("binary"), std::string("%\0", 2));
}

// Naming a key creates its parents, and these outlive the deletion of the child. Deleting X
// instead takes Y and Z with it, and deleting a path that was not there must not create its
// parents. A trailing backslash makes a path that is not found.
TEST(RegFile, DeletingAKeyKeepsItsParents) {
  RegFile file;
  ASSERT_TRUE(file.parse(
      "REGEDIT4\n"
      "[HKEY_CURRENT_USER\\A\\B\\C]\n"
      "\"V\"=\"1\"\n"
      "[-HKEY_CURRENT_USER\\A\\B\\C]\n"
      "[HKEY_CURRENT_USER\\X\\Y\\Z]\n"
      "[-hkey_current_user\\x]\n"  // deletes its subkeys too, in any case
      "[-HKEY_CURRENT_USER\\Never\\There]\n"));
  struct Case {
    const char* path;
    bool exists;
  } cases[] = {
      {"HKEY_CURRENT_USER\\A\\B\\C", false}, {"HKEY_CURRENT_USER\\a\\b", true}, {"HKEY_CURRENT_USER\\A", true},
      {"HKEY_CURRENT_USER\\X\\Y\\Z", false}, {"HKEY_CURRENT_USER\\X\\Y", false}, {"HKEY_CURRENT_USER\\X", false},
      {"HKEY_CURRENT_USER", true},           {"HKEY_CURRENT_USER\\Never", false}, {"HKEY_CURRENT_USER\\A\\", false},
  };
  for (const Case& c : cases) {
    const RegFile::Values* values = file.findKey(c.path);
    EXPECT_EQ(values != nullptr, c.exists) << c.path;
    if (values) {
      // The one value in the file went with its deleted key. A parent that exists without values
      // gives an empty map, not a null pointer.
      EXPECT_TRUE(values->empty()) << c.path;
    }
  }
}

TEST(RegFile, WhatIsStoredGrowsWithTheFile) {
  // Files up to the reader's 1 MiB whose key paths are deep: each parent
  // prefix stored as a key of its own would be quadratic (1.8 GB for the
  // first one).
  auto deepPath = [](int root, std::size_t levels) {
    std::string path = "HKEY_CURRENT_USER\\" + std::to_string(root);
    // Each level adds two bytes, so the number of levels sets the size of the file.
    for (std::size_t i = 0; i < levels; ++i) path += "\\k";
    return path;
  };
  struct Case {
    const char* what;
    std::string body;
    std::string present;  // a key that must be found
  } cases[] = {
      {"one path of 60000 backslashes", "[" + std::string(60000, '\\') + "x]\n", std::string(30000, '\\')},
      {"500 keys of 500 levels", [&] {
         std::string body;
         for (int i = 0; i < 500; ++i) body += "[" + deepPath(i, 500) + "]\n\"v\"=\"1\"\n";
         return body;
       }(),
       deepPath(499, 250)},
      {"deep keys deleted again", [&] {
         std::string body;
         // Each pair of lines takes about 4 KB, and 250 of them come to about 1.01 million bytes,
         // just under the limit of 1,048,576. More levels or more keys would break the size check
         // below.
         for (int i = 0; i < 250; ++i) body += "[" + deepPath(i, 1000) + "]\n[-" + deepPath(i, 1000) + "]\n";
         return body;
       }(),
       deepPath(249, 999)},
  };
  for (const Case& c : cases) {
    const std::string bytes = "Windows Registry Editor Version 5.00\r\n\r\n" + c.body;
    // Checks the test's own input: a file over the limit would not exercise the storage at the
    // intended size.
    ASSERT_LE(bytes.size(), 1u << 20) << c.what;
    const auto start = std::chrono::steady_clock::now();
    RegFile file;
    ASSERT_TRUE(file.parse(bytes)) << c.what;
    // The limit is wide because it is meant to catch quadratic work, not to measure speed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.what;
    // The bound is relative to the input, so storage has to stay linear however deep the paths
    // are.
    EXPECT_LE(file.storedBytes(), 2 * bytes.size()) << c.what;
    // The expected key is a parent that no line names as a key of its own. Saving space must not
    // lose such parents, not even after the child is deleted.
    EXPECT_TRUE(file.findKey(c.present)) << c.what;
  }
}
