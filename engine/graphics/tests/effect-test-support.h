#pragma once
// What the effect and shader parser tests share: error lists as text, and the text a pass
// program generates with the uniforms it declares.

#include <string>
#include <vector>

#include "foundation/bmem.h"
#include "graphics/effect-parser.h"

/* The list as error_data_buildstring writes it, "" when empty. */
inline std::string error_text(struct error_data *errors)
{
	char *text = error_data_buildstring(errors);
	std::string out = text ? text : "";
	bfree(text);
	return out;
}

/* The shader text of one program (null gives ""), and the uniforms it declares. */
inline std::string program_text(struct effect_parse_state *state, const struct cf_token *program,
				std::vector<std::string> *used = nullptr)
{
	struct dstr text;
	dstr_init(&text);
	DARRAY(char *) names;
	da_init(names);
	if (program)
		effect_write_pass_text(state, program, &text, &names.da);
	std::string out = text.array ? text.array : "";
	for (size_t i = 0; i < names.num; i++) {
		if (used)
			used->push_back(names.array[i]);
		bfree(names.array[i]);
	}
	da_free(names);
	dstr_free(&text);
	return out;
}
