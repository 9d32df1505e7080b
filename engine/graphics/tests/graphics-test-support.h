#pragma once
// A graphics object on the recording test back end, entered on the test's thread, with the
// checks every graphics test ends with: nothing leaked, no back-end call outside the context.

#include "test-support.h"

#include <string>
#include <thread>

#include "foundation/bmem.h"
#include "graphics/graphics-internal.h"
#include "kiv-test-backend.h"

class GraphicsTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(backend.loaded()) << "libkiv-test did not load";
		allocs_before = bnum_allocs();
		objects_before = backend.kiv_test_live_objects();
		configure();
		ASSERT_EQ(gs_create(&graphics, "libkiv-test", 0), GS_RESULT_OK);
		gs_enter_context(graphics);
		backend.kiv_test_clear_calls();
	}

	void TearDown() override
	{
		if (graphics) {
			while (gs_get_context())
				gs_leave_context();
			gs_destroy(graphics);
		}
		EXPECT_EQ(backend.kiv_test_calls_outside_context(), 0u);
		EXPECT_EQ(backend.kiv_test_live_objects(), objects_before);
		EXPECT_EQ(bnum_allocs(), allocs_before);
	}

	// Switches to set before the graphics object is created.
	virtual void configure() {}

	KivTestBackend backend;
	gs_graphics_t *graphics = nullptr;
	long allocs_before = 0;
	size_t objects_before = 0;
};

// A swap chain of the given size, loaded, so size-dependent calls have something to read.
inline gs_swapchain_t *load_swapchain(uint32_t cx, uint32_t cy)
{
	struct gs_swap_chain_desc desc = {};
	desc.cx = cx;
	desc.cy = cy;
	desc.format = GS_FMT_BGRA;
	gs_swapchain_t *swapchain = gs_swapchain_create(&desc);
	gs_load_swapchain(swapchain);
	return swapchain;
}

inline std::string context_line(const std::string &call)
{
	return call + ": called while not in a graphics context";
}

inline std::string null_line(const std::string &call, const std::string &param)
{
	return call + ": Null '" + param + "' parameter";
}

// Whether another thread could take the object's context now (tested without waiting).
inline bool context_free_for_other_threads(gs_graphics_t *graphics)
{
	bool free = false;
	std::thread other([&] {
		free = pthread_mutex_trylock(&graphics->mutex) == 0;
		if (free)
			pthread_mutex_unlock(&graphics->mutex);
	});
	other.join();
	return free;
}

