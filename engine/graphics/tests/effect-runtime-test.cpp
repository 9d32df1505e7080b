// Effects on the recording test back end: creation errors, pass texts, setter bytes and
// uploads, the pass loop, the cache, and the core effect files on both device types.

#include <gtest/gtest.h>

#include <string.h>
#include <string>
#include <vector>

#include "effect-test-support.h"
#include "graphics-test-support.h"
#include "graphics/effect-internal.h"
#include "graphics/graphics.h"

namespace {

std::string bytes(const void *data, size_t size)
{
	// No data gives an empty string, so a value that was never set compares equal to "".
	return data ? std::string((const char *)data, size) : std::string();
}

// The expected bytes in memory order. The element type has to match the stored type, since only
// the bytes are compared.
template <class T> std::string raw(std::initializer_list<T> values)
{
	std::vector<T> v(values);
	return std::string((const char *)v.data(), v.size() * sizeof(T));
}

// Adds effect helpers to the graphics fixture. Two of them read values from different places:
// shader_value shows what has been uploaded to the back end, while current shows what the effect
// param holds and may not have sent yet.
class EffectTest : public GraphicsTest {
protected:
	gs_effect_t *create(const char *text, const char *file = nullptr)
	{
		char *errors = nullptr;
		gs_effect_t *effect = gs_effect_create(text, file, &errors);
		// The message text belongs to the caller, so it is copied before it is freed. Each call
		// overwrites last_errors, and after two creations only the second one's messages remain.
		last_errors = errors ? errors : "";
		bfree(errors);
		return effect;
	}

	/* The bytes the back end holds for a uniform of a shader. */
	std::string shader_value(gs_shader_t *shader, const char *name)
	{
		// The size starts at zero and is filled in by the back end along with the pointer.
		size_t size = 0;
		const void *data = backend.kiv_test_param_value(gs_shader_get_param_by_name(shader, name), &size);
		return bytes(data, size);
	}

	std::string current(gs_eparam_t *param)
	{
		// The value comes back as an allocation that the caller frees. For a param without a value
		// it is null, and the result is then empty.
		void *data = gs_effect_get_val(param);
		std::string out = bytes(data, gs_effect_get_val_size(param));
		bfree(data);
		return out;
	}

	std::string last_errors;
};

TEST_F(EffectTest, PassTextsReachTheBackEndByteForByte)
{
	gs_effect_t *effect = create(small_effect);
	ASSERT_NE(effect, nullptr) << last_errors;
	gs_epass_t *pass = gs_technique_get_pass_by_idx(gs_effect_get_technique(effect, "Draw"), 0);
	ASSERT_NE(pass, nullptr);
	EXPECT_STREQ(backend.kiv_test_shader_text(pass->vertshader), small_effect_vertex_text);
	EXPECT_STREQ(backend.kiv_test_shader_text(pass->pixelshader), small_effect_pixel_text);

	// One binding per declared uniform, in declaration order, to the effect param of its name.
	ASSERT_EQ(pass->vertshader_params.num, 1u);
	EXPECT_STREQ(pass->vertshader_params.array[0].eparam->name, "ViewProj");
	ASSERT_EQ(pass->pixelshader_params.num, 4u);
	// The order of this list matters, as the bindings are compared with it by index.
	const char *names[] = {"image", "multiplier", "tint", "unset_value"};
	for (size_t i = 0; i < 4; i++) {
		EXPECT_STREQ(pass->pixelshader_params.array[i].eparam->name, names[i]);
		// The binding must hold the shader's own param object, since values are uploaded through
		// it; a matching name alone would not be enough.
		EXPECT_EQ(pass->pixelshader_params.array[i].sparam, gs_shader_get_param_by_name(pass->pixelshader, names[i]));
	}
	gs_effect_destroy(effect);
}

TEST_F(EffectTest, LookupsAndAnnotations)
{
	gs_effect_t *effect = create(small_effect);
	ASSERT_NE(effect, nullptr) << last_errors;
	EXPECT_EQ(gs_effect_get_num_params(effect), 5u);
	EXPECT_EQ(gs_effect_get_viewproj_matrix(effect), gs_effect_get_param_by_name(effect, "ViewProj"));
	// The effect declares no such matrix, and asking for it gives null instead of an error.
	EXPECT_EQ(gs_effect_get_world_matrix(effect), nullptr);
	// Five params have the indexes 0 to 4, so 5 is the first one out of range.
	EXPECT_EQ(gs_effect_get_param_by_idx(effect, 5), nullptr);
	// Names are compared with regard to case, so "draw" does not find "Draw".
	EXPECT_EQ(gs_effect_get_technique(effect, "draw"), nullptr);

	gs_eparam_t *tint = gs_effect_get_param_by_name(effect, "tint");
	struct gs_effect_param_desc info = {};
	gs_effect_get_param_info(tint, &info);
	EXPECT_STREQ(info.name, "tint");
	EXPECT_EQ(info.type, GS_SHADER_PARAM_VEC4);
	ASSERT_EQ(gs_param_get_num_annotations(tint), 1u);
	gs_eparam_t *note = gs_param_get_annotation_by_name(tint, "name");
	ASSERT_EQ(note, gs_param_get_annotation_by_idx(tint, 0));
	EXPECT_EQ(gs_param_get_annotation_by_idx(tint, 1), nullptr);
	EXPECT_EQ(note->type, GS_SHADER_PARAM_STRING);
	void *text = gs_effect_get_default_val(note);
	// The stored string includes its terminator, so "Tint" takes 5 bytes.
	EXPECT_EQ(bytes(text, gs_effect_get_default_val_size(note)), std::string("Tint\0", 5));
	bfree(text);

	gs_technique_t *twice = gs_effect_get_technique(effect, "Twice");
	// Lookup by name and by index must lead to the same pass object, not to two equal ones.
	EXPECT_EQ(gs_technique_get_pass_by_name(twice, "second"), gs_technique_get_pass_by_idx(twice, 1));
	EXPECT_EQ(gs_technique_get_pass_by_idx(twice, 2), nullptr);
	EXPECT_EQ(gs_technique_get_pass_by_name(twice, "third"), nullptr);
	gs_effect_destroy(effect);
}

TEST_F(EffectTest, SetterBytes)
{
	gs_effect_t *effect = create("uniform float f; uniform int i; uniform bool b; uniform float2 v2; uniform float3 v3;"
				     "uniform float4 v4; uniform float4x4 m; uniform texture2d t;");
	ASSERT_NE(effect, nullptr) << last_errors;
	auto p = [&](const char *name) { return gs_effect_get_param_by_name(effect, name); };

	gs_effect_set_float(p("f"), 0.75f);
	EXPECT_EQ(current(p("f")), raw<float>({0.75f}));
	gs_effect_set_int(p("i"), -9);
	EXPECT_EQ(current(p("i")), raw<int32_t>({-9}));
	gs_effect_set_bool(p("b"), true);
	// A bool is widened to a four-byte integer.
	EXPECT_EQ(current(p("b")), raw<int32_t>({1}));
	struct vec2 v2 = {{{1.0f, 2.0f}}};
	gs_effect_set_vec2(p("v2"), &v2);
	EXPECT_EQ(current(p("v2")), raw<float>({1, 2}));
	struct vec3 v3;
	// The struct is cleared first so that no part of it is left undefined before x, y and z are
	// set.
	memset(&v3, 0, sizeof(v3));
	v3.x = 3.0f;
	v3.y = 4.0f;
	v3.z = 5.0f;
	gs_effect_set_vec3(p("v3"), &v3);
	// The expected value is 12 bytes long, so nothing beyond the three floats may be stored,
	// whatever the size of struct vec3.
	EXPECT_EQ(current(p("v3")), raw<float>({3, 4, 5}));
	struct vec4 v4 = {{{6.0f, 7.0f, 8.0f, 9.0f}}};
	gs_effect_set_vec4(p("v4"), &v4);
	EXPECT_EQ(current(p("v4")), raw<float>({6, 7, 8, 9}));
	struct matrix4 m;
	float *mf = (float *)&m;
	for (int k = 0; k < 16; k++)
		mf[k] = (float)k;
	gs_effect_set_matrix4(p("m"), &m);
	EXPECT_EQ(current(p("m")), bytes(&m, 64));

	// The packed colour holds alpha, red, green and blue from the highest byte down, and the param
	// gets them as red, green, blue, alpha from 0 to 1. For 0x80FF0000 red is 255/255 and alpha
	// 128/255, which gives {1, 0, 0, 0.50196}.
	struct Color {
		uint32_t argb;
		std::string value;
	} colors[] = {
		{0xFF0000FF, raw<float>({0, 0, 1, 1})},
		{0x80FF0000, raw<float>({1, 0, 0, 128.0f / 255.0f})},
	};
	for (const Color &c : colors) {
		gs_effect_set_color(p("v4"), c.argb);
		EXPECT_EQ(current(p("v4")), c.value) << std::hex << c.argb;
	}

	// A made-up address is enough because these setters only store the pointer. It must never
	// reach a pass or be destroyed.
	gs_texture_t *tex = (gs_texture_t *)0x1234;
	gs_effect_set_texture(p("t"), tex);
	// The stored value is 16 bytes: an eight-byte pointer, one byte for the sRGB flag, and the
	// rest zero. The whole block is compared, so the bytes after the flag have to be cleared as
	// well.
	std::string plain(16, '\0');
	memcpy(&plain[0], &tex, 8);
	EXPECT_EQ(current(p("t")), plain);
	gs_effect_set_texture_srgb(p("t"), tex);
	plain[8] = 1;
	EXPECT_EQ(current(p("t")), plain);
	gs_effect_set_texture(p("t"), nullptr);
	// Setting null also clears the sRGB flag left by the call before it.
	EXPECT_EQ(current(p("t")), std::string(16, '\0'));

	// Changed only when the bytes differ; a size change always counts.
	p("f")->changed = false;
	gs_effect_set_float(p("f"), 0.75f);
	EXPECT_FALSE(p("f")->changed);
	gs_effect_set_float(p("f"), 0.5f);
	EXPECT_TRUE(p("f")->changed);
	p("f")->changed = false;
	// The first float equals the stored one, so only the growth from 4 to 8 bytes can mark the
	// param as changed.
	float two[2] = {0.5f, 0.0f};
	gs_effect_set_val(p("f"), two, sizeof(two));
	EXPECT_TRUE(p("f")->changed);
	EXPECT_EQ(gs_effect_get_val_size(p("f")), 8u);

	// Capturing begins here, so the counts below cover only the calls that follow.
	test_support::LogCapture log;
	gs_effect_set_float(nullptr, 1.0f);
	gs_effect_set_vec4(p("v4"), nullptr);
	gs_effect_set_default(p("f")); // no default value
	gs_effect_set_next_sampler(nullptr, nullptr);
	EXPECT_EQ(gs_effect_get_val(nullptr), nullptr);
	EXPECT_EQ(gs_effect_get_default_val(nullptr), nullptr);
	EXPECT_EQ(log.count(LOG_ERROR, "effect_setval_inline: invalid param"), 1);
	// The two lines come from the null vector and from the default of a param that has none.
	EXPECT_EQ(log.count(LOG_ERROR, "effect_setval_inline: invalid data"), 2);
	EXPECT_EQ(log.count(LOG_ERROR, "gs_effect_set_next_sampler: invalid param"), 1);
	EXPECT_EQ(log.count(LOG_ERROR, "gs_effect_get_val: invalid param"), 1);
	EXPECT_EQ(log.count(LOG_ERROR, "gs_effect_get_default_val: invalid param"), 1);
	// The refused calls leave the value as it was, still the 8 bytes set above.
	EXPECT_EQ(gs_effect_get_val_size(p("f")), 8u);

	gs_effect_destroy(effect);
}

TEST_F(EffectTest, UploadsDefaultsAndChangedValues)
{
	gs_effect_t *effect = create(small_effect);
	ASSERT_NE(effect, nullptr) << last_errors;
	gs_technique_t *tech = gs_effect_get_technique(effect, "Draw");
	gs_eparam_t *multiplier = gs_effect_get_param_by_name(effect, "multiplier");
	gs_eparam_t *tint = gs_effect_get_param_by_name(effect, "tint");
	gs_eparam_t *image = gs_effect_get_param_by_name(effect, "image");
	gs_shader_t *ps = gs_technique_get_pass_by_idx(tech, 0)->pixelshader;

	gs_effect_set_float(multiplier, 2.0f);
	// Another made-up address: the test back end only has to hand the same pointer back.
	gs_samplerstate_t *sampler = (gs_samplerstate_t *)0x4321;
	gs_effect_set_next_sampler(multiplier, sampler); // not a texture: ignored
	EXPECT_EQ(multiplier->next_sampler, nullptr);
	// The texture has to be a real one, because beginning the pass binds it.
	gs_texture_t *tex = gs_texture_create(4, 4, GS_FMT_RGBA, 1, nullptr, 0);
	gs_effect_set_texture(image, tex);
	gs_effect_set_next_sampler(image, sampler);

	// Returns the number of passes, and "Draw" has one.
	EXPECT_EQ(gs_technique_begin(tech), 1u);
	EXPECT_EQ(gs_get_effect(), effect);
	EXPECT_EQ(gs_effect_get_current_technique(effect), tech);
	ASSERT_TRUE(gs_technique_begin_pass(tech, 0));
	EXPECT_EQ(gs_get_pixel_shader(), ps);
	EXPECT_EQ(shader_value(ps, "multiplier"), raw<float>({2}));
	// No value was set for tint, so beginning the pass uploads its default.
	EXPECT_EQ(shader_value(ps, "tint"), raw<float>({0.5f, 0.25f, 1, 1}));
	// Without a value or a default nothing is uploaded for this param.
	EXPECT_EQ(shader_value(ps, "unset_value"), "");
	EXPECT_EQ(backend.kiv_test_param_sampler(gs_shader_get_param_by_name(ps, "image")), (void *)sampler);
	// The default has also become the param's current value and is no longer just something sent
	// to the shader.
	EXPECT_EQ(current(tint), raw<float>({0.5f, 0.25f, 1, 1}));

	// Values set during a pass arrive with an update; unchanged ones are not sent again.
	gs_effect_set_float(multiplier, 3.0f);
	// A setter touches the effect param only; the shader keeps the old value until the update.
	EXPECT_EQ(shader_value(ps, "multiplier"), raw<float>({2}));
	// Counting from here lets the test show that one changed param costs one upload, while the
	// others are not sent again.
	const size_t sets_before = backend.kiv_test_count("gs_shader_set_val");
	gs_effect_update_params(effect);
	EXPECT_EQ(shader_value(ps, "multiplier"), raw<float>({3}));
	EXPECT_EQ(backend.kiv_test_count("gs_shader_set_val") - sets_before, 1u);
	gs_effect_set_float(multiplier, 3.0f);
	gs_effect_update_params(effect);
	// The same value does not mark the param as changed, so the count has not moved.
	EXPECT_EQ(backend.kiv_test_count("gs_shader_set_val") - sets_before, 1u);

	gs_technique_end_pass(tech);
	// Ending the pass unbinds the texture from the shader, so none of its params still points at
	// it.
	EXPECT_EQ(backend.kiv_test_param_texture(gs_shader_get_param_by_name(ps, "image")), nullptr);
	gs_technique_end(tech);
	EXPECT_EQ(gs_get_effect(), nullptr);
	EXPECT_EQ(gs_get_pixel_shader(), nullptr);
	// Ending the technique drops the current value and the sampler of every param. Callers
	// therefore have to set their values anew before each use of a technique.
	for (size_t i = 0; i < gs_effect_get_num_params(effect); i++) {
		gs_eparam_t *param = gs_effect_get_param_by_idx(effect, i);
		EXPECT_EQ(gs_effect_get_val(param), nullptr) << param->name;
		EXPECT_EQ(gs_effect_get_val_size(param), 0u) << param->name;
		EXPECT_EQ(param->next_sampler, nullptr);
	}
	// "Draw" has only pass 0, so an index past the end is refused.
	EXPECT_FALSE(gs_technique_begin_pass(tech, 1));

	gs_texture_destroy(tex);
	gs_effect_destroy(effect);
}

TEST_F(EffectTest, LoopDrawsEveryPass)
{
	gs_effect_t *effect = create(small_effect);
	gs_effect_t *other = create(small_effect);
	ASSERT_TRUE(effect && other) << last_errors;
	test_support::LogCapture log;

	std::vector<bool> results;
	bool nested_refused = false;
	// Two passes need three calls: each of the first two begins a pass, and the third ends the
	// technique and returns false. The second effect is tried while the first pass is active and
	// must be refused without disturbing the rest of the loop.
	for (int i = 0; i < 3; i++) {
		bool more = gs_effect_loop(effect, "Twice");
		results.push_back(more);
		if (more && i == 0)
			nested_refused = !gs_effect_loop(other, "Draw");
	}
	EXPECT_EQ(results, (std::vector<bool>{true, true, false}));
	EXPECT_TRUE(nested_refused);
	EXPECT_EQ(log.count(LOG_WARNING, "gs_effect_loop: An effect is already active"), 1);
	// The final call that returned false has also released the active effect. A loop left early
	// would keep it active and block the next one.
	EXPECT_EQ(gs_get_effect(), nullptr);

	EXPECT_FALSE(gs_effect_loop(effect, "Missing"));
	EXPECT_EQ(log.count(LOG_WARNING, "gs_effect_loop: Technique 'Missing' not found."), 1);
	EXPECT_FALSE(gs_effect_loop(nullptr, "Draw"));

	// The loop starts over.
	EXPECT_TRUE(gs_effect_loop(effect, "Draw"));
	// "Draw" has one pass, so this second call finishes the loop, and the effect is no longer
	// active when it is destroyed.
	EXPECT_FALSE(gs_effect_loop(effect, "Draw"));
	gs_effect_destroy(effect);
	gs_effect_destroy(other);
}

TEST_F(EffectTest, ErrorsCarryRowAndColumn)
{
	test_support::LogCapture log;
	// Mistakes in the text come back through the errors string, while a pass without one of its
	// shaders gives an empty string and a line in the log. The angle brackets in that line hold
	// the pass name, empty for an unnamed pass. A program set to NULL counts as missing.
	struct Case {
		const char *text;
		const char *errors;
		const char *line;
	} cases[] = {
		{"uniform float4 v = {1, 2};\nuniform bool b = maybe;", "bad.effect (1, 26): Expected ','\n"
									 "bad.effect (2, 18): Expected 'true or false'\n",
		 nullptr},
		{"float4 PS() : TARGET { return 1; }\ntechnique T { pass { vertex_shader = PS(); } }", "",
		 "Pass (0) <> missing pixel shader!"},
		{"float4 PS() : TARGET { return 1; }\ntechnique T { pass p { vertex_shader = NULL; pixel_shader = PS(); } }",
		 "", "Pass (0) <p> missing vertex shader!"},
	};
	for (const Case &c : cases) {
		char *errors = nullptr;
		// The first text has a mistake on each row and both are reported, so the parser has to
		// carry on after the first one.
		EXPECT_EQ(gs_effect_create(c.text, "bad.effect", &errors), nullptr) << c.text;
		EXPECT_EQ(std::string(errors ? errors : ""), c.errors) << c.text;
		bfree(errors);
		if (c.line) {
			// The log is not cleared between cases. Counting one still works because each case
			// looks for a different line.
			EXPECT_EQ(log.count(LOG_ERROR, c.line), 1) << c.text;
		}
	}
	// A missing text is refused before any parsing, and the caller may pass no place for errors.
	EXPECT_EQ(gs_effect_create(nullptr, "x", nullptr), nullptr);
	EXPECT_TRUE(log.contains(null_line("gs_effect_create", "effect_string")));
}

TEST_F(EffectTest, CacheByFileName)
{
	const std::string path = test_support::temp_path("cached.effect");
	test_support::write_file_bytes(path, small_effect);

	gs_effect_t *first = gs_effect_create_from_file(path.c_str(), nullptr);
	ASSERT_NE(first, nullptr);
	EXPECT_TRUE(first->cached);
	// The back end names each shader by file, stage, technique and pass.
	EXPECT_GE(backend.find("device_vertexshader_create(\"" + path + " (Vertex shader, technique Draw, pass 0)\")"), 0);
	// The search gives the position of a recorded call, so zero or more means that the call was
	// made.
	EXPECT_GE(backend.find("device_pixelshader_create(\"" + path + " (Pixel shader, technique Twice, pass 1)\")"), 0);
	// The second request returns the same object, so values set through one pointer are seen
	// through the other.
	EXPECT_EQ(gs_effect_create_from_file(path.c_str(), nullptr), first);
	// Counted with the cached effect alive; this is the number that both kinds of destroy are
	// measured against below.
	const size_t live = backend.kiv_test_live_objects();
	gs_effect_destroy(first); // cached: lives until the graphics object goes
	EXPECT_EQ(backend.kiv_test_live_objects(), live);
	EXPECT_EQ(graphics->first_effect, first);

	// An effect made without a file name is not cached, so destroying it really releases its
	// shaders and the count returns to the earlier number.
	gs_effect_t *loose = create(small_effect);
	ASSERT_NE(loose, nullptr);
	EXPECT_FALSE(loose->cached);
	gs_effect_destroy(loose);
	EXPECT_EQ(backend.kiv_test_live_objects(), live);

	test_support::LogCapture log;
	const std::string missing = test_support::temp_path("missing.effect");
	EXPECT_EQ(gs_effect_create_from_file(missing.c_str(), nullptr), nullptr);
	EXPECT_EQ(log.count(LOG_ERROR, "Could not load effect file '" + missing + "'"), 1);
	// The cached effect does not need its file any more, so the file can go while the effect is
	// still alive.
	DeleteFileW(test_support::widen(path).c_str());
}

// Runs its tests once for each device type given at the end of the file. The type decides the
// preprocessor name, and with it which sections of the effect files are read.
class EffectCoreFiles : public EffectTest, public ::testing::WithParamInterface<int> {
protected:
	void configure() override { backend.kiv_test_set_device_type(GetParam()); }
};

// A sample of names for each file rather than a complete list. The struct of the same name in the
// effect file tests does not clash with it, as both are in unnamed namespaces.
struct CoreEffect {
	const char *file;
	std::vector<const char *> techniques;
	std::vector<const char *> params;
};

TEST_P(EffectCoreFiles, CreateWithEveryCallerName)
{
	// Checked first because everything below depends on it: with the wrong name the files would be
	// read as for the other back end.
	EXPECT_STREQ(gs_preprocessor_name(), GetParam() == GS_DEVICE_OPENGL ? "_OPENGL" : "_D3D11");
	const std::vector<CoreEffect> effects = {
		{"default.effect",
		 {"Draw", "DrawMultiply", "DrawTonemap", "DrawMultiplyTonemap", "DrawNonlinearAlpha",
		  "DrawNonlinearAlphaMultiply"},
		 {"ViewProj", "image", "multiplier", "color_matrix", "color_range_min", "color_range_max"}},
		{"opaque.effect", {"Draw"}, {"image"}},
		{"solid.effect", {"Solid"}, {"color"}},
		{"premultiplied_alpha.effect", {"Draw"}, {"image"}},
		{"repeat.effect", {"Draw"}, {"image"}},
		{"format_conversion.effect",
		 {"NV12_Y", "NV12_UV", "Planar_Y", "P010_PQ_UV", "I010_HLG_V", "NV12_Reverse", "R10L_HLG_2020_709_Limited_Reverse",
		  "V210_SRGB_Reverse", "RGB_Limited"},
		 {"image", "color_vec0", "width_i", "sdr_white_nits_over_maximum", "hdr_lw", "hlg_exponent"}},
		{"bicubic_scale.effect", {"Draw", "DrawUndistortMultiplyTonemap"}, {"base_dimension", "undistort_factor"}},
		{"lanczos_scale.effect", {"Draw", "DrawUndistort"}, {"base_dimension_i"}},
		{"area.effect", {"Draw", "DrawUpscaleMultiplyTonemap"}, {"base_dimension"}},
		{"bilinear_lowres_scale.effect", {"Draw", "DrawTonemap"}, {"base_dimension_i"}},
		{"default_rect.effect", {"Draw"}, {"image"}},
	};
	for (const CoreEffect &c : effects) {
		const std::string path = test_support::program_folder() + "/../../data/libkiv/" + c.file;
		char *errors = nullptr;
		// The effects are not destroyed here. Being created from a file, they are cached and stay
		// with the graphics object.
		gs_effect_t *effect = gs_effect_create_from_file(path.c_str(), &errors);
		EXPECT_NE(effect, nullptr) << c.file << "\n" << (errors ? errors : "");
		bfree(errors);
		// The failure is already recorded, so the loop moves on and one broken file does not hide
		// the results of the others.
		if (!effect)
			continue;
		for (const char *name : c.techniques)
			EXPECT_NE(gs_effect_get_technique(effect, name), nullptr) << c.file << ": " << name;
		for (const char *name : c.params)
			EXPECT_NE(gs_effect_get_param_by_name(effect, name), nullptr) << c.file << ": " << name;
		// Goes through every technique in the file, including those not named in the table, and
		// asks that both shaders of each pass were created.
		for (size_t t = 0; t < effect->techniques.num; t++)
			for (size_t p = 0; p < effect->techniques.array[t].passes.num; p++) {
				const gs_epass_t *pass = effect->techniques.array[t].passes.array + p;
				EXPECT_TRUE(pass->vertshader && pass->pixelshader) << c.file;
			}
	}
}

// Two values make two runs of the test, each with its own fixture, so no cached effect passes from
// one device type to the other.
INSTANTIATE_TEST_SUITE_P(EffectDevices, EffectCoreFiles, ::testing::Values(GS_DEVICE_DIRECT3D_11, GS_DEVICE_OPENGL));

} // namespace
