// Velinor.dll's resources as Windows tools read them: the version resource
// through version.dll (what Explorer's Details tab and installers use), and
// the language the dialog is filed under. The test runs in the DLL's folder.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const wchar_t kDll[] = L"Velinor.dll";

std::wstring widen(const char* text) { return std::wstring(text, text + std::char_traits<char>::length(text)); }

class VersionResourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(kDll, &ignored);
    ASSERT_NE(size, 0u) << "no version resource in Velinor.dll (error " << ::GetLastError() << ")";
    block_.resize(size);
    ASSERT_TRUE(::GetFileVersionInfoW(kDll, 0, size, block_.data()));
  }

  // The string VALUE of the US English, Unicode block; empty when absent.
  std::wstring text(const wchar_t* name) {
    void* value = nullptr;
    UINT chars = 0;
    const std::wstring path = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
    if (!::VerQueryValueW(block_.data(), path.c_str(), &value, &chars) || chars == 0) return {};
    return std::wstring(static_cast<const wchar_t*>(value));
  }

  std::vector<unsigned char> block_;
};

TEST_F(VersionResourceTest, FixedPartHoldsTheProjectVersion) {
  void* value = nullptr;
  UINT size = 0;
  ASSERT_TRUE(::VerQueryValueW(block_.data(), L"\\", &value, &size));
  ASSERT_EQ(size, sizeof(VS_FIXEDFILEINFO));
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  const DWORD ms = (DWORD{VELINOR_EXPECTED_MAJOR} << 16) | VELINOR_EXPECTED_MINOR;
  const DWORD ls = DWORD{VELINOR_EXPECTED_PATCH} << 16;
  EXPECT_EQ(fixed->dwFileVersionMS, ms);
  EXPECT_EQ(fixed->dwFileVersionLS, ls);
  EXPECT_EQ(fixed->dwProductVersionMS, ms);
  EXPECT_EQ(fixed->dwProductVersionLS, ls);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));
  EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
}

TEST_F(VersionResourceTest, StringsNameTheProjectAndItsVersion) {
  struct Translation {
    WORD language, codePage;
  };
  void* value = nullptr;
  UINT size = 0;
  ASSERT_TRUE(::VerQueryValueW(block_.data(), L"\\VarFileInfo\\Translation", &value, &size));
  ASSERT_EQ(size, sizeof(Translation));
  EXPECT_EQ(static_cast<const Translation*>(value)->language, 0x0409);
  EXPECT_EQ(static_cast<const Translation*>(value)->codePage, 1200);

  EXPECT_EQ(text(L"FileVersion"), widen(VELINOR_EXPECTED_VERSION));
  EXPECT_EQ(text(L"ProductVersion"), widen(VELINOR_EXPECTED_VERSION));
  EXPECT_EQ(text(L"OriginalFilename"), L"Velinor.dll");
  EXPECT_EQ(text(L"ProductName"), L"Velinor");
  EXPECT_EQ(text(L"CompanyName"), L"The Velinor project");
  EXPECT_NE(text(L"FileDescription").find(L"Velinor"), std::wstring::npos);
  EXPECT_NE(text(L"LegalCopyright").find(L"The Velinor project"), std::wstring::npos);
}

BOOL CALLBACK collectLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR out) {
  reinterpret_cast<std::vector<WORD>*>(out)->push_back(language);
  return TRUE;
}

// The dialog is filed under Simplified Chinese (2052) only; a lookup in the
// process's own language still finds it (the loader falls back to it).
TEST(DialogResourceTest, DialogIsSimplifiedChinese) {
  HMODULE module = ::LoadLibraryExW(kDll, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr);
  std::vector<WORD> languages;
  ::EnumResourceLanguagesW(module, MAKEINTRESOURCEW(5) /* RT_DIALOG */, MAKEINTRESOURCEW(161), collectLanguage,
                           reinterpret_cast<LONG_PTR>(&languages));
  EXPECT_EQ(languages, std::vector<WORD>{2052});
  EXPECT_NE(::FindResourceW(module, MAKEINTRESOURCEW(161), MAKEINTRESOURCEW(5)), nullptr);
  ::FreeLibrary(module);
}

}  // namespace
