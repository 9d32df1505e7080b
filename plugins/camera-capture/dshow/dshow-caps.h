#pragma once
// Capabilities of a device's capture pin, and the media type closest to a requested
// video or audio configuration.

#include <windows.h>
#include <dshow.h>

#include <functional>

#include "dshow-types.h"

// Called with each media type and its capability block (null when the pin enumerates
// types instead of capabilities); false stops the enumeration.
typedef std::function<bool(AM_MEDIA_TYPE &mt, BYTE *caps)> PinCapsCallback;

bool EnumPinCaps(IPin *pin, const PinCapsCallback &callback);

// The capability record of one type; false when the type does not count.
bool GetPinVideoInfo(const AM_MEDIA_TYPE &mt, const BYTE *caps, DShow::VideoInfo &info);
bool GetPinAudioInfo(const AM_MEDIA_TYPE &mt, const BYTE *caps, DShow::AudioInfo &info);

bool EnumVideoCaps(IPin *pin, std::vector<DShow::VideoInfo> &caps);
bool EnumAudioCaps(IPin *pin, std::vector<DShow::AudioInfo> &caps);

// The caller frees mt (FreeMediaType) after a true result.
bool GetClosestVideoMediaType(IBaseFilter *filter, const DShow::VideoConfig &config, AM_MEDIA_TYPE &mt);
bool GetClosestAudioMediaType(IBaseFilter *filter, const DShow::AudioConfig &config, AM_MEDIA_TYPE &mt);

// The WAVEFORMATEX of an audio type whose format block covers it, or null.
WAVEFORMATEX *GetWaveFormat(const AM_MEDIA_TYPE &mt);
