// The camera road on Direct3D 11 under Wine: a test camera delivering frames from its own
// thread is the item of scene "Live" on channel 0, through the real video reset; the main
// mix's NV12 (a raw video callback) shows each of its colour quadrants where the item's
// position, scale, crop, bounds, rotation and flips put it. The item's private texture, its
// scale filters and blending modes are checked on the same road.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/os-time.h"
#include "foundation/threading.h"
#include "objects/kiv.h"
#include "video-reset.h"
#include "objects/tests/camera-test-source.h"
#include "test-support.h"

using test_support::LogCapture;

namespace {

constexpr uint32_t canvas_cx = 1280;
constexpr uint32_t canvas_cy = 720;


// A point of the canvas and the quadrant expected there (-1: the black canvas behind).
struct probe {
	uint32_t x, y;
	int quadrant;
};

constexpr camera_test::rgb black = {0.0f, 0.0f, 0.0f};

// A point of the canvas, the colour the mix must show there, and what it stands for.
struct spot {
	uint32_t x, y;
	camera_test::rgb colour;
	std::string what;
};

// How the camera's item is placed, as the transform setters take it (pixels).
struct placement {
	const char *name;
	float pos_x, pos_y;
	float scale_x, scale_y;
	float rot;
	struct kiv_sceneitem_crop crop;
	enum kiv_bounds_type bounds_type;
	float bounds_x, bounds_y;
	bool frame_flip;
	std::vector<probe> probes;
};

// The camera is 640x480; its quadrants are 320x240 (top-left 0, top-right 1, bottom-left 2,
// bottom-right 3); the canvas is 1280x720 and the item is anchored at its top left.
const placement placements[] = {
	{"origin", 0, 0, 1, 1, 0, {}, KIV_BOUNDS_NONE, 0, 0, false,
	 {{160, 120, 0}, {480, 120, 1}, {160, 360, 2}, {480, 360, 3}, {960, 360, -1}}},
	{"position", 600, 200, 1, 1, 0, {}, KIV_BOUNDS_NONE, 0, 0, false,
	 {{760, 320, 0}, {1080, 320, 1}, {760, 560, 2}, {1080, 560, 3}, {300, 360, -1}}},
	{"half scale", 100, 100, 0.5f, 0.5f, 0, {}, KIV_BOUNDS_NONE, 0, 0, false,
	 {{180, 160, 0}, {340, 160, 1}, {180, 280, 2}, {340, 280, 3}, {600, 400, -1}}},
	// Cropping draws through the item's private texture: only the right half is left.
	{"crop left half", 0, 0, 1, 1, 0, {320, 0, 0, 0}, KIV_BOUNDS_NONE, 0, 0, false,
	 {{160, 120, 1}, {160, 360, 3}, {480, 120, -1}}},
	{"crop top and right", 100, 0, 1, 1, 0, {0, 240, 320, 0}, KIV_BOUNDS_NONE, 0, 0, false,
	 {{260, 120, 2}, {600, 120, -1}, {260, 360, -1}}},
	// Fitted inside the canvas: scale 1.5, 960x720, centred (160 px left and right).
	{"bounds scale inner", 0, 0, 1, 1, 0, {}, KIV_BOUNDS_SCALE_INNER, 1280, 720, false,
	 {{400, 180, 0}, {880, 180, 1}, {400, 540, 2}, {880, 540, 3}, {80, 360, -1}, {1200, 360, -1}}},
	{"bounds stretch", 0, 0, 1, 1, 0, {}, KIV_BOUNDS_STRETCH, 1280, 720, false,
	 {{320, 180, 0}, {960, 180, 1}, {320, 540, 2}, {960, 540, 3}}},
	// A quarter turn clockwise about the anchor: x grows downward, y grows to the left.
	{"rotation 90", 1000, 40, 1, 1, 90, {}, KIV_BOUNDS_NONE, 0, 0, false,
	 {{880, 200, 0}, {880, 520, 1}, {640, 200, 2}, {640, 520, 3}, {300, 360, -1}}},
	{"mirrored", 640, 0, -1, 1, 0, {}, KIV_BOUNDS_NONE, 0, 0, false,
	 {{480, 120, 0}, {160, 120, 1}, {480, 360, 2}, {160, 360, 3}, {960, 360, -1}}},
	{"flipped by the item", 0, 480, 1, -1, 0, {}, KIV_BOUNDS_NONE, 0, 0, false,
	 {{160, 360, 0}, {480, 360, 1}, {160, 120, 2}, {480, 120, 3}}},
	{"flipped frames", 0, 0, 1, 1, 0, {}, KIV_BOUNDS_NONE, 0, 0, true,
	 {{160, 360, 0}, {480, 360, 1}, {160, 120, 2}, {480, 120, 3}}},
};

void place(kiv_sceneitem_t *item, const placement &p)
{
	struct kiv_transform_info info = {};
	vec2_set(&info.pos, p.pos_x, p.pos_y);
	vec2_set(&info.scale, p.scale_x, p.scale_y);
	info.rot = p.rot;
	info.alignment = 0x1 | 0x4;
	info.bounds_type = p.bounds_type;
	info.bounds_alignment = 0;
	vec2_set(&info.bounds, p.bounds_x, p.bounds_y);
	kiv_sceneitem_set_info2(item, &info);
	kiv_sceneitem_set_crop(item, &p.crop);
}

struct format_case {
	const char *name;
	enum video_format format;
	bool full_range;
};

void PrintTo(const format_case &c, std::ostream *os)
{
	*os << c.name;
}

class CameraRoadD3D11 : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(kiv_startup("en-US", nullptr, nullptr));
		camera_test::register_camera("test_camera");
	}

	void TearDown() override
	{
		if (grabbing)
			kiv_remove_raw_video_callback(camera_test::nv12_grabber::callback, &grabber);
		kiv_set_output_source(0, nullptr);
		for (kiv_source_t *source : sources)
			kiv_source_release(source);
		if (live) {
			kiv_canvas_scene_remove(live);
			kiv_scene_release(live);
		}
		camera_test::config.flip = false;
		kiv_shutdown();
		EXPECT_EQ(bnum_allocs(), 0);
	}

	// Resets video as the controller does, builds "Live" with the camera and starts grabbing.
	void start_road(const format_case &format)
	{
		camera_test::config.format = format.format;
		camera_test::config.full_range = format.full_range;
		struct kiv_video_info ovi = controller_video_settings(canvas_cx, canvas_cy);
		LogCapture log;
		ASSERT_EQ(kiv_reset_video(&ovi), KIV_VIDEO_SUCCESS);

		live = kiv_scene_create("Live");
		ASSERT_NE(live, nullptr);
		kiv_source_t *camera = kiv_source_create("test_camera", "camera", nullptr, nullptr);
		ASSERT_NE(camera, nullptr);
		sources.push_back(camera);
		item = kiv_scene_add(live, camera);
		ASSERT_NE(item, nullptr);
		kiv_set_output_source(0, kiv_scene_get_source(live));
		ASSERT_TRUE(kiv_add_raw_video_callback(nullptr, camera_test::nv12_grabber::callback, &grabber));
		grabbing = true;
	}

	// Waits until the mix shows every spot's colour (the picture, not a time: under load the
	// mix repeats older pictures with new times), then checks them on that frame.
	void expect_spots(const std::vector<spot> &spots)
	{
		auto all = [&] {
			for (const spot &s : spots)
				if (!grabber.matches(s.x, s.y, s.colour, 3.0, s.what))
					return false;
			return true;
		};
		grabber.wait_until(all);
		for (const spot &s : spots)
			EXPECT_TRUE(grabber.matches(s.x, s.y, s.colour, 3.0, s.what));
	}

	static std::vector<spot> quadrant_spots(const std::vector<probe> &probes, const std::string &what)
	{
		std::vector<spot> spots;
		for (const probe &p : probes)
			spots.push_back({p.x, p.y, p.quadrant < 0 ? black : camera_test::quadrants[p.quadrant],
					 what + (p.quadrant < 0 ? " background" : " quadrant " + std::to_string(p.quadrant))});
		return spots;
	}

	camera_test::nv12_grabber grabber{canvas_cx, canvas_cy};
	bool grabbing = false;
	kiv_scene_t *live = nullptr;
	kiv_sceneitem_t *item = nullptr;
	std::vector<kiv_source_t *> sources;
};

class CameraRoadFormats : public CameraRoadD3D11, public ::testing::WithParamInterface<format_case> {};

TEST_P(CameraRoadFormats, QuadrantsLandWhereTheItemPutsThem)
{
	start_road(GetParam());
	for (const placement &p : placements) {
		SCOPED_TRACE(p.name);
		place(item, p);
		camera_test::config.flip = p.frame_flip;
		expect_spots(quadrant_spots(p.probes, std::string(GetParam().name) + " " + p.name));
	}
}

const format_case camera_formats[] = {
	{"YUY2", VIDEO_FORMAT_YUY2, false}, {"NV12", VIDEO_FORMAT_NV12, false},
	{"I420", VIDEO_FORMAT_I420, false}, {"UYVY", VIDEO_FORMAT_UYVY, false},
	{"BGRA_full", VIDEO_FORMAT_BGRA, true}, {"BGRA_limited", VIDEO_FORMAT_BGRA, false},
};

INSTANTIATE_TEST_SUITE_P(Camera, CameraRoadFormats, ::testing::ValuesIn(camera_formats),
			 [](const ::testing::TestParamInfo<format_case> &info) { return info.param.name; });

// The item's private texture with each scale filter: the quadrants keep their colours at the
// scaled places (each filter's effect draws the texture, none leaves it out).
TEST_F(CameraRoadD3D11, ItemTextureThroughEachScaleFilter)
{
	start_road({"YUY2", VIDEO_FORMAT_YUY2, false});
	struct filter_case {
		const char *name;
		enum kiv_scale_type filter;
		float scale;
	};
	const filter_case filters[] = {
		{"point x2", KIV_SCALE_POINT, 2.0f},	   {"bicubic x1.5", KIV_SCALE_BICUBIC, 1.5f},
		{"bilinear x0.5", KIV_SCALE_BILINEAR, 0.5f}, {"lanczos x1.5", KIV_SCALE_LANCZOS, 1.5f},
		{"area x0.5", KIV_SCALE_AREA, 0.5f},	   {"low-res bilinear x0.4", KIV_SCALE_BICUBIC, 0.4f},
	};
	for (const filter_case &f : filters) {
		SCOPED_TRACE(f.name);
		placement p = {f.name, 0, 0, f.scale, f.scale, 0, {}, KIV_BOUNDS_NONE, 0, 0, false, {}};
		place(item, p);
		kiv_sceneitem_set_scale_filter(item, f.filter);
		// Quadrant centres at the scaled size (clipped by the canvas when enlarged).
		const float q_cx = 320.0f * f.scale, q_cy = 240.0f * f.scale;
		std::vector<probe> probes;
		for (int q = 0; q < 4; q++) {
			const uint32_t x = (uint32_t)(q_cx * ((q & 1) + 0.5f)), y = (uint32_t)(q_cy * ((q >> 1) + 0.5f));
			if (x < canvas_cx && y < canvas_cy)
				probes.push_back({x, y, q});
		}
		if (640.0f * f.scale + 40.0f < canvas_cx)
			probes.push_back({(uint32_t)(640.0f * f.scale + 40.0f), 60, -1});
		expect_spots(quadrant_spots(probes, f.name));
	}
}

// Blending modes through the item texture: a second item of the camera, moved right by half
// its width, lies over the first. Lighten and darken take each channel's larger and smaller
// value, whatever the space the blending runs in, so the overlap is known exactly.
TEST_F(CameraRoadD3D11, ItemBlendingModesOverAnotherItem)
{
	start_road({"BGRA_full", VIDEO_FORMAT_BGRA, true});
	kiv_sceneitem_t *top = kiv_scene_add(live, sources[0]);
	ASSERT_NE(top, nullptr);
	struct vec2 pos;
	vec2_set(&pos, 320.0f, 0.0f);
	kiv_sceneitem_set_pos(top, &pos);

	struct blend_case {
		const char *name;
		enum kiv_blending_type mode;
		enum kiv_blending_method method;
		float (*pick)(float, float);
	};
	const blend_case blends[] = {
		{"normal", KIV_BLEND_NORMAL, KIV_BLEND_METHOD_DEFAULT, [](float, float over) { return over; }},
		{"normal, sRGB off", KIV_BLEND_NORMAL, KIV_BLEND_METHOD_SRGB_OFF, [](float, float over) { return over; }},
		{"lighten", KIV_BLEND_LIGHTEN, KIV_BLEND_METHOD_DEFAULT, [](float under, float over) {
			 return std::max(under, over);
		 }},
		{"darken", KIV_BLEND_DARKEN, KIV_BLEND_METHOD_DEFAULT, [](float under, float over) {
			 return std::min(under, over);
		 }},
	};
	for (const blend_case &b : blends) {
		SCOPED_TRACE(b.name);
		kiv_sceneitem_set_blending_mode(top, b.mode);
		kiv_sceneitem_set_blending_method(top, b.method);
		auto mix = [&](const camera_test::rgb &u, const camera_test::rgb &o) {
			return camera_test::rgb{b.pick(u.r, o.r), b.pick(u.g, o.g), b.pick(u.b, o.b)};
		};
		const camera_test::rgb *q = camera_test::quadrants;
		const std::string name = b.name;
		// The overlap: the top item's left quadrants over the bottom item's right ones; outside
		// it the bottom item alone, and the top item over the black canvas.
		expect_spots({{480, 120, mix(q[1], q[0]), name + " overlap top"},
			      {480, 360, mix(q[3], q[2]), name + " overlap bottom"},
			      {160, 120, q[0], name + " bottom alone"},
			      {800, 120, mix(black, q[1]), name + " top over the canvas"}});
	}
}

} // namespace
