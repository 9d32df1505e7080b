// Reconnecting outputs: the wait sequence, and a type that reports disconnections, with the
// reconnect thread running for real on short waits.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/calldata.h"
#include "foundation/signal.h"
#include "media/reconnect-wait.h"
#include "media/tests/output-test-types.h"
#include "objects/tests/engine-fixture.h"
#include "wait-until.h"

namespace {

TEST(ReconnectWait, GrowsByTheMultiplierTruncatedAndCapped)
{
	// Each wait is computed from the truncated one before it: 10125 * 1.5 = 15187.5 gives 15187,
	// and 15187 * 1.5 = 22780.5 gives 22780. After 875731 the product exceeds 900000, so the cap
	// holds from there on.
	const uint32_t expected[20] = {2000,   3000,   4500,   6750,   10125,  15187,  22780,
				       34170,  51255,  76882,  115323, 172984, 259476, 389214,
				       583821, 875731, 900000, 900000, 900000, 900000};
	uint32_t wait = 2000;
	for (int attempt = 0; attempt < 20; attempt++) {
		// The first attempt uses the configured wait as it is; growth starts with the second.
		if (attempt > 0)
			wait = output_reconnect_next_wait_ms(wait, 1.5f);
		EXPECT_EQ(wait, expected[attempt]) << "attempt " << attempt + 1;
	}
}

TEST(ReconnectWait, NeverPassesTheCapForAnyMultiplier)
{
	// 1.45 and 1.55 have no exact float value, and 1000 passes the cap in one step (2000 to
	// 2000000). The slowest, 1.45, needs 17 steps to reach the cap, well within the 59 made here.
	for (float multiplier : {1.45f, 1.55f, 3.0f, 1000.0f}) {
		uint32_t wait = 2000;
		for (int attempt = 1; attempt < 60; attempt++) {
			const uint32_t next = output_reconnect_next_wait_ms(wait, multiplier);
			EXPECT_LE(next, OUTPUT_RECONNECT_MAX_WAIT_MS) << multiplier;
			EXPECT_GE(next, wait) << multiplier;
			// Products at or just below the cap are left out, as capping may decide the result
			// there. Elsewhere a difference of 1 allows for truncation and float rounding.
			if ((double)wait * multiplier < OUTPUT_RECONNECT_MAX_WAIT_MS - 1)
				EXPECT_NEAR((double)next, (double)wait * multiplier, 1.0) << multiplier;
			wait = next;
		}
		EXPECT_EQ(wait, OUTPUT_RECONNECT_MAX_WAIT_MS) << multiplier;
	}
	// A wait of 0 never grows, which lets the tests below retry without pauses.
	EXPECT_EQ(output_reconnect_next_wait_ms(0, 1.5f), 0u);
}

// What the type does each time it is started.
enum class on_start { begin, fail_silently, report_disconnect };

struct signal_seen {
	std::string name;
	// The code of a "stop", the timeout_sec of a "reconnect", and 0 for other signals.
	long long value;
};

// The script and the record of one reconnecting output.
struct link_script {
	std::mutex mutex;
	std::condition_variable changed;
	// Each start of the type takes one entry from the front. Once the list is empty, starts
	// succeed.
	std::deque<on_start> starts;
	std::vector<signal_seen> signals;
	std::vector<std::thread::id> start_threads;
	std::vector<int> callback_codes;
	bool callback_answer = true;
	kiv_output_t *output = nullptr;

	// The predicate runs with the mutex held, so it must use count_locked; count or snapshot would
	// lock the same non-recursive mutex again. After 20 seconds it gives up and returns false, so
	// a lost signal fails the test instead of hanging it.
	bool wait_for(const std::function<bool()> &pred)
	{
		std::unique_lock<std::mutex> lock(mutex);
		return changed.wait_for(lock, std::chrono::seconds(20), pred);
	}
	bool wait_signal(const std::string &name, size_t occurrence = 1)
	{
		// Signals are never cleared, so occurrences count from the output's creation. Waiting for
		// a name that was already seen returns at once unless a higher occurrence is asked for.
		return wait_for([&] { return count_locked(name) >= occurrence; });
	}
	size_t count_locked(const std::string &name) const
	{
		size_t n = 0;
		for (const auto &s : signals)
			n += s.name == name;
		return n;
	}
	size_t count(const std::string &name)
	{
		std::lock_guard<std::mutex> lock(mutex);
		return count_locked(name);
	}
	std::vector<signal_seen> snapshot()
	{
		std::lock_guard<std::mutex> lock(mutex);
		return signals;
	}
	/* The value of the last such signal; -1000 when there was none. */
	long long last_value(const std::string &name)
	{
		// The default lies outside the codes and waits used here, so a missing signal can't pass
		// for a stop with code 0.
		long long value = -1000;
		for (const auto &s : snapshot())
			if (s.name == name)
				value = s.value;
		return value;
	}

	static void on_signal(void *param, const char *name, calldata_t *data)
	{
		link_script *self = (link_script *)param;
		long long value = 0;
		if (strcmp(name, "stop") == 0)
			value = calldata_int(data, "code");
		else if (strcmp(name, "reconnect") == 0)
			value = calldata_int(data, "timeout_sec");
		std::lock_guard<std::mutex> lock(self->mutex);
		self->signals.push_back({name, value});
		self->changed.notify_all();
	}
	// The answer decides whether a disconnection leads to a reconnect (true) or is final (false).
	// The code is recorded either way.
	static bool ask(void *param, kiv_output_t *, int code)
	{
		link_script *self = (link_script *)param;
		std::lock_guard<std::mutex> lock(self->mutex);
		self->callback_codes.push_back(code);
		return self->callback_answer;
	}
};

const char *link_name(void *)
{
	return "Test link output";
}

void *link_create(kiv_data_t *, kiv_output_t *output)
{
	link_script *script = (link_script *)kiv_output_get_type_data(output);
	script->output = output;
	// Connecting during creation means that even the signals of the first start are recorded.
	signal_handler_connect_global(kiv_output_get_signal_handler(output), link_script::on_signal, script);
	return script;
}

// The type's data is the fixture's own script, so there is nothing to free.
void link_destroy(void *) {}

bool link_start(void *data)
{
	link_script *script = (link_script *)data;
	on_start action;
	{
		// The lock ends before the action runs. The output calls below raise signals, and
		// on_signal takes this same mutex, so holding it would deadlock the thread.
		std::lock_guard<std::mutex> lock(script->mutex);
		action = script->starts.empty() ? on_start::begin : script->starts.front();
		if (!script->starts.empty())
			script->starts.pop_front();
		script->start_threads.push_back(std::this_thread::get_id());
	}
	switch (action) {
	case on_start::begin:
		return kiv_output_begin_data_capture(script->output, 0);
	case on_start::report_disconnect:
		// This failure is told twice, by the signal and by the false return, yet it must use up
		// only one try.
		kiv_output_signal_stop(script->output, KIV_OUTPUT_DISCONNECTED);
		return false;
	case on_start::fail_silently:
		break;
	}
	return false;
}

void link_stop(void *data, uint64_t)
{
	kiv_output_end_data_capture(((link_script *)data)->output);
}

class OutputReconnectTest : public EngineTest {
protected:
	void SetUp() override
	{
		EngineTest::SetUp();
		struct kiv_output_info info = {};
		info.id = "test_link";
		info.flags = KIV_OUTPUT_VIDEO;
		info.get_name = link_name;
		info.create = link_create;
		info.destroy = link_destroy;
		info.start = link_start;
		info.stop = link_stop;
		info.raw_video = [](void *, struct video_data *) {};
		info.type_data = &script;
		kiv_register_output(&info);
	}
	void TearDown() override
	{
		kiv_output_release(output);
		EngineTest::TearDown();
	}

	// Starts an output with these reconnect settings whose later starts follow the script.
	void start_output(int retries, int retry_sec, std::deque<on_start> later_starts)
	{
		// The ASSERT macros need a void function and leave only this helper when they fail, so the
		// output is handed over through the member.
		output = kiv_output_create("test_link", "link", nullptr, nullptr);
		ASSERT_NE(output, nullptr);
		kiv_output_set_media(output, video.video, nullptr);
		kiv_output_set_reconnect_settings(output, retries, retry_sec);
		ASSERT_TRUE(kiv_output_start(output));
		ASSERT_TRUE(kiv_output_active(output));
		// The script is filled only after the first start, which found it empty and therefore
		// succeeded. The list thus describes restarts alone.
		std::lock_guard<std::mutex> lock(script.mutex);
		script.starts = std::move(later_starts);
	}

	link_script script;
	output_test::driven_video video;
	kiv_output_t *output = nullptr;
};

// The end-capture thread clears the active flag just after it signals "deactivate", the
// reconnect thread clears the reconnecting flag just after "reconnect_success", and a stop
// that ends a reconnect wait can be signalled before that thread is done: the flags
// themselves are waited for, within a bound.
bool becomes_inactive(kiv_output_t *output)
{
	return test_support::wait_until([&] { return !kiv_output_active(output); });
}

bool stops_reconnecting(kiv_output_t *output)
{
	return test_support::wait_until([&] { return !kiv_output_reconnecting(output); });
}

TEST_F(OutputReconnectTest, ZeroRetriesMakeEveryDisconnectionFinal)
{
	start_output(0, 5, {});
	kiv_output_signal_stop(output, KIV_OUTPUT_DISCONNECTED);
	ASSERT_TRUE(script.wait_signal("deactivate"));
	EXPECT_EQ(script.count("reconnect"), 0u);
	EXPECT_EQ(script.last_value("stop"), KIV_OUTPUT_DISCONNECTED);
	EXPECT_FALSE(kiv_output_reconnecting(output));
	EXPECT_TRUE(becomes_inactive(output));
}

TEST_F(OutputReconnectTest, ReconnectSucceedsOnTheReconnectThread)
{
	start_output(3, 0, {on_start::begin});
	kiv_output_signal_stop(output, KIV_OUTPUT_DISCONNECTED);
	ASSERT_TRUE(script.wait_signal("reconnect_success"));
	EXPECT_TRUE(kiv_output_active(output));
	EXPECT_TRUE(stops_reconnecting(output));

	std::vector<signal_seen> signals = script.snapshot();
	// A value of -1 tells "no reconnect signal" apart from the expected wait of 0.
	long long timeout = -1;
	for (const auto &s : signals) {
		EXPECT_NE(s.name, "stop") << "a reconnect does not report a stop";
		if (s.name == "reconnect")
			timeout = s.value;
	}
	EXPECT_EQ(timeout, 0) << "timeout_sec carries the first wait";
	// Entry 0 is the start made by the test's own thread, entry 1 the restart.
	ASSERT_EQ(script.start_threads.size(), 2u);
	EXPECT_NE(script.start_threads[1], script.start_threads[0]);

	kiv_output_stop(output);
	ASSERT_TRUE(script.wait_signal("stop"));
	EXPECT_EQ(script.last_value("stop"), 0);
}

struct exhaustion_case {
	const char *name;
	on_start failure;
};

class OutputReconnectExhaustion : public OutputReconnectTest,
				  public ::testing::WithParamInterface<exhaustion_case> {};

// Whether the type reports its failed restart or just returns false, the tries run out and
// the output stops with -5 instead of staying "reconnecting".
TEST_P(OutputReconnectExhaustion, StopsWithDisconnectedOnceTheTriesAreUsedUp)
{
	// Two failures use up both tries. The third entry must stay unused: one attempt too many would
	// succeed and show up as a reconnect_success and a fourth start.
	start_output(2, 0, {GetParam().failure, GetParam().failure, on_start::begin});
	kiv_output_signal_stop(output, KIV_OUTPUT_DISCONNECTED);
	ASSERT_TRUE(script.wait_signal("stop"));
	ASSERT_TRUE(stops_reconnecting(output));
	EXPECT_EQ(script.count("reconnect"), 2u);
	EXPECT_EQ(script.count("reconnect_success"), 0u);
	EXPECT_EQ(script.start_threads.size(), 3u) << "the first start and two attempts";
	for (const auto &s : script.snapshot())
		if (s.name == "stop")
			EXPECT_EQ(s.value, KIV_OUTPUT_DISCONNECTED);
	EXPECT_TRUE(becomes_inactive(output));
}

INSTANTIATE_TEST_SUITE_P(Failures, OutputReconnectExhaustion,
			 ::testing::Values(exhaustion_case{"reported", on_start::report_disconnect},
					   exhaustion_case{"silent", on_start::fail_silently}),
			 [](const auto &info) { return std::string(info.param.name); });

TEST_F(OutputReconnectTest, CallbackDecidesAndSeesTheCode)
{
	// With a null output there is nothing to set the callback on; the call only has to return.
	kiv_output_set_reconnect_callback(nullptr, link_script::ask, &script);
	start_output(3, 0, {on_start::begin});
	kiv_output_set_reconnect_callback(output, link_script::ask, &script);

	script.callback_answer = false;
	kiv_output_signal_stop(output, KIV_OUTPUT_DISCONNECTED);
	ASSERT_TRUE(script.wait_signal("deactivate"));
	// The refusal outweighs the three tries that are still available.
	EXPECT_EQ(script.count("reconnect"), 0u);
	EXPECT_EQ(script.callback_codes, std::vector<int>{KIV_OUTPUT_DISCONNECTED});

	script.callback_answer = true;
	// The same output can start again after a final disconnection. This start takes the scripted
	// entry, and the reconnect after it finds the list empty and succeeds too.
	ASSERT_TRUE(kiv_output_start(output));
	kiv_output_signal_stop(output, KIV_OUTPUT_DISCONNECTED);
	ASSERT_TRUE(script.wait_signal("reconnect_success"));
	EXPECT_EQ(script.callback_codes.size(), 2u);
}

TEST_F(OutputReconnectTest, OtherCodesAreFinalUnlessReconnecting)
{
	// Three tries are allowed, but -7 is not the disconnected code, so none is used.
	start_output(3, 0, {});
	kiv_output_signal_stop(output, -7);
	ASSERT_TRUE(script.wait_signal("deactivate"));
	EXPECT_EQ(script.count("reconnect"), 0u);
	EXPECT_EQ(script.last_value("stop"), -7);
}

TEST_F(OutputReconnectTest, StopWhileWaitingEndsTheAttempt)
{
	// The 60-second wait is longer than the 20 seconds wait_for allows, so the test passes only if
	// the stop interrupts the wait rather than sitting it out.
	start_output(5, 60, {});
	kiv_output_signal_stop(output, KIV_OUTPUT_DISCONNECTED);
	ASSERT_TRUE(script.wait_signal("reconnect"));
	EXPECT_TRUE(kiv_output_reconnecting(output));
	EXPECT_TRUE(kiv_output_active(output)) << "an output that is reconnecting counts as active";
	EXPECT_EQ(script.last_value("reconnect"), 60);

	kiv_output_stop(output);
	// Checked without polling: the flag must already be clear when kiv_output_stop returns.
	EXPECT_FALSE(kiv_output_reconnecting(output));
	ASSERT_TRUE(script.wait_signal("stop"));
	EXPECT_EQ(script.last_value("stop"), 0);
	EXPECT_EQ(script.start_threads.size(), 1u) << "the waiting attempt never started the type";
	EXPECT_TRUE(becomes_inactive(output));
}

} // namespace
