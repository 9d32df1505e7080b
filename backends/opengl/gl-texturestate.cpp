// Sampler states: the engine's description in GL terms, kept in the device's sampler slots
// until a texture and a sampler are used together.

#include "gl-texture.h"

#include <cstring>

// Sampler states are reference-counted and don't change after creation. One reference belongs to
// the creator and one to each texture whose cur_sampler points here. The device's cur_samplers
// slots are plain pointers without a reference, which is why destruction has to clear them.
struct gs_sampler_state {
	gs_device_t *device;
	volatile long ref;
	GLint min_filter;
	GLint mag_filter;
	GLint address_u;
	GLint address_v;
	GLint address_w;
	GLint max_anisotropy;
	float border_color[4];
};

namespace {

struct filter_pair {
	GLint min;
	GLint mag;
};

// The table is indexed by the enum's value, so its order has to follow gs_sample_filter: value 3
// gives GL_NEAREST_MIPMAP_LINEAR for minification and GL_NEAREST for magnification. GL has no
// mipmap filters for magnification, so the second column holds plain ones.
filter_pair convert_filter(gs_sample_filter filter)
{
	static const filter_pair table[] = {
		{GL_NEAREST, GL_NEAREST},
		{GL_LINEAR_MIPMAP_LINEAR, GL_LINEAR},
		{GL_LINEAR_MIPMAP_LINEAR, GL_LINEAR},
		{GL_NEAREST_MIPMAP_LINEAR, GL_NEAREST},
		{GL_NEAREST, GL_LINEAR},
		{GL_NEAREST_MIPMAP_LINEAR, GL_LINEAR},
		{GL_LINEAR_MIPMAP_NEAREST, GL_NEAREST},
		{GL_LINEAR_MIPMAP_LINEAR, GL_NEAREST},
		{GL_LINEAR_MIPMAP_NEAREST, GL_LINEAR},
	};
	// The unsigned cast makes a negative value huge, so one upper bound check sends all
	// out-of-range values to nearest filtering.
	const auto index = (size_t)filter;
	return index < sizeof(table) / sizeof(table[0]) ? table[index] : filter_pair{GL_NEAREST, GL_NEAREST};
}

// The cases are raw numbers and must stay in step with gs_address_mode; a value outside 0 to 4
// repeats.
GLint convert_address_mode(gs_address_mode mode)
{
	switch ((int)mode) {
	case 0:
		return GL_CLAMP_TO_EDGE;
	case 1:
		return GL_REPEAT;
	case 2:
		return GL_MIRRORED_REPEAT;
	case 3:
		return GL_CLAMP_TO_BORDER;
	case 4:
		return GL_MIRROR_CLAMP_EXT;
	default:
		return GL_REPEAT;
	}
}

void convert_sampler_info(gs_sampler_state *sampler, const gs_sampler_desc *info)
{
	const filter_pair filters = convert_filter(info->filter);
	sampler->min_filter = filters.min;
	sampler->mag_filter = filters.mag;
	sampler->address_u = convert_address_mode(info->address_u);
	sampler->address_v = convert_address_mode(info->address_v);
	sampler->address_w = convert_address_mode(info->address_w);

	// Without the extension the limit stays 1, so any request ends up as 1. With a limit of 16, a
	// request of 32 becomes 16 and a request of 0 becomes 1, both with a debug message.
	GLint limit = 1;
	if (gl_has_extension("GL_EXT_texture_filter_anisotropic")) {
		glGetIntegerv(GL_MAX_TEXTURE_MAX_ANISOTROPY, &limit);
		gl_success("glGetIntegerv(GL_MAX_TEXTURE_MAX_ANISOTROPY_EXT)");
	}
	const int requested = info->max_anisotropy;
	if (requested >= 1 && requested <= limit) {
		sampler->max_anisotropy = requested;
	} else {
		sampler->max_anisotropy = requested < 1 ? 1 : limit;
		blog(LOG_DEBUG, "convert_sampler_info: 1 <= max_anisotropy <= %d violated, selected: %d, set: %d", limit,
		     requested, sampler->max_anisotropy);
	}

	// Components are unpacked from the lowest byte up: 0xFF000080 gives 128/255 (about 0.502), 0,
	// 0 and 1.
	for (int i = 0; i < 4; i++)
		sampler->border_color[i] = (float)((info->border_color >> (8 * i)) & 0xFF) / 255.0f;
}

} // namespace

bool active_unit(int unit)
{
	glActiveTexture(GL_TEXTURE0 + unit);
	return gl_success("glActiveTexture");
}

// Null is accepted, so a field that was never set can be passed. The decrement is atomic and
// yields the new count, so exactly one caller sees zero and frees the memory.
void samplerstate_release(gs_sampler_state *sampler)
{
	if (sampler && InterlockedDecrement(&sampler->ref) == 0)
		bfree(sampler);
}

GL_EXPORT gs_samplerstate_t *device_samplerstate_create(gs_device_t *device, const gs_sampler_desc *info)
{
	gs_sampler_state *sampler = static_cast<gs_sampler_state *>(bzalloc(sizeof(gs_sampler_state)));
	sampler->device = device;
	// This first reference is the creator's, given up in gs_samplerstate_destroy.
	sampler->ref = 1;
	convert_sampler_info(sampler, info);
	return sampler;
}

GL_EXPORT void gs_samplerstate_destroy(gs_samplerstate_t *sampler)
{
	if (!sampler)
		return;
	// Slots must forget the sampler before the creator's reference goes, or a later texture load
	// could read freed memory. Textures that took the sampler still keep it alive.
	for (gs_samplerstate_t *&slot : sampler->device->cur_samplers)
		if (slot == sampler)
			slot = nullptr;
	samplerstate_release(sampler);
}

GL_EXPORT void device_load_samplerstate(gs_device_t *device, gs_samplerstate_t *sampler, int unit)
{
	if (unit < 0 || unit >= GL_MAX_TEXTURE_UNITS)
		return;
	// Without a pixel shader there are no parameters to match, so the slot is emptied instead.
	gs_shader_t *ps = device->cur_pixel_shader;
	if (!ps)
		sampler = nullptr;
	if (device->cur_samplers[unit] == sampler)
		return;
	// The slot is set before the walk below, and load_texture reads it for textures that arrive
	// later.
	device->cur_samplers[unit] = sampler;
	if (!sampler)
		return;

	// Here unit is a sampler slot, while texture_id is a texture unit, and several textures may
	// share one sampler. If parameters with texture_id 0 and 2 both have sampler_id 0, loading
	// slot 0 updates the textures on units 0 and 2.
	for (gs_shader_param &param : ps->params) {
		if (param.type != GS_SHADER_PARAM_TEXTURE || param.sampler_id != unit || !param.texture)
			continue;
		const bool success = active_unit(param.texture_id) && load_texture_sampler(param.texture, sampler);
		active_unit(GL_SCRATCH_TEXTURE_UNIT);
		if (!success) {
			blog(LOG_ERROR, "device_load_samplerstate (GL) failed");
			return;
		}
	}
}

GL_EXPORT void device_load_default_samplerstate(gs_device_t *device, bool b_3d, int unit)
{
	(void)device;
	(void)b_3d;
	(void)unit;
}

// A shader with two samplers fills slots 0 and 1 and empties the rest, so nothing from the
// previous shader stays in use. No GL call is made here; textures take their parameters when they
// are loaded.
void load_default_pixelshader_samplers(gs_device_t *device, gs_shader_t *shader)
{
	size_t i = 0;
	for (; i < shader->samplers.size() && i < (size_t)GL_MAX_TEXTURE_UNITS; i++)
		device->cur_samplers[i] = shader->samplers[i];
	for (; i < (size_t)GL_MAX_TEXTURE_UNITS; i++)
		device->cur_samplers[i] = nullptr;
}

// load_texture falls back to this sampler for parameters whose sampler_id is negative.
void gl_device_create_default_sampler(gs_device_t *device)
{
	gs_sampler_desc desc = {};
	desc.filter = GS_FILTER_POINT;
	desc.address_u = GS_ADDRESS_BORDER;
	desc.address_v = GS_ADDRESS_BORDER;
	desc.address_w = GS_ADDRESS_BORDER;
	desc.max_anisotropy = 1;
	desc.border_color = 0;
	device->default_sampler = device_samplerstate_create(device, &desc);
}

// This drops only the device's reference; a texture that took the default sampler still holds its
// own, and the last release frees the state.
void gl_device_release_default_sampler(gs_device_t *device)
{
	samplerstate_release(device->default_sampler);
	device->default_sampler = nullptr;
}

// For tests: the GL terms a sampler state was converted to.
void gl_samplerstate_get_info(const gs_samplerstate_t *sampler, GLint *filters, GLint *address, GLint *anisotropy,
			      float *border)
{
	filters[0] = sampler->min_filter;
	filters[1] = sampler->mag_filter;
	address[0] = sampler->address_u;
	address[1] = sampler->address_v;
	address[2] = sampler->address_w;
	*anisotropy = sampler->max_anisotropy;
	memcpy(border, sampler->border_color, sizeof(sampler->border_color));
}

bool load_texture_sampler(gs_texture_t *tex, gs_samplerstate_t *sampler)
{
	// GL stores these parameters in the texture object, so a texture that already took this
	// sampler needs no calls.
	if (tex->cur_sampler == sampler)
		return true;
	// The old and new samplers are known to differ here, so releasing the old one first can't free
	// the new one through this reference.
	if (tex->cur_sampler)
		samplerstate_release(tex->cur_sampler);
	tex->cur_sampler = sampler;
	if (!sampler)
		return true;
	InterlockedIncrement(&sampler->ref);

	GLint min_filter = sampler->min_filter;
	// Rectangle textures have no mipmaps and GL rejects mipmap filters on them. The filter used
	// within a level is kept: GL_LINEAR_MIPMAP_NEAREST becomes GL_LINEAR and
	// GL_NEAREST_MIPMAP_LINEAR becomes GL_NEAREST.
	if (tex->gl_target == GL_TEXTURE_RECTANGLE) {
		if (min_filter == GL_LINEAR_MIPMAP_NEAREST || min_filter == GL_LINEAR_MIPMAP_LINEAR)
			min_filter = GL_LINEAR;
		else if (min_filter != GL_NEAREST && min_filter != GL_LINEAR)
			min_filter = GL_NEAREST;
	}

	const GLenum target = tex->gl_target;
	bool success = gl_tex_param_i(target, GL_TEXTURE_MIN_FILTER, min_filter);
	// The call stands to the left of the && so that it still runs after an earlier one failed.
	success = gl_tex_param_i(target, GL_TEXTURE_MAG_FILTER, sampler->mag_filter) && success;
	success = gl_tex_param_i(target, GL_TEXTURE_WRAP_S, sampler->address_u) && success;
	success = gl_tex_param_i(target, GL_TEXTURE_WRAP_T, sampler->address_v) && success;
	success = gl_tex_param_i(target, GL_TEXTURE_WRAP_R, sampler->address_w) && success;
	if (sampler->address_u == GL_CLAMP_TO_BORDER || sampler->address_v == GL_CLAMP_TO_BORDER ||
	    sampler->address_w == GL_CLAMP_TO_BORDER) {
		glTexParameterfv(target, GL_TEXTURE_BORDER_COLOR, sampler->border_color);
		success = gl_success("glTexParameterf") && success;
	}
	if (gl_has_extension("GL_EXT_texture_filter_anisotropic"))
		success = gl_tex_param_i(target, GL_TEXTURE_MAX_ANISOTROPY, sampler->max_anisotropy) && success;

	// The single channel of an A8 texture reads as alpha under white.
	if (tex->format == GS_FMT_A8) {
		gl_tex_param_i(target, GL_TEXTURE_SWIZZLE_R, GL_ONE);
		gl_tex_param_i(target, GL_TEXTURE_SWIZZLE_G, GL_ONE);
		gl_tex_param_i(target, GL_TEXTURE_SWIZZLE_B, GL_ONE);
		gl_tex_param_i(target, GL_TEXTURE_SWIZZLE_A, GL_RED);
	}
	return success;
}

void clear_textures(gs_device_t *device)
{
	bool changed = false;
	for (int unit = 0; unit < GL_MAX_TEXTURE_UNITS; unit++) {
		gs_texture_t *tex = device->cur_textures[unit];
		if (!tex)
			continue;
		active_unit(unit);
		// Unbinding acts on the active unit and on one target only, so both have to match the
		// earlier bind.
		gl_bind_texture(tex->gl_target, 0);
		device->cur_textures[unit] = nullptr;
		changed = true;
	}
	if (changed)
		active_unit(GL_SCRATCH_TEXTURE_UNIT);
}

// Both the plain and the sRGB load come here and differ only in decode. A null tex empties the
// unit; a missing pixel shader or a unit out of range is reported as failure.
static bool load_texture(gs_device_t *device, gs_texture_t *tex, int unit, GLint decode)
{
	if (!device->cur_pixel_shader || unit < 0 || unit >= GL_MAX_TEXTURE_UNITS)
		return false;
	if (device->cur_textures[unit] == tex)
		return true;
	if (!active_unit(unit))
		return false;

	bool success = true;
	gs_texture_t *old = device->cur_textures[unit];
	// A unit has a separate binding for each target, so a new 2D texture would leave an old
	// rectangle texture bound beside it. With equal targets the new bind simply replaces the old
	// one.
	if (old && (!tex || old->gl_target != tex->gl_target))
		gl_bind_texture(old->gl_target, 0);
	device->cur_textures[unit] = tex;

	gs_shader_param *param = nullptr;
	for (gs_shader_param &candidate : device->cur_pixel_shader->params)
		if (candidate.type == GS_SHADER_PARAM_TEXTURE && candidate.texture_id == unit) {
			param = &candidate;
			break;
		}
	if (param) {
		// device_load_samplerstate finds the texture through this pointer when a sampler is
		// changed later.
		param->texture = tex;
		if (tex) {
			// A slot may be empty, and then the texture keeps the parameters it already has.
			gs_samplerstate_t *sampler = param->sampler_id < 0 ? device->default_sampler
					: param->sampler_id < GL_MAX_TEXTURE_UNITS ? device->cur_samplers[param->sampler_id]
										    : nullptr;
			success = gl_bind_texture(tex->gl_target, tex->texture) &&
				  gl_tex_param_i(tex->gl_target, GL_TEXTURE_SRGB_DECODE_EXT, decode);
			if (success && sampler)
				success = load_texture_sampler(tex, sampler);
		}
	}
	active_unit(GL_SCRATCH_TEXTURE_UNIT);
	return success;
}

GL_EXPORT void device_load_texture(gs_device_t *device, gs_texture_t *tex, int unit)
{
	if (!load_texture(device, tex, unit, GL_SKIP_DECODE_EXT))
		blog(LOG_ERROR, "device_load_texture (GL) failed");
}

GL_EXPORT void device_load_texture_srgb(gs_device_t *device, gs_texture_t *tex, int unit)
{
	if (!load_texture(device, tex, unit, GL_DECODE_EXT))
		blog(LOG_ERROR, "device_load_texture (GL) failed");
}

GL_EXPORT void device_begin_scene(gs_device_t *device)
{
	clear_textures(device);
}
