// stdio.h first, so that the log format checks know the C99 formatter (%zu) is in use.
#include <stdio.h>

#include "word-list.h"

#include <string.h>
#include <sys/stat.h>

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/os-file.h"

namespace {

constexpr uint64_t reload_interval_ns = 2000000000ULL;
// A file that changes under every read is given up on for this check; the next check
// tries again because the recorded status still differs.
constexpr int max_read_attempts = 3;

struct file_status {
	bool valid;
	int64_t mtime;
	int64_t size;

	bool operator==(const file_status &o) const
	{
		return valid == o.valid && mtime == o.mtime && size == o.size;
	}
};

file_status read_status(const char *path)
{
	struct stat st;
	if (os_stat(path, &st) != 0)
		return {false, 0, 0};
	return {true, (int64_t)st.st_mtime, (int64_t)st.st_size};
}

// Reads the whole file as it is now; false when it cannot be opened or read.
bool read_file(const char *path, std::string &data)
{
	FILE *file = os_fopen(path, "rb");
	if (!file)
		return false;
	char buf[16384];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), file)) > 0)
		data.append(buf, n);
	const bool ok = !ferror(file);
	fclose(file);
	return ok;
}

bool is_trimmed_char(char c)
{
	return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

void free_words(char **words, size_t count)
{
	for (size_t i = 0; i < count; i++)
		bfree(words[i]);
	bfree(words);
}

// Splits the text into entries by the file's rules; the result is a new array of new
// strings (null when there are none).
char **parse_words(const char *text, size_t *count)
{
	std::vector<char *> words;
	std::unordered_set<std::string_view> seen;

	const char *pos = text;
	while (*pos) {
		const char *end = strchr(pos, '\n');
		const char *next = end ? end + 1 : pos + strlen(pos);
		if (!end)
			end = next;

		const char *first = pos;
		const char *last = end;
		while (first < last && is_trimmed_char(*first))
			first++;
		while (last > first && is_trimmed_char(last[-1]))
			last--;
		pos = next;

		const size_t len = (size_t)(last - first);
		if (!len || *first == '#')
			continue;
		if (len > WORD_LIST_MAX_ENTRY_BYTES) {
			blog(LOG_WARNING, "[vorn-bleep] word list: skipping over-long line (%zu bytes)", len);
			continue;
		}
		if (words.size() >= WORD_LIST_MAX_ENTRIES) {
			blog(LOG_WARNING, "[vorn-bleep] word list: ignoring beyond %d entries", WORD_LIST_MAX_ENTRIES);
			break;
		}

		char *word = (char *)bmemdup(first, len + 1);
		word[len] = 0;
		if (!seen.insert(std::string_view(word, len)).second) {
			bfree(word);
			continue;
		}
		words.push_back(word);
	}

	*count = words.size();
	if (words.empty())
		return nullptr;
	char **array = (char **)bmalloc(words.size() * sizeof(char *));
	memcpy(array, words.data(), words.size() * sizeof(char *));
	return array;
}

} // namespace

void word_list_init(struct word_list *list)
{
	if (!kiv_ptr_valid(list, "word_list_init"))
		return;
	memset(list, 0, sizeof(*list));
	list->mtime = -1;
	list->size = -1;
}

bool word_list_load(struct word_list *list, const char *path)
{
	if (!kiv_ptr_valid(list, "word_list_load") || !kiv_ptr_valid(path, "word_list_load"))
		return false;

	// The program may be rewriting the file while it is read. The status taken before and
	// after the read must agree, so that the recorded time and size belong to the text
	// that was parsed: a half-written file then differs from the finished one and is
	// read again at the next check instead of being kept. An empty file is an empty list.
	for (int attempt = 0; attempt < max_read_attempts; attempt++) {
		const file_status before = read_status(path);
		std::string data;
		if (!read_file(path, data))
			return false;
		const file_status after = read_status(path);
		// A rewrite within one tick of the modification time leaves time and size as they
		// were; the bytes read then fall short of the size instead.
		if (!(before == after) || (after.valid && (int64_t)data.size() != after.size))
			continue;

		const size_t skip = data.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
		size_t count = 0;
		char **words = parse_words(data.c_str() + skip, &count);

		free_words(list->words, list->count);
		list->words = words;
		list->count = count;
		list->mtime = after.mtime;
		list->size = after.size;
		list->loaded = true;
		return true;
	}

	blog(LOG_INFO, "[vorn-bleep] word list: file kept changing while being read - keeping the previous list");
	return false;
}

bool word_list_reload_if_changed(struct word_list *list, const char *path, uint64_t now)
{
	if (!kiv_ptr_valid(list, "word_list_reload_if_changed") ||
	    !kiv_ptr_valid(path, "word_list_reload_if_changed"))
		return false;

	if (list->last_check_ns != 0 && now - list->last_check_ns < reload_interval_ns)
		return false;
	list->last_check_ns = now;

	const file_status status = read_status(path);
	if (!status.valid)
		return false;
	if (list->loaded && status.mtime == list->mtime && status.size == list->size)
		return false;
	return word_list_load(list, path);
}

void word_list_free(struct word_list *list)
{
	if (!kiv_ptr_valid(list, "word_list_free"))
		return;
	free_words(list->words, list->count);
	list->words = nullptr;
	list->count = 0;
	list->loaded = false;
	list->last_check_ns = 0;
	list->mtime = -1;
	list->size = -1;
}

bool word_list_contains(const struct word_list *list, const char *text)
{
	if (!kiv_ptr_valid(list, "word_list_contains") || !text)
		return false;
	for (size_t i = 0; i < list->count; i++) {
		if (strcmp(list->words[i], text) == 0)
			return true;
	}
	return false;
}
