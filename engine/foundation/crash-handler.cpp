/*
 * Turns an unhandled Windows exception into a text report and hands it to bcrash. Installation
 * registers crash_filter, which later fills one crash_report on its own stack and passes it by
 * pointer through the helpers. DbgHelp is loaded at crash time and its functions are called
 * through pointers kept in that record. The crash context has to be copied before the modules are
 * enumerated, and the modules before the header and the stack walks are written, because both name
 * code addresses by module range.
 */
#include "crash-handler.h"

#include <time.h>
#include <wchar.h>
#include <windows.h>
#include <dbghelp.h>
#include <tlhelp32.h>

#include "base.h"
#include "darray.h"
#include "dstr.h"
#include "os-module.h"
#include "os-text.h"

// Sits outside the unnamed namespace, so it has external linkage. When true, crash_report_build
// refreshes the module list instead of initializing the symbol handler a second time for the same
// process.
bool sym_initialized = false;

namespace {

// The signatures must match the library exports exactly: the lookups cast through void *, so the
// compiler cannot notice a wrong parameter or calling convention.
typedef BOOL(WINAPI *sym_initialize_t)(HANDLE, PCSTR, BOOL);
typedef BOOL(WINAPI *sym_cleanup_t)(HANDLE);
typedef DWORD(WINAPI *sym_set_options_t)(DWORD);
typedef PVOID(WINAPI *sym_function_table_access64_t)(HANDLE, DWORD64);
typedef DWORD64(WINAPI *sym_get_module_base64_t)(HANDLE, DWORD64);
typedef BOOL(WINAPI *sym_from_addr_w_t)(HANDLE, DWORD64, PDWORD64, PSYMBOL_INFOW);
typedef BOOL(WINAPI *sym_get_module_info64_t)(HANDLE, DWORD64, PIMAGEHLP_MODULE64);
typedef BOOL(WINAPI *sym_refresh_module_list_t)(HANDLE);
typedef BOOL(WINAPI *stack_walk64_t)(DWORD, HANDLE, HANDLE, LPSTACKFRAME64, PVOID, PREAD_PROCESS_MEMORY_ROUTINE64,
				     PFUNCTION_TABLE_ACCESS_ROUTINE64, PGET_MODULE_BASE_ROUTINE64,
				     PTRANSLATE_ADDRESS_ROUTINE64);
typedef BOOL(CALLBACK *enum_loaded_modules_callback_w64_t)(PCWSTR, DWORD64, ULONG, PVOID);
typedef BOOL(WINAPI *enumerate_loaded_modules_w64_t)(HANDLE, enum_loaded_modules_callback_w64_t, PVOID);
typedef BOOL(WINAPI *minidump_write_dump_t)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
					    PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION);
typedef HRESULT(WINAPI *get_thread_description_t)(HANDLE, PWSTR *);

// Tied to the Rip, Rbp and Rsp registers read in stack_frame_init; another architecture needs both
// changed together.
constexpr DWORD machine_x64 = IMAGE_FILE_MACHINE_AMD64;
constexpr DWORD symbol_options = SYMOPT_UNDNAME | SYMOPT_LOAD_ANYTHING | SYMOPT_FAIL_CRITICAL_ERRORS;
constexpr ULONG symbol_name_max = 256;
// The wide lookup stores up to symbol_name_max UTF-16 units after the record, so the
// block must be sized in wide characters, not bytes.
constexpr size_t symbol_record_size = sizeof(SYMBOL_INFOW) + symbol_name_max * sizeof(WCHAR);
// A smashed stack can make the walk repeat one frame forever; a report must still come out.
constexpr int max_frames_per_thread = 1024;

// Address range of one module, with base included and end excluded. A base of 0x10000 and a size
// of 0x2000 give an end of 0x12000, so 0x11FFF belongs to the module and 0x12000 does not.
struct loaded_module {
	DWORD64 base;
	DWORD64 end;
	char name[260];
};

// Working state of one report. It must start zero-filled, since the string and array members are
// appended to without a separate initialization and null pointers mark what was not obtained.
struct crash_report {
	HMODULE dbghelp;
	sym_initialize_t sym_initialize;
	sym_cleanup_t sym_cleanup;
	sym_set_options_t sym_set_options;
	sym_function_table_access64_t sym_function_table_access64;
	sym_get_module_base64_t sym_get_module_base64;
	sym_from_addr_w_t sym_from_addr_w;
	sym_get_module_info64_t sym_get_module_info64;
	sym_refresh_module_list_t sym_refresh_module_list;
	stack_walk64_t stack_walk64;
	enumerate_loaded_modules_w64_t enumerate_loaded_modules_w64;
	minidump_write_dump_t minidump_write_dump;

	EXCEPTION_POINTERS *exception;
	HANDLE process;
	CONTEXT crash_context;
	STACKFRAME64 crash_frame;
	// One block reused for the frames of all threads; when its allocation fails the thread section
	// is left out.
	SYMBOL_INFOW *symbol;
	struct win_version_info win_version;

	struct dstr text;
	struct dstr cpu_name;
	struct dstr module_name; /* the fault module */
	struct dstr module_list;
	struct darray modules; /* loaded_module, for naming the module of each frame */
};

bool crash_handler_installed = false;
// Set on the first entry to crash_filter, so an exception raised while the report is being built
// does not start another one.
bool crash_handled = false;
// Remembers a failed lookup, so it is not repeated for each thread.
bool thread_description_missing = false;
get_thread_description_t get_thread_description = nullptr;

// T is deduced from the destination pointer, which gives the cast the right function type without
// naming it at the call.
template<typename T> bool dbghelp_lookup(HMODULE lib, const char *name, T *func)
{
	*func = (T)(void *)GetProcAddress(lib, name);
	return *func != nullptr;
}

// The chain stops at the first missing function and leaves the later pointers null, so none of
// them may be used after a false result.
bool crash_report_load_dbghelp(struct crash_report *report)
{
	report->dbghelp = LoadLibraryW(L"DbgHelp");
	if (!report->dbghelp)
		return false;

	HMODULE lib = report->dbghelp;
	return dbghelp_lookup(lib, "SymInitialize", &report->sym_initialize) &&
	       dbghelp_lookup(lib, "SymCleanup", &report->sym_cleanup) &&
	       dbghelp_lookup(lib, "SymSetOptions", &report->sym_set_options) &&
	       dbghelp_lookup(lib, "SymFunctionTableAccess64", &report->sym_function_table_access64) &&
	       dbghelp_lookup(lib, "SymGetModuleBase64", &report->sym_get_module_base64) &&
	       dbghelp_lookup(lib, "SymFromAddrW", &report->sym_from_addr_w) &&
	       dbghelp_lookup(lib, "SymGetModuleInfo64", &report->sym_get_module_info64) &&
	       dbghelp_lookup(lib, "SymRefreshModuleList", &report->sym_refresh_module_list) &&
	       dbghelp_lookup(lib, "StackWalk64", &report->stack_walk64) &&
	       dbghelp_lookup(lib, "EnumerateLoadedModulesW64", &report->enumerate_loaded_modules_w64) &&
	       dbghelp_lookup(lib, "MiniDumpWriteDump", &report->minidump_write_dump);
}

// Seeds a stack walk from a register context: instruction, frame and stack pointers, all as flat
// addresses. The rest must be zero because the walker keeps its own state in the record.
void stack_frame_init(STACKFRAME64 *frame, const CONTEXT *context)
{
	memset(frame, 0, sizeof(*frame));
	frame->AddrPC.Offset = context->Rip;
	frame->AddrPC.Mode = AddrModeFlat;
	frame->AddrFrame.Offset = context->Rbp;
	frame->AddrFrame.Mode = AddrModeFlat;
	frame->AddrStack.Offset = context->Rsp;
	frame->AddrStack.Mode = AddrModeFlat;
}

void cpu_name_read(struct dstr *cpu_name)
{
	HKEY key;
	wchar_t name[512];
	// Holds back one character for the terminator, as registry strings need not be stored with
	// one. Of the 1024 bytes 1022 are offered, so the index written below is at most 511.
	DWORD size = sizeof(name) - sizeof(wchar_t);
	bool read = false;

	if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", 0, KEY_READ,
			  &key) == ERROR_SUCCESS) {
		if (RegQueryValueExW(key, L"ProcessorNameString", nullptr, nullptr, (LPBYTE)name, &size) ==
		    ERROR_SUCCESS) {
			// The query has replaced size with the number of bytes stored: 40 bytes put the
			// terminator at index 20.
			name[size / sizeof(wchar_t)] = 0;
			read = true;
		}
		RegCloseKey(key);
	}

	if (read)
		dstr_from_wcs(cpu_name, name);
	else
		dstr_copy(cpu_name, "<unable to query>");
}

// Called by DbgHelp once per loaded module, with the report as param. It adds a line to the
// printed list, stores the range for frame_module_name and notes the module whose range contains
// the faulting instruction. Returning TRUE keeps the enumeration going.
BOOL CALLBACK module_enumerated(PCWSTR module_name, DWORD64 module_base, ULONG module_size, PVOID param)
{
	auto *report = (struct crash_report *)param;

	struct loaded_module module = {};
	module.base = module_base;
	module.end = module_base + module_size;
	os_wcs_to_utf8(module_name, 0, module.name, sizeof(module.name));

	const DWORD64 fault_address = report->crash_context.Rip;
	if (fault_address >= module.base && fault_address < module.end) {
		dstr_copy(&report->module_name, module.name);
		dstr_to_lower(&report->module_name);
	}

	dstr_catf(&report->module_list, "%016llX-%016llX %s\r\n", (unsigned long long)module.base,
		  (unsigned long long)module.end, module.name);
	darray_push_back(sizeof(module), &report->modules, &module);
	return TRUE;
}

// The lower-cased file name of the module holding address, "<unknown>" outside all.
void frame_module_name(const struct crash_report *report, DWORD64 address, struct dstr *name)
{
	const auto *modules = (const struct loaded_module *)report->modules.array;
	for (size_t i = 0; i < report->modules.num; i++) {
		if (address < modules[i].base || address >= modules[i].end)
			continue;
		// Drops the directory: "C:\app\Core.dll" becomes "core.dll", and a name without a
		// backslash is kept whole.
		const char *slash = strrchr(modules[i].name, '\\');
		dstr_copy(name, slash ? slash + 1 : modules[i].name);
		dstr_to_lower(name);
		return;
	}
	dstr_copy(name, "<unknown>");
}

// Appends a space and the thread's description, or nothing if it has none. The function is looked
// up at run time because older Windows releases do not export it, and a direct import would stop
// the program from loading there.
void thread_description_append(HANDLE thread, struct dstr *out)
{
	if (!get_thread_description && !thread_description_missing) {
		HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
		if (kernel32)
			get_thread_description =
				(get_thread_description_t)(void *)GetProcAddress(kernel32, "GetThreadDescription");
		if (!get_thread_description)
			thread_description_missing = true;
	}
	if (!get_thread_description)
		return;

	PWSTR description = nullptr;
	if (SUCCEEDED(get_thread_description(thread, &description)) && description && *description) {
		char utf8[256];
		os_wcs_to_utf8(description, 0, utf8, sizeof(utf8));
		dstr_cat_ch(out, ' ');
		dstr_cat(out, utf8);
	}
	// The system allocates the string, and it has to be released even when it is empty.
	if (description)
		LocalFree(description);
}

// Writes a heading and one line per stack frame for a thread. A thread that cannot be opened, for
// example because it ended after the snapshot, is left out of the report.
void thread_report(struct crash_report *report, DWORD thread_id, bool crashed)
{
	HANDLE thread = OpenThread(THREAD_ALL_ACCESS, FALSE, thread_id);
	if (!thread)
		return;

	CONTEXT context;
	STACKFRAME64 frame;
	// The crashed thread is the one running this code, so its live registers would describe the
	// handler and not the fault.
	if (crashed) {
		// The walk rewrites the context it is given: keep the crash copy intact.
		context = report->crash_context;
		frame = report->crash_frame;
	} else {
		memset(&context, 0, sizeof(context));
		// Selects the register groups to fetch, so it must be set after the clearing and before
		// the call.
		context.ContextFlags = CONTEXT_FULL;
		GetThreadContext(thread, &context);
		stack_frame_init(&frame, &context);
	}

	struct dstr description = {};
	thread_description_append(thread, &description);
	dstr_catf(&report->text,
		  "\r\nThread %lX:%s%s\r\n"
		  "Stack            EIP              Arg0             Arg1             Arg2             Arg3             Address\r\n",
		  thread_id, description.array ? description.array : "", crashed ? " (Crashed)" : "");
	dstr_free(&description);

	struct dstr module = {};
	char symbol_name[256];
	int frames = 0;
	// Each successful step advances frame and context to the caller, so both must survive between
	// iterations. The walk ends when a step fails or after 1024 frames.
	while (frames++ < max_frames_per_thread &&
	       report->stack_walk64(machine_x64, report->process, thread, &frame, &context, nullptr,
				    report->sym_function_table_access64, report->sym_get_module_base64, nullptr)) {
		const DWORD64 pc = frame.AddrPC.Offset;
		frame_module_name(report, pc, &module);

		// The lookup reads both size fields as input, so they are set again after clearing what
		// the previous frame left.
		memset(report->symbol, 0, symbol_record_size);
		report->symbol->SizeOfStruct = sizeof(SYMBOL_INFOW);
		report->symbol->MaxNameLen = symbol_name_max;
		DWORD64 displacement = 0;
		// Without debug information DbgHelp falls back to the nearest export, which can be an
		// unrelated function. Such a match is rejected and the raw address printed instead.
		const bool has_symbol = report->sym_from_addr_w(report->process, pc, &displacement, report->symbol) &&
					!(report->symbol->Flags & SYMFLAG_EXPORT);

		if (has_symbol) {
			os_wcs_to_utf8(report->symbol->Name, 0, symbol_name, sizeof(symbol_name));
			// The displacement is the distance from the symbol's start: an address 0x1c bytes into
			// a function ends in "+0x1c".
			dstr_catf(&report->text, "%016llX %016llX %016llX %016llX %016llX %016llX %s!%s+0x%llx\r\n",
				  (unsigned long long)frame.AddrStack.Offset, (unsigned long long)pc,
				  (unsigned long long)frame.Params[0], (unsigned long long)frame.Params[1],
				  (unsigned long long)frame.Params[2], (unsigned long long)frame.Params[3],
				  module.array, symbol_name, (unsigned long long)displacement);
		} else {
			dstr_catf(&report->text, "%016llX %016llX %016llX %016llX %016llX %016llX %s!0x%llx\r\n",
				  (unsigned long long)frame.AddrStack.Offset, (unsigned long long)pc,
				  (unsigned long long)frame.Params[0], (unsigned long long)frame.Params[1],
				  (unsigned long long)frame.Params[2], (unsigned long long)frame.Params[3],
				  module.array, (unsigned long long)pc);
		}
	}
	dstr_free(&module);

	CloseHandle(thread);
}

void threads_report(struct crash_report *report)
{
	// A thread snapshot covers the whole system whatever process id is passed, hence the owner
	// check below.
	HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
	if (snapshot == INVALID_HANDLE_VALUE)
		return;

	const DWORD process_id = GetCurrentProcessId();
	// The exception filter runs on the thread that faulted, so the current id identifies it.
	const DWORD crashed_id = GetCurrentThreadId();
	THREADENTRY32 entry;

	// The crashed thread first, then every other thread of this process in snapshot order.
	for (int pass = 0; pass < 2; pass++) {
		// Thread32First fails unless the size is filled in beforehand.
		entry.dwSize = sizeof(entry);
		if (!Thread32First(snapshot, &entry))
			break;
		do {
			const bool crashed = entry.th32ThreadID == crashed_id;
			if (pass == 0 && crashed)
				thread_report(report, entry.th32ThreadID, true);
			else if (pass == 1 && !crashed && entry.th32OwnerProcessID == process_id)
				thread_report(report, entry.th32ThreadID, false);
			// The call writes back the size it filled, so the full size is restored before the
			// next one.
			entry.dwSize = sizeof(entry);
		} while (Thread32Next(snapshot, &entry));
	}

	CloseHandle(snapshot);
}

// Collects the data and assembles the text in its final order. If DbgHelp or one of its functions
// is unavailable it returns early with the text still empty, and crash_filter then passes on an
// empty string.
void crash_report_build(struct crash_report *report, EXCEPTION_POINTERS *exception)
{
	if (!crash_report_load_dbghelp(report))
		return;

	report->exception = exception;
	report->process = GetCurrentProcess();
	report->crash_context = *exception->ContextRecord;

	report->sym_set_options(symbol_options);
	if (sym_initialized)
		report->sym_refresh_module_list(report->process);
	else
		report->sym_initialize(report->process, nullptr, TRUE);

	report->symbol = (SYMBOL_INFOW *)LocalAlloc(LPTR, symbol_record_size);
	get_win_ver(&report->win_version);
	cpu_name_read(&report->cpu_name);
	stack_frame_init(&report->crash_frame, &report->crash_context);

	// Needs crash_context, and fills the fault module name, the printed list and the ranges used
	// from here on.
	report->enumerate_loaded_modules_w64(report->process, module_enumerated, report);

	char date_time[80];
	time_t now = time(nullptr);
	struct tm local = {};
	localtime_s(&local, &now);
	strftime(date_time, sizeof(date_time), "%Y-%m-%d, %X", &local);

	const struct win_version_info &ver = report->win_version;
	// The module name stays null when the fault address lies in no module, as after a call through
	// a null function pointer; the parentheses are then empty.
	dstr_catf(&report->text,
		  "Unhandled exception: %x\r\n"
		  "Date/Time: %s\r\n"
		  "Fault address: %llX (%s)\r\n"
		  "libkiv version: 1.0.0 (%s-bit)\r\n"
		  "Windows version: %d.%d build %d (release: %s; revision: %d; %s-bit)\r\n"
		  "CPU: %s\r\n\r\n",
		  (unsigned)exception->ExceptionRecord->ExceptionCode, date_time,
		  (unsigned long long)report->crash_context.Rip,
		  report->module_name.array ? report->module_name.array : "", "64", ver.major, ver.minor, ver.build,
		  get_win_release_str(), ver.revis, is_64_bit_windows() ? "64" : "32", report->cpu_name.array);

	if (report->symbol)
		threads_report(report);

	dstr_cat(&report->text, "\r\nLoaded modules:\r\n");
	dstr_cat(&report->text, "Base Address                      Module\r\n");
	dstr_cat_dstr(&report->text, &report->module_list);
}

// Leaves the exception to the next handler when a debugger is attached or a report was already
// begun.
LONG WINAPI crash_filter(EXCEPTION_POINTERS *exception)
{
	if (IsDebuggerPresent() || crash_handled)
		return EXCEPTION_CONTINUE_SEARCH;
	crash_handled = true;

	// Zero-filled on this stack; nothing is released since bcrash ends the process.
	struct crash_report report;
	memset(&report, 0, sizeof(report));
	crash_report_build(&report, exception);

	// The report goes through "%s" because module, thread and symbol names may contain percent
	// signs that would otherwise be read as format directives.
	bcrash("%s", report.text.array ? report.text.array : "");
}

} // namespace

// Repeated calls do nothing. The filter is process-wide, so one set later by other code replaces
// it, and calling this again does not bring it back.
void initialize_crash_handler(void)
{
	if (crash_handler_installed)
		return;
	SetUnhandledExceptionFilter(crash_filter);
	crash_handler_installed = true;
}
