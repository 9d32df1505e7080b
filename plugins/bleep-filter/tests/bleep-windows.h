#pragma once
// Writes the manual bleep windows setting of the bleep filter, for its tests and benchmark.

#include <stdint.h>

#include <utility>
#include <vector>

#include "objects/kiv-data.h"

// Replaces "bleep_windows" in settings with these (start_ns, end_ns) pairs, in order.
inline void set_bleep_windows(kiv_data_t *settings, const std::vector<std::pair<uint64_t, uint64_t>> &windows)
{
	kiv_data_array_t *array = kiv_data_array_create();
	for (const auto &window : windows) {
		kiv_data_t *item = kiv_data_create();
		kiv_data_set_int(item, "start_ns", (long long)window.first);
		kiv_data_set_int(item, "end_ns", (long long)window.second);
		kiv_data_array_push_back(array, item);
		kiv_data_release(item);
	}
	kiv_data_set_array(settings, "bleep_windows", array);
	kiv_data_array_release(array);
}
