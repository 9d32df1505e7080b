/*
 * Indexes a GIF held in memory and composites its frames on demand. gif_create must run first.
 * gif_initialise then walks the blocks once, recording offsets and rectangles without
 * decompressing anything. gif_decode_frame replays the recorded frames onto one persistent canvas,
 * with draw_frame pulling LZW codes through code_reader into the indices buffer and mapping them
 * through a palette. The offsets are checked during the walk, and the screen is grown to hold each
 * recorded frame, so the drawing code relies on both instead of checking again. gif_finalise
 * releases what was allocated, and the file data must outlive the decoding.
 */
#include "graphics/gif-decoder.h"

#include <string.h>

#include "foundation/bmem.h"

namespace {

// Equals 2 to the power of max_code_size; the tables are sized by it, so the two must change
// together.
constexpr unsigned int max_codes = 4096;
constexpr unsigned int max_code_size = 12;

// Screen sizes that encoders wrote when they meant "the monitor": such a screen says
// nothing about the animation, so it shrinks to the frames instead.
constexpr struct {
	unsigned int width, height;
} monitor_sizes[] = {
	{640, 480}, {640, 512}, {800, 600}, {1024, 768}, {1280, 1024}, {1600, 1200},
};

unsigned int read_le16(const unsigned char *p)
{
	return (unsigned int)p[0] | ((unsigned int)p[1] << 8);
}

// A size reported here is replaced by 1 x 1 in gif_initialise, which the frames then enlarge.
bool screen_size_is_meaningless(unsigned int width, unsigned int height)
{
	if (width == 0 || height == 0 || width > 2048 || height > 2048)
		return true;
	for (const auto &size : monitor_sizes)
		if (width == size.width && height == size.height)
			return true;
	return false;
}

// Skips the data sub-blocks starting at pos. False when the data ends before the
// terminating empty block; pos then equals size.
bool skip_sub_blocks(const unsigned char *data, size_t size, size_t *pos)
{
	while (*pos < size) {
		const size_t length = data[(*pos)++];
		if (length == 0)
			return true;
		// Comparing with the remaining bytes, instead of adding length to *pos, cannot overflow,
		// and *pos is at most size here.
		if (length > size - *pos) {
			*pos = size;
			return false;
		}
		*pos += length;
	}
	return false;
}

// Reads the LSB-first variable-length codes of one frame across its sub-blocks.
class code_reader {
public:
	// pos must be the length byte of the first sub-block, not the minimum code size byte before
	// it.
	code_reader(const unsigned char *data, size_t size, size_t pos) : data_(data), size_(size), pos_(pos) {}

	// The next code of size bits, or -1 once the data or the sub-blocks end.
	int read(unsigned int size)
	{
		while (bits_ < size) {
			const int byte = next_byte();
			if (byte < 0)
				return -1;
			// New bytes go above the bits still waiting. With 9-bit codes the first byte supplies
			// bits 0 to 7, the lowest bit of the second supplies bit 8, and 7 bits stay for the
			// next code. For codes of up to 12 bits at most 11 + 8 = 19 bits are held, so 32 are
			// enough.
			buffer_ |= (uint32_t)byte << bits_;
			bits_ += 8;
		}
		const int code = (int)(buffer_ & ((1u << size) - 1));
		buffer_ >>= size;
		bits_ -= size;
		return code;
	}

private:
	int next_byte()
	{
		// Codes may straddle sub-blocks, so a used-up block leads straight on to the next length
		// byte.
		while (block_left_ == 0) {
			if (ended_ || pos_ >= size_)
				return end();
			block_left_ = data_[pos_++];
			if (block_left_ == 0)
				return end();
		}
		// The length byte may promise more than the data holds.
		if (pos_ >= size_)
			return end();
		block_left_--;
		return data_[pos_++];
	}

	int end()
	{
		// The end is sticky: without it, a further read would take the bytes after the terminating
		// block for another sub-block.
		ended_ = true;
		return -1;
	}

	const unsigned char *data_;
	size_t size_;
	size_t pos_;
	size_t block_left_ = 0;
	uint32_t buffer_ = 0;
	unsigned int bits_ = 0;
	bool ended_ = false;
};

// Each string is stored as the code of its prefix plus its last index. Keeping length and first as
// well lets emit write a string in place from its end, and lets a new entry be made without
// walking the chain.
struct lzw_tables {
	uint16_t prefix[max_codes];
	uint16_t length[max_codes];
	unsigned char suffix[max_codes];
	unsigned char first[max_codes];
};

// Writes the string of code at out[*pos..] (cut at capacity) and advances *pos.
void emit(const lzw_tables &t, unsigned int code, unsigned char *out, size_t capacity, size_t *pos)
{
	const size_t length = t.length[code];
	size_t at = *pos + length;
	// The prefix chain yields the string last index first, so writing runs backwards. With *pos 5,
	// length 3 and capacity 7, position 7 is dropped, 6 and 5 are written, and *pos becomes 7.
	for (unsigned int c = code;; c = t.prefix[c]) {
		at--;
		if (at < capacity)
			out[at] = t.suffix[c];
		if (at == *pos)
			break;
	}
	*pos = *pos + length < capacity ? *pos + length : capacity;
}

// Decodes up to capacity colour indices; returns how many came out. A stream that ends
// early or holds an impossible code yields the indices before that point.
size_t decode_lzw(code_reader &reader, unsigned int min_code_size, unsigned char *out, size_t capacity)
{
	lzw_tables t;
	const unsigned int clear = 1u << min_code_size;
	const unsigned int end_of_information = clear + 1;
	for (unsigned int i = 0; i < clear; i++) {
		t.suffix[i] = t.first[i] = (unsigned char)i;
		t.length[i] = 1;
		t.prefix[i] = 0;
	}

	// Codes start one bit wider than the literals to make room for the clear and end codes. For a
	// minimum of 2, literals are 0 to 3, clear is 4, end is 5, the first free entry is 6 and codes
	// have 3 bits.
	unsigned int code_size = min_code_size + 1;
	unsigned int next = clear + 2;
	int previous = -1;
	size_t pos = 0;
	while (pos < capacity) {
		const int read = reader.read(code_size);
		if (read < 0)
			break;
		const unsigned int code = (unsigned int)read;
		// Old entries need no wiping: lowering next makes them unreachable until they are written
		// again.
		if (code == clear) {
			code_size = min_code_size + 1;
			next = clear + 2;
			previous = -1;
			continue;
		}
		if (code == end_of_information)
			break;
		// With no previous string there is nothing to extend, so the first code must be a literal
		// and adds no entry. This also accepts a stream that does not open with a clear code.
		if (previous < 0) {
			if (code >= clear)
				break;
			emit(t, code, out, capacity, &pos);
			previous = (int)code;
			continue;
		}

		// A code one past the table is the previous string plus its own first colour.
		const unsigned int prev = (unsigned int)previous;
		if (code > next || (code == next && next == max_codes))
			break;
		// The entry is added before emit because code may be that very entry. Once the table is
		// full, decoding goes on with the existing entries until a clear code.
		if (next < max_codes) {
			t.prefix[next] = (uint16_t)prev;
			t.suffix[next] = code < next ? t.first[code] : t.first[prev];
			t.first[next] = t.first[prev];
			t.length[next] = (uint16_t)(t.length[prev] + 1);
			next++;
		}
		emit(t, code, out, capacity, &pos);
		// The width grows as soon as the next free entry no longer fits: starting with 3 bits and
		// next at 6, two additions bring next to 8 and codes become 4 bits wide. At 12 bits it
		// stays put.
		if (next == (1u << code_size) && code_size < max_code_size)
			code_size++;
		previous = (int)code;
	}
	return pos;
}

// Row of the frame that the k-th decoded row lands on: interlaced frames come in four
// passes (every 8th row from 0, every 8th from 4, every 4th from 2, every 2nd from 1).
unsigned int interlaced_row(unsigned int k, unsigned int height)
{
	static const unsigned int starts[4] = {0, 4, 2, 1};
	static const unsigned int steps[4] = {8, 8, 4, 2};
	for (int pass = 0; pass < 4; pass++) {
		if (starts[pass] >= height)
			continue;
		// Rounds up to count a partly filled last step. For height 10 the passes hold 2, 1, 2 and
		// 5 rows, so k = 3 skips the first two passes and lands on row 2.
		const unsigned int rows = (height - starts[pass] + steps[pass] - 1) / steps[pass];
		if (k < rows)
			return starts[pass] + k * steps[pass];
		k -= rows;
	}
	return height;
}

// Zero is transparent black. Only the frame's own rectangle is cleared, which lies inside the
// canvas because gif_initialise grew the screen to cover it.
void clear_rect(gif_animation *gif, const gif_frame &f)
{
	for (unsigned int row = 0; row < f.height; row++) {
		uint32_t *line = gif->canvas + (size_t)(f.y + row) * gif->width + f.x;
		memset(line, 0, (size_t)f.width * 4);
	}
}

gif_result draw_frame(gif_animation *gif, const gif_frame &f)
{
	// A zero width must not reach the divisions by f.width below.
	if (!f.display)
		return GIF_OK;
	const unsigned char *data = gif->gif_data;
	const unsigned int min_code_size = data[f.data_offset];
	// Codes begin at min_code_size + 1 bits and may not exceed 12; a minimum of 12 would also put
	// the clear code at 4096, past the tables.
	if (min_code_size < 1 || min_code_size > max_code_size - 1)
		return GIF_FRAME_DATA_ERROR;

	uint32_t palette[256];
	size_t table_offset = f.colour_table_offset;
	unsigned int table_size = f.colour_table_size;
	// Offset 0 can stand for "no local table" because the file header occupies it. With no global
	// table either, the size is 0 and the whole palette is black.
	if (!table_offset) {
		table_offset = gif->global_colour_table_offset;
		table_size = gif->global_colour_table_size;
	}
	for (unsigned int i = 0; i < 256; i++) {
		if (i < table_size) {
			const unsigned char *rgb = data + table_offset + i * 3;
			palette[i] = (uint32_t)rgb[0] | ((uint32_t)rgb[1] << 8) | ((uint32_t)rgb[2] << 16) | 0xFF000000u;
		} else {
			palette[i] = 0xFF000000u; // an index past the table draws opaque black
		}
	}
	const bool has_transparency = f.transparency;
	const unsigned int transparent = f.transparency_index;

	code_reader reader(data, gif->buffer_size, f.data_offset + 1);
	// Never exceeds canvas_pixels, the size of indices, since the frame fits within the screen.
	const size_t capacity = (size_t)f.width * f.height;
	const size_t decoded = decode_lzw(reader, min_code_size, gif->indices, capacity);

	// A short stream leaves a partial last row: 25 indices at width 10 give 2 full rows and a tail
	// of 5. When all rows are complete, the f.height test ends the loop before the empty tail row.
	const unsigned int rows = (unsigned int)(decoded / f.width);
	const unsigned int tail = (unsigned int)(decoded % f.width);
	for (unsigned int k = 0; k <= rows && k < f.height; k++) {
		const unsigned int columns = k < rows ? f.width : tail;
		const unsigned int row = f.interlaced ? interlaced_row(k, f.height) : k;
		const unsigned char *src = gif->indices + (size_t)k * f.width;
		uint32_t *dst = gif->canvas + (size_t)(f.y + row) * gif->width + f.x;
		if (has_transparency) {
			for (unsigned int c = 0; c < columns; c++)
				if (src[c] != transparent)
					dst[c] = palette[src[c]];
		} else {
			for (unsigned int c = 0; c < columns; c++)
				dst[c] = palette[src[c]];
		}
	}
	return GIF_OK;
}

bool allocate_buffers(gif_animation *gif)
{
	// The canvas doubles as the "already allocated" mark. It is set after the bitmap exists, so a
	// failed bitmap_create is tried again on the next call.
	if (gif->canvas)
		return true;
	gif->canvas_pixels = (size_t)gif->width * gif->height;
	gif->frame_image = gif->bitmap_callbacks.bitmap_create((int)gif->width, (int)gif->height);
	if (!gif->frame_image)
		return false;
	gif->canvas = (uint32_t *)bzalloc(gif->canvas_pixels * 4);
	gif->indices = (unsigned char *)bmalloc(gif->canvas_pixels);
	return true;
}

bool add_frame(gif_animation *gif, const gif_frame &frame)
{
	// Capacity goes 8, 16, 32 and so on. Growing may move the list, so pointers into it do not
	// survive an add.
	if (gif->frame_count == gif->frame_holders) {
		const unsigned int holders = gif->frame_holders ? gif->frame_holders * 2 : 8;
		gif->frames = (gif_frame *)brealloc(gif->frames, sizeof(gif_frame) * holders);
		gif->frame_holders = holders;
	}
	gif->frames[gif->frame_count++] = frame;
	return true;
}

} // namespace

void gif_create(gif_animation *gif, const gif_bitmap_callback_vt *callbacks)
{
	// Overwrites pointers without freeing them, so a record in use must go through gif_finalise
	// first.
	memset(gif, 0, sizeof(*gif));
	gif->bitmap_callbacks = *callbacks;
	gif->decoded_frame = -1;
	gif->loop_count = 1;
}

gif_result gif_initialise(gif_animation *gif, size_t size, const unsigned char *data)
{
	// The signature and screen descriptor take 13 bytes, which covers the fixed offsets read
	// below.
	if (!data || size < 13)
		return GIF_INSUFFICIENT_DATA;
	if (memcmp(data, "GIF8", 4) != 0)
		return GIF_DATA_ERROR;

	gif->gif_data = data;
	gif->buffer_size = size;
	gif->frame_count = 0;
	gif->loop_count = 1;
	gif->width = read_le16(data + 6);
	gif->height = read_le16(data + 8);
	if (screen_size_is_meaningless(gif->width, gif->height))
		gif->width = gif->height = 1;

	size_t pos = 13;
	const unsigned int screen_flags = data[10];
	if (screen_flags & 0x80) {
		gif->global_colour_table_size = 2u << (screen_flags & 7);
		gif->global_colour_table_offset = pos;
		if (gif->global_colour_table_size * 3 > size - pos)
			return GIF_INSUFFICIENT_DATA;
		pos += gif->global_colour_table_size * 3;
	}

	// A graphic control block describes the image that follows it, so its values wait here until
	// that image claims them.
	gif_frame pending = {};
	bool zero_sized_frame = false;
	while (pos < size) {
		const unsigned char introducer = data[pos++];
		if (introducer == 0x3B)
			break;
		if (introducer == 0x21) {
			if (pos >= size)
				break;
			const unsigned char label = data[pos++];
			// Fields are read relative to pos without moving it, so skip_sub_blocks can start at
			// the length byte for every extension, recognised or not.
			if (label == 0xF9 && pos + 5 <= size && data[pos] >= 4) {
				const unsigned char flags = data[pos + 1];
				pending.disposal_method = (flags >> 2) & 7;
				pending.transparency = (flags & 1) != 0;
				pending.frame_delay = read_le16(data + pos + 2);
				pending.transparency_index = data[pos + 4];
			} else if (label == 0xFF && pos + 12 <= size && data[pos] == 11 &&
				   (memcmp(data + pos + 1, "NETSCAPE2.0", 11) == 0 ||
				    memcmp(data + pos + 1, "ANIMEXTS1.0", 11) == 0)) {
				const size_t sub = pos + 12;
				if (sub + 4 <= size && data[sub] >= 3 && data[sub + 1] == 1)
					gif->loop_count = (int)read_le16(data + sub + 2);
			}
			if (!skip_sub_blocks(data, size, &pos))
				break;
			continue;
		}
		if (introducer != 0x2C)
			break; // anything else is damage: keep the frames found so far

		if (size - pos < 9)
			break;
		gif_frame frame = pending;
		// Resetting keeps one image's delay, disposal and transparency from leaking into the next.
		pending = gif_frame{};
		frame.x = read_le16(data + pos);
		frame.y = read_le16(data + pos + 2);
		frame.width = read_le16(data + pos + 4);
		frame.height = read_le16(data + pos + 6);
		const unsigned int flags = data[pos + 8];
		frame.interlaced = (flags & 0x40) != 0;
		pos += 9;
		if (flags & 0x80) {
			frame.colour_table_size = 2u << (flags & 7);
			frame.colour_table_offset = pos;
			if (frame.colour_table_size * 3 > size - pos)
				break;
			pos += frame.colour_table_size * 3;
		}
		if (pos >= size)
			break;
		// pos moves on to the first sub-block, while the frame keeps the byte before it.
		frame.data_offset = pos++;
		frame.display = frame.width > 0 && frame.height > 0;
		if (!frame.display)
			zero_sized_frame = true;
		// A 1 x 1 screen with a frame at x 10 and width 100 becomes 110 wide.
		if (frame.x + frame.width > gif->width)
			gif->width = frame.x + frame.width;
		if (frame.y + frame.height > gif->height)
			gif->height = frame.y + frame.height;
		// Added before its data is walked, so a frame that is cut off is still listed.
		add_frame(gif, frame);
		if (!skip_sub_blocks(data, size, &pos))
			break; // a cut-off last frame still shows what it has
	}

	if (gif->frame_count == 0)
		return GIF_INSUFFICIENT_DATA;
	// An empty frame rectangle is no image at all: the file is damaged.
	if (zero_sized_frame)
		return GIF_FRAME_DATA_ERROR;
	return GIF_OK;
}

gif_result gif_decode_frame(gif_animation *gif, unsigned int frame)
{
	if (frame >= gif->frame_count)
		return GIF_FRAME_DATA_ERROR;
	if (!allocate_buffers(gif))
		return GIF_INSUFFICIENT_MEMORY;

	gif_result result = GIF_OK;
	// Asking for the current frame again skips compositing and just refreshes the frame image from
	// the canvas.
	if (gif->decoded_frame != (int)frame) {
		unsigned int start;
		// Moving forward continues from the canvas as it stands; going back starts over. After
		// frame 4, asking for 6 draws 5 and 6, while asking for 2 draws 0 to 2.
		if (gif->decoded_frame >= 0 && (int)frame > gif->decoded_frame) {
			start = (unsigned int)gif->decoded_frame + 1;
		} else {
			start = 0;
			memset(gif->canvas, 0, gif->canvas_pixels * 4);
		}
		for (unsigned int i = start; i <= frame; i++) {
			// Disposal is put off until the next frame is drawn; done earlier, it would erase the
			// frame the caller asked to see.
			if (i > 0) {
				const gif_frame &before = gif->frames[i - 1];
				if (before.disposal_method == GIF_DISPOSAL_RESTORE_BG && before.display)
					clear_rect(gif, before);
				else if (before.disposal_method == GIF_DISPOSAL_RESTORE_PREVIOUS && gif->previous_canvas)
					memcpy(gif->canvas, gif->previous_canvas, gif->canvas_pixels * 4);
			}
			const gif_frame &f = gif->frames[i];
			// The snapshot comes after the previous frame's disposal and before this frame's
			// pixels, which is the state to return to.
			if (f.disposal_method == GIF_DISPOSAL_RESTORE_PREVIOUS) {
				if (!gif->previous_canvas)
					gif->previous_canvas = (uint32_t *)bmalloc(gif->canvas_pixels * 4);
				memcpy(gif->previous_canvas, gif->canvas, gif->canvas_pixels * 4);
			}
			// Each pass overwrites result, so the value returned is that of the requested frame.
			result = draw_frame(gif, f);
		}
		gif->decoded_frame = (int)frame;
	}

	// The frame image is a copy: callers may change it (premultiply it) in place
	// without the next frame being composited on the changed pixels.
	memcpy(gif->bitmap_callbacks.bitmap_get_buffer(gif->frame_image), gif->canvas, gif->canvas_pixels * 4);
	if (gif->bitmap_callbacks.bitmap_modified)
		gif->bitmap_callbacks.bitmap_modified(gif->frame_image);
	return result;
}

void gif_finalise(gif_animation *gif)
{
	if (gif->frame_image)
		gif->bitmap_callbacks.bitmap_destroy(gif->frame_image);
	gif->frame_image = nullptr;
	bfree(gif->canvas);
	bfree(gif->previous_canvas);
	bfree(gif->indices);
	bfree(gif->frames);
	gif->canvas = gif->previous_canvas = nullptr;
	gif->indices = nullptr;
	gif->frames = nullptr;
	// With no frames left, a later gif_decode_frame returns GIF_FRAME_DATA_ERROR before touching a
	// buffer.
	gif->frame_holders = gif->frame_count = 0;
	gif->canvas_pixels = 0;
	gif->decoded_frame = -1;
	gif->gif_data = nullptr;
	gif->buffer_size = 0;
}
