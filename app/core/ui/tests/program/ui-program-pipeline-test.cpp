// The real sorvel.exe in window mode with its live pipeline running: the page's "logout" is
// refused with 40004 while the pipeline runs, and goes through once it is stopped; the
// recogniser's hits reach the page as "hit" pushes, and only the "mute" ones are counted;
// "vcamRepair" runs one repair at a time.
// The prefix gets what a full start needs for the test's duration, as an install would give
// it: the test camera as the camera, the virtual camera's module and its class key in the
// 32-bit registry view.
#include "ui-program-support.h"

#include <mmsystem.h>

#include <math.h>

#include "filter-class-key.h"
#include "synthetic-model.h"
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

// A run tree of the test's own: the build's program, engine, plug-ins and data, with the
// scripted stand-in for the speech library as the program's own copy of it and the
// stand-in's script beside it. The program loads it as it loads the real library.
class SpeechStandInTree {
public:
	explicit SpeechStandInTree(const std::vector<std::string> &script)
	    : root_(test_support::temp_path("speech-run-tree"))
	{
		const std::string built = test_support::program_folder();
		const std::string bin = root_ + "\\bin\\64bit";
		SHCreateDirectoryExW(nullptr, utf8_to_wide(bin).c_str(), nullptr);
		ready_ = true;
		const std::pair<std::string, const char *> files[] = {
			{built + "\\sorvel.exe", "sorvel.exe"},
			{built + "\\kiv.dll", "kiv.dll"},
			{built + "\\libkiv-d3d11.dll", "libkiv-d3d11.dll"},
			{built + "\\test-asr-standins\\scripted_audio\\sherpa-onnx-c-api.dll", "sherpa-onnx-c-api.dll"},
		};
		for (const auto &file : files)
			ready_ = ready_ && CopyFileW(utf8_to_wide(file.first).c_str(),
						     utf8_to_wide(bin + "\\" + file.second).c_str(), FALSE);
		for (const char *folder : {"kiv-plugins", "data"})
			ready_ = ready_ && copy_folder_tree(utf8_to_wide(built + "\\..\\..\\" + folder),
							    utf8_to_wide(root_ + "\\" + folder));
		std::string text;
		for (const std::string &line : script)
			text += line + "\n";
		test_support::write_file_bytes(bin + "\\asr-script.txt", text);
	}
	~SpeechStandInTree() { test_support::remove_tree(utf8_to_wide(root_)); }

	bool ready() const { return ready_; }
	std::string program() const { return root_ + "\\bin\\64bit\\sorvel.exe"; }

private:
	std::string root_;
	bool ready_ = false;
};

// Plays a 1 kHz tone at half scale into the sink that feeds the test microphone, and
// returns once it has been played. False when that device is missing or refuses.
bool play_tone_into_microphone(double seconds)
{
	UINT device = WAVE_MAPPER;
	for (UINT i = 0; i < waveOutGetNumDevs(); i++) {
		WAVEOUTCAPSW caps;
		if (waveOutGetDevCapsW(i, &caps, sizeof(caps)) == MMSYSERR_NOERROR &&
		    wcsncmp(caps.szPname, L"Test Microphone Feed", 20) == 0)
			device = i;
	}
	if (device == WAVE_MAPPER)
		return false;

	constexpr DWORD rate = 48000;
	constexpr double pi = 3.14159265358979323846;
	std::vector<int16_t> samples((size_t)(seconds * rate) * 2);
	for (size_t i = 0; i < samples.size() / 2; i++)
		samples[2 * i] = samples[2 * i + 1] = (int16_t)lround(16384.0 * sin(2.0 * pi * 1000.0 * (double)i / rate));
	WAVEFORMATEX format = {WAVE_FORMAT_PCM, 2, rate, rate * 4, 4, 16, 0};
	HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
	HWAVEOUT out = nullptr;
	if (waveOutOpen(&out, device, &format, (DWORD_PTR)done, 0, CALLBACK_EVENT) != MMSYSERR_NOERROR) {
		CloseHandle(done);
		return false;
	}
	WAVEHDR header = {};
	header.lpData = (LPSTR)samples.data();
	header.dwBufferLength = (DWORD)(samples.size() * sizeof(int16_t));
	bool played = waveOutPrepareHeader(out, &header, sizeof(header)) == MMSYSERR_NOERROR &&
		      waveOutWrite(out, &header, sizeof(header)) == MMSYSERR_NOERROR;
	// The event is set for every message of the device; the header says when it is done.
	const ULONGLONG end = GetTickCount64() + 60000;
	while (played && !(header.dwFlags & WHDR_DONE) && GetTickCount64() < end)
		WaitForSingleObject(done, 1000);
	played = played && (header.dwFlags & WHDR_DONE);
	waveOutReset(out);
	waveOutUnprepareHeader(out, &header, sizeof(header));
	waveOutClose(out);
	CloseHandle(done);
	return played;
}

// A text member of a one-line JSON message as it stands between its quotes.
std::string text_member(const std::string &json, const std::string &name)
{
	const std::string key = "\"" + name + "\":\"";
	const size_t at = json.find(key);
	if (at == std::string::npos)
		return "<missing>";
	const size_t begin = at + key.size();
	return json.substr(begin, json.find('"', begin) - begin);
}

double real_member(const std::string &json, const std::string &name)
{
	const std::string key = "\"" + name + "\":";
	const size_t at = json.find(key);
	return at == std::string::npos ? -1.0 : atof(json.c_str() + at + key.size());
}

class UiProgramPipeline : public UiProgramPage {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(devices_.ready());
		UiProgramPage::SetUp();
	}
	// Outlive the program, which the fixture's TearDown ends with its pipeline.
	PipelineDevices devices_;
	std::unique_ptr<SpeechStandInTree> tree_;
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

// The recogniser's hits through the running program: the stand-in says a word over the
// silent microphone, which the filter vetoes, then two long words, each at the onset of a
// tone played into the microphone, which it mutes. The page gets every hit as "hit", the
// long words cut to at most 63 bytes on a character boundary, and the state counts only
// the muted ones.
TEST_F(UiProgramPipeline, HitsReachThePageCutToSixtyThreeBytesAndVetoedOnesAreNotCounted)
{
	const std::string vetoed_word = "敏感";
	const std::string han = "天地玄黄宇宙洪荒日月盈昃辰宿列张寒来暑往秋收"; // 22 characters, 66 bytes
	const std::string other_han = "闰余成岁律吕调阳云腾致雨露结为霜金生丽水玉出";
	const struct {
		std::string word, reaches;
	} muted_words[] = {
		{han, han.substr(0, 63)},                         // 21 characters fill the 63 bytes
		{"a" + other_han, "a" + other_han.substr(0, 60)}, // the 21st would straddle the limit
	};
	std::vector<std::string> script = {"quiet\t" + vetoed_word};
	std::string words = R"({"word":")" + vetoed_word + R"("})";
	for (const auto &muted : muted_words) {
		script.push_back("loud\t" + muted.word);
		words += R"(,{"word":")" + muted.word + R"("})";
	}
	tree_ = std::make_unique<SpeechStandInTree>(script);
	ASSERT_TRUE(tree_->ready());
	// Where the filter looks for a model when its settings name none; checked like any
	// downloaded model before the library gets it.
	ASSERT_TRUE(synthetic_model::write_model(config_root() + "/plugin_config/vorn-bleep-filter/vorn-bleep-models",
						 {{"敏", 500.0}, {"感", 1500.0}}));
	ASSERT_NO_FATAL_FAILURE(start(tree_->program()));

	peer_.send_page(R"({"cmd":"saveWords","customWords":[)" + words + "]}");
	const std::string saved = peer_.next_post("wordsSaved");
	ASSERT_NE(saved.find("\"customCount\":3"), std::string::npos) << saved << "\n" << program_->log();

	peer_.send_page(R"({"cmd":"startPipeline"})");
	const std::string started = peer_.next_post("pipelineStarted", 180000);
	ASSERT_NE(started.find("\"ok\":true"), std::string::npos) << started << "\n" << program_->log();

	// Said once the recogniser has heard 1.5 s of the silent microphone, which may be while
	// the start still runs.
	std::string vetoed;
	for (const std::string &line : peer_.take_passed()) {
		if (vetoed.empty() && line.find("\"type\":\"hit\"") != std::string::npos)
			vetoed = line;
	}
	if (vetoed.empty())
		vetoed = peer_.next_post("hit", 120000);
	ASSERT_FALSE(vetoed.empty()) << program_->log();
	EXPECT_EQ(text_member(vetoed, "word"), vetoed_word) << vetoed;
	EXPECT_EQ(text_member(vetoed, "action"), "vetoed") << vetoed;
	EXPECT_GT(real_member(vetoed, "durMs"), 0.0) << vetoed;
	EXPECT_TRUE(program_->wait_for_log("VETOED")) << program_->log();
	peer_.send_page(R"({"cmd":"getStatus"})");
	const std::string after_veto = peer_.next_post("state");
	EXPECT_EQ(member(after_veto, "hits"), 0) << after_veto;
	EXPECT_EQ(real_member(after_veto, "muteSec"), 0.0) << after_veto;

	double mute_ms = 0.0;
	long long count = 0;
	for (const auto &expected : muted_words) {
		// A tone that a loaded machine loses before the capture hears it is played again.
		std::string muted;
		for (int attempt = 0; attempt < 3 && muted.empty(); attempt++) {
			ASSERT_TRUE(play_tone_into_microphone(1.0));
			muted = peer_.next_post("hit", 30000);
		}
		ASSERT_FALSE(muted.empty()) << program_->log();
		EXPECT_EQ(text_member(muted, "word"), expected.reaches) << muted;
		EXPECT_EQ(text_member(muted, "action"), "mute") << muted;
		// From 400 ms before the onset to 250 + 64 ms after it.
		const double dur_ms = real_member(muted, "durMs");
		EXPECT_NEAR(dur_ms, 714.0, 0.5) << muted;
		mute_ms += dur_ms;
		count++;
		peer_.send_page(R"({"cmd":"getStatus"})");
		const std::string state = peer_.next_post("state");
		EXPECT_EQ(member(state, "hits"), count) << state;
		EXPECT_NEAR(real_member(state, "muteSec"), mute_ms / 1000.0, 1e-3) << state;
	}

	peer_.send_page(R"({"cmd":"stopPipeline"})");
	EXPECT_FALSE(peer_.next_post("pipelineStopped").empty()) << program_->log();
}

// A run tree of the test's own whose virtual-camera modules are placeholder files: the
// repair goes as far as the elevated command processor, whose registrations fail, and that
// takes seconds. A second "vcamRepair" meanwhile starts no second repair, and the page gets
// one "vcamRepaired". The repair clears the per-user override keys, hence this program's
// registry lock.
class UiProgramRepair : public UiProgramPage {
protected:
	void TearDown() override
	{
		UiProgramPage::TearDown();
		for (const std::string &file : files_)
			DeleteFileW(utf8_to_wide(file).c_str());
	}
	std::vector<std::string> files_;
};

TEST_F(UiProgramRepair, ASecondVcamRepairWhileOneRunsStartsNothing)
{
	const std::string tree = test_support::temp_path("repair-run-tree");
	const std::string bin = tree + "\\bin\\64bit";
	const std::string modules = tree + "\\data\\kiv-plugins\\win-devcap";
	for (const std::string &folder : {bin, modules})
		SHCreateDirectoryExW(nullptr, utf8_to_wide(folder).c_str(), nullptr);
	for (const char *file : {"sorvel.exe", "kiv.dll"}) {
		files_.push_back(bin + "\\" + file);
		ASSERT_TRUE(CopyFileW(utf8_to_wide(test_support::program_folder() + "\\" + file).c_str(),
				      utf8_to_wide(files_.back()).c_str(), FALSE));
	}
	for (const char *file : {"vorn-live-cam-virtualcam-module64.dll", "vorn-live-cam-virtualcam-module32.dll"}) {
		files_.push_back(modules + "\\" + file);
		test_support::write_file_bytes(files_.back(), "not a module");
	}
	ASSERT_NO_FATAL_FAILURE(start(bin + "\\sorvel.exe"));

	peer_.send_page(R"({"cmd":"vcamRepair"})");
	peer_.send_page(R"({"cmd":"vcamRepair"})");
	const std::string repaired = peer_.next_post("vcamRepaired", 90000);
	ASSERT_FALSE(repaired.empty()) << program_->log();
	EXPECT_TRUE(wait_until([&] { return count_of(program_->log(), "[ui] cmd: vcamRepair") == 2; }));
	const std::string log = program_->log();
	EXPECT_EQ(count_of(log, "[ctrl] vcam repair: elevating regsvr32"), 1u) << log;
	EXPECT_EQ(count_of(log, "[ui] vcam repair already running"), 1u) << log;
	// Once it has ended, the next request repairs again.
	peer_.send_page(R"({"cmd":"vcamRepair"})");
	EXPECT_FALSE(peer_.next_post("vcamRepaired", 90000).empty()) << program_->log();
	EXPECT_EQ(count_of(program_->log(), "[ctrl] vcam repair: elevating regsvr32"), 2u) << program_->log();
	EXPECT_EQ(count_of(program_->log(), "[ui] vcam repair already running"), 1u);
}

} // namespace
