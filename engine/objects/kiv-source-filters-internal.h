#pragma once
// What the rest of the core calls in the filter chain and the audio path of a source.

#include "objects/kiv-source.h"

KIV_C_BEGIN

/* Takes filter out of source's chain without dropping the chain's reference (the caller
 * owns it, as when an attached filter is being destroyed); false when it was not attached. */
extern bool kiv_source_filter_detach(kiv_source_t *source, kiv_source_t *filter);

/* At destruction: takes a filter out of its parent's chain (its reference is the one
 * being destroyed) and detaches every filter of the source, dropping the chain's references. */
extern void kiv_source_filters_teardown(kiv_source_t *source);

/* Pushes a strong reference to each of the chain's filters onto out (a darray of filter
 * pointers), index 0 first, skipping any being destroyed; the caller releases them. */
extern void kiv_source_collect_filters(kiv_source_t *source, struct darray *out);

/* Frees what the audio path allocated for the source (working planes, monitor copy planes,
 * input queues, resampler); called once by the source's final stage. */
extern void kiv_source_audio_free(kiv_source_t *source);

KIV_C_END
