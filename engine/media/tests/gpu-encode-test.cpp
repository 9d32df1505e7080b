// GPU encoding on the recording back end (libkiv-test-hosted, built to take the engine's
// functions from this program, which links the engine's objects): its textures live in memory and its
// keyed mutexes always answer, which Wine's Direct3D 11 cannot (no shared handles, no keyed
// mutex). The pool, the queues, the keys and the counts run for real: through the engine's
// render loop, and on a mix of the test's own where the test plays the render loop.

#include <gtest/gtest.h>

#include <windows.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "foundation/mutex-guard.h"
#include "foundation/os-time.h"
#include "graphics/graphics.h"
#include "media/encoder-internal.h"
#include "objects/kiv-video-internal.h"
#include "objects/tests/engine-fixture.h"
#include "video-reset.h"

namespace {

// One call of the type's encode_texture2.
struct texture_call {
	uint32_t handle;
	gs_texture_t *texture;
	int64_t pts;
	uint64_t lock_key;
	uint64_t next_key; /* as the engine handed it in */
	std::string encoder;
};

struct texture_log {
	std::mutex mutex;
	std::condition_variable changed;
	std::vector<texture_call> calls;
	/* frame times the consumers saw, per encoder name */
	std::map<std::string, std::vector<uint64_t>> frame_times;
	bool fail = false;
	int raw_frames = 0;

	bool wait(const std::function<bool()> &pred)
	{
		std::unique_lock<std::mutex> lock(mutex);
		return changed.wait_for(lock, std::chrono::seconds(30), pred);
	}
	size_t calls_of(const std::string &encoder)
	{
		size_t n = 0;
		for (const auto &c : calls)
			n += c.encoder == encoder;
		return n;
	}
	std::vector<texture_call> snapshot()
	{
		std::lock_guard<std::mutex> lock(mutex);
		return calls;
	}
};

texture_log *textures;

struct texture_encoder {
	kiv_encoder_t *encoder;
	uint8_t byte = 0x65;
};

const char *texture_name(void *)
{
	return "Test texture encoder";
}
void *texture_create(kiv_data_t *, kiv_encoder_t *encoder)
{
	return new texture_encoder{encoder};
}
void texture_destroy(void *data)
{
	delete (texture_encoder *)data;
}
bool texture_encode(void *data, struct encoder_texture *texture, int64_t pts, uint64_t lock_key, uint64_t *next_key,
		    struct encoder_packet *packet, bool *received)
{
	texture_encoder *self = (texture_encoder *)data;
	/* as a real encoder does: take the texture with the key it was released with, give it
	 * on with the next one */
	gs_texture_acquire_sync(texture->tex[0], lock_key, 0);
	gs_texture_release_sync(texture->tex[0], *next_key);
	std::lock_guard<std::mutex> lock(textures->mutex);
	textures->calls.push_back(
		{texture->handle, texture->tex[0], pts, lock_key, *next_key, kiv_encoder_get_name(self->encoder)});
	textures->changed.notify_all();
	if (textures->fail)
		return false;
	packet->data = &self->byte;
	packet->size = 1;
	packet->pts = packet->dts = pts;
	packet->type = KIV_ENCODER_VIDEO;
	packet->keyframe = true;
	*received = true;
	return true;
}

/* A type that also takes raw frames: it counts them. */
bool raw_encode(void *data, struct encoder_frame *, struct encoder_packet *, bool *received)
{
	std::lock_guard<std::mutex> lock(textures->mutex);
	textures->raw_frames++;
	textures->changed.notify_all();
	*received = false;
	return true;
}

void register_texture_encoder(const char *id = "test_texture_encoder", bool takes_raw = false)
{
	struct kiv_encoder_info info = {};
	info.encode = takes_raw ? raw_encode : nullptr;
	info.id = id;
	info.type = KIV_ENCODER_VIDEO;
	info.codec = "h264";
	info.get_name = texture_name;
	info.create = texture_create;
	info.destroy = texture_destroy;
	info.encode_texture2 = texture_encode;
	info.caps = KIV_ENCODER_CAP_PASS_TEXTURE;
	kiv_register_encoder(&info);
}

/* Takes raw frames and makes a packet of each, so that its frame times reach the consumer. */
bool raw_packet_encode(void *data, struct encoder_frame *frame, struct encoder_packet *packet, bool *received)
{
	texture_encoder *self = (texture_encoder *)data;
	packet->data = &self->byte;
	packet->size = 1;
	packet->pts = packet->dts = frame->pts;
	packet->type = KIV_ENCODER_VIDEO;
	packet->keyframe = true;
	*received = true;
	return true;
}

/* Types that take raw frames only: one counts them, one makes packets. */
void register_raw_encoder(const char *id = "test_raw_encoder", bool packets = false)
{
	struct kiv_encoder_info info = {};
	info.encode = packets ? raw_packet_encode : raw_encode;
	info.id = id;
	info.type = KIV_ENCODER_VIDEO;
	info.codec = "h264";
	info.get_name = texture_name;
	info.create = texture_create;
	info.destroy = texture_destroy;
	kiv_register_encoder(&info);
}

size_t mix_count()
{
	mutex_guard lock(&kiv->video.mixes_mutex);
	return kiv->video.mixes.num;
}

void on_packet(void *param, struct encoder_packet *packet, struct encoder_packet_time *time)
{
	std::lock_guard<std::mutex> lock(textures->mutex);
	textures->frame_times[kiv_encoder_get_name(packet->encoder)].push_back(time ? time->frame_time : 0);
	textures->changed.notify_all();
}

struct video_case {
	const char *name;
	enum video_format format;
};

class GpuEncodeTest : public EngineTest, public ::testing::WithParamInterface<video_case> {
protected:
	void SetUp() override
	{
		/* the engine finds the back end and its effect files from the run tree */
		wchar_t exe[MAX_PATH];
		GetModuleFileNameW(nullptr, exe, MAX_PATH);
		*wcsrchr(exe, L'\\') = 0;
		SetCurrentDirectoryW(exe);
		EngineTest::SetUp();
		textures = &record;
		register_texture_encoder();
		register_texture_encoder("test_texture_or_raw", true);
		register_raw_encoder();
		register_raw_encoder("test_raw_packets", true);
		struct kiv_video_info ovi = controller_video_settings(64, 36, graphics_module());
		ovi.output_format = GetParam().format;
		const int reset = kiv_reset_video(&ovi);
		if (reset != KIV_VIDEO_SUCCESS)
			for (const auto &line : log.snapshot())
				printf("%s\n", line.second.c_str());
		ASSERT_EQ(reset, KIV_VIDEO_SUCCESS);
		mix = kiv_video_mix_from_output(kiv_get_video());
		ASSERT_NE(mix, nullptr);
	}
	void TearDown() override
	{
		for (kiv_encoder_t *encoder : encoders)
			kiv_encoder_release(encoder);
		EngineTest::TearDown();
		textures = nullptr;
	}

	virtual const char *graphics_module() const { return "libkiv-test-hosted"; }

	kiv_encoder_t *texture_encoder(const char *name, uint32_t divisor = 1, const char *id = "test_texture_encoder")
	{
		kiv_encoder_t *encoder = kiv_video_encoder_create(id, name, nullptr, nullptr);
		kiv_encoder_set_video(encoder, kiv_get_video());
		kiv_encoder_set_frame_rate_divisor(encoder, divisor);
		EXPECT_TRUE(kiv_encoder_initialize_internal(encoder));
		encoders.push_back(encoder);
		return encoder;
	}

	texture_log record;
	struct kiv_video_mix *mix = nullptr;
	std::vector<kiv_encoder_t *> encoders;
};

// Two texture encoders on the engine's own mix, divisors 1 and 2: the render loop queues
// every frame, the first encoder takes every one, the second every other; each takes the
// texture with the key it was last released with, and the key returns to 0 (back to the
// render loop) only when both took the frame.
TEST_P(GpuEncodeTest, TheRenderLoopFeedsTextureEncodersOneFrameBehind)
{
	EXPECT_TRUE(kiv_encoder_video_tex_active(nullptr, VIDEO_FORMAT_NV12) == false);
	kiv_encoder_t *every = texture_encoder("every");
	kiv_encoder_t *other = texture_encoder("other", 2);
	EXPECT_TRUE(kiv_encoder_video_tex_active(every, GetParam().format));
	EXPECT_FALSE(kiv_encoder_video_tex_active(every, VIDEO_FORMAT_I420));

	kiv_encoder_start(every, on_packet, nullptr);
	kiv_encoder_start(other, on_packet, nullptr);
	ASSERT_TRUE(kiv_encoder_active(every));
	ASSERT_TRUE(every->gpu_encoding) << "frames come as textures, not through the video output";
	{
		mutex_guard lock(&mix->gpu_encoder_mutex);
		EXPECT_EQ(mix->gpu_encoders.num, 2u);
		EXPECT_EQ(mix->gpu_encoder_avail_queue.size + mix->gpu_encoder_queue.size,
			  10 * sizeof(struct gpu_texture_frame))
			<< "a pool of ten pairs";
	}
	ASSERT_TRUE(record.wait([&] { return record.calls_of("every") >= 12; }));
	kiv_encoder_stop(other, on_packet, nullptr);
	kiv_encoder_stop(every, on_packet, nullptr);
	EXPECT_FALSE(kiv_encoder_active(every));
	EXPECT_EQ(mix->gpu_encode_semaphore, nullptr) << "the last stop tore the pool down";
	EXPECT_FALSE(mix->gpu_encode_thread_initialized);

	const auto calls = record.snapshot();
	int64_t every_pts = 0, other_pts = 0;
	for (size_t i = 0; i < calls.size(); i++) {
		const texture_call &c = calls[i];
		EXPECT_NE(c.handle, GS_INVALID_HANDLE);
		if (c.encoder == "every") {
			EXPECT_EQ(c.pts, every_pts++) << i;
			/* the first of two holders gives it on with one more, never back to the loop */
			EXPECT_EQ(c.next_key, c.lock_key + 1) << i;
			EXPECT_GE(c.lock_key, 1u) << "the render loop released it with an increased key, " << i;
		} else {
			EXPECT_EQ(c.pts, other_pts) << i;
			other_pts += 2;
			ASSERT_GT(i, 0u);
			EXPECT_EQ(calls[i - 1].encoder, "every") << "the same frame, in list order";
			EXPECT_EQ(c.lock_key, calls[i - 1].next_key) << i;
			EXPECT_EQ(c.next_key, 0u) << "both took the frame: back to the render loop";
		}
	}
	EXPECT_NEAR((double)(other_pts / 2), (double)(every_pts + 1) / 2, 1.0) << "the second took every other frame";

	const auto times = record.frame_times["every"];
	ASSERT_GE(times.size(), 12u);
	const uint64_t interval = video_output_get_frame_time(kiv_get_video());
	for (size_t i = 1; i < times.size(); i++) {
		ASSERT_GT(times[i], times[i - 1]) << i;
		EXPECT_EQ((times[i] - times[i - 1]) % interval, 0u) << "whole frame intervals apart, " << i;
	}
}

// A group of a texture encoder and a raw one: the texture path runs a frame behind the raw
// path, yet both begin on the frame the render loop fixed once both had started, with the
// same start time, and neither is left waiting.
TEST_P(GpuEncodeTest, AGroupOfTextureAndRawEncodersStartsOnOneFrame)
{
	kiv_encoder_t *texture = texture_encoder("texture");
	kiv_encoder_t *raw = texture_encoder("raw", 1, "test_raw_packets");
	kiv_encoder_group_t *group = kiv_encoder_group_create();
	ASSERT_TRUE(kiv_encoder_set_group(texture, group));
	ASSERT_TRUE(kiv_encoder_set_group(raw, group));

	kiv_encoder_start(raw, on_packet, nullptr);
	/* the first to start waits for the other, however many frames pass meanwhile */
	const uint32_t frames = video_output_get_total_frames(kiv_get_video());
	const uint64_t end = os_gettime_ns() + 30000000000ULL;
	while (video_output_get_total_frames(kiv_get_video()) < frames + 3 && os_gettime_ns() < end)
		os_sleep_ms(10);
	ASSERT_GE(video_output_get_total_frames(kiv_get_video()), frames + 3);
	kiv_encoder_start(texture, on_packet, nullptr);
	ASSERT_TRUE(texture->gpu_encoding);
	ASSERT_FALSE(raw->gpu_encoding);
	const bool both = record.wait([&] {
		return record.frame_times["texture"].size() >= 3 && record.frame_times["raw"].size() >= 3;
	});
	uint64_t group_start;
	{
		mutex_guard lock(&group->mutex);
		group_start = group->start_timestamp;
	}
	const uint64_t texture_start = texture->start_ts, raw_start = raw->start_ts;
	kiv_encoder_stop(texture, on_packet, nullptr);
	kiv_encoder_stop(raw, on_packet, nullptr);
	kiv_encoder_group_destroy(group);

	ASSERT_TRUE(both) << "texture packets " << record.frame_times["texture"].size() << ", raw packets "
			  << record.frame_times["raw"].size();
	EXPECT_NE(group_start, 0u);
	EXPECT_EQ(texture_start, group_start);
	EXPECT_EQ(raw_start, group_start);
	EXPECT_EQ(record.frame_times["texture"].front(), group_start) << "the first texture frame is the group's";
	EXPECT_EQ(record.frame_times["raw"].front(), group_start) << "the first raw frame is the group's";
}

// GPU rescaling: encoders that ask for another size draw from a mix of that size made beside
// the main one and shared by every encoder asking the same; each stop or release gives its
// share back, and the last one lets the mix go.
TEST_P(GpuEncodeTest, RescaledEncodersShareAMixOfTheirSize)
{
	const size_t before = mix_count();
	auto rescaled = [&](const char *name, uint32_t width, uint32_t height) {
		kiv_encoder_t *encoder = kiv_video_encoder_create("test_raw_encoder", name, nullptr, nullptr);
		kiv_encoder_set_video(encoder, kiv_get_video());
		kiv_encoder_set_scaled_size(encoder, width, height);
		EXPECT_TRUE(kiv_encoder_set_gpu_scale_type(encoder, KIV_SCALE_BILINEAR));
		EXPECT_TRUE(kiv_encoder_initialize_internal(encoder));
		return encoder;
	};
	kiv_encoder_t *a = rescaled("a", 32, 18);
	kiv_encoder_t *b = rescaled("b", 32, 18);
	kiv_encoder_t *c = rescaled("c", 16, 8);
	video_t *shared = (video_t *)a->media;
	ASSERT_NE(shared, kiv_get_video());
	EXPECT_EQ(b->media, shared) << "the same size shares one mix";
	EXPECT_NE(c->media, shared);
	EXPECT_EQ(mix_count(), before + 2);
	EXPECT_EQ(video_output_get_width(shared), 32u);
	EXPECT_EQ(video_output_get_height(shared), 18u);
	EXPECT_EQ(video_output_get_format(shared), GetParam().format);
	struct kiv_video_mix *made = kiv_video_mix_from_output(shared);
	ASSERT_NE(made, nullptr);
	EXPECT_TRUE(made->encoder_only_mix);
	EXPECT_EQ(made->encoder_refs, 2);
	EXPECT_EQ(made->ovi.scale_type, KIV_SCALE_BILINEAR);

	// Frames come from the rescaled mix while the encoder runs.
	kiv_encoder_start(a, on_packet, nullptr);
	ASSERT_TRUE(record.wait([&] { return record.raw_frames >= 3; }));
	kiv_encoder_stop(a, on_packet, nullptr);
	EXPECT_EQ(a->media, kiv_get_video()) << "a stop returns the encoder to its own video";
	EXPECT_EQ(made->encoder_refs, 1);
	EXPECT_NE(made->view, nullptr) << "still held by the second encoder";

	// A release without a stop gives the share back too; the graphics thread then lets the
	// mixes without a holder go.
	kiv_encoder_release(b);
	kiv_encoder_release(c);
	kiv_encoder_release(a);
	const uint64_t end = os_gettime_ns() + 30000000000ULL;
	while (mix_count() != before && os_gettime_ns() < end)
		os_sleep_ms(10);
	EXPECT_EQ(mix_count(), before);
}

// The test plays the render loop on a mix of its own. A frame that stands for three
// intervals while nothing waits is queued once and encoded three times, one interval apart,
// two of them counted as skipped; the next frame follows on.
TEST_P(GpuEncodeTest, ALaggedFrameIsEncodedOncePerInterval)
{
	const enum video_format format = GetParam().format;
	struct video_output_info info = {"own mix", format, 30, 1, 64, 36, 6, VIDEO_CS_709, VIDEO_RANGE_PARTIAL};
	video_t *video = nullptr;
	ASSERT_EQ(video_output_open(&video, &info), VIDEO_OUTPUT_SUCCESS);
	struct kiv_video_mix own = {};
	own.video = video;
	own.texture_converted = true;
	pthread_mutex_init(&own.gpu_encoder_mutex, nullptr);
	kiv_enter_graphics();
	const uint32_t flags = GS_TEX_RENDER_TARGET | GS_TEX_SHARED_ALT;
	ASSERT_TRUE(format == VIDEO_FORMAT_P010
			    ? gs_texture_create_p010(&own.convert_textures_encode[0], &own.convert_textures_encode[1], 64,
						     36, flags)
			    : gs_texture_create_nv12(&own.convert_textures_encode[0], &own.convert_textures_encode[1], 64,
						     36, flags));
	ASSERT_TRUE(kiv_gpu_encode_setup(&own));
	kiv_leave_graphics();

	kiv_encoder_t *encoder = texture_encoder("lagged");
	encoder->callbacks.push_back({false, on_packet, nullptr});
	da_push_back(own.gpu_encoders, &encoder);

	const uint64_t interval = video_output_get_frame_time(video);
	const uint64_t t0 = 1000 * interval;
	auto render = [&](uint64_t timestamp, int count) {
		struct frame_tick_info tick = {timestamp, count};
		deque_push_back(&own.vframe_info_buffer_gpu, &tick, sizeof(tick));
		kiv_enter_graphics();
		output_gpu_encoders(&own, false);
		kiv_leave_graphics();
	};
	render(t0, 3);
	render(t0 + 3 * interval, 1);
	render(t0 + 4 * interval, 1); /* the thread works one frame behind: this lets the second out */

	ASSERT_TRUE(record.wait([&] { return record.frame_times["lagged"].size() >= 4; }));
	EXPECT_EQ(record.frame_times["lagged"],
		  (std::vector<uint64_t>{t0, t0 + interval, t0 + 2 * interval, t0 + 3 * interval}));
	EXPECT_EQ(video_output_get_skipped_frames(video), 2u);
	const auto calls = record.snapshot();
	ASSERT_GE(calls.size(), 4u);
	/* keys: the render loop released each new pair with 1, the only encoder gave it back with
	 * 0, and a repeat is taken with the key it was last given back with */
	const uint64_t keys[4][2] = {{1, 0}, {0, 0}, {0, 0}, {1, 0}};
	for (int i = 0; i < 4; i++) {
		EXPECT_EQ(calls[i].handle, i < 3 ? calls[0].handle : calls[3].handle) << i;
		EXPECT_EQ(calls[i].lock_key, keys[i][0]) << i;
		EXPECT_EQ(calls[i].next_key, keys[i][1]) << i;
	}
	EXPECT_NE(calls[3].handle, calls[0].handle) << "the next frame came in another pair";

	/* Torn down while its thread still runs, the pool stays: the thread waits on its
	 * semaphore and reads its queues. */
	kiv_enter_graphics();
	{
		mutex_guard lock(&own.gpu_encoder_mutex);
		kiv_gpu_encode_teardown(&own);
	}
	kiv_leave_graphics();
	EXPECT_TRUE(own.gpu_encode_thread_initialized);
	EXPECT_NE(own.gpu_encode_semaphore, nullptr);
	EXPECT_NE(own.gpu_encode_inactive, nullptr);
	EXPECT_TRUE(log.contains(LOG_ERROR, "kiv_gpu_encode_teardown: the GPU encoding thread still runs"));

	kiv_gpu_encode_stop_thread(&own);
	EXPECT_FALSE(own.gpu_encode_thread_initialized);
	kiv_enter_graphics();
	{
		mutex_guard lock(&own.gpu_encoder_mutex);
		kiv_gpu_encode_teardown(&own);
	}
	gs_texture_destroy(own.convert_textures_encode[0]);
	gs_texture_destroy(own.convert_textures_encode[1]);
	kiv_leave_graphics();
	EXPECT_EQ(own.gpu_encoder_avail_queue.size, 0u);
	da_free(own.gpu_encoders);
	deque_free(&own.vframe_info_buffer_gpu);
	pthread_mutex_destroy(&own.gpu_encoder_mutex);
	encoder->callbacks.clear();
	video_output_close(video);
}

INSTANTIATE_TEST_SUITE_P(Formats, GpuEncodeTest,
			 ::testing::Values(video_case{"nv12", VIDEO_FORMAT_NV12}, video_case{"p010", VIDEO_FORMAT_P010}),
			 [](const auto &info) { return std::string(info.param.name); });

// A device without shared NV12 textures (Wine's Direct3D 11 has none): the mix has no texture
// path, so an encoder that takes only textures refuses to start instead of being handed raw
// frames it has no encode for, and one that takes both gets raw frames.
class GpuEncodeWithoutTexturePath : public GpuEncodeTest {
protected:
	const char *graphics_module() const override { return "libkiv-test-hosted-no-optional"; }
};

TEST_P(GpuEncodeWithoutTexturePath, TextureOnlyEncodersRefuseAndOthersTakeRawFrames)
{
	kiv_encoder_t *only = texture_encoder("texture only");
	EXPECT_FALSE(kiv_encoder_video_tex_active(only, GetParam().format));
	kiv_encoder_start(only, on_packet, nullptr);
	EXPECT_FALSE(kiv_encoder_active(only));
	EXPECT_TRUE(only->callbacks.empty()) << "the consumer is not kept";
	EXPECT_TRUE(log.contains(
		LOG_ERROR, "encoder 'texture only': its video has no GPU texture path and the type takes only textures"));

	kiv_encoder_t *both = texture_encoder("both", 1, "test_texture_or_raw");
	kiv_encoder_start(both, on_packet, nullptr);
	ASSERT_TRUE(kiv_encoder_active(both));
	EXPECT_FALSE(both->gpu_encoding);
	EXPECT_TRUE(record.wait([&] { return record.raw_frames >= 3; })) << "raw frames from the video output";
	kiv_encoder_stop(both, on_packet, nullptr);
	EXPECT_TRUE(record.snapshot().empty()) << "no texture call";
	EXPECT_EQ(mix->gpu_encode_semaphore, nullptr) << "no pool was made";
}

INSTANTIATE_TEST_SUITE_P(Formats, GpuEncodeWithoutTexturePath, ::testing::Values(video_case{"nv12", VIDEO_FORMAT_NV12}),
			 [](const auto &info) { return std::string(info.param.name); });

} // namespace
