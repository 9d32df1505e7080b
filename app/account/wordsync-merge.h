#pragma once
// The merged word list: base pack, industry packs and personal words, without
// duplicates, under three generated comment lines; plus the readers it depends on.

#include "wordsync-store.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

struct MergeCounts {
	int32_t base = 0;     // word lines of base packs, duplicates included
	int32_t industry = 0; // distinct words of the other packs
	int32_t custom = 0;   // personal words given
	int32_t merged = 0;   // words written
};

struct ManifestEntry {
	std::string code;
	std::string kind;
	std::string name;
	std::string sha256; // lower-cased
	std::string download_path;
	int32_t version = 0;
	int32_t word_count = 0;
};

bool pack_is_base(const PackRecord &pack);

std::vector<std::string> split_word_lines(const std::string &text);
std::string trim_ascii_space(const std::string &text);
bool sha256_hex(const std::string &text, std::string &hex);
std::string hex_to_lower(const std::string &text);

// Reads and verifies a cached pack; a record without a hash is not trusted.
bool pack_cache_read(const PackRecord &pack, std::string &text, std::string &error);
bool pack_cache_matches(const ManifestEntry &entry);
// The file exists, holds 1 byte to 8 MiB and its digest is sha256 (lower case).
bool pack_file_matches(const std::string &path, const std::string &sha256);

// Called with wordsync_mutex() held. Strict mode fails on any missing or altered pack;
// best-effort mode skips it with a warning.
bool merge_word_lists(const std::vector<PackRecord> &packs, const std::vector<std::string> &custom_words, bool strict,
		      std::string &text, MergeCounts &counts, std::string &error);
// Strict merge for a sync run: packs whose codes are in staged are read from their
// staging files (pack_stage_path), the others from the cache.
bool merge_word_lists_staged(const std::vector<PackRecord> &packs, const std::vector<std::string> &custom_words,
			     const std::set<std::string> &staged, std::string &text, MergeCounts &counts,
			     std::string &error);
std::string sync_time_text();
