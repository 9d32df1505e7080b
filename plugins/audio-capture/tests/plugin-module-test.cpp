// The plug-in as the engine loads it: entry points, registration by Windows build,
// locale texts.

#include <gtest/gtest.h>

#include "audcap-engine.h"
#include "foundation/os-module.h"
#include "wasapi-process.h"

TEST(AudioCapturePlugin, LoadsAndRegistersTheTypesThisWindowsBuildSupports)
{
	ASSERT_TRUE(kiv_startup("en-US", nullptr, nullptr));
	const struct kiv_audio_info audio = {48000, SPEAKERS_STEREO};
	ASSERT_TRUE(kiv_reset_audio(&audio));

	kiv_module_t *module = nullptr;
	ASSERT_EQ(kiv_open_module(&module, AUDCAP_PLUGIN_FILE, AUDCAP_PLUGIN_DATA), MODULE_SUCCESS);
	ASSERT_TRUE(kiv_init_module(module));
	EXPECT_STREQ(kiv_get_module_description(module), "Windows WASAPI audio input/output sources");

	EXPECT_EQ(kiv_get_source_output_flags("wasapi_input_capture"), 0x82u);
	EXPECT_EQ(kiv_get_source_output_flags("wasapi_output_capture"), 0x282u);

	/* The process type only from Windows 10 build 19041 on (this system may say less). */
	struct win_version_info ver = {};
	get_win_ver(&ver);
	printf("Windows %d.%d build %d\n", ver.major, ver.minor, ver.build);
	EXPECT_EQ(kiv_get_source_output_flags("wasapi_process_output_capture"),
		  ProcessCaptureSupported(ver) ? 0x282u : 0u);

	EXPECT_STREQ(kiv_source_get_display_name("wasapi_input_capture"), "Audio Input Capture");
	EXPECT_STREQ(kiv_source_get_display_name("wasapi_output_capture"), "Audio Output Capture");

	/* A source of the module's type captures through the module's own copy of the code. */
	kiv_source_t *source = kiv_source_create("wasapi_input_capture", "module source", nullptr, nullptr);
	ASSERT_NE(source, nullptr);
	EXPECT_NE(kiv_obj_get_data(source), nullptr);
	kiv_source_release(source);
	kiv_wait_for_destroy_queue();
	kiv_shutdown();
}
