// The bleep filter plug-in loaded through the engine from the run tree: its type, settings
// and form, the delay line on counter audio, and manual bleep windows on real-time paced
// audio, all seen through the source's monitor-audio path.

#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/bmem.h"
#include "foundation/os-file.h"
#include "foundation/os-time.h"
#include "objects/kiv.h"
#include "synthetic-model.h"
#include "bleep-windows.h"
#include "plain-audio-source.h"
#include "test-support.h"
#include "worker-test-support.h"

namespace {


constexpr double two_pi_f = 6.2831854820251465;

// A folder of the test's own, removed with everything in it when the test ends.
struct remove_on_exit {
	std::string path;
	~remove_on_exit()
	{
		std::error_code ec;
		std::filesystem::remove_all(std::filesystem::u8path(path), ec);
	}
};

/* ------------------------------------------------------------------------- */
/* A recorder of the monitor path */

struct received {
	size_t call; // how many blocks had been handed in when this one came out
	std::vector<std::vector<float>> planes;
};

struct monitor_recorder {
	std::mutex mutex;
	std::vector<received> blocks;
	size_t calls = 0;
	size_t channels = 0;

	static void callback(void *param, kiv_source_t *, const struct audio_data *audio, bool)
	{
		auto *r = static_cast<monitor_recorder *>(param);
		std::lock_guard<std::mutex> lock(r->mutex);
		received block{r->calls, {}};
		for (size_t ch = 0; ch < r->channels; ch++) {
			const float *p = reinterpret_cast<const float *>(audio->data[ch]);
			block.planes.emplace_back(p ? std::vector<float>(p, p + audio->frames) : std::vector<float>());
		}
		r->blocks.push_back(std::move(block));
	}
};

// Counter audio: every frame carries its index in the stream, negated and offset on the
// second channel, so a released block tells exactly where it came from.
float counter_value(size_t ch, uint64_t frame)
{
	return ch == 0 ? (float)frame : -(float)frame - 0.5f;
}

/* ------------------------------------------------------------------------- */
/* Fixture: the engine with audio, the plug-ins of the run tree, a source with the filter */

class BleepFilter : public ::testing::Test {
protected:
	void start(uint32_t rate, uint32_t channels, const char *module_config = nullptr, const char *locale = "en-US")
	{
		ASSERT_TRUE(kiv_startup(locale, module_config, nullptr));
		struct kiv_audio_info ai = {rate, (enum kiv_speaker_layout)channels};
		ASSERT_TRUE(kiv_reset_audio(&ai));
		kiv_load_all_modules();
		kiv_post_load_modules();
		test_support::register_plain_audio_source("test_bleep_mic");
		rate_ = rate;
		channels_ = channels;
		recorder.channels = channels;
	}

	void TearDown() override
	{
		if (source) {
			kiv_source_remove_monitor_audio_capture_callback(source, monitor_recorder::callback, &recorder);
			if (filter)
				kiv_source_filter_remove(source, filter);
			kiv_source_release(source);
		}
		if (filter)
			kiv_source_release(filter);
		if (kiv_initialized())
			kiv_shutdown();
	}

	// A source with one bleep filter; settings are applied over the type's defaults.
	void make_filter(kiv_data_t *settings)
	{
		source = kiv_source_create("test_bleep_mic", "mic", nullptr, nullptr);
		ASSERT_NE(source, nullptr);
		kiv_source_remove(source); // keeps the engine's own audio tick away from its queues
		filter = kiv_source_create_private("vorn_bleep_filter", "bleep", settings);
		ASSERT_NE(filter, nullptr);
		kiv_source_filter_add(source, filter);
		kiv_source_add_monitor_audio_capture_callback(source, monitor_recorder::callback, &recorder);
	}

	static kiv_data_t *settings_with(uint32_t delay_ms, const char *mode = "tone")
	{
		kiv_data_t *s = kiv_data_create();
		kiv_data_set_int(s, "delay_ms", delay_ms);
		kiv_data_set_string(s, "mode", mode);
		kiv_data_set_bool(s, "asr_enabled", false);
		return s;
	}

	// Hands in one block of counter audio starting at frame first. called_at, when given,
	// receives the engine clock just before and just after the call: the filter reads the
	// clock once in between.
	void feed(uint32_t frames, uint64_t first, std::pair<uint64_t, uint64_t> *called_at = nullptr)
	{
		std::vector<std::vector<float>> planes(channels_, std::vector<float>(frames));
		struct kiv_source_audio audio = {};
		for (uint32_t ch = 0; ch < channels_; ch++) {
			for (uint32_t i = 0; i < frames; i++)
				planes[ch][i] = counter_value(ch, first + i);
			audio.data[ch] = reinterpret_cast<const uint8_t *>(planes[ch].data());
		}
		audio.frames = frames;
		audio.speakers = (enum kiv_speaker_layout)channels_;
		audio.format = AUDIO_FORMAT_FLOAT_PLANAR;
		audio.samples_per_sec = rate_;
		audio.timestamp = os_gettime_ns();
		{
			std::lock_guard<std::mutex> lock(recorder.mutex);
			recorder.calls++;
		}
		const uint64_t before = os_gettime_ns();
		kiv_source_output_audio(source, &audio);
		if (called_at)
			*called_at = {before, os_gettime_ns()};
	}

	void update(kiv_data_t *settings) { kiv_source_update(filter, settings); }

	kiv_data_t *filter_settings() { return kiv_source_get_settings(filter); }

	test_support::LogCapture log;
	kiv_source_t *source = nullptr;
	kiv_source_t *filter = nullptr;
	monitor_recorder recorder;
	uint32_t rate_ = 0;
	uint32_t channels_ = 0;
};

/* ------------------------------------------------------------------------- */
/* Module, type, settings and form */

TEST_F(BleepFilter, ModuleRegistersTheFilterTypeWithItsDefaults)
{
	start(48000, 2);
	EXPECT_EQ(log.count(LOG_INFO, "[vorn-bleep] loaded"), 1);

	kiv_module_t *module = kiv_get_module("vorn-bleep-filter");
	ASSERT_NE(module, nullptr);
	EXPECT_STREQ(kiv_get_module_author(module), "Vorn");
	EXPECT_EQ(kiv_source_get_module("vorn_bleep_filter"), module);
	EXPECT_STREQ(kiv_source_get_display_name("vorn_bleep_filter"), "Bleep Filter");

	kiv_data_t *defaults = kiv_get_source_defaults("vorn_bleep_filter");
	ASSERT_NE(defaults, nullptr);
	EXPECT_EQ(kiv_data_get_int(defaults, "delay_ms"), 5000);
	EXPECT_STREQ(kiv_data_get_string(defaults, "mode"), "tone");
	EXPECT_EQ(kiv_data_get_double(defaults, "tone_hz"), 1000.0);
	EXPECT_EQ(kiv_data_get_double(defaults, "tone_db"), -6.0);
	EXPECT_FALSE(kiv_data_get_bool(defaults, "sync_probe"));
	EXPECT_TRUE(kiv_data_get_bool(defaults, "asr_enabled"));
	EXPECT_FALSE(kiv_data_get_bool(defaults, "vorn_delay_only"));
	EXPECT_STREQ(kiv_data_get_string(defaults, "model_dir"), "");
	EXPECT_EQ(kiv_data_get_int(defaults, "asr_num_threads"), 1);
	EXPECT_TRUE(kiv_data_get_bool(defaults, "fuzzy_pinyin"));
	EXPECT_EQ(kiv_data_get_int(defaults, "head_pad_ms"), 400);
	EXPECT_EQ(kiv_data_get_int(defaults, "tail_pad_ms"), 250);
	EXPECT_STREQ(kiv_data_get_string(defaults, "asr_status"), "disabled");
	EXPECT_FALSE(kiv_data_has_default_value(defaults, "bleep_windows"));
	kiv_data_release(defaults);

	kiv_data_t *s = settings_with(5000);
	make_filter(s);
	kiv_data_release(s);
	// The engine marks every filter without video as asynchronous on registration.
	EXPECT_EQ(kiv_source_get_output_flags(filter) & ~(uint32_t)KIV_SOURCE_ASYNC, 0x12u);
	EXPECT_EQ(kiv_source_get_type(filter), KIV_SOURCE_TYPE_FILTER);
	EXPECT_TRUE(log.contains("[vorn-bleep] filter created: delay=5000ms role=full asr=off"));

	// The hit signal is declared on the filter's own source.
	struct calldata cd;
	calldata_init(&cd);
	calldata_set_string(&cd, "word", "x");
	calldata_set_string(&cd, "action", "mute");
	calldata_set_float(&cd, "dur_ms", 1.0);
	struct hit_seen {
		int count = 0;
		static void on_hit(void *param, calldata_t *) { static_cast<hit_seen *>(param)->count++; }
	} seen;
	signal_handler_t *signals = kiv_source_get_signal_handler(filter);
	signal_handler_connect(signals, "vorn_hit", hit_seen::on_hit, &seen);
	signal_handler_signal(signals, "vorn_hit", &cd);
	signal_handler_disconnect(signals, "vorn_hit", hit_seen::on_hit, &seen);
	calldata_free(&cd);
	EXPECT_EQ(seen.count, 1);
}

// The delay read as an unsigned number and capped; the tone settings as read.
// The program runs the engine in the zh-CN locale: the filter has its texts in Chinese,
// every key of the English table among them.
TEST_F(BleepFilter, ChineseTextsCoverEveryKey)
{
	start(48000, 2, nullptr, "zh-CN");
	EXPECT_FALSE(log.contains("Failed to load 'zh-CN' text"));
	EXPECT_STREQ(kiv_source_get_display_name("vorn_bleep_filter"), "消音滤镜");

	kiv_data_t *s = settings_with(5000);
	make_filter(s);
	kiv_data_release(s);
	kiv_properties_t *props = kiv_source_properties(filter);
	ASSERT_NE(props, nullptr);
	for (const char *name : {"delay_ms", "mode", "tone_hz", "tone_db"}) {
		kiv_property_t *p = kiv_properties_get(props, name);
		ASSERT_NE(p, nullptr) << name;
		const std::string text = kiv_property_description(p);
		EXPECT_GT(text.size(), 0u) << name;
		EXPECT_GE((unsigned char)text[0], 0x80u) << name << ": " << text << " is not the Chinese text";
	}
	kiv_properties_destroy(props);
}

TEST_F(BleepFilter, SettingsAreReadWithTheirLimits)
{
	start(48000, 2);
	kiv_data_t *s = settings_with(5000);
	make_filter(s);
	kiv_data_release(s);

	struct setting_case {
		long long delay_ms;
		const char *mode;
		double tone_hz;
		const char *expected;
	};
	const setting_case cases[] = {
		{-1, "tone", 1000.0, "[vorn-bleep] config adopted: delay=10000ms tone=1 1000hz"},
		{12000, "tone", 440.0, "[vorn-bleep] config adopted: delay=10000ms tone=1 440hz"},
		{250, "Silence", 10.0, "[vorn-bleep] config adopted: delay=250ms tone=1 1000hz"},
		{250, "silence", 10.0, "[vorn-bleep] config adopted: delay=250ms tone=0 1000hz"},
		{250, "silence", NAN, nullptr}, // a frequency that is not a number also plays 1000 Hz: no change
		{0, "tone", 5000.0, "[vorn-bleep] config adopted: delay=0ms tone=1 5000hz"},
	};
	uint64_t frame = 0;
	for (const setting_case &c : cases) {
		kiv_data_t *next = kiv_data_create();
		kiv_data_set_int(next, "delay_ms", c.delay_ms);
		kiv_data_set_string(next, "mode", c.mode);
		kiv_data_set_double(next, "tone_hz", c.tone_hz);
		update(next);
		kiv_data_release(next);
		const size_t before = log.snapshot().size();
		feed(480, frame);
		frame += 480;
		std::vector<std::string> adopted;
		const auto lines = log.snapshot();
		for (size_t i = before; i < lines.size(); i++)
			if (lines[i].second.find("config adopted") != std::string::npos)
				adopted.push_back(lines[i].second);
		if (c.expected) {
			ASSERT_EQ(adopted.size(), 1u) << c.delay_ms << " " << c.mode;
			EXPECT_EQ(adopted[0], c.expected);
		} else {
			EXPECT_TRUE(adopted.empty()) << adopted[0];
		}
	}
}

TEST_F(BleepFilter, SettingsFormFullRoleAndDelayOnlyRole)
{
	start(48000, 2);
	kiv_data_t *s = settings_with(5000);
	make_filter(s);
	kiv_data_release(s);

	kiv_properties_t *props = kiv_source_properties(filter);
	ASSERT_NE(props, nullptr);
	kiv_property_t *delay = kiv_properties_get(props, "delay_ms");
	ASSERT_NE(delay, nullptr);
	EXPECT_EQ(kiv_property_int_min(delay), 0);
	EXPECT_EQ(kiv_property_int_max(delay), 10000);
	EXPECT_EQ(kiv_property_int_step(delay), 50);
	EXPECT_STREQ(kiv_property_description(delay), "Delay (ms)");
	kiv_property_t *hz = kiv_properties_get(props, "tone_hz");
	ASSERT_NE(hz, nullptr);
	EXPECT_EQ(kiv_property_float_min(hz), 20.0);
	EXPECT_EQ(kiv_property_float_max(hz), 5000.0);
	kiv_property_t *db = kiv_properties_get(props, "tone_db");
	ASSERT_NE(db, nullptr);
	EXPECT_EQ(kiv_property_float_min(db), -60.0);
	EXPECT_EQ(kiv_property_float_step(db), 0.5);
	kiv_property_t *mode = kiv_properties_get(props, "mode");
	ASSERT_NE(mode, nullptr);
	EXPECT_EQ(kiv_property_list_item_count(mode), 2u);
	EXPECT_STREQ(kiv_property_list_item_string(mode, 1), "silence");
	EXPECT_TRUE(kiv_property_visible(mode));

	kiv_property_t *group = kiv_properties_get(props, "asr_group");
	ASSERT_NE(group, nullptr);
	EXPECT_EQ(kiv_property_get_type(group), KIV_PROPERTY_GROUP);
	for (const char *name : {"asr_enabled", "asr_num_threads", "fuzzy_pinyin", "head_pad_ms", "tail_pad_ms",
				 "words_file_info", "asr_status_info", "asr_model_info"})
		EXPECT_NE(kiv_properties_get(props, name), nullptr) << name;
	EXPECT_STREQ(kiv_property_description(kiv_properties_get(props, "asr_status_info")), "Recogniser: disabled");
	EXPECT_STREQ(kiv_property_description(kiv_properties_get(props, "asr_model_info")), "Speech model: -");
	kiv_properties_destroy(props);

	// A running status shows as "running" with the model name cut out of it.
	kiv_data_t *settings = filter_settings();
	kiv_data_set_string(settings, "asr_status", "running: zipformer-zh, words=12");
	kiv_data_release(settings);
	props = kiv_source_properties(filter);
	EXPECT_STREQ(kiv_property_description(kiv_properties_get(props, "asr_status_info")), "Recogniser: running");
	EXPECT_STREQ(kiv_property_description(kiv_properties_get(props, "asr_model_info")),
		     "Speech model: zipformer-zh");
	kiv_properties_destroy(props);

	// Delay-only role: only the delay remains, and the recogniser is switched off for good.
	kiv_data_t *role = kiv_data_create();
	kiv_data_set_bool(role, "vorn_delay_only", true);
	kiv_data_set_bool(role, "asr_enabled", true);
	update(role);
	kiv_data_release(role);
	settings = filter_settings();
	EXPECT_FALSE(kiv_data_get_bool(settings, "asr_enabled"));
	kiv_data_release(settings);

	props = kiv_source_properties(filter);
	int visible = 0;
	for (kiv_property_t *p = kiv_properties_first(props); p; kiv_property_next(&p))
		if (kiv_property_visible(p)) {
			visible++;
			EXPECT_STREQ(kiv_property_name(p), "delay_ms");
		}
	EXPECT_EQ(visible, 1);
	EXPECT_EQ(kiv_properties_get(props, "asr_group"), nullptr);
	kiv_properties_destroy(props);
}

// The full role starts the recogniser worker, which reports on the filter's settings; turning
// recognition off stops it and writes "disabled" again.
TEST_F(BleepFilter, FullRoleRunsTheWorkerAndReportsItsStatus)
{
	start(48000, 2);
	kiv_data_t *s = settings_with(100);
	kiv_data_set_bool(s, "asr_enabled", true);
	kiv_data_set_string(s, "model_dir", "C:/no/such/model/folder");
	make_filter(s);
	kiv_data_release(s);
	EXPECT_TRUE(log.contains("role=full asr=on"));

	std::string status;
	const uint64_t until = os_gettime_ns() + 20000000000ULL;
	while (os_gettime_ns() < until) {
		feed(480, 0);
		kiv_data_t *settings = filter_settings();
		status = kiv_data_get_string(settings, "asr_status");
		kiv_data_release(settings);
		if (status != "disabled")
			break;
		os_sleep_ms(10);
	}
	EXPECT_NE(status, "disabled") << "the worker never wrote a status";

	kiv_data_t *off = kiv_data_create();
	kiv_data_set_bool(off, "asr_enabled", false);
	update(off);
	kiv_data_release(off);
	kiv_data_t *settings = filter_settings();
	EXPECT_STREQ(kiv_data_get_string(settings, "asr_status"), "disabled");
	kiv_data_release(settings);
}

/* ------------------------------------------------------------------------- */
/* Delay line */

struct delay_case {
	const char *name;
	uint32_t rate;
	uint32_t channels;
	// The run hands in blocks of each size in turn, each size for its share of the calls,
	// as a source does whose device is reopened or whose resampler starts delivering more.
	std::vector<uint32_t> blocks;
};

class BleepDelayLine : public BleepFilter, public ::testing::WithParamInterface<delay_case> {};

// Counter audio leaves the line as one unbroken stream, and after every call the line holds
// exactly the delay: what has left is what came in minus delay_frames, sample for sample,
// whatever the block sizes. No block leaves larger than the block handed in with it.
TEST_P(BleepDelayLine, HoldsExactlyTheDelayWhateverTheBlockSizes)
{
	const delay_case c = GetParam();
	start(c.rate, c.channels);
	kiv_data_t *s = settings_with(5000);
	make_filter(s);
	kiv_data_release(s);

	const uint64_t delay_frames = 5ull * c.rate;
	// Enough calls of the first size to fill the line, then as many again for each size.
	const size_t fill_calls = (size_t)(delay_frames / c.blocks[0]) + 1;
	std::vector<uint32_t> sizes(fill_calls, c.blocks[0]);
	for (uint32_t size : c.blocks)
		sizes.insert(sizes.end(), 150, size);

	std::vector<uint64_t> handed_in; // total frames handed in after each call
	uint64_t total = 0;
	for (uint32_t size : sizes) {
		feed(size, total);
		total += size;
		handed_in.push_back(total);
	}

	size_t first_call = 0;
	while (handed_in[first_call] <= delay_frames)
		first_call++;
	ASSERT_FALSE(recorder.blocks.empty());
	EXPECT_EQ(recorder.blocks[0].call, first_call + 1) << "the first audio leaves once the line holds more than the delay";
	ASSERT_EQ(recorder.blocks.size(), sizes.size() - first_call) << "once full, every call lets audio out";

	uint64_t released = 0;
	for (size_t n = 0; n < recorder.blocks.size(); n++) {
		const received &r = recorder.blocks[n];
		ASSERT_EQ(r.planes.size(), c.channels);
		const size_t frames = r.planes[0].size();
		ASSERT_LE(frames, sizes[r.call - 1]) << "block " << n << " is larger than the block handed in";
		for (size_t ch = 0; ch < c.channels; ch++)
			for (size_t i = 0; i < frames; i++)
				ASSERT_EQ(r.planes[ch][i], counter_value(ch, released + i))
					<< "block " << n << " ch " << ch << " frame " << i;
		released += frames;
		ASSERT_EQ(handed_in[r.call - 1] - released, delay_frames) << "after call " << r.call;
	}
}

INSTANTIATE_TEST_SUITE_P(RatesLayoutsAndBlockSizes, BleepDelayLine,
			 ::testing::Values(delay_case{"48000Hz_2ch_480", 48000, 2, {480}},
					   delay_case{"48000Hz_1ch_480", 48000, 1, {480}},
					   delay_case{"44100Hz_2ch_441", 44100, 2, {441}},
					   delay_case{"48000Hz_2ch_1024", 48000, 2, {1024}},
					   delay_case{"44100Hz_1ch_1024", 44100, 1, {1024}},
					   delay_case{"48000Hz_2ch_480_960_441", 48000, 2, {480, 960, 441}},
					   delay_case{"44100Hz_1ch_441_4096_1", 44100, 1, {441, 4096, 1, 441}}),
			 [](const ::testing::TestParamInfo<delay_case> &info) { return std::string(info.param.name); });

// A new delay empties the line and refills it before audio flows again; a new tone
// frequency alone keeps the audio flowing.
TEST_F(BleepFilter, ChangingTheDelayWhileRunningRefillsTheLine)
{
	start(48000, 2);
	kiv_data_t *s = settings_with(1000);
	make_filter(s);
	kiv_data_release(s);

	const uint32_t block = 480;
	uint64_t frame = 0;
	size_t call = 0;
	auto feed_next = [&]() {
		feed(block, frame);
		frame += block;
		call++;
	};

	// 100 blocks of 480 frames make 1000 ms: the line is full after call 100 and lets a
	// block out from call 101 on.
	for (int i = 0; i < 150; i++)
		feed_next();
	ASSERT_EQ(recorder.blocks.size(), 50u); // calls 101..150
	EXPECT_EQ(recorder.blocks.back().planes[0][0], counter_value(0, 49 * block));

	kiv_data_t *shorter = kiv_data_create();
	kiv_data_set_int(shorter, "delay_ms", 500);
	update(shorter);
	kiv_data_release(shorter);

	// The next block is the first of the new line: 50 blocks of 480 frames make 500 ms.
	const uint64_t restart = frame;
	for (int i = 0; i < 50; i++)
		feed_next();
	EXPECT_EQ(recorder.blocks.size(), 50u) << "output paused while the line refills";
	feed_next();
	ASSERT_EQ(recorder.blocks.size(), 51u);
	EXPECT_EQ(recorder.blocks.back().planes[0][0], counter_value(0, restart));
	EXPECT_EQ(recorder.blocks.back().planes[1][0], counter_value(1, restart));
	EXPECT_TRUE(log.contains("[vorn-bleep] config adopted: delay=500ms tone=1 1000hz"));

	kiv_data_t *tone = kiv_data_create();
	kiv_data_set_double(tone, "tone_hz", 700.0);
	update(tone);
	kiv_data_release(tone);
	for (int i = 0; i < 10; i++)
		feed_next();
	ASSERT_EQ(recorder.blocks.size(), 61u) << "a tone change keeps the line";
	for (size_t n = 51; n < 61; n++)
		EXPECT_EQ(recorder.blocks[n].planes[0][0], counter_value(0, restart + (n - 50) * block));

	// Back to no delay at all: the block just handed in leaves at once.
	kiv_data_t *none = kiv_data_create();
	kiv_data_set_int(none, "delay_ms", 0);
	update(none);
	kiv_data_release(none);
	const uint64_t now_frame = frame;
	feed_next();
	ASSERT_EQ(recorder.blocks.size(), 62u);
	EXPECT_EQ(recorder.blocks.back().planes[0][0], counter_value(0, now_frame));
}

/* ------------------------------------------------------------------------- */
/* Manual bleep windows */

struct window_case {
	const char *name;
	uint32_t rate;
	uint32_t channels;
	const char *mode;
	uint32_t delay_ms;
};

class BleepWindows : public BleepFilter, public ::testing::WithParamInterface<window_case> {};

struct probe_line {
	uint64_t t;
	uint64_t b;
};

std::vector<probe_line> probe_lines(const test_support::LogCapture &log)
{
	std::vector<probe_line> out;
	for (const auto &line : log.snapshot()) {
		unsigned long long t, b, arc;
		if (sscanf(line.second.c_str(), "[syncprobe] ain t=%llu b=%llu arc=%llu", &t, &b, &arc) == 3)
			out.push_back({t, b});
	}
	return out;
}

// Real-time paced blocks of 10 ms with windows at known engine times: one inside a block,
// one across two block edges, one in the future that never comes. The sync-probe lines give
// the engine time of each touched block's first sample, from which every sample is checked:
// inside a window the running tone (or zero), outside untouched audio.
TEST_P(BleepWindows, OverwriteExactlyTheSamplesTheyCover)
{
	const window_case c = GetParam();
	start(c.rate, c.channels);
	kiv_data_t *s = settings_with(c.delay_ms, c.mode);
	kiv_data_set_bool(s, "sync_probe", true);
	kiv_data_set_double(s, "tone_db", -6.0);
	kiv_data_set_double(s, "tone_hz", 1000.0);
	make_filter(s);
	kiv_data_release(s);

	const uint32_t block = c.rate / 100;
	const uint64_t block_ns = 10000000ULL;
	const size_t blocks = 14;
	const uint64_t t0 = os_gettime_ns() + 30000000ULL;

	// Block k (1-based) is handed in at t0 + k * 10 ms, so its audio spans the 10 ms before.
	struct window {
		uint64_t start, end;
	};
	const window windows[] = {
		{t0 + 1 * block_ns + 3000000, t0 + 1 * block_ns + 4300000},  // inside block 2
		{t0 + 4 * block_ns + 6000000, t0 + 6 * block_ns + 4000000},  // end of 5, all of 6, start of 7
		{t0 + 9 * block_ns + 9000000, t0 + 9 * block_ns + 11000000}, // across the edge of 10 and 11
	};
	kiv_data_t *w = kiv_data_create();
	std::vector<std::pair<uint64_t, uint64_t>> pairs;
	for (const window &win : windows)
		pairs.emplace_back(win.start, win.end);
	set_bleep_windows(w, pairs);
	update(w);
	kiv_data_release(w);

	std::vector<uint64_t> lo(blocks + 1), hi(blocks + 1);
	const uint64_t block_dur = (uint64_t)(block * (1e9 / c.rate));
	for (size_t k = 1; k <= blocks; k++) {
		os_sleepto_ns(t0 + k * block_ns);
		lo[k] = os_gettime_ns() - block_dur;
		feed(block, (uint64_t)(k - 1) * block);
		hi[k] = os_gettime_ns() - block_dur;
	}
	// Flush the delay line with blocks far later than every window.
	const size_t delay_blocks = c.delay_ms / 10;
	for (size_t k = 0; k < delay_blocks; k++)
		feed(block, (uint64_t)(blocks + k) * block);
	ASSERT_EQ(recorder.blocks.size(), blocks);

	EXPECT_TRUE(log.contains("[vorn-bleep] manual bleep windows adopted: 3"));

	// Each probe line belongs to the first block (in order) whose possible start covers it.
	const std::vector<probe_line> probes = probe_lines(log);
	ASSERT_FALSE(probes.empty());
	std::map<size_t, uint64_t> block_start; // block -> its first sample's engine time
	size_t k = 1;
	for (const probe_line &p : probes) {
		while (k <= blocks && !(p.b >= lo[k] && p.b <= hi[k]))
			k++;
		ASSERT_LE(k, blocks) << "a probe line matches no block: b=" << p.b;
		block_start[k] = p.b;
	}

	const double ns_per_frame = 1e9 / c.rate;
	const bool tone = strcmp(c.mode, "silence") != 0;
	const double gain = (double)powf(10.0f, -6.0f / 20.0f);
	double phase = 0.0;
	size_t overwritten = 0;
	int touched_windows = 0;
	std::vector<bool> window_touched(3, false);
	float peak = 0.0f;
	for (size_t k = 1; k <= blocks; k++) {
		const received &r = recorder.blocks[k - 1];
		ASSERT_EQ(r.planes[0].size(), block);
		std::vector<float> expected(block);
		std::vector<bool> covered(block, false);
		for (uint32_t i = 0; i < block; i++)
			expected[i] = counter_value(0, (uint64_t)(k - 1) * block + i);

		const auto found = block_start.find(k);
		if (found != block_start.end()) {
			for (size_t wi = 0; wi < 3; wi++) {
				const window &win = windows[wi];
				for (uint32_t j = 0; j < block; j++) {
					const uint64_t t = found->second + (uint64_t)(j * ns_per_frame);
					if (t < win.start || t > win.end)
						continue;
					if (!window_touched[wi]) {
						window_touched[wi] = true;
						touched_windows++;
					}
					expected[j] = tone ? (float)(sin(phase) * gain) : 0.0f;
					covered[j] = true;
					if (tone) {
						phase += 1000.0 * two_pi_f / c.rate;
						if (phase > two_pi_f)
							phase -= two_pi_f;
					}
				}
			}
		} else {
			// Untouched: no window may certainly overlap the span every possible start shares.
			for (const window &win : windows) {
				EXPECT_FALSE(win.start + 100000 < lo[k] + block_dur && win.end > hi[k] + 100000)
					<< "block " << k << " lies inside a window but was not bleeped";
			}
		}

		for (size_t ch = 0; ch < c.channels; ch++) {
			for (uint32_t i = 0; i < block; i++) {
				const float want = covered[i] ? expected[i] : counter_value(ch, (uint64_t)(k - 1) * block + i);
				ASSERT_NEAR(r.planes[ch][i], want, 1e-6) << "block " << k << " ch " << ch << " frame " << i;
				if (covered[i]) {
					peak = std::max(peak, fabsf(r.planes[ch][i]));
					overwritten += ch == 0;
				}
			}
		}
	}

	// About 1.3 ms, 18 ms and 2 ms of audio lie inside the windows; a late call shifts its
	// block's engine times, leaving gaps or overlaps, so this is only a coarse bound.
	const double covered_ms = overwritten * 1000.0 / c.rate;
	EXPECT_GT(covered_ms, 10.0);
	EXPECT_LT(covered_ms, 35.0);
	if (tone)
		EXPECT_NEAR(peak, 0.501, 0.01) << "a -6 dB tone peaks at half of full scale";
	else
		EXPECT_EQ(peak, 0.0f);
	int applied = 0;
	for (const auto &line : log.snapshot())
		applied += line.second.rfind("[vorn-bleep] bleep applied (manual) [", 0) == 0;
	EXPECT_EQ(applied, touched_windows) << "one line per window, the first time it touches audio";
}

INSTANTIATE_TEST_SUITE_P(ToneAndSilence, BleepWindows,
			 ::testing::Values(window_case{"tone_48k_stereo", 48000, 2, "tone", 0},
					   window_case{"tone_44k_mono_delayed", 44100, 1, "tone", 30},
					   window_case{"silence_48k_stereo_delayed", 48000, 2, "silence", 50}),
			 [](const ::testing::TestParamInfo<window_case> &info) { return std::string(info.param.name); });

// Blocks of changing sizes handed in back to back through a short line, so that the line
// wraps, grows with frames in it and lets blocks out in pieces, while windows keep arriving
// over audio already in the line, audio to come, and across the line's wrap. The clock is
// read around every call: a frame whose engine time lies inside a window for every clock
// reading the call may have had must leave as the tone, one outside every window for all of
// them must leave untouched; the line's delay stays exact in samples throughout.
struct ring_case {
	const char *name;
	uint32_t rate;
	uint32_t channels;
	const char *mode;
	uint32_t delay_ms;
	struct stretch {
		size_t calls;
		uint32_t smallest, largest; // block sizes drawn evenly from these
	};
	std::vector<stretch> stretches;
};

class BleepWindowsOverAChangingLine : public BleepFilter, public ::testing::WithParamInterface<ring_case> {};

TEST_P(BleepWindowsOverAChangingLine, CoverTheFramesOfTheirTimesWhereverTheyLie)
{
	const ring_case c = GetParam();
	start(c.rate, c.channels);
	kiv_data_t *s = settings_with(c.delay_ms, c.mode);
	make_filter(s);
	kiv_data_release(s);

	uint32_t seed = 12345u + c.delay_ms;
	auto draw = [&seed](uint32_t lo, uint32_t hi) {
		seed = seed * 1664525u + 1013904223u;
		return lo + (uint32_t)(((uint64_t)(seed >> 8) * (hi - lo + 1)) >> 24);
	};
	const double ns_per_frame = 1e9 / c.rate;
	using window_list = std::vector<std::pair<uint64_t, uint64_t>>;

	std::vector<uint32_t> sizes;
	std::vector<uint64_t> firsts;                         // stream index of each block's first frame
	std::vector<std::pair<uint64_t, uint64_t>> called_at; // clock around each call
	std::vector<window_list> in_force;                    // windows each call adopted
	window_list windows;
	uint64_t total = 0;
	for (const ring_case::stretch &st : c.stretches) {
		for (size_t n = 0; n < st.calls; n++) {
			const uint32_t size = draw(st.smallest, st.largest);
			sizes.push_back(size);
			firsts.push_back(total);
			in_force.push_back(windows);
			called_at.emplace_back();
			// Counter from 1: no counter sample looks like a tone sample.
			feed(size, total + 1, &called_at.back());
			total += size;

			// Now and then a window a little way back from now, over frames in the line or
			// already gone, each after the last one and never ahead of the clock.
			const uint64_t now = called_at.back().second;
			const uint64_t last_end = windows.empty() ? 0 : windows.back().second;
			if (draw(0, 3) != 0 || last_end >= now)
				continue;
			const uint64_t back = (uint64_t)(draw(0, 1000) / 1000.0 * size * ns_per_frame);
			const uint64_t start = std::max(last_end + 1000, now - back);
			windows.emplace_back(start, start + draw(20, 3000) * 1000ull);
			if (windows.size() > 64)
				windows.erase(windows.begin());
			kiv_data_t *w = kiv_data_create();
			set_bleep_windows(w, windows);
			update(w);
			kiv_data_release(w);
		}
	}

	const uint64_t delay_frames = (uint64_t)c.delay_ms * c.rate / 1000;
	const bool tone = strcmp(c.mode, "silence") != 0;
	const float peak = tone ? powf(10.0f, -6.0f / 20.0f) + 1e-6f : 0.0f;
	uint64_t released = 0;
	size_t certainly_in = 0, certainly_out = 0;
	ASSERT_FALSE(recorder.blocks.empty());
	for (size_t n = 0; n < recorder.blocks.size(); n++) {
		const received &r = recorder.blocks[n];
		const size_t call = r.call - 1;
		ASSERT_EQ(r.planes.size(), c.channels);
		const size_t frames = r.planes[0].size();
		ASSERT_LE(frames, sizes[call]) << "block " << n << " is larger than the block handed in";
		for (size_t i = 0; i < frames; i++) {
			const uint64_t g = released + i;
			const size_t b = (size_t)(std::upper_bound(firsts.begin(), firsts.end(), g) - firsts.begin()) - 1;
			const uint64_t offset = (uint64_t)((g - firsts[b]) * ns_per_frame);
			const uint64_t duration = (uint64_t)(sizes[b] * ns_per_frame);
			const uint64_t t_lo = called_at[b].first - duration + offset;
			const uint64_t t_hi = called_at[b].second - duration + offset;
			bool inside = false, outside = true;
			for (const auto &w : in_force[call]) {
				inside |= t_lo >= w.first && t_hi <= w.second;
				outside &= t_hi < w.first || t_lo > w.second;
			}
			const float v = r.planes[0][i];
			const bool bleeped = fabsf(v) <= peak;
			certainly_in += inside;
			certainly_out += outside;
			ASSERT_FALSE(inside && !bleeped) << "frame " << g << " inside a window left untouched (block " << n
							 << ", call " << r.call << ")";
			ASSERT_FALSE(outside && bleeped) << "frame " << g << " outside every window bleeped (block " << n
							 << ", call " << r.call << ")";
			for (size_t ch = 0; ch < c.channels; ch++)
				ASSERT_EQ(r.planes[ch][i], bleeped ? v : counter_value(ch, g + 1))
					<< "frame " << g << " ch " << ch << " (block " << n << ", call " << r.call << ")";
		}
		released += frames;
		ASSERT_EQ(firsts[call] + sizes[call] - released, delay_frames) << "after call " << r.call;
	}
	EXPECT_GT(certainly_in, 2000u) << "too few frames surely inside a window to say anything";
	EXPECT_GT(certainly_out, 2000u);
}

INSTANTIATE_TEST_SUITE_P(
	DelaysAndBlockSizes, BleepWindowsOverAChangingLine,
	::testing::Values(ring_case{"no_delay_any_sizes", 48000, 2, "tone", 0, {{600, 1, 2048}}},
			  ring_case{"short_delay_growing_then_small", 48000, 2, "tone", 20,
				    {{300, 64, 480}, {300, 1500, 4096}, {300, 1, 700}}},
			  ring_case{"mono_silence_odd_sizes", 44100, 1, "silence", 7, {{800, 1, 1500}}},
			  ring_case{"longer_delay_then_large_blocks", 48000, 2, "tone", 100,
				    {{400, 400, 1100}, {200, 3000, 5000}, {300, 100, 480}}}),
	[](const ::testing::TestParamInfo<ring_case> &info) { return std::string(info.param.name); });

// Only the first 64 items are read and invalid ones among them dropped; a window that ended
// over a minute ago without touching audio is reported when it expires.
TEST_F(BleepFilter, WindowListLimitsAndExpiry)
{
	start(48000, 2);
	kiv_data_t *s = settings_with(0);
	make_filter(s);
	kiv_data_release(s);

	const uint64_t now = os_gettime_ns();
	kiv_data_t *w = kiv_data_create();
	std::vector<std::pair<uint64_t, uint64_t>> hundred;
	for (int i = 0; i < 100; i++) {
		const uint64_t start = now + 3600000000000ULL + (uint64_t)i * 1000000000ULL;
		// Every tenth item is empty or reversed.
		const uint64_t end = i % 10 == 0 ? start : start + 500000000ULL;
		hundred.emplace_back(start, end);
	}
	set_bleep_windows(w, hundred);
	update(w);
	kiv_data_release(w);
	feed(480, 0);
	EXPECT_TRUE(log.contains("[vorn-bleep] manual bleep windows adopted: 57")); // 64 minus 7 invalid

	const uint64_t old_end = now - 61000000000ULL;
	w = kiv_data_create();
	set_bleep_windows(w, {{old_end - 2500000000ULL, old_end}});
	update(w);
	kiv_data_release(w);
	feed(480, 480);
	char expected[160];
	const uint64_t start = old_end - 2500000000ULL;
	snprintf(expected, sizeof(expected),
		 "[vorn-bleep] bleep window expired UNUSED (manual) [%llu.%03llu, %llu.%03llu]s - audio was NOT bleeped",
		 (unsigned long long)(start / 1000000000ULL), (unsigned long long)(start % 1000000000ULL / 1000000ULL),
		 (unsigned long long)(old_end / 1000000000ULL),
		 (unsigned long long)(old_end % 1000000000ULL / 1000000ULL));
	EXPECT_EQ(log.count(LOG_WARNING, expected), 1);
	ASSERT_EQ(recorder.blocks.size(), 2u);
	EXPECT_EQ(recorder.blocks[1].planes[0][0], counter_value(0, 480)) << "the expired window touched nothing";
}

/* ------------------------------------------------------------------------- */
/* Recognised words */

struct hit_log {
	std::mutex mutex;
	std::vector<std::pair<std::string, std::string>> hits; // word, action

	static void on_hit(void *param, calldata_t *cd)
	{
		auto *self = static_cast<hit_log *>(param);
		const char *word = nullptr, *action = nullptr;
		calldata_get_string(cd, "word", &word);
		calldata_get_string(cd, "action", &action);
		std::lock_guard<std::mutex> lock(self->mutex);
		self->hits.emplace_back(word ? word : "", action ? action : "");
	}
};

// The full role end to end with the real speech library on the synthetic tone model: a
// listed word in the live audio is recognised by the worker the filter feeds, announced
// with "vorn_hit", and its padded window overwrites the word with the tone before the
// delayed audio leaves, while the silence around it passes untouched.
struct pad_case {
	const char *name;
	int head_pad_ms;
	double window_start_s; // the word starts at 0.5 s
};

class BleepRecognised : public BleepFilter, public ::testing::WithParamInterface<pad_case> {};

TEST_P(BleepRecognised, WordIsBleepedBeforeItLeavesTheDelayLine_RealSpeechLibrary)
{
	const pad_case pad = GetParam();
	const std::string root = test_support::temp_path("bleep-filter-e2e");
	const remove_on_exit cleanup{root};
	const std::string config = root + "/config";
	ASSERT_TRUE(synthetic_model::write_model(root + "/models/zh", {{"敏", 500.0}, {"感", 1500.0}}));
	os_mkdirs((config + "/vorn-bleep-filter").c_str());
	test_support::write_file_bytes(config + "/vorn-bleep-filter/vorn-bleep-words.txt", "敏感\n");

	start(48000, 2, config.c_str());
	kiv_data_t *s = settings_with(2000);
	kiv_data_set_bool(s, "asr_enabled", true);
	kiv_data_set_string(s, "model_dir", (root + "/models").c_str());
	kiv_data_set_int(s, "head_pad_ms", pad.head_pad_ms);
	make_filter(s);
	kiv_data_release(s);
	hit_log hits;
	signal_handler_connect(kiv_source_get_signal_handler(filter), "vorn_hit", hit_log::on_hit, &hits);

	std::string status;
	for (int i = 0; i < 2000 && status.rfind("running:", 0) != 0; i++) {
		kiv_data_t *settings = filter_settings();
		status = kiv_data_get_string(settings, "asr_status");
		kiv_data_release(settings);
		os_sleep_ms(10);
	}
	ASSERT_EQ(status, "running: zh, words=1");
	kiv_properties_t *props = kiv_source_properties(filter);
	EXPECT_STREQ(kiv_property_description(kiv_properties_get(props, "words_file_info")),
		     "Word list: vorn-bleep-words.txt, 1 words");
	EXPECT_STREQ(kiv_property_description(kiv_properties_get(props, "asr_status_info")), "Recogniser: running");
	EXPECT_STREQ(kiv_property_description(kiv_properties_get(props, "asr_model_info")), "Speech model: zh");
	kiv_properties_destroy(props);

	// 3.5 s of 48 kHz audio in 10 ms blocks, paced in real time: silence with the word's
	// two tones at 0.5 s and 0.8 s.
	const uint32_t block = 480;
	auto input = [](uint64_t frame) -> float {
		const double t = frame / 48000.0;
		if (t >= 0.5 && t < 0.7)
			return (float)(0.5 * sin(2 * 3.14159265358979 * 500.0 * t));
		if (t >= 0.8 && t < 1.0)
			return (float)(0.5 * sin(2 * 3.14159265358979 * 1500.0 * t));
		return 0.0f;
	};
	const size_t calls = 350;
	const uint64_t t0 = os_gettime_ns();
	for (size_t k = 0; k < calls; k++) {
		os_sleepto_ns(t0 + (k + 1) * 10000000ULL);
		std::vector<float> plane(block);
		for (uint32_t i = 0; i < block; i++)
			plane[i] = input(k * block + i);
		struct kiv_source_audio audio = {};
		audio.data[0] = audio.data[1] = reinterpret_cast<const uint8_t *>(plane.data());
		audio.frames = block;
		audio.speakers = SPEAKERS_STEREO;
		audio.format = AUDIO_FORMAT_FLOAT_PLANAR;
		audio.samples_per_sec = 48000;
		audio.timestamp = os_gettime_ns();
		kiv_source_output_audio(source, &audio);
	}
	signal_handler_disconnect(kiv_source_get_signal_handler(filter), "vorn_hit", hit_log::on_hit, &hits);

	{
		std::lock_guard<std::mutex> lock(hits.mutex);
		ASSERT_EQ(hits.hits.size(), 1u);
		EXPECT_EQ(hits.hits[0].first, "敏感");
		EXPECT_EQ(hits.hits[0].second, "mute");
	}
	EXPECT_TRUE(log.contains("[vorn-bleep] bleep applied (auto) ["));

	// Output block n carries input block n: the line holds 2000 ms (200 blocks) and lets a
	// block out from call 201 on. The window reaches from the word's start less the head pad
	// to about 1.11 s (0.8 s + 64 ms + the 250 ms tail pad).
	ASSERT_EQ(recorder.blocks.size(), calls - 200);
	std::vector<float> out;
	for (const received &r : recorder.blocks)
		out.insert(out.end(), r.planes[0].begin(), r.planes[0].end());
	auto at = [](double s) { return (size_t)(s * 48000); };
	float peak = 0.0f;
	int crossings = 0;
	const double toned_from = pad.window_start_s + 0.05, toned_to = 1.05;
	for (size_t i = at(toned_from); i < at(toned_to); i++) {
		peak = std::max(peak, fabsf(out[i]));
		crossings += (out[i - 1] < 0.0f) != (out[i] < 0.0f);
	}
	EXPECT_NEAR(peak, 0.501, 0.01) << "the word and its padding carry the -6 dB tone";
	EXPECT_NEAR(crossings, 2 * 1000 * (toned_to - toned_from), 20) << "a 1000 Hz tone";
	for (size_t i = 0; i < at(pad.window_start_s - 0.05); i++)
		ASSERT_EQ(out[i], 0.0f) << "silence before the window is untouched, frame " << i;
	for (size_t i = at(1.2); i < out.size(); i++)
		ASSERT_EQ(out[i], input(i)) << "audio after the window is untouched, frame " << i;
	for (const received &r : recorder.blocks)
		ASSERT_EQ(r.planes[1], r.planes[0]) << "both channels carry the same tone";

}

// A negative head pad is taken as none: the window starts with the word instead of
// reaching back over the delay line.
INSTANTIATE_TEST_SUITE_P(HeadPad, BleepRecognised,
			 ::testing::Values(pad_case{"Default400", 400, 0.1}, pad_case{"NegativeIsNone", -300, 0.5}),
			 [](const ::testing::TestParamInfo<pad_case> &info) { return std::string(info.param.name); });

// A level that is not a number bleeps with silence, and the window still counts as applied.
TEST_F(BleepFilter, ToneLevelNotANumberGivesSilenceYetMarksTheWindow)
{
	start(48000, 2);
	kiv_data_t *s = settings_with(0);
	kiv_data_set_double(s, "tone_db", NAN);
	make_filter(s);
	set_bleep_windows(s, {{1, INT64_MAX}});
	update(s);
	kiv_data_release(s);

	feed(480, 1000);
	ASSERT_EQ(recorder.blocks.size(), 1u);
	for (size_t ch = 0; ch < 2; ch++)
		for (float v : recorder.blocks[0].planes[ch])
			ASSERT_EQ(v, 0.0f);
	EXPECT_TRUE(log.contains("[vorn-bleep] bleep applied (manual) [0.000, "));
}

// After the engine's audio goes from mono to stereo, the second channel is delayed and
// bleeped like the first, though the filter's settings were not touched.
TEST_F(BleepFilter, EngineAudioResetToMoreChannelsIsFollowed)
{
	start(48000, 1);
	kiv_data_t *s = settings_with(0, "silence");
	make_filter(s);
	set_bleep_windows(s, {{1, INT64_MAX}});
	update(s);
	kiv_data_release(s);

	feed(480, 1);
	ASSERT_EQ(recorder.blocks.size(), 1u);

	struct kiv_audio_info stereo = {48000, SPEAKERS_STEREO};
	ASSERT_TRUE(kiv_reset_audio(&stereo));
	channels_ = 2;
	recorder.channels = 2;
	feed(480, 481);
	ASSERT_EQ(recorder.blocks.size(), 2u);
	for (size_t ch = 0; ch < 2; ch++) {
		ASSERT_EQ(recorder.blocks[1].planes[ch].size(), 480u) << "ch " << ch;
		for (float v : recorder.blocks[1].planes[ch])
			ASSERT_EQ(v, 0.0f) << "ch " << ch;
	}
}

} // namespace

// A model folder users downloaded that the speech library would end the process on (a
// zipformer2 encoder with a list element that is not a number), seen through the plug-in on
// a source whose audio keeps coming: the library is never loaded, the process lives, the
// status names the file and the reason, and the filter goes on as a pure delay, sample for
// sample, with manual windows still bleeping.
TEST_F(BleepFilter, ABrokenModelLeavesTheDelayAndManualWindowsWorking)
{
	const std::string root = test_support::temp_path("bleep-filter-broken-model");
	const remove_on_exit cleanup{root};
	const std::string models = root + "/models";
	ASSERT_TRUE(synthetic_model::write_model(models, {{"敏", 500.0}, {"感", 1500.0}}));
	test_support::write_file_bytes(
		models + "/encoder.onnx",
		synthetic_model::shaped_model(33, 3, synthetic_model::zipformer2_metadata("cnn_module_kernels", "31,x")));

	start(48000, 2);
	kiv_data_t *s = settings_with(500, "silence");
	kiv_data_set_bool(s, "asr_enabled", true);
	kiv_data_set_string(s, "model_dir", models.c_str());
	make_filter(s);
	kiv_data_release(s);

	// 10 ms blocks paced in real time: block k (from 0) is handed in at t0 + (k + 1) x 10 ms,
	// so its samples carry the engine times of the 10 ms before (later when it is late).
	const uint32_t block = 480;
	const uint64_t delay_frames = 24000;
	const uint64_t block_ns = 10000000ULL;
	const uint64_t t0 = os_gettime_ns();
	uint64_t fed = 0;
	auto feed_blocks = [&](int n) {
		for (int i = 0; i < n; i++) {
			os_sleepto_ns(t0 + (fed / block + 1) * block_ns);
			feed(block, fed);
			fed += block;
		}
	};

	// Audio flows while the worker looks at the folder.
	feed_blocks(30);
	const std::string expected = "model-missing:" + models +
				     " (encoder.onnx: encoder metadata 'cnn_module_kernels' is not a list of whole numbers "
				     "('31,x'))";
	std::string status;
	for (int i = 0; i < 3000 && status != expected; i++) {
		kiv_data_t *settings = filter_settings();
		status = kiv_data_get_string(settings, "asr_status");
		kiv_data_release(settings);
		if (status != expected)
			feed_blocks(1);
	}
	EXPECT_EQ(status, expected);
	EXPECT_EQ(GetModuleHandleW(L"sherpa-onnx-c-api.dll"), nullptr) << "the library never saw the folder";

	// A manual window over the engine times of blocks 80..88, set before they leave the line
	// (50 blocks after they came in).
	ASSERT_LT(fed / block, 120u) << "the worker took too long to refuse the folder";
	kiv_data_t *w = kiv_data_create();
	set_bleep_windows(w, {{t0 + 80 * block_ns, t0 + 89 * block_ns}});
	update(w);
	kiv_data_release(w);
	feed_blocks(150 - (int)(fed / block));

	// Every frame that left is the counter delayed by exactly the line, or silence inside
	// the window; the middle of the window is silence, the rest untouched.
	std::vector<float> out;
	for (const received &r : recorder.blocks)
		out.insert(out.end(), r.planes[0].begin(), r.planes[0].end());
	ASSERT_EQ(out.size(), fed - delay_frames);
	size_t silenced = 0;
	for (size_t i = 0; i < out.size(); i++) {
		if (out[i] == 0.0f && i != 0) {
			silenced++;
			// A block handed in late carries later times: the window reaches back into
			// earlier blocks then, never into later ones.
			ASSERT_GE(i, 75u * block) << "frame " << i << " silenced before the window";
			ASSERT_LT(i, 89u * block) << "frame " << i << " silenced after the window";
			continue;
		}
		ASSERT_EQ(out[i], counter_value(0, i)) << "frame " << i;
	}
	EXPECT_GE(silenced, 6u * block) << "the window covers about nine blocks";
	for (size_t i = 82 * block; i < 86 * block; i++)
		ASSERT_EQ(out[i], 0.0f) << "frame " << i << " inside the window";
	EXPECT_TRUE(log.contains("[vorn-bleep] bleep applied (manual)"));
}
