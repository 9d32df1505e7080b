#pragma once
// The hardware H.264 encoder of AVerMedia C985 and C353 capture cards as a graph: an
// output filter pushes raw YV12 frames into the card's device filter, which feeds the
// card's encoder filter, whose packets a capture sink queues. A packet handed out belongs
// to an earlier frame: frames go in and packets come out through the same call.

#include <windows.h>
#include <dshow.h>

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "capture-filter.h"
#include "dshow-types.h"
#include "foundation/com-ptr.h"
#include "output-filter.h"

namespace DShow {

struct VideoEncoderConfig : DeviceId {
	int fpsNumerator = 0;
	int fpsDenominator = 0;
	int bitrate = 0;
	int keyframeInterval = 0;
	int cx = 0;
	int cy = 0;
};

// Data stays owned by the graph until the next Encode.
struct EncoderPacket {
	unsigned char *data = nullptr;
	size_t size = 0;
	long long pts = 0;
	long long dts = 0;
};

class HVideoEncoder {
public:
	HVideoEncoder();
	~HVideoEncoder();
	HVideoEncoder(const HVideoEncoder &) = delete;
	HVideoEncoder &operator=(const HVideoEncoder &) = delete;

	bool SetConfig(const VideoEncoderConfig &config);
	bool Encode(unsigned char *data[8], size_t size[8], long long start, long long stop, EncoderPacket &packet,
		    bool &newPacket);
	// The streaming thread's end: a copy of the sample's bytes joins the packet queue.
	HRESULT QueueEncodedSample(IMediaSample *sample);

	com_ptr<IGraphBuilder> graph;
	com_ptr<ICaptureGraphBuilder2> builder;
	com_ptr<IMediaControl> control;
	com_ptr<IBaseFilter> encoder;
	com_ptr<IBaseFilter> device;
	com_ptr<OutputFilter> output;
	com_ptr<CaptureFilter> capture;
	VideoEncoderConfig config;
	bool initialized = false;
	bool active = false;

private:
	bool SetupEncoder(IBaseFilter *filter);
	bool SetupEncoderCrossbar();
	bool ConnectEncoderFilters();

	std::mutex packetMutex;
	std::deque<std::vector<unsigned char>> packets;
	std::vector<unsigned char> currentPacket;
	std::deque<long long> startTimes;
};

class VideoEncoder {
public:
	VideoEncoder();
	~VideoEncoder();
	VideoEncoder(const VideoEncoder &) = delete;
	VideoEncoder &operator=(const VideoEncoder &) = delete;

	bool Valid() const { return context->initialized; }
	bool Active() const { return context->active; }
	bool ResetGraph();
	bool SetConfig(const VideoEncoderConfig &config);
	bool GetConfig(VideoEncoderConfig &config) const;
	bool Encode(unsigned char *data[8], size_t size[8], long long start, long long stop, EncoderPacket &packet,
		    bool &newPacket);
	// The graph in use; tests stand in for a card through it.
	HVideoEncoder *Graph() const { return context; }

	// Encoder devices whose friendly name contains "C985" or "C353".
	static bool EnumEncoders(std::vector<DeviceId> &encoders);

private:
	HVideoEncoder *context;
};

// The card's vendor records: frame rate, bitrate, current size, size and keyframe interval,
// each a 16-byte {command, value1, value2, 0} on the device filter's property set.
bool SetAverMediaEncoderSettings(IBaseFilter *filter, const VideoEncoderConfig &config);

} // namespace DShow
