// Each test process gets its own data root in the temp folder, so test cases running at
// the same time never share settings.json, account.bin, logs or sessions. This definition
// takes the place of the program's roaming-folder root when the tests link.

#include "test-support.h"

#include <mutex>
#include <string>

#include "app-paths.h"
#include "wide-text.h"
#include "foundation/os-file.h"

namespace {

std::string compute_root()
{
#ifdef TEST_DATA_ROOT_WIDE_NAME
	// Chinese text in the path: every file call must take it through the wide interface.
	const std::string root = test_support::temp_path("数据根-data-root");
#else
	const std::string root = test_support::temp_path("data-root");
#endif
	os_mkdirs(root.c_str());
	return root;
}

void remove_tree(const std::wstring &dir)
{
	WIN32_FIND_DATAW found;
	HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &found);
	if (find != INVALID_HANDLE_VALUE) {
		do {
			const std::wstring name = found.cFileName;
			if (name == L"." || name == L"..")
				continue;
			const std::wstring child = dir + L"\\" + name;
			if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
				remove_tree(child);
			else
				DeleteFileW(child.c_str());
		} while (FindNextFileW(find, &found));
		FindClose(find);
	}
	RemoveDirectoryW(dir.c_str());
}

class DataRootCleanup : public ::testing::Environment {
public:
	void TearDown() override { remove_tree(utf8_to_wide(config_root())); }
};

const auto *cleanup = ::testing::AddGlobalTestEnvironment(new DataRootCleanup);

} // namespace

std::string config_root()
{
	static std::once_flag once;
	static std::string root;
	std::call_once(once, [] { root = compute_root(); });
	return root;
}

void remove_test_tree(const std::string &path)
{
	remove_tree(utf8_to_wide(path));
}
