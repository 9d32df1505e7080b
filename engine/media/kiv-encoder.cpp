// Encoders: the engine objects that compress a video output's frames or one audio mix into
// packets through a registered encoder type. Creation, type queries, settings, scaling and
// frame-rate division, regions of interest, groups and rerouting. Streaming is in
// encoder-data.cpp.

#include "media/encoder-internal.h"

#include <string.h>

#include <algorithm>
#include <new>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/mutex-guard.h"
#include "objects/kiv-internal.h"
#include "objects/kiv-video-internal.h"

// Declared ahead because encoder_destroy calls it before its definition.
static void gpu_rescale_undo(kiv_encoder_t *encoder);

namespace {

// Exact, case-sensitive search. The result points into the registered type array, so it is
// borrowed and create_encoder copies the struct. Both kiv and id are used unchecked here, which is
// why the public type queries test them first.
const struct kiv_encoder_info *find_encoder_type(const char *id)
{
	for (size_t i = 0; i < kiv->encoder_types.num; i++) {
		if (strcmp(kiv->encoder_types.array[i].id, id) == 0)
			return &kiv->encoder_types.array[i];
	}
	return nullptr;
}

// Recursive because a thread may take the same mutex twice: kiv_encoder_initialize_internal holds
// init_mutex while it calls encoder_shutdown, which locks it again. A plain mutex would deadlock
// there.
void init_recursive_mutex(pthread_mutex_t *mutex)
{
	pthread_mutexattr_t attr;
	pthread_mutexattr_init(&attr);
	pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
	pthread_mutex_init(mutex, &attr);
	pthread_mutexattr_destroy(&attr);
}

bool encoder_valid(const kiv_encoder_t *encoder, const char *func)
{
	return kiv_ptr_valid(encoder, func);
}

bool is_video(const kiv_encoder_t *encoder)
{
	return encoder->info.type == KIV_ENCODER_VIDEO;
}

/* Null check plus the kind check, with the engine's warnings. */
bool check_kind(const kiv_encoder_t *encoder, const char *func, enum kiv_encoder_type type)
{
	if (!encoder_valid(encoder, func))
		return false;
	if (encoder->info.type != type) {
		// The suffix completes the article, giving "not a video encoder" or "not an audio
		// encoder".
		blog(LOG_WARNING, "%s: encoder '%s' is not a%s encoder", func, encoder->context.name,
		     type == KIV_ENCODER_VIDEO ? " video" : "n audio");
		return false;
	}
	return true;
}

/* Setters of scaling, division and media only apply before the encoder runs. */
bool can_change(const kiv_encoder_t *encoder, const char *what_active, const char *what_initialized)
{
	if (encoder->active) {
		blog(LOG_WARNING, "encoder '%s': %s while the encoder is active", encoder->context.name, what_active);
		return false;
	}
	// A null what_initialized skips this test, which lets kiv_encoder_set_audio replace the media
	// of an encoder that is initialized but not active.
	if (what_initialized && encoder->initialized) {
		blog(LOG_WARNING, "encoder '%s': %s after the encoder has been initialized", encoder->context.name,
		     what_initialized);
		return false;
	}
	return true;
}

// media is an untyped pointer to either a video_t or an audio_t, so the kind is checked before the
// cast.
video_t *video_of(const kiv_encoder_t *encoder)
{
	return is_video(encoder) ? (video_t *)encoder->media : nullptr;
}

// A divisor of 1 needs no output of its own: fps_override stays null and kiv_encoder_video hands
// out the undivided one. An existing override is overwritten, so callers run free_divided_video
// first.
void make_divided_video(kiv_encoder_t *encoder)
{
	if (encoder->media && encoder->frame_rate_divisor >= 2)
		encoder->fps_override = video_output_create_divided((video_t *)encoder->media, encoder->frame_rate_divisor);
}

void free_divided_video(kiv_encoder_t *encoder)
{
	if (encoder->fps_override) {
		video_output_free_divided(encoder->fps_override);
		encoder->fps_override = nullptr;
	}
}

// Takes the encoder out of its group's list without releasing a reference, since it runs while the
// encoder is already being destroyed.
void leave_group(kiv_encoder_t *encoder)
{
	struct kiv_encoder_group *group = encoder->encoder_group;
	if (!group)
		return;
	bool free_group = false;
	{
		mutex_guard lock(&group->mutex);
		auto it = std::find(group->encoders.begin(), group->encoders.end(), encoder);
		if (it != group->encoders.end())
			group->encoders.erase(it);
		// Decided under the lock but acted on after the scope ends, because encoder_group_free
		// locks this mutex again and then destroys it.
		free_group = group->destroy_on_stop && group->encoders.empty();
	}
	encoder->encoder_group = nullptr;
	if (free_group)
		encoder_group_free(group);
}

// Releases everything the encoder holds, in an order that matters: steps that lock a mutex or call
// the implementation come before the mutexes and the context are freed.
void encoder_destroy(void *object)
{
	kiv_encoder_t *encoder = (kiv_encoder_t *)object;
	kiv_context_list_remove(&encoder->context);

	{
		// Outputs keep plain pointers to their encoders, so every slot that holds this one is
		// nulled before the memory goes away.
		mutex_guard lock(&encoder->outputs_mutex);
		for (struct kiv_output *output : encoder->outputs) {
			for (kiv_encoder_t *&slot : output->video_encoders)
				if (slot == encoder)
					slot = nullptr;
			for (kiv_encoder_t *&slot : output->audio_encoders)
				if (slot == encoder)
					slot = nullptr;
		}
		encoder->outputs.clear();
	}
	blog(LOG_DEBUG, "encoder '%s' destroyed", encoder->context.name);

	/* the group held a strong reference: an encoder still in one is only freed at shutdown */
	leave_group(encoder);

	encoder_data_free(encoder);
	if (encoder->context.data)
		encoder->info.destroy(encoder->context.data);
	/* an initialised encoder released without a stop still holds its rescaled mix */
	gpu_rescale_undo(encoder);
	// Pairing holds weak references only, so dropping them here never destroys a paired encoder.
	for (kiv_weak_encoder_t *paired : encoder->paired_encoders)
		kiv_weak_encoder_release(paired);

	pthread_mutex_destroy(&encoder->init_mutex);
	pthread_mutex_destroy(&encoder->roi_mutex);
	pthread_mutex_destroy(&encoder->outputs_mutex);
	pthread_mutex_destroy(&encoder->callbacks_mutex);
	pthread_mutex_destroy(&encoder->pause.mutex);
	kiv_context_free(&encoder->context);
	// Only the fallback for an unknown id duplicated the string. Otherwise the id came with the
	// registered type and must not be freed here.
	if (encoder->owns_info_id)
		bfree((void *)encoder->orig_info.id);
	bfree(encoder->last_error_message);
	free_divided_video(encoder);
	// Matches the placement new in create_encoder: the destructor is run by hand, then the bzalloc
	// memory is returned.
	encoder->~kiv_encoder();
	bfree(encoder);
}

// Builds the engine object only; the type's own create waits for kiv_encoder_initialize_internal.
// An unknown id still yields an encoder, with just id and type filled in, while a registered id of
// the other kind yields null.
kiv_encoder_t *create_encoder(const char *id, enum kiv_encoder_type type, const char *name, kiv_data_t *settings,
			      size_t mixer_idx, kiv_data_t *hotkey_data)
{
	const struct kiv_encoder_info *info = find_encoder_type(id);
	if (info && info->type != type)
		return nullptr;

	kiv_encoder_t *encoder = new (bzalloc(sizeof(kiv_encoder_t))) kiv_encoder_t();
	encoder->mixer_idx = mixer_idx;
	if (info) {
		encoder->info = *info;
	} else {
		blog(LOG_ERROR, "Encoder ID '%s' not found", id);
		encoder->info.id = bstrdup(id);
		encoder->info.type = type;
		encoder->owns_info_id = true;
	}
	// orig_info keeps the type the encoder was created as, while info can be switched by
	// kiv_encoder_create_rerouted and is restored from orig_info before the next create.
	encoder->orig_info = encoder->info;

	init_recursive_mutex(&encoder->init_mutex);
	init_recursive_mutex(&encoder->callbacks_mutex);
	pthread_mutex_init(&encoder->roi_mutex, nullptr);
	pthread_mutex_init(&encoder->outputs_mutex, nullptr);
	pthread_mutex_init(&encoder->pause.mutex, nullptr);

	// The mutexes are set up before this call because its failure path runs encoder_destroy, which
	// locks and destroys them.
	if (!kiv_context_init(&encoder->context, KIV_OBJ_TYPE_ENCODER, settings, name, nullptr, hotkey_data, false)) {
		blog(LOG_ERROR, "creating encoder '%s' (%s) failed", name, id);
		encoder_destroy(encoder);
		return nullptr;
	}
	if (encoder->orig_info.get_defaults)
		encoder->orig_info.get_defaults(encoder->context.settings);
	if (encoder->orig_info.get_defaults2)
		encoder->orig_info.get_defaults2(encoder->context.settings, encoder->orig_info.type_data);

	kiv_context_init_control(&encoder->context, encoder, encoder_destroy);
	kiv_context_list_add(&encoder->context, &kiv->data.encoders_mutex, &kiv->data.first_encoder);

	// 1 stands for the full rate; make_divided_video acts only from 2 upwards.
	if (type == KIV_ENCODER_VIDEO)
		encoder->frame_rate_divisor = 1;

	blog(LOG_DEBUG, "encoder '%s' (%s) created", name, id);
	if (encoder->orig_info.caps & KIV_ENCODER_CAP_DEPRECATED)
		blog(LOG_WARNING, "Encoder ID '%s' is deprecated and may be removed in a future version.", id);
	return encoder;
}

/* The audio layout the encoder fills its frames with. */
void compute_audio_layout(kiv_encoder_t *encoder)
{
	struct audio_conversion_info conversion;
	encoder_audio_conversion(encoder, &conversion);

	// Planar audio has one plane per channel, interleaved audio one plane for all. Stereo 32-bit
	// float gives 2 planes with a blocksize of 4, or 1 plane with a blocksize of 8. With a
	// framesize of 1024, framesize_bytes is then 4096 or 8192, counted per plane.
	const bool planar = is_audio_planar(conversion.format);
	const size_t channels = get_audio_channels(conversion.speakers);
	encoder->samplerate = conversion.samples_per_sec;
	encoder->planes = planar ? channels : 1;
	encoder->blocksize = get_audio_bytes_per_channel(conversion.format) * (planar ? 1 : channels);
	// The frame size comes from the live implementation, so this function runs only after create
	// has filled context.data.
	encoder->framesize = encoder->info.get_frame_size(encoder->context.data);
	encoder->framesize_bytes = encoder->blocksize * encoder->framesize;
}

} // namespace

/* ------------------------------------------------------------------------- */
/* Internal */

void encoder_audio_conversion(const kiv_encoder_t *encoder, struct audio_conversion_info *conversion)
{
	// Starts from the format of the audio output and lets the type overwrite what it wants
	// different, so fields it leaves alone keep the output's values.
	const struct audio_output_info *output = audio_output_get_info((audio_t *)encoder->media);
	*conversion = {};
	conversion->samples_per_sec = output->samples_per_sec;
	conversion->format = output->format;
	conversion->speakers = output->speakers;
	if (encoder->info.get_audio_info)
		encoder->info.get_audio_info(encoder->context.data, conversion);
}

void encoder_group_free(struct kiv_encoder_group *group)
{
	// The list is swapped out under the lock and released outside it, because releasing a last
	// reference runs encoder_destroy, which may need to lock other things and must not find this
	// mutex held.
	std::vector<kiv_encoder_t *> encoders;
	{
		mutex_guard lock(&group->mutex);
		encoders.swap(group->encoders);
	}
	for (kiv_encoder_t *encoder : encoders) {
		// Cleared before the release so that leave_group returns at once instead of going back to
		// a group that is being freed.
		encoder->encoder_group = nullptr;
		kiv_encoder_release(encoder);
	}
	pthread_mutex_destroy(&group->mutex);
	group->~kiv_encoder_group();
	bfree(group);
}

/* GPU rescaling: an encoder with a GPU scale type and its own size, format, colour space or
 * range draws from a mix made for it beside the one it was given, shared by every encoder
 * that wants the same. */
static bool wants_gpu_rescale(const kiv_encoder_t *encoder)
{
	// Zero means "not set" in each of these fields, so a GPU scale type alone asks for no extra
	// mix.
	return is_video(encoder) && encoder->gpu_scale_type &&
	       (encoder->scaled_width || encoder->scaled_height || encoder->preferred_format ||
		encoder->preferred_space || encoder->preferred_range);
}

// Size, format, colour space and range are compared with the mix's running output, view and scale
// type with the mix itself. While current has a view, a mix whose view gpu_rescale_undo has
// cleared cannot match, so one awaiting destruction is not picked up again.
static bool mix_matches(const struct kiv_video_mix *mix, const struct kiv_video_mix *current,
		 const struct kiv_video_info &target)
{
	if (mix->view != current->view || (int)mix->ovi.scale_type != (int)target.scale_type || !mix->video)
		return false;
	const struct video_output_info *voi = video_output_get_info(mix->video);
	return voi && voi->width == target.output_width && voi->height == target.output_height &&
	       voi->format == target.output_format && voi->colorspace == target.colorspace &&
	       voi->range == target.range;
}

// The caller holds mixes_mutex and keeps it while raising encoder_refs, so the mix found cannot
// lose its last user in between.
static struct kiv_video_mix *find_rescale_mix(const struct kiv_video_mix *current, const struct kiv_video_info &target)
{
	for (size_t i = 0; i < kiv->video.mixes.num; i++)
		if (mix_matches(kiv->video.mixes.array[i], current, target))
			return kiv->video.mixes.array[i];
	return nullptr;
}

// Replaces media with the video of a shared or newly made mix. On each early return media is
// unchanged, so the encoder simply draws from the video it was given.
static void gpu_rescale_setup(kiv_encoder_t *encoder)
{
	if (!wants_gpu_rescale(encoder))
		return;
	video_t *video = (video_t *)encoder->media;
	struct kiv_video_mix *current = kiv_video_mix_from_output(video);
	const struct video_output_info *voi = video_output_get_info(video);
	if (!current || !voi)
		return;
	// Remembered so that gpu_rescale_undo can put it back. When media already belongs to an
	// encoder-only mix, the saved pointer is not overwritten with it.
	if (!current->encoder_only_mix)
		encoder->pre_rescale_video = video;

	struct kiv_video_info target = current->ovi;
	// Each unset field falls back to the current output on its own: with a 1920x1080 output,
	// scaled_width 1280 and scaled_height 0, the target is 1280x1080.
	target.output_width = encoder->scaled_width ? encoder->scaled_width : voi->width;
	target.output_height = encoder->scaled_height ? encoder->scaled_height : voi->height;
	target.output_format = encoder->preferred_format ? (enum video_format)encoder->preferred_format : voi->format;
	target.colorspace = encoder->preferred_space ? (enum video_color_space)encoder->preferred_space : voi->colorspace;
	target.range = encoder->preferred_range ? (enum video_range)encoder->preferred_range : voi->range;
	target.scale_type = (enum kiv_scale_type)encoder->gpu_scale_type;

	struct kiv_video_mix *chosen = nullptr;
	{
		mutex_guard lock(&kiv->video.mixes_mutex);
		chosen = find_rescale_mix(current, target);
		if (chosen)
			chosen->encoder_refs++;
	}
	if (!chosen) {
		// Created without holding mixes_mutex, so another encoder may add an equal mix meanwhile.
		// That is why the search is repeated under the lock below and the mix made here is
		// destroyed if it lost the race.
		struct kiv_video_mix *made = kiv_video_mix_create(&target);
		if (!made)
			return;
		// Filled in before the mix enters the list, where other threads can see it. The count
		// starts at 1 for this encoder.
		made->encoder_only_mix = true;
		made->encoder_refs = 1;
		made->view = current->view;
		mutex_guard lock(&kiv->video.mixes_mutex);
		chosen = find_rescale_mix(current, target);
		if (chosen) {
			chosen->encoder_refs++;
			kiv_video_mix_destroy(made);
		} else {
			da_push_back(kiv->video.mixes, &made);
			chosen = made;
		}
	}
	// The mix already counts this encoder here, and gpu_rescale_undo later finds the mix through
	// this pointer.
	encoder->media = chosen->video;
}

// Looks the mix up by its video. For an encoder that is not rescaled it finds an ordinary mix or
// none and returns, so destruction, shutdown and failed creation can all call it without asking
// first.
static void gpu_rescale_undo(kiv_encoder_t *encoder)
{
	if (!is_video(encoder) || !kiv)
		return;
	mutex_guard lock(&kiv->video.mixes_mutex);
	struct kiv_video_mix *mix = nullptr;
	for (size_t i = 0; i < kiv->video.mixes.num && !mix; i++)
		if (kiv->video.mixes.array[i]->video == (video_t *)encoder->media)
			mix = kiv->video.mixes.array[i];
	if (!mix || !mix->encoder_only_mix)
		return;
	// Once media points back to the original video, a second call no longer finds the encoder-only
	// mix and cannot lower its count twice.
	encoder->media = encoder->pre_rescale_video;
	encoder->pre_rescale_video = nullptr;
	/* The graphics thread destroys a mix without a view on its next frame, inside its own
	 * graphics context: destroying it here could meet that thread mid-render. */
	if (--mix->encoder_refs == 0)
		mix->view = nullptr;
}

// Destroys the implementation and resets the per-run timing state, but keeps settings and media so
// the encoder can be created again. Without an implementation only the last error is cleared.
void encoder_shutdown(kiv_encoder_t *encoder)
{
	mutex_guard lock(&encoder->init_mutex);
	if (encoder->context.data) {
		// Uses info, not orig_info: after a reroute the instance belongs to the other type and
		// must be destroyed by it.
		encoder->info.destroy(encoder->context.data);
		encoder->context.data = nullptr;
		encoder->first_received = false;
		encoder->offset_usec = 0;
		encoder->start_ts = 0;
		encoder->frame_rate_divisor_counter = 0;
		// Follows the destroy call, so the implementation is gone before the mix it drew from is
		// given up.
		gpu_rescale_undo(encoder);
		for (kiv_weak_encoder_t *paired : encoder->paired_encoders)
			kiv_weak_encoder_release(paired);
		encoder->paired_encoders.clear();
	}
	kiv_encoder_set_last_error(encoder, nullptr);
}

bool kiv_encoder_initialize_internal(kiv_encoder_t *encoder)
{
	mutex_guard lock(&encoder->init_mutex);
	if (!encoder->media) {
		blog(LOG_ERROR, "kiv_encoder_initialize_internal: encoder '%s' has no media set", encoder->context.name);
		return false;
	}
	// Repeated calls succeed without making a second instance.
	if (encoder->active || encoder->initialized)
		return true;

	// Clears what an earlier instance left behind, including its paired encoders and error text,
	// before a new one is made.
	encoder_shutdown(encoder);
	// Comes before create, so that media is already the rescaled mix if the type asks about its
	// video while starting.
	gpu_rescale_setup(encoder);

	if (encoder->orig_info.create) {
		// Drops a reroute left by an earlier creation, so each attempt starts from the type the
		// encoder was created as.
		encoder->info = encoder->orig_info;
		// Thread and flag together open the window in which kiv_encoder_create_rerouted works: on
		// this thread, for the length of this create call.
		encoder->creating_thread = pthread_self();
		encoder->creating = true;
		encoder->context.data = encoder->orig_info.create(encoder->context.settings, encoder);
		encoder->creating = false;
	}
	// Also reached when the type has no create callback, as encoder_shutdown left context.data
	// null.
	if (!encoder->context.data) {
		/* nothing to shut down later gives the mix back now */
		gpu_rescale_undo(encoder);
		return false;
	}

	if (encoder->info.type == KIV_ENCODER_AUDIO)
		compute_audio_layout(encoder);
	encoder->initialized = true;
	return true;
}

extern "C" {

/* ------------------------------------------------------------------------- */
/* Creation and references */

kiv_encoder_t *kiv_video_encoder_create(const char *id, const char *name, kiv_data_t *settings,
					kiv_data_t *hotkey_data)
{
	if (!kiv || !name || !id)
		return nullptr;
	// Video encoders use no audio mixer, so the index is passed as 0.
	return create_encoder(id, KIV_ENCODER_VIDEO, name, settings, 0, hotkey_data);
}

kiv_encoder_t *kiv_audio_encoder_create(const char *id, const char *name, kiv_data_t *settings, size_t mixer_idx,
					kiv_data_t *hotkey_data)
{
	if (!kiv || !name || !id)
		return nullptr;
	return create_encoder(id, KIV_ENCODER_AUDIO, name, settings, mixer_idx, hotkey_data);
}

void kiv_encoder_release(kiv_encoder_t *encoder)
{
	if (!encoder)
		return;
	// Read before encoder_destroy frees the encoder. The control block is dropped only afterwards,
	// as weak references may still be using it.
	struct kiv_weak_ref *control = encoder->context.control;
	if (kiv_weak_ref_release(control)) {
		encoder_destroy(encoder);
		kiv_weak_ref_drop(control);
	}
}

// Returns the same pointer with one more strong reference, which the caller must release, or null
// when no reference could be taken.
kiv_encoder_t *kiv_encoder_get_ref(kiv_encoder_t *encoder)
{
	if (!encoder)
		return nullptr;
	return kiv_weak_ref_get_ref(encoder->context.control) ? encoder : nullptr;
}

// The weak handle is the encoder's own control block with its weak count raised. The caller gives
// it back with kiv_weak_encoder_release.
kiv_weak_encoder_t *kiv_encoder_get_weak_encoder(kiv_encoder_t *encoder)
{
	if (!encoder)
		return nullptr;
	kiv_weak_ref_addref(encoder->context.control);
	return encoder->context.control;
}

void kiv_weak_encoder_addref(kiv_weak_encoder_t *weak)
{
	if (weak)
		kiv_weak_ref_addref(weak);
}

void kiv_weak_encoder_release(kiv_weak_encoder_t *weak)
{
	if (weak)
		kiv_weak_ref_drop(weak);
}

// The strong reference is taken before the object is read, so the result stays alive until the
// caller releases it.
kiv_encoder_t *kiv_weak_encoder_get_encoder(kiv_weak_encoder_t *weak)
{
	if (!weak || !kiv_weak_ref_get_ref(weak))
		return nullptr;
	return (kiv_encoder_t *)weak->object;
}

// Compares addresses only and takes no reference, so true does not mean the encoder is still
// alive.
bool kiv_weak_encoder_references_encoder(kiv_weak_encoder_t *weak, kiv_encoder_t *encoder)
{
	return weak && encoder && weak->object == encoder;
}

/* ------------------------------------------------------------------------- */
/* Type queries */

kiv_data_t *kiv_encoder_defaults(const char *id)
{
	const struct kiv_encoder_info *info = kiv && id ? find_encoder_type(id) : nullptr;
	if (!info)
		return nullptr;
	kiv_data_t *settings = kiv_data_create();
	if (info->get_defaults)
		info->get_defaults(settings);
	if (info->get_defaults2)
		info->get_defaults2(settings, info->type_data);
	return settings;
}

kiv_properties_t *kiv_get_encoder_properties(const char *id)
{
	const struct kiv_encoder_info *info = kiv && id ? find_encoder_type(id) : nullptr;
	if (!info || (!info->get_properties && !info->get_properties2))
		return nullptr;
	// No encoder exists here, so null stands in for the instance. The variant that takes type_data
	// is preferred when the type has both.
	kiv_properties_t *props = info->get_properties2 ? info->get_properties2(nullptr, info->type_data)
							: info->get_properties(nullptr);
	// Needed only for the duration of the next call, hence released right after it.
	kiv_data_t *defaults = kiv_encoder_defaults(id);
	kiv_properties_apply_settings(props, defaults);
	kiv_data_release(defaults);
	return props;
}

const char *kiv_encoder_get_display_name(const char *id)
{
	const struct kiv_encoder_info *info = kiv && id ? find_encoder_type(id) : nullptr;
	return info ? info->get_name(info->type_data) : nullptr;
}

const char *kiv_get_encoder_codec(const char *id)
{
	const struct kiv_encoder_info *info = kiv && id ? find_encoder_type(id) : nullptr;
	return info ? info->codec : nullptr;
}

// An unknown id also answers KIV_ENCODER_AUDIO, so the result alone cannot tell it from a real
// audio type.
enum kiv_encoder_type kiv_get_encoder_type(const char *id)
{
	const struct kiv_encoder_info *info = kiv && id ? find_encoder_type(id) : nullptr;
	return info ? info->type : KIV_ENCODER_AUDIO;
}

uint32_t kiv_get_encoder_caps(const char *id)
{
	const struct kiv_encoder_info *info = kiv && id ? find_encoder_type(id) : nullptr;
	return info ? info->caps : 0;
}

// Searches the listings of the modules, not the registered type array that the queries above use.
kiv_module_t *kiv_encoder_get_module(const char *id)
{
	return find_module_listing(id, MODULE_LIST_OFFSET(encoders));
}

enum kiv_module_load_state kiv_encoder_load_state(const char *id)
{
	struct kiv_module *module = kiv_encoder_get_module(id);
	return module ? module->load_state : KIV_MODULE_MISSING;
}

/* ------------------------------------------------------------------------- */
/* The object */

const char *kiv_encoder_get_name(const kiv_encoder_t *encoder)
{
	return encoder_valid(encoder, "kiv_encoder_get_name") ? encoder->context.name : nullptr;
}

// Null and empty names are ignored, and an unchanged name never reaches kiv_context_set_name.
void kiv_encoder_set_name(kiv_encoder_t *encoder, const char *name)
{
	if (!encoder_valid(encoder, "kiv_encoder_set_name") || !name || !*name)
		return;
	if (!encoder->context.name || strcmp(name, encoder->context.name) != 0)
		kiv_context_set_name(&encoder->context, name);
}

// Answers from orig_info, so a rerouted encoder still reports the id it was created with. The caps
// and type data queries do the same, while codec and type are read from info.
const char *kiv_encoder_get_id(const kiv_encoder_t *encoder)
{
	return encoder_valid(encoder, "kiv_encoder_get_id") ? encoder->orig_info.id : nullptr;
}

uint32_t kiv_encoder_get_caps(const kiv_encoder_t *encoder)
{
	return encoder_valid(encoder, "kiv_encoder_get_caps") ? encoder->orig_info.caps : 0;
}

void *kiv_encoder_get_type_data(kiv_encoder_t *encoder)
{
	return encoder_valid(encoder, "kiv_encoder_get_type_data") ? encoder->orig_info.type_data : nullptr;
}

const char *kiv_encoder_get_codec(const kiv_encoder_t *encoder)
{
	return encoder_valid(encoder, "kiv_encoder_get_codec") ? encoder->info.codec : nullptr;
}

enum kiv_encoder_type kiv_encoder_get_type(const kiv_encoder_t *encoder)
{
	return encoder_valid(encoder, "kiv_encoder_get_type") ? encoder->info.type : KIV_ENCODER_AUDIO;
}

kiv_data_t *kiv_encoder_get_settings(const kiv_encoder_t *encoder)
{
	if (!encoder_valid(encoder, "kiv_encoder_get_settings"))
		return nullptr;
	// The caller receives the live settings object, not a copy, and must release this reference.
	kiv_data_addref(encoder->context.settings);
	return encoder->context.settings;
}

// Fills a new object that the caller owns; the encoder's current settings are not touched.
kiv_data_t *kiv_encoder_get_defaults(const kiv_encoder_t *encoder)
{
	if (!encoder_valid(encoder, "kiv_encoder_get_defaults"))
		return nullptr;
	kiv_data_t *settings = kiv_data_create();
	if (encoder->orig_info.get_defaults)
		encoder->orig_info.get_defaults(settings);
	if (encoder->orig_info.get_defaults2)
		encoder->orig_info.get_defaults2(settings, encoder->orig_info.type_data);
	return settings;
}

// context.data is passed as it stands and is null before initialization, so a type's callback has
// to cope with having no instance. Current settings, not defaults, are applied to the result.
kiv_properties_t *kiv_encoder_properties(const kiv_encoder_t *encoder)
{
	if (!encoder_valid(encoder, "kiv_encoder_properties"))
		return nullptr;
	kiv_properties_t *props = nullptr;
	if (encoder->orig_info.get_properties2)
		props = encoder->orig_info.get_properties2(encoder->context.data, encoder->orig_info.type_data);
	else if (encoder->orig_info.get_properties)
		props = encoder->orig_info.get_properties(encoder->context.data);
	if (props)
		kiv_properties_apply_settings(props, encoder->context.settings);
	return props;
}

void kiv_encoder_update(kiv_encoder_t *encoder, kiv_data_t *settings)
{
	if (!encoder_valid(encoder, "kiv_encoder_update"))
		return;
	kiv_data_apply(encoder->context.settings, settings);
	// Without an instance the merged settings just wait for the next create, which receives them.
	// An idle instance is updated at once; for an active one only the request flag is raised here.
	if (encoder->context.data && encoder->info.update) {
		if (encoder->active)
			encoder->reconfigure_requested = true;
		else
			encoder->info.update(encoder->context.data, encoder->context.settings);
	}
}

// False means there is no instance, no callback, or that the callback itself failed. In the first
// two cases the output parameters are left untouched.
bool kiv_encoder_get_extra_data(const kiv_encoder_t *encoder, uint8_t **extra_data, size_t *size)
{
	if (!encoder_valid(encoder, "kiv_encoder_get_extra_data"))
		return false;
	if (encoder->info.get_extra_data && encoder->context.data)
		return encoder->info.get_extra_data(encoder->context.data, extra_data, size);
	return false;
}

uint32_t kiv_encoder_get_priming_samples(const kiv_encoder_t *encoder)
{
	if (!encoder_valid(encoder, "kiv_encoder_get_priming_samples"))
		return 0;
	return encoder->info.get_priming_samples && encoder->context.data
		       ? encoder->info.get_priming_samples(encoder->context.data)
		       : 0;
}

bool kiv_encoder_active(const kiv_encoder_t *encoder)
{
	return encoder_valid(encoder, "kiv_encoder_active") && encoder->active;
}

bool kiv_encoder_paused(const kiv_encoder_t *encoder)
{
	return encoder_valid(encoder, "kiv_encoder_paused") && encoder->paused;
}

uint64_t kiv_encoder_get_pause_offset(const kiv_encoder_t *encoder)
{
	return encoder_valid(encoder, "kiv_encoder_get_pause_offset") ? encoder->pause.ts_offset : 0;
}

uint32_t kiv_encoder_get_encoded_frames(const kiv_encoder_t *encoder)
{
	return encoder_valid(encoder, "kiv_encoder_get_encoded_frames") ? encoder->encoded_frames.load() : 0;
}

// The string stays the encoder's property and is freed by the next kiv_encoder_set_last_error,
// which encoder_shutdown calls too.
const char *kiv_encoder_get_last_error(kiv_encoder_t *encoder)
{
	return encoder_valid(encoder, "kiv_encoder_get_last_error") ? encoder->last_error_message : nullptr;
}

void kiv_encoder_set_last_error(kiv_encoder_t *encoder, const char *message)
{
	if (!encoder_valid(encoder, "kiv_encoder_set_last_error"))
		return;
	// The old text is freed before the new one is copied, so message must not be the pointer that
	// kiv_encoder_get_last_error returned. A null message just clears the error.
	bfree(encoder->last_error_message);
	encoder->last_error_message = message ? bstrdup(message) : nullptr;
}

/* ------------------------------------------------------------------------- */
/* Video */

uint32_t kiv_encoder_get_width(const kiv_encoder_t *encoder)
{
	if (!check_kind(encoder, "kiv_encoder_get_width", KIV_ENCODER_VIDEO) || !encoder->media)
		return 0;
	// Width and height fall back to the video separately, the same way gpu_rescale_setup picks its
	// target size.
	return encoder->scaled_width ? encoder->scaled_width : video_output_get_width(video_of(encoder));
}

uint32_t kiv_encoder_get_height(const kiv_encoder_t *encoder)
{
	if (!check_kind(encoder, "kiv_encoder_get_height", KIV_ENCODER_VIDEO) || !encoder->media)
		return 0;
	return encoder->scaled_height ? encoder->scaled_height : video_output_get_height(video_of(encoder));
}

// One scaled dimension is enough here, whereas kiv_encoder_enum_roi scales regions only when both
// are set.
bool kiv_encoder_scaling_enabled(const kiv_encoder_t *encoder)
{
	return encoder_valid(encoder, "kiv_encoder_scaling_enabled") &&
	       (encoder->scaled_width || encoder->scaled_height);
}

bool kiv_encoder_gpu_scaling_enabled(kiv_encoder_t *encoder)
{
	return check_kind(encoder, "kiv_encoder_gpu_scaling_enabled", KIV_ENCODER_VIDEO) && encoder->gpu_scale_type;
}

bool kiv_encoder_video_tex_active(const kiv_encoder_t *encoder, int format)
{
	if (!check_kind(encoder, "kiv_encoder_video_tex_active", KIV_ENCODER_VIDEO))
		return false;
	// Looks at the mix behind media, so once rescaling is set up the answer describes the rescaled
	// mix.
	const struct kiv_video_mix *mix = kiv_video_mix_from_output((video_t *)encoder->media);
	if (!mix)
		return false;
	if (format == VIDEO_FORMAT_NV12)
		return mix->using_nv12_tex;
	if (format == VIDEO_FORMAT_P010)
		return mix->using_p010_tex;
	return false;
}

int kiv_encoder_get_scale_type(kiv_encoder_t *encoder)
{
	return check_kind(encoder, "kiv_encoder_get_scale_type", KIV_ENCODER_VIDEO) ? encoder->gpu_scale_type : 0;
}

uint32_t kiv_encoder_get_frame_rate_divisor(const kiv_encoder_t *encoder)
{
	return check_kind(encoder, "kiv_encoder_get_frame_rate_divisor", KIV_ENCODER_VIDEO)
		       ? encoder->frame_rate_divisor
		       : 0;
}

void kiv_encoder_set_scaled_size(kiv_encoder_t *encoder, uint32_t width, uint32_t height)
{
	if (!check_kind(encoder, "kiv_encoder_set_scaled_size", KIV_ENCODER_VIDEO) ||
	    !can_change(encoder, "Cannot set the scaled resolution", "Cannot set the scaled resolution"))
		return;

	video_t *video = video_of(encoder);
	// Scaling is dropped only if both sizes match: for a 1920x1080 video, 1920x1080 is stored as
	// 0x0 but 1920x720 as given. Without a video there is nothing to compare and the size is
	// stored as it comes.
	if (video && width == video_output_get_width(video) && height == video_output_get_height(video)) {
		blog(LOG_WARNING, "encoder '%s': Scaled resolution matches output resolution, scaling disabled",
		     encoder->context.name);
		encoder->scaled_width = encoder->scaled_height = 0;
		return;
	}
	encoder->scaled_width = width;
	encoder->scaled_height = height;
}

bool kiv_encoder_set_gpu_scale_type(kiv_encoder_t *encoder, int scale_type)
{
	if (!check_kind(encoder, "kiv_encoder_set_gpu_scale_type", KIV_ENCODER_VIDEO) ||
	    !can_change(encoder, "Cannot enable GPU scaling", "Cannot enable GPU scaling"))
		return false;
	encoder->gpu_scale_type = scale_type;
	return true;
}

bool kiv_encoder_set_frame_rate_divisor(kiv_encoder_t *encoder, uint32_t divisor)
{
	if (!check_kind(encoder, "kiv_encoder_set_frame_rate_divisor", KIV_ENCODER_VIDEO) ||
	    !can_change(encoder, "Cannot set frame rate divisor", "Cannot set frame rate divisor"))
		return false;
	if (divisor == 0) {
		blog(LOG_WARNING, "encoder '%s': Cannot set frame rate divisor to 0", encoder->context.name);
		return false;
	}
	encoder->frame_rate_divisor = divisor;
	// The old divided output has to go before a new one is made. If no video is set yet,
	// kiv_encoder_set_video makes it later from the stored divisor.
	free_divided_video(encoder);
	make_divided_video(encoder);
	return true;
}

int kiv_encoder_get_preferred_video_format(const kiv_encoder_t *encoder)
{
	return encoder && is_video(encoder) ? encoder->preferred_format : 0;
}

// Zero keeps the video's own format. gpu_rescale_setup reads the value during initialization, and
// only uses it when a GPU scale type is set, so both belong before that point. Colour space and
// range follow the same rule.
void kiv_encoder_set_preferred_video_format(kiv_encoder_t *encoder, int format)
{
	if (encoder && is_video(encoder))
		encoder->preferred_format = format;
}

int kiv_encoder_get_preferred_color_space(const kiv_encoder_t *encoder)
{
	return encoder && is_video(encoder) ? encoder->preferred_space : 0;
}

void kiv_encoder_set_preferred_color_space(kiv_encoder_t *encoder, int color_space)
{
	if (encoder && is_video(encoder))
		encoder->preferred_space = color_space;
}

int kiv_encoder_get_preferred_range(const kiv_encoder_t *encoder)
{
	return encoder && is_video(encoder) ? encoder->preferred_range : 0;
}

void kiv_encoder_set_preferred_range(kiv_encoder_t *encoder, int range)
{
	if (encoder && is_video(encoder))
		encoder->preferred_range = range;
}

video_t *kiv_encoder_video(const kiv_encoder_t *encoder)
{
	if (!check_kind(encoder, "kiv_encoder_video", KIV_ENCODER_VIDEO))
		return nullptr;
	// Gives the divided output when there is one; kiv_encoder_parent_video returns the undivided
	// video instead.
	return encoder->fps_override ? encoder->fps_override : video_of(encoder);
}

video_t *kiv_encoder_parent_video(const kiv_encoder_t *encoder)
{
	return check_kind(encoder, "kiv_encoder_parent_video", KIV_ENCODER_VIDEO) ? video_of(encoder) : nullptr;
}

void kiv_encoder_set_video(kiv_encoder_t *encoder, video_t *video)
{
	if (!check_kind(encoder, "kiv_encoder_set_video", KIV_ENCODER_VIDEO) ||
	    !can_change(encoder, "Cannot apply a new video_t object", "Cannot apply a new video_t object"))
		return;
	// The divided output was made from the old video, so it is freed before media changes.
	free_divided_video(encoder);
	encoder->media = video;
	if (!video) {
		encoder->timebase_num = encoder->timebase_den = 0;
		return;
	}
	const struct video_output_info *info = video_output_get_info(video);
	// The timebase is the inverse of the frame rate: 30000/1001 fps gives 1001/30000 seconds per
	// tick. The frame-rate divisor is not folded in.
	encoder->timebase_num = info->fps_den;
	encoder->timebase_den = info->fps_num;
	make_divided_video(encoder);
}

/* ------------------------------------------------------------------------- */
/* Audio */

audio_t *kiv_encoder_audio(const kiv_encoder_t *encoder)
{
	return check_kind(encoder, "kiv_encoder_audio", KIV_ENCODER_AUDIO) ? (audio_t *)encoder->media : nullptr;
}

void kiv_encoder_set_audio(kiv_encoder_t *encoder, audio_t *audio)
{
	if (!check_kind(encoder, "kiv_encoder_set_audio", KIV_ENCODER_AUDIO) ||
	    !can_change(encoder, "Cannot apply a new audio_t object", nullptr))
		return;
	encoder->media = audio;
	// One tick is one sample, so 48000 Hz gives a timebase of 1/48000. Without audio both parts
	// are 0.
	encoder->timebase_num = audio ? 1 : 0;
	encoder->timebase_den = audio ? audio_output_get_sample_rate(audio) : 0;
}

uint32_t kiv_encoder_get_sample_rate(const kiv_encoder_t *encoder)
{
	if (!check_kind(encoder, "kiv_encoder_get_sample_rate", KIV_ENCODER_AUDIO) || !encoder->media)
		return 0;
	// samplerate is filled by compute_audio_layout and may differ from the mix if the type asked
	// for another rate. Until then the mix's own rate is the answer.
	return encoder->samplerate ? encoder->samplerate : audio_output_get_sample_rate((audio_t *)encoder->media);
}

size_t kiv_encoder_get_frame_size(const kiv_encoder_t *encoder)
{
	return check_kind(encoder, "kiv_encoder_get_frame_size", KIV_ENCODER_AUDIO) ? encoder->framesize : 0;
}

size_t kiv_encoder_get_mixer_index(const kiv_encoder_t *encoder)
{
	return check_kind(encoder, "kiv_encoder_get_mixer_index", KIV_ENCODER_AUDIO) ? encoder->mixer_idx : 0;
}

/* ------------------------------------------------------------------------- */
/* Regions of interest */

bool kiv_encoder_add_roi(kiv_encoder_t *encoder, const struct kiv_encoder_roi *roi)
{
	if (!encoder_valid(encoder, "kiv_encoder_add_roi") || !roi)
		return false;
	// Tests info, so after a reroute the type that really encodes decides.
	if (!(encoder->info.caps & KIV_ENCODER_CAP_ROI))
		return false;
	/* the compared sizes are unsigned: a region whose bottom is above its top is refused too */
	if (roi->bottom < roi->top || roi->bottom - roi->top < 16 || roi->right < roi->left ||
	    roi->right - roi->left < 16)
		return false;
	// Written as a negated range test so that a NaN priority is refused as well.
	if (!(roi->priority >= -1.0f && roi->priority <= 1.0f))
		return false;
	mutex_guard lock(&encoder->roi_mutex);
	encoder->roi.push_back(*roi);
	// The counter lets a reader notice that the list changed without comparing it;
	// kiv_encoder_clear_roi raises it too, unless the list was already empty.
	encoder->roi_increment++;
	return true;
}

bool kiv_encoder_has_roi(const kiv_encoder_t *encoder)
{
	return encoder && !encoder->roi.empty();
}

void kiv_encoder_clear_roi(kiv_encoder_t *encoder)
{
	if (!encoder || encoder->roi.empty())
		return;
	mutex_guard lock(&encoder->roi_mutex);
	encoder->roi_increment++;
	encoder->roi.clear();
}

void kiv_encoder_enum_roi(kiv_encoder_t *encoder, void (*enum_proc)(void *param, struct kiv_encoder_roi *roi),
			  void *param)
{
	if (!encoder || !enum_proc)
		return;
	float scale_x = 0.0f, scale_y = 0.0f;
	// Regions are stored in the coordinates of the video and converted to the scaled size. Scaling
	// 1920x1080 to 960x540 gives factors of 0.5, so a left edge of 101 becomes 50, the fraction
	// being cut off.
	const bool scaled = encoder->scaled_width && encoder->scaled_height;
	if (scaled) {
		video_t *video = video_of(encoder);
		const uint32_t width = video ? video_output_get_width(video) : 0;
		const uint32_t height = video ? video_output_get_height(video) : 0;
		// Without a known source size there is no factor to compute, so no region is reported at
		// all rather than dividing by zero.
		if (!width || !height)
			return;
		scale_x = (float)encoder->scaled_width / (float)width;
		scale_y = (float)encoder->scaled_height / (float)height;
	}

	// Held while the callbacks run, and not recursive: enum_proc must not add or clear regions on
	// this encoder, or it would deadlock.
	mutex_guard lock(&encoder->roi_mutex);
	// Goes from the newest region to the oldest. The callback gets a copy, so what it writes there
	// does not reach the list.
	for (auto it = encoder->roi.rbegin(); it != encoder->roi.rend(); ++it) {
		struct kiv_encoder_roi roi = *it;
		if (scaled) {
			roi.top = (uint32_t)((float)roi.top * scale_y);
			roi.bottom = (uint32_t)((float)roi.bottom * scale_y);
			roi.left = (uint32_t)((float)roi.left * scale_x);
			roi.right = (uint32_t)((float)roi.right * scale_x);
		}
		enum_proc(param, &roi);
	}
}

uint32_t kiv_encoder_get_roi_increment(const kiv_encoder_t *encoder)
{
	return encoder ? encoder->roi_increment : 0;
}

/* ------------------------------------------------------------------------- */
/* Groups */

kiv_encoder_group_t *kiv_encoder_group_create(void)
{
	kiv_encoder_group_t *group = new (bzalloc(sizeof(kiv_encoder_group_t))) kiv_encoder_group_t();
	// On failure the object is taken apart by hand, as encoder_group_free would use the mutex that
	// was never set up.
	if (pthread_mutex_init(&group->mutex, nullptr) != 0) {
		group->~kiv_encoder_group();
		bfree(group);
		return nullptr;
	}
	return group;
}

// With encoders still started the group is only marked, and leave_group frees it if its last
// encoder is taken out that way. Otherwise it is freed at once.
void kiv_encoder_group_destroy(kiv_encoder_group_t *group)
{
	if (!group)
		return;
	{
		// The inner scope ends the lock before encoder_group_free takes and destroys the same
		// mutex.
		mutex_guard lock(&group->mutex);
		if (group->num_encoders_started) {
			group->destroy_on_stop = true;
			return;
		}
	}
	encoder_group_free(group);
}

// Moves an encoder between groups; a null group only takes it out. Neither the old nor the new
// group may have started encoders.
bool kiv_encoder_set_group(kiv_encoder_t *encoder, kiv_encoder_group_t *group)
{
	if (!encoder_valid(encoder, "kiv_encoder_set_group"))
		return false;
	if (encoder->active) {
		blog(LOG_ERROR, "kiv_encoder_set_group: encoder '%s' is already active", encoder->context.name);
		return false;
	}

	if (struct kiv_encoder_group *current = encoder->encoder_group) {
		bool started;
		{
			mutex_guard lock(&current->mutex);
			started = current->num_encoders_started != 0;
			if (!started) {
				auto it = std::find(current->encoders.begin(), current->encoders.end(), encoder);
				if (it != current->encoders.end())
					current->encoders.erase(it);
			}
		}
		if (started) {
			blog(LOG_ERROR, "kiv_encoder_set_group: encoder '%s' existing group has started encoders",
			     encoder->context.name);
			return false;
		}
		encoder->encoder_group = nullptr;
		kiv_encoder_release(encoder);
	}

	if (!group)
		return true;

	mutex_guard lock(&group->mutex);
	// The encoder has already left its former group by now, so a refusal here leaves it in none.
	if (group->num_encoders_started) {
		blog(LOG_ERROR, "kiv_encoder_set_group: specified group has started encoders");
		return false;
	}
	// This is the group's own strong reference. It is given back by encoder_group_free or when the
	// encoder is moved out by a later call.
	if (!kiv_encoder_get_ref(encoder))
		return false;
	group->encoders.push_back(encoder);
	encoder->encoder_group = group;
	return true;
}

/* ------------------------------------------------------------------------- */
/* Rerouting */

void *kiv_encoder_create_rerouted(kiv_encoder_t *encoder, const char *reroute_id)
{
	if (!kiv_ptr_valid(encoder, "kiv_encoder_reroute") || !kiv_ptr_valid(reroute_id, "kiv_encoder_reroute"))
		return nullptr;
	// Works only from inside the type's create callback, on the thread running it; any other
	// caller gets null.
	if (!encoder->creating || !pthread_equal(encoder->creating_thread, pthread_self()))
		return nullptr;

	const struct kiv_encoder_info *target = find_encoder_type(reroute_id);
	// The target must be of the same kind and produce the same codec, compared without regard to
	// case, so the codec promised by the original type still holds.
	if (!target || target->type != encoder->orig_info.type || !target->codec || !encoder->orig_info.codec ||
	    _stricmp(target->codec, encoder->orig_info.codec) != 0)
		return nullptr;

	// Switched before create so that later calls, including the final destroy, go to the target
	// type. The calling create is expected to return this instance as its own, which then becomes
	// context.data.
	encoder->info = *target;
	return target->create(encoder->context.settings, encoder);
}

} // extern "C"
