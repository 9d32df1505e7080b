/*
 * Drives the profiler from scope calls to printed and dumped results, and tests its histogram,
 * statistics and text helpers directly. Scopes opened and closed on a thread form a call tree,
 * which is merged into shared roots when the root scope ends; snapshots then give the tests a copy
 * to walk, filter, print or write as CSV. Scope names are matched by address, so the tests compare
 * name pointers and keep each name in one array. Fixture tests capture the log to check messages,
 * and many tests compare allocation counts to prove that memory is returned.
 */
#include <gtest/gtest.h>

#include <process.h>
#include <stdarg.h>
#include <stdio.h>
#include <wchar.h>
#include <zlib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/profiler-internal.h"
#include "foundation/profiler.h"

namespace {

struct log_line {
	int level;
	std::string text;
};

// Collects log messages for later checks. The mutex guards lines because threads that use the
// profiler can log while the test runs.
struct log_capture {
	std::mutex mutex;
	std::vector<log_line> lines;

	// Returns copies in the order they were logged, so the caller can examine them after the lock
	// is released.
	std::vector<std::string> at_level(int level)
	{
		std::lock_guard<std::mutex> guard(mutex);
		std::vector<std::string> result;
		for (const log_line &line : lines) {
			if (line.level == level)
				result.push_back(line.text);
		}
		return result;
	}
};

// Log handler whose param is the fixture's log_capture. Formatting happens before the lock is
// taken, so threads wait only for the append; text past 8191 characters is cut off.
void capture_log(int level, const char *format, va_list args, void *param)
{
	char text[8192];
	vsnprintf(text, sizeof(text), format, args);
	log_capture *capture = (log_capture *)param;
	std::lock_guard<std::mutex> guard(capture->mutex);
	capture->lines.push_back({level, text});
}

// Builds expected text with printf rules, which the tests need for %p addresses. Results longer
// than 1023 characters are cut off.
std::string format_text(const char *format, ...)
{
	char text[1024];
	va_list args;
	va_start(args, format);
	vsnprintf(text, sizeof(text), format, args);
	va_end(args);
	return text;
}

// The callback cannot capture and still be a plain function pointer, so the vector travels through
// the data argument. The returned pointers belong to the snapshot and are valid only until it is
// freed or a filter removes the entry.
std::vector<profiler_snapshot_entry_t *> roots_of(profiler_snapshot_t *snapshot)
{
	std::vector<profiler_snapshot_entry_t *> roots;
	profiler_snapshot_enumerate_roots(
		snapshot,
		[](void *data, profiler_snapshot_entry_t *entry) {
			((std::vector<profiler_snapshot_entry_t *> *)data)->push_back(entry);
			return true;
		},
		&roots);
	return roots;
}

std::vector<profiler_snapshot_entry_t *> children_of(profiler_snapshot_entry_t *entry)
{
	std::vector<profiler_snapshot_entry_t *> children;
	profiler_snapshot_enumerate_children(
		entry,
		[](void *data, profiler_snapshot_entry_t *child) {
			((std::vector<profiler_snapshot_entry_t *> *)data)->push_back(child);
			return true;
		},
		&children);
	return children;
}

// Compares addresses, not text: a root started with another array of the same characters is not
// found. Returns null when there is no match, so callers assert on the result before using it.
profiler_snapshot_entry_t *find_root(profiler_snapshot_t *snapshot, const char *name)
{
	for (profiler_snapshot_entry_t *root : roots_of(snapshot)) {
		if (profiler_snapshot_entry_name(root) == name)
			return root;
	}
	return nullptr;
}

// Counts, order and extremes of a histogram copy must agree with each other.
void expect_consistent_times(profiler_time_entries_t *times, uint64_t min_time, uint64_t max_time, uint64_t count)
{
	// A fatal assertion in a helper leaves only the helper, so the calling test carries on after a
	// null histogram.
	ASSERT_NE(times, nullptr);
	uint64_t sum = 0;
	for (size_t i = 0; i < times->num; i++) {
		sum += times->array[i].count;
		if (i > 0) {
			// Strictly falling times also prove that no duration is listed twice, as equal ones
			// must share an entry.
			EXPECT_GT(times->array[i - 1].time_delta, times->array[i].time_delta);
		}
	}
	EXPECT_EQ(sum, count);
	// With entries sorted longest first, the first is the maximum and the last the minimum. With
	// none, the extremes keep their starting values, UINT64_MAX and 0, so that a first sample can
	// replace both.
	if (times->num) {
		EXPECT_EQ(times->array[0].time_delta, max_time);
		EXPECT_EQ(times->array[times->num - 1].time_delta, min_time);
	} else {
		EXPECT_EQ(min_time, UINT64_MAX);
		EXPECT_EQ(max_time, 0u);
	}
}

// Gives each test a running profiler and its own log capture. Both the global switch and the
// calling thread's own flag are set, because an earlier test on this thread may have turned that
// flag off.
class Profiler : public ::testing::Test {
protected:
	void SetUp() override
	{
		base_set_log_handler(capture_log, &log);
		// The profiler must be on before the thread is re-enabled, since the thread takes over the
		// global state at that moment.
		profiler_start();
		profile_reenable_thread();
	}

	void TearDown() override
	{
		// Freeing comes first so that messages logged during it still reach the capture. The
		// handler must then be removed, because log is destroyed with the fixture and the handler
		// would be left with a dangling pointer.
		profiler_free();
		base_set_log_handler(nullptr, nullptr);
	}

	log_capture log;
};

// Named arrays give each scope one fixed address. Repeating a literal in the start and end calls
// would leave it to the compiler whether the two addresses match.
const char root_name[] = "root";
const char a_name[] = "a";
const char b_name[] = "b";

// One call yields root with two children: a, entered twice, and b, entered once with an a of its
// own below it. The second direct a comes after b and must merge into the first a.
void run_root_call()
{
	profile_start(root_name);
	profile_start(a_name);
	profile_end(a_name);
	profile_start(b_name);
	profile_start(a_name);
	profile_end(a_name);
	profile_end(b_name);
	profile_start(a_name);
	profile_end(a_name);
	profile_end(root_name);
}

TEST_F(Profiler, NestedScopesMergeIntoOneTreePerRootWithoutLeaks)
{
	// Taken before any scope opens, so that the final comparison covers the calls, the merged tree
	// and the snapshot.
	const long before = bnum_allocs();
	for (int i = 0; i < 3; i++)
		run_root_call();

	profiler_snapshot_t *snapshot = profile_snapshot_create();
	ASSERT_EQ(profiler_snapshot_num_roots(snapshot), 1u);
	profiler_snapshot_entry_t *root = roots_of(snapshot)[0];
	EXPECT_EQ(profiler_snapshot_entry_name(root), root_name);
	EXPECT_EQ(profiler_snapshot_entry_overall_count(root), 3u);
	expect_consistent_times(profiler_snapshot_entry_times(root), profiler_snapshot_entry_min_time(root),
				profiler_snapshot_entry_max_time(root), 3);

	// Children in order of first appearance; the same name under another parent is
	// another node.
	std::vector<profiler_snapshot_entry_t *> children = children_of(root);
	ASSERT_EQ(children.size(), 2u);
	EXPECT_EQ(profiler_snapshot_entry_name(children[0]), a_name);
	// Three root calls with two direct entries each give 6. The three entries under b are counted
	// in the separate node below b.
	EXPECT_EQ(profiler_snapshot_entry_overall_count(children[0]), 6u);
	EXPECT_EQ(profiler_snapshot_num_children(children[0]), 0u);
	EXPECT_EQ(profiler_snapshot_entry_name(children[1]), b_name);
	EXPECT_EQ(profiler_snapshot_entry_overall_count(children[1]), 3u);
	std::vector<profiler_snapshot_entry_t *> grandchildren = children_of(children[1]);
	ASSERT_EQ(grandchildren.size(), 1u);
	EXPECT_EQ(profiler_snapshot_entry_name(grandchildren[0]), a_name);
	EXPECT_EQ(profiler_snapshot_entry_overall_count(grandchildren[0]), 3u);

	// Without a registered interval nothing is kept between calls.
	EXPECT_EQ(profiler_snapshot_entry_expected_time_between_calls(root), 0u);
	EXPECT_EQ(profiler_snapshot_entry_overall_between_calls_count(root), 0u);
	EXPECT_EQ(profiler_snapshot_entry_times_between_calls(root)->num, 0u);

	EXPECT_TRUE(log.at_level(LOG_ERROR).empty());

	profile_snapshot_free(snapshot);
	// The merged tree outlives the snapshot, so it has to be freed before the count can return to
	// its start. TearDown frees again, which must do no harm.
	profiler_free();
	EXPECT_EQ(bnum_allocs(), before);
}

TEST_F(Profiler, EachThreadBuildsItsOwnCallTree)
{
	static const char shared_root[] = "loop";
	static const char own_root[] = "second thread loop";
	static const char first_child[] = "first thread work";
	static const char second_child[] = "second thread work";
	const int calls = 200;

	std::thread first([&] {
		for (int i = 0; i < calls; i++) {
			profile_start(shared_root);
			profile_start(first_child);
			profile_end(first_child);
			profile_end(shared_root);
		}
	});
	std::thread second([&] {
		for (int i = 0; i < calls; i++) {
			profile_start(shared_root);
			profile_start(second_child);
			profile_end(second_child);
			profile_end(shared_root);
			profile_start(own_root);
			profile_end(own_root);
		}
	});
	first.join();
	second.join();

	profiler_snapshot_t *snapshot = profile_snapshot_create();
	// Four scope sequences reduce to two roots: both threads' loop calls share an address and
	// merge, while the second thread's own root stays separate.
	EXPECT_EQ(profiler_snapshot_num_roots(snapshot), 2u);

	profiler_snapshot_entry_t *shared = find_root(snapshot, shared_root);
	ASSERT_NE(shared, nullptr);
	EXPECT_EQ(profiler_snapshot_entry_overall_count(shared), 2u * calls);
	// Which thread merges first depends on scheduling, so the order of the children is not fixed.
	// The map removes that order and compares names by address together with their counts.
	std::map<const char *, uint64_t> child_counts;
	for (profiler_snapshot_entry_t *child : children_of(shared))
		child_counts[profiler_snapshot_entry_name(child)] = profiler_snapshot_entry_overall_count(child);
	EXPECT_EQ(child_counts, (std::map<const char *, uint64_t>{{first_child, calls}, {second_child, calls}}));

	profiler_snapshot_entry_t *own = find_root(snapshot, own_root);
	ASSERT_NE(own, nullptr);
	EXPECT_EQ(profiler_snapshot_entry_overall_count(own), (uint64_t)calls);
	EXPECT_EQ(profiler_snapshot_num_children(own), 0u);

	EXPECT_TRUE(log.at_level(LOG_ERROR).empty());
	profile_snapshot_free(snapshot);
}

TEST_F(Profiler, SnapshotsTakenDuringMergesSeeWholeCalls)
{
	static const char *const roots[] = {"loop 0", "loop 1", "loop 2"};
	static const char child[] = "work";
	const int calls = 2000;

	std::vector<std::thread> threads;
	for (int t = 0; t < 3; t++) {
		// t is captured by value because the loop changes it while earlier threads are still
		// starting; the other captures outlive the threads, which are joined below.
		threads.emplace_back([&, t] {
			profile_register_root(roots[t], 1000000);
			for (int i = 0; i < calls; i++) {
				profile_start(roots[t]);
				profile_start(child);
				profile_end(child);
				profile_end(roots[t]);
				profile_reenable_thread();
			}
		});
	}

	// Each root's merge runs under its own lock, so a snapshot never sees a child
	// counted for a call whose root is not.
	for (int i = 0; i < 50; i++) {
		profiler_snapshot_t *snapshot = profile_snapshot_create();
		for (profiler_snapshot_entry_t *root : roots_of(snapshot)) {
			std::vector<profiler_snapshot_entry_t *> children = children_of(root);
			// A snapshot can catch a root that has no children yet. It is skipped, as there is no
			// child count to compare and children[0] would be out of range.
			if (children.empty())
				continue;
			EXPECT_EQ(profiler_snapshot_entry_overall_count(children[0]),
				  profiler_snapshot_entry_overall_count(root));
		}
		profile_snapshot_free(snapshot);
	}
	for (std::thread &thread : threads)
		thread.join();

	profiler_snapshot_t *snapshot = profile_snapshot_create();
	EXPECT_EQ(profiler_snapshot_num_roots(snapshot), 3u);
	for (const char *name : roots) {
		profiler_snapshot_entry_t *root = find_root(snapshot, name);
		ASSERT_NE(root, nullptr) << name;
		EXPECT_EQ(profiler_snapshot_entry_overall_count(root), (uint64_t)calls) << name;
		// Intervals lie between calls, so there is one fewer than calls: 2000 calls give 1999.
		EXPECT_EQ(profiler_snapshot_entry_overall_between_calls_count(root), (uint64_t)calls - 1) << name;
	}
	profile_snapshot_free(snapshot);
	EXPECT_TRUE(log.at_level(LOG_ERROR).empty());
}

TEST_F(Profiler, EndWithSameTextAtAnotherAddressIsAMismatchAndLeavesScopeOpen)
{
	static const char started[] = "x";
	static const char other[] = "x";
	// The test means something only if the two arrays have different addresses despite equal text,
	// so this is checked first.
	ASSERT_NE((const void *)started, (const void *)other);

	profile_start(started);
	profile_end(other);

	std::vector<std::string> errors = log.at_level(LOG_ERROR);
	ASSERT_EQ(errors.size(), 1u);
	EXPECT_EQ(errors[0],
		  format_text("Called profile end with mismatching name: start(\"x\"[%p]) <-> end(\"x\"[%p])",
			      (const void *)started, (const void *)other));

	// Nothing was closed: the root is merged only by the matching end.
	profiler_snapshot_t *snapshot = profile_snapshot_create();
	EXPECT_EQ(profiler_snapshot_num_roots(snapshot), 0u);
	profile_snapshot_free(snapshot);

	profile_end(started);
	// The matching end still finds the scope open and merges it, which shows that the earlier
	// mismatch changed nothing. The error count below stays at 1.
	snapshot = profile_snapshot_create();
	ASSERT_EQ(profiler_snapshot_num_roots(snapshot), 1u);
	EXPECT_EQ(profiler_snapshot_entry_name(roots_of(snapshot)[0]), started);
	profile_snapshot_free(snapshot);
	EXPECT_EQ(log.at_level(LOG_ERROR).size(), 1u);
}

TEST_F(Profiler, EndingAnAncestorClosesTheScopesInBetween)
{
	static const char outer[] = "outer";
	static const char middle[] = "middle";
	static const char inner[] = "inner";

	profile_start(outer);
	profile_start(middle);
	profile_start(inner);
	// The innermost open scope is inner, so the names differ, but outer is found further up. Inner
	// and middle are closed on the way to it, with one error for the whole call, not one for each
	// skipped scope.
	profile_end(outer);

	std::vector<std::string> errors = log.at_level(LOG_ERROR);
	ASSERT_EQ(errors.size(), 1u);
	EXPECT_EQ(errors[0], format_text("Called profile end with mismatching name: start(\"inner\"[%p]) <-> "
					 "end(\"outer\"[%p])",
					 (const void *)inner, (const void *)outer));

	profiler_snapshot_t *snapshot = profile_snapshot_create();
	ASSERT_EQ(profiler_snapshot_num_roots(snapshot), 1u);
	profiler_snapshot_entry_t *root = roots_of(snapshot)[0];
	EXPECT_EQ(profiler_snapshot_entry_name(root), outer);
	std::vector<profiler_snapshot_entry_t *> level1 = children_of(root);
	ASSERT_EQ(level1.size(), 1u);
	EXPECT_EQ(profiler_snapshot_entry_name(level1[0]), middle);
	std::vector<profiler_snapshot_entry_t *> level2 = children_of(level1[0]);
	ASSERT_EQ(level2.size(), 1u);
	EXPECT_EQ(profiler_snapshot_entry_name(level2[0]), inner);
	// A scope closed on behalf of its ancestor is still recorded as a complete call, at its proper
	// depth.
	EXPECT_EQ(profiler_snapshot_entry_overall_count(level2[0]), 1u);
	profile_snapshot_free(snapshot);

	// Every scope was closed.
	profile_end(outer);
	errors = log.at_level(LOG_ERROR);
	ASSERT_EQ(errors.size(), 2u);
	EXPECT_EQ(errors[1], "Called profile end with no active profile");
}

TEST_F(Profiler, EndWithoutStartIsReported)
{
	profile_end("nothing open");
	std::vector<std::string> errors = log.at_level(LOG_ERROR);
	ASSERT_EQ(errors.size(), 1u);
	EXPECT_EQ(errors[0], "Called profile end with no active profile");
}

TEST_F(Profiler, DisabledProfilerSwitchesTheThreadOffUntilReenabled)
{
	profiler_stop();
	// Read after the stop, so the comparison covers only what this thread allocates while the
	// profiler is off.
	const long before = bnum_allocs();

	// The first root end frees the call and switches the thread off.
	profile_start(root_name);
	profile_start(a_name);
	profile_end(a_name);
	profile_end(root_name);
	// The whole call, including its child, must be released although nothing is merged.
	EXPECT_EQ(bnum_allocs(), before);

	// Switched off: nothing is recorded and a stray end is not even reported.
	profile_start(root_name);
	// Checked while the scope would be open: an enabled thread would hold memory for it here.
	EXPECT_EQ(bnum_allocs(), before);
	profile_end(root_name);
	profile_end(b_name);
	EXPECT_TRUE(log.at_level(LOG_ERROR).empty());

	// Re-enabling while the profiler is still off keeps the thread off.
	profile_reenable_thread();
	profile_start(root_name);
	profile_end(root_name);

	// Starting the profiler alone is not enough; the thread must take the flag again.
	profiler_start();
	profile_start(root_name);
	profile_end(root_name);
	profiler_snapshot_t *snapshot = profile_snapshot_create();
	// No root exists even though several were run since the stop. This covers both the re-enable
	// made while the profiler was off and the later start without a re-enable.
	EXPECT_EQ(profiler_snapshot_num_roots(snapshot), 0u);
	profile_snapshot_free(snapshot);

	profile_reenable_thread();
	profile_start(root_name);
	profile_end(root_name);
	snapshot = profile_snapshot_create();
	ASSERT_EQ(profiler_snapshot_num_roots(snapshot), 1u);
	// A count of 1 shows that only the call after the last re-enable was recorded and that the
	// earlier ones were not kept for later.
	EXPECT_EQ(profiler_snapshot_entry_overall_count(roots_of(snapshot)[0]), 1u);
	profile_snapshot_free(snapshot);
	EXPECT_TRUE(log.at_level(LOG_ERROR).empty());
}

TEST_F(Profiler, RegisteredRootCountsTimesBetweenCallsFromTheSecondCall)
{
	static const char frame[] = "frame";
	// Registration takes nanoseconds, while snapshots report microseconds: 16667000 becomes 16667.
	profile_register_root(frame, 16667000);

	// The sleep follows the end of the scope, so it lengthens the time between calls and not the
	// call itself.
	auto one_call = [] {
		profile_start(frame);
		profile_end(frame);
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	};

	one_call();
	profiler_snapshot_t *snapshot = profile_snapshot_create();
	profiler_snapshot_entry_t *root = find_root(snapshot, frame);
	ASSERT_NE(root, nullptr);
	EXPECT_EQ(profiler_snapshot_entry_expected_time_between_calls(root), 16667u);
	EXPECT_EQ(profiler_snapshot_entry_overall_count(root), 1u);
	// The first call has no predecessor to measure from, so the interval histogram is empty and
	// its extremes keep their starting values.
	EXPECT_EQ(profiler_snapshot_entry_overall_between_calls_count(root), 0u);
	EXPECT_EQ(profiler_snapshot_entry_min_time_between_calls(root), UINT64_MAX);
	EXPECT_EQ(profiler_snapshot_entry_max_time_between_calls(root), 0u);
	profile_snapshot_free(snapshot);

	one_call();
	one_call();
	snapshot = profile_snapshot_create();
	root = find_root(snapshot, frame);
	ASSERT_NE(root, nullptr);
	EXPECT_EQ(profiler_snapshot_entry_overall_count(root), 3u);
	// Three calls have two intervals. The sleep after the third call is not counted, as no later
	// call ends that interval.
	EXPECT_EQ(profiler_snapshot_entry_overall_between_calls_count(root), 2u);
	expect_consistent_times(profiler_snapshot_entry_times_between_calls(root),
				profiler_snapshot_entry_min_time_between_calls(root),
				profiler_snapshot_entry_max_time_between_calls(root), 2);
	// Each interval includes the 5 ms sleep; allow for a coarse timer.
	EXPECT_GE(profiler_snapshot_entry_min_time_between_calls(root), 1000u);
	profile_snapshot_free(snapshot);
}

TEST_F(Profiler, RegisteringWhileDisabledRecordsNothingAndSwitchesTheThreadOff)
{
	static const char frame[] = "frame";
	profiler_stop();
	// Registering makes this thread take over the disabled state, so starting the profiler
	// afterwards does not bring the thread back by itself.
	profile_register_root(frame, 1000000);
	profiler_start();

	profile_start(frame);
	profile_end(frame);
	profiler_snapshot_t *snapshot = profile_snapshot_create();
	EXPECT_EQ(profiler_snapshot_num_roots(snapshot), 0u);
	profile_snapshot_free(snapshot);

	profile_reenable_thread();
	profile_start(frame);
	profile_end(frame);
	snapshot = profile_snapshot_create();
	profiler_snapshot_entry_t *root = find_root(snapshot, frame);
	ASSERT_NE(root, nullptr);
	// An expected interval of 0 shows that the registration was dropped, not put off: the root
	// exists only because of the call after the re-enable.
	EXPECT_EQ(profiler_snapshot_entry_expected_time_between_calls(root), 0u);
	profile_snapshot_free(snapshot);
}

TEST_F(Profiler, PrintLogsAnIndentedTree)
{
	for (int i = 0; i < 3; i++)
		run_root_call();
	// A null argument makes the profiler print its current data, so no snapshot has to be made or
	// freed here.
	profiler_print(nullptr);

	std::vector<std::string> lines = log.at_level(LOG_INFO);
	ASSERT_EQ(lines.size(), 6u);
	EXPECT_EQ(lines[0], "== Profiler Results =============================");
	EXPECT_EQ(lines[5], "=================================================");

	// The literals are split because a hex escape takes every hex digit that follows, and a and b
	// are hex digits: "\xA3a" would be one oversized escape. The bytes are UTF-8 tree branches,
	// the first for a child with siblings after it and the second for a last child.
	const char *prefixes[] = {
		"root: ",
		" \xE2\x94\xA3"
		"a: ",
		" \xE2\x94\x97"
		"b: ",
		"   \xE2\x94\x97"
		"a: ",
	};
	for (size_t i = 0; i < 4; i++) {
		// rfind with position 0 can match only at the start, so a result of 0 means the line
		// begins with the prefix. The measured times after it vary and are not compared.
		EXPECT_EQ(lines[i + 1].rfind(prefixes[i], 0), 0u) << lines[i + 1];
		// The bytes C2 A0 are a UTF-8 no-break space between number and unit; an ordinary space
		// would not match.
		EXPECT_NE(lines[i + 1].find("\xC2\xA0ms"), std::string::npos) << lines[i + 1];
	}

	// "a" runs twice per root call; "b" and its child once per parent call.
	EXPECT_NE(lines[2].find(", 2 calls per parent call"), std::string::npos) << lines[2];
	EXPECT_EQ(lines[3].find("calls per parent call"), std::string::npos) << lines[3];
	EXPECT_EQ(lines[4].find("calls per parent call"), std::string::npos) << lines[4];
}

TEST_F(Profiler, PrintOfAnEmptySnapshotLogsOnlyTheFrame)
{
	profiler_snapshot_t *snapshot = profile_snapshot_create();
	EXPECT_EQ(profiler_snapshot_num_roots(snapshot), 0u);
	profiler_print(snapshot);
	profiler_print_time_between_calls(snapshot);
	profile_snapshot_free(snapshot);

	EXPECT_EQ(log.at_level(LOG_INFO), (std::vector<std::string>{
						  "== Profiler Results =============================",
						  "=================================================",
						  "== Profiler Time Between Calls ==================",
						  "=================================================",
					  }));
}

TEST_F(Profiler, PrintTimeBetweenCallsShowsRegisteredRootsOnly)
{
	static const char registered[] = "registered";
	static const char plain[] = "plain";
	profile_register_root(registered, 16667000);
	for (int i = 0; i < 3; i++) {
		profile_start(registered);
		profile_start(a_name);
		profile_end(a_name);
		profile_end(registered);
		profile_start(plain);
		profile_end(plain);
	}

	profiler_print_time_between_calls(nullptr);
	std::vector<std::string> lines = log.at_level(LOG_INFO);
	// Header, one root and footer make three lines. The unregistered root is left out, and so is
	// the registered root's child, since only roots have intervals.
	ASSERT_EQ(lines.size(), 3u);
	EXPECT_EQ(lines[0], "== Profiler Time Between Calls ==================");
	EXPECT_EQ(lines[1].rfind("registered: min=", 0), 0u) << lines[1];
	// The literal is split after the plus-minus sign because the digit 2 would otherwise be read
	// as part of the hex escape.
	EXPECT_NE(lines[1].find("within \xC2\xB1"
				"2% of 16.667\xC2\xA0ms ("),
		  std::string::npos)
		<< lines[1];
	EXPECT_EQ(lines[2], "=================================================");
}

// Filter callback whose state pairs the names visited so far with the names to remove. Removal and
// continuation are separate answers: the first goes out through remove, the second is the return
// value, so "stop" can be removed and still end the walk.
bool collect_and_continue(void *data, profiler_snapshot_entry_t *entry, bool *remove)
{
	auto *state = (std::pair<std::vector<std::string>, std::set<std::string>> *)data;
	const std::string name = profiler_snapshot_entry_name(entry);
	state->first.push_back(name);
	*remove = state->second.count(name) > 0;
	return name != "stop";
}

TEST_F(Profiler, SnapshotRootsCanBeEnumeratedAndFiltered)
{
	static const char *const names[] = {"one", "two", "stop", "four"};
	for (const char *name : names) {
		profile_start(name);
		profile_end(name);
	}

	profiler_snapshot_t *snapshot = profile_snapshot_create();
	ASSERT_EQ(profiler_snapshot_num_roots(snapshot), 4u);

	int visited = 0;
	profiler_snapshot_enumerate_roots(
		snapshot,
		[](void *data, profiler_snapshot_entry_t *) {
			// The counter becomes 1 and then 2; 2 < 2 is false, so the walk ends after the second
			// of the four roots.
			return ++*(int *)data < 2;
		},
		&visited);
	EXPECT_EQ(visited, 2);

	// Removed entries let the next one move up and be visited; a false result stops
	// after its own entry was handled.
	std::pair<std::vector<std::string>, std::set<std::string>> state;
	state.second = {"two", "stop"};
	const long before = bnum_allocs();
	// The walk sees one, two and stop. Two and stop are removed, and four is never visited, so it
	// stays without having been judged.
	profiler_snapshot_filter_roots(snapshot, collect_and_continue, &state);
	// Removed entries are freed at once, not when the snapshot is freed, so pointers to them must
	// not be kept across a filter call.
	EXPECT_LT(bnum_allocs(), before);
	EXPECT_EQ(state.first, (std::vector<std::string>{"one", "two", "stop"}));
	std::vector<std::string> left;
	for (profiler_snapshot_entry_t *root : roots_of(snapshot))
		left.push_back(profiler_snapshot_entry_name(root));
	EXPECT_EQ(left, (std::vector<std::string>{"one", "four"}));

	state.first.clear();
	// Removing one moves four to the front, and it must still be visited for the snapshot to end
	// up empty.
	state.second = {"one", "four"};
	profiler_snapshot_filter_roots(snapshot, collect_and_continue, &state);
	EXPECT_EQ(profiler_snapshot_num_roots(snapshot), 0u);
	profile_snapshot_free(snapshot);
}

// A null entry reports 0 for its minimum times, unlike a real entry without samples, which reports
// UINT64_MAX. Callers can therefore tell the two cases apart.
TEST(ProfilerSnapshot, NullSnapshotsAndEntriesGiveNeutralValues)
{
	EXPECT_EQ(profiler_snapshot_num_roots(nullptr), 0u);
	EXPECT_EQ(profiler_snapshot_num_children(nullptr), 0u);
	bool called = false;
	profiler_snapshot_enumerate_roots(
		nullptr,
		[](void *data, profiler_snapshot_entry_t *) {
			*(bool *)data = true;
			return true;
		},
		&called);
	profiler_snapshot_enumerate_children(
		nullptr,
		[](void *data, profiler_snapshot_entry_t *) {
			*(bool *)data = true;
			return true;
		},
		&called);
	EXPECT_FALSE(called);

	EXPECT_EQ(profiler_snapshot_entry_name(nullptr), nullptr);
	EXPECT_EQ(profiler_snapshot_entry_times(nullptr), nullptr);
	EXPECT_EQ(profiler_snapshot_entry_times_between_calls(nullptr), nullptr);
	EXPECT_EQ(profiler_snapshot_entry_min_time(nullptr), 0u);
	EXPECT_EQ(profiler_snapshot_entry_max_time(nullptr), 0u);
	EXPECT_EQ(profiler_snapshot_entry_overall_count(nullptr), 0u);
	EXPECT_EQ(profiler_snapshot_entry_expected_time_between_calls(nullptr), 0u);
	EXPECT_EQ(profiler_snapshot_entry_min_time_between_calls(nullptr), 0u);
	EXPECT_EQ(profiler_snapshot_entry_max_time_between_calls(nullptr), 0u);
	EXPECT_EQ(profiler_snapshot_entry_overall_between_calls_count(nullptr), 0u);
	profile_snapshot_free(nullptr);
}

/* ---- CSV ---- */

void append_csv_lines(std::string &text, profiler_snapshot_entry_t *entry, profiler_snapshot_entry_t *parent)
{
	// Writes the rows of one entry and then recurses, so a parent's rows come before those of its
	// children. The ids are addresses inside the snapshot, which means the expected text matches
	// only a dump of the same snapshot.
	const char *name = profiler_snapshot_entry_name(entry);
	const void *parent_name = parent ? (const void *)profiler_snapshot_entry_name(parent) : nullptr;
	profiler_time_entries_t *times = profiler_snapshot_entry_times(entry);
	for (size_t i = 0; i < times->num; i++) {
		// Call-time rows carry 0 as the interval, while the interval rows below carry the expected
		// time. That column is what separates the two kinds.
		text += format_text("%p,%p,%p,%p,%s,0,%llu,%llu\n", (void *)entry, (void *)parent, (const void *)name,
				    parent_name, name, (unsigned long long)times->array[i].time_delta,
				    (unsigned long long)times->array[i].count);
	}
	times = profiler_snapshot_entry_times_between_calls(entry);
	for (size_t i = 0; i < times->num; i++) {
		text += format_text(
			"%p,%p,%p,%p,%s,%llu,%llu,%llu\n", (void *)entry, (void *)parent, (const void *)name,
			parent_name, name,
			(unsigned long long)profiler_snapshot_entry_expected_time_between_calls(entry),
			(unsigned long long)times->array[i].time_delta, (unsigned long long)times->array[i].count);
	}
	for (profiler_snapshot_entry_t *child : children_of(entry))
		append_csv_lines(text, child, entry);
}

std::string read_file(const wchar_t *path)
{
	std::string data;
	// Binary mode keeps line endings as they are on disk, so the comparison also catches a "\n"
	// that was written as "\r\n". A file that cannot be opened reads as empty.
	FILE *file = _wfopen(path, L"rb");
	if (!file)
		return data;
	char buffer[4096];
	size_t got;
	while ((got = fread(buffer, 1, sizeof(buffer), file)) > 0)
		data.append(buffer, got);
	fclose(file);
	return data;
}

std::string read_gzip_file(const wchar_t *path)
{
	std::string data;
	gzFile gz = gzopen_w(path, "rb");
	if (!gz)
		return data;
	char buffer[4096];
	int got;
	// gzread returns 0 at the end and a negative value on error. got must be signed so that both
	// end the loop; as an unsigned value an error would look like a huge length.
	while ((got = gzread(gz, buffer, sizeof(buffer))) > 0)
		data.append(buffer, (size_t)got);
	gzclose_r(gz);
	return data;
}

TEST_F(Profiler, CsvDumpsPlainAndCompressedMatchTheSnapshot)
{
	static const char frame[] = "frame";
	static const char other[] = "other, with comma";
	// The comma in this name shows that names are written to the CSV without quoting, as the
	// expected rows are built the same way.
	profile_register_root(frame, 1000000);
	for (int i = 0; i < 3; i++) {
		profile_start(frame);
		profile_start(a_name);
		profile_end(a_name);
		profile_end(frame);
		profile_start(other);
		profile_end(other);
	}

	profiler_snapshot_t *snapshot = profile_snapshot_create();
	std::string expected = "id,parent_id,name_id,parent_name_id,name,time_between_calls,time_delta_\xC2\xB5s,count\n";
	for (profiler_snapshot_entry_t *root : roots_of(snapshot))
		append_csv_lines(expected, root, nullptr);
	// Two between-calls samples of the registered root are part of it.
	EXPECT_NE(expected.find(",frame,1000,"), std::string::npos) << expected;

	const int pid = _getpid();
	const std::string plain_path = format_text("profiler-test-%d.csv", pid);
	// A non-ASCII name checks that the compressed file is opened by its UTF-16 path.
	const std::string gz_path = format_text("profiler-test-\xC3\xBC\xE6\xB5\x8B-%d.csv.gz", pid);
	// Widening byte by byte is correct only because this name is pure ASCII.
	const std::wstring plain_wide(plain_path.begin(), plain_path.end());
	// The same name as gz_path, spelled in UTF-16: U+00FC is C3 BC in UTF-8 and U+6D4B is E6 B5
	// 8B. Widening the bytes would name a different file.
	const std::wstring gz_wide = L"profiler-test-\u00FC\u6D4B-" + std::to_wstring(pid) + L".csv.gz";

	ASSERT_TRUE(profiler_snapshot_dump_csv(snapshot, plain_path.c_str()));
	ASSERT_TRUE(profiler_snapshot_dump_csv_gz(snapshot, gz_path.c_str()));
	// Both dumps have to come before this, as they read the snapshot; expected is already plain
	// text and no longer needs it.
	profile_snapshot_free(snapshot);

	EXPECT_EQ(read_file(plain_wide.c_str()), expected);
	const std::string compressed = read_file(gz_wide.c_str());
	ASSERT_GE(compressed.size(), 2u);
	// The file must start with the gzip signature 1F 8B. Without this check an uncompressed file
	// would pass too, because gzread hands through data that is not in gzip format.
	EXPECT_EQ((unsigned char)compressed[0], 0x1F);
	EXPECT_EQ((unsigned char)compressed[1], 0x8B);
	EXPECT_EQ(read_gzip_file(gz_wide.c_str()), expected);

	_wremove(plain_wide.c_str());
	_wremove(gz_wide.c_str());
}

TEST_F(Profiler, CsvDumpsFailWhenTheFileCannotBeMade)
{
	profiler_snapshot_t *snapshot = profile_snapshot_create();
	// Counted after the snapshot exists, so any rise comes from a failed dump that kept a buffer
	// or path.
	const long before = bnum_allocs();
	EXPECT_FALSE(profiler_snapshot_dump_csv(snapshot, "no-such-folder-for-profiler-test/out.csv"));
	EXPECT_FALSE(profiler_snapshot_dump_csv_gz(snapshot, "no-such-folder-for-profiler-test/out.csv.gz"));
	EXPECT_FALSE(profiler_snapshot_dump_csv(snapshot, nullptr));
	EXPECT_FALSE(profiler_snapshot_dump_csv_gz(snapshot, nullptr));
	EXPECT_FALSE(profiler_snapshot_dump_csv_gz(snapshot, ""));
	EXPECT_EQ(bnum_allocs(), before);
	profile_snapshot_free(snapshot);
}

/* ---- name store ---- */

TEST(ProfilerNameStore, FormatsAndOwnsEveryName)
{
	const long before = bnum_allocs();
	profiler_name_store_t *store = profiler_name_store_create();
	ASSERT_NE(store, nullptr);

	const char *first = profile_store_name(store, "kiv_hotkey_thread(%g\xC2\xA0ms)", 25.);
	EXPECT_STREQ(first, "kiv_hotkey_thread(25\xC2\xA0ms)");
	// The same format and values still give a new pointer. As scopes are matched by address, a
	// caller has to store a name once and use that pointer for both start and end.
	const char *second = profile_store_name(store, "kiv_hotkey_thread(%g\xC2\xA0ms)", 25.);
	EXPECT_STREQ(second, first);
	EXPECT_NE(second, first) << "each stored name is a scope of its own";
	const char *empty = profile_store_name(store, "%s", "");
	ASSERT_NE(empty, nullptr);
	EXPECT_STREQ(empty, "");
	EXPECT_STREQ(profile_store_name(store, "100%% %s %d", "of", -3), "100% of -3");

	EXPECT_EQ(profile_store_name(nullptr, "x"), nullptr);
	EXPECT_EQ(profile_store_name(store, nullptr), nullptr);

	profiler_name_store_free(store);
	profiler_name_store_free(nullptr);
	// Nothing but the store was freed here, so the names must have gone with it, and pointers to
	// them end with the store.
	EXPECT_EQ(bnum_allocs(), before);
}

TEST(ProfilerNameStore, NamesStoredFromSeveralThreadsStayValid)
{
	profiler_name_store_t *store = profiler_name_store_create();
	ASSERT_NE(store, nullptr);

	const int per_thread = 300;
	// Each thread appends only to its own vector, which needs no lock; the store is the one object
	// they share while running.
	std::vector<const char *> names[4];
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; t++) {
		threads.emplace_back([&, t] {
			for (int i = 0; i < per_thread; i++)
				names[t].push_back(profile_store_name(store, "thread %d name %d", t, i));
		});
	}
	for (std::thread &thread : threads)
		thread.join();

	// Names are read only after all 1200 have been stored, so a store that moved earlier names
	// while growing would fail here. The set then shows that no two calls received the same
	// address.
	std::set<const char *> distinct;
	for (int t = 0; t < 4; t++) {
		for (int i = 0; i < per_thread; i++) {
			EXPECT_EQ(std::string(names[t][i]), format_text("thread %d name %d", t, i));
			distinct.insert(names[t][i]);
		}
	}
	EXPECT_EQ(distinct.size(), 4u * per_thread);
	profiler_name_store_free(store);
}

/* ---- histogram ---- */

std::map<uint64_t, uint64_t> histogram_contents(const profile_time_histogram *map)
{
	// Flattens a histogram into time and count pairs. While it grows, its samples are spread over
	// a current and an old table, so both are read, and counts are added in case a time is present
	// in each.
	std::map<uint64_t, uint64_t> contents;
	for (size_t i = 0; i < map->size; i++) {
		// A slot with probes of 0 is empty, so its other fields are ignored.
		if (map->slots[i].probes)
			contents[map->slots[i].time_delta] += map->slots[i].count;
	}
	// old_slots is null when no growth is under way, and the test for it must come before any slot
	// is read.
	for (size_t i = 0; map->old_slots && i < map->old_size; i++) {
		if (map->old_slots[i].probes)
			contents[map->old_slots[i].time_delta] += map->old_slots[i].count;
	}
	return contents;
}

TEST(ProfilerHistogram, DurationsRoundToTheNearestMicrosecond)
{
	// Halves round up: 499 ns gives 0, 500 gives 1, and 1500 gives 2. 999999 ns carries over to a
	// full 1000 us.
	const struct {
		uint64_t ns;
		uint64_t us;
	} cases[] = {{0, 0}, {499, 0}, {500, 1}, {1499, 1}, {1500, 2}, {16667000, 16667}, {999999, 1000}};
	for (const auto &c : cases)
		EXPECT_EQ(profile_ns_to_us(c.ns), c.us) << c.ns << " ns";
}

TEST(ProfilerHistogram, GrowsFromOneSlotToSixteenOnTheSecondDistinctValue)
{
	const long before = bnum_allocs();
	profile_time_histogram map;
	profile_histogram_init(&map);
	EXPECT_EQ(map.size, 1u);

	profile_histogram_add(&map, 1, 1);
	profile_histogram_add(&map, 1, 1);
	// Repeating a value only raises its count, so a single slot is enough for a scope that always
	// takes the same time.
	EXPECT_EQ(map.size, 1u);
	EXPECT_EQ(map.occupied, 1u);

	// A migration step goes before each add that could follow a growth, the order used throughout
	// these tests. Old slots are thus moved a few at a time and no single sample pays for the
	// whole move.
	profile_histogram_migrate_step(&map);
	profile_histogram_add(&map, 2, 1);
	EXPECT_EQ(map.size, 16u);
	EXPECT_NE(map.old_slots, nullptr) << "the old slot waits for the next samples";

	profile_histogram_migrate_step(&map);
	profile_histogram_add(&map, 3, 1);
	EXPECT_EQ(map.size, 16u);
	// Whether or not the old slot has moved by now, the totals must be right: 1 twice, 2 once, 3
	// once.
	EXPECT_EQ(histogram_contents(&map), (std::map<uint64_t, uint64_t>{{1, 2}, {2, 1}, {3, 1}}));

	profile_histogram_migrate_all(&map);
	EXPECT_EQ(map.old_slots, nullptr);
	// Once everything has been moved, occupied equals the number of distinct values, here 1, 2 and
	// 3.
	EXPECT_EQ(map.occupied, 3u);
	EXPECT_EQ(histogram_contents(&map), (std::map<uint64_t, uint64_t>{{1, 2}, {2, 1}, {3, 1}}));

	profile_histogram_free(&map);
	EXPECT_EQ(bnum_allocs(), before);
}

TEST(ProfilerHistogram, KeepsEverySampleThroughManyGrowths)
{
	const long before = bnum_allocs();
	profile_time_histogram map;
	profile_histogram_init(&map);
	std::map<uint64_t, uint64_t> expected;

	// Clustered keys force long probe runs and evictions as well as growths.
	uint64_t state = 12345;
	// The seed is fixed, so each run sees the same keys. The generator relies on unsigned
	// overflow, and the shift drops its weaker low bits.
	for (int i = 0; i < 20000; i++) {
		state = state * 6364136223846793005ull + 1442695040888963407ull;
		// The first 10000 keys are multiples of 16 from 0 to 47984, which adds many distinct
		// values. The rest use only 50 values, from 0 to 784, so they mainly raise counts.
		const uint64_t key = (state >> 33) % (i < 10000 ? 3000 : 50) * 16;
		profile_histogram_migrate_step(&map);
		profile_histogram_add(&map, key, 1);
		expected[key]++;

		if (i % 997 == 0) {
			// Comparing at intervals also catches samples lost in the middle of a growth, which a
			// single check at the end could miss. With i = 997, 998 samples have been added.
			ASSERT_EQ(histogram_contents(&map), expected) << "after " << i + 1 << " samples";
		}
	}

	profile_histogram_migrate_all(&map);
	EXPECT_EQ(map.occupied, expected.size());
	EXPECT_EQ(histogram_contents(&map), expected);

	profile_histogram_free(&map);
	EXPECT_EQ(bnum_allocs(), before);
}

/* ---- logged line statistics and text ---- */

profiler_time_entries_t make_times(std::vector<profiler_time_entry_t> &storage)
{
	// The result only points into storage: it owns nothing, must not be freed, and is valid as
	// long as the vector lives and keeps its size.
	profiler_time_entries_t times = {};
	times.array = storage.data();
	times.num = storage.size();
	times.capacity = storage.size();
	return times;
}

TEST(ProfilerPrint, CallTimePercentiles)
{
	// Times are listed longest first, and a running count from the top finds both values. In the
	// second case the single 100 us call is already 1 of 100, so it is the 99th percentile; adding
	// the 98 calls of 10 us passes 50, so the median is 10. In the fourth, 10 + 40 reaches exactly
	// half, which is enough for 8.
	const struct {
		std::vector<profiler_time_entry_t> times;
		uint64_t total;
		uint64_t percentile99;
		uint64_t median;
	} cases[] = {
		{{{10, 60}, {5, 40}}, 100, 10, 10},
		{{{100, 1}, {10, 98}, {1, 1}}, 100, 100, 10},
		{{{30, 1}, {20, 1}, {10, 1}}, 3, 30, 20},
		{{{9, 10}, {8, 40}, {7, 50}}, 100, 9, 8},
		{{}, 0, 0, 0},
	};
	for (const auto &c : cases) {
		std::vector<profiler_time_entry_t> storage = c.times;
		profiler_time_entries_t times = make_times(storage);
		profile_call_stats stats;
		profile_call_stats_compute(&times, c.total, 0, &stats);
		EXPECT_EQ(stats.percentile99, c.percentile99) << "case with total " << c.total;
		EXPECT_EQ(stats.median, c.median) << "case with total " << c.total;
	}
}

std::string call_line(const char *prefix, std::vector<profiler_time_entry_t> storage, uint64_t min_time,
		      uint64_t max_time, uint64_t expected, uint64_t parent_calls)
{
	// Takes storage by value, so the view made here stays valid until the line has been formatted.
	// Entries must be in falling order of time, as the statistics expect.
	profiler_time_entries_t times = make_times(storage);
	uint64_t total = 0;
	for (const profiler_time_entry_t &time : storage)
		total += time.count;

	profile_call_stats stats;
	profile_call_stats_compute(&times, total, expected, &stats);
	dstr text = {};
	profile_format_call_line(&text, prefix, "scope", min_time, max_time, total, expected, parent_calls, &stats);
	// The text is copied before dstr_free releases it; a dstr that was never written to has a null
	// array, which std::string cannot take.
	std::string result = text.array ? text.array : "";
	dstr_free(&text);
	return result;
}

TEST(ProfilerPrint, CallLineText)
{
	// One bucket: the short form.
	EXPECT_EQ(call_line("", {{1500, 4}}, 1500, 1500, 0, 0), "scope: 1.5\xC2\xA0ms");
	// The 4 calls are divided by 2 parent calls, which gives the 2 in the text.
	EXPECT_EQ(call_line(" \xE2\x94\x97", {{1500, 4}}, 1500, 1500, 0, 2),
		  " \xE2\x94\x97scope: 1.5\xC2\xA0ms, 2 calls per parent call");

	EXPECT_EQ(call_line("", {{10, 60}, {5, 40}}, 5, 10, 0, 0),
		  "scope: min=0.005\xC2\xA0ms, median=0.01\xC2\xA0ms, max=0.01\xC2\xA0ms, "
		  "99th percentile=0.01\xC2\xA0ms");
	// Two of the four calls, those of 16000 us, are under the expected 16667, hence 50%. The call
	// of exactly 16667 us does not count as below.
	EXPECT_EQ(call_line("", {{20000, 1}, {16667, 1}, {16000, 2}}, 16000, 20000, 16667, 0),
		  "scope: min=16\xC2\xA0ms, median=16.667\xC2\xA0ms, max=20\xC2\xA0ms, "
		  "99th percentile=20\xC2\xA0ms, 50% below 16.667\xC2\xA0ms");

	// Calls per parent call only when the ratio is visibly not one.
	const struct {
		uint64_t count;
		uint64_t parent;
		const char *suffix;
	} ratios[] = {
		{10, 10, ""},
		{104, 100, ""},
		{106, 100, ", 1.06 calls per parent call"},
		{5, 10, ", 0.5 calls per parent call"},
		{30, 10, ", 3 calls per parent call"},
		{7, 0, ""},
	};
	// A ratio of 1.04 is left out and 1.06 is shown, and a ratio under one is shown as well. With
	// 0 parent calls, as for a root, there is nothing to divide by and the text is left out.
	for (const auto &r : ratios) {
		EXPECT_EQ(call_line("", {{1000, r.count}}, 1000, 1000, 0, r.parent),
			  std::string("scope: 1\xC2\xA0ms") + r.suffix)
			<< r.count << " / " << r.parent;
	}
}

TEST(ProfilerPrint, IndentDrawsTheTree)
{
	// Bit i says whether the node at level i has a sibling after it. For the last level this picks
	// the branch; for the levels above it picks a vertical line or blanks. With depth 3 and bits
	// 5, levels 0 and 2 are set, giving a line, a gap and a continuing branch.
	const struct {
		size_t depth;
		uint64_t bits;
		const char *prefix;
	} cases[] = {
		{0, 0, ""},
		{1, 1, " \xE2\x94\xA3"},
		{1, 0, " \xE2\x94\x97"},
		{2, 1, " \xE2\x94\x83 \xE2\x94\x97"},
		{2, 2, "   \xE2\x94\xA3"},
		{3, 5, " \xE2\x94\x83   \xE2\x94\xA3"},
	};
	for (const auto &c : cases) {
		dstr prefix = {};
		profile_make_indent(&prefix, c.depth, c.bits);
		EXPECT_EQ(std::string(prefix.array ? prefix.array : ""), c.prefix) << c.depth << "/" << c.bits;
		dstr_free(&prefix);
	}
}

TEST(ProfilerPrint, TimeBetweenCallsShares)
{
	// Expected 1000 us: within means 980 .. 1020.
	const struct {
		// The shares are percentages of the samples. In the third case 6 of 10 lie within the
		// range, 2 above and 2 below, giving 60, 20 and 20. The 1021 in the second case is one
		// past the limit and counts as higher. For the median, the first case needs only its 5
		// samples of 1010 to reach half of 10.
		std::vector<profiler_time_entry_t> times;
		double within, lower, higher;
		uint64_t median;
	} cases[] = {
		{{{1010, 5}, {990, 5}}, 100, 0, 0, 1010},
		{{{1100, 3}, {1021, 1}}, 0, 0, 100, 1100},
		{{{1100, 2}, {1000, 6}, {900, 2}}, 60, 20, 20, 1000},
		{{{1000, 5}, {900, 5}}, 50, 50, 0, 1000},
		{{{1100, 4}, {1000, 6}}, 60, 0, 40, 1000},
		{{{1100, 5}, {900, 5}}, 0, 50, 50, 1100},
	};
	for (const auto &c : cases) {
		std::vector<profiler_time_entry_t> storage = c.times;
		profiler_time_entries_t times = make_times(storage);
		uint64_t total = 0;
		for (const profiler_time_entry_t &time : storage)
			total += time.count;

		profile_interval_stats stats;
		// The last entry supplies the minimum and the first the maximum, which is right only
		// because each case lists its times longest first.
		profile_interval_stats_compute(&times, total, storage.back().time_delta, storage.front().time_delta,
					       1000, &stats);
		EXPECT_DOUBLE_EQ(stats.within, c.within) << storage.front().time_delta;
		EXPECT_DOUBLE_EQ(stats.lower, c.lower) << storage.front().time_delta;
		EXPECT_DOUBLE_EQ(stats.higher, c.higher) << storage.front().time_delta;
		EXPECT_EQ(stats.median, c.median) << storage.front().time_delta;
	}

	// The values are filled in by position, median first and then the share within the range, so
	// reordering the struct's fields would change this test's meaning without a compile error.
	profile_interval_stats stats = {1000, 60, 20, 20};
	dstr text = {};
	profile_format_interval_line(&text, " \xE2\x94\x97", "frame", 900, 1100, 1000, &stats);
	EXPECT_STREQ(text.array, " \xE2\x94\x97"
				 "frame: min=0.9\xC2\xA0ms, median=1\xC2\xA0ms, max=1.1\xC2\xA0ms, 60% within "
				 "\xC2\xB1"
				 "2% of 1\xC2\xA0ms (20% lower, 20% higher)");
	dstr_free(&text);
}

} // namespace
