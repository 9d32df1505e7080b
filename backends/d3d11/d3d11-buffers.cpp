// Vertex and index buffers, depth-stencil buffers, sampler states and staging surfaces.

#include "d3d11-subsystem.h"

#include <float.h>

// Frees the record and the arrays it owns, and accepts null. The texture coordinate arrays go
// first, since their pointers live inside tvarray.
void gs_vertex_data_free(gs_vertex_data *data)
{
	if (!data)
		return;
	for (size_t i = 0; i < data->num_tex; i++)
		bfree(data->tvarray[i].array);
	bfree(data->tvarray);
	bfree(data->points);
	bfree(data->normals);
	bfree(data->tangents);
	bfree(data->colors);
	bfree(data);
}

// ---------------------------------------------------------------------------
// Vertex buffers

void gs_vertex_buffer::InitBuffer(size_t elementSize, size_t numVerts_, void *array, ID3D11Buffer **buffer)
{
	D3D11_BUFFER_DESC bd = {};
	D3D11_SUBRESOURCE_DATA srd = {};
	// Map with write access works on dynamic buffers but not on default ones, so this choice
	// decides whether Flush can ever update the contents.
	bd.Usage = dynamic ? D3D11_USAGE_DYNAMIC : D3D11_USAGE_DEFAULT;
	bd.CPUAccessFlags = dynamic ? D3D11_CPU_ACCESS_WRITE : 0;
	bd.BindFlags = D3D11_BIND_VERTEX_BUFFER;
	bd.ByteWidth = UINT(elementSize * numVerts_);
	srd.pSysMem = array;

	const HRESULT hr = device->device->CreateBuffer(&bd, &srd, buffer);
	if (FAILED(hr))
		throw HRError("Failed to create buffer", hr);
}

void gs_vertex_buffer::BuildBuffers()
{
	// Points are required, while the next three streams are optional: a null array leaves its
	// buffer empty, and Flush and MakeBufferList test for that.
	InitBuffer(sizeof(vec3), vbd->num, vbd->points, vertexBuffer.put());
	if (vbd->normals)
		InitBuffer(sizeof(vec3), vbd->num, vbd->normals, normalBuffer.put());
	if (vbd->tangents)
		InitBuffer(sizeof(vec3), vbd->num, vbd->tangents, tangentBuffer.put());
	if (vbd->colors)
		InitBuffer(sizeof(uint32_t), vbd->num, vbd->colors, colorBuffer.put());

	for (size_t i = 0; i < vbd->num_tex; i++) {
		const gs_texcoord_array &tverts = vbd->tvarray[i];
		// A set holds two or four floats per vertex. Other widths and null arrays are thrown as
		// plain text, not as HRError.
		if (tverts.width != 2 && tverts.width != 4)
			throw "Invalid texture vertex size specified";
		if (!tverts.array)
			throw "No texture vertices specified";

		// uvBuffers and uvSizes grow together, so index i in one belongs to index i in the other;
		// MakeBufferList relies on that.
		com_ptr<ID3D11Buffer> &buffer = uvBuffers.emplace_back();
		InitBuffer(tverts.width * sizeof(float), vbd->num, tverts.array, buffer.put());
		uvSizes.push_back(tverts.width * sizeof(float));
	}
}

// data must not be null, because its count is read before the try block begins. Its arrays need to
// hold num elements each where they are present.
gs_vertex_buffer::gs_vertex_buffer(gs_device_t *device, gs_vertex_data *data, uint32_t flags)
	: gs_obj(device, GS_OBJ_VERTEX_BUFFER), dynamic((flags & GS_TEX_DYNAMIC) != 0), vbd(data), numVerts(data->num)
{
	// The buffer owns the record from here on, also when creation fails.
	try {
		if (!data->num)
			throw "Cannot initialize vertex buffer with 0 vertices";
		if (!data->points)
			throw "No points specified for vertex buffer";
		BuildBuffers();
	} catch (...) {
		// C++ does not run the destructor of an object whose constructor throws, so the record has
		// to be freed here.
		gs_vertex_data_free(vbd);
		vbd = nullptr;
		throw;
	}
}

gs_vertex_buffer::~gs_vertex_buffer()
{
	gs_vertex_data_free(vbd);
}

// Creates the buffers again from vbd, the copy in system memory that is kept for this. Contents
// uploaded with gs_vertexbuffer_flush_direct are not in vbd and so do not come back. The device
// object must already hold the Direct3D device to build on.
void gs_vertex_buffer::Rebuild()
{
	// BuildBuffers appends to both lists, so they have to start empty or old buffers would keep
	// the low indices.
	uvBuffers.clear();
	uvSizes.clear();
	BuildBuffers();
}

void gs_vertex_buffer::FlushBuffer(ID3D11Buffer *buffer, void *array, size_t elementSize)
{
	D3D11_MAPPED_SUBRESOURCE msr;
	// Discard leaves the old contents undefined, so the whole buffer is written, not just the
	// changed part.
	const HRESULT hr = device->context->Map(buffer, 0, D3D11_MAP_WRITE_DISCARD, 0, &msr);
	if (FAILED(hr))
		throw HRError("Failed to map buffer", hr);
	// The length comes from the buffer's own vertex count, not from the count in the data being
	// flushed. Data handed to Flush must therefore hold at least that many vertices.
	memcpy(msr.pData, array, elementSize * vbd->num);
	device->context->Unmap(buffer, 0);
}

// Uploads the streams present both in data and in this buffer; a stream missing on either side is
// skipped. A buffer created without GS_TEX_DYNAMIC is left as it was, with an error in the log. A
// failed map throws and leaves the streams after it unsent.
void gs_vertex_buffer::Flush(const gs_vertex_data *data)
{
	if (!dynamic) {
		blog(LOG_ERROR, "gs_vertexbuffer_flush: vertex buffer is not dynamic");
		return;
	}

	if (data->points)
		FlushBuffer(vertexBuffer.get(), data->points, sizeof(vec3));
	if (normalBuffer && data->normals)
		FlushBuffer(normalBuffer.get(), data->normals, sizeof(vec3));
	if (tangentBuffer && data->tangents)
		FlushBuffer(tangentBuffer.get(), data->tangents, sizeof(vec3));
	if (colorBuffer && data->colors)
		FlushBuffer(colorBuffer.get(), data->colors, sizeof(uint32_t));

	// Takes the smaller number of sets, so sets beyond those the buffer was created with are
	// ignored. The width of each set must equal the one given at creation, since that fixed the
	// buffer's size.
	const size_t count = std::min(data->num_tex, uvBuffers.size());
	for (size_t i = 0; i < count; i++) {
		const gs_texcoord_array &tv = data->tvarray[i];
		FlushBuffer(uvBuffers[i].get(), tv.array, tv.width * sizeof(float));
	}
}

// Appends one stream and its stride at index count. A missing stream is logged and leaves count
// unchanged.
static void push_buffer(UINT &count, ID3D11Buffer **buffers, uint32_t *strides, ID3D11Buffer *buffer,
			size_t elementSize, const char *name)
{
	if (buffer) {
		buffers[count] = buffer;
		strides[count] = (uint32_t)elementSize;
		count++;
	} else {
		blog(LOG_ERROR, "This vertex shader requires a %s buffer", name);
	}
}

// Lists the buffers the shader reads and returns how many there are. A stream's place in the list
// is its input slot, so the order must agree with the shader's input layout: with colors and one
// texture unit, points take slot 0, colors slot 1 and texture coordinates slot 2, and 3 is
// returned. Both output arrays need room for the full number of input slots.
UINT gs_vertex_buffer::MakeBufferList(gs_vertex_shader *shader, ID3D11Buffer **buffers, uint32_t *strides)
{
	UINT count = 0;
	push_buffer(count, buffers, strides, vertexBuffer.get(), sizeof(vec3), "point");
	if (shader->hasNormals)
		push_buffer(count, buffers, strides, normalBuffer.get(), sizeof(vec3), "normal");
	if (shader->hasColors)
		push_buffer(count, buffers, strides, colorBuffer.get(), sizeof(uint32_t), "color");
	if (shader->hasTangents)
		push_buffer(count, buffers, strides, tangentBuffer.get(), sizeof(vec3), "tangent");

	// Surplus texture coordinate sets are left out. With too few, none is listed and the error is
	// logged.
	if (shader->nTexUnits <= uvBuffers.size()) {
		for (size_t i = 0; i < shader->nTexUnits && count < D3D11_IA_VERTEX_INPUT_RESOURCE_SLOT_COUNT; i++) {
			buffers[count] = uvBuffers[i].get();
			strides[count] = (uint32_t)uvSizes[i];
			count++;
		}
	} else {
		blog(LOG_ERROR, "This vertex shader requires at least %u texture buffers.", (uint32_t)shader->nTexUnits);
	}
	return count;
}

// ---------------------------------------------------------------------------
// Index buffers

void gs_index_buffer::InitBuffer()
{
	const HRESULT hr = device->device->CreateBuffer(&bd, &srd, indexBuffer.put());
	if (FAILED(hr))
		throw HRError("Failed to create buffer", hr);
}

// Takes ownership of indices, also when creation fails. bd and srd are kept as members because
// Rebuild creates the buffer from them again.
gs_index_buffer::gs_index_buffer(gs_device_t *device, gs_index_type type, void *indices, size_t num, uint32_t flags)
	: gs_obj(device, GS_OBJ_INDEX_BUFFER),
	  dynamic((flags & GS_TEX_DYNAMIC) != 0),
	  type(type),
	  num(num),
	  indices(indices)
{
	try {
		switch (type) {
		case GS_UNSIGNED_SHORT:
			indexSize = 2;
			break;
		case GS_UNSIGNED_LONG:
			indexSize = 4;
			break;
		}

		bd.Usage = dynamic ? D3D11_USAGE_DYNAMIC : D3D11_USAGE_DEFAULT;
		bd.CPUAccessFlags = dynamic ? D3D11_CPU_ACCESS_WRITE : 0;
		bd.BindFlags = D3D11_BIND_INDEX_BUFFER;
		// Six 16-bit indices make 6 * 2 = 12 bytes.
		bd.ByteWidth = UINT(indexSize * num);
		// srd points into the caller's array rather than at a copy, so indices must stay allocated
		// as long as Rebuild may run.
		srd.pSysMem = indices;

		InitBuffer();
	} catch (...) {
		// The parameter hides the member of the same name; this-> is needed to clear the member
		// and not just the argument.
		bfree(this->indices);
		this->indices = nullptr;
		throw;
	}
}

gs_index_buffer::~gs_index_buffer()
{
	bfree(indices);
}

void gs_index_buffer::Rebuild(ID3D11Device *dev)
{
	const HRESULT hr = dev->CreateBuffer(&bd, &srd, indexBuffer.put());
	if (FAILED(hr))
		throw HRError("Failed to create buffer", hr);
}

// Replaces the whole contents; data must hold num indices of the buffer's index size. A buffer
// that is not dynamic, or a map that fails, returns without a log entry and keeps the old
// contents.
static void indexbuffer_flush_internal(gs_indexbuffer_t *indexbuffer, const void *data)
{
	if (!indexbuffer->dynamic)
		return;
	D3D11_MAPPED_SUBRESOURCE map;
	if (FAILED(indexbuffer->device->context->Map(indexbuffer->indexBuffer.get(), 0, D3D11_MAP_WRITE_DISCARD, 0,
						     &map)))
		return;
	memcpy(map.pData, data, indexbuffer->num * indexbuffer->indexSize);
	indexbuffer->device->context->Unmap(indexbuffer->indexBuffer.get(), 0);
}

// ---------------------------------------------------------------------------
// Depth-stencil buffers

void gs_zstencil_buffer::InitBuffer()
{
	// Both descriptions are members, so Rebuild can repeat the two creation calls on another
	// device without working them out again. The texture has to come first because the view is
	// made on it.
	td = {};
	td.Width = width;
	td.Height = height;
	td.MipLevels = 1;
	td.ArraySize = 1;
	td.Format = dxgiFormat;
	td.BindFlags = D3D11_BIND_DEPTH_STENCIL;
	td.SampleDesc.Count = 1;
	td.Usage = D3D11_USAGE_DEFAULT;

	HRESULT hr = device->device->CreateTexture2D(&td, NULL, texture.put());
	if (FAILED(hr))
		throw HRError("Failed to create depth stencil texture", hr);

	dsvd = {};
	dsvd.Format = dxgiFormat;
	dsvd.ViewDimension = D3D11_DSV_DIMENSION_TEXTURE2D;
	hr = device->device->CreateDepthStencilView(texture.get(), &dsvd, view.put());
	if (FAILED(hr))
		throw HRError("Failed to create depth stencil view", hr);
}

gs_zstencil_buffer::gs_zstencil_buffer(gs_device_t *device, uint32_t width, uint32_t height, gs_zstencil_format format)
	: gs_obj(device, GS_OBJ_ZSTENCIL_BUFFER),
	  width(width),
	  height(height),
	  format(format),
	  dxgiFormat(dxgi_format_zstencil(format))
{
	InitBuffer();
}

void gs_zstencil_buffer::Rebuild(ID3D11Device *dev)
{
	HRESULT hr = dev->CreateTexture2D(&td, nullptr, texture.put());
	if (FAILED(hr))
		throw HRError("Failed to create depth stencil texture", hr);
	hr = dev->CreateDepthStencilView(texture.get(), &dsvd, view.put());
	if (FAILED(hr))
		throw HRError("Failed to create depth stencil view", hr);
}

// ---------------------------------------------------------------------------
// Sampler states

gs_sampler_state::gs_sampler_state(gs_device_t *device, const gs_sampler_desc *desc)
	: gs_obj(device, GS_OBJ_SAMPLER_STATE), info(*desc)
{
	// Every field of the description is set here, and sd is kept so that Rebuild can create the
	// same state on another device.
	sd.AddressU = convert_gs_address_mode(info.address_u);
	sd.AddressV = convert_gs_address_mode(info.address_v);
	sd.AddressW = convert_gs_address_mode(info.address_w);
	sd.ComparisonFunc = D3D11_COMPARISON_ALWAYS;
	sd.MaxAnisotropy = info.max_anisotropy;
	sd.Filter = convert_gs_filter(info.filter);
	sd.MipLODBias = 0.0f;
	sd.MinLOD = 0.0f;
	sd.MaxLOD = FLT_MAX;
	// The lowest byte goes to the first component, red. A border_color of 0xFF0000FF gives 1.0,
	// 0.0, 0.0, 1.0: opaque red.
	for (int i = 0; i < 4; i++)
		sd.BorderColor[i] = (float)((info.border_color >> (8 * i)) & 0xFF) / 255.0f;

	Rebuild(device->device.get());
}

void gs_sampler_state::Rebuild(ID3D11Device *dev)
{
	const HRESULT hr = dev->CreateSamplerState(&sd, state.put());
	if (FAILED(hr))
		throw HRError("Failed to create sampler state", hr);
}

// ---------------------------------------------------------------------------
// Staging surfaces

void gs_stage_surface::Create()
{
	// A staging texture lives where the CPU can read it and cannot be bound to the pipeline, so
	// there are no bind flags and its contents arrive by a copy.
	td = {};
	td.Width = width;
	td.Height = height;
	td.MipLevels = 1;
	td.ArraySize = 1;
	td.Format = dxgiFormat;
	td.SampleDesc.Count = 1;
	td.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
	td.Usage = D3D11_USAGE_STAGING;
	Rebuild(device->device.get());
}

gs_stage_surface::gs_stage_surface(gs_device_t *device, uint32_t width, uint32_t height, gs_color_format colorFormat)
	: gs_obj(device, GS_OBJ_STAGE_SURFACE),
	  width(width),
	  height(height),
	  format(colorFormat),
	  dxgiFormat(dxgi_format_view(colorFormat))
{
	Create();
}

// Makes a surface that holds both planes of an NV12 or P010 picture, a layout with no
// gs_color_format here, so format reads as unknown. A plain integer as last argument selects this
// overload, because C++ converts it to bool but not to an enum.
gs_stage_surface::gs_stage_surface(gs_device_t *device, uint32_t width, uint32_t height, bool p010)
	: gs_obj(device, GS_OBJ_STAGE_SURFACE),
	  width(width),
	  height(height),
	  format(GS_FMT_UNKNOWN),
	  dxgiFormat(p010 ? DXGI_FORMAT_P010 : DXGI_FORMAT_NV12)
{
	Create();
}

void gs_stage_surface::Rebuild(ID3D11Device *dev)
{
	const HRESULT hr = dev->CreateTexture2D(&td, nullptr, texture.put());
	if (FAILED(hr))
		throw HRError("Failed to create staging surface", hr);
}

// ---------------------------------------------------------------------------
// Exports

D3D11_EXPORT void gs_vertexbuffer_destroy(gs_vertbuffer_t *vertbuffer)
{
	// The device remembers the last loaded buffer by bare pointer; clearing it keeps the device
	// from using freed memory. Null is accepted.
	if (vertbuffer && vertbuffer->device->lastVertexBuffer == vertbuffer)
		vertbuffer->device->lastVertexBuffer = nullptr;
	delete vertbuffer;
}

// func names the export the caller used, so the log shows which of the two flush calls failed.
static void vertexbuffer_flush(gs_vertbuffer_t *vertbuffer, const gs_vertex_data *data, const char *func)
{
	// A failed map ends this upload only; the caller's frame goes on.
	try {
		vertbuffer->Flush(data);
	} catch (const HRError &error) {
		log_hr_error(func, error, vertbuffer->device);
	}
}

// Uploads the buffer's own record. Callers change the arrays they reach through
// gs_vertexbuffer_get_data and then call this to bring the changes to the GPU.
D3D11_EXPORT void gs_vertexbuffer_flush(gs_vertbuffer_t *vertbuffer)
{
	vertexbuffer_flush(vertbuffer, vertbuffer->vbd, "gs_vertexbuffer_flush");
}

D3D11_EXPORT void gs_vertexbuffer_flush_direct(gs_vertbuffer_t *vertbuffer, const gs_vertex_data *data)
{
	vertexbuffer_flush(vertbuffer, data, "gs_vertexbuffer_flush_direct");
}

// The record still belongs to the buffer: callers may edit its arrays but must not free them.
D3D11_EXPORT gs_vertex_data *gs_vertexbuffer_get_data(const gs_vertbuffer_t *vertbuffer)
{
	return vertbuffer->vbd;
}

D3D11_EXPORT void gs_indexbuffer_destroy(gs_indexbuffer_t *indexbuffer)
{
	delete indexbuffer;
}

D3D11_EXPORT void gs_indexbuffer_flush(gs_indexbuffer_t *indexbuffer)
{
	indexbuffer_flush_internal(indexbuffer, indexbuffer->indices);
}

D3D11_EXPORT void gs_indexbuffer_flush_direct(gs_indexbuffer_t *indexbuffer, const void *data)
{
	indexbuffer_flush_internal(indexbuffer, data);
}

D3D11_EXPORT void *gs_indexbuffer_get_data(const gs_indexbuffer_t *indexbuffer)
{
	return indexbuffer->indices;
}

D3D11_EXPORT size_t gs_indexbuffer_get_num_indices(const gs_indexbuffer_t *indexbuffer)
{
	return indexbuffer->num;
}

D3D11_EXPORT gs_index_type gs_indexbuffer_get_type(const gs_indexbuffer_t *indexbuffer)
{
	return indexbuffer->type;
}

D3D11_EXPORT void gs_zstencil_destroy(gs_zstencil_t *zstencil)
{
	delete zstencil;
}

D3D11_EXPORT void gs_samplerstate_destroy(gs_samplerstate_t *samplerstate)
{
	if (!samplerstate)
		return;
	gs_device *device = samplerstate->device;
	// One sampler can sit in several slots, so the loop goes through them all instead of stopping
	// at the first match.
	if (device)
		for (auto &slot : device->curSamplers)
			if (slot == samplerstate)
				slot = nullptr;
	delete samplerstate;
}

D3D11_EXPORT void gs_stagesurface_destroy(gs_stagesurf_t *stagesurf)
{
	delete stagesurf;
}

D3D11_EXPORT uint32_t gs_stagesurface_get_width(const gs_stagesurf_t *stagesurf)
{
	return stagesurf->width;
}

D3D11_EXPORT uint32_t gs_stagesurface_get_height(const gs_stagesurf_t *stagesurf)
{
	return stagesurf->height;
}

// Returns GS_FMT_UNKNOWN for surfaces made with the NV12 or P010 constructor.
D3D11_EXPORT gs_color_format gs_stagesurface_get_color_format(const gs_stagesurf_t *stagesurf)
{
	return stagesurf->format;
}

// Waits until the GPU is done with the surface, then hands out its memory, which stays valid until
// gs_stagesurface_unmap. linesize is the driver's row pitch and can exceed the width in bytes, so
// rows must be stepped by it. On failure neither output is written, and unmap must not be called.
D3D11_EXPORT bool gs_stagesurface_map(gs_stagesurf_t *stagesurf, uint8_t **data, uint32_t *linesize)
{
	D3D11_MAPPED_SUBRESOURCE map;
	if (FAILED(stagesurf->device->context->Map(stagesurf->texture.get(), 0, D3D11_MAP_READ, 0, &map)))
		return false;
	*data = (uint8_t *)map.pData;
	*linesize = map.RowPitch;
	return true;
}

D3D11_EXPORT void gs_stagesurface_unmap(gs_stagesurf_t *stagesurf)
{
	stagesurf->device->context->Unmap(stagesurf->texture.get(), 0);
}
