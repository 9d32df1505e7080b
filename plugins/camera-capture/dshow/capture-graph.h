#pragma once
// The capture graph behind a device handle: one filter graph for one video device and
// one audio source, their capture sinks, and the sample path from those sinks to the
// configured callbacks. Everything but the sample path runs on the owner's worker thread.

#include <windows.h>
#include <dshow.h>

#include <atomic>
#include <vector>

#include "capture-filter.h"
#include "dshow-types.h"
#include "foundation/com-ptr.h"

namespace DShow {

// A compressed stream's bytes gathered until the next timed sample.
struct PacketBuffer {
	long long startTime = 0;
	long long stopTime = 0;
	std::vector<unsigned char> bytes;
};

class HDevice {
public:
	HDevice();
	~HDevice();
	HDevice(const HDevice &) = delete;
	HDevice &operator=(const HDevice &) = delete;

	bool CreateGraph();
	bool SetVideoConfig(VideoConfig *config);
	bool SetAudioConfig(AudioConfig *config);
	bool ConnectFilters();
	StartResult Start();
	void Stop();

	bool Initialized() const { return initialized; }
	bool Active() const { return active; }

	// The sample path (streaming threads).
	void ReceiveSample(bool video, IMediaSample *sample);
	void DeliverToCallback(bool video, unsigned char *data, size_t size, long long startTime, long long stopTime,
			       long rotation);

	com_ptr<IGraphBuilder> graph;
	com_ptr<ICaptureGraphBuilder2> builder;
	com_ptr<IMediaControl> control;

	com_ptr<IBaseFilter> videoFilter;
	com_ptr<IBaseFilter> audioFilter;
	com_ptr<CaptureFilter> videoCapture;
	com_ptr<CaptureFilter> audioCapture;
	com_ptr<IBaseFilter> audioOutput;
	com_ptr<IBaseFilter> rocketEncoder;

	AM_MEDIA_TYPE videoMediaType = {};
	AM_MEDIA_TYPE audioMediaType = {};
	VideoConfig videoConfig;
	AudioConfig audioConfig;

	bool encoded = false;
	bool streamCam = false;
	bool hdr = false;
	std::atomic<bool> reactivatePending{false};
	bool initialized = false;
	bool active = false;

	PacketBuffer videoPacket;
	PacketBuffer audioPacket;

private:
	bool Guard(const wchar_t *label);
	bool SetupVideoCapture(IBaseFilter *filter, VideoConfig &config);
	bool SetupEncodedVideoCapture(IBaseFilter *filter, VideoConfig &config, const EncodedDevice &info);
	bool SetupEncodedVideoByPinName(IBaseFilter *filter, VideoConfig &config);
	bool SetupAudioCapture(IBaseFilter *filter, AudioConfig &config);
	bool SetupExceptionAudioCapture(IPin *pin);
	bool SetupAudioOutput(IBaseFilter *filter, AudioConfig &config);
	void SuggestAudioBuffering(unsigned milliseconds);
	bool ConnectPins(const GUID &category, const GUID &type, IBaseFilter *filter, IBaseFilter *capture);
	bool RenderFilters(const GUID &category, const GUID &type, IBaseFilter *filter, IBaseFilter *capture);
	bool FindCrossbarFilter(IBaseFilter *filter, IBaseFilter **crossbar);
	void RemoveAllFilters();
	void OnVideoMediaTypeChanged();
	void OnAudioMediaTypeChanged();
	CaptureFilter *MakeCaptureFilter(bool video, const GUID &major, const GUID &subtype);
};

// The encoded-device branch's pieces, usable on their own.
bool FindEncodedDeviceFilters(IBaseFilter *filter, IBaseFilter **crossbar, IBaseFilter **encoder,
			      IBaseFilter **demuxer);
bool CreateDemuxVideoPin(IBaseFilter *demuxer, AM_MEDIA_TYPE &mt, long width, long height, long long frameInterval,
			 VideoFormat format);
bool CreateDemuxAudioPin(IBaseFilter *demuxer, AM_MEDIA_TYPE &mt, DWORD sampleRate, WORD bitsPerSample,
			 WORD channels, AudioFormat format);
HRESULT MapDemuxPacketId(IPin *pin, ULONG packetId);
bool SetIT9910Property(IBaseFilter *encoder, bool enable);
// The graph's table of encoded device families; null when the name matches none.
const EncodedDevice *EncodedDeviceForName(const wchar_t *name);
const EncodedDevice &EncodedDeviceForPin(bool ts_out);

// The first media type a pin enumerates whose format block is FORMAT_VideoInfo.
bool FirstVideoInfoMediaType(IPin *pin, AM_MEDIA_TYPE &mt);

} // namespace DShow
