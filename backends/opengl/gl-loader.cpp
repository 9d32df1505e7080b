// The entry-point table. wglGetProcAddress answers only for functions beyond OpenGL 1.1 and
// some drivers answer 1, 2, 3 or -1 instead of null for a missing one.

#define GL_LOADER_NO_NAMES
#include "gl-loader.h"

#include <cstdint>
#include <cstring>

#include "foundation/base.h"

// Zero-initialised as a global, so each pointer is null until one of the load functions fills it.
gl_function_table gl_table;

namespace {

gl_proc_resolver current_resolver = nullptr;

void *resolve(const char *name)
{
	return current_resolver ? current_resolver(name) : gl_default_resolve(name);
}

// Stores the answer even when it is null. A missing optional function still returns true, so code
// using one has to check the slot first.
template <typename T> bool load(T &slot, const char *name, bool required)
{
	slot = reinterpret_cast<T>(resolve(name));
	if (!slot && required)
		blog(LOG_ERROR, "OpenGL function %s is missing", name);
	return slot || !required;
}

bool has_word(const char *list, const char *name)
{
	if (!list || !name || !*name)
		return false;
	const size_t len = strlen(name);
	for (const char *at = strstr(list, name); at; at = strstr(at + 1, name)) {
		// The start test comes first so that at[-1] is not read before the list. Searching for
		// WGL_ARB_pixel_format inside WGL_ARB_pixel_format_float fails on the end test, since an
		// underscore follows.
		const bool starts = at == list || at[-1] == ' ';
		const bool ends = at[len] == ' ' || at[len] == 0;
		if (starts && ends)
			return true;
	}
	return false;
}

} // namespace

void *gl_default_resolve(const char *name)
{
	static HMODULE opengl32 = GetModuleHandleW(L"opengl32.dll");
	if (opengl32) {
		FARPROC proc = GetProcAddress(opengl32, name);
		if (proc)
			return reinterpret_cast<void *>(proc);
	}
	PROC proc = wglGetProcAddress(name);
	const intptr_t value = reinterpret_cast<intptr_t>(proc);
	// The range takes in null as well as the odd answers, so callers have a single value to test.
	if (value >= -1 && value <= 3)
		return nullptr;
	return reinterpret_cast<void *>(proc);
}

// Affects later loads; pointers already in the table stay as they are.
void gl_loader_set_resolver(gl_proc_resolver resolver)
{
	current_resolver = resolver;
}

bool gl_load_wgl_functions(HDC dc)
{
	(void)dc;
	bool ok = true;
// load stands before ok in the expression, so it still runs after a failure and the log names each
// missing function.
#define LOAD_WGL(type, name) ok = load(gl_table.name, #name, true) && ok;
	WGL_FUNCTIONS(LOAD_WGL)
#undef LOAD_WGL
	return ok;
}

bool gl_has_wgl_extension(const char *name)
{
	if (!gl_table.wglGetExtensionsStringARB)
		return false;
	return has_word(gl_table.wglGetExtensionsStringARB(wglGetCurrentDC()), name);
}

bool gl_load_functions()
{
	bool ok = true;
#define LOAD_REQUIRED(type, name) ok = load(gl_table.name, #name, true) && ok;
#define LOAD_OPTIONAL(type, name) load(gl_table.name, #name, false);
	GL_LEGACY_FUNCTIONS(LOAD_REQUIRED)
	GL_CORE_FUNCTIONS(LOAD_REQUIRED, LOAD_OPTIONAL)
#undef LOAD_REQUIRED
#undef LOAD_OPTIONAL
	gl_table.major_version = 0;
	gl_table.minor_version = 0;
	if (!ok)
		return false;
	// Both stay 0 if the query fails, which makes gl_version_at_least refuse any real version.
	gl_table.glGetIntegerv(GL_MAJOR_VERSION, &gl_table.major_version);
	gl_table.glGetIntegerv(GL_MINOR_VERSION, &gl_table.minor_version);
	// A context older than 3.0 knows neither query; the error must not fail the next call.
	for (int i = 0; i < 8 && gl_table.glGetError() != GL_NO_ERROR; i++)
		;
	return true;
}

bool gl_has_extension(const char *name)
{
	GLint count = 0;
	gl_table.glGetIntegerv(GL_NUM_EXTENSIONS, &count);
	for (GLint i = 0; i < count; i++) {
		const char *ext = reinterpret_cast<const char *>(gl_table.glGetStringi(GL_EXTENSIONS, (GLuint)i));
		if (ext && strcmp(ext, name) == 0)
			return true;
	}
	return false;
}

bool gl_version_at_least(int major, int minor)
{
	// Minor numbers count only when the majors are equal: 4.0 satisfies 3.3, but not 4.3.
	return gl_table.major_version > major || (gl_table.major_version == major && gl_table.minor_version >= minor);
}
