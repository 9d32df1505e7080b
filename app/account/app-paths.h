#pragma once
// Where the program keeps its per-user files and which web service it talks to.

#include <string>

// The per-user data root (UTF-8, computed once, safe from any thread); callers append
// "/account.bin", "/wordsync", ... with "/".
std::string config_root();

// "apiBaseUrl" of settings.json under the data root, read on every call, trimmed of
// leading blanks/tabs and trailing blanks/tabs/"/"; the built-in service URL when empty.
std::string api_base_url();
