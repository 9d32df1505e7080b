// Smaller core services: raw audio callbacks, type enumeration
// and versions, the data-file search and the names of video formats, colour spaces and
// ranges.

#include "engine-fixture.h"

#include <cstring>
#include <string>

#include "foundation/os-file.h"

namespace {


// The void pointer is the registered type's own data, unused here. All three source types
// registered below report this one display name, so only their ids and versions tell them apart.
const char *type_name(void *)
{
	return "versioned";
}
// Serves as both get_width and get_height, so each type registered with it reports a 1 by 1
// picture.
uint32_t size(void *)
{
	return 1;
}

// Does nothing with the audio. The tests need only its address, which they pass together with a
// null param to both the add and the remove call.
void raw_audio(void *, size_t, struct audio_data *) {}

} // namespace

TEST(VideoNames, FormatsColourSpacesAndRanges)
{
	// Names are compared case-sensitively, so "v210" and "R10l" must keep their exact spelling.
	// Y800 is listed as not YUV, which gives it the full range by default. The last two rows cast
	// 26 and -1 to the enum to show that values without a name of their own fall back to "None"
	// and count as not YUV.
	const struct {
		enum video_format format;
		const char *name;
		bool yuv;
	} formats[] = {
		{VIDEO_FORMAT_NONE, "None", false}, {VIDEO_FORMAT_I420, "I420", true}, {VIDEO_FORMAT_NV12, "NV12", true},
		{VIDEO_FORMAT_YVYU, "YVYU", true},  {VIDEO_FORMAT_YUY2, "YUY2", true}, {VIDEO_FORMAT_UYVY, "UYVY", true},
		{VIDEO_FORMAT_RGBA, "RGBA", false}, {VIDEO_FORMAT_BGRA, "BGRA", false}, {VIDEO_FORMAT_BGRX, "BGRX", false},
		{VIDEO_FORMAT_Y800, "Y800", false}, {VIDEO_FORMAT_I444, "I444", true}, {VIDEO_FORMAT_BGR3, "BGR3", false},
		{VIDEO_FORMAT_I422, "I422", true},  {VIDEO_FORMAT_I40A, "I40A", true}, {VIDEO_FORMAT_I42A, "I42A", true},
		{VIDEO_FORMAT_YUVA, "YUVA", true},  {VIDEO_FORMAT_AYUV, "AYUV", true}, {VIDEO_FORMAT_I010, "I010", true},
		{VIDEO_FORMAT_P010, "P010", true},  {VIDEO_FORMAT_I210, "I210", true}, {VIDEO_FORMAT_I412, "I412", true},
		{VIDEO_FORMAT_YA2L, "YA2L", true},  {VIDEO_FORMAT_P216, "P216", true}, {VIDEO_FORMAT_P416, "P416", true},
		{VIDEO_FORMAT_V210, "v210", true},  {VIDEO_FORMAT_R10L, "R10l", false}, {(enum video_format)26, "None", false},
		{(enum video_format)-1, "None", false},
	};
	for (const auto &f : formats) {
		EXPECT_STREQ(get_video_format_name(f.format), f.name) << (int)f.format;
		EXPECT_EQ(format_is_yuv(f.format), f.yuv) << (int)f.format;
		// The default range follows the format's kind; an explicit range stays.
		EXPECT_EQ(resolve_video_range(f.format, VIDEO_RANGE_DEFAULT), f.yuv ? VIDEO_RANGE_PARTIAL : VIDEO_RANGE_FULL);
		// The name lookup resolves the default range before choosing the text: NV12 gives
		// "Partial" and BGRA gives "Full", never a word for "default".
		EXPECT_STREQ(get_video_range_name(f.format, VIDEO_RANGE_DEFAULT), f.yuv ? "Partial" : "Full");
		EXPECT_EQ(resolve_video_range(f.format, VIDEO_RANGE_FULL), VIDEO_RANGE_FULL);
		EXPECT_STREQ(get_video_range_name(f.format, VIDEO_RANGE_PARTIAL), "Partial");
	}

	// The values are plain ints so that 6 and -1, which lie outside the named spaces, can be
	// passed through the cast. Space 0 shares its name with space 2.
	const struct {
		int space;
		const char *name;
	} spaces[] = {{0, "Rec. 709"},	      {1, "Rec. 601"},	      {2, "Rec. 709"}, {3, "sRGB"},
		      {4, "Rec. 2100 (PQ)"}, {5, "Rec. 2100 (HLG)"}, {6, "Unknown"}, {-1, "Unknown"}};
	for (const auto &s : spaces)
		EXPECT_STREQ(get_video_colorspace_name((enum video_color_space)s.space), s.name) << s.space;
}

TEST_F(EngineTest, RawAudioCallbacksNeedAudioAndAValidMix)
{
	// Audio has not been set up at this point, so even mix 0 is refused.
	EXPECT_FALSE(kiv_add_raw_audio_callback(0, nullptr, raw_audio, nullptr));

	struct kiv_audio_info info = {48000, SPEAKERS_STEREO};
	ASSERT_TRUE(kiv_reset_audio(&info));
	// With audio running the mix index decides: 6 is refused, while 1 is accepted on the next
	// line.
	EXPECT_FALSE(kiv_add_raw_audio_callback(6, nullptr, raw_audio, nullptr));
	EXPECT_TRUE(kiv_add_raw_audio_callback(1, nullptr, raw_audio, nullptr));
	// The same mix, function and param cannot be registered twice. After the removal below the
	// same add succeeds again, which shows that the removal really took the entry out.
	EXPECT_FALSE(kiv_add_raw_audio_callback(1, nullptr, raw_audio, nullptr));
	kiv_remove_raw_audio_callback(1, raw_audio, nullptr);
	EXPECT_TRUE(kiv_add_raw_audio_callback(1, nullptr, raw_audio, nullptr));
	kiv_remove_raw_audio_callback(1, raw_audio, nullptr);
}

TEST_F(EngineTest, TypeEnumerationAndLatestVersion)
{
	// One struct is changed and registered three times, so a registration must not depend on the
	// caller's struct staying as it was.
	struct kiv_source_info info = {};
	info.id = "versioned_input";
	info.type = KIV_SOURCE_TYPE_INPUT;
	info.output_flags = KIV_SOURCE_AUDIO;
	info.get_name = type_name;
	info.get_width = size;
	info.get_height = size;
	info.version = 1;
	kiv_register_source(&info);
	info.version = 2;
	kiv_register_source(&info);
	// Version 0 adds no suffix to the id, whereas versions 1 and 2 of "versioned_input" become
	// "versioned_input_v1" and "versioned_input_v2".
	info.version = 0;
	info.id = "versioned_input_other";
	kiv_register_source(&info);

	EXPECT_STREQ(kiv_get_latest_input_type_id("versioned_input"), "versioned_input_v2");
	// "versioned_input" is a prefix of this id, and "versioned" is a prefix of both. The lookup
	// has to match the whole unversioned id, or these checks would return the wrong type.
	EXPECT_STREQ(kiv_get_latest_input_type_id("versioned_input_other"), "versioned_input_other");
	EXPECT_EQ(kiv_get_latest_input_type_id("versioned"), nullptr);
	EXPECT_EQ(kiv_get_latest_input_type_id(nullptr), nullptr);

	size_t count = 0;
	const char *id = nullptr, *unversioned = nullptr;
	bool seen_v1 = false;
	// The index rises until the call returns false, so count ends as the number of input types and
	// doubles as the first index past the end in the checks below.
	while (kiv_enum_input_types2(count, &id, &unversioned)) {
		if (strcmp(id, "versioned_input_v1") == 0) {
			seen_v1 = true;
			EXPECT_STREQ(unversioned, "versioned_input");
		}
		count++;
	}
	EXPECT_TRUE(seen_v1);
	// Both output pointers are optional; the result still tells whether the index exists.
	EXPECT_TRUE(kiv_enum_input_types2(0, nullptr, nullptr));

	// Past the end: false, and the id is left alone.
	const char *untouched = "untouched";
	EXPECT_FALSE(kiv_enum_input_types(count, &untouched));
	EXPECT_STREQ(untouched, "untouched");
	EXPECT_FALSE(kiv_enum_input_types2(count, &untouched, nullptr));
	EXPECT_STREQ(untouched, "untouched");
}

TEST(DataFiles, EngineFolderFirstThenAddedPathsInOrder)
{
	LogCapture log;
	// The engine's own data folder sits beside the run tree's bin folder.
	const std::string name = "data-file-" + std::to_string(_getpid()) + ".effect";
	// The path is relative, so it depends on the directory the test is started from.
	const std::string engine_dir = "../../data/libkiv/";
	ASSERT_NE(os_mkdirs(engine_dir.c_str()), MKDIR_ERROR);
	// The trailing slash matters, because each result is compared with the folder and the file
	// name simply joined.
	const std::string dir_a = test_support::temp_path("data-a") + "/";
	const std::string dir_b = test_support::temp_path("data-b") + "/";
	os_mkdirs(dir_a.c_str());
	os_mkdirs(dir_b.c_str());
	// Only the second folder holds the file at first, so the search has to go past the first one
	// without stopping.
	test_support::write_file_bytes(dir_b + name, "b");

	// The search list is now a, b, a.
	kiv_add_data_path(dir_a.c_str());
	kiv_add_data_path(dir_b.c_str());
	kiv_add_data_path(dir_a.c_str());

	// The returned path belongs to the caller, who frees it with bfree.
	char *found = kiv_find_data_file(name.c_str());
	ASSERT_NE(found, nullptr);
	EXPECT_EQ(std::string(found), dir_b + name);
	bfree(found);

	test_support::write_file_bytes(dir_a + name, "a");
	found = kiv_find_data_file(name.c_str());
	EXPECT_EQ(std::string(found), dir_a + name);
	bfree(found);

	// The engine's folder is searched before the added paths, so this copy wins although both
	// added folders hold the file too.
	test_support::write_file_bytes(engine_dir + name, "engine");
	found = kiv_find_data_file(name.c_str());
	EXPECT_EQ(std::string(found), engine_dir + name);
	bfree(found);
	// The engine copy has to go before the next lookups, or it would hide the order of the added
	// paths.
	os_unlink((engine_dir + name).c_str());

	// Removing a path added twice removes its first copy only.
	EXPECT_TRUE(kiv_remove_data_path(dir_a.c_str()));
	found = kiv_find_data_file(name.c_str());
	// The list is now b, a. Both folders still hold the file, so finding b's copy proves that the
	// front entry was the one removed.
	EXPECT_EQ(std::string(found), dir_b + name);
	bfree(found);
	EXPECT_TRUE(kiv_remove_data_path(dir_a.c_str()));
	EXPECT_FALSE(kiv_remove_data_path(dir_a.c_str()));
	EXPECT_TRUE(kiv_remove_data_path(dir_b.c_str()));
	EXPECT_FALSE(kiv_remove_data_path(dir_b.c_str()));

	// The files are still on disk; the lookup fails only because neither folder is in the list any
	// more.
	EXPECT_EQ(kiv_find_data_file(name.c_str()), nullptr);
	EXPECT_TRUE(log.contains(LOG_ERROR, "Failed to find file '" + name + "' in libkiv data directory"));

	// The files go first, because a folder must be empty before it can be removed.
	os_unlink((dir_a + name).c_str());
	os_unlink((dir_b + name).c_str());
	os_rmdir(dir_a.c_str());
	os_rmdir(dir_b.c_str());
}
