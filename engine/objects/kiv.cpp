// The engine core: start-up, shutdown and the core's own small services.

#include "objects/kiv-internal.h"
#include "objects/kiv-video-internal.h"

#include <cstring>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/dstr.h"
#include "foundation/mutex-guard.h"
#include "foundation/profiler.h"
#include "foundation/signal.h"
#include "foundation/task.h"
#include "objects/hotkeys-internal.h"
#include "media/vmic.h"

// Owns the single core object and fixes the order in which everything around it is built and torn
// down. kiv_startup allocates the core, then creates its locks, handlers, main canvas and
// destruction queue; when a step fails it calls kiv_shutdown, which therefore has to cope with a
// partly built core. Shutdown destroys leftover objects even if they are still referenced, waiting
// on the destruction thread between them. The accessors at the end read the global pointer without
// a lock, so they must not overlap start-up or shutdown.
struct kiv_core *kiv = nullptr;

namespace {

bool com_initialized = false;

int cmdline_argc = 0;
char **cmdline_argv = nullptr;

constexpr const char *core_signals[] = {
	"void source_create(ptr source)",
	"void source_create_canvas(ptr source, ptr canvas)",
	"void source_destroy(ptr source)",
	"void source_remove(ptr source)",
	"void source_update(ptr source)",
	"void source_save(ptr source)",
	"void source_load(ptr source)",
	"void source_activate(ptr source)",
	"void source_deactivate(ptr source)",
	"void source_show(ptr source)",
	"void source_hide(ptr source)",
	"void source_audio_activate(ptr source)",
	"void source_audio_deactivate(ptr source)",
	"void source_filter_add(ptr source, ptr filter)",
	"void source_filter_remove(ptr source, ptr filter)",
	"void source_rename(ptr source, string new_name, string prev_name)",
	"void source_volume(ptr source, in out float volume)",
	"void source_volume_level(ptr source, float level, float magnitude, float peak)",
	"void source_transition_start(ptr source)",
	"void source_transition_video_stop(ptr source)",
	"void source_transition_stop(ptr source)",
	"void channel_change(int channel, in out ptr source, ptr prev_source)",
	"void hotkey_layout_change()",
	"void hotkey_register(ptr hotkey)",
	"void hotkey_unregister(ptr hotkey)",
	"void hotkey_bindings_changed(ptr hotkey)",
	"void canvas_create(ptr canvas)",
	"void canvas_remove(ptr canvas)",
	"void canvas_destroy(ptr canvas)",
	"void canvas_video_reset(ptr canvas)",
	"void canvas_rename(ptr canvas, string new_name, string prev_name)",
	"void video_reset()",
};

// Ends the profiler entry on every return path. Only the pointer is stored, so the name must
// outlive the scope, as a string literal does.
class profile_scope {
public:
	explicit profile_scope(const char *name) : name_(name) { profile_start(name_); }
	~profile_scope() { profile_end(name_); }
	profile_scope(const profile_scope &) = delete;
	profile_scope &operator=(const profile_scope &) = delete;

private:
	const char *name_;
};

// The eight data mutexes, in the order start-up creates them.
pthread_mutex_t *data_mutex(struct kiv_core_data *data, size_t index)
{
	pthread_mutex_t *mutexes[] = {&data->sources_mutex,	  &data->displays_mutex,       &data->outputs_mutex,
				      &data->encoders_mutex,	  &data->services_mutex,       &data->audio_sources_mutex,
				      &data->draw_callbacks_mutex, &data->canvases_mutex};
	return mutexes[index];
}
// Must equal the length of the table in data_mutex, which does not check its index.
constexpr size_t data_mutex_count = 8;

bool init_data(void)
{
	struct kiv_core_data *data = &kiv->data;
	for (size_t i = 0; i < data_mutex_count; i++) {
		// Stopping halfway is acceptable, because start-up has already given all eight mutexes a
		// static initial value that free_data can destroy.
		if (!init_recursive_mutex(data_mutex(data, i)))
			return false;
	}
	data->sources = nullptr;
	data->public_sources = nullptr;
	data->canvases = nullptr;
	data->named_canvases = nullptr;
	data->private_data = kiv_data_create();
	// Set only once the mutexes and private data are in place; free_data clears it before it
	// dismantles anything.
	data->valid = true;
	return true;
}

bool init_handlers(void)
{
	kiv->signals = signal_handler_create();
	if (!kiv->signals)
		return false;
	kiv->procs = proc_handler_create();
	if (!kiv->procs)
		return false;

	// One bad declaration does not stop the others from being added, but it still makes start-up
	// fail.
	bool all_declared = true;
	for (const char *decl : core_signals) {
		if (!signal_handler_add(kiv->signals, decl))
			all_declared = false;
	}
	return all_declared;
}

// Destroys an object outright, whoever still holds references: weak holders see it expired.
void destroy_outright(struct kiv_context *context)
{
	// Read before the destroy call, which may free the context along with the object.
	struct kiv_weak_ref *control = context->control;
	// Without a control block the context pointer itself is passed as the object.
	void *object = control ? control->object : context;
	if (control)
		__atomic_store_n(&control->refs, -1, __ATOMIC_SEQ_CST);
	context->destroy(object);
	kiv_weak_ref_drop(control);
}

// Lets every destroy queued so far finish. A source's last stage runs on the destruction
// thread and may release others there (a scene its items), which unlinks and frees them:
// the registries are walked below without their locks, so that must never overlap a walk.
void settle_destroys(void)
{
	os_task_queue_wait(kiv->destruction_task_thread);
}

// Destroys every object of a list or registry; the destroy function unlinks each one.
template <typename Next>
int destroy_all(struct kiv_context **first, Next next_of)
{
	int count = 0;
	// The head is read again on each round instead of following a saved next pointer, because
	// destroying one object can also unlink and free others.
	while (*first) {
		struct kiv_context *context = *first;
		destroy_outright(context);
		settle_destroys();
		count++;
		if (*first == context) {
			// A destroy that does not unlink its object would loop forever here.
			blog(LOG_ERROR, "Object destroyed at shutdown stayed in its list");
			*first = next_of(context);
		}
	}
	return count;
}

struct kiv_context *list_next(struct kiv_context *c)
{
	return c->next;
}
struct kiv_context *name_next(struct kiv_context *c)
{
	// An object can sit in the name and UUID tables at once, each with its own links, so the
	// helper passed to destroy_all must match the table being walked.
	return (struct kiv_context *)c->hh.next;
}
struct kiv_context *uuid_next(struct kiv_context *c)
{
	return (struct kiv_context *)c->hh_uuid.next;
}

void log_remaining(int count, const char *format)
{
	if (count)
		blog(LOG_INFO, format, count);
}

void free_data(void)
{
	struct kiv_core_data *data = &kiv->data;
	data->valid = false;
	blog(LOG_INFO, "Freeing KIV context data");

	// The main canvas is released normally, not destroyed outright, and the pointer is cleared
	// before the waiting starts.
	if (data->main_canvas) {
		kiv_canvas_release(data->main_canvas);
		data->main_canvas = nullptr;
		// The main canvas held its scenes: they are being destroyed now, with their items.
		settle_destroys();
	}

	log_remaining(destroy_all(&data->first_encoder, list_next), "\t%d encoder(s) were remaining");
	log_remaining(kiv_destroy_all_displays(), "\t%d display(s) were remaining");
	log_remaining(destroy_all(&data->first_service, list_next), "\t%d service(s) were remaining");
	// Named sources go first, so the second count covers only sources that were left in the UUID
	// table alone.
	log_remaining(destroy_all(&data->public_sources, name_next), "\t%d source(s) were remaining");
	log_remaining(destroy_all(&data->sources, uuid_next), "\t%d source(s) were remaining");
	log_remaining(destroy_all(&data->canvases, uuid_next), "\t%d canvas(s) were remaining");

	// Nothing may still be running on the destruction thread when the mutexes below are destroyed,
	// since a late task could try to lock one.
	os_task_queue_wait(kiv->destruction_task_thread);

	for (size_t i = 0; i < data_mutex_count; i++)
		pthread_mutex_destroy(data_mutex(data, i));
	da_free(data->draw_callbacks);
	da_free(data->rendered_callbacks);
	da_free(data->tick_callbacks);
	kiv_data_release(data->private_data);
	data->private_data = nullptr;
	// The array owns its strings, so each is freed before the array itself.
	for (size_t i = 0; i < data->protocols.num; i++)
		bfree(data->protocols.array[i]);
	da_free(data->protocols);
	da_free(data->sources_to_tick);
}

template <typename Info>
void free_type_data_all(Info *types, size_t count)
{
	for (size_t i = 0; i < count; i++) {
		// Both are needed: a type may have data without a free function, or the reverse.
		if (types[i].type_data && types[i].free_type_data)
			types[i].free_type_data(types[i].type_data);
	}
}

void free_types(void)
{
	// Source types have their own loop because their id strings are freed as well, after the
	// callback that might still read them.
	for (size_t i = 0; i < kiv->source_types.num; i++) {
		struct kiv_source_info *info = &kiv->source_types.array[i];
		if (info->type_data && info->free_type_data)
			info->free_type_data(info->type_data);
		bfree((char *)info->id);
	}
	da_free(kiv->source_types);

	free_type_data_all(kiv->output_types.array, kiv->output_types.num);
	free_type_data_all(kiv->encoder_types.array, kiv->encoder_types.num);
	free_type_data_all(kiv->service_types.array, kiv->service_types.num);
	da_free(kiv->output_types);
	da_free(kiv->encoder_types);
	da_free(kiv->service_types);

	// Only the arrays are freed here; their entries are not released one by one.
	da_free(kiv->input_types);
	da_free(kiv->filter_types);
	da_free(kiv->transition_types);
}

void free_strings(struct darray *list)
{
	// Works on the untyped base of the array, so one function serves every list of owned strings
	// through its da member.
	char **strings = (char **)list->array;
	for (size_t i = 0; i < list->num; i++)
		bfree(strings[i]);
	darray_free(list);
}

bool startup_steps(const char *locale, const char *module_config_path, profiler_name_store_t *store)
{
	// Comes first because listing the security products during the system log needs COM. A failure
	// is remembered but does not stop start-up.
	com_initialized = kiv_win32_com_init();

	// The memory is zeroed, so members that were never reached read as null or empty during
	// teardown.
	kiv = (struct kiv_core *)bzalloc(sizeof(struct kiv_core));
	// Teardown may run on a half-built core: these must be valid before anything can fail.
	kiv->video.task_mutex = PTHREAD_MUTEX_INITIALIZER;
	kiv->video.encoder_group_mutex = PTHREAD_MUTEX_INITIALIZER;
	kiv->video.mixes_mutex = PTHREAD_MUTEX_INITIALIZER;
	kiv->audio.monitoring_mutex = PTHREAD_MUTEX_INITIALIZER;
	kiv->audio.task_mutex = PTHREAD_MUTEX_INITIALIZER;
	for (size_t i = 0; i < data_mutex_count; i++)
		*data_mutex(&kiv->data, i) = PTHREAD_MUTEX_INITIALIZER;

	// A store passed in by the caller stays the caller's; only one created here is freed at
	// shutdown.
	kiv->name_store_owned = !store;
	kiv->name_store = store ? store : profiler_name_store_create();
	if (!kiv->name_store) {
		blog(LOG_ERROR, "Couldn't create profiler name store");
		return false;
	}

	kiv_log_system_info();

	if (!init_data())
		return false;
	if (!init_handlers())
		return false;

	if (!kiv_hotkeys_init())
		return false;

	kiv->data.main_canvas = kiv_create_main_canvas();
	if (!kiv->data.main_canvas)
		return false;

	kiv->destruction_task_thread = os_task_queue_create();
	if (!kiv->destruction_task_thread)
		return false;

	if (module_config_path)
		kiv->module_config_path = bstrdup(module_config_path);
	kiv->locale = bstrdup(locale);

	kiv_register_builtin_types();
	kiv_add_default_module_paths();
	kiv_install_filename_video_query(true);
	return true;
}

} // namespace

bool kiv_startup(const char *locale, const char *module_config_path, profiler_name_store_t *store)
{
	profile_scope scope("kiv_startup");

	// Returns before the failure path below, so a second call cannot shut down the running engine.
	if (kiv) {
		blog(LOG_WARNING, "Tried to call kiv_startup more than once");
		return false;
	}

	bool success = startup_steps(locale, module_config_path, store);
	// The half-built core is taken down here, so after a failed start kiv is null and another
	// attempt is possible.
	if (!success)
		kiv_shutdown();
	return success;
}

void kiv_shutdown(void)
{
	// Makes a second call, or one without a start, do nothing.
	if (!kiv)
		return;

	kiv_install_filename_video_query(false);

	// Outputs go first, while the modules of their types and the audio and video outputs
	// they are hooked to still exist.
	log_remaining(destroy_all(&kiv->data.first_output, list_next), "\t%d output(s) were remaining");

	kiv_vorn_vmic_shutdown();
	kiv_wait_for_destroy_queue();
	// Without video and audio the wait above returns at once; sources released just before
	// shutdown must still finish on the destruction thread before hotkeys and types go.
	os_task_queue_wait(kiv->destruction_task_thread);
	// The free callbacks may be code inside modules, so this must happen before the modules are
	// unloaded.
	free_types();

	// The graphics thread ends once every mix's video output is stopped.
	kiv_stop_video();

	kiv_close_audio_output();

	kiv_hotkeys_stop();

	struct kiv_module *module = kiv->first_module;
	while (module) {
		// Read first, because free_module ends the life of the node.
		struct kiv_module *next = module->next;
		free_module(module);
		module = next;
	}
	kiv->first_module = nullptr;
	module = kiv->first_disabled_module;
	while (module) {
		struct kiv_module *next = module->next;
		free_module(module);
		module = next;
	}
	kiv->first_disabled_module = nullptr;

	// Still needs the destruction thread, as it waits on it after each object; that is why the
	// queue is destroyed only afterwards.
	free_data();
	kiv_free_audio_part();
	kiv_free_video_part();

	os_task_queue_destroy(kiv->destruction_task_thread);
	kiv->destruction_task_thread = nullptr;

	kiv_hotkeys_free();

	kiv_free_graphics();

	proc_handler_destroy(kiv->procs);
	signal_handler_destroy(kiv->signals);
	kiv->procs = nullptr;
	kiv->signals = nullptr;

	for (size_t i = 0; i < kiv->module_paths.num; i++) {
		bfree(kiv->module_paths.array[i].bin);
		bfree(kiv->module_paths.array[i].data);
	}
	da_free(kiv->module_paths);
	free_strings(&kiv->safe_modules.da);
	free_strings(&kiv->disabled_modules.da);
	free_strings(&kiv->core_modules.da);

	if (kiv->name_store_owned)
		profiler_name_store_free(kiv->name_store);

	bfree(kiv->module_config_path);
	bfree(kiv->locale);
	bfree(kiv);
	// From here on kiv_initialized is false and the accessors return null or do nothing.
	kiv = nullptr;

	// The pointers and strings share one block, so a single free is enough. Clearing the count
	// lets arguments be stored again.
	bfree(cmdline_argv);
	cmdline_argv = nullptr;
	cmdline_argc = 0;

	// Balances the COM call made at start-up, so shutdown belongs on the same thread. The flag
	// keeps a failed initialization from being undone.
	kiv_win32_com_uninit(com_initialized);
	com_initialized = false;
}

bool kiv_initialized(void)
{
	return kiv != nullptr;
}

uint32_t kiv_get_version(void)
{
	return LIBKIV_API_VER;
}

const char *kiv_get_version_string(void)
{
	return "1.0.0";
}

void kiv_set_cmdline_args(int argc, const char *const *argv)
{
	// The first stored arguments win; a zero count means none are stored yet.
	if (cmdline_argc || argc <= 0 || !argv)
		return;

	// One block: argc + 1 pointers, then the strings they point at.
	size_t size = sizeof(char *) * ((size_t)argc + 1);
	// With 8-byte pointers, "kiv" and "-v" need 3 * 8 = 24 bytes for the pointers and 4 + 3 for
	// the strings, 31 in all. A null argument counts as an empty string and takes one byte.
	for (int i = 0; i < argc; i++)
		size += strlen(argv[i] ? argv[i] : "") + 1;

	char **list = (char **)bmalloc(size);
	// The text starts right after the terminating null pointer: at offset 24 in that example, with
	// the second string at 28.
	char *text = (char *)(list + argc + 1);
	for (int i = 0; i < argc; i++) {
		const char *arg = argv[i] ? argv[i] : "";
		size_t len = strlen(arg) + 1;
		memcpy(text, arg, len);
		list[i] = text;
		text += len;
	}
	// Ends the list with a null pointer, as main's argv does.
	list[argc] = nullptr;

	cmdline_argc = argc;
	cmdline_argv = list;
}

struct kiv_cmdline_args kiv_get_cmdline_args(void)
{
	// The caller gets the stored pointer, not a copy; it is valid until kiv_shutdown frees the
	// block.
	struct kiv_cmdline_args args = {cmdline_argc, cmdline_argv};
	return args;
}

const char *kiv_get_locale(void)
{
	// The string is freed by the next kiv_set_locale or by shutdown, so callers should copy it if
	// they keep it.
	return kiv ? kiv->locale : nullptr;
}

void kiv_set_locale(const char *locale)
{
	if (!kiv)
		return;
	bfree(kiv->locale);
	kiv->locale = bstrdup(locale);

	// Only modules on the active list are told, and the callback is optional; disabled modules are
	// not visited.
	for (struct kiv_module *module = kiv->first_module; module; module = module->next) {
		if (module->set_locale)
			module->set_locale(locale);
	}
}

signal_handler_t *kiv_get_signal_handler(void)
{
	return kiv ? kiv->signals : nullptr;
}

proc_handler_t *kiv_get_proc_handler(void)
{
	return kiv ? kiv->procs : nullptr;
}

profiler_name_store_t *kiv_get_profiler_name_store(void)
{
	return kiv ? kiv->name_store : nullptr;
}

kiv_data_t *kiv_get_private_data(void)
{
	if (!kiv)
		return nullptr;
	// The extra reference belongs to the caller, who has to release it.
	kiv_data_addref(kiv->data.private_data);
	return kiv->data.private_data;
}

void kiv_set_private_data(kiv_data_t *data)
{
	if (!kiv)
		return;
	// The object is emptied and refilled rather than replaced, so holders of an earlier reference
	// see the new settings. Null data just leaves it empty.
	kiv_data_clear(kiv->data.private_data);
	if (data)
		kiv_data_apply(kiv->data.private_data, data);
}

void kiv_apply_private_data(kiv_data_t *data)
{
	// Unlike kiv_set_private_data, this does not clear the existing settings first.
	if (kiv && data)
		kiv_data_apply(kiv->data.private_data, data);
}
