/*
 * Splits C-like text into tokens and runs a C-style preprocessor over them. cf_lexer_lex writes a
 * cleaned copy of the input, without comments and escaped line breaks, and each token points into
 * both: text into the cleaned copy, raw_text into the input for error positions. cf_preprocess
 * then walks the tokens, obeys the directives, expands macros and appends the result to the
 * preprocessor's token list. Output tokens borrow their text, so the main lexer and the
 * preprocessor, which owns the lexers of included files, must outlive them. Scanning loops have no
 * length checks: they stop at the CFTOKEN_NONE token that closes a list.
 */
#include "foundation/cf-lexer.h"
#include "foundation/cf-parser.h"

#include <string.h>

#include <vector>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/dstr.h"
#include "foundation/os-file.h"

namespace {

/* A self-referencing macro or a file that includes itself would otherwise recurse
 * until the stack runs out, and macros that each use the next one several times grow
 * exponentially; real effect and shader files stay far below these. */
constexpr int max_macro_depth = 64;
// Counts the tokens emitted during one outermost expansion, 262144 at most, including those
// written into argument lists on the way.
constexpr size_t max_macro_output = 1 << 18;
constexpr int max_include_depth = 32;

/* ------------------------------------------------------------------------- */
/* Lexing */

inline bool is_alpha(char ch)
{
	return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
}

inline bool is_digit(char ch)
{
	return ch >= '0' && ch <= '9';
}

inline bool is_name_start(char ch)
{
	return is_alpha(ch) || ch == '_';
}

inline bool is_name_char(char ch)
{
	return is_alpha(ch) || is_digit(ch) || ch == '_';
}

inline bool is_space_or_tab(char ch)
{
	return ch == ' ' || ch == '\t';
}

/* A backslash right before a line break joins the lines; the pair vanishes wherever it is. */
inline const char *skip_escaped_newlines(const char *p)
{
	// A loop, because several continued lines may follow each other with nothing between them.
	while (p[0] == '\\' && is_newline(p[1]))
		p += 1 + newline_size(p + 1);
	return p;
}

inline bool ref_is(const struct strref *ref, const char *str)
{
	return strref_cmp(ref, str) == 0;
}

/* Where the current line stands, for the include-line rules of strings. */
enum class line_kind { start, hash, include, other };

// Reads through p and writes through lex->write_offset. Both move forward, and the write side
// never gets ahead of what was read, which is why put needs no bounds check.
struct lexer_writer {
	cf_lexer *lex;
	const char *p; /* read position in the input copy */

	void put(char ch) { *lex->write_offset++ = ch; }

	/* Copies the current character and moves past it and any escaped line breaks. */
	void take()
	{
		put(*p);
		p = skip_escaped_newlines(p + 1);
	}

	// Skips a comment's body without writing anything; the caller writes the one space that
	// replaces it. A line comment stops in front of its line break, so that the break still
	// becomes a token and ends a directive.
	void comment(bool line_comment)
	{
		if (line_comment) {
			for (;;) {
				p = skip_escaped_newlines(p);
				if (!*p || is_newline(*p))
					return;
				p++;
			}
		}

		for (;;) {
			p = skip_escaped_newlines(p);
			if (!*p) {
				lex->unexpected_eof = true;
				return;
			}
			if (*p == '*') {
				// The star and the slash may be separated by an escaped line break, so the peek
				// has to skip those too.
				const char *next = skip_escaped_newlines(p + 1);
				if (*next == '/') {
					p = next + 1;
					return;
				}
			}
			p++;
		}
	}

	// Copies a quoted text up to close. With plain_backslashes a backslash is an ordinary
	// character, as paths on include lines need. A string cut off by a line break or the end of
	// the text raises no error here; its token merely lacks the closing quote, which include()
	// checks for.
	void string(char close, bool plain_backslashes)
	{
		put(*p++);
		bool escaped = false;
		for (;;) {
			p = skip_escaped_newlines(p);
			char ch = *p;
			if (!ch || is_newline(ch))
				return;
			put(ch);
			p++;
			if (ch == close && !escaped)
				return;
			/* Every backslash escapes the next character, even one that was itself escaped. */
			escaped = !plain_backslashes && ch == '\\';
		}
	}
};

// Cuts the whole text into tokens in one pass. The branches are tried in order: comments come
// before the single-character case that would otherwise take their slash, and a dot starts a
// number only when a digit follows.
void lex_tokens(cf_lexer *lex)
{
	lexer_writer w = {lex, lex->base_lexer.text};
	line_kind line = line_kind::start;

	for (;;) {
		w.p = skip_escaped_newlines(w.p);
		if (!*w.p)
			break;

		// Taken after the escaped line breaks were skipped, so an error is placed at the token
		// itself and not at the backslash before it.
		const char *raw_start = w.p;
		char *out_start = lex->write_offset;
		char ch = *w.p;
		cf_token_type type;

		// Peeks at the next effective character, so a comment opener split over two lines by a
		// backslash is still recognised.
		const char *after = skip_escaped_newlines(w.p + 1);
		if (ch == '/' && (*after == '/' || *after == '*')) {
			w.p = after + 1;
			w.comment(*after == '/');
			w.put(' ');
			type = CFTOKEN_SPACETAB;
		} else if (ch == '"' || ch == '\'') {
			w.string(ch, line == line_kind::include);
			type = CFTOKEN_STRING;
		} else if (ch == '<' && line == line_kind::include) {
			w.string('>', true);
			type = CFTOKEN_STRING;
		} else if (is_name_start(ch)) {
			while (is_name_char(*w.p))
				w.take();
			type = CFTOKEN_NAME;
		} else if (is_digit(ch) || (ch == '.' && is_digit(*after))) {
			// Takes letters, digits and dots greedily: "1.0f" and "0x1F" are one token each, while
			// "1e+5" becomes the three tokens "1e", "+" and "5".
			while (is_alpha(*w.p) || is_digit(*w.p) || *w.p == '.')
				w.take();
			type = CFTOKEN_NUM;
		} else if (is_space_or_tab(ch)) {
			while (is_space_or_tab(*w.p))
				w.take();
			type = CFTOKEN_SPACETAB;
		} else if (is_newline(ch)) {
			int size = newline_size(w.p);
			for (int i = 0; i < size; i++)
				w.put(*w.p++);
			type = CFTOKEN_NEWLINE;
		} else {
			w.put(*w.p++);
			type = CFTOKEN_OTHER;
		}

		cf_token token;
		token.lex = lex;
		token.type = type;
		strref_set(&token.text, out_start, (size_t)(lex->write_offset - out_start));
		strref_set(&token.raw_text, raw_start, (size_t)(w.p - raw_start));

		// Adding the text lengths works because both pieces lie back to back in the cleaned copy.
		// The raw length is measured from the pointers instead, since escaped line breaks may lie
		// between the raw pieces. A space, a comment and a tab in a row give one token with a text
		// length of 3.
		cf_token *last = da_end(lex->tokens);
		if (type == CFTOKEN_SPACETAB && last && last->type == CFTOKEN_SPACETAB) {
			/* Spaces, tabs and comments in a row form one token. */
			last->text.len += token.text.len;
			last->raw_text.len = (size_t)(w.p - last->raw_text.array);
		} else {
			da_push_back(lex->tokens, &token);
		}

		// Spaces leave the state alone, so "  #  include" is recognised as well. Once a line is an
		// include line it stays one until the line break, and that switches on the path rules for
		// strings.
		switch (type) {
		case CFTOKEN_NEWLINE:
			line = line_kind::start;
			break;
		case CFTOKEN_SPACETAB:
			break;
		case CFTOKEN_OTHER:
			if (line == line_kind::start && ref_is(&token.text, "#"))
				line = line_kind::hash;
			else if (line != line_kind::include)
				line = line_kind::other;
			break;
		case CFTOKEN_NAME:
			if (line == line_kind::hash && (ref_is(&token.text, "include") || ref_is(&token.text, "import")))
				line = line_kind::include;
			else if (line != line_kind::include)
				line = line_kind::other;
			break;
		default:
			if (line != line_kind::include)
				line = line_kind::other;
			break;
		}
	}

	*lex->write_offset = 0;

	// The closing token has empty text but a real position, so an error about a premature end can
	// still name a row and column.
	cf_token end;
	end.lex = lex;
	end.type = CFTOKEN_NONE;
	strref_set(&end.text, lex->write_offset, 0);
	strref_set(&end.raw_text, w.p, 0);
	da_push_back(lex->tokens, &end);
}

/* ------------------------------------------------------------------------- */
/* Errors at a token's position */

void token_add_error(struct error_data *ed, const cf_token *token, const char *msg, int level, const char *s1,
		     const char *s2, const char *s3)
{
	if (!ed)
		return;

	uint32_t row = 1, col = 1;
	const char *file = NULL;
	// The position is looked up with raw_text, as text points into the cleaned copy, where the
	// rows and columns have shifted. Without a token the message goes to row 1, column 1 and no
	// file.
	if (token && token->lex) {
		lexer_getstroffset(&token->lex->base_lexer, token->raw_text.array, &row, &col);
		file = token->lex->file;
	}

	// A message without arguments is passed on unformatted.
	if (!s1 && !s2 && !s3) {
		error_data_add(ed, file, row, col, msg, level);
		return;
	}

	struct dstr text;
	dstr_init(&text);
	dstr_safe_printf(&text, msg, s1, s2, s3, NULL);
	error_data_add(ed, file, row, col, text.array ? text.array : "", level);
	dstr_free(&text);
}

/* The token's text as a NUL-terminated string, for message placeholders. */
struct token_string {
	// Owns the copy, so a pointer from c_str() is good only while this object lives.
	struct dstr str;
	explicit token_string(const cf_token *token)
	{
		dstr_init(&str);
		dstr_copy_strref(&str, &token->text);
	}
	~token_string() { dstr_free(&str); }
	const char *c_str() const { return str.array ? str.array : ""; }
};

/* ------------------------------------------------------------------------- */
/* Preprocessing */

inline bool token_is(const cf_token *token, const char *str)
{
	return strref_cmp(&token->text, str) == 0;
}

inline bool is_other(const cf_token *token, const char *str)
{
	return token->type == CFTOKEN_OTHER && token_is(token, str);
}

inline bool at_line_end(const cf_token *token)
{
	// The end of the list counts as a line end, which keeps the line-skipping loops from running
	// past the last token.
	return token->type == CFTOKEN_NEWLINE || token->type == CFTOKEN_NONE;
}

const cf_token *skip_spaces(const cf_token *token)
{
	while (token->type == CFTOKEN_SPACETAB)
		token++;
	return token;
}

const cf_token *skip_line(const cf_token *token)
{
	while (!at_line_end(token))
		token++;
	return token;
}

inline void push_token(struct darray *dst, const cf_token *token)
{
	darray_push_back(sizeof(cf_token), dst, token);
}

/* One space of text, standing at another token's position. */
cf_token space_token_at(const cf_token *position)
{
	// The copy keeps lex and raw_text, so an error at this made-up space still points to a real
	// place. Its text is a string literal and needs no owner.
	cf_token space = *position;
	space.type = CFTOKEN_SPACETAB;
	strref_set(&space.text, " ", 1);
	return space;
}

cf_token end_token_at(const cf_token *position)
{
	cf_token end = *position;
	end.type = CFTOKEN_NONE;
	strref_set(&end.text, position->text.array, 0);
	strref_set(&end.raw_text, position->raw_text.array, 0);
	return end;
}

// One argument of a macro call; name points into the parameter list of the macro's definition.
struct macro_arg {
	const cf_token *name;
	struct darray tokens; /* of cf_token, ending with a CFTOKEN_NONE token */
};

// The arguments of one call. It owns their token arrays and frees them when the expansion returns,
// whichever way it ends.
struct macro_args {
	std::vector<macro_arg> items;
	~macro_args()
	{
		for (macro_arg &arg : items)
			darray_free(&arg.tokens);
	}
	const macro_arg *find(const cf_token *name) const
	{
		for (const macro_arg &arg : items)
			if (strref_cmp_strref(&arg.name->text, &name->text) == 0)
				return &arg;
		return nullptr;
	}
};

// Holds nothing but the pointer: depths, limits and results live in pp, so a temporary object is
// enough to reach these methods.
struct preprocess {
	cf_preprocessor *pp;

	void error(const cf_token *token, const char *msg, const char *s1 = nullptr, int level = LEX_ERROR)
	{
		token_add_error(pp->ed, token, msg, level, s1, nullptr, nullptr);
	}

	// Returns the first definition of the name, or DARRAY_INVALID. Since #define appends without
	// looking for duplicates, the order of the list decides which one counts.
	size_t find_def(const struct strref *name) const
	{
		for (size_t i = 0; i < pp->defines.num; i++)
			if (strref_cmp_strref(&pp->defines.array[i].name.text, name) == 0)
				return i;
		return DARRAY_INVALID;
	}

	/* --- expansion --- */

	/* Once a runaway expansion has been reported, the rest of it is dropped. */
	void stop_expansion(const cf_token *name, const char *msg)
	{
		// macro_overflow makes the loops of the pending expansions give up one after another;
		// expand_macro clears it when the outermost one returns.
		token_string text(name);
		error(name, msg, text.c_str());
		pp->macro_overflow = true;
	}

	void emit(struct darray *dst, const cf_token *token, const cf_token *outer)
	{
		// Plain text outside macros is not counted, so the length of a file is not limited. Inside
		// an expansion outer is set, because expand_macro receives the outermost macro's name.
		if (pp->macro_depth > 0 && ++pp->macro_output > max_macro_output) {
			stop_expansion(outer, "Macro $1 expands to too many tokens");
			return;
		}
		push_token(dst, token);
	}

	// Consumes one token, plus the arguments if it is a macro call, and writes its expansion to
	// dst. A name is looked up as a parameter first, then as a macro, so a parameter hides a macro
	// of the same name.
	void expand_token(const cf_token **p, const macro_args *args, const cf_token *outer, struct darray *dst)
	{
		const cf_token *token = *p;
		(*p)++;
		// Tested after the cursor has moved, so that callers looping over tokens still reach their
		// end while output is being dropped.
		if (pp->macro_overflow)
			return;

		if (token->type != CFTOKEN_NAME) {
			emit(dst, token, outer);
			return;
		}

		if (args) {
			if (const macro_arg *arg = args->find(token)) {
				// Expanded without args: read_argument has already replaced the caller's
				// parameters in these tokens, and a name that matches a parameter of this macro by
				// chance must not be replaced again.
				const cf_token *arg_token = (const cf_token *)arg->tokens.array;
				while (arg_token->type != CFTOKEN_NONE && !pp->macro_overflow)
					expand_token(&arg_token, nullptr, outer, dst);
				return;
			}
		}

		size_t idx = find_def(&token->text);
		if (idx != DARRAY_INVALID) {
			// The pointer into defines stays good during the expansion, since only directives
			// change that list and none run inside a macro.
			expand_macro(token, p, &pp->defines.array[idx], args, outer ? outer : token, dst);
			return;
		}

		emit(dst, token, outer);
	}

	/* Reads one argument into arg_tokens; false when the end of the tokens came first. */
	bool read_argument(const cf_token **p, const macro_args *args, const cf_token *outer, struct darray *arg_tokens)
	{
		// The argument gets a space on both sides, so its text cannot run into its neighbours when
		// the tokens are joined.
		cf_token space = space_token_at(outer);
		push_token(arg_tokens, &space);

		// Commas inside nested parentheses belong to the argument: F(g(a, b), c) has two
		// arguments, "g(a, b)" and "c". The separator is tested before depth changes and is left
		// for read_arguments to consume.
		int depth = 0;
		for (;;) {
			const cf_token *token = *p;
			if (token->type == CFTOKEN_NONE) {
				error(token, "Unexpected end of file");
				return false;
			}
			if (token->type == CFTOKEN_OTHER && depth == 0 && (token_is(token, ",") || token_is(token, ")")))
				break;
			if (is_other(token, "("))
				depth++;
			else if (is_other(token, ")"))
				depth--;
			// Uses the args of the surrounding macro, so in a body like G(x) the x is replaced
			// before G sees it.
			expand_token(p, args, outer, arg_tokens);
		}

		push_token(arg_tokens, &space);
		cf_token end = end_token_at(outer);
		push_token(arg_tokens, &end);
		return true;
	}

	/* Reads "(a, b, ...)" after a function-like macro's name; false at the end of the tokens. */
	bool read_arguments(const cf_token **p, const cf_def *def, const macro_args *args, const cf_token *outer,
			    macro_args *out)
	{
		const cf_token *open = *p;
		if (!is_other(open, "(")) {
			error(open, "Expected $1", "'('");
			if (open->type != CFTOKEN_NONE)
				(*p)++;
			return true;
		}
		(*p)++;

		size_t count = 0;
		for (;;) {
			// The array is handed over to out by a plain struct copy, so it must be freed here
			// exactly when it was not stored.
			struct darray arg_tokens;
			darray_init(&arg_tokens);
			if (!read_argument(p, args, outer, &arg_tokens)) {
				darray_free(&arg_tokens);
				return false;
			}

			// Surplus arguments are read and thrown away but still counted, so the mismatch shows
			// at the closing parenthesis and the cursor ends up behind the whole call.
			if (count < def->params.num)
				out->items.push_back({def->params.array + count, arg_tokens});
			else
				darray_free(&arg_tokens);
			count++;

			const cf_token *sep = *p;
			if (token_is(sep, ",")) {
				(*p)++;
				continue;
			}
			if (token_is(sep, ")")) {
				// An argument is read before the parenthesis is looked at, so F() counts as one
				// blank argument and satisfies a macro with one parameter.
				if (count != def->params.num)
					error(sep, "Mismatching number of macro parameters");
				(*p)++;
				return true;
			}
			error(sep, "Expected $1", "',' or ')'");
			return true;
		}
	}

	/* Expands the macro named by name; *p is just past the name and moves past its arguments. */
	void expand_macro(const cf_token *name, const cf_token **p, const cf_def *def, const macro_args *args,
			  const cf_token *outer, struct darray *dst)
	{
		// The depth is tested before it is raised, so 64 levels may be open and the next one is
		// refused. This also ends a macro that names itself.
		if (pp->macro_depth >= max_macro_depth) {
			stop_expansion(name, "Macro $1 is nested too deeply");
			return;
		}

		pp->macro_depth++;

		macro_args new_args;
		bool complete = true;
		if (def->macro)
			complete = read_arguments(p, def, args, outer, &new_args);

		if (complete) {
			const cf_token *body = def->tokens.array;
			// The body of a macro without parameters gets no args, so it cannot see the parameters
			// of a macro that uses it.
			while (body && body->type != CFTOKEN_NONE && !pp->macro_overflow)
				expand_token(&body, def->macro ? &new_args : nullptr, outer, dst);
		}

		// Reached when the arguments were incomplete, too. The limits start afresh with the next
		// outermost macro, so one runaway macro does not silence the rest of the file.
		if (--pp->macro_depth == 0) {
			pp->macro_overflow = false;
			pp->macro_output = 0;
		}
	}

	/* --- directives; each starts on its directive word and leaves *p past what it used --- */

	void include(const cf_token **p)
	{
		const cf_token *cur = *p + 1;
		if (pp->ignore_state) {
			*p = skip_line(cur);
			return;
		}

		cur = skip_spaces(cur);
		if (cur->type != CFTOKEN_STRING) {
			error(cur, "Expected $1", "string");
			*p = skip_line(cur);
			return;
		}

		const struct strref *str = &cur->text;
		// A path in angle brackets is accepted and dropped: no file is read and nothing reaches
		// the output.
		if (str->len >= 2 && str->array[0] == '<' && str->array[str->len - 1] == '>') {
			*p = cur + 1;
			return;
		}
		if (str->len < 2 || str->array[0] != '"' || str->array[str->len - 1] != '"') {
			error(cur, "Invalid or incomplete string");
			*p = skip_line(cur);
			return;
		}
		*p = cur + 1;

		// After the depth error, further includes are passed over until the outermost one has
		// returned, so that the error is not repeated at each level.
		if (pp->include_overflow)
			return;
		if (pp->include_depth >= max_include_depth) {
			token_string text(cur);
			error(cur, "Include of $1 is nested too deeply", text.c_str());
			pp->include_overflow = true;
			return;
		}

		struct dstr path;
		dstr_init(&path);
		// The directory is that of the main file, at any nesting depth, as pp->lex does not
		// change. From "fx/main.txt", "lib/b.h" becomes "fx/lib/b.h", and "c.h" named inside that
		// file becomes "fx/c.h".
		const char *base = pp->lex->file;
		const char *slash = base ? strrchr(base, '/') : NULL;
		if (slash)
			dstr_ncopy(&path, base, (size_t)(slash - base + 1));
		dstr_ncat(&path, str->array + 1, str->len - 2);

		cf_lexer *included = nullptr;
		// A file is read and lexed once per path but processed again at each include, as the
		// macros defined by then may differ. The null test is needed because an empty file's lexer
		// keeps no name.
		for (size_t i = 0; i < pp->dependencies.num; i++) {
			cf_lexer *dep = pp->dependencies.array[i];
			if (dep->file && path.array && strcmp(dep->file, path.array) == 0) {
				included = dep;
				break;
			}
		}

		if (!included) {
			char *text = path.array ? os_quick_read_utf8_file(path.array) : NULL;
			/* An empty file reads as no text at all but still opens. */
			if (!text && (!path.array || os_get_file_size(path.array) < 0)) {
				token_string name(cur);
				error(cur, "Could not open file '$1'", name.c_str());
				dstr_free(&path);
				return;
			}
			// Allocated on its own because its tokens hold a pointer to it, which must survive the
			// growth of the dependencies array.
			included = (cf_lexer *)bmalloc(sizeof(cf_lexer));
			cf_lexer_init(included);
			cf_lexer_lex(included, text, path.array);
			bfree(text);
			da_push_back(pp->dependencies, &included);
		}
		dstr_free(&path);

		// An empty file has no tokens, not even the closing one, so process() must not be started
		// on it.
		if (!included->tokens.num)
			return;

		const cf_token *token = included->tokens.array;
		pp->include_depth++;
		// Runs on the same pp: the output goes to the same list and definitions made in the file
		// stay in force after it.
		process(&token);
		if (--pp->include_depth == 0)
			pp->include_overflow = false;
	}

	void define(const cf_token **p)
	{
		const cf_token *cur = *p + 1;
		if (pp->ignore_state) {
			*p = skip_line(cur);
			return;
		}

		cur = skip_spaces(cur);
		if (cur->type != CFTOKEN_NAME) {
			error(cur, "Expected $1", "identifier");
			*p = skip_line(cur);
			return;
		}

		// Owned here until it is pushed onto defines, so each early return after this point has to
		// free it.
		struct cf_def def;
		cf_def_init(&def);
		def.name = *cur;
		cur = skip_spaces(cur + 1);

		if (is_other(cur, "(")) {
			def.macro = true;
			cur++;
			for (;;) {
				cur = skip_spaces(cur);
				if (cur->type != CFTOKEN_NAME) {
					error(cur, "Expected $1", "identifier");
					cf_def_free(&def);
					*p = skip_line(cur);
					return;
				}
				cf_def_addparam(&def, cur);
				cur = skip_spaces(cur + 1);
				if (is_other(cur, ",")) {
					cur++;
					continue;
				}
				if (is_other(cur, ")")) {
					cur++;
					break;
				}
				error(cur, "Expected $1", "',' or ')'");
				cf_def_free(&def);
				*p = skip_line(cur);
				return;
			}
			cur = skip_spaces(cur);
		}

		// The body is enclosed in spaces and closed with an end token: "#define A 1" stores a
		// space, "1", a space and the end, on which expand_macro stops.
		cf_token space = space_token_at(&def.name);
		cf_def_addtoken(&def, &space);
		while (!at_line_end(cur))
			cf_def_addtoken(&def, cur++);
		cf_def_addtoken(&def, &space);
		cf_token end = end_token_at(&def.name);
		cf_def_addtoken(&def, &end);

		/* Appended as is: an earlier definition of the name stays the one found. */
		da_push_back(pp->defines, &def);
		*p = cur;
	}

	void undef(const cf_token **p)
	{
		const cf_token *cur = *p + 1;
		if (pp->ignore_state) {
			*p = skip_line(cur);
			return;
		}

		cur = skip_spaces(cur);
		if (cur->type != CFTOKEN_NAME) {
			error(cur, "Expected $1", "identifier");
			*p = skip_line(cur);
			return;
		}

		// An unknown name is ignored without an error. Only the first definition goes, so a later
		// one appended by #define then comes into force.
		size_t idx = find_def(&cur->text);
		if (idx != DARRAY_INVALID) {
			cf_def_free(pp->defines.array + idx);
			da_erase(pp->defines, idx);
		}
		*p = cur + 1;
	}

	/* --- token ranges --- */

	struct cond_block {
		// ignore_state as it was outside the block, restored by #endif.
		bool saved_ignore;
		// Whether the current branch is the chosen one, judged without regard to the surrounding
		// blocks.
		bool condition;
	};

	/* Processes tokens up to the end of their list: directives run, everything else is
	 * expanded into the output. Conditional blocks are kept on an explicit stack so that
	 * deep nesting cannot exhaust the call stack. */
	void process(const cf_token **p)
	{
		// Local to this call, so an included file can neither close a block of its includer nor
		// leave one open in it.
		std::vector<cond_block> blocks;
		const cf_token *cur = *p;
		bool line_start = true;

		while (cur->type != CFTOKEN_NONE) {
			if (cur->type == CFTOKEN_NEWLINE) {
				line_start = true;
				// Line breaks go to the output, including the one behind a directive, but not
				// those of skipped blocks.
				if (!pp->ignore_state)
					push_token(&pp->tokens.da, cur);
				cur++;
				continue;
			}
			if (line_start && cur->type == CFTOKEN_SPACETAB) {
				if (!pp->ignore_state)
					push_token(&pp->tokens.da, cur);
				cur++;
				continue;
			}
			// A "#" counts as a directive only as the first thing on its line, spaces aside;
			// elsewhere it is ordinary text.
			if (!line_start || !is_other(cur, "#")) {
				line_start = false;
				if (pp->ignore_state)
					cur++;
				else
					expand_token(&cur, nullptr, nullptr, &pp->tokens.da);
				continue;
			}

			const cf_token *word = skip_spaces(cur + 1);
			cur = word;
			line_start = false;

			if (word->type == CFTOKEN_NAME) {
				// Handled in skipped text as well, otherwise an inner #endif would close the outer
				// block.
				if (token_is(word, "else") || token_is(word, "endif")) {
					bool is_else = token_is(word, "else");
					cur = word + 1;
					if (blocks.empty()) {
						token_string text(word);
						error(word, "#$1 outside of #if/#ifdef/#ifndef block", text.c_str());
					} else if (is_else) {
						cond_block &block = blocks.back();
						block.condition = !block.condition;
						// With the outer block skipped, saved_ignore is true, so both branches of
						// an inner block stay silent whichever way condition flips.
						pp->ignore_state = block.saved_ignore || !block.condition;
						/* The else block begins right after the word. */
						line_start = true;
						continue;
					} else {
						pp->ignore_state = blocks.back().saved_ignore;
						blocks.pop_back();
					}
				} else if (token_is(word, "ifdef") || token_is(word, "ifndef")) {
					bool want_defined = token_is(word, "ifdef");
					cur = skip_spaces(word + 1);
					if (cur->type != CFTOKEN_NAME) {
						error(cur, "Expected $1", "identifier");
						cur = skip_line(cur);
					} else {
						bool defined = find_def(&cur->text) != DARRAY_INVALID;
						bool condition = defined == want_defined;
						// Pushed before ignore_state changes, and pushed even in skipped text to
						// keep the #endif count right. A true condition leaves ignore_state alone,
						// since it must not revive text that an outer block skips.
						blocks.push_back({pp->ignore_state, condition});
						if (!condition)
							pp->ignore_state = true;
						cur++;
						/* The block begins right after the name. */
						line_start = true;
						continue;
					}
				} else if (token_is(word, "include")) {
					include(&cur);
				} else if (token_is(word, "define")) {
					define(&cur);
				} else if (token_is(word, "undef")) {
					undef(&cur);
				} else {
					// Other directive words have no effect; whatever follows them on the line is
					// reported below.
					cur = word + 1;
				}
			} else if (!at_line_end(word)) {
				cur = word + 1;
			}

			// Checks the rest of a directive's line. The line break itself stays unread, so the
			// loop above puts it in the output and sets line_start.
			cur = skip_spaces(cur);
			if (!at_line_end(cur)) {
				if (!pp->ignore_state)
					error(cur, "Unexpected token after preprocessor, expected newline");
				cur = skip_line(cur);
			}
		}

		for (size_t i = 0; i < blocks.size(); i++)
			error(cur, "Unexpected end of file before #endif");
		// The first block holds the state from the start of this call, so an unclosed block in an
		// included file does not mute the file that included it.
		if (!blocks.empty())
			pp->ignore_state = blocks.front().saved_ignore;

		*p = cur;
	}
};

} // namespace

KIV_C_BEGIN

void cf_lexer_init(struct cf_lexer *lex)
{
	// Overwrites the fields without freeing them, so it suits fresh memory; a lexer in use goes
	// through cf_lexer_free.
	if (!kiv_ptr_valid(lex, "cf_lexer_init"))
		return;
	lex->file = NULL;
	lexer_init(&lex->base_lexer);
	lex->reformatted = NULL;
	lex->write_offset = NULL;
	da_init(lex->tokens);
	lex->unexpected_eof = false;
}

void cf_lexer_free(struct cf_lexer *lex)
{
	if (!kiv_ptr_valid(lex, "cf_lexer_free"))
		return;
	bfree(lex->file);
	bfree(lex->reformatted);
	lexer_free(&lex->base_lexer);
	da_free(lex->tokens);
	// Leaves a valid empty lexer, which can be freed again or reused.
	cf_lexer_init(lex);
}

bool cf_lexer_lex(struct cf_lexer *lex, const char *str, const char *file)
{
	if (!kiv_ptr_valid(lex, "cf_lexer_lex"))
		return false;

	// Frees the earlier contents first, so the lexer must have been initialised, and str and file
	// must not point into its own buffers.
	cf_lexer_free(lex);
	// Empty input returns false and leaves no tokens at all, not even the closing one.
	if (!str || !*str)
		return false;

	lex->file = bstrdup(file);
	lexer_start(&lex->base_lexer, str);
	/* Comments shrink to one space and escaped line breaks vanish, so the cleaned text
	 * never outgrows the input. */
	lex->reformatted = (char *)bmalloc(strlen(str) + 1);
	lex->write_offset = lex->reformatted;
	lex->unexpected_eof = false;

	lex_tokens(lex);
	// False here means a block comment was never closed; the tokens exist all the same.
	return !lex->unexpected_eof;
}

// Decodes a quoted literal into a new string that the caller frees with bfree. A count of 0 means
// the whole NUL-terminated text. Null comes back when the text does not begin and end with the
// same quote.
char *cf_literal_to_str(const char *literal, size_t count)
{
	if (!literal)
		return NULL;
	if (!count)
		count = strlen(literal);
	if (count < 2)
		return NULL;

	char quote = literal[0];
	if ((quote != '"' && quote != '\'') || literal[count - 1] != quote)
		return NULL;

	// Enough for the text between the quotes plus the NUL, because an escape never yields more
	// than it took: "a\n" in quotes is 5 characters, gets 4 bytes and uses 3.
	char *out = (char *)bmalloc(count - 1);
	size_t len = 0;
	const char *p = literal + 1;
	const char *end = literal + count - 1;

	while (p < end) {
		char ch = *p++;
		if (ch == quote)
			break;
		if (ch != '\\') {
			out[len++] = ch;
			continue;
		}
		if (p >= end)
			break;

		ch = *p++;
		switch (ch) {
		case '\'':
		case '"':
		case '?':
		case '\\':
			out[len++] = ch;
			break;
		case '0':
			// Puts a NUL inside the result, and as no length is returned, a reader using strlen
			// stops there.
			out[len++] = 0;
			break;
		case 'a':
			out[len++] = '\a';
			break;
		case 'b':
			out[len++] = '\b';
			break;
		case 'f':
			out[len++] = '\f';
			break;
		case 'n':
			out[len++] = '\n';
			break;
		case 'r':
			out[len++] = '\r';
			break;
		case 't':
			out[len++] = '\t';
			break;
		case 'v':
			out[len++] = '\v';
			break;
		case 'x': {
			/* Up to two hexadecimal digits; "\x" without any is dropped. */
			int value = 0;
			int digits = 0;
			while (digits < 2 && p < end) {
				char h = *p;
				int v;
				if (h >= '0' && h <= '9')
					v = h - '0';
				else if (h >= 'a' && h <= 'f')
					v = h - 'a' + 10;
				else if (h >= 'A' && h <= 'F')
					v = h - 'A' + 10;
				else
					break;
				// "\x41" gives 4 * 16 + 1 = 65, the letter A; a third digit would stay ordinary
				// text.
				value = value * 16 + v;
				digits++;
				p++;
			}
			if (digits)
				out[len++] = (char)value;
			break;
		}
		default:
			/* Octal escapes of up to three digits; other escapes are dropped. */
			if (ch >= '1' && ch <= '7') {
				int value = ch - '0';
				int digits = 1;
				while (digits < 3 && p < end && *p >= '0' && *p <= '7') {
					// "\101" runs through 1, 8 and 65, the letter A. Three digits can exceed a
					// byte, and the cast then keeps the low bits.
					value = value * 8 + (*p - '0');
					digits++;
					p++;
				}
				out[len++] = (char)value;
			}
			break;
		}
	}

	out[len] = 0;
	return out;
}

void cf_preprocessor_init(struct cf_preprocessor *pp)
{
	if (!kiv_ptr_valid(pp, "cf_preprocessor_init"))
		return;
	pp->lex = NULL;
	pp->ed = NULL;
	da_init(pp->defines);
	da_init(pp->dependencies);
	da_init(pp->tokens);
	pp->ignore_state = false;
	pp->include_depth = 0;
	pp->include_overflow = false;
	pp->macro_depth = 0;
	pp->macro_overflow = false;
	pp->macro_output = 0;
}

// Appends to pp->tokens without clearing it and keeps definitions from earlier calls or
// cf_preprocessor_add_def. The result reflects only an unclosed comment in lex; preprocessing
// errors are found in ed, which may be null to drop them.
bool cf_preprocess(struct cf_preprocessor *pp, struct cf_lexer *lex, struct error_data *ed)
{
	if (!kiv_ptr_valid(pp, "cf_preprocess") || !kiv_ptr_valid(lex, "cf_preprocess"))
		return false;
	if (!lex->tokens.num)
		return false;

	pp->lex = lex;
	pp->ed = ed;

	const cf_token *token = lex->tokens.array;
	preprocess run = {pp};
	run.process(&token);
	// process() stops on the end token without copying it, also for included files, so the list is
	// closed here, once per call.
	push_token(&pp->tokens.da, token);

	return !lex->unexpected_eof;
}

// Takes over what def owns by copying the struct, so the caller must not free it afterwards.
// Unlike #define, a repeated name replaces the earlier definition.
void cf_preprocessor_add_def(struct cf_preprocessor *pp, struct cf_def *def)
{
	if (!kiv_ptr_valid(pp, "cf_preprocessor_add_def") || !kiv_ptr_valid(def, "cf_preprocessor_add_def"))
		return;

	preprocess run = {pp};
	size_t idx = run.find_def(&def->name.text);
	if (idx == DARRAY_INVALID) {
		da_push_back(pp->defines, def);
		return;
	}

	struct cf_def *existing = pp->defines.array + idx;
	token_string name(&def->name);
	// The warnings go to pp->ed, which is null until cf_preprocess sets it, so definitions added
	// before the first run are replaced silently.
	run.error(&def->name, "Token $1 already defined", name.c_str(), LEX_WARNING);
	run.error(&existing->name, "Previous definition of $1 is here", name.c_str(), LEX_WARNING);
	cf_def_free(existing);
	*existing = *def;
}

void cf_preprocessor_remove_def(struct cf_preprocessor *pp, const char *def_name)
{
	if (!kiv_ptr_valid(pp, "cf_preprocessor_remove_def") || !def_name)
		return;

	for (size_t i = 0; i < pp->defines.num; i++) {
		if (strref_cmp(&pp->defines.array[i].name.text, def_name) == 0) {
			cf_def_free(pp->defines.array + i);
			da_erase(pp->defines, i);
			return;
		}
	}
}

void cf_preprocessor_free(struct cf_preprocessor *pp)
{
	if (!kiv_ptr_valid(pp, "cf_preprocessor_free"))
		return;

	for (size_t i = 0; i < pp->defines.num; i++)
		cf_def_free(pp->defines.array + i);
	// These lexers were allocated by include(), so both their contents and the structs are
	// released. Output tokens copied elsewhere lose their text at this point.
	for (size_t i = 0; i < pp->dependencies.num; i++) {
		cf_lexer_free(pp->dependencies.array[i]);
		bfree(pp->dependencies.array[i]);
	}
	da_free(pp->defines);
	da_free(pp->dependencies);
	da_free(pp->tokens);
	cf_preprocessor_init(pp);
}

/* ------------------------------------------------------------------------- */
/* Token parser helpers */

void cf_adderror(struct cf_parser *p, const char *msg, int level, const char *s1, const char *s2, const char *s3)
{
	if (!kiv_ptr_valid(p, "cf_adderror"))
		return;
	token_add_error(&p->error_list, p->cur_token, msg, level, s1, s2, s3);
}

// Moves past a balanced pair that starts at the current token. If that token is not open, nothing
// is consumed and the result just tells whether tokens are left.
bool cf_pass_pair(struct cf_parser *p, char open, char close)
{
	if (!kiv_ptr_valid(p, "cf_pass_pair") || !p->cur_token)
		return false;

	struct cf_token *token = p->cur_token;
	if (token->type != CFTOKEN_OTHER || *token->text.array != open)
		return token->type != CFTOKEN_NONE;

	/* A depth count instead of recursion: the nesting comes from the parsed text. */
	size_t depth = 1;
	token++;
	while (token->type != CFTOKEN_NONE) {
		char first = token->text.len ? *token->text.array : 0;
		if (token->type == CFTOKEN_OTHER && first == open) {
			depth++;
		} else if (first == close) {
			// For "{ a { b } c }" the depth runs 1, 2, 1, 0, and the parser lands just behind the
			// last brace.
			if (--depth == 0) {
				p->cur_token = token + 1;
				return true;
			}
		}
		token++;
	}
	// Without a matching close the parser is left on the end token, so a caller sees the end of
	// the input instead of retrying the same place.
	p->cur_token = token;
	return false;
}

KIV_C_END
