#pragma once
// The engine's mixing callback on its audio output: every tick of 1024 frames it renders the
// sources, keeps them on one timeline with audio buffering, mixes the root sources, consumes
// what was mixed and runs the queued audio tasks. Internal to the core library.

#include "media/audio-io.h"

KIV_C_BEGIN

/* The audio output's mixing callback (audio thread only); param is unused. */
bool kiv_audio_tick(void *param, uint64_t start_ts, uint64_t end_ts, uint64_t *out_ts, uint32_t active_mixes,
		    struct audio_output_data *mixes);

KIV_C_END
