#pragma once
// Layout of settings objects and items, shared by the object code and its JSON form.

#include <pthread.h>

#include "foundation/mutex-guard.h"
#include "foundation/uthash-kiv.h"
#include "objects/kiv-data.h"

struct kiv_data {
	volatile long refs;
	char *last_json;
	struct kiv_data_item *first_item; // head of the name map, which keeps insertion order
	// One thread may write a settings object while another reads it (a plug-in writes its
	// status while the program reads it), so every access to the items takes this
	// recursive lock.
	pthread_mutex_t mutex;
};

// Holds an object's lock (or nothing for a null object) for a scope.
class kiv_data_guard : public mutex_guard {
public:
	explicit kiv_data_guard(struct kiv_data *data) : mutex_guard(data ? &data->mutex : nullptr) {}
};

// One allocation: this header, the name, then the user, default and autoselect values.
struct kiv_data_item {
	volatile long refs;
	const char *name;
	struct kiv_data *parent;
	UT_hash_handle hh;
	enum kiv_data_type type;
	size_t name_space;
	size_t user_space;
	size_t user_size;
	size_t default_space;
	size_t default_size;
	size_t autoselect_size;
	size_t capacity;
};
