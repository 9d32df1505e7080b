#pragma once
// The virtual-camera filter's class key in one registry view, as the plug-in checks it
// before it registers its output type. Tests create it for their duration.

#include <gtest/gtest.h>

#include <windows.h>

#include "vcam-filter-registry.h"

namespace vcam_test {

inline constexpr const wchar_t *filter_key = test_support::vcam_filter_key;

// The filter's class key in one registry view for the life of the object. It is removed at
// the end even when it was there before: the tests that use it hold the registry lock, so a
// key found at the start was left by a test program that was killed, and keeping it would
// make every later program find a registered virtual camera.
class FilterClassKey {
public:
	explicit FilterClassKey(REGSAM view) : view_(view)
	{
		HKEY key = nullptr;
		EXPECT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, filter_key, 0, nullptr, 0, KEY_WRITE | view_, nullptr, &key,
					  nullptr),
			  ERROR_SUCCESS);
		RegCloseKey(key);
	}
	~FilterClassKey() { RegDeleteKeyExW(HKEY_CLASSES_ROOT, filter_key, view_, 0); }
	static bool present(REGSAM view)
	{
		HKEY key = nullptr;
		if (RegOpenKeyExW(HKEY_CLASSES_ROOT, filter_key, 0, KEY_READ | view, &key) != ERROR_SUCCESS)
			return false;
		RegCloseKey(key);
		return true;
	}

private:
	REGSAM view_;
};

} // namespace vcam_test
