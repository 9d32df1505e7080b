// The cost of a camera frame through a scene and of a scene's audio, next to plain copies:
// one 1920x1080 YUY2 frame from output (copy into the frame cache), selection, upload,
// conversion and drawing through a scene item, to a read-back of the drawn picture; and the
// audio render of a scene of 16 items per tick; a walk of a scene of 16 items. Each figure is
// the best of several rounds.

#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/bmem.h"
#include "foundation/os-time.h"
#include "graphics/effect.h"
#include "graphics/graphics.h"
#include "media/video-frame.h"
#include "objects/kiv-internal.h"
#include "objects/kiv-scene-internal.h"
#include "objects/kiv-source-video-internal.h"
#include "objects/kiv.h"
#include "test-source-type.h"

namespace {

// The camera frame, the render target and the read-back surface all use this size. YUY2 takes two
// bytes per pixel, so the copy baseline in main moves 1920 * 2 * 1080 = 4,147,200 bytes.
constexpr uint32_t kCx = 1920;
constexpr uint32_t kCy = 1080;
// Times are averaged within a round and the smallest average is kept, so a round disturbed by
// other work on the machine does not raise the result.
constexpr int kRounds = 5;
constexpr int kFramesPerRound = 20;
constexpr int kTicksPerRound = 2000;
// time_scene_audio masks its sample index with kTick - 1, which reaches the whole tick only while
// this is a power of two.
constexpr size_t kTick = AUDIO_OUTPUT_FRAMES_PER_TICK;

const char *type_name(void *)
{
	return "bench";
}
// The source needs no state of its own. The int only gives it a non-null data pointer, and
// plain_destroy must delete it as the same type.
void *plain_create(kiv_data_t *, kiv_source_t *)
{
	return new int(0);
}
void plain_destroy(void *data)
{
	delete static_cast<int *>(data);
}

// Volatile makes each store a side effect the compiler must keep, so the work that produced the
// stored byte cannot be dropped as unused.
volatile uint8_t sink;

// Needs at least one round: on an empty vector min_element returns end(), which must not be
// dereferenced.
double best_of(const std::vector<double> &rounds)
{
	return *std::min_element(rounds.begin(), rounds.end());
}

// Average nanoseconds per copy in the best round. bytes must be at least 64, because the loop
// touches the first and the last 64 bytes of the buffers.
double time_memcpy(size_t bytes, int count)
{
	// Both vectors are written here, so their pages are already in memory before the clock starts.
	std::vector<uint8_t> from(bytes, 7), to(bytes);
	std::vector<double> rounds;
	for (int r = 0; r < kRounds; r++) {
		const uint64_t start = os_gettime_ns();
		for (int i = 0; i < count; i++) {
			// Changing one source byte and reading one copied byte per pass keeps the copies from
			// being merged into one. For i = 65 it writes from[1] and reads to[bytes - 2].
			from[i & 63] = (uint8_t)i;
			memcpy(to.data(), from.data(), bytes);
			sink = to[bytes - 1 - (i & 63)];
		}
		rounds.push_back((double)(os_gettime_ns() - start) / count);
	}
	return best_of(rounds);
}

// Finds the effect relative to the executable, so the working directory does not matter. For
// C:\kiv\bin\64bit\bench.exe and "default.effect" the path is
// C:\kiv\bin\64bit/../../data/libkiv/default.effect. Call it inside the graphics context, as main
// does.
gs_effect_t *load(const char *name)
{
	char exe[MAX_PATH];
	const DWORD length = GetModuleFileNameA(nullptr, exe, MAX_PATH);
	std::string folder(exe, length);
	folder = folder.substr(0, folder.find_last_of("\\/"));
	const std::string path = folder + "/../../data/libkiv/" + name;
	return gs_effect_create_from_file(path.c_str(), nullptr);
}

// Nanoseconds per frame from output to read-back. main must have registered "bench_camera" and set
// the effects and graphics in kiv->video before this runs.
double time_frame_road(gs_graphics_t *graphics)
{
	kiv_source_t *camera = kiv_source_create("bench_camera", "bench camera", nullptr, nullptr);
	kiv_scene_t *scene = kiv_scene_create_private("bench scene");
	kiv_scene_add(scene, camera);

	struct kiv_source_frame frame = {};
	kiv_source_frame_init(&frame, VIDEO_FORMAT_YUY2, kCx, kCy);
	// 0x80 in every byte gives mid-grey: luma 128 with neutral chroma. The fill goes by linesize,
	// so any row padding is covered too.
	memset(frame.data[0], 0x80, (size_t)frame.linesize[0] * kCy);
	// The frame was zeroed above, so without this call the conversion would work with an all-zero
	// colour matrix.
	video_format_get_parameters(VIDEO_CS_709, VIDEO_RANGE_PARTIAL, frame.color_matrix, frame.color_range_min,
				    frame.color_range_max);
	kiv_source_set_async_unbuffered(camera, true);

	// Graphics objects can be created and destroyed only while the context is current on this
	// thread.
	gs_enter_context(graphics);
	gs_texrender_t *target = gs_texrender_create(GS_FMT_BGRA, GS_ZS_NONE);
	// Size and format equal those of the render target, since the staging copy transfers the whole
	// texture without converting it.
	gs_stagesurf_t *stage = gs_stagesurface_create(kCx, kCy, GS_FMT_BGRA);
	gs_leave_context();

	std::vector<double> rounds;
	uint64_t ts = 1000000000ULL;
	// One round more than kRounds, because round 0 is run but not recorded.
	for (int r = 0; r < kRounds + 1; r++) {
		const uint64_t start = os_gettime_ns();
		for (int i = 0; i < kFramesPerRound; i++) {
			frame.timestamp = ts;
			// A step of about 1/30 s. The timestamp runs on across rounds, so no frame repeats an
			// earlier one.
			ts += 33333333ULL;
			kiv_source_output_video(camera, &frame);
			gs_enter_context(graphics);
			// The loop sets the engine's video time by hand, five seconds past the next frame's
			// timestamp, so the frame just output is already due when the source is ticked.
			kiv->video.video_time = ts + 5000000000ULL;
			// The tick comes before the render, so that the frame output above is the one selected
			// for this pass.
			kiv_source_video_tick(camera, 0.033f);
			gs_begin_scene();
			gs_set_cull_mode(GS_NEITHER);
			// The same target is used for every frame, so it is reset before it is begun again.
			gs_texrender_reset(target);
			gs_texrender_begin(target, kCx, kCy);
			// One unit equals one pixel of the target.
			gs_ortho(0.0f, (float)kCx, 0.0f, (float)kCy, -100.0f, 100.0f);
			kiv_source_video_render(kiv_scene_get_source(scene));
			gs_texrender_end(target);
			gs_end_scene();
			gs_stage_texture(stage, gs_texrender_get_texture(target));
			uint8_t *data = nullptr;
			uint32_t linesize = 0;
			// Mapping has to wait until the GPU has finished the draw and the copy, which brings
			// their cost into the measured time.
			if (gs_stagesurface_map(stage, &data, &linesize)) {
				// Samples the middle of the picture: row 540, and byte 3840 of the row, which is
				// pixel 960 at four bytes each. The row offset uses the mapped linesize, which may
				// be larger than 1920 * 4.
				sink = data[(size_t)linesize * (kCy / 2) + kCx * 2];
				gs_stagesurface_unmap(stage);
			}
			gs_leave_context();
		}
		// The first round pays for the first read-back of the process.
		if (r)
			rounds.push_back((double)(os_gettime_ns() - start) / kFramesPerRound);
	}

	gs_enter_context(graphics);
	gs_stagesurface_destroy(stage);
	gs_texrender_destroy(target);
	gs_leave_context();
	// Releases the plane memory that kiv_source_frame_init allocated for this local frame.
	bfree(frame.data[0]);
	kiv_scene_release(scene);
	kiv_source_release(camera);
	return best_of(rounds);
}

// Nanoseconds per audio render of the scene. The children's output buffers are filled by hand, so
// producing their audio is not part of the figure.
double time_scene_audio(void)
{
	kiv_scene_t *scene = kiv_scene_create_private("bench audio scene");
	std::vector<kiv_source_t *> children;
	const uint64_t t0 = 5000000000ULL;
	for (int i = 0; i < 16; i++) {
		std::string name = "bench audio " + std::to_string(i);
		kiv_source_t *child = kiv_source_create_private("bench_audio", name.c_str(), nullptr);
		// 20833 ns is about one sample at 48 kHz, so each child starts one sample after the
		// previous one; the last is 15 * 20833 = 312,495 ns behind the first.
		child->audio_ts = t0 + (uint64_t)i * 20833;
		child->audio_pending = false;
		for (size_t mix = 0; mix < MAX_AUDIO_MIXES; mix++)
			for (size_t ch = 0; ch < 2; ch++)
				for (size_t f = 0; f < kTick; f++)
					child->audio_output_buf[mix][ch][f] = 0.001f * (float)f;
		kiv_sceneitem_t *item = kiv_scene_add(scene, child);
		kiv_sceneitem_set_visible_now(item, true);
		children.push_back(child);
	}

	// One flat block holds every mix and channel in turn. Mix 2, channel 1 starts at plane 2 * 2 +
	// 1 = 5, that is at out[5 * kTick].
	std::vector<float> out(MAX_AUDIO_MIXES * 2 * kTick);
	struct kiv_source_audio_mix mix = {};
	for (size_t m = 0; m < MAX_AUDIO_MIXES; m++)
		for (size_t ch = 0; ch < 2; ch++)
			mix.output[m].data[ch] = out.data() + (m * 2 + ch) * kTick;

	kiv_source_t *source = kiv_scene_get_source(scene);
	std::vector<double> rounds;
	for (int r = 0; r < kRounds; r++) {
		const uint64_t start = os_gettime_ns();
		for (int i = 0; i < kTicksPerRound; i++) {
			uint64_t ts = 0;
			// Every tick starts from silence. The clear lies inside the timed part, so its cost
			// counts towards the render.
			memset(out.data(), 0, out.size() * sizeof(float));
			// Calls the scene's render callback directly, without the engine's audio tick around
			// it. 0x3F has six bits set, one for each of the six mixes that main prints.
			source->info.audio_render(source->context.data, &ts, &mix, 0x3F, 2, 48000);
			sink = (uint8_t)out[i & (kTick - 1)];
		}
		rounds.push_back((double)(os_gettime_ns() - start) / kTicksPerRound);
	}
	// The scene goes first; the children are then released through the references kept since their
	// creation.
	kiv_scene_release(scene);
	for (kiv_source_t *child : children)
		kiv_source_release(child);
	return best_of(rounds);
}

// A walk of a 16-item scene's items (kiv_scene_enum_items), next to what any such walk must do:
// take and give back a reference on each item.
void time_scene_walk(double *walk, double *references)
{
	kiv_scene_t *scene = kiv_scene_create_private("bench walked scene");
	std::vector<kiv_sceneitem_t *> items;
	for (int i = 0; i < 16; i++) {
		std::string name = "bench walked " + std::to_string(i);
		kiv_source_t *child = kiv_source_create_private("bench_audio", name.c_str(), nullptr);
		// The item pointers stay usable because the scene lives until the end of the function. The
		// child's creation reference is given back at once, as the scene item keeps the source
		// alive.
		items.push_back(kiv_scene_add(scene, child));
		kiv_source_release(child);
	}
	// Returning true continues the walk, so all 16 items are visited. Storing the address gives
	// the callback an effect that cannot be removed.
	const auto visit = [](kiv_scene_t *, kiv_sceneitem_t *item, void *) {
		sink = (uint8_t)(uintptr_t)item;
		return true;
	};
	std::vector<double> walks, refs;
	for (int r = 0; r < kRounds; r++) {
		uint64_t start = os_gettime_ns();
		for (int i = 0; i < kTicksPerRound; i++)
			kiv_scene_enum_items(scene, visit, nullptr);
		walks.push_back((double)(os_gettime_ns() - start) / kTicksPerRound);
		start = os_gettime_ns();
		// All 16 references are taken before any is given back. The scene still holds its items,
		// so no release here destroys one.
		for (int i = 0; i < kTicksPerRound; i++) {
			for (kiv_sceneitem_t *item : items)
				kiv_sceneitem_addref(item);
			for (kiv_sceneitem_t *item : items)
				kiv_sceneitem_release(item);
		}
		refs.push_back((double)(os_gettime_ns() - start) / kTicksPerRound);
	}
	kiv_scene_release(scene);
	*walk = best_of(walks);
	*references = best_of(refs);
}

} // namespace

// The audio and walk figures need no graphics device and are printed first, so they appear even
// where Direct3D 11 cannot be created.
int main()
{
	if (!kiv_startup("en-US", nullptr, nullptr))
		return 1;

	struct kiv_source_info camera = test_source_type("bench_camera", KIV_SOURCE_TYPE_INPUT, KIV_SOURCE_ASYNC_VIDEO,
			type_name, plain_create, plain_destroy);
	kiv_register_source(&camera);
	// The audio type shares the camera's callbacks; only the id and the output flags differ.
	struct kiv_source_info audio = camera;
	audio.id = "bench_audio";
	audio.output_flags = KIV_SOURCE_AUDIO;
	kiv_register_source(&audio);

	const double audio_block = time_memcpy(MAX_AUDIO_MIXES * 2 * kTick * sizeof(float), kTicksPerRound);
	const double scene_audio = time_scene_audio();
	printf("scene audio, 16 items, 6 mixes of 2 channels, %zu frames per tick\n", kTick);
	printf("%-52s %12.1f ns per tick\n", "memcpy of the output block (baseline)", audio_block);
	printf("%-52s %12.1f ns per tick  %8.2fx baseline\n", "scene audio render", scene_audio,
	       scene_audio / audio_block);

	double walk = 0.0, references = 0.0;
	time_scene_walk(&walk, &references);
	printf("scene walk, 16 items\n");
	printf("%-52s %12.1f ns per walk\n", "a reference taken and given back per item (baseline)", references);
	printf("%-52s %12.1f ns per walk  %8.2fx baseline\n", "kiv_scene_enum_items", walk, walk / references);

	gs_graphics_t *graphics = nullptr;
	// A machine without a device is not an error: the frame part is skipped and the exit code
	// stays 0.
	if (gs_create(&graphics, KIV_TEST_D3D11_MODULE, 0) != GS_RESULT_OK) {
		printf("no Direct3D 11 device: the frame road is not measured\n");
		kiv_shutdown();
		return 0;
	}
	// Both effects must be loaded before time_frame_road draws, and loading them needs the
	// context.
	gs_enter_context(graphics);
	kiv->video.default_effect = load("default.effect");
	kiv->video.conversion_effect = load("format_conversion.effect");
	gs_leave_context();
	kiv->video.graphics = graphics;

	// 20 * 5 = 100 copies per round, against 20 frames per round on the measured road.
	const double frame_copy = time_memcpy((size_t)kCx * 2 * kCy, kFramesPerRound * 5);
	const double road = time_frame_road(graphics);
	printf("camera frame, %ux%u YUY2\n", kCx, kCy);
	printf("%-52s %12.1f ns per frame\n", "memcpy of the frame (baseline)", frame_copy);
	printf("%-52s %12.1f ns per frame  %8.2fx baseline\n", "output, select, upload, convert, draw, read back",
	       road, road / frame_copy);

	// The engine owns the graphics and effects handed to it: its shutdown destroys them, and
	// the back end's module with them.
	kiv_shutdown();
	return 0;
}
