/*
 * Loads libraries, probes plug-in files, reports on Windows, the processor and memory, and runs
 * child processes over pipes, all through direct Windows calls. Paths and command lines arrive as
 * UTF-8 and are widened just before the system call. The version, core count and total memory are
 * read on first use and kept in file-level variables, so later calls return the stored answer.
 * Child processes follow a fixed order: build an argument list, turn it into one quoted command
 * line, start the child with its pipes, read or write, then destroy the pipe to collect the exit
 * code.
 */
#include "os-module.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>
#include <psapi.h>

#include "base.h"
#include "bmem.h"
#include "darray.h"
#include "dstr.h"
#include "os-text.h"

namespace {

// Library paths are given with either separator and often without the extension.
void library_path_normalize(struct dstr *out, const char *path)
{
	// "plugins\foo" becomes "plugins/foo.dll", while "plugins/foo.dll" is left as it is. Callers
	// rely on "/" being the only separator afterwards.
	dstr_copy(out, path);
	dstr_replace(out, "\\", "/");
	if (!dstr_find(out, ".dll"))
		dstr_cat(out, ".dll");
}

// Trailing line breaks of system messages would split the log line.
void message_trim_end(char *text)
{
	size_t len = strlen(text);
	// Testing len first keeps an empty text, or one made up only of blanks and line breaks, from
	// being indexed before its start.
	while (len && (text[len - 1] == '\r' || text[len - 1] == '\n' || text[len - 1] == ' '))
		text[--len] = 0;
}

} // namespace

/* ------------------------------------------------------------------------- */
/* Dynamic libraries                                                         */

void *os_dlopen(const char *path)
{
	if (!path)
		return nullptr;

	struct dstr dll_name = {};
	library_path_normalize(&dll_name, path);

	wchar_t *wpath = nullptr;
	os_utf8_to_wcs_ptr(dll_name.array, dll_name.len, &wpath);

	HMODULE module = nullptr;
	if (wpath) {
		// A plug-in's own dependencies sit beside it: search its folder for this load.
		wchar_t *last_slash = wcsrchr(wpath, L'/');
		// Searching for "/" alone is enough because the path was normalized above. A bare file
		// name has no slash and takes the plain load below.
		if (last_slash) {
			*last_slash = 0;
			// The slash is cut out just long enough for wpath to name the folder, then put back so
			// that the same buffer names the library.
			SetDllDirectoryW(wpath);
			*last_slash = L'/';
			module = LoadLibraryW(wpath);
			// The extra search folder is a setting of the whole process, so it is reset as soon as
			// this load is done; otherwise later loads would search the folder too.
			SetDllDirectoryW(nullptr);
		} else {
			module = LoadLibraryW(wpath);
		}
	}
	// Taken before the cleanup calls, which may change the thread's last error.
	const DWORD error = module ? 0 : GetLastError();

	bfree(wpath);
	dstr_free(&dll_name);

	// ERROR_PROC_NOT_FOUND is left out of the log: the caller still gets null, but no message is
	// written.
	if (!module && error != ERROR_PROC_NOT_FOUND) {
		// Stays null when the system has no text for the code, and the log line then shows an
		// empty message with the number. The system allocates this buffer, so it goes back through
		// LocalFree, unlike the UTF-8 copy.
		wchar_t *message = nullptr;
		FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER |
				       FORMAT_MESSAGE_IGNORE_INSERTS,
			       nullptr, error, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), (LPWSTR)&message, 0,
			       nullptr);
		char *message_utf8 = nullptr;
		if (message)
			os_wcs_to_utf8_ptr(message, 0, &message_utf8);
		if (message_utf8)
			message_trim_end(message_utf8);
		blog(LOG_INFO, "LoadLibrary failed for '%s': %s (%lu)", path, message_utf8 ? message_utf8 : "",
		     error);
		bfree(message_utf8);
		LocalFree(message);
	}

	return module;
}

// Null stands for a missing module, a missing name and a symbol the module does not export alike.
void *os_dlsym(void *module, const char *func)
{
	if (!module || !func)
		return nullptr;
	return (void *)GetProcAddress((HMODULE)module, func);
}

void os_dlclose(void *module)
{
	if (module)
		FreeLibrary((HMODULE)module);
}

namespace {

// A read-only view of a whole file; every read through it is bounds-checked, since the
// file may be anything a user dropped into a plug-in folder.
struct mapped_file {
	HANDLE file = INVALID_HANDLE_VALUE;
	HANDLE mapping = nullptr;
	// Non-null only when every step of the constructor succeeded, and size is non-zero only then.
	// Users test data to learn whether the file could be opened.
	const uint8_t *data = nullptr;
	uint64_t size = 0;

	explicit mapped_file(const wchar_t *path)
	{
		// Sharing for reading only makes the open fail while another program has the file open for
		// writing, and keeps new writers out until the handle is closed.
		file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
		if (file == INVALID_HANDLE_VALUE)
			return;
		LARGE_INTEGER file_size;
		// An empty file cannot be mapped, so it ends here with data still null.
		if (!GetFileSizeEx(file, &file_size) || file_size.QuadPart <= 0)
			return;
		// Mapped with the size just read, so a file that changes meanwhile either fails
		// to map or maps exactly the bytes that size bounds.
		mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, (DWORD)file_size.HighPart,
					     file_size.LowPart, nullptr);
		if (!mapping)
			return;
		data = (const uint8_t *)MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, (SIZE_T)file_size.QuadPart);
		if (data)
			size = (uint64_t)file_size.QuadPart;
	}

	~mapped_file()
	{
		// The constructor can stop after any step, so each resource is tested on its own. They are
		// released in the reverse of the order in which they were acquired.
		if (data)
			UnmapViewOfFile(data);
		if (mapping)
			CloseHandle(mapping);
		if (file != INVALID_HANDLE_VALUE)
			CloseHandle(file);
	}

	// A copy would unmap the view and close the handles a second time.
	mapped_file(const mapped_file &) = delete;
	mapped_file &operator=(const mapped_file &) = delete;

	// Subtracting instead of adding offset and len keeps the test free of overflow. With size 100,
	// offset 90 and len 20, the second test compares 20 with 10 and fails; an offset beyond size
	// already fails the first.
	bool holds(uint64_t offset, uint64_t len) const { return offset <= size && len <= size - offset; }

	// Copies the value out because a file offset need not be aligned for T. On failure *out keeps
	// its old value.
	template<typename T> bool read(uint64_t offset, T *out) const
	{
		if (!holds(offset, sizeof(T)))
			return false;
		memcpy(out, data + offset, sizeof(T));
		return true;
	}
};

// An array, so that sizeof counts the terminating NUL: 16 bytes for 15 letters. Comparing all 16
// makes the match exact, and a longer export with the same beginning is refused.
constexpr char plugin_entry_name[] = "kiv_module_load";

// Looks for the entry point without running any of the library's code. It goes from the DOS header
// to the NT headers, finds the section that holds the export directory, and uses that section to
// turn the directory's addresses into file offsets. Malformed headers give false.
bool pe_exports_plugin_entry(const mapped_file &pe)
{
	uint16_t mz = 0;
	if (!pe.read(0, &mz) || mz != IMAGE_DOS_SIGNATURE)
		return false;

	uint32_t nt_offset = 0;
	if (!pe.read(offsetof(IMAGE_DOS_HEADER, e_lfanew), &nt_offset))
		return false;

	IMAGE_NT_HEADERS64 nt;
	if (!pe.read(nt_offset, &nt) || nt.Signature != IMAGE_NT_SIGNATURE)
		return false;
	// Only a 64-bit image has the header layout read below (and could be loaded at all).
	if (nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC ||
	    nt.OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_EXPORT)
		return false;

	const IMAGE_DATA_DIRECTORY export_dir = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
	if (!export_dir.Size)
		return false;

	// The optional header's size is taken from the file, not from the structure. With nt_offset
	// 0x80 and a size of 0xF0, the section table starts at 0x80 + 0x18 + 0xF0 = 0x188.
	const uint64_t sections_offset = (uint64_t)nt_offset + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
					 nt.FileHeader.SizeOfOptionalHeader;
	const unsigned num_sections = nt.FileHeader.NumberOfSections;
	// This one check covers the whole table, which is why the section reads below ignore their
	// result.
	if (!pe.holds(sections_offset, (uint64_t)num_sections * sizeof(IMAGE_SECTION_HEADER)))
		return false;

	// The section holding the export directory: the last one (in table order) that starts
	// at or below it, as long as the directory lies before that section's end.
	unsigned found = num_sections;
	IMAGE_SECTION_HEADER section = {};
	// With sections at 0x1000, 0x2000 and 0x3000 and a directory at 0x2400, the first two qualify
	// and the later one wins, so found is 1.
	for (unsigned i = 0; i < num_sections; i++) {
		IMAGE_SECTION_HEADER candidate;
		pe.read(sections_offset + (uint64_t)i * sizeof(candidate), &candidate);
		if (candidate.VirtualAddress <= export_dir.VirtualAddress) {
			section = candidate;
			found = i;
		}
	}
	if (found == num_sections)
		return false;

	// The section's own virtual size only counts for the last section in the table. Any other is
	// taken to reach up to the start of the next one, 0x3000 in the example above.
	uint64_t section_end = (uint64_t)section.VirtualAddress + section.Misc.VirtualSize;
	if (found + 1 < num_sections) {
		IMAGE_SECTION_HEADER next;
		pe.read(sections_offset + (uint64_t)(found + 1) * sizeof(next), &next);
		section_end = next.VirtualAddress;
	}
	if (export_dir.VirtualAddress >= section_end)
		return false;

	// File offset of an address inside the export section; all arithmetic in 64 bits so a
	// hostile address cannot wrap around into the file.
	auto file_offset = [&section](uint32_t rva) -> uint64_t {
		// No file is large enough for this offset, so the bounds check that follows rejects it
		// without a separate error path.
		if (rva < section.VirtualAddress)
			return UINT64_MAX;
		// For a section at address 0x2000 whose data starts at file offset 0x1400, address 0x2450
		// gives 0x450 + 0x1400 = 0x1850.
		return (uint64_t)rva - section.VirtualAddress + section.PointerToRawData;
	};

	IMAGE_EXPORT_DIRECTORY exports;
	if (!pe.read(file_offset(export_dir.VirtualAddress), &exports))
		return false;

	const uint64_t names_offset = file_offset(exports.AddressOfNames);
	// Covers the full array of name addresses, 4 bytes each, so the read in the loop cannot fail.
	// A count of zero passes and simply finds nothing.
	if (!pe.holds(names_offset, (uint64_t)exports.NumberOfNames * sizeof(uint32_t)))
		return false;

	for (uint32_t i = 0; i < exports.NumberOfNames; i++) {
		uint32_t name_rva = 0;
		pe.read(names_offset + (uint64_t)i * sizeof(name_rva), &name_rva);

		const uint64_t name_offset = file_offset(name_rva);
		// A name that lies outside the file is skipped instead of ending the search, since a later
		// one may still match.
		if (!pe.holds(name_offset, sizeof(plugin_entry_name)))
			continue;
		if (memcmp(pe.data + name_offset, plugin_entry_name, sizeof(plugin_entry_name)) == 0)
			return true;
	}
	return false;
}

} // namespace

// Applies the same path rules as os_dlopen, so the extension may be left out here too. The file is
// opened directly, without the library search order, and a file that cannot be opened or mapped
// gives false.
bool os_is_kiv_plugin(const char *path)
{
	if (!path)
		return false;

	struct dstr dll_name = {};
	library_path_normalize(&dll_name, path);
	wchar_t *wpath = nullptr;
	os_utf8_to_wcs_ptr(dll_name.array, dll_name.len, &wpath);
	dstr_free(&dll_name);
	if (!wpath)
		return false;

	bool is_plugin = false;
	{
		mapped_file pe(wpath);
		if (pe.data)
			is_plugin = pe_exports_plugin_entry(pe);
	}
	bfree(wpath);
	return is_plugin;
}

/* ------------------------------------------------------------------------- */
/* Windows version                                                           */

namespace {

// Keeps this text until get_win_ver has run and found the release name in the registry.
char win_release_str[256] = "unavailable";

// Compares field by field, the first difference deciding: 10.0.19041.5000 is less than
// 10.0.19045.1 because the build differs before the revision is looked at.
bool win_version_less(const struct win_version_info &a, const struct win_version_info &b)
{
	if (a.major != b.major)
		return a.major < b.major;
	if (a.minor != b.minor)
		return a.minor < b.minor;
	if (a.build != b.build)
		return a.build < b.build;
	return a.revis < b.revis;
}

// tried is set before the first attempt, so a failure is logged once and not repeated. loaded
// becomes true only when all three functions were found, and the pointers may be called only then.
struct version_library {
	bool tried = false;
	bool loaded = false;
	decltype(&GetFileVersionInfoSizeW) get_size = nullptr;
	decltype(&GetFileVersionInfoW) get_info = nullptr;
	decltype(&VerQueryValueW) query_value = nullptr;
};

version_library version_funcs;

bool version_library_load(void)
{
	if (version_funcs.tried)
		return version_funcs.loaded;
	version_funcs.tried = true;

	HMODULE lib = GetModuleHandleW(L"version");
	// The reference taken here is kept, because the stored function pointers need the library to
	// stay loaded.
	if (!lib)
		lib = LoadLibraryW(L"version");
	if (!lib) {
		blog(LOG_ERROR, "Failed to load windows version library");
		return false;
	}

	version_funcs.get_size = (decltype(&GetFileVersionInfoSizeW))(void *)GetProcAddress(lib, "GetFileVersionInfoSizeW");
	version_funcs.get_info = (decltype(&GetFileVersionInfoW))(void *)GetProcAddress(lib, "GetFileVersionInfoW");
	version_funcs.query_value = (decltype(&VerQueryValueW))(void *)GetProcAddress(lib, "VerQueryValueW");
	if (!version_funcs.get_size || !version_funcs.get_info || !version_funcs.query_value) {
		blog(LOG_ERROR, "Failed to load windows version functions");
		return false;
	}

	version_funcs.loaded = true;
	return true;
}

// Values that cannot be read leave their field alone. The caller passes a zeroed structure, so an
// unreadable registry compares as the oldest version. Also fills win_release_str.
void registry_version_read(struct win_version_info *info)
{
	HKEY key;
	if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0, KEY_READ,
			  &key) != ERROR_SUCCESS)
		return;

	auto read_dword = [key](const wchar_t *name, int *out) {
		DWORD value = 0;
		DWORD size = sizeof(value);
		if (RegQueryValueExW(key, name, nullptr, nullptr, (LPBYTE)&value, &size) == ERROR_SUCCESS)
			*out = (int)value;
	};
	// Registry strings need not be NUL-terminated: read one unit short and terminate.
	auto read_string = [key](const wchar_t *name, wchar_t *buffer, DWORD buffer_bytes) {
		// With the 256-unit buffer used below, at most 510 of its 512 bytes are filled, so the
		// terminator lands at index 255 at the latest.
		DWORD size = buffer_bytes - sizeof(wchar_t);
		if (RegQueryValueExW(key, name, nullptr, nullptr, (LPBYTE)buffer, &size) != ERROR_SUCCESS)
			return false;
		buffer[size / sizeof(wchar_t)] = 0;
		return true;
	};

	read_dword(L"CurrentMajorVersionNumber", &info->major);
	read_dword(L"CurrentMinorVersionNumber", &info->minor);
	read_dword(L"UBR", &info->revis);

	wchar_t text[256];
	if (read_string(L"CurrentBuildNumber", text, sizeof(text)))
		info->build = (int)wcstol(text, nullptr, 10);

	// Depends on the build number read just above: 19042 selects DisplayVersion, 19041 still
	// selects ReleaseId.
	const wchar_t *release_name = info->build > 19041 ? L"DisplayVersion" : L"ReleaseId";
	if (read_string(release_name, text, sizeof(text)))
		os_wcs_to_utf8(text, 0, win_release_str, sizeof(win_release_str));

	RegCloseKey(key);
}

typedef LONG(WINAPI *rtl_get_version_t)(OSVERSIONINFOEXW *);

// Asks ntdll directly because the ordinary version functions may report an older Windows to
// programs without a matching manifest. If the function is missing, info is left unchanged.
void kernel_call_version_read(struct win_version_info *info)
{
	HMODULE ntdll = GetModuleHandleW(L"ntdll");
	if (!ntdll)
		return;
	auto rtl_get_version = (rtl_get_version_t)(void *)GetProcAddress(ntdll, "RtlGetVersion");
	if (!rtl_get_version)
		return;

	OSVERSIONINFOEXW osvi = {};
	osvi.dwOSVersionInfoSize = sizeof(osvi);
	if (rtl_get_version(&osvi) >= 0) {
		info->major = (int)osvi.dwMajorVersion;
		info->minor = (int)osvi.dwMinorVersion;
		info->build = (int)osvi.dwBuildNumber;
		// This source has no revision. When its other fields equal those of the registry, a
		// registry revision above zero therefore wins the comparison in get_win_ver.
		info->revis = 0;
	}
}

bool win_version_cached = false;
struct win_version_info win_version = {};
bool win_version_int_cached = false;
uint32_t win_version_int = 0;

} // namespace

// Reads the fixed version block of a file's version resource. ver_info is written only on success.
bool get_dll_ver(const wchar_t *lib, struct win_version_info *ver_info)
{
	if (!lib || !ver_info || !version_library_load())
		return false;

	char utf8_lib[512];
	os_wcs_to_utf8(lib, 0, utf8_lib, sizeof(utf8_lib));

	const DWORD size = version_funcs.get_size(lib, nullptr);
	if (!size) {
		blog(LOG_ERROR, "Failed to get %s version info size", utf8_lib);
		return false;
	}

	void *data = bmalloc(size);
	if (!version_funcs.get_info(lib, 0, size, data)) {
		blog(LOG_ERROR, "Failed to get %s version info", utf8_lib);
		bfree(data);
		return false;
	}

	VS_FIXEDFILEINFO *fixed = nullptr;
	UINT fixed_len = 0;
	// fixed points into data, so its fields must be copied out before data is freed.
	if (!version_funcs.query_value(data, L"\\", (void **)&fixed, &fixed_len) || !fixed || !fixed_len) {
		blog(LOG_ERROR, "Failed to get %s version info value", utf8_lib);
		bfree(data);
		return false;
	}

	// Each 32-bit half packs two 16-bit numbers: 0x000A0000 and 0x4A610001 give 10.0.19041.1.
	ver_info->major = (int)HIWORD(fixed->dwFileVersionMS);
	ver_info->minor = (int)LOWORD(fixed->dwFileVersionMS);
	ver_info->build = (int)HIWORD(fixed->dwFileVersionLS);
	ver_info->revis = (int)LOWORD(fixed->dwFileVersionLS);

	bfree(data);
	return true;
}

void get_win_ver(struct win_version_info *info)
{
	if (!info)
		return;

	if (!win_version_cached) {
		struct win_version_info registry = {};
		struct win_version_info kernel_call = {};
		struct win_version_info kernel_file = {};
		registry_version_read(&registry);
		kernel_call_version_read(&kernel_call);
		// A kernel file that cannot be read counts as version zero and so never replaces another
		// source.
		if (!get_dll_ver(L"ntoskrnl.exe", &kernel_file))
			kernel_file = {};

		// Each source can lag behind (compatibility shims, servicing updates that only
		// touch some files): the newest one is the truth.
		struct win_version_info newest = registry;
		if (win_version_less(newest, kernel_call))
			newest = kernel_call;
		if (win_version_less(newest, kernel_file))
			newest = kernel_file;

		win_version = newest;
		win_version_cached = true;
	}

	*info = win_version;
}

uint32_t get_win_ver_int(void)
{
	if (!win_version_int_cached) {
		struct win_version_info info;
		get_win_ver(&info);
		// Version 10.0 gives 0x0A00 and 6.3 gives 0x0603, so results can be compared as plain
		// numbers while minor stays below 256.
		win_version_int = ((uint32_t)info.major << 8) | (uint32_t)info.minor;
		win_version_int_cached = true;
	}
	return win_version_int;
}

// Failure to open the key and failure to read the value both end up in info->status. return_value
// is 0 in either case, so only the status tells a stored zero from a missing value.
void get_reg_dword(struct HKEY__ *hkey, const wchar_t *sub_key, const wchar_t *value_name, struct reg_dword *info)
{
	if (!info)
		return;

	struct reg_dword reg = {};
	HKEY key;
	LSTATUS status = RegOpenKeyExW(hkey, sub_key, 0, KEY_READ, &key);
	if (status != ERROR_SUCCESS) {
		info->status = status;
		info->size = 0;
		info->return_value = 0;
		return;
	}

	DWORD value = 0;
	DWORD size = sizeof(value);
	// On return size holds what the registry reported. Data longer than four bytes fails with a
	// status, and return_value then stays 0.
	reg.status = RegQueryValueExW(key, value_name, nullptr, nullptr, (LPBYTE)&value, &size);
	reg.size = size;
	reg.return_value = reg.status == ERROR_SUCCESS ? value : 0;
	RegCloseKey(key);

	*info = reg;
}

bool is_64_bit_windows(void)
{
	return true;
}

typedef BOOL(WINAPI *is_wow64_process2_t)(HANDLE, USHORT *, USHORT *);

bool is_arm64_windows(void)
{
	HMODULE kernel32 = GetModuleHandleW(L"kernel32");
	// Looked up at run time because older Windows versions lack the function; without it the
	// answer is false.
	auto is_wow64_process2 =
		kernel32 ? (is_wow64_process2_t)(void *)GetProcAddress(kernel32, "IsWow64Process2") : nullptr;
	if (!is_wow64_process2)
		return false;

	USHORT process_machine = 0;
	USHORT native_machine = 0;
	if (!is_wow64_process2(GetCurrentProcess(), &process_machine, &native_machine))
		return false;
	return native_machine == 0xAA64;
}

bool os_get_emulation_status(void)
{
	return is_arm64_windows();
}

// The pointer refers to static storage and must not be freed. Call get_win_ver first, since that
// is what fills the text.
const char *get_win_release_str(void)
{
	return win_release_str;
}

/* ------------------------------------------------------------------------- */
/* Processor and memory                                                      */

namespace {

bool core_count_known = false;
int physical_cores = 0;
int logical_cores = 0;

void core_count_read(void)
{
	if (core_count_known)
		return;
	// Set before the attempt, so a failure is final and both counts remain 0.
	core_count_known = true;

	DWORD bytes = 0;
	// Called without a buffer only to learn the size. It is expected to fail with
	// ERROR_INSUFFICIENT_BUFFER; another outcome means there is nothing to read.
	GetLogicalProcessorInformation(nullptr, &bytes);
	if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || !bytes)
		return;

	auto *info = (SYSTEM_LOGICAL_PROCESSOR_INFORMATION *)bmalloc(bytes);
	if (GetLogicalProcessorInformation(info, &bytes)) {
		const size_t count = bytes / sizeof(*info);
		for (size_t i = 0; i < count; i++) {
			if (info[i].Relationship != RelationProcessorCore)
				continue;
			physical_cores++;
			// The mask has one bit for each logical processor of this core: a mask of binary 11
			// adds one physical and two logical cores.
			logical_cores += __builtin_popcountll((unsigned long long)info[i].ProcessorMask);
		}
	}
	bfree(info);
}

bool total_memory_known = false;
uint64_t total_memory = 0;

} // namespace

int os_get_logical_cores(void)
{
	core_count_read();
	return logical_cores;
}

int os_get_physical_cores(void)
{
	core_count_read();
	return physical_cores;
}

uint64_t os_get_sys_free_size(void)
{
	MEMORYSTATUSEX status = {};
	status.dwLength = sizeof(status);
	if (!GlobalMemoryStatusEx(&status))
		return 0;
	return status.ullAvailPhys;
}

uint64_t os_get_sys_total_size(void)
{
	if (!total_memory_known) {
		MEMORYSTATUSEX status = {};
		status.dwLength = sizeof(status);
		if (GlobalMemoryStatusEx(&status))
			total_memory = status.ullTotalPhys;
		// Set even when the query failed, so a total of 0 is remembered and not asked for again.
		// Free memory keeps changing and is therefore never cached.
		total_memory_known = true;
	}
	return total_memory;
}

bool os_get_proc_memory_usage(os_proc_memory_usage_t *usage)
{
	if (!kiv_ptr_valid(usage, "os_get_proc_memory_usage"))
		return false;

	PROCESS_MEMORY_COUNTERS counters = {};
	if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters)))
		return false;
	usage->resident_size = counters.WorkingSetSize;
	// PagefileUsage is the memory committed by the process, not the address space it has reserved.
	usage->virtual_size = counters.PagefileUsage;
	return true;
}

uint64_t os_get_proc_resident_size(void)
{
	PROCESS_MEMORY_COUNTERS counters = {};
	if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters)))
		return 0;
	return counters.WorkingSetSize;
}

uint64_t os_get_proc_virtual_size(void)
{
	PROCESS_MEMORY_COUNTERS counters = {};
	if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters)))
		return 0;
	return counters.PagefileUsage;
}

// The previous sample, which the next query subtracts from the current one, and the processor
// count that scales the result.
struct os_cpu_usage_info {
	uint64_t last_time;
	uint64_t last_sys_time;
	uint64_t last_user_time;
	uint32_t core_count;
};

namespace {

uint64_t filetime_to_u64(const FILETIME &ft)
{
	// FILETIME stores one 64-bit count as two halves: high 1 and low 5 give 4294967301.
	return ((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
}

// Current wall time and the process's kernel and user times, all in 100 ns units.
void cpu_times_read(uint64_t *wall, uint64_t *kernel, uint64_t *user)
{
	FILETIME now, creation, exit, kernel_time, user_time;
	GetSystemTimeAsFileTime(&now);
	if (!GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel_time, &user_time)) {
		kernel_time = {};
		user_time = {};
	}
	*wall = filetime_to_u64(now);
	*kernel = filetime_to_u64(kernel_time);
	*user = filetime_to_u64(user_time);
}

} // namespace

os_cpu_usage_info_t *os_cpu_usage_info_start(void)
{
	auto *info = (os_cpu_usage_info_t *)bzalloc(sizeof(os_cpu_usage_info_t));
	// This first sample makes the first query cover the time since start.
	cpu_times_read(&info->last_time, &info->last_sys_time, &info->last_user_time);

	SYSTEM_INFO si;
	GetSystemInfo(&si);
	// At least 1, because the query divides by it.
	info->core_count = si.dwNumberOfProcessors ? si.dwNumberOfProcessors : 1;
	return info;
}

double os_cpu_usage_info_query(os_cpu_usage_info_t *info)
{
	if (!info)
		return 0.0;

	uint64_t wall, kernel, user;
	cpu_times_read(&wall, &kernel, &user);

	// Two samples within one tick of the system clock (or a clock set back) give no
	// elapsed time: report no use rather than dividing by zero or by a wrapped value.
	double percent = 0.0;
	if (wall > info->last_time) {
		const uint64_t used = (kernel + user) - (info->last_sys_time + info->last_user_time);
		// Scaled so that 100 means every processor is busy. Using 20,000,000 units of processor
		// time during 10,000,000 units of wall time on 4 processors gives 2 / 4 * 100 = 50.
		percent = (double)used / (double)(wall - info->last_time) / (double)info->core_count * 100.0;
	}

	// The baseline moves on even when no use was reported, so each query covers the time since the
	// one before.
	info->last_time = wall;
	info->last_sys_time = kernel;
	info->last_user_time = user;
	return percent;
}

void os_cpu_usage_info_destroy(os_cpu_usage_info_t *info)
{
	bfree(info);
}

/* ------------------------------------------------------------------------- */
/* Argument lists                                                            */

struct os_process_args {
	// The list owns its strings. After creation it holds at least the executable and the null
	// entry, so num - 1 never drops below 1.
	struct darray arguments; /* char *, last entry always null */
};

os_process_args_t *os_process_args_create(const char *executable)
{
	auto *args = (os_process_args_t *)bzalloc(sizeof(os_process_args_t));
	// A null executable becomes an empty string; a null here would look like the end of the list.
	char *copy = bstrdup(executable ? executable : "");
	char *terminator = nullptr;
	darray_push_back(sizeof(char *), &args->arguments, &copy);
	darray_push_back(sizeof(char *), &args->arguments, &terminator);
	return args;
}

namespace {

// Takes ownership of arg and places it before the terminating null entry.
void process_args_insert(os_process_args_t *args, char *arg)
{
	// With {program, null} the index is 1, giving {program, arg, null}.
	darray_insert(sizeof(char *), &args->arguments, args->arguments.num - 1, &arg);
}

} // namespace

void os_process_args_add_arg(os_process_args_t *args, const char *arg)
{
	if (!kiv_ptr_valid(args, "os_process_args_add_arg") || !kiv_ptr_valid(arg, "os_process_args_add_arg"))
		return;
	process_args_insert(args, bstrdup(arg));
}

void os_process_args_add_argf(os_process_args_t *args, const char *format, ...)
{
	if (!kiv_ptr_valid(args, "os_process_args_add_argf") ||
	    !kiv_ptr_valid(format, "os_process_args_add_argf"))
		return;

	struct dstr arg = {};
	va_list va;
	va_start(va, format);
	dstr_vprintf(&arg, format, va);
	va_end(va);

	// An empty result holds no storage; the list always stores a string.
	process_args_insert(args, arg.array ? arg.array : bstrdup(""));
}

// Counts the executable but not the null entry.
size_t os_process_args_get_argc(os_process_args_t *args)
{
	if (!kiv_ptr_valid(args, "os_process_args_get_argc"))
		return 0;
	return args->arguments.num - 1;
}

// Points at the list's own storage, which the list still owns. Fetch it again after adding an
// argument, since a growing array may move.
char **os_process_args_get_argv(const os_process_args_t *args)
{
	if (!kiv_ptr_valid(args, "os_process_args_get_argv"))
		return nullptr;
	return (char **)args->arguments.array;
}

void os_process_args_destroy(os_process_args_t *args)
{
	if (!args)
		return;
	char **argv = (char **)args->arguments.array;
	for (size_t i = 0; i < args->arguments.num; i++)
		bfree(argv[i]);
	darray_free(&args->arguments);
	bfree(args);
}

/* ------------------------------------------------------------------------- */
/* Child processes                                                           */

struct os_process_pipe {
	bool read_pipe;
	HANDLE handle;
	HANDLE handle_err;
	HANDLE process;
};

namespace {

// Quotes one argument so that the child's command-line parser gives it back unchanged.
void command_line_append_arg(struct dstr *cmd, const char *arg)
{
	if (cmd->len)
		dstr_cat_ch(cmd, ' ');

	// An empty argument needs quotes too, or it would vanish from the command line.
	const bool quote = !*arg || strpbrk(arg, " \t") != nullptr;
	if (quote)
		dstr_cat_ch(cmd, '"');

	// Backslashes are held back because their meaning depends on what follows: they are literal
	// unless the run ends at a quote.
	size_t backslashes = 0;
	for (const char *p = arg; *p; p++) {
		if (*p == '\\') {
			backslashes++;
			continue;
		}
		if (*p == '"') {
			// The run is doubled and one more backslash escapes the quote itself: one backslash
			// before a quote becomes three, and a"b becomes a\"b.
			for (size_t i = 0; i < backslashes * 2 + 1; i++)
				dstr_cat_ch(cmd, '\\');
		} else {
			for (size_t i = 0; i < backslashes; i++)
				dstr_cat_ch(cmd, '\\');
		}
		backslashes = 0;
		dstr_cat_ch(cmd, *p);
	}

	// Backslashes before the closing quote would escape it; unquoted ones stay literal.
	for (size_t i = 0; i < (quote ? backslashes * 2 : backslashes); i++)
		dstr_cat_ch(cmd, '\\');

	if (quote)
		dstr_cat_ch(cmd, '"');
}

void handle_close(HANDLE *handle)
{
	if (*handle) {
		CloseHandle(*handle);
		*handle = nullptr;
	}
}

} // namespace

// Starts cmd_line with one data pipe and one error pipe. Only the first letter of type counts: "r"
// reads the child's output, "w" feeds its input. Returns null on failure, with the pipe ends
// closed again.
os_process_pipe_t *os_process_pipe_create(const char *cmd_line, const char *type)
{
	if (!cmd_line || !type || (*type != 'r' && *type != 'w'))
		return nullptr;
	const bool read_pipe = *type == 'r';

	SECURITY_ATTRIBUTES sa = {};
	sa.nLength = sizeof(sa);
	// The child can only use pipe ends it inherits, so both pipes are created inheritable and the
	// parent's ends are taken out again below.
	sa.bInheritHandle = TRUE;

	// All four start as null so that the fail path can close whatever exists at that point.
	HANDLE data_read = nullptr, data_write = nullptr;
	HANDLE err_read = nullptr, err_write = nullptr;
	os_process_pipe_t *pp = nullptr;

	if (!CreatePipe(&data_read, &data_write, &sa, 0))
		goto fail;
	if (!CreatePipe(&err_read, &err_write, &sa, 0))
		goto fail;

	// The parent's ends must not leak into the child, or the child would hold its own
	// pipe open and neither side would ever see the end of the data.
	if (!SetHandleInformation(read_pipe ? data_read : data_write, HANDLE_FLAG_INHERIT, 0) ||
	    !SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0))
		goto fail;

	{
		// CreateProcessW may write to its command line, so it gets this private copy. The
		// enclosing braces matter as well: C++ does not let the earlier gotos jump over
		// initialized variables in the same scope.
		wchar_t *wcmd = nullptr;
		os_utf8_to_wcs_ptr(cmd_line, 0, &wcmd);
		if (!wcmd)
			goto fail;

		STARTUPINFOW si = {};
		si.cb = sizeof(si);
		si.dwFlags = STARTF_USESTDHANDLES | STARTF_FORCEOFFFEEDBACK;
		// The stream that is not piped gets no handle at all: the child has no input in read mode
		// and no output in write mode.
		si.hStdInput = read_pipe ? nullptr : data_read;
		si.hStdOutput = read_pipe ? data_write : nullptr;
		si.hStdError = err_write;

		// The program is started directly; a command interpreter in between would
		// reinterpret the quoting and any of its own special characters.
		PROCESS_INFORMATION pi = {};
		// Without a separate program name, Windows takes the program from the first item of the
		// command line, so a path with spaces has to be quoted there. Handle inheritance must be
		// on for the pipes to reach the child.
		const BOOL started =
			CreateProcessW(nullptr, wcmd, nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
		const DWORD error = started ? 0 : GetLastError();
		bfree(wcmd);

		if (!started) {
			blog(LOG_ERROR, "CreateProcessW failed: %lu", error);
			goto fail;
		}

		CloseHandle(pi.hThread);
		pp = (os_process_pipe_t *)bzalloc(sizeof(os_process_pipe_t));
		pp->read_pipe = read_pipe;
		pp->handle = read_pipe ? data_read : data_write;
		pp->handle_err = err_read;
		pp->process = pi.hProcess;

		// The child holds its own copies now.
		CloseHandle(read_pipe ? data_write : data_read);
		// If the parent kept a write end open, reads would wait forever after the child exits
		// instead of reporting the end of the data.
		CloseHandle(err_write);
		return pp;
	}

fail:
	handle_close(&data_read);
	handle_close(&data_write);
	handle_close(&err_read);
	handle_close(&err_write);
	return nullptr;
}

// The arguments "my app" and x become the line "my app" x, with quotes only where they are needed.
// args is only read and stays with the caller.
os_process_pipe_t *os_process_pipe_create2(const os_process_args_t *args, const char *type)
{
	if (!kiv_ptr_valid(args, "os_process_pipe_create2"))
		return nullptr;

	struct dstr cmd = {};
	char **argv = (char **)args->arguments.array;
	for (size_t i = 0; argv[i]; i++)
		command_line_append_arg(&cmd, argv[i]);

	os_process_pipe_t *pp = os_process_pipe_create(cmd.array ? cmd.array : "", type);
	dstr_free(&cmd);
	return pp;
}

namespace {

// Waits until data arrives and may return fewer bytes than asked. 0 means either the end of the
// data or a failure.
size_t pipe_read(HANDLE handle, uint8_t *data, size_t len)
{
	DWORD bytes_read = 0;
	// Limited before the cast: a length of 4294967296 would otherwise turn into a request for 0
	// bytes.
	const DWORD request = len > MAXDWORD ? MAXDWORD : (DWORD)len;
	if (!ReadFile(handle, data, request, &bytes_read, nullptr))
		return 0;
	return bytes_read;
}

} // namespace

size_t os_process_pipe_read(os_process_pipe_t *pp, uint8_t *data, size_t len)
{
	if (!pp || !pp->read_pipe || !data || !len)
		return 0;
	return pipe_read(pp->handle, data, len);
}

// Works for both pipe types, since the error output is always captured.
size_t os_process_pipe_read_err(os_process_pipe_t *pp, uint8_t *data, size_t len)
{
	if (!pp || !data || !len)
		return 0;
	return pipe_read(pp->handle_err, data, len);
}

// Only for pipes opened with "w". The result can be less than len, so the caller has to compare it
// and send the rest.
size_t os_process_pipe_write(os_process_pipe_t *pp, const uint8_t *data, size_t len)
{
	if (!pp || pp->read_pipe || !data || !len)
		return 0;

	DWORD written = 0;
	const DWORD request = len > MAXDWORD ? MAXDWORD : (DWORD)len;
	if (!WriteFile(pp->handle, data, request, &written, nullptr))
		return 0;
	return written;
}

int os_process_pipe_destroy(os_process_pipe_t *pp)
{
	if (!pp)
		return 0;

	// The pipes must be closed before the wait. A child reading its input then sees the end, and
	// one blocked on a full output pipe gets an error; otherwise both sides could wait for each
	// other forever.
	CloseHandle(pp->handle);
	CloseHandle(pp->handle_err);

	WaitForSingleObject(pp->process, INFINITE);
	DWORD code = 0;
	if (!GetExitCodeProcess(pp->process, &code))
		code = 0;
	CloseHandle(pp->process);
	bfree(pp);
	// Exit codes above the int range come out negative: 0xC0000005 is returned as -1073741819. A
	// null pipe and an unreadable code both give 0.
	return (int)code;
}
