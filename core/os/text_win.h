#pragma once
// Conversions between the narrow texts of the system and Win32 wide strings.
#include <string>

namespace corvane::os {

std::wstring Utf8ToWide(const std::string& text);
std::string WideToUtf8(const std::wstring& text);
// Narrow text in the ANSI code page, as command lines of CreateProcessA take it.
std::string WideToAnsi(const std::wstring& text);

}  // namespace corvane::os
