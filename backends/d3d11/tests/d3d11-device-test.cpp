// Device creation, state caches, resources, copies and read-back on Wine's Direct3D 11.

#include "d3d11-test-device.h"

#include <cstdio>

extern "C" {
// These entry points are declared by hand, so each signature has to be kept equal to the back
// end's definition. With C linkage the linker matches the name alone, and a parameter list that
// differs would still link and then pass garbage at run time.
__declspec(dllexport) const char *device_get_name(void);
__declspec(dllexport) int device_get_type(void);
__declspec(dllexport) const char *device_preprocessor_name(void);
__declspec(dllexport) uint32_t gs_get_adapter_count(void);
__declspec(dllexport) bool device_enum_adapters(gs_device_t *, bool (*)(void *, const char *, uint32_t), void *);
__declspec(dllexport) bool device_nv12_available(gs_device_t *);
__declspec(dllexport) bool device_p010_available(gs_device_t *);
__declspec(dllexport) bool device_can_adapter_fast_clear(gs_device_t *);
__declspec(dllexport) gs_samplerstate_t *device_samplerstate_create(gs_device_t *, const gs_sampler_desc *);
__declspec(dllexport) void gs_samplerstate_destroy(gs_samplerstate_t *);
__declspec(dllexport) void device_blend_function(gs_device_t *, gs_blend_type, gs_blend_type);
__declspec(dllexport) void device_blend_function_separate(gs_device_t *, gs_blend_type, gs_blend_type,
							  gs_blend_type, gs_blend_type);
__declspec(dllexport) void device_stencil_function(gs_device_t *, gs_stencil_side, gs_depth_test);
__declspec(dllexport) gs_stagesurf_t *device_stagesurface_create(gs_device_t *, uint32_t, uint32_t, gs_color_format);
__declspec(dllexport) gs_stagesurf_t *device_stagesurface_create_nv12(gs_device_t *, uint32_t, uint32_t);
__declspec(dllexport) gs_stagesurf_t *device_stagesurface_create_p010(gs_device_t *, uint32_t, uint32_t);
__declspec(dllexport) void gs_stagesurface_destroy(gs_stagesurf_t *);
__declspec(dllexport) bool gs_stagesurface_map(gs_stagesurf_t *, uint8_t **, uint32_t *);
__declspec(dllexport) void gs_stagesurface_unmap(gs_stagesurf_t *);
__declspec(dllexport) void device_clear(gs_device_t *, uint32_t, const vec4 *, float, uint8_t);
__declspec(dllexport) void device_copy_texture(gs_device_t *, gs_texture_t *, gs_texture_t *);
__declspec(dllexport) void device_copy_texture_region(gs_device_t *, gs_texture_t *, uint32_t, uint32_t,
						      gs_texture_t *, uint32_t, uint32_t, uint32_t, uint32_t);
__declspec(dllexport) gs_texture_t *device_voltexture_create(gs_device_t *, uint32_t, uint32_t, uint32_t,
							     gs_color_format, uint32_t, const uint8_t *const *,
							     uint32_t);
__declspec(dllexport) gs_texture_t *device_cubetexture_create(gs_device_t *, uint32_t, gs_color_format, uint32_t,
							      const uint8_t **, uint32_t);
__declspec(dllexport) uint32_t gs_texture_get_width(const gs_texture_t *);
__declspec(dllexport) uint32_t gs_texture_get_height(const gs_texture_t *);
__declspec(dllexport) gs_color_format gs_texture_get_color_format(const gs_texture_t *);
__declspec(dllexport) void *gs_texture_get_obj(gs_texture_t *);
__declspec(dllexport) uint32_t gs_voltexture_get_width(const gs_texture_t *);
__declspec(dllexport) uint32_t gs_cubetexture_get_size(const gs_texture_t *);
__declspec(dllexport) bool gs_texture_map(gs_texture_t *, uint8_t **, uint32_t *);
__declspec(dllexport) void gs_texture_unmap(gs_texture_t *);
__declspec(dllexport) bool device_texture_create_nv12(gs_device_t *, gs_texture_t **, gs_texture_t **, uint32_t,
						      uint32_t, uint32_t);
__declspec(dllexport) uint32_t device_texture_get_shared_handle(gs_texture_t *);
__declspec(dllexport) gs_vertbuffer_t *device_vertexbuffer_create(gs_device_t *, gs_vertex_data *, uint32_t);
__declspec(dllexport) void gs_vertexbuffer_destroy(gs_vertbuffer_t *);
__declspec(dllexport) void gs_vertexbuffer_flush(gs_vertbuffer_t *);
__declspec(dllexport) void gs_vertexbuffer_flush_direct(gs_vertbuffer_t *, const gs_vertex_data *);
__declspec(dllexport) gs_timer_t *device_timer_create(gs_device_t *);
__declspec(dllexport) void gs_timer_destroy(gs_timer_t *);
__declspec(dllexport) void gs_timer_begin(gs_timer_t *);
__declspec(dllexport) void gs_timer_end(gs_timer_t *);
__declspec(dllexport) bool gs_timer_get_data(gs_timer_t *, uint64_t *);
__declspec(dllexport) gs_timer_range_t *device_timer_range_create(gs_device_t *);
__declspec(dllexport) void gs_timer_range_destroy(gs_timer_range_t *);
__declspec(dllexport) void gs_timer_range_begin(gs_timer_range_t *);
__declspec(dllexport) void gs_timer_range_end(gs_timer_range_t *);
__declspec(dllexport) bool gs_timer_range_get_data(gs_timer_range_t *, bool *, uint64_t *);
__declspec(dllexport) void device_projection_push(gs_device_t *);
__declspec(dllexport) void device_projection_pop(gs_device_t *);
__declspec(dllexport) void device_ortho(gs_device_t *, float, float, float, float, float, float);
__declspec(dllexport) void device_set_render_target_with_color_space(gs_device_t *, gs_texture_t *,
								     gs_zstencil_t *, gs_color_space);
__declspec(dllexport) gs_color_space device_get_color_space(gs_device_t *);
__declspec(dllexport) gs_texture_t *device_get_render_target(const gs_device_t *);
}

// What Wine gave; printed so that a run's log records it.
static void note(const char *what, const std::string &value)
{
	printf("wine: %s = %s\n", what, value.c_str());
}

// Makes its device directly instead of through the fixture, because the log has to be captured
// from before device_create on.
TEST(D3D11DeviceCreation, LogsAdaptersFeatureLevelAndCapabilities)
{
	test_support::LogCapture log;
	const std::string cache = test_support::temp_path("cache-create");
	// Set before the device is made, since device creation already compiles shaders (the NV12 test
	// ones) and those go through the cache.
	shader_cache_set_folder(cache.c_str());
	gs_device_t *device = nullptr;
	ASSERT_EQ(device_create(&device, 0), GS_RESULT_OK);
	ASSERT_NE(device, nullptr);

	// The checks with count demand that a line is logged once, no more; those with contains look
	// for the fixed beginning of a line whose rest depends on the machine's adapter.
	EXPECT_EQ(log.count(LOG_INFO, "Initializing D3D11..."), 1);
	EXPECT_EQ(log.count(LOG_INFO, "Available Video Adapters: "), 1);
	EXPECT_TRUE(log.contains(LOG_INFO, "Loading up D3D11 on adapter "));
	// Wine gives 11_1 only to a list that names it; ours stops at 11_0.
	EXPECT_EQ(log.count(LOG_INFO, "D3D11 loaded successfully, feature level used: b000"), 1);
	EXPECT_TRUE(log.contains(LOG_INFO, "\tAdapter 0: "));
	EXPECT_TRUE(log.contains(LOG_INFO, "\t  output 0:\n\t    name="));
	EXPECT_TRUE(GetFileAttributesW(test_support::widen(cache).c_str()) & FILE_ATTRIBUTE_DIRECTORY);

	// Which of these lines turn up depends on the Wine build and the host, so they are recorded
	// for the run's log and nothing is asserted about them.
	for (const auto &line : log.snapshot()) {
		if (line.second.find("HAGS") != std::string::npos || line.second.find("D3DKMT") != std::string::npos ||
		    line.second.find("WDDM") != std::string::npos || line.second.find("sdr_white_nits") != std::string::npos ||
		    line.second.find("frame latency") != std::string::npos)
			note("log", line.second);
	}
	note("nv12", device_nv12_available(device) ? "yes" : "no");
	note("p010", device_p010_available(device) ? "yes" : "no");
	note("fast clear", device_can_adapter_fast_clear(device) ? "yes" : "no");

	// Wine does not report P010 at all, so it can never be on.
	EXPECT_FALSE(device_p010_available(device));

	EXPECT_STREQ(device_get_name(), "Direct3D 11");
	EXPECT_EQ(device_get_type(), GS_DEVICE_DIRECT3D_11);
	EXPECT_STREQ(device_preprocessor_name(), "_D3D11");
	EXPECT_GE(gs_get_adapter_count(), 1u);

	std::vector<uint32_t> indices;
	// The callback has to convert to a plain function pointer, so the lambda captures nothing and
	// the vector travels through the void pointer.
	EXPECT_TRUE(device_enum_adapters(
		device,
		[](void *param, const char *name, uint32_t id) {
			EXPECT_NE(name, nullptr);
			static_cast<std::vector<uint32_t> *>(param)->push_back(id);
			return true;
		},
		&indices));
	// Stops the test on an empty list, because the next line reads element 0.
	ASSERT_FALSE(indices.empty());
	EXPECT_EQ(indices[0], 0u);

	device_destroy(device);
	// The folder call takes no device, so the setting would outlast this one; null takes it back
	// before another test runs.
	shader_cache_set_folder(nullptr);
}

// Index 99 counts on the machine having fewer than 100 adapters. 887A0002 is DXGI_ERROR_NOT_FOUND,
// which DXGI answers for an index past the last adapter.
TEST(D3D11DeviceCreation, AdapterPastTheLastIsUnsupportedHardware)
{
	test_support::LogCapture log;
	// A non-null start value that is never dereferenced: the null check below then proves that the
	// failing call wrote the output itself.
	gs_device_t *device = reinterpret_cast<gs_device_t *>(1);
	EXPECT_EQ(device_create(&device, 99), GS_RESULT_UNSUPPORTED);
	EXPECT_EQ(device, nullptr);
	EXPECT_EQ(log.count(LOG_ERROR, "device_create (D3D11): Failed to enumerate DXGIAdapter (887A0002)"), 1);
}

// Checks the state the device keeps on the CPU side: the linked list of its objects, the cache of
// blend states, the changed flags and the projection matrix. It reads the members directly, so
// renaming or reordering them in the device shows up here.
TEST_F(D3D11DeviceTest, ObjectListAndNativeStateCaches)
{
	gs_sampler_desc desc = {GS_FILTER_POINT, GS_ADDRESS_CLAMP, GS_ADDRESS_CLAMP, GS_ADDRESS_CLAMP, 1, 0};
	gs_samplerstate_t *a = device_samplerstate_create(device, &desc);
	gs_samplerstate_t *b = device_samplerstate_create(device, &desc);
	gs_samplerstate_t *c = device_samplerstate_create(device, &desc);
	ASSERT_TRUE(a && b && c);
	// New objects go in at the head, so after three creations the list runs c, b, a.
	EXPECT_EQ(device->first_obj, c);
	gs_samplerstate_destroy(b);
	// Taking b out of the middle has to mend both directions. prev_next holds the address of the
	// pointer that leads to an object, here c's next, so an object can be unlinked without knowing
	// whether it is the head.
	EXPECT_EQ(c->next, a);
	EXPECT_EQ(a->prev_next, &c->next);
	gs_samplerstate_destroy(c);
	// With the head gone, the device's own first_obj is the pointer that leads to a, and a's
	// prev_next has to follow it there; a stale address would make the next unlink write into the
	// freed c.
	EXPECT_EQ(device->first_obj, a);
	EXPECT_EQ(a->prev_next, &device->first_obj);
	gs_samplerstate_destroy(a);

	// Blending off and on between draws: one native state per setting, then none.
	const size_t before = device->blendStates.size();
	// UpdateBlendState is called after every switch, as the native state is looked up there and
	// not when the setting is made.
	device_enable_blending(device, false);
	device->UpdateBlendState();
	device_enable_blending(device, true);
	device->UpdateBlendState();
	device_enable_blending(device, false);
	device->UpdateBlendState();
	// Off, on, off asks for two different settings, and the third update has to find the first
	// one's state again. From an empty cache both are new, 0 + 2. A cache that already has entries
	// is expected to hold one of the two, so 1 becomes 1 + 1.
	EXPECT_EQ(device->blendStates.size(), before + (before ? 1 : 2));

	device_blend_function_separate(device, GS_BLEND_ONE, GS_BLEND_ZERO, GS_BLEND_ONE, GS_BLEND_ZERO);
	// Cleared by hand so that the check below sees the effect of the next call alone. That call
	// asks for the same factors for colour and alpha as the separate one did, and a setting that
	// changes nothing must not mark the state as changed.
	device->blendStateChanged = false;
	device_blend_function(device, GS_BLEND_ONE, GS_BLEND_ZERO);
	EXPECT_FALSE(device->blendStateChanged);

	device->zstencilStateChanged = false;
	// Side 0 names neither front nor back, so there is nothing to write and the flag has to stay
	// down.
	device_stencil_function(device, (gs_stencil_side)0, GS_NEVER);
	EXPECT_FALSE(device->zstencilStateChanged);
	// Both faces are written by one call, which is why front and back are each checked below.
	device_stencil_function(device, GS_STENCIL_BOTH, GS_NEVER);
	EXPECT_TRUE(device->zstencilStateChanged);
	EXPECT_EQ(device->zstencilState.front.test, GS_NEVER);
	EXPECT_EQ(device->zstencilState.back.test, GS_NEVER);

	// The projection stack: an empty pop changes nothing.
	device_ortho(device, 0.f, 8.f, 0.f, 4.f, -100.f, 100.f);
	// device_ortho writes the current matrix without pushing anything, so the stack is still empty
	// when the pop comes.
	const matrix4 proj = device->curProjMatrix;
	device_projection_pop(device);
	EXPECT_EQ(memcmp(&proj, &device->curProjMatrix, sizeof(proj)), 0);
	// The scale is 2 / (right - left) = 2 / 8 = 0.25. Together with t.x = -1 it takes x = 0 to -1
	// and x = 8 to 8 * 0.25 - 1 = 1.
	EXPECT_FLOAT_EQ(proj.x.x, 2.f / 8.f);
	// Top is 0 and bottom is 4, so the scale is 2 / (0 - 4) = -0.5. With t.y = 1 this takes y = 0
	// to 1 and y = 4 to -1, which puts the origin at the top left.
	EXPECT_FLOAT_EQ(proj.y.y, 2.f / -4.f);
	EXPECT_FLOAT_EQ(proj.t.x, -1.f);
	EXPECT_FLOAT_EQ(proj.t.y, 1.f);
	// Direct3D depth runs from 0 to 1, so z = 0, halfway between -100 and 100, lands on 0.5.
	EXPECT_FLOAT_EQ(proj.t.z, 0.5f);
}

TEST_F(D3D11DeviceTest, TexturesFormatsViewsAndWrongKinds)
{
	test_support::LogCapture log;
	gs_texture_t *rgba = device_texture_create(device, 4, 4, GS_FMT_RGBA, 1, nullptr, GS_TEX_RENDER_TARGET);
	ASSERT_NE(rgba, nullptr);
	gs_texture_2d *t = static_cast<gs_texture_2d *>(rgba);
	// The storage is typeless so that two views can read the same texels, one as plain UNORM and
	// one decoding sRGB. With a typed format Direct3D would refuse the second view.
	EXPECT_EQ(t->td.Format, DXGI_FORMAT_R8G8B8A8_TYPELESS);
	EXPECT_EQ(t->viewDesc.Format, DXGI_FORMAT_R8G8B8A8_UNORM);
	EXPECT_EQ(t->viewDescLinear.Format, DXGI_FORMAT_R8G8B8A8_UNORM_SRGB);
	EXPECT_NE(t->shaderRes.get(), t->shaderResLinear.get());

	gs_texture_t *unorm = device_texture_create(device, 4, 4, GS_FMT_RGBA_UNORM, 1, nullptr, 0);
	ASSERT_NE(unorm, nullptr);
	// GS_FMT_RGBA_UNORM has no separate sRGB reading, so both members hold the same view and code
	// that picks the linear one still gets a valid pointer.
	EXPECT_EQ(unorm->shaderRes.get(), unorm->shaderResLinear.get());

	const uint8_t voxels[2 * 2 * 2 * 4] = {};
	const uint8_t *levels[] = {voxels};
	gs_texture_t *vol = device_voltexture_create(device, 2, 2, 2, GS_FMT_RGBA, 1, levels, 0);
	ASSERT_NE(vol, nullptr);
	// The getters for 2D textures are handed a volume. They have to notice the kind and answer
	// zero, unknown or null instead of reading the object as a 2D texture.
	EXPECT_EQ(gs_texture_get_width(vol), 0u);
	EXPECT_EQ(gs_texture_get_height(vol), 0u);
	EXPECT_EQ(gs_texture_get_color_format(vol), GS_FMT_UNKNOWN);
	EXPECT_EQ(gs_texture_get_obj(vol), nullptr);
	EXPECT_EQ(gs_voltexture_get_width(vol), 0u);
	EXPECT_EQ(gs_cubetexture_get_size(vol), 0u);
	uint8_t *ptr;
	uint32_t pitch;
	EXPECT_FALSE(gs_texture_map(vol, &ptr, &pitch));

	// A map only works on a dynamic texture.
	EXPECT_FALSE(gs_texture_map(rgba, &ptr, &pitch));

	// Two different marker values, never dereferenced. Unlike device_create, a refused NV12
	// creation must leave the outputs as they were, and the checks below would catch either of
	// them being changed or swapped.
	gs_texture_t *y = reinterpret_cast<gs_texture_t *>(1), *uv = reinterpret_cast<gs_texture_t *>(2);
	if (!device_nv12_available(device)) {
		EXPECT_FALSE(device_texture_create_nv12(device, &y, &uv, 64, 64, 0));
		EXPECT_EQ(y, reinterpret_cast<gs_texture_t *>(1));
		EXPECT_EQ(uv, reinterpret_cast<gs_texture_t *>(2));
	}

	// Each level's row pitch follows its own width, which stops halving at 1.
	std::vector<uint8_t> l0(1 * 8 * 4, 1), l1(1 * 4 * 4, 2), l2(1 * 2 * 4, 3), l3(1 * 1 * 4, 4);
	// The levels are 1x8, 1x4, 1x2 and 1x1, the full chain for a height of 8, which is why four
	// pointers are passed.
	const uint8_t *mips[] = {l0.data(), l1.data(), l2.data(), l3.data()};
	gs_texture_t *tall = device_texture_create(device, 1, 8, GS_FMT_RGBA, 4, mips, 0);
	ASSERT_NE(tall, nullptr);
	const auto &srd = static_cast<gs_texture_2d *>(tall)->srd;
	ASSERT_EQ(srd.size(), 4u);
	for (const auto &record : srd) {
		// The width is 1 at all four levels, so each row is 1 * 4 = 4 bytes. Halving without the
		// stop would give level 1 a width and a pitch of 0.
		EXPECT_EQ(record.SysMemPitch, 4u);
	}
	// The last level is a single row, so its slice is 4 * 1 = 4 bytes.
	EXPECT_EQ(srd[3].SysMemSlicePitch, 4u);

	// Sharing: creation works, Wine answers no handle.
	gs_texture_t *shared = device_texture_create(device, 4, 4, GS_FMT_BGRA, 1, nullptr, GS_TEX_SHARED);
	if (shared) {
		note("shared handle", std::to_string(device_texture_get_shared_handle(shared)));
		gs_texture_destroy(shared);
	}
	for (const auto &line : log.snapshot())
		if (line.second.find("GetSharedHandle") != std::string::npos)
			note("log", line.second);

	gs_texture_destroy(tall);
	gs_texture_destroy(vol);
	gs_texture_destroy(unorm);
	gs_texture_destroy(rgba);
}

// Follows pixels from upload or clear through a copy to read-back, then tries the copies and
// targets that must be refused. The targets bound along the way carry over from one part to the
// next, so the order of the steps matters.
TEST_F(D3D11DeviceTest, ClearCopyAndStagedReadBack)
{
	test_support::LogCapture log;

	// 101 x 37 R8: the staging rows are wider than the texture's.
	const uint32_t w = 101, h = 37;
	std::vector<uint8_t> pixels(w * h);
	// The pattern shifts from row to row: row 0 starts at 0 and row 1 at (101 * 7 + 1) mod 256 =
	// 196. Reading with the wrong pitch therefore gives a mismatch, not an accidental match.
	for (size_t i = 0; i < pixels.size(); i++)
		pixels[i] = (uint8_t)(i * 7 + i / w);
	const uint8_t *level[] = {pixels.data()};
	gs_texture_t *r8 = device_texture_create(device, w, h, GS_FMT_R8, 1, level, 0);
	ASSERT_NE(r8, nullptr);
	gs_stagesurf_t *stage = device_stagesurface_create(device, w, h, GS_FMT_R8);
	ASSERT_NE(stage, nullptr);
	device_stage_texture(device, stage, r8);
	uint8_t *data;
	uint32_t pitch;
	ASSERT_TRUE(gs_stagesurface_map(stage, &data, &pitch));
	note("R8 101-wide row pitch", std::to_string(pitch));
	EXPECT_GE(pitch, w);
	bool same = true;
	// Mapped rows lie pitch bytes apart and the source rows w bytes apart, so they are compared
	// one by one and the padding, whose content is undefined, is left out.
	for (uint32_t y = 0; y < h; y++)
		same = same && memcmp(data + y * pitch, pixels.data() + y * w, w) == 0;
	EXPECT_TRUE(same);
	// The data pointer ends its life here, so all comparing has to be done before.
	gs_stagesurface_unmap(stage);
	gs_stagesurface_destroy(stage);

	// Clear a render target, copy a region of it into another texture.
	gs_texture_t *target = device_texture_create(device, 100, 100, GS_FMT_RGBA, 1, nullptr, GS_TEX_RENDER_TARGET);
	ASSERT_NE(target, nullptr);
	device_set_render_target(device, target, nullptr);
	const vec4 red = {{{1.f, 0.f, 0.f, 1.f}}};
	// Depth and stencil are asked for although no depth buffer is bound; the call has to cope with
	// that and still clear the colour.
	device_clear(device, GS_CLEAR_COLOR_BIT | GS_CLEAR_DEPTH_BIT | GS_CLEAR_STENCIL_BIT, &red, 1.f, 0);
	std::vector<uint8_t> texels = read_back(target, 4);
	ASSERT_EQ(texels.size(), 100u * 100u * 4u);
	EXPECT_EQ(texels[0], 255);
	EXPECT_EQ(texels[1], 0);
	EXPECT_EQ(texels[3], 255);

	// This target is GS_FMT_RGBA_UNORM and the source GS_FMT_RGBA. The copy has to accept the pair
	// as matching, while the BGRA texture further down is refused.
	gs_texture_t *dst = device_texture_create(device, 100, 100, GS_FMT_RGBA_UNORM, 1, nullptr, GS_TEX_RENDER_TARGET);
	device_set_render_target(device, dst, nullptr);
	const vec4 blue = {{{0.f, 0.f, 1.f, 1.f}}};
	device_clear(device, GS_CLEAR_COLOR_BIT, &blue, 1.f, 0);
	// A width and height of 0 stand for the rest of the source: from (10, 10) in a 100 x 100
	// texture that is 90 x 90 texels, placed at (0, 0).
	device_copy_texture_region(device, dst, 0, 0, target, 10, 10, 0, 0);
	texels = read_back(dst, 4);
	ASSERT_EQ(texels.size(), 100u * 100u * 4u);
	auto texel = [&](int x, int y) { return std::vector<uint8_t>(&texels[(y * 100 + x) * 4], &texels[(y * 100 + x) * 4 + 4]); };
	// (89, 89) is the last texel the copy reaches. Column 90 and row 90 lie just outside and must
	// keep the blue they were cleared to.
	EXPECT_EQ(texel(89, 89), (std::vector<uint8_t>{255, 0, 0, 255}));
	EXPECT_EQ(texel(90, 0), (std::vector<uint8_t>{0, 0, 255, 255}));
	EXPECT_EQ(texel(0, 90), (std::vector<uint8_t>{0, 0, 255, 255}));

	// The region is again 90 x 90, which does not fit into 80 x 80.
	gs_texture_t *small = device_texture_create(device, 80, 80, GS_FMT_RGBA, 1, nullptr, 0);
	device_copy_texture_region(device, small, 0, 0, target, 10, 10, 0, 0);
	EXPECT_EQ(log.count(LOG_ERROR, "device_copy_texture (D3D11): Destination texture region is not big enough to hold the source region"), 1);
	gs_texture_t *bgra = device_texture_create(device, 100, 100, GS_FMT_BGRA, 1, nullptr, 0);
	device_copy_texture(device, bgra, target);
	EXPECT_EQ(log.count(LOG_ERROR, "device_copy_texture (D3D11): Source and destination formats do not match"), 1);
	device_copy_texture(device, dst, nullptr);
	EXPECT_EQ(log.count(LOG_ERROR, "device_copy_texture (D3D11): Source texture is NULL"), 1);

	// The bound pair with a new colour space changes only the space.
	device->curFramebufferInvalidated = false;
	// Relies on dst still being bound without a depth buffer from the clear above; a different
	// pair would be a real change of target and would raise the flag.
	device_set_render_target_with_color_space(device, dst, nullptr, GS_CSPACE_SRGB_HALF);
	EXPECT_EQ(device_get_color_space(device), GS_CSPACE_SRGB_HALF);
	EXPECT_FALSE(device->curFramebufferInvalidated);
	EXPECT_EQ(device_get_render_target(device), dst);

	// A cube face, then the same cube as a 2D target: refused.
	gs_texture_t *cube = device_cubetexture_create(device, 8, GS_FMT_RGBA, 1, nullptr, GS_TEX_RENDER_TARGET);
	ASSERT_NE(cube, nullptr);
	device_set_cube_render_target(device, cube, 3, nullptr);
	const vec4 green = {{{0.f, 1.f, 0.f, 1.f}}};
	device_clear(device, GS_CLEAR_COLOR_BIT, &green, 1.f, 0);
	device_set_render_target(device, cube, nullptr);
	EXPECT_EQ(log.count(LOG_ERROR, "device_set_render_target_internal (D3D11): texture is not a 2D texture"), 1);
	// The refused call must leave the earlier binding alone, so the render side is still face 3.
	EXPECT_EQ(device->curRenderSide, 3);
	// Unbinds the cube before the loop at the end destroys it, so the device is not left pointing
	// at a freed texture.
	device_set_render_target(device, nullptr, nullptr);

	// NV12 as a staging surface only; P010 is refused by Wine.
	test_support::LogCapture stage_log;
	gs_stagesurf_t *nv12 = device_stagesurface_create_nv12(device, 64, 64);
	note("NV12 stage surface", nv12 ? "yes" : "no");
	gs_stagesurf_t *p010 = device_stagesurface_create_p010(device, 64, 64);
	note("P010 stage surface", p010 ? "yes" : "no");
	// The error is demanded only when creation failed, so the test also holds on a system that
	// does support P010.
	if (!p010) {
		EXPECT_TRUE(stage_log.contains(LOG_ERROR, "device_stagesurface_create (D3D11): Failed to create staging surface"));
	}
	if (nv12)
		gs_stagesurface_destroy(nv12);
	if (p010)
		gs_stagesurface_destroy(p010);

	for (gs_texture_t *tex : {r8, target, dst, small, bgra, cube})
		gs_texture_destroy(tex);
}

// Builds zeroed vertex data with the given number of floats per vertex for each texture coordinate
// set. The caller hands the result to device_vertexbuffer_create, which takes it over, and does
// not free it.
static gs_vertex_data *make_vertex_data(size_t num, std::vector<size_t> uv_widths)
{
	gs_vertex_data *vbd = (gs_vertex_data *)bzalloc(sizeof(gs_vertex_data));
	vbd->num = num;
	// At least one point is allocated even for 0 vertices, so that the creation is refused for its
	// count and not for a missing array.
	vbd->points = (vec3 *)bzalloc(sizeof(vec3) * (num ? num : 1));
	vbd->num_tex = uv_widths.size();
	if (vbd->num_tex)
		vbd->tvarray = (gs_texcoord_array *)bzalloc(sizeof(gs_texcoord_array) * vbd->num_tex);
	for (size_t i = 0; i < uv_widths.size(); i++) {
		vbd->tvarray[i].width = uv_widths[i];
		// Width counts floats, not bytes: width 2 with 4 vertices takes 4 * 2 * 4 = 32 bytes.
		vbd->tvarray[i].array = bzalloc(sizeof(float) * uv_widths[i] * num);
	}
	return vbd;
}

TEST_F(D3D11DeviceTest, VertexBuffersTimersAndFailedUploads)
{
	test_support::LogCapture log;
	// Taken before the first vertex data is allocated, as the baseline for the leak check further
	// down.
	const long allocs = bnum_allocs();

	gs_vertbuffer_t *vb = device_vertexbuffer_create(device, make_vertex_data(4, {2, 4}), 0);
	ASSERT_NE(vb, nullptr);
	// Sizes are kept in bytes per vertex: 2 floats make 8 and 4 floats make 16.
	EXPECT_EQ(vb->uvSizes, (std::vector<size_t>{8, 16}));
	gs_vertexbuffer_flush(vb);
	EXPECT_EQ(log.count(LOG_ERROR, "gs_vertexbuffer_flush: vertex buffer is not dynamic"), 1);
	gs_vertexbuffer_destroy(vb);

	EXPECT_EQ(device_vertexbuffer_create(device, make_vertex_data(4, {3}), 0), nullptr);
	EXPECT_EQ(log.count(LOG_ERROR, "device_vertexbuffer_create (D3D11): Invalid texture vertex size specified"), 1);
	EXPECT_EQ(device_vertexbuffer_create(device, make_vertex_data(0, {}), 0), nullptr);
	EXPECT_EQ(log.count(LOG_ERROR, "device_vertexbuffer_create (D3D11): Cannot initialize vertex buffer with 0 vertices"), 1);
	// Covers one buffer that was destroyed and two creations that were refused. The test keeps no
	// pointer to the refused data, so the count only comes back to the baseline if the failing
	// calls free it themselves.
	EXPECT_EQ(bnum_allocs(), allocs);

	// A map that fails while flushing is logged and the call returns.
	gs_vertbuffer_t *dyn = device_vertexbuffer_create(device, make_vertex_data(4, {2}), GS_TEX_DYNAMIC);
	ASSERT_NE(dyn, nullptr);
	// An ordinary flush on the untouched buffer comes first, before the native buffer is swapped
	// to force the failure.
	gs_vertexbuffer_flush_direct(dyn, dyn->vbd);
	D3D11_BUFFER_DESC bd = {};
	bd.ByteWidth = 64;
	// A default-usage buffer without CPU access cannot be mapped for writing. Putting one in place
	// of the dynamic buffer makes the Map inside the next flush fail.
	bd.Usage = D3D11_USAGE_DEFAULT;
	bd.BindFlags = D3D11_BIND_VERTEX_BUFFER;
	ASSERT_EQ(device->device->CreateBuffer(&bd, nullptr, dyn->vertexBuffer.put()), S_OK);
	gs_vertexbuffer_flush(dyn);
	EXPECT_TRUE(log.contains(LOG_ERROR, "gs_vertexbuffer_flush (D3D11): Failed to map buffer ("));
	// Destroying has to work after the failed flush as well, with the swapped buffer still in
	// place.
	gs_vertexbuffer_destroy(dyn);

	gs_timer_t *timer = device_timer_create(device);
	gs_timer_range_t *range = device_timer_range_create(device);
	ASSERT_TRUE(timer && range);
	// The range has to enclose the timer: Direct3D timestamps can be compared, and their frequency
	// is valid, only inside a disjoint query that was begun before them and ended after them.
	gs_timer_range_begin(range);
	gs_timer_begin(timer);
	gs_timer_end(timer);
	gs_timer_range_end(range);
	uint64_t ticks = 0, frequency = 0;
	bool disjoint = true;
	// Results are asked for after both have ended, the timer's ticks first and then the range's
	// frequency, which turns ticks into seconds. The frequency differs between hosts, so it is
	// noted and not checked.
	EXPECT_TRUE(gs_timer_get_data(timer, &ticks));
	EXPECT_TRUE(gs_timer_range_get_data(range, &disjoint, &frequency));
	note("timestamp frequency", std::to_string(frequency));
	gs_timer_destroy(timer);
	gs_timer_range_destroy(range);
}
