#pragma once
// The camera source "dshow_input": one camera or capture card with its audio, as an
// asynchronous video source. Every graph operation runs on the source's own worker thread,
// fed by an action queue; captured samples reach the engine on DirectShow's streaming
// threads, decoded with FFmpeg when compressed.

#include <windows.h>

#include <stdarg.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "dshow-device.h"
#include "objects/kiv.h"
#include "objects/kiv-source-frame.h"

struct AVBufferRef;
struct AVCodec;
struct AVCodecContext;
struct AVFrame;

// One FFmpeg decoder; zeroed while not in use.
struct DecoderState {
	AVBufferRef *hwDeviceRef;
	AVCodecContext *context;
	const AVCodec *codec;
	AVFrame *hwFrame;
	AVFrame *decodedFrame;
	bool hw;
	// Whether hardware decoding was asked for when the decoder was made: with no hardware
	// device `hw` stays false, and comparing the request against `hw` would rebuild the
	// decoder for every sample.
	bool hwRequested;
	uint8_t *packetBuffer;
	size_t packetBufferSize;
};

// 0, or a negative FFmpeg error (-1 when no decoder exists for the id).
int DecoderInit(DecoderState *state, int codecId, bool useHardware);
void DecoderFree(DecoderState *state);
// Decodes one packet into frame's planes (pointing into the decoder's picture). timestamp
// goes in as the packet's time and comes back as the picture's. False on a decoding error.
bool DecodeVideo(DecoderState *state, const uint8_t *data, size_t size, long long *timestamp,
		 enum video_color_space colorSpace, enum video_range range, struct kiv_source_frame2 *frame,
		 bool *gotOutput);
// Null data asks only for further frames of the last packet.
bool DecodeAudio(DecoderState *state, const uint8_t *data, size_t size, struct kiv_source_audio *audio,
		 bool *gotOutput);
// FFmpeg's log callback: warnings and worse go to the engine log, then to FFmpeg's own.
void FilterFFmpegLog(void *context, int level, const char *format, va_list args);

// Engine formats of the library's format codes and of FFmpeg's pixel and sample formats.
enum video_format ConvertVideoFormat(VideoFormat format);
enum video_format ConvertPixelFormat(int pixelFormat);
enum audio_format ConvertSampleFormat(int sampleFormat);
enum kiv_speaker_layout ConvertSpeakerLayout(int channels);

enum class CameraAction : int32_t {
	None = 0,
	Activate = 1,
	ActivateAndSignal = 2,
	Deactivate = 3,
	Shutdown = 4,
	VideoDialog = 5,
	AudioDialog = 6,
	CrossbarDialog = 7,
	Crossbar2Dialog = 8,
};

struct DShowInput {
	kiv_source_t *source;
	DShow::Device device;
	bool deactivateWhenNotShowing = false;
	bool deviceHasAudio = false;
	bool deviceHasSeparateAudioFilter = false;
	bool flip = false;
	bool active = false;
	bool autorotation = true;
	bool hwDecode = false;

	DecoderState audioDecoder = {};
	DecoderState videoDecoder = {};

	DShow::VideoConfig videoConfig;
	DShow::AudioConfig audioConfig;

	enum video_color_space colorSpace = VIDEO_CS_DEFAULT;
	struct kiv_source_frame2 frame = {};
	struct kiv_source_audio audio = {};
	long lastRotation = 0;

	HANDLE semaphore = nullptr;
	HANDLE activatedEvent = nullptr;
	HANDLE thread = nullptr;
	CRITICAL_SECTION actionsLock;
	std::vector<CameraAction> actions;

	// Throws a message when the worker cannot be set up.
	DShowInput(kiv_source_t *source, kiv_data_t *settings);
	~DShowInput();
	DShowInput(const DShowInput &) = delete;
	DShowInput &operator=(const DShowInput &) = delete;

	void PostAction(CameraAction action);
	void RequestActivate(kiv_data_t *settings);
	void SetActive(bool active);

	// Worker thread only.
	bool Activate(kiv_data_t *settings);
	void Deactivate();
	void ProcessActions();
	bool ApplyVideoSettings(kiv_data_t *settings);
	bool ApplyAudioSettings(kiv_data_t *settings);

	// Streaming threads.
	void HandleVideoSample(const DShow::VideoConfig &config, unsigned char *data, size_t size, long long startTime,
			       long long endTime, long rotation);
	void HandleAudioSample(const DShow::AudioConfig &config, unsigned char *data, size_t size,
			       long long startTime, long long endTime);

private:
	void OutputCompressedVideo(int codecId, unsigned char *data, size_t size, long long startTime);
	void OutputCompressedAudio(int codecId, unsigned char *data, size_t size, long long startTime);
};

// Registers the source type and forwards the capture library's log to the engine log.
void RegisterCameraSource();

// Device ids as the settings hold them: name ":" path, "#" written "#22" and ":" "#3A".
std::string EncodeDeviceId(const DShow::DeviceId &id);
bool DecodeDeviceId(DShow::DeviceId &out, const char *text);

// The frame-rate list's rows (labels are shown as they are) and the format list's rows
// (locale keys), in the order the form shows them.
struct FrameRateRow {
	const char *label;
	long long interval;
};
extern const FrameRateRow FrameRateTable[23];
struct FormatRow {
	VideoFormat format;
	const char *key;
};
extern const FormatRow FormatTable[15];

std::string WideToUtf8(const std::wstring &text);

// Lookups and the capability matching behind the settings and their form.
bool CapCoversSize(const DShow::VideoInfo &cap, int width, int height);
// -1 (match the engine) and 0 (highest) are covered by every capability.
bool CapCoversInterval(const DShow::VideoInfo &cap, long long interval);
bool FormatCompatible(VideoFormat wanted, const DShow::VideoInfo &cap);
const char *GetFPSName(long long interval);
std::string GetFormatName(VideoFormat format);
long long EngineFrameInterval();
bool MatchCaps(const DShow::VideoDevice &device, int width, int height, VideoFormat format, long long interval,
	       bool &formatSeen, long long &bestInterval);
bool DeviceHasSize(const DShow::VideoDevice &device, int width, int height);
// The device's sizes as the resolution list shows them: largest first.
std::vector<std::pair<int, int>> DeviceResolutions(const DShow::VideoDevice &device);
bool ParseResolution(const char *text, int &width, int &height);
// "buffering" 0 (automatic), 1 (on) or 2 (off) for a device's format and name.
bool CameraBuffered(long long buffering, VideoFormat format, const std::wstring &name);
bool CameraDecoupled(const std::wstring &name);

void CameraSourceDefaults(kiv_data_t *settings);
kiv_properties_t *CameraSourceProperties(void *data);
