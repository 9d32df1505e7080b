#pragma once
// The records of sherpa-onnx's streaming C interface (major version 1, record layouts
// of 1.13) that the recogniser uses. The library ships without headers, so these
// declarations are ours; the layouts must match the library's byte for byte.
// For C++ translation units (the layout checks below are C++).

#include <stddef.h>
#include <stdint.h>

extern "C" {

struct SherpaOnnxFeatureConfig {
	int32_t sample_rate;
	int32_t feature_dim;
};

struct SherpaOnnxOnlineTransducerModelConfig {
	const char *encoder;
	const char *decoder;
	const char *joiner;
};

struct SherpaOnnxOnlineParaformerModelConfig {
	const char *encoder;
	const char *decoder;
};

struct SherpaOnnxOnlineZipformer2CtcModelConfig {
	const char *model;
};

struct SherpaOnnxOnlineNemoCtcModelConfig {
	const char *model;
};

struct SherpaOnnxOnlineToneCtcModelConfig {
	const char *model;
};

struct SherpaOnnxOnlineModelConfig {
	SherpaOnnxOnlineTransducerModelConfig transducer;
	SherpaOnnxOnlineParaformerModelConfig paraformer;
	SherpaOnnxOnlineZipformer2CtcModelConfig zipformer2_ctc;
	const char *tokens;
	int32_t num_threads;
	const char *provider;
	int32_t debug;
	const char *model_type;
	const char *modeling_unit;
	const char *bpe_vocab;
	const char *tokens_buf;
	int32_t tokens_buf_size;
	SherpaOnnxOnlineNemoCtcModelConfig nemo_ctc;
	SherpaOnnxOnlineToneCtcModelConfig t_one_ctc;
};

struct SherpaOnnxOnlineCtcFstDecoderConfig {
	const char *graph;
	int32_t max_active;
};

struct SherpaOnnxHomophoneReplacerConfig {
	const char *dict_dir;
	const char *lexicon;
	const char *rule_fsts;
};

struct SherpaOnnxOnlineRecognizerConfig {
	SherpaOnnxFeatureConfig feat_config;
	SherpaOnnxOnlineModelConfig model_config;
	const char *decoding_method;
	int32_t max_active_paths;
	int32_t enable_endpoint;
	float rule1_min_trailing_silence;
	float rule2_min_trailing_silence;
	float rule3_min_utterance_length;
	const char *hotwords_file;
	float hotwords_score;
	SherpaOnnxOnlineCtcFstDecoderConfig ctc_fst_decoder_config;
	const char *rule_fsts;
	const char *rule_fars;
	float blank_penalty;
	const char *hotwords_buf;
	int32_t hotwords_buf_size;
	SherpaOnnxHomophoneReplacerConfig hr;
};

/* Owned by the library; freed with SherpaOnnxDestroyOnlineRecognizerResult. */
struct SherpaOnnxOnlineRecognizerResult {
	const char *text;
	const char *tokens;
	const char *const *tokens_arr;
	float *timestamps;
	int32_t count;
	const char *json;
};

struct SherpaOnnxOnlineRecognizer;
struct SherpaOnnxOnlineStream;

} // extern "C"

// The library was built for x64 Windows with natural alignment; a member added or
// misplaced here would make it read the wrong fields.
#if defined(_WIN64)
static_assert(sizeof(SherpaOnnxOnlineModelConfig) == 136, "online model config layout");
static_assert(offsetof(SherpaOnnxOnlineRecognizerConfig, decoding_method) == 144, "recogniser config layout");
static_assert(offsetof(SherpaOnnxOnlineRecognizerConfig, hotwords_score) == 184, "recogniser config layout");
static_assert(offsetof(SherpaOnnxOnlineRecognizerConfig, hr) == 248, "recogniser config layout");
static_assert(sizeof(SherpaOnnxOnlineRecognizerConfig) == 272, "recogniser config layout");
static_assert(offsetof(SherpaOnnxOnlineRecognizerResult, count) == 32, "result layout");
static_assert(sizeof(SherpaOnnxOnlineRecognizerResult) == 48, "result layout");
#endif
