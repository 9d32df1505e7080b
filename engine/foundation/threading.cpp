#include "threading.h"

#include <pthread.h>
#include <windows.h>

#include "bmem.h"
#include "os-text.h"

struct os_inhibit_info {
	bool active;
};

namespace {

HANDLE event_handle(os_event *event)
{
	return (HANDLE)event;
}

HANDLE sem_handle(os_sem *sem)
{
	return (HANDLE)sem;
}

} // namespace

int os_event_init(os_event **event, enum os_event_type type)
{
	if (!event)
		return -1;

	HANDLE handle = CreateEventW(nullptr, type == OS_EVENT_TYPE_MANUAL, FALSE, nullptr);
	if (!handle)
		return -1;

	*event = (os_event *)handle;
	return 0;
}

void os_event_destroy(os_event *event)
{
	if (event)
		CloseHandle(event_handle(event));
}

int os_event_signal(os_event *event)
{
	if (!event)
		return OS_EINVAL;
	return SetEvent(event_handle(event)) ? 0 : OS_EINVAL;
}

void os_event_reset(os_event *event)
{
	if (event)
		ResetEvent(event_handle(event));
}

int os_event_wait(os_event *event)
{
	if (!event)
		return OS_EINVAL;
	return WaitForSingleObject(event_handle(event), INFINITE) == WAIT_OBJECT_0 ? 0 : OS_EINVAL;
}

int os_event_timedwait(os_event *event, unsigned long milliseconds)
{
	if (!event)
		return OS_EINVAL;

	switch (WaitForSingleObject(event_handle(event), (DWORD)milliseconds)) {
	case WAIT_OBJECT_0:
		return 0;
	case WAIT_TIMEOUT:
		return OS_ETIMEDOUT;
	default:
		return OS_EINVAL;
	}
}

int os_event_try(os_event *event)
{
	if (!event)
		return OS_EINVAL;

	switch (WaitForSingleObject(event_handle(event), 0)) {
	case WAIT_OBJECT_0:
		return 0;
	case WAIT_TIMEOUT:
		return OS_EAGAIN;
	default:
		return OS_EINVAL;
	}
}

int os_sem_init(os_sem **sem, int value)
{
	if (!sem)
		return -1;

	HANDLE handle = CreateSemaphoreW(nullptr, (LONG)value, 0x7FFFFFFF, nullptr);
	if (!handle)
		return -1;

	*sem = (os_sem *)handle;
	return 0;
}

void os_sem_destroy(os_sem *sem)
{
	if (sem)
		CloseHandle(sem_handle(sem));
}

int os_sem_post(os_sem *sem)
{
	if (!sem)
		return -1;
	return ReleaseSemaphore(sem_handle(sem), 1, nullptr) ? 0 : -1;
}

int os_sem_wait(os_sem *sem)
{
	if (!sem)
		return -1;
	return WaitForSingleObject(sem_handle(sem), INFINITE) == WAIT_OBJECT_0 ? 0 : -1;
}

namespace {

// The exception debuggers (Visual Studio, WinDbg) read a thread's name from.
constexpr DWORD thread_name_exception = 0x406D1388;

#pragma pack(push, 8)
struct thread_name_info {
	DWORD type; // always 0x1000
	LPCSTR name;
	DWORD thread_id;
	DWORD flags;
};
#pragma pack(pop)

// Without a debugger nothing else handles the naming exception, so a handler of our own
// must swallow it; mingw has no __try/__except, hence a vectored handler.
LONG CALLBACK swallow_thread_name_exception(EXCEPTION_POINTERS *info)
{
	if (info->ExceptionRecord->ExceptionCode == thread_name_exception)
		return EXCEPTION_CONTINUE_EXECUTION;
	return EXCEPTION_CONTINUE_SEARCH;
}

pthread_once_t name_handler_once = PTHREAD_ONCE_INIT;

void install_name_handler()
{
	AddVectoredExceptionHandler(0, swallow_thread_name_exception);
}

void set_thread_description(const char *name)
{
	typedef HRESULT(WINAPI * set_thread_description_t)(HANDLE, PCWSTR);

	HMODULE kernelbase = LoadLibraryW(L"KernelBase.dll");
	if (!kernelbase)
		return;

	set_thread_description_t set_description =
		(set_thread_description_t)(void *)GetProcAddress(kernelbase, "SetThreadDescription");
	if (set_description) {
		wchar_t *wname = nullptr;
		os_utf8_to_wcs_ptr(name, 0, &wname);
		if (wname)
			set_description(GetCurrentThread(), wname);
		bfree(wname);
	}

	FreeLibrary(kernelbase);
}

} // namespace

void os_set_thread_name(const char *name)
{
	if (!name)
		return;

	pthread_once(&name_handler_once, install_name_handler);

	thread_name_info info;
	info.type = 0x1000;
	info.name = name;
	info.thread_id = GetCurrentThreadId();
	info.flags = 0;
	RaiseException(thread_name_exception, 0, sizeof(info) / sizeof(ULONG_PTR), (const ULONG_PTR *)&info);

	set_thread_description(name);
}

os_inhibit_t *os_inhibit_sleep_create(void)
{
	return (os_inhibit_t *)bzalloc(sizeof(os_inhibit_t));
}

bool os_inhibit_sleep_set_active(os_inhibit_t *info, bool active)
{
	if (!info || info->active == active)
		return false;

	if (active)
		SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED | ES_AWAYMODE_REQUIRED);
	else
		SetThreadExecutionState(ES_CONTINUOUS);

	info->active = active;
	return true;
}

void os_inhibit_sleep_destroy(os_inhibit_t *info)
{
	if (!info)
		return;
	os_inhibit_sleep_set_active(info, false);
	bfree(info);
}

bool os_request_high_performance(void)
{
	return false;
}

void os_end_high_performance(void)
{
}
