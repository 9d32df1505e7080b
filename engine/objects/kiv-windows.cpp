// The core's Windows layer: COM for the start-up thread, the system information written
// to the log at start-up, the default module and data paths, the crash handler and the
// debug-symbol search path.

#include "objects/kiv-internal.h"

#include <windows.h>
#include <oaidl.h>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/crash-handler.h"
#include "foundation/dstr.h"
#include "foundation/os-file.h"
#include "foundation/os-module.h"
#include "foundation/os-text.h"

namespace {

// Gathers facts about the machine for the log and handles the process-wide Windows services the
// core depends on. kiv_log_system_info stores the version in two globals first, since the gaming
// report reads them, and then runs the individual loggers, which skip whatever they cannot query.
// COM has to be initialized on the calling thread before that, or the security products cannot be
// listed. The symbol path code is separate: it loads its library once, keeps the function pointers
// and rebuilds the whole path from the module list on each call.
uint32_t win_ver = 0;
uint32_t win_build = 0;

// The published Windows Security Center product list interfaces (iwscapi.h), declared
// here because the toolchain's headers lack them.
struct IWscProduct : public IDispatch {
	virtual HRESULT STDMETHODCALLTYPE get_ProductName(BSTR *name) = 0;
	virtual HRESULT STDMETHODCALLTYPE get_ProductState(LONG *state) = 0;
};

struct IWSCProductList : public IDispatch {
	virtual HRESULT STDMETHODCALLTYPE Initialize(ULONG provider) = 0;
	virtual HRESULT STDMETHODCALLTYPE get_Count(LONG *count) = 0;
	virtual HRESULT STDMETHODCALLTYPE get_Item(ULONG index, IWscProduct **product) = 0;
};

// Releases a COM interface on every path out of a scope.
template <typename T>
class com_ptr {
public:
	com_ptr() = default;
	~com_ptr()
	{
		if (ptr_)
			ptr_->Release();
	}
	com_ptr(const com_ptr &) = delete;
	com_ptr &operator=(const com_ptr &) = delete;
	T *operator->() const { return ptr_; }
	// Meant for an empty pointer: storing through this address does not release an interface
	// already held.
	T **out() { return &ptr_; }
	explicit operator bool() const { return ptr_ != nullptr; }

private:
	T *ptr_ = nullptr;
};

void log_processor_info(void)
{
	HKEY key;
	if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", 0, KEY_READ,
			  &key) != ERROR_SUCCESS)
		return;

	wchar_t name[1024] = {};
	// One wchar_t is held back: 2048 bytes minus 2 leaves 2046, so the last element stays zero and
	// the name is terminated even if the registry value is not.
	DWORD size = sizeof(name) - sizeof(wchar_t);
	if (RegQueryValueExW(key, L"ProcessorNameString", nullptr, nullptr, (LPBYTE)name, &size) == ERROR_SUCCESS) {
		char *utf8 = nullptr;
		os_wcs_to_utf8_ptr(name, 0, &utf8);
		blog(LOG_INFO, "CPU Name: %s", utf8 ? utf8 : "");
		bfree(utf8);
	}

	DWORD speed = 0;
	// The previous query overwrote size with the length of the name, so it must be set again to
	// the 4 bytes of a DWORD.
	size = sizeof(speed);
	if (RegQueryValueExW(key, L"~MHz", nullptr, nullptr, (LPBYTE)&speed, &size) == ERROR_SUCCESS)
		blog(LOG_INFO, "CPU Speed: %ldMHz", (long)speed);

	RegCloseKey(key);
}

void log_processor_cores(void)
{
	blog(LOG_INFO, "Physical Cores: %d, Logical Cores: %d", os_get_physical_cores(), os_get_logical_cores());
}

void log_available_memory(void)
{
	MEMORYSTATUSEX status = {};
	// The call fails unless the structure's size is filled in first.
	status.dwLength = sizeof(status);
	if (!GlobalMemoryStatusEx(&status))
		return;
	// Bytes are divided by 1024 * 1024, so 17179869184 bytes are logged as 16384MB.
	blog(LOG_INFO, "Physical Memory: %luMB Total, %luMB Free%s", (unsigned long)(status.ullTotalPhys / 1048576),
	     (unsigned long)(status.ullAvailPhys / 1048576), "");
}

void log_windows_version(const struct win_version_info &info)
{
	blog(LOG_INFO, "Windows Version: %d.%d Build %d (release: %s; revision: %d; %s%s-bit)", info.major, info.minor,
	     info.build, get_win_release_str(), info.revis, is_arm64_windows() ? "ARM " : "",
	     is_64_bit_windows() ? "64" : "32");
	if (os_get_emulation_status())
		blog(LOG_WARNING, "Windows ARM64: Running with x64 emulation");
}

void log_admin_status(void)
{
	SID_IDENTIFIER_AUTHORITY nt_authority = SECURITY_NT_AUTHORITY;
	PSID admin_group = nullptr;
	BOOL is_admin = FALSE;
	if (AllocateAndInitializeSid(&nt_authority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0,
				     0, 0, 0, &admin_group)) {
		// A null token means the caller's own. Under UAC an administrator's unelevated process has
		// the group for denial only, so this gives false until the process is elevated.
		if (!CheckTokenMembership(nullptr, admin_group, &is_admin))
			is_admin = FALSE;
		FreeSid(admin_group);
	}
	blog(LOG_INFO, "Running as administrator: %s", is_admin ? "true" : "false");
}

void log_gaming_features(void)
{
	// Windows 11 also reports major version 10, so it passes this test, while 8.1 gives 0x0603 and
	// returns here.
	if (win_ver < 0x0A00)
		return;

	struct reg_dword game_bar = {}, game_dvr_allowed = {}, game_dvr = {}, background = {}, game_mode = {};
	get_reg_dword(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\GameDVR",
		      L"AppCaptureEnabled", &game_bar);
	get_reg_dword(HKEY_CURRENT_USER, L"SOFTWARE\\Policies\\Microsoft\\Windows\\GameDVR", L"AllowGameDVR",
		      &game_dvr_allowed);
	get_reg_dword(HKEY_CURRENT_USER, L"System\\GameConfigStore", L"GameDVR_Enabled", &game_dvr);
	get_reg_dword(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\GameDVR",
		      L"HistoricalCaptureEnabled", &background);
	get_reg_dword(HKEY_CURRENT_USER, L"Software\\Microsoft\\GameBar", L"AutoGameModeEnabled", &game_mode);
	// The second value name is tried only when the first cannot be read, and it reuses the same
	// record, so the logging below needs just one status check.
	if (game_mode.status != ERROR_SUCCESS)
		get_reg_dword(HKEY_CURRENT_USER, L"Software\\Microsoft\\GameBar", L"AllowAutoGameMode", &game_mode);

	blog(LOG_INFO, "Windows 10/11 Gaming Features:");
	// A setting that could not be read is left out of the log rather than shown as off.
	if (game_bar.status == ERROR_SUCCESS)
		blog(LOG_INFO, "\tGame Bar: %s", game_bar.return_value ? "On" : "Off");
	if (game_dvr_allowed.status == ERROR_SUCCESS)
		blog(LOG_INFO, "\tGame DVR Allowed: %s", game_dvr_allowed.return_value ? "Yes" : "No");
	if (game_dvr.status == ERROR_SUCCESS)
		blog(LOG_INFO, "\tGame DVR: %s", game_dvr.return_value ? "On" : "Off");
	if (background.status == ERROR_SUCCESS)
		blog(LOG_INFO, "\tGame DVR Background Recording: %s", background.return_value ? "On" : "Off");
	if (game_mode.status == ERROR_SUCCESS)
		blog(LOG_INFO, "\tGame Mode: %s", game_mode.return_value ? "On" : "Off");
	else if (win_build > 19041)
		blog(LOG_INFO, "\tGame Mode: Probably On (no reg key set)");
}

const char *security_state_name(LONG state)
{
	switch (state) {
	case 0:
		return "enabled";
	case 1:
		return "disabled";
	case 2:
		return "temporarily disabled";
	case 3:
		return "expired";
	default:
		return "unknown";
	}
}

const char *security_provider_name(ULONG provider)
{
	// Matches single values only; a combination such as 5 gives "unknown".
	switch (provider) {
	case 1:
		return "FW";
	case 4:
		return "AV";
	case 8:
		return "ASW";
	default:
		return "unknown";
	}
}

void log_security_products_by_type(const CLSID *clsid, const IID *iid, ULONG provider)
{
	com_ptr<IWSCProductList> list;
	// Every early return below still releases the list through com_ptr.
	if (FAILED(CoCreateInstance(*clsid, nullptr, CLSCTX_INPROC_SERVER, *iid, (void **)list.out())) || !list)
		return;
	if (FAILED(list->Initialize(provider)))
		return;
	LONG count = 0;
	if (FAILED(list->get_Count(&count)))
		return;

	for (LONG i = 0; i < count; i++) {
		// Declared inside the loop so that each product is released before the next one is
		// fetched.
		com_ptr<IWscProduct> product;
		if (FAILED(list->get_Item((ULONG)i, product.out())) || !product)
			continue;
		BSTR name = nullptr;
		LONG state = 0;
		if (FAILED(product->get_ProductName(&name)))
			continue;
		if (FAILED(product->get_ProductState(&state))) {
			// The name is already allocated here, so skipping the product has to free it too.
			SysFreeString(name);
			continue;
		}
		char *utf8 = nullptr;
		os_wcs_to_utf8_ptr(name, 0, &utf8);
		blog(LOG_INFO, "\t%s: %s (%s)", utf8 ? utf8 : "", security_state_name(state),
		     security_provider_name(provider));
		bfree(utf8);
		SysFreeString(name);
	}
}

void log_security_products(void)
{
	HMODULE wscapi = LoadLibraryW(L"wscapi.dll");
	if (!wscapi)
		return;

	// These exports are data, not functions: the address returned is that of the identifier
	// itself, inside the DLL. It is valid only while the library stays loaded, which is why
	// FreeLibrary comes after the last query.
	const CLSID *clsid = (const CLSID *)(void *)GetProcAddress(wscapi, "CLSID_WSCProductList");
	const IID *iid = (const IID *)(void *)GetProcAddress(wscapi, "IID_IWSCProductList");
	if (clsid && iid) {
		blog(LOG_INFO, "Sec. Software Status:");
		log_security_products_by_type(clsid, iid, 4);
		log_security_products_by_type(clsid, iid, 1);
		log_security_products_by_type(clsid, iid, 8);
	}
	FreeLibrary(wscapi);
}

void log_conflicting_software(void)
{
	SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
	if (!manager)
		return;
	// Being able to open the service is taken as proof that it is installed; whether it is running
	// is not checked.
	SC_HANDLE service = OpenServiceW(manager, L"FBNetFilter", SERVICE_QUERY_STATUS);
	if (service) {
		blog(LOG_WARNING, "Lenovo Vantage / Legion Edge is installed. The \"Network Boost\" feature must be "
				  "disabled when streaming with KIV.");
		CloseServiceHandle(service);
	}
	CloseServiceHandle(manager);
}

/* Debug-symbol search path state. */
typedef BOOL(WINAPI *sym_initialize_w_t)(HANDLE process, PCWSTR user_search_path, BOOL invade_process);
typedef BOOL(WINAPI *sym_set_search_path_w_t)(HANDLE process, PCWSTR search_path);

bool symbols_tried = false;
bool symbols_available = false;
bool symbols_initialized = false;
sym_initialize_w_t sym_initialize_w = nullptr;
sym_set_search_path_w_t sym_set_search_path_w = nullptr;

bool load_symbol_functions(void)
{
	// The first outcome is final: after a failed load, later calls return false without trying
	// again.
	if (symbols_tried)
		return symbols_available;
	symbols_tried = true;

	HMODULE dbghelp = LoadLibraryW(L"DbgHelp");
	if (!dbghelp)
		return false;
	sym_initialize_w = (sym_initialize_w_t)(void *)GetProcAddress(dbghelp, "SymInitializeW");
	sym_set_search_path_w = (sym_set_search_path_w_t)(void *)GetProcAddress(dbghelp, "SymSetSearchPathW");
	if (!sym_initialize_w || !sym_set_search_path_w) {
		FreeLibrary(dbghelp);
		return false;
	}
	// The library is deliberately not freed on this path, because the two stored pointers lead
	// into it.
	symbols_available = true;
	return true;
}

typedef DARRAY(char *) string_list;

void add_symbol_dir(string_list *dirs, char *dir)
{
	// Takes ownership of dir: it is either stored or freed as a duplicate. Null is accepted, so a
	// failed path lookup can be passed straight in. The comparison ignores case, as Windows paths
	// do.
	if (!dir)
		return;
	for (size_t i = 0; i < dirs->num; i++) {
		if (astrcmpi(dirs->array[i], dir) == 0) {
			bfree(dir);
			return;
		}
	}
	da_push_back(*dirs, &dir);
}

} // namespace

bool kiv_win32_com_init(void)
{
	HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
	// S_FALSE, returned when COM was already initialized on this thread, is a success and still
	// needs its own CoUninitialize. A thread already in another apartment mode fails here and must
	// not be uninitialized.
	if (FAILED(hr)) {
		blog(LOG_ERROR, "CoInitializeEx failed: 0x%08X", (unsigned)hr);
		return false;
	}
	return true;
}

void kiv_win32_com_uninit(bool initialized)
{
	// Has to run on the thread that made the matching successful init call.
	if (initialized)
		CoUninitialize();
}

void kiv_log_system_info(void)
{
	struct win_version_info info = {};
	get_win_ver(&info);
	// Major goes in the high byte and minor in the low one, so versions compare as plain numbers:
	// 10.0 becomes 0x0A00 and 6.3 becomes 0x0603.
	win_ver = ((uint32_t)info.major << 8) | (uint32_t)info.minor;
	win_build = (uint32_t)info.build;

	log_processor_info();
	log_processor_cores();
	log_available_memory();
	log_windows_version(info);
	log_admin_status();
	log_gaming_features();
	log_security_products();
	log_conflicting_software();
}

void kiv_add_default_module_paths(void)
{
	kiv_add_module_path("../../kiv-plugins/64bit", "../../data/kiv-plugins/%module%");
}

char *kiv_find_libkiv_data_file(const char *file)
{
	struct dstr path = {};
	dstr_copy(&path, "../../data/libkiv/");
	dstr_cat(&path, file);
	// The string's buffer passes to the caller, so it is freed only when the file is missing.
	if (os_file_exists(path.array))
		return path.array;
	dstr_free(&path);
	return nullptr;
}

const char *get_module_extension(void)
{
	return ".dll";
}

void kiv_init_win32_crash_handler(void)
{
	initialize_crash_handler();
}

void reset_win32_symbol_paths(void)
{
	if (!load_symbol_functions())
		return;

	string_list dirs = {};
	// The current directory is added first and is therefore searched first.
	add_symbol_dir(&dirs, os_get_abs_path_ptr("."));

	for (struct kiv_module *module = kiv ? kiv->first_module : nullptr; module; module = module->next) {
		if (!module->bin_path)
			continue;
		struct dstr path = {};
		dstr_copy(&path, module->bin_path);
		// With one kind of separator, a single search finds the end of the folder:
		// "../../kiv-plugins/64bit/a.dll" is cut to "..\..\kiv-plugins\64bit" and then made
		// absolute. A path without any separator adds nothing.
		dstr_replace(&path, "/", "\\");
		char *slash = path.array ? strrchr(path.array, '\\') : nullptr;
		if (slash) {
			*slash = 0;
			add_symbol_dir(&dirs, os_get_abs_path_ptr(path.array));
		}
		dstr_free(&path);
	}

	struct dstr joined = {};
	for (size_t i = 0; i < dirs.num; i++) {
		// Empty entries add neither text nor a separator.
		if (!*dirs.array[i])
			continue;
		if (joined.len)
			dstr_cat(&joined, ";");
		dstr_cat(&joined, dirs.array[i]);
	}
	for (size_t i = 0; i < dirs.num; i++)
		bfree(dirs.array[i]);
	da_free(dirs);

	wchar_t *wide = nullptr;
	os_utf8_to_wcs_ptr(joined.array ? joined.array : "", 0, &wide);
	dstr_free(&joined);
	if (!wide)
		return;

	// DbgHelp is initialized once per process handle; later calls only replace the path. If
	// initialization fails the flag stays false, so the next call tries it again.
	if (!symbols_initialized) {
		if (sym_initialize_w(GetCurrentProcess(), wide, FALSE))
			symbols_initialized = true;
	} else {
		sym_set_search_path_w(GetCurrentProcess(), wide);
	}
	bfree(wide);
}
