#pragma once
// Small helpers for reading and building the word-sync JSON documents through the
// engine's settings objects.

#include <climits>
#include <cstdint>
#include <memory>
#include <string>

#include "objects/kiv-data.h"

namespace wordsync_json {

struct data_deleter {
	void operator()(kiv_data_t *data) const { kiv_data_release(data); }
};
struct array_deleter {
	void operator()(kiv_data_array_t *array) const { kiv_data_array_release(array); }
};
using data_ptr = std::unique_ptr<kiv_data_t, data_deleter>;
using array_ptr = std::unique_ptr<kiv_data_array_t, array_deleter>;

// The settings parser turns a top-level array into an empty object; the documents here
// must be objects.
inline data_ptr parse_object(const std::string &text)
{
	size_t pos = text.find_first_not_of(" \t\r\n");
	if (pos == std::string::npos || text[pos] != '{')
		return data_ptr();
	return data_ptr(kiv_data_create_from_json(text.c_str()));
}

inline std::string get_string(kiv_data_t *data, const char *name)
{
	const char *value = kiv_data_get_string(data, name);
	return value ? value : "";
}

inline bool has_array(kiv_data_t *data, const char *name)
{
	kiv_data_item_t *item = kiv_data_item_byname(data, name);
	bool is_array = item && kiv_data_item_gettype(item) == KIV_DATA_ARRAY;
	kiv_data_item_release(&item);
	return is_array;
}

inline int32_t get_int32(kiv_data_t *data, const char *name)
{
	long long value = kiv_data_get_int(data, name);
	if (value > INT32_MAX)
		return INT32_MAX;
	if (value < INT32_MIN)
		return INT32_MIN;
	return (int32_t)value;
}

} // namespace wordsync_json
