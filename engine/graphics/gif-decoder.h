#pragma once
// Decoder of GIF animations held in memory. The caller hands over the whole file once,
// then asks for frames by index; each decoded frame is the full animation screen,
// composited from the frames before it, as 32-bit R, G, B, A pixels in a bitmap the
// caller allocates through its callbacks.
//
// Every read stays inside the data handed over: a damaged or cut-off file yields the
// frames and pixels that are complete and never reads or writes past a buffer.

#include "foundation/c-defs.h"

KIV_C_BEGIN

typedef enum {
	GIF_WORKING = 1,
	GIF_OK = 0,
	GIF_INSUFFICIENT_FRAME_DATA = -1,
	GIF_FRAME_DATA_ERROR = -2,
	GIF_INSUFFICIENT_DATA = -3,
	GIF_DATA_ERROR = -4,
	GIF_INSUFFICIENT_MEMORY = -5,
	GIF_FRAME_NO_DISPLAY = -6,
	GIF_END_OF_FRAME = -7,
} gif_result;

/* How the area of a frame is left before the next frame is drawn. */
enum gif_disposal {
	GIF_DISPOSAL_UNSPECIFIED = 0,
	GIF_DISPOSAL_NONE = 1,
	GIF_DISPOSAL_RESTORE_BG = 2,
	GIF_DISPOSAL_RESTORE_PREVIOUS = 3,
};

/* The caller's bitmaps: width × height pixels of 4 bytes, rows tightly packed. */
typedef void *(*gif_bitmap_cb_create)(int width, int height);
typedef void (*gif_bitmap_cb_destroy)(void *bitmap);
typedef unsigned char *(*gif_bitmap_cb_get_buffer)(void *bitmap);
typedef void (*gif_bitmap_cb_set_opaque)(void *bitmap, bool opaque);
typedef bool (*gif_bitmap_cb_test_opaque)(void *bitmap);
typedef void (*gif_bitmap_cb_modified)(void *bitmap);

typedef struct gif_bitmap_callback_vt {
	gif_bitmap_cb_create bitmap_create;
	gif_bitmap_cb_destroy bitmap_destroy;
	gif_bitmap_cb_get_buffer bitmap_get_buffer;
	/* Optional: told whether a frame left every pixel opaque. */
	gif_bitmap_cb_set_opaque bitmap_set_opaque;
	gif_bitmap_cb_test_opaque bitmap_test_opaque;
	/* Optional: told after each change of the frame image. */
	gif_bitmap_cb_modified bitmap_modified;
} gif_bitmap_callback_vt;

/* One frame as found in the file. */
typedef struct gif_frame {
	bool display;                 /* the frame has image data to draw */
	unsigned int frame_delay;     /* hundredths of a second */
	unsigned int disposal_method; /* enum gif_disposal */
	bool transparency;
	unsigned int transparency_index;
	bool interlaced;
	unsigned int x, y, width, height; /* image rectangle on the screen */
	size_t colour_table_offset;   /* local colour table in the data, 0 for the global one */
	unsigned int colour_table_size; /* entries of the local table, 0 for the global one */
	size_t data_offset;           /* the LZW minimum code size byte */
} gif_frame;

typedef struct gif_animation {
	gif_bitmap_callback_vt bitmap_callbacks;
	const unsigned char *gif_data;
	size_t buffer_size;
	unsigned int width, height;   /* screen size, grown to cover every frame */
	unsigned int frame_count;
	int loop_count;               /* 1 without a looping block; 0 loops endlessly */
	int decoded_frame;            /* frame the frame image shows, -1 for none */
	void *frame_image;            /* caller's bitmap of the decoded frame */
	gif_frame *frames;
	unsigned int frame_holders;
	size_t global_colour_table_offset;
	unsigned int global_colour_table_size;
	/* The decoder's own composition: the frame image is the caller's to change. */
	uint32_t *canvas;
	uint32_t *previous_canvas;
	unsigned char *indices;
	size_t canvas_pixels;
} gif_animation;

/* Zeroes the record and installs the bitmap callbacks. */
KIV_EXPORT void gif_create(gif_animation *gif, const gif_bitmap_callback_vt *callbacks);
/* Reads the screen and finds every frame in data (kept, not copied, until
 * gif_finalise). GIF_OK once at least one frame was found; GIF_INSUFFICIENT_DATA or
 * GIF_DATA_ERROR for a file without a usable header or frame. Never GIF_WORKING: the
 * whole file is read in one call. */
KIV_EXPORT gif_result gif_initialise(gif_animation *gif, size_t size, const unsigned char *data);
/* Decodes frame into the frame image (allocated on first use), composited on the frames
 * before it; frames are replayed from the start as needed, so any order works. A frame
 * whose image data ends early keeps the pixels decoded so far. */
KIV_EXPORT gif_result gif_decode_frame(gif_animation *gif, unsigned int frame);
/* Frees the frame image, the decoder's buffers and the frame list; the data stays the
 * caller's. */
KIV_EXPORT void gif_finalise(gif_animation *gif);

KIV_C_END
