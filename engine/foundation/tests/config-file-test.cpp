/*
 * Exercises the ini-style configuration store through its public functions: parsing, typed values,
 * the defaults layer, saving, locale independence and use from several threads. A test gets a
 * configuration from text or from a file named after the process, changes it through setters, then
 * compares what the getters return or the exact bytes on disk. temp_files owns the names on disk
 * and captured_errors takes over the log while it lives. Some tests compare the allocation count
 * at start and end, so each configuration they open has to be closed before the last check.
 */
#include <gtest/gtest.h>

#include <direct.h>
#include <locale.h>
#include <process.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/config-file.h"

namespace {

// The UTF-8 byte-order mark. Saving writes it first, so expected file contents are spelled as bom
// plus the text.
const std::string bom = "\xEF\xBB\xBF";

/* Names unique to this process: test cases run in parallel in one folder. */
std::string temp_name(const std::string &tag)
{
	// The tag stays at the end, so "x.ini" and "x.ini.tmp" give names that differ only by the
	// added extension, as the safe-save tests need.
	return "config-test-" + std::to_string(_getpid()) + "-" + tag;
}

// Returns void because ASSERT_NE needs that; a failure leaves only this helper, not the calling
// test. Binary mode keeps line ends exactly as given.
void write_file(const std::string &path, const std::string &bytes)
{
	FILE *file = fopen(path.c_str(), "wb");
	ASSERT_NE(file, nullptr) << path;
	fwrite(bytes.data(), 1, bytes.size(), file);
	fclose(file);
}

// Replaces *bytes with the raw contents, so one string can be reused for several reads. When the
// file cannot be opened it returns false and leaves *bytes as it was.
bool read_file(const std::string &path, std::string *bytes)
{
	FILE *file = fopen(path.c_str(), "rb");
	if (!file)
		return false;
	bytes->clear();
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), file)) > 0)
		bytes->append(buf, n);
	fclose(file);
	return true;
}

// Means "can be opened for reading": on Windows a folder of that name counts as absent.
bool file_exists(const std::string &path)
{
	std::string ignored;
	return read_file(path, &ignored);
}

/* Removes the listed files (and folders) when the test ends, whatever its outcome. */
struct temp_files {
	std::vector<std::string> paths;
	std::vector<std::string> dirs;
	// Registers the name and deletes any leftover, so the test starts without the file. It does
	// not create one.
	std::string add(const std::string &tag)
	{
		paths.push_back(temp_name(tag));
		remove(paths.back().c_str());
		return paths.back();
	}
	// Unlike add, this creates the folder at once.
	std::string add_dir(const std::string &tag)
	{
		dirs.push_back(temp_name(tag));
		_mkdir(dirs.back().c_str());
		return dirs.back();
	}
	~temp_files()
	{
		// Files go first because _rmdir only removes an empty folder. Names that no longer exist
		// just make the call fail, which is ignored.
		for (const std::string &path : paths)
			remove(path.c_str());
		for (const std::string &dir : dirs)
			_rmdir(dir.c_str());
	}
};

// Collects error messages for as long as it is in scope. The log handler keeps a pointer to the
// object, so it must not be copied or moved. The destructor passes null instead of putting an
// earlier handler back, so two of these must not overlap.
struct captured_errors {
	std::vector<std::string> lines;
	static void handler(int level, const char *format, va_list args, void *param)
	{
		if (level != LOG_ERROR)
			return;
		char text[1024];
		// Longer messages are cut to 1023 characters plus the terminator.
		vsnprintf(text, sizeof(text), format, args);
		static_cast<captured_errors *>(param)->lines.push_back(text);
	}
	captured_errors() { base_set_log_handler(handler, this); }
	~captured_errors() { base_set_log_handler(nullptr, nullptr); }
};

// Uses EXPECT because a function that returns a value cannot use ASSERT; callers may therefore get
// null after a failure. The caller closes the result.
config_file *open_text(const std::string &text)
{
	config_file *config = nullptr;
	EXPECT_EQ(config_open_string(&config, text.c_str()), CONFIG_SUCCESS);
	return config;
}

// The quotes keep an empty value ('') apart from a missing one ((null)), and allow null to be
// compared as a string.
std::string str_or_null(const char *str)
{
	return str ? "'" + std::string(str) + "'" : "(null)";
}

/* ------------------------------------------------------------------------- */

struct lookup_expect {
	const char *section;
	const char *name;
	const char *value; /* null: the item must be missing */
};

// num_sections counts headers, including those with no items under them.
struct parse_case {
	const char *what;
	std::string text;
	size_t num_sections;
	std::vector<lookup_expect> expect;
};

TEST(ConfigFile, ParsesTextIntoSectionsAndItems)
{
	// Some rows need tracing. In "escapes", a double backslash becomes one, \n and \r become
	// control characters, and the unknown \x and the lone last backslash stay as written. In the
	// byte-order mark row the first line does not begin with [, so a=1 comes before any section
	// and is dropped, which leaves only T. A header without ] takes its name up to the end of the
	// line, so "[S" opens S.
	const parse_case cases[] = {
		{"plain item", "[General]\nName=Foo Bar\n", 1, {{"General", "Name", "Foo Bar"}}},
		{"spaces around = belong to name and value",
		 "[S]\nkey = value\n",
		 1,
		 {{"S", "key ", " value"}, {"S", "key", nullptr}}},
		{"text before the first section, comments and stray lines are ignored",
		 "x=1\n# c\n[S]\n# comment=1\na=b # c\n  \n\tc=d\nstray line\n",
		 1,
		 {{"S", "a", "b # c"}, {"S", "c", "d"}, {"S", "# comment", nullptr}, {"S", "stray line", nullptr}}},
		{"escapes", "[S]\np=dir\\\\sub\nq=a\\nb\\rc\\x\\\n", 1,
		 {{"S", "p", "dir\\sub"}, {"S", "q", "a\nb\rc\\x\\"}}},
		{"value keeps further = and trailing spaces", "[Sec tion]\na=x=y  \n", 1,
		 {{"Sec tion", "a", "x=y  "}}},
		{"[] stops the parse", "[A]\nx=1\n[]\ny=2\n[B]\nz=3\n", 1,
		 {{"A", "x", "1"}, {"A", "y", nullptr}, {"B", "z", nullptr}}},
		{"byte-order mark in a string hides the first line", bom + "[S]\na=1\n[T]\nb=2", 1,
		 {{"S", "a", nullptr}, {"T", "b", "2"}}},
		{"later duplicate wins", "[S]\nk=1\nk=2\n", 1, {{"S", "k", "2"}}},
		{"CR LF and LF CR line ends", "[S]\r\na=1\r\nb=2\n\rc=3\r", 1,
		 {{"S", "a", "1"}, {"S", "b", "2"}, {"S", "c", "3"}}},
		{"item cut by the end of the text keeps an empty value", "[S]\nlast", 1, {{"S", "last", ""}}},
		{"line without = is ignored", "[S]\nnoequals\nx=1", 1, {{"S", "noequals", nullptr}, {"S", "x", "1"}}},
		{"section header without ]", "[S\na=1\n[T", 2, {{"S", "a", "1"}}},
		{"indented header", "[A]\n  [B]\nb=1\n", 2, {{"B", "b", "1"}, {"A", "b", nullptr}}},
		{"names are case-sensitive", "[S]\nName=1\n", 1, {{"S", "name", nullptr}, {"s", "Name", nullptr}}},
		{"empty text", "", 0, {}},
	};

	// Taken before the first configuration opens; the same count after the loop shows that closing
	// released everything, also for the odd inputs.
	const long allocs = bnum_allocs();
	for (const parse_case &c : cases) {
		SCOPED_TRACE(c.what);
		config_file *config = open_text(c.text);
		ASSERT_NE(config, nullptr);
		EXPECT_EQ(config_num_sections(config), c.num_sections);
		for (const lookup_expect &e : c.expect) {
			EXPECT_EQ(str_or_null(config_get_string(config, e.section, e.name)), str_or_null(e.value))
				<< "[" << e.section << "] " << e.name;
		}
		config_close(config);
	}
	EXPECT_EQ(bnum_allocs(), allocs);
}

TEST(ConfigFile, LaterDuplicatesWinEvenInLargeFiles)
{
	/* Enough items that the hash table regroups its buckets several times. */
	std::string text = "[S]\n";
	// Both loops write the same 500 names, giving 1000 records in one section; a lookup has to
	// find the second of each pair.
	for (int i = 0; i < 500; i++)
		text += "k" + std::to_string(i) + "=old\n";
	for (int i = 0; i < 500; i++)
		text += "k" + std::to_string(i) + "=new\n";

	config_file *config = open_text(text);
	for (int i = 0; i < 500; i++)
		ASSERT_EQ(str_or_null(config_get_string(config, "S", ("k" + std::to_string(i)).c_str())), "'new'") << i;

	/* The setter changes the later record; removing it uncovers the earlier one. */
	config_set_string(config, "S", "k7", "set");
	EXPECT_STREQ(config_get_string(config, "S", "k7"), "set");
	EXPECT_TRUE(config_remove_value(config, "S", "k7"));
	EXPECT_STREQ(config_get_string(config, "S", "k7"), "old");
	// This takes the remaining "old" record, so the next removal finds nothing and returns false.
	EXPECT_TRUE(config_remove_value(config, "S", "k7"));
	EXPECT_FALSE(config_has_user_value(config, "S", "k7"));
	EXPECT_FALSE(config_remove_value(config, "S", "k7"));
	config_close(config);
}

TEST(ConfigFile, TypedGettersParseStoredText)
{
	// Numbers are read up to the first character that does not fit: "12abc" gives 12. Only a
	// lower-case 0x selects hexadecimal, so "0X1F" stops after the 0. A negative text wraps when
	// read unsigned: -5 becomes 2^64 - 5. A number too large is clamped: 18446744073709551615 fits
	// unsigned but reads as INT64_MAX when signed. A bool is true for "true" or "TRUE" and for a
	// number other than 0, so "yes" is false.
	struct {
		const char *text;
		int64_t as_int;
		uint64_t as_uint;
		bool as_bool;
	} cases[] = {
		{"0x1F", 31, 31, true},
		{"-5", -5, (uint64_t)-5, true},
		{"0X1F", 0, 0, false},
		{"12abc", 12, 12, true},
		{"abc", 0, 0, false},
		{"TRUE", 0, 0, true},
		{"true", 0, 0, true},
		{"1", 1, 1, true},
		{"0x10", 16, 16, true},
		{"0", 0, 0, false},
		{"yes", 0, 0, false},
		{"false", 0, 0, false},
		{"", 0, 0, false},
		{"18446744073709551615", INT64_MAX, UINT64_MAX, true},
	};

	config_file *config = open_text("");
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string("text '") + c.text + "'");
		// Each round overwrites the same item, so one configuration serves all rows.
		config_set_string(config, "S", "v", c.text);
		EXPECT_EQ(config_get_int(config, "S", "v"), c.as_int);
		EXPECT_EQ(config_get_uint(config, "S", "v"), c.as_uint);
		EXPECT_EQ(config_get_bool(config, "S", "v"), c.as_bool);

		// A separate section keeps the default checks apart from the user value set above.
		config_set_default_string(config, "D", "v", c.text);
		EXPECT_EQ(config_get_default_int(config, "D", "v"), c.as_int);
		EXPECT_EQ(config_get_default_uint(config, "D", "v"), c.as_uint);
		EXPECT_EQ(config_get_default_bool(config, "D", "v"), c.as_bool);
	}

	/* Missing items read as neutral values. */
	EXPECT_EQ(config_get_string(config, "S", "missing"), nullptr);
	EXPECT_EQ(config_get_int(config, "S", "missing"), 0);
	EXPECT_EQ(config_get_uint(config, "Nope", "v"), 0u);
	EXPECT_FALSE(config_get_bool(config, "S", "missing"));
	EXPECT_EQ(config_get_double(config, "S", "missing"), 0.0);
	// S/v exists, but only in the user layer, and this getter does not look there.
	EXPECT_EQ(config_get_default_string(config, "S", "v"), nullptr);
	config_close(config);
}

TEST(ConfigFile, TypedSettersStoreText)
{
	config_file *config = open_text("");

	// Both this value and the next need 64 bits: -9000000000 is below the 32-bit range and
	// UINT64_MAX is above the signed 64-bit one.
	config_set_int(config, "S", "int", -9000000000LL);
	config_set_uint(config, "S", "uint", UINT64_MAX);
	config_set_bool(config, "S", "yes", true);
	config_set_bool(config, "S", "no", false);
	// Null is stored as an empty string, so the item exists and reads back as "" and not as null.
	config_set_string(config, "S", "null", nullptr);
	config_set_double(config, "S", "double", 0.1);
	// A whole number is stored with a decimal part, as "3.0".
	config_set_double(config, "S", "whole", 3.0);

	EXPECT_STREQ(config_get_string(config, "S", "int"), "-9000000000");
	EXPECT_STREQ(config_get_string(config, "S", "uint"), "18446744073709551615");
	EXPECT_STREQ(config_get_string(config, "S", "yes"), "true");
	EXPECT_STREQ(config_get_string(config, "S", "no"), "false");
	EXPECT_STREQ(config_get_string(config, "S", "null"), "");
	EXPECT_STREQ(config_get_string(config, "S", "whole"), "3.0");
	EXPECT_EQ(config_get_int(config, "S", "int"), -9000000000LL);
	EXPECT_EQ(config_get_uint(config, "S", "uint"), UINT64_MAX);
	EXPECT_TRUE(config_get_bool(config, "S", "yes"));
	EXPECT_FALSE(config_get_bool(config, "S", "no"));
	// Exact comparison is intended: the stored text must carry enough digits to give back the same
	// double.
	EXPECT_EQ(config_get_double(config, "S", "double"), 0.1);

	/* Replacing a value keeps one item in its place. */
	config_set_int(config, "S", "int", 7);
	EXPECT_EQ(config_get_int(config, "S", "int"), 7);
	EXPECT_EQ(config_num_sections(config), 1u);

	/* Bad keys store nothing and do not crash. */
	config_set_string(config, nullptr, "k", "v");
	config_set_string(config, "S", nullptr, "v");
	config_set_string(nullptr, "S", "k", "v");
	config_set_string(config, "", "k", "v");
	// Still one section: the empty name did not add a section either.
	EXPECT_EQ(config_num_sections(config), 1u);
	EXPECT_EQ(config_get_string(config, nullptr, "k"), nullptr);
	EXPECT_EQ(config_get_string(config, "", "k"), nullptr);
	config_close(config);
}

TEST(ConfigFile, DefaultsLayerAnswersWhatTheUserLayerLacks)
{
	temp_files files;
	const std::string defaults_path = files.add("defaults.ini");
	const std::string path = files.add("user.ini");
	write_file(defaults_path, bom + "[S]\nfrom_file=d1\nshared=default\n");

	// The configuration needs a path of its own, because it is saved further down.
	config_file *config = config_create(path.c_str());
	ASSERT_NE(config, nullptr);
	// Set before the defaults are opened, so "shared" ends up in both layers and the user value
	// must win.
	config_set_string(config, "S", "shared", "user");
	EXPECT_EQ(config_open_defaults(config, defaults_path.c_str()), CONFIG_SUCCESS);

	EXPECT_STREQ(config_get_string(config, "S", "from_file"), "d1");
	// The plain getter found from_file by falling back to the defaults; opening them copied
	// nothing into the user layer.
	EXPECT_FALSE(config_has_user_value(config, "S", "from_file"));
	EXPECT_TRUE(config_has_default_value(config, "S", "from_file"));
	EXPECT_STREQ(config_get_string(config, "S", "shared"), "user");
	EXPECT_STREQ(config_get_default_string(config, "S", "shared"), "default");

	/* A default setter fills both layers only when the user layer has no value. */
	config_set_default_int(config, "S", "k", 5);
	EXPECT_TRUE(config_has_user_value(config, "S", "k"));
	EXPECT_TRUE(config_has_default_value(config, "S", "k"));
	config_set_default_string(config, "S", "shared", "new default");
	EXPECT_STREQ(config_get_string(config, "S", "shared"), "user");
	EXPECT_STREQ(config_get_default_string(config, "S", "shared"), "new default");
	config_set_default_bool(config, "S", "b", true);
	config_set_default_uint(config, "S", "u", 42);
	config_set_default_double(config, "S", "d", 2.5);
	EXPECT_TRUE(config_get_default_bool(config, "S", "b"));
	EXPECT_EQ(config_get_default_uint(config, "S", "u"), 42u);
	EXPECT_EQ(config_get_default_double(config, "S", "d"), 2.5);

	/* Removing the user value uncovers the default; the defaults layer is never touched. */
	EXPECT_TRUE(config_remove_value(config, "S", "shared"));
	EXPECT_STREQ(config_get_string(config, "S", "shared"), "new default");
	// This item lives only in the defaults, so there is no user value to remove.
	EXPECT_FALSE(config_remove_value(config, "S", "from_file"));

	ASSERT_EQ(config_save(config), CONFIG_SUCCESS);
	std::string saved;
	ASSERT_TRUE(read_file(path, &saved));
	// Only the user layer is written. "shared" was removed from it and from_file was never in it,
	// while k, b, u and d got there through the default setters, in call order.
	EXPECT_EQ(saved, bom + "[S]\nk=5\nb=true\nu=42\nd=2.5\n");
	config_close(config);

	EXPECT_EQ(config_open_defaults(nullptr, defaults_path.c_str()), CONFIG_ERROR);
	config = open_text("");
	EXPECT_EQ(config_open_defaults(config, files.add("missing.ini").c_str()), CONFIG_FILE_NOT_FOUND);
	config_close(config);
}

TEST(ConfigFile, SaveWritesEscapedUserLayerInOrder)
{
	temp_files files;
	const std::string path = files.add("save.ini");
	const long allocs = bnum_allocs();

	config_file *config = config_create(path.c_str());
	ASSERT_NE(config, nullptr);
	// An empty configuration still saves successfully, as a file with just the mark.
	ASSERT_EQ(config_save(config), CONFIG_SUCCESS);
	std::string saved;
	ASSERT_TRUE(read_file(path, &saved));
	EXPECT_EQ(saved, bom);

	// Sections are written in the order of their first use, so Second comes before First although
	// y is added to it later.
	config_set_string(config, "Second", "z", "1");
	config_set_string(config, "First", "path", "dir\\sub");
	config_set_string(config, "First", "lines", "a\r\nb");
	config_set_string(config, "First", "empty", "");
	config_set_int(config, "Second", "y", 2);
	config_set_string(config, "Gone", "only", "x");
	// Removing the only item leaves the section itself, which is why [Gone] is saved and counted
	// below.
	EXPECT_TRUE(config_remove_value(config, "Gone", "only"));

	ASSERT_EQ(config_save(config), CONFIG_SUCCESS);
	ASSERT_TRUE(read_file(path, &saved));
	// Backslash, CR and LF are escaped, so "a\r\nb" stays on one line of the file. A blank line
	// separates sections but does not follow the last one.
	EXPECT_EQ(saved, bom + "[Second]\nz=1\ny=2\n\n[First]\npath=dir\\\\sub\nlines=a\\r\\nb\nempty=\n\n[Gone]\n");
	config_close(config);

	/* Reading the file back gives the same sections and values. */
	config = nullptr;
	ASSERT_EQ(config_open(&config, path.c_str(), CONFIG_OPEN_EXISTING), CONFIG_SUCCESS);
	ASSERT_EQ(config_num_sections(config), 3u);
	EXPECT_STREQ(config_get_section(config, 0), "Second");
	EXPECT_STREQ(config_get_section(config, 1), "First");
	EXPECT_STREQ(config_get_section(config, 2), "Gone");
	// Valid indexes are 0 to 2 here; one past the end gives null.
	EXPECT_EQ(config_get_section(config, 3), nullptr);
	EXPECT_STREQ(config_get_string(config, "First", "path"), "dir\\sub");
	EXPECT_STREQ(config_get_string(config, "First", "lines"), "a\r\nb");
	EXPECT_STREQ(config_get_string(config, "First", "empty"), "");
	EXPECT_EQ(config_get_int(config, "Second", "y"), 2);
	config_close(config);

	/* Duplicates read from a file are both written back. */
	write_file(path, "[S]\nk=1\nk=2\n[S]\nj=3\n");
	ASSERT_EQ(config_open(&config, path.c_str(), CONFIG_OPEN_EXISTING), CONFIG_SUCCESS);
	ASSERT_EQ(config_save(config), CONFIG_SUCCESS);
	ASSERT_TRUE(read_file(path, &saved));
	// The repeated [S] is kept as a section of its own, with j still under the second header.
	EXPECT_EQ(saved, bom + "[S]\nk=1\nk=2\n\n[S]\nj=3\n");
	config_close(config);

	/* A configuration made from text has no file to save to. */
	config = open_text("[S]\na=1\n");
	EXPECT_EQ(config_save(config), CONFIG_ERROR);
	EXPECT_EQ(config_save(nullptr), CONFIG_ERROR);
	config_close(config);
	EXPECT_EQ(bnum_allocs(), allocs);
}

TEST(ConfigFile, OpenReadsCreatesAndRefuses)
{
	temp_files files;
	const long allocs = bnum_allocs();
	config_file *config = nullptr;

	/* The byte-order mark of a file is dropped before parsing. */
	const std::string marked = files.add("marked.ini");
	write_file(marked, bom + "[S]\r\na=1\r\n");
	ASSERT_EQ(config_open(&config, marked.c_str(), CONFIG_OPEN_EXISTING), CONFIG_SUCCESS);
	EXPECT_STREQ(config_get_string(config, "S", "a"), "1");
	config_close(config);

	/* A file holding only the mark opens empty. */
	write_file(marked, bom);
	ASSERT_EQ(config_open(&config, marked.c_str(), CONFIG_OPEN_EXISTING), CONFIG_SUCCESS);
	EXPECT_EQ(config_num_sections(config), 0u);
	config_close(config);

	const std::string missing = files.add("missing.ini");
	// A non-null marker that is not dereferenced: it shows that a failed open sets the pointer to
	// null.
	config = (config_file *)&config;
	EXPECT_EQ(config_open(&config, missing.c_str(), CONFIG_OPEN_EXISTING), CONFIG_FILE_NOT_FOUND);
	EXPECT_EQ(config, nullptr);
	EXPECT_FALSE(file_exists(missing));
	// A mode of 7 acts like CONFIG_OPEN_EXISTING here: the file is not found and not created.
	EXPECT_EQ(config_open(&config, missing.c_str(), 7), CONFIG_FILE_NOT_FOUND);
	EXPECT_FALSE(file_exists(missing));

	// Opening creates the file straight away with no bytes in it; the mark is written only by a
	// save.
	ASSERT_EQ(config_open(&config, missing.c_str(), CONFIG_OPEN_ALWAYS), CONFIG_SUCCESS);
	ASSERT_NE(config, nullptr);
	std::string bytes;
	EXPECT_TRUE(read_file(missing, &bytes));
	EXPECT_EQ(bytes, "");
	config_close(config);

	/* Something that exists but cannot be read as a file is refused, even with create. */
	const std::string folder = files.add_dir("folder.ini");
	// config still holds the pointer closed above, so the failed open has to replace it with null.
	EXPECT_EQ(config_open(&config, folder.c_str(), CONFIG_OPEN_ALWAYS), CONFIG_FILE_NOT_FOUND);
	EXPECT_EQ(config, nullptr);

	EXPECT_EQ(config_open(nullptr, missing.c_str(), CONFIG_OPEN_EXISTING), CONFIG_ERROR);
	EXPECT_EQ(config_open_string(nullptr, "[S]"), CONFIG_ERROR);
	// Null text is accepted and gives an empty configuration, whereas a null result pointer is an
	// error.
	ASSERT_EQ(config_open_string(&config, nullptr), CONFIG_SUCCESS);
	EXPECT_EQ(config_num_sections(config), 0u);
	config_close(config);
	config_close(nullptr);

	/* Create truncates an existing file at once. */
	write_file(marked, "[S]\na=1\n");
	config = config_create(marked.c_str());
	ASSERT_NE(config, nullptr);
	EXPECT_TRUE(read_file(marked, &bytes));
	EXPECT_EQ(bytes, "");
	config_close(config);
	// The folder cannot be opened for writing, so there is no configuration to close.
	EXPECT_EQ(config_create(folder.c_str()), nullptr);

	EXPECT_EQ(bnum_allocs(), allocs);
}

TEST(ConfigFile, MalformedFileOpensWithoutChangingIt)
{
	temp_files files;
	const std::string path = files.add("broken.ini");
	// The length 12 covers "garbage", the zero byte and "more"; without it the string would end
	// after 7 characters. The rest adds an unclosed header, items with empty names and a [] line.
	const std::string broken = std::string("garbage\0more", 12) + "\n[unterminated\n==\n[A]\n=\n#\n[]\n[B]\nb=1\n";
	write_file(path, broken);

	config_file *config = nullptr;
	ASSERT_EQ(config_open(&config, path.c_str(), CONFIG_OPEN_EXISTING), CONFIG_SUCCESS);
	// Closing must not save: the comparison below expects the original bytes, with no mark added
	// and no line rewritten.
	config_close(config);

	std::string bytes;
	ASSERT_TRUE(read_file(path, &bytes));
	EXPECT_EQ(bytes, broken);
}

TEST(ConfigFile, SafeSaveReplacesAndKeepsBackup)
{
	temp_files files;
	// These three names match what a safe save derives from the path and the extensions, so the
	// checks find the files and the cleanup removes them.
	const std::string path = files.add("x.ini");
	const std::string tmp = files.add("x.ini.tmp");
	const std::string bak = files.add("x.ini.bak");
	std::string bytes;

	config_file *config = config_create(path.c_str());
	ASSERT_NE(config, nullptr);
	config_set_string(config, "S", "v", "first");

	/* No target yet: the temporary file simply takes its name. */
	remove(path.c_str());
	// config_create had already made the file, hence the removal just above. The extension has no
	// dot here and one in the next save; both lead to the same names.
	ASSERT_EQ(config_save_safe(config, "tmp", "bak"), CONFIG_SUCCESS);
	ASSERT_TRUE(read_file(path, &bytes));
	EXPECT_EQ(bytes, bom + "[S]\nv=first\n");
	EXPECT_FALSE(file_exists(tmp));

	config_set_string(config, "S", "v", "second");
	ASSERT_EQ(config_save_safe(config, ".tmp", ".bak"), CONFIG_SUCCESS);
	ASSERT_TRUE(read_file(path, &bytes));
	EXPECT_EQ(bytes, bom + "[S]\nv=second\n");
	// The backup holds what the file contained before this save, not the new value.
	ASSERT_TRUE(read_file(bak, &bytes));
	EXPECT_EQ(bytes, bom + "[S]\nv=first\n");
	EXPECT_FALSE(file_exists(tmp));

	/* Without a backup extension no backup is made. */
	remove(bak.c_str());
	// The backup of the previous save was deleted first; otherwise the check below would find that
	// one.
	config_set_string(config, "S", "v", "third");
	ASSERT_EQ(config_save_safe(config, "tmp", nullptr), CONFIG_SUCCESS);
	EXPECT_FALSE(file_exists(bak));
	ASSERT_TRUE(read_file(path, &bytes));
	EXPECT_EQ(bytes, bom + "[S]\nv=third\n");
	config_close(config);
}

TEST(ConfigFile, FailedSafeSaveKeepsTheFile)
{
	temp_files files;
	const std::string path = files.add("y.ini");
	const std::string original = bom + "[S]\nv=kept\n";
	write_file(path, original);

	config_file *config = nullptr;
	ASSERT_EQ(config_open(&config, path.c_str(), CONFIG_OPEN_EXISTING), CONFIG_SUCCESS);
	// Changes only the copy in memory; "lost" must not reach the file in any of the failed saves.
	config_set_string(config, "S", "v", "lost");

	captured_errors errors;
	// A null and an empty extension are both refused before anything is written, with one message
	// each.
	EXPECT_EQ(config_save_safe(config, nullptr, "bak"), CONFIG_ERROR);
	EXPECT_EQ(config_save_safe(config, "", "bak"), CONFIG_ERROR);
	ASSERT_EQ(errors.lines.size(), 2u);
	EXPECT_EQ(errors.lines[0], "config_save_safe: invalid temporary extension specified");

	/* A folder in the temporary file's place makes the write fail, for both spellings of
	 * the extension. */
	const std::string blocker = files.add_dir("y.ini.tmp");
	for (const char *ext : {"tmp", ".tmp"}) {
		SCOPED_TRACE(ext);
		// Cleared for each spelling, so exactly one message per attempt can be checked.
		errors.lines.clear();
		EXPECT_EQ(config_save_safe(config, ext, "bak"), CONFIG_FILE_NOT_FOUND);
		ASSERT_EQ(errors.lines.size(), 1u);
		EXPECT_EQ(errors.lines[0], "config_save_safe: failed to write to " + blocker);
	}

	std::string bytes;
	ASSERT_TRUE(read_file(path, &bytes));
	EXPECT_EQ(bytes, original);
	// Uses temp_name directly because files.add would delete the file and make the check pass
	// regardless.
	EXPECT_FALSE(file_exists(temp_name("y.ini.bak")));
	config_close(config);
}

/* Tries the names Windows runtimes know for a locale whose decimal mark is a comma. */
bool use_comma_locale()
{
	for (const char *name : {"German_Germany.1252", "German_Germany", "de-DE", "deu", "German", "de_DE"}) {
		// setlocale returns null for a name it does not know. An accepted name is checked as well,
		// since its decimal mark may not be a comma.
		if (setlocale(LC_ALL, name) && strcmp(localeconv()->decimal_point, ",") == 0)
			return true;
	}
	// A rejected candidate may have been set by then, so the default is restored before giving up.
	// After success the caller has to restore it.
	setlocale(LC_ALL, "C");
	return false;
}

TEST(ConfigFile, DoublesRoundTripInACommaLocale)
{
	if (!use_comma_locale())
		GTEST_SKIP() << "no locale with a comma decimal mark";
	char probe[32];
	// Printed while the comma locale is active and compared at the end, when the locale has
	// already been changed back.
	snprintf(probe, sizeof(probe), "%g", 1.5);

	temp_files files;
	const std::string path = files.add("locale.ini");
	config_file *config = config_create(path.c_str());
	ASSERT_NE(config, nullptr);

	// Mixes values that are exact in binary (1.5, -0.25), one that is not (0.1) and very small and
	// large exponents.
	const double values[] = {1.5, -0.25, 0.1, 1234567.125, 1e-300, 6.02214076e23};
	for (size_t i = 0; i < sizeof(values) / sizeof(values[0]); i++) {
		const std::string name = "v" + std::to_string(i);
		config_set_double(config, "User", name.c_str(), values[i]);
		// The user layer has no such item yet, so this fills both layers. That puts the Default
		// section into the saved file, where the second half of the test reads it without any
		// defaults opened.
		config_set_default_double(config, "Default", name.c_str(), values[i]);
		EXPECT_EQ(config_get_double(config, "User", name.c_str()), values[i]) << name;
		EXPECT_EQ(config_get_double(config, "Default", name.c_str()), values[i]) << name;
		EXPECT_EQ(config_get_default_double(config, "Default", name.c_str()), values[i]) << name;
		EXPECT_EQ(strchr(config_get_string(config, "Default", name.c_str()), ','), nullptr) << name;
	}
	// Saved while the comma locale is still active, so the writing is tested under it too.
	ASSERT_EQ(config_save(config), CONFIG_SUCCESS);
	config_close(config);

	/* The saved file reads back the same in the default locale. */
	setlocale(LC_ALL, "C");
	config = nullptr;
	ASSERT_EQ(config_open(&config, path.c_str(), CONFIG_OPEN_EXISTING), CONFIG_SUCCESS);
	for (size_t i = 0; i < sizeof(values) / sizeof(values[0]); i++) {
		const std::string name = "v" + std::to_string(i);
		EXPECT_EQ(config_get_double(config, "User", name.c_str()), values[i]) << name;
		EXPECT_EQ(config_get_double(config, "Default", name.c_str()), values[i]) << name;
	}
	config_close(config);

	/* Shows the runtime really wrote a comma: the test exercised the locale. */
	EXPECT_STREQ(probe, "1,5");
}

TEST(ConfigFile, ConcurrentSettersAndGetters)
{
	config_file *config = open_text("[Shared]\nv=0\n");
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; t++) {
		// t is captured by value because the loop changes it while the threads run.
		threads.emplace_back([config, t] {
			const std::string section = "T" + std::to_string(t);
			for (int i = 0; i < 300; i++) {
				// 300 rounds over 20 names rewrite each item 15 times, mixing inserts with
				// replacements.
				const std::string name = "k" + std::to_string(i % 20);
				config_set_int(config, section.c_str(), name.c_str(), i);
				// Only this thread writes to its section, so the value just set must come back.
				// "Shared" is written by all four, so no particular value is expected there.
				EXPECT_EQ(config_get_int(config, section.c_str(), name.c_str()), i);
				config_set_int(config, "Shared", "v", i);
				config_has_user_value(config, "Shared", "v");
			}
		});
	}
	// All threads must finish before the final checks and the close, as they use the same
	// configuration.
	for (std::thread &thread : threads)
		thread.join();
	// Shared plus T0 to T3.
	EXPECT_EQ(config_num_sections(config), 5u);
	// The last round is i = 299, and 299 % 20 = 19, so k19 ends at 299 in each section.
	for (int t = 0; t < 4; t++)
		EXPECT_EQ(config_get_int(config, ("T" + std::to_string(t)).c_str(), "k19"), 299);
	config_close(config);
}

} // namespace
