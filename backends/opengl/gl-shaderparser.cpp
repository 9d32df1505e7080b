// The effect language to GLSL. Function bodies are copied token by token with the type
// names, intrinsics and texture methods rewritten; everything the rewrite does not know is
// copied unchanged and left to the GLSL compiler, whose log reaches the caller.

#include "gl-shaderparser.h"

#include <cstring>

#include "foundation/bmem.h"
#include "foundation/base.h"

namespace {

// Looked up in two ways: write_name compares the tokens of function bodies with it, gl_mapped_type
// the type strings of declarations. A name that is missing here, such as float or a struct's, is
// written unchanged.
constexpr struct {
	const char *from;
	const char *to;
} type_table[] = {
	{"float2", "vec2"},         {"float3", "vec3"},        {"float4", "vec4"},
	{"int2", "ivec2"},          {"int3", "ivec3"},         {"int4", "ivec4"},
	{"uint2", "uvec2"},         {"uint3", "uvec3"},        {"uint4", "uvec4"},
	{"float3x3", "mat3x3"},     {"float3x4", "mat3x4"},    {"float4x4", "mat4x4"},
	{"texture2d", "sampler2D"}, {"texture3d", "sampler3D"}, {"texture_cube", "samplerCube"},
	{"texture_rect", "sampler2DRect"},
};

// The name alone is replaced; the bracketed arguments follow through the normal token copy. The
// kiv_ targets are the helper overloads that write() puts ahead of the function bodies.
constexpr struct {
	const char *from;
	const char *to;
} renamed_intrinsics[] = {
	{"atan2", "atan"}, {"ddx", "dFdx"}, {"ddy", "dFdy"},      {"fmod", "mod"},
	{"frac", "fract"}, {"lerp", "kiv_lerp"}, {"rsqrt", "inversesqrt"}, {"pow", "kiv_pow"},
};

// HLSL widens a scalar argument of pow to the other's size; GLSL's pow takes only equal sizes.
const char pow_functions[] = "float kiv_pow(float x, float y)\n{\n\treturn pow(x, y);\n}\n\n"
			     "vec2 kiv_pow(vec2 x, vec2 y)\n{\n\treturn pow(x, y);\n}\n\n"
			     "vec3 kiv_pow(vec3 x, vec3 y)\n{\n\treturn pow(x, y);\n}\n\n"
			     "vec4 kiv_pow(vec4 x, vec4 y)\n{\n\treturn pow(x, y);\n}\n\n"
			     "vec2 kiv_pow(vec2 x, float y)\n{\n\treturn pow(x, vec2(y));\n}\n\n"
			     "vec3 kiv_pow(vec3 x, float y)\n{\n\treturn pow(x, vec3(y));\n}\n\n"
			     "vec4 kiv_pow(vec4 x, float y)\n{\n\treturn pow(x, vec4(y));\n}\n\n"
			     "vec2 kiv_pow(float x, vec2 y)\n{\n\treturn pow(vec2(x), y);\n}\n\n"
			     "vec3 kiv_pow(float x, vec3 y)\n{\n\treturn pow(vec3(x), y);\n}\n\n"
			     "vec4 kiv_pow(float x, vec4 y)\n{\n\treturn pow(vec4(x), y);\n}\n\n";

// HLSL's matrix constructors fill rows, GLSL's fill columns: a matrix built from scalars or
// vectors is built transposed here so that mul() gives what it gives in HLSL. A matrix made
// from another matrix keeps its elements where they are.
const char matrix_constructors[] =
	"mat3x3 kiv_float3x3(float a, float b, float c, float d, float e, float f, float g, float h, float i)\n"
	"{\n\treturn transpose(mat3x3(a, b, c, d, e, f, g, h, i));\n}\n\n"
	"mat3x3 kiv_float3x3(vec3 a, vec3 b, vec3 c)\n{\n\treturn transpose(mat3x3(a, b, c));\n}\n\n"
	"mat3x3 kiv_float3x3(mat3x3 m)\n{\n\treturn m;\n}\n\n"
	"mat3x3 kiv_float3x3(mat4x4 m)\n{\n\treturn mat3x3(m);\n}\n\n"
	"mat4x4 kiv_float4x4(float a, float b, float c, float d, float e, float f, float g, float h, float i, "
	"float j, float k, float l, float m, float n, float o, float p)\n"
	"{\n\treturn transpose(mat4x4(a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p));\n}\n\n"
	"mat4x4 kiv_float4x4(vec4 a, vec4 b, vec4 c, vec4 d)\n{\n\treturn transpose(mat4x4(a, b, c, d));\n}\n\n"
	"mat4x4 kiv_float4x4(mat4x4 m)\n{\n\treturn m;\n}\n\n";

// HLSL's lerp widens scalar arguments to the widest one; GLSL's mix takes a scalar weight only.
const std::string &lerp_functions()
{
	// Built on the first call and then kept: one scalar overload and seven for each vector size,
	// 22 in total.
	static const std::string text = [] {
		std::string out = "float kiv_lerp(float a, float b, float t)\n{\n\treturn mix(a, b, t);\n}\n\n";
		for (const char *v : {"vec2", "vec3", "vec4"}) {
			// Which of a, b and t are vectors; at least one is.
			for (int mask = 1; mask < 8; mask++) {
				// For vec3 and mask 5, a and t are vectors and b is a float: "vec3 kiv_lerp(vec3
				// a, float b, vec3 t)" returns mix(a, vec3(b), t).
				const std::string ta = mask & 1 ? v : "float", tb = mask & 2 ? v : "float",
						  tt = mask & 4 ? v : "float";
				const std::string a = mask & 1 ? "a" : std::string(v) + "(a)";
				const std::string b = mask & 2 ? "b" : std::string(v) + "(b)";
				// The weight needs no widening, since mix has overloads for a scalar weight and
				// for a vector one; a and b must both have the vector's size.
				const std::string t = "t";
				out += std::string(v) + " kiv_lerp(" + ta + " a, " + tb + " b, " + tt + " t)\n{\n\treturn mix(" + a +
				       ", " + b + ", " + t + ");\n}\n\n";
			}
		}
		return out;
	}();
	return text;
}

// An operator of two characters reaches the writer as two neighbouring tokens, so it is held as
// two strings and matched against a token and its successor.
struct comparison {
	const char *first, *second; // the operator's characters; second null for one
	const char *function;
};

// GLSL compares vectors only through functions: "(float3)(v <= 0.04)" is
// vec3(lessThanEqual(vec3(v), vec3(0.04))).
const comparison comparisons[] = {
	{"<", "=", "lessThanEqual"}, {">", "=", "greaterThanEqual"}, {"=", "=", "equal"},
	{"!", "=", "notEqual"},      {"<", nullptr, "lessThan"},      {">", nullptr, "greaterThan"},
};

// Tells sizes apart by the last character: "float3" is a vector, "uint" is not. It is asked about
// names from write_cast's own list, so no matrix name gets here.
bool is_vector_cast(const char *type)
{
	const size_t len = strlen(type);
	return len > 1 && type[len - 1] >= '2' && type[len - 1] <= '4';
}

// A struct that contains itself would never end.
constexpr int max_struct_depth = 16;

// The end-of-stream token matches no text, so a loop that searches for a bracket must test for the
// end itself or it would run past the token array.
bool is(const cf_token *token, const char *text)
{
	return token->type != CFTOKEN_NONE && strref_cmp(&token->text, text) == 0;
}

bool is_blank(const cf_token *token)
{
	return token->type == CFTOKEN_SPACETAB || token->type == CFTOKEN_NEWLINE;
}

// Stops on the end-of-stream token, which is not blank; the token array has to end with one.
const cf_token *skip_blanks(const cf_token *token)
{
	while (is_blank(token))
		token++;
	return token;
}

// Turns the parse tree into GLSL. write() drives it: declarations come from the tree through
// write_var and write_inout, bodies from the token stream through write_tokens and write_until,
// which pass names to write_name and brackets to write_cast or write_group. These helpers take the
// cursor by reference and leave it on the last token they consumed, so the copying loop can step
// on by one in each case.
class Writer {
public:
	Writer(gl_parser &glsp) : p(glsp), out(glsp.gl_string) {}

	bool write();

private:
	gl_parser &p;
	// An alias of p.gl_string: text goes straight into the result, and a rewrite that fails is
	// undone by cutting this string back.
	std::string &out;

	void put(const cf_token *token) { out.append(token->text.array, token->text.len); }
	void put_type(const char *type);
	void write_var(const shader_var_decl &var);
	const shader_struct_decl *find_struct(const char *type) const;
	const shader_var_decl *find_texture(const cf_token *token) const;
	int find_sampler(const cf_token *token) const;

	void write_inout(const char *type, const char *name, const char *mapping, bool input, const std::string &prefix,
			 int depth);
	void write_tokens(const cf_token *&cur, const char *end, const char *end2 = nullptr);
	void write_group(const cf_token *&cur);
	void write_until(const cf_token *&cur, const char *end, const char *end2 = nullptr);
	void write_name(const cf_token *&cur);
	bool write_cast(const cf_token *&cur);
	bool write_vector_comparison(const cf_token *&cur, const char *type, const cf_token *open);
	bool write_intrinsic(const cf_token *&cur);
	bool copy_argument(const cf_token *&cur, bool last);
	bool write_call(const cf_token *&cur, const char *name);
	bool write_texture_call(const cf_token *&cur, const shader_var_decl &var);
	void write_function(const shader_func_decl &func);
	void write_main(const shader_func_decl &main_func);
	void write_assign(const char *type, const char *name, const char *mapping, const std::string *dst,
			  const std::string &src, bool input, int depth);
	void rename_attribs();
};

void Writer::put_type(const char *type)
{
	const char *mapped = gl_mapped_type(type);
	out += mapped ? mapped : type;
}

void Writer::write_var(const shader_var_decl &var)
{
	// Indexed by var.kind, so the order has to follow the SHADER_VAR values up to
	// SHADER_VAR_CONST. A kind outside that range gets no keyword.
	static const char *const keywords[] = {"", "inout ", "out ", "uniform ", "const "};
	if (var.kind >= 0 && var.kind <= SHADER_VAR_CONST)
		out += keywords[var.kind];
	put_type(var.type);
	out += " ";
	out += var.name;
}

// Null means that the type is not a struct; write_inout and write_assign decide by this whether to
// descend into members or to write a variable.
const shader_struct_decl *Writer::find_struct(const char *type) const
{
	for (size_t i = 0; i < p.parser.structs.num; i++)
		if (strcmp(p.parser.structs.array[i].name, type) == 0)
			return &p.parser.structs.array[i];
	return nullptr;
}

// The seven-character prefix covers texture2d, texture3d, texture_cube and texture_rect alike. The
// match goes by name among the top-level parameters; whether a texture method follows is checked
// later by write_texture_call.
const shader_var_decl *Writer::find_texture(const cf_token *token) const
{
	for (size_t i = 0; i < p.parser.params.num; i++) {
		const shader_var_decl &var = p.parser.params.array[i];
		if (strncmp(var.type, "texture", 7) == 0 && strref_cmp(&token->text, var.name) == 0)
			return &var;
	}
	return nullptr;
}

// The result is the sampler's position in declaration order, which write_texture_call stores as
// the texture's sampler slot.
int Writer::find_sampler(const cf_token *token) const
{
	for (size_t i = 0; i < p.parser.samplers.num; i++)
		if (strref_cmp(&token->text, p.parser.samplers.array[i].name) == 0)
			return (int)i;
	return -1;
}

// Declares one GLSL variable per leaf member, joining the path with underscores. An input
// parameter v_in with a float2 member uv gives "in vec2 inputval_v_in_uv;", and a returned struct
// with the same member gives "out vec2 outputval_uv;". write_assign builds the same names, so the
// two must change together.
void Writer::write_inout(const char *type, const char *name, const char *mapping, bool input,
			 const std::string &prefix, int depth)
{
	const shader_struct_decl *st = find_struct(type);
	if (st) {
		// write_assign stops at the same depth, so a member left undeclared here is not assigned
		// there either.
		if (depth >= max_struct_depth)
			return;
		const std::string inner = prefix + name + "_";
		for (size_t i = 0; i < st->members.num; i++) {
			const shader_var_decl &m = st->members.array[i];
			write_inout(m.type, m.name, m.mapping, input, inner, depth + 1);
		}
		return;
	}
	if (mapping) {
		// No input is declared because write_assign reads gl_VertexID instead.
		if (input && strcmp(mapping, "VERTEXID") == 0)
			return;
		// A pixel shader's position comes from gl_FragCoord and a vertex shader's goes to
		// gl_Position. Both sides of the interface leave POSITION out, which keeps the numbering
		// of the remaining variables in step. A vertex shader's POSITION input is still an
		// ordinary attribute.
		const bool supplied_position = input ? p.type == GL_SHADER_KIND_PIXEL : p.type == GL_SHADER_KIND_VERTEX;
		if (supplied_position && strcmp(mapping, "POSITION") == 0)
			return;
	}
	out += input ? "in " : "out ";
	put_type(type);
	const std::string joined = prefix + name;
	out += " " + joined + ";\n";
	// The order of these entries fixes the numbers that rename_attribs hands out later.
	p.attribs.push_back({joined, mapping, input});
}

// Copies tokens from the cursor until a token whose text is `end` (or `end2`); the cursor is
// left on that token, or on the end of the stream. Bracket pairs are copied as a whole, so an
// end met inside them does not stop the copy.
void Writer::write_tokens(const cf_token *&cur, const char *end, const char *end2)
{
	// The first token is copied by itself, so a "{" here opens no group. write_function starts on
	// the body's "{", and the matching "}" then ends the copy rather than being taken as part of a
	// group.
	if (cur->type == CFTOKEN_NAME)
		write_name(cur);
	else if (write_cast(cur))
		;
	else if (cur->type != CFTOKEN_NONE)
		put(cur);
	while (cur->type != CFTOKEN_NONE) {
		// Stepping comes before the test because the helpers leave the cursor on a token that is
		// already written. The loop condition keeps a cursor that reached the end of the stream
		// from moving further.
		cur++;
		if (cur->type == CFTOKEN_NONE || is(cur, end) || (end2 && is(cur, end2)))
			return;
		if (cur->type == CFTOKEN_NAME) {
			write_name(cur);
		} else if (write_cast(cur)) {
		} else if (is(cur, "{") || is(cur, "(")) {
			write_group(cur);
		} else {
			put(cur);
		}
	}
}

// Writes from the cursor up to a token whose text is `end` (or `end2`) outside brackets, and
// leaves the cursor on it; unlike write_tokens, a bracket at the cursor opens a group too.
void Writer::write_until(const cf_token *&cur, const char *end, const char *end2)
{
	// Tests before it writes, so an empty range writes nothing and the cursor stays where it is.
	while (cur->type != CFTOKEN_NONE && !is(cur, end) && !(end2 && is(cur, end2))) {
		if (cur->type == CFTOKEN_NAME)
			write_name(cur);
		else if (write_cast(cur))
			;
		else if (is(cur, "{") || is(cur, "(") || is(cur, "["))
			write_group(cur);
		else
			put(cur);
		// A group cut short by the end of the stream leaves the cursor on the end token, and a
		// step from there would leave the array.
		if (cur->type != CFTOKEN_NONE)
			cur++;
	}
}

// Writes a bracketed group from its opening bracket through the matching close, leaving the
// cursor on the close (or on the end of the stream).
void Writer::write_group(const cf_token *&cur)
{
	// The closing text is chosen from the opening bracket before the cursor moves on.
	const char *close = is(cur, "{") ? "}" : is(cur, "[") ? "]" : ")";
	put(cur);
	cur++;
	// Inner brackets come back through write_group, so the first close seen at this level is the
	// matching one.
	write_until(cur, close);
	if (cur->type != CFTOKEN_NONE)
		put(cur);
}

// Tries matrix constructors, then type names, then intrinsics and texture methods, and otherwise
// copies the name. For a rewritten call the cursor moves to the call's ")"; in the other cases it
// stays on the name.
void Writer::write_name(const cf_token *&cur)
{
	// This has to precede the type table, which would turn a constructor into GLSL's own.
	// "float4x4 m" becomes "mat4x4 m", while "float4x4(a, b, c, d)" becomes "kiv_float4x4(a, b, c,
	// d)" and so reaches the transposing helper.
	for (const char *matrix : {"float3x3", "float4x4"}) {
		if (strref_cmp(&cur->text, matrix) == 0 && is(skip_blanks(cur + 1), "(")) {
			out += std::string("kiv_") + matrix;
			return;
		}
	}
	for (const auto &t : type_table) {
		if (strref_cmp(&cur->text, t.from) == 0) {
			out += t.to;
			return;
		}
	}
	if (!write_intrinsic(cur))
		put(cur);
}

// The engine's effects convert with C-style casts, "(float)(x)" and "(float3)(c)", which GLSL
// lacks: a cast to a scalar or vector type becomes a constructor call. The cursor is left on
// the cast's ")" when the operand is bracketed, else on the operand.
bool Writer::write_cast(const cf_token *&cur)
{
	if (!is(cur, "("))
		return false;
	const cf_token *type = skip_blanks(cur + 1);
	if (type->type != CFTOKEN_NAME)
		return false;
	// Scalars are listed here although the type table lacks them, because a scalar cast needs
	// rewriting even where the type name stays the same. Matrix casts are not converted.
	static const char *const cast_types[] = {"float", "int", "uint", "bool", "float2", "float3", "float4",
						 "int2", "int3", "int4", "uint2", "uint3", "uint4"};
	const char *name = nullptr;
	for (const char *t : cast_types)
		if (strref_cmp(&type->text, t) == 0)
			name = t;
	if (!name)
		return false;
	const cf_token *close = skip_blanks(type + 1);
	if (!is(close, ")"))
		return false;
	const cf_token *operand = skip_blanks(close + 1);
	if (is(operand, "(")) {
		// The comparison form is tried first, since GLSL's relational operators do not accept
		// vectors. A bracket without a comparison falls through to the plain constructor.
		if (is_vector_cast(name) && write_vector_comparison(cur, name, operand))
			return true;
		put_type(name);
		// Nothing but the type name has been written; the caller's next step copies the bracketed
		// operand, which then serves as the argument list: "(float)(x)" gives "float(x)".
		cur = close;
		return true;
	}
	// With another kind of token before the operand, such as a sign, nothing is written and the
	// caller copies the bracket as an ordinary group.
	if (operand->type != CFTOKEN_NAME && operand->type != CFTOKEN_NUM)
		return false;
	put_type(name);
	out += "(";
	cur = operand;
	if (operand->type == CFTOKEN_NUM) {
		put(operand);
	} else {
		// Postfix operators bind tighter than the cast: "(float)id.x" converts id.x.
		write_name(cur);
		// Takes in a chain of members, indices and calls, so "(float)a.b[i].x" becomes
		// "float(a.b[i].x)". Blanks between the parts are dropped.
		for (;;) {
			const cf_token *next = skip_blanks(cur + 1);
			if (is(next, ".") && skip_blanks(next + 1)->type == CFTOKEN_NAME) {
				out += ".";
				cur = skip_blanks(next + 1);
				// Copied without write_name, so a member that shares its name with a type or an
				// intrinsic keeps it.
				put(cur);
			} else if (is(next, "[") || is(next, "(")) {
				cur = next;
				write_group(cur);
				// Without this the next look-ahead would start beyond the end-of-stream token.
				if (cur->type == CFTOKEN_NONE)
					break;
			} else {
				break;
			}
		}
	}
	out += ")";
	return true;
}

// A vector cast of a bracketed comparison; the cursor is left on the bracket's ")". False
// (nothing written) when the bracket holds no comparison outside inner brackets.
bool Writer::write_vector_comparison(const cf_token *&cur, const char *type, const cf_token *open)
{
	const comparison *found = nullptr;
	int depth = 0;
	for (const cf_token *t = open + 1; t->type != CFTOKEN_NONE && !found; t++) {
		if (is(t, "(") || is(t, "[")) {
			depth++;
		} else if (is(t, ")") || is(t, "]")) {
			// A close at depth zero belongs to the cast's own bracket and ends the search.
			if (depth-- == 0)
				break;
		} else if (depth == 0) {
			for (const comparison &c : comparisons) {
				const bool two = c.second && is(t + 1, c.second);
				// A lone "<" or ">" counts as an operator of one character if no "=" comes next;
				// "v <= 0.04" therefore matches the entry for lessThanEqual and not the one for
				// lessThan.
				if (is(t, c.first) && (c.second ? two : !is(t + 1, "=") && !is(t + 1, c.first))) {
					found = &c;
					break;
				}
			}
		}
	}
	if (!found)
		return false;

	put_type(type);
	out += "(";
	out += found->function;
	out += "(";
	// Both sides are wrapped in the target type because the comparison functions need operands of
	// equal size; a scalar side such as 0.04 is widened that way.
	put_type(type);
	out += "(";
	const cf_token *side = skip_blanks(open + 1);
	write_until(side, found->first);
	if (side->type == CFTOKEN_NONE)
		return false;
	// Drops the blanks copied between the left side and the operator, so that the bracket closes
	// right after the operand.
	while (!out.empty() && (out.back() == ' ' || out.back() == '\t'))
		out.pop_back();
	out += "), ";
	put_type(type);
	out += "(";
	// Steps over the operator's own tokens, two for "<=" and one for "<".
	side = skip_blanks(side + (found->second ? 2 : 1));
	write_until(side, ")");
	if (side->type == CFTOKEN_NONE)
		return false;
	// Closes the right side's constructor, the comparison function and the outer constructor,
	// which turns the bool vector into the requested type.
	out += ")))";
	cur = side;
	return true;
}

// Copies one call argument after the cursor ("(" or ","), leaving the cursor on the "," that
// ends it, or on the ")" when it is the last. False when the call's arguments end too early
// or too late.
bool Writer::copy_argument(const cf_token *&cur, bool last)
{
	cur = skip_blanks(cur + 1);
	if (cur->type == CFTOKEN_NONE || is(cur, ")") || is(cur, ","))
		return false;
	// Stops at either token so that the return value can tell whether the argument count fits.
	// Commas in inner brackets belong to groups and do not end the argument: "mul(a, f(b, c))" has
	// two.
	write_until(cur, ",", ")");
	return is(cur, last ? ")" : ",");
}

// Works on its own copy of the cursor and moves the caller's at the very end. On failure the
// cursor is therefore still on the name, and write_intrinsic removes the text written so far.
bool Writer::write_call(const cf_token *&cur, const char *name)
{
	const cf_token *token = skip_blanks(cur + 1);
	if (!is(token, "("))
		return false;

	if (strcmp(name, "saturate") == 0) {
		out += "clamp(";
		if (!copy_argument(token, true))
			return false;
		out += ", 0.0, 1.0)";
	} else if (strcmp(name, "mul") == 0) {
		// Each argument gets its own brackets so that operators inside it keep their grouping, and
		// the outer pair lets a swizzle apply to the product: "mul(a + b, m).xyz" becomes "((a +
		// b) * (m)).xyz".
		out += "((";
		if (!copy_argument(token, false))
			return false;
		out += ") * (";
		if (!copy_argument(token, true))
			return false;
		out += "))";
	} else if (strcmp(name, "mad") == 0) {
		// "mad(a, b, c)" becomes "((a) * (b) + (c))".
		out += "((";
		if (!copy_argument(token, false))
			return false;
		out += ") * (";
		if (!copy_argument(token, false))
			return false;
		out += ") + (";
		if (!copy_argument(token, true))
			return false;
		out += "))";
	} else { // sincos(x, s, c)
		// The first call becomes "float sincos_var_internal_1 = (x); s =
		// sin(sincos_var_internal_1); c = cos(sincos_var_internal_1)", and the source's own
		// semicolon ends it. The temporary evaluates x once and before s or c is written, so x may
		// name one of them. The counter keeps the names distinct within a shader.
		const std::string var = "sincos_var_internal_" + std::to_string(p.sincos_counter++);
		out += "float " + var + " = (";
		if (!copy_argument(token, false))
			return false;
		out += "); ";
		if (!copy_argument(token, false))
			return false;
		out += " = sin(" + var + "); ";
		if (!copy_argument(token, true))
			return false;
		out += " = cos(" + var + ")";
	}
	cur = token;
	return true;
}

// Turns a method call into a function call with the texture as first argument: "image.Sample(s,
// uv)" becomes "texture(image, uv)", and "image.Load(int3(x, y, 0))" becomes "kiv_load_2d(image,
// ivec3(x, y, 0))". False for other methods, which are then copied unchanged.
bool Writer::write_texture_call(const cf_token *&cur, const shader_var_decl &var)
{
	const cf_token *token = skip_blanks(cur + 1);
	if (!is(token, "."))
		return false;
	token = skip_blanks(token + 1);
	if (token->type != CFTOKEN_NAME)
		return false;

	const char *function;
	bool sampler = true;
	// One function serves both, since GLSL's texture takes the bias as an optional last argument.
	if (is(token, "Sample") || is(token, "SampleBias")) {
		function = "texture";
	} else if (is(token, "SampleGrad")) {
		function = "textureGrad";
	} else if (is(token, "SampleLevel")) {
		function = "textureLod";
	} else if (is(token, "Load")) {
		// Load takes no sampler state. The two helpers differ in sampler type and in where the
		// level sits: in z for 2D, in w for 3D.
		function = strcmp(var.type, "texture3d") == 0 ? "kiv_load_3d" : "kiv_load_2d";
		sampler = false;
	} else {
		return false;
	}

	token = skip_blanks(token + 1);
	if (!is(token, "("))
		return false;
	int slot = -1;
	// A GLSL sampler uniform already stands for texture and sampler together, so the sampler
	// argument is checked and dropped from the text. Its index survives in slot.
	if (sampler) {
		token = skip_blanks(token + 1);
		slot = find_sampler(token);
		if (slot < 0)
			return false;
		token = skip_blanks(token + 1);
		if (!is(token, ","))
			return false;
	}

	out += function;
	out += "(";
	out += var.name;
	const cf_token *first = skip_blanks(token + 1);
	if (!is(first, ")")) {
		out += ", ";
		write_tokens(first, ")");
	}
	if (!is(first, ")"))
		return false;
	out += ")";
	// Recorded after the call has been written in full. A texture sampled through several samplers
	// keeps the slot of the call written last.
	if (slot >= 0)
		const_cast<shader_var_decl &>(var).sampler_slot = slot;
	cur = first;
	return true;
}

bool Writer::write_intrinsic(const cf_token *&cur)
{
	for (const auto &r : renamed_intrinsics) {
		if (strref_cmp(&cur->text, r.from) == 0) {
			out += r.to;
			return true;
		}
	}

	// A rewrite that meets something it does not expect leaves the text as it was.
	const size_t mark = out.size();
	bool written = false;
	for (const char *name : {"mad", "mul", "saturate", "sincos"}) {
		if (strref_cmp(&cur->text, name) == 0) {
			written = write_call(cur, name);
			break;
		}
	}
	if (!written) {
		// A texture's name without a method call after it, for instance as a function argument,
		// makes write_texture_call return false and is copied as it stands.
		const shader_var_decl *texture = find_texture(cur);
		if (texture)
			written = write_texture_call(cur, *texture);
	}
	// The cursor needs no reset, as both call writers move it on success alone; write_name then
	// copies the bare name.
	if (!written)
		out.resize(mark);
	return written;
}

// The effect's main takes parameters and returns a value, which GLSL's entry point cannot, so it
// is written as _main_wrap and called from the main that write_main adds.
void Writer::write_function(const shader_func_decl &func)
{
	const bool is_main = strcmp(func.name, "main") == 0;
	put_type(func.return_type);
	out += " ";
	out += is_main ? "_main_wrap" : func.name;
	out += "(";
	for (size_t i = 0; i < func.params.num; i++) {
		if (i)
			out += ", ";
		write_var(func.params.array[i]);
	}
	out += ")\n";
	const cf_token *cur = func.body_start;
	if (cur)
		write_tokens(cur, "}");
	// write_tokens stops on the closing brace without copying it.
	out += "}\n\n";
}

// Copies between the flat in/out variables and the structs that the effect code uses. The struct
// side joins names with a dot and the flat side with an underscore: an input gives "v_in.uv =
// inputval_v_in_uv;" and an output "outputval_uv = outputval.uv;".
void Writer::write_assign(const char *type, const char *name, const char *mapping, const std::string *dst,
			  const std::string &src, bool input, int depth)
{
	// The leading tab is added at the outermost level and carried down inside dst, so that nested
	// members are not indented again.
	const std::string dest = dst ? *dst + (input ? "." : "_") + name : std::string("\t") + name;

	const shader_struct_decl *st = find_struct(type);
	if (st) {
		if (depth >= max_struct_depth)
			return;
		const std::string inner_src = src + name + (input ? "_" : ".");
		for (size_t i = 0; i < st->members.num; i++) {
			const shader_var_decl &m = st->members.array[i];
			write_assign(m.type, m.name, m.mapping, &dest, inner_src, input, depth + 1);
		}
		return;
	}

	const bool position = mapping && strcmp(mapping, "POSITION") == 0;
	// write_inout declared no output for this member, so the built-in is the sole target.
	if (!input && p.type == GL_SHADER_KIND_VERTEX && position) {
		out += "\tgl_Position = " + src + name + ";\n";
		return;
	}
	out += dest + " = ";
	// gl_VertexID is a signed int, hence the conversion for an unsigned parameter.
	if (input && mapping && strcmp(mapping, "VERTEXID") == 0)
		out += "uint(gl_VertexID)";
	else if (input && p.type == GL_SHADER_KIND_PIXEL && position)
		out += "gl_FragCoord";
	else
		out += src + name;
	out += ";\n";
}

// Writes the entry point in three steps: fill locals from the in variables, call _main_wrap with
// them in parameter order, and spread a returned struct over the out variables.
void Writer::write_main(const shader_func_decl &main_func)
{
	out += "void main(void)\n{\n";
	for (size_t i = 0; i < main_func.params.num; i++) {
		const shader_var_decl &param = main_func.params.array[i];
		out += "\t";
		put_type(param.type);
		out += " ";
		out += param.name;
		out += ";\n";
	}
	// A main with a semantic of its own, such as "float4 main(...) : TARGET", returns straight
	// into the out variable outputval from write_inout. Without one the result is a struct and
	// needs a local of that name to be taken apart.
	if (!main_func.mapping) {
		out += "\t";
		put_type(main_func.return_type);
		out += " outputval;\n\n";
	}

	for (size_t i = 0; i < main_func.params.num; i++) {
		const shader_var_decl &param = main_func.params.array[i];
		// The prefix has to equal the one write() gives to write_inout, or the names would not
		// meet.
		write_assign(param.type, param.name, param.mapping, nullptr, "inputval_", true, 0);
	}

	out += "\n\toutputval = _main_wrap(";
	for (size_t i = 0; i < main_func.params.num; i++) {
		if (i)
			out += ", ";
		out += main_func.params.array[i].name;
	}
	out += ");\n";

	if (!main_func.mapping) {
		out += "\n";
		write_assign(main_func.return_type, "outputval", nullptr, nullptr, "", false, 0);
	}
	out += "}\n";
}

// Runs last, when declarations and assignments are both in the text. Inputs and outputs are
// counted separately: in a vertex shader inputval_v_in_pos may become _input_attrib0 and
// outputval_uv _vertex_shader_attrib0, the name that the pixel shader's first input gets as well.
void Writer::rename_attribs()
{
	unsigned inputs = 0, outputs = 0;
	for (gl_parser_attrib &attrib : p.attribs) {
		const std::string name = attrib.input ? p.input_prefix + std::to_string(inputs++)
						      : p.output_prefix + std::to_string(outputs++);
		gl_replace_identifier(out, attrib.name, name);
		attrib.name = name;
	}
}

// The order follows GLSL's rule that a name is declared before its use: helpers, uniforms, in/out
// variables, structs, functions, then the entry point. main is looked up first, so a failure
// leaves gl_string untouched.
bool Writer::write()
{
	const shader_func_decl *main_func = nullptr;
	for (size_t i = 0; i < p.parser.funcs.num; i++) {
		if (strcmp(p.parser.funcs.array[i].name, "main") == 0) {
			main_func = &p.parser.funcs.array[i];
			break;
		}
	}
	if (!main_func) {
		blog(LOG_ERROR, "function 'main' not found");
		return false;
	}

	// gpu_shader5 converts int to uint implicitly, as HLSL does ("id / 2" with a uint id).
	out += "#version 330\n#extension GL_ARB_gpu_shader5 : enable\n\n";
	out += "const bool kiv_glsl_compile = true;\n\n";
	out += pow_functions;
	out += lerp_functions();
	out += matrix_constructors;
	// Turns texel indices into normalized coordinates at the texel's centre, where even a linear
	// filter gives that texel alone: index 3 in a width of 8 is 3.5 / 8 = 0.4375.
	out += "vec4 kiv_load_2d(sampler2D s, ivec3 p_lod)\n{\n\tint lod = p_lod.z;\n"
	       "\tvec2 size = textureSize(s, lod);\n\tvec2 p = (vec2(p_lod.xy) + 0.5) / size;\n"
	       "\tvec4 color = textureLod(s, p, lod);\n\treturn color;\n}\n\n";
	out += "vec4 kiv_load_3d(sampler3D s, ivec4 p_lod)\n{\n\tint lod = p_lod.w;\n"
	       "\tvec3 size = textureSize(s, lod);\n\tvec3 p = (vec3(p_lod.xyz) + 0.5) / size;\n"
	       "\tvec4 color = textureLod(s, p, lod);\n\treturn color;\n}\n\n";

	for (size_t i = 0; i < p.parser.params.num; i++) {
		write_var(p.parser.params.array[i]);
		out += ";\n";
	}
	out += "\n";

	// Inputs are declared in parameter order and, within a struct, in member order; a vertex
	// shader's result must therefore list its members in the order in which the pixel shader's
	// input lists them.
	for (size_t i = 0; i < main_func->params.num; i++) {
		const shader_var_decl &param = main_func->params.array[i];
		write_inout(param.type, param.name, param.mapping, true, "inputval_", 0);
	}
	out += "\n";
	write_inout(main_func->return_type, "outputval", main_func->mapping, false, "", 0);
	out += "\n";

	if (p.type == GL_SHADER_KIND_VERTEX)
		out += "out gl_PerVertex {\n\tvec4 gl_Position;\n};\n\n";

	for (size_t i = 0; i < p.parser.structs.num; i++) {
		const shader_struct_decl &st = p.parser.structs.array[i];
		out += "struct ";
		out += st.name;
		out += " {\n";
		// The semantics stay behind here; their work is done by write_inout and write_assign.
		for (size_t j = 0; j < st.members.num; j++) {
			out += "\t";
			write_var(st.members.array[j]);
			out += ";\n";
		}
		out += "};\n\n";
	}

	for (size_t i = 0; i < p.parser.funcs.num; i++)
		write_function(p.parser.funcs.array[i]);

	write_main(*main_func);
	rename_attribs();
	return true;
}

bool is_identifier_char(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

} // namespace

// The vertex shader's output prefix and the pixel shader's input prefix must stay the same string,
// because the two stages are matched by name.
gl_parser::gl_parser(gl_shader_kind kind)
	: type(kind), input_prefix(kind == GL_SHADER_KIND_VERTEX ? "_input_attrib" : "_vertex_shader_attrib"),
	  output_prefix(kind == GL_SHADER_KIND_VERTEX ? "_vertex_shader_attrib" : "_pixel_shader_attrib")
{
	shader_parse_tree_init(&parser);
}

gl_parser::~gl_parser()
{
	// The mapping pointers in attribs borrow from this tree, so a copy of them must not outlive
	// the parser.
	shader_parse_tree_free(&parser);
}

const char *gl_mapped_type(const char *type)
{
	for (const auto &t : type_table)
		if (strcmp(type, t.from) == 0)
			return t.to;
	return nullptr;
}

void gl_replace_identifier(std::string &text, const std::string &from, const std::string &to)
{
	// An empty search text would be found at each position without the position moving on.
	if (from.empty())
		return;
	size_t pos = 0;
	while ((pos = text.find(from, pos)) != std::string::npos) {
		const size_t after = pos + from.size();
		// A match counts when neither neighbour can be part of an identifier: replacing "uv" in
		// "uv2 + uv" changes just the second one.
		const bool whole = (pos == 0 || !is_identifier_char(text[pos - 1])) &&
				   (after >= text.size() || !is_identifier_char(text[after]));
		if (whole) {
			text.replace(pos, from.size(), to);
			// Continues behind the inserted text, so a replacement that contains the searched name
			// is not searched again.
			pos += to.size();
		} else {
			pos = after;
		}
	}
}

bool gl_shader_parse(gl_parser *glsp, const char *shader_str, const char *file)
{
	const bool success = shader_parse(&glsp->parser, shader_str, file);
	// Collected whether or not the parse succeeded, since warnings can come with a usable tree.
	// The string belongs to this function and is released with bfree.
	char *messages = error_data_buildstring(&glsp->parser.cfp.error_list);
	if (messages) {
		blog(LOG_WARNING, "Shader parser errors/warnings:\n%s\n", messages);
		bfree(messages);
	}
	if (!success)
		return false;
	return Writer(*glsp).write();
}
