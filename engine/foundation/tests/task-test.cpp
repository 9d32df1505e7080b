/*
 * Checks that a task queue runs its tasks in order on its worker, what a wait returns, that
 * destruction finishes pending work and that a task can tell which queue's worker it is on. Tasks
 * get pointers to locals of the test and write their results through them, so a test waits, joins
 * or destroys the queue before it reads those results. Where the position of a wait request
 * matters, the test blocks the worker first, starts the waiter on another thread, and then opens
 * the gate.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <windows.h>

#include "foundation/bmem.h"
#include "foundation/task.h"
#include "foundation/threading.h"

namespace {

// A queue whose worker can be held inside a task until the test releases it, so that
// tasks and wait requests pile up behind it in a known order.
struct held_queue {
	os_task_queue_t *tq = nullptr;
	os_event *gate = nullptr;
	long allocs_before = 0;
	bool check_leaks;

	explicit held_queue(bool check_leaks_ = true) : check_leaks(check_leaks_)
	{
		// Counted before the queue and the event are created, so that the destructor can expect
		// the same number once both are gone.
		allocs_before = bnum_allocs();
		tq = os_task_queue_create();
		os_event_init(&gate, OS_EVENT_TYPE_MANUAL);
	}
	~held_queue()
	{
		// The gate must open first: destroying the queue finishes its pending tasks, and a worker
		// still held at the gate would never get there. The event is destroyed last because the
		// holding task uses it.
		os_event_signal(gate);
		os_task_queue_destroy(tq);
		os_event_destroy(gate);
		if (check_leaks) {
			EXPECT_EQ(bnum_allocs(), allocs_before);
		}
	}
	void hold()
	{
		// The lambda captures nothing, so it converts to a plain function pointer and receives the
		// gate as its parameter.
		os_task_queue_queue_task(tq, [](void *gate) { os_event_wait((os_event *)gate); }, gate);
	}
	void release() { os_event_signal(gate); }
};

struct recorder {
	std::mutex mutex;
	std::vector<int> order;
	std::atomic<bool> wait_returned{false};
	std::atomic<int> ran_before_wait_returned{0};

	void record(int value)
	{
		std::lock_guard<std::mutex> lock(mutex);
		order.push_back(value);
		// Counts tasks that ran while the wait was still pending; the waiter sets the flag right
		// after its wait returns.
		if (!wait_returned)
			ran_before_wait_returned++;
	}
};

// Queued by address, so it has to outlive the run of its task.
struct recorded_task {
	recorder *rec;
	int value;
};

void run_recorded(void *param)
{
	recorded_task *t = (recorded_task *)param;
	t->rec->record(t->value);
}

TEST(TaskQueue, NullQueueIsRefused)
{
	// The task would dereference its null parameter, so the call must be refused without running
	// it.
	EXPECT_FALSE(os_task_queue_queue_task(nullptr, run_recorded, nullptr));
	EXPECT_FALSE(os_task_queue_wait(nullptr));
	EXPECT_FALSE(os_task_queue_inside(nullptr));
	os_task_queue_destroy(nullptr);
}

TEST(TaskQueue, RunsTasksInOrderFromManyThreads)
{
	held_queue q;
	ASSERT_NE(q.tq, nullptr);
	recorder rec;
	constexpr int producers = 4, per_producer = 500;
	// Sized in full beforehand: the queue holds pointers to the elements, and each producer writes
	// its own range of 500.
	std::vector<recorded_task> tasks(producers * per_producer);
	std::vector<std::thread> threads;
	for (int p = 0; p < producers; p++) {
		threads.emplace_back([&, p] {
			for (int i = 0; i < per_producer; i++) {
				recorded_task &t = tasks[p * per_producer + i];
				t = {&rec, p * per_producer + i};
				ASSERT_TRUE(os_task_queue_queue_task(q.tq, run_recorded, &t));
			}
		});
	}
	for (auto &t : threads)
		t.join();
	// After this wait the worker is done with rec and tasks, so the order can be read without the
	// mutex.
	os_task_queue_wait(q.tq);

	ASSERT_EQ(rec.order.size(), tasks.size());
	// Starts at -1 so that value 0 of producer 0 counts as an increase. Value 1003 belongs to
	// producer 1003 / 500 = 2. Order between different producers is left open.
	std::vector<int> last(producers, -1);
	for (int value : rec.order) {
		const int p = value / per_producer;
		EXPECT_GT(value, last[p]) << "tasks of one producer ran out of order";
		last[p] = value;
	}
}

TEST(TaskQueue, WaitOnIdleQueueReturnsFalse)
{
	held_queue q;
	EXPECT_FALSE(os_task_queue_wait(q.tq));
	// Asked again to show that an idle wait does not change the answer of the next one.
	EXPECT_FALSE(os_task_queue_wait(q.tq));
}

TEST(TaskQueue, WaitReturnsTrueAfterQueuedTasksRan)
{
	held_queue q;
	recorder rec;
	recorded_task a = {&rec, 1}, b = {&rec, 2};
	q.hold();
	os_task_queue_queue_task(q.tq, run_recorded, &a);
	os_task_queue_queue_task(q.tq, run_recorded, &b);

	bool result = false;
	std::thread waiter([&] {
		result = os_task_queue_wait(q.tq);
		rec.wait_returned = true;
	});
	Sleep(200); // let the wait request join the queue behind A and B
	q.release();
	waiter.join();

	// Plain bool, but written before the thread ended and read after join().
	EXPECT_TRUE(result);
	EXPECT_EQ(rec.order, (std::vector<int>{1, 2}));
	EXPECT_EQ(rec.ran_before_wait_returned, 2);
}

TEST(TaskQueue, TaskQueuedDuringWaitRunsFirst)
{
	held_queue q;
	recorder rec;
	recorded_task late = {&rec, 7};
	q.hold();

	bool result = false;
	std::thread waiter([&] {
		result = os_task_queue_wait(q.tq);
		rec.wait_returned = true;
	});
	Sleep(200); // the wait request is now first in line
	// Queued behind the wait request, yet it must run before that wait returns, hence the count of
	// 1 below.
	os_task_queue_queue_task(q.tq, run_recorded, &late);
	q.release();
	waiter.join();

	EXPECT_TRUE(result);
	EXPECT_EQ(rec.order, (std::vector<int>{7}));
	EXPECT_EQ(rec.ran_before_wait_returned, 1);
}

TEST(TaskQueue, DestroyRunsEveryQueuedTask)
{
	const long before = bnum_allocs();
	os_task_queue_t *tq = os_task_queue_create();
	ASSERT_NE(tq, nullptr);
	std::atomic<int> ran{0};
	for (int i = 0; i < 10; i++) {
		os_task_queue_queue_task(
			tq,
			[](void *param) {
				// Ten tasks of at least 5 ms each keep the worker behind the loop, so destruction
				// starts with work still queued.
				Sleep(5);
				(*(std::atomic<int> *)param)++;
			},
			&ran);
	}
	os_task_queue_destroy(tq);
	EXPECT_EQ(ran, 10);
	EXPECT_EQ(bnum_allocs(), before);
}

struct inside_probe {
	os_task_queue_t *own;
	os_task_queue_t *other;
	// The three flags start as the opposite of what the test expects, so a probe that never ran
	// fails each check.
	bool inside_own = false;
	bool inside_other = true;
	bool wait_result = true;
	std::wstring thread_name;
};

void probe_two_queues()
{
	// Blocks of one queue are allocated while the other lives: leaks are checked outside.
	held_queue q1(false), q2(false);
	EXPECT_FALSE(os_task_queue_inside(q1.tq));
	EXPECT_FALSE(os_task_queue_inside(q2.tq));

	inside_probe probe = {q1.tq, q2.tq};
	os_task_queue_queue_task(
		q1.tq,
		[](void *param) {
			inside_probe *p = (inside_probe *)param;
			p->inside_own = os_task_queue_inside(p->own);
			p->inside_other = os_task_queue_inside(p->other);
			// A wait on its own worker could never end: it must return at once.
			p->wait_result = os_task_queue_wait(p->own);

			typedef HRESULT(WINAPI * get_description_t)(HANDLE, PWSTR *);
			get_description_t get_description = (get_description_t)(void *)GetProcAddress(
				GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription");
			PWSTR name = nullptr;
			// The system allocates the name, so it is copied into the wstring and then freed with
			// LocalFree.
			if (get_description && SUCCEEDED(get_description(GetCurrentThread(), &name))) {
				p->thread_name = name;
				LocalFree(name);
			}
		},
		&probe);
	os_task_queue_wait(q1.tq);

	EXPECT_TRUE(probe.inside_own);
	EXPECT_FALSE(probe.inside_other);
	EXPECT_FALSE(probe.wait_result);
	EXPECT_EQ(probe.thread_name, L"tiny_tubular_task_thread");
}

TEST(TaskQueue, InsideOnlyOnItsOwnWorker)
{
	const long before = bnum_allocs();
	probe_two_queues();
	// Both queues were destroyed when probe_two_queues returned, so the count covers the two
	// together.
	EXPECT_EQ(bnum_allocs(), before);
}

} // namespace
