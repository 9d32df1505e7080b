#pragma once
// The encoder and encoder-group records, shared by the core's encoder files. Internal to
// the core library.

#include <atomic>
#include <vector>

#include <pthread.h>

#include "foundation/deque.h"
#include "media/audio-io.h"
#include "media/output-internal.h"
#include "media/video-io.h"
#include "objects/kiv-context.h"
#include "objects/kiv-encoder.h"

struct encoder_callback {
	bool sent_first_packet;
	kiv_encoder_packet_cb new_packet;
	void *param;
};

struct kiv_encoder {
	struct kiv_context context; /* must come first: the core's lists hold contexts */
	struct kiv_encoder_info info;      /* in use; a reroute replaces it */
	struct kiv_encoder_info orig_info; /* the type it was created with */

	pthread_mutex_t init_mutex; /* recursive */

	uint32_t samplerate;
	size_t planes;
	size_t blocksize;
	size_t framesize;
	size_t framesize_bytes;
	size_t mixer_idx;

	int gpu_scale_type;
	uint32_t scaled_width;
	uint32_t scaled_height;
	int preferred_format;
	int preferred_space;
	int preferred_range;
	/* the video output the encoder had before GPU rescaling gave it a mix of its own */
	video_t *pre_rescale_video;

	std::atomic<bool> active;
	std::atomic<bool> paused;
	bool initialized;
	bool owns_info_id;

	uint32_t timebase_num;
	uint32_t timebase_den;

	uint32_t frame_rate_divisor;
	uint32_t frame_rate_divisor_counter;
	video_t *fps_override;

	std::atomic<uint32_t> encoded_frames;

	pthread_mutex_t roi_mutex;
	std::vector<struct kiv_encoder_roi> roi;
	uint32_t roi_increment;

	int64_t cur_pts;

	struct deque audio_input_buffer[MAX_AV_PLANES];
	uint8_t *audio_output_buffer[MAX_AV_PLANES];

	bool first_received;
	std::vector<kiv_weak_encoder_t *> paired_encoders;
	int64_t offset_usec;
	uint64_t first_raw_ts;
	uint64_t start_ts;

	struct kiv_encoder_group *encoder_group;

	pthread_mutex_t outputs_mutex;
	std::vector<struct kiv_output *> outputs;

	void *media; /* video_t or audio_t */
	video_t *original_video;

	pthread_mutex_t callbacks_mutex; /* recursive */
	std::vector<struct encoder_callback> callbacks;

	std::vector<struct encoder_packet_time> packet_times;

	struct pause_data pause;

	/* the thread inside the type's create, the only one allowed to reroute */
	pthread_t creating_thread;
	bool creating;

	char *last_error_message;
	std::atomic<bool> reconfigure_requested;
	std::atomic<bool> video_disconnect_pending;
	/* frames come from the mix's GPU encoding thread instead of the video output */
	bool gpu_encoding;
};

struct kiv_encoder_group {
	pthread_mutex_t mutex;
	std::vector<kiv_encoder_t *> encoders; /* strong references */
	uint32_t num_encoders_started;
	uint64_t start_timestamp;
	bool destroy_on_stop;
};

/* Whether an encoder of a group may take the frame at timestamp: it already began, or the
 * render loop fixed the group's start at that very frame (always true outside a group). */
extern bool group_started_on(kiv_encoder_t *encoder, uint64_t timestamp);

/* Makes the type's plug-in data and the audio layout; false without media or data. Also
 * called by the engine's white-box tests, which drive encoders without an output. */
KIV_C_BEGIN
extern bool kiv_encoder_initialize_internal(kiv_encoder_t *encoder);
KIV_C_END
/* Destroys the plug-in data and clears the per-start state (init mutex held). */
void encoder_shutdown(kiv_encoder_t *encoder);
/* The audio format the encoder takes: its mix's, as the type's get_audio_info changes it. */
void encoder_audio_conversion(const kiv_encoder_t *encoder, struct audio_conversion_info *conversion);
/* Hands a packet the type made (or its failure) to the encoder's consumers; any thread that
 * encodes: the video-output or audio thread, or the GPU encoding thread. */
void send_off_encoder_packet(kiv_encoder_t *encoder, bool success, bool received, struct encoder_packet *packet);
/* Ends a pending disconnect and frees the audio buffers (encoder-data.cpp). */
void encoder_data_free(kiv_encoder_t *encoder);
/* Frees a group that is no longer needed (its mutex not held). */
void encoder_group_free(struct kiv_encoder_group *group);
