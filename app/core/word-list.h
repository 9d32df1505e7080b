#pragma once
// The bleep filter's word list file as the page sees it: the "words" reply and the
// whole-list save behind "saveWords".

#include <string>

#include "objects/kiv-data.h"

// The data root + "/plugin_config/vorn-bleep-filter/vorn-bleep-words.txt".
std::string words_path();
// Its folder.
std::string words_dir();

// The first line of a saved list (a comment for the filter), line feed included.
extern const char *const words_header_line;

// The "words" reply as a new data object (the caller releases it); asr_status is the
// recogniser status text, cut to 255 bytes.
kiv_data_t *words_load(const std::string &asr_status);

// Writes the list from the command's "words" array (objects with "word"), replacing the
// file in one step; false without an array or when the file cannot be written.
bool words_save(kiv_data_t *command);
