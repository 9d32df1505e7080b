// Engine task queues: the UI handler, the destruction queue's thread, and waits that
// nothing could ever end.

#include "engine-fixture.h"

#include <atomic>
#include <thread>

#include "foundation/threading.h"

namespace {

std::atomic<int> task_runs{0};

void count_task(void *)
{
	task_runs++;
}

TEST_F(EngineTest, UiTaskWithoutHandlerIsNotRun)
{
	task_runs = 0;
	kiv_queue_task(KIV_TASK_UI, count_task, nullptr, true);
	EXPECT_EQ(task_runs.load(), 0);
	EXPECT_TRUE(log.contains(LOG_ERROR, "UI task could not be queued, there's no UI task handler!"));
	EXPECT_FALSE(kiv_in_task_thread(KIV_TASK_UI));
}

std::atomic<int> handler_calls{0};

// Runs every UI task at once on the calling thread, as a program's UI loop would on its own.
void run_now_handler(kiv_task_t task, void *param, bool wait)
{
	(void)wait;
	handler_calls++;
	task(param);
}

TEST_F(EngineTest, UiHandlerMarksItsThread)
{
	kiv_set_ui_task_handler(run_now_handler);
	EXPECT_TRUE(kiv_in_task_thread(KIV_TASK_UI));

	bool other_thread_is_ui = true;
	std::thread other([&] { other_thread_is_ui = kiv_in_task_thread(KIV_TASK_UI); });
	other.join();
	EXPECT_FALSE(other_thread_is_ui);

	task_runs = 0;
	int calls_before = handler_calls;
	kiv_queue_task(KIV_TASK_UI, count_task, nullptr, false);
	EXPECT_EQ(task_runs.load(), 1);
	EXPECT_EQ(handler_calls.load(), calls_before + 1);
}

struct destroy_task_record {
	std::atomic<bool> ran{false};
	std::atomic<bool> inside{false};
	os_event_t *done = nullptr;
};

void destroy_task(void *param)
{
	destroy_task_record *record = (destroy_task_record *)param;
	record->inside = kiv_in_task_thread(KIV_TASK_DESTROY);
	record->ran = true;
	if (record->done)
		os_event_signal(record->done);
}

TEST_F(EngineTest, DestructionTasksRunOnTheQueuesThread)
{
	destroy_task_record queued;
	ASSERT_EQ(os_event_init(&queued.done, OS_EVENT_TYPE_MANUAL), 0);
	kiv_queue_task(KIV_TASK_DESTROY, destroy_task, &queued, false);
	ASSERT_EQ(os_event_timedwait(queued.done, 10000), 0);
	EXPECT_TRUE(queued.inside.load());
	os_event_destroy(queued.done);
	EXPECT_FALSE(kiv_in_task_thread(KIV_TASK_DESTROY));

	// Waiting returns only after the task ran.
	destroy_task_record waited;
	kiv_queue_task(KIV_TASK_DESTROY, destroy_task, &waited, true);
	EXPECT_TRUE(waited.ran.load());
	EXPECT_TRUE(waited.inside.load());
}

void nested_destroy_task(void *param)
{
	// Queued from the queue's own thread with a wait: runs at once instead of deadlocking.
	kiv_queue_task(KIV_TASK_DESTROY, destroy_task, param, true);
}

TEST_F(EngineTest, WaitingFromTheKindsOwnThreadRunsAtOnce)
{
	destroy_task_record record;
	kiv_queue_task(KIV_TASK_DESTROY, nested_destroy_task, &record, true);
	EXPECT_TRUE(record.ran.load());
	EXPECT_TRUE(record.inside.load());
}

TEST_F(EngineTest, WaitsThatNothingWouldEndReturnWithoutBlocking)
{
	// Each wait runs on a helper thread so that a hang fails the test instead of the run.
	struct wait_case {
		int kind;
		bool logs;
	} cases[] = {
		{7, false},
		{-1, false},
		{KIV_TASK_GRAPHICS, true}, // no graphics thread before the first video reset
		{KIV_TASK_AUDIO, true},    // no audio thread before the first audio reset
	};
	for (const wait_case &c : cases) {
		task_runs = 0;
		std::atomic<bool> returned{false};
		std::thread waiter([&] {
			kiv_queue_task((enum kiv_task_type)c.kind, count_task, nullptr, true);
			returned = true;
		});
		for (int i = 0; i < 1000 && !returned; i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		ASSERT_TRUE(returned.load()) << "kind " << c.kind << " blocked";
		waiter.join();
		EXPECT_EQ(task_runs.load(), 0) << "kind " << c.kind;
		EXPECT_EQ(log.contains(LOG_WARNING, "no thread runs tasks of kind"), c.logs) << "kind " << c.kind;
		log.clear();
	}

	// Without waiting, an unknown kind is ignored.
	kiv_queue_task((enum kiv_task_type)7, count_task, nullptr, false);
	EXPECT_EQ(task_runs.load(), 0);
	EXPECT_FALSE(kiv_in_task_thread((enum kiv_task_type)7));
}

TEST_F(EngineTest, WaitForDestroyQueueBeforeVideoReturnsFalseAtOnce)
{
	EXPECT_FALSE(kiv_wait_for_destroy_queue());
}

TEST(KivTasks, QueueingWithoutEngineDoesNothing)
{
	task_runs = 0;
	kiv_queue_task(KIV_TASK_DESTROY, count_task, nullptr, true);
	kiv_queue_task(KIV_TASK_UI, count_task, nullptr, true);
	EXPECT_EQ(task_runs.load(), 0);
	EXPECT_FALSE(kiv_wait_for_destroy_queue());
}

} // namespace
