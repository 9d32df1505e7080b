/*
 * Checks the token parser on short snippets of text. Each case builds a Parsed, whose constructor
 * lexes and preprocesses the text and starts the parser, then calls stepping, peeking, skipping or
 * expecting functions and compares the result, the token now current or the collected messages. A
 * message reads name (line, column): text, with the name t handed to the lexer. A parser that runs
 * out stands on a CFTOKEN_NONE token with empty text.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/bmem.h"
#include "foundation/cf-lexer.h"
#include "foundation/cf-parser.h"

namespace {

/* A parser over a preprocessed text, standing on its first token. */
struct Parsed {
	cf_parser p;
	// The init calls come first because lexing and preprocessing fill those structures; the parser
	// starts last, on the finished tokens.
	explicit Parsed(const char *text)
	{
		cf_lexer_init(&p.lex);
		cf_preprocessor_init(&p.pp);
		error_data_init(&p.error_list);
		cf_lexer_lex(&p.lex, text, "t");
		cf_preprocess(&p.pp, &p.lex, &p.error_list);
		cf_parser_start(&p);
	}
	~Parsed()
	{
		cf_preprocessor_free(&p.pp);
		cf_lexer_free(&p.lex);
		error_data_free(&p.error_list);
	}
	std::string cur() const { return std::string(p.cur_token->text.array, p.cur_token->text.len); }
	bool at_end() const { return p.cur_token->type == CFTOKEN_NONE; }
	std::string errors()
	{
		// The built string is owned here and must go back through bfree; null counts as no
		// messages.
		char *text = error_data_buildstring(&p.error_list);
		std::string out = text ? text : "";
		bfree(text);
		return out;
	}
};

TEST(CfParser, StepMovesToSignificantTokens)
{
	Parsed t("a /* note */ b\n\n  c");
	EXPECT_EQ(t.cur(), "a");
	ASSERT_TRUE(cf_step_token(&t.p));
	EXPECT_EQ(t.cur(), "b");
	ASSERT_TRUE(cf_step_token(&t.p));
	EXPECT_EQ(t.cur(), "c");
	EXPECT_FALSE(cf_step_token(&t.p));
	EXPECT_TRUE(t.at_end());
	EXPECT_EQ(t.errors(), "t (3, 4): Unexpected EOF\n");

	// At the end already: one more message, still false.
	EXPECT_FALSE(cf_step_token(&t.p));
	EXPECT_EQ(t.p.error_list.errors.num, 2u);
}

TEST(CfParser, StepFromSpaceStopsOnTheNextSignificantToken)
{
	Parsed t("  x y");
	ASSERT_EQ(t.p.cur_token->type, CFTOKEN_SPACETAB);
	ASSERT_TRUE(cf_step_token(&t.p));
	EXPECT_EQ(t.cur(), "x");
}

TEST(CfParser, QuietStepAndPeek)
{
	Parsed t("a b");
	EXPECT_TRUE(cf_step_token_quiet(&t.p));
	EXPECT_FALSE(cf_step_token_quiet(&t.p));
	EXPECT_EQ(t.errors(), "");

	Parsed peek("a  b");
	cf_token next;
	ASSERT_TRUE(cf_peek_token(&peek.p, &next));
	EXPECT_EQ(std::string(next.text.array, next.text.len), "b");
	EXPECT_EQ(peek.cur(), "a");
	// From b only the end is left, so the next peek fails and reports it, yet the parser stays on
	// b.
	cf_step_token(&peek.p);
	EXPECT_FALSE(cf_peek_token(&peek.p, &next));
	EXPECT_EQ(next.type, CFTOKEN_NONE);
	EXPECT_EQ(peek.cur(), "b");
	EXPECT_EQ(peek.errors(), "t (1, 5): Unexpected EOF\n");
}

TEST(CfParser, SkipToPassesBracedGroups)
{
	// landed is the text of the token stopped on, empty at the end. A target inside braces does
	// not count: in "a { ;" the only semicolon sits in an unclosed group, so the search fails.
	struct Case {
		const char *text, *str, *str2;
		bool found;
		const char *landed;
	} cases[] = {
		{"a { ; } b ; c", ";", nullptr, true, ";"},
		{"{ ; { ; } } ;", ";", nullptr, true, ";"},
		{"a b > c ;", ";", ">", true, ">"},
		{"; x ;", ";", nullptr, true, ";"}, // the current token may be the answer
		{"a { ;", ";", nullptr, false, ""},
		{"a b", ";", nullptr, false, ""},
		{"a {} {} ;", ";", nullptr, true, ";"},
	};
	for (const Case &c : cases) {
		Parsed t(c.text);
		EXPECT_EQ(cf_skip_to_token(&t.p, c.str, c.str2), c.found) << c.text;
		EXPECT_EQ(t.cur(), c.landed) << c.text;
	}

	// Both semicolons have the same text, so only the pointer proves that the search did not move.
	Parsed here("; x ;");
	ASSERT_TRUE(cf_skip_to_token(&here.p, ";", nullptr));
	EXPECT_EQ(here.p.cur_token, here.p.pp.tokens.array);
}

TEST(CfParser, CopyTokenText)
{
	Parsed t("float4x4 rest");
	char *text = cf_copy_token_text(&t.p);
	EXPECT_STREQ(text, "float4x4");
	bfree(text);
}

TEST(CfParser, ExpectKind)
{
	Parsed ok("name");
	EXPECT_EQ(cf_expect_kind(&ok.p, CFTOKEN_NAME, "type", ";"), PARSE_SUCCESS);
	EXPECT_EQ(ok.errors(), "");

	Parsed resync("1 { ; } x ; y");
	EXPECT_EQ(cf_expect_kind(&resync.p, CFTOKEN_NAME, "type", ";"), PARSE_CONTINUE);
	EXPECT_EQ(resync.cur(), ";");
	// From the outer semicolon, index 1 is the space and index 2 is y; from the inner one, index 2
	// would be the closing brace.
	EXPECT_EQ(resync.p.cur_token[2].text.array[0], 'y');
	EXPECT_EQ(resync.errors(), "t (1, 1): Expected 'type'\n");

	Parsed stay("1 ;");
	EXPECT_EQ(cf_expect_kind(&stay.p, CFTOKEN_NAME, "type", nullptr), PARSE_CONTINUE);
	EXPECT_EQ(stay.cur(), "1");

	Parsed eof("1 x");
	EXPECT_EQ(cf_expect_kind(&eof.p, CFTOKEN_NAME, "type", ";"), PARSE_EOF);
	EXPECT_EQ(eof.errors(), "t (1, 1): Expected 'type'\nt (1, 4): Unexpected EOF\n");
}

TEST(CfParser, ExpectNext)
{
	Parsed ok("a {");
	EXPECT_EQ(cf_expect_next(&ok.p, "{", ";", nullptr), PARSE_SUCCESS);
	EXPECT_EQ(ok.cur(), "{");

	// The message is placed where reading resumed.
	Parsed resync("a b c ; d");
	EXPECT_EQ(cf_expect_next(&resync.p, "{", ";", nullptr), PARSE_CONTINUE);
	EXPECT_EQ(resync.cur(), ";");
	EXPECT_EQ(resync.errors(), "t (1, 7): Expected '{'\n");

	Parsed second("a b } ;");
	EXPECT_EQ(cf_expect_next(&second.p, "=", ";", "}"), PARSE_CONTINUE);
	EXPECT_EQ(second.cur(), "}");

	Parsed lost("a b c");
	// Running out while looking for the resume token gives PARSE_EOF without a message, unlike the
	// failed first step in the last case.
	EXPECT_EQ(cf_expect_next(&lost.p, "{", ";", nullptr), PARSE_EOF);
	EXPECT_EQ(lost.errors(), "");

	Parsed at_once("a b ;");
	EXPECT_EQ(cf_expect_next(&at_once.p, ";", nullptr, nullptr), PARSE_CONTINUE);
	EXPECT_EQ(at_once.cur(), "b");
	EXPECT_EQ(at_once.errors(), "t (1, 3): Expected ';'\n");

	Parsed end("a");
	EXPECT_EQ(cf_expect_next(&end.p, ";", nullptr, nullptr), PARSE_EOF);
	EXPECT_EQ(end.errors(), "t (1, 2): Unexpected EOF\n");
}

TEST(CfParser, ExpectNextName)
{
	Parsed t("struct Vertex { 4 ; }");
	char *name = bstrdup("old");
	EXPECT_EQ(cf_expect_next_name(&t.p, &name, "name", ";"), PARSE_SUCCESS);
	EXPECT_STREQ(name, "Vertex");
	ASSERT_TRUE(cf_step_token(&t.p));
	// Here 4 is not a name: the stored name stays, and the message points at 4, column 17, not at
	// the semicolon where reading resumes.
	EXPECT_EQ(cf_expect_next_name(&t.p, &name, "member", ";"), PARSE_CONTINUE);
	EXPECT_STREQ(name, "Vertex");
	EXPECT_EQ(t.cur(), ";");
	EXPECT_EQ(t.errors(), "t (1, 17): Expected 'member'\n");
	bfree(name);

	Parsed end("struct");
	char *none = nullptr;
	EXPECT_EQ(cf_expect_next_name(&end.p, &none, "name", ";"), PARSE_EOF);
	EXPECT_EQ(none, nullptr);
}

TEST(CfParser, TokenIs)
{
	Parsed t("pass");
	EXPECT_TRUE(cf_token_is(&t.p, "pass"));
	// Lengths must match too, so neither a prefix nor a longer word is accepted.
	EXPECT_FALSE(cf_token_is(&t.p, "pas"));
	EXPECT_FALSE(cf_token_is(&t.p, "passes"));
	EXPECT_FALSE(cf_token_is(nullptr, "pass"));
}

} // namespace
