#pragma once
// Video mixes, the graphics thread and the per-mix frame work. Internal to the core library.

#include <pthread.h>

#include "foundation/darray.h"
#include "foundation/deque.h"
#include "foundation/threading.h"
#include "graphics/color-space.h"
#include "media/video-io.h"
#include "objects/kiv.h"
#include "objects/video-info.h"

struct gs_texture;
struct gs_stage_surface;
struct kiv_view;

KIV_C_BEGIN

#define KIV_NUM_FRAME_SLOTS 2
#define KIV_NUM_PLANES 3
#define KIV_NUM_ENCODE_TEXTURES 3

/* One shared texture pair circulating between the render loop and the GPU encoding thread. */
struct gpu_texture_frame {
	struct gs_texture *texture;
	struct gs_texture *texture_uv;
	uint32_t handle;     /* the shared handle of texture */
	uint64_t timestamp;  /* frame time, ns */
	uint64_t lock_key;   /* the key the texture was last released with */
	int count;           /* frame intervals it still stands for */
	bool released;       /* must be acquired before the render loop writes it again */
};

/* Ties a rendered frame to the tick it was rendered in. */
struct frame_tick_info {
	uint64_t timestamp; /* video time of the tick, ns */
	int count;          /* frame intervals the frame stands for */
};

struct kiv_video_mix {
	struct kiv_view *view;

	struct gs_stage_surface *active_copy_surfaces[KIV_NUM_FRAME_SLOTS][KIV_NUM_PLANES];
	struct gs_stage_surface *copy_surfaces[KIV_NUM_FRAME_SLOTS][KIV_NUM_PLANES];
	struct gs_texture *convert_textures[KIV_NUM_PLANES];
	struct gs_texture *convert_textures_encode[KIV_NUM_ENCODE_TEXTURES];
	struct gs_stage_surface *copy_surfaces_encode[KIV_NUM_FRAME_SLOTS];
	struct gs_texture *render_texture;
	struct gs_texture *output_texture;
	enum gs_color_space render_space;

	bool texture_rendered;
	bool textures_copied[KIV_NUM_FRAME_SLOTS];
	bool texture_converted;
	bool using_nv12_tex;
	bool using_p010_tex;

	struct deque vframe_info_buffer;
	struct deque vframe_info_buffer_gpu;

	struct gs_stage_surface *mapped_surfaces[KIV_NUM_PLANES];
	int cur_texture;

	volatile long raw_active;
	volatile long gpu_encoder_active;
	bool gpu_was_active;
	bool raw_was_active;
	bool was_active;

	pthread_mutex_t gpu_encoder_mutex;
	bool gpu_encoder_mutex_valid;
	struct deque gpu_encoder_queue;
	struct deque gpu_encoder_avail_queue;
	DARRAY(kiv_encoder_t *) gpu_encoders;
	/* the GPU encoding thread (media/gpu-encode.cpp) */
	os_sem_t *gpu_encode_semaphore;
	os_event_t *gpu_encode_inactive;
	pthread_t gpu_encode_thread;
	bool gpu_encode_thread_initialized;
	volatile bool gpu_encode_stop;

	video_t *video;
	struct kiv_video_info ovi;

	bool gpu_conversion;
	/* Without GPU conversion: converts the packed read-back into the output format on the
	 * CPU (null when the output format is the read-back's own packed layout). */
	struct video_scaler *cpu_conversion;
	const char *conversion_techs[KIV_NUM_PLANES];
	bool conversion_needed;
	float conversion_width_i;
	float conversion_height_i;

	float color_matrix[16];

	bool encoder_only_mix;
	long encoder_refs;

	bool mix_audio;
};

/* A new mix for the settings (not yet listed), or null. Must not be called inside a graphics
 * context held by another thread. */
extern struct kiv_video_mix *kiv_video_mix_create(const struct kiv_video_info *ovi);
/* Closes the mix's video output and frees its textures, surfaces and queues; null is ignored. */
extern void kiv_video_mix_destroy(struct kiv_video_mix *mix);
/* The listed mix whose video output is video, or null. */
extern struct kiv_video_mix *kiv_video_mix_from_output(video_t *video);
/* Appends a mix to the core's list, under the mixes mutex. */
extern void kiv_video_mix_append(struct kiv_video_mix *mix);
/* Takes a mix out of the core's list (when listed) and destroys it. */
extern void kiv_video_mix_remove_and_destroy(struct kiv_video_mix *mix);

/* Connects a raw consumer to a video output and counts it on the output's mix. */
extern bool kiv_start_raw_video(video_t *video, const struct video_conversion_info *conversion, uint32_t divisor,
				video_output_callback_t callback, void *param);
extern bool kiv_stop_raw_video(video_t *video, video_output_callback_t callback, void *param);

/* The graphics thread's body; the argument is the core. */
extern void *kiv_graphics_thread(void *param);
/* Renders one mix and outputs the frame read back from the previous one (graphics thread). */
extern void output_mix_frame(struct kiv_video_mix *mix);

/* Clears every canvas's mix (before the video part goes). */
extern void kiv_free_canvas_mixes(void);
/* Gives a canvas a new mix from settings (or from its stored ones when null). */
extern bool kiv_canvas_reset_video_internal(struct kiv_canvas *canvas, struct kiv_video_info *ovi);

/* Renders every enabled display (graphics thread). */
extern void kiv_render_displays(void);
/* Destroys the displays left at shutdown; their count. */
extern int kiv_destroy_all_displays(void);

/* GPU encoding (media/gpu-encode.cpp). The pool of shared texture pairs and the thread of a
 * mix: set up for its first texture encoder, torn down after its last (graphics context and
 * GPU-encoder mutex held for setup and teardown). The engine's tests also
 * play the render loop on a mix of their own. */
extern bool kiv_gpu_encode_setup(struct kiv_video_mix *mix);
extern void kiv_gpu_encode_stop_thread(struct kiv_video_mix *mix);
extern void kiv_gpu_encode_teardown(struct kiv_video_mix *mix);
/* The thread's body; returns 0. */
extern int kiv_gpu_encode_thread(struct kiv_video_mix *mix);
/* An encoder joins or leaves its mix's GPU encoding; false when the pool cannot be made. */
extern bool kiv_start_gpu_encode(kiv_encoder_t *encoder);
extern void kiv_stop_gpu_encode(kiv_encoder_t *encoder);
/* Encoder groups: once every encoder of a group has started, the last one to start queues
 * itself for the render loop, whose next pacing step fixes the group's start at the new video
 * time, so raw and texture encoders of the group begin on the same frame. */
extern void queue_ready_encoder_group(kiv_encoder_t *encoder);
/* Sets the group's start to timestamp when all its encoders have started and it has none yet
 * (media/encoder-data.cpp; called by the pacing step). */
extern void kiv_encoder_group_fix_start(kiv_encoder_t *encoder, uint64_t timestamp);
/* The render loop hands the converted texture of this frame to the GPU encoding thread
 * (graphics thread, inside the context). */
extern void output_gpu_encoders(struct kiv_video_mix *mix, bool raw_active);

/* Lets the file-name codes of the platform layer read the running video settings (or stops it). */
extern void kiv_install_filename_video_query(bool installed);
/* Stops every mix's video output and joins the graphics thread when it runs. */
extern void kiv_stop_video(void);
/* Destroys the base effects, sampler, texture and the graphics object. */
extern void kiv_free_graphics(void);

KIV_C_END
