#pragma once
// The output and service object records, shared by the core's output, raw-data and service
// files. Internal to the core library.

#include <atomic>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include <pthread.h>

#include "foundation/deque.h"
#include "foundation/threading.h"
#include "media/audio-io.h"
#include "media/keyframe-groups.h"
#include "media/packet-interleaver.h"
#include "objects/kiv-encoder.h"
#include "media/video-io.h"
#include "objects/kiv-context.h"
#include "objects/kiv-internal.h"

#define MAX_OUTPUT_VIDEO_ENCODERS 10
#define MAX_OUTPUT_AUDIO_ENCODERS 6
#define MAX_OUTPUT_MIXES 6
#define RAW_AUDIO_CHUNK_FRAMES 1024

struct kiv_service {
	struct kiv_context context; /* the type table must follow the header */
	struct kiv_service_info info;

	bool active;
	bool destroy_pending;
	struct kiv_output *output;
};

/* Shared by outputs and encoders: the times that pause and unpause cut at. */
struct pause_data {
	pthread_mutex_t mutex;
	uint64_t last_video_ts;
	uint64_t ts_start;
	uint64_t ts_end;
	uint64_t ts_offset;
};

enum delay_entry_kind {
	DELAY_PACKET = 0,
	DELAY_START = 1,
	DELAY_STOP = 2,
};

/* One entry of an output's delay queue; a packet entry owns a reference to its data. */
struct delay_entry {
	enum delay_entry_kind kind;
	uint64_t enqueue_ns;
	struct encoder_packet packet;
	bool has_packet_time;
	struct encoder_packet_time packet_time;
};

struct kiv_output {
	struct kiv_context context; /* the type table must follow the header */
	struct kiv_output_info info;
	bool owns_info_id;

	std::atomic<bool> data_active;
	std::atomic<bool> end_data_capture_thread_active;
	pthread_t end_data_capture_thread;
	bool end_capture_thread_joinable;
	/* The end-capture thread could not start: the next stop, start or destroy finishes it. */
	std::atomic<bool> end_capture_deferred;
	/* Set while the output is NOT stopping. */
	os_event_t *stopping_event;

	int stop_code;

	int reconnect_retry_sec;
	int reconnect_retry_max;
	int reconnect_retries;
	uint32_t reconnect_retry_cur_msec;
	float reconnect_retry_exp;
	os_event_t *reconnect_stop_event;
	std::atomic<bool> reconnecting;
	/* Guards the reconnect thread's handle between the thread detaching itself and a stop
	 * joining it. */
	pthread_mutex_t reconnect_mutex;
	pthread_t reconnect_thread;
	bool reconnect_thread_joinable;
	std::atomic<bool> reconnect_thread_active;

	uint32_t starting_drawn_count;
	uint32_t starting_lagged_count;

	std::atomic<int> total_frames;

	std::atomic<bool> active;
	std::atomic<bool> paused;
	video_t *video;
	audio_t *audio;
	kiv_encoder_t *video_encoders[MAX_OUTPUT_VIDEO_ENCODERS];
	kiv_encoder_t *audio_encoders[MAX_OUTPUT_AUDIO_ENCODERS];
	kiv_service_t *service;
	size_t mixer_mask;

	struct pause_data pause;

	/* Raw audio, touched only by the audio thread once data capture began. */
	struct deque audio_buffer[MAX_OUTPUT_MIXES][MAX_AV_PLANES];
	uint64_t audio_start_ts;
	uint64_t video_start_ts;
	size_t audio_size; /* bytes per sample frame in one plane */
	size_t planes;
	size_t sample_rate;
	size_t total_audio_frames;
	size_t total_audio_frames_per_mix[MAX_OUTPUT_MIXES];
	float audio_scratch[MAX_AV_PLANES][RAW_AUDIO_CHUNK_FRAMES];
	/* The mixes the raw audio callback is connected to, so that unhooking matches hooking. */
	size_t connected_mixes;

	uint32_t scaled_width;
	uint32_t scaled_height;
	bool video_conversion_set;
	bool audio_conversion_set;
	struct video_conversion_info video_conversion;
	struct audio_conversion_info audio_conversion;
	bool raw_video_hooked;

	bool (*reconnect_callback)(void *param, kiv_output_t *output, int code);
	void *reconnect_callback_data;

	bool valid;

	/* The delay queue: packets, starts and stops held back for the active delay. */
	std::atomic<uint64_t> active_delay_ns;
	uint32_t delay_sec;
	uint32_t delay_flags;
	uint32_t delay_cur_flags;
	std::atomic<int> delay_restart_refs;
	std::atomic<bool> delay_active;
	std::atomic<bool> delay_capturing;
	pthread_mutex_t delay_mutex;
	std::deque<struct delay_entry> delay_queue;
	/* where packets go once they leave the queue: the interleaving or the direct callback */
	kiv_encoder_packet_cb delay_callback;

	char *last_error_message;

	/* Encoded data: the interleaver and what runs around each packet it sends. */
	pthread_mutex_t interleaved_mutex;
	struct packet_interleaver interleaver;
	struct keyframe_group_tracker keyframe_groups;
	struct caption_track *caption_tracks[MAX_OUTPUT_VIDEO_ENCODERS];
	pthread_mutex_t packet_callbacks_mutex;
	std::vector<std::pair<kiv_encoder_packet_cb, void *>> packet_callbacks;
	/* the callback the encoders were started with, so that stopping matches starting */
	kiv_encoder_packet_cb encoder_packet_cb;
};

/* Argument checks that log the engine's usual warnings (kiv-output.cpp). */
bool output_check_raw_video(const struct kiv_output *output, const char *func);
bool output_check_raw_audio(const struct kiv_output *output, const char *func);
bool output_check_video(const struct kiv_output *output, const char *func);
bool output_check_encoded(const struct kiv_output *output, const char *func);

/* Raw data (output-raw.cpp). */
void output_raw_reset(struct kiv_output *output);
bool output_raw_hook(struct kiv_output *output);
void output_raw_unhook(struct kiv_output *output);
void output_raw_free(struct kiv_output *output);
bool output_raw_pause(struct kiv_output *output, bool pause);

/* Pause checks shared by raw outputs and encoders: true means skip. */
bool pause_check_video(struct pause_data *pause, uint64_t timestamp);
bool pause_check_audio(struct pause_data *pause, struct audio_data *data, size_t sample_rate, size_t bytes_per_frame);
void pause_reset(struct pause_data *pause);

/* Encoded data (output-encoded.cpp). */
void output_encoded_init(struct kiv_output *output);
bool output_encoded_hook(struct kiv_output *output);
void output_encoded_unhook(struct kiv_output *output);
/* Releases the encoders and frees the caption tracks and queued packets. */
void output_encoded_free(struct kiv_output *output);
/* The immediate start and stop: caption timestamps and data reset / queued texts freed. */
void output_captions_reset(struct kiv_output *output);
void output_captions_clear_texts(struct kiv_output *output);
/* Every stop forgets the keyframes noted for encoder groups. */
void output_keyframe_groups_clear(struct kiv_output *output);

/* The immediate stop, also run by the delay queue when a stop entry leaves it. */
void kiv_output_stop_now(struct kiv_output *output, bool force, uint64_t ts);

/* The delay queue (output-delay.cpp). */
/* From kiv_output_start with a configured delay: queues the type's start. */
bool kiv_output_delay_start(struct kiv_output *output);
/* From kiv_output_stop while a delay is active: queues the type's stop, signals "stopping". */
void kiv_output_delay_stop(struct kiv_output *output);
/* Hooking: puts the delay in front of the packet callback the encoders would get and
 * returns the callback to start them with. */
kiv_encoder_packet_cb output_delay_setup(struct kiv_output *output, kiv_encoder_packet_cb behind);
/* Begin data capture while a delay is active (the type's delayed start ran). */
bool output_delay_begin_capture(struct kiv_output *output);
/* Releases every queued entry; the active delay and restart count return to 0. */
void kiv_output_delay_free(struct kiv_output *output);
KIV_C_BEGIN
/* The encoders' packet callback while a delay is set. */
extern void kiv_output_delay_push_packet(void *param, struct encoder_packet *packet,
					     struct encoder_packet_time *time);
/* The same with the clock given, for the engine's tests, which step time exactly. */
extern void kiv_output_delay_push_packet_at(struct kiv_output *output, struct encoder_packet *packet,
						struct encoder_packet_time *time, uint64_t now_ns);
KIV_C_END

/* Reconnecting (output-reconnect.cpp). */
/* Whether the type's stop with this code leads to a reconnect attempt. */
bool output_reconnect_allowed(struct kiv_output *output, int code);
/* Schedules the next attempt, or ends capture with "stop" -5 once the tries are used up. */
void output_reconnect(struct kiv_output *output);
/* Ends a waiting reconnect (the stop event must be set) and joins its thread. */
void output_reconnect_join(struct kiv_output *output);

/* Services (kiv-service.cpp): links the output and service to each other. */
void service_set_output(kiv_service_t *service, kiv_output_t *output);
kiv_output_t *service_get_output(const kiv_service_t *service);

/* The module (loaded first, then the ones that did not load) that registered this id. */
struct kiv_module *find_module_listing(const char *id, size_t kind_offset);
#define MODULE_LIST_OFFSET(member) offsetof(struct kiv_module, member)

/* A module's load state, or "missing" without one. */
static inline enum kiv_module_load_state module_load_state(const struct kiv_module *module)
{
	return module ? module->load_state : KIV_MODULE_MISSING;
}

/* Type-level queries shared by the output and service kinds. */

/* The type table registered under id in a list of type tables, or null. */
template <typename List>
auto find_registered_type(const List &types, const char *id) -> decltype(&types.array[0])
{
	for (size_t i = 0; i < types.num; i++) {
		if (strcmp(types.array[i].id, id) == 0)
			return &types.array[i];
	}
	return nullptr;
}

/* A new data object with the type's defaults, or null without a type. */
template <typename Info>
kiv_data_t *registered_type_defaults(const Info *info)
{
	if (!info)
		return nullptr;
	kiv_data_t *settings = kiv_data_create();
	if (info->get_defaults)
		info->get_defaults(settings);
	return settings;
}

/* The type's properties with its defaults applied, or null. */
template <typename Info>
kiv_properties_t *registered_type_properties(const Info *info)
{
	if (!info || !info->get_properties)
		return nullptr;
	kiv_data_t *defaults = registered_type_defaults(info);
	kiv_properties_t *props = info->get_properties(nullptr);
	kiv_properties_apply_settings(props, defaults);
	kiv_data_release(defaults);
	return props;
}
