#pragma once
// What the effect and shader parser tests share: error lists as text, and the text a pass
// program generates with the uniforms it declares.

#include <string>
#include <vector>

#include "foundation/bmem.h"
#include "graphics/effect-parser.h"

/* The list as error_data_buildstring writes it, "" when empty. */
inline std::string error_text(struct error_data *errors)
{
	char *text = error_data_buildstring(errors);
	std::string out = text ? text : "";
	bfree(text);
	return out;
}

/* The shader text of one program (null gives ""), and the uniforms it declares. */
inline std::string program_text(struct effect_parse_state *state, const struct cf_token *program,
				std::vector<std::string> *used = nullptr)
{
	struct dstr text;
	dstr_init(&text);
	DARRAY(char *) names;
	da_init(names);
	if (program)
		effect_write_pass_text(state, program, &text, &names.da);
	std::string out = text.array ? text.array : "";
	for (size_t i = 0; i < names.num; i++) {
		if (used)
			used->push_back(names.array[i]);
		bfree(names.array[i]);
	}
	da_free(names);
	dstr_free(&text);
	return out;
}

/* A small effect (two techniques, one of two passes) and the texts of its Draw pass. */
inline const char *const small_effect = R"(uniform float4x4 ViewProj;
uniform texture2d image;
uniform float multiplier;
uniform float4 tint <string name = "Tint";> = {0.5, 0.25, 1.0, 1.0};
uniform float unset_value;

sampler_state def_sampler {
	Filter   = Linear;
	AddressU = Clamp;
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

float4 PSDraw(VertInOut vert_in) : TARGET
{
	return image.Sample(def_sampler, vert_in.uv) * multiplier * tint + unset_value;
}

technique Draw
{
	pass
	{
		vertex_shader = VSDefault(vert_in);
		pixel_shader  = PSDraw(vert_in);
	}
}

technique Twice
{
	pass first
	{
		vertex_shader = VSDefault(vert_in);
		pixel_shader  = PSDraw(vert_in);
	}
	pass second
	{
		vertex_shader = VSDefault(vert_in);
		pixel_shader  = PSDraw(vert_in);
	}
}
)";

inline const char *const small_effect_vertex_text =
	"uniform float4x4 ViewProj;\n"
	"\n\n"
	"struct VertInOut {\n\tfloat4 pos : POSITION;\n\tfloat2 uv : TEXCOORD0;\n};\n\n"
	"VertInOut VSDefault(VertInOut vert_in)\n"
	"{\n"
	"\tVertInOut vert_out;\n"
	"\tvert_out.pos = mul(float4(vert_in.pos.xyz, 1.0), ViewProj);\n"
	"\tvert_out.uv  = vert_in.uv;\n"
	"\treturn vert_out;\n"
	"}\n"
	"\nVertInOut main(VertInOut vert_in)\n{\n\treturn VSDefault(vert_in);\n}\n";

inline const char *const small_effect_pixel_text =
	"uniform texture2d image;\n"
	"uniform float multiplier;\n"
	"uniform float4 tint;\n"
	"uniform float unset_value;\n"
	"\n\n"
	"sampler_state def_sampler {\n\tFilter = Linear;\n\n\tAddressU = Clamp;\n\n};\n"
	"\n"
	"struct VertInOut {\n\tfloat4 pos : POSITION;\n\tfloat2 uv : TEXCOORD0;\n};\n\n"
	"float4 PSDraw(VertInOut vert_in)\n"
	"{\n"
	"\treturn image.Sample(def_sampler, vert_in.uv) * multiplier * tint + unset_value;\n"
	"}\n"
	"\nfloat4 main(VertInOut vert_in) : TARGET\n{\n\treturn PSDraw(vert_in);\n}\n";
