#pragma once
// Queries and references shared by every kind of named engine object (sources, outputs,
// encoders, services, canvases). Objects are passed as untyped pointers here.

#include "foundation/c-defs.h"

KIV_C_BEGIN

typedef struct kiv_weak_ref kiv_weak_object_t;

enum kiv_obj_type {
	KIV_OBJ_TYPE_INVALID = 0,
	KIV_OBJ_TYPE_SOURCE = 1,
	KIV_OBJ_TYPE_OUTPUT = 2,
	KIV_OBJ_TYPE_ENCODER = 3,
	KIV_OBJ_TYPE_SERVICE = 4,
	KIV_OBJ_TYPE_CANVAS = 5,
};

/* The object's kind; 0 for null. */
KIV_EXPORT enum kiv_obj_type kiv_obj_get_type(void *obj);
/* The type id of a source, output, encoder or service; null for canvases and null. */
KIV_EXPORT const char *kiv_obj_get_id(void *obj);
/* The private data its type's create callback returned; null for null. */
KIV_EXPORT void *kiv_obj_get_data(void *obj);
/* True for null or an object without private data. */
KIV_EXPORT bool kiv_obj_invalid(void *obj);
KIV_EXPORT bool kiv_obj_is_private(void *obj);

/* A new strong reference, or null when the object is null or being destroyed. */
KIV_EXPORT void *kiv_object_get_ref(void *obj);
/* A new weak reference, or null for null. */
KIV_EXPORT kiv_weak_object_t *kiv_object_get_weak_object(void *obj);
/* Drops a strong reference; the last one destroys the object. */
KIV_EXPORT void kiv_object_release(void *obj);
KIV_EXPORT void kiv_weak_object_addref(kiv_weak_object_t *weak);
KIV_EXPORT void kiv_weak_object_release(kiv_weak_object_t *weak);
KIV_EXPORT bool kiv_weak_object_expired(kiv_weak_object_t *weak);
/* A new strong reference to the object, or null once it is being destroyed. */
KIV_EXPORT void *kiv_weak_object_get_object(kiv_weak_object_t *weak);
KIV_EXPORT bool kiv_weak_object_references_object(kiv_weak_object_t *weak, void *obj);

KIV_C_END
