// Render targets: one framebuffer per texture, attachments issued only when they change.

#include "gl-test-draw.h"

using test_support::LogCapture;

namespace {

// The tests swap the GL framebuffer entry points for recorders that note each attachment and count
// each bind before passing the call on, so a test can see which GL calls a target change issued.
// GlRenderTargetTest installs the recorders in SetUp and restores the real pointers in TearDown. A
// test calls reset_calls just before the step it measures, then compares attach_calls and
// bind_calls with the calls expected. The last two tests use plain GlDrawTest and check the
// device's records, the read binding and the pixels instead.
struct attach_call {
	GLenum attachment;
	GLenum target;
	GLuint name;
	// Lets EXPECT_EQ compare whole vectors of calls. The framebuffer target and mip level are not
	// recorded, so an expected list leaves them out.
	bool operator==(const attach_call &o) const
	{
		return attachment == o.attachment && target == o.target && name == o.name;
	}
};

// Texture and renderbuffer calls share one list, so a comparison also checks the order between
// colour and depth-stencil attachments.
std::vector<attach_call> attach_calls;
int bind_calls = 0;
PFNGLFRAMEBUFFERTEXTURE2DPROC real_texture2d = nullptr;
PFNGLFRAMEBUFFERRENDERBUFFERPROC real_renderbuffer = nullptr;
PFNGLBINDFRAMEBUFFERPROC real_bind = nullptr;

void APIENTRY record_texture2d(GLenum fb, GLenum attachment, GLenum target, GLuint texture, GLint level)
{
	attach_calls.push_back({attachment, target, texture});
	real_texture2d(fb, attachment, target, texture, level);
}

void APIENTRY record_renderbuffer(GLenum fb, GLenum attachment, GLenum target, GLuint buffer)
{
	attach_calls.push_back({attachment, target, buffer});
	real_renderbuffer(fb, attachment, target, buffer);
}

// Draw and read binds count alike, whatever the target.
void APIENTRY record_bind(GLenum target, GLuint fb)
{
	bind_calls++;
	real_bind(target, fb);
}

class GlRenderTargetTest : public GlDrawTest {
protected:
	void SetUp() override
	{
		GlDrawTest::SetUp();
		// The real pointers are saved before they are overwritten; the other way round, each
		// recorder would call itself without end.
		real_texture2d = glFramebufferTexture2D;
		real_renderbuffer = glFramebufferRenderbuffer;
		real_bind = glBindFramebuffer;
		glFramebufferTexture2D = record_texture2d;
		glFramebufferRenderbuffer = record_renderbuffer;
		glBindFramebuffer = record_bind;
	}
	void TearDown() override
	{
		// Restored before the base tear-down, so its GL calls and later tests no longer pass
		// through the recorders.
		glFramebufferTexture2D = real_texture2d;
		glFramebufferRenderbuffer = real_renderbuffer;
		glBindFramebuffer = real_bind;
		GlDrawTest::TearDown();
	}
	void reset_calls()
	{
		// The records are globals that outlive a step and a test, so old calls would otherwise be
		// counted with the new ones.
		attach_calls.clear();
		bind_calls = 0;
	}
};

} // namespace

TEST_F(GlRenderTargetTest, AttachmentsAreIssuedOnlyWhenTheyChange)
{
	gs_texture_t *a = texture(8, 4, GS_FMT_RGBA, nullptr, GS_TEX_RENDER_TARGET);
	gs_texture_t *b = texture(8, 4, GS_FMT_RGBA, nullptr, GS_TEX_RENDER_TARGET);
	gs_zstencil_t *zs = device_zstencil_create(device, 8, 4, GS_Z24_S8);
	ASSERT_TRUE(a && b && zs);

	reset_calls();
	device_set_render_target(device, a, zs);
	EXPECT_EQ(bind_calls, 1);
	// Exactly two calls, colour first. The Z24_S8 buffer goes to the combined depth-stencil point
	// in one call.
	EXPECT_EQ(attach_calls, (std::vector<attach_call>{{GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, a->texture},
							    {GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, zs->buffer}}));
	EXPECT_EQ(glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
	EXPECT_EQ(device_get_render_target(device), a);
	EXPECT_EQ(device_get_zstencil_target(device), zs);

	// The same target again makes no call but stores the colour space.
	reset_calls();
	device_set_render_target_with_color_space(device, a, zs, GS_CSPACE_SRGB_HALF);
	EXPECT_EQ(bind_calls, 0);
	EXPECT_TRUE(attach_calls.empty());
	EXPECT_EQ(device_get_color_space(device), GS_CSPACE_SRGB_HALF);

	// Detaching the depth-stencil buffer clears its attachment.
	reset_calls();
	device_set_render_target(device, a, nullptr);
	// The colour texture did not change, so it is not attached again. Name 0 is how GL detaches a
	// renderbuffer.
	EXPECT_EQ(attach_calls, (std::vector<attach_call>{{GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, 0}}));
	// The setter without a colour space puts it back to GS_CSPACE_SRGB, so the value stored one
	// step earlier does not linger.
	EXPECT_EQ(device_get_color_space(device), GS_CSPACE_SRGB);

	// A, then B, then A again: A's record forgot its attachment while B was bound.
	device_set_render_target(device, b, nullptr);
	// Reset only after B is bound, so just the return to A is measured.
	reset_calls();
	device_set_render_target(device, a, nullptr);
	EXPECT_EQ(bind_calls, 1);
	ASSERT_FALSE(attach_calls.empty());
	// Only the first call is checked here; the next case compares the complete list.
	EXPECT_EQ(attach_calls[0], (attach_call{GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, a->texture}));

	// A with a buffer, then B, then A without one: the buffer A's framebuffer still holds
	// in GL is detached, though its record had forgotten it.
	device_set_render_target(device, a, zs);
	device_set_render_target(device, b, nullptr);
	reset_calls();
	device_set_render_target(device, a, nullptr);
	EXPECT_EQ(attach_calls, (std::vector<attach_call>{{GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, a->texture},
							    {GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, 0}}));

	// Back to the window.
	reset_calls();
	device_set_render_target(device, nullptr, nullptr);
	EXPECT_EQ(bind_calls, 1);
	// A null cur_fbo stands for the window's own framebuffer.
	EXPECT_EQ(device->cur_fbo, nullptr);
	gs_zstencil_destroy(zs);
}

TEST_F(GlRenderTargetTest, CubeFacesAttachToOneFramebuffer)
{
	gs_texture_t *cube = device_cubetexture_create(device, 4, GS_FMT_RGBA, 1, nullptr, GS_TEX_RENDER_TARGET);
	ASSERT_NE(cube, nullptr);
	// The cube is not made by the texture helper, so it is added to the fixture's list by hand.
	textures.push_back(cube);

	reset_calls();
	device_set_cube_render_target(device, cube, 0, nullptr);
	device_set_cube_render_target(device, cube, 3, nullptr);
	// Only the first and last calls are checked, so other attachment calls may come between them.
	// Side 0 is +X and side 3 is -Y, because GL numbers the faces +X, -X, +Y, -Y, +Z, -Z.
	ASSERT_GE(attach_calls.size(), 2u);
	EXPECT_EQ(attach_calls.front(), (attach_call{GL_COLOR_ATTACHMENT0, GL_TEXTURE_CUBE_MAP_POSITIVE_X, cube->texture}));
	EXPECT_EQ(attach_calls.back(), (attach_call{GL_COLOR_ATTACHMENT0, GL_TEXTURE_CUBE_MAP_NEGATIVE_Y, cube->texture}));
	// Both faces share the framebuffer: the second call changes its attachment without binding
	// again.
	EXPECT_EQ(bind_calls, 1);

	// The viewport of a cube target is not flipped: the projection flips instead.
	device_set_viewport(device, 0, 1, 4, 2);
	GLint viewport[4] = {};
	glGetIntegerv(GL_VIEWPORT, viewport);
	EXPECT_EQ(viewport[1], 1);
}

TEST_F(GlRenderTargetTest, WrongTexturesAreRefusedAndChangeNothing)
{
	gs_texture_t *target = texture(4, 4, GS_FMT_RGBA, nullptr, GS_TEX_RENDER_TARGET);
	gs_texture_t *plain = texture(4, 4, GS_FMT_RGBA, nullptr);
	gs_texture_t *cube = device_cubetexture_create(device, 4, GS_FMT_RGBA, 1, nullptr, GS_TEX_RENDER_TARGET);
	ASSERT_TRUE(target && plain && cube);
	textures.push_back(cube);
	// A valid target is set first, so there is a known state that each refusal must leave in
	// place.
	device_set_render_target(device, target, nullptr);

	struct refusal {
		// Captureless lambdas convert to this plain pointer, which gives setters with different
		// parameter lists one signature for the table.
		void (*set)(gs_device_t *, gs_texture_t *);
		gs_texture_t *tex;
		const char *reason, *failed;
	};
	const refusal refusals[] = {
		{[](gs_device_t *d, gs_texture_t *t) { device_set_render_target(d, t, nullptr); }, plain,
		 "Texture is not a render target", "device_set_render_target (GL) failed"},
		{[](gs_device_t *d, gs_texture_t *t) { device_set_render_target(d, t, nullptr); }, cube,
		 "Texture is not a 2D texture", "device_set_render_target (GL) failed"},
		{[](gs_device_t *d, gs_texture_t *t) { device_set_render_target_with_color_space(d, t, nullptr, GS_CSPACE_SRGB); },
		 plain, "Texture is not a render target", "device_set_render_target_with_color_space (GL) failed"},
		{[](gs_device_t *d, gs_texture_t *t) { device_set_cube_render_target(d, t, 0, nullptr); }, target,
		 "Texture is not a cube texture", "device_set_cube_render_target (GL) failed"},
	};
	for (const refusal &r : refusals) {
		reset_calls();
		// A new capture for each row, so a message logged by an earlier row cannot satisfy this
		// one.
		LogCapture log;
		r.set(device, r.tex);
		EXPECT_TRUE(log.contains(LOG_ERROR, r.reason)) << r.failed;
		EXPECT_TRUE(log.contains(LOG_ERROR, r.failed)) << r.reason;
		EXPECT_EQ(bind_calls, 0);
		EXPECT_EQ(device_get_render_target(device), target);
	}
}

TEST_F(GlDrawTest, DestroyingTheTargetLeavesNoStaleRecord)
{
	gs_texture_t *target = device_texture_create(device, 4, 4, GS_FMT_RGBA, 1, nullptr, GS_TEX_RENDER_TARGET);
	ASSERT_NE(target, nullptr);
	device_set_render_target(device, target, nullptr);
	ASSERT_NE(device->cur_fbo, nullptr);
	// The target is destroyed while it is current. A record left behind could match a later
	// texture allocated at the same address, and its attachment would be skipped.
	gs_texture_destroy(target);
	EXPECT_EQ(device->cur_fbo, nullptr);
	EXPECT_EQ(device_get_render_target(device), nullptr);

	// A new texture, possibly at the same address, is attached and drawn into.
	gs_texture_t *next = texture(4, 4, GS_FMT_RGBA, nullptr, GS_TEX_RENDER_TARGET);
	ASSERT_NE(next, nullptr);
	device_set_render_target(device, next, nullptr);
	EXPECT_EQ(glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
	const vec4 red = {{{1.f, 0.f, 0.f, 1.f}}};
	device_clear(device, GS_CLEAR_COLOR_BIT, &red, 1.f, 0);
	const std::vector<uint8_t> out = read_back(next, 4);
	ASSERT_EQ(out.size(), 64u);
	EXPECT_EQ(out[0], 255);
	EXPECT_EQ(out[1], 0);
}

// Every copy strategy puts the region where it was asked; the read-framebuffer copy borrows
// the source's framebuffer record and leaves the read binding as it found it.
TEST_F(GlDrawTest, EveryCopyStrategyLandsTheRegion)
{
	const uint32_t w = 8, h = 4;
	const std::vector<uint8_t> picture = test_pattern(w, h, 29);
	gs_texture_t *src = texture(w, h, GS_FMT_RGBA, picture.data(), GS_TEX_RENDER_TARGET);
	ASSERT_NE(src, nullptr);
	for (int type : {GL_COPY_IMAGE, GL_COPY_IMAGE_NV, GL_COPY_READ_FRAMEBUFFER}) {
		// The NV path needs both the extension and a loaded function pointer; without them the
		// strategy is skipped, not failed.
		if (type == GL_COPY_IMAGE_NV && !(gl_has_extension("GL_NV_copy_image") && glCopyImageSubDataNV))
			continue;
		SCOPED_TRACE(type);
		device->copy_type = type;
		gs_texture_t *dst = texture(w, h, GS_FMT_RGBA, nullptr, GS_TEX_RENDER_TARGET);
		ASSERT_NE(dst, nullptr);
		bind_target(dst, w, h);
		const vec4 black = {{{0.f, 0.f, 0.f, 1.f}}};
		// A texture created without data has undefined contents, so it is cleared to give the
		// texels outside the region a known value.
		device_clear(device, GS_CLEAR_COLOR_BIT, &black, 1.f, 0);
		device_set_render_target(device, nullptr, nullptr);
		// The two start values differ, so the comparison fails if neither query writes a result.
		GLint read_before = -1, read_after = -2;
		glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_before);
		LogCapture log;
		device_copy_texture_region(device, dst, 4, 2, src, 1, 1, 3, 2);
		EXPECT_EQ(log.count(LOG_ERROR), 0);
		for (const auto &line : log.snapshot())
			if (line.first == LOG_ERROR)
				ADD_FAILURE() << line.second;
		glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_after);
		EXPECT_EQ(read_after, read_before);
		const std::vector<uint8_t> out = read_back(dst, 4);
		ASSERT_EQ(out.size(), picture.size());
		// The region is 3 by 2 texels, 12 bytes a row. For row 0 the destination starts at texel
		// 2*8+4 = 20, byte 80, and the source at 1*8+1 = 9, byte 36; for row 1 they are bytes 112
		// and 68.
		for (uint32_t row = 0; row < 2; row++)
			EXPECT_EQ(memcmp(&out[((2 + row) * w + 4) * 4], &picture[((1 + row) * w + 1) * 4], 12), 0) << row;
		// The corner texel lies outside the region and must still be the opaque black of the
		// clear.
		EXPECT_EQ(out[0], 0);
		EXPECT_EQ(out[3], 255);
	}
}
