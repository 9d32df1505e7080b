#pragma once
// The Direct3D 11 back end's device, its resource objects and the helpers they share.
// Internal failures travel as exceptions (HRError, UnsupportedHWError, ShaderError or a
// constant string); only the exported functions catch them.

#include <windows.h>
#include <d3d11_1.h>
#include <dxgi1_6.h>
#include <d3dcompiler.h>

#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "graphics/gs-types.h"
#include "graphics/matrix3.h"
#include "graphics/matrix4.h"
#include "foundation/com-ptr.h"

#define D3D11_EXPORT extern "C" __declspec(dllexport)

struct gs_monitor_color_info {
	bool hdr;
	uint32_t bits_per_color;
	uint32_t sdr_white_nits;
};

// ---------------------------------------------------------------------------
// COM owner helpers

// Makes dst hold its own reference on src (null clears it).
template <typename T> static inline void com_set(com_ptr<T> &dst, T *src)
{
	if (src)
		src->AddRef();
	*dst.put() = src;
}

// QueryInterface into an owner; the HRESULT of the query.
template <typename T, typename U> static inline HRESULT com_query(U *from, com_ptr<T> &to)
{
	if (!from) {
		to.reset();
		return E_POINTER;
	}
	return from->QueryInterface(__uuidof(T), (void **)to.put());
}

// ---------------------------------------------------------------------------
// Exceptions

struct UnsupportedHWError : HRError {
	UnsupportedHWError(const char *str, HRESULT hr) : HRError(str, hr) {}
};

// The compiler's diagnostics, copied by size: the blob is not always NUL-terminated.
struct ShaderError {
	std::string text;
	HRESULT hr;
	ShaderError(ID3DBlob *errors, HRESULT hr);
};

// ---------------------------------------------------------------------------
// Format tables

DXGI_FORMAT dxgi_format_resource(gs_color_format format);
DXGI_FORMAT dxgi_format_view(gs_color_format format);
DXGI_FORMAT dxgi_format_view_linear(gs_color_format format);
DXGI_FORMAT dxgi_format_copy_class(gs_color_format format);
DXGI_FORMAT dxgi_format_zstencil(gs_zstencil_format format);
// Inverse of dxgi_format_resource; GS_FMT_UNKNOWN for formats outside it.
gs_color_format color_format_from_dxgi(DXGI_FORMAT format);
// Bits per pixel used to size initial data.

// ---------------------------------------------------------------------------
// Objects

enum gs_obj_kind {
	GS_OBJ_VERTEX_BUFFER = 0,
	GS_OBJ_INDEX_BUFFER = 1,
	GS_OBJ_TEXTURE_2D = 2,
	GS_OBJ_ZSTENCIL_BUFFER = 3,
	GS_OBJ_STAGE_SURFACE = 4,
	GS_OBJ_SAMPLER_STATE = 5,
	GS_OBJ_VERTEX_SHADER = 6,
	GS_OBJ_PIXEL_SHADER = 7,
	GS_OBJ_DUPLICATOR = 8,
	GS_OBJ_SWAP_CHAIN = 9,
	GS_OBJ_TIMER = 10,
	GS_OBJ_TIMER_RANGE = 11,
	GS_OBJ_TEXTURE_3D = 12,
};

struct gs_obj {
	gs_device_t *device = nullptr;
	gs_obj_kind obj_kind = GS_OBJ_VERTEX_BUFFER;
	gs_obj *next = nullptr;
	gs_obj **prev_next = nullptr;

	// Not in any list: the swap chain's own buffers are made this way.
	gs_obj() = default;
	gs_obj(gs_device_t *device, gs_obj_kind kind);
	gs_obj(const gs_obj &) = delete;
	gs_obj &operator=(const gs_obj &) = delete;
	virtual ~gs_obj();
};

struct gs_texture : gs_obj {
	gs_texture_type type = GS_TEXTURE_2D;
	uint32_t levels = 0;
	gs_color_format format = GS_FMT_UNKNOWN;

	com_ptr<ID3D11ShaderResourceView> shaderRes;
	com_ptr<ID3D11ShaderResourceView> shaderResLinear;
	D3D11_SHADER_RESOURCE_VIEW_DESC viewDesc = {};
	D3D11_SHADER_RESOURCE_VIEW_DESC viewDescLinear = {};

	gs_texture() = default;
	gs_texture(gs_device_t *device, gs_obj_kind kind, gs_texture_type type) : gs_obj(device, kind), type(type) {}
	gs_texture(gs_device_t *device, gs_obj_kind kind, gs_texture_type type, uint32_t levels,
		   gs_color_format format)
		: gs_obj(device, kind), type(type), levels(levels), format(format)
	{
	}
};

struct gs_texture_2d : gs_texture {
	com_ptr<ID3D11Texture2D> texture;
	com_ptr<ID3D11RenderTargetView> renderTarget[6];
	com_ptr<ID3D11RenderTargetView> renderTargetLinear[6];
	com_ptr<IDXGISurface1> gdiSurface;

	uint32_t width = 0, height = 0;
	uint32_t flags = 0;
	DXGI_FORMAT dxgiFormatResource = DXGI_FORMAT_UNKNOWN;
	DXGI_FORMAT dxgiFormatView = DXGI_FORMAT_UNKNOWN;
	DXGI_FORMAT dxgiFormatViewLinear = DXGI_FORMAT_UNKNOWN;
	bool isRenderTarget = false;
	bool isGDICompatible = false;
	bool isDynamic = false;
	bool isShared = false;
	bool genMipmaps = false;
	uint32_t sharedHandle = GS_INVALID_HANDLE;

	gs_texture_2d *pairedTexture = nullptr;
	bool twoPlane = false;
	bool chroma = false;
	bool acquired = false;

	std::vector<std::vector<uint8_t>> data;
	std::vector<D3D11_SUBRESOURCE_DATA> srd;
	D3D11_TEXTURE2D_DESC td = {};

	void InitSRD(std::vector<D3D11_SUBRESOURCE_DATA> &srd);
	void InitTexture(const uint8_t *const *data);
	void InitResourceView();
	void InitRenderTargets();
	void BackupTexture(const uint8_t *const *data);
	void RebuildSharedTextureFallback();
	void Rebuild(ID3D11Device *dev);
	void RebuildPaired_Y(ID3D11Device *dev);
	void RebuildPaired_UV(ID3D11Device *dev);

	void Release()
	{
		texture.reset();
		for (auto &rt : renderTarget)
			rt.reset();
		for (auto &rt : renderTargetLinear)
			rt.reset();
		gdiSurface.reset();
		shaderRes.reset();
		shaderResLinear.reset();
	}

	gs_texture_2d() : gs_texture() { obj_kind = GS_OBJ_TEXTURE_2D; }
	gs_texture_2d(gs_device_t *device, uint32_t width, uint32_t height, gs_color_format colorFormat,
		      uint32_t levels, const uint8_t *const *data, uint32_t flags, gs_texture_type type,
		      bool gdiCompatible, bool twoPlane = false);
	// The chroma plane of a two-plane texture.
	gs_texture_2d(gs_device_t *device, ID3D11Texture2D *nv12, uint32_t flags);
	gs_texture_2d(gs_device_t *device, uint32_t handle, bool ntHandle = false);
	gs_texture_2d(gs_device_t *device, ID3D11Texture2D *obj);
	~gs_texture_2d() override { Release(); }
};

struct gs_texture_3d : gs_texture {
	com_ptr<ID3D11Texture3D> texture;

	uint32_t width = 0, height = 0, depth = 0;
	uint32_t flags = 0;
	DXGI_FORMAT dxgiFormatResource = DXGI_FORMAT_UNKNOWN;
	DXGI_FORMAT dxgiFormatView = DXGI_FORMAT_UNKNOWN;
	DXGI_FORMAT dxgiFormatViewLinear = DXGI_FORMAT_UNKNOWN;
	bool isDynamic = false;
	bool isShared = false;
	bool genMipmaps = false;
	uint32_t sharedHandle = GS_INVALID_HANDLE;
	bool acquired = false;

	std::vector<std::vector<uint8_t>> data;
	std::vector<D3D11_SUBRESOURCE_DATA> srd;
	D3D11_TEXTURE3D_DESC td = {};

	void InitSRD(std::vector<D3D11_SUBRESOURCE_DATA> &srd);
	void InitTexture(const uint8_t *const *data);
	void InitResourceView();
	void BackupTexture(const uint8_t *const *data);
	void RebuildSharedTextureFallback();
	void Rebuild(ID3D11Device *dev);

	void Release()
	{
		texture.reset();
		shaderRes.reset();
		shaderResLinear.reset();
	}

	gs_texture_3d(gs_device_t *device, uint32_t width, uint32_t height, uint32_t depth,
		      gs_color_format colorFormat, uint32_t levels, const uint8_t *const *data, uint32_t flags);
	~gs_texture_3d() override { Release(); }
};

struct gs_zstencil_buffer : gs_obj {
	com_ptr<ID3D11Texture2D> texture;
	com_ptr<ID3D11DepthStencilView> view;

	uint32_t width = 0, height = 0;
	gs_zstencil_format format = GS_ZS_NONE;
	DXGI_FORMAT dxgiFormat = DXGI_FORMAT_UNKNOWN;

	D3D11_TEXTURE2D_DESC td = {};
	D3D11_DEPTH_STENCIL_VIEW_DESC dsvd = {};

	void InitBuffer();
	void Rebuild(ID3D11Device *dev);
	void Release()
	{
		texture.reset();
		view.reset();
	}

	gs_zstencil_buffer() { obj_kind = GS_OBJ_ZSTENCIL_BUFFER; }
	gs_zstencil_buffer(gs_device_t *device, uint32_t width, uint32_t height, gs_zstencil_format format);
	~gs_zstencil_buffer() override { Release(); }
};

struct gs_stage_surface : gs_obj {
	com_ptr<ID3D11Texture2D> texture;
	D3D11_TEXTURE2D_DESC td = {};

	uint32_t width, height;
	gs_color_format format;
	DXGI_FORMAT dxgiFormat;

	void Rebuild(ID3D11Device *dev);
	void Release() { texture.reset(); }

	gs_stage_surface(gs_device_t *device, uint32_t width, uint32_t height, gs_color_format colorFormat);
	gs_stage_surface(gs_device_t *device, uint32_t width, uint32_t height, bool p010);
	~gs_stage_surface() override { Release(); }

private:
	void Create();
};

struct gs_sampler_state : gs_obj {
	com_ptr<ID3D11SamplerState> state;
	D3D11_SAMPLER_DESC sd = {};
	gs_sampler_desc info = {};

	void Rebuild(ID3D11Device *dev);
	void Release() { state.reset(); }

	gs_sampler_state(gs_device_t *device, const gs_sampler_desc *info);
	~gs_sampler_state() override { Release(); }
};

// Frees a gs_vertex_data record and every array it holds.
void gs_vertex_data_free(gs_vertex_data *data);

struct gs_vertex_buffer : gs_obj {
	com_ptr<ID3D11Buffer> vertexBuffer;
	com_ptr<ID3D11Buffer> normalBuffer;
	com_ptr<ID3D11Buffer> colorBuffer;
	com_ptr<ID3D11Buffer> tangentBuffer;
	std::deque<com_ptr<ID3D11Buffer>> uvBuffers;

	bool dynamic;
	gs_vertex_data *vbd;
	size_t numVerts;
	std::vector<size_t> uvSizes;

	void FlushBuffer(ID3D11Buffer *buffer, void *array, size_t elementSize);
	void Flush(const gs_vertex_data *data);
	// Streams for a vertex shader: how many, with native buffers and strides.
	UINT MakeBufferList(struct gs_vertex_shader *shader, ID3D11Buffer **buffers, uint32_t *strides);

	void InitBuffer(size_t elementSize, size_t numVerts, void *array, ID3D11Buffer **buffer);
	void BuildBuffers();
	void Rebuild();
	void Release()
	{
		vertexBuffer.reset();
		normalBuffer.reset();
		colorBuffer.reset();
		tangentBuffer.reset();
		uvBuffers.clear();
	}

	gs_vertex_buffer(gs_device_t *device, gs_vertex_data *data, uint32_t flags);
	~gs_vertex_buffer() override;
};

struct gs_index_buffer : gs_obj {
	com_ptr<ID3D11Buffer> indexBuffer;
	bool dynamic;
	gs_index_type type;
	size_t indexSize = 0;
	size_t num;
	void *indices;

	D3D11_BUFFER_DESC bd = {};
	D3D11_SUBRESOURCE_DATA srd = {};

	void InitBuffer();
	void Rebuild(ID3D11Device *dev);
	void Release() { indexBuffer.reset(); }

	gs_index_buffer(gs_device_t *device, gs_index_type type, void *indices, size_t num, uint32_t flags);
	~gs_index_buffer() override;
};

struct gs_timer : gs_obj {
	com_ptr<ID3D11Query> query_begin;
	com_ptr<ID3D11Query> query_end;

	void Rebuild(ID3D11Device *dev);
	void Release()
	{
		query_begin.reset();
		query_end.reset();
	}

	explicit gs_timer(gs_device_t *device);
	~gs_timer() override { Release(); }
};

struct gs_timer_range : gs_obj {
	com_ptr<ID3D11Query> query_disjoint;

	void Rebuild(ID3D11Device *dev);
	void Release() { query_disjoint.reset(); }

	explicit gs_timer_range(gs_device_t *device);
	~gs_timer_range() override { Release(); }
};

// ---------------------------------------------------------------------------
// Shaders

enum gs_shader_type {
	GS_SHADER_VERTEX = 0,
	GS_SHADER_PIXEL = 1,
};

struct gs_shader_param {
	std::string name;
	gs_shader_param_type type;

	uint32_t textureID;
	gs_sampler_state *nextSampler = nullptr;

	int arrayCount;
	// Each array element starts a 16-byte register of its own, as HLSL lays them out.
	size_t elementStride = 0;
	size_t elementSize = 0;

	size_t pos = 0;

	std::vector<uint8_t> curValue;
	std::vector<uint8_t> defaultValue;
	bool changed = false;

	gs_shader_param(const std::string &name, gs_shader_param_type type, int arrayCount,
			const std::vector<uint8_t> &defaultValue, uint32_t &texCounter);
};

// One parameter as the translator reads it from the effect text.
struct gs_shader_param_info {
	std::string name;
	std::string type;
	int arrayCount;
	std::vector<uint8_t> defaultValue;
};

struct ShaderSampler {
	std::string name;
	gs_sampler_state sampler;

	ShaderSampler(const char *name, gs_device_t *device, const gs_sampler_desc *info)
		: name(name), sampler(device, info)
	{
	}
};

struct gs_shader : gs_obj {
	gs_shader_type type;
	std::vector<gs_shader_param> params;
	com_ptr<ID3D11Buffer> constants;
	size_t constantSize = 0;

	D3D11_BUFFER_DESC bd = {};
	std::vector<uint8_t> data;

	void UpdateParam(std::vector<uint8_t> &constData, gs_shader_param &param, bool &upload);
	void UploadParams();

	void BuildConstantBuffer();
	void Compile(const char *shaderStr, const char *file, const char *target, ID3DBlob **shader);

	gs_shader(gs_device_t *device, gs_obj_kind obj_type, gs_shader_type type) : gs_obj(device, obj_type), type(type)
	{
	}
	~gs_shader() override = default;
};

struct gs_vertex_shader : gs_shader {
	com_ptr<ID3D11VertexShader> shader;
	com_ptr<ID3D11InputLayout> layout;

	gs_shader_param *world = nullptr, *viewProj = nullptr;

	std::vector<D3D11_INPUT_ELEMENT_DESC> layoutData;

	bool hasNormals = false;
	bool hasColors = false;
	bool hasTangents = false;
	uint32_t nTexUnits = 0;

	void Rebuild(ID3D11Device *dev);
	void Release()
	{
		shader.reset();
		layout.reset();
		constants.reset();
	}

	// Streams a vertex buffer must hand to this shader.
	uint32_t NumBuffersExpected() const
	{
		uint32_t count = nTexUnits + 1;
		if (hasNormals)
			count++;
		if (hasColors)
			count++;
		if (hasTangents)
			count++;
		return count;
	}

	gs_vertex_shader(gs_device_t *device, const char *effectString, const char *file);
};

struct gs_pixel_shader : gs_shader {
	com_ptr<ID3D11PixelShader> shader;
	std::vector<std::unique_ptr<ShaderSampler>> samplers;

	void Rebuild(ID3D11Device *dev);
	void Release()
	{
		shader.reset();
		constants.reset();
	}

	// Fills eight sampler slots from the named samplers; the rest stay empty.
	void GetSamplerStates(ID3D11SamplerState **states) const
	{
		size_t i;
		for (i = 0; i < samplers.size() && i < 8; i++)
			states[i] = samplers[i]->sampler.state.get();
		for (; i < 8; i++)
			states[i] = nullptr;
	}

	gs_pixel_shader(gs_device_t *device, const char *effectString, const char *file);
};

// At most this many texture params or named samplers per shader: the device binds
// eight slots.
constexpr size_t GS_MAX_TEXTURES = 8;

// Parameter layout in the constant buffer; the resulting constant size.
size_t gs_shader_layout_params(std::vector<gs_shader_param> &params);
// The byte size one value of a type takes in the constant buffer.
size_t gs_shader_param_type_size(gs_shader_param_type type);

// Shader cache: the compiled bytecode of one HLSL text, from the cache folder when a
// valid entry is there, else from the compiler (then stored).
using shader_compile_fn = HRESULT(WINAPI *)(LPCVOID, SIZE_T, LPCSTR, const D3D_SHADER_MACRO *, ID3DInclude *,
					    LPCSTR, LPCSTR, UINT, UINT, ID3DBlob **, ID3DBlob **);
void shader_cache_compile(const char *hlsl, const char *file, const char *target, ID3DBlob **shader);
uint64_t shader_cache_fnv1a(const void *data, size_t size);
std::string shader_cache_file_name(const char *hlsl);
// Tests replace the compiler; null restores D3DCompile.
void shader_cache_set_compiler(shader_compile_fn fn);
// Tests point the cache at a folder of their own; null restores the program-data one.
void shader_cache_set_folder(const char *folder);
// The cache folder; a new bmalloc string.
char *shader_cache_folder(void);

// The HLSL text that goes to the compiler: a "main" that only returns a call of another
// function with main's own parameters is folded into that function's body.
std::string shader_lower_main_forwarding(const std::string &hlsl);

// ---------------------------------------------------------------------------
// Swap chains and duplication

struct gs_swap_chain : gs_obj {
	HWND hwnd;
	gs_swap_chain_desc initData;
	DXGI_SWAP_CHAIN_DESC swapDesc = {};
	gs_color_space space;

	gs_texture_2d target;
	gs_zstencil_buffer zs;
	com_ptr<IDXGISwapChain> swap;
	HANDLE hWaitable = NULL;

	void InitTarget(uint32_t cx, uint32_t cy);
	void InitZStencilBuffer(uint32_t cx, uint32_t cy);
	void Resize(uint32_t cx, uint32_t cy, gs_color_format format);
	void Init();

	void Rebuild(ID3D11Device *dev);
	void Release()
	{
		target.Release();
		zs.Release();
		if (hWaitable) {
			CloseHandle(hWaitable);
			hWaitable = NULL;
		}
		swap.reset();
	}

	gs_swap_chain(gs_device_t *device, const gs_swap_chain_desc *data);
	~gs_swap_chain() override;
};

struct gs_duplicator : gs_obj {
	com_ptr<IDXGIOutputDuplication> duplicator;
	gs_texture_2d *texture = nullptr;
	bool hdr = false;
	gs_color_space color_space = GS_CSPACE_SRGB;
	float sdr_white_nits = 80.f;
	int idx;
	long refs = 1;
	bool updated = false;

	void Start();
	void Release() { duplicator.reset(); }

	// Starts a duplication of the monitor, or takes the one given.
	gs_duplicator(gs_device_t *device, int monitor_idx, IDXGIOutputDuplication *duplication = nullptr);
	~gs_duplicator() override;
};

// The registered duplicator of the device and monitor with one more reference, or a new
// one (started, or over the duplication given) entered in the registry.
gs_duplicator *duplicator_acquire(gs_device_t *device, int monitor_idx, IDXGIOutputDuplication *duplication);

// Colour format of a duplicated desktop's DXGI format.
gs_color_format duplicator_frame_format(DXGI_FORMAT format);
// Clears the per-frame flag of every duplicator of the device.
void duplicators_begin_frame(gs_device_t *device);
// Empties the registry at library unload.
void duplicators_clear_registry();

// ---------------------------------------------------------------------------
// Draw state

struct stencil_face_desc {
	gs_depth_test test = GS_ALWAYS;
	gs_stencil_op_type fail = GS_KEEP;
	gs_stencil_op_type zfail = GS_KEEP;
	gs_stencil_op_type zpass = GS_KEEP;
};

struct zstencil_state_desc {
	bool depth_enabled = true;
	bool depth_write_enabled = true;
	gs_depth_test depth_func = GS_LESS;
	bool stencil_enabled = false;
	bool stencil_write_enabled = true;
	stencil_face_desc front;
	stencil_face_desc back;
};

struct raster_state_desc {
	gs_cull_mode cull_mode = GS_BACK;
	bool scissor_enabled = false;
};

struct blend_state_desc {
	bool blend_enabled = true;
	gs_blend_type src_color = GS_BLEND_SRCALPHA;
	gs_blend_type dest_color = GS_BLEND_INVSRCALPHA;
	gs_blend_type src_alpha = GS_BLEND_ONE;
	gs_blend_type dest_alpha = GS_BLEND_INVSRCALPHA;
	gs_blend_op_type op = GS_BLEND_OP_ADD;
	bool red_enabled = true;
	bool green_enabled = true;
	bool blue_enabled = true;
	bool alpha_enabled = true;
};

bool operator==(const stencil_face_desc &a, const stencil_face_desc &b);
bool operator==(const zstencil_state_desc &a, const zstencil_state_desc &b);
bool operator==(const raster_state_desc &a, const raster_state_desc &b);
bool operator==(const blend_state_desc &a, const blend_state_desc &b);

struct saved_zstencil_state {
	zstencil_state_desc key;
	com_ptr<ID3D11DepthStencilState> state;
	D3D11_DEPTH_STENCIL_DESC dsd;
};

struct saved_raster_state {
	raster_state_desc key;
	com_ptr<ID3D11RasterizerState> state;
	D3D11_RASTERIZER_DESC rd;
};

struct saved_blend_state {
	blend_state_desc key;
	com_ptr<ID3D11BlendState> state;
	D3D11_BLEND_DESC bd;
};

D3D11_BLEND convert_gs_blend_type(gs_blend_type type);
D3D11_BLEND_OP convert_gs_blend_op_type(gs_blend_op_type type);
D3D11_CULL_MODE convert_gs_cull_mode(gs_cull_mode mode);
D3D11_COMPARISON_FUNC convert_gs_depth_test(gs_depth_test test);
D3D11_STENCIL_OP convert_gs_stencil_op(gs_stencil_op_type op);
D3D11_PRIMITIVE_TOPOLOGY convert_gs_topology(gs_draw_mode mode);
D3D11_FILTER convert_gs_filter(gs_sample_filter filter);
D3D11_TEXTURE_ADDRESS_MODE convert_gs_address_mode(gs_address_mode mode);

// ---------------------------------------------------------------------------
// Device

enum hags_driver_support {
	HAGS_DRIVER_UNSUPPORTED = 0,
	HAGS_DRIVER_ALWAYS_ON = 1,
	HAGS_DRIVER_EXPERIMENTAL = 2,
	HAGS_DRIVER_SUPPORTED = 3,
	HAGS_DRIVER_UNKNOWN = 4,
};

struct hags_status {
	bool enabled = false;
	bool enabled_by_default = false;
	hags_driver_support driver_support = HAGS_DRIVER_UNKNOWN;
};

std::string hags_status_text(const hags_status &status);
// The WDDM 2.9 caps' support field by meaning: 0 unsupported, 1 experimental,
// 2 supported, 3 always on.
hags_driver_support hags_driver_support_from_wddm29(uint32_t caps);
// Whether an NVIDIA driver version is new enough for fast clears.
bool nvidia_driver_fast_clear(uint64_t driver_version);

struct gs_device {
	com_ptr<IDXGIFactory1> factory;
	com_ptr<IDXGIAdapter1> adapter;
	com_ptr<ID3D11Device> device;
	com_ptr<ID3D11DeviceContext> context;
	uint32_t adpIdx = 0;
	bool nv12Supported = false;
	bool p010Supported = false;
	bool fastClearSupported = false;

	gs_texture_2d *curRenderTarget = nullptr;
	gs_zstencil_buffer *curZStencilBuffer = nullptr;
	int curRenderSide = 0;
	gs_color_space curColorSpace = GS_CSPACE_SRGB;
	bool curFramebufferSrgb = false;
	bool curFramebufferInvalidated = false;
	gs_texture *curTextures[GS_MAX_TEXTURES] = {};
	gs_sampler_state *curSamplers[GS_MAX_TEXTURES] = {};
	gs_vertex_buffer *curVertexBuffer = nullptr;
	gs_index_buffer *curIndexBuffer = nullptr;
	gs_vertex_shader *curVertexShader = nullptr;
	gs_pixel_shader *curPixelShader = nullptr;
	gs_swap_chain *curSwapChain = nullptr;

	gs_vertex_buffer *lastVertexBuffer = nullptr;
	gs_vertex_shader *lastVertexShader = nullptr;

	bool zstencilStateChanged = true;
	bool rasterStateChanged = true;
	bool blendStateChanged = true;
	zstencil_state_desc zstencilState;
	raster_state_desc rasterState;
	blend_state_desc blendState;
	std::deque<saved_zstencil_state> zstencilStates;
	std::deque<saved_raster_state> rasterStates;
	std::deque<saved_blend_state> blendStates;

	ID3D11DepthStencilState *curDepthStencilState = nullptr;
	ID3D11RasterizerState *curRasterState = nullptr;
	ID3D11BlendState *curBlendState = nullptr;
	D3D11_PRIMITIVE_TOPOLOGY curToplogy = D3D11_PRIMITIVE_TOPOLOGY_UNDEFINED;

	gs_rect viewport = {};

	std::vector<matrix4> projStack;
	matrix4 curProjMatrix;
	matrix4 curViewMatrix;
	matrix4 curViewProjMatrix;

	std::vector<gs_device_loss_callbacks> loss_callbacks;
	gs_obj *first_obj = nullptr;

	std::vector<std::pair<HMONITOR, gs_monitor_color_info>> monitor_to_hdr;

	void InitFactory();
	void InitAdapter(uint32_t adapterIdx);
	void InitDevice(uint32_t adapterIdx);

	ID3D11DepthStencilState *AddZStencilState();
	ID3D11RasterizerState *AddRasterState();
	ID3D11BlendState *AddBlendState();
	void UpdateZStencilState();
	void UpdateRasterState();
	void UpdateBlendState();

	void LoadVertexBufferData();
	void FlushOutputViews();
	void UpdateViewProjMatrix();

	bool HasBadNV12Output();
	void RebuildDevice();

	gs_monitor_color_info GetMonitorColorInfo(HMONITOR hMonitor);

	explicit gs_device(uint32_t adapterIdx);
	~gs_device();
};

// Draw-state operations shared between the exports and the device's own checks.
void device_set_render_target_internal(gs_device_t *device, gs_texture_t *tex, gs_zstencil_t *zstencil,
				       gs_color_space space);
void device_resize_internal(gs_device_t *device, uint32_t cx, uint32_t cy, gs_color_space space);
gs_color_space get_window_color_space(gs_device_t *device, HWND hwnd, DXGI_SWAP_EFFECT effect);
gs_color_format swap_format_for_space(gs_color_space space, gs_color_format format);
// Copy of a whole resource, or of a region into subresource 0.
void device_copy_tex(gs_device_t *device, ID3D11Texture2D *dst, uint32_t dst_x, uint32_t dst_y, gs_texture_t *src,
		     uint32_t src_x, uint32_t src_y, uint32_t src_w, uint32_t src_h);
uint32_t get_sdr_white_level(HMONITOR monitor);

// Logs an HRError caught by an export, with the removed-device reason when the device
// is gone.
void log_hr_error(const char *func, const HRError &error, gs_device_t *device);

// Hooks for the device-loss tests: the next Present reports this result instead of its
// own (0 clears the hook).
void device_set_present_result_override(HRESULT hr);

// ---------------------------------------------------------------------------
// Engine graphics calls, bound by name from the engine core at first use. The engine
// provides them while its graphics context is active; a back end driven without one
// (tests, probes) sees no running effect and an identity view matrix.

struct gs_effect;
gs_effect *engine_get_effect();
void engine_effect_update_params(gs_effect *effect);
void engine_matrix_get(matrix4 *dst);
gs_texture_t *engine_texture_create(gs_device_t *device, uint32_t width, uint32_t height, gs_color_format format, uint32_t levels,
				    const uint8_t **data, uint32_t flags);
void engine_matrix4_identity(matrix4 *dst);
void engine_matrix4_mul(matrix4 *dst, const matrix4 *a, const matrix4 *b);
void engine_matrix4_transpose(matrix4 *dst, const matrix4 *m);
void engine_matrix4_from_matrix3(matrix4 *dst, const matrix3 *m);

// ---------------------------------------------------------------------------
// Exports used inside the back end.

extern "C" {
__declspec(dllexport) void device_set_render_target(gs_device_t *device, gs_texture_t *tex, gs_zstencil_t *zstencil);
__declspec(dllexport) void device_set_cube_render_target(gs_device_t *device, gs_texture_t *tex, int side,
							 gs_zstencil_t *zstencil);
__declspec(dllexport) void device_load_texture(gs_device_t *device, gs_texture_t *tex, int unit);
__declspec(dllexport) void device_load_texture_srgb(gs_device_t *device, gs_texture_t *tex, int unit);
__declspec(dllexport) void device_load_samplerstate(gs_device_t *device, gs_samplerstate_t *samplerstate, int unit);
__declspec(dllexport) void device_load_vertexbuffer(gs_device_t *device, gs_vertbuffer_t *vertbuffer);
__declspec(dllexport) void device_load_vertexshader(gs_device_t *device, gs_shader_t *vertshader);
__declspec(dllexport) void device_load_pixelshader(gs_device_t *device, gs_shader_t *pixelshader);
__declspec(dllexport) void device_load_swapchain(gs_device_t *device, gs_swapchain_t *swapchain);
__declspec(dllexport) void device_set_viewport(gs_device_t *device, int x, int y, int width, int height);
__declspec(dllexport) void device_set_cull_mode(gs_device_t *device, gs_cull_mode mode);
__declspec(dllexport) void device_enable_depth_test(gs_device_t *device, bool enable);
__declspec(dllexport) void device_enable_blending(gs_device_t *device, bool enable);
__declspec(dllexport) void device_stage_texture(gs_device_t *device, gs_stagesurf_t *dst, gs_texture_t *src);
__declspec(dllexport) void gs_shader_set_matrix4(gs_sparam_t *param, const matrix4 *val);
__declspec(dllexport) void gs_shader_set_default(gs_sparam_t *param);
__declspec(dllexport) int device_texture_acquire_sync(gs_texture_t *tex, uint64_t key, uint32_t ms);
__declspec(dllexport) void gs_texture_destroy(gs_texture_t *tex);
__declspec(dllexport) gs_texture_t *device_texture_create(gs_device_t *device, uint32_t width, uint32_t height,
							 gs_color_format color_format, uint32_t levels,
							 const uint8_t **data, uint32_t flags);
}
