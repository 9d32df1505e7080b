/*
 * Offers file, folder and path operations with UTF-8 names on top of the Windows wide-character
 * calls. A name is first converted to UTF-16, through wide_str or a fixed buffer, and results are
 * converted back into bmalloc memory or the caller's buffer. The quick read and write functions
 * build on os_fopen, and the crash-resistant write adds a temporary file that os_safe_replace
 * swaps in. Formatted file names are expanded from the local time and from a video query that
 * another layer installs; that query pointer is the only state shared between calls.
 */
#include "os-file.h"

#include <errno.h>
#include <io.h>
#include <direct.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <memory>

#include <windows.h>
#include <shlobj.h>
#include <rpc.h>

#include "base.h"
#include "bmem.h"
#include "darray.h"
#include "dstr.h"
#include "os-file-internal.h"
#include "os-text.h"

// os_stat hands the caller the runtime's record with 64-bit times and a 32-bit size.
static_assert(sizeof(struct stat) == sizeof(struct _stat64i32), "struct stat is not the 64-bit-time record");

namespace {

const unsigned char utf8_bom[3] = {0xEF, 0xBB, 0xBF};

// A UTF-16 copy of a UTF-8 argument for the length of one Windows call. A null or empty
// argument gives no copy, which every caller treats as failure.
class wide_str {
public:
	// A conversion that reports 0 counts as failure, and whatever it left behind is freed, so a
	// non-null str_ means a usable string.
	explicit wide_str(const char *utf8)
	{
		if (utf8 && *utf8 && !os_utf8_to_wcs_ptr(utf8, 0, &str_)) {
			bfree(str_);
			str_ = nullptr;
		}
	}
	~wide_str() { bfree(str_); }
	wide_str(const wide_str &) = delete;
	wide_str &operator=(const wide_str &) = delete;

	const wchar_t *get() const { return str_; }
	explicit operator bool() const { return str_ != nullptr; }

private:
	wchar_t *str_ = nullptr;
};

// Closes a stream on every path out of a function unless ownership was released.
class file_closer {
public:
	explicit file_closer(FILE *file) : file_(file) {}
	~file_closer()
	{
		if (file_)
			fclose(file_);
	}
	file_closer(const file_closer &) = delete;
	file_closer &operator=(const file_closer &) = delete;

	/* Flushes and closes now; false when buffered bytes could not be written. */
	bool close()
	{
		bool ok = fflush(file_) == 0;
		// Closing can report a write error of its own, so both results count. Afterwards file_ is
		// null, which keeps the destructor from closing the stream a second time.
		if (fclose(file_) != 0)
			ok = false;
		file_ = nullptr;
		return ok;
	}

private:
	FILE *file_;
};

// The result is a bmalloc string the caller frees; a conversion of length 0 gives null.
char *utf8_from_wide(const wchar_t *wstr)
{
	char *str = nullptr;
	if (!os_wcs_to_utf8_ptr(wstr, 0, &str)) {
		bfree(str);
		return nullptr;
	}
	return str;
}

/* Reads everything from the start of the file into a new NUL-terminated block. */
char *read_whole_file(FILE *file, size_t *size_out)
{
	*size_out = 0;
	int64_t size = os_fgetsize(file);
	// One test covers both a failed size query (-1) and an empty file (0), so callers get null for
	// either.
	if (size <= 0 || os_fseeki64(file, 0, SEEK_SET) != 0)
		return nullptr;

	char *data = (char *)bmalloc((size_t)size + 1);
	// The count actually read decides the terminator and the reported size, since a read can
	// deliver less than the measured size. The extra byte in the block leaves room for the
	// terminator.
	size_t got = fread(data, 1, (size_t)size, file);
	if (!got) {
		bfree(data);
		return nullptr;
	}
	data[got] = 0;
	*size_out = got;
	return data;
}

} // namespace

FILE *os_wfopen(const wchar_t *path, const char *mode)
{
	if (!path || !mode)
		return nullptr;
	// _wfopen takes the mode as wide text too, so it goes through the same conversion as a path.
	wide_str wmode(mode);
	if (!wmode)
		return nullptr;
	return _wfopen(path, wmode.get());
}

FILE *os_fopen(const char *path, const char *mode)
{
	wide_str wpath(path);
	if (!wpath)
		return nullptr;
	return os_wfopen(wpath.get(), mode);
}

int os_fseeki64(FILE *file, int64_t offset, int origin)
{
	return _fseeki64(file, offset, origin);
}

int64_t os_ftelli64(FILE *file)
{
	return _ftelli64(file);
}

// Measures by seeking to the end and then puts the stream back where the caller had it, so it can
// be used in the middle of reading.
int64_t os_fgetsize(FILE *file)
{
	if (!file)
		return -1;

	int64_t cur = _ftelli64(file);
	if (cur < 0)
		return -1;
	if (_fseeki64(file, 0, SEEK_END) != 0)
		return -1;

	int64_t size = _ftelli64(file);
	// The seek back may change errno, so the value left by the size query is kept for the caller.
	int size_errno = errno;
	_fseeki64(file, cur, SEEK_SET);
	errno = size_errno;
	return size;
}

// -1 stands for a file that cannot be opened or measured, which keeps it apart from an empty file
// at 0.
int64_t os_get_file_size(const char *path)
{
	FILE *file = os_fopen(path, "rb");
	if (!file)
		return -1;
	int64_t size = os_fgetsize(file);
	fclose(file);
	return size;
}

bool os_file_exists(const char *path)
{
	wide_str wpath(path);
	if (!wpath)
		return false;

	WIN32_FIND_DATAW wfd;
	// The lookup works on directory entries, so folders count as existing and the file itself need
	// not be openable.
	HANDLE find = FindFirstFileW(wpath.get(), &wfd);
	if (find == INVALID_HANDLE_VALUE)
		return false;
	FindClose(find);
	return true;
}

int os_stat(const char *path, struct stat *st)
{
	wchar_t wpath[1024];
	if (!path || !st || !os_utf8_to_wcs(path, 0, wpath, 1024))
		return -1;
	// The cast relies on the two records having the same layout, of which the static_assert above
	// checks the size.
	return _wstat64i32(wpath, (struct _stat64i32 *)st);
}

// Returns a pointer into path, starting at the dot, so it lives only as long as path does.
// "dir/file.tar.gz" gives ".gz".
const char *os_get_path_extension(const char *path)
{
	if (!path)
		return nullptr;

	const char *dot = strrchr(path, '.');
	if (!dot)
		return nullptr;

	const char *slash = strrchr(path, '/');
	const char *backslash = strrchr(path, '\\');
	if (backslash > slash)
		slash = backslash;
	// A dot before the last separator belongs to a folder: in "v1.2/readme" the dot is at 2 and
	// the slash at 4, so there is no extension.
	if (slash && slash > dot)
		return nullptr;
	return dot;
}

size_t os_fread_utf8(FILE *file, char **pstr)
{
	if (!pstr)
		return 0;
	*pstr = nullptr;
	if (!file)
		return 0;

	size_t size;
	char *data = read_whole_file(file, &size);
	if (!data)
		return 0;

	size_t skip = (size >= 3 && memcmp(data, utf8_bom, 3) == 0) ? 3 : 0;
	if (size > skip) {
		// The text is shifted down rather than pointed past the marker, because the caller has to
		// free the block from its start. The extra 1 moves the terminator along. A file holding
		// nothing but the marker ends in the other branch and gives null.
		if (skip)
			memmove(data, data + skip, size - skip + 1);
		*pstr = data;
	} else {
		bfree(data);
	}
	return 0;
}

size_t os_fread_mbs(FILE *file, char **pstr)
{
	if (!pstr)
		return 0;
	*pstr = nullptr;
	if (!file)
		return 0;

	size_t size;
	char *data = read_whole_file(file, &size);
	if (!data)
		return 0;

	char *utf8 = nullptr;
	// The size read is passed on, so the conversion does not have to find the end by itself. The
	// raw block is freed whatever the outcome.
	size_t len = os_mbs_to_utf8_ptr(data, size, &utf8);
	bfree(data);
	if (!len) {
		bfree(utf8);
		return 0;
	}
	*pstr = utf8;
	return len;
}

char *os_quick_read_utf8_file(const char *path)
{
	FILE *file = os_fopen(path, "rb");
	if (!file)
		return nullptr;
	char *str;
	// str needs no starting value: os_fread_utf8 sets it to null before anything can fail. Binary
	// mode in the open above leaves line endings as they are in the file.
	os_fread_utf8(file, &str);
	fclose(file);
	return str;
}

char *os_quick_read_mbs_file(const char *path)
{
	FILE *file = os_fopen(path, "rb");
	if (!file)
		return nullptr;
	char *str;
	os_fread_mbs(file, &str);
	fclose(file);
	return str;
}

bool os_quick_write_utf8_file(const char *path, const char *str, size_t len, bool marker)
{
	// A null str is accepted with len 0, which writes an empty file or just the marker.
	if (len && !str)
		return false;

	FILE *file = os_fopen(path, "wb");
	if (!file)
		return false;

	// Takes over the stream, so the early returns below still close it.
	file_closer closer(file);
	if (marker && fwrite(utf8_bom, 1, sizeof(utf8_bom), file) != sizeof(utf8_bom))
		return false;
	if (len && fwrite(str, 1, len, file) != len)
		return false;
	// Bytes still in the runtime's buffer have not reached the file yet.
	return closer.close();
}

bool os_quick_write_mbs_file(const char *path, const char *str, size_t len)
{
	FILE *file = os_fopen(path, "wb");
	if (!file)
		return false;

	file_closer closer(file);
	// A null or empty str skips the conversion and leaves an empty file as a success.
	if (str && *str) {
		char *mbs = nullptr;
		size_t mbs_len = os_utf8_to_mbs_ptr(str, len, &mbs);
		// Text that could not be converted would leave an empty file behind a success.
		bool written = mbs_len && fwrite(mbs, 1, mbs_len, file) == mbs_len;
		bfree(mbs);
		if (!written)
			return false;
	}
	return closer.close();
}

// Writes the whole text beside the target first and only then swaps it in, so a failed write
// leaves the old file as it was. The path "scene.json" with extension "tmp" or ".tmp" goes through
// "scene.json.tmp".
bool os_quick_write_utf8_file_safe(const char *path, const char *str, size_t len, bool marker,
				   const char *temp_ext, const char *backup_ext)
{
	if (!temp_ext || !*temp_ext) {
		blog(LOG_ERROR, "os_quick_write_utf8_file_safe: invalid temporary extension specified");
		return false;
	}
	if (!path || !*path)
		return false;

	dstr temp_path = {};
	dstr_copy(&temp_path, path);
	if (*temp_ext != '.')
		dstr_cat(&temp_path, ".");
	dstr_cat(&temp_path, temp_ext);

	if (!os_quick_write_utf8_file(temp_path.array, str, len, marker)) {
		blog(LOG_ERROR, "os_quick_write_utf8_file_safe: failed to write to %s", temp_path.array);
		dstr_free(&temp_path);
		return false;
	}

	// Without a backup extension the array stays null, which os_safe_replace takes as no backup
	// wanted.
	dstr backup_path = {};
	if (backup_ext && *backup_ext) {
		dstr_copy(&backup_path, path);
		if (*backup_ext != '.')
			dstr_cat(&backup_path, ".");
		dstr_cat(&backup_path, backup_ext);
	}

	bool replaced = os_safe_replace(path, temp_path.array, backup_path.array) == 0;
	dstr_free(&temp_path);
	dstr_free(&backup_path);
	return replaced;
}

int os_rename(const char *old_path, const char *new_path)
{
	wide_str wold(old_path);
	wide_str wnew(new_path);
	if (!wold || !wnew)
		return -1;
	// An existing target is replaced. Copying is not allowed as a fallback, so a file cannot be
	// moved to another volume this way.
	return MoveFileExW(wold.get(), wnew.get(), MOVEFILE_REPLACE_EXISTING) ? 0 : -1;
}

int os_copyfile(const char *from, const char *to)
{
	wide_str wfrom(from);
	wide_str wto(to);
	if (!wfrom || !wto)
		return -1;
	// TRUE makes the copy fail when the destination already exists, so nothing is overwritten and
	// the result is -1.
	return CopyFileW(wfrom.get(), wto.get(), TRUE) ? 0 : -1;
}

/* The absolute form of a UTF-8 path as a new UTF-16 string; null on failure. */
static wchar_t *full_wide_path(const char *path)
{
	wide_str wpath(path);
	if (!wpath)
		return nullptr;
	// With no buffer the call returns the size including the terminator, but on success with one
	// it returns the length without it: "C:\a" gives 5 and then 4. A second result of at least
	// size means the path no longer fits, for example after a change of the current folder.
	DWORD size = GetFullPathNameW(wpath.get(), 0, nullptr, nullptr);
	if (!size)
		return nullptr;
	wchar_t *full = (wchar_t *)bmalloc(size * sizeof(wchar_t));
	DWORD len = GetFullPathNameW(wpath.get(), size, full, nullptr);
	if (!len || len >= size) {
		bfree(full);
		return nullptr;
	}
	return full;
}

int os_safe_replace(const char *target, const char *from, const char *backup)
{
	// Full paths: some systems' file replacement refuses relative names when no backup
	// is kept.
	std::unique_ptr<wchar_t, decltype(&bfree)> wtarget(full_wide_path(target), bfree);
	std::unique_ptr<wchar_t, decltype(&bfree)> wfrom(full_wide_path(from), bfree);
	// A null or empty backup gives null here and is not an error; ReplaceFileW then keeps no copy
	// of the old file.
	std::unique_ptr<wchar_t, decltype(&bfree)> wbackup(full_wide_path(backup), bfree);
	if (!wtarget || !wfrom)
		return -1;

	if (ReplaceFileW(wtarget.get(), wfrom.get(), wbackup.get(), 0, nullptr, nullptr))
		return 0;

	// Nothing to replace yet: the new file simply takes the name. Some systems report a
	// missing target with another code, so its absence is checked directly too.
	DWORD error = GetLastError();
	bool target_missing = error == ERROR_FILE_NOT_FOUND;
	// The second check is made only when the first code was something else, and any other reason
	// for the failure ends in -1 without touching the target by a move.
	if (!target_missing && GetFileAttributesW(wtarget.get()) == INVALID_FILE_ATTRIBUTES)
		target_missing = GetLastError() == ERROR_FILE_NOT_FOUND;
	if (!target_missing)
		return -1;

	return MoveFileExW(wfrom.get(), wtarget.get(), MOVEFILE_REPLACE_EXISTING) ? 0 : -1;
}

int os_unlink(const char *path)
{
	wide_str wpath(path);
	if (!wpath)
		return -1;
	return DeleteFileW(wpath.get()) ? 0 : -1;
}

int os_rmdir(const char *path)
{
	wide_str wpath(path);
	if (!wpath)
		return -1;
	// Windows removes only empty folders, so the contents have to be deleted first.
	return RemoveDirectoryW(wpath.get()) ? 0 : -1;
}

int os_mkdir(const char *path)
{
	wide_str wpath(path);
	if (!wpath)
		return MKDIR_ERROR;
	if (CreateDirectoryW(wpath.get(), nullptr))
		return MKDIR_SUCCESS;
	// An existing name gets its own result, which lets mkdirs_at go on instead of failing.
	return GetLastError() == ERROR_ALREADY_EXISTS ? MKDIR_EXISTS : MKDIR_ERROR;
}

// Tries the full path first and climbs only on failure. For "a/b/c" with nothing there, the calls
// for a/b/c and a/b fail, a is created, and on the way back a/b and a/b/c follow. The path is cut
// in place at its last '/', so it must be writable and use '/' alone, and the slash is put back
// before the result is looked at.
static int mkdirs_at(char *path)
{
	int result = os_mkdir(path);
	if (result != MKDIR_ERROR)
		return result;

	char *slash = strrchr(path, '/');
	if (!slash)
		return MKDIR_ERROR;

	*slash = 0;
	int parent = mkdirs_at(path);
	*slash = '/';
	if (parent == MKDIR_ERROR)
		return MKDIR_ERROR;
	return os_mkdir(path);
}

int os_mkdirs(const char *path)
{
	dstr dir = {};
	dstr_copy(&dir, path);
	if (!dir.array)
		return MKDIR_ERROR;
	// mkdirs_at splits only at '/', so backslashes are turned first, in a private copy that it may
	// modify.
	dstr_replace(&dir, "\\", "/");
	int result = mkdirs_at(dir.array);
	dstr_free(&dir);
	return result;
}

// The search state between os_readdir calls. FindFirstFileW already delivers an entry on opening,
// so first marks that wfd holds one not yet handed out.
struct os_dir {
	HANDLE handle;
	WIN32_FIND_DATAW wfd;
	bool first;
	struct os_dirent out;
};

os_dir_t *os_opendir(const char *path)
{
	if (!path)
		return nullptr;

	dstr pattern = {};
	dstr_copy(&pattern, path);
	dstr_cat(&pattern, "/*.*");
	wide_str wpattern(pattern.array);
	// The wide copy is independent of the pattern, which can be freed before the result is
	// checked.
	dstr_free(&pattern);
	if (!wpattern)
		return nullptr;

	WIN32_FIND_DATAW wfd;
	HANDLE handle = FindFirstFileW(wpattern.get(), &wfd);
	if (handle == INVALID_HANDLE_VALUE)
		return nullptr;

	// Allocated only once the search has started, so the failure paths above have nothing to free.
	os_dir_t *dir = (os_dir_t *)bzalloc(sizeof(*dir));
	dir->handle = handle;
	dir->wfd = wfd;
	dir->first = true;
	return dir;
}

// Returns the record inside dir, which the next call overwrites and os_closedir frees; a caller
// that keeps a name must copy it. The entries "." and ".." are passed on like any others.
struct os_dirent *os_readdir(os_dir_t *dir)
{
	if (!dir)
		return nullptr;

	if (dir->first)
		dir->first = false;
	else if (!FindNextFileW(dir->handle, &dir->wfd))
		return nullptr;

	os_wcs_to_utf8(dir->wfd.cFileName, 0, dir->out.name, sizeof(dir->out.name));
	dir->out.directory = (dir->wfd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
	return &dir->out;
}

void os_closedir(os_dir_t *dir)
{
	if (!dir)
		return;
	FindClose(dir->handle);
	bfree(dir);
}

// Lists what the pattern matches as one block that os_globfree releases. No match is reported as
// -1 with *pglob left null, not as an empty list.
int os_glob(const char *pattern, int flags, os_glob_t **pglob)
{
	(void)flags;
	if (!pglob)
		return -1;
	*pglob = nullptr;

	wide_str wpattern(pattern);
	if (!wpattern)
		return -1;

	WIN32_FIND_DATAW wfd;
	HANDLE handle = FindFirstFileW(wpattern.get(), &wfd);
	if (handle == INVALID_HANDLE_VALUE)
		return -1;

	// Entries keep the pattern's folder part so that callers can open them directly.
	const char *slash = strrchr(pattern, '/');
	size_t folder_len = slash ? (size_t)(slash - pattern) + 1 : 0;

	DARRAY(struct os_globent) entries;
	da_init(entries);

	// The first match is already in wfd, hence the test at the end. The continue for a name that
	// cannot be converted jumps to that test, so the search still moves on.
	do {
		char *name = utf8_from_wide(wfd.cFileName);
		if (!name)
			continue;

		dstr path = {};
		dstr_ncopy(&path, pattern, folder_len);
		dstr_cat(&path, name);
		bfree(name);

		struct os_globent entry;
		// The entry takes over the string's memory, so path is deliberately not freed here.
		entry.path = path.array;
		entry.directory = (wfd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
		da_push_back(entries, &entry);
	} while (FindNextFileW(handle, &wfd));
	FindClose(handle);

	os_glob_t *glob = (os_glob_t *)bzalloc(sizeof(*glob));
	glob->count = entries.num;
	// The array also changes hands without a copy and is freed by os_globfree.
	glob->entries = entries.array;
	*pglob = glob;
	return 0;
}

void os_globfree(os_glob_t *pglob)
{
	if (!pglob)
		return;
	for (size_t i = 0; i < pglob->count; i++)
		bfree(pglob->entries[i].path);
	bfree(pglob->entries);
	bfree(pglob);
}

char *os_getcwd(char *path, size_t size)
{
	wchar_t wpath[MAX_PATH];
	// The fixed buffer limits the folder to MAX_PATH wide characters including the terminator; a
	// longer one gives null.
	if (!path || !size || !_wgetcwd(wpath, MAX_PATH))
		return nullptr;
	if (!os_wcs_to_utf8(wpath, 0, path, size))
		return nullptr;
	return path;
}

int os_chdir(const char *path)
{
	wide_str wpath(path);
	if (!wpath)
		return -1;
	return _wchdir(wpath.get()) == 0 ? 0 : -1;
}

static char *known_folder_path(REFKNOWNFOLDERID id)
{
	PWSTR wpath = nullptr;
	HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &wpath);
	char *path = SUCCEEDED(hr) ? utf8_from_wide(wpath) : nullptr;
	// The shell's string has its own allocator and must be released on failure too; a null pointer
	// is accepted.
	CoTaskMemFree(wpath);
	return path;
}

// Returns the length written without the terminator, or -1; dst is written only when the whole
// path fits.
static int known_folder_path_into(REFKNOWNFOLDERID id, char *dst, size_t size, const char *name)
{
	if (!dst || !size)
		return -1;

	char *folder = known_folder_path(id);
	if (!folder)
		return -1;

	dstr path = {};
	// path takes over folder's memory, so freeing path later covers both.
	dstr_init_move_array(&path, folder);
	if (name && *name) {
		dstr_cat(&path, "\\");
		dstr_cat(&path, name);
	}

	int result = -1;
	// Strictly less, to leave room for the terminator: a size of 10 takes at most 9 bytes.
	if (path.len < size) {
		memcpy(dst, path.array, path.len + 1);
		result = (int)path.len;
	}
	dstr_free(&path);
	return result;
}

static char *known_folder_path_ptr(REFKNOWNFOLDERID id, const char *name)
{
	char *folder = known_folder_path(id);
	if (!folder)
		return nullptr;

	dstr path = {};
	dstr_init_move_array(&path, folder);
	// The separator is added even without a name, so the result can be extended directly.
	// known_folder_path_into adds it only in front of a name.
	dstr_cat(&path, "\\");
	if (name && *name)
		dstr_cat(&path, name);
	return path.array;
}

int os_get_config_path(char *dst, size_t size, const char *name)
{
	return known_folder_path_into(FOLDERID_RoamingAppData, dst, size, name);
}

char *os_get_config_path_ptr(const char *name)
{
	return known_folder_path_ptr(FOLDERID_RoamingAppData, name);
}

int os_get_program_data_path(char *dst, size_t size, const char *name)
{
	return known_folder_path_into(FOLDERID_ProgramData, dst, size, name);
}

char *os_get_program_data_path_ptr(const char *name)
{
	return known_folder_path_ptr(FOLDERID_ProgramData, name);
}

char *os_get_executable_path_ptr(const char *name)
{
	// Long-path installs can exceed MAX_PATH; grow until the whole name fits.
	DWORD capacity = MAX_PATH;
	wchar_t *wpath = nullptr;
	for (;;) {
		wpath = (wchar_t *)brealloc(wpath, capacity * sizeof(wchar_t));
		DWORD len = GetModuleFileNameW(nullptr, wpath, capacity);
		if (!len) {
			bfree(wpath);
			return nullptr;
		}
		// A name that does not fit is cut and reported with the full capacity, so only a smaller
		// length proves it is complete.
		if (len < capacity)
			break;
		// The capacity doubles from 260 and passes 32768 at 33280; if even that buffer is too
		// small, the search ends with null.
		if (capacity >= 32768) {
			bfree(wpath);
			return nullptr;
		}
		capacity *= 2;
	}

	char *module_path = utf8_from_wide(wpath);
	bfree(wpath);
	if (!module_path)
		return nullptr;

	dstr path = {};
	dstr_init_move_array(&path, module_path);
	dstr_replace(&path, "\\", "/");
	// Keeps the folder with its final slash: "C:/app/bin/x.exe" becomes "C:/app/bin/", to which
	// name is added directly. A null or empty name returns the folder alone.
	const char *slash = strrchr(path.array, '/');
	if (slash)
		dstr_resize(&path, (size_t)(slash - path.array) + 1);
	else
		dstr_free(&path);

	if (name && *name)
		dstr_cat(&path, name);
	return path.array;
}

size_t os_get_abs_path(const char *path, char *abspath, size_t size)
{
	wchar_t wpath[MAX_PATH];
	wchar_t wabs[MAX_PATH];
	if (!abspath || !path || !os_utf8_to_wcs(path, 0, wpath, MAX_PATH))
		return 0;
	// A relative path is resolved against the current folder; the file does not have to exist.
	if (!_wfullpath(wabs, wpath, MAX_PATH))
		return 0;
	return os_wcs_to_utf8(wabs, 0, abspath, size);
}

char *os_get_abs_path_ptr(const char *path)
{
	char *abspath = (char *)bmalloc(MAX_PATH);
	if (!os_get_abs_path(path, abspath, MAX_PATH)) {
		bfree(abspath);
		return nullptr;
	}
	return abspath;
}

int64_t os_get_free_space(const char *path)
{
	wchar_t wpath[MAX_PATH];
	wchar_t wabs[MAX_PATH];
	// The path is made absolute first, so a relative one is measured on the volume of the current
	// folder.
	if (!path || !os_utf8_to_wcs(path, 0, wpath, MAX_PATH) || !_wfullpath(wabs, wpath, MAX_PATH))
		return -1;

	ULARGE_INTEGER available;
	if (!GetDiskFreeSpaceExW(wabs, &available, nullptr, nullptr))
		return -1;
	// The first value counts the bytes available to the calling user, which a quota can make
	// smaller than the free space of the disk.
	return (int64_t)available.QuadPart;
}

uint64_t os_get_free_disk_space(const char *path)
{
	wide_str wpath(path);
	ULARGE_INTEGER available;
	// Failure gives 0 here, the same as a full disk, unlike the -1 of os_get_free_space.
	if (!wpath || !GetDiskFreeSpaceExW(wpath.get(), &available, nullptr, nullptr))
		return 0;
	return available.QuadPart;
}

namespace {

// Atomic, so the query can be installed or removed while another thread generates a name.
std::atomic<os_filename_video_query_t> filename_video_query{nullptr};

struct date_code {
	const char *code;
	const char *strftime_text;
};

// Tried in this order at every position, so the longer codes win over their prefixes.
constexpr date_code date_codes[] = {
	{"%CCYY", "%Y"}, {"%YY", "%y"}, {"%MM", "%m"}, {"%DD", "%d"}, {"%hh", "%H"}, {"%mm", "%M"},
	{"%ss", "%S"},   {"%%", "%%"},  {"%a", "%a"},  {"%A", "%A"},  {"%b", "%b"},  {"%B", "%B"},
	{"%d", "%d"},    {"%H", "%H"},  {"%I", "%I"},  {"%m", "%m"},  {"%M", "%M"},  {"%p", "%p"},
	{"%S", "%S"},    {"%y", "%y"},  {"%Y", "%Y"},  {"%z", "%z"},  {"%Z", "%Z"},
};

bool has_non_space(const char *text)
{
	for (; *text; text++) {
		if (*text != ' ')
			return true;
	}
	return false;
}

/* Expands the date code starting at pos, if any; returns the length of its result. */
size_t expand_date_code(dstr *name, size_t pos, const struct tm *now)
{
	for (const date_code &code : date_codes) {
		size_t code_len = strlen(code.code);
		if (astrcmp_n(name->array + pos, code.code, code_len) != 0)
			continue;

		char text[128];
		size_t len = strftime(text, sizeof(text), code.strftime_text, now);
		if (!len)
			continue;

		if (has_non_space(text)) {
			// The code is replaced in place and the result's length returned, not the code's:
			// "%CCYY" is 5 bytes, but "2024" lets the caller move on by 4. For "%%" the result is
			// one '%', which the caller steps over so that it does not start a new code.
			dstr_remove(name, pos, code_len);
			dstr_insert(name, pos, text);
		}
		return len;
	}
	return 0;
}

/* Expands the engine code starting at pos, if any; returns the length of its result. */
size_t expand_engine_code(dstr *name, size_t pos, const os_filename_video &video, time_t now)
{
	const char *cmp = name->array + pos;
	char text[128];
	size_t code_len;

	if (astrcmp_n(cmp, "%FPS", 4) == 0) {
		code_len = 4;
		// 30000/1001 gives "29.97" and 60/1 gives "60". Without video the denominator is 0, which
		// takes the plain branch and avoids a division by zero.
		if (video.fps_den > 1)
			snprintf(text, sizeof(text), "%.2f", (double)video.fps_num / (double)video.fps_den);
		else
			snprintf(text, sizeof(text), "%u", video.fps_num);
	} else if (astrcmp_n(cmp, "%CRES", 5) == 0) {
		code_len = 5;
		snprintf(text, sizeof(text), "%ux%u", video.base_width, video.base_height);
	} else if (astrcmp_n(cmp, "%ORES", 5) == 0) {
		code_len = 5;
		snprintf(text, sizeof(text), "%ux%u", video.output_width, video.output_height);
	} else if (astrcmp_n(cmp, "%VF", 3) == 0) {
		code_len = 3;
		snprintf(text, sizeof(text), "%s", video.format_name);
	} else if (astrcmp_n(cmp, "%s", 2) == 0) {
		code_len = 2;
		// The time in seconds as time() returned it, from the same reading as the date codes.
		snprintf(text, sizeof(text), "%lld", (long long)now);
	} else {
		return 0;
	}

	// cmp points into the string being changed, so it is not used from here on.
	dstr_remove(name, pos, code_len);
	dstr_insert(name, pos, text);
	return strlen(text);
}

/* Cuts text to at most max bytes without splitting a UTF-8 character: the cut moves back
 * only over the first bytes of a character that the cut would split, which are at most
 * three and follow its lead byte. Bytes that belong to no character (continuation bytes
 * without a lead) are cut like any other byte. */
void truncate_utf8(dstr *text, size_t max)
{
	if (text->len <= max)
		return;
	const unsigned char *bytes = (const unsigned char *)text->array;
	size_t len = max;
	// bytes[len] is the first byte to be dropped. Only a continuation byte there can mean that the
	// cut falls inside a character.
	if ((bytes[len] & 0xC0) == 0x80) {
		for (size_t back = 1; back <= 3 && back <= len; back++) {
			const unsigned char c = bytes[len - back];
			if ((c & 0xC0) == 0x80)
				continue;
			const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
			// With max 255 and a three-byte character at 254, the lead is found at back 1; 1 is
			// less than 3, so the cut moves to 254. If the character ends before the cut, back is
			// not less than length and the cut stays.
			if (back < length)
				len -= back;
			break;
		}
	}
	dstr_resize(text, len);
}

} // namespace

void os_set_filename_video_query(os_filename_video_query_t query)
{
	filename_video_query.store(query);
}

// Scans format once from left to right, trying the date codes before the engine codes at each
// position. The result is a string the caller frees.
char *os_generate_formatted_filename(const char *extension, bool space, const char *format)
{
	time_t now = time(nullptr);
	struct tm local_now = {};
	localtime_s(&local_now, &now);

	// Without video the engine codes report zeros and "None" rather than stale values.
	os_filename_video video = {};
	// Loaded once, so the null test and the call use the same pointer even if the query is removed
	// in between.
	const os_filename_video_query_t query = filename_video_query.load();
	// A query that returns false may have filled some fields, so they are all reset.
	if (!query || !query(&video))
		video = os_filename_video{};
	if (!video.format_name)
		video.format_name = "None";

	dstr name = {};
	dstr_copy(&name, format);

	size_t pos = 0;
	while (pos < name.len) {
		size_t advance = expand_date_code(&name, pos, &local_now);
		if (!advance)
			advance = expand_engine_code(&name, pos, video, now);

		// Expanded text is skipped and so is not expanded again. A '%' that starts no known code
		// is removed without moving on, so "%Q" becomes "Q" and the 'Q' is looked at next.
		if (advance)
			pos += advance;
		else if (name.array[pos] == '%')
			dstr_remove(&name, pos, 1);
		else
			pos++;
	}

	// Runs after the expansion, so spaces from the codes' results are replaced too; the extension
	// is added later and keeps its own.
	if (!space && name.array)
		dstr_replace(&name, " ", "_");

	if (extension && *extension) {
		dstr_cat(&name, ".");
		dstr_cat(&name, extension);
	}

	// The limit is in bytes and covers the name together with its extension.
	truncate_utf8(&name, 255);
	return name.array;
}

char *os_generate_uuid(void)
{
	UUID uuid;
	RPC_STATUS status = UuidCreate(&uuid);
	// A UUID that is unique only on this machine is accepted as well; any other status ends the
	// program.
	if (status != RPC_S_OK && status != RPC_S_UUID_LOCAL_ONLY)
		bcrash("Failed to get UUID, RPC_STATUS: %ld", (long)status);

	// 32 hex digits and 4 dashes make 36 characters, plus the terminator.
	char *text = (char *)bmalloc(37);
	snprintf(text, 37, "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", (unsigned long)uuid.Data1,
		 uuid.Data2, uuid.Data3, uuid.Data4[0], uuid.Data4[1], uuid.Data4[2], uuid.Data4[3],
		 uuid.Data4[4], uuid.Data4[5], uuid.Data4[6], uuid.Data4[7]);
	return text;
}
