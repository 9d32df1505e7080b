// Services: lifetime tied to the output that uses them, activation, and the queries.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/tests/output-test-types.h"
#include "objects/tests/engine-fixture.h"

namespace {

// Tallies of the service callbacks, shared by both service types, so a test that uses both sees
// their sum.
struct service_counts {
	int creates = 0, destroys = 0, activates = 0, deactivates = 0;
};
// Global because the callbacks are lambdas without captures. SetUp resets it, so each test counts
// from zero.
service_counts counts;

void register_service_type(bool with_limits)
{
	struct kiv_service_info info = {};
	info.id = with_limits ? "limited_service" : "test_service";
	info.get_name = [](void *) { return "Test service"; };
	info.create = [](kiv_data_t *, kiv_service_t *) -> void * {
		counts.creates++;
		// Gives the engine a non-null data pointer with static lifetime, so destroy has nothing to
		// free.
		return &counts;
	};
	info.destroy = [](void *) { counts.destroys++; };
	info.activate = [](void *, kiv_data_t *) { counts.activates++; };
	info.deactivate = [](void *) { counts.deactivates++; };
	info.get_protocol = [](void *) { return "TESTP"; };
	// The plain type leaves both callbacks null, which lets the tests see what the engine answers
	// in their place.
	if (with_limits) {
		info.get_max_fps = [](void *, int *fps) { *fps = 60; };
		info.get_max_bitrate = [](void *, int *video, int *audio) {
			*video = 6000;
			*audio = 160;
		};
	}
	kiv_register_service_s(&info, sizeof(info));
}

// A raw service output that begins capture in start and ends it in stop.
void register_service_output(output_test::camera_log *log)
{
	struct kiv_output_info info = {};
	info.id = "service_output";
	info.flags = KIV_OUTPUT_SERVICE;
	info.get_name = [](void *) { return "Service output"; };
	info.create = [](kiv_data_t *, kiv_output_t *output) -> void * {
		auto *log = (output_test::camera_log *)kiv_output_get_type_data(output);
		signal_handler_connect_global(kiv_output_get_signal_handler(output), output_test::camera_log::on_signal,
					      log);
		return output;
	};
	info.destroy = [](void *) {};
	info.start = [](void *data) { return kiv_output_begin_data_capture((kiv_output_t *)data, 0); };
	// Ends the capture inside stop, so unlike the camera this output needs no further frame to
	// deactivate.
	info.stop = [](void *data, uint64_t) { kiv_output_end_data_capture((kiv_output_t *)data); };
	// Two protocols in one string, separated by a semicolon; the lookup by protocol has to match
	// one whole item.
	info.protocols = "TESTP;RTMP";
	info.type_data = log;
	kiv_register_output(&info);
}

class ServiceTest : public EngineTest {
protected:
	void SetUp() override
	{
		EngineTest::SetUp();
		counts = {};
		register_service_type(false);
		register_service_type(true);
		register_service_output(&camera);
	}
	output_test::camera_log camera;
};

TEST_F(ServiceTest, UnknownIdGivesNullAndOneLine)
{
	// An unknown service gives no object at all, whereas an unknown output type still gives an
	// output that cannot start.
	EXPECT_EQ(kiv_service_create("nope", "x", nullptr, nullptr), nullptr);
	EXPECT_EQ(log.count(LOG_ERROR, "Service 'nope' not found"), 1);
	EXPECT_EQ(kiv_service_get_display_name("nope"), nullptr);
	EXPECT_EQ(kiv_service_defaults("nope"), nullptr);
	EXPECT_EQ(kiv_service_load_state("nope"), KIV_MODULE_MISSING);
}

// The last reference of an active service goes: it lives until its output deactivates it,
// and the output's link is cleared then.
TEST_F(ServiceTest, ActiveServiceOutlivesItsLastReferenceUntilDeactivated)
{
	kiv_service_t *service = kiv_service_create("test_service", "svc", nullptr, nullptr);
	kiv_output_t *output = kiv_output_create("service_output", "out", nullptr, nullptr);
	kiv_output_set_service(output, service);
	EXPECT_EQ(kiv_output_get_service(output), service);

	ASSERT_TRUE(kiv_output_start(output));
	EXPECT_EQ(counts.activates, 1);
	// This is the test's only reference. The service is active, so its destruction is put off
	// until the output deactivates it.
	kiv_service_release(service);
	EXPECT_EQ(counts.destroys, 0);
	EXPECT_EQ(kiv_get_service_by_name("svc"), nullptr) << "no longer listed";

	kiv_output_stop(output);
	// The counters are read right after "deactivate", so the service must have been deactivated
	// and destroyed by the time that signal arrives.
	ASSERT_TRUE(camera.wait([&] { return camera.deactivated; }));
	EXPECT_EQ(counts.deactivates, 1);
	EXPECT_EQ(counts.destroys, 1);
	EXPECT_EQ(kiv_output_get_service(output), nullptr);
	kiv_output_release(output);
}

TEST_F(ServiceTest, DeactivateWithRemoveForgetsTheOutput)
{
	for (bool remove : {true, false}) {
		SCOPED_TRACE(remove);
		kiv_service_t *service = kiv_service_create("test_service", "svc", nullptr, nullptr);
		kiv_output_t *output = kiv_output_create("service_output", "out", nullptr, nullptr);
		kiv_output_set_service(output, service);
		// Activates the service directly, with no capture running, so only the link between
		// service and output is under test.
		kiv_service_activate(service);
		kiv_service_deactivate(service, remove);
		// Cleared so that the count below covers the next activation alone.
		log.clear();
		kiv_service_activate(service);
		EXPECT_EQ(log.count(LOG_WARNING, "kiv_service_activate: service 'svc' is not assigned to an output"),
			  remove ? 1 : 0);
		// With remove the link is gone from both sides: the service warns that it has no output,
		// and the output returns no service.
		EXPECT_EQ(kiv_output_get_service(output), remove ? nullptr : service);
		// Balances the second activation; a service still active would outlive the release below.
		kiv_service_deactivate(service, false);
		// The service goes first: the output must not keep a link to it.
		kiv_service_release(service);
		EXPECT_EQ(kiv_output_get_service(output), nullptr);
		kiv_output_release(output);
	}
}

TEST_F(ServiceTest, QueriesForwardOrGiveNeutralValues)
{
	kiv_service_t *plain = kiv_service_create("test_service", "plain", nullptr, nullptr);
	kiv_service_t *limited = kiv_service_create_private("limited_service", "limited", nullptr);
	// Starts at -1, so a 0 afterwards proves that the query wrote it.
	int video = -1, audio = -1, fps = -1;
	kiv_service_get_max_bitrate(plain, &video, &audio);
	EXPECT_EQ(video, 0);
	EXPECT_EQ(audio, 0);
	kiv_service_get_max_fps(plain, &fps);
	EXPECT_EQ(fps, 0);
	kiv_service_get_max_bitrate(limited, &video, &audio);
	kiv_service_get_max_fps(limited, &fps);
	EXPECT_EQ(video, 6000);
	EXPECT_EQ(audio, 160);
	EXPECT_EQ(fps, 60);
	EXPECT_STREQ(kiv_service_get_protocol(plain), "TESTP");
	EXPECT_EQ(kiv_service_get_connect_info(plain, 0), nullptr);
	EXPECT_TRUE(kiv_service_can_try_to_connect(plain));
	EXPECT_EQ(kiv_get_service_by_name("limited"), nullptr) << "private services are not listed by name";

	// A null result pointer is refused with a debug line, and a null service below gives a null
	// protocol.
	kiv_service_get_max_fps(plain, nullptr);
	EXPECT_EQ(log.count(LOG_DEBUG, "kiv_service_get_max_fps: Null 'fps' parameter"), 1);
	EXPECT_EQ(kiv_service_get_protocol(nullptr), nullptr);
	kiv_service_release(plain);
	kiv_service_release(limited);
	EXPECT_EQ(counts.destroys, 2);
}

TEST_F(ServiceTest, OutputTypesByProtocolMatchWholeItems)
{
	// "TEST" is the telling case: it is a prefix of "TESTP", so a plain substring search would
	// wrongly list the output.
	const struct {
		const char *protocol;
		std::vector<std::string> ids;
	} cases[] = {{"TESTP", {"service_output"}}, {"RTMP", {"service_output"}}, {"TEST", {}}, {"SRT", {}}};
	for (const auto &c : cases) {
		std::vector<std::string> ids;
		kiv_enum_output_types_with_protocol(c.protocol, &ids, [](void *param, const char *id) {
			((std::vector<std::string> *)param)->push_back(id);
			// Returning true keeps the enumeration going, so the list holds every match.
			return true;
		});
		EXPECT_EQ(ids, c.ids) << c.protocol;
	}
}

} // namespace
