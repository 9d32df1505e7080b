// Cost of the page channel's hot paths, each against a baseline measured in the same run:
// the "state" push (build, serialise, post) against serialising the same object alone, and
// a "getStatus" dispatch against parsing the same text alone.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "../tests/ui-fake-view.h"
#include "api-client.h"
#include "ui.h"
#include "foundation/base.h"
#include "objects/kiv-data.h"

namespace {

template <typename Work>
double ns_per_call(int calls, Work work)
{
	using clock = std::chrono::steady_clock;
	for (int i = 0; i < calls / 10; i++)
		work();
	const auto start = clock::now();
	for (int i = 0; i < calls; i++)
		work();
	return std::chrono::duration<double, std::nano>(clock::now() - start).count() / calls;
}

void report(const char *name, double ns, const char *baseline, double baseline_ns)
{
	printf("%-28s %10.0f ns   %-28s %10.0f ns   ratio %.2f\n", name, ns, baseline, baseline_ns, ns / baseline_ns);
}

} // namespace

int main()
{
	// Every dispatch logs its command; the figure is about the work, not the console.
	base_set_log_handler([](int, const char *, va_list, void *) {}, nullptr);
	constexpr int calls = 20000;
	FakeView view;
	view.install();
	// The tray tooltip is refreshed on every fifth push; keep that share in the figure.
	const double push = ns_per_call(calls, [&] {
		ui_push_state();
		view.posts.clear();
	});
	kiv_data_t *state = ui_state_message();
	const double serialise = ns_per_call(calls, [&] { kiv_data_get_json(state); });
	report("state push", push, "kiv_data_get_json (same)", serialise);
	kiv_data_release(state);

	const std::wstring command = L"{\"cmd\":\"getStatus\"}";
	const double dispatch = ns_per_call(calls, [&] {
		ui_dispatch(command.c_str());
		view.posts.clear();
	});
	const double parse = ns_per_call(calls, [&] { kiv_data_release(api_json_object("{\"cmd\":\"getStatus\"}")); });
	report("getStatus dispatch", dispatch, "parse of the same text", parse);
	view.remove();
	return 0;
}
