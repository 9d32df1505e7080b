#pragma once
// The pipeline controller's status record, shared with the UI thread under the controller
// mutex, and the pipeline objects the controller owns (touched only by its driving thread).

#include <stdint.h>
#include <stddef.h>

#include <string>

typedef struct kiv_source kiv_source_t;
typedef struct kiv_output kiv_output_t;
typedef struct kiv_scene kiv_scene_t;

struct ControllerStatus {
	bool engine_ready = false;
	bool starting = false;
	bool running = false;
	int32_t delay_ms = 5000;
	// 0 microphone, 1 system audio, 2 camera, 3 virtual camera, 4 virtual-microphone bus;
	// each 0 gray, 1 green, 2 yellow, 3 red.
	int32_t lights[5] = {0, 0, 0, 0, 0};
	std::string mic_warning;
	std::string vcam_warning;
	bool crashed_sessions = false;
	int32_t out_width = 0;
	int32_t out_height = 0;
	int32_t out_fps = 0;
	bool output_follows_camera = false;
};

// The page's word for a light state: "green", "yellow", "red", else "gray".
const char *light_name(int state);

ControllerStatus status_snapshot();
// All five lights gray and no microphone warning.
void status_reset();
void set_light(int index, int state);
void set_output_info(int width, int height, int fps, bool follows_camera);
void set_pipeline_flags(bool starting, bool running);
// Only while neither starting nor running.
void set_delay_ms(int delay_ms);
void set_engine_ready(bool ready);
void set_mic_warning(const std::string &text);
void set_vcam_warning(const std::string &text);
void set_crashed_sessions_found();

// The bleep filter's current "asr_status", cut to the buffer (empty without a bleep filter).
void asr_status_text(char *buffer, size_t size);

// The live pipeline's engine objects, each holding one reference while it exists.
struct PipelineObjects {
	kiv_source_t *camera = nullptr;
	kiv_source_t *microphone = nullptr;
	kiv_source_t *system = nullptr;
	kiv_source_t *bleep = nullptr;
	kiv_source_t *sys_delay = nullptr;
	kiv_source_t *video_delay = nullptr;
	kiv_source_t *sync_inject = nullptr;
	kiv_source_t *sync_detector = nullptr;
	// The scene "Live": the camera as its one item, on channel 0.
	kiv_scene_t *scene = nullptr;
	kiv_output_t *vcam = nullptr;
};

// The process's pipeline objects (the controller's driving thread only).
PipelineObjects &pipeline_objects();

enum class StartCheck { begun, running, starting };
// The pipeline start's one test-and-set: a start begins only when the pipeline neither
// runs nor starts. On begun: starting set, the delay and microphone warning stored, all
// five lights gray.
StartCheck status_begin_start(int delay_ms, const std::string &mic_warning);
