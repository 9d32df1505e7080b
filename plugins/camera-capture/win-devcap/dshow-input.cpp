// The camera source object: its worker thread and action queue, activation, the samples
// it hands to the engine, and the source type's callbacks.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include "dshow-input.h"

#include <string.h>

#include <string>

#include "dshow-log.h"
#include "foundation/base.h"
#include "foundation/calldata.h"
#include "foundation/dstr.h"
#include "foundation/proc.h"
#include "foundation/threading.h"
#include "media/video-frame.h"
#include "win-devcap.h"

namespace {

// Levels other than error, warning and info are logged as debug, and a null message as empty text.
void ForwardDShowLog(DShowLogLevel level, const wchar_t *message, void *)
{
	const int engine_level = level == DShowLogLevel_Error	  ? LOG_ERROR
				 : level == DShowLogLevel_Warning ? LOG_WARNING
				 : level == DShowLogLevel_Info	  ? LOG_INFO
								  : LOG_DEBUG;
	blog(engine_level, "DShow: %s", WideToUtf8(message ? message : L"").c_str());
}

// COM is initialized for exactly the time the worker runs. The device graph is built and shut down
// inside ProcessActions, so CoUninitialize comes only after that returns.
DWORD WINAPI DShowInputThread(void *param)
{
	os_set_thread_name("win-devcap: DShowThread");
	CoInitializeEx(nullptr, COINIT_MULTITHREADED);
	static_cast<DShowInput *>(param)->ProcessActions();
	CoUninitialize();
	return 0;
}

// Bytes the plane table needs of a raw frame: the end of its last plane as the engine
// copies it (chroma rows rounded up).
size_t raw_frame_bytes(VideoFormat format, size_t w, size_t h)
{
	const size_t half = (h + 1) / 2;
	switch (format) {
	case VideoFormat::ARGB:
	case VideoFormat::XRGB: return 4 * w * h;
	case VideoFormat::I420:
	case VideoFormat::YV12: return w * h + w * h / 4 + w / 2 * half;
	case VideoFormat::NV12: return w * h + w * half;
	case VideoFormat::Y800: return w * h;
	case VideoFormat::P010: return 2 * w * h + 2 * w * half;
	case VideoFormat::YVYU:
	case VideoFormat::YUY2:
	case VideoFormat::UYVY:
	case VideoFormat::HDYC: return 2 * w * h;
	default: return 0;
	}
}

// Fills the frame's planes over a raw buffer, in place; false for a format without planes.
bool set_raw_planes(kiv_source_frame2 &frame, VideoFormat format, uint8_t *data, uint32_t w, uint32_t h)
{
	memset(frame.data, 0, sizeof(frame.data));
	memset(frame.linesize, 0, sizeof(frame.linesize));
	frame.data[0] = data;
	switch (format) {
	case VideoFormat::ARGB:
	case VideoFormat::XRGB: frame.linesize[0] = w * 4; break;
	case VideoFormat::I420:
		frame.linesize[0] = w;
		// The cast makes the product 64 bits wide on 64-bit builds before it is used as an offset.
		frame.data[1] = data + (size_t)w * h;
		frame.data[2] = data + (size_t)w * h + (size_t)w * h / 4;
		frame.linesize[1] = frame.linesize[2] = w / 2;
		break;
	case VideoFormat::YV12:
		frame.linesize[0] = w;
		// YV12 stores V before U, so the two chroma pointers are swapped compared with I420.
		frame.data[2] = data + (size_t)w * h;
		frame.data[1] = data + (size_t)w * h + (size_t)w * h / 4;
		frame.linesize[1] = frame.linesize[2] = w / 2;
		break;
	case VideoFormat::NV12:
		frame.linesize[0] = frame.linesize[1] = w;
		frame.data[1] = data + (size_t)w * h;
		break;
	case VideoFormat::Y800: frame.linesize[0] = w; break;
	case VideoFormat::P010:
		frame.linesize[0] = frame.linesize[1] = w * 2;
		frame.data[1] = data + (size_t)w * h * 2;
		break;
	case VideoFormat::YVYU:
	case VideoFormat::YUY2:
	case VideoFormat::UYVY:
	case VideoFormat::HDYC: frame.linesize[0] = w * 2; break;
	default: return false;
	}
	return true;
}

// The default of 4 serves float samples; HandleAudioSample has already turned away unknown
// formats.
size_t audio_bytes_per_sample(enum audio_format format)
{
	switch (format) {
	case AUDIO_FORMAT_U8BIT: return 1;
	case AUDIO_FORMAT_16BIT: return 2;
	default: return 4;
	}
}

} // namespace

/* ------------------------------------------------------------------------- */
/* Record, action queue and worker */

DShowInput::DShowInput(kiv_source_t *source_, kiv_data_t *settings) : source(source_), device(false)
{
	av_log_set_level(AV_LOG_WARNING);
	av_log_set_callback(FilterFFmpegLog);

	InitializeCriticalSection(&actionsLock);
	semaphore = CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr);
	if (!semaphore) {
		DeleteCriticalSection(&actionsLock);
		throw "Failed to create semaphore";
	}
	// An auto-reset event: each signal releases one waiter and then clears itself, so the next
	// synchronous activation waits afresh.
	activatedEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
	if (!activatedEvent) {
		CloseHandle(semaphore);
		DeleteCriticalSection(&actionsLock);
		throw "Failed to create activated_event";
	}
	thread = CreateThread(nullptr, 0, DShowInputThread, this, 0, nullptr);
	if (!thread) {
		CloseHandle(activatedEvent);
		CloseHandle(semaphore);
		DeleteCriticalSection(&actionsLock);
		throw "Failed to create thread";
	}

	deactivateWhenNotShowing = kiv_data_get_bool(settings, "deactivate_when_not_showing");
	if (kiv_data_get_bool(settings, "active")) {
		if (!deactivateWhenNotShowing || kiv_source_showing(source))
			RequestActivate(settings);
		// Set even if the source is hidden and nothing was started, so that CameraSourceShow knows
		// to activate it later.
		active = true;
	}
}

// Pending actions are replaced by a single Shutdown, so the worker takes no more of them, though
// one already running is finished first. Only after the thread has ended may the lock, the handles
// and the decoders go, since the worker uses them or the graph that feeds them.
DShowInput::~DShowInput()
{
	EnterCriticalSection(&actionsLock);
	actions.assign(1, CameraAction::Shutdown);
	LeaveCriticalSection(&actionsLock);
	ReleaseSemaphore(semaphore, 1, nullptr);
	WaitForSingleObject(thread, INFINITE);

	DeleteCriticalSection(&actionsLock);
	CloseHandle(thread);
	CloseHandle(activatedEvent);
	CloseHandle(semaphore);
	// Resetting the configurations also drops their callbacks, which capture this object.
	videoConfig = DShow::VideoConfig();
	audioConfig = DShow::AudioConfig();
	DecoderFree(&videoDecoder);
	DecoderFree(&audioDecoder);
}

// Each queued action is matched by one semaphore count, so the worker wakes once per action. It
// returns without waiting for the action to run.
void DShowInput::PostAction(CameraAction action)
{
	EnterCriticalSection(&actionsLock);
	actions.push_back(action);
	LeaveCriticalSection(&actionsLock);
	ReleaseSemaphore(semaphore, 1, nullptr);
}

// In synchronous mode the caller blocks until the worker has tried to activate, whether or not
// that succeeded. It must not be called on the worker thread, which would then wait for itself.
void DShowInput::RequestActivate(kiv_data_t *settings)
{
	const bool synchronous = kiv_data_get_bool(settings, "synchronous_activate");
	PostAction(synchronous ? CameraAction::ActivateAndSignal : CameraAction::Activate);
	if (synchronous) {
		// The request holds for one activation only; left in the settings, it would make every
		// later update block too.
		kiv_data_erase(settings, "synchronous_activate");
		WaitForSingleObject(activatedEvent, INFINITE);
	}
}

// Queues the change and records it both in the settings and in the active flag, which update, show
// and hide consult. It never blocks, so the device's reactivate callback can use it as well.
void DShowInput::SetActive(bool active_)
{
	kiv_data_t *settings = kiv_source_get_settings(source);
	PostAction(active_ ? CameraAction::Activate : CameraAction::Deactivate);
	kiv_data_set_bool(settings, "active", active_);
	active = active_;
	kiv_data_release(settings);
}

// The worker's loop takes one action per wake-up and also dispatches window messages, which COM
// objects and dialogs on this thread may depend on. It ends on Shutdown or when the wait fails.
void DShowInput::ProcessActions()
{
	for (;;) {
		const DWORD woken = MsgWaitForMultipleObjects(1, &semaphore, FALSE, INFINITE, QS_ALLINPUT);
		if (woken == WAIT_OBJECT_0 + 1) {
			MSG msg;
			// The queue is emptied completely, because the wait does not wake again for messages
			// that were already there when it last looked.
			while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
				TranslateMessage(&msg);
				DispatchMessageW(&msg);
			}
			continue;
		}
		if (woken != WAIT_OBJECT_0)
			break;

		CameraAction action = CameraAction::None;
		// The lock covers only the removal, so other threads can keep posting while a slow
		// activation runs.
		EnterCriticalSection(&actionsLock);
		if (!actions.empty()) {
			action = actions.front();
			actions.erase(actions.begin());
		}
		LeaveCriticalSection(&actionsLock);

		switch (action) {
		case CameraAction::Activate:
		case CameraAction::ActivateAndSignal: {
			// The settings are fetched when the action runs, so several queued activations all
			// apply the state current at that moment.
			kiv_data_t *settings = kiv_source_get_settings(source);
			// A null frame clears the picture, so a failed activation does not leave the last
			// image standing.
			if (!Activate(settings))
				kiv_source_output_video2(source, nullptr);
			// Signaled after failure too; otherwise RequestActivate would wait forever.
			if (action == CameraAction::ActivateAndSignal)
				SetEvent(activatedEvent);
			kiv_data_release(settings);
			break;
		}
		case CameraAction::Deactivate:
			Deactivate();
			break;
		case CameraAction::Shutdown:
			device.ShutdownGraph();
			return;
		case CameraAction::VideoDialog:
		case CameraAction::AudioDialog:
		case CameraAction::CrossbarDialog:
		case CameraAction::Crossbar2Dialog:
			// The dialog is found by its distance from VideoDialog, so the four actions must stay
			// consecutive and in the same order as DShow::DeviceDialog.
			device.OpenDialog(nullptr, (DShow::DeviceDialog)((int)action - (int)CameraAction::VideoDialog));
			break;
		default:
			break;
		}
	}
}

/* ------------------------------------------------------------------------- */
/* Activation */

namespace {

// Names are compared without regard to case. Anything else, including "default", falls through to
// the format: P010 is taken as PQ and other formats get the engine's default.
enum video_color_space color_space_setting(const char *text, VideoFormat format)
{
	if (astrcmpi(text, "709") == 0)
		return VIDEO_CS_709;
	if (astrcmpi(text, "601") == 0)
		return VIDEO_CS_601;
	if (astrcmpi(text, "2100PQ") == 0)
		return VIDEO_CS_2100_PQ;
	if (astrcmpi(text, "2100HLG") == 0)
		return VIDEO_CS_2100_HLG;
	return format == VideoFormat::P010 ? VIDEO_CS_2100_PQ : VIDEO_CS_DEFAULT;
}

enum video_range color_range_setting(const char *text)
{
	if (astrcmpi(text, "full") == 0)
		return VIDEO_RANGE_FULL;
	if (astrcmpi(text, "partial") == 0)
		return VIDEO_RANGE_PARTIAL;
	return VIDEO_RANGE_DEFAULT;
}

} // namespace

// The order is fixed: reset the graph, configure video, then audio, which needs what the video
// step learned about the device, then connect and start. A video failure ends the attempt, while
// an audio failure only costs the sound.
bool DShowInput::Activate(kiv_data_t *settings)
{
	if (!device.ResetGraph()) {
		kiv_source_set_audio_active(source, false);
		return false;
	}
	if (!ApplyVideoSettings(settings)) {
		blog(LOG_WARNING, "%s: Video configuration failed", kiv_source_get_name(source));
		kiv_source_set_audio_active(source, false);
		return false;
	}
	if (!ApplyAudioSettings(settings))
		blog(LOG_WARNING, "%s: Audio configuration failed, ignoring audio", kiv_source_get_name(source));

	if (!device.ConnectFilters())
		return false;
	if (device.Start() != DShow::StartResult::Success)
		return false;

	// Uses videoConfig.format, which the device may have settled during configuration, rather than
	// the format in the settings. The range and matrix stay in the shared frame, and
	// HandleVideoSample relies on them without setting them again.
	colorSpace = color_space_setting(kiv_data_get_string(settings, "color_space"), videoConfig.format);
	frame.range = color_range_setting(kiv_data_get_string(settings, "color_range"));
	frame.trc = colorSpace == VIDEO_CS_2100_PQ ? 2 : colorSpace == VIDEO_CS_2100_HLG ? 3 : 1;

	const enum video_format format = ConvertVideoFormat(videoConfig.format);
	if (!video_format_get_parameters_for_format(colorSpace, frame.range, format, frame.color_matrix,
						    frame.color_range_min, frame.color_range_max))
		blog(LOG_ERROR, "Failed to get video format parameters for video format %u", (unsigned)format);
	return true;
}

// The picture is cleared after the graph is reset, since a sample delivered later would bring an
// image back.
void DShowInput::Deactivate()
{
	device.ResetGraph();
	kiv_source_output_video2(source, nullptr);
}

/* ------------------------------------------------------------------------- */
/* Samples (streaming threads) */

void DShowInput::HandleVideoSample(const DShow::VideoConfig &config, unsigned char *data, size_t size,
				   long long startTime, long long, long rotation)
{
	// The engine is told only when the rotation differs from the last one reported, not for every
	// sample.
	if (autorotation && rotation != lastRotation) {
		lastRotation = rotation;
		kiv_source_set_async_rotation(source, rotation);
	}

	switch (videoConfig.format) {
	case VideoFormat::H264: OutputCompressedVideo(AV_CODEC_ID_H264, data, size, startTime); return;
	case VideoFormat::HEVC: OutputCompressedVideo(AV_CODEC_ID_HEVC, data, size, startTime); return;
	case VideoFormat::MJPEG: OutputCompressedVideo(AV_CODEC_ID_MJPEG, data, size, startTime); return;
	default: break;
	}

	const uint32_t w = (uint32_t)config.width, h = (uint32_t)config.height;
	// A short buffer would have the engine copy past the sample's end.
	if (!set_raw_planes(frame, config.format, data, w, h) || size < raw_frame_bytes(config.format, w, h))
		return;
	// Converts 100 ns units to nanoseconds: a start of 333333 becomes 33333300.
	frame.timestamp = (uint64_t)startTime * 100;
	frame.width = w;
	frame.height = h;
	frame.format = ConvertVideoFormat(config.format);
	frame.flip = flip;
	frame.flags = 1;
	// Uncompressed RGB with a positive height is stored bottom-up and needs turning over. This
	// inverts the user's choice instead of setting true, so a requested flip and the bottom-up
	// layout cancel out.
	if ((config.format == VideoFormat::ARGB || config.format == VideoFormat::XRGB) && !config.negativeHeight)
		frame.flip = !frame.flip;
	kiv_source_output_video2(source, &frame);
}

// The decoder is kept between samples because most compressed frames build on earlier ones. It is
// rebuilt only when the codec or the hardware decoding setting changes, and created on the first
// sample that needs it.
void DShowInput::OutputCompressedVideo(int codecId, unsigned char *data, size_t size, long long startTime)
{
	if (videoDecoder.context && (videoDecoder.context->codec_id != codecId || videoDecoder.hwRequested != hwDecode))
		DecoderFree(&videoDecoder);
	if (!videoDecoder.context && DecoderInit(&videoDecoder, codecId, hwDecode) < 0) {
		blog(LOG_WARNING, "%s: Could not initialize video decoder", kiv_source_get_name(source));
		return;
	}

	long long timestamp = startTime;
	bool got = false;
	// The timestamp goes in by address, so the frame is stamped with whatever value it has after
	// decoding, which need not be this sample's start.
	if (!DecodeVideo(&videoDecoder, data, size, &timestamp, colorSpace, frame.range, &frame, &got)) {
		blog(LOG_WARNING, "%s: Error decoding video", kiv_source_get_name(source));
		return;
	}
	// No frame yet is normal while a decoder gathers input, so nothing is logged.
	if (!got)
		return;
	frame.timestamp = (uint64_t)timestamp * 100;
	if (flip)
		frame.flip = !frame.flip;
	kiv_source_output_video2(source, &frame);
}

// Compressed formats go to the decoder; 16-bit and float PCM is passed on in place, with all
// channels interleaved in the first plane.
void DShowInput::HandleAudioSample(const DShow::AudioConfig &config, unsigned char *data, size_t size,
				   long long startTime, long long)
{
	switch (config.format) {
	case AudioFormat::AAC: OutputCompressedAudio(AV_CODEC_ID_AAC, data, size, startTime); return;
	case AudioFormat::AC3: OutputCompressedAudio(AV_CODEC_ID_AC3, data, size, startTime); return;
	case AudioFormat::MPEGAudio: OutputCompressedAudio(AV_CODEC_ID_MP2, data, size, startTime); return;
	default: break;
	}

	audio.speakers = ConvertSpeakerLayout(config.channels);
	audio.format = config.format == AudioFormat::PCM16   ? AUDIO_FORMAT_16BIT
		       : config.format == AudioFormat::Float ? AUDIO_FORMAT_FLOAT
							     : AUDIO_FORMAT_UNKNOWN;
	// Leaves before the division below if the sample format or channel layout is unknown.
	if (audio.format == AUDIO_FORMAT_UNKNOWN || audio.speakers == SPEAKERS_UNKNOWN)
		return;
	audio.samples_per_sec = (uint32_t)config.sampleRate;
	memset(audio.data, 0, sizeof(audio.data));
	audio.data[0] = data;
	// One frame holds a sample for every channel: 1920 bytes of 16-bit stereo are 1920 / (2 * 2) =
	// 480 frames.
	audio.frames = (uint32_t)(size / ((size_t)config.channels * audio_bytes_per_sample(audio.format)));
	audio.timestamp = (uint64_t)startTime * 100;
	kiv_source_output_audio(source, &audio);
}

// One packet can yield several audio frames, so this loops until the decoder has no more. As with
// video, a changed codec discards the old decoder first.
void DShowInput::OutputCompressedAudio(int codecId, unsigned char *data, size_t size, long long startTime)
{
	if (audioDecoder.context && audioDecoder.context->codec_id != codecId)
		DecoderFree(&audioDecoder);
	if (!audioDecoder.context && DecoderInit(&audioDecoder, codecId, false) < 0) {
		blog(LOG_WARNING, "%s: Could not initialize audio decoder", kiv_source_get_name(source));
		return;
	}

	long long time = startTime;
	const uint8_t *input = data;
	for (;;) {
		bool got = false;
		if (!DecodeAudio(&audioDecoder, input, size, &audio, &got)) {
			blog(LOG_WARNING, "%s: Error decoding audio", kiv_source_get_name(source));
			return;
		}
		if (!got)
			return;
		audio.timestamp = (uint64_t)time * 100;
		kiv_source_output_audio(source, &audio);
		// Later frames of the packet start where the previous one ended: 1024 frames at 48000 Hz
		// advance the time by 213333 units, about 21.3 ms. A zero rate is skipped to avoid
		// dividing by it.
		if (audio.samples_per_sec)
			time += (long long)audio.frames * 10000000 / audio.samples_per_sec;
		// The packet is handed over only once; the following calls pass no input and just collect
		// remaining frames.
		input = nullptr;
		size = 0;
	}
}

/* ------------------------------------------------------------------------- */
/* The source type */

namespace {

const char *CameraSourceGetName(void *) { return module_text("VideoCaptureDevice"); }

// Reads the parameter under the name "active", which has to agree with the signature registered in
// CameraSourceCreate.
void CameraSourceActivateProc(void *data, calldata_t *cd)
{
	static_cast<DShowInput *>(data)->SetActive(calldata_bool(cd, "active"));
}

// Returns null if construction throws. The procedure is registered only afterwards, because it
// keeps the object's pointer as its data.
void *CameraSourceCreate(kiv_data_t *settings, kiv_source_t *source)
{
	DShowInput *input = nullptr;
	try {
		input = new DShowInput(source, settings);
	} catch (const char *message) {
		blog(LOG_ERROR, "Could not create device '%s': %s", kiv_source_get_name(source), message);
		return nullptr;
	}
	proc_handler_add(kiv_source_get_proc_handler(source), "void activate(bool active)", CameraSourceActivateProc,
			 input);
	return input;
}

void CameraSourceDestroy(void *data) { delete static_cast<DShowInput *>(data); }

// An inactive source does nothing here; the worker reads the source's settings at its next
// activation, so the change is picked up then.
void CameraSourceUpdate(void *data, kiv_data_t *settings)
{
	DShowInput *input = static_cast<DShowInput *>(data);
	if (input->active)
		input->RequestActivate(settings);
}

// Show and hide start and stop the device without touching the active flag. It records what the
// user wants, so a source hidden while active starts again when shown.
void CameraSourceShow(void *data)
{
	DShowInput *input = static_cast<DShowInput *>(data);
	if (input->deactivateWhenNotShowing && input->active)
		input->PostAction(CameraAction::Activate);
}

void CameraSourceHide(void *data)
{
	DShowInput *input = static_cast<DShowInput *>(data);
	if (input->deactivateWhenNotShowing && input->active)
		input->PostAction(CameraAction::Deactivate);
}

} // namespace

// The log callback is installed before the source type is registered, so messages from the first
// device are already forwarded. Callbacks not assigned below stay null through the zero
// initialization.
void RegisterCameraSource()
{
	SetDShowLogCallback(ForwardDShowLog, nullptr);

	kiv_source_info info = {};
	info.id = "dshow_input";
	info.type = KIV_SOURCE_TYPE_INPUT;
	info.output_flags = KIV_SOURCE_VIDEO | KIV_SOURCE_AUDIO | KIV_SOURCE_ASYNC | KIV_SOURCE_DO_NOT_DUPLICATE;
	info.get_name = CameraSourceGetName;
	info.create = CameraSourceCreate;
	info.destroy = CameraSourceDestroy;
	info.get_defaults = CameraSourceDefaults;
	info.get_properties = CameraSourceProperties;
	info.update = CameraSourceUpdate;
	info.show = CameraSourceShow;
	info.hide = CameraSourceHide;
	info.icon_type = 9;
	kiv_register_source(&info);
}
