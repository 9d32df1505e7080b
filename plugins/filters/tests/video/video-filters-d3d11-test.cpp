// The video filters drawing through the engine's own render on Direct3D 11 under Wine:
// a source of four coloured stripes (or one whose colour counts the frames) on channel 0,
// a filter of the plug-in attached, and the engine's RGBA output read back.

#include "engine-video-fixture.h"
#include "image-files.h"

#include <math.h>

#include <atomic>
#include <map>
#include <set>
#include <string>

#include <windows.h>

#include "graphics/effect.h"
#include "graphics/graphics.h"
#include "graphics/vec4.h"
#include "objects/kiv-source-video.h"

using namespace filters_video;

namespace {

/* ---- a source of four vertical stripes: red, green, blue, white ---- */

constexpr rgba stripe_colours[] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 255, 255}};
constexpr rgba black = {0, 0, 0, 255};

struct stripes {
	uint32_t cx, cy;
};

void *stripes_create(kiv_data_t *settings, kiv_source_t *)
{
	return new stripes{(uint32_t)kiv_data_get_int(settings, "cx"), (uint32_t)kiv_data_get_int(settings, "cy")};
}

void stripes_render(void *data, gs_effect_t *)
{
	const stripes *s = static_cast<stripes *>(data);
	gs_effect_t *solid = kiv_get_base_effect(KIV_EFFECT_SOLID);
	gs_eparam_t *color = gs_effect_get_param_by_name(solid, "color");
	const uint32_t width = s->cx / 4;
	for (uint32_t i = 0; i < 4; i++) {
		struct vec4 c;
		vec4_set(&c, stripe_colours[i].r / 255.0f, stripe_colours[i].g / 255.0f, stripe_colours[i].b / 255.0f,
			 1.0f);
		gs_effect_set_vec4(color, &c);
		gs_matrix_push();
		gs_matrix_translate3f((float)(i * width), 0.0f, 0.0f);
		while (gs_effect_loop(solid, "Solid"))
			gs_draw_sprite(nullptr, 0, width, s->cy);
		gs_matrix_pop();
	}
}

/* ---- a source whose colour counts the video frames ---- */

// One frame number for every counter: a tick callback counts the video frames, and each
// counter draws it in red over its half of the canvas ("right": the right half), as
// (number mod 31 + 1) × 8 so that rounding cannot change it and black means "nothing drawn".
std::atomic<uint32_t> frame_number{0};

void count_frame(void *, float)
{
	frame_number++;
}

struct counter {
	bool right;
};

void counter_render(void *data, gs_effect_t *)
{
	const counter *c = static_cast<counter *>(data);
	gs_effect_t *solid = kiv_get_base_effect(KIV_EFFECT_SOLID);
	struct vec4 colour;
	vec4_set(&colour, (float)((frame_number % 31 + 1) * 8) / 255.0f, 0.0f, 0.0f, 1.0f);
	gs_effect_set_vec4(gs_effect_get_param_by_name(solid, "color"), &colour);
	gs_matrix_push();
	gs_matrix_translate3f(c->right ? (float)(canvas_cx / 2) : 0.0f, 0.0f, 0.0f);
	while (gs_effect_loop(solid, "Solid"))
		gs_draw_sprite(nullptr, 0, canvas_cx / 2, canvas_cy);
	gs_matrix_pop();
}

void register_test_sources()
{
	struct kiv_source_info info = {};
	info.id = "test_stripes";
	info.type = KIV_SOURCE_TYPE_INPUT;
	info.output_flags = KIV_SOURCE_VIDEO | KIV_SOURCE_CUSTOM_DRAW;
	info.get_name = [](void *) { return "stripes"; };
	info.create = stripes_create;
	info.destroy = [](void *data) { delete static_cast<stripes *>(data); };
	info.get_width = [](void *data) { return static_cast<stripes *>(data)->cx; };
	info.get_height = [](void *data) { return static_cast<stripes *>(data)->cy; };
	info.video_render = stripes_render;
	kiv_register_source(&info);

	info = {};
	info.id = "test_frame_counter";
	info.type = KIV_SOURCE_TYPE_INPUT;
	info.output_flags = KIV_SOURCE_VIDEO | KIV_SOURCE_CUSTOM_DRAW;
	info.get_name = [](void *) { return "frame counter"; };
	info.create = [](kiv_data_t *settings, kiv_source_t *) -> void * {
		return new counter{kiv_data_get_bool(settings, "right")};
	};
	info.destroy = [](void *data) { delete static_cast<counter *>(data); };
	info.get_width = [](void *) { return canvas_cx; };
	info.get_height = [](void *) { return canvas_cy; };
	info.video_render = counter_render;
	kiv_register_source(&info);
}

class VideoFiltersD3D11 : public EngineVideo {
protected:
	void SetUp() override
	{
		EngineVideo::SetUp();
		if (HasFatalFailure())
			return;
		register_test_sources();
	}

	// A stripes source of cx × cy on channel 0.
	void show_stripes(uint32_t cx, uint32_t cy)
	{
		kiv_data_t *settings = kiv_data_create();
		kiv_data_set_int(settings, "cx", cx);
		kiv_data_set_int(settings, "cy", cy);
		source_ = kiv_source_create("test_stripes", "stripes", settings, nullptr);
		kiv_data_release(settings);
		ASSERT_NE(source_, nullptr);
		show(source_);
	}

	// Attaches a filter of type id; settings is a JSON object text.
	void attach(const char *id, const char *json)
	{
		kiv_data_t *settings = kiv_data_create_from_json(json);
		filter_ = kiv_source_create_private(id, id, settings);
		kiv_data_release(settings);
		ASSERT_NE(filter_, nullptr);
		kiv_source_filter_add(source_, filter_);
	}

	// Settles a few frames after a change (the filter's update runs at its next tick).
	std::vector<uint8_t> settled() { return output_.rendered_after(12); }

	// The stripes through a colour grade filter reading the table at path: kept, or inverted.
	void expect_graded_stripes(const std::string &path, bool inverted)
	{
		show_stripes(canvas_cx, canvas_cy);
		kiv_data_t *settings = kiv_data_create();
		kiv_data_set_string(settings, "image_path", path.c_str());
		filter_ = kiv_source_create_private("clut_filter", "clut", settings);
		kiv_data_release(settings);
		ASSERT_NE(filter_, nullptr);
		kiv_source_filter_add(source_, filter_);
		const std::vector<uint8_t> frame = settled();
		ASSERT_FALSE(frame.empty());
		for (uint32_t i = 0; i < 4; i++) {
			rgba want = stripe_colours[i];
			if (inverted)
				want = {255 - want.r, 255 - want.g, 255 - want.b, 255};
			EXPECT_TRUE(near_colour(pixel_at(frame, i * 80 + 40, 90), want, 4)) << "stripe " << i;
		}
	}

	test_support::LogCapture log_;
};

/* ---- crop ---- */

struct CropPixels {
	const char *name;
	const char *settings;
	uint32_t width, height;
	// The colour expected at x (middle row) for x < width; beyond the crop the canvas is black.
	int first_stripe; // the stripe that lands at x = 0
};

class CropD3D11 : public VideoFiltersD3D11, public ::testing::WithParamInterface<CropPixels> {};

TEST_P(CropD3D11, CutsTheRectangleOutAndResizesTheSource)
{
	const CropPixels &c = GetParam();
	show_stripes(canvas_cx, canvas_cy);
	attach("crop_filter", c.settings);
	const std::vector<uint8_t> frame = settled();
	ASSERT_FALSE(frame.empty());
	EXPECT_EQ(kiv_source_get_width(source_), c.width);
	EXPECT_EQ(kiv_source_get_height(source_), c.height);

	const uint32_t stripe = canvas_cx / 4;
	const uint32_t y = c.height / 2;
	for (uint32_t x = stripe / 2; x < canvas_cx; x += stripe) {
		SCOPED_TRACE(::testing::Message() << "x " << x);
		const int index = c.first_stripe + (int)(x / stripe);
		const rgba want = x < c.width && index < 4 ? stripe_colours[index] : black;
		EXPECT_TRUE(near_colour(pixel_at(frame, x, y), want, 4));
	}
	if (c.height < canvas_cy)
		EXPECT_TRUE(near_colour(pixel_at(frame, 10, canvas_cy - 5), black, 4)) << "below the crop";
}

INSTANTIATE_TEST_SUITE_P(
	Cases, CropD3D11,
	::testing::Values(CropPixels{"LeftAndRightStripe", R"({"left": 80, "right": 80})", 160, 180, 1},
			  CropPixels{"TopHalfFromTheSecondStripe", R"({"left": 80, "bottom": 90})", 240, 90, 1},
			  CropPixels{"AbsoluteRectangle",
				     R"({"relative": false, "left": 160, "top": 20, "cx": 160, "cy": 100})", 160, 100,
				     2}),
	[](const ::testing::TestParamInfo<CropPixels> &info) { return std::string(info.param.name); });

TEST_F(VideoFiltersD3D11, CropWithNegativeEdgesPadsWithTransparency)
{
	show_stripes(canvas_cx - 80, canvas_cy);
	attach("crop_filter", R"({"left": -80})");
	const std::vector<uint8_t> frame = settled();
	ASSERT_FALSE(frame.empty());
	EXPECT_EQ(kiv_source_get_width(source_), canvas_cx);
	EXPECT_TRUE(near_colour(pixel_at(frame, 40, 90), black, 4)) << "the pad";
	EXPECT_TRUE(near_colour(pixel_at(frame, 80 + 30, 90), stripe_colours[0], 4));
	EXPECT_TRUE(near_colour(pixel_at(frame, canvas_cx - 30, 90), stripe_colours[3], 4));
}

/* ---- colour correction ---- */

struct ColourPixels {
	const char *name;
	const char *id;
	const char *settings;
	rgba want[4]; // per stripe; a = -1 in the first: all four stripes alike, any grey
};

class ColourCorrectionD3D11 : public VideoFiltersD3D11, public ::testing::WithParamInterface<ColourPixels> {};

TEST_P(ColourCorrectionD3D11, Stripes)
{
	const ColourPixels &c = GetParam();
	show_stripes(canvas_cx, canvas_cy);
	attach(c.id, c.settings);
	const std::vector<uint8_t> frame = settled();
	ASSERT_FALSE(frame.empty());
	const uint32_t stripe = canvas_cx / 4;
	if (c.want[0].a == -1) {
		const rgba first = pixel_at(frame, stripe / 2, 90);
		EXPECT_NEAR(first.r, first.g, 2);
		EXPECT_NEAR(first.g, first.b, 2);
		EXPECT_GT(first.r, 40);
		EXPECT_LT(first.r, 215);
		for (uint32_t i = 1; i < 4; i++)
			EXPECT_TRUE(near_colour(pixel_at(frame, i * stripe + stripe / 2, 90), first, 4)) << "stripe " << i;
		return;
	}
	for (uint32_t i = 0; i < 4; i++)
		EXPECT_TRUE(near_colour(pixel_at(frame, i * stripe + stripe / 2, 90), c.want[i], 4)) << "stripe " << i;
}

INSTANTIATE_TEST_SUITE_P(
	Cases, ColourCorrectionD3D11,
	::testing::Values(
		ColourPixels{"Version2DefaultsChangeNothing", "color_filter_v2", "{}",
			     {stripe_colours[0], stripe_colours[1], stripe_colours[2], stripe_colours[3]}},
		ColourPixels{"Version1DefaultsChangeNothing", "color_filter", "{}",
			     {stripe_colours[0], stripe_colours[1], stripe_colours[2], stripe_colours[3]}},
		ColourPixels{"MultiplyByMagentaDropsGreen", "color_filter_v2", R"({"color_multiply": 16711935})",
			     {stripe_colours[0], black, stripe_colours[2], {255, 0, 255, 255}}},
		ColourPixels{"OpacityZeroShowsTheCanvas", "color_filter_v2", R"({"opacity": 0.0})",
			     {black, black, black, black}},
		ColourPixels{"Version1ContrastMinusOneIsFlatGrey", "color_filter", R"({"contrast": -1.0})",
			     {{0, 0, 0, -1}, {}, {}, {}}},
		ColourPixels{"BrightnessOneIsWhite", "color_filter_v2", R"({"brightness": 1.0})",
			     {stripe_colours[3], stripe_colours[3], stripe_colours[3], stripe_colours[3]}}),
	[](const ::testing::TestParamInfo<ColourPixels> &info) { return std::string(info.param.name); });

/* ---- keys ---- */

// rgba a of -1: that stripe is keyed out (the black canvas shows); else it is kept.
struct KeyPixels {
	const char *name;
	const char *id;
	const char *settings;
	bool keyed[4];
};

class KeysD3D11 : public VideoFiltersD3D11, public ::testing::WithParamInterface<KeyPixels> {};

TEST_P(KeysD3D11, ClearTheKeyColourAndKeepFarOnes)
{
	const KeyPixels &c = GetParam();
	show_stripes(canvas_cx, canvas_cy);
	attach(c.id, c.settings);
	const std::vector<uint8_t> frame = settled();
	ASSERT_FALSE(frame.empty());
	for (uint32_t i = 0; i < 4; i++)
		EXPECT_TRUE(near_colour(pixel_at(frame, i * 80 + 40, 90), c.keyed[i] ? black : stripe_colours[i], 4))
			<< "stripe " << i;
}

INSTANTIATE_TEST_SUITE_P(
	Cases, KeysD3D11,
	::testing::Values(KeyPixels{"ChromaGreen", "chroma_key_filter", "{}", {false, true, false, false}},
			  KeyPixels{"ChromaGreenV2", "chroma_key_filter_v2", "{}", {false, true, false, false}},
			  KeyPixels{"ChromaCustomWithAlphaZero", "chroma_key_filter_v2",
				    R"({"key_color_type": "custom", "key_color": 255, "similarity": 200})", {true, false, false, false}},
			  KeyPixels{"ColourBlue", "color_key_filter", R"({"key_color_type": "blue"})",
				    {false, false, true, false}},
			  KeyPixels{"ColourRedV2", "color_key_filter_v2", R"({"key_color_type": "red"})",
				    {true, false, false, false}},
			  KeyPixels{"LumaBelowHalf", "luma_key_filter", R"({"luma_min": 0.5})", {true, false, true, false}},
			  KeyPixels{"LumaAboveHalfV2", "luma_key_filter_v2", R"({"luma_max": 0.5})",
				    {false, true, false, true}}),
	[](const ::testing::TestParamInfo<KeyPixels> &info) { return std::string(info.param.name); });

/* ---- sharpness ---- */

// Halved stripes (colour correction v2 at contrast −1) leave room above: sharpening brightens
// the red stripe's last column, next to the green one, and leaves flat areas alone.
TEST_F(VideoFiltersD3D11, SharpnessRaisesEdgesAndLeavesFlatAreas)
{
	show_stripes(canvas_cx, canvas_cy);
	attach("color_filter_v2", R"({"contrast": -1.0})");
	kiv_source_t *halving = filter_;
	const std::vector<uint8_t> before = settled();
	kiv_data_t *settings = kiv_data_create_from_json(R"({"sharpness": 1.0})");
	kiv_source_t *sharp = kiv_source_create_private("sharpness_filter_v2", "sharp", settings);
	kiv_data_release(settings);
	ASSERT_NE(sharp, nullptr);
	kiv_source_filter_add(source_, sharp);
	const std::vector<uint8_t> after = settled();
	ASSERT_FALSE(before.empty());
	ASSERT_FALSE(after.empty());
	EXPECT_TRUE(near_colour(pixel_at(after, 40, 90), pixel_at(before, 40, 90), 4)) << "flat red";
	EXPECT_TRUE(near_colour(pixel_at(after, 200, 90), pixel_at(before, 200, 90), 4)) << "flat blue";
	EXPECT_GT(pixel_at(after, 79, 90).r, pixel_at(before, 79, 90).r + 20) << "red next to green";
	kiv_source_filter_remove(source_, sharp);
	kiv_source_release(sharp);
	filter_ = halving;
}

/* ---- scroll ---- */

// Stripes scrolled at 500 px/s, the output limited to 80 px wide: the source is 80 px wide,
// nothing is drawn beyond, and the colour at one place changes as the picture moves.
TEST_F(VideoFiltersD3D11, ScrollMovesThePictureAndLimitsItsWidth)
{
	show_stripes(canvas_cx, canvas_cy);
	attach("scroll_filter", R"({"speed_x": 500.0, "limit_cx": true, "cx": 80})");
	const std::vector<uint8_t> frame = settled();
	ASSERT_FALSE(frame.empty());
	EXPECT_EQ(kiv_source_get_width(source_), 80u);
	EXPECT_TRUE(near_colour(pixel_at(frame, 120, 90), black, 4)) << "beyond the limit";
	// Within 80 px the picture moves: over some frames more than one stripe colour shows
	// at the same place.
	std::set<int> reds;
	std::string seen;
	for (int i = 0; i < 20 && reds.size() < 2; i++) {
		const rgba p = pixel_at(output_.rendered_after(4), 40, 90);
		reds.insert(p.r / 64);
		seen += " (" + std::to_string(p.r) + "," + std::to_string(p.g) + "," + std::to_string(p.b) + ")";
	}
	EXPECT_GE(reds.size(), 2u) << "the picture did not move:" << seen;
}

/* ---- colour grade and tone mapping ---- */

// A table of size 2 whose entries are the corners of the colour cube, each through map.
std::string cube_text(bool is_3d, bool invert)
{
	std::string text = is_3d ? "LUT_3D_SIZE 2\n" : "LUT_1D_SIZE 2\n";
	const char *v0 = invert ? "1.0" : "0.0";
	const char *v1 = invert ? "0.0" : "1.0";
	const int entries = is_3d ? 8 : 2;
	for (int i = 0; i < entries; i++) {
		const int r = is_3d ? (i & 1) : i, g = is_3d ? ((i >> 1) & 1) : i, b = is_3d ? ((i >> 2) & 1) : i;
		text += std::string(r ? v1 : v0) + " " + (g ? v1 : v0) + " " + (b ? v1 : v0) + "\n";
	}
	return text;
}

struct GradeCase {
	const char *name;
	bool is_3d;
	bool invert;
};

class ColourGradeD3D11 : public VideoFiltersD3D11, public ::testing::WithParamInterface<GradeCase> {};

TEST_P(ColourGradeD3D11, CornerTablesKeepOrInvertTheStripes)
{
	const GradeCase &c = GetParam();
	const std::string path = test_support::temp_path(std::string(c.name) + ".cube");
	test_support::write_file_bytes(path, cube_text(c.is_3d, c.invert));
	expect_graded_stripes(path, c.invert);
	remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Tables, ColourGradeD3D11,
			 ::testing::Values(GradeCase{"Identity3D", true, false}, GradeCase{"Invert3D", true, true},
					   GradeCase{"Identity1D", false, false}, GradeCase{"Invert1D", false, true}),
			 [](const ::testing::TestParamInfo<GradeCase> &info) { return std::string(info.param.name); });

TEST_F(VideoFiltersD3D11, ToneMappingLeavesAnSdrPictureUntouched)
{
	show_stripes(canvas_cx, canvas_cy);
	for (const char *json : {R"({"transform": 0})", R"({"transform": 1})", R"({"transform": 2})"}) {
		SCOPED_TRACE(json);
		attach("hdr_tonemap_filter", json);
		const std::vector<uint8_t> frame = settled();
		ASSERT_FALSE(frame.empty());
		for (uint32_t i = 0; i < 4; i++)
			EXPECT_TRUE(near_colour(pixel_at(frame, i * 80 + 40, 90), stripe_colours[i], 4)) << "stripe " << i;
		kiv_source_filter_remove(source_, filter_);
		kiv_source_release(filter_);
		filter_ = nullptr;
	}
}

/* ---- bad input: the target is drawn, a clear line is logged ---- */

struct BadInput {
	const char *name;
	const char *id;
	const char *file_name;    // written into a temporary file (null: a missing file)
	const char *file_text;
	const char *settings_key; // the setting that names the file
	const char *log_line;     // a piece of the expected warning (null: none expected)
};

class BadInputD3D11 : public VideoFiltersD3D11, public ::testing::WithParamInterface<BadInput> {};

TEST_P(BadInputD3D11, TheTargetIsDrawnUnchanged)
{
	const BadInput &c = GetParam();
	std::string path = test_support::temp_path(c.file_name ? c.file_name : "no-such-file.png");
	if (c.file_name)
		test_support::write_file_bytes(path, c.file_text);
	show_stripes(canvas_cx, canvas_cy);
	kiv_data_t *settings = kiv_data_create();
	kiv_data_set_string(settings, c.settings_key, path.c_str());
	if (strcmp(c.id, "mask_filter_v2") == 0)
		kiv_data_set_string(settings, "type", "blend_mul_filter.effect");
	filter_ = kiv_source_create_private(c.id, c.id, settings);
	kiv_data_release(settings);
	ASSERT_NE(filter_, nullptr);
	kiv_source_filter_add(source_, filter_);
	const std::vector<uint8_t> frame = settled();
	ASSERT_FALSE(frame.empty());
	for (uint32_t i = 0; i < 4; i++)
		EXPECT_TRUE(near_colour(pixel_at(frame, i * 80 + 40, 90), stripe_colours[i], 4)) << "stripe " << i;
	if (c.log_line)
		EXPECT_TRUE(log_.contains(c.log_line)) << c.log_line;
	if (c.file_name)
		remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
	Cases, BadInputD3D11,
	::testing::Values(
		BadInput{"MalformedCube", "clut_filter", "malformed.cube", "LUT_3D_SIZE 2\n0.0 zero 0.0\n", "image_path",
			 "malformed.cube"},
		BadInput{"TruncatedCube", "clut_filter", "truncated.cube", "LUT_3D_SIZE 2\n0 0 0\n1 0 0\n", "image_path",
			 "truncated.cube"},
		BadInput{"OversizedCube", "clut_filter", "oversized.cube", "LUT_3D_SIZE 813\n0 0 0\n", "image_path",
			 "813"},
		BadInput{"BadDomainCube", "clut_filter", "domain.cube",
			 "LUT_3D_SIZE 2\nDOMAIN_MIN 0 0 0\nDOMAIN_MAX 1 1 0\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n",
			 "image_path", "Invalid CUBE LUT domain"},
		BadInput{"MissingCube", "clut_filter", nullptr, nullptr, "image_path", nullptr},
		BadInput{"MissingMaskImage", "mask_filter_v2", nullptr, nullptr, "image_path", "no-such-file.png"}),
	[](const ::testing::TestParamInfo<BadInput> &info) { return std::string(info.param.name); });

TEST_F(VideoFiltersD3D11, MaskWithAnUnknownEffectTypeDrawsTheTarget)
{
	show_stripes(canvas_cx, canvas_cy);
	attach("mask_filter_v2", R"({"type": "no_such_blend.effect"})");
	const std::vector<uint8_t> frame = settled();
	ASSERT_FALSE(frame.empty());
	for (uint32_t i = 0; i < 4; i++)
		EXPECT_TRUE(near_colour(pixel_at(frame, i * 80 + 40, 90), stripe_colours[i], 4)) << "stripe " << i;
	EXPECT_TRUE(log_.contains("no_such_blend.effect"));
}

/* ---- scale ---- */

struct ScalePixels {
	const char *name;
	const char *settings;
};

class ScaleD3D11 : public VideoFiltersD3D11, public ::testing::WithParamInterface<ScalePixels> {};

// A 160×90 picture scaled to the whole canvas: each stripe twice as wide.
TEST_P(ScaleD3D11, UpscaledStripesFillTheCanvas)
{
	show_stripes(canvas_cx / 2, canvas_cy / 2);
	attach("scale_filter", GetParam().settings);
	const std::vector<uint8_t> frame = settled();
	ASSERT_FALSE(frame.empty());
	EXPECT_EQ(kiv_source_get_width(source_), canvas_cx);
	EXPECT_EQ(kiv_source_get_height(source_), canvas_cy);
	const uint32_t stripe = canvas_cx / 4;
	for (uint32_t i = 0; i < 4; i++)
		for (uint32_t y : {10u, canvas_cy - 10})
			EXPECT_TRUE(near_colour(pixel_at(frame, i * stripe + stripe / 2, y), stripe_colours[i], 4))
				<< "stripe " << i << " row " << y;
}

INSTANTIATE_TEST_SUITE_P(Samplings, ScaleD3D11,
			 ::testing::Values(ScalePixels{"Point", R"({"sampling": "point", "resolution": "320x180"})"},
					   ScalePixels{"Bilinear",
						       R"({"sampling": "bilinear", "resolution": "320x180"})"}),
			 [](const ::testing::TestParamInfo<ScalePixels> &info) { return std::string(info.param.name); });

TEST_F(VideoFiltersD3D11, ScaleThatDoesNotParseLeavesThePictureAlone)
{
	for (const char *resolution : {"None", "0x180", "-4:3", "16:9"}) {
		SCOPED_TRACE(resolution);
		show_stripes(canvas_cx, canvas_cy);
		const std::string json = std::string(R"({"sampling": "point", "resolution": ")") + resolution + "\"}";
		attach("scale_filter", json.c_str());
		const std::vector<uint8_t> frame = settled();
		ASSERT_FALSE(frame.empty());
		EXPECT_EQ(kiv_source_get_width(source_), canvas_cx);
		for (uint32_t i = 0; i < 4; i++)
			EXPECT_TRUE(near_colour(pixel_at(frame, i * 80 + 40, 90), stripe_colours[i], 4));
		kiv_set_output_source(0, nullptr);
		kiv_source_filter_remove(source_, filter_);
		kiv_source_release(filter_);
		kiv_source_release(source_);
		filter_ = nullptr;
		source_ = nullptr;
	}
}

/* ---- image LUTs ---- */

struct ImageLut {
	const char *name;
	uint32_t width, height;
	bool invert;  // the table in the file inverts every colour
	bool applies; // the image holds a 64×64×64 table
};

class ImageLutD3D11 : public VideoFiltersD3D11, public ::testing::WithParamInterface<ImageLut> {};

// A 64-point table as 64×64 tiles, left to right then top to bottom: tile z holds blue z,
// its columns red and its rows green.
TEST_P(ImageLutD3D11, TilesOfATableGradeThePicture)
{
	const ImageLut &c = GetParam();
	const uint32_t cols = c.width / 64;
	const std::string path = test_support::temp_path(std::string(c.name) + ".bmp");
	test_support::write_file_bytes(path, bmp_file(c.width, c.height, [&](uint32_t x, uint32_t y) {
		const uint32_t r = x % 64, g = y % 64, b = (y / 64) * cols + x / 64;
		auto level = [&](uint32_t i) { return (uint8_t)(((c.invert ? 63 - i : i) * 255 + 31) / 63); };
		return rgb8{level(r), level(g), level(b % 64)};
	}));
	expect_graded_stripes(path, c.applies && c.invert);
	remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Images, ImageLutD3D11,
			 ::testing::Values(ImageLut{"Grid512Identity", 512, 512, false, true},
					   ImageLut{"Grid512Invert", 512, 512, true, true},
					   ImageLut{"Strip4096Invert", 4096, 64, true, true},
					   ImageLut{"Grid512x256NotATable", 512, 256, true, false},
					   ImageLut{"Grid500NotATable", 500, 500, true, false}),
			 [](const ::testing::TestParamInfo<ImageLut> &info) { return std::string(info.param.name); });

/* ---- mask images: reload and animation ---- */

constexpr rgb8 white8 = {255, 255, 255}, red8 = {255, 0, 0};

// Moves the file's modification time ahead, as a save a few seconds later would.
void touch_later(const std::string &path, int seconds)
{
	HANDLE file = CreateFileW(test_support::widen(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
				  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
	ASSERT_NE(file, INVALID_HANDLE_VALUE);
	FILETIME now;
	GetSystemTimeAsFileTime(&now);
	ULARGE_INTEGER t;
	t.LowPart = now.dwLowDateTime;
	t.HighPart = now.dwHighDateTime;
	t.QuadPart += (ULONGLONG)seconds * 10000000ULL;
	now.dwLowDateTime = t.LowPart;
	now.dwHighDateTime = t.HighPart;
	EXPECT_TRUE(SetFileTime(file, nullptr, nullptr, &now));
	CloseHandle(file);
}

class MaskImageD3D11 : public VideoFiltersD3D11 {
protected:
	// A colour mask stretched over the stripes, read from path.
	void attach_colour_mask(const std::string &path)
	{
		kiv_data_t *settings = kiv_data_create();
		kiv_data_set_string(settings, "type", "mask_color_filter.effect");
		kiv_data_set_string(settings, "image_path", path.c_str());
		kiv_data_set_bool(settings, "stretch", true);
		filter_ = kiv_source_create_private("mask_filter_v2", "mask", settings);
		kiv_data_release(settings);
		ASSERT_NE(filter_, nullptr);
		kiv_source_filter_add(source_, filter_);
	}

	// The green stripe through the mask: green under a white mask, black under a red one.
	static bool green_kept(const std::vector<uint8_t> &frame) { return pixel_at(frame, 120, 90).g > 128; }
};

TEST_F(MaskImageD3D11, ReplacingTheFileOnDiskShowsTheNewImage)
{
	const std::string path = test_support::temp_path("mask-reload.bmp");
	test_support::write_file_bytes(path, bmp_file(4, 4, [](uint32_t, uint32_t) { return white8; }));
	show_stripes(canvas_cx, canvas_cy);
	attach_colour_mask(path);
	std::vector<uint8_t> frame = settled();
	ASSERT_FALSE(frame.empty());
	for (uint32_t i = 0; i < 4; i++)
		EXPECT_TRUE(near_colour(pixel_at(frame, i * 80 + 40, 90), stripe_colours[i], 4)) << "white mask, stripe " << i;

	test_support::write_file_bytes(path, bmp_file(4, 4, [](uint32_t, uint32_t) { return red8; }));
	touch_later(path, 5);
	// The file's time is looked at once a second of video time: within 5 s of frames.
	bool replaced = false;
	for (int i = 0; i < 150 && !replaced; i++) {
		frame = output_.rendered_after(1);
		ASSERT_FALSE(frame.empty());
		replaced = !green_kept(frame);
	}
	ASSERT_TRUE(replaced) << "the red mask never showed";
	EXPECT_TRUE(near_colour(pixel_at(frame, 40, 90), stripe_colours[0], 4)) << "red stripe under a red mask";
	EXPECT_TRUE(near_colour(pixel_at(frame, 120, 90), black, 4)) << "green stripe under a red mask";
	EXPECT_TRUE(near_colour(pixel_at(frame, 280, 90), {255, 0, 0, 255}, 4)) << "white stripe under a red mask";
	remove(path.c_str());
}

TEST_F(MaskImageD3D11, AnAnimatedGifMaskPlaysAndLoops)
{
	const std::string path = test_support::temp_path("mask-anim.gif");
	test_support::write_file_bytes(path, animated_gif(4, {white8, red8}, 10));
	show_stripes(canvas_cx, canvas_cy);
	attach_colour_mask(path);
	ASSERT_FALSE(settled().empty());
	// White and red frames of 100 ms each: the green stripe turns black and green again,
	// again and again; four changes take 400 ms of frames, 150 frames allow for 5 s.
	int changes = 0;
	bool last = true, first = true;
	for (int i = 0; i < 150 && changes < 4; i++) {
		const std::vector<uint8_t> frame = output_.rendered_after(1);
		ASSERT_FALSE(frame.empty());
		const bool kept = green_kept(frame);
		if (!first && kept != last)
			changes++;
		if (!kept) {
			EXPECT_TRUE(near_colour(pixel_at(frame, 120, 90), black, 4)) << "green stripe under the red frame";
		}
		last = kept;
		first = false;
	}
	EXPECT_GE(changes, 4) << "the animation did not play on";
	remove(path.c_str());
}

// The scale kernels that Wine's HLSL compiler does not take run on OpenGL (Mesa): stripes of
// a smaller or larger picture, scaled to the canvas, keep their colours across each stripe.
struct KernelScale {
	const char *name;
	const char *sampling;
	uint32_t source_cx, source_cy;
};

class ScaleOpenGL : public VideoFiltersD3D11, public ::testing::WithParamInterface<KernelScale> {
protected:
	ScaleOpenGL() { graphics_module_ = "libkiv-opengl"; }
};

TEST_P(ScaleOpenGL, StripesFillTheCanvas)
{
	const KernelScale &c = GetParam();
	show_stripes(c.source_cx, c.source_cy);
	const std::string json = std::string(R"({"sampling": ")") + c.sampling + R"(", "resolution": "320x180"})";
	attach("scale_filter", json.c_str());
	const std::vector<uint8_t> frame = settled();
	ASSERT_FALSE(frame.empty());
	EXPECT_EQ(kiv_source_get_width(source_), canvas_cx);
	EXPECT_EQ(kiv_source_get_height(source_), canvas_cy);
	const uint32_t stripe = canvas_cx / 4;
	for (uint32_t i = 0; i < 4; i++)
		for (uint32_t y : {10u, canvas_cy - 10})
			for (uint32_t x : {i * stripe + 12, i * stripe + stripe / 2, i * stripe + stripe - 12})
				EXPECT_TRUE(near_colour(pixel_at(frame, x, y), stripe_colours[i], 6))
					<< "stripe " << i << " at " << x << "," << y;
}

INSTANTIATE_TEST_SUITE_P(Kernels, ScaleOpenGL,
			 ::testing::Values(KernelScale{"BicubicUp", "bicubic", canvas_cx / 2, canvas_cy / 2},
					   KernelScale{"LanczosUp", "lanczos", canvas_cx / 2, canvas_cy / 2},
					   KernelScale{"AreaUp", "area", canvas_cx / 2, canvas_cy / 2},
					   KernelScale{"BicubicDown", "bicubic", canvas_cx * 2, canvas_cy * 2},
					   KernelScale{"LanczosDown", "lanczos", canvas_cx * 2, canvas_cy * 2},
					   KernelScale{"AreaDown", "area", canvas_cx * 2, canvas_cy * 2},
					   // Below half the size, any sampling but point draws with the
					   // nine-tap low-resolution effect.
					   KernelScale{"LowResolutionDown", "bilinear", canvas_cx * 4, canvas_cy * 4}),
			 [](const ::testing::TestParamInfo<KernelScale> &info) { return std::string(info.param.name); });

/* ---- GPU delay ---- */

struct DelayPixels {
	int delay_ms;
	uint32_t frames_old;
};

class GpuDelayD3D11 : public VideoFiltersD3D11, public ::testing::WithParamInterface<DelayPixels> {};

// The delayed counter on the left half of channel 0, the same counter undelayed on the right
// half (channel 1): in each output frame the difference is the delay in frames.
TEST_P(GpuDelayD3D11, ThePictureIsWholeFramesOld)
{
	kiv_add_tick_callback(count_frame, nullptr);
	source_ = kiv_source_create("test_frame_counter", "delayed", nullptr, nullptr);
	ASSERT_NE(source_, nullptr);
	kiv_data_t *right = kiv_data_create_from_json(R"({"right": true})");
	kiv_source_t *reference = kiv_source_create("test_frame_counter", "reference", right, nullptr);
	kiv_data_release(right);
	kiv_set_output_source(1, reference);
	show(source_);
	const std::string json = "{\"delay_ms\": " + std::to_string(GetParam().delay_ms) + "}";
	attach("gpu_delay", json.c_str());

	// The ring fills first (the delayed half is black until then); frames delivered after
	// that are compared.
	auto number_at = [](const std::vector<uint8_t> &frame, uint32_t x) {
		return (int)lround(pixel_at(frame, x, 90).r / 8.0);
	};
	bool filled = false;
	for (int i = 0; i < 300 && !filled; i++) {
		const std::vector<uint8_t> frame = output_.rendered_after(1);
		ASSERT_FALSE(frame.empty());
		filled = number_at(frame, canvas_cx / 4) != 0;
	}
	ASSERT_TRUE(filled) << "the delayed picture never showed";
	std::vector<uint32_t> ages;
	std::string seen;
	for (int i = 0; i < 15; i++) {
		const std::vector<uint8_t> frame = output_.rendered_after(1);
		ASSERT_FALSE(frame.empty());
		const int delayed = number_at(frame, canvas_cx / 4);
		const int now = number_at(frame, canvas_cx * 3 / 4);
		ages.push_back((uint32_t)((now - delayed + 31) % 31));
		seen += " " + std::to_string(now) + "/" + std::to_string(delayed);
	}
	kiv_set_output_source(1, nullptr);
	kiv_source_release(reference);
	kiv_remove_tick_callback(count_frame, nullptr);
	for (size_t i = 0; i < ages.size(); i++)
		EXPECT_EQ(ages[i], GetParam().frames_old) << "frame " << i << "; now/delayed:" << seen;
}

INSTANTIATE_TEST_SUITE_P(Delays, GpuDelayD3D11,
			 ::testing::Values(DelayPixels{0, 0}, DelayPixels{20, 0}, DelayPixels{100, 2}, DelayPixels{200, 5}),
			 [](const ::testing::TestParamInfo<DelayPixels> &info) {
				 return std::to_string(info.param.delay_ms) + "ms";
			 });

} // namespace
