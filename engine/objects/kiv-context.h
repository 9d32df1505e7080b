#pragma once
// The header every named engine object (source, output, encoder, service, canvas) starts
// with, and the strong/weak reference record they share. Internal to the core library.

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

struct kiv_context {
	char *name;
	char *uuid;
	void *data;
	kiv_data_t *settings;
	struct signal_handler *signals;
	struct proc_handler *procs;
	enum kiv_obj_type type;

	struct kiv_weak_ref *control;
	void (*destroy)(void *object);

	DARRAY(kiv_hotkey_id) hotkeys;
	DARRAY(kiv_hotkey_pair_id) hotkey_pairs;
	kiv_data_t *hotkey_data;

	DARRAY(char *) rename_cache;
	pthread_mutex_t rename_cache_mutex;

	pthread_mutex_t *mutex;
	struct kiv_context *next;
	struct kiv_context **prev_next;

	UT_hash_handle hh;
	UT_hash_handle hh_uuid;

	bool private_;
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

KIV_C_END
