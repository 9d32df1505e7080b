/*
 * Runs the generated transducer model through the real speech library and checks which tokens come
 * out and when. The fixture writes the model files into its own folder and deletes them
 * afterwards. In between, each test builds audio from tones and hands it to run_library, which
 * binds the library, decodes and releases it again. Both tests run once per decoding method.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "asr-api.h"
#include "foundation/os-file.h"
#include "synthetic-model.h"
#include "test-support.h"

namespace {

using synthetic_model::tone_at;
using synthetic_model::tone_token;

const std::vector<tone_token> tokens = {{"敏", 500.0}, {"感", 1500.0}};

// tokens and times run in parallel; a time is -1 when the library returned no timestamps.
struct decoded {
	std::string text;
	std::vector<std::string> tokens;
	std::vector<float> times;
};

// Feeds audio straight to the real library in 0.1 s pieces, with 0.4 s of silence after it
// to flush the last chunk, and returns the final result.
decoded run_library(const std::string &folder, const std::vector<float> &audio, const char *method)
{
	decoded out;
	asr_api api = {};
	// ADD_FAILURE is used because the ASSERT macros can only return from a void function.
	if (!asr_api_acquire(&api)) {
		ADD_FAILURE() << "speech library not bound";
		return out;
	}
	synthetic_model::library_config model(folder);
	SherpaOnnxOnlineRecognizerConfig &config = model.config;
	config.decoding_method = method;
	// Matters to beam search only; greedy search follows a single path.
	config.max_active_paths = 8;
	const SherpaOnnxOnlineRecognizer *recognizer = api.SherpaOnnxCreateOnlineRecognizer(&config);
	EXPECT_NE(recognizer, nullptr);
	if (recognizer) {
		const SherpaOnnxOnlineStream *stream = api.SherpaOnnxCreateOnlineStream(recognizer);
		std::vector<float> all = audio;
		// 6400 samples are 0.4 s at 16 kHz, longer than the 0.32 s one encoder call takes, so a
		// partly filled last chunk is completed.
		all.resize(all.size() + 6400, 0.0f);
		for (size_t pos = 0; pos < all.size(); pos += 1600) {
			const size_t n = std::min<size_t>(1600, all.size() - pos);
			api.SherpaOnnxOnlineStreamAcceptWaveform(stream, 16000, all.data() + pos, (int32_t)n);
			// Decodes whatever is ready before the next piece goes in; a piece of 0.1 s often
			// completes no chunk, and then the loop does nothing.
			while (api.SherpaOnnxIsOnlineStreamReady(recognizer, stream))
				api.SherpaOnnxDecodeOnlineStream(recognizer, stream);
		}
		const SherpaOnnxOnlineRecognizerResult *result = api.SherpaOnnxGetOnlineStreamResult(recognizer, stream);
		if (result) {
			out.text = result->text ? result->text : "";
			for (int32_t i = 0; i < result->count; i++) {
				out.tokens.push_back(result->tokens_arr[i]);
				out.times.push_back(result->timestamps ? result->timestamps[i] : -1.0f);
			}
			api.SherpaOnnxDestroyOnlineRecognizerResult(result);
		}
		// The stream was made from the recognizer, so it goes first.
		api.SherpaOnnxDestroyOnlineStream(stream);
		api.SherpaOnnxDestroyOnlineRecognizer(recognizer);
	}
	asr_api_release();
	return out;
}

class SyntheticModelRealLibrary : public ::testing::TestWithParam<const char *> {
protected:
	void SetUp() override { ASSERT_TRUE(synthetic_model::write_model(folder, tokens)); }
	// A folder must be empty before it can be removed, so the four files go first.
	void TearDown() override
	{
		for (const char *name : {"encoder.onnx", "decoder.onnx", "joiner.onnx", "tokens.txt"})
			os_unlink((folder + "/" + name).c_str());
		os_rmdir(folder.c_str());
	}
	const std::string folder = test_support::temp_path("synthetic-model");
};

} // namespace

TEST_P(SyntheticModelRealLibrary, EmitsEachTokenAtItsToneOnset)
{
	const auto audio = synthetic_model::tone_audio(2.5, {{0.5, 0.3, 500.0}, {1.5, 0.3, 1500.0}});
	decoded result = run_library(folder, audio, GetParam());
	for (size_t i = 0; i < result.tokens.size(); i++)
		printf("token %s at %.3f\n", result.tokens[i].c_str(), result.times[i]);
	EXPECT_EQ(result.text, "敏感");
	// Stops here on a wrong count, so that the indexing below stays in range.
	ASSERT_EQ(result.times.size(), 2u);
	// 0.04 s is one encoder step, four frames of 10 ms, the finest timing the model can give.
	EXPECT_NEAR(result.times[0], 0.5, 0.04);
	EXPECT_NEAR(result.times[1], 1.5, 0.04);
}

TEST_P(SyntheticModelRealLibrary, SilenceNoiseAndOtherTonesGiveNothing)
{
	// With tokens at 500 and 1500 Hz (mel bins 16 and 36), these tones fall in bins 27 and 53,
	// well outside either token's tone bins.
	auto audio = synthetic_model::tone_audio(3.0, {{0.5, 0.3, 1000.0}, {1.5, 0.3, 3000.0}});
	uint32_t seed = 12345;
	for (size_t i = (size_t)(2.2 * 16000); i < audio.size(); i++) {
		// A fixed seed and wrapping unsigned arithmetic give the same noise on every run.
		seed = seed * 1664525u + 1013904223u;
		// The top 24 bits fit a float exactly; scaled, they give noise from -0.2 to just under
		// 0.2.
		audio[i] = ((float)(seed >> 8) / (float)(1 << 24) - 0.5f) * 0.4f;
	}
	decoded result = run_library(folder, audio, GetParam());
	EXPECT_EQ(result.text, "");
}

// The suffix looks at the first letter only. Another method would need a name of its own here,
// since test names must be unique.
INSTANTIATE_TEST_SUITE_P(Search, SyntheticModelRealLibrary, ::testing::Values("greedy_search", "modified_beam_search"),
			 [](const auto &info) { return std::string(info.param[0] == 'g' ? "Greedy" : "Beam"); });
