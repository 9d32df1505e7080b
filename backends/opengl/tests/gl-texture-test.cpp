// Textures on Mesa: level chains, dynamic writes through the unpack buffer, cube faces,
// 3D textures, the getters' kind checks, and texture copies.

#include "gl-test-device.h"
#include "gl-texture.h"

#include <cstring>

extern "C" {
GL_EXPORT gs_texture_t *device_texture_create(gs_device_t *, uint32_t, uint32_t, gs_color_format, uint32_t,
					      const uint8_t **, uint32_t);
GL_EXPORT gs_texture_t *device_voltexture_create(gs_device_t *, uint32_t, uint32_t, uint32_t, gs_color_format,
						 uint32_t, const uint8_t *const *, uint32_t);
GL_EXPORT gs_texture_t *device_cubetexture_create(gs_device_t *, uint32_t, gs_color_format, uint32_t,
						  const uint8_t **, uint32_t);
GL_EXPORT uint32_t gs_texture_get_width(const gs_texture_t *);
GL_EXPORT uint32_t gs_voltexture_get_width(const gs_texture_t *);
GL_EXPORT uint32_t gs_cubetexture_get_size(const gs_texture_t *);
GL_EXPORT bool gs_texture_map(gs_texture_t *, uint8_t **, uint32_t *);
GL_EXPORT void gs_texture_unmap(gs_texture_t *);
GL_EXPORT void device_copy_texture(gs_device_t *, gs_texture_t *, gs_texture_t *);
GL_EXPORT void device_copy_texture_region(gs_device_t *, gs_texture_t *, uint32_t, uint32_t, gs_texture_t *,
					  uint32_t, uint32_t, uint32_t, uint32_t);
}

using test_support::LogCapture;

namespace {

// Reads from whatever texture is bound to target. The -1 survives if GL rejects the query, and so
// cannot pass for a real size or format.
GLint level_param(GLenum target, GLint level, GLenum name)
{
	GLint value = -1;
	glGetTexLevelParameteriv(target, level, name, &value);
	return value;
}

// Reads level 0 of a one-channel 2D texture; size must be at least width * height, because GL
// writes without knowing the vector's length.
std::vector<uint8_t> read_r8(const gs_texture_t *tex, size_t size)
{
	std::vector<uint8_t> pixels(size);
	glBindTexture(GL_TEXTURE_2D, tex->texture);
	// With GL's default pack alignment of 4, a 3x2 texture would be written as 4 + 3 = 7 bytes
	// into a vector of 6, with the second row shifted by one.
	glPixelStorei(GL_PACK_ALIGNMENT, 1);
	glGetTexImage(GL_TEXTURE_2D, 0, GL_RED, GL_UNSIGNED_BYTE, pixels.data());
	glBindTexture(GL_TEXTURE_2D, 0);
	return pixels;
}

} // namespace

TEST_F(GlDeviceTest, ZeroLevelsBuildTheFullChain)
{
	gs_texture_t *tex = device_texture_create(device, 256, 256, GS_FMT_BGRA, 0, nullptr, 0);
	ASSERT_NE(tex, nullptr);
	glBindTexture(GL_TEXTURE_2D, tex->texture);
	GLint max_level = 0;
	glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, &max_level);
	// 256 halves eight times down to 1, so the levels run from 0 to 8 and level 8 is one texel
	// wide.
	EXPECT_EQ(max_level, 8);
	EXPECT_EQ(level_param(GL_TEXTURE_2D, 8, GL_TEXTURE_WIDTH), 1);
	// The plain BGRA format is stored as sRGB; the copy cases below pair it with its UNORM
	// counterpart.
	EXPECT_EQ(level_param(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT), GL_SRGB8_ALPHA8);
	glBindTexture(GL_TEXTURE_2D, 0);
	gs_texture_destroy(tex);
}

TEST_F(GlDeviceTest, DynamicTextureWritesFourByteRows)
{
	gs_texture_t *tex = device_texture_create(device, 3, 2, GS_FMT_R8, 1, nullptr, GS_TEX_DYNAMIC);
	ASSERT_NE(tex, nullptr);
	glBindBuffer(GL_PIXEL_UNPACK_BUFFER, tex->unpack_buffer);
	GLint size = 0;
	glGetBufferParameteriv(GL_PIXEL_UNPACK_BUFFER, GL_BUFFER_SIZE, &size);
	glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
	// Each 3-byte row is padded to 4 bytes, and two rows make 8.
	EXPECT_EQ(size, 8);

	uint8_t *data = nullptr;
	uint32_t linesize = 0;
	ASSERT_TRUE(gs_texture_map(tex, &data, &linesize));
	EXPECT_EQ(linesize, 4u);
	// 0xEE marks the padding byte of each row; if the upload took rows as tightly packed, it would
	// show up among the texels.
	const uint8_t rows[8] = {1, 2, 3, 0xEE, 4, 5, 6, 0xEE};
	memcpy(data, rows, sizeof(rows));
	// The bytes written through the mapped pointer are expected in the texture once unmap returns,
	// so the read-back has to follow it.
	gs_texture_unmap(tex);
	EXPECT_EQ(read_r8(tex, 6), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
	gs_texture_destroy(tex);

	// Initial data of a dynamic texture is still tightly packed.
	const uint8_t packed[6] = {9, 8, 7, 6, 5, 4};
	// Here the rows are 3 bytes apart, unlike the mapped rows above. Reading them with a 4-byte
	// step would run past the 6-byte array.
	const uint8_t *levels[] = {packed};
	tex = device_texture_create(device, 3, 2, GS_FMT_R8, 1, levels, GS_TEX_DYNAMIC);
	ASSERT_NE(tex, nullptr);
	EXPECT_EQ(read_r8(tex, 6), (std::vector<uint8_t>{9, 8, 7, 6, 5, 4}));
	gs_texture_destroy(tex);
}

TEST_F(GlDeviceTest, CompressedDynamicBufferSize)
{
	// The S3TC formats are an optional GL extension, so a driver without them skips the test
	// instead of failing it.
	if (!gl_has_extension("GL_EXT_texture_compression_s3tc"))
		GTEST_SKIP() << "no DXT formats";
	gs_texture_t *tex = device_texture_create(device, 100, 50, GS_FMT_DXT1, 1, nullptr, GS_TEX_DYNAMIC);
	ASSERT_NE(tex, nullptr);
	glBindBuffer(GL_PIXEL_UNPACK_BUFFER, tex->unpack_buffer);
	GLint size = 0;
	glGetBufferParameteriv(GL_PIXEL_UNPACK_BUFFER, GL_BUFFER_SIZE, &size);
	glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
	// DXT1 takes 4 bits per texel: 100 * 50 * 4 / 8 = 2500 bytes.
	EXPECT_EQ(size, 2500);
	gs_texture_destroy(tex);
}

TEST_F(GlDeviceTest, CubeFacesTakeTheirLevelsInOrder)
{
	// Two levels per face: 12 pointers, each face filled with its own index.
	std::vector<std::vector<uint8_t>> images;
	std::vector<const uint8_t *> pointers;
	for (int face = 0; face < 6; face++) {
		// Level 0 is 4x4 RGBA, 64 bytes of face * 40; level 1 is 2x2, 16 bytes of one more. The
		// largest value, 201 for face 5, still fits a byte.
		images.emplace_back(4 * 4 * 4, (uint8_t)(face * 40));
		images.emplace_back(2 * 2 * 4, (uint8_t)(face * 40 + 1));
	}
	// The order is face by face, with both levels of a face side by side: face 0 level 0, face 0
	// level 1, face 1 level 0 and so on.
	for (const auto &image : images)
		pointers.push_back(image.data());
	gs_texture_t *tex = device_cubetexture_create(device, 4, GS_FMT_RGBA_UNORM, 2, pointers.data(), 0);
	ASSERT_NE(tex, nullptr);
	EXPECT_EQ(gs_cubetexture_get_size(tex), 4u);

	glBindTexture(GL_TEXTURE_CUBE_MAP, tex->texture);
	glPixelStorei(GL_PACK_ALIGNMENT, 1);
	for (int face = 0; face < 6; face++) {
		for (int level = 0; level < 2; level++) {
			std::vector<uint8_t> back(level ? 16 : 64);
			// GL numbers the six face targets consecutively from positive X, so adding the index
			// selects the face.
			glGetTexImage(GL_TEXTURE_CUBE_MAP_POSITIVE_X + face, level, GL_RGBA, GL_UNSIGNED_BYTE, back.data());
			// Face 3 level 1, for example, is images[7], filled with 121. A loader that went level
			// by level would put other faces' values here.
			EXPECT_EQ(back, images[face * 2 + level]) << face << " " << level;
		}
	}
	glBindTexture(GL_TEXTURE_CUBE_MAP, 0);

	// The capture starts only now, so that it covers the getter call and not the creation above.
	LogCapture log;
	// Asking a cube texture for its 2D width gives 0 and an error line, not the face size of 4.
	EXPECT_EQ(gs_texture_get_width(tex), 0u);
	EXPECT_TRUE(log.contains(LOG_ERROR, "gs_texture_get_width (GL) failed:  Not a 2D texture"));
	gs_texture_destroy(tex);
}

TEST_F(GlDeviceTest, VolumeTextureAndDummy)
{
	std::vector<uint8_t> voxels(4 * 4 * 2, 7);
	const uint8_t *levels[] = {voxels.data()};
	gs_texture_t *vol = device_voltexture_create(device, 4, 4, 2, GS_FMT_R8, 1, levels, 0);
	ASSERT_NE(vol, nullptr);
	EXPECT_EQ(gs_voltexture_get_width(vol), 0u);
	glBindTexture(GL_TEXTURE_3D, vol->texture);
	// The depth is asked of GL itself, which shows that both slices were allocated.
	EXPECT_EQ(level_param(GL_TEXTURE_3D, 0, GL_TEXTURE_DEPTH), 2);
	glBindTexture(GL_TEXTURE_3D, 0);
	gs_texture_destroy(vol);

	// A dummy texture gets a GL name but no storage, so GL reports width 0 for level 0 despite the
	// 16x16 passed in.
	gs_texture_t *dummy = device_texture_create(device, 16, 16, GS_FMT_RGBA, 1, nullptr, GS_TEX_GL_DUMMY);
	ASSERT_NE(dummy, nullptr);
	EXPECT_NE(dummy->texture, 0u);
	glBindTexture(GL_TEXTURE_2D, dummy->texture);
	EXPECT_EQ(level_param(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH), 0);
	glBindTexture(GL_TEXTURE_2D, 0);
	gs_texture_destroy(dummy);
}

TEST_F(GlDeviceTest, MapRefusesStaticTextures)
{
	gs_texture_t *tex = device_texture_create(device, 4, 4, GS_FMT_R8, 1, nullptr, 0);
	ASSERT_NE(tex, nullptr);
	LogCapture log;
	uint8_t *data = nullptr;
	uint32_t linesize = 0;
	// Without GS_TEX_DYNAMIC the map must return false and log two lines: the reason, then the
	// name of the function that failed.
	EXPECT_FALSE(gs_texture_map(tex, &data, &linesize));
	EXPECT_TRUE(log.contains(LOG_ERROR, "Texture is not dynamic"));
	EXPECT_TRUE(log.contains(LOG_ERROR, "gs_texture_map (GL) failed"));
	gs_texture_destroy(tex);
}

// One copy from a 4x4 source into a square destination with side dst_size.
struct copy_case {
	const char *what;
	gs_color_format src, dst;
	uint32_t dst_size;
	const char *error; // null: the copy is made
};

// An sRGB format and its UNORM twin may be copied into each other, whereas BGRA into BGRX is
// refused. The last row tries to fit 4x4 texels into 2x2.
const copy_case copy_cases[] = {
	{"BGRA_UNORM into BGRA", GS_FMT_BGRA_UNORM, GS_FMT_BGRA, 4, nullptr},
	{"RGBA into RGBA_UNORM", GS_FMT_RGBA, GS_FMT_RGBA_UNORM, 4, nullptr},
	{"BGRA into BGRX", GS_FMT_BGRA, GS_FMT_BGRX, 4, "Source and destination formats do not match"},
	{"too small a destination", GS_FMT_R8, GS_FMT_R8, 2,
	 "Destination texture region is not big enough to hold the source region"},
};

TEST_F(GlDeviceTest, CopiesCheckFormatsAndSizes)
{
	// The table is meant to exercise the copy-image path; with another copy_type the cases below
	// would test different code.
	EXPECT_EQ(device->copy_type, GL_COPY_IMAGE);
	for (const copy_case &c : copy_cases) {
		gs_texture_t *src = device_texture_create(device, 4, 4, c.src, 1, nullptr, 0);
		gs_texture_t *dst = device_texture_create(device, c.dst_size, c.dst_size, c.dst, 1, nullptr, 0);
		ASSERT_TRUE(src && dst) << c.what;
		// A fresh capture per case keeps an earlier case's expected errors out of the zero count
		// below.
		LogCapture log;
		device_copy_texture(device, dst, src);
		if (c.error) {
			EXPECT_TRUE(log.contains(LOG_ERROR, c.error)) << c.what;
			EXPECT_TRUE(log.contains(LOG_ERROR, "device_copy_texture (GL) failed")) << c.what;
		} else {
			EXPECT_EQ(log.count(LOG_ERROR), 0) << c.what << ": " << (log.snapshot().empty() ? "" : log.snapshot()[0].second);
		}
		gs_texture_destroy(src);
		gs_texture_destroy(dst);
	}

	// A region with size 0 runs from the source offset to the lower right corner.
	const uint8_t pixels[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
	const uint8_t *levels[] = {pixels};
	gs_texture_t *src = device_texture_create(device, 4, 4, GS_FMT_R8, 1, levels, 0);
	gs_texture_t *dst = device_texture_create(device, 2, 2, GS_FMT_R8, 1, nullptr, 0);
	// From offset (2, 2) in a 4x4 source, size 0 becomes 4 - 2 = 2 each way. The first texel is 2
	// * 4 + 2 = 10, and the next row starts at 14.
	device_copy_texture_region(device, dst, 0, 0, src, 2, 2, 0, 0);
	EXPECT_EQ(read_r8(dst, 4), (std::vector<uint8_t>{10, 11, 14, 15}));

	LogCapture log;
	// A null source must end in a logged error, not a crash.
	device_copy_texture(device, dst, nullptr);
	EXPECT_TRUE(log.contains(LOG_ERROR, "Source texture is NULL"));
	gs_texture_destroy(src);
	gs_texture_destroy(dst);
}

TEST_F(GlDeviceTest, SamplerParametersReachTheTexture)
{
	gs_sampler_desc desc = {};
	desc.filter = GS_FILTER_POINT;
	desc.address_u = GS_ADDRESS_BORDER;
	desc.address_v = GS_ADDRESS_CLAMP;
	desc.address_w = GS_ADDRESS_WRAP;
	desc.max_anisotropy = 1;
	// The lowest byte is red and the highest alpha. Read as ARGB the same number would be blue,
	// and the check for border[0] == 1 would fail.
	desc.border_color = 0xFF0000FF;
	gs_samplerstate_t *sampler = device_samplerstate_create(device, &desc);

	gs_texture_t *tex = device_texture_create(device, 2, 2, GS_FMT_A8, 1, nullptr, 0);
	ASSERT_NE(tex, nullptr);
	// The texture stays bound until the end of the checks, because the glGetTexParameter calls
	// read from the binding.
	glBindTexture(GL_TEXTURE_2D, tex->texture);
	ASSERT_TRUE(load_texture_sampler(tex, sampler));
	const struct {
		GLenum name;
		GLint value;
	} params[] = {
		{GL_TEXTURE_MIN_FILTER, GL_NEAREST}, {GL_TEXTURE_WRAP_S, GL_CLAMP_TO_BORDER},
		{GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE}, {GL_TEXTURE_WRAP_R, GL_REPEAT},
		{GL_TEXTURE_SWIZZLE_R, GL_ONE},       {GL_TEXTURE_SWIZZLE_A, GL_RED},
	};
	// Filter and wrap values come from desc, but the swizzle comes from the A8 format: its single
	// channel is stored as red, so alpha reads from red and the red output is fixed at one.
	for (const auto &p : params) {
		GLint value = 0;
		glGetTexParameteriv(GL_TEXTURE_2D, p.name, &value);
		EXPECT_EQ(value, p.value) << std::hex << p.name;
	}
	float border[4] = {};
	glGetTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, border);
	EXPECT_EQ(border[0], 1.0f);
	EXPECT_EQ(border[1], 0.0f);
	EXPECT_EQ(border[3], 1.0f);
	glBindTexture(GL_TEXTURE_2D, 0);

	// The engine's destroy leaves the sampler alive for the texture that uses it.
	gs_samplerstate_destroy(sampler);
	gs_texture_destroy(tex);
}
