// test-demo-model.exe: writes the tests' synthetic tone model, in which each token is said
// by the onset of its own tone, into a folder, so that a run of the program has a speech
// model where no trained one is available. The tokens come from a UTF-8 file, one
// "<token> <hz>" a line, since a command line passes through the emulator's code page.
//   test-demo-model.exe <folder> <tokens file>

#include <windows.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "synthetic-model.h"

namespace {

std::string utf8(const std::wstring &text)
{
	const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), (int)text.size(), nullptr, 0, nullptr, nullptr);
	std::string out((size_t)n, '\0');
	WideCharToMultiByte(CP_UTF8, 0, text.c_str(), (int)text.size(), &out[0], n, nullptr, nullptr);
	return out;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: test-demo-model.exe <folder> <tokens file>\n");
		return 1;
	}
	FILE *list = _wfopen(argv[2], L"r");
	if (!list) {
		fprintf(stderr, "test-demo-model: the tokens file cannot be read\n");
		return 1;
	}
	std::vector<synthetic_model::tone_token> tokens;
	char token[64];
	double hz = 0.0;
	while (fscanf(list, "%63s %lf", token, &hz) == 2)
		tokens.push_back({token, hz});
	fclose(list);
	if (tokens.empty()) {
		fprintf(stderr, "test-demo-model: no \"<token> <hz>\" line in the tokens file\n");
		return 1;
	}
	const std::string folder = utf8(argv[1]);
	if (!synthetic_model::write_model(folder, tokens)) {
		fprintf(stderr, "test-demo-model: the model could not be written into %s\n", folder.c_str());
		return 1;
	}
	printf("test-demo-model: %zu tokens written into %s\n", tokens.size(), folder.c_str());
	return 0;
}
