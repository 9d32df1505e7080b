// The real sorvel.exe in window mode with its live pipeline running: the page's "logout" is
// refused with 40004 while the pipeline runs, and goes through once it is stopped. The
// prefix gets what a full start needs for the test's duration, as an install would give
// it: the test camera as the camera, the virtual camera's module and its class key in the
// 32-bit registry view.
#include "ui-program-support.h"

#include "filter-class-key.h"
#include "test-camera-harness.h"

namespace {

using namespace ui_program;

// The test camera and the virtual camera's module registered with regsvr32; what this
// added is taken out again at the end, so other programs' tests find no camera.
class PipelineDevices {
public:
	PipelineDevices()
	{
		camera_ = testcam::register_camera(true);
		if (!vcam_test::FilterClassKey::present(KEY_WOW64_64KEY))
			vcam_ = testcam::register_vcam(true);
		ready_ = camera_ && vcam_test::FilterClassKey::present(KEY_WOW64_64KEY);
	}
	~PipelineDevices()
	{
		if (vcam_)
			testcam::register_vcam(false);
		if (camera_)
			testcam::register_camera(false);
	}
	bool ready() const { return ready_; }

private:
	bool camera_ = false, vcam_ = false, ready_ = false;
	// Made before the program starts, removed after the registrations.
	vcam_test::FilterClassKey key32_{KEY_WOW64_32KEY};
};

class UiProgramPipeline : public UiProgramPage {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(devices_.ready());
		UiProgramPage::SetUp();
	}
	// Outlives the program, which the fixture's TearDown ends with its pipeline.
	PipelineDevices devices_;
};

TEST_F(UiProgramPipeline, LogoutIsRefusedWhileThePipelineRunsThenGoesThrough)
{
	FakeService &service = service_;
	answer_login(service);
	service.on("POST", "/api/v1/auth/logout", [](const FakeRequest &) { return FakeReply{200, envelope(0, "ok")}; });
	set_api_base_url(service.base_url());
	ASSERT_NO_FATAL_FAILURE(start());

	peer_.send_page(R"({"cmd":"login","phone":"13800000000","code":"123456"})");
	const std::string login = peer_.next_post("loginResult");
	ASSERT_NE(login.find("\"loggedIn\":true"), std::string::npos) << login << "\n" << program_->log();

	// The start runs on the window's thread: its reply comes once the pipeline runs.
	peer_.send_page(R"({"cmd":"startPipeline"})");
	const std::string started = peer_.next_post("pipelineStarted", 180000);
	ASSERT_NE(started.find("\"ok\":true"), std::string::npos) << started << "\n" << program_->log();
	peer_.send_page(R"({"cmd":"getStatus"})");
	const std::string state = peer_.next({"post {", "\"type\":\"state\"", "\"pipeline\":true"});
	ASSERT_FALSE(state.empty()) << program_->log();

	peer_.send_page(R"({"cmd":"logout"})");
	const std::string refused = peer_.next_post("logoutResult");
	EXPECT_EQ(member(refused, "code"), 40004) << refused;
	EXPECT_NE(refused.find("\"ok\":false"), std::string::npos) << refused;
	EXPECT_NE(refused.find("\"loggedIn\":true"), std::string::npos) << refused;
	EXPECT_EQ(service.count("POST", "/api/v1/auth/logout"), 0u);

	peer_.send_page(R"({"cmd":"stopPipeline"})");
	ASSERT_FALSE(peer_.next_post("pipelineStopped").empty()) << program_->log();
	peer_.send_page(R"({"cmd":"logout"})");
	const std::string logout = peer_.next_post("logoutResult");
	EXPECT_NE(logout.find("\"ok\":true"), std::string::npos) << logout;
	EXPECT_NE(logout.find("\"loggedIn\":false"), std::string::npos) << logout;
	EXPECT_EQ(service.count("POST", "/api/v1/auth/logout"), 1u);
}

} // namespace
