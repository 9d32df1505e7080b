// The virtual-microphone renderer itself, driven block by block on a clock the test sets,
// playing into a stand-in endpoint that takes audio a period at a time on a clock of its
// own: it may never start, stall, take less than its clock, fail writes or vanish. What the
// renderer counts as lost, the state it shows, its reopenings and the queue the stand-in
// really holds are read back.

#include <gtest/gtest.h>

#include <initguid.h>
#include <windows.h>
#include <mmreg.h>
#include <audioclient.h>

#include <math.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "test-source-type.h"
#include "test-support.h"

#include "foundation/bmem.h"
#include "foundation/os-time.h"
#include "media/vmic-drift.h"
#include "media/vmic-internal.h"
#include "media/vmic.h"
#include "objects/kiv.h"

namespace {

constexpr uint32_t rate = 48000;
constexpr uint32_t period = 480;
constexpr uint64_t ms_ns = 1000000ULL;

// The test's clock: the renderer reads it, and the stand-in's clock follows it.
std::atomic<uint64_t> test_now{1000 * ms_ns};

uint64_t test_clock(void)
{
	return test_now.load();
}

// A shared-mode endpoint of a second's buffer that takes a period at each step of its own
// clock (which may run fast or slow of the test's), and only what it holds.
class FakeEndpoint : public IAudioClient, public IAudioRenderClient {
public:
	// What the endpoint does.
	bool gone = false;        // opening fails (the device vanished)
	bool starts = true;       // takes audio at all once started
	bool taking = true;       // false: stalled, takes nothing
	uint32_t take_every = 1;  // takes a period only at the first take_run of every this many steps
	uint32_t take_run = 1;
	bool failing = false;     // writes fail
	double ppm = 0.0;         // its clock against the test's
	// Its count catches up by itself after it took nothing, half a period more a step
	// (Wine's does): what it did not take meanwhile is owed, not lost.
	bool catches_up = false;
	uint64_t owed = 0;

	// What it saw.
	int opens = 0;
	uint64_t written = 0;
	uint64_t played = 0;
	uint64_t dry_frames = 0; // silence it played for want of audio, once it had any

	void restart_stream()
	{
		written = played = 0;
		steps = 0;
		had_audio = false;
	}

	uint32_t queued() const { return (uint32_t)(written - played); }

	// The audio really ahead of what it plays now, in frames: its queue less the part of the
	// period it took at its last step that it has played since.
	double ahead()
	{
		advance();
		if (!started || !starts)
			return queued();
		const double elapsed = (double)(test_clock() - start_ns) * (1.0 + ppm / 1e6) * rate / 1e9;
		return (double)queued() - (elapsed - (double)steps * period);
	}

	// Takes what its clock's steps up to the test's now took.
	void advance()
	{
		if (!started || !starts)
			return;
		const double elapsed = (double)(test_clock() - start_ns) * (1.0 + ppm / 1e6);
		const uint64_t due = (uint64_t)(elapsed * rate / 1e9) / period;
		for (; steps < due; steps++) {
			if (!taking && catches_up)
				owed += period;
			if (!taking || steps % take_every >= take_run)
				continue;
			uint32_t want = period;
			if (owed) {
				const uint32_t extra = owed < period / 2 ? (uint32_t)owed : period / 2;
				want += extra;
				owed -= extra;
			}
			const uint32_t take = queued() < want ? queued() : want;
			if (had_audio && take < period)
				dry_frames += period - take;
			if (take)
				had_audio = true;
			played += take;
		}
	}

	HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void **out) override
	{
		*out = nullptr;
		return E_NOINTERFACE;
	}
	ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
	ULONG STDMETHODCALLTYPE Release() override { return --refs; }

	HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE, DWORD, REFERENCE_TIME, REFERENCE_TIME,
					     const WAVEFORMATEX *, LPCGUID) override
	{
		return S_OK;
	}
	HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32 *frames) override
	{
		*frames = rate;
		return S_OK;
	}
	HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME *latency) override
	{
		*latency = 0;
		return S_OK;
	}
	HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32 *padding) override
	{
		advance();
		*padding = queued();
		return S_OK;
	}
	HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE, const WAVEFORMATEX *, WAVEFORMATEX **) override
	{
		return S_OK;
	}
	HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX **format) override
	{
		auto *f = (WAVEFORMATEXTENSIBLE *)CoTaskMemAlloc(sizeof(WAVEFORMATEXTENSIBLE));
		*f = {};
		f->Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
		f->Format.nChannels = 2;
		f->Format.nSamplesPerSec = rate;
		f->Format.wBitsPerSample = 32;
		f->Format.nBlockAlign = 8;
		f->Format.nAvgBytesPerSec = rate * 8;
		f->Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
		f->Samples.wValidBitsPerSample = 32;
		f->dwChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
		f->SubFormat = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
		*format = &f->Format;
		return S_OK;
	}
	HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME *default_period, REFERENCE_TIME *minimum) override
	{
		*default_period = 100000;
		if (minimum)
			*minimum = 30000;
		return S_OK;
	}
	HRESULT STDMETHODCALLTYPE Start() override
	{
		started = true;
		start_ns = test_clock();
		return S_OK;
	}
	HRESULT STDMETHODCALLTYPE Stop() override
	{
		started = false;
		return S_OK;
	}
	HRESULT STDMETHODCALLTYPE Reset() override
	{
		restart_stream();
		return S_OK;
	}
	HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE) override { return S_OK; }
	HRESULT STDMETHODCALLTYPE GetService(REFIID, void **out) override
	{
		*out = static_cast<IAudioRenderClient *>(this);
		AddRef();
		return S_OK;
	}

	HRESULT STDMETHODCALLTYPE GetBuffer(UINT32 frames, BYTE **data) override
	{
		if (failing)
			return AUDCLNT_E_DEVICE_INVALIDATED;
		advance();
		if (queued() + frames > rate)
			return AUDCLNT_E_BUFFER_TOO_LARGE;
		scratch.resize((size_t)frames * 2);
		*data = (BYTE *)scratch.data();
		return S_OK;
	}
	HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames, DWORD) override
	{
		written += frames;
		return S_OK;
	}

private:
	ULONG refs = 0;
	bool started = false;
	uint64_t start_ns = 0;
	uint64_t steps = 0;
	bool had_audio = false;
	std::vector<float> scratch;
};

FakeEndpoint *endpoint = nullptr;

bool fake_open(struct wasapi_render *render, const char *, const struct wasapi_render_source_format *format,
	       struct wasapi_render_failure *failure)
{
	if (endpoint->gone) {
		failure->step = WASAPI_RENDER_STEP_GET_DEVICE;
		failure->hr = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
		return false;
	}
	endpoint->opens++;
	endpoint->restart_stream();
	endpoint->AddRef();
	render->client = endpoint;
	return wasapi_render_open_client(render, format, failure);
}

const char *type_name(void *)
{
	return "tone";
}
void *create_tone(kiv_data_t *, kiv_source_t *)
{
	return bzalloc(16);
}
void destroy_tone(void *data)
{
	bfree(data);
}

class VmicRenderer : public ::testing::Test {
protected:
	void SetUp() override
	{
		endpoint = &fake;
		test_now = 1000 * ms_ns;
		const struct kiv_vorn_vmic_platform stand_in = {fake_open, test_clock};
		kiv_vorn_vmic_set_platform(&stand_in);
		ASSERT_TRUE(kiv_startup("en-US", nullptr, nullptr));
		struct kiv_source_info info = test_source_type("tone_source", KIV_SOURCE_TYPE_INPUT, KIV_SOURCE_AUDIO,
							       type_name, create_tone, destroy_tone);
		kiv_register_source(&info);
		const struct kiv_audio_info ai = {rate, SPEAKERS_STEREO};
		ASSERT_TRUE(kiv_reset_audio(&ai));
		mic = kiv_source_create("tone_source", "mic", nullptr, nullptr);
		ASSERT_NE(mic, nullptr);
		kiv_source_inc_active(mic);
		ASSERT_TRUE(kiv_vorn_vmic_set_device("Cable", "{cable}"));
		kiv_vorn_vmic_add_source("mic");
		ASSERT_TRUE(kiv_vorn_vmic_start());
	}
	void TearDown() override
	{
		kiv_vorn_vmic_stop();
		kiv_vorn_vmic_remove_source("mic");
		kiv_source_release(mic);
		kiv_shutdown();
		kiv_vorn_vmic_set_platform(nullptr);
	}

	struct kiv_vorn_vmic_stats stats()
	{
		struct kiv_vorn_vmic_stats s = {};
		EXPECT_TRUE(kiv_vorn_vmic_get_stats("mic", &s));
		return s;
	}

	// One block (block_ms, 10 ms unless a test sets it) of a 48 kHz stereo microphone, handed
	// in at the test's now: the source's path converts it to the engine's format.
	void block()
	{
		const uint32_t frames = 48 * block_ms;
		std::vector<float> plane(frames);
		for (uint32_t f = 0; f < frames; f++)
			plane[f] = 0.5f * (float)sin(2.0 * 3.14159265358979323846 * 1000.0 * (double)(phase + f) / 48000.0);
		phase += frames;
		struct kiv_source_audio audio = {};
		audio.data[0] = (const uint8_t *)plane.data();
		audio.data[1] = (const uint8_t *)plane.data();
		audio.frames = frames;
		audio.speakers = SPEAKERS_STEREO;
		audio.format = AUDIO_FORMAT_FLOAT_PLANAR;
		audio.samples_per_sec = 48000;
		audio.timestamp = os_gettime_ns();
		kiv_source_output_audio(mic, &audio);
	}

	// A block every block_ms of the test's clock for duration_ms; each_block runs after every one.
	template<typename F> void play(uint32_t duration_ms, F each_block)
	{
		for (uint32_t t = 0; t < duration_ms; t += block_ms) {
			test_now += block_ms * ms_ns;
			block();
			each_block();
		}
	}
	void play(uint32_t duration_ms)
	{
		play(duration_ms, [] {});
	}

	// The least of the audio really queued ahead of the blocks over duration_ms of them.
	double low_over(uint32_t duration_ms)
	{
		double low = 1e9;
		for (uint32_t t = 0; t < duration_ms; t += block_ms) {
			test_now += block_ms * ms_ns;
			low = std::min(low, queued_ms());
			block();
		}
		return low;
	}

	// The audio really ahead of a block as it comes: the stand-in's queue, in ms.
	double queued_ms()
	{
		fake.advance();
		return fake.queued() * 1000.0 / rate;
	}

	// Lines at level that contain text.
	int lines(int level, const std::string &text) const
	{
		int n = 0;
		for (const auto &line : log.snapshot())
			n += line.first == level && line.second.find(text) != std::string::npos;
		return n;
	}

	FakeEndpoint fake;
	kiv_source_t *mic = nullptr;
	uint64_t phase = 0;
	uint32_t block_ms = 10;

	void queue_above_its_mark_then_a_stall();
	test_support::LogCapture log;
};

} // namespace

// The correction that follows the endpoint's clock stays under a tenth of a semitone.
TEST(VmicDriftBound, CorrectionIsBoundedAtHalfAPercent)
{
	EXPECT_EQ(0.005, vmic_drift_default_config(48000, 480).max_correction);
	EXPECT_EQ(0.005, vmic_drift_default_config(44100, 441).max_correction);
}

// The engine's audio reaches the renderer only once the delay has passed, seconds after the
// endpoint was opened: an endpoint that has been given nothing has not failed to take it.
TEST_F(VmicRenderer, HealthyEndpointPlaysAndLosesNothing)
{
	test_now += 5000 * ms_ns;
	play(3000);
	const auto s = stats();
	EXPECT_EQ(KIV_VORN_VMIC_PLAYING, s.state);
	EXPECT_EQ(0.0, s.lost_ms);
	EXPECT_EQ(0u, s.dry_count);
	EXPECT_EQ(1, fake.opens);
	EXPECT_EQ(0, lines(LOG_WARNING, "[vorn-vmic: 'mic'] audio lost by the program"));
	EXPECT_EQ(0, log.count(LOG_WARNING));
}

// An endpoint that never takes the audio written to it: reported within a second, shown as
// waited for, opened anew after waits that grow, and all it refused counted as lost.
TEST_F(VmicRenderer, EndpointThatNeverStartsIsReportedReopenedAndCounted)
{
	fake.starts = false;
	bool warned_in_time = false;
	bool waiting_shown = false;
	play(1000, [&] {
		warned_in_time = warned_in_time ||
				 log.contains(LOG_WARNING, "[vorn-vmic: 'mic'] the endpoint has taken no audio");
		waiting_shown = waiting_shown || stats().state == KIV_VORN_VMIC_WAITING;
	});
	EXPECT_TRUE(warned_in_time);
	EXPECT_TRUE(waiting_shown);
	// The endpoint is there throughout: between a reopening's closing and the next block's
	// opening it is still waited for, not gone.
	int gone_shown = 0;
	play(9000, [&] { gone_shown += stats().state == KIV_VORN_VMIC_GONE; });
	EXPECT_EQ(0, gone_shown);
	const auto s = stats();
	EXPECT_EQ(KIV_VORN_VMIC_WAITING, s.state);
	// Opened at 0 s, then anew after 1, 2 and 4 s of waiting: at 1, 3 and 7 s.
	EXPECT_EQ(4, fake.opens);
	// All but the block the last opening queued, which the endpoint still holds.
	EXPECT_NEAR(9990.0, s.lost_ms, 2.0);
	EXPECT_EQ(1, lines(LOG_WARNING, "[vorn-vmic: 'mic'] the endpoint has taken no audio"));
	EXPECT_EQ(1, lines(LOG_WARNING, "[vorn-vmic: 'mic'] audio lost by the program: 10.0 ms (refused: the "
					    "endpoint has not started taking audio)"));
	EXPECT_EQ(3, lines(LOG_WARNING, "[vorn-vmic: 'mic'] the endpoint took no audio in "));

	fake.starts = true;
	play(1000);
	EXPECT_EQ(KIV_VORN_VMIC_PLAYING, stats().state);
	kiv_vorn_vmic_stop();
	EXPECT_TRUE(log.contains(LOG_INFO, "[vorn-vmic: 'mic'] endpoint queue: "));
	EXPECT_TRUE(log.contains(LOG_INFO, ", lost by the program 99"));
}

// A write that fails loses the block and what the endpoint held; while the device is gone
// every block is lost, and it is tried again only now and then. The figure runs on across
// the reopening.
TEST_F(VmicRenderer, FailedWritesAndAnOutageAreCountedAcrossTheReopening)
{
	play(2000);
	ASSERT_EQ(0.0, stats().lost_ms);
	fake.failing = true;
	fake.gone = true;
	play(10);
	const double queued = fake.queued() * 1000.0 / rate;
	EXPECT_GT(queued, 60.0);
	EXPECT_NEAR(10.0 + queued, stats().lost_ms, 0.5) << "the block and the endpoint's queue";
	EXPECT_TRUE(log.contains(LOG_WARNING, "[vorn-vmic: 'mic'] audio lost by the program: "));
	EXPECT_TRUE(log.contains(LOG_WARNING, " (a write to the endpoint failed)"));

	play(3000);
	auto s = stats();
	EXPECT_EQ(KIV_VORN_VMIC_GONE, s.state);
	EXPECT_NEAR(3010.0 + queued, s.lost_ms, 0.5);
	EXPECT_EQ(1, lines(LOG_WARNING, "[vorn-vmic: 'mic'] audio lost by the program: ")) << "one occurrence";
	EXPECT_EQ(1, fake.opens);
	const int tries = lines(LOG_WARNING, "[vorn-vmic: 'mic'] GetDevice: HRESULT");
	EXPECT_LE(tries, 1) << "failures are logged at most every 5 s";

	fake.failing = false;
	fake.gone = false;
	play(3000);
	s = stats();
	EXPECT_EQ(KIV_VORN_VMIC_PLAYING, s.state);
	EXPECT_EQ(2, fake.opens);
	// Back in at most the longest wait between two tries, everything before counted.
	EXPECT_GE(s.lost_ms, 3010.0 + queued);
	EXPECT_LE(s.lost_ms, 3010.0 + queued + 2000.0);
	EXPECT_EQ(0u, s.dry_count);

	// With no loss for a while the occurrence is over, and says how much it lost over how
	// long from its first loss, so that the loss can be placed in time.
	ASSERT_EQ(1, lines(LOG_WARNING, "[vorn-vmic: 'mic'] audio loss over: "));
	double over_ms = 0.0, over_s = 0.0;
	for (const auto &line : log.snapshot()) {
		const size_t at = line.second.find("audio loss over: ");
		if (at != std::string::npos) {
			ASSERT_EQ(2, sscanf(line.second.c_str() + at, "audio loss over: %lf ms lost in %lf s", &over_ms, &over_s));
		}
	}
	EXPECT_NEAR(s.lost_ms, over_ms, 0.1);
	EXPECT_GE(over_s, 3.0) << "the outage lasted from the failed write until the reopening";
	EXPECT_LE(over_s, 5.1);
}

// The tries while the device is gone back off: a few in ten seconds, not one a block.
TEST_F(VmicRenderer, OpeningAVanishedDeviceBacksOff)
{
	play(500);
	static int tries;
	tries = 0;
	const struct kiv_vorn_vmic_platform counting = {
		[](struct wasapi_render *render, const char *id, const struct wasapi_render_source_format *format,
		   struct wasapi_render_failure *failure) {
			tries++;
			return fake_open(render, id, format, failure);
		},
		test_clock};
	kiv_vorn_vmic_set_platform(&counting);
	fake.failing = true;
	fake.gone = true;
	play(10000);
	EXPECT_GE(tries, 5);
	EXPECT_LE(tries, 12);
	EXPECT_EQ(KIV_VORN_VMIC_GONE, stats().state);
}

// A hidden source plays silence in its place: the endpoint never runs dry, and the delay
// does not move.
TEST_F(VmicRenderer, PauseKeepsTheQueue)
{
	play(30000);
	const double before = queued_ms();
	kiv_source_dec_active(mic);
	play(100);
	kiv_source_inc_active(mic);
	play(3000);
	const auto s = stats();
	EXPECT_EQ(0u, s.dry_count);
	EXPECT_EQ(0u, fake.dry_frames);
	EXPECT_NEAR(before, queued_ms(), 2.0);
	EXPECT_EQ(0.0, s.lost_ms);
}

// An audio reset while a capture thread feeds the renderer: the renderer converts nothing
// of the new layout with the old conversion, keeps its counts, and plays the new rate at its
// speed (a block of 441 frames is 10 ms).
TEST_F(VmicRenderer, AudioResetBesideARunningCaptureKeepsCountsAndSpeed)
{
	fake.starts = false;
	play(600);
	fake.starts = true;
	play(2000);
	const double lost = stats().lost_ms;
	ASSERT_GT(lost, 0.0);

	std::atomic<bool> stop{false};
	std::atomic<int> fed{0};
	std::thread capture([&] {
		while (!stop) {
			block();
			fed++;
		}
	});
	for (int i = 0; i < 20; i++) {
		const int at = fed;
		while (fed < at + 3)
			std::this_thread::yield();
		const struct kiv_audio_info ai = {i % 2 ? rate : 44100u, i % 2 ? SPEAKERS_STEREO : SPEAKERS_MONO};
		ASSERT_TRUE(kiv_reset_audio(&ai));
	}
	stop = true;
	capture.join();

	const struct kiv_audio_info ai = {44100, SPEAKERS_MONO};
	ASSERT_TRUE(kiv_reset_audio(&ai));
	EXPECT_EQ(1, lines(LOG_INFO, "[vorn-vmic: 'mic'] renderer created")) << "kept, not made anew";
	const auto before = stats();
	EXPECT_GE(before.lost_ms, lost);
	play(30000);
	const auto s = stats();
	EXPECT_EQ(KIV_VORN_VMIC_PLAYING, s.state);
	EXPECT_DOUBLE_EQ(before.lost_ms, s.lost_ms) << "nothing lost at the new rate";
	EXPECT_EQ(before.dry_count, s.dry_count);
	EXPECT_EQ(before.dropped_blocks, s.dropped_blocks);
	EXPECT_LT(fabs(s.correction_ppm), 500.0) << "the rates converted as they are";
}

// Stalls of the endpoint (it takes nothing) and of the capture side (no block comes, then all
// it held come at once): each is one occurrence, told apart in the log, counted, and one
// second after audio flows again the delay is back within 5 ms of where it stood before.
TEST_F(VmicRenderer, StallsAreOneOccurrenceEachAndTheDelayIsBackWithinASecond)
{
	struct stall_case {
		const char *name;
		uint32_t endpoint_ms;
		uint32_t capture_ms;
	};
	const stall_case cases[] = {
		{"endpoint stall of 300 ms", 300, 0},
		{"endpoint stall of 3 s", 3000, 0},
		{"capture stall of 2 s", 0, 2000},
	};
	play(30000);
	for (const stall_case &c : cases) {
		SCOPED_TRACE(c.name);
		play(5000);
		const double mark = low_over(1000);
		const auto before = stats();
		const int endpoint_lines = lines(LOG_WARNING, "] endpoint stall ");
		const int ended_lines = lines(LOG_WARNING, "] endpoint stall ended: it fell ");
		const int capture_lines = lines(LOG_WARNING, "capture stall");
		const int stopped_lines = lines(LOG_WARNING, "the endpoint stopped taking audio");
		if (c.endpoint_ms) {
			fake.taking = false;
			play(c.endpoint_ms);
			fake.taking = true;
		} else {
			test_now += (uint64_t)c.capture_ms * ms_ns;
			for (uint32_t t = 0; t < c.capture_ms; t += 10)
				block();
		}
		play(1000);
		EXPECT_NEAR(mark, low_over(1000), 5.0) << "the delay a second after audio flows again";
		play(5000);
		const auto after = stats();
		EXPECT_GT(after.lost_ms, before.lost_ms);
		if (c.endpoint_ms) {
			EXPECT_EQ(before.stall_count + 1, after.stall_count);
			// How far it fell behind is the stall whole, to within the period it takes audio
			// by, and what was lost after it (left out or dropped) no more than that: the
			// figure the streamer reads, and that a gap heard is judged against.
			EXPECT_NEAR((double)c.endpoint_ms, after.stall_ms - before.stall_ms, 10.0);
			EXPECT_LE(after.lost_ms - before.lost_ms, after.stall_ms - before.stall_ms + 10.0);
			EXPECT_EQ(endpoint_lines + 2, lines(LOG_WARNING, "] endpoint stall ")) << "began and ended";
			EXPECT_EQ(ended_lines + 1, lines(LOG_WARNING, "] endpoint stall ended: it fell "));
			EXPECT_EQ(capture_lines, lines(LOG_WARNING, "capture stall"));
		} else {
			EXPECT_EQ(before.stall_count, after.stall_count) << "the endpoint never lagged";
			EXPECT_EQ(endpoint_lines, lines(LOG_WARNING, "] endpoint stall "));
			EXPECT_EQ(capture_lines + 1, lines(LOG_WARNING, "] capture stall: no audio came from the source for "));
			EXPECT_EQ(stopped_lines, lines(LOG_WARNING, "the endpoint stopped taking audio"));
		}
	}
}

// An endpoint under load whose count reads late leaves the queue above its mark for a while
// without a stall; a stall then adds its own lag on top. What is left out after the stall is
// that lag, not the excess over the mark as well: the queue comes back to where it stood
// before the stall, and the correction takes it down from there without a gap.
TEST_F(VmicRenderer, AQueueAboveItsMarkBeforeAStallLosesOnlyWhatTheStallAdded)
{
	queue_above_its_mark_then_a_stall();
}

// The same with blocks of 15 ms, which the stall's lag (305 ms) does not hold a whole number
// of: the blocks left out are rounded, but never past the lag (with a period's slack and
// rounded up, 315 ms were left out and the delay put 10 ms under where it stood).
TEST_F(VmicRenderer, BlocksLeftOutAfterAStallAreRoundedWithinWhatItMayCost)
{
	block_ms = 15;
	queue_above_its_mark_then_a_stall();
}

void VmicRenderer::queue_above_its_mark_then_a_stall()
{
	play(30000);
	const double mark = low_over(1000);
	// Three periods of four for 400 ms: 100 ms behind, never more than 10 ms in a span.
	fake.take_every = 4;
	fake.take_run = 3;
	play(400);
	fake.take_every = fake.take_run = 1;
	const double raised = low_over(200);
	ASSERT_GT(raised, mark + 60.0) << "the queue stands above its mark before the stall";
	const auto before = stats();
	ASSERT_EQ(before.stall_count, 0u) << "a slow endpoint, not a stall";

	fake.taking = false;
	play(300);
	fake.taking = true;
	play(1000);
	const double back = low_over(1000);
	const auto after = stats();
	EXPECT_EQ(after.stall_count, 1u);
	EXPECT_NEAR(300.0, after.stall_ms, 10.0);
	EXPECT_LE(after.lost_ms - before.lost_ms, after.stall_ms + 0.5) << "only what the stall added is left out";
	// Where it stood, less what the correction (at most 0.5 %) took off over the 2.5 s since.
	EXPECT_LE(back, raised + 5.0);
	EXPECT_GE(back, raised - 15.0) << "the delay is not put under where it stood; " << after.lost_ms - before.lost_ms
				       << " ms left out after a stall of " << after.stall_ms << " ms";
}

// An endpoint whose count catches up by itself after a stall holds no excess once it has:
// the audio that came meanwhile is what it owed. Nothing is left out, and the delay is on
// its mark a second later; an excess taken as soon as it resumed would have lost most of
// the stall and put the delay that far under its mark.
TEST_F(VmicRenderer, AStallTheEndpointCatchesUpByItselfLosesNothing)
{
	fake.catches_up = true;
	play(30000);
	const double mark = low_over(1000);
	const auto before = stats();
	fake.taking = false;
	play(100);
	fake.taking = true;
	play(1000);
	EXPECT_NEAR(mark, low_over(1000), 5.0) << "the delay a second after the endpoint resumed";
	const auto after = stats();
	EXPECT_EQ(after.stall_count, before.stall_count + 1) << "the stall is seen and said all the same";
	EXPECT_LE(after.lost_ms - before.lost_ms, 10.0);
	EXPECT_EQ(fake.owed, 0u);
}

// An endpoint that takes less than its clock asks for a minute: a period now and then, in
// short runs far apart (a sound server's suspended sink under the emulator: it catches up
// for a moment and falls behind again, over and over), nine periods of ten (its queue stays
// at the ceiling and a block is dropped now and then), or a tenth for a second out of every
// four (it keeps up in between, but never for long). One occurrence, said when it begins and
// once the endpoint has kept up again, a bounded number of lines meanwhile, and the audio it
// could not take counted as lost.
TEST_F(VmicRenderer, EndpointTakingLessThanItsClockIsOneOccurrence)
{
	struct slow_case {
		const char *name;
		uint32_t take_every;
		uint32_t take_run;
		uint32_t slow_ms;    // it takes less for this long, then keeps up for fast_ms; 0: throughout
		uint32_t fast_ms;
		bool stall;          // it lags its clock by more than a period over a few
		double most_lost_ms; // what it did not take, and for runs the excess left out after each
	};
	const slow_case cases[] = {
		{"a tenth, a period at a time", 10, 1, 0, 0, true, 60000.0 * 0.9 + 100.0},
		// Each run catches up after 40 ms, and the excess then queued is left out: of each
		// run's 80 ms at least 30 ms of audio play.
		{"runs of 80 ms every 300 ms", 30, 8, 0, 0, true, 60000.0 - 200 * 30.0},
		{"nine tenths", 10, 9, 0, 0, false, 60000.0 * 0.1 + 100.0},
		// What a second at a tenth queued past the mark is left out once it keeps up again: no
		// more than it did not take, and the blocks written until the catching up shows.
		{"a tenth for 1 s of every 4 s", 10, 1, 1000, 3000, true, 15 * (1000.0 * 0.9 + 40.0)},
	};
	for (const slow_case &c : cases) {
		SCOPED_TRACE(c.name);
		play(6000);
		const auto before = stats();
		const int warnings = log.count(LOG_WARNING);
		const int loss_lines = lines(LOG_WARNING, "audio lost by the program: ");
		const auto began_lines = [this] {
			return lines(LOG_WARNING, "] endpoint stall began: ") +
			       lines(LOG_WARNING, "queued ahead of the endpoint, past its ceiling");
		};
		const int began = began_lines();
		const int ended = lines(LOG_WARNING, "] endpoint stall ended: ");
		const uint32_t cycle_ms = c.slow_ms ? c.slow_ms + c.fast_ms : 60000;
		for (uint32_t t = 0; t < 60000; t += cycle_ms) {
			fake.take_every = c.take_every;
			fake.take_run = c.take_run;
			play(c.slow_ms ? c.slow_ms : 60000);
			fake.take_every = 1;
			fake.take_run = 1;
			play(c.fast_ms);
		}
		const auto s = stats();
		EXPECT_EQ(before.stall_count + (c.stall ? 1 : 0), s.stall_count);
		// Its beginning, a summary every 5 s, the first loss, the excess left out once and
		// at most three reopenings for starts that lag the clock.
		EXPECT_LE(log.count(LOG_WARNING) - warnings, 1 + 12 + 1 + 1 + 3);
		EXPECT_EQ(began + 1, began_lines());
		EXPECT_EQ(loss_lines + 1, lines(LOG_WARNING, "audio lost by the program: "));
		EXPECT_EQ(ended, lines(LOG_WARNING, "] endpoint stall ended: ")) << "it has not kept up long enough yet";
		// What it did not take is lost, less the ceiling's queue and what the correction at its
		// bound made up for.
		const double slow_share = c.slow_ms ? (double)c.slow_ms / cycle_ms : 1.0;
		const double lost = s.lost_ms - before.lost_ms;
		EXPECT_GT(lost, 60000.0 * slow_share * (1.0 - (double)c.take_run / c.take_every - 0.005) - 600.0);
		EXPECT_LT(lost, c.most_lost_ms);
		play(6000);
		EXPECT_EQ(before.stall_count + (c.stall ? 1 : 0), stats().stall_count);
		EXPECT_EQ(ended + 1, lines(LOG_WARNING, "] endpoint stall ended: ")) << "its end said once it keeps up";
	}
}

// Endpoint clocks 2000 ppm fast and slow of the capture's, for ten minutes each: followed
// within the correction's bound, the endpoint never runs dry and nothing is lost, and over
// the second five minutes the audio really ahead of what the endpoint plays, as each block
// comes, stays within 3 ms of the 70 ms mark. Blocks that come exactly a period apart meet
// the endpoint's steps at a place that moves by a whole period only every 5 s at this
// difference, so where the steps fall must be remembered across that while.
TEST_F(VmicRenderer, ClockTwoThousandPpmAwayIsFollowedWithTheQueueOnItsMark)
{
	for (double ppm : {2000.0, -2000.0}) {
		SCOPED_TRACE(ppm);
		kiv_vorn_vmic_stop();
		fake.ppm = ppm;
		fake.dry_frames = 0;
		ASSERT_TRUE(kiv_vorn_vmic_start());
		double least = 1e9;
		double most = 0.0;
		for (uint32_t t = 0; t < 600000; t += 10) {
			test_now += 10 * ms_ns;
			if (t >= 300000) {
				const double ahead = fake.ahead() * 1000.0 / rate;
				least = std::min(least, ahead);
				most = std::max(most, ahead);
			}
			block();
		}
		const auto s = stats();
		EXPECT_EQ(0u, s.dry_count);
		EXPECT_EQ(0u, fake.dry_frames);
		EXPECT_EQ(0.0, s.lost_ms);
		EXPECT_NEAR(70.0, least, 3.0);
		EXPECT_NEAR(70.0, most, 3.0);
	}
}
