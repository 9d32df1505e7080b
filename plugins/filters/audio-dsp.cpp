// Signal processing of the audio filters. Everything runs in single precision, in place on
// the block the engine hands in.

#include "audio-dsp.h"

#include <math.h>
#include <string.h>

#include <type_traits>

#include <xmmintrin.h>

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

// Decibel conversions of whole runs of samples, four at a time. The C library's powf and
// log10f cost tens of nanoseconds a call on Windows, which made them most of the dynamics
// filters' work; these agree with them to a few parts in ten million over the whole float
// range (denormals, zero, infinities and NaN included), far inside 0.001 dB.

typedef float f4 __attribute__((vector_size(16)));
typedef int32_t i4 __attribute__((vector_size(16)));

constexpr float db_per_log2 = 6.0205999132796239f; // 20 log10(2)
constexpr float log2_per_db = 0.16609640474436813f; // log2(10) / 20

inline f4 splat(float v)
{
	return f4{v, v, v, v};
}

inline i4 splat_i(int32_t v)
{
	return i4{v, v, v, v};
}

inline f4 select(i4 mask, f4 a, f4 b)
{
	return (f4)((mask & (i4)a) | (~mask & (i4)b));
}

// log2(x): x = 2^e * m with m in [sqrt(1/2), sqrt(2)), ln(m) = 2 atanh((m - 1) / (m + 1)).
// Normal: the caller knows every x is a normal positive number, which skips the handling
// of the others (the result is the same).
template<bool Normal = false> inline f4 log2_f4(f4 x)
{
	const i4 denormal = Normal ? splat_i(0) : x < splat(1.17549435e-38f);
	const f4 scaled = Normal ? x : select(denormal, x * splat(8388608.0f), x);
	const i4 bits = (i4)scaled;
	i4 e = ((bits >> 23) & splat_i(0xFF)) - splat_i(127);
	if (!Normal)
		e -= denormal & splat_i(23);
	f4 m = (f4)((bits & splat_i(0x7FFFFF)) | splat_i(0x3F800000));
	const i4 high = m > splat(1.41421356f);
	m = select(high, m * splat(0.5f), m);
	e -= high; // the mask is -1 where set
	const f4 s = (m - splat(1.0f)) / (m + splat(1.0f));
	const f4 s2 = s * s;
	f4 series = splat(1.0f / 9) * s2 + splat(1.0f / 7);
	series = series * s2 + splat(1.0f / 5);
	series = series * s2 + splat(1.0f / 3);
	series = series * s2 + splat(1.0f);
	f4 r = __builtin_convertvector(e, f4) + s * series * splat(2.8853900817779268f); // 2 / ln 2
	if (Normal)
		return r;

	r = select(x == splat(0.0f), splat(-INFINITY), r);
	r = select(x == splat(INFINITY), splat(INFINITY), r);
	// Negative and NaN inputs give NaN, as log10f does.
	return select(x >= splat(0.0f), r, splat(NAN));
}

// 2^y for finite y, underflowing through the denormals to 0 and overflowing to infinity
// as powf does; non-finite y gives 0, the decibel law's rule for them. Moderate: the
// caller knows every y lies within [-100, 100], where 2^k is one normal factor and the
// bounds below change nothing (the result is the same).
template<bool Moderate = false> inline f4 exp2_f4(f4 y)
{
	const i4 finite = Moderate ? splat_i(-1) : (y == y) & (y < splat(INFINITY)) & (y > splat(-INFINITY));
	f4 c = Moderate ? y : select(finite, y, splat(0.0f));
	// Beyond these bounds the result is 0 or infinity anyway; within them each factor of
	// 2^k below keeps a normal exponent.
	if (!Moderate) {
		c = select(c < splat(-252.0f), splat(-252.0f), c);
		c = select(c > splat(254.0f), splat(254.0f), c);
	}
	const f4 k = (c + splat(12582912.0f)) - splat(12582912.0f); // round to nearest
	const f4 t = (c - k) * splat(0.69314718055994531f);
	// e^t to the t^7 term: |t| <= ln 2 / 2 keeps the remainder near 1e-8.
	f4 p = splat(1.0f / 5040) * t + splat(1.0f / 720);
	p = p * t + splat(1.0f / 120);
	p = p * t + splat(1.0f / 24);
	p = p * t + splat(1.0f / 6);
	p = p * t + splat(1.0f / 2);
	p = p * t + splat(1.0f);
	p = p * t + splat(1.0f);
	// 2^k in two normal factors, so that results below 2^-126 become denormals.
	const i4 ki = __builtin_convertvector(k, i4);
	if (Moderate)
		return p * (f4)((ki + splat_i(127)) << 23);
	const i4 k1 = ki >> 1;
	const i4 k2 = ki - k1;
	const f4 r = p * (f4)((k1 + splat_i(127)) << 23) * (f4)((k2 + splat_i(127)) << 23);
	return select(finite, r, splat(0.0f));
}

inline f4 load4(const float *p)
{
	f4 v;
	memcpy(&v, p, sizeof(v));
	return v;
}

inline void store4(float *p, f4 v)
{
	memcpy(p, &v, sizeof(v));
}

// Calls step(v) on the values of in four at a time and stores what it returns in out
// (which may be in); the last partial group goes through a padded copy.
template<typename Step> void map4(const float *in, float *out, size_t n, Step &&step)
{
	size_t j = 0;
	for (; j + 4 <= n; j += 4)
		store4(out + j, step(load4(in + j)));
	if (j < n) {
		float pad[4] = {0.0f, 0.0f, 0.0f, 0.0f};
		memcpy(pad, in + j, (n - j) * sizeof(float));
		store4(pad, step(load4(pad)));
		memcpy(out + j, pad, (n - j) * sizeof(float));
	}
}

// x[j] *= step(in[j]) for the n frames, four at a time.
template<typename Step> void scale4(const float *in, float *x, size_t n, Step &&step)
{
	size_t j = 0;
	for (; j + 4 <= n; j += 4)
		store4(x + j, load4(x + j) * step(load4(in + j)));
	for (; j < n; j++) {
		float pad[4] = {in[j], 0.0f, 0.0f, 0.0f};
		store4(pad, step(load4(pad)));
		x[j] *= pad[0];
	}
}

template<bool Normal = false> inline f4 mul_to_db_f4(f4 mul)
{
	return log2_f4<Normal>(mul) * splat(db_per_log2);
}

template<bool Moderate = false> inline f4 db_to_mul_f4(f4 db)
{
	return exp2_f4<Moderate>(db * splat(log2_per_db));
}

inline f4 sqrt_f4(f4 v)
{
	return (f4)_mm_sqrt_ps((__m128)v);
}

// fmaxf(v, 0): NaN gives 0.
inline f4 max_zero(f4 v)
{
	return select(v > splat(0.0f), v, splat(0.0f));
}

// fminf(0, v): NaN gives 0.
inline f4 min_zero(f4 v)
{
	return select(v < splat(0.0f), v, splat(0.0f));
}

// The per-lane loops below must become straight code, or the lanes' running values go
// through memory on every frame.
#define UNROLL_LANES _Pragma("GCC unroll 2")

// fmaxf(v, 0) (NaN gives 0), which the compiler does not inline.
inline float at_least_zero(float v)
{
	return v > 0.0f ? v : 0.0f;
}

// The filters' recursions (envelope followers, running means, gain ballistics) are serial
// within a channel. Running two channels in one loop lets their chains overlap; this calls
// run(lanes) with each pair of the listed channels and then with the last one alone.
template<typename Run> void in_pairs(const size_t *channels, size_t count, Run &&run)
{
	size_t i = 0;
	for (; i + 2 <= count; i += 2)
		run(std::integral_constant<size_t, 2>(), channels + i);
	if (i < count)
		run(std::integral_constant<size_t, 1>(), channels + i);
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
	bfree(c->gain_buf);
	pthread_mutex_destroy(&c->sidechain_update_mutex);
}

static void compressor_size_buffers(compressor_dsp *c, size_t frames)
{
	grow(&c->envelope_buf, frames);
	grow(&c->gain_buf, frames);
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

	// Released below -600 dB the envelope gives unity gain as silence does. Flushed to
	// silence between blocks, it cannot decay into the denormal range and stick at the
	// smallest denormal, where every step of the follower costs a hundred cycles.
	if (fabsf(c->envelope) < 1e-30f)
		c->envelope = 0.0f;
	float *envelope = c->envelope_buf;
	const float attack = c->attack_gain, release = c->release_gain, start = c->envelope;
	size_t active[MAX_AV_PLANES];
	size_t count = 0;
	for (size_t ch = 0; ch < c->channels; ch++)
		if (use_sidechain ? c->sidechain_buf[ch] : plane(block, ch))
			active[count++] = ch;

	// Every channel follows its peak from the same carried value; the frame's envelope is
	// the largest of them, taken in channel order.
	memset(envelope, 0, n * sizeof(float));
	in_pairs(active, count, [&](auto lanes, const size_t *chs) {
		constexpr size_t L = decltype(lanes)::value;
		const float *x[L];
		float env[L];
		UNROLL_LANES
		for (size_t l = 0; l < L; l++) {
			x[l] = use_sidechain ? c->sidechain_buf[chs[l]] : plane(block, chs[l]);
			env[l] = start;
		}
		for (uint32_t j = 0; j < n; j++) {
			float peak = envelope[j];
			UNROLL_LANES
			for (size_t l = 0; l < L; l++) {
				const float in = fabsf(x[l][j]);
				env[l] = (env[l] - in) * (env[l] < in ? attack : release) + in;
				if (env[l] > peak)
					peak = env[l];
			}
			envelope[j] = peak;
		}
	});
	c->envelope = envelope[n - 1];

	// The gain computer, the same law as db_to_mul(fminf(0, slope * (threshold -
	// mul_to_db(envelope)))) frame by frame. fminf: silence gives 0 x infinity at ratio 1,
	// which must count as no change.
	const f4 slope = splat(c->slope), threshold = splat(c->threshold), output_gain = splat(c->output_gain);
	map4(c->envelope_buf, c->gain_buf, n, [&](f4 env) {
		return db_to_mul_f4(min_zero(slope * (threshold - mul_to_db_f4(env)))) * output_gain;
	});
	for (size_t ch = 0; ch < c->channels; ch++) {
		float *x = plane(block, ch);
		if (!x)
			continue;
		for (uint32_t j = 0; j < n; j++)
			x[j] *= c->gain_buf[j];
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

// The gain in dB each frame aims at, from the detector's level in dB. Expander: the slope
// under the threshold, floored at -60 dB. Upward compressor: a soft knee around the
// threshold and no boost for signals at or below -60 dB.
struct expander_law {
	f4 threshold, slope, quiet, half_knee, two_knee;
	bool upward;

	explicit expander_law(const expander_dsp *e)
		: threshold(splat(e->threshold)),
		  slope(splat(e->slope)),
		  quiet(splat((e->threshold - 60.0f) / 2.0f)),
		  half_knee(splat(e->knee / 2.0f)),
		  two_knee(splat(2.0f * e->knee)),
		  upward(e->is_upwcomp)
	{
	}

	f4 target(f4 env_db) const
	{
		if (!upward) {
			const f4 diff = threshold - env_db;
			const f4 t = slope * diff;
			// fmaxf(t, -60): NaN gives -60.
			return select(diff > splat(0.0f), select(t > splat(-60.0f), t, splat(-60.0f)), splat(0.0f));
		}
		const f4 k = half_knee;
		const f4 lifted = env_db + splat(60.0f);
		const f4 diff = select(env_db <= quiet, select(lifted > splat(0.0f), lifted, splat(0.0f)),
				       threshold - env_db);
		const f4 t = select(env_db <= threshold - k, slope * diff, splat(0.0f));
		const i4 in_knee = (env_db > threshold - k) & (env_db < threshold + k);
		return select(in_knee, slope * (k + diff) * (k + diff) / two_knee, t);
	}

	// The applied multiplier of a smoothed gain: the expander never raises the level.
	// Moderate: every gain lies within [-600, 600] dB.
	template<bool Moderate> f4 multiplier(f4 gain_db) const
	{
		return db_to_mul_f4<Moderate>(upward ? gain_db : min_zero(gain_db));
	}
};

// True when every one of the n values lies within [lo, hi] (so none is NaN).
inline bool all_within(const float *v, size_t n, float lo, float hi)
{
	i4 ok = splat_i(-1);
	size_t j = 0;
	for (; j + 4 <= n; j += 4) {
		const f4 x = load4(v + j);
		ok &= (x >= splat(lo)) & (x <= splat(hi));
	}
	bool all = (ok[0] & ok[1] & ok[2] & ok[3]) != 0;
	for (; j < n; j++)
		all &= v[j] >= lo && v[j] <= hi;
	return all;
}

// The gain ballistics of L channels, in place over their target gains: each frame's gain
// moves from the last one towards the frame's target by the attack coefficient when the
// target lies above, by the release one otherwise. The channels share one vector, and both
// moves are worked out before the comparison picks one, so that a frame's chain is one
// multiply, one add and a select (each move rounds exactly as a single one would).
// FloorEach floors the last gain at 0 dB before every frame.
template<size_t L, bool FloorEach> void follow_targets(float *const *gain_db, float *g, uint32_t n, float attack,
						       float release)
{
	static_assert(L >= 1 && L <= 4, "one vector of channels");
	const f4 att = splat(attack), att_rest = splat(1.0f - attack);
	const f4 rel = splat(release), rel_rest = splat(1.0f - release);
	f4 gain = splat(0.0f);
	UNROLL_LANES
	for (size_t l = 0; l < L; l++)
		gain[l] = g[l];
	for (uint32_t j = 0; j < n; j++) {
		f4 target = splat(0.0f);
		UNROLL_LANES
		for (size_t l = 0; l < L; l++)
			target[l] = gain_db[l][j];
		const f4 prev = FloorEach ? max_zero(gain) : gain;
		const f4 up = target * att_rest + prev * att;
		const f4 down = target * rel_rest + prev * rel;
		gain = select(target > prev, up, down);
		UNROLL_LANES
		for (size_t l = 0; l < L; l++)
			gain_db[l][j] = gain[l];
	}
	UNROLL_LANES
	for (size_t l = 0; l < L; l++)
		g[l] = gain[l];
}

// Runs L channels through the expander, each step over the whole block before the next:
// detector, level in dB and target (four frames at a time), ballistics, gain (four at a
// time). The two serial recursions run the L channels side by side, so that their chains
// overlap.
template<size_t L> void expander_run(expander_dsp *e, kiv_audio_data *block, const size_t *chs)
{
	const uint32_t n = block->frames;
	const expander_law law(e);
	float *x[L], *runave[L], *env[L], *gain_db[L];
	UNROLL_LANES
	for (size_t l = 0; l < L; l++) {
		x[l] = plane(block, chs[l]);
		runave[l] = e->runave_buf[chs[l]];
		env[l] = e->envelope_buf[chs[l]];
		gain_db[l] = e->gain_db_buf[chs[l]];
	}

	if (e->detector == EXPANDER_DETECTOR_RMS) {
		const float rms_coef = exp2f(-100.0f / (float)e->sample_rate);
		const float in_coef = 1.0f - rms_coef;
		float r[L];
		UNROLL_LANES
		for (size_t l = 0; l < L; l++)
			r[l] = e->runave[chs[l]];
		for (uint32_t j = 0; j < n; j++) {
			UNROLL_LANES
			for (size_t l = 0; l < L; l++) {
				r[l] = rms_coef * r[l] + in_coef * x[l][j] * x[l][j];
				runave[l][j] = r[l];
			}
		}
		// The square roots outside the running mean's chain, four at a time. Also
		// fmaxf(0, sqrtf(fmaxf(r, 0))): negative and NaN give 0.
		UNROLL_LANES
		for (size_t l = 0; l < L; l++)
			map4(runave[l], env[l], n, [](f4 r4) { return max_zero(sqrt_f4(r4)); });
	} else {
		UNROLL_LANES
		for (size_t l = 0; l < L; l++) {
			for (uint32_t j = 0; j < n; j++) {
				runave[l][j] = x[l][j] * x[l][j];
				env[l][j] = fabsf(x[l][j]);
			}
		}
	}

	// Each frame's target gain, then the ballistics over it in place.
	float g[L];
	UNROLL_LANES
	for (size_t l = 0; l < L; l++) {
		e->runave[chs[l]] = runave[l][n - 1];
		e->envelope[chs[l]] = env[l][n - 1];
		// Levels that are all normal numbers (no silence, no overflow) skip the rest of
		// the logarithm's cases.
		if (all_within(env[l], n, 1.17549435e-38f, 3.40282347e+38f))
			map4(env[l], gain_db[l], n, [&](f4 level) { return law.target(mul_to_db_f4<true>(level)); });
		else
			map4(env[l], gain_db[l], n, [&](f4 level) { return law.target(mul_to_db_f4(level)); });
		// A gain released to within 1e-30 dB of 0 dB is unity; flushed between blocks, it
		// cannot decay into the denormal range and stick at the smallest denormal, where
		// every step costs a hundred cycles.
		g[l] = fabsf(e->gain_db[chs[l]]) < 1e-30f ? 0.0f : e->gain_db[chs[l]];
	}
	// The upward compressor never lets the gain below 0 dB. With every target at or above
	// 0 dB and both coefficients within [0, 1], each step mixes two values that are not
	// negative, so flooring the gain once before the block is the same as on every frame.
	bool floor_each_frame = false;
	if (law.upward) {
		const float a = e->attack_gain, r = e->release_gain;
		floor_each_frame = !(a >= 0.0f && a <= 1.0f && r >= 0.0f && r <= 1.0f);
		UNROLL_LANES
		for (size_t l = 0; l < L; l++) {
			g[l] = at_least_zero(g[l]);
			floor_each_frame |= !all_within(gain_db[l], n, 0.0f, INFINITY);
		}
	}
	if (floor_each_frame)
		follow_targets<L, true>(gain_db, g, n, e->attack_gain, e->release_gain);
	else
		follow_targets<L, false>(gain_db, g, n, e->attack_gain, e->release_gain);

	const f4 output_gain = splat(e->output_gain);
	UNROLL_LANES
	for (size_t l = 0; l < L; l++) {
		e->gain_db[chs[l]] = g[l];
		if (all_within(gain_db[l], n, -600.0f, 600.0f))
			scale4(gain_db[l], x[l], n, [&](f4 gain) { return law.multiplier<true>(gain) * output_gain; });
		else
			scale4(gain_db[l], x[l], n, [&](f4 gain) { return law.multiplier<false>(gain) * output_gain; });
	}
}

kiv_audio_data *expander_process(expander_dsp *e, kiv_audio_data *block)
{
	const uint32_t n = block->frames;
	if (!n)
		return block;

	expander_size_buffers(e, n);
	size_t active[MAX_AV_PLANES];
	size_t count = 0;
	for (size_t c = 0; c < e->channels; c++)
		if (plane(block, c))
			active[count++] = c;
	in_pairs(active, count, [&](auto lanes, const size_t *chs) {
		expander_run<decltype(lanes)::value>(e, block, chs);
	});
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
