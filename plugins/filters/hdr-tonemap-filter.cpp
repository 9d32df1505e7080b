// hdr_tonemap_filter: tone-maps an HDR picture to SDR (Reinhard relative to a chosen SDR
// white, or maximum RGB between two peaks) or down to a lower HDR peak. SDR pictures pass
// unchanged.

#include "foundation/bmem.h"
#include "graphics/graphics.h"
#include "plugin-support.h"
#include "video-filter.h"
#include "video-math.h"

namespace {

// Settings are turned into numbers in the update callback and kept until rendering, where they are
// combined with the target's colour space and the current SDR white level into one pass: a
// technique name, a multiplier and two peak levels. The same settings also decide the colour space
// the filter reports, so the reported space and the drawn picture depend on the same transform.
// The effect is loaded once at creation, and an instance exists only if that load succeeded.
struct tonemap_state {
	kiv_source_t *source;
	gs_effect_t *effect;
	gs_eparam_t *param_multiplier;
	gs_eparam_t *param_input;
	gs_eparam_t *param_output;
	tonemap_settings settings;
};

const char *tonemap_name(void *)
{
	return plugin_text("HdrTonemapFilter");
}

void tonemap_update(void *data, kiv_data_t *settings)
{
	tonemap_settings &s = static_cast<tonemap_state *>(data)->settings;
	s.transform = (int)kiv_data_get_int(settings, "transform");
	const long long white = kiv_data_get_int(settings, "sdr_white_level_nits");
	// The white level is kept as its reciprocal, so 300 nits is stored as about 0.00333. Zero
	// would divide by zero and is stored as 0 instead.
	s.sdr_white_level_nits_i = white ? 1.0f / (float)white : 0.0f;
	// Both pairs of peaks are read whatever the transform, so switching the transform needs no
	// other setting to change.
	s.hdr_input_maximum_nits = (float)kiv_data_get_int(settings, "hdr_input_maximum_nits");
	s.hdr_output_maximum_nits = (float)kiv_data_get_int(settings, "hdr_output_maximum_nits");
	s.sdr_input_maximum_nits = (float)kiv_data_get_int(settings, "sdr_input_maximum_nits");
	s.sdr_output_maximum_nits = (float)kiv_data_get_int(settings, "sdr_output_maximum_nits");
}

void *tonemap_create(kiv_data_t *settings, kiv_source_t *source)
{
	tonemap_state *s = static_cast<tonemap_state *>(bzalloc(sizeof(tonemap_state)));
	s->source = source;
	s->effect = plugin_load_effect("hdr_tonemap_filter.effect");
	// Returning null here means the other callbacks can use the effect without checking it. The
	// instance block is freed first because no destroy call will get its address.
	if (!s->effect) {
		bfree(s);
		return nullptr;
	}
	s->param_multiplier = gs_effect_get_param_by_name(s->effect, "multiplier");
	s->param_input = gs_effect_get_param_by_name(s->effect, "input_maximum_nits");
	s->param_output = gs_effect_get_param_by_name(s->effect, "output_maximum_nits");
	// The parameters are looked up before the settings are requested; the zeroed instance holds
	// transform 0 and zero levels until tonemap_update fills them in.
	kiv_source_update(source, settings);
	return s;
}

void tonemap_destroy(void *data)
{
	tonemap_state *s = static_cast<tonemap_state *>(data);
	plugin_destroy_effect(s->effect);
	bfree(s);
}

void tonemap_render(void *data, gs_effect_t *)
{
	tonemap_state *s = static_cast<tonemap_state *>(data);
	const gs_color_space space = filter_target_space(s->source);
	// Only the two extended spaces can carry HDR values; for any other space the filter steps
	// aside before any pass is begun.
	if (space != GS_CSPACE_709_EXTENDED && space != GS_CSPACE_709_SCRGB) {
		kiv_source_skip_video_filter(s->source);
		return;
	}
	tonemap_pass pass;
	// Computed at every render, since the target's space and the SDR white level can change
	// without a settings update.
	tonemap_pass_compute(&s->settings, (int)space, kiv_get_video_sdr_white_level(), &pass);
	// Half-float storage keeps values above 1.0, which an 8-bit format would clip before the
	// shader could map them. When the begin call fails there is no pass to end, so the function
	// just returns.
	if (!kiv_source_process_filter_begin_with_color_space(s->source, GS_FMT_RGBA16F, space, KIV_NO_DIRECT_RENDERING))
		return;
	gs_effect_set_float(s->param_multiplier, pass.multiplier);
	gs_effect_set_float(s->param_input, pass.input_maximum_nits);
	gs_effect_set_float(s->param_output, pass.output_maximum_nits);
	filter_pass_end_premultiplied(s->source, s->effect, 0, 0, pass.technique);
}

gs_color_space tonemap_color_space_cb(void *data, size_t count, const gs_color_space *preferred)
{
	tonemap_state *s = static_cast<tonemap_state *>(data);
	int spaces[8];
	// The copy holds eight entries, so preferences beyond the eighth are not considered.
	const size_t n = count < 8 ? count : 8;
	for (size_t i = 0; i < n; i++)
		spaces[i] = (int)preferred[i];
	return (gs_color_space)tonemap_color_space(s->settings.transform, (int)filter_target_space(s->source), n,
						   spaces);
}

bool transform_modified(kiv_properties_t *props, kiv_property_t *, kiv_data_t *settings)
{
	const long long transform = kiv_data_get_int(settings, "transform");
	// Each transform shows only its own fields: 0 the white level, 1 the HDR peaks, 2 the SDR
	// peaks. Hidden values stay in the settings and come back unchanged when their transform is
	// chosen again.
	kiv_property_set_visible(kiv_properties_get(props, "sdr_white_level_nits"), transform == 0);
	kiv_property_set_visible(kiv_properties_get(props, "hdr_input_maximum_nits"), transform == 1);
	kiv_property_set_visible(kiv_properties_get(props, "hdr_output_maximum_nits"), transform == 1);
	kiv_property_set_visible(kiv_properties_get(props, "sdr_input_maximum_nits"), transform == 2);
	kiv_property_set_visible(kiv_properties_get(props, "sdr_output_maximum_nits"), transform == 2);
	return true;
}

kiv_properties_t *tonemap_properties(void *)
{
	kiv_properties_t *props = kiv_properties_create();
	kiv_properties_add_text(props, "override_info", plugin_text("HdrTonemap.Description"), 3);
	kiv_property_t *p = kiv_properties_add_list(props, "transform", plugin_text("HdrTonemap.ToneTransform"),
						    KIV_COMBO_TYPE_LIST, KIV_COMBO_FORMAT_INT);
	// These numbers are stored in the settings and must agree with the tests in transform_modified
	// and with the transform the pass computation receives.
	kiv_property_list_add_int(p, plugin_text("HdrTonemap.SdrReinhard"), 0);
	kiv_property_list_add_int(p, plugin_text("HdrTonemap.HdrMaxrgb"), 1);
	kiv_property_list_add_int(p, plugin_text("HdrTonemap.SdrMaxrgb"), 2);
	kiv_property_set_modified_callback(p, transform_modified);
	plugin_add_int(props, "sdr_white_level_nits", "HdrTonemap.SdrWhiteLevel", 80, 480, 1, " nits");
	plugin_add_int(props, "hdr_input_maximum_nits", "HdrTonemap.HdrInputMaximum", 5, 10000, 1, " nits");
	plugin_add_int(props, "hdr_output_maximum_nits", "HdrTonemap.HdrOutputMaximum", 5, 10000, 1, " nits");
	plugin_add_int(props, "sdr_input_maximum_nits", "HdrTonemap.SdrInputMaximum", 5, 10000, 1, " nits");
	plugin_add_int(props, "sdr_output_maximum_nits", "HdrTonemap.SdrOutputMaximum", 5, 10000, 1, " nits");
	return props;
}

void tonemap_defaults(kiv_data_t *settings)
{
	// Transform 0 is the start, so of the levels below only the 300 nit white is shown at first.
	// The two peak pairs default to 4000 down to 1000 nits for HDR output and 1000 down to 300 for
	// SDR.
	kiv_data_set_default_int(settings, "transform", 0);
	kiv_data_set_default_int(settings, "sdr_white_level_nits", 300);
	kiv_data_set_default_int(settings, "hdr_input_maximum_nits", 4000);
	kiv_data_set_default_int(settings, "hdr_output_maximum_nits", 1000);
	kiv_data_set_default_int(settings, "sdr_input_maximum_nits", 1000);
	kiv_data_set_default_int(settings, "sdr_output_maximum_nits", 300);
}

} // namespace

// There is no tick callback: everything that varies from frame to frame is read while rendering.
const kiv_source_info hdr_tonemap_filter_info = {
	.id = "hdr_tonemap_filter",
	.type = KIV_SOURCE_TYPE_FILTER,
	.output_flags = KIV_SOURCE_VIDEO | KIV_SOURCE_SRGB,
	.get_name = tonemap_name,
	.create = tonemap_create,
	.destroy = tonemap_destroy,
	.get_defaults = tonemap_defaults,
	.get_properties = tonemap_properties,
	.update = tonemap_update,
	.video_render = tonemap_render,
	.video_get_color_space = tonemap_color_space_cb,
};
