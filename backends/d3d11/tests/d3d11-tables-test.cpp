// The back end's fixed tables: DXGI formats of the engine's formats, the GPU-scheduling
// status text, the fast-clear driver rule and the state conversions.

#include <gtest/gtest.h>

#include "d3d11-subsystem.h"

// Each row pairs an engine format with what the four lookups must return: resource, view, linear
// view and copy class. RGBA and BGRA have typeless resources, which lets a UNORM view and an SRGB
// view be made over the same texels. GS_FMT_BGRA_UNORM has a typed resource, so both its views are
// UNORM. The last two rows show that an unknown or out-of-table value gives DXGI_FORMAT_UNKNOWN.
TEST(D3D11Tables, ColourFormatsMapToDxgiFormats)
{
	struct row {
		gs_color_format format;
		DXGI_FORMAT resource, view, linear, copy;
	};
	const row rows[] = {
		{GS_FMT_RGBA, DXGI_FORMAT_R8G8B8A8_TYPELESS, DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_R8G8B8A8_UNORM_SRGB,
		 DXGI_FORMAT_R8G8B8A8_TYPELESS},
		{GS_FMT_BGRA, DXGI_FORMAT_B8G8R8A8_TYPELESS, DXGI_FORMAT_B8G8R8A8_UNORM, DXGI_FORMAT_B8G8R8A8_UNORM_SRGB,
		 DXGI_FORMAT_B8G8R8A8_TYPELESS},
		{GS_FMT_BGRA_UNORM, DXGI_FORMAT_B8G8R8A8_UNORM, DXGI_FORMAT_B8G8R8A8_UNORM, DXGI_FORMAT_B8G8R8A8_UNORM,
		 DXGI_FORMAT_B8G8R8A8_TYPELESS},
		{GS_FMT_R8G8, DXGI_FORMAT_R8G8_UNORM, DXGI_FORMAT_R8G8_UNORM, DXGI_FORMAT_R8G8_UNORM, DXGI_FORMAT_R8G8_UNORM},
		{GS_FMT_RG16, DXGI_FORMAT_R16G16_UNORM, DXGI_FORMAT_R16G16_UNORM, DXGI_FORMAT_R16G16_UNORM,
		 DXGI_FORMAT_R16G16_UNORM},
		{GS_FMT_UNKNOWN, DXGI_FORMAT_UNKNOWN, DXGI_FORMAT_UNKNOWN, DXGI_FORMAT_UNKNOWN, DXGI_FORMAT_UNKNOWN},
		{(gs_color_format)23, DXGI_FORMAT_UNKNOWN, DXGI_FORMAT_UNKNOWN, DXGI_FORMAT_UNKNOWN, DXGI_FORMAT_UNKNOWN},
	};
	for (const row &r : rows) {
		EXPECT_EQ(dxgi_format_resource(r.format), r.resource) << r.format;
		EXPECT_EQ(dxgi_format_view(r.format), r.view) << r.format;
		EXPECT_EQ(dxgi_format_view_linear(r.format), r.linear) << r.format;
		EXPECT_EQ(dxgi_format_copy_class(r.format), r.copy) << r.format;
	}
	// Direct3D 11 copies regions only between formats of one typeless group, so the two channel
	// orders must not share a class.
	EXPECT_NE(dxgi_format_copy_class(GS_FMT_BGRA), dxgi_format_copy_class(GS_FMT_RGBA));

	// Every format of the resource table comes back from its DXGI format.
	for (int f = 1; f <= GS_FMT_RG16; f++)
		EXPECT_EQ(color_format_from_dxgi(dxgi_format_resource((gs_color_format)f)), f);
	// The typed format leads to GS_FMT_RGBA_UNORM, while the typeless one leads back to
	// GS_FMT_RGBA.
	EXPECT_EQ(color_format_from_dxgi(DXGI_FORMAT_R8G8B8A8_UNORM), GS_FMT_RGBA_UNORM);

	EXPECT_EQ(dxgi_format_zstencil(GS_Z24_S8), DXGI_FORMAT_D24_UNORM_S8_UINT);
	EXPECT_EQ(dxgi_format_zstencil((gs_zstencil_format)9), DXGI_FORMAT_UNKNOWN);
}

TEST(D3D11Tables, SchedulingStatusAndFastClearRules)
{
	hags_status status;
	status.enabled = true;
	status.enabled_by_default = false;
	status.driver_support = HAGS_DRIVER_SUPPORTED;
	EXPECT_EQ(hags_status_text(status), "Enabled (Default: No, Driver status: Supported)");

	// The newer caps word counts its states in its own order.
	const std::pair<uint32_t, hags_driver_support> wddm29[] = {
		{0, HAGS_DRIVER_UNSUPPORTED},
		{1, HAGS_DRIVER_EXPERIMENTAL},
		{2, HAGS_DRIVER_SUPPORTED},
		{3, HAGS_DRIVER_ALWAYS_ON},
		{0xFC, HAGS_DRIVER_UNSUPPORTED},
	};
	// 0xFC has its two lowest bits clear and must read as unsupported, just as 0 does. The status
	// text is built for every state in turn, so each must yield a complete line.
	for (const auto &c : wddm29) {
		EXPECT_EQ(hags_driver_support_from_wddm29(c.first), c.second) << c.first;
		status.driver_support = c.second;
		EXPECT_NE(hags_status_text(status).find("Driver status: "), std::string::npos);
	}
	// enabled_by_default is still false from the top of the test, hence "Default: No" beside a
	// changed first word.
	status.driver_support = HAGS_DRIVER_ALWAYS_ON;
	status.enabled = false;
	EXPECT_EQ(hags_status_text(status), "Disabled (Default: No, Driver status: Always On)");

	// Packs four 16-bit fields with the first one highest, so comparing the integers compares the
	// versions field by field.
	auto version = [](uint64_t a, uint64_t b, uint64_t c, uint64_t d) { return a << 48 | b << 32 | c << 16 | d; };
	// 31.0.15.2737 is the lowest version accepted here and 2736 just misses it. 30.0.99.9999 fails
	// despite its larger last fields, because the first field outweighs them.
	EXPECT_TRUE(nvidia_driver_fast_clear(version(31, 0, 15, 2737)));
	EXPECT_FALSE(nvidia_driver_fast_clear(version(31, 0, 15, 2736)));
	EXPECT_FALSE(nvidia_driver_fast_clear(version(30, 0, 99, 9999)));
}

TEST(D3D11Tables, StateConversions)
{
	EXPECT_EQ(convert_gs_blend_type(GS_BLEND_DSTCOLOR), D3D11_BLEND_DEST_COLOR);
	EXPECT_EQ(convert_gs_blend_type(GS_BLEND_DSTALPHA), D3D11_BLEND_DEST_ALPHA);
	// A value outside the enumeration falls back to a fixed state, here ONE for blending and WRAP
	// for the address mode at the end.
	EXPECT_EQ(convert_gs_blend_type((gs_blend_type)42), D3D11_BLEND_ONE);
	EXPECT_EQ(convert_gs_cull_mode(GS_NEITHER), D3D11_CULL_NONE);
	EXPECT_EQ(convert_gs_depth_test(GS_GEQUAL), D3D11_COMPARISON_GREATER_EQUAL);
	EXPECT_EQ(convert_gs_stencil_op(GS_INCR), D3D11_STENCIL_OP_INCR);
	EXPECT_EQ(convert_gs_topology(GS_TRISTRIP), D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
	EXPECT_EQ(convert_gs_filter(GS_FILTER_MIN_LINEAR_MAG_POINT_MIP_LINEAR),
		  D3D11_FILTER_MIN_LINEAR_MAG_POINT_MIP_LINEAR);
	EXPECT_EQ(convert_gs_address_mode((gs_address_mode)9), D3D11_TEXTURE_ADDRESS_WRAP);
}
