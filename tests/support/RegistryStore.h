#pragma once
// Writes the current user's upstream proxy settings key for a test: the
// real registry on Windows (only inside wine's own prefix, through
// reg.exe), a .reg file named by VELINOR_REGISTRY_FILE elsewhere.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <cstdlib>
#include <unistd.h>
#endif

namespace vtest {

enum class Stored { Dword, Text, Binary, ExpandText };

struct StoredValue {
  std::string name;
  Stored type;
  std::string data;  // text, or the bytes of a binary value
  uint32_t dword;
};

// Writes values into the current user's kProxySettingsKey, replacing
// whatever was there; remove() leaves no key at all.
class RegistryStore {
 public:
#if defined(_WIN32)
  static bool usable() {
    // Writing the host's real key is only done inside wine's own prefix.
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
  }

  void remove() { run(L"delete \"HKCU\\Software\\MARLUX\\Config\" /f", false); }

  void write(const std::vector<StoredValue>& values) {
    remove();
    run(L"add \"HKCU\\Software\\MARLUX\\Config\" /f", true);
    for (const StoredValue& v : values) {
      std::wstring type;
      std::string data = v.data;
      switch (v.type) {
        case Stored::Dword: type = L"REG_DWORD"; data = std::to_string(v.dword); break;
        case Stored::Text: type = L"REG_SZ"; break;
        case Stored::ExpandText: type = L"REG_EXPAND_SZ"; break;
        case Stored::Binary: {
          type = L"REG_BINARY";
          data.clear();
          char hex[3];
          for (char c : v.data) {
            std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(c));
            data += hex;
          }
          break;
        }
      }
      run(L"add \"HKCU\\Software\\MARLUX\\Config\" /v " + quote(v.name) + L" /t " + type + L" /d " + quote(data) +
              L" /f",
          true);
    }
  }

 private:
  // One argument as the C runtime splits a command line: in quotes, with
  // quotes and the backslashes before them escaped.
  static std::wstring quote(const std::string& arg) {
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      out.append(c == '"' ? backslashes * 2 + 1 : backslashes, L'\\');
      backslashes = 0;
      out += static_cast<wchar_t>(static_cast<unsigned char>(c));
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
  }

  static void run(const std::wstring& arguments, bool mustSucceed) {
    std::wstring command = L"reg.exe " + arguments;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = ::GetStdHandle(STD_ERROR_HANDLE);
    si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(::CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
    const DWORD waited = ::WaitForSingleObject(pi.hProcess, 60000);
    DWORD code = 1;
    ::GetExitCodeProcess(pi.hProcess, &code);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    ASSERT_EQ(waited, WAIT_OBJECT_0) << "reg.exe did not end";
    if (mustSucceed) {
      ASSERT_EQ(code, 0u) << "reg.exe failed";
    }
  }
#else
  static bool usable() { return true; }

  RegistryStore() : path_(::testing::TempDir() + "velinor_registry_" + std::to_string(::getpid()) + ".reg") {
    ::setenv("VELINOR_REGISTRY_FILE", path_.c_str(), 1);
  }
  ~RegistryStore() {
    std::remove(path_.c_str());
    ::unsetenv("VELINOR_REGISTRY_FILE");
  }

  void remove() { std::remove(path_.c_str()); }

  void write(const std::vector<StoredValue>& values) {
    std::string text = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\MARLUX\\Config]\r\n";
    for (const StoredValue& v : values) {
      text += "\"" + v.name + "\"=";
      switch (v.type) {
        case Stored::Dword: {
          char hex[16];
          std::snprintf(hex, sizeof hex, "dword:%08x", v.dword);
          text += hex;
          break;
        }
        case Stored::Text: text += "\"" + escape(v.data) + "\""; break;
        case Stored::Binary: text += "hex:" + hexBytes(v.data); break;
        case Stored::ExpandText: {
          // As regedit writes it: UTF-16LE with the terminating NUL.
          std::string utf16;
          for (char c : v.data + '\0') utf16 += std::string{c, '\0'};
          text += "hex(2):" + hexBytes(utf16);
          break;
        }
      }
      text += "\r\n";
    }
    std::ofstream(path_, std::ios::binary) << text;
  }

 private:
  static std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    return out;
  }

  static std::string hexBytes(const std::string& bytes) {
    std::string out;
    char hex[4];
    for (char c : bytes) {
      std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(c));
      if (!out.empty()) out += ',';
      out += hex;
    }
    return out;
  }

  std::string path_;
#endif
};

}  // namespace vtest
