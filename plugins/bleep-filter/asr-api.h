#pragma once
// Run-time binding of the speech-recognition library, shared by every recogniser worker.

#include "foundation/c-defs.h"
#include "sherpa-onnx-api.h"

KIV_C_BEGIN

#define ASR_LIBRARY_NAME "sherpa-onnx-c-api.dll"

struct asr_api {
	const char *(*SherpaOnnxGetVersionStr)(void);
	const char *(*SherpaOnnxGetOnnxruntimeVersionStr)(void);
	const struct SherpaOnnxOnlineRecognizer *(*SherpaOnnxCreateOnlineRecognizer)(
		const struct SherpaOnnxOnlineRecognizerConfig *config);
	void (*SherpaOnnxDestroyOnlineRecognizer)(const struct SherpaOnnxOnlineRecognizer *recognizer);
	const struct SherpaOnnxOnlineStream *(*SherpaOnnxCreateOnlineStream)(
		const struct SherpaOnnxOnlineRecognizer *recognizer);
	const struct SherpaOnnxOnlineStream *(*SherpaOnnxCreateOnlineStreamWithHotwords)(
		const struct SherpaOnnxOnlineRecognizer *recognizer, const char *hotwords);
	void (*SherpaOnnxDestroyOnlineStream)(const struct SherpaOnnxOnlineStream *stream);
	void (*SherpaOnnxOnlineStreamAcceptWaveform)(const struct SherpaOnnxOnlineStream *stream, int32_t sample_rate,
						     const float *samples, int32_t n);
	int32_t (*SherpaOnnxIsOnlineStreamReady)(const struct SherpaOnnxOnlineRecognizer *recognizer,
						 const struct SherpaOnnxOnlineStream *stream);
	void (*SherpaOnnxDecodeOnlineStream)(const struct SherpaOnnxOnlineRecognizer *recognizer,
					     const struct SherpaOnnxOnlineStream *stream);
	const struct SherpaOnnxOnlineRecognizerResult *(*SherpaOnnxGetOnlineStreamResult)(
		const struct SherpaOnnxOnlineRecognizer *recognizer, const struct SherpaOnnxOnlineStream *stream);
	void (*SherpaOnnxDestroyOnlineRecognizerResult)(const struct SherpaOnnxOnlineRecognizerResult *result);
	void (*SherpaOnnxOnlineStreamReset)(const struct SherpaOnnxOnlineRecognizer *recognizer,
					    const struct SherpaOnnxOnlineStream *stream);
	int32_t (*SherpaOnnxOnlineStreamIsEndpoint)(const struct SherpaOnnxOnlineRecognizer *recognizer,
						    const struct SherpaOnnxOnlineStream *stream);
};

/* Binds the library on first use (the program's folder first, then the system's ordinary
 * search order) and copies its entry points into *api. True when usable; each true result
 * holds one reference, given back with asr_api_release. */
bool asr_api_acquire(struct asr_api *api);
/* The same, looking in folder (UTF-8) instead of the program's folder. The folder only
 * matters when the library is not loaded yet. */
bool asr_api_acquire_from(struct asr_api *api, const char *folder);
/* Gives one reference back; the last one unloads the library. */
void asr_api_release(void);

KIV_C_END
