/*
 * Drives the effect-text pipeline from raw characters to parser calls: the lexer cuts a text into
 * tokens, the preprocessor turns them into an output list while handling directives and macros,
 * and the parser walks that list. Small helpers copy tokens and errors into plain comparable
 * structs, so most tests are tables of input and expected result. Errors gather in an error_data
 * with 1-based rows and columns. Further tests feed runaway macros, self-including files and very
 * deep nesting, which must end in an error or finish without exhausting the stack.
 */
#include <gtest/gtest.h>

#include <direct.h>
#include <process.h>
#include <stdio.h>
#include <string>
#include <vector>

#include "foundation/bmem.h"
#include "foundation/cf-lexer.h"
#include "foundation/cf-parser.h"

namespace {

// A strref is a pointer and a length without a terminator of its own, so the length decides where
// the copy ends. A null pointer gives an empty string.
std::string str(const strref &ref)
{
	return ref.array ? std::string(ref.array, ref.len) : std::string();
}

// The parts of a token the tests compare. The equality and stream operators let gtest match whole
// vectors and print them on failure.
struct Tok {
	cf_token_type type;
	std::string text;
	bool operator==(const Tok &o) const { return type == o.type && text == o.text; }
};

std::ostream &operator<<(std::ostream &os, const Tok &t)
{
	return os << "{" << (int)t.type << ", '" << t.text << "'}";
}

// Copies tokens up to, but not including, the CFTOKEN_NONE end token. The array must not be null
// and must have that end token, or the walk runs past it.
std::vector<Tok> tokens_of(const cf_token *t)
{
	std::vector<Tok> out;
	for (; t->type != CFTOKEN_NONE; t++)
		out.push_back({t->type, str(t->text)});
	return out;
}

// An error as plain data. Equality ignores the file if the right-hand side leaves it empty, so the
// expected value has to be the second argument of EXPECT_EQ.
struct Err {
	uint32_t row, col;
	std::string message;
	int level;
	std::string file;
	bool operator==(const Err &o) const
	{
		return row == o.row && col == o.col && message == o.message && level == o.level &&
		       (o.file.empty() || file == o.file);
	}
};

std::ostream &operator<<(std::ostream &os, const Err &e)
{
	return os << "{" << e.row << ", " << e.col << ", \"" << e.message << "\", " << e.level << ", " << e.file << "}";
}

std::vector<Err> errors_of(const error_data &ed)
{
	std::vector<Err> out;
	for (size_t i = 0; i < ed.errors.num; i++) {
		const error_item &item = ed.errors.array[i];
		// A null file name becomes an empty string, because std::string cannot be built from null.
		out.push_back({item.row, item.column, item.error, item.level, item.file ? item.file : ""});
	}
	return out;
}

/* Lexes and preprocesses a text, keeping everything alive for inspection. */
struct Preprocessed {
	cf_lexer lex;
	cf_preprocessor pp;
	error_data ed;
	bool lexed = false;
	bool result = false;

	Preprocessed(const char *text, const char *file = "test.effect")
	{
		cf_lexer_init(&lex);
		cf_preprocessor_init(&pp);
		error_data_init(&ed);
		lexed = cf_lexer_lex(&lex, text, file);
		// Runs even if lexing failed, so a test can check that the preprocessor rejects such a
		// lexer.
		result = cf_preprocess(&pp, &lex, &ed);
	}
	~Preprocessed()
	{
		// The preprocessor goes before the lexer, since tokens point back to the lexer they came
		// from.
		cf_preprocessor_free(&pp);
		cf_lexer_free(&lex);
		error_data_free(&ed);
	}

	// Joins the output tokens into one text. The null check covers a preprocessor that produced no
	// tokens at all.
	std::string output() const
	{
		std::string out;
		for (const cf_token *t = pp.tokens.array; t && t->type != CFTOKEN_NONE; t++)
			out += str(t->text);
		return out;
	}
	std::vector<Err> errors() const { return errors_of(ed); }
};

TEST(CfLexer, Tokens)
{
	// Lists each text with its tokens, leaving out the end token. A comment counts as one space
	// and merges with blanks beside it, so "a // c" gives a two-space token. A backslash before a
	// line break vanishes with the break, joining "ab" and "c" into one name. Two different
	// line-break characters form one newline token: \r\n\n\r\n splits into \r\n, \n\r and \n.
	// Exponent signs are not part of a number, so 1e-5 becomes 1e, - and 5.
	struct Case {
		const char *text;
		std::vector<Tok> tokens;
	} cases[] = {
		{"a/* x */b", {{CFTOKEN_NAME, "a"}, {CFTOKEN_SPACETAB, " "}, {CFTOKEN_NAME, "b"}}},
		{"a // c\nb",
		 {{CFTOKEN_NAME, "a"}, {CFTOKEN_SPACETAB, "  "}, {CFTOKEN_NEWLINE, "\n"}, {CFTOKEN_NAME, "b"}}},
		{"ab\\\nc", {{CFTOKEN_NAME, "abc"}}},
		{"ab\\\r\nc\\\n\rd", {{CFTOKEN_NAME, "abcd"}}},
		{"0x1F 1.5f .5 1e-5",
		 {{CFTOKEN_NUM, "0x1F"}, {CFTOKEN_SPACETAB, " "}, {CFTOKEN_NUM, "1.5f"}, {CFTOKEN_SPACETAB, " "},
		  {CFTOKEN_NUM, ".5"}, {CFTOKEN_SPACETAB, " "}, {CFTOKEN_NUM, "1e"}, {CFTOKEN_OTHER, "-"},
		  {CFTOKEN_NUM, "5"}}},
		{"_x1+=.a", {{CFTOKEN_NAME, "_x1"}, {CFTOKEN_OTHER, "+"}, {CFTOKEN_OTHER, "="}, {CFTOKEN_OTHER, "."},
			     {CFTOKEN_NAME, "a"}}},
		{"\t/**/ x", {{CFTOKEN_SPACETAB, "\t  "}, {CFTOKEN_NAME, "x"}}},
		{"\r\n\n\r\n", {{CFTOKEN_NEWLINE, "\r\n"}, {CFTOKEN_NEWLINE, "\n\r"}, {CFTOKEN_NEWLINE, "\n"}}},
		{"// a\\\nb\nc", {{CFTOKEN_SPACETAB, " "}, {CFTOKEN_NEWLINE, "\n"}, {CFTOKEN_NAME, "c"}}},
		{"/* a */x/* b\\\n*/", {{CFTOKEN_SPACETAB, " "}, {CFTOKEN_NAME, "x"}, {CFTOKEN_SPACETAB, " "}}},
		// Strings: escapes, a line break ends an unclosed string, any backslash escapes the next character.
		{"\"s\\\"t\" 'c'", {{CFTOKEN_STRING, "\"s\\\"t\""}, {CFTOKEN_SPACETAB, " "}, {CFTOKEN_STRING, "'c'"}}},
		{"\"ab\ncd", {{CFTOKEN_STRING, "\"ab"}, {CFTOKEN_NEWLINE, "\n"}, {CFTOKEN_NAME, "cd"}}},
		{"\"a\\\\\" b\n", {{CFTOKEN_STRING, "\"a\\\\\" b"}, {CFTOKEN_NEWLINE, "\n"}}},
		{"\"a\\\nb\"", {{CFTOKEN_STRING, "\"ab\""}}},
		// Include lines: angle-bracket strings and plain backslashes.
		{"#include <a.h>",
		 {{CFTOKEN_OTHER, "#"}, {CFTOKEN_NAME, "include"}, {CFTOKEN_SPACETAB, " "}, {CFTOKEN_STRING, "<a.h>"}}},
		{"  # import \"c:\\d\\\" x",
		 {{CFTOKEN_SPACETAB, "  "}, {CFTOKEN_OTHER, "#"}, {CFTOKEN_SPACETAB, " "}, {CFTOKEN_NAME, "import"},
		  {CFTOKEN_SPACETAB, " "}, {CFTOKEN_STRING, "\"c:\\d\\\""}, {CFTOKEN_SPACETAB, " "}, {CFTOKEN_NAME, "x"}}},
		{"x #include <a>",
		 {{CFTOKEN_NAME, "x"}, {CFTOKEN_SPACETAB, " "}, {CFTOKEN_OTHER, "#"}, {CFTOKEN_NAME, "include"},
		  {CFTOKEN_SPACETAB, " "}, {CFTOKEN_OTHER, "<"}, {CFTOKEN_NAME, "a"}, {CFTOKEN_OTHER, ">"}}},
		{"a<b", {{CFTOKEN_NAME, "a"}, {CFTOKEN_OTHER, "<"}, {CFTOKEN_NAME, "b"}}},
		{"\xC3\xA9\v", {{CFTOKEN_OTHER, "\xC3"}, {CFTOKEN_OTHER, "\xA9"}, {CFTOKEN_OTHER, "\v"}}},
	};

	for (const Case &c : cases) {
		cf_lexer lex;
		cf_lexer_init(&lex);
		EXPECT_TRUE(cf_lexer_lex(&lex, c.text, "x.effect")) << c.text;
		EXPECT_EQ(tokens_of(lex.tokens.array), c.tokens) << c.text;
		// The last array element must be the end token, with empty text; tokens_of and the parser
		// stop on it.
		const cf_token *end = da_end(lex.tokens);
		ASSERT_NE(end, nullptr);
		EXPECT_EQ(end->type, CFTOKEN_NONE);
		EXPECT_EQ(end->text.len, 0u);
		cf_lexer_free(&lex);
	}
}

TEST(CfLexer, RawTextSpansTheInput)
{
	cf_lexer lex;
	cf_lexer_init(&lex);
	ASSERT_TRUE(cf_lexer_lex(&lex, "x /* c */\tab\\\ncd", nullptr));
	std::vector<Tok> toks = tokens_of(lex.tokens.array);
	ASSERT_EQ(toks.size(), 3u);
	// raw_text is the untouched input slice, while text is the cleaned form: here a space, one
	// space for the comment, and the tab.
	EXPECT_EQ(str(lex.tokens.array[1].raw_text), " /* c */\t");
	EXPECT_EQ(str(lex.tokens.array[1].text), "  \t");
	EXPECT_EQ(str(lex.tokens.array[2].raw_text), "ab\\\ncd");
	EXPECT_EQ(str(lex.tokens.array[2].text), "abcd");
	EXPECT_EQ(lex.tokens.array[2].lex, &lex);
	// A null file name is accepted and stays null.
	EXPECT_EQ(lex.file, nullptr);
	cf_lexer_free(&lex);
}

TEST(CfLexer, EmptyTextAndUnclosedComment)
{
	const long before = bnum_allocs();
	cf_lexer lex;
	cf_lexer_init(&lex);
	EXPECT_FALSE(cf_lexer_lex(&lex, "", "f"));
	EXPECT_EQ(lex.tokens.num, 0u);
	EXPECT_FALSE(cf_lexer_lex(&lex, nullptr, "f"));

	// An unclosed comment makes the call fail, yet the tokens found so far stay readable: "a",
	// then the blank joined with the comment's own space.
	ASSERT_FALSE(cf_lexer_lex(&lex, "a /* never closed", "f"));
	EXPECT_TRUE(lex.unexpected_eof);
	EXPECT_EQ(tokens_of(lex.tokens.array), (std::vector<Tok>{{CFTOKEN_NAME, "a"}, {CFTOKEN_SPACETAB, "  "}}));

	// A new text replaces the old one and clears the flag.
	EXPECT_TRUE(cf_lexer_lex(&lex, "b", "g"));
	EXPECT_FALSE(lex.unexpected_eof);
	cf_lexer_free(&lex);
	// The same lexer took several texts with a single free at the end, so each new text must have
	// released the previous one.
	EXPECT_EQ(bnum_allocs(), before);

	Preprocessed only_comment("/*");
	EXPECT_FALSE(only_comment.lexed);
	EXPECT_FALSE(only_comment.result);

	cf_lexer empty;
	cf_lexer_init(&empty);
	cf_preprocessor pp;
	cf_preprocessor_init(&pp);
	// A lexer without tokens is refused, and the error list may be null.
	EXPECT_FALSE(cf_preprocess(&pp, &empty, nullptr));
	cf_preprocessor_free(&pp);
}

TEST(CfPreprocessor, FunctionLikeMacroFramesBodyAndArguments)
{
	// An expansion is framed by one space on each side, and so is each inserted argument. Hence
	// two spaces before the first 3 (macro, then argument), one on either side of the star, and
	// two at the end.
	Preprocessed p("#define SQ(x) x*x\nSQ(3)");
	EXPECT_TRUE(p.result);
	EXPECT_TRUE(p.errors().empty());
	std::vector<Tok> expected = {
		{CFTOKEN_NEWLINE, "\n"},  {CFTOKEN_SPACETAB, " "}, {CFTOKEN_SPACETAB, " "}, {CFTOKEN_NUM, "3"},
		{CFTOKEN_SPACETAB, " "},  {CFTOKEN_OTHER, "*"},    {CFTOKEN_SPACETAB, " "}, {CFTOKEN_NUM, "3"},
		{CFTOKEN_SPACETAB, " "},  {CFTOKEN_SPACETAB, " "},
	};
	EXPECT_EQ(tokens_of(p.pp.tokens.array), expected);
	EXPECT_EQ(da_end(p.pp.tokens)->type, CFTOKEN_NONE);
}

TEST(CfPreprocessor, Output)
{
	// Spaces in the expected text come from the frames around expansions and arguments. In F(2),
	// which calls G(a), four frames open before the 2 (F, G, b, a); two close before +1 and two
	// after it. A directive disappears but its newline stays, unless it lies in a skipped part:
	// with X undefined, the newline after #ifdef X is dropped with "yes". Parentheses shield
	// commas, so (1,2) is one argument.
	struct Case {
		const char *text;
		const char *output;
	} cases[] = {
		{"plain text", "plain text"},
		// A second #define of a name is appended silently; the first stays in force.
		{"#define A 1\n#define A 2\nA", "\n\n 1 "},
		{"#define A 1\n#undef A\nA", "\n\nA"},
		{"#define E\n[E]", "\n[  ]"},
		{"#define F(a, b) b a\nF(x,y)", "\n  y   x  "},
		{"#define F(a) <a>\nF((1,2))", "\n < (1,2) > "},
		{"#define G(b) b+1\n#define F(a) G(a)\nF(2)", "\n\n    2  +1  "},
		{"#define F(a) a\nF(a)", "\n  a  "},
		{"#ifdef X\nyes\n#else\nno\n#endif\nend", "\nno\n\nend"},
		{"#define X\n#ifdef X\nyes\n#else\nno\n#endif\nend", "\n\nyes\n\nend"},
		{"#ifndef X\nyes\n#endif", "\nyes\n"},
		{"#ifdef X\n#ifdef Y\na\n#else\nb\n#endif\n#else\nc\n#endif", "\nc\n"},
		{"#ifdef X\n#define Y\n#endif\n#ifdef Y\nbad\n#endif", "\n"},
		{"  #define I 7\n  I", "  \n   7 "},
		{"#include <system.h>\nx", "\nx"},
	};
	for (const Case &c : cases) {
		Preprocessed p(c.text);
		EXPECT_EQ(p.output(), c.output) << c.text;
		EXPECT_TRUE(p.errors().empty()) << c.text;
	}
}

TEST(CfPreprocessor, ErrorsWithPositions)
{
	// Short name that keeps the table readable.
	const int E = LEX_ERROR;
	// Columns point at the token complained about, so for a stray #endif it is the name after the
	// #, column 2. An unclosed block is reported just past the last token, once for each open
	// block. A failed #ifdef opens no block, which is why its #endif is reported too. A wrong
	// argument count is reported at the closing parenthesis: column 4 for F(1), column 8 for
	// F(1,2,3).
	struct Case {
		const char *text;
		std::vector<Err> errors;
	} cases[] = {
		{"#ifdef X\na", {{2, 2, "Unexpected end of file before #endif", E}}},
		{"#ifdef X\n#ifndef Y\na", {{3, 2, "Unexpected end of file before #endif", E},
					   {3, 2, "Unexpected end of file before #endif", E}}},
		{"#endif", {{1, 2, "#endif outside of #if/#ifdef/#ifndef block", E}}},
		{"a\n # else", {{2, 4, "#else outside of #if/#ifdef/#ifndef block", E}}},
		{"#endif junk", {{1, 2, "#endif outside of #if/#ifdef/#ifndef block", E},
				 {1, 8, "Unexpected token after preprocessor, expected newline", E}}},
		{"#pragma once", {{1, 9, "Unexpected token after preprocessor, expected newline", E}}},
		{"#define 1", {{1, 9, "Expected identifier", E}}},
		{"#define F(1) a", {{1, 11, "Expected identifier", E}}},
		{"#define F(a b) a\nF(1)", {{1, 13, "Expected ',' or ')'", E}}},
		{"#undef \"s\"", {{1, 8, "Expected identifier", E}}},
		{"#ifdef 3\n#endif", {{1, 8, "Expected identifier", E},
				      {2, 2, "#endif outside of #if/#ifdef/#ifndef block", E}}},
		{"#include\nx", {{1, 9, "Expected string", E}}},
		{"#include \"abc", {{1, 10, "Invalid or incomplete string", E}}},
		{"#include 'a'", {{1, 10, "Invalid or incomplete string", E}}},
		{"\n#include \"no-such-file.h\"", {{2, 10, "Could not open file '\"no-such-file.h\"'", E}}},
		{"#define F(a,b) a\nF(1)", {{2, 4, "Mismatching number of macro parameters", E}}},
		{"#define F(a) a\nF(1,2,3)", {{2, 8, "Mismatching number of macro parameters", E}}},
		{"#define F(a) a\nF 1", {{2, 2, "Expected '('", E}}},
		{"#define F(a) a\nF(1", {{2, 4, "Unexpected end of file", E}}},
		// Inside a block that is skipped, directives are not checked.
		{"#ifdef X\n#pragma once\n#include \"missing\"\n#define 1\n#endif", {}},
	};
	for (const Case &c : cases) {
		Preprocessed p(c.text, "dir/test.effect");
		EXPECT_EQ(p.errors(), c.errors) << c.text;
		// The expected errors name no file, so the comparison above skips it and it is checked
		// here.
		for (const Err &e : p.errors())
			EXPECT_EQ(e.file, "dir/test.effect");
	}
}

TEST(CfPreprocessor, SelfReferencingMacrosStopAtADepthLimit)
{
	// The reported position is the nested use inside a macro body, not the use in the text. With A
	// defined as B and B as A, that is the A on row 2, column 11.
	struct Case {
		const char *text;
		Err error;
	} cases[] = {
		{"#define A A\nA", {1, 11, "Macro A is nested too deeply", LEX_ERROR}},
		// Each level doubles: without stopping the whole expansion this would never end.
		{"#define A A A A\nA A", {1, 11, "Macro A is nested too deeply", LEX_ERROR}},
		{"#define F(x) F(x)\nF(1)", {1, 14, "Macro F is nested too deeply", LEX_ERROR}},
		{"#define A B\n#define B A\nA", {2, 11, "Macro A is nested too deeply", LEX_ERROR}},
	};
	for (const Case &c : cases) {
		Preprocessed p(c.text);
		std::vector<Err> errors = p.errors();
		// errors[0] is read next, so an empty list has to stop the test.
		ASSERT_FALSE(errors.empty()) << c.text;
		EXPECT_EQ(errors[0], c.error) << c.text;
		// One report per top-level expansion that ran away.
		size_t runaway = 0;
		for (const Err &e : errors)
			runaway += e.message.find("nested too deeply") != std::string::npos;
		// Only the case whose last line is "A A" has two top-level uses, and each gives its own
		// report.
		EXPECT_EQ(runaway, std::string(c.text).find("\nA A") != std::string::npos ? 2u : 1u) << c.text;
		EXPECT_EQ(da_end(p.pp.tokens)->type, CFTOKEN_NONE);
	}

	// Macros that each use the next several times grow exponentially without any recursion.
	std::string chain;
	// Thirteen names for twelve definitions: each of A to L stands for four of the next letter,
	// and M stays undefined. A full expansion of A would be 4 to the power 12, about 16.8 million
	// tokens, at a nesting of only twelve.
	const char *names = "ABCDEFGHIJKLM";
	for (int i = 0; i < 12; i++)
		chain += std::string("#define ") + names[i] + " " + std::string(4, names[i + 1]).insert(3, " ").insert(2, " ").insert(1, " ") + "\n";
	chain += "x A y";
	Preprocessed exploding(chain.c_str());
	// Here the error sits at the use in the text: after twelve definition lines, A is on row 13,
	// column 3.
	std::vector<Err> expected = {{13, 3, "Macro A expands to too many tokens", LEX_ERROR}};
	EXPECT_EQ(exploding.errors(), expected);
	std::string out = exploding.output();
	// The text behind the abandoned expansion still reaches the output.
	EXPECT_EQ(out.substr(out.size() - 2), " y");

	// The limit resets after a runaway expansion: later macros still expand.
	Preprocessed after("#define A A\n#define B ok\nA\nB");
	EXPECT_NE(after.output().find(" ok "), std::string::npos);
}

TEST(CfPreprocessor, AddAndRemoveDefinitions)
{
	cf_lexer defs;
	cf_lexer_init(&defs);
	ASSERT_TRUE(cf_lexer_lex(&defs, "A two", "defs"));

	Preprocessed p("#define A 1\nA\n", "main");
	EXPECT_TRUE(p.errors().empty());

	cf_def def;
	cf_def_init(&def);
	// The tokens of "A two" are the name, a space and the body, so index 2 is the body.
	def.name = defs.tokens.array[0];
	cf_def_addtoken(&def, &defs.tokens.array[2]);
	// A zeroed token is added last as the end mark of the body.
	cf_token end = {};
	cf_def_addtoken(&def, &end);
	// Adding a definition through this call replaces an existing one and warns at both places,
	// unlike a second #define in a text, which is silent and loses to the first. The call takes no
	// error list; the warnings land in the one given to the earlier cf_preprocess.
	cf_preprocessor_add_def(&p.pp, &def);

	std::vector<Err> expected = {
		{1, 1, "Token A already defined", LEX_WARNING, "defs"},
		{1, 9, "Previous definition of A is here", LEX_WARNING, "main"},
	};
	EXPECT_EQ(p.errors(), expected);
	ASSERT_EQ(p.pp.defines.num, 1u);

	// The replacement is the one in force for the next text.
	cf_lexer more;
	cf_lexer_init(&more);
	ASSERT_TRUE(cf_lexer_lex(&more, "A", "more"));
	// This count includes the old end token. The next run appends to the same output and reuses
	// that slot for the expansion's leading space, so the index lands on the body token.
	size_t before = p.pp.tokens.num;
	EXPECT_TRUE(cf_preprocess(&p.pp, &more, &p.ed));
	EXPECT_EQ(str(p.pp.tokens.array[before].text), "two");

	// Removing an unknown name changes nothing.
	cf_preprocessor_remove_def(&p.pp, "nothing");
	EXPECT_EQ(p.pp.defines.num, 1u);
	cf_preprocessor_remove_def(&p.pp, "A");
	EXPECT_EQ(p.pp.defines.num, 0u);

	// Freed by hand because it has worked on tokens of the two lexers freed next. The destructor
	// of p frees it once more, so the first free has to leave it in a state that can be freed
	// again.
	cf_preprocessor_free(&p.pp);
	cf_lexer_free(&more);
	cf_lexer_free(&defs);
}

/* Files for #include, in a folder of this process's own. */
struct IncludeDir {
	std::string dir;
	std::vector<std::string> files;

	IncludeDir()
	{
		// The process id keeps test processes running at the same time in one working directory
		// out of each other's files.
		dir = "cf-include-" + std::to_string(_getpid());
		_mkdir(dir.c_str());
	}
	~IncludeDir()
	{
		// Files go first, since _rmdir removes only an empty directory.
		for (const std::string &f : files)
			remove(f.c_str());
		_rmdir(dir.c_str());
	}
	// Creates a file in the folder, notes its path for removal and returns the path.
	std::string write(const char *name, const std::string &text)
	{
		std::string path = dir + "/" + name;
		// Binary mode keeps the bytes exact; text mode would turn \n into \r\n on Windows.
		FILE *f = fopen(path.c_str(), "wb");
		EXPECT_NE(f, nullptr);
		if (f) {
			fwrite(text.data(), 1, text.size(), f);
			fclose(f);
		}
		files.push_back(path);
		return path;
	}
};

TEST(CfPreprocessor, IncludesRelativeToTheMainFile)
{
	IncludeDir d;
	// The first three bytes are the UTF-8 byte order mark, which must not show up in the output.
	d.write("inc.h", "\xEF\xBB\xBFinc\n");
	d.write("empty.h", "");
	d.write("mark-only.h", "\xEF\xBB\xBF");
	d.write("bad.h", "ok\n  #endif\n");
	d.write("nested.h", "#include \"inc.h\"\n");
	d.write("defs.h", "#define FROM_INC 42\n");
	// Left empty on disk: the main text is passed as a string, and the path only serves to locate
	// the includes beside it.
	std::string main = d.write("main.effect", "");

	Preprocessed twice("#include \"inc.h\"\n#include \"inc.h\"\n#include \"empty.h\"\n#include \"mark-only.h\"",
			   main.c_str());
	EXPECT_TRUE(twice.errors().empty());
	// Each include leaves its content plus the newline of its own directive: "inc\n" and "\n"
	// twice, then a bare "\n" for empty.h. The last directive has no newline and mark-only.h adds
	// nothing.
	EXPECT_EQ(twice.output(), "inc\n\ninc\n\n\n");
	// Four includes but three dependencies, because inc.h is listed once.
	EXPECT_EQ(twice.pp.dependencies.num, 3u);

	Preprocessed nested("#include \"nested.h\"", main.c_str());
	EXPECT_EQ(nested.output(), "inc\n\n");

	Preprocessed defs("#include \"defs.h\"\nFROM_INC", main.c_str());
	// Two newlines, one from inside defs.h and one from the directive; the macro outlives the file
	// that defined it.
	EXPECT_EQ(defs.output(), "\n\n 42 ");

	// Errors inside an included file name that file and count rows and columns in it.
	Preprocessed bad("x\n#include \"bad.h\"", main.c_str());
	// The path is the main file's folder joined with the name as written in the directive.
	std::vector<Err> expected = {{2, 4, "#endif outside of #if/#ifdef/#ifndef block", LEX_ERROR, d.dir + "/bad.h"}};
	EXPECT_EQ(bad.errors(), expected);
}

TEST(CfPreprocessor, SelfIncludingFilesStopAtADepthLimit)
{
	IncludeDir d;
	d.write("self.h", "#include \"self.h\"\nx");
	d.write("twice.h", "#include \"twice.h\"\n#include \"twice.h\"\n");
	d.write("ping.h", "#include \"pong.h\"\n");
	d.write("pong.h", "#include \"ping.h\"\n");
	std::string main = d.write("main.effect", "");

	for (const char *name : {"self.h", "twice.h", "ping.h"}) {
		std::string text = std::string("#include \"") + name + "\"\nafter";
		Preprocessed p(text.c_str(), main.c_str());
		std::vector<Err> errors = p.errors();
		// One error even for twice.h, whose includes double at each level: the whole include is
		// given up, not just its deepest branch.
		ASSERT_EQ(errors.size(), 1u) << name;
		EXPECT_EQ(errors[0].row, 1u);
		// Column 10 is the file name in the main text, so the report points at the outermost
		// include.
		EXPECT_EQ(errors[0].col, 10u);
		// Position 0 means the message starts with these words.
		EXPECT_EQ(errors[0].message.find("Include of \""), 0u) << errors[0].message;
		EXPECT_NE(errors[0].message.find("nested too deeply"), std::string::npos);
		EXPECT_EQ(errors[0].level, LEX_ERROR);
		// Processing goes on after the runaway include.
		std::string out = p.output();
		EXPECT_EQ(out.substr(out.size() - 5), "after") << name;
	}
}

TEST(CfLiteral, ToString)
{
	// A count of 0 reads up to the text's own terminator, and otherwise only that many characters:
	// 4 takes "ab" with its quotes and leaves the tail. Hex and octal escapes become one
	// character, as \x4a gives J and \101 gives A. Unknown escapes vanish, so \q\z. leaves a dot.
	// Reading ends at the first unescaped quote. Missing or unequal quotes, or a lone quote, give
	// null.
	struct Case {
		const char *literal;
		size_t count;
		const char *result; // null: no string
		size_t result_len;
	} cases[] = {
		{"\"a\\tb\"", 0, "a\tb", 3},
		{"'x\\'y'", 0, "x'y", 3},
		{"\"\\\"\\?\\\\\"", 0, "\"?\\", 3},
		{"\"\\a\\b\\f\\n\\r\\v\"", 0, "\a\b\f\n\r\v", 6},
		{"\"\\x41\\x4a!\"", 0, "AJ!", 3},
		{"\"\\x4\"", 0, "\x04", 1},
		{"\"\\q\\z.\"", 0, ".", 1},
		{"\"\\101\\7\"", 0, "A\a", 2},
		{"\"a\\0b\"", 0, "a", 1},
		{"\"ab\"cd\"", 0, "ab", 2},
		{"\"ab\" tail", 4, "ab", 2},
		{"\"\"", 0, "", 0},
		{"\"a'", 0, nullptr, 0},
		{"'", 0, nullptr, 0},
		{"abc", 0, nullptr, 0},
		{"\"abc\\\"", 0, "abc", 3},
	};
	for (const Case &c : cases) {
		char *out = cf_literal_to_str(c.literal, c.count);
		if (!c.result) {
			EXPECT_EQ(out, nullptr) << c.literal;
		} else {
			ASSERT_NE(out, nullptr) << c.literal;
			// out is read as a C string, so for a\0b the comparison sees just "a".
			EXPECT_EQ(std::string(out), std::string(c.result, c.result_len)) << c.literal;
		}
		// The result belongs to the caller and is released with bfree, which also gets the null
		// results here.
		bfree(out);
	}
	EXPECT_EQ(cf_literal_to_str(nullptr, 0), nullptr);
}

// Fills a cf_parser by hand with the same lex and preprocess steps as Preprocessed, then puts
// cur_token on the first output token, where parser calls begin. With an empty text there are no
// tokens, and a test must set cur_token itself.
struct Parser {
	cf_parser p;
	explicit Parser(const char *text)
	{
		cf_lexer_init(&p.lex);
		cf_preprocessor_init(&p.pp);
		error_data_init(&p.error_list);
		cf_lexer_lex(&p.lex, text, "parse.txt");
		cf_preprocess(&p.pp, &p.lex, &p.error_list);
		p.cur_token = p.pp.tokens.array;
	}
	~Parser()
	{
		cf_preprocessor_free(&p.pp);
		cf_lexer_free(&p.lex);
		error_data_free(&p.error_list);
	}
};

TEST(CfParser, PassPair)
{
	Parser nested("{ a { b } c } d");
	// Success leaves cur_token just behind the matching brace. Blanks count as tokens: the outer
	// closing brace is index 12, so the position is 13, a space, with d after it.
	EXPECT_TRUE(cf_pass_pair(&nested.p, '{', '}'));
	EXPECT_EQ(str(nested.p.cur_token[-1].text), "}");
	EXPECT_EQ(nested.p.cur_token - nested.p.pp.tokens.array, 13);
	EXPECT_EQ(str(nested.p.cur_token[1].text), "d");

	Parser open("{ a");
	EXPECT_FALSE(cf_pass_pair(&open.p, '{', '}'));
	// Without a matching close the call fails and has used up the input, stopping on the end
	// token.
	EXPECT_EQ(open.p.cur_token->type, CFTOKEN_NONE);

	Parser inner_open("{ a { b }");
	EXPECT_FALSE(cf_pass_pair(&inner_open.p, '{', '}'));

	Parser not_open("x { }");
	// If the current token is not the opening one, nothing is skipped and the call still succeeds.
	EXPECT_TRUE(cf_pass_pair(&not_open.p, '{', '}'));
	EXPECT_EQ(str(not_open.p.cur_token->text), "x");

	Parser end("");
	cf_token end_token = {};
	// The empty text produced no tokens, so a zeroed token plays the end of the list.
	end.p.cur_token = &end_token;
	EXPECT_FALSE(cf_pass_pair(&end.p, '{', '}'));

	// Deep nesting from the text must not exhaust the stack.
	std::string deep(100000, '(');
	deep += std::string(100000, ')') + "z";
	Parser deep_p(deep.c_str());
	EXPECT_TRUE(cf_pass_pair(&deep_p.p, '(', ')'));
	EXPECT_EQ(str(deep_p.p.cur_token->text), "z");
}

TEST(CfParser, AddErrorAtTheCurrentToken)
{
	Parser parser("int\n  value;");
	parser.p.cur_token += 3; // 'int', newline, spaces, then 'value'
	ASSERT_EQ(str(parser.p.cur_token->text), "value");

	// $1 to $3 are replaced by the three arguments. A null argument leaves its mark in the
	// message, as the next two calls show.
	cf_adderror(&parser.p, "Expected '$1' near $2 $3", LEX_ERROR, "x", "y", "z");
	cf_adderror(&parser.p, "Keep $1 as is", LEX_WARNING, nullptr, nullptr, nullptr);
	cf_adderror(&parser.p, "Only $2 here $1", LEX_ERROR, nullptr, "two", nullptr);

	std::vector<Err> expected = {
		{2, 3, "Expected 'x' near y z", LEX_ERROR, "parse.txt"},
		{2, 3, "Keep $1 as is", LEX_WARNING, "parse.txt"},
		{2, 3, "Only two here $1", LEX_ERROR, "parse.txt"},
	};
	// Row 2, column 3 is where "value" starts, behind the line break and two spaces; the position
	// comes from cur_token.
	EXPECT_EQ(errors_of(parser.p.error_list), expected);
}

TEST(CfPreprocessor, DeepConditionalNestingDoesNotExhaustTheStack)
{
	std::string text;
	// X is never defined, so each block is entered and 50000 of them are open at once when "deep"
	// is reached. A handler that called itself for each block would need as many stack frames.
	for (int i = 0; i < 50000; i++)
		text += "#ifndef X\n";
	text += "deep\n";
	for (int i = 0; i < 50000; i++)
		text += "#endif\n";
	Preprocessed p(text.c_str());
	EXPECT_TRUE(p.errors().empty());
	EXPECT_NE(p.output().find("deep"), std::string::npos);
}

} // namespace
