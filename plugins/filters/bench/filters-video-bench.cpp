// filters-video-bench: a 1920×1080 source drawn through the engine on Direct3D 11 under
// Wine, bare and then through crop and colour correction filters; each draw goes into a
// render texture that is read back, so every figure includes the GPU's work. Prints ms per
// frame and the ratio to the bare source measured in the same run.

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "foundation/bmem.h"
#include "foundation/os-time.h"
#include "graphics/effect.h"
#include "graphics/graphics.h"
#include "graphics/vec4.h"
#include "objects/kiv-source-video.h"
#include "objects/kiv.h"

#include "video-reset.h"

namespace {

// Times each filter chain on the same synthetic picture and reports it against the unfiltered one.
// main starts the engine, sets up 1920x1080 video and registers a colour bar source, then takes
// one table row at a time: create a fresh source, attach its filters, let ticks pass, measure,
// release everything. The first row has no filters, and its result is the divisor for the rows
// after it.
constexpr uint32_t cx = 1920;
constexpr uint32_t cy = 1080;
// These first draws run like the others but are not recorded, so 130 draws give 120 timings.
constexpr int warmup = 10;
constexpr int frames = 120;

// Draws eight vertical bars, each 240 pixels wide. The three low bits of the index switch red,
// green and blue, so bar 0 is black, bar 5 is magenta and bar 7 is white.
void bars_render(void *, gs_effect_t *)
{
	gs_effect_t *solid = kiv_get_base_effect(KIV_EFFECT_SOLID);
	gs_eparam_t *color = gs_effect_get_param_by_name(solid, "color");
	for (uint32_t i = 0; i < 8; i++) {
		struct vec4 c;
		vec4_set(&c, (float)(i & 1), (float)((i >> 1) & 1), (float)((i >> 2) & 1), 1.0f);
		gs_effect_set_vec4(color, &c);
		gs_matrix_push();
		// The multiplication comes before the division, so bar 3 starts at 3 * 1920 / 8 = 720.
		// Push and pop keep one bar's offset from adding to the next.
		gs_matrix_translate3f((float)(i * cx / 8), 0.0f, 0.0f);
		while (gs_effect_loop(solid, "Solid"))
			gs_draw_sprite(nullptr, 0, cx / 8, cy);
		gs_matrix_pop();
	}
}

// Must run before the first kiv_source_create of "bench_bars".
void register_bars()
{
	struct kiv_source_info info = {};
	info.id = "bench_bars";
	info.type = KIV_SOURCE_TYPE_INPUT;
	info.output_flags = KIV_SOURCE_VIDEO | KIV_SOURCE_CUSTOM_DRAW;
	info.get_name = [](void *) { return "bars"; };
	// The int is only a private data pointer for the source; the other callbacks ignore it and
	// destroy deletes it.
	info.create = [](kiv_data_t *, kiv_source_t *) -> void * { return new int(0); };
	info.destroy = [](void *data) { delete static_cast<int *>(data); };
	info.get_width = [](void *) { return cx; };
	info.get_height = [](void *) { return cy; };
	info.video_render = bars_render;
	kiv_register_source(&info);
}

// ms per frame: draw the source into a render texture and read it back, frames times.
double measure(kiv_source_t *source)
{
	// Asked once the filters are attached and ticks have passed, so both surfaces follow the size
	// the source reports by then.
	const uint32_t out_cx = kiv_source_get_width(source), out_cy = kiv_source_get_height(source);
	kiv_enter_graphics();
	gs_texrender_t *target = gs_texrender_create(GS_FMT_RGBA, GS_ZS_NONE);
	gs_stagesurf_t *stage = gs_stagesurface_create(out_cx, out_cy, GS_FMT_RGBA);
	kiv_leave_graphics();

	std::vector<double> times;
	for (int i = 0; i < warmup + frames; i++) {
		// The clock starts before the graphics context is entered, so any wait for the context
		// counts too.
		const uint64_t start = os_gettime_ns();
		kiv_enter_graphics();
		gs_begin_scene();
		gs_texrender_reset(target);
		if (gs_texrender_begin(target, out_cx, out_cy)) {
			struct vec4 clear;
			vec4_zero(&clear);
			gs_clear(GS_CLEAR_COLOR_BIT, &clear, 0.0f, 0);
			// One unit is one pixel of the target, with the origin in a corner.
			gs_ortho(0.0f, (float)out_cx, 0.0f, (float)out_cy, -100.0f, 100.0f);
			kiv_source_video_render(source);
			gs_texrender_end(target);
		}
		gs_end_scene();
		gs_stage_texture(stage, gs_texrender_get_texture(target));
		uint8_t *data;
		uint32_t linesize;
		// Staging only queues a copy. Mapping has to wait until the GPU has finished it, which
		// brings the drawing into the measured time. The pixels themselves are not looked at.
		if (gs_stagesurface_map(stage, &data, &linesize))
			gs_stagesurface_unmap(stage);
		kiv_leave_graphics();
		if (i >= warmup)
			times.push_back((double)(os_gettime_ns() - start) / 1e6);
	}

	kiv_enter_graphics();
	gs_stagesurface_destroy(stage);
	gs_texrender_destroy(target);
	kiv_leave_graphics();
	std::sort(times.begin(), times.end());
	// With 120 sorted timings this is index 60, the upper of the two middle values. A few slow
	// frames barely move it, unlike a mean.
	return times[times.size() / 2];
}

// Returns the filter with a reference the caller must release after removing it from the source.
// On failure it returns null and attaches nothing.
kiv_source_t *with_filter(kiv_source_t *source, const char *id, const char *json)
{
	kiv_data_t *settings = kiv_data_create_from_json(json);
	kiv_source_t *filter = kiv_source_create_private(id, id, settings);
	kiv_data_release(settings);
	if (filter)
		kiv_source_filter_add(source, filter);
	return filter;
}

// The filters apply their settings at their next video tick.
void wait_ticks(int count)
{
	const uint64_t start = kiv_get_video_frame_time();
	// Three ticks at 60 frames per second, for example, wait until the frame time has advanced by
	// about 50 ms. Video must already be running, since the loop ends only when that time moves.
	const uint64_t until = start + (uint64_t)count * kiv_get_frame_interval_ns();
	while (kiv_get_video_frame_time() < until)
		os_sleep_ms(5);
}

} // namespace

int main()
{
	if (!kiv_startup("en-US", nullptr, nullptr))
		return 1;
	struct kiv_video_info ovi = controller_video_settings(cx, cy);
	ovi.output_format = VIDEO_FORMAT_RGBA;
	ovi.gpu_conversion = false;
	ovi.range = VIDEO_RANGE_FULL;
	ovi.scale_type = KIV_SCALE_BILINEAR;
	if (kiv_reset_video(&ovi) != KIV_VIDEO_SUCCESS) {
		printf("filters-video-bench: no Direct3D 11 video\n");
		return 1;
	}
	// Modules load before any row is built, because with_filter looks filters up by id.
	kiv_load_all_modules();
	kiv_post_load_modules();
	register_bars();

	struct row {
		const char *name;
		// Up to two filters, each an id followed by its JSON settings; a null id marks an empty
		// slot.
		const char *filters[2][2];
	};
	// The bare source has to stay first, because the first median becomes the baseline.
	const row rows[] = {
		{"bare source", {{nullptr, nullptr}, {nullptr, nullptr}}},
		{"crop (100 px each side)",
		 {{"crop_filter", R"({"left": 100, "right": 100, "top": 100, "bottom": 100})"}, {nullptr, nullptr}}},
		{"colour correction v2", {{"color_filter_v2", R"({"contrast": 0.5, "saturation": 0.3})"}, {nullptr, nullptr}}},
		{"crop + colour correction",
		 {{"crop_filter", R"({"left": 100, "right": 100})"}, {"color_filter_v2", R"({"gamma": 0.4})"}}},
	};

	printf("filters-video-bench: 1920x1080 source on Direct3D 11, median of %d frames, drawn and read back\n",
	       frames);
	double baseline = 0.0;
	for (const row &r : rows) {
		kiv_source_t *source = kiv_source_create("bench_bars", "bars", nullptr, nullptr);
		std::vector<kiv_source_t *> filters;
		for (const auto &f : r.filters)
			if (f[0])
				filters.push_back(with_filter(source, f[0], f[1]));
		wait_ticks(3);
		const double ms = measure(source);
		// Zero means no row has been measured yet, so the first row prints 1.00x.
		if (!baseline)
			baseline = ms;
		printf("  %-28s %8.3f ms/frame  %5.2fx the bare source\n", r.name, ms, ms / baseline);
		for (kiv_source_t *filter : filters) {
			if (!filter)
				continue;
			// Detach first, then drop the reference that with_filter handed over; the source goes
			// last.
			kiv_source_filter_remove(source, filter);
			kiv_source_release(filter);
		}
		kiv_source_release(source);
	}
	kiv_shutdown();
	return 0;
}
