// Plug-in modules: finding module files on the search paths, opening them, binding their
// entry points, running their load steps, and the services modules use (locale texts,
// data files, configuration paths).

#include "objects/kiv-internal.h"

#include <cstring>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/dstr.h"
#include "foundation/os-file.h"
#include "foundation/os-module.h"
#include "foundation/profiler.h"
#include "foundation/text-lookup.h"

// Non-null just while kiv_init_module is inside a module's load function; it names the module
// whose load step is running.
struct kiv_module *kiv_loading_module = nullptr;

namespace {

// Returns a pointer into the argument, not a copy, so the result lives only as long as path does.
// "a/b/abc.so" gives "abc.so"; a path without a slash comes back whole.
const char *file_part(const char *path)
{
	const char *slash = strrchr(path, '/');
	return slash ? slash + 1 : path;
}

bool ends_with_slash(const char *text)
{
	// Null counts as empty, so the array of a dstr that holds no text can be passed directly.
	size_t len = text ? strlen(text) : 0;
	return len && text[len - 1] == '/';
}

bool list_contains(char *const *names, size_t count, const char *name)
{
	for (size_t i = 0; i < count; i++) {
		if (strcmp(names[i], name) == 0)
			return true;
	}
	return false;
}

char *copy_data_string(kiv_data_t *data, const char *name)
{
	return bstrdup(kiv_data_get_string(data, name));
}

// Leaves mod->metadata null when there is no manifest, and the query functions rely on that. It
// needs data_path, so fill_paths has to run first.
void read_module_metadata(struct kiv_module *mod)
{
	// A module opened without a data folder has no manifest; reading "manifest.json"
	// from the working directory would attach another module's metadata.
	if (!mod->data_path)
		return;

	struct dstr path = {};
	dstr_copy(&path, mod->data_path);
	if (path.len && !ends_with_slash(path.array))
		dstr_cat(&path, "/");
	dstr_cat(&path, "manifest.json");

	if (os_file_exists(path.array)) {
		struct kiv_module_metadata *md = (struct kiv_module_metadata *)bzalloc(sizeof(*md));
		kiv_data_t *data = kiv_data_create_from_json_file(path.array);
		md->display_name = copy_data_string(data, "display_name");
		md->id = copy_data_string(data, "id");
		md->version = copy_data_string(data, "version");
		md->os_arch = copy_data_string(data, "os_arch");
		md->name = copy_data_string(data, "name");
		md->description = copy_data_string(data, "description");
		md->long_description = copy_data_string(data, "long_description");
		md->has_banner = kiv_data_get_bool(data, "has_banner");
		md->has_icon = kiv_data_get_bool(data, "has_icon");

		kiv_data_t *urls = kiv_data_get_obj(data, "urls");
		md->repository_url = copy_data_string(urls, "repository");
		md->website_url = copy_data_string(urls, "website");
		md->support_url = copy_data_string(urls, "support");
		kiv_data_release(urls);
		kiv_data_release(data);

		// Every text exists, if only empty, so callers can tell "no key" from "no manifest".
		char **texts[] = {&md->display_name, &md->id,	      &md->version,
				  &md->os_arch,	     &md->name,	      &md->description,
				  &md->long_description, &md->repository_url, &md->website_url,
				  &md->support_url};
		for (char **text : texts) {
			if (!*text)
				*text = bstrdup("");
		}
		mod->metadata = md;
	}
	dstr_free(&path);
}

// Frees each text that read_module_metadata copies. A text field added to the metadata has to be
// added here, to the copying code and to the table that replaces nulls.
void free_metadata(struct kiv_module_metadata *md)
{
	if (!md)
		return;
	bfree(md->display_name);
	bfree(md->id);
	bfree(md->version);
	bfree(md->os_arch);
	bfree(md->name);
	bfree(md->description);
	bfree(md->long_description);
	bfree(md->repository_url);
	bfree(md->support_url);
	bfree(md->website_url);
	bfree(md);
}

// Looks up the entry points by name and stores them in mod. The first missing required one ends
// the search with MODULE_MISSING_EXPORTS, and the slots after it stay unfilled.
int load_module_exports(struct kiv_module *mod, const char *path)
{
	struct required {
		const char *name;
		void **slot;
	} required_exports[] = {
		{"kiv_module_load", (void **)&mod->load},
		{"kiv_module_set_pointer", (void **)&mod->set_pointer},
		{"kiv_module_ver", (void **)&mod->ver},
	};
	for (const required &entry : required_exports) {
		*entry.slot = os_dlsym(mod->module, entry.name);
		if (!*entry.slot) {
			blog(LOG_DEBUG, "Required module function '%s' in module '%s' not found, loading of module failed",
			     entry.name, path);
			return MODULE_MISSING_EXPORTS;
		}
	}

	// These exports are optional and may be null here, so callers test each pointer before using
	// it.
	mod->unload = (void (*)(void))os_dlsym(mod->module, "kiv_module_unload");
	mod->post_load = (void (*)(void))os_dlsym(mod->module, "kiv_module_post_load");
	mod->set_locale = (void (*)(const char *))os_dlsym(mod->module, "kiv_module_set_locale");
	mod->free_locale = (void (*)(void))os_dlsym(mod->module, "kiv_module_free_locale");
	mod->name = (const char *(*)(void))os_dlsym(mod->module, "kiv_module_name");
	mod->description = (const char *(*)(void))os_dlsym(mod->module, "kiv_module_description");
	mod->author = (const char *(*)(void))os_dlsym(mod->module, "kiv_module_author");
	mod->get_string = (bool (*)(const char *, const char **))os_dlsym(mod->module, "kiv_module_get_string");
	return MODULE_SUCCESS;
}

// Fills the name and path fields shared by opened and never-opened records.
void fill_paths(struct kiv_module *mod, const char *path, const char *data_path)
{
	mod->bin_path = bstrdup(path);
	// file points into bin_path and is not a separate allocation, so bin_path must be set first
	// and must live as long as the record.
	mod->file = file_part(mod->bin_path);
	size_t file_len = strlen(mod->file);
	// Drops the last four characters, so "abc.dll" becomes "abc". A file name of four characters
	// or fewer gets no mod_name, and find_module passes over such records.
	mod->mod_name = file_len > 4 ? bstrdup_n(mod->file, file_len - 4) : nullptr;
	mod->data_path = bstrdup(data_path);
}

void unlink_module(struct kiv_module **first, struct kiv_module *mod)
{
	// Walks the links rather than the records, so removing the head needs no special case. A
	// record that is not in the list changes nothing, which lets free_module call this without
	// checking.
	for (struct kiv_module **link = first; *link; link = &(*link)->next) {
		if (*link == mod) {
			*link = mod->next;
			return;
		}
	}
}

// Frees the strings and then the array. After a failed load step it runs on the same lists twice,
// first in kiv_init_module and then in free_module, so the list must be left empty.
void free_strings(struct darray *list)
{
	char **strings = (char **)list->array;
	for (size_t i = 0; i < list->num; i++)
		bfree(strings[i]);
	darray_free(list);
}

void add_string(struct darray *list, const char *text)
{
	char *copy = bstrdup(text);
	darray_push_back(sizeof(char *), list, &copy);
}

// "%module%" replaced by name, one trailing "/" dropped.
char *make_data_directory(const char *module_name, const char *data_dir)
{
	struct dstr path = {};
	dstr_copy(&path, data_dir);
	dstr_replace(&path, "%module%", module_name);
	if (path.len && path.array[path.len - 1] == '/')
		dstr_resize(&path, path.len - 1);
	// The result must not be null even for an empty data_dir, since process_found_module reads its
	// first character.
	if (!path.array)
		dstr_copy(&path, "");
	return path.array;
}

// Finds the binary inside a module's own folder, or returns null. With bin_path
// "/plug/%module%/bin", name "abc" and extension ".so" it tries "/plug/abc/bin/abc.so" and then
// "/plug/abc/bin/libabc.so". The caller frees the result with bfree.
char *parse_binary_from_directory(const char *bin_path, const char *module_name)
{
	struct dstr path = {};
	dstr_copy(&path, bin_path);
	dstr_replace(&path, "%module%", module_name);
	if (!ends_with_slash(path.array))
		dstr_cat(&path, "/");
	size_t folder_len = path.len;

	dstr_cat(&path, module_name);
	dstr_cat(&path, get_module_extension());
	if (os_file_exists(path.array))
		return path.array;

	// Cuts back to the folder and its slash, so the second attempt reuses the same buffer.
	dstr_resize(&path, folder_len);
	dstr_cat(&path, "lib");
	dstr_cat(&path, module_name);
	dstr_cat(&path, get_module_extension());
	if (os_file_exists(path.array))
		return path.array;

	dstr_free(&path);
	return nullptr;
}

// Turns one search hit into a binary path, a data path and a name, and reports them. A folder
// without a matching binary is dropped silently. The three strings are freed on return, so the
// callback must copy what it keeps, as fill_paths does.
void process_found_module(const struct kiv_module_path *search, const char *path, bool directory,
			  kiv_find_module_callback2_t callback, void *param)
{
	const char *file = file_part(path);
	if (strcmp(file, ".") == 0 || strcmp(file, "..") == 0)
		return;

	struct dstr name = {};
	dstr_copy(&name, file);
	// Cuts at the last dot, so "abc.so" gives "abc" and "a.b.so" gives "a.b". Folder names are cut
	// in the same way.
	char *dot = strrchr(name.array, '.');
	if (dot)
		dstr_resize(&name, (size_t)(dot - name.array));

	char *bin = directory ? parse_binary_from_directory(search->bin, name.array) : bstrdup(path);
	if (!bin) {
		dstr_free(&name);
		return;
	}

	char *data = make_data_directory(name.array, search->data);
	// A file "libabc.so" may have its data under "abc", so the prefix is dropped when no folder
	// exists for the full name. The second path is used whether or not it exists. The reported
	// name stays "libabc", and that is what the safe and disabled lists are compared with.
	if (!os_file_exists(data) && astrcmpi_n(name.array, "lib", 3) == 0) {
		bfree(data);
		data = make_data_directory(name.array + 3, search->data);
	}

	// An empty data path, which an empty search->data produces, means the module is not reported.
	if (*data) {
		struct kiv_module_info2 info = {bin, data, name.array};
		callback(param, &info);
	}

	bfree(data);
	bfree(bin);
	dstr_free(&name);
}

void find_modules_in_path(const struct kiv_module_path *search, kiv_find_module_callback2_t callback, void *param)
{
	struct dstr pattern = {};
	dstr_copy(&pattern, search->bin);
	bool search_directories = false;
	char *module_start = strstr(pattern.array, "%module%");
	if (module_start) {
		dstr_resize(&pattern, (size_t)(module_start - pattern.array));
		search_directories = true;
	}
	if (!pattern.array)
		dstr_copy(&pattern, "");
	if (pattern.len && !ends_with_slash(pattern.array))
		dstr_cat(&pattern, "/");
	dstr_cat(&pattern, "*");
	if (!search_directories)
		dstr_cat(&pattern, get_module_extension());

	os_glob_t *glob = nullptr;
	if (os_glob(pattern.array, 0, &glob) == 0) {
		for (size_t i = 0; i < glob->count; i++) {
			struct os_globent *entry = &glob->entries[i];
			// Keeps just the kind of entry the pattern was built for: a stray file among module
			// folders is passed over, and so is a folder whose name ends in the module extension.
			if (entry->directory == search_directories)
				process_found_module(search, entry->path, entry->directory, callback, param);
		}
		os_globfree(glob);
	}
	dstr_free(&pattern);
}

// Appends to a ";"-terminated list, so two failures give "abc;def;". With null names nothing is
// counted either, which is how kiv_load_all_modules runs.
void failure_list_add(struct dstr *names, size_t *count, const char *name)
{
	if (!names)
		return;
	dstr_cat(names, name);
	dstr_cat(names, ";");
	(*count)++;
}

struct load_all_state {
	struct dstr *failed_names;
	size_t failed_count;
};

// Decides what happens to each module found. The plug-in, safe-list and disabled-list checks all
// come before kiv_open_module, so the library of a skipped module is not opened. A module skipped
// by name or failing to open gets a disabled record, so that kiv_get_disabled_module can find it.
void load_all_callback(void *param, const struct kiv_module_info2 *info)
{
	struct load_all_state *state = (struct load_all_state *)param;

	if (!os_is_kiv_plugin(info->bin_path)) {
		blog(LOG_WARNING, "Skipping module '%s', not an KIV plugin", info->bin_path);
		return;
	}

	kiv_module_t *mod = nullptr;
	// An empty safe list means no restriction. This test comes first, so a module that is off the
	// safe list and also disabled is recorded as KIV_MODULE_DISABLED_SAFE.
	if (kiv->safe_modules.num && !list_contains(kiv->safe_modules.array, kiv->safe_modules.num, info->name)) {
		kiv_create_disabled_module(&mod, info->bin_path, info->data_path, KIV_MODULE_DISABLED_SAFE);
		blog(LOG_WARNING, "Skipping module '%s', not on safe list", info->name);
		return;
	}
	if (list_contains(kiv->disabled_modules.array, kiv->disabled_modules.num, info->name)) {
		kiv_create_disabled_module(&mod, info->bin_path, info->data_path, KIV_MODULE_DISABLED);
		blog(LOG_WARNING, "Skipping module '%s', is disabled", info->name);
		return;
	}

	int code = kiv_open_module(&mod, info->bin_path, info->data_path);
	switch (code) {
	case MODULE_SUCCESS:
		if (!kiv_init_module(mod)) {
			// The opened record must leave the enabled list before a disabled one takes its place,
			// or the module would be in both. This case is not added to the failure list, so
			// kiv_load_all_modules2 does not count it.
			free_module(mod);
			kiv_create_disabled_module(&mod, info->bin_path, info->data_path,
						   KIV_MODULE_FAILED_TO_INITIALIZE);
		}
		break;
	case MODULE_ERROR:
		blog(LOG_DEBUG, "Failed to load module file '%s' (unknown error)", info->bin_path);
		failure_list_add(state->failed_names, &state->failed_count, info->name);
		break;
	case MODULE_FILE_NOT_FOUND:
		blog(LOG_DEBUG, "Failed to load module file '%s', module failed to open", info->bin_path);
		kiv_create_disabled_module(&mod, info->bin_path, info->data_path, KIV_MODULE_FAILED_TO_OPEN);
		failure_list_add(state->failed_names, &state->failed_count, info->name);
		break;
	// A library without the required exports gets neither a disabled record nor an entry in the
	// failure list.
	case MODULE_MISSING_EXPORTS:
		blog(LOG_DEBUG, "Failed to load module file '%s', not an KIV plugin", info->bin_path);
		break;
	case MODULE_INCOMPATIBLE_VER:
		blog(LOG_DEBUG, "Failed to load module file '%s', incompatible version", info->bin_path);
		kiv_create_disabled_module(&mod, info->bin_path, info->data_path, KIV_MODULE_FAILED_TO_OPEN);
		failure_list_add(state->failed_names, &state->failed_count, info->name);
		break;
	default:
		break;
	}
}

void load_all(struct load_all_state *state)
{
	kiv_find_modules2(load_all_callback, state);

	// Done once after the whole search rather than after each module.
	profile_start("reset_win32_symbol_paths");
	reset_win32_symbol_paths();
	profile_end("reset_win32_symbol_paths");
}

} // namespace

/* ------------------------------------------------------------------------- */
/* Opening and loading */

int kiv_open_module(kiv_module_t **module, const char *path, const char *data_path)
{
	// The record is built on the stack and joins kiv->first_module only after every check has
	// passed, so an early return leaves the list as it was.
	struct kiv_module mod = {};
	if (!module || !path || !kiv)
		return MODULE_ERROR;

	blog(LOG_DEBUG, "---------------------------------");

	mod.module = os_dlopen(path);
	if (!mod.module) {
		blog(LOG_WARNING, "Module '%s' not loaded", path);
		return MODULE_FILE_NOT_FOUND;
	}

	int code = load_module_exports(&mod, path);
	if (code != MODULE_SUCCESS)
		return code;

	uint32_t ver = mod.ver();
	// Only the upper 16 bits, major and minor, count. Against a library version of 0x1E010002, a
	// module built for 0x1E010005 is masked to 0x1E010000 and accepted, while 0x1E020000 is
	// refused. Older modules pass.
	if ((ver & 0xFFFF0000u) > LIBKIV_API_VER) {
		blog(LOG_WARNING, "Module '%s' compiled with newer libkiv %d.%d", path, (int)(ver >> 24),
		     (int)((ver >> 16) & 0xFF));
		return MODULE_INCOMPATIBLE_VER;
	}

	fill_paths(&mod, path, data_path);
	mod.load_state = KIV_MODULE_ENABLED;
	// New records go to the front, so walks over the list see the most recently opened module
	// first.
	mod.next = kiv->first_module;

	blog(LOG_DEBUG, "Loading module: %s", mod.file);
	read_module_metadata(&mod);

	// The heap copy takes over the strings and metadata of the stack record, which is therefore
	// not freed.
	struct kiv_module *record = (struct kiv_module *)bmemdup(&mod, sizeof(mod));
	// file points into bin_path, which the copy shares.
	*module = record;
	kiv->first_module = record;

	// The module must be given the heap record, since the stack one ends with this call. The
	// pointer and locale are both set before kiv_init_module can run the load function.
	record->set_pointer(record);
	if (record->set_locale)
		record->set_locale(kiv->locale);
	return MODULE_SUCCESS;
}

// Runs the load function of a module opened by kiv_open_module and returns whether it is loaded. A
// second call on a loaded module returns true without loading again. On failure the record stays
// in the enabled list, and the caller has to remove it with free_module.
bool kiv_init_module(kiv_module_t *module)
{
	if (!kiv_ptr_valid(module, "kiv_init_module") || !kiv)
		return false;
	if (module->loaded)
		return true;

	const char *profile_name =
		profile_store_name(kiv_get_profiler_name_store(), "kiv_init_module(%s)", module->file);
	profile_start(profile_name);

	// What the load step registers is dropped again when it fails (see below).
	struct type_counts {
		// The counts work as a rollback mark, because new types are expected at the end of each
		// array. With 12 source types before and 15 after a failed load, entries 12 to 14 are
		// undone.
		size_t sources, inputs, filters, transitions, outputs, encoders, services, protocols;
	} before = {kiv->source_types.num, kiv->input_types.num,   kiv->filter_types.num,
		    kiv->transition_types.num, kiv->output_types.num, kiv->encoder_types.num,
		    kiv->service_types.num,	kiv->data.protocols.num};

	// Set for the load call alone and cleared whether it succeeds or fails.
	kiv_loading_module = module;
	module->loaded = module->load();
	kiv_loading_module = nullptr;

	if (!module->loaded) {
		blog(LOG_WARNING, "Failed to initialize module '%s'", module->file);

		// A module that failed its load step has given up its state: types it registered
		// would call into it, and their type data may already be freed, so they are
		// unregistered as a refused registration would be.
		for (size_t i = before.sources; i < kiv->source_types.num; i++) {
			struct kiv_source_info *info = &kiv->source_types.array[i];
			if (info->type_data && info->free_type_data)
				info->free_type_data(info->type_data);
			bfree((char *)info->id);
		}
		for (size_t i = before.outputs; i < kiv->output_types.num; i++) {
			struct kiv_output_info *info = &kiv->output_types.array[i];
			if (info->type_data && info->free_type_data)
				info->free_type_data(info->type_data);
		}
		for (size_t i = before.encoders; i < kiv->encoder_types.num; i++) {
			struct kiv_encoder_info *info = &kiv->encoder_types.array[i];
			if (info->type_data && info->free_type_data)
				info->free_type_data(info->type_data);
		}
		for (size_t i = before.services; i < kiv->service_types.num; i++) {
			struct kiv_service_info *info = &kiv->service_types.array[i];
			if (info->type_data && info->free_type_data)
				info->free_type_data(info->type_data);
		}
		for (size_t i = before.protocols; i < kiv->data.protocols.num; i++)
			bfree(kiv->data.protocols.array[i]);

		// The arrays shrink only after the loops above, which need the old counts to reach the
		// entries being dropped.
		da_resize(kiv->source_types, before.sources);
		da_resize(kiv->input_types, before.inputs);
		da_resize(kiv->filter_types, before.filters);
		da_resize(kiv->transition_types, before.transitions);
		da_resize(kiv->output_types, before.outputs);
		da_resize(kiv->encoder_types, before.encoders);
		da_resize(kiv->service_types, before.services);
		da_resize(kiv->data.protocols, before.protocols);

		// The ids noted on the module go too, since the types they name are no longer registered.
		free_strings(&module->sources.da);
		free_strings(&module->outputs.da);
		free_strings(&module->encoders.da);
		free_strings(&module->services.da);
	}

	profile_end(profile_name);
	return module->loaded;
}

// Records a module without opening its library. The handle and function pointers stay null, so
// queries that call into a module return null for it. The state must not be KIV_MODULE_ENABLED,
// because free_module picks the list to unlink from by that value.
void kiv_create_disabled_module(kiv_module_t **module, const char *path, const char *data_path,
				enum kiv_module_load_state state)
{
	if (!module || !path || !kiv)
		return;

	struct kiv_module *mod = (struct kiv_module *)bzalloc(sizeof(*mod));
	fill_paths(mod, path, data_path);
	mod->load_state = state;
	read_module_metadata(mod);

	mod->next = kiv->first_disabled_module;
	kiv->first_disabled_module = mod;
	*module = mod;
}

void free_module(struct kiv_module *mod)
{
	if (!mod)
		return;

	// Disabled records have no library handle and skip this. The locale is freed before unload
	// runs, and unload runs only if the load step succeeded.
	if (mod->module) {
		if (mod->free_locale)
			mod->free_locale();
		if (mod->loaded && mod->unload)
			mod->unload();
	}

	if (kiv) {
		if (mod->load_state == KIV_MODULE_ENABLED)
			unlink_module(&kiv->first_module, mod);
		else
			unlink_module(&kiv->first_disabled_module, mod);
	}

	bfree(mod->mod_name);
	// This also ends mod->file, which points into the same string.
	bfree(mod->bin_path);
	bfree(mod->data_path);
	free_strings(&mod->sources.da);
	free_strings(&mod->outputs.da);
	free_strings(&mod->encoders.da);
	free_strings(&mod->services.da);
	free_metadata(mod->metadata);
	// The library stays loaded: objects and callbacks of its types may still be in use.
	bfree(mod);
}

/* ------------------------------------------------------------------------- */
/* Search paths and lists */

void kiv_add_module_path(const char *bin, const char *data)
{
	// Both paths are copied, and the pair is searched in the order it was added.
	if (!kiv || !bin || !data)
		return;
	struct kiv_module_path path = {bstrdup(bin), bstrdup(data)};
	da_push_back(kiv->module_paths, &path);
}

// The name is the file name without its extension. The first name added turns the list into a
// filter, and modules not on it are then skipped.
void kiv_add_safe_module(const char *name)
{
	if (kiv && name)
		add_string(&kiv->safe_modules.da, name);
}

void kiv_add_disabled_module(const char *name)
{
	if (kiv && name)
		add_string(&kiv->disabled_modules.da, name);
}

// Core names affect only the answer of kiv_get_module_allow_disable; load_all_callback does not
// look at them.
void kiv_add_core_module(const char *name)
{
	if (kiv && name)
		add_string(&kiv->core_modules.da, name);
}

bool kiv_get_module_allow_disable(const char *name)
{
	if (!kiv || !name)
		return true;
	return !list_contains(kiv->core_modules.array, kiv->core_modules.num, name);
}

/* ------------------------------------------------------------------------- */
/* Discovery and loading everything */

void kiv_find_modules2(kiv_find_module_callback2_t callback, void *param)
{
	if (!kiv || !callback)
		return;
	for (size_t i = 0; i < kiv->module_paths.num; i++)
		find_modules_in_path(&kiv->module_paths.array[i], callback, param);
}

namespace {
// Carries the older callback and its param through the newer search. It can live on the caller's
// stack because the search finishes before kiv_find_modules returns.
struct find_modules_adapter {
	kiv_find_module_callback_t callback;
	void *param;
};

void find_modules_adapter_cb(void *param, const struct kiv_module_info2 *info)
{
	struct find_modules_adapter *adapter = (struct find_modules_adapter *)param;
	struct kiv_module_info old_info = {info->bin_path, info->data_path};
	adapter->callback(adapter->param, &old_info);
}
} // namespace

void kiv_find_modules(kiv_find_module_callback_t callback, void *param)
{
	if (!callback)
		return;
	struct find_modules_adapter adapter = {callback, param};
	kiv_find_modules2(find_modules_adapter_cb, &adapter);
}

void kiv_load_all_modules(void)
{
	if (!kiv)
		return;
	profile_start("kiv_load_all_modules");
	struct load_all_state state = {nullptr, 0};
	load_all(&state);
	profile_end("kiv_load_all_modules");
}

// Returns true when no failure was counted. The names are gathered in one string, so "abc;def;" is
// split into two entries, and the empty piece after the last ";" is left out. The caller releases
// the list with kiv_module_failure_info_free.
bool kiv_load_all_modules2(struct kiv_module_failure_info *mfi)
{
	if (!mfi)
		return false;
	memset(mfi, 0, sizeof(*mfi));
	if (!kiv)
		return false;

	profile_start("kiv_load_all_modules2");
	struct dstr names = {};
	struct load_all_state state = {&names, 0};
	load_all(&state);
	profile_end("kiv_load_all_modules2");

	mfi->count = state.failed_count;
	mfi->failed_modules = strlist_split(names.array ? names.array : "", ';', false);
	dstr_free(&names);
	return mfi->count == 0;
}

// Frees the list but not mfi itself, which belongs to the caller, and leaves count unchanged.
void kiv_module_failure_info_free(struct kiv_module_failure_info *mfi)
{
	if (!mfi)
		return;
	strlist_free(mfi->failed_modules);
	mfi->failed_modules = nullptr;
}

// Meant to follow the loading of all modules: each post_load then runs with every enabled module
// already present, the latest opened first.
void kiv_post_load_modules(void)
{
	if (!kiv)
		return;
	for (struct kiv_module *mod = kiv->first_module; mod; mod = mod->next) {
		if (mod->post_load)
			mod->post_load();
	}
}

void kiv_log_loaded_modules(void)
{
	if (!kiv)
		return;
	blog(LOG_INFO, "  Loaded Modules:");
	for (struct kiv_module *mod = kiv->first_module; mod; mod = mod->next)
		blog(LOG_INFO, "    %s", mod->file);
}

void kiv_enum_modules(kiv_enum_module_callback_t callback, void *param)
{
	if (!kiv || !callback)
		return;
	// The next link is read after the callback returns, so the callback must not free the module
	// it is given.
	for (struct kiv_module *mod = kiv->first_module; mod; mod = mod->next)
		callback(param, mod);
}

/* ------------------------------------------------------------------------- */
/* Queries */

namespace {
kiv_module_t *find_module(struct kiv_module *first, const char *name)
{
	if (!name)
		return nullptr;
	for (struct kiv_module *mod = first; mod; mod = mod->next) {
		if (mod->mod_name && strcmp(mod->mod_name, name) == 0)
			return mod;
	}
	return nullptr;
}
} // namespace

kiv_module_t *kiv_get_module(const char *name)
{
	return kiv ? find_module(kiv->first_module, name) : nullptr;
}

kiv_module_t *kiv_get_disabled_module(const char *name)
{
	return kiv ? find_module(kiv->first_disabled_module, name) : nullptr;
}

void *kiv_get_module_lib(kiv_module_t *module)
{
	return module ? module->module : nullptr;
}

const char *kiv_get_module_file_name(kiv_module_t *module)
{
	return module ? module->file : nullptr;
}

const char *kiv_get_module_name(kiv_module_t *module)
{
	if (!module)
		return nullptr;
	// The manifest's name wins, and the module's own name function is asked only when there is no
	// manifest.
	if (module->metadata && module->metadata->display_name)
		return module->metadata->display_name;
	return module->name ? module->name() : nullptr;
}

const char *kiv_get_module_author(kiv_module_t *module)
{
	return module && module->author ? module->author() : nullptr;
}

const char *kiv_get_module_description(kiv_module_t *module)
{
	return module && module->description ? module->description() : nullptr;
}

const char *kiv_get_module_binary_path(kiv_module_t *module)
{
	return module ? module->bin_path : nullptr;
}

const char *kiv_get_module_data_path(kiv_module_t *module)
{
	return module ? module->data_path : nullptr;
}

// Null means there is no manifest, while an empty string means the manifest has no id.
const char *kiv_get_module_id(kiv_module_t *module)
{
	return module && module->metadata ? module->metadata->id : nullptr;
}

const char *kiv_get_module_version(kiv_module_t *module)
{
	return module && module->metadata ? module->metadata->version : nullptr;
}

/* ------------------------------------------------------------------------- */
/* Services for plug-ins */

char *kiv_find_module_file(kiv_module_t *module, const char *file)
{
	if (!module)
		return nullptr;
	if (!file)
		file = "";

	struct dstr path = {};
	dstr_copy(&path, module->data_path ? module->data_path : "");
	if (path.len && !ends_with_slash(path.array) && *file)
		dstr_cat(&path, "/");
	dstr_cat(&path, file);

	if (path.array && os_file_exists(path.array))
		return path.array;
	dstr_free(&path);
	return nullptr;
}

// Builds the path without checking that it exists. With root "/cfg" and module "abc", file
// "x.json" gives "/cfg/abc/x.json", and a null file gives "/cfg/abc/". The caller frees the
// result.
char *kiv_module_get_config_path(kiv_module_t *module, const char *file)
{
	if (!kiv_ptr_valid(module, "kiv_module_get_config_path"))
		return nullptr;

	const char *root = kiv ? kiv->module_config_path : nullptr;
	struct dstr path = {};
	dstr_copy(&path, root ? root : "");
	if (path.len && !ends_with_slash(path.array))
		dstr_cat(&path, "/");
	dstr_cat(&path, module->mod_name ? module->mod_name : "");
	dstr_cat(&path, "/");
	if (file && *file)
		dstr_cat(&path, file);
	return path.array;
}

// The default locale must load, or the result is null. The requested locale is then added to the
// same lookup, and if that fails a warning is logged and the default texts are still returned.
text_lookup *kiv_module_load_locale(kiv_module_t *module, const char *default_locale, const char *locale)
{
	if (!module || !default_locale || !locale) {
		blog(LOG_WARNING, "kiv_module_load_locale: Invalid parameters");
		return nullptr;
	}

	struct dstr file = {};
	dstr_printf(&file, "locale/%s.ini", default_locale);
	char *path = kiv_find_module_file(module, file.array);
	text_lookup *lookup = path ? text_lookup_create(path) : nullptr;
	bfree(path);
	if (!lookup) {
		blog(LOG_WARNING, "Failed to load '%s' text for module: '%s'", default_locale, module->file);
		dstr_free(&file);
		return nullptr;
	}

	// The comparison ignores case, so asking for the default locale does not read the same file
	// twice.
	if (astrcmpi(locale, default_locale) != 0) {
		dstr_printf(&file, "locale/%s.ini", locale);
		path = kiv_find_module_file(module, file.array);
		if (!path || !text_lookup_add(lookup, path))
			blog(LOG_WARNING, "Failed to load '%s' text for module: '%s'", locale, module->file);
		bfree(path);
	}
	dstr_free(&file);
	return lookup;
}

bool kiv_module_get_locale_string(const kiv_module_t *module, const char *lookup_string,
				  const char **translated_string)
{
	if (!kiv_ptr_valid(module, "kiv_module_get_locale_string"))
		return false;
	return module->get_string ? module->get_string(lookup_string, translated_string) : false;
}

const char *kiv_module_get_locale_text(const kiv_module_t *module, const char *text)
{
	// Starts as the key itself, so a module without a get_string export shows the key instead of
	// null.
	const char *translated = text;
	kiv_module_get_locale_string(module, text, &translated);
	return translated;
}

// Keeps a copy of the id, and adding the same id twice stores it twice. The copies are freed by
// free_module, or earlier when the load step fails.
void kiv_module_add_source(kiv_module_t *module, const char *id)
{
	if (module && id)
		add_string(&module->sources.da, id);
}

void kiv_module_add_output(kiv_module_t *module, const char *id)
{
	if (module && id)
		add_string(&module->outputs.da, id);
}

void kiv_module_add_encoder(kiv_module_t *module, const char *id)
{
	if (module && id)
		add_string(&module->encoders.da, id);
}

void kiv_module_add_service(kiv_module_t *module, const char *id)
{
	if (module && id)
		add_string(&module->services.da, id);
}
