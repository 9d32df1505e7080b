#pragma once
// Checks of a speech model's files before they reach the speech library, which ends the
// whole process on a malformed model instead of reporting an error.

#include "foundation/c-defs.h"

KIV_C_BEGIN

enum asr_model_role {
	ASR_MODEL_ENCODER,
	ASR_MODEL_DECODER,
	ASR_MODEL_JOINER,
};

/* Reads the ONNX file at path and checks that it is a whole model with a graph and, for
 * its role, what the library binds: the encoder's type and the metadata that type needs,
 * the decoder's metadata, and the graph's input and output counts. On failure writes a
 * short reason into reason (reason_size bytes) and returns false. The decoder's
 * vocabulary size is stored in *vocab_size when that is not null (0 for other roles). */
bool asr_model_check_onnx(const char *path, enum asr_model_role role, int64_t *vocab_size, char *reason,
			  size_t reason_size);
/* Checks tokens.txt: lines "symbol id" (or a lone id) with unique ids, one for every id
 * from 0 to vocab_size - 1. False with a reason on failure. */
bool asr_model_check_tokens(const char *path, int64_t vocab_size, char *reason, size_t reason_size);

KIV_C_END
