// The core's effect files: they parse for both back ends, hold every technique and param
// their callers name, and every pass text stays within what Wine 8's HLSL compiler takes.

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "effect-test-support.h"
#include "effect-wine-subset.h"
#include "test-support.h"

namespace {

std::string effect_path(const std::string &file)
{
	// The path starts from the test program's own folder, not the working directory, so the tests
	// find the data wherever they are started from.
	return test_support::program_folder() + "/../../data/libkiv/" + file;
}

// What pass_texts takes out of one parse. Everything here is a std::string copy, so the result
// stays valid after the parse state is freed.
struct EffectTexts {
	std::string errors;
	bool ok = false;
	std::vector<std::string> techniques, params;
	std::vector<std::string> bad_calls; // pass calls whose arguments are not the function's mapped params
	std::vector<std::string> valued_consts; // const params given a value, which pass texts drop
	std::vector<std::pair<std::string, std::string>> texts; // (technique/pass/program, text)
};

/* Whether a pass call reads "F(a, b, ...);" with exactly F's parameter names in order, each
 * mapped (its own semantic, or a struct whose first member has one) and none uniform: the
 * Direct3D 11 back end can then turn the entry into F's body. */
bool call_uses_own_params(effect_parse_state *state, const cf_token *program)
{
	// A token is a start and a length rather than a terminated string, so it is copied before it
	// is compared or handed on as a C string.
	auto text = [](const cf_token *t) { return std::string(t->text.array, t->text.len); };
	// An unknown function name gives null here and fails the check, as does a program that is not
	// a call at all.
	const effect_func_decl *func = effect_parse_find_func(state, text(program).c_str());
	if (!func || text(program + 1) != "(")
		return false;
	// The walk starts after the name and the opening bracket. For "H(v, c);" with parameters v and
	// c, t meets v, then the comma, then c, and stops on the closing bracket, which the last line
	// checks.
	const cf_token *t = program + 2;
	for (size_t i = 0; i < func->params.num; i++) {
		const effect_var_decl &param = func->params.array[i];
		if (text(t) != param.name || param.kind == 3)
			return false;
		// The lookup gives null for a plain type such as float4, and the parameter then needs a
		// mapping of its own. For a struct only the first member is looked at, so a mapping on a
		// later member does not count.
		const effect_struct_decl *st = effect_parse_find_struct(state, param.type);
		if (!param.mapping && !(st && st->members.num && st->members.array[0].mapping))
			return false;
		t++;
		// A comma is required only between parameters, and reading it also steps past it. A call
		// with too few arguments fails here, because the closing bracket stands where the comma
		// should.
		if (i + 1 < func->params.num && text(t++) != ",")
			return false;
	}
	// Surplus arguments leave a comma where the closing bracket must be, and the terminator must
	// follow the semicolon directly. A function without parameters comes straight here, with t on
	// the token after the opening bracket.
	return text(t) == ")" && text(t + 1) == ";" && (t + 2)->type == CFTOKEN_NONE;
}

/* Parses an effect text for one back end and writes every pass program's text. */
EffectTexts pass_texts(const std::string &text, const char *pp_name)
{
	// A failed parse does not end this function: whatever declarations were read are still walked
	// and their texts written. The damaged-file test depends on that, so callers that need a whole
	// effect must check ok themselves.
	EffectTexts out;
	effect_parse_state state;
	effect_parse_state_init(&state);
	out.ok = effect_parse_declarations(&state, text.c_str(), "effect", pp_name);
	out.errors = error_text(&state.cfp.error_list);

	for (size_t i = 0; i < state.params.num; i++) {
		out.params.push_back(state.params.array[i].name);
		// A const is listed among params like any other. It goes into valued_consts as well when
		// bytes were stored for its value, so a const declared without one is no failure.
		if (state.params.array[i].is_const && state.params.array[i].default_val.num)
			out.valued_consts.push_back(state.params.array[i].name);
	}
	for (size_t t = 0; t < state.techniques.num; t++) {
		const effect_technique_decl &tech = state.techniques.array[t];
		out.techniques.push_back(tech.name);
		for (size_t p = 0; p < tech.passes.num; p++) {
			const effect_pass_decl &pass = tech.passes.array[p];
			// The vertex program comes first and the pixel program second, matching the suffix
			// chosen from k below.
			const cf_token *programs[] = {effect_pass_program(&pass, false), effect_pass_program(&pass, true)};
			for (int k = 0; k < 2; k++) {
				const std::string where =
					std::string(tech.name) + "/" + std::to_string(p) + (k ? "/pixel" : "/vertex");
				// An entry is added even when the pass has no such program, so each pass gives
				// exactly two texts, vertex before pixel. The planted-construct test takes the
				// last entry as the pixel text and relies on this order.
				out.texts.emplace_back(where, program_text(&state, programs[k]));
				// A missing program has no call to judge, so it is left out of bad_calls and shows
				// up only as an empty text.
				if (programs[k] && !call_uses_own_params(&state, programs[k]))
					out.bad_calls.push_back(where);
			}
		}
	}
	// The technique names and program tokens read above belong to the state, so it may be freed
	// only after the last of them has been copied into out.
	effect_parse_state_free(&state);
	return out;
}

// Techniques expected of every effect listed in core_effects except solid.effect and
// format_conversion.effect.
const std::vector<std::string> draw_four = {"Draw", "DrawMultiply", "DrawTonemap", "DrawMultiplyTonemap"};

// The first list is taken by value, so appending to it leaves shared lists such as draw_four
// unchanged.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

// Builds the 78 technique names expected in format_conversion.effect from their naming patterns. A
// spelling changed in the effect file must be changed here too, and a technique the file has
// beyond these goes unnoticed.
std::vector<std::string> format_conversion_techniques()
{
	std::vector<std::string> names = {"Planar_Y", "Planar_U_Left", "Planar_V_Left", "NV12_Y", "NV12_UV",
					  "Planar_U", "Planar_V"};
	// Each round adds nine names: three planes for I010, and a Y and a UV name for each of three
	// formats. With "PQ" that includes I010_PQ_U and P216_PQ_UV.
	for (const char *trc : {"SRGB", "PQ", "HLG"}) {
		const std::string t = trc;
		for (const char *plane : {"Y", "U", "V"})
			names.push_back("I010_" + t + "_" + plane);
		for (const char *format : {"P010", "P216", "P416"}) {
			names.push_back(std::string(format) + "_" + t + "_Y");
			names.push_back(std::string(format) + "_" + t + "_UV");
		}
	}
	// The middle part carries its own trailing underscore, so the empty one joins cleanly: I420
	// gives I420_PQ_Reverse, I420_HLG_Reverse and I420_Reverse.
	for (const char *format : {"I420", "NV12", "YUY2", "I210", "I412"})
		for (const char *trc : {"PQ_", "HLG_", ""})
			names.push_back(std::string(format) + "_" + trc + "Reverse");
	for (const char *format : {"I010", "P010", "V210"})
		for (const char *trc : {"PQ_2020_709_", "HLG_2020_709_", "SRGB_"})
			names.push_back(std::string(format) + "_" + trc + "Reverse");
	// Three middle parts and two ranges give six names, such as R10L_SRGB_Limited_Reverse.
	for (const char *trc : {"PQ_2020_709_", "HLG_2020_709_", "SRGB_"})
		for (const char *range : {"Full_", "Limited_"})
			names.push_back(std::string("R10L_") + trc + range + "Reverse");
	for (const char *name : {"YVYU_Reverse", "UYVY_Reverse", "Y800_Full", "Y800_Limited", "I444_Reverse",
				 "BGR3_Full", "BGR3_Limited", "I422_Reverse", "I40A_Reverse", "I42A_Reverse",
				 "YUVA_Reverse", "AYUV_Reverse", "YA2L_Reverse", "RGB_Limited"})
		names.push_back(name);
	return names;
}

// What one effect file must provide. Both lists are minimums: the tests look up each name in the
// parsed effect but do not object to others.
struct CoreEffect {
	const char *file;
	bool within_subset; // needed by video reset: every pass must compile under Wine
	std::vector<std::string> techniques;
	std::vector<std::string> params;
};

// Shared by the four scaling effects at the end of the table; two of them add undistort_factor.
const std::vector<std::string> scale_params = {"image", "base_dimension", "base_dimension_i", "multiplier"};

std::vector<CoreEffect> core_effects()
{
	return {
		{"default.effect", true,
		 with(draw_four, {"DrawNonlinearAlpha", "DrawNonlinearAlphaMultiply"}),
		 {"ViewProj", "image", "multiplier", "color_matrix", "color_range_min", "color_range_max"}},
		{"opaque.effect", true, draw_four, {"ViewProj", "image"}},
		{"solid.effect", true, {"Solid"}, {"ViewProj", "color"}},
		{"premultiplied_alpha.effect", true, draw_four, {"ViewProj", "image"}},
		{"format_conversion.effect", true, format_conversion_techniques(),
		 {"image", "image1", "image2", "image3", "width", "height", "width_d2", "height_d2", "width_x2_i",
		  "height_x2_i", "width_i", "height_i", "maximum_over_sdr_white_nits", "sdr_white_nits_over_maximum",
		  "hlg_exponent", "hdr_lw", "hdr_lmax", "color_vec0", "color_vec1", "color_vec2", "color_range_min",
		  "color_range_max"}},
		{"repeat.effect", false, draw_four, {"image"}},
		{"default_rect.effect", false, draw_four, {"image"}},
		{"bicubic_scale.effect", false,
		 with(draw_four, {"DrawUndistort", "DrawUndistortMultiply", "DrawUndistortTonemap",
				  "DrawUndistortMultiplyTonemap"}),
		 with(scale_params, {"undistort_factor"})},
		{"lanczos_scale.effect", false,
		 with(draw_four, {"DrawUndistort", "DrawUndistortMultiply", "DrawUndistortTonemap",
				  "DrawUndistortMultiplyTonemap"}),
		 with(scale_params, {"undistort_factor"})},
		{"area.effect", false,
		 with(draw_four, {"DrawUpscale", "DrawUpscaleMultiply", "DrawUpscaleTonemap", "DrawUpscaleMultiplyTonemap"}),
		 scale_params},
		{"bilinear_lowres_scale.effect", false, draw_four, scale_params},
	};
}

bool contains(const std::vector<std::string> &list, const std::string &name)
{
	return std::find(list.begin(), list.end(), name) != list.end();
}

TEST(EffectFiles, ParseForBothBackEndsWithEveryCallerName)
{
	for (const CoreEffect &effect : core_effects()) {
		std::string text;
		// A file that cannot be read ends the whole test, since nothing below would mean anything
		// without its text. The later checks only record a failure, so one run reports every
		// missing name.
		ASSERT_TRUE(test_support::read_file_bytes(effect_path(effect.file), &text)) << effect.file;
		// The preprocessor knows #ifdef and #ifndef only.
		EXPECT_EQ(text.find("#if "), std::string::npos) << effect.file;
		// The search above ends in a space so that #ifdef and #ifndef do not match it. This one
		// needs no space, as no allowed directive begins with it.
		EXPECT_EQ(text.find("#elif"), std::string::npos) << effect.file;
		// Sections chosen by the preprocessor name can differ, so a name that exists for one back
		// end may be missing for the other.
		for (const char *pp : {"_D3D11", "_OPENGL"}) {
			EffectTexts parsed = pass_texts(text, pp);
			EXPECT_TRUE(parsed.ok) << effect.file << " " << pp << "\n" << parsed.errors;
			// Checked apart from ok because a parse can succeed and still leave messages, for
			// example after a repeated 'uniform' keyword.
			EXPECT_EQ(parsed.errors, "") << effect.file << " " << pp;
			for (const std::string &name : effect.techniques)
				EXPECT_TRUE(contains(parsed.techniques, name)) << effect.file << ": technique " << name;
			for (const std::string &name : effect.params)
				EXPECT_TRUE(contains(parsed.params, name)) << effect.file << ": param " << name;
			// An empty text means the pass lacks that program, so every pass of a core effect must
			// have both a vertex and a pixel shader.
			for (const auto &pass : parsed.texts)
				EXPECT_NE(pass.second, "") << effect.file << " " << pass.first;
			for (const std::string &name : parsed.valued_consts)
				ADD_FAILURE() << effect.file << ": const param " << name << " has a value";
			for (const std::string &where : parsed.bad_calls)
				ADD_FAILURE() << effect.file << " " << where << ": the call is not its function's own params";
		}
	}
}

TEST(EffectFiles, PassTextsStayWithinWineHlslSubset)
{
	for (const CoreEffect &effect : core_effects()) {
		std::string text;
		ASSERT_TRUE(test_support::read_file_bytes(effect_path(effect.file), &text)) << effect.file;
		EffectTexts parsed = pass_texts(text, "_D3D11");
		size_t beyond = 0;
		for (const auto &pass : parsed.texts) {
			// The second argument narrows the search to constructs marked as aborting. Effects
			// outside the subset are therefore still refused those, while the rest of their
			// violations are tolerated.
			std::vector<std::string> found = wine_subset::violations(pass.second, !effect.within_subset);
			for (const std::string &what : found)
				ADD_FAILURE() << effect.file << " " << pass.first << ": " << what << "\n" << pass.second;
			// Counts all violations of a tolerated effect, aborting or not. The number is only
			// printed and never fails the test.
			if (!effect.within_subset)
				beyond += wine_subset::violations(pass.second).size();
		}
		if (!effect.within_subset)
			std::cout << effect.file << ": " << beyond << " constructs beyond the subset\n";
	}
}

/* A clean effect whose pixel shader gets one planted construct at a time. */
std::string planted(const std::string &top, const std::string &body)
{
	// The extra declarations go before the functions, because a function only picks up
	// declarations that stand earlier in the text. The locals arr4, iv, m and n are there for the
	// planted lines to use. The helper function is not called here, so its body enters the pixel
	// text only when a plant calls it.
	return "uniform float4x4 ViewProj;\nuniform texture2d image;\nuniform float4 tint;\n" + top +
	       "sampler_state def_sampler { Filter = Linear; };\n"
	       "struct VertInOut { float4 pos : POSITION; float2 uv : TEXCOORD0; };\n"
	       "struct IdIn { uint id : VERTEXID; };\n"
	       "float4 helper(float4 c) { return c; }\n"
	       "VertInOut VSDefault(VertInOut vert_in) { VertInOut vert_out; vert_out.pos = mul(float4(vert_in.pos.xyz, "
	       "1.0), ViewProj); vert_out.uv = vert_in.uv; return vert_out; }\n"
	       "float4 PSPlant(VertInOut vert_in, uint id : VERTEXID) : TARGET\n{\n"
	       "\tfloat4 rgba = image.Sample(def_sampler, vert_in.uv);\n"
	       "\tfloat4 arr4[2];\n\tint2 iv = int2(3, 4);\n\tfloat3x3 m = float3x3(1,0,0, 0,1,0, 0,0,1);\n\tint n = 1;\n" +
	       body + "\n\treturn rgba;\n}\n"
		      "technique Draw { pass { vertex_shader = VSDefault(vert_in); pixel_shader = PSPlant(vert_in, id); } }\n";
}

TEST(EffectFiles, DamagedFilesParseSafely)
{
	// Bytes of a real effect replaced or cut at many places: every text is read, its pass
	// texts are written and parsed again as the back ends do, without a crash.
	const char replacements[] = {'{', '}', ';', '(', ')', '<', '>', '=', '"', '#', ' ', '\n', 'x', '0', ',', ':'};
	// The seed is fixed, so each run damages the same places and a crash can be repeated. Changing
	// it, or the number of draws per round, changes every later case.
	uint32_t seed = 12345;
	auto next = [&seed] {
		// The multiplication wraps at 32 bits, which is well defined for unsigned values. The low
		// eight bits are dropped because they repeat after short cycles in this kind of generator.
		seed = seed * 1103515245 + 12345;
		return (seed >> 8) & 0xFFFFFF;
	};
	const std::pair<const char *, int> files[] = {{"default.effect", 300}, {"format_conversion.effect", 12}};
	for (const auto &file : files) {
		std::string text;
		ASSERT_TRUE(test_support::read_file_bytes(effect_path(file.first), &text));
		for (int round = 0; round < file.second; round++) {
			std::string damaged = text;
			// At most four bytes change: a place can be drawn twice, or the new byte can equal the
			// old one.
			for (int k = 0; k < 4; k++)
				damaged[next() % damaged.size()] = replacements[next() % sizeof(replacements)];
			// Every third round also cuts the text, which makes 100 of the 300 rounds and 4 of the
			// 12. The cut length can be zero, so an empty text may be parsed as well.
			if (round % 3 == 0)
				damaged.resize(next() % damaged.size());
			// Neither ok nor the errors are checked, since either outcome is fine for a damaged
			// text. The test only asks that parsing, writing and checking come to an end without a
			// crash.
			EffectTexts parsed = pass_texts(damaged, "_D3D11");
			for (const auto &pass : parsed.texts)
				wine_subset::violations(pass.second);
			wine_subset::violations(damaged); // the shader parser over the damaged text itself
		}
	}
}

TEST(EffectFiles, PassCallCheckCatchesOtherArguments)
{
	const char *head = "uniform float4 tint;\nstruct V { float4 pos : POSITION; };\n"
			   "float4 F(V v, float4 c : COLOR, uniform float4 u) : TARGET { return c; }\n"
			   "float4 G(V v, float4 c) : TARGET { return c; }\n";
	// Each call breaks the rule in its own way. In the first, the third argument is not named u;
	// in the second, the first name already differs. In the third, parameter c has no mapping and
	// float4 is no struct. The last stops after two of three arguments.
	const char *calls[] = {"F(v, c, tint);", "F(c, v, tint);", "G(v, c);", "F(v, c);"};
	const bool good[] = {false, false, false, false};
	for (size_t i = 0; i < 4; i++) {
		std::string text = std::string(head) + "technique T { pass { vertex_shader = " + calls[i] +
				   " pixel_shader = " + calls[i] + " } }";
		// The parse result is not asserted, but a text that gave no pass would leave bad_calls
		// empty and fail the comparison below all the same.
		EffectTexts parsed = pass_texts(text, "_D3D11");
		EXPECT_EQ(parsed.bad_calls.empty(), good[i]) << calls[i];
	}
	// The accepted counterpart: v is a struct whose first member is mapped, c has its own mapping,
	// and both are passed under their own names in order.
	EffectTexts fine = pass_texts("struct V { float4 pos : POSITION; };\nfloat4 H(V v, float4 c : COLOR) : TARGET "
				      "{ return c; }\ntechnique T { pass { vertex_shader = H(v, c); pixel_shader = H(v, c); } }",
				      "_D3D11");
	EXPECT_TRUE(fine.bad_calls.empty());
}

TEST(EffectFiles, CheckerCatchesEveryPlantedConstruct)
{
	// The unplanted effect has to pass first. Otherwise a violation found later could come from
	// the surrounding text rather than from the planted line.
	EffectTexts clean = pass_texts(planted("", ""), "_D3D11");
	ASSERT_TRUE(clean.ok) << clean.errors;
	EXPECT_TRUE(clean.bad_calls.empty());
	for (const auto &pass : clean.texts)
		EXPECT_TRUE(wine_subset::violations(pass.second).empty()) << pass.second;

	// The flag tells whether the construct must still be reported when only aborting ones are
	// asked for.
	struct Plant {
		const char *top, *body;
		bool aborts;
	} plants[] = {
		{"", "\trgba = arr4[id];", true},
		{"", "\tint2 q = iv / 2;", true},
		{"", "\tint r = iv.x % 3;", true},
		{"", "\trgba = helper(rgba);", false},
		{"", "\trgba.x = rgba.y > 0.5 ? 1.0 : 0.0;", false},
		{"", "\trgba = arr4[n];", false},
		{"", "\t[unroll] for (int i = 0; i < 2; i++) { rgba.x += 1.0; }", false},
		{"", "\tfor (int i = 0; i < 2; i++) { break; }", false},
		{"", "\tfor (int i = 0; i < 2; i++) { continue; }", false},
		{"", "\tswitch (n) { case 0: rgba.x = 1.0; }", false},
		{"", "\tdiscard;", false},
		{"", "\tclip(rgba.x);", false},
		{"", "\tn ^= 2;", false},
		{"", "\trgba = image.SampleLevel(def_sampler, vert_in.uv, 0.0);", false},
		{"", "\trgba = image.SampleBias(def_sampler, vert_in.uv, 0.0);", false},
		{"", "\tuint w, h; image.GetDimensions(w, h);", false},
		{"", "\trgba = image.Sample(def_sampler, vert_in.uv, int2(1, 0));", false},
		{"", "\trgba.x = m._m00;", false},
		{"", "\tuint u = 3u;", false},
		{"", "\tmin16float h = 1.0;", false},
	};
	// Every refused intrinsic gets a plant of its own, so one added to the list is covered without
	// a change here. A single argument will do even where the real function takes more, as the
	// text is parsed and never compiled.
	std::vector<std::string> intrinsics(wine_subset::refused_intrinsics.begin(), wine_subset::refused_intrinsics.end());
	std::vector<std::string> bodies;
	for (const std::string &f : intrinsics)
		bodies.push_back("\trgba.x = " + f + "(rgba.y);");

	// The assertion inside returns from this lambda only, so a plant that fails to parse does not
	// keep the others from being checked.
	auto check = [](const std::string &text, bool aborts, const std::string &what) {
		EffectTexts parsed = pass_texts(text, "_D3D11");
		ASSERT_TRUE(parsed.ok) << what << "\n" << parsed.errors;
		// The planted effect has one pass, so the last text is that of PSPlant.
		const std::string &pixel = parsed.texts.back().second;
		EXPECT_FALSE(wine_subset::violations(pixel).empty()) << what << "\n" << pixel;
		// This works in both directions: a plant not marked as aborting must give no violation at
		// all in the narrower search.
		EXPECT_EQ(!wine_subset::violations(pixel, true).empty(), aborts) << what << "\n" << pixel;
	};
	for (const Plant &p : plants)
		check(planted(p.top, p.body), p.aborts, p.body);
	for (const std::string &body : bodies)
		check(planted("", body), false, body);
}

} // namespace
