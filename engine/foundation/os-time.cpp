/*
 * Turns the performance counter into nanoseconds and builds the sleeps and the wall-clock
 * conversion on it. os_sleepto_ns compares raw ticks and finishes by spinning, while
 * os_sleepto_ns_fast compares nanoseconds and only sleeps. The wall and monotonic references are
 * taken once, by the first os_nstime_to_timespec call given storage, so later changes to the
 * system clock do not show in its results.
 */
#include "os-time.h"
#include "os-module.h"

#include <atomic>
#include <pthread.h>
#include <windows.h>

namespace {

constexpr uint64_t ns_per_sec = 1000000000ULL;

// Read lazily; racing first callers store the same value.
std::atomic<uint64_t> clock_freq{0};

uint64_t get_clockfreq()
{
	uint64_t freq = clock_freq.load(std::memory_order_relaxed);
	if (!freq) {
		LARGE_INTEGER value;
		QueryPerformanceFrequency(&value);
		freq = (uint64_t)value.QuadPart;
		clock_freq.store(freq, std::memory_order_relaxed);
	}
	return freq;
}

uint64_t read_counter()
{
	LARGE_INTEGER counter;
	QueryPerformanceCounter(&counter);
	return (uint64_t)counter.QuadPart;
}

// Wall time and monotonic time taken together once, for os_nstime_to_timespec.
pthread_once_t timespec_once = PTHREAD_ONCE_INIT;
// Stays false when the system clock reads earlier than 1970, and every conversion then returns
// null.
bool have_wall_clock = false;
struct timespec wall_reference;
uint64_t mono_reference;

void init_time_reference()
{
	// 100 ns intervals since 1601-01-01 UTC.
	constexpr uint64_t unix_epoch_in_filetime = 116444736000000000ULL;

	FILETIME ft;
	GetSystemTimePreciseAsFileTime(&ft);
	// Read straight after the wall time, since any gap between the two becomes a constant error in
	// each conversion.
	mono_reference = os_gettime_ns();

	const uint64_t intervals = ((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
	if (intervals < unix_epoch_in_filetime)
		return;

	const uint64_t since_epoch = intervals - unix_epoch_in_filetime;
	wall_reference.tv_sec = (time_t)(since_epoch / 10000000ULL);
	wall_reference.tv_nsec = (long)((since_epoch % 10000000ULL) * 100);
	have_wall_clock = true;
}

} // namespace

uint64_t os_gettime_ns(void)
{
	// The product needs 128 bits: at 10 MHz it would pass 64 bits after about half an hour of
	// counting.
	const unsigned __int128 counter = read_counter();
	return (uint64_t)(counter * ns_per_sec / get_clockfreq());
}

void os_sleep_ms(uint32_t duration)
{
	// Since Windows 8 a Sleep with the 1 ms timer period lasts one period longer than asked.
	if (duration && get_win_ver_int() >= 0x602)
		duration--;
	Sleep(duration);
}

bool os_sleepto_ns(uint64_t time_target)
{
	const uint64_t freq = get_clockfreq();
	// Rounded up: returning on a tick that converts back below the target would end early.
	const uint64_t tick_target =
		(uint64_t)(((unsigned __int128)time_target * freq + (ns_per_sec - 1)) / ns_per_sec);

	uint64_t now = read_counter();
	if (now >= tick_target)
		return false;

	// Rounded down, with one more millisecond held back for the spin: 5.4 ms left means Sleep(4)
	// and about 1.4 ms of spinning.
	const DWORD milliseconds = (DWORD)((double)(tick_target - now) * 1000.0 / (double)freq);
	if (milliseconds > 1)
		Sleep(milliseconds - 1);

	for (;;) {
		now = read_counter();
		if (now >= tick_target)
			return true;
		YieldProcessor();
	}
}

bool os_sleepto_ns_fast(uint64_t time_target)
{
	uint64_t now = os_gettime_ns();
	if (time_target < now)
		return false;

	do {
		uint64_t milliseconds = (time_target - now) / 1000000;
		// Sleep(0) could return at once and turn the loop into a spin.
		if (!milliseconds)
			milliseconds = 1;
		Sleep((DWORD)milliseconds);
		now = os_gettime_ns();
	} while (time_target > now);

	return true;
}

struct timespec *os_nstime_to_timespec(uint64_t timestamp, struct timespec *storage)
{
	if (!storage)
		return nullptr;

	pthread_once(&timespec_once, init_time_reference);
	if (!have_wall_clock)
		return nullptr;

	*storage = wall_reference;

	// The unsigned difference wraps, and the cast turns times before the reference into negative
	// offsets.
	const int64_t diff = (int64_t)(timestamp - mono_reference);
	if (diff >= 0) {
		storage->tv_sec += (time_t)(diff / (int64_t)ns_per_sec);
		storage->tv_nsec += (long)(diff % (int64_t)ns_per_sec);
	} else {
		const uint64_t earlier = (uint64_t)0 - (uint64_t)diff;
		const long nsec = (long)(earlier % ns_per_sec);
		// Borrows a second so that tv_nsec stays non-negative: 0.2 s less 0.5 s gives 0.7 s in the
		// second before.
		if (nsec > storage->tv_nsec) {
			storage->tv_sec -= 1;
			storage->tv_nsec += (long)ns_per_sec;
		}
		storage->tv_nsec -= nsec;
		storage->tv_sec -= (time_t)(earlier / ns_per_sec);
	}

	// Both parts are below 1e9, so a single carry is enough.
	if (storage->tv_nsec >= (long)ns_per_sec) {
		storage->tv_nsec -= (long)ns_per_sec;
		storage->tv_sec += 1;
	}
	return storage;
}
