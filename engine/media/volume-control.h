#pragma once
// Faders and volume meters for user interfaces. A fader maps a source's volume between dB,
// a 0..1 deflection and a multiplier along one of three curves and follows the source's
// volume both ways; a meter reports every block's magnitude and peaks in dB.

#include "foundation/c-defs.h"

KIV_C_BEGIN

typedef struct kiv_source kiv_source_t;
typedef struct kiv_fader kiv_fader_t;
typedef struct kiv_volmeter kiv_volmeter_t;

enum kiv_fader_type {
	KIV_FADER_CUBIC = 0,
	KIV_FADER_IEC = 1, /* IEC 60-268-18 */
	KIV_FADER_LOG = 2,
};

enum kiv_peak_meter_type {
	SAMPLE_PEAK_METER = 0,
	TRUE_PEAK_METER = 1,
};

typedef void (*kiv_fader_changed_t)(void *param, float db);
typedef void (*kiv_volmeter_updated_t)(void *param, const float magnitude[8], const float peak[8],
				       const float input_peak[8]);

/* 10^(dB / 20), 0 for an infinite or NaN value. */
KIV_EXPORT float kiv_db_to_mul(float db);
/* 20 log10(mul), -inf for 0. */
KIV_EXPORT float kiv_mul_to_db(float mul);

/* A new fader, or null for an unknown type. */
KIV_EXPORT kiv_fader_t *kiv_fader_create(enum kiv_fader_type type);
KIV_EXPORT void kiv_fader_destroy(kiv_fader_t *fader);
/* False when the value was clamped (above 0 dB to 0, below the curve's minimum to -inf). */
KIV_EXPORT bool kiv_fader_set_db(kiv_fader_t *fader, float db);
KIV_EXPORT float kiv_fader_get_db(kiv_fader_t *fader);
KIV_EXPORT bool kiv_fader_set_deflection(kiv_fader_t *fader, float def);
KIV_EXPORT float kiv_fader_get_deflection(kiv_fader_t *fader);
KIV_EXPORT bool kiv_fader_set_mul(kiv_fader_t *fader, float mul);
KIV_EXPORT float kiv_fader_get_mul(kiv_fader_t *fader);
KIV_EXPORT bool kiv_fader_attach_source(kiv_fader_t *fader, kiv_source_t *source);
KIV_EXPORT void kiv_fader_detach_source(kiv_fader_t *fader);
/* Called with the new dB value when the source's volume changes elsewhere. */
KIV_EXPORT void kiv_fader_add_callback(kiv_fader_t *fader, kiv_fader_changed_t callback, void *param);
KIV_EXPORT void kiv_fader_remove_callback(kiv_fader_t *fader, kiv_fader_changed_t callback, void *param);
/* The fader type's dB-to-deflection function. */
KIV_EXPORT float (*kiv_fader_db_to_def(kiv_fader_t *fader))(float db);

KIV_EXPORT kiv_volmeter_t *kiv_volmeter_create(enum kiv_fader_type type);
KIV_EXPORT void kiv_volmeter_destroy(kiv_volmeter_t *volmeter);
KIV_EXPORT bool kiv_volmeter_attach_source(kiv_volmeter_t *volmeter, kiv_source_t *source);
KIV_EXPORT void kiv_volmeter_detach_source(kiv_volmeter_t *volmeter);
KIV_EXPORT void kiv_volmeter_set_peak_meter_type(kiv_volmeter_t *volmeter, enum kiv_peak_meter_type type);
/* The smaller of the source's and the engine's channel counts. */
KIV_EXPORT int kiv_volmeter_get_nr_channels(kiv_volmeter_t *volmeter);
KIV_EXPORT void kiv_volmeter_add_callback(kiv_volmeter_t *volmeter, kiv_volmeter_updated_t callback, void *param);
KIV_EXPORT void kiv_volmeter_remove_callback(kiv_volmeter_t *volmeter, kiv_volmeter_updated_t callback,
					     void *param);

KIV_C_END
