#pragma once
// Where the program keeps its per-user files, and the small file helpers the program's
// folders share.

#include <string>
#include <vector>

// The per-user data root in UTF-8: the roaming application-data folder + "/Sorvel"
// ("./Sorvel" when the system cannot name that folder). Computed once, safe from any
// thread; callers append their own components with "/".
std::string config_root();

// Builds the data root: finds the roaming folder, moves the older "VornLive" folder over
// when only that one exists, and creates the root.
std::string config_root_compute();

// The data root inside the given roaming folder, moving roaming\VornLive to
// roaming\Sorvel (or copying it when the move fails) when only the older one exists.
std::string data_root_in(const std::wstring &roaming_folder);

// Copies every file and folder of source into target (created when missing), replacing
// existing files; true when the listing started and every copy succeeded.
bool copy_folder_tree(const std::wstring &source, const std::wstring &target);

// The data root + "/settings.json".
std::string settings_path();

// "apiBaseUrl" of settings.json, read on every call, trimmed of leading blanks/tabs and
// trailing blanks/tabs/"/"; the built-in service URL when nothing is left.
std::string api_base_url();

// Names of the plain files in folder whose names end in suffix (ASCII case ignored),
// sorted in descending byte order; folders are skipped.
std::vector<std::string> list_files_ending(const std::string &folder, const std::string &suffix);

// True when a plain file (not a folder) of that name exists.
bool is_plain_file(const std::wstring &path);
