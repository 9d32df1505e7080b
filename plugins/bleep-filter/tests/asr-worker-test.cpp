// The recogniser worker driven end to end: the real speech library (bound from the test
// program's folder) running the synthetic tone model, the worker thread, the word matcher
// and the hit timing.

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <string>
#include <vector>

#include "asr-worker-internal.h"
#include "asr-worker.h"
#include "foundation/mutex-guard.h"
#include "sherpa-onnx-api.h"
#include "foundation/bmem.h"
#include "foundation/os-file.h"
#include "foundation/os-time.h"
#include "objects/kiv-data.h"
#include "synthetic-model.h"
#include "test-support.h"
#include "worker-test-support.h"

namespace {

using synthetic_model::tone_at;
using synthetic_model::tone_token;

// Nanoseconds in a millisecond; timestamps here are in nanoseconds.
constexpr uint64_t ms = 1000000ULL;
// With the blank symbol these two tokens make a vocabulary of 3, with ids 0 to 2, which the
// damaged token files further down rely on.
const std::vector<tone_token> model_tokens = {{"敏", 500.0}, {"感", 1500.0}};
// 敏 at 0.5 s, 感 at 0.8 s: closer than the 0.5 s pause that ends an utterance.
const std::vector<tone_at> min_gan = {{0.5, 0.2, 500.0}, {0.8, 0.2, 1500.0}};

// Lists the folder completely and closes it before deleting, so entries do not vanish during the
// listing. Sub-folders are emptied by recursion, since the final os_rmdir needs an empty folder.
void remove_tree(const std::string &path)
{
	if (os_dir_t *dir = os_opendir(path.c_str())) {
		std::vector<std::pair<std::string, bool>> entries;
		while (os_dirent *entry = os_readdir(dir)) {
			// Following "." or ".." would recurse without end or climb out of the tree being
			// removed.
			if (strcmp(entry->name, ".") != 0 && strcmp(entry->name, "..") != 0)
				entries.emplace_back(path + "/" + entry->name, entry->directory);
		}
		os_closedir(dir);
		for (const auto &entry : entries) {
			if (entry.second)
				remove_tree(entry.first);
			else
				os_unlink(entry.first.c_str());
		}
	}
	os_rmdir(path.c_str());
}

std::string exe_folder(const std::string &sub)
{
	char *path = os_get_executable_path_ptr(sub.c_str());
	std::string folder = path;
	bfree(path);
	return folder;
}

// Gives each test its own settings object, scratch folder, word file, log capture and hit
// recorder. A test writes a model, calls start, waits for a status, feeds audio and then checks
// recorded hits and bleep windows. The worker runs on its own thread, so checks come after a wait
// on a status, a log line or a hit count.
class AsrWorkerTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		settings = kiv_data_create();
		os_mkdirs(root.c_str());
		// The default list; a test that needs other words overwrites it before calling start.
		write_words("敏感\n");
	}
	void TearDown() override
	{
		// Stopped first, because the running worker still writes its status to settings and reads
		// files under root. Tests that stop it themselves set the pointer to null, and that null
		// is passed here.
		asr_worker_stop(worker);
		if (HasFailure()) {
			for (const auto &line : log.snapshot())
				printf("log %d: %s\n", line.first, line.second.c_str());
		}
		kiv_data_release(settings);
		remove_tree(root);
	}

	void write_words(const std::string &text) { test_support::write_file_bytes(words, text); }

	// Defaults give pinyin folding, 400 ms of padding before a word and 250 ms after it. Tests
	// that check bare word times pass 0 for both.
	asr_settings config(const std::string &model_dir, bool fuzzy = true, int32_t head = 400, int32_t tail = 250)
	{
		asr_settings s = {};
		s.asr_enabled = true;
		snprintf(s.model_dir, sizeof(s.model_dir), "%s", model_dir.c_str());
		s.asr_num_threads = 1;
		s.fuzzy_pinyin = fuzzy;
		s.head_pad_ms = head;
		s.tail_pad_ms = tail;
		return s;
	}

	// Null folders and paths leave the worker to its own defaults. A failed ASSERT in a helper
	// leaves only the helper, so callers still check the status afterwards.
	void start(const asr_settings &s, const char *library_folder = nullptr, const char *data_path = nullptr,
		   const char *config_path = nullptr)
	{
		asr_worker_host host = {};
		host.signals = recorder.handler;
		host.settings = settings;
		// Counts refresh requests through param; a lambda without captures is needed to convert to
		// a plain function pointer. The counter is atomic because the test thread reads it while
		// the worker runs.
		host.update_properties = [](void *param) { ++*static_cast<std::atomic<int> *>(param); };
		host.param = &refreshes;
		host.library_folder = library_folder;
		host.models_data_path = data_path;
		host.models_config_path = config_path;
		worker = asr_worker_start(&host, &s, words.c_str());
		ASSERT_NE(worker, nullptr);
	}

	std::string status()
	{
		// A private copy is read because the worker may replace the status at any moment. It must
		// be freed with bfree, and an unset status reads as empty.
		char *text = kiv_data_get_string_copy(settings, "asr_status");
		std::string result = text ? text : "";
		bfree(text);
		return result;
	}

	// Waits until the status begins with prefix.
	bool wait_status(const std::string &prefix, uint32_t timeout_ms = 30000)
	{
		// The sum is done in 64 bits: 30000 ms is 30,000,000,000 ns, more than 32 bits can hold.
		const uint64_t end = os_gettime_ns() + (uint64_t)timeout_ms * ms;
		while (os_gettime_ns() < end) {
			// Only the beginning is compared, so "running: zh" matches whatever the word count,
			// while "running: zh, words=2" waits for a particular list.
			if (status().compare(0, prefix.size(), prefix) == 0)
				return true;
			os_sleep_ms(10);
		}
		return false;
	}

	// Pushes audio in 30 ms chunks from abs_index, stamped first_ns + offset; returns the
	// next index. 0.5 s of silence follows so the library decodes the end.
	uint64_t feed(std::vector<float> audio, uint64_t abs_index, uint64_t first_ns)
	{
		// 8000 samples are 0.5 s at 16 kHz. The vector was passed by value, so the caller's audio
		// keeps its length.
		audio.resize(audio.size() + 8000, 0.0f);
		for (size_t pos = 0; pos < audio.size(); pos += 480) {
			// The last chunk may be shorter: 500 samples go out as 480 and 20.
			const uint32_t n = (uint32_t)std::min<size_t>(480, audio.size() - pos);
			// One sample at 16 kHz lasts 1e9 / 16000 = 62500 ns, so index and timestamp advance
			// together and a full chunk covers 30 ms.
			asr_worker_push_chunk(worker, audio.data() + pos, n, abs_index + pos, first_ns + pos * 62500);
			// Without pacing the audio is pushed far faster than real time. With it, the loop
			// waits while more than 32000 samples, 2 s, are queued.
			while (feed_paced && queued_samples() > 32000)
				os_sleep_ms(1);
		}
		// Counts the added silence too, so a following feed can start here without a gap in the
		// sample count.
		return abs_index + audio.size();
	}

	uint64_t queued_samples()
	{
		// The worker thread changes this count as it empties the queue, so it is read under the
		// queue's own mutex.
		mutex_guard lock(&worker->queue_mutex);
		return worker->queued_samples;
	}

	// Copies the windows out and frees the list, so callers hold plain values. A null list means
	// no hits and gives an empty vector.
	std::vector<asr_hit_window> take()
	{
		std::vector<asr_hit_window> windows;
		asr_hit_list *list = asr_worker_take_hits(worker);
		if (list)
			windows.assign(list->items, list->items + list->count);
		asr_hit_list_free(list);
		return windows;
	}

	// Waits for the recogniser's text to be logged, then for its hits to be handled.
	void wait_text(const std::string &text)
	{
		// The text is logged before its hits are handled, so a test expecting no hit must also
		// wait a little, or it would pass too early.
		ASSERT_TRUE(log.wait_for("[vorn-bleep] asr: " + text)) << text;
		os_sleep_ms(300);
	}

	// Must stay ahead of model and words: members are initialised in order of declaration, and
	// both are built from root.
	const std::string root = test_support::temp_path("asr-worker");
	const std::string model = root + "/models/zh";
	const std::string words = root + "/words.txt";
	test_support::LogCapture log;
	worker_test::HitRecorder recorder;
	std::atomic<int> refreshes{0};
	bool feed_paced = false; // keep the worker's queue short, so nothing is dropped
	kiv_data_t *settings = nullptr;
	// Owned by the test. Whoever stops it early must set it to null, or TearDown would stop it a
	// second time.
	asr_worker *worker = nullptr;
};

// Adds nothing to the fixture; it gives the tests on the real library a suite name of their own.
class AsrWorkerRealLibrary : public AsrWorkerTest {};

void expect_near_ns(uint64_t actual, uint64_t expected, uint64_t tolerance, const char *what)
{
	// The values are unsigned, so the smaller is taken from the larger; the other way round would
	// wrap to a huge difference.
	const uint64_t diff = actual > expected ? actual - expected : expected - actual;
	EXPECT_LE(diff, tolerance) << what << ": off by " << (double)diff / 1e6 << " ms";
}

} // namespace

struct Padding {
	int32_t head, tail;
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it must stand in the same namespace as
// the type it prints.
void PrintTo(const Padding &p, std::ostream *os)
{
	*os << "head " << p.head << " ms, tail " << p.tail << " ms";
}

class AsrWorkerRealLibraryPadding : public AsrWorkerRealLibrary, public ::testing::WithParamInterface<Padding> {};

// The window runs from the first token's start less the head padding to the last token's start
// plus 64 ms plus the tail padding. With 400 and 250 that is 100 ms to 1114 ms after t0; with 100
// and 0 it is 400 ms to 864 ms.
TEST_P(AsrWorkerRealLibraryPadding, TonesInSilenceGiveAPaddedWindowForAWordSpanningTwoTokens)
{
	const Padding pad = GetParam();
	ASSERT_TRUE(synthetic_model::write_model(model, model_tokens));
	// The folder given is the parent of the model, so this also covers finding a model one level
	// down; the status names the sub-folder.
	start(config(root + "/models", true, pad.head, pad.tail));
	ASSERT_TRUE(wait_status("running: zh, words=1"));
	EXPECT_EQ(log.count(LOG_INFO, "[vorn-bleep] asr status: loading model: zh"), 1);
	EXPECT_TRUE(log.contains("[vorn-bleep] asr: hotword biasing on (1 phrases, score=2.5)"));
	EXPECT_TRUE(log.contains("[vorn-bleep] asr: endpoint soft reset on (pause=0.5s, idle sweep=20s, cap=45s)"));

	const uint64_t t0 = os_gettime_ns();
	feed(synthetic_model::tone_audio(2.5, min_gan), 0, t0);
	ASSERT_TRUE(recorder.wait_for(1));
	wait_text("敏感");

	auto windows = take();
	ASSERT_EQ(windows.size(), 1u);
	expect_near_ns(windows[0].start_ns, t0 + 500 * ms - (uint64_t)pad.head * ms, 40 * ms, "start");
	expect_near_ns(windows[0].end_ns, t0 + 800 * ms + (uint64_t)(pad.tail + 64) * ms, 40 * ms, "end");
	auto hits = recorder.hits();
	ASSERT_EQ(hits.size(), 1u);
	EXPECT_EQ(hits[0].word, "敏感");
	EXPECT_EQ(hits[0].action, "mute");
	// The reported length must be that of the window actually queued, padding included.
	EXPECT_DOUBLE_EQ(hits[0].dur_ms, (double)(windows[0].end_ns - windows[0].start_ns) / 1e6);
	// loading, running: each status change asked the settings forms to refresh.
	EXPECT_GE(refreshes.load(), 2);
}

INSTANTIATE_TEST_SUITE_P(Pads, AsrWorkerRealLibraryPadding, ::testing::Values(Padding{400, 250}, Padding{100, 0}),
			 [](const auto &info) {
				 // Test names may hold only letters, digits and underscores, so the values are
				 // spelled out, as in Head400Tail250.
				 return "Head" + std::to_string(info.param.head) + "Tail" + std::to_string(info.param.tail);
			 });

// The same audio is fed twice to one running worker, first with folding off and then on, so the
// setting is the only thing that differs.
TEST_F(AsrWorkerRealLibrary, PinyinFoldingMatchesHomophonesOnlyWhenOn)
{
	// 民感 reads "min gan" like the recognised 敏感.
	write_words("民感\n");
	ASSERT_TRUE(synthetic_model::write_model(model, model_tokens));
	start(config(model, false));
	ASSERT_TRUE(wait_status("running: zh, words=1"));

	uint64_t next = feed(synthetic_model::tone_audio(2.5, min_gan), 0, os_gettime_ns());
	wait_text("敏感");
	EXPECT_TRUE(recorder.hits().empty());
	EXPECT_TRUE(take().empty());

	asr_worker_set_params(worker, true, 400, 250);
	// Waits until the worker has taken up the new setting; audio fed earlier could still be
	// matched the old way.
	ASSERT_TRUE(log.wait_for("[vorn-bleep] asr fuzzy matching enabled"));
	const uint64_t t1 = os_gettime_ns();
	feed(synthetic_model::tone_audio(2.5, min_gan), next, t1);
	ASSERT_TRUE(recorder.wait_for(1));
	auto hits = recorder.hits();
	ASSERT_EQ(hits.size(), 1u);
	// The hit carries the word as it is listed, not the text that was recognised.
	EXPECT_EQ(hits[0].word, "民感");
	auto windows = take();
	ASSERT_EQ(windows.size(), 1u);
	// The first tone starts at 500 ms and the default head padding is 400 ms, which leaves 100 ms.
	expect_near_ns(windows[0].start_ns, t1 + 100 * ms, 40 * ms, "start");
}

TEST_F(AsrWorkerRealLibrary, EachListedWordOfOneResultGetsItsOwnWindow)
{
	write_words("敏\n感\n");
	ASSERT_TRUE(synthetic_model::write_model(model, model_tokens));
	// Without padding the two windows, near 500 to 564 ms and 800 to 864 ms, stay apart.
	start(config(model, false, 0, 0));
	ASSERT_TRUE(wait_status("running: zh, words=2"));
	const uint64_t t0 = os_gettime_ns();
	feed(synthetic_model::tone_audio(2.5, min_gan), 0, t0);
	ASSERT_TRUE(recorder.wait_for(2));
	wait_text("敏感");
	auto hits = recorder.hits();
	ASSERT_EQ(hits.size(), 2u);
	EXPECT_EQ(hits[0].word, "敏");
	EXPECT_EQ(hits[1].word, "感");
	auto windows = take();
	ASSERT_EQ(windows.size(), 2u);
	expect_near_ns(windows[0].start_ns, t0 + 500 * ms, 40 * ms, "first start");
	expect_near_ns(windows[1].start_ns, t0 + 800 * ms, 40 * ms, "second start");
	// Checked exactly, unlike the starts: both ends come from one token time, so any error in it
	// cancels out.
	EXPECT_EQ(windows[1].end_ns - windows[1].start_ns, 64 * ms);
}

// The recogniser still hears the word, so a hit is reported, but the level check stops it from
// becoming a bleep window.
TEST_F(AsrWorkerRealLibrary, QuietTonesAreHeardButVetoedAsSilence)
{
	ASSERT_TRUE(synthetic_model::write_model(model, model_tokens));
	start(config(model));
	ASSERT_TRUE(wait_status("running: zh"));
	// Amplitude 0.004: RMS about 0.0028, below the -45 dBFS line.
	feed(synthetic_model::tone_audio(2.5, {{0.5, 0.2, 500.0, 0.004}, {0.8, 0.2, 1500.0, 0.004}}), 0,
	     os_gettime_ns());
	ASSERT_TRUE(recorder.wait_for(1));
	wait_text("敏感");
	auto hits = recorder.hits();
	ASSERT_EQ(hits.size(), 1u);
	EXPECT_EQ(hits[0].action, "vetoed");
	// 400 ms head, 300 ms between the tokens, 64 ms for the last token and 250 ms tail make 1014
	// ms.
	EXPECT_NEAR(hits[0].dur_ms, 1014.0, 80.0);
	EXPECT_TRUE(take().empty());
	EXPECT_TRUE(log.contains("[vorn-bleep] asr hit '敏感' VETOED ["));
}

// Feeds the same two tones three times: from the start, after an endpoint reset and after a jump
// in the sample count. All three windows must sit at the same offsets from their own start, so
// neither kind of reset may shift the mapping from tokens to time.
TEST_F(AsrWorkerRealLibrary, TimesStayRightAcrossEndpointAndDiscontinuityResets)
{
	ASSERT_TRUE(synthetic_model::write_model(model, model_tokens));
	start(config(model, true, 0, 0));
	ASSERT_TRUE(wait_status("running: zh"));

	const uint64_t t0 = os_gettime_ns();
	uint64_t next = feed(synthetic_model::tone_audio(3.0, min_gan), 0, t0);
	ASSERT_TRUE(recorder.wait_for(1));
	// The pause after the tones ends the utterance: the stream restarts with 200 ms re-fed.
	ASSERT_TRUE(log.wait_for("[vorn-bleep] asr: endpoint (silence) - soft reset (+200ms pre-roll)"));

	// The same again after a soft reset, then after a gap in the sample count.
	const uint64_t t1 = t0 + next * 62500;
	next = feed(synthetic_model::tone_audio(3.0, min_gan), next, t1);
	ASSERT_TRUE(recorder.wait_for(2));
	// One second of samples that are never sent. The timestamp jumps by the same amount, so only
	// the break in the index calls for a reset.
	const uint64_t gap = 16000;
	const uint64_t t2 = t0 + (next + gap) * 62500;
	feed(synthetic_model::tone_audio(3.0, min_gan), next + gap, t2);
	ASSERT_TRUE(recorder.wait_for(3));
	EXPECT_TRUE(log.contains("[vorn-bleep] asr: abs discontinuity (want " + std::to_string(next) + " got " +
				 std::to_string(next + gap) + ") - hard reset"));

	auto windows = take();
	ASSERT_EQ(windows.size(), 3u);
	const uint64_t starts[] = {t0, t1, t2};
	for (size_t i = 0; i < 3; i++) {
		expect_near_ns(windows[i].start_ns, starts[i] + 500 * ms, 40 * ms, "start");
		// The second tone starts at 800 ms and a token is given 64 ms, so the unpadded end is at
		// 864 ms.
		expect_near_ns(windows[i].end_ns, starts[i] + 864 * ms, 40 * ms, "end");
	}
}

TEST_F(AsrWorkerRealLibrary, AWordSaidAgainAfterAPauseIsBleepedAgain)
{
	// Each utterance's whole text is "敏": the second one is a new hit, not a repeat.
	write_words("敏\n");
	ASSERT_TRUE(synthetic_model::write_model(model, model_tokens));
	start(config(model, true, 0, 0));
	ASSERT_TRUE(wait_status("running: zh"));
	const uint64_t t0 = os_gettime_ns();
	// The first tone ends at 0.7 s and the second begins at 2.5 s, well over the 0.5 s pause that
	// ends an utterance.
	feed(synthetic_model::tone_audio(4.0, {{0.5, 0.2, 500.0}, {2.5, 0.2, 500.0}}), 0, t0);
	ASSERT_TRUE(recorder.wait_for(2));
	EXPECT_TRUE(log.contains("[vorn-bleep] asr: endpoint (silence) - soft reset"));
	auto windows = take();
	ASSERT_EQ(windows.size(), 2u);
	expect_near_ns(windows[0].start_ns, t0 + 500 * ms, 40 * ms, "first");
	expect_near_ns(windows[1].start_ns, t0 + 2500 * ms, 40 * ms, "second");
}

TEST_F(AsrWorkerRealLibrary, AChangedWordListIsReloadedAndTheStreamRecreated)
{
	// The starting list holds neither spoken token, so the hit at the end can only come from the
	// reloaded list.
	write_words("别的\n");
	ASSERT_TRUE(synthetic_model::write_model(model, model_tokens));
	start(config(model, false));
	ASSERT_TRUE(wait_status("running: zh, words=1"));

	os_sleep_ms(50);
	write_words("别的\n敏感\n");
	ASSERT_TRUE(wait_status("running: zh, words=2", 10000));
	// The new status alone is not enough: audio is fed only once the stream has been rebuilt with
	// the new phrases.
	ASSERT_TRUE(log.wait_for("[vorn-bleep] asr: hotwords updated (2 phrases), stream recreated"));

	feed(synthetic_model::tone_audio(2.5, min_gan), 0, os_gettime_ns());
	ASSERT_TRUE(recorder.wait_for(1));
	EXPECT_EQ(recorder.hits()[0].word, "敏感");
}

TEST_F(AsrWorkerRealLibrary, AMissingWordFileIsReportedInTheRunningStatus)
{
	// Removes the list written by SetUp before the worker starts. Recognition still runs, as the
	// logged text shows, but nothing can match.
	os_unlink(words.c_str());
	ASSERT_TRUE(synthetic_model::write_model(model, model_tokens));
	start(config(model));
	ASSERT_TRUE(wait_status("running: zh, words=0 (no word file: " + words + ")"));
	feed(synthetic_model::tone_audio(2.5, min_gan), 0, os_gettime_ns());
	wait_text("敏感");
	EXPECT_TRUE(recorder.hits().empty());
}

TEST_F(AsrWorkerRealLibrary, TheExitStatusIsWrittenWhenStoppedOnRequest)
{
	ASSERT_TRUE(synthetic_model::write_model(model, model_tokens));
	start(config(model));
	ASSERT_TRUE(wait_status("running: zh"));
	// Must be set before the stop. The status is read as soon as the stop returns, so the worker
	// has to have written it by then.
	asr_worker_set_exit_status(worker, "disabled");
	asr_worker_stop(worker);
	worker = nullptr;
	EXPECT_EQ(status(), "disabled");
	EXPECT_EQ(log.count(LOG_INFO, "[vorn-bleep] asr worker exit"), 1);
	EXPECT_EQ(GetModuleHandleW(L"sherpa-onnx-c-api.dll"), nullptr) << "the last worker releases the library";
}

TEST_F(AsrWorkerRealLibrary, ModelFolderResolution)
{
	ASSERT_TRUE(synthetic_model::write_model(model, model_tokens));
	const std::string data_models = root + "/models";
	// The word file serves as a path that exists but is not a folder.
	const std::string not_a_folder = words;
	// Covers the order of the search: a given model folder is final, even when it holds nothing;
	// with none given, the data path is tried and then the config path. The char pointers refer to
	// the strings above, which outlive the loop.
	struct {
		std::string model_dir;
		const char *data_path;
		const char *config_path;
		std::string status;
	} cases[] = {
		{"", nullptr, nullptr, "model-missing:(no model directory found)"},
		{"", not_a_folder.c_str(), nullptr, "model-missing:(no model directory found)"},
		{"", data_models.c_str(), nullptr, "running: zh"},
		{"", not_a_folder.c_str(), data_models.c_str(), "running: zh"},
		{root + "/nothing-here", data_models.c_str(), nullptr, "model-missing:" + root + "/nothing-here"},
		{root, nullptr, nullptr, "model-missing:" + root}, // the model is two levels down
	};
	for (const auto &c : cases) {
		start(config(c.model_dir), nullptr, c.data_path, c.config_path);
		// EXPECT rather than ASSERT, so a failing case still stops its worker and the remaining
		// cases run.
		EXPECT_TRUE(wait_status(c.status)) << c.status << " / " << status();
		asr_worker_stop(worker);
		worker = nullptr;
		// Cleared so that the next case cannot match a status left by this one; two cases in a row
		// expect "running: zh".
		kiv_data_set_string(settings, "asr_status", "");
	}
}

TEST_F(AsrWorkerRealLibrary, AFolderWithSeveralVariantsUsesInt8EncoderAndPlainDecoderAndJoiner)
{
	// Only the variants the worker should pick are valid models.
	const std::string garbage = "not a model";
	os_mkdirs(model.c_str());
	// The unwanted variants hold text that is no model, so picking one of them would keep the
	// worker from reaching the running status.
	test_support::write_file_bytes(model + "/encoder.onnx", garbage);
	test_support::write_file_bytes(model + "/encoder.int8.onnx", synthetic_model::encoder_bytes(model_tokens));
	test_support::write_file_bytes(model + "/decoder.onnx", synthetic_model::decoder_bytes(model_tokens));
	test_support::write_file_bytes(model + "/decoder.int8.onnx", garbage);
	test_support::write_file_bytes(model + "/joiner.onnx", synthetic_model::joiner_bytes(model_tokens));
	test_support::write_file_bytes(model + "/tokens.txt", synthetic_model::tokens_text(model_tokens));
	start(config(model));
	ASSERT_TRUE(wait_status("running: zh"));
	feed(synthetic_model::tone_audio(2.5, min_gan), 0, os_gettime_ns());
	EXPECT_TRUE(recorder.wait_for(1));
}

TEST_F(AsrWorkerRealLibrary, ABrokenModelAtTheTopFallsThroughToAGoodSubFolder)
{
	ASSERT_TRUE(synthetic_model::write_model(model, model_tokens));
	// Both the top folder and its zh sub-folder get a full model, then the top one's joiner is
	// emptied. The status must name zh, and the log must say why the top was passed over.
	const std::string top = root + "/models";
	ASSERT_TRUE(synthetic_model::write_model(top, model_tokens));
	test_support::write_file_bytes(top + "/joiner.onnx", "");
	start(config(top));
	ASSERT_TRUE(wait_status("running: zh"));
	EXPECT_TRUE(log.contains("[vorn-bleep] asr: model file '" + top + "/joiner.onnx' rejected: empty file"));
}

TEST_F(AsrWorkerRealLibrary, ALibraryThatCannotBeBoundGivesDllMissing)
{
	ASSERT_TRUE(synthetic_model::write_model(model, model_tokens));
	const std::string standin = exe_folder("test-asr-standins/no_reset");
	start(config(model), standin.c_str());
	ASSERT_TRUE(wait_status("dll-missing"));
	// The worker record stays until the filter stops it, but takes no more chunks.
	for (int i = 0; i < 500 && asr_worker_takes_chunks(worker); i++)
		os_sleep_ms(10);
	// Polled above for up to 5 s because the status can appear before the worker stops taking
	// chunks.
	EXPECT_FALSE(asr_worker_takes_chunks(worker));
	feed(std::vector<float>(48000, 0.1f), 0, os_gettime_ns());
	EXPECT_TRUE(take().empty());
}

// Files the speech library would end the whole process on: the worker rejects them, names
// the file and the reason, reports the folder as holding no model and stays stoppable.
struct BrokenModel {
	// Becomes part of the test's name, so it must be unique and hold only letters and digits.
	const char *name;
	// The one file of an otherwise valid model that gets overwritten.
	const char *file;
	// A function, not a string, so the contents are built when the test runs and not while the
	// parameter table is set up.
	std::string (*bytes)();
	// Compared as the beginning of the reported reason, so further detail may follow it.
	const char *reason;
};

std::string truncated_encoder()
{
	const std::string full = synthetic_model::encoder_bytes(model_tokens);
	// The file begins like a valid encoder, so its first bytes alone cannot give it away.
	return full.substr(0, full.size() / 2);
}
std::string empty_file()
{
	return "";
}
std::string garbage()
{
	std::string bytes(4096, '\0');
	// A fixed seed gives the same bytes on each run. The arithmetic is unsigned, so it wraps in a
	// defined way.
	uint32_t seed = 99;
	for (char &c : bytes) {
		seed = seed * 1664525u + 1013904223u;
		c = (char)(seed >> 24);
	}
	return bytes;
}
std::string encoder_without_t()
{
	return synthetic_model::encoder_bytes_without(model_tokens, "T");
}
std::string encoder_without_type()
{
	return synthetic_model::encoder_bytes_without(model_tokens, "model_type");
}
std::string text_file()
{
	return "hello world, this is not a model\n";
}
std::string tokens_without_ids()
{
	return "<blk>\n敏\n感\n";
}
std::string tokens_too_few()
{
	// Well formed, but it stops at id 1 where a vocabulary of 3 needs ids 0 to 2.
	return "<blk> 0\n敏 1\n";
}
std::string tokens_repeated_id()
{
	// Three lines for a vocabulary of 3, so counting lines would not notice that id 1 is used
	// twice and id 2 is absent.
	return "<blk> 0\n敏 1\n感 1\n";
}
std::string tokens_with_a_gap()
{
	// Again three lines, with ids 0, 2 and 3: the highest id is large enough, yet id 1 has no
	// symbol.
	return "<blk> 0\n感 2\n多 3\n";
}
std::string tokens_with_three_fields()
{
	return "<blk> 0\n敏 感 1\n感 2\n";
}
// The outward shape of a zipformer2 encoder of two stacks (2 + 3 layers), as users download
// them, with one list element that is not a number.
std::string zipformer2_with_a_bad_list()
{
	// The first count is 33: 6 for each of the 5 layers, plus 1 and 2. The shape is plausible,
	// which leaves the list "4,four" as the reason to refuse.
	return synthetic_model::shaped_model(1 + 6 * 5 + 2, 3, synthetic_model::zipformer2_metadata("num_heads", "4,four"));
}
std::string encoder_of_unknown_type()
{
	return synthetic_model::shaped_model(3, 3, {{"model_type", "paraformer"}});
}
std::string decoder_with_two_outputs()
{
	// The metadata is complete, so it is the second output that gives this file away.
	return synthetic_model::shaped_model(1, 2, {{"vocab_size", "3"}, {"context_size", "2"}});
}

void PrintTo(const BrokenModel &c, std::ostream *os)
{
	*os << c.file << ": " << c.reason;
}

class AsrWorkerRealLibraryBrokenModel : public AsrWorkerRealLibrary,
					public ::testing::WithParamInterface<BrokenModel> {};

// Writes a valid model, damages one file and expects the worker to refuse the folder by itself.
// The library must not even be loaded, since such a file could end the process there.
TEST_P(AsrWorkerRealLibraryBrokenModel, IsRejectedBeforeTheLibrarySeesIt)
{
	const BrokenModel &c = GetParam();
	ASSERT_TRUE(synthetic_model::write_model(model, model_tokens));
	const std::string path = model + "/" + c.file;
	// Has to come after write_model, which would otherwise put the valid file back.
	test_support::write_file_bytes(path, c.bytes());
	start(config(model));
	// The status names the folder and, for the streamer, the file and why it was refused.
	const std::string refused = "model-missing:" + model + " (" + c.file + ": " + c.reason;
	ASSERT_TRUE(wait_status(refused)) << status();
	EXPECT_TRUE(log.wait_for("[vorn-bleep] asr: model file '" + path + "' rejected: " + c.reason));
	EXPECT_EQ(GetModuleHandleW(L"sherpa-onnx-c-api.dll"), nullptr);

	// Pushing to a worker that has given up must still be accepted by the call and lead to no hit.
	feed(synthetic_model::tone_audio(2.5, min_gan), 0, os_gettime_ns());
	os_sleep_ms(200);
	EXPECT_TRUE(recorder.hits().empty());
	EXPECT_FALSE(asr_worker_takes_chunks(worker)) << "a worker that could not start takes no chunks";
	asr_worker_stop(worker);
	worker = nullptr;
	// No exit status was set, so the explanation must survive the stop.
	EXPECT_EQ(status().compare(0, refused.size(), refused), 0) << status();
}

// The same bytes appear under different files where the reason depends on the role: garbage is
// "not an ONNX model" as a joiner but "not a text file" as a token list.
INSTANTIATE_TEST_SUITE_P(
	Files, AsrWorkerRealLibraryBrokenModel,
	::testing::Values(BrokenModel{"TruncatedEncoder", "encoder.onnx", truncated_encoder, "truncated"},
			  BrokenModel{"EmptyDecoder", "decoder.onnx", empty_file, "empty file"},
			  BrokenModel{"GarbageJoiner", "joiner.onnx", garbage, "not an ONNX model"},
			  BrokenModel{"TextAsEncoder", "encoder.onnx", text_file, "not an ONNX model"},
			  BrokenModel{"EncoderWithoutT", "encoder.onnx", encoder_without_t,
				      "encoder metadata 'T' missing"},
			  BrokenModel{"EncoderWithoutType", "encoder.onnx", encoder_without_type,
				      "encoder metadata 'model_type' missing"},
			  BrokenModel{"EncoderAsDecoder", "decoder.onnx",
				      [] { return synthetic_model::encoder_bytes(model_tokens); },
				      "decoder metadata 'vocab_size' missing"},
			  BrokenModel{"EmptyTokens", "tokens.txt", empty_file, "empty file"},
			  BrokenModel{"TokensWithoutIds", "tokens.txt", tokens_without_ids, "line 1 is not 'symbol id'"},
			  BrokenModel{"TokensShorterThanTheVocabulary", "tokens.txt", tokens_too_few,
				      "ids end at 1 but the decoder's vocabulary has 3"},
			  BrokenModel{"TokensWithARepeatedId", "tokens.txt", tokens_repeated_id,
				      "id 1 appears twice (line 3)"},
			  BrokenModel{"GarbageTokens", "tokens.txt", garbage, "not a text file"},
			  BrokenModel{"TokensWithAGap", "tokens.txt", tokens_with_a_gap,
				      "id 1 has no line but the decoder's vocabulary has 3"},
			  BrokenModel{"TokensWithThreeFields", "tokens.txt", tokens_with_three_fields,
				      "line 2 has 3 fields, not 'symbol id'"},
			  BrokenModel{"Zipformer2ListElementNotANumber", "encoder.onnx", zipformer2_with_a_bad_list,
				      "encoder metadata 'num_heads' is not a list of whole numbers ('4,four')"},
			  BrokenModel{"EncoderOfAnUnknownType", "encoder.onnx", encoder_of_unknown_type,
				      "encoder metadata 'model_type' is 'paraformer', not a streaming transducer type"},
			  BrokenModel{"DecoderWithTwoOutputs", "decoder.onnx", decoder_with_two_outputs,
				      "decoder graph has 2 outputs, not 1 (a model of another family, not a transducer)"}),
	[](const auto &info) { return std::string(info.param.name); });

// --- The scripted stand-in library: exact times and the worker's bookkeeping ------------

namespace {

class AsrWorkerScriptedLibrary : public AsrWorkerTest {
protected:
	void start_scripted(const char *variant, asr_settings s)
	{
		// A complete model is written even here, because the worker checks the model files before
		// it loads a library.
		ASSERT_TRUE(synthetic_model::write_model(model, model_tokens));
		// Kept in a member because the host record is given a pointer into this string, which must
		// not end with this function.
		folder = exe_folder(std::string("test-asr-standins/") + variant);
		start(s, folder.c_str());
	}

	template<typename Fn> Fn standin(const char *name)
	{
		HMODULE module = GetModuleHandleW(L"sherpa-onnx-c-api.dll");
		return module ? reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(module, name))) : nullptr;
	}

	static std::vector<float> level(double seconds, float value)
	{
		return std::vector<float>((size_t)(seconds * 16000.0), value);
	}

	std::string folder;
};

struct ScriptedConfig {
	const char *variant;
	int32_t threads;
	// The thread count after limiting: a request for 12 becomes 8 and a request for 0 becomes 1.
	int32_t expected_threads;
	const char *method;
	// Tells whether the variant has the optional exports; it decides which group of checks the
	// test runs.
	int32_t endpoint;
};

void PrintTo(const ScriptedConfig &c, std::ostream *os)
{
	*os << c.variant << ", " << c.threads << " threads";
}

class AsrWorkerScriptedConfig : public AsrWorkerScriptedLibrary,
				public ::testing::WithParamInterface<ScriptedConfig> {};

} // namespace

TEST_P(AsrWorkerScriptedConfig, RecogniserSettingsFollowTheLibrarysExports)
{
	const ScriptedConfig &c = GetParam();
	asr_settings s = config(model);
	s.asr_num_threads = c.threads;
	start_scripted(c.variant, s);
	ASSERT_TRUE(wait_status("running: zh, words=1"));

	auto last_config = standin<const SherpaOnnxOnlineRecognizerConfig *(*)(void)>("StandinLastConfig");
	auto last_method = standin<const char *(*)(void)>("StandinLastDecodingMethod");
	auto last_provider = standin<const char *(*)(void)>("StandinLastProvider");
	ASSERT_TRUE(last_config && last_method && last_provider);
	const SherpaOnnxOnlineRecognizerConfig cfg = *last_config();
	EXPECT_EQ(cfg.feat_config.sample_rate, 16000);
	EXPECT_EQ(cfg.feat_config.feature_dim, 80);
	EXPECT_EQ(cfg.model_config.num_threads, c.expected_threads);
	EXPECT_STREQ(last_provider(), "cpu");
	EXPECT_STREQ(last_method(), c.method);
	EXPECT_EQ(cfg.enable_endpoint, c.endpoint);
	if (c.endpoint) {
		EXPECT_EQ(cfg.max_active_paths, 8);
		EXPECT_FLOAT_EQ(cfg.hotwords_score, 2.5f);
		EXPECT_FLOAT_EQ(cfg.rule1_min_trailing_silence, 20.0f);
		EXPECT_FLOAT_EQ(cfg.rule2_min_trailing_silence, 0.5f);
		EXPECT_FLOAT_EQ(cfg.rule3_min_utterance_length, 45.0f);
	} else {
		// Without the optional exports the worker must not claim features it cannot use.
		EXPECT_FALSE(log.contains("hotword biasing on"));
		EXPECT_FALSE(log.contains("endpoint soft reset on"));
	}
}

INSTANTIATE_TEST_SUITE_P(Exports, AsrWorkerScriptedConfig,
			 ::testing::Values(ScriptedConfig{"scripted", 12, 8, "modified_beam_search", 1},
					   ScriptedConfig{"scripted_basic", 0, 1, "greedy_search", 0}),
			 [](const auto &info) { return std::string(info.param.endpoint ? "AllExports" : "Basic"); });

TEST_F(AsrWorkerScriptedLibrary, HotwordsKeepRunsOfAsciiTogether)
{
	write_words("敏感\nbad word\nfuck你\n");
	start_scripted("scripted", config(model));
	ASSERT_TRUE(wait_status("running: zh, words=3"));
	auto hotwords = standin<const char *(*)(void)>("StandinLastHotwords");
	auto with_hotwords = standin<int32_t (*)(void)>("StandinHotwordsStream");
	ASSERT_TRUE(hotwords && with_hotwords);
	// Chinese characters are set apart by spaces while runs of ASCII stay whole, so "fuck你"
	// becomes "fuck 你". Each phrase ends with a line feed.
	EXPECT_STREQ(hotwords(), "敏 感\nbad word\nfuck 你\n");
	EXPECT_EQ(with_hotwords(), 1);
	EXPECT_TRUE(log.contains("[vorn-bleep] asr: hotword biasing on (3 phrases, score=2.5)"));

	// An empty list gives a plain stream.
	asr_worker_stop(worker);
	worker = nullptr;
	// A line starting with # does not count as a word, so this file is present but lists nothing.
	write_words("# nothing listed\n");
	start_scripted("scripted", config(model));
	ASSERT_TRUE(wait_status("running: zh, words=0"));
	// Looked up again because the library was unloaded with the first worker, which makes the
	// earlier address stale.
	with_hotwords = standin<int32_t (*)(void)>("StandinHotwordsStream");
	ASSERT_TRUE(with_hotwords);
	EXPECT_EQ(with_hotwords(), 0);
}

struct CapCase {
	const char *variant;
	// The longest utterance before a forced reset: 30 s without endpoint support and 60 s with it.
	double cap_s;
};

void PrintTo(const CapCase &c, std::ostream *os)
{
	*os << c.variant;
}

class AsrWorkerScriptedCap : public AsrWorkerScriptedLibrary, public ::testing::WithParamInterface<CapCase> {};

TEST_P(AsrWorkerScriptedCap, ALongUtteranceIsCutAndTimesStayExact)
{
	const CapCase &c = GetParam();
	start_scripted(c.variant, config(model, true, 0, 0));
	ASSERT_TRUE(wait_status("running: zh"));

	// Continuous sound with no pause; the word starts 0.2 s after the cap.
	auto audio = level(c.cap_s + 1.0, 0.01f);
	// For a cap of 30 s this is about sample 483200. The expected times use the same variable, so
	// rounding here does not matter.
	const size_t first = (size_t)((c.cap_s + 0.2) * 16000);
	audio[first] = 0.75f;
	audio[first + 1600] = 0.875f;
	// At least 31 s of audio is sent while the queue holds 160000 samples, or 10 s; unpaced, the
	// oldest chunks would be dropped.
	feed_paced = true;
	const uint64_t t0 = os_gettime_ns();
	feed(audio, 0, t0);
	ASSERT_TRUE(recorder.wait_for(1, 60000));
	EXPECT_EQ(log.count(LOG_INFO, "[vorn-bleep] asr: " + std::to_string((int)c.cap_s) +
					      "s utterance cap - hard reset (+200ms pre-roll)"),
		  1);
	auto windows = take();
	ASSERT_EQ(windows.size(), 1u);
	EXPECT_EQ(windows[0].start_ns, t0 + first * 62500);
	// 1600 samples are 100 ms, so with the 64 ms of the last token the window is 164 ms long.
	EXPECT_EQ(windows[0].end_ns, t0 + (first + 1600) * 62500 + 64 * ms);
}

INSTANTIATE_TEST_SUITE_P(Caps, AsrWorkerScriptedCap,
			 ::testing::Values(CapCase{"scripted_basic", 30.0}, CapCase{"scripted", 60.0}),
			 [](const auto &info) { return std::string(info.param.cap_s > 30 ? "WithEndpoint60s" : "Basic30s"); });

TEST_F(AsrWorkerScriptedLibrary, ARecogniserFallingBehindShowsStalledThenRunningAgain)
{
	start_scripted("scripted", config(model));
	ASSERT_TRUE(wait_status("running: zh, words=1"));

	// The first chunk holds up the recogniser for 2 s while 12 s more arrive.
	std::vector<float> slow(480, 0.0f);
	slow[0] = 0.625f;
	asr_worker_push_chunk(worker, slow.data(), 480, 0, os_gettime_ns());
	// Gives the worker time to take the first chunk off the queue; otherwise it would count
	// towards the overflow and change the numbers below.
	os_sleep_ms(300);
	std::vector<float> chunk(480, 0.01f);
	for (uint64_t i = 1; i <= 400; i++)
		asr_worker_push_chunk(worker, chunk.data(), 480, i * 480, os_gettime_ns());

	// 400 chunks of 480 samples against a bound of 160000: the oldest 67 are dropped.
	ASSERT_TRUE(wait_status("stalled: queue overflow (67 chunks dropped)", 10000)) << status();
	ASSERT_TRUE(wait_status("running: zh, words=1", 10000)) << status();
	// Chunks 1 to 67 are gone, so after sample 480 the next one seen is 68 x 480 = 32640.
	EXPECT_TRUE(log.wait_for("[vorn-bleep] asr: abs discontinuity (want 480 got 32640) - hard reset"));
}

TEST_F(AsrWorkerScriptedLibrary, WithoutTokenTimesTheWindowIsEstimatedFromNow)
{
	start_scripted("scripted_no_times", config(model));
	ASSERT_TRUE(wait_status("running: zh"));
	auto audio = level(1.0, 0.1f);
	audio[1600] = 0.75f;
	audio[3200] = 0.875f;
	// The clock is read before the feed and after the hit, as the moment of recognition is only
	// known to lie in between.
	const uint64_t before = os_gettime_ns();
	feed(audio, 0, before);
	ASSERT_TRUE(recorder.wait_for(1));
	const uint64_t after = os_gettime_ns();
	auto windows = take();
	ASSERT_EQ(windows.size(), 1u);
	// Two Chinese characters: 400 ms of word, 400 ms head, 250 ms tail around now.
	EXPECT_EQ(windows[0].end_ns - windows[0].start_ns, 1050 * ms);
	EXPECT_GE(windows[0].end_ns, before + 250 * ms);
	EXPECT_LE(windows[0].end_ns, after + 250 * ms);
	EXPECT_EQ(recorder.hits()[0].action, "mute");
}

TEST_F(AsrWorkerScriptedLibrary, PaddingChangedDuringALoopTurnAppliesFromTheNextTurn)
{
	start_scripted("scripted", config(model, true, 400, 0));
	ASSERT_TRUE(wait_status("running: zh"));

	// The recogniser is busy with this chunk while the padding changes twice.
	std::vector<float> chunk(480, 0.1f);
	// This sample keeps the recogniser busy for 2 s; the two that follow make the word in the same
	// chunk.
	chunk[0] = 0.625f;
	chunk[100] = 0.75f;
	chunk[200] = 0.875f;
	const uint64_t t0 = os_gettime_ns() + 1000 * ms;
	asr_worker_push_chunk(worker, chunk.data(), 480, 0, t0);
	// Lets the worker begin its turn with the old padding before the changes arrive.
	os_sleep_ms(300);
	asr_worker_set_params(worker, true, 100, 0);
	// Only the later change may take effect: 400 shows in the first window, 200 in the second, and
	// 100 in neither.
	asr_worker_set_params(worker, true, 200, 0);
	ASSERT_TRUE(recorder.wait_for(1));

	auto audio = level(1.0, 0.1f);
	// This buffer starts at absolute sample 480, so index 7520 is absolute sample 8000.
	audio[8000 - 480] = 0.75f;
	audio[8100 - 480] = 0.875f;
	feed(audio, 480, t0 + 480 * 62500);
	ASSERT_TRUE(recorder.wait_for(2));
	auto windows = take();
	ASSERT_EQ(windows.size(), 2u);
	EXPECT_EQ(windows[0].start_ns, t0 + 100 * 62500 - 400 * ms);
	// Sample 8000 lies 500 ms after t0; less 200 ms of head padding the window starts at 300 ms.
	EXPECT_EQ(windows[1].start_ns, t0 + 8000 * 62500 - 200 * ms);
}

TEST_F(AsrWorkerScriptedLibrary, AudioRecognisedAgainAfterAStreamRecreateIsADuplicate)
{
	start_scripted("scripted", config(model, true, 0, 0));
	ASSERT_TRUE(wait_status("running: zh, words=1"));

	// The word lies within the last 200 ms, which a new stream is fed again.
	std::vector<float> chunk(1600, 0.1f);
	// The whole chunk is 100 ms long, so both marks fall within the 200 ms that is fed again.
	chunk[1000] = 0.75f;
	chunk[1100] = 0.875f;
	const uint64_t t0 = os_gettime_ns();
	asr_worker_push_chunk(worker, chunk.data(), 1600, 0, t0);
	ASSERT_TRUE(recorder.wait_for(1));

	// The spoken word stays listed, so it matches again; the added word changes the phrases and so
	// forces a new stream.
	write_words("敏感\n别的\n");
	ASSERT_TRUE(log.wait_for("[vorn-bleep] asr: hotwords updated (2 phrases), stream recreated", 10000));
	std::vector<float> next(480, 0.1f);
	asr_worker_push_chunk(worker, next.data(), 480, 1600, t0 + 1600 * 62500);
	ASSERT_TRUE(log.wait_for("[vorn-bleep] asr hit '敏感' -> duplicate window"));
	// Leaves time for a wrongly repeated hit to arrive before the count is checked.
	os_sleep_ms(200);
	EXPECT_EQ(recorder.hits().size(), 1u);
	auto windows = take();
	ASSERT_EQ(windows.size(), 1u);
	EXPECT_EQ(windows[0].start_ns, t0 + 1000 * 62500);
}
