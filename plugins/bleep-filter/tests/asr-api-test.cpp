#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "asr-api.h"
#include "foundation/bmem.h"
#include "foundation/os-file.h"
#include "test-support.h"

namespace {

const char *const loaded_prefix = "[vorn-bleep] sherpa-onnx ";
const char *const no_hotwords =
	"[vorn-bleep] sherpa-onnx: no CreateOnlineStreamWithHotwords export - hotword biasing disabled";
const char *const no_endpoint = "[vorn-bleep] sherpa-onnx: no OnlineStreamIsEndpoint export - endpoint soft reset "
				"disabled, fixed utterance cap stays";

// The path comes back as a heap string owned by the caller, so it is copied before bfree. Passing
// a file name as sub gives the full path of a file beside the executable.
std::string exe_folder(const std::string &sub = "")
{
	char *path = os_get_executable_path_ptr(sub.c_str());
	std::string folder = path;
	bfree(path);
	return folder;
}

std::string standin_folder(const std::string &name)
{
	return exe_folder("test-asr-standins/" + name);
}

bool library_loaded()
{
	return GetModuleHandleW(L"sherpa-onnx-c-api.dll") != nullptr;
}

// The hotword and endpoint entry points are left out on purpose: a library without them is still
// accepted, and the tests check those two separately.
bool all_required_bound(const asr_api &api)
{
	return api.SherpaOnnxGetVersionStr && api.SherpaOnnxGetOnnxruntimeVersionStr &&
	       api.SherpaOnnxCreateOnlineRecognizer && api.SherpaOnnxDestroyOnlineRecognizer &&
	       api.SherpaOnnxCreateOnlineStream && api.SherpaOnnxDestroyOnlineStream &&
	       api.SherpaOnnxOnlineStreamAcceptWaveform && api.SherpaOnnxIsOnlineStreamReady &&
	       api.SherpaOnnxDecodeOnlineStream && api.SherpaOnnxGetOnlineStreamResult &&
	       api.SherpaOnnxDestroyOnlineRecognizerResult && api.SherpaOnnxOnlineStreamReset;
}

} // namespace

TEST(AsrApiRealSherpaOnnx, LoadsFromTheProgramFolderSharedUntilTheLastRelease)
{
	test_support::LogCapture log;
	asr_api first = {};
	ASSERT_TRUE(asr_api_acquire(&first));
	ASSERT_TRUE(all_required_bound(first));
	EXPECT_NE(first.SherpaOnnxCreateOnlineStreamWithHotwords, nullptr);
	EXPECT_NE(first.SherpaOnnxOnlineStreamIsEndpoint, nullptr);
	EXPECT_STREQ(first.SherpaOnnxGetVersionStr(), "1.13.8");

	// The runtime's version is read from the library itself, so the expected log line does not pin
	// it.
	const std::string ort = first.SherpaOnnxGetOnnxruntimeVersionStr();
	EXPECT_EQ(log.count(LOG_INFO, std::string(loaded_prefix) + "1.13.8 loaded (onnxruntime " + ort + ")"), 1);
	for (const auto &line : log.lines)
		EXPECT_NE(line.first, LOG_WARNING) << line.second;

	// Loaded by full path from the program's folder, with the runtime beside it.
	HMODULE module = GetModuleHandleW(L"sherpa-onnx-c-api.dll");
	ASSERT_NE(module, nullptr);
	wchar_t path[MAX_PATH];
	ASSERT_GT(GetModuleFileNameW(module, path, MAX_PATH), 0u);
	std::wstring loaded_from = path;
	// Windows paths ignore case and may use either slash, so the loaded path is brought to lower
	// case with forward slashes before the comparison.
	for (wchar_t &c : loaded_from)
		c = c == L'\\' ? L'/' : towlower(c);
	std::wstring expected;
	for (char c : exe_folder("sherpa-onnx-c-api.dll"))
		expected += (wchar_t)towlower((unsigned char)c);
	EXPECT_EQ(loaded_from, expected);
	EXPECT_NE(GetModuleHandleW(L"onnxruntime.dll"), nullptr);

	// Cleared so that the emptiness check below covers the second acquire alone.
	log.clear();
	asr_api second = {};
	ASSERT_TRUE(asr_api_acquire(&second));
	// Equal bytes mean the same function addresses, so both callers use one load.
	EXPECT_EQ(memcmp(&first, &second, sizeof(first)), 0);
	EXPECT_TRUE(log.lines.empty()) << "a shared load is not bound or logged again";

	asr_api_release();
	EXPECT_TRUE(library_loaded()) << "one worker still uses it";
	asr_api_release();
	EXPECT_FALSE(library_loaded());

	asr_api_release();
	EXPECT_FALSE(library_loaded()) << "an extra release is harmless";

	// The next worker loads it again.
	ASSERT_TRUE(asr_api_acquire(&first));
	EXPECT_TRUE(library_loaded());
	asr_api_release();
	EXPECT_FALSE(library_loaded());
}

// The declared configuration record must be readable by the real library: with model
// files that do not exist it refuses the configuration instead of crashing.
TEST(AsrApiRealSherpaOnnx, RecognizerConfigWithoutModelFilesIsRefused)
{
	asr_api api = {};
	ASSERT_TRUE(asr_api_acquire(&api));

	SherpaOnnxOnlineRecognizerConfig config;
	// Fields not set below stay zero or null, so the library sees no stray pointers in the record.
	memset(&config, 0, sizeof(config));
	config.feat_config.sample_rate = 16000;
	config.feat_config.feature_dim = 80;
	config.model_config.transducer.encoder = "no-such-model/encoder.onnx";
	config.model_config.transducer.decoder = "no-such-model/decoder.onnx";
	config.model_config.transducer.joiner = "no-such-model/joiner.onnx";
	config.model_config.tokens = "no-such-model/tokens.txt";
	config.model_config.num_threads = 1;
	config.model_config.provider = "cpu";
	config.decoding_method = "greedy_search";
	config.max_active_paths = 4;
	// A null result leaves no recogniser to destroy, so releasing the library is the only
	// clean-up.
	EXPECT_EQ(api.SherpaOnnxCreateOnlineRecognizer(&config), nullptr);

	asr_api_release();
}

TEST(AsrApiStandIn, VersionAndExportChecks)
{
	const struct standin_case {
		const char *folder;
		bool usable;
		bool optional_bound;
		// The complete log in order. A differing minor version gives just the warning, without the
		// line that reports a load.
		std::vector<std::pair<int, std::string>> expected_logs;
	} cases[] = {
		{"v1_12_3", true, true,
		 {{LOG_WARNING, "[vorn-bleep] sherpa-onnx: DLL version '1.12.3' differs from vendored header v1.13 - "
				"continuing, online API subset should be compatible"}}},
		{"v2_0_0", false, false,
		 {{LOG_WARNING, "[vorn-bleep] sherpa-onnx: DLL version '2.0.0' has major 2, expected 1 (vendored "
				"c-api.h) - refusing to load, auto bleep disabled"}}},
		{"not_numeric", false, false,
		 {{LOG_WARNING, "[vorn-bleep] sherpa-onnx: DLL version 'release-1.13' has major 0, expected 1 (vendored "
				"c-api.h) - refusing to load, auto bleep disabled"}}},
		{"null_version", false, false,
		 {{LOG_WARNING, "[vorn-bleep] sherpa-onnx: DLL version '?' has major 0, expected 1 (vendored c-api.h) - "
				"refusing to load, auto bleep disabled"}}},
		{"no_reset", false, false,
		 {{LOG_WARNING, "[vorn-bleep] sherpa-onnx: missing export 'SherpaOnnxOnlineStreamReset' - auto bleep "
				"disabled"}}},
		{"no_optional", true, false,
		 {{LOG_INFO, no_hotwords}, {LOG_INFO, no_endpoint},
		  {LOG_INFO, "[vorn-bleep] sherpa-onnx 1.13.0 loaded (onnxruntime standin)"}}},
	};

	for (const standin_case &c : cases) {
		SCOPED_TRACE(c.folder);
		test_support::LogCapture log;
		asr_api api;
		// Filled with a non-zero pattern so that the all-zero check on a refused library proves
		// the acquire cleared the table itself.
		memset(&api, 0xCD, sizeof(api));
		EXPECT_EQ(asr_api_acquire_from(&api, standin_folder(c.folder).c_str()), c.usable);

		// Comparing whole lists also catches extra lines and a wrong order, which searching for
		// single lines would miss.
		EXPECT_EQ(log.lines, c.expected_logs);

		if (c.usable) {
			EXPECT_TRUE(all_required_bound(api));
			EXPECT_EQ(api.SherpaOnnxCreateOnlineStreamWithHotwords != nullptr, c.optional_bound);
			EXPECT_EQ(api.SherpaOnnxOnlineStreamIsEndpoint != nullptr, c.optional_bound);
			EXPECT_TRUE(library_loaded());
			asr_api_release();
		} else {
			asr_api zero = {};
			EXPECT_EQ(memcmp(&api, &zero, sizeof(api)), 0) << "a refused library leaves no entry points";
		}
		EXPECT_FALSE(library_loaded()) << "refused or released, it is unloaded";
	}
}

TEST(AsrApiStandIn, RefusedLoadIsRetriedByTheNextAcquire)
{
	asr_api api = {};
	EXPECT_FALSE(asr_api_acquire_from(&api, standin_folder("v2_0_0").c_str()));
	asr_api_release(); // nothing held: must not disturb the next load

	ASSERT_TRUE(asr_api_acquire_from(&api, standin_folder("no_optional").c_str()));
	EXPECT_STREQ(api.SherpaOnnxGetVersionStr(), "1.13.0");
	asr_api_release();
	EXPECT_FALSE(library_loaded());
}

// Without a usable copy in the given folder the system's ordinary search order is used,
// which finds the program's own copy.
TEST(AsrApiRealSherpaOnnx, FallsBackToTheOrdinarySearchOrder)
{
	const std::string broken_folder = test_support::temp_path("broken-asr");
	CreateDirectoryW(test_support::widen(broken_folder).c_str(), nullptr);
	const std::string broken_dll = broken_folder + "/sherpa-onnx-c-api.dll";
	// A text file under the DLL's name makes the load from this folder fail although the file
	// exists; the other case has no folder at all.
	test_support::write_file_bytes(broken_dll, "not a library");

	for (const std::string &folder : {standin_folder("no-such-folder"), broken_folder}) {
		SCOPED_TRACE(folder);
		asr_api api = {};
		ASSERT_TRUE(asr_api_acquire_from(&api, folder.c_str()));
		EXPECT_STREQ(api.SherpaOnnxGetVersionStr(), "1.13.8");
		asr_api_release();
		// The library must be gone here, or the second folder would share the first load and its
		// own search would go untested.
		EXPECT_FALSE(library_loaded());
	}

	// The file goes first because RemoveDirectoryW removes only empty folders.
	DeleteFileW(test_support::widen(broken_dll).c_str());
	RemoveDirectoryW(test_support::widen(broken_folder).c_str());
}

TEST(AsrApiStandIn, ConcurrentWorkersShareOneLoad)
{
	const std::string folder = standin_folder("v1_12_3");
	std::atomic<int> usable{0};
	std::atomic<int> mismatched{0};
	std::vector<std::thread> workers;
	test_support::LogCapture log;
	for (int t = 0; t < 8; t++) {
		workers.emplace_back([&] {
			for (int i = 0; i < 50; i++) {
				asr_api api = {};
				// A failed acquire holds nothing, so this path must skip the release; an extra one
				// could take away another thread's hold.
				if (!asr_api_acquire_from(&api, folder.c_str()))
					continue;
				usable++;
				// Called while this thread still has its hold: a release by another thread must
				// not unload the code in the meantime.
				if (!api.SherpaOnnxGetVersionStr || strcmp(api.SherpaOnnxGetVersionStr(), "1.12.3") != 0)
					mismatched++;
				asr_api_release();
			}
		});
	}
	for (std::thread &w : workers)
		w.join();

	// 8 threads with 50 rounds each make 400 successful acquires.
	EXPECT_EQ(usable.load(), 400);
	EXPECT_EQ(mismatched.load(), 0);
	EXPECT_FALSE(library_loaded());
	EXPECT_TRUE(log.contains(LOG_WARNING, "differs from vendored header"));
}
