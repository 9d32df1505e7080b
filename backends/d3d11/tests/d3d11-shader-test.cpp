// Shader parameters and their constant layout, the HLSL text and input elements made
// from effect text, and the shader cache with a stand-in compiler.

#include "d3d11-test-device.h"
#include "d3d11-hlsl.h"

#include <cstdio>

extern "C" {
// These repeat the exports' signatures so the tests can call them directly. With C linkage the
// parameter types are not part of the symbol name, so a declaration that no longer matches its
// definition may still link; change both together.
__declspec(dllexport) gs_shader_t *device_vertexshader_create(gs_device_t *, const char *, const char *, char **);
__declspec(dllexport) gs_shader_t *device_pixelshader_create(gs_device_t *, const char *, const char *, char **);
__declspec(dllexport) void gs_shader_destroy(gs_shader_t *);
__declspec(dllexport) gs_sparam_t *gs_shader_get_param_by_name(gs_shader_t *, const char *);
__declspec(dllexport) gs_sparam_t *gs_shader_get_viewproj_matrix(const gs_shader_t *);
__declspec(dllexport) void gs_shader_set_float(gs_sparam_t *, float);
__declspec(dllexport) void gs_shader_set_val(gs_sparam_t *, const void *, size_t);
__declspec(dllexport) void gs_shader_set_vec4(gs_sparam_t *, const vec4 *);
__declspec(dllexport) void device_ortho(gs_device_t *, float, float, float, float, float, float);
__declspec(dllexport) gs_vertbuffer_t *device_vertexbuffer_create(gs_device_t *, gs_vertex_data *, uint32_t);
__declspec(dllexport) void gs_vertexbuffer_destroy(gs_vertbuffer_t *);
__declspec(dllexport) void device_draw(gs_device_t *, gs_draw_mode, uint32_t, uint32_t);
}

namespace {

// Builds params named p0, p1 and so on from pairs of type and array count, where 0 means not an
// array. One texture counter goes through the whole list, which is how the second texture gets
// slot 1 whatever stands between them.
std::vector<gs_shader_param> make_params(std::vector<std::pair<gs_shader_param_type, int>> types)
{
	std::vector<gs_shader_param> params;
	uint32_t textures = 0;
	for (size_t i = 0; i < types.size(); i++)
		params.emplace_back("p" + std::to_string(i), types[i].first, types[i].second, std::vector<uint8_t>(),
				    textures);
	return params;
}

// One parameter list with the byte offset expected for each entry and the total size. The size is
// where the last param ends, not rounded up to a full register. Offsets given for textures are
// placeholders that the test skips.
struct layout_case {
	std::vector<std::pair<gs_shader_param_type, int>> types;
	std::vector<size_t> positions;
	size_t size;
};

// Registers are 16 bytes and a value may not straddle two. In the first case the float takes 0..4,
// the vec3 fits in 4..16, the next float starts at 16 and the matrix moves up to 32, ending at 96.
// In the second, a vec3 at 8 would end at 20, so it moves to 16 and ends at 28. For float[4],
// three full registers and one float give 3 * 16 + 4 = 52, and a float after such an array may use
// the rest of its last register.
const layout_case layout_cases[] = {
	{{{GS_SHADER_PARAM_FLOAT, 0}, {GS_SHADER_PARAM_VEC3, 0}, {GS_SHADER_PARAM_FLOAT, 0}, {GS_SHADER_PARAM_MATRIX4X4, 0}},
	 {0, 4, 16, 32},
	 96},
	{{{GS_SHADER_PARAM_VEC2, 0}, {GS_SHADER_PARAM_VEC3, 0}}, {0, 16}, 28},
	{{{GS_SHADER_PARAM_TEXTURE, 0}, {GS_SHADER_PARAM_FLOAT, 0}, {GS_SHADER_PARAM_TEXTURE, 0}}, {0, 0, 0}, 4},
	// Every array element but the last fills a whole register, and an array starts one.
	{{{GS_SHADER_PARAM_FLOAT, 4}}, {0}, 52},
	{{{GS_SHADER_PARAM_FLOAT, 0}, {GS_SHADER_PARAM_FLOAT, 4}, {GS_SHADER_PARAM_FLOAT, 0}}, {0, 16, 68}, 72},
	{{{GS_SHADER_PARAM_VEC2, 3}, {GS_SHADER_PARAM_VEC4, 0}}, {0, 48}, 64},
	{{{GS_SHADER_PARAM_MATRIX4X4, 2}}, {0}, 128},
};

} // namespace

TEST(D3D11ShaderLayout, ParamsPackIntoRegistersAsHlslDoes)
{
	for (const layout_case &c : layout_cases) {
		std::vector<gs_shader_param> params = make_params(c.types);
		// This call also writes each param's `pos`, so it has to come before the loop that reads
		// them.
		EXPECT_EQ(gs_shader_layout_params(params), c.size);
		for (size_t i = 0; i < params.size(); i++) {
			// Textures take no space in the constant buffer, so their offset means nothing.
			if (params[i].type == GS_SHADER_PARAM_TEXTURE)
				continue;
			EXPECT_EQ(params[i].pos, c.positions[i]) << "param " << i << " of a case of size " << c.size;
		}
	}

	// Texture params count their own slots; other params keep slot 0.
	std::vector<gs_shader_param> textures = make_params(
		{{GS_SHADER_PARAM_TEXTURE, 0}, {GS_SHADER_PARAM_FLOAT, 0}, {GS_SHADER_PARAM_TEXTURE, 0}});
	EXPECT_EQ(textures[0].textureID, 0u);
	EXPECT_EQ(textures[1].textureID, 0u);
	EXPECT_EQ(textures[2].textureID, 1u);
}

TEST(D3D11ShaderText, EffectTextBecomesHlslAndInputElements)
{
	// The text mixes what must be rewritten (texture2d, POSITION, VERTEXID) with what must pass
	// through, and nests one struct in another to test the walk over the inputs.
	const char *text = "uniform float4x4 ViewProj;\n"
			   "uniform texture2d image;\n"
			   "struct Inner { float2 uv1 : TEXCOORD1; float4 color : COLOR; };\n"
			   "struct VertIn { float4 pos : POSITION; float2 uv : TEXCOORD0; Inner inner; };\n"
			   "VertIn main(VertIn vert_in, uint id : VERTEXID) { return vert_in; }\n";
	ShaderProcessor processor(nullptr);
	// Process parses the text; the three Build calls below each read that one parse and can follow
	// in any order only after it.
	processor.Process(text, "golden.effect");
	std::string hlsl;
	processor.BuildString(hlsl);
	// The whole text is compared, so whitespace must survive too. Only the type and semantic names
	// change, and one constant is put in front.
	EXPECT_EQ(hlsl, "static const bool kiv_glsl_compile = false;\n\n"
			"uniform float4x4 ViewProj;\n"
			"uniform Texture2D image;\n"
			"struct Inner { float2 uv1 : TEXCOORD1; float4 color : COLOR; };\n"
			"struct VertIn { float4 pos : SV_Position; float2 uv : TEXCOORD0; Inner inner; };\n"
			"VertIn main(VertIn vert_in, uint id : SV_VertexID) { return vert_in; }\n");

	std::vector<gs_shader_param_info> params;
	processor.BuildParams(params);
	ASSERT_EQ(params.size(), 2u);
	EXPECT_EQ(params[0].name, "ViewProj");
	// The param keeps the effect's own spelling of the type, although the HLSL above says
	// Texture2D.
	EXPECT_EQ(params[1].type, "texture2d");

	std::vector<D3D11_INPUT_ELEMENT_DESC> inputs;
	processor.BuildInputLayout(inputs);
	// Inner is flattened in place, giving its two fields after pos and uv. The vertex id is
	// produced by the pipeline, so it adds no element: four, not five.
	ASSERT_EQ(inputs.size(), 4u);
	// The slot follows the semantic and not the order of declaration: position is 0, colour 1, and
	// texture coordinates start at 2. That is why COLOR, declared last, has a lower slot than
	// TEXCOORD0.
	const struct {
		const char *name;
		UINT index;
		DXGI_FORMAT format;
		UINT slot;
	} expected[] = {
		{"SV_Position", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0},
		{"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 2},
		{"TEXCOORD", 1, DXGI_FORMAT_R32G32_FLOAT, 3},
		{"COLOR", 0, DXGI_FORMAT_R8G8B8A8_UNORM, 1},
	};
	for (size_t i = 0; i < 4; i++) {
		EXPECT_STREQ(inputs[i].SemanticName, expected[i].name) << i;
		EXPECT_EQ(inputs[i].SemanticIndex, expected[i].index) << i;
		EXPECT_EQ(inputs[i].Format, expected[i].format) << i;
		EXPECT_EQ(inputs[i].InputSlot, expected[i].slot) << i;
	}

	// A single declaration used as main's only parameter, with the element it must produce.
	struct element_case {
		const char *decl;
		const char *name;
		UINT index;
		DXGI_FORMAT format;
	};
	const element_case cases[] = {
		{"float t : TEXCOORD2", "TEXCOORD", 2, DXGI_FORMAT_R32_FLOAT},
		{"float4 c : COLOR0", "COLOR", 0, DXGI_FORMAT_UNKNOWN},
		{"float3 n : NORMAL", "NORMAL", 0, DXGI_FORMAT_R32G32B32A32_FLOAT},
	};
	for (const element_case &c : cases) {
		// A fresh processor for each case, so no element is carried over from the one before.
		ShaderProcessor one(nullptr);
		const std::string src = std::string("float4 main(") + c.decl + ") : TARGET { return float4(0,0,0,0); }";
		one.Process(src.c_str(), "element");
		std::vector<D3D11_INPUT_ELEMENT_DESC> elements;
		one.BuildInputLayout(elements);
		ASSERT_EQ(elements.size(), 1u) << c.decl;
		EXPECT_STREQ(elements[0].SemanticName, c.name) << c.decl;
		EXPECT_EQ(elements[0].SemanticIndex, c.index) << c.decl;
		EXPECT_EQ(elements[0].Format, c.format) << c.decl;
	}

	// A text that must be refused and the exact message thrown for it.
	struct failure_case {
		const char *text;
		const char *message;
	};
	// The second and third texts share the unknown semantic. In the second there is no main, and
	// that is what gets reported: semantics are looked at only on the inputs of main.
	const failure_case failures[] = {
		{"uniform texture_rect t; float4 main() : TARGET { return float4(0,0,0,0); }",
		 "texture_rect is not supported in D3D"},
		{"float4 other(float4 p : BOGUS) : TARGET { return p; }", "Failed to find 'main' shader function"},
		{"float4 main(float4 p : BOGUS) : TARGET { return p; }", "Unknown Semantic Name"},
	};
	for (const failure_case &f : failures) {
		// Stays empty if nothing is thrown, which then fails the comparison. All stages run inside
		// the try, so the test does not depend on which of them refuses the text.
		std::string thrown;
		try {
			ShaderProcessor one(nullptr);
			one.Process(f.text, "failure");
			std::string out;
			one.BuildString(out);
			std::vector<D3D11_INPUT_ELEMENT_DESC> elements;
			one.BuildInputLayout(elements);
		} catch (const char *message) {
			// The errors are plain string pointers, so the handler must catch const char *;
			// another exception type would escape it.
			thrown = message;
		}
		EXPECT_EQ(thrown, f.message) << f.text;
	}
}

TEST(D3D11ShaderText, ForwardingMainIsFoldedBeforeCompiling)
{
	// Both functions name their parameter vert_in, so the body of PSDraw still makes sense when it
	// replaces the call in main. PSDraw itself stays in the text.
	const std::string text = "struct V { float4 pos : SV_Position; };\n"
				 "float4 PSDraw(V vert_in) : SV_Target\n{\n\treturn vert_in.pos * 2.0;\n}\n"
				 "float4 main(V vert_in) : SV_Target\n{\n\treturn PSDraw(vert_in);\n}\n";
	EXPECT_EQ(shader_lower_main_forwarding(text),
		  "struct V { float4 pos : SV_Position; };\n"
		  "float4 PSDraw(V vert_in) : SV_Target\n{\n\treturn vert_in.pos * 2.0;\n}\n"
		  "float4 main(V vert_in) : SV_Target\n{\n\treturn vert_in.pos * 2.0;\n}\n");

	// Other arguments, other parameter lists or a body that does more stay as written.
	const char *unchanged[] = {
		"float4 F(float4 a) { return a; }\nfloat4 main(float4 b) { return F(b); }\n",
		"float4 F(float4 a, float4 c) { return a; }\nfloat4 main(float4 a) { return F(a, a); }\n",
		"float4 F(float4 a) { return a; }\nfloat4 main(float4 a) { float4 x = a; return F(a); }\n",
		"float4 main(float4 a) : SV_Target { return a; }\n",
	};
	// In order: the parameter names differ, so a pasted body would refer to an unknown `a`; the
	// parameter lists differ and one argument is passed twice; main has a statement before its
	// return; main calls nothing. Each must come back byte for byte.
	for (const char *t : unchanged)
		EXPECT_EQ(shader_lower_main_forwarding(t), t);
}

namespace {

// Number of calls to stand_in_compile, by which a test tells a cache hit from a compile. It is a
// global because the compiler is a plain function pointer without a context argument.
int compiles = 0;
// What the next calls to stand_in_compile return. It is shared by the tests below, so each sets it
// before relying on it.
HRESULT compile_result = S_OK;

// Counts its calls and answers fixed bytecode, or a failure with or without diagnostics.
HRESULT WINAPI stand_in_compile(LPCVOID, SIZE_T, LPCSTR, const D3D_SHADER_MACRO *, ID3DInclude *, LPCSTR, LPCSTR,
				UINT, UINT, ID3DBlob **code, ID3DBlob **errors)
{
	// Counted before the result is chosen, so failed compiles count too.
	compiles++;
	if (FAILED(compile_result)) {
		// Only E_FAIL comes with an error blob. Any other failure leaves `errors` untouched, which
		// lets a test reach the path that has nothing but the HRESULT.
		if (compile_result == E_FAIL) {
			// Diagnostics without a terminator, as Wine's compiler gives them.
			const char diagnostics[] = {'b', 'a', 'd', ' ', 'l', 'i', 'n', 'e'};
			// The blob is exactly 8 bytes, so a reader has to use its size; treating it as a C
			// string would run past the end.
			D3DCreateBlob(sizeof(diagnostics), errors);
			memcpy((*errors)->GetBufferPointer(), diagnostics, sizeof(diagnostics));
		}
		return compile_result;
	}
	// sizeof counts the closing zero, so the bytecode is 14 bytes long.
	const char bytecode[] = "DXBC-stand-in";
	D3DCreateBlob(sizeof(bytecode), code);
	memcpy((*code)->GetBufferPointer(), bytecode, sizeof(bytecode));
	return S_OK;
}

} // namespace

TEST(D3D11ShaderCache, NamesEntriesAndReplacesDamagedOnes)
{
	// Hashing zero bytes gives the FNV-1a 64-bit offset basis, and one byte checks the xor and
	// multiply step. File names are the hash in hex plus a suffix, so a change to either makes
	// existing entries unreachable.
	EXPECT_EQ(shader_cache_fnv1a("", 0), 0xcbf29ce484222325ULL);
	EXPECT_EQ(shader_cache_file_name(""), "cbf29ce484222325.v2");
	EXPECT_EQ(shader_cache_fnv1a("a", 1), 0xaf63dc4c8601ec8cULL);

	const std::string folder = test_support::temp_path("cache");
	CreateDirectoryW(test_support::widen(folder).c_str(), nullptr);
	shader_cache_set_folder(folder.c_str());
	shader_cache_set_compiler(stand_in_compile);
	compiles = 0;
	compile_result = S_OK;

	const char *hlsl = "float4 main() : SV_Target { return float4(1, 0, 0, 1); }";
	const std::string path = folder + "\\" + shader_cache_file_name(hlsl);
	// Compiles the same text each time into a fresh blob and copies the result by size, since the
	// bytecode contains a zero byte.
	auto compile = [&] {
		com_ptr<ID3DBlob> blob;
		shader_cache_compile(hlsl, "cache.effect", "ps_4_0", blob.put());
		return std::string((const char *)blob->GetBufferPointer(), blob->GetBufferSize());
	};

	const std::string bytecode = compile();
	EXPECT_EQ(compiles, 1);
	std::string file = test_support::read_file_or_missing(path);
	// An entry is the bytecode followed by an 8-byte checksum of it: 14 + 8 = 22 bytes here.
	ASSERT_EQ(file.size(), bytecode.size() + 8);
	uint64_t checksum;
	// Copied out because offset 14 is not aligned for a 64-bit read.
	memcpy(&checksum, file.data() + bytecode.size(), 8);
	EXPECT_EQ(checksum, shader_cache_fnv1a(bytecode.data(), bytecode.size()));

	// A valid entry is used as it is.
	EXPECT_EQ(compile(), bytecode);
	// An unchanged count shows that the second result came from the file.
	EXPECT_EQ(compiles, 1);

	// What the entry is overwritten with, and the reason expected in the log. A null reason means
	// the entry is replaced without a warning.
	struct damage_case {
		std::string contents;
		const char *warning;
	};
	// Eight bytes have room for a checksum but no bytecode. The second entry has the right
	// bytecode with a checksum that does not fit it. The empty file is treated like an absent one.
	const damage_case damages[] = {
		{std::string(8, 'x'), "File truncated"},
		{bytecode + std::string(8, '\x55'), "Checksum mismatch"},
		{std::string(), nullptr},
	};
	for (const damage_case &d : damages) {
		// A new capture for each round, so the counts below cover this damage alone.
		test_support::LogCapture log;
		test_support::write_file_bytes(path, d.contents);
		const int before = compiles;
		EXPECT_EQ(compile(), bytecode);
		// Exactly one more compile, after which the file must again hold the same bytes as the
		// first entry.
		EXPECT_EQ(compiles, before + 1);
		EXPECT_EQ(test_support::read_file_or_missing(path), file);
		if (d.warning)
			EXPECT_EQ(log.count(LOG_WARNING, std::string("Loading shader cache file failed with \"") + d.warning +
							  "\": cache.effect"),
				  1);
		else
			EXPECT_EQ(log.count(LOG_WARNING), 0);
	}

	// Failures: diagnostics travel as the error text, their absence as the HRESULT.
	compile_result = E_FAIL;
	std::string text;
	try {
		com_ptr<ID3DBlob> blob;
		// A text not used before, so no valid entry can answer it and the failing compiler is
		// reached.
		shader_cache_compile("different text", "bad.effect", "ps_4_0", blob.put());
	} catch (const ShaderError &error) {
		text = error.text;
	}
	// Exactly the eight bytes of the blob, with nothing read beyond them.
	EXPECT_EQ(text, "bad line");
	compile_result = E_OUTOFMEMORY;
	// Starts as success, so the final check fails if no HRError arrives.
	HRESULT hr = S_OK;
	try {
		com_ptr<ID3DBlob> blob;
		shader_cache_compile("other text", "bad.effect", "ps_4_0", blob.put());
	} catch (const HRError &error) {
		EXPECT_STREQ(error.str, "Failed to compile shader");
		hr = error.hr;
	}
	EXPECT_EQ(hr, E_OUTOFMEMORY);

	shader_cache_set_compiler(nullptr);
	shader_cache_set_folder(nullptr);
}

namespace {

const char *const quad_vs = "uniform float4x4 ViewProj;\n"
			    "struct VertInOut { float4 pos : POSITION; };\n"
			    "VertInOut main(VertInOut vert_in)\n{\n\tVertInOut vert_out;\n"
			    "\tvert_out.pos = mul(float4(vert_in.pos.xyz, 1.0), ViewProj);\n\treturn vert_out;\n}\n";
// All four elements and `tail` feed the output, so the compiler has to keep the whole buffer, and
// each element can be read from its own colour channel.
const char *const array_ps = "uniform float w[4];\n"
			     "uniform float4 tail;\n"
			     "struct VertInOut { float4 pos : POSITION; };\n"
			     "float4 main(VertInOut vert_in) : TARGET\n{\n"
			     "\treturn float4(w[0], w[1], w[2], w[3]) + tail;\n}\n";

} // namespace

TEST_F(D3D11DeviceTest, ArrayParamsReachTheirRegistersAndOverfullShadersAreRefused)
{
	test_support::LogCapture log;
	char *error = nullptr;
	gs_shader_t *vs = device_vertexshader_create(device, quad_vs, "array.vs", &error);
	gs_shader_t *ps = device_pixelshader_create(device, array_ps, "array.ps", &error);
	ASSERT_TRUE(vs && ps) << (error ? error : "");
	// The array ends at byte 52; the vec4 cannot start there without crossing a register, so it
	// moves to 64 and ends at 80.
	EXPECT_EQ(ps->constantSize, 80u);
	// The matrix is found only in a shader that declares ViewProj; its absence gives null and is
	// not an error.
	EXPECT_NE(gs_shader_get_viewproj_matrix(vs), nullptr);
	EXPECT_EQ(gs_shader_get_viewproj_matrix(ps), nullptr);

	const float w[4] = {0.2f, 0.4f, 0.6f, 0.8f};
	// The source is 16 tightly packed bytes, while the buffer gives each element 16 bytes of its
	// own. The spreading happens behind this call and is checked below.
	gs_shader_set_val(gs_shader_get_param_by_name(ps, "w"), w, sizeof(w));
	const vec4 tail = {{{0.f, 0.f, 0.f, 0.f}}};
	gs_shader_set_vec4(gs_shader_get_param_by_name(ps, "tail"), &tail);

	gs_texture_t *target = device_texture_create(device, 2, 2, GS_FMT_RGBA, 1, nullptr, GS_TEX_RENDER_TARGET);
	gs_vertex_data *vbd = make_position_quad(2.f, 2.f);
	// `vbd` is handed over to the vertex buffer and is not freed here.
	gs_vertbuffer_t *quad = device_vertexbuffer_create(device, vbd, 0);
	device_set_render_target(device, target, nullptr);
	device_set_viewport(device, 0, 0, 2, 2);
	device_ortho(device, 0.f, 2.f, 0.f, 2.f, -100.f, 100.f);
	device_set_cull_mode(device, GS_NEITHER);
	device_enable_depth_test(device, false);
	device_enable_blending(device, false);
	device_load_vertexbuffer(device, quad);
	device_load_vertexshader(device, vs);
	device_load_pixelshader(device, ps);
	// The constants are inspected only after this draw, since the values set above have to have
	// reached the GPU buffer by then.
	device_draw(device, GS_TRISTRIP, 0, 0);
	EXPECT_EQ(log.count(LOG_ERROR), 0);

	// The uploaded bytes: each element at the start of its own register.
	D3D11_BUFFER_DESC bd = {};
	// The constant buffer is copied into a staging buffer that the CPU can map. CopyResource needs
	// both to have the same size, hence 80 again.
	bd.ByteWidth = 80;
	bd.Usage = D3D11_USAGE_STAGING;
	bd.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
	com_ptr<ID3D11Buffer> staging;
	ASSERT_EQ(device->device->CreateBuffer(&bd, nullptr, staging.put()), S_OK);
	device->context->CopyResource(staging.get(), ps->constants.get());
	D3D11_MAPPED_SUBRESOURCE map;
	ASSERT_EQ(device->context->Map(staging.get(), 0, D3D11_MAP_READ, 0, &map), S_OK);
	// Four floats make a register, so element i is at float i * 4: bytes 0, 16, 32 and 48.
	const float *uploaded = (const float *)map.pData;
	for (int i = 0; i < 4; i++)
		EXPECT_FLOAT_EQ(uploaded[i * 4], w[i]) << i;
	device->context->Unmap(staging.get(), 0);

	const std::vector<uint8_t> pixel = read_back(target, 4);
	ASSERT_EQ(pixel.size(), 16u);
	// 0.2, 0.4, 0.6 and 0.8 times 255, with a zero `tail` adding nothing. If the elements were
	// packed together, the shader would read other values for w[1] to w[3].
	EXPECT_EQ(pixel[0], 51);
	EXPECT_EQ(pixel[1], 102);
	EXPECT_EQ(pixel[2], 153);
	EXPECT_EQ(pixel[3], 204);

	// A second draw with nothing changed does not rewrite the constants.
	EXPECT_FALSE(gs_shader_get_param_by_name(ps, "w")->changed);

	// Nine textures or nine samplers would overrun the device's eight slots.
	std::string nine_textures, nine_samplers;
	// One more of each than fits. The body uses none of them, so the limit applies to what is
	// declared and not to what the shader reads.
	for (int i = 0; i < 9; i++) {
		nine_textures += "uniform texture2d t" + std::to_string(i) + ";\n";
		nine_samplers += "sampler_state s" + std::to_string(i) + " { Filter = Point; };\n";
	}
	const std::string body = "float4 main(float4 pos : POSITION) : TARGET { return pos; }\n";
	// The caller may pass no place for the error text; the refusal is still logged once.
	EXPECT_EQ(device_pixelshader_create(device, (nine_textures + body).c_str(), "nine.ps", nullptr), nullptr);
	EXPECT_EQ(log.count(LOG_ERROR, "device_pixelshader_create (D3D11): Too many texture parameters (at most 8)"), 1);
	EXPECT_EQ(device_pixelshader_create(device, (nine_samplers + body).c_str(), "nine.ps", nullptr), nullptr);
	EXPECT_EQ(log.count(LOG_ERROR, "device_pixelshader_create (D3D11): Too many samplers (at most 8)"), 1);

	// A compile failure hands the compiler's text to the caller.
	shader_cache_set_compiler(stand_in_compile);
	// Set only now, after the shaders used for drawing were built.
	compile_result = E_FAIL;
	char *compile_error = nullptr;
	// A text of its own, so the cache holds nothing for it.
	const std::string failing = std::string(quad_vs) + "\n";
	EXPECT_EQ(device_vertexshader_create(device, failing.c_str(), "failing.vs", &compile_error), nullptr);
	ASSERT_NE(compile_error, nullptr);
	EXPECT_STREQ(compile_error, "bad line");
	// The text belongs to the caller and is released with bfree.
	bfree(compile_error);
	EXPECT_EQ(log.count(LOG_ERROR, "device_vertexshader_create (D3D11): Compile warnings/errors for failing.vs:\nbad line"), 1);
	// Both globals go back to their defaults so that tests run later compile normally.
	shader_cache_set_compiler(nullptr);
	compile_result = S_OK;

	// Everything is unbound from the device before it is destroyed.
	device_load_vertexbuffer(device, nullptr);
	device_load_vertexshader(device, nullptr);
	device_load_pixelshader(device, nullptr);
	device_set_render_target(device, nullptr, nullptr);
	gs_vertexbuffer_destroy(quad);
	gs_texture_destroy(target);
	gs_shader_destroy(vs);
	gs_shader_destroy(ps);
}

