#pragma once
// The worker record shared by the worker thread and the hit timing, and the hit timing's
// own functions. Not for the filter: it uses asr-worker.h only.

#include <pthread.h>

#include <atomic>

#include "asr-worker.h"
#include "foundation/threading.h"
#include "word-matcher.h"

#define ASR_CHUNK_RING_SIZE 8192
#define ASR_HIT_HISTORY_SIZE 32
#define ASR_PENDING_HITS_MAX 32
#define ASR_QUEUE_MAX_SAMPLES 160000
#define ASR_NS_PER_SAMPLE 62500ULL
#define ASR_NO_INDEX UINT64_MAX

struct asr_chunk {
	struct asr_chunk *next;
	float *samples;
	uint32_t count;
	uint64_t abs_index;
	uint64_t start_ns;
};

struct asr_chunk_stat {
	uint64_t abs_index;
	uint64_t start_ns;
	uint32_t count;
	float rms;
};

struct asr_history_entry {
	uint64_t start_ns;
	uint64_t end_ns;
	char word[64];
};

struct asr_worker {
	pthread_t thread;
	bool started;
	std::atomic<bool> running;

	/* The host's fields, texts copied; settings holds a reference of its own. */
	signal_handler_t *signals;
	kiv_data_t *status_settings;
	void (*update_properties)(void *param);
	void *update_param;
	char *models_data_path;
	char *models_config_path;
	char *library_folder;

	struct asr_settings settings;
	char word_file_path[512];
	char status[224];
	char exit_status[64];

	pthread_mutex_t queue_mutex;
	struct asr_chunk *queue_head;
	struct asr_chunk *queue_tail;
	uint64_t queued_samples;
	uint64_t dropped_chunks;
	uint64_t last_chunk_end;
	struct asr_chunk_stat chunk_stats[ASR_CHUNK_RING_SIZE];
	uint64_t ring_head;
	uint64_t ring_count;

	pthread_mutex_t hit_mutex;
	struct asr_hit_list *pending_hits;
	struct asr_history_entry hit_history[ASR_HIT_HISTORY_SIZE];
	size_t history_next;
	size_t history_count;
	bool live_fuzzy;
	int32_t live_head_pad_ms;
	int32_t live_tail_pad_ms;

	os_event_t *wake;
};

/* Records one chunk's place, time and level in the chunk-stat ring (emptied first when the
 * count starts over), under queue_mutex; done for every chunk pushed, before it is queued. */
void asr_worker_record_chunk(struct asr_worker *worker, const float *samples, uint32_t count, uint64_t abs_index,
			     uint64_t start_ns);
/* The engine time of an absolute 16 kHz sample position; false when the chunk-stat ring
 * cannot place it. */
bool asr_sample_to_ns(struct asr_worker *worker, int64_t sample, uint64_t *ns);
/* True when at least one ring entry overlaps [start_ns, end_ns] and all of them are
 * quieter than about -45 dBFS; *peak receives the largest rms seen (0 when none). */
bool asr_window_is_silent(struct asr_worker *worker, uint64_t start_ns, uint64_t end_ns, float *peak);
/* The whole treatment of one matcher hit: window, veto, duplicate check, queueing, signal. */
void asr_handle_hit(struct asr_worker *worker, const struct asr_hit *hit, int32_t head_pad_ms,
		    int32_t tail_pad_ms);
