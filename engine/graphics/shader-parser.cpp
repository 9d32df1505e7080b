/*
 * Reads shader text into lists of variables, structs, samplers and functions, and translates the
 * language's words into graphics enumerations. shader_parse starts the tokenizer inside the tree,
 * then a shader_reader walks the top-level declarations; each record is built in a local and
 * handed to keep_or_free with its parse outcome, its list and its free function. Function bodies
 * are not parsed further but kept as token ranges in the tree's own parser. A tree is initialised
 * before parsing and freed afterwards, whether or not parsing succeeded.
 */
#include "graphics/shader-parser.h"

#include <stdlib.h>
#include <string.h>

#include "foundation/base.h"
#include "foundation/dstr.h"
#include "graphics/effect-parser-common.h"

using namespace effect_grammar;

namespace {

void free_var(shader_var_decl *var)
{
	bfree(var->type);
	bfree(var->name);
	bfree(var->mapping);
	da_free(var->default_val);
}

void free_sampler(shader_sampler_decl *sampler)
{
	free_sampler_decl(sampler);
}

void free_func(shader_func_decl *func)
{
	// body_start and body_end are not freed here: they point at tokens belonging to the tree's
	// parser.
	bfree(func->name);
	bfree(func->return_type);
	bfree(func->mapping);
	free_each(func->params, free_var);
}

void free_struct(shader_struct_decl *st)
{
	bfree(st->name);
	free_each(st->members, free_var);
}

/* One "state = value;" item of a sampler state block; the value is a single token. */
int parse_sampler_item(cf_parser *p, shader_sampler_decl *sampler)
{
	char *state = nullptr;
	int result = cf_expect_next_name(p, &state, "state name", ";");
	if (result == PARSE_SUCCESS)
		result = cf_expect_next(p, "=", ";", nullptr);
	char *value = nullptr;
	if (result == PARSE_SUCCESS) {
		// Running out of text is reported as PARSE_EOF, distinct from a wrong token, so the caller
		// can tell that nothing is left to read.
		if (cf_step_token(p)) {
			value = cf_copy_token_text(p);
			result = cf_expect_next(p, ";", ";", nullptr);
		} else {
			result = PARSE_EOF;
		}
	}

	// Both strings belong to this function until they are pushed. Pushing them only together keeps
	// states and values the same length, so an index names one pair: "Filter = Linear;" adds
	// "Filter" to one list and "Linear" to the other.
	if (result == PARSE_SUCCESS) {
		da_push_back(sampler->states, &state);
		da_push_back(sampler->values, &value);
	} else {
		bfree(state);
		bfree(value);
	}
	return result;
}

bool parse_func(cf_parser *p, shader_func_decl *func)
{
	// Only the end of the text stops the function here; after any other outcome its mapping and
	// body are still read.
	if (parse_func_params(p, func->params, free_var, [](shader_var_decl &) {}) == PARSE_EOF)
		return false;

	if (!cf_step_token(p))
		return false;
	if (parse_func_mapping(p, "mapping", &func->mapping) != PARSE_SUCCESS || !at_func_body(p))
		return false;

	// The opening brace has to be recorded before cf_pass_pair moves cur_token beyond the body.
	func->body_start = p->cur_token;
	if (!cf_pass_pair(p, '{', '}'))
		return false;
	// Skips insignificant tokens after the closing brace. For "{ return x; } float g;" body_end
	// becomes the token "float", so a walk over the body stops before it.
	to_significant(p);
	func->body_end = p->cur_token;
	return true;
}

int parse_value(cf_parser *p, shader_var_decl *var)
{
	// The exact names come first because "float" would also match the prefix test below. The flag
	// passed to parse_number is true for "int" and false for "float".
	if (strcmp(var->type, "int") == 0 || strcmp(var->type, "float") == 0)
		return parse_number(p, var->type[0] == 'i', &var->default_val.da);
	// Takes float4 and float4x4 alike; 5 is the length of "float". Types such as bool or int2 fall
	// through to the error.
	if (strncmp(var->type, "float", 5) == 0)
		return parse_number_list(p, var->type, 5, false, &var->default_val.da);

	error(p, "Invalid type '$1' used for assignment", var->type);
	// Moving to the semicolon lets reading resume with the next declaration. PARSE_CONTINUE is not
	// success, so parse_var still drops this variable.
	return cf_skip_to_token(p, ";", nullptr) ? PARSE_CONTINUE : PARSE_EOF;
}

/* The rest of a top-level variable after its name; false when it is dropped. */
bool parse_var(cf_parser *p, shader_var_decl *var)
{
	if (cf_token_is(p, ";"))
		return true;

	if (!parse_array_suffix(p, &var->array_count))
		return false;

	if (cf_token_is(p, "=")) {
		// The value parser leaves the last token of the value current, so one more step is needed
		// to reach the semicolon checked below.
		if (parse_value(p, var) != PARSE_SUCCESS || !cf_step_token(p))
			return false;
	}

	return cf_token_is(p, ";");
}

// Borrows the tree and its parser: p is the tree's own cfp, so tokens and errors stay in the tree
// after the reader is gone.
struct shader_reader {
	shader_parse_tree *tree;
	cf_parser *p;

	void read_struct()
	{
		// Zeroed so that a record abandoned halfway holds only null pointers and empty arrays in
		// the fields not yet reached when free_struct gets it. The other records start the same
		// way.
		shader_struct_decl st = {};
		keep_or_free(parse_struct(p, &st, free_var), tree->structs, &st, free_struct);
	}

	void read_sampler()
	{
		shader_sampler_decl sampler = {};
		auto read_item = [this, &sampler] { return parse_sampler_item(p, &sampler); };
		keep_or_free(parse_sampler(p, &sampler, read_item), tree->samplers, &sampler, free_sampler);
	}

	void read_declaration()
	{
		static const char *const specifiers[] = {"const", "uniform"};
		// given runs parallel to specifiers: entry 0 answers for "const" and entry 1 for
		// "uniform". Reordering one means reordering the other.
		bool given[2] = {};
		char *type = nullptr, *name = nullptr;
		if (!parse_declaration_head(p, specifiers, 2, given, &type, &name))
			return;
		bool is_const = given[0], is_uniform = given[1];

		// A parenthesis after the name is what tells a function from a variable. A misplaced
		// keyword is reported, yet the function is still read, so later declarations are checked
		// in the same run.
		if (cf_token_is(p, "(")) {
			if (is_const)
				error(p, "'$1' keyword cannot be used with a function", "const");
			if (is_uniform)
				error(p, "'$1' keyword cannot be used with a function", "uniform");

			shader_func_decl func = {};
			// The name and type strings now belong to the record and are released by its free
			// function.
			func.name = name;
			func.return_type = type;
			keep_or_free(parse_func(p, &func), tree->funcs, &func, free_func);
			return;
		}

		shader_var_decl var = {};
		var.type = type;
		var.name = name;
		// uniform wins when both keywords are given.
		var.kind = is_uniform ? SHADER_VAR_UNIFORM : is_const ? SHADER_VAR_CONST : SHADER_VAR_NONE;
		var.sampler_slot = -1;
		keep_or_free(parse_var(p, &var), tree->params, &var, free_var);
	}

	void read()
	{
		read_declarations(
			p, [this] { read_struct(); }, [this] { read_sampler(); }, [this] { read_declaration(); });
	}
};

// The value is a plain int so that one lookup serves three enumerations; each caller casts it back
// to its own.
struct word_value {
	const char *word;
	int value;
};

// Matched with exact case. Textures are absent because get_shader_param_type recognises them by
// prefix.
constexpr word_value param_types[] = {
	{"bool", GS_SHADER_PARAM_BOOL},   {"float", GS_SHADER_PARAM_FLOAT},
	{"int", GS_SHADER_PARAM_INT},     {"string", GS_SHADER_PARAM_STRING},
	{"float2", GS_SHADER_PARAM_VEC2}, {"float3", GS_SHADER_PARAM_VEC3},
	{"float4", GS_SHADER_PARAM_VEC4}, {"int2", GS_SHADER_PARAM_INT2},
	{"int3", GS_SHADER_PARAM_INT3},   {"int4", GS_SHADER_PARAM_INT4},
	{"float4x4", GS_SHADER_PARAM_MATRIX4X4},
};

constexpr word_value filters_any_case[] = {
	{"Anisotropy", GS_FILTER_ANISOTROPIC},
	{"Point", GS_FILTER_POINT},
	{"Linear", GS_FILTER_LINEAR},
};

// Matched with exact case, unlike the short names above: "min_mag_mip_point" is not found and ends
// up as GS_FILTER_LINEAR.
constexpr word_value filters_exact[] = {
	{"MIN_MAG_MIP_POINT", GS_FILTER_POINT},
	{"MIN_MAG_MIP_LINEAR", GS_FILTER_LINEAR},
	{"MIN_MAG_POINT_MIP_LINEAR", GS_FILTER_MIN_MAG_POINT_MIP_LINEAR},
	{"MIN_POINT_MAG_LINEAR_MIP_POINT", GS_FILTER_MIN_POINT_MAG_LINEAR_MIP_POINT},
	{"MIN_POINT_MAG_MIP_LINEAR", GS_FILTER_MIN_POINT_MAG_MIP_LINEAR},
	{"MIN_LINEAR_MAG_MIP_POINT", GS_FILTER_MIN_LINEAR_MAG_MIP_POINT},
	{"MIN_LINEAR_MAG_POINT_MIP_LINEAR", GS_FILTER_MIN_LINEAR_MAG_POINT_MIP_LINEAR},
	{"MIN_MAG_LINEAR_MIP_POINT", GS_FILTER_MIN_MAG_LINEAR_MIP_POINT},
};

// Two modes have two spellings: None equals Clamp, and Repeat equals Wrap.
constexpr word_value address_modes[] = {
	{"Clamp", GS_ADDRESS_CLAMP},   {"None", GS_ADDRESS_CLAMP},
	{"Wrap", GS_ADDRESS_WRAP},     {"Repeat", GS_ADDRESS_WRAP},
	{"Mirror", GS_ADDRESS_MIRROR}, {"Border", GS_ADDRESS_BORDER},
	{"MirrorOnce", GS_ADDRESS_MIRRORONCE},
};

// The table size is deduced from the argument. *value is written only on a match, so callers read
// it only after true.
template <size_t N>
bool lookup(const word_value (&table)[N], const char *word, bool any_case, int *value)
{
	for (const word_value &entry : table) {
		if ((any_case ? astrcmpi(word, entry.word) : strcmp(word, entry.word)) == 0) {
			*value = entry.value;
			return true;
		}
	}
	return false;
}

/* The value carries a one-character prefix ("x", "#") before its hex digits; it is read as
 * a signed 32-bit number, so larger values stop at the largest one. */
uint32_t border_color(const char *value)
{
	// An empty value is not stepped over, which would pass its terminator; it reads as 0.
	// "#00FF0000" gives 0x00FF0000, while "#FF000000" exceeds the signed range and becomes
	// 0x7FFFFFFF.
	long long number = strtoll(*value ? value + 1 : value, nullptr, 16);
	if (number > INT32_MAX)
		number = INT32_MAX;
	else if (number < INT32_MIN)
		number = INT32_MIN;
	return (uint32_t)(int32_t)number;
}

} // namespace

KIV_C_BEGIN

void shader_parse_tree_init(struct shader_parse_tree *tree)
{
	if (kiv_ptr_valid(tree, "shader_parse_tree_init"))
		parse_tree_init(tree);
}

void shader_parse_tree_free(struct shader_parse_tree *tree)
{
	if (!kiv_ptr_valid(tree, "shader_parse_tree_free"))
		return;

	free_each(tree->params, free_var);
	free_each(tree->structs, free_struct);
	free_each(tree->samplers, free_sampler);
	free_each(tree->funcs, free_func);

	// Ends the life of the tokens, so body_start and body_end copied out of the tree must not be
	// used after this.
	parser_free(&tree->cfp);
}

bool shader_parse(struct shader_parse_tree *tree, const char *shader, const char *file)
{
	if (!kiv_ptr_valid(tree, "shader_parse") || !kiv_ptr_valid(shader, "shader_parse"))
		return false;

	cf_parser *p = &tree->cfp;
	if (!parser_start(p, shader, file))
		return false;

	shader_reader reader{tree, p};
	reader.read();
	// The error list decides the result, not what was stored: on false the tree may still hold the
	// declarations that were read well and needs freeing all the same.
	return !error_data_has_errors(&p->error_list);
}

void shader_sampler_convert(const struct shader_sampler_decl *sampler, struct gs_sampler_desc *desc)
{
	if (!kiv_ptr_valid(sampler, "shader_sampler_convert") || !kiv_ptr_valid(desc, "shader_sampler_convert"))
		return;

	// These defaults stand for states the block does not mention. A missing filter therefore means
	// point sampling, whereas an unknown filter word means linear.
	desc->filter = GS_FILTER_POINT;
	desc->address_u = desc->address_v = desc->address_w = GS_ADDRESS_CLAMP;
	desc->max_anisotropy = 1;
	desc->border_color = 0;

	// State names are matched in any case, and a repeated state overrides the earlier one. A block
	// with only "AddressU = Wrap;" wraps u and leaves v and w clamped.
	for (size_t i = 0; i < sampler->states.num && i < sampler->values.num; i++) {
		const char *state = sampler->states.array[i];
		const char *value = sampler->values.array[i];
		if (astrcmpi(state, "Filter") == 0)
			desc->filter = get_sample_filter(value);
		else if (astrcmpi(state, "AddressU") == 0)
			desc->address_u = get_address_mode(value);
		else if (astrcmpi(state, "AddressV") == 0)
			desc->address_v = get_address_mode(value);
		else if (astrcmpi(state, "AddressW") == 0)
			desc->address_w = get_address_mode(value);
		else if (astrcmpi(state, "MaxAnisotropy") == 0)
			desc->max_anisotropy = (int)strtol(value, nullptr, 10);
		else if (astrcmpi(state, "BorderColor") == 0)
			desc->border_color = border_color(value);
	}
}

enum gs_shader_param_type get_shader_param_type(const char *type)
{
	if (!type)
		return GS_SHADER_PARAM_UNKNOWN;
	int value;
	if (lookup(param_types, type, false, &value))
		return (enum gs_shader_param_type)value;
	// Any word starting with "texture", such as texture2d, is one parameter type. A word like
	// float4x3, found neither in the table nor here, is unknown.
	if (strncmp(type, "texture", 7) == 0)
		return GS_SHADER_PARAM_TEXTURE;
	return GS_SHADER_PARAM_UNKNOWN;
}

enum gs_sample_filter get_sample_filter(const char *filter)
{
	int value;
	// The short names are tried first in any case, then the long ones exactly. A null filter skips
	// both and gets the fallback.
	if (filter && (lookup(filters_any_case, filter, true, &value) || lookup(filters_exact, filter, false, &value)))
		return (enum gs_sample_filter)value;
	return GS_FILTER_LINEAR;
}

enum gs_address_mode get_address_mode(const char *mode)
{
	int value;
	if (mode && lookup(address_modes, mode, true, &value))
		return (enum gs_address_mode)value;
	return GS_ADDRESS_CLAMP;
}

KIV_C_END
