/*
 * Reads the word list file into a reply for the page and writes the page's list back over it.
 * Loading trims each line and skips blanks and comments; saving starts again from the fixed header
 * line, so comments added by hand do not survive a save.
 */
#include "word-list.h"
#include "app-paths.h"

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/os-file.h"

const char *const words_header_line =
	"# TessaribonSorvel 敏感词库（一行一词，# 开头为注释；保存后约 2 秒自动生效）\n";

namespace {

constexpr size_t max_status_bytes = 255;

// Cuts UTF-8 text to at most max bytes without splitting a character.
std::string cut_utf8(const std::string &text, size_t max)
{
	if (text.size() <= max)
		return text;
	size_t end = max;
	// Bytes of the form 10xxxxxx continue a character. If a three-byte character starts at index
	// 254, the cut at 255 steps back to 254 and drops it whole.
	while (end > 0 && (text[end] & 0xC0) == 0x80)
		end--;
	return text.substr(0, end);
}

bool is_space(char c)
{
	return c == ' ' || c == '\t' || c == '\r';
}

} // namespace

std::string words_dir()
{
	return config_root() + "/plugin_config/vorn-bleep-filter";
}

std::string words_path()
{
	return words_dir() + "/vorn-bleep-words.txt";
}

kiv_data_t *words_load(const std::string &asr_status)
{
	const std::string path = words_path();
	kiv_data_t *reply = kiv_data_create();
	kiv_data_set_string(reply, "type", "words");
	kiv_data_set_string(reply, "path", path.c_str());
	kiv_data_set_string(reply, "asrStatus", cut_utf8(asr_status, max_status_bytes).c_str());

	kiv_data_array_t *words = kiv_data_array_create();
	// A file that cannot be read yields null, and the reply then carries an empty array instead of
	// lacking the key.
	if (char *text = os_quick_read_utf8_file(path.c_str())) {
		const std::string content = text;
		bfree(text);
		size_t pos = 0;
		while (pos < content.size()) {
			size_t end = content.find('\n', pos);
			if (end == std::string::npos)
				end = content.size();
			size_t first = pos;
			while (first < end && is_space(content[first]))
				first++;
			// Trimming also removes the carriage return of files saved with Windows line ends.
			size_t last = end;
			while (last > first && is_space(content[last - 1]))
				last--;
			if (last > first && content[first] != '#') {
				kiv_data_t *item = kiv_data_create();
				kiv_data_set_string(item, "word", content.substr(first, last - first).c_str());
				kiv_data_array_push_back(words, item);
				// The array holds its own reference after the push, so this one has to go.
				kiv_data_release(item);
			}
			pos = end + 1;
		}
	}
	kiv_data_set_array(reply, "words", words);
	kiv_data_array_release(words);
	return reply;
}

bool words_save(kiv_data_t *command)
{
	kiv_data_array_t *words = kiv_data_get_array(command, "words");
	if (!words)
		return false;

	std::string text = words_header_line;
	const size_t count = kiv_data_array_count(words);
	for (size_t i = 0; i < count; i++) {
		kiv_data_t *item = kiv_data_array_item(words, i);
		const char *word = kiv_data_get_string(item, "word");
		if (word && *word) {
			text += word;
			text += '\n';
		}
		kiv_data_release(item);
	}
	kiv_data_array_release(words);

	const std::string path = words_path();
	// The folder may not exist before the first save.
	os_mkdirs(words_dir().c_str());
	// Replaced in one step, so the filter's reader never sees half a list; the temporary
	// name differs from the word sync's own.
	if (!os_quick_write_utf8_file_safe(path.c_str(), text.data(), text.size(), false, "ui-saving", nullptr)) {
		blog(LOG_ERROR, "[ctrl] words_save: cannot open %s", path.c_str());
		return false;
	}
	blog(LOG_INFO, "[ctrl] words saved: %zu entries -> %s", count, path.c_str());
	return true;
}
