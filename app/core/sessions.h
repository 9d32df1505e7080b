#pragma once
// Hit handling and session history: the live session with its .live.json mirror, the
// finished session files (newest 30 kept), crash recovery of left-over mirrors, and the
// page's session list and detail replies.

#include <stdint.h>
#include <time.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/calldata.h"
#include "objects/kiv-data.h"

struct HitRecord {
	std::string word;
	std::string action;
	double dur_ms = 0.0; // as the filter reported it
	double ts = 0.0;     // seconds since the session's start
};

struct SessionRecord {
	bool active = false;
	std::string id;         // local start time "%Y%m%d-%H%M%S", also the file name stem
	std::string started_at; // local start time "%Y-%m-%d %H:%M:%S"
	uint64_t start_ns = 0;  // engine clock
	int64_t start_epoch = 0;
	uint64_t last_mirror_ns = 0; // 0 = never
	std::vector<HitRecord> hits;
};

// The UI's hit listener: word, action (null when the signal lacked them), durMs, context.
using HitListener = void (*)(const char *word, const char *action, double dur_ms, uint64_t context);

// The clocks a session reads: the engine clock, the system clock in seconds since 1970
// and the local calendar time.
struct SessionClock {
	std::function<uint64_t()> engine_ns;
	std::function<int64_t()> epoch_seconds;
	std::function<struct tm()> local_time;

	static SessionClock system();
};

class SessionHistory {
public:
	static constexpr size_t sessions_kept = 30;

	explicit SessionHistory(std::string sessions_dir, SessionClock clock = SessionClock::system());
	SessionHistory(const SessionHistory &) = delete;
	SessionHistory &operator=(const SessionHistory &) = delete;

	// One "vorn_hit" signal: records the hit in the live session and calls the listener.
	void on_hit(const calldata_t *data);
	void set_hit_listener(HitListener listener, uint64_t context);

	void start();
	void finish();
	// The restarting mark follows the active flag: it only takes effect while live.
	void set_restarting(bool restarting);
	void mirror_tick();
	void mirror_save(const SessionRecord &copy);

	// Turns left-over mirrors into finished sessions marked as crashed; returns how many
	// were recovered (the caller marks crashed sessions in its status when any were).
	int recover();
	void prune();

	kiv_data_t *list_json();
	kiv_data_t *detail_json(const std::string &id);

	const std::string &dir() const { return dir_; }
	std::string live_mirror_path(const std::string &id) const;
	std::string session_path(const std::string &id) const;

	// A copy of the live record (tests and the status push read it).
	SessionRecord snapshot();

private:
	kiv_data_t *to_json(const SessionRecord &record, double duration_sec, bool crashed) const;
	bool still_live(const std::string &id);

	const std::string dir_;
	const SessionClock clock_;

	std::mutex session_mutex_; // the record and the restarting mark
	SessionRecord record_;
	bool restarting_ = false;

	std::mutex listener_mutex_;
	HitListener listener_ = nullptr;
	uint64_t listener_context_ = 0;

	// Serialises the writes and deletes of session files, so a late mirror write never
	// lands after the session it belongs to has been finished.
	std::mutex file_mutex_;
};

// The process-wide history under the data root's "/sessions" folder.
SessionHistory &app_sessions();

// Signal callback for the bleep filter's "vorn_hit" (data unused).
void on_hit_signal(void *data, calldata_t *cd);
void set_hit_listener(HitListener listener, uint64_t context);
void session_start();
void session_finish();
void session_set_restarting(bool restarting);
void session_mirror_tick();
void session_mirror_save(const SessionRecord &copy);
int sessions_recover();
void sessions_prune();
kiv_data_t *sessions_list_json();
kiv_data_t *session_detail_json(const std::string &id);
// The data root + "/sessions" (not created).
std::string sessions_dir();
std::string live_mirror_path(const std::string &id);
