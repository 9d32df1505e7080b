/*
 * Feeds short shader texts to the shader parser and checks the declarations, token ranges, error
 * text and converted sampler values that come out. Most tests build a `Tree`, whose constructor
 * initialises and parses and whose destructor frees, then read `ok`, `errors()` and the arrays of
 * the public `tree`. Function bodies and looked-up variables are pointers into that tree, so they
 * can be read only while the `Tree` lives. The word lookups for types, filters and address modes
 * are tested directly, without a parse.
 */
#include <gtest/gtest.h>

#include <string.h>
#include <string>
#include <vector>

#include "effect-test-support.h"
#include "foundation/bmem.h"
#include "graphics/shader-parser.h"

namespace {

// Joins the half-open range [begin, end), so the token at `end` adds no text. Whitespace and
// newlines are tokens too, which lets the tests compare the layout of a body. Both pointers must
// belong to the same token array, with `begin` not after `end`.
std::string text_of(const cf_token *begin, const cf_token *end)
{
	std::string out;
	for (const cf_token *t = begin; t != end; t++)
		out.append(t->text.array, t->text.len);
	return out;
}

// Owns one parse tree for the length of a scope. Initialisation has to come before the parse, and
// the destructor frees the tree whether or not the parse succeeded, so a test may leave early
// through a failed ASSERT.
struct Tree {
	shader_parse_tree tree;
	bool ok;
	explicit Tree(const char *text)
	{
		shader_parse_tree_init(&tree);
		// The name "s" is what every expected message starts with, as in "s (1, 8): ...".
		ok = shader_parse(&tree, text, "s");
	}
	~Tree() { shader_parse_tree_free(&tree); }
	std::string errors() { return error_text(&tree.cfp.error_list); }
	// Returns the first global variable of that name, or nullptr, which tests use to show that a
	// declaration was dropped. Function parameters are not searched.
	const shader_var_decl *param(const char *name) const
	{
		for (size_t i = 0; i < tree.params.num; i++)
			if (strcmp(tree.params.array[i].name, name) == 0)
				return tree.params.array + i;
		return nullptr;
	}
};

// Default values are stored as raw bytes and `num` counts bytes, so {1, -2, 3.5, 4} has 16 and
// gives 4 floats. The count must be a multiple of 4, because all `num` bytes are copied into `num
// / 4` floats.
std::vector<float> floats(const shader_var_decl *var)
{
	std::vector<float> out(var->default_val.num / 4);
	// Without a default both pointers may be null, and memcpy may not be given null even for zero
	// bytes.
	if (!out.empty())
		memcpy(out.data(), var->default_val.array, var->default_val.num);
	return out;
}

// Whitespace matters here: the blank line after VSDefault and the final newline both show up in
// the body texts that are compared. The truncation test also cuts this text at every length.
const char *const basic_shader = R"(uniform float4x4 ViewProj;
uniform texture2d image;

sampler_state def_sampler {
	Filter   = Linear;
	AddressU = Clamp;
	AddressV = Clamp;
};

struct VertInOut {
	float4 pos : POSITION;
	float2 uv  : TEXCOORD0;
};

VertInOut VSDefault(VertInOut vert_in)
{
	VertInOut vert_out;
	vert_out.pos = mul(float4(vert_in.pos.xyz, 1.0), ViewProj);
	vert_out.uv  = vert_in.uv;
	return vert_out;
}

float4 PSDraw(in VertInOut vert_in, uniform float mult, out float4 extra, inout int n) : TARGET
{
	return image.Sample(def_sampler, vert_in.uv) * mult;
}
)";

TEST(ShaderParser, ReadsEveryKindOfDeclaration)
{
	Tree t(basic_shader);
	ASSERT_TRUE(t.ok) << t.errors();
	EXPECT_EQ(t.errors(), "");

	const shader_parse_tree &tree = t.tree;
	// Counts use ASSERT so that a wrong one ends the test before the arrays are indexed.
	ASSERT_EQ(tree.params.num, 2u);
	EXPECT_STREQ(tree.params.array[0].type, "float4x4");
	EXPECT_STREQ(tree.params.array[0].name, "ViewProj");
	EXPECT_EQ(tree.params.array[0].kind, SHADER_VAR_UNIFORM);
	EXPECT_EQ(tree.params.array[0].sampler_slot, -1);
	EXPECT_EQ(tree.params.array[0].mapping, nullptr);
	EXPECT_STREQ(tree.params.array[1].type, "texture2d");

	ASSERT_EQ(tree.samplers.num, 1u);
	const shader_sampler_decl &sampler = tree.samplers.array[0];
	EXPECT_STREQ(sampler.name, "def_sampler");
	ASSERT_EQ(sampler.states.num, 3u);
	// `states` and `values` run in parallel: the value at an index belongs to the state at the
	// same index, so their counts must match.
	ASSERT_EQ(sampler.values.num, 3u);
	EXPECT_STREQ(sampler.states.array[1], "AddressU");
	EXPECT_STREQ(sampler.values.array[0], "Linear");

	ASSERT_EQ(tree.structs.num, 1u);
	const shader_struct_decl &st = tree.structs.array[0];
	EXPECT_STREQ(st.name, "VertInOut");
	ASSERT_EQ(st.members.num, 2u);
	EXPECT_STREQ(st.members.array[1].type, "float2");
	EXPECT_STREQ(st.members.array[1].name, "uv");
	EXPECT_STREQ(st.members.array[1].mapping, "TEXCOORD0");
	// The mapping TEXCOORD0 gives slot 0, while ViewProj above, with no mapping, has -1.
	EXPECT_EQ(st.members.array[1].sampler_slot, 0);

	ASSERT_EQ(tree.funcs.num, 2u);
	const shader_func_decl &vs = tree.funcs.array[0];
	EXPECT_STREQ(vs.name, "VSDefault");
	EXPECT_STREQ(vs.return_type, "VertInOut");
	EXPECT_EQ(vs.mapping, nullptr);
	ASSERT_EQ(vs.params.num, 1u);
	EXPECT_STREQ(vs.params.array[0].name, "vert_in");
	// A body runs from its "{" up to the first token of the next declaration. It therefore ends in
	// "\n}\n\n", with the blank line included, and `body_end` is the "float4" that starts PSDraw.
	std::string body = text_of(vs.body_start, vs.body_end);
	EXPECT_EQ(body.substr(0, 2), "{\n");
	EXPECT_EQ(body.substr(body.size() - 4), "\n}\n\n");
	EXPECT_EQ(std::string(vs.body_end->text.array, vs.body_end->text.len), "float4");

	const shader_func_decl &ps = tree.funcs.array[1];
	EXPECT_STREQ(ps.mapping, "TARGET");
	ASSERT_EQ(ps.params.num, 4u);
	// In the order of PSDraw's parameters. A plain `in` is recorded as SHADER_VAR_NONE, the same
	// as no keyword at all.
	const int32_t kinds[] = {SHADER_VAR_NONE, SHADER_VAR_UNIFORM, SHADER_VAR_OUT, SHADER_VAR_INOUT};
	for (size_t i = 0; i < 4; i++)
		EXPECT_EQ(ps.params.array[i].kind, kinds[i]) << i;
	// After the last function `body_end` is the closing CFTOKEN_NONE token, not null, so the range
	// can be walked in the same way.
	EXPECT_EQ(ps.body_end->type, CFTOKEN_NONE);
	EXPECT_EQ(text_of(ps.body_start, ps.body_end),
		  "{\n\treturn image.Sample(def_sampler, vert_in.uv) * mult;\n}\n");
}

TEST(ShaderParser, VariablesAndDefaults)
{
	Tree t("uniform const float both;\n"
	       "const float c = 2.5;\n"
	       "float4 v = {1, -2, 3.5, 4};\n"
	       "int i = -3;\n"
	       "float arr[4];\n"
	       "float4x4 m = {1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1};\n"
	       "float2 plain;\n");
	ASSERT_TRUE(t.ok) << t.errors();
	// When both keywords are given, `uniform` decides the kind and `const` leaves no trace in it.
	EXPECT_EQ(t.param("both")->kind, SHADER_VAR_UNIFORM);
	EXPECT_EQ(t.param("c")->kind, SHADER_VAR_CONST);
	EXPECT_EQ(floats(t.param("c")), std::vector<float>{2.5f});
	// The extra parentheses keep the macro from splitting the braced list at its commas.
	EXPECT_EQ(floats(t.param("v")), (std::vector<float>{1, -2, 3.5f, 4}));
	// An int default is stored as a 4-byte integer, not as a float, so it is copied out into an
	// int32_t.
	ASSERT_EQ(t.param("i")->default_val.num, 4u);
	int32_t i;
	memcpy(&i, t.param("i")->default_val.array, 4);
	EXPECT_EQ(i, -3);
	EXPECT_EQ(t.param("arr")->array_count, 4);
	// 16 floats of 4 bytes each.
	EXPECT_EQ(t.param("m")->default_val.num, 64u);
	EXPECT_EQ(t.param("plain")->kind, SHADER_VAR_NONE);
	EXPECT_EQ(t.param("plain")->default_val.num, 0u);
}

TEST(ShaderParser, ErrorsAndWarnings)
{
	// The error text is compared whole, so an additional message fails the case as well. Positions
	// are line and column counted from 1: "float a" has 7 characters and its missing end is
	// reported at column 8. `ok` is separate from the text, since a repeated `uniform` is reported
	// but still accepted, and an unclosed function body is accepted with no message.
	struct Case {
		const char *text;
		bool ok;
		const char *errors;
	} cases[] = {
		{"int4 a = {1, 2, 3, 4};\nfloat b;", false, "s (1, 8): Invalid type 'int4' used for assignment\n"},
		{"bool a = true;", false, "s (1, 8): Invalid type 'bool' used for assignment\n"},
		{"uniform uniform float a;", true, "s (1, 9): 'uniform' keyword already specified\n"},
		{"const float f() {}", false, "s (1, 14): 'const' keyword cannot be used with a function\n"},
		{"float a;\n{ x; }\nfloat b;", false, "s (2, 1): Unexpected code segment\n"},
		{"float4 a = {1, 2, 3};", false, "s (1, 21): Expected ','\n"},
		{"float3x5 a = {1};", false, "s (1, 12): Invalid column count\ns (1, 17): Expected ','\n"},
		{"sampler_state s { BorderColor = -1; Filter = Point; };", false, "s (1, 35): Expected ';'\n"},
		{"struct A { float4 pos : POSITION; float2 uv }; float b;", false, "s (1, 45): Syntax error\n"},
		{"float f(float a) : 3 { } float g() { }", false,
		 "s (1, 20): Expected 'mapping'\ns (1, 22): Unexpected code segment\n"},
		{"float f() {", true, ""},
		{"float a", false, "s (1, 8): Unexpected EOF\n"},
		{"struct", false, "s (1, 7): Unexpected EOF\n"},
	};
	// A new Tree for each case keeps messages from carrying over, and EXPECT lets the remaining
	// cases run after a failure.
	for (const Case &c : cases) {
		Tree t(c.text);
		EXPECT_EQ(t.ok, c.ok) << c.text;
		EXPECT_EQ(t.errors(), c.errors) << c.text;
	}
}

// A failed parse still leaves a tree that can be read: `ok` is false, yet the declarations that
// were read whole stay in the arrays.
TEST(ShaderParser, DroppedDeclarationsLeaveTheRestReadable)
{
	// A function whose mapping is not a name is dropped; the next one is read.
	Tree mapping("float f(float a) : 3 { return a; }\nfloat g() { return 1; }\nfloat after;");
	EXPECT_FALSE(mapping.ok);
	ASSERT_EQ(mapping.tree.funcs.num, 1u);
	EXPECT_STREQ(mapping.tree.funcs.array[0].name, "g");
	EXPECT_NE(mapping.param("after"), nullptr);

	// A sampler item of two tokens is dropped, the others kept.
	Tree sampler("sampler_state s { BorderColor = -1; Filter = Point; };");
	ASSERT_EQ(sampler.tree.samplers.num, 1u);
	ASSERT_EQ(sampler.tree.samplers.array[0].states.num, 1u);
	EXPECT_STREQ(sampler.tree.samplers.array[0].states.array[0], "Filter");

	// A variable without its ";" is dropped without a message.
	Tree missing("float a float b;");
	EXPECT_EQ(missing.param("a"), nullptr);
}

TEST(ShaderParser, CommentAfterABodyBelongsToIt)
{
	Tree t("float f() { return 1; } // note\n/* more */ float g() { return 2; }");
	ASSERT_TRUE(t.ok) << t.errors();
	ASSERT_EQ(t.tree.funcs.num, 2u);
	// Both comments lie between the "}" of f and the "float" of g, so they fall inside f's range.
	// Only the first 13 characters, "{ return 1; }", and the presence of a newline are checked,
	// not how a comment is stored.
	const shader_func_decl &f = t.tree.funcs.array[0];
	EXPECT_EQ(std::string(f.body_end->text.array, f.body_end->text.len), "float");
	std::string body = text_of(f.body_start, f.body_end);
	EXPECT_EQ(body.substr(0, 13), "{ return 1; }");
	EXPECT_NE(body.find('\n'), std::string::npos);
}

TEST(ShaderParser, BodyRightAgainstTheNextDeclaration)
{
	// With no space between them, the range must stop right after "}" and take nothing from the
	// next "float".
	Tree t("float f(){return 1;}float g(){return 2;}");
	ASSERT_TRUE(t.ok) << t.errors();
	ASSERT_EQ(t.tree.funcs.num, 2u);
	EXPECT_EQ(text_of(t.tree.funcs.array[0].body_start, t.tree.funcs.array[0].body_end), "{return 1;}");
}

TEST(ShaderParser, SamplerConversion)
{
	// Expected values are in the order filter, address u, v, w, max anisotropy, border color.
	// States not given keep the defaults of the empty sampler: point, clamp, 1 and 0. State names
	// ignore case and a later one wins, so `filter = Anisotropy` gives way to the second `Filter`.
	// Border colors are read as hex after the first character, and xFFFFFFFF is held at
	// 0x7FFFFFFF, the largest signed 32-bit value.
	struct Case {
		const char *text;
		gs_sampler_desc desc;
	} cases[] = {
		{"sampler_state s { Filter = point; AddressU = WRAP; };",
		 {GS_FILTER_POINT, GS_ADDRESS_WRAP, GS_ADDRESS_CLAMP, GS_ADDRESS_CLAMP, 1, 0}},
		{"sampler_state s { };", {GS_FILTER_POINT, GS_ADDRESS_CLAMP, GS_ADDRESS_CLAMP, GS_ADDRESS_CLAMP, 1, 0}},
		{"sampler_state s { filter = Anisotropy; MaxAnisotropy = 16; addressw = Border; AddressV = mirror; "
		 "Filter = MIN_MAG_LINEAR_MIP_POINT; };",
		 {GS_FILTER_MIN_MAG_LINEAR_MIP_POINT, GS_ADDRESS_CLAMP, GS_ADDRESS_MIRROR, GS_ADDRESS_BORDER, 16, 0}},
		{"sampler_state s { BorderColor = x7F0000FF; };",
		 {GS_FILTER_POINT, GS_ADDRESS_CLAMP, GS_ADDRESS_CLAMP, GS_ADDRESS_CLAMP, 1, 0x7F0000FF}},
		{"sampler_state s { BorderColor = xFFFFFFFF; };",
		 {GS_FILTER_POINT, GS_ADDRESS_CLAMP, GS_ADDRESS_CLAMP, GS_ADDRESS_CLAMP, 1, 0x7FFFFFFF}},
		// A value starting with a digit loses that digit.
		{"sampler_state s { BorderColor = 1F; Unknown = 3; };",
		 {GS_FILTER_POINT, GS_ADDRESS_CLAMP, GS_ADDRESS_CLAMP, GS_ADDRESS_CLAMP, 1, 0xF}},
	};
	for (const Case &c : cases) {
		Tree t(c.text);
		ASSERT_TRUE(t.ok) << c.text << t.errors();
		ASSERT_EQ(t.tree.samplers.num, 1u) << c.text;
		gs_sampler_desc desc;
		// Filled with a pattern so that a field the conversion does not set shows up as a mismatch
		// instead of passing as a lucky zero.
		memset(&desc, 0xAB, sizeof(desc));
		shader_sampler_convert(&t.tree.samplers.array[0], &desc);
		EXPECT_EQ(desc.filter, c.desc.filter) << c.text;
		EXPECT_EQ(desc.address_u, c.desc.address_u) << c.text;
		EXPECT_EQ(desc.address_v, c.desc.address_v) << c.text;
		EXPECT_EQ(desc.address_w, c.desc.address_w) << c.text;
		EXPECT_EQ(desc.max_anisotropy, c.desc.max_anisotropy) << c.text;
		EXPECT_EQ(desc.border_color, c.desc.border_color) << c.text;
	}
}

TEST(ShaderParser, WordMappings)
{
	// Type names are matched exactly: "Float" is unknown although "float" is not.
	const std::pair<const char *, gs_shader_param_type> types[] = {
		{"bool", GS_SHADER_PARAM_BOOL},    {"float", GS_SHADER_PARAM_FLOAT},
		{"int", GS_SHADER_PARAM_INT},      {"string", GS_SHADER_PARAM_STRING},
		{"float2", GS_SHADER_PARAM_VEC2},  {"float3", GS_SHADER_PARAM_VEC3},
		{"float4", GS_SHADER_PARAM_VEC4},  {"int2", GS_SHADER_PARAM_INT2},
		{"int3", GS_SHADER_PARAM_INT3},    {"int4", GS_SHADER_PARAM_INT4},
		{"float4x4", GS_SHADER_PARAM_MATRIX4X4}, {"texture2d", GS_SHADER_PARAM_TEXTURE},
		{"texture_rect", GS_SHADER_PARAM_TEXTURE}, {"texture", GS_SHADER_PARAM_TEXTURE},
		{"float3x3", GS_SHADER_PARAM_UNKNOWN}, {"Float", GS_SHADER_PARAM_UNKNOWN},
		{"uint", GS_SHADER_PARAM_UNKNOWN},
	};
	for (const auto &t : types)
		EXPECT_EQ(get_shader_param_type(t.first), t.second) << t.first;

	// Short filter names ignore case. An unmatched name falls back to linear, whereas a sampler
	// with no Filter state at all gets point.
	const std::pair<const char *, gs_sample_filter> filters[] = {
		{"Point", GS_FILTER_POINT}, {"POINT", GS_FILTER_POINT}, {"MIN_MAG_MIP_POINT", GS_FILTER_POINT},
		{"linear", GS_FILTER_LINEAR}, {"MIN_MAG_MIP_LINEAR", GS_FILTER_LINEAR},
		{"anisotropy", GS_FILTER_ANISOTROPIC},
		{"MIN_MAG_POINT_MIP_LINEAR", GS_FILTER_MIN_MAG_POINT_MIP_LINEAR},
		{"MIN_POINT_MAG_LINEAR_MIP_POINT", GS_FILTER_MIN_POINT_MAG_LINEAR_MIP_POINT},
		{"MIN_POINT_MAG_MIP_LINEAR", GS_FILTER_MIN_POINT_MAG_MIP_LINEAR},
		{"MIN_LINEAR_MAG_MIP_POINT", GS_FILTER_MIN_LINEAR_MAG_MIP_POINT},
		{"MIN_LINEAR_MAG_POINT_MIP_LINEAR", GS_FILTER_MIN_LINEAR_MAG_POINT_MIP_LINEAR},
		{"MIN_MAG_LINEAR_MIP_POINT", GS_FILTER_MIN_MAG_LINEAR_MIP_POINT},
		{"min_mag_mip_point", GS_FILTER_LINEAR}, // the long names are exact
		{"Nearest", GS_FILTER_LINEAR},
	};
	for (const auto &f : filters)
		EXPECT_EQ(get_sample_filter(f.first), f.second) << f.first;

	// Case is ignored here too, and an unmatched name such as "Edge" becomes clamp.
	const std::pair<const char *, gs_address_mode> modes[] = {
		{"Clamp", GS_ADDRESS_CLAMP}, {"none", GS_ADDRESS_CLAMP}, {"WRAP", GS_ADDRESS_WRAP},
		{"repeat", GS_ADDRESS_WRAP}, {"Mirror", GS_ADDRESS_MIRROR}, {"border", GS_ADDRESS_BORDER},
		{"mirroronce", GS_ADDRESS_MIRRORONCE}, {"Edge", GS_ADDRESS_CLAMP},
	};
	for (const auto &m : modes)
		EXPECT_EQ(get_address_mode(m.first), m.second) << m.first;
}

// Each prefix of a valid shader is either refused with an error that says why, or read into
// declarations that are whole (named, typed); and either way every allocation of the parse
// comes back.
TEST(ShaderParser, EveryTruncationParsesSafely)
{
	const std::string text = basic_shader;
	// The baseline is taken once before the loop, so an allocation left at one length also fails
	// the lengths after it.
	const long allocations = bnum_allocs();
	size_t refused = 0;
	// From one character on: an empty text has nothing to point an error at.
	for (size_t len = 1; len <= text.size(); len++) {
		SCOPED_TRACE("first " + std::to_string(len) + " characters");
		{
			// The inner block destroys the Tree before the allocations are counted. The cut string
			// is a temporary that ends with this statement, so whatever is read afterwards has to
			// come from the tree's own copy.
			Tree t(text.substr(0, len).c_str());
			if (!t.ok) {
				refused++;
				EXPECT_NE(t.errors(), "") << "refused without an error";
			}
			// Testing `ok` in the loop condition skips these checks for a refused text, of which
			// only an error message is asked.
			for (size_t i = 0; t.ok && i < t.tree.params.num; i++) {
				EXPECT_NE(t.tree.params.array[i].name, nullptr);
				EXPECT_NE(t.tree.params.array[i].type, nullptr);
			}
			for (size_t i = 0; t.ok && i < t.tree.structs.num; i++)
				EXPECT_NE(t.tree.structs.array[i].name, nullptr);
			for (size_t i = 0; t.ok && i < t.tree.funcs.num; i++) {
				EXPECT_NE(t.tree.funcs.array[i].name, nullptr);
				EXPECT_NE(t.tree.funcs.array[i].return_type, nullptr);
			}
		}
		EXPECT_EQ(bnum_allocs(), allocations) << "allocations left by the parse";
	}
	// Guards against an empty test: if nothing were refused, the check for an error message would
	// never have run.
	EXPECT_GT(refused, 0u) << "a cut inside a declaration is refused";
	Tree whole(basic_shader);
	EXPECT_TRUE(whole.ok) << whole.errors();
}

TEST(ShaderParser, NullArguments)
{
	// Called directly because Tree passes its own tree and a file name each time. The second call
	// shows that a null text is refused and that the tree can still be freed afterwards.
	EXPECT_FALSE(shader_parse(nullptr, "float a;", nullptr));
	shader_parse_tree tree;
	shader_parse_tree_init(&tree);
	EXPECT_FALSE(shader_parse(&tree, nullptr, nullptr));
	shader_parse_tree_free(&tree);
	EXPECT_EQ(get_shader_param_type(nullptr), GS_SHADER_PARAM_UNKNOWN);
}

} // namespace
