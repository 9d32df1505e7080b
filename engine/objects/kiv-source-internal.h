#pragma once
// The source record. Internal to the core library: plug-ins and the program reach sources
// through kiv-source.h.
//
// The context comes first and the type table right after it: code that only knows the
// header reads the type id from there (kiv_context_type_id).

#include <pthread.h>

#include "foundation/darray.h"
#include "foundation/deque.h"
#include "media/audio-io.h"
#include "media/audio-resampler.h"
#include "objects/kiv-context.h"
#include "objects/kiv-source.h"
#include "objects/video-info.h"

struct gs_texture;
struct gs_texture_render;
struct gs_effect;
struct audio_monitor;
struct kiv_canvas;

KIV_C_BEGIN

/* Audio timing constants shared by the source audio path and the audio tick. */
#define AUDIO_OUTPUT_FRAMES_PER_TICK 1024
#define MAX_BUF_SIZE (1000 * AUDIO_OUTPUT_FRAMES * sizeof(float))
#define TS_SMOOTHING_THRESHOLD 70000000ULL
#define MAX_TS_VAR 2000000000ULL

/* Version given to sources that were not loaded from saved data. */
#define KIV_SOURCE_NEW_VERSION 0x20010001u

/* ------------------------------------------------------------------------- */
/* Audio */

enum kiv_source_audio_action_type {
	AUDIO_ACTION_VOL = 0,
	AUDIO_ACTION_MUTE = 1,
	AUDIO_ACTION_PTT = 2,
	AUDIO_ACTION_PTM = 3,
};

/* A volume, mute or push-to key change applied at the sample where its time falls. */
struct kiv_source_audio_action {
	uint64_t timestamp;
	enum kiv_source_audio_action_type type;
	union {
		float vol;
		bool set;
	};
};

struct kiv_source_audio_capture_callback {
	kiv_source_audio_capture_t callback;
	void *param;
};

/* ------------------------------------------------------------------------- */
/* Captions and media controls */

struct kiv_source_caption_callback {
	kiv_source_caption_t callback;
	void *param;
};

enum kiv_media_action_type {
	MEDIA_ACTION_NONE = 0,
	MEDIA_ACTION_PLAY_PAUSE = 1,
	MEDIA_ACTION_RESTART = 2,
	MEDIA_ACTION_STOP = 3,
	MEDIA_ACTION_NEXT = 4,
	MEDIA_ACTION_PREVIOUS = 5,
	MEDIA_ACTION_SET_TIME = 6,
};

struct kiv_media_action {
	enum kiv_media_action_type type;
	union {
		bool pause;
		int64_t ms;
	};
};

/* ------------------------------------------------------------------------- */
/* Asynchronous frames */

struct kiv_async_frame {
	struct kiv_source_frame *frame;
	long unused_count;
	bool used;
};

/* ------------------------------------------------------------------------- */
/* Transitions */

struct kiv_transition_state {
	uint64_t start_time;
	uint64_t duration;
	pthread_mutex_t tex_mutex;
	struct gs_texture_render *texrender[2];
	pthread_mutex_t mutex;
	kiv_source_t *sources[2];
	float manual_clamp;
	float manual_torque;
	float manual_target;
	float manual_val;
	bool transitioning_video;
	bool transitioning_audio;
	bool source_active[2];
	uint32_t alignment;
	uint32_t actual_cx;
	uint32_t actual_cy;
	uint32_t cx;
	uint32_t cy;
	uint32_t fixed_duration;
	bool use_fixed_duration;
	int32_t mode;
	int32_t scale_type;
	float matrices[2][16];
	bool initialized;
};

/* ------------------------------------------------------------------------- */
/* The source */

/* info is a copy of the registered type table with the id owned by the source (and, for a
 * type-missing source, the unversioned id too).
 *
 * Sources with output flag KIV_SOURCE_AUDIO are linked into the core's audio source list
 * (kiv->data.first_audio_source points at the first source's context, which is the
 * source itself) through next_audio_source / prev_next_audio_source, newest first. */
struct kiv_source {
	struct kiv_context context;
	struct kiv_source_info info;

	/* general */
	uint32_t flags;
	uint32_t default_flags;
	uint32_t last_kiv_ver;
	bool type_missing;
	volatile long defer_update_count;
	volatile long show_refs;
	volatile long activate_refs;
	volatile long destroying;
	bool removed;
	bool temp_removed;
	bool hidden;
	bool active;
	bool showing;
	bool enabled;
	bool texcoords_centered;

	/* timing (audio and asynchronous video) */
	bool timing_set;
	uint64_t timing_adjust;
	uint64_t resample_offset;
	uint64_t next_audio_ts_min;
	uint64_t next_audio_sys_ts_min;
	uint64_t last_frame_ts;
	uint64_t last_sys_timestamp;
	bool async_rendered;

	/* audio */
	bool audio_failed;
	bool audio_pending;
	bool pending_stop;
	volatile bool audio_active;
	bool user_muted;
	bool muted;
	struct kiv_source *next_audio_source;
	struct kiv_source **prev_next_audio_source;
	uint64_t audio_ts;
	struct deque audio_input_buf[MAX_AUDIO_CHANNELS];
	size_t last_audio_input_buf_size;
	DARRAY(struct kiv_source_audio_action) audio_actions;
	float *audio_output_buf[MAX_AUDIO_MIXES][MAX_AUDIO_CHANNELS];
	float *audio_mix_buf[MAX_AUDIO_CHANNELS];
	struct audio_resample_format sample_info;
	/* The engine format the conversion was set up for: an audio reset changes it. */
	struct audio_resample_format sample_target;
	audio_resampler_t *resampler;
	pthread_mutex_t audio_actions_mutex;
	pthread_mutex_t audio_buf_mutex;
	pthread_mutex_t audio_mutex;
	pthread_mutex_t audio_cb_mutex;
	DARRAY(struct kiv_source_audio_capture_callback) audio_cb_list;
	DARRAY(struct kiv_source_audio_capture_callback) audio_monitor_cb_list;
	/* The working block's planes (audio_planes) and the monitor copy's planes are bmalloc'd
	 * by the audio path and freed by the source's final stage. audio_data only points at
	 * them, so a filter that swaps the block's plane pointers cannot make us free its own. */
	struct kiv_audio_data audio_data;
	uint8_t *audio_planes[MAX_AV_PLANES];
	size_t audio_storage_size;
	struct kiv_audio_data monitor_audio_data;
	uint8_t *monitor_audio_planes[MAX_AV_PLANES];
	size_t monitor_audio_capacity;
	uint32_t audio_mixers;
	float user_volume;
	float volume;
	int64_t sync_offset;
	int64_t last_sync_offset;
	float balance;
	bool audio_is_duplicated;

	/* asynchronous video */
	bool async_active;
	bool async_update_texture;
	/* A video filter came after the texture's frame: nothing is drawn until a frame passes
	 * the filters as they are now (atomic: set by whoever adds the filter). */
	bool async_texture_stale;
	bool async_unbuffered;
	bool async_decoupled;
	struct kiv_source_frame *async_preload_frame;
	/* Left for the graphics thread's tick by a thread that held the graphics context while the
	 * frame lock was busy (atomic): a preloaded frame's time, and a copy of a preloaded frame
	 * to show. */
	uint64_t async_handed_frame_ts;
	bool async_frame_ts_handed;
	struct kiv_source_frame *async_handed_preload;
	DARRAY(struct kiv_async_frame) async_cache;
	DARRAY(struct kiv_source_frame *) async_frames;
	pthread_mutex_t async_mutex;
	uint32_t async_width;
	uint32_t async_height;
	uint32_t async_cache_width;
	uint32_t async_cache_height;
	enum video_format async_format;
	enum video_format async_cache_format;
	bool async_full_range;
	bool async_cache_full_range;
	uint8_t async_trc;
	uint8_t async_cache_trc;
	bool async_gpu_conversion;
	int32_t async_conversion_formats[MAX_AV_PLANES];
	int async_channel_count;
	uint32_t async_convert_width[MAX_AV_PLANES];
	uint32_t async_convert_height[MAX_AV_PLANES];
	bool async_flip;
	bool async_linear_alpha;
	int32_t async_rotation;
	struct kiv_source_frame *cur_async_frame;
	struct gs_texture *async_textures[MAX_AV_PLANES];
	struct gs_texture_render *async_texrender;
	uint64_t last_rendered_frame_ts;
	/* Frames of a format without conversion were refused (warned once). */
	bool async_format_refused;

	/* captions */
	pthread_mutex_t caption_cb_mutex;
	DARRAY(struct kiv_source_caption_callback) caption_cb_list;

	/* deinterlacing */
	struct kiv_source_frame *prev_async_frame;
	struct gs_texture *async_prev_textures[MAX_AV_PLANES];
	struct gs_texture_render *async_prev_texrender;
	int32_t deinterlace_mode;
	bool deinterlace_top_first;
	struct gs_effect *deinterlace_effect;
	uint64_t deinterlace_offset;
	uint64_t deinterlace_frame_ts;
	uint32_t deinterlace_half_duration;
	bool deinterlace_rendered;

	/* filters */
	struct kiv_source *filter_parent;
	struct kiv_source *filter_target;
	DARRAY(struct kiv_source *) filters;
	pthread_mutex_t filter_mutex;
	struct gs_texture_render *filter_texrender;
	int32_t allow_direct;
	bool rendering_filter;
	bool filter_bypass_active;

	/* audio hotkeys */
	kiv_hotkey_pair_id mute_unmute_key;
	kiv_hotkey_id push_to_mute_key;
	kiv_hotkey_id push_to_talk_key;
	bool push_to_mute_enabled;
	bool push_to_mute_pressed;
	bool user_push_to_mute_pressed;
	bool push_to_talk_enabled;
	bool push_to_talk_pressed;
	bool user_push_to_talk_pressed;
	uint64_t push_to_mute_delay;
	uint64_t push_to_mute_stop_time;
	uint64_t push_to_talk_delay;
	uint64_t push_to_talk_stop_time;

	/* transitions */
	struct kiv_transition_state transition;

	/* other */
	struct gs_texture_render *color_space_texrender;
	struct audio_monitor *monitor;
	int32_t monitoring_type;
	DARRAY(struct kiv_media_action) media_actions;
	pthread_mutex_t media_actions_mutex;
	kiv_data_t *private_settings;
	struct kiv_weak_ref *canvas;
};

/* ------------------------------------------------------------------------- */
/* Shared between the core's source files */

static inline bool kiv_source_is_being_destroyed(const struct kiv_source *source)
{
	return __atomic_load_n(&source->destroying, __ATOMIC_SEQ_CST) != 0;
}

/* Plug-in data exists: the type's object callbacks may be called. */
static inline bool kiv_source_valid_data(const struct kiv_source *source)
{
	return source && source->context.data;
}

/* The async picture never passed a video filter added since: neither draw path shows it. */
static inline bool kiv_source_async_texture_stale(const struct kiv_source *source)
{
	return __atomic_load_n(&source->async_texture_stale, __ATOMIC_SEQ_CST);
}

static inline bool kiv_source_is_audio(const struct kiv_source *source)
{
	return (source->info.output_flags & KIV_SOURCE_AUDIO) != 0;
}

/* The source's destroy function: unlinks it, then frees it on the destruction thread. */
extern void kiv_source_destroy(struct kiv_source *source);

/* The first registered source type (any kind) with this id, or null. */
extern struct kiv_source_info *kiv_find_source_info(const char *id);

/* Signal pair: the core's signal (public sources only, when named) then the source's own. */
extern void kiv_source_signal_pair(struct kiv_source *source, const char *core_signal, const char *signal);
/* The source's own signal only, with "source". */
extern void kiv_source_signal(struct kiv_source *source, const char *signal);

/* Media actions queued by the controls, performed by the tick on the graphics thread. */
extern void kiv_source_media_process_actions(struct kiv_source *source);

/* Canvas membership of canvas-bound sources. */
extern void kiv_canvas_insert_source(struct kiv_canvas *canvas, kiv_source_t *source);
extern void kiv_canvas_remove_source(kiv_source_t *source);
extern void kiv_canvas_rename_source(kiv_source_t *source, const char *name);
/* Removes the scene items that show a group source from every scene of the canvas. */
extern void kiv_canvas_remove_group_items(kiv_canvas_t *canvas, kiv_source_t *source);

KIV_C_END
