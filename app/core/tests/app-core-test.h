#pragma once
// Helpers shared by the program core's tests.

#include <string>

// Deletes a folder and everything in it (test clean-up).
void remove_test_tree(const std::string &path);
