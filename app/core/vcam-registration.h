#pragma once
// The virtual camera's COM registration: the check of both registry views, the page's
// warning text, and the elevated repair through the command processor.

#include <windows.h>

#include <string>

enum class VcamView { bits64, bits32 };

// Repair results.
enum { VCAM_REPAIR_OK = 0, VCAM_REPAIR_DECLINED = 1, VCAM_REPAIR_FAILED = 2 };

// Where the registry is read: the machine-wide and per-user roots, each with a sub-key
// that the registry paths are appended to (empty for the real locations; the tests use
// a private sub-tree).
struct VcamRegistryRoots {
	HKEY machine = HKEY_LOCAL_MACHINE;
	std::wstring machine_base;
	HKEY user = HKEY_CURRENT_USER;
	std::wstring user_base;
};

// True when the registration in one view is complete and no per-user entry shadows it.
bool vcam_view_registered(VcamView view, const VcamRegistryRoots &roots = {});
// True when both views pass.
bool vcam_registered(const VcamRegistryRoots &roots = {});
// The page's warning, empty when both views pass.
std::string vcam_warning_text(const VcamRegistryRoots &roots = {});
// Deletes the four per-user override keys (and their sub-trees).
void vcam_clear_hkcu_override(const VcamRegistryRoots &roots = {});

// The per-user override keys, in the order the repair removes them.
extern const wchar_t *const vcam_override_keys[4];

// The command processor's parameter text of the repair: four reg.exe deletes of the
// per-user override keys and the two regsvr32 runs. Empty when a path holds a character
// that the command processor would interpret inside quotes ("%", a quote, a control
// character), so no path can change what the command does.
std::wstring vcam_repair_parameters(const std::wstring &reg_tool, const std::wstring &regsvr_64,
				    const std::wstring &regsvr_32, const std::wstring &module_64,
				    const std::wstring &module_32);

// The elevated repair for the running program; blocking (up to the elevation prompt and
// 30 s after). On VCAM_REPAIR_OK the caller clears its virtual-camera warning.
int vcam_repair();
// The same for the program file at program_path, reading the registry at roots.
int vcam_repair_for(const std::wstring &program_path, const VcamRegistryRoots &roots);
