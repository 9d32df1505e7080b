/*
 * Feeds C-like declaration texts to parse_decl_string and checks the decl_info it fills, or the
 * exact error list it logs. A successful parse yields a name and typed parameters and must be
 * paired with decl_info_free; a failed one leaves the struct empty with nothing to free. Messages
 * are caught by a WarningCapture, which installs itself as the log handler for as long as it
 * lives. Allocation counts confirm that neither outcome leaves memory behind.
 */
#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>
#include <string>
#include <vector>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/decl.h"

namespace {

// Comparable copy of one parsed parameter. It owns its name, so it stays valid after
// decl_info_free releases the parser's strings.
struct Param {
	std::string name;
	call_param_type type;
	uint32_t flags;
	bool operator==(const Param &o) const { return name == o.name && type == o.type && flags == o.flags; }
};

// Lets GoogleTest print parameters readably when a vector comparison fails. It is found by
// argument-dependent lookup, so it has to stay in the same namespace as Param.
std::ostream &operator<<(std::ostream &os, const Param &p)
{
	return os << "{" << p.name << ", " << (int)p.type << ", " << p.flags << "}";
}

/* Collects warnings logged while it lives. */
struct WarningCapture {
	std::vector<std::string> warnings;

	// Static because the logger takes a plain function pointer; the object travels in param
	// instead. Levels other than LOG_WARNING are dropped, and a message longer than 4095
	// characters would be cut by the buffer.
	static void handler(int level, const char *format, va_list args, void *param)
	{
		if (level != LOG_WARNING)
			return;
		char buf[4096];
		vsnprintf(buf, sizeof(buf), format, args);
		static_cast<WarningCapture *>(param)->warnings.push_back(buf);
	}
	// The logger keeps this address, so the object must not be moved or copied while it is
	// installed.
	WarningCapture() { base_set_log_handler(handler, this); }
	// Clears the handler instead of putting an earlier one back, so two captures must not overlap
	// in time.
	~WarningCapture() { base_set_log_handler(nullptr, nullptr); }
};

const uint32_t IN = CALL_PARAM_IN;
const uint32_t OUT = CALL_PARAM_OUT;

TEST(DeclString, ValidDeclarations)
{
	// A parameter without a specifier counts as IN, and an explicit "out" alone gives OUT without
	// IN. A return type other than void appears as an extra parameter named "return", flagged OUT
	// and placed after the declared ones; void adds none.
	struct Case {
		const char *text;
		const char *name;
		std::vector<Param> params;
	} cases[] = {
		{"void f()", "f", {}},
		{"int count()", "count", {{"return", PARAM_TYPE_INT, OUT}}},
		{"void f(int a, float b)", "f", {{"a", PARAM_TYPE_INT, IN}, {"b", PARAM_TYPE_FLOAT, IN}}},
		{"void f(in out ptr p)", "f", {{"p", PARAM_TYPE_PTR, IN | OUT}}},
		{"void f(out in ptr p)", "f", {{"p", PARAM_TYPE_PTR, IN | OUT}}},
		{"bool hooked(out string title, in bool b)",
		 "hooked",
		 {{"title", PARAM_TYPE_STRING, OUT}, {"b", PARAM_TYPE_BOOL, IN}, {"return", PARAM_TYPE_BOOL, OUT}}},
		{"void get_hooked(out bool hooked, out string title, out string class, out string executable)",
		 "get_hooked",
		 {{"hooked", PARAM_TYPE_BOOL, OUT},
		  {"title", PARAM_TYPE_STRING, OUT},
		  {"class", PARAM_TYPE_STRING, OUT},
		  {"executable", PARAM_TYPE_STRING, OUT}}},
		// After a "," that no name follows, ")" ends the list.
		{"void f(int a,)", "f", {{"a", PARAM_TYPE_INT, IN}}},
		// Neither "," nor ")" after a parameter and no later ",": the list just ends.
		{"void f(int a b)", "f", {{"a", PARAM_TYPE_INT, IN}}},
		{"float\n  f (\n\tint a /* note */ ,\n  ptr b\n)", "f",
		 {{"a", PARAM_TYPE_INT, IN}, {"b", PARAM_TYPE_PTR, IN}, {"return", PARAM_TYPE_FLOAT, OUT}}},
		{"#define T int\nvoid f(T a)", "f", {{"a", PARAM_TYPE_INT, IN}}},
		{"  void f()", "f", {}},
	};

	for (const Case &c : cases) {
		// A fresh capture for each row ties every warning to the text that caused it.
		WarningCapture capture;
		decl_info decl = {};
		// Fatal on failure, because the checks below read the name and parameters of a parsed
		// declaration.
		ASSERT_TRUE(parse_decl_string(&decl, c.text)) << c.text;
		EXPECT_STREQ(decl.name, c.name);
		// Both sides are char pointers, so this compares addresses: decl_string refers to the
		// caller's text, which must therefore outlive the decl_info.
		EXPECT_EQ(decl.decl_string, c.text);
		std::vector<Param> params;
		for (size_t i = 0; i < decl.params.num; i++)
			params.push_back({decl.params.array[i].name, decl.params.array[i].type, decl.params.array[i].flags});
		EXPECT_EQ(params, c.params) << c.text;
		EXPECT_TRUE(capture.warnings.empty()) << c.text;
		decl_info_free(&decl);
		// Freeing also resets the members, so no stale pointer is left behind in the struct.
		EXPECT_EQ(decl.name, nullptr);
		EXPECT_EQ(decl.decl_string, nullptr);
		EXPECT_EQ(decl.params.array, nullptr);
		EXPECT_EQ(decl.params.num, 0u);
	}
}

TEST(DeclString, InvalidDeclarationsReportTheirErrors)
{
	// Rows and columns count from 1 and mark the offending token. In "void f(in in int a)" the
	// second "in" starts at column 11; in the three-line text the repeated name sits in row 3,
	// column 7, after two spaces and "int ".
	struct Case {
		const char *text;
		std::string errors; // the error list as logged, one "declaration (row, col): message" line each
	} cases[] = {
		{"void f(in in int a)", "declaration (1, 11): 'in' specifier already exists\n"},
		{"void f(out out int a)", "declaration (1, 12): 'out' specifier already exists\n"},
		{"void f(void a)", "declaration (1, 8): Expected 'type'\n"},
		{"void f(int int)", "declaration (1, 12): 'int' is a reserved name\n"},
		{"void f(int a, bool a)", "declaration (1, 20): 'a' already exists\n"},
		{"void f(\n  int a,\n  int a)", "declaration (3, 7): 'a' already exists\n"},
		{"void return()", "declaration (1, 6): 'return' is a reserved name\n"},
		{"long f()", "declaration (1, 1): Expected 'return type'\n"},
		{"7 f()", "declaration (1, 1): Expected 'return type'\n"},
		{"void f(int a", "declaration (1, 13): Unexpected EOF\n"},
		{"void", "declaration (1, 5): Unexpected EOF\n"},
		{"void f", "declaration (1, 7): Unexpected EOF\n"},
		{"void f(", "declaration (1, 7): Unexpected EOF\n"},
		{"void f(int", "declaration (1, 11): Unexpected EOF\n"},
		{"void f(int a, 5 b)", "declaration (1, 15): Expected ')'\n"},
		// The parameters after a misplaced "(" are still read.
		{"void f x(int a)", "declaration (1, 9): Expected '('\n"},
		{"void f x(int a, bool a)",
		 "declaration (1, 9): Expected '('\ndeclaration (1, 22): 'a' already exists\n"},
		{"void 5 (int a)", "declaration (1, 6): Expected 'function name'\n"},
		{"void f(5 a)", "declaration (1, 8): Expected ')'\n"},
		{"void f(in 5 a, int b)", "declaration (1, 11): Expected 'type or storage specifier'\n"},
		{"void f(int 5)", "declaration (1, 12): Expected 'parameter name'\ndeclaration (1, 14): Unexpected EOF\n"},
		{"void f(int 5", "declaration (1, 12): Expected 'parameter name'\ndeclaration (1, 13): Unexpected EOF\n"},
		// A brace group is passed whole while skipping to the next ",".
		{"void f(int a x {b, c}, int d)", "declaration (1, 22): Expected ','\n"},
		// A self-referencing macro stops at the depth limit instead of overflowing the stack.
		{"#define A A\nvoid f(A a)",
		 "declaration (1, 11): Macro A is nested too deeply\ndeclaration (2, 10): Expected 'type'\n"},
	};

	for (const Case &c : cases) {
		WarningCapture capture;
		decl_info decl = {};
		EXPECT_FALSE(parse_decl_string(&decl, c.text)) << c.text;
		// A failed parse must hand back an empty struct even when the name or some parameters had
		// already been read, since callers do not free it.
		EXPECT_EQ(decl.name, nullptr) << c.text;
		EXPECT_EQ(decl.decl_string, nullptr) << c.text;
		EXPECT_EQ(decl.params.array, nullptr) << c.text;
		EXPECT_EQ(decl.params.num, 0u) << c.text;

		// All errors of one parse arrive in a single warning, headed by the declaration text. The
		// size check is fatal because the next line reads element 0.
		ASSERT_EQ(capture.warnings.size(), 1u) << c.text;
		EXPECT_EQ(capture.warnings[0], std::string("Errors/warnings for '") + c.text + "':\n\n" + c.errors)
			<< c.text;
	}
}

TEST(DeclString, InvalidWithoutAnyMessage)
{
	const long before = bnum_allocs();
	// These inputs fail without logging. The cast gives all three list elements the same type; a
	// bare nullptr would stop the compiler from deducing one.
	for (const char *text : {"void f int a)", "", (const char *)nullptr}) {
		WarningCapture capture;
		decl_info decl = {};
		EXPECT_FALSE(parse_decl_string(&decl, text)) << (text ? text : "(null)");
		EXPECT_EQ(decl.name, nullptr);
		EXPECT_EQ(decl.decl_string, nullptr);
		EXPECT_TRUE(capture.warnings.empty()) << (text ? text : "(null)");
	}
	// A null destination is refused too, although the text itself is valid.
	EXPECT_FALSE(parse_decl_string(nullptr, "void f()"));
	EXPECT_EQ(bnum_allocs(), before);
}

TEST(DeclString, ParsingLeaksNothing)
{
	WarningCapture capture;
	// Sampled once the capture is in place, so just the two parses and the one free lie between
	// the readings.
	const long before = bnum_allocs();
	decl_info decl = {};
	ASSERT_TRUE(parse_decl_string(&decl, "int f(in out ptr p, string s)"));
	decl_info_free(&decl);
	decl_info bad = {};
	// The duplicate is found after the first parameter has been stored, so the parser itself has
	// to release that partial result; there is deliberately no free call for bad.
	EXPECT_FALSE(parse_decl_string(&bad, "void f(int a, bool a)"));
	EXPECT_EQ(bnum_allocs(), before);
}

} // namespace
