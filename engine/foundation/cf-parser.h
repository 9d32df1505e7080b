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

KIV_C_END
