/*
 * Tests the effect parser in two stages: effect text is read into a tree of params, structs,
 * samplers, functions and techniques, and a pass of that tree is then written out as shader text.
 * Nearly every test builds a Parsed object, which runs the parse in its constructor and releases
 * the tree at the end of its scope. Expected errors, default values and shader texts are mostly
 * compared byte for byte, so a change in wording, spacing or reported column fails here. The last
 * test cuts one effect at every length and checks that each parse returns all its allocations.
 */
#include <gtest/gtest.h>

#include <string.h>
#include <string>
#include <vector>

#include "effect-test-support.h"
#include "foundation/bmem.h"

namespace {

// Owns one parse state for the length of a scope. Pointers from param and func lead into that
// state and end with the object, and the object must not be copied, as each copy would free the
// same state.
struct Parsed {
	effect_parse_state state;
	bool ok;
	// The name "e.effect" given to the parser heads each message, as in "e.effect (1, 9): ...". A
	// null pp_name selects neither back end's sections.
	explicit Parsed(const char *text, const char *pp_name = "_D3D11")
	{
		effect_parse_state_init(&state);
		// A failed parse does not throw or clear the state, so tests can look at the errors and at
		// the declarations that were read before or after the mistake.
		ok = effect_parse_declarations(&state, text, "e.effect", pp_name);
	}
	~Parsed() { effect_parse_state_free(&state); }
	std::string errors() { return error_text(&state.cfp.error_list); }
	const effect_param_decl *param(const char *name) { return effect_parse_find_param(&state, name); }
	const effect_func_decl *func(const char *name) { return effect_parse_find_func(&state, name); }

	/* The text of program (0 vertex, 1 pixel) of a pass, with the uniforms it declares. */
	std::string pass_text(size_t tech, size_t pass, int program, std::vector<std::string> *used = nullptr)
	{
		// The indexes are not checked, so a test has to be sure that the technique and the pass
		// exist before it asks for a text.
		const effect_pass_decl &decl = state.techniques.array[tech].passes.array[pass];
		return program_text(&state, effect_pass_program(&decl, program != 0), used);
	}
};

// Turning the names into strings makes the vectors compare by content; vectors of char pointers
// would compare addresses.
std::vector<std::string> names_of(const std::vector<const char *> &names)
{
	return std::vector<std::string>(names.begin(), names.end());
}

// Accepts any array type with num and array fields holding C strings. Order and repeated entries
// are kept, so the tests see the list exactly as the parser built it.
template <class Deps> std::vector<std::string> deps_of(const Deps &deps)
{
	std::vector<std::string> out;
	for (size_t i = 0; i < deps.num; i++)
		out.push_back(deps.array[i]);
	return out;
}

std::string bytes_of(const effect_param_decl *param)
{
	// The length is passed along so that zero bytes inside numbers and at the end of strings are
	// kept. A param without a default gives an empty string.
	return std::string((const char *)param->default_val.array, param->default_val.num);
}

// Lays the values out as they stand in memory. The type must be the one the parser stores, since 1
// as float and 1 as int32_t have different bytes.
template <class T> std::string raw(std::initializer_list<T> values)
{
	std::vector<T> v(values);
	return std::string((const char *)v.data(), v.size() * sizeof(T));
}

TEST(EffectParser, SmallEffectTree)
{
	Parsed e(small_effect);
	ASSERT_TRUE(e.ok) << e.errors();
	EXPECT_EQ(e.errors(), "");

	ASSERT_EQ(e.state.params.num, 5u);
	EXPECT_TRUE(e.param("ViewProj")->is_uniform);
	EXPECT_TRUE(e.param("image")->is_texture);
	EXPECT_FALSE(e.param("multiplier")->is_const);

	const effect_func_decl *vs = e.func("VSDefault");
	ASSERT_NE(vs, nullptr);
	EXPECT_EQ(deps_of(vs->param_deps), names_of({"ViewProj"}));
	// The list has one entry per mention and not per struct, so the same name may appear several
	// times.
	EXPECT_EQ(deps_of(vs->struct_deps), names_of({"VertInOut", "VertInOut", "VertInOut"}));
	EXPECT_EQ(vs->func_deps.num, 0u);
	// The stored body starts with its opening brace, so whoever writes the function must not add
	// another.
	EXPECT_EQ(std::string(vs->contents.array, 2), "{\n");

	const effect_func_decl *ps = e.func("PSDraw");
	EXPECT_STREQ(ps->mapping, "TARGET");
	EXPECT_EQ(deps_of(ps->param_deps), names_of({"image", "multiplier", "tint", "unset_value"}));
	EXPECT_EQ(deps_of(ps->sampler_deps), names_of({"def_sampler"}));

	ASSERT_EQ(e.state.techniques.num, 2u);
	const effect_technique_decl &tech = e.state.techniques.array[0];
	EXPECT_STREQ(tech.name, "Draw");
	ASSERT_EQ(tech.passes.num, 1u);
	// A pass without a name has a null name rather than an empty one.
	EXPECT_EQ(tech.passes.array[0].name, nullptr);
	// "PSDraw ( vert_in ) ;" and the terminator.
	ASSERT_EQ(tech.passes.array[0].pixel_program.num, 6u);
	EXPECT_EQ(tech.passes.array[0].pixel_program.array[5].type, CFTOKEN_NONE);
}

TEST(EffectParser, SmallEffectPassTextsByteForByte)
{
	Parsed e(small_effect);
	ASSERT_TRUE(e.ok) << e.errors();

	// The used lists name the uniforms that the written text declares, in the order of their
	// declaration.
	std::vector<std::string> vs_used, ps_used;
	EXPECT_EQ(e.pass_text(0, 0, 0, &vs_used), small_effect_vertex_text);
	EXPECT_EQ(vs_used, names_of({"ViewProj"}));
	EXPECT_EQ(e.pass_text(0, 0, 1, &ps_used), small_effect_pixel_text);
	EXPECT_EQ(ps_used, names_of({"image", "multiplier", "tint", "unset_value"}));

	// Marks are cleared: the same program gives the same text again.
	EXPECT_EQ(e.pass_text(0, 0, 0), e.pass_text(0, 0, 0));
}

TEST(EffectParser, PassTextCases)
{
	// The raw string starts right after its opening bracket, so the first uniform is on row 1 and
	// "pass two" on row 11. The row in the expected message depends on this.
	Parsed e(R"(uniform float4 color;
uniform float4 arr[4];
const float scale;
struct Plain { float a; float4 pos : POSITION; };
float4 helper(float4 c) { return c * scale; }
float4 twice(float4 c) { return helper(helper(c)); }
float4 PSTwo(float4 pos : POSITION, float2 uv : TEXCOORD0, float4 tint) : TARGET { return twice(tint) * arr[0]; }
float4 VSPlain(Plain p) { return p.pos; }
technique T {
	pass one { vertex_shader = VSPlain(p); pixel_shader = PSTwo(pos, uv, color); }
	pass two { vertex_shader = NULL; pixel_shader = compile helper(color); }
}
)");
	ASSERT_TRUE(e.ok) << e.errors();
	// The message is only a warning, so ok stays true. The column counts the leading tab as one
	// character, which puts "compile" at 50.
	EXPECT_EQ(e.errors(), "e.effect (11, 50): compile keyword not necessary\n");
	ASSERT_EQ(e.state.techniques.array[0].passes.num, 2u);
	EXPECT_STREQ(e.state.techniques.array[0].passes.array[0].name, "one");

	// A struct parameter whose first member has no mapping stays out of main.
	std::string vs = e.pass_text(0, 0, 0);
	EXPECT_NE(vs.find("\nfloat4 main()\n{\n\treturn VSPlain(p);\n}\n"), std::string::npos) << vs;
	EXPECT_NE(vs.find("struct Plain {\n\tfloat a;\n\tfloat4 pos : POSITION;\n};\n\n"), std::string::npos) << vs;

	// Call argument uniform first, then the dependencies depth first; helper written once.
	std::vector<std::string> used;
	// The param tint has no mapping, so main does not take it and the call passes the uniform
	// color instead. After color comes arr, which PSTwo uses itself; then twice leads to helper
	// and helper leads to scale, and each is written before the function that needs it.
	std::string ps = e.pass_text(0, 0, 1, &used);
	EXPECT_EQ(ps, "uniform float4 color;\n"
		      "uniform float4 arr[4];\n"
		      "\n\n"
		      "const float scale;\n"
		      "\n\n"
		      "float4 helper(float4 c)\n{ return c * scale; }\n"
		      "\n\n"
		      "float4 twice(float4 c)\n{ return helper(helper(c)); }\n"
		      "\n\n"
		      "float4 PSTwo(float4 pos : POSITION, float2 uv : TEXCOORD0, float4 tint)\n"
		      "{ return twice(tint) * arr[0]; }\n"
		      "\nfloat4 main(float4 pos : POSITION, float2 uv : TEXCOORD0) : TARGET\n"
		      "{\n\treturn PSTwo(pos,uv,color);\n}\n");
	// The const scale is written into the text but is not reported, since the list holds uniforms
	// only.
	EXPECT_EQ(used, names_of({"color", "arr"}));

	// NULL gives no text at all.
	EXPECT_EQ(e.pass_text(0, 1, 0), "");
	// The unneeded keyword is skipped, and the program is read as if it began with helper.
	EXPECT_NE(e.pass_text(0, 1, 1).find("return helper(color);"), std::string::npos);
}

TEST(EffectParser, ProgramWithoutAFunctionHoldsOnlyParams)
{
	// The parser does not check that a program names a known function. The text then has the
	// uniforms among the call's tokens but no main.
	Parsed e("uniform float4 c;\ntechnique T { pass { vertex_shader = missing(c); pixel_shader = c; } }");
	ASSERT_TRUE(e.ok) << e.errors();
	std::vector<std::string> used;
	EXPECT_EQ(e.pass_text(0, 0, 0, &used), "uniform float4 c;\n");
	EXPECT_EQ(used, names_of({"c"}));
}

TEST(EffectParser, DefaultValues)
{
	Parsed e(R"(uniform int i = -7;
uniform float f = 0.25;
uniform float4 v = {1, 0.5, -2, 4};
uniform int2 iv = {3, -4};
uniform float4x4 m = {1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1};
uniform bool yes = true;
uniform bool no = false;
uniform string s = "a\"b";
uniform texture2d tex = "images/x.png";
uniform float4 none;
uniform float3 arr[3];
)");
	ASSERT_TRUE(e.ok) << e.errors();
	// An int is stored in four bytes and the minus sign belongs to the value.
	EXPECT_EQ(bytes_of(e.param("i")), raw<int32_t>({-7}));
	EXPECT_EQ(bytes_of(e.param("f")), raw<float>({0.25f}));
	EXPECT_EQ(bytes_of(e.param("v")), raw<float>({1, 0.5f, -2, 4}));
	EXPECT_EQ(bytes_of(e.param("iv")), raw<int32_t>({3, -4}));
	// Sixteen floats of four bytes each.
	EXPECT_EQ(e.param("m")->default_val.num, 64u);
	// A bool is stored as a four-byte integer, 1 or 0, rather than as a single byte.
	EXPECT_EQ(bytes_of(e.param("yes")), raw<int32_t>({1}));
	EXPECT_EQ(bytes_of(e.param("no")), raw<int32_t>({0}));
	// The escaped quote is stored as a plain one and the terminator is part of the value: three
	// characters and a zero make 4 bytes. The length must be given, as a string built from the
	// bare literal would stop at the zero.
	EXPECT_EQ(bytes_of(e.param("s")), std::string("a\"b\0", 4));
	// The default of a texture is its path as text, here 12 characters and the terminator.
	EXPECT_EQ(bytes_of(e.param("tex")), std::string("images/x.png\0", 13));
	EXPECT_EQ(e.param("none")->default_val.num, 0u);
	EXPECT_EQ(e.param("arr")->array_count, 3u);
}

TEST(EffectParser, Annotations)
{
	// The third annotation has a type but no name. Column 68 is the semicolon found where the name
	// should be, and the one mistake gives two messages.
	Parsed e(R"(uniform float4 color <string name = "Colour"; float step = 0.5; int;> = {1, 0, 0, 1};)");
	ASSERT_FALSE(e.ok);
	EXPECT_EQ(e.errors(), "e.effect (1, 68): Expected 'variable name'\ne.effect (1, 68): Syntax error\n");

	Parsed good(R"(uniform float4 color <string name = "Colour"; float step = 0.5;> = {1, 0, 0, 1};)");
	ASSERT_TRUE(good.ok) << good.errors();
	const effect_param_decl *color = good.param("color");
	ASSERT_NE(color, nullptr);
	// Annotations are stored like params, each with type, name and default value, which is why
	// bytes_of works on them too. The param's own value after the closing bracket is kept apart
	// from them.
	ASSERT_EQ(color->annotations.num, 2u);
	EXPECT_STREQ(color->annotations.array[0].type, "string");
	EXPECT_STREQ(color->annotations.array[0].name, "name");
	EXPECT_EQ(bytes_of(&color->annotations.array[0]), std::string("Colour\0", 7));
	EXPECT_EQ(bytes_of(&color->annotations.array[1]), raw<float>({0.5f}));
	EXPECT_EQ(bytes_of(color), raw<float>({1, 0, 0, 1}));

	// A texture param may have a string default, but inside an annotation the same assignment is
	// refused.
	Parsed texture(R"(uniform float a <texture2d t = "x";>;)");
	EXPECT_FALSE(texture.ok);
	EXPECT_NE(texture.errors().find("Invalid type 'texture2d' used for assignment"), std::string::npos);
}

TEST(EffectParser, Messages)
{
	// Errors and success are checked separately, since a message may be a warning and a dropped
	// declaration may give no message. In the short value lists the column is that of the token
	// after the closing brace: in "uniform float4 v = {1, 2, 3};" the brace is at 28 and the
	// reported semicolon at 29. For "maybe" it is the wrong word itself, at 18.
	struct Case {
		const char *text;
		bool ok;
		const char *errors;
	} cases[] = {
		{"uniform uniform float a;", true, "e.effect (1, 9): 'uniform' keyword already specified\n"},
		{"property const float f() { }", false,
		 "e.effect (1, 23): 'property' keyword cannot be used with a function\n"
		 "e.effect (1, 23): 'const' keyword cannot be used with a function\n"},
		{"uniform float4 v = {1, 2, 3};", false, "e.effect (1, 29): Expected ','\n"},
		{"uniform float4x4 m = {1, 2};", false, "e.effect (1, 28): Expected ','\n"},
		{"uniform float3x5 m = {1};", false,
		 "e.effect (1, 20): Invalid column count\ne.effect (1, 25): Expected ','\n"},
		{"uniform float5 m = {1};", false, "e.effect (1, 18): Invalid row count\ne.effect (1, 23): Expected ','\n"},
		{"uniform bool b = maybe;", false, "e.effect (1, 18): Expected 'true or false'\n"},
		{"uniform float a\nuniform float b;", true, ""},
		{"{ bad }\nuniform float4 v = {1};\n", false,
		 "e.effect (1, 1): Unexpected code segment\ne.effect (2, 23): Expected ','\n"},
		{"uniform float3 f = 2;", false, "e.effect (1, 21): Expected '{'\n"},
		{"uniform matrix m = 1;", false, "e.effect (1, 18): Invalid type 'matrix' used for assignment\n"},
		{"technique T { pass { vertex_shader = f(); foo = 1; } }", false, "e.effect (1, 43): Syntax error\n"},
		{"technique T { pass { pixel_shader f(); } }", false, "e.effect (1, 38): Expected '='\n"},
		{"technique T { pass { pixel_shader = f() } }", false, "e.effect (1, 41): Expected ';'\n"},
		{"technique T { pass { pixel_shader = f\"x(v);\n} }", false, "e.effect (2, 1): Expected ';'\n"},
		{"technique T ;", false, "e.effect (1, 13): Expected '{'\n"},
		{"technique T", false, "e.effect (1, 12): Unexpected EOF\n"},
		{"struct S { float4 a : POSITION; float b }; uniform float c;", false, "e.effect (1, 41): Syntax error\n"},
		{"uniform float a <int b = 1 c>;", false, "e.effect (1, 29): Syntax error\n"},
		{"sampler_state s { Filter = ; AddressU = Wrap; };", true, ""},
		{"float4 f(float4 a) { return a;", true, ""},
	};
	for (const Case &c : cases) {
		// Each case gets a new state, so no message or declaration carries over to the next.
		Parsed e(c.text);
		EXPECT_EQ(e.ok, c.ok) << c.text;
		EXPECT_EQ(e.errors(), c.errors) << c.text;
	}
}

TEST(EffectParser, DroppedConstructsLeaveTheRestReadable)
{
	// The missing semicolon costs the first param only. It is dropped without a message, and
	// reading picks up again at the next declaration.
	Parsed missing("uniform float a\nuniform float b;");
	EXPECT_EQ(missing.param("a"), nullptr);
	EXPECT_NE(missing.param("b"), nullptr);

	Parsed sampler("sampler_state s { Filter = ; AddressU = Wrap; };");
	ASSERT_EQ(sampler.state.samplers.num, 1u);
	const effect_sampler_decl &s = sampler.state.samplers.array[0];
	// A state without a value is left out of both arrays, so states and values keep matching by
	// index.
	ASSERT_EQ(s.states.num, 1u);
	EXPECT_STREQ(s.states.array[0], "AddressU");
	EXPECT_STREQ(s.values.array[0], "Wrap");

	// The struct keeps the member read before the mistake and stays in the tree, and reading goes
	// on to the param that follows, although the parse as a whole has failed.
	Parsed struct_member("struct S { float4 a : POSITION; float b }; uniform float c;");
	EXPECT_NE(struct_member.param("c"), nullptr);
	ASSERT_EQ(struct_member.state.structs.num, 1u);
	EXPECT_EQ(struct_member.state.structs.array[0].members.num, 1u);

	// A function whose body never closes is not recorded, even though the parse reports success.
	Parsed cut("float4 f(float4 a) { return a;");
	EXPECT_EQ(cut.func("f"), nullptr);

	// A technique without "pass" ends silently at its closing brace.
	Parsed nopass("technique T { pass { vertex_shader = f(); pixel_shader = g(); } other }\nuniform float c;");
	ASSERT_TRUE(nopass.ok) << nopass.errors();
	ASSERT_EQ(nopass.state.techniques.num, 1u);
	EXPECT_EQ(nopass.state.techniques.array[0].passes.num, 1u);
	EXPECT_NE(nopass.param("c"), nullptr);

	// A call cut short leaves no program behind, so no text is written from it.
	Parsed cut_call("technique T { pass { pixel_shader = f\"x(v);\n} }");
	ASSERT_EQ(cut_call.state.techniques.num, 1u);
	ASSERT_EQ(cut_call.state.techniques.array[0].passes.num, 1u);
	EXPECT_EQ(cut_call.pass_text(0, 0, 1), "");

	// A technique without any pass is valid, so code that walks a technique must allow for zero
	// passes.
	Parsed empty("technique Empty { }");
	ASSERT_EQ(empty.state.techniques.num, 1u);
	EXPECT_EQ(empty.state.techniques.array[0].passes.num, 0u);
}

TEST(EffectParser, DependenciesOnlyOnEarlierDeclarations)
{
	Parsed e(R"(struct S { float4 pos : POSITION; };
sampler_state smp { Filter = Point; };
float4 early(float4 c) { return c; }
float4 f(S s, smp x) { return early(late(s.pos)); }
float4 late(float4 c) { return c; }
)");
	ASSERT_TRUE(e.ok) << e.errors();
	// The names in a body are matched against what has been declared so far. So early is found,
	// while late, declared after f, leaves no dependency even though f calls it. The parameter
	// types S and smp count as dependencies too.
	const effect_func_decl *f = e.func("f");
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(deps_of(f->struct_deps), names_of({"S"}));
	EXPECT_EQ(deps_of(f->sampler_deps), names_of({"smp"}));
	EXPECT_EQ(deps_of(f->func_deps), names_of({"early"}));
}

TEST(EffectParser, PreprocessorNameSelectsSections)
{
	// Each param stands in a section of its own, so the two lookups show which section was read
	// and that the other was skipped.
	const char *text = "#ifdef _D3D11\nuniform float d3d;\n#endif\n#ifdef _OPENGL\nuniform float gl;\n#endif\n";
	Parsed d3d(text, "_D3D11");
	EXPECT_NE(d3d.param("d3d"), nullptr);
	EXPECT_EQ(d3d.param("gl"), nullptr);

	Parsed gl(text, "_OPENGL");
	EXPECT_EQ(gl.param("d3d"), nullptr);
	EXPECT_NE(gl.param("gl"), nullptr);

	// Without a name neither symbol is defined, and both sections drop out.
	Parsed none(text, nullptr);
	EXPECT_EQ(none.param("d3d"), nullptr);
	EXPECT_EQ(none.param("gl"), nullptr);
}

TEST(EffectParser, SecondAssignmentIsKeptButUnused)
{
	Parsed e("float4 a() { return 1; }\nfloat4 b() { return 2; }\n"
		 "technique T { pass { pixel_shader = a(); pixel_shader = b(); vertex_shader = a(); } }");
	ASSERT_TRUE(e.ok) << e.errors();
	// Each assignment adds its four tokens, the name, two brackets and a semicolon, plus a
	// terminator: twice 5 makes 10. Writing stops at the first terminator, so only a() reaches the
	// text.
	EXPECT_EQ(e.state.techniques.array[0].passes.array[0].pixel_program.num, 10u);
	EXPECT_NE(e.pass_text(0, 0, 1).find("return a();"), std::string::npos);
	EXPECT_EQ(e.pass_text(0, 0, 1).find("b()"), std::string::npos);
}

// Each prefix of a valid effect is either refused with an error that says why, or read into
// declarations that are whole (named, with program text for every program a pass has); and
// either way every allocation of the parse comes back.
TEST(EffectParser, EveryTruncationParsesSafely)
{
	const std::string text = small_effect;
	// The count is taken before the first parse and must be back at this value after each one.
	const long allocations = bnum_allocs();
	size_t refused = 0;
	// From one character on: an empty text has nothing to point an error at.
	for (size_t len = 1; len <= text.size(); len++) {
		SCOPED_TRACE("first " + std::to_string(len) + " characters");
		{
			// The shortened string lives only until the constructor returns, so nothing read from
			// e later may depend on it. The inner scope ends e before the allocations are counted
			// below.
			Parsed e(text.substr(0, len).c_str());
			if (!e.ok) {
				refused++;
				EXPECT_NE(e.errors(), "") << "refused without an error";
			}
			// The ok test sits in the loop condition, so a refused text skips these checks: its
			// declarations may be incomplete.
			for (size_t i = 0; e.ok && i < e.state.params.num; i++) {
				EXPECT_NE(e.state.params.array[i].name, nullptr);
				EXPECT_NE(e.state.params.array[i].type, nullptr);
			}
			for (size_t t = 0; e.ok && t < e.state.techniques.num; t++) {
				EXPECT_NE(e.state.techniques.array[t].name, nullptr);
				// A cut can leave a pass with one program or none. Only a program that is there
				// must give a text.
				for (size_t p = 0; p < e.state.techniques.array[t].passes.num; p++)
					for (int program = 0; program < 2; program++)
						if (effect_pass_program(&e.state.techniques.array[t].passes.array[p], program != 0))
							EXPECT_NE(e.pass_text(t, p, program), "") << "technique " << t << " pass " << p;
			}
		}
		EXPECT_EQ(bnum_allocs(), allocations) << "allocations left by the parse";
	}
	// Guards the loop itself: a parser that accepted every prefix would never reach the check for
	// an error.
	EXPECT_GT(refused, 0u) << "a cut inside a declaration is refused";
	// The loop also reads the full text but would accept a refusal of it, so success on the whole
	// effect is demanded here.
	Parsed whole(small_effect);
	EXPECT_TRUE(whole.ok) << whole.errors();
}

} // namespace
