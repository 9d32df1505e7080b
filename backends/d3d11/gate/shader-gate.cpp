// The shader gate: every effect file of the run tree goes through the real Direct3D 11
// back end in a child process of its own, before any test makes shaders in-process.
// Wine's shader compiler ends the whole process (exit code 3) on some valid texts; here
// only the child dies, and the gate names the file and the pass it was compiling. The
// children write the shader cache that the tests after them read; several run at once.
//
//   shader-gate [folder...]  check every file of the run tree's data/libkiv, and of each
//                            folder named, against the table below
//   shader-gate --child F    compile one effect file (what the gate starts)

#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "graphics/effect.h"
#include "graphics/graphics.h"
#include "test-support.h"

namespace {

// What each effect file of the run tree does on this back end today. A file that is not
// listed fails the gate: a new effect needs a row before it reaches a test.
enum class outcome { compiles, fails_cleanly };

const std::map<std::string, outcome> expected = {
	{"area.effect", outcome::compiles},
	{"bicubic_scale.effect", outcome::compiles},
	{"bilinear_lowres_scale.effect", outcome::compiles},
	{"default.effect", outcome::compiles},
	{"deinterlace_blend.effect", outcome::compiles},
	{"deinterlace_blend_2x.effect", outcome::compiles},
	{"deinterlace_discard.effect", outcome::compiles},
	{"deinterlace_discard_2x.effect", outcome::compiles},
	{"deinterlace_linear.effect", outcome::compiles},
	{"deinterlace_linear_2x.effect", outcome::compiles},
	{"deinterlace_yadif.effect", outcome::compiles},
	{"deinterlace_yadif_2x.effect", outcome::compiles},
	// Rectangle textures are OpenGL's; the engine loads this one only there.
	{"default_rect.effect", outcome::fails_cleanly},
	{"format_conversion.effect", outcome::compiles},
	{"lanczos_scale.effect", outcome::compiles},
	{"opaque.effect", outcome::compiles},
	{"premultiplied_alpha.effect", outcome::compiles},
	{"repeat.effect", outcome::compiles},
	{"solid.effect", outcome::compiles},
	// The filters plug-in's.
	{"blend_add_filter.effect", outcome::compiles},
	{"blend_mul_filter.effect", outcome::compiles},
	{"blend_sub_filter.effect", outcome::compiles},
	{"chroma_key_filter.effect", outcome::compiles},
	{"chroma_key_filter_v2.effect", outcome::compiles},
	{"color_correction_filter.effect", outcome::compiles},
	{"color_grade_filter.effect", outcome::compiles},
	{"color_key_filter.effect", outcome::compiles},
	{"color_key_filter_v2.effect", outcome::compiles},
	{"crop_filter.effect", outcome::compiles},
	{"hdr_tonemap_filter.effect", outcome::compiles},
	{"luma_key_filter.effect", outcome::compiles},
	{"luma_key_filter_v2.effect", outcome::compiles},
	{"mask_alpha_filter.effect", outcome::compiles},
	{"mask_color_filter.effect", outcome::compiles},
	{"sharpness.effect", outcome::compiles},
	// The tests' own fixtures.
	{"cube_face.effect", outcome::compiles},
	{"refused.effect", outcome::fails_cleanly},
};

// Exit codes of a child.
constexpr DWORD child_compiled = 0;
constexpr DWORD child_failed_cleanly = 10;
constexpr DWORD child_no_device = 11;
constexpr DWORD compiler_abort = 3;

// Each log line goes out at once: when the compiler ends the process, the last line
// announcing a compile names the shader it died on.
void print_log(int level, const char *format, va_list args, void *)
{
	char line[4096];
	vsnprintf(line, sizeof(line), format, args);
	printf("[%d] %s\n", level, line);
	fflush(stdout);
}

int run_child(const char *file)
{
	setvbuf(stdout, nullptr, _IONBF, 0);
	base_set_log_handler(print_log, nullptr);
	printf("gate child: %s\n", file);

	gs_graphics_t *graphics = nullptr;
	if (gs_create(&graphics, "libkiv-d3d11", 0) != GS_RESULT_OK) {
		printf("gate child: no Direct3D 11 device\n");
		return child_no_device;
	}
	gs_enter_context(graphics);
	char *errors = nullptr;
	gs_effect_t *effect = gs_effect_create_from_file(file, &errors);
	if (errors)
		printf("gate child: errors:\n%s\n", errors);
	bfree(errors);
	const DWORD result = effect ? child_compiled : child_failed_cleanly;
	gs_effect_destroy(effect);
	gs_leave_context();
	gs_destroy(graphics);
	return (int)result;
}

struct child_run {
	std::string folder;
	std::string name;
	std::string out_path;      // the child's output, one file per child
	HANDLE process = nullptr;  // while it runs
	DWORD exit_code = 0;
	DWORD start_error = 0;     // why the child could not be started
	std::string output;
	bool restarted = false;    // started again after its process did not initialise
};

// The exit code of a process whose libraries failed to initialise before its main ran
// (STATUS_DLL_INIT_FAILED).
constexpr DWORD process_init_failed = 0xC0000142;

// A child started once more is printed and noted in the test run's log of restarts
// (SORVEL_RESTART_LOG, a host path), which its summary counts: a child that never ran its
// main looks the same as one whose own libraries failed to initialise. Answers whether it
// was noted: a restart that the summary cannot count fails the gate.
bool note_restart(const std::string &what)
{
	printf("retry %s\n", what.c_str());
	char path[MAX_PATH];
	const DWORD length = GetEnvironmentVariableA("SORVEL_RESTART_LOG", path, sizeof(path));
	if (length == 0 || length >= sizeof(path))
		return length == 0;
	// Wine's drive Z: is the host's root.
	const std::string file = path[0] == '/' ? std::string("Z:") + path : std::string(path);
	FILE *log = fopen(file.c_str(), "ab");
	if (!log) {
		printf("FAIL the log of restarts %s cannot be opened\n", file.c_str());
		return false;
	}
	fprintf(log, "shader-gate: %s\n", what.c_str());
	fclose(log);
	return true;
}

bool start_child(child_run &run, size_t index)
{
	wchar_t self[MAX_PATH];
	GetModuleFileNameW(nullptr, self, MAX_PATH);
	run.out_path = test_support::temp_path("shader-gate-child-" + std::to_string(index) + ".txt");
	const std::wstring wout = test_support::widen(run.out_path);

	SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
	HANDLE out = CreateFileW(wout.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
				 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
	if (out == INVALID_HANDLE_VALUE) {
		run.start_error = GetLastError();
		return false;
	}
	STARTUPINFOW si = {};
	si.cb = sizeof(si);
	si.dwFlags = STARTF_USESTDHANDLES;
	si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
	si.hStdOutput = out;
	si.hStdError = out;
	const std::string file = run.folder + "\\" + run.name;
	std::wstring command = L"\"" + std::wstring(self) + L"\" --child \"" + test_support::widen(file) + L"\"";
	PROCESS_INFORMATION pi = {};
	const BOOL started =
		CreateProcessW(self, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
	run.start_error = started ? 0 : GetLastError();
	CloseHandle(out);
	if (!started) {
		DeleteFileW(wout.c_str());
		return false;
	}
	CloseHandle(pi.hThread);
	run.process = pi.hProcess;
	return true;
}

void finish_child(child_run &run)
{
	WaitForSingleObject(run.process, INFINITE);
	GetExitCodeProcess(run.process, &run.exit_code);
	CloseHandle(run.process);
	run.process = nullptr;
	test_support::read_file_bytes(run.out_path, &run.output);
	DeleteFileW(test_support::widen(run.out_path).c_str());
}

// The shader the child was compiling when it ended: the last announced compile.
std::string last_compile(const std::string &output)
{
	const std::string mark = "Compiling shader: ";
	const size_t at = output.rfind(mark);
	if (at == std::string::npos)
		return "(no compile announced)";
	const size_t end = output.find_first_of("\r\n", at);
	const std::string name =
		output.substr(at + mark.size(), end == std::string::npos ? std::string::npos : end - at - mark.size());
	// The device's NV12 test shaders are the only ones made without a name.
	return name == "(unnamed)" ? "the device's NV12 test shaders" : name;
}

std::vector<std::string> effect_files(const std::string &folder)
{
	std::vector<std::string> names;
	WIN32_FIND_DATAW found;
	HANDLE find = FindFirstFileW(test_support::widen(folder + "\\*.effect").c_str(), &found);
	if (find == INVALID_HANDLE_VALUE)
		return names;
	do {
		char utf8[MAX_PATH * 3];
		WideCharToMultiByte(CP_UTF8, 0, found.cFileName, -1, utf8, sizeof(utf8), nullptr, nullptr);
		names.push_back(utf8);
	} while (FindNextFileW(find, &found));
	FindClose(find);
	std::sort(names.begin(), names.end());
	return names;
}

// Prints the verdict on one finished child; answers whether it failed.
bool judge(const child_run &run)
{
	const auto row = expected.find(run.name);
	std::string verdict;
	if (run.exit_code == compiler_abort)
		verdict = "the shader compiler ended the process while compiling " + last_compile(run.output);
	else if (run.exit_code == child_no_device)
		verdict = "no Direct3D 11 device";
	else if (run.exit_code != child_compiled && run.exit_code != child_failed_cleanly)
		verdict = "child ended with exit code " + std::to_string(run.exit_code);
	else if (row == expected.end())
		verdict = std::string("not in the gate's table (it ") +
			  (run.exit_code == child_compiled ? "compiles" : "fails cleanly") + ")";
	else if ((row->second == outcome::compiles) != (run.exit_code == child_compiled))
		verdict = row->second == outcome::compiles ? "expected to compile, failed cleanly"
							   : "expected to fail cleanly, compiled";

	if (verdict.empty()) {
		printf("ok   %s (%s)\n", run.name.c_str(), run.exit_code == child_compiled ? "compiles" : "fails cleanly");
		return false;
	}
	printf("FAIL %s: %s\n--- child output ---\n%s\n---\n", run.name.c_str(), verdict.c_str(), run.output.c_str());
	return true;
}

// How many children run at once: SORVEL_SHADER_GATE_JOBS, else one per processor.
size_t child_slots()
{
	char value[16];
	const DWORD length = GetEnvironmentVariableA("SORVEL_SHADER_GATE_JOBS", value, sizeof(value));
	if (length > 0 && length < sizeof(value) && atoi(value) > 0)
		return std::min<size_t>((size_t)atoi(value), MAXIMUM_WAIT_OBJECTS);
	SYSTEM_INFO info;
	GetSystemInfo(&info);
	return std::clamp<size_t>(info.dwNumberOfProcessors, 1, MAXIMUM_WAIT_OBJECTS);
}

int run_gate(const std::vector<std::string> &folders)
{
	// Full paths, as the children print them when naming a pass.
	std::vector<child_run> runs;
	for (const std::string &folder : folders) {
		const std::vector<std::string> names = effect_files(folder);
		if (names.empty()) {
			printf("shader gate: no effect files in %s\n", folder.c_str());
			return 1;
		}
		for (const std::string &name : names) {
			child_run run;
			run.folder = folder;
			run.name = name;
			runs.push_back(run);
		}
	}

	// Each child is one file, as before, but several run at once. The first runs alone:
	// every child's device compiles the same NV12 test shaders, and the first one leaves
	// them in the cache for the others instead of all writing the same entries together.
	const size_t slots = child_slots();
	printf("shader gate: %zu files, up to %zu children at once\n", runs.size(), slots);
	int failures = 0;
	size_t next = 0;
	std::vector<size_t> running;
	while (next < runs.size() || !running.empty()) {
		const size_t limit = next == 1 && !running.empty() ? 1 : (next == 0 ? 1 : slots);
		while (next < runs.size() && running.size() < limit) {
			child_run &run = runs[next];
			if (!start_child(run, next)) {
				// Wine now and then fails to start a process on a loaded machine; a
				// child that never ran compiled nothing, so it is started once more.
				if (!note_restart(run.name + ": child not started (" + std::to_string(run.start_error) + ")"))
					failures++;
				if (!start_child(run, next)) {
					printf("FAIL %s: child not started (%lu)\n", run.name.c_str(), run.start_error);
					failures++;
					next++;
					continue;
				}
			}
			running.push_back(next++);
		}
		if (running.empty())
			continue;
		std::vector<HANDLE> handles;
		for (size_t index : running)
			handles.push_back(runs[index].process);
		const DWORD woken = WaitForMultipleObjects((DWORD)handles.size(), handles.data(), FALSE, INFINITE);
		if (woken >= WAIT_OBJECT_0 + handles.size()) {
			printf("FAIL waiting for the children: %lu (%lu)\n", woken, GetLastError());
			return 1;
		}
		const size_t done = running[woken - WAIT_OBJECT_0];
		running.erase(running.begin() + (woken - WAIT_OBJECT_0));
		finish_child(runs[done]);
		// Wine now and then fails to initialise a new process's libraries (opengl32 among
		// them) on a loaded machine: that child ran nothing, so it is started once more.
		if (runs[done].exit_code == process_init_failed && !runs[done].restarted) {
			runs[done].restarted = true;
			if (!note_restart(runs[done].name + ": the child's process did not initialise (exit code 0xC0000142)"))
				failures++;
			if (start_child(runs[done], done)) {
				running.push_back(done);
				continue;
			}
			printf("FAIL %s: child not started (%lu)\n", runs[done].name.c_str(), runs[done].start_error);
			failures++;
			continue;
		}
		if (judge(runs[done]))
			failures++;
	}
	printf("shader gate: %zu files, %d failed\n", runs.size(), failures);
	return failures ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
	setvbuf(stdout, nullptr, _IONBF, 0);
	if (argc == 3 && strcmp(argv[1], "--child") == 0)
		return run_child(argv[2]);
	printf("shader gate\n");
	std::vector<std::string> folders = {test_support::program_folder() + "\\..\\..\\data\\libkiv"};
	for (int i = 1; i < argc; i++)
		folders.push_back(argv[i]);
	return run_gate(folders);
}
