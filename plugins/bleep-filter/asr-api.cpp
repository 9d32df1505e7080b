/*
 * Loads the speech library at run time and hands each caller a copy of its table of entry points.
 * The first acquire loads the module, binds the exports, checks the version and keeps the table;
 * later ones copy that table and raise a count, and the release that brings the count to zero
 * unloads the module. One mutex covers loading, table and count, so two workers starting together
 * cannot load it twice. A copied table points into the module, so it may be used only while its
 * holder keeps the reference.
 */
#include "asr-api.h"

#include <stdio.h>
#include <string.h>
#include <windows.h>

#include <mutex>
#include <string>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/os-file.h"
#include "foundation/os-text.h"

namespace {

// The major number must match or the library is refused; another minor only logs a warning. With
// 1.13 expected, 1.12 is accepted and 2.0 is not.
constexpr int expected_major = 1;
constexpr int expected_minor = 13;

std::mutex binding_mutex;
HMODULE library = nullptr;
asr_api shared_api = {};
int ref_count = 0;

template<typename Fn> bool bind_export(HMODULE module, const char *name, Fn &entry)
{
	FARPROC address = GetProcAddress(module, name);
	// The entry is written even when the export is absent, so a missing optional function reads as
	// null in the table.
	entry = reinterpret_cast<Fn>(reinterpret_cast<void *>(address));
	return address != nullptr;
}

std::wstring widen(const std::string &utf8)
{
	wchar_t *wide = nullptr;
	std::wstring result;
	// A failed conversion leaves the result empty, which load_library takes as no path to try.
	if (os_utf8_to_wcs_ptr(utf8.c_str(), utf8.size(), &wide) && wide)
		result = wide;
	bfree(wide);
	return result;
}

// The copy in the given folder comes first, loaded by full path so that the inference
// runtime beside it is found too; then the system's ordinary search order.
HMODULE load_library(const char *folder, DWORD *error)
{
	DWORD folder_error = 0;
	if (folder && *folder) {
		std::string path = folder;
		if (path.back() != '/' && path.back() != '\\')
			path += '/';
		path += ASR_LIBRARY_NAME;
		std::wstring wpath = widen(path);
		for (wchar_t &c : wpath) {
			// LoadLibraryExW needs a full path with backslashes when it is told to search the
			// DLL's own folder.
			if (c == L'/')
				c = L'\\';
		}
		// A file that is simply absent leaves folder_error at 0, so the error reported later is
		// that of the ordinary search.
		if (!wpath.empty() && GetFileAttributesW(wpath.c_str()) != INVALID_FILE_ATTRIBUTES) {
			HMODULE module = LoadLibraryExW(wpath.c_str(), nullptr,
							LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
			if (module)
				return module;
			folder_error = GetLastError();
		}
	}

	HMODULE module = LoadLibraryW(L"" ASR_LIBRARY_NAME);
	// When the program's own copy is there but cannot load, its error says more than the
	// search that followed.
	*error = module ? 0 : (folder_error ? folder_error : GetLastError());
	return module;
}

bool bind_required(HMODULE module, asr_api *api)
{
	// Binding stops at the first missing export, and that one is logged. The macro uses one name
	// for both field and export, so the two must be spelled alike.
	const char *missing = nullptr;
#define BIND_REQUIRED(name)                                 \
	if (!missing && !bind_export(module, #name, api->name)) \
		missing = #name;
	BIND_REQUIRED(SherpaOnnxGetVersionStr)
	BIND_REQUIRED(SherpaOnnxGetOnnxruntimeVersionStr)
	BIND_REQUIRED(SherpaOnnxCreateOnlineRecognizer)
	BIND_REQUIRED(SherpaOnnxDestroyOnlineRecognizer)
	BIND_REQUIRED(SherpaOnnxCreateOnlineStream)
	BIND_REQUIRED(SherpaOnnxDestroyOnlineStream)
	BIND_REQUIRED(SherpaOnnxOnlineStreamAcceptWaveform)
	BIND_REQUIRED(SherpaOnnxIsOnlineStreamReady)
	BIND_REQUIRED(SherpaOnnxDecodeOnlineStream)
	BIND_REQUIRED(SherpaOnnxGetOnlineStreamResult)
	BIND_REQUIRED(SherpaOnnxDestroyOnlineRecognizerResult)
	BIND_REQUIRED(SherpaOnnxOnlineStreamReset)
#undef BIND_REQUIRED
	if (missing) {
		blog(LOG_WARNING, "[vorn-bleep] sherpa-onnx: missing export '%s' - auto bleep disabled", missing);
		return false;
	}
	return true;
}

void bind_optional(HMODULE module, asr_api *api)
{
	// Neither export is required. A missing one stays null, and callers must test the pointer
	// before calling it.
	if (!bind_export(module, "SherpaOnnxCreateOnlineStreamWithHotwords", api->SherpaOnnxCreateOnlineStreamWithHotwords))
		blog(LOG_INFO, "[vorn-bleep] sherpa-onnx: no CreateOnlineStreamWithHotwords export - "
			       "hotword biasing disabled");
	if (!bind_export(module, "SherpaOnnxOnlineStreamIsEndpoint", api->SherpaOnnxOnlineStreamIsEndpoint))
		blog(LOG_INFO, "[vorn-bleep] sherpa-onnx: no OnlineStreamIsEndpoint export - "
			       "endpoint soft reset disabled, fixed utterance cap stays");
}

bool check_version(const asr_api *api)
{
	const char *version = api->SherpaOnnxGetVersionStr();
	int major = 0;
	int minor = 0;
	// "1.13.2" parses as 1 and 13, and the rest is ignored. Text that does not parse counts as
	// version 0.0 and fails the major check.
	if (!version || sscanf(version, "%d.%d", &major, &minor) != 2) {
		major = 0;
		minor = 0;
	}

	if (major != expected_major) {
		blog(LOG_WARNING,
		     "[vorn-bleep] sherpa-onnx: DLL version '%s' has major %d, expected %d (vendored c-api.h) - "
		     "refusing to load, auto bleep disabled",
		     version ? version : "?", major, expected_major);
		return false;
	}

	if (minor == expected_minor) {
		const char *runtime = api->SherpaOnnxGetOnnxruntimeVersionStr();
		blog(LOG_INFO, "[vorn-bleep] sherpa-onnx %s loaded (onnxruntime %s)", version, runtime ? runtime : "?");
	} else {
		blog(LOG_WARNING,
		     "[vorn-bleep] sherpa-onnx: DLL version '%s' differs from vendored header v%d.%d - continuing, "
		     "online API subset should be compatible",
		     version, expected_major, expected_minor);
	}
	return true;
}

std::string program_folder()
{
	char *path = os_get_executable_path_ptr("");
	// Without a path the folder is empty, and load_library goes straight to the system search.
	std::string folder = path ? path : "";
	bfree(path);
	return folder;
}

} // namespace

bool asr_api_acquire_from(struct asr_api *api, const char *folder)
{
	if (!kiv_ptr_valid(api, "asr_api_acquire"))
		return false;

	std::lock_guard<std::mutex> lock(binding_mutex);
	if (ref_count > 0) {
		*api = shared_api;
		ref_count++;
		return true;
	}

	DWORD error = 0;
	library = load_library(folder, &error);
	if (!library) {
		blog(LOG_WARNING,
		     "[vorn-bleep] sherpa-onnx: LoadLibrary('" ASR_LIBRARY_NAME "') failed (err=%lu) - auto bleep "
		     "disabled, manual bleep windows keep working",
		     (unsigned long)error);
		*api = {};
		return false;
	}

	// Binding fills a local table, so shared_api receives only a table that passed both checks.
	asr_api bound = {};
	if (bind_required(library, &bound)) {
		bind_optional(library, &bound);
		if (check_version(&bound)) {
			shared_api = bound;
			*api = bound;
			ref_count = 1;
			return true;
		}
	}

	// After a failed bind or version check the count is still 0, so the next acquire starts again
	// from loading.
	FreeLibrary(library);
	library = nullptr;
	shared_api = {};
	*api = {};
	return false;
}

bool asr_api_acquire(struct asr_api *api)
{
	return asr_api_acquire_from(api, program_folder().c_str());
}

void asr_api_release(void)
{
	std::lock_guard<std::mutex> lock(binding_mutex);
	// A release without a matching acquire is ignored, which keeps the count from going negative.
	if (ref_count <= 0)
		return;
	if (--ref_count == 0 && library) {
		FreeLibrary(library);
		library = nullptr;
		shared_api = {};
	}
}
