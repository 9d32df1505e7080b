#pragma once
// Keyframe groups of a multi-track encoded output: the encoders of one encoder group should
// each deliver a keyframe at the same pts. Each keyframe is noted per pts; a track whose
// keyframe for an earlier pts never came is reported missing once. Internal to the core
// library; the output serialises calls with its interleaving mutex.

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "foundation/c-defs.h"

#define KEYFRAME_GROUP_TRACKS 10

enum keyframe_track_state {
	KEYFRAME_NOT_SEEN = 0,
	KEYFRAME_SEEN = 1,
	KEYFRAME_MISSING = 2,
};

struct keyframe_group_entry {
	const void *group;
	int64_t pts;
	int required_tracks;
	int state[KEYFRAME_GROUP_TRACKS];
};

/* Entries ordered by pts. */
struct keyframe_group_tracker {
	std::vector<struct keyframe_group_entry> entries;
};

/* Called for each track found missing: the entry's pts and the track. */
typedef void (*keyframe_missing_cb)(void *param, int64_t pts, size_t track);

KIV_C_BEGIN

/* A keyframe of track with this pts from an encoder of group, whose started encoder count is
 * required_tracks. Complete entries leave the list. */
extern void keyframe_groups_track(struct keyframe_group_tracker *tracker, const void *group, int64_t pts,
				      size_t track, int required_tracks, keyframe_missing_cb missing, void *param);
extern void keyframe_groups_clear(struct keyframe_group_tracker *tracker);

KIV_C_END
