// Rendering a source into the current render target: the filter chain, the type's own
// render callback, asynchronous frame textures with their conversion on the GPU, colour-space
// conversion, the filters' render-to-texture protocol, and the size and colour-space answers.

#include "objects/kiv-internal.h"
#include "objects/kiv-source-video-internal.h"
#include "objects/source-profiler.h"

#include <math.h>
#include <string.h>

#include "foundation/base.h"
#include "foundation/mutex-guard.h"
#include "graphics/effect.h"
#include "graphics/graphics.h"
#include "graphics/math-defs.h"
#include "graphics/matrix4.h"

namespace {

// These values are compared with the trc of a frame or source. Default and sRGB are treated alike,
// as plain SDR. A value outside the four gets the SDR technique in select_technique and
// GS_CSPACE_SRGB in kiv_frame_color_space.
constexpr uint8_t trc_default = 0;
constexpr uint8_t trc_srgb = 1;
constexpr uint8_t trc_pq = 2;
constexpr uint8_t trc_hlg = 3;

// A kind fixes only how a frame's planes are laid out in textures. The shader technique is picked
// separately from the format, so formats with equal layouts can share a kind. A new kind also
// needs a case in layout_for, otherwise kiv_source_async_set_textures takes the unconverted path
// with a single texture.
enum conversion_kind {
	CONVERT_NONE = 0,
	CONVERT_NV12,
	CONVERT_420,
	CONVERT_420_PQ,
	CONVERT_420_A,
	CONVERT_422,
	CONVERT_422_10LE,
	CONVERT_422_A,
	CONVERT_422_PACK,
	CONVERT_444,
	CONVERT_444_12LE,
	CONVERT_444_A,
	CONVERT_444_12LE_A,
	CONVERT_444_PACK,
	CONVERT_800,
	CONVERT_RGB_LIMITED,
	CONVERT_BGR3,
	CONVERT_I010,
	CONVERT_P010,
	CONVERT_V210,
	CONVERT_R10L,
};

// One channel texture of a conversion: size as multiples of the frame size (halved when set).
struct channel_layout {
	// Halving rounds up, so an odd frame keeps its last column or row of chroma.
	bool half_width;
	bool half_height;
	enum gs_color_format format; // GS_FMT_UNKNOWN: the frame's own texture format
};

struct conversion_layout {
	// Only the first this many entries of channel are read; the ones after them may be empty or
	// merely filled in.
	int channels;
	channel_layout channel[4];
};

// Full-size luma followed by two chroma planes halved both ways. For a 1921x1081 frame
// channel_size gives 1921x1081 and twice 961x541.
constexpr conversion_layout planar_420(enum gs_color_format format)
{
	return {3, {{false, false, format}, {true, true, format}, {true, true, format}, {}}};
}

constexpr conversion_layout planar_422(enum gs_color_format format)
{
	return {3, {{false, false, format}, {true, false, format}, {true, false, format}, {}}};
}

// All four entries are filled whatever the count, so the same helper serves three planes and three
// planes plus alpha.
constexpr conversion_layout planar_444(int channels, enum gs_color_format format)
{
	return {channels, {{false, false, format}, {false, false, format}, {false, false, format}, {false, false, format}}};
}

// This relies on the order of the enum: whatever is declared between the two bounds counts as high
// depth and gets a half-float texture. Keep that in mind when a format is inserted there.
bool format_is_high_depth(enum video_format format)
{
	return format >= VIDEO_FORMAT_I010 && format <= VIDEO_FORMAT_R10L;
}

// Fills out and returns true for a kind that needs the GPU pass. For CONVERT_NONE or an unknown
// kind it returns false and leaves out untouched, so the caller must not read it then.
bool layout_for(int kind, conversion_layout *out)
{
	switch (kind) {
	case CONVERT_NV12:
		*out = {2, {{false, false, GS_FMT_R8}, {true, true, GS_FMT_R8G8}, {}, {}}};
		return true;
	case CONVERT_420:
	case CONVERT_420_PQ:
		*out = planar_420(GS_FMT_R8);
		return true;
	case CONVERT_420_A:
		*out = planar_420(GS_FMT_R8);
		out->channels = 4;
		out->channel[3] = {false, false, GS_FMT_R8};
		return true;
	case CONVERT_422:
		*out = planar_422(GS_FMT_R8);
		return true;
	case CONVERT_422_10LE:
		*out = planar_422(GS_FMT_R16);
		return true;
	case CONVERT_422_A:
		*out = planar_422(GS_FMT_R8);
		out->channels = 4;
		out->channel[3] = {false, false, GS_FMT_R8};
		return true;
	// Four bytes carry two pixels in packed 4:2:2, so one BGRA texel stands for two pixels and a
	// 1920 wide frame needs 960 texels.
	case CONVERT_422_PACK:
		*out = {1, {{true, false, GS_FMT_BGRA}, {}, {}, {}}};
		return true;
	case CONVERT_444:
		*out = planar_444(3, GS_FMT_R8);
		return true;
	case CONVERT_444_12LE:
		*out = planar_444(3, GS_FMT_R16);
		return true;
	case CONVERT_444_A:
		*out = planar_444(4, GS_FMT_R8);
		return true;
	case CONVERT_444_12LE_A:
		*out = planar_444(4, GS_FMT_R16);
		return true;
	case CONVERT_444_PACK:
		*out = {1, {{false, false, GS_FMT_BGRA}, {}, {}, {}}};
		return true;
	case CONVERT_800:
		*out = {1, {{false, false, GS_FMT_R8}, {}, {}, {}}};
		return true;
	case CONVERT_RGB_LIMITED:
		*out = {1, {{false, false, GS_FMT_UNKNOWN}, {}, {}, {}}};
		return true;
	case CONVERT_I010:
		*out = planar_420(GS_FMT_R16);
		return true;
	case CONVERT_P010:
		*out = {2, {{false, false, GS_FMT_R16}, {true, true, GS_FMT_RG16}, {}, {}}};
		return true;
	case CONVERT_R10L:
		*out = {1, {{false, false, GS_FMT_BGRA_UNORM}, {}, {}, {}}};
		return true;
	case CONVERT_BGR3:
		*out = {1, {{false, false, GS_FMT_R8}, {}, {}, {}}};
		return true;
	case CONVERT_V210:
		*out = {1, {{false, false, GS_FMT_R10G10B10A2}, {}, {}, {}}};
		return true;
	default:
		return false;
	}
}

// The channel sizes of a conversion (BGR3 and V210 pack several pixels per texel).
void channel_size(int kind, const channel_layout &channel, uint32_t width, uint32_t height, uint32_t *cx,
		  uint32_t *cy)
{
	*cx = channel.half_width ? (width + 1) / 2 : width;
	*cy = channel.half_height ? (height + 1) / 2 : height;
	// These two replace the width worked out above. BGR3 uses one single-byte texel per colour
	// byte, so 1920 pixels take 5760 texels. V210 packs six pixels into four 32-bit words and
	// rounds up to whole groups: 1920 pixels give 320 groups or 1280 texels, 1921 give 321 groups
	// or 1284.
	if (kind == CONVERT_BGR3)
		*cx = width * 3;
	else if (kind == CONVERT_V210)
		*cx = (width + 5) / 6 * 4;
}

// The names must match techniques of the conversion effect. Null means there is nothing to run,
// and convert_on_gpu then draws nothing. Only some formats have PQ and HLG variants; for the
// others, UYVY for instance, trc is ignored here.
const char *select_technique(enum video_format format, bool full_range, uint8_t trc)
{
	const bool pq = trc == trc_pq, hlg = trc == trc_hlg;
	switch (format) {
	case VIDEO_FORMAT_I420:
		return pq ? "I420_PQ_Reverse" : hlg ? "I420_HLG_Reverse" : "I420_Reverse";
	case VIDEO_FORMAT_NV12:
		return pq ? "NV12_PQ_Reverse" : hlg ? "NV12_HLG_Reverse" : "NV12_Reverse";
	case VIDEO_FORMAT_YVYU:
		return "YVYU_Reverse";
	case VIDEO_FORMAT_YUY2:
		return pq ? "YUY2_PQ_Reverse" : hlg ? "YUY2_HLG_Reverse" : "YUY2_Reverse";
	case VIDEO_FORMAT_UYVY:
		return "UYVY_Reverse";
	case VIDEO_FORMAT_Y800:
		return full_range ? "Y800_Full" : "Y800_Limited";
	case VIDEO_FORMAT_I444:
		return "I444_Reverse";
	case VIDEO_FORMAT_BGR3:
		return full_range ? "BGR3_Full" : "BGR3_Limited";
	case VIDEO_FORMAT_I422:
		return "I422_Reverse";
	case VIDEO_FORMAT_I40A:
		return "I40A_Reverse";
	case VIDEO_FORMAT_I42A:
		return "I42A_Reverse";
	case VIDEO_FORMAT_YUVA:
		return "YUVA_Reverse";
	case VIDEO_FORMAT_AYUV:
		return "AYUV_Reverse";
	case VIDEO_FORMAT_I010:
		return pq ? "I010_PQ_2020_709_Reverse" : hlg ? "I010_HLG_2020_709_Reverse" : "I010_SRGB_Reverse";
	case VIDEO_FORMAT_P010:
		return pq ? "P010_PQ_2020_709_Reverse" : hlg ? "P010_HLG_2020_709_Reverse" : "P010_SRGB_Reverse";
	case VIDEO_FORMAT_I210:
		return pq ? "I210_PQ_Reverse" : hlg ? "I210_HLG_Reverse" : "I210_Reverse";
	case VIDEO_FORMAT_I412:
		return pq ? "I412_PQ_Reverse" : hlg ? "I412_HLG_Reverse" : "I412_Reverse";
	case VIDEO_FORMAT_YA2L:
		return "YA2L_Reverse";
	case VIDEO_FORMAT_V210:
		return pq ? "V210_PQ_2020_709_Reverse" : hlg ? "V210_HLG_2020_709_Reverse" : "V210_SRGB_Reverse";
	case VIDEO_FORMAT_R10L:
		if (pq)
			return full_range ? "R10L_PQ_2020_709_Full_Reverse" : "R10L_PQ_2020_709_Limited_Reverse";
		if (hlg)
			return full_range ? "R10L_HLG_2020_709_Full_Reverse" : "R10L_HLG_2020_709_Limited_Reverse";
		return full_range ? "R10L_SRGB_Full_Reverse" : "R10L_SRGB_Limited_Reverse";
	// Full-range RGB needs no arithmetic and is uploaded as it is, which agrees with CONVERT_NONE
	// from kiv_frame_conversion_kind. Only limited range has to be expanded by a technique.
	case VIDEO_FORMAT_NONE:
	case VIDEO_FORMAT_RGBA:
	case VIDEO_FORMAT_BGRA:
	case VIDEO_FORMAT_BGRX:
		return full_range ? nullptr : "RGB_Limited";
	default:
		return nullptr;
	}
}

// A parameter the effect does not declare is skipped silently. That lets callers set one common
// list of parameters on effects and techniques that use only part of it.
void set_param_float(gs_effect_t *effect, const char *name, float value)
{
	gs_eparam_t *param = gs_effect_get_param_by_name(effect, name);
	if (param)
		gs_effect_set_float(param, value);
}

void set_param_val(gs_effect_t *effect, const char *name, const void *value, size_t size)
{
	gs_eparam_t *param = gs_effect_get_param_by_name(effect, name);
	if (param)
		gs_effect_set_val(param, value, size);
}

// With srgb set, sampling decodes the texture to linear light. Callers pair this with the
// framebuffer sRGB switch, so that what is decoded on reading is encoded again on writing;
// changing one without the other shifts the brightness.
void set_image(gs_effect_t *effect, const char *name, gs_texture_t *texture, bool srgb)
{
	gs_eparam_t *param = gs_effect_get_param_by_name(effect, name);
	if (!param)
		return;
	if (srgb)
		gs_effect_set_texture_srgb(param, texture);
	else
		gs_effect_set_texture(param, texture);
}

/* ---- conversion upload ---- */

void set_conversion_params(struct kiv_source *source, const struct kiv_source_frame *frame, gs_effect_t *effect)
{
	// The position in async_textures decides the shader name, so the channel order in layout_for
	// must match what the techniques expect. The planes hold raw code values and are therefore
	// bound without sRGB decoding.
	static const char *const images[] = {"image", "image1", "image2", "image3"};
	for (int i = 0; i < 4; i++) {
		if (source->async_textures[i])
			set_image(effect, images[i], source->async_textures[i], false);
	}

	const float width = (float)source->async_width, height = (float)source->async_height;
	set_param_float(effect, "width", width);
	set_param_float(effect, "height", height);
	set_param_float(effect, "width_d2", width * 0.5f);
	set_param_float(effect, "height_d2", height * 0.5f);
	set_param_float(effect, "width_x2_i", 0.5f / width);
	set_param_float(effect, "height_x2_i", 0.5f / height);

	// HLG is graded for a display peak of at most 1000 nits, while any other curve uses the 10000
	// nits of PQ. With white at 300 the maximum is 10000 / 300 = 33.3 for PQ and 1000 / 300 = 3.33
	// for HLG at a peak of 1000 or more. The exponent is the HLG system gamma less one: 0.2 at
	// 1000 nits, about 0.033 at 400.
	const float peak = kiv->video.hdr_nominal_peak_level;
	const float hlg_peak = peak < 1000.0f ? peak : 1000.0f;
	const float white = kiv_sdr_white_for_division();
	const float maximum = (frame->trc == trc_hlg ? hlg_peak : 10000.0f) / white;
	set_param_float(effect, "maximum_over_sdr_white_nits", maximum);
	set_param_float(effect, "hlg_exponent", 0.2f + 0.42f * log10f(hlg_peak / 1000.0f));
	set_param_float(effect, "hdr_lw", (float)frame->max_luminance);
	set_param_float(effect, "hdr_lmax", peak);

	// The shader takes the matrix as three vectors of four floats, entries 0 to 11. Each colour
	// output is made from one of them, so the remaining row is not needed.
	set_param_val(effect, "color_vec0", &frame->color_matrix[0], sizeof(float) * 4);
	set_param_val(effect, "color_vec1", &frame->color_matrix[4], sizeof(float) * 4);
	set_param_val(effect, "color_vec2", &frame->color_matrix[8], sizeof(float) * 4);
	if (!frame->full_range) {
		set_param_val(effect, "color_range_min", frame->color_range_min, sizeof(float) * 3);
		set_param_val(effect, "color_range_max", frame->color_range_max, sizeof(float) * 3);
	}
}

bool needs_srgb_framebuffer(enum video_format format)
{
	return format == VIDEO_FORMAT_I010 || format == VIDEO_FORMAT_P010 || format == VIDEO_FORMAT_I210 ||
	       format == VIDEO_FORMAT_I412 || format == VIDEO_FORMAT_YA2L;
}

void convert_on_gpu(struct kiv_source *source, const struct kiv_source_frame *frame)
{
	// A texrender refuses to begin again until it is reset. Without this only the first frame
	// would ever be converted and later ones would leave the old picture in place.
	gs_texrender_reset(source->async_texrender);
	for (int i = 0; i < MAX_AV_PLANES; i++) {
		if (source->async_textures[i])
			gs_texture_set_image(source->async_textures[i], frame->data[i], frame->linesize[i], false);
	}

	gs_effect_t *effect = kiv->video.conversion_effect;
	// Everything that can fail is settled before any graphics state is changed, so the early
	// return has nothing to restore.
	const char *tech_name = select_technique(frame->format, frame->full_range, frame->trc);
	gs_technique_t *tech = effect && tech_name ? gs_effect_get_technique(effect, tech_name) : nullptr;
	if (!tech || !gs_texrender_begin(source->async_texrender, source->async_width, source->async_height))
		return;

	// Blending must be off here, because the shader's output, alpha included, has to replace what
	// is in the target and not mix with its former contents.
	const bool previous_srgb = gs_framebuffer_srgb_enabled();
	gs_enable_framebuffer_srgb(needs_srgb_framebuffer(frame->format));
	gs_enable_blending(false);

	// The conversion's triangle is laid out in the unit square, untouched by the transform of
	// the item whose render brought the frame here.
	gs_projection_push();
	gs_ortho(0.0f, 1.0f, 0.0f, 1.0f, -100.0f, 100.0f);
	gs_matrix_push();
	gs_matrix_identity();
	gs_technique_begin(tech);
	gs_technique_begin_pass(tech, 0);
	set_conversion_params(source, frame, effect);
	gs_draw(GS_TRIS, 0, 3);
	gs_technique_end_pass(tech);
	gs_technique_end(tech);
	gs_matrix_pop();
	gs_projection_pop();

	// Blending is switched on whatever it was before, whereas the sRGB setting goes back to the
	// saved value.
	gs_enable_blending(true);
	gs_enable_framebuffer_srgb(previous_srgb);
	gs_texrender_end(source->async_texrender);
}

/* ---- colour-space step ---- */

struct space_conversion {
	const char *technique;
	// Rescales between the units of two spaces: 1.0 means SDR white in the extended 709 space but
	// 80 nits in scRGB. With white at 300 nits, going to scRGB multiplies by 300 / 80 = 3.75 and
	// coming back by 80 / 300 = 0.267.
	float multiplier;
};

// Returns false when the pair needs no step, which covers equal spaces and the two SDR spaces
// among themselves; out is then not set. Tone mapping appears only on the way from an HDR space to
// an SDR target, where values above white have to be squeezed in.
bool conversion_for(enum gs_color_space source_space, enum gs_color_space render_space, space_conversion *out)
{
	const float white = kiv_sdr_white_for_division();
	const bool sdr_source = source_space == GS_CSPACE_SRGB || source_space == GS_CSPACE_SRGB_HALF;
	const bool sdr_target = render_space == GS_CSPACE_SRGB || render_space == GS_CSPACE_SRGB_HALF;
	if (sdr_source && render_space == GS_CSPACE_709_EXTENDED)
		*out = {"Draw", 1.0f};
	else if (sdr_source && render_space == GS_CSPACE_709_SCRGB)
		*out = {"DrawMultiply", white / 80.0f};
	else if (source_space == GS_CSPACE_709_EXTENDED && sdr_target)
		*out = {"DrawTonemap", 1.0f};
	else if (source_space == GS_CSPACE_709_EXTENDED && render_space == GS_CSPACE_709_SCRGB)
		*out = {"DrawMultiply", white / 80.0f};
	else if (source_space == GS_CSPACE_709_SCRGB && sdr_target)
		*out = {"DrawMultiplyTonemap", 80.0f / white};
	else if (source_space == GS_CSPACE_709_SCRGB && render_space == GS_CSPACE_709_EXTENDED)
		*out = {"DrawMultiply", 80.0f / white};
	else
		return false;
	return true;
}

// Runs the type's render callback, directly if its colours already suit the target. Otherwise the
// callback draws into color_space_texrender in the source's own space first, and the technique
// from conversion_for works on that texture. The effect is handed to the callback unchanged and is
// null for sources with custom drawing.
void render_in_space(struct kiv_source *source, gs_effect_t *effect)
{
	const enum gs_color_space render_space = gs_get_color_space();
	// The target's space is offered as the only preference, so a source able to produce it can
	// answer with it and avoid the extra texture.
	const enum gs_color_space source_space = kiv_source_get_color_space(source, 1, &render_space);
	space_conversion conversion;
	if (!conversion_for(source_space, render_space, &conversion) || !kiv->video.default_effect) {
		source->info.video_render(source->context.data, effect);
		return;
	}

	// Eight bits are enough for plain sRGB; the other spaces need half floats for values above 1.0
	// or for finer steps. The format of a texrender is fixed at creation, so a source that changes
	// its space needs a new one.
	const enum gs_color_format format = source_space == GS_CSPACE_SRGB ? GS_FMT_RGBA : GS_FMT_RGBA16F;
	if (source->color_space_texrender && gs_texrender_get_format(source->color_space_texrender) != format) {
		gs_texrender_destroy(source->color_space_texrender);
		source->color_space_texrender = nullptr;
	}
	if (!source->color_space_texrender)
		source->color_space_texrender = gs_texrender_create(format, GS_ZS_NONE);

	const uint32_t width = kiv_source_get_base_width(source), height = kiv_source_get_base_height(source);
	gs_texrender_reset(source->color_space_texrender);
	if (!gs_texrender_begin_with_color_space(source->color_space_texrender, width, height, source_space))
		return;
	// With blending off, the source's colour and alpha land in the cleared texture as they are.
	// Blending here as well would apply the alpha once too often.
	gs_enable_blending(false);
	struct vec4 clear;
	vec4_zero(&clear);
	gs_clear(GS_CLEAR_COLOR_BIT, &clear, 0.0f, 0);
	gs_ortho(0.0f, (float)width, 0.0f, (float)height, -100.0f, 100.0f);
	source->info.video_render(source->context.data, effect);
	gs_enable_blending(true);
	gs_texrender_end(source->color_space_texrender);

	gs_effect_t *draw = kiv->video.default_effect;
	const bool previous_srgb = gs_framebuffer_srgb_enabled();
	gs_enable_framebuffer_srgb(true);
	set_image(draw, "image", gs_texrender_get_texture(source->color_space_texrender), true);
	set_param_float(draw, "multiplier", conversion.multiplier);
	gs_blend_state_push();
	gs_blend_function(GS_BLEND_ONE, GS_BLEND_INVSRCALPHA);
	while (gs_effect_loop(draw, conversion.technique))
		gs_draw_sprite(gs_texrender_get_texture(source->color_space_texrender), 0, 0, 0);
	gs_blend_state_pop();
	gs_enable_framebuffer_srgb(previous_srgb);
}

// Opens the default effect's Draw technique around the render callback, for sources that draw with
// whatever effect is active and do not bring their own.
void default_render(struct kiv_source *source)
{
	if (!source->context.data || !kiv->video.default_effect)
		return;
	gs_effect_t *effect = kiv->video.default_effect;
	gs_technique_t *tech = gs_effect_get_technique(effect, "Draw");
	if (!tech)
		return;
	const size_t passes = gs_technique_begin(tech);
	for (size_t i = 0; i < passes; i++) {
		gs_technique_begin_pass(tech, i);
		render_in_space(source, effect);
		gs_technique_end_pass(tech);
	}
	gs_technique_end(tech);
}

// Chooses the effect a source with its own callback draws with. An unfiltered, ordinary source
// gets the default effect. A filter, or a source reached through its filter chain, uses the effect
// already active, which is how a bypassing filter applies its shader to its parent. Custom drawing
// gets null and selects its own effect.
void main_render(struct kiv_source *source)
{
	const bool custom = (source->info.output_flags & KIV_SOURCE_CUSTOM_DRAW) != 0;
	const bool srgb_aware = (source->info.output_flags & KIV_SOURCE_SRGB) != 0;
	const bool previous = gs_get_linear_srgb();
	// A type without the KIV_SOURCE_SRGB flag expects undecoded colour values, so linear handling
	// is turned off during its callback and put back afterwards.
	if (!srgb_aware)
		gs_set_linear_srgb(false);

	if (!source->filter_parent && !source->filters.num && !custom)
		default_render(source);
	else if (source->context.data)
		render_in_space(source, custom ? nullptr : gs_get_effect());

	if (!srgb_aware)
		gs_set_linear_srgb(previous);
}

/* ---- asynchronous texture draw ---- */

void rotate_for_async(struct kiv_source *source)
{
	// Rotating about the origin moves the picture out of the positive quadrant, and the
	// translation brings it back. At 90 degrees the corner (1920, 0) of a 1920x1080 frame turns to
	// (0, -1920); adding the width of 1920 to y puts it at (0, 0), and the result covers
	// 1080x1920. The translation is issued first because the later rotation acts first on the
	// vertices.
	const float cx = (float)source->async_width, cy = (float)source->async_height;
	const int32_t rotation = source->async_rotation;
	if (rotation == 90)
		gs_matrix_translate3f(0.0f, cx, 0.0f);
	else if (rotation == 180)
		gs_matrix_translate3f(cx, cy, 0.0f);
	else if (rotation == 270 || rotation == -90)
		gs_matrix_translate3f(cy, 0.0f, 0.0f);
	gs_matrix_rotaa4f(0.0f, 0.0f, -1.0f, KIV_RAD((float)rotation));
}

// Draws the current frame, from the conversion target if there is one and otherwise from the
// uploaded texture. It does its own colour-space step by picking a technique for the current
// target, so it does not go through render_in_space.
void draw_async(struct kiv_source *source)
{
	gs_effect_t *effect = kiv->video.default_effect;
	if (!source->async_textures[0] || !source->async_active || !effect || kiv_source_async_texture_stale(source))
		return;
	// The conversion target has no texture until a frame was converted into it: a source
	// whose frames are all still held (by a delay filter, say) has no picture to draw yet.
	gs_texture_t *texture = source->async_texrender ? gs_texrender_get_texture(source->async_texrender)
							: source->async_textures[0];
	if (!texture)
		return;

	const enum gs_color_space current = gs_get_color_space();
	const float white = kiv_sdr_white_for_division();
	const bool previous_linear = gs_get_linear_srgb();
	bool linear = previous_linear;
	bool nonlinear_alpha = false;
	const char *tech_name = "Draw";
	float multiplier = 1.0f;

	const bool half_float = kiv_frame_texture_format(source->async_format, source->async_trc) == GS_FMT_RGBA16F;
	const uint8_t trc = source->async_trc;
	// PQ and HLG frames have been converted to the extended 709 space by now. An SDR target needs
	// them tone mapped in linear light, scRGB needs only the change of unit, and an extended
	// target takes them as they are.
	if (half_float && (trc == trc_pq || trc == trc_hlg)) {
		if (current == GS_CSPACE_SRGB || current == GS_CSPACE_SRGB_HALF) {
			tech_name = "DrawTonemap";
			linear = true;
		} else if (current == GS_CSPACE_709_SCRGB) {
			tech_name = "DrawMultiply";
			multiplier = white / 80.0f;
		}
	} else if (half_float && (trc == trc_default || trc == trc_srgb)) {
		if (current == GS_CSPACE_709_SCRGB) {
			tech_name = "DrawMultiply";
			multiplier = white / 80.0f;
		}
	} else {
		// Eight-bit frames are drawn in linear light if the caller asked for it or the target is
		// anything but plain sRGB. Unless the frame is flagged as having linear alpha, its alpha
		// was meant for blending encoded values, so a technique that allows for this is chosen.
		linear = previous_linear || current != GS_CSPACE_SRGB;
		nonlinear_alpha = linear && !source->async_linear_alpha;
		if (current == GS_CSPACE_709_SCRGB) {
			tech_name = nonlinear_alpha ? "DrawNonlinearAlphaMultiply" : "DrawMultiply";
			multiplier = white / 80.0f;
		} else {
			tech_name = nonlinear_alpha ? "DrawNonlinearAlpha" : "Draw";
		}
	}
	gs_set_linear_srgb(linear);

	gs_technique_t *tech = gs_effect_get_technique(effect, tech_name);
	if (!tech) {
		// The linear setting was already changed above, so this early exit has to put it back as
		// well.
		gs_set_linear_srgb(previous_linear);
		return;
	}
	set_param_float(effect, "multiplier", multiplier);
	gs_technique_begin(tech);
	gs_technique_begin_pass(tech, 0);

	const bool rotated = source->async_rotation != 0;
	if (rotated) {
		gs_matrix_push();
		rotate_for_async(source);
	}
	// The source factor of one adds the technique's colour unscaled, since the nonlinear alpha
	// techniques have already multiplied it by alpha.
	if (nonlinear_alpha) {
		gs_blend_state_push();
		gs_blend_function(GS_BLEND_ONE, GS_BLEND_INVSRCALPHA);
	}

	const bool previous_fb = gs_framebuffer_srgb_enabled();
	const bool srgb = gs_get_linear_srgb();
	gs_enable_framebuffer_srgb(srgb);
	set_image(effect, "image", texture, srgb);
	gs_draw_sprite(texture, source->async_flip ? GS_SPRITE_FLIP_V : 0, 0, 0);
	gs_enable_framebuffer_srgb(previous_fb);

	if (nonlinear_alpha)
		gs_blend_state_pop();
	if (rotated)
		gs_matrix_pop();

	gs_technique_end_pass(tech);
	gs_technique_end(tech);
	gs_set_linear_srgb(previous_linear);
}

void render_target_directly(struct kiv_source *filter);

// Draws one source or filter as it stands in its chain. A source with filters hands over to its
// first filter, each filter pulls in its target, and the last one comes back to the source with
// rendering_filter set, which then draws its own picture. Anything that cannot draw but sits in a
// chain passes its target through, so the chain does not go blank.
void render_video(struct kiv_source *source)
{
	const bool is_filter = source->info.type == KIV_SOURCE_TYPE_FILTER;
	if (!is_filter && !(source->info.output_flags & KIV_SOURCE_VIDEO)) {
		if (source->filter_parent)
			render_target_directly(source);
		return;
	}

	// The frame is advanced only on the outer call. When rendering_filter is set the call comes
	// from the source's own chain, and the frame was already chosen on the way in.
	if (source->info.type == KIV_SOURCE_TYPE_INPUT && (source->info.output_flags & KIV_SOURCE_ASYNC) &&
	    !source->rendering_filter) {
		if (source->deinterlace_mode != 0)
			kiv_deinterlace_update_async_video(source);
		kiv_source_update_async_video(source);
	}

	// A filter that is disabled or has no data is skipped in favour of its target; a source
	// outside a chain draws nothing.
	if (!source->context.data || !source->enabled) {
		if (source->filter_parent)
			render_target_directly(source);
		return;
	}

	if (source->filters.num && !source->rendering_filter) {
		struct kiv_source *first = nullptr;
		{
			// The count is tested again under the lock because the list may have been emptied
			// since the first test. The lock covers only taking the reference; the reference then
			// keeps the filter alive while it renders, even if it is removed meanwhile.
			mutex_guard lock(&source->filter_mutex);
			if (source->filters.num)
				first = kiv_source_get_ref(source->filters.array[0]);
		}
		if (first) {
			// Without this flag the last filter, whose target is this source, would lead back into
			// the first filter and recurse without end.
			source->rendering_filter = true;
			render_video(first);
			source->rendering_filter = false;
			kiv_source_release(first);
		}
	} else if (source->info.video_render) {
		main_render(source);
	} else if (source->filter_target) {
		// A filter with no render callback leaves the picture alone, so its target is drawn in its
		// place.
		kiv_source_video_render(source->filter_target);
	} else if (source->deinterlace_mode != 0) {
		kiv_deinterlace_render(source);
	} else {
		draw_async(source);
	}
}

// Draws what the filter would have received, leaving the filter out. A target that differs from
// the parent is another filter and renders normally. Otherwise the chain ends here and the source
// draws itself; a plain one goes through default_render, since main_render would see its filters
// and rely on an active effect that may not exist.
void render_target_directly(struct kiv_source *filter)
{
	struct kiv_source *target = filter->filter_target;
	struct kiv_source *parent = filter->filter_parent;
	if (!target)
		return;
	if (target != parent) {
		kiv_source_video_render(target);
		return;
	}
	const uint32_t flags = parent->info.output_flags;
	if (!(flags & (KIV_SOURCE_CUSTOM_DRAW | KIV_SOURCE_ASYNC)))
		default_render(parent);
	else if (parent->info.video_render)
		main_render(parent);
	else if (parent->deinterlace_mode != 0)
		kiv_deinterlace_render(parent);
	else
		draw_async(parent);
}

uint32_t async_dimension(const struct kiv_source *source, bool width)
{
	if (!source->async_active)
		return 0;
	// A quarter turn swaps the sides: at 90 or -90 degrees the remainder is not zero, so a
	// 1920x1080 frame reports 1080x1920. At 0 or 180 the sides stay as they are.
	const bool rotated = source->async_rotation % 180 != 0;
	return width != rotated ? source->async_width : source->async_height;
}

// The size before the source's own filters are applied. A transition works it out from its parts,
// other types use their callback, and a filter that is disabled or has no callback takes over its
// target's size, recursing down the chain. A source without a callback falls back to its frame
// size.
uint32_t base_dimension(struct kiv_source *source, bool width)
{
	if (source->info.type == KIV_SOURCE_TYPE_TRANSITION) {
		if (!source->enabled)
			return 0;
		uint32_t cx = 0, cy = 0;
		kiv_transition_get_size(source, &cx, &cy);
		return width ? cx : cy;
	}
	const bool disabled_filter = source->info.type == KIV_SOURCE_TYPE_FILTER && !source->enabled;
	uint32_t (*get)(void *) = width ? source->info.get_width : source->info.get_height;
	if (get && source->context.data && !disabled_filter)
		return get(source->context.data);
	if (source->info.type == KIV_SOURCE_TYPE_FILTER)
		return source->filter_target ? base_dimension(source->filter_target, width) : 0;
	return async_dimension(source, width);
}

// The size as seen from outside. Asking the first filter is enough, because base_dimension follows
// the targets from there down to the source. The lock keeps the filter list from changing during
// the walk.
uint32_t outer_dimension(struct kiv_source *source, bool width)
{
	if (!source->context.data)
		return 0;
	if (source->info.type == KIV_SOURCE_TYPE_FILTER)
		return base_dimension(source, width);
	mutex_guard lock(&source->filter_mutex);
	return base_dimension(source->filters.num ? source->filters.array[0] : source, width);
}

} // namespace

/* ------------------------------------------------------------------------- */
/* Shared with asynchronous frames and deinterlacing */

// The texture format an unconverted frame is drawn from, and the conversion target's.
enum gs_color_format kiv_frame_texture_format(enum video_format format, uint8_t trc)
{
	// HDR curves produce values above SDR white and high-depth formats carry more than eight bits,
	// so both need half floats. NV12 with HLG therefore gets RGBA16F, while NV12 with sRGB ends in
	// the default below, BGRX.
	if (trc == trc_pq || trc == trc_hlg || format_is_high_depth(format))
		return GS_FMT_RGBA16F;
	switch (format) {
	case VIDEO_FORMAT_RGBA:
		return GS_FMT_RGBA;
	case VIDEO_FORMAT_BGRA:
	case VIDEO_FORMAT_I40A:
	case VIDEO_FORMAT_I42A:
	case VIDEO_FORMAT_YUVA:
	case VIDEO_FORMAT_AYUV:
		return GS_FMT_BGRA;
	default:
		return GS_FMT_BGRX;
	}
}


// Names the space the frame's texture is in once uploaded or converted. I010 gives SRGB_HALF with
// the default curve and 709_EXTENDED with PQ or HLG, while an eight-bit SDR frame gives SRGB.
enum gs_color_space kiv_frame_color_space(enum video_format format, uint8_t trc)
{
	if (kiv_frame_texture_format(format, trc) != GS_FMT_RGBA16F)
		return GS_CSPACE_SRGB;
	if (trc == trc_default || trc == trc_srgb)
		return GS_CSPACE_SRGB_HALF;
	return trc == trc_pq || trc == trc_hlg ? GS_CSPACE_709_EXTENDED : GS_CSPACE_SRGB;
}

// The result is above zero in every case, also before kiv exists, so callers divide by it without
// a test.
float kiv_sdr_white_for_division(void)
{
	// With no white level set yet, a division would give an infinite multiplier.
	const float level = kiv ? kiv->video.sdr_white_level : 0.0f;
	return level > 0.0f ? level : 300.0f;
}

// Returns an int because the enum is private to this source. The range matters only for RGB, where
// full range needs no GPU pass, and the curve only for I420, whose two kinds still share one
// layout.
int kiv_frame_conversion_kind(enum video_format format, bool full_range, uint8_t trc)
{
	switch (format) {
	case VIDEO_FORMAT_NV12:
		return CONVERT_NV12;
	case VIDEO_FORMAT_I420:
		return trc == trc_pq ? CONVERT_420_PQ : CONVERT_420;
	case VIDEO_FORMAT_I40A:
		return CONVERT_420_A;
	case VIDEO_FORMAT_I422:
		return CONVERT_422;
	case VIDEO_FORMAT_I210:
		return CONVERT_422_10LE;
	case VIDEO_FORMAT_I42A:
		return CONVERT_422_A;
	// The three differ only in byte order, which the technique sorts out; their textures are the
	// same.
	case VIDEO_FORMAT_YVYU:
	case VIDEO_FORMAT_YUY2:
	case VIDEO_FORMAT_UYVY:
		return CONVERT_422_PACK;
	case VIDEO_FORMAT_I444:
		return CONVERT_444;
	case VIDEO_FORMAT_I412:
		return CONVERT_444_12LE;
	case VIDEO_FORMAT_YUVA:
		return CONVERT_444_A;
	case VIDEO_FORMAT_YA2L:
		return CONVERT_444_12LE_A;
	case VIDEO_FORMAT_AYUV:
		return CONVERT_444_PACK;
	case VIDEO_FORMAT_Y800:
		return CONVERT_800;
	case VIDEO_FORMAT_RGBA:
	case VIDEO_FORMAT_BGRA:
	case VIDEO_FORMAT_BGRX:
		return full_range ? CONVERT_NONE : CONVERT_RGB_LIMITED;
	case VIDEO_FORMAT_BGR3:
		return CONVERT_BGR3;
	case VIDEO_FORMAT_I010:
		return CONVERT_I010;
	case VIDEO_FORMAT_P010:
		return CONVERT_P010;
	case VIDEO_FORMAT_V210:
		return CONVERT_V210;
	case VIDEO_FORMAT_R10L:
		return CONVERT_R10L;
	default:
		return CONVERT_NONE;
	}
}

// Must run inside the graphics context. The pointers are cleared because the rest of the code
// takes a non-null texture or texrender as one that can be used.
void kiv_source_async_free_textures(struct kiv_source *source)
{
	for (int i = 0; i < MAX_AV_PLANES; i++) {
		gs_texture_destroy(source->async_textures[i]);
		gs_texture_destroy(source->async_prev_textures[i]);
		source->async_textures[i] = nullptr;
		source->async_prev_textures[i] = nullptr;
	}
	gs_texrender_destroy(source->async_texrender);
	gs_texrender_destroy(source->async_prev_texrender);
	source->async_texrender = nullptr;
	source->async_prev_texrender = nullptr;
}

// A change in any of these five values can alter the conversion kind, the channel sizes or the
// texture format, so all must match before the existing textures are reused.
bool kiv_source_async_textures_fit(const struct kiv_source *source, const struct kiv_source_frame *frame)
{
	return source->async_width == frame->width && source->async_height == frame->height &&
	       source->async_format == frame->format && source->async_full_range == frame->full_range &&
	       source->async_trc == frame->trc;
}

// Prepares textures for frames like this one and must come before kiv_source_async_upload. Nothing
// is rebuilt while the frame matches. On a change the old set is freed and a new one made, all
// inside the graphics context that creating and destroying textures requires.
bool kiv_source_async_set_textures(struct kiv_source *source, const struct kiv_source_frame *frame)
{
	if (kiv_source_async_textures_fit(source, frame))
		return true;

	source->async_width = frame->width;
	source->async_height = frame->height;
	source->async_format = frame->format;
	source->async_full_range = frame->full_range;
	source->async_trc = frame->trc;

	if (!kiv->video.graphics)
		return false;
	gs_enter_context(kiv->video.graphics);
	kiv_source_async_free_textures(source);

	const int kind = kiv_frame_conversion_kind(frame->format, frame->full_range, frame->trc);
	const enum gs_color_format texture_format = kiv_frame_texture_format(frame->format, frame->trc);
	conversion_layout layout;
	if (kind != CONVERT_NONE && layout_for(kind, &layout)) {
		source->async_gpu_conversion = true;
		source->async_channel_count = layout.channels;
		source->async_texrender = gs_texrender_create(texture_format, GS_ZS_NONE);
		for (int i = 0; i < layout.channels; i++) {
			const channel_layout &channel = layout.channel[i];
			uint32_t cx, cy;
			channel_size(kind, channel, frame->width, frame->height, &cx, &cy);
			// A zero format marks a channel that takes the frame's own texture format, as
			// limited-range RGB does: BGRA stays BGRA and the shader only stretches the values.
			const enum gs_color_format format = channel.format ? channel.format : texture_format;
			source->async_conversion_formats[i] = format;
			source->async_convert_width[i] = cx;
			source->async_convert_height[i] = cy;
			source->async_textures[i] = gs_texture_create(cx, cy, format, 1, nullptr, GS_TEX_DYNAMIC);
		}
	} else {
		// Without a conversion there is one texture and no async_texrender; draw_async recognises
		// this case by the missing texrender.
		source->async_gpu_conversion = false;
		source->async_channel_count = 0;
		source->async_textures[0] =
			gs_texture_create(frame->width, frame->height, texture_format, 1, nullptr, GS_TEX_DYNAMIC);
	}

	// Freeing the textures above also dropped the previous-frame set, so deinterlacing has to
	// build its own again for the new size and format.
	if (source->deinterlace_mode != 0)
		kiv_deinterlace_set_textures(source, frame);
	gs_leave_context();
	return source->async_textures[0] != nullptr;
}

// Moves a frame's pixels to the GPU, through the conversion pass or by a plain copy of plane 0.
// Flip and alpha mode are only recorded here and take effect in draw_async. The textures must
// already fit the frame.
void kiv_source_async_upload(struct kiv_source *source, const struct kiv_source_frame *frame)
{
	source->async_flip = frame->flip;
	source->async_linear_alpha = (frame->flags & 0x1) != 0;
	if (source->async_gpu_conversion && source->async_texrender) {
		convert_on_gpu(source, frame);
		return;
	}
	// The kind is checked again so that a frame that needs converting is not copied raw into the
	// texture when the conversion target is absent.
	if (kiv_frame_conversion_kind(frame->format, frame->full_range, frame->trc) == CONVERT_NONE &&
	    source->async_textures[0])
		gs_texture_set_image(source->async_textures[0], frame->data[0], frame->linesize[0], false);
}

/* ------------------------------------------------------------------------- */
/* Rendering */

void kiv_source_video_render(kiv_source_t *source)
{
	if (!kiv_ptr_valid(source, "kiv_source_video_render"))
		return;
	// The extra reference keeps the source alive until the profiler has finished with it, even if
	// a callback drops the last other one. No reference means the source is already going away.
	source = kiv_source_get_ref(source);
	if (!source)
		return;
	struct gs_timer *timer = nullptr;
	const uint64_t start = source_profiler_source_render_begin(&timer);
	render_video(source);
	source_profiler_source_render_end(source, start, timer);
	kiv_source_release(source);
}

void kiv_source_default_render(kiv_source_t *source)
{
	if (kiv_ptr_valid(source, "kiv_source_default_render"))
		default_render(source);
}

// For a filter with nothing to do in this frame: it calls this from its render callback in place
// of the begin and end pair.
void kiv_source_skip_video_filter(kiv_source_t *filter)
{
	if (kiv_ptr_valid(filter, "kiv_source_skip_video_filter"))
		render_target_directly(filter);
}

bool kiv_source_process_filter_begin(kiv_source_t *filter, enum gs_color_format format,
				     enum kiv_allow_direct_render allow_direct)
{
	return kiv_source_process_filter_begin_with_color_space(filter, format, GS_CSPACE_SRGB, allow_direct);
}

// First half of a filter's drawing. True means the caller sets its effect parameters and then
// calls one of the end functions. False means it must stop: either target or parent is absent, or
// the target has already been drawn unfiltered.
bool kiv_source_process_filter_begin_with_color_space(kiv_source_t *filter, enum gs_color_format format,
						      enum gs_color_space space,
						      enum kiv_allow_direct_render allow_direct)
{
	if (!kiv_ptr_valid(filter, "kiv_source_process_filter_begin_with_color_space"))
		return false;
	filter->filter_bypass_active = false;

	struct kiv_source *target = filter->filter_target;
	struct kiv_source *parent = filter->filter_parent;
	if (!target) {
		blog(LOG_INFO, "filter '%s' being processed with no target!", filter->context.name);
		return false;
	}
	if (!parent) {
		blog(LOG_INFO, "filter '%s' being processed with no parent!", filter->context.name);
		return false;
	}

	const uint32_t width = kiv_source_get_base_width(target);
	const uint32_t height = kiv_source_get_base_height(target);
	filter->allow_direct = allow_direct;

	const uint32_t parent_flags = parent->info.output_flags;
	// The exclusive or leaves the flag's bit set only if filter and parent disagree about it.
	const bool same_srgb = ((filter->info.output_flags ^ parent_flags) & KIV_SOURCE_SRGB) == 0;
	// The parent can be drawn straight through the filter's effect, saving a texture, only if it
	// is the direct target, draws with the active effect and shares the filter's sRGB handling and
	// colour space. Custom and asynchronous sources choose their own effect, so the filter's
	// shader would never reach them.
	if (target == parent && allow_direct == KIV_ALLOW_DIRECT_RENDERING &&
	    !(parent_flags & (KIV_SOURCE_CUSTOM_DRAW | KIV_SOURCE_ASYNC)) && same_srgb &&
	    space == gs_get_color_space()) {
		filter->filter_bypass_active = true;
		return true;
	}

	// A texture cannot have a zero side, so the target is drawn without the filter and the caller
	// is told not to go on.
	if (!width || !height) {
		render_target_directly(filter);
		return false;
	}

	if (filter->filter_texrender && gs_texrender_get_format(filter->filter_texrender) != format) {
		gs_texrender_destroy(filter->filter_texrender);
		filter->filter_texrender = nullptr;
	}
	if (!filter->filter_texrender)
		filter->filter_texrender = gs_texrender_create(format, GS_ZS_NONE);

	// Begin is also refused when the texture has been drawn since its last reset. The function
	// still returns true in that case, and the end call draws the picture the texture already
	// holds.
	if (gs_texrender_begin_with_color_space(filter->filter_texrender, width, height, space)) {
		gs_blend_state_push();
		// Alpha has its own factors so that it is not multiplied by itself. A pixel with alpha 0.5
		// on the cleared texture keeps 0.5; with the colour factors it would end at 0.25.
		gs_blend_function_separate(GS_BLEND_SRCALPHA, GS_BLEND_INVSRCALPHA, GS_BLEND_ONE, GS_BLEND_INVSRCALPHA);
		struct vec4 clear;
		vec4_zero(&clear);
		gs_clear(GS_CLEAR_COLOR_BIT, &clear, 0.0f, 0);
		gs_ortho(0.0f, (float)width, 0.0f, (float)height, -100.0f, 100.0f);
		// A plain parent needs the default effect opened for it, because render_video would end in
		// main_render, which relies on an active effect once a source has filters.
		if (target == parent && !(parent_flags & (KIV_SOURCE_CUSTOM_DRAW | KIV_SOURCE_ASYNC)))
			default_render(target);
		else
			render_video(target);
		gs_blend_state_pop();
		gs_texrender_end(filter->filter_texrender);
	}
	return true;
}

void kiv_source_process_filter_end(kiv_source_t *filter, gs_effect_t *effect, uint32_t width, uint32_t height)
{
	kiv_source_process_filter_tech_end(filter, effect, width, height, "Draw");
}

// Second half of a filter's drawing, with the technique chosen by the caller; null stands for
// Draw. It either draws the parent through the effect or draws the texture filled by the begin
// call.
void kiv_source_process_filter_tech_end(kiv_source_t *filter, gs_effect_t *effect, uint32_t width, uint32_t height,
					const char *tech_name)
{
	if (!filter)
		return;
	// The flag is read and cleared before the early returns, so a bypass granted for this drawing
	// cannot carry over to a later one.
	const bool bypass = filter->filter_bypass_active;
	filter->filter_bypass_active = false;
	struct kiv_source *target = filter->filter_target;
	struct kiv_source *parent = filter->filter_parent;
	if (!target || !parent || !effect)
		return;

	const bool previous = gs_set_linear_srgb((filter->info.output_flags & KIV_SOURCE_SRGB) != 0);
	gs_technique_t *tech = gs_effect_get_technique(effect, tech_name ? tech_name : "Draw");
	if (tech) {
		if (bypass) {
			const size_t passes = gs_technique_begin(tech);
			for (size_t i = 0; i < passes; i++) {
				gs_technique_begin_pass(tech, i);
				// The filter's pass is open at this point, so main_render finds the filter's
				// effect active and the source's own drawing runs through its shader. The image
				// parameter is left to the source, as no texture exists here.
				render_video(target);
				gs_technique_end_pass(tech);
			}
			gs_technique_end(tech);
		} else if (filter->filter_texrender && gs_texrender_get_texture(filter->filter_texrender)) {
			gs_texture_t *texture = gs_texrender_get_texture(filter->filter_texrender);
			const bool srgb = gs_get_linear_srgb();
			const bool previous_fb = gs_framebuffer_srgb_enabled();
			gs_enable_framebuffer_srgb(srgb);
			set_image(effect, "image", texture, srgb);
			const size_t passes = gs_technique_begin(tech);
			for (size_t i = 0; i < passes; i++) {
				gs_technique_begin_pass(tech, i);
				// A width or height of zero makes the sprite use the texture's own size.
				gs_draw_sprite(texture, 0, width, height);
				gs_technique_end_pass(tech);
			}
			gs_technique_end(tech);
			gs_enable_framebuffer_srgb(previous_fb);
		}
	}
	gs_set_linear_srgb(previous);
}

// Helper for render callbacks. It draws with the active effect and does not open one, so it works
// inside default_render or a filter's pass, but a source with custom drawing has to start an
// effect first.
void kiv_source_draw(gs_texture_t *texture, int x, int y, uint32_t cx, uint32_t cy, bool flip)
{
	gs_effect_t *effect = gs_get_effect();
	if (!effect) {
		blog(LOG_WARNING, "kiv_source_draw: no active effect!");
		return;
	}
	if (!kiv_ptr_valid(texture, "kiv_source_draw"))
		return;

	const bool srgb = gs_get_linear_srgb();
	const bool previous_fb = gs_framebuffer_srgb_enabled();
	gs_enable_framebuffer_srgb(srgb);
	set_image(effect, "image", texture, srgb);

	// The matrix stack is touched only for a real offset, and the same flag guards the pop so that
	// the two stay paired.
	const bool moved = x != 0 || y != 0;
	if (moved) {
		gs_matrix_push();
		gs_matrix_translate3f((float)x, (float)y, 0.0f);
	}
	gs_draw_sprite(texture, flip ? GS_SPRITE_FLIP_V : 0, cx, cy);
	if (moved)
		gs_matrix_pop();
	gs_enable_framebuffer_srgb(previous_fb);
}

// Sets the colour matrix on the active effect, so it has to be called inside a pass and before the
// draw it is meant for. A missing range bound is replaced by 0 or 1, the full range.
void kiv_source_draw_set_color_matrix(const struct matrix4 *color_matrix, const struct vec3 *color_range_min,
				      const struct vec3 *color_range_max)
{
	gs_effect_t *effect = gs_get_effect();
	if (!effect) {
		blog(LOG_WARNING, "kiv_source_draw_set_color_matrix: no active effect!");
		return;
	}
	if (!kiv_ptr_valid(color_matrix, "kiv_source_draw_set_color_matrix"))
		return;
	struct vec3 range_min, range_max;
	vec3_set(&range_min, 0.0f, 0.0f, 0.0f);
	vec3_set(&range_max, 1.0f, 1.0f, 1.0f);
	if (color_range_min)
		range_min = *color_range_min;
	if (color_range_max)
		range_max = *color_range_max;
	gs_effect_set_matrix4(gs_effect_get_param_by_name(effect, "color_matrix"), color_matrix);
	// Three floats are passed explicitly because vec3 is padded to four, and its own size would
	// not match a three-component shader parameter.
	gs_effect_set_val(gs_effect_get_param_by_name(effect, "color_range_min"), &range_min, sizeof(float) * 3);
	gs_effect_set_val(gs_effect_get_param_by_name(effect, "color_range_max"), &range_max, sizeof(float) * 3);
}

/* ------------------------------------------------------------------------- */
/* Sizes and colour space */

uint32_t kiv_source_get_width(kiv_source_t *source)
{
	return kiv_ptr_valid(source, "kiv_source_get_width") ? outer_dimension(source, true) : 0;
}

uint32_t kiv_source_get_height(kiv_source_t *source)
{
	return kiv_ptr_valid(source, "kiv_source_get_height") ? outer_dimension(source, false) : 0;
}

// The size without the source's own filters, which a filter asks of its target. Using the outer
// size there would start again at the first filter and include the asking filter itself.
uint32_t kiv_source_get_base_width(kiv_source_t *source)
{
	if (!kiv_ptr_valid(source, "kiv_source_get_base_width") || !source->context.data)
		return 0;
	return base_dimension(source, true);
}

uint32_t kiv_source_get_base_height(kiv_source_t *source)
{
	if (!kiv_ptr_valid(source, "kiv_source_get_base_height") || !source->context.data)
		return 0;
	return base_dimension(source, false);
}

// Tells in which space the source will draw, given the caller's preferences in order. It follows
// the same detours as rendering: a disabled filter answers for its target, since the target is
// what will be drawn.
enum gs_color_space kiv_source_get_color_space(kiv_source_t *source, size_t count,
					       const enum gs_color_space *preferred_spaces)
{
	if (!kiv_ptr_valid(source, "kiv_source_get_color_space") || !source->context.data)
		return GS_CSPACE_SRGB;

	if (source->info.type != KIV_SOURCE_TYPE_FILTER && !(source->info.output_flags & KIV_SOURCE_VIDEO) &&
	    source->filter_parent)
		return kiv_source_get_color_space(source->filter_parent, count, preferred_spaces);
	if (!source->enabled && source->filter_target)
		return kiv_source_get_color_space(source->filter_target, count, preferred_spaces);

	if (source->info.output_flags & KIV_SOURCE_ASYNC) {
		const enum gs_color_space space = kiv_frame_color_space(source->async_format, source->async_trc);
		if (!count || !preferred_spaces)
			return space;
		for (size_t i = 0; i < count; i++) {
			if (preferred_spaces[i] == space)
				return space;
		}
		// When the frame's space is not on the list, the last preference is returned. This holds
		// because draw_async adapts to the current target: a PQ frame asked only for SRGB answers
		// SRGB and is tone mapped as it is drawn.
		return preferred_spaces[count - 1];
	}
	if (source->info.video_get_color_space)
		return source->info.video_get_color_space(source->context.data, count, preferred_spaces);
	return GS_CSPACE_SRGB;
}
