// Encoded outputs: their encoders per track, the start and stop of those encoders with data
// capture, the packets' way to the type (directly, or through the interleaver with captions
// and the packet callbacks), and the caption calls.

#include "media/output-internal.h"

#include <string.h>

#include <algorithm>

#include "foundation/base.h"
#include "foundation/mutex-guard.h"
#include "foundation/os-time.h"
#include "media/caption-track.h"
#include "media/encoder-internal.h"

namespace {

bool has_flag(const kiv_output_t *output, uint32_t flag)
{
	return (output->info.flags & flag) != 0;
}

bool output_is_encoded(const kiv_output_t *output)
{
	return has_flag(output, KIV_OUTPUT_ENCODED);
}

// Only an output that carries both kinds needs its packets ordered against each other. The others
// use direct_packet, which runs neither captions nor packet callbacks.
bool interleaves(const kiv_output_t *output)
{
	return has_flag(output, KIV_OUTPUT_VIDEO) && has_flag(output, KIV_OUTPUT_AUDIO);
}

/* The slot (track) of the encoder that made the packet; 0 when it has none. */
size_t track_of(const kiv_output_t *output, const struct encoder_packet *packet)
{
	if (packet->type == KIV_ENCODER_VIDEO) {
		for (size_t i = 0; i < MAX_OUTPUT_VIDEO_ENCODERS; i++)
			if (output->video_encoders[i] == packet->encoder)
				return i;
	} else {
		for (size_t i = 0; i < MAX_OUTPUT_AUDIO_ENCODERS; i++)
			if (output->audio_encoders[i] == packet->encoder)
				return i;
	}
	return 0;
}

void direct_packet(void *param, struct encoder_packet *packet, struct encoder_packet_time *)
{
	kiv_output_t *output = (kiv_output_t *)param;
	// Encoders may deliver packets while data capture is off; the type must not see those.
	if (!output->data_active)
		return;
	// The track depends on the slot in this output, and an encoder can serve several outputs, so
	// it is set here for each delivery.
	packet->track_idx = track_of(output, packet);
	output->info.encoded_packet(output->context.data, packet);
	if (packet->type == KIV_ENCODER_VIDEO)
		output->total_frames++;
}

/* A packet leaving the interleaver: captions, the packet callbacks, then the type. */
void send_interleaved(void *param, struct encoder_packet *packet, struct encoder_packet_time *time)
{
	kiv_output_t *output = (kiv_output_t *)param;
	if (packet->type == KIV_ENCODER_VIDEO) {
		output->total_frames++;
		// Captions are added before the callbacks and the type run, so both see the packet with
		// its captions. The track is null for a slot without an encoder.
		struct caption_track *track = output->caption_tracks[packet->track_idx];
		if (track)
			caption_track_process_packet(track, packet, kiv_encoder_get_codec(packet->encoder));
		if (!time)
			blog(LOG_DEBUG, "%s: Track %lu encoder packet timing for PTS%lld not found.", "send_interleaved",
			     (unsigned long)packet->track_idx, (long long)packet->pts);
	}
	{
		// The mutex is held while the callbacks run, so a callback must not add or remove
		// callbacks on the same output: it would lock the mutex again and change the list being
		// walked.
		mutex_guard lock(&output->packet_callbacks_mutex);
		for (auto &cb : output->packet_callbacks) {
			// Stamped anew for each callback, so a later one sees a time that includes the work of
			// those before it.
			if (time)
				time->interleave_time = os_gettime_ns();
			cb.first(cb.second, packet, time);
		}
	}
	output->info.encoded_packet(output->context.data, packet);
}

// Carries both objects through the single param pointer of the keyframe tracker's warning
// callback.
struct missing_keyframe_context {
	kiv_output_t *output;
	kiv_encoder_t *encoder;
};

void warn_missing_keyframe(void *param, int64_t pts, size_t track)
{
	const missing_keyframe_context *context = (const missing_keyframe_context *)param;
	blog(LOG_WARNING, "kiv-output '%s': Missing keyframe with pts %lli for encoder '%s' (track: %zu)",
	     context->output->context.name, (long long)pts, kiv_encoder_get_name(context->encoder), track);
}

/* Keyframes of grouped encoders should line up across the tracks (interleaving mutex held). */
void track_keyframe_group(kiv_output_t *output, const struct encoder_packet *packet)
{
	if (packet->type != KIV_ENCODER_VIDEO || !packet->keyframe || !packet->encoder)
		return;
	struct kiv_encoder_group *group = packet->encoder->encoder_group;
	if (!group)
		return;
	int required;
	{
		// Taken while interleaved_mutex is held, so code that needs both locks must take them in
		// this order. Only the count is read under it; the tracker runs after it is released.
		mutex_guard lock(&group->mutex);
		required = (int)group->num_encoders_started;
	}
	missing_keyframe_context context = {output, packet->encoder};
	// The number of started encoders is passed as the number of tracks expected to have a keyframe
	// at this pts: with three started, three tracks.
	keyframe_groups_track(&output->keyframe_groups, group, packet->pts, packet->track_idx, required,
			      warn_missing_keyframe, &context);
}

void interleave_packet(void *param, struct encoder_packet *packet, struct encoder_packet_time *time)
{
	kiv_output_t *output = (kiv_output_t *)param;
	// Looser than direct_packet: a packet is dropped only when the output is neither active nor
	// capturing data.
	if (!output->active && !output->data_active)
		return;
	// Must be set before track_keyframe_group and the interleaver, which both work by track.
	packet->track_idx = track_of(output, packet);
	// Audio and video encoders deliver on their own threads; this lock puts their packets into the
	// interleaver one at a time.
	mutex_guard lock(&output->interleaved_mutex);
	track_keyframe_group(output, packet);
	interleaver_push(&output->interleaver, packet, time);
}

// Links the first video encoder with each audio encoder that is idle and has no partner yet. An
// audio encoder shared with another output keeps its earlier pairing, and hooking again adds no
// duplicates.
void pair_encoders(kiv_output_t *output)
{
	kiv_encoder_t *video = nullptr;
	for (kiv_encoder_t *encoder : output->video_encoders) {
		if (encoder) {
			video = encoder;
			break;
		}
	}
	if (!video)
		return;
	mutex_guard lock(&video->init_mutex);
	// Pairing is left alone once the video encoder runs.
	if (video->active)
		return;
	for (kiv_encoder_t *audio : output->audio_encoders) {
		if (!audio || audio->active || !audio->paired_encoders.empty())
			continue;
		// Both sides hold weak references; strong ones would form a cycle that keeps the two
		// encoders alive forever.
		audio->paired_encoders.push_back(kiv_encoder_get_weak_encoder(video));
		video->paired_encoders.push_back(kiv_encoder_get_weak_encoder(audio));
	}
}

// Gathers the duration of one packet of each encoder in nanoseconds and lets the interleaver
// derive its batch size from them.
void update_batch_size(kiv_output_t *output)
{
	std::vector<uint64_t> intervals;
	for (kiv_encoder_t *encoder : output->video_encoders) {
		video_t *video = encoder ? kiv_encoder_parent_video(encoder) : nullptr;
		if (!video)
			continue;
		const struct video_output_info *info = video_output_get_info(video);
		// At 60/1 fps a packet lasts 16666666 ns, and with a frame rate divisor of 2 it lasts
		// 33333333 ns. Multiplying before dividing keeps the precision.
		intervals.push_back(1000000000ull * info->fps_den * kiv_encoder_get_frame_rate_divisor(encoder) /
				    info->fps_num);
	}
	for (kiv_encoder_t *encoder : output->audio_encoders) {
		const uint32_t rate = encoder ? kiv_encoder_get_sample_rate(encoder) : 0;
		// 1024 frames at 48000 Hz give 21333333 ns. A rate of 0 is skipped, as it would divide by
		// zero.
		if (rate)
			intervals.push_back(1000000000ull * kiv_encoder_get_frame_size(encoder) / rate);
	}
	const size_t size = interleaver_add_batch_size(&output->interleaver, intervals.data(), intervals.size());
	blog(LOG_DEBUG, "Maximum interleaver batch size for '%s' calculated to be %zu packets", output->context.name,
	     size);
}

// Keeps both directions of the link in step: the slot owns a reference to the encoder, while the
// encoder lists the output as a plain pointer without owning it. Passing null empties the slot.
void set_encoder_slot(kiv_output_t *output, kiv_encoder_t **slot, kiv_encoder_t *encoder)
{
	if (*slot == encoder)
		return;
	if (kiv_encoder_t *old = *slot) {
		{
			mutex_guard lock(&old->outputs_mutex);
			// Erases one occurrence only. An encoder set in two slots is listed twice, and each
			// slot removes its own entry.
			auto it = std::find(old->outputs.begin(), old->outputs.end(), output);
			if (it != old->outputs.end())
				old->outputs.erase(it);
		}
		// Released after the lock's scope has ended, because this may be the last reference and
		// the mutex lives inside the encoder.
		kiv_encoder_release(old);
	}
	*slot = kiv_encoder_get_ref(encoder);
	// The reference can come back null, as when the slot is being cleared; then there is nothing
	// to list.
	if (*slot) {
		mutex_guard lock(&encoder->outputs_mutex);
		encoder->outputs.push_back(output);
	}
}

} // namespace

// Must run before any other encoded call on the output, since those lock the mutexes created here;
// output_encoded_free destroys them.
void output_encoded_init(kiv_output_t *output)
{
	pthread_mutex_init(&output->interleaved_mutex, nullptr);
	pthread_mutex_init(&output->packet_callbacks_mutex, nullptr);
	interleaver_reset(&output->interleaver);
}

// The order matters: pairing, the interleaver's tracks and the packet callback must all be ready
// before the first kiv_encoder_start, because packets may arrive from then on.
bool output_encoded_hook(kiv_output_t *output)
{
	if (interleaves(output))
		pair_encoders(output);
	{
		mutex_guard lock(&output->interleaved_mutex);
		interleaver_reset(&output->interleaver);
		// The interleaver learns here which tracks exist. A slot counts only when it has an
		// encoder and the type handles that kind of data.
		for (size_t i = 0; i < MAX_OUTPUT_VIDEO_ENCODERS; i++)
			output->interleaver.video_present[i] = output->video_encoders[i] && has_flag(output, KIV_OUTPUT_VIDEO);
		for (size_t j = 0; j < MAX_OUTPUT_AUDIO_ENCODERS; j++) {
			output->interleaver.audio_present[j] = output->audio_encoders[j] && has_flag(output, KIV_OUTPUT_AUDIO);
			output->interleaver.audio_frame_size[j] =
				output->audio_encoders[j] ? kiv_encoder_get_frame_size(output->audio_encoders[j]) : 0;
		}
		output->interleaver.send = send_interleaved;
		output->interleaver.send_param = output;
	}
	output->encoder_packet_cb = interleaves(output) ? interleave_packet : direct_packet;
	// With a delay, packets go from the encoder to the queue and from there to the callback chosen
	// above; the encoders are started with the queue's callback instead.
	if (output->delay_sec > 0)
		output->encoder_packet_cb = output_delay_setup(output, output->encoder_packet_cb);

	if (has_flag(output, KIV_OUTPUT_AUDIO)) {
		for (kiv_encoder_t *encoder : output->audio_encoders)
			if (encoder)
				kiv_encoder_start(encoder, output->encoder_packet_cb, output);
	}
	if (has_flag(output, KIV_OUTPUT_VIDEO)) {
		for (kiv_encoder_t *encoder : output->video_encoders)
			if (encoder)
				kiv_encoder_start(encoder, output->encoder_packet_cb, output);
	}
	update_batch_size(output);
	return true;
}

// Stops video before audio, the reverse of the order in output_encoded_hook.
void output_encoded_unhook(kiv_output_t *output)
{
	// Still null when the output was never hooked, so there is no encoder to stop.
	if (!output->encoder_packet_cb)
		return;
	if (has_flag(output, KIV_OUTPUT_VIDEO)) {
		for (kiv_encoder_t *encoder : output->video_encoders)
			if (encoder)
				kiv_encoder_stop(encoder, output->encoder_packet_cb, output);
	}
	if (has_flag(output, KIV_OUTPUT_AUDIO)) {
		for (kiv_encoder_t *encoder : output->audio_encoders)
			if (encoder)
				kiv_encoder_stop(encoder, output->encoder_packet_cb, output);
	}
}

// Emptying the slots first also takes the output off each encoder's list, so no encoder keeps a
// pointer to it. The mutexes go last, after the data they guard.
void output_encoded_free(kiv_output_t *output)
{
	// By reference, so that set_encoder_slot writes the null back into the array.
	for (kiv_encoder_t *&slot : output->video_encoders)
		set_encoder_slot(output, &slot, nullptr);
	for (kiv_encoder_t *&slot : output->audio_encoders)
		set_encoder_slot(output, &slot, nullptr);
	for (struct caption_track *&track : output->caption_tracks) {
		caption_track_destroy(track);
		track = nullptr;
	}
	interleaver_free(&output->interleaver);
	pthread_mutex_destroy(&output->interleaved_mutex);
	pthread_mutex_destroy(&output->packet_callbacks_mutex);
}

// Takes the mutex under which interleave_packet records keyframes, so clearing cannot collide with
// a packet being noted.
void output_keyframe_groups_clear(kiv_output_t *output)
{
	mutex_guard lock(&output->interleaved_mutex);
	keyframe_groups_clear(&output->keyframe_groups);
}

void output_captions_reset(kiv_output_t *output)
{
	for (struct caption_track *track : output->caption_tracks)
		if (track)
			caption_track_reset(track);
}

void output_captions_clear_texts(kiv_output_t *output)
{
	for (struct caption_track *track : output->caption_tracks)
		if (track)
			caption_track_clear_texts(track);
}

extern "C" {

void kiv_output_set_video_encoder2(kiv_output_t *output, kiv_encoder_t *encoder, size_t track)
{
	if (!kiv_ptr_valid(output, "kiv_output_set_video_encoder2") || !output_is_encoded(output) ||
	    !has_flag(output, KIV_OUTPUT_VIDEO))
		return;
	if (encoder && kiv_encoder_get_type(encoder) != KIV_ENCODER_VIDEO) {
		blog(LOG_WARNING, "kiv_output_set_video_encoder: encoder passed is not a video encoder");
		return;
	}
	// The slots are read without a lock in track_of while packets flow, so they may change only
	// while the output is inactive.
	if (output->active) {
		blog(LOG_WARNING, "%s: tried to set video encoder on output \"%s\" while the output is still active!",
		     "kiv_output_set_video_encoder2", output->context.name);
		return;
	}
	const bool multi = has_flag(output, KIV_OUTPUT_MULTI_TRACK_VIDEO);
	// Without the multi-track flag only track 0 is accepted; with it, 0 to 9.
	if ((!multi && track != 0) || track >= MAX_OUTPUT_VIDEO_ENCODERS)
		return;
	// Setting the same encoder again returns before the caption track below would be replaced and
	// its pending captions lost.
	if (output->video_encoders[track] == encoder)
		return;

	set_encoder_slot(output, &output->video_encoders[track], encoder);
	// The caption track lives and dies with the slot's encoder, so an emptied slot holds null,
	// which the caption functions skip.
	caption_track_destroy(output->caption_tracks[track]);
	output->caption_tracks[track] = encoder ? caption_track_create() : nullptr;
	// A size set on the output earlier reaches the encoder of track 0 only; one nonzero dimension
	// is enough to pass both on.
	if (encoder && track == 0 && (output->scaled_width || output->scaled_height))
		kiv_encoder_set_scaled_size(encoder, output->scaled_width, output->scaled_height);
}

void kiv_output_set_video_encoder(kiv_output_t *output, kiv_encoder_t *encoder)
{
	kiv_output_set_video_encoder2(output, encoder, 0);
}

void kiv_output_set_audio_encoder(kiv_output_t *output, kiv_encoder_t *encoder, size_t track)
{
	if (!kiv_ptr_valid(output, "kiv_output_set_audio_encoder") || !output_is_encoded(output) ||
	    !has_flag(output, KIV_OUTPUT_AUDIO))
		return;
	if (encoder && kiv_encoder_get_type(encoder) != KIV_ENCODER_AUDIO) {
		blog(LOG_WARNING, "kiv_output_set_audio_encoder: encoder passed is not an audio encoder");
		return;
	}
	if (output->active) {
		blog(LOG_WARNING, "%s: tried to set audio encoder %d on output \"%s\" while the output is still active!",
		     "kiv_output_set_audio_encoder", (int)track, output->context.name);
		return;
	}
	const bool multi = has_flag(output, KIV_OUTPUT_MULTI_TRACK);
	// Audio has its own multi-track flag, separate from the video one, and allows tracks 0 to 5.
	if ((!multi && track != 0) || track >= MAX_OUTPUT_AUDIO_ENCODERS)
		return;
	set_encoder_slot(output, &output->audio_encoders[track], encoder);
}

// Initializes the encoders of the kinds the type handles, video first, and ends at the first
// failure. Those initialized before it stay so.
bool kiv_output_initialize_encoders(kiv_output_t *output, uint32_t flags)
{
	(void)flags;
	if (!output_check_encoded(output, "kiv_output_initialize_encoders"))
		return false;
	if (output->active)
		return output->delay_active;

	std::vector<kiv_encoder_t *> encoders;
	if (has_flag(output, KIV_OUTPUT_VIDEO))
		for (kiv_encoder_t *encoder : output->video_encoders)
			if (encoder)
				encoders.push_back(encoder);
	if (has_flag(output, KIV_OUTPUT_AUDIO))
		for (kiv_encoder_t *encoder : output->audio_encoders)
			if (encoder)
				encoders.push_back(encoder);
	for (kiv_encoder_t *encoder : encoders) {
		if (!kiv_encoder_initialize_internal(encoder)) {
			// The encoder's message is handed to the output, so the caller can read the reason
			// from there.
			kiv_output_set_last_error(output, kiv_encoder_get_last_error(encoder));
			return false;
		}
	}
	return true;
}

void kiv_output_add_packet_callback(kiv_output_t *output, kiv_encoder_packet_cb packet_cb, void *param)
{
	if (!kiv_ptr_valid(output, "kiv_output_add_packet_callback") || !packet_cb)
		return;
	mutex_guard lock(&output->packet_callbacks_mutex);
	// Inserted at the front, so the newest callback runs first. Duplicates are kept: a pair added
	// twice runs twice and needs two removals.
	output->packet_callbacks.insert(output->packet_callbacks.begin(), {packet_cb, param});
}

// Function and param must both match, and one registration is removed per call. As
// send_interleaved holds the same mutex during its calls, the removed registration is not running
// once this returns.
void kiv_output_remove_packet_callback(kiv_output_t *output, kiv_encoder_packet_cb packet_cb, void *param)
{
	if (!kiv_ptr_valid(output, "kiv_output_remove_packet_callback"))
		return;
	mutex_guard lock(&output->packet_callbacks_mutex);
	auto it = std::find(output->packet_callbacks.begin(), output->packet_callbacks.end(),
			    std::make_pair(packet_cb, param));
	if (it != output->packet_callbacks.end())
		output->packet_callbacks.erase(it);
}

// The same caption data goes to each video track that has an encoder, so all video renditions
// carry it.
void kiv_output_caption(kiv_output_t *output, const uint8_t *packets, size_t count)
{
	if (!kiv_ptr_valid(output, "kiv_output_caption") || !packets)
		return;
	for (struct caption_track *track : output->caption_tracks)
		if (track)
			caption_track_add_data(track, packets, count);
}

void kiv_output_output_caption_text2(kiv_output_t *output, const char *text, double duration)
{
	if (!kiv_ptr_valid(output, "kiv_output_output_caption_text2") || !text)
		return;
	// Text sent while the output is inactive is dropped, not kept for the next start.
	if (!kiv_output_active(output))
		return;
	blog(LOG_DEBUG, "Caption text: %s", text);
	for (struct caption_track *track : output->caption_tracks)
		if (track)
			caption_track_add_text(track, text, duration);
}

void kiv_output_output_caption_text1(kiv_output_t *output, const char *text)
{
	kiv_output_output_caption_text2(output, text, 2.0);
}

} // extern "C"
