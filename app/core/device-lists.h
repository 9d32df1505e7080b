#pragma once
// The devices the streamer can pick (microphones, cameras, camera resolutions, render
// endpoints) and the device decisions of a pipeline start: the microphone to capture
// (never the program's own virtual cable), the camera id as the current list writes it,
// and the render endpoint that carries the virtual-microphone bus.
//
// Every list is a settings array of DeviceEntry objects {"id", "name"}; the caller owns
// the returned array (one reference) and releases it.

#include <string>

#include "objects/kiv-data.h"

typedef struct kiv_source kiv_source_t;

// The items of one list property of a source type's default properties; an empty item
// value becomes "default", an empty display name "默认". Empty for an unknown type or a
// type without that property.
kiv_data_array_t *list_device_property(const char *type_id, const char *list_name);

// The sizes "dshow_input" offers for a camera; empty for an empty id.
kiv_data_array_t *list_camera_resolutions(const std::string &camera_id);

// The first non-empty item value of a list property of a source instance's properties.
std::string source_first_list_value(kiv_source_t *source, const char *list_name);
// The same, passing over virtual cameras: the program's own ("ZRL Live Camera") would loop
// its delayed picture back into itself, and names containing "Virtual Camera" are other
// programs' outputs.
std::string source_first_camera_value(kiv_source_t *source, const char *list_name);
// Whether a camera's list name or id names a virtual camera, as above.
bool is_virtual_camera_name(const char *text);

// A camera's list name without its device path (cut before ":\\?\", else before ":\?\").
std::string camera_display_name(const char *text);
// "#3A" back to ":", then "#22" back to "#".
std::string camera_id_unescape(const std::string &id);
// The id of the list entry that is the saved camera (exactly, or unescaped and ignoring
// case); the saved id itself when it is empty or no list is given; empty when none matches.
std::string match_camera_id(const std::string &saved_id, kiv_data_array_t *cameras);

// The capture side of the virtual cable.
bool is_cable_output_name(const char *name);
// 0 looks like a real microphone, 1 undecided, 2 virtual; lower is better.
int mic_name_score(const char *name);

// Friendly name of the system default capture endpoint (console role); empty on failure.
std::string default_recording_device_name();

struct MicChoice {
	std::string id;
	std::string message; // for the user; empty when nothing needs saying
};

// The microphone to capture for a saved id ("default" or empty: the system default),
// decided over the given list and default recording endpoint name.
MicChoice choose_microphone_from(const std::string &saved_id, kiv_data_array_t *microphones,
				 const std::string &default_name);
// The same over the current microphone list and the system default endpoint.
MicChoice choose_microphone(const std::string &saved_id);

// 1 the program's own virtual microphone or a virtual-cable input, 2 a weaker
// virtual-cable match, 0 anything else.
int classify_render_endpoint(const char *name);

// One search for the bus endpoint, filled by cable_search_step over up to three passes.
struct CableSearch {
	std::string saved_id;
	std::string saved_name;
	int pass = 0;
	std::string found_name;
	std::string found_id;
	std::string fallback_name;
	std::string fallback_id;
	int tier = 0; // 0 none, 1 fallback found, 2 found
};

// Enumeration callback of the search (data: the CableSearch).
bool cable_search_step(void *data, const char *name, const char *id);

struct CableChoice {
	std::string name;
	std::string id;
	int tier = 0; // 2 saved id, saved name or class 1; 1 class 2 only; 0 none
};

// A render-endpoint enumeration: calls the callback per active endpoint until it returns false.
using RenderEndpointEnum = void (*)(bool (*callback)(void *data, const char *name, const char *id), void *data);

// Searches the render endpoints (the engine's list unless another enumeration is given)
// for the bus endpoint, preferring the saved id, then the saved name, then the name.
CableChoice cable_search(const std::string &saved_id, const std::string &saved_name,
			 RenderEndpointEnum enumerate = nullptr);

// Enumeration callback logging one warning line per endpoint (data unused).
bool log_render_endpoint(void *data, const char *name, const char *id);
// Enumeration callback appending {"id", "name"} to the settings array given as data.
bool collect_render_endpoint(void *data, const char *name, const char *id);

// Fills the settings reply's "devices" object (microphones without the cable's capture
// side, the default recording endpoint, cameras, render endpoints, resolutions) and
// adjusts the reply's "micId" and "camId" to what the lists hold. Needs a running engine.
void settings_fill_devices(kiv_data_t *reply, kiv_data_t *devices);
