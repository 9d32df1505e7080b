// The endpoint player under the test environment's PulseAudio sinks: opening endpoints by
// id, format checks, the A/V sync queue, and writing blocks with volume, mute and peak.

#include <gtest/gtest.h>

#include <windows.h>
#include <mmreg.h>
#include <audioclient.h>

#include <string.h>

#include "device-test-support.h"
#include "foundation/os-time.h"
#include "media/wasapi-render.h"

using namespace device_test;

namespace {

constexpr struct wasapi_render_source_format engine_format = {48000, SPEAKERS_STEREO};

class WasapiRender : public ::testing::Test {
protected:
	void TearDown() override { wasapi_render_release(&render); }
	ComScope com;
	struct wasapi_render render = {};
};

} // namespace

TEST(RenderEndpoints, ListsTheCableAndTheSpeakersByName)
{
	ComScope com;
	std::vector<endpoint> list = render_endpoints();
	bool cable = false, speakers = false;
	for (const endpoint &e : list) {
		EXPECT_FALSE(e.id.empty());
		cable |= e.name == cable_name;
		speakers |= e.name == speakers_name;
	}
	EXPECT_TRUE(cable);
	EXPECT_TRUE(speakers);
}

TEST(RenderEndpoints, StopsWhenTheCallbackReturnsFalse)
{
	ComScope com;
	ASSERT_GE(render_endpoints().size(), 2u);
	int calls = 0;
	kiv_enum_audio_monitoring_devices(
		[](void *data, const char *, const char *) {
			++*static_cast<int *>(data);
			return false;
		},
		&calls);
	EXPECT_EQ(1, calls);
	kiv_enum_audio_monitoring_devices(nullptr, nullptr);
}

// Under Wine the default is its own "PulseAudio" endpoint standing for the server's
// default sink, so exactly one listed endpoint matches "default", and it is not the cable.
TEST(RenderEndpoints, DefaultIdMatchesTheDefaultEndpointOnly)
{
	ComScope com;
	const std::string cable = endpoint_id_by_name(cable_name);
	ASSERT_FALSE(cable.empty());
	int defaults = 0;
	for (const endpoint &e : render_endpoints()) {
		const bool is_default = audio_device_ids_equal("default", e.id.c_str());
		EXPECT_EQ(is_default, audio_device_ids_equal(e.id.c_str(), "default")) << e.name;
		defaults += is_default;
	}
	EXPECT_EQ(1, defaults);
	EXPECT_TRUE(audio_device_ids_equal("default", "default"));
	EXPECT_FALSE(audio_device_ids_equal("default", cable.c_str()));
	EXPECT_TRUE(audio_device_ids_equal(cable.c_str(), cable.c_str()));
	EXPECT_FALSE(audio_device_ids_equal(nullptr, cable.c_str()));
	EXPECT_FALSE(audio_device_ids_equal(cable.c_str(), nullptr));
}

TEST_F(WasapiRender, OpensTheCableByIdInItsMixFormat)
{
	const std::string cable = endpoint_id_by_name(cable_name);
	ASSERT_FALSE(cable.empty());
	struct wasapi_render_failure failure = {};
	ASSERT_TRUE(wasapi_render_open(&render, cable.c_str(), &engine_format, &failure)) << failure.step;
	EXPECT_EQ(48000u, render.device_rate);
	EXPECT_EQ(2u, render.device_channels);
	EXPECT_NE(nullptr, render.client);
	EXPECT_NE(nullptr, render.render_client);
	EXPECT_NE(nullptr, render.resampler);
}

TEST_F(WasapiRender, UnknownEndpointFailsAtGetDevice)
{
	struct wasapi_render_failure failure = {};
	EXPECT_FALSE(wasapi_render_open(&render, "{0.0.0.00000000}.{not-an-endpoint}", &engine_format, &failure));
	EXPECT_EQ(WASAPI_RENDER_STEP_GET_DEVICE, failure.step);
	EXPECT_TRUE(FAILED(failure.hr));
	EXPECT_EQ(nullptr, render.client);
}

TEST_F(WasapiRender, WithoutEngineAudioNothingIsOpened)
{
	struct wasapi_render_failure failure = {};
	const struct wasapi_render_source_format none = {0, SPEAKERS_UNKNOWN};
	EXPECT_FALSE(wasapi_render_open(&render, "default", &none, &failure));
	EXPECT_EQ(WASAPI_RENDER_STEP_NONE, failure.step);
	EXPECT_EQ(nullptr, render.client);
}

// Blocks written in real time reach the endpoint; volume scales them and the peak follows;
// a muted block is written as silence and measures nothing.
TEST_F(WasapiRender, WritesBlocksWithVolumeMuteAndPeak)
{
	struct wasapi_render_failure failure = {};
	ASSERT_TRUE(wasapi_render_open(&render, "default", &engine_format, &failure)) << failure.step;
	SineBlocks sine(48000, 2, 1000.0, 0.5);

	struct case_t {
		float volume;
		bool muted;
		float peak;
	} cases[] = {{1.0f, false, 0.5f}, {0.5f, false, 0.25f}, {1.00005f, false, 0.5f}, {1.0f, true, 0.0f}};
	for (const case_t &c : cases) {
		float loudest = 0.0f;
		uint32_t frames_total = 0;
		feed_paced(48000, 480, 100, 40, [&](uint32_t frames, uint64_t ts) {
			struct audio_data block = sine.next(frames, ts);
			const struct wasapi_render_block_info info = {c.volume, c.muted, false, 0, 0, true};
			uint32_t written = 0;
			float peak = -1.0f;
			ASSERT_EQ(WASAPI_RENDER_WRITTEN,
				  wasapi_render_write(&render, &block, &info, &written, &peak, &failure))
				<< failure.step;
			frames_total += written;
			loudest = std::max(loudest, peak);
		});
		// The resampler holds a few frames back at the start; at equal rates little else.
		EXPECT_NEAR(4800.0, (double)frames_total, 64.0) << c.volume;
		EXPECT_NEAR(c.peak, loudest, 0.01) << c.volume << (c.muted ? " muted" : "");
	}
}

// A burst of blocks (a capture thread catching up) fills the endpoint queue up to its bound
// and no further: the blocks beyond it are dropped whole and reported, the audio queued
// stays within the bound, and once the queue has drained blocks are written again. Without
// a margin (audio monitoring) the whole burst is queued.
TEST_F(WasapiRender, ABurstIsKeptWithinTheQueueBound)
{
	struct wasapi_render_failure failure = {};
	const std::string cable = endpoint_id_by_name(cable_name);
	ASSERT_TRUE(wasapi_render_open(&render, cable.c_str(), &engine_format, &failure)) << failure.step;
	ASSERT_GT(render.period_frames, 0u);
	const uint32_t bound = wasapi_render_queue_bound(&render, 50);
	EXPECT_EQ(bound, render.period_frames + 2400u);
	SineBlocks sine(48000, 2, 1000.0, 0.5);

	struct wasapi_render_block_info info = {1.0f, false, false, 0, 0, false};
	info.queue_margin_ms = 50;
	uint32_t written_frames = 0;
	int written = 0;
	int over = 0;
	for (int i = 0; i < 40; i++) {
		struct audio_data block = sine.next(480, os_gettime_ns());
		uint32_t frames = 0;
		float peak = 0.0f;
		const wasapi_render_result result = wasapi_render_write(&render, &block, &info, &frames, &peak, &failure);
		ASSERT_NE(result, WASAPI_RENDER_FAILED) << failure.step;
		if (result == WASAPI_RENDER_WRITTEN) {
			written++;
			written_frames += frames;
			EXPECT_LE(render.last_padding + frames, bound) << "block " << i;
		} else if (result == WASAPI_RENDER_OVER_BOUND) {
			over++;
			EXPECT_EQ(render.queue_bound, bound);
			EXPECT_GT(render.last_padding + frames, bound) << "block " << i;
		}
	}
	EXPECT_GT(written, 0);
	EXPECT_GT(over, 20) << "400 ms written at once cannot fit a bound of " << bound << " frames";
	UINT32 padding = 0;
	ASSERT_TRUE(SUCCEEDED(render.client->GetCurrentPadding(&padding)));
	EXPECT_LE(padding, bound);

	// Drained, the queue takes blocks again.
	for (int i = 0; i < 200 && padding + 480 > bound; i++) {
		Sleep(5);
		render.client->GetCurrentPadding(&padding);
	}
	struct audio_data block = sine.next(480, os_gettime_ns());
	uint32_t frames = 0;
	float peak = 0.0f;
	EXPECT_EQ(WASAPI_RENDER_WRITTEN, wasapi_render_write(&render, &block, &info, &frames, &peak, &failure));

	// Without a margin nothing is held back.
	info.queue_margin_ms = 0;
	for (int i = 0; i < 20; i++) {
		block = sine.next(480, os_gettime_ns());
		EXPECT_EQ(WASAPI_RENDER_WRITTEN, wasapi_render_write(&render, &block, &info, &frames, &peak, &failure));
	}
	EXPECT_EQ(render.queue_bound, 0u);
}

// The first block after opening goes in behind the lead of silence, and only the first: a
// later block that finds the queue drained is written as it is and reported as having met
// an empty queue (the endpoint ran dry before it).
TEST_F(WasapiRender, TheFirstBlockFollowsTheLeadAndAnEmptiedQueueIsReported)
{
	struct wasapi_render_failure failure = {};
	const std::string cable = endpoint_id_by_name(cable_name);
	ASSERT_TRUE(wasapi_render_open(&render, cable.c_str(), &engine_format, &failure)) << failure.step;
	SineBlocks sine(48000, 2, 1000.0, 0.5);
	struct wasapi_render_block_info info = {1.0f, false, false, 0, 0, false};
	info.queue_margin_ms = 90;
	info.lead_ms = 30;
	const uint32_t lead = 30 * 48;
	uint32_t frames = 0;
	float peak = 0.0f;
	auto queued = [&] {
		UINT32 padding = 0;
		EXPECT_TRUE(SUCCEEDED(render.client->GetCurrentPadding(&padding)));
		return padding;
	};

	struct audio_data block = sine.next(480, os_gettime_ns());
	ASSERT_EQ(WASAPI_RENDER_WRITTEN, wasapi_render_write(&render, &block, &info, &frames, &peak, &failure));
	EXPECT_FALSE(render.last_write_dry);
	EXPECT_EQ(render.last_padding, lead) << "the lead counts as queued ahead of the first block";

	block = sine.next(480, os_gettime_ns());
	ASSERT_EQ(WASAPI_RENDER_WRITTEN, wasapi_render_write(&render, &block, &info, &frames, &peak, &failure));
	EXPECT_FALSE(render.last_write_dry);
	EXPECT_LE(queued(), lead + 2 * 480) << "a second lead was written";

	for (int i = 0; i < 400 && queued() > 0; i++)
		Sleep(5);
	ASSERT_EQ(queued(), 0u) << "the endpoint did not drain";
	block = sine.next(480, os_gettime_ns());
	ASSERT_EQ(WASAPI_RENDER_WRITTEN, wasapi_render_write(&render, &block, &info, &frames, &peak, &failure));
	EXPECT_TRUE(render.last_write_dry);
	EXPECT_LE(queued(), 480u) << "the lead was written again into a drained queue";
}

TEST(WasapiFormat, OnlyThirtyTwoBitFloatSamplesAreAccepted)
{
	WAVEFORMATEXTENSIBLE ext = {};
	ext.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
	ext.Format.cbSize = 22;
	ext.Format.nChannels = 2;
	ext.Format.wBitsPerSample = 32;
	ext.Samples.wValidBitsPerSample = 32;
	ext.dwChannelMask = 3;
	const GUID float_subtype = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
	const GUID pcm_subtype = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

	ext.SubFormat = float_subtype;
	EXPECT_TRUE(wasapi_format_is_float32(&ext.Format));
	ext.SubFormat = pcm_subtype;
	EXPECT_FALSE(wasapi_format_is_float32(&ext.Format));
	ext.Format.wBitsPerSample = 16;
	ext.Samples.wValidBitsPerSample = 16;
	EXPECT_FALSE(wasapi_format_is_float32(&ext.Format));

	WAVEFORMATEX plain = {};
	plain.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
	plain.wBitsPerSample = 32;
	EXPECT_TRUE(wasapi_format_is_float32(&plain));
	plain.wFormatTag = WAVE_FORMAT_PCM;
	EXPECT_FALSE(wasapi_format_is_float32(&plain));
	plain.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
	plain.wBitsPerSample = 64;
	EXPECT_FALSE(wasapi_format_is_float32(&plain));
	EXPECT_FALSE(wasapi_format_is_float32(nullptr));
}

TEST(WasapiFormat, SpeakerLayoutFromChannelMask)
{
	const struct {
		uint32_t mask;
		uint32_t channels;
		enum kiv_speaker_layout layout;
	} cases[] = {
		{0x0B, 3, SPEAKERS_2POINT1},  {0x107, 4, SPEAKERS_4POINT0}, {0x10F, 5, SPEAKERS_4POINT1},
		{0x3F, 6, SPEAKERS_5POINT1},  {0xFF, 8, SPEAKERS_7POINT1},  {0x3, 2, SPEAKERS_STEREO},
		{0x4, 1, SPEAKERS_MONO},      {0x33, 4, SPEAKERS_4POINT0},  {0, 6, SPEAKERS_5POINT1},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.layout, speaker_layout_from_mask(c.mask, c.channels)) << std::hex << c.mask;
}

TEST(WasapiCopy, VolumeNearOneLeavesSamplesUntouched)
{
	float src[7] = {0.5f, -0.75f, 0.1f, 0.2f, -0.3f, 0.4f, -0.9f};
	float dst[7];
	EXPECT_FLOAT_EQ(0.9f, wasapi_render_copy_scaled(dst, src, 7, 1.00005f, true));
	EXPECT_EQ(0, memcmp(src, dst, sizeof(src)));
	EXPECT_FLOAT_EQ(0.45f, wasapi_render_copy_scaled(dst, src, 7, 0.5f, true));
	for (int i = 0; i < 7; i++)
		EXPECT_FLOAT_EQ(src[i] * 0.5f, dst[i]);
	EXPECT_EQ(0.0f, wasapi_render_copy_scaled(dst, src, 7, 0.5f, false));
}

// The sync queue on its own: one channel at 1000 Hz, so one frame is 1 ms.
class SyncQueue : public ::testing::Test {
protected:
	void SetUp() override
	{
		render.device_rate = 1000;
		render.device_channels = 1;
	}
	void TearDown() override { wasapi_render_release(&render); }

	// Queues a block of frames whose samples all read value; returns the frames handed out.
	uint32_t push(float value, uint32_t frames, uint64_t ts, uint64_t video_ts, uint64_t now,
		      float *first_out = nullptr)
	{
		std::vector<float> samples(frames, value);
		uint32_t out = 0;
		const float *played = wasapi_render_sync(&render, samples.data(), frames, ts, 0, video_ts, 0, now, &out);
		if (!played)
			return 0;
		if (first_out)
			*first_out = played[0];
		return out;
	}

	struct wasapi_render render = {};
	const uint64_t s = 1000000000ULL;
	const uint64_t ms = 1000000ULL;
};

TEST_F(SyncQueue, AudioAheadOfVideoWaits)
{
	const uint64_t video = 100 * s;
	EXPECT_EQ(0u, push(1.0f, 10, video + 100 * ms, video, 10 * s));
	EXPECT_EQ(12 + 10 * sizeof(float), render.sync_queue.size) << "the entry stays queued";
}

TEST_F(SyncQueue, LateAudioIsPlayedWhenItIsTheOnlyEntry)
{
	const uint64_t video = 100 * s;
	EXPECT_EQ(10u, push(1.0f, 10, video - 100 * ms, video, 10 * s));
}

TEST_F(SyncQueue, LateAudioIsDroppedWhileNewerEntriesExist)
{
	const uint64_t video = 100 * s;
	// An early entry waits; then the video moves on and leaves it 200 ms late behind a newer one.
	EXPECT_EQ(0u, push(1.0f, 10, video + 100 * ms, video, 10 * s));
	float first = 0.0f;
	EXPECT_EQ(5u, push(2.0f, 5, video + 300 * ms, video + 300 * ms, 10 * s, &first));
	EXPECT_FLOAT_EQ(2.0f, first);
	EXPECT_EQ(0u, render.sync_queue.size);
}

TEST_F(SyncQueue, AudioFarFromVideoPassesUnsynchronised)
{
	const uint64_t video = 100 * s;
	float first = 0.0f;
	EXPECT_EQ(10u, push(1.0f, 10, video + 6 * s, video, 10 * s, &first));
	EXPECT_EQ(10u, push(2.0f, 10, video - 6 * s, video, 10 * s, &first));
	EXPECT_EQ(10u, push(3.0f, 10, video + 100 * ms, 0, 10 * s, &first)) << "no video shown yet";
}

TEST_F(SyncQueue, PauseOfMoreThanASecondEmptiesTheQueue)
{
	const uint64_t video = 100 * s;
	EXPECT_EQ(0u, push(1.0f, 10, video + 100 * ms, video, 10 * s));
	EXPECT_EQ(0u, push(2.0f, 10, video + 100 * ms, video + 1, 10 * s + 900 * ms));
	EXPECT_EQ(2u * (12 + 10 * sizeof(float)), render.sync_queue.size);
	EXPECT_EQ(0u, push(3.0f, 10, video + 100 * ms, video + 2, 12 * s));
	EXPECT_EQ(12 + 10 * sizeof(float), render.sync_queue.size) << "stale entries dropped first";
}

TEST_F(SyncQueue, StalledVideoReleasesAudio)
{
	const uint64_t video = 100 * s;
	// The reference is taken on the first block; each later block with the same video time
	// adds its duration to the stall, and past 100 ms the queue stops waiting for video.
	EXPECT_EQ(0u, push(1.0f, 60, video + 100 * ms, video, 10 * s));
	EXPECT_EQ(0u, push(1.0f, 60, video + 160 * ms, video, 10 * s));
	EXPECT_EQ(60u, push(1.0f, 60, video + 220 * ms, video, 10 * s));
}
