#pragma once
// The pipeline controller: builds the live pipeline inside the running engine (camera
// with its delay filter, microphone with the bleep filter, system audio with a delay-only
// bleep filter, the live scene, the virtual-microphone bus on the cable, the virtual
// camera) and tears it down again. Driven from one thread at a time; the status it keeps
// is shared through controller-status.h.

#include "controller-status.h"
#include "objects/kiv-data.h"

struct kiv_video_info;

// True when the pipeline runs (also when it already ran); false when the start failed or
// another start is under way. Every failure after the start began tears down what was
// built and logs its cause.
bool pipeline_start();

// Tears down whatever exists; safe at any time, also when nothing was built.
void pipeline_stop();

// The virtual-camera step of the start and of the stop on their own: create and start the
// output "virtualcam_output" (false when either fails; the output is kept for the stop), and
// stop it (only after a successful start) and release it.
bool pipeline_start_virtual_camera();
void pipeline_stop_virtual_camera();

// Stop and start with the live session kept open; false at once while a start is under way.
bool pipeline_restart();

// Applies the saved page settings' mode and tone to the running bleep filter; nothing
// without a settings object or a bleep filter, or when no key is in range.
void update_live_tone(kiv_data_t *settings);


// The audio part of the headless run's status line: the microphone renderer's queue ahead of
// the cable, its resampling correction, blocks dropped and dry runs, and whether system
// audio is captured at all ("mic_queue=41.2ms mic_corr=+120ppm ... sys_active=0").
std::string audio_status_fields();
