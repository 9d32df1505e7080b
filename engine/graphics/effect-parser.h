#pragma once
// The effect language parser: turns an effect text into a tree of declarations (params,
// structs, sampler states, functions with their dependencies, techniques of passes), from
// which the compile step builds the effect and writes one shader text per pass program.
// Internal to the core library (its white-box tests link the engine's objects).

#include "foundation/c-defs.h"
#include "foundation/cf-parser.h"
#include "foundation/darray.h"
#include "foundation/dstr.h"

KIV_C_BEGIN

struct gs_effect;

/* A top-level parameter; also an annotation entry (type, name and value only). */
struct effect_param_decl {
	char *type; /* "float4", "texture2d", ... */
	char *name;
	DARRAY(uint8_t) default_val;
	bool is_const;
	bool is_uniform;
	bool is_texture; /* the type begins with "texture" */
	bool written;    /* text generation mark */
	uint32_t array_count; /* 0 when not an array */
	DARRAY(struct effect_param_decl) annotations;
};

/* A struct member or a function parameter. */
struct effect_var_decl {
	char *type;
	char *name;
	char *mapping; /* or null */
	int32_t kind;  /* 0 none ("in" too), 1 inout, 2 out, 3 uniform */
};

struct effect_struct_decl {
	char *name;
	DARRAY(struct effect_var_decl) members;
	bool written;
};

struct effect_sampler_decl {
	char *name;
	DARRAY(char *) states;
	DARRAY(char *) values;
	bool written;
};

struct effect_func_decl {
	char *name;
	char *return_type;
	char *mapping;
	struct dstr contents; /* the body from "{" to its "}", every token's text */
	DARRAY(struct effect_var_decl) params;
	/* Names held by the declarations referred to (not owned), in order of use. */
	DARRAY(const char *) func_deps;
	DARRAY(const char *) struct_deps;
	DARRAY(const char *) param_deps;
	DARRAY(const char *) sampler_deps;
	bool written;
};

/* A program: the tokens from the first after "=" up to and including ";", then one token
 * of type CFTOKEN_NONE. A second assignment follows the first one's terminator. */
struct effect_pass_decl {
	char *name; /* or null */
	DARRAY(struct cf_token) vertex_program;
	DARRAY(struct cf_token) pixel_program;
};

/* The first token of a pass's vertex or pixel program, null when it has none. */
static inline const struct cf_token *effect_pass_program(const struct effect_pass_decl *pass, bool pixel)
{
	if (pixel)
		return pass->pixel_program.num ? pass->pixel_program.array : NULL;
	return pass->vertex_program.num ? pass->vertex_program.array : NULL;
}

struct effect_technique_decl {
	char *name;
	DARRAY(struct effect_pass_decl) passes;
};

struct effect_parse_state {
	struct gs_effect *effect;
	DARRAY(struct effect_param_decl) params;
	DARRAY(struct effect_struct_decl) structs;
	DARRAY(struct effect_func_decl) funcs;
	DARRAY(struct effect_sampler_decl) samplers;
	DARRAY(struct effect_technique_decl) techniques;
	struct cf_parser cfp;
	char *preprocessor_name; /* the definition's name token points into it */
};

/* Zeroes the state and prepares its lexer, preprocessor and error list. */
extern void effect_parse_state_init(struct effect_parse_state *state);
/* Frees every declaration and the token parser. */
extern void effect_parse_state_free(struct effect_parse_state *state);

/* Reads the declarations of an effect text, with preprocessor_name (may be null) defined
 * without a body first. True when the error list holds no error-level entry. */
extern bool effect_parse_declarations(struct effect_parse_state *state, const char *text, const char *file,
					   const char *preprocessor_name);

/* Lookups by exact name among the declarations read; null when there is none. */
extern struct effect_param_decl *effect_parse_find_param(const struct effect_parse_state *state, const char *name);
extern struct effect_struct_decl *effect_parse_find_struct(const struct effect_parse_state *state, const char *name);
extern struct effect_func_decl *effect_parse_find_func(const struct effect_parse_state *state, const char *name);
extern struct effect_sampler_decl *effect_parse_find_sampler(const struct effect_parse_state *state,
								 const char *name);

/* Writes the shader text of one pass program (up to its first terminator) into text, and
 * appends a bmalloc copy of the name of every uniform the text declares to used_uniforms
 * (an array of char *), in declaration order. The text stays empty for a program that is
 * empty or reads "NULL". */
extern void effect_write_pass_text(struct effect_parse_state *state, const struct cf_token *program,
				       struct dstr *text, struct darray *used_uniforms);

KIV_C_END
