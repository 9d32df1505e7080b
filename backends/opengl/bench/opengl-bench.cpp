// GLSL translation, compile and link of the engine's effect files against parsing them
// alone, on Mesa. Prints figures and the ratio; no pass/fail.

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/dstr.h"
#include "gl-shaderparser.h"
#include "gl-subsystem.h"
#include "graphics/effect-parser.h"

extern "C" {
GL_EXPORT int device_create(gs_device_t **p_device, uint32_t adapter);
GL_EXPORT void device_destroy(gs_device_t *device);
GL_EXPORT void device_enter_context(gs_device_t *device);
GL_EXPORT void device_leave_context(gs_device_t *device);
}

namespace {

struct pass_text {
	std::string vertex, pixel;
};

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
					darray uniforms;
					darray_init(&uniforms);
					effect_write_pass_text(&state, effect_pass_program(&tech.passes.array[p], false), &vs,
							       &uniforms);
					effect_write_pass_text(&state, effect_pass_program(&tech.passes.array[p], true), &ps,
							       &uniforms);
					passes.push_back({vs.array ? vs.array : "", ps.array ? ps.array : ""});
					for (size_t i = 0; i < uniforms.num; i++)
						bfree(static_cast<char **>(uniforms.array)[i]);
					darray_free(&uniforms);
					dstr_free(&vs);
					dstr_free(&ps);
				}
			}
		}
		effect_parse_state_free(&state);
	} while (FindNextFileA(find, &found));
	FindClose(find);
	return passes;
}

void parse_only(const pass_text &pass)
{
	for (const std::string *text : {&pass.vertex, &pass.pixel}) {
		shader_parse_tree tree;
		shader_parse_tree_init(&tree);
		shader_parse(&tree, text->c_str(), "bench.effect");
		shader_parse_tree_free(&tree);
	}
}

GLuint compile(GLenum kind, const std::string &text)
{
	GLuint shader = glCreateShader(kind);
	const char *source = text.c_str();
	glShaderSource(shader, 1, &source, nullptr);
	glCompileShader(shader);
	return shader;
}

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
	glGetProgramiv(program, GL_LINK_STATUS, &ok);
	glDeleteProgram(program);
	glDeleteShader(v);
	glDeleteShader(f);
	return ok != 0;
}

template <typename F> double seconds(F &&f)
{
	const auto start = std::chrono::steady_clock::now();
	f();
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main()
{
	char exe[MAX_PATH];
	GetModuleFileNameA(nullptr, exe, MAX_PATH);
	std::string folder(exe);
	folder = folder.substr(0, folder.find_last_of('\\')) + "\\..\\..\\data\\libkiv";
	const std::vector<pass_text> passes = load_passes(folder);
	if (passes.empty()) {
		printf("no effect passes in %s\n", folder.c_str());
		return 1;
	}

	base_set_log_handler([](int, const char *, va_list, void *) {}, nullptr);
	gs_device_t *device = nullptr;
	if (device_create(&device, 0) != 0) {
		printf("no OpenGL device\n");
		return 1;
	}
	device_enter_context(device);

	const int rounds = 3;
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

	device_leave_context(device);
	device_destroy(device);
	return 0;
}
