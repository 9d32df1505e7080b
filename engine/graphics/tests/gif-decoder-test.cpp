// The GIF decoder on its own: composition of frames (disposal, transparency, interlace,
// local colour tables), screen size rules, loop counts, and damaged data that must stay
// inside its buffers. Frames are compared pixel by pixel with a plain model of the
// composition, and with FFmpeg's own GIF decoder.

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "fixtures/images/gif-bitmaps.h"
#include "fixtures/images/image-writers.h"
#include "foundation/bmem.h"
#include "graphics/gif-decoder.h"
#include "graphics/image-file.h"
#include "test-support.h"

namespace {

using image_writers::bytes;
using image_writers::gif_frame_spec;
using image_writers::rgba;

// The data at the very end of readable memory: one byte read past it faults. One region
// serves every copy (the test files are small), since mapping pages under Wine is slow.
class guarded_copy {
public:
	// Aligns the data with the end of the region, so that data_[size_] is the first byte of the
	// inaccessible page. The region is reserved on first use and shared: a new copy overwrites the
	// one before, so two copies must not be in use at the same time.
	explicit guarded_copy(const bytes &data)
	{
		static uint8_t *const region_end = reserve();
		if (data.size() > region_bytes)
			ADD_FAILURE() << "test file of " << data.size() << " bytes is larger than the guarded region";
		// ADD_FAILURE does not stop the constructor, so the size is capped to keep memcpy inside
		// the region's 65536 bytes.
		size_ = data.size() < region_bytes ? data.size() : region_bytes;
		data_ = region_end - size_;
		memcpy(data_, data.data(), size_);
	}
	const uint8_t *data() const { return data_; }
	size_t size() const { return size_; }

private:
	static constexpr size_t page = 4096;
	static constexpr size_t region_bytes = 16 * page;

	// Commits 17 pages, closes the last one and returns its address, which is the end of the
	// usable 16. The region is kept until the process ends, since the static pointer in the
	// constructor goes on using it.
	static uint8_t *reserve()
	{
		uint8_t *base = (uint8_t *)VirtualAlloc(nullptr, region_bytes + page, MEM_RESERVE | MEM_COMMIT,
							PAGE_READWRITE);
		// VirtualProtect fails without a place to store the previous protection, though the value
		// is not used here.
		DWORD old;
		VirtualProtect(base + region_bytes, page, PAGE_NOACCESS, &old);
		return base + region_bytes;
	}

	uint8_t *data_;
	size_t size_;
};

// The composition as the format describes it, written out plainly.
std::vector<std::vector<rgba>> composite(uint32_t width, uint32_t height, const std::vector<rgba> &global,
					 const std::vector<gif_frame_spec> &frames)
{
	std::vector<std::vector<rgba>> out;
	// The canvas starts fully transparent. saved holds the canvas from just before a frame of
	// disposal 3 was drawn.
	std::vector<rgba> canvas(width * height, rgba{0, 0, 0, 0}), saved;
	for (size_t i = 0; i < frames.size(); i++) {
		// A frame's disposal is carried out when the next frame begins, so the picture stored for
		// a frame still shows that frame. Disposal 2 clears its rectangle, 3 brings back the saved
		// canvas, and other values leave everything in place.
		if (i > 0) {
			const gif_frame_spec &before = frames[i - 1];
			if (before.disposal == 2)
				for (uint32_t y = 0; y < before.height; y++)
					for (uint32_t x = 0; x < before.width; x++)
						canvas[(before.y + y) * width + before.x + x] = {0, 0, 0, 0};
			if (before.disposal == 3)
				canvas = saved;
		}
		const gif_frame_spec &f = frames[i];
		// Taken after the previous frame's disposal and before this frame's pixels, which is the
		// state that the next round restores.
		if (f.disposal == 3)
			saved = canvas;
		const std::vector<rgba> &table = f.local_table.empty() ? global : f.local_table;
		for (uint32_t y = 0; y < f.height; y++)
			for (uint32_t x = 0; x < f.width; x++) {
				const uint8_t index = f.indices[y * f.width + x];
				// The index is widened to int, so a transparent value of -1 matches no index, not
				// even 255.
				if ((int)index == f.transparent)
					continue;
				// Frames must lie inside the canvas, as nothing is clipped here. On a canvas 11
				// wide, pixel (2, 3) of a frame at (1, 1) lands at (1 + 3) * 11 + 1 + 2 = 47.
				canvas[(f.y + y) * width + f.x + x] = table[index];
			}
		out.push_back(canvas);
	}
	return out;
}

// The indices stay below colours, which therefore must not exceed the size of the table the frame
// uses. With 4 colours and seed 1, pixel (2, 1) gives 14 + 3 + 1 + 2 = 20, so index 0.
std::vector<uint8_t> pattern(uint32_t width, uint32_t height, int colours, int seed)
{
	std::vector<uint8_t> indices;
	for (uint32_t y = 0; y < height; y++)
		for (uint32_t x = 0; x < width; x++)
			indices.push_back((uint8_t)((x * 7 + y * 3 + seed + (x * y) % 5) % colours));
	return indices;
}

const std::vector<rgba> global_table = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 255, 255}};
// Shares no colour with global_table, so a frame drawn with the wrong table differs in every
// pixel.
const std::vector<rgba> local_table = {{255, 255, 0, 255}, {0, 255, 255, 255}, {255, 0, 255, 255}, {9, 9, 9, 255}};
constexpr uint32_t screen_width = 11, screen_height = 9;

// Five frames that exercise every way a frame meets the one before it.
std::vector<gif_frame_spec> layered_frames()
{
	std::vector<gif_frame_spec> frames(5);
	// The last three values are the delay, the disposal and the transparent index, with -1 for
	// none.
	frames[0] = {0, 0, screen_width, screen_height, pattern(screen_width, screen_height, 4, 0), {}, 10, 1, -1};
	frames[1] = {1, 1, 5, 4, pattern(5, 4, 4, 1), {}, 10, 2, 3}; // white is transparent; then cleared
	frames[2] = {2, 0, 6, 5, pattern(6, 5, 4, 2), local_table, 10, 3, -1}; // then restored away
	// Covers the whole screen with index 0 transparent, so its gaps show what is left after frame
	// 1 was cleared and frame 2 restored. A mistake in either disposal can show up here.
	frames[3] = {0, 0, screen_width, screen_height, pattern(screen_width, screen_height, 4, 3), {}, 10, 0, 0};
	// Nine rows give each of the four GIF interlace passes something to do: rows 0 and 8, then 4,
	// then 2 and 6, then the odd rows.
	frames[3].interlaced = true;
	frames[4] = {7, 5, 4, 4, pattern(4, 4, 4, 4), {}, 0, 0, -1};
	frames[4].graphic_control = false;
	return frames;
}

// Copies the image, four bytes per pixel in the order red, green, blue, alpha and without row
// padding, so the result outlasts the next decode.
std::vector<rgba> frame_pixels(const gif_animation &gif)
{
	const uint8_t *p = (const uint8_t *)gif.frame_image;
	std::vector<rgba> pixels;
	for (size_t i = 0; i < (size_t)gif.width * gif.height; i++, p += 4)
		pixels.push_back({p[0], p[1], p[2], p[3]});
	return pixels;
}

// A failed ASSERT leaves just this helper, not the calling test, so one wrong image gives one
// message and the test goes on. Channels are cast to int because uint8_t would print as a
// character.
void expect_same_pixels(const std::vector<rgba> &got, const std::vector<rgba> &want, uint32_t width,
			const std::string &what)
{
	ASSERT_EQ(got.size(), want.size()) << what;
	for (size_t i = 0; i < got.size(); i++)
		ASSERT_TRUE(got[i] == want[i]) << what << ": pixel " << i % width << "," << i / width << " is "
					       << (int)got[i].r << "," << (int)got[i].g << "," << (int)got[i].b
					       << "," << (int)got[i].a << ", expected " << (int)want[i].r << ","
					       << (int)want[i].g << "," << (int)want[i].b << "," << (int)want[i].a;
}

// Ties a decoder to the bytes it reads. gif_decode_frame is given no data, so data_ has to stay in
// place as long as gif does. Since guarded_copy shares one region, a decoder must be gone before
// the next is built.
class decoder {
public:
	explicit decoder(const bytes &file) : data_(file)
	{
		gif_create(&gif, &gif_bitmaps::callbacks);
		// data_ is ready here although it is declared last, because members are initialised before
		// the constructor body runs. The result is kept, not asserted, so that tests of broken
		// files can examine it; gif_finalise runs after a failure too.
		result = gif_initialise(&gif, data_.size(), data_.data());
	}
	~decoder() { gif_finalise(&gif); }
	gif_animation gif;
	gif_result result;

private:
	guarded_copy data_;
};

TEST(GifDecoder, FramesAreCompositedInAnyOrder)
{
	const std::vector<gif_frame_spec> frames = layered_frames();
	const auto expected = composite(screen_width, screen_height, global_table, frames);
	decoder d(image_writers::gif(screen_width, screen_height, global_table, 0, frames));
	ASSERT_EQ(d.result, GIF_OK);
	ASSERT_EQ(d.gif.frame_count, 5u);
	ASSERT_EQ(d.gif.width, screen_width);
	ASSERT_EQ(d.gif.height, screen_height);
	EXPECT_EQ(d.gif.frames[1].disposal_method, 2u);
	EXPECT_EQ(d.gif.frames[4].frame_delay, 0u);

	// One decoder serves all three orders, so each starts from the state the last one left. The
	// second begins by repeating frame 4 and then steps backwards; the third jumps from frame 0 to
	// 2, past a frame that still affects the canvas.
	const unsigned int orders[][5] = {{0, 1, 2, 3, 4}, {4, 3, 2, 1, 0}, {2, 0, 4, 1, 3}};
	for (const auto &order : orders) {
		for (unsigned int frame : order) {
			ASSERT_EQ(gif_decode_frame(&d.gif, frame), GIF_OK);
			expect_same_pixels(frame_pixels(d.gif), expected[frame], screen_width,
					   "frame " + std::to_string(frame));
		}
	}
	// Valid frames are 0 to 4, so 5 is the first number out of range.
	EXPECT_EQ(gif_decode_frame(&d.gif, 5), GIF_FRAME_DATA_ERROR);
}

TEST(GifDecoder, FrameImageChangedByTheCallerDoesNotLeakIntoTheNextFrame)
{
	const std::vector<gif_frame_spec> frames = layered_frames();
	const auto expected = composite(screen_width, screen_height, global_table, frames);
	decoder d(image_writers::gif(screen_width, screen_height, global_table, 0, frames));
	ASSERT_EQ(gif_decode_frame(&d.gif, 0), GIF_OK);
	// Frame 1 covers just 5 by 4 pixels of the 11 by 9 screen. The pixels around it must come from
	// frame 0, so a decoder that built on the overwritten image would leave 0x55 there.
	memset(d.gif.frame_image, 0x55, (size_t)screen_width * screen_height * 4);
	ASSERT_EQ(gif_decode_frame(&d.gif, 1), GIF_OK);
	expect_same_pixels(frame_pixels(d.gif), expected[1], screen_width, "frame 1");
}

TEST(GifDecoder, LoopCountComesFromTheLoopingBlock)
{
	const std::vector<gif_frame_spec> frames(2, gif_frame_spec{0, 0, 2, 2, {0, 1, 1, 0}});
	// The written -1 must read back as 1 while a written 0 stays 0, which keeps the two apart.
	// 65535 is the largest count the block's 16-bit field can hold.
	const struct {
		int written;
		int loop_count;
	} cases[] = {{-1, 1}, {0, 0}, {2, 2}, {65535, 65535}};
	for (const auto &c : cases) {
		decoder d(image_writers::gif(2, 2, global_table, c.written, frames));
		ASSERT_EQ(d.result, GIF_OK);
		EXPECT_EQ(d.gif.loop_count, c.loop_count) << "written " << c.written;
	}
}

// The first pair is written to the file, the second is the size the decoder must report.
struct screen_case {
	uint32_t width, height;
	uint32_t expected_width, expected_height;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// screen_case. Without it, a failing case would be printed as raw bytes.
void PrintTo(const screen_case &c, std::ostream *os)
{
	*os << c.width << "x" << c.height;
}

class GifScreen : public testing::TestWithParam<screen_case> {};

TEST_P(GifScreen, MeaninglessScreensShrinkThenGrowToCoverEveryFrame)
{
	const screen_case &c = GetParam();
	std::vector<gif_frame_spec> frames(2);
	// The frames reach 2 + 5 = 7 across and 4 + 2 = 6 down, which is where the 7 by 6 in the cases
	// below comes from.
	frames[0] = {2, 1, 5, 3, pattern(5, 3, 4, 0)};
	frames[1] = {0, 4, 3, 2, pattern(3, 2, 4, 1)};
	decoder d(image_writers::gif(c.width, c.height, global_table, 0, frames));
	ASSERT_EQ(d.result, GIF_OK);
	EXPECT_EQ(d.gif.width, c.expected_width);
	EXPECT_EQ(d.gif.height, c.expected_height);
	// The row length follows from the final width, so a wrong width would show as shifted pixels,
	// not just as a wrong number.
	ASSERT_EQ(gif_decode_frame(&d.gif, 1), GIF_OK);
	const auto expected = composite(c.expected_width, c.expected_height, global_table, frames);
	expect_same_pixels(frame_pixels(d.gif), expected[1], c.expected_width, "frame 1");
}

// A zero side, a side above 2048 or one of the listed display sizes is dropped, leaving 7 by 6.
// Other sizes are kept and grown per side: 2048 by 3 becomes 2048 by 6, and 6 by 5 becomes 7 by 6.
// 640 by 481 shows that the display sizes must match exactly.
INSTANTIATE_TEST_SUITE_P(Gif, GifScreen,
			 testing::Values(screen_case{0, 0, 7, 6}, screen_case{0, 50, 7, 6}, screen_case{3000, 10, 7, 6},
					 screen_case{10, 2049, 7, 6}, screen_case{640, 480, 7, 6},
					 screen_case{640, 512, 7, 6}, screen_case{800, 600, 7, 6},
					 screen_case{1024, 768, 7, 6}, screen_case{1280, 1024, 7, 6},
					 screen_case{1600, 1200, 7, 6}, screen_case{20, 10, 20, 10},
					 screen_case{640, 481, 640, 481}, screen_case{2048, 3, 2048, 6},
					 screen_case{6, 5, 7, 6}));

TEST(GifDecoder, AgreesWithFfmpegOnAFullPaletteFrame)
{
	// Enough varied pixels to fill the code table several times over.
	std::vector<rgba> table;
	// Red equals the index, so all 256 colours differ and a wrong index cannot pass unnoticed. The
	// third channel wraps at 8 bits: entry 100 has 700 - 512 = 188.
	for (int i = 0; i < 256; i++)
		table.push_back({(uint8_t)i, (uint8_t)(255 - i), (uint8_t)(i * 7), 255});
	const uint32_t width = 301, height = 97;
	std::vector<uint8_t> indices;
	uint32_t state = 12345;
	for (uint32_t i = 0; i < width * height; i++) {
		// Unsigned arithmetic wraps, so the sequence is the same on every run.
		state = state * 1103515245 + 12345;
		// Every third pixel is noise and the others change once in 200 pixels, up to 29196 / 200 =
		// 145, so the value fits a byte.
		indices.push_back((uint8_t)(i % 3 == 0 ? (state >> 16) : i / 200));
	}
	const bytes file = image_writers::gif(width, height, table, -1, {gif_frame_spec{0, 0, width, height, indices}});
	const std::string path = test_support::temp_path("full-palette.gif");
	test_support::write_file_bytes(path, file);

	gs_color_format format;
	uint32_t cx = 0, cy = 0;
	uint8_t *ffmpeg = gs_create_texture_file_data(path.c_str(), &format, &cx, &cy);
	ASSERT_NE(ffmpeg, nullptr);
	ASSERT_EQ(cx, width);
	ASSERT_EQ(cy, height);
	ASSERT_EQ(format, GS_FMT_BGRA);

	decoder d(file);
	ASSERT_EQ(d.result, GIF_OK);
	ASSERT_EQ(gif_decode_frame(&d.gif, 0), GIF_OK);
	const uint8_t *ours = (const uint8_t *)d.gif.frame_image;
	// Both images are checked against the table and not against each other, so a failure tells
	// which decoder is wrong. The loader's data is BGRA, hence its swapped offsets for red and
	// blue.
	for (uint32_t i = 0; i < width * height; i++) {
		const rgba want = table[indices[i]];
		ASSERT_EQ(ours[i * 4 + 0], want.r) << i;
		ASSERT_EQ(ours[i * 4 + 1], want.g) << i;
		ASSERT_EQ(ours[i * 4 + 2], want.b) << i;
		ASSERT_EQ(ours[i * 4 + 3], 255) << i;
		ASSERT_EQ(ffmpeg[i * 4 + 2], want.r) << i;
		ASSERT_EQ(ffmpeg[i * 4 + 1], want.g) << i;
		ASSERT_EQ(ffmpeg[i * 4 + 0], want.b) << i;
	}
	bfree(ffmpeg);
}

TEST(GifDecoder, EveryTruncationStaysInsideTheData)
{
	const std::vector<gif_frame_spec> frames = layered_frames();
	const bytes file = image_writers::gif(screen_width, screen_height, global_table, 0, frames);
	const auto expected = composite(screen_width, screen_height, global_table, frames);
	// Runs up to and including the full size; that last round is the one whose pixels are
	// compared.
	for (size_t length = 0; length <= file.size(); length++) {
		decoder d(file.substr(0, length));
		if (d.result != GIF_OK) {
			// Anything other than GIF_OK has to be a negative error code.
			EXPECT_LT(d.result, 0);
			continue;
		}
		ASSERT_GE(d.gif.frame_count, 1u);
		ASSERT_LE(d.gif.frame_count, 5u);
		// Results are ignored, because a cut may fall inside a frame's data. What counts is that
		// no read reaches the inaccessible page. In the full file the loop ends on frame 4, the
		// one compared below.
		for (unsigned int i = 0; i < d.gif.frame_count; i++)
			gif_decode_frame(&d.gif, i);
		// Whole frames before the cut come out as they should.
		if (length == file.size())
			expect_same_pixels(frame_pixels(d.gif), expected[4], screen_width, "last frame");
	}
}

TEST(GifDecoder, DamagedBytesStayInsideTheData)
{
	const bytes file = image_writers::gif(screen_width, screen_height, global_table, 0, layered_frames());
	// Zero, a block introducer and all ones: sizes, offsets, flags and codes at their edges.
	const char values[] = {'\x00', '\x2C', '\xFF'};
	// The baseline for the check after each round. The decoder lives in an inner block so that its
	// destructor has run before the count is compared.
	const long allocations = bnum_allocs();
	// Starts behind the six bytes of signature and version.
	for (size_t pos = 6; pos < file.size(); pos++) {
		for (char value : values) {
			bytes damaged = file;
			damaged[pos] = value;
			SCOPED_TRACE("byte " + std::to_string(pos) + " set to " + std::to_string((unsigned char)value));
			{
				decoder d(damaged);
				// Refused, or a screen that covers frames whose data lie inside the file.
				if (d.result != GIF_OK) {
					EXPECT_LT(d.result, 0);
				} else {
					ASSERT_GE(d.gif.frame_count, 1u);
					for (unsigned int i = 0; i < d.gif.frame_count; i++) {
						const gif_frame &f = d.gif.frames[i];
						// The sum is made in size_t, so a large offset plus a large width cannot
						// wrap and look small.
						EXPECT_LE((size_t)f.x + f.width, d.gif.width) << "frame " << i;
						EXPECT_LE((size_t)f.y + f.height, d.gif.height) << "frame " << i;
						EXPECT_LT(f.data_offset, damaged.size()) << "frame " << i;
						EXPECT_LE(f.colour_table_offset + 3 * (size_t)f.colour_table_size, damaged.size())
							<< "frame " << i;
					}
				}
				// Damage can turn image data into a frame of any size up to 65535 × 65535;
				// the image-file loader refuses screens above 4096 before decoding, so here
				// too. Each frame then decodes, or is refused with an error.
				const bool decodable = d.result == GIF_OK && d.gif.width <= 4096 && d.gif.height <= 4096;
				for (unsigned int i = 0; decodable && i < d.gif.frame_count; i++) {
					// Goes from the last frame to the first, so the decoder is asked for a late
					// frame before the earlier ones have been requested.
					const unsigned int frame = d.gif.frame_count - 1 - i;
					const gif_result r = gif_decode_frame(&d.gif, frame);
					// Errors are negative, so this accepts success or an error but no positive
					// state.
					EXPECT_LE(r, GIF_OK) << "frame " << frame;
					if (r == GIF_OK)
						EXPECT_EQ(d.gif.decoded_frame, (int)frame);
				}
			}
			EXPECT_EQ(bnum_allocs(), allocations) << "allocations left by the decoder";
		}
	}
}

TEST(GifDecoder, BadHeadersAndEmptyFramesFail)
{
	// The offsets below rely on this layout: 13 bytes of header and screen descriptor, then four
	// colours of 3 bytes each, 12 in all.
	const bytes good = image_writers::gif(2, 2, global_table, 0, {gif_frame_spec{0, 0, 2, 2, {0, 1, 2, 3}}});
	// Each temporary decoder is destroyed at the end of its statement, so the next can reuse the
	// shared region.
	EXPECT_EQ(decoder(bytes()).result, GIF_INSUFFICIENT_DATA);
	EXPECT_EQ(decoder(good.substr(0, 12)).result, GIF_INSUFFICIENT_DATA);
	EXPECT_EQ(decoder("PNG" + good.substr(3)).result, GIF_DATA_ERROR);
	// Header and colour table, then the trailer: no frame.
	EXPECT_EQ(decoder(good.substr(0, 13 + 12) + "\x3B").result, GIF_INSUFFICIENT_DATA);
	// A frame of no pixels is damage, never a zero-sized buffer.
	EXPECT_EQ(decoder(image_writers::gif(4, 4, global_table, 0, {gif_frame_spec{0, 0, 0, 3, {}}})).result,
		  GIF_FRAME_DATA_ERROR);
}

TEST(GifDecoder, FrameWithoutUsableCodesKeepsTheCanvas)
{
	std::vector<gif_frame_spec> frames = {gif_frame_spec{0, 0, 3, 2, {0, 1, 2, 3, 0, 1}},
					      gif_frame_spec{0, 0, 3, 2, {2, 2, 2, 2, 2, 2}}};
	bytes file = image_writers::gif(3, 2, global_table, 0, frames);
	const auto expected = composite(3, 2, global_table, frames);
	// The second frame's graphic control block, image descriptor, minimum code size, first
	// sub-block length and first data byte.
	const bytes control("\x21\xF9\x04", 3);
	// Searching from one byte past the first match finds the second frame's block.
	const size_t second = file.find(control, file.find(control) + 1);
	ASSERT_NE(second, bytes::npos);
	// The graphic control block takes 8 bytes and the image descriptor 10. The minimum code size
	// follows directly, as these frames have no local colour table.
	const size_t code_size = second + 8 + 10;
	bytes bad_size = file;
	// GIF codes are at most 12 bits wide, and a minimum code size of 12 would need 13 from the
	// start.
	bad_size[code_size] = 12;
	{
		decoder d(bad_size);
		ASSERT_EQ(d.result, GIF_OK);
		EXPECT_EQ(gif_decode_frame(&d.gif, 1), GIF_FRAME_DATA_ERROR);
		// Although the decode reports an error, the canvas must still hold frame 0.
		expect_same_pixels(frame_pixels(d.gif), expected[0], 3, "frame 1 drawn from nothing");
	}
	// Its first code is not a colour: nothing of it is drawn, and nothing breaks.
	bytes bad_code = file;
	// Skips the code size and the sub-block length. With a minimum code size of 2, codes start
	// three bits wide, so 0xFF yields 7 first, above the clear code 4 and the end code 5. Unlike
	// the bad size, this must still return GIF_OK.
	bad_code[code_size + 2] = (char)0xFF;
	{
		decoder d(bad_code);
		ASSERT_EQ(d.result, GIF_OK);
		EXPECT_EQ(gif_decode_frame(&d.gif, 1), GIF_OK);
	}
}

} // namespace
