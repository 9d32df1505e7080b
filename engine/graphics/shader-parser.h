#pragma once
// The parser that back ends run over shader text in the effect language (the per-pass texts
// of effects, or any text given to shader creation) before translating it into their own
// shading language, and the mapping of the language's words onto the graphics API's
// enumerations. The tree's records are the contract between the engine and its back ends.

#include "foundation/c-defs.h"
#include "foundation/cf-parser.h"
#include "foundation/darray.h"
#include "graphics/gs-types.h"

KIV_C_BEGIN

enum shader_var_kind {
	SHADER_VAR_NONE = 0, /* also "in" */
	SHADER_VAR_INOUT = 1,
	SHADER_VAR_OUT = 2,
	SHADER_VAR_UNIFORM = 3,
	SHADER_VAR_CONST = 4,
};

/* A top-level variable, a struct member or a function parameter. */
struct shader_var_decl {
	char *type;    /* as written: "float4x4", "texture2d", ... */
	char *name;
	char *mapping; /* the semantic after ":", or null */
	int32_t kind;  /* enum shader_var_kind */
	int32_t array_count;  /* 0 when not an array */
	int32_t sampler_slot; /* the back end's own; -1 for top-level variables as parsed */
	DARRAY(uint8_t) default_val; /* 4-byte items: int32 for "int", float32 otherwise */
};

struct shader_struct_decl {
	char *name;
	DARRAY(struct shader_var_decl) members;
};

struct shader_sampler_decl {
	char *name;
	DARRAY(char *) states;
	DARRAY(char *) values; /* pairwise with states, in source order */
};

struct shader_func_decl {
	char *name;
	char *return_type;
	char *mapping;
	DARRAY(struct shader_var_decl) params;
	/* The body: from its opening "{" up to, not including, body_end, the first significant
	 * token after the matching "}" (the end token when nothing follows). */
	struct cf_token *body_start;
	struct cf_token *body_end;
};

struct shader_parse_tree {
	struct cf_parser cfp;
	DARRAY(struct shader_var_decl) params;
	DARRAY(struct shader_struct_decl) structs;
	DARRAY(struct shader_sampler_decl) samplers;
	DARRAY(struct shader_func_decl) funcs;
};

KIV_EXPORT void shader_parse_tree_init(struct shader_parse_tree *tree);
KIV_EXPORT void shader_parse_tree_free(struct shader_parse_tree *tree);

/* True when the text was read without an error-level entry in tree->cfp.error_list; the
 * caller reports that list (error_data_buildstring) either way, warnings included. The
 * tokens of the tree stay valid until shader_parse_tree_free. file may be null. */
KIV_EXPORT bool shader_parse(struct shader_parse_tree *tree, const char *shader, const char *file);

/* The sampler description of a sampler state block; unknown states are ignored. */
KIV_EXPORT void shader_sampler_convert(const struct shader_sampler_decl *sampler, struct gs_sampler_desc *desc);

/* GS_SHADER_PARAM_UNKNOWN for words the language does not map. */
KIV_EXPORT enum gs_shader_param_type get_shader_param_type(const char *type);
/* GS_FILTER_LINEAR for unknown words. */
KIV_EXPORT enum gs_sample_filter get_sample_filter(const char *filter);
/* GS_ADDRESS_CLAMP for unknown words. */
KIV_EXPORT enum gs_address_mode get_address_mode(const char *mode);

KIV_C_END
