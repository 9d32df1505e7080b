/*
 * Checks how the program picks its audio output, microphone and camera from device lists. The
 * choice rules run on made-up lists, through a fake enumeration or a settings array, so each rule
 * can be tested without hardware. The SystemDevices cases then use the machine's real endpoints
 * and an engine without capture plug-ins, and therefore depend on the test environment. The last
 * case registers a small camera type of its own to give the engine a device list to read. Cases
 * that start the engine shut it down again at their end.
 */
#include "test-support.h"

#include <objbase.h>

#include <string>
#include <utility>
#include <vector>

#include "device-lists.h"
#include "objects/kiv.h"

using test_support::LogCapture;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>; // (id, name)

// A settings array of {"id", "name"} entries; released with the holder.
struct DeviceList {
	// Each entry's own reference is dropped after the push; from then on the array keeps it, and
	// releasing the array in the destructor ends them all.
	explicit DeviceList(const Pairs &entries) : array(kiv_data_array_create())
	{
		for (const auto &entry : entries) {
			kiv_data_t *item = kiv_data_create();
			kiv_data_set_string(item, "id", entry.first.c_str());
			kiv_data_set_string(item, "name", entry.second.c_str());
			kiv_data_array_push_back(array, item);
			kiv_data_release(item);
		}
	}
	~DeviceList() { kiv_data_array_release(array); }
	kiv_data_array_t *array;
};

// The render endpoints a fake enumeration reports, and how often it ran.
Pairs fake_endpoints;
// Counts whole passes over the list, not endpoints; a case sets it to 0 before its search.
int fake_enumerations = 0;

// Reports name before id, as the callback expects, though the pairs hold the id first. A false
// from the callback ends the pass early, as in a real enumeration.
void enumerate_fake(bool (*callback)(void *, const char *, const char *), void *data)
{
	fake_enumerations++;
	for (const auto &endpoint : fake_endpoints)
		if (!callback(data, endpoint.second.c_str(), endpoint.first.c_str()))
			break;
}

// The recording end of the program's own audio route. Using it as the microphone would feed the
// program its own output, so the microphone rules steer away from it.
const std::string cable_output = "CABLE Output (VB-Audio Virtual Cable)";

} // namespace

TEST(EndpointChoice, RenderEndpointClasses)
{
	// 1 is a sure match, 2 a weaker one that serves only when no sure one exists, and 0 no match.
	const struct {
		const char *name;
		int expected;
	} cases[] = {
		{nullptr, 0},
		{"", 0},
		{"Vorn Mic Input", 1},
		{"Vorn Mic Input (2- Vorn Virtual Audio)", 1},
		{"My Vorn Mic Input", 0}, // only at the start
		{"CABLE Input (VB-Audio Virtual Cable)", 1},
		{"CABLE In 16 Ch (VB-Audio Virtual Cable)", 0}, // "16 Ch" is checked before both cable rules
		{"CABLE Input 16 Ch", 0},
		{"Speakers (VB-Audio Virtual Cable)", 2},
		{"Test Speakers", 0},
		{"Speakers (Quillon High Definition Audio)", 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(classify_render_endpoint(c.name), c.expected) << (c.name ? c.name : "(null)");
}

TEST(EndpointChoice, CableSearchPasses)
{
	const Pairs typical = {
		{"{spk}", "Test Speakers"},
		{"{weak}", "Speakers (VB-Audio Virtual Cable)"},
		{"{16}", "CABLE In 16 Ch (VB-Audio Virtual Cable)"},
		{"{cable}", "CABLE Input (VB-Audio Virtual Cable)"},
		{"{usb}", "USB Headphones"},
	};
	// The search makes up to three passes: saved id, saved name, then the name rules. The
	// enumeration count shows which pass ended it: 1 for a found id, 2 for a found name, 3
	// otherwise, even when nothing was saved. Tier 2 stands for any of these hits or a class-1
	// endpoint, tier 1 for a weaker match and 0 for none.
	const struct {
		const char *what;
		Pairs endpoints;
		std::string saved_id, saved_name;
		CableChoice expected;
		int enumerations;
	} cases[] = {
		{"the name finds the cable input", typical, "", "", {"CABLE Input (VB-Audio Virtual Cable)", "{cable}", 2}, 3},
		{"a saved id wins over a class-1 endpoint", typical, "{usb}", "", {"USB Headphones", "{usb}", 2}, 1},
		{"a saved name is used when the id is gone", typical, "{gone}", "Test Speakers", {"Test Speakers", "{spk}", 2}, 2},
		{"a saved name that is gone falls to the name rules", typical, "{gone}", "Old Cable",
		 {"CABLE Input (VB-Audio Virtual Cable)", "{cable}", 2}, 3},
		{"the program's own virtual microphone", {{"{spk}", "Test Speakers"}, {"{vorn}", "Vorn Mic Input"}}, "", "",
		 {"Vorn Mic Input", "{vorn}", 2}, 3},
		{"only a weaker cable match: tier 1",
		 {{"{spk}", "Test Speakers"}, {"{weak}", "Speakers (VB-Audio Virtual Cable)"},
		  {"{weak2}", "Line (VB-Audio Virtual Cable)"}},
		 "", "", {"Speakers (VB-Audio Virtual Cable)", "{weak}", 1}, 3},
		{"a class-1 endpoint after a weaker one still wins",
		 {{"{weak}", "Speakers (VB-Audio Virtual Cable)"}, {"{cable}", "CABLE Input (VB-Audio Virtual Cable)"}}, "", "",
		 {"CABLE Input (VB-Audio Virtual Cable)", "{cable}", 2}, 3},
		{"no cable at all", {{"{spk}", "Test Speakers"}, {"{16}", "CABLE In 16 Ch (VB-Audio Virtual Cable)"}}, "", "",
		 {"", "", 0}, 3},
		{"no endpoints", {}, "{cable}", "CABLE Input (VB-Audio Virtual Cable)", {"", "", 0}, 3},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		fake_endpoints = c.endpoints;
		fake_enumerations = 0;
		const CableChoice choice = cable_search(c.saved_id, c.saved_name, enumerate_fake);
		EXPECT_EQ(choice.name, c.expected.name);
		EXPECT_EQ(choice.id, c.expected.id);
		EXPECT_EQ(choice.tier, c.expected.tier);
		EXPECT_EQ(fake_enumerations, c.enumerations);
	}
}

TEST(EndpointChoice, SearchStepStopsTheEnumerationWhenFound)
{
	CableSearch search;
	// Pass 2, counted from 0, is the one that applies the name rules.
	search.pass = 2;
	EXPECT_TRUE(cable_search_step(&search, "Speakers (VB-Audio Virtual Cable)", "{weak}"));
	EXPECT_TRUE(cable_search_step(&search, "Line (VB-Audio Virtual Cable)", "{weak2}"));
	EXPECT_EQ(search.fallback_id, "{weak}"); // the first weaker match is kept
	EXPECT_EQ(search.tier, 1);
	// A sure match returns false to stop the enumeration, and a null id is stored as empty text.
	// The tier rises from 1 to 2 although a weaker match was already kept.
	EXPECT_FALSE(cable_search_step(&search, "CABLE Input (VB-Audio Virtual Cable)", nullptr));
	EXPECT_EQ(search.found_id, "");
	EXPECT_EQ(search.tier, 2);
}

TEST(EndpointChoice, EndpointCallbacksLogAndCollect)
{
	LogCapture log;
	EXPECT_TRUE(log_render_endpoint(nullptr, "Test Speakers", "{spk}"));
	// Missing texts must not end the enumeration: the log shows "?" for them, while the collected
	// list below stores empty strings.
	EXPECT_TRUE(log_render_endpoint(nullptr, nullptr, nullptr));
	EXPECT_EQ(log.count(LOG_WARNING, "[ctrl]   endpoint: \"Test Speakers\" id={spk}"), 1);
	EXPECT_EQ(log.count(LOG_WARNING, "[ctrl]   endpoint: \"?\" id=?"), 1);

	kiv_data_array_t *list = kiv_data_array_create();
	EXPECT_TRUE(collect_render_endpoint(list, "Test Speakers", "{spk}"));
	EXPECT_TRUE(collect_render_endpoint(list, nullptr, nullptr));
	ASSERT_EQ(kiv_data_array_count(list), 2u);
	kiv_data_t *second = kiv_data_array_item(list, 1);
	// The id key is present even though its value is empty, so readers of the list find both keys
	// in each entry.
	EXPECT_TRUE(kiv_data_has_user_value(second, "id"));
	EXPECT_STREQ(kiv_data_get_string(second, "name"), "");
	kiv_data_release(second);
	kiv_data_array_release(list);
}

TEST(MicrophoneChoice, NameScores)
{
	// Lower is better: 0 for a name that speaks of a microphone, 1 for an unclear one, 2 for a
	// virtual device. The virtual signs outweigh the microphone word, so a microphone name with a
	// virtual cable in it scores 2, not 0.
	const struct {
		const char *name;
		int expected;
	} cases[] = {
		{nullptr, 1},
		{"", 1},
		{"麦克风 (USB Audio)", 0},
		{"Microphone (Quillon Audio)", 0},
		{"Headset Mic", 0},
		{"Line In", 1},
		{"Stereo Mix (Virtual)", 2},
		{"虚拟麦克风", 2},
		{"Microphone (VB-Audio Virtual Cable)", 2},
		{"网易麦克风", 2},
	};
	for (const auto &c : cases)
		EXPECT_EQ(mic_name_score(c.name), c.expected) << (c.name ? c.name : "(null)");
	EXPECT_TRUE(is_cable_output_name(cable_output.c_str()));
	EXPECT_FALSE(is_cable_output_name("CABLE Input (VB-Audio Virtual Cable)"));
	EXPECT_FALSE(is_cable_output_name(nullptr));
}

TEST(MicrophoneChoice, NeverPicksTheProgramsOwnCable)
{
	const Pairs usb = {{"default", "默认"}, {"{cable}", cable_output}, {"{usb}", "麦克风 (USB Audio)"}};
	// The "default" entry is no candidate for a replacement: with only it and the cable in the
	// list, the cases below expect that no other microphone is found.
	const Pairs cable_only = {{"default", "默认"}, {"{cable}", cable_output}};
	// Scores run 2, cable, 0, 0. The cable is left out, and of the two zeros the headset stands
	// first, so it wins over the USB microphone.
	const Pairs mixed = {{"{mix}", "Stereo Mix (Virtual)"},
			     {"{cable}", cable_output},
			     {"{headset}", "Headset Mic"},
			     {"{usb}", "USB Microphone"}};
	// Only two situations change or comment on the choice: the saved id is the cable, or the saved
	// id is "default" or empty and the default endpoint is the cable. Any other saved id stays as
	// it is, even when the device is gone. Without a replacement the id also stays, but a message
	// tells the user so.
	const struct {
		const char *what;
		Pairs list;
		std::string saved;
		std::string default_name;
		MicChoice expected;
	} cases[] = {
		{"saved cable, a USB microphone exists", usb, "{cable}", "",
		 {"{usb}", "所选麦克风是本软件的虚拟声卡，已自动改用「麦克风 (USB Audio)」（已自动处理，不影响使用）"}},
		{"saved cable, nothing else", cable_only, "{cable}", "",
		 {"{cable}", "所选麦克风是本软件的虚拟声卡，且未找到其他麦克风——请接好麦克风后再开播"}},
		{"the lowest score wins, the first among equals", mixed, "{cable}", "",
		 {"{headset}", "所选麦克风是本软件的虚拟声卡，已自动改用「Headset Mic」（已自动处理，不影响使用）"}},
		{"a saved real microphone is kept", usb, "{usb}", cable_output, {"{usb}", ""}},
		{"a saved microphone that is gone is kept", usb, "{gone}", "", {"{gone}", ""}},
		{"default is the cable, a USB microphone exists", usb, "default", cable_output,
		 {"{usb}", "系统默认麦克风是本软件的虚拟声卡，已自动改用「麦克风 (USB Audio)」（已自动处理，不影响使用）"}},
		{"default is the cable, nothing else", cable_only, "default", cable_output,
		 {"default", "系统默认麦克风是本软件的虚拟声卡，且未找到其他麦克风——请在设置里选择你的麦克风"}},
		{"empty saved id, default is the cable", usb, "", cable_output,
		 {"{usb}", "系统默认麦克风是本软件的虚拟声卡，已自动改用「麦克风 (USB Audio)」（已自动处理，不影响使用）"}},
		{"default is a real microphone", usb, "default", "Test Microphone", {"default", ""}},
		{"no default endpoint name never counts as the cable", cable_only, "default", "", {"default", ""}},
		{"empty list, default is the cable", {}, "default", cable_output,
		 {"default", "系统默认麦克风是本软件的虚拟声卡，且未找到其他麦克风——请在设置里选择你的麦克风"}},
		{"empty list, saved id kept", {}, "{usb}", cable_output, {"{usb}", ""}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		DeviceList list(c.list);
		const MicChoice choice = choose_microphone_from(c.saved, list.array, c.default_name);
		EXPECT_EQ(choice.id, c.expected.id);
		EXPECT_EQ(choice.message, c.expected.message);
		// Holds for the whole table, so a case added later cannot keep the cable silently.
		if (choice.id == "{cable}") {
			EXPECT_FALSE(choice.message.empty()) << "the cable is only ever kept with the message that says so";
		}
	}
}

TEST(CameraIds, DisplayNamesUnescapingAndMatching)
{
	// The name ends at the colon before the device path. Both spellings of that path are covered,
	// with two backslashes in front of the question mark and with one.
	EXPECT_EQ(camera_display_name("HD Webcam:\\\\?\\usb#vid_5eb0&pid_0825#5&1"), "HD Webcam");
	EXPECT_EQ(camera_display_name("HD Webcam:\\?\\usb#vid"), "HD Webcam");
	EXPECT_EQ(camera_display_name("Plain Camera"), "Plain Camera");
	EXPECT_EQ(camera_display_name(nullptr), "");

	EXPECT_EQ(camera_id_unescape("HD Webcam#3A\\\\?\\usb#22vid"), "HD Webcam:\\\\?\\usb#vid");
	EXPECT_EQ(camera_id_unescape("a#3A#3A#22#22"), "a::##");
	// #22 turns into # and the 3A behind it stays. Decoding #22 first and #3A afterwards would
	// read the new #3A as an escape and give a colon.
	EXPECT_EQ(camera_id_unescape("#223A"), "#3A"); // one pass each, left to right

	DeviceList cams({{"HD Webcam#3A\\\\?\\USB#22VID_5EB0", "HD Webcam"}, {"Other:\\\\?\\x", "Other"}});
	// Both sides are compared unescaped and without regard to case, but the result is the list's
	// own spelling. "OTHER#3A" with its path thus finds the entry written "Other:" and returns
	// that text, which the device list knows.
	const struct {
		std::string saved;
		std::string expected;
	} cases[] = {
		{"HD Webcam#3A\\\\?\\USB#22VID_5EB0", "HD Webcam#3A\\\\?\\USB#22VID_5EB0"},
		{"hd webcam:\\\\?\\usb#vid_5eb0", "HD Webcam#3A\\\\?\\USB#22VID_5EB0"},
		{"OTHER#3A\\\\?\\X", "Other:\\\\?\\x"},
		{"Gone Camera", ""},
		{"", ""},
	};
	for (const auto &c : cases)
		EXPECT_EQ(match_camera_id(c.saved, cams.array), c.expected) << c.saved;
	// Without a list nothing can be said about the camera, so the saved id stays; a list that
	// lacks the camera gives empty text instead.
	EXPECT_EQ(match_camera_id("kept", nullptr), "kept");
}

// The test environment's audio devices: its default input is a test microphone (the
// emulator names its default endpoint after the sound system), and the render endpoints
// include the virtual cable's input.
TEST(SystemDevices, DefaultRecordingEndpointAndRealCableSearch)
{
	const std::string default_input = default_recording_device_name();
	EXPECT_FALSE(default_input.empty());
	EXPECT_FALSE(is_cable_output_name(default_input.c_str())) << default_input;

	const CableChoice choice = cable_search("", "");
	EXPECT_EQ(choice.name, "CABLE Input (VB-Audio Virtual Cable)");
	EXPECT_FALSE(choice.id.empty());
	EXPECT_EQ(choice.tier, 2);

	const CableChoice by_name = cable_search("{not-there}", "Test Speakers");
	EXPECT_EQ(by_name.name, "Test Speakers");
	EXPECT_EQ(by_name.tier, 2);
	// Endpoint ids differ between machines, so the id found by name is fed back to test the search
	// by id.
	const CableChoice by_id = cable_search(by_name.id, "");
	EXPECT_EQ(by_id.name, "Test Speakers");
}

// With the engine up but without the capture plug-ins, device lists are empty and the
// choices fall back as they must.
TEST(SystemDevices, ListsWithoutCapturePlugins)
{
	ASSERT_TRUE(kiv_startup("en-US", nullptr, nullptr));
	kiv_data_array_t *mics = list_device_property("wasapi_input_capture", "device_id");
	EXPECT_EQ(kiv_data_array_count(mics), 0u);
	kiv_data_array_release(mics);
	kiv_data_array_t *resolutions = list_camera_resolutions("cam");
	EXPECT_EQ(kiv_data_array_count(resolutions), 0u);
	kiv_data_array_release(resolutions);
	// A source that could not be created is passed as null and gives an empty value.
	EXPECT_EQ(source_first_list_value(nullptr, "video_device_id"), "");

	// The default input is a real microphone: the saved choice stands, without a message.
	const MicChoice choice = choose_microphone("default");
	EXPECT_EQ(choice.id, "default");
	EXPECT_EQ(choice.message, "");

	kiv_data_t *reply = kiv_data_create();
	// Both saved ids name devices that do not exist. The camera id is emptied in the reply, but
	// the microphone id stays, in line with the choice rules above.
	kiv_data_set_string(reply, "micId", "{gone}");
	kiv_data_set_string(reply, "camId", "{gone-cam}");
	kiv_data_t *devices = kiv_data_create();
	settings_fill_devices(reply, devices);
	EXPECT_EQ(kiv_data_get_string(devices, "micDefault"), default_recording_device_name());
	EXPECT_FALSE(kiv_data_get_bool(devices, "micDefaultCable"));
	EXPECT_STREQ(kiv_data_get_string(reply, "micId"), "{gone}");
	EXPECT_STREQ(kiv_data_get_string(reply, "camId"), ""); // a camera that is gone: the default
	// The getter hands out a reference, released after the loop, as is each entry inside it.
	kiv_data_array_t *cables = kiv_data_get_array(devices, "cables");
	ASSERT_NE(cables, nullptr);
	bool cable_listed = false;
	for (size_t i = 0; i < kiv_data_array_count(cables); i++) {
		kiv_data_t *entry = kiv_data_array_item(cables, i);
		// Collected with |= because the cable may stand anywhere among the endpoints.
		cable_listed |= std::string(kiv_data_get_string(entry, "name")) == "CABLE Input (VB-Audio Virtual Cable)";
		kiv_data_release(entry);
	}
	EXPECT_TRUE(cable_listed);
	kiv_data_array_release(cables);
	kiv_data_release(devices);
	kiv_data_release(reply);
	kiv_shutdown();
}

namespace {

// A camera type whose device list starts with virtual cameras.
const char *listed_cameras_name(void *)
{
	return "Listed cameras";
}

void *listed_cameras_create(kiv_data_t *, kiv_source_t *)
{
	// The engine needs a non-null instance pointer, and this type has no state. A static object
	// serves for that, which is why the destroy callback has nothing to free.
	static int instance;
	return &instance;
}

void listed_cameras_destroy(void *) {}

kiv_properties_t *listed_cameras_properties(void *)
{
	kiv_properties_t *props = kiv_properties_create();
	kiv_property_t *list = kiv_properties_add_list(props, "video_device_id", "Device", KIV_COMBO_TYPE_LIST,
						       KIV_COMBO_FORMAT_STRING);
	// The two virtual cameras come first so that the plain first value and the first real camera
	// differ; with the webcam on top the case would prove nothing.
	kiv_property_list_add_string(list, "ZRL Live Camera", "ZRL Live Camera:");
	kiv_property_list_add_string(list, "Plumline Virtual Camera", "Plumline Virtual Camera:");
	kiv_property_list_add_string(list, "HD Webcam", "HD Webcam:\\\\?\\usb#vid_5eb0");
	return props;
}

} // namespace

// The program's own virtual camera would loop its delayed picture back into itself, and
// other programs' virtual cameras are outputs too: the first-camera pick passes over them,
// wherever they stand in the list.
TEST(CameraIds, TheFirstCameraPickPassesOverVirtualCameras)
{
	// The test has to work on names and on ids alike, so one virtual camera appears with and
	// without the colon that ends its id.
	const struct {
		const char *text;
		bool is_virtual;
	} names[] = {
		{"ZRL Live Camera", true},     {"ZRL Live Camera:", true}, {"Plumline Virtual Camera", true},
		{"HD Webcam", false},          {"", false},                {nullptr, false},
	};
	for (const auto &n : names)
		EXPECT_EQ(is_virtual_camera_name(n.text), n.is_virtual) << (n.text ? n.text : "(null)");

	// Types belong to one run of the engine, so the camera type is registered after this start,
	// not once for all cases.
	ASSERT_TRUE(kiv_startup("en-US", nullptr, nullptr));
	struct kiv_source_info info = {};
	info.id = "listed_cameras";
	info.type = KIV_SOURCE_TYPE_INPUT;
	info.output_flags = KIV_SOURCE_ASYNC_VIDEO;
	info.get_name = listed_cameras_name;
	info.create = listed_cameras_create;
	info.destroy = listed_cameras_destroy;
	info.get_properties = listed_cameras_properties;
	kiv_register_source(&info);
	kiv_source_t *probe = kiv_source_create("listed_cameras", "cam_probe", nullptr, nullptr);
	ASSERT_NE(probe, nullptr);
	// The plain pick still returns the virtual camera; passing over it is the task of the camera
	// pick alone.
	EXPECT_EQ(source_first_list_value(probe, "video_device_id"), "ZRL Live Camera:");
	EXPECT_EQ(source_first_camera_value(probe, "video_device_id"), "HD Webcam:\\\\?\\usb#vid_5eb0");
	EXPECT_EQ(source_first_camera_value(nullptr, "video_device_id"), "");
	// The source goes before the engine that made it is shut down.
	kiv_source_release(probe);
	kiv_shutdown();
}
