/*
 * Walks a cursor, p->cur_token, over the preprocessor's output tokens, stepping past blanks and
 * reporting what was expected but not found. cf_parser_start has to run after the preprocessor has
 * filled its token array, since it takes the array's address. Stepping halts on the closing
 * CFTOKEN_NONE token, so further steps at the end just fail again. While the cursor is null, the
 * operations give false, null or PARSE_EOF.
 */
#include "foundation/cf-parser.h"

#include <string.h>

#include "foundation/base.h"
#include "foundation/bmem.h"

namespace {

bool token_is(const cf_token *token, const char *str)
{
	// A null str matches nothing, which lets callers pass an absent second target straight
	// through.
	return str && strref_cmp(&token->text, str) == 0;
}

bool at_open_brace(const cf_token *token)
{
	return token->type == CFTOKEN_OTHER && token->text.len && *token->text.array == '{';
}

cf_token *next_significant(cf_token *token)
{
	// The end token counts as significant, so its type is tested first; otherwise this would step
	// beyond the array.
	if (token->type != CFTOKEN_NONE && cf_token_is_significant(token))
		token++;
	while (token->type != CFTOKEN_NONE && !cf_token_is_significant(token))
		token++;
	return token;
}

void add_eof(cf_parser *p)
{
	cf_adderror(p, "Unexpected EOF", LEX_ERROR, nullptr, nullptr, nullptr);
}

} // namespace

KIV_C_BEGIN

void cf_parser_start(struct cf_parser *p)
{
	if (!kiv_ptr_valid(p, "cf_parser_start"))
		return;
	p->cur_token = p->pp.tokens.array;
}

bool cf_token_is(const struct cf_parser *p, const char *str)
{
	return p && p->cur_token && token_is(p->cur_token, str);
}

bool cf_step_token_quiet(struct cf_parser *p)
{
	if (!kiv_ptr_valid(p, "cf_step_token_quiet") || !p->cur_token)
		return false;
	p->cur_token = next_significant(p->cur_token);
	return p->cur_token->type != CFTOKEN_NONE;
}

bool cf_step_token(struct cf_parser *p)
{
	if (!kiv_ptr_valid(p, "cf_step_token") || !p->cur_token)
		return false;
	if (cf_step_token_quiet(p))
		return true;
	add_eof(p);
	return false;
}

bool cf_peek_token(struct cf_parser *p, struct cf_token *token)
{
	if (!kiv_ptr_valid(p, "cf_peek_token") || !p->cur_token)
		return false;
	cf_token *next = next_significant(p->cur_token);
	if (token)
		*token = *next;
	if (next->type != CFTOKEN_NONE)
		return true;

	// cf_adderror takes its position from cur_token, so the cursor sits on the end token for the
	// message and is then put back.
	cf_token *cur = p->cur_token;
	p->cur_token = next;
	add_eof(p);
	p->cur_token = cur;
	return false;
}

bool cf_skip_to_token(struct cf_parser *p, const char *str, const char *str2)
{
	if (!kiv_ptr_valid(p, "cf_skip_to_token") || !p->cur_token)
		return false;

	for (;;) {
		// Tested before the brace check, so "{" itself can be a target.
		if (token_is(p->cur_token, str) || token_is(p->cur_token, str2))
			return true;

		if (at_open_brace(p->cur_token)) {
			/* The group is passed whole; what follows it is looked at next. */
			if (!cf_pass_pair(p, '{', '}'))
				return false;
			// cf_pass_pair stops just past the "}". A step from there would lose a token that
			// follows directly, as the ";" in "{ a };", so only blanks are skipped.
			while (p->cur_token->type != CFTOKEN_NONE && !cf_token_is_significant(p->cur_token))
				p->cur_token++;
			if (p->cur_token->type == CFTOKEN_NONE)
				return false;
		} else if (!cf_step_token_quiet(p)) {
			return false;
		}
	}
}

char *cf_copy_token_text(const struct cf_parser *p)
{
	if (!kiv_ptr_valid(p, "cf_copy_token_text") || !p->cur_token)
		return nullptr;
	const struct strref *text = &p->cur_token->text;
	char *copy = (char *)bmalloc(text->len + 1);
	if (text->len)
		memcpy(copy, text->array, text->len);
	copy[text->len] = 0;
	return copy;
}

int cf_expect_kind(struct cf_parser *p, enum cf_token_type type, const char *description, const char *goto_token)
{
	if (!kiv_ptr_valid(p, "cf_expect_kind") || !p->cur_token)
		return PARSE_EOF;
	if (p->cur_token->type == type)
		return PARSE_SUCCESS;

	// Reported before any skipping, so the message points at the offending token.
	cf_adderror(p, "Expected '$1'", LEX_ERROR, description, nullptr, nullptr);
	if (!goto_token)
		return PARSE_CONTINUE;
	if (cf_skip_to_token(p, goto_token, nullptr))
		return PARSE_CONTINUE;
	// The skip is silent at the end of the input, so the message is added here.
	add_eof(p);
	return PARSE_EOF;
}

int cf_expect_next(struct cf_parser *p, const char *str, const char *goto1, const char *goto2)
{
	if (!kiv_ptr_valid(p, "cf_expect_next") || !cf_step_token(p))
		return PARSE_EOF;
	if (token_is(p->cur_token, str))
		return PARSE_SUCCESS;

	if (goto1) {
		if (!cf_skip_to_token(p, goto1, goto2))
			return PARSE_EOF;
	}
	// After a skip the cursor is on the goto token, and the message carries that position.
	cf_adderror(p, "Expected '$1'", LEX_ERROR, str, nullptr, nullptr);
	return PARSE_CONTINUE;
}

int cf_expect_next_name(struct cf_parser *p, char **name, const char *description, const char *goto_token)
{
	if (!kiv_ptr_valid(p, "cf_expect_next_name") || !cf_step_token(p))
		return PARSE_EOF;
	int result = cf_expect_kind(p, CFTOKEN_NAME, description, goto_token);
	if (result != PARSE_SUCCESS)
		return result;
	if (name) {
		// Reached only on success; after a failure *name keeps its old string.
		bfree(*name);
		*name = cf_copy_token_text(p);
	}
	return PARSE_SUCCESS;
}

KIV_C_END
