// The engine as the program starts it, with its plug-ins: the sync probe's filter type is
// registered, and the microphone list comes from the audio capture plug-in over the test
// environment's real endpoints (the virtual cable's capture side among them).
#include "test-support.h"

#include <string>
#include <vector>

#include "device-lists.h"
#include "engine-host.h"
#include "objects/kiv.h"

namespace {

struct Mic {
	std::string id, name;
};

std::vector<Mic> entries_of(kiv_data_array_t *list)
{
	std::vector<Mic> result;
	for (size_t i = 0; i < kiv_data_array_count(list); i++) {
		kiv_data_t *item = kiv_data_array_item(list, i);
		result.push_back({kiv_data_get_string(item, "id"), kiv_data_get_string(item, "name")});
		kiv_data_release(item);
	}
	return result;
}

const Mic *find_named(const std::vector<Mic> &mics, const std::string &name)
{
	for (const Mic &mic : mics)
		if (mic.name == name)
			return &mic;
	return nullptr;
}

} // namespace

TEST(EngineDevices, ProgramEngineListsRealMicrophonesAndAvoidsTheCable)
{
	ASSERT_TRUE(engine_start());

	kiv_source_t *probe = kiv_source_create("vorn_sync_probe", "probe", nullptr, nullptr);
	ASSERT_NE(probe, nullptr);
	EXPECT_EQ(kiv_source_get_output_flags(probe), 5u) << "the probe type is registered at engine start";
	kiv_source_release(probe);

	kiv_data_array_t *list = list_device_property("wasapi_input_capture", "device_id");
	const std::vector<Mic> mics = entries_of(list);
	kiv_data_array_release(list);
	std::string names;
	for (const Mic &mic : mics)
		names += mic.name + " = " + mic.id + "\n";
	const Mic *cable = find_named(mics, "CABLE Output (VB-Audio Virtual Cable)");
	const Mic *real = find_named(mics, "Test Microphone");
	ASSERT_NE(cable, nullptr) << names;
	ASSERT_NE(real, nullptr) << names;
	EXPECT_NE(cable->id, "default");

	// A saved microphone that is the cable's capture side gives way to the first one that
	// looks like a real microphone (here the environment offers several).
	const MicChoice choice = choose_microphone(cable->id);
	const Mic *chosen = nullptr;
	for (const Mic &mic : mics)
		if (mic.id == choice.id)
			chosen = &mic;
	ASSERT_NE(chosen, nullptr) << choice.id << "\n" << names;
	EXPECT_NE(chosen, cable);
	EXPECT_EQ(mic_name_score(chosen->name.c_str()), 0) << chosen->name;
	EXPECT_EQ(choice.message, "所选麦克风是本软件的虚拟声卡，已自动改用「" + chosen->name + "」（已自动处理，不影响使用）");
	const MicChoice kept = choose_microphone(real->id);
	EXPECT_EQ(kept.id, real->id);
	EXPECT_EQ(kept.message, "");

	// The settings reply never offers the cable as a microphone, and forgets it as the saved one.
	kiv_data_t *reply = kiv_data_create();
	kiv_data_set_string(reply, "micId", cable->id.c_str());
	kiv_data_t *devices = kiv_data_create();
	settings_fill_devices(reply, devices);
	EXPECT_STREQ(kiv_data_get_string(reply, "micId"), "");
	kiv_data_array_t *offered = kiv_data_get_array(devices, "mics");
	const std::vector<Mic> offered_mics = entries_of(offered);
	kiv_data_array_release(offered);
	EXPECT_EQ(find_named(offered_mics, "CABLE Output (VB-Audio Virtual Cable)"), nullptr);
	EXPECT_NE(find_named(offered_mics, "Test Microphone"), nullptr);
	kiv_data_release(devices);
	kiv_data_release(reply);

	engine_shutdown();
}
