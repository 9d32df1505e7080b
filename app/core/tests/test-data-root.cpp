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

class DataRootCleanup : public ::testing::Environment {
public:
	void TearDown() override { test_support::remove_tree(utf8_to_wide(config_root())); }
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
	test_support::remove_tree(utf8_to_wide(path));
}
