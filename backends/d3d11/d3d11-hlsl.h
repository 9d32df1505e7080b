#pragma once
// The translator from the effect language to HLSL, and what the shader objects read from
// the same parse: parameters, vertex input elements and named samplers.

#include "d3d11-subsystem.h"

struct shader_processor_state;

class ShaderProcessor {
public:
	explicit ShaderProcessor(gs_device_t *device);
	~ShaderProcessor();
	ShaderProcessor(const ShaderProcessor &) = delete;
	ShaderProcessor &operator=(const ShaderProcessor &) = delete;

	// Parses the text; throws "Failed to parse shader" when the parser reports an error.
	void Process(const char *shader_string, const char *file);
	// The HLSL text.
	void BuildString(std::string &output) const;
	// The uniforms that become shader params, in declaration order.
	void BuildParams(std::vector<gs_shader_param_info> &params) const;
	void BuildInputLayout(std::vector<D3D11_INPUT_ELEMENT_DESC> &inputs) const;
	void BuildSamplers(std::vector<std::unique_ptr<ShaderSampler>> &samplers) const;

private:
	gs_device_t *device;
	std::unique_ptr<shader_processor_state> state;
};
