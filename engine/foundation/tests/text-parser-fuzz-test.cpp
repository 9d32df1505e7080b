// A bounded, seeded fuzz run over the engine's text parsers as exported by kiv.dll: JSON
// settings, configuration files, the base and effect lexers with the preprocessor,
// declarations, number validators, string lists, UTF-8 and UTF-16 conversion and file-name
// formats. Mutated inputs are laid out to end exactly at a page that may not be read, so a
// parser that reads one byte past the text it was given stops the test with an access
// violation; every result is also checked against the function's own promises. The seed
// is fixed, so a failure repeats.

#include <gtest/gtest.h>

#include <windows.h>

#include <string.h>

#include <string>
#include <vector>

#include "foundation/bmem.h"
#include "foundation/cf-lexer.h"
#include "foundation/config-file.h"
#include "foundation/decl.h"
#include "foundation/dstr.h"
#include "foundation/lexer.h"
#include "foundation/os-file.h"
#include "foundation/os-text.h"
#include "objects/kiv-data.h"

namespace {

constexpr uint32_t seed = 0x5EED1E55;
constexpr int rounds_per_parser = 2500;

// Bytes placed so that the byte after the last one is the first of a page without access.
class guarded_buffer {
public:
	guarded_buffer()
	{
		SYSTEM_INFO info;
		GetSystemInfo(&info);
		page_ = info.dwPageSize;
		base_ = (uint8_t *)VirtualAlloc(nullptr, capacity() + page_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
		DWORD old = 0;
		if (base_)
			VirtualProtect(base_ + capacity(), page_, PAGE_NOACCESS, &old);
	}
	~guarded_buffer()
	{
		if (base_)
			VirtualFree(base_, 0, MEM_RELEASE);
	}
	guarded_buffer(const guarded_buffer &) = delete;
	guarded_buffer &operator=(const guarded_buffer &) = delete;

	bool ok() const { return base_ != nullptr; }
	size_t capacity() const { return 16 * page_; }

	// The bytes, ending at the guard page; no terminator follows.
	const void *place(const void *bytes, size_t size)
	{
		uint8_t *at = base_ + capacity() - size;
		memcpy(at, bytes, size);
		return at;
	}
	// The text with its terminator as the last readable byte.
	const char *place_text(const std::string &text) { return (const char *)place(text.c_str(), text.size() + 1); }

private:
	size_t page_ = 4096;
	uint8_t *base_ = nullptr;
};

class mutator {
public:
	explicit mutator(uint32_t s) : state_(s) {}

	uint32_t next()
	{
		state_ ^= state_ << 13;
		state_ ^= state_ >> 17;
		state_ ^= state_ << 5;
		return state_;
	}
	size_t below(size_t n) { return n ? next() % n : 0; }

	// A byte that parsers treat specially more often than chance would give it.
	char interesting()
	{
		static const char bytes[] = "{}[]\"\\:,;=#%()<>/*\n\r\t .-+e0123456789\xA8\xC3\xE5\xF0\x80\xBF\xFF";
		return below(4) ? bytes[below(sizeof(bytes) - 1)] : (char)next();
	}

	std::string mutate(const std::vector<std::string> &corpus)
	{
		std::string s = corpus[below(corpus.size())];
		const size_t edits = 1 + below(8);
		for (size_t e = 0; e < edits; e++) {
			const size_t at = below(s.size() + 1);
			switch (below(6)) {
			case 0: // replace a byte
				if (!s.empty())
					s[below(s.size())] = interesting();
				break;
			case 1: // insert a run
				s.insert(at, 1 + below(4), interesting());
				break;
			case 2: // delete a range
				if (!s.empty())
					s.erase(below(s.size()), 1 + below(16));
				break;
			case 3: // repeat a piece
				if (!s.empty()) {
					const size_t from = below(s.size());
					s.insert(at, s.substr(from, 1 + below(32)));
				}
				break;
			case 4: // cut the end
				s.resize(below(s.size() + 1));
				break;
			default: // splice in another sample
				s.insert(at, corpus[below(corpus.size())]);
				break;
			}
		}
		// NUL bytes end the text for every parser taking a C string.
		for (char &c : s)
			if (!c)
				c = '0';
		if (s.size() > 4000)
			s.resize(4000);
		return s;
	}

private:
	uint32_t state_;
};

void quiet_log(int, const char *, va_list, void *) {}

class TextParserFuzz : public ::testing::Test {
protected:
	void SetUp() override
	{
		base_get_log_handler(&old_handler_, &old_param_);
		base_set_log_handler(quiet_log, nullptr);
		ASSERT_TRUE(buffer.ok());
	}
	void TearDown() override { base_set_log_handler(old_handler_, old_param_); }

	// Runs check on rounds_per_parser mutations of the corpus, seeded per parser.
	template<typename Fn> void run(uint32_t parser, const std::vector<std::string> &corpus, Fn &&check)
	{
		mutator m(seed ^ (parser * 0x9E3779B9u));
		for (int round = 0; round < rounds_per_parser; round++) {
			const std::string input = m.mutate(corpus);
			check(input, m);
			if (HasFatalFailure())
				return;
		}
	}

	guarded_buffer buffer;
	log_handler_t old_handler_ = nullptr;
	void *old_param_ = nullptr;
};

TEST_F(TextParserFuzz, JsonSettings)
{
	run(1, {R"({"a": 1, "b": [1, 2.5, {"c": "d"}], "e": null, "f": true})", R"({"s": "\u00e9\ud83d\ude00"})",
		R"([1, 2])", R"({"n": -1e308, "m": 1e-308})"},
	    [&](const std::string &input, mutator &) {
		    kiv_data_t *data = kiv_data_create_from_json(buffer.place_text(input));
		    if (data) {
			    const char *json = kiv_data_get_json(data);
			    EXPECT_NE(json, nullptr);
			    kiv_data_release(data);
		    }
	    });
}

TEST_F(TextParserFuzz, ConfigurationText)
{
	run(2, {"[General]\nName=value\nCount=12\n\n[Video]\nFPS=30000/1001\n", "[a]\r\nb=\r\n[c\nd=e=f\n"},
	    [&](const std::string &input, mutator &) {
		    config_file *config = nullptr;
		    ASSERT_EQ(config_open_string(&config, buffer.place_text(input)), 0);
		    config_close(config);
	    });
}

TEST_F(TextParserFuzz, BaseLexer)
{
	run(3, {"float4 main(float2 uv : TEXCOORD0) { return tex.Sample(s, uv) * 2.5e3; }", "a_b 12 \t\r\n?!"},
	    [&](const std::string &input, mutator &) {
		    struct lexer lex;
		    lexer_init(&lex);
		    lexer_start(&lex, buffer.place_text(input));
		    struct base_token token;
		    size_t bytes = 0;
		    while (lexer_getbasetoken(&lex, &token, PARSE_WHITESPACE))
			    bytes += token.text.len;
		    EXPECT_EQ(bytes, input.size()) << "the tokens cover the text";
		    lexer_reset(&lex);
		    while (lexer_getbasetoken(&lex, &token, IGNORE_WHITESPACE)) {
		    }
		    lexer_free(&lex);
	    });
}

TEST_F(TextParserFuzz, EffectLexerAndPreprocessor)
{
	run(4,
	    {"#define MUL(a, b) ((a) * (b))\n#ifdef X\nfloat f = MUL(1, 2);\n#else\n/* c */ int i = 0x1F;\n#endif\n",
	     "uniform float4x4 ViewProj; // comment\n\"string \\\" text\" 'c' 1.5f\n#undef MUL\n#if\n"},
	    [&](const std::string &input, mutator &) {
		    struct cf_lexer lex;
		    struct cf_preprocessor pp;
		    struct error_data ed;
		    cf_lexer_init(&lex);
		    cf_preprocessor_init(&pp);
		    error_data_init(&ed);
		    if (cf_lexer_lex(&lex, buffer.place_text(input), "fuzz.effect"))
			    cf_preprocess(&pp, &lex, &ed);
		    cf_preprocessor_free(&pp);
		    cf_lexer_free(&lex);
		    error_data_free(&ed);
	    });
}

TEST_F(TextParserFuzz, Declarations)
{
	run(5,
	    {"void vorn_hit(string word, string action, float dur_ms)", "int f(in out ptr p, bool b[4])",
	     "bool get(out string name, int index)"},
	    [&](const std::string &input, mutator &) {
		    struct decl_info decl;
		    memset(&decl, 0, sizeof(decl));
		    const char *text = buffer.place_text(input);
		    if (parse_decl_string(&decl, text)) {
			    EXPECT_NE(decl.name, nullptr);
		    }
		    decl_info_free(&decl);
	    });
}

// The validators read exactly n bytes: the text is placed without a terminator.
TEST_F(TextParserFuzz, NumberValidatorsReadOnlyTheirBytes)
{
	run(6, {"12", "-2.5e10", "+7", "1e5-2", "3.14", "0"}, [&](const std::string &input, mutator &) {
		if (input.empty())
			return;
		const char *text = (const char *)buffer.place(input.data(), input.size());
		const bool is_int = valid_int_str(text, input.size());
		const bool is_float = valid_float_str(text, input.size());
		const std::string terminated = input;
		EXPECT_EQ(is_int, valid_int_str(terminated.c_str(), 0)) << input;
		EXPECT_EQ(is_float, valid_float_str(terminated.c_str(), 0)) << input;
		if (is_int) {
			EXPECT_TRUE(is_float) << input;
		}
	});
}

TEST_F(TextParserFuzz, StringLists)
{
	run(7, {"a,b,,c", ",", "one,two,three,"}, [&](const std::string &input, mutator &m) {
		const bool empty = m.below(2) != 0;
		char **list = strlist_split(buffer.place_text(input), ',', empty);
		if (list) {
			size_t bytes = 0;
			size_t items = 0;
			for (char **item = list; *item; item++, items++)
				bytes += strlen(*item);
			EXPECT_LE(bytes + (items ? items - 1 : 0), input.size()) << input;
		}
		strlist_free(list);
	});
}

TEST_F(TextParserFuzz, Utf8AndUtf16)
{
	run(8, {"plain", "录像 é ü", "\xF0\x9F\x98\x80 emoji", "\xC3\x28 bad"}, [&](const std::string &input, mutator &m) {
		// UTF-8 of exactly its length, no terminator after it.
		const char *text = (const char *)buffer.place(input.data(), input.size());
		wchar_t *wide = nullptr;
		const size_t wide_len = input.empty() ? 0 : os_utf8_to_wcs_ptr(text, input.size(), &wide);
		if (wide) {
			EXPECT_EQ(wcslen(wide), wide_len);
		}
		bfree(wide);

		// UTF-16 of random code units, unpaired surrogates among them, likewise unterminated.
		std::vector<wchar_t> units(1 + m.below(64));
		for (wchar_t &u : units) {
			const uint32_t r = m.next();
			u = (wchar_t)((r & 3) == 0 ? 0xD800 + (r >> 8) % 0x800 : 1 + (r >> 8) % 0xFFFE);
		}
		const wchar_t *placed = (const wchar_t *)buffer.place(units.data(), units.size() * sizeof(wchar_t));
		char *utf8 = nullptr;
		const size_t utf8_len = os_wcs_to_utf8_ptr(placed, units.size(), &utf8);
		if (utf8) {
			EXPECT_EQ(strlen(utf8), utf8_len);
		}
		bfree(utf8);
	});
}

bool valid_utf8_prefix_of(const std::string &cut, const std::string &whole)
{
	return whole.compare(0, cut.size(), cut) == 0;
}

TEST_F(TextParserFuzz, FileNameFormats)
{
	run(9,
	    {"%CCYY-%MM-%DD %hh-%mm-%ss", "rec %CRES@%FPS %VF", "%%%a%B%p%s", std::string(250, 'a'),
	     std::string(260, '\xA8'), "ab" + std::string(300, '\xA8'), std::string(90, 'x') + "录像录像录像"},
	    [&](const std::string &input, mutator &m) {
		    static const char *const extensions[] = {nullptr, "", "mkv", "mp4"};
		    const char *extension = extensions[m.below(4)];
		    char *name = os_generate_formatted_filename(extension, m.below(2) != 0, buffer.place_text(input));
		    const std::string result = name ? name : "";
		    bfree(name);
		    EXPECT_LE(result.size(), 255u) << input;
		    // Text without codes is copied (spaces possibly replaced), so a long one is cut
		    // to a prefix: it keeps at least 252 of the 255 bytes, never loses everything.
		    if (input.find('%') == std::string::npos && input.find(' ') == std::string::npos) {
			    std::string whole = input;
			    if (extension && *extension)
				    whole += std::string(".") + extension;
			    EXPECT_TRUE(valid_utf8_prefix_of(result, whole)) << input;
			    EXPECT_GE(result.size(), std::min<size_t>(whole.size(), 252)) << input;
		    }
	    });
}

} // namespace
