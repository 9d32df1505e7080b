// The capture source and its device hub through the engine, against the PulseAudio
// devices of the test environment (no tone is played here: the host scenarios do that).

#include <gtest/gtest.h>

#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine-harness.h"
#include "foundation/os-time.h"
#include "wasapi-notify.h"
#include "wasapi-source.h"
#include "wasapi-types.h"

namespace {

class AudioCaptureEngine : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_TRUE(StartTestEngine()); }
	void TearDown() override { StopTestEngine(); }

	int Count(const std::string &part) { return log.Count(part); }
	bool WaitForCount(const std::string &part, int count, uint32_t timeout_ms)
	{
		return log.WaitForCount(part, count, timeout_ms);
	}
	std::vector<std::string> Lines() { return log.Lines(); }

	CaptureLog log;
};

std::string FindId(bool input, const char *name)
{
	std::vector<WASAPIDeviceEntry> devices;
	GetWASAPIAudioDevices(devices, input);
	for (const auto &device : devices)
		if (device.name == name)
			return device.id;
	return {};
}

} // namespace

TEST(AudioCaptureNotify, HubCallsEverySubscriberUntilUnsubscribed)
{
	WASAPINotify hub;
	int a = 0, b = 0;
	int owner_a, owner_b;
	hub.Subscribe(&owner_a, [&](EDataFlow, ERole, LPCWSTR) { a++; });
	hub.Subscribe(&owner_b, [&](EDataFlow, ERole, LPCWSTR) { b++; });
	hub.Subscribe(nullptr, [&](EDataFlow, ERole, LPCWSTR) { FAIL() << "a null owner is ignored"; });
	hub.NotifyDefaultChanged(eRender, eConsole, L"id");
	EXPECT_EQ(a, 1);
	EXPECT_EQ(b, 1);

	/* A second subscription of an owner replaces its callback. */
	hub.Subscribe(&owner_a, [&](EDataFlow, ERole, LPCWSTR) { a += 10; });
	hub.Unsubscribe(&owner_b);
	hub.Unsubscribe(nullptr);
	hub.NotifyDefaultChanged(eCapture, eCommunications, L"id");
	EXPECT_EQ(a, 11);
	EXPECT_EQ(b, 1);
}

TEST(AudioCaptureNotify, ClientAnswersItsInterfacesAndSkipsNullIds)
{
	int calls = 0;
	auto *client = new NotificationClient([&](EDataFlow, ERole, LPCWSTR) { calls++; });

	void *ptr = nullptr;
	EXPECT_EQ(client->QueryInterface(__uuidof(IMMNotificationClient), &ptr), S_OK);
	EXPECT_EQ(ptr, static_cast<IMMNotificationClient *>(client));
	EXPECT_EQ(client->QueryInterface(IID_IUnknown, &ptr), S_OK);
	EXPECT_EQ(client->QueryInterface(__uuidof(IMMDeviceEnumerator), &ptr), E_NOINTERFACE);
	EXPECT_EQ(ptr, nullptr);

	EXPECT_EQ(client->OnDefaultDeviceChanged(eRender, eConsole, nullptr), S_OK);
	EXPECT_EQ(calls, 0);
	EXPECT_EQ(client->OnDefaultDeviceChanged(eRender, eConsole, L"{id}"), S_OK);
	EXPECT_EQ(calls, 1);
	EXPECT_EQ(client->OnDeviceAdded(L"{id}"), S_OK);
	EXPECT_EQ(client->OnDeviceStateChanged(L"{id}", DEVICE_STATE_UNPLUGGED), S_OK);
	EXPECT_EQ(calls, 1);

	/* Two references taken by the queries, one from creation. */
	EXPECT_EQ(client->Release(), 2u);
	EXPECT_EQ(client->Release(), 1u);
	EXPECT_EQ(client->Release(), 0u);
}

TEST_F(AudioCaptureEngine, DefaultChangeFollowsTheTypesFlowAndRole)
{
	struct Case {
		const char *type;
		const char *device;
		EDataFlow flow;
		ERole role;
		bool restarts;
	} cases[] = {
		{"wasapi_input_capture", "default", eCapture, eCommunications, true},
		{"wasapi_input_capture", "default", eCapture, eConsole, false},
		{"wasapi_input_capture", "default", eRender, eCommunications, false},
		{"wasapi_input_capture", "DeFaUlT", eCapture, eCommunications, true},
		{"wasapi_input_capture", "{0.0.1.00000000}.{not-a-device}", eCapture, eCommunications, false},
		{"wasapi_output_capture", "default", eRender, eConsole, true},
		{"wasapi_output_capture", "default", eRender, eCommunications, false},
		{"wasapi_output_capture", "default", eCapture, eConsole, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.type) + " on " + c.device + ", flow " + std::to_string(c.flow) +
			     ", role " + std::to_string(c.role));
		TestSource source(c.type, "notified source", c.device);
		auto *wasapi = static_cast<WASAPISource *>(source.Data());
		ASSERT_NE(wasapi, nullptr);
		const int before = Count("Default ");

		wasapi->OnDefaultChanged(c.flow, c.role, L"{new default}");
		EXPECT_EQ(Count("Default ") - before, c.restarts ? 1 : 0);

		/* The same id again changes nothing; a null id only matches an empty one. */
		wasapi->OnDefaultChanged(c.flow, c.role, L"{new default}");
		EXPECT_EQ(Count("Default ") - before, c.restarts ? 1 : 0);
		if (c.restarts) {
			wasapi->OnDefaultChanged(c.flow, c.role, nullptr);
			EXPECT_EQ(Count("Default ") - before, 2);
			wasapi->OnDefaultChanged(c.flow, c.role, nullptr);
			EXPECT_EQ(Count("Default ") - before, 2);
			const char *word = strcmp(c.type, "wasapi_input_capture") == 0 ? "input" : "output";
			EXPECT_GE(Count(std::string("WASAPI: Default ") + word + " device changed"), 2);
		}
	}
}

TEST_F(AudioCaptureEngine, DeviceIdChangeRestartsCaptureTimingAloneDoesNot)
{
	TestSource source("wasapi_input_capture", "restarted source", "default");
	ASSERT_NE(source.Data(), nullptr);
	ASSERT_TRUE(WaitForCount("initialized (source: restarted source)", 1, 5000));

	/* Only the timing: the stream stays open. */
	kiv_data_t *settings = kiv_data_create();
	kiv_data_set_bool(settings, "use_device_timing", true);
	kiv_source_update(source.Handle(), settings);
	Sleep(300);
	EXPECT_EQ(Count("initialized (source: restarted source)"), 1);

	/* The same device in other case is still another string: reopened at once. */
	kiv_data_set_string(settings, "device_id", "DEFAULT");
	kiv_source_update(source.Handle(), settings);
	EXPECT_TRUE(WaitForCount("initialized (source: restarted source)", 2, 2000));
	kiv_data_release(settings);

	int restarts = 0;
	for (const std::string &line : Lines())
		if (line == "Device 'PulseAudio' invalidated.  Retrying (source: restarted source)")
			restarts++;
	EXPECT_EQ(restarts, 1);
}

// The program asks a device source whether it captures at all: after the first attempt it
// says so, and a failed set-up names its step and HRESULT, as logged. Wine offers no
// loopback capture of an output; a microphone opens.
TEST_F(AudioCaptureEngine, CaptureStateTellsWhetherTheEndpointIsCaptured)
{
	for (const char *type : {"wasapi_input_capture", "wasapi_output_capture"}) {
		SCOPED_TRACE(type);
		TestSource source(type, "state source", "default");
		ASSERT_NE(source.Data(), nullptr);
		proc_handler_t *procs = kiv_source_get_proc_handler(source.Handle());
		calldata_t cd = {};
		calldata_set_int(&cd, "wait_ms", 5000);
		ASSERT_TRUE(proc_handler_call(procs, "get_capture_state", &cd));
		EXPECT_TRUE(calldata_bool(&cd, "tried"));
		const bool capturing = calldata_bool(&cd, "capturing");
		const unsigned long hr = (unsigned long)calldata_int(&cd, "hresult");
		const std::string error = calldata_string(&cd, "error") ? calldata_string(&cd, "error") : "";
		calldata_free(&cd);
		if (capturing) {
			EXPECT_EQ(hr, 0ul);
			EXPECT_EQ(error, "");
			EXPECT_TRUE(source.FrameCount() > 0 || source.WaitForFrames(1, 5000));
			continue;
		}
		printf("%s: not captured: %s: %08lX\n", type, error.c_str(), hr);
		EXPECT_FALSE(error.empty());
		char logged[160];
		snprintf(logged, sizeof(logged), "] %s: %lX", error.c_str(), hr);
		EXPECT_EQ(Count(logged), 1) << logged;
		EXPECT_EQ(strcmp(type, "wasapi_output_capture"), 0) << "a microphone opens here";
	}
}

TEST_F(AudioCaptureEngine, SettingsChangedWhileTheCaptureThreadReopens)
{
	/* Updates race with the capture thread's set-up, which reads the device id and writes
	 * the device name: both sides go through the source's lock. */
	const std::string mic = FindId(true, "Test Microphone");
	ASSERT_FALSE(mic.empty());
	TestSource source("wasapi_input_capture", "busy source", mic.c_str());
	ASSERT_NE(source.Data(), nullptr);

	std::atomic<bool> stop{false};
	std::thread updater([&] {
		kiv_data_t *settings = kiv_data_create();
		for (int i = 0; i < 400 && !stop; i++) {
			/* Long ids force heap strings, whose torn reads would show. */
			std::string id = (i % 2) ? mic : "default" + std::string(64, (char)('a' + i % 26));
			if (i % 4 == 0)
				id = "default";
			kiv_data_set_string(settings, "device_id", id.c_str());
			kiv_source_update(source.Handle(), settings);
			if (i % 16 == 0)
				Sleep(1);
		}
		kiv_data_set_string(settings, "device_id", mic.c_str());
		kiv_source_update(source.Handle(), settings);
		kiv_data_release(settings);
	});
	updater.join();

	/* Settled on the microphone: it opens it once the restarts are through (while the
	 * updates ran, every open may have been cut short by the next restart). */
	EXPECT_TRUE(WaitForCount("WASAPI: Device 'Test Microphone' [48000 Hz] initialized (source: busy source)", 1,
				 8000));
}

TEST_F(AudioCaptureEngine, PropertiesListTheEndpointsOfTheTypesFlow)
{
	struct Case {
		const char *type;
		bool input;
		const char *listed;
	} cases[] = {{"wasapi_input_capture", true, "Test Microphone"},
		     {"wasapi_output_capture", false, "Test Speakers"}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.type);
		std::vector<WASAPIDeviceEntry> devices;
		GetWASAPIAudioDevices(devices, c.input);
		ASSERT_FALSE(devices.empty());

		kiv_properties_t *props = kiv_get_source_properties(c.type);
		ASSERT_NE(props, nullptr);
		kiv_property_t *list = kiv_properties_get(props, "device_id");
		ASSERT_NE(list, nullptr);
		ASSERT_EQ(kiv_property_list_item_count(list), devices.size() + 1);
		EXPECT_STREQ(kiv_property_list_item_string(list, 0), "default");
		bool found = false;
		for (size_t i = 0; i < devices.size(); i++) {
			EXPECT_EQ(devices[i].name, kiv_property_list_item_name(list, i + 1));
			EXPECT_EQ(devices[i].id, kiv_property_list_item_string(list, i + 1));
			found |= devices[i].name == c.listed;
		}
		EXPECT_TRUE(found);
		EXPECT_NE(kiv_properties_get(props, "use_device_timing"), nullptr);
		kiv_properties_destroy(props);
	}
}

TEST_F(AudioCaptureEngine, TypeDefaults)
{
	struct Case {
		const char *type;
		bool device_timing;
	} cases[] = {{"wasapi_input_capture", false}, {"wasapi_output_capture", true}};
	for (const Case &c : cases) {
		kiv_data_t *defaults = kiv_get_source_defaults(c.type);
		ASSERT_NE(defaults, nullptr) << c.type;
		EXPECT_STREQ(kiv_data_get_string(defaults, "device_id"), "default");
		EXPECT_EQ(kiv_data_get_bool(defaults, "use_device_timing"), c.device_timing);
		kiv_data_release(defaults);
	}
	EXPECT_EQ(kiv_get_source_output_flags("wasapi_input_capture"), 0x82u);
	EXPECT_EQ(kiv_get_source_output_flags("wasapi_output_capture"), 0x282u);
	EXPECT_EQ(kiv_get_source_output_flags("wasapi_process_output_capture"), 0x282u);
}

TEST_F(AudioCaptureEngine, MonitoringRestartsOnceForEachRenderDefaultChange)
{
	kiv_set_audio_monitoring_device("Default", "default");
	const int before = TestUiTaskCount();
	GetNotify()->NotifyDefaultChanged(eRender, eConsole, L"{render}");
	GetNotify()->NotifyDefaultChanged(eRender, eMultimedia, L"{render}");
	GetNotify()->NotifyDefaultChanged(eRender, eCommunications, L"{render}");
	GetNotify()->NotifyDefaultChanged(eCapture, eConsole, L"{capture}");
	EXPECT_EQ(TestUiTaskCount() - before, 3);
}

// A capture thread that comes back late drains a burst of packets at once. Stamped on
// arrival, the burst's stamps bunch and, past seven packets, the engine's smoothing of small
// jitter gives up on the source's time line; stamped from the endpoint's positions and
// times, the packets keep their places. The capture thread is held up in a capture
// callback of its own source, which it calls for every packet.
TEST_F(AudioCaptureEngine, LateCaptureThreadKeepsTheTestMicrophonesTimeLine)
{
	const std::string mic = FindId(true, "Test Microphone");
	ASSERT_FALSE(mic.empty());

	struct Stall {
		/* The packets the capture thread handed on in the 40 ms after one of its stalls:
		 * those it drained at once, and perhaps a few that came in their own time. */
		struct Burst {
			int packets = 0;
			uint64_t first_stamp = 0, last_stamp = 0;
		};
		std::atomic<int> blocks{0};
		std::atomic<int> stalls{0};
		/* The engine's lines for the stream's start: what they counted as its first stall
		 * began (the engine checks a packet's stamp before it hands the packet on). */
		std::function<int()> threshold_lines;
		int lines_at_first_stall = -1;
		std::mutex mutex;
		uint64_t stall_end = 0; /* 0: no burst being counted */
		std::vector<Burst> bursts;
		win_handle done{CreateEventW(nullptr, TRUE, FALSE, nullptr)};

		static void Receive(void *param, kiv_source_t *, const struct audio_data *audio, bool)
		{
			auto *self = static_cast<Stall *>(param);
			const uint64_t now = os_gettime_ns();
			{
				std::lock_guard<std::mutex> lock(self->mutex);
				if (self->stall_end && now - self->stall_end < 40000000) {
					Burst &burst = self->bursts.back();
					if (!burst.packets++)
						burst.first_stamp = audio->timestamp;
					burst.last_stamp = audio->timestamp;
				} else if (self->stall_end) {
					self->stall_end = 0;
					if (self->bursts.size() == 3)
						SetEvent(self->done);
				}
			}
			/* Every 50th packet, three times. */
			if (++self->blocks % 50 == 0 && self->stalls < 3) {
				if (!self->stalls)
					self->lines_at_first_stall = self->threshold_lines();
				self->stalls++;
				Sleep(150);
				std::lock_guard<std::mutex> lock(self->mutex);
				self->bursts.emplace_back();
				self->stall_end = os_gettime_ns();
			}
		}
	} stall;

	const std::string threshold_line = "Audio timestamp for 'late source' exceeded TS_SMOOTHING_THRESHOLD";
	stall.threshold_lines = [this, &threshold_line] { return Count(threshold_line); };
	TestSource source("wasapi_input_capture", "late source", mic.c_str());
	ASSERT_NE(source.Data(), nullptr);
	kiv_source_add_audio_capture_callback(source.Handle(), Stall::Receive, &stall);
	const bool done = WaitForSingleObject(stall.done, 20000) == WAIT_OBJECT_0;
	kiv_source_remove_audio_capture_callback(source.Handle(), Stall::Receive, &stall);
	ASSERT_TRUE(done) << "three stalls of the capture thread";

	std::lock_guard<std::mutex> lock(stall.mutex);
	for (size_t i = 0; i < stall.bursts.size(); i++) {
		const Stall::Burst &burst = stall.bursts[i];
		const uint64_t spread = burst.last_stamp - burst.first_stamp;
		printf("stall %zu: %d packets handed on within 40 ms, their stamps spread over %.1f ms\n", i + 1,
		       burst.packets, spread / 1e6);
		/* Otherwise the stall did not make the thread late enough to show anything. */
		EXPECT_GE(burst.packets, 8);
		/* 10 ms packets keep their places, give or take the endpoint's jitter. */
		EXPECT_GE(spread, (uint64_t)(burst.packets - 1) * 10000000 - 5000000);
	}
	/* A stream that starts on a loaded machine may start with a backlog noted late, which
	 * the clock takes up in steps of the engine's smoothing (two for 200 ms, seen here once
	 * in a CI run; the clock's own tests hold that case): the stalls of the capture thread
	 * add none. */
	ASSERT_GE(stall.lines_at_first_stall, 0);
	EXPECT_EQ(Count(threshold_line), stall.lines_at_first_stall) << "lines after the first stall";
	EXPECT_EQ(Count("packets are stamped on arrival"), 0);
}
