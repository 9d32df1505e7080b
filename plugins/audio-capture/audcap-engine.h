#pragma once
// The engine calls the capture plug-in makes.

#include "media/audio-io.h"
#include "media/audio-monitoring.h"
#include "objects/kiv.h"
