// Shaders on Mesa: params, vertex inputs and sampler states of the source; compile failures
// with the compiler's log; value sizes; programs cached per pair and dropped with a shader;
// uniform upload.

#include "gl-test-draw.h"

#include <algorithm>

using test_support::LogCapture;

namespace {

// The tests create shaders from small effect-language texts and check what the device keeps of
// them: params, vertex inputs, samplers, linked programs and finally drawn pixels. They follow a
// shader's life from creation and failed creation, through setting values, to drawing and
// destruction. GlDrawTest supplies the device, the vertex shader vs and the lists of textures and
// shaders. A test that destroys a shader itself must also take it off the shaders list, so that no
// freed pointer stays there.
const char *const vs_inputs = R"(
uniform float4x4 ViewProj;
uniform float4x4 World;
struct VertIn {
	float4 pos : POSITION;
	float4 norm : NORMAL;
	float4 col : COLOR;
	float2 uv : TEXCOORD0;
	float2 uv_far : TEXCOORD12;
};
struct VertOut { float4 pos : POSITION; float2 uv : TEXCOORD0; };
VertOut main(VertIn vert_in)
{
	VertOut vert_out;
	vert_out.pos = mul(mul(float4(vert_in.pos.xyz, 1.0), World), ViewProj) + vert_in.norm + vert_in.col;
	vert_out.uv = vert_in.uv + vert_in.uv_far;
	return vert_out;
}
)";

// The uniform named unused is declared but never read, so the GLSL compiler can drop it while the
// source's param list still has it. The two sampler states differ, which gives each texture its
// own sampler index.
const char *const ps_two_textures = R"(
uniform texture2d image;
uniform texture2d mask;
uniform float4 color;
uniform float unused;
sampler_state image_sampler { Filter = Linear; AddressU = Clamp; AddressV = Clamp; };
sampler_state mask_sampler { Filter = Point; AddressU = Wrap; AddressV = Wrap; };
struct VertOut { float4 pos : POSITION; float2 uv : TEXCOORD0; };
float4 main(VertOut vert_in) : TARGET
{
	return image.Sample(image_sampler, vert_in.uv) * mask.Sample(mask_sampler, vert_in.uv).a * color;
}
)";

// Builds a pixel shader that samples textures t0 to t8. Each pass of the loop adds a declaration
// and a term such as " + t3.Sample(s, vert_in.uv)", so all nine take part in the returned sum.
std::string nine_textures()
{
	std::string text, sum = "float4(0.0, 0.0, 0.0, 0.0)";
	for (int i = 0; i < 9; i++) {
		text += "uniform texture2d t" + std::to_string(i) + ";\n";
		sum += " + t" + std::to_string(i) + ".Sample(s, vert_in.uv)";
	}
	return text + "sampler_state s { Filter = Point; };\n"
		      "struct VertOut { float4 pos : POSITION; float2 uv : TEXCOORD0; };\n"
		      "float4 main(VertOut vert_in) : TARGET\n{\n\treturn " +
	       sum + ";\n}\n";
}

} // namespace

TEST_F(GlDrawTest, ShaderRecordsParamsInputsAndSamplers)
{
	gs_shader_t *vs_made = shader(false, vs_inputs);
	gs_shader_t *ps = shader(true, ps_two_textures);
	ASSERT_TRUE(vs_made && ps);

	ASSERT_EQ(vs_made->attribs.size(), 5u);
	const shader_attrib_kind kinds[] = {ATTRIB_POSITION, ATTRIB_NORMAL, ATTRIB_COLOR, ATTRIB_TEXCOORD, ATTRIB_TEXCOORD};
	// Expected set index of each input. The second texture coordinate gets 1 although its semantic
	// is TEXCOORD12, so the semantic's number is not used as the index.
	const size_t sets[] = {0, 0, 0, 0, 1};
	for (size_t i = 0; i < 5; i++) {
		EXPECT_EQ(vs_made->attribs[i].kind, kinds[i]) << i;
		EXPECT_EQ(vs_made->attribs[i].index, sets[i]) << i;
		// Inputs carry generated positional names in the order of the struct, not the names in the
		// source.
		EXPECT_EQ(vs_made->attribs[i].name, "_input_attrib" + std::to_string(i));
	}
	EXPECT_EQ(gs_shader_get_viewproj_matrix(vs_made), gs_shader_get_param_by_name(vs_made, "ViewProj"));
	EXPECT_EQ(gs_shader_get_world_matrix(vs_made), gs_shader_get_param_by_name(vs_made, "World"));

	// Four params, unused among them: the list comes from the source text, not from what survives
	// in a linked program.
	ASSERT_EQ(gs_shader_get_num_params(ps), 4);
	gs_sparam_t *image = gs_shader_get_param_by_idx(ps, 0);
	gs_sparam_t *mask = gs_shader_get_param_by_idx(ps, 1);
	EXPECT_EQ(gs_shader_get_param_by_name(ps, "mask"), mask);
	// Lookup by name is case-sensitive, and an unknown name gives null.
	EXPECT_EQ(gs_shader_get_param_by_name(ps, "Mask"), nullptr);
	EXPECT_EQ(image->texture_id, 0);
	EXPECT_EQ(mask->texture_id, 1);
	// Each texture param takes the index of the sampler state it is sampled with in main.
	EXPECT_EQ(image->sampler_id, 0);
	EXPECT_EQ(mask->sampler_id, 1);
	gs_shader_param_desc info = {};
	gs_shader_get_param_info(gs_shader_get_param_by_idx(ps, 2), &info);
	EXPECT_EQ(info.type, GS_SHADER_PARAM_VEC4);
	EXPECT_STREQ(info.name, "color");
	// A value param starts out marked as changed even though nothing has set it; a texture param
	// does not.
	EXPECT_TRUE(gs_shader_get_param_by_idx(ps, 2)->changed);
	EXPECT_FALSE(image->changed);
	ASSERT_EQ(ps->samplers.size(), 2u);

	// Loading the pixel shader fills the slots from its own sampler states.
	device_load_pixelshader(device, ps);
	EXPECT_EQ(device->cur_samplers[0], ps->samplers[0]);
	EXPECT_EQ(device->cur_samplers[1], ps->samplers[1]);
	EXPECT_EQ(device->cur_samplers[2], nullptr);
}

TEST_F(GlDrawTest, BadShaderTextGivesNullWithTheCompilerLog)
{
	// Taken before the failing creations and compared at the end, so a block leaked on any of the
	// three failure paths shows up.
	const long allocations = bnum_allocs();
	{
		LogCapture log;
		char *error = nullptr;
		EXPECT_EQ(device_pixelshader_create(device, nullptr, "none.effect", &error), nullptr);
		EXPECT_TRUE(log.contains(LOG_ERROR, "device_pixelshader_create (GL) failed"));
	}
	{
		// Translates, but Mesa refuses an undeclared name.
		const char *text = "struct VertOut { float4 pos : POSITION; };\n"
				   "float4 main(VertOut vert_in) : TARGET\n{\n\treturn undeclared_colour;\n}\n";
		LogCapture log;
		char *error = nullptr;
		EXPECT_EQ(device_pixelshader_create(device, text, "bad.effect", &error), nullptr);
		ASSERT_NE(error, nullptr);
		EXPECT_NE(std::string(error).find("undeclared_colour"), std::string::npos) << error;
		// The caller owns the error text. Keeping it would also upset the allocation count below.
		bfree(error);
		EXPECT_TRUE(log.contains(LOG_ERROR, "Error compiling shader"));
		EXPECT_TRUE(log.contains(LOG_ERROR, "undeclared_colour"));
		EXPECT_TRUE(log.contains(LOG_ERROR, "device_pixelshader_create (GL) failed"));
	}
	{
		// The device has eight units: a ninth texture would be bound past them.
		LogCapture log;
		// The error pointer may be null; the failure still reaches the log.
		EXPECT_EQ(device_pixelshader_create(device, nine_textures().c_str(), "nine.effect", nullptr), nullptr);
		EXPECT_TRUE(log.contains(LOG_ERROR, "device_pixelshader_create (GL) failed"));
	}
	EXPECT_EQ(bnum_allocs(), allocations);
}

namespace {

struct set_val_case {
	const char *declaration;
	size_t size;
	bool accepted;
};

// Sizes must match exactly. A float3 takes 3*4 = 12 bytes and is not padded to 16, a four-element
// float array takes all 16 bytes and not just one element's 4, and a bool is refused as a single
// byte.
const set_val_case set_val_cases[] = {
	{"uniform float3 value;", 12, true},
	{"uniform float3 value;", 16, false},
	{"uniform float value[4];", 16, true},
	{"uniform float value[4];", 4, false},
	{"uniform float4x4 value;", 64, true},
	{"uniform int2 value;", 8, true},
	{"uniform bool value;", 1, false},
};

} // namespace

TEST_F(GlDrawTest, ValuesOfTheWrongSizeAreRefusedAndTheOldOneKept)
{
	for (const set_val_case &c : set_val_cases) {
		const std::string text = std::string(c.declaration) +
					 "\nstruct VertOut { float4 pos : POSITION; };\n"
					 "float4 main(VertOut vert_in) : TARGET\n{\n\treturn float4(0.0, 0.0, 0.0, 1.0);\n}\n";
		gs_shader_t *ps = shader(true, text);
		ASSERT_NE(ps, nullptr) << c.declaration;
		gs_sparam_t *param = gs_shader_get_param_by_name(ps, "value");
		ASSERT_NE(param, nullptr);
		// A copy, because a refused value must leave the param exactly as it was.
		const std::vector<uint8_t> before = param->cur_value;
		std::vector<uint8_t> bytes(c.size, 0x3F);
		LogCapture log;
		gs_shader_set_val(param, bytes.data(), bytes.size());
		EXPECT_EQ(param->cur_value, c.accepted ? bytes : before) << c.declaration << " " << c.size;
		// The two booleans must agree, so an accepted value that logs the error fails as well as a
		// refused one that stays silent.
		EXPECT_EQ(log.contains(LOG_ERROR,
				       "gs_shader_set_val (GL): Size of shader param does not match the size of the input"),
			  !c.accepted)
			<< c.declaration << " " << c.size;
	}
}

namespace {

std::vector<GLuint> used_programs;

// Only records and does not pass the call on, so GL's own current program stays as it was while
// this is installed.
void APIENTRY record_use_program(GLuint program)
{
	used_programs.push_back(program);
}

} // namespace

TEST_F(GlDrawTest, ProgramsAreCachedPerPairAndDroppedWithAShader)
{
	gs_shader_t *ps = shader(true, ps_two_textures);
	gs_shader_t *ps2 = shader(true, sampling_ps("Filter = Point;"));
	gs_texture_t *target = texture(2, 2, GS_FMT_RGBA, nullptr, GS_TEX_RENDER_TARGET);
	const uint8_t white[] = {255, 255, 255, 255};
	gs_texture_t *tex = texture(1, 1, GS_FMT_RGBA, white);
	ASSERT_TRUE(ps && ps2 && target && tex);

	// The first pair draws; the param never set is not uploaded, the uniform the compiler
	// dropped has no place in the program.
	device_set_cull_mode(device, GS_NEITHER);
	LogCapture log;
	draw_full(target, 2, 2, ps, tex);
	// A float4 needs 4*4 = 16 bytes and the param still holds none.
	EXPECT_TRUE(log.contains(LOG_ERROR, "Parameter 'color' set to invalid size 0, expected 16"));
	gl_program *first = device->first_program;
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(device->cur_program, first);
	bool unused_uploaded = false, color_uploaded = false;
	// The flags tell whether a param has an entry in the linked program: color has one even though
	// its value was refused, unused has none.
	for (const program_param &pp : first->params) {
		unused_uploaded |= pp.param->name == "unused";
		color_uploaded |= pp.param->name == "color";
	}
	EXPECT_FALSE(unused_uploaded);
	EXPECT_TRUE(color_uploaded);

	// The same pair reuses its program; another pair adds one.
	draw_full(target, 2, 2, ps, tex);
	EXPECT_EQ(device->first_program, first);
	draw_full(target, 2, 2, ps2, tex);
	ASSERT_NE(device->first_program, first);
	// New programs go to the head of the list, so the older one follows.
	EXPECT_EQ(device->first_program->next, first);

	// Destroying the pixel shader in use drops its program and leaves no program in use.
	GlHook<PFNGLUSEPROGRAMPROC> hook(glUseProgram, record_use_program);
	used_programs.clear();
	gs_shader_destroy(ps2);
	shaders.erase(std::find(shaders.begin(), shaders.end(), ps2));
	// Exactly one call, with program 0, takes the doomed program out of use.
	EXPECT_EQ(used_programs, std::vector<GLuint>{0});
	EXPECT_EQ(device->cur_program, nullptr);
	EXPECT_EQ(device->first_program, first);
	EXPECT_EQ(first->next, nullptr);
	EXPECT_EQ(device->cur_pixel_shader, nullptr);

	// Destroying the vertex shader drops the rest.
	gs_shader_destroy(vs);
	shaders.erase(std::find(shaders.begin(), shaders.end(), vs));
	// The fixture's own pointer is cleared too, since the shader it named is gone. Both pairs used
	// this vertex shader, so no program is left.
	vs = nullptr;
	EXPECT_EQ(device->first_program, nullptr);
}

TEST_F(GlDrawTest, UniformsReachTheProgram)
{
	// Dividing the counts by 255 makes each one add that many steps to an 8-bit channel, which
	// keeps integer and float uniforms apart in the result.
	const char *text = R"(
uniform float4 color;
uniform float scale;
uniform int3 counts;
struct VertOut { float4 pos : POSITION; float2 uv : TEXCOORD0; };
float4 main(VertOut vert_in) : TARGET
{
	return color * scale + float4((float)counts.x, (float)counts.y, (float)counts.z, 0.0) / 255.0;
}
)";
	gs_shader_t *ps = shader(true, text);
	gs_texture_t *target = texture(1, 1, GS_FMT_RGBA, nullptr, GS_TEX_RENDER_TARGET);
	ASSERT_TRUE(ps && target);
	const vec4 color = {{{0.2f, 0.4f, 0.6f, 1.0f}}};
	gs_shader_set_vec4(gs_shader_get_param_by_name(ps, "color"), &color);
	gs_shader_set_float(gs_shader_get_param_by_name(ps, "scale"), 0.5f);
	const int counts[3] = {10, 20, 30};
	gs_shader_set_val(gs_shader_get_param_by_name(ps, "counts"), counts, sizeof(counts));
	device_set_cull_mode(device, GS_NEITHER);
	draw_full(target, 1, 1, ps, nullptr);
	const std::vector<uint8_t> out = read_back(target, 4);
	ASSERT_EQ(out.size(), 4u);
	// With scale 0.5, red is 0.1*255+10 = 35.5, green 71, blue 106.5 and alpha 127.5. The
	// tolerance of 1 allows either rounding of the halves.
	const double expected[4] = {0.1 * 255 + 10, 0.2 * 255 + 20, 0.3 * 255 + 30, 0.5 * 255};
	for (int c = 0; c < 4; c++)
		EXPECT_NEAR(out[c], expected[c], 1.0) << c;
}
