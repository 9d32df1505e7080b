/*
 * Builds and runs a DirectShow graph that turns raw frames into encoded packets on an AVerMedia
 * card. SetConfig finds the encoder filter, reaches the device filter through the medium of the
 * encoder's input pin, adds a crossbar unless the name holds C353, sends the vendor settings,
 * connects the pins and runs the graph. From then on Encode sends one frame in and takes at most
 * one packet out, while the capture sink's callback fills the packet queue under packetMutex.
 * VideoEncoder wraps one such graph and replaces it whole when an active one is configured again.
 */
#include "encoder-graph.h"

#include <string.h>

#include "dshow-base.h"
#include "dshow-log.h"

namespace DShow {

namespace {

// {1BD55918-BAF5-4781-8D76-E0A0A5E1D2B8}
const GUID AVerMediaEncoderSet = {0x1BD55918, 0xBAF5, 0x4781, {0x8D, 0x76, 0xE0, 0xA0, 0xA5, 0xE1, 0xD2, 0xB8}};

// Stores a plain pointer in a com_ptr with a reference of its own, because writing through put()
// adds none.
template <typename T>
void hold(com_ptr<T> &owner, T *object)
{
	if (object)
		object->AddRef();
	*owner.put() = object;
}

// Copies the first type the pin offers into mt and frees the enumerator's own. The caller has to
// free mt, which MediaTypeOwner does; on false mt is left untouched.
bool FirstPinMediaType(IPin *pin, AM_MEDIA_TYPE &mt)
{
	com_ptr<IEnumMediaTypes> types;
	if (FAILED(pin->EnumMediaTypes(types.put()))) {
		LogWarning(L"Failed to get pin media type enum");
		return false;
	}
	AM_MEDIA_TYPE *first = nullptr;
	if (types->Next(1, &first, nullptr) != S_OK) {
		LogWarning(L"Failed to get pin media type");
		return false;
	}
	CopyMediaType(mt, *first);
	DeleteMediaType(first);
	return true;
}

// Frees the copied type on every return path of SetupEncoder. It starts zeroed, so it can be
// destroyed even if the query never filled it.
struct MediaTypeOwner {
	AM_MEDIA_TYPE mt = {};
	~MediaTypeOwner() { FreeMediaType(mt); }
};

// Logs and yields false, so that a failed step is a single return. The text goes through %ls so
// that a percent sign in it is not read as a format.
bool fail(const wchar_t *message)
{
	LogWarning(L"%ls", message);
	return false;
}

} // namespace

bool SetAverMediaEncoderSettings(IBaseFilter *filter, const VideoEncoderConfig &config)
{
	com_ptr<IKsPropertySet> props;
	if (FAILED(filter->QueryInterface(IID_IKsPropertySet, (void **)props.put())))
		return fail(L"Could not get IKsPropertySet for encoder");

	// The frame rate is cut to a whole number: 30000/1001 is 29.97 and is sent as 29. The
	// denominator must not be zero.
	const struct {
		DWORD command, value1, value2;
		const wchar_t *failure;
	} records[] = {
		{0, (DWORD)((double)config.fpsNumerator / (double)config.fpsDenominator), 0,
		 L"Failed to set Avermedia encoder FPS"},
		{1, (DWORD)config.bitrate, 0, L"Failed to set Avermedia encoder bitrate"},
		{2, (DWORD)config.cx, (DWORD)config.cy, L"Failed to set Avermedia encoder current res"},
		{3, (DWORD)config.cx, (DWORD)config.cy, L"Failed to set Avermedia encoder res"},
		{4, (DWORD)config.keyframeInterval, 0, L"Failed to set Avermedia encoder GOP"},
	};
	// Stops at the first failure, with the earlier records already sent. The same 16 bytes serve
	// as instance data and as property data.
	for (const auto &record : records) {
		DWORD bytes[4] = {record.command, record.value1, record.value2, 0};
		const HRESULT hr = props->Set(AVerMediaEncoderSet, 0, bytes, sizeof(bytes), bytes, sizeof(bytes));
		if (FAILED(hr)) {
			LogWarningHR(record.failure, hr);
			return false;
		}
	}
	return true;
}

/* ------------------------------------------------------------------------- */

HVideoEncoder::HVideoEncoder()
{
	initialized = CreateCaptureGraph(graph.put(), builder.put(), control.put());
}

HVideoEncoder::~HVideoEncoder()
{
	if (!initialized)
		return;
	// The sink's callback uses this object's queue and mutex, so streaming has to end before the
	// members go away.
	if (active)
		control->Stop();
	com_ptr<IEnumFilters> filters;
	if (SUCCEEDED(graph->EnumFilters(filters.put()))) {
		com_ptr<IBaseFilter> filter;
		while (filters->Next(1, filter.put(), nullptr) == S_OK) {
			graph->RemoveFilter(filter.get());
			// Removing a filter puts the enumerator out of step with the graph; after a reset the
			// next call fetches the first filter still left.
			filters->Reset();
		}
	}
}

// Expects a graph that is not running; VideoEncoder::SetConfig replaces an active one first. The
// order of the steps matters: SetupEncoder stores the device and encoder filters that the later
// steps use, and active is set only once the graph runs, so after a failure Encode refuses frames.
bool HVideoEncoder::SetConfig(const VideoEncoderConfig &wanted)
{
	if (wanted.name.empty() && wanted.path.empty())
		return fail(L"No video encoder name or path specified");
	// Without a graph there is nothing to add the card's filters to.
	if (!initialized)
		return false;

	com_ptr<IBaseFilter> filter;
	if (!FindDeviceFilter(KSCATEGORY_ENCODER_ID, wanted.name.c_str(), wanted.path.c_str(), filter.put())) {
		LogWarning(L"Video encoder '%ls': %ls not found", wanted.name.c_str(), wanted.path.c_str());
		return false;
	}
	if (!filter)
		return fail(L"Could not get encoder filter");

	// Stored before the setup steps because they read the name, size and rate from the member.
	config = wanted;
	if (!SetupEncoder(filter.get()))
		return fail(L"Failed to set up encoder");
	if (!SetupEncoderCrossbar())
		return fail(L"Failed to set up crossbar");
	if (!SetAverMediaEncoderSettings(device.get(), config))
		return fail(L"Failed to set Avermedia encoder settings");
	if (!ConnectEncoderFilters())
		return fail(L"Failed to connect encoder filters");

	LogGraphFilters(graph.get());
	const HRESULT hr = control->Run();
	if (FAILED(hr)) {
		LogWarningHR(L"Run failed", hr);
		return false;
	}
	active = true;
	return true;
}

bool HVideoEncoder::SetupEncoder(IBaseFilter *filter)
{
	com_ptr<IPin> input_pin, output_pin, yuv;
	if (!FindPinByName(filter, PINDIR_INPUT, nullptr, input_pin.put()))
		return fail(L"Could not get encoder input pin");
	if (!FindPinByName(filter, PINDIR_OUTPUT, nullptr, output_pin.put()))
		return fail(L"Could not get encoder output pin");

	// The medium of the input pin identifies the hardware link to the card, so the search finds
	// the device filter that belongs to this encoder without needing its name.
	PinMedium medium;
	if (!QueryPinMedium(input_pin.get(), medium))
		return fail(L"Could not get input pin medium");
	com_ptr<IBaseFilter> device_filter;
	if (!GetFilterByMedium(CLSID_VideoInputDeviceCategory, medium, device_filter.put()))
		return fail(L"Could not get device filter from medium");

	if (!FindPinByName(device_filter.get(), PINDIR_INPUT, L"YUV In", yuv.put()))
		return fail(L"Could not device YUV pin");
	MediaTypeOwner yuv_type, output_type;
	if (!FirstPinMediaType(yuv.get(), yuv_type.mt))
		return fail(L"Could not get YUV pin media type");
	if (!FirstPinMediaType(output_pin.get(), output_type.mt))
		return fail(L"Could not get encoder output pin media type");

	// The members are set only after the lookups above have succeeded. VideoEncoder takes a set
	// encoder as the sign that there is a configuration.
	hold(encoder, filter);
	hold(device, device_filter.get());
	// Frame duration in units of 100 ns, widened first because the product does not fit an int:
	// 30000/1001 gives 1001 * 10000000 / 30000 = 333666. The numerator must not be zero.
	const long long interval = (long long)config.fpsDenominator * 10000000 / config.fpsNumerator;

	CaptureSinkInfo info;
	// Called from the streaming thread with a bare this, so the object has to outlive the running
	// graph.
	info.callback = [this](IMediaSample *sample) { QueueEncodedSample(sample); };
	info.expectedMajorType = output_type.mt.majortype;
	info.expectedSubType = output_type.mt.subtype;
	hold(capture, new CaptureFilter(info));
	hold(output, new OutputFilter(VideoFormat::YV12, config.cx, config.cy, interval));

	// ConnectDirect can only join pins whose filters are already in the graph.
	graph->AddFilter(output.get(), nullptr);
	graph->AddFilter(device.get(), L"Device Filter");
	graph->AddFilter(encoder.get(), L"Encoder Filter");
	graph->AddFilter(capture.get(), nullptr);
	return true;
}

// Puts a crossbar, again found by pin medium, in front of the device's analog input. The C353 test
// looks at the name in config, not at the filter that was found.
bool HVideoEncoder::SetupEncoderCrossbar()
{
	if (config.name.size() >= 4 && config.name.find(L"C353") != std::wstring::npos)
		return true;

	com_ptr<IPin> analog;
	if (!FindPinByName(device.get(), PINDIR_INPUT, L"Analog Video In", analog.put()))
		return fail(L"Failed to get Analog Video In pin");
	PinMedium medium;
	if (!QueryPinMedium(analog.get(), medium))
		return fail(L"Failed to get Analog Video In pin medium");
	com_ptr<IBaseFilter> crossbar;
	if (!GetFilterByMedium(KSCATEGORY_CROSSBAR_ID, medium, crossbar.put()))
		return fail(L"Failed to get crossbar filter");
	graph->AddFilter(crossbar.get(), L"Crossbar Filter");
	if (!ConnectFreePins(graph.get(), crossbar.get(), device.get()))
		return fail(L"Failed to connect crossbar to device");
	return true;
}

// Fetches all four pins before joining the first pair. ConnectDirect inserts no converter between
// two pins, so each pair has to agree on a type by itself; the null type leaves that choice to
// them.
bool HVideoEncoder::ConnectEncoderFilters()
{
	com_ptr<IPin> yuv, virtual_out, virtual_in, encoded;
	if (!FindPinByName(device.get(), PINDIR_INPUT, L"YUV In", yuv.put()))
		return fail(L"Failed to get YUV In pin");
	if (!FindPinByName(device.get(), PINDIR_OUTPUT, L"Virtual Video Out", virtual_out.put()))
		return fail(L"Failed to get Virtual Video Out pin");
	if (!FindPinByName(encoder.get(), PINDIR_INPUT, L"Virtual Video In", virtual_in.put()))
		return fail(L"Failed to get encoder input pin");
	if (!FindPinByName(encoder.get(), PINDIR_OUTPUT, nullptr, encoded.put()))
		return fail(L"Failed to get encoder output pin");

	HRESULT hr = graph->ConnectDirect(output->GetPin(), yuv.get(), nullptr);
	if (FAILED(hr)) {
		LogWarningHR(L"Failed to connect output to device", hr);
		return false;
	}
	hr = graph->ConnectDirect(virtual_out.get(), virtual_in.get(), nullptr);
	if (FAILED(hr)) {
		LogWarningHR(L"Failed to connect device to encoder", hr);
		return false;
	}
	hr = graph->ConnectDirect(encoded.get(), capture->GetPin(), nullptr);
	if (FAILED(hr)) {
		LogWarningHR(L"Failed to connect encoder to capture", hr);
		return false;
	}
	return true;
}

HRESULT HVideoEncoder::QueueEncodedSample(IMediaSample *sample)
{
	BYTE *data = nullptr;
	const HRESULT hr = sample->GetPointer(&data);
	if (FAILED(hr))
		return hr;
	const long size = sample->GetActualDataLength();
	// An empty sample is no error, but queueing it would use up a frame's start time in Encode.
	if (size <= 0)
		return S_OK;
	// The bytes are copied because the sample's buffer may be reused after this call. Encode takes
	// packets from another thread, hence the lock.
	std::lock_guard<std::mutex> lock(packetMutex);
	packets.emplace_back(data, data + size);
	return S_OK;
}

// True means that the frame was handed to the output pin; newPacket alone tells whether packet was
// filled.
bool HVideoEncoder::Encode(unsigned char *data[8], size_t size[8], long long start, long long stop,
			   EncoderPacket &packet, bool &newPacket)
{
	newPacket = false;
	if (!active)
		return false;
	output->GetPin()->Send(data, size, start, stop);
	// Start times wait here until packets come out. Each call adds one and removes at most one, so
	// front() below always finds an entry. With frames starting at 0, 333333 and 666666 and the
	// first packet present on the third call, that packet gets time 0.
	startTimes.push_back(start);

	// Locked only after Send, so that the sink can queue packets while the frame is being sent.
	std::lock_guard<std::mutex> lock(packetMutex);
	if (!packets.empty()) {
		// Kept in a member so that the bytes outlive their queue entry: packet points into it
		// until the next packet taken replaces it.
		currentPacket = std::move(packets.front());
		packets.pop_front();
		const long long time = startTimes.front();
		startTimes.pop_front();
		packet.data = currentPacket.data();
		packet.size = currentPacket.size();
		packet.pts = packet.dts = time;
		newPacket = true;
	}
	return true;
}

/* ------------------------------------------------------------------------- */

VideoEncoder::VideoEncoder() : context(new HVideoEncoder) {}

VideoEncoder::~VideoEncoder() { delete context; }

// The old graph is destroyed before the new one is built, so the two never hold the card together.
// Pointers from Graph() and packet data of the old graph end here.
bool VideoEncoder::ResetGraph()
{
	delete context;
	context = new HVideoEncoder;
	return context->initialized;
}

bool VideoEncoder::SetConfig(const VideoEncoderConfig &config)
{
	// The result can be ignored: if the new graph could not be created, the call below returns
	// false.
	if (context->active)
		ResetGraph();
	return context->SetConfig(config);
}

// Succeeds from the moment SetupEncoder has stored the encoder, which is before the graph runs.
bool VideoEncoder::GetConfig(VideoEncoderConfig &config) const
{
	if (!context->encoder)
		return false;
	config = context->config;
	return true;
}

bool VideoEncoder::Encode(unsigned char *data[8], size_t size[8], long long start, long long stop,
			  EncoderPacket &packet, bool &newPacket)
{
	// Cleared here as well because the return below bypasses the inner Encode.
	newPacket = false;
	if (!context->encoder)
		return false;
	return context->Encode(data, size, start, stop, packet, newPacket);
}

// The list is emptied first, so a failed enumeration leaves no old entries. A device without a
// path is still listed, with its path empty.
bool VideoEncoder::EnumEncoders(std::vector<DeviceId> &encoders)
{
	encoders.clear();
	return EnumDevices(KSCATEGORY_ENCODER_ID, [&](IBaseFilter *, const wchar_t *name, const wchar_t *path) {
		if (wcsstr(name, L"C985") || wcsstr(name, L"C353")) {
			DeviceId id;
			id.name = name;
			if (path)
				id.path = path;
			encoders.push_back(id);
		}
		return true;
	});
}

} // namespace DShow
