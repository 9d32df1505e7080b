// The test back end's call log, draw records, switches and object count, and the control
// functions tests reach them through.

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <map>

#include "test-internal.h"

// The engine's own export of the same name space; its back-end-named functions would clash
// with ours, so only this one is declared.
extern "C" __declspec(dllimport) void gs_matrix_get(struct matrix4 *dst);

// Keeps the evidence that tests read back: text lines of calls, snapshots of draws, pending
// failures and a few counters. Back-end functions feed it through test_record, test_should_fail,
// test_check_context and test_record_draw, and the exported kiv_test functions configure and query
// it. The log, the draw list and the failure table share one mutex, while the counters are atomics
// updated without it. A test normally starts with kiv_test_reset, sets switches or failures,
// drives the engine, then inspects the results before clearing them.
test_switches g_switches;

namespace {

// The pointers inside draw aim at the four vectors beside it, so they live exactly as long as this
// record and need no freeing by whoever reads them.
struct draw_record {
	struct kiv_test_draw draw = {};
	std::vector<struct vec3> points;
	std::vector<struct vec3> normals;
	std::vector<uint32_t> colors;
	std::vector<float> texcoords;
};

// Calls may come from several threads (one per graphics object in the context tests).
std::mutex g_mutex;
std::vector<std::string> g_calls;
// Owns its records: they are freed only by draws_clear, and growing the list moves pointers, not
// vertex data.
std::vector<draw_record *> g_draws;
// Failures still to be delivered, by function name; an entry that has run down to 0 stays in the
// map and has no effect.
std::map<std::string, int> g_failures;
std::string g_handle_text;
std::atomic<size_t> g_live_objects{0};
std::atomic<size_t> g_outside_context{0};
std::atomic<size_t> g_enters{0};
std::atomic<size_t> g_leaves{0};

// The caller must hold g_mutex. Draws already copied out by kiv_test_get_draw lose their vertex
// pointers here.
void draws_clear()
{
	for (draw_record *record : g_draws)
		delete record;
	g_draws.clear();
}

// The caller must hold g_mutex, because the result points into the log itself.
const char *last_line(const char *function)
{
	const size_t length = strlen(function);
	// Walks from newest to oldest; counting down to 1 and indexing with i - 1 keeps the unsigned
	// counter from wrapping when the log is empty.
	for (size_t i = g_calls.size(); i > 0; i--) {
		const std::string &line = g_calls[i - 1];
		// Requiring the bracket right after the name rejects longer names with the same start:
		// "device_set_render_target" does not match a "device_set_render_target_with_color_space("
		// line.
		if (line.compare(0, length, function) == 0 && line.size() > length && line[length] == '(')
			return line.c_str();
	}
	return nullptr;
}

} // namespace

test_object::test_object(gs_device_t *owner) : device(owner)
{
	// Derived objects are counted through this base. gs_device does not derive from it, so devices
	// are not part of the live count.
	g_live_objects++;
}

test_object::~test_object()
{
	g_live_objects--;
}

namespace {

void record_line(const char *function, const char *args)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	g_calls.push_back(std::string(function) + "(" + args + ")");
}

} // namespace

void test_record(const char *function, const char *format, ...)
{
	// Tested before formatting, so a disabled log costs neither the formatting nor the lock.
	if (!g_switches.logging)
		return;
	char args[1024];
	va_list list;
	va_start(list, format);
	// Arguments longer than 1023 characters are cut off, and the closing bracket is still added by
	// record_line.
	vsnprintf(args, sizeof(args), format, list);
	va_end(list);
	record_line(function, args);
}

void test_record(const char *function)
{
	if (g_switches.logging)
		record_line(function, "");
}

bool test_should_fail(const char *function)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	auto found = g_failures.find(function);
	// A count of 2 makes the next two calls return true and the third false; zero or a negative
	// count never fails.
	if (found == g_failures.end() || found->second <= 0)
		return false;
	found->second--;
	return true;
}

void test_check_context(const gs_device_t *device)
{
	// Leaving a context sets owner_thread to 0, which matches no running thread, so a call after
	// that is counted too. A null device is ignored.
	if (device && device->owner_thread != GetCurrentThreadId())
		g_outside_context++;
}

std::string test_handle(const void *handle)
{
	if (!handle)
		return "null";
	char text[32];
	// The cast to a 64-bit integer gives lower-case hex without padding, whatever the pointer
	// size.
	snprintf(text, sizeof(text), "0x%llx", (unsigned long long)(uintptr_t)handle);
	return text;
}

void test_count_enter(bool enter)
{
	(enter ? g_enters : g_leaves)++;
}

void test_record_draw(gs_device_t *device, enum gs_draw_mode mode, uint32_t start, uint32_t num)
{
	// Filled in before the lock is taken, so copying a large buffer does not hold up other threads
	// that are logging.
	draw_record *record = new draw_record;
	struct kiv_test_draw &draw = record->draw;
	draw.mode = mode;
	draw.start_vert = start;
	draw.num_verts = num;
	draw.vertex_buffer = device->vertex_buffer;
	draw.index_buffer = device->index_buffer;
	draw.vertex_shader = device->vertex_shader;
	draw.pixel_shader = device->pixel_shader;
	for (int i = 0; i < 8; i++)
		draw.textures[i] = device->textures[i];
	draw.render_target = device->render_target;
	draw.zstencil = device->zstencil;
	draw.color_space = device->color_space;
	draw.viewport = device->viewport;
	draw.projection_kind = device->projection.kind;
	memcpy(draw.projection, device->projection.values, sizeof(draw.projection));
	// The matrix comes from the engine's current state, not from the device, so it has to be
	// fetched at the moment of the draw.
	gs_matrix_get(&draw.matrix);

	const struct gs_vertex_data *data = device->vertex_buffer ? device->vertex_buffer->data : nullptr;
	if (data) {
		// The whole buffer is copied, not just the drawn range: drawing 3 vertices from a buffer
		// of 6 stores all 6, so start_vert still indexes correctly.
		const size_t n = data->num;
		draw.buffer_vertices = n;
		if (data->points)
			record->points.assign(data->points, data->points + n);
		if (data->normals)
			record->normals.assign(data->normals, data->normals + n);
		if (data->colors)
			record->colors.assign(data->colors, data->colors + n);
		draw.num_tex = data->num_tex;
		// Only the first texture coordinate set is copied, although num_tex reports them all. Four
		// vertices of width 2 give 8 floats.
		if (data->num_tex && data->tvarray && data->tvarray[0].array) {
			const float *coords = static_cast<const float *>(data->tvarray[0].array);
			draw.texcoord_width = data->tvarray[0].width;
			record->texcoords.assign(coords, coords + n * data->tvarray[0].width);
		}
		// Pointers are taken after the vectors are filled, since assigning could move their
		// storage. A missing attribute shows up as null.
		draw.points = record->points.empty() ? nullptr : record->points.data();
		draw.normals = record->normals.empty() ? nullptr : record->normals.data();
		draw.colors = record->colors.empty() ? nullptr : record->colors.data();
		draw.texcoords = record->texcoords.empty() ? nullptr : record->texcoords.data();
	}

	std::lock_guard<std::mutex> lock(g_mutex);
	g_draws.push_back(record);
}

/* ---- control exports ---- */

KIV_TEST_EXPORT void kiv_test_reset(void)
{
	// The live object count is left alone, because objects made before the reset still exist and
	// will decrement it when destroyed.
	std::lock_guard<std::mutex> lock(g_mutex);
	g_switches = test_switches();
	g_calls.clear();
	draws_clear();
	g_failures.clear();
	g_outside_context = 0;
	g_enters = 0;
	g_leaves = 0;
}

KIV_TEST_EXPORT void kiv_test_set_device_type(int type)
{
	g_switches.device_type = type;
}

KIV_TEST_EXPORT void kiv_test_set_create_result(int result)
{
	g_switches.create_result = result;
}

KIV_TEST_EXPORT void kiv_test_fail_next(const char *function, int count)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	// Replaces any pending count instead of adding to it, so 0 cancels a planned failure.
	g_failures[function] = count;
}

KIV_TEST_EXPORT void kiv_test_set_enum_adapters(bool enumerates)
{
	g_switches.enum_adapters = enumerates;
}

KIV_TEST_EXPORT void kiv_test_set_nv12_available(bool available)
{
	g_switches.nv12_available = available;
}

KIV_TEST_EXPORT void kiv_test_set_rect_textures(bool rect)
{
	g_switches.rect_textures = rect;
}

KIV_TEST_EXPORT void kiv_test_set_logging(bool enabled)
{
	// Affects text lines only; draws, context checks and enter or leave counts go on being
	// recorded.
	g_switches.logging = enabled;
}

KIV_TEST_EXPORT size_t kiv_test_call_count(void)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	return g_calls.size();
}

KIV_TEST_EXPORT const char *kiv_test_call(size_t index)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	// The text belongs to the log, so copy it before another call is recorded or the log is
	// cleared.
	return index < g_calls.size() ? g_calls[index].c_str() : nullptr;
}

KIV_TEST_EXPORT size_t kiv_test_count(const char *function)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	const size_t length = strlen(function);
	size_t count = 0;
	for (const std::string &line : g_calls)
		count += line.compare(0, length, function) == 0 && line.size() > length && line[length] == '(';
	return count;
}

KIV_TEST_EXPORT const char *kiv_test_last(const char *function)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	return last_line(function);
}

KIV_TEST_EXPORT void kiv_test_clear_calls(void)
{
	// Switches, pending failures and counters survive, which lets a test drop its setup noise and
	// keep its configuration.
	std::lock_guard<std::mutex> lock(g_mutex);
	g_calls.clear();
	draws_clear();
}

KIV_TEST_EXPORT const char *kiv_test_handle_text(const void *handle)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	// The text is kept in one shared string so a plain pointer can be returned; the next call
	// overwrites it.
	g_handle_text = test_handle(handle);
	return g_handle_text.c_str();
}

KIV_TEST_EXPORT size_t kiv_test_calls_outside_context(void)
{
	return g_outside_context;
}

KIV_TEST_EXPORT size_t kiv_test_draw_count(void)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	return g_draws.size();
}

KIV_TEST_EXPORT bool kiv_test_get_draw(size_t index, struct kiv_test_draw *draw)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	// On a bad index the caller's structure is left untouched. On success the copy is shallow, and
	// its vertex pointers last until the draws are cleared or reset.
	if (index >= g_draws.size())
		return false;
	*draw = g_draws[index]->draw;
	return true;
}

KIV_TEST_EXPORT size_t kiv_test_live_objects(void)
{
	return g_live_objects;
}

KIV_TEST_EXPORT const char *kiv_test_shader_text(const void *shader)
{
	return shader ? static_cast<const gs_shader *>(shader)->text.c_str() : nullptr;
}

KIV_TEST_EXPORT const void *kiv_test_param_value(const void *param, size_t *size)
{
	const gs_shader_param *p = static_cast<const gs_shader_param *>(param);
	*size = p ? p->value.size() : 0;
	// An empty value yields null with size 0, the same answer as for a null parameter.
	return p && !p->value.empty() ? p->value.data() : nullptr;
}

KIV_TEST_EXPORT void *kiv_test_param_texture(const void *param)
{
	return param ? static_cast<const gs_shader_param *>(param)->texture : nullptr;
}

KIV_TEST_EXPORT void *kiv_test_param_sampler(const void *param)
{
	return param ? static_cast<const gs_shader_param *>(param)->next_sampler : nullptr;
}

KIV_TEST_EXPORT size_t kiv_test_enter_count(void)
{
	return g_enters;
}

KIV_TEST_EXPORT size_t kiv_test_leave_count(void)
{
	return g_leaves;
}
