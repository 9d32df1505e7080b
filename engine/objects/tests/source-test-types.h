/*
 * Supplies fake source types whose callbacks do little more than leave a trace.
 * register_test_types builds one kiv_source_info per type, mostly through base_info, and registers
 * it. For a source of such a type, test_create allocates a test_data, which the later callbacks
 * get back as their data pointer and use to log under the source's name. They all write to the one
 * log behind events(), which tests query with count or empty with take. signal_recorder works
 * apart from that log: it attaches to one signal handler and keeps what it receives in its own
 * vectors.
 */
#pragma once
// Source types for the source, saving, canvas and media tests, registered by each test
// after start-up. Every callback a type receives is written to one event log, as
// "<callback>:<source name>", so tests can check which callbacks ran, in which order and
// on which thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/calldata.h"
#include "foundation/signal.h"
#include "objects/kiv.h"
#include "test-source-type.h"

namespace source_test {

// The mutex guards the events vector only. destroy_thread is written without it, just before the
// destroy event is logged, so read it once that event has been seen.
struct event_log {
	std::mutex mutex;
	std::vector<std::string> events;
	std::thread::id destroy_thread;

	void add(const std::string &event)
	{
		std::lock_guard<std::mutex> lock(mutex);
		events.push_back(event);
	}
	// Compares whole strings: "update:cam" does not count "update:cam2", and a create event has to
	// be asked for with its text part too.
	size_t count(const std::string &event)
	{
		std::lock_guard<std::mutex> lock(mutex);
		return (size_t)std::count(events.begin(), events.end(), event);
	}
	std::vector<std::string> take()
	{
		std::lock_guard<std::mutex> lock(mutex);
		std::vector<std::string> out;
		// Swapping under the lock hands over the events and empties the log in one step, so an
		// event added from another thread lands either in this result or in the next one.
		out.swap(events);
		return out;
	}
};

inline event_log &events()
{
	// A local static of an inline function is one object for the whole program, so callbacks and
	// tests in different translation units share the same log.
	static event_log instance;
	return instance;
}

// Plug-in data of every test type.
struct test_data {
	// A plain back pointer with no reference taken; it serves as the parent in the enumeration
	// callbacks.
	kiv_source_t *source;
	std::string name;
	std::vector<kiv_source_t *> children; // reported as active children (no references held)
	std::vector<kiv_source_t *> hidden_children; // reported by the full-tree walk only
	int updates = 0;
	// Stays -1 until test_set_time stores a position, so a seek to 0 can be told from no seek.
	long long seek_ms = -1;
	// Called from inside the type's update, to request another update meanwhile.
	void (*during_update)(test_data *) = nullptr;
};

// The cast holds only for sources made by test_create. test_null and test_plain have no test_data
// behind them.
inline test_data *data_of(kiv_source_t *source)
{
	return static_cast<test_data *>(kiv_obj_get_data(source));
}

inline void record(void *data, const char *what)
{
	events().add(std::string(what) + ":" + static_cast<test_data *>(data)->name);
}

inline const char *type_name(void *)
{
	return "Test type";
}

inline void *test_create(kiv_data_t *settings, kiv_source_t *source)
{
	auto *data = new test_data;
	data->source = source;
	// A null name becomes empty, because a std::string must not be built from a null pointer. The
	// copy is not refreshed, so after a rename the events still carry the name given at creation.
	data->name = kiv_source_get_name(source) ? kiv_source_get_name(source) : "";
	const char *text = kiv_data_get_string(settings, "text");
	// Written without record because it has a third part: name "cam" with text "hi" gives
	// "create:cam:hi", and a null text leaves a bare colon at the end.
	events().add("create:" + data->name + ":" + (text ? text : ""));
	return data;
}

// Logs nothing, so a failed creation shows up as a missing create event.
inline void *null_create(kiv_data_t *, kiv_source_t *)
{
	return nullptr;
}

inline void test_destroy(void *data)
{
	events().destroy_thread = std::this_thread::get_id();
	// Has to come before the delete, since record reads the name out of the data.
	record(data, "destroy");
	delete static_cast<test_data *>(data);
}

inline void test_defaults(kiv_data_t *settings)
{
	kiv_data_set_default_string(settings, "text", "default text");
	kiv_data_set_default_int(settings, "size", 7);
}

inline kiv_properties_t *test_properties(void *)
{
	kiv_properties_t *props = kiv_properties_create();
	kiv_properties_add_text(props, "text", "Text", 0);
	return props;
}

// Serves as both width and height. The "size" setting from test_defaults has no influence on it.
inline uint32_t test_size(void *)
{
	return 16;
}

inline void test_update(void *data, kiv_data_t *)
{
	auto *d = static_cast<test_data *>(data);
	d->updates++;
	record(data, "update");
	if (d->during_update) {
		auto fn = d->during_update;
		// Cleared before the call so that the hook runs once. If it triggers a nested update, that
		// update finds no hook, and the count ends at 2 with two update events instead of
		// recursing.
		d->during_update = nullptr;
		fn(d);
	}
}

inline void test_show(void *data)
{
	record(data, "show");
}
inline void test_hide(void *data)
{
	record(data, "hide");
}
inline void test_activate(void *data)
{
	record(data, "activate");
}
inline void test_deactivate(void *data)
{
	record(data, "deactivate");
}
inline void test_video_tick(void *data, float)
{
	record(data, "video_tick");
}

inline void test_save(void *data, kiv_data_t *settings)
{
	record(data, "save");
	// A marker in the settings, by which a test can tell that what this callback wrote reached the
	// saved data.
	kiv_data_set_bool(settings, "saved_by_type", true);
}

inline void test_load(void *data, kiv_data_t *)
{
	record(data, "load");
}

inline void test_enum_active(void *data, kiv_source_enum_proc_t callback, void *param)
{
	auto *d = static_cast<test_data *>(data);
	for (kiv_source_t *child : d->children)
		callback(d->source, child, param);
}

// Reports the active children first and then the hidden ones: with children {a} and
// hidden_children {b} this walk gives a, b, while test_enum_active gives a alone. Neither descends
// into the children's own children.
inline void test_enum_all(void *data, kiv_source_enum_proc_t callback, void *param)
{
	auto *d = static_cast<test_data *>(data);
	for (kiv_source_t *child : d->children)
		callback(d->source, child, param);
	for (kiv_source_t *child : d->hidden_children)
		callback(d->source, child, param);
}

/* ---- media and interaction ---- */

inline void test_play_pause(void *data, bool pause)
{
	record(data, pause ? "media_pause" : "media_play");
}
inline void test_restart(void *data)
{
	record(data, "media_restart");
}
inline void test_stop(void *data)
{
	record(data, "media_stop");
}
inline void test_next(void *data)
{
	record(data, "media_next");
}
inline void test_previous(void *data)
{
	record(data, "media_previous");
}
inline int64_t test_duration(void *)
{
	return 90000;
}
// Fixed, even after a seek: test_set_time notes the request in seek_ms but moves nothing.
inline int64_t test_time(void *)
{
	return 1234;
}
inline void test_set_time(void *data, int64_t ms)
{
	static_cast<test_data *>(data)->seek_ms = ms;
	record(data, "media_set_time");
}
// Reports paused whatever was called before; play, stop and restart leave their events but change
// no state.
inline enum kiv_media_state test_state(void *)
{
	return KIV_MEDIA_STATE_PAUSED;
}

// The arguments of this and the other interaction callbacks are not logged, so two clicks with
// different buttons leave equal events.
inline void test_mouse_click(void *data, const struct kiv_mouse_event *, int32_t, bool, uint32_t)
{
	record(data, "mouse_click");
}
inline void test_mouse_move(void *data, const struct kiv_mouse_event *, bool)
{
	record(data, "mouse_move");
}
inline void test_mouse_wheel(void *data, const struct kiv_mouse_event *, int, int)
{
	record(data, "mouse_wheel");
}
inline void test_focus(void *data, bool)
{
	record(data, "focus");
}
inline void test_key_click(void *data, const struct kiv_key_event *, bool)
{
	record(data, "key_click");
}

inline void replace_path(void *data, const char *new_path, void *param)
{
	record(data, "replace_path");
	*static_cast<std::string *>(param) = new_path;
}

// Declared ahead of its definition because test_missing_files passes its address.
std::string &replaced_path();

inline struct kiv_missing_files *test_missing_files(void *data)
{
	auto *d = static_cast<test_data *>(data);
	struct kiv_missing_files *files = kiv_missing_files_create();
	kiv_missing_files_add_file(files, kiv_missing_file_create("C:/gone/clip.mp4", replace_path,
								  KIV_MISSING_FILE_SOURCE, d->source,
								  &replaced_path()));
	return files;
}

inline std::string &replaced_path()
{
	// Static, so the address stored in a missing-file entry stays valid after the source is gone.
	// All sources share it, and register_test_types does not clear it.
	static std::string path;
	return path;
}

/* ---- registration ---- */

inline struct kiv_source_info base_info(const char *id, enum kiv_source_type type, uint32_t flags)
{
	// The assignments below are defaults that a caller may replace before registering, as
	// test_null does with create. Media, interaction and missing-file callbacks are not set here.
	struct kiv_source_info info = test_source_type(id, type, flags, type_name, test_create, test_destroy);
	info.get_width = test_size;
	info.get_height = test_size;
	info.get_defaults = test_defaults;
	info.get_properties = test_properties;
	info.update = test_update;
	info.show = test_show;
	info.hide = test_hide;
	info.activate = test_activate;
	info.deactivate = test_deactivate;
	info.video_tick = test_video_tick;
	info.save = test_save;
	info.load = test_load;
	info.enum_active_sources = test_enum_active;
	info.enum_all_sources = test_enum_all;
	return info;
}

// "test_video": a synchronous video input; "test_audio": an audio input; "test_filter": a
// video filter; "test_media": controllable, interactive media with a missing-files report;
// "test_plain": an audio input with no callbacks besides its name; "test_null": its create
// fails; "test_no_dup": must not be duplicated; "test_monitored": monitored by default;
// "test_audio_filter": an audio filter; "test_bound": a video input that belongs to a canvas.
inline void register_test_types()
{
	// Drops events left by an earlier test in the same process, so that counts start from zero.
	events().take();

	struct kiv_source_info video = base_info("test_video", KIV_SOURCE_TYPE_INPUT, KIV_SOURCE_VIDEO);
	video.icon_type = 4;
	kiv_register_source(&video);

	struct kiv_source_info audio = base_info("test_audio", KIV_SOURCE_TYPE_INPUT, KIV_SOURCE_AUDIO);
	kiv_register_source(&audio);

	struct kiv_source_info filter = base_info("test_filter", KIV_SOURCE_TYPE_FILTER, KIV_SOURCE_VIDEO);
	kiv_register_source(&filter);

	struct kiv_source_info media = base_info("test_media", KIV_SOURCE_TYPE_INPUT,
						 KIV_SOURCE_VIDEO | KIV_SOURCE_CONTROLLABLE_MEDIA |
							 KIV_SOURCE_INTERACTION);
	media.media_play_pause = test_play_pause;
	media.media_restart = test_restart;
	media.media_stop = test_stop;
	media.media_next = test_next;
	media.media_previous = test_previous;
	media.media_get_duration = test_duration;
	media.media_get_time = test_time;
	media.media_get_state = test_state;
	media.mouse_click = test_mouse_click;
	media.mouse_move = test_mouse_move;
	media.mouse_wheel = test_mouse_wheel;
	media.focus = test_focus;
	media.key_click = test_key_click;
	media.missing_files = test_missing_files;
	kiv_register_source(&media);

	// Copied after all the media callbacks are set, so it differs from test_media only in its id
	// and in being able to seek.
	struct kiv_source_info seekable = media;
	seekable.id = "test_seekable";
	seekable.media_set_time = test_set_time;
	kiv_register_source(&seekable);

	// Starts from a zeroed struct instead of base_info, which keeps create, destroy and the rest
	// null.
	struct kiv_source_info plain = {};
	plain.id = "test_plain";
	plain.type = KIV_SOURCE_TYPE_INPUT;
	plain.output_flags = KIV_SOURCE_AUDIO;
	plain.get_name = type_name;
	kiv_register_source(&plain);

	struct kiv_source_info failing = base_info("test_null", KIV_SOURCE_TYPE_INPUT, KIV_SOURCE_AUDIO);
	failing.create = null_create;
	kiv_register_source(&failing);

	struct kiv_source_info no_dup = base_info("test_no_dup", KIV_SOURCE_TYPE_INPUT,
						  KIV_SOURCE_VIDEO | KIV_SOURCE_DO_NOT_DUPLICATE);
	kiv_register_source(&no_dup);

	struct kiv_source_info audio_filter = base_info("test_audio_filter", KIV_SOURCE_TYPE_FILTER, KIV_SOURCE_AUDIO);
	kiv_register_source(&audio_filter);

	struct kiv_source_info bound = base_info("test_bound", KIV_SOURCE_TYPE_INPUT,
						 KIV_SOURCE_VIDEO | KIV_SOURCE_REQUIRES_CANVAS);
	kiv_register_source(&bound);

	struct kiv_source_info monitored = base_info("test_monitored", KIV_SOURCE_TYPE_INPUT,
						     KIV_SOURCE_AUDIO | KIV_SOURCE_MONITOR_BY_DEFAULT);
	kiv_register_source(&monitored);
}

/* ---- signal recording ---- */

// Records the signals of one handler (global callback), with the "source" pointer of each.
struct signal_recorder {
	signal_handler_t *handler = nullptr;
	// names and sources grow together, so equal indexes belong to the same signal; texts gets an
	// entry only for signals that carry a name and does not line up. No lock guards them, so read
	// them when no signal can arrive from another thread.
	std::vector<std::string> names;
	std::vector<void *> sources;
	std::vector<std::string> texts; // "new_name>prev_name" of rename signals

	explicit signal_recorder(signal_handler_t *h) : handler(h)
	{
		// The handler now holds this address, so the recorder must not move while connected. It
		// also has to be disconnected before the handler is destroyed.
		signal_handler_connect_global(handler, on_signal, this);
	}
	~signal_recorder() { disconnect(); }
	void disconnect()
	{
		if (handler)
			signal_handler_disconnect_global(handler, on_signal, this);
		// Makes a second call harmless, so a test may disconnect early and still let the
		// destructor run.
		handler = nullptr;
	}
	size_t count(const std::string &name) const { return (size_t)std::count(names.begin(), names.end(), name); }

	static void on_signal(void *param, const char *name, calldata_t *data)
	{
		auto *self = static_cast<signal_recorder *>(param);
		self->names.push_back(name);
		self->sources.push_back(calldata_ptr(data, "source"));
		const char *new_name = calldata_string(data, "new_name");
		const char *prev_name = calldata_string(data, "prev_name");
		// A rename from "a" to "b" is kept as "b>a"; when one of the two is missing, its side
		// stays empty, as in ">a".
		if (new_name || prev_name)
			self->texts.push_back(std::string(new_name ? new_name : "") + ">" + (prev_name ? prev_name : ""));
	}
};

} // namespace source_test
