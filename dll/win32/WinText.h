#pragma once
// Conversions between the wide texts of the Win32 API and the library's
// narrow texts, which are in the ANSI code page (what the host passes in and
// what the C library's narrow file functions expect).
#include <windows.h>

#include <string>

/// Narrow (ANSI code page) to wide.
std::wstring widenAnsi(const std::string& text);

/// count wide characters (may include NULs) to the ANSI code page. exact is
/// set to false when a character has no form there.
std::string narrowAnsi(const wchar_t* text, std::size_t count, bool* exact = nullptr);
