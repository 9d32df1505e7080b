// Type registration: source, output, encoder and service type tables registered by value
// with the size the caller was built with, and the queries over what is registered.

#include "objects/kiv-internal.h"

#include <cstddef>
#include <cstring>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/dstr.h"

namespace {

// Copies the caller's table over a zeroed one of the engine's size. A last field the
// caller's size covers only in part is left zero, never half a pointer.
template <typename Info>
void copy_table(Info *dst, const Info *src, size_t size)
{
	// Fields that a caller built with a smaller table does not know read as zero, so optional
	// callbacks count as absent.
	memset(dst, 0, sizeof(*dst));
	// Copying stops at the engine's own size, so a larger table cannot overrun dst; the register
	// functions refuse it afterwards.
	size_t count = size < sizeof(*dst) ? size : sizeof(*dst);
	// Rounds down to whole pointers: with 8-byte pointers a size of 44 copies 40 bytes. Sizes up
	// to 16 are copied as they are.
	if (count > 16)
		count -= count % sizeof(void *);
	memcpy(dst, src, count);
}

// A field the caller's table reaches in full and that is set.
#define FIELD_PRESENT(info, size, field) \
	(offsetof(__typeof__(info), field) + sizeof((info).field) <= (size) && (info).field != nullptr)

template <typename Info>
void free_type_data_of(const Info *caller, size_t size)
{
	// A size of zero means the caller supplied no fields, so there is nothing to look for.
	if (!size)
		return;
	// Works on a copy because the caller's table may be too short to contain these two fields; in
	// the copy they then read as null.
	Info copy;
	copy_table(&copy, caller, size);
	if (copy.type_data && copy.free_type_data)
		copy.free_type_data(copy.type_data);
}

// Logs a missing field and hands the result back, so that checks chained with || stop at the first
// one that fails.
bool required(bool present, const char *field, const char *id, const char *kind)
{
	if (!present)
		blog(LOG_ERROR, "Required value '%s' for '%s' not found.  kiv_register_%s failed.", field,
		     id ? id : "", kind);
	return present;
}

const char *safe_id(const char *id)
{
	return id ? id : "";
}

// A null id matches nothing, not even another null.
bool same_id(const char *a, const char *b)
{
	return a && b && strcmp(a, b) == 0;
}

// Checks a copy of the caller's table, adjusts its flags and stores it by value. False means the
// type was not registered, and the caller of this function then frees its type data.
bool register_source(const struct kiv_source_info *caller, size_t size)
{
	struct kiv_source_info info;
	copy_table(&info, caller, size);
	const char *id = info.id;

	// Besides source_types, inputs, filters and transitions go into a list of their own kind.
	// Scenes leave this null and appear only in the common list.
	struct darray *kind_list = nullptr;
	switch (info.type) {
	case KIV_SOURCE_TYPE_INPUT:
		kind_list = &kiv->input_types.da;
		break;
	case KIV_SOURCE_TYPE_FILTER:
		kind_list = &kiv->filter_types.da;
		break;
	case KIV_SOURCE_TYPE_TRANSITION:
		kind_list = &kiv->transition_types.da;
		break;
	case KIV_SOURCE_TYPE_SCENE:
		break;
	default:
		blog(LOG_WARNING, "kiv_register_source: Tried to register unknown source type: %u", (unsigned)info.type);
		return false;
	}

	for (size_t i = 0; i < kiv->source_types.num; i++) {
		const struct kiv_source_info *existing = &kiv->source_types.array[i];
		// Compares the id without its version suffix, so versions 1 and 2 of one id can coexist
		// while the same pair twice is refused.
		if (same_id(existing->unversioned_id, id) && existing->version == info.version) {
			blog(LOG_WARNING, "kiv_register_source: Source '%s' already exists!  Duplicate library?",
			     safe_id(id));
			return false;
		}
	}

	if (size > sizeof(struct kiv_source_info)) {
		blog(LOG_WARNING,
		     "kiv_register_source: Tried to register kiv_source_info with size %llu which is more than libkiv "
		     "currently supports (%llu)",
		     (unsigned long long)size, (unsigned long long)sizeof(struct kiv_source_info));
		return false;
	}

	if (kiv_loading_module)
		kiv_module_add_source(kiv_loading_module, id);

	const uint32_t caller_flags = info.output_flags;
	// A filter that does not declare video is treated as an async one.
	if (info.type == KIV_SOURCE_TYPE_FILTER && !(info.output_flags & KIV_SOURCE_VIDEO))
		info.output_flags |= KIV_SOURCE_ASYNC;
	if (info.type == KIV_SOURCE_TYPE_TRANSITION) {
		if (info.get_width)
			blog(LOG_WARNING, "kiv_register_source: get_width ignored registering transition '%s'",
			     safe_id(id));
		if (info.get_height)
			blog(LOG_WARNING, "kiv_register_source: get_height ignored registering transition '%s'",
			     safe_id(id));
		// Transitions get these flags whatever they declared, so the composite rules below apply
		// to them as well, including the need for audio_render.
		info.output_flags |= KIV_SOURCE_COMPOSITE | KIV_SOURCE_VIDEO | KIV_SOURCE_CUSTOM_DRAW;
	}

	// Tested after the flags were adjusted, so the async flag added to a filter above counts here
	// too.
	if (info.output_flags & KIV_SOURCE_COMPOSITE) {
		if (info.output_flags & KIV_SOURCE_AUDIO) {
			blog(LOG_WARNING, "kiv_register_source: Source '%s': Composite sources cannot be audio sources",
			     safe_id(id));
			return false;
		}
		if (info.output_flags & KIV_SOURCE_ASYNC) {
			blog(LOG_WARNING, "kiv_register_source: Source '%s': Composite sources cannot be async sources",
			     safe_id(id));
			return false;
		}
	}

	const char *kind = "source";
	if (!required(FIELD_PRESENT(info, size, get_name), "get_name", id, kind))
		return false;
	// Only synchronous video sources must report a size. Transitions are measured by the engine,
	// and filters are exempt.
	if (info.type != KIV_SOURCE_TYPE_FILTER && info.type != KIV_SOURCE_TYPE_TRANSITION &&
	    (caller_flags & KIV_SOURCE_VIDEO) && !(caller_flags & KIV_SOURCE_ASYNC)) {
		if (!required(FIELD_PRESENT(info, size, get_width), "get_width", id, kind) ||
		    !required(FIELD_PRESENT(info, size, get_height), "get_height", id, kind))
			return false;
	}
	if ((info.output_flags & KIV_SOURCE_COMPOSITE) &&
	    !required(FIELD_PRESENT(info, size, audio_render), "audio_render", id, kind))
		return false;

	struct dstr stored_id = {};
	// Version 2 of "foo" is stored as "foo_v2"; version 0 keeps the plain id.
	if (info.version)
		dstr_printf(&stored_id, "%s_v%d", safe_id(id), (int)info.version);
	else
		dstr_copy(&stored_id, safe_id(id));
	// The stored table keeps this newly built string, so it is not freed here.
	info.id = stored_id.array;
	// Still the caller's own pointer, so that string must stay valid as long as the type is
	// registered.
	info.unversioned_id = id;

	if (kind_list)
		darray_push_back(sizeof(info), kind_list, &info);
	da_push_back(kiv->source_types, &info);
	return true;
}

// Splits a list such as "A;B" and adds the names not yet known, so a protocol shared by several
// outputs is listed once. The comparison is case-sensitive.
void add_protocols(const char *protocols)
{
	char **names = strlist_split(protocols, ';', false);
	for (char **name = names; name && *name; name++) {
		bool known = false;
		for (size_t i = 0; i < kiv->data.protocols.num; i++)
			known = known || strcmp(kiv->data.protocols.array[i], *name) == 0;
		if (!known) {
			// The split list is freed below, so the engine keeps a copy of its own.
			char *copy = bstrdup(*name);
			da_push_back(kiv->data.protocols, &copy);
		}
	}
	strlist_free(names);
}

// The needed callbacks depend on the flags: service outputs must name protocols, encoded ones must
// take packets, and raw ones must take the kinds of data they declare.
bool register_output(const struct kiv_output_info *caller, size_t size)
{
	struct kiv_output_info info;
	copy_table(&info, caller, size);
	const char *id = info.id;

	for (size_t i = 0; i < kiv->output_types.num; i++) {
		if (same_id(kiv->output_types.array[i].id, id)) {
			blog(LOG_WARNING, "kiv_register_output: Output id '%s' already exists!  Duplicate library?",
			     safe_id(id));
			return false;
		}
	}

	const char *kind = "output";
	if (!required(FIELD_PRESENT(info, size, get_name), "get_name", id, kind) ||
	    !required(FIELD_PRESENT(info, size, create), "create", id, kind) ||
	    !required(FIELD_PRESENT(info, size, destroy), "destroy", id, kind) ||
	    !required(FIELD_PRESENT(info, size, start), "start", id, kind) ||
	    !required(FIELD_PRESENT(info, size, stop), "stop", id, kind))
		return false;
	if ((info.flags & KIV_OUTPUT_SERVICE) &&
	    !required(FIELD_PRESENT(info, size, protocols), "protocols", id, kind))
		return false;
	if (info.flags & KIV_OUTPUT_ENCODED) {
		if (!required(FIELD_PRESENT(info, size, encoded_packet), "encoded_packet", id, kind))
			return false;
	} else {
		if ((info.flags & KIV_OUTPUT_VIDEO) &&
		    !required(FIELD_PRESENT(info, size, raw_video), "raw_video", id, kind))
			return false;
		if (info.flags & KIV_OUTPUT_AUDIO) {
			// Multi-track outputs need raw_audio2 in place of raw_audio; having just the other one
			// is not enough.
			bool ok = (info.flags & KIV_OUTPUT_MULTI_TRACK)
					  ? required(FIELD_PRESENT(info, size, raw_audio2), "raw_audio2", id, kind)
					  : required(FIELD_PRESENT(info, size, raw_audio), "raw_audio", id, kind);
			if (!ok)
				return false;
		}
	}

	if (size > sizeof(struct kiv_output_info)) {
		blog(LOG_ERROR,
		     "Tried to register kiv_output_info with size %llu which is more than libkiv currently supports "
		     "(%llu)",
		     (unsigned long long)size, (unsigned long long)sizeof(struct kiv_output_info));
		return false;
	}

	// Stored after the last check, so a refused output leaves neither a table entry nor protocols
	// behind.
	da_push_back(kiv->output_types, &info);
	if (info.flags & KIV_OUTPUT_SERVICE)
		add_protocols(info.protocols);
	if (kiv_loading_module)
		kiv_module_add_output(kiv_loading_module, id);
	return true;
}

// Requires the callback that matches how the encoder receives frames, and a frame size callback
// for audio encoders.
bool register_encoder(const struct kiv_encoder_info *caller, size_t size)
{
	struct kiv_encoder_info info;
	copy_table(&info, caller, size);
	const char *id = info.id;

	for (size_t i = 0; i < kiv->encoder_types.num; i++) {
		if (same_id(kiv->encoder_types.array[i].id, id)) {
			blog(LOG_WARNING, "kiv_register_encoder: Encoder id '%s' already exists!  Duplicate library?",
			     safe_id(id));
			return false;
		}
	}

	if ((info.caps & KIV_ENCODER_CAP_PASS_TEXTURE) && (info.caps & KIV_ENCODER_CAP_SCALING)) {
		blog(LOG_WARNING,
		     "kiv_register_encoder: Texture encoders cannot self-scale. Encoder id '%s' not registered.",
		     safe_id(id));
		return false;
	}

	const char *kind = "encoder";
	if (!required(FIELD_PRESENT(info, size, get_name), "get_name", id, kind) ||
	    !required(FIELD_PRESENT(info, size, create), "create", id, kind) ||
	    !required(FIELD_PRESENT(info, size, destroy), "destroy", id, kind))
		return false;
	// Either texture callback will do, so the presence test is used directly; required would log
	// an error for the first one even when the second is there.
	if (info.caps & KIV_ENCODER_CAP_PASS_TEXTURE) {
		if (!FIELD_PRESENT(info, size, encode_texture) && !FIELD_PRESENT(info, size, encode_texture2)) {
			blog(LOG_ERROR,
			     "Neither 'encode_texture' nor 'encode_texture2' for '%s' found.  kiv_register_encoder failed.",
			     safe_id(id));
			return false;
		}
	} else if (!required(FIELD_PRESENT(info, size, encode), "encode", id, kind)) {
		return false;
	}
	if (info.type == KIV_ENCODER_AUDIO &&
	    !required(FIELD_PRESENT(info, size, get_frame_size), "get_frame_size", id, kind))
		return false;

	if (size > sizeof(struct kiv_encoder_info)) {
		blog(LOG_ERROR,
		     "Tried to register kiv_encoder_info with size %llu which is more than libkiv currently supports "
		     "(%llu)",
		     (unsigned long long)size, (unsigned long long)sizeof(struct kiv_encoder_info));
		return false;
	}

	da_push_back(kiv->encoder_types, &info);
	if (kiv_loading_module)
		kiv_module_add_encoder(kiv_loading_module, id);
	return true;
}

// Services must name their protocol through get_protocol, in addition to the usual name, create
// and destroy callbacks.
bool register_service(const struct kiv_service_info *caller, size_t size)
{
	struct kiv_service_info info;
	copy_table(&info, caller, size);
	const char *id = info.id;

	for (size_t i = 0; i < kiv->service_types.num; i++) {
		if (same_id(kiv->service_types.array[i].id, id)) {
			blog(LOG_WARNING, "kiv_register_service: Service id '%s' already exists!  Duplicate library?",
			     safe_id(id));
			return false;
		}
	}

	const char *kind = "service";
	if (!required(FIELD_PRESENT(info, size, get_name), "get_name", id, kind) ||
	    !required(FIELD_PRESENT(info, size, create), "create", id, kind) ||
	    !required(FIELD_PRESENT(info, size, destroy), "destroy", id, kind) ||
	    !required(FIELD_PRESENT(info, size, get_protocol), "get_protocol", id, kind))
		return false;

	if (size > sizeof(struct kiv_service_info)) {
		blog(LOG_ERROR,
		     "Tried to register kiv_service_info with size %llu which is more than libkiv currently supports "
		     "(%llu)",
		     (unsigned long long)size, (unsigned long long)sizeof(struct kiv_service_info));
		return false;
	}

	da_push_back(kiv->service_types, &info);
	if (kiv_loading_module)
		kiv_module_add_service(kiv_loading_module, id);
	return true;
}

// Serves the enumeration functions below: callers count idx up from 0 until it returns false. id
// may be null to test just whether the index exists. The returned string belongs to the engine.
template <typename List>
bool enum_type_id(const List &list, size_t idx, const char **id)
{
	if (!kiv || idx >= list.num)
		return false;
	if (id)
		*id = list.array[idx].id;
	return true;
}

} // namespace

void kiv_register_source_s(const struct kiv_source_info *info, size_t size)
{
	if (!kiv || !kiv_ptr_valid(info, "kiv_register_source_s"))
		return;
	// When registration is refused, the type data is freed through the caller's own callback, so
	// the caller must not free it again.
	if (!register_source(info, size))
		free_type_data_of(info, size);
}

void kiv_register_output_s(const struct kiv_output_info *info, size_t size)
{
	if (!kiv || !kiv_ptr_valid(info, "kiv_register_output_s"))
		return;
	if (!register_output(info, size))
		free_type_data_of(info, size);
}

void kiv_register_encoder_s(const struct kiv_encoder_info *info, size_t size)
{
	if (!kiv || !kiv_ptr_valid(info, "kiv_register_encoder_s"))
		return;
	if (!register_encoder(info, size))
		free_type_data_of(info, size);
}

void kiv_register_service_s(const struct kiv_service_info *info, size_t size)
{
	if (!kiv || !kiv_ptr_valid(info, "kiv_register_service_s"))
		return;
	if (!register_service(info, size))
		free_type_data_of(info, size);
}

// Expects the stored id including a version suffix, such as "foo_v2", and returns the flags as
// adjusted at registration. An unknown id gives 0, the same as a type without flags.
uint32_t kiv_get_source_output_flags(const char *id)
{
	if (!kiv || !id)
		return 0;
	for (size_t i = 0; i < kiv->source_types.num; i++) {
		if (strcmp(kiv->source_types.array[i].id, id) == 0)
			return kiv->source_types.array[i].output_flags;
	}
	return 0;
}

bool kiv_enum_source_types(size_t idx, const char **id)
{
	// kiv is tested here as well, because naming its list as an argument already dereferences it.
	return kiv && enum_type_id(kiv->source_types, idx, id);
}

bool kiv_enum_input_types(size_t idx, const char **id)
{
	// Indexes the list of inputs alone, so idx does not correspond to the one used with
	// kiv_enum_source_types.
	return kiv && enum_type_id(kiv->input_types, idx, id);
}

bool kiv_enum_filter_types(size_t idx, const char **id)
{
	return kiv && enum_type_id(kiv->filter_types, idx, id);
}

bool kiv_enum_transition_types(size_t idx, const char **id)
{
	return kiv && enum_type_id(kiv->transition_types, idx, id);
}

bool kiv_enum_output_types(size_t idx, const char **id)
{
	return kiv && enum_type_id(kiv->output_types, idx, id);
}

bool kiv_enum_encoder_types(size_t idx, const char **id)
{
	return kiv && enum_type_id(kiv->encoder_types, idx, id);
}

bool kiv_enum_service_types(size_t idx, const char **id)
{
	return kiv && enum_type_id(kiv->service_types, idx, id);
}

// Hands out the engine's own string and not a copy, so the caller must not free or change it.
bool kiv_enum_output_protocols(size_t idx, char **protocol)
{
	if (!kiv || idx >= kiv->data.protocols.num)
		return false;
	if (protocol)
		*protocol = kiv->data.protocols.array[idx];
	return true;
}

// Matches the exact spelling an output registered; protocols get into this list only through
// outputs with the service flag.
bool kiv_is_output_protocol_registered(const char *protocol)
{
	if (!kiv || !protocol)
		return false;
	for (size_t i = 0; i < kiv->data.protocols.num; i++) {
		if (strcmp(kiv->data.protocols.array[i], protocol) == 0)
			return true;
	}
	return false;
}
