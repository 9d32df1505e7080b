// One 1080p frame (textured quad, NV12 conversion into R8 and R8G8 planes, staged
// read-back of both) through the back end, against the same passes written directly on
// Direct3D 11 with the same bytecode; and shader creation from the cache against a
// compile. Prints figures and ratios measured in this run.

#include <cstdio>
#include <string>
#include <vector>

#include "d3d11-subsystem.h"
#include "foundation/os-time.h"

extern "C" {
// These names have C linkage, so the linker does not compare parameter types: a declaration that
// drifts from its definition still links and then passes wrong arguments. Change both together.
__declspec(dllexport) int device_create(gs_device_t **, uint32_t);
__declspec(dllexport) void device_destroy(gs_device_t *);
__declspec(dllexport) gs_shader_t *device_vertexshader_create(gs_device_t *, const char *, const char *, char **);
__declspec(dllexport) gs_shader_t *device_pixelshader_create(gs_device_t *, const char *, const char *, char **);
__declspec(dllexport) void gs_shader_destroy(gs_shader_t *);
__declspec(dllexport) gs_sparam_t *gs_shader_get_param_by_name(gs_shader_t *, const char *);
__declspec(dllexport) void gs_shader_set_val(gs_sparam_t *, const void *, size_t);
__declspec(dllexport) gs_vertbuffer_t *device_vertexbuffer_create(gs_device_t *, gs_vertex_data *, uint32_t);
__declspec(dllexport) void gs_vertexbuffer_destroy(gs_vertbuffer_t *);
__declspec(dllexport) void device_draw(gs_device_t *, gs_draw_mode, uint32_t, uint32_t);
__declspec(dllexport) void device_ortho(gs_device_t *, float, float, float, float, float, float);
__declspec(dllexport) gs_stagesurf_t *device_stagesurface_create(gs_device_t *, uint32_t, uint32_t, gs_color_format);
__declspec(dllexport) void gs_stagesurface_destroy(gs_stagesurf_t *);
__declspec(dllexport) bool gs_stagesurface_map(gs_stagesurf_t *, uint8_t **, uint32_t *);
__declspec(dllexport) void gs_stagesurface_unmap(gs_stagesurf_t *);
}

namespace {

const uint32_t W = 1920, H = 1080;

// The position is a row vector on the left of mul, so the matrix must arrive in the layout the
// back end uploads. direct_frame therefore copies the back end's own matrix instead of building
// one.
const char *const vs_text = "uniform float4x4 ViewProj;\n"
			    "struct VertInOut { float4 pos : POSITION; float2 uv : TEXCOORD0; };\n"
			    "VertInOut main(VertInOut vert_in)\n{\n\tVertInOut vert_out;\n"
			    "\tvert_out.pos = mul(float4(vert_in.pos.xyz, 1.0), ViewProj);\n"
			    "\tvert_out.uv = vert_in.uv;\n\treturn vert_out;\n}\n";

// Wraps a body in one shared head, so the three pixel shaders differ in their body alone and
// direct_frame can bind texture and sampler at slot 0 for each of them.
std::string ps_text(const char *body)
{
	return std::string("uniform texture2d image;\n"
			   "sampler_state def_sampler { Filter = Linear; AddressU = Clamp; AddressV = Clamp; };\n"
			   "struct VertInOut { float4 pos : POSITION; float2 uv : TEXCOORD0; };\n"
			   "float4 main(VertInOut vert_in) : TARGET\n{\n") +
	       body + "\n}\n";
}

const char *const copy_body = "\treturn image.Sample(def_sampler, vert_in.uv);";
// Scales full-range RGB to limited-range luma. White gives 0.182586 + 0.614231 + 0.062007 +
// 0.062745 = 0.921569, which is 235 of 255; black gives 0.062745, which is 16.
const char *const y_body = "\tfloat3 rgb = image.Sample(def_sampler, vert_in.uv).rgb;\n"
			   "\tfloat y = dot(rgb, float3(0.182586, 0.614231, 0.062007)) + 0.062745;\n"
			   "\treturn float4(y, y, y, 1.0);";
// The weights of each row add up to zero, so any grey lands on 0.501961, which is 128 of 255. Pure
// blue gives u = 0.439216 + 0.501961 = 0.941177, which is 240.
const char *const uv_body = "\tfloat3 rgb = image.Sample(def_sampler, vert_in.uv).rgb;\n"
			    "\tfloat u = dot(rgb, float3(-0.100644, -0.338572, 0.439216)) + 0.501961;\n"
			    "\tfloat v = dot(rgb, float3(0.439216, -0.398942, -0.040274)) + 0.501961;\n"
			    "\treturn float4(u, v, 0.0, 1.0);";

// Builds a w by h rectangle for a four-vertex strip. The zeroed allocation leaves normals,
// tangents and colors null, so BuildBuffers makes no buffers for them. The vertex buffer built
// from the record takes ownership, so the caller must not free it.
gs_vertex_data *quad_data(float w, float h)
{
	gs_vertex_data *vbd = (gs_vertex_data *)bzalloc(sizeof(gs_vertex_data));
	vbd->num = 4;
	vbd->points = (vec3 *)bzalloc(sizeof(vec3) * 4);
	vbd->num_tex = 1;
	vbd->tvarray = (gs_texcoord_array *)bzalloc(sizeof(gs_texcoord_array));
	vbd->tvarray[0].width = 2;
	float *uv = (float *)bzalloc(sizeof(float) * 8);
	vbd->tvarray[0].array = uv;
	// In strip order the corners form the triangles (0,0) (0,h) (w,0) and (0,h) (w,0) (w,h), which
	// together cover the rectangle; the texture coordinates run from 0 to 1 along the same
	// corners.
	const float xs[4] = {0, 0, w, w}, ys[4] = {0, h, 0, h}, us[4] = {0, 0, 1, 1}, vs[4] = {0, 1, 0, 1};
	for (int i = 0; i < 4; i++) {
		vbd->points[i].x = xs[i];
		vbd->points[i].y = ys[i];
		uv[i * 2] = us[i];
		uv[i * 2 + 1] = vs[i];
	}
	return vbd;
}

// One draw of the frame, shared by both paths. The pointers are borrowed: main creates the objects
// and destroys them at its end.
struct pass {
	gs_texture_t *target;
	uint32_t w, h;
	gs_shader_t *ps;
	gs_texture_t *source;
	gs_vertbuffer_t *quad;
	matrix4 view_proj; // as the back end uploads it, for the direct path
};

void set_texture(gs_shader_t *ps, gs_texture_t *tex)
{
	// The parameter is set from 16 bytes with the texture pointer in front; the rest must be zero
	// rather than stack leftovers, hence the initialiser.
	uint8_t value[16] = {};
	memcpy(value, &tex, sizeof(tex));
	gs_shader_set_val(gs_shader_get_param_by_name(ps, "image"), value, sizeof(value));
}

// Mapping without the do-not-wait flag blocks until the GPU has finished the copies into these
// surfaces, so a frame's time covers the GPU's work and not just the recording of commands.
void read_planes(ID3D11DeviceContext *ctx, ID3D11Texture2D *y_stage, ID3D11Texture2D *uv_stage)
{
	D3D11_MAPPED_SUBRESOURCE map;
	// Writes to a volatile cannot be dropped, which keeps the reads from mapped memory in the
	// timed code.
	volatile uint8_t sink = 0;
	if (SUCCEEDED(ctx->Map(y_stage, 0, D3D11_MAP_READ, 0, &map))) {
		sink = ((uint8_t *)map.pData)[0];
		ctx->Unmap(y_stage, 0);
	}
	if (SUCCEEDED(ctx->Map(uv_stage, 0, D3D11_MAP_READ, 0, &map))) {
		sink = ((uint8_t *)map.pData)[0];
		ctx->Unmap(uv_stage, 0);
	}
	(void)sink;
}

} // namespace

int main()
{
	setvbuf(stdout, nullptr, _IONBF, 0);
	gs_device_t *device = nullptr;
	if (device_create(&device, 0) != GS_RESULT_OK) {
		printf("no device\n");
		return 1;
	}

	gs_shader_t *vs = device_vertexshader_create(device, vs_text, "bench.vs", nullptr);
	gs_shader_t *copy_ps = device_pixelshader_create(device, ps_text(copy_body).c_str(), "bench.ps", nullptr);
	gs_shader_t *y_ps = device_pixelshader_create(device, ps_text(y_body).c_str(), "bench.ps", nullptr);
	gs_shader_t *uv_ps = device_pixelshader_create(device, ps_text(uv_body).c_str(), "bench.ps", nullptr);
	if (!vs || !copy_ps || !y_ps || !uv_ps) {
		printf("shaders failed\n");
		return 1;
	}

	// 1920 * 1080 * 4 = 8,294,400 bytes, four per RGBA pixel with no padding between rows.
	std::vector<uint8_t> picture(W * H * 4);
	for (size_t i = 0; i < picture.size(); i++)
		picture[i] = (uint8_t)(i * 31 + i / 4096);
	const uint8_t *level[] = {picture.data()};
	gs_texture_t *source = device_texture_create(device, W, H, GS_FMT_RGBA, 1, level, 0);
	gs_texture_t *scene = device_texture_create(device, W, H, GS_FMT_RGBA, 1, nullptr, GS_TEX_RENDER_TARGET);
	gs_texture_t *luma = device_texture_create(device, W, H, GS_FMT_R8, 1, nullptr, GS_TEX_RENDER_TARGET);
	// NV12 keeps one chroma pair per 2 by 2 pixels, hence 960 by 540. The centre of output pixel 0
	// is at u = 0.5 / 960 = 1 / 1920, the border between source texels 0 and 1, so linear
	// filtering averages four pixels in one sample.
	gs_texture_t *chroma = device_texture_create(device, W / 2, H / 2, GS_FMT_R8G8, 1, nullptr, GS_TEX_RENDER_TARGET);
	gs_stagesurf_t *y_stage = device_stagesurface_create(device, W, H, GS_FMT_R8);
	gs_stagesurf_t *uv_stage = device_stagesurface_create(device, W / 2, H / 2, GS_FMT_R8G8);
	gs_vertbuffer_t *full = device_vertexbuffer_create(device, quad_data(W, H), 0);
	gs_vertbuffer_t *half = device_vertexbuffer_create(device, quad_data(W / 2, H / 2), 0);

	// The order matters: the luma and chroma passes sample the scene that the first pass draws.
	// The matrices start as zeros and are filled in by backend_frame.
	pass passes[3] = {{scene, W, H, copy_ps, source, full, {}},
			  {luma, W, H, y_ps, scene, full, {}},
			  {chroma, W / 2, H / 2, uv_ps, scene, half, {}}};

	// direct_frame sets no cull, depth or blend state of its own. It draws with what the back end
	// has left on the context they share.
	device_set_cull_mode(device, GS_NEITHER);
	device_enable_depth_test(device, false);
	device_enable_blending(device, false);

	auto backend_frame = [&] {
		for (pass &p : passes) {
			device_set_render_target(device, p.target, nullptr);
			device_set_viewport(device, 0, 0, (int)p.w, (int)p.h);
			device_ortho(device, 0.f, (float)p.w, 0.f, (float)p.h, -100.f, 100.f);
			device_load_vertexbuffer(device, p.quad);
			device_load_vertexshader(device, vs);
			device_load_pixelshader(device, p.ps);
			set_texture(p.ps, p.source);
			device_draw(device, GS_TRISTRIP, 0, 0);
			// Taken after the draw, so it is the matrix this pass was drawn with. direct_frame
			// uploads it, and so depends on backend_frame having run before.
			p.view_proj = device->curViewProjMatrix;
		}
		device_set_render_target(device, nullptr, nullptr);
		device_stage_texture(device, y_stage, luma);
		device_stage_texture(device, uv_stage, chroma);
		read_planes(device->context.get(), y_stage->texture.get(), uv_stage->texture.get());
	};

	// The same passes on the native objects, with the bytecode the back end compiled.
	ID3D11DeviceContext *ctx = device->context.get();
	ID3D11Device *dev = device->device.get();
	// A constant buffer per pass lets each one keep its own matrix within a frame.
	com_ptr<ID3D11Buffer> constants[3];
	D3D11_BUFFER_DESC cbd = {};
	// One float4x4 is 16 floats of 4 bytes; Direct3D 11 also wants constant buffer sizes in
	// multiples of 16.
	cbd.ByteWidth = 64;
	cbd.Usage = D3D11_USAGE_DYNAMIC;
	cbd.BindFlags = D3D11_BIND_CONSTANT_BUFFER;
	cbd.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE;
	for (auto &cb : constants)
		dev->CreateBuffer(&cbd, nullptr, cb.put());
	com_ptr<ID3D11SamplerState> sampler;
	// Reusing the description the back end made from the shader text gives both paths the same
	// filtering, so the difference in time is not a difference in sampling work.
	D3D11_SAMPLER_DESC sd = static_cast<gs_pixel_shader *>(copy_ps)->samplers[0]->sampler.sd;
	dev->CreateSamplerState(&sd, sampler.put());
	gs_vertex_shader *native_vs = static_cast<gs_vertex_shader *>(vs);

	auto direct_frame = [&] {
		ctx->IASetInputLayout(native_vs->layout.get());
		ctx->VSSetShader(native_vs->shader.get(), nullptr, 0);
		ctx->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
		ID3D11SamplerState *s = sampler.get();
		ctx->PSSetSamplers(0, 1, &s);
		for (int i = 0; i < 3; i++) {
			pass &p = passes[i];
			gs_texture_2d *target = static_cast<gs_texture_2d *>(p.target);
			ID3D11RenderTargetView *rtv = target->renderTarget[0].get();
			ctx->OMSetRenderTargets(1, &rtv, nullptr);
			D3D11_VIEWPORT vp = {0.f, 0.f, (float)p.w, (float)p.h, 0.f, 1.f};
			ctx->RSSetViewports(1, &vp);
			D3D11_MAPPED_SUBRESOURCE map;
			// Discard hands back fresh memory while the GPU may still read the previous contents,
			// so the upload does not wait for it.
			if (SUCCEEDED(ctx->Map(constants[i].get(), 0, D3D11_MAP_WRITE_DISCARD, 0, &map))) {
				memcpy(map.pData, &p.view_proj, 64);
				ctx->Unmap(constants[i].get(), 0);
			}
			ID3D11Buffer *cb = constants[i].get();
			ctx->VSSetConstantBuffers(0, 1, &cb);
			ID3D11Buffer *buffers[2] = {p.quad->vertexBuffer.get(), p.quad->uvBuffers[0].get()};
			// The strides have to match how BuildBuffers laid out the data: one vec3 for each
			// point, and two floats, 8 bytes, for each texture coordinate.
			UINT strides[2] = {16, 8}, offsets[2] = {0, 0};
			ctx->IASetVertexBuffers(0, 2, buffers, strides, offsets);
			ctx->PSSetShader(static_cast<gs_pixel_shader *>(p.ps)->shader.get(), nullptr, 0);
			ID3D11ShaderResourceView *srv = p.source->shaderRes.get();
			ctx->PSSetShaderResources(0, 1, &srv);
			ctx->Draw(4, 0);
			// The scene is a shader input in passes two and three and the render target of the
			// next frame's first pass. Direct3D 11 does not allow both bindings at once, so the
			// input slot is emptied after the draw.
			ID3D11ShaderResourceView *none = nullptr;
			ctx->PSSetShaderResources(0, 1, &none);
		}
		ctx->OMSetRenderTargets(0, nullptr, nullptr);
		ctx->CopyResource(y_stage->texture.get(), static_cast<gs_texture_2d *>(luma)->texture.get());
		ctx->CopyResource(uv_stage->texture.get(), static_cast<gs_texture_2d *>(chroma)->texture.get());
		read_planes(ctx, y_stage->texture.get(), uv_stage->texture.get());
	};

	// Warm both paths, then alternate so machine load hits them alike.
	backend_frame();
	// This must follow a back-end frame: before that the matrices are zero and the quads would
	// collapse to nothing.
	direct_frame();
	const int rounds = 5, frames = 10;
	uint64_t backend_ns = 0, direct_ns = 0;
	for (int r = 0; r < rounds; r++) {
		uint64_t t0 = os_gettime_ns();
		for (int i = 0; i < frames; i++)
			backend_frame();
		uint64_t t1 = os_gettime_ns();
		for (int i = 0; i < frames; i++)
			direct_frame();
		uint64_t t2 = os_gettime_ns();
		backend_ns += t1 - t0;
		direct_ns += t2 - t1;
	}
	// 5 rounds of 10 frames make 50 per path. A total of 100,000,000 ns would print as 2.00 ms and
	// 500.0 frames/s.
	const double n = rounds * frames;
	printf("1080p frame (quad, NV12 planes, staged read-back): back end %.2f ms (%.1f frames/s), direct %.2f ms "
	       "(%.1f frames/s), ratio %.3f\n",
	       backend_ns / n / 1e6, n * 1e9 / backend_ns, direct_ns / n / 1e6, n * 1e9 / direct_ns,
	       (double)backend_ns / (double)direct_ns);

	// Shader creation: the cached text against texts the cache has never seen.
	const int shaders = 20;
	uint64_t cached_ns = 0, compiled_ns = 0;
	for (int i = 0; i < shaders; i++) {
		uint64_t t0 = os_gettime_ns();
		// This text was already compiled when y_ps was created. Building the string falls inside
		// the timed span here, as it does for the fresh text below.
		gs_shader_t *cached = device_pixelshader_create(device, ps_text(y_body).c_str(), "bench.ps", nullptr);
		uint64_t t1 = os_gettime_ns();
		// The clock value in a trailing comment changes the text but not the shader, so both calls
		// produce the same program and differ in the compile.
		const std::string fresh = ps_text(y_body) + "// run " + std::to_string(os_gettime_ns()) + "\n";
		gs_shader_t *compiled = device_pixelshader_create(device, fresh.c_str(), "bench.ps", nullptr);
		uint64_t t2 = os_gettime_ns();
		cached_ns += t1 - t0;
		compiled_ns += t2 - t1;
		gs_shader_destroy(cached);
		gs_shader_destroy(compiled);
	}
	printf("pixel shader creation: from the cache %.3f ms, with a compile %.3f ms, ratio %.3f\n",
	       cached_ns / (double)shaders / 1e6, compiled_ns / (double)shaders / 1e6,
	       (double)cached_ns / (double)compiled_ns);

	// The device is made to let go of the quad and shaders before they are destroyed; the device
	// itself goes last because the destroy calls still reach into it.
	device_load_vertexbuffer(device, nullptr);
	device_load_vertexshader(device, nullptr);
	device_load_pixelshader(device, nullptr);
	gs_vertexbuffer_destroy(full);
	gs_vertexbuffer_destroy(half);
	gs_stagesurface_destroy(y_stage);
	gs_stagesurface_destroy(uv_stage);
	for (gs_texture_t *tex : {source, scene, luma, chroma})
		gs_texture_destroy(tex);
	for (gs_shader_t *shader : {vs, copy_ps, y_ps, uv_ps})
		gs_shader_destroy(shader);
	device_destroy(device);
	return 0;
}
