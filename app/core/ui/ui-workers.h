#pragma once
// Jobs of the window mode that take seconds run on their own threads and report back only
// by posting to the window. All but the engine warm-up are detached at once.

#include <string>
#include <thread>
#include <vector>

struct AccountInfo;
struct kiv_data;

// Account and word-sync listeners that turn their events into page pushes (any thread).
void ui_on_account_changed(const AccountInfo &info, void *context);
void ui_on_wordsync_push(struct kiv_data *data, void *context);

void ui_start_startup_worker();
// The joinable engine warm-up thread; not joinable when it could not be started.
std::thread ui_start_warmup_worker();
void ui_start_select_industries_worker(std::vector<std::string> codes);
// At most one repair at a time: a request while one runs is only logged.
void ui_start_vcam_repair_worker();
// Builds the diagnostics package and posts "diagnosed"; builds never overlap.
void ui_start_diagnostics_worker();
void ui_start_sms_code_worker(std::string phone);
void ui_start_login_worker(std::string phone, std::string code);
void ui_start_logout_worker();

// Adds "details" to a reply when the text is a non-empty JSON object.
void ui_add_details(struct kiv_data *reply, const std::string &details);
