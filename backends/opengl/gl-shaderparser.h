#pragma once
// The effect language to GLSL 3.30: the parse tree of the engine's shader parser written out
// as GLSL, with main's parameters and result flattened into positional in/out variables so
// that a vertex shader's n-th output and the pixel shader's n-th input carry the same name.

#include <cstdint>
#include <string>
#include <vector>

#include "graphics/shader-parser.h"

enum gl_shader_kind {
	GL_SHADER_KIND_VERTEX = 0,
	GL_SHADER_KIND_PIXEL = 1,
};

struct gl_parser_attrib {
	std::string name;    // finally the positional name
	const char *mapping; // the semantic, borrowed from the parse tree
	bool input;
};

struct gl_parser {
	int type;
	const char *input_prefix;
	const char *output_prefix;
	shader_parse_tree parser;
	std::string gl_string;
	uint32_t sincos_counter = 1;
	std::vector<gl_parser_attrib> attribs;

	explicit gl_parser(gl_shader_kind kind);
	~gl_parser();
	gl_parser(const gl_parser &) = delete;
	gl_parser &operator=(const gl_parser &) = delete;
};

// Parses and writes; on success gl_string holds the GLSL text and attribs the in/out
// variables, and the top-level texture variables carry their sampler slots.
bool gl_shader_parse(gl_parser *glsp, const char *shader_str, const char *file);

// The GLSL type of an effect-language type name, or null when it is written unchanged.
const char *gl_mapped_type(const char *type);

// Replaces every whole identifier `from` in text by `to`; a longer name that merely
// contains `from` is left alone.
void gl_replace_identifier(std::string &text, const std::string &from, const std::string &to);
