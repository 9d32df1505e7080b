/*
 * Lets a program build pictures out of sources and blend from one source to another through opaque
 * handles. A scene wraps a source and holds items in order from bottom to top; an item places a
 * source in its scene, and a group is an item with a scene of its own inside it. Transitions have
 * no handle type: they are plain sources passed to the transition calls, and an item can use them
 * when it is shown or hidden. Ownership differs from call to call: creating a scene hands the
 * caller a reference, while an added item is held by its scene.
 */
#pragma once
// Scenes, scene items and transitions: the public interface.

#include "foundation/c-defs.h"
#include "graphics/color-space.h"
#include "graphics/matrix4.h"
#include "graphics/vec2.h"
#include "objects/kiv-data.h"
#include "objects/kiv-source.h"
#include "objects/video-info.h"

KIV_C_BEGIN

struct gs_texture;
// The struct is only named here, so users of this interface can hold pointers to a scene but
// cannot read its fields or take its size.
typedef struct kiv_scene kiv_scene_t;
// The struct tag is kiv_scene_item while the typedef is kiv_sceneitem_t, so a forward declaration
// elsewhere has to use the tag's spelling.
typedef struct kiv_scene_item kiv_sceneitem_t;

/* Alignment bits of an anchor or of a source inside bounds; a direction without its bit is centred. */
#define KIV_ALIGN_CENTER 0
// One bit per edge, so a corner is two bits joined: left and top give 1 | 4 = 5, right and bottom
// give 2 | 8 = 10. Left alone, 1, means the left edge at half height.
#define KIV_ALIGN_LEFT (1 << 0)
#define KIV_ALIGN_RIGHT (1 << 1)
#define KIV_ALIGN_TOP (1 << 2)
#define KIV_ALIGN_BOTTOM (1 << 3)

/* ------------------------------------------------------------------------- */
/* Transitions */

enum kiv_transition_target {
	// The slot a blend starts from, and the one kiv_transition_set fills.
	KIV_TRANSITION_SOURCE_A = 0,
	KIV_TRANSITION_SOURCE_B = 1,
};

enum kiv_transition_mode {
	KIV_TRANSITION_MODE_AUTO = 0,
	KIV_TRANSITION_MODE_MANUAL = 1,
};

enum kiv_transition_scale_type {
	KIV_TRANSITION_SCALE_MAX_ONLY = 0,
	KIV_TRANSITION_SCALE_ASPECT = 1,
	KIV_TRANSITION_SCALE_STRETCH = 2,
};

// Runs inside the render call once both sources are drawn into textures, so the callback only has
// to combine a and b. cx and cy come as arguments, so it need not ask the transition for a size.
typedef void (*kiv_transition_video_render_callback_t)(void *data, struct gs_texture *a, struct gs_texture *b,
						       float t, uint32_t cx, uint32_t cy);
// Returns the gain for one source at progress t. A plain cross-fade would pass 1 - t as mix_a and
// t as mix_b: at t = 0.25 the gains are 0.75 and 0.25, which add up to 1.
typedef float (*kiv_transition_audio_mix_callback_t)(void *data, float t);

/* Starts a blend from A to dest (null: to nothing); false when dest already is A. */
KIV_EXPORT bool kiv_transition_start(kiv_source_t *transition, enum kiv_transition_mode mode, uint32_t duration_ms,
				     kiv_source_t *dest);
/* Ends any running blend and shows source (or nothing) as A. */
KIV_EXPORT void kiv_transition_set(kiv_source_t *transition, kiv_source_t *source);
KIV_EXPORT void kiv_transition_clear(kiv_source_t *transition);
/* Calls the type's stop and signals it; the sources stay as they are. */
KIV_EXPORT void kiv_transition_force_stop(kiv_source_t *transition);
/* New references. */
KIV_EXPORT kiv_source_t *kiv_transition_get_source(kiv_source_t *transition, enum kiv_transition_target target);
// Hands out a reference as the getter above does, so the caller has to release the result.
// kiv_sceneitem_get_transition further down does not add one.
KIV_EXPORT kiv_source_t *kiv_transition_get_active_source(kiv_source_t *transition);
KIV_EXPORT bool kiv_transition_is_active(kiv_source_t *transition);
/* Progress 0..1 at the current video time. */
KIV_EXPORT float kiv_transition_get_time(kiv_source_t *transition);
KIV_EXPORT void kiv_transition_set_size(kiv_source_t *transition, uint32_t cx, uint32_t cy);
KIV_EXPORT void kiv_transition_get_size(const kiv_source_t *transition, uint32_t *cx, uint32_t *cy);
// Takes the KIV_ALIGN bits; 0 centres in both directions.
KIV_EXPORT void kiv_transition_set_alignment(kiv_source_t *transition, uint32_t alignment);
KIV_EXPORT uint32_t kiv_transition_get_alignment(const kiv_source_t *transition);
KIV_EXPORT void kiv_transition_set_scale_type(kiv_source_t *transition, enum kiv_transition_scale_type type);
KIV_EXPORT enum kiv_transition_scale_type kiv_transition_get_scale_type(const kiv_source_t *transition);
KIV_EXPORT void kiv_transition_enable_fixed(kiv_source_t *transition, bool enable, uint32_t duration_ms);
KIV_EXPORT bool kiv_transition_fixed(kiv_source_t *transition);
KIV_EXPORT void kiv_transition_set_manual_time(kiv_source_t *transition, float t);
KIV_EXPORT void kiv_transition_set_manual_torque(kiv_source_t *transition, float torque, float clamp);
/* For the type's video_render: draws both sources into textures and calls back to blend them. */
KIV_EXPORT void kiv_transition_video_render(kiv_source_t *transition, kiv_transition_video_render_callback_t callback);
// Uses the same callback type as kiv_transition_video_render, so one blend function serves both
// calls.
KIV_EXPORT void kiv_transition_video_render2(kiv_source_t *transition,
					     kiv_transition_video_render_callback_t callback,
					     struct gs_texture *placeholder);
/* Draws one slot directly; true while the transition runs. */
KIV_EXPORT bool kiv_transition_video_render_direct(kiv_source_t *transition, enum kiv_transition_target target);
KIV_EXPORT enum gs_color_space kiv_transition_video_get_color_space(kiv_source_t *transition);
/* For the type's audio_render: mixes A and B with per-sample gains. */
KIV_EXPORT bool kiv_transition_audio_render(kiv_source_t *transition, uint64_t *ts_out,
					    struct kiv_source_audio_mix *audio, uint32_t mixers, size_t channels,
					    size_t sample_rate, kiv_transition_audio_mix_callback_t mix_a,
					    kiv_transition_audio_mix_callback_t mix_b);
// Opens a pair that kiv_transition_swap_end closes; pass both calls the same two transitions in
// the same order, since destination and source have the same type and the compiler cannot catch a
// mix-up.
KIV_EXPORT void kiv_transition_swap_begin(kiv_source_t *tr_dest, kiv_source_t *tr_source);
KIV_EXPORT void kiv_transition_swap_end(kiv_source_t *tr_dest, kiv_source_t *tr_source);

/* ------------------------------------------------------------------------- */
/* Scenes */

enum kiv_scene_duplicate_type {
	// The four values cross two choices: adding 1 turns references into copies and adding 2 makes
	// the result private, so a private copy is 2 + 1 = 3.
	KIV_SCENE_DUP_REFS = 0,
	KIV_SCENE_DUP_COPY = 1,
	KIV_SCENE_DUP_PRIVATE_REFS = 2,
	KIV_SCENE_DUP_PRIVATE_COPY = 3,
};

// Pairs an item with a group, which the flat list taken by kiv_scene_reorder_items cannot express.
// The group is given by its own scene item, not by the scene inside it.
struct kiv_sceneitem_order_info {
	kiv_sceneitem_t *group;
	kiv_sceneitem_t *item;
};

/* A new scene on the main canvas; the caller owns its source's reference. */
KIV_EXPORT kiv_scene_t *kiv_scene_create(const char *name);
KIV_EXPORT kiv_scene_t *kiv_scene_create_private(const char *name);
KIV_EXPORT kiv_scene_t *kiv_scene_duplicate(kiv_scene_t *scene, const char *name, enum kiv_scene_duplicate_type type);
// Balance the result with one kiv_scene_release.
KIV_EXPORT kiv_scene_t *kiv_scene_get_ref(kiv_scene_t *scene);
// Gives back a reference the caller owns. A source obtained with kiv_scene_get_source brought no
// reference, so it calls for no release of its own.
KIV_EXPORT void kiv_scene_release(kiv_scene_t *scene);
/* No new reference. */
KIV_EXPORT kiv_source_t *kiv_scene_get_source(const kiv_scene_t *scene);
KIV_EXPORT kiv_scene_t *kiv_scene_from_source(const kiv_source_t *source);
// A group is handled through the same kiv_scene_t type as a scene; kiv_scene_is_group tells the
// two apart once only the pointer is left.
KIV_EXPORT kiv_scene_t *kiv_group_from_source(const kiv_source_t *source);
KIV_EXPORT bool kiv_scene_is_group(const kiv_scene_t *scene);
KIV_EXPORT bool kiv_source_is_scene(const kiv_source_t *source);
KIV_EXPORT bool kiv_source_is_group(const kiv_source_t *source);
KIV_EXPORT bool kiv_source_type_is_scene(const char *id);
KIV_EXPORT bool kiv_source_type_is_group(const char *id);
KIV_EXPORT kiv_sceneitem_t *kiv_scene_find_source(kiv_scene_t *scene, const char *name);
KIV_EXPORT kiv_sceneitem_t *kiv_scene_find_source_recursive(kiv_scene_t *scene, const char *name);
// Looks for the number kiv_sceneitem_get_id reports. Code can keep an id for later without holding
// a reference, which a stored item pointer would need.
KIV_EXPORT kiv_sceneitem_t *kiv_scene_find_sceneitem_by_id(kiv_scene_t *scene, int64_t id);
KIV_EXPORT kiv_sceneitem_t *kiv_scene_get_group(kiv_scene_t *scene, const char *name);
/* Calls back for each item from the bottom until the callback returns false, under the scene's
 * lock; the callback may remove items (one removed on the way is not visited). */
KIV_EXPORT void kiv_scene_enum_items(kiv_scene_t *scene,
				     bool (*callback)(kiv_scene_t *scene, kiv_sceneitem_t *item, void *param),
				     void *param);
KIV_EXPORT bool kiv_scene_reorder_items(kiv_scene_t *scene, kiv_sceneitem_t *const *item_order,
					size_t item_order_size);
KIV_EXPORT bool kiv_scene_reorder_items2(kiv_scene_t *scene, struct kiv_sceneitem_order_info *item_order,
					 size_t item_order_size);
// func receives param first and the scene second, the reverse of the kiv_scene_enum_items
// callback, which gets the scene first and param last.
KIV_EXPORT void kiv_scene_atomic_update(kiv_scene_t *scene, void (*func)(void *param, kiv_scene_t *scene),
					void *param);
KIV_EXPORT void kiv_scene_prune_sources(kiv_scene_t *scene);
/* Adds the source on top; the scene holds the item (no new reference for the caller). */
KIV_EXPORT kiv_sceneitem_t *kiv_scene_add(kiv_scene_t *scene, kiv_source_t *source);
// Returns the group's item in this scene; reach the scene that holds its members with
// kiv_sceneitem_group_get_scene.
KIV_EXPORT kiv_sceneitem_t *kiv_scene_add_group(kiv_scene_t *scene, const char *name);
KIV_EXPORT kiv_sceneitem_t *kiv_scene_insert_group(kiv_scene_t *scene, const char *name, kiv_sceneitem_t **items,
						   size_t count);
KIV_EXPORT kiv_sceneitem_t *kiv_scene_add_group2(kiv_scene_t *scene, const char *name, bool signal);
KIV_EXPORT kiv_sceneitem_t *kiv_scene_insert_group2(kiv_scene_t *scene, const char *name, kiv_sceneitem_t **items,
						    size_t count, bool signal);
KIV_EXPORT void kiv_sceneitems_add(kiv_scene_t *scene, kiv_data_array_t *data);
KIV_EXPORT kiv_data_t *kiv_scene_save_transform_states(kiv_scene_t *scene, bool all_items);
// Takes text, while the saving call returns a data object, so the state has to be turned into a
// string in between. No scene is passed, so what is to be restored must be identified by the text
// itself.
KIV_EXPORT void kiv_scene_load_transform_states(const char *state);

/* A new scene on the canvas (the caller owns its source's reference). */
KIV_EXPORT kiv_scene_t *kiv_canvas_scene_create(kiv_canvas_t *canvas, const char *name);
/* Takes the scene's source out of its canvas. */
KIV_EXPORT void kiv_canvas_scene_remove(kiv_scene_t *scene);
/* Moves the scene (and the groups it shows) to another canvas. */
KIV_EXPORT void kiv_canvas_move_scene(kiv_scene_t *scene, kiv_canvas_t *canvas);

/* ------------------------------------------------------------------------- */
/* Scene items */

enum kiv_bounds_type {
	// The numbers are written out, so reordering the lines changes no value; a new kind needs an
	// unused number to keep the existing ones valid.
	KIV_BOUNDS_NONE = 0,
	KIV_BOUNDS_STRETCH = 1,
	KIV_BOUNDS_SCALE_INNER = 2,
	KIV_BOUNDS_SCALE_OUTER = 3,
	KIV_BOUNDS_SCALE_TO_WIDTH = 4,
	KIV_BOUNDS_SCALE_TO_HEIGHT = 5,
	KIV_BOUNDS_MAX_ONLY = 6,
};

// Separate from kiv_blending_type: an item has one setting of each, with its own setter and
// getter.
enum kiv_blending_method {
	KIV_BLEND_METHOD_DEFAULT = 0,
	KIV_BLEND_METHOD_SRGB_OFF = 1,
};

// Set with kiv_sceneitem_set_blending_mode: the functions say mode where the enum says type.
enum kiv_blending_type {
	KIV_BLEND_NORMAL = 0,
	KIV_BLEND_ADDITIVE = 1,
	KIV_BLEND_SUBTRACT = 2,
	KIV_BLEND_SCREEN = 3,
	KIV_BLEND_MULTIPLY = 4,
	KIV_BLEND_LIGHTEN = 5,
	KIV_BLEND_DARKEN = 6,
};

// Top is the end where kiv_scene_add puts new items and where enumeration finishes. With A, B, C
// from the bottom, moving A up gives B, A, C, and moving it to the top gives B, C, A.
enum kiv_order_movement {
	KIV_ORDER_MOVE_UP = 0,
	KIV_ORDER_MOVE_DOWN = 1,
	KIV_ORDER_MOVE_TOP = 2,
	KIV_ORDER_MOVE_BOTTOM = 3,
};

// Not part of kiv_transform_info, so copying the placement of one item to another takes the crop
// calls as well as the info2 calls.
struct kiv_sceneitem_crop {
	int left;
	int top;
	int right;
	int bottom;
};

// Written as a whole by kiv_sceneitem_set_info2. To change one field, fill the struct with
// kiv_sceneitem_get_info2 first, or the other fields overwrite the item's values with whatever
// they hold.
struct kiv_transform_info {
	struct vec2 pos;
	// In degrees, as the parameter of kiv_sceneitem_set_rot shows: a quarter turn is 90.
	float rot;
	// A zero-filled struct is no neutral transform: it has no bounds and centred alignment, but
	// its scale is 0, so set the scale explicitly.
	struct vec2 scale;
	// Selects the point of the item that pos places: 5 (left and top) its top left corner, 0 its
	// centre.
	uint32_t alignment;
	enum kiv_bounds_type bounds_type;
	// Uses the same bits as alignment for a different purpose: where the source sits inside its
	// bounds, not where the item is anchored.
	uint32_t bounds_alignment;
	struct vec2 bounds;
	bool crop_to_bounds;
};

// Returns nothing, so it cannot report an item that is already gone; call it only while the scene
// or another reference still keeps the item alive.
KIV_EXPORT void kiv_sceneitem_addref(kiv_sceneitem_t *item);
// Matches kiv_sceneitem_addref. An item fresh from kiv_scene_add is held by the scene alone, so
// releasing it without an addref would take away the scene's hold.
KIV_EXPORT void kiv_sceneitem_release(kiv_sceneitem_t *item);
// A caller that still needs the item afterwards should take its own reference first, because the
// scene's hold cannot be relied on after removal.
KIV_EXPORT void kiv_sceneitem_remove(kiv_sceneitem_t *item);
KIV_EXPORT kiv_scene_t *kiv_sceneitem_get_scene(const kiv_sceneitem_t *item);
KIV_EXPORT kiv_source_t *kiv_sceneitem_get_source(const kiv_sceneitem_t *item);
KIV_EXPORT int64_t kiv_sceneitem_get_id(const kiv_sceneitem_t *item);
// Keep ids distinct within a scene, or kiv_scene_find_sceneitem_by_id can no longer tell the items
// apart.
KIV_EXPORT void kiv_sceneitem_set_id(kiv_sceneitem_t *item, int64_t id);
KIV_EXPORT bool kiv_sceneitem_is_group(kiv_sceneitem_t *item);
KIV_EXPORT kiv_scene_t *kiv_sceneitem_group_get_scene(const kiv_sceneitem_t *group);
KIV_EXPORT kiv_sceneitem_t *kiv_sceneitem_get_group(kiv_scene_t *scene, kiv_sceneitem_t *item);
// The callback has the same shape as for kiv_scene_enum_items, so one function can walk both a
// scene and a group.
KIV_EXPORT void kiv_sceneitem_group_enum_items(kiv_sceneitem_t *group,
					       bool (*callback)(kiv_scene_t *, kiv_sceneitem_t *, void *),
					       void *param);
KIV_EXPORT void kiv_sceneitem_group_add_item(kiv_sceneitem_t *group, kiv_sceneitem_t *item);
KIV_EXPORT void kiv_sceneitem_group_remove_item(kiv_sceneitem_t *group, kiv_sceneitem_t *item);
KIV_EXPORT void kiv_sceneitem_group_ungroup(kiv_sceneitem_t *group);
KIV_EXPORT void kiv_sceneitem_group_ungroup2(kiv_sceneitem_t *group, bool signal);

KIV_EXPORT void kiv_sceneitem_set_pos(kiv_sceneitem_t *item, const struct vec2 *pos);
KIV_EXPORT void kiv_sceneitem_set_rot(kiv_sceneitem_t *item, float rot_deg);
KIV_EXPORT void kiv_sceneitem_set_scale(kiv_sceneitem_t *item, const struct vec2 *scale);
KIV_EXPORT void kiv_sceneitem_set_alignment(kiv_sceneitem_t *item, uint32_t alignment);
KIV_EXPORT void kiv_sceneitem_set_bounds_type(kiv_sceneitem_t *item, enum kiv_bounds_type type);
KIV_EXPORT void kiv_sceneitem_set_bounds_alignment(kiv_sceneitem_t *item, uint32_t alignment);
KIV_EXPORT void kiv_sceneitem_set_bounds_crop(kiv_sceneitem_t *item, bool crop);
KIV_EXPORT void kiv_sceneitem_set_bounds(kiv_sceneitem_t *item, const struct vec2 *bounds);
KIV_EXPORT void kiv_sceneitem_set_info2(kiv_sceneitem_t *item, const struct kiv_transform_info *info);
KIV_EXPORT void kiv_sceneitem_set_crop(kiv_sceneitem_t *item, const struct kiv_sceneitem_crop *crop);
// kiv_scale_type is a different enum from kiv_transition_scale_type, and how the item fits its box
// is set by kiv_bounds_type instead.
KIV_EXPORT void kiv_sceneitem_set_scale_filter(kiv_sceneitem_t *item, enum kiv_scale_type filter);
KIV_EXPORT void kiv_sceneitem_set_blending_method(kiv_sceneitem_t *item, enum kiv_blending_method method);
KIV_EXPORT void kiv_sceneitem_set_blending_mode(kiv_sceneitem_t *item, enum kiv_blending_type type);
KIV_EXPORT void kiv_sceneitem_get_pos(const kiv_sceneitem_t *item, struct vec2 *pos);
KIV_EXPORT float kiv_sceneitem_get_rot(const kiv_sceneitem_t *item);
KIV_EXPORT void kiv_sceneitem_get_scale(const kiv_sceneitem_t *item, struct vec2 *scale);
KIV_EXPORT uint32_t kiv_sceneitem_get_alignment(const kiv_sceneitem_t *item);
KIV_EXPORT enum kiv_bounds_type kiv_sceneitem_get_bounds_type(const kiv_sceneitem_t *item);
KIV_EXPORT uint32_t kiv_sceneitem_get_bounds_alignment(const kiv_sceneitem_t *item);
KIV_EXPORT bool kiv_sceneitem_get_bounds_crop(const kiv_sceneitem_t *item);
KIV_EXPORT void kiv_sceneitem_get_bounds(const kiv_sceneitem_t *item, struct vec2 *bounds);
KIV_EXPORT void kiv_sceneitem_get_info2(const kiv_sceneitem_t *item, struct kiv_transform_info *info);
KIV_EXPORT void kiv_sceneitem_get_crop(const kiv_sceneitem_t *item, struct kiv_sceneitem_crop *crop);
KIV_EXPORT enum kiv_scale_type kiv_sceneitem_get_scale_filter(kiv_sceneitem_t *item);
KIV_EXPORT enum kiv_blending_method kiv_sceneitem_get_blending_method(kiv_sceneitem_t *item);
KIV_EXPORT enum kiv_blending_type kiv_sceneitem_get_blending_mode(kiv_sceneitem_t *item);
KIV_EXPORT void kiv_sceneitem_get_box_transform(const kiv_sceneitem_t *item, struct matrix4 *transform);
KIV_EXPORT void kiv_sceneitem_get_draw_transform(const kiv_sceneitem_t *item, struct matrix4 *transform);
KIV_EXPORT void kiv_sceneitem_get_box_scale(const kiv_sceneitem_t *item, struct vec2 *scale);
// Put this before a run of setters and kiv_sceneitem_defer_update_end after it; every path out of
// the run, early returns included, has to reach the end call.
KIV_EXPORT void kiv_sceneitem_defer_update_begin(kiv_sceneitem_t *item);
KIV_EXPORT void kiv_sceneitem_defer_update_end(kiv_sceneitem_t *item);
// A pair of its own, not closed by kiv_sceneitem_defer_update_end.
KIV_EXPORT void kiv_sceneitem_defer_group_resize_begin(kiv_sceneitem_t *item);
KIV_EXPORT void kiv_sceneitem_defer_group_resize_end(kiv_sceneitem_t *item);
KIV_EXPORT void kiv_sceneitem_force_update_transform(kiv_sceneitem_t *item);

KIV_EXPORT bool kiv_sceneitem_set_visible(kiv_sceneitem_t *item, bool visible);
KIV_EXPORT bool kiv_sceneitem_visible(const kiv_sceneitem_t *item);
KIV_EXPORT bool kiv_sceneitem_set_locked(kiv_sceneitem_t *item, bool locked);
KIV_EXPORT bool kiv_sceneitem_locked(const kiv_sceneitem_t *item);
KIV_EXPORT void kiv_sceneitem_select(kiv_sceneitem_t *item, bool select);
KIV_EXPORT bool kiv_sceneitem_selected(const kiv_sceneitem_t *item);
/* A new reference. */
KIV_EXPORT kiv_data_t *kiv_sceneitem_get_private_settings(kiv_sceneitem_t *item);

KIV_EXPORT void kiv_sceneitem_set_order(kiv_sceneitem_t *item, enum kiv_order_movement movement);
// Takes an absolute place, where kiv_sceneitem_set_order moves the item relative to its present
// place or to an end.
KIV_EXPORT void kiv_sceneitem_set_order_position(kiv_sceneitem_t *item, int position);
KIV_EXPORT int kiv_sceneitem_get_order_position(kiv_sceneitem_t *item);

// An item has two transition slots: show true selects the one for appearing, false the one for
// disappearing. The duration, save and load calls select the slot the same way, so configuring
// both takes two calls of each.
KIV_EXPORT void kiv_sceneitem_set_transition(kiv_sceneitem_t *item, bool show, kiv_source_t *transition);
/* No new reference. */
KIV_EXPORT kiv_source_t *kiv_sceneitem_get_transition(kiv_sceneitem_t *item, bool show);
KIV_EXPORT void kiv_sceneitem_set_transition_duration(kiv_sceneitem_t *item, bool show, uint32_t duration_ms);
KIV_EXPORT uint32_t kiv_sceneitem_get_transition_duration(kiv_sceneitem_t *item, bool show);
KIV_EXPORT void kiv_sceneitem_do_transition(kiv_sceneitem_t *item, bool visible);
KIV_EXPORT kiv_data_t *kiv_sceneitem_transition_save(kiv_sceneitem_t *item, bool show);
// data comes before show here, while kiv_sceneitem_transition_save takes show right after the
// item.
KIV_EXPORT void kiv_sceneitem_transition_load(kiv_sceneitem_t *item, kiv_data_t *data, bool show);
KIV_EXPORT void kiv_sceneitem_save(kiv_sceneitem_t *item, kiv_data_array_t *array);

KIV_C_END
