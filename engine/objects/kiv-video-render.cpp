// One mix's frame on the graphics thread: render the view at the base size, scale to the
// output size, convert into the output format's planes on the GPU, stage the planes, and one
// frame later copy the staged planes into the mix's video output for raw consumers.

#include "objects/kiv-internal.h"
#include "objects/kiv-video-internal.h"

#include <cstdlib>
#include <cstring>

#include "foundation/base.h"
#include "foundation/mutex-guard.h"
#include "graphics/effect.h"
#include "graphics/graphics.h"
#include "graphics/vec2.h"
#include "graphics/vec4.h"
#include "media/video-frame.h"
#include "media/video-scaler.h"

namespace {

// Produces one frame of a video mix and hands the frame before it to the mix's video output.
// output_mix_frame drives the work: it maps and copies the slot staged last time, calls
// render_video to fill the current slot, then flips the slot. State kept in the mix links the two
// halves: textures_copied and active_copy_surfaces say what a slot holds, and mapped_surfaces
// lists what has to be unmapped before the next staging. The drawing, staging and mapping helpers
// expect the graphics context to be entered already; only output_mix_frame enters and leaves it.
void set_render_size(uint32_t width, uint32_t height)
{
	gs_enable_depth_test(false);
	gs_set_cull_mode(GS_NEITHER);
	gs_ortho(0.0f, (float)width, 0.0f, (float)height, -100.0f, 100.0f);
	gs_set_viewport(0, 0, (int)width, (int)height);
}

// An earlier mix of the same view, size and colour space already rendered this frame.
struct kiv_video_mix *find_shared_render(struct kiv_video_mix *mix)
{
	// The search ends at the mix itself, so a mix can borrow only from one that stands before it
	// in the array. Base size and render_space must match because the borrowed picture is drawn
	// one to one; the output size may differ, since scaling comes later.
	for (size_t i = 0; i < kiv->video.mixes.num; i++) {
		struct kiv_video_mix *other = kiv->video.mixes.array[i];
		if (other == mix)
			break;
		if (other->view == mix->view && other->render_space == mix->render_space &&
		    other->ovi.base_width == mix->ovi.base_width && other->ovi.base_height == mix->ovi.base_height &&
		    other->texture_rendered)
			return other;
	}
	return nullptr;
}

// Samples the image through its sRGB view and writes with framebuffer encoding on, so the shader
// works on linear values. The earlier framebuffer setting is put back so that the caller's own
// drawing is unaffected.
void draw_texture_srgb(gs_effect_t *effect, gs_texture_t *texture, uint32_t width, uint32_t height)
{
	gs_effect_set_texture_srgb(gs_effect_get_param_by_name(effect, "image"), texture);
	const bool previous = gs_framebuffer_srgb_enabled();
	gs_enable_framebuffer_srgb(true);
	while (gs_effect_loop(effect, "Draw"))
		gs_draw_sprite(texture, 0, width, height);
	gs_enable_framebuffer_srgb(previous);
}

void render_main_texture(struct kiv_video_mix *mix)
{
	profile_start("render_main_texture");
	struct kiv_core_data *data = &kiv->data;
	const uint32_t base_width = mix->ovi.base_width;
	const uint32_t base_height = mix->ovi.base_height;

	gs_set_render_target_with_color_space(mix->render_texture, nullptr, mix->render_space);
	// All four components are zero, so whatever neither the callbacks nor the view cover stays
	// transparent black.
	const struct vec4 clear_color = {};
	gs_clear(GS_CLEAR_COLOR_BIT, &clear_color, 1.0f, 0);

	set_render_size(base_width, base_height);

	{
		mutex_guard lock(&data->draw_callbacks_mutex);
		// Walks the list from its end, before the view is drawn, so the view lands on top of what
		// the callbacks drew. The index runs from num down to 1 and is used as i - 1, because an
		// unsigned index could not count below zero to end the loop.
		for (size_t i = data->draw_callbacks.num; i > 0; i--) {
			const struct kiv_draw_callback &callback = data->draw_callbacks.array[i - 1];
			callback.draw(callback.param, base_width, base_height);
		}
	}

	// Reusing another mix's picture saves only the view's rendering; the draw callbacks above and
	// the rendered callbacks below still run for this mix.
	struct kiv_video_mix *shared = find_shared_render(mix);
	if (shared)
		draw_texture_srgb(kiv->video.default_effect, shared->render_texture, base_width, base_height);
	else
		kiv_view_render(mix->view);

	// From here on later mixes in the array may pick this texture in find_shared_render, so the
	// flag must not be set before the picture is complete.
	mix->texture_rendered = true;

	{
		// The mutex is taken a second time instead of being held throughout, so it is free while
		// kiv_view_render runs. These callbacks go in list order, with the render texture still
		// bound as the target.
		mutex_guard lock(&data->draw_callbacks_mutex);
		for (size_t i = 0; i < data->rendered_callbacks.num; i++) {
			const struct kiv_rendered_callback &callback = data->rendered_callbacks.array[i];
			callback.rendered(callback.param);
		}
	}
	profile_end("render_main_texture");
}

// Picks by how far the picture shrinks. From a 1920x1080 base, 1904x1064 is 16 pixels off on both
// sides and takes the default effect; 640x360 is under half (960x540) on both sides and takes the
// low-resolution filter; 1280x720, or exactly 960x540, follows the mix's scale_type. The
// subtraction is done in 64-bit signed values because unsigned ones would wrap when the output is
// larger than the base.
gs_effect_t *choose_scale_effect(const struct kiv_video_mix *mix, uint32_t width, uint32_t height)
{
	struct kiv_core_video *video = &kiv->video;
	const uint32_t base_width = mix->ovi.base_width;
	const uint32_t base_height = mix->ovi.base_height;

	// Within 16 pixels a plain bilinear draw looks as good as any filter.
	if (std::abs((int64_t)base_width - (int64_t)width) <= 16 && std::abs((int64_t)base_height - (int64_t)height) <= 16)
		return video->default_effect;

	gs_effect_t *effect;
	if (width < base_width / 2 && height < base_height / 2) {
		effect = video->bilinear_lowres_effect;
	} else {
		switch (mix->ovi.scale_type) {
		case KIV_SCALE_BILINEAR:
			effect = video->default_effect;
			break;
		case KIV_SCALE_LANCZOS:
			effect = video->lanczos_effect;
			break;
		case KIV_SCALE_AREA:
			effect = video->area_effect;
			break;
		// Every scale type not named above, including point and disabled, ends up bicubic.
		default:
			effect = video->bicubic_effect;
			break;
		}
	}
	// init_graphics accepts a device whose scaling filters failed to load, so the chosen effect
	// can be null here. It does insist on the default effect, which makes that the last resort.
	if (!effect)
		effect = video->bicubic_effect;
	if (!effect)
		effect = video->default_effect;
	return effect;
}

// The caller must use the returned texture and not assume output_texture: when both sizes agree,
// the scaling pass is skipped and the render texture is passed on.
gs_texture_t *render_output_texture(struct kiv_video_mix *mix)
{
	gs_texture_t *texture = mix->render_texture;
	gs_texture_t *target = mix->output_texture;
	const uint32_t width = gs_texture_get_width(target);
	const uint32_t height = gs_texture_get_height(target);
	if (width == mix->ovi.base_width && height == mix->ovi.base_height)
		return texture;

	profile_start("render_output_texture");
	gs_effect_t *effect = choose_scale_effect(mix, width, height);

	gs_set_render_target(target, nullptr);
	set_render_size(width, height);

	// Filters that read neighbouring texels need the source size and the size of one texel, for
	// example 1/1920 by 1/1080. An effect that declares neither parameter gives null for both and
	// is left alone.
	gs_eparam_t *dimension = gs_effect_get_param_by_name(effect, "base_dimension");
	if (dimension) {
		struct vec2 size;
		vec2_set(&size, (float)mix->ovi.base_width, (float)mix->ovi.base_height);
		gs_effect_set_vec2(dimension, &size);
	}
	gs_eparam_t *dimension_i = gs_effect_get_param_by_name(effect, "base_dimension_i");
	if (dimension_i) {
		struct vec2 size_i;
		vec2_set(&size_i, 1.0f / (float)mix->ovi.base_width, 1.0f / (float)mix->ovi.base_height);
		gs_effect_set_vec2(dimension_i, &size_i);
	}

	gs_effect_set_texture_srgb(gs_effect_get_param_by_name(effect, "image"), texture);
	const bool previous = gs_framebuffer_srgb_enabled();
	gs_enable_framebuffer_srgb(true);
	// The target is not cleared first. With blending off the sprite overwrites each pixel, where
	// blending would mix a translucent picture with the previous frame's contents.
	gs_enable_blending(false);
	while (gs_effect_loop(effect, "Draw"))
		gs_draw_sprite(texture, 0, width, height);
	gs_enable_blending(true);
	gs_enable_framebuffer_srgb(previous);
	profile_end("render_output_texture");
	return target;
}

// Runs one conversion technique over a whole plane. The viewport follows the target's own size, so
// a smaller chroma plane is filled by the same three vertices as the luma plane.
void draw_plane(gs_effect_t *effect, gs_texture_t *target, const char *technique_name)
{
	gs_technique_t *technique = gs_effect_get_technique(effect, technique_name);
	const uint32_t width = gs_texture_get_width(target);
	const uint32_t height = gs_texture_get_height(target);

	gs_set_render_target(target, nullptr);
	set_render_size(width, height);
	// The conversion's triangle is laid out in the unit square.
	gs_ortho(0.0f, 1.0f, 0.0f, 1.0f, -100.0f, 100.0f);
	// The identity matrix keeps a transform left by earlier drawing from moving the triangle; the
	// pop restores it for whoever set it.
	gs_matrix_push();
	gs_matrix_identity();

	const size_t passes = gs_technique_begin(technique);
	for (size_t i = 0; i < passes; i++) {
		gs_technique_begin_pass(technique, i);
		gs_draw(GS_TRIS, 0, 3);
		gs_technique_end_pass(technique);
	}
	gs_technique_end(technique);
	gs_matrix_pop();
}

// Draws each plane that exists with the technique of the same index, setting the parameters again
// before each draw. It relies on conversion_techs, color_matrix and the plane textures all
// describing the same output format.
void render_convert_texture(struct kiv_video_mix *mix, gs_texture_t *const planes[KIV_NUM_PLANES],
			    gs_texture_t *texture)
{
	profile_start("render_convert_texture");
	gs_effect_t *effect = kiv->video.conversion_effect;

	// Rows of the RGB-to-YUV matrix: luma, then the two chroma rows, each three weights and
	// an offset.
	struct vec4 vec0, vec1, vec2;
	vec4_set(&vec0, mix->color_matrix[0], mix->color_matrix[1], mix->color_matrix[2], mix->color_matrix[3]);
	vec4_set(&vec1, mix->color_matrix[4], mix->color_matrix[5], mix->color_matrix[6], mix->color_matrix[7]);
	vec4_set(&vec2, mix->color_matrix[8], mix->color_matrix[9], mix->color_matrix[10], mix->color_matrix[11]);

	gs_enable_blending(false);
	// Expresses SDR white as a fraction of 10000 nits: a level of 300 gives 0.03.
	const float multiplier = kiv_get_video_sdr_white_level() / 10000.0f;
	const float hdr_lw = kiv_get_video_hdr_nominal_peak_level();

	gs_eparam_t *image = gs_effect_get_param_by_name(effect, "image");
	gs_eparam_t *color_vec0 = gs_effect_get_param_by_name(effect, "color_vec0");
	gs_eparam_t *color_vec1 = gs_effect_get_param_by_name(effect, "color_vec1");
	gs_eparam_t *color_vec2 = gs_effect_get_param_by_name(effect, "color_vec2");
	gs_eparam_t *width_i = gs_effect_get_param_by_name(effect, "width_i");
	gs_eparam_t *height_i = gs_effect_get_param_by_name(effect, "height_i");
	gs_eparam_t *sdr_white = gs_effect_get_param_by_name(effect, "sdr_white_nits_over_maximum");
	gs_eparam_t *hdr_lw_param = gs_effect_get_param_by_name(effect, "hdr_lw");

	if (planes[0]) {
		gs_effect_set_texture(image, texture);
		gs_effect_set_vec4(color_vec0, &vec0);
		gs_effect_set_float(sdr_white, multiplier);
		gs_effect_set_float(hdr_lw_param, hdr_lw);
		draw_plane(effect, planes[0], mix->conversion_techs[0]);
	}
	if (planes[1]) {
		gs_effect_set_texture(image, texture);
		gs_effect_set_vec4(color_vec1, &vec1);
		// Without a third plane the second one carries both chroma components interleaved, so its
		// shader needs both chroma rows at once. With three planes the last row is set for
		// planes[2] below.
		if (!planes[2])
			gs_effect_set_vec4(color_vec2, &vec2);
		gs_effect_set_float(width_i, mix->conversion_width_i);
		gs_effect_set_float(height_i, mix->conversion_height_i);
		gs_effect_set_float(sdr_white, multiplier);
		gs_effect_set_float(hdr_lw_param, hdr_lw);
		draw_plane(effect, planes[1], mix->conversion_techs[1]);
	}
	if (planes[2]) {
		gs_effect_set_texture(image, texture);
		gs_effect_set_vec4(color_vec2, &vec2);
		gs_effect_set_float(width_i, mix->conversion_width_i);
		gs_effect_set_float(height_i, mix->conversion_height_i);
		gs_effect_set_float(sdr_white, multiplier);
		gs_effect_set_float(hdr_lw_param, hdr_lw);
		draw_plane(effect, planes[2], mix->conversion_techs[2]);
	}

	gs_enable_blending(true);
	// stage_output_texture checks this before it copies any converted plane.
	mix->texture_converted = true;
	profile_end("render_convert_texture");
}

// Ends the CPU's access to the surfaces download_frame mapped. Pointers taken from them are dead
// afterwards. Entries are cleared as they go, so a second call does nothing.
void unmap_surfaces(struct kiv_video_mix *mix)
{
	for (auto &surface : mix->mapped_surfaces) {
		if (surface)
			gs_stagesurface_unmap(surface);
		surface = nullptr;
	}
}

// output is the picture at the output size: the output texture when it was scaled, else the
// render texture itself (the output texture is then never drawn).
void stage_output_texture(struct kiv_video_mix *mix, int cur, gs_texture_t *output,
			  gs_texture_t *const planes[KIV_NUM_PLANES], gs_stagesurf_t *const surfaces[KIV_NUM_PLANES],
			  size_t count)
{
	profile_start("stage_output_texture");
	// A surface has to be unmapped before the GPU may copy into it again.
	unmap_surfaces(mix);

	if (!mix->gpu_conversion) {
		gs_stagesurf_t *copy = surfaces[0];
		if (copy)
			gs_stage_texture(copy, output);
		// The unused entries are cleared so that download_frame does not map a surface left over
		// from an earlier frame that staged more planes.
		mix->active_copy_surfaces[cur][0] = copy;
		mix->active_copy_surfaces[cur][1] = nullptr;
		mix->active_copy_surfaces[cur][2] = nullptr;
		mix->textures_copied[cur] = true;
	} else if (mix->texture_converted) {
		for (size_t i = 0; i < KIV_NUM_PLANES; i++) {
			// count is 1 when GPU encoding is active, so only the first surface is staged and the
			// other entries become null. Reading back then yields one pointer and one line size, a
			// case copy_converted_planes handles.
			gs_stagesurf_t *copy = i < count ? surfaces[i] : nullptr;
			if (copy)
				gs_stage_texture(copy, planes[i]);
			mix->active_copy_surfaces[cur][i] = copy;
		}
		mix->textures_copied[cur] = true;
	}
	profile_end("stage_output_texture");
}

void render_video(struct kiv_video_mix *mix, bool raw_active, bool gpu_active, int cur)
{
	gs_begin_scene();
	gs_enable_depth_test(false);
	gs_set_cull_mode(GS_NEITHER);

	render_main_texture(mix);

	// Without a raw or GPU consumer the frame ends after the main texture, and scaling, conversion
	// and staging are skipped.
	if (raw_active || gpu_active) {
		gs_texture_t *texture = render_output_texture(mix);

		gs_texture_t *const *planes = mix->convert_textures;
		gs_stagesurf_t *const *surfaces = mix->copy_surfaces[cur];
		size_t count = KIV_NUM_PLANES;
		gs_stagesurf_t *encode_surfaces[KIV_NUM_PLANES] = {};
		if (gpu_active) {
			// GPU encoding renders into the shared texture pair and reads back from the
			// single NV12 or P010 surface.
			planes = mix->convert_textures_encode;
			encode_surfaces[0] = mix->copy_surfaces_encode[0];
			surfaces = encode_surfaces;
			count = 1;
			gs_flush();
		}

		if (mix->gpu_conversion)
			render_convert_texture(mix, planes, texture);

		if (gpu_active) {
			// Submits the conversion draws before the encoders are given the textures those draws
			// fill.
			gs_flush();
			profile_start("output_gpu_encoders");
			output_gpu_encoders(mix, raw_active);
			profile_end("output_gpu_encoders");
		}

		if (raw_active)
			stage_output_texture(mix, cur, texture, planes, surfaces, count);
	}

	// Unbinds the mix's texture so that later passes can sample it, and leaves blending on, as the
	// other drawing code here expects to find it.
	gs_set_render_target(nullptr, nullptr);
	gs_enable_blending(true);
	gs_end_scene();
}

// Maps the surfaces staged in slot prev and returns their pointers in frame. Planes without a
// surface keep the caller's zeros, so frame must come in cleared. False means the slot was never
// staged or a map failed.
bool download_frame(struct kiv_video_mix *mix, int prev, struct video_data *frame)
{
	if (!mix->textures_copied[prev])
		return false;

	for (int i = 0; i < KIV_NUM_PLANES; i++) {
		gs_stagesurf_t *surface = mix->active_copy_surfaces[prev][i];
		if (!surface)
			continue;
		if (!gs_stagesurface_map(surface, &frame->data[i], &frame->linesize[i]))
			return false;
		// Recorded one by one, right after each successful map, so that if a later plane fails
		// unmap_surfaces still releases the earlier ones.
		mix->mapped_surfaces[i] = surface;
	}
	return true;
}

// width is in bytes, not pixels. One block copy is possible only when neither side has padding;
// otherwise each row is copied alone and the padding in dst is left untouched.
void copy_rows(uint8_t *dst, uint32_t dst_linesize, const uint8_t *src, uint32_t src_linesize, uint32_t width,
	       uint32_t rows)
{
	if (dst_linesize == width && src_linesize == width) {
		memcpy(dst, src, (size_t)width * rows);
		return;
	}
	for (uint32_t y = 0; y < rows; y++)
		memcpy(dst + (size_t)dst_linesize * y, src + (size_t)src_linesize * y, width);
}

struct plane_copy {
	uint32_t width_num, width_den; /* bytes per row = w * num / den */
	uint32_t height_den;           /* rows = h / den */
};

// Entries past planes are all zero, including their divisors, so a loop over plane must stop at
// planes or it divides by zero.
struct copy_layout {
	enum video_format format;
	int planes;
	plane_copy plane[KIV_NUM_PLANES];
};

// At 1920x1080, I420 gives 1920 bytes by 1080 rows of luma and 960 by 540 for each chroma plane.
// P010 gives 3840 by 1080, then 3840 by 540, because its chroma row holds 960 pairs of two-byte
// samples. A format absent from this table is not copied at all.
constexpr copy_layout copy_layouts[] = {
	{VIDEO_FORMAT_I420, 3, {{1, 1, 1}, {1, 2, 2}, {1, 2, 2}}},
	{VIDEO_FORMAT_NV12, 2, {{1, 1, 1}, {1, 1, 2}, {}}},
	{VIDEO_FORMAT_I444, 3, {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}}},
	{VIDEO_FORMAT_I010, 3, {{2, 1, 1}, {1, 1, 2}, {1, 1, 2}}},
	{VIDEO_FORMAT_P010, 2, {{2, 1, 1}, {2, 1, 2}, {}}},
	{VIDEO_FORMAT_P216, 2, {{2, 1, 1}, {2, 1, 1}, {}}},
	{VIDEO_FORMAT_P416, 2, {{2, 1, 1}, {4, 1, 1}, {}}},
};

void copy_converted_planes(struct video_frame *output, const struct video_data *input, enum video_format format,
			   uint32_t width, uint32_t height)
{
	for (const copy_layout &layout : copy_layouts) {
		if (layout.format != format)
			continue;
		for (int i = 0; i < layout.planes; i++) {
			const plane_copy &p = layout.plane[i];
			const uint8_t *src = input->data[i];
			uint32_t src_linesize = input->linesize[i];
			// One surface holding both planes of NV12 or P010: the chroma rows follow
			// the luma rows.
			if (i == 1 && !src_linesize && (format == VIDEO_FORMAT_NV12 || format == VIDEO_FORMAT_P010)) {
				// The offset uses the mapped line size, not the width: with rows of 2048 bytes and
				// a height of 1080 the chroma starts at byte 2211840.
				src_linesize = input->linesize[0];
				src = input->data[0] + (size_t)src_linesize * height;
			}
			if (!src)
				continue;
			copy_rows(output->data[i], output->linesize[i], src, src_linesize, width * p.width_num / p.width_den,
				  height / p.height_den);
		}
		return;
	}
}

// For packed formats of four bytes per pixel. Equal line sizes allow one copy with the padding
// included; otherwise only width * 4 bytes of each row are taken.
void copy_packed_rows(struct video_frame *output, const struct video_data *input, uint32_t width, uint32_t height)
{
	if (input->linesize[0] == output->linesize[0])
		memcpy(output->data[0], input->data[0], (size_t)input->linesize[0] * height);
	else
		copy_rows(output->data[0], output->linesize[0], input->data[0], input->linesize[0], width * 4, height);
}

void output_video_data(struct kiv_video_mix *mix, const struct video_data *input, int count, uint64_t timestamp)
{
	profile_start("output_video_data");
	const struct video_output_info *info = video_output_get_info(mix->video);
	struct video_frame output;
	// When no output frame can be locked the picture is dropped, and unlocking is skipped along
	// with the copy.
	if (video_output_lock_frame(mix->video, &output, count, timestamp)) {
		if (mix->gpu_conversion)
			copy_converted_planes(&output, input, info->format, info->width, info->height);
		else if (mix->cpu_conversion)
			video_scaler_scale(mix->cpu_conversion, output.data, output.linesize, input->data, input->linesize);
		else
			copy_packed_rows(&output, input, info->width, info->height);
		video_output_unlock_frame(mix->video);
	}
	profile_end("output_video_data");
}

} // namespace

void output_mix_frame(struct kiv_video_mix *mix)
{
	const bool raw_active = mix->raw_was_active;
	const bool gpu_active = mix->gpu_was_active;
	const int cur = mix->cur_texture;
	// With two slots, cur 0 reads back slot 1 and cur 1 reads back slot 0. The flip at the end of
	// this function only alternates 0 and 1, so a change to the slot count has to touch both
	// places.
	const int prev = cur == 0 ? KIV_NUM_FRAME_SLOTS - 1 : cur - 1;

	// The previous frame's planes are read back before this frame's work is queued. A map
	// waits until the device has run everything queued before it (under Wine a spin on the
	// graphics thread), so mapped after this frame's render it waited for the whole render
	// and its copies; mapped first it finds the copies staged a frame ago long finished.
	// What is read back and the time it carries are the same in either order.
	if (raw_active) {
		struct video_data frame = {};
		profile_start("gs_context(video->graphics)");
		gs_enter_context(kiv->video.graphics);
		profile_start("download_frame");
		const bool frame_ready = download_frame(mix, prev, &frame);
		profile_end("download_frame");
		// The context is left before the CPU copy so other threads can use the device meanwhile.
		// The surfaces stay mapped, which keeps the pointers in frame valid for output_video_data.
		gs_leave_context();
		profile_end("gs_context(video->graphics)");

		if (mix->vframe_info_buffer.size >= sizeof(struct frame_tick_info)) {
			// A frame that could not be read back still gives up its tick, so the frames
			// after it keep their own times instead of each taking the one before.
			struct frame_tick_info info;
			deque_pop_front(&mix->vframe_info_buffer, &info, sizeof(info));
			if (frame_ready)
				output_video_data(mix, &frame, info.count, info.timestamp);
		}
	}

	profile_start("gs_context(video->graphics)");
	gs_enter_context(kiv->video.graphics);
	// Must come after output_video_data has finished with the mapped memory. It runs even if this
	// frame stages nothing, so no surface stays mapped once raw output has stopped.
	unmap_surfaces(mix);

	profile_start("render_video");
	render_video(mix, raw_active, gpu_active, cur);
	profile_end("render_video");

	profile_start("gs_flush");
	gs_flush();
	profile_end("gs_flush");
	gs_leave_context();
	profile_end("gs_context(video->graphics)");

	mix->cur_texture = cur == 0 ? 1 : 0;
}
