/*
 * Parses a shader text and walks the tokens of each function body, returning one string for each
 * construct matched by the name sets or by a pattern of neighbouring tokens. The walk sees just
 * the significant tokens, so spacing does not hide a match, except where two tokens have to touch.
 * Function names are gathered before the walk, while the names of int vectors and uint parameters
 * are tracked per function. Findings pass through one filter that separates constructs that abort
 * from those that are refused.
 */
#pragma once
// Finds, in shader text of the effect language (an effect's generated pass texts), the
// constructs that Wine 8's HLSL compiler aborts the process on or refuses. The call of the
// pass function in the generated entry is left aside: the Direct3D 11 back end inlines it.

#include <set>
#include <string>
#include <vector>

#include "graphics/shader-parser.h"

namespace wine_subset {

// Copies exactly text.len characters, so nothing relies on a terminator after the token.
inline std::string word(const cf_token *t)
{
	return std::string(t->text.array, t->text.len);
}

// Returns end when nothing significant is left, so callers compare with end before reading the
// token.
inline const cf_token *next_significant(const cf_token *t, const cf_token *end)
{
	for (t++; t < end && !cf_token_is_significant(t); t++)
		;
	return t;
}

// Begin itself can be returned; null means that nothing significant comes before t.
inline const cf_token *prev_significant(const cf_token *t, const cf_token *begin)
{
	for (t--; t >= begin && !cf_token_is_significant(t); t--)
		;
	return t >= begin ? t : nullptr;
}

// Intrinsics the compiler refuses.
const std::set<std::string> refused_intrinsics = {
	"sin", "cos", "tan", "sincos", "asin", "acos", "atan", "atan2", "exp", "exp2", "log", "log2",
	"log10", "sqrt", "rsqrt", "rcp", "sign", "step", "smoothstep", "frac", "ceil", "trunc", "fmod",
	"distance", "mad", "ddx", "ddy", "fwidth", "any", "all", "isnan", "reflect", "transpose",
	"determinant", "degrees", "asfloat", "asint", "f32tof16", "countbits", "clip",
};
const std::set<std::string> refused_keywords = {"break", "continue", "switch", "discard"};
const std::set<std::string> refused_methods = {"SampleLevel", "SampleBias", "GetDimensions"};
const std::set<std::string> refused_types = {"min16float", "min10float", "min16int", "min12int", "min16uint"};
// After "[" these names mark a statement attribute, not an array index.
const std::set<std::string> attributes = {"unroll", "loop", "branch", "flatten", "fastopt", "call", "forcecase"};
const std::set<std::string> int_vectors = {"int2", "int3", "int4"};

// Accepts both spellings, "_m00" and "_11". Just the first element is looked at, so "_11_22"
// matches too, while "_m0" is too short.
inline bool is_matrix_swizzle(const std::string &w)
{
	return w.size() >= 3 && w[0] == '_' &&
	       ((w[1] == 'm' && w.size() >= 4 && isdigit((unsigned char)w[2])) || isdigit((unsigned char)w[1]));
}

/* Every finding, as "<construct>: <detail>"; empty when the text is within the subset. When
 * aborting_only is set, only the constructs that abort the process are reported. */
inline std::vector<std::string> violations(const std::string &text, bool aborting_only = false)
{
	std::vector<std::string> found;
	shader_parse_tree tree;
	shader_parse_tree_init(&tree);
	// This finding bypasses the report filter, so even with aborting_only set a text that fails to
	// parse never looks like one without findings.
	if (!shader_parse(&tree, text.c_str(), "pass")) {
		found.push_back("text does not parse");
		shader_parse_tree_free(&tree);
		return found;
	}
	auto report = [&](bool aborts, const std::string &what) {
		if (aborts || !aborting_only)
			found.push_back(what);
	};

	std::set<std::string> funcs;
	for (size_t i = 0; i < tree.funcs.num; i++)
		funcs.insert(tree.funcs.array[i].name);
	for (size_t i = 0; i < tree.params.num; i++)
		if (tree.params.array[i].default_val.num)
			report(false, std::string("uniform with an initialiser: ") + tree.params.array[i].name);

	for (size_t f = 0; f < tree.funcs.num; f++) {
		const shader_func_decl &func = tree.funcs.array[f];
		const bool entry = std::string(func.name) == "main";

		// Rebuilt for each function, so that a parameter name in one does not taint the same name
		// in another. Locals join int_vector_names during the walk, from their declaration on.
		std::set<std::string> int_vector_names, uint_names;
		for (size_t i = 0; i < func.params.num; i++) {
			if (int_vectors.count(func.params.array[i].type))
				int_vector_names.insert(func.params.array[i].name);
			if (std::string(func.params.array[i].type) == "uint")
				uint_names.insert(func.params.array[i].name);
		}

		const cf_token *begin = func.body_start, *end = func.body_end;
		for (const cf_token *t = begin; t < end; t = next_significant(t, end)) {
			const std::string w = word(t);
			const cf_token *next = next_significant(t, end);
			const std::string nw = next < end ? word(next) : "";
			const cf_token *prev = prev_significant(t, begin);
			const std::string pw = prev ? word(prev) : "";

			// "int3 cell" adds cell; a constructor such as "int3(1, 2, 3)" adds nothing, as a
			// bracket follows the type.
			if (t->type == CFTOKEN_NAME && int_vectors.count(w) && next < end && next->type == CFTOKEN_NAME)
				int_vector_names.insert(nw);

			if (t->type == CFTOKEN_NAME && nw == "(" && pw != ".") {
				if (refused_intrinsics.count(w))
					report(false, "intrinsic: " + w);
				if (funcs.count(w) && !entry)
					report(false, "call to an effect function: " + w);
			}
			if (t->type == CFTOKEN_NAME && refused_keywords.count(w))
				report(false, "statement: " + w);
			if (t->type == CFTOKEN_NAME && refused_types.count(w))
				report(false, "type: " + w);
			if (w == "?")
				report(false, "conditional operator");
			// The operator arrives as two tokens, and they must touch: "a ^= b" matches, "a ^ = b"
			// does not.
			if (w == "^" && nw == "=" && next == t + 1)
				report(false, "operator ^=");
			if (t->type == CFTOKEN_NUM && (w.back() == 'u' || w.back() == 'U'))
				report(false, "u suffix: " + w);
			// The suffix may also be a token of its own right behind the number.
			if (t->type == CFTOKEN_NUM && next == t + 1 && (nw == "u" || nw == "U"))
				report(false, "u suffix: " + w + nw);

			if (pw == "." && t->type == CFTOKEN_NAME) {
				if (refused_methods.count(w))
					report(false, "method: " + w);
				if (is_matrix_swizzle(w))
					report(false, "matrix swizzle: " + w);
				// Counts the commas between the outer brackets. Sample(s, float2(a, b)) has one,
				// since the inner comma lies at depth 2; Sample(s, uv, int2(1, 0)) has two and is
				// reported.
				if (w == "Sample" && nw == "(") {
					int depth = 0, commas = 0;
					for (const cf_token *a = next; a < end; a = next_significant(a, end)) {
						std::string aw = word(a);
						if (aw == "(")
							depth++;
						else if (aw == ")" && --depth == 0)
							break;
						else if (aw == "," && depth == 1)
							commas++;
					}
					if (commas >= 2)
						report(false, "Sample with an offset");
				}
			}

			if (w == "[") {
				if (next < end && next->type == CFTOKEN_NAME && attributes.count(nw)) {
					report(false, "attribute: [" + nw + "]");
				} else {
					// Names up to the first "]" count as non-constant, so "[3]" passes and "[i]"
					// is reported.
					for (const cf_token *a = next; a < end && word(a) != "]"; a = next_significant(a, end)) {
						if (a->type != CFTOKEN_NAME)
							continue;
						const std::string aw = word(a);
						if (uint_names.count(aw))
							report(true, "array indexed by a uint input: " + aw);
						else
							report(false, "non-constant index: " + aw);
					}
				}
			}

			if (w == "/" || w == "%") {
				// The left operand, through a swizzle or component, and the right one.
				const cf_token *left = prev;
				// For "v.xy / 2" prev is "xy"; stepping back over the dot gives v, the name that
				// was recorded. On the right, the token after the operator is already the base
				// name.
				if (left && prev_significant(left, begin) && word(prev_significant(left, begin)) == ".")
					left = prev_significant(prev_significant(left, begin), begin);
				const std::string lw = left ? word(left) : "";
				if (int_vector_names.count(lw) || int_vector_names.count(nw))
					report(true, "signed " + w + " on an int vector: " + (int_vector_names.count(lw) ? lw : nw));
			}
		}
	}
	shader_parse_tree_free(&tree);
	return found;
}

} // namespace wine_subset
