/*
 * Converts between ANSI and wide text, measuring with one call and filling with a second. Lengths
 * are explicit, so embedded and trailing NULs are converted like other characters.
 */
#include "WinText.h"

std::wstring widenAnsi(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int n = ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
  return out;
}

// Empty input counts as exact. If measuring fails, the result is empty and exact becomes false.
std::string narrowAnsi(const wchar_t* text, std::size_t count, bool* exact) {
  if (exact) *exact = true;
  if (count == 0) return std::string();
  BOOL usedDefault = FALSE;
  const int n = ::WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(count), nullptr, 0, nullptr, &usedDefault);
  if (n <= 0) {
    if (exact) *exact = false;
    return std::string();
  }
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(count), &out[0], n, nullptr, nullptr);
  if (exact && usedDefault) *exact = false;
  return out;
}
