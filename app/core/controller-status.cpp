/*
 * Keeps the pipeline's status record and hands out copies of it, so a reader sees one consistent
 * state and holds no lock while using it. Each setter changes its fields under the same mutex. The
 * pipeline's engine objects live beside the record but are handed out by reference without
 * locking. A start claims the pipeline here first, and the flags set later report that it runs or
 * has stopped.
 */
#include "controller-status.h"

#include <string.h>

#include <mutex>

#include "objects/kiv.h"

namespace {

std::mutex controller_mutex;
ControllerStatus status;
PipelineObjects objects;

} // namespace

const char *light_name(int state)
{
	switch (state) {
	case 1:
		return "green";
	case 2:
		return "yellow";
	case 3:
		return "red";
	default:
		return "gray";
	}
}

ControllerStatus status_snapshot()
{
	std::lock_guard<std::mutex> lock(controller_mutex);
	return status;
}

// The virtual camera warning, the flags, the delay and the output size keep their values.
void status_reset()
{
	std::lock_guard<std::mutex> lock(controller_mutex);
	for (int32_t &light : status.lights)
		light = 0;
	status.mic_warning.clear();
}

void set_light(int index, int state)
{
	if (index < 0 || index >= 5)
		return;
	std::lock_guard<std::mutex> lock(controller_mutex);
	status.lights[index] = state;
}

void set_output_info(int width, int height, int fps, bool follows_camera)
{
	std::lock_guard<std::mutex> lock(controller_mutex);
	status.out_width = width;
	status.out_height = height;
	status.out_fps = fps;
	status.output_follows_camera = follows_camera;
}

void set_pipeline_flags(bool starting, bool running)
{
	std::lock_guard<std::mutex> lock(controller_mutex);
	status.starting = starting;
	status.running = running;
}

void set_delay_ms(int delay_ms)
{
	std::lock_guard<std::mutex> lock(controller_mutex);
	// A running pipeline's filters were built with the stored delay, so the record must keep
	// matching them until the stop.
	if (!status.starting && !status.running)
		status.delay_ms = delay_ms;
}

void set_engine_ready(bool ready)
{
	std::lock_guard<std::mutex> lock(controller_mutex);
	status.engine_ready = ready;
}

void set_mic_warning(const std::string &text)
{
	std::lock_guard<std::mutex> lock(controller_mutex);
	status.mic_warning = text;
}

void set_vcam_warning(const std::string &text)
{
	std::lock_guard<std::mutex> lock(controller_mutex);
	status.vcam_warning = text;
}

void set_crashed_sessions_found()
{
	std::lock_guard<std::mutex> lock(controller_mutex);
	status.crashed_sessions = true;
}

void asr_status_text(char *buffer, size_t size)
{
	if (!buffer || size == 0)
		return;
	buffer[0] = '\0';
	std::lock_guard<std::mutex> lock(controller_mutex);
	if (!objects.bleep)
		return;
	kiv_data_t *settings = kiv_source_get_settings(objects.bleep);
	if (!settings)
		return;
	const char *text = kiv_data_get_string(settings, "asr_status");
	size_t length = strlen(text);
	// One byte is kept for the terminator: with a buffer of 8, a text of 10 bytes is cut to 7.
	if (length >= size)
		length = size - 1;
	memcpy(buffer, text, length);
	buffer[length] = '\0';
	kiv_data_release(settings);
}

PipelineObjects &pipeline_objects()
{
	return objects;
}

// The test and the set share one lock, so of two simultaneous callers only one gets begun. The
// caller that gets it must later clear the starting flag through set_pipeline_flags, or further
// starts are refused.
StartCheck status_begin_start(int delay_ms, const std::string &mic_warning)
{
	std::lock_guard<std::mutex> lock(controller_mutex);
	if (status.running)
		return StartCheck::running;
	if (status.starting)
		return StartCheck::starting;
	status.starting = true;
	status.delay_ms = delay_ms;
	status.mic_warning = mic_warning;
	for (int32_t &light : status.lights)
		light = 0;
	return StartCheck::begun;
}
