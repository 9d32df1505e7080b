// Plug-in modules loaded from the test plug-ins folder (../../kiv-plugins/64bit from the
// working directory, as in the run tree): a good module, one built for a newer engine,
// one without a version entry point and one whose load step fails.

#include "engine-fixture.h"

#include <cstring>

#include "foundation/dstr.h"
#include "foundation/os-file.h"
#include "foundation/os-module.h"

#include <windows.h>

namespace {

// Fn cannot be deduced from the arguments, so each caller names it. The cast checks nothing: Fn
// has to match the real signature of the exported function, as in module_function<int
// (*)(void)>(good, "test_good_unload_calls").
template <typename Fn>
Fn module_function(kiv_module_t *module, const char *name)
{
	return (Fn)os_dlsym(kiv_get_module_lib(module), name);
}

// Walks the registry by index from 0 until kiv_enum_source_types returns false, which marks the
// end of the list. An unknown id therefore costs one full pass, and type_id is read only after a
// call that returned true.
bool source_type_registered(const char *id)
{
	const char *type_id = nullptr;
	for (size_t i = 0; kiv_enum_source_types(i, &type_id); i++) {
		if (strcmp(type_id, id) == 0)
			return true;
	}
	return false;
}

// Same index walk as source_type_registered, over the separate list of service types.
bool service_type_registered(const char *id)
{
	const char *type_id = nullptr;
	for (size_t i = 0; kiv_enum_service_types(i, &type_id); i++) {
		if (strcmp(type_id, id) == 0)
			return true;
	}
	return false;
}

// Start is called by the tests and not from SetUp, because locale and configuration root differ
// between them and some calls have to be made before the engine is up.
class ModuleTest : public ::testing::Test {
protected:
	void Start(const char *locale, const char *config_path = nullptr)
	{
		// The fatal assertion returns only from Start, not from the test that called it; it also
		// requires Start to return void.
		ASSERT_TRUE(kiv_startup(locale, config_path, nullptr));
	}
	void TearDown() override
	{
		// Tests may shut the engine down themselves to look at what remains afterwards, so the
		// fixture shuts down only an engine that is still running. This also covers a test left
		// early by a failed ASSERT.
		if (kiv_initialized())
			kiv_shutdown();
	}
	// As a fixture member it exists before the test body calls Start and is destroyed after
	// TearDown, so it spans both startup and shutdown.
	LogCapture log;
};

TEST_F(ModuleTest, LoadAllSortsEveryTestModuleIntoItsOutcome)
{
	Start("zh-CN");
	struct kiv_module_failure_info failures;
	kiv_load_all_modules2(&failures);

	// Only the newer-version module counts as failed; the one without a version entry
	// point is not a plug-in at all, and a failed load step is not a failure to load.
	ASSERT_EQ(failures.count, 1u);
	ASSERT_NE(failures.failed_modules, nullptr);
	EXPECT_STREQ(failures.failed_modules[0], "test-newer");
	EXPECT_EQ(failures.failed_modules[1], nullptr);
	// Freeing also resets the pointer in the caller's struct, which the next line checks.
	kiv_module_failure_info_free(&failures);
	EXPECT_EQ(failures.failed_modules, nullptr);

	kiv_module_t *good = kiv_get_module("test-good");
	ASSERT_NE(good, nullptr);
	EXPECT_STREQ(kiv_get_module_file_name(good), "test-good.dll");
	EXPECT_STREQ(kiv_get_module_binary_path(good), "../../kiv-plugins/64bit/test-good.dll");
	EXPECT_STREQ(kiv_get_module_data_path(good), "../../data/kiv-plugins/test-good");
	EXPECT_STREQ(kiv_get_module_description(good), "Loads and registers its types");
	EXPECT_STREQ(kiv_get_module_author(good), "Sorvel");
	EXPECT_TRUE(source_type_registered("test_good_source"));
	EXPECT_TRUE(kiv_is_output_protocol_registered("GOODS"));

	EXPECT_TRUE(log.contains(LOG_WARNING, "Module '../../kiv-plugins/64bit/test-newer.dll' compiled with newer "
					      "libkiv 32.2"));
	// A module refused for its version is still kept, but only in the list of disabled modules;
	// the lookup among loaded modules does not return it.
	kiv_module_t *newer = kiv_get_disabled_module("test-newer");
	ASSERT_NE(newer, nullptr);
	EXPECT_EQ(kiv_get_module("test-newer"), nullptr);

	EXPECT_TRUE(log.contains(LOG_DEBUG, "Required module function 'kiv_module_ver' in module "
					    "'../../kiv-plugins/64bit/test-noentry.dll' not found, loading of module "
					    "failed"));
	// Unlike test-newer, a library without the version function leaves no entry in either list.
	EXPECT_EQ(kiv_get_module("test-noentry"), nullptr);
	EXPECT_EQ(kiv_get_disabled_module("test-noentry"), nullptr);

	EXPECT_TRUE(log.contains(LOG_WARNING, "Failed to initialize module 'test-loadfail.dll'"));
	EXPECT_EQ(kiv_get_module("test-loadfail"), nullptr);
	EXPECT_NE(kiv_get_disabled_module("test-loadfail"), nullptr);
}

TEST_F(ModuleTest, FailedLoadStepLeavesNoTypesBehind)
{
	Start("en-US");
	kiv_load_all_modules();

	EXPECT_FALSE(source_type_registered("test_loadfail_source"));
	EXPECT_FALSE(service_type_registered("test_loadfail_service"));
	EXPECT_EQ(kiv_get_source_output_flags("test_loadfail_source"), 0u);

	// It was opened (its 32.1.5 passed the version check) and its load step ran once; its
	// type data was handed back exactly once, when its types were dropped.
	void *lib = os_dlopen("../../kiv-plugins/64bit/test-loadfail.dll");
	ASSERT_NE(lib, nullptr);
	auto frees = (int (*)(void))os_dlsym(lib, "test_loadfail_type_data_frees");
	auto loads = (int (*)(void))os_dlsym(lib, "test_loadfail_load_calls");
	EXPECT_EQ(loads(), 1);
	EXPECT_EQ(frees(), 1);

	kiv_shutdown();
	// Still 1: shutdown must not hand back type data that was already released when the types were
	// dropped.
	EXPECT_EQ(frees(), 1);
	os_dlclose(lib);
}

TEST_F(ModuleTest, LocaleTextsFollowTheEngineLocale)
{
	Start("zh-CN");
	kiv_load_all_modules();
	kiv_module_t *good = kiv_get_module("test-good");
	ASSERT_NE(good, nullptr);

	// The three lookups show the fallback order: a text from the zh-CN file replaces the default,
	// a key found only in the default file gives the default text, and an unknown key comes back
	// as itself.
	EXPECT_STREQ(kiv_module_get_locale_text(good, "Hello"), "你好");
	EXPECT_STREQ(kiv_module_get_locale_text(good, "OnlyDefault"), "Default text");
	EXPECT_STREQ(kiv_module_get_locale_text(good, "NoSuchKey"), "NoSuchKey");

	// Changing the engine locale also reloads the texts of modules that are already loaded, so the
	// Chinese text for the same key is gone without loading the module again.
	kiv_set_locale("en-US");
	EXPECT_STREQ(kiv_get_locale(), "en-US");
	EXPECT_STREQ(kiv_module_get_locale_text(good, "Hello"), "Hello");

	// A locale without a file keeps the default texts and says so.
	kiv_set_locale("de-DE");
	EXPECT_TRUE(log.contains(LOG_WARNING, "Failed to load 'de-DE' text for module: 'test-good.dll'"));
	EXPECT_STREQ(kiv_module_get_locale_text(good, "Hello"), "Hello");

	// Calling the loader directly reports a missing locale file by a null result as well as by the
	// warning, so callers have to test the pointer.
	text_lookup *missing = kiv_module_load_locale(good, "xx-XX", "xx-XX");
	EXPECT_EQ(missing, nullptr);
	EXPECT_TRUE(log.contains(LOG_WARNING, "Failed to load 'xx-XX' text for module: 'test-good.dll'"));
	EXPECT_EQ(kiv_module_load_locale(nullptr, "en-US", "en-US"), nullptr);
	EXPECT_TRUE(log.contains(LOG_WARNING, "kiv_module_load_locale: Invalid parameters"));
}

TEST_F(ModuleTest, ManifestMetadataAndDataFiles)
{
	Start("en-US");
	kiv_load_all_modules();
	kiv_module_t *good = kiv_get_module("test-good");
	ASSERT_NE(good, nullptr);

	// The manifest's display name wins over the name entry point.
	EXPECT_STREQ(kiv_get_module_name(good), "Good Test Module");
	EXPECT_STREQ(kiv_get_module_id(good), "com.sorvel.test-good");
	EXPECT_STREQ(kiv_get_module_version(good), "1.2.3");

	// The result is the module's data path joined with the relative name. It is an allocated
	// string that the caller releases with bfree.
	char *found = kiv_find_module_file(good, "locale/en-US.ini");
	EXPECT_STREQ(found, "../../data/kiv-plugins/test-good/locale/en-US.ini");
	bfree(found);
	// The file has to exist: a name that is not on disk gives null and not a path to it.
	EXPECT_EQ(kiv_find_module_file(good, "locale/none.ini"), nullptr);
	EXPECT_EQ(kiv_find_module_file(nullptr, "manifest.json"), nullptr);

	// A module without a manifest has no metadata.
	kiv_module_t *failed = kiv_get_disabled_module("test-loadfail");
	ASSERT_NE(failed, nullptr);
	EXPECT_EQ(kiv_get_module_id(failed), nullptr);
	EXPECT_EQ(kiv_get_module_name(failed), nullptr);
}

TEST_F(ModuleTest, ConfigPathWithAndWithoutAConfigurationRoot)
{
	// Covers how the parts are joined. Without a root the path starts at the module name; a null
	// or empty file leaves "test-good/" at the end; and a root that already ends in a slash gets
	// no second one, so "C:/data/plugin_config/" with "" gives "C:/data/plugin_config/test-good/".
	struct config_case {
		const char *root;
		const char *file;
		const char *expected;
	} cases[] = {
		{nullptr, "settings.json", "test-good/settings.json"},
		{nullptr, nullptr, "test-good/"},
		{"C:/data/plugin_config", "settings.json", "C:/data/plugin_config/test-good/settings.json"},
		{"C:/data/plugin_config/", "", "C:/data/plugin_config/test-good/"},
	};
	for (const config_case &c : cases) {
		// The root is handed over at startup, so each case runs a full start, load and shutdown of
		// its own.
		Start("en-US", c.root);
		kiv_load_all_modules();
		kiv_module_t *good = kiv_get_module("test-good");
		ASSERT_NE(good, nullptr);
		char *path = kiv_module_get_config_path(good, c.file);
		EXPECT_STREQ(path, c.expected);
		bfree(path);
		kiv_shutdown();
	}
}

TEST_F(ModuleTest, PostLoadOnceAndUnloadAtShutdownWithEveryAllocationBack)
{
	// Taken before startup so that the comparison at the end covers everything the engine and its
	// modules allocate over a whole run.
	long before = bnum_allocs();
	Start("en-US");
	kiv_load_all_modules();
	kiv_post_load_modules();
	kiv_module_t *good = kiv_get_module("test-good");
	ASSERT_NE(good, nullptr);
	// Both pointers are fetched while the module object exists, because module_function needs it
	// to find the library. After shutdown only the plain function pointers are used, not good.
	auto post_loads = module_function<int (*)(void)>(good, "test_good_post_load_calls");
	auto unloads = module_function<int (*)(void)>(good, "test_good_unload_calls");
	EXPECT_EQ(post_loads(), 1);
	EXPECT_EQ(unloads(), 0);

	kiv_log_loaded_modules();
	EXPECT_TRUE(log.contains(LOG_INFO, "    test-good.dll"));

	// The library stays loaded after shutdown, so its counters can still be read.
	kiv_shutdown();
	EXPECT_EQ(unloads(), 1);
	EXPECT_EQ(bnum_allocs(), before);
}

TEST_F(ModuleTest, SafeAndDisabledListsSkipModulesWithTheirStates)
{
	Start("en-US");
	kiv_add_safe_module("test-good");
	kiv_add_safe_module("test-newer");
	// test-newer is now on the safe list and on the disabled list. The disabled list wins, as the
	// logged reason below shows, so its version is not held against it and the failure count stays
	// 0.
	kiv_add_disabled_module("test-newer");
	kiv_add_core_module("test-good");
	struct kiv_module_failure_info failures;
	kiv_load_all_modules2(&failures);

	// Skipped modules are not failures: nothing failed, and the list is empty.
	EXPECT_EQ(failures.count, 0u);
	// An empty result is still an allocated list holding only its terminator, so it has to be
	// freed like a filled one.
	ASSERT_NE(failures.failed_modules, nullptr);
	EXPECT_EQ(failures.failed_modules[0], nullptr);
	kiv_module_failure_info_free(&failures);

	EXPECT_NE(kiv_get_module("test-good"), nullptr);
	EXPECT_TRUE(log.contains(LOG_WARNING, "Skipping module 'test-newer', is disabled"));
	EXPECT_TRUE(log.contains(LOG_WARNING, "Skipping module 'test-loadfail', not on safe list"));
	// Being left off the safe list puts a module among the disabled ones, just as a failed load
	// step does.
	EXPECT_NE(kiv_get_disabled_module("test-loadfail"), nullptr);
	// Naming test-good as a core module is what takes away the permission to disable it;
	// test-newer was not named and keeps it.
	EXPECT_FALSE(kiv_get_module_allow_disable("test-good"));
	EXPECT_TRUE(kiv_get_module_allow_disable("test-newer"));
}

TEST_F(ModuleTest, OpenModuleResultCodes)
{
	kiv_module_t *module = nullptr;
	// The path is a valid one, so the error here comes from the engine not having been started.
	EXPECT_EQ(kiv_open_module(&module, "../../kiv-plugins/64bit/test-good.dll", nullptr), MODULE_ERROR);

	Start("en-US");
	EXPECT_EQ(kiv_open_module(nullptr, "x.dll", nullptr), MODULE_ERROR);
	EXPECT_EQ(kiv_open_module(&module, nullptr, nullptr), MODULE_ERROR);
	EXPECT_EQ(kiv_open_module(&module, "../../kiv-plugins/64bit/missing.dll", nullptr), MODULE_FILE_NOT_FOUND);
	EXPECT_EQ(kiv_open_module(&module, "../../kiv-plugins/64bit/test-noentry.dll", nullptr),
		  MODULE_MISSING_EXPORTS);
	EXPECT_EQ(kiv_open_module(&module, "../../kiv-plugins/64bit/test-newer.dll", nullptr),
		  MODULE_INCOMPATIBLE_VER);

	// Opening and initializing are separate steps: opening checks the library and creates the
	// module, but its source type appears only once kiv_init_module has run the load step.
	ASSERT_EQ(kiv_open_module(&module, "../../kiv-plugins/64bit/test-good.dll", nullptr), MODULE_SUCCESS);
	EXPECT_FALSE(source_type_registered("test_good_source"));
	EXPECT_TRUE(kiv_init_module(module));
	EXPECT_TRUE(kiv_init_module(module)); // already loaded: not run again
	EXPECT_TRUE(source_type_registered("test_good_source"));
	// Opened without a data folder: no manifest, so the name comes from the entry point.
	EXPECT_STREQ(kiv_get_module_name(module), "Good module (entry point)");
	EXPECT_FALSE(kiv_init_module(nullptr));
}

// Runs once per discovered module, with param being the vector given to kiv_find_modules2. The
// strings are copied into one "name|binary|data" entry, so nothing points into info after the
// call. The leading std::string makes the + operators concatenate.
void collect_found(void *param, const struct kiv_module_info2 *info)
{
	auto *found = static_cast<std::vector<std::string> *>(param);
	found->push_back(std::string(info->name) + "|" + info->bin_path + "|" + info->data_path);
}

TEST_F(ModuleTest, DiscoveryByFileAndByModuleFolder)
{
	Start("en-US");
	std::vector<std::string> found;
	kiv_find_modules2(collect_found, &found);
	// Sorting makes the indexes below independent of the order in which the folder is listed.
	std::sort(found.begin(), found.end());
	// All four test libraries are reported, including the one without a version entry point:
	// discovery lists candidates and does not judge whether they can be loaded.
	ASSERT_EQ(found.size(), 4u);
	EXPECT_EQ(found[0], "test-good|../../kiv-plugins/64bit/test-good.dll|../../data/kiv-plugins/test-good");

	EXPECT_EQ(found[1], "test-loadfail|../../kiv-plugins/64bit/test-loadfail.dll|../../data/kiv-plugins/test-loadfail");
}

TEST_F(ModuleTest, DiscoveryInModuleFoldersWithLibPrefixes)
{
	// <root>/libfolded/libfolded.dll: found by its own name; its data folder does not
	// exist, so the name without "lib" is used. <root>/plain/libplain.dll: found by the
	// "lib" spelling.
	std::string root = "modules-" + std::to_string(GetCurrentProcessId());
	// The process id in the folder name keeps test processes that run at the same time from
	// sharing files.
	std::string folded = root + "/libfolded/libfolded.dll";
	std::string plain = root + "/plain/libplain.dll";
	ASSERT_EQ(os_mkdirs((root + "/libfolded").c_str()), MKDIR_SUCCESS);
	ASSERT_EQ(os_mkdirs((root + "/plain").c_str()), MKDIR_SUCCESS);
	ASSERT_EQ(os_mkdirs((root + "/data/plain").c_str()), MKDIR_SUCCESS);
	ASSERT_EQ(os_copyfile("../../kiv-plugins/64bit/test-good.dll", folded.c_str()), 0);
	ASSERT_EQ(os_copyfile("../../kiv-plugins/64bit/test-good.dll", plain.c_str()), 0);

	Start("en-US");
	// %module% stands for the folder name in both patterns. The data pattern ends in a slash,
	// while the reported data paths below do not.
	kiv_add_module_path((root + "/%module%").c_str(), (root + "/data/%module%/").c_str());
	std::vector<std::string> found;
	kiv_find_modules2(collect_found, &found);
	std::sort(found.begin(), found.end());

	auto has = [&](const std::string &entry) { return std::find(found.begin(), found.end(), entry) != found.end(); };
	EXPECT_TRUE(has("libfolded|" + folded + "|" + root + "/data/folded"));
	EXPECT_TRUE(has("plain|" + plain + "|" + root + "/data/plain"));
	// The four libraries of the standard folder plus the two copied here. The data folder under
	// root also fits the first pattern but holds no library, so it adds nothing.
	EXPECT_EQ(found.size(), 6u);

	// Only empty folders can be removed, so the files go first, then the inner folders, and root
	// last.
	os_unlink(folded.c_str());
	os_unlink(plain.c_str());
	os_rmdir((root + "/libfolded").c_str());
	os_rmdir((root + "/plain").c_str());
	os_rmdir((root + "/data/plain").c_str());
	os_rmdir((root + "/data").c_str());
	os_rmdir(root.c_str());
}

} // namespace
