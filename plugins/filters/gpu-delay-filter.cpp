// gpu_delay: delays any video source's rendered picture by whole video frames. Each frame
// the target is drawn into the oldest render texture of a ring, which moves to the back;
// the front one, the oldest picture, is drawn.

#include <deque>

#include "foundation/bmem.h"
#include "graphics/graphics.h"
#include "graphics/vec4.h"
#include "plugin-support.h"
#include "video-filter.h"
#include "video-math.h"

namespace {

// Three callbacks share one ring of render textures. A settings update empties it, the tick
// measures the target and sizes the ring for the current frame interval, and the render callback
// recycles one entry per frame. Each entry carries the colour space it was drawn in, because the
// target's space may have changed by the time the picture is shown. While the ring is empty or the
// target has no size, rendering bypasses the filter.
struct delay_entry {
	gs_texrender_t *render;
	gs_color_space space;
};

struct gpu_delay_state {
	kiv_source_t *source;
	// Front is oldest, back is newest. The entries hold raw pointers, so the textures must be
	// destroyed by hand before entries are dropped.
	std::deque<delay_entry> frames;
	uint64_t delay_ns = 0;
	uint64_t interval_ns = 0; // the interval the ring was sized for, 0 = not sized
	uint32_t cx = 0, cy = 0;
	bool target_valid = false;
	// Cleared by each tick and set by the first render after it, which keeps the ring from
	// advancing twice in one frame.
	bool processed_frame = false;
};

const char *gpu_delay_name(void *)
{
	return plugin_text("GPUDelayFilter");
}

void free_ring(gpu_delay_state *s)
{
	kiv_enter_graphics();
	for (delay_entry &entry : s->frames)
		gs_texrender_destroy(entry.render);
	kiv_leave_graphics();
	s->frames.clear();
}

void resize_ring(gpu_delay_state *s, uint64_t interval)
{
	if (!s->target_valid) {
		free_ring(s);
		return;
	}
	s->interval_ns = interval;
	const uint64_t wanted = gpu_delay_ring_size(s->delay_ns, interval);
	kiv_enter_graphics();
	while (s->frames.size() < wanted)
		s->frames.push_back({gs_texrender_create(GS_FMT_RGBA, GS_ZS_NONE), GS_CSPACE_SRGB});
	// Shrinking drops entries from the front, so the most recent pictures survive.
	while (s->frames.size() > wanted) {
		gs_texrender_destroy(s->frames.front().render);
		s->frames.pop_front();
	}
	kiv_leave_graphics();
}

void gpu_delay_update(void *data, kiv_data_t *settings)
{
	gpu_delay_state *s = static_cast<gpu_delay_state *>(data);
	// Milliseconds to nanoseconds: 500 ms becomes 500,000,000.
	s->delay_ns = (uint64_t)kiv_data_get_int(settings, "delay_ms") * 1000000ULL;
	s->cx = s->cy = 0;
	// Zero marks the ring as unsized, so the next tick that gets a non-zero interval rebuilds it
	// for the new delay.
	s->interval_ns = 0;
	free_ring(s);
}

void *gpu_delay_create(kiv_data_t *settings, kiv_source_t *source)
{
	// The deque member needs its constructor run, so the instance comes from new and is released
	// with delete, not with bzalloc and bfree.
	gpu_delay_state *s = new gpu_delay_state;
	s->source = source;
	kiv_source_update(source, settings);
	return s;
}

void gpu_delay_destroy(void *data)
{
	gpu_delay_state *s = static_cast<gpu_delay_state *>(data);
	free_ring(s);
	delete s;
}

kiv_properties_t *gpu_delay_properties(void *)
{
	kiv_properties_t *props = kiv_properties_create();
	plugin_add_int(props, "delay_ms", "DelayMs", 0, 500, 1, " ms");
	return props;
}

uint64_t current_interval()
{
	struct kiv_video_info ovi = {};
	if (!kiv_get_video_info(&ovi))
		return 0;
	return frame_interval_ns(ovi.fps_num, ovi.fps_den);
}

void gpu_delay_tick(void *data, float)
{
	gpu_delay_state *s = static_cast<gpu_delay_state *>(data);
	s->processed_frame = false;
	kiv_source_t *target = kiv_filter_get_target(s->source);
	const uint32_t cx = target ? kiv_source_get_base_width(target) : 0;
	const uint32_t cy = target ? kiv_source_get_base_height(target) : 0;
	s->target_valid = cx && cy;
	if (!s->target_valid)
		return;
	// Pictures of the old size cannot be shown at the new one, so a size change discards the whole
	// ring and the delay fills up again.
	if (cx != s->cx || cy != s->cy) {
		s->cx = cx;
		s->cy = cy;
		s->interval_ns = 0;
		free_ring(s);
	}
	const uint64_t interval = current_interval();
	if (interval != s->interval_ns)
		resize_ring(s, interval);
}

// Draws the target into the entry's texture in the target's colour space.
void render_into(gpu_delay_state *s, delay_entry &entry, kiv_source_t *target, kiv_source_t *parent)
{
	const gs_color_space space = filter_target_space(s->source);
	const gs_color_format format = video_pass_format(space);
	// The format follows the colour space, so a target that changes space gets its textures
	// replaced one at a time as each entry comes round.
	if (gs_texrender_get_format(entry.render) != format) {
		gs_texrender_destroy(entry.render);
		entry.render = gs_texrender_create(format, GS_ZS_NONE);
	}
	gs_texrender_reset(entry.render);
	gs_blend_state_push();
	// One and zero copy colour and alpha unblended, so the texture keeps the target's own alpha.
	gs_blend_function(GS_BLEND_ONE, GS_BLEND_ZERO);
	if (gs_texrender_begin_with_color_space(entry.render, s->cx, s->cy, space)) {
		struct vec4 clear;
		vec4_zero(&clear);
		gs_clear(GS_CLEAR_COLOR_BIT, &clear, 0.0f, 0);
		gs_ortho(0.0f, (float)s->cx, 0.0f, (float)s->cy, -100.0f, 100.0f);
		const uint32_t flags = kiv_source_get_output_flags(target);
		// The default render is used only when the target is the parent itself and neither draws
		// itself nor is asynchronous; otherwise the target's normal render path runs.
		if (target != parent || (flags & (KIV_SOURCE_CUSTOM_DRAW | KIV_SOURCE_ASYNC)))
			kiv_source_video_render(target);
		else
			kiv_source_default_render(target);
		gs_texrender_end(entry.render);
		// Recorded only after a successful draw, so the tag describes what the texture holds.
		entry.space = space;
	}
	gs_blend_state_pop();
}

void draw_entry(gpu_delay_state *s, const delay_entry &entry)
{
	gs_texture_t *texture = gs_texrender_get_texture(entry.render);
	// An entry that has not been drawn yet has no texture, and nothing is shown for it.
	if (!texture)
		return;
	video_pass_technique tech;
	video_pass_choose_technique("Draw", entry.space, gs_get_color_space(), kiv_get_video_sdr_white_level(), &tech);
	gs_effect_t *effect = kiv_get_base_effect(KIV_EFFECT_DEFAULT);
	gs_effect_set_texture_srgb(gs_effect_get_param_by_name(effect, "image"), texture);
	gs_effect_set_float(gs_effect_get_param_by_name(effect, "multiplier"), tech.multiplier);
	// The previous framebuffer state is put back after the draw so that later drawing is
	// unaffected.
	const bool previous = gs_framebuffer_srgb_enabled();
	gs_enable_framebuffer_srgb(true);
	while (gs_effect_loop(effect, tech.name))
		gs_draw_sprite(texture, 0, s->cx, s->cy);
	gs_enable_framebuffer_srgb(previous);
}

void gpu_delay_render(void *data, gs_effect_t *)
{
	gpu_delay_state *s = static_cast<gpu_delay_state *>(data);
	kiv_source_t *target = kiv_filter_get_target(s->source);
	kiv_source_t *parent = kiv_filter_get_parent(s->source);
	if (!s->target_valid || !target || !parent || s->frames.empty()) {
		kiv_source_skip_video_filter(s->source);
		return;
	}
	// A second draw in the same frame shows the same delayed picture.
	if (!s->processed_frame) {
		// With three entries A, B, C, the first frame draws into A and leaves B, C, A; B is still
		// blank. The third frame leaves A, B, C and shows A, so a ring of n entries delays by n -
		// 1 frames. The entry is a copy, and render_into may replace its texture pointer, so the
		// copy must be pushed back afterwards.
		delay_entry entry = s->frames.front();
		s->frames.pop_front();
		render_into(s, entry, target, parent);
		s->frames.push_back(entry);
	}
	draw_entry(s, s->frames.front());
	s->processed_frame = true;
}

gs_color_space gpu_delay_color_space(void *data, size_t count, const gs_color_space *preferred)
{
	gpu_delay_state *s = static_cast<gpu_delay_state *>(data);
	kiv_source_t *target = kiv_filter_get_target(s->source);
	kiv_source_t *parent = kiv_filter_get_parent(s->source);
	if (!s->target_valid || !target || !parent || s->frames.empty())
		return count ? preferred[0] : GS_CSPACE_SRGB;
	// The answer comes from the space recorded with the front picture, not from the target's
	// present one.
	return video_pass_converting_space(s->frames.front().space, count, preferred);
}

} // namespace

const kiv_source_info gpu_delay_filter_info = {
	.id = "gpu_delay",
	.type = KIV_SOURCE_TYPE_FILTER,
	.output_flags = KIV_SOURCE_VIDEO,
	.get_name = gpu_delay_name,
	.create = gpu_delay_create,
	.destroy = gpu_delay_destroy,
	.get_properties = gpu_delay_properties,
	.update = gpu_delay_update,
	.video_tick = gpu_delay_tick,
	.video_render = gpu_delay_render,
	.video_get_color_space = gpu_delay_color_space,
};
