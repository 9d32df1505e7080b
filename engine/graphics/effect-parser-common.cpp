/*
 * Turns single grammar pieces, such as numbers, declaration heads, array counts and function
 * mappings, into values or allocated strings while moving the shared cf_parser forward. The int
 * results tell the caller how to go on: PARSE_SUCCESS after a full match, PARSE_CONTINUE after a
 * listed error and a skip ahead, PARSE_EOF when the tokens ran out. A parser goes through
 * parser_init, parser_start, the readers and parser_free, in that order. Preprocessor definitions
 * must be added before parser_start, which runs the preprocessor.
 */
#include "graphics/effect-parser-common.h"

#include <stdlib.h>

#include "foundation/lexer.h"
#include "foundation/os-text.h"

namespace effect_grammar {

// The sign is a token of its own, so it is consumed first and applied after the conversion.
int parse_number(cf_parser *p, bool is_int, struct darray *out)
{
	if (!cf_step_token(p))
		return PARSE_EOF;

	bool negate = false;
	if (cf_token_is(p, "-")) {
		negate = true;
		if (!cf_step_token_quiet(p))
			return PARSE_EOF;
	}

	int result = cf_expect_kind(p, CFTOKEN_NUM, "numeric value", ";");
	if (result != PARSE_SUCCESS)
		return result;

	char *text = cf_copy_token_text(p);
	if (is_int) {
		int32_t value = (int32_t)strtol(text, nullptr, 10);
		// Negating through uint32_t wraps instead of overflowing for INT32_MIN, whose negative
		// does not fit in int32_t.
		if (negate)
			value = (int32_t)(0u - (uint32_t)value);
		darray_push_back_array(1, out, &value, sizeof(value));
	} else {
		float value = (float)os_strtod(text);
		if (negate)
			value = -value;
		darray_push_back_array(1, out, &value, sizeof(value));
	}
	bfree(text);
	return PARSE_SUCCESS;
}

static int dimension(cf_parser *p, char digit, const char *message)
{
	if (digit < '1' || digit > '4')
		error(p, message);
	/* Reading goes on with what was written; the error already fails the parse. */
	return digit >= '0' && digit <= '9' ? digit - '0' : 0;
}

// For "float4x4" digits is 5: rows come from type[5], columns from type[7], and 16 numbers are
// read. "float3" keeps one column and reads 3. Numbers appended before a failure stay in out, so
// the caller has to discard them.
int parse_number_list(cf_parser *p, const char *type, size_t digits, bool is_int, struct darray *out)
{
	int rows = dimension(p, type[digits], "Invalid row count");
	int columns = 1;
	if (type[digits] && type[digits + 1] == 'x')
		columns = dimension(p, type[digits + 2], "Invalid column count");
	int count = rows * columns;

	int result = cf_expect_next(p, "{", ";", nullptr);
	if (result != PARSE_SUCCESS)
		return result;

	for (int i = 0; i < count; i++) {
		result = parse_number(p, is_int, out);
		if (result != PARSE_SUCCESS)
			return result;
		if (!cf_step_token(p))
			return PARSE_EOF;

		// A list of 3 needs "," after the first two numbers and "}" after the third, so a wrong
		// count is an error.
		const char *expected = i + 1 < count ? "," : "}";
		if (!cf_token_is(p, expected)) {
			if (!cf_skip_to_token(p, ";", nullptr))
				return PARSE_EOF;
			error(p, "Expected '$1'", expected);
			return PARSE_CONTINUE;
		}
	}
	return PARSE_SUCCESS;
}

bool parse_declaration_head(cf_parser *p, const char *const *specifiers, size_t count, bool *given, char **type,
			    char **name)
{
	for (;;) {
		size_t i = 0;
		while (i < count && !cf_token_is(p, specifiers[i]))
			i++;
		if (i == count)
			break;
		if (given[i])
			error(p, "'$1' keyword already specified", specifiers[i], LEX_WARNING);
		given[i] = true;
		if (!cf_step_token(p))
			return false;
	}

	if (cf_expect_kind(p, CFTOKEN_NAME, "type", ";") != PARSE_SUCCESS)
		return false;
	*type = cf_copy_token_text(p);
	if (cf_step_token(p) && cf_expect_kind(p, CFTOKEN_NAME, "name", ";") == PARSE_SUCCESS) {
		*name = cf_copy_token_text(p);
		if (cf_step_token(p))
			return true;
	}

	// *name may not have been set yet, so callers must pass it in as null.
	bfree(*type);
	bfree(*name);
	*type = *name = nullptr;
	return false;
}

void parser_init(cf_parser *p)
{
	cf_lexer_init(&p->lex);
	cf_preprocessor_init(&p->pp);
	error_data_init(&p->error_list);
}

void parser_free(cf_parser *p)
{
	cf_preprocessor_free(&p->pp);
	cf_lexer_free(&p->lex);
	error_data_free(&p->error_list);
	// cur_token points into the tokens just freed.
	p->cur_token = nullptr;
}

bool parser_start(cf_parser *p, const char *text, const char *file)
{
	if (!cf_lexer_lex(&p->lex, text, file))
		return false;
	if (!cf_preprocess(&p->pp, &p->lex, &p->error_list))
		return false;
	cf_parser_start(p);
	return true;
}

bool parse_array_count(cf_parser *p, long *count)
{
	if (!cf_step_token(p))
		return false;
	const cf_token *token = p->cur_token;
	// Rejects a count such as "2.5", which strtol would cut to 2.
	if (token->type != CFTOKEN_NUM || !valid_int_str(token->text.array, token->text.len))
		return false;
	char *text = cf_copy_token_text(p);
	*count = strtol(text, nullptr, 10);
	bfree(text);
	return cf_expect_next(p, "]", ";", nullptr) != PARSE_EOF && cf_step_token(p);
}

int parse_func_mapping(cf_parser *p, const char *description, char **mapping)
{
	if (!cf_token_is(p, ":"))
		return PARSE_SUCCESS;
	if (!cf_step_token(p))
		return PARSE_EOF;
	// A bad name skips ahead to "{", so the function body can still be read.
	int result = cf_expect_kind(p, CFTOKEN_NAME, description, "{");
	if (result != PARSE_SUCCESS)
		return result;
	*mapping = cf_copy_token_text(p);
	return cf_step_token(p) ? PARSE_SUCCESS : PARSE_EOF;
}

bool at_func_body(cf_parser *p)
{
	if (cf_token_is(p, "{"))
		return true;
	error(p, "Expected '$1'", "{");
	return false;
}

} // namespace effect_grammar
