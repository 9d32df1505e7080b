#pragma once
// C++ helpers for the POSIX mutexes the engine uses: a scope guard that unlocks on every
// path out of a scope, and recursive-mutex creation.

#ifndef __cplusplus
#error "mutex-guard.h is for C++ translation units"
#endif

#include <pthread.h>

// Holds a mutex for a scope; a null mutex is allowed and holds nothing.
class mutex_guard {
public:
	explicit mutex_guard(pthread_mutex_t *mutex) : mutex_(mutex)
	{
		if (mutex_)
			pthread_mutex_lock(mutex_);
	}
	~mutex_guard()
	{
		if (mutex_)
			pthread_mutex_unlock(mutex_);
	}
	mutex_guard(const mutex_guard &) = delete;
	mutex_guard &operator=(const mutex_guard &) = delete;

private:
	pthread_mutex_t *mutex_;
};

// Creates a mutex that the owning thread may lock again; false when the system refuses.
inline bool init_recursive_mutex(pthread_mutex_t *mutex)
{
	pthread_mutexattr_t attr;
	if (pthread_mutexattr_init(&attr) != 0)
		return false;
	const bool ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
			pthread_mutex_init(mutex, &attr) == 0;
	pthread_mutexattr_destroy(&attr);
	return ok;
}
