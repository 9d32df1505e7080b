/*
 * Picks the web service's base URL: the value from settings.json after trimming, or the built-in
 * one when the file, the member or the text is missing.
 */
#include "app-paths.h"

#include "objects/kiv-data.h"
#include "foundation/bmem.h"

namespace {

// The maker's production service; settings.json's "apiBaseUrl" overrides it.
constexpr const char *default_api_base_url = "https://api.sorvel.app";

std::string trim_base_url(std::string url)
{
	while (!url.empty() && (url.back() == ' ' || url.back() == '\t' || url.back() == '/'))
		url.pop_back();
	size_t start = 0;
	while (start < url.size() && (url[start] == ' ' || url[start] == '\t'))
		start++;
	return url.substr(start);
}

} // namespace

std::string api_base_url()
{
	std::string url;
	const std::string path = config_root() + "/settings.json";
	if (kiv_data_t *settings = kiv_data_create_from_json_file(path.c_str())) {
		if (char *text = kiv_data_get_string_copy(settings, "apiBaseUrl")) {
			url = text;
			bfree(text);
		}
		kiv_data_release(settings);
	}
	url = trim_base_url(url);
	return url.empty() ? std::string(default_api_base_url) : url;
}
