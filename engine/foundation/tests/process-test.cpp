/*
 * Checks argument lists and child-process pipes by starting a small echo program and comparing
 * what it received with what was sent. Arguments travel through a list or a ready command line
 * into a pipe, the child writes them back separated by NUL bytes, and the helpers read and split
 * that output. Tests read a pipe to its end before destroying it, because destroying yields the
 * child's exit code.
 */
#include "test-support.h"

#include <process.h>
#include <string.h>
#include <string>
#include <vector>
#include <windows.h>

#include "foundation/bmem.h"
#include "foundation/os-module.h"

namespace {


std::string echo_args_path()
{
	return test_support::program_folder() + "\\test-echo-args.exe";
}

std::string read_all(os_process_pipe_t *pp, bool from_stderr)
{
	// Bytes are appended with their length, because the output contains NUL separators that would
	// cut a C string short. A read of 0 ends the loop, so a failed read looks the same as the end
	// of output.
	std::string out;
	uint8_t buffer[256];
	size_t got;
	while ((got = from_stderr ? os_process_pipe_read_err(pp, buffer, sizeof(buffer))
				  : os_process_pipe_read(pp, buffer, sizeof(buffer))) > 0)
		out.append((const char *)buffer, got);
	return out;
}

// The echo fixture writes its command line and then each argument it received, each
// followed by a NUL byte; this returns the arguments.
std::vector<std::string> split_nul(const std::string &text, std::string *cmd_line = nullptr)
{
	std::vector<std::string> parts;
	size_t start = 0;
	for (size_t i = 0; i < text.size(); i++) {
		// Only text closed by a NUL becomes a part. "cmd\0exe\0x\0" gives cmd, exe and x, and
		// after the command line is taken off, exe and x remain.
		if (text[i] == 0) {
			parts.push_back(text.substr(start, i - start));
			start = i + 1;
		}
	}
	// front() and erase(begin()) are undefined on an empty vector, so a child that wrote nothing
	// must leave here; cmd_line then stays as the caller set it.
	if (parts.empty())
		return parts;
	if (cmd_line)
		*cmd_line = parts.front();
	parts.erase(parts.begin());
	return parts;
}

TEST(ProcessArgs, ListKeepsCopiesAndATerminatingNull)
{
	std::string executable = "x.exe";
	os_process_args_t *args = os_process_args_create(executable.c_str());
	EXPECT_EQ(os_process_args_get_argc(args), 1u);

	std::string arg = "first";
	os_process_args_add_arg(args, arg.c_str());
	os_process_args_add_argf(args, "--value=%d/%s", 42, "x");
	// Overwriting the caller's strings after the calls shows that the list holds its own copies.
	executable[0] = arg[0] = '!';

	EXPECT_EQ(os_process_args_get_argc(args), 3u);
	char **argv = os_process_args_get_argv(args);
	EXPECT_STREQ(argv[0], "x.exe");
	EXPECT_STREQ(argv[1], "first");
	EXPECT_STREQ(argv[2], "--value=42/x");
	EXPECT_EQ(argv[3], nullptr);

	// An empty argument still takes a slot of its own. The array is then fetched again, since
	// adding may have moved it.
	os_process_args_add_argf(args, "%s", "");
	EXPECT_EQ(os_process_args_get_argc(args), 4u);
	EXPECT_STREQ(os_process_args_get_argv(args)[3], "");
	EXPECT_EQ(os_process_args_get_argv(args)[4], nullptr);

	const long before = bnum_allocs();
	os_process_args_destroy(args);
	EXPECT_LT(bnum_allocs(), before);
	os_process_args_destroy(nullptr);
}

TEST(ProcessPipe, CommandLineQuotesOnlyWhereNeeded)
{
	// The executable's path has no spaces here, so it stays unquoted like "end\".
	const std::string exe = echo_args_path();
	ASSERT_EQ(exe.find(' '), std::string::npos);

	os_process_args_t *args = os_process_args_create(exe.c_str());
	for (const char *arg : {"a b", "end\\", "c d\\", "say \\\"hi\\\""})
		os_process_args_add_arg(args, arg);
	os_process_pipe_t *pp = os_process_pipe_create2(args, "r");
	// The list is destroyed while the pipe is still in use, so a pipe must not depend on it after
	// creation.
	os_process_args_destroy(args);
	ASSERT_NE(pp, nullptr);

	std::string cmd_line;
	const std::vector<std::string> received = split_nul(read_all(pp, false), &cmd_line);
	EXPECT_EQ(os_process_pipe_destroy(pp), 0);
	EXPECT_EQ(cmd_line, exe + " \"a b\" end\\ \"c d\\\\\" \"say \\\\\\\"hi\\\\\\\"\"");
	EXPECT_EQ(received, (std::vector<std::string>{exe, "a b", "end\\", "c d\\", "say \\\"hi\\\""}));
}

TEST(ProcessPipe, ArgumentsNeedingQuotesReachTheChildUnchanged)
{
	// Each entry stresses one rule of Windows argument splitting: blanks, the empty argument,
	// backslashes before a quote or at the end, and backslashes elsewhere, which stay single. The
	// last two hold shell characters and UTF-8 text.
	const std::vector<std::string> sent = {
		"plain",
		"a b",
		"end\\",
		"c d\\",
		"tab\there",
		"",
		"quote\"inside",
		"one\\\"backslash before quote",
		"two\\\\\"backslashes",
		"trailing pair\\\\",
		"\\\\server\\share\\path with space\\",
		"mid\\dle\\\\back slashes",
		"\"",
		"\"\"",
		"& | < > ^ %PATH% !x!",
		"h\xC3\xA9llo w\xC3\xB6rld \xE2\x82\xAC",
	};

	os_process_args_t *args = os_process_args_create(echo_args_path().c_str());
	for (const std::string &arg : sent)
		os_process_args_add_arg(args, arg.c_str());

	os_process_pipe_t *pp = os_process_pipe_create2(args, "r");
	os_process_args_destroy(args);
	ASSERT_NE(pp, nullptr);

	const std::vector<std::string> received = split_nul(read_all(pp, false));
	// Standard error is read second; its single line is short enough to wait in the pipe while
	// standard output is drained.
	EXPECT_EQ(read_all(pp, true), "stderr-line\n");
	EXPECT_EQ(os_process_pipe_destroy(pp), 0);

	// The extra entry is the executable's own path at index 0, so sent[i] is compared with
	// received[i + 1]. The assertion also keeps that index in range.
	ASSERT_EQ(received.size(), sent.size() + 1);
	EXPECT_EQ(received[0], echo_args_path());
	for (size_t i = 0; i < sent.size(); i++)
		EXPECT_EQ(received[i + 1], sent[i]) << "argument " << i;
}

TEST(ProcessPipe, ExecutablePathWithSpacesIsQuoted)
{
	// The process id keeps the folder apart from that of another run at the same time, which would
	// make CreateDirectoryA fail.
	const std::string dir = test_support::program_folder() + "\\pipe dir " + std::to_string(_getpid());
	const std::string exe = dir + "\\echo args.exe";
	ASSERT_TRUE(CreateDirectoryA(dir.c_str(), nullptr));
	ASSERT_TRUE(CopyFileA(echo_args_path().c_str(), exe.c_str(), FALSE));

	os_process_args_t *args = os_process_args_create(exe.c_str());
	os_process_args_add_arg(args, "x");
	os_process_pipe_t *pp = os_process_pipe_create2(args, "r");
	os_process_args_destroy(args);
	ASSERT_NE(pp, nullptr);
	const std::vector<std::string> received = split_nul(read_all(pp, false));
	EXPECT_EQ(os_process_pipe_destroy(pp), 0);

	// Windows refuses to delete the file of a running program, so the copy goes only after the
	// destroy call has returned the child's exit code.
	DeleteFileA(exe.c_str());
	RemoveDirectoryA(dir.c_str());
	EXPECT_EQ(received, (std::vector<std::string>{exe, "x"}));
}

TEST(ProcessPipe, CommandLineRunsWithoutAShell)
{
	// Characters a command interpreter would act on arrive literally.
	const std::string cmd = "\"" + echo_args_path() + "\" a&echo injected b|c >out.txt %OS%";
	os_process_pipe_t *pp = os_process_pipe_create(cmd.c_str(), "r");
	ASSERT_NE(pp, nullptr);
	const std::vector<std::string> received = split_nul(read_all(pp, false));
	EXPECT_EQ(os_process_pipe_destroy(pp), 0);
	EXPECT_EQ(received, (std::vector<std::string>{echo_args_path(), "a&echo", "injected", "b|c", ">out.txt", "%OS%"}));
	// A shell would have treated >out.txt as a redirection and created this file in the current
	// folder.
	EXPECT_EQ(GetFileAttributesA("out.txt"), INVALID_FILE_ATTRIBUTES);
}

TEST(ProcessPipe, WritePipeFeedsStandardInput)
{
	// With this switch the child counts its input instead of echoing. It can exit only once its
	// input ends, so destroying the pipe must close the writing end before waiting, or both sides
	// would hang.
	const std::string cmd = "\"" + echo_args_path() + "\" --count-stdin";
	os_process_pipe_t *pp = os_process_pipe_create(cmd.c_str(), "w");
	ASSERT_NE(pp, nullptr);

	uint8_t buffer[16];
	EXPECT_EQ(os_process_pipe_read(pp, buffer, sizeof(buffer)), 0u) << "a write pipe cannot be read";

	std::vector<uint8_t> data(10000);
	for (size_t i = 0; i < data.size(); i++)
		data[i] = (uint8_t)i;
	size_t written = 0;
	while (written < data.size()) {
		const size_t n = os_process_pipe_write(pp, data.data() + written, data.size() - written);
		// One write may take only part of the data, hence the loop; a result of 0 must stop the
		// test, or the loop would never end.
		ASSERT_GT(n, 0u);
		written += n;
	}
	// The child exits with the number of bytes it read before the end of its input.
	EXPECT_EQ(os_process_pipe_destroy(pp), 10000);
}

TEST(ProcessPipe, RefusesBadRequests)
{
	const std::string cmd = "\"" + echo_args_path() + "\"";
	EXPECT_EQ(os_process_pipe_create(cmd.c_str(), "x"), nullptr);
	EXPECT_EQ(os_process_pipe_create(cmd.c_str(), ""), nullptr);
	EXPECT_EQ(os_process_pipe_create(cmd.c_str(), nullptr), nullptr);
	EXPECT_EQ(os_process_pipe_create(nullptr, "r"), nullptr);
	EXPECT_EQ(os_process_pipe_create("\"C:\\no such folder\\no-such-program.exe\"", "r"), nullptr);
	EXPECT_EQ(os_process_pipe_create2(nullptr, "r"), nullptr);

	uint8_t byte = 0;
	EXPECT_EQ(os_process_pipe_read(nullptr, &byte, 1), 0u);
	EXPECT_EQ(os_process_pipe_read_err(nullptr, &byte, 1), 0u);
	EXPECT_EQ(os_process_pipe_write(nullptr, &byte, 1), 0u);
	EXPECT_EQ(os_process_pipe_destroy(nullptr), 0);

	os_process_pipe_t *pp = os_process_pipe_create(cmd.c_str(), "r");
	ASSERT_NE(pp, nullptr);
	EXPECT_EQ(os_process_pipe_write(pp, &byte, 1), 0u) << "a read pipe cannot be written";
	// Draining the output lets the child finish writing and exit normally, which the exit code of
	// 0 depends on.
	read_all(pp, false);
	EXPECT_EQ(os_process_pipe_destroy(pp), 0);
}

} // namespace
