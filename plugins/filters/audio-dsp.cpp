// Signal processing of the audio filters. Everything runs in single precision, sample by
// sample, in place on the block the engine hands in.

#include "audio-dsp.h"

#include <math.h>
#include <string.h>

#include "foundation/bmem.h"
#include "media/audio-io.h"
#include "objects/kiv-source.h"

namespace {

inline float *plane(kiv_audio_data *block, size_t c)
{
	return reinterpret_cast<float *>(block->data[c]);
}

// Grows a float buffer to at least frames samples; contents are not kept.
void grow(float **buf, size_t frames)
{
	bfree(*buf);
	*buf = static_cast<float *>(bzalloc(frames * sizeof(float)));
}

void grow_set(float **bufs, size_t *len, size_t frames)
{
	if (*len >= frames)
		return;
	for (size_t c = 0; c < MAX_AV_PLANES; c++)
		grow(&bufs[c], frames);
	*len = frames;
}

} // namespace

float db_to_mul(float db)
{
	return isfinite(db) ? powf(10.0f, db / 20.0f) : 0.0f;
}

float mul_to_db(float mul)
{
	return mul == 0.0f ? -INFINITY : 20.0f * log10f(mul);
}

void gain_process(kiv_audio_data *block, size_t channels, float mul)
{
	for (size_t c = 0; c < channels && c < MAX_AV_PLANES; c++) {
		float *x = plane(block, c);
		if (!x)
			continue;
		for (uint32_t i = 0; i < block->frames; i++)
			x[i] *= mul;
	}
}

void polarity_invert(kiv_audio_data *block)
{
	for (size_t c = 0; c < MAX_AV_PLANES; c++) {
		float *x = plane(block, c);
		if (!x)
			break;
		for (uint32_t i = 0; i < block->frames; i++)
			x[i] = -x[i];
	}
}

/* ------------------------------------------------------------------------- */
/* Equaliser */

void eq_init(eq_state *eq, uint32_t sample_rate, size_t channels)
{
	memset(eq, 0, sizeof(*eq));
	eq->channels = channels < MAX_AV_PLANES ? channels : MAX_AV_PLANES;
	const float rate = (float)sample_rate;
	eq->lf = 2.0f * sinf(2513.2742f / rate);
	eq->hf = 2.0f * sinf(15707.964f / rate);
	eq->lg = eq->mg = eq->hg = 1.0f;
}

void eq_set_gains(eq_state *eq, float low_db, float mid_db, float high_db)
{
	eq->lg = db_to_mul(low_db);
	eq->mg = db_to_mul(mid_db);
	eq->hg = db_to_mul(high_db);
}

void eq_process(eq_state *eq, kiv_audio_data *block)
{
	// Keeps the one-pole stages out of the denormal range.
	const float v = 2.3283064e-10f;
	const float lf = eq->lf, hf = eq->hf;

	for (size_t c = 0; c < eq->channels; c++) {
		float *x = plane(block, c);
		if (!x)
			continue;
		eq_channel *s = &eq->ch[c];
		for (uint32_t i = 0; i < block->frames; i++) {
			const float in = x[i];
			s->f1p0 += lf * (in - s->f1p0) + v;
			s->f1p1 += lf * (s->f1p0 - s->f1p1);
			s->f1p2 += lf * (s->f1p1 - s->f1p2);
			s->f1p3 += lf * (s->f1p2 - s->f1p3);
			const float l = s->f1p3;

			s->f2p0 += hf * (in - s->f2p0) + v;
			s->f2p1 += hf * (s->f2p0 - s->f2p1);
			s->f2p2 += hf * (s->f2p1 - s->f2p2);
			s->f2p3 += hf * (s->f2p2 - s->f2p3);
			const float h = s->sdm3 - s->f2p3;

			const float m = s->sdm3 - (h + l);
			s->sdm3 = s->sdm2;
			s->sdm2 = s->sdm1;
			s->sdm1 = in;

			x[i] = l * eq->lg + m * eq->mg + h * eq->hg;
		}
	}
}

/* ------------------------------------------------------------------------- */
/* Compressor and limiter */

float gain_coefficient(uint32_t sample_rate, float ms)
{
	const float t = ms / 1000.0f;
	return expf(-1.0f / ((float)sample_rate * t));
}

bool compressor_init(compressor_dsp *c)
{
	memset(c, 0, sizeof(*c));
	return pthread_mutex_init(&c->sidechain_update_mutex, nullptr) == 0;
}

void compressor_free(compressor_dsp *c)
{
	for (size_t i = 0; i < MAX_AV_PLANES; i++) {
		deque_free(&c->sidechain_data[i]);
		bfree(c->sidechain_buf[i]);
	}
	bfree(c->envelope_buf);
	pthread_mutex_destroy(&c->sidechain_update_mutex);
}

static void compressor_size_buffers(compressor_dsp *c, size_t frames)
{
	grow(&c->envelope_buf, frames);
	for (size_t i = 0; i < MAX_AV_PLANES; i++)
		grow(&c->sidechain_buf[i], frames);
	c->envelope_buf_len = frames;
}

void compressor_configure(compressor_dsp *c, uint32_t sample_rate, size_t channels, float ratio, float threshold,
			  float attack_ms, float release_ms, float output_gain_db)
{
	c->sample_rate = sample_rate;
	c->channels = channels < MAX_AV_PLANES ? channels : MAX_AV_PLANES;
	c->ratio = ratio;
	c->threshold = threshold;
	c->attack_gain = gain_coefficient(sample_rate, attack_ms);
	c->release_gain = gain_coefficient(sample_rate, release_ms);
	c->output_gain = db_to_mul(output_gain_db);
	c->slope = 1.0f - 1.0f / ratio;
	if (!c->envelope_buf_len && sample_rate >= 100)
		compressor_size_buffers(c, (size_t)sample_rate * 10 / 1000);
}

void limiter_configure(compressor_dsp *c, uint32_t sample_rate, size_t channels, float threshold, float release_ms)
{
	compressor_configure(c, sample_rate, channels, INFINITY, threshold, 0.001f, release_ms, 0.0f);
	c->slope = 1.0f;
}

void compressor_sidechain_push(compressor_dsp *c, const audio_data *audio, bool muted)
{
	pthread_mutex_lock(&c->sidechain_update_mutex);
	if (audio->frames > c->max_sidechain_frames)
		c->max_sidechain_frames = audio->frames;
	const size_t expected = (size_t)c->max_sidechain_frames * sizeof(float);
	if (expected) {
		if (c->sidechain_data[0].size > 2 * expected) {
			for (size_t i = 0; i < c->channels; i++)
				if (c->sidechain_data[i].size >= expected)
					deque_pop_front(&c->sidechain_data[i], nullptr, expected);
		}
		const size_t bytes = (size_t)audio->frames * sizeof(float);
		for (size_t i = 0; i < c->channels; i++) {
			if (muted || !audio->data[i])
				deque_push_back_zero(&c->sidechain_data[i], bytes);
			else
				deque_push_back(&c->sidechain_data[i], audio->data[i], bytes);
		}
	}
	pthread_mutex_unlock(&c->sidechain_update_mutex);
}

// Takes one buffer's worth of sidechain audio, or silence when not enough has arrived.
static void compressor_sidechain_pull(compressor_dsp *c, uint32_t frames)
{
	pthread_mutex_lock(&c->sidechain_update_mutex);
	if (frames > c->max_sidechain_frames)
		c->max_sidechain_frames = frames;
	const size_t bytes = c->envelope_buf_len * sizeof(float);
	if (c->sidechain_data[0].size >= bytes) {
		for (size_t i = 0; i < c->channels; i++) {
			if (c->sidechain_data[i].size >= bytes)
				deque_pop_front(&c->sidechain_data[i], c->sidechain_buf[i], bytes);
			else
				memset(c->sidechain_buf[i], 0, bytes);
		}
	} else {
		for (size_t i = 0; i < c->channels; i++)
			memset(c->sidechain_buf[i], 0, bytes);
	}
	pthread_mutex_unlock(&c->sidechain_update_mutex);
}

kiv_audio_data *compressor_process(compressor_dsp *c, kiv_audio_data *block, bool use_sidechain)
{
	const uint32_t n = block->frames;
	if (!n)
		return block;

	if (c->envelope_buf_len < n)
		compressor_size_buffers(c, n);
	if (use_sidechain)
		compressor_sidechain_pull(c, n);

	memset(c->envelope_buf, 0, n * sizeof(float));
	for (size_t ch = 0; ch < c->channels; ch++) {
		const float *x = use_sidechain ? c->sidechain_buf[ch] : plane(block, ch);
		if (!x)
			continue;
		float env = c->envelope;
		for (uint32_t j = 0; j < n; j++) {
			const float in = fabsf(x[j]);
			env = (env - in) * (env < in ? c->attack_gain : c->release_gain) + in;
			if (env > c->envelope_buf[j])
				c->envelope_buf[j] = env;
		}
	}
	c->envelope = c->envelope_buf[n - 1];

	for (uint32_t j = 0; j < n; j++) {
		const float env_db = mul_to_db(c->envelope_buf[j]);
		// fminf: silence gives 0 x infinity at ratio 1, which must count as no change.
		const float gain_db = fminf(0.0f, c->slope * (c->threshold - env_db));
		const float gain = db_to_mul(gain_db) * c->output_gain;
		for (size_t ch = 0; ch < c->channels; ch++) {
			float *x = plane(block, ch);
			if (x)
				x[j] *= gain;
		}
	}
	return block;
}

/* ------------------------------------------------------------------------- */
/* Expander and upward compressor */

void expander_free(expander_dsp *e)
{
	for (size_t c = 0; c < MAX_AV_PLANES; c++) {
		bfree(e->envelope_buf[c]);
		bfree(e->runave_buf[c]);
		bfree(e->gain_db_buf[c]);
	}
	bfree(e->env_in);
	memset(e, 0, sizeof(*e));
}

static void expander_size_buffers(expander_dsp *e, size_t frames)
{
	grow_set(e->envelope_buf, &e->envelope_buf_len, frames);
	grow_set(e->runave_buf, &e->runave_buf_len, frames);
	grow_set(e->gain_db_buf, &e->gain_db_buf_len, frames);
	if (e->env_in_len < frames) {
		grow(&e->env_in, frames);
		e->env_in_len = frames;
	}
}

void expander_configure(expander_dsp *e, uint32_t sample_rate, size_t channels, float ratio, float threshold,
			float attack_ms, float release_ms, float output_gain_db, float knee)
{
	e->sample_rate = sample_rate;
	e->channels = channels < MAX_AV_PLANES ? channels : MAX_AV_PLANES;
	e->ratio = ratio;
	e->threshold = threshold;
	e->knee = e->is_upwcomp ? knee : 0.0f;
	e->attack_gain = expf(-1.0f / (attack_ms / 1000.0f * (float)sample_rate));
	e->release_gain = expf(-1.0f / (release_ms / 1000.0f * (float)sample_rate));
	e->output_gain = db_to_mul(output_gain_db);
	e->slope = 1.0f - ratio;
	if (sample_rate >= 100)
		expander_size_buffers(e, (size_t)sample_rate * 10 / 1000);
}

static void expander_detect(expander_dsp *e, kiv_audio_data *block)
{
	const uint32_t n = block->frames;
	const float rms_coef = exp2f(-100.0f / (float)e->sample_rate);

	for (size_t c = 0; c < MAX_AV_PLANES; c++) {
		memset(e->envelope_buf[c], 0, n * sizeof(float));
		memset(e->runave_buf[c], 0, n * sizeof(float));
	}
	memset(e->env_in, 0, n * sizeof(float));

	for (size_t c = 0; c < e->channels; c++) {
		const float *x = plane(block, c);
		if (!x)
			continue;
		float *runave = e->runave_buf[c];
		if (e->detector == EXPANDER_DETECTOR_RMS) {
			runave[0] = rms_coef * e->runave[c] + (1.0f - rms_coef) * x[0] * x[0];
			e->env_in[0] = sqrtf(fmaxf(runave[0], 0.0f));
			for (uint32_t j = 1; j < n; j++) {
				runave[j] = rms_coef * runave[j - 1] + (1.0f - rms_coef) * x[j] * x[j];
				e->env_in[j] = sqrtf(runave[j]);
			}
		} else {
			for (uint32_t j = 0; j < n; j++) {
				runave[j] = x[j] * x[j];
				e->env_in[j] = fabsf(x[j]);
			}
		}
		e->runave[c] = runave[n - 1];
		float *env = e->envelope_buf[c];
		for (uint32_t j = 0; j < n; j++)
			env[j] = fmaxf(env[j], e->env_in[j]);
		e->envelope[c] = env[n - 1];
	}
}

// The gain the upward compressor aims at for a level: a soft knee around the threshold,
// no boost for signals at or below -60 dB.
static float upward_target(const expander_dsp *e, float env_db)
{
	float diff = e->threshold - env_db;
	if (env_db <= (e->threshold - 60.0f) / 2.0f)
		diff = fmaxf(env_db + 60.0f, 0.0f);
	const float k = e->knee / 2.0f;
	float target = env_db <= e->threshold - k ? e->slope * diff : 0.0f;
	if (env_db > e->threshold - k && env_db < e->threshold + k)
		target = e->slope * (k + diff) * (k + diff) / (2.0f * e->knee);
	return target;
}

kiv_audio_data *expander_process(expander_dsp *e, kiv_audio_data *block)
{
	const uint32_t n = block->frames;
	if (!n)
		return block;

	expander_size_buffers(e, n);
	expander_detect(e, block);

	for (size_t c = 0; c < e->channels; c++) {
		float *x = plane(block, c);
		if (!x)
			continue;
		float *gain_db = e->gain_db_buf[c];
		memset(gain_db, 0, n * sizeof(float));
		for (uint32_t j = 0; j < n; j++) {
			const float env_db = mul_to_db(e->envelope_buf[c][j]);
			float prev = j > 0 ? gain_db[j - 1] : e->gain_db[c];
			float target;
			if (e->is_upwcomp) {
				prev = fmaxf(prev, 0.0f);
				target = upward_target(e, env_db);
			} else {
				const float diff = e->threshold - env_db;
				target = diff > 0.0f ? fmaxf(e->slope * diff, -60.0f) : 0.0f;
			}
			const float a = target > prev ? e->attack_gain : e->release_gain;
			const float g = target * (1.0f - a) + prev * a;
			gain_db[j] = g;
			const float mul = db_to_mul(e->is_upwcomp ? g : fminf(0.0f, g));
			x[j] *= mul * e->output_gain;
		}
		e->gain_db[c] = gain_db[n - 1];
	}
	return block;
}

/* ------------------------------------------------------------------------- */
/* Noise gate */

void noise_gate_configure(noise_gate_dsp *g, uint32_t sample_rate, size_t channels, float open_db, float close_db,
			  float attack_ms, float hold_ms, float release_ms)
{
	const float rate = (float)sample_rate;
	g->sample_rate_i = 1.0f / rate;
	g->channels = channels < MAX_AV_PLANES ? channels : MAX_AV_PLANES;
	g->open_threshold = db_to_mul(open_db);
	g->close_threshold = db_to_mul(close_db);
	g->attack_rate = 1.0f / (attack_ms / 1000.0f * rate);
	// The tracker falls from the open to the close threshold in 1/75 s. With the open
	// threshold at or below the close one that span is empty or negative, and a tracker
	// that never falls would hold the gate open for ever: it falls from the close threshold
	// to silence in the same time instead.
	const float span = g->open_threshold > g->close_threshold ? g->open_threshold - g->close_threshold
								    : g->close_threshold;
	g->decay_rate = span / (rate * 0.013333334f);
	g->release_rate = 1.0f / (release_ms / 1000.0f * rate);
	g->hold_time = hold_ms / 1000.0f;
	g->is_open = false;
	g->attenuation = 0.0f;
	g->level = 0.0f;
	g->held_time = 0.0f;
}

kiv_audio_data *noise_gate_process(noise_gate_dsp *g, kiv_audio_data *block)
{
	for (uint32_t i = 0; i < block->frames; i++) {
		float cur = 0.0f;
		for (size_t c = 0; c < g->channels; c++) {
			const float *x = plane(block, c);
			if (x)
				cur = fmaxf(cur, fabsf(x[i]));
		}

		if (cur > g->open_threshold && !g->is_open)
			g->is_open = true;
		if (g->level < g->close_threshold && g->is_open) {
			g->held_time = 0.0f;
			g->is_open = false;
		}
		g->level = fmaxf(g->level, cur) - g->decay_rate;

		if (g->is_open) {
			g->attenuation = fminf(1.0f, g->attenuation + g->attack_rate);
		} else {
			g->held_time += g->sample_rate_i;
			if (g->held_time > g->hold_time)
				g->attenuation = fmaxf(0.0f, g->attenuation - g->release_rate);
		}

		for (size_t c = 0; c < g->channels; c++) {
			float *x = plane(block, c);
			if (x)
				x[i] *= g->attenuation;
		}
	}
	return block;
}
