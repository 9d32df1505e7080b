// Asynchronous frames drawn on Direct3D 11 under Wine: each camera format is uploaded,
// converted by the format-conversion effect and drawn through the default effect; the
// read-back shows each colour block where it belongs. The engine's video reset is not part
// of this run, so the test sets up the graphics context and the two effects itself.

#include "crossfade-test-type.h"
#include "engine-fixture.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "graphics/effect.h"
#include "foundation/os-time.h"
#include "foundation/task.h"
#include "graphics/graphics.h"
#include "media/video-frame.h"
#include "objects/kiv-internal.h"
#include "objects/kiv-scene-internal.h"
#include "objects/kiv-source-video-internal.h"
#include "test-source-type.h"
#include "wait-until.h"

namespace {

constexpr uint32_t frame_cx = 64;
constexpr uint32_t frame_cy = 32;

void *async_create(kiv_data_t *, kiv_source_t *)
{
	return new int(0);
}
void async_destroy(void *data)
{
	delete static_cast<int *>(data);
}
const char *async_name(void *)
{
	return "render test camera";
}

// The left half of a frame is one colour, the right half another (Y, U, V or B, G, R).
struct pixel {
	uint8_t c0, c1, c2;
};
constexpr pixel left_yuv = {180, 100, 150};
constexpr pixel right_yuv = {60, 170, 90};
constexpr pixel left_bgr = {30, 200, 90};
constexpr pixel right_bgr = {220, 40, 160};

struct format_case {
	const char *name;
	enum video_format format;
	bool full_range;
};

void PrintTo(const format_case &c, std::ostream *os)
{
	*os << c.name;
}

bool is_yuv(enum video_format format)
{
	return format != VIDEO_FORMAT_BGRA && format != VIDEO_FORMAT_BGRX && format != VIDEO_FORMAT_RGBA;
}

// Writes the two halves into a frame of the given format.
void fill(struct kiv_source_frame *frame)
{
	for (uint32_t y = 0; y < frame_cy; y++) {
		for (uint32_t x = 0; x < frame_cx; x++) {
			const bool left = x < frame_cx / 2;
			const pixel yuv = left ? left_yuv : right_yuv;
			const pixel bgr = left ? left_bgr : right_bgr;
			switch (frame->format) {
			case VIDEO_FORMAT_BGRA: {
				uint8_t *p = frame->data[0] + y * frame->linesize[0] + x * 4;
				p[0] = bgr.c0, p[1] = bgr.c1, p[2] = bgr.c2, p[3] = 255;
				break;
			}
			case VIDEO_FORMAT_YUY2:
			case VIDEO_FORMAT_UYVY: {
				uint8_t *p = frame->data[0] + y * frame->linesize[0] + (x / 2) * 4;
				const bool yuy2 = frame->format == VIDEO_FORMAT_YUY2;
				p[yuy2 ? (x & 1) * 2 : 1 + (x & 1) * 2] = yuv.c0;
				p[yuy2 ? 1 : 0] = yuv.c1;
				p[yuy2 ? 3 : 2] = yuv.c2;
				break;
			}
			case VIDEO_FORMAT_NV12:
				frame->data[0][y * frame->linesize[0] + x] = yuv.c0;
				if (!(x & 1) && !(y & 1)) {
					uint8_t *uv = frame->data[1] + (y / 2) * frame->linesize[1] + x;
					uv[0] = yuv.c1, uv[1] = yuv.c2;
				}
				break;
			case VIDEO_FORMAT_I420:
				frame->data[0][y * frame->linesize[0] + x] = yuv.c0;
				if (!(x & 1) && !(y & 1)) {
					frame->data[1][(y / 2) * frame->linesize[1] + x / 2] = yuv.c1;
					frame->data[2][(y / 2) * frame->linesize[2] + x / 2] = yuv.c2;
				}
				break;
			default:
				break;
			}
		}
	}
}

// The BGRA the matrix gives for a YUV colour (or the colour itself for RGB frames).
pixel expected_bgr(const struct kiv_source_frame &frame, bool left)
{
	if (!is_yuv(frame.format)) {
		pixel bgr = left ? left_bgr : right_bgr;
		if (!frame.full_range) {
			auto expand = [](uint8_t v) {
				const float f = ((float)v - 16.0f) * 255.0f / 219.0f;
				return (uint8_t)std::lround(std::min(255.0f, std::max(0.0f, f)));
			};
			bgr = {expand(bgr.c0), expand(bgr.c1), expand(bgr.c2)};
		}
		return bgr;
	}
	const pixel yuv = left ? left_yuv : right_yuv;
	const float in[4] = {yuv.c0 / 255.0f, yuv.c1 / 255.0f, yuv.c2 / 255.0f, 1.0f};
	float rgb[3];
	for (int row = 0; row < 3; row++) {
		float v = 0.0f;
		for (int col = 0; col < 4; col++)
			v += frame.color_matrix[row * 4 + col] * in[col];
		rgb[row] = std::min(1.0f, std::max(0.0f, v)) * 255.0f;
	}
	return {(uint8_t)std::lround(rgb[2]), (uint8_t)std::lround(rgb[1]), (uint8_t)std::lround(rgb[0])};
}

class SourceRenderD3D11Base : public EngineTest {
protected:
	void SetUp() override
	{
		EngineTest::SetUp();
		struct kiv_source_info info = test_source_type("render_test_camera", KIV_SOURCE_TYPE_INPUT,
				KIV_SOURCE_ASYNC_VIDEO, async_name, async_create, async_destroy);
		kiv_register_source(&info);

		/* the Direct3D 11 back end built to take the engine from this program */
		ASSERT_EQ(gs_create(&graphics, KIV_TEST_D3D11_MODULE, 0), GS_RESULT_OK);
		gs_enter_context(graphics);
		kiv->video.default_effect = load("default.effect");
		kiv->video.conversion_effect = load("format_conversion.effect");
		gs_leave_context();
		ASSERT_NE(kiv->video.default_effect, nullptr);
		ASSERT_NE(kiv->video.conversion_effect, nullptr);
		kiv->video.graphics = graphics;
	}
	// The engine owns the graphics handed to it: its shutdown lets the sources give back their
	// textures in the context, then destroys the effects and the graphics object.
	void TearDown() override { EngineTest::TearDown(); }
	static gs_effect_t *load(const char *name)
	{
		const std::string path = test_support::program_folder() + "/../../data/libkiv/" + name;
		return gs_effect_create_from_file(path.c_str(), nullptr);
	}
	// Draws the source into a frame-sized target and reads it back (context entered).
	std::vector<uint8_t> draw(kiv_source_t *source)
	{
		gs_begin_scene();
		gs_set_cull_mode(GS_NEITHER);
		gs_texrender_t *target = gs_texrender_create(GS_FMT_BGRA, GS_ZS_NONE);
		std::vector<uint8_t> pixels(frame_cx * frame_cy * 4);
		if (gs_texrender_begin(target, frame_cx, frame_cy)) {
			struct vec4 clear;
			vec4_zero(&clear);
			gs_clear(GS_CLEAR_COLOR_BIT, &clear, 0.0f, 0);
			gs_ortho(0.0f, (float)frame_cx, 0.0f, (float)frame_cy, -100.0f, 100.0f);
			kiv_source_video_render(source);
			gs_texrender_end(target);
		}
		gs_end_scene();
		gs_stagesurf_t *stage = gs_stagesurface_create(frame_cx, frame_cy, GS_FMT_BGRA);
		gs_stage_texture(stage, gs_texrender_get_texture(target));
		uint8_t *data = nullptr;
		uint32_t linesize = 0;
		if (gs_stagesurface_map(stage, &data, &linesize)) {
			for (uint32_t y = 0; y < frame_cy; y++)
				memcpy(pixels.data() + y * frame_cx * 4, data + y * linesize, frame_cx * 4);
			gs_stagesurface_unmap(stage);
		}
		gs_stagesurface_destroy(stage);
		gs_texrender_destroy(target);
		return pixels;
	}
	gs_graphics_t *graphics = nullptr;
};

class SourceRenderD3D11 : public SourceRenderD3D11Base, public ::testing::WithParamInterface<format_case> {};

TEST_P(SourceRenderD3D11, CameraFormatsDrawTheirColours)
{
	const format_case &c = GetParam();
	kiv_source_t *camera = kiv_source_create("render_test_camera", c.name, nullptr, nullptr);
	ASSERT_NE(camera, nullptr);

	struct kiv_source_frame frame = {};
	kiv_source_frame_init(&frame, c.format, frame_cx, frame_cy);
	frame.timestamp = 1000000000ULL;
	frame.full_range = c.full_range;
	video_format_get_parameters(VIDEO_CS_709, c.full_range ? VIDEO_RANGE_FULL : VIDEO_RANGE_PARTIAL,
				    frame.color_matrix, frame.color_range_min, frame.color_range_max);
	if (c.format == VIDEO_FORMAT_BGRA && !c.full_range) {
		for (int i = 0; i < 3; i++) {
			frame.color_range_min[i] = 16.0f / 255.0f;
			frame.color_range_max[i] = 235.0f / 255.0f;
		}
	}
	fill(&frame);
	// The newer form: it carries the range of RGB frames too.
	struct kiv_source_frame2 frame2 = {};
	memcpy(frame2.data, frame.data, sizeof(frame2.data));
	memcpy(frame2.linesize, frame.linesize, sizeof(frame2.linesize));
	frame2.width = frame.width;
	frame2.height = frame.height;
	frame2.timestamp = frame.timestamp;
	frame2.format = frame.format;
	frame2.range = c.full_range ? VIDEO_RANGE_FULL : VIDEO_RANGE_PARTIAL;
	memcpy(frame2.color_matrix, frame.color_matrix, sizeof(frame2.color_matrix));
	memcpy(frame2.color_range_min, frame.color_range_min, sizeof(frame2.color_range_min));
	memcpy(frame2.color_range_max, frame.color_range_max, sizeof(frame2.color_range_max));
	kiv_source_output_video2(camera, &frame2);

	gs_enter_context(graphics);
	kiv->video.video_time = 5000000000ULL;
	kiv_source_async_tick(camera, kiv->video.video_time);
	ASSERT_NE(camera->async_textures[0], nullptr) << "the tick sizes the textures for the new frame";
	EXPECT_TRUE(camera->async_active);
	EXPECT_TRUE(camera->async_update_texture);

	// What the render loop sets for each frame.
	gs_begin_scene();
	gs_set_cull_mode(GS_NEITHER);
	gs_texrender_t *target = gs_texrender_create(GS_FMT_BGRA, GS_ZS_NONE);
	ASSERT_TRUE(gs_texrender_begin(target, frame_cx, frame_cy));
	struct vec4 clear;
	vec4_zero(&clear);
	gs_clear(GS_CLEAR_COLOR_BIT, &clear, 0.0f, 0);
	gs_ortho(0.0f, (float)frame_cx, 0.0f, (float)frame_cy, -100.0f, 100.0f);
	kiv_source_video_render(camera);
	gs_texrender_end(target);
	gs_end_scene();

	gs_stagesurf_t *stage = gs_stagesurface_create(frame_cx, frame_cy, GS_FMT_BGRA);
	gs_stage_texture(stage, gs_texrender_get_texture(target));
	uint8_t *data = nullptr;
	uint32_t linesize = 0;
	ASSERT_TRUE(gs_stagesurface_map(stage, &data, &linesize));
	for (bool left : {true, false}) {
		const uint32_t x = left ? frame_cx / 4 : frame_cx * 3 / 4, y = frame_cy / 2;
		const uint8_t *p = data + y * linesize + x * 4;
		const pixel want = expected_bgr(frame, left);
		EXPECT_NEAR(p[0], want.c0, 3) << c.name << (left ? " left" : " right") << " blue";
		EXPECT_NEAR(p[1], want.c1, 3) << c.name << (left ? " left" : " right") << " green";
		EXPECT_NEAR(p[2], want.c2, 3) << c.name << (left ? " left" : " right") << " red";
	}
	gs_stagesurface_unmap(stage);
	gs_stagesurface_destroy(stage);
	gs_texrender_destroy(target);
	gs_leave_context();

	bfree(frame.data[0]);
	kiv_source_release(camera);
}

const format_case camera_formats[] = {
	{"YUY2", VIDEO_FORMAT_YUY2, false}, {"UYVY", VIDEO_FORMAT_UYVY, false},
	{"NV12", VIDEO_FORMAT_NV12, false}, {"I420", VIDEO_FORMAT_I420, false},
	{"BGRA_full", VIDEO_FORMAT_BGRA, true}, {"BGRA_limited", VIDEO_FORMAT_BGRA, false},
};

INSTANTIATE_TEST_SUITE_P(Camera, SourceRenderD3D11, ::testing::ValuesIn(camera_formats),
			 [](const ::testing::TestParamInfo<format_case> &info) { return info.param.name; });

// A filter that holds every frame, as a delay filter does until its delay has passed; it
// hands them back when it leaves the source.
struct held_frames {
	std::vector<struct kiv_source_frame *> frames;
};
void *hold_create(kiv_data_t *, kiv_source_t *)
{
	return new held_frames;
}
void hold_destroy(void *data)
{
	delete static_cast<held_frames *>(data);
}
const char *hold_name(void *)
{
	return "render test hold";
}
struct kiv_source_frame *hold_filter_video(void *data, struct kiv_source_frame *frame)
{
	static_cast<held_frames *>(data)->frames.push_back(frame);
	return nullptr;
}
void hold_filter_remove(void *data, kiv_source_t *parent)
{
	held_frames *held = static_cast<held_frames *>(data);
	for (struct kiv_source_frame *frame : held->frames)
		kiv_source_release_frame(parent, frame);
	held->frames.clear();
}

class HeldFramesD3D11 : public SourceRenderD3D11Base, public ::testing::WithParamInterface<format_case> {};

// A camera whose textures were sized for a frame that was never drawn, and whose frames
// are now all held back: it has no picture yet, so it draws nothing, and without an error.
// A sprite drawn without a texture or a size is still logged as the misuse it is.
TEST_P(HeldFramesD3D11, CameraWhoseFramesAreHeldDrawsNothingSilently)
{
	const format_case &c = GetParam();
	struct kiv_source_info info = test_source_type("render_test_hold", KIV_SOURCE_TYPE_FILTER,
			KIV_SOURCE_VIDEO | KIV_SOURCE_ASYNC, hold_name, hold_create, hold_destroy);
	info.filter_video = hold_filter_video;
	info.filter_remove = hold_filter_remove;
	kiv_register_source(&info);

	kiv_source_t *camera = kiv_source_create("render_test_camera", c.name, nullptr, nullptr);
	ASSERT_NE(camera, nullptr);
	struct kiv_source_frame frame = {};
	kiv_source_frame_init(&frame, c.format, frame_cx, frame_cy);
	frame.full_range = c.full_range;
	video_format_get_parameters(VIDEO_CS_709, c.full_range ? VIDEO_RANGE_FULL : VIDEO_RANGE_PARTIAL,
				    frame.color_matrix, frame.color_range_min, frame.color_range_max);
	fill(&frame);

	// The first frame sizes the textures on a tick with nothing drawn (a size probe).
	frame.timestamp = 1000000000ULL;
	kiv_source_output_video(camera, &frame);
	gs_enter_context(graphics);
	kiv->video.video_time = 5000000000ULL;
	kiv_source_async_tick(camera, kiv->video.video_time);
	gs_leave_context();
	ASSERT_NE(camera->async_textures[0], nullptr);

	kiv_source_t *hold = kiv_source_create("render_test_hold", "hold", nullptr, nullptr);
	ASSERT_NE(hold, nullptr);
	kiv_source_filter_add(camera, hold);

	test_support::LogCapture log;
	gs_enter_context(graphics);
	for (int tick = 1; tick <= 3; tick++) {
		frame.timestamp = 1000000000ULL + (uint64_t)tick * 33333333ULL;
		kiv_source_output_video(camera, &frame);
		kiv->video.video_time = 5000000000ULL + (uint64_t)tick * 33333333ULL;
		kiv_source_video_tick(camera, 1.0f / 30.0f);
		const std::vector<uint8_t> pixels = draw(camera);
		EXPECT_EQ(std::count(pixels.begin(), pixels.end(), 0), (std::ptrdiff_t)pixels.size()) << "tick " << tick;
	}
	EXPECT_EQ(log.count(LOG_ERROR), 0) << "first error: "
					  << (log.snapshot().empty() ? "" : log.snapshot().front().second);
	gs_draw_sprite(nullptr, 0, 0, 0);
	gs_leave_context();
	EXPECT_EQ(log.count(LOG_ERROR, "A sprite cannot be drawn without a width/height"), 1);

	kiv_source_filter_remove(camera, hold);
	kiv_source_release(hold);
	bfree(frame.data[0]);
	kiv_source_release(camera);
}

// Every camera format: those converted on the GPU, whose picture is the conversion target's
// texture, and the plain ones drawn from the uploaded texture itself.
INSTANTIATE_TEST_SUITE_P(Camera, HeldFramesD3D11, ::testing::ValuesIn(camera_formats),
			 [](const ::testing::TestParamInfo<format_case> &info) { return info.param.name; });

// A BGRA frame whose even rows (the top field) are red and odd rows (the bottom field) blue.
void init_field_frame(struct kiv_source_frame *frame)
{
	kiv_source_frame_init(frame, VIDEO_FORMAT_BGRA, frame_cx, frame_cy);
	frame->full_range = true;
	for (uint32_t y = 0; y < frame_cy; y++) {
		for (uint32_t x = 0; x < frame_cx; x++) {
			uint8_t *p = frame->data[0] + y * frame->linesize[0] + x * 4;
			const bool even = (y & 1) == 0;
			p[0] = even ? 0 : 255, p[1] = 0, p[2] = even ? 255 : 0, p[3] = 255;
		}
	}
}

// Frames whose even rows are red and odd rows blue: each method shows one field's colour (or
// their blend, made in linear light: half of 255 reads back as 187) on every row, the field
// chosen by the field order.
struct deinterlace_case {
	const char *name;
	int32_t mode;
	int32_t field_order;
	pixel want; // B, G, R
};

void PrintTo(const deinterlace_case &c, std::ostream *os)
{
	*os << c.name;
}

class DeinterlaceD3D11 : public SourceRenderD3D11Base, public ::testing::WithParamInterface<deinterlace_case> {};

TEST_P(DeinterlaceD3D11, FieldsOfDifferentColours)
{
	const deinterlace_case &c = GetParam();
	static const char *const files[] = {"deinterlace_discard.effect", "deinterlace_discard_2x.effect",
					    "deinterlace_blend.effect",	  "deinterlace_blend_2x.effect",
					    "deinterlace_linear.effect",  "deinterlace_linear_2x.effect",
					    "deinterlace_yadif.effect",	  "deinterlace_yadif_2x.effect"};
	gs_effect_t *kiv_core_video::*slots[] = {
		&kiv_core_video::deinterlace_discard_effect, &kiv_core_video::deinterlace_discard_2x_effect,
		&kiv_core_video::deinterlace_blend_effect,   &kiv_core_video::deinterlace_blend_2x_effect,
		&kiv_core_video::deinterlace_linear_effect,  &kiv_core_video::deinterlace_linear_2x_effect,
		&kiv_core_video::deinterlace_yadif_effect,   &kiv_core_video::deinterlace_yadif_2x_effect};
	gs_enter_context(graphics);
	kiv->video.*slots[c.mode - 1] = load(files[c.mode - 1]);
	gs_leave_context();
	ASSERT_NE(kiv->video.*slots[c.mode - 1], nullptr) << files[c.mode - 1];

	kiv_source_t *camera = kiv_source_create("render_test_camera", c.name, nullptr, nullptr);
	kiv_source_set_deinterlace_mode(camera, c.mode);
	kiv_source_set_deinterlace_field_order(camera, c.field_order);
	struct kiv_source_frame frame = {};
	init_field_frame(&frame);
	frame.timestamp = 1000000000ULL;
	kiv_source_output_video(camera, &frame);
	frame.timestamp += 33333333ULL;
	kiv_source_output_video(camera, &frame);

	gs_enter_context(graphics);
	kiv->video.video_time = 5000000000ULL;
	kiv_source_async_tick(camera, kiv->video.video_time);
	std::vector<uint8_t> pixels = draw(camera);
	gs_leave_context();

	for (uint32_t y : {frame_cy / 2, frame_cy / 2 + 1}) {
		const uint8_t *p = pixels.data() + (y * frame_cx + frame_cx / 2) * 4;
		EXPECT_NEAR(p[0], c.want.c0, 3) << c.name << " row " << y << " blue";
		EXPECT_NEAR(p[2], c.want.c2, 3) << c.name << " row " << y << " red";
	}
	kiv_source_set_deinterlace_mode(camera, 0);
	bfree(frame.data[0]);
	kiv_source_release(camera);
	gs_enter_context(graphics);
	gs_effect_destroy(kiv->video.*slots[c.mode - 1]);
	kiv->video.*slots[c.mode - 1] = nullptr;
	gs_leave_context();
}

const deinterlace_case deinterlace_cases[] = {
	{"discard_top", 1, 0, {0, 0, 255}},	 {"discard_bottom", 1, 1, {255, 0, 0}},
	{"linear_top", 5, 0, {0, 0, 255}},	 {"linear_bottom", 5, 1, {255, 0, 0}},
	{"yadif_top", 7, 0, {0, 0, 255}},	 {"blend", 3, 0, {187, 0, 187}},
	{"discard_2x_first", 2, 0, {0, 0, 255}}, {"linear_2x_first", 6, 0, {0, 0, 255}},
	{"blend_2x", 4, 0, {187, 0, 187}},	 {"yadif_2x_first", 8, 0, {0, 0, 255}},
};

INSTANTIATE_TEST_SUITE_P(Modes, DeinterlaceD3D11, ::testing::ValuesIn(deinterlace_cases),
			 [](const ::testing::TestParamInfo<deinterlace_case> &info) { return info.param.name; });

// Deinterlacing at twice the frame rate: frames of 30 per second drawn at 60 per second show
// the first field at the frame's own tick and the second ("frame2") at the tick between
// frames, so the picture alternates between the two fields' colours.
TEST_F(SourceRenderD3D11Base, DoubleRateShowsTheSecondFieldBetweenFrames)
{
	gs_enter_context(graphics);
	kiv->video.deinterlace_discard_2x_effect = load("deinterlace_discard_2x.effect");
	gs_leave_context();
	ASSERT_NE(kiv->video.deinterlace_discard_2x_effect, nullptr);
	constexpr uint64_t output_interval = 16666667ULL, frame_interval = 33333333ULL;
	kiv->video.video_half_frame_interval_ns = output_interval / 2;

	kiv_source_t *camera = kiv_source_create("render_test_camera", "interlaced", nullptr, nullptr);
	kiv_source_set_deinterlace_mode(camera, 2);
	kiv_source_set_deinterlace_field_order(camera, 0);
	struct kiv_source_frame frame = {};
	init_field_frame(&frame);

	// Each frame arrives just before the output tick it belongs to.
	const uint64_t first_frame = 1000000000ULL, first_tick = 5000000000ULL;
	std::vector<bool> second_field;
	for (int tick = 0; tick < 16; tick++) {
		if (tick % 2 == 0) {
			frame.timestamp = first_frame + (uint64_t)(tick / 2) * frame_interval;
			kiv_source_output_video(camera, &frame);
		}
		gs_enter_context(graphics);
		kiv->video.video_time = first_tick + (uint64_t)tick * output_interval;
		kiv_source_video_tick(camera, 1.0f / 60.0f);
		std::vector<uint8_t> pixels = draw(camera);
		gs_leave_context();
		const uint8_t *p = pixels.data() + ((frame_cy / 2) * frame_cx + frame_cx / 2) * 4;
		const bool red = p[2] > 200 && p[0] < 50, blue = p[0] > 200 && p[2] < 50;
		EXPECT_TRUE(red || blue) << "tick " << tick << " shows B " << (int)p[0] << " R " << (int)p[2];
		second_field.push_back(blue);
	}
	// Once the deinterlacer's clock has settled: the first field (top, red) at each frame's
	// tick, the second (bottom, blue) at the tick after it.
	for (int tick = 4; tick < 16; tick++)
		EXPECT_EQ(second_field[tick], tick % 2 == 1) << "tick " << tick;

	kiv_source_set_deinterlace_mode(camera, 0);
	bfree(frame.data[0]);
	kiv_source_release(camera);
}

// The tick's second half, while the test holds a camera's frame lock as its first half: the
// graphics context, entered on a thread of its own (left in tick, for the test to join once it
// has given the lock back). True when the context came within the bound.
bool tick_enters_context(gs_graphics_t *graphics, std::thread &tick)
{
	auto entered = std::make_shared<std::atomic<bool>>(false);
	tick = std::thread([graphics, entered] {
		gs_enter_context(graphics);
		*entered = true;
		gs_leave_context();
	});
	return test_support::wait_until([entered] { return entered->load(); }, 30000);
}

// Deinterlacing turned on from another thread while a thread holds the camera's frame lock and
// enters the graphics context: the setter must not hold the context while it waits for the
// frame lock, or neither ever goes on.
TEST_F(SourceRenderD3D11Base, TurningDeinterlacingOnBesideATickSizingTexturesDoesNotDeadlock)
{
	gs_enter_context(graphics);
	kiv->video.deinterlace_blend_effect = load("deinterlace_blend.effect");
	gs_leave_context();
	ASSERT_NE(kiv->video.deinterlace_blend_effect, nullptr);
	kiv_source_t *camera = kiv_source_create("render_test_camera", "starting", nullptr, nullptr);

	// The tick's side, first half: the frame lock held.
	pthread_mutex_lock(&camera->async_mutex);
	std::thread setter([camera] { kiv_source_set_deinterlace_mode(camera, 3); });
	// The setter switches the mode inside the context, before anything it does under the lock.
	const bool switched = test_support::wait_until(
		[camera] { return __atomic_load_n(&camera->deinterlace_mode, __ATOMIC_SEQ_CST) == 3; }, 30000);

	// Second half: the context, entered while the frame lock is still held.
	std::thread tick;
	const bool got_context = tick_enters_context(graphics, tick);
	pthread_mutex_unlock(&camera->async_mutex);
	setter.join();
	tick.join();

	EXPECT_TRUE(switched) << "the mode never changed";
	EXPECT_TRUE(got_context) << "the setter kept the graphics context while it waited for the frame lock";
	EXPECT_EQ(kiv_source_get_deinterlace_mode(camera), 3);
	kiv_source_set_deinterlace_mode(camera, 0);
	kiv_source_release(camera);
}

// The two halves of frame, as draw() read them back.
void expect_halves(const std::vector<uint8_t> &pixels, const struct kiv_source_frame &frame)
{
	for (bool left : {true, false}) {
		const uint8_t *p = pixels.data() + ((frame_cy / 2) * frame_cx + (left ? 4 : frame_cx - 4)) * 4;
		const pixel want = expected_bgr(frame, left);
		EXPECT_NEAR(p[0], want.c0, 3) << (left ? "left" : "right") << " blue";
		EXPECT_NEAR(p[1], want.c1, 3) << (left ? "left" : "right") << " green";
		EXPECT_NEAR(p[2], want.c2, 3) << (left ? "left" : "right") << " red";
	}
}

// A full-range BGRA frame of the test's size, its halves filled, stamped with the time given;
// the test frees its planes.
struct kiv_source_frame filled_bgra_frame(uint64_t timestamp)
{
	struct kiv_source_frame frame = {};
	kiv_source_frame_init(&frame, VIDEO_FORMAT_BGRA, frame_cx, frame_cy);
	frame.full_range = true;
	frame.timestamp = timestamp;
	fill(&frame);
	return frame;
}

// A preloaded frame shown at once: the call sizes and fills the textures for it under the frame
// lock, and gives the lock back for the graphics thread's tick.
TEST_F(SourceRenderD3D11Base, APreloadedFrameIsShownAtOnce)
{
	kiv_source_t *camera = kiv_source_create("render_test_camera", "preloaded", nullptr, nullptr);
	struct kiv_source_frame frame = filled_bgra_frame(0);
	kiv_source_preload_video(camera, &frame);
	EXPECT_EQ(kiv_source_get_width(camera), 0u) << "a preloaded frame waits until it is shown";
	kiv_source_show_preloaded_video(camera);
	EXPECT_EQ(kiv_source_get_width(camera), frame_cx);
	EXPECT_EQ(kiv_source_get_height(camera), frame_cy);

	int tried = -1;
	std::thread tick([camera, &tried] {
		tried = pthread_mutex_trylock(&camera->async_mutex);
		if (tried == 0)
			pthread_mutex_unlock(&camera->async_mutex);
	});
	tick.join();
	EXPECT_EQ(tried, 0) << "the frame lock was kept";

	gs_enter_context(graphics);
	std::vector<uint8_t> pixels = draw(camera);
	gs_leave_context();
	expect_halves(pixels, frame);
	bfree(frame.data[0]);
	kiv_source_release(camera);
}

// A preload shown between the tick and the render sizes the textures for its own, larger
// frame: the render must size them for the ticked frame again before uploading it, or the
// upload reads that frame past its end.
TEST_F(SourceRenderD3D11Base, AFrameTickedBeforeALargerPreloadIsUploadedAtItsOwnSize)
{
	kiv_source_t *camera = kiv_source_create("render_test_camera", "ticked", nullptr, nullptr);
	struct kiv_source_frame frame = filled_bgra_frame(1000000000ULL);
	kiv_source_output_video(camera, &frame);

	gs_enter_context(graphics);
	kiv->video.video_time = 5000000000ULL;
	kiv_source_async_tick(camera, kiv->video.video_time);
	ASSERT_TRUE(camera->async_update_texture);

	struct kiv_source_frame larger = {};
	kiv_source_frame_init(&larger, VIDEO_FORMAT_BGRA, frame_cx * 2, frame_cy * 2);
	larger.full_range = true;
	memset(larger.data[0], 0x80, (size_t)larger.linesize[0] * larger.height);
	kiv_source_preload_video(camera, &larger);
	kiv_source_show_preloaded_video(camera);
	ASSERT_EQ(gs_texture_get_width(camera->async_textures[0]), frame_cx * 2) << "the preload was shown";

	std::vector<uint8_t> pixels = draw(camera);
	EXPECT_EQ(gs_texture_get_width(camera->async_textures[0]), frame_cx);
	EXPECT_EQ(gs_texture_get_height(camera->async_textures[0]), frame_cy);
	EXPECT_EQ(kiv_source_get_width(camera), frame_cx);
	gs_leave_context();
	expect_halves(pixels, frame);
	bfree(larger.data[0]);
	bfree(frame.data[0]);
	kiv_source_release(camera);
}

// The render's second half, while the test holds the graphics context as its first half: the
// scene's lock, taken on a thread of its own. The context is then given back and both threads
// joined; true when the lock came within the bound, with the context still held.
bool render_takes_scene_lock(kiv_scene_t *scene, std::thread &other_side)
{
	std::atomic<bool> locked{false};
	std::thread render([scene, &locked] {
		kiv_scene_enum_items(
			scene, [](kiv_scene_t *, kiv_sceneitem_t *, void *) { return true; }, nullptr);
		locked = true;
	});
	const bool got_lock = test_support::wait_until([&locked] { return locked.load(); }, 30000);
	gs_leave_context();
	other_side.join();
	render.join();
	return got_lock;
}

// A group removed from its canvas while the graphics thread draws: the render holds the
// graphics context and takes the scene's lock to draw it; the removal's last release of the
// group's item destroys the texture the item drew through, in the context. The removal must
// not hold the scene's lock while it waits for the context.
TEST_F(SourceRenderD3D11Base, RemovingAGroupBesideARenderDoesNotDeadlock)
{
	kiv_scene_t *scene = kiv_scene_create("drawn scene");
	kiv_sceneitem_t *item = kiv_scene_add_group(scene, "a group");
	ASSERT_NE(item, nullptr);
	// What a cropped group's first render leaves on its item.
	gs_enter_context(graphics);
	item->item_render = gs_texrender_create(GS_FMT_BGRA, GS_ZS_NONE);
	gs_leave_context();
	kiv_source_t *group = kiv_sceneitem_get_source(item);

	std::atomic<bool> removed{false};
	signal_handler_t *scene_signals = kiv_source_get_signal_handler(kiv_scene_get_source(scene));
	const signal_callback_t on_remove = [](void *param, calldata_t *) {
		*static_cast<std::atomic<bool> *>(param) = true;
	};
	signal_handler_connect(scene_signals, "item_remove", on_remove, &removed);

	// The render's side, first half: the context held.
	gs_enter_context(graphics);
	std::thread remover([group] { kiv_source_remove(group); });
	const bool detached = test_support::wait_until([&removed] { return removed.load(); }, 30000);

	// Second half: the scene's lock, taken while the context is still held.
	const bool got_lock = render_takes_scene_lock(scene, remover);

	EXPECT_TRUE(detached) << "the group's item was never removed";
	EXPECT_TRUE(got_lock) << "the removal kept the scene's lock while it waited for the graphics context";
	EXPECT_EQ(kiv_scene_find_source(scene, "a group"), nullptr);
	signal_handler_disconnect(scene_signals, "item_remove", on_remove, &removed);
	kiv_scene_release(scene);
}

// Transitions of a type that counts the ones begun: a transition's defaults are asked for as it
// is created, before it enters the graphics context to make its textures.
std::atomic<int> counted_transitions_begun{0};
void count_transition_begun(kiv_data_t *)
{
	++counted_transitions_begun;
}

// A group whose item has show and hide transitions dissolved while the graphics thread draws:
// the render holds the graphics context and takes the scene's lock to draw it; ungrouping
// copies each item's transitions for its copy, and making a transition enters the context. The
// ungrouping must not hold the scene's lock while it waits for the context.
TEST_F(SourceRenderD3D11Base, UngroupingItemsWithTransitionsBesideARenderDoesNotDeadlock)
{
	struct kiv_source_info fade = test_source_type("render_test_counted_fade", KIV_SOURCE_TYPE_TRANSITION, 0,
						       async_name, crossfade_test::create, crossfade_test::destroy);
	fade.audio_render = crossfade_test::audio_render;
	fade.get_defaults = count_transition_begun;
	kiv_register_source(&fade);
	kiv_scene_t *scene = kiv_scene_create("drawn scene");
	kiv_source_t *camera = kiv_source_create("render_test_camera", "grouped camera", nullptr, nullptr);
	kiv_sceneitem_t *item = kiv_scene_add(scene, camera);
	ASSERT_NE(item, nullptr);
	for (bool show : {true, false}) {
		kiv_source_t *transition =
			kiv_source_create("render_test_counted_fade", show ? "fade in" : "fade out", nullptr, nullptr);
		ASSERT_NE(transition, nullptr);
		kiv_sceneitem_set_transition(item, show, transition);
		kiv_source_release(transition);
	}
	kiv_sceneitem_t *items[] = {item};
	kiv_sceneitem_t *group = kiv_scene_insert_group(scene, "a group", items, 1);
	ASSERT_NE(group, nullptr);
	kiv_sceneitem_addref(group);
	const int begun = counted_transitions_begun;

	// The render's side, first half: the context held.
	gs_enter_context(graphics);
	std::thread ungrouper([group] { kiv_sceneitem_group_ungroup(group); });
	const bool copying = test_support::wait_until([begun] { return counted_transitions_begun > begun; }, 30000);

	// Second half: the scene's lock, taken while the context is still held.
	const bool got_lock = render_takes_scene_lock(scene, ungrouper);

	EXPECT_TRUE(copying) << "the item's transitions were never copied";
	EXPECT_TRUE(got_lock) << "ungrouping kept the scene's lock while it waited for the graphics context";
	// The copy outside the group carries copies of both transitions.
	kiv_sceneitem_t *copy = kiv_scene_find_source(scene, "grouped camera");
	ASSERT_NE(copy, nullptr);
	EXPECT_NE(copy, item);
	for (bool show : {true, false}) {
		kiv_source_t *transition = kiv_sceneitem_get_transition(copy, show);
		ASSERT_NE(transition, nullptr) << (show ? "show" : "hide");
		EXPECT_NE(transition, kiv_sceneitem_get_transition(item, show));
		EXPECT_STREQ(kiv_source_get_name(transition), show ? "fade in" : "fade out");
	}
	kiv_sceneitem_release(group);
	kiv_source_release(camera);
	kiv_scene_release(scene);
}

/* ---- walks and key presses that remove items beside a render ---- */

// A walk over a scene's items whose callback removes an item that draws through a texture of its
// own (as a cropped item does): the bottom item's visit removes the top one, or the top item's
// visit removes itself. Destroying the item destroys its texture in the graphics context, which
// the render holds while it takes the scene's lock to draw it: the walk must not hold the scene's
// lock while it waits for the context.
struct walk_removal {
	kiv_source_t *trigger; // the source at whose visit the target is removed
	kiv_sceneitem_t *target;
	int visits;
};

void visit_and_remove(walk_removal *removal, kiv_source_t *visited)
{
	removal->visits++;
	if (visited != removal->trigger || !removal->target)
		return;
	kiv_sceneitem_t *target = removal->target;
	removal->target = nullptr;
	kiv_sceneitem_remove(target);
}

void walk_items(kiv_scene_t *scene, walk_removal *removal)
{
	kiv_scene_enum_items(
		scene,
		[](kiv_scene_t *, kiv_sceneitem_t *item, void *param) {
			visit_and_remove(static_cast<walk_removal *>(param), kiv_sceneitem_get_source(item));
			return true;
		},
		removal);
}

void remove_on_child(kiv_source_t *, kiv_source_t *child, void *param)
{
	visit_and_remove(static_cast<walk_removal *>(param), child);
}

void walk_active_sources(kiv_scene_t *scene, walk_removal *removal)
{
	kiv_source_enum_active_sources(kiv_scene_get_source(scene), remove_on_child, removal);
}

void walk_full_tree(kiv_scene_t *scene, walk_removal *removal)
{
	kiv_source_enum_full_tree(kiv_scene_get_source(scene), remove_on_child, removal);
}

struct walk_case {
	const char *name;
	void (*walk)(kiv_scene_t *scene, walk_removal *removal);
	bool removes_the_next; // the bottom item's visit removes the top item, which is then not visited
};

void PrintTo(const walk_case &c, std::ostream *os)
{
	*os << c.name;
}

const walk_case walk_cases[] = {
	{"items_remove_themselves", walk_items, false},
	{"items_remove_the_next", walk_items, true},
	{"active_sources_remove_themselves", walk_active_sources, false},
	{"active_sources_remove_the_next", walk_active_sources, true},
	{"full_tree_removes_itself", walk_full_tree, false},
};

class WalkBesideARenderD3D11 : public SourceRenderD3D11Base, public ::testing::WithParamInterface<walk_case> {};

TEST_P(WalkBesideARenderD3D11, RemovingAnItemDoesNotDeadlock)
{
	const walk_case &c = GetParam();
	kiv_scene_t *scene = kiv_scene_create("walked scene");
	kiv_source_t *bottom = kiv_source_create("render_test_camera", "bottom", nullptr, nullptr);
	kiv_source_t *top = kiv_source_create("render_test_camera", "top", nullptr, nullptr);
	ASSERT_NE(kiv_scene_add(scene, bottom), nullptr);
	kiv_sceneitem_t *item = kiv_scene_add(scene, top);
	ASSERT_NE(item, nullptr);
	kiv_source_release(bottom);
	kiv_source_release(top);
	gs_enter_context(graphics);
	item->item_render = gs_texrender_create(GS_FMT_BGRA, GS_ZS_NONE);
	gs_leave_context();

	std::atomic<bool> removed{false};
	signal_handler_t *scene_signals = kiv_source_get_signal_handler(kiv_scene_get_source(scene));
	const signal_callback_t on_remove = [](void *param, calldata_t *) {
		*static_cast<std::atomic<bool> *>(param) = true;
	};
	signal_handler_connect(scene_signals, "item_remove", on_remove, &removed);

	walk_removal removal = {c.removes_the_next ? bottom : top, item, 0};
	// The render's side, first half: the context held.
	gs_enter_context(graphics);
	std::thread walker([&c, scene, &removal] { c.walk(scene, &removal); });
	const bool detached = test_support::wait_until([&removed] { return removed.load(); }, 30000);

	// Second half: the scene's lock, taken while the context is still held.
	const bool got_lock = render_takes_scene_lock(scene, walker);

	EXPECT_TRUE(detached) << "the item was never removed";
	EXPECT_TRUE(got_lock) << "the walk kept the scene's lock while it waited for the graphics context";
	EXPECT_EQ(removal.visits, c.removes_the_next ? 1 : 2) << "an item removed on the way is not visited";
	EXPECT_EQ(kiv_scene_find_source(scene, "top"), nullptr);
	EXPECT_NE(kiv_scene_find_source(scene, "bottom"), nullptr);
	signal_handler_disconnect(scene_signals, "item_remove", on_remove, &removed);
	kiv_scene_release(scene);
}

INSTANTIATE_TEST_SUITE_P(Walks, WalkBesideARenderD3D11, ::testing::ValuesIn(walk_cases),
			 [](const ::testing::TestParamInfo<walk_case> &info) { return info.param.name; });

// A hide key pressed for an item that hiding removes (as a handler of the scene's signal may do,
// or another thread beside the press): the key's own reference is the item's last. The hotkey
// runs under the hotkeys' lock; destroying the item enters the graphics context, which the
// graphics thread holds while it unregisters the keys of the items it prunes. The press must
// not destroy the item under the hotkeys' lock.
kiv_hotkey_id find_hotkey_named(const std::string &name)
{
	struct search {
		const std::string &name;
		kiv_hotkey_id id;
	} found = {name, KIV_INVALID_HOTKEY_ID};
	kiv_enum_hotkeys(
		[](void *data, kiv_hotkey_id id, kiv_hotkey_t *key) {
			search *s = static_cast<search *>(data);
			if (s->name != kiv_hotkey_get_name(key))
				return true;
			s->id = id;
			return false;
		},
		&found);
	return found.id;
}

TEST_F(SourceRenderD3D11Base, AHideKeyHoldingARemovedItemsLastReferenceDoesNotDeadlock)
{
	kiv_scene_t *scene = kiv_scene_create("keyed scene");
	kiv_source_t *camera = kiv_source_create("render_test_camera", "keyed", nullptr, nullptr);
	kiv_sceneitem_t *item = kiv_scene_add(scene, camera);
	ASSERT_NE(item, nullptr);
	kiv_source_release(camera);
	gs_enter_context(graphics);
	item->item_render = gs_texrender_create(GS_FMT_BGRA, GS_ZS_NONE);
	gs_leave_context();
	const std::string hide_name = "libkiv.hide_scene_item." + std::to_string((long long)item->id);
	const kiv_hotkey_id hide = find_hotkey_named(hide_name);
	ASSERT_NE(hide, KIV_INVALID_HOTKEY_ID);

	std::atomic<bool> removed{false};
	signal_handler_t *scene_signals = kiv_source_get_signal_handler(kiv_scene_get_source(scene));
	const signal_callback_t remove_hidden = [](void *param, calldata_t *data) {
		kiv_sceneitem_remove((kiv_sceneitem_t *)calldata_ptr(data, "item"));
		*static_cast<std::atomic<bool> *>(param) = true;
	};
	signal_handler_connect(scene_signals, "item_visible", remove_hidden, &removed);
	kiv_hotkey_enable_callback_rerouting(true);

	// The graphics thread's side, first half: the context held.
	gs_enter_context(graphics);
	std::thread key([hide] { kiv_hotkey_trigger_routed_callback(hide, true); });
	const bool hidden = test_support::wait_until([&removed] { return removed.load(); }, 30000);

	// Second half: the hotkeys' lock, taken while the context is still held.
	std::atomic<bool> locked{false};
	std::thread prune([&locked] {
		pthread_mutex_lock(&kiv->hotkeys.mutex);
		locked = true;
		pthread_mutex_unlock(&kiv->hotkeys.mutex);
	});
	const bool got_lock = test_support::wait_until([&locked] { return locked.load(); }, 30000);
	gs_leave_context();
	key.join();
	prune.join();
	kiv_hotkey_enable_callback_rerouting(false);
	signal_handler_disconnect(scene_signals, "item_visible", remove_hidden, &removed);

	EXPECT_TRUE(hidden) << "the key never hid the item";
	EXPECT_TRUE(got_lock) << "the key destroyed the item under the hotkeys' lock";
	// The item's last release is done off the hotkeys' lock: its keys go with it.
	os_task_queue_wait(kiv->destruction_task_thread);
	EXPECT_EQ(find_hotkey_named(hide_name), KIV_INVALID_HOTKEY_ID);
	EXPECT_EQ(kiv_scene_find_source(scene, "keyed"), nullptr);
	kiv_scene_release(scene);
}

/* ---- preloaded frames from a thread in the graphics context ---- */

// A preloaded frame given or shown by a thread that entered the graphics context itself, while
// another thread holds the camera's frame lock and waits for the context: the call
// cannot give the context back, so it must not wait for the frame lock, nor write the frame's
// time, which the tick reads and advances under that lock. What it could not do is done by the
// next tick.
struct preload_case {
	const char *name;
	bool preloaded_before; // the frame was preloaded before the lock was taken
	void (*call)(kiv_source_t *camera, const struct kiv_source_frame *frame);
	bool shows;
};

void PrintTo(const preload_case &c, std::ostream *os)
{
	*os << c.name;
}

const preload_case preload_cases[] = {
	{"preload", false, [](kiv_source_t *camera, const struct kiv_source_frame *frame) {
		 kiv_source_preload_video(camera, frame);
	 }, false},
	{"set_frame", false, [](kiv_source_t *camera, const struct kiv_source_frame *frame) {
		 kiv_source_set_video_frame(camera, frame);
	 }, true},
	{"show_preloaded", true, [](kiv_source_t *camera, const struct kiv_source_frame *) {
		 kiv_source_show_preloaded_video(camera);
	 }, true},
};

class PreloadInTheContextD3D11 : public SourceRenderD3D11Base, public ::testing::WithParamInterface<preload_case> {};

TEST_P(PreloadInTheContextD3D11, WaitsForNoFrameLockAndTheTickFinishesIt)
{
	const preload_case &c = GetParam();
	kiv_source_t *camera = kiv_source_create("render_test_camera", "preloaded", nullptr, nullptr);
	struct kiv_source_frame frame = filled_bgra_frame(7000000000ULL);
	if (c.preloaded_before)
		kiv_source_preload_video(camera, &frame);
	const uint64_t time_before = camera->last_frame_ts;

	// The tick's side, first half: the frame lock held.
	pthread_mutex_lock(&camera->async_mutex);
	std::atomic<bool> in_context{false}, returned{false};
	std::thread caller([this, &c, camera, &frame, &in_context, &returned] {
		gs_enter_context(graphics);
		in_context = true;
		c.call(camera, &frame);
		gs_leave_context();
		returned = true;
	});
	EXPECT_TRUE(test_support::wait_until([&in_context] { return in_context.load(); }, 30000));

	// Second half: the context, entered while the frame lock is still held.
	std::thread tick;
	const bool got_context = tick_enters_context(graphics, tick);
	const bool done = got_context && test_support::wait_until([&returned] { return returned.load(); }, 30000);
	const uint64_t time_under_lock = camera->last_frame_ts;
	pthread_mutex_unlock(&camera->async_mutex);
	caller.join();
	tick.join();

	EXPECT_TRUE(got_context) << "the call kept the graphics context while it waited for the frame lock";
	EXPECT_TRUE(done) << "the call never returned";
	EXPECT_EQ(time_under_lock, time_before) << "the frame's time was written while the tick held the lock";

	kiv_source_async_tick(camera, kiv->video.video_time);
	EXPECT_EQ(camera->last_frame_ts, frame.timestamp);
	EXPECT_EQ(kiv_source_get_width(camera), c.shows ? frame_cx : 0u);
	if (c.shows) {
		gs_enter_context(graphics);
		expect_halves(draw(camera), frame);
		gs_leave_context();
	}
	bfree(frame.data[0]);
	kiv_source_release(camera);
}

INSTANTIATE_TEST_SUITE_P(Calls, PreloadInTheContextD3D11, ::testing::ValuesIn(preload_cases),
			 [](const ::testing::TestParamInfo<preload_case> &info) { return info.param.name; });

/* ---- frames given and taken by a thread in the graphics context, beside a tick ---- */

// A thread that entered the graphics context (a consumer drawing or reading the camera's frames,
// a source giving its frames from a render of its own) waits for the frame lock in these calls.
// The graphics thread's tick, making the textures for a frame of a new size, must then not hold
// that lock while it waits for the context, or neither ever goes on. A filter on the camera marks
// the moment the tick holds the lock; the caller goes on only once the lock is free, and the call
// must return before the tick has the context.
struct beside_tick_case {
	const char *name;
	void (*call)(kiv_source_t *camera, const struct kiv_source_frame &ticked, struct kiv_source_frame *next);
	void (*check)(kiv_source_t *camera, const std::function<std::vector<uint8_t>(kiv_source_t *)> &draw,
		      const struct kiv_source_frame &next);
};

void PrintTo(const beside_tick_case &c, std::ostream *os)
{
	*os << c.name;
}

const char *marker_name(void *)
{
	return "render test tick marker";
}
void *marker_create(kiv_data_t *, kiv_source_t *)
{
	return new std::atomic<bool>(false);
}
void marker_destroy(void *data)
{
	delete static_cast<std::atomic<bool> *>(data);
}
struct kiv_source_frame *marker_filter_video(void *data, struct kiv_source_frame *frame)
{
	*static_cast<std::atomic<bool> *>(data) = true;
	return frame;
}

const beside_tick_case beside_tick_cases[] = {
	{"get_and_release",
	 [](kiv_source_t *camera, const struct kiv_source_frame &ticked, struct kiv_source_frame *) {
		 struct kiv_source_frame *taken = kiv_source_get_frame(camera);
		 EXPECT_NE(taken, nullptr) << "the ticked frame was not there to take";
		 if (taken) {
			 EXPECT_EQ(taken->timestamp, ticked.timestamp);
		 }
		 kiv_source_release_frame(camera, taken);
	 },
	 [](kiv_source_t *camera, const std::function<std::vector<uint8_t>(kiv_source_t *)> &,
	    const struct kiv_source_frame &) {
		 EXPECT_EQ(camera->cur_async_frame, nullptr) << "the frame taken is still the camera's";
	 }},
	{"output",
	 [](kiv_source_t *camera, const struct kiv_source_frame &, struct kiv_source_frame *next) {
		 kiv_source_output_video(camera, next);
	 },
	 [](kiv_source_t *camera, const std::function<std::vector<uint8_t>(kiv_source_t *)> &draw,
	    const struct kiv_source_frame &next) {
		 kiv_source_async_tick(camera, kiv->video.video_time);
		 expect_halves(draw(camera), next);
		 EXPECT_EQ(kiv_source_get_last_frame_ts(camera), next.timestamp);
	 }},
	{"hide",
	 [](kiv_source_t *camera, const struct kiv_source_frame &, struct kiv_source_frame *) {
		 kiv_source_output_video(camera, nullptr);
	 },
	 [](kiv_source_t *camera, const std::function<std::vector<uint8_t>(kiv_source_t *)> &,
	    const struct kiv_source_frame &) {
		 EXPECT_FALSE(camera->async_active);
		 EXPECT_EQ(camera->cur_async_frame, nullptr);
	 }},
};

class FramesBesideATickD3D11 : public SourceRenderD3D11Base, public ::testing::WithParamInterface<beside_tick_case> {};

TEST_P(FramesBesideATickD3D11, TheTickWaitsForTheContextWithoutTheFrameLock)
{
	const beside_tick_case &c = GetParam();
	struct kiv_source_info info = test_source_type("render_test_tick_marker", KIV_SOURCE_TYPE_FILTER,
			KIV_SOURCE_VIDEO | KIV_SOURCE_ASYNC, marker_name, marker_create, marker_destroy);
	info.filter_video = marker_filter_video;
	kiv_register_source(&info);
	kiv_source_t *camera = kiv_source_create("render_test_camera", "beside a tick", nullptr, nullptr);
	kiv_source_t *marker = kiv_source_create("render_test_tick_marker", "marker", nullptr, nullptr);
	kiv_source_filter_add(camera, marker);
	const std::atomic<bool> &tick_holds_lock = *static_cast<std::atomic<bool> *>(marker->context.data);
	kiv_source_set_async_unbuffered(camera, true);
	struct kiv_source_frame ticked = filled_bgra_frame(1000000000ULL);
	struct kiv_source_frame next = filled_bgra_frame(1033333333ULL);
	kiv_source_output_video(camera, &ticked);
	kiv->video.video_time = 5000000000ULL;

	// The caller's side: the context held, the call made once the tick has let the lock go.
	std::atomic<bool> in_context{false}, lock_free{false}, returned{false};
	std::thread caller([&] {
		gs_enter_context(graphics);
		in_context = true;
		const bool ticking = test_support::wait_until([&] { return tick_holds_lock.load(); }, 30000);
		lock_free = ticking && test_support::wait_until([camera] {
			if (pthread_mutex_trylock(&camera->async_mutex) != 0)
				return false;
			pthread_mutex_unlock(&camera->async_mutex);
			return true;
		}, 30000);
		if (lock_free)
			c.call(camera, ticked, &next);
		returned = true;
		gs_leave_context();
	});
	EXPECT_TRUE(test_support::wait_until([&in_context] { return in_context.load(); }, 30000));

	// The graphics thread's side: a tick that has textures to make for the camera's first frame.
	std::thread tick([camera] { kiv_source_async_tick(camera, kiv->video.video_time); });
	caller.join();
	tick.join();

	EXPECT_TRUE(tick_holds_lock.load()) << "the frame never reached the tick's filter";
	EXPECT_TRUE(lock_free) << "the tick kept the frame lock while it waited for the graphics context";
	EXPECT_TRUE(returned);
	if (lock_free)
		c.check(camera,
			[this](kiv_source_t *source) {
				gs_enter_context(graphics);
				std::vector<uint8_t> pixels = draw(source);
				gs_leave_context();
				return pixels;
			},
			next);
	bfree(ticked.data[0]);
	bfree(next.data[0]);
	kiv_source_filter_remove(camera, marker);
	kiv_source_release(marker);
	kiv_source_release(camera);
}

INSTANTIATE_TEST_SUITE_P(Calls, FramesBesideATickD3D11, ::testing::ValuesIn(beside_tick_cases),
			 [](const ::testing::TestParamInfo<beside_tick_case> &info) { return info.param.name; });

/* ---- transitions ---- */

// A solid colour of the frame's size, chosen by the settings "r", "g" and "b".
void *solid_create(kiv_data_t *settings, kiv_source_t *)
{
	struct vec4 *colour = new vec4;
	vec4_set(colour, (float)kiv_data_get_double(settings, "r"), (float)kiv_data_get_double(settings, "g"),
		 (float)kiv_data_get_double(settings, "b"), 1.0f);
	return colour;
}
void solid_destroy(void *data)
{
	delete static_cast<struct vec4 *>(data);
}
uint32_t solid_width(void *)
{
	return frame_cx;
}
uint32_t solid_height(void *)
{
	return frame_cy;
}
void solid_render(void *data, gs_effect_t *)
{
	gs_effect_t *solid = kiv_get_base_effect(KIV_EFFECT_SOLID);
	gs_effect_set_vec4(gs_effect_get_param_by_name(solid, "color"), static_cast<struct vec4 *>(data));
	while (gs_effect_loop(solid, "Solid"))
		gs_draw_sprite(nullptr, 0, frame_cx, frame_cy);
}

// A crossfade of our own (no plug-in of the product registers a transition type): A drawn
// with 1 - t, B with t, added up.
void crossfade_draw(void *, gs_texture_t *a, gs_texture_t *b, float t, uint32_t cx, uint32_t cy)
{
	gs_effect_t *effect = kiv_get_base_effect(KIV_EFFECT_DEFAULT);
	gs_eparam_t *image = gs_effect_get_param_by_name(effect, "image");
	gs_eparam_t *multiplier = gs_effect_get_param_by_name(effect, "multiplier");
	gs_effect_set_texture(image, a);
	gs_effect_set_float(multiplier, 1.0f - t);
	while (gs_effect_loop(effect, "DrawMultiply"))
		gs_draw_sprite(a, 0, cx, cy);
	gs_blend_function(GS_BLEND_ONE, GS_BLEND_ONE);
	gs_effect_set_texture(image, b);
	gs_effect_set_float(multiplier, t);
	while (gs_effect_loop(effect, "DrawMultiply"))
		gs_draw_sprite(b, 0, cx, cy);
}
void crossfade_render(void *data, gs_effect_t *)
{
	kiv_transition_video_render(crossfade_test::transition_of(data), crossfade_draw);
}

struct fade_case {
	const char *name;
	enum kiv_transition_mode mode;
	uint32_t duration_ms;
	bool toward_blue; // else toward nothing
	bool toward_red;  // toward the current A: refused
	uint64_t elapsed_ms;
	float manual_time; // manual mode only
	bool force_stop;
	bool active;
	uint8_t want_red, want_blue;
};

void PrintTo(const fade_case &c, std::ostream *os)
{
	*os << c.name;
}

class TransitionD3D11 : public SourceRenderD3D11Base, public ::testing::WithParamInterface<fade_case> {
protected:
	void SetUp() override
	{
		SourceRenderD3D11Base::SetUp();
		struct kiv_source_info info = test_source_type("render_test_solid", KIV_SOURCE_TYPE_INPUT,
				KIV_SOURCE_VIDEO | KIV_SOURCE_CUSTOM_DRAW, async_name, solid_create, solid_destroy);
		info.get_width = solid_width;
		info.get_height = solid_height;
		info.video_render = solid_render;
		kiv_register_source(&info);

		crossfade_test::register_type("render_test_crossfade", async_name, crossfade_render);

		gs_enter_context(graphics);
		kiv->video.solid_effect = load("solid.effect");
		const uint8_t clear[16] = {};
		const uint8_t *levels[] = {clear};
		kiv->video.transparent_texture = gs_texture_create(2, 2, GS_FMT_RGBA, 1, levels, 0);
		gs_leave_context();
		ASSERT_NE(kiv->video.solid_effect, nullptr);
	}
	kiv_source_t *solid(const char *name, double r, double b)
	{
		kiv_data_t *settings = kiv_data_create();
		kiv_data_set_double(settings, "r", r);
		kiv_data_set_double(settings, "b", b);
		kiv_source_t *source = kiv_source_create("render_test_solid", name, settings, nullptr);
		kiv_data_release(settings);
		return source;
	}
};

TEST_P(TransitionD3D11, FadeDrawsBothSourcesByProgress)
{
	const fade_case &c = GetParam();
	kiv_source_t *red = solid("red", 1.0, 0.0), *blue = solid("blue", 0.0, 1.0);
	kiv_source_t *fade = kiv_source_create("render_test_crossfade", "fade", nullptr, nullptr);
	ASSERT_NE(red, nullptr);
	ASSERT_NE(blue, nullptr);
	ASSERT_NE(fade, nullptr);
	kiv_transition_set(fade, red);

	kiv_source_t *destination = c.toward_red ? red : c.toward_blue ? blue : nullptr;
	const uint64_t started = os_gettime_ns();
	EXPECT_EQ(kiv_transition_start(fade, c.mode, c.duration_ms, destination), !c.toward_red);
	if (c.mode == KIV_TRANSITION_MODE_MANUAL) {
		kiv_transition_set_manual_torque(fade, 0.0f, 0.0f);
		kiv_transition_set_manual_time(fade, c.manual_time);
	}
	if (c.force_stop)
		kiv_transition_force_stop(fade);

	gs_enter_context(graphics);
	kiv->video.video_time = started + c.elapsed_ms * 1000000ULL;
	kiv_source_video_tick(fade, 1.0f / 30.0f);
	std::vector<uint8_t> pixels = draw(fade);
	gs_leave_context();

	const uint8_t *p = pixels.data() + ((frame_cy / 2) * frame_cx + frame_cx / 2) * 4;
	EXPECT_NEAR(p[2], c.want_red, 3) << "red";
	EXPECT_NEAR(p[0], c.want_blue, 3) << "blue";
	EXPECT_EQ(kiv_transition_is_active(fade), c.active);

	if (HasFailure())
		for (const auto &line : log.snapshot())
			printf("log %d: %s\n", line.first, line.second.c_str());
	kiv_source_release(fade);
	kiv_source_release(red);
	kiv_source_release(blue);
}

const fade_case fade_cases[] = {
	{"timed_quarter", KIV_TRANSITION_MODE_AUTO, 1000, true, false, 250, 0, false, true, 191, 64},
	{"timed_three_quarters", KIV_TRANSITION_MODE_AUTO, 1000, true, false, 750, 0, false, true, 64, 191},
	// Progress 1 from the first moment after the start: the render ends the video part and
	// draws B alone while the audio part still runs.
	{"duration_zero", KIV_TRANSITION_MODE_AUTO, 0, true, false, 1, 0, false, true, 0, 255},
	{"fade_to_nothing", KIV_TRANSITION_MODE_AUTO, 1000, false, false, 500, 0, false, true, 128, 0},
	{"manual_torque_zero", KIV_TRANSITION_MODE_MANUAL, 0, true, false, 0, 0.4f, false, true, 153, 102},
	// Exactly 0 in manual mode ends the transition on A.
	{"manual_back_to_zero", KIV_TRANSITION_MODE_MANUAL, 0, true, false, 0, 0.0f, false, false, 255, 0},
	// A forced stop signals the end, but the fade goes on.
	{"force_stop", KIV_TRANSITION_MODE_AUTO, 1000, true, false, 500, 0, true, true, 128, 128},
	{"toward_a", KIV_TRANSITION_MODE_AUTO, 1000, false, true, 500, 0, false, false, 255, 0},
};

INSTANTIATE_TEST_SUITE_P(Fades, TransitionD3D11, ::testing::ValuesIn(fade_cases),
			 [](const ::testing::TestParamInfo<fade_case> &info) { return info.param.name; });

} // namespace
