// The kiv-filters plug-in loaded by the engine from the run tree: the registered types,
// their texts, settings and forms, and audio run through real sources with the filters
// attached, seen through the sources' audio capture callbacks.

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "audio-signals.h"
#include "foundation/bmem.h"
#include "foundation/os-time.h"
#include "media/audio-io.h"
#include "objects/kiv.h"
#include "plain-audio-source.h"
#include "test-support.h"

using namespace audio_test;

namespace {

// Every block a source delivers after its filters.
struct recorder {
	// Held while a block is appended and while last_level reads. The tests that index first_plane
	// directly do so without the lock, counting on delivery having finished when
	// kiv_source_output_audio returns.
	std::mutex mutex;
	std::vector<std::vector<float>> first_plane;
	// Grows in step with first_plane: entry i is the timestamp of block i.
	std::vector<uint64_t> timestamps;

	// param is the recorder given at registration. The samples are copied into a new vector, so a
	// recorded block does not depend on the engine's buffer afterwards. One channel is enough,
	// because the tests put the same signal into every channel.
	static void callback(void *param, kiv_source_t *, const struct audio_data *audio, bool)
	{
		auto *r = static_cast<recorder *>(param);
		std::lock_guard<std::mutex> lock(r->mutex);
		const float *p = reinterpret_cast<const float *>(audio->data[0]);
		r->first_plane.emplace_back(p, p + audio->frames);
		r->timestamps.push_back(audio->timestamp);
	}
};

// Each test calls start first, builds its sources with make_source, pushes audio in with feed and
// reads what came out of the filters from rec. TearDown then takes the sources apart in the order
// of their creation and shuts the engine down.
class FiltersPlugin : public ::testing::Test {
protected:
	// The engine must be up and its audio configured before the modules load, and the plain audio
	// source is registered last, ready for make_source. The channel count is cast straight to the
	// speaker layout, so it must be a number that is also a layout value, such as 2. rate_ and
	// channels_ are kept so that feed describes its blocks in the same format.
	void start(uint32_t rate = 48000, uint32_t channels = 2, const char *locale = "en-US")
	{
		ASSERT_TRUE(kiv_startup(locale, nullptr, nullptr));
		struct kiv_audio_info ai = {rate, (enum kiv_speaker_layout)channels};
		ASSERT_TRUE(kiv_reset_audio(&ai));
		kiv_load_all_modules();
		kiv_post_load_modules();
		test_support::register_plain_audio_source("test_filters_audio");
		rate_ = rate;
		channels_ = channels;
	}

	// The capture callback goes first, since it points at rec, which dies with the fixture. A
	// filter is detached from its source before the fixture's own reference to it is released, and
	// the source follows. All references must be gone before kiv_shutdown, which is skipped when
	// the engine did not start.
	void TearDown() override
	{
		for (auto &attached : sources_) {
			kiv_source_remove_audio_capture_callback(attached.source, recorder::callback, &rec);
			if (attached.filter) {
				kiv_source_filter_remove(attached.source, attached.filter);
				kiv_source_release(attached.filter);
			}
			kiv_source_release(attached.source);
		}
		if (kiv_initialized())
			kiv_shutdown();
	}

	// A public source named name, with a filter of type id (when given) over settings.
	kiv_source_t *make_source(const char *name, const char *id = nullptr, kiv_data_t *settings = nullptr)
	{
		// The return value is the filter, or null for a plain source; the source itself is reached
		// through source_of with its creation index.
		kiv_source_t *source = kiv_source_create("test_filters_audio", name, nullptr, nullptr);
		kiv_source_t *filter = nullptr;
		if (id) {
			// The type id also serves as the filter's name, which matters to tests that look for
			// that name in the log.
			filter = kiv_source_create_private(id, id, settings);
			EXPECT_NE(filter, nullptr) << id;
			kiv_source_filter_add(source, filter);
			// Sources without a filter are not recorded. A test can therefore feed a plain source,
			// such as a sidechain, and last_level still gives the level of the filtered one.
			kiv_source_add_audio_capture_callback(source, recorder::callback, &rec);
		}
		// Both references now belong to sources_, and TearDown releases them. Callers must not
		// release the returned filter.
		sources_.push_back({source, filter});
		return filter;
	}

	kiv_source_t *source_of(size_t i) { return sources_[i].source; }

	// Hands a square wave of amplitude a into a source.
	void feed(kiv_source_t *source, uint32_t frames, float a, uint64_t first)
	{
		block blk(channels_, frames);
		struct kiv_source_audio audio = {};
		for (uint32_t c = 0; c < channels_; c++) {
			fill_square(blk[c], frames, a, first);
			audio.data[c] = reinterpret_cast<const uint8_t *>(blk[c]);
		}
		audio.frames = frames;
		audio.speakers = (enum kiv_speaker_layout)channels_;
		audio.format = AUDIO_FORMAT_FLOAT_PLANAR;
		audio.samples_per_sec = rate_;
		audio.timestamp = os_gettime_ns();
		kiv_source_output_audio(source, &audio);
	}

	// Level of the first channel of the newest block. At least one block must have been recorded,
	// because back() on an empty vector is undefined.
	double last_level()
	{
		std::lock_guard<std::mutex> lock(rec.mutex);
		const std::vector<float> &b = rec.first_plane.back();
		return rms(b.data(), b.size());
	}

	// One make_source result; filter is null for a plain source.
	struct attached {
		kiv_source_t *source;
		kiv_source_t *filter;
	};

	// Constructed with the fixture, before start runs, so that messages from engine start-up and
	// module loading can be checked too.
	test_support::LogCapture log;
	recorder rec;
	uint32_t rate_ = 0;
	uint32_t channels_ = 0;
	std::vector<attached> sources_;
};

/* ------------------------------------------------------------------------- */
/* Registration, texts, defaults */

struct type_case {
	// The full id, with its version suffix if it has one. Settings and instances are looked up by
	// this form.
	const char *id;
	// Expected output flags as the plug-in declares them, without the mark the engine adds itself.
	uint32_t flags;
	const char *display_name;
};

const type_case registered_types[] = {
	{"mask_filter", 0x401, "Image Mask/Blend"},
	{"mask_filter_v2", 0x8001, "Image Mask/Blend"},
	{"crop_filter", 0x8001, "Crop/Pad"},
	{"gain_filter", 0x2, "Gain"},
	{"basic_eq_filter", 0x2, "3-Band Equalizer"},
	{"hdr_tonemap_filter", 0x8001, "HDR Tone Mapping (Override)"},
	{"color_filter", 0x401, "Color Correction"},
	{"color_filter_v2", 0x8001, "Color Correction"},
	{"scale_filter", 0x8001, "Scaling/Aspect Ratio"},
	{"scroll_filter", 0x8001, "Scroll"},
	{"gpu_delay", 0x1, "Render Delay"},
	{"color_key_filter", 0x401, "Color Key"},
	{"color_key_filter_v2", 0x8001, "Color Key"},
	{"clut_filter", 0x8001, "Apply LUT"},
	{"sharpness_filter", 0x401, "Sharpen"},
	{"sharpness_filter_v2", 0x8001, "Sharpen"},
	{"chroma_key_filter", 0x401, "Chroma Key"},
	{"chroma_key_filter_v2", 0x8001, "Chroma Key"},
#ifdef KIV_FILTERS_ASYNC_DELAY
	{"async_delay_filter", 0x5, "Video Delay (Async)"},
#endif
	{"noise_suppress_filter", 0x402, "Noise Suppression"},
	{"noise_suppress_filter_v2", 0x2, "Noise Suppression"},
	{"invert_polarity_filter", 0x2, "Invert Polarity"},
	{"noise_gate_filter", 0x2, "Noise Gate"},
	{"compressor_filter", 0x2, "Compressor"},
	{"limiter_filter", 0x2, "Limiter"},
	{"expander_filter", 0x2, "Expander"},
	{"upward_compressor_filter", 0x2, "Upward Compressor"},
	{"luma_key_filter", 0x401, "Luma Key"},
	{"luma_key_filter_v2", 0x8001, "Luma Key"},
};

TEST_F(FiltersPlugin, RegistersItsTypesWithFlagsAndNames)
{
	start();
	kiv_module_t *module = kiv_get_module("kiv-filters");
	ASSERT_NE(module, nullptr);
	EXPECT_STREQ(kiv_get_module_description(module), "KIV core filters");

	for (const type_case &t : registered_types) {
		// The module lists a versioned type under its id without the suffix.
		std::string unversioned = t.id;
		// Turns "mask_filter_v2" (14 characters) into "mask_filter" (11). The length test comes
		// first because size() - 3 is unsigned: on a shorter id it would wrap and compare would
		// throw.
		if (unversioned.size() > 3 && unversioned.compare(unversioned.size() - 3, 3, "_v2") == 0)
			unversioned.resize(unversioned.size() - 3);
		EXPECT_EQ(kiv_source_get_module(unversioned.c_str()), module) << t.id;
		EXPECT_STREQ(kiv_source_get_display_name(t.id), t.display_name) << t.id;
		// The type and output flags are read from an instance, so one is created without settings
		// and released at the end of each round.
		kiv_source_t *filter = kiv_source_create_private(t.id, t.id, nullptr);
		ASSERT_NE(filter, nullptr) << t.id;
		EXPECT_EQ(kiv_source_get_type(filter), KIV_SOURCE_TYPE_FILTER);
		// The engine marks filters without video as asynchronous when it registers them.
		const uint32_t engine_marks = (t.flags & KIV_SOURCE_VIDEO) ? 0 : KIV_SOURCE_ASYNC;
		// The mark is masked out just for types without video. A video filter that unexpectedly
		// came back as asynchronous would still fail here.
		EXPECT_EQ(kiv_source_get_output_flags(filter) & ~engine_marks, t.flags) << t.id;
		kiv_source_release(filter);
	}
#ifdef KIV_FILTERS_ASYNC_DELAY
	// Counts the rows of the table above, so a new row needs this number raised as well. Without
	// the delay filter compiled in, the table has 28 rows and the check is left out.
	EXPECT_EQ(sizeof(registered_types) / sizeof(registered_types[0]), 29u) << "every type of the plug-in";
#endif
	for (const auto &line : log.snapshot())
		EXPECT_TRUE(line.first != LOG_ERROR || line.second.find("kiv-filters") == std::string::npos)
			<< line.second;
	// No refusal names one of the plug-in's types (the engine's own scene types are refused
	// at start-up until they are built).
	for (const auto &line : log.snapshot()) {
		const bool refusal = line.second.find("kiv_register_source") != std::string::npos ||
				     line.second.find("already exists") != std::string::npos;
		// The id is searched for with its quotes, so a message about 'mask_filter_v2' is not taken
		// for one about 'mask_filter'.
		for (const type_case &t : registered_types)
			EXPECT_FALSE(refusal && line.second.find(std::string("'") + t.id + "'") != std::string::npos)
				<< line.second;
	}
}

// Every text key has a Chinese text (the program runs the engine in zh-CN).
TEST_F(FiltersPlugin, ChineseTextsCoverEveryKey)
{
	start(48000, 2, "zh-CN");
	EXPECT_FALSE(log.contains("Failed to load"));
	EXPECT_STREQ(kiv_source_get_display_name("gain_filter"), "增益");

	kiv_module_t *module = kiv_get_module("kiv-filters");
	// Collects the text before the first '=' of each line; lines without one are skipped. A
	// carriage return at the end of a line falls into the value, so the line ending style does not
	// change the keys. If the file is not found the expectation fails and the set stays empty.
	auto keys_of = [&](const char *file) {
		std::set<std::string> keys;
		char *path = kiv_find_module_file(module, file);
		EXPECT_NE(path, nullptr) << file;
		std::string text;
		if (path) {
			EXPECT_TRUE(test_support::read_file_bytes(path, &text));
		}
		bfree(path);
		size_t pos = 0;
		while (pos < text.size()) {
			size_t end = text.find('\n', pos);
			if (end == std::string::npos)
				end = text.size();
			const std::string line = text.substr(pos, end - pos);
			const size_t eq = line.find('=');
			if (eq != std::string::npos)
				keys.insert(line.substr(0, eq));
			// When the last line has no newline, end is the text's size, so pos passes it and the
			// loop stops.
			pos = end + 1;
		}
		return keys;
	};
	const std::set<std::string> english = keys_of("locale/en-US.ini");
	// Guards the comparison below: two files that both gave no keys would otherwise count as
	// equal.
	EXPECT_GT(english.size(), 10u);
	// Set equality works both ways: a key missing from either file fails, while order and repeated
	// keys make no difference.
	EXPECT_EQ(keys_of("locale/zh-CN.ini"), english);
}

TEST_F(FiltersPlugin, DefaultsOfEachType)
{
	start();
	struct default_case {
		const char *id;
		const char *key;
		double value;
	} cases[] = {
		{"gain_filter", "db", 0.0},
		{"basic_eq_filter", "low", 0.0},
		{"compressor_filter", "ratio", 10.0},
		{"compressor_filter", "threshold", -18.0},
		{"compressor_filter", "attack_time", 6},
		{"compressor_filter", "release_time", 60},
		{"limiter_filter", "threshold", -6.0},
		{"limiter_filter", "release_time", 60},
		{"expander_filter", "ratio", 2.0},
		{"expander_filter", "threshold", -40.0},
		{"expander_filter", "release_time", 50},
		{"upward_compressor_filter", "ratio", 0.5},
		{"upward_compressor_filter", "threshold", -20.0},
		{"upward_compressor_filter", "knee_width", 10},
		{"noise_gate_filter", "close_threshold", -32.0},
		{"noise_gate_filter", "open_threshold", -26.0},
		{"noise_gate_filter", "attack_time", 25},
		{"noise_gate_filter", "hold_time", 200},
		{"noise_gate_filter", "release_time", 150},
		{"noise_suppress_filter", "suppress_level", -30},
#ifdef KIV_FILTERS_ASYNC_DELAY
		{"async_delay_filter", "delay_ms", 3000},
#endif
	};
	for (const auto &c : cases) {
		kiv_data_t *d = kiv_get_source_defaults(c.id);
		ASSERT_NE(d, nullptr) << c.id;
		// Integer settings such as attack_time are read as doubles too, so one table serves both
		// kinds. Exact comparison works because whole numbers of this size and 0.5 have exact
		// double values.
		EXPECT_EQ(kiv_data_get_double(d, c.key), c.value) << c.id << " " << c.key;
		kiv_data_release(d);
	}
	const struct {
		const char *id, *key, *value;
	} strings[] = {
		{"compressor_filter", "sidechain_source", "none"},
		{"expander_filter", "presets", "expander"},
		{"expander_filter", "detector", "RMS"},
		{"noise_suppress_filter", "method", "speex"},
		{"noise_suppress_filter_v2", "method", "rnnoise"},
	};
	for (const auto &c : strings) {
		kiv_data_t *d = kiv_get_source_defaults(c.id);
		EXPECT_STREQ(kiv_data_get_string(d, c.key), c.value) << c.id << " " << c.key;
		kiv_data_release(d);
	}
}

// The filters that work in SDR only say so at the top of their forms; the others (which
// convert between colour spaces, or draw in SDR whatever the picture) do not.
TEST_F(FiltersPlugin, SdrOnlyFiltersBeginTheirFormsWithTheInformation)
{
	start();
	// The version suffix does not decide the answer: the first versions of the mask, sharpness and
	// luma key filters carry the notice, while those of the colour, colour key and chroma key
	// filters do not.
	const struct {
		const char *id;
		bool sdr_only;
	} cases[] = {
		{"color_filter_v2", true},      {"chroma_key_filter_v2", true}, {"color_key_filter_v2", true},
		{"luma_key_filter", true},      {"luma_key_filter_v2", true},   {"sharpness_filter_v2", true},
		{"sharpness_filter", true},     {"mask_filter", true},          {"mask_filter_v2", true},
		{"clut_filter", true},          {"color_filter", false},
		{"chroma_key_filter", false},   {"color_key_filter", false},    {"crop_filter", false},
		{"scale_filter", false},        {"scroll_filter", false},       {"gpu_delay", false},
		{"hdr_tonemap_filter", false},
	};
	for (const auto &c : cases) {
		kiv_properties_t *props = kiv_get_source_properties(c.id);
		ASSERT_NE(props, nullptr) << c.id;
		kiv_property_t *first = kiv_properties_first(props);
		ASSERT_NE(first, nullptr) << c.id;
		if (c.sdr_only) {
			EXPECT_STREQ(kiv_property_name(first), "sdr_only_info") << c.id;
			EXPECT_STREQ(kiv_property_description(first),
				     "This filter works in SDR only: in an HDR colour space it passes the picture through "
				     "unchanged.")
				<< c.id;
		} else {
			// Searches the whole form by name, which is stricter than looking at the first
			// property.
			EXPECT_EQ(kiv_properties_get(props, "sdr_only_info"), nullptr) << c.id;
		}
		kiv_properties_destroy(props);
	}
}

// The sidechain list offers "none" first, then every audio source but the filter's parent.
TEST_F(FiltersPlugin, CompressorFormListsOtherAudioSources)
{
	start();
	kiv_source_t *comp = make_source("music", "compressor_filter");
	make_source("voice");
	// The form is taken from the attached instance, not from the type id, because the filter must
	// have a parent for that parent to be left out of the list.
	kiv_properties_t *props = kiv_source_properties(comp);
	ASSERT_NE(props, nullptr);
	kiv_property_t *list = kiv_properties_get(props, "sidechain_source");
	ASSERT_NE(list, nullptr);
	std::vector<std::string> values;
	for (size_t i = 0; i < kiv_property_list_item_count(list); i++)
		values.push_back(kiv_property_list_item_string(list, i));
	// Comparing the whole list checks the order and also that "music", the compressor's own
	// parent, is absent.
	EXPECT_EQ(values, (std::vector<std::string>{"none", "voice"}));
	EXPECT_STREQ(kiv_property_list_item_name(list, 0), "None");
	kiv_property_t *ratio = kiv_properties_get(props, "ratio");
	EXPECT_EQ(kiv_property_float_min(ratio), 1.0);
	EXPECT_EQ(kiv_property_float_max(ratio), 32.0);
	EXPECT_STREQ(kiv_property_float_suffix(ratio), ":1");
	kiv_properties_destroy(props);
}

#ifdef KIV_FILTERS_ASYNC_DELAY
TEST_F(FiltersPlugin, AsyncDelayForm)
{
	start();
	// Created directly and attached to nothing, so it is not in sources_ and the test has to
	// release it itself.
	kiv_source_t *delay = kiv_source_create_private("async_delay_filter", "delay", nullptr);
	ASSERT_NE(delay, nullptr);
	kiv_properties_t *props = kiv_source_properties(delay);
	kiv_property_t *p = kiv_properties_get(props, "delay_ms");
	ASSERT_NE(p, nullptr);
	EXPECT_STREQ(kiv_property_description(p), "Delay");
	EXPECT_EQ(kiv_property_int_min(p), 0);
	EXPECT_EQ(kiv_property_int_max(p), 20000);
	EXPECT_EQ(kiv_property_int_step(p), 1);
	EXPECT_STREQ(kiv_property_int_suffix(p), " ms");
	kiv_properties_destroy(props);
	kiv_source_release(delay);
}
#endif

/* ------------------------------------------------------------------------- */
/* Audio through the engine */

class FiltersPluginRates : public FiltersPlugin, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(FiltersPluginRates, GainAndPolarityOnARealSource)
{
	start(GetParam());
	kiv_data_t *s = kiv_data_create();
	kiv_data_set_double(s, "db", -6.0);
	kiv_source_t *gain = make_source("gain", "gain_filter", s);
	kiv_data_release(s);
	feed(source_of(0), 480, 0.5f, 0);
	ASSERT_EQ(rec.first_plane.size(), 1u);
	// -6 dB is a factor of 10^(-6/20) = 0.501187, so the first sample, +0.5, comes out near
	// 0.2506. The square's half period is counted in samples, so the expected value is the same at
	// both rates.
	EXPECT_NEAR(rec.first_plane[0][0], 0.5f * 0.501187f, 1e-6f);

	kiv_data_t *bad = kiv_data_create();
	kiv_data_set_double(bad, "db", INFINITY);
	kiv_source_update(gain, bad);
	kiv_data_release(bad);
	feed(source_of(0), 480, 0.5f, 480);
	// An infinite gain setting is expected to give exact silence, not infinite samples.
	EXPECT_EQ(last_level(), 0.0);

	kiv_source_t *polarity = kiv_source_create_private("invert_polarity_filter", "polarity", nullptr);
	// The gain goes first so that polarity alone acts on the samples. Detaching does not destroy
	// it, since sources_ still holds a reference, and it can be attached again below. Negating a
	// float is exact, hence the equality check on -0.25.
	kiv_source_filter_remove(source_of(0), gain);
	kiv_source_filter_add(source_of(0), polarity);
	feed(source_of(0), 480, 0.25f, 0);
	EXPECT_EQ(rec.first_plane.back()[0], -0.25f);
	kiv_source_filter_remove(source_of(0), polarity);
	kiv_source_release(polarity);
	kiv_source_filter_add(source_of(0), gain); // TearDown detaches it again
}

INSTANTIATE_TEST_SUITE_P(Rates, FiltersPluginRates, ::testing::Values(48000u, 44100u));

// Choosing the gate preset clears the user's settings and applies the gate's defaults;
// an unknown detector keeps the one in use.
TEST_F(FiltersPlugin, ExpanderPresetSwitchResetsEverySetting)
{
	start();
	kiv_data_t *s = kiv_data_create();
	// Differs from the default of -40, so finding -40 after the switch shows that the user's value
	// is gone.
	kiv_data_set_double(s, "threshold", -30.0);
	kiv_source_t *expander = make_source("exp", "expander_filter", s);
	kiv_data_release(s);

	kiv_data_t *gate = kiv_data_create();
	kiv_data_set_string(gate, "presets", "gate");
	kiv_source_update(expander, gate);
	kiv_data_release(gate);

	kiv_data_t *now = kiv_source_get_settings(expander);
	EXPECT_STREQ(kiv_data_get_string(now, "presets"), "gate");
	// The expander preset defaults to ratio 2 and release 50, so 10 and 125 can only have come
	// with the gate.
	EXPECT_EQ(kiv_data_get_double(now, "ratio"), 10.0);
	EXPECT_EQ(kiv_data_get_int(now, "release_time"), 125);
	EXPECT_EQ(kiv_data_get_double(now, "threshold"), -40.0);
	kiv_data_release(now);

	kiv_properties_t *props = kiv_source_properties(expander);
	ASSERT_NE(props, nullptr);
	EXPECT_NE(kiv_properties_get(props, "presets"), nullptr);
	EXPECT_NE(kiv_properties_get(props, "detector"), nullptr);
	// knee_width is a setting of the upward compressor and must not show up in this form.
	EXPECT_EQ(kiv_properties_get(props, "knee_width"), nullptr);
	kiv_properties_destroy(props);
}

// The detector follows "RMS" and "peak"; any other text keeps the one in use. On a sine
// the two settle at different gains (the peak detector follows every half wave).
TEST_F(FiltersPlugin, ExpanderDetectorChoiceAndUnknownValue)
{
	start();
	kiv_source_t *expander = make_source("exp", "expander_filter");
	// A sine's RMS lies 3.01 dB under its peak, so -47 dB peak gives -50.01 dB RMS.
	const float peak = amplitude_of_db(-47.0); // RMS -50 dB
	// Switches the detector on the same expander, plays 100 blocks of 1024 samples (about 2.1 s at
	// 48 kHz) and measures the last one, when the gain has settled. b * 1024 keeps the sine
	// continuous across blocks. The measured block has the same phase in every call, so gains from
	// different calls can be compared closely.
	auto settled_gain_db = [&](const char *detector) {
		kiv_data_t *s = kiv_data_create();
		kiv_data_set_string(s, "detector", detector);
		kiv_source_update(expander, s);
		kiv_data_release(s);
		for (uint64_t b = 0; b < 100; b++) {
			block blk(channels_, 1024);
			struct kiv_source_audio audio = {};
			for (uint32_t c = 0; c < channels_; c++) {
				fill_sine(blk[c], 1024, 1000.0, rate_, peak, b * 1024);
				audio.data[c] = reinterpret_cast<const uint8_t *>(blk[c]);
			}
			audio.frames = 1024;
			audio.speakers = (enum kiv_speaker_layout)channels_;
			audio.format = AUDIO_FORMAT_FLOAT_PLANAR;
			audio.samples_per_sec = rate_;
			audio.timestamp = os_gettime_ns();
			kiv_source_output_audio(source_of(0), &audio);
		}
		return db_ratio(last_level(), peak / sqrt(2.0));
	};
	const double rms_gain = settled_gain_db("RMS");
	// The level is 10 dB below the default threshold of -40 dB, and the default ratio of 2 doubles
	// that distance to 20 dB, which makes a gain of -10 dB.
	EXPECT_NEAR(rms_gain, -10.0, 0.05);
	const double peak_gain = settled_gain_db("peak");
	EXPECT_GT(fabs(peak_gain - rms_gain), 0.05);
	// The order of calls matters: the unknown text follows "peak", so a fall back to the default
	// "RMS" would give rms_gain, already shown to be more than 0.05 dB away.
	EXPECT_NEAR(settled_gain_db("loudness"), peak_gain, 0.005);
	EXPECT_NEAR(settled_gain_db("RMS"), rms_gain, 0.005);
}

// RNNoise is not in this build: the method warns once per instance, passes audio through
// with the segmenting's timing, and shows as a disabled list item with an information text.
TEST_F(FiltersPlugin, RnnoiseMethodPassesAudioAndWarnsOnce)
{
	start();
	kiv_source_t *ns = make_source("mic", "noise_suppress_filter_v2");
	kiv_data_t *s = kiv_source_get_settings(ns);
	// rnnoise is the default method of this version, so creation already chose it. Updating with
	// the same settings applies it a second time, and the count must stay at one.
	kiv_source_update(ns, s);
	kiv_data_release(s);
	const std::string warning =
		"[noise suppress: 'noise_suppress_filter_v2'] RNNoise is not available in this build: audio passes unprocessed";
	EXPECT_EQ(log.count(LOG_WARNING, warning), 1);

	for (uint64_t k = 0; k < 4; k++)
		feed(source_of(0), 480, 0.25f, k * 480);
	ASSERT_EQ(rec.first_plane.size(), 4u);
	EXPECT_EQ(rec.first_plane[3][0], 0.25f);

	kiv_properties_t *props = kiv_source_properties(ns);
	kiv_property_t *method = kiv_properties_get(props, "method");
	ASSERT_NE(method, nullptr);
	ASSERT_EQ(kiv_property_list_item_count(method), 2u);
	EXPECT_STREQ(kiv_property_list_item_string(method, 1), "rnnoise");
	EXPECT_TRUE(kiv_property_list_item_disabled(method, 1));
	EXPECT_FALSE(kiv_property_list_item_disabled(method, 0));
	EXPECT_NE(kiv_properties_get(props, "rnnoise_info"), nullptr);
	kiv_properties_destroy(props);
}

// A sidechain source that already exists is attached by the first tick after the name is
// set; one created later only after the 3 s retry; its audio then drives the compressor.
TEST_F(FiltersPlugin, CompressorFindsItsSidechainByName)
{
	start();
	kiv_data_t *s = kiv_data_create();
	kiv_data_set_string(s, "sidechain_source", "ducking source");
	kiv_source_t *comp = make_source("music", "compressor_filter", s);
	kiv_data_release(s);

	// Taken before the first tick, so the time measured from here is at least as long as the time
	// since the lookup.
	const uint64_t first_lookup = os_gettime_ns();
	kiv_source_video_tick(comp, 0.033f); // looks up at once: nothing there yet
	make_source("ducking source");
	kiv_source_t *side = source_of(1);

	// Feeds the sidechain first, so its samples are there when the compressor handles the music.
	// The result is the music's gain: 0 dB on its own level, as -40 dB is under the default
	// threshold of -18 dB. With the sidechain at -8 dB, 10 dB over, ratio 10 leaves 1 dB of the
	// excess and the gain is -9 dB.
	auto sidechain_level_db = [&](uint64_t first) {
		feed(side, 1024, amplitude_of_db(-8.0), first);
		feed(source_of(0), 1024, amplitude_of_db(-40.0), first);
		return db_ratio(last_level(), amplitude_of_db(-40.0));
	};
	kiv_source_video_tick(comp, 0.033f);
	// On a stalled machine the retry may already have happened in the tick above, so the
	// uncompressed check runs only if less than 3 s have passed.
	const bool retry_due = os_gettime_ns() - first_lookup > 3000000000ULL;
	if (!retry_due) {
		EXPECT_NEAR(sidechain_level_db(0), 0.0, 0.01); // not attached yet: own level, uncompressed
	}

	// Ticks until the retry has looked the source up (bounded).
	bool compressed = false;
	// Up to 1999 rounds with a 5 ms sleep each span about 10 s, well beyond the 3 s retry. k
	// starts at 1 because sample position 0 was used above.
	for (uint64_t k = 1; k < 2000 && !compressed; k++) {
		kiv_source_video_tick(comp, 0.033f);
		// 40 blocks are 40960 samples, about 0.85 s, which gives the compressor time to settle.
		// Each block overwrites the result, so the last one decides; -8.5 leaves some margin to
		// the expected -9 dB.
		for (uint64_t b = 0; b < 40; b++)
			compressed = sidechain_level_db(k * 40960 + b * 1024) < -8.5;
		if (!compressed)
			Sleep(5);
	}
	EXPECT_TRUE(compressed);
}

} // namespace
