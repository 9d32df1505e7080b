// The camera source's settings form. Its callbacks keep the device, resolution, frame-rate
// and format lists consistent with the chosen device's capabilities, as enumerated when the
// form was built.

#include "dshow-input.h"

#include <limits.h>
#include <string.h>

#include <algorithm>
#include <initializer_list>

#include <string>
#include <vector>

#include "win-devcap.h"

namespace {

// Holds what the settings form knows while it is open: the camera instance, if there is one, and a
// snapshot of the devices. CameraSourceProperties creates it and hands it to the form, and the
// callbacks fetch it back through form_data. A change runs downwards: a new device refills the
// resolutions and calls ResTypeChanged, which in custom mode leads through ResolutionChanged and
// SetResolution to FrameRateChanged, where the rate and format lists are rebuilt. A current rate
// or format that the device lacks stays in its list as a disabled item. Replacements are stored as
// autoselect values, so the user's own setting is kept.
struct PropertiesData {
	DShowInput *input = nullptr;
	std::vector<DShow::VideoDevice> devices;
	std::vector<DShow::AudioDevice> audioDevices;

	const DShow::VideoDevice *GetDevice(const char *id) const
	{
		DShow::DeviceId wanted;
		if (!DecodeDeviceId(wanted, id))
			return nullptr;
		// Name and path must both match, which tells two cameras of the same model apart. The
		// returned pointer points into devices, so that list must not change while it is in use.
		for (const DShow::VideoDevice &device : devices)
			if (device.name == wanted.name && device.path == wanted.path)
				return &device;
		return nullptr;
	}
};

PropertiesData *form_data(kiv_properties_t *props)
{
	return static_cast<PropertiesData *>(kiv_properties_get_param(props));
}

const DShow::VideoDevice *form_device(kiv_properties_t *props, kiv_data_t *settings)
{
	return form_data(props)->GetDevice(kiv_data_get_string(settings, "video_device_id"));
}

bool covers(const DShow::VideoInfo &cap, int width, int height, long long interval)
{
	return CapCoversSize(cap, width, height) && CapCoversInterval(cap, interval);
}

// The size the list callbacks work with: the autoselect value, the chosen one, then the last
// confirmed one, each only when the device offers it.
bool GetResolution(kiv_data_t *settings, const DShow::VideoDevice &device, int &width, int &height)
{
	// The autoselect value comes first because SetResolution stores a substitute there just before
	// the lists are rebuilt. On a false result width and height may hold a size the device
	// rejected.
	if (kiv_data_has_autoselect_value(settings, "resolution") &&
	    ParseResolution(kiv_data_get_autoselect_string(settings, "resolution"), width, height) &&
	    DeviceHasSize(device, width, height))
		return true;
	for (const char *key : {"resolution", "last_resolution"})
		if (ParseResolution(kiv_data_get_string(settings, key), width, height) &&
		    DeviceHasSize(device, width, height))
			return true;
	return false;
}

void RefreshFrameRates(kiv_property_t *list, const DShow::VideoDevice &device, VideoFormat format,
		       long long interval, int width, int height)
{
	kiv_property_list_clear(list);
	kiv_property_list_add_int(list, module_text("FPS.Matching"), -1);
	kiv_property_list_add_int(list, module_text("FPS.Highest"), 0);
	// The two entries just added stand for -1 and 0, so those values never need a disabled item of
	// their own.
	bool listed = interval == -1 || interval == 0;
	for (const FrameRateRow &row : FrameRateTable) {
		bool offered = false;
		// One capability must fit the size, the rate and the format together; a rate that another
		// capability offers at another size does not count.
		for (const DShow::VideoInfo &cap : device.caps)
			offered = offered || (covers(cap, width, height, row.interval) && FormatCompatible(format, cap));
		if (offered) {
			kiv_property_list_add_int(list, row.label, row.interval);
			listed = listed || row.interval == interval;
		} else if (row.interval == interval) {
			// The current rate stays visible in its usual place but cannot be picked again.
			kiv_property_list_item_disable(list, kiv_property_list_add_int(list, row.label, row.interval), true);
			listed = true;
		}
	}
	// The current rate has no row in the table. An interval of 123456, for example, would be added
	// last, disabled and named by GetFPSName.
	if (!listed)
		kiv_property_list_item_disable(list, kiv_property_list_add_int(list, GetFPSName(interval), interval), true);
}

void RefreshFormats(kiv_property_t *list, const DShow::VideoDevice &device, VideoFormat format, int width,
		    int height, long long interval)
{
	// Any does not depend on the capabilities, so it counts as offered even when none of them
	// fits.
	std::vector<VideoFormat> offered = {VideoFormat::Any};
	for (const DShow::VideoInfo &cap : device.caps)
		if (covers(cap, width, height, interval))
			offered.push_back(cap.format);

	kiv_property_list_clear(list);
	bool listed = false;
	// Walking the table instead of the capabilities gives a fixed order and shows a format once,
	// however many capabilities repeat it.
	for (const FormatRow &table_row : FormatTable) {
		const VideoFormat row = table_row.format;
		const bool available = std::find(offered.begin(), offered.end(), row) != offered.end();
		if (!available && row != format)
			continue;
		const size_t at = kiv_property_list_add_int(list, GetFormatName(row).c_str(), (long long)row);
		if (!available)
			kiv_property_list_item_disable(list, at, true);
		listed = listed || row == format;
	}
	// The current format is not in the table at all, so it is appended as a disabled item.
	if (!listed)
		kiv_property_list_item_disable(
			list, kiv_property_list_add_int(list, GetFormatName(format).c_str(), (long long)format), true);
}

// For a device that is gone: the list keeps only the current value, disabled.
bool KeepOnlyCurrent(kiv_property_t *list, long long value, const std::string &computed_name)
{
	std::string name = computed_name;
	const size_t count = kiv_property_list_item_count(list);
	for (size_t i = 0; i < count; i++) {
		if (kiv_property_list_item_int(list, i) != value)
			continue;
		kiv_property_list_item_disable(list, i, true);
		if (count == 1)
			return false;
		// The label already in the list is preferred to the computed one. It is copied into a
		// string here because the clear below discards the item.
		name = kiv_property_list_item_name(list, i);
		break;
	}
	kiv_property_list_clear(list);
	kiv_property_list_item_disable(list, kiv_property_list_add_int(list, name.c_str(), value), true);
	return true;
}

bool FrameRateChanged(kiv_properties_t *props, kiv_property_t *, kiv_data_t *settings)
{
	long long interval = kiv_data_get_int(settings, "frame_interval");
	kiv_property_t *rates = kiv_properties_get(props, "frame_interval");
	kiv_property_t *formats = kiv_properties_get(props, "video_format");
	const DShow::VideoDevice *device = form_device(props, settings);
	if (!device)
		return KeepOnlyCurrent(rates, interval, GetFPSName(interval));

	int width = 0, height = 0;
	// Without a usable size there is nothing to match against. Interval 0 is the "highest" entry,
	// so the rate list gets no disabled item for an old choice.
	if (!GetResolution(settings, *device, width, height)) {
		RefreshFormats(formats, *device, VideoFormat::Any, 0, 0, 0);
		RefreshFrameRates(rates, *device, VideoFormat::Any, 0, 0, 0);
		return true;
	}
	// Only custom mode picks a rate, so in the other modes the lists stay as they are.
	if (kiv_data_get_int(settings, "res_type") != 1)
		return true;

	// -1 means the engine's own rate. The capabilities need a real interval, so the local copy is
	// resolved while the setting keeps -1.
	if (interval == -1)
		interval = EngineFrameInterval();
	const VideoFormat format = (VideoFormat)kiv_data_get_int(settings, "video_format");
	bool format_seen = false;
	long long best = LLONG_MAX;
	const bool matched = MatchCaps(*device, width, height, format, interval, format_seen, best);
	// The chosen rate stands when it matches, and also when the format was not found, since no
	// better rate can then be suggested. A suggestion left from an earlier choice is dropped.
	if (!format_seen || matched || interval == best) {
		kiv_data_unset_autoselect_value(settings, "frame_interval");
	} else {
		// Looks for the table row within 19 units of the best interval, to absorb rounding in what
		// devices report. A best of 333340 accepts a row of 333333, 7 units away, but not one of
		// 333667. With no such row, 0 remains, which is the "highest" entry.
		long long nearest = 0;
		for (const FrameRateRow &row : FrameRateTable) {
			if (row.interval >= best - 19 && row.interval <= best + 19) {
				nearest = row.interval;
				break;
			}
		}
		if (nearest != interval) {
			// Stored beside the user's choice, not over it. The local interval follows so that the
			// lists below are built for the suggested rate.
			kiv_data_set_autoselect_int(settings, "frame_interval", nearest);
			interval = nearest;
		}
	}
	// The two lists filter each other, formats by rate and rates by format, so both are rebuilt
	// after either one changes.
	RefreshFormats(formats, *device, format, width, height, interval);
	RefreshFrameRates(rates, *device, format, interval, width, height);
	return true;
}

void SetResolution(kiv_properties_t *props, kiv_data_t *settings, const std::string &text, bool autoselect)
{
	// The autoselect value must be set or removed before FrameRateChanged runs, because
	// GetResolution reads it first. A stale one would make the lists describe the wrong size.
	if (autoselect) {
		kiv_data_set_autoselect_string(settings, "resolution", text.c_str());
		FrameRateChanged(props, nullptr, settings);
	} else {
		kiv_data_unset_autoselect_value(settings, "resolution");
		FrameRateChanged(props, nullptr, settings);
		// Only a real choice is remembered, never a substitute, so the fallback remains a size
		// that the user confirmed.
		kiv_data_set_string(settings, "last_resolution", text.c_str());
	}
}

bool ResolutionChanged(kiv_properties_t *props, kiv_property_t *, kiv_data_t *settings)
{
	const DShow::VideoDevice *device = form_device(props, settings);
	if (!device)
		return false;
	int width = 0, height = 0;
	// Copied into strings because SetResolution writes to the same settings object while it still
	// needs the text.
	const std::string chosen = kiv_data_get_string(settings, "resolution");
	const std::string last = kiv_data_get_string(settings, "last_resolution");
	// The resolution field can be typed into, so it may hold unfinished text. If "1280x7" is not
	// offered and the last confirmed size was "1280x720", the latter is suggested and the typed
	// text stays. When neither fits, the other lists are left alone.
	if (ParseResolution(chosen.c_str(), width, height) && DeviceHasSize(*device, width, height))
		SetResolution(props, settings, chosen, false);
	else if (ParseResolution(last.c_str(), width, height) && DeviceHasSize(*device, width, height))
		SetResolution(props, settings, last, true);
	else
		return false;
	return true;
}

bool ResTypeChanged(kiv_properties_t *props, kiv_property_t *, kiv_data_t *settings)
{
	const long long res_type = kiv_data_get_int(settings, "res_type");
	// With the device's preferred mode (0) the three lists have no effect and are greyed out.
	for (const char *name : {"resolution", "frame_interval", "video_format"})
		kiv_property_set_enabled(kiv_properties_get(props, name), res_type != 0);
	// Entering custom mode checks the size again, and through it the rate and format. Leaving it
	// drops the suggested rate.
	if (res_type == 1)
		ResolutionChanged(props, nullptr, settings);
	else
		kiv_data_unset_autoselect_value(settings, "frame_interval");
	return true;
}

bool VideoFormatChanged(kiv_properties_t *props, kiv_property_t *, kiv_data_t *settings)
{
	kiv_property_t *rates = kiv_properties_get(props, "frame_interval");
	kiv_property_t *formats = kiv_properties_get(props, "video_format");
	const VideoFormat format = (VideoFormat)kiv_data_get_int(settings, "video_format");
	const DShow::VideoDevice *device = form_device(props, settings);
	if (!device)
		return KeepOnlyCurrent(formats, (long long)format, GetFormatName(format));

	int width = 0, height = 0;
	if (GetResolution(settings, *device, width, height)) {
		// The rate is taken as stored and no replacement is suggested here. A rate that the new
		// format cannot deliver shows up as a disabled item instead.
		const long long interval = kiv_data_get_int(settings, "frame_interval");
		RefreshFormats(formats, *device, format, width, height, interval);
		RefreshFrameRates(rates, *device, format, interval, width, height);
	} else {
		RefreshFormats(formats, *device, VideoFormat::Any, 0, 0, 0);
		RefreshFrameRates(rates, *device, VideoFormat::Any, 0, 0, 0);
	}
	return true;
}

// Keeps the device list honest about the chosen id: a device that is not present shows as
// a disabled item named after it. True when the list changed.
bool UpdateDeviceList(kiv_property_t *list, const char *id)
{
	const size_t count = kiv_property_list_item_count(list);
	bool any_disabled = false;
	// Goes backwards so that a removal does not shift the items still to be visited. With disabled
	// items at 1 and 3, removing 3 first leaves 1 where it was.
	for (size_t i = count; i > 0; i--) {
		if (kiv_property_list_item_disabled(list, i - 1)) {
			kiv_property_list_item_remove(list, i - 1);
			any_disabled = true;
		}
	}
	if (any_disabled)
		return true;
	for (size_t i = 0; i < count; i++)
		if (strcmp(kiv_property_list_item_string(list, i), id) == 0)
			return false;
	DShow::DeviceId decoded;
	if (DecodeDeviceId(decoded, id)) {
		// The item shows the readable name but carries the original id, so the saved selection
		// still matches it and survives until the device returns.
		const std::string name = WideToUtf8(decoded.name);
		kiv_property_list_item_disable(list, kiv_property_list_add_string(list, name.c_str(), id), true);
	}
	return true;
}

bool DeviceSelectionChanged(kiv_properties_t *props, kiv_property_t *property, kiv_data_t *settings)
{
	const std::string id = kiv_data_get_string(settings, "video_device_id");
	const std::string last = kiv_data_get_string(settings, "last_video_device_id");
	const bool changed = UpdateDeviceList(property, id.c_str());

	const DShow::VideoDevice *device = form_data(props)->GetDevice(id.c_str());
	if (!device)
		return !changed;

	// The sizes of the previous device must go first, as the list should hold only what this one
	// offers.
	kiv_property_t *resolutions = kiv_properties_get(props, "resolution");
	kiv_property_list_clear(resolutions);
	for (const std::pair<int, int> &size : DeviceResolutions(*device)) {
		// The same text is label and value, for example "1920x1080", the form that ParseResolution
		// reads back.
		const std::string text = std::to_string(size.first) + "x" + std::to_string(size.second);
		kiv_property_list_add_string(resolutions, text.c_str(), text.c_str());
	}

	// The cascade runs only when the device differs from the one handled last, or when either id
	// is empty. Recording the id afterwards keeps a repeated call for the same device from going
	// through it again.
	if (id.empty() || last.empty() || id != last) {
		ResTypeChanged(props, nullptr, settings);
		kiv_data_set_string(settings, "last_video_device_id", id.c_str());
	}
	return true;
}

bool ActivateClicked(kiv_properties_t *props, kiv_property_t *property, void *)
{
	DShowInput *input = form_data(props)->input;
	// The form can exist without a camera instance, and then there is nothing to switch.
	if (!input)
		return false;
	// Read before SetActive, which may change the flag. The button names what the next click will
	// do, so after activating it reads "Deactivate".
	const bool was_active = input->active;
	input->SetActive(!was_active);
	kiv_property_set_description(property, module_text(was_active ? "Activate" : "Deactivate"));
	return true;
}

bool VideoConfigClicked(kiv_properties_t *props, kiv_property_t *, void *)
{
	// The dialog is requested from the input, not opened here. Nothing in the form changes, hence
	// the false.
	if (DShowInput *input = form_data(props)->input)
		input->PostAction(CameraAction::VideoDialog);
	return false;
}

bool CrossbarConfigClicked(kiv_properties_t *props, kiv_property_t *, void *)
{
	if (DShowInput *input = form_data(props)->input)
		input->PostAction(CameraAction::CrossbarDialog);
	return false;
}

bool CustomAudioClicked(kiv_properties_t *props, kiv_property_t *, kiv_data_t *settings)
{
	// The checkbox with this callback and the list it shows or hides are created together, so the
	// lookup finds the list.
	kiv_property_set_visible(kiv_properties_get(props, "audio_device_id"),
				 kiv_data_get_bool(settings, "use_custom_audio_device"));
	return true;
}

// In each pair the first part is the key of the translated label and the second the value stored
// in the settings.
void add_items(kiv_property_t *list, std::initializer_list<std::pair<const char *, const char *>> items)
{
	for (const auto &item : items)
		kiv_property_list_add_string(list, module_text(item.first), item.second);
}

void add_int_items(kiv_property_t *list, std::initializer_list<std::pair<const char *, long long>> items)
{
	for (const auto &item : items)
		kiv_property_list_add_int(list, module_text(item.first), item.second);
}

} // namespace

kiv_properties_t *CameraSourceProperties(void *source_data)
{
	// COM has to be initialised on this thread for the device enumeration below, and stays so
	// until the function returns.
	ComScope com;
	PropertiesData *data = new PropertiesData;
	data->input = static_cast<DShowInput *>(source_data);
	// From here the form owns data, and the lambda deletes it together with the form. The
	// callbacks can therefore use it as long as the form lives.
	kiv_properties_t *props =
		kiv_properties_create_param(data, [](void *param) { delete static_cast<PropertiesData *>(param); });

	kiv_property_t *p = kiv_properties_add_list(props, "video_device_id", module_text("Device"),
						    KIV_COMBO_TYPE_LIST, KIV_COMBO_FORMAT_STRING);
	kiv_property_set_modified_callback(p, DeviceSelectionChanged);
	// Enumerated once. A camera plugged in later does not show until the form is built again.
	DShow::Device::EnumVideoDevices(data->devices);
	for (const DShow::VideoDevice &device : data->devices) {
		// The encoded id is what the settings store and what GetDevice later decodes to find the
		// device in this snapshot.
		kiv_property_list_add_string(p, WideToUtf8(device.name).c_str(), EncodeDeviceId(device).c_str());
	}

	// A null input counts as inactive, so the button then offers activation.
	const bool active = data->input && data->input->active;
	kiv_properties_add_button(props, "activate", module_text(active ? "Deactivate" : "Activate"), ActivateClicked);
	kiv_properties_add_button(props, "video_config", module_text("ConfigureVideo"), VideoConfigClicked);
	kiv_properties_add_button(props, "xbar_config", module_text("ConfigureCrossbar"), CrossbarConfigClicked);
	kiv_properties_add_bool(props, "deactivate_when_not_showing", module_text("DeactivateWhenNotShowing"));

	p = kiv_properties_add_list(props, "res_type", module_text("ResFPSType"), KIV_COMBO_TYPE_LIST,
				    KIV_COMBO_FORMAT_INT);
	// These values are the ones the callbacks test: 0 disables the three lists below, 1 enables
	// them and starts the matching.
	add_int_items(p, {{"ResFPSType.DevPreferred", 0}, {"ResFPSType.Custom", 1}});
	kiv_property_set_modified_callback(p, ResTypeChanged);

	// This list and the next two start out empty, since their contents depend on the device. The
	// callbacks fill them.
	p = kiv_properties_add_list(props, "resolution", module_text("Resolution"), KIV_COMBO_TYPE_EDITABLE,
				    KIV_COMBO_FORMAT_STRING);
	kiv_property_set_modified_callback(p, ResolutionChanged);
	p = kiv_properties_add_list(props, "frame_interval", "FPS", KIV_COMBO_TYPE_LIST, KIV_COMBO_FORMAT_INT);
	kiv_property_set_modified_callback(p, FrameRateChanged);
	p = kiv_properties_add_list(props, "video_format", module_text("VideoFormat"), KIV_COMBO_TYPE_LIST,
				    KIV_COMBO_FORMAT_INT);
	kiv_property_set_modified_callback(p, VideoFormatChanged);

	p = kiv_properties_add_list(props, "color_space", module_text("ColorSpace"), KIV_COMBO_TYPE_LIST,
				    KIV_COMBO_FORMAT_STRING);
	// The stored values are fixed strings independent of the interface language, so saved settings
	// survive a change of language.
	add_items(p, {{"ColorSpace.Default", "default"},
		      {"ColorSpace.709", "709"},
		      {"ColorSpace.601", "601"},
		      {"ColorSpace.2100PQ", "2100PQ"},
		      {"ColorSpace.2100HLG", "2100HLG"}});
	p = kiv_properties_add_list(props, "color_range", module_text("ColorRange"), KIV_COMBO_TYPE_LIST,
				    KIV_COMBO_FORMAT_STRING);
	add_items(p, {{"ColorRange.Default", "default"}, {"ColorRange.Partial", "partial"}, {"ColorRange.Full", "full"}});
	p = kiv_properties_add_list(props, "buffering", module_text("Buffering"), KIV_COMBO_TYPE_LIST,
				    KIV_COMBO_FORMAT_INT);
	add_int_items(p, {{"Buffering.AutoDetect", 0}, {"Buffering.Enable", 1}, {"Buffering.Disable", 2}});
	kiv_property_set_long_description(p, module_text("Buffering.ToolTip"));

	kiv_properties_add_bool(props, "flip_vertically", module_text("FlipVertically"));
	kiv_properties_add_bool(props, "autorotation", module_text("Autorotation"));
	kiv_properties_add_bool(props, "hw_decode", module_text("HardwareDecode"));

	DShow::Device::EnumAudioDevices(data->audioDevices);
	p = kiv_properties_add_list(props, "audio_output_mode", module_text("AudioOutputMode"), KIV_COMBO_TYPE_LIST,
				    KIV_COMBO_FORMAT_INT);
	add_int_items(p, {{"AudioOutputMode.Capture", 0}, {"AudioOutputMode.DirectSound", 1}, {"AudioOutputMode.WaveOut", 2}});

	// Without audio devices neither the checkbox nor the list is created, so code that looks up
	// "audio_device_id" must not count on finding it.
	if (!data->audioDevices.empty()) {
		p = kiv_properties_add_bool(props, "use_custom_audio_device", module_text("UseCustomAudioDevice"));
		kiv_property_set_modified_callback(p, CustomAudioClicked);
		p = kiv_properties_add_list(props, "audio_device_id", module_text("AudioDevice"), KIV_COMBO_TYPE_LIST,
					    KIV_COMBO_FORMAT_STRING);
		for (const DShow::AudioDevice &device : data->audioDevices) {
			kiv_property_list_add_string(p, WideToUtf8(device.name).c_str(), EncodeDeviceId(device).c_str());
		}
	}
	return props;
}
