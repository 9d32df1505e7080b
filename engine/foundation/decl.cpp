/*
 * Turns the text of a declaration into a name and a list of typed parameters. The text is lexed
 * and preprocessed into tokens, then decl_parser walks one cursor over them: return type, name,
 * parameter list. Problems go into a shared error list while parsing carries on where it can, so
 * one run may report several. Success needs both a parameter list that was reached and no recorded
 * errors; otherwise the partly filled record is freed. Names stored in the record are copies it
 * owns.
 */
#include "foundation/decl.h"

#include <string.h>

#include "foundation/base.h"
#include "foundation/cf-lexer.h"
#include "foundation/cf-parser.h"

namespace {

// Holds "return" besides the type words because a non-void result is appended as a parameter of
// that name, which a declared one would clash with.
const char *const reserved_names[] = {"int", "float", "bool", "ptr", "string", "void", "return"};

struct type_word {
	const char *word;
	enum call_param_type type;
};

constexpr type_word type_words[] = {
	{"void", PARAM_TYPE_VOID}, {"int", PARAM_TYPE_INT}, {"float", PARAM_TYPE_FLOAT},
	{"bool", PARAM_TYPE_BOOL}, {"ptr", PARAM_TYPE_PTR}, {"string", PARAM_TYPE_STRING},
};

inline bool token_is(const cf_token *token, const char *str)
{
	return strref_cmp(&token->text, str) == 0;
}

inline bool is_insignificant(const cf_token *token)
{
	return token->type == CFTOKEN_SPACETAB || token->type == CFTOKEN_NEWLINE;
}

/* The type a word names; void only when allowed. False for any other word. */
bool lookup_type(const cf_token *token, bool allow_void, enum call_param_type *type)
{
	for (const type_word &t : type_words) {
		// Void is passed over for parameters, so "void x" in a list fails as an unknown type.
		if (t.type == PARAM_TYPE_VOID && !allow_void)
			continue;
		if (token_is(token, t.word)) {
			*type = t.type;
			return true;
		}
	}
	return false;
}

bool is_reserved_name(const char *name)
{
	for (const char *reserved : reserved_names)
		if (strcmp(name, reserved) == 0)
			return true;
	return false;
}

/* How parsing one parameter ended. */
enum class param_end { normal, skipped, eof };

// The cursor must start inside a token array closed by a CFTOKEN_NONE token; advance and peek rely
// on that token to stop.
struct decl_parser {
	cf_parser p;

	cf_token *cur() const { return p.cur_token; }
	bool at_end() const { return p.cur_token->type == CFTOKEN_NONE; }

	void error(const char *msg, const char *word = nullptr)
	{
		cf_adderror(&p, msg, LEX_ERROR, word, nullptr, nullptr);
	}

	/* Moves to the next token that is neither a space nor a newline; false at the end. */
	bool advance()
	{
		// The end token is never stepped over, so calling this again at the end is harmless and
		// returns false again.
		if (!at_end() && !is_insignificant(p.cur_token))
			p.cur_token++;
		while (is_insignificant(p.cur_token))
			p.cur_token++;
		return !at_end();
	}

	/* The token advance would move to. */
	const cf_token *peek() const
	{
		const cf_token *token = p.cur_token;
		if (token->type != CFTOKEN_NONE && !is_insignificant(token))
			token++;
		while (is_insignificant(token))
			token++;
		return token;
	}

	/* Advances until the current token is word1 (or word2), passing brace groups whole;
	 * false when the end comes first. */
	bool skip_to(const char *word1, const char *word2 = nullptr)
	{
		// Moves first, so the token the cursor starts on is not compared with either word.
		if (!advance())
			return false;
		for (;;) {
			cf_token *token = p.cur_token;
			if (token_is(token, word1) || (word2 && token_is(token, word2)))
				return true;

			// Passing the group whole keeps a comma inside "{a, b}" from being taken for the one
			// between parameters.
			if (token->type == CFTOKEN_OTHER && *token->text.array == '{') {
				if (!cf_pass_pair(&p, '{', '}'))
					return false;
				/* Already past the group: look at what follows without skipping it. */
				while (is_insignificant(p.cur_token))
					p.cur_token++;
				if (at_end())
					return false;
				continue;
			}

			if (!advance())
				return false;
		}
	}

	/* Requires a name after a specifier or at the start of a parameter. */
	param_end require_name_or_skip(const char *expected)
	{
		if (cur()->type == CFTOKEN_NAME)
			return param_end::normal;
		error("Expected '$1'", expected);
		if (!skip_to(",")) {
			error("Unexpected EOF");
			return param_end::eof;
		}
		return param_end::skipped;
	}

	// Starts on the "(" or "," before the parameter. A normal end leaves the cursor on the
	// parameter's name; a skipped one has already moved it on to a delimiter, or to the end of the
	// text if none was found.
	param_end parse_param(struct decl_info *decl)
	{
		if (!advance()) {
			error("Unexpected EOF");
			return param_end::eof;
		}
		param_end end = require_name_or_skip("type or storage specifier");
		if (end != param_end::normal)
			return end;

		uint32_t flags = 0;
		for (;;) {
			uint32_t flag;
			const char *word;
			if (token_is(cur(), "in")) {
				flag = CALL_PARAM_IN;
				word = "in";
			} else if (token_is(cur(), "out")) {
				flag = CALL_PARAM_OUT;
				word = "out";
			} else {
				break;
			}
			// Repeating a specifier is an error, but "in out" is accepted and sets both flags.
			if (flags & flag)
				error("'$1' specifier already exists", word);
			flags |= flag;

			if (!advance()) {
				error("Unexpected EOF");
				return param_end::eof;
			}
			end = require_name_or_skip("type or storage specifier");
			if (end != param_end::normal)
				return end;
		}
		// A bare "int x" counts as an input.
		if (!flags)
			flags = CALL_PARAM_IN;

		enum call_param_type type;
		if (!lookup_type(cur(), false, &type)) {
			error("Expected '$1'", "type");
			skip_to(",", ")");
			return param_end::skipped;
		}

		if (!advance()) {
			error("Unexpected EOF");
			return param_end::eof;
		}
		end = require_name_or_skip("parameter name");
		if (end != param_end::normal)
			return end;

		// The copy is pushed even when the name proves to be a duplicate or reserved, so decl owns
		// it and decl_info_free releases it on failure.
		char *name = bstrdup_n(cur()->text.array, cur()->text.len);
		for (size_t i = 0; i < decl->params.num; i++) {
			if (strcmp(decl->params.array[i].name, name) == 0) {
				error("'$1' already exists", name);
				break;
			}
		}
		if (is_reserved_name(name))
			error("'$1' is a reserved name", name);

		struct decl_param param = {name, type, flags};
		da_push_back(decl->params, &param);
		return param_end::normal;
	}

	/* Parses the parameter list, starting on its "(". */
	void parse_params(struct decl_info *decl)
	{
		// Only looks ahead, because parse_param makes the step off the "(" itself.
		const cf_token *next = peek();
		if (next->type == CFTOKEN_NONE) {
			error("Unexpected EOF");
			return;
		}

		if (next->type == CFTOKEN_NAME) {
			// Each turn begins with the cursor on the "(" or on a ",".
			for (;;) {
				param_end end = parse_param(decl);
				if (end == param_end::eof)
					return;
				// After a skip the cursor is already on the delimiter, and another step would lose
				// it.
				if (end != param_end::skipped && !advance()) {
					error("Unexpected EOF");
					return;
				}
				if (token_is(cur(), ")"))
					return;

				if (!token_is(cur(), ",")) {
					if (!skip_to(","))
						return;
					error("Expected '$1'", ",");
				}
				next = peek();
				if (next->type == CFTOKEN_NONE) {
					error("Unexpected EOF");
					return;
				}
				if (next->type != CFTOKEN_NAME)
					break;
			}
		}

		// For an empty list such as "f()" the cursor is still on the "(", so one step has to land
		// on the ")".
		if (!token_is(cur(), ")")) {
			if (!advance())
				error("Unexpected EOF");
			else if (!token_is(cur(), ")"))
				error("Expected '$1'", ")");
		}
	}

	/* Returns true when the parameter list was reached. */
	bool parse(struct decl_info *decl, enum call_param_type *ret_type)
	{
		/* Leading blank space does not make a declaration invalid. */
		while (is_insignificant(p.cur_token))
			p.cur_token++;

		// On failure ret_type keeps the caller's value, and parsing goes on to find further
		// problems.
		if (cur()->type != CFTOKEN_NAME || !lookup_type(cur(), true, ret_type))
			error("Expected '$1'", "return type");

		if (!advance()) {
			error("Unexpected EOF");
			return false;
		}

		if (cur()->type != CFTOKEN_NAME) {
			error("Expected '$1'", "function name");
			if (!skip_to("(")) {
				error("Unexpected EOF");
				return false;
			}
		} else {
			decl->name = bstrdup_n(cur()->text.array, cur()->text.len);
			if (is_reserved_name(decl->name))
				error("'$1' is a reserved name", decl->name);
		}

		if (!advance()) {
			error("Unexpected EOF");
			return false;
		}

		if (!token_is(cur(), "(")) {
			if (!skip_to("("))
				return false;
			error("Expected '$1'", "(");
		}

		parse_params(decl);
		return true;
	}
};

} // namespace

KIV_C_BEGIN

bool parse_decl_string(struct decl_info *decl, const char *decl_string)
{
	if (!kiv_ptr_valid(decl, "parse_decl_string"))
		return false;

	decl_parser parser;
	cf_lexer_init(&parser.p.lex);
	cf_preprocessor_init(&parser.p.pp);
	error_data_init(&parser.p.error_list);
	parser.p.cur_token = NULL;

	decl->decl_string = decl_string;

	bool valid = false;
	enum call_param_type ret_type = PARAM_TYPE_VOID;
	if (cf_lexer_lex(&parser.p.lex, decl_string, "declaration") &&
	    cf_preprocess(&parser.p.pp, &parser.p.lex, &parser.p.error_list)) {
		// The cursor points into the preprocessor's array, which must therefore stay allocated
		// until parsing is done.
		parser.p.cur_token = parser.p.pp.tokens.array;
		// Parse returns true even after, say, a duplicate parameter name, so the error list has to
		// be consulted as well.
		valid = parser.parse(decl, &ret_type) && !error_data_has_errors(&parser.p.error_list);
	}

	// For example, "int add(int a, int b)" yields a, b and then "return" with type int and the out
	// flag.
	if (valid && ret_type != PARAM_TYPE_VOID) {
		struct decl_param ret = {bstrdup("return"), ret_type, CALL_PARAM_OUT};
		da_push_back(decl->params, &ret);
	}
	if (!valid)
		decl_info_free(decl);

	if (parser.p.error_list.errors.num) {
		char *errors = error_data_buildstring(&parser.p.error_list);
		// Uses the argument rather than decl->decl_string, which decl_info_free has reset to null
		// after a failure.
		blog(LOG_WARNING, "Errors/warnings for '%s':\n\n%s", decl_string ? decl_string : "", errors);
		bfree(errors);
	}

	error_data_free(&parser.p.error_list);
	cf_preprocessor_free(&parser.p.pp);
	cf_lexer_free(&parser.p.lex);
	return valid;
}

KIV_C_END
