/*
 * Describes three capture source types to the engine and forwards the engine's callbacks to
 * WASAPISource objects. Registration hands over static descriptors; a create callback then returns
 * a new object as an untyped pointer, which comes back as the data argument of update, activate
 * and deactivate until destroy deletes it. Names and property labels go through one shared text
 * table, so it has to be set before they are asked for if they are to be translated. Separately, a
 * change of the default playback device can queue a reset of audio monitoring.
 */
#include "wasapi-types.h"

#include <vector>

#include "foundation/window-helpers.h"
#include "wasapi-notify.h"
#include "wasapi-source.h"

namespace {

// Owned here once set. While it is null, lookups give back the key itself.
text_lookup *text_table = nullptr;

// Turns the constructor's exceptions into a log line and a null result, so these failures don't
// unwind into the engine that called the create callback.
void *CreateWASAPISource(kiv_data_t *settings, kiv_source_t *source, SourceType type)
{
	try {
		auto *wasapi = new WASAPISource(settings, source, type);
		// The procedures are declared on the source only once the object exists, since their
		// handlers are given its pointer.
		if (type == SourceType::ProcessOutput)
			AddProcessCaptureHandlers(wasapi);
		else
			AddDeviceCaptureHandlers(wasapi);
		return wasapi;
	} catch (const HRError &error) {
		blog(LOG_ERROR, "[CreateWASAPISource] %s", error.str);
	} catch (const char *error) {
		blog(LOG_ERROR, "[CreateWASAPISource] %s", error);
	} catch (const std::exception &error) {
		blog(LOG_ERROR, "[CreateWASAPISource] %s", error.what());
	}
	return nullptr;
}

void *CreateInput(kiv_data_t *settings, kiv_source_t *source)
{
	return CreateWASAPISource(settings, source, SourceType::Input);
}

void *CreateDeviceOutput(kiv_data_t *settings, kiv_source_t *source)
{
	return CreateWASAPISource(settings, source, SourceType::DeviceOutput);
}

void *CreateProcessOutput(kiv_data_t *settings, kiv_source_t *source)
{
	return CreateWASAPISource(settings, source, SourceType::ProcessOutput);
}

void DestroyWASAPISource(void *data)
{
	delete static_cast<WASAPISource *>(data);
}

void UpdateWASAPISource(void *data, kiv_data_t *settings)
{
	static_cast<WASAPISource *>(data)->Update(settings);
}

void ActivateWASAPISource(void *data)
{
	static_cast<WASAPISource *>(data)->Activate();
}

void DeactivateWASAPISource(void *data)
{
	static_cast<WASAPISource *>(data)->Deactivate();
}

const char *GetInputName(void *)
{
	return AudcapText("AudioInput");
}

const char *GetDeviceOutputName(void *)
{
	return AudcapText("AudioOutput");
}

const char *GetProcessOutputName(void *)
{
	return AudcapText("ApplicationAudioCapture");
}

// The string "default" is also the value of the list's first entry and the id
// OnMonitoringDefaultChanged compares with, so the three must stay equal.
void GetInputDefaults(kiv_data_t *settings)
{
	kiv_data_set_default_string(settings, "device_id", "default");
	kiv_data_set_default_bool(settings, "use_device_timing", false);
}

// Differs from the microphone defaults in device timing, which starts switched on here.
void GetDeviceOutputDefaults(kiv_data_t *settings)
{
	kiv_data_set_default_string(settings, "device_id", "default");
	kiv_data_set_default_bool(settings, "use_device_timing", true);
}

void GetProcessOutputDefaults(kiv_data_t *) {}

kiv_properties_t *GetDeviceProperties(bool input)
{
	kiv_properties_t *props = kiv_properties_create();
	kiv_property_t *list = kiv_properties_add_list(props, "device_id", AudcapText("Device"), KIV_COMBO_TYPE_LIST,
						       KIV_COMBO_FORMAT_STRING);

	std::vector<WASAPIDeviceEntry> devices;
	GetWASAPIAudioDevices(devices, input);
	// With no endpoints the list stays empty, without even the default entry; with two it shows
	// three entries.
	if (!devices.empty())
		kiv_property_list_add_string(list, AudcapText("Default"), "default");
	for (const WASAPIDeviceEntry &device : devices)
		kiv_property_list_add_string(list, device.name.c_str(), device.id.c_str());

	kiv_properties_add_bool(props, "use_device_timing", AudcapText("UseDeviceTiming"));
	return props;
}

kiv_properties_t *GetInputProperties(void *)
{
	return GetDeviceProperties(true);
}

kiv_properties_t *GetDeviceOutputProperties(void *)
{
	return GetDeviceProperties(false);
}

// Applies the chosen window at once, then lets the helper check the list against the setting.
// Without a source behind the properties it changes nothing and returns false.
bool WindowChanged(kiv_properties_t *props, kiv_property_t *p, kiv_data_t *settings)
{
	auto *wasapi = static_cast<WASAPISource *>(kiv_properties_get_param(props));
	if (!wasapi)
		return false;
	wasapi->UpdateQuietly(settings);
	ms_check_window_property_setting(props, p, settings, "window", 0);
	return true;
}

kiv_properties_t *GetProcessOutputProperties(void *data)
{
	kiv_properties_t *props = kiv_properties_create();
	// WindowChanged reads this pointer back to find its source, so it must be the same
	// WASAPISource that create returned, or null.
	kiv_properties_set_param(props, data, nullptr);

	kiv_property_t *window = kiv_properties_add_list(props, "window", AudcapText("Window"), KIV_COMBO_TYPE_LIST,
							 KIV_COMBO_FORMAT_STRING);
	ms_fill_window_list(window, WINDOW_SEARCH_INCLUDE_MINIMIZED, nullptr);
	kiv_property_set_modified_callback(window, WindowChanged);

	kiv_property_t *priority = kiv_properties_add_list(props, "priority", AudcapText("Priority"),
							   KIV_COMBO_TYPE_LIST, KIV_COMBO_FORMAT_INT);
	kiv_property_list_add_int(priority, AudcapText("Priority.Title"), WINDOW_PRIORITY_TITLE);
	kiv_property_list_add_int(priority, AudcapText("Priority.Class"), WINDOW_PRIORITY_CLASS);
	kiv_property_list_add_int(priority, AudcapText("Priority.Exe"), WINDOW_PRIORITY_EXE);
	return props;
}

// Fills in what the types share and takes the rest as arguments. The empty initializer leaves
// every field not assigned here zero or null.
struct kiv_source_info MakeInfo(const char *id, uint32_t flags, int32_t icon, const char *(*get_name)(void *),
				void *(*create)(kiv_data_t *, kiv_source_t *), void (*get_defaults)(kiv_data_t *),
				kiv_properties_t *(*get_properties)(void *))
{
	struct kiv_source_info info = {};
	info.id = id;
	info.type = KIV_SOURCE_TYPE_INPUT;
	info.output_flags = flags;
	info.get_name = get_name;
	info.create = create;
	info.destroy = DestroyWASAPISource;
	info.get_defaults = get_defaults;
	info.get_properties = get_properties;
	info.update = UpdateWASAPISource;
	info.activate = ActivateWASAPISource;
	info.deactivate = DeactivateWASAPISource;
	info.icon_type = icon;
	return info;
}

constexpr uint32_t DEVICE_INPUT_FLAGS = KIV_SOURCE_AUDIO | KIV_SOURCE_DO_NOT_DUPLICATE;
// Adds the self-monitoring flag to the microphone's set: these types capture playback, so
// monitoring them could feed their own sound back into the capture.
constexpr uint32_t OUTPUT_CAPTURE_FLAGS = KIV_SOURCE_AUDIO | KIV_SOURCE_DO_NOT_DUPLICATE | KIV_SOURCE_DO_NOT_SELF_MONITOR;
constexpr int32_t ICON_AUDIO_INPUT = 4;
constexpr int32_t ICON_AUDIO_OUTPUT = 5;
constexpr int32_t ICON_PROCESS_AUDIO_OUTPUT = 14;

void QueueMonitoringReset(void *)
{
	kiv_reset_audio_monitoring();
}

} // namespace

const struct kiv_source_info wasapi_input_capture_info =
	MakeInfo("wasapi_input_capture", DEVICE_INPUT_FLAGS, ICON_AUDIO_INPUT, GetInputName, CreateInput,
		 GetInputDefaults, GetInputProperties);
const struct kiv_source_info wasapi_output_capture_info =
	MakeInfo("wasapi_output_capture", OUTPUT_CAPTURE_FLAGS, ICON_AUDIO_OUTPUT, GetDeviceOutputName,
		 CreateDeviceOutput, GetDeviceOutputDefaults, GetDeviceOutputProperties);
const struct kiv_source_info wasapi_process_output_capture_info =
	MakeInfo("wasapi_process_output_capture", OUTPUT_CAPTURE_FLAGS, ICON_PROCESS_AUDIO_OUTPUT,
		 GetProcessOutputName, CreateProcessOutput, GetProcessOutputDefaults, GetProcessOutputProperties);

const char *AudcapText(const char *key)
{
	// Preset so that a key can be returned when there is no table.
	const char *text = key;
	if (text_table)
		text_lookup_getstr(text_table, key, &text);
	return text;
}

// Takes ownership of the table and destroys the previous one first, so the table already in use
// must not be passed again. Null frees the current table and brings back plain keys.
void SetAudcapTextTable(text_lookup *table)
{
	if (text_table)
		text_lookup_destroy(text_table);
	text_table = table;
}

text_lookup *GetAudcapTextTable()
{
	return text_table;
}

// Passing false registers the two device types only, so the process type is not offered.
void RegisterWASAPISourceTypes(bool process_output)
{
	kiv_register_source(&wasapi_input_capture_info);
	kiv_register_source(&wasapi_output_capture_info);
	if (process_output)
		kiv_register_source(&wasapi_process_output_capture_info);
}

void OnMonitoringDefaultChanged(EDataFlow flow, ERole, LPCWSTR)
{
	const char *name = nullptr, *id = nullptr;
	kiv_get_audio_monitoring_device(&name, &id);
	// Only a monitor that follows the default is affected, and only by playback changes: with id
	// "default", eRender queues a reset while eCapture does nothing. The null test must come
	// before strcmp. The reset is queued as a UI task instead of being run inside this
	// notification.
	if (id && flow == eRender && strcmp(id, "default") == 0)
		kiv_queue_task(KIV_TASK_UI, QueueMonitoringReset, nullptr, false);
}
