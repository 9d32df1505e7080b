#pragma once
// Declarations of signals and procedures written as text, for example
// "void get_hooked(out bool hooked, out string title)", parsed into a name and typed,
// directed parameters.

#include "c-defs.h"
#include "bmem.h"
#include "darray.h"

KIV_C_BEGIN

enum call_param_type {
	PARAM_TYPE_VOID = 0, /* return type only */
	PARAM_TYPE_INT = 1,
	PARAM_TYPE_FLOAT = 2,
	PARAM_TYPE_BOOL = 3,
	PARAM_TYPE_PTR = 4,
	PARAM_TYPE_STRING = 5,
};

#define CALL_PARAM_IN (1 << 0)
#define CALL_PARAM_OUT (1 << 1)

struct decl_param {
	char *name; /* owned */
	enum call_param_type type;
	uint32_t flags; /* CALL_PARAM_IN, CALL_PARAM_OUT */
};

static inline void decl_param_free(struct decl_param *param)
{
	bfree(param->name);
	param->name = NULL;
	param->type = PARAM_TYPE_VOID;
	param->flags = 0;
}

struct decl_info {
	char *name;              /* owned; null until read */
	const char *decl_string; /* borrowed: must outlive the record */
	/* The declared parameters in order, then a parameter named "return" (flags out) when
	 * the return type is not void. */
	DARRAY(struct decl_param) params;
};

static inline void decl_info_free(struct decl_info *decl)
{
	if (!decl)
		return;
	for (size_t i = 0; i < decl->params.num; i++)
		decl_param_free(decl->params.array + i);
	da_free(decl->params);
	bfree(decl->name);
	decl->name = NULL;
	decl->decl_string = NULL;
}

/* Parses decl_string into decl, which the caller zeroes first. On false decl comes back
 * cleared; every problem found is logged in one warning. */
KIV_EXPORT bool parse_decl_string(struct decl_info *decl, const char *decl_string);

KIV_C_END
