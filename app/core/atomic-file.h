#pragma once
// Whole-file replacement that readers never see half done: the bytes go to path + ".tmp",
// are flushed to the disk, and the temporary file is moved over path in one step.

#include <stddef.h>

#include <string>

enum class AtomicWriteStep { none, create, write, replace };

struct AtomicWriteError {
	AtomicWriteStep step = AtomicWriteStep::none;
	unsigned long code = 0; // the system error of the failed step
};

// True when path now holds exactly the size bytes at data. On failure the previous file
// is untouched, the temporary file is removed, and error (when given) says what failed.
bool write_file_atomic(const std::string &path, const void *data, size_t size, AtomicWriteError *error = nullptr);

inline bool write_file_atomic(const std::string &path, const std::string &text, AtomicWriteError *error = nullptr)
{
	return write_file_atomic(path, text.data(), text.size(), error);
}
