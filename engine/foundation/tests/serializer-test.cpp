/*
 * Exercises the array, file and buffered file serializers and the bit reader against memory, real
 * files and a pipe. An init call fills a struct serializer with function pointers and a data
 * pointer; the tests write, read and seek through those pointers, then call the matching free.
 * Final contents are compared after the free, because a buffered stream still holds queued bytes
 * and a safe stream has not yet replaced its target before it. File names come from temp_name, and
 * removed_files deletes them when the test's scope ends.
 */
#include <gtest/gtest.h>

#include <process.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "foundation/array-serializer.h"
#include "foundation/base.h"
#include "foundation/bitstream.h"
#include "foundation/buffered-file-serializer.h"
#include "foundation/bmem.h"
#include "foundation/file-serializer.h"
#include "foundation/serializer.h"
#include "test-support.h"

namespace {

using test_support::widen;

// Files are checked through the wide Windows calls, independently of the code under test.
std::string read_raw(const std::string &path)
{
	return test_support::read_file_or_missing(path);
}

void write_raw(const std::string &path, const std::string &data)
{
	test_support::write_file_bytes(path, data);
}

// Keeps failure messages short when a file holds megabytes.
std::string head(const std::string &data)
{
	if (data.size() <= 64)
		return data;
	return data.substr(0, 64) + "... (" + std::to_string(data.size()) + " bytes)";
}

// A missing file and one whose attributes cannot be read both count as absent; a folder counts as
// present.
bool exists(const std::string &path)
{
	return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Test cases run as parallel processes in one folder: names carry the process id.
std::string temp_name(const std::string &name)
{
	// With process id 1234, "out.mp4" becomes "serializer-1234-out.mp4". Slashes are kept, so
	// "no/such/folder" points into a folder that does not exist and makes an open fail.
	return "serializer-" + std::to_string(_getpid()) + "-" + name;
}

// Deletes its paths on scope exit, also when an ASSERT leaves the test early. The result of the
// deletion is ignored, so a path may be registered whether or not its file exists.
struct removed_files {
	std::vector<std::string> paths;
	~removed_files()
	{
		for (const std::string &path : paths)
			DeleteFileW(widen(path).c_str());
	}
	// The reference points into the vector and can dangle after the next add, so the tests that
	// need the name later copy it into their own string.
	const std::string &add(const std::string &path)
	{
		paths.push_back(path);
		return paths.back();
	}
};

// The same size and seed give the same bytes, so a test can compare a whole file with the string
// it wrote.
std::string pattern(size_t size, unsigned seed)
{
	std::string data(size, '\0');
	uint32_t x = seed * 2654435761u + 1;
	for (size_t i = 0; i < size; i++) {
		x = x * 1664525u + 1013904223u;
		// The top byte is used because the low bits of such a generator repeat after short
		// periods. With seed 0, x starts at 1, the first step gives 1015568748, and the first byte
		// is 0x3C.
		data[i] = (char)(x >> 24);
	}
	return data;
}

// Fails the test instead of hanging the run when a call does not return.
template <typename F> bool finishes_within(std::chrono::seconds limit, F &&call)
{
	// The async policy forces a separate thread; a deferred task would not start while wait_for is
	// waiting on it.
	auto task = std::async(std::launch::async, std::forward<F>(call));
	if (task.wait_for(limit) == std::future_status::ready)
		return true;
	ADD_FAILURE() << "call did not return within " << limit.count() << " s";
	// TerminateProcess skips the C runtime's cleanup, so buffered failure text would be lost
	// without this flush.
	fflush(stdout);
	// Returning would not get away from a stuck call: the future's destructor waits for the task.
	// Ending the process also keeps the call from using references to locals of a test that has
	// already left.
	TerminateProcess(GetCurrentProcess(), 1);
	return false;
}

TEST(ArraySerializer, OverwritesAfterASeekAndReportsTheSize)
{
	struct array_output_data data;
	struct serializer s;
	array_output_serializer_init(&s, &data);
	EXPECT_EQ(s.data, &data);
	EXPECT_EQ(s.read, nullptr);

	EXPECT_EQ(s.write(s.data, "0123456789", 10), 10u);
	EXPECT_EQ(s.seek(s.data, 2, SERIALIZE_SEEK_START), 2);
	// Three bytes at position 2 replace "234": the cursor moves to 5 while the size stays 10.
	EXPECT_EQ(s.write(s.data, "abc", 3), 3u);
	ASSERT_EQ(data.bytes.num, 10u);
	EXPECT_EQ(std::string((char *)data.bytes.array, 10), "01abc56789");
	EXPECT_EQ(data.cur_pos, 5u);
	EXPECT_EQ(s.get_pos(s.data), 10) << "the size, not the write position";

	// Position 10, just after the last byte, is the furthest one accepted. The next refusal is at
	// the other side: 5 - 6 gives -1.
	EXPECT_EQ(s.seek(s.data, 11, SERIALIZE_SEEK_START), -1);
	EXPECT_EQ(data.cur_pos, 5u) << "a refused seek does not move";
	EXPECT_EQ(s.seek(s.data, -6, SERIALIZE_SEEK_CURRENT), -1);
	// This serializer counts the distance from the end backwards: 3 gives 10 - 3 = 7, and 11 would
	// give -1. One step forward from 7 then lands on 8.
	EXPECT_EQ(s.seek(s.data, 0, SERIALIZE_SEEK_END), 10);
	EXPECT_EQ(s.seek(s.data, 3, SERIALIZE_SEEK_END), 7);
	EXPECT_EQ(s.seek(s.data, 11, SERIALIZE_SEEK_END), -1);
	EXPECT_EQ(s.seek(s.data, 1, SERIALIZE_SEEK_CURRENT), 8);

	// A write that reaches past the end grows the array.
	EXPECT_EQ(s.write(s.data, "XYZW", 4), 4u);
	// From position 8, "XY" overwrites "89" and "ZW" is appended, so the size becomes 12.
	EXPECT_EQ(std::string((char *)data.bytes.array, data.bytes.num), "01abc567XYZW");

	EXPECT_EQ(s.write(s.data, nullptr, 4), 0u) << "no bytes, no claim";
	EXPECT_EQ(s.write(s.data, "x", 0), 0u);
	EXPECT_EQ(s.get_pos(s.data), 12);
	EXPECT_EQ(data.cur_pos, 12u);

	// Reset empties the array but keeps its allocation for the next use, while free releases it
	// and zeroes the fields.
	size_t capacity = data.bytes.capacity;
	array_output_serializer_reset(&data);
	EXPECT_EQ(data.bytes.num, 0u);
	EXPECT_EQ(data.cur_pos, 0u);
	EXPECT_EQ(data.bytes.capacity, capacity);
	EXPECT_EQ(s.write(s.data, "new", 3), 3u);
	EXPECT_EQ(std::string((char *)data.bytes.array, data.bytes.num), "new");

	array_output_serializer_free(&data);
	EXPECT_EQ(data.bytes.array, nullptr);
	EXPECT_EQ(data.bytes.num, 0u);
	EXPECT_EQ(data.bytes.capacity, 0u);
}

TEST(FileSerializer, WritesSeeksAndReadsBack)
{
	removed_files files;
	const std::string path = files.add(temp_name("文件.bin"));

	struct serializer out;
	ASSERT_TRUE(file_output_serializer_init(&out, path.c_str()));
	EXPECT_EQ(out.read, nullptr);
	EXPECT_EQ(out.write(out.data, "hello world", 11), 11u);
	EXPECT_EQ(out.get_pos(out.data), 11);
	EXPECT_EQ(out.seek(out.data, 0, SERIALIZE_SEEK_START), 0);
	EXPECT_EQ(out.write(out.data, "J", 1), 1u);
	// Here the offset is added to the end, unlike in the array serializer: 11 - 5 = 6, the "w" of
	// "world".
	EXPECT_EQ(out.seek(out.data, -5, SERIALIZE_SEEK_END), 6);
	EXPECT_EQ(out.write(out.data, "W", 1), 1u);
	EXPECT_EQ(out.seek(out.data, -100, SERIALIZE_SEEK_START), -1);
	file_output_serializer_free(&out);
	EXPECT_EQ(read_raw(path), "Jello World");

	struct serializer in;
	ASSERT_TRUE(file_input_serializer_init(&in, path.c_str()));
	EXPECT_EQ(in.write, nullptr);
	// Zero-filled, so the five bytes read below form a terminated string.
	char buf[16] = {};
	EXPECT_EQ(in.seek(in.data, 6, SERIALIZE_SEEK_START), 6);
	// Sixteen bytes are asked for but five remain from 6 to the end at 11. The short count is the
	// result, and the position is then 11, which is why seeking back by 11 reaches 0.
	EXPECT_EQ(in.read(in.data, buf, 16), 5u);
	EXPECT_STREQ(buf, "World");
	EXPECT_EQ(in.seek(in.data, -11, SERIALIZE_SEEK_CURRENT), 0);
	EXPECT_EQ(in.get_pos(in.data), 0);
	file_input_serializer_free(&in);

	EXPECT_FALSE(file_input_serializer_init(&in, temp_name("missing").c_str()));
	EXPECT_FALSE(file_output_serializer_init(&out, temp_name("no/such/folder").c_str()));
}

TEST(FileSerializer, SafeStreamReplacesTheTargetOnlyWhenFreed)
{
	removed_files files;
	const std::string path = files.add(temp_name("out.mp4"));
	// Registered up front so that the temporary file is removed even if the stream fails before
	// replacing the target.
	const std::string temp = files.add(path + ".tmp");
	write_raw(path, "old recording");

	struct serializer s;
	ASSERT_TRUE(file_output_serializer_init_safe(&s, path.c_str(), "tmp"));
	EXPECT_TRUE(exists(temp));
	EXPECT_EQ(s.write(s.data, "new recording", 13), 13u);
	// While the stream is open the new bytes are in the temporary file, so a reader of the target
	// still gets the old contents.
	EXPECT_EQ(head(read_raw(path)), "old recording");
	file_output_serializer_free(&s);
	EXPECT_EQ(head(read_raw(path)), "new recording");
	EXPECT_FALSE(exists(temp));

	// The extension works with or without its dot: "tmp" and ".tmp" lead to the same temporary
	// name.
	ASSERT_TRUE(file_output_serializer_init_safe(&s, path.c_str(), ".tmp"));
	EXPECT_TRUE(exists(temp));
	EXPECT_EQ(s.write(s.data, "third", 5), 5u);
	file_output_serializer_free(&s);
	EXPECT_EQ(read_raw(path), "third");

	// Without an extension nothing would tell the temporary file from the target, so init refuses
	// and creates no temporary file.
	EXPECT_FALSE(file_output_serializer_init_safe(&s, path.c_str(), ""));
	EXPECT_FALSE(file_output_serializer_init_safe(&s, path.c_str(), nullptr));
	EXPECT_FALSE(exists(temp));

	// A missing target is simply created.
	const std::string fresh = files.add(temp_name("fresh.mp4"));
	ASSERT_TRUE(file_output_serializer_init_safe(&s, fresh.c_str(), "part"));
	files.add(fresh + ".part");
	EXPECT_EQ(s.write(s.data, "x", 1), 1u);
	file_output_serializer_free(&s);
	EXPECT_EQ(read_raw(fresh), "x");
	EXPECT_FALSE(exists(fresh + ".part"));
}

// Whether the file system under the temporary folder takes a write of size bytes at offset,
// probed with the system's own calls on a file of its own, apart from the serializer.
bool file_system_takes_write_at(int64_t offset, size_t size)
{
	const std::string probe = temp_name("probe-far-write.bin");
	HANDLE file = CreateFileW(test_support::widen(probe).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
				  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
	if (file == INVALID_HANDLE_VALUE)
		return false;
	LARGE_INTEGER at;
	at.QuadPart = offset;
	const std::string data(size, 'p');
	DWORD written = 0;
	// Moving the pointer past the end can succeed by itself; it is the write that meets the limit,
	// so the full count must be written too.
	const bool taken = SetFilePointerEx(file, at, nullptr, FILE_BEGIN) &&
			   WriteFile(file, data.data(), (DWORD)size, &written, nullptr) && written == size;
	CloseHandle(file);
	return taken;
}

// A write far beyond what the file system can hold fails the way a write to a full disk
// does.
TEST(FileSerializer, SafeStreamKeepsTheTargetAfterAFailedWrite)
{
	// This is 4096 bytes short of 2^44, so a block of 1048576 bytes would end 1044480 bytes beyond
	// that boundary.
	const int64_t beyond = (1LL << 44) - 4096;
	const std::string data = pattern(1 << 20, 1);
	if (file_system_takes_write_at(beyond, data.size()))
		GTEST_SKIP() << "this file system takes writes at 16 TiB";

	removed_files files;
	const std::string path = files.add(temp_name("failed.mp4"));
	const std::string temp = files.add(path + ".tmp");
	write_raw(path, "old recording");

	struct serializer s;
	ASSERT_TRUE(file_output_serializer_init_safe(&s, path.c_str(), "tmp"));
	EXPECT_EQ(s.write(s.data, "new recording", 13), 13u);
	size_t written = 0;
	// The refusal may come from the seek or from the write. After a refused seek, written stays 0,
	// so either way the check below holds.
	if (s.seek(s.data, beyond, SERIALIZE_SEEK_START) == beyond)
		written = s.write(s.data, data.data(), data.size());
	EXPECT_LT(written, data.size()) << "a write the file system refuses is reported";

	// Capturing starts here so that the count covers the free alone. The free has to remember the
	// earlier failure and leave the target as it was.
	test_support::LogCapture log;
	file_output_serializer_free(&s);
	EXPECT_EQ(head(read_raw(path)), "old recording");
	EXPECT_TRUE(exists(temp)) << "the incomplete file stays for inspection";
	EXPECT_EQ(log.count(LOG_ERROR), 1);
}

TEST(BufferedFileSerializer, ChunksLandAtTheirPositions)
{
	removed_files files;
	const std::string path = files.add(temp_name("buffered.bin"));
	const std::string data = pattern(3 * 1048576, 2);

	struct serializer s;
	ASSERT_TRUE(buffered_file_serializer_init_defaults(&s, path.c_str()));
	EXPECT_EQ(s.read, nullptr);
	EXPECT_EQ(s.write(s.data, data.data(), data.size()), data.size());
	// The position counts the bytes accepted, even if the I/O thread has not written them yet.
	EXPECT_EQ(s.get_pos(s.data), (int64_t)data.size());
	EXPECT_EQ(s.seek(s.data, 0, SERIALIZE_SEEK_START), 0);
	EXPECT_EQ(s.write(s.data, "sixteen bytes!!!", 16), 16u);
	EXPECT_EQ(s.get_pos(s.data), 16);
	// Relative seeks work on the logical position; "end" moves back from it.
	EXPECT_EQ(s.seek(s.data, 1048576, SERIALIZE_SEEK_CURRENT), 1048576 + 16);
	// The logical position is 1048592, and 16 back from it is 1048576. The file's real end at
	// 3145728 plays no part.
	EXPECT_EQ(s.seek(s.data, 16, SERIALIZE_SEEK_END), 1048576);
	EXPECT_EQ(s.write(s.data, "MID", 3), 3u);
	EXPECT_EQ(s.write(s.data, "", 0), 0u);
	buffered_file_serializer_free(&s);

	std::string expected = data;
	memcpy(&expected[0], "sixteen bytes!!!", 16);
	memcpy(&expected[1048576], "MID", 3);
	const std::string written = read_raw(path);
	ASSERT_EQ(written.size(), expected.size());
	// Comparing inside EXPECT_TRUE keeps 3 MiB of binary data out of a failure message.
	EXPECT_TRUE(written == expected);
}

TEST(BufferedFileSerializer, SmallWritesWaitForTheFree)
{
	removed_files files;
	const std::string path = files.add(temp_name("small.bin"));

	struct serializer s;
	ASSERT_TRUE(buffered_file_serializer_init_defaults(&s, path.c_str()));
	std::string expected;
	for (int i = 0; i < 100; i++) {
		// A seed per piece makes lost or swapped pieces visible in the comparison.
		const std::string piece = pattern(500, i);
		ASSERT_EQ(s.write(s.data, piece.data(), piece.size()), piece.size());
		expected += piece;
	}
	// Under 64 KiB queued: the I/O thread keeps gathering rather than write.
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	EXPECT_EQ(read_raw(path).size(), 0u);

	// The 100 pieces of 500 bytes make 50000, below the 65536 at which writing starts, so it is
	// the free that has to drain the queue.
	buffered_file_serializer_free(&s);
	EXPECT_TRUE(read_raw(path) == expected);
}

TEST(BufferedFileSerializer, LimitsBelowOneChunkStillMakeProgress)
{
	struct {
		size_t max_bufsize;
		size_t chunk_size;
	} cases[] = {
		{100, 0},               // far below the default chunk
		{100, 2097152},         // below a chunk above the initial queue capacity
		{1, 4096},              // below one small chunk
		{8192, 4096},           // room for one chunk only
		{3 * 1048576, 2097152}, // chunk above the initial queue capacity
	};
	for (const auto &c : cases) {
		// Scoped to the loop body, so the file is deleted before the next case reuses its name.
		removed_files files;
		const std::string path = files.add(temp_name("limit.bin"));
		// The extra 123 bytes force a short last chunk: with 4096-byte chunks there are 1280 full
		// ones and then 123 bytes.
		const std::string data = pattern(5 * 1048576 + 123, (unsigned)c.chunk_size);

		struct serializer s;
		ASSERT_TRUE(buffered_file_serializer_init(&s, path.c_str(), c.max_bufsize, c.chunk_size));
		size_t written = 0;
		// One call, so that every chunk but the last has the full chunk size.
		finishes_within(std::chrono::seconds(60), [&] { written = s.write(s.data, data.data(), data.size()); });
		EXPECT_EQ(written, data.size());
		buffered_file_serializer_free(&s);
		EXPECT_TRUE(read_raw(path) == data) << c.max_bufsize << "/" << c.chunk_size;
	}
}

// The file is a pipe whose reader hangs up after a few bytes: the I/O thread's write
// fails while the producer waits for queue space.
TEST(BufferedFileSerializer, WriteErrorReleasesAWaitingProducer)
{
	const std::string pipe_path = "\\\\.\\pipe\\" + temp_name("writer");
	// Inbound means that this end reads, while the serializer opens the same name as a file and
	// writes. The tiny buffers cannot take a 4096-byte chunk at once, so its write can stay
	// blocked until the reader closes the pipe.
	HANDLE pipe = CreateNamedPipeW(widen(pipe_path).c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
				       16, 16, 0, nullptr);
	ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
	std::thread reader([pipe] {
		ConnectNamedPipe(pipe, nullptr);
		char buf[8];
		DWORD got;
		ReadFile(pipe, buf, sizeof(buf), &got, nullptr);
		// Let the producer fill the queue and start waiting before the write fails.
		Sleep(300);
		CloseHandle(pipe);
	});

	test_support::LogCapture log;

	struct serializer s;
	ASSERT_TRUE(buffered_file_serializer_init(&s, pipe_path.c_str(), 65536, 4096));
	// The data is 128 times the 65536-byte queue limit, so the producer has to wait for space.
	const std::string data = pattern(8 * 1048576, 3);
	// Starts at 1, so that a 0 afterwards must have come from the call.
	size_t result = 1;
	finishes_within(std::chrono::seconds(60), [&] { result = s.write(s.data, data.data(), data.size()); });
	EXPECT_EQ(result, 0u);
	reader.join();

	// The stream stays dead until it is freed.
	EXPECT_EQ(s.write(s.data, "x", 1), 0u);
	EXPECT_EQ(s.seek(s.data, 0, SERIALIZE_SEEK_START), -1);
	EXPECT_EQ(s.get_pos(s.data), -1);
	buffered_file_serializer_free(&s);

	int errors = 0;
	bool waited = false;
	for (const auto &line : log.lines) {
		if (line.first == LOG_ERROR) {
			errors++;
			// Searching backwards from position 0 matches just at the start, which makes this a
			// prefix test. The system's error text after it is not compared.
			EXPECT_EQ(line.second.rfind("Error writing to '" + pipe_path + "': ", 0), 0u) << line.second;
		}
		waited = waited || (line.first == LOG_DEBUG && line.second == "Waiting for I/O thread...");
	}
	// The capture spans the later write, seek, position query and free, so a second report from
	// one of them would raise the count.
	EXPECT_EQ(errors, 1) << "the error is reported once";
	EXPECT_TRUE(waited);
}

TEST(BufferedFileSerializer, OpenFailureLeavesNothingAllocated)
{
	// No free follows a failed init, so init itself has to release what it allocated.
	const long before = bnum_allocs();
	struct serializer s;
	EXPECT_FALSE(buffered_file_serializer_init_defaults(&s, temp_name("no/such/folder.bin").c_str()));
	EXPECT_EQ(bnum_allocs(), before);
}

TEST(BitstreamReader, ReadsMostSignificantBitFirstAndStopsAtTheEnd)
{
	// In bits these are 1010 0101 and 0000 1111, so the first four give 0xA and the next four 0x5.
	const uint8_t bytes[] = {0xA5, 0x0F};
	struct bitstream_reader bits;
	bitstream_reader_init(&bits, bytes, sizeof(bytes));
	EXPECT_EQ(bitstream_reader_read_bits(&bits, 4), 0x0A);
	EXPECT_EQ(bitstream_reader_read_bits(&bits, 4), 0x05);
	EXPECT_EQ(bitstream_reader_r8(&bits), 0x0F);
	// Reads past the end return zero bits rather than failing.
	EXPECT_EQ(bitstream_reader_read_bits(&bits, 3), 0);
	EXPECT_EQ(bitstream_reader_r8(&bits), 0);

	bitstream_reader_init(&bits, bytes, sizeof(bytes));
	EXPECT_EQ(bitstream_reader_read_bits(&bits, 1), 1);
	// After the first bit, 0100101, 00001111 and one zero for the missing bit join to 0100 1010
	// 0001 1110.
	EXPECT_EQ(bitstream_reader_r16(&bits), 0x4A1E) << "bits 1..16, the last one past the end";

	// Longer reads return their last 8 bits.
	bitstream_reader_init(&bits, bytes, sizeof(bytes));
	// The first twelve bits are 0xA50, of which 0x50 fits the result.
	EXPECT_EQ(bitstream_reader_read_bits(&bits, 12), 0x50);

	bitstream_reader_init(&bits, nullptr, 0);
	EXPECT_EQ(bitstream_reader_r8(&bits), 0);
}

TEST(BitstreamReader, StopsAfterTheLastByteItsPositionCanHold)
{
	// The position is 8 bits wide: after byte 255 the reader ends instead of wrapping
	// back to byte 0.
	std::vector<uint8_t> bytes(300, 0x00);
	// The 0xFF bytes at 0 and 256 expose both wrong paths: wrapping to the start or running on
	// past 255 would return 0xFF where zeros are expected.
	bytes[0] = 0xFF;
	bytes[255] = 0x81;
	bytes[256] = 0xFF;

	struct bitstream_reader bits;
	bitstream_reader_init(&bits, bytes.data(), bytes.size());
	EXPECT_EQ(bitstream_reader_r8(&bits), 0xFF);
	for (int i = 1; i < 255; i++)
		ASSERT_EQ(bitstream_reader_r8(&bits), 0) << i;
	EXPECT_EQ(bitstream_reader_r8(&bits), 0x81);
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(bitstream_reader_r8(&bits), 0);
	EXPECT_EQ(bits.pos, 255);
}

} // namespace
