/*
 * Registers a scriptable encoded output type and minimal encoder types, so that a test can drive
 * packets through the engine and inspect what arrived. The test hands an output_log over as type
 * data; creating the output links the two and subscribes to the output's signals, and the later
 * callbacks get that same log as their data pointer. Callbacks write to the log under its mutex
 * and notify its condition variable, on which the test waits. The encoders stamp a fixed payload
 * with each frame's pts and note the encode time in a shared map. The log must outlive the output
 * that reports to it.
 */
#pragma once
// An encoded output type and counting encoder types of the tests' own. The output records
// every packet and signal it sees, on which thread, and its start can be scripted (held at a
// gate, or made to fail). The encoders make one packet per frame: video with a keyframe
// every keyframe_interval frames, audio with pts in samples.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string.h>
#include <thread>
#include <vector>

#include "foundation/calldata.h"
#include "foundation/os-time.h"
#include "foundation/signal.h"
#include "objects/kiv-encoder.h"
#include "objects/kiv.h"

namespace encoded_test {

struct packet_seen {
	enum kiv_encoder_type type;
	int64_t pts, dts, dts_usec;
	bool keyframe;
	size_t track;
	// A copy of the payload, so the record stays readable after the callback returns and the
	// encoder is gone.
	std::vector<uint8_t> data;
	uint64_t received_ns;
	std::thread::id thread;
};

struct signal_seen {
	std::string name;
	// Filled only for the "stop" signal; other signals store 0.
	long long code;
};

// What one output of the type saw, and what its next start does.
struct output_log {
	std::mutex mutex;
	std::condition_variable changed;
	std::vector<packet_seen> packets;
	int null_packets = 0;
	std::vector<signal_seen> signals;
	std::vector<std::thread::id> start_threads;
	std::vector<uint64_t> start_ns;
	std::vector<uint64_t> stop_ts;
	kiv_output_t *output = nullptr;
	/* while closed, a start waits inside the type until the test opens it */
	bool gate_open = true;
	// True from the moment a start has logged itself until it passes the gate, so a test can wait
	// for it and know the start is held.
	bool inside_start = false;

	// The predicate runs with the mutex held, so it must use count_locked and the plain fields;
	// calling count or snapshot from it would lock the same mutex twice. Returns false if the
	// predicate still fails when the limit expires.
	bool wait(const std::function<bool()> &pred, std::chrono::seconds limit = std::chrono::seconds(30))
	{
		std::unique_lock<std::mutex> lock(mutex);
		return changed.wait_for(lock, limit, pred);
	}
	size_t count_locked(const std::string &name) const
	{
		size_t n = 0;
		for (const auto &s : signals)
			n += s.name == name;
		return n;
	}
	// Occurrences count from the creation of the log, not from this call: waiting for the second
	// "stop" takes occurrence 2, even if the first came long ago.
	bool wait_signal(const std::string &name, size_t occurrence = 1)
	{
		return wait([&] { return count_locked(name) >= occurrence; });
	}
	size_t count(const std::string &name)
	{
		std::lock_guard<std::mutex> lock(mutex);
		return count_locked(name);
	}
	std::vector<std::string> signal_names()
	{
		std::lock_guard<std::mutex> lock(mutex);
		std::vector<std::string> names;
		for (const auto &s : signals)
			names.push_back(s.name);
		return names;
	}
	std::vector<packet_seen> snapshot()
	{
		std::lock_guard<std::mutex> lock(mutex);
		return packets;
	}
	void open_gate()
	{
		std::lock_guard<std::mutex> lock(mutex);
		gate_open = true;
		changed.notify_all();
	}

	static void on_signal(void *param, const char *name, calldata_t *data)
	{
		output_log *self = (output_log *)param;
		const long long code = strcmp(name, "stop") == 0 ? calldata_int(data, "code") : 0;
		std::lock_guard<std::mutex> lock(self->mutex);
		self->signals.push_back({name, code});
		self->changed.notify_all();
	}
};

inline const char *output_name(void *)
{
	return "Test encoded output";
}

inline void *output_create(kiv_data_t *, kiv_output_t *output)
{
	output_log *log = (output_log *)kiv_output_get_type_data(output);
	log->output = output;
	// A global connection passes every signal of the output to one callback along with its name,
	// which is how on_signal can record them in order.
	signal_handler_connect_global(kiv_output_get_signal_handler(output), output_log::on_signal, log);
	return log;
}

// The log belongs to the test, so nothing is freed here.
inline void output_destroy(void *) {}

inline bool output_start(void *data)
{
	output_log *log = (output_log *)data;
	{
		std::unique_lock<std::mutex> lock(log->mutex);
		log->start_threads.push_back(std::this_thread::get_id());
		log->start_ns.push_back(os_gettime_ns());
		log->inside_start = true;
		log->changed.notify_all();
		// Waiting releases the mutex, which lets open_gate take it. There is no time limit: a test
		// that closes the gate must open it again.
		log->changed.wait(lock, [&] { return log->gate_open; });
		log->inside_start = false;
	}
	// Runs after the lock is released, because a signal raised by these calls ends in on_signal,
	// which takes the same mutex. Each step runs only if the one before it succeeded.
	return kiv_output_can_begin_data_capture(log->output, 0) && kiv_output_initialize_encoders(log->output, 0) &&
	       kiv_output_begin_data_capture(log->output, 0);
}

inline void output_stop(void *data, uint64_t ts)
{
	output_log *log = (output_log *)data;
	{
		std::lock_guard<std::mutex> lock(log->mutex);
		log->stop_ts.push_back(ts);
	}
	kiv_output_end_data_capture(log->output);
}

inline void output_packet(void *data, struct encoder_packet *packet)
{
	output_log *log = (output_log *)data;
	std::lock_guard<std::mutex> lock(log->mutex);
	// A null packet has no fields to copy, so it is only counted.
	if (!packet) {
		log->null_packets++;
	} else {
		log->packets.push_back({packet->type, packet->pts, packet->dts, packet->dts_usec, packet->keyframe,
					packet->track_idx, std::vector<uint8_t>(packet->data, packet->data + packet->size),
					os_gettime_ns(), std::this_thread::get_id()});
	}
	log->changed.notify_all();
}

// The caller supplies the media flags; the encoded flag is added here. Outputs created from one id
// share its log, and the latest one created replaces the output pointer.
inline void register_output(const char *id, uint32_t flags, output_log *log)
{
	struct kiv_output_info info = {};
	info.id = id;
	info.flags = flags | KIV_OUTPUT_ENCODED;
	info.get_name = output_name;
	info.create = output_create;
	info.destroy = output_destroy;
	info.start = output_start;
	info.stop = output_stop;
	info.encoded_packet = output_packet;
	info.type_data = log;
	kiv_register_output(&info);
}

// When each pts was encoded, by every counting encoder of the process.
struct encode_times {
	std::mutex mutex;
	// Keyed by pts alone, so a second encode of the same pts replaces the earlier time.
	std::map<int64_t, uint64_t> times;
};
// A static local of an inline function is one object for the whole program, whichever source file
// includes this header.
inline encode_times &encode_clock()
{
	static encode_times clock;
	return clock;
}

// The counting encoders: one packet per frame handed to them.
struct counting_encoder {
	enum kiv_encoder_type type = KIV_ENCODER_VIDEO;
	int keyframe_interval = 30;
	int64_t frames = 0;
	uint8_t payload[4] = {0, 0, 1, 0x65};
};

inline const char *encoder_name(void *type_data)
{
	return (const char *)type_data;
}
inline void *encoder_create(kiv_data_t *settings, kiv_encoder_t *owner)
{
	counting_encoder *encoder = new counting_encoder;
	encoder->type = kiv_encoder_get_type(owner);
	// A missing, zero or negative "keyint" leaves the default of 30, which also keeps the modulo
	// in encoder_encode from dividing by zero.
	const int interval = (int)kiv_data_get_int(settings, "keyint");
	if (interval > 0)
		encoder->keyframe_interval = interval;
	return encoder;
}
inline void encoder_destroy(void *data)
{
	delete (counting_encoder *)data;
}
inline bool encoder_encode(void *data, struct encoder_frame *frame, struct encoder_packet *packet, bool *received)
{
	counting_encoder *encoder = (counting_encoder *)data;
	// The packet borrows the encoder's own array, so its data is valid only while the encoder
	// exists.
	packet->data = encoder->payload;
	packet->size = sizeof(encoder->payload);
	packet->pts = packet->dts = frame->pts;
	packet->type = encoder->type;
	// Counts frames from 0, so the first is a keyframe; an interval of 30 then gives frames 0, 30
	// and 60.
	packet->keyframe = encoder->frames % encoder->keyframe_interval == 0;
	encoder->frames++;
	{
		std::lock_guard<std::mutex> lock(encode_clock().mutex);
		encode_clock().times[packet->pts] = os_gettime_ns();
	}
	*received = true;
	return true;
}
inline size_t encoder_frame_size(void *)
{
	return 1024;
}

// The id also serves as type data and is returned as the display name, so the string must outlive
// the registration.
inline void register_encoder(const char *id, enum kiv_encoder_type type)
{
	struct kiv_encoder_info info = {};
	info.id = id;
	info.type = type;
	info.codec = type == KIV_ENCODER_VIDEO ? "h264" : "aac";
	info.get_name = encoder_name;
	info.create = encoder_create;
	info.destroy = encoder_destroy;
	info.encode = encoder_encode;
	info.get_frame_size = encoder_frame_size;
	info.type_data = (void *)id;
	kiv_register_encoder(&info);
}

// A packet as an encoder of the output would hand it on: one frame of 30 fps video.
inline struct encoder_packet video_packet(kiv_encoder_t *encoder, int64_t pts, bool keyframe, uint8_t *byte)
{
	struct encoder_packet packet = {};
	packet.data = byte;
	packet.size = 1;
	packet.pts = packet.dts = pts;
	packet.timebase_num = 1;
	packet.timebase_den = 30;
	packet.type = KIV_ENCODER_VIDEO;
	packet.keyframe = keyframe;
	// Multiplies before dividing to keep the fraction: pts 1 gives 33333 and pts 3 gives 100000
	// microseconds.
	packet.dts_usec = pts * 1000000 / 30;
	packet.encoder = encoder;
	return packet;
}

} // namespace encoded_test
