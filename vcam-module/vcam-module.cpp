// The virtual-camera COM server: exports, class factory and registration.

#include "vcam-module.h"
#include "vcam-filter.h"
#include "foundation/com-ptr.h"

#include <dshow.h>
#include <new>
#include <stdio.h>

// {6E9FF9B7-038E-446E-9AC9-0E208F05C579}
const CLSID CLSID_VornVirtualCam = {0x6E9FF9B7, 0x038E, 0x446E, {0x9A, 0xC9, 0x0E, 0x20, 0x8F, 0x05, 0xC5, 0x79}};

// Used to find the module's own path, both for registration and for locating the size file.
HMODULE vcam_module_handle = nullptr;
std::atomic<long> ServerRefCount{0};

namespace {

const wchar_t friendly_name[] = L"ZRL Live Camera";

// Creates VCamFilter objects for COM. Its count starts at 1, and DllGetClassObject hands that
// first reference to the caller without another AddRef.
class VCamFactory : public IClassFactory {
	std::atomic<ULONG> refs{1};
	CLSID clsid;

public:
	explicit VCamFactory(const CLSID &id) : clsid(id) {}
	virtual ~VCamFactory() = default;

	STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
	{
		if (!ppv)
			return E_POINTER;
		if (riid == IID_IUnknown || riid == IID_IClassFactory) {
			AddRef();
			*ppv = static_cast<IClassFactory *>(this);
			return S_OK;
		}
		*ppv = nullptr;
		return E_NOINTERFACE;
	}

	STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }

	STDMETHODIMP_(ULONG) Release() override
	{
		// The count is kept in a local because the member is gone after the delete.
		ULONG n = --refs;
		if (n == 0)
			delete this;
		return n;
	}

	STDMETHODIMP CreateInstance(IUnknown *outer, REFIID riid, void **ppv) override
	{
		if (!ppv)
			return E_POINTER;
		*ppv = nullptr;
		// Aggregation is refused, as is any class other than the camera.
		if (outer || clsid != CLSID_VornVirtualCam)
			return E_NOINTERFACE;
		// An exception from the allocation or the constructor becomes an error code here, since
		// none may cross a COM boundary.
		try {
			VCamFilter *filter = new VCamFilter();
			if (!filter->Started()) {
				filter->Release();
				return E_OUTOFMEMORY;
			}
			// The caller gets the interface it asked for, or none.
			HRESULT hr = filter->QueryInterface(riid, ppv);
			// Gives up the reference the constructor took. After a successful query the caller's
			// reference keeps the filter alive; after a failed one nothing is handed out.
			filter->Release();
			return hr;
		} catch (...) {
			return E_OUTOFMEMORY;
		}
	}

	STDMETHODIMP LockServer(BOOL lock) override
	{
		if (lock)
			++ServerRefCount;
		else
			--ServerRefCount;
		return S_OK;
	}
};

void clsid_key_name(wchar_t *key)
{
	wchar_t clsid[40] = {};
	// A GUID in braces is 38 characters, so 39 with the terminator fits exactly. The key buffer
	// must hold MAX_PATH characters.
	StringFromGUID2(CLSID_VornVirtualCam, clsid, 39);
	_snwprintf(key, MAX_PATH - 1, L"CLSID\\%ls", clsid);
	key[MAX_PATH - 1] = 0;
}

void set_string(HKEY key, const wchar_t *name, const wchar_t *value)
{
	// The registry wants the size in bytes with the terminator included: "Both" is (4 + 1) * 2 =
	// 10.
	RegSetValueExW(key, name, 0, REG_SZ, (const BYTE *)value, (DWORD)((wcslen(value) + 1) * sizeof(wchar_t)));
}

bool WriteClsidKeys(const wchar_t *name, const wchar_t *path, const wchar_t *threading, const wchar_t *subkey)
{
	wchar_t key_name[MAX_PATH];
	clsid_key_name(key_name);
	HKEY key = nullptr;
	if (RegCreateKeyW(HKEY_CLASSES_ROOT, key_name, &key) != ERROR_SUCCESS)
		return false;
	// A null name sets the key's default value, here the display name and below, in the server
	// key, the module path.
	set_string(key, nullptr, name);
	HKEY server = nullptr;
	if (RegCreateKeyW(key, subkey, &server) != ERROR_SUCCESS) {
		RegCloseKey(key);
		return false;
	}
	set_string(server, nullptr, path);
	set_string(server, L"ThreadingModel", threading);
	RegCloseKey(server);
	RegCloseKey(key);
	return true;
}

bool DeleteClsidKeys()
{
	wchar_t key_name[MAX_PATH];
	clsid_key_name(key_name);
	// Removes the class key with its subkeys. A key that does not exist counts as a failure.
	return RegDeleteTreeW(HKEY_CLASSES_ROOT, key_name) == ERROR_SUCCESS;
}

bool RegisterServerKeys(bool reg)
{
	wchar_t path[MAX_PATH];
	DWORD n = GetModuleFileNameW(vcam_module_handle, path, MAX_PATH);
	// A truncated path is rejected, as it would register a server that COM cannot load. This check
	// comes before removal as well.
	if (n == 0 || n >= MAX_PATH)
		return false;
	// "Both" lets COM create the filter directly in either a single-threaded or a multithreaded
	// apartment.
	return reg ? WriteClsidKeys(friendly_name, path, L"Both", L"InprocServer32") : DeleteClsidKeys();
}

// Adds the filter to the video input category, where applications look for cameras, or removes it.
// COM must already be initialised on the calling thread.
bool RegisterFilterCategory(bool reg)
{
	com_ptr<IFilterMapper2> mapper;
	if (FAILED(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
				    (void **)mapper.put())))
		return false;
	if (!reg)
		return SUCCEEDED(mapper->UnregisterFilter(&CLSID_VideoInputDeviceCategory, nullptr, CLSID_VornVirtualCam));

	REGPINTYPES type = {&MEDIATYPE_Video, &MEDIASUBTYPE_NV12};
	REGFILTERPINS pin = {};
	pin.strName = nullptr;
	pin.bRendered = FALSE;
	pin.bOutput = TRUE;
	pin.bZero = FALSE;
	pin.bMany = FALSE;
	pin.clsConnectsToFilter = &CLSID_NULL;
	pin.strConnectsToPin = nullptr;
	pin.nMediaTypes = 1;
	pin.lpMediaType = &type;
	REGFILTER2 filter = {};
	filter.dwVersion = 1;
	// This merit keeps the graph builder from inserting the camera on its own; applications pick
	// it from the category.
	filter.dwMerit = MERIT_DO_NOT_USE;
	filter.cPins = 1;
	filter.rgPins = &pin;
	com_ptr<IMoniker> moniker;
	return SUCCEEDED(mapper->RegisterFilter(CLSID_VornVirtualCam, friendly_name, moniker.put(),
						&CLSID_VideoInputDeviceCategory, nullptr, &filter));
}

} // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID)
{
	if (reason == DLL_PROCESS_ATTACH)
		vcam_module_handle = module;
	return TRUE;
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, void **ppv)
{
	if (!ppv)
		return E_POINTER;
	*ppv = nullptr;
	// Either interface is served by the same IClassFactory pointer, so no QueryInterface is needed
	// after creation.
	if (riid != IID_IUnknown && riid != IID_IClassFactory)
		return E_NOINTERFACE;
	if (clsid != CLSID_VornVirtualCam)
		return E_INVALIDARG;
	VCamFactory *factory = new (std::nothrow) VCamFactory(clsid);
	if (!factory)
		return E_OUTOFMEMORY;
	*ppv = static_cast<IClassFactory *>(factory);
	return S_OK;
}

STDAPI DllCanUnloadNow() { return ServerRefCount == 0 ? S_OK : S_FALSE; }

// Registers the class keys first, then the category. A failure in either step undoes what was
// written, so that no half-registered camera remains.
STDAPI DllRegisterServer()
{
	if (!RegisterServerKeys(true)) {
		RegisterServerKeys(false);
		return E_FAIL;
	}
	// This fails if the thread already uses another COM mode. COM is then usable all the same, so
	// the work goes on and only the matching CoUninitialize is left out.
	const bool com = SUCCEEDED(CoInitialize(nullptr));
	HRESULT hr = S_OK;
	if (!RegisterFilterCategory(true)) {
		RegisterFilterCategory(false);
		RegisterServerKeys(false);
		hr = E_FAIL;
	}
	if (com)
		CoUninitialize();
	return hr;
}

STDAPI DllUnregisterServer()
{
	const bool com = SUCCEEDED(CoInitialize(nullptr));
	// Both removals are attempted and their results ignored, so unregistering a camera that was
	// never registered still succeeds.
	RegisterFilterCategory(false);
	RegisterServerKeys(false);
	if (com)
		CoUninitialize();
	return S_OK;
}

STDAPI DllInstall(BOOL install, LPCWSTR)
{
	return install ? DllRegisterServer() : DllUnregisterServer();
}

} // extern "C"
