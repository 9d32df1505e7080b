// Creation and destruction of the graphics object, binding of the back end, and the rules
// by which threads enter and leave its context.

#include "graphics/graphics-internal.h"

#include "foundation/atomic.h"
#include "foundation/bmem.h"
#include "foundation/os-module.h"

// Builds and tears down a graphics object and decides which thread may use it. Creation loads the
// module, fills the function table, creates the device and prepares the engine's buffers and blend
// defaults; once the object exists, a failing step hands it to gs_destroy. This thread-local
// pointer names the object the thread is using, while the object's mutex keeps other threads out
// and its counter tracks nesting. The first enter locks and the last leave unlocks, so enters and
// leaves have to be paired on the same thread.
thread_local struct gs_graphics *gs_current_context = nullptr;

namespace {

// Looks up one symbol and returns null when it is missing. Only a required name clears complete,
// and nothing here sets it back to true, so one miss marks the whole binding as failed.
void *bind_function(void *module, const char *module_name, const char *name, bool required, bool *complete)
{
	void *address = os_dlsym(module, name);
	if (!address && required) {
		blog(LOG_ERROR, "Could not load function '%s' from module '%s'", name, module_name);
		*complete = false;
	}
	return address;
}

// Resolves every name in table order, so that one load reports every missing function.
bool bind_backend(struct gs_graphics *graphics, const char *module_name)
{
	bool complete = true;
// The table field and the exported symbol share one spelling, since the name is both the member
// and the text looked up. The cast relies on the listed signature matching the module's function.
#define GS_BIND_REQUIRED(ret, name, params)                                                                 \
	graphics->exports.name =                                                                           \
		reinterpret_cast<ret(*) params>(bind_function(graphics->module, module_name, #name, true, &complete));
#define GS_BIND_OPTIONAL(ret, name, params)                                                                 \
	graphics->exports.name =                                                                           \
		reinterpret_cast<ret(*) params>(bind_function(graphics->module, module_name, #name, false, &complete));
	GS_BACKEND_FUNCTIONS(GS_BIND_REQUIRED, GS_BIND_OPTIONAL)
#undef GS_BIND_REQUIRED
#undef GS_BIND_OPTIONAL
	return complete;
}

// Sets the default factors and operation on the device and writes the same values into the record,
// so that the first push or reset compares against real settings.
void init_blend_state(struct gs_graphics *graphics)
{
	graphics->exports.device_blend_function_separate(graphics->device, GS_BLEND_SRCALPHA, GS_BLEND_INVSRCALPHA,
							 GS_BLEND_ONE, GS_BLEND_INVSRCALPHA);
	graphics->exports.device_blend_op(graphics->device, GS_BLEND_OP_ADD);
	graphics->cur_blend_state.enabled = true;
	graphics->cur_blend_state.src_c = GS_BLEND_SRCALPHA;
	graphics->cur_blend_state.dest_c = GS_BLEND_INVSRCALPHA;
	graphics->cur_blend_state.src_a = GS_BLEND_ONE;
	graphics->cur_blend_state.dest_a = GS_BLEND_INVSRCALPHA;
	graphics->cur_blend_state.op = GS_BLEND_OP_ADD;
}

// Each leave drops one nesting level, so an object entered three times takes three passes before
// the pointer becomes null.
void leave_every_context()
{
	while (gs_current_context)
		gs_leave_context();
}

} // namespace

// Writes *pgraphics only on full success; on failure the caller's pointer keeps its old value.
int gs_create(gs_graphics_t **pgraphics, const char *module, uint32_t adapter)
{
	if (kiv_ptr_invalid(pgraphics, "gs_create", "graphics") || kiv_ptr_invalid(module, "gs_create", "module"))
		return GS_RESULT_FAILED;

	// Creation makes the new object current and clears the pointer at the end; a context
	// held from before would stay locked with no way left to release it.
	leave_every_context();

	// Zeroed memory gives a null device and a nesting count of 0, which the cleanup and the first
	// enter depend on.
	struct gs_graphics *graphics = static_cast<struct gs_graphics *>(bzalloc(sizeof(struct gs_graphics)));
	// Static-initialiser state first, so that destroying a half-built object is safe.
	graphics->mutex = PTHREAD_MUTEX_INITIALIZER;
	graphics->effect_mutex = PTHREAD_MUTEX_INITIALIZER;

	graphics->module = os_dlopen(module);
	if (!graphics->module) {
		gs_destroy(graphics);
		return GS_RESULT_NO_MODULE;
	}
	if (!bind_backend(graphics, module)) {
		gs_destroy(graphics);
		return GS_RESULT_FAILED;
	}

	const int result = graphics->exports.device_create(&graphics->device, adapter);
	if (result != GS_RESULT_OK) {
		// A null device makes gs_destroy skip its device section after a failed creation.
		graphics->device = nullptr;
		gs_destroy(graphics);
		return result;
	}

	// Gives the matrix stack its base entry, so there is a current matrix from the start.
	struct matrix4 *top = da_push_back_new(graphics->matrix_stack);
	matrix4_identity(top);

	// Enters by hand instead of through gs_enter_context: the mutexes are initialised only below,
	// and the count has to stay 0.
	graphics->exports.device_enter_context(graphics->device);
	gs_current_context = graphics;

	bool ready = gs_immediate_buffers_create(graphics);
	ready = ready && pthread_mutex_init(&graphics->mutex, nullptr) == 0;
	ready = ready && pthread_mutex_init(&graphics->effect_mutex, nullptr) == 0;
	if (ready)
		init_blend_state(graphics);

	// Left before the failure branch as well, because gs_destroy enters the device again itself.
	graphics->exports.device_leave_context(graphics->device);
	gs_current_context = nullptr;

	if (!ready) {
		gs_destroy(graphics);
		return GS_RESULT_FAILED;
	}
	*pgraphics = graphics;
	return GS_RESULT_OK;
}

// Frees in reverse order of dependence: device objects first, then the device, then the module
// that holds their code.
void gs_destroy(gs_graphics_t *graphics)
{
	if (kiv_ptr_invalid(graphics, "gs_destroy", "graphics"))
		return;

	// Also releases this object's mutex if the thread held it; a locked mutex must not be
	// destroyed.
	leave_every_context();

	if (graphics->device) {
		// Made current without locking, so no other thread may still be using the object.
		gs_current_context = graphics;
		graphics->exports.device_enter_context(graphics->device);

		gs_effect_cache_free(graphics);
		gs_immediate_list_free(graphics);

		// An entry is null when creation stopped before building that buffer.
		gs_vertbuffer_t *buffers[] = {graphics->subregion_buffer, graphics->flipped_sprite_buffer,
					      graphics->sprite_buffer, graphics->immediate_vertbuffer};
		for (gs_vertbuffer_t *buffer : buffers)
			if (buffer)
				graphics->exports.gs_vertexbuffer_destroy(buffer);

		graphics->exports.device_destroy(graphics->device);
		gs_current_context = nullptr;
	}

	pthread_mutex_destroy(&graphics->mutex);
	pthread_mutex_destroy(&graphics->effect_mutex);
	da_free(graphics->matrix_stack);
	da_free(graphics->viewport_stack);
	da_free(graphics->blend_state_stack);
	os_dlclose(graphics->module);
	bfree(graphics);
}

// Entering twice gives a count of 2 and takes the lock once. Entering another object gives up all
// levels of the old one, and they are not restored later.
void gs_enter_context(gs_graphics_t *graphics)
{
	if (kiv_ptr_invalid(graphics, "gs_enter_context", "graphics"))
		return;

	if (gs_current_context == graphics) {
		os_atomic_inc_long(&graphics->ref);
		return;
	}
	leave_every_context();

	pthread_mutex_lock(&graphics->mutex);
	graphics->exports.device_enter_context(graphics->device);
	gs_current_context = graphics;
	os_atomic_inc_long(&graphics->ref);
}

// With a count of 2, the first call only lowers it to 1; the second reaches 0 and releases the
// object.
void gs_leave_context(void)
{
	if (!gs_context_valid("gs_leave_context"))
		return;

	struct gs_graphics *graphics = gs_current_context;
	if (os_atomic_dec_long(&graphics->ref) == 0) {
		// The device is left while the mutex is still held, so a waiting thread cannot enter it
		// too early.
		graphics->exports.device_leave_context(graphics->device);
		pthread_mutex_unlock(&graphics->mutex);
		gs_current_context = nullptr;
	}
}

gs_graphics_t *gs_get_context(void)
{
	return gs_current_context;
}

// Without the effect runtime no effect is ever cached; the runtime's definition replaces this.
__attribute__((weak)) void gs_effect_cache_free(struct gs_graphics *graphics) {}
