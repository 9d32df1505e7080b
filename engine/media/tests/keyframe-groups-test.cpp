// Keyframe groups: the keyframes of grouped encoders line up per pts across the tracks, and a
// track that moved past a pts without its keyframe is reported once.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "media/keyframe-groups.h"

namespace {

struct keyframe {
	int group; /* 1 or 2 */
	int64_t pts;
	size_t track;
};

struct grouping_case {
	const char *name;
	int required;
	std::vector<keyframe> keyframes;
	std::vector<std::pair<int64_t, size_t>> missing; /* (pts, track) in report order */
	std::vector<int64_t> left;                      /* pts of the entries still open */
};

class KeyframeGroups : public ::testing::TestWithParam<grouping_case> {};

TEST_P(KeyframeGroups, ReportsEachMissingKeyframeOnce)
{
	const grouping_case &c = GetParam();
	static int groups[3];
	keyframe_group_tracker tracker;
	std::vector<std::pair<int64_t, size_t>> missing;
	for (const keyframe &k : c.keyframes)
		keyframe_groups_track(
			&tracker, &groups[k.group], k.pts, k.track, c.required,
			[](void *param, int64_t pts, size_t track) {
				((std::vector<std::pair<int64_t, size_t>> *)param)->push_back({pts, track});
			},
			&missing);
	EXPECT_EQ(missing, c.missing);
	std::vector<int64_t> left;
	for (const auto &entry : tracker.entries)
		left.push_back(entry.pts);
	EXPECT_EQ(left, c.left);
	keyframe_groups_clear(&tracker);
	EXPECT_TRUE(tracker.entries.empty());
}

INSTANTIATE_TEST_SUITE_P(
	Sequences, KeyframeGroups,
	::testing::Values(
		grouping_case{"aligned", 2, {{1, 0, 0}, {1, 0, 1}, {1, 60, 1}, {1, 60, 0}}, {}, {}},
		/* track 1 skips pts 60: found when its next keyframe passes it */
		grouping_case{"one_missing", 2, {{1, 0, 0}, {1, 0, 1}, {1, 60, 0}, {1, 120, 1}, {1, 120, 0}},
			      {{60, 1}}, {}},
		/* reported once, even when the track passes the entry again before it completes */
		grouping_case{"reported_once", 3, {{1, 60, 0}, {1, 120, 1}, {1, 180, 1}}, {{60, 1}}, {60, 120, 180}},
		/* another group's entries are passed over */
		grouping_case{"two_groups", 2, {{1, 0, 0}, {2, 0, 0}, {2, 0, 1}, {1, 30, 1}},
			      {{0, 1}}, {30}},
		grouping_case{"in_pts_order", 2, {{1, 90, 0}, {1, 30, 1}, {1, 60, 1}}, {}, {30, 60, 90}}),
	[](const auto &info) { return std::string(info.param.name); });

} // namespace
