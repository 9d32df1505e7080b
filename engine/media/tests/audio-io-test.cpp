/*
 * Runs real audio outputs with a scripted mixing callback on one side and recording inputs on the
 * other, then compares what both sides saw. The output's thread calls the mixer, which logs the
 * tick, publishes its index in current_tick and fills the mixes; the inputs served in that tick
 * copy their block together with the index, so every block can be matched to the tick that made
 * it. Tests wait on condition variables until enough ticks or blocks have arrived, disconnect or
 * close, and then examine snapshots. The mixer and the logs are declared before the output, so the
 * output closes while the objects its thread calls still exist.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <math.h>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/bmem.h"
#include "foundation/os-time.h"
#include "media/audio-io.h"
#include "media/tests/audio-test-signal.h"
#include "test-support.h"

using namespace audio_test;

namespace {

// Index of the tick the audio thread is in; inputs are called within the tick that filled them.
std::atomic<size_t> current_tick{0};

struct tick_record {
	uint64_t start;
	uint64_t end;
	uint64_t entered; // clock when the callback ran
	// Bit m is set while mix m has an input: inputs on mixes 0 and 3 give binary 1001, that is 9.
	uint32_t active;
};

// The mixing side of an output: records every tick and lets a test fill the mixes, stall
// the thread or skip delivery.
struct mixer {
	// Guards ticks only. The three hooks are read by the audio thread without it, so a test sets
	// them before opening the output and leaves them alone afterwards.
	std::mutex mutex;
	std::condition_variable changed;
	std::vector<tick_record> ticks;

	// Runs on the audio thread and writes the samples of one tick; when unset, the mixes go out as
	// they came in.
	std::function<void(size_t tick, uint64_t start, struct audio_output_data *mixes)> fill;
	// Its result becomes the callback's own: false declines the tick. When unset, every tick is
	// delivered.
	std::function<bool(size_t tick)> deliver;
	std::function<void(size_t tick)> stall;

	static bool callback(void *param, uint64_t start, uint64_t end, uint64_t *out_ts, uint32_t active,
			     struct audio_output_data *mixes)
	{
		mixer *self = (mixer *)param;
		// Taken before the lock and before any stall, so it marks when the tick really began to
		// run.
		const uint64_t entered = os_gettime_ns();
		size_t tick;
		{
			std::lock_guard<std::mutex> lock(self->mutex);
			// The size before the push is the index of the new record, so the first tick is 0 and
			// ticks[tick] is its own entry.
			tick = self->ticks.size();
			self->ticks.push_back({start, end, entered, active});
			// Set before the callback returns. Inputs are served after that on the same thread, so
			// they read the index of the tick whose audio they receive.
			current_tick = tick;
		}
		self->changed.notify_all();

		// The hooks run with the mutex released, so wait_ticks and snapshot keep working while a
		// test holds the thread up.
		if (self->stall)
			self->stall(tick);
		if (self->fill)
			self->fill(tick, start, mixes);
		*out_ts = start;
		return self->deliver ? self->deliver(tick) : true;
	}

	// Gives up after 10 seconds and returns false, so a dead audio thread fails the test instead
	// of hanging it. The count is checked before waiting, so ticks that already ran are not
	// missed.
	bool wait_ticks(size_t count)
	{
		std::unique_lock<std::mutex> lock(mutex);
		return changed.wait_for(lock, std::chrono::seconds(10), [&] { return ticks.size() >= count; });
	}

	// Returns a copy, because the audio thread may still append and move the vector's storage.
	std::vector<tick_record> snapshot()
	{
		std::lock_guard<std::mutex> lock(mutex);
		return ticks;
	}
};

// One delivered block. The planes hold their own bytes, so they can be read after the callback
// that supplied them has returned.
struct block_record {
	size_t tick;
	size_t mix;
	uint32_t frames;
	uint64_t timestamp;
	std::vector<std::vector<uint8_t>> planes;
};

// An input of an output: keeps copies of the blocks it receives.
struct input_log {
	// Must match the format the input is connected with, since the callback copies planes x frames
	// x frame_bytes: 2 and 4 for planar float stereo, 1 and 2 for 16-bit mono.
	size_t planes;
	size_t frame_bytes; // bytes of one frame in one plane
	int id = 0;
	// Each log locks its own mutex, not a common one, so sharing this vector relies on the inputs
	// being called from one thread. Tests read it only after disconnecting them.
	std::vector<int> *order = nullptr; // shared record of delivery order
	std::mutex mutex;
	std::condition_variable changed;
	std::vector<block_record> blocks;

	input_log(size_t planes_, size_t frame_bytes_) : planes(planes_), frame_bytes(frame_bytes_) {}

	static void callback(void *param, size_t mix_idx, struct audio_data *data)
	{
		input_log *self = (input_log *)param;
		block_record block{current_tick, mix_idx, data->frames, data->timestamp, {}};
		// For 1024 float frames this copies 4096 bytes from each plane. It happens outside the
		// lock, so a waiting test is not held up by the copy.
		for (size_t p = 0; p < self->planes; p++)
			block.planes.emplace_back(data->data[p], data->data[p] + data->frames * self->frame_bytes);
		{
			std::lock_guard<std::mutex> lock(self->mutex);
			if (self->order)
				self->order->push_back(self->id);
			self->blocks.push_back(std::move(block));
		}
		self->changed.notify_all();
	}

	// Like mixer::wait_ticks, false after 10 seconds without enough blocks.
	bool wait_blocks(size_t count)
	{
		std::unique_lock<std::mutex> lock(mutex);
		return changed.wait_for(lock, std::chrono::seconds(10), [&] { return blocks.size() >= count; });
	}

	std::vector<block_record> snapshot()
	{
		std::lock_guard<std::mutex> lock(mutex);
		return blocks;
	}
};

// A named array, so that a test can compare the stored name by address and not only by content.
const char output_name[] = "test output";

// Opens an output for the length of a scope. If opening fails, result holds the code and audio
// stays null, which the closing call accepts, so a test may leave early through an ASSERT.
struct output {
	audio_t *audio = nullptr;
	int result;

	// The defaults give inputs without a conversion two planes of 4-byte samples, hence the many
	// input_log(2, 4).
	output(mixer &mix, uint32_t rate = 48000, enum audio_format format = AUDIO_FORMAT_FLOAT_PLANAR,
	       enum kiv_speaker_layout speakers = SPEAKERS_STEREO)
	{
		// This description ends with the constructor, but the name and the mixer it points to are
		// used for as long as the output is open.
		const struct audio_output_info info = {output_name, rate, format, speakers, mixer::callback, &mix};
		result = audio_output_open(&audio, &info);
	}
	~output() { audio_output_close(audio); }
};

// Reads one sample of a planar float block; frame 2 starts at byte 8. The bytes are copied out
// because the storage is a byte vector, not an array of floats.
float sample(const block_record &block, size_t plane, size_t frame)
{
	float value;
	memcpy(&value, &block.planes[plane][frame * sizeof(float)], sizeof(value));
	return value;
}

TEST(AudioOutput, OpenRefusesInvalidDescriptions)
{
	mixer mix;
	struct invalid_case {
		const char *what;
		struct audio_output_info info;
	};
	// Each entry spoils a single field of an otherwise valid description, so a refusal can only
	// come from that field.
	const invalid_case cases[] = {
		{"format 0", {"a", 48000, AUDIO_FORMAT_UNKNOWN, SPEAKERS_STEREO, mixer::callback, &mix}},
		{"unknown format", {"a", 48000, (enum audio_format)9, SPEAKERS_STEREO, mixer::callback, &mix}},
		{"no name", {nullptr, 48000, AUDIO_FORMAT_FLOAT_PLANAR, SPEAKERS_STEREO, mixer::callback, &mix}},
		{"rate 0", {"a", 0, AUDIO_FORMAT_FLOAT_PLANAR, SPEAKERS_STEREO, mixer::callback, &mix}},
		{"speakers 0", {"a", 48000, AUDIO_FORMAT_FLOAT_PLANAR, SPEAKERS_UNKNOWN, mixer::callback, &mix}},
		{"speakers -1", {"a", 48000, AUDIO_FORMAT_FLOAT_PLANAR, (enum kiv_speaker_layout)-1, mixer::callback, &mix}},
		{"speakers 7", {"a", 48000, AUDIO_FORMAT_FLOAT_PLANAR, (enum kiv_speaker_layout)7, mixer::callback, &mix}},
		{"no mixing callback", {"a", 48000, AUDIO_FORMAT_FLOAT_PLANAR, SPEAKERS_STEREO, nullptr, &mix}},
	};
	// The allocation count must be the same after all refusals, which shows that a failed open
	// releases whatever it had set up.
	const long before = bnum_allocs();
	for (const invalid_case &c : cases) {
		SCOPED_TRACE(c.what);
		audio_t *audio = nullptr;
		EXPECT_EQ(audio_output_open(&audio, &c.info), AUDIO_OUTPUT_INVALIDPARAM);
		EXPECT_EQ(audio, nullptr);
	}
	EXPECT_EQ(audio_output_open(nullptr, &cases[0].info), AUDIO_OUTPUT_INVALIDPARAM);
	EXPECT_EQ(bnum_allocs(), before);
	// A tick at 48 kHz lasts 1024 / 48000 s, about 21.3 ms, so a thread started by mistake would
	// have recorded at least one by now.
	os_sleep_ms(50);
	EXPECT_TRUE(mix.snapshot().empty()); // no thread ever ran
	audio_output_close(nullptr);
}

TEST(AudioOutput, StoresItsDescription)
{
	struct layout_case {
		enum audio_format format;
		enum kiv_speaker_layout speakers;
		// block_size counts the bytes of one frame in one plane: 32-bit interleaved 7.1 has 4 x 8
		// = 32 in its single plane, planar float stereo has 4 in each of two.
		size_t block_size, planes, channels;
	};
	const layout_case cases[] = {
		{AUDIO_FORMAT_FLOAT_PLANAR, SPEAKERS_STEREO, 4, 2, 2},
		{AUDIO_FORMAT_16BIT, SPEAKERS_STEREO, 4, 1, 2},
		{AUDIO_FORMAT_U8BIT_PLANAR, SPEAKERS_5POINT1, 1, 6, 6},
		{AUDIO_FORMAT_32BIT, SPEAKERS_7POINT1, 32, 1, 8},
		{AUDIO_FORMAT_FLOAT, SPEAKERS_MONO, 4, 1, 1},
	};
	for (const layout_case &c : cases) {
		SCOPED_TRACE("format " + std::to_string((int)c.format) + " speakers " + std::to_string((int)c.speakers));
		mixer mix;
		output out(mix, 44100, c.format, c.speakers);
		ASSERT_EQ(out.result, AUDIO_OUTPUT_SUCCESS);
		EXPECT_EQ(audio_output_get_block_size(out.audio), c.block_size);
		EXPECT_EQ(audio_output_get_planes(out.audio), c.planes);
		EXPECT_EQ(audio_output_get_channels(out.audio), c.channels);
		EXPECT_EQ(audio_output_get_sample_rate(out.audio), 44100u);
		const struct audio_output_info *info = audio_output_get_info(out.audio);
		ASSERT_NE(info, nullptr);
		EXPECT_EQ(info->name, output_name); // the caller's string, not a copy
		EXPECT_EQ(info->format, c.format);
		EXPECT_EQ(info->speakers, c.speakers);
		// Active means that an input is connected, not that the thread runs: the output is open
		// here and still inactive.
		EXPECT_FALSE(audio_output_active(out.audio));
	}
	EXPECT_FALSE(audio_output_active(nullptr));
	EXPECT_EQ(audio_output_get_info(nullptr), nullptr);
}

// The thread's schedule: tick k ends k * 1024 frames after the start. Checked over an hour of
// ticks at each rate, every tick time must be the ideal time rounded down, exactly, so the
// error never grows past a nanosecond however long the output runs.
TEST(AudioOutput, TickScheduleNeverDriftsFromTheIdealClock)
{
	const uint32_t rates[] = {48000, 44100, 96000, 32000, 22050, 16000, 11025, 8000, 192000};
	const uint64_t t0 = 123456789012345ull;
	for (uint32_t rate : rates) {
		SCOPED_TRACE("rate " + std::to_string(rate));
		// An hour of whole ticks: 168750 at 48 kHz, and 155039 at 44.1 kHz, where the division
		// drops a remainder.
		const uint64_t ticks = 3600ull * rate / AUDIO_OUTPUT_FRAMES;
		ASSERT_GE(ticks * AUDIO_OUTPUT_FRAMES, 30ull * rate); // at least 30 s of audio
		uint64_t frames = 0, prev = t0;
		const double ideal_interval = AUDIO_OUTPUT_FRAMES * 1e9 / rate;
		for (uint64_t k = 1; k <= ticks; k++) {
			frames += AUDIO_OUTPUT_FRAMES;
			// Each time is computed from the total frame count, not by adding an interval to the
			// last tick, so rounding errors cannot add up.
			const uint64_t tick = t0 + audio_frames_to_ns(rate, frames);
			const unsigned __int128 exact = (unsigned __int128)frames * 1000000000u;
			const unsigned __int128 since = tick - t0;
			// Tests since <= exact / rate < since + 1 without dividing. At 48 kHz the first tick
			// is ideally 21333333.33 ns, so only 21333333 passes.
			if (since * rate > exact || (since + 1) * rate <= exact) {
				FAIL() << "tick " << k << " is off the ideal clock by a nanosecond or more";
			}
			const double interval = (double)(tick - prev);
			// Rounding down makes the intervals vary by one: at 48 kHz they are 21333333, 21333333
			// and 21333334 ns, then repeat. Each is within 1 ns of the ideal.
			if (fabs(interval - ideal_interval) >= 1.0) {
				FAIL() << "tick " << k << " interval " << interval << " ns";
			}
			prev = tick;
		}
		// After an hour the clock is where the frame count says, to the nanosecond.
		EXPECT_EQ(prev - t0, (uint64_t)((unsigned __int128)ticks * AUDIO_OUTPUT_FRAMES * 1000000000u / rate));
	}
}

// The running thread hands the mixing callback exactly those times: each tick starts where the
// previous one ended and never runs before its end time.
TEST(AudioOutput, ThreadTicksFollowTheFrameClock)
{
	for (uint32_t rate : {48000u, 44100u}) {
		SCOPED_TRACE("rate " + std::to_string(rate));
		mixer mix;
		std::vector<tick_record> ticks;
		{
			// The inner scope closes the output before the ticks are read.
			output out(mix, rate);
			ASSERT_EQ(out.result, AUDIO_OUTPUT_SUCCESS);
			ASSERT_TRUE(mix.wait_ticks(40));
		}
		ticks = mix.snapshot();
		// The start of the schedule is the output's own choice, so all later times are checked
		// relative to the first tick.
		const uint64_t t0 = ticks[0].start;
		for (size_t k = 0; k < ticks.size(); k++) {
			SCOPED_TRACE("tick " + std::to_string(k));
			EXPECT_EQ(ticks[k].start, k ? ticks[k - 1].end : t0);
			EXPECT_EQ(ticks[k].end, t0 + audio_frames_to_ns(rate, (k + 1) * AUDIO_OUTPUT_FRAMES));
			// A tick covers the audio from start to end and is due once that span has passed;
			// running later is allowed, earlier is not.
			EXPECT_GE(ticks[k].entered, ticks[k].end);
			EXPECT_EQ(ticks[k].active, 0u);
		}
	}
}

// A thread held up for 100 ms runs the ticks it missed late, one after another, each with its
// own scheduled time: none is skipped and the clock is not moved.
TEST(AudioOutput, StalledThreadCatchesUpWithExactTimes)
{
	mixer mix;
	// Written on the audio thread and read only after the output has closed, so it needs no lock.
	uint64_t stall_end = 0;
	mix.stall = [&](size_t tick) {
		// 100 ms is about 4.7 ticks, so the ends of ticks 4 to 7 pass while tick 3 sleeps.
		if (tick == 3) {
			os_sleep_ms(100);
			stall_end = os_gettime_ns();
		}
	};
	{
		output out(mix);
		ASSERT_EQ(out.result, AUDIO_OUTPUT_SUCCESS);
		ASSERT_TRUE(mix.wait_ticks(20));
	}
	const std::vector<tick_record> ticks = mix.snapshot();
	const uint64_t t0 = ticks[0].start;
	size_t late = 0;
	for (size_t k = 0; k < ticks.size(); k++) {
		SCOPED_TRACE("tick " + std::to_string(k));
		EXPECT_EQ(ticks[k].end, t0 + audio_frames_to_ns(48000, (k + 1) * AUDIO_OUTPUT_FRAMES));
		EXPECT_EQ(ticks[k].start, k ? ticks[k - 1].end : t0);
		// Tick 3 is left out because it was entered before the stall. A later tick due before
		// stall_end can only have run after it.
		if (k > 3 && ticks[k].end < stall_end) {
			EXPECT_GE(ticks[k].entered, stall_end);
			late++;
		}
	}
	// Four ticks fall due inside the stall; asking for three makes sure the catching up was really
	// exercised.
	EXPECT_GE(late, 3u);
}

TEST(AudioOutput, MixesReachTheirConnectedInputs)
{
	mixer mix;
	// Gives every mix and channel its own level: mix 0 left is 0.1, mix 3 right is 0.4 + 0.01 =
	// 0.41. Adding instead of assigning also checks that the mixes arrive silent, since anything
	// left from the last tick would raise the level.
	mix.fill = [](size_t, uint64_t, struct audio_output_data *mixes) {
		for (size_t m = 0; m < MAX_AUDIO_MIXES; m++)
			for (size_t ch = 0; ch < 2; ch++)
				for (size_t i = 0; i < AUDIO_OUTPUT_FRAMES; i++)
					mixes[m].data[ch][i] += 0.1f * (float)(m + 1) + 0.01f * (float)ch;
	};
	std::vector<int> order;
	input_log first(2, 4), second(2, 4), third(2, 4);
	output out(mix);
	ASSERT_EQ(out.result, AUDIO_OUTPUT_SUCCESS);

	first.id = 1, second.id = 2, third.id = 3;
	// Only the two inputs of mix 3 record their order, so entries from mix 0 cannot get between
	// them.
	second.order = third.order = &order;
	ASSERT_TRUE(audio_output_connect(out.audio, 0, nullptr, input_log::callback, &first));
	ASSERT_TRUE(audio_output_connect(out.audio, 3, nullptr, input_log::callback, &second));
	ASSERT_TRUE(audio_output_connect(out.audio, 3, nullptr, input_log::callback, &third));
	EXPECT_TRUE(audio_output_active(out.audio));
	ASSERT_TRUE(second.wait_blocks(5));
	ASSERT_TRUE(first.wait_blocks(5));
	audio_output_disconnect(out.audio, 0, input_log::callback, &first);
	audio_output_disconnect(out.audio, 3, input_log::callback, &second);
	audio_output_disconnect(out.audio, 3, input_log::callback, &third);
	EXPECT_FALSE(audio_output_active(out.audio));

	// Taken after the disconnects, so the tick of every recorded block is already in the list.
	const std::vector<tick_record> ticks = mix.snapshot();
	// The inputs are connected one after another while the thread runs, so early ticks may show
	// fewer bits. One tick with both is enough.
	bool saw_both_active = false;
	for (const tick_record &t : ticks)
		saw_both_active |= t.active == ((1u << 0) | (1u << 3));
	EXPECT_TRUE(saw_both_active);

	struct expectation {
		input_log *log;
		size_t mix;
	};
	for (const expectation &e : {expectation{&first, 0}, expectation{&second, 3}, expectation{&third, 3}}) {
		SCOPED_TRACE("input " + std::to_string(e.log->id));
		const std::vector<block_record> blocks = e.log->snapshot();
		ASSERT_FALSE(blocks.empty());
		for (const block_record &b : blocks) {
			EXPECT_EQ(b.mix, e.mix);
			EXPECT_EQ(b.frames, (uint32_t)AUDIO_OUTPUT_FRAMES);
			EXPECT_FLOAT_EQ(sample(b, 0, 0), 0.1f * (float)(e.mix + 1));
			EXPECT_FLOAT_EQ(sample(b, 1, AUDIO_OUTPUT_FRAMES - 1), 0.1f * (float)(e.mix + 1) + 0.01f);
			// The block carries the timestamp the mixing callback wrote for its tick.
			ASSERT_LT(b.tick, ticks.size());
			EXPECT_EQ(b.timestamp, ticks[b.tick].start);
		}
	}

	// Within a mix the last connected input is served first: once both are connected every
	// tick serves the third, then the second.
	size_t both = 0;
	// Skips the ticks that ran before the third input was connected. An order of 2 2 3 2 3 2 gives
	// both = 2, and pairs of 3 and 2 follow.
	while (both < order.size() && order[both] == 2)
		both++;
	ASSERT_GE(order.size() - both, 2u);
	// A lone last entry is not compared: the second input leaves first, so the third may be served
	// once more without it.
	for (size_t i = both; i + 1 < order.size(); i += 2) {
		EXPECT_EQ(order[i], 3);
		EXPECT_EQ(order[i + 1], 2);
	}
}

TEST(AudioOutput, NothingIsDeliveredForATickTheMixerDeclines)
{
	mixer mix;
	// Accepts ticks 0, 2, 4 and so on, so the six blocks waited for below take at least eleven
	// ticks.
	mix.deliver = [](size_t tick) { return tick % 2 == 0; };
	input_log log(2, 4);
	output out(mix);
	ASSERT_EQ(out.result, AUDIO_OUTPUT_SUCCESS);
	ASSERT_TRUE(audio_output_connect(out.audio, 0, nullptr, input_log::callback, &log));
	ASSERT_TRUE(log.wait_blocks(6));
	audio_output_disconnect(out.audio, 0, input_log::callback, &log);

	const std::vector<tick_record> ticks = mix.snapshot();
	const std::vector<block_record> blocks = log.snapshot();
	for (const block_record &b : blocks) {
		ASSERT_LT(b.tick, ticks.size());
		EXPECT_EQ(b.timestamp, ticks[b.tick].start);
		EXPECT_EQ(b.tick % 2, 0u) << "delivered a declined tick";
	}
	// A step of exactly 2 shows that no accepted tick was lost either.
	for (size_t i = 1; i < blocks.size(); i++)
		EXPECT_EQ(blocks[i].tick, blocks[i - 1].tick + 2);
}

TEST(AudioOutput, ConnectAndDisconnectRules)
{
	mixer mix;
	input_log a(2, 4), b(2, 4);
	output out(mix);
	ASSERT_EQ(out.result, AUDIO_OUTPUT_SUCCESS);

	EXPECT_TRUE(audio_output_connect(out.audio, 0, nullptr, input_log::callback, &a));
	EXPECT_FALSE(audio_output_connect(out.audio, 0, nullptr, input_log::callback, &a)); // same pair, same mix
	EXPECT_TRUE(audio_output_connect(out.audio, 5, nullptr, input_log::callback, &a));  // same pair, other mix
	EXPECT_TRUE(audio_output_connect(out.audio, 0, nullptr, input_log::callback, &b));  // other user data
	// Mix 5 is accepted above and 6 is refused, so the valid indexes end at 5.
	EXPECT_FALSE(audio_output_connect(out.audio, 6, nullptr, input_log::callback, &a));
	EXPECT_FALSE(audio_output_connect(nullptr, 0, nullptr, input_log::callback, &a));
	EXPECT_FALSE(audio_output_connect(out.audio, 1, nullptr, nullptr, &a));

	// No resampler can be made for speaker layout 7, so the connect must fail, and log the reason
	// once, rather than add an input that cannot be served.
	const struct audio_conversion_info impossible = {48000, AUDIO_FORMAT_FLOAT_PLANAR, (enum kiv_speaker_layout)7,
							 false};
	{
		test_support::LogCapture log;
		EXPECT_FALSE(audio_output_connect(out.audio, 1, &impossible, input_log::callback, &a));
		EXPECT_EQ(log.count(LOG_ERROR, "audio_input_init: Failed to create resampler"), 1);
	}

	// Unknown pairs and bad arguments are ignored.
	audio_output_disconnect(out.audio, 1, input_log::callback, &a);
	audio_output_disconnect(out.audio, 6, input_log::callback, &a);
	audio_output_disconnect(nullptr, 0, input_log::callback, &a);
	// The ignored calls must leave the real connections on mixes 0 and 5 in place.
	EXPECT_TRUE(audio_output_active(out.audio));

	// A connection is known by mix, callback and user data together. Removing this one must not
	// touch b on the same mix or a on mix 5, and the reconnects below tell the cases apart.
	audio_output_disconnect(out.audio, 0, input_log::callback, &a);
	EXPECT_FALSE(audio_output_connect(out.audio, 0, nullptr, input_log::callback, &b)); // b is still there
	EXPECT_TRUE(audio_output_connect(out.audio, 0, nullptr, input_log::callback, &a));  // a is gone
	audio_output_disconnect(out.audio, 0, input_log::callback, &a);
	audio_output_disconnect(out.audio, 0, input_log::callback, &b);
	EXPECT_TRUE(audio_output_active(out.audio)); // mix 5 still has a
	audio_output_disconnect(out.audio, 5, input_log::callback, &a);
	EXPECT_FALSE(audio_output_active(out.audio));
}

// Inputs that ask for clipping get the mix as the mixer left it; the others get it clamped,
// with NaN silenced.
TEST(AudioOutput, ClampedAndUnclampedInputs)
{
	mixer mix;
	// One sample for each case: above the range, below it, not a number, inside it, and exactly on
	// the limit.
	mix.fill = [](size_t, uint64_t, struct audio_output_data *mixes) {
		for (size_t ch = 0; ch < 2; ch++) {
			float *plane = mixes[0].data[ch];
			plane[0] = 1.5f;
			plane[1] = -2.0f;
			plane[2] = NAN;
			plane[3] = 0.25f;
			plane[4] = 1.0f;
		}
	};
	input_log clipping(2, 4), clamped(2, 4);
	output out(mix);
	ASSERT_EQ(out.result, AUDIO_OUTPUT_SUCCESS);
	// Rate 0 and the unknown format and layout keep the output's own values, so the last field,
	// which allows clipping, is the only difference.
	const struct audio_conversion_info allow = {0, AUDIO_FORMAT_UNKNOWN, SPEAKERS_UNKNOWN, true};
	// Connected first, so served after the clamped input. If the clamping were done in the shared
	// mix, this input would see 1.0 instead of 1.5.
	ASSERT_TRUE(audio_output_connect(out.audio, 0, &allow, input_log::callback, &clipping));
	ASSERT_TRUE(audio_output_connect(out.audio, 0, nullptr, input_log::callback, &clamped));
	ASSERT_TRUE(clipping.wait_blocks(3));
	ASSERT_TRUE(clamped.wait_blocks(3));
	audio_output_disconnect(out.audio, 0, input_log::callback, &clipping);
	audio_output_disconnect(out.audio, 0, input_log::callback, &clamped);

	for (const block_record &b : clipping.snapshot()) {
		for (size_t ch = 0; ch < 2; ch++) {
			EXPECT_EQ(sample(b, ch, 0), 1.5f);
			EXPECT_EQ(sample(b, ch, 1), -2.0f);
			// NaN never equals itself, so EXPECT_EQ could not check this sample.
			EXPECT_TRUE(isnan(sample(b, ch, 2)));
			EXPECT_EQ(sample(b, ch, 3), 0.25f);
		}
	}
	for (const block_record &b : clamped.snapshot()) {
		for (size_t ch = 0; ch < 2; ch++) {
			EXPECT_EQ(sample(b, ch, 0), 1.0f);
			EXPECT_EQ(sample(b, ch, 1), -1.0f);
			EXPECT_EQ(sample(b, ch, 2), 0.0f);
			EXPECT_EQ(sample(b, ch, 3), 0.25f);
			EXPECT_EQ(sample(b, ch, 4), 1.0f);
		}
	}
}

// Each input gets the mix in the format it asked for; a rate change makes blocks of about
// 941 frames stamped earlier by the resampler's delay, and the audio stays the same sine.
TEST(AudioOutput, InputsReceiveTheirOwnConversion)
{
	const double freq = 1000.0, amplitude = 0.5;
	mixer mix;
	// The phase comes from the tick index, so the sine runs on without a jump from one tick to the
	// next, whenever an input joins.
	mix.fill = [&](size_t tick, uint64_t, struct audio_output_data *mixes) {
		for (size_t ch = 0; ch < 2; ch++)
			for (size_t i = 0; i < AUDIO_OUTPUT_FRAMES; i++)
				mixes[0].data[ch][i] =
					(float)sine_at(freq, 48000, amplitude, tick * AUDIO_OUTPUT_FRAMES + i);
	};
	input_log plain(2, 4), at44k(2, 4), mono16(1, 2);
	output out(mix);
	ASSERT_EQ(out.result, AUDIO_OUTPUT_SUCCESS);

	const struct audio_conversion_info to44k = {44100, AUDIO_FORMAT_UNKNOWN, SPEAKERS_UNKNOWN, false};
	const struct audio_conversion_info to_mono16 = {0, AUDIO_FORMAT_16BIT, SPEAKERS_MONO, false};
	ASSERT_TRUE(audio_output_connect(out.audio, 0, &to44k, input_log::callback, &at44k));
	ASSERT_TRUE(audio_output_connect(out.audio, 0, &to_mono16, input_log::callback, &mono16));
	// Connected last, so the other two have been served for about as many ticks once this one has
	// 30 blocks. The 20 asked of them below leaves room.
	ASSERT_TRUE(audio_output_connect(out.audio, 0, nullptr, input_log::callback, &plain));
	ASSERT_TRUE(plain.wait_blocks(30));
	audio_output_disconnect(out.audio, 0, input_log::callback, &at44k);
	audio_output_disconnect(out.audio, 0, input_log::callback, &mono16);
	audio_output_disconnect(out.audio, 0, input_log::callback, &plain);

	const std::vector<tick_record> ticks = mix.snapshot();
	const std::vector<block_record> rate_blocks = at44k.snapshot();
	const std::vector<block_record> mono_blocks = mono16.snapshot();
	ASSERT_GE(rate_blocks.size(), 20u);
	ASSERT_GE(mono_blocks.size(), 20u);

	// Each input was connected throughout, so its blocks come from consecutive ticks.
	channels_t rate_audio(2), mono_audio(1);
	for (size_t i = 0; i < rate_blocks.size(); i++) {
		SCOPED_TRACE("44.1 kHz block " + std::to_string(i));
		const block_record &r = rate_blocks[i];
		ASSERT_LT(r.tick, ticks.size());
		// The first block is exempt: it has no predecessor, and it comes out short while the
		// resampler's filter fills.
		if (i > 0) {
			EXPECT_EQ(r.tick, rate_blocks[i - 1].tick + 1);
			EXPECT_GE(r.frames, 935u);
			EXPECT_LE(r.frames, 946u);
			EXPECT_LT(r.timestamp, ticks[r.tick].start);
			// The delay taken off the timestamp stays below 2 ms.
			EXPECT_GT(r.timestamp, ticks[r.tick].start - 2000000);
		}
		uint8_t *planes[MAX_AV_PLANES] = {(uint8_t *)r.planes[0].data(), (uint8_t *)r.planes[1].data()};
		append_block(rate_audio, planes, r.frames, AUDIO_FORMAT_FLOAT_PLANAR);
	}
	for (size_t i = 0; i < mono_blocks.size(); i++) {
		SCOPED_TRACE("mono block " + std::to_string(i));
		const block_record &m = mono_blocks[i];
		ASSERT_LT(m.tick, ticks.size());
		if (i > 0) {
			EXPECT_EQ(m.tick, mono_blocks[i - 1].tick + 1);
		}
		EXPECT_EQ(m.frames, (uint32_t)AUDIO_OUTPUT_FRAMES);
		EXPECT_EQ(m.timestamp, ticks[m.tick].start); // no rate change, no delay
		uint8_t *planes[MAX_AV_PLANES] = {(uint8_t *)m.planes[0].data()};
		append_block(mono_audio, planes, m.frames, AUDIO_FORMAT_16BIT);
	}

	// The mixer's sine runs on across ticks, so it must come out whole in both formats.
	for (size_t ch = 0; ch < 2; ch++) {
		const std::vector<float> &s = rate_audio[ch];
		// Leaves out the first 2205 frames, 50 ms at 44.1 kHz, where the filter is still starting
		// up. The mono audio below has no rate change and is measured from its first frame.
		EXPECT_NEAR(measured_frequency(s, 2205, s.size(), 44100), freq, freq * 0.002);
		EXPECT_NEAR(measured_amplitude(s, 2205, s.size()), amplitude, amplitude * 0.02);
	}
	const std::vector<float> &m = mono_audio[0];
	EXPECT_NEAR(measured_frequency(m, 0, m.size(), 48000), freq, freq * 0.002);
	EXPECT_NEAR(measured_amplitude(m, 0, m.size()), amplitude, amplitude * 0.02);
}

// An input that removes itself the first time it is called. audio must be set before connecting,
// because the call may come at once on the audio thread.
struct self_remover {
	audio_t *audio = nullptr;
	std::atomic<int> calls{0};
	static void callback(void *param, size_t mix_idx, struct audio_data *)
	{
		self_remover *self = (self_remover *)param;
		self->calls++;
		// Runs while the output is serving its inputs, so the output must allow its list to
		// change, and its locks to be taken again, from inside a callback.
		audio_output_disconnect(self->audio, mix_idx, callback, self);
	}
};

TEST(AudioOutput, InputMayDisconnectItselfFromItsCallback)
{
	mixer mix;
	input_log other(2, 4);
	self_remover remover;
	output out(mix);
	ASSERT_EQ(out.result, AUDIO_OUTPUT_SUCCESS);
	remover.audio = out.audio;
	ASSERT_TRUE(audio_output_connect(out.audio, 2, nullptr, input_log::callback, &other));
	ASSERT_TRUE(audio_output_connect(out.audio, 2, nullptr, self_remover::callback, &remover));
	// The remover was connected last and is served first, so these blocks also show that its
	// removal does not stop the rest of the mix from being served.
	ASSERT_TRUE(other.wait_blocks(4));
	audio_output_disconnect(out.audio, 2, input_log::callback, &other);
	// Exactly one call: the removal already held for the next tick.
	EXPECT_EQ(remover.calls, 1);
	// The test disconnected only the other input, so an inactive output proves that the remover
	// really left.
	EXPECT_FALSE(audio_output_active(out.audio));
}

// Closing an output with inputs still connected frees them and their resamplers.
TEST(AudioOutput, CloseFreesEverything)
{
	const long before = bnum_allocs();
	{
		mixer mix;
		input_log a(1, 2), b(2, 4);
		output out(mix);
		ASSERT_EQ(out.result, AUDIO_OUTPUT_SUCCESS);
		const struct audio_conversion_info convert = {16000, AUDIO_FORMAT_16BIT, SPEAKERS_MONO, false};
		ASSERT_TRUE(audio_output_connect(out.audio, 0, &convert, input_log::callback, &a));
		ASSERT_TRUE(audio_output_connect(out.audio, 4, nullptr, input_log::callback, &b));
		// Two converted blocks make sure the resampler has been used before the close, so its
		// buffers count too.
		ASSERT_TRUE(a.wait_blocks(2));
	}
	// The scope above has closed the output with both inputs still connected.
	EXPECT_EQ(bnum_allocs(), before);
}

} // namespace
