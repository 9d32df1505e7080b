// The virtual-camera output. Frames arrive on the engine's video output thread; stop only
// marks the output stopping, and the next frame tears the queue down on that same thread,
// so the queue and the ring are never freed under a running frame callback.

#include "vcam-output.h"

#include <atomic>
#include <new>
#include <stdio.h>
#include <string.h>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/os-file.h"
#include "foundation/os-time.h"
#include "frame-queue.h"
#include "media/video-io.h"

namespace {

// Upper limit of the delay file's value. It also bounds the memory the ring can take.
constexpr uint32_t max_delay_ms = 10000;
constexpr uint32_t max_ring_slots = 1024;
// Room beyond the delay's own frames. A due frame leaves only when another one arrives, so the
// ring can hold more than delay / interval frames when arrivals are uneven.
constexpr uint32_t ring_spare_slots = 8;
constexpr uint32_t fallback_frame_ms = 33;
constexpr const char *size_file_name = "vorn-virtualcam.txt";
constexpr const char *delay_file_name = "vorn-virtualcam-delay.txt";

// Set by vcam_output_register. While it is null there are no config paths, so no delay is read and
// no size file is written in the plug-in's folder.
kiv_module_t *plugin_module = nullptr;

// One frame held back by the delay. The first fields mirror a frame's plane pointers and
// line sizes, so a slot is handed to the queue as it is.
struct delay_slot {
	uint8_t *planes[2];
	uint32_t linesize[2];
	uint64_t timestamp;
	// Clock time of arrival, from os_gettime_ns. The delay is measured from this and not from
	// timestamp, which is passed on unchanged.
	uint64_t pushed_ns;
};

// Shared by the threads that start and stop the output and the one that delivers frames. Only the
// two flags are atomic: once capture has begun, the queue and the ring are left to the frame
// callback until it tears them down.
struct vcam_output {
	kiv_output_t *output;
	frame_queue *queue;
	std::atomic<bool> active;
	std::atomic<bool> stopping;
	uint32_t delay_ms;
	// In 100 ns units, 333333 at 30 frames per second.
	uint64_t frame_interval;
	uint32_t height;

	delay_slot *ring;
	uint32_t ring_linesize[2]; /* the line sizes the ring's buffers were sized for */
	uint32_t capacity;
	// The oldest frame is at head and the next free slot at tail. The two are equal both when the
	// ring is empty and when it is full, so used tells these cases apart.
	uint32_t head;
	uint32_t tail;
	uint32_t used;
	// Not reset by a teardown or a new start, so an output logs the full ring once in its
	// lifetime.
	bool full_logged;
};

// The caller frees the result with bfree. It can be null.
char *config_path(const char *file)
{
	return plugin_module ? kiv_module_get_config_path(plugin_module, file) : nullptr;
}

// A missing path, file or number all mean no delay. The file is read at each start, so an edit
// takes effect at the next one.
uint32_t read_delay_ms()
{
	char *path = config_path(delay_file_name);
	if (!path)
		return 0;
	char *text = os_quick_read_utf8_file(path);
	bfree(path);
	if (!text)
		return 0;
	const uint32_t delay = vcam_parse_delay_ms(text);
	bfree(text);
	return delay;
}

void write_size_file(const char *text)
{
	char *path = config_path(size_file_name);
	if (path) {
		const char *slash = strrchr(path, '/');
		const char *backslash = strrchr(path, '\\');
		// The path may mix both separators, so the folder ends at whichever comes last.
		const char *cut = slash > backslash ? slash : backslash;
		if (cut) {
			char *folder = bstrdup_n(path, (size_t)(cut - path));
			os_mkdirs(folder);
			bfree(folder);
		}
		os_quick_write_utf8_file_safe(path, text, strlen(text), false, "tmp", nullptr);
		bfree(path);
	}

	// The filter's last fallback place for the size file; a stale one there would win over
	// nothing, so it goes.
	char *fallback = os_get_config_path_ptr(size_file_name);
	if (fallback) {
		os_unlink(fallback);
		bfree(fallback);
	}
}

// Also fine when no ring was allocated. Zeroing the fields lets the next run allocate a ring for
// its own delay and frame size.
void ring_free(vcam_output *vcam)
{
	for (uint32_t i = 0; i < vcam->capacity && vcam->ring; i++) {
		bfree(vcam->ring[i].planes[0]);
		bfree(vcam->ring[i].planes[1]);
	}
	bfree(vcam->ring);
	vcam->ring = nullptr;
	vcam->capacity = vcam->head = vcam->tail = vcam->used = 0;
}

// Runs at the first delayed frame, because the line sizes are known only then. The chroma plane
// has half the rows, rounded up. At 1920x1080 with 1920-byte lines a slot takes 3110400 bytes, so
// the 159 slots of a 5 s delay at 30 frames per second need about 495 MB.
void ring_alloc(vcam_output *vcam, uint32_t linesize0, uint32_t linesize1)
{
	vcam->capacity = vcam_delay_ring_capacity(vcam->delay_ms, vcam->frame_interval);
	vcam->ring_linesize[0] = linesize0;
	vcam->ring_linesize[1] = linesize1;
	vcam->ring = (delay_slot *)bzalloc(sizeof(delay_slot) * vcam->capacity);
	const size_t y_size = (size_t)vcam->height * linesize0;
	const size_t uv_size = (size_t)linesize1 * ((vcam->height + 1) / 2);
	for (uint32_t i = 0; i < vcam->capacity; i++) {
		vcam->ring[i].planes[0] = (uint8_t *)bmalloc(y_size);
		vcam->ring[i].planes[1] = (uint8_t *)bmalloc(uv_size);
	}
	blog(LOG_INFO, "delay ring: %u frames (%u ms, %dx%d bytes/plane)", vcam->capacity, vcam->delay_ms, (int)y_size,
	     (int)uv_size);
}

void write_slot(vcam_output *vcam, const delay_slot &slot)
{
	frame_queue_write(vcam->queue, slot.planes, slot.linesize, slot.timestamp);
}

// The ring must not be empty. The slot keeps its buffers for reuse, and head wraps from the last
// slot to 0.
void ring_pop(vcam_output *vcam, bool write)
{
	if (write && vcam->queue)
		write_slot(vcam, vcam->ring[vcam->head]);
	vcam->head = (vcam->head + 1) % vcam->capacity;
	vcam->used--;
}

// Runs on the frame thread. Capture ends before the queue and ring go, and frames still held in
// the ring are discarded unwritten. The log line comes last, so whoever waits for it finds the
// flags cleared and the output ready to start again.
void teardown(vcam_output *vcam)
{
	kiv_output_end_data_capture(vcam->output);
	frame_queue_close(vcam->queue);
	vcam->queue = nullptr;
	ring_free(vcam);
	vcam->active = false;
	vcam->stopping = false;
	blog(LOG_INFO, "Virtual output stopped");
}

const char *vcam_get_name(void *)
{
	return "Virtual Camera Output";
}

void *vcam_create(kiv_data_t *, kiv_output_t *output)
{
	// Placement new constructs the atomics in memory from bzalloc, so vcam_destroy has to call the
	// destructor itself and release the memory with bfree, not delete.
	vcam_output *vcam = new (bzalloc(sizeof(vcam_output))) vcam_output();
	vcam->output = output;
	return vcam;
}

void vcam_destroy(void *data)
{
	vcam_output *vcam = (vcam_output *)data;
	frame_queue_close(vcam->queue);
	ring_free(vcam);
	vcam->~vcam_output();
	bfree(vcam);
}

// The frame rate the output runs at: the engine's video settings, or those of the video
// output this output takes its frames from.
bool frame_rate(vcam_output *vcam, uint32_t *num, uint32_t *den)
{
	struct kiv_video_info ovi = {};
	if (kiv_get_video_info(&ovi) && ovi.fps_num && ovi.fps_den) {
		*num = ovi.fps_num;
		*den = ovi.fps_den;
		return true;
	}
	// Used when the engine has no video settings of its own, as when a test attaches its own video
	// output.
	const struct video_output_info *info = video_output_get_info(kiv_output_video(vcam->output));
	if (info && info->fps_num && info->fps_den) {
		*num = info->fps_num;
		*den = info->fps_den;
		return true;
	}
	return false;
}

bool vcam_start(void *data)
{
	vcam_output *vcam = (vcam_output *)data;
	const uint32_t width = kiv_output_get_width(vcam->output);
	const uint32_t height = kiv_output_get_height(vcam->output);
	vcam->height = height;
	vcam->delay_ms = read_delay_ms();

	uint32_t fps_num = 0, fps_den = 0;
	if (!frame_rate(vcam, &fps_num, &fps_den)) {
		blog(LOG_WARNING, "starting virtual-output failed");
		return false;
	}
	vcam->frame_interval = vcam_frame_interval(fps_num, fps_den);

	char text[64];
	snprintf(text, sizeof(text), "%dx%dx%lld", (int)width, (int)height, (long long)vcam->frame_interval);
	// Written before the queue is created, so the file has the new size even if the start then
	// fails.
	write_size_file(text);

	blog(LOG_INFO, "virtual camera video delay: %u ms", vcam->delay_ms);

	vcam->queue = frame_queue_create(width, height, vcam->frame_interval);
	if (!vcam->queue) {
		blog(LOG_WARNING, "starting virtual-output failed");
		return false;
	}

	// The ring and the queue rely on this format: two planes, the second with half the rows. It is
	// set before capture begins so that the first frame already has it.
	struct video_conversion_info conversion = {};
	conversion.format = VIDEO_FORMAT_NV12;
	conversion.width = width;
	conversion.height = height;
	conversion.range = VIDEO_RANGE_DEFAULT;
	conversion.colorspace = VIDEO_CS_DEFAULT;
	kiv_output_set_video_conversion(vcam->output, &conversion);

	// Both flags must be set before capture begins, since the callback ignores frames while active
	// is false and tears down when stopping is true.
	vcam->active = true;
	vcam->stopping = false;
	blog(LOG_INFO, "Virtual output started");
	kiv_output_begin_data_capture(vcam->output, 0);
	return true;
}

// Leaves the queue open and readable. It closes when the next frame arrives.
void vcam_stop(void *data, uint64_t)
{
	vcam_output *vcam = (vcam_output *)data;
	vcam->stopping = true;
	blog(LOG_INFO, "Virtual output stopping");
}

void vcam_raw_video(void *data, struct video_data *frame)
{
	vcam_output *vcam = (vcam_output *)data;
	if (!vcam->queue || !vcam->active)
		return;
	// The frame that finds the flag set is not written.
	if (vcam->stopping) {
		teardown(vcam);
		return;
	}
	if (!vcam->delay_ms) {
		frame_queue_write(vcam->queue, frame->data, frame->linesize, frame->timestamp);
		return;
	}

	if (!vcam->ring)
		ring_alloc(vcam, frame->linesize[0], frame->linesize[1]);

	const uint64_t now = os_gettime_ns();
	const uint64_t delay_ns = (uint64_t)vcam->delay_ms * 1000000ull;
	// Several frames can be due at once, and they are written oldest first. This runs only when a
	// frame arrives, so a frame waits at least the delay and usually up to one interval more.
	while (vcam->used > 0 && now - vcam->ring[vcam->head].pushed_ns >= delay_ns)
		ring_pop(vcam, true);

	// Checked after the due frames have left. The oldest frame is still written, only sooner than
	// its delay, and this frees the slot at tail for the new one.
	if (vcam->used == vcam->capacity) {
		if (!vcam->full_logged) {
			vcam->full_logged = true;
			blog(LOG_WARNING, "delay ring full, dropping oldest frame");
		}
		ring_pop(vcam, true);
	}

	delay_slot &slot = vcam->ring[vcam->tail];
	// Every frame of a run has the line sizes of the first (the conversion is fixed at
	// start); one that does not is not copied past its slot.
	if (frame->linesize[0] != vcam->ring_linesize[0] || frame->linesize[1] != vcam->ring_linesize[1])
		return;
	// The slot needs its own copy because it is read during later callbacks.
	memcpy(slot.planes[0], frame->data[0], (size_t)vcam->height * frame->linesize[0]);
	memcpy(slot.planes[1], frame->data[1], (size_t)frame->linesize[1] * ((vcam->height + 1) / 2));
	slot.linesize[0] = frame->linesize[0];
	slot.linesize[1] = frame->linesize[1];
	slot.timestamp = frame->timestamp;
	slot.pushed_ns = now;
	vcam->tail = (vcam->tail + 1) % vcam->capacity;
	vcam->used++;
}

} // namespace

uint64_t vcam_frame_interval(uint32_t fps_num, uint32_t fps_den)
{
	// In 100 ns units, rounded down: 10000000 / 60 gives 166666. A zero rate gives 0 instead of a
	// division by zero.
	return fps_num ? (uint64_t)fps_den * 10000000ull / fps_num : 0;
}

uint32_t vcam_parse_delay_ms(const char *text)
{
	while (*text == ' ' || *text == '\t' || *text == '\r' || *text == '\n')
		text++;
	if (*text == '-')
		return max_delay_ms;
	uint64_t value = 0;
	bool digits = false;
	for (; *text >= '0' && *text <= '9'; text++) {
		digits = true;
		value = value * 10 + (uint64_t)(*text - '0');
		// Leaving as soon as the limit is passed keeps a long run of digits from overflowing
		// value.
		if (value > max_delay_ms)
			return max_delay_ms;
	}
	return digits ? (uint32_t)value : 0;
}

uint32_t vcam_delay_ring_capacity(uint32_t delay_ms, uint64_t frame_interval)
{
	// 100 ns units to whole milliseconds: 333333 becomes 33. An interval under 1 ms becomes 0 and
	// takes the fallback, which also avoids dividing by zero.
	uint64_t frame_ms = frame_interval / 10000;
	if (!frame_ms)
		frame_ms = fallback_frame_ms;
	const uint64_t capacity = delay_ms / frame_ms + ring_spare_slots;
	return capacity > max_ring_slots ? max_ring_slots : (uint32_t)capacity;
}

void vcam_output_register(kiv_module_t *module)
{
	// Has to be set before an output starts, since the delay and size files are found through it.
	plugin_module = module;
	struct kiv_output_info info = {};
	info.id = "virtualcam_output";
	info.flags = KIV_OUTPUT_VIDEO;
	info.get_name = vcam_get_name;
	info.create = vcam_create;
	info.destroy = vcam_destroy;
	info.start = vcam_start;
	info.stop = vcam_stop;
	info.raw_video = vcam_raw_video;
	kiv_register_output(&info);
}
