// Image files and decoded images as textures on the recording test back end: what is
// created, what is uploaded (read back through a staging surface), what is freed.

#include "graphics-test-support.h"

#include <string>
#include <vector>

#include "fixtures/images/image-test-files.h"
#include "graphics/image-file.h"

namespace {

using image_writers::bytes;
using image_writers::gif_frame_spec;
using image_writers::rgba;

// Adds nothing to the fixture; a class of its own only gives these tests their group name. The
// `backend` they query comes from GraphicsTest.
class ImageTexture : public GraphicsTest {};

// The texture's pixels, read back through a staging surface, rows tightly packed.
std::vector<uint8_t> read_back(gs_texture_t *tex)
{
	const uint32_t width = gs_texture_get_width(tex), height = gs_texture_get_height(tex);
	gs_stagesurf_t *stage = gs_stagesurface_create(width, height, gs_texture_get_color_format(tex));
	gs_stage_texture(stage, tex);
	uint8_t *data = nullptr;
	uint32_t linesize = 0;
	std::vector<uint8_t> pixels;
	// If mapping fails the vector stays empty, so a caller comparing it with expected pixels fails
	// on the size.
	if (gs_stagesurface_map(stage, &data, &linesize)) {
		// Rows are copied one by one because the mapped linesize may be wider than width * 4. The
		// fixed 4 limits this helper to textures with four bytes per pixel.
		for (uint32_t y = 0; y < height; y++)
			pixels.insert(pixels.end(), data + (size_t)y * linesize, data + (size_t)y * linesize + width * 4);
		gs_stagesurface_unmap(stage);
	}
	gs_stagesurface_destroy(stage);
	return pixels;
}

// Six pixels, read as a 3 by 2 image row by row. The partly and fully transparent ones keep colour
// values that multiplying by alpha would change, so a byte comparison shows whether the colours
// stayed straight.
const std::vector<rgba> still_pixels = {{255, 0, 0, 255}, {0, 255, 0, 128}, {0, 0, 255, 255},
					{9, 8, 7, 6},     {255, 255, 255, 0}, {1, 2, 3, 255}};

TEST_F(ImageTexture, StillImageBecomesAStaticTextureAndGivesUpItsPixels)
{
	const std::string path = write_temp_image("texture.png", image_writers::png_rgba(3, 2, still_pixels));
	gs_image_file_t image;
	gs_image_file_init(&image, path.c_str());
	// An ASSERT ends the test here, since the steps below need a decoded image.
	ASSERT_TRUE(image.loaded);
	gs_image_file_init_texture(&image);
	ASSERT_NE(image.texture, nullptr);
	// Once the texture exists the record no longer holds the decoded pixels, so the colours can
	// only be checked by reading the texture back.
	EXPECT_EQ(image.texture_data, nullptr);
	EXPECT_STREQ(backend.kiv_test_last("device_texture_create"), "device_texture_create(3, 2, 3, 1, data, 0)");
	std::vector<uint8_t> expected;
	for (const rgba &p : still_pixels)
		expected.insert(expected.end(), {p.r, p.g, p.b, p.a});
	EXPECT_EQ(read_back(image.texture), expected);

	// Still images have nothing to update.
	gs_image_file_update_texture(&image);
	// The back end records an unmap for each frame upload, as the animation test counts; zero here
	// means the update call did nothing.
	EXPECT_EQ(backend.kiv_test_count("gs_texture_unmap"), 0u);
	gs_image_file_free(&image);
	EXPECT_EQ(backend.kiv_test_count("gs_texture_destroy"), 1u);
	EXPECT_EQ(image.texture, nullptr);
}

TEST_F(ImageTexture, UnloadedRecordMakesNoTexture)
{
	// With no such file the record stays unloaded. The texture calls must accept it in that state
	// and leave the texture null, so callers need not check `loaded` first.
	gs_image_file_t image;
	gs_image_file_init(&image, test_support::temp_path("absent.png").c_str());
	gs_image_file_init_texture(&image);
	gs_image_file_update_texture(&image);
	EXPECT_EQ(image.texture, nullptr);
	EXPECT_EQ(backend.kiv_test_count("device_texture_create"), 0u);
	gs_image_file_free(&image);
}

TEST_F(ImageTexture, AnimationUploadsEachShownFrame)
{
	const std::vector<rgba> palette = {{200, 0, 0, 255}, {0, 200, 0, 255}, {0, 0, 200, 255}, {50, 50, 50, 255}};
	std::vector<gif_frame_spec> frames;
	for (int i = 0; i < 3; i++) {
		gif_frame_spec f;
		// Frame i covers columns i and i + 1 of the four-column canvas: frame 0 takes columns 0
		// and 1, frame 1 takes 1 and 2, frame 2 takes 2 and 3.
		f.x = (uint32_t)i;
		f.width = 2;
		f.height = 2;
		f.indices.assign(4, (uint8_t)i);
		f.transparent = i == 2 ? 2 : -1; // the last frame shows nothing of its own
		frames.push_back(f);
	}
	const std::string path = write_temp_image("texture.gif", image_writers::gif(4, 2, palette, 0, frames));
	gs_image_file3_t image = {};
	gs_image_file3_init(&image, path.c_str(), GS_ALPHA_PREMULTIPLY);
	// The texture lives in the innermost record, while ticking and updating go through the outer
	// one. Both names refer to the same object.
	gs_image_file_t &base = image.image2.image;
	ASSERT_TRUE(base.is_animated_gif);
	gs_image_file_init_texture(&base);
	ASSERT_NE(base.texture, nullptr);
	EXPECT_STREQ(backend.kiv_test_last("device_texture_create"), "device_texture_create(4, 2, 3, 1, data, 2)");

	const uint8_t red[4] = {200, 0, 0, 255}, green[4] = {0, 200, 0, 255}, clear[4] = {0, 0, 0, 0};
	auto row = [](std::initializer_list<const uint8_t *> pixels) {
		std::vector<uint8_t> out;
		for (const uint8_t *p : pixels)
			out.insert(out.end(), p, p + 4);
		return out;
	};
	std::vector<uint8_t> frame0 = row({red, red, clear, clear});
	frame0.insert(frame0.end(), frame0.begin(), frame0.end());
	EXPECT_EQ(read_back(base.texture), frame0);

	// Frame 1 is drawn over what frame 0 left: column 0 stays red, columns 1 and 2 turn green,
	// column 3 has not been drawn yet.
	const std::vector<uint8_t> frame1_row = row({red, green, green, clear});
	std::vector<uint8_t> frame1 = frame1_row;
	frame1.insert(frame1.end(), frame1_row.begin(), frame1_row.end());
	// Frame 2 is wholly transparent, so both passes expect the pixels of frame 1.
	for (int i = 1; i <= 2; i++) {
		// The tick only moves to the next frame and reports that it did; the texture changes in
		// the update call after it, so the order matters.
		EXPECT_TRUE(gs_image_file3_tick(&image, 150 * 1000000ULL));
		gs_image_file3_update_texture(&image);
		EXPECT_EQ(read_back(base.texture), frame1) << "frame " << i;
	}
	// Two updates give two unmaps. The first frame went in with the creation call and is not
	// counted.
	EXPECT_EQ(backend.kiv_test_count("gs_texture_unmap"), 2u);
	gs_image_file_free(&base);
}

TEST_F(ImageTexture, TextureFromFileHasTheDecodedFormat)
{
	const std::string path = write_temp_image("from-file.png", image_writers::png_rgba(3, 2, still_pixels));
	gs_texture_t *tex = gs_texture_create_from_file(path.c_str());
	ASSERT_NE(tex, nullptr);
	EXPECT_STREQ(backend.kiv_test_last("device_texture_create"), "device_texture_create(3, 2, 3, 1, data, 0)");
	// Byte 15 is the alpha of the fourth pixel, {9, 8, 7, 6}: three pixels of four bytes come
	// before it, then its r, g and b.
	EXPECT_EQ(read_back(tex)[4 * 3 + 3], 6); // straight alpha
	gs_texture_destroy(tex);

	// Capturing starts after the successful load, so the log holds only what the two failing calls
	// write.
	test_support::LogCapture log;
	EXPECT_EQ(gs_texture_create_from_file(test_support::temp_path("absent.png").c_str()), nullptr);
	EXPECT_EQ(gs_texture_create_from_file(nullptr), nullptr);
	// Still one creation, from the good file: neither failing call got as far as making a texture.
	EXPECT_EQ(backend.kiv_test_count("device_texture_create"), 1u);
	EXPECT_TRUE(log.contains(LOG_WARNING, "Failed to open file"));
}

} // namespace
