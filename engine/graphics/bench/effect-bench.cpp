// Creating every core effect on the recording test back end against lexing and
// preprocessing the same texts: what parsing, pass text generation and binding add on top
// of reading the tokens. Both run in the same process, so the ratio holds on any machine.
//

#include <stdio.h>
#include <windows.h>

#include "bench.h"

#include <string>
#include <vector>

#include "foundation/bmem.h"
#include "foundation/cf-lexer.h"
#include "foundation/os-file.h"
#include "foundation/os-time.h"
#include "graphics/effect.h"
#include "graphics/graphics.h"

namespace {

// Names are joined to the result of data_folder(); one that cannot be read ends the group before a
// graphics device exists.
const char *const core_effects[] = {
	"default.effect", "opaque.effect", "solid.effect", "premultiplied_alpha.effect", "repeat.effect",
	"format_conversion.effect", "bicubic_scale.effect", "lanczos_scale.effect", "area.effect",
	"bilinear_lowres_scale.effect",
};

// Starts from the executable's own folder, so the working directory does not matter:
// C:\a\b\c\x.exe leads to C:\a\data\libkiv.
std::string data_folder()
{
	wchar_t path[MAX_PATH];
	DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
	std::wstring wide(path, length);
	wide.resize(wide.find_last_of(L"\\/"));
	// One UTF-16 unit takes at most three bytes in UTF-8, so a path of MAX_PATH units fits.
	char utf8[MAX_PATH * 3];
	WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, utf8, sizeof(utf8), nullptr, nullptr);
	return std::string(utf8) + "/../../data/libkiv/";
}

// Setting up and freeing the lexer state is part of the measured time, as creation and destruction
// are in create_effects.
double lex_and_preprocess(const std::vector<std::string> &texts)
{
	uint64_t start = os_gettime_ns();
	for (const std::string &text : texts) {
		struct cf_lexer lex;
		struct cf_preprocessor pp;
		struct error_data errors;
		cf_lexer_init(&lex);
		cf_preprocessor_init(&pp);
		error_data_init(&errors);
		cf_lexer_lex(&lex, text.c_str(), "bench.effect");
		cf_preprocess(&pp, &lex, &errors);
		cf_preprocessor_free(&pp);
		cf_lexer_free(&lex);
		error_data_free(&errors);
	}
	return (double)(os_gettime_ns() - start) / 1e6;
}

double create_effects(const std::vector<std::string> &texts, size_t *failures)
{
	uint64_t start = os_gettime_ns();
	for (const std::string &text : texts) {
		// Without a filename the effect has no path, and gs_effect_create lists only effects with
		// one, so a later round compiles the text again.
		gs_effect_t *effect = gs_effect_create(text.c_str(), nullptr, nullptr);
		if (!effect)
			++*failures;
		gs_effect_destroy(effect);
	}
	return (double)(os_gettime_ns() - start) / 1e6;
}

} // namespace

void run_effect_bench()
{
	std::vector<std::string> texts;
	const std::string folder = data_folder();
	for (const char *file : core_effects) {
		char *text = os_quick_read_utf8_file((folder + file).c_str());
		if (!text) {
			printf("effects: cannot read %s%s\n", folder.c_str(), file);
			return;
		}
		texts.push_back(text);
		// The vector holds its own copy, so the file buffer can go at once.
		bfree(text);
	}

	gs_graphics_t *graphics = nullptr;
	if (gs_create(&graphics, "libkiv-test", 0) != GS_RESULT_OK) {
		printf("effects: libkiv-test did not load\n");
		return;
	}
	// gs_effect_create works on the current context, so this has to come before the first round.
	gs_enter_context(graphics);

	const int rounds = 20;
	size_t failures = 0;
	// The time of this run is dropped but its failures count: a text that never compiles adds 21,
	// not 20.
	create_effects(texts, &failures); // warm-up
	double lexing = 0, creating = 0;
	for (int i = 0; i < rounds; i++) {
		// The two measurements alternate, so a slow spell of the machine weighs on both sums.
		lexing += lex_and_preprocess(texts);
		creating += create_effects(texts, &failures);
	}
	gs_leave_context();
	gs_destroy(graphics);

	printf("effects: %zu core effect files, %d rounds\n", texts.size(), rounds);
	printf("  lex and preprocess: %8.3f ms a round\n", lexing / rounds);
	printf("  create on libkiv-test: %8.3f ms a round (%zu failed)\n", creating / rounds, failures);
	printf("  ratio create / lex+preprocess: %.1f\n", lexing > 0 ? creating / lexing : 0.0);
}
