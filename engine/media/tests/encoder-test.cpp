// Encoder objects with encoder types of the test's own: creation, defaults, kinds, scaling,
// frame-rate division, regions of interest, groups and rerouting.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "foundation/mutex-guard.h"
#include "media/audio-io.h"
#include "media/caption-track.h"
#include "media/encoder-internal.h"
#include "media/tests/output-test-types.h"
#include "objects/tests/engine-fixture.h"
#include "wait-until.h"

namespace {

struct test_encoder_log {
	int creates = 0;
	int destroys = 0;
	int updates = 0;
	/* what the next create does: empty = succeed, else reroute to this id */
	std::string reroute_to;
	// Stays null when the reroute was refused.
	void *reroute_result = nullptr;
	// Limits the reroute to one attempt. The target type shares test_create, which without this
	// flag would reroute again from inside the nested call.
	bool reroute_tried = false;
};

// The type callbacks receive no fixture, so they reach the current test's record through this
// pointer; it must be set before an encoder is initialised.
test_encoder_log *encoder_log;

struct test_encoder {
	std::string type;
};

const char *test_name(void *type_data)
{
	return (const char *)type_data;
}

// Counts the call, then either builds a test_encoder or passes the work to another type. In a
// successful reroute the target's create runs inside this one, so creates rises by two.
void *test_create(kiv_data_t *, kiv_encoder_t *encoder)
{
	encoder_log->creates++;
	const char *type = (const char *)kiv_encoder_get_type_data(encoder);
	if (!encoder_log->reroute_to.empty() && !encoder_log->reroute_tried) {
		encoder_log->reroute_tried = true;
		encoder_log->reroute_result = kiv_encoder_create_rerouted(encoder, encoder_log->reroute_to.c_str());
		// A refused reroute returns null here, which the engine sees as a failed create.
		return encoder_log->reroute_result;
	}
	return new test_encoder{type};
}

void test_destroy(void *data)
{
	encoder_log->destroys++;
	delete (test_encoder *)data;
}

// Reports success but leaves both the packet and the received flag alone; the tests that use this
// callback never push frames.
bool test_encode(void *, struct encoder_frame *, struct encoder_packet *, bool *)
{
	return true;
}

size_t test_frame_size(void *)
{
	return 1024;
}

// The tests read this 2500 back both from a new encoder's settings and from the type's defaults.
void test_defaults(kiv_data_t *settings)
{
	kiv_data_set_default_int(settings, "bitrate", 2500);
}

bool test_update(void *, kiv_data_t *)
{
	encoder_log->updates++;
	return true;
}

// The registered types share one set of callbacks and differ only in id, kind, codec and
// capabilities. The id is kept as type data, so callers pass string literals.
void register_type(const char *id, enum kiv_encoder_type type, const char *codec, uint32_t caps = 0)
{
	struct kiv_encoder_info info = {};
	info.id = id;
	info.type = type;
	info.codec = codec;
	info.get_name = test_name;
	info.create = test_create;
	info.destroy = test_destroy;
	info.encode = test_encode;
	info.get_frame_size = test_frame_size;
	info.get_defaults = test_defaults;
	info.update = test_update;
	info.type_data = (void *)id;
	info.caps = caps;
	kiv_register_encoder(&info);
}

class EncoderTest : public EngineTest {
protected:
	void SetUp() override
	{
		EngineTest::SetUp();
		encoder_log = &record;
		register_type("test_h264", KIV_ENCODER_VIDEO, "h264", KIV_ENCODER_CAP_ROI);
		// The codec differs from that of test_h264 only in letter case; the reroute test relies on
		// the two counting as the same codec.
		register_type("test_h264_other", KIV_ENCODER_VIDEO, "H264");
		register_type("test_hevc", KIV_ENCODER_VIDEO, "hevc");
		register_type("test_aac", KIV_ENCODER_AUDIO, "aac");
		register_type("test_aac_old", KIV_ENCODER_AUDIO, "aac", KIV_ENCODER_CAP_DEPRECATED);

		/* a mix that never has audio: only its format matters here */
		struct audio_output_info info = {"test audio", 48000, AUDIO_FORMAT_FLOAT_PLANAR, SPEAKERS_STEREO,
						 [](void *, uint64_t, uint64_t, uint64_t *, uint32_t,
						    struct audio_output_data *) { return false; },
						 nullptr};
		ASSERT_EQ(audio_output_open(&audio, &info), 0);
	}
	// Encoders go first, since they may still refer to the audio output, and the engine goes after
	// both. The record pointer is cleared last because test_destroy writes through it.
	void TearDown() override
	{
		for (kiv_encoder_t *encoder : encoders)
			kiv_encoder_release(encoder);
		audio_output_close(audio);
		EngineTest::TearDown();
		encoder_log = nullptr;
	}

	// The fixture keeps the reference and releases it in TearDown, so a test must not release the
	// result unless it also removes it from encoders. A failed creation returns null and is not
	// stored.
	kiv_encoder_t *video_encoder(const char *id = "test_h264", const char *name = "video")
	{
		kiv_encoder_t *encoder = kiv_video_encoder_create(id, name, nullptr, nullptr);
		if (encoder)
			encoders.push_back(encoder);
		return encoder;
	}
	kiv_encoder_t *audio_encoder(const char *id = "test_aac", const char *name = "audio")
	{
		// The 2 is the mixer index, which the initialisation test reads back.
		kiv_encoder_t *encoder = kiv_audio_encoder_create(id, name, nullptr, 2, nullptr);
		if (encoder)
			encoders.push_back(encoder);
		return encoder;
	}

	test_encoder_log record;
	output_test::driven_video video; /* 64x36 at 30/1 */
	audio_t *audio = nullptr;
	// Holds one reference per entry, in order of creation.
	std::vector<kiv_encoder_t *> encoders;
};

TEST_F(EncoderTest, CreationChecksIdsAndKinds)
{
	// Each of these four calls must fail: an id of the other kind, in both directions, then a
	// missing id and a missing name.
	EXPECT_EQ(kiv_video_encoder_create("test_aac", "wrong kind", nullptr, nullptr), nullptr);
	EXPECT_EQ(kiv_audio_encoder_create("test_h264", "wrong kind", nullptr, 0, nullptr), nullptr);
	EXPECT_EQ(kiv_video_encoder_create(nullptr, "no id", nullptr, nullptr), nullptr);
	EXPECT_EQ(kiv_video_encoder_create("test_h264", nullptr, nullptr, nullptr), nullptr);
	EXPECT_EQ(record.creates, 0) << "the type's create waits for initialisation";

	kiv_encoder_t *encoder = video_encoder();
	ASSERT_NE(encoder, nullptr);
	EXPECT_EQ(kiv_encoder_get_type(encoder), KIV_ENCODER_VIDEO);
	EXPECT_STREQ(kiv_encoder_get_id(encoder), "test_h264");
	EXPECT_STREQ(kiv_encoder_get_codec(encoder), "h264");
	EXPECT_EQ(kiv_encoder_get_frame_rate_divisor(encoder), 1u);
	kiv_data_t *settings = kiv_encoder_get_settings(encoder);
	EXPECT_EQ(kiv_data_get_int(settings, "bitrate"), 2500);
	kiv_data_release(settings);

	kiv_data_t *defaults = kiv_encoder_defaults("test_h264");
	EXPECT_EQ(kiv_data_get_int(defaults, "bitrate"), 2500);
	kiv_data_release(defaults);
	// The display name equals the id because test_name returns the type data, which is the id.
	EXPECT_STREQ(kiv_encoder_get_display_name("test_aac"), "test_aac");
	EXPECT_STREQ(kiv_get_encoder_codec("test_hevc"), "hevc");
	EXPECT_EQ(kiv_get_encoder_caps("test_h264"), (uint32_t)KIV_ENCODER_CAP_ROI);
	EXPECT_EQ(kiv_encoder_load_state("test_h264"), KIV_MODULE_MISSING) << "no module lists a type of the test";

	// Deprecation only adds a warning; the encoder is still created.
	EXPECT_NE(audio_encoder("test_aac_old"), nullptr);
	EXPECT_TRUE(log.contains(LOG_WARNING,
				 "Encoder ID 'test_aac_old' is deprecated and may be removed in a future version."));
}

TEST_F(EncoderTest, UnregisteredIdCannotInitialise)
{
	kiv_encoder_t *encoder = video_encoder("no_such_encoder");
	// Creation succeeds even though the id is unknown: the encoder keeps the id it was asked for,
	// and the failure only surfaces at initialisation.
	ASSERT_NE(encoder, nullptr);
	EXPECT_TRUE(log.contains(LOG_ERROR, "Encoder ID 'no_such_encoder' not found"));
	EXPECT_STREQ(kiv_encoder_get_id(encoder), "no_such_encoder");
	kiv_encoder_set_video(encoder, video.video);
	EXPECT_FALSE(kiv_encoder_initialize_internal(encoder));
	// No type code ever ran, so nothing has set an error text.
	EXPECT_EQ(kiv_encoder_get_last_error(encoder), nullptr);
}

TEST_F(EncoderTest, InitialiseNeedsMediaAndCreatesOnce)
{
	kiv_encoder_t *encoder = video_encoder();
	EXPECT_FALSE(kiv_encoder_initialize_internal(encoder));
	EXPECT_TRUE(log.contains(LOG_ERROR, "kiv_encoder_initialize_internal: encoder 'video' has no media set"));

	kiv_encoder_set_video(encoder, video.video);
	ASSERT_TRUE(kiv_encoder_initialize_internal(encoder));
	// The second call succeeds without doing the work again, as the single create below shows.
	ASSERT_TRUE(kiv_encoder_initialize_internal(encoder));
	EXPECT_EQ(record.creates, 1);

	// Clearing the video counts as a change too, so it is refused once the encoder is initialised.
	kiv_encoder_set_video(encoder, nullptr);
	EXPECT_TRUE(log.contains(LOG_WARNING,
				 "encoder 'video': Cannot apply a new video_t object after the encoder has been initialized"));
	EXPECT_EQ(kiv_encoder_parent_video(encoder), video.video) << "refused setters change nothing";

	/* settings apply at once while the encoder is not active */
	kiv_data_t *settings = kiv_data_create();
	kiv_data_set_int(settings, "bitrate", 6000);
	kiv_encoder_update(encoder, settings);
	kiv_data_release(settings);
	// Exactly one update: creating and initialising the encoder must not have called the type's
	// update.
	EXPECT_EQ(record.updates, 1);

	kiv_encoder_t *aac = audio_encoder();
	kiv_encoder_set_audio(aac, audio);
	ASSERT_TRUE(kiv_encoder_initialize_internal(aac));
	EXPECT_EQ(kiv_encoder_get_frame_size(aac), 1024u);
	EXPECT_EQ(kiv_encoder_get_sample_rate(aac), 48000u);
	EXPECT_EQ(kiv_encoder_get_mixer_index(aac), 2u);
	EXPECT_EQ(aac->planes, 2u);
	// Planar float stereo has one plane per channel, and each plane holds 1024 samples of 4 bytes,
	// so 4096 bytes per plane and frame.
	EXPECT_EQ(aac->framesize_bytes, 1024u * 4);
}

struct kind_case {
	const char *operation;
	// When true, the operation is an audio one and the H.264 encoder is used; when false, it is a
	// video one and the AAC encoder is used.
	bool video_encoder; /* the wrong kind for the operation */
	std::function<void(kiv_encoder_t *)> call;
};

TEST_F(EncoderTest, WrongKindOperationsWarnAndDoNothing)
{
	kiv_encoder_t *h264 = video_encoder();
	kiv_encoder_t *aac = audio_encoder();
	const kind_case cases[] = {
		{"kiv_encoder_get_width", false, [](kiv_encoder_t *e) { EXPECT_EQ(kiv_encoder_get_width(e), 0u); }},
		{"kiv_encoder_get_height", false, [](kiv_encoder_t *e) { EXPECT_EQ(kiv_encoder_get_height(e), 0u); }},
		{"kiv_encoder_video", false, [](kiv_encoder_t *e) { EXPECT_EQ(kiv_encoder_video(e), nullptr); }},
		{"kiv_encoder_set_frame_rate_divisor", false,
		 [](kiv_encoder_t *e) { EXPECT_FALSE(kiv_encoder_set_frame_rate_divisor(e, 2)); }},
		{"kiv_encoder_audio", true, [](kiv_encoder_t *e) { EXPECT_EQ(kiv_encoder_audio(e), nullptr); }},
		{"kiv_encoder_get_frame_size", true,
		 [](kiv_encoder_t *e) { EXPECT_EQ(kiv_encoder_get_frame_size(e), 0u); }},
		{"kiv_encoder_get_sample_rate", true,
		 [](kiv_encoder_t *e) { EXPECT_EQ(kiv_encoder_get_sample_rate(e), 0u); }},
	};
	// The lambdas check the neutral return value (0, null or false), and the loop checks the
	// warning, which names both the operation and the encoder.
	for (const auto &c : cases) {
		kiv_encoder_t *encoder = c.video_encoder ? h264 : aac;
		c.call(encoder);
		const std::string expected = std::string(c.operation) + ": encoder '" + kiv_encoder_get_name(encoder) +
					     (c.video_encoder ? "' is not an audio encoder" : "' is not a video encoder");
		// Exactly one match is required, so an operation that warned twice would fail as well.
		EXPECT_EQ(log.count(LOG_WARNING, expected), 1) << expected;
	}

	// The baseline includes the warnings from the loop above, so the later comparison sees only
	// what the preferred format calls add.
	const int warnings = log.count(LOG_WARNING);
	kiv_encoder_set_preferred_video_format(aac, 2);
	EXPECT_EQ(kiv_encoder_get_preferred_video_format(aac), 0);
	EXPECT_EQ(log.count(LOG_WARNING), warnings) << "preferred formats are silently ignored for audio";

	// A null encoder also yields 0 but is logged at debug level, unlike the wrong kind, which is a
	// warning.
	EXPECT_EQ(kiv_encoder_get_width(nullptr), 0u);
	EXPECT_TRUE(log.contains(LOG_DEBUG, "kiv_encoder_get_width: Null 'encoder' parameter"));
}

TEST_F(EncoderTest, ScaledSizeEqualToTheOutputDisablesScaling)
{
	kiv_encoder_t *encoder = video_encoder();
	kiv_encoder_set_video(encoder, video.video);
	EXPECT_EQ(kiv_encoder_get_width(encoder), 64u);

	kiv_encoder_set_scaled_size(encoder, 32, 18);
	EXPECT_TRUE(kiv_encoder_scaling_enabled(encoder));
	EXPECT_EQ(kiv_encoder_get_width(encoder), 32u);
	EXPECT_EQ(kiv_encoder_get_height(encoder), 18u);

	kiv_encoder_set_scaled_size(encoder, 64, 36);
	// The video output is 64x36, so asking for that size again turns off the 32x18 scaling set
	// before instead of scaling one to one.
	EXPECT_TRUE(log.contains(LOG_WARNING, "encoder 'video': Scaled resolution matches output resolution, scaling disabled"));
	EXPECT_FALSE(kiv_encoder_scaling_enabled(encoder));
	EXPECT_EQ(kiv_encoder_get_width(encoder), 64u);
}

TEST_F(EncoderTest, FrameRateDivisorMakesADividedVideoOutput)
{
	kiv_encoder_t *encoder = video_encoder();
	kiv_encoder_set_video(encoder, video.video);
	EXPECT_EQ(kiv_encoder_video(encoder), video.video);

	// Zero is refused and must leave the earlier divisor of 1 in place.
	EXPECT_FALSE(kiv_encoder_set_frame_rate_divisor(encoder, 0));
	EXPECT_TRUE(log.contains(LOG_WARNING, "encoder 'video': Cannot set frame rate divisor to 0"));
	EXPECT_EQ(kiv_encoder_get_frame_rate_divisor(encoder), 1u);

	ASSERT_TRUE(kiv_encoder_set_frame_rate_divisor(encoder, 2));
	video_t *divided = kiv_encoder_video(encoder);
	ASSERT_NE(divided, nullptr);
	// A divisor above 1 gives the encoder a video output of its own, while the parent stays the
	// one that was set.
	EXPECT_NE(divided, video.video);
	EXPECT_EQ(kiv_encoder_parent_video(encoder), video.video);
	// Dividing the rate multiplies its denominator: 30/1 with a divisor of 2 becomes 30/2, which
	// is 15 frames per second.
	EXPECT_EQ(video_output_get_info(divided)->fps_den, 2 * video_output_get_info(video.video)->fps_den);

	// Going back to 1 drops the divided output, and the encoder reads from the parent directly
	// again.
	ASSERT_TRUE(kiv_encoder_set_frame_rate_divisor(encoder, 1));
	EXPECT_EQ(kiv_encoder_video(encoder), video.video);
}

struct roi_case {
	const char *name;
	struct kiv_encoder_roi roi;
	bool accepted;
};

TEST_F(EncoderTest, RegionsOfInterestNeedSixteenPixelsAndAPriorityInRange)
{
	kiv_encoder_t *encoder = video_encoder();
	kiv_encoder_set_video(encoder, video.video);
	// The numbers are top, bottom, left, right and priority. In the second case 16 - 0 is high
	// enough, but 25 - 10 is only 15 wide. The sixth sits exactly on both lower limits, 16 pixels
	// and -1, and must pass.
	const roi_case cases[] = {
		{"15 pixels high", {0, 15, 0, 32, 0.5f}, false},
		{"15 pixels wide", {0, 16, 10, 25, 0.5f}, false},
		{"bottom above top", {20, 4, 0, 32, 0.5f}, false},
		{"priority above 1", {0, 16, 0, 16, 1.5f}, false},
		{"priority below -1", {0, 16, 0, 16, -1.01f}, false},
		{"16 pixels", {0, 16, 0, 16, -1.0f}, true},
		{"larger", {4, 36, 8, 64, 1.0f}, true},
	};
	for (const auto &c : cases) {
		// The increment moves by one for an accepted region and stays put for a refused one, so it
		// tells whether the list has changed.
		const uint32_t before = kiv_encoder_get_roi_increment(encoder);
		EXPECT_EQ(kiv_encoder_add_roi(encoder, &c.roi), c.accepted) << c.name;
		EXPECT_EQ(kiv_encoder_get_roi_increment(encoder), before + (c.accepted ? 1 : 0)) << c.name;
	}
	EXPECT_TRUE(kiv_encoder_has_roi(encoder));

	/* newest first, scaled to the scaled size */
	kiv_encoder_set_scaled_size(encoder, 32, 18);
	std::vector<kiv_encoder_roi> seen;
	kiv_encoder_enum_roi(
		encoder, [](void *param, struct kiv_encoder_roi *roi) { ((std::vector<kiv_encoder_roi> *)param)->push_back(*roi); },
		&seen);
	// Only the two accepted regions are listed. The scale is 32 / 64, one half, and applies
	// although the regions were added before the size was set: {4, 36, 8, 64} comes back as {2,
	// 18, 4, 32}, and the older region's bottom of 16 becomes 8.
	ASSERT_EQ(seen.size(), 2u);
	EXPECT_EQ(seen[0].top, 2u);
	EXPECT_EQ(seen[0].bottom, 18u);
	EXPECT_EQ(seen[0].left, 4u);
	EXPECT_EQ(seen[0].right, 32u);
	EXPECT_EQ(seen[1].bottom, 8u);

	const uint32_t before_clear = kiv_encoder_get_roi_increment(encoder);
	kiv_encoder_clear_roi(encoder);
	EXPECT_FALSE(kiv_encoder_has_roi(encoder));
	// Clearing counts as a change too.
	EXPECT_EQ(kiv_encoder_get_roi_increment(encoder), before_clear + 1);

	// test_hevc was registered without the region capability, so even a valid region is refused.
	kiv_encoder_t *no_roi = video_encoder("test_hevc", "hevc");
	const struct kiv_encoder_roi region = {0, 16, 0, 16, 0.0f};
	EXPECT_FALSE(kiv_encoder_add_roi(no_roi, &region)) << "the type does not take regions";
}

TEST_F(EncoderTest, GroupsHoldReferencesUntilDestroyed)
{
	kiv_encoder_t *first = video_encoder("test_h264", "first");
	kiv_encoder_t *second = video_encoder("test_hevc", "second");
	kiv_encoder_group_t *group = kiv_encoder_group_create();
	ASSERT_NE(group, nullptr);
	ASSERT_TRUE(kiv_encoder_set_group(first, group));
	ASSERT_TRUE(kiv_encoder_set_group(second, group));
	EXPECT_EQ(group->encoders.size(), 2u);

	// A null group means leaving the current one, which must update both the group's list and the
	// encoder's pointer.
	ASSERT_TRUE(kiv_encoder_set_group(second, nullptr));
	EXPECT_EQ(group->encoders.size(), 1u);
	EXPECT_EQ(second->encoder_group, nullptr);

	/* a group with started encoders refuses newcomers */
	group->num_encoders_started = 1;
	// The count was raised by hand, because no encoder really runs here. It blocks joining and,
	// below, leaving as well.
	EXPECT_FALSE(kiv_encoder_set_group(second, group));
	EXPECT_TRUE(log.contains(LOG_ERROR, "kiv_encoder_set_group: specified group has started encoders"));
	EXPECT_FALSE(kiv_encoder_set_group(first, nullptr));
	EXPECT_TRUE(log.contains(LOG_ERROR, "kiv_encoder_set_group: encoder 'first' existing group has started encoders"));
	kiv_encoder_group_destroy(group);
	EXPECT_TRUE(group->destroy_on_stop) << "started encoders keep the group until they stop";
	// Undoes the simulated start. With the count still at 1, the second destroy below would be
	// deferred like the first.
	group->num_encoders_started = 0;
	group->destroy_on_stop = false;

	/* the group's reference keeps the encoder alive after the test's own is gone */
	kiv_encoder_t *held = kiv_encoder_get_ref(first);
	// A weak reference does not keep the encoder alive, so it can show later whether the encoder
	// still exists.
	kiv_weak_encoder_t *weak = kiv_encoder_get_weak_encoder(first);
	kiv_encoder_release(held);
	kiv_encoder_release(first);
	// The fixture's reference was released just above. The entry goes too, or TearDown would
	// release it again; first was created first, so it is at the front.
	encoders.erase(encoders.begin());
	kiv_encoder_t *alive = kiv_weak_encoder_get_encoder(weak);
	EXPECT_EQ(alive, first);
	// The lookup returned a strong reference. It has to be released before the group is destroyed,
	// or the encoder would survive and the last check would fail.
	kiv_encoder_release(alive);
	kiv_encoder_group_destroy(group);
	EXPECT_EQ(kiv_weak_encoder_get_encoder(weak), nullptr) << "destroying the group dropped the last reference";
	kiv_weak_encoder_release(weak);
}

TEST_F(EncoderTest, RerouteOnlyInsideCreateToTheSameCodec)
{
	kiv_encoder_t *encoder = video_encoder();
	// The target exists and its codec matches, so the only reason for refusal is that no create is
	// running.
	EXPECT_EQ(kiv_encoder_create_rerouted(encoder, "test_h264_other"), nullptr) << "outside create";
	EXPECT_EQ(kiv_encoder_create_rerouted(nullptr, "test_h264_other"), nullptr);
	EXPECT_TRUE(log.contains(LOG_DEBUG, "kiv_encoder_reroute: Null 'encoder' parameter"));
	EXPECT_EQ(kiv_encoder_create_rerouted(encoder, nullptr), nullptr);
	EXPECT_TRUE(log.contains(LOG_DEBUG, "kiv_encoder_reroute: Null 'reroute_id' parameter"));

	kiv_encoder_set_video(encoder, video.video);
	record.reroute_to = "test_hevc";
	// The reroute to hevc returns null inside test_create, so the create fails and with it the
	// initialisation.
	EXPECT_FALSE(kiv_encoder_initialize_internal(encoder)) << "another codec is refused";
	EXPECT_EQ(record.reroute_result, nullptr);

	kiv_encoder_t *rerouted = video_encoder("test_h264", "rerouted");
	kiv_encoder_set_video(rerouted, video.video);
	record.reroute_to = "test_h264_other";
	// The refused attempt set this flag; clearing it lets the next create try a reroute again.
	record.reroute_tried = false;
	const int creates = record.creates;
	ASSERT_TRUE(kiv_encoder_initialize_internal(rerouted));
	EXPECT_NE(record.reroute_result, nullptr);
	EXPECT_EQ(record.creates, creates + 2) << "the first type's create, then the target's";
	EXPECT_STREQ(kiv_encoder_get_codec(rerouted), "H264") << "the codec of the type in use";
	EXPECT_STREQ(kiv_encoder_get_id(rerouted), "test_h264") << "the id it was created with";
}

} // namespace

/* ------------------------------------------------------------------------- */
/* The data path, with a video type whose packets follow a script */

namespace {

// Shared by the encoding thread, which counts and notifies, and the test, which waits. The fixture
// owns it; tests change the keyframes and the failing index before they start an encoder.
struct stream_script {
	std::mutex mutex;
	std::condition_variable changed;
	int encodes = 0;
	// Matched against the count of encode calls, not the pts. Frame 0 is deliberately absent, so
	// by default the stream opens with a packet that is no keyframe.
	std::vector<int> keyframes = {1, 4, 7}; /* frame indices */
	// Encode indices start at 0, so -1 never matches and no encode fails.
	int fail_at = -1;
	uint8_t payload[4] = {0, 0, 1, 0x65};
};

// Points at the running test's script, since the type's encode callback gets no fixture.
stream_script *stream;

struct seen_packet {
	int64_t pts;
	std::vector<uint8_t> data;
	bool keyframe;
	int64_t dts_usec;
	bool has_time;
	uint64_t frame_time;
};

struct consumer {
	std::mutex mutex;
	std::vector<seen_packet> packets;
	// Copies the bytes, because the packet's data points at memory it does not own. The time is
	// optional: without it has_time is false and frame_time is 0.
	static void on_packet(void *param, struct encoder_packet *packet, struct encoder_packet_time *time)
	{
		consumer *self = (consumer *)param;
		std::lock_guard<std::mutex> lock(self->mutex);
		self->packets.push_back({packet->pts, std::vector<uint8_t>(packet->data, packet->data + packet->size),
					 packet->keyframe, packet->dts_usec, time != nullptr, time ? time->frame_time : 0});
	}
	std::vector<seen_packet> snapshot()
	{
		std::lock_guard<std::mutex> lock(mutex);
		return packets;
	}
};

bool stream_encode(void *, struct encoder_frame *frame, struct encoder_packet *packet, bool *received)
{
	std::lock_guard<std::mutex> lock(stream->mutex);
	// The count and the notification come before the failure check, so a push also returns for a
	// frame whose encode fails.
	const int index = stream->encodes++;
	stream->changed.notify_all();
	if (index == stream->fail_at)
		return false;
	packet->data = stream->payload;
	packet->size = sizeof(stream->payload);
	packet->pts = packet->dts = frame->pts;
	packet->type = KIV_ENCODER_VIDEO;
	packet->keyframe = std::find(stream->keyframes.begin(), stream->keyframes.end(), index) != stream->keyframes.end();
	*received = true;
	return true;
}

// The bytes are static, so the pointer stays valid after the call. The consumer test finds them in
// front of a consumer's first packet only.
bool stream_sei(void *, uint8_t **data, size_t *size)
{
	static uint8_t sei[] = {'S', 'E', 'I'};
	*data = sei;
	*size = sizeof(sei);
	return true;
}

class EncoderDataTest : public EncoderTest {
protected:
	void SetUp() override
	{
		EncoderTest::SetUp();
		stream = &script;
		struct kiv_encoder_info info = {};
		info.id = "test_stream";
		info.type = KIV_ENCODER_VIDEO;
		info.codec = "h264";
		info.get_name = test_name;
		info.create = test_create;
		info.destroy = test_destroy;
		info.encode = stream_encode;
		info.get_sei_data = stream_sei;
		info.type_data = (void *)"test_stream";
		kiv_register_encoder(&info);
	}

	// Returns an encoder that can be started at once. The fixture owns it, as with video_encoder.
	kiv_encoder_t *ready_encoder(const char *name = "video")
	{
		kiv_encoder_t *encoder = video_encoder("test_stream", name);
		kiv_encoder_set_video(encoder, video.video);
		EXPECT_TRUE(kiv_encoder_initialize_internal(encoder));
		return encoder;
	}

	// Computed from the index each time, so rounding errors do not add up: index 1 gives
	// 1033333333 ns and index 3 gives 1100000000 ns.
	static uint64_t frame_ts(int index) { return 1000000000ull + (uint64_t)index * 1000000000ull / 30; }

	/* Pushes frame index and waits until the type encoded it (or dropped frames stay dropped:
	 * then waits for nothing). */
	void push(int index, bool expect_encode = true)
	{
		int before;
		{
			std::lock_guard<std::mutex> lock(script.mutex);
			// Read before the frame is pushed. Read afterwards, it could already include this
			// frame, and the wait below would run into its limit.
			before = script.encodes;
		}
		ASSERT_TRUE(video.push(frame_ts(index), (uint8_t)index));
		if (!expect_encode)
			return;
		std::unique_lock<std::mutex> lock(script.mutex);
		// The predicate is tested before sleeping, so an encode that finished before this line is
		// not missed. A failed assertion leaves only push, not the calling test.
		ASSERT_TRUE(script.changed.wait_for(lock, std::chrono::seconds(20), [&] { return script.encodes > before; }));
	}

	stream_script script;
};

TEST_F(EncoderDataTest, ConsumersStartAtAKeyframeWithTheSeiInFront)
{
	kiv_encoder_t *encoder = ready_encoder();
	consumer a, b;
	kiv_encoder_start(encoder, consumer::on_packet, &a);
	kiv_encoder_start(encoder, consumer::on_packet, &a);
	EXPECT_EQ(encoder->callbacks.size(), 1u) << "the same pair twice adds nothing";
	EXPECT_TRUE(kiv_encoder_active(encoder));

	for (int i = 0; i < 3; i++)
		push(i);
	// Joins after frame 2. Should packet 2 still be on its way, this consumer skips it, since it
	// is no keyframe; its first packet is 4.
	kiv_encoder_start(encoder, consumer::on_packet, &b);
	for (int i = 3; i < 6; i++)
		push(i);

	// The payload as the type made it, compared with every packet after a consumer's first.
	const std::vector<uint8_t> plain(script.payload, script.payload + 4);
	std::vector<uint8_t> prefixed = {'S', 'E', 'I'};
	prefixed.insert(prefixed.end(), plain.begin(), plain.end());

	// A frame counts as encoded before its packet reaches the consumers.
	test_support::wait_until([&] { return a.snapshot().size() >= 5 && b.snapshot().size() >= 2; });
	const auto seen_a = a.snapshot();
	ASSERT_EQ(seen_a.size(), 5u) << "the leading non-keyframe is not delivered";
	EXPECT_EQ(seen_a[0].pts, 1);
	EXPECT_TRUE(seen_a[0].keyframe);
	EXPECT_EQ(seen_a[0].data, prefixed);
	for (size_t i = 1; i < seen_a.size(); i++) {
		EXPECT_EQ(seen_a[i].data, plain);
		// Delivery starts at pts 1, so entry i carries pts i + 1.
		EXPECT_EQ(seen_a[i].pts, (int64_t)i + 1);
		// A frame at 30 per second lasts 33333.3 microseconds, so whole-number steps are 33333 or
		// 33334.
		EXPECT_NEAR(seen_a[i].dts_usec - seen_a[i - 1].dts_usec, 33333, 1) << i;
	}
	for (const auto &p : seen_a) {
		EXPECT_TRUE(p.has_time);
		// The pts equals the pushed index here, so the capture time can be computed again from it.
		EXPECT_EQ(p.frame_time, frame_ts((int)p.pts));
	}

	const auto seen_b = b.snapshot();
	// Of frames 0 to 5, the second consumer gets only 4 and 5.
	ASSERT_EQ(seen_b.size(), 2u) << "a late consumer waits for the next keyframe";
	EXPECT_EQ(seen_b[0].pts, 4);
	EXPECT_EQ(seen_b[0].data, prefixed);
	// Counts encoded frames, not delivered ones: frame 0 is included although no consumer received
	// it.
	EXPECT_EQ(kiv_encoder_get_encoded_frames(encoder), 6u);

	kiv_encoder_stop(encoder, consumer::on_packet, &a);
	EXPECT_TRUE(kiv_encoder_active(encoder));
	kiv_encoder_stop(encoder, consumer::on_packet, &b);
	EXPECT_FALSE(kiv_encoder_active(encoder));
	EXPECT_FALSE(video_output_active(video.video));
	// The type's data is destroyed while the encoder object lives on, so the encoder has to be
	// initialised again before another start.
	EXPECT_EQ(record.destroys, 1) << "the last consumer shuts the state down";
}

TEST_F(EncoderDataTest, AnEncodeFailureStopsEverything)
{
	// Frames 0 and 1 produce packets and the third encode fails. Frame 0 is a keyframe, so
	// delivery starts at once.
	script.fail_at = 2;
	script.keyframes = {0};
	kiv_encoder_t *encoder = ready_encoder();
	consumer a;
	kiv_encoder_start(encoder, consumer::on_packet, &a);
	for (int i = 0; i < 3; i++)
		push(i);
	ASSERT_TRUE(log.wait_for("Error encoding with encoder 'video'"));
	// The error is logged before the encoder is stopped, on the encoding thread.
	EXPECT_TRUE(test_support::wait_until([&] { return !kiv_encoder_active(encoder); }));
	// The failure removes the consumers itself, without waiting for them to stop.
	EXPECT_TRUE(encoder->callbacks.empty());

	// The type must not see these frames, so push is told not to wait for an encode.
	push(3, false);
	push(4, false);
	// The failure has already removed this pair; stopping it again must do no harm.
	kiv_encoder_stop(encoder, consumer::on_packet, &a);
	EXPECT_FALSE(video_output_active(video.video)) << "the deferred disconnect ran";
	EXPECT_EQ(a.snapshot().size(), 2u);
}

/* Counts the frames the video output has handed out, so that a test knows a frame reached
 * every consumer even when the encoder dropped it. */
struct frame_counter {
	std::mutex mutex;
	std::condition_variable changed;
	int frames = 0;
	// Ignores the frame's contents; only its arrival counts.
	static void on_frame(void *param, struct video_data *)
	{
		frame_counter *self = (frame_counter *)param;
		std::lock_guard<std::mutex> lock(self->mutex);
		self->frames++;
		self->changed.notify_all();
	}
	bool wait(int count)
	{
		std::unique_lock<std::mutex> lock(mutex);
		return changed.wait_for(lock, std::chrono::seconds(20), [&] { return frames >= count; });
	}
};

TEST_F(EncoderDataTest, AGroupWaitsForAllItsEncoders)
{
	frame_counter delivered;
	// Connected directly to the video output, independent of the encoders, so frames count here
	// even when a group holds its encoder back.
	ASSERT_TRUE(video_output_connect(video.video, nullptr, frame_counter::on_frame, &delivered));

	kiv_encoder_t *first = ready_encoder("first");
	kiv_encoder_t *second = video_encoder("test_stream", "second");
	kiv_encoder_group_t *group = kiv_encoder_group_create();
	ASSERT_TRUE(kiv_encoder_set_group(first, group));
	// The second encoder joins but is never started, which is what keeps the group waiting.
	ASSERT_TRUE(kiv_encoder_set_group(second, group));

	consumer a;
	kiv_encoder_start(first, consumer::on_packet, &a);
	push(0, false);
	push(1, false);
	// Without this wait, the check for zero encodes could pass simply because the frames had not
	// been handed out yet.
	ASSERT_TRUE(delivered.wait(2));
	kiv_encoder_stop(first, consumer::on_packet, &a);
	EXPECT_EQ(script.encodes, 0) << "one of two started: the group has no start yet";

	/* out of the group, it starts on the next frame */
	ASSERT_TRUE(kiv_encoder_set_group(first, nullptr));
	// Stopping the only consumer shut the encoder's state down, so it needs a new initialisation.
	// ready_encoder did the first one.
	ASSERT_TRUE(kiv_encoder_initialize_internal(first));
	kiv_encoder_start(first, consumer::on_packet, &a);
	push(2);
	ASSERT_TRUE(delivered.wait(3));
	// Only the encode is checked. This is encode index 0, which the script does not mark as a
	// keyframe, so the consumer gets no packet.
	EXPECT_EQ(script.encodes, 1);
	kiv_encoder_stop(first, consumer::on_packet, &a);
	kiv_encoder_group_destroy(group);
	// The counter is a local variable, so it must be disconnected before the test returns.
	video_output_disconnect(video.video, frame_counter::on_frame, &delivered);
}

} // namespace

/* ------------------------------------------------------------------------- */
/* An encoded, video-only output type of the test's own on those encoders */

namespace {

struct encoded_log {
	std::mutex mutex;
	std::condition_variable changed;
	std::vector<int64_t> pts; /* -1000 for the NULL packet */
	kiv_output_t *output = nullptr;

	// Counts entries, null packets included. Returns false if fewer arrive within 20 seconds.
	bool wait_for(size_t count)
	{
		std::unique_lock<std::mutex> lock(mutex);
		return changed.wait_for(lock, std::chrono::seconds(20), [&] { return pts.size() >= count; });
	}
};

const char *encoded_name(void *)
{
	return "Test encoded output";
}
void *encoded_create(kiv_data_t *, kiv_output_t *output)
{
	encoded_log *log = (encoded_log *)kiv_output_get_type_data(output);
	log->output = output;
	return log;
}
void encoded_destroy(void *) {}
bool encoded_start(void *data)
{
	encoded_log *log = (encoded_log *)data;
	// The chain stops at the first failure: if the encoder cannot be initialised, capture never
	// begins and the start returns false.
	return kiv_output_can_begin_data_capture(log->output, 0) && kiv_output_initialize_encoders(log->output, 0) &&
	       kiv_output_begin_data_capture(log->output, 0);
}
void encoded_stop(void *data, uint64_t)
{
	kiv_output_end_data_capture(((encoded_log *)data)->output);
}
void encoded_packet(void *data, struct encoder_packet *packet)
{
	encoded_log *log = (encoded_log *)data;
	std::lock_guard<std::mutex> lock(log->mutex);
	// The marker keeps the null packet in sequence with the real ones, so one comparison checks
	// both contents and order.
	log->pts.push_back(packet ? packet->pts : -1000);
	log->changed.notify_all();
}

class EncodedOutputTest : public EncoderDataTest {
protected:
	void SetUp() override
	{
		EncoderDataTest::SetUp();
		struct kiv_output_info info = {};
		info.id = "test_encoded";
		// Without the audio flag the output needs no audio encoder, so the tests set only a video
		// one.
		info.flags = KIV_OUTPUT_VIDEO | KIV_OUTPUT_ENCODED;
		info.get_name = encoded_name;
		info.create = encoded_create;
		info.destroy = encoded_destroy;
		info.start = encoded_start;
		info.stop = encoded_stop;
		info.encoded_packet = encoded_packet;
		info.type_data = &packets;
		kiv_register_output(&info);
		output = kiv_output_create("test_encoded", "encoded", nullptr, nullptr);
	}
	// Releases the output first, while the encoder it uses and the engine still exist.
	void TearDown() override
	{
		kiv_output_release(output);
		EncoderDataTest::TearDown();
	}

	// The output type writes here through its type data, so this must live until the output is
	// released.
	encoded_log packets;
	kiv_output_t *output = nullptr;
};

TEST_F(EncodedOutputTest, PacketsReachTheTypeFromTheFirstKeyframe)
{
	kiv_encoder_t *encoder = video_encoder("test_stream", "video");
	kiv_encoder_set_video(encoder, video.video);
	kiv_output_set_video_encoder(output, encoder);
	EXPECT_EQ(kiv_output_get_video_encoder(output), encoder);

	// The encoder was given its video but not initialised; the type's start callback does that.
	ASSERT_TRUE(kiv_output_start(output));
	EXPECT_TRUE(kiv_encoder_active(encoder));
	for (int i = 0; i < 5; i++)
		push(i);
	// Of the five frames pushed, 0 comes before the first keyframe, which leaves the four packets
	// 1 to 4.
	ASSERT_TRUE(packets.wait_for(4));
	EXPECT_EQ(packets.pts, (std::vector<int64_t>{1, 2, 3, 4})) << "the leading non-keyframe is not sent";
	// A packet is counted just after the type received it.
	EXPECT_TRUE(output_test::wait_total_frames(output, 4));
	EXPECT_EQ(kiv_output_get_total_frames(output), 4);

	kiv_output_stop(output);
	EXPECT_TRUE(log.contains(LOG_INFO, "Output 'encoded': Total frames output: 4"));
	const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	// The encoder may still be active when the stop call returns, so the test polls for up to 20
	// seconds before judging.
	while (kiv_encoder_active(encoder) && std::chrono::steady_clock::now() < limit)
		std::this_thread::yield();
	EXPECT_FALSE(kiv_encoder_active(encoder)) << "the end of capture stopped the encoder";
}

TEST_F(EncodedOutputTest, AnEncodeFailureForceStopsTheOutput)
{
	script.fail_at = 2;
	script.keyframes = {0};
	kiv_encoder_t *encoder = video_encoder("test_stream", "video");
	kiv_encoder_set_video(encoder, video.video);
	kiv_output_set_video_encoder(output, encoder);
	ASSERT_TRUE(kiv_output_start(output));
	for (int i = 0; i < 3; i++)
		push(i);
	ASSERT_TRUE(packets.wait_for(3));
	// Packets 0 and 1 arrive, then the failed encode of frame 2 shows up as the null packet,
	// recorded as -1000.
	EXPECT_EQ(packets.pts, (std::vector<int64_t>{0, 1, -1000})) << "the type learns no more packets come";
	EXPECT_TRUE(log.wait_for("Error encoding with encoder 'video'"));
	const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	// The null packet can arrive before the output has finished stopping, so its state is polled
	// too.
	while (kiv_output_active(output) && std::chrono::steady_clock::now() < limit)
		std::this_thread::yield();
	EXPECT_FALSE(kiv_output_active(output));
}

// The immediate stop frees the caption texts still queued: a restart must not show them.
TEST_F(EncodedOutputTest, StopFreesTheQueuedCaptionTexts)
{
	kiv_encoder_t *encoder = video_encoder("test_stream", "video");
	kiv_encoder_set_video(encoder, video.video);
	kiv_output_set_video_encoder(output, encoder);
	ASSERT_TRUE(kiv_output_start(output));
	// No frame is pushed in this test, so no packet carries the text away and it stays queued
	// until the stop.
	kiv_output_output_caption_text2(output, "HELLO", 2.0);
	struct caption_track *track = output->caption_tracks[0];
	ASSERT_NE(track, nullptr);
	// Reads the size under the track's own mutex, and serves both before and after the stop.
	auto queued = [&] {
		mutex_guard lock(&track->mutex);
		return track->texts.size();
	};
	EXPECT_EQ(queued(), 1u);
	kiv_output_stop(output);
	EXPECT_EQ(queued(), 0u);
}

TEST_F(EncodedOutputTest, AnEncoderThatCannotInitialiseKeepsTheOutputStopped)
{
	kiv_encoder_t *encoder = video_encoder("no_such_encoder", "missing");
	kiv_encoder_set_video(encoder, video.video);
	kiv_output_set_video_encoder(output, encoder);
	// Gives the failed start an old message to replace; without it, the null check below would
	// pass even if the start never touched the error.
	kiv_output_set_last_error(output, "previous");
	EXPECT_FALSE(kiv_output_start(output));
	EXPECT_EQ(kiv_output_get_last_error(output), nullptr) << "the encoder's (empty) last error";
	EXPECT_FALSE(kiv_output_active(output));
}

} // namespace
