// The test device: identity, context, swap chains, targets, fixed-function state and draws.
// State is kept so the engine can read it back; every call is recorded.

#include "test-internal.h"

namespace {

// Emulates a graphics device by keeping its state in plain fields of gs_device. Apart from
// device_create and device_enter_context, a function given a device logs its arguments, checks
// that the calling thread owns the context, and then reads, stores or ignores the value. The
// engine must enter the context first, or the calls are counted as outside it. Bound objects are
// held as plain pointers without ownership, and device_draw hands the bound state to
// test_record_draw for a snapshot.
const char *text_bool(bool value)
{
	return value ? "true" : "false";
}

} // namespace

/* ---- identity ---- */

const char *device_get_name(void)
{
	test_record("device_get_name");
	// Any type other than OpenGL gets the Direct3D name, so an unusual value set by a test still
	// yields a usable string. No device is passed in, hence no context check.
	return g_switches.device_type == GS_DEVICE_OPENGL ? "Test OpenGL" : "Test Direct3D 11";
}

int device_get_type(void)
{
	test_record("device_get_type");
	return g_switches.device_type;
}

const char *device_preprocessor_name(void)
{
	test_record("device_preprocessor_name");
	// Uses the same test as device_get_name, so the name and the macro cannot disagree for a given
	// device type.
	return g_switches.device_type == GS_DEVICE_OPENGL ? "_OPENGL" : "_D3D11";
}

/* ---- device life ---- */

int device_create(gs_device_t **device, uint32_t adapter)
{
	// Logged before the result switch is looked at, so refused attempts appear in the log as well.
	test_record("device_create", "%u", adapter);
	// The configured code is returned as it is and *device is not written. Unlike a failure from
	// kiv_test_fail_next, this lasts until the switch is changed or reset.
	if (g_switches.create_result != GS_RESULT_OK)
		return g_switches.create_result;
	// The new device has owner_thread 0, so it belongs to no thread until device_enter_context is
	// called.
	gs_device_t *created = new gs_device;
	created->adapter = adapter;
	*device = created;
	return GS_RESULT_OK;
}

void device_destroy(gs_device_t *device)
{
	test_record("device_destroy", "%s", test_handle(device).c_str());
	// Must run before the delete because it reads owner_thread. Destroying a device does not
	// destroy the objects bound to it; those remain in the live count until released themselves.
	test_check_context(device);
	delete device;
}

void device_enter_context(gs_device_t *device)
{
	test_record("device_enter_context", "%s", test_handle(device).c_str());
	test_count_enter(true);
	// Ownership is just the latest entering thread: there is no waiting and no nesting depth, so
	// after two enters a single leave already clears it.
	device->owner_thread = GetCurrentThreadId();
}

void device_leave_context(gs_device_t *device)
{
	test_record("device_leave_context", "%s", test_handle(device).c_str());
	// Checked while the owner is still set; after the assignment below, even a correct leave would
	// be counted as outside the context.
	test_check_context(device);
	test_count_enter(false);
	device->owner_thread = 0;
}

void *device_get_device_obj(gs_device_t *device)
{
	test_record("device_get_device_obj");
	test_check_context(device);
	// The device stands in for the native object, so callers get a stable non-null pointer that
	// they can only compare or pass on.
	return device;
}

gs_swapchain_t *device_swapchain_create(gs_device_t *device, const struct gs_swap_chain_desc *desc)
{
	// desc is read here without a test, so it must not be null. The line is written even when the
	// creation is then told to fail.
	test_record("device_swapchain_create", "%s, %u, %u, %u, %d, %d, %u", test_handle(desc->hwnd).c_str(), desc->cx,
		    desc->cy, desc->num_backbuffers, desc->format, desc->zsformat, desc->adapter);
	test_check_context(device);
	if (test_should_fail("device_swapchain_create"))
		return nullptr;
	gs_swap_chain *swapchain = new gs_swap_chain(device);
	// The description is copied, so the caller's structure may go away. The new swap chain is not
	// current until device_load_swapchain binds it.
	swapchain->desc = *desc;
	return swapchain;
}

void device_resize(gs_device_t *device, uint32_t cx, uint32_t cy)
{
	test_record("device_resize", "%u, %u", cx, cy);
	test_check_context(device);
	// Only the loaded swap chain changes size; with none loaded the call leaves just its log line.
	// After a resize to 640 by 480, device_get_size reports those numbers.
	if (device->swapchain) {
		device->swapchain->desc.cx = cx;
		device->swapchain->desc.cy = cy;
	}
}

enum gs_color_space device_get_color_space(gs_device_t *device)
{
	test_record("device_get_color_space");
	test_check_context(device);
	// Starts as sRGB and changes only through device_set_render_target_with_color_space; the plain
	// and cube variants leave the previous value in place.
	return device->color_space;
}

void device_update_color_space(gs_device_t *device)
{
	test_record("device_update_color_space");
	test_check_context(device);
}

void device_get_size(const gs_device_t *device, uint32_t *cx, uint32_t *cy)
{
	test_record("device_get_size");
	// Both outputs are always written, with 0 when no swap chain is loaded, so cx and cy must be
	// valid pointers.
	test_check_context(device);
	*cx = device->swapchain ? device->swapchain->desc.cx : 0;
	*cy = device->swapchain ? device->swapchain->desc.cy : 0;
}

uint32_t device_get_width(const gs_device_t *device)
{
	test_record("device_get_width");
	test_check_context(device);
	return device->swapchain ? device->swapchain->desc.cx : 0;
}

uint32_t device_get_height(const gs_device_t *device)
{
	test_record("device_get_height");
	test_check_context(device);
	return device->swapchain ? device->swapchain->desc.cy : 0;
}

/* ---- binding and targets ---- */

void device_load_vertexbuffer(gs_device_t *device, gs_vertbuffer_t *vertbuffer)
{
	test_record("device_load_vertexbuffer", "%s", test_handle(vertbuffer).c_str());
	test_check_context(device);
	// Null unbinds. The buffer has to stay alive while bound, because test_record_draw reads its
	// vertex data at draw time.
	device->vertex_buffer = vertbuffer;
}

void device_load_indexbuffer(gs_device_t *device, gs_indexbuffer_t *indexbuffer)
{
	test_record("device_load_indexbuffer", "%s", test_handle(indexbuffer).c_str());
	test_check_context(device);
	device->index_buffer = indexbuffer;
}

void device_load_texture(gs_device_t *device, gs_texture_t *tex, int unit)
{
	test_record("device_load_texture", "%s, %d", test_handle(tex).c_str(), unit);
	test_check_context(device);
	// The table has 8 slots, so unit 7 is the last one stored. Unit 8 or -1 is logged but changes
	// nothing, which keeps the write inside the array.
	if (unit >= 0 && unit < 8)
		device->textures[unit] = tex;
}

void device_load_samplerstate(gs_device_t *device, gs_samplerstate_t *samplerstate, int unit)
{
	test_record("device_load_samplerstate", "%s, %d", test_handle(samplerstate).c_str(), unit);
	test_check_context(device);
	// Same bounds as for textures, but samplers are not copied into draw records; the log line is
	// where a test can see them.
	if (unit >= 0 && unit < 8)
		device->samplers[unit] = samplerstate;
}

void device_load_vertexshader(gs_device_t *device, gs_shader_t *vertshader)
{
	test_record("device_load_vertexshader", "%s", test_handle(vertshader).c_str());
	test_check_context(device);
	device->vertex_shader = vertshader;
}

void device_load_pixelshader(gs_device_t *device, gs_shader_t *pixelshader)
{
	test_record("device_load_pixelshader", "%s", test_handle(pixelshader).c_str());
	test_check_context(device);
	device->pixel_shader = pixelshader;
}

void device_load_default_samplerstate(gs_device_t *device, bool b_3d, int unit)
{
	test_record("device_load_default_samplerstate", "%s, %d", text_bool(b_3d), unit);
	// No sampler object is created and the slot keeps what was bound before.
	test_check_context(device);
}

gs_shader_t *device_get_vertex_shader(const gs_device_t *device)
{
	test_record("device_get_vertex_shader");
	test_check_context(device);
	return device->vertex_shader;
}

gs_shader_t *device_get_pixel_shader(const gs_device_t *device)
{
	test_record("device_get_pixel_shader");
	test_check_context(device);
	return device->pixel_shader;
}

gs_texture_t *device_get_render_target(const gs_device_t *device)
{
	test_record("device_get_render_target");
	test_check_context(device);
	return device->render_target;
}

gs_zstencil_t *device_get_zstencil_target(const gs_device_t *device)
{
	test_record("device_get_zstencil_target");
	test_check_context(device);
	return device->zstencil;
}

void device_set_render_target(gs_device_t *device, gs_texture_t *tex, gs_zstencil_t *zstencil)
{
	test_record("device_set_render_target", "%s, %s", test_handle(tex).c_str(), test_handle(zstencil).c_str());
	test_check_context(device);
	// Colour and depth targets are replaced together, so passing null for one unbinds it. The
	// colour space is kept from the earlier call.
	device->render_target = tex;
	device->zstencil = zstencil;
}

void device_set_render_target_with_color_space(gs_device_t *device, gs_texture_t *tex, gs_zstencil_t *zstencil,
					       enum gs_color_space space)
{
	test_record("device_set_render_target_with_color_space", "%s, %s, %d", test_handle(tex).c_str(),
		    test_handle(zstencil).c_str(), space);
	test_check_context(device);
	device->render_target = tex;
	device->zstencil = zstencil;
	// The colour space is stored with the targets so that a following draw record shows the pair
	// that was in force.
	device->color_space = space;
}

void device_set_cube_render_target(gs_device_t *device, gs_texture_t *cubetex, int side, gs_zstencil_t *zstencil)
{
	test_record("device_set_cube_render_target", "%s, %d, %s", test_handle(cubetex).c_str(), side,
		    test_handle(zstencil).c_str());
	test_check_context(device);
	device->render_target = cubetex;
	// The side is kept apart from the target, and binding an ordinary texture later does not reset
	// it.
	device->cube_side = side;
	device->zstencil = zstencil;
}

void device_enable_framebuffer_srgb(gs_device_t *device, bool enable)
{
	test_record("device_enable_framebuffer_srgb", "%s", text_bool(enable));
	test_check_context(device);
	// Only a flag for device_framebuffer_srgb_enabled to return; it does not alter how colours are
	// written here.
	device->framebuffer_srgb = enable;
}

bool device_framebuffer_srgb_enabled(gs_device_t *device)
{
	test_record("device_framebuffer_srgb_enabled");
	test_check_context(device);
	return device->framebuffer_srgb;
}

/* ---- frame and draw ---- */

void device_begin_frame(gs_device_t *device)
{
	test_record("device_begin_frame");
	test_check_context(device);
}

void device_begin_scene(gs_device_t *device)
{
	test_record("device_begin_scene");
	test_check_context(device);
}

void device_draw(gs_device_t *device, enum gs_draw_mode draw_mode, uint32_t start_vert, uint32_t num_verts)
{
	test_record("device_draw", "%d, %u, %u", draw_mode, start_vert, num_verts);
	test_check_context(device);
	// Taken after the log line and regardless of the logging switch, so with logging off there can
	// be more draws than device_draw lines.
	test_record_draw(device, draw_mode, start_vert, num_verts);
}

void device_end_scene(gs_device_t *device)
{
	test_record("device_end_scene");
	test_check_context(device);
}

void device_load_swapchain(gs_device_t *device, gs_swapchain_t *swapchain)
{
	test_record("device_load_swapchain", "%s", test_handle(swapchain).c_str());
	test_check_context(device);
	// This pointer is what the size queries and device_resize work on. Loading null makes the
	// reported size 0 by 0.
	device->swapchain = swapchain;
}

void device_clear(gs_device_t *device, uint32_t clear_flags, const struct vec4 *color, float depth, uint8_t stencil)
{
	// A null colour is logged as four zeros, so the line always has seven values. The %g format
	// drops trailing zeros: 1.0 appears as 1 and 0.25 as 0.25.
	test_record("device_clear", "%u, %g, %g, %g, %g, %g, %u", clear_flags, color ? color->x : 0.0f,
		    color ? color->y : 0.0f, color ? color->z : 0.0f, color ? color->w : 0.0f, depth, stencil);
	test_check_context(device);
	// Pixels change only when the colour bit is set, a colour is given and a texture is bound.
	// Clearing with just a swap chain loaded leaves only the log line, as do the depth and stencil
	// values.
	if ((clear_flags & GS_CLEAR_COLOR_BIT) && color && device->render_target)
		test_fill(device->render_target, color);
}

bool device_is_present_ready(gs_device_t *device)
{
	test_record("device_is_present_ready");
	test_check_context(device);
	// Never makes the engine wait for a frame.
	return true;
}

void device_present(gs_device_t *device)
{
	test_record("device_present");
	test_check_context(device);
}

void device_flush(gs_device_t *device)
{
	test_record("device_flush");
	test_check_context(device);
}

/* ---- fixed-function state ---- */

void device_set_cull_mode(gs_device_t *device, enum gs_cull_mode mode)
{
	test_record("device_set_cull_mode", "%d", mode);
	test_check_context(device);
	// Stored for device_get_cull_mode; a fresh device reports GS_BACK.
	device->cull_mode = mode;
}

enum gs_cull_mode device_get_cull_mode(const gs_device_t *device)
{
	test_record("device_get_cull_mode");
	test_check_context(device);
	return device->cull_mode;
}

void device_enable_blending(gs_device_t *device, bool enable)
{
	test_record("device_enable_blending", "%s", text_bool(enable));
	test_check_context(device);
	// Only the flag changes, so the blend factors and operation survive switching blending off and
	// on.
	device->blend.enabled = enable;
}

void device_enable_depth_test(gs_device_t *device, bool enable)
{
	test_record("device_enable_depth_test", "%s", text_bool(enable));
	// Depth and stencil settings have no field in gs_device; the log is their only trace.
	test_check_context(device);
}

void device_enable_stencil_test(gs_device_t *device, bool enable)
{
	test_record("device_enable_stencil_test", "%s", text_bool(enable));
	test_check_context(device);
}

void device_enable_stencil_write(gs_device_t *device, bool enable)
{
	test_record("device_enable_stencil_write", "%s", text_bool(enable));
	test_check_context(device);
}

void device_enable_color(gs_device_t *device, bool red, bool green, bool blue, bool alpha)
{
	test_record("device_enable_color", "%s, %s, %s, %s", text_bool(red), text_bool(green), text_bool(blue),
		    text_bool(alpha));
	test_check_context(device);
}

void device_blend_function(gs_device_t *device, enum gs_blend_type src, enum gs_blend_type dest)
{
	test_record("device_blend_function", "%d, %d", src, dest);
	test_check_context(device);
	// One pair of factors serves both colour and alpha, so this overwrites whatever
	// device_blend_function_separate set for alpha.
	device->blend.src_c = device->blend.src_a = src;
	device->blend.dest_c = device->blend.dest_a = dest;
}

void device_blend_function_separate(gs_device_t *device, enum gs_blend_type src_c, enum gs_blend_type dest_c,
				    enum gs_blend_type src_a, enum gs_blend_type dest_a)
{
	test_record("device_blend_function_separate", "%d, %d, %d, %d", src_c, dest_c, src_a, dest_a);
	test_check_context(device);
	device->blend.src_c = src_c;
	device->blend.dest_c = dest_c;
	device->blend.src_a = src_a;
	device->blend.dest_a = dest_a;
}

void device_blend_op(gs_device_t *device, enum gs_blend_op_type op)
{
	test_record("device_blend_op", "%d", op);
	test_check_context(device);
	device->blend.op = op;
}

void device_depth_function(gs_device_t *device, enum gs_depth_test test)
{
	test_record("device_depth_function", "%d", test);
	test_check_context(device);
}

void device_stencil_function(gs_device_t *device, enum gs_stencil_side side, enum gs_depth_test test)
{
	test_record("device_stencil_function", "%d, %d", side, test);
	test_check_context(device);
}

void device_stencil_op(gs_device_t *device, enum gs_stencil_side side, enum gs_stencil_op_type fail,
		       enum gs_stencil_op_type zfail, enum gs_stencil_op_type zpass)
{
	test_record("device_stencil_op", "%d, %d, %d, %d", side, fail, zfail, zpass);
	test_check_context(device);
}

void device_set_viewport(gs_device_t *device, int x, int y, int width, int height)
{
	test_record("device_set_viewport", "%d, %d, %d, %d", x, y, width, height);
	test_check_context(device);
	// Kept for device_get_viewport and copied into each draw record, so a test can tell which
	// viewport a particular draw used.
	device->viewport = {x, y, width, height};
}

void device_get_viewport(const gs_device_t *device, struct gs_rect *rect)
{
	test_record("device_get_viewport");
	test_check_context(device);
	*rect = device->viewport;
}

void device_set_scissor_rect(gs_device_t *device, const struct gs_rect *rect)
{
	// Null is a valid argument meaning no scissoring, and it needs its own log form because there
	// are no fields to print.
	if (rect)
		test_record("device_set_scissor_rect", "%d, %d, %d, %d", rect->x, rect->y, rect->cx, rect->cy);
	else
		test_record("device_set_scissor_rect", "null");
	test_check_context(device);
	// Null turns scissoring off but leaves the last rectangle stored, so scissor means something
	// only while scissor_on is true.
	device->scissor_on = rect != nullptr;
	if (rect)
		device->scissor = *rect;
}

namespace {

// Shared by both projection kinds: 1 for orthographic, 2 for frustum, and 0 remains until either
// is set. The bounds are stored as given, in parameter order, and no matrix is built, so a draw
// record shows exactly the numbers passed in.
void set_projection(gs_device_t *device, int kind, float left, float right, float top, float bottom, float znear,
		    float zfar)
{
	device->projection.kind = kind;
	const float values[6] = {left, right, top, bottom, znear, zfar};
	for (int i = 0; i < 6; i++)
		device->projection.values[i] = values[i];
}

} // namespace

void device_ortho(gs_device_t *device, float left, float right, float top, float bottom, float znear, float zfar)
{
	test_record("device_ortho", "%g, %g, %g, %g, %g, %g", left, right, top, bottom, znear, zfar);
	test_check_context(device);
	set_projection(device, 1, left, right, top, bottom, znear, zfar);
}

void device_frustum(gs_device_t *device, float left, float right, float top, float bottom, float znear, float zfar)
{
	test_record("device_frustum", "%g, %g, %g, %g, %g, %g", left, right, top, bottom, znear, zfar);
	test_check_context(device);
	set_projection(device, 2, left, right, top, bottom, znear, zfar);
}

void device_projection_push(gs_device_t *device)
{
	test_record("device_projection_push");
	test_check_context(device);
	// Saves a copy and leaves the current projection in force, so drawing can continue unchanged
	// after a push.
	device->projection_stack.push_back(device->projection);
}

void device_projection_pop(gs_device_t *device)
{
	test_record("device_projection_pop");
	test_check_context(device);
	// A pop without a matching push keeps the current projection; calling back() on an empty
	// vector would be undefined.
	if (device->projection_stack.empty())
		return;
	// Copied before the entry is removed, as back() refers to it. Setting ortho, pushing, setting
	// frustum and popping brings kind back from 2 to 1.
	device->projection = device->projection_stack.back();
	device->projection_stack.pop_back();
}

/* ---- monitors and markers ---- */

bool device_is_monitor_hdr(gs_device_t *device, void *monitor)
{
	test_record("device_is_monitor_hdr", "%s", test_handle(monitor).c_str());
	test_check_context(device);
	// The same answer for every monitor, so results do not depend on the display of the machine
	// running the tests.
	return false;
}

void device_debug_marker_begin(gs_device_t *device, const char *markername, const float color[4])
{
	// The name is quoted so that spaces or commas in it stay distinguishable from the separators,
	// and it must not be null. A null colour is logged as zeros.
	test_record("device_debug_marker_begin", "\"%s\", %g, %g, %g, %g", markername, color ? color[0] : 0.0f,
		    color ? color[1] : 0.0f, color ? color[2] : 0.0f, color ? color[3] : 0.0f);
	test_check_context(device);
}

void device_debug_marker_end(gs_device_t *device)
{
	test_record("device_debug_marker_end");
	test_check_context(device);
}

bool device_gdi_texture_available(void)
{
	test_record("device_gdi_texture_available");
	// Fixed, with no switch behind it, so the engine sees GDI textures as available for either
	// device type.
	return true;
}

bool device_shared_texture_available(void)
{
	test_record("device_shared_texture_available");
	return true;
}
