/*
 * Builds the text of the merged word list from pack files and personal words, keeping each
 * distinct word once. Both public merge functions end in merge_impl, which reads every pack
 * through pack_file_read, where the SHA-256 digest must equal the recorded one, and cuts it into
 * words with split_word_lines. The code keeps no state of its own and hands the text back; writing
 * it to disk is the caller's job.
 */
#include "wordsync-merge.h"

#include <windows.h>
#include <bcrypt.h>

#include <ctime>
#include <unordered_set>

#include "foundation/base.h"

namespace {

// Both header lines start with '#', which split_word_lines skips, so they would not be read back
// as words.
const char *const merged_header_1 = "# TessaribonSorvel 敏感词库（基础通用包 ∪ 行业词库 ∪ 我的词）";
const char *const merged_header_2 =
	"# 本文件由客户端自动生成，手动修改会在下次同步时被覆盖；请到「词库」页编辑「我的词」。";

// Compares plain ASCII values, so the result does not depend on the locale and the bytes of
// multi-byte UTF-8 characters never match.
bool is_ascii_space(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Frees the handle on every early return of sha256_hex; a null handle means there is nothing to
// close.
struct algorithm_closer {
	BCRYPT_ALG_HANDLE handle = nullptr;
	~algorithm_closer()
	{
		if (handle)
			BCryptCloseAlgorithmProvider(handle, 0);
	}
};

struct hash_closer {
	BCRYPT_HASH_HANDLE handle = nullptr;
	~hash_closer()
	{
		if (handle)
			BCryptDestroyHash(handle);
	}
};

} // namespace

bool pack_is_base(const PackRecord &pack)
{
	return pack.kind == "base" || pack.code == "base";
}

std::string trim_ascii_space(const std::string &text)
{
	size_t begin = 0;
	size_t end = text.size();
	while (begin < end && is_ascii_space(text[begin]))
		begin++;
	while (end > begin && is_ascii_space(text[end - 1]))
		end--;
	return text.substr(begin, end - begin);
}

// Cuts at '\n', trims each line, which also removes the '\r' of Windows line ends, and drops blank
// and comment lines: "a\r\n#b\n\nc" gives {a, c}. Repeated words are kept, since merge_impl counts
// them.
std::vector<std::string> split_word_lines(const std::string &text)
{
	std::vector<std::string> words;
	size_t start = 0;
	bool first = true;
	for (;;) {
		size_t end = text.find('\n', start);
		std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
		// The UTF-8 byte order mark has to go before the comment test, or a leading '#' would be
		// missed and the mark would stick to the first word.
		if (first && line.size() >= 3 && (unsigned char)line[0] == 0xEF && (unsigned char)line[1] == 0xBB &&
		    (unsigned char)line[2] == 0xBF)
			line.erase(0, 3);
		first = false;

		line = trim_ascii_space(line);
		if (!line.empty() && line[0] != '#' && line.compare(0, 2, "//") != 0)
			words.push_back(std::move(line));

		// Tested after the line is handled, so a last line without a newline still counts.
		if (end == std::string::npos)
			break;
		start = end + 1;
	}
	return words;
}

std::string hex_to_lower(const std::string &text)
{
	std::string lower = text;
	for (char &c : lower) {
		if (c >= 'A' && c <= 'Z')
			c = (char)(c - 'A' + 'a');
	}
	return lower;
}

// hex is cleared first and filled only on success, so after a failure it is empty.
bool sha256_hex(const std::string &text, std::string &hex)
{
	hex.clear();
	algorithm_closer algorithm;
	if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm.handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
		// Reset so that the closer does not act on a handle from a failed open.
		algorithm.handle = nullptr;
		return false;
	}

	DWORD object_length = 0;
	DWORD digest_length = 0;
	ULONG got = 0;
	if (!BCRYPT_SUCCESS(BCryptGetProperty(algorithm.handle, BCRYPT_OBJECT_LENGTH, (PUCHAR)&object_length,
					      sizeof(object_length), &got, 0)) ||
	    !BCRYPT_SUCCESS(BCryptGetProperty(algorithm.handle, BCRYPT_HASH_LENGTH, (PUCHAR)&digest_length,
					      sizeof(digest_length), &got, 0)))
		return false;

	std::vector<UCHAR> object(object_length ? object_length : 1);
	std::vector<UCHAR> digest(digest_length ? digest_length : 32);

	// Declared after the algorithm handle and the object buffer, hence destroyed before both. The
	// hash works inside that buffer, so it must be gone before the memory and the provider are.
	hash_closer hash;
	if (!BCRYPT_SUCCESS(BCryptCreateHash(algorithm.handle, &hash.handle, object.data(), (ULONG)object.size(),
					     nullptr, 0, 0))) {
		hash.handle = nullptr;
		return false;
	}

	const UCHAR *bytes = (const UCHAR *)text.data();
	size_t left = text.size();
	while (left) {
		// BCryptHashData takes a 32-bit length, so long input goes in pieces of at most 256 MiB:
		// 600 MiB is hashed as 256, 256 and 88. Empty text skips the loop and gets the digest of
		// empty input.
		ULONG chunk = left > 0x10000000 ? 0x10000000 : (ULONG)left;
		if (!BCRYPT_SUCCESS(BCryptHashData(hash.handle, (PUCHAR)bytes, chunk, 0)))
			return false;
		bytes += chunk;
		left -= chunk;
	}
	if (!BCRYPT_SUCCESS(BCryptFinishHash(hash.handle, digest.data(), (ULONG)digest.size(), 0)))
		return false;

	static const char digits[] = "0123456789abcdef";
	std::string out;
	out.reserve(digest.size() * 2);
	// High half first: byte 0xA7 becomes "a7".
	for (UCHAR byte : digest) {
		out += digits[byte >> 4];
		out += digits[byte & 0xF];
	}
	hex.swap(out);
	return true;
}

namespace {

// text holds the pack's content only when this returns true; both failure paths leave it empty.
// The two messages tell an unreadable file from one whose digest does not match.
bool pack_file_read(const std::string &path, const PackRecord &pack, std::string &text, std::string &error)
{
	text.clear();
	if (path.empty() || !read_file_limited(path, text, WORDSYNC_PACK_MAX_BYTES)) {
		error = "词包缓存缺失：" + pack.code;
		return false;
	}

	// A file without a recorded hash cannot be told apart from one that was altered.
	std::string digest;
	if (!pack.sha256.empty() && sha256_hex(text, digest) && hex_to_lower(digest) == hex_to_lower(pack.sha256))
		return true;

	text.clear();
	error = "词包缓存校验失败：" + pack.code;
	return false;
}

bool read_cached_or_staged(const PackRecord &pack, const std::set<std::string> *staged, std::string &text,
			   std::string &error)
{
	// With staged null, as in merge_word_lists, each pack comes from the cache.
	bool is_staged = staged && staged->count(pack.code);
	return pack_file_read(is_staged ? pack_stage_path(pack.code) : pack_cache_path(pack.code), pack, text, error);
}

bool merge_impl(const std::vector<PackRecord> &packs, const std::vector<std::string> &custom_words, bool strict,
		const std::set<std::string> *staged, std::string &text, MergeCounts &counts, std::string &error);

} // namespace

bool pack_cache_read(const PackRecord &pack, std::string &text, std::string &error)
{
	return pack_file_read(pack_cache_path(pack.code), pack, text, error);
}

bool pack_file_matches(const std::string &path, const std::string &sha256)
{
	std::string text;
	if (path.empty() || !read_file_limited(path, text, WORDSYNC_PACK_MAX_BYTES))
		return false;
	std::string digest;
	// Only the computed digest is lower-cased here, so the given one must already be lower case.
	return !sha256.empty() && sha256_hex(text, digest) && hex_to_lower(digest) == sha256;
}

bool pack_cache_matches(const ManifestEntry &entry)
{
	return pack_file_matches(pack_cache_path(entry.code), entry.sha256);
}

// Local time to the minute, or an empty string if the conversion fails; the header line then ends
// after its label.
std::string sync_time_text()
{
	time_t now = time(nullptr);
	struct tm local = {};
	if (localtime_s(&local, &now) != 0)
		return std::string();
	char buffer[64];
	size_t len = strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M", &local);
	return std::string(buffer, len);
}

bool merge_word_lists(const std::vector<PackRecord> &packs, const std::vector<std::string> &custom_words, bool strict,
		      std::string &text, MergeCounts &counts, std::string &error)
{
	return merge_impl(packs, custom_words, strict, nullptr, text, counts, error);
}

bool merge_word_lists_staged(const std::vector<PackRecord> &packs, const std::vector<std::string> &custom_words,
			     const std::set<std::string> &staged, std::string &text, MergeCounts &counts,
			     std::string &error)
{
	return merge_impl(packs, custom_words, true, &staged, text, counts, error);
}

namespace {

// Words keep the order of first appearance, packs before personal words. Base pack {a, a, b},
// another pack {b, c} and personal {c, d} give base 3, industry 2, custom 2 and merged 4 (a, b, c,
// d), so the counts need not add up. text and counts are set only at the end and stay untouched
// when a strict merge fails.
bool merge_impl(const std::vector<PackRecord> &packs, const std::vector<std::string> &custom_words, bool strict,
		const std::set<std::string> *staged, std::string &text, MergeCounts &counts, std::string &error)
{
	std::unordered_set<std::string> seen;
	std::unordered_set<std::string> industry_words;
	std::vector<std::string> output;
	output.reserve(4096);
	MergeCounts result;

	for (const PackRecord &pack : packs) {
		std::string body;
		std::string read_error;
		if (!read_cached_or_staged(pack, staged, body, read_error)) {
			if (strict) {
				error = read_error + "，请稍后重试同步";
				return false;
			}
			blog(LOG_WARNING, "[wordsync] %s (skipped in best-effort merge)", read_error.c_str());
			continue;
		}
		bool base = pack_is_base(pack);
		for (std::string &word : split_word_lines(body)) {
			if (base)
				result.base++;
			else
				industry_words.insert(word);
			// The move comes last because both sets need the word intact for their own copies.
			if (seen.insert(word).second)
				output.push_back(std::move(word));
		}
	}

	for (const std::string &word : custom_words) {
		if (seen.insert(word).second)
			output.push_back(word);
	}

	result.industry = (int32_t)industry_words.size();
	result.custom = (int32_t)custom_words.size();
	result.merged = (int32_t)output.size();

	std::string out;
	out += merged_header_1;
	out += "\n";
	out += merged_header_2;
	out += "\n";
	out += "# 同步时间：" + sync_time_text() + "\n";
	for (const std::string &word : output) {
		out += word;
		out += "\n";
	}
	text.swap(out);
	counts = result;
	return true;
}

} // namespace
