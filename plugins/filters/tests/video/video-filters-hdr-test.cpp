// The video filters on pictures in HDR colour spaces: a source that fills the canvas with
// one grey level and reports the colour space it is in, a filter of the plug-in attached,
// and the engine's output read back. On an HDR canvas (I010 in Rec. 2100 PQ) the output is
// compared in nits; on an SDR canvas (NV12) as 8-bit sRGB levels.

#include "engine-video-fixture.h"

#include <math.h>

#include <string>

#include "graphics/effect.h"
#include "graphics/graphics.h"
#include "graphics/vec4.h"
#include "objects/kiv-source-video.h"

using namespace filters_video;

namespace {

// The video's SDR white level for every test here: multipliers between white-relative and
// 80-nit-relative pictures (W / 80) then differ from 1 in both directions.
constexpr double sdr_white = 200.0;

/* ---- a source of one grey level in a chosen colour space ---- */

struct hdr_fill {
	gs_color_space space;
	float value; // linear; 1.0 is SDR white (spaces 0-2) or 80 nits (space 3)
};

void hdr_fill_render(void *data, gs_effect_t *)
{
	const hdr_fill *f = static_cast<hdr_fill *>(data);
	gs_effect_t *solid = kiv_get_base_effect(KIV_EFFECT_SOLID);
	struct vec4 colour;
	vec4_set(&colour, f->value, f->value, f->value, 1.0f);
	gs_effect_set_vec4(gs_effect_get_param_by_name(solid, "color"), &colour);
	// The level is linear light: an 8-bit target stores it sRGB-encoded.
	const bool previous = gs_framebuffer_srgb_enabled();
	gs_enable_framebuffer_srgb(true);
	while (gs_effect_loop(solid, "Solid"))
		gs_draw_sprite(nullptr, 0, canvas_cx, canvas_cy);
	gs_enable_framebuffer_srgb(previous);
}

void register_hdr_fill()
{
	struct kiv_source_info info = {};
	info.id = "test_hdr_fill";
	info.type = KIV_SOURCE_TYPE_INPUT;
	info.output_flags = KIV_SOURCE_VIDEO | KIV_SOURCE_CUSTOM_DRAW;
	info.get_name = [](void *) { return "HDR fill"; };
	info.create = [](kiv_data_t *settings, kiv_source_t *) -> void * {
		return new hdr_fill{(gs_color_space)kiv_data_get_int(settings, "space"),
				    (float)kiv_data_get_double(settings, "value")};
	};
	info.destroy = [](void *data) { delete static_cast<hdr_fill *>(data); };
	info.get_width = [](void *) { return canvas_cx; };
	info.get_height = [](void *) { return canvas_cy; };
	info.video_render = hdr_fill_render;
	info.video_get_color_space = [](void *data, size_t, const gs_color_space *) {
		return static_cast<hdr_fill *>(data)->space;
	};
	kiv_register_source(&info);
}

/* ---- a source drawing another one into an scRGB picture ---- */

// It reports space 3, so the engine renders it into an scRGB texture and converts that to
// the canvas: the source it draws (named by "child") is drawn, filters and all, while the
// current space is 3.
void register_scrgb_target()
{
	struct kiv_source_info info = {};
	info.id = "test_scrgb_target";
	info.type = KIV_SOURCE_TYPE_INPUT;
	info.output_flags = KIV_SOURCE_VIDEO | KIV_SOURCE_CUSTOM_DRAW;
	info.get_name = [](void *) { return "scRGB target"; };
	info.create = [](kiv_data_t *settings, kiv_source_t *) -> void * {
		return kiv_get_source_by_name(kiv_data_get_string(settings, "child"));
	};
	info.destroy = [](void *data) { kiv_source_release(static_cast<kiv_source_t *>(data)); };
	info.get_width = [](void *) { return canvas_cx; };
	info.get_height = [](void *) { return canvas_cy; };
	info.video_render = [](void *data, gs_effect_t *) { kiv_source_video_render(static_cast<kiv_source_t *>(data)); };
	info.video_get_color_space = [](void *, size_t, const gs_color_space *) { return GS_CSPACE_709_SCRGB; };
	kiv_register_source(&info);
}

// One picture through one filter and what should come out.
struct HdrCase {
	const char *name;
	const char *filter;   // type id
	const char *settings; // JSON
	int space;            // the source's colour space
	double value;         // the source's grey level in that space
	double want;          // nits on an HDR canvas, linear SDR level (1.0 = white) on an SDR one
};

class HdrFilters : public EngineVideo, public ::testing::WithParamInterface<HdrCase> {
protected:
	void SetUp() override
	{
		EngineVideo::SetUp();
		if (HasFatalFailure())
			return;
		kiv_set_video_levels((float)sdr_white, 1000.0f);
		register_hdr_fill();
		register_scrgb_target();
	}

	void TearDown() override
	{
		if (scrgb_target_) {
			kiv_set_output_source(0, nullptr);
			kiv_source_release(scrgb_target_);
		}
		EngineVideo::TearDown();
	}

	// The case's source on channel 0 with its filter attached.
	void show_case(const HdrCase &c)
	{
		kiv_data_t *settings = kiv_data_create();
		kiv_data_set_int(settings, "space", c.space);
		kiv_data_set_double(settings, "value", c.value);
		source_ = kiv_source_create("test_hdr_fill", "fill", settings, nullptr);
		kiv_data_release(settings);
		ASSERT_NE(source_, nullptr);
		settings = kiv_data_create_from_json(c.settings);
		filter_ = kiv_source_create_private(c.filter, c.filter, settings);
		kiv_data_release(settings);
		ASSERT_NE(filter_, nullptr);
		kiv_source_filter_add(source_, filter_);
		if (!in_scrgb_) {
			show(source_);
			return;
		}
		settings = kiv_data_create();
		kiv_data_set_string(settings, "child", "fill");
		scrgb_target_ = kiv_source_create("test_scrgb_target", "scrgb", settings, nullptr);
		kiv_data_release(settings);
		ASSERT_NE(scrgb_target_, nullptr);
		show(scrgb_target_);
	}

	// Set before the case is shown: its filter draws into an scRGB picture.
	bool in_scrgb_ = false;
	kiv_source_t *scrgb_target_ = nullptr;

	// The picture in nits on an HDR canvas, within the error of two 10-bit PQ code values
	// (the output's quantisation, with rounding in the half-float passes before it).
	void expect_hdr_nits(const HdrCase &c)
	{
		show_case(c);
		if (HasFatalFailure())
			return;
		const std::vector<nits3> frame = output_.nits_rendered_after(12);
		ASSERT_FALSE(frame.empty());
		const double tolerance = pq_to_nits(nits_to_pq(c.want) + 2.0 / 1023.0) - c.want + 0.05;
		for (uint32_t x : {40u, canvas_cx / 2, canvas_cx - 40}) {
			const nits3 p = frame[(size_t)(canvas_cy / 2) * canvas_cx + x];
			EXPECT_NEAR(p.r, c.want, tolerance) << "red at x " << x;
			EXPECT_NEAR(p.g, c.want, tolerance) << "green at x " << x;
			EXPECT_NEAR(p.b, c.want, tolerance) << "blue at x " << x;
		}
	}

	// The picture as 8-bit levels on an SDR canvas, where the engine stores sRGB-encoded
	// light: the expected level within 3 (8-bit storage, then NV12 and back).
	void expect_sdr_level(const HdrCase &c)
	{
		show_case(c);
		if (HasFatalFailure())
			return;
		const std::vector<uint8_t> frame = output_.rendered_after(12);
		ASSERT_FALSE(frame.empty());
		const double l = c.want;
		const double encoded = l <= 0.0031308 ? l * 12.92 : 1.055 * pow(l, 1.0 / 2.4) - 0.055;
		const int level = (int)lround(255.0 * encoded);
		for (uint32_t x : {40u, canvas_cx / 2, canvas_cx - 40})
			EXPECT_TRUE(near_colour(pixel_at(frame, x, canvas_cy / 2), {level, level, level, 255}, 3))
				<< "at x " << x << ", linear " << l;
	}
};

std::string case_name(const ::testing::TestParamInfo<HdrCase> &info)
{
	return info.param.name;
}

void PrintTo(const HdrCase &c, std::ostream *os)
{
	*os << c.name << ": " << c.filter << " " << c.settings << " on space " << c.space << " level " << c.value;
}

/* ---- the three pass forms on an HDR canvas, Direct3D 11 ---- */

// On an HDR canvas every filter must give the light the source meant: a white-relative
// space 1 or 2 level v is v × W nits, a space 3 level v is v × 80 nits, whatever the
// technique and multiplier the filter chose to draw it with.
class HdrPassesD3D11 : public HdrFilters {
protected:
	HdrPassesD3D11() { hdr_output_ = true; }
};

TEST_P(HdrPassesD3D11, LightInNits)
{
	expect_hdr_nits(GetParam());
}

// Converting pass: Draw or DrawMultiply (80 / W) by the source's space.
const HdrCase converting_cases[] = {
	{"CropSdrHalfFloat", "crop_filter", "{}", 1, 0.5, 0.5 * sdr_white},
	{"CropExtended", "crop_filter", "{}", 2, 2.0, 2.0 * sdr_white},
	{"CropScrgb", "crop_filter", "{}", 3, 4.0, 4.0 * 80.0},
	{"ScrollScrgb", "scroll_filter", "{}", 3, 4.0, 4.0 * 80.0},
	{"PointScaleScrgb", "scale_filter", R"({"sampling": "point", "resolution": "320x180"})", 3, 4.0, 4.0 * 80.0},
	{"GpuDelayScrgb", "gpu_delay", R"({"delay_ms": 0})", 3, 4.0, 4.0 * 80.0},
	{"GpuDelayExtended", "gpu_delay", R"({"delay_ms": 0})", 2, 2.0, 2.0 * sdr_white},
};
INSTANTIATE_TEST_SUITE_P(Converting, HdrPassesD3D11, ::testing::ValuesIn(converting_cases), case_name);

// SDR-only pass: skipped in space 2 (opacity 0 then changes nothing), applied in spaces 1
// and 3, the result reported in the target's own space.
const HdrCase sdr_only_cases[] = {
	{"SkippedInExtended", "color_filter_v2", R"({"opacity": 0.0})", 2, 2.0, 2.0 * sdr_white},
	{"AppliedInSdrHalfFloat", "color_filter_v2", R"({"opacity": 0.0})", 1, 0.5, 0.0},
	{"AppliedInScrgb", "color_filter_v2", R"({"opacity": 0.0})", 3, 4.0, 0.0},
	{"IdentityInScrgbKeepsItsSpace", "color_filter_v2", "{}", 3, 4.0, 4.0 * 80.0},
	{"LumaKeySkippedInExtended", "luma_key_filter_v2", R"({"luma_max": 0.0})", 2, 2.0, 2.0 * sdr_white},
	{"SharpnessFlatInSdrHalfFloat", "sharpness_filter_v2", "{}", 1, 0.5, 0.5 * sdr_white},
};
INSTANTIATE_TEST_SUITE_P(SdrOnly, HdrPassesD3D11, ::testing::ValuesIn(sdr_only_cases), case_name);

// Plain pass: the target is drawn into an 8-bit SDR pass, so an HDR level is tone-mapped
// by the engine there (v (1 + v / 16) / (1 + v): 2.0 gives 0.75) and an SDR level is kept.
const HdrCase plain_cases[] = {
	{"ColourV1ExtendedToneMapped", "color_filter", "{}", 2, 2.0, 0.75 * sdr_white},
	{"ColourV1SdrWhiteKept", "color_filter", "{}", 0, 1.0, sdr_white},
};
INSTANTIATE_TEST_SUITE_P(Plain, HdrPassesD3D11, ::testing::ValuesIn(plain_cases), case_name);

// The same light when the filter draws into an scRGB picture: DrawMultiply (W / 80) for
// spaces 1 and 2, Draw for space 3; the SDR-only pass skips space 2 there too.
class ScrgbPassesD3D11 : public HdrPassesD3D11 {
protected:
	ScrgbPassesD3D11() { in_scrgb_ = true; }
};

TEST_P(ScrgbPassesD3D11, LightInNits)
{
	expect_hdr_nits(GetParam());
}

const HdrCase scrgb_cases[] = {
	{"CropSdrHalfFloat", "crop_filter", "{}", 1, 0.5, 0.5 * sdr_white},
	{"CropExtended", "crop_filter", "{}", 2, 2.0, 2.0 * sdr_white},
	{"CropScrgb", "crop_filter", "{}", 3, 4.0, 4.0 * 80.0},
	{"ScrollExtended", "scroll_filter", "{}", 2, 2.0, 2.0 * sdr_white},
	{"ColourSkippedInExtended", "color_filter_v2", R"({"opacity": 0.0})", 2, 2.0, 2.0 * sdr_white},
	{"ColourIdentityInScrgb", "color_filter_v2", "{}", 3, 4.0, 4.0 * 80.0},
};
INSTANTIATE_TEST_SUITE_P(Converting, ScrgbPassesD3D11, ::testing::ValuesIn(scrgb_cases), case_name);

/* ---- the converting pass into an SDR canvas: the Tonemap techniques, Direct3D 11 ---- */

class HdrToSdrD3D11 : public HdrFilters {};

TEST_P(HdrToSdrD3D11, SrgbLevel)
{
	expect_sdr_level(GetParam());
}

// DrawTonemap (space 2) and DrawMultiplyTonemap (space 3, 80 / W first) map with
// v (1 + v / 16) / (1 + v).
const HdrCase to_sdr_cases[] = {
	{"CropExtendedTonemap", "crop_filter", "{}", 2, 2.0, 0.75},
	// 4.0 × 80 / 200 = 1.6: 1.6 × 1.1 / 2.6.
	{"CropScrgbMultiplyTonemap", "crop_filter", "{}", 3, 4.0, 1.6 * 1.1 / 2.6},
	{"CropSdrHalfFloatUnchanged", "crop_filter", "{}", 1, 0.5, 0.5},
};
INSTANTIATE_TEST_SUITE_P(Converting, HdrToSdrD3D11, ::testing::ValuesIn(to_sdr_cases), case_name);

/* ---- HDR tone mapping, OpenGL ---- */

// Reinhard: multiplier = r / the setting (r = W in space 2, 80 in space 3), then x / (1 + x).
// MaxRGB curves: x = light / input peak, c = x (1 + x) / (1 + 2x) × 1.5 (1 at the peak);
// MaxRGBSDR gives c (1.0 = the output peak), MaxRGB c × the output peak in nits.
class ToneMapSdrOpenGL : public HdrFilters {
protected:
	ToneMapSdrOpenGL() { graphics_module_ = "libkiv-opengl"; }
};

TEST_P(ToneMapSdrOpenGL, SrgbLevel)
{
	expect_sdr_level(GetParam());
}

const HdrCase tone_map_sdr_cases[] = {
	// Space 2, 3.0 × W with the setting at W: 3 / 4.
	{"ReinhardAtTheVideoWhite", "hdr_tonemap_filter", R"({"transform": 0, "sdr_white_level_nits": 200})", 2,
	 3.0, 0.75},
	// The setting at 2 W halves the light first: 1.5 / 2.5.
	{"ReinhardAtTwiceTheVideoWhite", "hdr_tonemap_filter", R"({"transform": 0, "sdr_white_level_nits": 400})", 2,
	 3.0, 0.6},
	// Space 3, 5.0 × 80 nits = 400 nits, setting 400: 1 / 2. The filter still reports space 3
	// for an scRGB target, so the engine reads that 0.5 as 40 nits and tone-maps it into the
	// SDR canvas as an scRGB picture: 0.5 × 80 / W = 0.2, then 0.2 × 1.0125 / 1.2.
	{"ReinhardScrgb", "hdr_tonemap_filter", R"({"transform": 0, "sdr_white_level_nits": 400})", 3, 5.0,
	 0.2 * 1.0125 / 1.2},
	// 2.5 × W = 500 nits of a 1000-nit input peak: x = 0.5, c = 0.5625.
	{"MaxRgbSdr", "hdr_tonemap_filter", R"({"transform": 2})", 2, 2.5, 0.5625},
	// An SDR picture is left alone whatever the transform.
	{"SdrHalfFloatUntouched", "hdr_tonemap_filter", R"({"transform": 2})", 1, 0.5, 0.5},
};
INSTANTIATE_TEST_SUITE_P(Transforms, ToneMapSdrOpenGL, ::testing::ValuesIn(tone_map_sdr_cases), case_name);

class ToneMapHdrOpenGL : public HdrFilters {
protected:
	ToneMapHdrOpenGL()
	{
		graphics_module_ = "libkiv-opengl";
		hdr_output_ = true;
	}
};

TEST_P(ToneMapHdrOpenGL, LightInNits)
{
	expect_hdr_nits(GetParam());
}

const HdrCase tone_map_hdr_cases[] = {
	// 10 × W = 2000 nits of a 4000-nit input peak: x = 0.5, c = 0.5625 of 1000 nits.
	{"MaxRgbKeepsHdr", "hdr_tonemap_filter", R"({"transform": 1})", 2, 10.0, 562.5},
	// The same light as 25 × 80 nits.
	{"MaxRgbKeepsHdrScrgb", "hdr_tonemap_filter", R"({"transform": 1})", 3, 25.0, 562.5},
	// At the input peak (4000 nits) the output peak.
	{"MaxRgbPeakToPeak", "hdr_tonemap_filter", R"({"transform": 1})", 2, 20.0, 1000.0},
	// Reinhard to SDR, then drawn on the HDR canvas at the video white: 0.75 × W.
	{"SdrHalfFloatUntouched", "hdr_tonemap_filter", R"({"transform": 1})", 1, 0.5, 0.5 * sdr_white},
	{"ReinhardOnAnHdrCanvas", "hdr_tonemap_filter", R"({"transform": 0, "sdr_white_level_nits": 200})", 2, 3.0,
	 0.75 * sdr_white},
};
INSTANTIATE_TEST_SUITE_P(Transforms, ToneMapHdrOpenGL, ::testing::ValuesIn(tone_map_hdr_cases), case_name);

} // namespace
