/*
 * Matches keyframes across the tracks of a group. Each call walks the pts-ordered entries up to
 * the new pts, marks the track missing in older entries of its group, then marks it seen in the
 * entry with the same pts or inserts a new one. An entry leaves once as many tracks are noted,
 * seen or missing, as it requires.
 */
#include "media/keyframe-groups.h"

namespace {

bool complete(const struct keyframe_group_entry &entry)
{
	int noted = 0;
	for (int state : entry.state)
		noted += state != KEYFRAME_NOT_SEEN;
	return noted == entry.required_tracks;
}

} // namespace

extern "C" {

void keyframe_groups_track(struct keyframe_group_tracker *tracker, const void *group, int64_t pts, size_t track,
			   int required_tracks, keyframe_missing_cb missing, void *param)
{
	if (track >= KEYFRAME_GROUP_TRACKS)
		return;
	auto &entries = tracker->entries;
	size_t i = 0;
	while (i < entries.size() && entries[i].pts <= pts) {
		struct keyframe_group_entry &entry = entries[i];
		if (entry.group != group) {
			i++;
			continue;
		}
		if (entry.pts == pts) {
			entry.state[track] = KEYFRAME_SEEN;
			if (complete(entry))
				entries.erase(entries.begin() + (ptrdiff_t)i);
			return;
		}
		/* this track moved past the entry's pts without a keyframe there */
		if (entry.state[track] == KEYFRAME_NOT_SEEN && missing)
			missing(param, entry.pts, track);
		entry.state[track] = KEYFRAME_MISSING;
		if (complete(entry))
			entries.erase(entries.begin() + (ptrdiff_t)i);
		else
			i++;
	}

	struct keyframe_group_entry added = {};
	added.group = group;
	added.pts = pts;
	added.required_tracks = required_tracks;
	added.state[track] = KEYFRAME_SEEN;
	// Inserting at i keeps the order, as every entry before it has a pts no later than this one.
	entries.insert(entries.begin() + (ptrdiff_t)i, added);
}

void keyframe_groups_clear(struct keyframe_group_tracker *tracker)
{
	tracker->entries.clear();
}

} // extern "C"
