/*
 * Declares one global table of driver function pointers, with the calls that fill and query it.
 * Macro lists name the functions and are expanded twice, as table fields here and as loading code
 * in the loader, so the two can't drift apart. With a context current, gl_load_wgl_functions fills
 * the WGL slots, which serve to choose a pixel format and create a context; gl_load_functions then
 * fills the GL slots and the version. Version and extension queries make sense after that. The
 * macros at the end redirect the usual names, so a call made before loading goes through a null
 * pointer.
 */
#pragma once
// The GL and WGL entry points this back end calls, in one table. OpenGL 1.1 functions come
// from opengl32.dll itself; the rest through wglGetProcAddress with a context current.
// Code calls them by their usual names, which this header maps onto the table.

#include <windows.h>
#include <GL/glcorearb.h>
#include <GL/wglext.h>

// Extension entry points and values that the core-profile header leaves out.
typedef void(APIENTRYP PFNGLCOPYIMAGESUBDATANVPROC)(GLuint srcName, GLenum srcTarget, GLint srcLevel, GLint srcX,
						    GLint srcY, GLint srcZ, GLuint dstName, GLenum dstTarget,
						    GLint dstLevel, GLint dstX, GLint dstY, GLint dstZ, GLsizei width,
						    GLsizei height, GLsizei depth);
#ifndef GL_MIRROR_CLAMP_EXT
// Guarded, so a header that already defines the name keeps its own definition.
#define GL_MIRROR_CLAMP_EXT 0x8742
#endif

// clang-format off
#define GL_LEGACY_FUNCTIONS(X)                                                             \
	X(PFNGLGETERRORPROC, glGetError) X(PFNGLGETSTRINGPROC, glGetString)                 \
	X(PFNGLGETINTEGERVPROC, glGetIntegerv) X(PFNGLGETFLOATVPROC, glGetFloatv)           \
	X(PFNGLENABLEPROC, glEnable) X(PFNGLDISABLEPROC, glDisable)                         \
	X(PFNGLCLEARPROC, glClear) X(PFNGLCLEARCOLORPROC, glClearColor)                     \
	X(PFNGLCLEARDEPTHPROC, glClearDepth) X(PFNGLCLEARSTENCILPROC, glClearStencil)       \
	X(PFNGLVIEWPORTPROC, glViewport) X(PFNGLREADPIXELSPROC, glReadPixels)               \
	X(PFNGLPIXELSTOREIPROC, glPixelStorei) X(PFNGLTEXIMAGE2DPROC, glTexImage2D)         \
	X(PFNGLTEXSUBIMAGE2DPROC, glTexSubImage2D) X(PFNGLTEXPARAMETERIPROC, glTexParameteri) \
	X(PFNGLTEXPARAMETERFPROC, glTexParameterf) X(PFNGLTEXPARAMETERFVPROC, glTexParameterfv) \
	X(PFNGLGENTEXTURESPROC, glGenTextures) X(PFNGLDELETETEXTURESPROC, glDeleteTextures) \
	X(PFNGLBINDTEXTUREPROC, glBindTexture) X(PFNGLCOPYTEXSUBIMAGE2DPROC, glCopyTexSubImage2D) \
	X(PFNGLREADBUFFERPROC, glReadBuffer) X(PFNGLDRAWBUFFERPROC, glDrawBuffer)           \
	X(PFNGLCULLFACEPROC, glCullFace) X(PFNGLBLENDFUNCPROC, glBlendFunc)                 \
	X(PFNGLDEPTHFUNCPROC, glDepthFunc) X(PFNGLDEPTHMASKPROC, glDepthMask)               \
	X(PFNGLCOLORMASKPROC, glColorMask) X(PFNGLSTENCILMASKPROC, glStencilMask)           \
	X(PFNGLSCISSORPROC, glScissor) X(PFNGLDRAWARRAYSPROC, glDrawArrays)                 \
	X(PFNGLDRAWELEMENTSPROC, glDrawElements) X(PFNGLFLUSHPROC, glFlush)                 \
	X(PFNGLFINISHPROC, glFinish) X(PFNGLGETTEXIMAGEPROC, glGetTexImage)                 \
	X(PFNGLGETTEXLEVELPARAMETERIVPROC, glGetTexLevelParameteriv) X(PFNGLGETTEXPARAMETERIVPROC, glGetTexParameteriv) \
	X(PFNGLGETTEXPARAMETERFVPROC, glGetTexParameterfv) X(PFNGLISENABLEDPROC, glIsEnabled)       \
	X(PFNGLFRONTFACEPROC, glFrontFace)

// Takes two macros so that each function states whether the back end can do without it. A missing
// REQUIRED function makes gl_load_functions fail; a missing OPTIONAL one leaves a null slot that
// must be tested before use. The type has to be the right one for the name, because the loader
// casts the address to it unchecked. To add a function, put it in a list and give it a redirecting
// macro at the end of this header.
#define GL_CORE_FUNCTIONS(REQUIRED, OPTIONAL)                                              \
	REQUIRED(PFNGLGETSTRINGIPROC, glGetStringi)                                         \
	REQUIRED(PFNGLGENBUFFERSPROC, glGenBuffers) REQUIRED(PFNGLDELETEBUFFERSPROC, glDeleteBuffers) \
	REQUIRED(PFNGLBINDBUFFERPROC, glBindBuffer) REQUIRED(PFNGLBUFFERDATAPROC, glBufferData) \
	REQUIRED(PFNGLMAPBUFFERRANGEPROC, glMapBufferRange) REQUIRED(PFNGLMAPBUFFERPROC, glMapBuffer) \
	REQUIRED(PFNGLUNMAPBUFFERPROC, glUnmapBuffer)                                       \
	REQUIRED(PFNGLGETBUFFERPARAMETERIVPROC, glGetBufferParameteriv)                     \
	REQUIRED(PFNGLTEXIMAGE3DPROC, glTexImage3D)                                         \
	REQUIRED(PFNGLCOMPRESSEDTEXIMAGE2DPROC, glCompressedTexImage2D)                     \
	REQUIRED(PFNGLCOMPRESSEDTEXIMAGE3DPROC, glCompressedTexImage3D)                     \
	REQUIRED(PFNGLGENERATEMIPMAPPROC, glGenerateMipmap)                                 \
	REQUIRED(PFNGLACTIVETEXTUREPROC, glActiveTexture)                                   \
	REQUIRED(PFNGLGENVERTEXARRAYSPROC, glGenVertexArrays)                               \
	REQUIRED(PFNGLDELETEVERTEXARRAYSPROC, glDeleteVertexArrays)                         \
	REQUIRED(PFNGLBINDVERTEXARRAYPROC, glBindVertexArray)                               \
	REQUIRED(PFNGLGENFRAMEBUFFERSPROC, glGenFramebuffers)                               \
	REQUIRED(PFNGLDELETEFRAMEBUFFERSPROC, glDeleteFramebuffers)                         \
	REQUIRED(PFNGLBINDFRAMEBUFFERPROC, glBindFramebuffer)                               \
	REQUIRED(PFNGLFRAMEBUFFERTEXTURE2DPROC, glFramebufferTexture2D)                     \
	REQUIRED(PFNGLCHECKFRAMEBUFFERSTATUSPROC, glCheckFramebufferStatus)                 \
	REQUIRED(PFNGLGENRENDERBUFFERSPROC, glGenRenderbuffers)                             \
	REQUIRED(PFNGLDELETERENDERBUFFERSPROC, glDeleteRenderbuffers)                       \
	REQUIRED(PFNGLBINDRENDERBUFFERPROC, glBindRenderbuffer)                             \
	REQUIRED(PFNGLRENDERBUFFERSTORAGEPROC, glRenderbufferStorage)                       \
	REQUIRED(PFNGLFRAMEBUFFERRENDERBUFFERPROC, glFramebufferRenderbuffer)               \
	REQUIRED(PFNGLCREATESHADERPROC, glCreateShader) REQUIRED(PFNGLSHADERSOURCEPROC, glShaderSource) \
	REQUIRED(PFNGLCOMPILESHADERPROC, glCompileShader) REQUIRED(PFNGLGETSHADERIVPROC, glGetShaderiv) \
	REQUIRED(PFNGLGETSHADERINFOLOGPROC, glGetShaderInfoLog)                             \
	REQUIRED(PFNGLDELETESHADERPROC, glDeleteShader)                                     \
	REQUIRED(PFNGLCREATEPROGRAMPROC, glCreateProgram)                                   \
	REQUIRED(PFNGLATTACHSHADERPROC, glAttachShader) REQUIRED(PFNGLDETACHSHADERPROC, glDetachShader) \
	REQUIRED(PFNGLLINKPROGRAMPROC, glLinkProgram) REQUIRED(PFNGLGETPROGRAMIVPROC, glGetProgramiv) \
	REQUIRED(PFNGLGETPROGRAMINFOLOGPROC, glGetProgramInfoLog)                           \
	REQUIRED(PFNGLDELETEPROGRAMPROC, glDeleteProgram) REQUIRED(PFNGLUSEPROGRAMPROC, glUseProgram) \
	REQUIRED(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)                         \
	REQUIRED(PFNGLGETATTRIBLOCATIONPROC, glGetAttribLocation)                           \
	REQUIRED(PFNGLUNIFORM1IPROC, glUniform1i) REQUIRED(PFNGLUNIFORM1FVPROC, glUniform1fv) \
	REQUIRED(PFNGLUNIFORM1IVPROC, glUniform1iv) REQUIRED(PFNGLUNIFORM2FVPROC, glUniform2fv) \
	REQUIRED(PFNGLUNIFORM3FVPROC, glUniform3fv) REQUIRED(PFNGLUNIFORM4FVPROC, glUniform4fv) \
	REQUIRED(PFNGLUNIFORM2IVPROC, glUniform2iv) REQUIRED(PFNGLUNIFORM3IVPROC, glUniform3iv) \
	REQUIRED(PFNGLUNIFORM4IVPROC, glUniform4iv)                                         \
	REQUIRED(PFNGLUNIFORMMATRIX4FVPROC, glUniformMatrix4fv)                             \
	REQUIRED(PFNGLVERTEXATTRIBPOINTERPROC, glVertexAttribPointer)                       \
	REQUIRED(PFNGLENABLEVERTEXATTRIBARRAYPROC, glEnableVertexAttribArray)               \
	REQUIRED(PFNGLDISABLEVERTEXATTRIBARRAYPROC, glDisableVertexAttribArray)             \
	REQUIRED(PFNGLBLENDFUNCSEPARATEPROC, glBlendFuncSeparate)                           \
	REQUIRED(PFNGLBLENDEQUATIONPROC, glBlendEquation)                                   \
	REQUIRED(PFNGLBLENDEQUATIONSEPARATEPROC, glBlendEquationSeparate)                   \
	REQUIRED(PFNGLSTENCILFUNCSEPARATEPROC, glStencilFuncSeparate)                       \
	REQUIRED(PFNGLSTENCILOPSEPARATEPROC, glStencilOpSeparate)                           \
	REQUIRED(PFNGLGENSAMPLERSPROC, glGenSamplers) REQUIRED(PFNGLDELETESAMPLERSPROC, glDeleteSamplers) \
	REQUIRED(PFNGLBINDSAMPLERPROC, glBindSampler)                                       \
	REQUIRED(PFNGLSAMPLERPARAMETERIPROC, glSamplerParameteri)                           \
	REQUIRED(PFNGLSAMPLERPARAMETERFPROC, glSamplerParameterf)                           \
	REQUIRED(PFNGLSAMPLERPARAMETERFVPROC, glSamplerParameterfv)                         \
	REQUIRED(PFNGLGENQUERIESPROC, glGenQueries) REQUIRED(PFNGLDELETEQUERIESPROC, glDeleteQueries) \
	REQUIRED(PFNGLQUERYCOUNTERPROC, glQueryCounter)                                     \
	REQUIRED(PFNGLGETQUERYOBJECTUI64VPROC, glGetQueryObjectui64v)                       \
	REQUIRED(PFNGLGETQUERYOBJECTIVPROC, glGetQueryObjectiv)                             \
	OPTIONAL(PFNGLCOPYIMAGESUBDATAPROC, glCopyImageSubData)                             \
	OPTIONAL(PFNGLCOPYIMAGESUBDATANVPROC, glCopyImageSubDataNV)                         \
	OPTIONAL(PFNGLPUSHDEBUGGROUPPROC, glPushDebugGroup)                                 \
	OPTIONAL(PFNGLPOPDEBUGGROUPPROC, glPopDebugGroup)

// Kept apart from the GL lists because these are needed earlier: wglCreateContextAttribsARB makes
// a context, yet its own address is obtained with some context already current. A simple context
// therefore has to exist first. All three are loaded as required.
#define WGL_FUNCTIONS(X)                                                                   \
	X(PFNWGLGETEXTENSIONSSTRINGARBPROC, wglGetExtensionsStringARB)                      \
	X(PFNWGLCHOOSEPIXELFORMATARBPROC, wglChoosePixelFormatARB)                          \
	X(PFNWGLCREATECONTEXTATTRIBSARBPROC, wglCreateContextAttribsARB)
// clang-format on

#define GL_TABLE_ENTRY(type, name) type name;
// Each list entry becomes one field: X(PFNGLCLEARPROC, glClear) turns into PFNGLCLEARPROC glClear.
// The struct has to stand above the redirecting macros, which would otherwise rewrite the field
// names themselves.
struct gl_function_table {
	// The entry macro is passed for both REQUIRED and OPTIONAL, so optional functions have a slot
	// as well.
	GL_LEGACY_FUNCTIONS(GL_TABLE_ENTRY)
	GL_CORE_FUNCTIONS(GL_TABLE_ENTRY, GL_TABLE_ENTRY)
	WGL_FUNCTIONS(GL_TABLE_ENTRY)
	int major_version;
	// Like major_version, set by gl_load_functions and 0 before that or when a required function
	// was missing.
	int minor_version;
};
#undef GL_TABLE_ENTRY

// Shared by all contexts of the module. Loading again overwrites the pointers for each of them,
// since there is no table per device.
extern gl_function_table gl_table;

// Finds one entry point by name; the default asks opengl32.dll, then wglGetProcAddress.
typedef void *(*gl_proc_resolver)(const char *name);
// Replaces the resolver (null puts the default back); tests use it to stand in for a
// driver.
void gl_loader_set_resolver(gl_proc_resolver resolver);
// The default resolver, for stand-ins that change only some answers.
void *gl_default_resolve(const char *name);

// Loads the WGL extension entry points; a context must be current on dc.
bool gl_load_wgl_functions(HDC dc);
// Searches the space-separated extension list of the current device context for the whole name. It
// answers false until gl_load_wgl_functions has supplied wglGetExtensionsStringARB, so call that
// first.
bool gl_has_wgl_extension(const char *name);
// Loads the GL entry points and reads the version; a context must be current. A missing
// required function is named in the log.
bool gl_load_functions();
// Needs gl_load_functions to have succeeded and a context to be current. Each call asks the driver
// for its extensions one by one and compares full names, so keep the answer rather than asking on
// each frame.
bool gl_has_extension(const char *name);
// Compares against the version stored at load time and makes no GL call. Before a successful load
// the stored version is 0.0, so the answer for any real version is false.
bool gl_version_at_least(int major, int minor);

#ifndef GL_LOADER_NO_NAMES
// The preprocessor does not expand a macro again inside its own expansion, so the field name on
// the right stays as written. Source that spells out gl_table.glGetError itself would become
// gl_table.gl_table.glGetError, which is why the loader defines GL_LOADER_NO_NAMES before
// including this header. The replacement is purely textual: a local variable or member with one of
// these names is rewritten too.
#define glGetError gl_table.glGetError
// In a core profile this no longer returns the extension list; gl_has_extension goes through
// glGetStringi for that.
#define glGetString gl_table.glGetString
#define glGetIntegerv gl_table.glGetIntegerv
#define glGetFloatv gl_table.glGetFloatv
#define glEnable gl_table.glEnable
#define glDisable gl_table.glDisable
#define glClear gl_table.glClear
#define glClearColor gl_table.glClearColor
#define glClearDepth gl_table.glClearDepth
#define glClearStencil gl_table.glClearStencil
#define glViewport gl_table.glViewport
#define glReadPixels gl_table.glReadPixels
#define glPixelStorei gl_table.glPixelStorei
#define glTexImage2D gl_table.glTexImage2D
#define glTexSubImage2D gl_table.glTexSubImage2D
#define glTexParameteri gl_table.glTexParameteri
#define glTexParameterf gl_table.glTexParameterf
#define glTexParameterfv gl_table.glTexParameterfv
#define glGenTextures gl_table.glGenTextures
#define glDeleteTextures gl_table.glDeleteTextures
#define glBindTexture gl_table.glBindTexture
// Comes from the legacy list and is therefore required, which keeps the framebuffer copy path
// available when both image-copy functions are missing.
#define glCopyTexSubImage2D gl_table.glCopyTexSubImage2D
#define glReadBuffer gl_table.glReadBuffer
#define glDrawBuffer gl_table.glDrawBuffer
#define glCullFace gl_table.glCullFace
#define glBlendFunc gl_table.glBlendFunc
#define glDepthFunc gl_table.glDepthFunc
#define glDepthMask gl_table.glDepthMask
#define glColorMask gl_table.glColorMask
#define glStencilMask gl_table.glStencilMask
#define glScissor gl_table.glScissor
#define glDrawArrays gl_table.glDrawArrays
#define glDrawElements gl_table.glDrawElements
#define glFlush gl_table.glFlush
#define glFinish gl_table.glFinish
#define glGetTexImage gl_table.glGetTexImage
#define glGetTexLevelParameteriv gl_table.glGetTexLevelParameteriv
#define glGetTexParameteriv gl_table.glGetTexParameteriv
#define glGetTexParameterfv gl_table.glGetTexParameterfv
#define glIsEnabled gl_table.glIsEnabled
#define glFrontFace gl_table.glFrontFace
// Stands among the OpenGL 1.1 names but belongs to the core list. The order of these macros has no
// effect on loading.
#define glBlendEquation gl_table.glBlendEquation
// Required, because gl_has_extension calls it without testing the slot.
#define glGetStringi gl_table.glGetStringi
#define glGenBuffers gl_table.glGenBuffers
#define glDeleteBuffers gl_table.glDeleteBuffers
#define glBindBuffer gl_table.glBindBuffer
#define glBufferData gl_table.glBufferData
// Used where a buffer's old contents can be discarded, which the plain glMapBuffer has no flag
// for.
#define glMapBufferRange gl_table.glMapBufferRange
#define glMapBuffer gl_table.glMapBuffer
#define glUnmapBuffer gl_table.glUnmapBuffer
#define glGetBufferParameteriv gl_table.glGetBufferParameteriv
#define glTexImage3D gl_table.glTexImage3D
#define glCompressedTexImage2D gl_table.glCompressedTexImage2D
#define glCompressedTexImage3D gl_table.glCompressedTexImage3D
#define glGenerateMipmap gl_table.glGenerateMipmap
#define glActiveTexture gl_table.glActiveTexture
#define glGenVertexArrays gl_table.glGenVertexArrays
#define glDeleteVertexArrays gl_table.glDeleteVertexArrays
#define glBindVertexArray gl_table.glBindVertexArray
#define glGenFramebuffers gl_table.glGenFramebuffers
#define glDeleteFramebuffers gl_table.glDeleteFramebuffers
#define glBindFramebuffer gl_table.glBindFramebuffer
#define glFramebufferTexture2D gl_table.glFramebufferTexture2D
#define glCheckFramebufferStatus gl_table.glCheckFramebufferStatus
#define glGenRenderbuffers gl_table.glGenRenderbuffers
#define glDeleteRenderbuffers gl_table.glDeleteRenderbuffers
#define glBindRenderbuffer gl_table.glBindRenderbuffer
#define glRenderbufferStorage gl_table.glRenderbufferStorage
#define glFramebufferRenderbuffer gl_table.glFramebufferRenderbuffer
#define glCreateShader gl_table.glCreateShader
#define glShaderSource gl_table.glShaderSource
#define glCompileShader gl_table.glCompileShader
#define glGetShaderiv gl_table.glGetShaderiv
#define glGetShaderInfoLog gl_table.glGetShaderInfoLog
#define glDeleteShader gl_table.glDeleteShader
#define glCreateProgram gl_table.glCreateProgram
#define glAttachShader gl_table.glAttachShader
#define glDetachShader gl_table.glDetachShader
#define glLinkProgram gl_table.glLinkProgram
#define glGetProgramiv gl_table.glGetProgramiv
#define glGetProgramInfoLog gl_table.glGetProgramInfoLog
#define glDeleteProgram gl_table.glDeleteProgram
#define glUseProgram gl_table.glUseProgram
#define glGetUniformLocation gl_table.glGetUniformLocation
#define glGetAttribLocation gl_table.glGetAttribLocation
#define glUniform1i gl_table.glUniform1i
#define glUniform1fv gl_table.glUniform1fv
#define glUniform1iv gl_table.glUniform1iv
#define glUniform2fv gl_table.glUniform2fv
#define glUniform3fv gl_table.glUniform3fv
#define glUniform4fv gl_table.glUniform4fv
#define glUniform2iv gl_table.glUniform2iv
#define glUniform3iv gl_table.glUniform3iv
#define glUniform4iv gl_table.glUniform4iv
#define glUniformMatrix4fv gl_table.glUniformMatrix4fv
#define glVertexAttribPointer gl_table.glVertexAttribPointer
#define glEnableVertexAttribArray gl_table.glEnableVertexAttribArray
#define glDisableVertexAttribArray gl_table.glDisableVertexAttribArray
#define glBlendFuncSeparate gl_table.glBlendFuncSeparate
#define glBlendEquationSeparate gl_table.glBlendEquationSeparate
#define glStencilFuncSeparate gl_table.glStencilFuncSeparate
#define glStencilOpSeparate gl_table.glStencilOpSeparate
// Sampler objects became core in OpenGL 3.3. As they are required, a driver that offers less and
// lacks them is turned down by gl_load_functions.
#define glGenSamplers gl_table.glGenSamplers
#define glDeleteSamplers gl_table.glDeleteSamplers
#define glBindSampler gl_table.glBindSampler
#define glSamplerParameteri gl_table.glSamplerParameteri
#define glSamplerParameterf gl_table.glSamplerParameterf
#define glSamplerParameterfv gl_table.glSamplerParameterfv
#define glGenQueries gl_table.glGenQueries
#define glDeleteQueries gl_table.glDeleteQueries
// Timestamp queries are likewise core from OpenGL 3.3. Their results are 64-bit nanosecond counts,
// hence the ui64v getter next to the plain integer one.
#define glQueryCounter gl_table.glQueryCounter
#define glGetQueryObjectui64v gl_table.glGetQueryObjectui64v
#define glGetQueryObjectiv gl_table.glGetQueryObjectiv
// Optional and core from OpenGL 4.3, so on an older context the slot may be null. The device's
// copy_type decides whether gl_copy_texture calls it.
#define glCopyImageSubData gl_table.glCopyImageSubData
// Takes the same arguments in the same order as glCopyImageSubData, so the two branches of
// gl_copy_texture differ in the function alone.
#define glCopyImageSubDataNV gl_table.glCopyImageSubDataNV
// Optional together with glPopDebugGroup. Test the slots before calling, and match each push with
// a pop, since GL keeps the groups on a stack of limited depth.
#define glPushDebugGroup gl_table.glPushDebugGroup
#define glPopDebugGroup gl_table.glPopDebugGroup
// The WGL names are filled by gl_load_wgl_functions, so they can be ready while the GL slots above
// are still null.
#define wglGetExtensionsStringARB gl_table.wglGetExtensionsStringARB
#define wglChoosePixelFormatARB gl_table.wglChoosePixelFormatARB
#define wglCreateContextAttribsARB gl_table.wglCreateContextAttribsARB
#endif
