#pragma once
// What the plug-in's video filters share when they draw: loading their effect files, the
// colour space of their target, the three forms of the filter pass and premultiplied
// blending, and the information entry their forms begin with.

#include "graphics/color-space.h"
#include "graphics/effect.h"
#include "objects/kiv.h"
#include "video-pass.h"

/* The effect file name of the plug-in's data folder compiled in the graphics context;
 * null (and a warning naming the file) when it is missing or does not compile. */
gs_effect_t *plugin_load_effect(const char *file);
/* Destroys an effect in the graphics context (null: nothing). */
void plugin_destroy_effect(gs_effect_t *effect);

/* The colour space the filter's target draws in, for the preferred spaces [0, 1, 2]. */
enum gs_color_space filter_target_space(kiv_source_t *filter);

/* The plain pass's begin: 8-bit RGBA, direct rendering allowed. */
bool filter_pass_begin_plain(kiv_source_t *filter);
/* The SDR-only pass's begin: in the extended HDR space the target is drawn unchanged and
 * false comes back; otherwise the pass begins in the target's space. */
bool filter_pass_begin_sdr_only(kiv_source_t *filter);
/* The converting pass's begin in the target's space (direct rendering not allowed); on
 * success tech holds the technique (prefix and suffix) and multiplier for the current
 * render target's space. */
bool filter_pass_begin_converting(kiv_source_t *filter, const char *prefix, struct video_pass_technique *tech);
/* Ends a pass with premultiplied-alpha blending; a null technique draws "Draw". */
void filter_pass_end_premultiplied(kiv_source_t *filter, gs_effect_t *effect, uint32_t cx, uint32_t cy,
				   const char *technique);

/* The colour space an SDR-only filter reports: its target's for [0, 1, 2]. */
enum gs_color_space filter_sdr_only_space(kiv_source_t *filter);
/* The colour space a converting filter reports for the caller's preferred spaces. */
enum gs_color_space filter_converting_space(kiv_source_t *filter, size_t count,
					    const enum gs_color_space *preferred);

/* The form's first entry on SDR-only filters: a text saying they work in SDR only. */
void filter_add_sdr_only_info(kiv_properties_t *props);
