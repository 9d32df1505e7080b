/*
 * Reads device lists from the engine's source properties and audio endpoint enumeration into
 * id/name arrays, and settles which device to use from them. The microphone, camera and cable
 * decisions work on plain names and ids, so they can run over lists supplied by a caller; thin
 * wrappers such as choose_microphone fetch the live lists first. The cable search keeps its
 * progress in a CableSearch that the enumeration callback fills, pass after pass.
 * settings_fill_devices runs the same lists and name tests for the settings page and corrects
 * saved ids that no longer fit. Engine property objects and array items are released on each path,
 * so strings are copied out before that happens.
 */
#include "device-lists.h"

#include <initguid.h>
#include <windows.h>
#include <mmdeviceapi.h>
#include <functiondiscoverykeys_devpkey.h>

#include <string.h>

#include "wide-text.h"
#include "foundation/base.h"
#include "media/audio-monitoring.h"
#include "objects/kiv.h"

namespace {

// A null text contains nothing, so the name tests below can be given a missing name directly.
bool contains(const char *text, const char *part)
{
	return text && strstr(text, part) != nullptr;
}

std::string text_or_empty(const char *text)
{
	return text ? std::string(text) : std::string();
}

// The entry created here is only a local reference; it is released once the array has been given
// the entry.
void push_entry(kiv_data_array_t *array, const std::string &id, const std::string &name)
{
	kiv_data_t *entry = kiv_data_create();
	kiv_data_set_string(entry, "id", id.c_str());
	kiv_data_set_string(entry, "name", name.c_str());
	kiv_data_array_push_back(array, entry);
	kiv_data_release(entry);
}

// The "id" and "name" of one list entry.
struct Entry {
	std::string id;
	std::string name;
};

// Copies both strings before the item is released, so the result stays usable after the array is
// changed or freed. A missing item gives two empty strings.
Entry entry_at(kiv_data_array_t *array, size_t index)
{
	Entry result;
	kiv_data_t *item = kiv_data_array_item(array, index);
	if (item) {
		result.id = kiv_data_get_string(item, "id");
		result.name = kiv_data_get_string(item, "name");
		kiv_data_release(item);
	}
	return result;
}

// Walks from the last entry to the first so removals never skip one.
template <typename Drop> void erase_entries(kiv_data_array_t *array, Drop drop)
{
	// The test reads i before lowering it, so a count of 3 visits 2, 1, 0 and an empty array
	// visits nothing, without the unsigned index wrapping inside the body.
	for (size_t i = kiv_data_array_count(array); i-- > 0;) {
		if (drop(entry_at(array, i)))
			kiv_data_array_erase(array, i);
	}
}

// Runs a function with COM initialised for the calling thread (multithreaded), and
// uninitialises only what this call initialised.
template <typename Body> void with_com(Body body)
{
	// This fails when the thread already uses another COM threading model; the body still runs on
	// that existing initialisation. A second initialisation in the same model succeeds and must be
	// balanced too, hence the SUCCEEDED test rather than a comparison with S_OK.
	const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
	body();
	if (SUCCEEDED(init))
		CoUninitialize();
}

// Gives the engine's enumeration the RenderEndpointEnum signature, so that cable_search can use it
// as its default.
void engine_render_endpoints(bool (*callback)(void *data, const char *name, const char *id), void *data)
{
	kiv_enum_audio_monitoring_devices(callback, data);
}

} // namespace

kiv_data_array_t *list_device_property(const char *type_id, const char *list_name)
{
	kiv_data_array_t *list = kiv_data_array_create();
	kiv_properties_t *props = kiv_get_source_properties(type_id);
	if (!props)
		return list;
	// A source type without this property leaves the pointer null; the count is then 0 and the
	// empty list is returned after the properties are destroyed.
	kiv_property_t *property = kiv_properties_get(props, list_name);
	const size_t count = property ? kiv_property_list_item_count(property) : 0;
	for (size_t i = 0; i < count; i++) {
		const char *id = kiv_property_list_item_string(property, i);
		const char *name = kiv_property_list_item_name(property, i);
		push_entry(list, (id && *id) ? id : "default", (name && *name) ? name : "默认");
	}
	kiv_properties_destroy(props);
	return list;
}

kiv_data_array_t *list_camera_resolutions(const std::string &camera_id)
{
	kiv_data_array_t *list = kiv_data_array_create();
	if (camera_id.empty())
		return list;
	kiv_properties_t *props = kiv_get_source_properties("dshow_input");
	if (!props)
		return list;
	// The sizes depend on the camera, so its id has to be applied to the properties before the
	// "resolution" list is read.
	kiv_data_t *settings = kiv_data_create();
	kiv_data_set_string(settings, "video_device_id", camera_id.c_str());
	kiv_properties_apply_settings(props, settings);
	kiv_data_release(settings);

	kiv_property_t *property = kiv_properties_get(props, "resolution");
	const size_t count = property ? kiv_property_list_item_count(property) : 0;
	for (size_t i = 0; i < count; i++) {
		// Items without a value are dropped here, whereas list_device_property turns them into
		// "default". The size text serves as both id and name.
		const char *size = kiv_property_list_item_string(property, i);
		if (size && *size)
			push_entry(list, size, size);
	}
	kiv_properties_destroy(props);
	return list;
}

namespace {

// The first non-empty item value of the list that the predicate on its name and value takes.
template <typename Take>
std::string first_list_value(kiv_source_t *source, const char *list_name, Take take)
{
	std::string result;
	kiv_properties_t *props = source ? kiv_source_properties(source) : nullptr;
	if (!props)
		return result;
	kiv_property_t *property = kiv_properties_get(props, list_name);
	const size_t count = property ? kiv_property_list_item_count(property) : 0;
	for (size_t i = 0; i < count; i++) {
		const char *value = kiv_property_list_item_string(property, i);
		const char *name = kiv_property_list_item_name(property, i);
		// Empty values are passed over before the predicate is asked, and a missing name reaches
		// it as an empty string. Leaving by break, not return, lets the properties be destroyed;
		// the value has been copied by then.
		if (value && *value && take(name ? name : "", value)) {
			result = value;
			break;
		}
	}
	kiv_properties_destroy(props);
	return result;
}

} // namespace

std::string source_first_list_value(kiv_source_t *source, const char *list_name)
{
	return first_list_value(source, list_name, [](const char *, const char *) { return true; });
}

bool is_virtual_camera_name(const char *text)
{
	return text && (contains(text, "Virtual Camera") || contains(text, "ZRL Live Camera"));
}

std::string source_first_camera_value(kiv_source_t *source, const char *list_name)
{
	// Either text can give a virtual camera away, so both the name and the value must pass. Empty
	// is returned when the list holds virtual cameras only.
	return first_list_value(source, list_name, [](const char *name, const char *value) {
		return !is_virtual_camera_name(name) && !is_virtual_camera_name(value);
	});
}

std::string camera_display_name(const char *text)
{
	std::string name = text_or_empty(text);
	// The first search is for a colon, two backslashes, a question mark and a backslash; the
	// second has one backslash after the colon. "USB Cam" followed by such a path is cut at index
	// 7, leaving "USB Cam"; a name without a path stays whole.
	size_t cut = name.find(":\\\\?\\");
	if (cut == std::string::npos)
		cut = name.find(":\\?\\");
	if (cut != std::string::npos)
		name.resize(cut);
	return name;
}

namespace {

// Scans the input only, so inserted text is never searched again. The from text must not be empty,
// as the position would then never advance.
std::string replace_all(const std::string &text, const std::string &from, const std::string &to)
{
	std::string result;
	size_t position = 0;
	for (;;) {
		const size_t found = text.find(from, position);
		if (found == std::string::npos)
			break;
		result.append(text, position, found - position);
		result += to;
		position = found + from.size();
	}
	result.append(text, position, std::string::npos);
	return result;
}

bool equal_ignoring_case(const std::string &a, const std::string &b)
{
	if (a.size() != b.size())
		return false;
	for (size_t i = 0; i < a.size(); i++) {
		// Only ASCII letters are folded, so "VID" equals "vid" while the bytes of UTF-8 characters
		// must match exactly.
		const unsigned char x = (unsigned char)a[i], y = (unsigned char)b[i];
		if ((x >= 'A' && x <= 'Z' ? x + 32 : x) != (y >= 'A' && y <= 'Z' ? y + 32 : y))
			return false;
	}
	return true;
}

} // namespace

std::string camera_id_unescape(const std::string &id)
{
	// The colon has to be restored first: "#223A" stands for a literal "#3A", and undoing "#22"
	// first would produce that text and then turn it into ":".
	return replace_all(replace_all(id, "#3A", ":"), "#22", "#");
}

std::string match_camera_id(const std::string &saved_id, kiv_data_array_t *cameras)
{
	if (saved_id.empty() || !cameras)
		return saved_id;
	const std::string saved_plain = camera_id_unescape(saved_id);
	const size_t count = kiv_data_array_count(cameras);
	for (size_t i = 0; i < count; i++) {
		const Entry camera = entry_at(cameras, i);
		// The list's own spelling is returned, not the saved one, so a caller gets an id in the
		// form the current list uses.
		if (camera.id == saved_id || equal_ignoring_case(camera_id_unescape(camera.id), saved_plain))
			return camera.id;
	}
	return std::string();
}

bool is_cable_output_name(const char *name)
{
	return contains(name, "CABLE Output");
}

int mic_name_score(const char *name)
{
	if (!name)
		return 1;
	// The virtual marks are tested before the microphone words, since a name such as "Virtual
	// Microphone" carries both and must score 2, not 0.
	if (contains(name, "虚拟") || contains(name, "Virtual") || contains(name, "VB-Audio") || contains(name, "网易"))
		return 2;
	if (contains(name, "麦克风") || contains(name, "Microphone") || contains(name, "Mic"))
		return 0;
	return 1;
}

std::string default_recording_device_name()
{
	std::string name;
	with_com([&name] {
		IMMDeviceEnumerator *enumerator = nullptr;
		// A return inside this lambda only leaves the body, so with_com still balances its
		// initialisation. The interfaces are likewise released inside the body, while COM is still
		// up.
		if (FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
					    __uuidof(IMMDeviceEnumerator), (void **)&enumerator)))
			return;
		IMMDevice *device = nullptr;
		if (SUCCEEDED(enumerator->GetDefaultAudioEndpoint(eCapture, eConsole, &device))) {
			IPropertyStore *store = nullptr;
			if (SUCCEEDED(device->OpenPropertyStore(STGM_READ, &store))) {
				PROPVARIANT value;
				PropVariantInit(&value);
				// The type is checked before the union member is read, because the property may be
				// missing and leave the value empty. The text is converted before PropVariantClear
				// frees it.
				if (SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, &value)) && value.vt == VT_LPWSTR &&
				    value.pwszVal)
					name = wide_to_utf8(value.pwszVal);
				PropVariantClear(&value);
				store->Release();
			}
			device->Release();
		}
		enumerator->Release();
	});
	return name;
}

MicChoice choose_microphone_from(const std::string &saved_id, kiv_data_array_t *microphones,
				 const std::string &default_name)
{
	bool saved_is_cable = false;
	bool have_candidate = false;
	Entry candidate;
	// Starts above every score mic_name_score can give, so the first usable entry becomes the
	// candidate. The strict comparison below keeps the earlier of equals: scores 2, 0, 0 select
	// the second entry.
	int best_score = 99;
	const size_t count = microphones ? kiv_data_array_count(microphones) : 0;
	for (size_t i = 0; i < count; i++) {
		const Entry mic = entry_at(microphones, i);
		if (is_cable_output_name(mic.name.c_str())) {
			if (mic.id == saved_id)
				saved_is_cable = true;
			continue;
		}
		// The "default" entry may itself resolve to the cable, so it cannot serve as a
		// replacement.
		if (mic.id == "default")
			continue;
		const int score = mic_name_score(mic.name.c_str());
		if (score < best_score) {
			best_score = score;
			candidate = mic;
			have_candidate = true;
		}
	}

	MicChoice choice{saved_id, std::string()};
	if (!saved_id.empty() && saved_id != "default") {
		// An explicit choice is kept even if it is absent from the list; only an id found on a
		// cable entry is replaced. With no candidate the saved id stays and just the message is
		// set.
		if (!saved_is_cable)
			return choice;
		if (have_candidate) {
			choice.id = candidate.id;
			choice.message = "所选麦克风是本软件的虚拟声卡，已自动改用「" + candidate.name +
					 "」（已自动处理，不影响使用）";
		} else {
			choice.message = "所选麦克风是本软件的虚拟声卡，且未找到其他麦克风——请接好麦克风后再开播";
		}
		return choice;
	}

	// An empty name (no default endpoint, or the query failed) never counts as the cable.
	if (!is_cable_output_name(default_name.c_str()))
		return choice;
	if (have_candidate) {
		choice.id = candidate.id;
		choice.message = "系统默认麦克风是本软件的虚拟声卡，已自动改用「" + candidate.name +
				 "」（已自动处理，不影响使用）";
	} else {
		choice.message = "系统默认麦克风是本软件的虚拟声卡，且未找到其他麦克风——请在设置里选择你的麦克风";
	}
	return choice;
}

MicChoice choose_microphone(const std::string &saved_id)
{
	kiv_data_array_t *microphones = list_device_property("wasapi_input_capture", "device_id");
	// The default endpoint is only asked about when the choice depends on it.
	const bool uses_default = saved_id.empty() || saved_id == "default";
	const MicChoice choice =
		choose_microphone_from(saved_id, microphones, uses_default ? default_recording_device_name() : "");
	kiv_data_array_release(microphones);
	return choice;
}

// The order of the tests decides: a name with "16 Ch" is ruled out even if it also contains
// "VB-Audio Virtual Cable", but one starting with "Vorn Mic Input" is accepted before that test.
int classify_render_endpoint(const char *name)
{
	if (!name || !*name)
		return 0;
	if (strncmp(name, "Vorn Mic Input", 14) == 0)
		return 1;
	if (contains(name, "16 Ch"))
		return 0;
	if (contains(name, "CABLE Input"))
		return 1;
	if (contains(name, "VB-Audio Virtual Cable"))
		return 2;
	return 0;
}

// Returning true asks for the next endpoint and false ends the enumeration. A pass compares one
// criterion only, so a saved id anywhere in the list beats a name match that comes earlier.
bool cable_search_step(void *data, const char *name_text, const char *id_text)
{
	CableSearch *search = static_cast<CableSearch *>(data);
	const std::string name = text_or_empty(name_text);
	const std::string id = text_or_empty(id_text);
	bool found = false;
	switch (search->pass) {
	case 0:
		found = !search->saved_id.empty() && id == search->saved_id;
		break;
	case 1:
		found = !search->saved_name.empty() && name == search->saved_name;
		break;
	default: {
		const int endpoint_class = classify_render_endpoint(name.c_str());
		if (endpoint_class == 1) {
			// A class 2 endpoint is only remembered, and just the first of them, because a class 1
			// endpoint may still follow in the same pass.
			found = true;
		} else if (endpoint_class == 2 && search->tier == 0) {
			search->fallback_name = name;
			search->fallback_id = id;
			search->tier = 1;
		}
		break;
	}
	}
	if (!found)
		return true;
	search->found_name = name;
	search->found_id = id;
	search->tier = 2;
	return false;
}

CableChoice cable_search(const std::string &saved_id, const std::string &saved_name, RenderEndpointEnum enumerate)
{
	if (!enumerate)
		enumerate = engine_render_endpoints;
	CableSearch search;
	search.saved_id = saved_id;
	search.saved_name = saved_name;
	// The engine's enumeration needs COM on the calling thread, which the headless
	// mode's main thread does not otherwise have.
	with_com([&] {
		// Tier 2 ends the passes early. Tier 1 can only arise in the last pass, so a fallback
		// never keeps a better criterion from being tried.
		for (int pass = 0; pass < 3 && search.tier != 2; pass++) {
			search.pass = pass;
			enumerate(cable_search_step, &search);
		}
	});
	if (search.tier == 1) {
		search.found_name = search.fallback_name;
		search.found_id = search.fallback_id;
	}
	CableChoice choice;
	if (search.tier != 0) {
		choice.name = search.found_name;
		choice.id = search.found_id;
	}
	choice.tier = search.tier;
	return choice;
}

// Returns true so that the enumeration goes through the whole list.
bool log_render_endpoint(void *, const char *name, const char *id)
{
	blog(LOG_WARNING, "[ctrl]   endpoint: \"%s\" id=%s", name ? name : "?", id ? id : "?");
	return true;
}

bool collect_render_endpoint(void *data, const char *name, const char *id)
{
	kiv_data_array_t *list = static_cast<kiv_data_array_t *>(data);
	if (list)
		push_entry(list, text_or_empty(id), text_or_empty(name));
	return true;
}

void settings_fill_devices(kiv_data_t *reply, kiv_data_t *devices)
{
	kiv_data_array_t *mics = list_device_property("wasapi_input_capture", "device_id");
	const std::string mic_id = kiv_data_get_string(reply, "micId");
	bool saved_mic_removed = false;
	erase_entries(mics, [&](const Entry &mic) {
		if (!is_cable_output_name(mic.name.c_str()))
			return false;
		if (mic.id == mic_id)
			saved_mic_removed = true;
		return true;
	});
	// An empty id means the system default, so a saved cable entry falls back to that in the
	// reply. It is set after the removal loop, which still compares against the old id.
	if (saved_mic_removed)
		kiv_data_set_string(reply, "micId", "");
	kiv_data_set_array(devices, "mics", mics);
	kiv_data_array_release(mics);

	const std::string default_name = default_recording_device_name();
	kiv_data_set_string(devices, "micDefault", default_name.c_str());
	kiv_data_set_bool(devices, "micDefaultCable", is_cable_output_name(default_name.c_str()));

	kiv_data_array_t *cams = list_device_property("dshow_input", "video_device_id");
	// Filtering comes before the names are shortened below, so the test sees the full list name.
	erase_entries(cams, [](const Entry &cam) { return is_virtual_camera_name(cam.name.c_str()); });
	const size_t cam_count = kiv_data_array_count(cams);
	for (size_t i = 0; i < cam_count; i++) {
		kiv_data_t *cam = kiv_data_array_item(cams, i);
		const std::string shown = camera_display_name(kiv_data_get_string(cam, "name"));
		kiv_data_set_string(cam, "name", shown.c_str());
		kiv_data_release(cam);
	}
	std::string cam_id = kiv_data_get_string(reply, "camId");
	if (!cam_id.empty()) {
		const std::string matched = match_camera_id(cam_id, cams);
		// The reply takes the list's spelling of the id, or an empty id when the saved camera is
		// not in the list.
		if (matched != cam_id) {
			cam_id = matched;
			kiv_data_set_string(reply, "camId", cam_id.c_str());
		}
	}
	kiv_data_set_array(devices, "cams", cams);

	kiv_data_array_t *cables = kiv_data_array_create();
	with_com([cables] { kiv_enum_audio_monitoring_devices(collect_render_endpoint, cables); });
	kiv_data_set_array(devices, "cables", cables);
	kiv_data_array_release(cables);

	// Sizes are listed for the matched camera, else for the first remaining one; without any
	// camera the id is empty and so is the list. The camera array is therefore released last.
	const std::string resolutions_of = !cam_id.empty() ? cam_id : cam_count ? entry_at(cams, 0).id : std::string();
	kiv_data_array_t *resolutions = list_camera_resolutions(resolutions_of);
	kiv_data_set_array(devices, "camResolutions", resolutions);
	kiv_data_array_release(resolutions);
	kiv_data_array_release(cams);
}
