// The effect language to GLSL: whole-text golden output for a vertex and pixel pair, and a
// table of rewrites that each check one construct.

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

#include "gl-shaderparser.h"
#include "test-support.h"

namespace {

// The tests run effect-language text through gl_parser and compare the GLSL it writes, with no
// device fixture. translate parses with a new parser on each call and gives an empty string on
// failure, so a test that expects failure passes ok. body cuts off the fixed helper functions,
// which lets the golden texts cover just the part that depends on the source. The golden tests
// compare that part in full, GlslRewrite looks for one fragment per row of rewrite_cases, and the
// rest check failure reports, identifier replacement and casts.
std::string translate(const std::string &text, gl_shader_kind kind, bool *ok = nullptr)
{
	gl_parser parser(kind);
	const bool success = gl_shader_parse(&parser, text.c_str(), "test.effect");
	if (ok)
		*ok = success;
	return success ? parser.gl_string : std::string();
}

// Only the part of the output after the fixed header and texel-load functions.
std::string body(const std::string &glsl)
{
	// Both texel-load functions end with this text, and they close the fixed part, so the
	// source-dependent part starts after its second occurrence.
	const std::string marker = "\treturn color;\n}\n\n";
	const size_t first = glsl.find(marker);
	// Searching from first + 1 moves past the first match. If there was none, npos + 1 wraps to 0,
	// the search fails again and the whole text is returned, so a mismatch shows everything that
	// was written.
	const size_t second = glsl.find(marker, first + 1);
	return second == std::string::npos ? glsl : glsl.substr(second + marker.size());
}

// Only the start of the fixed part: it stops after two kiv_lerp overloads, and more helpers
// follow. It is therefore compared as a prefix, not as the complete fixed text.
const char header[] = "#version 330\n#extension GL_ARB_gpu_shader5 : enable\n\n"
		      "const bool kiv_glsl_compile = true;\n\n"
		      "float kiv_pow(float x, float y)\n{\n\treturn pow(x, y);\n}\n\n"
		      "vec2 kiv_pow(vec2 x, vec2 y)\n{\n\treturn pow(x, y);\n}\n\n"
		      "vec3 kiv_pow(vec3 x, vec3 y)\n{\n\treturn pow(x, y);\n}\n\n"
		      "vec4 kiv_pow(vec4 x, vec4 y)\n{\n\treturn pow(x, y);\n}\n\n"
		      "vec2 kiv_pow(vec2 x, float y)\n{\n\treturn pow(x, vec2(y));\n}\n\n"
		      "vec3 kiv_pow(vec3 x, float y)\n{\n\treturn pow(x, vec3(y));\n}\n\n"
		      "vec4 kiv_pow(vec4 x, float y)\n{\n\treturn pow(x, vec4(y));\n}\n\n"
		      "vec2 kiv_pow(float x, vec2 y)\n{\n\treturn pow(vec2(x), y);\n}\n\n"
		      "vec3 kiv_pow(float x, vec3 y)\n{\n\treturn pow(vec3(x), y);\n}\n\n"
		      "vec4 kiv_pow(float x, vec4 y)\n{\n\treturn pow(vec4(x), y);\n}\n\n"
		      "float kiv_lerp(float a, float b, float t)\n{\n\treturn mix(a, b, t);\n}\n\n"
		      "vec2 kiv_lerp(vec2 a, float b, float t)\n{\n\treturn mix(a, vec2(b), t);\n}\n\n";

// The texel-load functions end the fixed part.
const char load_functions[] = "vec4 kiv_load_2d(sampler2D s, ivec3 p_lod)\n{\n\tint lod = p_lod.z;\n"
		      "\tvec2 size = textureSize(s, lod);\n\tvec2 p = (vec2(p_lod.xy) + 0.5) / size;\n"
		      "\tvec4 color = textureLod(s, p, lod);\n\treturn color;\n}\n\n"
		      "vec4 kiv_load_3d(sampler3D s, ivec4 p_lod)\n{\n\tint lod = p_lod.w;\n"
		      "\tvec3 size = textureSize(s, lod);\n\tvec3 p = (vec3(p_lod.xyz) + 0.5) / size;\n"
		      "\tvec4 color = textureLod(s, p, lod);\n\treturn color;\n}\n\n";

// One struct serves as both input and output. That makes the position play two roles: a numbered
// input on the way in and gl_Position on the way out.
const char vertex_source[] = "uniform float4x4 ViewProj;\n"
			     "struct VertInOut {\n\tfloat4 pos : POSITION;\n\tfloat2 uv : TEXCOORD0;\n"
			     "\tfloat2 uv2 : TEXCOORD1;\n};\n"
			     "VertInOut main(VertInOut vert_in)\n{\n\tVertInOut vert_out;\n"
			     "\tvert_out.pos = mul(float4(vert_in.pos.xyz, 1.0), ViewProj);\n"
			     "\tvert_out.uv = vert_in.uv;\n\tvert_out.uv2 = vert_in.uv2;\n\treturn vert_out;\n}\n";

// The source's main becomes _main_wrap, and a generated main copies the inputs in, calls it and
// copies the results out. Inputs count the position, so uv is _input_attrib1; outputs do not, as
// the position goes to gl_Position, so uv is _vertex_shader_attrib0. mul turns into a product with
// each operand in its own parentheses, which keeps precedence whatever expression is passed.
const char vertex_golden[] =
	"uniform mat4x4 ViewProj;\n\n"
	"in vec4 _input_attrib0;\nin vec2 _input_attrib1;\nin vec2 _input_attrib2;\n\n"
	"out vec2 _vertex_shader_attrib0;\nout vec2 _vertex_shader_attrib1;\n\n"
	"out gl_PerVertex {\n\tvec4 gl_Position;\n};\n\n"
	"struct VertInOut {\n\tvec4 pos;\n\tvec2 uv;\n\tvec2 uv2;\n};\n\n"
	"VertInOut _main_wrap(VertInOut vert_in)\n{\n\tVertInOut vert_out;\n"
	"\tvert_out.pos = ((vec4(vert_in.pos.xyz, 1.0)) * (ViewProj));\n"
	"\tvert_out.uv = vert_in.uv;\n\tvert_out.uv2 = vert_in.uv2;\n\treturn vert_out;\n}\n\n"
	"void main(void)\n{\n\tVertInOut vert_in;\n\tVertInOut outputval;\n\n"
	"\tvert_in.pos = _input_attrib0;\n\tvert_in.uv = _input_attrib1;\n\tvert_in.uv2 = _input_attrib2;\n"
	"\n\toutputval = _main_wrap(vert_in);\n\n"
	"\tgl_Position = outputval.pos;\n"
	"\t_vertex_shader_attrib0 = outputval.uv;\n\t_vertex_shader_attrib1 = outputval.uv2;\n}\n";

const char pixel_source[] = "uniform texture2d image;\n"
			    "sampler_state def_sampler {\n\tFilter = Linear;\n};\n"
			    "struct VertInOut {\n\tfloat4 pos : POSITION;\n\tfloat2 uv : TEXCOORD0;\n"
			    "\tfloat2 uv2 : TEXCOORD1;\n};\n"
			    "float4 main(VertInOut vert_in) : TARGET\n{\n"
			    "\treturn image.Sample(def_sampler, vert_in.uv2) * saturate(vert_in.pos.x);\n}\n";

// The input names must equal the vertex shader's output names, because GLSL 3.30 links the stages
// by name: uv2 is _vertex_shader_attrib1 in both texts. The position comes from gl_FragCoord and
// takes no number, which keeps the counting in step. The sampler state disappears from the text,
// leaving a combined sampler2D.
const char pixel_golden[] =
	"uniform sampler2D image;\n\n"
	"in vec2 _vertex_shader_attrib0;\nin vec2 _vertex_shader_attrib1;\n\n"
	"out vec4 _pixel_shader_attrib0;\n\n"
	"struct VertInOut {\n\tvec4 pos;\n\tvec2 uv;\n\tvec2 uv2;\n};\n\n"
	"vec4 _main_wrap(VertInOut vert_in)\n{\n"
	"\treturn texture(image, vert_in.uv2) * clamp(vert_in.pos.x, 0.0, 1.0);\n}\n\n"
	"void main(void)\n{\n\tVertInOut vert_in;\n"
	"\tvert_in.pos = gl_FragCoord;\n\tvert_in.uv = _vertex_shader_attrib0;\n"
	"\tvert_in.uv2 = _vertex_shader_attrib1;\n"
	"\n\t_pixel_shader_attrib0 = _main_wrap(vert_in);\n}\n";

} // namespace

TEST(GlslTranslation, VertexAndPixelPairMatchGolden)
{
	const std::string vertex = translate(vertex_source, GL_SHADER_KIND_VERTEX);
	// sizeof counts the terminating zero of the array, so 1 is subtracted to compare the visible
	// characters only.
	ASSERT_EQ(vertex.compare(0, sizeof(header) - 1, header), 0) << vertex;
	EXPECT_NE(vertex.find(load_functions), std::string::npos) << vertex;
	// A sample of the mixed overloads beyond the header array: the scalar argument is widened to
	// the vector type, since mix wants both ends of the same type.
	EXPECT_NE(vertex.find("vec3 kiv_lerp(float a, vec3 b, vec3 t)\n{\n\treturn mix(vec3(a), b, t);\n}\n"),
		  std::string::npos);
	EXPECT_EQ(body(vertex), vertex_golden);

	const std::string pixel = translate(pixel_source, GL_SHADER_KIND_PIXEL);
	EXPECT_EQ(body(pixel), pixel_golden);
}

TEST(GlslTranslation, PositionalNamesAndSamplerSlots)
{
	gl_parser parser(GL_SHADER_KIND_PIXEL);
	ASSERT_TRUE(gl_shader_parse(&parser, pixel_source, "test.effect"));
	// Two inputs and one output. The position has no entry because it is read from gl_FragCoord.
	ASSERT_EQ(parser.attribs.size(), 3u);
	EXPECT_EQ(parser.attribs[0].name, "_vertex_shader_attrib0");
	// The generated name replaces the source's, while mapping keeps the semantic that it was
	// declared with.
	EXPECT_STREQ(parser.attribs[0].mapping, "TEXCOORD0");
	EXPECT_TRUE(parser.attribs[0].input);
	EXPECT_EQ(parser.attribs[2].name, "_pixel_shader_attrib0");
	EXPECT_FALSE(parser.attribs[2].input);
	ASSERT_EQ(parser.parser.params.num, 1u);
	// The slot comes from the sampler state used in the Sample call; def_sampler is the first one
	// declared, hence 0.
	EXPECT_EQ(parser.parser.params.array[0].sampler_slot, 0);
}

// Each row is one source text and a fragment its translation must contain. The text in what also
// becomes the test's name, so it has to stay distinct between rows.
struct rewrite_case {
	const char *what;
	gl_shader_kind kind;
	const char *source;
	const char *expected; // must appear in the output
	const char *absent;   // must not appear, or null
};

// Fragments match byte for byte, tabs and line breaks included. Several rows guard against plain
// text replacement: replacing uv inside uv2 would give _input_attrib12, Float4 must survive the
// mapping of float4, and a cast must take in the whole of counts.x, not just counts. The sincos
// row needs a new number for each call, because both temporaries are declared in the same scope.
// Rows such as mul(p) or an unknown sampler expect the text to pass through unchanged, and the
// parse still succeeds.
const rewrite_case rewrite_cases[] = {
	{"two sincos calls count up", GL_SHADER_KIND_PIXEL,
	 "float4 main(float4 p : POSITION) : TARGET\n{\n\tfloat s, c, t, u;\n\tsincos(p.x, s, c);\n"
	 "\tsincos(p.y, t, u);\n\treturn float4(s, c, t, u);\n}\n",
	 "float sincos_var_internal_1 = (p.x); s = sin(sincos_var_internal_1); c = cos(sincos_var_internal_1);\n"
	 "\tfloat sincos_var_internal_2 = (p.y); t = sin(sincos_var_internal_2); u = cos(sincos_var_internal_2);",
	 nullptr},
	{"nested mad keeps the inner call", GL_SHADER_KIND_PIXEL,
	 "float f(float a, float b) { return a; }\n"
	 "float4 main(float4 p : POSITION) : TARGET\n{\n\treturn mad(p, f(p.x, p.y), mad(p, p, p));\n}\n",
	 "return ((p) * (f(p.x, p.y)) + (((p) * (p) + (p))));", nullptr},
	{"renamed intrinsics", GL_SHADER_KIND_PIXEL,
	 "float4 main(float4 p : POSITION) : TARGET\n{\n"
	 "\treturn float4(frac(p.x), lerp(p.y, 1.0, 0.5), atan2(p.z, 1.0), rsqrt(fmod(ddx(p.w), ddy(2.0))));\n}\n",
	 "vec4(fract(p.x), kiv_lerp(p.y, 1.0, 0.5), atan(p.z, 1.0), inversesqrt(mod(dFdx(p.w), dFdy(2.0))))", nullptr},
	{"unknown sampler stays a method call", GL_SHADER_KIND_PIXEL,
	 "uniform texture2d image;\nfloat4 main(float2 uv : TEXCOORD0) : TARGET\n{\n"
	 "\treturn image.Sample(no_sampler, uv);\n}\n",
	 "image.Sample(no_sampler, uv)", nullptr},
	{"cube SampleLevel and Load", GL_SHADER_KIND_PIXEL,
	 "uniform texture_cube cube;\nsampler_state s { Filter = Point; };\n"
	 "float4 main(float3 uv : TEXCOORD0) : TARGET\n{\n"
	 "\treturn cube.SampleLevel(s, uv, 0) + cube.Load(int3(1, 2, 0));\n}\n",
	 "textureLod(cube, uv, 0) + kiv_load_2d(cube, ivec3(1, 2, 0))", nullptr},
	{"3D Load and SampleGrad", GL_SHADER_KIND_PIXEL,
	 "uniform texture3d vol;\nsampler_state s { Filter = Point; };\n"
	 "float4 main(float3 uv : TEXCOORD0) : TARGET\n{\n"
	 "\treturn vol.Load(int4(1, 2, 3, 0)) + vol.SampleGrad(s, uv, uv, uv);\n}\n",
	 "kiv_load_3d(vol, ivec4(1, 2, 3, 0)) + textureGrad(vol, uv, uv, uv)", nullptr},
	{"whole-token type mapping", GL_SHADER_KIND_PIXEL,
	 "struct Float4 { float x; };\nfloat4 main(float4 p : POSITION) : TARGET\n{\n"
	 "\tfloat4x4 m; Float4 f; float4 v = p;\n\treturn v;\n}\n",
	 "\tmat4x4 m; Float4 f; vec4 v = p;", nullptr},
	{"VERTEXID has no input variable", GL_SHADER_KIND_VERTEX,
	 "struct V { float4 pos : POSITION; uint id : VERTEXID; };\n"
	 "struct O { float4 pos : POSITION; float2 uv : TEXCOORD0; };\n"
	 "O main(V v)\n{\n\tO o;\n\to.pos = v.pos;\n\to.uv = float2(v.id, 0.0);\n\treturn o;\n}\n",
	 "\tv.id = uint(gl_VertexID);\n", "in uint"},
	{"const global loses its initialiser", GL_SHADER_KIND_PIXEL,
	 "const float scale = 2.0;\nfloat4 main(float4 p : POSITION) : TARGET\n{\n\treturn p * scale;\n}\n",
	 "const float scale;\n", nullptr},
	{"names that contain each other stay apart", GL_SHADER_KIND_VERTEX,
	 "struct V { float4 pos : POSITION; float2 uv : TEXCOORD0; float2 uv2 : TEXCOORD1; };\n"
	 "V main(V v)\n{\n\treturn v;\n}\n",
	 "\tv.uv = _input_attrib1;\n\tv.uv2 = _input_attrib2;\n", "_input_attrib12"},
	{"main parameters map types and are all assigned", GL_SHADER_KIND_PIXEL,
	 "float4 main(float2 uv : TEXCOORD0, float4 tint : COLOR) : TARGET\n{\n\treturn tint * uv.x;\n}\n",
	 "\tvec2 uv;\n\tvec4 tint;\n\tuv = _vertex_shader_attrib0;\n\ttint = _vertex_shader_attrib1;\n"
	 "\n\t_pixel_shader_attrib0 = _main_wrap(uv, tint);",
	 "float2 uv;"},
	{"parameterless main has no inputs", GL_SHADER_KIND_PIXEL,
	 "float4 main() : TARGET\n{\n\treturn float4(1.0, 0.0, 0.0, 1.0);\n}\n",
	 "\t_pixel_shader_attrib0 = _main_wrap();", "in "},
	{"a cast converts the whole postfix expression", GL_SHADER_KIND_PIXEL,
	 "uniform int3 counts;\nuniform float4 table[2];\n"
	 "float4 main(float4 p : POSITION) : TARGET\n{\n\treturn float4((float)counts.x, (int)table[1].y, "
	 "(float)saturate(p.z), 1.0);\n}\n",
	 "return vec4(float(counts.x), int(table[1].y), float(clamp(p.z, 0.0, 1.0)), 1.0);", "float(counts).x"},
	{"vector casts of comparisons compare per component", GL_SHADER_KIND_PIXEL,
	 "float4 main(float4 p : POSITION) : TARGET\n{\n\tfloat3 v = p.xyz;\n"
	 "\treturn float4((float3)((v) <= 0.04045) + (float3)(v > (v * 2.0)), (float)(p.w < 0.5));\n}\n",
	 "vec4(vec3(lessThanEqual(vec3((v)), vec3(0.04045))) + vec3(greaterThan(vec3(v), vec3((v * 2.0)))), "
	 "float(p.w < 0.5))",
	 nullptr},
	{"a scalar exponent widens to the base", GL_SHADER_KIND_PIXEL,
	 "float4 main(float4 p : POSITION) : TARGET\n{\n\treturn float4(pow(p.xyz, 2.2), 1.0);\n}\n",
	 "return vec4(kiv_pow(p.xyz, 2.2), 1.0);", nullptr},
	{"matrix constructors fill rows", GL_SHADER_KIND_PIXEL,
	 "float4 main(float4 p : POSITION) : TARGET\n{\n\tfloat3x3 m = float3x3(0.0, 1.0, 0.0, 0.0, 0.0, 1.0, 1.0, 0.0, 0.0);\n"
	 "\tfloat4x4 n = float4x4(p, p, p, p);\n\treturn float4(mul(m, p.xyz), mul(n, p).x);\n}\n",
	 "\tmat3x3 m = kiv_float3x3(0.0, 1.0, 0.0, 0.0, 0.0, 1.0, 1.0, 0.0, 0.0);\n\tmat4x4 n = kiv_float4x4(p, p, p, p);",
	 nullptr},
	{"matrix constructors build the transpose", GL_SHADER_KIND_PIXEL,
	 "float4 main(float4 p : POSITION) : TARGET\n{\n\treturn p;\n}\n",
	 "mat3x3 kiv_float3x3(vec3 a, vec3 b, vec3 c)\n{\n\treturn transpose(mat3x3(a, b, c));\n}\n", nullptr},
	{"mul with too few arguments is left to the compiler", GL_SHADER_KIND_PIXEL,
	 "float4 main(float4 p : POSITION) : TARGET\n{\n\treturn mul(p);\n}\n", "return mul(p);", nullptr},
};

class GlslRewrite : public testing::TestWithParam<rewrite_case> {};

TEST_P(GlslRewrite, WritesExpectedGlsl)
{
	const rewrite_case &c = GetParam();
	bool ok = false;
	const std::string glsl = translate(c.source, c.kind, &ok);
	// Stops here when the parse fails, since searching an empty string would only add a misleading
	// second failure.
	ASSERT_TRUE(ok) << c.what;
	// The whole output is searched, not just the body, because one row expects a matrix helper
	// that its source never calls.
	EXPECT_NE(glsl.find(c.expected), std::string::npos) << c.what << "\n" << glsl;
	// The absent text is looked for in the body only, so words in the fixed helper functions
	// cannot trigger a failure.
	if (c.absent) {
		EXPECT_EQ(body(glsl).find(c.absent), std::string::npos) << c.what << "\n" << glsl;
	}
}

// Googletest accepts only letters, digits and underscores in these names, so other characters
// become underscores: "3D Load and SampleGrad" gives 3D_Load_and_SampleGrad. Two descriptions that
// differ only in punctuation would collide. The cast to unsigned char is needed because isalnum is
// undefined for negative char values.
std::string rewrite_name(const testing::TestParamInfo<rewrite_case> &info)
{
	std::string name;
	for (const char *c = info.param.what; *c; c++)
		name += isalnum((unsigned char)*c) ? *c : '_';
	return name;
}

// Googletest finds this through argument-dependent lookup, so it must stay in the same namespace
// as rewrite_case. Without it a failing row would be printed as raw bytes instead of its
// description.
void PrintTo(const rewrite_case &c, std::ostream *os)
{
	*os << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, GlslRewrite, testing::ValuesIn(rewrite_cases), rewrite_name);

TEST(GlslTranslation, FailuresAreReported)
{
	test_support::LogCapture log;
	bool ok = true;
	// Valid text with no main: it can be parsed, but there is nothing to wrap as the entry point,
	// and the reason is logged as an error.
	translate("float4 helper() { return float4(0, 0, 0, 0); }\n", GL_SHADER_KIND_PIXEL, &ok);
	EXPECT_FALSE(ok);
	EXPECT_TRUE(log.contains(LOG_ERROR, "function 'main' not found"));

	// Broken syntax takes another path: the messages collected by the parser are logged together
	// as a warning, while the call still reports failure.
	translate("float4 main( : TARGET { {\n", GL_SHADER_KIND_PIXEL, &ok);
	EXPECT_FALSE(ok);
	EXPECT_TRUE(log.contains(LOG_WARNING, "Shader parser errors/warnings:"));
}

TEST(GlslTranslation, IdentifierReplacementIsWholeWord)
{
	// A match counts only if no identifier character touches it. The two at the ends of the string
	// and the member in a.uv are replaced, as a dot is a boundary; uv2 and _uv are longer
	// identifiers and stay.
	std::string text = "uv uv2 a.uv _uv uv";
	gl_replace_identifier(text, "uv", "X");
	EXPECT_EQ(text, "X uv2 a.X _uv X");
}

TEST(GlslTranslation, CStyleCastsBecomeConstructors)
{
	bool ok = false;
	// Covers four forms at once. A scalar comparison keeps its operator inside float(...), but the
	// float3 one becomes lessThanEqual with both sides widened to vec3, because GLSL's <= takes
	// scalars only. A cast without parentheses around its operand, (int)a, becomes int(a). In (a)
	// * 2.0 the parentheses hold a variable and not a type, so nothing is rewritten.
	const std::string glsl = translate("float4 main(float4 p : POSITION) : TARGET\n{\n"
					   "\tfloat a = (float)(p.x > 0.5);\n\tfloat3 b = (float3)(p.xyz <= 0.1);\n"
					   "\tint c = (int)a;\n\tfloat d = (a) * 2.0;\n"
					   "\treturn float4(a, b.x, c, d);\n}\n",
					   GL_SHADER_KIND_PIXEL, &ok);
	ASSERT_TRUE(ok);
	EXPECT_NE(glsl.find("\tfloat a = float(p.x > 0.5);\n\tvec3 b = vec3(lessThanEqual(vec3(p.xyz), vec3(0.1)));\n"
			    "\tint c = int(a);\n\tfloat d = (a) * 2.0;\n"),
		  std::string::npos)
		<< glsl;
}
