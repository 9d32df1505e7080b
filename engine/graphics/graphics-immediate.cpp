// Immediate-mode primitive lists, sprites drawn through prepared quads, and the plain
// binding and draw calls.

#include <string.h>

#include "foundation/bmem.h"
#include "graphics/graphics-internal.h"

namespace {

// Allocates zeroed vertex arrays for num vertices with one set of two-component texture
// coordinates. Without normals_and_colors those two pointers stay null. The result is meant to be
// handed to a vertex buffer, which is why nothing here frees it.
struct gs_vertex_data *vertex_data_create(size_t num, bool normals_and_colors)
{
	struct gs_vertex_data *data = static_cast<struct gs_vertex_data *>(bzalloc(sizeof(struct gs_vertex_data)));
	data->num = num;
	data->points = static_cast<struct vec3 *>(bzalloc(num * sizeof(struct vec3)));
	if (normals_and_colors) {
		data->normals = static_cast<struct vec3 *>(bzalloc(num * sizeof(struct vec3)));
		data->colors = static_cast<uint32_t *>(bzalloc(num * sizeof(uint32_t)));
	}
	data->num_tex = 1;
	data->tvarray = static_cast<struct gs_texcoord_array *>(bzalloc(sizeof(struct gs_texcoord_array)));
	data->tvarray[0].width = 2;
	data->tvarray[0].array = bzalloc(num * sizeof(struct vec2));
	return data;
}

void set_point(struct vec3 *point, float x, float y)
{
	point->x = x;
	point->y = y;
	point->z = 0.0f;
	point->w = 0.0f;
}

// Writes a cx by cy quad in triangle-strip order with texture coordinates u0..u1, v0..v1.
void write_quad(struct gs_vertex_data *data, float cx, float cy, float u0, float u1, float v0, float v1)
{
	// The strip forms triangles 0-1-2 and 1-2-3, which share the diagonal between points 1 and 2.
	// Changing the order of the points means changing the coordinates below in the same way.
	set_point(&data->points[0], 0.0f, 0.0f);
	set_point(&data->points[1], cx, 0.0f);
	set_point(&data->points[2], 0.0f, cy);
	set_point(&data->points[3], cx, cy);
	struct vec2 *coords = static_cast<struct vec2 *>(data->tvarray[0].array);
	coords[0] = {{{u0, v0}}};
	coords[1] = {{{u1, v0}}};
	coords[2] = {{{u0, v1}}};
	coords[3] = {{{u1, v1}}};
}

// Exchanging the two ends of a texture range mirrors the image while the quad's points stay as
// they are.
void swap_floats(float *a, float *b)
{
	const float t = *a;
	*a = *b;
	*b = t;
}

/* ---- immediate arrays ---- */

void array_borrow(struct gs_immediate_array *array, void *memory)
{
	// The memory still belongs to the shared vertex buffer, so a borrowed array must be neither
	// freed nor reallocated. Its capacity is fixed to what gs_immediate_buffers_create allocated.
	array->array = memory;
	array->num = 0;
	array->capacity = GS_IMMEDIATE_CAPACITY;
}

// Drops the pointers without freeing. That is right for borrowed arrays and for arrays a vertex
// buffer has taken over; owned arrays must be freed first, as new_buffer_list_free does.
void arrays_forget(struct gs_graphics *graphics)
{
	graphics->verts = {};
	graphics->norms = {};
	graphics->colors = {};
	for (struct gs_immediate_array &set : graphics->texverts)
		set = {};
}

// New-buffer lists own their arrays and record until a buffer takes them.
void new_buffer_list_free(struct gs_graphics *graphics)
{
	bfree(graphics->verts.array);
	bfree(graphics->norms.array);
	bfree(graphics->colors.array);
	for (struct gs_immediate_array &set : graphics->texverts)
		bfree(set.array);
	arrays_forget(graphics);
	// While a list is recording, vbd is an empty record that does not point at the arrays yet, so
	// freeing it does not free them twice.
	bfree(graphics->vbd);
	graphics->vbd = nullptr;
}

bool new_buffer_list_open(const struct gs_graphics *graphics)
{
	// Both tests are needed: in reuse mode vbd is set too, but points at the shared buffer's data,
	// which must not be freed here.
	return !graphics->using_immediate && graphics->vbd;
}

void immediate_append(struct gs_immediate_array *array, const void *item, size_t item_size, const char *func)
{
	// Arrays exist only between gs_render_start and the end of the list.
	if (!gs_current_context->vbd) {
		blog(LOG_ERROR, "%s: no primitive list is open", func);
		return;
	}
	if (array->num == array->capacity) {
		// A borrowed array cannot grow, so items past the capacity are logged and dropped while
		// the list stays open.
		if (gs_current_context->using_immediate) {
			blog(LOG_ERROR, "%s: tried to use over %u for immediate rendering", func,
			     (unsigned)GS_IMMEDIATE_CAPACITY);
			return;
		}
		// Owned arrays start out null with capacity 0, then hold 64, 128, 256 items and so on.
		// Sizes are counted in items, so an array must get the same item_size on every append.
		array->capacity = array->capacity ? array->capacity * 2 : 64;
		array->array = brealloc(array->array, array->capacity * item_size);
	}
	memcpy(static_cast<uint8_t *>(array->array) + array->num * item_size, item, item_size);
	array->num++;
}

void append_vec3(struct gs_immediate_array *array, float x, float y, float z, const char *func)
{
	struct vec3 v;
	v.x = x;
	v.y = y;
	v.z = z;
	v.w = 0.0f;
	immediate_append(array, &v, sizeof(v), func);
}

// Each array the back end reads must hold at least the vertex count.
size_t shortest_count(size_t n, const struct gs_immediate_array &array)
{
	// An empty array means the attribute was not used and does not limit the count: with n = 6, an
	// array of 4 gives 4 and an array of 0 gives 6.
	return array.num && array.num < n ? array.num : n;
}

} // namespace

// Creates the four vertex buffers that the immediate and sprite calls share. Returns false if any
// is missing, with those that were created left recorded in graphics.
bool gs_immediate_buffers_create(struct gs_graphics *graphics)
{
	const struct gs_backend_table &exports = graphics->exports;

	// Holds full arrays for points, normals, colors and one texture set, because gs_render_start
	// lends each of them out for writing.
	graphics->immediate_vertbuffer = exports.device_vertexbuffer_create(
		graphics->device, vertex_data_create(GS_IMMEDIATE_CAPACITY, true), GS_TEX_DYNAMIC);

	struct gs_vertex_data *sprite = vertex_data_create(4, false);
	// A unit square, so that one prepared buffer serves every sprite size; gs_draw_quadf stretches
	// it with the matrix.
	write_quad(sprite, 1.0f, 1.0f, 0.0f, 1.0f, 0.0f, 1.0f);
	// This buffer and the next are created with GS_TEX_DUPLICATE_DATA, so sprite can be rewritten
	// and used again afterwards.
	graphics->sprite_buffer = gs_vertexbuffer_create(sprite, GS_TEX_DUPLICATE_DATA);
	graphics->subregion_buffer = gs_vertexbuffer_create(sprite, GS_TEX_DUPLICATE_DATA | GS_TEX_DYNAMIC);
	write_quad(sprite, 1.0f, 1.0f, 0.0f, 1.0f, 1.0f, 0.0f);
	// Created without the duplicate flag, so sprite passes to this buffer and must not be used
	// after this line. It has to remain the last of the three.
	graphics->flipped_sprite_buffer = gs_vertexbuffer_create(sprite, 0);

	return graphics->immediate_vertbuffer && graphics->sprite_buffer && graphics->subregion_buffer &&
	       graphics->flipped_sprite_buffer;
}

void gs_immediate_list_free(struct gs_graphics *graphics)
{
	// In reuse mode this does nothing, as the arrays are only borrowed.
	if (new_buffer_list_open(graphics))
		new_buffer_list_free(graphics);
}

/* ---- immediate mode ---- */

void gs_render_start(bool b_new)
{
	if (!gs_context_valid("gs_render_start"))
		return;
	struct gs_graphics *graphics = gs_current_context;

	// A new-buffer list left open still owns its arrays; reuse-mode arrays are borrowed.
	gs_immediate_list_free(graphics);

	// Must follow the clean-up above, which reads the old mode to decide whether the arrays are
	// owned.
	graphics->using_immediate = !b_new;
	arrays_forget(graphics);

	if (b_new) {
		// The empty record marks the list as open; gs_render_save fills it in.
		graphics->vbd = static_cast<struct gs_vertex_data *>(bzalloc(sizeof(struct gs_vertex_data)));
		return;
	}

	struct gs_vertex_data *data = gs_cur_exports().gs_vertexbuffer_get_data(graphics->immediate_vertbuffer);
	graphics->vbd = data;
	// Colors from an earlier list would otherwise remain. All bits set is opaque white, which is
	// what vertices get when gs_color is not called.
	memset(data->colors, 0xFF, sizeof(uint32_t) * GS_IMMEDIATE_CAPACITY);
	array_borrow(&graphics->verts, data->points);
	array_borrow(&graphics->norms, data->normals);
	array_borrow(&graphics->colors, data->colors);
	// Only set 0 is lent out, hence the check on unit in gs_texcoord.
	array_borrow(&graphics->texverts[0], data->tvarray[0].array);
}

// Draws the open list and closes it. A reuse-mode list is drawn from the shared buffer, while a
// new-buffer list becomes a temporary buffer that lives for this one draw. Either way the vertex
// buffer and index buffer bindings are changed and not restored.
void gs_render_stop(enum gs_draw_mode mode)
{
	if (!gs_context_valid("gs_render_stop"))
		return;
	struct gs_graphics *graphics = gs_current_context;

	size_t n = graphics->verts.num;
	// Nothing to draw, but the list must still be closed, and owned arrays freed, so that later
	// appends are refused.
	if (!n) {
		gs_immediate_list_free(graphics);
		graphics->vbd = nullptr;
		return;
	}

	// An attribute that is used must be given for every vertex; otherwise the draw is cut to the
	// shortest. Six vertices with four normals draw four vertices.
	if (graphics->norms.num && graphics->norms.num != n) {
		blog(LOG_ERROR, "gs_render_stop: normal count does not match vertex count");
		n = shortest_count(n, graphics->norms);
	}
	if (graphics->colors.num && graphics->colors.num != n) {
		blog(LOG_ERROR, "gs_render_stop: color count does not match vertex count");
		n = shortest_count(n, graphics->colors);
	}
	if (graphics->texverts[0].num && graphics->texverts[0].num != n) {
		blog(LOG_ERROR, "gs_render_stop: texture vertex count does not match vertex count");
		n = shortest_count(n, graphics->texverts[0]);
	}

	if (graphics->using_immediate) {
		// The vertices were written to the buffer's data in memory, so they must be flushed before
		// the draw can use them.
		gs_cur_exports().gs_vertexbuffer_flush(graphics->immediate_vertbuffer);
		gs_load_vertexbuffer(graphics->immediate_vertbuffer);
		gs_load_indexbuffer(nullptr);
		// The count is explicit because the shared buffer always has GS_IMMEDIATE_CAPACITY
		// entries, of which just the first n belong to this list.
		gs_draw(mode, 0, (uint32_t)n);
		arrays_forget(graphics);
	} else {
		// gs_render_save works out the shortest length again for itself, so n is not passed on,
		// and the buffer is drawn whole.
		gs_vertbuffer_t *buffer = gs_render_save();
		gs_load_vertexbuffer(buffer);
		gs_load_indexbuffer(nullptr);
		gs_draw(mode, 0, 0);
		gs_vertexbuffer_destroy(buffer);
	}
	graphics->vbd = nullptr;
}

// Turns the open new-buffer list into a vertex buffer and closes the list. The caller owns the
// result and destroys it with gs_vertexbuffer_destroy. Returns nullptr in reuse mode, with no list
// open or with no vertices.
gs_vertbuffer_t *gs_render_save(void)
{
	if (!gs_context_valid("gs_render_save"))
		return nullptr;
	struct gs_graphics *graphics = gs_current_context;
	if (graphics->using_immediate || !graphics->vbd)
		return nullptr;

	if (!graphics->verts.num) {
		new_buffer_list_free(graphics);
		return nullptr;
	}

	// Counts the filled sets up to the first gap: with sets 0 and 2 filled and 1 empty, num_tex is
	// 1 and the array of set 2 is freed below.
	size_t num_tex = 0;
	while (num_tex < GS_MAX_TEXCOORD_SETS && graphics->texverts[num_tex].num)
		num_tex++;

	// The back end reads vertex-count entries of every array it is given, so arrays of
	// unequal length are all cut to the shortest.
	size_t n = graphics->verts.num;
	n = shortest_count(n, graphics->norms);
	n = shortest_count(n, graphics->colors);
	for (size_t i = 0; i < num_tex; i++)
		n = shortest_count(n, graphics->texverts[i]);

	struct gs_vertex_data *data = graphics->vbd;
	// The arrays are moved into the record, not copied. The record was zeroed when the list was
	// opened, so an unused attribute keeps a null pointer.
	data->num = n;
	data->points = static_cast<struct vec3 *>(graphics->verts.array);
	if (graphics->norms.num)
		data->normals = static_cast<struct vec3 *>(graphics->norms.array);
	else
		bfree(graphics->norms.array);
	if (graphics->colors.num)
		data->colors = static_cast<uint32_t *>(graphics->colors.array);
	else
		bfree(graphics->colors.array);

	data->num_tex = num_tex;
	if (num_tex) {
		data->tvarray = static_cast<struct gs_texcoord_array *>(
			bzalloc(num_tex * sizeof(struct gs_texcoord_array)));
		for (size_t i = 0; i < num_tex; i++) {
			data->tvarray[i].width = 2;
			data->tvarray[i].array = graphics->texverts[i].array;
		}
	}
	// Sets after the first empty one are not part of the buffer.
	for (size_t i = num_tex; i < GS_MAX_TEXCOORD_SETS; i++)
		bfree(graphics->texverts[i].array);

	// Each array now belongs to data or has been freed, so the pointers are dropped without
	// another bfree. Clearing vbd closes the list.
	arrays_forget(graphics);
	graphics->vbd = nullptr;
	return gs_vertexbuffer_create(data, 0);
}

void gs_vertex2f(float x, float y)
{
	if (gs_context_valid("gs_vertex2f"))
		append_vec3(&gs_current_context->verts, x, y, 0.0f, "gs_vertex");
}

// Vertices, normals, colors and texture coordinates are kept in separate arrays and matched by
// position: the third normal goes with the third vertex, whichever was given first.
void gs_vertex3f(float x, float y, float z)
{
	if (gs_context_valid("gs_vertex3f"))
		append_vec3(&gs_current_context->verts, x, y, z, "gs_vertex");
}

void gs_normal3f(float x, float y, float z)
{
	if (gs_context_valid("gs_normal3f"))
		append_vec3(&gs_current_context->norms, x, y, z, "gs_normal");
}

// Appends one color for one vertex, not a current color for those that follow. A list that uses
// colors needs as many as it has vertices, or the draw is shortened.
void gs_color(uint32_t color)
{
	if (gs_context_valid("gs_color"))
		immediate_append(&gs_current_context->colors, &color, sizeof(color), "gs_color");
}

void gs_texcoord(float x, float y, int unit)
{
	if (!gs_context_valid("gs_texcoord"))
		return;
	// unit indexes texverts directly, so it must be checked before the append.
	if (unit < 0 || unit >= GS_MAX_TEXCOORD_SETS) {
		blog(LOG_ERROR, "gs_texcoord: texture coordinate set %d does not exist", unit);
		return;
	}
	// The shared immediate buffer carries one set; the others exist only in new buffers.
	if (unit > 0 && gs_current_context->using_immediate) {
		blog(LOG_ERROR, "gs_texcoord: texture coordinate set %d needs a new buffer", unit);
		return;
	}
	const struct vec2 coord = {{{x, y}}};
	immediate_append(&gs_current_context->texverts[unit], &coord, sizeof(coord), "gs_texcoord");
}

void gs_vertex2v(const struct vec2 *v)
{
	if (gs_context_valid_ptr("gs_vertex2v", v, "v"))
		append_vec3(&gs_current_context->verts, v->x, v->y, 0.0f, "gs_vertex");
}

void gs_vertex3v(const struct vec3 *v)
{
	if (gs_context_valid_ptr("gs_vertex3v", v, "v"))
		append_vec3(&gs_current_context->verts, v->x, v->y, v->z, "gs_vertex");
}

void gs_normal3v(const struct vec3 *v)
{
	if (gs_context_valid_ptr("gs_normal3v", v, "v"))
		append_vec3(&gs_current_context->norms, v->x, v->y, v->z, "gs_normal");
}

void gs_color4v(const struct vec4 *v)
{
	gs_context_valid("gs_color4v");
}

void gs_texcoord2v(const struct vec2 *v, int unit)
{
	// Goes through gs_texcoord so that the checks on unit hold here too.
	if (gs_context_valid_ptr("gs_texcoord2v", v, "v"))
		gs_texcoord(v->x, v->y, unit);
}

/* ---- sprites ---- */

void gs_draw_sprite(gs_texture_t *tex, uint32_t flip, uint32_t width, uint32_t height)
{
	if (gs_context_valid("gs_draw_sprite"))
		gs_draw_quadf(tex, flip, (float)width, (float)height);
}

// Draws a whole texture as a quad with its corner at the origin of the current matrix. A null
// texture is accepted if both sizes are given, since there is then nothing to derive them from.
void gs_draw_quadf(gs_texture_t *tex, uint32_t flip, float width, float height)
{
	if (!gs_context_valid("gs_draw_quadf"))
		return;
	struct gs_graphics *graphics = gs_current_context;

	if (tex && gs_get_texture_type(tex) != GS_TEXTURE_2D) {
		blog(LOG_ERROR, "A sprite must be a 2D texture");
		return;
	}
	if (!tex && (width == 0.0f || height == 0.0f)) {
		blog(LOG_ERROR, "A sprite cannot be drawn without a width/height");
		return;
	}

	// Past the check above, a zero size implies that tex is not null. Width and height are
	// resolved separately, so one may be given and the other taken from the texture.
	if (width == 0.0f)
		width = (float)gs_texture_get_width(tex);
	if (height == 0.0f)
		height = (float)gs_texture_get_height(tex);

	gs_matrix_push();
	// Takes the unit square to its final size: at 320 by 240 the corner (1, 1) lands on (320,
	// 240). The push and pop keep the scale from reaching later draws.
	gs_matrix_scale3f(width, height, 1.0f);
	gs_load_indexbuffer(nullptr);

	gs_vertbuffer_t *buffer;
	if (tex && gs_texture_is_rect(tex)) {
		// Rectangle textures are sampled in pixels.
		float u0 = 0.0f, u1 = (float)gs_texture_get_width(tex);
		float v0 = 0.0f, v1 = (float)gs_texture_get_height(tex);
		if (flip & GS_SPRITE_FLIP_U)
			swap_floats(&u0, &u1);
		if (flip & GS_SPRITE_FLIP_V)
			swap_floats(&v0, &v1);
		buffer = graphics->subregion_buffer;
		// The quad stays 1 by 1 because the matrix already holds the size; only the texture
		// coordinates differ from the prepared buffers.
		write_quad(gs_cur_exports().gs_vertexbuffer_get_data(buffer), 1.0f, 1.0f, u0, u1, v0, v1);
		gs_vertexbuffer_flush(buffer);
	} else {
		buffer = flip ? graphics->flipped_sprite_buffer : graphics->sprite_buffer;
	}

	gs_load_vertexbuffer(buffer);
	gs_draw(GS_TRISTRIP, 0, 0);
	gs_matrix_pop();
}

void gs_draw_sprite_subregion(gs_texture_t *tex, uint32_t flip, uint32_t x, uint32_t y, uint32_t cx, uint32_t cy)
{
	// Texture coordinates come from the texture's size, so a texture is required.
	if (!gs_context_valid_ptr("gs_draw_sprite_subregion", tex, "tex"))
		return;
	struct gs_graphics *graphics = gs_current_context;

	if (gs_get_texture_type(tex) != GS_TEXTURE_2D) {
		blog(LOG_ERROR, "A sprite must be a 2D texture");
		return;
	}

	const uint32_t width = gs_texture_get_width(tex);
	const uint32_t height = gs_texture_get_height(tex);
	// The full texture needs no coordinates of its own, so it takes the prepared-quad path, where
	// 0 for both sizes means the texture's.
	if (x == 0 && y == 0 && cx == width && cy == height) {
		gs_draw_sprite(tex, flip, 0, 0);
		return;
	}

	// Pixel positions become fractions of the texture: x 64 and cx 128 in a texture 256 wide give
	// u from 0.25 to 0.75.
	float u0 = (float)x / (float)width, u1 = (float)(x + cx) / (float)width;
	float v0 = (float)y / (float)height, v1 = (float)(y + cy) / (float)height;
	if (flip & GS_SPRITE_FLIP_U)
		swap_floats(&u0, &u1);
	if (flip & GS_SPRITE_FLIP_V)
		swap_floats(&v0, &v1);

	gs_vertbuffer_t *buffer = graphics->subregion_buffer;
	// Here the quad itself has the size cx by cy, so no matrix scale is applied. gs_draw_quadf
	// writes to the same buffer, so its contents hold for one draw and must be rewritten and
	// flushed before each use.
	write_quad(gs_cur_exports().gs_vertexbuffer_get_data(buffer), (float)cx, (float)cy, u0, u1, v0, v1);
	gs_vertexbuffer_flush(buffer);
	gs_load_vertexbuffer(buffer);
	gs_load_indexbuffer(nullptr);
	gs_draw(GS_TRISTRIP, 0, 0);
}

void gs_draw_cube_backdrop(void)
{
	gs_context_valid("gs_draw_cube_backdrop");
}

/* ---- binding and drawing ---- */

void gs_draw(enum gs_draw_mode draw_mode, uint32_t start_vert, uint32_t num_verts)
{
	if (gs_context_valid("gs_draw"))
		gs_cur_exports().device_draw(gs_cur_device(), draw_mode, start_vert, num_verts);
}

// Like the other binding calls below, this hands its arguments to the back end unchecked and does
// nothing without a valid context.
void gs_load_vertexbuffer(gs_vertbuffer_t *vertbuffer)
{
	if (gs_context_valid("gs_load_vertexbuffer"))
		gs_cur_exports().device_load_vertexbuffer(gs_cur_device(), vertbuffer);
}

// The drawing calls above pass nullptr so that an index buffer left bound by earlier code does not
// affect their vertices. They do not put it back, so indexed drawing must bind its buffer again.
void gs_load_indexbuffer(gs_indexbuffer_t *indexbuffer)
{
	if (gs_context_valid("gs_load_indexbuffer"))
		gs_cur_exports().device_load_indexbuffer(gs_cur_device(), indexbuffer);
}

void gs_load_texture(gs_texture_t *tex, int unit)
{
	if (gs_context_valid("gs_load_texture"))
		gs_cur_exports().device_load_texture(gs_cur_device(), tex, unit);
}

void gs_load_samplerstate(gs_samplerstate_t *samplerstate, int unit)
{
	if (gs_context_valid("gs_load_samplerstate"))
		gs_cur_exports().device_load_samplerstate(gs_cur_device(), samplerstate, unit);
}

void gs_load_default_samplerstate(bool b_3d, int unit)
{
	if (gs_context_valid("gs_load_default_samplerstate"))
		gs_cur_exports().device_load_default_samplerstate(gs_cur_device(), b_3d, unit);
}

void gs_load_vertexshader(gs_shader_t *vertshader)
{
	if (gs_context_valid("gs_load_vertexshader"))
		gs_cur_exports().device_load_vertexshader(gs_cur_device(), vertshader);
}

void gs_load_pixelshader(gs_shader_t *pixelshader)
{
	if (gs_context_valid("gs_load_pixelshader"))
		gs_cur_exports().device_load_pixelshader(gs_cur_device(), pixelshader);
}

// nullptr is also the answer when there is no valid context, so it does not by itself prove that
// no shader is bound.
gs_shader_t *gs_get_vertex_shader(void)
{
	return gs_context_valid("gs_get_vertex_shader") ? gs_cur_exports().device_get_vertex_shader(gs_cur_device())
							 : nullptr;
}

gs_shader_t *gs_get_pixel_shader(void)
{
	return gs_context_valid("gs_get_pixel_shader") ? gs_cur_exports().device_get_pixel_shader(gs_cur_device())
							: nullptr;
}
