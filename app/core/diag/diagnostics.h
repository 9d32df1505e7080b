#pragma once
// The diagnostics package: copies of the logs, settings, word list, session history and
// crash dumps with a report of the program's state, packed into one zip archive by the
// system's tar tool.

#include <string>

// The data root + "/diagnostics", created with its parents.
std::string diagnostics_dir();

// Builds one package; the archive's path (UTF-8) on success, empty text on failure.
std::string diagnostics_build();

// The number of words in a word list file: lines that hold something besides blanks and
// do not start with "#"; 0 for a missing file.
int diagnostics_count_words(const std::string &path);

// How long the packing may take before it counts as failed and is ended.
constexpr unsigned long diagnostics_pack_timeout_ms = 30000;
