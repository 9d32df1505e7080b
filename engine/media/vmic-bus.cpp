// The virtual-microphone bus: the selection of source names, the endpoint, and one
// renderer per selected source while the bus runs.

#include "media/vmic-internal.h"

#include <string.h>

#include <atomic>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/calldata.h"
#include "foundation/darray.h"
#include "foundation/mutex-guard.h"
#include "foundation/signal.h"
#include "objects/kiv.h"

namespace {

// The lock covers changes to the two lists, the endpoint strings and running; the two atomics are
// used without it. The selection holds names and outlives a stop, while renderers exist only as
// long as the bus runs, and only for names whose source was found with audio, so the second list
// can be shorter than the first.
struct kiv_vorn_vmic_state {
	pthread_mutex_t lock;
	DARRAY(struct kiv_vorn_vmic_renderer *) renderers;
	DARRAY(char *) selected;
	char *endpoint_id;
	char *endpoint_name;
	bool running;
	// Set by the first start that connects the handlers and cleared by shutdown; a stop leaves
	// them connected, so the selection still follows renames and destroyed sources.
	std::atomic<bool> signals_connected;
	// Kept as an integer so that raising and resetting it are single atomic steps; zero bits are
	// 0.0f, so the zeroed bus starts silent.
	std::atomic<uint32_t> level; /* a float's bit pattern */
};

kiv_vorn_vmic_state bus = {};
pthread_once_t bus_once = PTHREAD_ONCE_INIT;
bool lock_ready = false;

// Runs once through pthread_once. The mutex is recursive, so a thread already inside a bus
// function can enter another without deadlocking on itself.
void kiv_vorn_vmic_init_once(void)
{
	lock_ready = init_recursive_mutex(&bus.lock);
	if (!lock_ready)
		blog(LOG_ERROR, "[vorn-vmic] mutex init failed");
}

// Every bus function holds the bus lock for its whole run.
class bus_guard {
public:
	// The comma fixes the order: pthread_once returns only once the initialisation has finished,
	// so lock_ready is settled before it is read.
	bus_guard() : guard_((pthread_once(&bus_once, kiv_vorn_vmic_init_once), lock_ready ? &bus.lock : nullptr)) {}

private:
	mutex_guard guard_;
};

// memcpy carries the bit pattern over unchanged, where a pointer cast would break the aliasing
// rules: 1.0f becomes 0x3F800000, and bits_float turns it back.
uint32_t float_bits(float value)
{
	uint32_t bits;
	memcpy(&bits, &value, sizeof(bits));
	return bits;
}

float bits_float(uint32_t bits)
{
	float value;
	memcpy(&value, &bits, sizeof(value));
	return value;
}

// The index holds only until the list next changes, so the caller keeps the lock from this search
// to its use.
size_t find_selected(const char *name)
{
	for (size_t i = 0; i < bus.selected.num; i++)
		if (strcmp(bus.selected.array[i], name) == 0)
			return i;
	return DARRAY_INVALID;
}

void remove_renderer_at(size_t index)
{
	// Taken out of the list before it is destroyed, so that no search can meet a dying renderer.
	// The later entries move down by one, so a forward loop must stop after calling this.
	struct kiv_vorn_vmic_renderer *r = bus.renderers.array[index];
	da_erase(bus.renderers, index);
	kiv_vorn_vmic_renderer_destroy(r);
}

void destroy_all_renderers(void)
{
	// Going from the end, no removal shifts an entry still to be visited.
	while (bus.renderers.num)
		remove_renderer_at(bus.renderers.num - 1);
}

// One step of building: the named source's renderer, when it exists and carries audio.
void build_renderer(const char *name)
{
	kiv_source_t *source = kiv_get_source_by_name(name);
	if (!source)
		return;
	if (!(kiv_source_get_output_flags(source) & KIV_SOURCE_AUDIO)) {
		kiv_source_release(source);
		return;
	}
	struct kiv_vorn_vmic_renderer *r = kiv_vorn_vmic_renderer_create(source);
	// The lookup's reference is given back on both paths, here whether or not a renderer was
	// created.
	kiv_source_release(source);
	if (r)
		da_push_back(bus.renderers, &r);
}

// Names are read from the sources at each call, so a renamed source is found under its new name.
// The result is good only while the caller holds the lock.
struct kiv_vorn_vmic_renderer *find_renderer(const char *source_name)
{
	for (size_t i = 0; i < bus.renderers.num; i++) {
		const char *name = kiv_source_get_name(bus.renderers.array[i]->source);
		if (name && strcmp(name, source_name) == 0)
			return bus.renderers.array[i];
	}
	return nullptr;
}

void build_renderers(void)
{
	for (size_t i = 0; i < bus.selected.num; i++)
		build_renderer(bus.selected.array[i]);
}

void on_source_destroy(void *, calldata_t *cd)
{
	kiv_source_t *source = nullptr;
	if (!calldata_get_ptr(cd, "source", &source) || !source)
		return;
	bus_guard guard;
	// The renderer is matched by source pointer, the selection below by name. Both go, so a later
	// source of the same name is not rendered until it is added again.
	for (size_t i = 0; i < bus.renderers.num; i++) {
		if (bus.renderers.array[i]->source == source) {
			remove_renderer_at(i);
			break;
		}
	}
	const char *name = kiv_source_get_name(source);
	const size_t index = name ? find_selected(name) : DARRAY_INVALID;
	if (index != DARRAY_INVALID) {
		bfree(bus.selected.array[index]);
		da_erase(bus.selected, index);
	}
}

void on_source_rename(void *, calldata_t *cd)
{
	const char *prev_name = nullptr;
	const char *new_name = nullptr;
	if (!calldata_get_string(cd, "prev_name", &prev_name) || !calldata_get_string(cd, "new_name", &new_name) ||
	    !prev_name || !new_name)
		return;
	bus_guard guard;
	const size_t index = find_selected(prev_name);
	if (index == DARRAY_INVALID)
		return;
	// Only the selection stores the name; a renderer refers to its source by pointer and plays on
	// through the rename.
	bfree(bus.selected.array[index]);
	bus.selected.array[index] = bstrdup(new_name);
}

} // namespace

const char *kiv_vorn_vmic_device_id(void)
{
	return bus.endpoint_id;
}

const char *kiv_vorn_vmic_device_name(void)
{
	return bus.endpoint_name;
}

void kiv_vorn_vmic_raise_level(float peak)
{
	// A lock-free maximum. When the exchange fails, seen is reloaded and compared again: with 0.2
	// stored and a peak of 0.5, another thread storing 0.7 first makes the exchange fail, 0.5 >
	// 0.7 is false, and 0.7 stays.
	uint32_t seen = bus.level.load();
	while (peak > bits_float(seen)) {
		if (bus.level.compare_exchange_weak(seen, float_bits(peak)))
			break;
	}
}

bool kiv_vorn_vmic_available(void)
{
	return true;
}

bool kiv_vorn_vmic_set_device(const char *name, const char *id)
{
	if (!id || !*id)
		return false;
	bus_guard guard;
	// Devices are compared by id alone; the same id again leaves running renderers undisturbed.
	if (bus.endpoint_id && strcmp(bus.endpoint_id, id) == 0)
		return true;

	bfree(bus.endpoint_id);
	bfree(bus.endpoint_name);
	bus.endpoint_id = bstrdup(id);
	bus.endpoint_name = bstrdup(name ? name : id);

	if (bus.running) {
		blog(LOG_INFO, "[vorn-vmic] device changed to '%s' (%s) - rebuilding %u renderers", bus.endpoint_name,
		     bus.endpoint_id, (unsigned)bus.renderers.num);
		// The new strings are in place before any renderer is rebuilt.
		for (size_t i = 0; i < bus.renderers.num; i++)
			kiv_vorn_vmic_renderer_rebuild(bus.renderers.array[i]);
	}
	return true;
}

// Either out pointer may be null; the caller frees what it receives with bfree.
void kiv_vorn_vmic_get_device(char **name, char **id)
{
	bus_guard guard;
	// Copies: another thread's kiv_vorn_vmic_set_device frees the bus's own strings.
	if (name)
		*name = bstrdup(bus.endpoint_name);
	if (id)
		*id = bstrdup(bus.endpoint_id);
}

void kiv_vorn_vmic_add_source(const char *name)
{
	if (!name || !*name)
		return;
	bus_guard guard;
	if (find_selected(name) != DARRAY_INVALID)
		return;
	char *copy = bstrdup(name);
	// The array takes the pointer itself and owns the string from here on. On a stopped bus the
	// name just waits for the next start to build its renderer.
	da_push_back(bus.selected, &copy);
	if (bus.running)
		build_renderer(name);
	blog(LOG_INFO, "[vorn-vmic] source added: '%s' (bus %s)", name, bus.running ? "active" : "inactive, pending");
}

void kiv_vorn_vmic_remove_source(const char *name)
{
	if (!name)
		return;
	bus_guard guard;
	const size_t index = find_selected(name);
	if (index != DARRAY_INVALID) {
		bfree(bus.selected.array[index]);
		da_erase(bus.selected, index);
	}
	for (size_t i = 0; i < bus.renderers.num; i++) {
		const char *current = kiv_source_get_name(bus.renderers.array[i]->source);
		if (current && strcmp(current, name) == 0) {
			remove_renderer_at(i);
			break;
		}
	}
	if (index != DARRAY_INVALID)
		blog(LOG_INFO, "[vorn-vmic] source removed: '%s'", name);
}

bool kiv_vorn_vmic_source_selected(const char *name)
{
	if (!name)
		return false;
	bus_guard guard;
	return find_selected(name) != DARRAY_INVALID;
}

size_t kiv_vorn_vmic_selected_count(void)
{
	bus_guard guard;
	return bus.selected.num;
}

bool kiv_vorn_vmic_start(void)
{
	{
		// A first check, so that a refused start connects nothing. The lock is then released for
		// the connection.
		bus_guard guard;
		if (bus.running)
			return true;
		if (!bus.endpoint_id) {
			blog(LOG_WARNING, "[vorn-vmic] start refused: no device set (kiv_vorn_vmic_set_device first)");
			return false;
		}
	}
	// Connected outside the bus lock: a source being destroyed on another thread holds the
	// signal's lock while its handler waits for the bus lock.
	signal_handler_t *core_signals = kiv_get_signal_handler();
	// exchange returns the old value, so of two concurrent starts only one connects. With no
	// signal handler the flag stays false, and a later start tries again.
	if (core_signals && !bus.signals_connected.exchange(true)) {
		signal_handler_connect(core_signals, "source_destroy", on_source_destroy, nullptr);
		signal_handler_connect(core_signals, "source_rename", on_source_rename, nullptr);
	}

	bus_guard guard;
	// Checked again because the lock was free in between: another thread may have started the bus
	// or shut it down, which clears the device.
	if (bus.running)
		return true;
	if (!bus.endpoint_id) {
		blog(LOG_WARNING, "[vorn-vmic] start refused: no device set (kiv_vorn_vmic_set_device first)");
		return false;
	}
	bus.running = true;
	build_renderers();
	blog(LOG_INFO, "[vorn-vmic] started: device '%s' (%s), %u/%u sources rendering", bus.endpoint_name,
	     bus.endpoint_id, (unsigned)bus.renderers.num, (unsigned)bus.selected.num);
	// Without a cable the program falls back to the default endpoint: say where the audio goes.
	if (strcmp(bus.endpoint_id, "default") == 0)
		blog(LOG_WARNING, "[vorn-vmic] rendering on the default render endpoint: the virtual-microphone audio "
				  "plays on the default output device, not into a virtual cable");
	return true;
}

void kiv_vorn_vmic_stop(void)
{
	bus_guard guard;
	if (!bus.running)
		return;
	// Selection and device are kept, so the next start builds renderers for the same names.
	bus.running = false;
	destroy_all_renderers();
	blog(LOG_INFO, "[vorn-vmic] stopped");
}

bool kiv_vorn_vmic_active(void)
{
	bus_guard guard;
	return bus.running;
}

float kiv_vorn_vmic_get_level(void)
{
	// Reads and resets in one step, so no peak raised in between is lost: after peaks of 0.3 and
	// 0.6 this returns 0.6, and the next call 0.0 if nothing new came.
	return bits_float(bus.level.exchange(float_bits(0.0f)));
}

// The stats are zeroed before the name is checked, so with a valid stats pointer a false result
// leaves zeros.
bool kiv_vorn_vmic_get_stats(const char *source_name, struct kiv_vorn_vmic_stats *stats)
{
	if (!kiv_ptr_valid(stats, "kiv_vorn_vmic_get_stats"))
		return false;
	*stats = {};
	if (!kiv_ptr_valid(source_name, "kiv_vorn_vmic_get_stats"))
		return false;
	bus_guard guard;
	const struct kiv_vorn_vmic_renderer *r = find_renderer(source_name);
	if (r)
		kiv_vorn_vmic_renderer_read_stats(r, stats);
	return r != nullptr;
}

const char *kiv_vorn_vmic_state_name(enum kiv_vorn_vmic_endpoint_state state)
{
	switch (state) {
	case KIV_VORN_VMIC_PLAYING:
		return "playing";
	case KIV_VORN_VMIC_WAITING:
		return "waiting";
	default:
		return "gone";
	}
}

void kiv_vorn_vmic_suspend_for_audio_reset(void)
{
	bus_guard guard;
	for (size_t i = 0; i < bus.renderers.num; i++)
		kiv_vorn_vmic_renderer_suspend(bus.renderers.array[i]);
}

// The renderers are kept, so that what they counted (audio lost above all) runs on across
// the reset; a selected source that had none gets one now.
void kiv_vorn_vmic_rebuild_after_audio_reset(void)
{
	bus_guard guard;
	if (!bus.running)
		return;
	for (size_t i = 0; i < bus.renderers.num; i++)
		kiv_vorn_vmic_renderer_reopen(bus.renderers.array[i]);
	// Runs after the reopening, so a renderer built here is not reopened at once. With three names
	// selected and two renderers kept, only the third name is tried.
	for (size_t i = 0; i < bus.selected.num; i++)
		if (!find_renderer(bus.selected.array[i]))
			build_renderer(bus.selected.array[i]);
	blog(LOG_INFO, "[vorn-vmic] rebuilt after audio reset: %u renderers", (unsigned)bus.renderers.num);
}

void kiv_vorn_vmic_shutdown(void)
{
	{
		bus_guard guard;
		// Renderers go before the endpoint strings, and each name before the array that holds it.
		destroy_all_renderers();
		da_free(bus.renderers);
		for (size_t i = 0; i < bus.selected.num; i++)
			bfree(bus.selected.array[i]);
		da_free(bus.selected);
		bfree(bus.endpoint_id);
		bfree(bus.endpoint_name);
		bus.endpoint_id = nullptr;
		bus.endpoint_name = nullptr;
		bus.running = false;
	}
	// Outside the bus lock, for the same reason as the connection at start.
	if (bus.signals_connected.exchange(false)) {
		signal_handler_t *core_signals = kiv_get_signal_handler();
		if (core_signals) {
			signal_handler_disconnect(core_signals, "source_destroy", on_source_destroy, nullptr);
			signal_handler_disconnect(core_signals, "source_rename", on_source_rename, nullptr);
		}
	}
}
