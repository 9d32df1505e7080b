// Asynchronous frame selection, scenes, scene items and their transforms, scene audio,
// transitions, groups and saved scenes, with test source types of our own (an asynchronous
// source, a fixed-size video source, an audio source whose tick output the test writes).

#include "crossfade-test-type.h"
#include "engine-fixture.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/os-time.h"

#include "objects/kiv-internal.h"
#include "objects/kiv-scene-internal.h"
#include "objects/kiv-source-video-internal.h"
#include "test-source-type.h"
#include "wait-until.h"

namespace {

// Drives the engine's scene code directly and checks what comes out, through public getters where
// they exist and through internal fields elsewhere. Time is mostly an input: the frame tests set
// the video clock by hand, and the audio tests stamp their buffers with chosen times. SceneTest is
// the base fixture; it registers the source types, opens a private canvas and owns the references
// of what its helpers create, and the other fixtures add a source, a render call or a transition
// to it. Group changes are also run on a second thread while the hotkeys' mutex is held, to show
// that no lock cycle forms.
struct sized_data {
	uint32_t cx = 1920;
	uint32_t cy = 1080;
};

void *sized_create(kiv_data_t *settings, kiv_source_t *)
{
	auto *data = new sized_data;
	// The presence of cx decides for both values, so settings that give cx must give cy too, as
	// video() does. Without it the 1920x1080 of the struct stays.
	if (kiv_data_has_user_value(settings, "cx")) {
		data->cx = (uint32_t)kiv_data_get_int(settings, "cx");
		data->cy = (uint32_t)kiv_data_get_int(settings, "cy");
	}
	return data;
}
void sized_destroy(void *data)
{
	delete static_cast<sized_data *>(data);
}
uint32_t sized_width(void *data)
{
	return static_cast<sized_data *>(data)->cx;
}
uint32_t sized_height(void *data)
{
	return static_cast<sized_data *>(data)->cy;
}
const char *type_name(void *)
{
	return "scene test";
}
void *plain_create(kiv_data_t *, kiv_source_t *)
{
	// The int holds no state of its own. It gives each instance a pointer of a known type, and
	// plain_destroy must delete it as that same type.
	return new int(0);
}
void plain_destroy(void *data)
{
	delete static_cast<int *>(data);
}

// Called by SetUp for each test, once the engine is up and before a fixture creates a source,
// because sources are looked up by the type ids registered here.
void register_types()
{
	struct kiv_source_info sized = test_source_type("scene_test_video", KIV_SOURCE_TYPE_INPUT, KIV_SOURCE_VIDEO,
			type_name, sized_create, sized_destroy);
	sized.get_width = sized_width;
	sized.get_height = sized_height;
	kiv_register_source(&sized);

	// No size callbacks are set for this type: each frame handed in by output() carries its own
	// width and height.
	struct kiv_source_info async = test_source_type("scene_test_async", KIV_SOURCE_TYPE_INPUT,
			KIV_SOURCE_ASYNC_VIDEO, type_name, plain_create, plain_destroy);
	kiv_register_source(&async);

	struct kiv_source_info audio = test_source_type("scene_test_audio", KIV_SOURCE_TYPE_INPUT, KIV_SOURCE_AUDIO,
			type_name, plain_create, plain_destroy);
	kiv_register_source(&audio);

	crossfade_test::register_type("scene_test_crossfade", type_name);
}

// Owns one reference to each source that passes through keep(), and the canvas the scenes are
// created on. Tests use the pointers freely and do not release them; TearDown does that once.
class SceneTest : public EngineTest {
protected:
	void SetUp() override
	{
		// The engine has to be running before types are registered and a canvas is made, so the
		// base call comes first, and it comes last in TearDown for the same reason.
		EngineTest::SetUp();
		register_types();
		struct kiv_video_info ovi = {};
		// The same size as the default of video(), so a default picture at scale 1 covers this
		// canvas exactly.
		ovi.base_width = 1920;
		ovi.base_height = 1080;
		canvas = kiv_canvas_create_private("scene test canvas", &ovi, 0);
	}
	void TearDown() override
	{
		// References go back before the canvas is released and the engine stops, since the scenes
		// among them were created on that canvas.
		for (kiv_source_t *source : sources)
			kiv_source_release(source);
		kiv_canvas_release(canvas);
		EngineTest::TearDown();
	}
	// Takes over the caller's reference and hands the same pointer back without adding one. A
	// source that is kept must therefore not be released by the test as well, or TearDown would
	// release it a second time.
	kiv_source_t *keep(kiv_source_t *source)
	{
		sources.push_back(source);
		return source;
	}
	kiv_scene_t *scene(const char *name, bool absolute = true)
	{
		kiv_data_t *priv = kiv_data_create();
		kiv_data_set_bool(priv, "AbsoluteCoordinates", absolute);
		// The setting goes into the engine-wide private data, not into the scene, so it has to be
		// in place before the scene source is created below. It stays set for scenes created later
		// until another call replaces it.
		kiv_set_private_data(priv);
		kiv_data_release(priv);
		kiv_source_t *source = keep(kiv_source_create_on_canvas(canvas, "scene", name, nullptr, nullptr));
		// The scene returned belongs to the source held by keep(), so callers neither release it
		// nor use it after TearDown.
		return kiv_scene_from_source(source);
	}
	// Passes the size through the settings, where sized_create reads it. The settings are the
	// helper's own reference and are released once the source exists.
	kiv_source_t *video(const char *name, uint32_t cx = 1920, uint32_t cy = 1080)
	{
		kiv_data_t *settings = kiv_data_create();
		kiv_data_set_int(settings, "cx", cx);
		kiv_data_set_int(settings, "cy", cy);
		kiv_source_t *source = keep(kiv_source_create("scene_test_video", name, settings, nullptr));
		kiv_data_release(settings);
		return source;
	}
	kiv_canvas_t *canvas = nullptr;
	std::vector<kiv_source_t *> sources;
};

/* ------------------------------------------------------------------------- */
/* Asynchronous frames */

struct frame_buffer {
	std::vector<uint8_t> pixels;
	// data[0] points into pixels of the same object. A copied frame_buffer would still point at
	// the pixels of the first one, so objects of this type are used in place and not copied.
	kiv_source_frame frame = {};
	frame_buffer(enum video_format format, uint32_t cx, uint32_t cy, uint64_t ts)
	{
		// Four bytes for each pixel plus 16: 64x48 gives 12304 bytes. The extra bytes also keep
		// the vector non-empty when a side is 0, so a frame of no size still has a pixel pointer
		// and is refused for its size alone.
		pixels.assign((size_t)cx * cy * 4 + 16, 0x40);
		frame.data[0] = pixels.data();
		// The line size fits a packed format of four bytes per pixel. The other planes stay null,
		// whatever format the caller names.
		frame.linesize[0] = cx * 4;
		frame.width = cx;
		frame.height = cy;
		frame.format = format;
		frame.timestamp = ts;
		frame.full_range = true;
	}
};

class AsyncTest : public SceneTest {
protected:
	void SetUp() override
	{
		SceneTest::SetUp();
		source = keep(kiv_source_create("scene_test_async", "camera", nullptr, nullptr));
	}
	void output(uint64_t ts, uint32_t cx = 64, uint32_t cy = 48, enum video_format format = VIDEO_FORMAT_BGRA)
	{
		// The pixels live only until this method returns. Checks made afterwards look at the
		// frames held by the source, not at this buffer.
		frame_buffer buffer(format, cx, cy, ts);
		kiv_source_output_video(source, &buffer.frame);
	}
	// Runs one video frame's selection at time now and gives back the chosen timestamp (0: none).
	uint64_t select(uint64_t now)
	{
		// The engine's video clock and the time given to the tick are set to the same value, so
		// that code reading either one sees the same moment.
		kiv->video.video_time = now;
		kiv_source_async_tick(source, now);
		kiv_source_frame *frame = kiv_source_get_frame(source);
		// Read before the release, after which the frame's slot can be used for another output. A
		// frame stamped 0 would look like no frame at all, so the tests stamp theirs from 900 ms
		// upward.
		const uint64_t ts = frame ? frame->timestamp : 0;
		kiv_source_release_frame(source, frame);
		return ts;
	}
	size_t queued()
	{
		return source->async_frames.num;
	}
	kiv_source_t *source = nullptr;
};

// Times and timestamps are in nanoseconds, so 33 * ms is 33,000,000. The unsigned 64-bit type
// keeps products such as 10000 * ms from overflowing an int.
constexpr uint64_t ms = 1000000ULL;

TEST_F(AsyncTest, SelectionFollowsTheOutputClock)
{
	// Frames 33 ms apart from 1 s on; a frame is shown once the output clock has passed it.
	for (int i = 0; i < 4; i++)
		output(1000 * ms + i * 33 * ms);
	// The first pick ties source time 1000 ms to output time 10000 ms. At 10020 the source would
	// be at 1020, short of the frame at 1033; at 10040 it is at 1040 and that frame is due. At
	// 10110 it is at 1110, past both 1066 and 1099, so the later of the two is shown and the queue
	// is empty.
	EXPECT_EQ(select(10000 * ms), 1000 * ms) << "the first frame is shown at once";
	EXPECT_EQ(select(10020 * ms), 0u) << "early: the next frame waits";
	EXPECT_EQ(select(10040 * ms), 1033 * ms) << "on time";
	EXPECT_EQ(select(10110 * ms), 1099 * ms) << "late: the frame that is due is shown, the older skipped";
	EXPECT_EQ(queued(), 0u);
}

TEST_F(AsyncTest, ATimestampJumpIsShownAtOnce)
{
	output(1000 * ms);
	EXPECT_EQ(select(10000 * ms), 1000 * ms);
	// The timestamp moves on by 2500 ms while the output clock moves by 33 ms. Under ordinary
	// timing this frame would wait for about two and a half seconds.
	output(3500 * ms);
	EXPECT_EQ(select(10033 * ms), 3500 * ms) << "a jump of over 2 s restarts the timing";
}

TEST_F(AsyncTest, UnbufferedShowsTheNewest)
{
	kiv_source_set_async_unbuffered(source, true);
	// One frame is shown first, so that the three below meet a source that has already been picked
	// from rather than the rule for a first frame.
	output(900 * ms);
	EXPECT_EQ(select(9900 * ms), 900 * ms);
	output(1000 * ms);
	output(1033 * ms);
	output(1066 * ms);
	EXPECT_EQ(select(10000 * ms), 1066 * ms);
	EXPECT_EQ(queued(), 0u);
	size_t idle = 0;
	// A slot counts as idle when its used flag is clear. select() gives the shown frame back
	// before this count, so its slot is among the idle ones together with the two that were passed
	// over.
	for (size_t i = 0; i < source->async_cache.num; i++)
		idle += !source->async_cache.array[i].used;
	EXPECT_EQ(idle, 3u) << "the two older frames and the shown one are reusable";
}

TEST_F(AsyncTest, AThirtyFirstUnpickedFrameEmptiesTheQueue)
{
	for (int i = 0; i < 30; i++)
		output(1000 * ms + i * ms);
	EXPECT_EQ(queued(), 30u);
	// The limit is 30 waiting frames. The 31st is not kept in place of the others: it goes too,
	// and queue, cache and last timestamp are all back at their starting state.
	output(1100 * ms);
	EXPECT_EQ(queued(), 0u);
	EXPECT_EQ(source->async_cache.num, 0u);
	EXPECT_EQ(source->last_frame_ts, 0u);
}

TEST_F(AsyncTest, ASizeChangeEmptiesTheCacheAndANullFrameHides)
{
	output(1000 * ms, 64, 48);
	output(1033 * ms, 64, 48);
	EXPECT_EQ(source->async_cache.num, 2u);
	// Cached frames have the size they were made for, so the two of 64x48 cannot take this one.
	// They are dropped along with their queue entries, which leaves the new frame as the single
	// entry in both.
	output(1066 * ms, 128, 96);
	EXPECT_EQ(source->async_cache.num, 1u);
	EXPECT_EQ(queued(), 1u);

	output(1100 * ms, 128, 96, VIDEO_FORMAT_BGRX);
	EXPECT_EQ(source->async_cache.num, 2u) << "BGRX after BGRA converts the same way: the cache stays";

	// A null frame means that the source shows nothing now. Waiting frames go as well, otherwise
	// the next tick would bring the picture back.
	kiv_source_output_video(source, nullptr);
	EXPECT_FALSE(source->async_active);
	EXPECT_EQ(queued(), 0u);
	EXPECT_EQ(select(10000 * ms), 0u);
}

TEST_F(AsyncTest, FramesWithoutPixelsOrConversionAreRefused)
{
	const struct {
		uint32_t cx, cy;
		enum video_format format;
	} refused[] = {
		{0, 48, VIDEO_FORMAT_BGRA}, {64, 0, VIDEO_FORMAT_BGRA},	 {64, 48, VIDEO_FORMAT_NONE},
		{64, 48, (enum video_format)26}, {64, 48, VIDEO_FORMAT_P216}, {64, 48, VIDEO_FORMAT_P416},
	};
	// The frames share one source on purpose. A refusal must leave neither a queue entry nor a
	// cache slot behind, so both counts are still 0 after each case.
	for (const auto &c : refused) {
		output(1000 * ms, c.cx, c.cy, c.format);
		EXPECT_EQ(queued(), 0u) << c.cx << "x" << c.cy << " format " << (int)c.format;
		EXPECT_EQ(source->async_cache.num, 0u);
	}
	int warnings = 0;
	// Counts over the whole log: six frames were refused, but only the first may be reported, or a
	// source that keeps sending such frames would fill the log.
	for (const auto &line : log.snapshot())
		warnings += line.first == LOG_WARNING && line.second.find("cannot be shown") != std::string::npos;
	EXPECT_EQ(warnings, 1) << "one warning per source";
}

TEST_F(AsyncTest, CopyKeepsPlanesOfDifferentLineSizes)
{
	kiv_source_frame src = {}, dst = {};
	kiv_source_frame_init(&src, VIDEO_FORMAT_I420, 6, 5);
	// For 6x5 I420 the luma plane is 6x5 and each chroma plane 3x3, since halves round up. The
	// rows here are 10 and 5 bytes apart, wider than the 6 and 3 that carry pixels, so a copy has
	// to go row by row.
	std::vector<uint8_t> y(10 * 5, 0), u(5 * 3, 0), v(5 * 3, 0);
	for (size_t i = 0; i < y.size(); i++)
		y[i] = (uint8_t)i;
	uint8_t *padded[3] = {y.data(), u.data(), v.data()};
	// wide takes format and size from src but gets its planes from the vectors. It owns nothing,
	// so only src and dst are freed at the end.
	kiv_source_frame wide = src;
	for (int p = 0; p < 3; p++)
		wide.data[p] = padded[p];
	wide.linesize[0] = 10;
	wide.linesize[1] = wide.linesize[2] = 5;
	kiv_source_frame_init(&dst, VIDEO_FORMAT_I420, 6, 5);
	kiv_source_frame_copy(&dst, &wide);
	// Byte i of the source plane has the value i, so row 2, column 3 must read 23. A copy that
	// ignored the source's line size would bring padding bytes into the picture and shift the
	// later rows.
	for (uint32_t row = 0; row < 5; row++)
		for (uint32_t col = 0; col < 6; col++)
			EXPECT_EQ(dst.data[0][row * dst.linesize[0] + col], (uint8_t)(row * 10 + col));
	bfree(src.data[0]);
	bfree(dst.data[0]);
}

TEST_F(AsyncTest, DeinterlacingKeepsThePreviousFrameAndItsFieldOrder)
{
	// The field order is an int in the API, where 0 means top field first, and a bool inside the
	// source. Both are checked so that a swapped meaning shows up.
	EXPECT_EQ(kiv_source_get_deinterlace_field_order(source), 0) << "top field first by default";
	kiv_source_set_deinterlace_field_order(source, 1);
	EXPECT_EQ(kiv_source_get_deinterlace_field_order(source), 1);
	EXPECT_FALSE(source->deinterlace_top_first);

	// The mode is set before any frame has come, so there is no size yet from which textures could
	// be made.
	kiv_source_set_deinterlace_mode(source, 5);
	EXPECT_EQ(kiv_source_get_deinterlace_mode(source), 5);
	EXPECT_EQ(source->async_prev_textures[0], nullptr) << "no frame yet: no textures";

	// Two frames at once: the older becomes the previous frame, the newer the current one.
	output(1000 * ms);
	output(1033 * ms);
	kiv->video.video_time = 10000 * ms;
	// The tick is called directly instead of through select(), which would also take the current
	// frame and release it. Here both frames have to stay where the tick put them to be looked at.
	kiv_source_async_tick(source, 10000 * ms);
	ASSERT_NE(source->cur_async_frame, nullptr);
	ASSERT_NE(source->prev_async_frame, nullptr);
	EXPECT_EQ(source->cur_async_frame->timestamp, 1033 * ms);
	EXPECT_EQ(source->prev_async_frame->timestamp, 1000 * ms);
	// Half the distance between the two frames: 33,000,000 ns gives 16,500,000 ns, the time from
	// one field to the next.
	EXPECT_EQ(source->deinterlace_half_duration, 33 * ms / 2);

	// A jump of over 2 s resets the deinterlacer's clock to the new frame.
	output(4000 * ms);
	output(4033 * ms);
	kiv->video.video_time = 10033 * ms;
	kiv_source_async_tick(source, 10033 * ms);
	ASSERT_NE(source->cur_async_frame, nullptr);
	EXPECT_GE(source->cur_async_frame->timestamp, 4000 * ms);

	kiv_source_set_deinterlace_mode(source, 0);
	EXPECT_EQ(kiv_source_get_deinterlace_mode(source), 0);
}

TEST_F(AsyncTest, UnbufferedDeinterlacingKeepsAtMostTwoFrames)
{
	kiv_source_set_async_unbuffered(source, true);
	kiv_source_set_deinterlace_mode(source, 2);
	output(900 * ms);
	kiv->video.video_time = 9900 * ms;
	kiv_source_async_tick(source, 9900 * ms);
	// Five frames, from 1000 to 1132 ms, arrive between two ticks. Deinterlacing needs a frame and
	// the one before it, so unbuffered mode cannot drop all but the newest, but it must not let
	// more than a pair wait.
	for (int i = 0; i < 5; i++)
		output(1000 * ms + i * 33 * ms);
	kiv->video.video_time = 10000 * ms;
	kiv_source_async_tick(source, 10000 * ms);
	EXPECT_LE(queued(), 2u);
	kiv_source_set_deinterlace_mode(source, 0);
}

/* ------------------------------------------------------------------------- */
/* Transforms */

struct transform_case {
	const char *name;
	uint32_t source_cx, source_cy;
	// The initializers run left, top, right, bottom: {100, 0, 100, 0} takes 200 off the width.
	struct kiv_sceneitem_crop crop;
	enum kiv_bounds_type bounds_type;
	float bounds_x, bounds_y;
	bool crop_to_bounds;
	float scale_x;
	// Says which point of the item lies on its position: with 5 it is the top left corner, with
	// 0xA the bottom right corner, and with 0 the centre.
	uint32_t align;
	// expected
	float origin_x, origin_y; // the source pixel drawn at the item's position
	// The size of the item's box in scene units. With bounds set it is the size of the bounds, not
	// of the picture fitted into them.
	float box_x, box_y;
	// What crop_to_bounds cuts off, in source pixels, apart from the crop the user set.
	struct kiv_sceneitem_crop bounds_cut;
};

class TransformTable : public SceneTest, public ::testing::WithParamInterface<transform_case> {};

TEST_P(TransformTable, DrawAndBoxFollowTheStoredTransform)
{
	const transform_case &c = GetParam();
	kiv_scene_t *s = scene("transforms");
	kiv_sceneitem_t *item = kiv_scene_add(s, video("picture", c.source_cx, c.source_cy));
	ASSERT_NE(item, nullptr);
	struct vec2 pos, scale, bounds;
	vec2_set(&pos, 100.0f, 50.0f);
	vec2_set(&scale, c.scale_x, 1.0f);
	vec2_set(&bounds, c.bounds_x, c.bounds_y);
	kiv_sceneitem_set_crop(item, &c.crop);
	kiv_sceneitem_set_pos(item, &pos);
	kiv_sceneitem_set_scale(item, &scale);
	kiv_sceneitem_set_alignment(item, c.align);
	kiv_sceneitem_set_bounds(item, &bounds);
	kiv_sceneitem_set_bounds_crop(item, c.crop_to_bounds);
	kiv_sceneitem_set_bounds_type(item, c.bounds_type);
	// The setters above each change one part of the item. The transform is recomputed here so that
	// the matrices and the box read below belong to the full set of values.
	kiv_sceneitem_update_transform(item, true);

	struct vec2 box;
	kiv_sceneitem_get_box_scale(item, &box);
	EXPECT_NEAR(box.x, c.box_x, 0.01f) << c.name;
	EXPECT_NEAR(box.y, c.box_y, 0.01f) << c.name;

	// The point of the cropped source that lands on the item's position.
	struct matrix4 inverse;
	// draw_transform maps source pixels to the scene. Its inverse, applied to the item's position,
	// gives the source pixel drawn there, which shows scale, mirroring, alignment and bounds in
	// one point. Without an inverse the checks below would mean nothing, hence the assert.
	ASSERT_TRUE(matrix4_inv(&inverse, &item->draw_transform));
	struct vec3 p;
	vec3_set(&p, pos.x, pos.y, 0.0f);
	vec3_transform(&p, &p, &inverse);
	EXPECT_NEAR(p.x, c.origin_x, 0.01f) << c.name;
	EXPECT_NEAR(p.y, c.origin_y, 0.01f) << c.name;

	EXPECT_EQ(item->bounds_crop.left, c.bounds_cut.left) << c.name;
	EXPECT_EQ(item->bounds_crop.right, c.bounds_cut.right) << c.name;
}

// Scale inner takes the smaller factor, 1280 / 1920 = 2/3, so the picture is 720 high and starts
// 280 below the top of the bounds; 280 / (2/3) puts the position at source row -420. Scale outer
// takes 720 / 1080 = 2/3, so 1280 is 560 too wide, which is 840 source pixels or 420 on each side.
// Crops of 1000 + 1000 exceed 1920 and leave a width of 2. Centring 101x51 drops the halves and
// gives 50, 25.
const transform_case transform_cases[] = {
	{"crop_left_right_100", 1920, 1080, {100, 0, 100, 0}, KIV_BOUNDS_NONE, 0, 0, false, 1.0f, 5, 0, 0, 1720, 1080, {}},
	{"crop_past_width", 1920, 1080, {1000, 0, 1000, 0}, KIV_BOUNDS_NONE, 0, 0, false, 1.0f, 5, 0, 0, 2, 1080, {}},
	{"scale_inner_1280", 1920, 1080, {}, KIV_BOUNDS_SCALE_INNER, 1280, 1280, false, 1.0f, 5, 0, -420, 1280, 1280, {}},
	{"scale_outer_crop", 1920, 1080, {}, KIV_BOUNDS_SCALE_OUTER, 720, 720, true, 1.0f, 5, 0, 0, 720, 720, {420, 0, 420, 0}},
	{"mirrored_in_bounds", 1920, 1080, {}, KIV_BOUNDS_SCALE_INNER, 1280, 1280, false, -1.0f, 5, 1920, -420, 1280, 1280, {}},
	{"align_right_bottom", 101, 51, {}, KIV_BOUNDS_NONE, 0, 0, false, 1.0f, 0xA, 101, 51, 101, 51, {}},
	{"align_centre", 101, 51, {}, KIV_BOUNDS_NONE, 0, 0, false, 1.0f, 0, 50, 25, 101, 51, {}},
};

// GoogleTest finds this overload through the parameter's namespace and prints the case name in a
// failure, where it would otherwise dump the bytes of the struct.
void PrintTo(const transform_case &c, std::ostream *os)
{
	*os << c.name;
}

// The case names become part of the test names, so they have to be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Items, TransformTable, ::testing::ValuesIn(transform_cases),
			 [](const ::testing::TestParamInfo<transform_case> &info) { return info.param.name; });

TEST_F(SceneTest, NegativeCropIsStoredAsZero)
{
	kiv_sceneitem_t *item = kiv_scene_add(scene("crop"), video("picture"));
	// out starts with ones, so a zero read back was written by the getter and is not left over
	// from the initialization.
	struct kiv_sceneitem_crop crop = {-5, 0, 0, 0}, out = {1, 1, 1, 1};
	kiv_sceneitem_set_crop(item, &crop);
	kiv_sceneitem_get_crop(item, &out);
	EXPECT_EQ(out.left, 0);
	EXPECT_EQ(out.top, 0);
}

TEST_F(SceneTest, NestedSceneCropFollowsItsSize)
{
	kiv_scene_t *outer = scene("outer");
	kiv_scene_t *inner = scene("inner");
	// With custom_size set the scene has its own cx and cy, which the test can change later the
	// way a resized scene would.
	inner->custom_size = true;
	inner->cx = 1280;
	inner->cy = 720;
	kiv_sceneitem_t *item = kiv_scene_add(outer, kiv_scene_get_source(inner));
	struct kiv_sceneitem_crop crop = {64, 0, 0, 0};
	kiv_sceneitem_set_crop(item, &crop);
	// The first update sees the inner scene 1280 wide, the second sees it 1920 wide. The crop
	// keeps its share of the width: 64 * 1920 / 1280 = 96.
	kiv_sceneitem_update_transform(item, true);
	inner->cx = 1920;
	kiv_sceneitem_update_transform(item, true);
	EXPECT_EQ(item->crop.left, 96);
}

TEST_F(SceneTest, GroupFitsItsItems)
{
	kiv_scene_t *s = scene("grouped");
	kiv_sceneitem_t *a = kiv_scene_add(s, video("a", 100, 100));
	kiv_sceneitem_t *b = kiv_scene_add(s, video("b", 100, 100));
	struct vec2 pa, pb;
	vec2_set(&pa, 100, 100);
	vec2_set(&pb, 300, 200);
	kiv_sceneitem_set_pos(a, &pa);
	kiv_sceneitem_set_pos(b, &pb);
	kiv_sceneitem_t *items[] = {a, b};
	// The boxes span 100 to 400 across and 100 to 300 down, so the group's scene is 300x200. Its
	// origin is the top left corner at (100, 100), which turns the items' positions into (0, 0)
	// and (200, 100).
	kiv_sceneitem_t *group = kiv_scene_insert_group(s, "group", items, 2);
	ASSERT_NE(group, nullptr);
	kiv_scene_t *g = kiv_sceneitem_group_get_scene(group);
	EXPECT_EQ(g->cx, 300u);
	EXPECT_EQ(g->cy, 200u);
	struct vec2 in_a, in_b;
	kiv_sceneitem_get_pos(a, &in_a);
	kiv_sceneitem_get_pos(b, &in_b);
	EXPECT_NEAR(in_a.x, 0.0f, 0.5f);
	EXPECT_NEAR(in_a.y, 0.0f, 0.5f);
	EXPECT_NEAR(in_b.x, 200.0f, 0.5f);
	EXPECT_NEAR(in_b.y, 100.0f, 0.5f);
}

// The scene-space corners of an item's box.
std::vector<vec2> corners(kiv_sceneitem_t *item, kiv_sceneitem_t *group)
{
	std::vector<vec2> out;
	static const float unit[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
	for (const auto &u : unit) {
		struct vec3 p;
		vec3_set(&p, u[0], u[1], 0.0f);
		// The order matters: box_transform takes the unit square to the space of the scene the
		// item is in, and for a grouped item the group's draw_transform then takes that to the
		// outer scene.
		vec3_transform(&p, &p, &item->box_transform);
		if (group)
			vec3_transform(&p, &p, &group->draw_transform);
		struct vec2 v;
		vec2_set(&v, p.x, p.y);
		out.push_back(v);
	}
	return out;
}

// Half a unit of tolerance leaves room for rounding when positions are converted between the two
// spaces. The loop runs over a, so b must have at least as many corners; both come from corners(),
// which gives four.
void expect_same_corners(const std::vector<vec2> &a, const std::vector<vec2> &b, const char *what)
{
	for (size_t i = 0; i < a.size(); i++) {
		EXPECT_NEAR(a[i].x, b[i].x, 0.5f) << what << " corner " << i;
		EXPECT_NEAR(a[i].y, b[i].y, 0.5f) << what << " corner " << i;
	}
}

TEST_F(SceneTest, GroupChangesKeepEveryBoxOnScreen)
{
	kiv_scene_t *s = scene("boxes");
	kiv_sceneitem_t *a = kiv_scene_add(s, video("a", 100, 80));
	kiv_sceneitem_t *b = kiv_scene_add(s, video("b", 60, 40));
	kiv_sceneitem_t *c = kiv_scene_add(s, video("c", 50, 50));
	struct vec2 p;
	vec2_set(&p, 120, 90);
	kiv_sceneitem_set_pos(a, &p);
	vec2_set(&p, 400, 300);
	kiv_sceneitem_set_pos(b, &p);
	// A rotated item makes the group's extent depend on all four corners and not just on position
	// and size.
	kiv_sceneitem_set_rot(b, 30.0f);
	vec2_set(&p, 700, 500);
	kiv_sceneitem_set_pos(c, &p);
	// Taken while all three items are directly in the scene. These are the reference that each
	// later step is compared with.
	const auto a0 = corners(a, nullptr), b0 = corners(b, nullptr), c0 = corners(c, nullptr);

	kiv_sceneitem_t *items[] = {a, b};
	kiv_sceneitem_t *group = kiv_scene_insert_group(s, "group", items, 2);
	expect_same_corners(a0, corners(a, group), "insert a");
	expect_same_corners(b0, corners(b, group), "insert b");

	kiv_sceneitem_group_add_item(group, c);
	expect_same_corners(c0, corners(c, group), "add c");
	// c lies outside the old extent, so adding it resizes the group. The positions stored inside
	// may change, but what is seen on screen must not.
	expect_same_corners(a0, corners(a, group), "a after add");

	kiv_sceneitem_group_remove_item(group, c);
	expect_same_corners(c0, corners(c, nullptr), "remove c");

	// Ungrouping takes the group item out of the scene, which gives up the scene's reference. This
	// extra one keeps the pointer valid until the release at the end.
	kiv_sceneitem_addref(group);
	kiv_sceneitem_group_ungroup(group);
	// Ungrouping puts copies into the scene, so the item is looked up by source name again; a no
	// longer stands for what the scene shows.
	kiv_sceneitem_t *copy_a = kiv_scene_find_source(s, "a");
	ASSERT_NE(copy_a, nullptr);
	kiv_sceneitem_force_update_transform(copy_a); // the copy's transform is recomputed at the next render
	expect_same_corners(a0, corners(copy_a, nullptr), "ungroup a");
	kiv_sceneitem_release(group);
}

// Ungrouping copies each item: the copy's show/hide pair carries the original's bindings under
// the copy's own id-based names.
TEST_F(SceneTest, UngroupedCopiesKeepTheirBindingsUnderTheirOwnHotkeyNames)
{
	kiv_scene_t *s = scene("hotkeys");
	kiv_sceneitem_t *a = kiv_scene_add(s, video("a"));
	kiv_sceneitem_t *items[] = {a};
	kiv_sceneitem_t *group = kiv_scene_insert_group(s, "group", items, 1);
	ASSERT_NE(group, nullptr);
	kiv_data_array_t *show = kiv_data_array_create();
	kiv_data_t *key = kiv_data_create_from_json("{\"key\": \"KIV_KEY_F5\"}");
	kiv_data_array_push_back(show, key);
	kiv_data_release(key);
	// Only the show half gets a binding, so a copy that mixed up the two halves would fail one of
	// the checks on the saved data.
	kiv_hotkey_pair_load(a->toggle_visibility, show, nullptr);
	kiv_data_array_release(show);

	kiv_sceneitem_addref(group);
	kiv_sceneitem_group_ungroup(group);
	kiv_sceneitem_release(group);
	kiv_sceneitem_t *copy = kiv_scene_find_source(s, "a");
	ASSERT_NE(copy, nullptr);
	// The hotkey names contain the item's id, so the check needs an item that really is a new one
	// with an id of its own.
	ASSERT_NE(copy, a);

	kiv_data_t *saved = kiv_hotkeys_save_source(kiv_scene_get_source(s));
	ASSERT_NE(saved, nullptr);
	const std::string id = std::to_string((long long)kiv_sceneitem_get_id(copy));
	kiv_data_array_t *bindings = kiv_data_get_array(saved, ("libkiv.show_scene_item." + id).c_str());
	ASSERT_EQ(kiv_data_array_count(bindings), 1u) << kiv_data_get_json(saved);
	kiv_data_t *binding = kiv_data_array_item(bindings, 0);
	EXPECT_STREQ(kiv_data_get_string(binding, "key"), "KIV_KEY_F5");
	kiv_data_release(binding);
	kiv_data_array_release(bindings);
	bindings = kiv_data_get_array(saved, ("libkiv.hide_scene_item." + id).c_str());
	EXPECT_EQ(kiv_data_array_count(bindings), 0u);
	kiv_data_array_release(bindings);
	kiv_data_release(saved);
}

// A transition whose start dissolves the group it shows: the item leaves its scene while it
// is being shown, as it does when another thread ungroups it beside a key press.
kiv_sceneitem_t *group_to_dissolve = nullptr;
// Runs inside kiv_sceneitem_set_visible(group, true), when the show transition starts. The
// callback receives only the transition's own data, so the group comes from the global, which must
// be set before the item is shown.
void dissolve_group_on_start(void *)
{
	kiv_sceneitem_group_ungroup(group_to_dissolve);
}

TEST_F(SceneTest, AGroupDissolvedWhileItIsShownIsShownNoFurther)
{
	struct kiv_source_info fade = test_source_type("scene_test_dissolving_fade", KIV_SOURCE_TYPE_TRANSITION,
			KIV_SOURCE_VIDEO, type_name, crossfade_test::create, crossfade_test::destroy);
	fade.audio_render = crossfade_test::audio_render;
	fade.transition_start = dissolve_group_on_start;
	kiv_register_source(&fade);

	kiv_scene_t *s = scene("dissolved");
	kiv_sceneitem_t *a = kiv_scene_add(s, video("a"));
	kiv_sceneitem_t *items[] = {a};
	kiv_sceneitem_t *group = kiv_scene_insert_group(s, "group", items, 1);
	ASSERT_NE(group, nullptr);
	// The group has to be hidden first, so that showing it later is a real change that starts the
	// show transition. The signal is connected after this, so the hide is not counted.
	ASSERT_TRUE(kiv_sceneitem_set_visible(group, false));
	kiv_source_t *transition = keep(kiv_source_create("scene_test_dissolving_fade", "fade", nullptr, nullptr));
	ASSERT_NE(transition, nullptr);
	kiv_sceneitem_set_transition(group, true, transition);

	int shown = 0;
	// Kept in a variable because connect and disconnect must be given the same function pointer to
	// name the same connection.
	auto count = [](void *param, calldata_t *) { ++*static_cast<int *>(param); };
	signal_handler_t *signals = kiv_source_get_signal_handler(kiv_scene_get_source(s));
	signal_handler_connect(signals, "item_visible", count, &shown);

	group_to_dissolve = group;
	kiv_sceneitem_addref(group); // as a key press holds the item it shows
	EXPECT_FALSE(kiv_sceneitem_set_visible(group, true)) << "the group was gone before it was shown";
	// The reference taken above keeps the item readable here although it has left its scene, which
	// is why its scene is null and not a stale pointer.
	EXPECT_EQ(kiv_sceneitem_get_scene(group), nullptr);
	kiv_sceneitem_release(group);
	group_to_dissolve = nullptr;
	signal_handler_disconnect(signals, "item_visible", count, &shown);

	EXPECT_EQ(shown, 0);
	kiv_sceneitem_t *copy = kiv_scene_find_source(s, "a");
	ASSERT_NE(copy, nullptr) << "the group's item was moved into the scene";
	EXPECT_NE(copy, a);
}

/* ---- group changes beside a hotkey ---- */

// A change that moves an item into or out of a group (or, dissolving the group, copies it out),
// made while the hotkeys' lock is held: the hotkey thread holds it while it calls a visibility
// hotkey, and hiding a group takes the group's lock, showing a scene nested in another the
// scene's lock (and its groups'). The change must not hold a scene's lock while it waits for the
// hotkeys' lock to register the keys of the item it moved, and the keys end up under the scene the
// item is in.
struct group_change_case {
	const char *name;
	bool starts_in_group;
	void (*change)(kiv_scene_t *scene, kiv_sceneitem_t *group, kiv_sceneitem_t *item);
	bool hides_group; // the hotkey hides the group; else it shows the scene where it is nested
	bool copies;	  // the item stays in the group and a copy of it goes into the scene
	bool ends_in_group;
	bool forms_group; // the change registers a new group item's keys before it moves the item
};

void PrintTo(const group_change_case &c, std::ostream *os)
{
	*os << c.name;
}

void form_group(kiv_scene_t *scene, kiv_sceneitem_t *, kiv_sceneitem_t *item)
{
	kiv_sceneitem_t *items[] = {item};
	kiv_scene_insert_group(scene, "formed", items, 1);
}
void add_to_group(kiv_scene_t *, kiv_sceneitem_t *group, kiv_sceneitem_t *item)
{
	kiv_sceneitem_group_add_item(group, item);
}
void remove_from_group(kiv_scene_t *, kiv_sceneitem_t *group, kiv_sceneitem_t *item)
{
	kiv_sceneitem_group_remove_item(group, item);
}
void reorder_into_group(kiv_scene_t *scene, kiv_sceneitem_t *group, kiv_sceneitem_t *item)
{
	// Each entry pairs an item with the group it goes into, and null stands for the scene itself.
	// The list names both items of the scene, the group and the moved item.
	struct kiv_sceneitem_order_info order[] = {{nullptr, group}, {group, item}};
	kiv_scene_reorder_items2(scene, order, 2);
}
void reorder_out_of_group(kiv_scene_t *scene, kiv_sceneitem_t *group, kiv_sceneitem_t *item)
{
	struct kiv_sceneitem_order_info order[] = {{nullptr, group}, {nullptr, item}};
	kiv_scene_reorder_items2(scene, order, 2);
}
void dissolve_group(kiv_scene_t *, kiv_sceneitem_t *group, kiv_sceneitem_t *)
{
	kiv_sceneitem_group_ungroup(group);
}

// Forming and dissolving a group show the nested scene rather than hide the group: the one makes
// its group item on the way, the other takes it out of the scene.
const group_change_case group_change_cases[] = {
	{"insert_group", false, form_group, false, false, true, true},
	{"add_item", false, add_to_group, true, false, true, false},
	{"remove_item", true, remove_from_group, true, false, false, false},
	{"reorder_into_group", false, reorder_into_group, true, false, true, false},
	{"reorder_out_of_group", true, reorder_out_of_group, false, false, false, false},
	{"ungroup", true, dissolve_group, false, true, false, false},
};

// Holds a group's forming inside the registration of the new group item's first key until the
// test holds the scene's lock, which the forming takes next to move the items in.
struct group_keys_hold {
	std::atomic<bool> registering{false};
	std::atomic<bool> scene_held{false};
};

void hold_group_keys(void *param, calldata_t *data)
{
	auto *hold = static_cast<group_keys_hold *>(param);
	const char *name = kiv_hotkey_get_name((kiv_hotkey_t *)calldata_ptr(data, "key"));
	// The 23 characters are the length of the prefix. exchange runs only for a matching name and
	// returns true from the second match on, so only the first show key waits and later
	// registrations pass straight through.
	if (!name || strncmp(name, "libkiv.show_scene_item.", 23) != 0 || hold->registering.exchange(true))
		return;
	test_support::wait_until([hold] { return hold->scene_held.load(); }, 30000);
}

// Whether the item's show hotkey is registered under the scene's source.
bool keys_registered_under(kiv_scene_t *scene, kiv_sceneitem_t *item)
{
	kiv_data_t *saved = kiv_hotkeys_save_source(kiv_scene_get_source(scene));
	const std::string name = "libkiv.show_scene_item." + std::to_string((long long)kiv_sceneitem_get_id(item));
	const bool found = saved && kiv_data_has_user_value(saved, name.c_str());
	kiv_data_release(saved);
	return found;
}

class GroupChangeBesideAHotkey : public SceneTest, public ::testing::WithParamInterface<group_change_case> {};

TEST_P(GroupChangeBesideAHotkey, DoesNotDeadlockAndTheKeysFollowTheItem)
{
	const group_change_case &c = GetParam();
	kiv_scene_t *s = scene("keys");
	kiv_sceneitem_t *item = kiv_scene_add(s, video("a"));
	kiv_sceneitem_t *group = kiv_scene_add_group(s, "group");
	ASSERT_NE(group, nullptr);
	kiv_scene_t *g = kiv_sceneitem_group_get_scene(group);
	if (c.starts_in_group)
		kiv_sceneitem_group_add_item(group, item);
	// The scene nested in another, hidden as the audio thread completes a hide, so that showing it
	// walks into the scene again.
	kiv_sceneitem_t *nested = kiv_scene_add(scene("program"), kiv_scene_get_source(s));
	kiv_sceneitem_set_visible(nested, false);
	kiv_sceneitem_apply_all_actions(nested->parent, nested);
	// The group may be dissolved by the change. This reference keeps the item and its inner scene
	// usable for the checks, up to the release at the end.
	kiv_sceneitem_addref(group);
	// Remembered before the change starts. A copied item takes a new id, so a higher counter shows
	// that the copy has been made.
	const int64_t ids = s->id_counter;

	// The hotkey's side, first half: the hotkeys' lock held. A group being formed registers its
	// own item's keys first: the lock is taken once those are, while the forming waits for the
	// scene's lock.
	group_keys_hold hold;
	if (c.forms_group)
		signal_handler_connect(kiv_get_signal_handler(), "hotkey_register", hold_group_keys, &hold);
	else
		pthread_mutex_lock(&kiv->hotkeys.mutex);
	std::thread changer([&c, s, group, item] { c.change(s, group, item); });
	if (c.forms_group) {
		EXPECT_TRUE(test_support::wait_until([&hold] { return hold.registering.load(); }, 30000));
		// The scene's lock is taken while the forming still waits inside the signal, and given up
		// only once the hotkeys' lock is held. In between the forming cannot move the item, so it
		// cannot slip through and register the moved item's keys before the hotkeys' lock is in
		// place.
		kiv_scene_lock(s);
		hold.scene_held = true;
		pthread_mutex_lock(&kiv->hotkeys.mutex);
		kiv_scene_unlock(s);
	}
	// Under the scene locks, before it registers keys, each change takes the item out of the group
	// or puts it in one, or adds its copy.
	const bool changed = test_support::wait_until(
		[&c, s, g, item, ids] {
			// These are plain fields that the other thread writes at this moment, so they are read
			// with atomic loads.
			if (c.copies)
				return __atomic_load_n(&s->id_counter, __ATOMIC_SEQ_CST) > ids;
			// The item was the only one in the group, so an empty list means that it has been
			// taken out.
			if (c.starts_in_group)
				return __atomic_load_n(&g->first_item, __ATOMIC_SEQ_CST) == nullptr;
			return __atomic_load_n(&item->parent, __ATOMIC_SEQ_CST) != s;
		},
		30000);

	// Second half: the hotkey's action, taking a scene's lock while the hotkeys' lock is still held.
	std::atomic<bool> acted{false};
	// The action runs on its own thread. Should the change keep a scene's lock, the bounded wait
	// below runs out and the test reports it, where a direct call would hang this thread.
	std::thread key([&c, group, nested, &acted] {
		if (c.hides_group)
			kiv_sceneitem_set_visible(group, false);
		else
			kiv_sceneitem_set_visible(nested, true);
		acted = true;
	});
	const bool got_lock = test_support::wait_until([&acted] { return acted.load(); }, 30000);
	// The changer still needs this lock to register the keys, so it has to be unlocked before the
	// joins; the other way round, join would never return.
	pthread_mutex_unlock(&kiv->hotkeys.mutex);
	changer.join();
	key.join();
	// hold is a local, so the callback has to be disconnected before it goes out of scope. Both
	// threads have been joined by now and can no longer call it.
	signal_handler_disconnect(kiv_get_signal_handler(), "hotkey_register", hold_group_keys, &hold);

	EXPECT_TRUE(changed) << "the item never moved";
	EXPECT_TRUE(got_lock) << "the change kept a scene's lock while it waited for the hotkeys' lock";
	kiv_sceneitem_t *moved = c.copies ? kiv_scene_find_source(s, "a") : item;
	ASSERT_NE(moved, nullptr);
	kiv_scene_t *now_in = kiv_sceneitem_get_scene(moved);
	EXPECT_EQ(now_in != s, c.ends_in_group);
	EXPECT_TRUE(keys_registered_under(now_in, moved)) << "the keys are not under the item's scene";
	// The scene that was left is s when the item went into a group, and the inner scene of the
	// group when it came out. A key still found there would be registered twice or under the wrong
	// source.
	EXPECT_FALSE(keys_registered_under(now_in == s ? g : s, moved)) << "the keys stayed under the scene left";
	kiv_sceneitem_release(group);
}

INSTANTIATE_TEST_SUITE_P(Changes, GroupChangeBesideAHotkey, ::testing::ValuesIn(group_change_cases),
			 [](const ::testing::TestParamInfo<group_change_case> &info) { return info.param.name; });

TEST_F(SceneTest, GroupCallsRefuseWhatTheyCannotDo)
{
	kiv_scene_t *s = scene("refusals");
	kiv_sceneitem_t *a = kiv_scene_add(s, video("a"));
	kiv_sceneitem_t *list[] = {a};
	// The list itself holds a valid item; the count of 0 is what makes the call refuse.
	EXPECT_EQ(kiv_scene_insert_group(s, "empty list", list, 0), nullptr);

	kiv_sceneitem_t *group = kiv_scene_add_group(s, "group");
	kiv_sceneitem_group_remove_item(group, a); // a is not in the group
	EXPECT_EQ(kiv_sceneitem_get_scene(a), s);
	EXPECT_EQ(kiv_scene_find_source(s, "a"), a);
}

// Walks hold the scene's items in place up to a small number and move to the heap past it: a
// scene more than twice that size is walked whole and in order, and an item removed on the way
// (here each visit removes the item above it) is not visited, wherever it was held.
TEST_F(SceneTest, AWalkOverALargeSceneVisitsEveryItemInOrder)
{
	kiv_scene_t *s = scene("large");
	std::vector<kiv_sceneitem_t *> added;
	for (int i = 0; i < 70; i++)
		added.push_back(kiv_scene_add(s, video(("item" + std::to_string(i)).c_str())));

	std::vector<kiv_sceneitem_t *> items;
	kiv_scene_enum_items(
		s,
		[](kiv_scene_t *, kiv_sceneitem_t *item, void *param) {
			static_cast<std::vector<kiv_sceneitem_t *> *>(param)->push_back(item);
			return true;
		},
		&items);
	// Compares pointers in order, so a lost item, a repeated one and a swapped pair would each
	// fail.
	EXPECT_EQ(items, added);

	std::vector<kiv_source_t *> children;
	kiv_source_enum_full_tree(
		kiv_scene_get_source(s),
		[](kiv_source_t *, kiv_source_t *child, void *param) {
			static_cast<std::vector<kiv_source_t *> *>(param)->push_back(child);
		},
		&children);
	std::vector<kiv_source_t *> added_sources;
	for (kiv_sceneitem_t *item : added)
		added_sources.push_back(kiv_sceneitem_get_source(item));
	EXPECT_EQ(children, added_sources);

	// added is a reference to the test's list and visited is the walk's own record. Both are
	// needed inside a callback that takes a single pointer.
	struct removal {
		std::vector<kiv_sceneitem_t *> &added;
		std::vector<kiv_sceneitem_t *> visited;
	} walk = {added, {}};
	kiv_scene_enum_items(
		s,
		[](kiv_scene_t *, kiv_sceneitem_t *item, void *param) {
			removal *r = static_cast<removal *>(param);
			r->visited.push_back(item);
			const auto at = std::find(r->added.begin(), r->added.end(), item);
			// The topmost item has none above it, so nothing is removed there. Visiting item 0
			// removes 1, the next visit is then 2, which removes 3, and so on up to 68: 35 visits
			// in all.
			if (at != r->added.end() && at + 1 != r->added.end())
				kiv_sceneitem_remove(*(at + 1));
			return true;
		},
		&walk);
	std::vector<kiv_sceneitem_t *> every_other;
	for (size_t i = 0; i < added.size(); i += 2)
		every_other.push_back(added[i]);
	EXPECT_EQ(walk.visited, every_other);
}

TEST_F(SceneTest, OrderMovesAndReorder)
{
	kiv_scene_t *s = scene("order");
	kiv_sceneitem_t *a = kiv_scene_add(s, video("a"));
	kiv_sceneitem_t *b = kiv_scene_add(s, video("b"));
	kiv_sceneitem_t *c = kiv_scene_add(s, video("c"));

	kiv_sceneitem_set_order(a, (enum kiv_order_movement)7);
	EXPECT_EQ(kiv_sceneitem_get_order_position(a), 0) << "an unknown movement keeps the item";
	kiv_sceneitem_set_order(a, KIV_ORDER_MOVE_TOP);
	EXPECT_EQ(kiv_sceneitem_get_order_position(a), 2);
	// After the move to the top the order is b, c, a. Position 99 is past the end and is taken as
	// the last place, which gives c, a, b.
	kiv_sceneitem_set_order_position(b, 99);
	EXPECT_EQ(kiv_sceneitem_get_order_position(b), 2);

	int reorders = 0;
	signal_handler_connect(
		kiv_source_get_signal_handler(kiv_scene_get_source(s)), "reorder",
		[](void *param, calldata_t *) { ++*static_cast<int *>(param); }, &reorders);
	// This is the order the scene already has, so nothing changes and no signal is sent. The next
	// list leaves out c and is refused as a whole instead of being applied in part.
	kiv_sceneitem_t *same[] = {c, a, b};
	EXPECT_FALSE(kiv_scene_reorder_items(s, same, 3));
	kiv_sceneitem_t *missing[] = {a, b};
	EXPECT_FALSE(kiv_scene_reorder_items(s, missing, 2));
	EXPECT_EQ(reorders, 0);
	kiv_sceneitem_t *fresh[] = {b, a, c};
	EXPECT_TRUE(kiv_scene_reorder_items(s, fresh, 3));
	EXPECT_EQ(reorders, 1);
	EXPECT_EQ(kiv_sceneitem_get_order_position(c), 2);
}

/* ------------------------------------------------------------------------- */
/* Scene audio */

// The time of a frame offset at 48 kHz, rounded up so that it converts back to that frame.
uint64_t at_frame(uint64_t t0, uint64_t frame)
{
	// Frame 256 lies at 5,333,333.3 ns. Cut to 5,333,333 it would convert back to frame 255;
	// rounded up to 5,333,334 it gives 256.
	return t0 + (frame * 1000000000ULL + 47999) / 48000;
}

class SceneAudioTest : public SceneTest {
protected:
	// Writes the finished tick straight into the source's output buffer, with a timestamp and no
	// pending flag, so the parent finds audio that is ready. Both channels of the first mix hold
	// the same constant, so a mixed sample shows which children took part. A timestamp of 0 is
	// used for a child without audio.
	kiv_source_t *audio_child(const char *name, uint64_t ts, float value)
	{
		kiv_source_t *source = keep(kiv_source_create("scene_test_audio", name, nullptr, nullptr));
		source->audio_ts = ts;
		source->audio_pending = false;
		for (size_t ch = 0; ch < 2; ch++)
			for (size_t i = 0; i < AUDIO_OUTPUT_FRAMES_PER_TICK; i++)
				source->audio_output_buf[0][ch][i] = value;
		return source;
	}
	bool render(kiv_scene_t *s, uint64_t *ts)
	{
		// The buffers are cleared first because a render that produces nothing may leave them as
		// they are, and the samples of an earlier call would then be read as its result.
		std::fill(std::begin(out_l), std::end(out_l), 0.0f);
		std::fill(std::begin(out_r), std::end(out_r), 0.0f);
		struct kiv_source_audio_mix mix = {};
		mix.output[0].data[0] = out_l;
		mix.output[0].data[1] = out_r;
		kiv_source_t *source = kiv_scene_get_source(s);
		// The scene's own callback is called directly with two channels at 48 kHz, without the
		// engine's audio thread, so a test decides exactly when a tick happens.
		return source->info.audio_render(source->context.data, ts, &mix, 1, 2, 48000);
	}
	float out_l[AUDIO_OUTPUT_FRAMES_PER_TICK];
	float out_r[AUDIO_OUTPUT_FRAMES_PER_TICK];
};

TEST_F(SceneAudioTest, AHideInMidTickSwitchesAtItsSample)
{
	kiv_scene_t *s = scene("audio");
	const uint64_t t0 = 5000 * ms;
	kiv_source_t *mic = audio_child("mic", t0, 0.5f);
	kiv_sceneitem_t *item = kiv_scene_add(s, mic);
	// Makes the item visible at once instead of queueing the change for the audio, so the hide
	// below is the only action in this tick.
	kiv_sceneitem_set_visible_now(item, true);
	// A hide 256 frames into the tick (256 / 48000 s).
	struct kiv_scene_item_action hide = {false, at_frame(t0, 256)};
	da_push_back(item->audio_actions, &hide);
	uint64_t ts = 0;
	ASSERT_TRUE(render(s, &ts));
	EXPECT_EQ(ts, t0);
	// Sample 255 is the last before the action and sample 256 the first after it. The item counts
	// as hidden once the tick that contains the action has been rendered.
	EXPECT_FLOAT_EQ(out_l[255], 0.5f);
	EXPECT_FLOAT_EQ(out_l[256], 0.0f);
	EXPECT_FLOAT_EQ(out_r[1023], 0.0f);
	EXPECT_FALSE(item->visible);
}

TEST_F(SceneAudioTest, ALateChildLandsAtItsOffset)
{
	kiv_scene_t *s = scene("audio");
	const uint64_t t0 = 5000 * ms;
	kiv_sceneitem_set_visible_now(kiv_scene_add(s, audio_child("early", t0, 0.25f)), true);
	// This child starts 100 frames after the earlier one, whose time becomes the start of the
	// tick. Samples 0 to 99 hold 0.25 alone, and from sample 100 on both add up to 0.75.
	kiv_sceneitem_set_visible_now(kiv_scene_add(s, audio_child("late", at_frame(t0, 100), 0.5f)),
				      true);
	uint64_t ts = 0;
	ASSERT_TRUE(render(s, &ts));
	EXPECT_FLOAT_EQ(out_l[99], 0.25f);
	EXPECT_FLOAT_EQ(out_l[100], 0.75f);
	EXPECT_FLOAT_EQ(out_l[1023], 0.75f);
}

TEST_F(SceneAudioTest, ASilentSceneStillAppliesActions)
{
	kiv_scene_t *s = scene("audio");
	kiv_source_t *mic = audio_child("mic", 0, 0.0f);
	kiv_sceneitem_t *item = kiv_scene_add(s, mic);
	EXPECT_FALSE(item->visible) << "the add waits for the audio";
	uint64_t ts = 0;
	// Without audio the render returns false, but it still has to apply the queued show. Otherwise
	// an item in a silent scene would never become visible, and the hide below would never give
	// back its active reference.
	EXPECT_FALSE(render(s, &ts));
	EXPECT_TRUE(item->visible);
	kiv_sceneitem_set_visible(item, false);
	EXPECT_FALSE(render(s, &ts));
	EXPECT_FALSE(item->visible);
	EXPECT_EQ(item->active_refs, 0);
}

/* ------------------------------------------------------------------------- */
/* Transitions */

class TransitionTest : public SceneAudioTest {
protected:
	void SetUp() override
	{
		SceneAudioTest::SetUp();
		fade = keep(kiv_source_create_private("scene_test_crossfade", "fade", nullptr));
		// stops counts the transition_stop signals from the start of the test, so a transition
		// that signalled its end twice would be noticed.
		signal_handler_connect(
			kiv_source_get_signal_handler(fade), "transition_stop",
			[](void *param, calldata_t *) { ++*static_cast<int *>(param); }, &stops);
	}
	kiv_source_t *fade = nullptr;
	int stops = 0;
};

TEST_F(TransitionTest, StartingTowardAIsRefused)
{
	kiv_source_t *a = video("a");
	kiv_transition_set(fade, a);
	// a is already what the transition shows, so there is nothing to move to, and the refusal must
	// leave the transition idle.
	EXPECT_FALSE(kiv_transition_start(fade, KIV_TRANSITION_MODE_AUTO, 300, a));
	EXPECT_FALSE(kiv_transition_is_active(fade));
}

TEST_F(TransitionTest, DurationZeroEndsAtTheNextRender)
{
	kiv_source_t *a = video("a"), *b = video("b");
	kiv_transition_set(fade, a);
	ASSERT_TRUE(kiv_transition_start(fade, KIV_TRANSITION_MODE_AUTO, 0, b));
	EXPECT_TRUE(kiv_transition_is_active(fade));
	// One nanosecond past the present puts the video clock after the start time, and with a
	// duration of 0 that already counts as the end: time 1.0.
	kiv->video.video_time = os_gettime_ns() + 1;
	EXPECT_FLOAT_EQ(kiv_transition_get_time(fade), 1.0f);
	kiv_transition_video_render_direct(fade, KIV_TRANSITION_SOURCE_B);
	uint64_t ts = 0;
	// The mix has no sample buffers. Both children are video-only sources, so this render serves
	// to end the transition, not to produce sound.
	struct kiv_source_audio_mix mix = {};
	kiv_transition_audio_render(fade, &ts, &mix, 1, 2, 48000, crossfade_test::fade_a, crossfade_test::fade_b);
	EXPECT_FALSE(kiv_transition_is_active(fade));
	kiv_source_t *shown = kiv_transition_get_source(fade, KIV_TRANSITION_SOURCE_A);
	EXPECT_EQ(shown, b);
	// kiv_transition_get_source returns a reference of its own, which has to be released in
	// addition to the one that keep() holds.
	kiv_source_release(shown);
	EXPECT_EQ(stops, 1);
}

TEST_F(TransitionTest, TimedFadeMixesBothSources)
{
	const uint64_t t0 = os_gettime_ns();
	kiv_source_t *a = audio_child("a", t0, 1.0f), *b = audio_child("b", t0, 1.0f);
	kiv_transition_set(fade, a);
	ASSERT_TRUE(kiv_transition_start(fade, KIV_TRANSITION_MODE_AUTO, 1000, b));
	// start() takes the present time, which is slightly after t0. Setting it back puts the first
	// sample of the block at the very beginning of the fade.
	fade->transition.start_time = t0; // the fade starts exactly at the block
	uint64_t ts = 0;
	struct kiv_source_audio_mix mix = {};
	std::fill(std::begin(out_l), std::end(out_l), 0.0f);
	mix.output[0].data[0] = out_l;
	mix.output[0].data[1] = out_r;
	// One channel is asked for, so out_r is neither cleared nor checked. With both children at 1.0
	// the sum of the two gains is seen directly, and it must stay 1 at each sample.
	ASSERT_TRUE(kiv_transition_audio_render(fade, &ts, &mix, 1, 1, 48000, crossfade_test::fade_a, crossfade_test::fade_b));
	for (size_t i : {0u, 512u, 1023u})
		EXPECT_NEAR(out_l[i], 1.0f, 1e-5f) << "A fades out as B fades in, sample " << i;
}

TEST_F(TransitionTest, ManualTorqueZeroAndForceStop)
{
	kiv_source_t *a = video("a"), *b = video("b");
	kiv_transition_set(fade, a);
	ASSERT_TRUE(kiv_transition_start(fade, KIV_TRANSITION_MODE_MANUAL, 0, b));
	// Torque sets how fast the manual value follows its target. With 0 the value must jump to the
	// target in one tick; a plain step of torque size would leave it at 0 for good.
	kiv_transition_set_manual_torque(fade, 0.0f, 0.0f);
	kiv_transition_set_manual_time(fade, 0.4f);
	kiv_transition_tick(fade, 0.016f);
	EXPECT_FLOAT_EQ(fade->transition.manual_val, 0.4f);

	kiv_transition_force_stop(fade);
	EXPECT_EQ(stops, 1);
	EXPECT_TRUE(kiv_transition_is_active(fade)) << "a forced stop only signals";

	// Going back to 0 ends a manual transition at its starting side, so A is still a and not b.
	kiv_transition_set_manual_time(fade, 0.0f);
	EXPECT_FALSE(kiv_transition_is_active(fade));
	kiv_source_t *shown = kiv_transition_get_source(fade, KIV_TRANSITION_SOURCE_A);
	EXPECT_EQ(shown, a);
	kiv_source_release(shown);
}

TEST_F(TransitionTest, FadeToNothingEndsEmpty)
{
	kiv_source_t *a = video("a");
	kiv_transition_set(fade, a);
	ASSERT_TRUE(kiv_transition_start(fade, KIV_TRANSITION_MODE_AUTO, 0, nullptr));
	EXPECT_TRUE(kiv_transition_is_active(fade));
	kiv->video.video_time = os_gettime_ns() + 1;
	kiv_transition_video_render_direct(fade, KIV_TRANSITION_SOURCE_A);
	uint64_t ts = 0;
	struct kiv_source_audio_mix mix = {};
	kiv_transition_audio_render(fade, &ts, &mix, 1, 2, 48000, crossfade_test::fade_a, crossfade_test::fade_b);
	EXPECT_FALSE(kiv_transition_is_active(fade));
	// There is no source to return here, so there is no reference to release either.
	EXPECT_EQ(kiv_transition_get_source(fade, KIV_TRANSITION_SOURCE_A), nullptr);
}

TEST_F(TransitionTest, AudioMixSkipsAChildAtTheTickEnd)
{
	const uint64_t t0 = os_gettime_ns();
	kiv_source_t *a = audio_child("a", t0, 1.0f);
	// A tick covers samples 0 to 1023, so a start at frame 1024 is the first moment outside it. An
	// offset taken as still inside would write past the end of the buffer.
	kiv_source_t *b = audio_child("b", at_frame(t0, 1024), 1.0f);
	kiv_transition_set(fade, a);
	// The fade is 100 seconds long, so A keeps nearly its full level through the roughly 21 ms of
	// this tick, and a contribution from B would be easy to see.
	ASSERT_TRUE(kiv_transition_start(fade, KIV_TRANSITION_MODE_AUTO, 100000, b));
	uint64_t ts = 0;
	struct kiv_source_audio_mix mix = {};
	std::fill(std::begin(out_l), std::end(out_l), 0.0f);
	mix.output[0].data[0] = out_l;
	ASSERT_TRUE(kiv_transition_audio_render(fade, &ts, &mix, 1, 1, 48000, crossfade_test::fade_a, crossfade_test::fade_b));
	EXPECT_EQ(ts, t0);
	EXPECT_LE(out_l[1023], 1.0f) << "B starts after this tick and adds nothing";
}

/* ------------------------------------------------------------------------- */
/* Duplication and saving */

TEST_F(SceneTest, DuplicateModesShareOrCopySources)
{
	kiv_scene_t *s = scene("original");
	kiv_source_t *pic = video("picture");
	// The same source is added twice, so that a copying mode has to remember that it has already
	// copied this source; otherwise each item would get its own copy.
	kiv_scene_add(s, pic);
	kiv_scene_add(s, pic);

	const struct {
		enum kiv_scene_duplicate_type type;
		bool same_source;
		bool is_private;
	} cases[] = {
		{KIV_SCENE_DUP_REFS, true, false},
		{KIV_SCENE_DUP_COPY, false, false},
		{KIV_SCENE_DUP_PRIVATE_REFS, true, true},
		{KIV_SCENE_DUP_PRIVATE_COPY, false, true},
	};
	int n = 0;
	for (const auto &c : cases) {
		std::string name = "copy " + std::to_string(n++);
		kiv_scene_t *copy = kiv_scene_duplicate(s, name.c_str(), c.type);
		ASSERT_NE(copy, nullptr);
		// The duplicate comes with a reference that the caller owns. keep() takes it over, so it
		// is also released when an assert below ends the test early.
		keep(kiv_scene_get_source(copy));
		kiv_sceneitem_t *first = copy->first_item;
		ASSERT_NE(first, nullptr);
		ASSERT_NE(first->next, nullptr);
		EXPECT_EQ(first->source == pic, c.same_source) << name;
		EXPECT_EQ(first->source, first->next->source) << name << ": one source copied once";
		EXPECT_EQ(kiv_scene_get_source(copy)->context.is_private, c.is_private) << name;
	}
}

// The saved entry of the item with this name; null when there is none.
kiv_data_t *saved_entry(kiv_data_array_t *saved, const char *name, size_t *index)
{
	// The entry returned carries a reference that the caller releases; entries that do not match
	// are released on the way. index is written only on a match, so callers start it with a value
	// that no entry has.
	for (size_t i = 0; i < kiv_data_array_count(saved); i++) {
		kiv_data_t *entry = kiv_data_array_item(saved, i);
		if (strcmp(kiv_data_get_string(entry, "name"), name) == 0) {
			*index = i;
			return entry;
		}
		kiv_data_release(entry);
	}
	return nullptr;
}

TEST_F(SceneTest, SavedSceneLoadsBackWithItsGroup)
{
	kiv_scene_t *s = scene("saved");
	kiv_source_t *a = video("saved a", 100, 100), *b = video("saved b", 100, 100);
	kiv_sceneitem_t *ia = kiv_scene_add(s, a);
	kiv_sceneitem_t *ib = kiv_scene_add(s, b);
	kiv_sceneitem_set_scale_filter(ib, KIV_SCALE_LANCZOS);
	kiv_sceneitem_t *items[] = {ia};
	kiv_sceneitem_t *group_item = kiv_scene_insert_group(s, "saved group", items, 1);
	ASSERT_NE(group_item, nullptr);
	// Loading finds sources that exist; the group source lives on through the load like a
	// source the program loaded before the scene.
	keep(kiv_source_get_ref(kiv_sceneitem_get_source(group_item)));

	kiv_source_t *source = kiv_scene_get_source(s);
	// Saving writes the items into the source's own settings, so the array read next is the one
	// that the load further down will use.
	kiv_source_save(source);
	kiv_data_t *settings = kiv_source_get_settings(source);
	kiv_data_array_t *saved = kiv_data_get_array(settings, "items");
	ASSERT_EQ(kiv_data_array_count(saved), 3u) << "a's backup, the group, b";
	{
		// Keys in the order they are written.
		const std::string json = kiv_data_get_json(settings);
		size_t last = 0;
		for (const char *key : {"\"id_counter\"", "\"custom_size\"", "\"items\"", "\"name\"",
					"\"source_uuid\"", "\"visible\"", "\"locked\"", "\"rot\"", "\"scale_ref\"",
					"\"align\"", "\"bounds_type\"", "\"crop_left\"", "\"id\"", "\"pos\"",
					"\"scale_filter\"", "\"blend_method\"", "\"blend_type\"",
					"\"show_transition\"", "\"hide_transition\"", "\"private_settings\""}) {
			// The search goes on from the last key found, since names such as "name" occur in each
			// entry. Each key therefore has to follow the one before it, which checks the order
			// and not just the presence.
			const size_t at = json.find(key, last);
			ASSERT_NE(at, std::string::npos) << key << " after position " << last;
			last = at;
		}
	}
	size_t backup_index = 9, group_index = 9, b_index = 9;
	kiv_data_t *backup = saved_entry(saved, "saved a", &backup_index);
	kiv_data_t *group = saved_entry(saved, "saved group", &group_index);
	kiv_data_t *entry_b = saved_entry(saved, "saved b", &b_index);
	ASSERT_TRUE(backup && group && entry_b);
	EXPECT_TRUE(kiv_data_get_bool(backup, "group_item_backup"));
	EXPECT_LT(backup_index, group_index) << "a group's contents come before the group";
	// The entries belong to the saved array, so these edits change what is loaded. A bad UUID
	// forces the lookup by name, and the filter written in capitals must still be understood.
	kiv_data_set_string(entry_b, "source_uuid", "not a uuid");
	kiv_data_set_string(entry_b, "scale_filter", "LANCZOS");
	kiv_data_release(backup);
	kiv_data_release(group);
	kiv_data_release(entry_b);
	// An entry whose source does not exist must be skipped with one warning, without stopping the
	// load of the others.
	kiv_data_t *missing = kiv_data_create();
	kiv_data_set_string(missing, "name", "nobody");
	kiv_data_array_push_back(saved, missing);
	kiv_data_release(missing);

	// Loads the scene into itself. The item pointers from before are not used after this; the
	// checks look the items up again by name.
	kiv_source_load(source);
	EXPECT_EQ(log.count(LOG_WARNING, "[scene_load_item] Source nobody not found!"), 1);
	kiv_sceneitem_t *loaded_b = kiv_scene_find_source(s, "saved b");
	ASSERT_NE(loaded_b, nullptr) << "a UUID that is not one falls back to the name";
	EXPECT_EQ(loaded_b->scale_filter, KIV_SCALE_LANCZOS);
	EXPECT_NE(kiv_scene_get_group(s, "saved group"), nullptr);
	EXPECT_EQ(kiv_scene_find_source(s, "saved a"), nullptr) << "the backup entry is not loaded";
	kiv_data_array_release(saved);
	kiv_data_release(settings);
}

TEST_F(SceneTest, TransformStatesRoundTripAndIgnoreUnknownIds)
{
	kiv_scene_t *s = scene("states");
	kiv_sceneitem_t *item = kiv_scene_add(s, video("moved"));
	struct vec2 pos;
	vec2_set(&pos, 40, 30);
	kiv_sceneitem_set_pos(item, &pos);
	kiv_data_t *states = kiv_scene_save_transform_states(s, true);
	const char *json = kiv_data_get_json(states);
	// The JSON text belongs to states, so it is copied before states is released.
	std::string text = json ? json : "";
	kiv_data_release(states);

	vec2_set(&pos, 500, 500);
	kiv_sceneitem_set_pos(item, &pos);
	// Only the text is passed in, so the scene and its items have to be found by the UUIDs and ids
	// it contains.
	kiv_scene_load_transform_states(text.c_str());
	kiv_sceneitem_get_pos(item, &pos);
	EXPECT_FLOAT_EQ(pos.x, 40.0f);
	EXPECT_FLOAT_EQ(pos.y, 30.0f);

	// Neither text that is not JSON nor an entry for an unknown scene and item may move anything,
	// so the position restored above has to hold.
	kiv_scene_load_transform_states("{ not json");
	const std::string unknown = "{\"scenes_and_groups\":[{\"scene_uuid\":\"x\",\"items\":[{\"id\":99}]}]}";
	kiv_scene_load_transform_states(unknown.c_str());
	kiv_sceneitem_get_pos(item, &pos);
	EXPECT_FLOAT_EQ(pos.x, 40.0f);
}

} // namespace
