#pragma once
// The plug-in's source types and what the module entry points share with them.

#include <windows.h>
#include <mmdeviceapi.h>

#include "audcap-engine.h"

/* The display text of a locale key, or the key itself when the table lacks it. */
const char *AudcapText(const char *key);
/* Replaces the plug-in's text table (null frees it). */
void SetAudcapTextTable(text_lookup *table);
text_lookup *GetAudcapTextTable();

/* The source type tables, for registration and for tests that drive them directly. */
extern const struct kiv_source_info wasapi_input_capture_info;
extern const struct kiv_source_info wasapi_output_capture_info;
extern const struct kiv_source_info wasapi_process_output_capture_info;

/* Registers input and output, and the process type when asked to. */
void RegisterWASAPISourceTypes(bool process_output);

/* The plug-in's own default-device subscriber: a change of the render default while the
 * engine monitors the default device restarts monitoring on the UI task thread. */
void OnMonitoringDefaultChanged(EDataFlow flow, ERole role, LPCWSTR id);
