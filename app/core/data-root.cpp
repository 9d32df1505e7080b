// The process-wide data root lives alone in this file: the test programs put their own
// definition of config_root in its place, so every file they touch stays in a private
// temporary folder.

#include "app-paths.h"

#include <mutex>

std::string config_root()
{
	static std::once_flag once;
	static std::string root;
	std::call_once(once, [] { root = config_root_compute(); });
	return root;
}
