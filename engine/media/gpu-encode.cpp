// GPU encoding: encoders whose type takes textures get each frame of their video mix as a
// shared NV12 (or P010) texture pair instead of a CPU read-back. The render loop converts the
// frame into a pair from a pool of ten and queues it; one thread per mix hands it to every
// texture encoder of the mix and returns it to the pool. The texture itself crosses threads
// through its keyed mutex: each holder releases it with the next key.

#include "objects/kiv-internal.h"
#include "objects/kiv-video-internal.h"

#include <utility>
#include <vector>

#include "foundation/atomic.h"
#include "foundation/base.h"
#include "foundation/mutex-guard.h"
#include "foundation/os-time.h"
#include "foundation/profiler.h"
#include "graphics/graphics.h"
#include "media/encoder-internal.h"

namespace {

constexpr int gpu_texture_pool_size = 10;
constexpr uint32_t wait_without_limit = 0xFFFFFFFFu;

static_assert(sizeof(struct gpu_texture_frame) == 48, "the render loop's texture queues hold 48-byte records");

bool stop_requested(const struct kiv_video_mix *mix)
{
	return __atomic_load_n(&mix->gpu_encode_stop, __ATOMIC_SEQ_CST);
}

uint32_t divisor_of(const kiv_encoder_t *encoder)
{
	return encoder->frame_rate_divisor ? encoder->frame_rate_divisor : 1;
}

/* Whether the encoder takes the frame at this time: its group has started on it (or earlier),
 * its paired audio has begun, it is not paused and its divisor does not skip it. */
bool encoder_takes_frame(kiv_encoder_t *encoder, uint64_t timestamp)
{
	if (!group_started_on(encoder, timestamp))
		return false;

	if (!encoder->first_received && !encoder->paired_encoders.empty()) {
		for (kiv_weak_encoder_t *weak : encoder->paired_encoders) {
			kiv_encoder_t *paired = kiv_weak_encoder_get_encoder(weak);
			if (!paired)
				continue;
			const bool audio_ready = paired->first_received && paired->first_raw_ts <= timestamp;
			kiv_encoder_release(paired);
			if (!audio_ready)
				return false;
		}
	}

	if (pause_check_video(&encoder->pause, timestamp))
		return false;

	if (encoder->reconfigure_requested.exchange(false) && encoder->info.update)
		encoder->info.update(encoder->context.data, encoder->context.settings);

	const uint32_t skip = encoder->frame_rate_divisor_counter++;
	if (encoder->frame_rate_divisor_counter >= divisor_of(encoder))
		encoder->frame_rate_divisor_counter = 0;
	return skip == 0;
}

/* One frame to every encoder that takes it; returns the key the last holder released with. */
uint64_t encode_frame(const struct gpu_texture_frame &frame, const std::vector<kiv_encoder_t *> &encoders)
{
	const uint64_t timestamp = frame.timestamp;
	uint64_t lock_key = frame.lock_key;
	uint64_t next_key = frame.lock_key;
	size_t locks = 0;

	for (kiv_encoder_t *encoder : encoders) {
		struct encoder_packet packet = {};
		packet.timebase_num = (int32_t)(encoder->timebase_num * divisor_of(encoder));
		packet.timebase_den = (int32_t)encoder->timebase_den;
		packet.encoder = encoder;

		if (!encoder_takes_frame(encoder, timestamp))
			continue;
		if (!encoder->start_ts)
			encoder->start_ts = timestamp;

		/* the last encoder of the frame hands the texture back to the render loop (key 0) */
		locks++;
		next_key = locks == encoders.size() ? 0 : next_key + 1;

		bool received = false;
		const uint64_t start = os_gettime_ns();
		profile_start("gpu_encode_frame");
		bool success;
		if (encoder->info.encode_texture2) {
			struct encoder_texture texture = {frame.handle, {frame.texture, frame.texture_uv, nullptr}};
			success = encoder->info.encode_texture2(encoder->context.data, &texture, encoder->cur_pts, lock_key,
								&next_key, &packet, &received);
		} else {
			success = encoder->info.encode_texture(encoder->context.data, frame.handle, encoder->cur_pts,
							       lock_key, &next_key, &packet, &received);
		}
		profile_end("gpu_encode_frame");

		if (timestamp)
			encoder->packet_times.push_back(
				{encoder->cur_pts, timestamp, start, success ? os_gettime_ns() : 0, 0});
		send_off_encoder_packet(encoder, success, received, &packet);

		lock_key = next_key;
		encoder->cur_pts += (int64_t)encoder->timebase_num * divisor_of(encoder);
	}
	return next_key;
}

void *gpu_encode_thread(void *param)
{
	kiv_gpu_encode_thread((struct kiv_video_mix *)param);
	return nullptr;
}

} // namespace

extern "C" {

int kiv_gpu_encode_thread(struct kiv_video_mix *mix)
{
	const uint64_t interval = video_output_get_frame_time(mix->video);
	os_set_thread_name("kiv gpu encode thread");
	const char *profiler_name =
		profile_store_name(kiv_get_profiler_name_store(), "kiv_gpu_encode_thread(%g\xC2\xA0ms)", (double)interval / 1e6);
	profile_register_root(profiler_name, interval);

	std::vector<kiv_encoder_t *> encoders;
	/* The first wake-up is spent: the thread works one frame behind the render loop, so the
	 * loop can queue the next frame while the encoders still hold this one. */
	int wait_frames = 1;

	while (os_sem_wait(mix->gpu_encode_semaphore) == 0) {
		if (stop_requested(mix))
			break;
		if (wait_frames) {
			wait_frames--;
			continue;
		}

		profile_start(profiler_name);
		os_event_reset(mix->gpu_encode_inactive);

		struct gpu_texture_frame frame = {};
		bool have_frame = false;
		{
			mutex_guard lock(&mix->gpu_encoder_mutex);
			if (mix->gpu_encoder_queue.size >= sizeof(frame)) {
				deque_pop_front(&mix->gpu_encoder_queue, &frame, sizeof(frame));
				have_frame = true;
				video_output_count_gpu_frame(mix->video);
				for (size_t i = 0; i < mix->gpu_encoders.num; i++) {
					if (kiv_encoder_t *encoder = kiv_encoder_get_ref(mix->gpu_encoders.array[i]))
						encoders.push_back(encoder);
				}
			}
		}

		if (have_frame) {
			const uint64_t next_key = encode_frame(frame, encoders);

			mutex_guard lock(&mix->gpu_encoder_mutex);
			frame.lock_key = next_key;
			if (--frame.count <= 0) {
				deque_push_back(&mix->gpu_encoder_avail_queue, &frame, sizeof(frame));
			} else {
				/* the render loop fell behind: the same picture stands for the next interval */
				frame.timestamp += interval;
				deque_push_front(&mix->gpu_encoder_queue, &frame, sizeof(frame));
				video_output_count_gpu_skip(mix->video);
			}
		}

		os_event_signal(mix->gpu_encode_inactive);
		for (kiv_encoder_t *encoder : encoders)
			kiv_encoder_release(encoder);
		encoders.clear();
		profile_end(profiler_name);
		profile_reenable_thread();
	}
	return 0;
}

bool kiv_gpu_encode_setup(struct kiv_video_mix *mix)
{
	const struct video_output_info *info = video_output_get_info(mix->video);
	__atomic_store_n(&mix->gpu_encode_stop, false, __ATOMIC_SEQ_CST);

	const uint32_t flags = GS_TEX_RENDER_TARGET | GS_TEX_SHARED_ALT;
	for (int i = 0; i < gpu_texture_pool_size; i++) {
		struct gpu_texture_frame frame = {};
		const bool created =
			info->format == VIDEO_FORMAT_P010
				? gs_texture_create_p010(&frame.texture, &frame.texture_uv, info->width, info->height, flags)
				: gs_texture_create_nv12(&frame.texture, &frame.texture_uv, info->width, info->height, flags);
		if (!created || !frame.texture)
			return false;
		frame.handle = gs_texture_get_shared_handle(frame.texture);
		deque_push_back(&mix->gpu_encoder_avail_queue, &frame, sizeof(frame));
	}

	if (os_sem_init(&mix->gpu_encode_semaphore, 0) != 0 ||
	    os_event_init(&mix->gpu_encode_inactive, OS_EVENT_TYPE_MANUAL) != 0 ||
	    pthread_create(&mix->gpu_encode_thread, nullptr, gpu_encode_thread, mix) != 0)
		return false;

	os_event_signal(mix->gpu_encode_inactive);
	mix->gpu_encode_thread_initialized = true;
	return true;
}

void kiv_gpu_encode_stop_thread(struct kiv_video_mix *mix)
{
	if (!mix->gpu_encode_thread_initialized)
		return;
	__atomic_store_n(&mix->gpu_encode_stop, true, __ATOMIC_SEQ_CST);
	os_sem_post(mix->gpu_encode_semaphore);
	pthread_join(mix->gpu_encode_thread, nullptr);
	mix->gpu_encode_thread_initialized = false;
}

void kiv_gpu_encode_teardown(struct kiv_video_mix *mix)
{
	/* The thread waits on the semaphore and reads the queues: while it runs, nothing may go.
	 * Joining it here could deadlock on the locks the caller holds, so refuse instead. */
	if (mix->gpu_encode_thread_initialized) {
		blog(LOG_ERROR, "kiv_gpu_encode_teardown: the GPU encoding thread still runs");
		return;
	}
	if (mix->gpu_encode_semaphore) {
		os_sem_destroy(mix->gpu_encode_semaphore);
		mix->gpu_encode_semaphore = nullptr;
	}
	if (mix->gpu_encode_inactive) {
		os_event_destroy(mix->gpu_encode_inactive);
		mix->gpu_encode_inactive = nullptr;
	}
	for (struct deque *queue : {&mix->gpu_encoder_queue, &mix->gpu_encoder_avail_queue}) {
		while (queue->size >= sizeof(struct gpu_texture_frame)) {
			struct gpu_texture_frame frame;
			deque_pop_front(queue, &frame, sizeof(frame));
			gs_texture_destroy(frame.texture);
			gs_texture_destroy(frame.texture_uv);
		}
		deque_free(queue);
	}
}

bool kiv_start_gpu_encode(kiv_encoder_t *encoder)
{
	struct kiv_video_mix *mix = kiv_video_mix_from_output((video_t *)encoder->media);
	if (!mix)
		return false;

	bool success = true;
	kiv_enter_graphics();
	{
		mutex_guard lock(&mix->gpu_encoder_mutex);
		if (mix->gpu_encoders.num == 0) {
			success = kiv_gpu_encode_setup(mix);
			if (!success) {
				kiv_gpu_encode_stop_thread(mix);
				kiv_gpu_encode_teardown(mix);
			}
		}
		if (success)
			da_push_back(mix->gpu_encoders, &encoder);
	}
	kiv_leave_graphics();

	if (success) {
		os_atomic_inc_long(&mix->gpu_encoder_active);
		video_output_add_gpu_encoder(mix->video);
	}
	return success;
}

void kiv_stop_gpu_encode(kiv_encoder_t *encoder)
{
	struct kiv_video_mix *mix = kiv_video_mix_from_output((video_t *)encoder->media);
	if (!mix)
		return;

	os_atomic_dec_long(&mix->gpu_encoder_active);
	video_output_remove_gpu_encoder(mix->video);
	bool last;
	{
		mutex_guard lock(&mix->gpu_encoder_mutex);
		da_erase_item(mix->gpu_encoders, &encoder);
		last = mix->gpu_encoders.num == 0;
	}
	/* the thread is never inside an encode call of a removed encoder once this returns */
	if (mix->gpu_encode_inactive)
		os_event_wait(mix->gpu_encode_inactive);

	if (last) {
		kiv_gpu_encode_stop_thread(mix);
		kiv_enter_graphics();
		{
			mutex_guard lock(&mix->gpu_encoder_mutex);
			kiv_gpu_encode_teardown(mix);
		}
		kiv_leave_graphics();
	}
}

void output_gpu_encoders(struct kiv_video_mix *mix, bool raw_active)
{
	if (!mix->texture_converted || mix->vframe_info_buffer_gpu.size < sizeof(struct frame_tick_info))
		return;
	struct frame_tick_info tick;
	deque_pop_front(&mix->vframe_info_buffer_gpu, &tick, sizeof(tick));

	mutex_guard lock(&mix->gpu_encoder_mutex);
	if (!mix->gpu_encode_semaphore)
		return;
	const size_t frame_size = sizeof(struct gpu_texture_frame);
	/* The tick's frame is queued once and stands for every interval of the tick (its count
	 * rises), so its repeats carry the times that follow it. Raising a frame queued before it
	 * instead would repeat that older picture with this frame's time, and a second pair for
	 * the same tick would go out after the repeats with the tick's first time again. Only
	 * without a free pair does the newest waiting frame cover the interval. */
	bool queued = false;
	while (tick.count > 0) {
		struct deque *waiting = &mix->gpu_encoder_queue;
		struct deque *avail = &mix->gpu_encoder_avail_queue;
		if (avail->size < frame_size || queued) {
			/* no free pair, or a lag: the newest queued frame stands for one more interval */
			if (waiting->size < frame_size)
				break; /* texture encoding is stopping */
			struct gpu_texture_frame newest;
			deque_peek_back(waiting, &newest, frame_size);
			newest.count++;
			deque_place(waiting, waiting->size - frame_size, &newest, frame_size);
		} else {
			struct gpu_texture_frame frame;
			deque_pop_front(avail, &frame, frame_size);
			if (frame.released)
				gs_texture_acquire_sync(frame.texture, frame.lock_key, wait_without_limit);

			if (raw_active || tick.count > 1) {
				gs_copy_texture(frame.texture, mix->convert_textures_encode[0]);
			} else {
				/* nobody else reads the converted pair: hand it over and render into the
				 * free one next time */
				std::swap(frame.texture, mix->convert_textures_encode[0]);
				std::swap(frame.texture_uv, mix->convert_textures_encode[1]);
			}
			frame.count = 1;
			frame.timestamp = tick.timestamp;
			frame.released = true;
			frame.handle = gs_texture_get_shared_handle(frame.texture);
			frame.lock_key++;
			gs_texture_release_sync(frame.texture, frame.lock_key);
			deque_push_back(waiting, &frame, frame_size);
			queued = true;
		}
		os_sem_post(mix->gpu_encode_semaphore);
		tick.count--;
	}
}

} // extern "C"
