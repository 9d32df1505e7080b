/*
 * Tests loading and saving of the word list against a real file under the configuration folder. A
 * case writes the file directly or passes parsed JSON to words_save, then compares the raw text or
 * the words in the reply of words_load. The cases share one path, so the fixture clears it before
 * and after each of them.
 */
#include "test-support.h"

#include "app-paths.h"
#include "word-list.h"
#include "foundation/os-file.h"

using test_support::LogCapture;
using test_support::read_file_or_missing;
using test_support::write_file_bytes;

namespace {

class WordList : public ::testing::Test {
protected:
	void SetUp() override { clear(); }
	void TearDown() override { clear(); }

	// Leaves neither the list nor its folder, which a save before made (or a file a case
	// put in its place).
	static void clear()
	{
		// The list goes first, since a folder must be empty to be removed. Calls that do not fit
		// what is there fail, and that is ignored.
		os_unlink(words_path().c_str());
		os_unlink(words_dir().c_str());
		os_rmdir(words_dir().c_str());
	}
	static void write(const std::string &text)
	{
		os_mkdirs(words_dir().c_str());
		write_file_bytes(words_path(), text);
	}
	// Keeps order and duplicates. The reply stays the caller's to release, while the array and
	// each item are references released here.
	static std::vector<std::string> loaded_words(kiv_data_t *reply)
	{
		std::vector<std::string> words;
		kiv_data_array_t *array = kiv_data_get_array(reply, "words");
		for (size_t i = 0; i < kiv_data_array_count(array); i++) {
			kiv_data_t *item = kiv_data_array_item(array, i);
			words.emplace_back(kiv_data_get_string(item, "word"));
			kiv_data_release(item);
		}
		kiv_data_array_release(array);
		return words;
	}
	static std::vector<std::string> read_back()
	{
		kiv_data_t *reply = words_load("");
		std::vector<std::string> words = loaded_words(reply);
		kiv_data_release(reply);
		return words;
	}
	// The command still belongs to this helper after words_save, which is why it is released here.
	static bool save(const char *json)
	{
		kiv_data_t *command = kiv_data_create_from_json(json);
		const bool saved = words_save(command);
		kiv_data_release(command);
		return saved;
	}
};

using Words = std::vector<std::string>;

} // namespace

TEST_F(WordList, PathUnderPluginConfig)
{
	EXPECT_EQ(words_path(), config_root() + "/plugin_config/vorn-bleep-filter/vorn-bleep-words.txt");
}

TEST_F(WordList, ReadingSplitsTrimsAndSkipsComments)
{
	// A # starts a comment only as the first character after trimming, so "c#d" stays a word. A
	// byte order mark is dropped, and the last line needs no line break.
	const struct {
		std::string text;
		Words words;
	} cases[] = {
		{"<missing>", {}},
		{words_header_line, {}},
		{"a\nb\n", {"a", "b"}},
		{"a\r\nb\r\n", {"a", "b"}},
		{"\n\n  a word \t\r\n\t#comment\n# another\n  #indented comment\nc#d\n\n\nlast", {"a word", "c#d", "last"}},
		{"\xEF\xBB\xBF敏感词\n重复\n重复\n", {"敏感词", "重复", "重复"}},
	};
	for (const auto &c : cases) {
		clear();
		if (c.text != "<missing>")
			write(c.text);
		EXPECT_EQ(read_back(), c.words) << c.text;
	}
}

TEST_F(WordList, ReplyCarriesTypePathAndCutStatus)
{
	const std::string status = std::string(254, 's') + "敏"; // 257 bytes: cut before the character
	kiv_data_t *reply = words_load(status);
	EXPECT_STREQ(kiv_data_get_string(reply, "type"), "words");
	EXPECT_EQ(kiv_data_get_string(reply, "path"), words_path());
	// The last character takes 3 bytes and is dropped whole, since a cut inside it would leave
	// broken UTF-8.
	EXPECT_EQ(kiv_data_get_string(reply, "asrStatus"), std::string(254, 's'));
	EXPECT_TRUE(loaded_words(reply).empty());
	kiv_data_release(reply);
}

TEST_F(WordList, SaveWritesHeaderAndWordsInOrderAndReadsBack)
{
	LogCapture log;
	EXPECT_TRUE(save("{\"words\":[{\"word\":\"甲\"},{\"word\":\"\"},{\"other\":1},{\"word\":\" spaced \"},{\"word\":\"甲\"}]}"));
	// Spaces are written as given and trimmed on loading, so " spaced " comes back as "spaced".
	EXPECT_EQ(read_file_or_missing(words_path()), std::string(words_header_line) + "甲\n spaced \n甲\n");
	// Counts the entries received, not the lines written: 5 came in, and the empty one and the one
	// without "word" left no line.
	EXPECT_EQ(log.count(LOG_INFO, "[ctrl] words saved: 5 entries -> " + words_path()), 1);
	EXPECT_EQ(read_back(), (Words{"甲", "spaced", "甲"}));
	// Replaced in one step: no temporary file is left behind.
	EXPECT_EQ(read_file_or_missing(words_path() + ".ui-saving"), "<missing>");
}

TEST_F(WordList, SaveEdgeCases)
{
	// An empty array is a valid save that leaves just the header, unlike a missing array.
	EXPECT_TRUE(save("{\"words\":[]}"));
	EXPECT_EQ(read_file_or_missing(words_path()), words_header_line);
	EXPECT_TRUE(read_back().empty());

	// The file holds one word per line, so a line break inside a word gives two words on reading.
	EXPECT_TRUE(save("{\"words\":[{\"word\":\"line\\nbreak\"}]}"));
	EXPECT_EQ(read_back(), (Words{"line", "break"}));

	// Without an array the file is left as it is.
	write("kept\n");
	EXPECT_FALSE(save("{\"cmd\":\"saveWords\"}"));
	EXPECT_FALSE(words_save(nullptr));
	EXPECT_EQ(read_file_or_missing(words_path()), "kept\n");
}

TEST_F(WordList, SaveThatCannotWriteReportsAndKeepsNothingHalfWritten)
{
	// A file where the folder should be: neither the folder nor the list can be made.
	os_mkdirs((config_root() + "/plugin_config").c_str());
	write_file_bytes(words_dir(), "not a folder");
	LogCapture log;
	EXPECT_FALSE(save("{\"words\":[{\"word\":\"a\"}]}"));
	EXPECT_EQ(log.count(LOG_ERROR, "[ctrl] words_save: cannot open " + words_path()), 1);
	// The file in the way is left untouched by the failed save.
	EXPECT_EQ(read_file_or_missing(words_dir()), "not a folder");
}
