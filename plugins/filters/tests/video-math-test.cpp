// The video filters' arithmetic: crop rectangles, scale sizes and effects, the colour
// correction matrix, the GPU delay's ring and the scroll offset.

#include <gtest/gtest.h>

#include <math.h>

#include "video-math.h"

namespace {

/* ---- crop ---- */

struct CropCase {
	// Becomes the last part of the generated test's name, so it must be unique in the table and
	// hold only letters, digits or underscores.
	const char *name;
	// Filled by position: the absolute flag, then left, top, right, bottom, then the absolute
	// width and height. The relative rows leave the last two at 0, the absolute rows leave right
	// and bottom at 0.
	crop_settings settings;
	uint32_t cx, cy;
	uint32_t width, height;
	// The texture transform in fractions of the target: mul is output size over target size, add
	// is the left or top edge over target size. With 100 cut from each side of 1920, mul_x = 1720
	// / 1920 = 0.895833 and add_x = 100 / 1920 = 0.0520833.
	float mul_x, mul_y, add_x, add_y;
};

// The rows cover cropping, padding by negative edges, and the floor of one pixel. Edges of 1000
// and 1000 on a width of 1920 would leave -80, so the width becomes 1 while add_x still follows
// the left edge. A target of 0x0 also reports 1x1, but its transform is all zero because there is
// no size to divide by.
const CropCase crop_cases[] = {
	{"LeftRight100", {false, 100, 0, 100, 0, 0, 0}, 1920, 1080, 1720, 1080, 0.895833f, 1.0f, 0.0520833f, 0.0f},
	{"NegativeEdgesPad", {false, -100, -50, -100, -50, 0, 0}, 1920, 1080, 2120, 1180, 1.104167f, 1.092593f,
	 -0.0520833f, -0.0462963f},
	{"EdgesThatCrossGiveOnePixel", {false, 1000, 600, 1000, 600, 0, 0}, 1920, 1080, 1, 1, 1.0f / 1920, 1.0f / 1080,
	 1000.0f / 1920, 600.0f / 1080},
	{"EdgesThatMeetGiveOnePixel", {false, 960, 0, 960, 0, 0, 0}, 1920, 1080, 1, 1080, 1.0f / 1920, 1.0f,
	 0.5f, 0.0f},
	{"AbsolutePositionAndSize", {true, 100, 50, 0, 0, 640, 360}, 1920, 1080, 640, 360, 640.0f / 1920,
	 360.0f / 1080, 100.0f / 1920, 50.0f / 1080},
	{"AbsoluteWidthZeroGivesOne", {true, 0, 0, 0, 0, 0, 360}, 1920, 1080, 1, 360, 1.0f / 1920, 360.0f / 1080, 0, 0},
	{"NoTargetSizeLeavesTheTransformZero", {false, 10, 10, 10, 10, 0, 0}, 0, 0, 1, 1, 0, 0, 0, 0},
};

class Crop : public ::testing::TestWithParam<CropCase> {};

TEST_P(Crop, SizeAndTextureTransform)
{
	const CropCase &c = GetParam();
	crop_geometry g;
	crop_compute(&c.settings, c.cx, c.cy, &g);
	EXPECT_EQ(g.width, c.width);
	EXPECT_EQ(g.height, c.height);
	// The table's literals are rounded to about six decimals, so the comparison needs a tolerance
	// of that order.
	EXPECT_NEAR(g.mul_val.x, c.mul_x, 1e-6);
	EXPECT_NEAR(g.mul_val.y, c.mul_y, 1e-6);
	EXPECT_NEAR(g.add_val.x, c.add_x, 1e-6);
	EXPECT_NEAR(g.add_val.y, c.add_y, 1e-6);
}

// The generator names each case from the table instead of by its index, so a failure shows up as
// Cases/Crop.SizeAndTextureTransform/LeftRight100.
INSTANTIATE_TEST_SUITE_P(Cases, Crop, ::testing::ValuesIn(crop_cases),
			 [](const ::testing::TestParamInfo<CropCase> &info) { return std::string(info.param.name); });

/* ---- scale ---- */

struct ParseCase {
	const char *text;
	scale_kind kind;
	// Compared only when kind is not SCALE_INVALID; the zeros in the invalid rows say nothing
	// about what the parser leaves in its outputs.
	int32_t cx, cy;
};

TEST(ScaleResolution, SizesAndRatiosParseOnlyWithPartsAboveZero)
{
	// An "x" marks a size and a ":" a ratio. Both parts must be present and above zero: "-4:-3" is
	// refused even though its quotient would be positive.
	const ParseCase cases[] = {
		{"1280x720", SCALE_SIZE, 1280, 720}, {"4:3", SCALE_ASPECT, 4, 3},     {"16:9", SCALE_ASPECT, 16, 9},
		{"None", SCALE_INVALID, 0, 0},       {"", SCALE_INVALID, 0, 0},       {"0x720", SCALE_INVALID, 0, 0},
		{"1280x0", SCALE_INVALID, 0, 0},     {"-1280x720", SCALE_INVALID, 0, 0}, {"16:0", SCALE_INVALID, 0, 0},
		{"0:9", SCALE_INVALID, 0, 0},        {"-4:-3", SCALE_INVALID, 0, 0},  {"x720", SCALE_INVALID, 0, 0},
	};
	for (const ParseCase &c : cases) {
		int32_t cx = 0, cy = 0;
		EXPECT_EQ(scale_parse_resolution(c.text, &cx, &cy), c.kind) << c.text;
		if (c.kind != SCALE_INVALID) {
			EXPECT_EQ(cx, c.cx) << c.text;
			EXPECT_EQ(cy, c.cy) << c.text;
		}
	}
	// Only the returned kind is checked for a null text, so the outputs need no starting value.
	int32_t cx, cy;
	EXPECT_EQ(scale_parse_resolution(nullptr, &cx, &cy), SCALE_INVALID);
}

TEST(ScaleSampling, NamesIgnoreCaseAndAnythingElseIsBicubic)
{
	EXPECT_EQ(scale_parse_sampling("Point"), SCALE_POINT);
	EXPECT_EQ(scale_parse_sampling("BILINEAR"), SCALE_BILINEAR);
	EXPECT_EQ(scale_parse_sampling("lanczos"), SCALE_LANCZOS);
	EXPECT_EQ(scale_parse_sampling("area"), SCALE_AREA);
	EXPECT_EQ(scale_parse_sampling("bicubic"), SCALE_BICUBIC);
	// An unknown name and a null pointer both fall back to bicubic, so this parser has no error
	// result.
	EXPECT_EQ(scale_parse_sampling("sinc"), SCALE_BICUBIC);
	EXPECT_EQ(scale_parse_sampling(nullptr), SCALE_BICUBIC);
}

struct PlanCase {
	const char *name;
	const char *resolution;
	scale_sampling sampling;
	bool can_undistort;
	bool draw;
	uint32_t cx_out, cy_out;
	// This column and the two after it are compared only when draw is true; in the rows that draw
	// unchanged they are placeholders.
	scale_effect effect;
	bool upscale;
	// 1.0 stands for no undistortion. The test derives the expected undistort flag from this
	// value, so a row that expects the flag needs a factor other than 1.0.
	double undistort_factor;
};

// All rows assume a 1920x1080 target. A ratio grows one side and never shrinks the other: 4:3 is
// narrower than 16:9, so the width stays and the height becomes 1920 * 3 / 4 = 1440; 21:9 is
// wider, so the height stays and the width becomes 1080 * 21 / 9 = 2520. 1280x720 is two thirds of
// the target and keeps its bicubic effect, while 640x360 is one third, below half, and switches to
// the low-resolution one unless point was asked for.
const PlanCase plan_cases[] = {
	{"SizeBicubic", "1280x720", SCALE_BICUBIC, false, true, 1280, 720, SCALE_EFFECT_BICUBIC, false, 1.0},
	{"BelowHalfIsLowResolution", "640x360", SCALE_BICUBIC, false, true, 640, 360, SCALE_EFFECT_BILINEAR_LOWRES, false,
	 1.0},
	{"BelowHalfPointStaysPoint", "640x360", SCALE_POINT, false, true, 640, 360, SCALE_EFFECT_DEFAULT, false, 1.0},
	{"Bilinear", "1280x720", SCALE_BILINEAR, false, true, 1280, 720, SCALE_EFFECT_DEFAULT, false, 1.0},
	{"Lanczos", "1280x720", SCALE_LANCZOS, false, true, 1280, 720, SCALE_EFFECT_LANCZOS, false, 1.0},
	{"AreaDown", "1280x720", SCALE_AREA, false, true, 1280, 720, SCALE_EFFECT_AREA, false, 1.0},
	{"AreaUpUsesUpscale", "2560x1440", SCALE_AREA, false, true, 2560, 1440, SCALE_EFFECT_AREA, true, 1.0},
	{"RatioTaller", "4:3", SCALE_BICUBIC, false, true, 1920, 1440, SCALE_EFFECT_BICUBIC, false, 1.0},
	{"RatioWider", "21:9", SCALE_BICUBIC, false, true, 2520, 1080, SCALE_EFFECT_BICUBIC, false, 1.0},
	{"SameRatioDrawsUnchanged", "16:9", SCALE_BICUBIC, false, false, 1920, 1080, SCALE_EFFECT_DEFAULT, false, 1.0},
	{"NoneDrawsUnchanged", "None", SCALE_BICUBIC, false, false, 1920, 1080, SCALE_EFFECT_DEFAULT, false, 1.0},
	{"Undistort", "4:3", SCALE_BICUBIC, true, true, 1920, 1440, SCALE_EFFECT_BICUBIC, false, (4.0 / 3.0) / (16.0 / 9.0)},
	{"UndistortOnlyForBicubicAndLanczos", "4:3", SCALE_BILINEAR, true, true, 1920, 1440, SCALE_EFFECT_DEFAULT, false,
	 1.0},
};

class ScalePlan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(ScalePlan, OnA1080pTarget)
{
	const PlanCase &c = GetParam();
	int32_t cx_in = 0, cy_in = 0;
	// The text goes through the real parser first, so these cases also cover how a parsed kind and
	// its two numbers feed the plan. "None" arrives as SCALE_INVALID and must come out as the
	// target's own size.
	const scale_kind kind = scale_parse_resolution(c.resolution, &cx_in, &cy_in);
	scale_plan plan;
	scale_plan_compute(kind, cx_in, cy_in, c.sampling, c.can_undistort, 1920, 1080, &plan);
	EXPECT_EQ(plan.draw, c.draw);
	EXPECT_EQ(plan.cx_out, c.cx_out);
	EXPECT_EQ(plan.cy_out, c.cy_out);
	if (c.draw) {
		EXPECT_EQ(plan.effect, c.effect);
		EXPECT_EQ(plan.upscale, c.upscale);
		EXPECT_NEAR(plan.undistort_factor, c.undistort_factor, 1e-12);
		EXPECT_EQ(plan.undistort, c.undistort_factor != 1.0);
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, ScalePlan, ::testing::ValuesIn(plan_cases),
			 [](const ::testing::TestParamInfo<PlanCase> &info) { return std::string(info.param.name); });

TEST(ScalePlan, NoTargetSizeDrawsNothing)
{
	scale_plan plan;
	// One zero side is enough: the height is 1080 here, yet both output sizes must be 0 and
	// nothing is drawn, although the requested size is valid.
	scale_plan_compute(SCALE_SIZE, 1280, 720, SCALE_BICUBIC, false, 0, 1080, &plan);
	EXPECT_FALSE(plan.draw);
	EXPECT_EQ(plan.cx_out, 0u);
	EXPECT_EQ(plan.cy_out, 0u);
}

/* ---- colour correction ---- */

void expect_matrix(const matrix4 &m, const float (&want)[16], float tolerance)
{
	// The expected array is read row by row, with t, the offset row, as its last four values.
	const vec4 *rows[] = {&m.x, &m.y, &m.z, &m.t};
	for (int r = 0; r < 4; r++)
		for (int c = 0; c < 4; c++)
			EXPECT_NEAR(rows[r]->ptr[c], want[r * 4 + c], tolerance) << "row " << r << " column " << c;
}

constexpr float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// Neutral settings that the tests below change one field at a time. Whatever is not set here stays
// zero, which is neutral for hue, contrast and gamma.
color_correction_settings defaults(int version)
{
	color_correction_settings s = {};
	s.version = version;
	// Version 1 takes opacity in percent, version 2 as a fraction, so the same number means
	// different things to each.
	s.opacity = version == 1 ? 100.0 : 1.0;
	// The colour bytes are white, which scales nothing, and the top byte is 0, which gives the
	// colour's added offset no weight.
	s.color = 0x00ffffff;
	s.color_multiply = 0xffffff;
	s.color_add = 0;
	return s;
}

TEST(ColorCorrection, DefaultsAreTheIdentityInBothVersions)
{
	for (int version : {1, 2}) {
		SCOPED_TRACE(version);
		const color_correction_settings s = defaults(version);
		matrix4 m;
		color_correction_matrix(&s, &m);
		expect_matrix(m, identity, 1e-5f);
		EXPECT_FLOAT_EQ(color_correction_gamma(s.gamma), 1.0f);
	}
}

TEST(ColorCorrection, ContrastMinusOne)
{
	color_correction_settings v1 = defaults(1);
	v1.contrast = -1.0;
	matrix4 m;
	color_correction_matrix(&v1, &m);
	// Version 1 scales around mid grey: at -1 the scale is 0 and the offset 0.5, so every input
	// colour lands on 0.5. Version 2 below only halves the colours and adds no offset.
	const float flat_grey[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.5f, 0.5f, 0.5f, 1};
	expect_matrix(m, flat_grey, 1e-5f);

	color_correction_settings v2 = defaults(2);
	v2.contrast = -1.0;
	color_correction_matrix(&v2, &m);
	const float half[16] = {0.5f, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 1};
	expect_matrix(m, half, 1e-5f);
}

TEST(ColorCorrection, FullTurnOfHueIsTheIdentity)
{
	for (double turn : {360.0, -360.0}) {
		color_correction_settings s = defaults(2);
		s.hue_shift = turn;
		matrix4 m;
		color_correction_matrix(&s, &m);
		expect_matrix(m, identity, 1e-4f);
	}
}

TEST(ColorCorrection, HueTurnsKeepGreyAndRotatePrimaries)
{
	color_correction_settings s = defaults(2);
	s.hue_shift = 120.0;
	matrix4 m;
	color_correction_matrix(&s, &m);
	// Grey stays grey: every row sums to 1 over the colour columns.
	for (const vec4 *row : {&m.x, &m.y, &m.z})
		EXPECT_NEAR(row->x + row->y + row->z, 1.0f, 1e-5f);
	// A third of a turn moves each primary onto another (rows are inputs, columns outputs).
	EXPECT_NEAR(m.x.z, 1.0f, 1e-4f);
	EXPECT_NEAR(m.y.x, 1.0f, 1e-4f);
	EXPECT_NEAR(m.z.y, 1.0f, 1e-4f);
	EXPECT_NEAR(m.x.x, 0.0f, 1e-4f);
}

TEST(ColorCorrection, OpacityColourAndGamma)
{
	color_correction_settings v1 = defaults(1);
	v1.opacity = 50;
	// The low byte is red and the top byte alpha. Red is 0 here, so m.x.x vanishes, while blue is
	// 255 and m.z.z stays 1: the opacity of 50 percent does not reduce that scale, but it does
	// reduce the offset in m.t.z, 0.5 * 128 / 255 = 0.251.
	v1.color = 0x80ff0000; // blue, alpha 128
	matrix4 m;
	color_correction_matrix(&v1, &m);
	EXPECT_NEAR(m.t.w, 0.5f, 1e-6f);
	EXPECT_NEAR(m.x.x, 0.0f, 1e-6f);
	EXPECT_NEAR(m.z.z, 1.0f, 1e-6f);
	EXPECT_NEAR(m.t.z, 0.5f * 128.0f / 255.0f, 1e-6f) << "the alpha-weighted offset, times the opacity";

	color_correction_settings v2 = defaults(2);
	v2.color_multiply = 0xff00ff;
	// 128 / 255 = 0.50196 goes through the sRGB curve: ((0.50196 + 0.055) / 1.055) ^ 2.4 =
	// 0.21586, the offset expected in m.t.x.
	v2.color_add = 0x000080; // red 128, linearised
	color_correction_matrix(&v2, &m);
	EXPECT_NEAR(m.y.y, 0.0f, 1e-6f);
	EXPECT_NEAR(m.x.x, 1.0f, 1e-6f);
	EXPECT_NEAR(m.t.x, 0.2158605f, 1e-5f);

	// The exponent is 1 - g below zero and 1 / (1 + g) above it, so -1 and 1 give the reciprocals
	// 2 and 0.5.
	EXPECT_FLOAT_EQ(color_correction_gamma(-1.0), 2.0f);
	EXPECT_FLOAT_EQ(color_correction_gamma(1.0), 0.5f);
}

/* ---- keys ---- */

TEST(Keys, KeyColoursByTypeWithAlphaForced)
{
	// The custom colour is passed with alpha 0 and must come back with 0xFF. "red" is a preset for
	// the colour key only; the chroma key falls back to the custom colour for it. "blue" also
	// differs between the two families.
	const struct {
		key_family family;
		const char *type;
		uint32_t want;
	} cases[] = {
		{KEY_CHROMA, "green", 0xFF00FF00}, {KEY_CHROMA, "blue", 0xFFFF9900},   {KEY_CHROMA, "magenta", 0xFFFF00FF},
		{KEY_CHROMA, "red", 0xFF123456},   {KEY_CHROMA, "custom", 0xFF123456}, {KEY_COLOR, "blue", 0xFFFF0000},
		{KEY_COLOR, "red", 0xFF0000FF},    {KEY_COLOR, "custom", 0xFF123456},
	};
	for (const auto &c : cases)
		EXPECT_EQ(key_color_for_type(c.family, c.type, 0x00123456), c.want) << c.type;
}

TEST(Keys, PureGreenChroma)
{
	const vec2 chroma = key_chroma(0xFF00FF00);
	EXPECT_NEAR(chroma.x, 0.163389f, 1e-6f);
	EXPECT_NEAR(chroma.y, 0.103019f, 1e-6f);
	// Grey sits at the chroma centre, 128 / 255 = 0.501961, not at 0. Pure green lies below that
	// centre on both axes.
	const vec2 grey = key_chroma(0xFF808080);
	EXPECT_NEAR(grey.x, 0.501961f, 1e-5f) << "grey has no chroma";
	EXPECT_NEAR(grey.y, 0.501961f, 1e-5f);
}

TEST(Keys, OpacityContrastAndGamma)
{
	// The percentage is turned into a whole byte first: 50 * 255 / 100 = 127.5 is cut to 127, so
	// the result is slightly below 0.5.
	EXPECT_FLOAT_EQ(key_opacity_v1(50), 127.0f / 255.0f);
	EXPECT_FLOAT_EQ(key_opacity_v1(100), 1.0f);
	EXPECT_FLOAT_EQ(key_opacity_v1(0), 0.0f);
	EXPECT_FLOAT_EQ(key_contrast(-1.0), 0.5f);
	EXPECT_FLOAT_EQ(key_contrast(1.0), 2.0f);
	EXPECT_FLOAT_EQ(key_gamma(0.0), 1.0f);
}

/* ---- HDR tone mapping ---- */

TEST(Tonemap, MultiplierPeaksAndTechniqueByTransformAndSpace)
{
	// By position: the transform, the reciprocal of the Reinhard white, the input and output peaks
	// for MaxRGB, then the input and output peaks for MaxRGBSDR. The two pairs differ, so taking
	// the wrong pair fails the checks below.
	tonemap_settings s = {0, 1.0f / 300.0f, 4000, 1000, 1000, 300};
	tonemap_pass pass;
	tonemap_pass_compute(&s, 2, 300.0f, &pass);
	EXPECT_NEAR(pass.multiplier, 1.0f, 1e-6f) << "Reinhard at the video's own white";
	EXPECT_STREQ(pass.technique, "Reinhard");
	tonemap_pass_compute(&s, 3, 300.0f, &pass);
	// Space 3 uses 80 in place of the video white of 300, so the multiplier is 80 * (1 / 300).
	EXPECT_NEAR(pass.multiplier, 80.0f / 300.0f, 1e-6f);

	s.transform = 1;
	tonemap_pass_compute(&s, 2, 300.0f, &pass);
	EXPECT_STREQ(pass.technique, "MaxRGB");
	EXPECT_NEAR(pass.multiplier, 0.03f, 1e-7f) << "units of 10,000 nits";
	EXPECT_EQ(pass.input_maximum_nits, 4000.0f);
	EXPECT_EQ(pass.output_maximum_nits, 1000.0f);

	s.transform = 2;
	tonemap_pass_compute(&s, 3, 300.0f, &pass);
	EXPECT_STREQ(pass.technique, "MaxRGBSDR");
	EXPECT_EQ(pass.input_maximum_nits, 1000.0f);
	EXPECT_EQ(pass.output_maximum_nits, 300.0f);
}

TEST(Tonemap, ReportedColourSpace)
{
	const int none[1] = {0};
	// The spaces the caller accepts. An SDR result is 1 when the list holds 1, otherwise 0; a null
	// list is accepted with a count of 0.
	const int wide[3] = {0, 1, 2};
	EXPECT_EQ(tonemap_color_space(0, 1, 3, wide), 1);
	EXPECT_EQ(tonemap_color_space(0, 3, 3, wide), 3);
	EXPECT_EQ(tonemap_color_space(1, 2, 3, wide), 2) << "HDR output stays HDR";
	EXPECT_EQ(tonemap_color_space(0, 2, 3, wide), 1) << "to SDR, half float when allowed";
	EXPECT_EQ(tonemap_color_space(2, 2, 1, none), 0);
	EXPECT_EQ(tonemap_color_space(0, 0, 0, nullptr), 0);
}

/* ---- image mask ---- */

TEST(MaskFit, ASquareImageCentredOnAWidePicture)
{
	vec2 mul, add;
	mask_fit(1920, 1080, 512, 512, &mul, &add);
	// The picture is 1.777778 times as wide as the square image, so x is scaled by that and
	// shifted by -(1.777778 - 1) / 2 = -0.388889. The centre stays put: 0.5 * 1.777778 - 0.388889
	// = 0.5.
	EXPECT_NEAR(mul.x, 1.777778f, 1e-5f);
	EXPECT_NEAR(mul.y, 1.0f, 1e-6f);
	EXPECT_NEAR(add.x, -0.388889f, 1e-5f);
	EXPECT_NEAR(add.y, 0.0f, 1e-6f);
	mask_fit(1920, 1080, 0, 512, &mul, &add);
	EXPECT_EQ(mul.x, 1.0f) << "no image size: no transform";
}

/* ---- colour grade ---- */

TEST(ClutTechnique, ByTableDomainAmountAndAlpha)
{
	const float full_min[3] = {0, 0, 0}, full_max[3] = {1, 1, 1}, half_max[3] = {1, 1, 0.5f};
	EXPECT_STREQ(clut_technique(false, full_min, full_max, 1.0f, false), "Draw1D");
	EXPECT_STREQ(clut_technique(true, full_min, full_max, 1.0f, false), "DrawAlpha3D");
	EXPECT_STREQ(clut_technique(true, full_min, full_max, 1.0f, true), "Draw3D");
	EXPECT_STREQ(clut_technique(true, full_min, full_max, 0.5f, false), "DrawAmount3D");
	// The blue domain ends at 0.5 instead of 1. That alone selects the domain technique, ahead of
	// the amount of 0.5 that picked DrawAmount3D in the previous check.
	EXPECT_STREQ(clut_technique(true, full_min, half_max, 0.5f, false), "DrawDomain3D");
}

/* ---- GPU delay ---- */

TEST(GpuDelay, IntervalsAndRingSizes)
{
	EXPECT_EQ(frame_interval_ns(30, 1), 33333333u);
	// The interval is cut, not rounded: 1001 * 1e9 / 30000 = 33366666.67 becomes 33366666.
	EXPECT_EQ(frame_interval_ns(30000, 1001), 33366666u);
	EXPECT_EQ(frame_interval_ns(60, 1), 16666666u);
	EXPECT_EQ(frame_interval_ns(4000000000u, 4000000000u), 1000000000u) << "no 64-bit overflow";
	EXPECT_EQ(frame_interval_ns(0, 1), 0u);

	const uint64_t at30 = frame_interval_ns(30, 1);
	// Cutting the interval down matters here: 100000000 / 33333333 is just over 3 and gives 3
	// frames, whereas an interval rounded up to 33333334 would give only 2.
	EXPECT_EQ(gpu_delay_ring_size(100000000, at30), 3u);
	EXPECT_EQ(gpu_delay_ring_size(0, at30), 0u);
	EXPECT_EQ(gpu_delay_ring_size(20000000, at30), 0u) << "shorter than a frame passes through";
	EXPECT_EQ(gpu_delay_ring_size(500000000, at30), 15u);
	// An interval of 0, as returned for a zero frame rate, must give an empty ring instead of a
	// division by zero.
	EXPECT_EQ(gpu_delay_ring_size(100000000, 0), 0u);
}

/* ---- scroll ---- */

TEST(Scroll, HundredPixelsASecondOnAThousandWrapsAfterTenSeconds)
{
	// Offsets are fractions of the picture's size, so the speed in pixels is multiplied by this
	// reciprocal: one tick moves 100 * 0.001 / 30 = 0.00333, and 300 ticks make a full turn.
	const float size_i = 1.0f / 1000.0f;
	float looped = 0.0f, stopped = 0.0f;
	int wrapped_at = -1;
	// Eleven seconds at 30 ticks a second run one second past the wrap. Without the stop at 1, the
	// offset that does not loop would end at about 1.1.
	for (int tick = 1; tick <= 11 * 30; tick++) {
		const float before = looped;
		looped = scroll_advance(looped, size_i, 100.0f, 1.0f / 30.0f, true);
		stopped = scroll_advance(stopped, size_i, 100.0f, 1.0f / 30.0f, false);
		// With a positive speed the offset falls only when it wraps; the second condition keeps
		// the first such tick.
		if (looped < before && wrapped_at < 0)
			wrapped_at = tick;
		if (tick == 30) {
			EXPECT_NEAR(looped, 0.1f, 1e-4f) << "0.1 a second";
		}
	}
	// Adding a rounded step 300 times may reach 1 a tick early or late, hence the margin of 1.
	EXPECT_NEAR(wrapped_at, 300, 1) << "wraps after 10 s";
	EXPECT_FLOAT_EQ(stopped, 1.0f) << "without loop it stops at 1";

	// Thirty ticks at -100 pixels a second add up to -0.1, which stays negative even with looping
	// on.
	float backwards = 0.0f;
	for (int tick = 0; tick < 30; tick++)
		backwards = scroll_advance(backwards, size_i, -100.0f, 1.0f / 30.0f, true);
	EXPECT_NEAR(backwards, -0.1f, 1e-4f) << "below 0 is left alone";
}

} // namespace
