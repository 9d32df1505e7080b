#pragma once
// The arithmetic of faders and volume meters: dB and multiplier conversions, the fader
// curves between dB and a 0..1 deflection, and per-block peak and magnitude measurement.
// Internal to the core library; all arithmetic is 32-bit float.

#include <stddef.h>

/* 10^(dB / 20); 0 for an infinite or NaN dB value. */
float volume_db_to_mul(float db);
/* 20 log10(mul); -inf for 0. */
float volume_mul_to_db(float mul);

/* Fader types: 0 cubic, 1 IEC 60-268-18, 2 logarithmic. */
float fader_cubic_db_to_def(float db);
float fader_cubic_def_to_db(float def);
float fader_iec_db_to_def(float db);
float fader_iec_def_to_db(float def);
float fader_log_db_to_def(float db);
float fader_log_def_to_db(float def);

/* Peak of a block after the four samples of the previous block (prev, updated to the
 * block's last four). Sample peak looks at complete groups of four only; true peak also
 * interpolates four points between neighbouring samples. */
float volume_sample_peak(float prev[4], const float *samples, size_t frames);
float volume_true_peak(float prev[4], const float *samples, size_t frames);
/* Root mean square of the block. */
float volume_magnitude(const float *samples, size_t frames);
