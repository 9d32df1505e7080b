#pragma once
// The audio filters' signal processing on the engine's planar float blocks, free of the
// engine's sources and settings so that it runs (and is tested and measured) on its own.
// Each filter's state is configured with the output's rate and channel count by its
// plug-in glue, which owns the settings.

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "foundation/deque.h"
#include "media/media-io-defs.h"

struct kiv_audio_data;
struct audio_data;

/* 10^(db/20) in single precision; a non-finite db gives 0. */
float db_to_mul(float db);
/* 20 log10(mul); exactly 0 gives minus infinity. */
float mul_to_db(float mul);

/* Multiplies every non-null plane below channels by mul. */
void gain_process(struct kiv_audio_data *block, size_t channels, float mul);
/* Negates every plane up to the first null one. */
void polarity_invert(struct kiv_audio_data *block);

/* ---- three-band equaliser: crossovers at 800 Hz and 5000 Hz ---- */

struct eq_channel {
	float f1p0, f1p1, f1p2, f1p3;
	float f2p0, f2p1, f2p2, f2p3;
	float sdm1, sdm2, sdm3;
};

struct eq_state {
	size_t channels;
	float lf, hf;
	float lg, mg, hg;
	struct eq_channel ch[MAX_AV_PLANES];
};

/* Fixes the crossover coefficients for the rate and clears the filter states. */
void eq_init(struct eq_state *eq, uint32_t sample_rate, size_t channels);
void eq_set_gains(struct eq_state *eq, float low_db, float mid_db, float high_db);
void eq_process(struct eq_state *eq, struct kiv_audio_data *block);

/* ---- compressor and limiter: peak envelope, hard-knee gain computer ---- */

struct compressor_dsp {
	float *envelope_buf;
	size_t envelope_buf_len;
	float *gain_buf; /* the gain of each frame of the current block, envelope_buf_len long */
	float ratio;
	float threshold;
	float attack_gain;
	float release_gain;
	float output_gain;
	float slope;
	float envelope;
	size_t channels;
	uint32_t sample_rate;

	/* Sidechain audio, fed from the sidechain source's audio thread. */
	pthread_mutex_t sidechain_update_mutex;
	struct deque sidechain_data[MAX_AV_PLANES];
	float *sidechain_buf[MAX_AV_PLANES];
	uint64_t max_sidechain_frames;
};

/* exp(-1 / (rate * ms / 1000)). */
float gain_coefficient(uint32_t sample_rate, float ms);
/* Zeroes the state and creates its mutex; false when the mutex cannot be made. */
bool compressor_init(struct compressor_dsp *c);
void compressor_free(struct compressor_dsp *c);
void compressor_configure(struct compressor_dsp *c, uint32_t sample_rate, size_t channels, float ratio,
			  float threshold, float attack_ms, float release_ms, float output_gain_db);
/* The limiter's fixed form: attack 0.001 ms, infinite ratio, no make-up gain. */
void limiter_configure(struct compressor_dsp *c, uint32_t sample_rate, size_t channels, float threshold,
		       float release_ms);
/* Queues one block of sidechain audio (silence when muted); the backlog stays bounded. */
void compressor_sidechain_push(struct compressor_dsp *c, const struct audio_data *audio, bool muted);
/* Compresses the block in place, on its own level or on the queued sidechain's. */
struct kiv_audio_data *compressor_process(struct compressor_dsp *c, struct kiv_audio_data *block,
					  bool use_sidechain);

/* ---- expander and upward compressor ---- */

enum expander_detector {
	EXPANDER_DETECTOR_RMS = 0,
	EXPANDER_DETECTOR_PEAK = 2,
};

struct expander_dsp {
	float *envelope_buf[MAX_AV_PLANES];
	size_t envelope_buf_len;
	float *runave_buf[MAX_AV_PLANES];
	size_t runave_buf_len;
	float *gain_db_buf[MAX_AV_PLANES];
	size_t gain_db_buf_len;
	float *env_in;
	size_t env_in_len;

	float ratio;
	float threshold;
	float attack_gain;
	float release_gain;
	float output_gain;
	float slope;
	float knee;
	size_t channels;
	uint32_t sample_rate;
	enum expander_detector detector;
	bool is_upwcomp;

	float envelope[MAX_AV_PLANES];
	float runave[MAX_AV_PLANES];
	float gain_db[MAX_AV_PLANES];
};

void expander_free(struct expander_dsp *e);
/* knee is used by the upward compressor only. */
void expander_configure(struct expander_dsp *e, uint32_t sample_rate, size_t channels, float ratio, float threshold,
			float attack_ms, float release_ms, float output_gain_db, float knee);
struct kiv_audio_data *expander_process(struct expander_dsp *e, struct kiv_audio_data *block);

/* ---- noise gate ---- */

struct noise_gate_dsp {
	float sample_rate_i;
	size_t channels;
	float open_threshold;
	float close_threshold;
	float decay_rate;
	float attack_rate;
	float release_rate;
	float hold_time;
	bool is_open;
	float attenuation;
	float level;
	float held_time;
};

/* Sets the gate up closed, silent and with its level tracker at 0. */
void noise_gate_configure(struct noise_gate_dsp *g, uint32_t sample_rate, size_t channels, float open_db,
			  float close_db, float attack_ms, float hold_ms, float release_ms);
struct kiv_audio_data *noise_gate_process(struct noise_gate_dsp *g, struct kiv_audio_data *block);
