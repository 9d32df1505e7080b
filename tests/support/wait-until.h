#pragma once
// Waiting, within a bound, for a state that another thread changes after the signal or log
// line a test has seen (so reading it at once would race).

#include <windows.h>

namespace test_support {

// Polls condition until it holds, within timeout_ms; false when it never did.
template <typename Condition>
inline bool wait_until(Condition condition, DWORD timeout_ms = 20000)
{
	const ULONGLONG end = GetTickCount64() + timeout_ms;
	while (!condition()) {
		if (GetTickCount64() > end)
			return false;
		Sleep(5);
	}
	return true;
}

} // namespace test_support
