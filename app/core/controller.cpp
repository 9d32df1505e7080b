/*
 * Builds, runs and tears down the live pipeline: camera, microphone and system audio, their delay
 * filters, the scene, the virtual microphone bus and the virtual camera. A start reads the
 * settings, claims the pipeline in the shared status, then creates the stages in order, storing
 * each object in the process-wide pipeline objects as soon as it exists. That storage is what lets
 * a failed start and a normal stop share one teardown, which checks what was actually built. A
 * restart is a stop followed by a start, with the session code told about it. While the pipeline
 * runs, tone settings can be changed and audio figures read without rebuilding it.
 */
#include "controller.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "device-lists.h"
#include "engine-host.h"
#include "sessions.h"
#include "settings.h"
#include "vcam-registration.h"
#include "foundation/base.h"
#include "foundation/calldata.h"
#include "foundation/os-time.h"
#include "foundation/proc.h"
#include "foundation/signal.h"
#include "media/audio-monitoring.h"
#include "media/vmic.h"
#include "objects/kiv.h"

namespace {

// The canvas used until a saved camera resolution or the camera's native size replaces it.
constexpr int default_canvas_width = 1280;
constexpr int default_canvas_height = 720;
constexpr uint32_t fps_num = 30;
constexpr uint32_t fps_den = 1;

// These are indexes into ControllerStatus::lights, and the colours below are the values light_name
// turns into words, so both must stay in step with the status record.
enum { LIGHT_MIC = 0, LIGHT_SYSTEM = 1, LIGHT_CAMERA = 2, LIGHT_VCAM = 3, LIGHT_BUS = 4 };
enum { GRAY = 0, GREEN = 1, YELLOW = 2, RED = 3 };

// The flags that go with the pipeline objects; like the objects they are touched only by
// the controller's driving thread.
bool bus_started = false;
// Kept apart from objects.vcam because an output can exist whose start failed; the stop must
// release that one without stopping it.
bool vcam_started = false;
// The microphone and system sources are counted active only once the scene stands; a
// start that failed earlier must not take back an activation it never made.
bool sources_marked_active = false;

// Whole milliseconds, rounded down: 1,999,999 ns gives 1.
uint64_t ms_since(uint64_t mark)
{
	return (os_gettime_ns() - mark) / 1000000;
}

// Walks the engine's list by index until the enumerator returns false; the ids are compared
// exactly, case included.
bool type_listed(bool (*enumerate)(size_t, const char **), const char *id)
{
	const char *listed = nullptr;
	for (size_t i = 0; enumerate(i, &listed); i++)
		if (listed && strcmp(listed, id) == 0)
			return true;
	return false;
}

// The engine hands out a stand-in source for a type it does not know, which would carry
// no audio processing at all; a pipeline object is only made from a registered type.
kiv_source_t *create_registered(const char *type_id, const char *name, kiv_data_t *settings)
{
	if (!type_listed(kiv_enum_source_types, type_id)) {
		blog(LOG_ERROR, "[ctrl] source type '%s' for '%s' is not registered", type_id, name);
		return nullptr;
	}
	return kiv_source_create(type_id, name, settings, nullptr);
}

// Takes the slot by reference and clears it, so that later null checks on the pipeline objects see
// it as empty and a second stop does not release the same source twice.
void release_source(kiv_source_t *&source)
{
	kiv_source_release(source);
	source = nullptr;
}

// Base and output size are the same, so the canvas reaches the output unscaled. Changing the
// canvas size therefore always changes the size the outputs get.
kiv_video_info video_settings(int width, int height)
{
	kiv_video_info info = {};
	info.graphics_module = "libkiv-d3d11";
	info.fps_num = fps_num;
	info.fps_den = fps_den;
	info.base_width = (uint32_t)width;
	info.base_height = (uint32_t)height;
	info.output_width = (uint32_t)width;
	info.output_height = (uint32_t)height;
	info.output_format = VIDEO_FORMAT_NV12;
	info.adapter = 0;
	info.gpu_conversion = true;
	info.colorspace = VIDEO_CS_709;
	info.range = VIDEO_RANGE_PARTIAL;
	info.scale_type = KIV_SCALE_BICUBIC;
	return info;
}

// Returns the engine's own code, where 0 is success.
int reset_video(int width, int height)
{
	kiv_video_info info = video_settings(width, height);
	return kiv_reset_video(&info);
}

// Both limits are inclusive: 320x240 and 7680x4320 pass, while 1920x200 fails on its height.
bool camera_size_valid(int width, int height)
{
	return width >= 320 && width <= 7680 && height >= 240 && height <= 4320;
}

// The size of the camera's frames as the engine sees them (0 x 0 before the first frame).
void camera_frame_size(kiv_source_t *camera, int *width, int *height)
{
	*width = (int)kiv_source_get_width(camera);
	*height = (int)kiv_source_get_height(camera);
}

// Waits up to about 2 s for the camera's first frames to arrive at a usable size.
void probe_native_size(kiv_source_t *camera, int *width, int *height)
{
	// The source is counted active only for the length of the probe. The matching decrease below
	// is reached on both ways out of the loop, so the count is left as it was found.
	kiv_source_inc_active(camera);
	int slept_ms = 0;
	for (;;) {
		camera_frame_size(camera, width, height);
		// The size is read before the time limit is tested, so a camera that is ready at once
		// costs no sleep. Otherwise there are at most 40 sleeps of 50 ms, and the size is read
		// once more after the last one. The caller has to check the size again, since a timeout
		// leaves whatever was read last.
		if ((*width >= 320 && *height >= 240) || slept_ms >= 2000)
			break;
		os_sleep_ms(50);
		slept_ms += 50;
	}
	kiv_source_dec_active(camera);
}

// The live scene: the camera as its item, the scene's source on channel 0. A start never
// goes on without the scene that carries the camera to the output.
bool create_live_scene(kiv_source_t *camera)
{
	PipelineObjects &objects = pipeline_objects();
	// Stored before it is checked or filled, so that the stop releases the scene even when adding
	// the camera fails.
	objects.scene = kiv_scene_create("Live");
	if (!objects.scene) {
		if (!type_listed(kiv_enum_source_types, "scene"))
			blog(LOG_ERROR, "[ctrl] scene creation failed: source type 'scene' is not registered");
		else
			blog(LOG_ERROR, "[ctrl] scene creation failed: the engine cannot create scenes");
		return false;
	}
	if (!kiv_scene_add(objects.scene, camera)) {
		blog(LOG_ERROR, "[ctrl] scene creation failed: the camera could not be added");
		return false;
	}
	kiv_set_output_source(0, kiv_scene_get_source(objects.scene));
	return true;
}

// The saved settings together with the values the start really uses. The ids can differ from the
// saved ones after a fallback, and the canvas size can still change once the camera delivers
// frames. cam_res_set is true only for a valid saved resolution, and it keeps the canvas from
// following the camera.
struct StartSettings {
	AppSettings saved;
	std::string mic_id;
	std::string mic_message;
	std::string cam_id;
	bool cam_res_set = false;
	int canvas_width = default_canvas_width;
	int canvas_height = default_canvas_height;
};

StartSettings read_start_settings()
{
	StartSettings s;
	s.saved = settings_read();

	// A non-empty message means the saved microphone was replaced; it later becomes the status
	// warning and turns the microphone light yellow.
	const MicChoice mic = choose_microphone(s.saved.mic_id);
	s.mic_id = mic.id;
	s.mic_message = mic.message;
	if (!s.mic_message.empty())
		blog(LOG_WARNING, "[ctrl] microphone fallback -> %s (%s)", s.mic_id.c_str(), s.mic_message.c_str());

	s.cam_id = s.saved.cam_id;
	if (!s.cam_id.empty()) {
		kiv_data_array_t *cameras = list_device_property("dshow_input", "video_device_id");
		const std::string matched = match_camera_id(s.cam_id, cameras);
		kiv_data_array_release(cameras);
		// The match can be empty, in which case the saved id is dropped and build_camera looks for
		// the first camera instead.
		if (matched != s.cam_id) {
			blog(LOG_WARNING, "[ctrl] camera id fallback: '%s' -> '%s'", s.cam_id.c_str(),
			     matched.empty() ? "<default>" : matched.c_str());
			s.cam_id = matched;
		}
	}

	if (!s.saved.cam_res.empty()) {
		// An unusable saved size leaves cam_res_set false, so the canvas starts at 1280x720 and
		// may still follow the camera's native size.
		if (camera_size_valid(s.saved.cam_width, s.saved.cam_height)) {
			s.cam_res_set = true;
			s.canvas_width = s.saved.cam_width;
			s.canvas_height = s.saved.cam_height;
		} else {
			blog(LOG_WARNING, "[ctrl] camRes '%s' 无法解析，回退 1280x720", s.saved.cam_res.c_str());
		}
	}
	return s;
}

kiv_source_t *create_camera(const StartSettings &s)
{
	kiv_data_t *settings = kiv_data_create();
	if (!s.cam_id.empty())
		kiv_data_set_string(settings, "video_device_id", s.cam_id.c_str());
	// The camera is asked for exactly the canvas size, for example "1920x1080". Without a saved
	// resolution neither key is written and the source's own default applies.
	if (s.cam_res_set) {
		const std::string resolution = std::to_string(s.canvas_width) + "x" + std::to_string(s.canvas_height);
		kiv_data_set_int(settings, "res_type", 1);
		kiv_data_set_string(settings, "resolution", resolution.c_str());
	}
	kiv_source_t *camera = create_registered("dshow_input", "camera", settings);
	kiv_data_release(settings);
	return camera;
}

// Shared by the microphone and the system audio, which differ only in source type, name and device
// id. The settings reference is released here whether or not the source was created.
kiv_source_t *create_capture(const char *type_id, const char *name, const std::string &device_id)
{
	kiv_data_t *settings = kiv_data_create();
	kiv_data_set_string(settings, "device_id", device_id.c_str());
	kiv_source_t *source = create_registered(type_id, name, settings);
	kiv_data_release(settings);
	return source;
}

// Steps 9 to 11: the first camera when none is known, the camera source, and the canvas
// following the camera's native size. False only when the canvas cannot be restored.
bool build_camera(StartSettings &s, PipelineObjects &objects)
{
	if (s.cam_id.empty() && type_listed(kiv_enum_source_types, "dshow_input")) {
		// The probe only lists the cameras: inactive, it opens no device (it has no device
		// id to open yet, and would log its failure to configure one).
		kiv_data_t *settings = kiv_data_create();
		kiv_data_set_bool(settings, "active", false);
		kiv_source_t *probe = kiv_source_create("dshow_input", "cam_probe", settings, nullptr);
		kiv_data_release(settings);
		if (probe) {
			s.cam_id = source_first_camera_value(probe, "video_device_id");
			kiv_source_release(probe);
		}
	}
	blog(LOG_INFO, "[ctrl] camera device: %s", s.cam_id.empty() ? "<default>" : s.cam_id.c_str());

	objects.camera = create_camera(s);
	set_light(LIGHT_CAMERA, objects.camera ? GREEN : RED);
	// A missing camera also returns true: pipeline_start reports it together with the other two
	// sources, after all three have been tried.
	if (s.cam_res_set || !objects.camera)
		return true;

	int width = 0, height = 0;
	probe_native_size(objects.camera, &width, &height);
	// The probe may have timed out, so an unusable size keeps the current canvas and the start
	// goes on.
	if (width < 320 || height < 240) {
		blog(LOG_WARNING, "[ctrl] camera native size unknown, canvas stays %dx%d", s.canvas_width,
		     s.canvas_height);
	} else if (width == s.canvas_width && height == s.canvas_height) {
		blog(LOG_INFO, "[ctrl] camera native %dx%d already matches canvas", width, height);
	} else if (reset_video(width, height) == 0) {
		blog(LOG_INFO, "[ctrl] canvas follows camera native %dx%d (was %dx%d)", width, height, s.canvas_width,
		     s.canvas_height);
		// Updated only after the engine accepted the new size. Until then these fields hold the
		// old canvas, which the branch below needs to restore it: with a 1920x1080 camera and a
		// refused reset, 1280x720 is set again.
		s.canvas_width = width;
		s.canvas_height = height;
	} else {
		blog(LOG_ERROR, "[ctrl] native canvas %dx%d reset failed, restoring %dx%d", width, height,
		     s.canvas_width, s.canvas_height);
		if (reset_video(s.canvas_width, s.canvas_height) != 0)
			return false;
	}
	return true;
}

// One delay goes to the microphone, system audio and video filters, so picture and sound stay
// together; at 5000 all three hold their stream back by 5000 ms. All three are attempted before
// the result is tested, and whatever was created stays in the pipeline objects for the stop to
// release.
bool build_filters(const StartSettings &s, PipelineObjects &objects)
{
	const int delay = s.saved.delay_ms;

	kiv_data_t *bleep = kiv_data_create();
	kiv_data_set_int(bleep, "delay_ms", delay);
	kiv_data_set_string(bleep, "mode", s.saved.beep_silence ? "silence" : "tone");
	kiv_data_set_double(bleep, "tone_hz", s.saved.tone_hz);
	kiv_data_set_double(bleep, "tone_db", s.saved.tone_db);
	objects.bleep = create_registered("vorn_bleep_filter", "bleep", bleep);
	kiv_data_release(bleep);

	kiv_data_t *sys_delay = kiv_data_create();
	kiv_data_set_int(sys_delay, "delay_ms", delay);
	// The system audio uses the same filter type as the microphone, but only for its delay, with
	// speech recognition turned off.
	kiv_data_set_bool(sys_delay, "vorn_delay_only", true);
	kiv_data_set_bool(sys_delay, "asr_enabled", false);
	objects.sys_delay = create_registered("vorn_bleep_filter", "sys_delay", sys_delay);
	kiv_data_release(sys_delay);

	kiv_data_t *video_delay = kiv_data_create();
	kiv_data_set_int(video_delay, "delay_ms", delay);
	objects.video_delay = create_registered("async_delay_filter", "video_delay", video_delay);
	kiv_data_release(video_delay);

	return objects.bleep && objects.sys_delay && objects.video_delay;
}

// Step 18: the bus endpoint, "Default" when no cable endpoint exists.
CableChoice choose_bus_endpoint(const AppSettings &saved)
{
	CableChoice cable = cable_search(saved.cable_id, saved.cable_name);
	// Tier 0 stands for no match. The name and id are then replaced but the tier stays 0, so the
	// later bus log line still shows the fallback.
	if (cable.tier == 0) {
		// Not silent: the bus then plays the delayed microphone on the default output device.
		blog(LOG_WARNING,
		     "[ctrl] no CABLE endpoint%s, bus falls back to the default output device (the delayed microphone "
		     "plays there); all render endpoints:",
		     saved.cable_id.empty() ? "" : " matching saved override");
		kiv_enum_audio_monitoring_devices(log_render_endpoint, nullptr);
		cable.name = "Default";
		cable.id = "default";
	}
	return cable;
}

// How long the start waits for the system-audio source's first attempt to open its
// endpoint; normally a few ms, longer on a loaded machine.
constexpr long long capture_check_wait_ms = 3000;

// With the defaults, a source that is missing or cannot answer reads as not tried and not
// capturing.
struct CaptureCheck {
	bool tried = false;
	bool capturing = false;
	long long hresult = 0;
	std::string error;
};

// A capture source's state as its plug-in reports it, waiting up to wait_ms for the first
// attempt to open the endpoint.
CaptureCheck capture_check(kiv_source_t *source, long long wait_ms)
{
	CaptureCheck check;
	proc_handler_t *procs = source ? kiv_source_get_proc_handler(source) : nullptr;
	if (!procs)
		return check;
	calldata_t cd = {};
	calldata_set_int(&cd, "wait_ms", wait_ms);
	if (proc_handler_call(procs, "get_capture_state", &cd)) {
		check.tried = calldata_bool(&cd, "tried");
		check.capturing = calldata_bool(&cd, "capturing");
		check.hresult = calldata_int(&cd, "hresult");
		const char *error = calldata_string(&cd, "error");
		// Copied into the std::string before calldata_free, because the text belongs to the call
		// data; a missing text becomes empty.
		check.error = error ? error : "";
	}
	calldata_free(&cd);
	return check;
}

const char *capture_cause(long long hresult)
{
	// On Windows unsigned long has 32 bits, so the cast drops the sign extension of a negative
	// HRESULT: -2004287484 becomes 0x88890004 and matches its case.
	switch ((unsigned long)hresult) {
	case 0x88890003UL:
		return " (AUDCLNT_E_WRONG_ENDPOINT_TYPE: the audio system offers no loopback capture of an output)";
	case 0x88890004UL:
		return " (AUDCLNT_E_DEVICE_INVALIDATED)";
	default:
		return "";
	}
}

// A system-audio source that does not capture keeps retrying in the background and
// delivers nothing: the start says so, or the stream silently lacks the playback audio.
void check_system_capture(kiv_source_t *system)
{
	const CaptureCheck check = capture_check(system, capture_check_wait_ms);
	if (check.capturing)
		return;
	// Separates an attempt that has not finished within the wait from one that finished and
	// failed, since only the second has a step name and an HRESULT to log. Both end in a yellow
	// light, and neither stops the start.
	if (!check.tried) {
		blog(LOG_WARNING,
		     "[ctrl] system audio not captured yet: the default output's capture did not open within %lldms "
		     "(it keeps trying)",
		     capture_check_wait_ms);
	} else {
		blog(LOG_WARNING,
		     "[ctrl] system audio is not captured: capturing the default output failed at '%s' with HRESULT "
		     "%08llX%s; it is retried every 3 s, and until then only the microphone reaches the cable",
		     check.error.c_str(), (unsigned long long)check.hresult & 0xFFFFFFFFULL, capture_cause(check.hresult));
	}
	set_light(LIGHT_SYSTEM, YELLOW);
}

// The one way out for a start that has already claimed the pipeline. The stop clears the starting
// flag and releases what exists so far; returning false directly would leave later starts refused.
// The teardown code here sets no light, so the red one that marks the failed stage is not cleared
// by it.
bool fail_start()
{
	pipeline_stop();
	return false;
}

} // namespace

// Brings the stages up in dependency order: engine, canvas, sources, filters, scene, bus, virtual
// camera. The pipeline is reported as running only after the last of them works.
bool pipeline_start()
{
	if (!engine_start()) {
		set_pipeline_flags(false, false);
		return false;
	}

	StartSettings s = read_start_settings();

	// The settings are read before the claim because the delay and the microphone warning are
	// stored in the same locked step. A start on a running pipeline counts as success, while one
	// that meets another start in progress returns false. Neither may go through fail_start, which
	// would tear down a pipeline this call did not build.
	switch (status_begin_start(s.saved.delay_ms, s.mic_message)) {
	case StartCheck::running:
		return true;
	case StartCheck::starting:
		return false;
	case StartCheck::begun:
		break;
	}

	const uint64_t start_mark = os_gettime_ns();
	PipelineObjects &objects = pipeline_objects();

	const int rc = reset_video(s.canvas_width, s.canvas_height);
	if (rc != 0) {
		blog(LOG_ERROR, "[ctrl] kiv_reset_video failed rc=%d", rc);
		return fail_start();
	}
	const uint64_t video_ms = ms_since(start_mark);

	// The canvas has to be set before this, because the camera step compares the native size with
	// it and may reset it once more. No output is running yet at this point.
	if (!build_camera(s, objects))
		return fail_start();

	objects.microphone = create_capture("wasapi_input_capture", "microphone", s.mic_id);
	// Red wins over yellow: a fallback microphone that could not be created is still red.
	set_light(LIGHT_MIC, !objects.microphone ? RED : !s.mic_message.empty() ? YELLOW : GREEN);
	blog(LOG_INFO, "[ctrl] microphone device: %s%s", s.mic_id.c_str(),
	     s.mic_message.empty() ? "" : " (fallback)");

	objects.system = create_capture("wasapi_output_capture", "system", "default");
	set_light(LIGHT_SYSTEM, objects.system ? GREEN : RED);

	// Tested only after all three creations, so that the log line shows every source that failed,
	// for example cam=1 mic=0 sys=0.
	if (!objects.camera || !objects.microphone || !objects.system) {
		blog(LOG_ERROR, "[ctrl] source creation failed: cam=%d mic=%d sys=%d", objects.camera ? 1 : 0,
		     objects.microphone ? 1 : 0, objects.system ? 1 : 0);
		return fail_start();
	}
	const uint64_t sources_ms = ms_since(start_mark);
	blog(LOG_INFO, "[ctrl] sources ready (%llums)", (unsigned long long)sources_ms);

	if (!build_filters(s, objects)) {
		blog(LOG_ERROR, "[ctrl] filter creation failed");
		return fail_start();
	}
	// The three filters are attached before the bus and the virtual camera start, so neither
	// output begins with undelayed sound or picture.
	kiv_source_filter_add(objects.microphone, objects.bleep);
	kiv_source_filter_add(objects.system, objects.sys_delay);
	kiv_source_filter_add(objects.camera, objects.video_delay);
	// The stop disconnects with the same signal name, callback and null parameter; the two calls
	// must stay identical.
	signal_handler_connect(kiv_source_get_signal_handler(objects.bleep), "vorn_hit", on_hit_signal, nullptr);
	const uint64_t filters_ms = ms_since(start_mark);
	blog(LOG_INFO, "[ctrl] filters attached (%llums)", (unsigned long long)filters_ms);

	if (!create_live_scene(objects.camera))
		return fail_start();
	// These two sources are not part of the scene, which holds only the camera, so they are
	// counted active by hand.
	kiv_source_inc_active(objects.microphone);
	kiv_source_inc_active(objects.system);
	sources_marked_active = true;
	const uint64_t scene_ms = ms_since(start_mark);
	blog(LOG_INFO, "[ctrl] scene ready (%llums)", (unsigned long long)scene_ms);

	const CableChoice cable = choose_bus_endpoint(s.saved);
	// The device is chosen before the bus starts. A failure in either step turns the bus light red
	// and ends the start.
	if (!kiv_vorn_vmic_set_device(cable.name.c_str(), cable.id.c_str())) {
		blog(LOG_ERROR, "[ctrl] vorn_vmic_set_device failed");
		set_light(LIGHT_BUS, RED);
		return fail_start();
	}
	if (!kiv_vorn_vmic_start()) {
		blog(LOG_ERROR, "[ctrl] vorn_vmic_start failed");
		set_light(LIGHT_BUS, RED);
		return fail_start();
	}
	bus_started = true;
	// These are the names the two capture sources were created with above; renaming a source there
	// means changing it here and in audio_status_fields.
	kiv_vorn_vmic_add_source("microphone");
	kiv_vorn_vmic_add_source("system");
	set_light(LIGHT_BUS, GREEN);
	const uint64_t bus_ms = ms_since(start_mark);
	blog(LOG_INFO, "[ctrl] vmic bus started on %s (tier=%d), members=%d (%llums)", cable.name.c_str(), cable.tier,
	     (int)kiv_vorn_vmic_selected_count(), (unsigned long long)bus_ms);

	if (!pipeline_start_virtual_camera()) {
		blog(LOG_ERROR, "[ctrl] virtualcam output start failed");
		set_light(LIGHT_VCAM, RED);
		const std::string warning = vcam_warning_text();
		if (!warning.empty()) {
			// The warning outlives the failed start: pipeline_stop clears the microphone warning
			// but not this one.
			set_vcam_warning(warning);
			blog(LOG_WARNING, "[ctrl] root cause: %s", warning.c_str());
		}
		return fail_start();
	}
	set_light(LIGHT_VCAM, GREEN);
	// This can wait up to 3000 ms, and it runs before the time is taken, so a slow system capture
	// shows up in the virtual camera's share of the timing line.
	check_system_capture(objects.system);
	const uint64_t vcam_ms = ms_since(start_mark);
	blog(LOG_INFO, "[ctrl] virtualcam started (%llums)", (unsigned long long)vcam_ms);
	// Each mark counts from the start, so the differences give the single stages and add up to the
	// total: marks of 40 and 900 ms mean 40 for the video and 860 for the sources.
	blog(LOG_INFO,
	     "[ctrl] PIPELINE READY in %llums (video %llu sources %llu filters %llu scene %llu bus %llu vcam %llu)",
	     (unsigned long long)vcam_ms, (unsigned long long)video_ms, (unsigned long long)(sources_ms - video_ms),
	     (unsigned long long)(filters_ms - sources_ms), (unsigned long long)(scene_ms - filters_ms),
	     (unsigned long long)(bus_ms - scene_ms), (unsigned long long)(vcam_ms - bus_ms));

	// The rate is rounded to the nearest whole number: 30/1 gives 30, and 30000/1001 would give
	// 30500 / 1001 = 30.
	set_output_info(s.canvas_width, s.canvas_height, (int)((fps_num + fps_den / 2) / fps_den), !s.cam_res_set);
	// Clears starting and sets running under one lock, so no reader sees the pipeline as neither
	// starting nor running in between.
	set_pipeline_flags(false, true);
	session_start();
	return true;
}

// The virtual-camera output, created and started as the pipeline's one output; kept in
// the pipeline objects even when its start fails, so that the stop releases it.
bool pipeline_start_virtual_camera()
{
	PipelineObjects &objects = pipeline_objects();
	objects.vcam = kiv_output_create("virtualcam_output", "ZRL Live Camera", nullptr, nullptr);
	if (!objects.vcam)
		return false;
	if (!type_listed(kiv_enum_output_types, "virtualcam_output"))
		blog(LOG_ERROR, "[ctrl] output type 'virtualcam_output' is not registered");
	vcam_started = kiv_output_start(objects.vcam);
	return vcam_started;
}

// Without an output this only clears the flag, so pipeline_stop can call it at whatever stage a
// start failed.
void pipeline_stop_virtual_camera()
{
	PipelineObjects &objects = pipeline_objects();
	if (objects.vcam) {
		// Stopping an output whose start failed would stop nothing and wait for nothing.
		if (vcam_started)
			kiv_output_stop(objects.vcam);
		kiv_output_release(objects.vcam);
		objects.vcam = nullptr;
	}
	vcam_started = false;
}

// Undoes a full or a partial start, and may also run when nothing was built. Users of the sources
// go first, then the sources themselves. Each flag is cleared and each slot set to null on the
// way, so a following start begins from an empty state.
void pipeline_stop()
{
	session_finish();
	set_pipeline_flags(false, false);
	set_output_info(0, 0, 0, false);
	set_mic_warning("");

	pipeline_stop_virtual_camera();

	// The bus is stopped while its member sources still exist.
	if (bus_started) {
		kiv_vorn_vmic_stop();
		bus_started = false;
	}
	// A stop can also come when the engine never started, and then there is no output channel to
	// clear.
	if (engine_started())
		kiv_set_output_source(0, nullptr);

	PipelineObjects &objects = pipeline_objects();
	// The activations are taken back before the sources are released below, since the calls need
	// live pointers.
	if (sources_marked_active) {
		kiv_source_dec_active(objects.microphone);
		kiv_source_dec_active(objects.system);
		sources_marked_active = false;
	}

	// The signal handler is fetched from the filter, so this has to come before the filter's
	// release.
	if (objects.bleep)
		signal_handler_disconnect(kiv_source_get_signal_handler(objects.bleep), "vorn_hit", on_hit_signal,
					  nullptr);

	// The scene goes before the camera it shows: it is first taken off the canvas, then the
	// reference held here is given up.
	if (objects.scene) {
		kiv_canvas_scene_remove(objects.scene);
		kiv_scene_release(objects.scene);
		objects.scene = nullptr;
	}
	release_source(objects.camera);
	release_source(objects.microphone);
	release_source(objects.system);
	release_source(objects.bleep);
	release_source(objects.sys_delay);
	release_source(objects.video_delay);
	release_source(objects.sync_inject);
	release_source(objects.sync_detector);

	blog(LOG_INFO, "[ctrl] pipeline stopped (engine %s)", engine_started() ? "kept" : "was never up");
}

// The restarting mark covers both halves, so the session code can tell this stop and start from
// separate ones.
bool pipeline_restart()
{
	// A start in progress is refused before anything is stopped, so the restart never tears down a
	// half-built pipeline.
	if (status_snapshot().starting)
		return false;
	session_set_restarting(true);
	pipeline_stop();
	const bool started = pipeline_start();
	session_set_restarting(false);
	// The stop's session_finish ran with the restarting mark set. With no new pipeline to carry
	// on, it is called again after the mark has been cleared.
	if (!started)
		session_finish();
	return started;
}

// Passes on only the keys the user has set, to the live filter, without a restart. A value out of
// range is left out while the others still go through: toneHz 6000 with toneDb -20 updates only
// the level. Without a bleep filter nothing happens.
void update_live_tone(kiv_data_t *settings)
{
	kiv_source_t *bleep = pipeline_objects().bleep;
	if (!settings || !bleep)
		return;

	kiv_data_t *update = kiv_data_create();
	bool any = false;
	if (kiv_data_has_user_value(settings, "beepMode")) {
		// Everything except exactly "silence" selects the tone.
		const bool silence = strcmp(kiv_data_get_string(settings, "beepMode"), "silence") == 0;
		kiv_data_set_string(update, "mode", silence ? "silence" : "tone");
		any = true;
	}
	if (kiv_data_has_user_value(settings, "toneHz")) {
		const double hz = kiv_data_get_double(settings, "toneHz");
		if (hz >= 20.0 && hz <= 5000.0) {
			kiv_data_set_double(update, "tone_hz", hz);
			any = true;
		}
	}
	if (kiv_data_has_user_value(settings, "toneDb")) {
		const double db = kiv_data_get_double(settings, "toneDb");
		if (db >= -60.0 && db <= 0.0) {
			kiv_data_set_double(update, "tone_db", db);
			any = true;
		}
	}
	// When no value was accepted the filter is left alone, but the settings object still has to be
	// released.
	if (any)
		kiv_source_update(bleep, update);
	kiv_data_release(update);
}

std::string audio_status_fields()
{
	struct kiv_vorn_vmic_stats mic = {};
	kiv_vorn_vmic_get_stats("microphone", &mic);
	// A wait of 0 asks for the state as it is now, where the start allows 3000 ms. Without a
	// pipeline the source is null and sys_active becomes 0.
	const CaptureCheck system = capture_check(pipeline_objects().system, 0);
	char text[256];
	// snprintf bounds the text to 255 characters plus the terminator, and the return copies it out
	// of the local buffer.
	snprintf(text, sizeof(text),
		 "mic_queue=%.1fms mic_corr=%+.0fppm mic_dropped=%llu mic_dry=%llu mic_stalls=%llu mic_lost=%.1fms "
		 "mic_state=%s sys_active=%d",
		 mic.queue_ms, mic.correction_ppm, (unsigned long long)mic.dropped_blocks,
		 (unsigned long long)mic.dry_count, (unsigned long long)mic.stall_count, mic.lost_ms,
		 kiv_vorn_vmic_state_name(mic.state), system.capturing ? 1 : 0);
	return text;
}
