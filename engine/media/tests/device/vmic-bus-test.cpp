// The virtual-microphone bus with engine sources, playing on the test environment's
// PulseAudio sinks: selection, start and stop, device changes, source destruction and
// renaming, feedback refusal, the level, pause on inactivity and the audio-reset rebuild.

#include <gtest/gtest.h>

#include <string>

#include "engine-source-support.h"
#include "media/vmic.h"
#include "media/wasapi-render.h"

using namespace device_test;

namespace {

// Drives the bus through its public calls and judges it by return values, the level and the text
// of its log lines. Those calls take no handle, so device, selection and running state belong to
// one shared bus, and sources are selected by name, not by pointer. A typical test makes an active
// source, sets the device, adds the name, starts the bus and feeds tone blocks in real time before
// it reads the level. The base fixture supplies the engine, the log capture and the release of
// listed sources.
class VmicBus : public EngineAudioTest {
protected:
	// An empty id is a fatal failure here, and gtest then skips the test body, so the tests use
	// cable without checking it again.
	void SetUp() override
	{
		EngineAudioTest::SetUp();
		cable = endpoint_id_by_name(cable_name);
		ASSERT_FALSE(cable.empty());
	}

	// Tests expect 1 again after repeating a call to show that the repeat logged nothing.
	int lines(int level, const std::string &text) const { return log.count(level, text); }

	// Feeds the source about duration_ms of tone in 10 ms blocks, in real time.
	void play(kiv_source_t *source, uint32_t duration_ms, float amplitude = 0.5f)
	{
		// 480 frames at 48 kHz last 10 ms, so a duration is rounded up to whole blocks: 95 would
		// feed 10 blocks, 0 none. The sleep after each block keeps the queue from receiving them
		// as one burst.
		for (uint32_t t = 0; t < duration_ms; t += 10) {
			output_tone(source, 480, amplitude);
			os_sleep_ms(10);
		}
	}

	std::string cable;
};

} // namespace

TEST_F(VmicBus, DeviceIsCheckedAndHandedOutAsCopies)
{
	char *name = nullptr, *id = nullptr;
	kiv_vorn_vmic_get_device(&name, &id);
	// No device is set yet, so there is nothing to free before both pointers are reused below.
	EXPECT_EQ(nullptr, name);
	EXPECT_EQ(nullptr, id);

	EXPECT_TRUE(kiv_vorn_vmic_available());
	EXPECT_TRUE(kiv_vorn_vmic_set_device(cable_name, cable.c_str()));
	// A refused id leaves the previous device in place: the read below still returns the cable.
	EXPECT_FALSE(kiv_vorn_vmic_set_device("x", ""));
	EXPECT_FALSE(kiv_vorn_vmic_set_device("x", nullptr));
	EXPECT_TRUE(kiv_vorn_vmic_set_device("Other name", cable.c_str()));

	kiv_vorn_vmic_get_device(&name, &id);
	ASSERT_NE(nullptr, name);
	EXPECT_STREQ(cable_name, name) << "the same id keeps the first name";
	EXPECT_STREQ(cable.c_str(), id);

	// The copies outlive a change of device made meanwhile (by any thread).
	EXPECT_TRUE(kiv_vorn_vmic_set_device(nullptr, "default"));
	EXPECT_STREQ(cable_name, name);
	bfree(name);
	bfree(id);
	// Either out pointer may be null when the caller wants just the other string.
	kiv_vorn_vmic_get_device(&name, nullptr);
	EXPECT_STREQ("default", name) << "a null name is the id";
	bfree(name);
}

TEST_F(VmicBus, SelectionStartAndStop)
{
	EXPECT_FALSE(kiv_vorn_vmic_start());
	EXPECT_EQ(1, lines(LOG_WARNING, "[vorn-vmic] start refused: no device set (kiv_vorn_vmic_set_device first)"));

	make_source("tone_source", "mic");
	make_source("silent_video_source", "camera");
	kiv_vorn_vmic_add_source("mic");
	kiv_vorn_vmic_add_source("mic");
	kiv_vorn_vmic_add_source("camera");
	kiv_vorn_vmic_add_source("");
	kiv_vorn_vmic_add_source(nullptr);
	// The repeated "mic", the empty name and the null add nothing. "camera" counts although it has
	// no audio: selection does not depend on whether a source can be rendered.
	EXPECT_EQ(2u, kiv_vorn_vmic_selected_count());
	EXPECT_EQ(1, lines(LOG_INFO, "[vorn-vmic] source added: 'mic' (bus inactive, pending)"));
	EXPECT_TRUE(kiv_vorn_vmic_source_selected("mic"));
	EXPECT_FALSE(kiv_vorn_vmic_source_selected(nullptr));

	ASSERT_TRUE(kiv_vorn_vmic_set_device(cable_name, cable.c_str()));
	EXPECT_TRUE(kiv_vorn_vmic_start());
	// Starting a running bus succeeds without building anything, which is why the renderer line
	// below still counts 1.
	EXPECT_TRUE(kiv_vorn_vmic_start());
	EXPECT_TRUE(kiv_vorn_vmic_active());
	EXPECT_EQ(1, lines(LOG_INFO, "[vorn-vmic: 'mic'] renderer created (device '" + std::string(cable_name) + "')"));
	// Of the two selected sources "mic" alone gets a renderer, as "camera" outputs no audio, hence
	// 1/2.
	EXPECT_EQ(1, lines(LOG_INFO, "[vorn-vmic] started: device '" + std::string(cable_name) + "' (" + cable +
					     "), 1/2 sources rendering"));

	make_source("tone_source", "system");
	// With the bus running, a source gets its renderer as it is added, with no restart.
	kiv_vorn_vmic_add_source("system");
	EXPECT_EQ(1, lines(LOG_INFO, "[vorn-vmic] source added: 'system' (bus active)"));
	EXPECT_EQ(1, lines(LOG_INFO, "[vorn-vmic: 'system'] renderer created (device '" + std::string(cable_name) + "')"));

	kiv_vorn_vmic_stop();
	EXPECT_FALSE(kiv_vorn_vmic_active());
	EXPECT_EQ(1, lines(LOG_INFO, "[vorn-vmic] stopped"));
	EXPECT_TRUE(kiv_vorn_vmic_start());
	EXPECT_EQ(1, lines(LOG_INFO, "[vorn-vmic] started: device '" + std::string(cable_name) + "' (" + cable +
					     "), 2/3 sources rendering"))
		<< "stop then start renders the same selection";

	kiv_vorn_vmic_remove_source("mic");
	EXPECT_EQ(1, lines(LOG_INFO, "[vorn-vmic] source removed: 'mic'"));
	// Removing a name that is no longer selected is silent, so the count stays 1, and the
	// selection goes from 3 to 2 just once.
	kiv_vorn_vmic_remove_source("mic");
	EXPECT_EQ(1, lines(LOG_INFO, "[vorn-vmic] source removed: 'mic'"));
	EXPECT_EQ(2u, kiv_vorn_vmic_selected_count());
	kiv_vorn_vmic_stop();
}

TEST_F(VmicBus, DestroyedSourceLeavesTheSelectionAndRenamedSourceIsFollowed)
{
	ASSERT_TRUE(kiv_vorn_vmic_set_device(cable_name, cable.c_str()));
	// Created without make_source because this test drops the reference itself; TearDown would
	// release a listed source a second time.
	kiv_source_t *mic = kiv_source_create("tone_source", "mic", nullptr, nullptr);
	kiv_source_inc_active(mic);
	make_source("tone_source", "system");
	kiv_vorn_vmic_add_source("mic");
	kiv_vorn_vmic_add_source("system");
	ASSERT_TRUE(kiv_vorn_vmic_start());

	kiv_source_remove(mic);
	kiv_source_release(mic);
	// The source may leave the selection some time after the release, so this polls for up to 200
	// x 5 ms, about a second.
	for (int i = 0; i < 200 && kiv_vorn_vmic_source_selected("mic"); i++)
		os_sleep_ms(5);
	EXPECT_FALSE(kiv_vorn_vmic_source_selected("mic"));
	EXPECT_EQ(1u, kiv_vorn_vmic_selected_count());

	// A new source under the old name is not rendered until it is added again.
	make_source("tone_source", "mic");
	// The restart makes the bus report its selection afresh: 1/1 is "system" alone, although an
	// active "mic" exists again.
	kiv_vorn_vmic_stop();
	ASSERT_TRUE(kiv_vorn_vmic_start());
	EXPECT_TRUE(log.contains(LOG_INFO, "), 1/1 sources rendering"));

	// The list now holds "system" first and the new "mic" last. Renaming the unselected one must
	// not bring it in, which the count of 0 after removing "desktop" confirms.
	kiv_source_set_name(sources.back(), "mic renamed");
	kiv_source_t *system = sources.front();
	kiv_source_set_name(system, "desktop");
	EXPECT_TRUE(kiv_vorn_vmic_source_selected("desktop"));
	EXPECT_FALSE(kiv_vorn_vmic_source_selected("system"));
	kiv_vorn_vmic_remove_source("desktop");
	EXPECT_EQ(0u, kiv_vorn_vmic_selected_count());
	kiv_vorn_vmic_stop();
	// An empty selection is no reason to refuse a start; a missing device is.
	EXPECT_TRUE(kiv_vorn_vmic_start());
	EXPECT_TRUE(log.contains(LOG_INFO, "), 0/0 sources rendering"));
	kiv_vorn_vmic_stop();
}

TEST_F(VmicBus, LoopbackOfTheBusEndpointIsRefusedAsFeedback)
{
	// Find the default endpoint's own id: "default" on one side, the id on the other.
	std::string default_id;
	for (const endpoint &e : render_endpoints())
		if (audio_device_ids_equal("default", e.id.c_str()))
			default_id = e.id;
	ASSERT_FALSE(default_id.empty());

	// Both pairs name one endpoint by two different strings, so comparing the text of the ids
	// would miss the loop.
	const struct {
		const char *bus_id;
		const char *loopback_id;
	} cases[] = {{default_id.c_str(), "default"}, {"default", default_id.c_str()}};
	for (const auto &c : cases) {
		kiv_data_t *settings = kiv_data_create();
		kiv_data_set_string(settings, "device_id", c.loopback_id);
		make_source("loopback_source", "desktop", settings);
		kiv_data_release(settings);
		ASSERT_TRUE(kiv_vorn_vmic_set_device("bus", c.bus_id));
		kiv_vorn_vmic_add_source("desktop");
		// A refused source does not fail the start: the bus runs with 0/1 rendering and the reason
		// is in the log.
		ASSERT_TRUE(kiv_vorn_vmic_start());
		EXPECT_TRUE(log.contains(LOG_WARNING, "[vorn-vmic: 'desktop'] source captures the virtual-mic endpoint - "
						      "skipped (feedback loop)"));
		EXPECT_TRUE(log.contains(LOG_INFO, "0/1 sources rendering"));
		kiv_vorn_vmic_stop();
		// Each pass undoes its own work because the next reuses the name "desktop". Popping the
		// entry keeps TearDown from releasing it twice, and clearing the log keeps the next pass
		// from matching this one's lines.
		kiv_vorn_vmic_remove_source("desktop");
		kiv_source_remove(sources.back());
		kiv_source_release(sources.back());
		sources.pop_back();
		log.clear();
	}
}

TEST_F(VmicBus, LevelFollowsVolumeAndMute)
{
	kiv_source_t *mic = make_source("tone_source", "mic");
	ASSERT_TRUE(kiv_vorn_vmic_set_device(cable_name, cable.c_str()));
	kiv_vorn_vmic_add_source("mic");
	ASSERT_TRUE(kiv_vorn_vmic_start());

	play(mic, 200);
	// Reading the level also resets it, so each read covers just the blocks rendered since the one
	// before.
	EXPECT_NEAR(0.5f, kiv_vorn_vmic_get_level(), 0.02f);
	EXPECT_EQ(0.0f, kiv_vorn_vmic_get_level()) << "nothing rendered since the last call";
	EXPECT_TRUE(log.contains(LOG_INFO, "[vorn-vmic: 'mic'] first audio block rendered ("));
	EXPECT_TRUE(log.contains(LOG_INFO, " frames, live)"));

	kiv_source_set_volume(mic, 0.5f);
	play(mic, 200);
	// This read is thrown away to discard blocks from around the volume change. The next 100 ms
	// then measure the new volume alone: 0.5 x 0.5 = 0.25.
	kiv_vorn_vmic_get_level();
	play(mic, 100);
	EXPECT_NEAR(0.25f, kiv_vorn_vmic_get_level(), 0.02f);

	kiv_source_set_muted(mic, true);
	play(mic, 200);
	kiv_vorn_vmic_get_level();
	play(mic, 100);
	EXPECT_EQ(0.0f, kiv_vorn_vmic_get_level()) << "muted blocks leave the level alone";
	kiv_vorn_vmic_stop();
}

// The renderer's figures for the status line: the queue it keeps ahead of the endpoint (from
// the start's lead on), a correction within its bound, nothing dropped; none for a source
// the bus does not render.
TEST_F(VmicBus, StatsShowTheQueueAheadOfTheEndpoint)
{
	kiv_source_t *mic = make_source("tone_source", "mic");
	ASSERT_TRUE(kiv_vorn_vmic_set_device(cable_name, cable.c_str()));
	kiv_vorn_vmic_add_source("mic");
	ASSERT_TRUE(kiv_vorn_vmic_start());

	kiv_vorn_vmic_stats stats = {};
	// The return value says that the bus has a renderer for the source; the rendering field says
	// whether it has written audio.
	EXPECT_TRUE(kiv_vorn_vmic_get_stats("mic", &stats));
	EXPECT_FALSE(stats.rendering) << "nothing written yet";
	play(mic, 300);
	ASSERT_TRUE(kiv_vorn_vmic_get_stats("mic", &stats));
	EXPECT_TRUE(stats.rendering);
	EXPECT_GT(stats.queue_ms, 0.0);
	EXPECT_LT(stats.queue_ms, 500.0);
	EXPECT_LE(stats.correction_ppm, 5000.0);
	EXPECT_GE(stats.correction_ppm, -5000.0);
	EXPECT_EQ(stats.dropped_blocks, 0u);
	EXPECT_TRUE(log.contains(LOG_INFO,
				 "[vorn-vmic: 'mic'] following the endpoint's clock: on-time low level held at 70.0 ms"));

	// A failed call also resets rendering, which was true from the previous read, so old figures
	// cannot pass for current ones.
	EXPECT_FALSE(kiv_vorn_vmic_get_stats("nobody", &stats));
	EXPECT_FALSE(stats.rendering);
	kiv_vorn_vmic_stop();
	EXPECT_FALSE(kiv_vorn_vmic_get_stats("mic", &stats)) << "no renderer once the bus stopped";
	EXPECT_TRUE(log.contains(LOG_INFO, "[vorn-vmic: 'mic'] endpoint queue: at most "));
	EXPECT_TRUE(log.contains(LOG_INFO, " block(s) of 0.0 ms dropped in 0 occurrence(s), ran dry "));
}

TEST_F(VmicBus, InactiveSourcePausesRendering)
{
	kiv_source_t *mic = make_source("tone_source", "mic");
	ASSERT_TRUE(kiv_vorn_vmic_set_device(cable_name, cable.c_str()));
	kiv_vorn_vmic_add_source("mic");
	ASSERT_TRUE(kiv_vorn_vmic_start());

	// Takes back the activation made by make_source. Blocks keep arriving, yet the pause is logged
	// once, not per block.
	kiv_source_dec_active(mic);
	play(mic, 100);
	EXPECT_EQ(0.0f, kiv_vorn_vmic_get_level());
	EXPECT_EQ(1, lines(LOG_WARNING, "[vorn-vmic: 'mic'] source inactive (not visible in the program) - rendering paused"));
	kiv_source_inc_active(mic);
	play(mic, 100);
	EXPECT_GT(kiv_vorn_vmic_get_level(), 0.4f);
	EXPECT_EQ(1, lines(LOG_INFO, "[vorn-vmic: 'mic'] source active again - rendering resumed"));
	kiv_vorn_vmic_stop();
}

TEST_F(VmicBus, AudioResetAndDeviceChangeRebuildRenderers)
{
	kiv_source_t *mic = make_source("tone_source", "mic");
	ASSERT_TRUE(kiv_vorn_vmic_set_device(cable_name, cable.c_str()));
	kiv_vorn_vmic_add_source("mic");
	ASSERT_TRUE(kiv_vorn_vmic_start());
	play(mic, 100);

	const struct kiv_audio_info ai = {44100, SPEAKERS_STEREO};
	ASSERT_TRUE(kiv_reset_audio(&ai));
	EXPECT_EQ(1, lines(LOG_INFO, "[vorn-vmic] rebuilt after audio reset: 1 renderers"));
	EXPECT_EQ(1, lines(LOG_INFO, "[vorn-vmic: 'mic'] renderer created (device '" + std::string(cable_name) + "')"))
		<< "the renderer is kept, its counts with it";
	// Drops the level gathered before the reset, which would otherwise satisfy the check below
	// without the rebuilt renderer playing. The tone still comes as 48 kHz blocks while the engine
	// now runs at 44.1 kHz.
	kiv_vorn_vmic_get_level();
	play(mic, 200);
	EXPECT_NEAR(0.5f, kiv_vorn_vmic_get_level(), 0.05f) << "the rebuilt renderer plays";

	// An endpoint that cannot be opened leaves the renderer where it was.
	EXPECT_TRUE(kiv_vorn_vmic_set_device("Gone", "{0.0.0.00000000}.{not-an-endpoint}"));
	EXPECT_TRUE(log.contains(LOG_INFO, "[vorn-vmic] device changed to 'Gone' ({0.0.0.00000000}.{not-an-endpoint}) - "
					   "rebuilding 1 renderers"));
	// The call that set this id returned true all the same: failure to open the endpoint shows up
	// in the log, not in the result.
	EXPECT_TRUE(log.contains(LOG_WARNING, "[vorn-vmic: 'mic'] GetDevice: HRESULT "));
	kiv_vorn_vmic_get_level();
	play(mic, 200);
	EXPECT_NEAR(0.5f, kiv_vorn_vmic_get_level(), 0.05f) << "still playing on the cable";
	kiv_vorn_vmic_stop();
}
