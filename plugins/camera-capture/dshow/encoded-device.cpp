// Capture devices that deliver an MPEG-2 transport stream: crossbar -> device ->
// (encoder ->) MPEG-2 demultiplexer, whose video and audio pins stand in for the device's.

#include "capture-graph.h"
#include "dshow-base.h"
#include "dshow-log.h"

#include <bdaiface.h>
#include <mmreg.h>

#include <string.h>

namespace DShow {

namespace {

constexpr DWORD fourcc_h264 = MAKEFOURCC('H', '2', '6', '4');

// The presets give the video format, packet id, width, height and frame interval, then the audio
// format, packet id and sample rate. The interval is in 100 ns units: 10,000,000 / 166,833 is
// about 59.94 frames per second.
const EncodedDevice hauppauge = {VideoFormat::H264, 0x1011, 720, 480, 166833, AudioFormat::AC3, 0x1100, 48000};
const EncodedDevice pin_656 = {VideoFormat::H264, 0x1011, 720, 480, 166833, AudioFormat::AAC, 0x1100, 48000};
const EncodedDevice pin_ts_out = {VideoFormat::H264, 0x1011, 720, 480, 166833, AudioFormat::AAC, 0x010F, 48000};
const EncodedDevice it9910 = {VideoFormat::H264, 2001, 720, 480, 166833, AudioFormat::AAC, 2002, 48000};
const EncodedDevice c875 = {VideoFormat::H264, 0x44, 720, 480, 166833, AudioFormat::AAC, 0x45, 48000};

// {99100000-A330-11E1-A380-991068640000}
const GUID it9910_set = {0x99100000, 0xA330, 0x11E1, {0xA3, 0x80, 0x99, 0x10, 0x68, 0x64, 0x00, 0x00}};

// These subtypes carry the wave format tag in their first field, the same 0x00FF and 0x2000 that
// CreateDemuxAudioPin writes to wFormatTag.
const GUID subtype_aac = {0x000000FF, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
const GUID subtype_ac3 = {0x00002000, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// Accepts a null name, which contains nothing; the comparison is case-sensitive.
bool contains(const wchar_t *name, const wchar_t *part) { return name && wcsstr(name, part) != nullptr; }

// Stores a raw pointer in owner with a new reference, so the caller's own reference is not used
// up. A null object empties owner.
template <typename T>
void hold(com_ptr<T> &owner, T *object)
{
	if (object)
		object->AddRef();
	*owner.put() = object;
}

} // namespace

// Matches on a part of the name and returns a preset with static lifetime, or null when the name
// is not one of the known ones.
const EncodedDevice *EncodedDeviceForName(const wchar_t *name)
{
	if (contains(name, L"C875") || contains(name, L"Prif Streambox") || contains(name, L"C835"))
		return &c875;
	if (contains(name, L"IT9910"))
		return &it9910;
	if (contains(name, L"Hauppauge HD PVR Capture"))
		return &hauppauge;
	return nullptr;
}

const EncodedDevice &EncodedDeviceForPin(bool ts_out) { return ts_out ? pin_ts_out : pin_656; }

// Fills mt and creates a demultiplexer pin of that type. Once the format block has been attached,
// mt owns it even if a later step fails, so the caller must free mt in either case. It must be
// zeroed or valid on entry, because its old contents are freed.
bool CreateDemuxVideoPin(IBaseFilter *demuxer, AM_MEDIA_TYPE &mt, long width, long height, long long frameInterval,
			 VideoFormat format)
{
	com_ptr<IMpeg2Demultiplexer> demux;
	if (FAILED(demuxer->QueryInterface(IID_IMpeg2Demultiplexer, (void **)demux.put()))) {
		LogWarning(L"CreateDemuxVideoPin: Failed to get IMpeg2Demultiplexer from filter");
		return false;
	}
	static_assert(sizeof(VIDEOINFOHEADER) == 88, "the demultiplexer's video format block is 88 bytes");
	// Must come from the COM task allocator, because FreeMediaType gives it back with
	// CoTaskMemFree.
	VIDEOINFOHEADER *vih = (VIDEOINFOHEADER *)CoTaskMemAlloc(sizeof(VIDEOINFOHEADER));
	if (!vih)
		return false;
	memset(vih, 0, sizeof(*vih));
	vih->rcSource.right = width;
	vih->rcSource.bottom = height;
	vih->AvgTimePerFrame = frameInterval;
	vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
	vih->bmiHeader.biWidth = width;
	vih->bmiHeader.biHeight = height;
	vih->bmiHeader.biCompression = format == VideoFormat::H264 ? fourcc_h264 : 0;
	// The old block and reference have to go before the memset wipes the pointers to them.
	FreeMediaType(mt);
	memset(&mt, 0, sizeof(mt));
	mt.pbFormat = (BYTE *)vih;
	mt.cbFormat = sizeof(VIDEOINFOHEADER);
	// Checked after the block has been attached to mt, so this return does not leak it.
	if (format != VideoFormat::H264) {
		LogWarning(L"CreateDemuxVideoPin: Invalid video format");
		return false;
	}
	mt.majortype = MEDIATYPE_Video;
	mt.subtype = VideoFormatToSubtype(VideoFormat::H264);
	mt.formattype = FORMAT_VideoInfo;
	mt.bTemporalCompression = TRUE;
	com_ptr<IPin> pin;
	// SetupEncodedVideoCapture looks the pin up by this exact name, so the two strings must change
	// together.
	wchar_t name[] = L"Demuxer Video Pin";
	HRESULT hr = demux->CreateOutputPin(&mt, name, pin.put());
	if (FAILED(hr)) {
		LogWarningHR(L"CreateDemuxVideoPin: Failed to create video pin on demuxer", hr);
		return false;
	}
	return true;
}

// The audio counterpart of CreateDemuxVideoPin, with the same rules for mt. The block align and
// byte rate stay 0, since the stream is compressed.
bool CreateDemuxAudioPin(IBaseFilter *demuxer, AM_MEDIA_TYPE &mt, DWORD sampleRate, WORD bitsPerSample,
			 WORD channels, AudioFormat format)
{
	com_ptr<IMpeg2Demultiplexer> demux;
	if (FAILED(demuxer->QueryInterface(IID_IMpeg2Demultiplexer, (void **)demux.put()))) {
		LogWarning(L"CreateDemuxAudioPin: Failed to get IMpeg2Demultiplexer from filter");
		return false;
	}
	WAVEFORMATEX *wf = (WAVEFORMATEX *)CoTaskMemAlloc(sizeof(WAVEFORMATEX));
	if (!wf)
		return false;
	memset(wf, 0, sizeof(*wf));
	wf->nChannels = channels;
	wf->nSamplesPerSec = sampleRate;
	wf->wBitsPerSample = bitsPerSample;
	FreeMediaType(mt);
	memset(&mt, 0, sizeof(mt));
	mt.pbFormat = (BYTE *)wf;
	mt.cbFormat = sizeof(WAVEFORMATEX);
	// The tag in the format block and the subtype must describe the same codec, so they are set in
	// pairs. An unsupported format returns with the block owned by mt.
	switch (format) {
	case AudioFormat::AAC:
		wf->wFormatTag = 0x00FF;
		mt.subtype = subtype_aac;
		break;
	case AudioFormat::AC3:
		wf->wFormatTag = 0x2000;
		mt.subtype = subtype_ac3;
		break;
	case AudioFormat::MPEGAudio:
		wf->wFormatTag = 0x0050;
		mt.subtype = MEDIASUBTYPE_MPEG1AudioPayload;
		break;
	default:
		LogWarning(L"CreateDemuxAudioPin: Invalid audio format");
		return false;
	}
	mt.majortype = MEDIATYPE_Audio;
	mt.formattype = FORMAT_WaveFormatEx;
	mt.bTemporalCompression = TRUE;
	com_ptr<IPin> pin;
	// Looked up by this name later, like the video pin.
	wchar_t name[] = L"Demuxer Audio Pin";
	HRESULT hr = demux->CreateOutputPin(&mt, name, pin.put());
	if (FAILED(hr)) {
		LogWarningHR(L"CreateDemuxAudioPin: Failed to create audio pin on demuxer", hr);
		return false;
	}
	return true;
}

// A failed query is reported as E_NOINTERFACE whatever its cause. The packets are mapped as an
// elementary stream, so the pin delivers the codec's data without the transport packaging.
HRESULT MapDemuxPacketId(IPin *pin, ULONG packetId)
{
	com_ptr<IMPEG2PIDMap> map;
	HRESULT hr = pin->QueryInterface(IID_IMPEG2PIDMap, (void **)map.put());
	if (FAILED(hr))
		return E_NOINTERFACE;
	return map->MapPID(1, &packetId, MEDIA_ELEMENTARY_STREAM);
}

bool SetIT9910Property(IBaseFilter *encoder, bool enable)
{
	com_ptr<IKsPropertySet> props;
	if (!encoder || FAILED(encoder->QueryInterface(IID_IKsPropertySet, (void **)props.put())))
		return false;
	DWORD instance[2] = {0x38384001, 0};
	// The 28 bytes are laid out by hand: the block's own size at 0, zeros from 4 to 15, the same
	// number as in instance at 16, a zero at 20 and the switch at 24.
	BYTE data[28] = {};
	const DWORD values[] = {28, 0};
	memcpy(data, values, 8);
	// bytes 8..15: a 64-bit zero
	const DWORD tail[] = {0x38384001, 0, enable ? 1u : 0u};
	memcpy(data + 16, tail, 12);
	return SUCCEEDED(props->Set(it9910_set, 0x9910E001, instance, sizeof(instance), data, sizeof(data)));
}

// The three results are written on success alone, each with a reference that the caller must
// release. The encoder may be null even then.
bool FindEncodedDeviceFilters(IBaseFilter *filter, IBaseFilter **crossbar, IBaseFilter **encoder,
			      IBaseFilter **demuxer)
{
	com_ptr<IPin> input, output;
	if (!FindPinByName(filter, PINDIR_INPUT, nullptr, input.put())) {
		LogWarning(L"Encoded Device: Failed to get input pin");
		return false;
	}
	if (!FindPinByName(filter, PINDIR_OUTPUT, nullptr, output.put())) {
		LogWarning(L"Encoded Device: Failed to get output pin");
		return false;
	}
	// The medium of a pin identifies the hardware link behind it, which is how the matching
	// crossbar and encoder are found. The input's medium is required because there is no route
	// without a crossbar.
	PinMedium in_medium, out_medium;
	if (!QueryPinMedium(input.get(), in_medium)) {
		LogWarning(L"Encoded Device: Failed to get input pin medium");
		return false;
	}
	const bool has_out_medium = QueryPinMedium(output.get(), out_medium);
	com_ptr<IBaseFilter> xbar, enc, demux;
	if (!GetFilterByMedium(KSCATEGORY_CROSSBAR_ID, in_medium, xbar.put())) {
		LogWarning(L"Encoded Device: Failed to get crossbar filter");
		return false;
	}
	// The result is ignored on purpose: without an encoder filter the device is connected straight
	// to the demultiplexer.
	if (has_out_medium)
		GetFilterByMedium(KSCATEGORY_ENCODER_ID, out_medium, enc.put());
	HRESULT hr = CoCreateInstance(CLSID_MPEG2Demultiplexer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
				      (void **)demux.put());
	if (FAILED(hr)) {
		LogWarningHR(L"Encoded Device: Failed to create demuxer", hr);
		return false;
	}
	*crossbar = xbar.get();
	(*crossbar)->AddRef();
	*encoder = enc.get();
	if (*encoder)
		(*encoder)->AddRef();
	*demuxer = demux.get();
	(*demuxer)->AddRef();
	return true;
}

// The pin is fetched just to prove that it exists; its name selects the preset, with "656" tried
// before "TS Out". False also covers a device that has neither.
bool HDevice::SetupEncodedVideoByPinName(IBaseFilter *filter, VideoConfig &config)
{
	com_ptr<IPin> pin;
	if (FindPinByName(filter, PINDIR_OUTPUT, L"656", pin.put()))
		return SetupEncodedVideoCapture(filter, config, EncodedDeviceForPin(false));
	if (FindPinByName(filter, PINDIR_OUTPUT, L"TS Out", pin.put()))
		return SetupEncodedVideoCapture(filter, config, EncodedDeviceForPin(true));
	return false;
}

// Builds the chain as far as the demultiplexer's output pins, which are left unconnected here. The
// demultiplexer's pins come first, then the filters join the graph, then they are connected from
// source to sink. A failure along the way returns at once and leaves what was already added in the
// graph.
bool HDevice::SetupEncodedVideoCapture(IBaseFilter *filter, VideoConfig &config, const EncodedDevice &info)
{
	com_ptr<IBaseFilter> crossbar, encoder, demuxer;
	if (!FindEncodedDeviceFilters(filter, crossbar.put(), encoder.put(), demuxer.put()))
		return false;
	// Zeroed so that both can be freed below even if the audio pin was not attempted after a video
	// failure.
	AM_MEDIA_TYPE video_mt = {}, audio_mt = {};
	const bool pins = CreateDemuxVideoPin(demuxer.get(), video_mt, info.width, info.height, info.frameInterval,
					      info.videoFormat) &&
			  CreateDemuxAudioPin(demuxer.get(), audio_mt, info.audioSampleRate, 16, 2, info.audioFormat);
	const GUID major = video_mt.majortype, subtype = video_mt.subtype;
	FreeMediaType(video_mt);
	FreeMediaType(audio_mt);
	if (!pins)
		return false;

	// The preset replaces whatever size, rate and format the caller had asked for. A negative
	// height would be stored as its absolute value plus the flag; 480 stays 480 with the flag
	// false.
	config.width = info.width;
	config.height = info.height < 0 ? -info.height : info.height;
	config.negativeHeight = info.height < 0;
	config.frameInterval = info.frameInterval;
	config.internalFormat = info.videoFormat;
	config.format = info.videoFormat;

	// The capture filter is given the type of the demultiplexer's video pin, so that it is set up
	// for the H.264 stream.
	CaptureFilter *capture = MakeCaptureFilter(true, major, subtype);
	if (!capture)
		return false;
	hold(videoCapture, capture);
	// The demultiplexer is kept as the video filter in place of the device, because the usable
	// video pin is on it.
	hold(videoFilter, demuxer.get());

	// The encoder is kept and switched on for this device name alone; if the switch fails, nothing
	// has been added to the graph yet.
	if (encoder && contains(config.name.c_str(), L"IT9910")) {
		hold(rocketEncoder, encoder.get());
		if (!SetIT9910Property(encoder.get(), true))
			return false;
	}

	// DirectShow connects pins of filters that are in the same graph, so the filters are added
	// before the connections below.
	graph->AddFilter(crossbar.get(), L"Crossbar");
	graph->AddFilter(filter, L"Device");
	graph->AddFilter(demuxer.get(), L"Demuxer");
	graph->AddFilter(videoCapture.get(), L"Capture Filter");
	if (encoder)
		graph->AddFilter(encoder.get(), L"Encoder");

	// Stays false through the steps that can fail and becomes true once both packet ids are
	// mapped.
	encoded = false;
	if (!ConnectFreePins(graph.get(), crossbar.get(), filter)) {
		LogWarning(L"Encoded Device: Failed to connect crossbar to device");
		return false;
	}
	if (encoder) {
		if (!ConnectFreePins(graph.get(), filter, encoder.get())) {
			LogWarning(L"Encoded Device: Failed to connect device to encoder");
			return false;
		}
		if (!ConnectFreePins(graph.get(), encoder.get(), demuxer.get())) {
			LogWarning(L"Encoded Device: Failed to connect encoder to demuxer");
			return false;
		}
	} else if (!ConnectFreePins(graph.get(), filter, demuxer.get())) {
		LogWarning(L"Encoded Device: Failed to connect device to demuxer");
		return false;
	}
	com_ptr<IPin> video_pin, audio_pin;
	// Finds the pins again by the names given when they were created, as the create functions do
	// not return them.
	if (!FindPinByName(demuxer.get(), PINDIR_OUTPUT, L"Demuxer Video Pin", video_pin.put())) {
		LogWarning(L"Encoded Device: Could not get video pin from demuxer");
		return false;
	}
	if (!FindPinByName(demuxer.get(), PINDIR_OUTPUT, L"Demuxer Audio Pin", audio_pin.put())) {
		LogWarning(L"Encoded Device: Could not get audio pin from demuxer");
		return false;
	}
	// A demultiplexer pin passes no data until a packet id is mapped to it. For the C875 preset,
	// 0x44 goes to the video pin and 0x45 to the audio pin.
	HRESULT hr = MapDemuxPacketId(video_pin.get(), info.videoPacketId);
	if (FAILED(hr)) {
		LogWarningHR(L"Encoded Device: Failed to map demuxer video pin packet ID", hr);
		return false;
	}
	hr = MapDemuxPacketId(audio_pin.get(), info.audioPacketId);
	if (FAILED(hr)) {
		LogWarningHR(L"Encoded Device: Failed to map demuxer audio pin packet ID", hr);
		return false;
	}
	encoded = true;
	return true;
}

} // namespace DShow
