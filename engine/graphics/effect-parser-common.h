#pragma once
// Pieces of the effect language's grammar that the effect parser and the shader parser
// share: numeric default values, struct members and function parameter lists. Internal to
// the core library.

#include <string.h>

#include "foundation/bmem.h"
#include "foundation/cf-parser.h"
#include "foundation/darray.h"

namespace effect_grammar {

inline bool token_is(const cf_token *token, const char *str)
{
	return strref_cmp(&token->text, str) == 0;
}

inline bool token_starts_with(const cf_token *token, char ch)
{
	return token->text.len && *token->text.array == ch;
}

inline bool is_space_token(const cf_token *token)
{
	if (!token->text.len)
		return false;
	char ch = *token->text.array;
	return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n';
}

inline void error(cf_parser *p, const char *msg, const char *s1 = nullptr, int level = LEX_ERROR)
{
	cf_adderror(p, msg, level, s1, nullptr, nullptr);
}

/* Moves from wherever cf_pass_pair left the parser to the next significant token without
 * stepping over a significant one. */
inline void to_significant(cf_parser *p)
{
	while (p->cur_token->type != CFTOKEN_NONE && !cf_token_is_significant(p->cur_token))
		p->cur_token++;
}

/* Reads an optionally negated number after a step and appends it as one 4-byte item. */
int parse_number(cf_parser *p, bool is_int, struct darray *out);

/* A braced list of rows x columns numbers for a vector or matrix type, the digits read at
 * type[digits] (and type[digits + 2] after an "x"). Leaves the parser on the "}". */
int parse_number_list(cf_parser *p, const char *type, size_t digits, bool is_int, struct darray *out);

/* One function parameter, from the "(" or "," before it. */
template <class Var> int parse_func_param(cf_parser *p, Var *var)
{
	if (!cf_step_token(p))
		return PARSE_EOF;

	static const struct {
		const char *word;
		int32_t kind;
	} qualifiers[] = {{"in", 0}, {"inout", 1}, {"out", 2}, {"uniform", 3}};
	for (const auto &q : qualifiers) {
		if (cf_token_is(p, q.word)) {
			var->kind = q.kind;
			if (!cf_step_token(p))
				return PARSE_EOF;
			break;
		}
	}

	int result = cf_expect_kind(p, CFTOKEN_NAME, "type", ")");
	if (result != PARSE_SUCCESS)
		return result;
	var->type = cf_copy_token_text(p);

	result = cf_expect_next_name(p, &var->name, "name", ")");
	if (result != PARSE_SUCCESS)
		return result;
	if (!cf_step_token(p))
		return PARSE_EOF;

	if (cf_token_is(p, ":")) {
		result = cf_expect_next_name(p, &var->mapping, "mapping specifier", ")");
		if (result != PARSE_SUCCESS)
			return result;
		if (!cf_step_token(p))
			return PARSE_EOF;
	}
	return PARSE_SUCCESS;
}

/* The parameter list of a function, the parser on its "(" and left on its ")". Each kept
 * parameter is appended to params and handed to kept(var). PARSE_EOF drops the function. */
template <class Vars, class FreeVar, class Kept>
int parse_func_params(cf_parser *p, Vars &params, FreeVar free_var, Kept kept)
{
	cf_token peek;
	if (!cf_peek_token(p, &peek))
		return PARSE_EOF;
	if (token_starts_with(&peek, ')')) {
		cf_step_token(p);
		return PARSE_SUCCESS;
	}

	while (!cf_token_is(p, ")")) {
		if (!cf_token_is(p, "(") && !cf_token_is(p, ","))
			error(p, "Syntax error");

		auto *var = da_push_back_new(params);
		int result = parse_func_param(p, var);
		if (result == PARSE_SUCCESS) {
			kept(*var);
			continue;
		}
		free_var(var);
		da_pop_back(params);
		if (result == PARSE_EOF)
			return PARSE_EOF;
		/* Resynchronised at the ")": the error is listed, the function goes on. */
		break;
	}
	return PARSE_SUCCESS;
}

/* One struct member; the parser is on the "{" or on the ";" before it. */
template <class Var> int parse_struct_member(cf_parser *p, Var *var)
{
	if (!cf_step_token(p))
		return PARSE_EOF;
	if (cf_token_is(p, ";"))
		return PARSE_CONTINUE;
	if (cf_token_is(p, "}"))
		return PARSE_BREAK;

	int result = cf_expect_kind(p, CFTOKEN_NAME, "type name", ";");
	if (result != PARSE_SUCCESS)
		return result;
	var->type = cf_copy_token_text(p);

	if (!cf_step_token(p))
		return PARSE_EOF;
	if (cf_token_is(p, ";"))
		return PARSE_UNEXPECTED_CONTINUE;
	if (cf_token_is(p, "}"))
		return PARSE_UNEXPECTED_BREAK;

	result = cf_expect_kind(p, CFTOKEN_NAME, "variable name", ";");
	if (result != PARSE_SUCCESS)
		return result;
	var->name = cf_copy_token_text(p);
	if (!cf_step_token(p))
		return PARSE_EOF;

	if (cf_token_is(p, ":")) {
		if (!cf_step_token(p))
			return PARSE_EOF;
		if (cf_token_is(p, ";"))
			return PARSE_UNEXPECTED_CONTINUE;
		if (cf_token_is(p, "}"))
			return PARSE_UNEXPECTED_BREAK;
		result = cf_expect_kind(p, CFTOKEN_NAME, "mapping name", ";");
		if (result != PARSE_SUCCESS)
			return result;
		var->mapping = cf_copy_token_text(p);
		if (!cf_step_token(p))
			return PARSE_EOF;
	}

	if (cf_token_is(p, ";"))
		return PARSE_SUCCESS;
	if (!cf_skip_to_token(p, ";", "}")) {
		error(p, "Unexpected EOF");
		return PARSE_EOF;
	}
	/* Landing on the closing brace ends the member list (a bad last member), so the
	 * declarations that follow the struct are not read as its members. */
	return cf_token_is(p, "}") ? PARSE_UNEXPECTED_BREAK : PARSE_CONTINUE;
}

/* A struct from its "struct" keyword; false when it is dropped. The parser is left on the
 * closing ";" (or where reading stopped). */
template <class Struct, class FreeVar> bool parse_struct(cf_parser *p, Struct *st, FreeVar free_var)
{
	if (cf_expect_next_name(p, &st->name, "name", ";") != PARSE_SUCCESS)
		return false;
	if (cf_expect_next(p, "{", ";", nullptr) != PARSE_SUCCESS)
		return false;

	for (;;) {
		auto *var = da_push_back_new(st->members);
		int result = parse_struct_member(p, var);
		if (result == PARSE_SUCCESS)
			continue;

		free_var(var);
		da_pop_back(st->members);
		if (result == PARSE_EOF)
			return false;
		if (result == PARSE_UNEXPECTED_CONTINUE || result == PARSE_UNEXPECTED_BREAK)
			error(p, "Syntax error");
		if (result == PARSE_BREAK || result == PARSE_UNEXPECTED_BREAK)
			break;
	}

	return cf_expect_next(p, ";", nullptr, nullptr) == PARSE_SUCCESS;
}

/* The outer loop of both parsers: skips ";" and white space, reports a braced block as
 * "Unexpected code segment" and hands every other token to read_construct, which leaves
 * the parser where reading goes on. */
template <class ReadConstruct> void read_top_level(cf_parser *p, ReadConstruct read_construct)
{
	while (p->cur_token && p->cur_token->type != CFTOKEN_NONE) {
		const cf_token *before = p->cur_token;
		if (cf_token_is(p, ";") || is_space_token(p->cur_token)) {
			p->cur_token++;
			continue;
		}

		if (cf_token_is(p, "{")) {
			error(p, "Unexpected code segment");
			cf_pass_pair(p, '{', '}');
		} else {
			read_construct();
		}

		/* Every construct moves on; this keeps a malformed text from stalling. */
		if (p->cur_token == before)
			p->cur_token++;
	}
}

/* A sampler state block from its keyword; read_item reads one "state = value;" item. False
 * when the block is dropped; the parser is left on its closing ";". */
template <class Sampler, class ReadItem> bool parse_sampler(cf_parser *p, Sampler *sampler, ReadItem read_item)
{
	if (cf_expect_next_name(p, &sampler->name, "name", ";") != PARSE_SUCCESS)
		return false;
	if (cf_expect_next(p, "{", ";", nullptr) != PARSE_SUCCESS)
		return false;

	cf_token peek;
	if (!cf_peek_token(p, &peek))
		return false;
	while (!token_is(&peek, "}")) {
		if (read_item() == PARSE_EOF)
			return false;
		if (!cf_peek_token(p, &peek))
			return false;
	}

	if (cf_expect_next(p, "}", ";", nullptr) != PARSE_SUCCESS)
		return false;
	return cf_expect_next(p, ";", nullptr, nullptr) == PARSE_SUCCESS;
}

/* The start of a declaration: specifiers (any order; a repeat is warned about), then the
 * type and the name, leaving the parser on the token after the name. given[i] is set for
 * each specifiers[i] met. False when the declaration is dropped. */
bool parse_declaration_head(cf_parser *p, const char *const *specifiers, size_t count, bool *given, char **type,
			    char **name);

/* Frees a sampler declaration's name and its state and value strings. */
template <class Sampler> void free_sampler_decl(Sampler *sampler)
{
	bfree(sampler->name);
	for (size_t i = 0; i < sampler->states.num; i++)
		bfree(sampler->states.array[i]);
	for (size_t i = 0; i < sampler->values.num; i++)
		bfree(sampler->values.array[i]);
	da_free(sampler->states);
	da_free(sampler->values);
}

/* Adds a declaration to its list when it was parsed, or frees it when parsing dropped it. */
template <class List, class Decl, class FreeDecl>
void keep_or_free(bool parsed, List &list, Decl *decl, FreeDecl free_decl)
{
	if (parsed)
		da_push_back(list, decl);
	else
		free_decl(decl);
}

/* Frees each declaration of a list, then the list. */
template <class List, class FreeDecl> void free_each(List &list, FreeDecl free_decl)
{
	for (size_t i = 0; i < list.num; i++)
		free_decl(list.array + i);
	da_free(list);
}

/* A parser's lexer, preprocessor and error list: set up empty, and freed again. */
void parser_init(cf_parser *p);
void parser_free(cf_parser *p);

/* Empties a parse tree (or state) and sets up its parser. */
template <class Tree> void parse_tree_init(Tree *tree)
{
	memset(tree, 0, sizeof(*tree));
	parser_init(&tree->cfp);
}

/* Lexes and preprocesses text and puts the parser on its first token; false when the text
 * cannot be read. */
bool parser_start(cf_parser *p, const char *text, const char *file);

/* An array count "[N]" with the parser on "[", leaving it on the token after "]"; false when
 * the declaration is dropped. */
bool parse_array_count(cf_parser *p, long *count);

/* A function's optional ": mapping" after its parameter list, leaving the parser on the
 * token after it; the mapping name is copied into *mapping. */
int parse_func_mapping(cf_parser *p, const char *description, char **mapping);

/* Whether the parser stands on the "{" of a function body; an error when not. */
bool at_func_body(cf_parser *p);

/* An optional array count "[N]" after a declaration's name, into *array_count; false when
 * the declaration is dropped. */
template <class Count> bool parse_array_suffix(cf_parser *p, Count *array_count)
{
	if (!cf_token_is(p, "["))
		return true;
	long count = 0;
	if (!parse_array_count(p, &count))
		return false;
	*array_count = (Count)count;
	return true;
}

/* Reads the top-level constructs: struct and sampler_state blocks through read_struct and
 * read_sampler, anything else through read_other. */
template <class ReadStruct, class ReadSampler, class ReadOther>
void read_declarations(cf_parser *p, ReadStruct read_struct, ReadSampler read_sampler, ReadOther read_other)
{
	read_top_level(p, [&] {
		if (cf_token_is(p, "struct"))
			read_struct();
		else if (cf_token_is(p, "sampler_state"))
			read_sampler();
		else
			read_other();
	});
}

} // namespace effect_grammar
