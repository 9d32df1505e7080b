#pragma once
// The engine's graphics object and what the graphics files share inside kiv: the bound
// back-end table, the thread's current object and the checks every graphics call begins with.

#include <pthread.h>

#include "foundation/base.h"
#include "foundation/darray.h"
#include "graphics/graphics.h"
#include "graphics/gs-backend.h"

struct gs_effect;

// One address per back-end name, in binding order; optional entries may be null.
struct gs_backend_table {
#define GS_TABLE_ENTRY(ret, name, params) ret(*name) params;
	GS_BACKEND_FUNCTIONS(GS_TABLE_ENTRY, GS_TABLE_ENTRY)
#undef GS_TABLE_ENTRY
};

#define GS_IMMEDIATE_CAPACITY 512
#define GS_MAX_TEXCOORD_SETS 16

// One immediate-mode array. In reuse mode it borrows capacity entries of the shared
// immediate buffer's own record and never grows; in new-buffer mode it owns its memory.
struct gs_immediate_array {
	void *array;
	size_t num;
	size_t capacity;
};

struct gs_graphics {
	void *module;
	gs_device_t *device;
	struct gs_backend_table exports;

	DARRAY(struct gs_rect) viewport_stack;

	DARRAY(struct matrix4) matrix_stack;
	size_t cur_matrix;

	struct gs_effect *cur_effect;

	gs_vertbuffer_t *sprite_buffer;
	gs_vertbuffer_t *flipped_sprite_buffer;
	gs_vertbuffer_t *subregion_buffer;

	bool using_immediate;
	struct gs_vertex_data *vbd;
	gs_vertbuffer_t *immediate_vertbuffer;
	struct gs_immediate_array verts;
	struct gs_immediate_array norms;
	struct gs_immediate_array colors;
	struct gs_immediate_array texverts[GS_MAX_TEXCOORD_SETS];

	pthread_mutex_t effect_mutex;
	struct gs_effect *first_effect;

	pthread_mutex_t mutex;
	volatile long ref;

	struct gs_blend_state cur_blend_state;
	DARRAY(struct gs_blend_state) blend_state_stack;

	bool linear_srgb;
};

// The graphics object current on the calling thread, null when none.
extern thread_local struct gs_graphics *gs_current_context;

// Destroys every effect of the graphics object's effect cache, whatever its cached flag,
// and empties the list. Called by gs_destroy with the object current and its device entered.
void gs_effect_cache_free(struct gs_graphics *graphics);

/* The current object's back-end table and device; only after a successful context test. */
static inline const struct gs_backend_table &gs_cur_exports()
{
	return gs_current_context->exports;
}

static inline gs_device_t *gs_cur_device()
{
	return gs_current_context->device;
}

/* True when the calling thread has a current graphics object; otherwise logs the call's
 * "called while not in a graphics context" line at debug level. */
static inline bool gs_context_valid(const char *func)
{
	if (gs_current_context)
		return true;
	blog(LOG_DEBUG, "%s: called while not in a graphics context", func);
	return false;
}

/* The context test, then the null test of one pointer parameter. */
static inline bool gs_context_valid_ptr(const char *func, const void *ptr, const char *name)
{
	return gs_context_valid(func) && !kiv_ptr_invalid(ptr, func, name);
}

/* The context test, then the null tests of two pointer parameters in order. */
static inline bool gs_context_valid_ptr2(const char *func, const void *ptr1, const char *name1, const void *ptr2,
					 const char *name2)
{
	return gs_context_valid_ptr(func, ptr1, name1) && !kiv_ptr_invalid(ptr2, func, name2);
}

/* The context test, then the null tests of three pointer parameters in order. */
static inline bool gs_context_valid_ptr3(const char *func, const void *ptr1, const char *name1, const void *ptr2,
					 const char *name2, const void *ptr3, const char *name3)
{
	return gs_context_valid_ptr2(func, ptr1, name1, ptr2, name2) && !kiv_ptr_invalid(ptr3, func, name3);
}

/* The context test for a call that ignores a null object without logging. */
static inline bool gs_context_valid_silent(const char *func, const void *ptr)
{
	return gs_context_valid(func) && ptr;
}

/* Builds the immediate buffer and the three sprite buffers of a new graphics object, with
 * the object current; false when the back end refuses one. */
bool gs_immediate_buffers_create(struct gs_graphics *graphics);

/* Frees the arrays and record of a new-buffer primitive list left open; nothing otherwise. */
void gs_immediate_list_free(struct gs_graphics *graphics);
