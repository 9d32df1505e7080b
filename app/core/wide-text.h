#pragma once
// The one pair of conversions between the program's UTF-8 text and the UTF-16 text of
// Windows calls. Invalid input converts to empty text.

#include <string>

std::wstring utf8_to_wide(const std::string &text);
std::string wide_to_utf8(const std::wstring &text);
std::string wide_to_utf8(const wchar_t *text);
