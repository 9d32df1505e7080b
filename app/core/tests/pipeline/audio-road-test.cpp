// The audio road of the live pipeline, built through the engine's own interfaces: the
// test microphone (PulseAudio) captured by the capture plug-in, the bleep filter holding it
// back 5000 ms with one manual window, and the virtual-microphone bus on the cable. A second
// capture of the same microphone goes onto the bus without any filter, so the recording
// holds the undelayed copy as the timing reference: both copies pass the same capture and
// render devices. Run by audio-road.sh, which plays the signal and records the cable;
// elsewhere it skips.
#include "test-support.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <vector>

#include "device-lists.h"
#include "engine-host.h"
#include "foundation/os-time.h"
#include "media/audio-io.h"
#include "media/vmic.h"
#include "objects/kiv.h"

namespace {

constexpr uint64_t window_offset_ns = 500000000ull; // after the signal's onset
constexpr uint64_t window_length_ns = 500000000ull;

std::atomic<uint64_t> onset_ns{0};
// The engine clock when the first loud sample went into the filters and when it came out
// on the virtual-microphone path, both taken on the capture thread as the block arrives.
std::atomic<uint64_t> raw_arrival_ns{0};
std::atomic<uint64_t> delayed_arrival_ns{0};

// Both copies of the signal as the engine handed them on, from their onsets: the microphone's
// samples into the filter and the filter's samples to the renderer (first channel). Written
// on the capture thread only; read once the callbacks are removed.
constexpr size_t copy_frames = 2 * 48000;
std::vector<float> raw_copy;
std::vector<float> delayed_copy;

// Where each stretch of the raw copy lies on the filter's clock: the copy's index of its
// first sample, and that sample's time as the filter stamps it (the block's arrival less its
// length, plus the sample's place in it). A capture thread that runs late moves the blocks on
// that clock, and the window's edges in the samples with them.
struct stretch {
	size_t index;
	uint64_t ns;
};
std::vector<stretch> raw_stretches;

uint64_t arrival_of(const audio_data *audio, int index)
{
	return os_gettime_ns() - (uint64_t)(audio->frames - (uint32_t)index) * 1000000000ull / 48000;
}

void keep_copy(std::vector<float> &copy, const audio_data *audio, int from)
{
	const float *samples = (const float *)audio->data[0];
	for (uint32_t i = (uint32_t)from; i < audio->frames && copy.size() < copy_frames; i++)
		copy.push_back(samples[i]);
}

int first_loud(const audio_data *audio)
{
	if (!audio->data[0])
		return -1;
	const float *samples = (const float *)audio->data[0];
	for (uint32_t i = 0; i < audio->frames; i++)
		if (fabsf(samples[i]) > 0.05f)
			return (int)i;
	return -1;
}

void keep_raw(const audio_data *audio, int from)
{
	if (raw_copy.size() < copy_frames)
		raw_stretches.push_back({raw_copy.size(), arrival_of(audio, from)});
	keep_copy(raw_copy, audio, from);
}

// The signal's onset on the microphone as the capture thread sees it arrive: the bleep
// filter places blocks and windows on that clock (the time it filters a block, less the
// block's length), not on the source's timestamps, which follow the device's own capture
// position and lie apart from arrival by as much as the capture thread runs late.
void find_onset(void *, kiv_source_t *, const audio_data *audio, bool)
{
	if (onset_ns.load()) {
		keep_raw(audio, 0);
		return;
	}
	const int i = first_loud(audio);
	if (i < 0)
		return;
	keep_raw(audio, i);
	raw_arrival_ns = raw_stretches.back().ns;
	onset_ns = raw_arrival_ns.load();
}

void find_delayed_onset(void *, kiv_source_t *, const audio_data *audio, bool)
{
	if (delayed_arrival_ns.load()) {
		keep_copy(delayed_copy, audio, 0);
		return;
	}
	if (!onset_ns.load())
		return;
	const int i = first_loud(audio);
	if (i >= 0) {
		delayed_arrival_ns = arrival_of(audio, i);
		keep_copy(delayed_copy, audio, i);
	}
}

} // namespace

TEST(AudioRoad, MicrophoneThroughTheBleepFilterOntoTheCable)
{
	const char *run = getenv("SORVEL_AUDIO_ROAD");
	if (!run || strcmp(run, "1") != 0)
		GTEST_SKIP() << "run by audio-road.sh, which plays into the microphone and records the cable";

	ASSERT_TRUE(engine_start());

	kiv_data_t *settings = kiv_data_create();
	kiv_data_set_string(settings, "device_id", "default");
	kiv_source_t *mic = kiv_source_create("wasapi_input_capture", "road_mic", settings, nullptr);
	ASSERT_NE(mic, nullptr);
	kiv_source_t *direct = kiv_source_create("wasapi_input_capture", "road_direct", settings, nullptr);
	kiv_data_release(settings);
	ASSERT_NE(direct, nullptr);

	settings = kiv_data_create();
	kiv_data_set_int(settings, "delay_ms", 5000);
	kiv_data_set_string(settings, "mode", "tone");
	kiv_data_set_double(settings, "tone_hz", 1000.0);
	kiv_data_set_double(settings, "tone_db", -6.0);
	kiv_data_set_bool(settings, "asr_enabled", false);
	kiv_source_t *bleep = kiv_source_create("vorn_bleep_filter", "road_bleep", settings, nullptr);
	ASSERT_NE(bleep, nullptr);
	kiv_source_filter_add(mic, bleep);
	kiv_source_add_audio_capture_callback(mic, find_onset, nullptr);
	kiv_source_add_monitor_audio_capture_callback(mic, find_delayed_onset, nullptr);

	const CableChoice cable = cable_search("", "CABLE Input (VB-Audio Virtual Cable)");
	ASSERT_EQ(cable.tier, 2);
	ASSERT_TRUE(kiv_vorn_vmic_set_device(cable.name.c_str(), cable.id.c_str()));
	kiv_vorn_vmic_add_source("road_mic");
	kiv_vorn_vmic_add_source("road_direct");
	ASSERT_TRUE(kiv_vorn_vmic_start());
	kiv_source_inc_active(mic);
	kiv_source_inc_active(direct);
	printf("audio road ready\n");
	if (const char *ready = getenv("SORVEL_AUDIO_ROAD_READY"))
		test_support::write_file_bytes(ready, "ready");

	// The host script plays the signal once the ready file exists.
	for (int i = 0; i < 300 && !onset_ns.load(); i++)
		os_sleep_ms(50);
	const uint64_t onset = onset_ns.load();
	ASSERT_NE(onset, 0u) << "no signal reached the microphone";

	kiv_data_array_t *windows = kiv_data_array_create();
	kiv_data_t *window = kiv_data_create();
	kiv_data_set_int(window, "start_ns", (long long)(onset + window_offset_ns));
	kiv_data_set_int(window, "end_ns", (long long)(onset + window_offset_ns + window_length_ns));
	kiv_data_array_push_back(windows, window);
	kiv_data_release(window);
	kiv_data_set_array(settings, "bleep_windows", windows);
	kiv_data_array_release(windows);
	kiv_source_update(bleep, settings);
	kiv_data_release(settings);
	printf("onset at %llu ns, window set\n", (unsigned long long)onset);

	// The delayed signal (2 s) leaves the filter 5 s after it came in.
	while (os_gettime_ns() < onset + 8000000000ull)
		os_sleep_ms(50);

	kiv_source_dec_active(mic);
	kiv_source_dec_active(direct);
	kiv_vorn_vmic_stop();
	kiv_source_remove_audio_capture_callback(mic, find_onset, nullptr);
	kiv_source_remove_monitor_audio_capture_callback(mic, find_delayed_onset, nullptr);

	// Inside the engine the filter holds the signal back by its delay; the recording checks
	// what reaches the cable.
	ASSERT_NE(delayed_arrival_ns.load(), 0u) << "the delayed signal never left the filter";
	const double delay_ms = (double)(delayed_arrival_ns.load() - raw_arrival_ns.load()) / 1e6;
	printf("engine delay %.1f ms (error %+.1f ms)\n", delay_ms, delay_ms - 5000.0);
	EXPECT_NEAR(delay_ms, 5000.0, 20.0);

	// What the filter handed to the renderer is the microphone's signal sample for sample,
	// outside the window as the filter's clock places it on the samples (each block where it
	// arrived) and a margin around its edges for the moments between this callback's reading
	// of the clock and the filter's: no sample lost, repeated or silenced on the road inside
	// the program. Gaps on the cable beyond these lie between the renderer's queue and the
	// cable.
	ASSERT_EQ(raw_copy.size(), copy_frames);
	ASSERT_EQ(delayed_copy.size(), copy_frames);
	const uint64_t margin_ns = 25000000ull;
	const uint64_t window_from = onset_ns.load() + window_offset_ns - margin_ns;
	const uint64_t window_to = onset_ns.load() + window_offset_ns + window_length_ns + margin_ns;
	size_t differing = 0;
	size_t first_differing = 0;
	size_t compared = 0;
	size_t stretch = 0;
	for (size_t k = 0; k < copy_frames; k++) {
		while (stretch + 1 < raw_stretches.size() && raw_stretches[stretch + 1].index <= k)
			stretch++;
		const uint64_t t = raw_stretches[stretch].ns + (k - raw_stretches[stretch].index) * 1000000000ull / 48000;
		if (t >= window_from && t <= window_to)
			continue;
		compared++;
		if (fabsf(raw_copy[k] - delayed_copy[k]) > 1e-6f && !differing++)
			first_differing = k;
	}
	printf("road copy: %zu of %zu samples outside the window differ from the microphone's\n", differing, compared);
	EXPECT_EQ(differing, 0u) << "first at " << first_differing * 1000.0 / 48000 << " ms into the signal";
	EXPECT_GT(compared, copy_frames / 2);

	kiv_source_release(bleep);
	kiv_source_release(mic);
	kiv_source_release(direct);
	engine_shutdown();
}

// The same road with the filtered copy alone on the cable, built once per program start,
// for the host's measurement of the whole road's delay on one clock: the host plays clicks
// into a sink feeding both the microphone and the cable, so the cable holds each click
// once directly and once through the road (audio-road-delay.sh). Runs until the host
// creates the done file; the renderer logs its queue figures when the road is taken down.
TEST(AudioRoad, DelayedCopyOnTheCableUntilTheHostIsDone)
{
	const char *run = getenv("SORVEL_AUDIO_ROAD_DELAY");
	const char *done = getenv("SORVEL_AUDIO_ROAD_DONE");
	if (!run || strcmp(run, "1") != 0 || !done)
		GTEST_SKIP() << "run by audio-road-delay.sh, which plays clicks and records the cable";

	ASSERT_TRUE(engine_start());
	kiv_data_t *settings = kiv_data_create();
	kiv_data_set_string(settings, "device_id", "default");
	kiv_source_t *mic = kiv_source_create("wasapi_input_capture", "road_mic", settings, nullptr);
	kiv_data_release(settings);
	ASSERT_NE(mic, nullptr);
	settings = kiv_data_create();
	kiv_data_set_int(settings, "delay_ms", 5000);
	kiv_data_set_bool(settings, "asr_enabled", false);
	kiv_source_t *bleep = kiv_source_create("vorn_bleep_filter", "road_bleep", settings, nullptr);
	kiv_data_release(settings);
	ASSERT_NE(bleep, nullptr);
	kiv_source_filter_add(mic, bleep);

	const CableChoice cable = cable_search("", "CABLE Input (VB-Audio Virtual Cable)");
	ASSERT_EQ(cable.tier, 2);
	ASSERT_TRUE(kiv_vorn_vmic_set_device(cable.name.c_str(), cable.id.c_str()));
	kiv_vorn_vmic_add_source("road_mic");
	ASSERT_TRUE(kiv_vorn_vmic_start());
	kiv_source_inc_active(mic);
	printf("audio road ready\n");
	if (const char *ready = getenv("SORVEL_AUDIO_ROAD_READY"))
		test_support::write_file_bytes(ready, "ready");

	const uint64_t limit = os_gettime_ns() + 60000000000ull;
	while (GetFileAttributesW(test_support::widen(done).c_str()) == INVALID_FILE_ATTRIBUTES &&
	       os_gettime_ns() < limit)
		os_sleep_ms(50);

	kiv_source_dec_active(mic);
	kiv_vorn_vmic_stop();
	kiv_source_release(bleep);
	kiv_source_release(mic);
	engine_shutdown();
}
