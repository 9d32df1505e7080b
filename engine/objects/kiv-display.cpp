// Displays: native windows the graphics thread repaints every frame through their own swap
// chain, cleared to a background colour and then drawn by their callbacks.

#include "objects/kiv-internal.h"
#include "objects/kiv-video-internal.h"

#include <cmath>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/mutex-guard.h"
#include "graphics/effect.h"
#include "graphics/graphics.h"
#include "graphics/vec4.h"

// Keeps a linked list of window swap chains and repaints them in one pass on the graphics thread.
// Other threads do not touch the swap chain to resize: they leave the wanted size or a colour
// space request under draw_info_mutex, and the next repaint applies it. Draw callbacks have a
// mutex of their own, held while they run. A display is linked as the last step of creation and
// unlinked as the first step of destruction, so the repaint loop does not meet a half-built or
// freed one.
struct kiv_display {
	bool update_color_space;
	bool enabled;
	// Size the swap chain has now; changed by rendering once the resize is done.
	uint32_t cx, cy;
	// Size last asked for; a difference from cx and cy triggers the resize.
	uint32_t next_cx, next_cy;
	// Red is in the lowest byte, then green and blue; the top byte does not affect the result.
	uint32_t background_color;
	gs_swapchain_t *swap;
	pthread_mutex_t draw_callbacks_mutex;
	pthread_mutex_t draw_info_mutex;
	// Set once both mutexes exist, and tells free_display whether to destroy them.
	bool mutexes_valid;
	DARRAY(struct kiv_draw_callback) draw_callbacks;
	// Fill the background with a drawn rectangle instead of a colour clear.
	bool use_clear_workaround;

	struct kiv_display *next;
	// Address of the pointer that leads here, either the list head or the neighbour's next, so
	// unlinking needs no search and no case for the head.
	struct kiv_display **prev_next;
};

namespace {

// The sRGB curve: a straight segment near black and a power curve above it. An input of 0.5 gives
// about 0.214.
float srgb_to_linear(float c)
{
	return c <= 0.04045f ? c / 12.92f : powf((c + 0.055f) / 1.055f, 2.4f);
}

// Enters the graphics context itself, and the display must already be out of the list. Also used
// for a creation that failed halfway, when the swap chain or mutexes may be missing.
void free_display(kiv_display_t *display)
{
	gs_enter_context(kiv->video.graphics);
	if (display->mutexes_valid) {
		pthread_mutex_destroy(&display->draw_callbacks_mutex);
		pthread_mutex_destroy(&display->draw_info_mutex);
	}
	da_free(display->draw_callbacks);
	gs_swapchain_destroy(display->swap);
	gs_leave_context();
	bfree(display);
}

void render_display(kiv_display_t *display)
{
	if (!display || !display->enabled)
		return;

	uint32_t cx, cy;
	bool update_color_space;
	{
		// Requests are copied out so that the resize below does not hold up callers. The flag is
		// cleared in the same locked step, so a request arriving later is kept for the next frame.
		mutex_guard lock(&display->draw_info_mutex);
		cx = display->next_cx;
		cy = display->next_cy;
		update_color_space = display->update_color_space;
		display->update_color_space = false;
	}

	// Has to come first: the resize, colour space and drawing calls below act on the loaded swap
	// chain.
	gs_load_swapchain(display->swap);
	if (cx != display->cx || cy != display->cy) {
		gs_resize(cx, cy);
		display->cx = cx;
		display->cy = cy;
	} else if (update_color_space) {
		gs_update_color_space();
	}

	// Skips this frame's drawing; a resize done above stays applied.
	if (!gs_is_present_ready())
		return;

	gs_begin_scene();

	const uint32_t color = display->background_color;
	struct vec4 clear_color;
	vec4_set(&clear_color, (float)(color & 0xFF) / 255.0f, (float)((color >> 8) & 0xFF) / 255.0f,
		 (float)((color >> 16) & 0xFF) / 255.0f, (float)((color >> 24) & 0xFF) / 255.0f);
	// Targets other than plain sRGB take linear values, so the colour bytes are converted. Alpha
	// is not a light value and is set to 1 below.
	if (gs_get_color_space() != GS_CSPACE_SRGB) {
		clear_color.x = srgb_to_linear(clear_color.x);
		clear_color.y = srgb_to_linear(clear_color.y);
		clear_color.z = srgb_to_linear(clear_color.z);
	}
	clear_color.w = 1.0f;

	uint32_t clear_flags = GS_CLEAR_DEPTH_BIT | GS_CLEAR_STENCIL_BIT;
	if (!display->use_clear_workaround)
		clear_flags |= GS_CLEAR_COLOR_BIT;
	gs_clear(clear_flags, &clear_color, 1.0f, 0);

	gs_enable_depth_test(false);
	gs_set_cull_mode(GS_NEITHER);
	// One unit is one pixel with the origin at the top left, so callbacks can draw in window
	// pixels.
	gs_ortho(0.0f, (float)cx, 0.0f, (float)cy, -100.0f, 100.0f);
	gs_set_viewport(0, 0, (int)cx, (int)cy);

	// Stands in for the colour clear left out above. It relies on the projection and viewport just
	// set and must precede the callbacks, or it would paint over them.
	if (display->use_clear_workaround) {
		gs_effect_t *solid = kiv->video.solid_effect;
		gs_effect_set_vec4(gs_effect_get_param_by_name(solid, "color"), &clear_color);
		while (gs_effect_loop(solid, "Solid"))
			gs_draw_sprite(nullptr, 0, cx, cy);
	}

	{
		// Held during the calls, so once a removal returns the callback is no longer running. A
		// callback must therefore not add or remove callbacks on its own display.
		mutex_guard lock(&display->draw_callbacks_mutex);
		for (size_t i = 0; i < display->draw_callbacks.num; i++) {
			const struct kiv_draw_callback &callback = display->draw_callbacks.array[i];
			callback.draw(callback.param, cx, cy);
		}
	}

	gs_end_scene();
	gs_present();
}

} // namespace

kiv_display_t *kiv_display_create(const struct gs_swap_chain_desc *graphics_data, uint32_t background_color)
{
	if (!kiv || !kiv->video.graphics)
		return nullptr;

	kiv_display_t *display = (kiv_display_t *)bzalloc(sizeof(*display));
	gs_enter_context(kiv->video.graphics);

	display->background_color = background_color;
	display->use_clear_workaround = gs_get_adapter_count() >= 2 && !gs_can_adapter_fast_clear();

	bool success = true;
	// Without window data the display is still created, with no swap chain and a size of zero.
	if (graphics_data) {
		display->swap = gs_swapchain_create(graphics_data);
		if (!display->swap) {
			blog(LOG_ERROR, "kiv_display_init: Failed to create swap chain");
			success = false;
		}
		// Both sizes start equal, so the first repaint does not resize.
		display->cx = display->next_cx = graphics_data->cx;
		display->cy = display->next_cy = graphics_data->cy;
	}

	if (success) {
		if (pthread_mutex_init(&display->draw_callbacks_mutex, nullptr) != 0) {
			blog(LOG_ERROR, "kiv_display_init: Failed to create mutex");
			success = false;
		} else if (pthread_mutex_init(&display->draw_info_mutex, nullptr) != 0) {
			// Destroyed here because mutexes_valid is still false and free_display will skip both.
			pthread_mutex_destroy(&display->draw_callbacks_mutex);
			blog(LOG_ERROR, "kiv_display_init: Failed to create mutex");
			success = false;
		} else {
			display->mutexes_valid = true;
		}
	}

	if (!success) {
		// Left first, since free_display enters the context on its own.
		gs_leave_context();
		free_display(display);
		return nullptr;
	}

	display->enabled = true;
	{
		// Taken inside the graphics context, the same order as in kiv_render_displays; keep it so
		// in new code.
		mutex_guard lock(&kiv->data.displays_mutex);
		display->prev_next = &kiv->data.first_display;
		display->next = kiv->data.first_display;
		kiv->data.first_display = display;
		if (display->next)
			display->next->prev_next = &display->next;
	}
	gs_leave_context();
	return display;
}

void kiv_display_destroy(kiv_display_t *display)
{
	if (!display)
		return;
	{
		// Released before free_display enters the context. Holding it across that call would
		// reverse the lock order used by rendering and could deadlock.
		mutex_guard lock(&kiv->data.displays_mutex);
		if (display->prev_next)
			*display->prev_next = display->next;
		if (display->next)
			display->next->prev_next = display->prev_next;
	}
	free_display(display);
}

void kiv_display_resize(kiv_display_t *display, uint32_t cx, uint32_t cy)
{
	if (!kiv_ptr_valid(display, "kiv_display_resize"))
		return;
	mutex_guard lock(&display->draw_info_mutex);
	display->next_cx = cx;
	display->next_cy = cy;
}

void kiv_display_update_color_space(kiv_display_t *display)
{
	if (!kiv_ptr_valid(display, "kiv_display_update_color_space"))
		return;
	mutex_guard lock(&display->draw_info_mutex);
	display->update_color_space = true;
}

void kiv_display_size(kiv_display_t *display, uint32_t *width, uint32_t *height)
{
	*width = 0;
	*height = 0;
	// The outputs are already zero at this point, so an invalid display reports 0 by 0. The size
	// given is the applied one, which trails a resize until the next repaint.
	if (!kiv_ptr_valid(display, "kiv_display_size"))
		return;
	mutex_guard lock(&display->draw_info_mutex);
	*width = display->cx;
	*height = display->cy;
}

void kiv_display_set_enabled(kiv_display_t *display, bool enable)
{
	if (display)
		display->enabled = enable;
}

bool kiv_display_enabled(kiv_display_t *display)
{
	return display ? display->enabled : false;
}

void kiv_display_set_background_color(kiv_display_t *display, uint32_t color)
{
	if (display)
		display->background_color = color;
}

// Callbacks run in the order added. A pair added twice is called twice and needs two removals.
void kiv_display_add_draw_callback(kiv_display_t *display, void (*draw)(void *param, uint32_t cx, uint32_t cy),
				   void *param)
{
	if (!kiv_ptr_valid(display, "kiv_display_add_draw_callback"))
		return;
	struct kiv_draw_callback entry = {draw, param};
	mutex_guard lock(&display->draw_callbacks_mutex);
	da_push_back(display->draw_callbacks, &entry);
}

void kiv_display_remove_draw_callback(kiv_display_t *display, void (*draw)(void *param, uint32_t cx, uint32_t cy),
				      void *param)
{
	if (!kiv_ptr_valid(display, "kiv_display_remove_draw_callback"))
		return;
	mutex_guard lock(&display->draw_callbacks_mutex);
	for (size_t i = 0; i < display->draw_callbacks.num; i++) {
		if (display->draw_callbacks.array[i].draw == draw && display->draw_callbacks.array[i].param == param) {
			da_erase(display->draw_callbacks, i);
			// Stops at the first match; the erase has shifted the entries behind it.
			return;
		}
	}
}

void kiv_render_displays(void)
{
	gs_enter_context(kiv->video.graphics);
	{
		mutex_guard lock(&kiv->data.displays_mutex);
		for (kiv_display_t *display = kiv->data.first_display; display; display = display->next)
			render_display(display);
	}
	gs_leave_context();
}

// Displays left at shutdown: destroyed while graphics still exist.
int kiv_destroy_all_displays(void)
{
	int count = 0;
	// Destroying a display moves the head to the next one, so the head is read afresh on each
	// pass.
	while (kiv->data.first_display) {
		kiv_display_destroy(kiv->data.first_display);
		count++;
	}
	return count;
}
