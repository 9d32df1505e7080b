#include "engine-host.h"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>

#include "app-paths.h"
#include "controller.h"
#include "controller-status.h"
#include "sessions.h"
#include "syncprobe.h"
#include "vcam-registration.h"
#include "foundation/base.h"
#include "foundation/os-file.h"
#include "foundation/os-time.h"
#include "objects/kiv.h"

namespace {

std::mutex engine_mutex;
std::atomic<bool> started{false};

} // namespace

void set_working_directory_to_program_folder()
{
	wchar_t path[MAX_PATH];
	const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
	if (length == 0 || length >= MAX_PATH)
		return;
	std::wstring folder(path, length);
	const size_t cut = folder.find_last_of(L"\\/");
	if (cut == std::wstring::npos)
		return;
	folder.resize(cut);
	SetCurrentDirectoryW(folder.c_str());
}

bool engine_started()
{
	return started.load();
}

bool engine_start()
{
	std::lock_guard<std::mutex> lock(engine_mutex);
	if (started)
		return true;

	set_working_directory_to_program_folder();
	const std::string module_config = config_root() + "/plugin_config";
	os_mkdirs(module_config.c_str());

	const uint64_t start_mark = os_gettime_ns();
	if (!kiv_startup("zh-CN", module_config.c_str(), nullptr)) {
		blog(LOG_ERROR, "[ctrl] kiv_startup failed");
		return false;
	}
	started = true;

	const kiv_audio_info audio = {48000, SPEAKERS_STEREO};
	if (!kiv_reset_audio(&audio)) {
		blog(LOG_ERROR, "[ctrl] kiv_reset_audio failed");
		return false;
	}

	kiv_load_all_modules();
	kiv_post_load_modules();
	syncprobe_register();

	if (sessions_recover() > 0)
		set_crashed_sessions_found();

	const std::string warning = vcam_warning_text();
	if (!warning.empty()) {
		set_vcam_warning(warning);
		blog(LOG_WARNING, "[ctrl] %s", warning.c_str());
	}
	set_engine_ready(true);

	blog(LOG_INFO, "[ctrl] engine ready: libkiv %s (%llums)", kiv_get_version_string(),
	     (unsigned long long)((os_gettime_ns() - start_mark) / 1000000));
	return true;
}

void engine_shutdown()
{
	pipeline_stop();
	if (!started)
		return;
	kiv_shutdown();
	started = false;
	set_engine_ready(false);
}
