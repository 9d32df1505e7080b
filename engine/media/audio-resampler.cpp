// Audio conversion over libswresample.

#include "media/audio-resampler.h"

#include <limits.h>

#include "foundation/base.h"
#include "foundation/bmem.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

struct audio_resampler {
	SwrContext *context;
	uint32_t input_freq;
	enum AVSampleFormat input_format;

	uint8_t *output_buffer[MAX_AV_PLANES];
	enum AVSampleFormat output_format;
	int output_size;
	uint32_t output_ch;
	uint32_t output_freq;
	uint32_t output_planes;

	AVChannelLayout input_layout;
	AVChannelLayout output_layout;

	bool adjustable;
	int compensation_delta; /* output frames added per second of output */
};

namespace {

enum AVSampleFormat convert_audio_format(enum audio_format format)
{
	switch (format) {
	case AUDIO_FORMAT_U8BIT:
		return AV_SAMPLE_FMT_U8;
	case AUDIO_FORMAT_16BIT:
		return AV_SAMPLE_FMT_S16;
	case AUDIO_FORMAT_32BIT:
		return AV_SAMPLE_FMT_S32;
	case AUDIO_FORMAT_FLOAT:
		return AV_SAMPLE_FMT_FLT;
	case AUDIO_FORMAT_U8BIT_PLANAR:
		return AV_SAMPLE_FMT_U8P;
	case AUDIO_FORMAT_16BIT_PLANAR:
		return AV_SAMPLE_FMT_S16P;
	case AUDIO_FORMAT_32BIT_PLANAR:
		return AV_SAMPLE_FMT_S32P;
	case AUDIO_FORMAT_FLOAT_PLANAR:
		return AV_SAMPLE_FMT_FLTP;
	default:
		return AV_SAMPLE_FMT_S16;
	}
}

void convert_speaker_layout(AVChannelLayout *layout, enum kiv_speaker_layout speakers)
{
	// The default five-channel layout has no low-frequency channel; 4.1 needs one.
	if (speakers == SPEAKERS_4POINT1) {
		av_channel_layout_from_mask(layout, AV_CH_FRONT_LEFT | AV_CH_FRONT_RIGHT | AV_CH_FRONT_CENTER |
							    AV_CH_LOW_FREQUENCY | AV_CH_BACK_CENTER);
		return;
	}
	av_channel_layout_default(layout, (int)get_audio_channels(speakers));
}

// Mono reaches every speaker at full level (no pan law), the low-frequency channel only
// in 5.1, where it is counted among the main speakers.
constexpr double mono_upmix[MAX_AUDIO_CHANNELS + 1][MAX_AUDIO_CHANNELS] = {
	{},
	{},
	{1, 1},
	{1, 1, 0},
	{1, 1, 1, 1},
	{1, 1, 1, 0, 1},
	{1, 1, 1, 1, 1, 1},
	{1, 1, 1, 0, 1, 1, 1},
	{1, 1, 1, 0, 1, 1, 1, 1},
};

bool is_mono_layout(const AVChannelLayout *layout)
{
	AVChannelLayout mono;
	av_channel_layout_from_mask(&mono, AV_CH_LAYOUT_MONO);
	return av_channel_layout_compare(layout, &mono) == 0;
}

} // namespace

namespace {

audio_resampler_t *create_resampler(const struct audio_resample_format *dst, const struct audio_resample_format *src,
				    bool adjustable)
{
	if (!kiv_ptr_valid(dst, "audio_resampler_create") || !kiv_ptr_valid(src, "audio_resampler_create"))
		return nullptr;

	audio_resampler_t *rs = (audio_resampler_t *)bzalloc(sizeof(*rs));
	rs->input_freq = src->samples_per_sec;
	rs->input_format = convert_audio_format(src->format);
	rs->output_freq = dst->samples_per_sec;
	rs->output_format = convert_audio_format(dst->format);
	rs->output_ch = get_audio_channels(dst->speakers);
	rs->output_planes = av_sample_fmt_is_planar(rs->output_format) ? rs->output_ch : 1;
	convert_speaker_layout(&rs->input_layout, src->speakers);
	convert_speaker_layout(&rs->output_layout, dst->speakers);

	int err = swr_alloc_set_opts2(&rs->context, &rs->output_layout, rs->output_format, (int)rs->output_freq,
				      &rs->input_layout, rs->input_format, (int)rs->input_freq, 0, nullptr);
	if (err < 0 || !rs->context) {
		blog(LOG_ERROR, "swr_alloc_set_opts failed");
		audio_resampler_destroy(rs);
		return nullptr;
	}

	if (is_mono_layout(&rs->input_layout) && rs->output_ch > 1) {
		if (swr_set_matrix(rs->context, mono_upmix[rs->output_ch], 1) < 0)
			blog(LOG_DEBUG, "swr_set_matrix failed for mono upmix\n");
	}

	// Without the filter running from the start, the first compensation would start it then,
	// with a fresh history: a click in the output.
	rs->adjustable = adjustable;
	if (adjustable && av_opt_set_int(rs->context, "flags", SWR_FLAG_RESAMPLE, 0) < 0) {
		blog(LOG_ERROR, "swr: could not make the resampler adjustable");
		audio_resampler_destroy(rs);
		return nullptr;
	}

	err = swr_init(rs->context);
	if (err != 0) {
		blog(LOG_ERROR, "avresample_open failed: error code %d", err);
		audio_resampler_destroy(rs);
		return nullptr;
	}

	return rs;
}

} // namespace

audio_resampler_t *audio_resampler_create(const struct audio_resample_format *dst,
					  const struct audio_resample_format *src)
{
	return create_resampler(dst, src, false);
}

audio_resampler_t *audio_resampler_create_adjustable(const struct audio_resample_format *dst,
						     const struct audio_resample_format *src)
{
	return create_resampler(dst, src, true);
}

bool audio_resampler_set_compensation(audio_resampler_t *rs, double correction)
{
	if (!kiv_ptr_valid(rs, "audio_resampler_set_compensation") || !rs->adjustable)
		return false;
	// The correction spread over a second of output: resolution of one frame per second.
	const double frames = correction * rs->output_freq;
	if (!(frames > -(double)rs->output_freq / 2 && frames < (double)rs->output_freq / 2))
		return false;
	const int delta = (int)(frames < 0 ? frames - 0.5 : frames + 0.5);
	if (swr_set_compensation(rs->context, delta, (int)rs->output_freq) < 0)
		return false;
	rs->compensation_delta = delta;
	return true;
}

void audio_resampler_destroy(audio_resampler_t *rs)
{
	if (!rs)
		return;
	swr_free(&rs->context);
	av_freep(&rs->output_buffer[0]);
	av_channel_layout_uninit(&rs->input_layout);
	av_channel_layout_uninit(&rs->output_layout);
	bfree(rs);
}

bool audio_resampler_resample(audio_resampler_t *rs, uint8_t *output[], uint32_t *out_frames, uint64_t *delay_ns,
			      const uint8_t *const input[], uint32_t in_frames)
{
	if (!kiv_ptr_valid(rs, "audio_resampler_resample") || !kiv_ptr_valid(output, "audio_resampler_resample") ||
	    !kiv_ptr_valid(out_frames, "audio_resampler_resample") ||
	    !kiv_ptr_valid(delay_ns, "audio_resampler_resample"))
		return false;
	if (in_frames > 0 && !kiv_ptr_valid(input, "audio_resampler_resample"))
		return false;
	if (in_frames > INT_MAX)
		return false;

	SwrContext *context = rs->context;
	const int64_t pending = swr_get_delay(context, rs->input_freq);
	int64_t estimated = av_rescale_rnd(pending + (int64_t)in_frames, rs->output_freq, rs->input_freq, AV_ROUND_UP);
	// A compensation adds up to its share of frames, and the filter rounds.
	if (rs->adjustable)
		estimated += av_rescale_rnd(estimated, rs->compensation_delta < 0 ? -rs->compensation_delta
										     : rs->compensation_delta,
					    rs->output_freq, AV_ROUND_UP) + 16;
	// Before the filter has filled, the pending count can be negative; no delay then.
	const int64_t delay = swr_get_delay(context, 1000000000);
	*delay_ns = delay > 0 ? (uint64_t)delay : 0;

	if (estimated > INT_MAX) {
		blog(LOG_ERROR, "audio_resampler_resample: block of %u frames is too large", in_frames);
		return false;
	}

	if (estimated > rs->output_size) {
		av_freep(&rs->output_buffer[0]);
		rs->output_size = 0;
		// A failed allocation leaves no buffer to convert into: the block is dropped and the
		// next call tries again.
		if (av_samples_alloc(rs->output_buffer, nullptr, (int)rs->output_ch, (int)estimated, rs->output_format,
				     0) < 0) {
			blog(LOG_ERROR, "audio_resampler_resample: could not allocate %lld output frames",
			     (long long)estimated);
			for (uint8_t *&plane : rs->output_buffer)
				plane = nullptr;
			return false;
		}
		rs->output_size = (int)estimated;
	}

	// The converter ends a compensation after the distance it was given (a second of
	// output); renewed on every block, it holds until changed.
	if (rs->compensation_delta && swr_set_compensation(context, rs->compensation_delta, (int)rs->output_freq) < 0)
		rs->compensation_delta = 0;

	const int converted = swr_convert(context, rs->output_buffer, rs->output_size, (const uint8_t **)input,
					  (int)in_frames);
	if (converted < 0) {
		blog(LOG_ERROR, "swr_convert failed: %d", converted);
		return false;
	}

	for (uint32_t i = 0; i < rs->output_planes; i++)
		output[i] = rs->output_buffer[i];
	*out_frames = (uint32_t)converted;
	return true;
}
