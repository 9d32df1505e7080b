/*
 * Checks events, semaphores, thread names and sleep inhibition through return codes and through
 * real threads. The event tests start threads that block in os_event_wait and count their releases
 * in an atomic, while the test thread signals and polls that count. Short sleeps let the threads
 * reach the wait before the signal, and the threads are joined before their event or semaphore is
 * destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>
#include <windows.h>

#include "foundation/bmem.h"
#include "foundation/os-time.h"
#include "foundation/threading.h"

namespace {

// Polls until pred holds or five seconds pass; the result tells which.
template <typename Pred> bool wait_until(Pred pred)
{
	const uint64_t deadline = os_gettime_ns() + 5000000000ULL;
	// The condition is tested before the clock, so one that turns true during the last sleep still
	// counts as met.
	while (!pred()) {
		if (os_gettime_ns() > deadline)
			return false;
		Sleep(1);
	}
	return true;
}

// Init reports -1 for null while signal, wait, timedwait and try report 22. Reset and destroy have
// no result to compare, so surviving the call is their whole check.
TEST(Event, NullHandleCodes)
{
	EXPECT_EQ(os_event_init(nullptr, OS_EVENT_TYPE_AUTO), -1);
	EXPECT_EQ(os_event_signal(nullptr), 22);
	EXPECT_EQ(os_event_wait(nullptr), 22);
	EXPECT_EQ(os_event_timedwait(nullptr, 0), 22);
	EXPECT_EQ(os_event_try(nullptr), 22);
	os_event_reset(nullptr);
	os_event_destroy(nullptr);
}

TEST(Event, UnsignalledAndSignalledCodes)
{
	for (os_event_type type : {OS_EVENT_TYPE_AUTO, OS_EVENT_TYPE_MANUAL}) {
		SCOPED_TRACE(type == OS_EVENT_TYPE_AUTO ? "auto-reset" : "manual-reset");
		os_event *event = nullptr;
		ASSERT_EQ(os_event_init(&event, type), 0);
		ASSERT_NE(event, nullptr);

		// An unset event gives 138 from a timed wait, even with timeout 0, but 11 from try, so
		// callers cannot test both for one code.
		EXPECT_EQ(os_event_timedwait(event, 0), 138);
		EXPECT_EQ(os_event_timedwait(event, 10), 138);
		EXPECT_EQ(os_event_try(event), 11);

		EXPECT_EQ(os_event_signal(event), 0);
		EXPECT_EQ(os_event_try(event), 0);
		// An auto-reset event is consumed by the successful test; a manual one stays set.
		EXPECT_EQ(os_event_try(event), type == OS_EVENT_TYPE_AUTO ? 11 : 0);

		os_event_signal(event);
		EXPECT_EQ(os_event_timedwait(event, 1000), 0);
		// The timed wait has just consumed an auto-reset signal, so an untimed wait on that type
		// would block forever; try is used instead.
		if (type == OS_EVENT_TYPE_MANUAL)
			EXPECT_EQ(os_event_wait(event), 0);
		else
			EXPECT_EQ(os_event_try(event), 11);

		os_event_signal(event);
		os_event_reset(event);
		EXPECT_EQ(os_event_try(event), 11);
		os_event_destroy(event);
	}
}

struct waiters {
	std::atomic<int> released{0};
	std::vector<std::thread> threads;

	void start(os_event *event, int count)
	{
		for (int i = 0; i < count; i++) {
			// The threads use this object and the event, so both must stay alive until join
			// returns.
			threads.emplace_back([this, event] {
				if (os_event_wait(event) == 0)
					released++;
			});
		}
	}
	void join()
	{
		for (auto &t : threads)
			t.join();
	}
};

TEST(Event, AutoResetReleasesExactlyOneWaiterPerSignal)
{
	os_event *event = nullptr;
	ASSERT_EQ(os_event_init(&event, OS_EVENT_TYPE_AUTO), 0);
	waiters w;
	w.start(event, 2);
	// Gives both threads time to block, so that a single signal has two candidates.
	Sleep(50);

	os_event_signal(event);
	ASSERT_TRUE(wait_until([&] { return w.released == 1; }));
	// A wrongly released second waiter gets 100 ms to show up before the count is read again.
	Sleep(100);
	EXPECT_EQ(w.released, 1);
	EXPECT_EQ(os_event_try(event), 11);

	os_event_signal(event);
	w.join();
	EXPECT_EQ(w.released, 2);
	os_event_destroy(event);
}

TEST(Event, ManualResetReleasesEveryWaiterUntilReset)
{
	os_event *event = nullptr;
	ASSERT_EQ(os_event_init(&event, OS_EVENT_TYPE_MANUAL), 0);
	waiters w;
	w.start(event, 2);
	Sleep(50);

	os_event_signal(event);
	ASSERT_TRUE(wait_until([&] { return w.released == 2; }));
	w.join();
	EXPECT_EQ(os_event_wait(event), 0);
	os_event_reset(event);
	EXPECT_EQ(os_event_timedwait(event, 0), 138);
	os_event_destroy(event);
}

TEST(Semaphore, CountsPostsAndRefusesNull)
{
	EXPECT_EQ(os_sem_init(nullptr, 0), -1);
	EXPECT_EQ(os_sem_post(nullptr), -1);
	EXPECT_EQ(os_sem_wait(nullptr), -1);
	os_sem_destroy(nullptr);

	os_sem *sem = nullptr;
	ASSERT_EQ(os_sem_init(&sem, 2), 0);
	EXPECT_EQ(os_sem_wait(sem), 0);
	EXPECT_EQ(os_sem_wait(sem), 0);

	std::atomic<bool> taken{false};
	// The initial count of 2 is used up, so this third wait blocks until the post.
	std::thread waiter([&] {
		if (os_sem_wait(sem) == 0)
			taken = true;
	});
	Sleep(50);
	EXPECT_FALSE(taken);
	EXPECT_EQ(os_sem_post(sem), 0);
	waiter.join();
	EXPECT_TRUE(taken);
	os_sem_destroy(sem);
}

TEST(ThreadName, SetsTheThreadDescription)
{
	os_set_thread_name(nullptr);

	typedef HRESULT(WINAPI * get_description_t)(HANDLE, PWSTR *);
	HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
	get_description_t get_description =
		(get_description_t)(void *)GetProcAddress(kernel32, "GetThreadDescription");

	std::wstring seen;
	std::thread named([&] {
		// "音频 thread" in UTF-8: the description must arrive as UTF-16, not bytes.
		os_set_thread_name("\xe9\x9f\xb3\xe9\xa2\x91 thread");
		PWSTR description = nullptr;
		if (get_description && SUCCEEDED(get_description(GetCurrentThread(), &description))) {
			seen = description;
			LocalFree(description);
		}
	});
	named.join();
	if (!get_description)
		GTEST_SKIP() << "GetThreadDescription is not available";
	EXPECT_EQ(seen, std::wstring(L"\u97f3\u9891 thread"));
}

TEST(InhibitSleep, ReportsOnlyStateChanges)
{
	const long before = bnum_allocs();
	EXPECT_FALSE(os_inhibit_sleep_set_active(nullptr, true));
	os_inhibit_sleep_destroy(nullptr);

	os_inhibit_t *info = os_inhibit_sleep_create();
	ASSERT_NE(info, nullptr);
	// A new object is inactive, so switching it off changes nothing and returns false.
	EXPECT_FALSE(os_inhibit_sleep_set_active(info, false));
	EXPECT_TRUE(os_inhibit_sleep_set_active(info, true));
	EXPECT_FALSE(os_inhibit_sleep_set_active(info, true));
	EXPECT_TRUE(os_inhibit_sleep_set_active(info, false));
	EXPECT_TRUE(os_inhibit_sleep_set_active(info, true));
	// Destroyed while still active; the allocation count must return to its starting value even
	// so.
	os_inhibit_sleep_destroy(info);
	EXPECT_EQ(bnum_allocs(), before);

	EXPECT_FALSE(os_request_high_performance());
	os_end_high_performance();
}

} // namespace
