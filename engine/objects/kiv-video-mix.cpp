// Video mixes: one canvas view rendered into frames of one output format, with the textures
// and staging surfaces of the GPU conversion and read-back, and the raw consumer counts.

#include "objects/kiv-internal.h"
#include "objects/kiv-video-internal.h"

#include <cstring>

#include "foundation/atomic.h"
#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/mutex-guard.h"
#include "graphics/graphics.h"
#include "graphics/matrix4.h"
#include "media/video-frame.h"
#include "media/video-scaler.h"

namespace {

// Builds and destroys video mixes, keeps the core's list of them and counts their raw consumers.
// Creation copies the settings, opens the video output, then inside the graphics context sets up
// the GPU conversion before the staging surfaces and render textures, because these depend on what
// the conversion settled. One table of formats drives both the conversion targets and the staging
// surfaces, so their sizes and formats agree. A failed step ends in the ordinary destroy function,
// which copes with a partly built mix. The list is guarded by the mixes mutex, while the consumer
// counts are atomics.
struct plane_desc {
	uint32_t width_shift;  /* 0: full width, 1: half */
	uint32_t height_shift; /* 0: full height, 1: half */
	enum gs_color_format format;
};

// One row for each output format the GPU conversion can produce; supporting another takes a row
// here with its techniques and plane layout.
struct conversion_desc {
	enum video_format format;
	/* Techniques per transfer: [0] SDR, [1] PQ, [2] HLG. */
	const char *techs[3][KIV_NUM_PLANES];
	// These two say whether the mix gets the reciprocal of the output width or height; otherwise
	// the value is 0. I420 at 1920x1080 gets 1/1920 for the width and 0 for the height.
	bool width_i;
	bool height_i;
	// Only this many entries of plane are used. Rows with two planes leave the third one empty and
	// its technique null.
	int planes;
	plane_desc plane[KIV_NUM_PLANES];
};

// clang-format off
constexpr conversion_desc conversions[] = {
	{VIDEO_FORMAT_I420, {{"Planar_Y", "Planar_U_Left", "Planar_V_Left"}, {"Planar_Y", "Planar_U_Left", "Planar_V_Left"},
			     {"Planar_Y", "Planar_U_Left", "Planar_V_Left"}},
	 true, false, 3, {{0, 0, GS_FMT_R8}, {1, 1, GS_FMT_R8}, {1, 1, GS_FMT_R8}}},
	{VIDEO_FORMAT_NV12, {{"NV12_Y", "NV12_UV", nullptr}, {"NV12_Y", "NV12_UV", nullptr}, {"NV12_Y", "NV12_UV", nullptr}},
	 true, false, 2, {{0, 0, GS_FMT_R8}, {1, 1, GS_FMT_R8G8}, {}}},
	{VIDEO_FORMAT_I444, {{"Planar_Y", "Planar_U", "Planar_V"}, {"Planar_Y", "Planar_U", "Planar_V"},
			     {"Planar_Y", "Planar_U", "Planar_V"}},
	 false, false, 3, {{0, 0, GS_FMT_R8}, {0, 0, GS_FMT_R8}, {0, 0, GS_FMT_R8}}},
	{VIDEO_FORMAT_I010, {{"I010_SRGB_Y", "I010_SRGB_U", "I010_SRGB_V"}, {"I010_PQ_Y", "I010_PQ_U", "I010_PQ_V"},
			     {"I010_HLG_Y", "I010_HLG_U", "I010_HLG_V"}},
	 true, true, 3, {{0, 0, GS_FMT_R16}, {1, 1, GS_FMT_R16}, {1, 1, GS_FMT_R16}}},
	{VIDEO_FORMAT_P010, {{"P010_SRGB_Y", "P010_SRGB_UV", nullptr}, {"P010_PQ_Y", "P010_PQ_UV", nullptr},
			     {"P010_HLG_Y", "P010_HLG_UV", nullptr}},
	 true, true, 2, {{0, 0, GS_FMT_R16}, {1, 1, GS_FMT_RG16}, {}}},
	{VIDEO_FORMAT_P216, {{"P216_SRGB_Y", "P216_SRGB_UV", nullptr}, {"P216_PQ_Y", "P216_PQ_UV", nullptr},
			     {"P216_HLG_Y", "P216_HLG_UV", nullptr}},
	 true, true, 2, {{0, 0, GS_FMT_R16}, {1, 0, GS_FMT_RG16}, {}}},
	{VIDEO_FORMAT_P416, {{"P416_SRGB_Y", "P416_SRGB_UV", nullptr}, {"P416_PQ_Y", "P416_PQ_UV", nullptr},
			     {"P416_HLG_Y", "P416_HLG_UV", nullptr}},
	 true, true, 2, {{0, 0, GS_FMT_R16}, {0, 0, GS_FMT_RG16}, {}}},
};
// clang-format on

const conversion_desc *find_conversion(enum video_format format)
{
	for (const auto &desc : conversions)
		if (desc.format == format)
			return &desc;
	// Null is an ordinary answer: it makes the callers fall back to a single packed surface.
	return nullptr;
}

// The result indexes conversion_desc::techs, so it must follow the order of the rows there. Colour
// spaces other than PQ and HLG share the SDR row.
int transfer_index(enum video_color_space space)
{
	if (space == VIDEO_CS_2100_PQ)
		return 1;
	if (space == VIDEO_CS_2100_HLG)
		return 2;
	return 0;
}

// Each pointer is cleared after its texture goes, since this can run again on the same mix: once
// when the GPU setup fails and once more from kiv_video_mix_destroy().
void destroy_conversion_textures(struct kiv_video_mix *mix)
{
	for (auto &tex : mix->convert_textures) {
		gs_texture_destroy(tex);
		tex = nullptr;
	}
	for (auto &tex : mix->convert_textures_encode) {
		gs_texture_destroy(tex);
		tex = nullptr;
	}
}

// Half-size planes come from a right shift: NV12 at 1920x1080 gets a 1920x1080 R8 texture and a
// 960x540 R8G8 one. An odd size rounds down, so 1081 lines give 540. On failure the planes already
// made stay in the mix for the caller to destroy.
bool create_plane_textures(struct kiv_video_mix *mix, const conversion_desc *desc)
{
	const uint32_t cx = mix->ovi.output_width;
	const uint32_t cy = mix->ovi.output_height;
	for (int i = 0; i < desc->planes; i++) {
		const plane_desc &p = desc->plane[i];
		mix->convert_textures[i] =
			gs_texture_create(cx >> p.width_shift, cy >> p.height_shift, p.format, 1, nullptr, GS_TEX_RENDER_TARGET);
		if (!mix->convert_textures[i])
			return false;
	}
	return true;
}

// Must run before init_textures(), which reads gpu_conversion and the two texture flags set here.
// A false return means that a texture could not be made, not that the format has no conversion.
bool init_gpu_conversion(struct kiv_video_mix *mix)
{
	const struct video_output_info *info = video_output_get_info(mix->video);
	const conversion_desc *desc = find_conversion(info->format);
	const int transfer = transfer_index(info->colorspace);

	for (int i = 0; i < KIV_NUM_PLANES; i++)
		mix->conversion_techs[i] = desc ? desc->techs[transfer][i] : nullptr;
	mix->conversion_needed = desc != nullptr;
	mix->conversion_width_i = desc && desc->width_i ? 1.0f / (float)info->width : 0.0f;
	mix->conversion_height_i = desc && desc->height_i ? 1.0f / (float)info->height : 0.0f;

	mix->using_nv12_tex = info->format == VIDEO_FORMAT_NV12 && gs_nv12_available();
	mix->using_p010_tex = info->format == VIDEO_FORMAT_P010 && gs_p010_available();

	if (!desc) {
		blog(LOG_INFO, "GPU conversion not available for format: %u", (unsigned int)info->format);
		// A format without a row is no failure: with the flag cleared, init_textures() goes on to
		// init_cpu_conversion(), which decides whether the format can be served at all.
		mix->gpu_conversion = false;
		mix->using_nv12_tex = false;
		mix->using_p010_tex = false;
		blog(LOG_INFO, "NV12 texture support not available");
		return true;
	}

	blog(LOG_INFO, mix->using_nv12_tex ? "NV12 texture support enabled" : "NV12 texture support not available");
	blog(LOG_INFO, mix->using_p010_tex ? "P010 texture support enabled" : "P010 texture support not available");

	destroy_conversion_textures(mix);

	const uint32_t flags = GS_TEX_RENDER_TARGET | GS_TEX_SHARED_ALT;
	// The pair fills the first two entries of convert_textures_encode and the third stays null. If
	// this fails, nothing is undone here; kiv_video_mix_create() destroys the whole mix.
	if (mix->using_nv12_tex) {
		if (!gs_texture_create_nv12(&mix->convert_textures_encode[0], &mix->convert_textures_encode[1],
					    info->width, info->height, flags))
			return false;
	} else if (mix->using_p010_tex) {
		if (!gs_texture_create_p010(&mix->convert_textures_encode[0], &mix->convert_textures_encode[1],
					    info->width, info->height, flags))
			return false;
	}

	// The separate plane textures are made even when the NV12 or P010 pair exists.
	if (!create_plane_textures(mix, desc)) {
		destroy_conversion_textures(mix);
		return false;
	}
	return true;
}

// Without GPU conversion the mix reads back its BGRA (or RGBA) texture; every other 8-bit output
// format is converted from it on the CPU, with the same colour space and range as the GPU's.
// The 10-bit and wider formats read back half floats of linear light, which the CPU scaler
// cannot take: only the GPU conversion gives their planes, and without it the mix is refused
// rather than sending the half floats' bytes as samples.
bool init_cpu_conversion(struct kiv_video_mix *mix, enum gs_color_format tex_format)
{
	const enum video_format format = mix->ovi.output_format;
	const enum video_format packed = tex_format == GS_FMT_RGBA ? VIDEO_FORMAT_RGBA : VIDEO_FORMAT_BGRA;
	// BGRX has the byte layout of the BGRA texture, with the fourth byte ignored, so it needs no
	// scaler either. In both cases cpu_conversion stays null.
	if (format == packed || format == VIDEO_FORMAT_BGRX)
		return true;
	// The source is the RGB texture, hence full range, while the result takes the range from the
	// settings. Both sides have the output size, so the scaler changes the format and never the
	// dimensions.
	struct video_conversion_info src = {packed, mix->ovi.output_width, mix->ovi.output_height, VIDEO_RANGE_FULL,
					    mix->ovi.colorspace};
	struct video_conversion_info dst = {format, mix->ovi.output_width, mix->ovi.output_height, mix->ovi.range,
					    mix->ovi.colorspace};
	// The half-float test comes first, so no scaler is created for such a texture.
	if (tex_format == GS_FMT_RGBA16F ||
	    video_scaler_create(&mix->cpu_conversion, &dst, &src, VIDEO_SCALE_BILINEAR) != VIDEO_SCALER_SUCCESS) {
		blog(LOG_ERROR, "CPU conversion not available for format: %u", (unsigned int)format);
		return false;
	}
	return true;
}

// Relies on the order of the enum: each value from I010 to P416 counts as wide. An 8-bit format
// inserted between them would get half-float textures and be refused without GPU conversion.
bool is_wide_format(enum video_format format)
{
	return format >= VIDEO_FORMAT_I010 && format <= VIDEO_FORMAT_P416;
}

void destroy_copy_surfaces(struct kiv_video_mix *mix)
{
	for (int slot = 0; slot < KIV_NUM_FRAME_SLOTS; slot++) {
		for (int plane = 0; plane < KIV_NUM_PLANES; plane++) {
			gs_stagesurface_destroy(mix->copy_surfaces[slot][plane]);
			mix->copy_surfaces[slot][plane] = nullptr;
			// The active entries are only cleared, as the surfaces are destroyed through
			// copy_surfaces; left alone they could point at freed surfaces.
			mix->active_copy_surfaces[slot][plane] = nullptr;
		}
		gs_stagesurface_destroy(mix->copy_surfaces_encode[slot]);
		mix->copy_surfaces_encode[slot] = nullptr;
	}
}

// Each slot gets its own full set, so one frame can be read back while another is copied. A
// failure returns at once and leaves the surfaces made so far to init_textures(), which destroys
// them.
bool create_copy_surfaces(struct kiv_video_mix *mix, enum gs_color_format format)
{
	const uint32_t cx = mix->ovi.output_width;
	const uint32_t cy = mix->ovi.output_height;
	const conversion_desc *desc = find_conversion(mix->ovi.output_format);

	for (int slot = 0; slot < KIV_NUM_FRAME_SLOTS; slot++) {
		if (mix->using_nv12_tex) {
			mix->copy_surfaces_encode[slot] = gs_stagesurface_create_nv12(cx, cy);
			if (!mix->copy_surfaces_encode[slot])
				return false;
		} else if (mix->using_p010_tex) {
			mix->copy_surfaces_encode[slot] = gs_stagesurface_create_p010(cx, cy);
			if (!mix->copy_surfaces_encode[slot])
				return false;
		}

		// The shifts and formats match those in create_plane_textures(), because copying a texture
		// to a staging surface needs equal size and format. These come in addition to any NV12 or
		// P010 surface.
		if (mix->gpu_conversion && desc) {
			for (int i = 0; i < desc->planes; i++) {
				const plane_desc &p = desc->plane[i];
				mix->copy_surfaces[slot][i] =
					gs_stagesurface_create(cx >> p.width_shift, cy >> p.height_shift, p.format);
				if (!mix->copy_surfaces[slot][i])
					return false;
			}
		} else {
			// Without GPU conversion only plane 0 is used: one full-size surface in the format of
			// the render textures.
			mix->copy_surfaces[slot][0] = gs_stagesurface_create(cx, cy, format);
			if (!mix->copy_surfaces[slot][0])
				return false;
		}
	}
	return true;
}

bool init_textures(struct kiv_video_mix *mix)
{
	const enum video_format format = mix->ovi.output_format;
	// Without GPU conversion the raw frames are these textures' bytes: RGBA output needs them
	// in its own order.
	const enum gs_color_format tex_format = is_wide_format(format)         ? GS_FMT_RGBA16F
						: format == VIDEO_FORMAT_RGBA ? GS_FMT_RGBA
									      : GS_FMT_BGRA;

	bool success = create_copy_surfaces(mix, tex_format);
	if (success && !mix->gpu_conversion)
		success = init_cpu_conversion(mix, tex_format);

	// The transfer is looked at before the format: P010 with PQ is rendered in the extended space,
	// P010 with an SDR colour space in half-float sRGB, and NV12 with an SDR colour space in plain
	// sRGB.
	enum gs_color_space space = GS_CSPACE_SRGB;
	if (mix->ovi.colorspace == VIDEO_CS_2100_PQ || mix->ovi.colorspace == VIDEO_CS_2100_HLG)
		space = GS_CSPACE_709_EXTENDED;
	else if (format == VIDEO_FORMAT_I010 || format == VIDEO_FORMAT_P010 || format == VIDEO_FORMAT_P216 ||
		 format == VIDEO_FORMAT_P416)
		space = GS_CSPACE_SRGB_HALF;

	if (success) {
		// Rendering happens at the base size and the output texture has the output size, for
		// example 2560x1440 scaled to 1920x1080.
		mix->render_texture = gs_texture_create(mix->ovi.base_width, mix->ovi.base_height, tex_format, 1, nullptr,
							GS_TEX_RENDER_TARGET);
		mix->output_texture = gs_texture_create(mix->ovi.output_width, mix->ovi.output_height, tex_format, 1,
							nullptr, GS_TEX_RENDER_TARGET);
		success = mix->render_texture && mix->output_texture;
	}

	// The pointers are cleared because kiv_video_mix_destroy() later runs on this same mix and
	// would otherwise free the textures twice.
	if (!success) {
		destroy_copy_surfaces(mix);
		gs_texture_destroy(mix->render_texture);
		gs_texture_destroy(mix->output_texture);
		mix->render_texture = nullptr;
		mix->output_texture = nullptr;
		return false;
	}
	mix->render_space = space;
	return true;
}

// The lookup gives the YUV to RGB matrix while the mix converts the other way, so the inverse is
// stored. RGB formats, and a failed lookup, keep the identity.
void set_color_matrix(struct kiv_video_mix *mix)
{
	struct matrix4 mat;
	matrix4_identity(&mat);
	if (format_is_yuv(mix->ovi.output_format)) {
		struct matrix4 yuv_to_rgb;
		if (video_format_get_parameters_for_format(mix->ovi.colorspace, mix->ovi.range, mix->ovi.output_format,
							   (float *)&yuv_to_rgb, nullptr, nullptr))
			matrix4_inv(&mat, &yuv_to_rgb);
	}
	memcpy(mix->color_matrix, &mat, sizeof(mix->color_matrix));
}

bool open_video_output(struct kiv_video_mix *mix, const struct kiv_video_info *ovi)
{
	struct video_output_info vi = {};
	vi.name = "video";
	vi.format = ovi->output_format;
	vi.fps_num = ovi->fps_num;
	vi.fps_den = ovi->fps_den;
	vi.width = ovi->output_width;
	vi.height = ovi->output_height;
	vi.cache_size = 6;
	vi.colorspace = ovi->colorspace;
	vi.range = ovi->range;

	int result = video_output_open(&mix->video, &vi);
	if (result == VIDEO_OUTPUT_SUCCESS)
		return true;
	blog(LOG_ERROR, result == VIDEO_OUTPUT_INVALIDPARAM ? "Invalid video parameters specified"
							    : "Could not open video output");
	return false;
}

// Takes a pointer to const because kiv_video_active() reads the counts through a const mix.
long load_count(const volatile long *count)
{
	return __atomic_load_n(count, __ATOMIC_SEQ_CST);
}

} // namespace

// The zeroed allocation matters: null pointers and false flags let kiv_video_mix_destroy() run
// after a failure at any step. The caller owns the result and lists it with
// kiv_video_mix_append().
struct kiv_video_mix *kiv_video_mix_create(const struct kiv_video_info *ovi)
{
	struct kiv_video_mix *mix = (struct kiv_video_mix *)bzalloc(sizeof(*mix));
	mix->ovi = *ovi;

	{
		// Every mix runs at the main mix's rate; its stored settings say so.
		mutex_guard lock(&kiv->video.mixes_mutex);
		// The first mix finds the list empty and keeps its own rate.
		struct kiv_video_mix *main_mix = kiv->data.main_canvas ? kiv->data.main_canvas->mix : nullptr;
		if (kiv->video.mixes.num && main_mix) {
			mix->ovi.fps_num = main_mix->ovi.fps_num;
			mix->ovi.fps_den = main_mix->ovi.fps_den;
		}
	}

	mix->gpu_conversion = ovi->gpu_conversion;
	mix->gpu_was_active = false;
	mix->raw_was_active = false;
	mix->was_active = false;

	set_color_matrix(mix);
	// The output keeps the rate it was asked for; only the stored settings follow the main mix.
	bool success = open_video_output(mix, ovi);

	if (success)
		success = pthread_mutex_init(&mix->gpu_encoder_mutex, nullptr) == 0;
	// Records whether the mutex exists, since destroying one that was never initialised is
	// undefined. It also stays false when the output could not be opened.
	mix->gpu_encoder_mutex_valid = success;

	if (success) {
		gs_enter_context(kiv->video.graphics);
		if (mix->gpu_conversion)
			success = init_gpu_conversion(mix);
		if (success)
			success = init_textures(mix);
		gs_leave_context();
	}

	if (!success) {
		kiv_video_mix_destroy(mix);
		return nullptr;
	}
	return mix;
}

// Frees the mix itself, so a listed mix has to leave the list first, as
// kiv_video_mix_remove_and_destroy() does; otherwise a later search would read freed memory. The
// output is closed while the rest of the mix still exists.
void kiv_video_mix_destroy(struct kiv_video_mix *mix)
{
	if (!mix)
		return;

	if (mix->video) {
		video_output_close(mix->video);
		mix->video = nullptr;
	}

	if (kiv->video.graphics) {
		gs_enter_context(kiv->video.graphics);
		// Surfaces still mapped are unmapped before destroy_copy_surfaces() frees the staging
		// surfaces.
		for (auto &surface : mix->mapped_surfaces) {
			if (surface)
				gs_stagesurface_unmap(surface);
			surface = nullptr;
		}
		destroy_copy_surfaces(mix);
		gs_texture_destroy(mix->render_texture);
		destroy_conversion_textures(mix);
		gs_texture_destroy(mix->output_texture);
		mix->render_texture = nullptr;
		mix->output_texture = nullptr;
		gs_leave_context();
	}

	video_scaler_destroy(mix->cpu_conversion);
	mix->cpu_conversion = nullptr;
	deque_free(&mix->vframe_info_buffer);
	deque_free(&mix->vframe_info_buffer_gpu);
	deque_free(&mix->gpu_encoder_queue);
	deque_free(&mix->gpu_encoder_avail_queue);
	mix->texture_rendered = false;
	mix->texture_converted = false;
	for (auto &copied : mix->textures_copied)
		copied = false;

	if (mix->gpu_encoder_mutex_valid)
		pthread_mutex_destroy(&mix->gpu_encoder_mutex);
	da_free(mix->gpu_encoders);
	bfree(mix);
}

// The list stores the pointer, not the mix, hence the address of the parameter.
void kiv_video_mix_append(struct kiv_video_mix *mix)
{
	mutex_guard lock(&kiv->video.mixes_mutex);
	da_push_back(kiv->video.mixes, &mix);
}

void kiv_video_mix_remove_and_destroy(struct kiv_video_mix *mix)
{
	if (!mix)
		return;
	{
		// The lock ends with this block, so closing the output and entering the graphics context
		// happen without the mixes mutex held.
		mutex_guard lock(&kiv->video.mixes_mutex);
		da_erase_item(kiv->video.mixes, &mix);
	}
	kiv_video_mix_destroy(mix);
}

// The mutex covers only the search, so the mix must stay alive for as long as the caller uses the
// result.
struct kiv_video_mix *kiv_video_mix_from_output(video_t *video)
{
	if (!kiv || !video)
		return nullptr;
	mutex_guard lock(&kiv->video.mixes_mutex);
	for (size_t i = 0; i < kiv->video.mixes.num; i++)
		if (kiv->video.mixes.array[i]->video == video)
			return kiv->video.mixes.array[i];
	return nullptr;
}

bool kiv_start_raw_video(video_t *video, const struct video_conversion_info *conversion, uint32_t divisor,
			 video_output_callback_t callback, void *param)
{
	struct kiv_video_mix *mix = kiv_video_mix_from_output(video);
	bool success = video_output_connect2(video, conversion, divisor, callback, param);
	// Counted only once the connection has succeeded, so a refused consumer does not keep the mix
	// active. An output that belongs to no listed mix is still connected, but not counted.
	if (success && mix)
		os_atomic_inc_long(&mix->raw_active);
	return success;
}

bool kiv_stop_raw_video(video_t *video, video_output_callback_t callback, void *param)
{
	struct kiv_video_mix *mix = kiv_video_mix_from_output(video);
	bool success = video_output_disconnect2(video, callback, param);
	// Mirrors the start: a disconnect that reports failure leaves the count alone, which keeps it
	// from falling below the number of connected consumers.
	if (success && mix)
		os_atomic_dec_long(&mix->raw_active);
	return success;
}

bool kiv_video_active(void)
{
	if (!kiv)
		return false;
	mutex_guard lock(&kiv->video.mixes_mutex);
	for (size_t i = 0; i < kiv->video.mixes.num; i++) {
		const struct kiv_video_mix *mix = kiv->video.mixes.array[i];
		// The counts change without this mutex, hence the atomic reads; the mutex only keeps the
		// list steady. One mix with a single GPU encoder and no raw consumer is enough for true.
		if (load_count(&mix->raw_active) > 0 || load_count(&mix->gpu_encoder_active) > 0)
			return true;
	}
	return false;
}

static struct kiv_video_mix *main_mix(void)
{
	return kiv && kiv->data.main_canvas ? kiv->data.main_canvas->mix : nullptr;
}

// Null until the main mix has rendered a frame. The mix keeps ownership, so the texture is gone
// once the mix is destroyed.
gs_texture_t *kiv_get_main_texture(void)
{
	struct kiv_video_mix *mix = main_mix();
	return mix && mix->texture_rendered ? mix->render_texture : nullptr;
}

// Tells what was settled when the main mix was created: its output is NV12 and the graphics device
// offers such textures. It does not say whether an encoder is using them.
bool kiv_nv12_tex_active(void)
{
	struct kiv_video_mix *mix = main_mix();
	return mix && mix->using_nv12_tex;
}

bool kiv_p010_tex_active(void)
{
	struct kiv_video_mix *mix = main_mix();
	return mix && mix->using_p010_tex;
}

// The output belongs to the main mix and is closed with it, so a pointer kept across a change of
// mix goes stale.
video_t *kiv_get_video(void)
{
	struct kiv_video_mix *mix = main_mix();
	return mix ? mix->video : nullptr;
}
