// The page's commands through ui_dispatch, with the fake view recording every post.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account-session.h"
#include "controller-status.h"
#include "test-support.h"
#include "ui-fake-view.h"
#include "ui.h"
#include "foundation/base.h"

namespace {

// Sends JSON texts through ui_dispatch and checks what came out: the posts kept by the fake view,
// the captured log lines and the flags in the shared UiState. ui_dispatch does its work before it
// returns, so a test can read the results right after send(). SetUp puts the view into UiState and
// raises both flags, which gives the exit and hide tests something to clear. The last test calls
// split_industry_codes directly and needs no fixture.
class UiDispatch : public ::testing::Test {
protected:
	void SetUp() override
	{
		view_.install();
		ui_state().ui_running = true;
		ui_state().ui_visible = true;
	}
	void TearDown() override
	{
		view_.remove();
		// The pipeline flags and the busy predicate outlive the fixture, so a logout test that
		// left them set would change the tests after it.
		set_pipeline_flags(false, false);
		account_set_busy_predicate(nullptr);
	}
	void send(const std::string &json) { ui_dispatch(test_support::widen(json).c_str()); }

	FakeView view_;
	test_support::LogCapture log_;
};

TEST_F(UiDispatch, PingRepliesPongAndLogsTheCommand)
{
	send(R"({"cmd":"ping","extra":1})");
	ASSERT_EQ(view_.posts.size(), 1u);
	EXPECT_EQ(view_.posts[0], R"({"type":"pong"})");
	EXPECT_EQ(log_.count(LOG_INFO, "[ui] cmd: ping"), 1);
}

TEST_F(UiDispatch, NonObjectsAreIgnoredQuietly)
{
	// Each of these fails to give a JSON object, so ui_dispatch returns before its log line:
	// neither a post nor a log entry may appear.
	for (const char *text : {"[1,2]", "\"ping\"", "not json {", "", "42", "{\"cmd\":", "null"}) {
		send(text);
		EXPECT_TRUE(view_.posts.empty()) << text;
	}
	EXPECT_TRUE(log_.snapshot().empty());
	ui_dispatch(nullptr);
}

TEST_F(UiDispatch, UnknownAndMissingCommandsOnlyLog)
{
	send(R"({"cmd":"Ping"})");
	send(R"({"cmd":"doesNotExist"})");
	// A valid object without "cmd" runs as the empty command and is logged as such. The count of 1
	// below needs a whole-line match, since the lines of the other two commands begin with the
	// same text.
	send(R"({"nocmd":true})");
	EXPECT_TRUE(view_.posts.empty());
	EXPECT_EQ(log_.count(LOG_INFO, "[ui] cmd: Ping"), 1);
	EXPECT_EQ(log_.count(LOG_INFO, "[ui] cmd: doesNotExist"), 1);
	EXPECT_EQ(log_.count(LOG_INFO, "[ui] cmd: "), 1);
}

TEST_F(UiDispatch, GetStatusPushesStateWithFiveLights)
{
	send(R"({"cmd":"getStatus"})");
	const auto states = view_.posts_of("state");
	ASSERT_EQ(states.size(), 1u);
	const std::string &state = states[0];
	EXPECT_NE(state.find("\"danger\":0"), std::string::npos) << state;
	EXPECT_NE(state.find("\"lights\":[{\"s\":\"gray\"},{\"s\":\"gray\"},{\"s\":\"gray\"},{\"s\":\"gray\"},{\"s\":\"gray\"}]"),
		  std::string::npos)
		<< state;
	for (const char *member : {"elapsed", "pipeline", "starting", "engine", "hits", "muteSec", "delayMs",
				   "micWarning", "micState", "micLostMs", "vcamWarning", "crashRecovered", "outW", "outH",
				   "outFps", "outNative", "level"})
		EXPECT_NE(state.find(std::string("\"") + member + "\":"), std::string::npos) << member;
}

TEST_F(UiDispatch, ExitHideAndWindowFlags)
{
	send(R"({"cmd":"hide"})");
	EXPECT_FALSE(ui_state().ui_visible);
	EXPECT_TRUE(ui_state().ui_running);
	send(R"({"cmd":"exit"})");
	EXPECT_FALSE(ui_state().ui_running);
	EXPECT_TRUE(view_.posts.empty());
}

TEST_F(UiDispatch, PageLogTextIsNeverAFormat)
{
	send(R"({"cmd":"jsLog","msg":"%s%s%n %d"})");
	send(R"({"cmd":"jsError","msg":"boom %p"})");
	EXPECT_EQ(log_.count(LOG_INFO, "[ui] js: %s%s%n %d"), 1);
	EXPECT_EQ(log_.count(LOG_ERROR, "[ui] js: boom %p"), 1);
}

TEST_F(UiDispatch, LogoutIsRefusedWhileLive)
{
	// Either flag alone must be enough to refuse the logout, so each round sets just one of them.
	for (const auto &flags : {std::pair<bool, bool>{false, true}, std::pair<bool, bool>{true, false}}) {
		view_.posts.clear();
		set_pipeline_flags(flags.first, flags.second);
		account_set_busy_predicate(ui_pipeline_busy);
		send(R"({"cmd":"logout"})");
		const auto replies = view_.posts_of("logoutResult");
		ASSERT_EQ(replies.size(), 1u);
		EXPECT_NE(replies[0].find("\"code\":40004"), std::string::npos) << replies[0];
		EXPECT_NE(replies[0].find("\"ok\":false"), std::string::npos);
		EXPECT_NE(replies[0].find("\"account\":{"), std::string::npos);
	}
}

TEST_F(UiDispatch, GetAccountRepliesTheAccountObject)
{
	send(R"({"cmd":"getAccount"})");
	const auto replies = view_.posts_of("account");
	ASSERT_EQ(replies.size(), 1u);
	EXPECT_NE(replies[0].find("\"loggedIn\":false"), std::string::npos) << replies[0];
}

TEST_F(UiDispatch, SaveCustomWordsCountsOnlyWordObjectsThenPostsWords)
{
	// Only "scheisse" counts: the empty word, the number and the object without "word" are
	// dropped, which makes customCount 1.
	send(R"({"cmd":"saveWords","customWords":[{"word":""},{"word":"scheisse"},7,{"other":"x"}]})");
	ASSERT_GE(view_.posts.size(), 2u);
	EXPECT_NE(view_.posts[0].find("\"type\":\"wordsSaved\""), std::string::npos) << view_.posts[0];
	EXPECT_NE(view_.posts[0].find("\"customCount\":1"), std::string::npos) << view_.posts[0];
	EXPECT_NE(view_.posts[1].find("\"type\":\"words\""), std::string::npos) << view_.posts[1];
}

TEST_F(UiDispatch, NothingIsPostedWithoutAView)
{
	// Without a view the reply is dropped, but the command still runs and is logged.
	view_.remove();
	send(R"({"cmd":"ping"})");
	EXPECT_TRUE(view_.posts.empty());
	EXPECT_EQ(log_.count(LOG_INFO, "[ui] cmd: ping"), 1);
}

TEST(UiIndustryCodes, CleanedInOrderOfFirstAppearance)
{
	// Blanks are trimmed at the ends of a code only, so " x y " equals "x y". Letter case matters:
	// "a" and "A" are two codes.
	struct Case {
		const char *codes;
		std::vector<std::string> expected;
	} cases[] = {
		{" game ,\tfood\t,,game, beauty ", {"game", "food", "beauty"}},
		{"", {}},
		{",,, \t,", {}},
		{"a", {"a"}},
		{"a,A,a", {"a", "A"}},
		{" x y ,x y", {"x y"}},
	};
	for (const Case &c : cases)
		EXPECT_EQ(split_industry_codes(c.codes), c.expected) << c.codes;
	EXPECT_TRUE(split_industry_codes(nullptr).empty());
}

} // namespace
