#pragma once
// Source and filter types for the filter chain and audio path tests, registered by each
// test after start-up, and recorders for what the capture callbacks receive.
//
// "test_gain_filter" and "test_vmic_filter" compute out = in * gain + offset on every
// plane; the second carries output flag 0x10, so it only runs on the monitor-capture copy.
// Setting "drop" makes either keep the block (return null).

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/bmem.h"
#include "foundation/os-time.h"
#include "objects/kiv.h"
#include "test-source-type.h"

namespace audio_path_test {

/* ------------------------------------------------------------------------- */
/* Filters */

struct gain_filter {
	std::atomic<float> gain{1.0f};
	std::atomic<float> offset{0.0f};
	std::atomic<bool> drop{false};
	std::atomic<int> calls{0};
};

inline void *gain_create(kiv_data_t *settings, kiv_source_t *)
{
	auto *f = new gain_filter;
	kiv_data_set_default_double(settings, "gain", 1.0);
	f->gain = (float)kiv_data_get_double(settings, "gain");
	f->offset = (float)kiv_data_get_double(settings, "offset");
	f->drop = kiv_data_get_bool(settings, "drop");
	return f;
}

inline void gain_update(void *data, kiv_data_t *settings)
{
	auto *f = static_cast<gain_filter *>(data);
	f->gain = (float)kiv_data_get_double(settings, "gain");
	f->offset = (float)kiv_data_get_double(settings, "offset");
	f->drop = kiv_data_get_bool(settings, "drop");
}

inline void gain_destroy(void *data)
{
	delete static_cast<gain_filter *>(data);
}

inline struct kiv_audio_data *gain_filter_audio(void *data, struct kiv_audio_data *audio)
{
	auto *f = static_cast<gain_filter *>(data);
	f->calls++;
	if (f->drop)
		return nullptr;
	const float gain = f->gain, offset = f->offset;
	for (size_t p = 0; p < MAX_AV_PLANES; p++) {
		if (!audio->data[p])
			continue;
		float *samples = reinterpret_cast<float *>(audio->data[p]);
		for (uint32_t i = 0; i < audio->frames; i++)
			samples[i] = samples[i] * gain + offset;
	}
	return audio;
}

inline const char *type_name(void *)
{
	return "test type";
}

/* ------------------------------------------------------------------------- */
/* Sources */

inline uint32_t zero_size(void *)
{
	return 0;
}

inline void *plain_create(kiv_data_t *, kiv_source_t *)
{
	return bzalloc(16);
}

inline void plain_destroy(void *data)
{
	bfree(data);
}

/* A source that produces 48 kHz stereo blocks from its own thread until it is destroyed,
 * stamped with the monotonic clock. */
struct producer {
	kiv_source_t *source = nullptr;
	std::atomic<bool> stop{false};
	std::atomic<int> blocks{0};
	std::thread thread;
};

inline void produce(producer *p)
{
	std::vector<float> left(480, 0.25f), right(480, -0.25f);
	while (!p->stop) {
		struct kiv_source_audio audio = {};
		audio.data[0] = reinterpret_cast<const uint8_t *>(left.data());
		audio.data[1] = reinterpret_cast<const uint8_t *>(right.data());
		audio.frames = 480;
		audio.speakers = SPEAKERS_STEREO;
		audio.format = AUDIO_FORMAT_FLOAT_PLANAR;
		audio.samples_per_sec = 48000;
		audio.timestamp = os_gettime_ns();
		kiv_source_output_audio(p->source, &audio);
		p->blocks++;
		os_sleep_ms(1);
	}
}

inline void *producer_create(kiv_data_t *, kiv_source_t *source)
{
	auto *p = new producer;
	p->source = source;
	p->thread = std::thread(produce, p);
	return p;
}

inline void producer_destroy(void *data)
{
	auto *p = static_cast<producer *>(data);
	p->stop = true;
	p->thread.join();
	delete p;
}

inline void register_types()
{
	struct kiv_source_info source = test_source_type("test_audio_source", KIV_SOURCE_TYPE_INPUT, KIV_SOURCE_AUDIO,
			type_name, plain_create, plain_destroy);
	kiv_register_source(&source);

	source.id = "test_submix_source";
	source.output_flags = KIV_SOURCE_AUDIO | KIV_SOURCE_SUBMIX;
	kiv_register_source(&source);
	source.output_flags = KIV_SOURCE_AUDIO;

	source.id = "test_output_capture";
	source.output_flags = KIV_SOURCE_AUDIO | KIV_SOURCE_DO_NOT_SELF_MONITOR;
	kiv_register_source(&source);
	source.output_flags = KIV_SOURCE_AUDIO;

	source.id = "test_producer_source";
	source.create = producer_create;
	source.destroy = producer_destroy;
	kiv_register_source(&source);

	source.id = "test_video_source";
	source.output_flags = KIV_SOURCE_VIDEO;
	source.create = plain_create;
	source.destroy = plain_destroy;
	source.get_width = zero_size;
	source.get_height = zero_size;
	kiv_register_source(&source);

	source.id = "test_async_av_source";
	source.output_flags = KIV_SOURCE_ASYNC_VIDEO | KIV_SOURCE_AUDIO;
	kiv_register_source(&source);

	struct kiv_source_info filter = test_source_type("test_gain_filter", KIV_SOURCE_TYPE_FILTER, KIV_SOURCE_AUDIO,
			type_name, gain_create, gain_destroy);
	filter.update = gain_update;
	filter.filter_audio = gain_filter_audio;
	kiv_register_source(&filter);

	filter.id = "test_vmic_filter";
	filter.output_flags = KIV_SOURCE_AUDIO | KIV_SOURCE_MONITOR_FILTER;
	kiv_register_source(&filter);

	struct kiv_source_info video_filter = test_source_type("test_video_filter", KIV_SOURCE_TYPE_FILTER,
			KIV_SOURCE_VIDEO, type_name, plain_create, plain_destroy);
	kiv_register_source(&video_filter);

	video_filter.id = "test_async_filter";
	video_filter.output_flags = KIV_SOURCE_ASYNC_VIDEO;
	kiv_register_source(&video_filter);
}

inline gain_filter *filter_data(kiv_source_t *filter)
{
	return static_cast<gain_filter *>(kiv_obj_get_data(filter));
}

/* A private filter of the given type with its gain and offset. */
inline kiv_source_t *make_filter(const char *id, const char *name, double gain, double offset = 0.0,
				 bool drop = false)
{
	kiv_data_t *settings = kiv_data_create();
	kiv_data_set_double(settings, "gain", gain);
	kiv_data_set_double(settings, "offset", offset);
	kiv_data_set_bool(settings, "drop", drop);
	kiv_source_t *filter = kiv_source_create_private(id, name, settings);
	kiv_data_release(settings);
	return filter;
}

/* Returns once everything queued on the destruction thread so far has run. */
inline void wait_for_destruction()
{
	kiv_queue_task(KIV_TASK_DESTROY, [](void *) {}, nullptr, true);
}

/* ------------------------------------------------------------------------- */
/* Blocks and recorders */

/* Planar float audio owned by the test, described as the block a source hands in. */
struct test_block {
	std::vector<std::vector<float>> planes;
	struct kiv_source_audio audio = {};

	test_block(uint32_t frames, uint32_t channels, uint32_t rate, uint64_t ts)
		: planes(channels, std::vector<float>(frames))
	{
		for (uint32_t ch = 0; ch < channels; ch++)
			audio.data[ch] = reinterpret_cast<const uint8_t *>(planes[ch].data());
		audio.frames = frames;
		audio.speakers = (enum kiv_speaker_layout)channels;
		audio.format = AUDIO_FORMAT_FLOAT_PLANAR;
		audio.samples_per_sec = rate;
		audio.timestamp = ts;
	}
};

/* Left: a ramp of distinct positive values; right: a smaller negative ramp. */
inline float ramp(uint32_t ch, uint32_t i)
{
	return ch == 0 ? (float)(i + 1) / 2048.0f : -(float)(i + 1) / 4096.0f;
}

inline test_block ramp_block(uint32_t frames, uint64_t ts)
{
	test_block block(frames, 2, 48000, ts);
	for (uint32_t ch = 0; ch < 2; ch++)
		for (uint32_t i = 0; i < frames; i++)
			block.planes[ch][i] = ramp(ch, i);
	return block;
}

struct received_block {
	const struct audio_data *block;
	const uint8_t *plane0;
	uint64_t timestamp;
	bool muted;
	std::vector<std::vector<float>> planes;
};

/* Copies every block a capture callback receives (every plane; a missing one stays empty). */
struct recorder {
	std::mutex mutex;
	std::vector<received_block> blocks;
	std::vector<int> *order = nullptr; // shared call-order log
	int id = 0;

	static void callback(void *param, kiv_source_t *, const struct audio_data *audio, bool muted)
	{
		auto *r = static_cast<recorder *>(param);
		received_block rb{audio, audio->data[0], audio->timestamp, muted, {}};
		for (size_t ch = 0; ch < MAX_AV_PLANES; ch++) {
			std::vector<float> plane;
			if (audio->data[ch])
				plane.assign(reinterpret_cast<const float *>(audio->data[ch]),
					     reinterpret_cast<const float *>(audio->data[ch]) + audio->frames);
			rb.planes.push_back(std::move(plane));
		}
		std::lock_guard<std::mutex> lock(r->mutex);
		if (r->order)
			r->order->push_back(r->id);
		r->blocks.push_back(std::move(rb));
	}

	size_t count()
	{
		std::lock_guard<std::mutex> lock(mutex);
		return blocks.size();
	}
};

} // namespace audio_path_test
