#pragma once
// The header every named engine object (source, output, encoder, service, canvas) starts
// with, the strong/weak reference record they share, and the list and registry operations
// of the core. Internal to the core library.

#include <pthread.h>

#include "foundation/darray.h"
#include "foundation/uthash-kiv.h"
#include "objects/kiv-data.h"
#include "objects/kiv-obj.h"

struct signal_handler;
struct proc_handler;

KIV_C_BEGIN

typedef uint64_t kiv_hotkey_id;
typedef uint64_t kiv_hotkey_pair_id;

// Strong and weak counts are stored minus one: refs 0 means one strong reference, -1
// means the object is being destroyed. The object's own hold on the record is its
// first weak reference.
struct kiv_weak_ref {
	volatile long refs;
	volatile long weak_refs;
	void *object;
};

typedef void (*kiv_destroy_cb)(void *object);

struct kiv_context {
	char *name;
	char *uuid;
	void *data;
	kiv_data_t *settings;
	struct signal_handler *signals;
	struct proc_handler *procs;
	enum kiv_obj_type type;

	struct kiv_weak_ref *control;
	kiv_destroy_cb destroy;

	DARRAY(kiv_hotkey_id) hotkey_ids;
	DARRAY(kiv_hotkey_pair_id) hotkey_pair_ids;
	kiv_data_t *hotkey_settings;

	// Every name the object had before a rename: names handed out earlier stay valid.
	DARRAY(char *) previous_names;
	pthread_mutex_t rename_mutex;

	pthread_mutex_t *list_mutex;
	struct kiv_context *next;
	struct kiv_context **prev_next;

	UT_hash_handle hh;
	UT_hash_handle hh_uuid;

	bool is_private;
};

/* Takes a strong reference through the record unless the object is being destroyed. */
static inline bool kiv_weak_ref_get_ref(struct kiv_weak_ref *ref)
{
	if (!ref)
		return false;
	long owners = __atomic_load_n(&ref->refs, __ATOMIC_SEQ_CST);
	while (owners > -1) {
		if (__atomic_compare_exchange_n(&ref->refs, &owners, owners + 1, false, __ATOMIC_SEQ_CST,
						__ATOMIC_SEQ_CST))
			return true;
	}
	return false;
}

static inline bool kiv_weak_ref_expired(struct kiv_weak_ref *ref)
{
	return !ref || __atomic_load_n(&ref->refs, __ATOMIC_SEQ_CST) < 0;
}

/* Drops a strong reference; true when it was the last one (refs is then -1). */
static inline bool kiv_weak_ref_release(struct kiv_weak_ref *ref)
{
	return __atomic_fetch_sub(&ref->refs, 1, __ATOMIC_SEQ_CST) == 0;
}

static inline void kiv_weak_ref_addref(struct kiv_weak_ref *ref)
{
	__atomic_fetch_add(&ref->weak_refs, 1, __ATOMIC_SEQ_CST);
}

/* Drops a weak reference; the last one frees the record. */
extern void kiv_weak_ref_drop(struct kiv_weak_ref *ref);

/* Sets the header up; on failure it has already freed what it built. */
extern bool kiv_context_init(struct kiv_context *context, enum kiv_obj_type type, kiv_data_t *settings,
				 const char *name, const char *uuid, kiv_data_t *hotkey_data, bool is_private);
extern void kiv_context_free(struct kiv_context *context);
/* Creates the reference record: one strong reference for the creator, one weak for the object. */
extern void kiv_context_init_control(struct kiv_context *context, void *object, kiv_destroy_cb destroy);

extern void kiv_context_list_add(struct kiv_context *context, pthread_mutex_t *mutex,
				     struct kiv_context **first);
extern void kiv_context_list_remove(struct kiv_context *context);
/* Returns once a list operation in progress on another thread has finished. */
extern void kiv_context_wait(struct kiv_context *context);

extern void kiv_context_insert_name(struct kiv_context *context, pthread_mutex_t *mutex,
					struct kiv_context **first);
extern void kiv_context_insert_uuid(struct kiv_context *context, pthread_mutex_t *mutex,
					struct kiv_context **first_uuid);
extern void kiv_context_remove_name(struct kiv_context *context, pthread_mutex_t *mutex,
					struct kiv_context **first);
extern void kiv_context_remove_uuid(struct kiv_context *context, pthread_mutex_t *mutex,
					struct kiv_context **first_uuid);

/* "<name> 2", "<name> 3", ... when name is taken in the registry, else null; caller frees. */
extern char *kiv_context_unique_name(struct kiv_context **first, const char *name);
extern void kiv_context_set_name(struct kiv_context *context, const char *name);
extern void kiv_context_rename_registered(struct kiv_context *context, const char *name,
					      struct kiv_context **first);

/* Frees the object's hotkeys and hotkey pairs and releases its hotkey settings. */
extern void kiv_context_free_hotkeys(struct kiv_context *context);

KIV_C_END
