#pragma once
// Scene, scene item and transition records and the entry points the core's files share.

#include <pthread.h>

#include "foundation/darray.h"
#include "graphics/matrix4.h"
#include "graphics/vec2.h"
#include "objects/kiv-scene.h"
#include "objects/kiv-source-internal.h"

KIV_C_BEGIN

struct kiv_scene_item_action {
	bool visible;
	uint64_t timestamp;
};

struct kiv_scene_item {
	volatile long ref;
	volatile bool removed;
	bool is_group;
	bool is_scene;
	volatile bool update_transform;
	volatile bool update_group_resize;
	int64_t id;
	struct kiv_scene *parent;
	struct kiv_source *source;
	volatile long active_refs;
	volatile long defer_update;
	volatile long defer_group_resize;
	bool user_visible;
	volatile bool visible;
	bool selected;
	bool locked;
	struct gs_texture_render *item_render;
	struct kiv_sceneitem_crop crop;
	bool absolute_coordinates;
	struct vec2 pos;
	struct vec2 scale;
	struct vec2 scale_ref;
	float rot;
	uint32_t align;
	uint32_t last_width;
	uint32_t last_height;
	struct vec2 output_scale;
	enum kiv_scale_type scale_filter;
	enum kiv_blending_method blend_method;
	enum kiv_blending_type blend_type;
	struct matrix4 box_transform;
	struct vec2 box_scale;
	struct matrix4 draw_transform;
	enum kiv_bounds_type bounds_type;
	uint32_t bounds_align;
	struct vec2 bounds;
	bool crop_to_bounds;
	struct kiv_sceneitem_crop bounds_crop;
	kiv_hotkey_pair_id toggle_visibility;
	kiv_data_t *private_settings;
	pthread_mutex_t actions_mutex;
	DARRAY(struct kiv_scene_item_action) audio_actions;
	struct kiv_source *show_transition;
	struct kiv_source *hide_transition;
	uint32_t show_transition_duration;
	uint32_t hide_transition_duration;
	struct kiv_scene_item *prev;
	struct kiv_scene_item *next;
};

struct kiv_scene {
	struct kiv_source *source;
	bool is_group;
	bool custom_size;
	uint32_t cx;
	uint32_t cy;
	bool absolute_coordinates;
	uint32_t last_width;
	uint32_t last_height;
	int64_t id_counter;
	pthread_mutex_t video_mutex;
	pthread_mutex_t audio_mutex;
	struct kiv_scene_item *first_item;
};

/* Transitions, called by the source code. */
extern bool kiv_transition_init(struct kiv_source *transition);
extern void kiv_transition_free(struct kiv_source *transition);
extern void kiv_transition_tick(struct kiv_source *transition, float seconds);
extern void kiv_transition_enum_sources(struct kiv_source *transition, kiv_source_enum_proc_t callback, void *param);
extern void kiv_transition_save(struct kiv_source *transition, kiv_data_t *data);
extern void kiv_transition_load(struct kiv_source *transition, kiv_data_t *data);

/* The scene and group source types. */
extern void kiv_scene_fill_type(struct kiv_source_info *info, bool group);

/* Frames in ns at a rate and back, without overflow for any 64-bit time. */
static inline uint64_t kiv_ns_to_frames(uint64_t ns, uint64_t rate)
{
	return (ns / 1000000000ULL) * rate + (ns % 1000000000ULL) * rate / 1000000000ULL;
}
static inline uint64_t kiv_frames_to_ns(uint64_t frames, uint64_t rate)
{
	return (frames / rate) * 1000000000ULL + (frames % rate) * 1000000000ULL / rate;
}

/* Transforms (scene item transforms file). */
extern void kiv_sceneitem_update_transform(struct kiv_scene_item *item, bool update_tex);
extern void kiv_sceneitem_group_fit(struct kiv_scene_item *group, bool scene_resize);
extern void kiv_sceneitem_render(struct kiv_scene_item *item);
extern void kiv_sceneitem_leave_group(struct kiv_scene_item *group, struct kiv_scene_item *item);
extern void kiv_sceneitem_enter_group(struct kiv_scene_item *group, struct kiv_scene_item *item);
extern void kiv_scene_dimensions(const struct kiv_scene *scene, uint32_t *cx, uint32_t *cy);
extern void kiv_sceneitem_pos_to_pixels(const struct kiv_scene_item *item, struct vec2 *out, const struct vec2 *in);
extern void kiv_sceneitem_pos_from_pixels(const struct kiv_scene_item *item, struct vec2 *out,
					  const struct vec2 *in);
extern void kiv_sceneitem_size_to_pixels(const struct kiv_scene_item *item, struct vec2 *out, const struct vec2 *in);
extern void kiv_sceneitem_size_from_pixels(const struct kiv_scene_item *item, struct vec2 *out,
					   const struct vec2 *in);
extern void kiv_sceneitem_scale_to_pixels(const struct kiv_scene_item *item, struct vec2 *out,
					  const struct vec2 *in);
extern void kiv_sceneitem_scale_from_pixels(const struct kiv_scene_item *item, struct vec2 *out,
					    const struct vec2 *in);

/* Items (scene item file). */
extern struct kiv_scene_item *kiv_scene_add_internal(struct kiv_scene *scene, struct kiv_source *source,
						     struct kiv_scene_item *insert_above, int64_t id);
/* The same without registering the item's hotkeys, for a caller that holds scene locks: it
 * registers them after it has given the locks back. */
extern struct kiv_scene_item *kiv_scene_add_without_hotkeys(struct kiv_scene *scene, struct kiv_source *source,
							    struct kiv_scene_item *insert_above, int64_t id);
extern void kiv_sceneitem_detach(struct kiv_scene_item *item);
extern void kiv_sceneitem_set_visible_now(struct kiv_scene_item *item, bool visible);
extern void kiv_sceneitem_link_above(struct kiv_scene *scene, struct kiv_scene_item *item,
				     struct kiv_scene_item *above);
extern void kiv_sceneitem_unlink(struct kiv_scene_item *item);
extern void kiv_scene_signal_item(struct kiv_scene *scene, const char *signal, struct kiv_scene_item *item);
extern void kiv_scene_signal(struct kiv_scene *scene, const char *signal);
/* The item's id-based show and hide hotkey names, written into the two strings. */
extern void kiv_sceneitem_hotkey_names(const struct kiv_scene_item *item, struct dstr *show_name,
				       struct dstr *hide_name);
/* Both take the hotkeys' lock, which a visibility hotkey holds while it takes a scene's lock:
 * never called under a scene lock. */
extern void kiv_sceneitem_register_hotkeys(struct kiv_scene *scene, struct kiv_scene_item *item);
extern void kiv_sceneitem_reregister_hotkeys(struct kiv_scene *scene, struct kiv_scene_item *item);
extern bool kiv_sceneitem_transition_active(const struct kiv_source *transition);
/* Applies the item's visibility actions for one tick; true when the factor buffer was filled. */
extern bool kiv_sceneitem_apply_actions(struct kiv_scene *scene, struct kiv_scene_item *item, uint64_t ts,
					size_t sample_rate, float *factors);
extern void kiv_sceneitem_apply_all_actions(struct kiv_scene *scene, struct kiv_scene_item *item);

/* Locks both of a scene's mutexes, video first. */
static inline void kiv_scene_lock(struct kiv_scene *scene)
{
	pthread_mutex_lock(&scene->video_mutex);
	pthread_mutex_lock(&scene->audio_mutex);
}
static inline void kiv_scene_unlock(struct kiv_scene *scene)
{
	pthread_mutex_unlock(&scene->audio_mutex);
	pthread_mutex_unlock(&scene->video_mutex);
}

/* Saving and copying (scene save and duplication files). */
extern void kiv_scene_load_item(struct kiv_scene *scene, kiv_data_t *item_data);
/* Copies an item's state but not its transitions, whose copies enter the graphics context, nor
 * its hotkeys' bindings, copied under the hotkeys' lock: it may be called under scene locks. */
extern void kiv_sceneitem_copy_data(struct kiv_scene_item *dst, const struct kiv_scene_item *src,
				    bool defer_texture_update);

KIV_C_END
