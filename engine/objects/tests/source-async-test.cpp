// Frames that an asynchronous source's own thread outputs while another thread hides the
// source's video: the hide waits for a frame being copied into the source, so that once it
// has returned the engine writes nothing more into the source's frames.

#include <windows.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "engine-fixture.h"
#include "objects/kiv-source-frame.h"
#include "test-source-type.h"

namespace {

const char *type_name(void *)
{
	return "Async test";
}

void *plain_create(kiv_data_t *, kiv_source_t *)
{
	static int data;
	return &data;
}

void plain_destroy(void *) {}

void register_async_type()
{
	struct kiv_source_info info = test_source_type("async_copy_test", KIV_SOURCE_TYPE_INPUT, KIV_SOURCE_ASYNC_VIDEO,
			type_name, plain_create, plain_destroy);
	kiv_register_source(&info);
}

// Pixels behind a guard page: the first read of them stops the reading thread in a vectored
// handler, which reports it and holds the thread until the test lets it go on.
class TripwirePixels {
public:
	static constexpr uint32_t width = 64, height = 64, linesize = width * 4;

	TripwirePixels()
	{
		size_ = (size_t)linesize * height;
		pixels_ = (uint8_t *)VirtualAlloc(nullptr, size_, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
		reached_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
		go_on_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
		memset(pixels_, 0x80, size_);
		DWORD old = 0;
		VirtualProtect(pixels_, size_, PAGE_READWRITE | PAGE_GUARD, &old);
		current_ = this;
		handler_ = AddVectoredExceptionHandler(1, on_exception);
	}
	~TripwirePixels()
	{
		SetEvent(go_on_);
		RemoveVectoredExceptionHandler(handler_);
		current_ = nullptr;
		VirtualFree(pixels_, 0, MEM_RELEASE);
		CloseHandle(reached_);
		CloseHandle(go_on_);
	}

	uint8_t *pixels() const { return pixels_; }
	bool wait_reached() const { return WaitForSingleObject(reached_, 30000) == WAIT_OBJECT_0; }
	void go_on() const { SetEvent(go_on_); }

private:
	static LONG CALLBACK on_exception(EXCEPTION_POINTERS *info)
	{
		TripwirePixels *self = current_;
		const EXCEPTION_RECORD *record = info->ExceptionRecord;
		if (!self || record->ExceptionCode != STATUS_GUARD_PAGE_VIOLATION || record->NumberParameters < 2)
			return EXCEPTION_CONTINUE_SEARCH;
		const uint8_t *at = (const uint8_t *)record->ExceptionInformation[1];
		if (at < self->pixels_ || at >= self->pixels_ + self->size_)
			return EXCEPTION_CONTINUE_SEARCH;
		// The rest of the block stays guarded: the copy stops once, at its first page.
		DWORD old = 0;
		VirtualProtect(self->pixels_, self->size_, PAGE_READWRITE, &old);
		SetEvent(self->reached_);
		WaitForSingleObject(self->go_on_, 30000);
		return EXCEPTION_CONTINUE_EXECUTION;
	}

	static TripwirePixels *current_;
	uint8_t *pixels_ = nullptr;
	size_t size_ = 0;
	HANDLE reached_ = nullptr, go_on_ = nullptr;
	void *handler_ = nullptr;
};

TripwirePixels *TripwirePixels::current_ = nullptr;

using AsyncFrames = LeakCheckedEngineTest;

TEST_F(AsyncFrames, HideWaitsForTheFrameBeingCopied)
{
	register_async_type();
	kiv_source_t *source = kiv_source_create("async_copy_test", "camera", nullptr, nullptr);
	ASSERT_NE(source, nullptr);
	{
		TripwirePixels tripwire;
		struct kiv_source_frame frame = {};
		frame.data[0] = tripwire.pixels();
		frame.linesize[0] = TripwirePixels::linesize;
		frame.width = TripwirePixels::width;
		frame.height = TripwirePixels::height;
		frame.format = VIDEO_FORMAT_BGRA;
		frame.timestamp = 1000000;
		std::thread camera([&] { kiv_source_output_video(source, &frame); });
		ASSERT_TRUE(tripwire.wait_reached()) << "the frame's pixels were never read";

		std::future<void> hidden =
			std::async(std::launch::async, [&] { kiv_source_output_video(source, nullptr); });
		// A bounded look for something that must not happen: with the copy held, the hide
		// cannot be done however long it is given.
		EXPECT_EQ(std::future_status::timeout, hidden.wait_for(std::chrono::milliseconds(300)))
			<< "the hide returned while a frame was being copied into the source";
		tripwire.go_on();
		camera.join();
		ASSERT_EQ(std::future_status::ready, hidden.wait_for(std::chrono::seconds(30)));
	}
	kiv_source_release(source);
}

} // namespace
