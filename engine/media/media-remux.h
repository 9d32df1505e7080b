#pragma once
// Copies the streams of a media file into another container without re-encoding.

#include "foundation/c-defs.h"

KIV_C_BEGIN

typedef struct media_remux_job media_remux_job_t;
/* Progress in percent; false asks the job to stop (what was written stays a valid file). */
typedef bool (*media_remux_progress_callback)(void *data, float percent);

/* Opens in_filename and prepares out_filename (container chosen from its name). False, with
 * *job NULL, when the input is missing, both paths name the same file, or FFmpeg fails. */
KIV_EXPORT bool media_remux_job_create(media_remux_job_t **job, const char *in_filename, const char *out_filename);
/* Copies every packet; true when the output was written completely or cancelled. */
KIV_EXPORT bool media_remux_job_process(media_remux_job_t *job, media_remux_progress_callback callback, void *data);
/* Closes both files and frees the job (NULL is ignored). */
KIV_EXPORT void media_remux_job_destroy(media_remux_job_t *job);

KIV_C_END
