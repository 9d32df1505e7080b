/*
 * Reads effect text into lists of params, structs, functions, samplers and techniques, and later
 * turns one pass's shader call into complete shader text. effect_reader walks the tokens once and
 * records, for each function, the names of the earlier declarations it uses. pass_writer starts
 * from the call stored in a pass, follows those names depth first so that dependencies land ahead
 * of the function that needs them, and ends with a main function that returns the call.
 * Dependencies are borrowed name pointers and pass programs refer to the parser's text, so the
 * parse state must outlive the writing. The written flags on the declarations are shared by the
 * writer's methods and cleared after each program.
 */
#include "graphics/effect-parser.h"

#include <stdlib.h>
#include <string.h>

#include "foundation/base.h"
#include "graphics/effect-parser-common.h"

using namespace effect_grammar;

namespace {

/* ------------------------------------------------------------------------- */
/* Freeing */

void free_param(effect_param_decl *param)
{
	bfree(param->type);
	bfree(param->name);
	da_free(param->default_val);
	// Annotations are params themselves, so this recurses. read_annotation gives them no
	// annotations of their own, which ends the recursion after one level.
	free_each(param->annotations, free_param);
}

void free_var(effect_var_decl *var)
{
	bfree(var->type);
	bfree(var->name);
	bfree(var->mapping);
}

void free_struct(effect_struct_decl *st)
{
	bfree(st->name);
	free_each(st->members, free_var);
}

void free_sampler(effect_sampler_decl *sampler)
{
	free_sampler_decl(sampler);
}

void free_func(effect_func_decl *func)
{
	bfree(func->name);
	bfree(func->return_type);
	bfree(func->mapping);
	dstr_free(&func->contents);
	free_each(func->params, free_var);
	// The dependency arrays hold names borrowed from other declarations. Freeing the names here
	// would free them twice; this way the declaration lists can be freed in any order.
	da_free(func->func_deps);
	da_free(func->struct_deps);
	da_free(func->param_deps);
	da_free(func->sampler_deps);
}

void free_pass(effect_pass_decl *pass)
{
	bfree(pass->name);
	da_free(pass->vertex_program);
	da_free(pass->pixel_program);
}

void free_technique(effect_technique_decl *tech)
{
	bfree(tech->name);
	free_each(tech->passes, free_pass);
}

/* ------------------------------------------------------------------------- */
/* Lookups */

template <class Decls> auto find_named(const Decls &decls, const struct strref *name) -> decltype(decls.array)
{
	// The first match wins, so a duplicate name resolves to the earliest declaration.
	for (size_t i = 0; i < decls.num; i++)
		if (strref_cmp(name, decls.array[i].name) == 0)
			return decls.array + i;
	return nullptr;
}

template <class Decls> auto find_named(const Decls &decls, const char *name) -> decltype(decls.array)
{
	if (!name)
		return nullptr;
	struct strref ref;
	strref_set(&ref, name, strlen(name));
	return find_named(decls, &ref);
}

/* ------------------------------------------------------------------------- */
/* Parsing */

struct effect_reader {
	effect_parse_state *state;
	// Points at the parser inside state, for the shared grammar functions that take a cf_parser.
	cf_parser *p;

	/* --- values --- */

	int read_literal(effect_param_decl *param, const char *description)
	{
		if (!cf_step_token(p))
			return PARSE_EOF;
		int result = cf_expect_kind(p, CFTOKEN_STRING, description, ";");
		if (result != PARSE_SUCCESS)
			return result;

		char *text = cf_literal_to_str(p->cur_token->text.array, p->cur_token->text.len);
		if (text) {
			// The terminating zero is stored as well, so "abc" takes 4 bytes and default_val can
			// be read as a C string.
			da_push_back_array(param->default_val, (const uint8_t *)text, strlen(text) + 1);
			bfree(text);
		}
		return PARSE_SUCCESS;
	}

	// Exact names are tested before prefixes: "int" and "float" read one number, while "int4" and
	// "float4x4" fall through to the list reader with the offset of their first digit, 3 or 5.
	// Each number takes 4 bytes, so a float4 default fills 16. The parser is left on the last
	// token of the value, not after it.
	int read_value(effect_param_decl *param)
	{
		const char *type = param->type;
		if (param->is_texture)
			return read_literal(param, "texture path string");
		if (strcmp(type, "int") == 0 || strcmp(type, "float") == 0)
			return parse_number(p, type[0] == 'i', &param->default_val.da);
		if (strncmp(type, "int", 3) == 0)
			return parse_number_list(p, type, 3, true, &param->default_val.da);
		if (strncmp(type, "float", 5) == 0)
			return parse_number_list(p, type, 5, false, &param->default_val.da);
		if (strncmp(type, "string", 6) == 0)
			return read_literal(param, "string");

		if (strcmp(type, "bool") == 0) {
			if (!cf_step_token(p))
				return PARSE_EOF;
			int32_t value;
			if (cf_token_is(p, "true")) {
				value = 1;
			} else if (cf_token_is(p, "false")) {
				value = 0;
			} else {
				/* Resynchronised, so the rest of the statement is not read as new
				 * declarations. */
				error(p, "Expected '$1'", "true or false");
				return cf_skip_to_token(p, ";", nullptr) ? PARSE_CONTINUE : PARSE_EOF;
			}
			// A bool is stored as a 32-bit integer, the same size as an int value.
			da_push_back_array(param->default_val, (const uint8_t *)&value, sizeof(value));
			return PARSE_SUCCESS;
		}

		error(p, "Invalid type '$1' used for assignment", type);
		return cf_skip_to_token(p, ";", nullptr) ? PARSE_CONTINUE : PARSE_EOF;
	}

	/* --- annotations --- */

	int read_annotation(effect_param_decl *note)
	{
		// Reading starts on the "<" or on the ";" that ended the previous entry, so the first step
		// reaches either a new entry or the closing ">". That makes an empty list valid.
		if (!cf_step_token(p))
			return PARSE_EOF;
		if (cf_token_is(p, ";"))
			return PARSE_CONTINUE;
		if (cf_token_is(p, ">"))
			return PARSE_BREAK;

		int result = cf_expect_kind(p, CFTOKEN_NAME, "type name", ";");
		if (result != PARSE_SUCCESS)
			return result;
		// Releases the empty placeholder that read_annotations put there; the name below is
		// handled the same way.
		bfree(note->type);
		note->type = cf_copy_token_text(p);

		if (!cf_step_token(p))
			return PARSE_EOF;
		if (cf_token_is(p, ";") || cf_token_is(p, ">")) {
			error(p, "Expected '$1'", "variable name");
			return cf_token_is(p, ";") ? PARSE_UNEXPECTED_CONTINUE : PARSE_UNEXPECTED_BREAK;
		}

		result = cf_expect_kind(p, CFTOKEN_NAME, "variable name", ";");
		if (result != PARSE_SUCCESS)
			return result;
		bfree(note->name);
		note->name = cf_copy_token_text(p);

		if (!cf_step_token(p))
			return PARSE_EOF;
		if (cf_token_is(p, ":") || cf_token_is(p, ">")) {
			error(p, "Expected '$1'", "= or ;");
			return PARSE_UNEXPECTED_BREAK;
		}
		if (cf_token_is(p, "=")) {
			if (read_value(note) != PARSE_SUCCESS || !cf_step_token(p)) {
				error(p, "Expected '$1'", "assignment value");
				return PARSE_UNEXPECTED_BREAK;
			}
		}

		if (cf_token_is(p, ";"))
			return PARSE_SUCCESS;
		if (!cf_skip_to_token(p, ";", ">")) {
			error(p, "Expected '$1'", "; or >");
			return PARSE_EOF;
		}
		/* Landing on the closing ">" ends the list (a bad last entry) instead of reading
		 * past it. */
		return cf_token_is(p, ">") ? PARSE_UNEXPECTED_BREAK : PARSE_CONTINUE;
	}

	bool read_annotations(effect_param_decl *param)
	{
		if (!cf_token_is(p, "<")) {
			error(p, "Expected '$1'", "<");
			return false;
		}

		for (bool open = true; open;) {
			effect_param_decl note = {};
			note.type = bstrdup("");
			note.name = bstrdup("");
			int result = read_annotation(&note);
			if (result == PARSE_SUCCESS) {
				// The list copies the struct and with it takes over the strings, so note must not
				// be freed on this path. Every other result frees it below.
				da_push_back(param->annotations, &note);
				continue;
			}

			free_param(&note);
			switch (result) {
			case PARSE_EOF:
				return false;
			case PARSE_UNEXPECTED_CONTINUE:
				error(p, "Syntax error");
				break;
			case PARSE_UNEXPECTED_BREAK:
				error(p, "Syntax error");
				open = false;
				break;
			case PARSE_BREAK:
				open = false;
				break;
			default:
				break;
			}
		}

		// A bad entry can also end the loop away from the ">", for example on a ":". The end of
		// the list is then unknown and the whole param is dropped.
		if (!cf_token_is(p, ">")) {
			error(p, "Expected '$1'", ">");
			return false;
		}
		return cf_step_token(p);
	}

	/* --- parameters --- */

	/* The rest of a parameter after its name; false when it is dropped. */
	bool read_param(effect_param_decl *param)
	{
		// The parts after the name are optional but have a fixed order: array count, annotations,
		// default value. An example is float4 c<string n = "x";> = {1.0, 0.0, 0.0, 1.0}; and a
		// part out of order fails the last test for ";".
		if (cf_token_is(p, ";"))
			return true;

		if (!parse_array_suffix(p, &param->array_count))
			return false;

		if (cf_token_is(p, "<") && !read_annotations(param))
			return false;

		if (cf_token_is(p, "=")) {
			// read_value stops on the last token of the value, so one more step is needed to reach
			// the ";".
			if (read_value(param) != PARSE_SUCCESS || !cf_step_token(p))
				return false;
		}

		return cf_token_is(p, ";");
	}

	/* --- functions --- */

	void add_type_dep(effect_func_decl *func, const char *type, bool samplers_too)
	{
		// Built-in types such as float4 match no declaration and add nothing.
		if (effect_struct_decl *st = find_named(state->structs, type)) {
			// The name pointer is stored rather than the declaration's address, because the list
			// may move its elements when it grows while the string stays where it is.
			const char *name = st->name;
			da_push_back(func->struct_deps, &name);
		} else if (effect_sampler_decl *sampler = samplers_too ? find_named(state->samplers, type) : nullptr) {
			const char *name = sampler->name;
			da_push_back(func->sampler_deps, &name);
		}
	}

	/* Records the declaration a body token names, in the order struct, function, sampler,
	 * parameter. */
	void add_body_dep(effect_func_decl *func, const struct strref *word)
	{
		// The lists hold what was declared before this function, and the function itself is added
		// after its body is read, so a recursive call records nothing. A name used twice is
		// recorded twice; the written flags keep its declaration from being written again.
		const char *name = nullptr;
		if (auto *st = find_named(state->structs, word)) {
			name = st->name;
			da_push_back(func->struct_deps, &name);
		} else if (auto *called = find_named(state->funcs, word)) {
			name = called->name;
			da_push_back(func->func_deps, &name);
		} else if (auto *sampler = find_named(state->samplers, word)) {
			name = sampler->name;
			da_push_back(func->sampler_deps, &name);
		} else if (auto *param = find_named(state->params, word)) {
			name = param->name;
			da_push_back(func->param_deps, &name);
		}
	}

	bool read_body(effect_func_decl *func)
	{
		// The body is kept as text, with both outer braces and the white space between tokens.
		// That is why the loop advances cur_token itself: cf_step_token would skip the white space
		// and run words together.
		dstr_cat_strref(&func->contents, &p->cur_token->text);
		// Counts open braces, so "{ if (a) { b(); } }" goes 1, 2, 1, 0 and ends on the outer
		// brace.
		size_t depth = 1;
		while (depth) {
			p->cur_token++;
			const cf_token *token = p->cur_token;
			if (token->type == CFTOKEN_NONE)
				return false;
			dstr_cat_strref(&func->contents, &token->text);
			if (!cf_token_is_significant(token))
				continue;

			if (token_is(token, "{"))
				depth++;
			else if (token_is(token, "}"))
				depth--;
			else
				add_body_dep(func, &token->text);
		}
		// The closing brace may be the last token of the text, so running out of tokens here is no
		// error.
		cf_step_token_quiet(p);
		return true;
	}

	bool read_func(effect_func_decl *func)
	{
		add_type_dep(func, func->return_type, false);

		// A struct or sampler named in the signature alone must still reach the pass text, so
		// parameter types are recorded along with the body's words.
		auto kept = [this, func](effect_var_decl &var) { add_type_dep(func, var.type, true); };
		if (parse_func_params(p, func->params, free_var, kept) == PARSE_EOF)
			return false;

		if (!cf_step_token(p))
			return false;
		// A mapping that is not a name is reported and left out; the body is still read.
		if (parse_func_mapping(p, "mapping specifier", &func->mapping) == PARSE_EOF)
			return false;
		if (!at_func_body(p))
			return false;
		return read_body(func);
	}

	/* --- declarations --- */

	void read_declaration()
	{
		static const char *const specifiers[] = {"property", "const", "uniform"};
		bool given[3] = {};
		char *type = nullptr, *name = nullptr;
		if (!parse_declaration_head(p, specifiers, 3, given, &type, &name))
			return;

		// Functions and params share the same head; the "(" after the name tells them apart.
		if (cf_token_is(p, "(")) {
			// The function is still read after this error, but the error makes
			// effect_parse_declarations return false at the end.
			for (size_t i = 0; i < 3; i++)
				if (given[i])
					error(p, "'$1' keyword cannot be used with a function", specifiers[i]);

			effect_func_decl func = {};
			// The declaration takes over both strings, so keep_or_free either hands them to the
			// list or frees them with the rest.
			func.name = name;
			func.return_type = type;
			keep_or_free(read_func(&func), state->funcs, &func, free_func);
			return;
		}

		effect_param_decl param = {};
		param.type = type;
		param.name = name;
		// These indexes follow the order of the specifiers array and must change with it.
		param.is_const = given[1];
		param.is_uniform = given[2];
		// The prefix test covers the whole family of texture types, such as texture2d. It has to
		// be set before read_param, because read_value picks the string form of the default by it.
		param.is_texture = strncmp(type, "texture", 7) == 0;
		keep_or_free(read_param(&param), state->params, &param, free_param);
	}

	void read_struct()
	{
		effect_struct_decl st = {};
		keep_or_free(parse_struct(p, &st, free_var), state->structs, &st, free_struct);
	}

	/* --- sampler states --- */

	int read_sampler_item(effect_sampler_decl *sampler)
	{
		char *name = nullptr;
		int result = cf_expect_next_name(p, &name, "state name", ";");
		if (result == PARSE_SUCCESS)
			result = cf_expect_next(p, "=", ";", nullptr);
		if (result != PARSE_SUCCESS) {
			bfree(name);
			return result;
		}

		struct dstr value;
		dstr_init(&value);
		// The tokens up to the ";" are joined without the white space between them, so a value of
		// several tokens becomes one string.
		for (;;) {
			if (!cf_step_token(p)) {
				bfree(name);
				dstr_free(&value);
				return PARSE_EOF;
			}
			if (token_starts_with(p->cur_token, ';'))
				break;
			dstr_cat_strref(&value, &p->cur_token->text);
		}

		if (dstr_is_empty(&value)) {
			bfree(name);
			return PARSE_SUCCESS;
		}
		// states and values are parallel arrays, so both are pushed together and values[i] belongs
		// to states[i]. The sampler now owns both strings, which is why value is not freed.
		da_push_back(sampler->states, &name);
		da_push_back(sampler->values, &value.array);
		return PARSE_SUCCESS;
	}

	void read_sampler()
	{
		effect_sampler_decl sampler = {};
		auto read_item = [this, &sampler] { return read_sampler_item(&sampler); };
		keep_or_free(parse_sampler(p, &sampler, read_item), state->samplers, &sampler, free_sampler);
	}

	/* --- techniques --- */

	int read_pass_command(effect_pass_decl *pass)
	{
		if (!cf_step_token(p))
			return PARSE_EOF;

		// Both stages share the code below. The untyped darray does not know its element size, so
		// each call on it passes sizeof(cf_token).
		struct darray *program = nullptr;
		if (cf_token_is(p, "vertex_shader") || cf_token_is(p, "vertex_program")) {
			program = &pass->vertex_program.da;
		} else if (cf_token_is(p, "pixel_shader") || cf_token_is(p, "pixel_program")) {
			program = &pass->pixel_program.da;
		} else {
			error(p, "Syntax error");
			if (!cf_skip_to_token(p, ";", "}")) {
				error(p, "Unexpected EOF");
				return PARSE_EOF;
			}
			return PARSE_CONTINUE;
		}

		if (!cf_step_token(p))
			return PARSE_CONTINUE;
		if (!cf_token_is(p, "=")) {
			if (!cf_skip_to_token(p, ";", "}"))
				return PARSE_EOF;
			error(p, "Expected '$1'", "=");
			return PARSE_CONTINUE;
		}

		if (!cf_step_token(p))
			return PARSE_EOF;
		if (cf_token_is(p, "compile")) {
			error(p, "compile keyword not necessary", nullptr, LEX_WARNING);
			if (!cf_step_token(p))
				return PARSE_EOF;
		}

		/* A call cut short is taken back out, so every program ends in a terminator. */
		const size_t size = sizeof(cf_token);
		// Not zero when the pass names the same stage twice. The second call then sits behind the
		// first one's terminator, where pass_writer::write stops, so the first call is the one
		// written.
		size_t start = program->num;
		while (!cf_token_is(p, ";")) {
			if (cf_token_is(p, "}")) {
				error(p, "Expected '$1'", ";");
				darray_resize(size, program, start);
				return PARSE_CONTINUE;
			}
			// The token struct is copied but its text still refers to the parser's text, so the
			// program is readable until the parse state is freed.
			darray_push_back(size, program, p->cur_token);
			if (!cf_step_token(p)) {
				darray_resize(size, program, start);
				return PARSE_EOF;
			}
		}
		// The ";" is kept on purpose: pass_writer::entry writes the stored call as its return
		// statement and adds no ";" itself.
		darray_push_back(size, program, p->cur_token);
		cf_token end;
		// A cleared token has the type CFTOKEN_NONE, the end mark that the loops in
		// pass_writer::write test for.
		cf_token_clear(&end);
		darray_push_back(size, program, &end);
		return PARSE_SUCCESS;
	}

	int read_pass(effect_pass_decl *pass)
	{
		if (!cf_step_token(p))
			return PARSE_EOF;
		// The name is optional: "pass {" leaves it null, and "pass p0 {" stores "p0".
		if (!cf_token_is(p, "{")) {
			pass->name = cf_copy_token_text(p);
			if (!cf_step_token(p))
				return PARSE_EOF;
		}

		cf_token peek;
		if (!cf_peek_token(p, &peek))
			return PARSE_EOF;
		// Looking ahead instead of stepping keeps the parser on the "{" or ";" before the command,
		// because read_pass_command begins with a step of its own.
		while (!token_is(&peek, "}")) {
			int result = read_pass_command(pass);
			if (result == PARSE_EOF)
				return PARSE_EOF;
			/* A command resynchronised on the pass's closing brace ends the pass. */
			if (result == PARSE_CONTINUE && cf_token_is(p, "}"))
				return PARSE_SUCCESS;
			if (!cf_peek_token(p, &peek))
				return PARSE_EOF;
		}
		cf_step_token(p);
		return PARSE_SUCCESS;
	}

	bool read_technique_body(effect_technique_decl *tech)
	{
		if (cf_expect_next_name(p, &tech->name, "name", ";") != PARSE_SUCCESS)
			return false;
		if (!cf_step_token(p))
			return false;

		if (!cf_token_is(p, "{")) {
			if (cf_skip_to_token(p, ";", nullptr)) {
				error(p, "Expected '$1'", "{");
				cf_step_token_quiet(p);
			} else {
				error(p, "Expected '$1'", ";");
			}
			return false;
		}

		if (!cf_step_token(p))
			return false;
		while (!cf_token_is(p, "}")) {
			if (!cf_token_is(p, "pass")) {
				if (!cf_skip_to_token(p, "}", nullptr))
					return false;
				break;
			}

			effect_pass_decl pass = {};
			if (read_pass(&pass) == PARSE_EOF) {
				// This pass is not in the list yet, so it is freed here. Passes already added are
				// freed with the technique by keep_or_free.
				free_pass(&pass);
				return false;
			}
			da_push_back(tech->passes, &pass);
			// read_pass stops on the pass's own "}". Without this step the loop would take it for
			// the end of the technique.
			if (!cf_step_token(p))
				return false;
		}

		cf_step_token_quiet(p);
		return true;
	}

	void read_technique()
	{
		effect_technique_decl tech = {};
		keep_or_free(read_technique_body(&tech), state->techniques, &tech, free_technique);
	}

	void read()
	{
		read_declarations(
			p, [this] { read_struct(); }, [this] { read_sampler(); },
			[this] {
				// Tested before read_declaration, which would take "technique" for a type name.
				if (cf_token_is(p, "technique"))
					read_technique();
				else
					read_declaration();
			});
	}
};

/* ------------------------------------------------------------------------- */
/* Pass text */

const char *kind_word(int32_t kind)
{
	// The numbers are those that parse_func_param assigns to its qualifiers. "in" and no qualifier
	// are both 0 and are written without a word, since "in" is the default. The trailing space
	// separates the word from the type.
	switch (kind) {
	case 1:
		return "inout ";
	case 2:
		return "out ";
	case 3:
		return "uniform ";
	default:
		return "";
	}
}

struct pass_writer {
	effect_parse_state *state;
	struct dstr *text;
	// Receives a char pointer for each uniform written. The strings are copies, so the caller has
	// to free them.
	struct darray *used;

	void param(effect_param_decl *param)
	{
		// A null comes from a lookup that found nothing and is skipped like a param already
		// written.
		if (!param || param->written)
			return;
		// const is tested first, so a param declared both const and uniform is written as const
		// and not listed in used.
		if (param->is_const) {
			dstr_cat(text, "const ");
		} else if (param->is_uniform) {
			dstr_cat(text, "uniform ");
			char *name = bstrdup(param->name);
			darray_push_back(sizeof(char *), used, &name);
		}
		dstr_cat(text, param->type);
		dstr_cat(text, " ");
		dstr_cat(text, param->name);
		// Zero means the param is not an array; a count of 4 gives "float4 c[4];". Default values
		// are not written into the text.
		if (param->array_count)
			dstr_catf(text, "[%u]", param->array_count);
		dstr_cat(text, ";\n");
		param->written = true;
	}

	void sampler(effect_sampler_decl *sampler)
	{
		if (sampler && !sampler->written) {
			dstr_cat(text, "sampler_state ");
			dstr_cat(text, sampler->name);
			dstr_cat(text, " {");
			for (size_t i = 0; i < sampler->states.num && i < sampler->values.num; i++) {
				dstr_cat(text, "\n\t");
				dstr_cat(text, sampler->states.array[i]);
				dstr_cat(text, " = ");
				dstr_cat(text, sampler->values.array[i]);
				dstr_cat(text, ";\n");
			}
			dstr_cat(text, "\n};\n");
			sampler->written = true;
		}
		dstr_cat(text, "\n");
	}

	void var(const effect_var_decl *var)
	{
		dstr_cat(text, kind_word(var->kind));
		dstr_cat(text, var->type);
		dstr_cat(text, " ");
		dstr_cat(text, var->name);
		if (var->mapping) {
			dstr_cat(text, " : ");
			dstr_cat(text, var->mapping);
		}
	}

	void structure(effect_struct_decl *st)
	{
		if (!st || st->written)
			return;
		dstr_cat(text, "struct ");
		dstr_cat(text, st->name);
		dstr_cat(text, " {");
		for (size_t i = 0; i < st->members.num; i++) {
			dstr_cat(text, "\n\t");
			var(st->members.array + i);
			dstr_cat(text, ";");
		}
		dstr_cat(text, "\n};\n\n");
		st->written = true;
	}

	void function(effect_func_decl *func)
	{
		// Set before the dependencies are walked, so a function reached again on the way is not
		// written twice.
		func->written = true;

		for (size_t i = 0; i < func->param_deps.num; i++)
			param(find_named(state->params, func->param_deps.array[i]));
		if (func->param_deps.num)
			dstr_cat(text, "\n\n");

		for (size_t i = 0; i < func->sampler_deps.num; i++)
			sampler(find_named(state->samplers, func->sampler_deps.array[i]));

		for (size_t i = 0; i < func->struct_deps.num; i++)
			structure(find_named(state->structs, func->struct_deps.array[i]));

		// Called functions are written in full before their caller. If A calls B and C, and both
		// call D, the order is D, B, C, A: D is written on the way to B and found marked on the
		// way to C.
		for (size_t i = 0; i < func->func_deps.num; i++) {
			effect_func_decl *called = find_named(state->funcs, func->func_deps.array[i]);
			if (!called || called->written)
				continue;
			function(called);
			dstr_cat(text, "\n\n");
		}

		dstr_cat(text, func->return_type);
		dstr_cat(text, " ");
		dstr_cat(text, func->name);
		dstr_cat(text, "(");
		for (size_t i = 0; i < func->params.num; i++) {
			if (i)
				dstr_cat(text, ", ");
			var(func->params.array + i);
		}
		// The return mapping is left out here because entry puts it on main, the function the
		// shader starts in.
		dstr_cat(text, ")\n");
		dstr_cat_dstr(text, &func->contents);
		dstr_cat(text, "\n");
	}

	// A struct is judged by its first member: when that one has a mapping, the whole struct counts
	// as shader input.
	bool is_mapped(const effect_var_decl *var) const
	{
		if (var->mapping)
			return true;
		const effect_struct_decl *st = find_named(state->structs, var->type);
		return st && st->members.num && st->members.array[0].mapping;
	}

	// Builds main around the call. For float4 PS(VertData v_in, float a) and the call PS(v_in,
	// 0.5); main takes just VertData v_in, if its first member is mapped, and returns
	// PS(v_in,0.5);. An unmapped parameter gets its value from the call, while a mapped one must
	// appear in the call under the name the function gives it.
	void entry(const effect_func_decl *func, const struct dstr *call)
	{
		dstr_cat(text, "\n");
		dstr_cat(text, func->return_type);
		dstr_cat(text, " main(");
		bool first = true;
		for (size_t i = 0; i < func->params.num; i++) {
			const effect_var_decl *var = func->params.array + i;
			if (!is_mapped(var))
				continue;
			if (!first)
				dstr_cat(text, ", ");
			first = false;
			dstr_cat(text, var->type);
			dstr_cat(text, " ");
			dstr_cat(text, var->name);
			if (var->mapping) {
				dstr_cat(text, " : ");
				dstr_cat(text, var->mapping);
			}
		}
		dstr_cat(text, ")");
		if (func->mapping) {
			dstr_cat(text, " : ");
			dstr_cat(text, func->mapping);
		}
		dstr_cat(text, "\n{\n\treturn ");
		dstr_cat_dstr(text, call);
		dstr_cat(text, "\n}\n");
	}

	// Each program becomes a separate text with its own copy of the declarations. A mark left set
	// would drop a shared struct or param from the next one.
	void clear_marks()
	{
		for (size_t i = 0; i < state->params.num; i++)
			state->params.array[i].written = false;
		for (size_t i = 0; i < state->structs.num; i++)
			state->structs.array[i].written = false;
		for (size_t i = 0; i < state->funcs.num; i++)
			state->funcs.array[i].written = false;
		for (size_t i = 0; i < state->samplers.num; i++)
			state->samplers.array[i].written = false;
	}

	void write(const cf_token *program)
	{
		while (program->type != CFTOKEN_NONE && is_space_token(program))
			program++;
		// An empty program or NULL means no shader for the stage, and text stays as it was.
		// Nothing has been marked yet, so clear_marks is not needed.
		if (program->type == CFTOKEN_NONE || token_is(program, "NULL"))
			return;

		struct dstr call;
		dstr_init(&call);
		// A param passed directly in the call, such as image in PS(v_in, image); may appear in no
		// function body, so it is written from here. The same loop joins the tokens into the call
		// text for main.
		for (const cf_token *token = program; token->type != CFTOKEN_NONE; token++) {
			if (effect_param_decl *decl = find_named(state->params, &token->text))
				param(decl);
			dstr_cat_strref(&call, &token->text);
		}

		// The first token of the program names the shader function. When it matches none, no
		// function and no main are written.
		if (effect_func_decl *func = find_named(state->funcs, &program->text)) {
			function(func);
			entry(func, &call);
		}
		dstr_free(&call);
		clear_marks();
	}
};

} // namespace

KIV_C_BEGIN

void effect_parse_state_init(struct effect_parse_state *state)
{
	// Initialising zeroes the whole state, so one that was already filled must go through
	// effect_parse_state_free first or its lists are lost.
	if (kiv_ptr_valid(state, "effect_parse_state_init"))
		parse_tree_init(state);
}

void effect_parse_state_free(struct effect_parse_state *state)
{
	if (!kiv_ptr_valid(state, "effect_parse_state_free"))
		return;

	free_each(state->params, free_param);
	free_each(state->structs, free_struct);
	free_each(state->funcs, free_func);
	free_each(state->samplers, free_sampler);
	free_each(state->techniques, free_technique);

	parser_free(&state->cfp);
	// Freed after the parser, whose definition borrows this string.
	bfree(state->preprocessor_name);
	state->preprocessor_name = nullptr;
}

bool effect_parse_declarations(struct effect_parse_state *state, const char *text, const char *file,
			       const char *preprocessor_name)
{
	if (!kiv_ptr_valid(state, "effect_parse_declarations") || !kiv_ptr_valid(text, "effect_parse_declarations"))
		return false;

	cf_parser *p = &state->cfp;
	if (preprocessor_name && *preprocessor_name) {
		bfree(state->preprocessor_name);
		state->preprocessor_name = bstrdup(preprocessor_name);

		// Works like a #define with an empty body: the single cleared token ends the definition at
		// once. Effect text can then test the name with #ifdef.
		struct cf_def def;
		cf_def_init(&def);
		def.name.type = CFTOKEN_NAME;
		// The strref does not copy, so the name is kept in state for as long as the preprocessor
		// may read it.
		strref_set(&def.name.text, state->preprocessor_name, strlen(state->preprocessor_name));
		strref_copy(&def.name.raw_text, &def.name.text);
		cf_token end;
		cf_token_clear(&end);
		cf_def_addtoken(&def, &end);
		cf_preprocessor_add_def(&p->pp, &def);
	}

	// Comes after the definition is added, because parser_start already runs the preprocessor over
	// the text.
	if (!parser_start(p, text, file))
		return false;

	effect_reader reader{state, p};
	reader.read();
	// Reading carries on after most errors to report more of them, so the result comes from the
	// error list. Warnings, such as a repeated keyword, do not fail the parse.
	return !error_data_has_errors(&p->error_list);
}

struct effect_param_decl *effect_parse_find_param(const struct effect_parse_state *state, const char *name)
{
	// A null state or name gives null. The result points into the list and is valid until the list
	// grows or is freed; the same holds for the three lookups below.
	return state ? find_named(state->params, name) : nullptr;
}

struct effect_struct_decl *effect_parse_find_struct(const struct effect_parse_state *state, const char *name)
{
	return state ? find_named(state->structs, name) : nullptr;
}

struct effect_func_decl *effect_parse_find_func(const struct effect_parse_state *state, const char *name)
{
	return state ? find_named(state->funcs, name) : nullptr;
}

struct effect_sampler_decl *effect_parse_find_sampler(const struct effect_parse_state *state, const char *name)
{
	return state ? find_named(state->samplers, name) : nullptr;
}

void effect_write_pass_text(struct effect_parse_state *state, const struct cf_token *program, struct dstr *text,
			    struct darray *used_uniforms)
{
	// A null program is ignored without a report, unlike the other pointers. Output is appended to
	// text and used_uniforms, which are not emptied first, and used_uniforms must hold char
	// pointers.
	if (!kiv_ptr_valid(state, "effect_write_pass_text") || !kiv_ptr_valid(text, "effect_write_pass_text") ||
	    !kiv_ptr_valid(used_uniforms, "effect_write_pass_text") || !program)
		return;
	pass_writer writer{state, text, used_uniforms};
	writer.write(program);
}

KIV_C_END
