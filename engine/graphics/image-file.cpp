// Image files as textures: loading without a graphics context, animated GIFs decoded on
// demand into a frame cache, and the texture side run inside a graphics context.

#include "graphics/image-file.h"

#include <stdio.h>
#include <string.h>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/os-file.h"
#include "graphics/graphics.h"

namespace {

// Widening both factors to size_t before multiplying keeps large dimensions from overflowing int.
// The 4 bytes per pixel match the GS_FMT_RGBA format that animations are given.
void *bitmap_create(int width, int height)
{
	return bmalloc((size_t)width * (size_t)height * 4);
}

void bitmap_destroy(void *bitmap)
{
	bfree(bitmap);
}

unsigned char *bitmap_get_buffer(void *bitmap)
{
	return (unsigned char *)bitmap;
}

// Opacity is not tracked for these bitmaps: setting it is ignored and testing it gives false.
void bitmap_set_opaque(void *, bool) {}

bool bitmap_test_opaque(void *)
{
	return false;
}

void bitmap_modified(void *) {}

bool has_extension(const char *path, const char *extension)
{
	// The comparison ignores case and only works for extensions of four characters, dot included.
	// A path that is nothing but ".gif" does not match, because something must come before the
	// extension.
	const size_t length = strlen(path);
	return length > 4 && _stricmp(path + length - 4, extension) == 0;
}

// The result points into the decoder's own bitmap, so decoding another frame changes what it
// shows; store_frame copies the pixels for that reason. Null while the decoder has no bitmap.
uint8_t *frame_image(gs_image_file_t *image)
{
	return image->gif.frame_image ? image->gif.bitmap_callbacks.bitmap_get_buffer(image->gif.frame_image)
				      : nullptr;
}

size_t frame_bytes(const gs_image_file_t *image)
{
	return (size_t)image->cx * image->cy * 4;
}

// Frees the parts an animation owns beyond the base record: also after a failed load,
// where the decoder has found frames but the record never became loaded.
void free_animation(gs_image_file_t *image)
{
	// gif_data is left alone here, since gs_image_file_free releases it. Clearing the two pointers
	// keeps a following gs_image_file_free from releasing them again.
	gif_finalise(&image->gif);
	bfree(image->animation_frame_cache);
	bfree(image->animation_frame_data);
	image->animation_frame_cache = nullptr;
	image->animation_frame_data = nullptr;
}

// Fails when the file cannot become an animation; sets *animated when it did.
bool init_animated_gif(gs_image_file_t *image, const char *path, uint64_t *mem_usage, enum gs_alpha_mode alpha_mode,
		       bool *animated)
{
	static const char *const func = "init_animated_gif";
	image->bitmap_callbacks = {bitmap_create,      bitmap_destroy,     bitmap_get_buffer,
				   bitmap_set_opaque, bitmap_test_opaque, bitmap_modified};
	// Created before anything can fail, so gif_finalise in the failure path has an initialised
	// decoder to work on.
	gif_create(&image->gif, &image->bitmap_callbacks);

	FILE *file = os_fopen(path, "rb");
	if (!file) {
		blog(LOG_WARNING, "%s: Failed to open file '%s'", func, path);
		return false;
	}
	os_fseeki64(file, 0, SEEK_END);
	const int64_t size = os_ftelli64(file);
	os_fseeki64(file, 0, SEEK_SET);
	// An empty file holds no GIF and must not become a zero-byte allocation.
	if (size <= 0) {
		blog(LOG_WARNING, "%s: Failed to initialize gif '%s', possible file corruption", func, path);
		fclose(file);
		return false;
	}
	// The block belongs to the record from here on, and the failure returns below leave it for
	// gs_image_file_free. An animation keeps it after loading because later frames are decoded on
	// demand from these bytes.
	image->gif_data = (uint8_t *)bmalloc((size_t)size);
	const bool complete = fread(image->gif_data, 1, (size_t)size, file) == (size_t)size;
	fclose(file);
	if (!complete) {
		blog(LOG_WARNING, "%s: Failed to fully read gif file '%s'.", func, path);
		return false;
	}

	gif_result result;
	// gif_initialise works in stages, and GIF_WORKING means it wants to be called again with the
	// same data. Negative results are errors.
	do {
		result = gif_initialise(&image->gif, (size_t)size, image->gif_data);
	} while (result == GIF_WORKING);
	if (result < 0) {
		blog(LOG_WARNING, "%s: Failed to initialize gif '%s', possible file corruption", func, path);
		return false;
	}

	const unsigned int width = image->gif.width, height = image->gif.height;
	const unsigned int frame_count = image->gif.frame_count;
	if (width > 4096 || height > 4096) {
		blog(LOG_WARNING, "%s: Bad texture dimensions (%dx%d) in '%s'", func, (int)width, (int)height, path);
		return false;
	}
	// Computed in 64 bits so the product itself cannot wrap. A 1920x1080 frame takes 8294400
	// bytes, so 258 frames (2139955200 bytes) stay under the limit of 2147483648 and 259 are
	// refused.
	const uint64_t all_frames_bytes = (uint64_t)width * height * frame_count * 4;
	if (all_frames_bytes >= ((uint64_t)1 << 31)) {
		blog(LOG_WARNING, "%s: Gif '%s' overflowed maximum pointer size", func, path);
		return false;
	}

	// A single frame needs no decoder or cache. Returning true with *animated false sends the
	// caller on to the ordinary still image loader, which reads the file again.
	if (frame_count < 2) {
		image->is_animated_gif = false;
		gif_finalise(&image->gif);
		bfree(image->gif_data);
		image->gif_data = nullptr;
		*animated = false;
		return true;
	}

	image->is_animated_gif = true;
	gif_decode_frame(&image->gif, 0);
	// The cache holds one pointer per frame into the single block animation_frame_data, so slots
	// are not freed one by one. Zeroed memory matters: a null pointer means the frame has not been
	// stored yet.
	const size_t cache_bytes = sizeof(uint8_t *) * frame_count;
	image->animation_frame_cache = (uint8_t **)bzalloc(cache_bytes);
	image->animation_frame_data = (uint8_t *)bzalloc((size_t)all_frames_bytes);
	if (mem_usage)
		*mem_usage += cache_bytes + all_frames_bytes;

	// This pass only reports frames that fail to decode; loading still succeeds and no slot is
	// filled.
	for (unsigned int i = 0; i < frame_count; i++)
		if (gif_decode_frame(&image->gif, i) != GIF_OK)
			blog(LOG_WARNING, "%s: Couldn't decode frame %u of '%s'", func, i, path);

	// The pass above left the decoder on the last frame. Going back to frame 0 makes its bitmap
	// agree with the zeroed cur_frame and last_decoded_frame, and gives gs_image_file_init_texture
	// the right first picture.
	gif_decode_frame(&image->gif, 0);
	image->cx = width;
	image->cy = height;
	image->format = GS_FMT_RGBA;
	if (mem_usage)
		*mem_usage += (uint64_t)size + frame_bytes(image);
	gs_image_apply_alpha_mode(frame_image(image), (size_t)width * height, alpha_mode);
	image->loaded = true;
	*animated = true;
	return true;
}

void image_file_init_internal(gs_image_file_t *image, const char *path, uint64_t *mem_usage,
			      enum gs_alpha_mode alpha_mode, enum gs_color_space *space)
{
	if (!image)
		return;
	memset(image, 0, sizeof(*image));
	if (!path)
		return;

	if (has_extension(path, ".gif")) {
		bool animated = false;
		// The order of the two cleanup calls matters: gs_image_file_free skips the animation parts
		// of a record that is not loaded and then zeroes it, which would lose their pointers.
		if (!init_animated_gif(image, path, mem_usage, alpha_mode, &animated)) {
			free_animation(image);
			gs_image_file_free(image);
			return;
		}
		if (animated)
			return;
	}

	enum gs_color_space pixel_space = GS_CSPACE_SRGB;
	image->texture_data = gs_create_texture_file_data3(path, alpha_mode, &image->format, &image->cx, &image->cy,
							   &pixel_space);
	// Adding before the success check does no harm: a failed load leaves cx and cy at the 0 set by
	// memset, so it adds 0.
	if (mem_usage)
		*mem_usage += (uint64_t)image->cx * image->cy * gs_get_format_bpp(image->format) / 8;
	image->loaded = image->texture_data != nullptr;
	if (!image->loaded) {
		blog(LOG_WARNING, "%s: Failed to load file '%s'", "gs_image_file_init_internal", path);
		gs_image_file_free(image);
		return;
	}
	if (space)
		*space = pixel_space;
}

// Delays are stored in hundredths of a second, each 10000000 ns: 4 gives 40 ms. A delay of 0
// counts as 10, or 100 ms, so the result is above 0 and the loop in image_file_tick_internal makes
// progress.
uint64_t frame_delay_ns(const gs_image_file_t *image, int frame)
{
	const unsigned int hundredths = image->gif.frames[frame].frame_delay;
	return (uint64_t)(hundredths ? hundredths : 10) * 10000000ULL;
}

// Copies the decoder's current frame, with the alpha mode applied, into frame's slot.
void store_frame(gs_image_file_t *image, int frame, enum gs_alpha_mode alpha_mode)
{
	// A filled slot is kept as it is, including the alpha mode it was first stored with.
	if (image->animation_frame_cache[frame])
		return;
	uint8_t *slot = image->animation_frame_data + (size_t)frame * frame_bytes(image);
	uint8_t *pixels = frame_image(image);
	gs_image_apply_alpha_mode(pixels, (size_t)image->cx * image->cy, alpha_mode);
	memcpy(slot, pixels, frame_bytes(image));
	image->animation_frame_cache[frame] = slot;
}

// Makes new_frame current, decoding only if its slot is empty. GIF frames build on earlier ones,
// so the decoder must pass through them in order. With last_decoded_frame 2, frame 5 needs 3 and 4
// first; with 5, frame 2 restarts at 0. A cached frame leaves last_decoded_frame alone, because
// that field follows the decoder's position, not the frame shown.
void decode_new_frame(gs_image_file_t *image, int new_frame, enum gs_alpha_mode alpha_mode)
{
	if (!image->animation_frame_cache[new_frame]) {
		const int last = image->last_decoded_frame;
		// Frames on the way are composited anyway, so they go into the cache too.
		for (int i = new_frame < last ? 0 : last + 1; i < new_frame; i++) {
			if (gif_decode_frame(&image->gif, (unsigned int)i) != GIF_OK)
				return;
			store_frame(image, i, alpha_mode);
			image->last_decoded_frame = i;
		}
		if (gif_decode_frame(&image->gif, (unsigned int)new_frame) == GIF_OK) {
			store_frame(image, new_frame, alpha_mode);
			image->last_decoded_frame = new_frame;
		}
	}
	image->cur_frame = new_frame;
}

bool image_file_tick_internal(gs_image_file_t *image, uint64_t elapsed_ns, enum gs_alpha_mode alpha_mode)
{
	if (!image || !image->is_animated_gif || !image->loaded)
		return false;
	// A loop count of 0 means endless, and so does 0xFFFF or more. Otherwise cur_loop counts
	// finished passes, and once it reaches the count the animation rests on its last frame.
	int loops = image->gif.loop_count;
	if (loops >= 0xFFFF)
		loops = 0;
	if (loops && image->cur_loop >= loops)
		return false;

	const int frame_count = (int)image->gif.frame_count;
	image->cur_time += elapsed_ns;
	if (!loops) {
		// Whole passes of an endless animation end where they started: skip them
		// rather than stepping through every frame of a long pause.
		uint64_t pass = 0;
		for (int i = 0; i < frame_count; i++)
			pass += frame_delay_ns(image, i);
		// With three frames of 100 ms, 1000 ms becomes 1000 - 3 * 300 = 100 ms. Subtracting 1
		// first leaves an exact multiple such as 600 at 300 rather than 0, matching the loop
		// below, which leaves a frame only once its delay is exceeded.
		if (image->cur_time > pass)
			image->cur_time -= (image->cur_time - 1) / pass * pass;
	}

	int new_frame = image->cur_frame;
	// cur_time counts from the start of the current frame. With delays of 100 ms, 250 ms on frame
	// 0 moves to frame 2 and keeps 50 ms for the next tick.
	while (image->cur_time > frame_delay_ns(image, new_frame)) {
		image->cur_time -= frame_delay_ns(image, new_frame);
		if (++new_frame < frame_count)
			continue;
		if (!loops) {
			new_frame = 0;
		} else if (++image->cur_loop < loops) {
			new_frame = 0;
		} else {
			// The last allowed pass is over. With a count of 2, the first end makes cur_loop 1 and
			// restarts; the second makes it 2 and stops here.
			new_frame = frame_count - 1;
			break;
		}
	}

	if (new_frame == image->cur_frame)
		return false;
	decode_new_frame(image, new_frame, alpha_mode);
	return true;
}

void image_file_update_texture_internal(gs_image_file_t *image, enum gs_alpha_mode alpha_mode)
{
	if (!image || !image->is_animated_gif || !image->loaded)
		return;
	// Loading does not store frame 0, so an update before the first change of frame fills its slot
	// here.
	if (!image->animation_frame_cache[image->cur_frame])
		decode_new_frame(image, image->cur_frame, alpha_mode);
	// A frame that cannot be decoded leaves the texture as it is.
	const uint8_t *pixels = image->animation_frame_cache[image->cur_frame];
	if (pixels)
		gs_texture_set_image(image->texture, pixels, image->cx * 4, false);
}

} // namespace

void gs_image_file_init(gs_image_file_t *image, const char *path)
{
	image_file_init_internal(image, path, nullptr, GS_ALPHA_STRAIGHT, nullptr);
}

void gs_image_file2_init(gs_image_file2_t *image, const char *path)
{
	// mem_usage is only added to, so it must start at 0 to give this image's own figure.
	if (image)
		image_file_init_internal(&image->image, path, &image->mem_usage, GS_ALPHA_STRAIGHT, nullptr);
}

void gs_image_file3_init(gs_image_file3_t *image, const char *path, enum gs_alpha_mode alpha_mode)
{
	if (!image)
		return;
	image_file_init_internal(&image->image2.image, path, &image->image2.mem_usage, alpha_mode, nullptr);
	// Stored so that later ticks and updates prepare frames with the same mode as the first one.
	image->alpha_mode = alpha_mode;
}

void gs_image_file4_init(gs_image_file4_t *image, const char *path, enum gs_alpha_mode alpha_mode)
{
	if (!image)
		return;
	image_file_init_internal(&image->image3.image2.image, path, &image->image3.image2.mem_usage, alpha_mode,
				 &image->space);
	image->image3.alpha_mode = alpha_mode;
}

void gs_image_file_free(gs_image_file_t *image)
{
	if (!image)
		return;
	// Only a loaded record can own a texture, since gs_image_file_init_texture refuses others. The
	// final memset also clears loaded, so later ticks and updates return at once.
	if (image->loaded) {
		if (image->is_animated_gif)
			free_animation(image);
		if (image->texture)
			gs_texture_destroy(image->texture);
	}
	bfree(image->texture_data);
	bfree(image->gif_data);
	memset(image, 0, sizeof(*image));
}

// Call this once per load: a second call would overwrite the texture pointer, and a still image
// has already given up its pixels.
void gs_image_file_init_texture(gs_image_file_t *image)
{
	if (!image || !image->loaded)
		return;
	if (image->is_animated_gif) {
		// The decoder's bitmap shows the frame decoded last, which is frame 0 straight after
		// loading. The texture is dynamic because updates replace its contents.
		const uint8_t *pixels = frame_image(image);
		image->texture = gs_texture_create(image->cx, image->cy, image->format, 1, &pixels, GS_TEX_DYNAMIC);
	} else {
		const uint8_t *pixels = image->texture_data;
		image->texture = gs_texture_create(image->cx, image->cy, image->format, 1, &pixels, 0);
		bfree(image->texture_data);
		image->texture_data = nullptr;
	}
}

bool gs_image_file_tick(gs_image_file_t *image, uint64_t elapsed_ns)
{
	return image_file_tick_internal(image, elapsed_ns, GS_ALPHA_STRAIGHT);
}

bool gs_image_file2_tick(gs_image_file2_t *image, uint64_t elapsed_ns)
{
	return image && image_file_tick_internal(&image->image, elapsed_ns, GS_ALPHA_STRAIGHT);
}

bool gs_image_file3_tick(gs_image_file3_t *image, uint64_t elapsed_ns)
{
	return image && image_file_tick_internal(&image->image2.image, elapsed_ns, image->alpha_mode);
}

bool gs_image_file4_tick(gs_image_file4_t *image, uint64_t elapsed_ns)
{
	return image && image_file_tick_internal(&image->image3.image2.image, elapsed_ns, image->image3.alpha_mode);
}

void gs_image_file_update_texture(gs_image_file_t *image)
{
	image_file_update_texture_internal(image, GS_ALPHA_STRAIGHT);
}

void gs_image_file2_update_texture(gs_image_file2_t *image)
{
	if (image)
		image_file_update_texture_internal(&image->image, GS_ALPHA_STRAIGHT);
}

void gs_image_file3_update_texture(gs_image_file3_t *image)
{
	if (image)
		image_file_update_texture_internal(&image->image2.image, image->alpha_mode);
}

void gs_image_file4_update_texture(gs_image_file4_t *image)
{
	if (image)
		image_file_update_texture_internal(&image->image3.image2.image, image->image3.alpha_mode);
}

gs_texture_t *gs_texture_create_from_file(const char *path)
{
	enum gs_color_format format;
	uint32_t cx, cy;
	uint8_t *data = gs_create_texture_file_data(path, &format, &cx, &cy);
	// The format and size are uninitialised until decoding succeeds, so nothing may read them
	// before this check.
	if (!data)
		return nullptr;
	const uint8_t *levels[1] = {data};
	gs_texture_t *texture = gs_texture_create(cx, cy, format, 1, levels, 0);
	bfree(data);
	return texture;
}
