#pragma once
// Types of the DirectShow library: format codes and their media-type mappings, media
// type copy and free, and the walk over the devices of one category.

#include <windows.h>
#include <dshow.h>
#include <dvdmedia.h>

#include <functional>
#include <string>
#include <vector>

enum class VideoFormat : int {
	Any = 0,
	Unknown = 1,
	ARGB = 100,
	XRGB = 101,
	RGB24 = 102,
	I420 = 200,
	NV12 = 201,
	YV12 = 202,
	Y800 = 203,
	P010 = 204,
	YVYU = 300,
	YUY2 = 301,
	UYVY = 302,
	HDYC = 303,
	MJPEG = 400,
	H264 = 401,
#ifndef DSHOW_WITHOUT_HEVC
	HEVC = 402,
#endif
};

enum class AudioFormat : int {
	Any = 0,
	Unknown = 1,
	PCM16 = 100,
	Float = 101,
	AAC = 200,
	AC3 = 201,
	MPEGAudio = 202,
};

namespace DShow {

struct DeviceId {
	std::wstring name;
	std::wstring path;
};

struct VideoInfo {
	int minWidth = 0, minHeight = 0, maxWidth = 0, maxHeight = 0;
	int granularityX = 0, granularityY = 0;
	long long minInterval = 0, maxInterval = 0;
	VideoFormat format = VideoFormat::Any;
};

struct AudioInfo {
	int minChannels = 0, maxChannels = 0, channelsGranularity = 0;
	int minSampleRate = 0, maxSampleRate = 0, sampleRateGranularity = 0;
	AudioFormat format = AudioFormat::Any;
};

struct VideoDevice : DeviceId {
	bool hasAudio = false;
	bool hasSeparateAudioFilter = false;
	std::vector<VideoInfo> caps;
};

struct AudioDevice : DeviceId {
	std::vector<AudioInfo> caps;
};

enum class AudioOutputMode : int {
	Capture = 0,
	DirectSound = 1,
	WaveOut = 2,
};

enum class DeviceDialog : int {
	Device = 0,
	AudioDevice = 1,
	Crossbar = 2,
	Crossbar2 = 3,
};

enum class StartResult : int {
	Success = 0,
	InUse = 1,
	Error = 2,
};

struct VideoConfig;
struct AudioConfig;

// Called on DirectShow's streaming threads; times in 100 ns units, rotation in degrees.
typedef std::function<void(const VideoConfig &config, unsigned char *data, size_t size, long long startTime,
			   long long endTime, long rotation)>
	VideoDataCallback;
typedef std::function<void(const AudioConfig &config, unsigned char *data, size_t size, long long startTime,
			   long long endTime)>
	AudioDataCallback;
typedef std::function<void()> ReactivateCallback;

struct VideoConfig : DeviceId {
	bool useDefaultConfig = true;
	VideoDataCallback callback;
	ReactivateCallback reactivateCallback;
	int width = 0, height = 0;
	bool negativeHeight = false;
	long long frameInterval = 0;
	VideoFormat internalFormat = VideoFormat::Any;
	VideoFormat format = VideoFormat::Any;
};

struct AudioConfig : DeviceId {
	bool useDefaultConfig = true;
	AudioDataCallback callback;
	bool useVideoDeviceAudio = false;
	bool useSeparateAudioFilter = false;
	int sampleRate = 0, channels = 0;
	AudioFormat format = AudioFormat::Any;
	AudioOutputMode mode = AudioOutputMode::Capture;
	// Audio buffer length suggested to the capture pin; 0 means 10 ms.
	unsigned bufferMs = 0;
};

struct EncodedDevice {
	VideoFormat videoFormat;
	ULONG videoPacketId;
	int width, height;
	long long frameInterval;
	AudioFormat audioFormat;
	ULONG audioPacketId;
	ULONG audioSampleRate;
};

} // namespace DShow

bool FourccToVideoFormat(DWORD fourcc, VideoFormat &format);
bool GetMediaTypeVFormat(const AM_MEDIA_TYPE &mt, VideoFormat &format);
DWORD VideoFormatToFourcc(VideoFormat format);
GUID VideoFormatToSubtype(VideoFormat format);
int VideoFormatBits(VideoFormat format);
int VideoFormatPlanes(VideoFormat format);

// The bitmap header inside a VIDEOINFOHEADER or VIDEOINFOHEADER2 format block, or null.
BITMAPINFOHEADER *GetBitmapInfoHeader(const AM_MEDIA_TYPE &mt);

// Deep copy: the format block is duplicated with CoTaskMemAlloc and pUnk gains a
// reference. Out of memory leaves dst with an empty format block and returns E_OUTOFMEMORY.
HRESULT CopyMediaType(AM_MEDIA_TYPE &dst, const AM_MEDIA_TYPE &src);
// Frees the format block and releases pUnk; the record itself stays.
void FreeMediaType(AM_MEDIA_TYPE &mt);
// A CoTaskMemAlloc'd deep copy, or null.
AM_MEDIA_TYPE *CreateMediaTypeCopy(const AM_MEDIA_TYPE &src);
// Frees a media type made by CreateMediaTypeCopy (or handed out by a pin).
void DeleteMediaType(AM_MEDIA_TYPE *mt);

typedef std::function<bool(IBaseFilter *filter, const wchar_t *name, const wchar_t *path)> EnumDeviceCallback;

// Walks the devices of one category; false only when the category cannot be enumerated.
bool EnumDevices(const GUID &category, const EnumDeviceCallback &callback);
