#pragma once
// Sync runs: the manifest, pack downloads verified by SHA-256, the merged word list, and
// the requests and poll thread that start runs. Only one run happens at a time.

#include "api-client.h"
#include "wordsync-merge.h"

#include <string>
#include <vector>

// Starts a run on a detached thread unless logged out, already syncing, or (unforced)
// within 30 s of the last finished run.
void request_sync(const char *reason, bool force);
// One run on the calling thread.
void run_sync();
// A run that a change made while another run was going on: runs now, or right after
// the current run finishes.
void run_sync_after_change();

void wordsync_start_poller();
void wordsync_stop_poller();

bool auth_headers(HttpHeaders &headers, std::string &message, bool &revoked);
bool parse_manifest(const std::string &json, std::vector<ManifestEntry> &entries, int32_t &poll_seconds,
		    std::string &error);
bool pack_path_valid(const std::string &path);
bool download_pack(const ManifestEntry &entry, const HttpHeaders &headers, std::string &error);
void sync_finish(bool ok, bool skipped, const std::string &message);
