// test-picture-road-bare.exe: the main job's picture road with nothing around it, written
// directly on Direct3D 11 so that picture-road-bench.sh can set the program's CPU against the
// bare cost of the same per-frame GPU work: upload a 640x480 YUY2 frame, convert it to RGBA,
// draw that into a 640x480 target, convert the target to NV12 (an R8 luma and an R8G8 chroma
// plane), read the planes back through staging textures and write them into a shared-memory
// buffer, 30 times a second.
//   test-picture-road-bare.exe <seconds> [--map-after] [--engine-states]
// --engine-states draws the scene as the engine does: the target cleared first and the
// picture blended into it (premultiplied alpha), read and written through sRGB views.
// The read-back maps the staging pair filled one frame earlier, before the frame's own work
// is queued, so the map finds a copy the GPU finished long ago; --map-after maps it after
// the frame's work instead (the order that makes the map wait for everything queued before
// it), to measure what that order costs.
// Prints "bare frames N lagged L" at the end; exit code 0, or 1 when a step failed.

#include <d3d11.h>
#include <d3dcompiler.h>
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "foundation/com-ptr.h"

namespace {

constexpr UINT width = 640, height = 480;
constexpr uint64_t interval_ns = 1000000000ull / 30;
// A few different frames, so that no upload is of an unchanged picture.
constexpr int source_frames = 8;

const char *const vertex_shader = R"(
struct VertOut { float4 pos : SV_Position; float2 uv : TEXCOORD0; };
VertOut main(uint id : SV_VertexID)
{
	VertOut vert_out;
	float2 uv = float2((float)((id << 1) & 2), (float)(id & 2));
	vert_out.uv = uv;
	vert_out.pos = float4(uv.x * 2.0 - 1.0, 1.0 - uv.y * 2.0, 0.0, 1.0);
	return vert_out;
}
)";

// YUY2 arrives as one RGBA texel per two pixels (Y0 U Y1 V); limited-range BT.601 to RGB.
const char *const yuy2_shader = R"(
Texture2D image : register(t0);
float4 main(float4 pos : SV_Position, float2 uv : TEXCOORD0) : SV_Target
{
	int x = (int)pos.x;
	float4 texel = image.Load(int3(x >> 1, (int)pos.y, 0));
	float y = lerp(texel.x, texel.z, (float)(x & 1)) * 1.164384 - 0.073059;
	float u = texel.y - 0.501961;
	float v = texel.w - 0.501961;
	return float4(saturate(float3(y + 1.596027 * v, y - 0.391762 * u - 0.812968 * v, y + 2.017232 * u)), 1.0);
}
)";

const char *const draw_shader = R"(
Texture2D image : register(t0);
SamplerState def_sampler : register(s0);
float4 main(float4 pos : SV_Position, float2 uv : TEXCOORD0) : SV_Target
{
	return image.Sample(def_sampler, uv);
}
)";

const char *const luma_shader = R"(
Texture2D image : register(t0);
SamplerState def_sampler : register(s0);
float4 main(float4 pos : SV_Position, float2 uv : TEXCOORD0) : SV_Target
{
	float3 rgb = image.Sample(def_sampler, uv).rgb;
	float y = dot(rgb, float3(0.256788, 0.504129, 0.097906)) + 0.062745;
	return float4(y, y, y, 1.0);
}
)";

const char *const chroma_shader = R"(
Texture2D image : register(t0);
SamplerState def_sampler : register(s0);
float4 main(float4 pos : SV_Position, float2 uv : TEXCOORD0) : SV_Target
{
	float3 rgb = image.Sample(def_sampler, uv).rgb;
	float u = dot(rgb, float3(-0.148223, -0.290993, 0.439216)) + 0.501961;
	float v = dot(rgb, float3(0.439216, -0.367788, -0.071427)) + 0.501961;
	return float4(u, v, 0.0, 1.0);
}
)";

uint64_t now_ns()
{
	static LARGE_INTEGER frequency = [] {
		LARGE_INTEGER f;
		QueryPerformanceFrequency(&f);
		return f;
	}();
	LARGE_INTEGER count;
	QueryPerformanceCounter(&count);
	return (uint64_t)((double)count.QuadPart * 1e9 / (double)frequency.QuadPart);
}

bool failed(HRESULT hr, const char *what)
{
	if (SUCCEEDED(hr))
		return false;
	fprintf(stderr, "bare: %s failed (0x%08lx)\n", what, (unsigned long)hr);
	return true;
}

com_ptr<ID3DBlob> compile(const char *text, const char *target)
{
	com_ptr<ID3DBlob> code, errors;
	if (FAILED(D3DCompile(text, strlen(text), nullptr, nullptr, nullptr, "main", target, 0, 0, code.put(),
			      errors.put()))) {
		fprintf(stderr, "bare: shader did not compile: %s\n",
			errors ? (const char *)errors->GetBufferPointer() : "(no message)");
		return {};
	}
	return code;
}

struct target {
	com_ptr<ID3D11Texture2D> texture;
	com_ptr<ID3D11RenderTargetView> view;
	com_ptr<ID3D11ShaderResourceView> resource;
	com_ptr<ID3D11ShaderResourceView> resource_srgb; // engine states: the sRGB-decoding view
	UINT width = 0, height = 0;
};

struct road {
	com_ptr<ID3D11Device> device;
	com_ptr<ID3D11DeviceContext> context;
	com_ptr<ID3D11VertexShader> vertex;
	com_ptr<ID3D11PixelShader> yuy2, draw, luma, chroma;
	com_ptr<ID3D11SamplerState> sampler;
	com_ptr<ID3D11BlendState> blend;
	bool engine_states = false;
	com_ptr<ID3D11Texture2D> upload;
	com_ptr<ID3D11ShaderResourceView> upload_view;
	target converted, scene, y_plane, uv_plane;
	// Two slots of the two planes: a frame is staged into one while the other is read.
	com_ptr<ID3D11Texture2D> staging[2][2];
};

// With srgb, an RGBA target is typeless with a plain view to read and an sRGB view each to
// read and to draw into, as the engine keeps its RGBA targets.
bool make_target(road &r, target &t, UINT w, UINT h, DXGI_FORMAT format, bool srgb = false, bool draw_srgb = false)
{
	D3D11_TEXTURE2D_DESC desc = {};
	desc.Width = w;
	desc.Height = h;
	desc.MipLevels = 1;
	desc.ArraySize = 1;
	desc.Format = srgb ? DXGI_FORMAT_R8G8B8A8_TYPELESS : format;
	desc.SampleDesc.Count = 1;
	desc.Usage = D3D11_USAGE_DEFAULT;
	desc.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
	t.width = w;
	t.height = h;
	D3D11_RENDER_TARGET_VIEW_DESC rtv = {};
	rtv.Format = draw_srgb ? DXGI_FORMAT_R8G8B8A8_UNORM_SRGB : format;
	rtv.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2D;
	D3D11_SHADER_RESOURCE_VIEW_DESC srv = {};
	srv.Format = format;
	srv.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
	srv.Texture2D.MipLevels = 1;
	D3D11_SHADER_RESOURCE_VIEW_DESC srv_srgb = srv;
	srv_srgb.Format = DXGI_FORMAT_R8G8B8A8_UNORM_SRGB;
	return !failed(r.device->CreateTexture2D(&desc, nullptr, t.texture.put()), "CreateTexture2D (target)") &&
	       !failed(r.device->CreateRenderTargetView(t.texture.get(), &rtv, t.view.put()),
		       "CreateRenderTargetView") &&
	       !failed(r.device->CreateShaderResourceView(t.texture.get(), &srv, t.resource.put()),
		       "CreateShaderResourceView") &&
	       (!srgb || !failed(r.device->CreateShaderResourceView(t.texture.get(), &srv_srgb, t.resource_srgb.put()),
				 "CreateShaderResourceView (sRGB)"));
}

bool make_staging(road &r, com_ptr<ID3D11Texture2D> &texture, UINT w, UINT h, DXGI_FORMAT format)
{
	D3D11_TEXTURE2D_DESC desc = {};
	desc.Width = w;
	desc.Height = h;
	desc.MipLevels = 1;
	desc.ArraySize = 1;
	desc.Format = format;
	desc.SampleDesc.Count = 1;
	desc.Usage = D3D11_USAGE_STAGING;
	desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
	return !failed(r.device->CreateTexture2D(&desc, nullptr, texture.put()), "CreateTexture2D (staging)");
}

bool make_pixel_shader(road &r, const char *text, com_ptr<ID3D11PixelShader> &shader)
{
	com_ptr<ID3DBlob> code = compile(text, "ps_4_0");
	return code && !failed(r.device->CreatePixelShader(code->GetBufferPointer(), code->GetBufferSize(), nullptr,
							   shader.put()),
			       "CreatePixelShader");
}

bool make_road(road &r)
{
	const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_0};
	if (failed(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, levels, 1, D3D11_SDK_VERSION,
				     r.device.put(), nullptr, r.context.put()),
		   "D3D11CreateDevice"))
		return false;
	com_ptr<ID3DBlob> vs = compile(vertex_shader, "vs_4_0");
	if (!vs || failed(r.device->CreateVertexShader(vs->GetBufferPointer(), vs->GetBufferSize(), nullptr,
						       r.vertex.put()),
			  "CreateVertexShader"))
		return false;
	if (!make_pixel_shader(r, yuy2_shader, r.yuy2) || !make_pixel_shader(r, draw_shader, r.draw) ||
	    !make_pixel_shader(r, luma_shader, r.luma) || !make_pixel_shader(r, chroma_shader, r.chroma))
		return false;

	D3D11_SAMPLER_DESC sampler = {};
	sampler.Filter = D3D11_FILTER_MIN_MAG_MIP_LINEAR;
	sampler.AddressU = sampler.AddressV = sampler.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
	sampler.MaxLOD = D3D11_FLOAT32_MAX;
	if (failed(r.device->CreateSamplerState(&sampler, r.sampler.put()), "CreateSamplerState"))
		return false;

	D3D11_TEXTURE2D_DESC upload = {};
	upload.Width = width / 2;
	upload.Height = height;
	upload.MipLevels = 1;
	upload.ArraySize = 1;
	upload.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
	upload.SampleDesc.Count = 1;
	upload.Usage = D3D11_USAGE_DYNAMIC;
	upload.BindFlags = D3D11_BIND_SHADER_RESOURCE;
	upload.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE;
	if (failed(r.device->CreateTexture2D(&upload, nullptr, r.upload.put()), "CreateTexture2D (upload)") ||
	    failed(r.device->CreateShaderResourceView(r.upload.get(), nullptr, r.upload_view.put()),
		   "CreateShaderResourceView (upload)"))
		return false;

	if (r.engine_states) {
		D3D11_BLEND_DESC blend = {};
		D3D11_RENDER_TARGET_BLEND_DESC &rt = blend.RenderTarget[0];
		rt.BlendEnable = TRUE;
		rt.SrcBlend = rt.SrcBlendAlpha = D3D11_BLEND_ONE;
		rt.DestBlend = rt.DestBlendAlpha = D3D11_BLEND_INV_SRC_ALPHA;
		rt.BlendOp = rt.BlendOpAlpha = D3D11_BLEND_OP_ADD;
		rt.RenderTargetWriteMask = D3D11_COLOR_WRITE_ENABLE_ALL;
		if (failed(r.device->CreateBlendState(&blend, r.blend.put()), "CreateBlendState"))
			return false;
	}
	const bool srgb = r.engine_states;
	if (!make_target(r, r.converted, width, height, DXGI_FORMAT_R8G8B8A8_UNORM, srgb, false) ||
	    !make_target(r, r.scene, width, height, DXGI_FORMAT_R8G8B8A8_UNORM, srgb, srgb) ||
	    !make_target(r, r.y_plane, width, height, DXGI_FORMAT_R8_UNORM) ||
	    !make_target(r, r.uv_plane, width / 2, height / 2, DXGI_FORMAT_R8G8_UNORM))
		return false;
	for (auto &slot : r.staging)
		if (!make_staging(r, slot[0], width, height, DXGI_FORMAT_R8_UNORM) ||
		    !make_staging(r, slot[1], width / 2, height / 2, DXGI_FORMAT_R8G8_UNORM))
			return false;
	return true;
}

void draw_pass(road &r, target &to, ID3D11ShaderResourceView *from, ID3D11PixelShader *shader)
{
	ID3D11ShaderResourceView *none = nullptr;
	r.context->PSSetShaderResources(0, 1, &none);
	ID3D11RenderTargetView *view = to.view.get();
	r.context->OMSetRenderTargets(1, &view, nullptr);
	D3D11_VIEWPORT viewport = {0.0f, 0.0f, (float)to.width, (float)to.height, 0.0f, 1.0f};
	r.context->RSSetViewports(1, &viewport);
	r.context->PSSetShader(shader, nullptr, 0);
	r.context->PSSetShaderResources(0, 1, &from);
	r.context->Draw(3, 0);
}

bool upload_frame(road &r, const std::vector<uint8_t> &frame)
{
	D3D11_MAPPED_SUBRESOURCE map;
	if (failed(r.context->Map(r.upload.get(), 0, D3D11_MAP_WRITE_DISCARD, 0, &map), "Map (upload)"))
		return false;
	const UINT row = width * 2;
	for (UINT y = 0; y < height; y++)
		memcpy((uint8_t *)map.pData + (size_t)map.RowPitch * y, frame.data() + (size_t)row * y, row);
	r.context->Unmap(r.upload.get(), 0);
	return true;
}

// Copies the staged planes of a slot into the shared buffer (luma rows, then chroma rows).
bool read_back(road &r, int slot, uint8_t *shared)
{
	const UINT rows[2] = {height, height / 2};
	uint8_t *to = shared;
	for (int plane = 0; plane < 2; plane++) {
		D3D11_MAPPED_SUBRESOURCE map;
		if (failed(r.context->Map(r.staging[slot][plane].get(), 0, D3D11_MAP_READ, 0, &map), "Map (read-back)"))
			return false;
		for (UINT y = 0; y < rows[plane]; y++)
			memcpy(to + (size_t)width * y, (const uint8_t *)map.pData + (size_t)map.RowPitch * y, width);
		r.context->Unmap(r.staging[slot][plane].get(), 0);
		to += (size_t)width * rows[plane];
	}
	return true;
}

void render_frame(road &r, int slot)
{
	r.context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
	r.context->IASetInputLayout(nullptr);
	r.context->VSSetShader(r.vertex.get(), nullptr, 0);
	ID3D11SamplerState *sampler = r.sampler.get();
	r.context->PSSetSamplers(0, 1, &sampler);
	draw_pass(r, r.converted, r.upload_view.get(), r.yuy2.get());
	if (r.engine_states) {
		// The scene as the engine draws it: cleared, then the item blended in, read and
		// written through sRGB views.
		const float clear[4] = {};
		r.context->ClearRenderTargetView(r.scene.view.get(), clear);
		r.context->OMSetBlendState(r.blend.get(), nullptr, 0xffffffff);
		draw_pass(r, r.scene, r.converted.resource_srgb.get(), r.draw.get());
		r.context->OMSetBlendState(nullptr, nullptr, 0xffffffff);
	} else {
		draw_pass(r, r.scene, r.converted.resource.get(), r.draw.get());
	}
	draw_pass(r, r.y_plane, r.scene.resource.get(), r.luma.get());
	draw_pass(r, r.uv_plane, r.scene.resource.get(), r.chroma.get());
	ID3D11RenderTargetView *none = nullptr;
	r.context->OMSetRenderTargets(1, &none, nullptr);
	r.context->CopyResource(r.staging[slot][0].get(), r.y_plane.texture.get());
	r.context->CopyResource(r.staging[slot][1].get(), r.uv_plane.texture.get());
	r.context->Flush();
}

std::vector<uint8_t> make_frame(int n)
{
	std::vector<uint8_t> frame((size_t)width * height * 2);
	for (UINT y = 0; y < height; y++)
		for (UINT x = 0; x < width; x += 2) {
			uint8_t *p = &frame[((size_t)y * width + x) * 2];
			p[0] = (uint8_t)(16 + (x + y + n * 8) % 220);
			p[1] = (uint8_t)(96 + n);
			p[2] = (uint8_t)(16 + (x + 1 + y + n * 8) % 220);
			p[3] = (uint8_t)(160 - n);
		}
	return frame;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2) {
		fprintf(stderr, "usage: test-picture-road-bare.exe <seconds> [--map-after] [--engine-states]\n");
		return 1;
	}
	const int seconds = atoi(argv[1]);
	bool map_after = false;
	road r;
	for (int i = 2; i < argc; i++) {
		map_after = map_after || strcmp(argv[i], "--map-after") == 0;
		r.engine_states = r.engine_states || strcmp(argv[i], "--engine-states") == 0;
	}

	if (!make_road(r))
		return 1;
	std::vector<uint8_t> frames[source_frames];
	for (int i = 0; i < source_frames; i++)
		frames[i] = make_frame(i);

	// A buffer of its own, the size of one NV12 frame: the queue's writes without its name.
	const DWORD shared_bytes = width * height * 3 / 2;
	win_handle mapping(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, shared_bytes, nullptr));
	uint8_t *shared = mapping.get() ? (uint8_t *)MapViewOfFile(mapping.get(), FILE_MAP_WRITE, 0, 0, shared_bytes)
					: nullptr;
	if (!shared) {
		fprintf(stderr, "bare: shared memory failed (%lu)\n", GetLastError());
		return 1;
	}

	const uint64_t frame_count = (uint64_t)seconds * 30;
	uint64_t t = now_ns(), lagged = 0;
	bool staged[2] = {};
	int slot = 0;
	for (uint64_t n = 0; n < frame_count; n++) {
		const int prev = 1 - slot;
		if (!upload_frame(r, frames[n % source_frames]))
			return 1;
		if (!map_after && staged[prev] && !read_back(r, prev, shared))
			return 1;
		render_frame(r, slot);
		if (map_after && staged[prev] && !read_back(r, prev, shared))
			return 1;
		staged[slot] = true;
		slot = prev;

		// Paced like the engine's render loop: late frames are covered, not rendered again.
		const uint64_t next = t + interval_ns;
		uint64_t now = now_ns();
		if (now < next) {
			// Sleeps only: the bare cost holds no spinning.
			for (uint64_t left = next - now; now < next; now = now_ns(), left = next - now)
				Sleep((DWORD)(left / 1000000 ? left / 1000000 : 1));
			t = next;
		} else {
			const uint64_t count = (now - t) / interval_ns;
			lagged += count - 1;
			n += count - 1;
			t += interval_ns * count;
		}
	}
	printf("bare frames %llu lagged %llu\n", (unsigned long long)frame_count, (unsigned long long)lagged);
	UnmapViewOfFile(shared);
	return 0;
}
