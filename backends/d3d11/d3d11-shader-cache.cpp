// Compiling HLSL through an on-disk cache: one file per distinct text, named by the
// text's 64-bit FNV-1a hash, holding the bytecode and the hash of the bytecode.

#include "d3d11-subsystem.h"

#include <cctype>
#include <cstdio>
#include <fstream>

#include "foundation/os-file.h"
#include "foundation/os-text.h"

// Turns HLSL text into bytecode, taking it from a disk cache when it can and compiling and storing
// it when it can't. shader_cache_compile is the way in: it names the entry from the hash of the
// text as given, tries load_cached, and on a miss passes the text through
// shader_lower_main_forwarding, compiles the result and hands it to store_cached. One hash
// function both names the files and guards their contents, so a change to it makes existing
// entries unusable. The compiler and the folder can each be overridden through static variables
// that are read at every compile.
uint64_t shader_cache_fnv1a(const void *data, size_t size)
{
	uint64_t hash = 0xcbf29ce484222325ULL;
	const uint8_t *bytes = (const uint8_t *)data;
	for (size_t i = 0; i < size; i++) {
		hash ^= bytes[i];
		hash *= 0x100000001b3ULL;
	}
	return hash;
}

std::string shader_cache_file_name(const char *hlsl)
{
	// The hash is printed in hex with at least two digits: 0x1f gives "1f.v2". The longest name is
	// 16 digits plus the suffix, 19 characters, which fits the buffer.
	char name[32];
	snprintf(name, sizeof(name), "%02llx.v2", (unsigned long long)shader_cache_fnv1a(hlsl, strlen(hlsl)));
	return name;
}

// Null selects D3DCompile, and an empty folder_override selects the program data path.
static shader_compile_fn compile_override = nullptr;
static std::string folder_override;

void shader_cache_set_compiler(shader_compile_fn fn)
{
	compile_override = fn;
}

void shader_cache_set_folder(const char *folder)
{
	folder_override = folder ? folder : "";
}

// The caller owns the result and releases it with bfree, whichever branch made it.
char *shader_cache_folder(void)
{
	if (!folder_override.empty())
		return bstrdup(folder_override.c_str());
	return os_get_program_data_path_ptr("kiv-studio/shader-cache");
}

static std::wstring wide_path(const std::string &utf8)
{
	// The text is copied into a wstring so that the converted buffer can be freed here; a null
	// conversion result becomes an empty path.
	wchar_t *wide = nullptr;
	os_utf8_to_wcs_ptr(utf8.c_str(), utf8.size(), &wide);
	std::wstring result = wide ? wide : L"";
	bfree(wide);
	return result;
}

// ---------------------------------------------------------------------------
// Lowering a forwarding main: Wine's compiler refuses calls of functions defined in the
// shader, and every per-pass text ends in a main that only calls the pass function.

namespace {

// The positions are offsets into the text find_functions scanned and mean nothing for any other
// string.
struct text_function {
	size_t start;      // first character of the return type
	size_t body_open;  // the "{"
	size_t body_close; // the matching "}"
	std::string return_type;
	std::string name;
	std::string params; // between the parentheses, white space folded
};

bool is_ident(char c)
{
	// The cast matters: isalnum is undefined for negative values, which a signed char gives for
	// bytes above 127.
	return isalnum((unsigned char)c) || c == '_';
}

// White space runs folded into one space, trimmed.
std::string fold_space(const std::string &text)
{
	// A space survives only between two identifier characters, where dropping it would join two
	// words: "float4 main ( a, b )" becomes "float4 main(a,b)". Texts that differ only in spacing
	// therefore compare equal.
	std::string out;
	bool space = false;
	for (char c : text) {
		if (isspace((unsigned char)c)) {
			space = !out.empty();
			continue;
		}
		if (space && !out.empty() && (is_ident(out.back()) && is_ident(c)))
			out += ' ';
		space = false;
		out += c;
	}
	return out;
}

size_t match_close(const std::string &text, size_t open, char open_c, char close_c)
{
	// Nested pairs raise the depth and are stepped over: for "(a(b)c)" from 0 the depth goes 1, 2,
	// 1, 0 and the answer is 6. The result is npos when the text ends first.
	int depth = 0;
	for (size_t i = open; i < text.size(); i++) {
		if (text[i] == open_c)
			depth++;
		else if (text[i] == close_c && --depth == 0)
			return i;
	}
	return std::string::npos;
}

// Top-level functions: an identifier, "(", parameters, ")", an optional ": semantic",
// then a braced body.
std::vector<text_function> find_functions(const std::string &text)
{
	std::vector<text_function> funcs;
	int depth = 0;
	for (size_t i = 0; i < text.size(); i++) {
		const char c = text[i];
		if (c == '{') {
			depth++;
			continue;
		}
		if (c == '}') {
			depth--;
			continue;
		}
		if (depth != 0 || c != '(')
			continue;

		// Name and return type are found by walking backwards from the parenthesis: before "float4
		// main(" that gives "main", then "float4". If either is missing, this is no function
		// definition and the scan moves on.
		size_t name_end = i;
		while (name_end > 0 && isspace((unsigned char)text[name_end - 1]))
			name_end--;
		size_t name_start = name_end;
		while (name_start > 0 && is_ident(text[name_start - 1]))
			name_start--;
		if (name_start == name_end)
			continue;

		size_t type_end = name_start;
		while (type_end > 0 && isspace((unsigned char)text[type_end - 1]))
			type_end--;
		size_t type_start = type_end;
		while (type_start > 0 && is_ident(text[type_start - 1]))
			type_start--;
		if (type_start == type_end)
			continue;

		const size_t close = match_close(text, i, '(', ')');
		if (close == std::string::npos)
			break;
		// A ";" met before any "{" means there is no body, so the scan resumes after the parameter
		// list.
		size_t j = close + 1;
		while (j < text.size() && text[j] != '{' && text[j] != ';')
			j++;
		if (j >= text.size() || text[j] != '{') {
			i = close;
			continue;
		}
		const size_t body_close = match_close(text, j, '{', '}');
		if (body_close == std::string::npos)
			break;

		text_function f;
		f.start = type_start;
		f.body_open = j;
		f.body_close = body_close;
		f.return_type = text.substr(type_start, type_end - type_start);
		f.name = text.substr(name_start, name_end - name_start);
		f.params = fold_space(text.substr(i + 1, close - i - 1));
		funcs.push_back(f);
		// The loop then steps past the closing brace without counting it, which keeps depth at 0,
		// as the opening brace was not counted either.
		i = body_close;
	}
	return funcs;
}

// The names of a parameter list: the last identifier before each ":" or ",".
std::vector<std::string> param_names(const std::string &params)
{
	std::vector<std::string> names;
	size_t pos = 0;
	// An empty list must give no names; without the second test it would give one empty name.
	// "float4 p:POSITION,float2 uv:TEXCOORD0" gives "p" and "uv".
	while (pos <= params.size() && !params.empty()) {
		size_t comma = params.find(',', pos);
		if (comma == std::string::npos)
			comma = params.size();
		std::string one = params.substr(pos, comma - pos);
		const size_t colon = one.find(':');
		if (colon != std::string::npos)
			one = one.substr(0, colon);
		size_t end = one.size();
		while (end > 0 && !is_ident(one[end - 1]))
			end--;
		size_t start = end;
		while (start > 0 && is_ident(one[start - 1]))
			start--;
		names.push_back(one.substr(start, end - start));
		pos = comma + 1;
	}
	return names;
}

} // namespace

std::string shader_lower_main_forwarding(const std::string &hlsl)
{
	const std::vector<text_function> funcs = find_functions(hlsl);
	const text_function *main_fn = nullptr;
	for (const text_function &f : funcs)
		if (f.name == "main")
			main_fn = &f;
	if (!main_fn)
		return hlsl;

	const std::string body =
		fold_space(hlsl.substr(main_fn->body_open + 1, main_fn->body_close - main_fn->body_open - 1));
	const std::vector<std::string> names = param_names(main_fn->params);

	// The pass function's body will run under main's parameter list, so the parameters must match
	// in full, names and semantics included.
	for (const text_function &f : funcs) {
		if (&f == main_fn || f.return_type != main_fn->return_type || f.params != main_fn->params)
			continue;
		std::string call = "return " + f.name + "(";
		for (size_t i = 0; i < names.size(); i++)
			call += (i ? "," : "") + names[i];
		call += ");";
		// The whole body of main must be this one call, such as "return PSMain(p,uv);". A main
		// that does anything more is left as it is.
		if (fold_space(call) != body)
			continue;

		// Everything up to main's "{" is kept, so its return semantic survives; the pass
		// function's body then replaces main's, braces included.
		std::string lowered = hlsl.substr(0, main_fn->body_open);
		lowered += hlsl.substr(f.body_open, f.body_close - f.body_open + 1);
		lowered += hlsl.substr(main_fn->body_close + 1);
		return lowered;
	}
	return hlsl;
}

// ---------------------------------------------------------------------------

// A cache entry's bytecode when the file holds a valid one; on a damaged entry logs why,
// deletes the file and answers false.
static bool load_cached(const std::wstring &path, const char *file, ID3DBlob **shader)
{
	WIN32_FILE_ATTRIBUTE_DATA attributes;
	if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &attributes))
		return false;
	// Treated as absent, like a missing one, so that the compile rewrites it.
	if (attributes.nFileSizeHigh == 0 && attributes.nFileSizeLow == 0)
		return false;

	std::ifstream in(path.c_str(), std::ios::binary | std::ios::ate);
	if (!in.is_open())
		return false;

	const char *failure = nullptr;
	try {
		// Switched on after the open check, so that a file that can't be opened is a plain miss,
		// while a failed read ends in the catch below.
		in.exceptions(std::ios::failbit | std::ios::badbit);
		const std::streamoff size = in.tellg();
		// The last eight bytes are the checksum: a file of 108 bytes holds 100 bytes of bytecode,
		// and one of 8 or fewer holds none.
		if (size <= 8) {
			failure = "File truncated";
		} else {
			in.seekg(0);
			com_ptr<ID3DBlob> blob;
			const HRESULT hr = D3DCreateBlob((SIZE_T)(size - 8), blob.put());
			if (FAILED(hr))
				throw HRError("Failed to create blob", hr);
			in.read((char *)blob->GetBufferPointer(), size - 8);
			uint64_t stored = 0;
			in.read((char *)&stored, sizeof(stored));
			// On a match the caller gets a reference of its own, because the com_ptr releases the
			// one it holds on return.
			if (stored == shader_cache_fnv1a(blob->GetBufferPointer(), blob->GetBufferSize())) {
				*shader = blob.get();
				(*shader)->AddRef();
				return true;
			}
			failure = "Checksum mismatch";
		}
	} catch (const std::ios_base::failure &error) {
		// The exception's text dies with the catch block, so a copy has to outlive it for the log
		// line below.
		static thread_local std::string text;
		text = error.what();
		failure = text.c_str();
	}

	blog(LOG_WARNING, "Loading shader cache file failed with \"%s\": %s", failure, file ? file : "");
	// The file has to be closed first, since Windows won't delete it while this stream holds it
	// open.
	in.close();
	DeleteFileW(path.c_str());
	return false;
}

static void store_cached(const std::wstring &path, const char *file, ID3DBlob *blob)
{
	// Failing to store is no error for the caller, who already has the bytecode; the next run just
	// compiles again.
	std::ofstream out(path.c_str(), std::ios::binary | std::ios::trunc);
	if (!out.is_open())
		return;
	const uint64_t checksum = shader_cache_fnv1a(blob->GetBufferPointer(), blob->GetBufferSize());
	// Bytecode first, checksum last: load_cached relies on this order.
	out.write((const char *)blob->GetBufferPointer(), blob->GetBufferSize());
	out.write((const char *)&checksum, sizeof(checksum));
	out.flush();
	if (!out.good()) {
		blog(LOG_WARNING, "Writing shader cache file failed with \"%s\": %s", "write error", file ? file : "");
		out.close();
		DeleteFileW(path.c_str());
	}
}

void shader_cache_compile(const char *hlsl, const char *file, const char *target, ID3DBlob **shader)
{
	if (!hlsl)
		throw "No shader string specified";

	char *folder = shader_cache_folder();
	std::string path = folder ? folder : "";
	bfree(folder);
	if (!path.empty() && path.back() != '/' && path.back() != '\\')
		path += '/';
	path += shader_cache_file_name(hlsl);
	const std::wstring wpath = wide_path(path);

	if (load_cached(wpath, file, shader))
		return;

	// Announced before the compile: Wine's compiler may end the process inside it, and
	// this line is then the last word on which shader did it.
	blog(LOG_DEBUG, "Compiling shader: %s", file && *file ? file : "(unnamed)");
	const std::string text = shader_lower_main_forwarding(hlsl);
	shader_compile_fn compile = compile_override ? compile_override : D3DCompile;
	com_ptr<ID3DBlob> errors;
	const HRESULT hr = compile(text.c_str(), text.size(), file, nullptr, nullptr, "main", target,
				   D3DCOMPILE_OPTIMIZATION_LEVEL3, 0, shader, errors.put());
	// Thrown before anything is stored, so a text that fails to compile leaves no entry. The
	// compiler's own messages are preferred when there are any.
	if (FAILED(hr)) {
		if (errors && errors->GetBufferSize())
			throw ShaderError(errors.get(), hr);
		throw HRError("Failed to compile shader", hr);
	}

	store_cached(wpath, file, *shader);
}
