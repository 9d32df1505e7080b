/*
 * Turns what a capture pin reports into capability records, and into one media type fitted to a
 * request. Everything runs through EnumPinCaps, which hands each type and its capability block to
 * a callback. The list functions collect records there; the closest-match functions score each
 * candidate, keep a copy of the best so far and move its values to the requested ones where these
 * are in range. The enumerator frees each type after its callback, so a callback has to copy what
 * it keeps.
 */
#include "dshow-caps.h"
#include "dshow-base.h"
#include "dshow-log.h"
#include "foundation/com-ptr.h"

#include <stdlib.h>
#include <vector>

namespace {

// In 100-nanosecond units, so about 16.68 ms or 59.94 frames per second. It stands in when a type
// comes without a capability block.
constexpr long long default_interval = 166833;

// Zero when value lies within min to max, both ends included; otherwise the gap to the nearer end.
// A width of 800 against 160 to 640 gives 160.
template <typename T>
T range_distance(T value, T min, T max)
{
	if (value < min)
		return min - value;
	if (value > max)
		return value - max;
	return 0;
}

// Added to the size and interval gaps, so it mainly decides between candidates that fit equally
// well. Codes 200 to 299 cost nothing, so only they can reach a total of zero, which ends the
// search early.
long long format_penalty(VideoFormat format)
{
	const int code = (int)format;
	if (code < 200)
		return 15;
	if (code < 300)
		return 0;
	if (code < 400)
		return 5;
	if (format == VideoFormat::MJPEG)
		return 10;
	return 15;
}

} // namespace

// The block may be two bytes short because the trailing cbSize member can be absent; check
// cbFormat before reading cbSize. The result points into mt's format block and is valid only as
// long as that block.
WAVEFORMATEX *GetWaveFormat(const AM_MEDIA_TYPE &mt)
{
	if (mt.formattype != FORMAT_WaveFormatEx || !mt.pbFormat || mt.cbFormat < sizeof(WAVEFORMATEX) - 2)
		return nullptr;
	return (WAVEFORMATEX *)mt.pbFormat;
}

// False comes only before the first callback. True means the enumeration ran, even if it yielded
// nothing or the callback stopped it.
bool EnumPinCaps(IPin *pin, const PinCapsCallback &callback)
{
	com_ptr<IAMStreamConfig> config;
	if (!pin || FAILED(pin->QueryInterface(IID_IAMStreamConfig, (void **)config.put())))
		return false;
	int count = 0, size = 0;
	HRESULT hr = config->GetNumberOfCapabilities(&count, &size);
	// Without capability support the pin's plain media types are offered instead, with a null
	// block that callbacks have to handle.
	if (hr == E_NOTIMPL) {
		com_ptr<IEnumMediaTypes> types;
		if (FAILED(pin->EnumMediaTypes(types.put())))
			return false;
		AM_MEDIA_TYPE *mt = nullptr;
		while (types->Next(1, &mt, nullptr) == S_OK) {
			// The answer is held until the type is freed, so stopping early does not leak it.
			const bool go_on = callback(*mt, nullptr);
			DeleteMediaType(mt);
			if (!go_on)
				break;
		}
		return true;
	}
	if (FAILED(hr))
		return false;
	// At least as large as the structure read from it, whatever size the pin reports.
	size_t bytes = (size_t)(size > 0 ? size : 0);
	if (bytes < sizeof(VIDEO_STREAM_CONFIG_CAPS))
		bytes = sizeof(VIDEO_STREAM_CONFIG_CAPS);
	std::vector<BYTE> caps(bytes);
	for (int i = 0; i < count; i++) {
		AM_MEDIA_TYPE *mt = nullptr;
		// A failing index is skipped and the rest are still tried. The buffer is reused, so a
		// block holds good only during its own callback.
		if (FAILED(config->GetStreamCaps(i, &mt, caps.data())) || !mt)
			continue;
		const bool go_on = callback(*mt, caps.data());
		DeleteMediaType(mt);
		if (!go_on)
			break;
	}
	return true;
}

bool GetPinVideoInfo(const AM_MEDIA_TYPE &mt, const BYTE *caps, DShow::VideoInfo &info)
{
	VideoFormat format;
	if (!GetMediaTypeVFormat(mt, format) || format == VideoFormat::Unknown)
		return false;
	const BITMAPINFOHEADER *bmih = GetBitmapInfoHeader(mt);
	if (!bmih)
		return false;
	info.format = format;
	if (caps) {
		const VIDEO_STREAM_CONFIG_CAPS *v = (const VIDEO_STREAM_CONFIG_CAPS *)caps;
		info.minWidth = v->MinOutputSize.cx;
		info.minHeight = v->MinOutputSize.cy;
		info.maxWidth = v->MaxOutputSize.cx;
		info.maxHeight = v->MaxOutputSize.cy;
		// A step of at least 1 keeps the modulo in GetClosestVideoMediaType from dividing by zero.
		info.granularityX = v->OutputGranularityX > 0 ? v->OutputGranularityX : 1;
		info.granularityY = v->OutputGranularityY > 0 ? v->OutputGranularityY : 1;
		info.minInterval = v->MinFrameInterval;
		info.maxInterval = v->MaxFrameInterval;
		// One zero dimension discards the whole reported range, and the bitmap's own size becomes
		// both ends. Its height can be negative for a top-down image, hence the abs calls when
		// matching.
		if (!info.minWidth || !info.minHeight || !info.maxWidth || !info.maxHeight) {
			info.minWidth = info.maxWidth = bmih->biWidth;
			info.minHeight = info.maxHeight = bmih->biHeight;
		}
	} else {
		info.minWidth = info.maxWidth = bmih->biWidth;
		info.minHeight = info.maxHeight = bmih->biHeight;
		info.minInterval = info.maxInterval = default_interval;
		info.granularityX = info.granularityY = 1;
	}
	return true;
}

// The ranges come only from the block, so a pin that enumerates plain types yields no audio
// records.
bool GetPinAudioInfo(const AM_MEDIA_TYPE &mt, const BYTE *caps, DShow::AudioInfo &info)
{
	const WAVEFORMATEX *wf = GetWaveFormat(mt);
	if (!wf || !caps)
		return false;
	const AUDIO_STREAM_CONFIG_CAPS *a = (const AUDIO_STREAM_CONFIG_CAPS *)caps;
	info.minChannels = (int)a->MinimumChannels;
	info.maxChannels = (int)a->MaximumChannels;
	info.channelsGranularity = (int)a->ChannelsGranularity;
	info.minSampleRate = (int)a->MinimumSampleFrequency;
	info.maxSampleRate = (int)a->MaximumSampleFrequency;
	info.sampleRateGranularity = (int)a->SampleFrequencyGranularity;
	// Bit depth alone decides. Other depths become Any, which matches only a request for Any.
	info.format = wf->wBitsPerSample == 16 ? AudioFormat::PCM16
		      : wf->wBitsPerSample == 32 ? AudioFormat::Float
						 : AudioFormat::Any;
	return true;
}

bool EnumVideoCaps(IPin *pin, std::vector<DShow::VideoInfo> &caps)
{
	return EnumPinCaps(pin, [&](AM_MEDIA_TYPE &mt, BYTE *block) {
		DShow::VideoInfo info;
		if (mt.formattype == FORMAT_VideoInfo && GetPinVideoInfo(mt, block, info))
			caps.push_back(info);
		return true;
	});
}

bool EnumAudioCaps(IPin *pin, std::vector<DShow::AudioInfo> &caps)
{
	return EnumPinCaps(pin, [&](AM_MEDIA_TYPE &mt, BYTE *block) {
		DShow::AudioInfo info;
		if (mt.formattype == FORMAT_WaveFormatEx && GetPinAudioInfo(mt, block, info))
			caps.push_back(info);
		return true;
	});
}

bool GetClosestVideoMediaType(IBaseFilter *filter, const DShow::VideoConfig &config, AM_MEDIA_TYPE &mt)
{
	com_ptr<IPin> pin;
	if (!FindPinByTypeAndCategory(filter, MEDIATYPE_Video, PIN_CATEGORY_CAPTURE, PINDIR_OUTPUT, pin.put())) {
		LogError(L"GetClosestVideoMediaType: Could not get pin");
		return false;
	}
	bool found = false;
	long long best = 0;
	const bool enumerated = EnumPinCaps(pin.get(), [&](AM_MEDIA_TYPE &candidate, BYTE *block) {
		DShow::VideoInfo info;
		if (candidate.formattype != FORMAT_VideoInfo || !GetPinVideoInfo(candidate, block, info))
			return true;
		if (config.internalFormat != VideoFormat::Any && config.internalFormat != info.format)
			return true;
		const long long dw = range_distance(config.width, info.minWidth, info.maxWidth);
		const long long dh = range_distance(config.height, abs(info.minHeight), abs(info.maxHeight));
		const long long di = range_distance(config.frameInterval, info.minInterval, info.maxInterval);
		const long long distance = dw + dh + di + format_penalty(info.format);
		// Strictly less, so the first of several equal candidates stays. For 1280x720 against a
		// fixed 640x480 with a matching interval and no penalty, the distance is 640 + 240 = 880.
		if (!found || distance < best) {
			AM_MEDIA_TYPE copy;
			if (FAILED(CopyMediaType(copy, candidate)))
				return true;
			BITMAPINFOHEADER *bmih = GetBitmapInfoHeader(copy);
			VIDEOINFOHEADER *vih = (VIDEOINFOHEADER *)copy.pbFormat;
			// Rounds down to a size the pin can step to: 650 with a minimum of 160 and a step of
			// 16 leaves 490 % 16 = 10, giving 640. Out of range, the candidate's own width stays.
			if (dw == 0)
				bmih->biWidth = config.width - (config.width - info.minWidth) % info.granularityX;
			if (dh == 0) {
				bmih->biHeight = config.height - (config.height - abs(info.minHeight)) % info.granularityY;
				if (config.negativeHeight)
					bmih->biHeight = -bmih->biHeight;
			}
			if (di == 0 && llabs(vih->AvgTimePerFrame - config.frameInterval) > 1)
				vih->AvgTimePerFrame = config.frameInterval;
			// The previous winner's format block is freed before mt is overwritten. The plain
			// assignment then hands the new block to mt, so copy must not be freed.
			if (found)
				FreeMediaType(mt);
			mt = copy;
			found = true;
			best = distance;
		}
		return best != 0;
	});
	if (!enumerated) {
		if (found)
			FreeMediaType(mt);
		LogError(L"GetClosestVideoMediaType: Could not enumerate caps");
		return false;
	}
	return found;
}

// Scored like video but without a format penalty: the gap in hertz plus the gap in channels.
bool GetClosestAudioMediaType(IBaseFilter *filter, const DShow::AudioConfig &config, AM_MEDIA_TYPE &mt)
{
	com_ptr<IPin> pin;
	if (!FindPinByTypeAndCategory(filter, MEDIATYPE_Audio, PIN_CATEGORY_CAPTURE, PINDIR_OUTPUT, pin.put())) {
		LogError(L"GetClosestAudioMediaType: Could not get pin");
		return false;
	}
	bool found = false;
	long long best = 0;
	const bool enumerated = EnumPinCaps(pin.get(), [&](AM_MEDIA_TYPE &candidate, BYTE *block) {
		DShow::AudioInfo info;
		if (!GetPinAudioInfo(candidate, block, info))
			return true;
		if (config.format != AudioFormat::Any && config.format != info.format)
			return true;
		const long long dr = range_distance(config.sampleRate, info.minSampleRate, info.maxSampleRate);
		const long long dc = range_distance(config.channels, info.minChannels, info.maxChannels);
		const long long distance = dr + dc;
		if (!found || distance < best) {
			AM_MEDIA_TYPE copy;
			if (FAILED(CopyMediaType(copy, candidate)))
				return true;
			WAVEFORMATEX *wf = GetWaveFormat(copy);
			const int channels_step = info.channelsGranularity > 0 ? info.channelsGranularity : 1;
			const int rate_step = info.sampleRateGranularity > 0 ? info.sampleRateGranularity : 1;
			// Block alignment follows the channel count, and the byte rate below follows both: 16
			// bits and 2 channels give 4 bytes, at 48000 Hz 192000 bytes per second.
			if (dc == 0) {
				wf->nChannels = (WORD)(config.channels - (config.channels - info.minChannels) % channels_step);
				wf->nBlockAlign = (WORD)(wf->wBitsPerSample * wf->nChannels / 8);
			}
			if (dr == 0)
				wf->nSamplesPerSec =
					(DWORD)(config.sampleRate - (config.sampleRate - info.minSampleRate) % rate_step);
			wf->nAvgBytesPerSec = wf->nBlockAlign * wf->nSamplesPerSec;
			if (found)
				FreeMediaType(mt);
			mt = copy;
			found = true;
			best = distance;
		}
		return best != 0;
	});
	if (!enumerated) {
		if (found)
			FreeMediaType(mt);
		LogError(L"GetClosestAudioMediaType: Could not enumerate caps");
		return false;
	}
	return found;
}
