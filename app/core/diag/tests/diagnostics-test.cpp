// The diagnostics package under a data root with Chinese characters in its path, packed by
// the stand-in tar that the test environment puts into the prefix's system folder.
#include "test-support.h"

#include <windows.h>
#include <tlhelp32.h>

#include <stdint.h>

#include <map>
#include <string>

#include "app-core-test.h"
#include "app-log.h"
#include "app-paths.h"
#include "controller-status.h"
#include "diagnostics.h"
#include "fake-tar-install.h"
#include "sessions.h"
#include "wide-text.h"
#include "word-list.h"
#include "foundation/os-file.h"
#include "foundation/os-time.h"

using test_support::LogCapture;
using test_support::read_file_or_missing;
using test_support::write_file_bytes;

namespace {

class FakeTarInstall : public ::testing::Environment {
public:
	void SetUp() override { ASSERT_TRUE(install_fake_tar()); }
};

const auto *install = ::testing::AddGlobalTestEnvironment(new FakeTarInstall);

uint32_t read16(const std::string &bytes, size_t at)
{
	return (uint8_t)bytes[at] | ((uint32_t)(uint8_t)bytes[at + 1] << 8);
}
uint32_t read32(const std::string &bytes, size_t at)
{
	return read16(bytes, at) | (read16(bytes, at + 2) << 16);
}

// The stored entries of a zip archive by name (folders end in "/").
std::map<std::string, std::string> unzip(const std::string &bytes)
{
	std::map<std::string, std::string> entries;
	if (bytes.size() < 22 || read32(bytes, bytes.size() - 22) != 0x06054b50)
		return entries;
	const uint32_t count = read16(bytes, bytes.size() - 12);
	size_t at = read32(bytes, bytes.size() - 6);
	for (uint32_t i = 0; i < count && at + 46 <= bytes.size() && read32(bytes, at) == 0x02014b50; i++) {
		const uint32_t size = read32(bytes, at + 20);
		const uint32_t name_length = read16(bytes, at + 28);
		const uint32_t extra = read16(bytes, at + 30) + read16(bytes, at + 32);
		const uint32_t local = read32(bytes, at + 42);
		const std::string name = bytes.substr(at + 46, name_length);
		const size_t data = local + 30 + read16(bytes, local + 26) + read16(bytes, local + 28);
		entries[name] = bytes.substr(data, size);
		at += 46 + name_length + extra;
	}
	return entries;
}

bool exists(const std::string &path)
{
	return GetFileAttributesW(utf8_to_wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The stem "diag-YYYYmmdd-HHMMSS" of an archive path.
std::string stem_of(const std::string &archive)
{
	const size_t slash = archive.find_last_of('/');
	return archive.substr(slash + 1, archive.size() - slash - 1 - 4);
}

// Tar processes started by this process that are still alive.
int running_children_named(const wchar_t *name)
{
	int count = 0;
	HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
	PROCESSENTRY32W entry;
	entry.dwSize = sizeof(entry);
	for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
		if (entry.th32ParentProcessID == GetCurrentProcessId() && _wcsicmp(entry.szExeFile, name) == 0)
			count++;
	CloseHandle(snapshot);
	return count;
}

const char *const secret = "SECRET-ACCESS-TOKEN-5f2e9c";

class Diagnostics : public ::testing::Test {
protected:
	void SetUp() override
	{
		remove_test_tree(config_root());
		os_mkdirs(config_root().c_str());
		status_reset();
		set_mic_warning("");
		set_vcam_warning("");
		SetEnvironmentVariableW(L"SORVEL_FAKE_TAR_HANG", nullptr);
		SetEnvironmentVariableW(L"SORVEL_FAKE_TAR_EXIT", nullptr);
	}
	void TearDown() override { remove_test_tree(config_root()); }

	// Every kind of file the package takes, beside files it must leave out.
	static void write_data_root()
	{
		write_file_bytes(logs_dir() + "/app.log", "current log\n");
		write_file_bytes(logs_dir() + "/app.1.log", "previous log\n");
		write_file_bytes(logs_dir() + "/app.2.log", "too old\n");
		write_file_bytes(settings_path(),
				 "{\"micId\":\"{mic}\",\"camId\":\"{cam}\",\"camRes\":\"1920x1080\",\"cableId\":\"{cable}\","
				 "\"delayMs\":3000,\"beepMode\":\"silence\"}");
		os_mkdirs(words_dir().c_str());
		write_file_bytes(words_path(), "\xEF\xBB\xBF# header\n  你好  \n\n\t\r\nword two\r\n  # comment\nlast");
		os_mkdirs(sessions_dir().c_str());
		write_file_bytes(sessions_dir() + "/20260101-100000.json", "{\"id\":\"a\"}");
		write_file_bytes(sessions_dir() + "/20260102-100000.live.json", "{\"id\":\"b\"}");
		write_file_bytes(sessions_dir() + "/notes.txt", "not a session");
		os_mkdirs((sessions_dir() + "/folder.json").c_str());
		write_file_bytes(dumps_dir() + "/sorvel-1.dmp", "MDMP");
		write_file_bytes(dumps_dir() + "/readme.txt", "not a dump");
		// Secrets that must never leave the machine in a package.
		write_file_bytes(config_root() + "/account.bin", secret);
		write_file_bytes(config_root() + "/tokens.json", secret);
		write_file_bytes(config_root() + "/plugin_config/vorn-bleep-filter/tokens.txt", secret);
	}

	LogCapture log;
};

} // namespace

TEST_F(Diagnostics, PackageHoldsTheFilesAndTheReportButNoSecrets)
{
	ASSERT_NE(config_root().find("数据根"), std::string::npos);
	write_data_root();
	set_light(0, 1);
	set_light(4, 3);
	set_mic_warning("改用「USB」");

	const std::string archive = diagnostics_build();
	ASSERT_FALSE(archive.empty());
	EXPECT_EQ(archive.rfind(diagnostics_dir() + "/diag-", 0), 0u) << archive;
	EXPECT_EQ(log.count(LOG_INFO, "[ctrl] diagnostics: " + archive + " (ok)"), 1);
	const std::string stem = stem_of(archive);
	EXPECT_FALSE(exists(diagnostics_dir() + "/" + stem)) << "the staging folder is removed";

	const std::string bytes = read_file_or_missing(archive);
	EXPECT_EQ(bytes.find(secret), std::string::npos);
	const std::map<std::string, std::string> entries = unzip(bytes);
	std::string names;
	for (const auto &entry : entries)
		names += entry.first + "\n";
	const std::map<std::string, std::string> expected = {
		{"logs/app.log", "current log\n"},
		{"logs/app.1.log", "previous log\n"},
		{"settings.json", read_file_or_missing(settings_path())},
		{"vorn-bleep-words.txt", read_file_or_missing(words_path())},
		{"sessions/20260101-100000.json", "{\"id\":\"a\"}"},
		{"sessions/20260102-100000.live.json", "{\"id\":\"b\"}"},
		{"dumps/sorvel-1.dmp", "MDMP"},
	};
	for (const auto &file : expected) {
		const auto found = entries.find(stem + "/" + file.first);
		ASSERT_NE(found, entries.end()) << file.first << " missing from:\n" << names;
		EXPECT_EQ(found->second, file.second) << file.first;
	}
	// Folders, the report, and nothing else.
	for (const auto &entry : entries) {
		const std::string inner = entry.first.substr(stem.size() + 1);
		const bool known = expected.count(inner) || inner.empty() || inner == "logs/" || inner == "sessions/" ||
				   inner == "dumps/" || inner == "diag.txt";
		EXPECT_TRUE(known) << "unexpected entry " << entry.first;
	}

	const auto report_entry = entries.find(stem + "/diag.txt");
	ASSERT_NE(report_entry, entries.end());
	const std::string report = report_entry->second;
	EXPECT_EQ(report.rfind("\xEF\xBB\xBFTessaribonSorvel 诊断包\r\n", 0), 0u);
	EXPECT_EQ(report.substr(report.size() - 2), "\r\n");
	EXPECT_EQ(report.find(secret), std::string::npos);
	const std::string lines[] = {
		"\r\n版本: ",
		"\r\nOS: Windows ",
		" (x64)\r\n",
		"\r\n进程运行: ",
		"\r\n进程: 工作集 ",
		"\r\n引擎: ready=0 running=0 starting=0 delay=",
		"\r\n五灯: 麦克风=green 系统声=gray 摄像头=gray 虚拟摄像头=gray 虚拟声卡=red\r\n",
		"\r\n麦克风回退: 改用「USB」\r\n",
		"\r\n虚拟摄像头注册: 正常\r\n",
		"\r\n崩溃转储: 1 个 (" + dumps_dir() + ")\r\n",
		"\r\n账号: ",
		"\r\nASR: (未开播)\r\n",
		// The engine is down: no device lists, so saved ids match nothing.
		"\r\n设备:\r\n  麦克风: (未匹配设备列表) (id={mic})\r\n  摄像头: (未匹配设备列表) (id={cam}, 1920x1080)\r\n"
		"  虚拟声卡: (未匹配设备列表) (id={cable})\r\n系统默认录音: ? (CABLE=0)\r\n",
		"\r\n设置: delay=3000ms beep=silence\r\n",
		"\r\n词库: 3 词 (" + words_path() + ")\r\n",
		"\r\n场次: 2 场 (保留 30，目录 " + sessions_dir() + ")\r\n",
		"\r\nExe: ",
		"app-diag-tests.exe\r\n配置根: " + config_root() + "\r\n",
	};
	size_t at = 0;
	for (const std::string &line : lines) {
		const size_t found = report.find(line, at);
		EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\nin:\n" << report;
		if (found != std::string::npos)
			at = found + 1;
	}
}

TEST_F(Diagnostics, ReportWithoutSettingsShowsTheDefaults)
{
	set_vcam_warning("虚拟摄像头未注册");
	const std::string archive = diagnostics_build();
	ASSERT_FALSE(archive.empty());
	const std::string stem = stem_of(archive);
	const std::map<std::string, std::string> entries = unzip(read_file_or_missing(archive));
	EXPECT_EQ(entries.count(stem + "/settings.json"), 0u);
	EXPECT_EQ(entries.count(stem + "/logs/app.log"), 0u);
	ASSERT_EQ(entries.count(stem + "/dumps/"), 1u) << "the dumps folder is made even when empty";
	const std::string report = entries.at(stem + "/diag.txt");
	for (const std::string line : {
		     "\r\n麦克风回退: (无)\r\n",
		     "\r\n虚拟摄像头注册: 异常虚拟摄像头未注册\r\n",
		     "\r\n崩溃转储: 0 个 (",
		     "\r\n  麦克风: (默认设备) (id=)\r\n  摄像头: (自动) (id=, 原生)\r\n  虚拟声卡: (自动) (id=)\r\n",
		     "\r\n设置: delay=5000ms beep=tone\r\n",
		     "\r\n词库: 0 词 (",
		     "\r\n场次: 0 场 (",
	     })
		EXPECT_NE(report.find(line), std::string::npos) << line << "\nin:\n" << report;
}

TEST_F(Diagnostics, FailingTarFailsTheBuildAndLeavesNoStaging)
{
	write_data_root();
	SetEnvironmentVariableW(L"SORVEL_FAKE_TAR_EXIT", L"3");
	EXPECT_EQ(diagnostics_build(), "");
	EXPECT_TRUE(log.contains(LOG_INFO, ".zip (FAILED)"));
	int leftovers = 0;
	WIN32_FIND_DATAW found;
	HANDLE find = FindFirstFileW((utf8_to_wide(diagnostics_dir()) + L"\\diag-*").c_str(), &found);
	if (find != INVALID_HANDLE_VALUE) {
		do {
			if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
				leftovers++;
		} while (FindNextFileW(find, &found));
		FindClose(find);
	}
	EXPECT_EQ(leftovers, 0);
}

TEST_F(Diagnostics, HangingTarIsEndedAndTheBuildFails)
{
	SetEnvironmentVariableW(L"SORVEL_FAKE_TAR_HANG", L"1");
	const uint64_t start = os_gettime_ns();
	EXPECT_EQ(diagnostics_build(), "");
	EXPECT_GE(os_gettime_ns() - start, (uint64_t)diagnostics_pack_timeout_ms * 1000000ULL - 1000000000ULL);
	EXPECT_TRUE(log.contains(LOG_INFO, ".zip (FAILED)"));
	EXPECT_EQ(running_children_named(L"tar.exe"), 0) << "the tar that did not finish was left running";
}

TEST(DiagnosticsWords, CountSkipsCommentsAndBlankLines)
{
	// Another case may have removed the data root.
	os_mkdirs(config_root().c_str());
	const std::string path = config_root() + "/词库-count.txt";
	const struct {
		const char *text;
		int expected;
	} cases[] = {
		{"", 0},
		{"\xEF\xBB\xBFword\n", 1},
		{"\xEF\xBB\xBF#comment\n", 0},
		{"  spaced word  \r\n\t\r\n\n#x\n  #y\nz", 2},
		{"a\r\nb\r\nc", 3},
	};
	for (const auto &c : cases) {
		write_file_bytes(path, c.text);
		EXPECT_EQ(diagnostics_count_words(path), c.expected) << c.text;
	}
	os_unlink(path.c_str());
	EXPECT_EQ(diagnostics_count_words(path), 0);
}
