// Creating the device: factory, adapter, the Direct3D 11 device and its context, and the
// capability checks made once per creation (frame latency, GPU scheduling, NV12, P010,
// fast clears).

#include "d3d11-subsystem.h"

#include <inttypes.h>

#include "foundation/os-file.h"
#include "foundation/os-text.h"

// D3D11CreateDevice tries these in order and takes the first the adapter supports, so the highest
// level has to come first.
static const D3D_FEATURE_LEVEL feature_levels[] = {
	D3D_FEATURE_LEVEL_11_0,
	D3D_FEATURE_LEVEL_10_1,
	D3D_FEATURE_LEVEL_10_0,
};

// Recognises the software adapter that Windows supplies by its vendor and device id. The adapter
// lists leave it out, and InitDevice skips the NV12 checks on it.
static bool is_basic_render_driver(const DXGI_ADAPTER_DESC &desc)
{
	return desc.VendorId == 0x1414 && desc.DeviceId == 0x8c;
}

// ---------------------------------------------------------------------------
// GPU scheduling status through the kernel-mode adapter calls. The SDK that builds us
// lacks their header, so the three calls are declared here and found in gdi32 at run
// time.

namespace {

typedef UINT kmt_handle;

// gdi32 reads and writes these records directly, so the order and size of their fields are fixed
// by the system and must not change.
struct kmt_open_adapter_from_luid {
	LUID AdapterLuid;
	kmt_handle hAdapter;
};

struct kmt_query_adapter_info {
	kmt_handle hAdapter;
	UINT Type;
	void *pPrivateDriverData;
	UINT PrivateDriverDataSize;
};

struct kmt_close_adapter {
	kmt_handle hAdapter;
};

typedef LONG(APIENTRY *kmt_open_fn)(kmt_open_adapter_from_luid *);
typedef LONG(APIENTRY *kmt_query_fn)(kmt_query_adapter_info *);
typedef LONG(APIENTRY *kmt_close_fn)(kmt_close_adapter *);

constexpr UINT KMTQAITYPE_WDDM_2_7_CAPS = 70;
constexpr UINT KMTQAITYPE_WDDM_2_9_CAPS = 75;
// The status the open call reports when this system has no such call.
constexpr LONG kmt_not_available = (LONG)0xC0000002; // STATUS_NOT_IMPLEMENTED

struct kmt_calls {
	kmt_open_fn open = nullptr;
	kmt_query_fn query = nullptr;
	kmt_close_fn close = nullptr;
};

// Looks the three functions up once, on the first call; later calls return the same record. A
// function that is not found stays null, so callers test each pointer. The library is not
// released, which keeps the pointers usable.
const kmt_calls &get_kmt_calls()
{
	static kmt_calls calls = [] {
		kmt_calls c;
		HMODULE gdi = GetModuleHandleW(L"gdi32.dll");
		if (!gdi)
			gdi = LoadLibraryW(L"gdi32.dll");
		if (gdi) {
			c.open = (kmt_open_fn)(void *)GetProcAddress(gdi, "D3DKMTOpenAdapterFromLuid");
			c.query = (kmt_query_fn)(void *)GetProcAddress(gdi, "D3DKMTQueryAdapterInfo");
			c.close = (kmt_close_fn)(void *)GetProcAddress(gdi, "D3DKMTCloseAdapter");
		}
		return c;
	}();
	return calls;
}

} // namespace

// Only the two lowest bits carry the answer. For caps = 6, 6 & 3 is 2, which means supported; the
// remaining bit is ignored.
hags_driver_support hags_driver_support_from_wddm29(uint32_t caps)
{
	switch (caps & 3) {
	case 0:
		return HAGS_DRIVER_UNSUPPORTED;
	case 1:
		return HAGS_DRIVER_EXPERIMENTAL;
	case 2:
		return HAGS_DRIVER_SUPPORTED;
	default:
		return HAGS_DRIVER_ALWAYS_ON;
	}
}

std::string hags_status_text(const hags_status &status)
{
	// Indexed by the numeric value of driver_support, so the order must follow the enum and not
	// the order of severity.
	static const char *const support_names[] = {"Unsupported", "Always On", "Experimental", "Supported",
						    "Unknown"};
	std::string text = status.enabled ? "Enabled" : "Disabled";
	text += " (Default: ";
	text += status.enabled_by_default ? "Yes" : "No";
	text += ", Driver status: ";
	const unsigned idx = (unsigned)status.driver_support;
	// A value outside the table falls back to the last entry, Unknown. A full result reads like
	// "Enabled (Default: No, Driver status: Supported)".
	text += support_names[idx < 5 ? idx : 4];
	text += ")";
	return text;
}

// Opens the adapter by its LUID, asks for its scheduling capabilities and closes it again. Returns
// false, with status untouched, when the adapter cannot be opened or the first query fails, so
// callers must not read status then.
static bool get_adapter_hags_status(const DXGI_ADAPTER_DESC *desc, hags_status *status)
{
	const kmt_calls &kmt = get_kmt_calls();

	kmt_open_adapter_from_luid open = {};
	open.AdapterLuid = desc->AdapterLuid;
	// A null function pointer is turned into a failure code, so one test covers both a system
	// without the call and a call that failed.
	const LONG open_result = kmt.open ? kmt.open(&open) : kmt_not_available;
	if (open_result != 0) {
		blog(LOG_DEBUG, "Failed opening D3DKMT adapter: %x", (unsigned)open_result);
		return false;
	}

	bool have_status = false;
	uint32_t caps = 0;
	kmt_query_adapter_info query = {open.hAdapter, KMTQAITYPE_WDDM_2_7_CAPS, &caps, sizeof(caps)};
	const LONG query_result = kmt.query ? kmt.query(&query) : kmt_not_available;
	if (query_result != 0) {
		blog(LOG_WARNING, "Failed querying WDDM 2.7 caps: %x", (unsigned)query_result);
	} else {
		have_status = true;
		// Bit 0 is support, bit 1 the current state, bit 2 the default. caps = 3 therefore means
		// supported and enabled, but not by default.
		status->enabled = (caps & 2) != 0;
		status->enabled_by_default = (caps & 4) != 0;
		status->driver_support = (caps & 1) ? HAGS_DRIVER_SUPPORTED : HAGS_DRIVER_UNSUPPORTED;

		// The newer query tells experimental and always-on support apart. Where it fails, the yes
		// or no from the first query stands. The pointer needs no test here, since the first query
		// went through it.
		uint32_t caps29 = 0;
		query = {open.hAdapter, KMTQAITYPE_WDDM_2_9_CAPS, &caps29, sizeof(caps29)};
		if (kmt.query(&query) == 0)
			status->driver_support = hags_driver_support_from_wddm29(caps29);
	}

	// Reached after a failed query as well, so that the opened handle is given back. A failure to
	// close is logged and does not change the result.
	kmt_close_adapter close = {open.hAdapter};
	const LONG close_result = kmt.close ? kmt.close(&close) : kmt_not_available;
	if (close_result != 0)
		blog(LOG_DEBUG, "Failed closing D3DKMT adapter %x: %x", open.hAdapter, (unsigned)close_result);
	return have_status;
}

bool nvidia_driver_fast_clear(uint64_t version)
{
	// The version packs four 16-bit parts with the first in the highest bits: 31.0.15.2737 gives
	// top 31, mid 15 and low 2737. The second part is not read.
	const uint32_t top = (uint32_t)(version >> 48);
	const uint32_t mid = (uint32_t)((version >> 16) & 0xFFFF);
	const uint32_t low = (uint32_t)(version & 0xFFFF);
	return top >= 31 && mid >= 15 && low >= 2737;
}

// ---------------------------------------------------------------------------
// Display configuration: the active path of a GDI device name.

static bool query_active_paths(std::vector<DISPLAYCONFIG_PATH_INFO> &paths, std::vector<DISPLAYCONFIG_MODE_INFO> &modes)
{
	LONG result;
	// Displays can change between asking for the sizes and fetching the data. The fetch then
	// reports a buffer that is too small, and the loop asks for the sizes again.
	do {
		UINT32 path_count = 0, mode_count = 0;
		if (GetDisplayConfigBufferSizes(QDC_ONLY_ACTIVE_PATHS, &path_count, &mode_count) != ERROR_SUCCESS)
			return false;
		paths.resize(path_count);
		modes.resize(mode_count);
		result = QueryDisplayConfig(QDC_ONLY_ACTIVE_PATHS, &path_count, paths.data(), &mode_count,
					    modes.data(), nullptr);
		// The call writes back how many entries it filled, which can be fewer than were allocated.
		// Trimming keeps callers from walking over empty entries.
		paths.resize(path_count);
		modes.resize(mode_count);
	} while (result == ERROR_INSUFFICIENT_BUFFER);
	return result == ERROR_SUCCESS;
}

// Tells whether the path starts at the given GDI device, such as \\.\DISPLAY1. A path whose name
// cannot be fetched counts as no match, and status holds the code of that query.
static bool source_name_matches(const DISPLAYCONFIG_PATH_INFO &path, const wchar_t *device, LONG *status)
{
	DISPLAYCONFIG_SOURCE_DEVICE_NAME source = {};
	source.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME;
	source.header.size = sizeof(source);
	source.header.adapterId = path.sourceInfo.adapterId;
	source.header.id = path.sourceInfo.id;
	*status = DisplayConfigGetDeviceInfo(&source.header);
	return *status == ERROR_SUCCESS && wcscmp(device, source.viewGdiDeviceName) == 0;
}

static HRESULT get_path_from_monitor(HMONITOR monitor, DISPLAYCONFIG_PATH_INFO *path_out)
{
	MONITORINFOEXW info = {};
	// The size of the extended record is what tells GetMonitorInfoW to fill in szDevice as well.
	info.cbSize = sizeof(info);
	if (!GetMonitorInfoW(monitor, &info))
		return E_INVALIDARG;

	std::vector<DISPLAYCONFIG_PATH_INFO> paths;
	std::vector<DISPLAYCONFIG_MODE_INFO> modes;
	if (!query_active_paths(paths, modes))
		return E_INVALIDARG;

	bool found = false;
	for (const DISPLAYCONFIG_PATH_INFO &path : paths) {
		LONG status;
		if (!source_name_matches(path, info.szDevice, &status))
			continue;
		const auto tech = path.targetInfo.outputTechnology;
		const bool internal = tech == DISPLAYCONFIG_OUTPUT_TECHNOLOGY_INTERNAL ||
				      tech == DISPLAYCONFIG_OUTPUT_TECHNOLOGY_DISPLAYPORT_EMBEDDED ||
				      tech == DISPLAYCONFIG_OUTPUT_TECHNOLOGY_UDI_EMBEDDED;
		// Mirrored displays share one source, so several paths can match. The first is taken, and
		// a built-in panel replaces it wherever it comes in the list: with an HDMI screen first
		// and a laptop panel second, the panel is returned.
		if (!found || internal) {
			*path_out = path;
			found = true;
		}
	}
	return found ? S_OK : E_INVALIDARG;
}

// Gives the brightness of SDR white in nits, or 80 when the monitor has no active path or the
// query fails. Failure is not reported to the caller.
uint32_t get_sdr_white_level(HMONITOR monitor)
{
	uint32_t nits = 80;
	DISPLAYCONFIG_PATH_INFO path;
	if (SUCCEEDED(get_path_from_monitor(monitor, &path))) {
		DISPLAYCONFIG_SDR_WHITE_LEVEL level = {};
		level.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_SDR_WHITE_LEVEL;
		level.header.size = sizeof(level);
		level.header.adapterId = path.targetInfo.adapterId;
		level.header.id = path.targetInfo.id;
		// The system reports thousandths of 80 nits: 1000 is 80 nits and 2500 is 2500 * 80 / 1000
		// = 200. The multiplication comes first because the integer division drops the remainder.
		if (DisplayConfigGetDeviceInfo(&level.header) == ERROR_SUCCESS)
			nits = (uint32_t)(level.SDRWhiteLevel * 80 / 1000);
	}
	return nits;
}

// Fills target for the first active path that starts at the device. Later matches are not tried,
// even when the query on the first one fails.
static bool get_monitor_target_name(const wchar_t *device, DISPLAYCONFIG_TARGET_DEVICE_NAME *target)
{
	std::vector<DISPLAYCONFIG_PATH_INFO> paths;
	std::vector<DISPLAYCONFIG_MODE_INFO> modes;
	if (!query_active_paths(paths, modes))
		return false;
	for (const DISPLAYCONFIG_PATH_INFO &path : paths) {
		LONG status;
		if (!source_name_matches(path, device, &status))
			continue;
		target->header.type = DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME;
		target->header.size = sizeof(*target);
		target->header.adapterId = path.sourceInfo.adapterId;
		target->header.id = path.targetInfo.id;
		return DisplayConfigGetDeviceInfo(&target->header) == ERROR_SUCCESS;
	}
	return false;
}

// ---------------------------------------------------------------------------
// Adapter and monitor logging

static std::string to_utf8(const wchar_t *text, size_t max_bytes = 512)
{
	// The buffer starts as zeros, so a conversion that writes nothing yields an empty string.
	std::vector<char> buf(max_bytes, 0);
	os_wcs_to_utf8(text, 0, buf.data(), buf.size());
	return std::string(buf.data());
}

typedef HRESULT(WINAPI *get_dpi_for_monitor_fn)(HMONITOR, int, UINT *, UINT *);

// Logs one block for each output of the adapter. Values start from defaults, and a query that
// fails leaves them in place, so an output is still logged when details are missing; it is skipped
// only when its basic description cannot be read.
static void log_adapter_monitors(IDXGIAdapter1 *adapter)
{
	com_ptr<IDXGIOutput> output;
	for (UINT i = 0; adapter->EnumOutputs(i, output.put()) == S_OK; ++i) {
		DXGI_OUTPUT_DESC desc;
		if (FAILED(output->GetDesc(&desc)))
			continue;

		std::string id, alt_id;
		MONITORINFOEXA info_a = {};
		info_a.cbSize = sizeof(info_a);
		if (GetMonitorInfoA(desc.Monitor, &info_a)) {
			alt_id = info_a.szDevice;
			DISPLAY_DEVICEA device = {};
			device.cb = sizeof(device);
			// With this flag DeviceID holds the monitor's interface path instead of its hardware
			// id.
			if (EnumDisplayDevicesA(info_a.szDevice, 0, &device, EDD_GET_DEVICE_INTERFACE_NAME))
				id = device.DeviceID;
		}

		std::string friendly_name;
		unsigned refresh = 0;
		MONITORINFOEXW info_w = {};
		info_w.cbSize = sizeof(info_w);
		if (GetMonitorInfoW(desc.Monitor, &info_w)) {
			DISPLAYCONFIG_TARGET_DEVICE_NAME target = {};
			if (get_monitor_target_name(info_w.szDevice, &target))
				friendly_name = to_utf8(target.monitorFriendlyDeviceName);
			DEVMODEW mode = {};
			mode.dmSize = sizeof(mode);
			if (EnumDisplaySettingsW(info_w.szDevice, ENUM_CURRENT_SETTINGS, &mode))
				refresh = mode.dmDisplayFrequency;
		}

		UINT bits_per_color = 8;
		DXGI_COLOR_SPACE_TYPE type = DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709;
		FLOAT primaries[4][2] = {};
		double gamut_size = 0.;
		FLOAT min_luminance = 0.f, max_luminance = 0.f, max_full_frame_luminance = 0.f;
		com_ptr<IDXGIOutput6> output6;
		// IDXGIOutput6 is missing on older Windows 10 releases and before. The output is then
		// logged as 8-bit sRGB with zero primaries and zero luminance.
		if (SUCCEEDED(com_query(output.get(), output6))) {
			DXGI_OUTPUT_DESC1 desc1;
			const HRESULT hr = output6->GetDesc1(&desc1);
			if (SUCCEEDED(hr)) {
				bits_per_color = desc1.BitsPerColor;
				type = desc1.ColorSpace;
				memcpy(primaries[0], desc1.RedPrimary, sizeof(desc1.RedPrimary));
				memcpy(primaries[1], desc1.GreenPrimary, sizeof(desc1.GreenPrimary));
				memcpy(primaries[2], desc1.BluePrimary, sizeof(desc1.BluePrimary));
				memcpy(primaries[3], desc1.WhitePoint, sizeof(desc1.WhitePoint));
				min_luminance = desc1.MinLuminance;
				max_luminance = desc1.MaxLuminance;
				max_full_frame_luminance = desc1.MaxFullFrameLuminance;
			} else {
				blog(LOG_WARNING, "IDXGIOutput6::GetDesc1 failed: 0x%08lX", (unsigned long)hr);
			}
		}
		const double rx = primaries[0][0], ry = primaries[0][1];
		const double gx = primaries[1][0], gy = primaries[1][1];
		const double bx = primaries[2][0], by = primaries[2][1];
		// Twice the area of the triangle spanned by the three primaries. For Rec. 709, with red
		// (0.64, 0.33), green (0.30, 0.60) and blue (0.15, 0.06), it is -0.081 + 0.3456 - 0.0405 =
		// 0.2241, the divisor used below, so such a monitor logs 709=1.0.
		gamut_size = (by - ry) * gx + (gy - by) * rx + (ry - gy) * bx;

		const char *space = "Unknown";
		if (type == DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709)
			space = "RGB_FULL_G22_NONE_P709";
		else if (type == DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020)
			space = "RGB_FULL_G2084_NONE_P2020";
		else
			blog(LOG_WARNING, "Unexpected DXGI_COLOR_SPACE_TYPE: %u", (unsigned)type);

		UINT dpi = 0;
		unsigned scale = 100;
		// Looked up on the first output and kept for the rest. If the function is missing, dpi is
		// logged as 0 and the scale as 100.
		static get_dpi_for_monitor_fn get_dpi = [] {
			HMODULE shcore = LoadLibraryW(L"shcore.dll");
			return shcore ? (get_dpi_for_monitor_fn)(void *)GetProcAddress(shcore, "GetDpiForMonitor")
				      : nullptr;
		}();
		UINT dpi_x, dpi_y;
		if (get_dpi && SUCCEEDED(get_dpi(desc.Monitor, 0 /* effective */, &dpi_x, &dpi_y))) {
			dpi = dpi_x;
			// 96 dpi is 100 percent, so 144 dpi gives 144 * 100 / 96 = 150.
			scale = (unsigned)(int)((float)dpi * 100.0f / 96.0f);
		}

		const unsigned long sdr_white = get_sdr_white_level(desc.Monitor);
		const RECT &r = desc.DesktopCoordinates;
		blog(LOG_INFO,
		     "\t  output %u:\n"
		     "\t    name=%s\n"
		     "\t    pos={%d, %d}\n"
		     "\t    size={%d, %d}\n"
		     "\t    attached=%s\n"
		     "\t    refresh=%u\n"
		     "\t    bits_per_color=%u\n"
		     "\t    space=%s\n"
		     "\t    primaries=[r=(%f, %f), g=(%f, %f), b=(%f, %f), wp=(%f, %f)]\n"
		     "\t    relative_gamut_area=[709=%f, P3=%f, 2020=%f]\n"
		     "\t    sdr_white_nits=%lu\n"
		     "\t    nit_range=[min=%f, max=%f, max_full_frame=%f]\n"
		     "\t    dpi=%u (%u%%)\n"
		     "\t    id=%s\n"
		     "\t    alt_id=%s",
		     i, friendly_name.c_str(), (int)r.left, (int)r.top, (int)(r.right - r.left),
		     (int)(r.bottom - r.top), desc.AttachedToDesktop ? "true" : "false", refresh, bits_per_color,
		     space, primaries[0][0], primaries[0][1], primaries[1][0], primaries[1][1], primaries[2][0],
		     primaries[2][1], primaries[3][0], primaries[3][1], gamut_size / 0.2241, gamut_size / 0.304,
		     gamut_size / 0.423733, sdr_white, min_luminance, max_luminance, max_full_frame_luminance, dpi,
		     scale, id.c_str(), alt_id.c_str());
	}
}

// Logs the adapters with their memory, driver version and monitors. A factory that cannot be
// created throws HRError, which ends device_create before a device is attempted.
static void log_d3d_adapters()
{
	blog(LOG_INFO, "Available Video Adapters: ");

	com_ptr<IDXGIFactory1> factory;
	HRESULT hr = CreateDXGIFactory1(__uuidof(IDXGIFactory1), (void **)factory.put());
	if (FAILED(hr))
		throw HRError("Failed to create DXGIFactory", hr);

	com_ptr<IDXGIAdapter1> adapter;
	// The index still counts adapters that are skipped, so the logged number is the one
	// device_create and InitAdapter expect.
	for (UINT i = 0; factory->EnumAdapters1(i, adapter.put()) == S_OK; ++i) {
		DXGI_ADAPTER_DESC desc;
		if (FAILED(adapter->GetDesc(&desc)) || is_basic_render_driver(desc))
			continue;

		blog(LOG_INFO, "\tAdapter %u: %s", i, to_utf8(desc.Description).c_str());
		blog(LOG_INFO, "\t  Dedicated VRAM: %" PRIu64 " (%.01f GiB)", (uint64_t)desc.DedicatedVideoMemory,
		     (double)desc.DedicatedVideoMemory / (1024.0 * 1024.0 * 1024.0));
		blog(LOG_INFO, "\t  Shared VRAM:    %" PRIu64 " (%.01f GiB)", (uint64_t)desc.SharedSystemMemory,
		     (double)desc.SharedSystemMemory / (1024.0 * 1024.0 * 1024.0));
		blog(LOG_INFO, "\t  PCI ID:         %x:%.4x", desc.VendorId, desc.DeviceId);

		hags_status status;
		if (get_adapter_hags_status(&desc, &status))
			blog(LOG_INFO, "\t  HAGS Status:    %s", hags_status_text(status).c_str());
		else
			blog(LOG_WARNING, "\t  HAGS Status:    Unknown");

		LARGE_INTEGER umd;
		hr = adapter->CheckInterfaceSupport(__uuidof(IDXGIDevice), &umd);
		if (SUCCEEDED(hr)) {
			const uint64_t v = (uint64_t)umd.QuadPart;
			blog(LOG_INFO, "\t  Driver Version: %hu.%hu.%hu.%hu", (unsigned short)(v >> 48),
			     (unsigned short)(v >> 32), (unsigned short)(v >> 16), (unsigned short)v);
		} else {
			blog(LOG_INFO, "\t  Driver Version: Unknown (0x%X)", (unsigned)hr);
		}

		log_adapter_monitors(adapter.get());
	}
}

// ---------------------------------------------------------------------------
// The device

void gs_device::InitFactory()
{
	factory.reset();
	const HRESULT hr = CreateDXGIFactory1(__uuidof(IDXGIFactory1), (void **)factory.put());
	if (FAILED(hr))
		throw UnsupportedHWError("Failed to create DXGIFactory", hr);
}

// Needs a factory from InitFactory. An index past the last adapter ends here too and is reported
// as unsupported hardware.
void gs_device::InitAdapter(uint32_t adapterIdx)
{
	adapter.reset();
	const HRESULT hr = factory->EnumAdapters1(adapterIdx, adapter.put());
	if (FAILED(hr))
		throw UnsupportedHWError("Failed to enumerate DXGIAdapter", hr);
}

static bool increase_maximum_frame_latency(ID3D11Device *device)
{
	com_ptr<IDXGIDevice1> dxgiDevice;
	if (FAILED(com_query(device, dxgiDevice))) {
		blog(LOG_DEBUG, "%s: Failed to get IDXGIDevice1", "increase_maximum_frame_latency");
		return false;
	}
	// 16 is the highest value DXGI accepts. It is the number of frames that may be queued before
	// presenting blocks; a refusal is logged and the device is used as it is.
	if (FAILED(dxgiDevice->SetMaximumFrameLatency(16))) {
		blog(LOG_DEBUG, "%s: SetMaximumFrameLatency failed", "increase_maximum_frame_latency");
		return false;
	}
	blog(LOG_INFO, "DXGI increase maximum frame latency success");
	return true;
}

// Both uses are required, since the planes are drawn into as well as stored. A format the device
// does not know makes the query fail and counts as unsupported.
static bool format_supported(ID3D11Device *device, DXGI_FORMAT format)
{
	UINT support = 0;
	if (FAILED(device->CheckFormatSupport(format, &support)))
		return false;
	return (support & D3D11_FORMAT_SUPPORT_TEXTURE2D) && (support & D3D11_FORMAT_SUPPORT_RENDER_TARGET);
}

// Creates the Direct3D device and context on the adapter chosen by InitAdapter, then fills in the
// capability flags. Failing to create the device throws; the optional steps after it log at most
// and carry on.
void gs_device::InitDevice(uint32_t adapterIdx)
{
	adpIdx = adapterIdx;

	std::string adapterName = "<unknown>";
	DXGI_ADAPTER_DESC desc = {};
	if (SUCCEEDED(adapter->GetDesc(&desc)))
		adapterName = to_utf8(desc.Description);
	blog(LOG_INFO, "Loading up D3D11 on adapter %s (%" PRIu32 ")", adapterName.c_str(), adapterIdx);

	LARGE_INTEGER umd = {};
	// The driver version is read here but judged at the very end, for fast clears.
	const HRESULT umdResult = adapter->CheckInterfaceSupport(__uuidof(IDXGIDevice), &umd);

	context.reset();
	device.reset();
	D3D_FEATURE_LEVEL levelUsed = D3D_FEATURE_LEVEL_10_0;
	// When an adapter is passed, the driver type has to be unknown; naming a hardware type with it
	// makes the call fail.
	const HRESULT hr = D3D11CreateDevice(adapter.get(), D3D_DRIVER_TYPE_UNKNOWN, NULL,
					     D3D11_CREATE_DEVICE_BGRA_SUPPORT, feature_levels,
					     sizeof(feature_levels) / sizeof(feature_levels[0]), D3D11_SDK_VERSION,
					     device.put(), &levelUsed, context.put());
	if (FAILED(hr))
		throw UnsupportedHWError("Failed to create device", hr);

	blog(LOG_INFO, "D3D11 loaded successfully, feature level used: %x", (unsigned)levelUsed);

	if (!increase_maximum_frame_latency(device.get()))
		blog(LOG_INFO, "DXGI increase maximum frame latency failed");

	hags_status hags;
	if (get_adapter_hags_status(&desc, &hags) && hags.enabled)
		blog(LOG_WARNING, "Hardware-Accelerated GPU Scheduling enabled on adapter!");

	// Both are cleared before the checks, so the early returns below leave NV12 and P010 off.
	nv12Supported = false;
	p010Supported = false;
	if (is_basic_render_driver(desc))
		return;

	com_ptr<ID3D11Device1> d3d11_1;
	if (FAILED(com_query(device.get(), d3d11_1)))
		return;

	D3D11_FEATURE_DATA_D3D11_OPTIONS opts = {};
	// The record is 14 BOOLs of 4 bytes. Direct3D rejects the query if the size differs from what
	// it expects, so a header with another layout should stop the build.
	static_assert(sizeof(opts) == 56, "options record");
	if (FAILED(d3d11_1->CheckFeatureSupport(D3D11_FEATURE_D3D11_OPTIONS, &opts, sizeof(opts))) ||
	    !opts.ExtendedResourceSharing)
		return;

	// The drawing test comes second because it needs an NV12 texture, which can be created only
	// where the format is supported. P010 is considered only once NV12 has passed.
	if (format_supported(device.get(), DXGI_FORMAT_NV12) && !HasBadNV12Output()) {
		nv12Supported = true;
		p010Supported = format_supported(device.get(), DXGI_FORMAT_P010);
	}

	// Adapters with another vendor id count as able without a version check. If the version could
	// not be read, 0 is passed, which fails the test.
	fastClearSupported = desc.VendorId != 0x10DE ||
			     nvidia_driver_fast_clear(SUCCEEDED(umdResult) ? (uint64_t)umd.QuadPart : 0);
}

// Draws full white into both planes of a small NV12 texture, copies it to a staging surface and
// looks at the first chroma byte. A zero there means the draw to the chroma plane was lost. Errors
// are caught around the whole body and answer false, so a test that cannot run does not switch
// NV12 off.
bool gs_device::HasBadNV12Output()
try {
	// The corners are already in clip space from -1 to 1, so the shader needs no matrix and the
	// test does not depend on the device's projection.
	const char *vs_text =
		"struct VertInOut { \tfloat4 pos : POSITION; }; VertInOut main(VertInOut vert_in) { \tVertInOut vert_out; \tvert_out.pos = float4(vert_in.pos.xyz, 1.0); \treturn vert_out; } ";
	const char *y_text =
		"struct VertInOut { \tfloat4 pos : POSITION; }; float main(VertInOut vert_in) : TARGET { \treturn 1.0; }";
	const char *uv_text =
		"struct VertInOut { \tfloat4 pos : POSITION; }; float2 main(VertInOut vert_in) : TARGET { \treturn float2(1.0, 1.0); }";

	gs_texture_2d nv12_y(this, 128, 128, GS_FMT_R8, 1, nullptr, GS_TEX_RENDER_TARGET | GS_TEX_SHARED_ALT,
			     GS_TEXTURE_2D, false, true);
	// A second target on the same texture, this one for the chroma plane. It is declared after
	// nv12_y and therefore destroyed before it.
	gs_texture_2d nv12_uv(this, nv12_y.texture.get(), GS_TEX_RENDER_TARGET | GS_TEX_SHARED_ALT);
	gs_vertex_shader nv12_vs(this, vs_text, "");
	gs_pixel_shader nv12_y_ps(this, y_text, "");
	gs_pixel_shader nv12_uv_ps(this, uv_text, "");
	gs_stage_surface nv12_stage(this, 128, 128, false);

	gs_vertex_data *vbd = (gs_vertex_data *)bzalloc(sizeof(gs_vertex_data));
	vbd->num = 4;
	vbd->points = (vec3 *)bzalloc(sizeof(vec3) * 4);
	const float corners[4][2] = {{-1.f, -1.f}, {-1.f, 1.f}, {1.f, -1.f}, {1.f, 1.f}};
	for (int i = 0; i < 4; i++) {
		vbd->points[i].x = corners[i][0];
		vbd->points[i].y = corners[i][1];
	}
	// From here buf owns vbd and frees it at the end of the scope, also when a later step throws.
	gs_vertex_buffer buf(this, vbd, 0);

	device_load_vertexbuffer(this, &buf);
	device_load_vertexshader(this, &nv12_vs);

	context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
	device_set_viewport(this, 0, 0, 128, 128);
	device_set_cull_mode(this, GS_NEITHER);
	device_enable_depth_test(this, false);
	device_enable_blending(this, false);
	// Needs both the vertex buffer and the shader loaded, because the shader decides which streams
	// are bound.
	LoadVertexBufferData();

	device_set_render_target(this, &nv12_y, nullptr);
	device_load_pixelshader(this, &nv12_y_ps);
	// The draw goes straight to the context, so the state recorded by the device_ calls above has
	// to be applied by hand first. Without these four calls the draw would use whatever was bound
	// before.
	UpdateBlendState();
	UpdateRasterState();
	UpdateZStencilState();
	FlushOutputViews();
	context->Draw(4, 0);

	// The chroma plane has half the width and height of the 128 by 128 luma plane.
	device_set_viewport(this, 0, 0, 64, 64);
	device_set_render_target(this, &nv12_uv, nullptr);
	device_load_pixelshader(this, &nv12_uv_ps);
	UpdateBlendState();
	UpdateRasterState();
	UpdateZStencilState();
	FlushOutputViews();
	context->Draw(4, 0);

	// Unloads the local objects from the device, as they are destroyed when this function returns,
	// and unbinds the target before its texture is copied.
	device_load_pixelshader(this, nullptr);
	device_load_vertexbuffer(this, nullptr);
	device_load_vertexshader(this, nullptr);
	device_set_render_target(this, nullptr, nullptr);

	device_stage_texture(this, &nv12_stage, &nv12_y);

	D3D11_MAPPED_SUBRESOURCE map;
	if (FAILED(context->Map(nv12_stage.texture.get(), 0, D3D11_MAP_READ, 0, &map)))
		throw "Could not map surface";
	// NV12 stores 128 rows of luma followed by the chroma rows, so chroma starts at RowPitch *
	// 128; with a pitch of 256 that is byte 32768. The row pitch must be used, since it can be
	// larger than 128. A correct draw of 1.0 leaves 255 here.
	const uint8_t first_chroma = ((const uint8_t *)map.pData)[map.RowPitch * 128];
	context->Unmap(nv12_stage.texture.get(), 0);

	// The buffer is about to go: the device must not keep pointing at it.
	if (lastVertexBuffer == &buf)
		lastVertexBuffer = nullptr;
	// The shader is a local as well, so the same holds for this pointer.
	if (lastVertexShader == &nv12_vs)
		lastVertexShader = nullptr;

	const bool bad = first_chroma == 0;
	if (bad)
		blog(LOG_WARNING, "Bad NV12 texture handling detected!  Disabling NV12 texture support.");
	return bad;
} catch (const HRError &error) {
	blog(LOG_WARNING, "HasBadNV12Output failed: %s (%08lX)", error.str, (unsigned long)error.hr);
	return false;
} catch (const char *error) {
	blog(LOG_WARNING, "HasBadNV12Output failed: %s", error);
	return false;
}

gs_device::gs_device(uint32_t adapterIdx)
{
	// The matrices get defined values before InitDevice, which already draws with this object
	// while its constructor is still running.
	engine_matrix4_identity(&curProjMatrix);
	engine_matrix4_identity(&curViewMatrix);
	engine_matrix4_identity(&curViewProjMatrix);

	// The order is fixed: the adapter comes from the factory and the device from the adapter. If
	// one of them throws, the destructor does not run, and the smart pointer members release what
	// was already created.
	InitFactory();
	InitAdapter(adapterIdx);
	InitDevice(adapterIdx);
	device_set_render_target(this, nullptr, nullptr);
}

gs_device::~gs_device()
{
	// The context holds references to whatever is bound. Clearing its state drops them before the
	// members are released.
	if (context)
		context->ClearState();
}

// Finds the monitor among the outputs of every adapter, not just the one this device runs on, and
// remembers the answer by monitor handle, because the search and the white level query are slow to
// repeat.
gs_monitor_color_info gs_device::GetMonitorColorInfo(HMONITOR hMonitor)
{
	// A factory keeps the view of adapters and outputs it was created with. Once that is outdated,
	// a new one is needed to see the change, and remembered answers may be wrong, so they are
	// dropped too.
	if (!factory->IsCurrent()) {
		InitFactory();
		monitor_to_hdr.clear();
	}

	for (const auto &pair : monitor_to_hdr)
		if (pair.first == hMonitor)
			return pair.second;

	com_ptr<IDXGIAdapter> adapter_i;
	for (UINT a = 0; factory->EnumAdapters(a, adapter_i.put()) == S_OK; ++a) {
		com_ptr<IDXGIOutput> output;
		for (UINT o = 0; adapter_i->EnumOutputs(o, output.put()) == S_OK; ++o) {
			com_ptr<IDXGIOutput6> output6;
			if (FAILED(com_query(output.get(), output6)))
				continue;
			DXGI_OUTPUT_DESC1 desc1;
			if (FAILED(output6->GetDesc1(&desc1)) || desc1.Monitor != hMonitor)
				continue;
			gs_monitor_color_info info;
			// PQ transfer with Rec. 2020 primaries is the color space Windows reports for an
			// output in HDR mode.
			info.hdr = desc1.ColorSpace == DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020;
			info.bits_per_color = desc1.BitsPerColor;
			info.sdr_white_nits = get_sdr_white_level(hMonitor);
			monitor_to_hdr.emplace_back(hMonitor, info);
			return info;
		}
	}

	// Nothing matched, so plain SDR is assumed: 8 bits and 80 nits. This answer is not stored, and
	// the next call searches again.
	return gs_monitor_color_info{false, 8, 80};
}

// device may be null. The extra line is written for a removed device because the first code only
// says that it is gone, while the reason tells a hang from a driver reset or update.
void log_hr_error(const char *func, const HRError &error, gs_device_t *device)
{
	blog(LOG_ERROR, "%s (D3D11): %s (%08lX)", func, error.str, (unsigned long)error.hr);
	if (error.hr == DXGI_ERROR_DEVICE_REMOVED && device && device->device)
		blog(LOG_ERROR, "  Device Removed Reason: %08lX",
		     (unsigned long)device->device->GetDeviceRemovedReason());
}

// ---------------------------------------------------------------------------
// Exports

D3D11_EXPORT int device_create(gs_device_t **p_device, uint32_t adapter)
{
	// Stays null when the constructor throws, so the caller receives a null device together with
	// the error code.
	gs_device *device = nullptr;
	int errorcode = GS_RESULT_OK;

	try {
		blog(LOG_INFO, "---------------------------------");
		blog(LOG_INFO, "Initializing D3D11...");
		log_d3d_adapters();

		// The folder is made before the device because the NV12 test in its constructor already
		// creates shaders. If it cannot be made, creation goes on with a warning.
		char *path = shader_cache_folder();
		if (os_mkdirs(path) == MKDIR_ERROR)
			blog(LOG_WARNING, "Failed to create shader cache directory, cache may not be available.");
		bfree(path);

		device = new gs_device(adapter);
	} catch (const UnsupportedHWError &error) {
		blog(LOG_ERROR, "device_create (D3D11): %s (%08lX)", error.str, (unsigned long)error.hr);
		errorcode = GS_RESULT_UNSUPPORTED;
	} catch (const HRError &error) {
		blog(LOG_ERROR, "device_create (D3D11): %s (%08lX)", error.str, (unsigned long)error.hr);
		errorcode = GS_RESULT_FAILED;
	} catch (const char *error) {
		blog(LOG_ERROR, "device_create (D3D11): %s", error);
		errorcode = GS_RESULT_FAILED;
	}

	*p_device = device;
	return errorcode;
}

D3D11_EXPORT void device_destroy(gs_device_t *device)
{
	delete device;
}

// Calls back once per adapter with its name and DXGI index, the number device_create takes. The
// name is a temporary, valid only during the callback, so it must be copied to be kept. The result
// is false only when the factory cannot be created.
D3D11_EXPORT bool device_enum_adapters(gs_device_t *device, bool (*callback)(void *param, const char *name, uint32_t id),
				       void *param)
{
	(void)device;
	try {
		com_ptr<IDXGIFactory1> factory;
		const HRESULT hr = CreateDXGIFactory1(__uuidof(IDXGIFactory1), (void **)factory.put());
		if (FAILED(hr))
			throw HRError("Failed to create DXGIFactory", hr);

		com_ptr<IDXGIAdapter1> adapter;
		for (UINT i = 0; factory->EnumAdapters1(i, adapter.put()) == S_OK; ++i) {
			DXGI_ADAPTER_DESC desc;
			if (FAILED(adapter->GetDesc(&desc)) || is_basic_render_driver(desc))
				continue;
			// A callback that returns false ends the listing early, which still counts as success.
			if (!callback(param, to_utf8(desc.Description).c_str(), i))
				break;
		}
		return true;
	} catch (const HRError &error) {
		blog(LOG_WARNING, "Failed enumerating devices: %s (%08lX)", error.str, (unsigned long)error.hr);
		return false;
	}
}

// Counts the adapters device_enum_adapters would offer; 0 also stands for a failed factory. The
// count is not a bound for ids: with the software adapter at index 1 of three, it is 2 while the
// ids are 0 and 2.
D3D11_EXPORT uint32_t gs_get_adapter_count(void)
{
	com_ptr<IDXGIFactory1> factory;
	if (FAILED(CreateDXGIFactory1(__uuidof(IDXGIFactory1), (void **)factory.put())))
		return 0;
	uint32_t count = 0;
	com_ptr<IDXGIAdapter1> adapter;
	for (UINT i = 0; factory->EnumAdapters1(i, adapter.put()) == S_OK; ++i) {
		DXGI_ADAPTER_DESC desc;
		if (SUCCEEDED(adapter->GetDesc(&desc)) && !is_basic_render_driver(desc))
			count++;
	}
	return count;
}

// monitor is an HMONITOR passed as a plain pointer. The call can replace the device's factory and
// its remembered monitor answers, so it is not a pure read. An unknown monitor gives false.
D3D11_EXPORT bool device_is_monitor_hdr(gs_device_t *device, void *monitor)
{
	return device->GetMonitorColorInfo((HMONITOR)monitor).hdr;
}
