#pragma once
// The C-like lexer shared by the declaration, effect and shader parsers, and the
// preprocessor that runs #include, #define, #undef, #ifdef, #ifndef, #else and #endif
// over its tokens.

#include "c-defs.h"
#include "darray.h"
#include "lexer.h"

KIV_C_BEGIN

/* ------------------------------------------------------------------------- */
/* Tokens and the lexer. */

enum cf_token_type {
	CFTOKEN_NONE = 0,     /* end of a token list */
	CFTOKEN_NAME = 1,
	CFTOKEN_NUM = 2,
	CFTOKEN_SPACETAB = 3, /* run of spaces and tabs, or a comment */
	CFTOKEN_NEWLINE = 4,
	CFTOKEN_STRING = 5,
	CFTOKEN_OTHER = 6,
};

struct cf_lexer;

struct cf_token {
	const struct cf_lexer *lex;
	struct strref text;     /* in the lexer's cleaned text */
	struct strref raw_text; /* in the input text; used for positions */
	enum cf_token_type type;
};

static inline void cf_token_clear(struct cf_token *t)
{
	t->lex = NULL;
	strref_clear(&t->text);
	strref_clear(&t->raw_text);
	t->type = CFTOKEN_NONE;
}

struct cf_lexer {
	char *file;               /* owned, may be null */
	struct lexer base_lexer;  /* over an owned copy of the input text */
	char *reformatted;        /* the cleaned text: comments as one space, escaped line breaks removed */
	char *write_offset;
	DARRAY(struct cf_token) tokens; /* ends with one CFTOKEN_NONE token */
	bool unexpected_eof;      /* a block comment was left unclosed */
};

/* Clears every field. */
KIV_EXPORT void cf_lexer_init(struct cf_lexer *lex);
/* Lexes a copy of str; false for a null or empty text (no tokens) or an unclosed block
 * comment (the tokens are made all the same). file may be null. */
KIV_EXPORT bool cf_lexer_lex(struct cf_lexer *lex, const char *str, const char *file);
/* Frees the file name, both texts and the tokens, and clears the fields. */
KIV_EXPORT void cf_lexer_free(struct cf_lexer *lex);

/* A newly allocated (bmalloc) string of a quoted literal with its escapes resolved; null
 * when the text is not a literal in matching single or double quotes. count = 0 reads up
 * to the terminating NUL. */
KIV_EXPORT char *cf_literal_to_str(const char *literal, size_t count);

/* ------------------------------------------------------------------------- */
/* Preprocessor. */

struct cf_def {
	struct cf_token name;
	DARRAY(struct cf_token) params;
	DARRAY(struct cf_token) tokens; /* the body, ending with one CFTOKEN_NONE token */
	bool macro;                     /* defined with a parameter list */
};

static inline void cf_def_init(struct cf_def *cfd)
{
	cf_token_clear(&cfd->name);
	da_init(cfd->params);
	da_init(cfd->tokens);
	cfd->macro = false;
}

static inline void cf_def_addparam(struct cf_def *cfd, const struct cf_token *param)
{
	da_push_back(cfd->params, param);
}

static inline void cf_def_addtoken(struct cf_def *cfd, const struct cf_token *token)
{
	da_push_back(cfd->tokens, token);
}

static inline void cf_def_free(struct cf_def *cfd)
{
	cf_token_clear(&cfd->name);
	da_free(cfd->params);
	da_free(cfd->tokens);
}

struct cf_preprocessor {
	struct cf_lexer *lex;   /* borrowed */
	struct error_data *ed; /* borrowed */
	DARRAY(struct cf_def) defines;
	/* Lexers of included files, each allocated on its own so that the tokens which
	 * point at them stay valid while the list grows. */
	DARRAY(struct cf_lexer *) dependencies;
	DARRAY(struct cf_token) tokens; /* the output, ending with one CFTOKEN_NONE token */
	bool ignore_state;

	int include_depth;
	bool include_overflow;
	int macro_depth;
	bool macro_overflow;
	size_t macro_output; /* tokens made by the expansion under way */
};

/* Clears every field. */
KIV_EXPORT void cf_preprocessor_init(struct cf_preprocessor *pp);
/* Runs the directives and expands macros of the lexer's tokens into pp->tokens. False when
 * the lexer has no tokens or had an unclosed comment; other problems go to ed only. */
KIV_EXPORT bool cf_preprocess(struct cf_preprocessor *pp, struct cf_lexer *lex, struct error_data *ed);
/* Takes over def; an existing definition of that name is replaced, with two warnings. */
KIV_EXPORT void cf_preprocessor_add_def(struct cf_preprocessor *pp, struct cf_def *def);
/* Frees and removes the first definition named def_name. */
KIV_EXPORT void cf_preprocessor_remove_def(struct cf_preprocessor *pp, const char *def_name);
/* Frees the definitions, the included lexers and the output, and clears the state. */
KIV_EXPORT void cf_preprocessor_free(struct cf_preprocessor *pp);

KIV_C_END
