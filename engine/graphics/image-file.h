#pragma once
// Image files: decoding a file into one block of pixels (no graphics context needed),
// the image-file record that turns a file into a texture, and animated GIFs.

#include "foundation/c-defs.h"
#include "graphics/gs-types.h"
#include "graphics/gif-decoder.h"

KIV_C_BEGIN

/* Decodes the image at path with straight alpha. Returns a bmalloc block of height rows
 * of width × 4 bytes (free with bfree) and writes the format and size, or returns null
 * and writes nothing. */
KIV_EXPORT uint8_t *gs_create_texture_file_data(const char *path, enum gs_color_format *format, uint32_t *cx,
						uint32_t *cy);
/* As gs_create_texture_file_data3 without the colour space. */
KIV_EXPORT uint8_t *gs_create_texture_file_data2(const char *path, enum gs_alpha_mode alpha_mode,
						 enum gs_color_format *format, uint32_t *cx, uint32_t *cy);
/* Decodes with FFmpeg, then (JPEG XR files) with WIC, whose results are GS_FMT_RGBA16F
 * rows of width × 8 bytes in scRGB. WIC needs COM initialised on the calling thread.
 * The outputs are written only on success. */
KIV_EXPORT uint8_t *gs_create_texture_file_data3(const char *path, enum gs_alpha_mode alpha_mode,
						 enum gs_color_format *format, uint32_t *cx, uint32_t *cy,
						 enum gs_color_space *space);

/* Applies alpha_mode to count 4-byte pixels whose fourth byte is alpha (RGBA or BGRA). */
KIV_EXPORT void gs_image_apply_alpha_mode(uint8_t *pixels, size_t count, enum gs_alpha_mode alpha_mode);
/* IEEE 754 half-precision bits of value: round to nearest even, above 65504 infinity,
 * NaN 0x7FFF. */
KIV_EXPORT uint16_t gs_float_to_half(float value);
/* One 10-bit-per-channel PQ (Rec. 2020) pixel, red in bits 20-29, to scRGB half floats
 * R, G, B, A (1.0 = 80 nits, alpha 1.0). */
KIV_EXPORT void gs_pq_bgr101010_to_rgba16f(uint32_t pixel, uint16_t rgba[4]);

struct gs_image_file {
	gs_texture_t *texture;
	enum gs_color_format format;
	uint32_t cx;
	uint32_t cy;
	bool is_animated_gif;
	bool frame_updated;
	bool loaded;

	gif_animation gif;
	uint8_t *gif_data;
	uint8_t **animation_frame_cache;
	uint8_t *animation_frame_data;
	uint64_t cur_time;
	int cur_frame;
	int cur_loop;
	int last_decoded_frame;

	uint8_t *texture_data;
	gif_bitmap_callback_vt bitmap_callbacks;
};

struct gs_image_file2 {
	struct gs_image_file image;
	uint64_t mem_usage;
};

struct gs_image_file3 {
	struct gs_image_file2 image2;
	enum gs_alpha_mode alpha_mode;
};

struct gs_image_file4 {
	struct gs_image_file3 image3;
	enum gs_color_space space;
};

typedef struct gs_image_file gs_image_file_t;
typedef struct gs_image_file2 gs_image_file2_t;
typedef struct gs_image_file3 gs_image_file3_t;
typedef struct gs_image_file4 gs_image_file4_t;

/* Loads path into the record (zeroed first; free a loaded record before). GIFs of two or
 * more frames become animations. No graphics context needed. */
KIV_EXPORT void gs_image_file_init(gs_image_file_t *image, const char *path);
/* As gs_image_file_init, adding the memory the image uses to mem_usage. */
KIV_EXPORT void gs_image_file2_init(gs_image_file2_t *image, const char *path);
/* As gs_image_file2_init with an alpha mode, stored in the record. */
KIV_EXPORT void gs_image_file3_init(gs_image_file3_t *image, const char *path, enum gs_alpha_mode alpha_mode);
/* As gs_image_file3_init, also storing the pixels' colour space. */
KIV_EXPORT void gs_image_file4_init(gs_image_file4_t *image, const char *path, enum gs_alpha_mode alpha_mode);

/* Frees everything and zeroes the record (the texture needs the graphics context); null
 * does nothing. */
KIV_EXPORT void gs_image_file_free(gs_image_file_t *image);

/* Creates the texture of a loaded record (graphics context required). */
KIV_EXPORT void gs_image_file_init_texture(gs_image_file_t *image);

/* Advances an animation by elapsed_ns; true when the shown frame changed. */
KIV_EXPORT bool gs_image_file_tick(gs_image_file_t *image, uint64_t elapsed_ns);
KIV_EXPORT bool gs_image_file2_tick(gs_image_file2_t *image, uint64_t elapsed_ns);
KIV_EXPORT bool gs_image_file3_tick(gs_image_file3_t *image, uint64_t elapsed_ns);
KIV_EXPORT bool gs_image_file4_tick(gs_image_file4_t *image, uint64_t elapsed_ns);

/* Uploads an animation's current frame into its texture (graphics context required). */
KIV_EXPORT void gs_image_file_update_texture(gs_image_file_t *image);
KIV_EXPORT void gs_image_file2_update_texture(gs_image_file2_t *image);
KIV_EXPORT void gs_image_file3_update_texture(gs_image_file3_t *image);
KIV_EXPORT void gs_image_file4_update_texture(gs_image_file4_t *image);

/* A one-level texture of the decoded image at path (straight alpha), or null. Needs the
 * graphics context. */
KIV_EXPORT gs_texture_t *gs_texture_create_from_file(const char *path);

KIV_C_END
