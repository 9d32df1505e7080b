/*
 * Builds the per-user data folder path from the roaming application data folder; call_once lets
 * the first caller compute it while others wait.
 */
#include "app-paths.h"
#include "wide-text.h"

#include <windows.h>
#include <shlobj.h>

#include <mutex>

#include "foundation/os-file.h"

namespace {

std::string compute_config_root()
{
	wchar_t folder[MAX_PATH] = {};
	std::string root;
	if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder)))
		root = wide_to_utf8(folder);
	// Falls back to "./Sorvel", relative to the working directory.
	if (root.empty())
		root = ".";
	root += "/Sorvel";
	os_mkdirs(root.c_str());
	return root;
}

} // namespace

std::string config_root()
{
	static std::once_flag once;
	static std::string root;
	std::call_once(once, [] { root = compute_config_root(); });
	return root;
}
