/*
 * Packs logs, settings, the word list, session files, crash dumps and a text report into one zip
 * for support. diagnostics_build gathers everything in a staging folder named after the current
 * time, lets the system's tar compress it, and removes the folder whether or not that worked. The
 * report is written after the dumps are copied because it states their number, and it draws on the
 * live controller status, the settings reply and process figures. Missing inputs do not stop the
 * build; only the packing decides between the archive path and an empty result.
 */
#include "diagnostics.h"

#include <windows.h>
#include <psapi.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <vector>

#include "account-session.h"
#include "app-log.h"
#include "app-paths.h"
#include "controller-status.h"
#include "device-lists.h"
#include "engine-host.h"
#include "sessions.h"
#include "settings.h"
#include "wide-text.h"
#include "word-list.h"
#include "foundation/base.h"
#include "foundation/os-file.h"
#include "objects/kiv-data.h"

namespace {

// The report's lines are formatted into buffers of this size (at most 2047 bytes each).
constexpr size_t line_buffer = 2048;

// strftime returns 0 when the text does not fit in 64 bytes, which gives an empty string; the two
// formats used here need 19 and 15 characters.
std::string local_time_text(const struct tm &local, const char *format)
{
	char text[64];
	const size_t length = strftime(text, sizeof(text), format, &local);
	return std::string(text, length);
}

struct tm local_now()
{
	const time_t now = time(nullptr);
	struct tm local;
	localtime_s(&local, &now);
	return local;
}

// Names of the plain files (not folders) in folder matching pattern ("*.json").
std::vector<std::wstring> plain_files_matching(const std::string &folder, const wchar_t *pattern)
{
	std::vector<std::wstring> names;
	WIN32_FIND_DATAW found;
	// The search fails both for a missing folder and for one without a match, and either way the
	// result is an empty list.
	HANDLE find = FindFirstFileW((utf8_to_wide(folder) + L"\\" + pattern).c_str(), &found);
	if (find == INVALID_HANDLE_VALUE)
		return names;
	do {
		if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
			names.push_back(found.cFileName);
	} while (FindNextFileW(find, &found));
	FindClose(find);
	return names;
}

// Copies a plain file over target; a missing source, a folder or a failed copy is skipped.
void copy_if_file(const std::wstring &source, const std::wstring &target)
{
	if (is_plain_file(source))
		CopyFileW(source.c_str(), target.c_str(), FALSE);
}

// Copies every matching plain file of folder into target folder; returns how many were found.
int copy_matching(const std::string &folder, const wchar_t *pattern, const std::wstring &target)
{
	const std::vector<std::wstring> names = plain_files_matching(folder, pattern);
	const std::wstring source = utf8_to_wide(folder);
	for (const std::wstring &name : names)
		copy_if_file(source + L"\\" + name, target + L"\\" + name);
	return (int)names.size();
}

// Works depth first, since RemoveDirectoryW only removes an empty folder. Failures are not
// reported; whatever cannot be deleted stays, together with its parent folders.
void remove_tree(const std::wstring &folder)
{
	WIN32_FIND_DATAW found;
	HANDLE find = FindFirstFileW((folder + L"/*").c_str(), &found);
	if (find != INVALID_HANDLE_VALUE) {
		do {
			const std::wstring name = found.cFileName;
			// These two entries name the folder itself and its parent; following them would leave
			// the subtree or recurse without end.
			if (name == L"." || name == L"..")
				continue;
			const std::wstring child = folder + L"/" + name;
			if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
				remove_tree(child);
			} else {
				// DeleteFileW refuses read-only files, and CopyFileW carries that attribute over
				// from the source, so it is cleared first.
				SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
				DeleteFileW(child.c_str());
			}
		} while (FindNextFileW(find, &found));
		// The search handle is closed before the folder is removed, because an open one can keep
		// the folder in place.
		FindClose(find);
	}
	RemoveDirectoryW(folder.c_str());
}

// Collects the report in memory so that it can be written in one go. Arguments must match the
// printf format, and strings are passed as c_str().
class Report {
public:
	// The UTF-8 byte order mark lets Windows text editors recognise the encoding of the Chinese
	// text.
	Report() { text_ = "\xEF\xBB\xBF"; }

	// One line: formatted into at most 2047 bytes, then CR LF.
	void line(const char *format, ...)
	{
		va_list args;
		va_start(args, format);
		append(format, args);
		va_end(args);
		text_ += "\r\n";
	}
	// Text that carries its own line ends.
	void block(const char *format, ...)
	{
		va_list args;
		va_start(args, format);
		append(format, args);
		va_end(args);
	}
	const std::string &text() const { return text_; }

private:
	void append(const char *format, va_list args)
	{
		char buffer[line_buffer];
		// vsnprintf returns the length the full text would have had, so 3000 means that 2047 bytes
		// are in the buffer and those are appended. A negative result marks a formatting error and
		// adds nothing.
		const int length = vsnprintf(buffer, sizeof(buffer), format, args);
		if (length > 0)
			text_.append(buffer, (size_t)length < sizeof(buffer) ? (size_t)length : sizeof(buffer) - 1);
	}

	std::string text_;
};

std::string system_text()
{
	using RtlGetVersionFn = LONG(WINAPI *)(OSVERSIONINFOW *);
	// RtlGetVersion reports the real system version, while the documented version calls can return
	// an older one depending on the program's manifest. ntdll is loaded in every process, so its
	// handle is only looked up and needs no release.
	HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
	RtlGetVersionFn get_version =
		ntdll ? reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void *>(GetProcAddress(ntdll, "RtlGetVersion")))
		      : nullptr;
	OSVERSIONINFOW version;
	memset(&version, 0, sizeof(version));
	version.dwOSVersionInfoSize = sizeof(version);
	// The size field has to be filled in before the call; a result of 0 means success.
	if (!get_version || get_version(&version) != 0)
		return "Windows ?";
	char text[96];
	snprintf(text, sizeof(text), "Windows %lu.%lu.%lu", version.dwMajorVersion, version.dwMinorVersion,
		 version.dwBuildNumber);
	return text;
}

unsigned long long process_seconds()
{
	FILETIME creation, exit_time, kernel, user, now;
	if (!GetProcessTimes(GetCurrentProcess(), &creation, &exit_time, &kernel, &user))
		return 0;
	GetSystemTimeAsFileTime(&now);
	const unsigned long long created = ((unsigned long long)creation.dwHighDateTime << 32) | creation.dwLowDateTime;
	const unsigned long long current = ((unsigned long long)now.dwHighDateTime << 32) | now.dwLowDateTime;
	// FILETIME counts steps of 100 nanoseconds, 10,000,000 to a second, so a difference of
	// 25,000,000 gives 2. A clock set back before the process start gives 0 rather than a huge
	// unsigned number.
	return current > created ? (current - created) / 10000000ULL : 0;
}

// A result equal to the buffer size means the path was cut off, so the buffer is doubled and the
// call repeated. From 260 the sizes run up to 33280, where a path that still does not fit yields
// an empty string.
std::string program_path()
{
	std::vector<wchar_t> buffer(MAX_PATH);
	for (;;) {
		const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), (DWORD)buffer.size());
		if (length == 0)
			return std::string();
		if (length < buffer.size())
			return wide_to_utf8(std::wstring(buffer.data(), length));
		if (buffer.size() >= 32768)
			return std::string();
		buffer.resize(buffer.size() * 2);
	}
}

// The "name" of the first entry of devices' list whose "id" is id; empty when none.
std::string device_name(kiv_data_t *devices, const char *list_name, const std::string &id)
{
	std::string name;
	if (id.empty() || !devices)
		return name;
	kiv_data_array_t *list = kiv_data_get_array(devices, list_name);
	if (!list)
		return name;
	const size_t count = kiv_data_array_count(list);
	for (size_t i = 0; i < count; i++) {
		kiv_data_t *entry = kiv_data_array_item(list, i);
		const bool match = entry && id == kiv_data_get_string(entry, "id");
		// The name is copied before the entry is released, and the match is remembered so that the
		// release happens before leaving the loop.
		if (match)
			name = kiv_data_get_string(entry, "name");
		kiv_data_release(entry);
		if (match)
			break;
	}
	kiv_data_array_release(list);
	return name;
}

// Separates two cases: an empty id means the user left the choice open and shows the caller's
// label, while an id without a name was not found in the device lists.
std::string shown_device(const std::string &id, const std::string &name, const char *when_empty)
{
	if (id.empty())
		return when_empty;
	return name.empty() ? "(未匹配设备列表)" : name;
}

// Takes the dump count as an argument because the caller already has it from copying. All other
// figures are gathered first and formatted afterwards, so the settings objects can be released
// before the first line is written.
std::string report_text(int dump_count)
{
	// One snapshot serves the engine line, the lights and both warnings, so they describe the same
	// moment.
	const ControllerStatus status = status_snapshot();
	char asr[512];
	asr_status_text(asr, sizeof(asr));
	char account[256];
	account[0] = '\0';
	account_status_text(account, sizeof(account));

	PROCESS_MEMORY_COUNTERS_EX memory;
	memset(&memory, 0, sizeof(memory));
	double working_set_mb = 0.0, private_mb = 0.0;
	// The figures stay 0.0 when the query fails. Bytes are divided by 1048576, so 52428800 is
	// shown as 50.0 MB.
	if (GetProcessMemoryInfo(GetCurrentProcess(), (PROCESS_MEMORY_COUNTERS *)&memory, sizeof(memory))) {
		working_set_mb = (double)memory.WorkingSetSize / 1048576.0;
		private_mb = (double)memory.PrivateUsage / 1048576.0;
	}
	DWORD handles = 0;
	if (!GetProcessHandleCount(GetCurrentProcess(), &handles))
		handles = 0;
	const unsigned long long seconds = process_seconds();
	const std::string exe = program_path();

	SettingsReplyHooks hooks;
	hooks.store_delay = set_delay_ms;
	// Filling the device lists needs a running engine, so the hook is set only then. It also
	// adjusts the microphone and camera ids in the reply, so the ids printed here can differ from
	// those in the copied settings file.
	if (engine_started())
		hooks.fill_devices = settings_fill_devices;
	kiv_data_t *reply = settings_load(hooks);
	const std::string mic_id = reply ? kiv_data_get_string(reply, "micId") : "";
	const std::string cam_id = reply ? kiv_data_get_string(reply, "camId") : "";
	const std::string cable_id = reply ? kiv_data_get_string(reply, "cableId") : "";
	const std::string cam_res = reply ? kiv_data_get_string(reply, "camRes") : "";
	// 5000 is printed only when no settings reply could be obtained.
	const int delay_ms = reply ? (int)kiv_data_get_int(reply, "delayMs") : 5000;
	const std::string beep_mode = reply ? kiv_data_get_string(reply, "beepMode") : "";
	kiv_data_t *devices = reply ? kiv_data_get_obj(reply, "devices") : nullptr;
	const std::string mic_name = device_name(devices, "mics", mic_id);
	const std::string cam_name = device_name(devices, "cams", cam_id);
	const std::string cable_name = device_name(devices, "cables", cable_id);
	const std::string mic_default = devices ? kiv_data_get_string(devices, "micDefault") : "";
	const bool mic_default_cable = devices && kiv_data_get_bool(devices, "micDefaultCable");
	// Everything needed has been copied into strings and numbers by now, so both objects can go.
	kiv_data_release(devices);
	kiv_data_release(reply);

	const std::string words = words_path();
	const std::string sessions = sessions_dir();
	const int session_count = (int)plain_files_matching(sessions, L"*.json").size();

	Report report;
	report.line("TessaribonSorvel 诊断包");
	report.line("生成时间: %s", local_time_text(local_now(), "%Y-%m-%d %H:%M:%S").c_str());
	report.line("版本: %s", app_version().c_str());
	report.line("OS: %s (%s)", system_text().c_str(), "x64");
	report.line("进程运行: %llus", seconds);
	report.line("进程: 工作集 %.1f MB / 私有 %.1f MB / 句柄 %lu", working_set_mb, private_mb, (unsigned long)handles);
	report.line("引擎: ready=%d running=%d starting=%d delay=%dms", status.engine_ready ? 1 : 0,
		    status.running ? 1 : 0, status.starting ? 1 : 0, (int)status.delay_ms);
	// The labels follow the index order of the lights array, 0 to 4; a change of that order has to
	// be made here too.
	report.line("五灯: 麦克风=%s 系统声=%s 摄像头=%s 虚拟摄像头=%s 虚拟声卡=%s", light_name(status.lights[0]),
		    light_name(status.lights[1]), light_name(status.lights[2]), light_name(status.lights[3]),
		    light_name(status.lights[4]));
	report.line("麦克风回退: %s", status.mic_warning.empty() ? "(无)" : status.mic_warning.c_str());
	report.line("虚拟摄像头注册: %s%s", status.vcam_warning.empty() ? "正常" : "异常", status.vcam_warning.c_str());
	report.line("崩溃转储: %d 个 (%s)", dump_count, dumps_dir().c_str());
	report.line("账号: %s", account);
	report.line("ASR: %s", asr[0] ? asr : "(未开播)");
	report.block("设备:\r\n  麦克风: %s (id=%s)\r\n  摄像头: %s (id=%s, %s)\r\n  虚拟声卡: %s (id=%s)\r\n",
		     shown_device(mic_id, mic_name, "(默认设备)").c_str(), mic_id.c_str(),
		     shown_device(cam_id, cam_name, "(自动)").c_str(), cam_id.c_str(),
		     cam_res.empty() ? "原生" : cam_res.c_str(), shown_device(cable_id, cable_name, "(自动)").c_str(),
		     cable_id.c_str());
	report.line("系统默认录音: %s (CABLE=%d)", mic_default.empty() ? "?" : mic_default.c_str(),
		    mic_default_cable ? 1 : 0);
	report.line("设置: delay=%dms beep=%s", delay_ms, beep_mode.empty() ? "tone" : beep_mode.c_str());
	report.line("词库: %d 词 (%s)", diagnostics_count_words(words), words.c_str());
	report.line("场次: %d 场 (保留 30，目录 %s)", session_count, sessions.c_str());
	report.line("Exe: %s", exe.c_str());
	report.line("配置根: %s", config_root().c_str());
	return report.text();
}

// Writes the whole text in one piece, replacing any earlier file; false when it cannot.
bool write_whole_file(const std::wstring &path, const std::string &text)
{
	HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
	if (file == INVALID_HANDLE_VALUE)
		return false;
	DWORD written = 0;
	// A short write counts as failure as well, so true means that the whole text was handed to the
	// system.
	const bool ok = WriteFile(file, text.data(), (DWORD)text.size(), &written, nullptr) && written == text.size();
	CloseHandle(file);
	return ok;
}

std::wstring system_tar_path()
{
	wchar_t folder[MAX_PATH];
	const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
	// On a buffer that is too small the call returns the required size, not a path, so a length of
	// MAX_PATH or more is treated like a failure. The empty result makes pack give up.
	if (length == 0 || length >= MAX_PATH)
		return std::wstring();
	return std::wstring(folder, length) + L"\\tar.exe";
}

// Runs the system's tar over the staging folder; true when it ended with 0 in time.
bool pack(const std::string &diag_dir, const std::string &archive, const std::string &stamp)
{
	const std::wstring tar = system_tar_path();
	if (tar.empty())
		return false;
	// With -a tar chooses the format from the archive's extension, here zip. -C makes it work from
	// the diagnostics folder, so entries start with "diag-" and the stamp instead of the full
	// path. The quotes keep paths with spaces in one argument.
	std::wstring command = L"\"" + tar + L"\" -a -c -f \"" + utf8_to_wide(archive) + L"\" -C \"" +
			       utf8_to_wide(diag_dir) + L"\" \"" + utf8_to_wide("diag-" + stamp) + L"\"";
	// CreateProcessW may write into its command line, so it gets a modifiable, null-terminated
	// copy.
	std::vector<wchar_t> line(command.begin(), command.end());
	line.push_back(L'\0');

	STARTUPINFOW startup;
	memset(&startup, 0, sizeof(startup));
	startup.cb = sizeof(startup);
	PROCESS_INFORMATION process;
	memset(&process, 0, sizeof(process));
	// The tool is named by its full path, so nothing on the search path can stand in for it.
	if (!CreateProcessW(tar.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
			    &startup, &process))
		return false;

	DWORD exit_code = 1;
	if (WaitForSingleObject(process.hProcess, diagnostics_pack_timeout_ms) == WAIT_TIMEOUT) {
		// A tar that is still packing would go on writing the archive after the build
		// reported failure; end it, and let it release the archive before returning.
		TerminateProcess(process.hProcess, 1);
		WaitForSingleObject(process.hProcess, 5000);
		// STILL_ACTIVE is not 0, so a packing that ran out of time is reported as failed by the
		// final test.
		exit_code = STILL_ACTIVE;
	} else if (!GetExitCodeProcess(process.hProcess, &exit_code)) {
		exit_code = 1;
	}
	CloseHandle(process.hThread);
	CloseHandle(process.hProcess);
	// An exit code of 0 alone is not enough: the archive must also exist as a plain file.
	return exit_code == 0 && is_plain_file(utf8_to_wide(archive));
}

} // namespace

// Creates the folder on each call, so callers can write into it without a check of their own.
std::string diagnostics_dir()
{
	const std::string dir = config_root() + "/diagnostics";
	os_mkdirs(dir.c_str());
	return dir;
}

// Counts the lines that hold more than blanks and do not start with "#". Of the lines "foo", "#
// note" and an empty one, only the first counts; a file that cannot be opened gives 0.
int diagnostics_count_words(const std::string &path)
{
	FILE *file = _wfopen(utf8_to_wide(path).c_str(), L"rb");
	if (!file)
		return 0;
	int count = 0;
	char piece[1024];
	while (fgets(piece, sizeof(piece), file)) {
		char *text = piece;
		// A byte order mark would otherwise hide a "#" at the start of the file or make a blank
		// first line look like a word. strncmp stops at the terminator, so a short piece is not
		// overrun.
		if (strncmp(text, "\xEF\xBB\xBF", 3) == 0)
			text += 3;
		while (*text == ' ' || *text == '\t')
			text++;
		size_t length = strlen(text);
		// The file is read in binary mode, so the carriage return of a Windows line end is still
		// present and is trimmed with the line feed.
		while (length > 0 && strchr(" \t\r\n", text[length - 1]))
			length--;
		if (length > 0 && text[0] != '#')
			count++;
	}
	fclose(file);
	return count;
}

std::string diagnostics_build()
{
	// One stamp such as "20240131-090500" names both the staging folder and the archive, and pack
	// rebuilds the folder name from it, so the "diag-" prefix must stay the same in both places.
	const std::string stamp = local_time_text(local_now(), "%Y%m%d-%H%M%S");
	const std::string diag_dir = diagnostics_dir();
	const std::string staging = diag_dir + "/diag-" + stamp;
	// The archive lies beside the staging folder, not in it, so it is not packed into itself and
	// survives the folder's removal.
	const std::string archive = staging + ".zip";
	os_mkdirs((staging + "/logs").c_str());
	os_mkdirs((staging + "/sessions").c_str());

	const std::wstring stage = utf8_to_wide(staging);
	const std::wstring logs = utf8_to_wide(logs_dir());
	copy_if_file(logs + L"/app.log", stage + L"/logs/app.log");
	copy_if_file(logs + L"/app.1.log", stage + L"/logs/app.1.log");
	copy_if_file(utf8_to_wide(settings_path()), stage + L"/settings.json");
	copy_if_file(utf8_to_wide(words_path()), stage + L"/vorn-bleep-words.txt");
	copy_matching(sessions_dir(), L"*.json", stage + L"/sessions");
	os_mkdirs((staging + "/dumps").c_str());
	// This has to come before the report, which prints the number of dumps found.
	const int dump_count = copy_matching(dumps_dir(), L"*.dmp", stage + L"/dumps");

	// The result is not checked: if the report cannot be written, the collected files are still
	// packed.
	write_whole_file(stage + L"/diag.txt", report_text(dump_count));

	const bool ok = pack(diag_dir, archive, stamp);
	// Removal has to wait until pack returns, since tar reads the files from this folder.
	remove_tree(stage);
	blog(LOG_INFO, "[ctrl] diagnostics: %s (%s)", archive.c_str(), ok ? "ok" : "FAILED");
	return ok ? archive : std::string();
}
