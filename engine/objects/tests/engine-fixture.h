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

// Whether any line, of any level, contains part.
inline bool logged(const LogCapture &log, const std::string &part)
{
	for (const auto &line : log.lines)
		if (line.second.find(part) != std::string::npos)
			return true;
	return false;
}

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
