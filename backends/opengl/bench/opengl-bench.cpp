// GLSL translation, compile and link of the engine's effect files against parsing them
// alone, on Mesa; and one 1080p frame (textured quad, NV12 conversion into R8 and R8G8
// planes, staged read-back) through this module against the Direct3D 11 module, both loaded
// by name and driven through their exports in the same run. Prints figures and ratios; no
// pass/fail.

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/dstr.h"
#include "gl-shaderparser.h"
#include "gl-subsystem.h"
#include "graphics/effect-parser.h"
#include "scene-runner.h"

extern "C" {
// These exports are linked straight into the bench for the translate and compile timing, while the
// frame timing loads its modules by name. main treats 0 from device_create as success.
GL_EXPORT int device_create(gs_device_t **p_device, uint32_t adapter);
GL_EXPORT void device_destroy(gs_device_t *device);
GL_EXPORT void device_enter_context(gs_device_t *device);
GL_EXPORT void device_leave_context(gs_device_t *device);
}

namespace {

// Both stages of one effect pass as self-contained text in the effect language, before any GLSL
// exists. Keeping the text lets the timed loops run without file reads or effect parsing.
struct pass_text {
	std::string vertex, pixel;
};

// Gives an empty string both for a file that can't be opened and for one with no bytes, so a
// caller can't tell the two apart. Binary mode keeps the bytes as stored.
std::string read_file(const std::string &path)
{
	std::string bytes;
	FILE *f = fopen(path.c_str(), "rb");
	if (!f)
		return bytes;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
		bytes.append(buf, n);
	fclose(f);
	return bytes;
}

// Walks the *.effect files of the folder and writes out the text of each pass of each technique. A
// file that fails to parse adds nothing, and a folder without matches gives an empty list, which
// main reports as an error.
std::vector<pass_text> load_passes(const std::string &folder)
{
	std::vector<pass_text> passes;
	WIN32_FIND_DATAA found;
	HANDLE find = FindFirstFileA((folder + "\\*.effect").c_str(), &found);
	if (find == INVALID_HANDLE_VALUE)
		return passes;
	do {
		const std::string path = folder + "\\" + found.cFileName;
		const std::string text = read_file(path);
		effect_parse_state state;
		effect_parse_state_init(&state);
		if (effect_parse_declarations(&state, text.c_str(), path.c_str(), "_OPENGL")) {
			for (size_t t = 0; t < state.techniques.num; t++) {
				const effect_technique_decl &tech = state.techniques.array[t];
				for (size_t p = 0; p < tech.passes.num; p++) {
					dstr vs, ps;
					dstr_init(&vs);
					dstr_init(&ps);
					// Collects uniform names from both stage writes below. The strings belong to
					// this function, so each is released before the array that holds them.
					darray uniforms;
					darray_init(&uniforms);
					effect_write_pass_text(&state, effect_pass_program(&tech.passes.array[p], false), &vs,
							       &uniforms);
					effect_write_pass_text(&state, effect_pass_program(&tech.passes.array[p], true), &ps,
							       &uniforms);
					// An empty dstr can have a null array, and building a std::string from null is
					// undefined, hence the fallback to an empty literal.
					passes.push_back({vs.array ? vs.array : "", ps.array ? ps.array : ""});
					for (size_t i = 0; i < uniforms.num; i++)
						bfree(static_cast<char **>(uniforms.array)[i]);
					darray_free(&uniforms);
					dstr_free(&vs);
					dstr_free(&ps);
				}
			}
		}
		// Runs after a failed parse too, since the state was initialised either way.
		effect_parse_state_free(&state);
	} while (FindNextFileA(find, &found));
	FindClose(find);
	return passes;
}

// The baseline of the comparison: both stages go through the shared shader parser and the tree is
// dropped. translate_compile_link takes the same texts, so the ratio of the two times shows what
// the GL work adds.
void parse_only(const pass_text &pass)
{
	for (const std::string *text : {&pass.vertex, &pass.pixel}) {
		shader_parse_tree tree;
		shader_parse_tree_init(&tree);
		shader_parse(&tree, text->c_str(), "bench.effect");
		shader_parse_tree_free(&tree);
	}
}

// Compile status is not queried here. A shader that failed to compile makes the program fail to
// link, and translate_compile_link sees it there.
GLuint compile(GLenum kind, const std::string &text)
{
	GLuint shader = glCreateShader(kind);
	const char *source = text.c_str();
	glShaderSource(shader, 1, &source, nullptr);
	glCompileShader(shader);
	return shader;
}

// A pass that can't be translated returns false before any GL object is made, so nothing needs
// deleting on that path and main counts it as not linked.
bool translate_compile_link(const pass_text &pass)
{
	gl_parser vs(GL_SHADER_KIND_VERTEX), ps(GL_SHADER_KIND_PIXEL);
	if (!gl_shader_parse(&vs, pass.vertex.c_str(), "bench.effect") ||
	    !gl_shader_parse(&ps, pass.pixel.c_str(), "bench.effect"))
		return false;
	GLuint v = compile(GL_VERTEX_SHADER, vs.gl_string), f = compile(GL_FRAGMENT_SHADER, ps.gl_string);
	GLuint program = glCreateProgram();
	glAttachShader(program, v);
	glAttachShader(program, f);
	glLinkProgram(program);
	GLint ok = 0;
	// Asking for the link status also makes the driver finish the link, so that work falls inside
	// the measured time.
	glGetProgramiv(program, GL_LINK_STATUS, &ok);
	// The program goes first: a shader deleted while still attached is merely marked and lives on
	// until its program is gone.
	glDeleteProgram(program);
	glDeleteShader(v);
	glDeleteShader(f);
	return ok != 0;
}

// Uses the steady clock, so a change of the system time during a run can't distort the result.
template <typename F> double seconds(F &&f)
{
	const auto start = std::chrono::steady_clock::now();
	f();
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

const char *const frame_vs = R"(
uniform float4x4 ViewProj;
struct VertInOut { float4 pos : POSITION; float2 uv : TEXCOORD0; };
VertInOut main(VertInOut vert_in)
{
	VertInOut vert_out;
	vert_out.pos = mul(float4(vert_in.pos.xyz, 1.0), ViewProj);
	vert_out.uv = vert_in.uv;
	return vert_out;
}
)";

// Wraps a function body in the declarations that the three pixel shaders share. The body may use
// image, def_sampler and vert_in, and must return a float4.
std::string frame_ps(const char *body)
{
	return std::string("uniform texture2d image;\n"
			   "sampler_state def_sampler { Filter = Linear; AddressU = Clamp; AddressV = Clamp; };\n"
			   "struct VertInOut { float4 pos : POSITION; float2 uv : TEXCOORD0; };\n"
			   "float4 main(VertInOut vert_in) : TARGET\n{\n") +
	       body + "\n}\n";
}

// One module's device with the frame's resources.
struct frame_backend {
	SceneRunner runner;
	// Index i ties ps[i] to targets[i]: 0 draws the RGBA picture, 1 the full-size R8 luma plane, 2
	// the half-size R8G8 chroma plane.
	gs_shader_t *vs = nullptr, *ps[3] = {};
	gs_texture_t *source = nullptr, *targets[3] = {};
	gs_stagesurf_t *y_stage = nullptr, *uv_stage = nullptr;
	gs_vertbuffer_t *full = nullptr, *half = nullptr;

	// Returns false after printing the reason. Whatever was made before a failure stays in the
	// fields for the destructor to release.
	bool start(const wchar_t *module, const std::vector<uint8_t> &picture, uint32_t w, uint32_t h)
	{
		std::string error;
		if (!runner.load(module, error) || !runner.create_device()) {
			printf("%ls: %s\n", module, error.empty() ? "device_create failed" : error.c_str());
			return false;
		}
		using enter_fn = void (*)(gs_device_t *);
		// Looked up by hand and skipped when the module has no such export. The GL calls behind
		// the functions below need a context current on this thread.
		const auto enter = reinterpret_cast<enter_fn>(
			reinterpret_cast<void *>(GetProcAddress(runner.module, "device_enter_context")));
		if (enter)
			enter(runner.device);
		gs_device_t *d = runner.device;
		vs = runner.device_vertexshader_create(d, frame_vs, "frame.vs", nullptr);
		// Limited-range conversion. The luma weights add up to 0.858824, so white gives 0.858824 +
		// 0.062745 = 0.921569, or 235 of 255, and black gives 16. Each chroma row adds up to 0, so
		// any grey gives 0.501961, or 128.
		const char *bodies[3] = {
			"\treturn image.Sample(def_sampler, vert_in.uv);",
			"\tfloat y = dot(image.Sample(def_sampler, vert_in.uv).rgb, float3(0.182586, 0.614231, 0.062007)) + "
			"0.062745;\n\treturn float4(y, y, y, 1.0);",
			"\tfloat3 rgb = image.Sample(def_sampler, vert_in.uv).rgb;\n"
			"\treturn float4(dot(rgb, float3(-0.100644, -0.338572, 0.439216)) + 0.501961, "
			"dot(rgb, float3(0.439216, -0.398942, -0.040274)) + 0.501961, 0.0, 1.0);",
		};
		for (int i = 0; i < 3; i++)
			ps[i] = runner.device_pixelshader_create(d, frame_ps(bodies[i]).c_str(), "frame.ps", nullptr);
		const uint8_t *level[] = {picture.data()};
		source = runner.device_texture_create(d, w, h, GS_FMT_RGBA, 1, level, 0);
		targets[0] = runner.device_texture_create(d, w, h, GS_FMT_RGBA, 1, nullptr, GS_TEX_RENDER_TARGET);
		targets[1] = runner.device_texture_create(d, w, h, GS_FMT_R8, 1, nullptr, GS_TEX_RENDER_TARGET);
		targets[2] = runner.device_texture_create(d, w / 2, h / 2, GS_FMT_R8G8, 1, nullptr, GS_TEX_RENDER_TARGET);
		y_stage = runner.device_stagesurface_create(d, w, h, GS_FMT_R8);
		uv_stage = runner.device_stagesurface_create(d, w / 2, h / 2, GS_FMT_R8G8);
		full = runner.make_quad(0.f, 0.f, (float)w, (float)h);
		half = runner.make_quad(0.f, 0.f, (float)(w / 2), (float)(h / 2));
		runner.device_set_cull_mode(d, GS_NEITHER);
		runner.device_enable_depth_test(d, false);
		runner.device_enable_blending(d, false);
		const bool made = vs && ps[0] && ps[1] && ps[2] && source && targets[0] && targets[1] && targets[2] &&
				  y_stage && uv_stage && full && half;
		if (!made)
			printf("%ls: frame resources not made\n", module);
		return made;
	}

	// Draws the picture into targets[0], then both planes from that target, so pass 0 must come
	// first. At 1920x1080 the chroma pass covers 960x540.
	void frame(uint32_t w, uint32_t h)
	{
		gs_device_t *d = runner.device;
		gs_texture_t *sources[3] = {source, targets[0], targets[0]};
		for (int i = 0; i < 3; i++) {
			const uint32_t pw = i == 2 ? w / 2 : w, ph = i == 2 ? h / 2 : h;
			runner.bind_target(targets[i], pw, ph);
			runner.device_load_vertexbuffer(d, i == 2 ? half : full);
			runner.device_load_vertexshader(d, vs);
			runner.device_load_pixelshader(d, ps[i]);
			runner.set_texture(ps[i], "image", sources[i]);
			runner.device_draw(d, GS_TRISTRIP, 0, 0);
		}
		// Unbinds the last target before the planes are copied, so no texture is both render
		// output and copy source.
		runner.device_set_render_target(d, nullptr, nullptr);
		runner.device_stage_texture(d, y_stage, targets[1]);
		runner.device_stage_texture(d, uv_stage, targets[2]);
		// The volatile write keeps the read of the mapped bytes from being optimised away. The
		// copy has to be complete before its bytes can be read, so the frame time includes the
		// GPU's work.
		volatile uint8_t sink = 0;
		uint8_t *data;
		uint32_t linesize;
		for (gs_stagesurf_t *stage : {y_stage, uv_stage})
			if (runner.gs_stagesurface_map(stage, &data, &linesize)) {
				sink = data[0];
				runner.gs_stagesurface_unmap(stage);
			}
		(void)sink;
	}

	// A null device means start got no further than loading, so there is nothing to release. The
	// runner is a member and is destroyed after this body, so its function pointers and device are
	// still valid here.
	~frame_backend()
	{
		if (!runner.device)
			return;
		runner.device_load_vertexbuffer(runner.device, nullptr);
		runner.gs_vertexbuffer_destroy(full);
		runner.gs_vertexbuffer_destroy(half);
		runner.gs_stagesurface_destroy(y_stage);
		runner.gs_stagesurface_destroy(uv_stage);
		for (gs_texture_t *tex : {source, targets[0], targets[1], targets[2]})
			runner.gs_texture_destroy(tex);
		for (gs_shader_t *shader : {vs, ps[0], ps[1], ps[2]})
			if (shader)
				runner.gs_shader_destroy(shader);
	}
};

void frame_benchmark()
{
	const uint32_t w = 1920, h = 1080;
	std::vector<uint8_t> picture(w * h * 4);
	// A fixed pattern gives both modules the same varied picture on each run. Byte 4096 is 4096 *
	// 31 + 1, which keeps 1 after the cast to 8 bits.
	for (size_t i = 0; i < picture.size(); i++)
		picture[i] = (uint8_t)(i * 31 + i / 4096);
	frame_backend d3d11, opengl;
	if (!d3d11.start(L"libkiv-d3d11.dll", picture, w, h) || !opengl.start(L"libkiv-opengl.dll", picture, w, h)) {
		printf("1080p frame: a module did not start\n");
		return;
	}
	// Warm both, then alternate so machine load hits them alike.
	d3d11.frame(w, h);
	opengl.frame(w, h);
	const int rounds = 5, frames = 10;
	double d3d11_s = 0, opengl_s = 0;
	for (int r = 0; r < rounds; r++) {
		d3d11_s += seconds([&] {
			for (int i = 0; i < frames; i++)
				d3d11.frame(w, h);
		});
		opengl_s += seconds([&] {
			for (int i = 0; i < frames; i++)
				opengl.frame(w, h);
		});
	}
	// 5 rounds of 10 frames make 50 frames per module. A total of 0.1 s would print as 2.00 ms and
	// 500 frames/s, and a ratio above 1 means OpenGL took longer.
	const double n = rounds * frames;
	printf("1080p frame (quad, NV12 planes, staged read-back): OpenGL %.2f ms (%.1f frames/s), "
	       "Direct3D 11 %.2f ms (%.1f frames/s), ratio %.3f\n",
	       opengl_s * 1000.0 / n, n / opengl_s, d3d11_s * 1000.0 / n, n / d3d11_s, opengl_s / d3d11_s);
}

} // namespace

// Times the shader work on its own device first, then the frames. Exit code 1 means no effect
// passes or no device; a module that fails to start in the frame part is printed but still ends
// with 0.
int main()
{
	char exe[MAX_PATH];
	GetModuleFileNameA(nullptr, exe, MAX_PATH);
	std::string folder(exe);
	// Built from the executable's own path, so the working directory doesn't matter.
	folder = folder.substr(0, folder.find_last_of('\\')) + "\\..\\..\\data\\libkiv";
	const std::vector<pass_text> passes = load_passes(folder);
	if (passes.empty()) {
		printf("no effect passes in %s\n", folder.c_str());
		return 1;
	}

	// An empty handler keeps log output from adding to the timings.
	base_set_log_handler([](int, const char *, va_list, void *) {}, nullptr);
	gs_device_t *device = nullptr;
	if (device_create(&device, 0) != 0) {
		printf("no OpenGL device\n");
		return 1;
	}
	device_enter_context(device);

	const int rounds = 3;
	// Counts over all rounds, so it is printed against rounds times passes: 40 passes would give
	// at most 120.
	int linked = 0;
	const double parse = seconds([&] {
		for (int r = 0; r < rounds; r++)
			for (const pass_text &pass : passes)
				parse_only(pass);
	});
	const double full = seconds([&] {
		for (int r = 0; r < rounds; r++)
			for (const pass_text &pass : passes)
				linked += translate_compile_link(pass) ? 1 : 0;
	});
	const double count = (double)rounds * (double)passes.size();
	printf("effect passes: %zu (%d of %.0f linked)\n", passes.size(), linked, count);
	printf("parse alone:                  %8.3f ms per pass\n", parse * 1000.0 / count);
	printf("translate + compile + link:   %8.3f ms per pass\n", full * 1000.0 / count);
	printf("ratio (full / parse):         %8.1f\n", full / parse);

	// The context is released and its device destroyed before the frame part brings up devices of
	// its own.
	device_leave_context(device);
	device_destroy(device);

	frame_benchmark();
	return 0;
}
