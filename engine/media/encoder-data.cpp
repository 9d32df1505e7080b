// The encoder's data path: consumers start and stop it; frames and audio blocks arrive on
// the video-output and audio threads, paired encoders and groups line up their starts,
// audio is cut into the type's frame size, and the packets go to every consumer.

#include "media/encoder-internal.h"

#include <string.h>

#include <algorithm>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/mutex-guard.h"
#include "foundation/os-time.h"
#include "objects/kiv-video-internal.h"

// Feeds raw pictures and sound to the encoder type and turns the results into timed packets. The
// first kiv_encoder_start resets the counters and lets begin_receiving connect the media; after
// that receive_video or receive_audio runs on a media thread, do_encode calls the type, and
// send_off_encoder_packet stamps the packet and passes it to the callbacks. start_ts, zero until
// the encoder has begun, ties these steps together: the group gate, the audio alignment and the
// packet times all read it. An encode failure ends in full_stop, which leaves a video disconnect
// for a later start, stop or free to finish.
bool group_started_on(kiv_encoder_t *encoder, uint64_t timestamp)
{
	struct kiv_encoder_group *group = encoder->encoder_group;
	if (!group || encoder->start_ts)
		return true;
	mutex_guard lock(&group->mutex);
	// Only an exact match opens the gate, so members that see the same frame begin on the same
	// picture. A start_timestamp of 0 means that no start is fixed yet.
	return group->start_timestamp && group->start_timestamp == timestamp;
}

void kiv_encoder_group_fix_start(kiv_encoder_t *encoder, uint64_t timestamp)
{
	struct kiv_encoder_group *group = encoder->encoder_group;
	if (!group)
		return;
	mutex_guard lock(&group->mutex);
	// The start is fixed once, at the first timestamp passed in after every member has started:
	// with two of three members started it stays 0. It holds until stop_receiving clears it with
	// the last running member.
	if (group->num_encoders_started >= group->encoders.size() && !group->start_timestamp)
		group->start_timestamp = timestamp;
}

namespace {

bool is_video(const kiv_encoder_t *encoder)
{
	return encoder->info.type == KIV_ENCODER_VIDEO;
}

/* Audio encoders have no frame-rate divisor: their packets count in whole frames. */
uint32_t divisor_of(const kiv_encoder_t *encoder)
{
	return encoder->frame_rate_divisor ? encoder->frame_rate_divisor : 1;
}

bool do_encode(kiv_encoder_t *encoder, struct encoder_frame *frame, const uint64_t *frame_time)
{
	// The exchange clears the request before the settings are read, so a request that arrives
	// during the update is kept for the next frame.
	if (encoder->reconfigure_requested.exchange(false))
		encoder->info.update(encoder->context.data, encoder->context.settings);

	struct encoder_packet packet = {};
	// One packet spans divisor frames, so the numerator grows with it: 1/60 with a divisor of 2
	// gives 2/60. pts and dts still count in units of 1/timebase_den.
	packet.timebase_num = (int32_t)(encoder->timebase_num * divisor_of(encoder));
	packet.timebase_den = (int32_t)encoder->timebase_den;
	packet.encoder = encoder;

	bool received = false;
	const uint64_t start = os_gettime_ns();
	const bool success = encoder->info.encode(encoder->context.data, frame, &packet, &received);
	// The record must be in the list before the packet is sent off, because
	// send_off_encoder_packet looks it up by pts. Audio passes no frame time and leaves no record;
	// a failed encode leaves 0 as its end time.
	if (frame_time)
		encoder->packet_times.push_back({frame->pts, *frame_time, start, success ? os_gettime_ns() : 0, 0});

	send_off_encoder_packet(encoder, success, received, &packet);
	return success;
}

void receive_video(void *param, struct video_data *frame)
{
	kiv_encoder_t *encoder = (kiv_encoder_t *)param;
	if (!encoder->active)
		return; /* stopped after an encode failure, disconnect pending */

	if (!group_started_on(encoder, frame->timestamp))
		return;

	// Until its first packet is out, a video encoder drops frames that are older than the first
	// block of any paired encoder, or that come before that block has arrived. That way the
	// picture never begins ahead of the sound. A paired encoder that no longer exists does not
	// hold it back.
	if (!encoder->first_received && !encoder->paired_encoders.empty()) {
		for (kiv_weak_encoder_t *weak : encoder->paired_encoders) {
			kiv_encoder_t *paired = kiv_weak_encoder_get_encoder(weak);
			if (!paired)
				continue;
			const bool audio_ready = paired->first_received && frame->timestamp >= paired->first_raw_ts;
			kiv_encoder_release(paired);
			if (!audio_ready)
				return;
		}
	}

	if (pause_check_video(&encoder->pause, frame->timestamp))
		return;

	struct encoder_frame enc_frame = {};
	for (size_t i = 0; i < MAX_AV_PLANES; i++) {
		enc_frame.data[i] = frame->data[i];
		enc_frame.linesize[i] = frame->linesize[i];
	}
	enc_frame.frames = 1;
	enc_frame.pts = encoder->cur_pts;
	if (!encoder->start_ts)
		encoder->start_ts = frame->timestamp;

	// With a time base of 1/60 and a divisor of 2 the pts run 0, 2, 4; with 1001/60000 and no
	// divisor they run 0, 1001, 2002. A failed frame does not advance the count.
	if (do_encode(encoder, &enc_frame, &frame->timestamp))
		encoder->cur_pts += (int64_t)divisor_of(encoder) * encoder->timebase_num;
}

void clear_audio_input(kiv_encoder_t *encoder)
{
	for (size_t i = 0; i < encoder->planes; i++)
		deque_free(&encoder->audio_input_buffer[i]);
}

void push_audio(kiv_encoder_t *encoder, const struct audio_data *data, size_t offset_bytes)
{
	const size_t bytes = data->frames * encoder->blocksize;
	// An offset at or past the end of the block queues nothing, which also keeps the subtraction
	// below from wrapping.
	if (offset_bytes >= bytes)
		return;
	for (size_t i = 0; i < encoder->planes; i++)
		deque_push_back(&encoder->audio_input_buffer[i], data->data[i] + offset_bytes, bytes - offset_bytes);
}

/* Queues the block; false while the audio waits for its paired video encoder's start. */
bool buffer_audio(kiv_encoder_t *encoder, struct audio_data *data)
{
	size_t cut_bytes = 0;
	bool go = true;

	kiv_encoder_t *paired = nullptr;
	if (!encoder->start_ts && !encoder->paired_encoders.empty())
		paired = kiv_weak_encoder_get_encoder(encoder->paired_encoders[0]);

	if (paired) {
		const uint64_t video_start = paired->start_ts;
		const uint64_t end = data->timestamp + audio_frames_to_ns(encoder->samplerate, data->frames);
		// The video has not begun, or the whole block lies before its start. The block is still
		// queued below, since a later call may need part of what has piled up, but the caller must
		// not encode yet.
		if (!video_start || end <= video_start) {
			go = false;
		} else {
			if (data->timestamp < video_start) {
				// Whole samples ahead of the video start are cut: at 48000 Hz a block that begins
				// 5 ms early loses 240 frames, which is 960 bytes per plane with a blocksize of 4.
				const uint64_t frames = (uint64_t)encoder->samplerate * (video_start - data->timestamp) / 1000000000;
				cut_bytes = (size_t)frames * encoder->blocksize;
			}
			// The block itself reaches back to the video start, so whatever was queued before it
			// is too old to use.
			if (data->timestamp <= video_start) {
				clear_audio_input(encoder);
			} else {
				/* audio queued ahead of the video start: take it out and queue it again from
				 * the video start on */
				size_t queued = encoder->audio_input_buffer[0].size;
				size_t skip = 0;
				// The queue is taken to begin at first_raw_ts, so the distance from there to the
				// video start gives the part to drop: 30 ms at 48000 Hz is 1440 frames. The limit
				// to the queued size keeps the pointer and length below in range.
				if (encoder->first_raw_ts < video_start)
					skip = (size_t)((uint64_t)encoder->samplerate * (video_start - encoder->first_raw_ts) /
							1000000000) *
					       encoder->blocksize;
				skip = std::min(skip, queued);
				for (size_t i = 0; i < encoder->planes; i++) {
					std::vector<uint8_t> kept(queued);
					deque_pop_front(&encoder->audio_input_buffer[i], kept.data(), queued);
					deque_push_back(&encoder->audio_input_buffer[i], kept.data() + skip, queued - skip);
				}
			}
			// Audio takes the video's start time, not its own block's, so both count their packet
			// times from the same instant.
			encoder->start_ts = video_start;
		}
		kiv_encoder_release(paired);
	} else if (!encoder->start_ts) {
		// Without a living paired encoder the sound starts at its own first block that passed the
		// pause check.
		encoder->start_ts = data->timestamp;
	}

	push_audio(encoder, data, cut_bytes);
	return go;
}

// The caller must have checked that a full frame is queued. The samples are copied into
// audio_output_buffer, which kiv_encoder_start allocated at framesize_bytes per plane, and pts
// counts samples: a framesize of 1024 gives 0, 1024, 2048.
bool send_audio_frame(kiv_encoder_t *encoder)
{
	struct encoder_frame frame = {};
	for (size_t i = 0; i < encoder->planes; i++) {
		deque_pop_front(&encoder->audio_input_buffer[i], encoder->audio_output_buffer[i],
				encoder->framesize_bytes);
		frame.data[i] = encoder->audio_output_buffer[i];
		frame.linesize[i] = (uint32_t)encoder->framesize_bytes;
	}
	frame.frames = (uint32_t)encoder->framesize;
	frame.pts = encoder->cur_pts;
	if (!do_encode(encoder, &frame, nullptr))
		return false;
	encoder->cur_pts += (int64_t)encoder->framesize;
	return true;
}

void receive_audio(void *param, size_t mix_idx, struct audio_data *block)
{
	kiv_encoder_t *encoder = (kiv_encoder_t *)param;
	// Only the record is copied, not the samples it points to, so changes to its fields during the
	// pause check stay out of the caller's block.
	struct audio_data data = *block;

	// For audio first_received means that a block has arrived, not that a packet came out. Paired
	// video encoders wait for it and compare their frames with first_raw_ts.
	if (!encoder->first_received) {
		encoder->first_raw_ts = data.timestamp;
		encoder->first_received = true;
		clear_audio_input(encoder);
	}

	if (pause_check_audio(&encoder->pause, &data, encoder->samplerate, encoder->blocksize))
		return;

	if (!buffer_audio(encoder, &data))
		return;
	// One block can fill several frames or none: with a framesize of 1024, 2500 queued frames give
	// two encodes and leave 452 for the next block. The test for zero matters, because a frame
	// size of 0 would keep the loop running forever.
	while (encoder->framesize_bytes && encoder->audio_input_buffer[0].size >= encoder->framesize_bytes) {
		if (!send_audio_frame(encoder))
			break;
	}
}

bool takes_textures(const kiv_encoder_t *encoder)
{
	return (encoder->info.caps & KIV_ENCODER_CAP_PASS_TEXTURE) &&
	       (encoder->info.encode_texture || encoder->info.encode_texture2);
}

/* False when the encoder can take neither textures from its mix nor raw frames. */
bool begin_receiving(kiv_encoder_t *encoder)
{
	encoder->gpu_encoding = false;
	if (is_video(encoder) && takes_textures(encoder) &&
	    (kiv_encoder_video_tex_active(encoder, VIDEO_FORMAT_NV12) ||
	     kiv_encoder_video_tex_active(encoder, VIDEO_FORMAT_P010))) {
		if (!kiv_start_gpu_encode(encoder)) {
			blog(LOG_ERROR, "encoder '%s': the GPU encoding of its video could not start", encoder->context.name);
			return false;
		}
		encoder->gpu_encoding = true;
	} else if (is_video(encoder)) {
		/* a type that only takes textures has nothing to encode raw frames with */
		if (!encoder->info.encode) {
			blog(LOG_ERROR, "encoder '%s': its video has no GPU texture path and the type takes only textures",
			     encoder->context.name);
			return false;
		}
		video_t *video = (video_t *)encoder->media;
		const struct video_output_info *info = video_output_get_info(video);
		struct video_conversion_info conversion = {};
		conversion.format = info->format;
		conversion.colorspace = info->colorspace;
		conversion.range = info->range;
		conversion.width = kiv_encoder_get_width(encoder);
		conversion.height = kiv_encoder_get_height(encoder);
		if (encoder->info.get_video_info)
			encoder->info.get_video_info(encoder->context.data, &conversion);
		// A type that scales by itself gets the output's own size. The check comes after
		// get_video_info so that it has the last word on width and height.
		if (encoder->info.caps & KIV_ENCODER_CAP_SCALING) {
			conversion.width = info->width;
			conversion.height = info->height;
		}
		kiv_start_raw_video(video, &conversion, encoder->frame_rate_divisor, receive_video, encoder);
	}
	if (!is_video(encoder)) {
		struct audio_conversion_info conversion;
		encoder_audio_conversion(encoder, &conversion);
		audio_output_connect((audio_t *)encoder->media, encoder->mixer_idx, &conversion, receive_audio, encoder);
	}

	if (struct kiv_encoder_group *group = encoder->encoder_group) {
		bool all_started;
		{
			mutex_guard lock(&group->mutex);
			// Only the member that completes the group sees the count equal its size, so the group
			// is queued once per full start.
			all_started = ++group->num_encoders_started == group->encoders.size();
		}
		/* queued without the group's mutex: the pacing step takes the ready list's mutex
		 * before the group's */
		if (all_started)
			queue_ready_encoder_group(encoder);
	}
	// Set last, so the early returns above leave it false, and receive_video ignores frames that
	// arrive before this point.
	encoder->active = true;
	return true;
}

void stop_video(kiv_encoder_t *encoder)
{
	if (encoder->gpu_encoding)
		kiv_stop_gpu_encode(encoder);
	else
		kiv_stop_raw_video((video_t *)encoder->media, receive_video, encoder);
	encoder->gpu_encoding = false;
}

/* A video disconnect that could not run on the video thread itself (disconnecting inside
 * the frame callback would change the list being walked). */
void finish_deferred_disconnect(kiv_encoder_t *encoder)
{
	if (encoder->video_disconnect_pending.exchange(false))
		stop_video(encoder);
}

void stop_receiving(kiv_encoder_t *encoder, bool shutdown, bool on_media_thread = false)
{
	if (is_video(encoder)) {
		/* on the video thread the callback list is being walked; on the GPU encoding thread
		 * stopping would wait for that thread itself */
		if (on_media_thread)
			encoder->video_disconnect_pending = true;
		else
			stop_video(encoder);
	} else {
		/* the audio output's lock is recursive and its mixes tolerate a callback that
		 * disconnects itself */
		audio_output_disconnect((audio_t *)encoder->media, encoder->mixer_idx, receive_audio, encoder);
	}

	if (struct kiv_encoder_group *group = encoder->encoder_group) {
		mutex_guard lock(&group->mutex);
		// The count is unsigned, so it is tested before it is lowered. Clearing the start with the
		// last member makes the next run wait for a new common frame.
		if (group->num_encoders_started && --group->num_encoders_started == 0)
			group->start_timestamp = 0;
	}
	// kiv_encoder_stop asks for the shutdown while it holds init_mutex. full_stop runs on an
	// encoding thread without that mutex and leaves the plug-in data in place.
	if (shutdown)
		encoder_shutdown(encoder);
	encoder->initialized = false;
	encoder->active = false;
}

/* After an encode failure: every output using the encoder stops, and its type learns that
 * no more packets come. */
void full_stop(kiv_encoder_t *encoder)
{
	{
		mutex_guard lock(&encoder->outputs_mutex);
		for (struct kiv_output *output : encoder->outputs) {
			kiv_output_force_stop(output);
			mutex_guard interleaving(&output->interleaved_mutex);
			if (output->info.encoded_packet && output->context.data)
				output->info.encoded_packet(output->context.data, nullptr);
		}
	}
	{
		// With the callbacks gone no consumer gets another packet, and the next kiv_encoder_start
		// counts as a first one that connects the media again.
		mutex_guard lock(&encoder->callbacks_mutex);
		encoder->callbacks.clear();
	}
	stop_receiving(encoder, false, true);
}

/* The record of the frame with this pts, taken out of the list (newest first). */
bool take_packet_time(kiv_encoder_t *encoder, int64_t pts, struct encoder_packet_time *out)
{
	for (auto it = encoder->packet_times.rbegin(); it != encoder->packet_times.rend(); ++it) {
		if (it->pts == pts) {
			*out = *it;
			// A reverse iterator's base is one element further on, so the step with std::next is
			// needed to erase the match itself: for records 0, 2, 4 and a match on 4, it.base()
			// would be the end of the list.
			encoder->packet_times.erase(std::next(it).base());
			return true;
		}
	}
	return false;
}

/* A consumer's first video packet: only a keyframe, with the type's SEI in front of it. */
void send_first_video_packet(kiv_encoder_t *encoder, struct encoder_callback *cb, struct encoder_packet *packet,
			     struct encoder_packet_time *time)
{
	// Other packets are dropped and sent_first_packet stays false, so a consumer that joins in
	// mid-stream waits for the next keyframe.
	if (!packet->keyframe)
		return;

	uint8_t *sei = nullptr;
	size_t sei_size = 0;
	if (encoder->info.get_sei_data && encoder->info.get_sei_data(encoder->context.data, &sei, &sei_size) &&
	    sei && sei_size) {
		struct encoder_packet prefixed = *packet;
		uint8_t *data = (uint8_t *)bmalloc(sei_size + packet->size);
		memcpy(data, sei, sei_size);
		memcpy(data + sei_size, packet->data, packet->size);
		prefixed.data = data;
		prefixed.size = sei_size + packet->size;
		cb->new_packet(cb->param, &prefixed, time);
		// The joined buffer lives only for the duration of the callback; a consumer that wants the
		// data longer must copy it there.
		bfree(data);
	} else {
		cb->new_packet(cb->param, packet, time);
	}
	cb->sent_first_packet = true;
}

} // namespace

void send_off_encoder_packet(kiv_encoder_t *encoder, bool success, bool received, struct encoder_packet *packet)
{
	if (!success) {
		blog(LOG_ERROR, "Error encoding with encoder '%s'", encoder->context.name);
		full_stop(encoder);
		return;
	}
	// Success without a packet is normal: an encoder may hold frames back before it gives out its
	// first one.
	if (!received)
		return;

	if (!encoder->first_received && is_video(encoder)) {
		// The first dts becomes the zero point, so the first packet lands on start_ts whatever its
		// dts is. With a first dts of -2 at 1/60 the offset is -33333 and dts_usec comes to
		// start_ts / 1000 exactly.
		encoder->offset_usec = packet->dts * 1000000 / packet->timebase_den;
		encoder->first_received = true;
	}
	packet->dts_usec = packet->dts * 1000000 / packet->timebase_den + (int64_t)(encoder->start_ts / 1000) -
			   encoder->offset_usec;
	{
		mutex_guard lock(&encoder->pause.mutex);
		// dts_usec leaves pauses out; sys_dts_usec adds the pause offset back, converted from
		// nanoseconds. The offset is read under the pause mutex.
		packet->sys_dts_usec = packet->dts_usec + (int64_t)(encoder->pause.ts_offset / 1000);
	}

	struct encoder_packet_time time = {};
	bool have_time = false;
	if (is_video(encoder)) {
		have_time = take_packet_time(encoder, packet->pts, &time);
		if (!have_time)
			blog(LOG_DEBUG, "%s: Encoder packet timing for PTS %lld not found", "send_off_encoder_packet",
			     (long long)packet->pts);
	}

	{
		mutex_guard lock(&encoder->callbacks_mutex);
		// Going from last to first, an erase at the current position moves only entries that were
		// already served.
		for (size_t i = encoder->callbacks.size(); i > 0; i--) {
			struct encoder_callback *cb = &encoder->callbacks[i - 1];
			if (!is_video(encoder) || cb->sent_first_packet)
				cb->new_packet(cb->param, packet, have_time ? &time : nullptr);
			else
				send_first_video_packet(encoder, cb, packet, have_time ? &time : nullptr);
		}
	}

	if (is_video(encoder))
		encoder->encoded_frames++;
}

void encoder_data_free(kiv_encoder_t *encoder)
{
	// A pending disconnect has to come first, since the video side still holds this encoder as its
	// callback parameter.
	finish_deferred_disconnect(encoder);
	for (size_t i = 0; i < MAX_AV_PLANES; i++) {
		deque_free(&encoder->audio_input_buffer[i]);
		bfree(encoder->audio_output_buffer[i]);
		encoder->audio_output_buffer[i] = nullptr;
	}
}

extern "C" {

void kiv_encoder_start(kiv_encoder_t *encoder, kiv_encoder_packet_cb new_packet, void *param)
{
	if (!kiv_ptr_valid(encoder, "kiv_encoder_start") || kiv_ptr_invalid((const void *)new_packet, "kiv_encoder_start", "new_packet"))
		return;

	mutex_guard init(&encoder->init_mutex);
	// A disconnect left over from a failed run must finish before a new connection is made; later
	// it would tear down the new one.
	finish_deferred_disconnect(encoder);
	if (!encoder->context.data || !encoder->media)
		return;

	bool first;
	{
		mutex_guard lock(&encoder->callbacks_mutex);
		for (const struct encoder_callback &cb : encoder->callbacks) {
			// The function and its parameter together identify a consumer; a second start with the
			// same pair changes nothing.
			if (cb.new_packet == new_packet && cb.param == param)
				return;
		}
		first = encoder->callbacks.empty();
		encoder->callbacks.push_back({false, new_packet, param});
	}

	// Later consumers join the running encoder without resetting its pts or its media connection.
	if (first) {
		encoder->paused = false;
		pause_reset(&encoder->pause);
		encoder->cur_pts = 0;
		if (!is_video(encoder)) {
			for (size_t i = 0; i < encoder->planes; i++) {
				bfree(encoder->audio_output_buffer[i]);
				encoder->audio_output_buffer[i] = (uint8_t *)bmalloc(encoder->framesize_bytes);
			}
		}
		if (!begin_receiving(encoder)) {
			mutex_guard lock(&encoder->callbacks_mutex);
			// Nothing is connected, so the list is emptied; otherwise the next start would not be
			// the first and would never try to connect.
			encoder->callbacks.clear();
		}
	}
}

void kiv_encoder_stop(kiv_encoder_t *encoder, kiv_encoder_packet_cb new_packet, void *param)
{
	if (!kiv_ptr_valid(encoder, "kiv_encoder_stop") || kiv_ptr_invalid((const void *)new_packet, "kiv_encoder_stop", "new_packet"))
		return;

	struct kiv_encoder_group *group = nullptr;
	{
		mutex_guard init(&encoder->init_mutex);
		finish_deferred_disconnect(encoder);
		bool last = false;
		{
			mutex_guard lock(&encoder->callbacks_mutex);
			auto it = std::find_if(encoder->callbacks.begin(), encoder->callbacks.end(),
					       [&](const struct encoder_callback &cb) {
						       return cb.new_packet == new_packet && cb.param == param;
					       });
			if (it != encoder->callbacks.end()) {
				encoder->callbacks.erase(it);
				// Only a call that really removed the final consumer counts as the last, so
				// stopping with an unknown pair does not shut the encoder down.
				last = encoder->callbacks.empty();
			}
		}
		encoder->packet_times.clear();
		// After full_stop active is already false, so the group's count is not lowered a second
		// time.
		if (last && encoder->active)
			stop_receiving(encoder, true);
		group = encoder->encoder_group;
	}

	if (group) {
		bool free_group;
		{
			mutex_guard lock(&group->mutex);
			// The decision is made under the group's mutex, but the group is freed after the lock
			// is gone, because the mutex is part of the group.
			free_group = group->destroy_on_stop && group->num_encoders_started == 0;
		}
		if (free_group)
			encoder_group_free(group);
	}
}

} // extern "C"
