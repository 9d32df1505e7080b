/*
 * Writes small locale files, loads them with text_lookup_create and text_lookup_add, and compares
 * what text_lookup_getstr finds with the expected values. The cases cover the line syntax, both
 * line-end styles, one file laid over another, refused input and a larger set of keys. A temp_file
 * owns each file on disk and removes it at the end of its scope, while the lookup has to be
 * destroyed by the test itself. Several tests compare the allocation count before and after to
 * show that nothing is left behind.
 */
#include <gtest/gtest.h>

#include <process.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "foundation/bmem.h"
#include "foundation/text-lookup.h"

namespace {

/* Names unique to this process: test cases run in parallel in one folder. */
struct temp_file {
	std::string path;
	// With a tag alone no file is created, which gives a test the path of a missing file.
	explicit temp_file(const std::string &tag)
		: path("text-lookup-test-" + std::to_string(_getpid()) + "-" + tag + ".ini")
	{
		// A process id can be reused, so a file left by an earlier run may have this very name.
		remove(path.c_str());
	}
	temp_file(const std::string &tag, const std::string &bytes) : temp_file(tag) { write(bytes); }
	~temp_file() { remove(path.c_str()); }
	// Separate from the constructor because ASSERT macros need a function that returns void.
	void write(const std::string &bytes) const
	{
		// Binary mode keeps the bytes as given; text mode on Windows would turn each \n into \r\n
		// and spoil the line-end cases.
		FILE *file = fopen(path.c_str(), "wb");
		ASSERT_NE(file, nullptr);
		fwrite(bytes.data(), 1, bytes.size(), file);
		fclose(file);
	}
	const char *c_str() const { return path.c_str(); }
};

// The quotes tell an empty value, '', from a missing key, (absent). The value is copied into a
// string, so the result stays valid after the lookup is destroyed.
std::string lookup_value(text_lookup *lookup, const std::string &key)
{
	const char *value = nullptr;
	if (!text_lookup_getstr(lookup, key.c_str(), &value))
		return "(absent)";
	return "'" + std::string(value) + "'";
}

struct entry {
	std::string key;
	std::string value; /* "(absent)" or the value in quotes */
};

struct locale_case {
	const char *what;
	std::string text;
	std::vector<entry> expect;
};

TEST(TextLookup, ParsesLocaleLines)
{
	// Expected values carry the quotes added by lookup_value. In the file, Title2=Hello, world
	// ends at the space and gives Hello, with its comma. The sequences \n, \t, \r and \" are
	// converted, with or without quotes around the value, but a double backslash stays two
	// characters. In "Key = value" the space after the key ends it and the value is one space.
	const locale_case cases[] = {
		{"quoted value keeps its spaces, unquoted stops at one",
		 "Title=\"Hello, world\"\nTitle2=Hello, world\n",
		 {{"Title", "'Hello, world'"}, {"Title2", "'Hello,'"}}},
		{"escapes inside quotes",
		 "Esc=\"a\\nb \\\"q\\\" c\"\nTab=a\\tb\\rc\nTwo=\"x\\\\y\"\n",
		 {{"Esc", "'a\nb \"q\" c'"}, {"Tab", "'a\tb\rc'"}, {"Two", "'x\\\\y'"}}},
		{"comments and empty lines",
		 "# Key=no\n\n\nKey=abc#def\nAfter=\"v\" # trailing\n#\n",
		 {{"Key", "'abc'"}, {"After", "'v'"}, {"# Key", "(absent)"}}},
		{"spaces around = give a single space",
		 "Key = value\nOther value\n",
		 {{"Key", "' '"}, {"Other", "' '"}}},
		{"a key alone adds nothing", "Lonely\nNext=1\n", {{"Lonely", "(absent)"}, {"Next", "'1'"}}},
		{"a leading space becomes the key", " Indented=x\n", {{" ", "'Indented'"}, {"Indented", "(absent)"}}},
		{"later duplicate replaces", "Dup=1\nDup=2\n", {{"Dup", "'2'"}}},
		{"a second = is the value", "K==x\n", {{"K", "'='"}}},
		{"CR LF line ends", "A=1\r\nB=\"two words\"\r\n\r\nC=3", {{"A", "'1'"}, {"B", "'two words'"}, {"C", "'3'"}}},
		{"byte-order mark", "\xEF\xBB\xBF" "First=1\n", {{"First", "'1'"}}},
		{"unterminated quotes end at the line", "Open=\"\nOpen2=\"abc\nOpen3=\"a\\\nNext=n\n",
		 {{"Open", "''"}, {"Open2", "'abc'"}, {"Open3", "'a\\'"}, {"Next", "'n'"}}},
		{"quoted text ends at the end of the file", "Q=\"abc", {{"Q", "'abc'"}}},
		{"quoted key and empty value", "\"my key\"=\"\"\n", {{"my key", "''"}}},
		{"text after the value is ignored", "A=1 B=2\nC=3\n", {{"A", "'1'"}, {"B", "(absent)"}, {"C", "'3'"}}},
		{"keys are case-sensitive", "Key=1\n", {{"key", "(absent)"}}},
	};

	const long allocs = bnum_allocs();
	for (const locale_case &c : cases) {
		SCOPED_TRACE(c.what);
		// Each round reuses the same name: the previous temp_file has already removed its file
		// when the next one is written.
		temp_file file("case", c.text);
		text_lookup *lookup = text_lookup_create(file.c_str());
		ASSERT_NE(lookup, nullptr);
		for (const entry &e : c.expect)
			EXPECT_EQ(lookup_value(lookup, e.key), e.value) << "key '" << e.key << "'";
		text_lookup_destroy(lookup);
	}
	EXPECT_EQ(bnum_allocs(), allocs);
}

TEST(TextLookup, CrLfFileReadsLikeLfFile)
{
	// Mixes a comment, quoted and unquoted values, an empty line and spaces around the equals
	// sign, so that each meets both line ends.
	const std::string lf = "# header\nA=1\nB=\"x y\"\nC=abc#d\n\nD = e\n";
	std::string crlf;
	for (char ch : lf)
		crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);

	temp_file lf_file("lf", lf), crlf_file("crlf", crlf);
	text_lookup *a = text_lookup_create(lf_file.c_str());
	text_lookup *b = text_lookup_create(crlf_file.c_str());
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	for (const char *key : {"A", "B", "C", "D", "# header"})
		EXPECT_EQ(lookup_value(a, key), lookup_value(b, key)) << key;
	// The loop shows only that both files agree, which they would also do if every key were
	// absent; this pins one real value.
	EXPECT_EQ(lookup_value(b, "B"), "'x y'");
	text_lookup_destroy(a);
	text_lookup_destroy(b);
}

TEST(TextLookup, LocaleFileOverDefaultFile)
{
	temp_file defaults("en", "Hello=Hello\nBye=Goodbye\nOnlyDefault=kept\n");
	temp_file chosen("de", "Hello=Hallo\nBye=\"Auf Wiedersehen\"\nOnlyChosen=neu\n");

	const long allocs = bnum_allocs();
	text_lookup *lookup = text_lookup_create(defaults.c_str());
	ASSERT_NE(lookup, nullptr);
	// The added file wins for keys in both, Hello and Bye; OnlyDefault survives and OnlyChosen is
	// new.
	EXPECT_TRUE(text_lookup_add(lookup, chosen.c_str()));
	EXPECT_EQ(lookup_value(lookup, "Hello"), "'Hallo'");
	EXPECT_EQ(lookup_value(lookup, "Bye"), "'Auf Wiedersehen'");
	EXPECT_EQ(lookup_value(lookup, "OnlyDefault"), "'kept'");
	EXPECT_EQ(lookup_value(lookup, "OnlyChosen"), "'neu'");

	/* Files that cannot be read or hold no text change nothing. */
	temp_file missing("missing"), empty("empty", ""), mark_only("mark", "\xEF\xBB\xBF");
	temp_file comments_only("comments", "# nothing here\n\n");
	EXPECT_FALSE(text_lookup_add(lookup, missing.c_str()));
	EXPECT_FALSE(text_lookup_add(lookup, empty.c_str()));
	// A file with nothing but a byte-order mark counts as empty.
	EXPECT_FALSE(text_lookup_add(lookup, mark_only.c_str()));
	EXPECT_FALSE(text_lookup_add(lookup, nullptr));
	// Succeeds although it adds no key: the result tells whether there was text to read, not
	// whether entries were found.
	EXPECT_TRUE(text_lookup_add(lookup, comments_only.c_str()));
	EXPECT_EQ(lookup_value(lookup, "Hello"), "'Hallo'");

	/* An absent key leaves the output untouched. */
	const char *out = "untouched";
	EXPECT_FALSE(text_lookup_getstr(lookup, "Absent", &out));
	EXPECT_STREQ(out, "untouched");
	EXPECT_FALSE(text_lookup_getstr(lookup, nullptr, &out));
	EXPECT_FALSE(text_lookup_getstr(lookup, "Hello", nullptr));
	EXPECT_FALSE(text_lookup_getstr(nullptr, "Hello", &out));
	// Still the initial pointer after the refused calls with a null key or a null lookup.
	EXPECT_STREQ(out, "untouched");

	text_lookup_destroy(lookup);
	text_lookup_destroy(nullptr);

	// Creation refuses the same files that adding refused, and must free whatever it had allocated
	// by then, as the count below checks.
	EXPECT_EQ(text_lookup_create(missing.c_str()), nullptr);
	EXPECT_EQ(text_lookup_create(empty.c_str()), nullptr);
	EXPECT_EQ(text_lookup_create(mark_only.c_str()), nullptr);
	EXPECT_EQ(bnum_allocs(), allocs);
}

TEST(TextLookup, ManyKeysAndReplacements)
{
	// Writes 400 keys, then the 200 even ones again with a new value, all in one file. So key1
	// stays first while key10 becomes second, which also shows that a key is matched whole and not
	// by its beginning.
	std::string text;
	for (int i = 0; i < 400; i++)
		text += "key" + std::to_string(i) + "=first\n";
	for (int i = 0; i < 400; i += 2)
		text += "key" + std::to_string(i) + "=second\n";
	temp_file file("many", text);

	text_lookup *lookup = text_lookup_create(file.c_str());
	ASSERT_NE(lookup, nullptr);
	// Odd numbers were written once and even ones twice. ASSERT stops at the first wrong key
	// instead of reporting up to 400.
	for (int i = 0; i < 400; i++)
		ASSERT_EQ(lookup_value(lookup, "key" + std::to_string(i)), i % 2 ? "'first'" : "'second'") << i;
	text_lookup_destroy(lookup);
}

} // namespace
