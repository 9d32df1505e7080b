// The effect language to HLSL: a token rewrite over the preprocessed text, and the
// parameters, vertex input elements and named samplers read from the same parse.

#include "d3d11-hlsl.h"

#include <cstring>

#include "foundation/lexer.h"
#include "graphics/shader-parser.h"

// Parses an effect-language shader once and derives from that one parse tree the HLSL text, the
// uniform list, the vertex input layout and the sampler objects. Process must succeed before any
// of the Build methods is called, since they only read the tree it fills. The HLSL comes from the
// preprocessed tokens with a few words replaced, while the other results come from the parsed
// declarations. Problems are thrown as string literals. The state struct ties the tree's init and
// free calls to the processor's lifetime.
struct shader_processor_state {
	shader_parse_tree parser;

	shader_processor_state() { shader_parse_tree_init(&parser); }
	~shader_processor_state() { shader_parse_tree_free(&parser); }
};

ShaderProcessor::ShaderProcessor(gs_device_t *device) : device(device), state(new shader_processor_state) {}

// Defaulted here and not in the header, because unique_ptr needs the complete
// shader_processor_state to delete it.
ShaderProcessor::~ShaderProcessor() = default;

void ShaderProcessor::Process(const char *shader_string, const char *file)
{
	const bool success = shader_parse(&state->parser, shader_string, file);
	// Built on success as well, so warnings reach the log even when the shader is accepted. The
	// string is ours to free, and it is null when there is nothing to report.
	char *str = error_data_buildstring(&state->parser.cfp.error_list);
	if (str) {
		blog(LOG_WARNING, "Shader parser errors/warnings:\n%s\n", str);
		bfree(str);
	}
	if (!success)
		throw "Failed to parse shader";
}

// Returns the HLSL replacement, or null when the token is to be copied unchanged. Whole tokens are
// compared, so TEXCOORD0 passes through, and the match ignores context: an identifier spelled like
// one of these words is replaced as well.
static const char *hlsl_word(const cf_token &token)
{
	static const struct {
		const char *from;
		const char *to;
	} words[] = {
		{"POSITION", "SV_Position"},       {"TARGET", "SV_Target"},       {"texture2d", "Texture2D"},
		{"texture3d", "Texture3D"},        {"texture_cube", "TextureCube"}, {"sampler_state", "SamplerState"},
		{"VERTEXID", "SV_VertexID"},
	};
	for (const auto &word : words)
		if (strref_cmp(&token.text, word.from) == 0)
			return word.to;
	if (strref_cmp(&token.text, "texture_rect") == 0)
		throw "texture_rect is not supported in D3D";
	return nullptr;
}

void ShaderProcessor::BuildString(std::string &output) const
{
	output = "static const bool kiv_glsl_compile = false;\n\n";
	// The token array ends with a CFTOKEN_NONE entry; a null array yields just the constant above.
	for (const cf_token *token = state->parser.cfp.pp.tokens.array; token && token->type != CFTOKEN_NONE;
	     token++) {
		const char *word = hlsl_word(*token);
		if (word)
			output += word;
		else
			output.append(token->text.array, token->text.len);
	}
}

void ShaderProcessor::BuildParams(std::vector<gs_shader_param_info> &params) const
{
	const auto &vars = state->parser.params;
	for (size_t i = 0; i < vars.num; i++) {
		// Sampler uniforms are left out here, since BuildSamplers handles sampler state
		// separately. Textures stay in the list.
		const shader_var_decl &var = vars.array[i];
		if (var.kind != SHADER_VAR_UNIFORM || strcmp(var.type, "sampler") == 0)
			continue;
		gs_shader_param_info info;
		info.name = var.name;
		info.type = var.type;
		info.arrayCount = var.array_count;
		// The default is kept as raw bytes, and is empty when the declaration has none.
		info.defaultValue.assign(var.default_val.array, var.default_val.array + var.default_val.num);
		params.push_back(std::move(info));
	}
}

// The returned pointers are string literals, so the SemanticName in an input description stays
// valid after the parse tree is freed.
static const char *semantic_name(const std::string &name)
{
	static const char *const names[][2] = {{"POSITION", "SV_Position"}, {"NORMAL", "NORMAL"},
					       {"COLOR", "COLOR"},          {"TANGENT", "TANGENT"},
					       {"TEXCOORD", "TEXCOORD"},    {"VERTEXID", "VERTEXID"}};
	for (const auto &pair : names)
		if (name == pair[0])
			return pair[1];
	throw "Unknown Semantic Name";
}

static void add_input_element(std::vector<D3D11_INPUT_ELEMENT_DESC> &inputs, const shader_var_decl &var)
{
	// Splits the mapping at its first digit: TEXCOORD12 becomes the name TEXCOORD and index 12,
	// and a mapping without digits gets index 0.
	const std::string mapping = var.mapping;
	size_t digit = 0;
	while (digit < mapping.size() && !isdigit((unsigned char)mapping[digit]))
		digit++;

	// Zeroing leaves the byte offset at 0, which suits a layout where each element has a slot of
	// its own.
	D3D11_INPUT_ELEMENT_DESC ied = {};
	ied.SemanticName = semantic_name(mapping.substr(0, digit));
	ied.SemanticIndex = digit < mapping.size() ? (UINT)strtol(mapping.c_str() + digit, nullptr, 10) : 0;
	ied.InputSlotClass = D3D11_INPUT_PER_VERTEX_DATA;

	if (mapping == "COLOR") {
		ied.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
	} else if (mapping == "POSITION" || mapping == "NORMAL" || mapping == "TANGENT") {
		ied.Format = DXGI_FORMAT_R32G32B32A32_FLOAT;
	} else if (mapping.compare(0, 8, "TEXCOORD") == 0) {
		// The sixth character of the type is its component count: "float" has none and gives one
		// float, "float2" gives two. A float3 is read as four floats, so its vertex data must take
		// 16 bytes per vertex.
		const size_t len = strlen(var.type);
		const char rows = len > 5 ? var.type[5] : 0;
		switch (rows) {
		case 0:
			ied.Format = DXGI_FORMAT_R32_FLOAT;
			break;
		case '2':
			ied.Format = DXGI_FORMAT_R32G32_FLOAT;
			break;
		case '3':
		case '4':
			ied.Format = DXGI_FORMAT_R32G32B32A32_FLOAT;
			break;
		default:
			ied.Format = DXGI_FORMAT_UNKNOWN;
		}
	}
	inputs.push_back(ied);
}

static void build_inputs_from_vars(const shader_parse_tree &tree, std::vector<D3D11_INPUT_ELEMENT_DESC> &inputs,
				   const shader_var_decl *vars, size_t count, int depth);

static void build_inputs_from_var(const shader_parse_tree &tree, std::vector<D3D11_INPUT_ELEMENT_DESC> &inputs,
				  const shader_var_decl &var, int depth)
{
	if (!var.mapping) {
		// A struct parameter; a struct that contains itself would never end.
		if (depth > 16)
			return;
		// Members are expanded in place, in declaration order; a type that names no known struct
		// adds nothing.
		for (size_t i = 0; i < tree.structs.num; i++) {
			const shader_struct_decl &st = tree.structs.array[i];
			if (strcmp(st.name, var.type) == 0) {
				build_inputs_from_vars(tree, inputs, st.members.array, st.members.num, depth + 1);
				break;
			}
		}
		return;
	}
	// The vertex id is generated by the hardware and has no vertex buffer behind it.
	if (strcmp(var.mapping, "VERTEXID") == 0)
		return;
	add_input_element(inputs, var);
}

static void build_inputs_from_vars(const shader_parse_tree &tree, std::vector<D3D11_INPUT_ELEMENT_DESC> &inputs,
				   const shader_var_decl *vars, size_t count, int depth)
{
	for (size_t i = 0; i < count; i++)
		build_inputs_from_var(tree, inputs, vars[i], depth);
}

// Numbers the slots in a fixed order whatever the declaration order, and an absent semantic uses
// up no number. Inputs declared as POSITION, TEXCOORD0, COLOR get slots 0, 2 and 1. Vertex buffers
// have to be bound in this same order.
static void assign_input_slots(std::vector<D3D11_INPUT_ELEMENT_DESC> &inputs)
{
	UINT slot = 0;
	auto take = [&](const char *name, UINT index, bool no_case) {
		for (D3D11_INPUT_ELEMENT_DESC &input : inputs) {
			if (input.SemanticIndex != index)
				continue;
			const bool same = no_case ? _stricmp(input.SemanticName, name) == 0
						  : strcmp(input.SemanticName, name) == 0;
			if (same) {
				input.InputSlot = slot++;
				return true;
			}
		}
		return false;
	};

	take("SV_Position", 0, true);
	take("NORMAL", 0, false);
	take("COLOR", 0, false);
	take("TANGENT", 0, false);
	// Stops at the first missing index, so texture coordinates must be numbered from 0 without
	// gaps.
	for (UINT index = 0; take("TEXCOORD", index, false); index++)
		;
}

void ShaderProcessor::BuildInputLayout(std::vector<D3D11_INPUT_ELEMENT_DESC> &inputs) const
{
	const shader_parse_tree &tree = state->parser;
	const shader_func_decl *func = nullptr;
	for (size_t i = 0; i < tree.funcs.num; i++) {
		if (strcmp(tree.funcs.array[i].name, "main") == 0) {
			func = &tree.funcs.array[i];
			break;
		}
	}
	if (!func)
		throw "Failed to find 'main' shader function";

	// Slots are assigned only after all elements are collected, because the numbering depends on
	// which semantics are present.
	build_inputs_from_vars(tree, inputs, func->params.array, func->params.num, 0);
	assign_input_slots(inputs);
}

void ShaderProcessor::BuildSamplers(std::vector<std::unique_ptr<ShaderSampler>> &samplers) const
{
	const auto &blocks = state->parser.samplers;
	for (size_t i = 0; i < blocks.num; i++) {
		gs_sampler_desc desc;
		shader_sampler_convert(&blocks.array[i], &desc);
		samplers.emplace_back(new ShaderSampler(blocks.array[i].name, device, &desc));
	}
}
