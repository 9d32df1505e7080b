// Fixed-function state kept as three records on the device, native state objects cached
// by value, bindings, and the draw that sends whatever is pending.

#include "d3d11-subsystem.h"

#include <float.h>

// ---------------------------------------------------------------------------
// Native state objects

static D3D11_BLEND_DESC make_blend_desc(const blend_state_desc &s)
{
	D3D11_BLEND_DESC bd = {};
	bd.AlphaToCoverageEnable = false;
	bd.IndependentBlendEnable = false;
	// With independent blending off Direct3D reads only the first entry; the rest get the same
	// values.
	for (auto &rt : bd.RenderTarget) {
		rt.BlendEnable = s.blend_enabled;
		rt.BlendOp = convert_gs_blend_op_type(s.op);
		// Colour and alpha share one operation, while their factors are set separately.
		rt.BlendOpAlpha = rt.BlendOp;
		rt.SrcBlend = convert_gs_blend_type(s.src_color);
		rt.DestBlend = convert_gs_blend_type(s.dest_color);
		rt.SrcBlendAlpha = convert_gs_blend_type(s.src_alpha);
		rt.DestBlendAlpha = convert_gs_blend_type(s.dest_alpha);
		// Channels are masked here rather than through blending, so the mask also works while
		// blending is disabled.
		rt.RenderTargetWriteMask = (s.red_enabled ? D3D11_COLOR_WRITE_ENABLE_RED : 0) |
					   (s.green_enabled ? D3D11_COLOR_WRITE_ENABLE_GREEN : 0) |
					   (s.blue_enabled ? D3D11_COLOR_WRITE_ENABLE_BLUE : 0) |
					   (s.alpha_enabled ? D3D11_COLOR_WRITE_ENABLE_ALPHA : 0);
	}
	return bd;
}

static D3D11_RASTERIZER_DESC make_raster_desc(const raster_state_desc &s)
{
	D3D11_RASTERIZER_DESC rd = {};
	rd.FillMode = D3D11_FILL_SOLID;
	rd.CullMode = convert_gs_cull_mode(s.cull_mode);
	// Front faces wind counter-clockwise, the opposite of Direct3D's default, and the cull mode is
	// to be read with that in mind.
	rd.FrontCounterClockwise = true;
	// The zeroed record would turn depth clipping off, so it has to be set.
	rd.DepthClipEnable = true;
	rd.ScissorEnable = s.scissor_enabled;
	return rd;
}

static void convert_stencil_side(D3D11_DEPTH_STENCILOP_DESC &desc, const stencil_face_desc &side)
{
	desc.StencilFailOp = convert_gs_stencil_op(side.fail);
	desc.StencilDepthFailOp = convert_gs_stencil_op(side.zfail);
	desc.StencilPassOp = convert_gs_stencil_op(side.zpass);
	// Direct3D uses one comparison enumeration for depth and stencil, which is why the depth
	// converter serves here.
	desc.StencilFunc = convert_gs_depth_test(side.test);
}

static D3D11_DEPTH_STENCIL_DESC make_zstencil_desc(const zstencil_state_desc &s)
{
	D3D11_DEPTH_STENCIL_DESC dsd = {};
	dsd.DepthEnable = s.depth_enabled;
	dsd.DepthFunc = convert_gs_depth_test(s.depth_func);
	// Has an effect only while the depth test is enabled, since Direct3D writes no depth without
	// it.
	dsd.DepthWriteMask = s.depth_write_enabled ? D3D11_DEPTH_WRITE_MASK_ALL : D3D11_DEPTH_WRITE_MASK_ZERO;
	dsd.StencilEnable = s.stencil_enabled;
	dsd.StencilReadMask = D3D11_DEFAULT_STENCIL_READ_MASK;
	// Direct3D has no switch for stencil writes; a mask of 0 protects every bit while the test
	// itself still runs.
	dsd.StencilWriteMask = s.stencil_write_enabled ? D3D11_DEFAULT_STENCIL_WRITE_MASK : 0;
	convert_stencil_side(dsd.FrontFace, s.front);
	convert_stencil_side(dsd.BackFace, s.back);
	return dsd;
}

ID3D11BlendState *gs_device::AddBlendState()
{
	// The description is built from the device's current record, which then becomes the entry's
	// key, so the record must not change in between. The native state is created before the entry
	// is added: if creation throws, the cache is left as it was.
	const D3D11_BLEND_DESC bd = make_blend_desc(blendState);
	com_ptr<ID3D11BlendState> state;
	const HRESULT hr = device->CreateBlendState(&bd, state.put());
	if (FAILED(hr))
		throw HRError("Failed to create blend state", hr);
	saved_blend_state &saved = blendStates.emplace_back();
	saved.key = blendState;
	saved.bd = bd;
	com_set(saved.state, state.get());
	return state.get();
}

ID3D11RasterizerState *gs_device::AddRasterState()
{
	// Same steps as AddBlendState, with the rasterizer record as the key.
	const D3D11_RASTERIZER_DESC rd = make_raster_desc(rasterState);
	com_ptr<ID3D11RasterizerState> state;
	const HRESULT hr = device->CreateRasterizerState(&rd, state.put());
	if (FAILED(hr))
		throw HRError("Failed to create rasterizer state", hr);
	saved_raster_state &saved = rasterStates.emplace_back();
	saved.key = rasterState;
	saved.rd = rd;
	com_set(saved.state, state.get());
	return state.get();
}

ID3D11DepthStencilState *gs_device::AddZStencilState()
{
	// Depth and stencil settings form a single native object, so each combination in use gets its
	// own entry.
	const D3D11_DEPTH_STENCIL_DESC dsd = make_zstencil_desc(zstencilState);
	com_ptr<ID3D11DepthStencilState> state;
	const HRESULT hr = device->CreateDepthStencilState(&dsd, state.put());
	if (FAILED(hr))
		throw HRError("Failed to create depth stencil state", hr);
	saved_zstencil_state &saved = zstencilStates.emplace_back();
	saved.key = zstencilState;
	saved.dsd = dsd;
	com_set(saved.state, state.get());
	return state.get();
}

// The cached native state for the current record: the first entry with that key when
// it holds a state, else a new entry.
template <typename Saved, typename Key>
static auto *find_saved_state(std::deque<Saved> &states, const Key &key)
{
	// A plain linear search, whose cost grows with the number of distinct records used so far.
	// Entries are not removed here.
	for (Saved &s : states)
		if (s.key == key)
			return s.state.get();
	// Both returns must have the same type for auto to be deduced. The expression inside decltype
	// is not evaluated, so an empty deque does no harm.
	return (decltype(states.front().state.get()))nullptr;
}

void gs_device::UpdateBlendState()
{
	// The flag says that the record was touched, not that it differs from what is bound. Blending
	// turned off and on again between two draws sets it, yet the lookup finds the bound state and
	// the context is not called.
	if (!blendStateChanged)
		return;
	ID3D11BlendState *state = find_saved_state(blendStates, blendState);
	if (!state)
		state = AddBlendState();
	if (state != curBlendState) {
		// The factor counts only for blend types that use the constant blend factor; the mask lets
		// all samples through.
		const float factor[4] = {1.0f, 1.0f, 1.0f, 1.0f};
		context->OMSetBlendState(state, factor, 0xFFFFFFFF);
		curBlendState = state;
	}
	// Cleared last, so that if creating the state throws, the change stays pending for the next
	// draw.
	blendStateChanged = false;
}

void gs_device::UpdateRasterState()
{
	// Works like UpdateBlendState: look up, create on a miss, bind if different, and only then
	// clear the flag.
	if (!rasterStateChanged)
		return;
	ID3D11RasterizerState *state = find_saved_state(rasterStates, rasterState);
	if (!state)
		state = AddRasterState();
	if (state != curRasterState) {
		context->RSSetState(state);
		curRasterState = state;
	}
	rasterStateChanged = false;
}

void gs_device::UpdateZStencilState()
{
	if (!zstencilStateChanged)
		return;
	ID3D11DepthStencilState *state = find_saved_state(zstencilStates, zstencilState);
	if (!state)
		state = AddZStencilState();
	if (state != curDepthStencilState) {
		// The second argument is the stencil reference value, so stencil tests compare against 0
		// and a replace operation writes 0.
		context->OMSetDepthStencilState(state, 0);
		curDepthStencilState = state;
	}
	zstencilStateChanged = false;
}

// ---------------------------------------------------------------------------
// Pending bindings

void gs_device::FlushOutputViews()
{
	if (!curFramebufferInvalidated)
		return;

	// With no current render target a null view is bound in slot 0, and the depth view is still
	// applied.
	ID3D11RenderTargetView *rtv = nullptr;
	if (curRenderTarget) {
		const int i = curRenderSide;
		// Both views belong to the same texture side; the linear one is chosen while sRGB output
		// is on.
		rtv = curFramebufferSrgb ? curRenderTarget->renderTargetLinear[i].get()
					 : curRenderTarget->renderTarget[i].get();
		if (!rtv) {
			// The flag stays set on this path, so the next draw tries again.
			blog(LOG_ERROR, "device_draw (D3D11): texture is not a render target");
			return;
		}
	}
	// A missing depth buffer gives a null view, which unbinds the previous one.
	ID3D11DepthStencilView *dsv = curZStencilBuffer ? curZStencilBuffer->view.get() : nullptr;
	context->OMSetRenderTargets(1, &rtv, dsv);
	curFramebufferInvalidated = false;
}

void gs_device::LoadVertexBufferData()
{
	// Both have to be unchanged: the shader's inputs decide which buffers of the vertex buffer are
	// bound, so a new shader needs a new list even for the same vertices.
	if (curVertexBuffer == lastVertexBuffer && curVertexShader == lastVertexShader)
		return;

	ID3D11Buffer *buffers[D3D11_IA_VERTEX_INPUT_RESOURCE_SLOT_COUNT] = {};
	uint32_t strides[D3D11_IA_VERTEX_INPUT_RESOURCE_SLOT_COUNT] = {};
	uint32_t offsets[D3D11_IA_VERTEX_INPUT_RESOURCE_SLOT_COUNT] = {};
	UINT numBuffers = 0;

	if (curVertexBuffer && curVertexShader) {
		numBuffers = curVertexBuffer->MakeBufferList(curVertexShader, buffers, strides);
	} else if (curVertexShader) {
		// With a shader but no vertex buffer, null is bound to as many slots as the shader
		// expects, so buffers of an earlier draw are not read. The count is capped at the length
		// of the arrays above.
		numBuffers = curVertexShader->NumBuffersExpected();
		if (numBuffers > D3D11_IA_VERTEX_INPUT_RESOURCE_SLOT_COUNT)
			numBuffers = D3D11_IA_VERTEX_INPUT_RESOURCE_SLOT_COUNT;
	}

	context->IASetVertexBuffers(0, numBuffers, buffers, strides, offsets);

	// Remembered for the comparison at the top; gs_shader_destroy resets lastVertexShader when
	// that shader goes away.
	lastVertexBuffer = curVertexBuffer;
	lastVertexShader = curVertexShader;
}

void gs_device::UpdateViewProjMatrix()
{
	engine_matrix_get(&curViewMatrix);

	// The engine's view looks along +z; Direct3D's clip space wants it flipped.
	curViewMatrix.x.z = -curViewMatrix.x.z;
	// The z members of x, y, z and t together produce the output z, so all four are negated. A
	// view z of 5 becomes -5 while x and y stay the same.
	curViewMatrix.y.z = -curViewMatrix.y.z;
	curViewMatrix.z.z = -curViewMatrix.z.z;
	curViewMatrix.t.z = -curViewMatrix.t.z;

	// The flip has to be in the view matrix before this product, as the projection works on the
	// flipped z. Transposing comes last and suits HLSL's default column-major storage.
	engine_matrix4_mul(&curViewProjMatrix, &curViewMatrix, &curProjMatrix);
	engine_matrix4_transpose(&curViewProjMatrix, &curViewProjMatrix);

	// This goes through the ordinary setter, so an unchanged matrix causes no upload. It has to
	// run before UploadParams for the draw to see it.
	if (curVertexShader && curVertexShader->viewProj)
		gs_shader_set_matrix4(curVertexShader->viewProj, &curViewProjMatrix);
}

// ---------------------------------------------------------------------------
// Exports: state setters

D3D11_EXPORT void device_enable_blending(gs_device_t *device, bool enable)
{
	// Like the other setters here, this edits the record only; the native state is looked up at
	// the next draw. Several changes between two draws therefore cost one lookup.
	if (enable == device->blendState.blend_enabled)
		return;
	device->blendState.blend_enabled = enable;
	device->blendStateChanged = true;
}

D3D11_EXPORT void device_enable_depth_test(gs_device_t *device, bool enable)
{
	// Depth and stencil setters share one record and one flag, so a change to either makes
	// UpdateZStencilState look up the whole combination.
	if (enable == device->zstencilState.depth_enabled)
		return;
	device->zstencilState.depth_enabled = enable;
	device->zstencilStateChanged = true;
}

D3D11_EXPORT void device_enable_stencil_test(gs_device_t *device, bool enable)
{
	if (enable == device->zstencilState.stencil_enabled)
		return;
	device->zstencilState.stencil_enabled = enable;
	device->zstencilStateChanged = true;
}

D3D11_EXPORT void device_enable_stencil_write(gs_device_t *device, bool enable)
{
	if (enable == device->zstencilState.stencil_write_enabled)
		return;
	// Takes effect through the stencil write mask, independently of whether the test is enabled.
	device->zstencilState.stencil_write_enabled = enable;
	device->zstencilStateChanged = true;
}

D3D11_EXPORT void device_enable_color(gs_device_t *device, bool red, bool green, bool blue, bool alpha)
{
	blend_state_desc &s = device->blendState;
	// The four channels belong to the blend record, so changing the write mask leads to another
	// blend state.
	if (s.red_enabled == red && s.green_enabled == green && s.blue_enabled == blue && s.alpha_enabled == alpha)
		return;
	s.red_enabled = red;
	s.green_enabled = green;
	s.blue_enabled = blue;
	s.alpha_enabled = alpha;
	device->blendStateChanged = true;
}

D3D11_EXPORT void device_blend_function(gs_device_t *device, gs_blend_type src, gs_blend_type dest)
{
	blend_state_desc &s = device->blendState;
	// Alpha is compared too: after device_blend_function_separate the colour factors may match
	// while the alpha factors don't, and this call has to bring alpha back in line.
	if (s.src_color == src && s.dest_color == dest && s.src_alpha == src && s.dest_alpha == dest)
		return;
	s.src_color = src;
	s.dest_color = dest;
	s.src_alpha = src;
	s.dest_alpha = dest;
	device->blendStateChanged = true;
}

D3D11_EXPORT void device_blend_function_separate(gs_device_t *device, gs_blend_type src_c, gs_blend_type dest_c,
						 gs_blend_type src_a, gs_blend_type dest_a)
{
	blend_state_desc &s = device->blendState;
	if (s.src_color == src_c && s.dest_color == dest_c && s.src_alpha == src_a && s.dest_alpha == dest_a)
		return;
	// Colour and alpha get their own factors here, and they stay apart until one of the two blend
	// function setters is called again.
	s.src_color = src_c;
	s.dest_color = dest_c;
	s.src_alpha = src_a;
	s.dest_alpha = dest_a;
	device->blendStateChanged = true;
}

D3D11_EXPORT void device_blend_op(gs_device_t *device, gs_blend_op_type op)
{
	if (device->blendState.op == op)
		return;
	// One operation is stored, and make_blend_desc applies it to both colour and alpha.
	device->blendState.op = op;
	device->blendStateChanged = true;
}

D3D11_EXPORT void device_depth_function(gs_device_t *device, gs_depth_test test)
{
	if (test == device->zstencilState.depth_func)
		return;
	device->zstencilState.depth_func = test;
	device->zstencilStateChanged = true;
}

static inline void update_stencilside_test(gs_device_t *device, stencil_face_desc &desc, gs_depth_test test)
{
	// The face is passed by reference into the device's record, so the assignment below changes
	// the pending state directly.
	if (desc.test == test)
		return;
	desc.test = test;
	device->zstencilStateChanged = true;
}

D3D11_EXPORT void device_stencil_function(gs_device_t *device, gs_stencil_side side, gs_depth_test test)
{
	// The side is tested as a bit mask, so a value with both bits set updates both faces and one
	// with a single bit leaves the other face alone.
	if (side & GS_STENCIL_FRONT)
		update_stencilside_test(device, device->zstencilState.front, test);
	if (side & GS_STENCIL_BACK)
		update_stencilside_test(device, device->zstencilState.back, test);
}

static inline void update_stencilside_op(gs_device_t *device, stencil_face_desc &desc, gs_stencil_op_type fail,
					 gs_stencil_op_type zfail, gs_stencil_op_type zpass)
{
	// The three operations are compared and stored together, so one differing value is enough to
	// mark the state.
	if (desc.fail == fail && desc.zfail == zfail && desc.zpass == zpass)
		return;
	desc.fail = fail;
	desc.zfail = zfail;
	desc.zpass = zpass;
	device->zstencilStateChanged = true;
}

D3D11_EXPORT void device_stencil_op(gs_device_t *device, gs_stencil_side side, gs_stencil_op_type fail,
				    gs_stencil_op_type zfail, gs_stencil_op_type zpass)
{
	if (side & GS_STENCIL_FRONT)
		update_stencilside_op(device, device->zstencilState.front, fail, zfail, zpass);
	// A separate test rather than an else, because both faces may be asked for in one call.
	if (side & GS_STENCIL_BACK)
		update_stencilside_op(device, device->zstencilState.back, fail, zfail, zpass);
}

D3D11_EXPORT void device_set_cull_mode(gs_device_t *device, gs_cull_mode mode)
{
	if (mode == device->rasterState.cull_mode)
		return;
	// Which faces this removes depends on the counter-clockwise front faces set in
	// make_raster_desc.
	device->rasterState.cull_mode = mode;
	device->rasterStateChanged = true;
}

D3D11_EXPORT gs_cull_mode device_get_cull_mode(const gs_device_t *device)
{
	// Answers from the record, so a mode set since the last draw is already visible although it
	// isn't bound yet.
	return device->rasterState.cull_mode;
}

// ---------------------------------------------------------------------------
// Exports: bindings

D3D11_EXPORT void device_load_vertexbuffer(gs_device_t *device, gs_vertbuffer_t *vertbuffer)
{
	// Nothing is bound yet, because the buffer list depends on the vertex shader;
	// LoadVertexBufferData does it at draw time. Null is accepted and is meant for draws that give
	// their own vertex count.
	device->curVertexBuffer = vertbuffer;
}

D3D11_EXPORT void device_load_indexbuffer(gs_device_t *device, gs_indexbuffer_t *indexbuffer)
{
	if (indexbuffer == device->curIndexBuffer)
		return;

	DXGI_FORMAT format = DXGI_FORMAT_R32_UINT;
	ID3D11Buffer *buffer = nullptr;
	if (indexbuffer) {
		// An index size of 2 bytes selects 16-bit indices, and any other size is taken as 32-bit.
		format = indexbuffer->indexSize == 2 ? DXGI_FORMAT_R16_UINT : DXGI_FORMAT_R32_UINT;
		buffer = indexbuffer->indexBuffer.get();
	}
	// Unlike the vertex buffer this is bound at once. The pointer also decides in device_draw
	// between an indexed and a plain draw, so null here switches back to the plain one.
	device->curIndexBuffer = indexbuffer;
	device->context->IASetIndexBuffer(buffer, format, 0);
}

static void device_load_texture_view(gs_device_t *device, gs_texture_t *tex, int unit,
				     ID3D11ShaderResourceView *view)
{
	// The range is tested first, so that a unit outside the slots never indexes the array.
	if (unit < 0 || unit >= (int)GS_MAX_TEXTURES || device->curTextures[unit] == tex)
		return;
	device->curTextures[unit] = tex;
	device->context->PSSetShaderResources(unit, 1, &view);
}

D3D11_EXPORT void device_load_texture(gs_device_t *device, gs_texture_t *tex, int unit)
{
	// A null texture gives a null view, which empties the slot.
	device_load_texture_view(device, tex, unit, tex ? tex->shaderRes.get() : nullptr);
}

D3D11_EXPORT void device_load_texture_srgb(gs_device_t *device, gs_texture_t *tex, int unit)
{
	// Binds the texture's linear view, the one UpdateParam asks for when the parameter's srgb flag
	// is set.
	device_load_texture_view(device, tex, unit, tex ? tex->shaderResLinear.get() : nullptr);
}

D3D11_EXPORT void device_load_samplerstate(gs_device_t *device, gs_samplerstate_t *samplerstate, int unit)
{
	// A unit out of range is ignored without a message, and a sampler already recorded for the
	// slot is not bound again.
	if (unit < 0 || unit >= (int)GS_MAX_TEXTURES || device->curSamplers[unit] == samplerstate)
		return;
	ID3D11SamplerState *state = samplerstate ? samplerstate->state.get() : nullptr;
	device->curSamplers[unit] = samplerstate;
	device->context->PSSetSamplers(unit, 1, &state);
}

D3D11_EXPORT void device_load_default_samplerstate(gs_device_t *device, bool b_3d, int unit)
{
	(void)device;
	(void)b_3d;
	(void)unit;
}

static void clear_textures(gs_device_t *device)
{
	ID3D11ShaderResourceView *views[GS_MAX_TEXTURES] = {};
	// The record has to be emptied along with the slots; otherwise loading the same texture again
	// would be skipped as already bound while its slot is empty.
	memset(device->curTextures, 0, sizeof(device->curTextures));
	device->context->PSSetShaderResources(0, GS_MAX_TEXTURES, views);
}

D3D11_EXPORT void device_begin_scene(gs_device_t *device)
{
	// A scene starts without textures; those a shader needs are bound again when its parameters
	// are uploaded.
	clear_textures(device);
}

D3D11_EXPORT void device_load_vertexshader(gs_device_t *device, gs_shader_t *vertshader)
{
	if (device->curVertexShader == vertshader)
		return;

	ID3D11VertexShader *shader = nullptr;
	ID3D11InputLayout *layout = nullptr;
	ID3D11Buffer *constants = nullptr;
	gs_vertex_shader *vs = nullptr;
	if (vertshader) {
		// The type is checked before the cast. On a mismatch the function leaves before touching
		// anything, so the previous shader stays bound.
		if (vertshader->type != GS_SHADER_VERTEX) {
			blog(LOG_ERROR, "device_load_vertexshader (D3D11): Specified shader is not a vertex shader");
			return;
		}
		vs = static_cast<gs_vertex_shader *>(vertshader);
		shader = vs->shader.get();
		layout = vs->layout.get();
		constants = vs->constants.get();
	}

	// Shader, input layout and constant buffer are replaced together, as all three belong to one
	// object. For a null shader they are all null, which unbinds the old ones.
	device->curVertexShader = vs;
	device->context->VSSetShader(shader, NULL, 0);
	device->context->IASetInputLayout(layout);
	device->context->VSSetConstantBuffers(0, 1, &constants);
}

D3D11_EXPORT void device_load_pixelshader(gs_device_t *device, gs_shader_t *pixelshader)
{
	if (device->curPixelShader == pixelshader)
		return;

	ID3D11PixelShader *shader = nullptr;
	ID3D11Buffer *constants = nullptr;
	ID3D11SamplerState *states[GS_MAX_TEXTURES] = {};
	gs_pixel_shader *ps = nullptr;
	if (pixelshader) {
		if (pixelshader->type != GS_SHADER_PIXEL) {
			blog(LOG_ERROR, "device_load_pixelshader (D3D11): Specified shader is not a pixel shader");
			return;
		}
		ps = static_cast<gs_pixel_shader *>(pixelshader);
		shader = ps->shader.get();
		constants = ps->constants.get();
		// Slots for which the shader supplies no sampler keep the null set above.
		ps->GetSamplerStates(states);
	}

	// Textures of the previous shader must not show up in the new one. UploadParams loads the new
	// shader's textures at the next draw, and with the record emptied none of those loads is
	// skipped.
	clear_textures(device);

	device->curPixelShader = ps;
	device->context->PSSetShader(shader, NULL, 0);
	device->context->PSSetConstantBuffers(0, 1, &constants);
	device->context->PSSetSamplers(0, GS_MAX_TEXTURES, states);

	// The call above replaced the samplers in all slots. A record that no longer matches its slot
	// is dropped, or device_load_samplerstate would take the old sampler for still bound and skip
	// it; a record whose native state is the one just bound may stay.
	for (size_t i = 0; i < GS_MAX_TEXTURES; i++)
		if (device->curSamplers[i] && device->curSamplers[i]->state.get() != states[i])
			device->curSamplers[i] = nullptr;
}

D3D11_EXPORT gs_shader_t *device_get_vertex_shader(const gs_device_t *device)
{
	// Null when no vertex shader is loaded.
	return device->curVertexShader;
}

D3D11_EXPORT gs_shader_t *device_get_pixel_shader(const gs_device_t *device)
{
	return device->curPixelShader;
}

// ---------------------------------------------------------------------------
// Drawing

D3D11_EXPORT void device_draw(gs_device_t *device, gs_draw_mode draw_mode, uint32_t start_vert, uint32_t num_verts)
{
	// The steps before the draw report failure by throwing a message or an HRError. Either one is
	// logged and the draw is dropped, so neither leaves this function.
	try {
		if (!device->curVertexShader)
			throw "No vertex shader specified";
		if (!device->curPixelShader)
			throw "No pixel shader specified";
		// A count of 0 asks for everything in the buffer, which needs a buffer to ask. With an
		// explicit count a draw may go without one, for shaders that derive positions from the
		// vertex ID.
		if (!device->curVertexBuffer && num_verts == 0)
			throw "No vertex buffer specified";
		if (!device->curSwapChain && !device->curRenderTarget)
			throw "No render target or swap chain to render to";

		device->FlushOutputViews();

		// The effect passes its values on to the shader parameters, so this has to come before
		// UploadParams.
		gs_effect *effect = engine_get_effect();
		if (effect)
			engine_effect_update_params(effect);

		device->LoadVertexBufferData();
		device->UpdateBlendState();
		device->UpdateRasterState();
		device->UpdateZStencilState();
		// Also ahead of the upload, since it stores the combined matrix in the vertex shader's
		// parameter.
		device->UpdateViewProjMatrix();
		device->curVertexShader->UploadParams();
		// Besides the constants this binds the textures and any sampler waiting on a texture
		// parameter.
		device->curPixelShader->UploadParams();
	} catch (const char *error) {
		blog(LOG_ERROR, "device_draw (D3D11): %s", error);
		return;
	} catch (const HRError &error) {
		log_hr_error("device_draw", error, device);
		return;
	}

	const D3D11_PRIMITIVE_TOPOLOGY newTopology = convert_gs_topology(draw_mode);
	// The topology is remembered on the device, so a run of draws in the same mode sets it once.
	if (device->curToplogy != newTopology) {
		device->context->IASetPrimitiveTopology(newTopology);
		device->curToplogy = newTopology;
	}

	if (device->curIndexBuffer) {
		// With an index buffer the count means indices, and 0 stands for all of them.
		if (num_verts == 0)
			num_verts = (uint32_t)device->curIndexBuffer->num;
		// The start is a position in the index buffer here, and nothing is added to the indices
		// read from it.
		device->context->DrawIndexed(num_verts, start_vert, 0);
	} else {
		// A zero count gets this far only with a vertex buffer present, as the check at the top
		// refuses the other case.
		if (num_verts == 0)
			num_verts = (uint32_t)device->curVertexBuffer->numVerts;
		device->context->Draw(num_verts, start_vert);
	}
}
