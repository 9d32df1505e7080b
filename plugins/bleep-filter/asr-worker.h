#pragma once
// The recogniser worker: a thread per bleep filter that runs streaming speech recognition
// on the live audio, matches the recognised text against the word list and hands hit
// windows (engine clock, ns) back to the filter.

#include "foundation/c-defs.h"
#include "foundation/signal.h"
#include "objects/kiv-data.h"

KIV_C_BEGIN

/* The recogniser settings as the filter last applied them. */
struct asr_settings {
	bool asr_enabled;
	char model_dir[512];
	int32_t asr_num_threads;
	bool fuzzy_pinyin;
	int32_t head_pad_ms;
	int32_t tail_pad_ms;
};

/* What the worker needs of the filter's source. Every field may be null; the worker copies
 * the texts and takes its own reference to settings. */
struct asr_worker_host {
	/* Where "vorn_hit" is emitted (the filter source's handler). */
	signal_handler_t *signals;
	/* Where the status goes as "asr_status" (the filter source's settings). */
	kiv_data_t *settings;
	/* Asks open settings forms to rebuild after a status change. */
	void (*update_properties)(void *param);
	void *param;
	/* The plug-in data file "models" and the plug-in configuration path
	 * "vorn-bleep-models", tried in this order when model_dir is empty. */
	const char *models_data_path;
	const char *models_config_path;
	/* Folder to bind the speech library from; null for the program's folder. */
	const char *library_folder;
};

struct asr_hit_window {
	uint64_t start_ns;
	uint64_t end_ns;
};

/* Pending hit windows, oldest first; freed with asr_hit_list_free. */
struct asr_hit_list {
	struct asr_hit_window *items;
	size_t count;
};

struct asr_worker;

/* Starts a worker thread; null (after a warning) when the thread cannot be created. */
struct asr_worker *asr_worker_start(const struct asr_worker_host *host, const struct asr_settings *settings,
				    const char *word_file_path);
/* Ends and joins the thread and frees everything; null is ignored. */
void asr_worker_stop(struct asr_worker *worker);
/* Retunes a running worker: pinyin folding and the window padding. */
void asr_worker_set_params(struct asr_worker *worker, bool fuzzy, int32_t head_pad_ms, int32_t tail_pad_ms);
/* A status (at most 63 bytes) written when the thread ends on request; empty is ignored. */
void asr_worker_set_exit_status(struct asr_worker *worker, const char *text);
/* False once the thread has ended (a failed start-up, or stopped): chunks are ignored then. */
bool asr_worker_takes_chunks(const struct asr_worker *worker);
/* Hands over 16 kHz mono samples: abs_index counts the filter's 16 kHz samples, start_ns
 * is the engine time (os_gettime_ns clock) of the first one. The samples are copied. */
void asr_worker_push_chunk(struct asr_worker *worker, const float *samples, uint32_t count, uint64_t abs_index,
			   uint64_t start_ns);
/* The hit windows accepted since the last call, or null; the caller owns the list. */
struct asr_hit_list *asr_worker_take_hits(struct asr_worker *worker);
void asr_hit_list_free(struct asr_hit_list *list);

/* The "vorn_hit" declaration the filter adds to its source's signal handler. */
#define ASR_HIT_SIGNAL_DECL "void vorn_hit(string word, string action, float dur_ms)"

KIV_C_END
