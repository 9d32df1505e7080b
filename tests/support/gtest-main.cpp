// The main of every test program: standard output unbuffered, so that a test that
// crashes still leaves every line it printed before the crash in the test log. Its last
// line names the exit code: Wine kills a process that is still ending one second after its
// last thread is gone, and on a loaded machine the teardown of the graphics libraries'
// Unix side can outlast that, so the runner may see SIGKILL in place of this code and then
// counts the printed one. That line is the last thing the program does: the process ends
// right after it, without running static destructors or DLL detach code, so that nothing
// which could still abort or report a fatal error runs after the code was printed (every
// case has already shut down what it started).
#include <gtest/gtest.h>

#include <windows.h>

#include <stdio.h>

namespace {

// The frame's module and offset (to look up in the build with addr2line), or its address.
void print_frame(int index, DWORD64 pc)
{
	HMODULE module = nullptr;
	char name[MAX_PATH] = "?";
	if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
			       (LPCSTR)pc, &module) &&
	    GetModuleFileNameA(module, name, sizeof(name))) {
		const char *base = strrchr(name, '\\');
		printf("test-main:   #%d %s+0x%llx\n", index, base ? base + 1 : name,
		       (unsigned long long)(pc - (DWORD64)module));
	} else {
		printf("test-main:   #%d 0x%llx\n", index, (unsigned long long)pc);
	}
}

// A crash in a test program prints where it happened, and the frames above it, before the
// process ends: a rare crash under load is otherwise a bare "Unhandled page fault" line.
LONG WINAPI print_crash(EXCEPTION_POINTERS *info)
{
	// A fault while walking the stack must not come back here.
	static volatile LONG entered = 0;
	if (InterlockedExchange(&entered, 1))
		return EXCEPTION_CONTINUE_SEARCH;
	const EXCEPTION_RECORD *record = info->ExceptionRecord;
	printf("test-main: unhandled exception 0x%08lx at 0x%llx in thread %lu\n", record->ExceptionCode,
	       (unsigned long long)(DWORD64)record->ExceptionAddress, GetCurrentThreadId());
	CONTEXT context = *info->ContextRecord;
	for (int i = 0; i < 32 && context.Rip; i++) {
		print_frame(i, context.Rip);
		DWORD64 image_base = 0;
		RUNTIME_FUNCTION *function = RtlLookupFunctionEntry(context.Rip, &image_base, nullptr);
		if (!function) {
			// A leaf function: its return address is on top of the stack.
			context.Rip = *(DWORD64 *)context.Rsp;
			context.Rsp += 8;
			continue;
		}
		void *handler_data = nullptr;
		DWORD64 establisher = 0;
		RtlVirtualUnwind(UNW_FLAG_NHANDLER, image_base, context.Rip, function, &context, &handler_data,
				 &establisher, nullptr);
	}
	return EXCEPTION_CONTINUE_SEARCH;
}

} // namespace

int main(int argc, char **argv)
{
	setvbuf(stdout, nullptr, _IONBF, 0);
	SetUnhandledExceptionFilter(print_crash);
	testing::InitGoogleTest(&argc, argv);
	const int result = RUN_ALL_TESTS();
	printf("test-main: exit code %d\n", result);
	TerminateProcess(GetCurrentProcess(), (UINT)result);
	return result;
}
