// The entry of the program sorvel: crash dumps, console, log file and the engine log
// handler first, then the mode the command line selects.
#include <windows.h>

#include <stdlib.h>
#include <string.h>

#include "account-selftest.h"
#include "account-session.h"
#include "app-log.h"
#include "controller.h"
#include "engine-host.h"
#include "single-instance.h"
#include "ui.h"
#include "wordsync-store.h"
#include "objects/kiv-output.h"
#include "foundation/base.h"
#include "foundation/os-time.h"
#include "media/vmic.h"

namespace {

constexpr int default_pipeline_seconds = 15;

// Leading blanks and a sign allowed, digits up to the first non-digit; anything outside
// 1..600 (no digits included) keeps the default.
int parse_pipeline_seconds(const char *text)
{
	while (*text == ' ' || *text == '\t')
		text++;
	bool negative = false;
	if (*text == '+' || *text == '-')
		negative = *text++ == '-';
	long long value = 0;
	for (; *text >= '0' && *text <= '9'; text++) {
		value = value * 10 + (*text - '0');
		if (value > 600)
			break;
	}
	if (negative)
		value = -value;
	return (value >= 1 && value <= 600) ? (int)value : default_pipeline_seconds;
}

// The headless run: the whole live pipeline without a window for a fixed number of
// seconds, with the bus level, the virtual camera's frame count and the bus state logged
// once a second.
int run_pipeline_mode(int seconds)
{
	// A start that failed has logged its cause and torn down what it built; the engine
	// stays as it is and the process ends.
	if (!pipeline_start())
		return 1;

	for (int t = 1; t <= seconds; t++) {
		os_sleep_ms(1000);
		const kiv_output_t *vcam = pipeline_objects().vcam;
		const unsigned long long vcam_frames = vcam ? (unsigned long long)kiv_output_get_total_frames(vcam) : 0;
		blog(LOG_INFO, "[ctrl] t=%ds bus_level=%.3f vcam_frames=%llu vmic_active=%d %s", t,
		     (double)kiv_vorn_vmic_get_level(), vcam_frames, kiv_vorn_vmic_active() ? 1 : 0,
		     audio_status_fields().c_str());
	}

	blog(LOG_INFO, "[ctrl] tearing down");
	engine_shutdown();
	blog(LOG_INFO, "[ctrl] clean shutdown");
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	SetUnhandledExceptionFilter(crash_dump_filter);
	console_attach();
	log_file_open();
	dumps_prune();
	base_set_log_handler(app_log_handler, nullptr);

	const char *mode = argc >= 2 ? argv[1] : "";
	if (strcmp(mode, "--account-selftest") == 0) {
		const int result = account_selftest();
		blog(LOG_INFO, "sorvel account selftest exit=%d", result);
		return result;
	}

	// The headless mode runs beside a UI instance; a second UI instance only brings the
	// first one forward.
	const bool pipeline = strcmp(mode, "--pipeline") == 0;
	if (!pipeline && !single_instance_acquire()) {
		blog(LOG_INFO, "sorvel already running, activating existing window");
		log_file_close();
		return 0;
	}

	account_restore();
	wordsync_init();

	if (!pipeline) {
		blog(LOG_INFO, "sorvel UI mode");
		const int result = ui_main(argc, argv);
		log_file_close();
		return result;
	}

	const int seconds = argc >= 3 ? parse_pipeline_seconds(argv[2]) : default_pipeline_seconds;
	blog(LOG_INFO, "sorvel pipeline mode (%ds)", seconds);
	const int result = run_pipeline_mode(seconds);
	blog(LOG_INFO, "sorvel exit=%d", result);
	log_file_close();
	return result;
}
