// Every effect file of the run tree: each pass's vertex and pixel text translates to GLSL,
// compiles and links on Mesa. A failing file is named with the compiler's or linker's log.

#include "gl-test-device.h"

#include <cstring>
#include <string>
#include <vector>

#include "foundation/dstr.h"
#include "gl-shaderparser.h"
#include "graphics/effect-parser.h"

namespace {

std::vector<std::string> effect_files(const std::string &folder)
{
	std::vector<std::string> files;
	WIN32_FIND_DATAW found;
	HANDLE find = FindFirstFileW(test_support::widen(folder + "\\*.effect").c_str(), &found);
	if (find == INVALID_HANDLE_VALUE)
		return files;
	do {
		char name[MAX_PATH];
		WideCharToMultiByte(CP_UTF8, 0, found.cFileName, -1, name, sizeof(name), nullptr, nullptr);
		files.push_back(folder + "\\" + name);
	} while (FindNextFileW(find, &found));
	FindClose(find);
	return files;
}

// Empty when the shader compiled; otherwise what went wrong.
std::string compile(GLenum kind, const std::string &glsl, GLuint *shader)
{
	*shader = glCreateShader(kind);
	const char *text = glsl.c_str();
	glShaderSource(*shader, 1, &text, nullptr);
	glCompileShader(*shader);
	GLint ok = 0;
	glGetShaderiv(*shader, GL_COMPILE_STATUS, &ok);
	if (ok)
		return std::string();
	char log[4096] = {};
	glGetShaderInfoLog(*shader, sizeof(log), nullptr, log);
	return std::string(log) + "\n" + glsl;
}

std::string translate(const std::string &text, gl_shader_kind kind, const char *file, std::string *glsl)
{
	gl_parser parser(kind);
	if (!gl_shader_parse(&parser, text.c_str(), file))
		return "translation failed";
	*glsl = parser.gl_string;
	return std::string();
}

// Empty when the pass links.
std::string check_pass(const std::string &vertex_text, const std::string &pixel_text, const char *file)
{
	std::string vs_glsl, ps_glsl, error;
	if (!(error = translate(vertex_text, GL_SHADER_KIND_VERTEX, file, &vs_glsl)).empty())
		return "vertex " + error;
	if (!(error = translate(pixel_text, GL_SHADER_KIND_PIXEL, file, &ps_glsl)).empty())
		return "pixel " + error;

	GLuint vs = 0, ps = 0;
	error = compile(GL_VERTEX_SHADER, vs_glsl, &vs);
	if (error.empty())
		error = compile(GL_FRAGMENT_SHADER, ps_glsl, &ps);
	if (error.empty()) {
		GLuint program = glCreateProgram();
		glAttachShader(program, vs);
		glAttachShader(program, ps);
		glLinkProgram(program);
		GLint ok = 0;
		glGetProgramiv(program, GL_LINK_STATUS, &ok);
		if (!ok) {
			char log[4096] = {};
			glGetProgramInfoLog(program, sizeof(log), nullptr, log);
			error = std::string("link: ") + log;
		}
		glDeleteProgram(program);
	}
	glDeleteShader(vs);
	glDeleteShader(ps);
	return error;
}

// Passes that Mesa is known to refuse (none today). Each row must keep failing, so that a
// fixed effect drops its row; any pass not listed must link.
struct known_failure {
	const char *file;
	const char *technique; // null: every technique of the file may fail
};

const std::vector<known_failure> known_failures = {};

// 1: listed with its technique, 2: the whole file is listed, 0: not listed.
int known(const std::string &path, const char *technique)
{
	const std::string file = path.substr(path.find_last_of('\\') + 1);
	for (const known_failure &k : known_failures) {
		if (file != k.file)
			continue;
		if (!k.technique)
			return 2;
		if (strcmp(k.technique, technique) == 0)
			return 1;
	}
	return 0;
}

} // namespace

TEST_F(GlDeviceTest, EveryRunTreeEffectLinksOnMesa)
{
	const std::string folder = test_support::program_folder() + "\\..\\..\\data\\libkiv";
	const std::vector<std::string> files = effect_files(folder);
	ASSERT_FALSE(files.empty()) << folder;

	int passes = 0;
	for (const std::string &file : files) {
		std::string text;
		ASSERT_TRUE(test_support::read_file_bytes(file, &text)) << file;

		effect_parse_state state;
		effect_parse_state_init(&state);
		const bool parsed = effect_parse_declarations(&state, text.c_str(), file.c_str(), "_OPENGL");
		EXPECT_TRUE(parsed) << file;
		for (size_t t = 0; parsed && t < state.techniques.num; t++) {
			const effect_technique_decl &tech = state.techniques.array[t];
			for (size_t p = 0; p < tech.passes.num; p++) {
				const effect_pass_decl &pass = tech.passes.array[p];
				dstr vertex, pixel;
				dstr_init(&vertex);
				dstr_init(&pixel);
				darray uniforms;
				darray_init(&uniforms);
				effect_write_pass_text(&state, effect_pass_program(&pass, false), &vertex, &uniforms);
				effect_write_pass_text(&state, effect_pass_program(&pass, true), &pixel, &uniforms);
				const std::string error =
					check_pass(vertex.array ? vertex.array : "", pixel.array ? pixel.array : "", file.c_str());
				switch (known(file, tech.name)) {
				case 0:
					EXPECT_EQ(error, "") << file << " technique " << tech.name;
					break;
				case 1:
					EXPECT_NE(error, "") << file << " technique " << tech.name << " now links: drop its row";
					break;
				default:
					break;
				}
				passes++;
				for (size_t i = 0; i < uniforms.num; i++)
					bfree(static_cast<char **>(uniforms.array)[i]);
				darray_free(&uniforms);
				dstr_free(&vertex);
				dstr_free(&pixel);
			}
		}
		effect_parse_state_free(&state);
	}
	EXPECT_GT(passes, 0);
}
