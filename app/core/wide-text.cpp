/*
 * Converts in two passes each way: the first call measures, the second fills a string of exactly
 * that length, without a terminator.
 */
#include "wide-text.h"

#include <windows.h>

std::wstring utf8_to_wide(const std::string &text)
{
	if (text.empty())
		return {};
	// The strict flag makes one malformed sequence fail the whole conversion, so the result is
	// empty rather than patched with replacement characters.
	const int len = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), (int)text.size(), nullptr, 0);
	if (len <= 0)
		return {};
	std::wstring out((size_t)len, L'\0');
	MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), (int)text.size(), &out[0], len);
	return out;
}

std::string wide_to_utf8(const std::wstring &text)
{
	if (text.empty())
		return {};
	const int len = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), (int)text.size(), nullptr, 0,
					    nullptr, nullptr);
	if (len <= 0)
		return {};
	std::string out((size_t)len, '\0');
	WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), (int)text.size(), &out[0], len, nullptr,
			    nullptr);
	return out;
}

std::string wide_to_utf8(const wchar_t *text)
{
	return text ? wide_to_utf8(std::wstring(text)) : std::string();
}
