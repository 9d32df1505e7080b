// The video output, its frame cache and its delivery thread.

#include "media/video-io.h"

#include <pthread.h>
#include <string.h>

#include "foundation/atomic.h"
#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/darray.h"
#include "foundation/mutex-guard.h"
#include "foundation/profiler.h"
#include "foundation/threading.h"
#include "objects/kiv.h"

namespace {

// Target frames of a scaling input, used in turn so that a consumer may keep the previous one.
constexpr size_t input_frames = 3;

// Passes raw frames from a producer to connected callbacks through a ring of cached frames. The
// producer locks a slot, fills its planes and unlocks it; the unlock posts a semaphore that wakes
// the delivery thread, which hands the slot to each input, scaled where the input's format
// differs. data_mutex guards the ring and input_mutex the input list, so callbacks run without
// blocking the producer. Divided outputs are copies that lead back to their root for this shared
// state. Closing stops and joins the thread before anything it uses is destroyed.
struct cached_frame {
	struct video_frame frame;
	uint64_t timestamp;
	int skipped; // how many of the pending deliveries count as skipped
	int count;   // deliveries still to be made
};

struct video_input {
	struct video_conversion_info conversion;
	// Null when the input takes the output's format as it is; the target frames are then empty.
	video_scaler_t *scaler;
	struct video_frame frames[input_frames];
	// Index of the target written last. It advances before use, so the first scaled frame goes to
	// index 1.
	size_t cur_frame;
	uint32_t frame_rate_divisor;
	uint32_t frame_rate_divisor_counter;
	video_output_callback_t callback;
	void *param;
};

} // namespace

struct video_output {
	struct video_output_info info;

	pthread_t thread;
	pthread_mutex_t data_mutex;
	// Set once by video_output_stop and not cleared again, so a stopped output cannot be
	// restarted.
	bool stop;
	os_sem_t *update_semaphore;
	uint64_t frame_time;
	volatile long skipped_frames;
	volatile long total_frames;
	// Set after the thread has started; video_output_stop joins nothing without it.
	bool initialized;

	// Held while callbacks run, so a disconnect from another thread waits until the current round
	// of callbacks has finished.
	pthread_mutex_t input_mutex;
	DARRAY(struct video_input) inputs;

	// Slots not waiting for delivery: an unlock takes one away and a slot's last delivery gives it
	// back.
	size_t available_frames;
	// The slot to deliver next.
	size_t first_added;
	// The slot most recently handed to the producer, or the one to hand out next while the whole
	// ring is free.
	size_t last_added;
	struct cached_frame cache[MAX_CACHE_SIZE];

	// Null for an output made by video_output_open; otherwise the output this one was copied from,
	// which must outlive it.
	video_t *parent;
	volatile bool raw_active;
	volatile long gpu_refs;
	const char *profile_name;
};

namespace {

// Counters, flags and the GPU-encoder count are read and written from several threads.
long load_long(const volatile long *value)
{
	return __atomic_load_n(value, __ATOMIC_SEQ_CST);
}

void store_long(volatile long *value, long new_value)
{
	__atomic_store_n(value, new_value, __ATOMIC_SEQ_CST);
}

bool load_flag(const volatile bool *flag)
{
	return __atomic_load_n(flag, __ATOMIC_SEQ_CST);
}

void store_flag(volatile bool *flag, bool value)
{
	__atomic_store_n(flag, value, __ATOMIC_SEQ_CST);
}

// Divided outputs share everything but their description with the output they came from.
video_t *root_of(video_t *video)
{
	// A divided output can itself be divided, so the walk goes on until there is no parent.
	while (video && video->parent)
		video = video->parent;
	return video;
}

const video_t *root_of(const video_t *video)
{
	return root_of(const_cast<video_t *>(video));
}

void reset_counters(video_t *video)
{
	store_long(&video->skipped_frames, 0);
	store_long(&video->total_frames, 0);
}

void log_skipped(video_t *video)
{
	const long skipped = load_long(&video->skipped_frames);
	if (!skipped)
		return;
	const long total = load_long(&video->total_frames);
	const double percent = total ? (double)skipped / (double)total * 100.0 : 0.0;
	blog(LOG_INFO, "Video stopped, number of skipped frames due to encoding lag: %ld/%ld (%0.1f%%)", skipped, total,
	     percent);
}

void input_free(struct video_input *input)
{
	for (struct video_frame &frame : input->frames)
		video_frame_free(&frame);
	video_scaler_destroy(input->scaler);
}

// The pair of callback and param identifies an input, so one callback may be connected several
// times with different params.
size_t find_input(const video_t *video, video_output_callback_t callback, void *param)
{
	for (size_t i = 0; i < video->inputs.num; i++) {
		const struct video_input *input = &video->inputs.array[i];
		if (input->callback == callback && input->param == param)
			return i;
	}
	return DARRAY_INVALID;
}

// Colour spaces that share a matrix compare equal; the default matches every one.
int matrix_of(enum video_color_space space)
{
	switch (space) {
	case VIDEO_CS_SRGB:
		return VIDEO_CS_709;
	case VIDEO_CS_2100_HLG:
		return VIDEO_CS_2100_PQ;
	default:
		return space;
	}
}

bool needs_scaler(const struct video_output_info *info, const struct video_conversion_info *conversion)
{
	if (conversion->width != info->width || conversion->height != info->height ||
	    conversion->format != info->format)
		return true;
	// Range values other than VIDEO_RANGE_FULL count as equal, so a difference among them alone
	// creates no scaler.
	if ((conversion->range == VIDEO_RANGE_FULL) != (info->range == VIDEO_RANGE_FULL))
		return true;
	return conversion->colorspace != VIDEO_CS_DEFAULT && info->colorspace != VIDEO_CS_DEFAULT &&
	       matrix_of(conversion->colorspace) != matrix_of(info->colorspace);
}

bool input_init(struct video_input *input, const struct video_output_info *info)
{
	// The scaler stays null here, which hand_to_input takes as the sign to pass the cached planes
	// straight through.
	if (!needs_scaler(info, &input->conversion))
		return true;

	const struct video_conversion_info from = {info->format, info->width, info->height, info->range,
						   info->colorspace};
	const int result = video_scaler_create(&input->scaler, &input->conversion, &from, VIDEO_SCALE_FAST_BILINEAR);
	if (result != VIDEO_SCALER_SUCCESS) {
		blog(LOG_ERROR, result == VIDEO_SCALER_BAD_CONVERSION ? "video_input_init: Bad scale conversion type"
								      : "video_input_init: Failed to create scaler");
		return false;
	}
	for (struct video_frame &frame : input->frames)
		video_frame_init(&frame, input->conversion.format, input->conversion.width, input->conversion.height);
	return true;
}

void hand_to_input(struct video_input *input, const struct cached_frame *slot)
{
	// The counter runs through 0 .. divisor - 1: a new input takes its first frame, then
	// every divisor-th one.
	const bool take = input->frame_rate_divisor_counter == 0;
	// Counted before scaling, so a frame that fails to scale still uses up its turn. With divisor
	// 3 the counter runs 0, 1, 2, 0 and frames 0, 3 and 6 are taken. The divisor must not be 0,
	// which video_output_connect2 refuses.
	if (++input->frame_rate_divisor_counter == input->frame_rate_divisor)
		input->frame_rate_divisor_counter = 0;
	if (!take)
		return;

	// Just the plane pointers and line sizes are copied. Without a scaler the callback sees the
	// cache slot's own memory, which the producer may overwrite once the slot's last delivery is
	// over.
	struct video_data data = {};
	memcpy(data.data, slot->frame.data, sizeof(data.data));
	memcpy(data.linesize, slot->frame.linesize, sizeof(data.linesize));
	data.timestamp = slot->timestamp;

	if (input->scaler) {
		// The targets are used in the order 1, 2, 0, so a scaled frame stays intact until the
		// third scaled frame after it.
		input->cur_frame = (input->cur_frame + 1) % input_frames;
		struct video_frame *target = &input->frames[input->cur_frame];
		if (!video_scaler_scale(input->scaler, target->data, target->linesize, (const uint8_t *const *)data.data,
					data.linesize)) {
			blog(LOG_WARNING, "video-io: Could not scale frame!");
			return;
		}
		memcpy(data.data, target->data, sizeof(data.data));
		memcpy(data.linesize, target->linesize, sizeof(data.linesize));
	}

	input->callback(input->param, &data);
}

// Delivers the oldest cached frame once; true when that was its last delivery.
bool deliver_frame(video_t *video)
{
	struct cached_frame *slot;
	{
		// The lock covers just the choice of slot. Holding it through the callbacks would keep the
		// producer from locking a frame while consumers work.
		mutex_guard lock(&video->data_mutex);
		slot = &video->cache[video->first_added];
	}

	{
		mutex_guard lock(&video->input_mutex);
		for (size_t i = 0; i < video->inputs.num; i++)
			hand_to_input(&video->inputs.array[i], slot);
	}

	// Taken again because video_output_lock_frame may raise this slot's count from the producer's
	// thread.
	mutex_guard lock(&video->data_mutex);
	// A repeated showing carries the time of the next frame, not the same time twice.
	slot->timestamp += video->frame_time;
	// A count below 1 from the producer still ends after one delivery.
	const bool complete = --slot->count <= 0;
	if (complete) {
		// The ring is empty again once all slots are available. last_added then moves to
		// first_added, because the next lock uses last_added without advancing it and must pick
		// the slot that is delivered next.
		video->first_added = (video->first_added + 1) % video->info.cache_size;
		if (++video->available_frames == video->info.cache_size)
			video->last_added = video->first_added;
	} else if (slot->skipped > 0) {
		// A slot with count 1 that absorbed two dropped frames of count 1 has count 3 and skipped
		// 2. Its first two deliveries each add one skipped frame and the third completes it,
		// giving 2 skipped of 3 total.
		slot->skipped--;
		os_atomic_inc_long(&video->skipped_frames);
	}
	return complete;
}

void *video_thread(void *param)
{
	video_t *video = (video_t *)param;
	os_set_thread_name("video-io: video thread");

	while (os_sem_wait(video->update_semaphore) == 0) {
		// A stop posts the semaphore too, so the flag is checked before a wake-up is taken for a
		// frame. Slots still pending at that point are not delivered.
		if (load_flag(&video->stop))
			break;

		if (video->profile_name)
			profile_start(video->profile_name);
		// One wake-up per reserved slot; the slot is shown as many times as its count says.
		while (!load_flag(&video->stop) && !deliver_frame(video))
			os_atomic_inc_long(&video->total_frames);
		// The completing delivery ends the loop without running its body, so it is counted here.
		os_atomic_inc_long(&video->total_frames);
		if (video->profile_name)
			profile_end(video->profile_name);
		profile_reenable_thread();
	}
	return nullptr;
}

// The delivery thread must not be running, since inputs and cached planes are freed without a
// lock.
void free_output(video_t *video)
{
	for (size_t i = 0; i < video->inputs.num; i++)
		input_free(&video->inputs.array[i]);
	da_free(video->inputs);
	for (size_t i = 0; i < video->info.cache_size; i++)
		video_frame_free(&video->cache[i].frame);
	bfree(video);
}

} // namespace

int video_output_open(video_t **video, const struct video_output_info *info)
{
	if (!kiv_ptr_valid(video, "video_output_open") || !kiv_ptr_valid(info, "video_output_open"))
		return VIDEO_OUTPUT_INVALIDPARAM;
	if (!info->width || !info->height || !info->fps_num || !info->fps_den)
		return VIDEO_OUTPUT_INVALIDPARAM;

	video_t *out = (video_t *)bzalloc(sizeof(*out));
	out->info = *info;
	// Nanoseconds per frame, multiplied before dividing so that just the final fraction is lost:
	// 60000/1001 fps gives 16683333.
	out->frame_time = (uint64_t)((unsigned __int128)1000000000u * info->fps_den / info->fps_num);
	da_init(out->inputs);

	if (!init_recursive_mutex(&out->data_mutex)) {
		bfree(out);
		return VIDEO_OUTPUT_FAIL;
	}
	if (!init_recursive_mutex(&out->input_mutex)) {
		pthread_mutex_destroy(&out->data_mutex);
		bfree(out);
		return VIDEO_OUTPUT_FAIL;
	}
	// Starts at 0, so the thread sleeps until the first unlock or a stop.
	if (os_sem_init(&out->update_semaphore, 0) != 0) {
		pthread_mutex_destroy(&out->input_mutex);
		pthread_mutex_destroy(&out->data_mutex);
		bfree(out);
		return VIDEO_OUTPUT_FAIL;
	}

	// The engine's store keeps the name alive as long as the profiler may refer to it; an
	// output opened without a running engine is not profiled.
	profiler_name_store_t *store = kiv_get_profiler_name_store();
	out->profile_name = store ? profile_store_name(store, "video_thread(%s)", info->name ? info->name : "")
				  : nullptr;

	// Limits the ring to the fixed cache array before any loop runs over it. A size of 0 is
	// accepted, but video_output_lock_frame then refuses every frame.
	if (out->info.cache_size > MAX_CACHE_SIZE)
		out->info.cache_size = MAX_CACHE_SIZE;
	for (size_t i = 0; i < out->info.cache_size; i++)
		video_frame_init(&out->cache[i].frame, info->format, info->width, info->height);
	out->available_frames = out->info.cache_size;

	// Started last, because the thread uses the mutexes, semaphore and ring at once.
	if (pthread_create(&out->thread, nullptr, video_thread, out) != 0) {
		os_sem_destroy(out->update_semaphore);
		pthread_mutex_destroy(&out->input_mutex);
		pthread_mutex_destroy(&out->data_mutex);
		free_output(out);
		return VIDEO_OUTPUT_FAIL;
	}

	out->initialized = true;
	*video = out;
	return VIDEO_OUTPUT_SUCCESS;
}

void video_output_close(video_t *video)
{
	// Closing through a divided output closes its root. The divided record itself still has to go
	// to video_output_free_divided.
	video = root_of(video);
	if (!video)
		return;

	// Joins the thread first; it would otherwise wait on a destroyed semaphore or lock a destroyed
	// mutex.
	video_output_stop(video);
	os_sem_destroy(video->update_semaphore);
	pthread_mutex_destroy(&video->input_mutex);
	pthread_mutex_destroy(&video->data_mutex);
	free_output(video);
}

bool video_output_connect(video_t *video, const struct video_conversion_info *conversion,
			  video_output_callback_t callback, void *param)
{
	return video_output_connect2(video, conversion, 1, callback, param);
}

bool video_output_connect2(video_t *video, const struct video_conversion_info *conversion, uint32_t divisor,
			   video_output_callback_t callback, void *param)
{
	if (!kiv_ptr_valid(video, "video_output_connect") ||
	    kiv_ptr_invalid((const void *)callback, "video_output_connect", "callback") || !divisor)
		return false;
	video = root_of(video);

	mutex_guard lock(&video->input_mutex);
	// Checked under the same lock as the insertion below, so two threads cannot both add the same
	// pair.
	if (find_input(video, callback, param) != DARRAY_INVALID)
		return false;

	struct video_input input = {};
	input.callback = callback;
	input.param = param;
	input.frame_rate_divisor = divisor;
	if (conversion) {
		input.conversion = *conversion;
		if (!input.conversion.width)
			input.conversion.width = video->info.width;
		if (!input.conversion.height)
			input.conversion.height = video->info.height;
	} else {
		// Copying the output's own description means needs_scaler finds no difference and frames
		// pass through unscaled.
		input.conversion = {video->info.format, video->info.width, video->info.height, video->info.range,
				    video->info.colorspace};
	}

	if (!input_init(&input, &video->info)) {
		input_free(&input);
		return false;
	}

	// The counters are shared with GPU encoders, so the first input restarts them just when no
	// encoder is counting.
	if (!video->inputs.num) {
		if (!load_long(&video->gpu_refs))
			reset_counters(video);
		store_flag(&video->raw_active, true);
	}
	da_push_back(video->inputs, &input);
	return true;
}

bool video_output_disconnect2(video_t *video, video_output_callback_t callback, void *param)
{
	if (!video || !callback)
		return false;
	video = root_of(video);

	// Waits for a delivery in progress on the video thread, so the input's scaler and frames are
	// not freed while it uses them.
	mutex_guard lock(&video->input_mutex);
	const size_t idx = find_input(video, callback, param);
	if (idx == DARRAY_INVALID)
		return false;
	input_free(&video->inputs.array[idx]);
	da_erase(video->inputs, idx);

	// Mirrors the connect: the skip summary is logged when the last user of the counters goes, be
	// it an input or a GPU encoder.
	if (!video->inputs.num) {
		store_flag(&video->raw_active, false);
		if (!load_long(&video->gpu_refs))
			log_skipped(video);
	}
	return true;
}

bool video_output_disconnect(video_t *video, video_output_callback_t callback, void *param)
{
	return video_output_disconnect2(video, callback, param);
}

bool video_output_active(const video_t *video)
{
	video = root_of(video);
	return video && load_flag(&video->raw_active);
}

const struct video_output_info *video_output_get_info(const video_t *video)
{
	// Not taken from the root, so a divided output reports its own reduced frame rate.
	return video ? &video->info : nullptr;
}

bool video_output_lock_frame(video_t *video, struct video_frame *frame, int count, uint64_t timestamp)
{
	video = root_of(video);
	if (!video || !frame || !video->info.cache_size)
		return false;

	mutex_guard lock(&video->data_mutex);
	if (!video->available_frames) {
		// Every slot waits for delivery: this frame is dropped and the newest one is shown
		// in its place, each extra showing counted as skipped.
		struct cached_frame *newest = &video->cache[video->last_added];
		newest->count += count;
		newest->skipped += count;
		// The caller holds no slot after false and must not unlock. If a delivery freed a slot in
		// the meantime, that unlock would queue one nobody filled.
		return false;
	}

	// With the whole ring free, last_added already names the slot to use; otherwise the next one
	// follows it.
	if (video->available_frames != video->info.cache_size)
		video->last_added = (video->last_added + 1) % video->info.cache_size;

	// The caller receives the slot's plane pointers and writes straight into the cache, so it must
	// finish before unlocking.
	struct cached_frame *slot = &video->cache[video->last_added];
	*frame = slot->frame;
	slot->timestamp = timestamp;
	slot->count = count;
	slot->skipped = 0;
	return true;
}

void video_output_unlock_frame(video_t *video)
{
	video = root_of(video);
	if (!video)
		return;

	mutex_guard lock(&video->data_mutex);
	// Only a reserved slot can be released; an unlock without a lock changes nothing.
	if (!video->available_frames)
		return;
	// From here the slot counts as pending. One post per slot matches the one slot that
	// video_thread finishes per wake-up.
	video->available_frames--;
	os_sem_post(video->update_semaphore);
}

uint64_t video_output_get_frame_time(const video_t *video)
{
	return video ? video->frame_time : 0;
}

void video_output_stop(video_t *video)
{
	video = root_of(video);
	if (!video || !video->initialized)
		return;

	if (!load_flag(&video->stop)) {
		// The flag goes first, so that the thread sees it when the post wakes it. The join waits
		// for callbacks still running, so a callback must not stop its own output.
		store_flag(&video->stop, true);
		os_sem_post(video->update_semaphore);
		pthread_join(video->thread, nullptr);
	}
}

bool video_output_stopped(video_t *video)
{
	video = root_of(video);
	// Null counts as stopped, so a loop that polls this ends without an output.
	return !video || load_flag(&video->stop);
}

enum video_format video_output_get_format(const video_t *video)
{
	video = root_of(video);
	return video ? video->info.format : VIDEO_FORMAT_NONE;
}

uint32_t video_output_get_width(const video_t *video)
{
	video = root_of(video);
	return video ? video->info.width : 0;
}

uint32_t video_output_get_height(const video_t *video)
{
	video = root_of(video);
	return video ? video->info.height : 0;
}

double video_output_get_frame_rate(const video_t *video)
{
	video = root_of(video);
	return video ? (double)video->info.fps_num / (double)video->info.fps_den : 0.0;
}

uint32_t video_output_get_skipped_frames(const video_t *video)
{
	video = root_of(video);
	return video ? (uint32_t)load_long(&video->skipped_frames) : 0;
}

uint32_t video_output_get_total_frames(const video_t *video)
{
	video = root_of(video);
	return video ? (uint32_t)load_long(&video->total_frames) : 0;
}

void video_output_add_gpu_encoder(video_t *video)
{
	video = root_of(video);
	if (!video)
		return;
	// Just the first encoder restarts the counters, and not while raw inputs are using them.
	if (os_atomic_inc_long(&video->gpu_refs) == 1 && !load_flag(&video->raw_active))
		reset_counters(video);
}

void video_output_remove_gpu_encoder(video_t *video)
{
	video = root_of(video);
	if (!video)
		return;
	if (os_atomic_dec_long(&video->gpu_refs) == 0 && !load_flag(&video->raw_active))
		log_skipped(video);
}

void video_output_count_gpu_frame(video_t *video)
{
	video = root_of(video);
	if (video)
		os_atomic_inc_long(&video->total_frames);
}

void video_output_count_gpu_skip(video_t *video)
{
	video = root_of(video);
	if (video)
		os_atomic_inc_long(&video->skipped_frames);
}

video_t *video_output_create_divided(video_t *parent, uint32_t divisor)
{
	if (!parent || divisor < 2)
		return nullptr;

	video_t *divided = (video_t *)bmalloc(sizeof(*divided));
	// The copy duplicates the mutexes, thread handle and ring as bytes, which must not be used
	// through it. Functions that need them go to the root first.
	memcpy(divided, parent, sizeof(*divided));
	divided->parent = parent;
	// A larger denominator lowers the rate: 60/1 divided by 2 becomes 60/2, or 30 fps.
	divided->info.fps_den *= divisor;
	return divided;
}

void video_output_free_divided(video_t *video)
{
	// An output without a parent is ignored, since it owns a thread and planes that
	// video_output_close has to release.
	if (video && video->parent)
		bfree(video);
}
