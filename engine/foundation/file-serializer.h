#pragma once
// Streams on files: an input stream, and an output stream that can be safe (written
// under a temporary name and moved onto its target when freed).

#include "serializer.h"

KIV_C_BEGIN

/* Opens path for reading; false when it cannot be opened. */
KIV_EXPORT bool file_input_serializer_init(struct serializer *s, const char *path);
/* Closes the stream when there is one. */
KIV_EXPORT void file_input_serializer_free(struct serializer *s);

/* Opens (creates or truncates) path for writing; false when it cannot be opened. */
KIV_EXPORT bool file_output_serializer_init(struct serializer *s, const char *path);
/* Writes to path + "." + temp_ext instead; freeing the stream then moves the complete
 * file onto path in one step. False for an empty temp_ext or when it cannot be opened. */
KIV_EXPORT bool file_output_serializer_init_safe(struct serializer *s, const char *path, const char *temp_ext);
/* Closes the stream; a safe stream whose every write succeeded replaces its target. */
KIV_EXPORT void file_output_serializer_free(struct serializer *s);

KIV_C_END
