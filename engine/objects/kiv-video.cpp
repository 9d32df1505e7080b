// Video reset: checks the requested settings, creates the graphics object once with its base
// effects, then the main canvas's video mix and the graphics thread; and the video queries.

#include "objects/kiv-internal.h"
#include "objects/source-profiler.h"
#include "objects/kiv-video-internal.h"

#include <vector>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/mutex-guard.h"
#include "foundation/os-file-internal.h"
#include "graphics/effect.h"
#include "graphics/graphics.h"

namespace {

// Builds, tears down and reports the shared video state in kiv->video. kiv_reset_video is the way
// in: it checks the request, stops and frees the old video, creates the graphics object if there
// is none, and has init_video build the mixes and start the graphics thread. Teardown has to go in
// order: kiv_stop_video joins the thread before kiv_free_video_part destroys the mixes and mutexes
// that go with it. The graphics object outlives a successful reset and goes only with
// kiv_free_graphics. The queries at the end read the same state and return a fallback while kiv is
// null.
constexpr uint32_t min_video_size = 2;
constexpr uint32_t max_video_size = 32768;

// Both limits are allowed: 2 and 32768 pass, 1 and 32769 do not.
bool size_valid(uint32_t size)
{
	return size >= min_video_size && size <= max_video_size;
}

const char *scale_type_name(enum kiv_scale_type type)
{
	switch (type) {
	case KIV_SCALE_DISABLE:
		return "Disabled";
	case KIV_SCALE_POINT:
		return "Point";
	case KIV_SCALE_BICUBIC:
		return "Bicubic";
	case KIV_SCALE_BILINEAR:
		return "Bilinear";
	case KIV_SCALE_LANCZOS:
		return "Lanczos";
	case KIV_SCALE_AREA:
		return "Area";
	}
	return "";
}

// Returns null both for a file that is not found and for one that does not compile; init_graphics
// decides which effects it can do without. The caller owns the effect and must have the graphics
// context entered.
gs_effect_t *load_effect(const char *file)
{
	char *path = kiv_find_data_file(file);
	gs_effect_t *effect = path ? gs_effect_create_from_file(path, nullptr) : nullptr;
	bfree(path);
	return effect;
}

// Translates the graphics layer's result into the code kiv_reset_video returns. Any result without
// a case of its own counts as a general failure.
int map_create_result(int result)
{
	switch (result) {
	case GS_RESULT_OK:
		return KIV_VIDEO_SUCCESS;
	case GS_RESULT_UNSUPPORTED:
		return KIV_VIDEO_NOT_SUPPORTED;
	case GS_RESULT_NO_MODULE:
		return KIV_VIDEO_MODULE_NOT_FOUND;
	default:
		return KIV_VIDEO_FAIL;
	}
}

// Creates the device and everything that lives as long as it does. On failure, whatever was
// already created stays in kiv->video, and the caller has to run kiv_free_graphics.
int init_graphics(const struct kiv_video_info *ovi)
{
	struct kiv_core_video *video = &kiv->video;

	profile_start("kiv_init_graphics");
	int code = map_create_result(gs_create(&video->graphics, ovi->graphics_module, ovi->adapter));
	if (code != KIV_VIDEO_SUCCESS) {
		profile_end("kiv_init_graphics");
		return code;
	}

	profile_start("shader compilation");
	// Effects, samplers and textures can be created only with the context entered. There is no
	// return between here and gs_leave_context, so the context cannot be left held.
	gs_enter_context(video->graphics);

	video->default_effect = load_effect("default.effect");
	if (gs_get_device_type() == GS_DEVICE_OPENGL)
		video->default_rect_effect = load_effect("default_rect.effect");
	video->opaque_effect = load_effect("opaque.effect");
	video->solid_effect = load_effect("solid.effect");
	video->repeat_effect = load_effect("repeat.effect");
	video->conversion_effect = load_effect("format_conversion.effect");
	video->bicubic_effect = load_effect("bicubic_scale.effect");
	video->lanczos_effect = load_effect("lanczos_scale.effect");
	video->area_effect = load_effect("area.effect");
	video->bilinear_lowres_effect = load_effect("bilinear_lowres_scale.effect");
	video->premultiplied_alpha_effect = load_effect("premultiplied_alpha.effect");

	struct gs_sampler_desc point = {};
	point.filter = GS_FILTER_POINT;
	point.address_u = GS_ADDRESS_CLAMP;
	point.address_v = GS_ADDRESS_CLAMP;
	point.address_w = GS_ADDRESS_CLAMP;
	point.max_anisotropy = 1;
	video->point_sampler = gs_samplerstate_create(&point);

	// Sixteen zero bytes: four RGBA pixels, each fully transparent, passed as the texture's single
	// mip level.
	const uint8_t transparent[2 * 2 * 4] = {};
	const uint8_t *levels[] = {transparent};
	video->transparent_texture = gs_texture_create(2, 2, GS_FMT_RGBA, 1, levels, 0);

	// The rectangle effect is loaded for OpenGL alone, so its absence counts as a failure only
	// there.
	const bool rect_ok = gs_get_device_type() != GS_DEVICE_OPENGL || video->default_rect_effect;
	gs_leave_context();
	profile_end("shader compilation");
	profile_end("kiv_init_graphics");

	// The repeat, bicubic, lanczos, area and low-resolution effects are not required.
	// choose_scale_effect replaces a missing scaling filter, but callers of kiv_get_base_effect
	// can receive null for these.
	const bool complete = video->default_effect && rect_ok && video->opaque_effect && video->solid_effect &&
			      video->conversion_effect && video->premultiplied_alpha_effect && video->point_sampler &&
			      video->transparent_texture;
	return complete ? KIV_VIDEO_SUCCESS : KIV_VIDEO_FAIL;
}

// Runs after the output size has been rounded, so the log shows the size in use and not the one
// requested. For RGB formats the colour space reads "None" and the range is left out.
void log_video_settings(const struct kiv_video_info *ovi)
{
	const bool yuv = format_is_yuv(ovi->output_format);
	blog(LOG_INFO, "---------------------------------");
	blog(LOG_INFO,
	     "video settings reset:\n"
	     "\tbase resolution:   %dx%d\n"
	     "\toutput resolution: %dx%d\n"
	     "\tdownscale filter:  %s\n"
	     "\tfps:               %d/%d\n"
	     "\tformat:            %s\n"
	     "\tYUV mode:          %s%s%s",
	     (int)ovi->base_width, (int)ovi->base_height, (int)ovi->output_width, (int)ovi->output_height,
	     scale_type_name(ovi->scale_type), (int)ovi->fps_num, (int)ovi->fps_den,
	     get_video_format_name(ovi->output_format), yuv ? get_video_colorspace_name(ovi->colorspace) : "None",
	     yuv ? "/" : "", yuv ? get_video_range_name(ovi->output_format, ovi->range) : "");
}

// Goes on after a failure so that each canvas gets its attempt, then reports false if one or more
// failed. The caller holds canvases_mutex.
bool restore_canvas_mixes(const std::vector<struct kiv_canvas *> &canvases)
{
	bool success = true;
	for (struct kiv_canvas *canvas : canvases) {
		// Its mix was cleared with the old video: build it from the settings it stored.
		struct kiv_video_info stored = canvas->ovi;
		// Passes a local copy, so the settings being applied do not alias the canvas that is being
		// rebuilt.
		if (!kiv_canvas_reset_video_internal(canvas, &stored)) {
			blog(LOG_ERROR, "Failed restoring video mix for canvas '%s'", canvas->context.name);
			success = false;
		}
	}
	return success;
}

int init_video(struct kiv_video_info *ovi, const std::vector<struct kiv_canvas *> &had_mix)
{
	struct kiv_core_video *video = &kiv->video;

	// Nanoseconds per frame, rounded down: 60/1 gives 16666666 and 30000/1001 gives 33366666. The
	// cast comes first because the product does not fit in 32 bits. The divisor is nonzero because
	// kiv_reset_video has refused a zero rate.
	video->video_frame_interval_ns = (uint64_t)ovi->fps_den * 1000000000ULL / ovi->fps_num;
	video->video_half_frame_interval_ns = (uint64_t)ovi->fps_den * 500000000ULL / ovi->fps_num;
	source_profiler_reset_video(ovi);

	// kiv_free_video_part has destroyed the previous mutexes by now. They are needed again before
	// the mixes are built and the thread starts.
	if (pthread_mutex_init(&video->task_mutex, nullptr) != 0 ||
	    pthread_mutex_init(&video->encoder_group_mutex, nullptr) != 0 ||
	    pthread_mutex_init(&video->mixes_mutex, nullptr) != 0)
		return KIV_VIDEO_FAIL;

	if (!kiv_canvas_reset_video_internal(kiv->data.main_canvas, ovi))
		return KIV_VIDEO_FAIL;

	{
		mutex_guard lock(&kiv->data.canvases_mutex);
		if (!restore_canvas_mixes(had_mix))
			return KIV_VIDEO_FAIL;
	}

	// Set before the thread exists, so the thread never starts with the task queue still marked
	// closed.
	video->tasks_closed = false;
	if (pthread_create(&video->video_thread, nullptr, kiv_graphics_thread, kiv) != 0)
		return KIV_VIDEO_FAIL;
	// Set only after the thread was really created, because kiv_stop_video joins on the strength
	// of this flag.
	video->thread_initialized = true;

	// The signal carries no parameters, so a small stack buffer is enough. It goes out last, when
	// the mixes and the thread are in place and handlers can query the new video.
	uint8_t stack[32];
	calldata_t data;
	calldata_init_fixed(&data, stack, sizeof(stack));
	signal_handler_signal(kiv->signals, "video_reset", &data);
	return KIV_VIDEO_SUCCESS;
}

// Canvases other than the main one that own a mix now: they get it back after the reset.
std::vector<struct kiv_canvas *> canvases_with_mix(void)
{
	std::vector<struct kiv_canvas *> list;
	// The test below looks at canvas->mix, so this has to run before kiv_free_canvas_mixes. The
	// main canvas is left out because init_video resets it with the new settings, not its stored
	// ones.
	mutex_guard lock(&kiv->data.canvases_mutex);
	for (struct kiv_context *context = kiv->data.canvases; context;
	     context = (struct kiv_context *)context->hh_uuid.next) {
		struct kiv_canvas *canvas = (struct kiv_canvas *)context->control->object;
		if (canvas != kiv->data.main_canvas && canvas->mix)
			list.push_back(canvas);
	}
	return list;
}

} // namespace

// Stops each mix's output first, then waits for the graphics thread to end. The mutex is released
// before the join, so a thread waiting for it can still get through and finish. A second call
// finds thread_initialized false and does not join again.
void kiv_stop_video(void)
{
	struct kiv_core_video *video = &kiv->video;
	{
		mutex_guard lock(&video->mixes_mutex);
		for (size_t i = 0; i < video->mixes.num; i++)
			video_output_stop(video->mixes.array[i]->video);
	}
	if (video->thread_initialized) {
		pthread_join(video->video_thread, nullptr);
		video->thread_initialized = false;
	}
}

void kiv_free_video_part(void)
{
	if (!kiv)
		return;
	struct kiv_core_video *video = &kiv->video;

	{
		// The guard sits in its own block because the mutex must be unlocked before it is
		// destroyed below.
		mutex_guard lock(&video->mixes_mutex);
		long views = 0;
		for (size_t i = 0; i < video->mixes.num; i++) {
			struct kiv_video_mix *mix = video->mixes.array[i];
			// Looked at before the mix is destroyed. A view still attached at this point was not
			// detached by its user, and the total is logged as a warning.
			if (mix->view)
				views++;
			kiv_video_mix_destroy(mix);
		}
		if (views > 0)
			blog(LOG_WARNING, "Number of remaining views: %ld", views);
		da_free(video->mixes);
	}

	pthread_mutex_destroy(&video->mixes_mutex);
	// The list holds weak references, and each has to be released before the array itself is
	// freed.
	for (size_t i = 0; i < video->ready_encoder_groups.num; i++)
		kiv_weak_object_release(video->ready_encoder_groups.array[i]);
	da_free(video->ready_encoder_groups);
	pthread_mutex_destroy(&video->encoder_group_mutex);
	pthread_mutex_destroy(&video->task_mutex);
	deque_free(&video->tasks);

	// Leaves the mutexes in a valid unlocked state, so kiv_stop_video or a second call to this
	// function can still lock or destroy them before init_video sets them up again.
	video->mixes_mutex = PTHREAD_MUTEX_INITIALIZER;
	video->encoder_group_mutex = PTHREAD_MUTEX_INITIALIZER;
	video->task_mutex = PTHREAD_MUTEX_INITIALIZER;
}

void kiv_free_graphics(void)
{
	struct kiv_core_video *video = &kiv->video;
	if (!video->graphics)
		return;

	gs_enter_context(video->graphics);
	gs_texture_destroy(video->transparent_texture);
	gs_samplerstate_destroy(video->point_sampler);
	// Holds the addresses of the fields, not the effects, so the loop can both destroy an effect
	// and clear the field that pointed to it. The deinterlace effects are not loaded by
	// init_graphics but are released here with the rest.
	gs_effect_t **effects[] = {
		&video->default_effect,         &video->default_rect_effect,
		&video->opaque_effect,          &video->solid_effect,
		&video->repeat_effect,          &video->conversion_effect,
		&video->bicubic_effect,         &video->lanczos_effect,
		&video->area_effect,            &video->bilinear_lowres_effect,
		&video->premultiplied_alpha_effect, &video->deinterlace_discard_effect,
		&video->deinterlace_discard_2x_effect, &video->deinterlace_linear_effect,
		&video->deinterlace_linear_2x_effect,  &video->deinterlace_blend_effect,
		&video->deinterlace_blend_2x_effect,   &video->deinterlace_yadif_effect,
		&video->deinterlace_yadif_2x_effect,
	};
	for (gs_effect_t **effect : effects) {
		gs_effect_destroy(*effect);
		*effect = nullptr;
	}
	video->transparent_texture = nullptr;
	video->point_sampler = nullptr;
	// Timers the source profiler still holds belong to this device.
	source_profiler_free();
	gs_leave_context();

	// Comes last because the objects above belong to this device. With the pointer cleared, the
	// next kiv_reset_video creates a new device.
	gs_destroy(video->graphics);
	video->graphics = nullptr;
}

// Each refusal happens before kiv_stop_video, so a rejected request leaves the existing video as
// it was. Once accepted, ovi is changed in place and the caller sees the rounded output size.
int kiv_reset_video(struct kiv_video_info *ovi)
{
	if (!kiv)
		return KIV_VIDEO_FAIL;
	if (!kiv_ptr_valid(ovi, "kiv_reset_video"))
		return KIV_VIDEO_INVALID_PARAM;
	if (kiv_video_active())
		return KIV_VIDEO_CURRENTLY_ACTIVE;
	if (!size_valid(ovi->output_width) || !size_valid(ovi->output_height) || !size_valid(ovi->base_width) ||
	    !size_valid(ovi->base_height))
		return KIV_VIDEO_INVALID_PARAM;
	// The output size is rounded down below (width to a multiple of 4, height of 2); a
	// width of 2 or 3 would become 0 there and fail later with the wrong code.
	if (!size_valid(ovi->output_width & 0xFFFFFFFC) || !size_valid(ovi->output_height & 0xFFFFFFFE))
		return KIV_VIDEO_INVALID_PARAM;
	// A zero rate would divide by zero below; the video output refuses it too.
	if (!ovi->fps_num || !ovi->fps_den)
		return KIV_VIDEO_INVALID_PARAM;

	kiv_stop_video();

	// Order matters: the thread has ended, the canvases to restore are noted while they still have
	// their mixes, then those mixes go, and the shared part goes last.
	const std::vector<struct kiv_canvas *> had_mix = canvases_with_mix();
	kiv_free_canvas_mixes();
	kiv_free_video_part();

	// Clears the low two bits of the width and the lowest bit of the height: 1366x769 becomes
	// 1364x768.
	ovi->output_width &= 0xFFFFFFFC;
	ovi->output_height &= 0xFFFFFFFE;

	// A later reset keeps the existing device, so the graphics_module and adapter in ovi take
	// effect only when there is none yet.
	if (!kiv->video.graphics) {
		int code = init_graphics(ovi);
		if (code != KIV_VIDEO_SUCCESS) {
			// Removes the effects and device of a partial start, so the next attempt does not
			// mistake them for a finished one.
			kiv_free_graphics();
			return code;
		}
	}

	log_video_settings(ovi);

	return init_video(ovi, had_mix);
}

namespace {

// The code names of the "%VF" file-name code.
const char *video_format_code_name(enum video_format format)
{
	switch (format) {
	case VIDEO_FORMAT_I420:
		return "I420";
	case VIDEO_FORMAT_NV12:
		return "NV12";
	case VIDEO_FORMAT_YVYU:
		return "YVYU";
	case VIDEO_FORMAT_YUY2:
		return "YUY2";
	case VIDEO_FORMAT_UYVY:
		return "UYVY";
	case VIDEO_FORMAT_RGBA:
		return "RGBA";
	case VIDEO_FORMAT_BGRA:
		return "BGRA";
	case VIDEO_FORMAT_BGRX:
		return "BGRX";
	case VIDEO_FORMAT_Y800:
		return "Y800";
	case VIDEO_FORMAT_I444:
		return "I444";
	case VIDEO_FORMAT_BGR3:
		return "BGR3";
	case VIDEO_FORMAT_I422:
		return "I422";
	case VIDEO_FORMAT_I40A:
		return "I40A";
	case VIDEO_FORMAT_I42A:
		return "I42A";
	case VIDEO_FORMAT_YUVA:
		return "YUVA";
	case VIDEO_FORMAT_AYUV:
		return "AYUV";
	case VIDEO_FORMAT_I010:
		return "I010";
	case VIDEO_FORMAT_P010:
		return "P010";
	case VIDEO_FORMAT_I210:
		return "I210";
	case VIDEO_FORMAT_I412:
		return "I412";
	case VIDEO_FORMAT_YA2L:
		return "YA2L";
	case VIDEO_FORMAT_P216:
		return "P216";
	case VIDEO_FORMAT_P416:
		return "P416";
	case VIDEO_FORMAT_V210:
		return "v210";
	case VIDEO_FORMAT_R10L:
		return "R10l";
	case VIDEO_FORMAT_NONE:
		break;
	}
	return "None";
}

// Fills in the details from the main canvas's mix. With no video running it returns false and
// leaves the caller's structure untouched.
bool filename_video_query(struct os_filename_video *video)
{
	struct kiv_video_info ovi = {};
	if (!kiv_get_video_info(&ovi))
		return false;
	video->fps_num = ovi.fps_num;
	video->fps_den = ovi.fps_den;
	video->base_width = ovi.base_width;
	video->base_height = ovi.base_height;
	video->output_width = ovi.output_width;
	video->output_height = ovi.output_height;
	video->format_name = video_format_code_name(ovi.output_format);
	return true;
}

} // namespace

void kiv_install_filename_video_query(bool installed)
{
	// Passing null takes the query out again.
	os_set_filename_video_query(installed ? filename_video_query : nullptr);
}

// Copies the main mix's settings, so the result does not follow a later reset. Having a device is
// not enough: between teardown and rebuilding there is no main mix, and the call returns false.
bool kiv_get_video_info(struct kiv_video_info *ovi)
{
	if (!kiv || !kiv->video.graphics || !kiv_ptr_valid(ovi, "kiv_get_video_info"))
		return false;
	struct kiv_video_mix *mix = kiv->data.main_canvas ? kiv->data.main_canvas->mix : nullptr;
	if (!mix)
		return false;
	*ovi = mix->ovi;
	return true;
}

// Does nothing while there is no device. Pair each call with kiv_leave_graphics, which makes the
// same test.
void kiv_enter_graphics(void)
{
	if (kiv && kiv->video.graphics)
		gs_enter_context(kiv->video.graphics);
}

void kiv_leave_graphics(void)
{
	if (kiv && kiv->video.graphics)
		gs_leave_context();
}

// The effect stays owned by kiv->video and is valid until kiv_free_graphics. The result can be
// null, for example for KIV_EFFECT_DEFAULT_RECT on a device other than OpenGL.
gs_effect_t *kiv_get_base_effect(enum kiv_base_effect effect)
{
	if (!kiv)
		return nullptr;
	struct kiv_core_video *video = &kiv->video;
	switch (effect) {
	case KIV_EFFECT_DEFAULT:
		return video->default_effect;
	case KIV_EFFECT_DEFAULT_RECT:
		return video->default_rect_effect;
	case KIV_EFFECT_OPAQUE:
		return video->opaque_effect;
	case KIV_EFFECT_SOLID:
		return video->solid_effect;
	case KIV_EFFECT_BICUBIC:
		return video->bicubic_effect;
	case KIV_EFFECT_LANCZOS:
		return video->lanczos_effect;
	case KIV_EFFECT_BILINEAR_LOWRES:
		return video->bilinear_lowres_effect;
	case KIV_EFFECT_PREMULTIPLIED_ALPHA:
		return video->premultiplied_alpha_effect;
	case KIV_EFFECT_REPEAT:
		return video->repeat_effect;
	case KIV_EFFECT_AREA:
		return video->area_effect;
	}
	return nullptr;
}

uint64_t kiv_get_video_frame_time(void)
{
	return kiv ? kiv->video.video_time : 0;
}

// Computed by init_video from the frame rate. kiv_free_video_part does not clear it, so the old
// value remains readable until the next reset.
uint64_t kiv_get_frame_interval_ns(void)
{
	return kiv ? kiv->video.video_frame_interval_ns : 0;
}

uint64_t kiv_get_average_frame_time_ns(void)
{
	return kiv ? kiv->video.video_avg_frame_time_ns : 0;
}

double kiv_get_active_fps(void)
{
	return kiv ? kiv->video.video_fps : 0.0;
}

uint32_t kiv_get_total_frames(void)
{
	return kiv ? kiv->video.total_frames : 0;
}

uint32_t kiv_get_lagged_frames(void)
{
	return kiv ? kiv->video.lagged_frames : 0;
}

// Stores the levels without checking them, and does so even before a device exists; the two
// getters below start returning them once there is one.
void kiv_set_video_levels(float sdr_white_level, float hdr_nominal_peak_level)
{
	if (!kiv)
		return;
	kiv->video.sdr_white_level = sdr_white_level;
	kiv->video.hdr_nominal_peak_level = hdr_nominal_peak_level;
}

// The fallback of 300 applies while there is no device. render_convert_texture reads this for each
// conversion, so a new level takes effect without a video reset.
float kiv_get_video_sdr_white_level(void)
{
	return kiv && kiv->video.graphics ? kiv->video.sdr_white_level : 300.0f;
}

float kiv_get_video_hdr_nominal_peak_level(void)
{
	return kiv && kiv->video.graphics ? kiv->video.hdr_nominal_peak_level : 1000.0f;
}
