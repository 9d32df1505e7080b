#pragma once
// Source types: the table a plug-in registers for a kind of source, and the records its
// callbacks receive. The table is registered by value together with its size, so fields
// are only ever added at the end.

#include "foundation/c-defs.h"
#include "foundation/proc.h"
#include "foundation/signal.h"
#include "graphics/color-space.h"
#include "objects/kiv-data.h"
#include "objects/kiv-missing-files.h"
#include "objects/kiv-module.h"
#include "media/audio-io.h"
#include "objects/properties.h"

KIV_C_BEGIN

typedef struct kiv_source kiv_source_t;
typedef struct kiv_weak_ref kiv_weak_source_t;
typedef struct kiv_canvas kiv_canvas_t;
struct gs_effect;
struct kiv_source_frame;
struct kiv_mouse_event;
struct kiv_key_event;
struct audio_data;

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
/* The type is disabled: it is not offered to users. */
#define KIV_SOURCE_CAP_DISABLED (1 << 10)
#define KIV_SOURCE_MONITOR_BY_DEFAULT (1 << 11)
/* The per-tick audio render keeps the raw input in mix 0, produces only mix 1 and applies no volume. */
#define KIV_SOURCE_SUBMIX (1 << 12)
#define KIV_SOURCE_CONTROLLABLE_MEDIA (1 << 13)
#define KIV_SOURCE_SRGB (1 << 15)
#define KIV_SOURCE_REQUIRES_CANVAS (1 << 17)

/* How a view counts a source: a main view shows it and makes it active, an auxiliary view
 * only shows it. */
enum kiv_view_type {
	KIV_MAIN_VIEW = 1,
	KIV_AUX_VIEW = 2,
};

/* Source flags (kiv_source_set_flags). */
#define KIV_SOURCE_FLAG_UNUSED_1 (1 << 0)
#define KIV_SOURCE_FLAG_FORCE_MONO (1 << 1)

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

/* ------------------------------------------------------------------------- */
/* Blocks and callbacks */

/* A block of audio as a source type hands it in. */
struct kiv_source_audio {
	const uint8_t *data[MAX_AV_PLANES];
	uint32_t frames;
	enum kiv_speaker_layout speakers;
	enum audio_format format;
	uint32_t samples_per_sec;
	uint64_t timestamp;
};

/* Caption data handed to caption callbacks; its bytes are agreed between the caller and the listeners. */
struct kiv_source_cea_708 {
	const uint8_t *data;
	uint32_t packets;
	uint64_t timestamp;
};

typedef void (*kiv_source_audio_capture_t)(void *param, kiv_source_t *source, const struct audio_data *audio_data,
					   bool muted);
typedef void (*kiv_source_caption_t)(void *param, kiv_source_t *source, const struct kiv_source_cea_708 *captions);
typedef void (*kiv_source_enum_filter_proc_t)(kiv_source_t *parent, kiv_source_t *filter, void *param);
/* kiv_save_sources_filtered and kiv_load_sources callbacks. */
typedef bool (*kiv_save_source_filter_cb)(void *data, kiv_source_t *source);
typedef void (*kiv_load_source_cb)(void *private_data, kiv_source_t *source);

/* ------------------------------------------------------------------------- */
/* Creation, references and removal: creators return one strong reference or null */

KIV_EXPORT kiv_source_t *kiv_source_create(const char *id, const char *name, kiv_data_t *settings,
					   kiv_data_t *hotkey_data);
KIV_EXPORT kiv_source_t *kiv_source_create_private(const char *id, const char *name, kiv_data_t *settings);
KIV_EXPORT kiv_source_t *kiv_source_create_on_canvas(kiv_canvas_t *canvas, const char *id, const char *name,
						     kiv_data_t *settings, kiv_data_t *hotkey_data);
/* Keeps the saved UUID and engine version of a source being loaded. */
KIV_EXPORT kiv_source_t *kiv_source_create_with_version(kiv_canvas_t *canvas, const char *id, const char *name,
							const char *uuid, kiv_data_t *settings,
							kiv_data_t *hotkey_data, uint32_t last_kiv_version,
							bool is_private);
/* A copy with copied settings, audio settings and filters; a new reference to the same
 * source for types that must not be duplicated. */
KIV_EXPORT kiv_source_t *kiv_source_duplicate(kiv_source_t *source, const char *new_name, bool create_private);

/* A new strong reference, or null once destruction has begun. */
KIV_EXPORT kiv_source_t *kiv_source_get_ref(kiv_source_t *source);
/* One more strong reference without the destruction test; for holders that already own one. */
KIV_EXPORT void kiv_source_addref_unchecked(kiv_source_t *source);
/* Drops a strong reference; the last one queues the destruction on the destruction thread. */
KIV_EXPORT void kiv_source_release(kiv_source_t *source);
KIV_EXPORT kiv_weak_source_t *kiv_source_get_weak_source(kiv_source_t *source);
KIV_EXPORT void kiv_weak_source_addref(kiv_weak_source_t *weak);
KIV_EXPORT void kiv_weak_source_release(kiv_weak_source_t *weak);
KIV_EXPORT kiv_source_t *kiv_weak_source_get_source(kiv_weak_source_t *weak);
KIV_EXPORT bool kiv_weak_source_expired(kiv_weak_source_t *weak);
KIV_EXPORT bool kiv_weak_source_references_source(kiv_weak_source_t *weak, kiv_source_t *source);
/* Marks the source removed (once) and tells its holders to let it go. */
KIV_EXPORT void kiv_source_remove(kiv_source_t *source);
/* True for null. */
KIV_EXPORT bool kiv_source_removed(const kiv_source_t *source);

/* ------------------------------------------------------------------------- */
/* Settings and persistence */

/* Applies settings; video sources are updated at their next tick on the graphics thread. */
KIV_EXPORT void kiv_source_update(kiv_source_t *source, kiv_data_t *settings);
/* Clears the settings, then updates with the given ones. */
KIV_EXPORT void kiv_source_reset_settings(kiv_source_t *source, kiv_data_t *settings);
KIV_EXPORT void kiv_source_update_properties(kiv_source_t *source);
/* New properties with the source's settings applied (destroy them), or null. */
KIV_EXPORT kiv_properties_t *kiv_source_properties(const kiv_source_t *source);
KIV_EXPORT bool kiv_source_configurable(const kiv_source_t *source);
KIV_EXPORT void kiv_source_save(kiv_source_t *source);
KIV_EXPORT void kiv_source_load(kiv_source_t *source);
/* Loads the source, then its filters from the last to the first. */
KIV_EXPORT void kiv_source_load2(kiv_source_t *source);

/* The saved form of a source (release it). */
KIV_EXPORT kiv_data_t *kiv_save_source(kiv_source_t *source);
/* A new source (one reference) from a saved form. */
KIV_EXPORT kiv_source_t *kiv_load_source(kiv_data_t *data);
KIV_EXPORT kiv_source_t *kiv_load_private_source(kiv_data_t *data);
/* Saved forms of every public source that is not a filter and not removed (release the array). */
KIV_EXPORT kiv_data_array_t *kiv_save_sources(void);
KIV_EXPORT kiv_data_array_t *kiv_save_sources_filtered(kiv_save_source_filter_cb cb, void *data);
/* Creates every saved source of the array, then loads each and calls cb (may be null). */
KIV_EXPORT void kiv_load_sources(kiv_data_array_t *array, kiv_load_source_cb cb, void *private_data);

/* ------------------------------------------------------------------------- */
/* Showing and activity */

KIV_EXPORT void kiv_source_activate(kiv_source_t *source, enum kiv_view_type type);
KIV_EXPORT void kiv_source_deactivate(kiv_source_t *source, enum kiv_view_type type);
KIV_EXPORT void kiv_source_inc_active(kiv_source_t *source);
KIV_EXPORT void kiv_source_dec_active(kiv_source_t *source);
KIV_EXPORT void kiv_source_inc_showing(kiv_source_t *source);
KIV_EXPORT void kiv_source_dec_showing(kiv_source_t *source);
/* False for the parent itself and for a child whose tree holds the parent. */
KIV_EXPORT bool kiv_source_add_active_child(kiv_source_t *parent, kiv_source_t *child);
KIV_EXPORT void kiv_source_remove_active_child(kiv_source_t *parent, kiv_source_t *child);
KIV_EXPORT void kiv_source_enum_active_sources(kiv_source_t *source, kiv_source_enum_proc_t enum_callback,
					       void *param);
KIV_EXPORT void kiv_source_enum_active_tree(kiv_source_t *source, kiv_source_enum_proc_t enum_callback,
					    void *param);
KIV_EXPORT void kiv_source_enum_full_tree(kiv_source_t *source, kiv_source_enum_proc_t enum_callback, void *param);
/* Once per frame on the graphics thread. */
KIV_EXPORT void kiv_source_video_tick(kiv_source_t *source, float seconds);
/* Draws the source into the current render target (graphics thread, inside the context). */
KIV_EXPORT void kiv_source_video_render(kiv_source_t *source);

/* ------------------------------------------------------------------------- */
/* State and identity */

KIV_EXPORT void kiv_source_set_enabled(kiv_source_t *source, bool enabled);
KIV_EXPORT bool kiv_source_enabled(const kiv_source_t *source);
KIV_EXPORT void kiv_source_set_hidden(kiv_source_t *source, bool hidden);
KIV_EXPORT bool kiv_source_is_hidden(kiv_source_t *source);
KIV_EXPORT void kiv_source_set_flags(kiv_source_t *source, uint32_t flags);
KIV_EXPORT uint32_t kiv_source_get_flags(const kiv_source_t *source);
KIV_EXPORT void kiv_source_set_default_flags(kiv_source_t *source, uint32_t flags);
KIV_EXPORT void kiv_source_set_name(kiv_source_t *source, const char *name);
KIV_EXPORT void kiv_source_set_texcoords_centered(kiv_source_t *source, bool centered);
KIV_EXPORT bool kiv_source_get_texcoords_centered(kiv_source_t *source);

KIV_EXPORT const char *kiv_source_get_name(const kiv_source_t *source);
KIV_EXPORT const char *kiv_source_get_uuid(const kiv_source_t *source);
KIV_EXPORT const char *kiv_source_get_id(const kiv_source_t *source);
KIV_EXPORT const char *kiv_source_get_unversioned_id(const kiv_source_t *source);
KIV_EXPORT enum kiv_source_type kiv_source_get_type(const kiv_source_t *source);
KIV_EXPORT uint32_t kiv_source_get_output_flags(const kiv_source_t *source);
KIV_EXPORT void *kiv_source_get_type_data(kiv_source_t *source);
KIV_EXPORT uint32_t kiv_source_get_last_kiv_version(const kiv_source_t *source);
KIV_EXPORT signal_handler_t *kiv_source_get_signal_handler(const kiv_source_t *source);
KIV_EXPORT proc_handler_t *kiv_source_get_proc_handler(const kiv_source_t *source);
/* New references (release them). */
KIV_EXPORT kiv_data_t *kiv_source_get_settings(const kiv_source_t *source);
KIV_EXPORT kiv_data_t *kiv_source_get_private_settings(kiv_source_t *source);
KIV_EXPORT bool kiv_source_active(const kiv_source_t *source);
KIV_EXPORT bool kiv_source_showing(const kiv_source_t *source);
/* A new list (destroy it): the type's report, or an empty list. */
KIV_EXPORT struct kiv_missing_files *kiv_source_get_missing_files(const kiv_source_t *source);
/* A new reference to the source's canvas, or null. */
KIV_EXPORT kiv_canvas_t *kiv_source_get_canvas(const kiv_source_t *source);

/* ------------------------------------------------------------------------- */
/* Type-level queries, by type id */

/* New settings with the type's defaults (release them), or null for an unknown id. */
KIV_EXPORT kiv_data_t *kiv_get_source_defaults(const char *id);
KIV_EXPORT kiv_properties_t *kiv_get_source_properties(const char *id);
KIV_EXPORT bool kiv_is_source_configurable(const char *id);
KIV_EXPORT void kiv_enable_source_type(const char *id, bool enable);
KIV_EXPORT const char *kiv_source_get_display_name(const char *id);
KIV_EXPORT int32_t kiv_source_get_icon_type(const char *id);
KIV_EXPORT kiv_module_t *kiv_source_get_module(const char *id);
KIV_EXPORT enum kiv_module_load_state kiv_source_load_state(const char *id);

/* ------------------------------------------------------------------------- */
/* Media controls (performed at the source's next tick), captions and interaction */

KIV_EXPORT void kiv_source_media_play_pause(kiv_source_t *source, bool pause);
KIV_EXPORT void kiv_source_media_restart(kiv_source_t *source);
KIV_EXPORT void kiv_source_media_stop(kiv_source_t *source);
KIV_EXPORT void kiv_source_media_next(kiv_source_t *source);
KIV_EXPORT void kiv_source_media_previous(kiv_source_t *source);
KIV_EXPORT void kiv_source_media_set_time(kiv_source_t *source, int64_t ms);
KIV_EXPORT int64_t kiv_source_media_get_duration(kiv_source_t *source);
KIV_EXPORT int64_t kiv_source_media_get_time(kiv_source_t *source);
KIV_EXPORT enum kiv_media_state kiv_source_media_get_state(kiv_source_t *source);
KIV_EXPORT void kiv_source_media_started(kiv_source_t *source);
KIV_EXPORT void kiv_source_media_ended(kiv_source_t *source);
/* Connects the callback to both "media_pause" and "media_stopped" of the source. */
KIV_EXPORT void kiv_source_add_audio_pause_callback(kiv_source_t *source, signal_callback_t callback, void *param);
KIV_EXPORT void kiv_source_remove_audio_pause_callback(kiv_source_t *source, signal_callback_t callback,
						       void *param);

KIV_EXPORT void kiv_source_add_caption_callback(kiv_source_t *source, kiv_source_caption_t callback, void *param);
KIV_EXPORT void kiv_source_remove_caption_callback(kiv_source_t *source, kiv_source_caption_t callback,
						   void *param);
KIV_EXPORT void kiv_source_output_cea708(kiv_source_t *source, const struct kiv_source_cea_708 *captions);

KIV_EXPORT void kiv_source_send_mouse_click(kiv_source_t *source, const struct kiv_mouse_event *event, int32_t type,
					    bool mouse_up, uint32_t click_count);
KIV_EXPORT void kiv_source_send_mouse_move(kiv_source_t *source, const struct kiv_mouse_event *event,
					   bool mouse_leave);
KIV_EXPORT void kiv_source_send_mouse_wheel(kiv_source_t *source, const struct kiv_mouse_event *event, int x_delta,
					    int y_delta);
KIV_EXPORT void kiv_source_send_focus(kiv_source_t *source, bool focus);
KIV_EXPORT void kiv_source_send_key_click(kiv_source_t *source, const struct kiv_key_event *event, bool key_up);

/* Calls callback(plug-in data, new_path, data) when the source has plug-in data. */
KIV_EXPORT void kiv_source_replace_missing_file(kiv_missing_file_callback_t callback, kiv_source_t *source,
						const char *new_path, void *data);

/* ------------------------------------------------------------------------- */
/* Filter chains */

KIV_EXPORT void kiv_source_filter_add(kiv_source_t *source, kiv_source_t *filter);
KIV_EXPORT void kiv_source_filter_remove(kiv_source_t *source, kiv_source_t *filter);
/* movement: 0 one step toward the higher indices, 1 toward the lower, 2 to the last index, 3 to index 0. */
KIV_EXPORT void kiv_source_filter_set_order(kiv_source_t *source, kiv_source_t *filter, int32_t movement);
KIV_EXPORT void kiv_source_filter_set_index(kiv_source_t *source, kiv_source_t *filter, size_t index);
KIV_EXPORT int kiv_source_filter_get_index(kiv_source_t *source, kiv_source_t *filter);
KIV_EXPORT size_t kiv_source_filter_count(const kiv_source_t *source);
KIV_EXPORT kiv_source_t *kiv_source_get_filter_by_name(kiv_source_t *source, const char *name);
KIV_EXPORT void kiv_source_enum_filters(kiv_source_t *source, kiv_source_enum_filter_proc_t callback, void *param);
KIV_EXPORT void kiv_source_copy_filters(kiv_source_t *dst, kiv_source_t *src);
KIV_EXPORT void kiv_source_copy_single_filter(kiv_source_t *dst, kiv_source_t *filter);
KIV_EXPORT kiv_data_array_t *kiv_source_backup_filters(kiv_source_t *source);
KIV_EXPORT void kiv_source_restore_filters(kiv_source_t *source, kiv_data_array_t *array);
KIV_EXPORT kiv_source_t *kiv_filter_get_parent(const kiv_source_t *filter);
KIV_EXPORT kiv_source_t *kiv_filter_get_target(const kiv_source_t *filter);

/* ------------------------------------------------------------------------- */
/* Audio */

KIV_EXPORT void kiv_source_output_audio(kiv_source_t *source, const struct kiv_source_audio *audio);
KIV_EXPORT void kiv_source_audio_render(kiv_source_t *source, uint32_t mixers, size_t channels, size_t sample_rate,
					size_t size);
KIV_EXPORT void kiv_source_get_audio_mix(const kiv_source_t *source, struct kiv_source_audio_mix *audio);
KIV_EXPORT void kiv_source_add_audio_capture_callback(kiv_source_t *source, kiv_source_audio_capture_t callback,
						      void *param);
KIV_EXPORT void kiv_source_remove_audio_capture_callback(kiv_source_t *source, kiv_source_audio_capture_t callback,
							 void *param);
KIV_EXPORT void kiv_source_add_monitor_audio_capture_callback(kiv_source_t *source,
							      kiv_source_audio_capture_t callback, void *param);
KIV_EXPORT void kiv_source_remove_monitor_audio_capture_callback(kiv_source_t *source,
								 kiv_source_audio_capture_t callback, void *param);
KIV_EXPORT void kiv_source_set_volume(kiv_source_t *source, float volume);
KIV_EXPORT float kiv_source_get_volume(const kiv_source_t *source);
KIV_EXPORT void kiv_source_set_muted(kiv_source_t *source, bool muted);
KIV_EXPORT bool kiv_source_muted(const kiv_source_t *source);
KIV_EXPORT void kiv_source_set_balance_value(kiv_source_t *source, float balance);
KIV_EXPORT float kiv_source_get_balance_value(const kiv_source_t *source);
KIV_EXPORT void kiv_source_set_sync_offset(kiv_source_t *source, int64_t offset);
KIV_EXPORT int64_t kiv_source_get_sync_offset(const kiv_source_t *source);
KIV_EXPORT void kiv_source_set_audio_mixers(kiv_source_t *source, uint32_t mixers);
KIV_EXPORT uint32_t kiv_source_get_audio_mixers(const kiv_source_t *source);
KIV_EXPORT void kiv_source_set_audio_active(kiv_source_t *source, bool show);
KIV_EXPORT bool kiv_source_audio_active(const kiv_source_t *source);
KIV_EXPORT void kiv_source_enable_push_to_mute(kiv_source_t *source, bool enabled);
KIV_EXPORT bool kiv_source_push_to_mute_enabled(kiv_source_t *source);
KIV_EXPORT void kiv_source_set_push_to_mute_delay(kiv_source_t *source, uint64_t delay);
KIV_EXPORT uint64_t kiv_source_get_push_to_mute_delay(kiv_source_t *source);
KIV_EXPORT void kiv_source_enable_push_to_talk(kiv_source_t *source, bool enabled);
KIV_EXPORT bool kiv_source_push_to_talk_enabled(kiv_source_t *source);
KIV_EXPORT void kiv_source_set_push_to_talk_delay(kiv_source_t *source, uint64_t delay);
KIV_EXPORT uint64_t kiv_source_get_push_to_talk_delay(kiv_source_t *source);
/* 0 none, 1 monitor only, 2 monitor and output. */
KIV_EXPORT void kiv_source_set_monitoring_type(kiv_source_t *source, int type);
KIV_EXPORT int kiv_source_get_monitoring_type(const kiv_source_t *source);
KIV_EXPORT bool kiv_source_audio_pending(const kiv_source_t *source);
KIV_EXPORT uint64_t kiv_source_get_audio_timestamp(const kiv_source_t *source);
KIV_EXPORT enum kiv_speaker_layout kiv_source_get_speaker_layout(kiv_source_t *source);
KIV_EXPORT void kiv_source_audio_output_capture_device_changed(kiv_source_t *source, const char *device_id);

KIV_C_END

#ifdef __cplusplus
static_assert(sizeof(struct kiv_source_info) == 408, "plug-ins rely on the source type table's size");
#endif
