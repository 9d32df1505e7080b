#include "test-support.h"

#include <math.h>
#include <process.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>
#include <windows.h>

#include "foundation/base.h"
#include "foundation/os-module.h"

namespace {

// Folder of the running test program, where the fixture libraries are built; "/"-separated.
std::string test_dir()
{
	std::string dir = test_support::program_folder();
	for (char &c : dir)
		if (c == '\\')
			c = '/';
	return dir;
}

std::vector<uint8_t> file_read(const std::string &path)
{
	std::vector<uint8_t> bytes;
	FILE *f = fopen(path.c_str(), "rb");
	if (!f)
		return bytes;
	uint8_t buffer[65536];
	size_t got;
	while ((got = fread(buffer, 1, sizeof(buffer), f)) > 0)
		bytes.insert(bytes.end(), buffer, buffer + got);
	fclose(f);
	return bytes;
}

void file_write(const std::string &path, const std::vector<uint8_t> &bytes)
{
	FILE *f = fopen(path.c_str(), "wb");
	ASSERT_NE(f, nullptr) << path;
	if (!bytes.empty())
		fwrite(bytes.data(), 1, bytes.size(), f);
	fclose(f);
}

// Per-process scratch folder; tests run as parallel processes in one folder.
struct scratch_dir {
	std::string path;
	std::vector<std::string> files;

	explicit scratch_dir(const char *tag)
	{
		path = test_dir() + "/os-module-" + tag + "-" + std::to_string(_getpid());
		CreateDirectoryA(path.c_str(), nullptr);
	}
	~scratch_dir()
	{
		for (const std::string &file : files)
			DeleteFileA(file.c_str());
		RemoveDirectoryA(path.c_str());
	}
	std::string file(const std::string &name)
	{
		files.push_back(path + "/" + name);
		return files.back();
	}
};

uint32_t u32_at(const std::vector<uint8_t> &bytes, size_t offset)
{
	uint32_t value;
	memcpy(&value, bytes.data() + offset, 4);
	return value;
}

void u32_put(std::vector<uint8_t> &bytes, size_t offset, uint32_t value)
{
	memcpy(bytes.data() + offset, &value, 4);
}

// Offsets inside a 64-bit PE image, read from the fixture itself.
struct pe_layout {
	size_t nt = 0;
	size_t export_dir_entry = 0; // address and size of the export directory
	size_t export_dir_file = 0;  // file offset of the export directory
};

pe_layout pe_layout_read(const std::vector<uint8_t> &pe)
{
	pe_layout layout;
	layout.nt = u32_at(pe, 60);
	layout.export_dir_entry = layout.nt + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
				  offsetof(IMAGE_OPTIONAL_HEADER64, DataDirectory);
	const uint32_t export_rva = u32_at(pe, layout.export_dir_entry);

	IMAGE_FILE_HEADER file_header;
	memcpy(&file_header, pe.data() + layout.nt + 4, sizeof(file_header));
	const size_t sections = layout.nt + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) + file_header.SizeOfOptionalHeader;
	for (unsigned i = 0; i < file_header.NumberOfSections; i++) {
		IMAGE_SECTION_HEADER section;
		memcpy(&section, pe.data() + sections + i * sizeof(section), sizeof(section));
		if (export_rva >= section.VirtualAddress && export_rva < section.VirtualAddress + section.Misc.VirtualSize)
			layout.export_dir_file = export_rva - section.VirtualAddress + section.PointerToRawData;
	}
	return layout;
}

TEST(OsModule, PluginDetectionOnFixtureLibraries)
{
	const std::string dir = test_dir();
	EXPECT_TRUE(os_is_kiv_plugin((dir + "/test-plugin.dll").c_str()));
	// The extension is added and either separator is accepted, as for loading.
	EXPECT_TRUE(os_is_kiv_plugin((dir + "/test-plugin").c_str()));
	std::string backslashed = dir + "/test-plugin";
	for (char &c : backslashed)
		if (c == '/')
			c = '\\';
	EXPECT_TRUE(os_is_kiv_plugin(backslashed.c_str()));

	// Exports that only resemble the entry name (longer, shorter, other case) do not count.
	EXPECT_FALSE(os_is_kiv_plugin((dir + "/test-not-plugin.dll").c_str()));
	EXPECT_FALSE(os_is_kiv_plugin((dir + "/no-such-library.dll").c_str()));
	EXPECT_FALSE(os_is_kiv_plugin(nullptr));
}

TEST(OsModule, PluginDetectionSurvivesMalformedFiles)
{
	const std::vector<uint8_t> plugin = file_read(test_dir() + "/test-plugin.dll");
	ASSERT_GT(plugin.size(), 1024u);
	const pe_layout layout = pe_layout_read(plugin);
	ASSERT_NE(layout.export_dir_file, 0u);

	struct mutation {
		const char *name;
		std::vector<uint8_t> bytes;
	};
	std::vector<mutation> cases;

	auto with = [&](const char *name, auto change) {
		std::vector<uint8_t> bytes = plugin;
		change(bytes);
		cases.push_back({name, bytes});
	};

	const std::string text = "MZ is not enough: this is a text file\r\n";
	cases.push_back({"text", std::vector<uint8_t>(text.begin(), text.end())});
	cases.push_back({"empty", {}});
	cases.push_back({"two-bytes", {'M', 'Z'}});
	// Cut anywhere before the end of the export directory, the file is not a plug-in.
	const size_t export_end = layout.export_dir_file + sizeof(IMAGE_EXPORT_DIRECTORY);
	for (size_t cut = 1; cut < export_end; cut += export_end / 40 + 1)
		cases.push_back({"truncated", std::vector<uint8_t>(plugin.begin(), plugin.begin() + cut)});
	for (size_t cut : {size_t(62), size_t(64), layout.nt + 2, layout.nt + 100, export_end - 1})
		cases.push_back({"truncated", std::vector<uint8_t>(plugin.begin(), plugin.begin() + cut)});
	with("header-offset-past-end", [](auto &b) { u32_put(b, 60, 0xFFFFFFF0u); });
	with("header-offset-at-end", [](auto &b) { u32_put(b, 60, (uint32_t)b.size() - 2); });
	with("no-pe-signature", [&](auto &b) { b[layout.nt] = 'X'; });
	with("no-export-directory", [&](auto &b) { u32_put(b, layout.export_dir_entry + 4, 0); });
	with("export-directory-outside-sections", [&](auto &b) { u32_put(b, layout.export_dir_entry, 0x7FFFFFF0u); });
	with("name-table-outside-file", [&](auto &b) { u32_put(b, layout.export_dir_file + 32, 0xFFFFFF00u); });
	with("huge-name-count", [&](auto &b) { u32_put(b, layout.export_dir_file + 24, 0x40000000u); });
	with("name-addresses-outside-file", [&](auto &b) {
		const uint32_t names_rva = u32_at(b, layout.export_dir_file + 32);
		const size_t names_file = layout.export_dir_file + (names_rva - u32_at(b, layout.export_dir_entry));
		const uint32_t count = u32_at(b, layout.export_dir_file + 24);
		for (uint32_t i = 0; i < count; i++)
			u32_put(b, names_file + i * 4, 0xFFFFFFFFu - i);
	});

	scratch_dir scratch("malformed");
	for (const mutation &m : cases) {
		const std::string path = scratch.file(std::string(m.name) + "-" + std::to_string(m.bytes.size()) + ".dll");
		file_write(path, m.bytes);
		EXPECT_FALSE(os_is_kiv_plugin(path.c_str())) << m.name << " (" << m.bytes.size() << " bytes)";
	}

	// Cut after the export directory, the answer depends on which tables survive; it
	// must only come back without touching bytes past the end.
	for (size_t cut = export_end; cut < plugin.size(); cut += plugin.size() / 40 + 1) {
		const std::string path = scratch.file("tail-" + std::to_string(cut) + ".dll");
		file_write(path, std::vector<uint8_t>(plugin.begin(), plugin.begin() + cut));
		os_is_kiv_plugin(path.c_str());
	}

	// The untouched copy is still recognised, so the cases above fail for their damage.
	const std::string intact = scratch.file("intact.dll");
	file_write(intact, plugin);
	EXPECT_TRUE(os_is_kiv_plugin(intact.c_str()));
}

TEST(OsModule, DlopenNormalisesPathAndFindsSymbols)
{
	std::string path = test_dir() + "/test-plugin";
	for (char &c : path)
		if (c == '/')
			c = '\\';

	void *module = os_dlopen(path.c_str());
	ASSERT_NE(module, nullptr);
	auto value = (int (*)(void))os_dlsym(module, "fixture_plugin_value");
	ASSERT_NE(value, nullptr);
	EXPECT_EQ(value(), 42);
	EXPECT_NE(os_dlsym(module, "kiv_module_load"), nullptr);
	EXPECT_EQ(os_dlsym(module, "not_exported"), nullptr);
	EXPECT_EQ(os_dlsym(nullptr, "kiv_module_load"), nullptr);
	os_dlclose(module);
	os_dlclose(nullptr);

	// A name that already holds ".dll" somewhere gets no second extension.
	scratch_dir scratch("bak");
	const std::string bak = scratch.file("x.dll.bak");
	ASSERT_TRUE(CopyFileA((test_dir() + "/test-plugin.dll").c_str(), bak.c_str(), FALSE));
	module = os_dlopen(bak.c_str());
	EXPECT_NE(module, nullptr);
	os_dlclose(module);

	EXPECT_EQ(os_dlopen(nullptr), nullptr);
}

TEST(OsModule, DlopenFindsALibrarysDependenciesBesideIt)
{
	const std::string path = test_dir() + "/test-plugin-deps/test-dep-user";

	// Loaded the plain way, the library it imports from its own folder is not found.
	EXPECT_EQ(LoadLibraryA((path + ".dll").c_str()), nullptr);
	EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);

	void *module = os_dlopen(path.c_str());
	ASSERT_NE(module, nullptr);
	auto value = (int (*)(void))os_dlsym(module, "fixture_dep_user_value");
	ASSERT_NE(value, nullptr);
	EXPECT_EQ(value(), 8);

	// The folder is searched only for the duration of that load.
	wchar_t dll_dir[MAX_PATH] = L"unset";
	EXPECT_EQ(GetDllDirectoryW(MAX_PATH, dll_dir), 0u);
	EXPECT_EQ(dll_dir[0], L'\0');
	os_dlclose(module);
}

TEST(OsModule, DlopenFailureIsLoggedWithTheCallersPath)
{
	test_support::LogCapture log;
	const std::string path = test_dir() + "\\missing-library";
	EXPECT_EQ(os_dlopen(path.c_str()), nullptr);

	ASSERT_EQ(log.lines.size(), 1u);
	EXPECT_EQ(log.lines[0].first, LOG_INFO);
	const std::string &line = log.lines[0].second;
	EXPECT_EQ(line.rfind("LoadLibrary failed for '" + path + "': ", 0), 0u) << line;
	EXPECT_NE(line.find(" (126)"), std::string::npos) << line;
	EXPECT_EQ(line.find('\n'), std::string::npos) << line;
}

bool version_less(const win_version_info &a, const win_version_info &b)
{
	if (a.major != b.major)
		return a.major < b.major;
	if (a.minor != b.minor)
		return a.minor < b.minor;
	if (a.build != b.build)
		return a.build < b.build;
	return a.revis < b.revis;
}

TEST(OsModule, WindowsVersionIsTheNewestOfItsSources)
{
	win_version_info ver = {};
	get_win_ver(&ver);
	get_win_ver(nullptr);
	EXPECT_GT(ver.major, 0);
	EXPECT_EQ(get_win_ver_int(), (uint32_t)(ver.major * 256 + ver.minor));

	// Never older than what the kernel call or the registry alone say.
	OSVERSIONINFOEXW osvi = {};
	osvi.dwOSVersionInfoSize = sizeof(osvi);
	auto rtl_get_version = (LONG(WINAPI *)(OSVERSIONINFOEXW *))(void *)GetProcAddress(GetModuleHandleW(L"ntdll"), "RtlGetVersion");
	ASSERT_NE(rtl_get_version, nullptr);
	ASSERT_GE(rtl_get_version(&osvi), 0);
	const win_version_info kernel = {(int)osvi.dwMajorVersion, (int)osvi.dwMinorVersion, (int)osvi.dwBuildNumber, 0};
	EXPECT_FALSE(version_less(ver, kernel));

	reg_dword major = {}, minor = {};
	get_reg_dword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"CurrentMajorVersionNumber", &major);
	get_reg_dword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"CurrentMinorVersionNumber", &minor);
	if (major.status == 0 && minor.status == 0) {
		EXPECT_EQ(major.size, 4u);
		const win_version_info registry = {(int)major.return_value, (int)minor.return_value, 0, 0};
		EXPECT_FALSE(version_less(ver, registry));
	}

	// The release text is the registry's, or "unavailable" when it has none.
	wchar_t release[128] = L"";
	DWORD release_size = sizeof(release) - sizeof(wchar_t);
	const bool has_release = RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
					      ver.build > 19041 ? L"DisplayVersion" : L"ReleaseId", RRF_RT_REG_SZ, nullptr,
					      release, &release_size) == ERROR_SUCCESS;
	char release_utf8[256] = "unavailable";
	if (has_release)
		WideCharToMultiByte(CP_UTF8, 0, release, -1, release_utf8, sizeof(release_utf8), nullptr, nullptr);
	EXPECT_STREQ(get_win_release_str(), release_utf8);
	EXPECT_TRUE(is_64_bit_windows());
	EXPECT_EQ(os_get_emulation_status(), is_arm64_windows());
}

TEST(OsModule, FileVersionOfALibrary)
{
	win_version_info ver = {};
	EXPECT_TRUE(get_dll_ver(L"kernel32.dll", &ver));
	EXPECT_GT(ver.major, 0);

	// A missing file, and a library without a version resource, are reported and leave
	// the result alone.
	const std::string dir = test_dir();
	const std::wstring plugin = std::wstring(dir.begin(), dir.end()) + L"\\test-plugin.dll";
	for (const std::wstring &path : {std::wstring(L"no-such-file-for-kiv.dll"), plugin}) {
		test_support::LogCapture log;
		win_version_info untouched = {1, 2, 3, 4};
		EXPECT_FALSE(get_dll_ver(path.c_str(), &untouched));
		EXPECT_EQ(untouched.major, 1);
		EXPECT_EQ(untouched.revis, 4);
		ASSERT_EQ(log.lines.size(), 1u);
		EXPECT_EQ(log.lines[0].first, LOG_ERROR);
		EXPECT_EQ(log.lines[0].second.rfind("Failed to get ", 0), 0u) << log.lines[0].second;
		EXPECT_NE(log.lines[0].second.find(" version info"), std::string::npos) << log.lines[0].second;
	}
}

TEST(OsModule, RegistryDwordReportsEveryOutcome)
{
	reg_dword missing_key = {5, 5, 5};
	get_reg_dword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\No Such Key For Kiv Tests", L"Value", &missing_key);
	EXPECT_EQ(missing_key.status, ERROR_FILE_NOT_FOUND);
	EXPECT_EQ(missing_key.size, 0u);
	EXPECT_EQ(missing_key.return_value, 0u);

	const std::wstring key = L"Software\\KivTests\\RegDword" + std::to_wstring(_getpid());
	HKEY hkey;
	ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &hkey, nullptr), ERROR_SUCCESS);
	const DWORD value = 0xC0FFEE;
	RegSetValueExW(hkey, L"Number", 0, REG_DWORD, (const BYTE *)&value, sizeof(value));
	RegCloseKey(hkey);

	reg_dword read = {};
	get_reg_dword(HKEY_CURRENT_USER, key.c_str(), L"Number", &read);
	EXPECT_EQ(read.status, ERROR_SUCCESS);
	EXPECT_EQ(read.size, 4u);
	EXPECT_EQ(read.return_value, 0xC0FFEEu);

	reg_dword missing_value = {};
	get_reg_dword(HKEY_CURRENT_USER, key.c_str(), L"Absent", &missing_value);
	EXPECT_EQ(missing_value.status, ERROR_FILE_NOT_FOUND);
	EXPECT_EQ(missing_value.return_value, 0u);

	RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str());
}

TEST(OsModule, ProcessorAndMemoryFigures)
{
	const int logical = os_get_logical_cores();
	const int physical = os_get_physical_cores();
	EXPECT_GE(physical, 1);
	EXPECT_GE(logical, physical);
	EXPECT_EQ(os_get_logical_cores(), logical);

	const uint64_t total = os_get_sys_total_size();
	const uint64_t free_size = os_get_sys_free_size();
	EXPECT_GT(total, 0u);
	EXPECT_GT(free_size, 0u);
	EXPECT_LE(free_size, total);

	os_proc_memory_usage_t usage = {};
	ASSERT_TRUE(os_get_proc_memory_usage(&usage));
	EXPECT_GT(usage.resident_size, 0u);
	EXPECT_GT(usage.virtual_size, 0u);
	EXPECT_FALSE(os_get_proc_memory_usage(nullptr));
	EXPECT_GT(os_get_proc_resident_size(), 0u);
	EXPECT_GT(os_get_proc_virtual_size(), 0u);
}

// The sampler's record as the engine lays it out: wall, kernel and user time (100 ns
// units) of the last sample, then the processor count.
struct cpu_usage_record {
	uint64_t last_time;
	uint64_t last_sys_time;
	uint64_t last_user_time;
	uint32_t core_count;
};

TEST(OsModule, CpuUsageWithNoElapsedTimeIsZero)
{
	EXPECT_EQ(os_cpu_usage_info_query(nullptr), 0.0);
	os_cpu_usage_info_destroy(nullptr);

	os_cpu_usage_info_t *info = os_cpu_usage_info_start();
	ASSERT_NE(info, nullptr);

	// Back-to-back samples often fall within one tick of the system clock; every answer
	// must still be a number, never the result of dividing by zero.
	for (int i = 0; i < 20000; i++) {
		const double usage = os_cpu_usage_info_query(info);
		ASSERT_TRUE(isfinite(usage)) << "sample " << i;
		ASSERT_GE(usage, 0.0) << "sample " << i;
	}

	// A previous sample stamped at or after now (no wall time passed) gives exactly 0,
	// even when processor time was used meanwhile.
	auto *record = (cpu_usage_record *)info;
	FILETIME now;
	GetSystemTimeAsFileTime(&now);
	record->last_time = (((uint64_t)now.dwHighDateTime << 32) | now.dwLowDateTime) + 36000000000ull;
	record->last_sys_time = 0;
	record->last_user_time = 0;
	EXPECT_EQ(os_cpu_usage_info_query(info), 0.0);

	// With time passing and the processor busy, usage is positive.
	const DWORD start = GetTickCount();
	volatile uint64_t spin = 0;
	while (GetTickCount() - start < 100)
		spin = spin + 1;
	const double busy = os_cpu_usage_info_query(info);
	EXPECT_GT(busy, 0.0);
	EXPECT_TRUE(isfinite(busy));

	os_cpu_usage_info_destroy(info);
}

} // namespace
