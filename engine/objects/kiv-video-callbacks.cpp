// Raw video consumers of the main mix, and drawing a canvas's rendered texture.

#include "objects/kiv-internal.h"
#include "objects/kiv-video-internal.h"

#include "foundation/base.h"
#include "graphics/effect.h"
#include "graphics/graphics.h"

namespace {

// Connects raw frame consumers to the main mix's video output and draws a canvas's last rendered
// texture into the current render target. The output is found by walking from the core to the main
// canvas, its mix and the mix's output; a missing link gives null, so adding a consumer returns
// false and removing one does nothing. The public render functions share one drawing routine and
// differ only in which canvas they pass and how the colour already in the target is weighted.
// Drawing uses graphics calls, so it belongs inside the graphics context.
video_t *main_video(void)
{
	return kiv && kiv->data.main_canvas && kiv->data.main_canvas->mix ? kiv->data.main_canvas->mix->video
									   : nullptr;
}

// The source factor is one, so the texture's colour counts as premultiplied by its alpha.
// dest_color weights only the target's colour: inverse source alpha lays the texture over it, zero
// replaces it.
void render_canvas_texture(struct kiv_canvas *canvas, enum gs_blend_type dest_color)
{
	struct kiv_video_mix *mix = canvas ? canvas->mix : nullptr;
	if (!mix || !mix->texture_rendered)
		return;

	const char *technique = "Draw";
	float multiplier = 1.0f;
	// The technique depends on both the current target and the mix. An SDR target needs tone
	// mapping only when the mix was rendered in the extended range. In scRGB 1.0 stands for 80
	// nits, so an SDR white level of 300 gives a multiplier of 3.75.
	switch (gs_get_color_space()) {
	case GS_CSPACE_SRGB:
	case GS_CSPACE_SRGB_HALF:
		if (mix->render_space == GS_CSPACE_709_EXTENDED)
			technique = "DrawTonemap";
		break;
	case GS_CSPACE_709_SCRGB:
		technique = "DrawMultiply";
		multiplier = kiv_get_video_sdr_white_level() / 80.0f;
		break;
	default:
		break;
	}

	gs_effect_t *effect = kiv->video.default_effect;
	const bool previous = gs_framebuffer_srgb_enabled();
	// The texture is read through its sRGB view, which yields linear values, so the target has to
	// encode them again on writing. The earlier setting is put back at the end because the
	// caller's later draws depend on it.
	gs_enable_framebuffer_srgb(true);

	gs_texture_t *texture = mix->render_texture;
	gs_effect_set_texture_srgb(gs_effect_get_param_by_name(effect, "image"), texture);
	gs_effect_set_float(gs_effect_get_param_by_name(effect, "multiplier"), multiplier);

	gs_blend_state_push();
	// Alpha blends the same way for both kinds of caller: source alpha 0.5 over target alpha 0.5
	// gives 0.5 + 0.5 * 0.5 = 0.75, even when the colour is replaced.
	gs_blend_function_separate(GS_BLEND_ONE, dest_color, GS_BLEND_ONE, GS_BLEND_INVSRCALPHA);
	while (gs_effect_loop(effect, technique))
		gs_draw_sprite(texture, 0, 0, 0);
	gs_blend_state_pop();

	gs_enable_framebuffer_srgb(previous);
}

} // namespace

bool kiv_add_raw_video_callback(const struct video_conversion_info *conversion, video_output_callback_t callback,
				void *param)
{
	return kiv_add_raw_video_callback2(conversion, 1, callback, param);
}

bool kiv_add_raw_video_callback2(const struct video_conversion_info *conversion, uint32_t divisor,
				 video_output_callback_t callback, void *param)
{
	video_t *video = main_video();
	return video && kiv_start_raw_video(video, conversion, divisor, callback, param);
}

void kiv_remove_raw_video_callback(video_output_callback_t callback, void *param)
{
	video_t *video = main_video();
	if (video)
		kiv_stop_raw_video(video, callback, param);
}

void kiv_render_main_texture(void)
{
	if (kiv)
		render_canvas_texture(kiv->data.main_canvas, GS_BLEND_INVSRCALPHA);
}

void kiv_render_main_texture_src_color_only(void)
{
	if (kiv)
		render_canvas_texture(kiv->data.main_canvas, GS_BLEND_ZERO);
}

void kiv_render_canvas_texture(kiv_canvas_t *canvas)
{
	if (kiv && kiv_ptr_valid(canvas, "kiv_render_canvas_texture"))
		render_canvas_texture(canvas, GS_BLEND_INVSRCALPHA);
}

void kiv_render_canvas_texture_src_color_only(kiv_canvas_t *canvas)
{
	if (kiv && kiv_ptr_valid(canvas, "kiv_render_canvas_texture_src_color_only"))
		render_canvas_texture(canvas, GS_BLEND_ZERO);
}
