#pragma once
// Limits shared by the audio and video paths of the media pipeline.

/* Planes of one block of audio or one raw video frame, at most. */
#define MAX_AV_PLANES 8
