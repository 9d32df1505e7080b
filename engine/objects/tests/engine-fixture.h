#pragma once
// Shared by the engine tests: a fixture that starts the engine with a log capture
// installed, and shuts it down again.

#include <gtest/gtest.h>

#include <string>

#include "test-support.h"

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "objects/kiv.h"

using test_support::LogCapture;

class EngineTest : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_TRUE(kiv_startup("en-US", nullptr, nullptr)); }
	void TearDown() override
	{
		if (kiv_initialized())
			kiv_shutdown();
	}
	LogCapture log;
};

// Every engine block a test takes is given back by its end.
class LeakCheckedTest : public ::testing::Test {
protected:
	void SetUp() override { allocs_before = bnum_allocs(); }
	void TearDown() override { EXPECT_EQ(bnum_allocs(), allocs_before) << "leaked engine blocks"; }
	long allocs_before = 0;
};

// The engine running, and every engine block given back by the end, the engine's own
// included.
class LeakCheckedEngineTest : public EngineTest {
protected:
	void SetUp() override
	{
		allocs_before = bnum_allocs();
		EngineTest::SetUp();
	}
	void TearDown() override
	{
		EngineTest::TearDown();
		EXPECT_EQ(bnum_allocs(), allocs_before) << "leaked engine blocks";
	}
	long allocs_before = 0;
};
