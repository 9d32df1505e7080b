#pragma once
// Source types: the table a plug-in registers for a kind of source, and the records its
// callbacks receive. The table is registered by value together with its size, so fields
// are only ever added at the end.

#include "foundation/c-defs.h"
#include "graphics/color-space.h"
#include "objects/kiv-data.h"
#include "objects/properties.h"

KIV_C_BEGIN

typedef struct kiv_source kiv_source_t;
typedef struct kiv_weak_ref kiv_weak_source_t;
struct gs_effect;
struct kiv_source_frame;
struct kiv_mouse_event;
struct kiv_key_event;
struct kiv_missing_files;

#define MAX_AV_PLANES 8
#define MAX_AUDIO_MIXES 6
#define MAX_AUDIO_CHANNELS 8

enum kiv_source_type {
	KIV_SOURCE_TYPE_INPUT = 0,
	KIV_SOURCE_TYPE_FILTER = 1,
	KIV_SOURCE_TYPE_TRANSITION = 2,
	KIV_SOURCE_TYPE_SCENE = 3,
};

#define KIV_SOURCE_VIDEO (1 << 0)
#define KIV_SOURCE_AUDIO (1 << 1)
#define KIV_SOURCE_ASYNC (1 << 2)
#define KIV_SOURCE_ASYNC_VIDEO (KIV_SOURCE_ASYNC | KIV_SOURCE_VIDEO)
#define KIV_SOURCE_CUSTOM_DRAW (1 << 3)
#define KIV_SOURCE_MONITOR_FILTER (1 << 4)
#define KIV_SOURCE_INTERACTION (1 << 5)
#define KIV_SOURCE_COMPOSITE (1 << 6)
#define KIV_SOURCE_DO_NOT_DUPLICATE (1 << 7)
#define KIV_SOURCE_MONITOR_BY_DEFAULT_OLD (1 << 8)
#define KIV_SOURCE_DO_NOT_SELF_MONITOR (1 << 9)
#define KIV_SOURCE_CAP_DISABLED (1 << 10)
#define KIV_SOURCE_MONITOR_BY_DEFAULT (1 << 11)
#define KIV_SOURCE_SUBMIX (1 << 12)
#define KIV_SOURCE_CONTROLLABLE_MEDIA (1 << 13)
#define KIV_SOURCE_SRGB (1 << 15)
#define KIV_SOURCE_REQUIRES_CANVAS (1 << 17)

enum kiv_media_state {
	KIV_MEDIA_STATE_NONE,
	KIV_MEDIA_STATE_PLAYING,
	KIV_MEDIA_STATE_OPENING,
	KIV_MEDIA_STATE_BUFFERING,
	KIV_MEDIA_STATE_PAUSED,
	KIV_MEDIA_STATE_STOPPED,
	KIV_MEDIA_STATE_ENDED,
	KIV_MEDIA_STATE_ERROR,
};

/* A block of planar audio handed to audio filters. */
struct kiv_audio_data {
	uint8_t *data[MAX_AV_PLANES];
	uint32_t frames;
	uint64_t timestamp;
};

/* The six mixes of channel planes a composite source renders its audio into. */
struct kiv_audio_mix_buffers {
	float *data[MAX_AUDIO_CHANNELS];
};
struct kiv_source_audio_mix {
	struct kiv_audio_mix_buffers output[MAX_AUDIO_MIXES];
};

typedef void (*kiv_source_enum_proc_t)(kiv_source_t *parent, kiv_source_t *child, void *param);

struct kiv_source_info {
	const char *id;
	enum kiv_source_type type;
	uint32_t output_flags;

	const char *(*get_name)(void *type_data);
	void *(*create)(kiv_data_t *settings, kiv_source_t *source);
	void (*destroy)(void *data);
	uint32_t (*get_width)(void *data);
	uint32_t (*get_height)(void *data);
	void (*get_defaults)(kiv_data_t *settings);
	kiv_properties_t *(*get_properties)(void *data);
	void (*update)(void *data, kiv_data_t *settings);
	void (*activate)(void *data);
	void (*deactivate)(void *data);
	void (*show)(void *data);
	void (*hide)(void *data);
	void (*video_tick)(void *data, float seconds);
	void (*video_render)(void *data, struct gs_effect *effect);
	struct kiv_source_frame *(*filter_video)(void *data, struct kiv_source_frame *frame);
	struct kiv_audio_data *(*filter_audio)(void *data, struct kiv_audio_data *audio);
	void (*enum_active_sources)(void *data, kiv_source_enum_proc_t enum_callback, void *param);
	void (*save)(void *data, kiv_data_t *settings);
	void (*load)(void *data, kiv_data_t *settings);
	void (*mouse_click)(void *data, const struct kiv_mouse_event *event, int32_t type, bool mouse_up,
			    uint32_t click_count);
	void (*mouse_move)(void *data, const struct kiv_mouse_event *event, bool mouse_leave);
	void (*mouse_wheel)(void *data, const struct kiv_mouse_event *event, int x_delta, int y_delta);
	void (*focus)(void *data, bool focus);
	void (*key_click)(void *data, const struct kiv_key_event *event, bool key_up);
	void (*filter_remove)(void *data, kiv_source_t *source);
	void *type_data;
	void (*free_type_data)(void *type_data);
	bool (*audio_render)(void *data, uint64_t *ts_out, struct kiv_source_audio_mix *audio_output, uint32_t mixers,
			     size_t channels, size_t sample_rate);
	void (*enum_all_sources)(void *data, kiv_source_enum_proc_t enum_callback, void *param);
	void (*transition_start)(void *data);
	void (*transition_stop)(void *data);
	void (*get_defaults2)(void *type_data, kiv_data_t *settings);
	kiv_properties_t *(*get_properties2)(void *data, void *type_data);
	bool (*audio_mix)(void *data, uint64_t *ts_out, struct kiv_audio_mix_buffers *audio_output, size_t channels,
			  size_t sample_rate);
	int32_t icon_type;
	void (*media_play_pause)(void *data, bool pause);
	void (*media_restart)(void *data);
	void (*media_stop)(void *data);
	void (*media_next)(void *data);
	void (*media_previous)(void *data);
	int64_t (*media_get_duration)(void *data);
	int64_t (*media_get_time)(void *data);
	void (*media_set_time)(void *data, int64_t milliseconds);
	enum kiv_media_state (*media_get_state)(void *data);
	uint32_t version;
	const char *unversioned_id;
	struct kiv_missing_files *(*missing_files)(void *data);
	enum gs_color_space (*video_get_color_space)(void *data, size_t count,
						     const enum gs_color_space *preferred_spaces);
	void (*filter_add)(void *data, kiv_source_t *source);
};

/* Registers a source type; prefer kiv_register_source, which passes the caller's table size. */
KIV_EXPORT void kiv_register_source_s(const struct kiv_source_info *info, size_t size);
#define kiv_register_source(info) kiv_register_source_s(info, sizeof(struct kiv_source_info))

KIV_C_END

#ifdef __cplusplus
static_assert(sizeof(struct kiv_source_info) == 408, "plug-ins rely on the source type table's size");
#endif
