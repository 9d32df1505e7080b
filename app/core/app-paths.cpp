/*
 * Finds the per-user data root, carries an older root folder over to the new name, and gives the
 * file helpers that work on such folders. Computing the root asks Windows for the roaming folder
 * and hands it to the step that moves or copies the old data before creating the new folder. An
 * empty result from that step means no usable path, and a folder relative to the working directory
 * takes its place. Windows calls here take wide strings, while the paths handed back to callers
 * are UTF-8.
 */
#include "app-paths.h"
#include "wide-text.h"

#include <windows.h>
#include <shlobj.h>

#include <algorithm>

#include "foundation/os-file.h"

namespace {

bool is_folder(const std::wstring &path)
{
	// A missing path returns INVALID_FILE_ATTRIBUTES, which has all bits set, so the directory bit
	// alone would make it look like a folder.
	const DWORD attributes = GetFileAttributesW(path.c_str());
	return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool ends_with_ignoring_ascii_case(const std::string &name, const std::string &suffix)
{
	if (name.size() < suffix.size())
		return false;
	// For "a.JSON" and ".json" the offset is 6 - 5 = 1, so the comparison starts at the dot.
	const size_t offset = name.size() - suffix.size();
	for (size_t i = 0; i < suffix.size(); i++) {
		char a = name[offset + i], b = suffix[i];
		if (a >= 'A' && a <= 'Z')
			a = (char)(a - 'A' + 'a');
		if (b >= 'A' && b <= 'Z')
			b = (char)(b - 'A' + 'a');
		if (a != b)
			return false;
	}
	return true;
}

} // namespace

std::string config_root_compute()
{
	wchar_t folder[MAX_PATH] = {};
	std::string root;
	if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder)))
		root = data_root_in(folder);
	// Empty both when the lookup failed and when the folder's name could not be converted to
	// UTF-8.
	if (root.empty()) {
		root = "./Sorvel";
		os_mkdirs(root.c_str());
	}
	return root;
}

std::string data_root_in(const std::wstring &roaming_folder)
{
	if (roaming_folder.empty())
		return {};
	const std::wstring old_root = roaming_folder + L"\\VornLive";
	const std::wstring new_root = roaming_folder + L"\\Sorvel";
	// The move must come before os_mkdirs below: once the new folder exists, the old data is no
	// longer brought over.
	if (!is_folder(new_root) && is_folder(old_root)) {
		// A copy keeps the old folder, so nothing is lost when some file cannot be copied.
		if (!MoveFileW(old_root.c_str(), new_root.c_str()))
			copy_folder_tree(old_root, new_root);
	}

	const std::string folder = wide_to_utf8(roaming_folder);
	if (folder.empty())
		return {};
	const std::string root = folder + "/Sorvel";
	os_mkdirs(root.c_str());
	return root;
}

bool copy_folder_tree(const std::wstring &source, const std::wstring &target)
{
	// The result is not checked: when the target already exists this call fails and the copy
	// simply merges into it.
	CreateDirectoryW(target.c_str(), nullptr);

	WIN32_FIND_DATAW found;
	HANDLE find = FindFirstFileW((source + L"\\*").c_str(), &found);
	if (find == INVALID_HANDLE_VALUE)
		return false;

	bool all_copied = true;
	do {
		const std::wstring name = found.cFileName;
		if (name == L"." || name == L"..")
			continue;
		const std::wstring from = source + L"\\" + name;
		const std::wstring to = target + L"\\" + name;
		if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
			// A junction may point back up the tree; following it would never end.
			if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
				all_copied = false;
			else if (!copy_folder_tree(from, to))
				all_copied = false;
		} else if (!CopyFileW(from.c_str(), to.c_str(), FALSE)) {
			all_copied = false;
		}
	} while (FindNextFileW(find, &found));
	FindClose(find);
	return all_copied;
}

std::string settings_path()
{
	return config_root() + "/settings.json";
}

std::vector<std::string> list_files_ending(const std::string &folder, const std::string &suffix)
{
	std::vector<std::string> names;
	os_dir_t *dir = os_opendir(folder.c_str());
	if (!dir)
		return names;
	while (struct os_dirent *entry = os_readdir(dir)) {
		// The system's own "*.ext" matching also takes longer extensions through short
		// names, so the ending is checked here.
		if (!entry->directory && ends_with_ignoring_ascii_case(entry->name, suffix))
			names.emplace_back(entry->name);
	}
	os_closedir(dir);
	// Descending order puts "b.log" before "a.log".
	std::sort(names.begin(), names.end(), std::greater<std::string>());
	return names;
}

bool is_plain_file(const std::wstring &path)
{
	const DWORD attributes = GetFileAttributesW(path.c_str());
	return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}
