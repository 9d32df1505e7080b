#pragma once
// The industry catalogue, the streamer's industry selection and the personal words.

#include "wordsync-store.h"

#include <cstdint>
#include <string>
#include <vector>

struct IndustryResult {
	bool ok = false;
	int32_t code = -1;
	std::string message;
};

constexpr size_t WORDSYNC_MAX_INDUSTRIES = 32;
constexpr size_t WORDSYNC_MAX_CUSTOM_WORDS = 20000;
constexpr size_t WORDSYNC_MAX_WORD_BYTES = 256;

void refresh_industries();
// refresh_industries on a detached thread, only when logged in.
void wordsync_refresh_industries_async();
bool parse_industries(const std::string &json, std::vector<IndustryRecord> &industries, std::string &error);
bool industry_ids_for_codes(const std::vector<std::string> &codes, std::vector<int64_t> &ids, std::string &missing);
IndustryResult select_industries(const std::vector<std::string> &codes);
IndustryResult put_industries(const std::vector<int64_t> &ids);
// Called with wordsync_mutex() held.
void mark_selected_industries(const std::vector<PackRecord> &packs);
bool save_custom_words(const std::vector<std::string> &words, std::string &message);
