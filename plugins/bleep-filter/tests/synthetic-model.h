#pragma once
// A tiny streaming transducer model for tests: three ONNX graphs, written byte by byte,
// that make the real speech library emit a chosen token at the onset of a chosen tone.

#include <string>
#include <vector>

#include "sherpa-onnx-api.h"

namespace synthetic_model {

struct tone_token {
	std::string text; // the token, e.g. "敏"
	double hz;        // the tone that makes the model emit it
};

// Writes encoder.onnx, decoder.onnx, joiner.onnx and tokens.txt into folder (UTF-8,
// created when missing). False when a file cannot be written.
bool write_model(const std::string &folder, const std::vector<tone_token> &tokens);

// The bytes of each file, for tests that corrupt them.
std::string encoder_bytes(const std::vector<tone_token> &tokens);
std::string decoder_bytes(const std::vector<tone_token> &tokens);
std::string joiner_bytes(const std::vector<tone_token> &tokens);
std::string tokens_text(const std::vector<tone_token> &tokens);

// An encoder that lacks one of its metadata entries (the library ends the process on it).
std::string encoder_bytes_without(const std::vector<tone_token> &tokens, const std::string &metadata_key);

// A model file that only has the outward shape the library binds: the given number of
// float inputs and outputs (each output copies the first input) and the given metadata.
// Enough for the model checks; the library must never be given one.
using metadata_list = std::vector<std::pair<std::string, std::string>>;
std::string shaped_model(size_t inputs, size_t outputs, const metadata_list &metadata);
// The metadata of a zipformer2 encoder of two stacks of 2 and 3 layers (33 inputs), with
// the value of key replaced by value when key is given.
metadata_list zipformer2_metadata(const std::string &key = std::string(), const std::string &value = std::string());

// 16 kHz mono audio: silence with tones placed at the given times.
struct tone_at {
	double start_s;
	double length_s;
	double hz;
	double amplitude = 0.5;
};
std::vector<float> tone_audio(double total_s, const std::vector<tone_at> &tones);

// The speech library's recogniser configuration for the model in a folder: 16 kHz input,
// 80 features, one CPU thread; the caller picks the decoding. It points into its own
// path strings, so it stays where it was made.
struct library_config {
	explicit library_config(const std::string &folder);
	library_config(const library_config &) = delete;
	library_config &operator=(const library_config &) = delete;

	const std::string encoder, decoder, joiner, tokens;
	SherpaOnnxOnlineRecognizerConfig config;
};

} // namespace synthetic_model
