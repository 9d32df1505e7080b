// Engine start-up and shutdown, versions, locale, arguments, private data, main canvas.

#include "engine-fixture.h"

#include <atomic>
#include <cstring>
#include <string>

#include "foundation/calldata.h"
#include "foundation/profiler.h"
#include "foundation/signal.h"
#include "test-source-type.h"

namespace {

// The uuid that the main canvas must carry after start-up, in the usual 36-character form.
const char *main_uuid = "3f8a2c71-5e04-4b19-8d62-a07c94e1b5d3";

TEST(KivCore, StartAndShutdownGiveBackEveryAllocationAndLogThroughTheHandler)
{
	LogCapture log;
	// Counted before start-up and compared after shutdown, so any block the engine keeps makes the
	// two numbers differ.
	long before = bnum_allocs();

	ASSERT_FALSE(kiv_initialized());
	ASSERT_TRUE(kiv_startup("zh-CN", "C:/config/plugin_config", nullptr));
	EXPECT_TRUE(kiv_initialized());
	EXPECT_STREQ(kiv_get_locale(), "zh-CN");
	EXPECT_NE(kiv_get_signal_handler(), nullptr);
	EXPECT_NE(kiv_get_proc_handler(), nullptr);
	EXPECT_NE(kiv_get_profiler_name_store(), nullptr);
	kiv_shutdown();

	EXPECT_FALSE(kiv_initialized());
	EXPECT_EQ(kiv_get_locale(), nullptr);
	EXPECT_EQ(bnum_allocs(), before);

	// System information and data teardown reached the installed handler.
	EXPECT_TRUE(log.contains(LOG_INFO, "Physical Cores: "));
	EXPECT_TRUE(log.contains(LOG_INFO, "Windows Version: "));
	EXPECT_TRUE(log.contains(LOG_INFO, "Running as administrator: "));
	EXPECT_TRUE(log.contains(LOG_INFO, "Freeing KIV context data"));
	// Nothing was left over, so no group reports remaining objects.
	EXPECT_FALSE(log.contains("were remaining"));
}

TEST(KivCore, SecondStartupIsRefusedAndTheFirstCoreKeepsWorking)
{
	LogCapture log;
	ASSERT_TRUE(kiv_startup("en-US", nullptr, nullptr));
	// The getter hands out a counted reference, so this one and main_now are both released before
	// shutdown. Otherwise the canvas would still be held when the engine goes down.
	kiv_canvas_t *first_main = kiv_get_main_canvas();

	// A different locale is passed on purpose: had the refused call changed anything, the locale
	// check below would show it.
	EXPECT_FALSE(kiv_startup("zh-CN", nullptr, nullptr));
	EXPECT_TRUE(log.contains(LOG_WARNING, "Tried to call kiv_startup more than once"));
	EXPECT_TRUE(kiv_initialized());
	EXPECT_STREQ(kiv_get_locale(), "en-US");

	kiv_canvas_t *main_now = kiv_get_main_canvas();
	EXPECT_EQ(main_now, first_main);
	kiv_canvas_release(main_now);
	kiv_canvas_release(first_main);
	kiv_shutdown();
}

TEST(KivCore, RestartAfterShutdownBuildsAFreshCore)
{
	long before = bnum_allocs();
	// The allocation count is compared once after all three rounds, so a leak in any round shows
	// up. A null locale is accepted and reads back as null.
	for (int round = 0; round < 3; round++) {
		ASSERT_TRUE(kiv_startup(nullptr, nullptr, nullptr));
		EXPECT_EQ(kiv_get_locale(), nullptr);
		kiv_shutdown();
	}
	EXPECT_EQ(bnum_allocs(), before);
}

TEST(KivCore, CallersNameStoreOutlivesTheEngine)
{
	// The caller owns this store and frees it after shutdown. The engine only borrows it, so it
	// must stay alive for as long as the engine runs.
	profiler_name_store_t *store = profiler_name_store_create();
	ASSERT_TRUE(kiv_startup("en-US", nullptr, store));
	EXPECT_EQ(kiv_get_profiler_name_store(), store);
	kiv_shutdown();

	// Still usable: shutdown did not free it.
	EXPECT_STREQ(profile_store_name(store, "after %d", 1), "after 1");
	profiler_name_store_free(store);
}

TEST(KivCore, VersionNumbers)
{
	EXPECT_EQ(kiv_get_version(), 0x20010001u);
	EXPECT_STREQ(kiv_get_version_string(), "1.0.0");
}

TEST(KivCore, CommandLineArgumentsAreStoredOnceInOneBlock)
{
	// Before any arguments are stored, the result is a zero count with a null array.
	struct kiv_cmdline_args none = kiv_get_cmdline_args();
	EXPECT_EQ(none.argc, 0);
	EXPECT_EQ(none.argv, nullptr);

	ASSERT_TRUE(kiv_startup("en-US", nullptr, nullptr));
	// The empty last argument checks that it keeps its own slot and is not dropped.
	const char *first[] = {"sorvel.exe", "--pipeline", ""};
	kiv_set_cmdline_args(3, first);
	const char *second[] = {"other.exe"};
	// The first call wins: this one is ignored, and the three arguments above remain.
	kiv_set_cmdline_args(1, second);

	struct kiv_cmdline_args args = kiv_get_cmdline_args();
	ASSERT_EQ(args.argc, 3);
	EXPECT_STREQ(args.argv[0], "sorvel.exe");
	EXPECT_STREQ(args.argv[1], "--pipeline");
	EXPECT_STREQ(args.argv[2], "");
	// As with main's argv, a null pointer follows the last argument, here at index 3.
	EXPECT_EQ(args.argv[3], nullptr);

	kiv_shutdown();
	// The arguments are fetched again because shutdown discards the stored ones; the argv read
	// earlier must not be used past that point.
	args = kiv_get_cmdline_args();
	EXPECT_EQ(args.argc, 0);
	EXPECT_EQ(args.argv, nullptr);
}

TEST_F(EngineTest, PrivateDataIsReplacedAppliedAndCleared)
{
	kiv_data_t *update = kiv_data_create();
	kiv_data_set_bool(update, "AbsoluteCoordinates", true);
	kiv_set_private_data(update);
	kiv_data_t *extra = kiv_data_create();
	kiv_data_set_int(extra, "Other", 5);
	// Applying merges into the existing private data, so "AbsoluteCoordinates" from the earlier
	// set stays beside the new "Other".
	kiv_apply_private_data(extra);

	kiv_data_t *priv = kiv_get_private_data();
	EXPECT_TRUE(kiv_data_get_bool(priv, "AbsoluteCoordinates"));
	EXPECT_EQ(kiv_data_get_int(priv, "Other"), 5);
	kiv_data_release(priv);

	// Setting null drops the values that came from the set call as well as those that came from
	// the apply call.
	kiv_set_private_data(nullptr);
	priv = kiv_get_private_data();
	EXPECT_FALSE(kiv_data_has_user_value(priv, "AbsoluteCoordinates"));
	EXPECT_FALSE(kiv_data_has_user_value(priv, "Other"));
	kiv_data_release(priv);

	// The caller's objects were not kept.
	kiv_data_release(update);
	kiv_data_release(extra);
}

TEST_F(EngineTest, MainCanvasIsRegisteredByNameAndFixedUuid)
{
	// This getter and the two lookups below each return a counted reference to the same canvas,
	// hence the three releases at the end.
	kiv_canvas_t *main_canvas = kiv_get_main_canvas();
	ASSERT_NE(main_canvas, nullptr);
	EXPECT_STREQ(kiv_canvas_get_name(main_canvas), "Main");
	EXPECT_STREQ(kiv_canvas_get_uuid(main_canvas), main_uuid);
	EXPECT_EQ(kiv_canvas_get_flags(main_canvas), 15u);
	EXPECT_EQ(kiv_obj_get_type(main_canvas), KIV_OBJ_TYPE_CANVAS);
	EXPECT_EQ(kiv_obj_get_id(main_canvas), nullptr);
	EXPECT_FALSE(kiv_obj_is_private(main_canvas));
	EXPECT_EQ(kiv_obj_get_type(nullptr), KIV_OBJ_TYPE_INVALID);

	kiv_canvas_t *by_name = kiv_get_canvas_by_name("Main");
	kiv_canvas_t *by_uuid = kiv_get_canvas_by_uuid(main_uuid);
	EXPECT_EQ(by_name, main_canvas);
	EXPECT_EQ(by_uuid, main_canvas);
	// Name lookup is case-sensitive.
	EXPECT_EQ(kiv_get_canvas_by_name("main"), nullptr);
	// 35 and 37 characters find nothing.
	EXPECT_EQ(kiv_get_canvas_by_uuid("3f8a2c71-5e04-4b19-8d62-a07c94e1b5d"), nullptr);
	EXPECT_EQ(kiv_get_canvas_by_uuid("3f8a2c71-5e04-4b19-8d62-a07c94e1b5d3x"), nullptr);

	int count = 0;
	// The counter travels through param because a lambda must capture nothing to convert to a
	// plain function pointer.
	kiv_enum_canvases(
		[](void *param, kiv_canvas_t *canvas) {
			++*(int *)param;
			return strcmp(kiv_canvas_get_name(canvas), "Main") == 0;
		},
		&count);
	EXPECT_EQ(count, 1);

	kiv_canvas_release(by_uuid);
	kiv_canvas_release(by_name);
	kiv_canvas_release(main_canvas);
}

// Signal callback that adds one to the int behind param. That int must live for as long as the
// callback stays connected.
void count_signal(void *param, calldata_t *)
{
	++*(int *)param;
}

TEST(KivCore, CoreSignalsAreDeclaredAndTheMainCanvasIsDestroyedAtShutdown)
{
	ASSERT_TRUE(kiv_startup("en-US", nullptr, nullptr));
	static const char *declared[] = {"source_create", "source_volume", "channel_change", "hotkey_layout_change",
					 "canvas_create", "canvas_rename", "video_reset"};
	calldata_t cd;
	calldata_init(&cd);
	for (const char *name : declared) {
		// The counter lives for one pass of the loop only, so the callback is disconnected before
		// the pass ends. Otherwise the handler would keep a pointer to a dead variable.
		int calls = 0;
		signal_handler_connect(kiv_get_signal_handler(), name, count_signal, &calls);
		signal_handler_signal(kiv_get_signal_handler(), name, &cd);
		signal_handler_disconnect(kiv_get_signal_handler(), name, count_signal, &calls);
		EXPECT_EQ(calls, 1) << name;
	}
	calldata_free(&cd);

	int destroyed = 0;
	// This callback and the one on the canvas's own handler stay connected through shutdown,
	// because that is when both destroy signals are sent. The two counters outlive the call.
	signal_handler_connect(kiv_get_signal_handler(), "canvas_destroy", count_signal, &destroyed);
	kiv_canvas_t *main_canvas = kiv_get_main_canvas();
	int canvas_destroyed = 0;
	signal_handler_connect(kiv_canvas_get_signal_handler(main_canvas), "destroy", count_signal,
			       &canvas_destroyed);
	// The test's own reference is dropped first, so that the canvas goes down as part of a normal
	// shutdown and not as an object still held.
	kiv_canvas_release(main_canvas);
	kiv_shutdown();
	EXPECT_EQ(destroyed, 1);
	EXPECT_EQ(canvas_destroyed, 1);
}

TEST(KivCore, ObjectsStillHeldAtShutdownAreDestroyedAndCounted)
{
	LogCapture log;
	long before = bnum_allocs();
	ASSERT_TRUE(kiv_startup("en-US", nullptr, nullptr));
	// This reference is deliberately not released before shutdown, which makes the canvas the one
	// remaining object that the log reports.
	kiv_canvas_t *held = kiv_get_main_canvas();
	kiv_weak_canvas_t *weak = kiv_canvas_get_weak_canvas(held);
	kiv_shutdown();

	EXPECT_TRUE(log.contains(LOG_INFO, "\t1 canvas(s) were remaining"));
	// The weak reference expires although the strong one was never given back: shutdown destroys
	// the object whatever its count.
	EXPECT_TRUE(kiv_weak_object_expired(weak));
	EXPECT_EQ(kiv_weak_canvas_get_canvas(weak), nullptr);

	// A release after shutdown is refused with a warning instead of touching freed memory.
	kiv_canvas_release(held);
	EXPECT_TRUE(log.contains(LOG_WARNING, "Tried to release a canvas when the KIV core is shut down!"));
	kiv_object_release(held);
	EXPECT_TRUE(log.contains(LOG_WARNING, "Tried to release an object when the KIV core is shut down!"));

	// The weak reference has its own lifetime and can be released after the core is gone. It must
	// go before the allocation count is compared.
	kiv_weak_canvas_release(weak);
	EXPECT_EQ(bnum_allocs(), before);
}

// A source type that only counts how often its plug-in data was destroyed.
std::atomic<int> counted_destroys{0};

void register_counted_source()
{
	// The create callback returns the counter's address merely to have non-null plug-in data;
	// nothing is allocated, and the destroy callback only counts. The counter is atomic because
	// destruction may happen on another thread.
	struct kiv_source_info info = test_source_type("test_counted", KIV_SOURCE_TYPE_INPUT, KIV_SOURCE_ASYNC_VIDEO,
			[](void *) { return "counted"; },
			[](kiv_data_t *, kiv_source_t *) -> void * { return &counted_destroys; },
			[](void *) { counted_destroys++; });
	kiv_register_source(&info);
}

// A scene left to the main canvas at shutdown is destroyed on the destruction thread, and
// its items with it, while shutdown itself destroys the sources left by name: neither may
// meet the other's half-destroyed sources. Many items and a few rounds make the two
// overlap on any machine.
TEST(KivCore, SourcesHeldOnlyByAMainCanvasSceneAreDestroyedOnceAtShutdown)
{
	constexpr int items = 200, rounds = 5;
	LogCapture log;
	// The counter is a global, so it is reset here and then runs on through all rounds.
	counted_destroys = 0;
	for (int round = 0; round < rounds; round++) {
		ASSERT_TRUE(kiv_startup("en-US", nullptr, nullptr));
		register_counted_source();
		kiv_scene_t *scene = kiv_scene_create("Live");
		ASSERT_NE(scene, nullptr);
		for (int i = 0; i < items; i++) {
			kiv_source_t *source =
				kiv_source_create("test_counted", ("item " + std::to_string(i)).c_str(), nullptr, nullptr);
			ASSERT_NE(source, nullptr);
			ASSERT_NE(kiv_scene_add(scene, source), nullptr);
			// Gives up the creation reference, so from here on the scene's item is what keeps the
			// source alive.
			kiv_source_release(source);
		}
		kiv_scene_release(scene);
		kiv_shutdown();
		// The total must be exact: 200 after the first round, 600 after the third, 1000 after the
		// last. A lower number means a missed destroy, a higher one a double destroy. The check
		// also relies on the destruction thread having finished by the time shutdown returns.
		ASSERT_EQ(counted_destroys, (round + 1) * items) << "round " << round;
	}
	EXPECT_FALSE(log.contains(LOG_ERROR, "Double destroy"));
}

TEST_F(EngineTest, VideoResetChecksSizesAndReportsMissingGraphics)
{
	struct kiv_video_info ovi = {};
	ovi.graphics_module = "libkiv-none";
	ovi.fps_num = 30;
	ovi.fps_den = 1;
	ovi.base_width = 1920;
	ovi.base_height = 1080;
	// A width of 1 is too small and 32769 below is too large; the other fields are valid, so the
	// width alone causes each refusal.
	ovi.output_width = 1;
	ovi.output_height = 720;
	EXPECT_EQ(kiv_reset_video(&ovi), KIV_VIDEO_INVALID_PARAM);
	ovi.output_width = 32769;
	EXPECT_EQ(kiv_reset_video(&ovi), KIV_VIDEO_INVALID_PARAM);
	// Widths of 2 and 3 are in range but round down to 0.
	for (uint32_t width : {2u, 3u}) {
		ovi.output_width = width;
		EXPECT_EQ(kiv_reset_video(&ovi), KIV_VIDEO_INVALID_PARAM) << "output width " << width;
	}
	EXPECT_EQ(kiv_reset_video(nullptr), KIV_VIDEO_INVALID_PARAM);
	// The width is made valid again so that the zero frame rate is the only reason left to refuse.
	ovi.output_width = 1280;
	ovi.fps_num = 0;
	EXPECT_EQ(kiv_reset_video(&ovi), KIV_VIDEO_INVALID_PARAM) << "a zero rate";
	ovi.fps_num = 30;

	// These sizes pass the checks, so the reset gets as far as loading the graphics module and
	// fails there. The rounded sizes are written back into the caller's struct even so: 1281
	// becomes 1280 and 721 becomes 720.
	ovi.output_width = 1281;
	ovi.output_height = 721;
	EXPECT_EQ(kiv_reset_video(&ovi), KIV_VIDEO_MODULE_NOT_FOUND);
	EXPECT_EQ(ovi.output_width, 1280u);
	EXPECT_EQ(ovi.output_height, 720u);
	// A failed reset leaves no video set up, so there is no information to return.
	EXPECT_FALSE(kiv_get_video_info(&ovi));
}

TEST(KivCore, VideoResetWithoutEngineFails)
{
	struct kiv_video_info ovi = {};
	// The zero-filled struct would also fail the parameter checks. Getting the general failure
	// code shows that the missing engine is noticed first.
	EXPECT_EQ(kiv_reset_video(&ovi), KIV_VIDEO_FAIL);
}

} // namespace
