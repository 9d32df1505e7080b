// The process-output type: its window lookup, hooked state, procedures and the system's
// process-loopback activation, driven directly (this system may report a Windows build
// that does not register the type).

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "engine-harness.h"
#include "foundation/dstr.h"
#include "foundation/window-helpers.h"
#include "wasapi-source.h"

namespace {

/* A top-level window owned by another process (the engine never matches its own
 * windows): the window host of the foundation tests, kept alive until Close. */
class HostWindow {
public:
	// Starts the host process and waits up to 20 s for its ready event before looking the window
	// up. If any step fails, window stays null, which the test has to check.
	HostWindow()
	{
		// The process id in the event names keeps test processes running at the same time from
		// signalling each other's hosts.
		const std::wstring suffix = std::to_wstring(GetCurrentProcessId());
		const std::wstring ready_name = L"audcap-ready-" + suffix, quit_name = L"audcap-quit-" + suffix;
		ready = CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str());
		quit = CreateEventW(nullptr, TRUE, FALSE, quit_name.c_str());
		// Kept in a named, non-const string because CreateProcessW may write to the command line
		// it is given.
		std::wstring cmd = L"test-window-host.exe " + ready_name + L" " + quit_name +
				   L" n AudcapTestWindow \"Capture: test window\"";
		STARTUPINFOW si = {sizeof(si)};
		if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &process))
			return;
		if (WaitForSingleObject(ready, 20000) == WAIT_OBJECT_0)
			window = FindWindowW(L"AudcapTestWindow", L"Capture: test window");
	}
	~HostWindow()
	{
		Close();
		CloseHandle(ready);
		CloseHandle(quit);
	}
	// Can be called early by a test and again by the destructor: clearing process at the end makes
	// the second call return at once. It also does nothing when the host never started.
	void Close()
	{
		if (!process.hProcess)
			return;
		// The host is asked to quit and then waited for, so its window is normally gone when Close
		// returns; the wait gives up after 20 s.
		SetEvent(quit);
		WaitForSingleObject(process.hProcess, 20000);
		CloseHandle(process.hProcess);
		CloseHandle(process.hThread);
		process = {};
	}
	HWND window = nullptr;

private:
	HANDLE ready = nullptr, quit = nullptr;
	PROCESS_INFORMATION process = {};
};

// Runs the engine around each test. Sources are locals of the test body, so they are destroyed
// before TearDown stops the engine, while log, a member, exists from before SetUp until after
// TearDown and sees the lines of both.
class AudioCaptureProcess : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_TRUE(StartTestEngine()); }
	void TearDown() override { StopTestEngine(); }

	// The caller owns the returned settings and releases them once the source is created.
	kiv_data_t *WindowSettings(const char *encoded, int priority)
	{
		kiv_data_t *settings = kiv_data_create();
		kiv_data_set_string(settings, "window", encoded);
		kiv_data_set_int(settings, "priority", priority);
		return settings;
	}

	// Calls the source's get_hooked procedure and unpacks its answer. A text the procedure did not
	// set comes back as "(missing)", so a test expecting an empty string fails if the field is
	// absent.
	static bool GetHooked(kiv_source_t *source, std::string &title, std::string &window_class, std::string &exe)
	{
		uint8_t stack[512];
		calldata_t data;
		calldata_init_fixed(&data, stack, sizeof(stack));
		proc_handler_call(kiv_source_get_proc_handler(source), "get_hooked", &data);
		// Starts as true so that an answer without the field cannot pass for an unhooked source.
		bool hooked = true;
		const char *text = nullptr;
		calldata_get_bool(&data, "hooked", &hooked);
		title = calldata_get_string(&data, "title", &text) && text ? text : "(missing)";
		window_class = calldata_get_string(&data, "class", &text) && text ? text : "(missing)";
		exe = calldata_get_string(&data, "executable", &text) && text ? text : "(missing)";
		return hooked;
	}

	CaptureLog log;
};

} // namespace

TEST_F(AudioCaptureProcess, WithoutItsWindowTheSourceIsUnhookedAndLogsOnce)
{
	kiv_data_t *settings = WindowSettings("No such window:NoSuchClass:nosuch.exe", 1);
	TestSource source("wasapi_process_output_capture", "app audio", settings);
	kiv_data_release(settings);
	ASSERT_NE(source.Data(), nullptr);

	ASSERT_TRUE(log.WaitForCount("[WASAPISource::TryInitialize]:[[VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK]] "
				     "Failed to find window",
				     1, 3000));
	// Logged by the capture thread just after the window line: wait for it too.
	ASSERT_TRUE(log.WaitForCount("WASAPI: Device '' failed to start (source: app audio)", 1, 3000));
	// Counted again after the wait, because WaitForCount is satisfied by one or more lines and the
	// test wants exactly one.
	EXPECT_EQ(log.Count("WASAPI: Device '' failed to start (source: app audio)"), 1);

	std::string title, window_class, exe;
	EXPECT_FALSE(GetHooked(source.Handle(), title, window_class, exe));
	EXPECT_EQ(title, "");
	EXPECT_EQ(window_class, "");
	EXPECT_EQ(exe, "");

	/* The retry 3 s later fails the same way without another line. */
	ASSERT_TRUE(log.WaitForCount("invalidated.  Retrying (source: app audio)", 2, 5000));
	// The second "Retrying" line proves that another attempt has failed, so a count still at 1
	// means the repeat was kept quiet rather than not yet made.
	EXPECT_EQ(log.Count("Failed to find window"), 1);
}

TEST_F(AudioCaptureProcess, FindsItsWindowAndAsksTheSystemForTheProcessStream)
{
	HostWindow window;
	ASSERT_NE(window.window, nullptr);
	// The executable name is read from the live window instead of being written here, so the
	// setting matches whatever host was started. It is copied into encoded before the dstr is
	// freed.
	struct dstr exe = {};
	ms_get_window_exe(&exe, window.window);

	/* The colon of the title travels encoded, as the window list writes it. */
	std::string encoded = std::string("Capture#3A test window:AudcapTestWindow:") + (exe.array ? exe.array : "");
	dstr_free(&exe);
	kiv_data_t *settings = WindowSettings(encoded.c_str(), 1);

	// Declared before source so that it outlives it: locals are destroyed in reverse order, and
	// the signal callback holds this address.
	int hooked_signals = 0;
	TestSource source("wasapi_process_output_capture", "app audio", settings);
	kiv_data_release(settings);
	ASSERT_NE(source.Data(), nullptr);
	signal_handler_connect(kiv_source_get_signal_handler(source.Handle()), "hooked",
			       [](void *param, calldata_t *) { ++*static_cast<int *>(param); }, &hooked_signals);

	/* Either the stream opens, or the system's activation answers with a result code;
	 * the window itself was found and its process taken. */
	for (int i = 0; i < 100; i++) {
		// Ends at the first sign of either outcome. The 100 rounds of 50 ms allow about 5 s; if
		// neither line has come by then, the failure branch below finds no matching message and
		// the test fails.
		if (log.Count("initialized (source: app audio)") || log.Count("[WASAPISource::TryInitialize]"))
			break;
		Sleep(50);
	}
	for (const std::string &line : log.Lines())
		if (line.find("TryInitialize") != std::string::npos || line.find("initialized") != std::string::npos)
			printf("process loopback on this system: %s\n", line.c_str());
	// These two must hold in both outcomes, since finding the window and its process comes before
	// the system is asked for a stream.
	EXPECT_EQ(log.Count("Failed to find window"), 0);
	EXPECT_EQ(log.Count("Failed to get process id of window"), 0);

	std::string title, window_class, exe_name;
	if (log.Count("initialized (source: app audio)")) {
		EXPECT_TRUE(GetHooked(source.Handle(), title, window_class, exe_name));
		// The title is reported decoded: the setting carried "#3A" where the colon stands here.
		EXPECT_EQ(title, "Capture: test window");
		EXPECT_EQ(window_class, "AudcapTestWindow");
		EXPECT_EQ(hooked_signals, 1);
	} else {
		// A system that refuses the stream still passes, provided one of these known reasons was
		// logged exactly once; the source must then report itself unhooked and send no signal.
		EXPECT_TRUE(log.Count("Failed to get activate audio client") == 1 ||
			    log.Count("Async activation failed") == 1 ||
			    log.Count("ActivateAudioInterfaceAsync is not available") == 1);
		EXPECT_FALSE(GetHooked(source.Handle(), title, window_class, exe_name));
		EXPECT_EQ(hooked_signals, 0);
	}
	signal_handler_disconnect(kiv_source_get_signal_handler(source.Handle()), "hooked",
				  [](void *param, calldata_t *) { ++*static_cast<int *>(param); }, &hooked_signals);
}

// Needs no window: the setting is empty, so the procedures and properties are exercised on a
// source that has nothing to capture.
TEST_F(AudioCaptureProcess, ProceduresAndSettingsFormOfTheType)
{
	kiv_data_t *settings = WindowSettings("", 0);
	TestSource source("wasapi_process_output_capture", "app audio", settings);
	kiv_data_release(settings);
	ASSERT_NE(source.Data(), nullptr);

	/* A target that is destroyed later leaves packets dropped, and clearing is allowed. */
	TestSource target("wasapi_input_capture", "reroute target", "default");
	uint8_t stack[128];
	calldata_t data;
	calldata_init_fixed(&data, stack, sizeof(stack));
	calldata_set_ptr(&data, "target", target.Handle());
	EXPECT_TRUE(proc_handler_call(kiv_source_get_proc_handler(source.Handle()), "reroute_audio", &data));
	// Reuses the same call data, replacing the target with null, which must be accepted as a way
	// to end rerouting.
	calldata_set_ptr(&data, "target", nullptr);
	EXPECT_TRUE(proc_handler_call(kiv_source_get_proc_handler(source.Handle()), "reroute_audio", &data));

	kiv_properties_t *props = kiv_source_properties(source.Handle());
	ASSERT_NE(props, nullptr);
	kiv_property_t *priority = kiv_properties_get(props, "priority");
	ASSERT_NE(priority, nullptr);
	// Asserted rather than expected, because the item reads below use indexes 0 to 2. Their order
	// is part of the check: 1 comes first, then 0, then 2.
	ASSERT_EQ(kiv_property_list_item_count(priority), 3u);
	EXPECT_EQ(kiv_property_list_item_int(priority, 0), 1);
	EXPECT_EQ(kiv_property_list_item_int(priority, 1), 0);
	EXPECT_EQ(kiv_property_list_item_int(priority, 2), 2);
	EXPECT_NE(kiv_properties_get(props, "window"), nullptr);
	// Property callbacks get at the capture object through this parameter, so it must be the
	// source's own data.
	EXPECT_EQ(kiv_properties_get_param(props), source.Data());
	kiv_properties_destroy(props);
}
