// The engine host with the real engine and its plug-ins: one start per process however
// many callers race, the status fields it fills, and the shutdown that stops the pipeline
// first.
#include "test-support.h"

#include <thread>

#include "app-core-test.h"
#include "app-paths.h"
#include "controller-status.h"
#include "engine-host.h"
#include "sessions.h"
#include "foundation/os-file.h"
#include "objects/kiv.h"

using test_support::LogCapture;

TEST(EngineHost, ConcurrentStartsStartOnceAndFillTheStatus)
{
	const std::string module_config = config_root() + "/plugin_config";
	remove_test_tree(module_config);
	ASSERT_FALSE(os_file_exists(module_config.c_str()));

	// A live mirror left by a crash is recovered at start and marks the status.
	os_mkdirs(sessions_dir().c_str());
	test_support::write_file_bytes(live_mirror_path("20260101-120000"),
				       "{\"id\":\"20260101-120000\",\"startedAt\":\"2026-01-01 12:00:00\",\"hits\":[]}");

	LogCapture log;
	bool results[2] = {false, false};
	std::thread first([&] { results[0] = engine_start(); });
	std::thread second([&] { results[1] = engine_start(); });
	first.join();
	second.join();

	EXPECT_TRUE(results[0]);
	EXPECT_TRUE(results[1]);
	int ready_lines = 0;
	for (const auto &line : log.snapshot())
		if (line.first == LOG_INFO && line.second.rfind("[ctrl] engine ready: libkiv ", 0) == 0)
			ready_lines++;
	EXPECT_EQ(ready_lines, 1);
	EXPECT_TRUE(os_file_exists(module_config.c_str()));
	EXPECT_TRUE(engine_started());

	const ControllerStatus status = status_snapshot();
	EXPECT_TRUE(status.engine_ready);
	EXPECT_TRUE(status.crashed_sessions);
	// The test prefix has no virtual camera registered: the hint is logged and kept.
	EXPECT_FALSE(status.vcam_warning.empty());
	EXPECT_EQ(log.count(LOG_WARNING, "[ctrl] " + status.vcam_warning), 1);

	log.clear();
	engine_shutdown();
	EXPECT_EQ(log.count(LOG_INFO, "[ctrl] pipeline stopped (engine kept)"), 1);
	EXPECT_FALSE(engine_started());
	EXPECT_FALSE(status_snapshot().engine_ready);
	EXPECT_FALSE(kiv_initialized());
	remove_test_tree(sessions_dir());
}
