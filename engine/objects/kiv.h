#pragma once
// The engine's public interface for the program and for plug-ins: start-up and shutdown,
// object references, registries and lookups, task queues, modules and type registration.

#include "foundation/c-defs.h"
#include "foundation/calldata.h"
#include "foundation/profiler.h"
#include "foundation/proc.h"
#include "foundation/signal.h"
#include "media/audio-io.h"
#include "media/video-io.h"
#include "objects/kiv-data.h"
#include "objects/kiv-encoder.h"
#include "objects/kiv-hotkeys.h"
#include "objects/kiv-module.h"
#include "objects/kiv-obj.h"
#include "objects/kiv-output.h"
#include "objects/kiv-service.h"
#include "objects/kiv-source.h"
#include "objects/kiv-source-video.h"
#include "objects/kiv-scene.h"
#include "objects/properties.h"
#include "objects/video-info.h"

KIV_C_BEGIN

typedef struct kiv_canvas kiv_canvas_t;
typedef struct kiv_weak_ref kiv_weak_canvas_t;
typedef struct kiv_scene kiv_scene_t;
typedef struct kiv_display kiv_display_t;
typedef struct kiv_view kiv_view_t;
struct gs_effect;
struct gs_texture;
struct gs_swap_chain_desc;

/* ------------------------------------------------------------------------- */
/* Core */

/* Starts the engine; false when it is already running or start-up failed. */
KIV_EXPORT bool kiv_startup(const char *locale, const char *module_config_path, profiler_name_store_t *store);
/* Tears the engine down; kiv_initialized() is false afterwards. */
KIV_EXPORT void kiv_shutdown(void);
KIV_EXPORT bool kiv_initialized(void);
/* 0x20010001: major 32, minor 1, patch 1. */
KIV_EXPORT uint32_t kiv_get_version(void);
KIV_EXPORT const char *kiv_get_version_string(void);

struct kiv_cmdline_args {
	int argc;
	char **argv;
};

/* Stores the program's arguments once; later calls with arguments stored do nothing. */
KIV_EXPORT void kiv_set_cmdline_args(int argc, const char *const *argv);
KIV_EXPORT struct kiv_cmdline_args kiv_get_cmdline_args(void);

/* The core's locale (owned by the core; may be null). */
KIV_EXPORT const char *kiv_get_locale(void);
/* Stores a copy and passes it to every loaded module. */
KIV_EXPORT void kiv_set_locale(const char *locale);

KIV_EXPORT signal_handler_t *kiv_get_signal_handler(void);
KIV_EXPORT proc_handler_t *kiv_get_proc_handler(void);
KIV_EXPORT profiler_name_store_t *kiv_get_profiler_name_store(void);

/* A new reference to the core's private settings. */
KIV_EXPORT kiv_data_t *kiv_get_private_data(void);
/* Clears the private settings and applies data's items (data may be null). */
KIV_EXPORT void kiv_set_private_data(kiv_data_t *data);
KIV_EXPORT void kiv_apply_private_data(kiv_data_t *data);

/* Installs the crash report handler as the process's unhandled-exception filter. */
KIV_EXPORT void kiv_init_win32_crash_handler(void);

/* ------------------------------------------------------------------------- */
/* Video reset */

#define KIV_VIDEO_SUCCESS 0
#define KIV_VIDEO_FAIL -1
#define KIV_VIDEO_NOT_SUPPORTED -2
#define KIV_VIDEO_INVALID_PARAM -3
#define KIV_VIDEO_CURRENTLY_ACTIVE -4
#define KIV_VIDEO_MODULE_NOT_FOUND -5

/* Sets up or changes video: one of the KIV_VIDEO_* codes. The output size is lowered to a
 * multiple of 4 by 2 in the caller's record. */
KIV_EXPORT int kiv_reset_video(struct kiv_video_info *ovi);

/* The main canvas mix's video output; null without one. */
KIV_EXPORT video_t *kiv_get_video(void);
/* True while any video mix has raw consumers or GPU encoders (video resets are refused). */
KIV_EXPORT bool kiv_video_active(void);
/* Enter and leave the engine's graphics context; nothing without graphics. */
KIV_EXPORT void kiv_enter_graphics(void);
KIV_EXPORT void kiv_leave_graphics(void);

enum kiv_base_effect {
	KIV_EFFECT_DEFAULT,
	KIV_EFFECT_DEFAULT_RECT,
	KIV_EFFECT_OPAQUE,
	KIV_EFFECT_SOLID,
	KIV_EFFECT_BICUBIC,
	KIV_EFFECT_LANCZOS,
	KIV_EFFECT_BILINEAR_LOWRES,
	KIV_EFFECT_PREMULTIPLIED_ALPHA,
	KIV_EFFECT_REPEAT,
	KIV_EFFECT_AREA,
};

/* One of the effects loaded at the first video reset; null for other kinds or when missing. */
KIV_EXPORT struct gs_effect *kiv_get_base_effect(enum kiv_base_effect effect);

/* Video time of the current frame, frame interval and average render time, in ns. */
KIV_EXPORT uint64_t kiv_get_video_frame_time(void);
KIV_EXPORT uint64_t kiv_get_frame_interval_ns(void);
KIV_EXPORT uint64_t kiv_get_average_frame_time_ns(void);
KIV_EXPORT double kiv_get_active_fps(void);
/* Frame intervals rendered, and those among them that came too late. */
KIV_EXPORT uint32_t kiv_get_total_frames(void);
KIV_EXPORT uint32_t kiv_get_lagged_frames(void);

/* Levels in nits; 300 and 1000 before the first video reset, 0 after it until set. */
KIV_EXPORT void kiv_set_video_levels(float sdr_white_level, float hdr_nominal_peak_level);
KIV_EXPORT float kiv_get_video_sdr_white_level(void);
KIV_EXPORT float kiv_get_video_hdr_nominal_peak_level(void);

/* The main mix's render texture once rendered for the current frame, else null. */
KIV_EXPORT struct gs_texture *kiv_get_main_texture(void);
/* Whether the main mix converts into a shared NV12 or P010 texture pair. */
KIV_EXPORT bool kiv_nv12_tex_active(void);
KIV_EXPORT bool kiv_p010_tex_active(void);

/* Draws the main canvas's (or a canvas's) rendered texture into the current target, blended
 * over it or, for the _src_color_only variants, replacing its colour. Graphics thread only. */
KIV_EXPORT void kiv_render_main_texture(void);
KIV_EXPORT void kiv_render_main_texture_src_color_only(void);
KIV_EXPORT void kiv_render_canvas_texture(kiv_canvas_t *canvas);
KIV_EXPORT void kiv_render_canvas_texture_src_color_only(kiv_canvas_t *canvas);

/* ------------------------------------------------------------------------- */
/* Audio reset */

struct kiv_audio_info {
	uint32_t samples_per_sec;
	enum kiv_speaker_layout speakers;
};

struct kiv_audio_info2 {
	uint32_t samples_per_sec;
	enum kiv_speaker_layout speakers;
	uint32_t max_buffering_ms; /* 0: the default */
	bool fixed_buffering;
};

/* Sets up or changes audio with the default buffering; false while audio mixes have inputs
 * or when the audio output cannot be opened. */
KIV_EXPORT bool kiv_reset_audio(const struct kiv_audio_info *oai);
/* The same with buffering settings; a null info removes audio and returns true. */
KIV_EXPORT bool kiv_reset_audio2(const struct kiv_audio_info2 *oai2);
/* Rate and speakers of the engine's audio; false without audio. */
KIV_EXPORT bool kiv_get_audio_info(struct kiv_audio_info *oai);
/* Rate, speakers and buffering settings of the engine's audio; false without audio. */
KIV_EXPORT bool kiv_get_audio_info2(struct kiv_audio_info2 *oai2);
/* The engine's audio output, owned by the engine; null without audio. */
KIV_EXPORT audio_t *kiv_get_audio(void);

/* ------------------------------------------------------------------------- */
/* Engine task queues */

enum kiv_task_type {
	KIV_TASK_UI,
	KIV_TASK_GRAPHICS,
	KIV_TASK_AUDIO,
	KIV_TASK_DESTROY,
};

typedef void (*kiv_task_t)(void *param);
typedef void (*kiv_task_handler_t)(kiv_task_t task, void *param, bool wait);

/* Runs task(param) on the thread of the given kind, optionally waiting for it. */
KIV_EXPORT void kiv_queue_task(enum kiv_task_type type, kiv_task_t task, void *param, bool wait);
KIV_EXPORT bool kiv_in_task_thread(enum kiv_task_type type);
KIV_EXPORT void kiv_set_ui_task_handler(kiv_task_handler_t handler);
/* Waits until what the graphics, audio and destruction queues hold has run; false without video or audio. */
KIV_EXPORT bool kiv_wait_for_destroy_queue(void);

/* ------------------------------------------------------------------------- */
/* Lookups and enumerations: lookups return a new strong reference or null */

KIV_EXPORT kiv_source_t *kiv_get_source_by_name(const char *name);
KIV_EXPORT kiv_source_t *kiv_get_source_by_uuid(const char *uuid);
KIV_EXPORT kiv_source_t *kiv_get_transition_by_name(const char *name);
KIV_EXPORT kiv_source_t *kiv_get_transition_by_uuid(const char *uuid);
KIV_EXPORT kiv_canvas_t *kiv_get_canvas_by_name(const char *name);
KIV_EXPORT kiv_canvas_t *kiv_get_canvas_by_uuid(const char *uuid);
KIV_EXPORT kiv_output_t *kiv_get_output_by_name(const char *name);
KIV_EXPORT kiv_encoder_t *kiv_get_encoder_by_name(const char *name);
KIV_EXPORT kiv_service_t *kiv_get_service_by_name(const char *name);
KIV_EXPORT kiv_source_t *kiv_canvas_get_source_by_name(kiv_canvas_t *canvas, const char *name);
KIV_EXPORT kiv_scene_t *kiv_canvas_get_scene_by_name(kiv_canvas_t *canvas, const char *name);

KIV_EXPORT void kiv_enum_sources(bool (*enum_proc)(void *param, kiv_source_t *source), void *param);
KIV_EXPORT void kiv_enum_all_sources(bool (*enum_proc)(void *param, kiv_source_t *source), void *param);
KIV_EXPORT void kiv_enum_scenes(bool (*enum_proc)(void *param, kiv_source_t *source), void *param);
KIV_EXPORT void kiv_canvas_enum_scenes(kiv_canvas_t *canvas, bool (*enum_proc)(void *param, kiv_source_t *source),
				       void *param);
KIV_EXPORT void kiv_enum_outputs(bool (*enum_proc)(void *param, kiv_output_t *output), void *param);
KIV_EXPORT void kiv_enum_encoders(bool (*enum_proc)(void *param, kiv_encoder_t *encoder), void *param);
KIV_EXPORT void kiv_enum_services(bool (*enum_proc)(void *param, kiv_service_t *service), void *param);
KIV_EXPORT void kiv_enum_canvases(bool (*enum_proc)(void *param, kiv_canvas_t *canvas), void *param);

/* Gives every source a fresh UUID, keeping their order. */
KIV_EXPORT void kiv_reset_source_uuids(void);

/* ------------------------------------------------------------------------- */
/* Canvases */

#define KIV_CANVAS_MAIN (1 << 0)
#define KIV_CANVAS_ACTIVATE (1 << 1)
#define KIV_CANVAS_MIX_AUDIO (1 << 2)
#define KIV_CANVAS_SCENE_REF (1 << 3)
#define KIV_CANVAS_EPHEMERAL (1 << 4)
#define KIV_CANVAS_REMOVED (1u << 31)

/* A new reference to the main canvas "Main". */
KIV_EXPORT kiv_canvas_t *kiv_get_main_canvas(void);
/* A new strong reference, or null when the canvas is null or being destroyed. */
KIV_EXPORT kiv_canvas_t *kiv_canvas_get_ref(kiv_canvas_t *canvas);
KIV_EXPORT void kiv_canvas_release(kiv_canvas_t *canvas);
KIV_EXPORT kiv_weak_canvas_t *kiv_canvas_get_weak_canvas(kiv_canvas_t *canvas);
KIV_EXPORT void kiv_weak_canvas_addref(kiv_weak_canvas_t *weak);
KIV_EXPORT void kiv_weak_canvas_release(kiv_weak_canvas_t *weak);
KIV_EXPORT kiv_canvas_t *kiv_weak_canvas_get_canvas(kiv_weak_canvas_t *weak);
KIV_EXPORT const char *kiv_canvas_get_name(const kiv_canvas_t *canvas);
KIV_EXPORT const char *kiv_canvas_get_uuid(const kiv_canvas_t *canvas);
KIV_EXPORT uint32_t kiv_canvas_get_flags(const kiv_canvas_t *canvas);
KIV_EXPORT signal_handler_t *kiv_canvas_get_signal_handler(kiv_canvas_t *canvas);

/* A new canvas (one reference); the main canvas bit of flags is ignored. Video settings may be null. */
KIV_EXPORT kiv_canvas_t *kiv_canvas_create(const char *name, struct kiv_video_info *ovi, uint32_t flags);
/* The same, kept out of the public canvas registry. */
KIV_EXPORT kiv_canvas_t *kiv_canvas_create_private(const char *name, struct kiv_video_info *ovi, uint32_t flags);
/* A canvas from its saved form ("name", "uuid", "private", "flags"). */
KIV_EXPORT kiv_canvas_t *kiv_load_canvas(kiv_data_t *data);
/* The saved form (release it), or null for a canvas that is not saved or was removed. */
KIV_EXPORT kiv_data_t *kiv_save_canvas(kiv_canvas_t *canvas);
KIV_EXPORT bool kiv_canvas_removed(kiv_canvas_t *canvas);
/* Marks the canvas removed and tells its holders; the main canvas is never removed. */
KIV_EXPORT void kiv_canvas_remove(kiv_canvas_t *canvas);
/* Renames the canvas (not the main canvas); a taken name is made unique. */
KIV_EXPORT void kiv_canvas_set_name(kiv_canvas_t *canvas, const char *name);
KIV_EXPORT bool kiv_canvas_has_video(kiv_canvas_t *canvas);
/* False without graphics or without the canvas's own video mix. */
KIV_EXPORT bool kiv_canvas_get_video_info(kiv_canvas_t *canvas, struct kiv_video_info *ovi);
/* Gives the canvas a new mix from ovi, or rebuilds it from its stored settings when ovi is
 * null; false for the main canvas, while video is active, or when no mix could be made. */
KIV_EXPORT bool kiv_canvas_reset_video(kiv_canvas_t *canvas, struct kiv_video_info *ovi);
/* The canvas mix's video output, or null. */
KIV_EXPORT video_t *kiv_canvas_get_video(const kiv_canvas_t *canvas);
/* Renders the canvas's channels, lowest first, into the current render target. */
KIV_EXPORT void kiv_canvas_render(kiv_canvas_t *canvas);
/* Puts a source (or null) into one of the 64 channels; the channel holds a reference. */
KIV_EXPORT void kiv_canvas_set_channel(kiv_canvas_t *canvas, uint32_t channel, kiv_source_t *source);
/* A new reference to the channel's source, or null. */
KIV_EXPORT kiv_source_t *kiv_canvas_get_channel(kiv_canvas_t *canvas, uint32_t channel);
/* ------------------------------------------------------------------------- */
/* Views: 64 channels of sources that video mixes render */

/* A new auxiliary view, or null. */
KIV_EXPORT kiv_view_t *kiv_view_create(void);
/* Prepares a view record with its activation type; false for null or without a mutex. */
KIV_EXPORT bool kiv_view_init(kiv_view_t *view, enum kiv_view_type type);
/* Releases the channels' sources and frees the view; detach its mixes first (kiv_view_remove). */
KIV_EXPORT void kiv_view_destroy(kiv_view_t *view);
/* Releases the channels' sources and destroys the mutex, leaving the record. */
KIV_EXPORT void kiv_view_free(kiv_view_t *view);
/* Puts a source (or null) into a channel below 64. */
KIV_EXPORT void kiv_view_set_source(kiv_view_t *view, uint32_t channel, kiv_source_t *source);
/* A new reference to the channel's source, or null. */
KIV_EXPORT kiv_source_t *kiv_view_get_source(kiv_view_t *view, uint32_t channel);
/* Renders the channels, lowest first, into the current render target (graphics thread). */
KIV_EXPORT void kiv_view_render(kiv_view_t *view);
/* A video mix of the view at the main mix's settings; its video output, or null. */
KIV_EXPORT video_t *kiv_view_add(kiv_view_t *view);
/* A video mix of the view at the given settings; its video output, or null. */
KIV_EXPORT video_t *kiv_view_add2(kiv_view_t *view, struct kiv_video_info *ovi);
/* Detaches every mix of the view; the graphics thread destroys them on its next frame. */
KIV_EXPORT void kiv_view_remove(kiv_view_t *view);
/* Calls enum_proc with the settings of each mix of the view until it returns false. */
KIV_EXPORT void kiv_view_enum_video_info(kiv_view_t *view, bool (*enum_proc)(void *param, struct kiv_video_info *ovi),
					 void *param);

/* ------------------------------------------------------------------------- */
/* Displays: native windows repainted by the graphics thread every frame */

/* A display on the swap chain described (null: none) with a 0xAABBGGRR background; null
 * without graphics or when the swap chain cannot be made. */
KIV_EXPORT kiv_display_t *kiv_display_create(const struct gs_swap_chain_desc *graphics_data, uint32_t background_color);
KIV_EXPORT void kiv_display_destroy(kiv_display_t *display);
/* The size applied on the display's next frame. */
KIV_EXPORT void kiv_display_resize(kiv_display_t *display, uint32_t cx, uint32_t cy);
KIV_EXPORT void kiv_display_update_color_space(kiv_display_t *display);
/* The current swap chain size; 0 x 0 for null. */
KIV_EXPORT void kiv_display_size(kiv_display_t *display, uint32_t *width, uint32_t *height);
KIV_EXPORT void kiv_display_set_enabled(kiv_display_t *display, bool enable);
KIV_EXPORT bool kiv_display_enabled(kiv_display_t *display);
KIV_EXPORT void kiv_display_set_background_color(kiv_display_t *display, uint32_t color);
/* Draw callbacks run on the graphics thread in the order added, with the display's size. */
KIV_EXPORT void kiv_display_add_draw_callback(kiv_display_t *display,
					      void (*draw)(void *param, uint32_t cx, uint32_t cy), void *param);
KIV_EXPORT void kiv_display_remove_draw_callback(kiv_display_t *display,
						 void (*draw)(void *param, uint32_t cx, uint32_t cy), void *param);

/* The two channel calls on the main canvas. */
KIV_EXPORT void kiv_set_output_source(uint32_t channel, kiv_source_t *source);
KIV_EXPORT kiv_source_t *kiv_get_output_source(uint32_t channel);

/* ------------------------------------------------------------------------- */
/* Registered types */

/* A registered source type's output flags; 0 for an unknown id. */
KIV_EXPORT uint32_t kiv_get_source_output_flags(const char *id);
KIV_EXPORT bool kiv_enum_source_types(size_t idx, const char **id);
KIV_EXPORT bool kiv_enum_input_types(size_t idx, const char **id);
KIV_EXPORT bool kiv_enum_filter_types(size_t idx, const char **id);
KIV_EXPORT bool kiv_enum_transition_types(size_t idx, const char **id);
KIV_EXPORT bool kiv_enum_output_types(size_t idx, const char **id);
KIV_EXPORT bool kiv_enum_encoder_types(size_t idx, const char **id);
KIV_EXPORT bool kiv_enum_service_types(size_t idx, const char **id);
KIV_EXPORT bool kiv_enum_output_protocols(size_t idx, char **protocol);
KIV_EXPORT bool kiv_is_output_protocol_registered(const char *protocol);
/* Also stores the input type's unversioned id; either out pointer may be null. */
KIV_EXPORT bool kiv_enum_input_types2(size_t idx, const char **id, const char **unversioned_id);
/* The type id of the highest registered version of a source type, or null. */
KIV_EXPORT const char *kiv_get_latest_input_type_id(const char *unversioned_id);

/* ------------------------------------------------------------------------- */
/* Per-frame and raw media callbacks */

/* Draw and tick callbacks run in the order they were added, rendered callbacks newest first. */
KIV_EXPORT void kiv_add_main_render_callback(void (*draw)(void *param, uint32_t cx, uint32_t cy), void *param);
KIV_EXPORT void kiv_remove_main_render_callback(void (*draw)(void *param, uint32_t cx, uint32_t cy), void *param);
KIV_EXPORT void kiv_add_main_rendered_callback(void (*rendered)(void *param), void *param);
KIV_EXPORT void kiv_remove_main_rendered_callback(void (*rendered)(void *param), void *param);
KIV_EXPORT void kiv_add_tick_callback(void (*tick)(void *param, float seconds), void *param);
KIV_EXPORT void kiv_remove_tick_callback(void (*tick)(void *param, float seconds), void *param);

/* Connects to one of the six mixes of the engine's audio; false without audio or for a bad mix. */
KIV_EXPORT bool kiv_add_raw_audio_callback(size_t mix_idx, const struct audio_conversion_info *conversion,
					   audio_output_callback_t callback, void *param);
KIV_EXPORT void kiv_remove_raw_audio_callback(size_t mix_idx, audio_output_callback_t callback, void *param);

/* Connects a raw frame consumer to the main mix, converted as asked (null: the mix's own
 * format and size), every divisor-th frame; false without a main mix or when the video
 * output refuses. */
KIV_EXPORT bool kiv_add_raw_video_callback(const struct video_conversion_info *conversion,
					   video_output_callback_t callback, void *param);
KIV_EXPORT bool kiv_add_raw_video_callback2(const struct video_conversion_info *conversion, uint32_t divisor,
					    video_output_callback_t callback, void *param);
KIV_EXPORT void kiv_remove_raw_video_callback(video_output_callback_t callback, void *param);

/* ------------------------------------------------------------------------- */
/* Data files */

/* Adds a folder (ending with a separator) searched after the engine's own data folder. */
KIV_EXPORT void kiv_add_data_path(const char *path);
KIV_EXPORT bool kiv_remove_data_path(const char *path);
/* A new path (bfree it) of the first existing file, or null. */
KIV_EXPORT char *kiv_find_data_file(const char *file);

KIV_C_END
