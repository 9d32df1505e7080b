// Real-time factor of the speech library on the synthetic tone model: processing time
// divided by audio time, fed in the worker's way (30 ms chunks, decode while ready).
// Baseline: greedy search without endpoint detection. Against it: the worker's own
// configuration (beam search of 8 paths with hotword biasing and endpoint detection),
// and the whole worker thread from pushed chunks to hit windows.

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "asr-api.h"
#include "asr-worker.h"
#include "foundation/bmem.h"
#include "foundation/os-file.h"
#include "foundation/os-time.h"
#include "objects/kiv-data.h"
#include "synthetic-model.h"

namespace {

// The frequencies have to agree with the tones that bench_audio places, or the model would not
// hear its tokens.
const std::vector<synthetic_model::tone_token> tokens = {{"敏", 500.0}, {"感", 1500.0}};
constexpr double audio_s = 60.0;

// A pair of tones every 1.5 s, in silence.
std::vector<float> bench_audio(double seconds, size_t *pairs)
{
	std::vector<synthetic_model::tone_at> tones;
	// The last pair starts more than a second before the end: 60 s gives starts from 0.5 to 57.5
	// and so 39 pairs, 15 s gives 9. From a pair's second tone to the next pair are 1.2 s, longer
	// than the 0.5 s of trailing silence that ends an utterance in the worker's configuration.
	for (double t = 0.5; t + 1.0 < seconds; t += 1.5) {
		tones.push_back({t, 0.2, 500.0});
		tones.push_back({t + 0.3, 0.2, 1500.0});
	}
	*pairs = tones.size() / 2;
	// Half a second of silence at the end lets the library decode the last tones.
	return synthetic_model::tone_audio(seconds + 0.5, tones);
}

// tokens holds recognised tokens after run_library but hit windows after run_worker. Both fields
// stay 0 when the recogniser cannot be created.
struct run_result {
	double seconds = 0;
	size_t tokens = 0;
};

run_result run_library(const asr_api &api, const std::string &folder, bool worker_config,
		       const std::vector<float> &audio)
{
	// config refers to a member of model, so model has to live as long as config is used.
	synthetic_model::library_config model(folder);
	SherpaOnnxOnlineRecognizerConfig &config = model.config;
	if (worker_config) {
		config.decoding_method = "modified_beam_search";
		config.max_active_paths = 8;
		config.hotwords_score = 2.5f;
		config.enable_endpoint = 1;
		config.rule1_min_trailing_silence = 20.0f;
		config.rule2_min_trailing_silence = 0.5f;
		config.rule3_min_utterance_length = 45.0f;
	} else {
		config.decoding_method = "greedy_search";
	}

	run_result out;
	const SherpaOnnxOnlineRecognizer *recognizer = api.SherpaOnnxCreateOnlineRecognizer(&config);
	if (!recognizer)
		return out;
	// The hotword text has one phrase per line with its tokens separated by spaces. Biasing works
	// only with the beam search chosen above, so the greedy run takes a plain stream.
	const SherpaOnnxOnlineStream *stream = worker_config
		? api.SherpaOnnxCreateOnlineStreamWithHotwords(recognizer, "敏 感\n")
		: api.SherpaOnnxCreateOnlineStream(recognizer);

	// Creating the recogniser, which loads the model, stays outside the measured time.
	const uint64_t start = os_gettime_ns();
	for (size_t pos = 0; pos < audio.size(); pos += 480) {
		const int32_t n = (int32_t)std::min<size_t>(480, audio.size() - pos);
		api.SherpaOnnxOnlineStreamAcceptWaveform(stream, 16000, audio.data() + pos, n);
		// A chunk of 30 ms may complete no decoding step or several, and a step may be run only
		// while the stream reports ready.
		while (api.SherpaOnnxIsOnlineStreamReady(recognizer, stream))
			api.SherpaOnnxDecodeOnlineStream(recognizer, stream);
		// The partial result is fetched and dropped after every chunk so that its cost is part of
		// the measured time.
		const SherpaOnnxOnlineRecognizerResult *result = api.SherpaOnnxGetOnlineStreamResult(recognizer, stream);
		api.SherpaOnnxDestroyOnlineRecognizerResult(result);
		if (worker_config && api.SherpaOnnxOnlineStreamIsEndpoint(recognizer, stream)) {
			// The tokens must be counted before the reset, which starts the stream's result
			// afresh; that also keeps them from being counted twice.
			const SherpaOnnxOnlineRecognizerResult *r = api.SherpaOnnxGetOnlineStreamResult(recognizer, stream);
			out.tokens += r ? (size_t)r->count : 0;
			api.SherpaOnnxDestroyOnlineRecognizerResult(r);
			api.SherpaOnnxOnlineStreamReset(recognizer, stream);
		}
	}
	// Adds what was recognised since the last reset. The greedy run never resets, so this is its
	// whole count.
	const SherpaOnnxOnlineRecognizerResult *result = api.SherpaOnnxGetOnlineStreamResult(recognizer, stream);
	out.tokens += result ? (size_t)result->count : 0;
	api.SherpaOnnxDestroyOnlineRecognizerResult(result);
	out.seconds = (double)(os_gettime_ns() - start) / 1e9;

	api.SherpaOnnxDestroyOnlineStream(stream);
	api.SherpaOnnxDestroyOnlineRecognizer(recognizer);
	return out;
}

// The worker thread end to end: chunks pushed at twice real time (its queue holds 10 s),
// timed until the last hit window arrives.
run_result run_worker(const std::string &folder, const std::string &words_file, const std::vector<float> &audio,
		      size_t expected_windows)
{
	run_result out;
	// The worker reports through this object: it writes "asr_status", which the loop below polls.
	kiv_data_t *settings = kiv_data_create();
	asr_worker_host host = {};
	host.settings = settings;
	asr_settings config = {};
	config.asr_enabled = true;
	snprintf(config.model_dir, sizeof(config.model_dir), "%s", folder.c_str());
	config.asr_num_threads = 1;
	config.head_pad_ms = 400;
	config.tail_pad_ms = 250;
	asr_worker *worker = asr_worker_start(&host, &config, words_file.c_str());
	// Waits up to about 30 s for the recogniser, so that loading the model does not count in the
	// time to the last window.
	for (int i = 0; i < 3000; i++) {
		char *status = kiv_data_get_string_copy(settings, "asr_status");
		const bool running = status && strncmp(status, "running", 7) == 0;
		bfree(status);
		if (running)
			break;
		os_sleep_ms(10);
	}

	const uint64_t start = os_gettime_ns();
	const uint64_t t0 = start;
	size_t windows = 0;
	for (size_t pos = 0; pos < audio.size(); pos += 480) {
		const uint32_t n = (uint32_t)std::min<size_t>(480, audio.size() - pos);
		// One sample at 16 kHz lasts 62500 ns, so the chunk at pos 480 is stamped 30 ms after t0.
		asr_worker_push_chunk(worker, audio.data() + pos, n, pos, t0 + pos * 62500);
		// The wake-up time is counted from start and not from the previous chunk, so delays don't
		// add up. The first chunk waits until 15 ms, half its length; 15.5 s of audio are pushed
		// in 7.75 s.
		os_sleepto_ns(start + (uint64_t)(pos + n) * 62500 / 2);
		if (asr_hit_list *list = asr_worker_take_hits(worker)) {
			windows += list->count;
			asr_hit_list_free(list);
		}
	}
	// Collects the windows still to come after the last push. The limit of 30 s ends the wait if
	// fewer than expected arrive, and out.seconds then includes that wait.
	const uint64_t deadline = os_gettime_ns() + 30000000000ULL;
	while (windows < expected_windows && os_gettime_ns() < deadline) {
		if (asr_hit_list *list = asr_worker_take_hits(worker)) {
			windows += list->count;
			asr_hit_list_free(list);
		}
		os_sleep_ms(1);
	}
	out.seconds = (double)(os_gettime_ns() - start) / 1e9;
	out.tokens = windows;
	asr_worker_stop(worker);
	kiv_data_release(settings);
	return out;
}

} // namespace

int run_recogniser_bench()
{
	const std::string folder = std::string(getenv("TEMP") ? getenv("TEMP") : ".") + "/sorvel-recogniser-bench";
	if (!synthetic_model::write_model(folder + "/tone", tokens)) {
		printf("recogniser: cannot write the synthetic model\n");
		return 1;
	}
	const std::string model = folder + "/tone";
	const std::string words_file = folder + "/words.txt";
	FILE *words = os_fopen(words_file.c_str(), "wb");
	if (words) {
		// The one word is the two model tokens joined, so each tone pair should yield one hit
		// window; that is why the pair count serves as the expected number.
		fputs("敏感\n", words);
		fclose(words);
	}

	asr_api api = {};
	if (!asr_api_acquire(&api)) {
		printf("recogniser: speech library not available\n");
		return 1;
	}
	size_t pairs = 0;
	const std::vector<float> audio = bench_audio(audio_s, &pairs);

	printf("recogniser on the synthetic tone model, %.0f s (+0.5 s) of 16 kHz audio, %zu tone pairs, 1 thread\n", audio_s,
	       pairs);
	const run_result baseline = run_library(api, model, false, audio);
	const run_result worker_like = run_library(api, model, true, audio);
	printf("  baseline (greedy, no endpoint):       RTF %.4f  (%.0fx real time, %zu tokens)\n",
	       baseline.seconds / audio_s, audio_s / baseline.seconds, baseline.tokens);
	printf("  worker's configuration (beam 8, hotwords, endpoint): RTF %.4f  (%.2fx baseline, %zu tokens)\n",
	       worker_like.seconds / audio_s, worker_like.seconds / baseline.seconds, worker_like.tokens);

	// The worker takes and frees its own reference; ours keeps the library loaded between runs.
	size_t short_pairs = 0;
	const std::vector<float> short_audio = bench_audio(15.0, &short_pairs);
	const run_result worker = run_worker(model, words_file, short_audio, short_pairs);
	printf("  whole worker, 15 s pushed at 2x real time: %zu/%zu windows, last %.2f s after the first push "
	       "(pushing ends at %.2f s)\n",
	       worker.tokens, short_pairs, worker.seconds, 15.5 / 2);
	asr_api_release();

	// A folder can be removed only when empty, so the files go first, then the model folder, then
	// its parent.
	for (const char *name : {"/tone/encoder.onnx", "/tone/decoder.onnx", "/tone/joiner.onnx", "/tone/tokens.txt",
				 "/words.txt"})
		os_unlink((folder + name).c_str());
	os_rmdir(model.c_str());
	os_rmdir(folder.c_str());
	return 0;
}
