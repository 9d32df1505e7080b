#pragma once
// The engine core record and the object records the core owns. Internal to the core
// library: plug-ins and the program use kiv.h.

#include <pthread.h>

#include "foundation/darray.h"
#include "foundation/deque.h"
#include "foundation/profiler.h"
#include "foundation/task.h"
#include "foundation/threading.h"
#include "foundation/uthash-kiv.h"
#include "objects/kiv.h"
#include "objects/kiv-context.h"
#include "objects/kiv-source-internal.h"

struct gs_graphics;
struct gs_effect;
struct gs_sampler_state;
struct gs_texture;
struct kiv_video_mix;
struct audio_output;
struct audio_monitor;
struct kiv_hotkey;
struct kiv_hotkey_pair;
struct kiv_hotkey_binding;
struct kiv_hotkey_name_map_item;
struct kiv_display;

KIV_C_BEGIN

/* ------------------------------------------------------------------------- */
/* Modules */

struct kiv_module_metadata {
	char *display_name;
	char *version;
	char *id;
	char *os_arch;
	char *description;
	char *long_description;
	bool has_icon;
	bool has_banner;
	char *repository_url;
	char *support_url;
	char *website_url;
	char *name;
};

struct kiv_module {
	char *mod_name;
	const char *file;
	char *bin_path;
	char *data_path;
	void *module;
	bool loaded;
	enum kiv_module_load_state load_state;

	bool (*load)(void);
	void (*unload)(void);
	void (*post_load)(void);
	void (*set_locale)(const char *locale);
	bool (*get_string)(const char *lookup_string, const char **translated_string);
	void (*free_locale)(void);
	uint32_t (*ver)(void);
	void (*set_pointer)(kiv_module_t *module);
	const char *(*name)(void);
	const char *(*description)(void);
	const char *(*author)(void);

	struct kiv_module_metadata *metadata;

	struct kiv_module *next;

	DARRAY(char *) sources;
	DARRAY(char *) outputs;
	DARRAY(char *) encoders;
	DARRAY(char *) services;
};

/* The module whose load entry point is running; type registration records into it. */
extern struct kiv_module *kiv_loading_module;

extern void free_module(struct kiv_module *mod);

struct kiv_module_path {
	char *bin;
	char *data;
};

/* ------------------------------------------------------------------------- */
/* Canvases */

#define KIV_MAX_CHANNELS 64

struct kiv_view {
	pthread_mutex_t channels_mutex;
	kiv_source_t *channels[KIV_MAX_CHANNELS];
	enum kiv_view_type type;
};

struct kiv_canvas {
	struct kiv_context context;
	uint32_t flags;
	struct kiv_video_info ovi;

	/* Head of the canvas's own source registry, by name. */
	struct kiv_context *sources;
	pthread_mutex_t sources_mutex;

	struct kiv_view view;
	struct kiv_video_mix *mix;
};

extern struct kiv_canvas *kiv_create_main_canvas(void);
extern void kiv_canvas_destroy(struct kiv_canvas *canvas);
extern void kiv_canvas_clear_mix(struct kiv_canvas *canvas);

/* ------------------------------------------------------------------------- */
/* Engine task queues */

struct kiv_task_info {
	kiv_task_t task;
	void *param;
};

/* ------------------------------------------------------------------------- */
/* The core record */

struct kiv_core_video {
	struct gs_graphics *graphics;
	struct gs_effect *default_effect;
	struct gs_effect *default_rect_effect;
	struct gs_effect *opaque_effect;
	struct gs_effect *solid_effect;
	struct gs_effect *repeat_effect;
	struct gs_effect *conversion_effect;
	struct gs_effect *bicubic_effect;
	struct gs_effect *lanczos_effect;
	struct gs_effect *area_effect;
	struct gs_effect *bilinear_lowres_effect;
	struct gs_effect *premultiplied_alpha_effect;
	struct gs_sampler_state *point_sampler;

	uint64_t video_time;
	uint64_t video_frame_interval_ns;
	uint64_t video_half_frame_interval_ns;
	uint64_t video_avg_frame_time_ns;
	double video_fps;
	pthread_t video_thread;
	uint32_t total_frames;
	uint32_t lagged_frames;
	bool thread_initialized;

	struct gs_texture *transparent_texture;

	struct gs_effect *deinterlace_discard_effect;
	struct gs_effect *deinterlace_discard_2x_effect;
	struct gs_effect *deinterlace_linear_effect;
	struct gs_effect *deinterlace_linear_2x_effect;
	struct gs_effect *deinterlace_blend_effect;
	struct gs_effect *deinterlace_blend_2x_effect;
	struct gs_effect *deinterlace_yadif_effect;
	struct gs_effect *deinterlace_yadif_2x_effect;

	float sdr_white_level;
	float hdr_nominal_peak_level;

	pthread_mutex_t task_mutex;
	struct deque tasks;
	/* Set under the task mutex once the graphics thread has run its last tasks: nothing
	 * queued afterwards would run, so waiting callers are not queued. */
	bool tasks_closed;

	pthread_mutex_t encoder_group_mutex;
	DARRAY(kiv_weak_encoder_t *) ready_encoder_groups;

	pthread_mutex_t mixes_mutex;
	DARRAY(struct kiv_video_mix *) mixes;
};

struct kiv_core_audio {
	struct audio_output *audio;

	DARRAY(kiv_source_t *) render_order;
	DARRAY(kiv_source_t *) root_nodes;
	uint64_t buffered_ts;
	struct deque buffered_timestamps;
	uint64_t buffering_wait_ticks;
	int total_buffering_ticks;
	int max_buffering_ticks;
	bool fixed_buffer;

	pthread_mutex_t monitoring_mutex;
	DARRAY(struct audio_monitor *) monitors;
	char *monitoring_device_name;
	char *monitoring_device_id;

	pthread_mutex_t task_mutex;
	struct deque tasks;

	kiv_source_t *monitoring_duplicating_source;
};

struct kiv_tick_callback {
	void (*tick)(void *param, float seconds);
	void *param;
};

struct kiv_draw_callback {
	void (*draw)(void *param, uint32_t cx, uint32_t cy);
	void *param;
};

struct kiv_rendered_callback {
	void (*rendered)(void *param);
	void *param;
};

struct kiv_core_data {
	/* Registries by UUID (hh_uuid) and by name (hh); lists linked through next. */
	struct kiv_context *sources;
	struct kiv_context *public_sources;
	struct kiv_context *canvases;
	struct kiv_context *named_canvases;

	struct kiv_context *first_audio_source;
	struct kiv_display *first_display;
	struct kiv_context *first_output;
	struct kiv_context *first_encoder;
	struct kiv_context *first_service;

	pthread_mutex_t sources_mutex;
	pthread_mutex_t displays_mutex;
	pthread_mutex_t outputs_mutex;
	pthread_mutex_t encoders_mutex;
	pthread_mutex_t services_mutex;
	pthread_mutex_t audio_sources_mutex;
	pthread_mutex_t draw_callbacks_mutex;
	pthread_mutex_t canvases_mutex;

	DARRAY(struct kiv_draw_callback) draw_callbacks;
	DARRAY(struct kiv_rendered_callback) rendered_callbacks;
	DARRAY(struct kiv_tick_callback) tick_callbacks;

	struct kiv_canvas *main_canvas;

	long long unnamed_index;

	kiv_data_t *private_data;

	volatile bool valid;

	DARRAY(char *) protocols;
	DARRAY(kiv_source_t *) sources_to_tick;
};

/* kiv_hotkey_routing_func's shape, spelled out so this record needs no hotkey header. */
typedef void (*kiv_core_hotkey_router_t)(void *data, kiv_hotkey_id id, bool pressed);

#define KIV_KEY_CODE_COUNT 636

struct kiv_core_hotkeys {
	pthread_mutex_t mutex;
	struct kiv_hotkey *hotkey_map;
	kiv_hotkey_id next_hotkey_id;
	struct kiv_hotkey_pair *pair_map;
	kiv_hotkey_pair_id next_pair_id;
	pthread_t thread;
	bool thread_started;
	os_event_t *stop_event;
	bool background_press_disabled;
	bool exact_modifiers;
	bool reroute;
	DARRAY(struct kiv_hotkey_binding) bindings;
	kiv_core_hotkey_router_t router;
	void *router_data;
	uint32_t *virtual_keys; /* KIV_KEY_CODE_COUNT entries, built at start-up */
	pthread_once_t name_map_once;
	struct kiv_hotkey_name_map_item *name_map;
	signal_handler_t *signals;
	char *key_texts[KIV_KEY_CODE_COUNT];

	char *mute_name;
	char *unmute_name;
	char *push_to_mute_name;
	char *push_to_talk_name;
	char *sceneitem_show_name;
	char *sceneitem_hide_name;
};

struct kiv_core {
	struct kiv_module *first_module;
	struct kiv_module *first_disabled_module;
	DARRAY(struct kiv_module_path) module_paths;
	DARRAY(char *) safe_modules;
	DARRAY(char *) disabled_modules;
	DARRAY(char *) core_modules;

	DARRAY(struct kiv_source_info) source_types;
	DARRAY(struct kiv_source_info) input_types;
	DARRAY(struct kiv_source_info) filter_types;
	DARRAY(struct kiv_source_info) transition_types;
	DARRAY(struct kiv_output_info) output_types;
	DARRAY(struct kiv_encoder_info) encoder_types;
	DARRAY(struct kiv_service_info) service_types;

	signal_handler_t *signals;
	proc_handler_t *procs;

	char *locale;
	char *module_config_path;
	bool name_store_owned;
	profiler_name_store_t *name_store;

	struct kiv_core_video video;
	struct kiv_core_audio audio;
	struct kiv_core_data data;
	struct kiv_core_hotkeys hotkeys;

	os_task_queue_t *destruction_task_thread;

	kiv_task_handler_t ui_task_handler;
};

/* The engine core; null outside kiv_startup .. kiv_shutdown. */
extern struct kiv_core *kiv;

/* ------------------------------------------------------------------------- */
/* Shared between the core's files */

/* Objects of kinds 1 to 4 carry their type table right after the header; its first field is the id. */
static inline const char *kiv_context_type_id(const struct kiv_context *context)
{
	return *(const char *const *)(const void *)(context + 1);
}

extern void kiv_register_builtin_types(void);

/* Windows glue */
extern bool kiv_win32_com_init(void);
extern void kiv_win32_com_uninit(bool initialized);
extern void kiv_log_system_info(void);
extern void kiv_add_default_module_paths(void);
extern char *kiv_find_libkiv_data_file(const char *file);
extern const char *get_module_extension(void);
extern void reset_win32_symbol_paths(void);

KIV_C_END

KIV_C_BEGIN
/* Task queue threads mark themselves: the graphics thread at start, the audio thread
 * through a first task queued by every audio set-up. */
extern void kiv_mark_graphics_thread(void);
extern void kiv_mark_audio_thread(void *unused);
KIV_C_END

KIV_C_BEGIN
/* Frees what the video part holds and leaves its mutexes at their initial values. */
extern void kiv_free_video_part(void);
KIV_C_END

KIV_C_BEGIN
/* Closes the audio output (its thread ends) and clears the pointer, once no source's output
 * still uses it. */
extern void kiv_close_audio_output(void);
/* The engine's audio output for a source's output on any thread, held until
 * kiv_audio_output_leave (an audio reset waits for it before it frees the output); null, with
 * nothing held, when there is none. */
extern struct audio_output *kiv_audio_output_enter(void);
extern void kiv_audio_output_leave(void);
/* Closes the audio output and frees the audio part, leaving its mutexes at their initial values. */
extern void kiv_free_audio_part(void);
KIV_C_END
