/*
 * Writes a whole file through a temporary neighbour that replaces the target only once its bytes
 * are flushed and its handle is closed. A failure at any step records which step it was and the
 * system error, and leaves the target alone.
 */
#include "atomic-file.h"

#include <windows.h>

#include "wide-text.h"

namespace {

class file_handle {
public:
	explicit file_handle(HANDLE handle) : handle_(handle) {}
	~file_handle() { close(); }
	file_handle(const file_handle &) = delete;
	file_handle &operator=(const file_handle &) = delete;

	bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
	HANDLE get() const { return handle_; }
	bool close()
	{
		if (!valid())
			return true;
		const bool closed = CloseHandle(handle_) != 0;
		handle_ = INVALID_HANDLE_VALUE;
		return closed;
	}

private:
	HANDLE handle_;
};

// Reads GetLastError, so it has to run before the clean-up's DeleteFileW can overwrite the code.
bool fail(AtomicWriteError *error, AtomicWriteStep step)
{
	if (error) {
		error->step = step;
		error->code = GetLastError();
	}
	return false;
}

} // namespace

bool write_file_atomic(const std::string &path, const void *data, size_t size, AtomicWriteError *error)
{
	const std::wstring wide_path = utf8_to_wide(path);
	const std::wstring wide_temp = utf8_to_wide(path + ".tmp");
	// WriteFile takes a 32-bit length, so a larger size is refused here instead of being cut by
	// the cast below.
	if (wide_path.empty() || wide_temp.empty() || size > MAXDWORD) {
		SetLastError(ERROR_INVALID_PARAMETER);
		return fail(error, AtomicWriteStep::create);
	}

	file_handle file(CreateFileW(wide_temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
				     nullptr));
	if (!file.valid())
		return fail(error, AtomicWriteStep::create);

	DWORD written = 0;
	bool complete = size == 0 || (WriteFile(file.get(), data, (DWORD)size, &written, nullptr) && written == size);
	complete = complete && FlushFileBuffers(file.get());
	// close() stands first so that it runs even after a failed write. The handle was opened
	// without sharing, so the temporary file can be neither deleted nor moved while it is open.
	complete = file.close() && complete;
	if (!complete) {
		fail(error, AtomicWriteStep::write);
		DeleteFileW(wide_temp.c_str());
		return false;
	}

	if (!MoveFileExW(wide_temp.c_str(), wide_path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
		fail(error, AtomicWriteStep::replace);
		DeleteFileW(wide_temp.c_str());
		return false;
	}
	return true;
}
