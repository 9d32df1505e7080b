// The camera source's settings: device ids as text, the choice of size, frame interval and
// format against the device's capabilities, buffering, and the settings form whose
// callbacks keep the resolution, frame-rate and format lists consistent.

#include "dshow-input.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <string>

#include "foundation/base.h"
#include "foundation/dstr.h"
#include "win-devcap.h"

namespace {

// Converts in two passes: the first call only measures, the second writes into a string of that
// size. The length is passed explicitly, so no terminator is counted and the result holds just the
// text.
std::wstring utf8_to_wide(const std::string &text)
{
	// MultiByteToWideChar treats a zero length as an error, so empty input is answered before the
	// call.
	if (text.empty())
		return std::wstring();
	const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), (int)text.size(), nullptr, 0);
	std::wstring out((size_t)n, L'\0');
	MultiByteToWideChar(CP_UTF8, 0, text.c_str(), (int)text.size(), &out[0], n);
	return out;
}

// Replaces in place from left to right and resumes after the inserted text. Turning "#" into "#22"
// would otherwise find its own "#" again and never end. The pattern must not be empty.
void replace_all(std::string &text, const char *from, const char *to)
{
	const size_t from_len = strlen(from), to_len = strlen(to);
	for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to_len))
		text.replace(at, from_len, to);
}

// Lowers copies of both strings, so callers may write the part in any case. It is a substring
// test: a device name with extra text around the part still matches.
bool contains_ignoring_case(const std::wstring &text, const wchar_t *part)
{
	std::wstring lower = text, lower_part = part;
	std::transform(lower.begin(), lower.end(), lower.begin(), ::towlower);
	std::transform(lower_part.begin(), lower_part.end(), lower_part.begin(), ::towlower);
	return lower.find(lower_part) != std::wstring::npos;
}

// Gives the interval nearest to the wanted one that the capability offers. With a range of 333333
// to 2000000, a wanted 166666 becomes 333333 and a wanted 400000 stays as it is.
long long cap_clamp_interval(const DShow::VideoInfo &cap, long long interval)
{
	return std::min(std::max(interval, cap.minInterval), cap.maxInterval);
}

long long distance(long long a, long long b) { return a > b ? a - b : b - a; }

// Name and path must both match exactly. The result points into the given vector, so it is valid
// only while that vector lives and is not changed; null means no such device.
const DShow::VideoDevice *find_device(const std::vector<DShow::VideoDevice> &devices, const DShow::DeviceId &id)
{
	for (const DShow::VideoDevice &device : devices)
		if (device.name == id.name && device.path == id.path)
			return &device;
	return nullptr;
}

} // namespace

/* ------------------------------------------------------------------------- */
/* Device ids, names and capability matching */

const FrameRateRow FrameRateTable[23] = {
	{"360", 27777},	  {"240", 41666},    {"144", 69444},	     {"120", 83333},   {"119.88 NTSC", 83416},
	{"100", 100000},  {"60", 166666},    {"59.94 NTSC", 166833}, {"50", 200000},   {"48 film", 208541},
	{"40", 250000},	  {"30", 333333},    {"29.97 NTSC", 333666}, {"25", 400000},   {"24 film", 417083},
	{"20", 500000},	  {"15", 666666},    {"10", 1000000},	     {"5", 2000000},   {"4", 2500000},
	{"3", 3333333},	  {"2", 5000000},    {"1", 10000000},
};

// GetFormatName searches this table by its format field and passes the second field to module_text
// as a lookup key, so a row's position carries no meaning there.
const FormatRow FormatTable[15] = {
	{VideoFormat::Any, "VideoFormat.Any"}, {VideoFormat::ARGB, "ARGB"}, {VideoFormat::XRGB, "XRGB"},
	{VideoFormat::I420, "I420"},	       {VideoFormat::NV12, "NV12"}, {VideoFormat::YV12, "YV12"},
	{VideoFormat::Y800, "Y800"},	       {VideoFormat::P010, "P010"}, {VideoFormat::YVYU, "YVYU"},
	{VideoFormat::YUY2, "YUY2"},	       {VideoFormat::UYVY, "UYVY"}, {VideoFormat::HDYC, "HDYC"},
	{VideoFormat::MJPEG, "MJPEG"},	       {VideoFormat::H264, "H264"}, {VideoFormat::HEVC, "HEVC"},
};

// The reverse of utf8_to_wide, with the same measure-then-write scheme and the same early return
// for empty text.
std::string WideToUtf8(const std::wstring &text)
{
	if (text.empty())
		return std::string();
	const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), (int)text.size(), nullptr, 0, nullptr, nullptr);
	std::string out((size_t)n, '\0');
	WideCharToMultiByte(CP_UTF8, 0, text.c_str(), (int)text.size(), &out[0], n, nullptr, nullptr);
	return out;
}

// Both ends of each range count, so a capability whose minimum equals its maximum covers exactly
// one size.
bool CapCoversSize(const DShow::VideoInfo &cap, int width, int height)
{
	return cap.minWidth <= width && width <= cap.maxWidth && cap.minHeight <= height && height <= cap.maxHeight;
}

// Intervals are in units of 100 ns, so 10000000 is one second. The special values -1 (follow the
// engine) and 0 (highest rate) name no concrete interval and fit every capability.
bool CapCoversInterval(const DShow::VideoInfo &cap, long long interval)
{
	if (interval == -1 || interval == 0)
		return true;
	// The slack of 20 units absorbs rounding: a capability fixed at 333333 also accepts 333334,
	// but still refuses 333666, the 29.97 rate.
	return cap.minInterval - 20 <= interval && interval <= cap.maxInterval + 20;
}

// Any acts as a wildcard on either side, whether the user left the format open or the capability
// does.
bool FormatCompatible(VideoFormat wanted, const DShow::VideoInfo &cap)
{
	return wanted == VideoFormat::Any || cap.format == VideoFormat::Any || wanted == cap.format;
}

// Joins name and path with a colon, so colons inside either part have to be escaped first. The
// result is what DecodeDeviceId reads back: name "Cam:1" with path "a#b" becomes "Cam#3A1:a#22b".
std::string EncodeDeviceId(const DShow::DeviceId &id)
{
	std::string name = WideToUtf8(id.name), path = WideToUtf8(id.path);
	for (std::string *part : {&name, &path}) {
		// "#" goes first because the colon's escape contains one; in the other order "#3A" would
		// itself be turned into "#223A".
		replace_all(*part, "#", "#22");
		replace_all(*part, ":", "#3A");
	}
	return name + ":" + path;
}

// Returns false for null, empty or colon-free text and leaves the output untouched then. Escaped
// parts hold no colon, so the first one found is the separator.
bool DecodeDeviceId(DShow::DeviceId &out, const char *text)
{
	if (!text || !*text)
		return false;
	const char *colon = strchr(text, ':');
	if (!colon)
		return false;
	std::string name(text, colon), path(colon + 1);
	for (std::string *part : {&name, &path}) {
		// Undoes the escapes in reverse order. A literal "#3A" is stored as "#223A"; restoring
		// "#22" first would produce "#3A" and then wrongly a colon.
		replace_all(*part, "#3A", ":");
		replace_all(*part, "#22", "#");
	}
	out.name = utf8_to_wide(name);
	out.path = utf8_to_wide(path);
	return true;
}

// Only exact intervals get a table label: 333333 gives "30". Any other value is computed, so
// 180000 gives "55.555556".
const char *GetFPSName(long long interval)
{
	if (interval == -1)
		return module_text("FPS.Matching");
	if (interval == 0)
		return module_text("FPS.Highest");
	for (const FrameRateRow &rate : FrameRateTable)
		if (rate.interval == interval)
			return rate.label;
	// The buffer is reused by later calls on the same thread, so a caller that needs the text
	// longer must copy it.
	static thread_local char text[64];
	snprintf(text, sizeof(text), "%f", 10000000.0 / (double)interval);
	return text;
}

std::string GetFormatName(VideoFormat format)
{
	for (const FormatRow &row : FormatTable)
		if (row.format == format)
			return module_text(row.key);
	std::string text = module_text("VideoFormat.Unknown");
	// The text for an unlisted format carries the placeholder %1, which takes the numeric format
	// value.
	replace_all(text, "%1", std::to_string((int)format).c_str());
	return text;
}

// Multiplies before dividing, in 64 bits, to keep precision: 30000/1001 fps gives 1001 * 10000000
// / 30000 = 333666, the table's 29.97 entry. Without video info or with a zero rate it returns 0,
// which later matching treats as the highest rate.
long long EngineFrameInterval()
{
	kiv_video_info info = {};
	if (!kiv_get_video_info(&info) || !info.fps_num)
		return 0;
	return (long long)info.fps_den * 10000000 / info.fps_num;
}

bool DeviceHasSize(const DShow::VideoDevice &device, int width, int height)
{
	for (const DShow::VideoInfo &cap : device.caps)
		if (CapCoversSize(cap, width, height))
			return true;
	return false;
}

// Reports three things at once: the return value says an interval fits as asked, formatSeen that
// size and format fit at some interval, and bestInterval the nearest interval on offer. The caller
// sets the starting values; neither output is reset here.
bool MatchCaps(const DShow::VideoDevice &device, int width, int height, VideoFormat format, long long interval,
	       bool &formatSeen, long long &bestInterval)
{
	bool matched = false;
	for (const DShow::VideoInfo &cap : device.caps) {
		if (!CapCoversSize(cap, width, height))
			continue;
		if (!FormatCompatible(format, cap))
			continue;
		formatSeen = true;
		// A wanted 0 clamps to each capability's shortest interval, so the smallest of these, the
		// fastest rate, wins. On a tie the earlier capability is kept.
		const long long clamped = cap_clamp_interval(cap, interval);
		if (distance(clamped, interval) < distance(bestInterval, interval))
			bestInterval = clamped;
		if (CapCoversInterval(cap, interval))
			matched = true;
	}
	return matched;
}

// A capability is a range, but only its smallest and largest sizes are offered. The list is built
// with widths ascending and then reversed, so the widest sizes come first.
std::vector<std::pair<int, int>> DeviceResolutions(const DShow::VideoDevice &device)
{
	std::vector<std::pair<int, int>> sizes;
	auto insert = [&](int width, int height) {
		int h0 = 0;
		size_t at = 0;
		for (; at < sizes.size(); at++) {
			const std::pair<int, int> &entry = sizes[at];
			if (entry.first > width)
				break;
			if (entry.first == width) {
				if (entry.second == height)
					return;
				if (!h0)
					h0 = entry.second;
				else if (entry.second > h0)
					break;
			}
		}
		sizes.insert(sizes.begin() + (ptrdiff_t)at, {width, height});
	};
	for (const DShow::VideoInfo &cap : device.caps) {
		insert(cap.minWidth, cap.minHeight);
		insert(cap.maxWidth, cap.maxHeight);
	}
	std::reverse(sizes.begin(), sizes.end());
	return sizes;
}

// A setting of 1 forces buffering on and any other nonzero value forces it off. Only 0 decides
// automatically, by formats numbered above MJPEG or by device name, so the enum's order matters
// here.
bool CameraBuffered(long long buffering, VideoFormat format, const std::wstring &name)
{
	if (buffering != 0)
		return buffering == 1;
	return (int)format > (int)VideoFormat::MJPEG || contains_ignoring_case(name, L"elgato game capture hd") ||
	       contains_ignoring_case(name, L"stream engine");
}

bool CameraDecoupled(const std::wstring &name) { return contains_ignoring_case(name, L"GV-USB2"); }

// Needs both numbers, as in "1920x1080". Signs are accepted, so a negative height gets through and
// ApplyVideoSettings turns it into a size plus a flag. The outputs may be partly written when it
// returns false.
bool ParseResolution(const char *text, int &width, int &height)
{
	return text && *text && sscanf(text, "%dx%d", &width, &height) == 2;
}

/* ------------------------------------------------------------------------- */
/* Settings at activation */

bool DShowInput::ApplyVideoSettings(kiv_data_t *settings)
{
	const char *name = kiv_source_get_name(source);
	const char *id = kiv_data_get_string(settings, "video_device_id");
	deactivateWhenNotShowing = kiv_data_get_bool(settings, "deactivate_when_not_showing");
	flip = kiv_data_get_bool(settings, "flip_vertically");
	autorotation = kiv_data_get_bool(settings, "autorotation");
	hwDecode = kiv_data_get_bool(settings, "hw_decode");

	DShow::DeviceId wanted;
	if (!DecodeDeviceId(wanted, id)) {
		blog(LOG_WARNING, "%s: DecodeDeviceId failed", name);
		return false;
	}
	std::vector<DShow::VideoDevice> devices;
	DShow::Device::EnumVideoDevices(devices);
	const DShow::VideoDevice *dev = find_device(devices, wanted);
	if (!dev) {
		blog(LOG_WARNING, "%s: data.GetDevice failed", name);
		return false;
	}

	const long long res_type = kiv_data_get_int(settings, "res_type");
	int width = 0, height = 0;
	long long interval = 0;
	VideoFormat format = VideoFormat::Any;
	// Only res_type 1 uses the stored size, rate and format. Otherwise they stay zero and Any, and
	// for res_type 0 the device is asked for its default configuration.
	if (res_type == 1) {
		if (!ParseResolution(kiv_data_get_string(settings, "resolution"), width, height)) {
			blog(LOG_WARNING, "%s: ResolutionValid failed", name);
			return false;
		}
		// An autoselected interval takes precedence over the one the user stored.
		interval = kiv_data_has_autoselect_value(settings, "frame_interval")
				   ? kiv_data_get_autoselect_int(settings, "frame_interval")
				   : kiv_data_get_int(settings, "frame_interval");
		// Has to be resolved before matching, since MatchCaps measures distances from a real
		// interval.
		if (interval == -1)
			interval = EngineFrameInterval();
		format = (VideoFormat)kiv_data_get_int(settings, "video_format");

		bool format_seen = false;
		long long best = LLONG_MAX;
		// A rate the device lacks is no failure as long as size and format fit: the nearest one is
		// used instead. Wanting 166666 from a device limited to 333333 continues with 333333.
		if (!MatchCaps(*dev, width, height, format, interval, format_seen, best) && !format_seen) {
			blog(LOG_WARNING, "%s: Video format match failed", name);
			return false;
		}
		interval = best;
	}

	videoConfig.name = dev->name;
	videoConfig.path = dev->path;
	videoConfig.useDefaultConfig = res_type == 0;
	videoConfig.width = width;
	videoConfig.height = std::abs(height);
	videoConfig.negativeHeight = height < 0;
	videoConfig.frameInterval = interval;
	videoConfig.internalFormat = format;
	videoConfig.format = format;
	videoConfig.callback = [this](const DShow::VideoConfig &config, unsigned char *data, size_t size,
				      long long start, long long stop, long rotation) {
		HandleVideoSample(config, data, size, start, stop, rotation);
	};
	videoConfig.reactivateCallback = [this] { SetActive(true); };
	deviceHasAudio = dev->hasAudio;
	deviceHasSeparateAudioFilter = dev->hasSeparateAudioFilter;

	// The configuration is passed by pointer, and everything below reads videoConfig again rather
	// than the local values. In default mode the size goes in as 0x0, so the zero check passes
	// only if this call has filled it in.
	if (!device.SetVideoConfig(&videoConfig)) {
		blog(LOG_WARNING, "%s: device.SetVideoConfig failed", name);
		return false;
	}
	if (!videoConfig.width || !videoConfig.height) {
		blog(LOG_ERROR, "%s: Frame width or height are zero (%ux%u)", name, (unsigned)videoConfig.width,
		     (unsigned)videoConfig.height);
		return false;
	}

	const bool buffered = CameraBuffered(kiv_data_get_int(settings, "buffering"), videoConfig.format, videoConfig.name);
	kiv_source_set_async_unbuffered(source, !buffered);
	kiv_source_set_async_decoupled(source, CameraDecoupled(videoConfig.name));

	const std::string device_name = WideToUtf8(videoConfig.name), device_path = WideToUtf8(videoConfig.path);
	blog(LOG_INFO, "---------------------------------");
	blog(LOG_INFO,
	     "[DShow Device: '%s'] settings updated: \n"
	     "\tvideo device: %s\n"
	     "\tvideo path: %s\n"
	     "\tresolution: %dx%d\n"
	     "\tflip: %d\n"
	     "\tfps: %0.2f (interval: %lld)\n"
	     "\tformat: %s\n"
	     "\tbuffering: %s\n"
	     "\thardware decode: %s",
	     name, device_name.c_str(), device_path.c_str(), videoConfig.width, videoConfig.height,
	     (int)videoConfig.negativeHeight,
	     videoConfig.frameInterval ? 10000000.0 / (double)videoConfig.frameInterval : 0.0,
	     videoConfig.frameInterval, GetFormatName(videoConfig.internalFormat).c_str(),
	     buffered ? "enabled" : "disabled", hwDecode ? "enabled" : "disabled");
	return true;
}

// Relies on deviceHasAudio and deviceHasSeparateAudioFilter, which ApplyVideoSettings sets, so it
// must run after it. Every path also sets the source's audio state, keeping it in step with
// whether audio was configured.
bool DShowInput::ApplyAudioSettings(kiv_data_t *settings)
{
	const char *id = kiv_data_get_string(settings, "audio_device_id");
	const bool custom = kiv_data_get_bool(settings, "use_custom_audio_device");

	// Starts from a fresh configuration so that nothing from an earlier device, such as its id, is
	// carried over.
	audioConfig = DShow::AudioConfig();
	if (custom) {
		if (!DecodeDeviceId(audioConfig, id)) {
			kiv_source_set_audio_active(source, false);
			return false;
		}
		audioConfig.useVideoDeviceAudio = false;
		audioConfig.useSeparateAudioFilter = deviceHasSeparateAudioFilter;
	} else {
		// A camera without audio is a normal case: the source's audio is switched off and the
		// result is still success.
		if (!deviceHasAudio) {
			kiv_source_set_audio_active(source, false);
			return true;
		}
		audioConfig.useVideoDeviceAudio = !deviceHasSeparateAudioFilter;
		audioConfig.useSeparateAudioFilter = deviceHasSeparateAudioFilter;
	}
	audioConfig.callback = [this](const DShow::AudioConfig &config, unsigned char *data, size_t size,
				      long long start, long long stop) {
		HandleAudioSample(config, data, size, start, stop);
	};
	audioConfig.mode = (DShow::AudioOutputMode)kiv_data_get_int(settings, "audio_output_mode");

	if (!device.SetAudioConfig(&audioConfig)) {
		kiv_source_set_audio_active(source, false);
		return false;
	}
	kiv_source_set_audio_active(source, true);

	blog(LOG_INFO, "\tusing video device audio: %s", audioConfig.useVideoDeviceAudio ? "yes" : "no");
	if (!audioConfig.useVideoDeviceAudio) {
		if (audioConfig.useSeparateAudioFilter)
			blog(LOG_INFO, "\tseparate audio filter");
		else
			blog(LOG_INFO, "\taudio device: %s", WideToUtf8(audioConfig.name).c_str());
	}
	const int mode = (int)audioConfig.mode;
	const char *mode_name = mode == 0 ? "Capture" : mode == 1 ? "DirectSound" : mode == 2 ? "WaveOut" : "";
	blog(LOG_INFO, "\tsample rate: %d\n\tchannels: %d\n\taudio type: %s", audioConfig.sampleRate,
	     audioConfig.channels, mode_name);
	return true;
}

// These values make a new source follow the engine's frame rate (-1), use the device's default
// configuration (res_type 0) and start active. The color value "default" matches none of the named
// choices and so ends in their fallbacks.
void CameraSourceDefaults(kiv_data_t *settings)
{
	kiv_data_set_default_int(settings, "frame_interval", -1);
	kiv_data_set_default_int(settings, "res_type", 0);
	kiv_data_set_default_int(settings, "video_format", 0);
	kiv_data_set_default_bool(settings, "active", true);
	kiv_data_set_default_string(settings, "color_space", "default");
	kiv_data_set_default_string(settings, "color_range", "default");
	kiv_data_set_default_int(settings, "audio_output_mode", 0);
	kiv_data_set_default_bool(settings, "autorotation", true);
	kiv_data_set_default_bool(settings, "hw_decode", false);
}
