/*
 * Builds and runs a DirectShow graph that feeds one video and one audio source into callbacks.
 * CreateGraph comes first, then SetVideoConfig, SetAudioConfig, ConnectFilters and Start; Guard
 * refuses the later steps when there is no graph or it is already running. Audio may borrow the
 * video filter or its device path, so in those cases video has to be configured first. The
 * negotiated media types fix what the sinks accept and are written back into the configurations.
 * While running, the streaming threads enter at ReceiveSample, which passes raw samples on
 * directly and gathers compressed ones into packets.
 */
#include "capture-graph.h"
#include "dshow-base.h"
#include "dshow-caps.h"
#include "dshow-log.h"
#include "vendor-controls.h"

#include <mmreg.h>

#include <new>

namespace DShow {

namespace {

// {E30629D1-27E5-11CE-875D-00608CB78066}
const CLSID clsid_wave_out_renderer = {0xE30629D1, 0x27E5, 0x11CE, {0x87, 0x5D, 0x00, 0x60, 0x8C, 0xB7, 0x80, 0x66}};
// {79376820-07D0-11CF-A24D-0020AFD79767}
const CLSID clsid_dsound_renderer = {0x79376820, 0x07D0, 0x11CF, {0xA2, 0x4D, 0x00, 0x20, 0xAF, 0xD7, 0x97, 0x67}};

// Start compares the result of Run with this value to report InUse instead of a general error.
constexpr HRESULT device_in_use = (HRESULT)0x8007001F;

// The reference is added before the pointer is stored, so the owner has one of its own and the
// caller's stays untouched.
template <typename T>
void hold(com_ptr<T> &owner, T *object)
{
	if (object)
		object->AddRef();
	*owner.put() = object;
}

void remove_from(IGraphBuilder *graph, IBaseFilter *filter)
{
	if (graph && filter)
		graph->RemoveFilter(filter);
}

// This depends on the numbering of the enum: values from 400 up are gathered into packets by
// ReceiveSample, lower ones are delivered sample by sample. A new format has to be numbered on the
// right side of the limit.
bool is_compressed_video(VideoFormat f) { return (int)f >= 400; }
bool is_compressed_audio(AudioFormat f) { return (int)f >= 200; }

// Gives the subtype the sink will insist on. The listed raw formats ask for their own, so a device
// type that differs needs a converter in between; any other format takes the negotiated subtype
// unchanged.
GUID capture_subtype(VideoFormat format, const GUID &fallback)
{
	switch (format) {
	case VideoFormat::ARGB: return MEDIASUBTYPE_ARGB32;
	case VideoFormat::XRGB: return MEDIASUBTYPE_RGB32;
	case VideoFormat::RGB24: return MEDIASUBTYPE_RGB24;
	case VideoFormat::YVYU:
	case VideoFormat::YUY2:
	case VideoFormat::UYVY: return VideoFormatToSubtype(format);
	default: return fallback;
	}
}

} // namespace

HDevice::HDevice() = default;

// Streaming is stopped before anything is released, because the sinks' callbacks hold a plain
// pointer to this object. The media types are freed by hand, as AM_MEDIA_TYPE does not release its
// own format block.
HDevice::~HDevice()
{
	if (active)
		Stop();
	RemoveAllFilters();
	if (rocketEncoder) {
		// The encoder needs time after its filters leave before it is switched off.
		Sleep(5000);
		SetIT9910Property(rocketEncoder.get(), false);
	}
	FreeMediaType(videoMediaType);
	FreeMediaType(audioMediaType);
	rocketEncoder.reset();
	audioOutput.reset();
	audioCapture.reset();
	videoCapture.reset();
	audioFilter.reset();
	videoFilter.reset();
	control.reset();
	builder.reset();
	graph.reset();
}

// Works once per object: a second call warns and returns false. After a failure initialized stays
// false, so the call can be repeated.
bool HDevice::CreateGraph()
{
	if (initialized) {
		LogWarning(L"Graph already created");
		return false;
	}
	graph.reset();
	builder.reset();
	control.reset();
	IGraphBuilder *g = nullptr;
	ICaptureGraphBuilder2 *b = nullptr;
	IMediaControl *c = nullptr;
	if (!CreateCaptureGraph(&g, &b, &c))
		return false;
	*graph.put() = g;
	*builder.put() = b;
	*control.put() = c;
	initialized = true;
	return true;
}

bool HDevice::Guard(const wchar_t *label)
{
	if (!initialized) {
		LogError(L"%ls: context not initialized", label);
		return false;
	}
	if (active) {
		LogError(L"%ls: cannot be used while active", label);
		return false;
	}
	return true;
}

// The lambda keeps a plain this, so the device must outlive delivery by the sink. Returns null
// when the allocation fails, which the callers check.
CaptureFilter *HDevice::MakeCaptureFilter(bool video, const GUID &major, const GUID &subtype)
{
	CaptureSinkInfo info;
	info.callback = [this, video](IMediaSample *sample) { ReceiveSample(video, sample); };
	info.expectedMajorType = major;
	info.expectedSubType = subtype;
	return new (std::nothrow) CaptureFilter(info);
}

void HDevice::OnVideoMediaTypeChanged()
{
	LogDebug(L"Video media type changed");
	// Without a usable picture header the configuration stays as it was.
	const BITMAPINFOHEADER *bmih = GetBitmapInfoHeader(videoMediaType);
	if (!bmih)
		return;
	videoConfig.width = bmih->biWidth;
	// A stored height of -1080 becomes height 1080 with negativeHeight set.
	videoConfig.height = bmih->biHeight < 0 ? -bmih->biHeight : bmih->biHeight;
	videoConfig.negativeHeight = bmih->biHeight < 0;
	// Both header kinds put the frame interval at the same place after the rectangles.
	if (videoMediaType.formattype == FORMAT_VideoInfo)
		videoConfig.frameInterval = ((VIDEOINFOHEADER *)videoMediaType.pbFormat)->AvgTimePerFrame;
	else
		videoConfig.frameInterval = ((VIDEOINFOHEADER2 *)videoMediaType.pbFormat)->AvgTimePerFrame;
	// Has to be worked out before internalFormat is overwritten. With both formats at Any and a
	// YUY2 stream, both become YUY2; with format XRGB and internalFormat Any, only internalFormat
	// becomes YUY2 and the requested XRGB stays.
	const bool follow = videoConfig.format == videoConfig.internalFormat;
	VideoFormat format = VideoFormat::Unknown;
	GetMediaTypeVFormat(videoMediaType, format);
	videoConfig.internalFormat = format;
	if (follow)
		videoConfig.format = format;
}

void HDevice::OnAudioMediaTypeChanged()
{
	LogDebug(L"Audio media type changed");
	// A type without a WAVEFORMATEX leaves the configuration as it was.
	const WAVEFORMATEX *wf = GetWaveFormat(audioMediaType);
	if (!wf)
		return;
	audioConfig.sampleRate = (int)wf->nSamplesPerSec;
	audioConfig.channels = (int)wf->nChannels;
	switch (wf->wFormatTag) {
	case 0x00FF: audioConfig.format = AudioFormat::AAC; break;
	case 0x2000: audioConfig.format = AudioFormat::AC3; break;
	case 0x0050: audioConfig.format = AudioFormat::MPEGAudio; break;
	// Every other tag is judged by sample size alone: 16 bits gives PCM16, 32 gives Float, and a
	// size such as 24 gives Unknown.
	default:
		audioConfig.format = wf->wBitsPerSample == 16	? AudioFormat::PCM16
				     : wf->wBitsPerSample == 32 ? AudioFormat::Float
								: AudioFormat::Unknown;
	}
}

// Copies the first type described by a VIDEOINFOHEADER and passes over other kinds. Each candidate
// is deleted whether or not it matched, and mt is left alone when none does.
bool FirstVideoInfoMediaType(IPin *pin, AM_MEDIA_TYPE &mt)
{
	com_ptr<IEnumMediaTypes> types;
	if (FAILED(pin->EnumMediaTypes(types.put())))
		return false;
	AM_MEDIA_TYPE *candidate = nullptr;
	while (types->Next(1, &candidate, nullptr) == S_OK) {
		const bool match = candidate->formattype == FORMAT_VideoInfo;
		if (match)
			CopyMediaType(mt, *candidate);
		DeleteMediaType(candidate);
		if (match)
			return true;
	}
	return false;
}

// The previous device is removed before the new one is looked up, so a failed call leaves no video
// source. A null config just removes it. The caller's config receives the negotiated values on
// success only.
bool HDevice::SetVideoConfig(VideoConfig *config)
{
	if (!Guard(L"SetVideoConfig"))
		return false;
	FreeMediaType(videoMediaType);
	remove_from(graph.get(), videoFilter.get());
	remove_from(graph.get(), videoCapture.get());
	videoFilter.reset();
	videoCapture.reset();
	if (!config)
		return true;
	if (config->name.empty() && config->path.empty()) {
		LogError(L"No video device name or path specified");
		return false;
	}
	com_ptr<IBaseFilter> filter;
	if (!FindDeviceFilter(CLSID_VideoInputDeviceCategory, config->name.c_str(), config->path.c_str(),
			      filter.put())) {
		LogError(L"Video device '%ls': %ls not found", config->name.c_str(), config->path.c_str());
		return false;
	}
	hdr = false;
	// ReceiveSample drops everything while this flag is set; choosing a device again lets samples
	// through.
	reactivatePending = false;
	com_ptr<IKsPropertySet> props;
	// A device without this interface is treated as not HDR.
	if (SUCCEEDED(filter->QueryInterface(IID_IKsPropertySet, (void **)props.put()))) {
		hdr = ReadElgatoHdrState(props.get());
		SetElgatoEncoderType(props.get(), hdr);
	}
	videoConfig = *config;
	if (!SetupVideoCapture(filter.get(), videoConfig))
		return false;
	*config = videoConfig;
	return true;
}

// Devices known by name as encoders are set up elsewhere before any pin is examined, and a device
// without a capture pin gets a second chance by pin name. Otherwise a type is chosen, set on the
// pin and used to create the sink. SetVideoConfig passes videoConfig itself as config, so what
// OnVideoMediaTypeChanged writes is visible here through config.
bool HDevice::SetupVideoCapture(IBaseFilter *filter, VideoConfig &config)
{
	if (const EncodedDevice *family = EncodedDeviceForName(config.name.c_str()))
		return SetupEncodedVideoCapture(filter, config, *family);
	// Makes ReceiveSample ask the camera for its roll with each video sample.
	streamCam = config.name.find(L"StreamCam") != std::wstring::npos;

	com_ptr<IPin> pin;
	if (!FindPinByTypeAndCategory(filter, MEDIATYPE_Video, PIN_CATEGORY_CAPTURE, PINDIR_OUTPUT, pin.put())) {
		if (SetupEncodedVideoByPinName(filter, config))
			return true;
		LogError(L"Could not get video pin");
		return false;
	}
	com_ptr<IAMStreamConfig> stream;
	if (FAILED(pin->QueryInterface(IID_IAMStreamConfig, (void **)stream.put()))) {
		LogError(L"Could not get IAMStreamConfig for device");
		return false;
	}
	if (config.useDefaultConfig) {
		AM_MEDIA_TYPE *current = nullptr;
		HRESULT hr = stream->GetFormat(&current);
		// A pin that cannot report its current format is judged by the first suitable type it
		// lists.
		if (hr == E_NOTIMPL) {
			if (!FirstVideoInfoMediaType(pin.get(), videoMediaType)) {
				LogError(L"Couldn't get pin media type");
				return false;
			}
		} else if (FAILED(hr) || !current) {
			LogErrorHR(L"Could not get default format for video", hr);
			return false;
		} else {
			CopyMediaType(videoMediaType, *current);
			DeleteMediaType(current);
		}
		// Takes size and frame interval from the default type. The formats are then set back to
		// Any, so the search below is held to those values but not to a pixel format.
		OnVideoMediaTypeChanged();
		config.internalFormat = VideoFormat::Any;
		config.format = VideoFormat::Any;
		FreeMediaType(videoMediaType);
	}
	if (!GetClosestVideoMediaType(filter, config, videoMediaType)) {
		LogError(L"Could not get closest video media type");
		return false;
	}
	HRESULT hr = stream->SetFormat(&videoMediaType);
	// E_NOTIMPL is tolerated: a pin that does not let its format be set can still be connected.
	if (FAILED(hr) && hr != E_NOTIMPL) {
		LogErrorHR(L"Could not set video format", hr);
		return false;
	}
	// This must precede the creation of the sink: it turns a format of Any into the real one,
	// which capture_subtype then reads.
	OnVideoMediaTypeChanged();

	CaptureFilter *capture = MakeCaptureFilter(true, videoMediaType.majortype,
						   capture_subtype(config.format, videoMediaType.subtype));
	if (!capture)
		return false;
	hold(videoCapture, capture);
	hold(videoFilter, filter);
	graph->AddFilter(videoCapture.get(), L"Video Capture Filter");
	graph->AddFilter(videoFilter.get(), L"Video Filter");
	return true;
}

// Like SetVideoConfig, removes the old source first and accepts null to mean no audio. Only
// capture mode writes the negotiated values back to the caller; the playback modes return straight
// from SetupAudioOutput.
bool HDevice::SetAudioConfig(AudioConfig *config)
{
	if (!Guard(L"SetAudioConfig"))
		return false;
	// audioConfig still describes the previous setup here. If that used the video device's filter,
	// removing it would take the video source out of the graph too.
	if (!audioConfig.useVideoDeviceAudio)
		remove_from(graph.get(), audioFilter.get());
	remove_from(graph.get(), audioCapture.get());
	remove_from(graph.get(), audioOutput.get());
	audioFilter.reset();
	audioCapture.reset();
	audioOutput.reset();
	FreeMediaType(audioMediaType);
	if (!config)
		return true;

	com_ptr<IBaseFilter> filter;
	if (config->useVideoDeviceAudio) {
		if (!videoFilter) {
			LogError(L"Tried to use video device's built-in audio, but no video device is present");
			return false;
		}
		hold(filter, videoFilter.get());
	} else if (config->useSeparateAudioFilter) {
		if (!FindCorrespondingAudioFilter(videoConfig.path.c_str(), filter.put())) {
			LogError(L"Corresponding audio device for '%ls' not found", videoConfig.path.c_str());
			return false;
		}
	} else {
		if (config->name.empty() && config->path.empty()) {
			LogError(L"No audio device name or path specified");
			return false;
		}
		if (!FindDeviceFilter(CLSID_AudioInputDeviceCategory, config->name.c_str(), config->path.c_str(),
				      filter.put())) {
			LogError(L"Audio device '%ls': %ls not found", config->name.c_str(), config->path.c_str());
			return false;
		}
	}
	audioConfig = *config;
	if (audioConfig.mode != AudioOutputMode::Capture)
		return SetupAudioOutput(filter.get(), audioConfig);
	if (!SetupAudioCapture(filter.get(), audioConfig))
		return false;
	*config = audioConfig;
	return true;
}

bool HDevice::SetupExceptionAudioCapture(IPin *pin)
{
	com_ptr<IEnumMediaTypes> types;
	HRESULT hr = pin->EnumMediaTypes(types.put());
	if (FAILED(hr)) {
		LogWarningHR(L"SetupExceptionAudioCapture: pin->EnumMediaTypes failed", hr);
		return false;
	}
	types->Reset();
	AM_MEDIA_TYPE *first = nullptr;
	if (types->Next(1, &first, nullptr) != S_OK || !first)
		return false;
	const bool usable = first->formattype == FORMAT_WaveFormatEx;
	if (usable) {
		FreeMediaType(audioMediaType);
		CopyMediaType(audioMediaType, *first);
	}
	DeleteMediaType(first);
	return usable;
}

bool HDevice::SetupAudioCapture(IBaseFilter *filter, AudioConfig &config)
{
	com_ptr<IPin> pin;
	if (!FindPinByTypeAndCategory(filter, MEDIATYPE_Audio, PIN_CATEGORY_CAPTURE, PINDIR_OUTPUT, pin.put())) {
		LogError(L"Could not get audio pin");
		return false;
	}
	com_ptr<IAMStreamConfig> stream;
	// This interface is optional for audio: without it the default comes from the pin's type list
	// and SetFormat is skipped.
	pin->QueryInterface(IID_IAMStreamConfig, (void **)stream.put());

	if (config.useDefaultConfig) {
		AM_MEDIA_TYPE *current = nullptr;
		if (stream && SUCCEEDED(stream->GetFormat(&current)) && current) {
			const WAVEFORMATEX *wf = GetWaveFormat(*current);
			if (wf && wf->wBitsPerSample == 24) {
				// 24-bit devices are asked for the nearest 16-bit type instead.
				config.sampleRate = (int)wf->nSamplesPerSec;
				config.channels = (int)wf->nChannels;
				config.format = AudioFormat::PCM16;
				// Clearing this sends the request through the search below: a 48,000 Hz,
				// two-channel, 24-bit default becomes a search for 48,000 Hz, two-channel PCM16.
				config.useDefaultConfig = false;
			} else {
				CopyMediaType(audioMediaType, *current);
			}
			DeleteMediaType(current);
		} else if (!SetupExceptionAudioCapture(pin.get())) {
			LogError(L"Could not get default format for audio pin");
			return false;
		}
	}
	if (!config.useDefaultConfig) {
		FreeMediaType(audioMediaType);
		if (!GetClosestAudioMediaType(filter, config, audioMediaType)) {
			LogError(L"Could not get closest audio media type");
			return false;
		}
	}
	if (stream) {
		HRESULT hr = stream->SetFormat(&audioMediaType);
		if (FAILED(hr) && hr != E_NOTIMPL) {
			LogError(L"Could not set audio format");
			return false;
		}
	}
	OnAudioMediaTypeChanged();

	CaptureFilter *capture = MakeCaptureFilter(false, audioMediaType.majortype, audioMediaType.subtype);
	if (!capture)
		return false;
	hold(audioCapture, capture);
	hold(audioFilter, filter);
	graph->AddFilter(audioCapture.get(), L"Audio Capture Filter");
	// Audio from the video device uses a filter that SetupVideoCapture has already added.
	if (audioFilter.get() != videoFilter.get())
		graph->AddFilter(audioFilter.get(), L"Audio Filter");
	return true;
}

// Plays the audio through a system renderer instead of handing it to a callback. WaveOut selects
// the wave renderer, and any other mode that arrives here selects DirectSound.
bool HDevice::SetupAudioOutput(IBaseFilter *filter, AudioConfig &config)
{
	const CLSID &clsid = config.mode == AudioOutputMode::WaveOut ? clsid_wave_out_renderer : clsid_dsound_renderer;
	com_ptr<IBaseFilter> renderer;
	HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, (void **)renderer.put());
	if (FAILED(hr)) {
		LogErrorHR(L"Failed to create audio sound output filter", hr);
		return false;
	}
	hold(audioFilter, filter);
	hold(audioOutput, renderer.get());
	graph->AddFilter(audioOutput.get(), L"Audio Output Filter");
	if (audioFilter.get() != videoFilter.get())
		graph->AddFilter(audioFilter.get(), L"Audio Filter");
	return true;
}

// A wish rather than a requirement: a pin that lacks either interface, or gives no format, keeps
// its own buffering and the caller is not told.
void HDevice::SuggestAudioBuffering(unsigned milliseconds)
{
	com_ptr<IPin> pin;
	if (!audioFilter ||
	    !FindPinByTypeAndCategory(audioFilter.get(), MEDIATYPE_Audio, PIN_CATEGORY_CAPTURE, PINDIR_OUTPUT, pin.put()))
		return;
	com_ptr<IAMStreamConfig> stream;
	com_ptr<IAMBufferNegotiation> negotiation;
	if (FAILED(pin->QueryInterface(IID_IAMStreamConfig, (void **)stream.put())) ||
	    FAILED(pin->QueryInterface(IID_IAMBufferNegotiation, (void **)negotiation.put())))
		return;
	AM_MEDIA_TYPE *current = nullptr;
	if (FAILED(stream->GetFormat(&current)) || !current)
		return;
	// 18 bytes is a WAVEFORMATEX with nothing after it; formats with extra data are left alone.
	if (current->formattype == FORMAT_WaveFormatEx && current->cbFormat == 18 && current->pbFormat) {
		const WAVEFORMATEX *wf = (const WAVEFORMATEX *)current->pbFormat;
		ALLOCATOR_PROPERTIES props;
		// -1 leaves a property to the allocator, so only the buffer size is suggested. 10 ms of
		// 48,000 Hz 16-bit stereo, 192,000 bytes a second, gives 1,920 bytes.
		props.cBuffers = -1;
		props.cbBuffer = (long)(unsigned)(milliseconds * wf->nAvgBytesPerSec / 1000);
		props.cbAlign = -1;
		props.cbPrefix = -1;
		HRESULT hr = negotiation->SuggestAllocatorProperties(&props);
		if (FAILED(hr))
			LogWarningHR(L"Could not set allocator properties on audio capture pin", hr);
	}
	DeleteMediaType(current);
}

// Asks the graph builder first, then looks for a crossbar device whose medium matches the filter's
// input pin. Only the second way adds the filter to the graph. On success the caller owns the
// reference in crossbar.
bool HDevice::FindCrossbarFilter(IBaseFilter *filter, IBaseFilter **crossbar)
{
	com_ptr<IAMCrossbar> found;
	if (SUCCEEDED(builder->FindInterface(nullptr, nullptr, filter, IID_IAMCrossbar, (void **)found.put()))) {
		if (SUCCEEDED(found->QueryInterface(IID_IBaseFilter, (void **)crossbar)))
			return true;
	}
	com_ptr<IPin> input;
	PinMedium medium;
	if (!FindPinByName(filter, PINDIR_INPUT, nullptr, input.put()) || !QueryPinMedium(input.get(), medium))
		return false;
	if (!GetFilterByMedium(KSCATEGORY_CROSSBAR_ID, medium, crossbar))
		return false;
	graph->AddFilter(*crossbar, L"Crossbar Filter");
	return true;
}

// Joins source and sink directly, with no filter in between. Having no crossbar is normal and not
// an error, but one that is found and cannot be connected ends the attempt.
bool HDevice::ConnectPins(const GUID &category, const GUID &type, IBaseFilter *filter, IBaseFilter *capture)
{
	if (!Guard(L"HDevice::ConnectPins"))
		return false;
	if (type == MEDIATYPE_Video && !encoded) {
		com_ptr<IBaseFilter> crossbar;
		if (FindCrossbarFilter(filter, crossbar.put()) && !ConnectFreePins(graph.get(), crossbar.get(), filter)) {
			LogWarning(L"HDevice::ConnectPins: Failed to connect crossbar");
			return false;
		}
	}
	com_ptr<IPin> output, input;
	if (!FindPinByTypeAndCategory(filter, type, category, PINDIR_OUTPUT, output.put())) {
		LogError(L"HDevice::ConnectPins: Failed to find pin");
		return false;
	}
	if (!FindPinByName(capture, PINDIR_INPUT, nullptr, input.put())) {
		LogError(L"HDevice::ConnectPins: Failed to find capture pin");
		return false;
	}
	// No type is given, so the two pins settle it themselves; the sink's QueryAccept holds them to
	// its expected subtype.
	HRESULT hr = graph->ConnectDirect(output.get(), input.get(), nullptr);
	if (FAILED(hr)) {
		LogWarningHR(L"HDevice::ConnectPins: failed to connect pins", hr);
		return false;
	}
	return true;
}

// RenderStream may insert converters between source and sink, so this can succeed where a direct
// connection fails because the types differ.
bool HDevice::RenderFilters(const GUID &category, const GUID &type, IBaseFilter *filter, IBaseFilter *capture)
{
	if (!Guard(L"HDevice::RenderFilters"))
		return false;
	HRESULT hr = builder->RenderStream(&category, &type, filter, nullptr, capture);
	if (FAILED(hr)) {
		LogWarningHR(L"HDevice::ConnectFilters: RenderStream failed", hr);
		return false;
	}
	return true;
}

bool HDevice::ConnectFilters()
{
	if (!Guard(L"ConnectFilters"))
		return false;
	bool success = true;
	if (videoCapture) {
		SetToneMapping(videoFilter.get(), videoConfig.format != VideoFormat::P010);
		// The direct connection is preferred, and rendering is tried only after it fails. The
		// audio branch below does the same.
		success = ConnectPins(PIN_CATEGORY_CAPTURE, MEDIATYPE_Video, videoFilter.get(), videoCapture.get()) ||
			  RenderFilters(PIN_CATEGORY_CAPTURE, MEDIATYPE_Video, videoFilter.get(), videoCapture.get());
	}
	if (audioCapture || audioOutput) {
		// Audio is not attempted after a video failure, so its result can overwrite success
		// without hiding one.
		if (!success)
			return false;
		const bool stream_engine = audioConfig.useVideoDeviceAudio &&
					   videoConfig.name.find(L"Stream Engine") != std::wstring::npos;
		// The buffer size is agreed when the pins connect, so the suggestion has to come before
		// that. A bufferMs of zero asks for 10 ms.
		if (audioCapture && !stream_engine)
			SuggestAudioBuffering(audioConfig.bufferMs ? audioConfig.bufferMs : 10);
		IBaseFilter *sink = audioCapture ? static_cast<IBaseFilter *>(audioCapture.get()) : audioOutput.get();
		success = ConnectPins(PIN_CATEGORY_CAPTURE, MEDIATYPE_Audio, audioFilter.get(), sink) ||
			  RenderFilters(PIN_CATEGORY_CAPTURE, MEDIATYPE_Audio, audioFilter.get(), sink);
	}
	if (success)
		LogGraphFilters(graph.get());
	return success;
}

// Any success code from Run counts as started, including S_FALSE, which means the graph is still
// on its way to running. With a rocketEncoder the call blocks for five seconds first.
StartResult HDevice::Start()
{
	if (!Guard(L"Start"))
		return StartResult::Error;
	if (rocketEncoder)
		Sleep(5000);
	HRESULT hr = control->Run();
	if (SUCCEEDED(hr)) {
		active = true;
		return StartResult::Success;
	}
	if (hr == device_in_use) {
		LogWarningHR(L"Run failed, device already in use", hr);
		return StartResult::InUse;
	}
	LogWarningHR(L"Run failed", hr);
	return StartResult::Error;
}

// The filters stay in the graph and connected, so Start can be called again without a new setup.
// Does nothing when not active.
void HDevice::Stop()
{
	if (active) {
		control->Stop();
		active = false;
	}
}

void HDevice::RemoveAllFilters()
{
	if (!graph)
		return;
	com_ptr<IEnumFilters> filters;
	if (FAILED(graph->EnumFilters(filters.put())))
		return;
	com_ptr<IBaseFilter> filter;
	while (filters->Next(1, filter.put(), nullptr) == S_OK) {
		graph->RemoveFilter(filter.get());
		// Removing a filter puts the enumerator out of step with the graph, and Next would then
		// fail. Starting over each time ends when the graph is empty.
		filters->Reset();
	}
}

/* ------------------------------------------------------------------------- */
/* Sample path (streaming threads)                                           */

void HDevice::DeliverToCallback(bool video, unsigned char *data, size_t size, long long startTime,
				long long stopTime, long rotation)
{
	// The first timed sample of a compressed stream closes a packet that was never filled; it ends
	// here instead of reaching the callback.
	if (!size)
		return;
	if (video)
		videoConfig.callback(videoConfig, data, size, startTime, stopTime, rotation);
	else
		audioConfig.callback(audioConfig, data, size, startTime, stopTime);
}

// Runs on the streaming thread for each sample of either kind. Device state is checked first, then
// a format change is taken over, and only then are the bytes delivered or gathered, so they are
// handled under the format they arrived in.
void HDevice::ReceiveSample(bool video, IMediaSample *sample)
{
	if (!sample || reactivatePending)
		return;
	if (video ? !videoConfig.callback : !audioConfig.callback)
		return;

	long rotation = 0;
	// Asked anew for each sample, since the camera can be turned while it runs; if the query fails
	// the rotation is 0.
	if (video && streamCam) {
		com_ptr<IAMCameraControl> camera;
		if (videoFilter && SUCCEEDED(videoFilter->QueryInterface(IID_IAMCameraControl, (void **)camera.put()))) {
			long value = 0, flags = 0;
			if (SUCCEEDED(camera->Get(CameraControl_Roll, &value, &flags)))
				rotation = value;
		}
	}
	if (video && videoConfig.reactivateCallback && videoFilter) {
		com_ptr<IKsPropertySet> props;
		if (SUCCEEDED(videoFilter->QueryInterface(IID_IKsPropertySet, (void **)props.put()))) {
			const bool now_hdr = ReadElgatoHdrState(props.get());
			// A change of HDR state needs a new setup. The owner is told, this sample is dropped,
			// and the flag holds back both video and audio until SetVideoConfig clears it.
			if (now_hdr != hdr) {
				hdr = now_hdr;
				SetElgatoEncoderType(props.get(), hdr);
				videoConfig.reactivateCallback();
				reactivatePending = true;
				return;
			}
		}
	}

	AM_MEDIA_TYPE *changed = nullptr;
	// A sample carries a type only when the format changes; otherwise the result is not S_OK and
	// the current type stays.
	if (sample->GetMediaType(&changed) == S_OK && changed) {
		AM_MEDIA_TYPE &mt = video ? videoMediaType : audioMediaType;
		FreeMediaType(mt);
		CopyMediaType(mt, *changed);
		if (video)
			OnVideoMediaTypeChanged();
		else
			OnAudioMediaTypeChanged();
		DeleteMediaType(changed);
	}

	const long size = sample->GetActualDataLength();
	BYTE *data = nullptr;
	if (size <= 0 || FAILED(sample->GetPointer(&data)) || !data)
		return;
	REFERENCE_TIME start = 0, stop = 0;
	const bool timed = SUCCEEDED(sample->GetTime(&start, &stop));

	const bool compressed = video ? is_compressed_video(videoConfig.format) : is_compressed_audio(audioConfig.format);
	if (!compressed) {
		// Raw samples are complete in themselves, and one without a time stamp is dropped.
		if (timed)
			DeliverToCallback(video, data, (size_t)size, start, stop, rotation);
		return;
	}
	PacketBuffer &packet = video ? videoPacket : audioPacket;
	// A time stamp marks the start of a packet, so the one before it is complete only now and goes
	// out with its own times. A timed and an untimed part of 150,000 bytes each are delivered as
	// 300,000 bytes when the next timed sample arrives.
	if (timed) {
		DeliverToCallback(video, packet.bytes.data(), packet.bytes.size(), packet.startTime, packet.stopTime,
				  rotation);
		// The same buffer takes the next packet, so a callback that needs the bytes later must
		// copy them.
		packet.bytes.clear();
		packet.startTime = start;
		packet.stopTime = stop;
	}
	packet.bytes.insert(packet.bytes.end(), data, data + size);
}

} // namespace DShow
