#pragma once
// State shared by the token parsers that walk the preprocessor's output (declarations,
// effects, shaders), with positioned error reports and skipping of bracketed groups.

#include "c-defs.h"
#include "cf-lexer.h"
#include "lexer.h"

KIV_C_BEGIN

struct cf_parser {
	struct cf_lexer lex;
	struct cf_preprocessor pp;
	struct error_data error_list;
	struct cf_token *cur_token; /* into pp's output */
};

/* Adds msg at the current token's position (file of the token's lexer, row and column of
 * its input text). When any of s1..s3 is given, "$1".."$3" in msg are replaced by them. */
KIV_EXPORT void cf_adderror(struct cf_parser *p, const char *msg, int level, const char *s1, const char *s2,
			    const char *s3);

/* Passes a group opened by the current token (when it starts with `open`) up to just past
 * its matching `close`, nested groups included; false when the end comes first. When the
 * current token opens no group, returns whether it is not the end. */
KIV_EXPORT bool cf_pass_pair(struct cf_parser *p, char open, char close);

/* ------------------------------------------------------------------------- */
/* Token stepping. A significant token is one that is neither a space, tab or comment
 * (CFTOKEN_SPACETAB) nor a newline. */

/* Results of the expectation operations and of the sub-parsers built on them. */
enum cf_parse_result {
	PARSE_SUCCESS = 0,
	PARSE_CONTINUE = -1,             /* resynchronised: the item is dropped, reading goes on */
	PARSE_BREAK = -2,                /* the list ended */
	PARSE_UNEXPECTED_CONTINUE = -3,  /* a bad item; reading goes on */
	PARSE_UNEXPECTED_BREAK = -4,     /* a bad item that ends the list */
	PARSE_EOF = -5,                  /* the end of the input came first */
};

/* Parsers start on the first output token of the preprocessor. */
KIV_EXPORT void cf_parser_start(struct cf_parser *p);

static inline bool cf_token_is_significant(const struct cf_token *t)
{
	return t->type != CFTOKEN_SPACETAB && t->type != CFTOKEN_NEWLINE;
}

/* True when the current token's text equals str exactly. */
KIV_EXPORT bool cf_token_is(const struct cf_parser *p, const char *str);

/* Moves to the next significant token, first past the current one when it is significant;
 * at the end token adds "Unexpected EOF" (error) and returns false. */
KIV_EXPORT bool cf_step_token(struct cf_parser *p);
/* The same without the message. */
KIV_EXPORT bool cf_step_token_quiet(struct cf_parser *p);
/* Copies the token cf_step_token would reach into *token without moving; at the end adds
 * "Unexpected EOF" and returns false. */
KIV_EXPORT bool cf_peek_token(struct cf_parser *p, struct cf_token *token);
/* Stays on the current token when it reads str or str2 (may be null); otherwise advances over
 * significant tokens, passing every braced group whole (one opened by the current token
 * included), until a token reads either; false at the end. */
KIV_EXPORT bool cf_skip_to_token(struct cf_parser *p, const char *str, const char *str2);
/* A new (bmalloc) NUL-terminated copy of the current token's text. */
KIV_EXPORT char *cf_copy_token_text(const struct cf_parser *p);

/* PARSE_SUCCESS when the current token is of the given type. Otherwise adds "Expected '$1'"
 * with the description and, given goto_token, moves to the next token reading it:
 * PARSE_CONTINUE when found, PARSE_EOF (after "Unexpected EOF") when not; without
 * goto_token PARSE_CONTINUE at once. */
KIV_EXPORT int cf_expect_kind(struct cf_parser *p, enum cf_token_type type, const char *description,
			      const char *goto_token);
/* Steps (PARSE_EOF when that fails) and requires the token to read str. Otherwise moves to
 * goto1 or goto2 and adds "Expected '$1'" with str (PARSE_CONTINUE), or gives PARSE_EOF
 * without a message when neither is found; without goto1 the message comes at once and
 * the result is PARSE_CONTINUE. */
KIV_EXPORT int cf_expect_next(struct cf_parser *p, const char *str, const char *goto1, const char *goto2);
/* Steps (PARSE_EOF), expects a name token (cf_expect_kind) and replaces *name (freed with
 * bfree when set) by a copy of its text; the first failure's result is returned. */
KIV_EXPORT int cf_expect_next_name(struct cf_parser *p, char **name, const char *description,
				   const char *goto_token);

KIV_C_END
