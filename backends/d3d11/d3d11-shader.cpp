// Shader objects: parameters laid out in one constant buffer, set with change
// detection and uploaded before each draw.

#include "d3d11-subsystem.h"
#include "d3d11-hlsl.h"
#include "graphics/shader-parser.h"

// Builds vertex and pixel shader objects from effect text and keeps their parameter values in step
// with the GPU. A constructor runs the text through ShaderProcessor, creates the parameters, lays
// them out in a constant buffer with their defaults, then compiles and creates the native shader.
// Setters only store bytes in a parameter and mark it changed when they differ; UploadParams later
// gathers the values, binds textures and rewrites the buffer if something changed. The sizes given
// here drive both the layout and the upload, so the two must agree on them.
size_t gs_shader_param_type_size(gs_shader_param_type type)
{
	switch (type) {
	case GS_SHADER_PARAM_BOOL:
	case GS_SHADER_PARAM_INT:
	case GS_SHADER_PARAM_FLOAT:
		return 4;
	case GS_SHADER_PARAM_INT2:
	case GS_SHADER_PARAM_VEC2:
		return 8;
	case GS_SHADER_PARAM_INT3:
	case GS_SHADER_PARAM_VEC3:
		return 12;
	case GS_SHADER_PARAM_INT4:
	case GS_SHADER_PARAM_VEC4:
		return 16;
	case GS_SHADER_PARAM_MATRIX4X4:
		return 64;
	default:
		return 0;
	}
}

gs_shader_param::gs_shader_param(const std::string &name, gs_shader_param_type type, int arrayCount,
				 const std::vector<uint8_t> &defaultValue, uint32_t &texCounter)
	: name(name), type(type), textureID(0), arrayCount(arrayCount), defaultValue(defaultValue)
{
	// Only textures draw a number: for texture, float, texture the IDs are 0, 0 and 1, and the
	// float's 0 has no meaning.
	if (type == GS_SHADER_PARAM_TEXTURE)
		textureID = texCounter++;
}

size_t gs_shader_layout_params(std::vector<gs_shader_param> &params)
{
	size_t offset = 0;
	for (gs_shader_param &param : params) {
		const size_t elementSize = gs_shader_param_type_size(param.type);
		// Textures, strings and unknown types have size 0 and are left out of the layout;
		// UpdateParam later knows them by their zero elementSize.
		if (!elementSize)
			continue;

		param.elementSize = elementSize;
		size_t size;
		if (param.arrayCount > 0) {
			// HLSL starts an array on a register of its own and gives every element
			// but the last a whole number of 16-byte registers.
			param.elementStride = (elementSize + 15) & ~(size_t)15;
			// A float[3] has a stride of 16 and a size of 16 * 2 + 4 = 36, so a float that follows
			// it sits at 36, inside the last element's register.
			size = param.elementStride * (param.arrayCount - 1) + elementSize;
			offset = (offset + 15) & ~(size_t)15;
		} else {
			param.elementStride = elementSize;
			size = elementSize;
			// A value may not straddle a 16-byte register. At offset 8 a float3 would end at 20,
			// past 16, so it moves to 16; at offset 4 it ends exactly at 16 and stays.
			if ((offset & 15) != 0 && (offset & ~(size_t)15) + 16 < offset + size)
				offset = (offset + 15) & ~(size_t)15;
		}

		param.pos = offset;
		offset += size;
	}
	// This is the end of the last value, not rounded up; UploadParams compares its data against
	// this exact number.
	return offset;
}

void gs_shader::BuildConstantBuffer()
{
	constantSize = gs_shader_layout_params(params);

	// Without constants no buffer is created and constants stays null.
	if (constantSize) {
		bd = {};
		// Direct3D 11 demands a multiple of 16 bytes, so 36 bytes of constants get a 48-byte
		// buffer.
		bd.ByteWidth = (UINT)((constantSize + 15) & ~(size_t)15);
		// Dynamic usage with CPU write access is what lets UploadParams map the buffer with
		// WRITE_DISCARD.
		bd.Usage = D3D11_USAGE_DYNAMIC;
		bd.BindFlags = D3D11_BIND_CONSTANT_BUFFER;
		bd.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE;

		const HRESULT hr = device->device->CreateBuffer(&bd, NULL, constants.put());
		if (FAILED(hr))
			throw HRError("Failed to create constant buffer", hr);
	}

	// Storing a default marks the parameter as changed, so the first UploadParams fills the new
	// buffer.
	for (gs_shader_param &param : params)
		gs_shader_set_default(&param);
}

void gs_shader::Compile(const char *shaderString, const char *file, const char *target, ID3DBlob **shader)
{
	shader_cache_compile(shaderString, file, target, shader);
}

static void make_params(gs_shader *shader, const ShaderProcessor &processor)
{
	std::vector<gs_shader_param_info> infos;
	processor.BuildParams(infos);
	// One counter runs through the whole list, which makes texture slots follow the order of the
	// parameters.
	uint32_t texCounter = 0;
	shader->params.reserve(infos.size());
	for (const gs_shader_param_info &info : infos)
		shader->params.emplace_back(info.name, get_shader_param_type(info.type.c_str()), info.arrayCount,
					    info.defaultValue, texCounter);
	// The device binds eight texture slots; a ninth would be lost or overrun them.
	if (texCounter > GS_MAX_TEXTURES)
		throw "Too many texture parameters (at most 8)";
}

gs_vertex_shader::gs_vertex_shader(gs_device_t *device, const char *effectString, const char *file)
	: gs_shader(device, GS_OBJ_VERTEX_SHADER, GS_SHADER_VERTEX)
{
	ShaderProcessor processor(device);
	std::string outputString;

	// Process has to come first, as the Build calls read what it parsed.
	processor.Process(effectString, file);
	processor.BuildString(outputString);
	make_params(this, processor);
	processor.BuildInputLayout(layoutData);

	for (const D3D11_INPUT_ELEMENT_DESC &element : layoutData) {
		const std::string semantic = element.SemanticName;
		if (semantic == "NORMAL")
			hasNormals = true;
		else if (semantic == "TANGENT")
			hasTangents = true;
		else if (semantic == "COLOR")
			hasColors = true;
		else if (semantic == "TEXCOORD")
			nTexUnits++;
	}

	BuildConstantBuffer();

	com_ptr<ID3DBlob> shaderBlob;
	Compile(outputString.c_str(), file, "vs_4_0", shaderBlob.put());
	// The bytecode is kept in the object because input layout creation below needs it as well as
	// shader creation.
	data.assign((const uint8_t *)shaderBlob->GetBufferPointer(),
		    (const uint8_t *)shaderBlob->GetBufferPointer() + shaderBlob->GetBufferSize());

	HRESULT hr = device->device->CreateVertexShader(data.data(), data.size(), NULL, shader.put());
	if (FAILED(hr))
		throw HRError("Failed to create vertex shader", hr);

	// A shader without vertex inputs, such as one working from the vertex ID, has no elements to
	// describe and keeps a null layout.
	if (!layoutData.empty()) {
		hr = device->device->CreateInputLayout(layoutData.data(), (UINT)layoutData.size(), data.data(),
						       data.size(), layout.put());
		if (FAILED(hr))
			throw HRError("Failed to create input layout", hr);
	}

	// These pointers lead into the params vector, so it must not grow or be reordered from here
	// on. The first parameter of each name wins.
	for (gs_shader_param &param : params) {
		if (!viewProj && param.name == "ViewProj")
			viewProj = &param;
		else if (!world && param.name == "World")
			world = &param;
	}
}

gs_pixel_shader::gs_pixel_shader(gs_device_t *device, const char *effectString, const char *file)
	: gs_shader(device, GS_OBJ_PIXEL_SHADER, GS_SHADER_PIXEL)
{
	ShaderProcessor processor(device);
	std::string outputString;

	processor.Process(effectString, file);
	processor.BuildString(outputString);
	make_params(this, processor);
	processor.BuildSamplers(samplers);
	// device_load_pixelshader collects the sampler states in an array of GS_MAX_TEXTURES entries.
	if (samplers.size() > GS_MAX_TEXTURES)
		throw "Too many samplers (at most 8)";

	BuildConstantBuffer();

	com_ptr<ID3DBlob> shaderBlob;
	Compile(outputString.c_str(), file, "ps_4_0", shaderBlob.put());
	data.assign((const uint8_t *)shaderBlob->GetBufferPointer(),
		    (const uint8_t *)shaderBlob->GetBufferPointer() + shaderBlob->GetBufferSize());

	const HRESULT hr = device->device->CreatePixelShader(data.data(), data.size(), NULL, shader.put());
	if (FAILED(hr))
		throw HRError("Failed to create pixel shader", hr);
}

// ---------------------------------------------------------------------------
// Upload

struct gs_shader_texture {
	gs_texture_t *tex;
	bool srgb;
};

void gs_shader::UpdateParam(std::vector<uint8_t> &constData, gs_shader_param &param, bool &upload)
{
	if (param.type == GS_SHADER_PARAM_TEXTURE) {
		// The value has to be a whole gs_shader_texture, with the pointer in bytes 0 to 7 and the
		// flag in byte 8; with a value of another size nothing is bound.
		if (param.curValue.size() == 16) {
			gs_shader_texture shader_tex;
			memcpy(&shader_tex.tex, param.curValue.data(), sizeof(shader_tex.tex));
			shader_tex.srgb = param.curValue[8] != 0;
			if (shader_tex.srgb)
				device_load_texture_srgb(device, shader_tex.tex, param.textureID);
			else
				device_load_texture(device, shader_tex.tex, param.textureID);

			// The sampler set for this texture is used for one upload and then forgotten.
			if (param.nextSampler) {
				ID3D11SamplerState *state = param.nextSampler->state.get();
				device->context->PSSetSamplers(param.textureID, 1, &state);
				param.nextSampler = nullptr;
			}
		}
		return;
	}

	// Strings and unknown types take no constant space: nothing of theirs is uploaded.
	if (!param.elementSize)
		return;

	// Reached when a parameter has neither a default nor a value set by the caller.
	if (param.curValue.empty())
		throw "Not all shader parameters were set";

	// Fills the gap that register alignment left before this parameter with zeros.
	if (constData.size() < param.pos)
		constData.resize(param.pos, 0);

	// For a float[3] at 0 the elements land at 0, 16 and 32. When stride and element size are
	// equal, as for float4 or matrix arrays, the packed bytes already have the right layout and
	// are copied whole below.
	if (param.arrayCount > 0 && param.elementStride != param.elementSize) {
		// Elements arrive packed; each goes to the start of its own register.
		const size_t count = std::min(param.curValue.size() / param.elementSize, (size_t)param.arrayCount);
		for (size_t i = 0; i < count; i++) {
			const size_t at = param.pos + i * param.elementStride;
			if (constData.size() < at)
				constData.resize(at, 0);
			constData.insert(constData.end(), param.curValue.begin() + i * param.elementSize,
					 param.curValue.begin() + (i + 1) * param.elementSize);
		}
	} else {
		constData.insert(constData.end(), param.curValue.begin(), param.curValue.end());
	}

	if (param.changed) {
		upload = true;
		param.changed = false;
	}
}

void gs_shader::UploadParams()
{
	std::vector<uint8_t> constData;
	bool upload = false;

	constData.reserve(constantSize);
	for (gs_shader_param &param : params)
		UpdateParam(constData, param, upload);

	// Catches values whose length doesn't fit the layout, for example a last parameter set with
	// too few bytes.
	if (constData.size() != constantSize)
		throw "Invalid constant data size given to shader";

	// The whole buffer is written even if one value changed, because WRITE_DISCARD drops the old
	// contents. With no constants upload stays false, so a null buffer is never mapped.
	if (upload) {
		D3D11_MAPPED_SUBRESOURCE map;
		const HRESULT hr = device->context->Map(constants.get(), 0, D3D11_MAP_WRITE_DISCARD, 0, &map);
		if (FAILED(hr))
			throw HRError("Could not lock constant buffer", hr);
		memcpy(map.pData, constData.data(), constData.size());
		device->context->Unmap(constants.get(), 0);
	}
}

// ---------------------------------------------------------------------------
// Exports

D3D11_EXPORT void gs_shader_destroy(gs_shader_t *shader)
{
	// A later shader could be allocated at the same address, and LoadVertexBufferData would then
	// take it for the one already bound.
	if (shader && shader->device->lastVertexShader == shader)
		shader->device->lastVertexShader = nullptr;
	delete shader;
}

D3D11_EXPORT int gs_shader_get_num_params(const gs_shader_t *shader)
{
	return (int)shader->params.size();
}

D3D11_EXPORT gs_sparam_t *gs_shader_get_param_by_idx(gs_shader_t *shader, uint32_t param)
{
	// The index must be below gs_shader_get_num_params; the pointer leads into the shader's own
	// list and ends with it.
	return &shader->params[param];
}

D3D11_EXPORT gs_sparam_t *gs_shader_get_param_by_name(gs_shader_t *shader, const char *name)
{
	for (gs_shader_param &param : shader->params)
		if (param.name == name)
			return &param;
	return nullptr;
}

D3D11_EXPORT gs_sparam_t *gs_shader_get_viewproj_matrix(const gs_shader_t *shader)
{
	// Only vertex shaders have the member, so the type is checked before the cast. The result is
	// also null when the shader declares no ViewProj.
	if (shader->type != GS_SHADER_VERTEX)
		return nullptr;
	return static_cast<const gs_vertex_shader *>(shader)->viewProj;
}

D3D11_EXPORT gs_sparam_t *gs_shader_get_world_matrix(const gs_shader_t *shader)
{
	if (shader->type != GS_SHADER_VERTEX)
		return nullptr;
	return static_cast<const gs_vertex_shader *>(shader)->world;
}

D3D11_EXPORT void gs_shader_get_param_info(const gs_sparam_t *param, gs_shader_param_desc *info)
{
	if (!param)
		return;
	// The name is borrowed from the parameter and must not outlive it.
	info->name = param->name.c_str();
	info->type = param->type;
}

static inline void shader_setval_inline(gs_shader_param *param, const void *data, size_t size)
{
	if (!param)
		return;

	// A change of size counts as a change of value and also keeps memcmp from reading past the
	// shorter data. Setting equal bytes again leaves the flag as it was, which saves an upload.
	bool size_changed = param->curValue.size() != size;
	if (size_changed)
		param->curValue.resize(size);

	if (size_changed || memcmp(param->curValue.data(), data, size) != 0) {
		if (size)
			memcpy(param->curValue.data(), data, size);
		param->changed = true;
	}
}

D3D11_EXPORT void gs_shader_set_bool(gs_sparam_t *param, bool val)
{
	// Widened to four bytes, the size a bool has in an HLSL constant buffer.
	const int b_val = (int)val;
	shader_setval_inline(param, &b_val, sizeof(int));
}

D3D11_EXPORT void gs_shader_set_float(gs_sparam_t *param, float val)
{
	shader_setval_inline(param, &val, sizeof(float));
}

D3D11_EXPORT void gs_shader_set_int(gs_sparam_t *param, int val)
{
	shader_setval_inline(param, &val, sizeof(int));
}

D3D11_EXPORT void gs_shader_set_matrix3(gs_sparam_t *param, const matrix3 *val)
{
	// The parameter takes 64 bytes, so the smaller matrix is expanded first.
	matrix4 mat;
	engine_matrix4_from_matrix3(&mat, val);
	shader_setval_inline(param, &mat, sizeof(matrix4));
}

D3D11_EXPORT void gs_shader_set_matrix4(gs_sparam_t *param, const matrix4 *val)
{
	shader_setval_inline(param, val, sizeof(matrix4));
}

D3D11_EXPORT void gs_shader_set_vec2(gs_sparam_t *param, const vec2 *val)
{
	shader_setval_inline(param, val, sizeof(float) * 2);
}

D3D11_EXPORT void gs_shader_set_vec3(gs_sparam_t *param, const vec3 *val)
{
	// Exactly 12 bytes, the size the layout reserved; a longer value would push the parameters
	// after it out of place.
	shader_setval_inline(param, val, sizeof(float) * 3);
}

D3D11_EXPORT void gs_shader_set_vec4(gs_sparam_t *param, const vec4 *val)
{
	shader_setval_inline(param, val, sizeof(float) * 4);
}

D3D11_EXPORT void gs_shader_set_texture(gs_sparam_t *param, gs_texture_t *val)
{
	shader_setval_inline(param, &val, sizeof(gs_texture_t *));
}

D3D11_EXPORT void gs_shader_set_val(gs_sparam_t *param, const void *val, size_t size)
{
	// Array elements are passed packed, without register padding, which UpdateParam adds.
	shader_setval_inline(param, val, size);
}

D3D11_EXPORT void gs_shader_set_default(gs_sparam_t *param)
{
	// A parameter without a default keeps its current value.
	if (param && !param->defaultValue.empty())
		shader_setval_inline(param, param->defaultValue.data(), param->defaultValue.size());
}

D3D11_EXPORT void gs_shader_set_next_sampler(gs_sparam_t *param, gs_samplerstate_t *sampler)
{
	// The pointer is borrowed until the next upload uses it, so the sampler has to live until
	// then.
	if (param)
		param->nextSampler = sampler;
}
