// The recogniser worker thread: model search and checks, the recogniser's stream with
// resets that keep utterances short, the chunk queue fed by the filter, and the status
// texts the filter's settings carry.

// stdio.h first, so that the log format checks know the C99 formatter (%zu) is in use.
#include <stdio.h>

#include "asr-worker.h"

#include <math.h>
#include <new>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "asr-api.h"
#include "asr-worker-internal.h"
#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/mutex-guard.h"
#include "foundation/os-file.h"
#include "foundation/os-time.h"
#include "model-check.h"
#include "word-list.h"

namespace {

// Sample positions and counts in this worker are at this rate, so one sample lasts 62500 ns, the
// value of ASR_NS_PER_SAMPLE.
constexpr uint32_t sample_rate = 16000;
// 3200 samples are 200 ms of audio, fed again after a reset so that a word spoken across the cut
// is still heard.
constexpr uint64_t preroll_capacity = 3200;
constexpr size_t max_hits_per_result = 16;
constexpr float hotwords_score = 2.5f;
constexpr float endpoint_pause_s = 0.5f;
constexpr float endpoint_idle_s = 20.0f;
constexpr float endpoint_max_utterance_s = 45.0f;

// The latest unbroken stretch of audio: samples[i] lies at absolute position base_index + i, and
// count says how many entries are valid.
struct asr_preroll {
	float samples[preroll_capacity];
	uint64_t count;
	uint64_t base_index;
};

// The paths are owned here. The recogniser's configuration borrows them, and run() frees them only
// after teardown.
struct asr_model_files {
	char *encoder;
	char *decoder;
	char *joiner;
	char *tokens;
	char name[128];
};

void free_model_files(asr_model_files *files)
{
	bfree(files->encoder);
	bfree(files->decoder);
	bfree(files->joiner);
	bfree(files->tokens);
	// Cleared pointers let the same record be filled or freed again, as the folder search does for
	// each candidate.
	files->encoder = files->decoder = files->joiner = files->tokens = nullptr;
}

void free_chunks(asr_chunk *chunk)
{
	while (chunk) {
		asr_chunk *next = chunk->next;
		bfree(chunk->samples);
		bfree(chunk);
		chunk = next;
	}
}

bool is_directory(const char *path)
{
	struct stat st;
	return path && *path && os_stat(path, &st) == 0 && (st.st_mode & S_IFDIR) != 0;
}

bool ends_with(const char *text, const char *suffix)
{
	const size_t n = strlen(text);
	const size_t m = strlen(suffix);
	// The length test comes first, so the pointer cannot land before the start of a text shorter
	// than the suffix.
	return n >= m && strcmp(text + n - m, suffix) == 0;
}

bool starts_with(const char *text, const char *prefix)
{
	return strncmp(text, prefix, strlen(prefix)) == 0;
}

// The state of one recogniser thread, living on that thread's stack and used by it alone, so its
// members need no lock. What it shares with the filter sits in the asr_worker record: the queue
// under queue_mutex, the live settings and exit text under hit_mutex. run() goes through start_up,
// loop and teardown, and teardown copes with a start that stopped half-way.
class worker_thread {
public:
	explicit worker_thread(asr_worker *worker) : w_(worker) {}
	void run();

private:
	void set_status(const char *format, ...);
	void set_running_status();
	bool resolve_folder(std::string *folder);
	bool scan_folder(const char *folder, asr_model_files *files);
	bool check_files(const asr_model_files *files);
	void refused(const char *path, const char *reason);
	bool search_model(const char *folder, asr_model_files *files);
	std::string hotwords_text() const;
	const SherpaOnnxOnlineStream *create_stream(const std::string &hotwords);
	void compile_patterns();
	bool start_up(asr_model_files *files);
	void loop();
	bool reload_words();
	void process_chunk(asr_chunk *chunk);
	void reset_stream(uint64_t new_base);
	void append_preroll(const float *samples, uint64_t n, uint64_t index);
	void process_result(const SherpaOnnxOnlineRecognizerResult *result);
	void feed(const float *samples, uint64_t n);
	void forget_text();
	void teardown();

	unsigned preroll_ms() const { return (unsigned)(preroll_.count * 1000 / sample_rate); }

	asr_worker *w_;
	asr_api api_ = {};
	bool api_acquired_ = false;
	const SherpaOnnxOnlineRecognizer *recognizer_ = nullptr;
	const SherpaOnnxOnlineStream *stream_ = nullptr;
	word_matcher matcher_ = {};
	bool matcher_ready_ = false;
	word_list words_ = {};
	bool words_ready_ = false;
	std::string hotwords_;
	asr_preroll preroll_ = {};
	// Absolute position of the first sample the stream has heard since its last reset. Together
	// with fed_, the number of samples given since then, it turns the recogniser's relative times
	// into absolute positions.
	uint64_t base_index_ = 0;
	uint64_t fed_ = 0;
	// Where the next chunk should begin; ASR_NO_INDEX until the first chunk has been processed.
	uint64_t expected_next_ = ASR_NO_INDEX;
	uint64_t utterance_cap_ = 0;
	bool has_previous_text_ = false;
	std::string previous_text_;
	std::string model_name_;
	// Why the last model file looked at was refused ("file: reason"), for the status.
	std::string refusal_;
	// Copies of the live padding, refreshed under hit_mutex at each pass of the loop, so that hits
	// can be handled without taking the lock for them.
	int32_t head_pad_ms_ = 0;
	int32_t tail_pad_ms_ = 0;
};

void worker_thread::set_status(const char *format, ...)
{
	char text[sizeof(w_->status)];
	va_list args;
	va_start(args, format);
	vsnprintf(text, sizeof(text), format, args);
	va_end(args);
	// An unchanged text ends here, so the settings, the properties callback and the log are
	// touched only on a change. The callback runs on the worker thread.
	if (strcmp(text, w_->status) == 0)
		return;

	memcpy(w_->status, text, sizeof(text));
	if (w_->status_settings)
		kiv_data_set_string(w_->status_settings, "asr_status", text);
	if (w_->update_properties)
		w_->update_properties(w_->update_param);
	blog(LOG_INFO, "[vorn-bleep] asr status: %s", text);
}

void worker_thread::set_running_status()
{
	if (words_.loaded)
		set_status("running: %s, words=%zu", model_name_.c_str(), words_.count);
	else
		set_status("running: %s, words=0 (no word file: %s)", model_name_.c_str(), w_->word_file_path);
}

bool worker_thread::resolve_folder(std::string *folder)
{
	// A folder set by the user is taken without checking that it exists. If it is wrong, the
	// status names it instead of another folder being used quietly.
	if (w_->settings.model_dir[0]) {
		*folder = w_->settings.model_dir;
		return true;
	}
	if (is_directory(w_->models_data_path)) {
		*folder = w_->models_data_path;
		return true;
	}
	if (is_directory(w_->models_config_path)) {
		*folder = w_->models_config_path;
		return true;
	}
	return false;
}

bool worker_thread::scan_folder(const char *folder, asr_model_files *files)
{
	// The search reuses one record for several folders, so paths left by the previous candidate
	// are freed first.
	free_model_files(files);
	const char *slash = strrchr(folder, '/');
	const char *backslash = strrchr(folder, '\\');
	const char *last = slash > backslash ? slash : backslash;
	// The model is named after the last part of its folder, whichever separator precedes it:
	// "D:/models\zh" gives "zh".
	snprintf(files->name, sizeof(files->name), "%s", last ? last + 1 : folder);

	os_dir_t *dir = os_opendir(folder);
	if (!dir)
		return false;

	// Best rank found so far for encoder, decoder and joiner; 0 means none. Encoder and joiner
	// prefer the int8 file, the decoder the other one. If encoder.onnx (1) is seen before
	// encoder.int8.onnx (2), the second replaces the first.
	int ranks[3] = {0, 0, 0};
	char **slots[3] = {&files->encoder, &files->decoder, &files->joiner};
	while (os_dirent *entry = os_readdir(dir)) {
		if (entry->directory)
			continue;
		const char *name = entry->name;
		std::string path = std::string(folder) + "/" + name;
		if (strcmp(name, "tokens.txt") == 0) {
			if (!files->tokens)
				files->tokens = bstrdup(path.c_str());
			continue;
		}
		if (!ends_with(name, ".onnx"))
			continue;
		// An int8 file also ends in ".onnx", so it has passed the test above and is told apart
		// here.
		const bool int8 = ends_with(name, ".int8.onnx");
		int role = -1;
		int rank = 0;
		if (starts_with(name, "encoder")) {
			role = 0;
			rank = int8 ? 2 : 1;
		} else if (starts_with(name, "decoder")) {
			role = 1;
			rank = int8 ? 1 : 2;
		} else if (starts_with(name, "joiner")) {
			role = 2;
			rank = int8 ? 2 : 1;
		}
		// Files of equal rank do not replace each other, so the first one listed by the directory
		// stays.
		if (role < 0 || rank <= ranks[role])
			continue;
		ranks[role] = rank;
		bfree(*slots[role]);
		*slots[role] = bstrdup(path.c_str());
	}
	os_closedir(dir);
	// An incomplete set may leave some paths filled in; the next scan or the end of search_model
	// frees them.
	return files->encoder && files->decoder && files->joiner && files->tokens;
}

void worker_thread::refused(const char *path, const char *reason)
{
	blog(LOG_WARNING, "[vorn-bleep] asr: model file '%s' rejected: %s", path, reason);
	const char *slash = strrchr(path, '/');
	const char *backslash = strrchr(path, '\\');
	const char *last = slash > backslash ? slash : backslash;
	// Only the latest refusal is kept, and start_up shows it only if the whole search fails.
	refusal_ = std::string(last ? last + 1 : path) + ": " + reason;
}

// The speech library ends the whole process on a malformed model instead of failing the
// call, so nothing reaches it that has not been read and checked here first.
bool worker_thread::check_files(const asr_model_files *files)
{
	char reason[256];
	const struct {
		const char *path;
		asr_model_role role;
	} onnx[] = {{files->encoder, ASR_MODEL_ENCODER},
		    {files->decoder, ASR_MODEL_DECODER},
		    {files->joiner, ASR_MODEL_JOINER}};
	int64_t vocab_size = 0;
	for (const auto &file : onnx) {
		int64_t vocab = 0;
		if (!asr_model_check_onnx(file.path, file.role, &vocab, reason, sizeof(reason))) {
			refused(file.path, reason);
			return false;
		}
		// The vocabulary size comes from the decoder and is what the token list is checked
		// against, so the tokens are checked last.
		if (file.role == ASR_MODEL_DECODER)
			vocab_size = vocab;
	}

	if (!asr_model_check_tokens(files->tokens, vocab_size, reason, sizeof(reason))) {
		refused(files->tokens, reason);
		return false;
	}
	return true;
}

bool worker_thread::search_model(const char *folder, asr_model_files *files)
{
	// The folder itself is tried first, then its direct subfolders in directory order, no deeper.
	// The first set that is complete and passes the checks wins.
	if (scan_folder(folder, files) && check_files(files))
		return true;

	os_dir_t *dir = os_opendir(folder);
	if (!dir)
		return false;
	bool found = false;
	while (!found) {
		os_dirent *entry = os_readdir(dir);
		if (!entry)
			break;
		// "." would scan the same folder again, and ".." would lead out of the chosen one.
		if (!entry->directory || strcmp(entry->name, ".") == 0 || strcmp(entry->name, "..") == 0)
			continue;
		std::string sub = std::string(folder) + "/" + entry->name;
		if (sub.size() >= 600)
			continue;
		found = scan_folder(sub.c_str(), files) && check_files(files);
	}
	os_closedir(dir);
	if (!found)
		free_model_files(files);
	return found;
}

// Builds one line per word, with its units separated by spaces: a run of ASCII stays together, and
// each multi-byte character stands alone. "ok你好" becomes "ok 你 好".
std::string worker_thread::hotwords_text() const
{
	std::string text;
	for (size_t i = 0; i < words_.count; i++) {
		const unsigned char *p = (const unsigned char *)words_.words[i];
		bool first = true;
		while (*p) {
			const unsigned char *begin = p;
			if (*p < 0x80) {
				while (*p && *p < 0x80)
					p++;
			} else {
				p++;
				// UTF-8 continuation bytes have the form 10xxxxxx, so this steps to the end of the
				// current character.
				while (*p && (*p & 0xC0) == 0x80)
					p++;
			}
			if (!first)
				text += ' ';
			text.append((const char *)begin, (size_t)(p - begin));
			first = false;
		}
		text += '\n';
	}
	return text;
}

const SherpaOnnxOnlineStream *worker_thread::create_stream(const std::string &hotwords)
{
	const SherpaOnnxOnlineStream *stream = nullptr;
	if (api_.SherpaOnnxCreateOnlineStreamWithHotwords && !hotwords.empty())
		stream = api_.SherpaOnnxCreateOnlineStreamWithHotwords(recognizer_, hotwords.c_str());
	else
		stream = api_.SherpaOnnxCreateOnlineStream(recognizer_);
	// If the hotword call gives no stream, a plain one is tried, so a phrase list the library
	// turns down costs the biasing and not the recognition.
	if (!stream && api_.SherpaOnnxCreateOnlineStreamWithHotwords)
		stream = api_.SherpaOnnxCreateOnlineStream(recognizer_);
	return stream;
}

// Has to run again whenever the word list or the fuzzy setting changes. Without a loaded word file
// the matcher gets an empty list.
void worker_thread::compile_patterns()
{
	matcher_set_words(&matcher_, words_.loaded ? words_.words : nullptr, words_.loaded ? words_.count : 0);
}

// Goes from files to library to recogniser to stream, and each step needs the one before. A
// failure sets a status and returns false, leaving teardown to release what was already obtained.
bool worker_thread::start_up(asr_model_files *files)
{
	std::string folder;
	if (!resolve_folder(&folder)) {
		set_status("model-missing:%s", "(no model directory found)");
		return false;
	}
	if (!search_model(folder.c_str(), files)) {
		// A refused file is named with its reason, so the streamer sees why the model was not used.
		if (refusal_.empty())
			set_status("model-missing:%s", folder.c_str());
		else
			set_status("model-missing:%s (%s)", folder.c_str(), refusal_.c_str());
		return false;
	}
	model_name_ = files->name;
	set_status("loading model: %s", files->name);

	api_acquired_ = w_->library_folder ? asr_api_acquire_from(&api_, w_->library_folder) : asr_api_acquire(&api_);
	if (!api_acquired_) {
		set_status("dll-missing");
		return false;
	}

	SherpaOnnxOnlineRecognizerConfig config;
	// Fields not set below stay zero or null, whatever the struct contains besides them.
	memset(&config, 0, sizeof(config));
	config.feat_config.sample_rate = sample_rate;
	config.feat_config.feature_dim = 80;
	config.model_config.transducer.encoder = files->encoder;
	config.model_config.transducer.decoder = files->decoder;
	config.model_config.transducer.joiner = files->joiner;
	config.model_config.tokens = files->tokens;
	int32_t threads = w_->settings.asr_num_threads;
	// Held within 1 to 8 threads: a setting of 0 gives 1, and 12 gives 8.
	config.model_config.num_threads = threads < 1 ? 1 : (threads > 8 ? 8 : threads);
	config.model_config.provider = "cpu";
	config.model_config.debug = 0;
	// sherpa-onnx applies hotwords only in modified beam search. Without the hotword export the
	// simpler greedy search is enough.
	if (api_.SherpaOnnxCreateOnlineStreamWithHotwords) {
		config.decoding_method = "modified_beam_search";
		config.max_active_paths = 8;
		config.hotwords_score = hotwords_score;
	} else {
		config.decoding_method = "greedy_search";
	}
	// Endpoint detection is switched on only if its result can be asked for; otherwise the
	// utterance cap alone bounds the stream.
	if (api_.SherpaOnnxOnlineStreamIsEndpoint) {
		config.enable_endpoint = 1;
		config.rule1_min_trailing_silence = endpoint_idle_s;
		config.rule2_min_trailing_silence = endpoint_pause_s;
		config.rule3_min_utterance_length = endpoint_max_utterance_s;
	} else {
		config.enable_endpoint = 0;
	}

	recognizer_ = api_.SherpaOnnxCreateOnlineRecognizer(&config);
	if (!recognizer_) {
		set_status("model error: create recognizer failed (missing/corrupt files?)");
		return false;
	}

	matcher_init(&matcher_, w_->settings.fuzzy_pinyin);
	// These flags tell teardown which of the two records were initialised and must be freed.
	matcher_ready_ = true;
	word_list_init(&words_);
	words_ready_ = true;
	// A missing word file does not stop the start: the worker runs with no words, and reload_words
	// keeps looking for the file.
	word_list_load(&words_, w_->word_file_path);
	compile_patterns();
	hotwords_ = hotwords_text();
	stream_ = create_stream(hotwords_);
	if (!stream_) {
		set_status("model error: create stream failed");
		return false;
	}

	if (api_.SherpaOnnxCreateOnlineStreamWithHotwords)
		blog(LOG_INFO, "[vorn-bleep] asr: hotword biasing on (%zu phrases, score=%.1f)", words_.count,
		     (double)hotwords_score);
	if (api_.SherpaOnnxOnlineStreamIsEndpoint)
		blog(LOG_INFO, "[vorn-bleep] asr: endpoint soft reset on (pause=%.1fs, idle sweep=%.0fs, cap=%.0fs)",
		     (double)endpoint_pause_s, (double)endpoint_idle_s, (double)endpoint_max_utterance_s);
	set_running_status();
	// 960000 samples are 60 s, above the 45 s endpoint rule, so the cap is then only a backstop.
	// Without endpoints the cap is 480000 samples, or 30 s.
	utterance_cap_ = api_.SherpaOnnxOnlineStreamIsEndpoint ? 960000 : 480000;
	return true;
}

// Leaves the counters alone; each caller must bring fed_ and base_index_ into line with what it
// fed.
void worker_thread::feed(const float *samples, uint64_t n)
{
	api_.SherpaOnnxOnlineStreamAcceptWaveform(stream_, sample_rate, samples, (int32_t)n);
}

// False when the stream could not be recreated: the loop then ends.
bool worker_thread::reload_words()
{
	if (!word_list_reload_if_changed(&words_, w_->word_file_path, os_gettime_ns()))
		return true;
	compile_patterns();
	set_running_status();
	if (!api_.SherpaOnnxCreateOnlineStreamWithHotwords)
		return true;

	std::string text = hotwords_text();
	// Hotwords are given to a stream when it is created, so a changed text needs a new stream. If
	// the text is the same, the recompiled patterns are enough and the current utterance goes on.
	if (text == hotwords_)
		return true;
	api_.SherpaOnnxDestroyOnlineStream(stream_);
	hotwords_ = text;
	stream_ = create_stream(hotwords_);
	if (!stream_) {
		set_status("model error: stream recreate failed");
		return false;
	}
	matcher_reset(&matcher_);
	forget_text();
	// The new stream has heard nothing. The pre-roll gives it the last moments again; without one,
	// fed_ stays 0 and the next chunk sets the base.
	fed_ = 0;
	if (preroll_.count) {
		feed(preroll_.samples, preroll_.count);
		base_index_ = preroll_.base_index;
		fed_ = preroll_.count;
	}
	blog(LOG_INFO, "[vorn-bleep] asr: hotwords updated (%zu phrases), stream recreated", words_.count);
	return true;
}

// A new utterance is compared with nothing: the same word said again after a pause gives
// the same text, and comparing it with the last utterance's text would hide it from the
// matcher. Audio that is recognised twice because the pre-roll is fed again yields the
// same window and is caught by the hit history instead.
void worker_thread::forget_text()
{
	has_previous_text_ = false;
	previous_text_.clear();
	// The matcher holds a text of its own, which is dropped with the one kept here. The null keeps
	// the freed pointer from being used again.
	bfree(matcher_.previous_text);
	matcher_.previous_text = nullptr;
}

// new_base counts only when there is no pre-roll. Otherwise the base moves back to the pre-roll's
// start: with 3200 samples kept from 160000, a reset at 163200 gives base 160000 and fed_ 3200, so
// the next sample still falls at 163200.
void worker_thread::reset_stream(uint64_t new_base)
{
	api_.SherpaOnnxOnlineStreamReset(recognizer_, stream_);
	matcher_reset(&matcher_);
	forget_text();
	base_index_ = new_base;
	fed_ = 0;
	if (preroll_.count) {
		feed(preroll_.samples, preroll_.count);
		base_index_ = preroll_.base_index;
		fed_ = preroll_.count;
	}
}

void worker_thread::append_preroll(const float *samples, uint64_t n, uint64_t index)
{
	asr_preroll &p = preroll_;
	// Audio that does not continue the kept stretch makes it useless, since positions are counted
	// from a single base.
	if (p.count && index != p.base_index + p.count)
		p.count = 0;
	// A chunk that fills the buffer alone leaves only its tail: 4000 samples from position 16000
	// keep the last 3200, with base 16800.
	if (n >= preroll_capacity) {
		memcpy(p.samples, samples + (n - preroll_capacity), preroll_capacity * sizeof(float));
		p.count = preroll_capacity;
		p.base_index = index + n - preroll_capacity;
		return;
	}
	// Makes room by dropping the oldest samples. With 3000 held and 1000 arriving, d is 800: 2200
	// move to the front, the base advances by 800, and the new samples bring the count to 3200.
	// The ranges overlap, hence memmove.
	if (p.count + n > preroll_capacity) {
		const uint64_t d = p.count + n - preroll_capacity;
		memmove(p.samples, p.samples + d, (size_t)(p.count - d) * sizeof(float));
		p.base_index += d;
		p.count -= d;
	}
	if (!p.count)
		p.base_index = index;
	memcpy(p.samples + p.count, samples, (size_t)n * sizeof(float));
	p.count += n;
}

void worker_thread::process_result(const SherpaOnnxOnlineRecognizerResult *result)
{
	if (result->count < 1)
		return;

	const size_t count = (size_t)result->count;
	std::vector<asr_token> tokens(count);
	std::string text;
	for (size_t k = 0; k < count; k++) {
		// A null token adds nothing to the text but keeps its entry, so token and timestamp
		// indexes stay in step.
		const char *token = result->tokens_arr ? result->tokens_arr[k] : nullptr;
		tokens[k].text = token;
		if (token)
			text += token;
		if (result->timestamps) {
			// Timestamps are seconds from the start of the stream. At 1.5 s the offset is 24000,
			// which with a base of 160000 gives position 184000.
			const long long offset = llroundf(result->timestamps[k] * (float)sample_rate);
			// A negative offset, or one past the audio fed so far, is replaced by the end of that
			// audio.
			const uint64_t within = offset < 0 || (uint64_t)offset > fed_ ? fed_ : (uint64_t)offset;
			tokens[k].sample = (int64_t)(base_index_ + within);
		} else {
			// Marks a token whose position is not known.
			tokens[k].sample = -1;
		}
	}

	// The recogniser is asked after each chunk and often returns the same text, which needs no
	// second matching.
	if (has_previous_text_ && previous_text_ == text)
		return;
	if (!text.empty())
		blog(LOG_INFO, "[vorn-bleep] asr: %s", text.c_str());

	// At most 16 hits are taken from one result.
	asr_hit hits[max_hits_per_result];
	const size_t found = matcher_match(&matcher_, tokens.data(), count, hits, max_hits_per_result);
	for (size_t i = 0; i < found; i++)
		asr_handle_hit(w_, &hits[i], head_pad_ms_, tail_pad_ms_);

	// Kept after matching, so a text that has grown is matched again as a whole. A word found
	// earlier in it may then come up again and is left to the duplicate check in asr_handle_hit.
	previous_text_ = text;
	has_previous_text_ = true;
}

void worker_thread::process_chunk(asr_chunk *chunk)
{
	// The first chunk has no predecessor and cannot count as a break. Later ones must start
	// exactly where the last ended; chunks dropped from a full queue show up here as a gap.
	const bool discontinuity = expected_next_ != ASR_NO_INDEX && chunk->abs_index != expected_next_;
	// Tested before feeding: with a cap of 480000, 479000 fed and 1600 arriving, the stream is
	// reset first. An empty stream is not reset, however large the chunk.
	const bool capped = fed_ != 0 && fed_ + chunk->count > utterance_cap_;
	if (discontinuity) {
		blog(LOG_INFO, "[vorn-bleep] asr: abs discontinuity (want %llu got %llu) - hard reset",
		     (unsigned long long)expected_next_, (unsigned long long)chunk->abs_index);
		// The pre-roll comes from before the gap and would be timed wrongly next to this chunk, so
		// it is emptied before the reset can feed it.
		preroll_.count = 0;
		reset_stream(chunk->abs_index);
	} else if (capped) {
		blog(LOG_INFO, "[vorn-bleep] asr: %llus utterance cap - hard reset (+%ums pre-roll)",
		     (unsigned long long)(utterance_cap_ / sample_rate), preroll_ms());
		// Here the audio is unbroken, so the pre-roll is fed again and leads straight into this
		// chunk.
		reset_stream(chunk->abs_index);
	} else if (fed_ == 0) {
		// The stream is empty and no pre-roll was fed, so its time starts with this chunk.
		base_index_ = chunk->abs_index;
	}

	feed(chunk->samples, chunk->count);
	fed_ += chunk->count;
	expected_next_ = chunk->abs_index + chunk->count;
	// Added only after the resets above; earlier, a reset would feed this chunk from the pre-roll
	// and the call above would feed it a second time.
	append_preroll(chunk->samples, chunk->count, chunk->abs_index);
	const uint64_t chunk_end = chunk->abs_index + chunk->count;

	// One chunk can hold enough audio for several decoding steps, or for none, so decoding goes on
	// until the stream wants more.
	while (api_.SherpaOnnxIsOnlineStreamReady(recognizer_, stream_))
		api_.SherpaOnnxDecodeOnlineStream(recognizer_, stream_);

	const SherpaOnnxOnlineRecognizerResult *result = api_.SherpaOnnxGetOnlineStreamResult(recognizer_, stream_);
	if (result) {
		process_result(result);
		// The result belongs to the library and must go back through its own function.
		api_.SherpaOnnxDestroyOnlineRecognizerResult(result);
	}

	// Asked only after the result has been handled, because the reset discards the recognised
	// text. The pre-roll now ends at chunk_end, so the new utterance begins up to 200 ms before
	// it.
	if (api_.SherpaOnnxOnlineStreamIsEndpoint && api_.SherpaOnnxOnlineStreamIsEndpoint(recognizer_, stream_)) {
		blog(LOG_INFO, "[vorn-bleep] asr: endpoint (silence) - soft reset (+%ums pre-roll)", preroll_ms());
		reset_stream(chunk_end);
	}
}

void worker_thread::loop()
{
	while (w_->running.load()) {
		// The time limit lets word file changes be noticed even while no audio arrives.
		os_event_timedwait(w_->wake, 100);

		bool fuzzy = false;
		{
			mutex_guard lock(&w_->hit_mutex);
			fuzzy = w_->live_fuzzy;
			head_pad_ms_ = w_->live_head_pad_ms;
			tail_pad_ms_ = w_->live_tail_pad_ms;
		}

		// The patterns are compiled again under the new setting before more audio is matched.
		if (fuzzy != matcher_.fuzzy) {
			matcher_.fuzzy = fuzzy;
			compile_patterns();
			blog(LOG_INFO, "[vorn-bleep] asr fuzzy matching %s", fuzzy ? "enabled" : "disabled");
		}

		// Comes before the queue is emptied, so waiting chunks are already matched against the new
		// words.
		if (!reload_words())
			return;

		asr_chunk *chunks = nullptr;
		uint64_t dropped = 0;
		{
			mutex_guard lock(&w_->queue_mutex);
			// The whole list is taken at once, so the filter's thread is not held up while the
			// chunks are decoded. The drop count is cleared too, so each overflow is reported
			// once.
			chunks = w_->queue_head;
			dropped = w_->dropped_chunks;
			w_->queue_head = w_->queue_tail = nullptr;
			w_->queued_samples = 0;
			w_->dropped_chunks = 0;
		}

		// The stalled status lasts until a pass finds no new drops, and then the running text
		// returns.
		if (dropped)
			set_status("stalled: queue overflow (%llu chunks dropped)", (unsigned long long)dropped);
		else if (starts_with(w_->status, "stalled"))
			set_status("running: %s, words=%zu", model_name_.c_str(), words_.count);

		// Chunks already taken are finished even if a stop is requested meanwhile.
		while (chunks) {
			asr_chunk *next = chunks->next;
			process_chunk(chunks);
			bfree(chunks->samples);
			bfree(chunks);
			chunks = next;
		}
	}

	// Reached only on a requested stop. When the stream could not be recreated, the loop has
	// returned above and its error text stays.
	char exit_status[sizeof(w_->exit_status)];
	{
		mutex_guard lock(&w_->hit_mutex);
		memcpy(exit_status, w_->exit_status, sizeof(exit_status));
	}
	if (exit_status[0])
		set_status("%s", exit_status);
}

// The order matters: the stream goes before its recogniser, and both before the library reference,
// since the functions that destroy them live in that library.
void worker_thread::teardown()
{
	if (stream_)
		api_.SherpaOnnxDestroyOnlineStream(stream_);
	stream_ = nullptr;
	if (recognizer_)
		api_.SherpaOnnxDestroyOnlineRecognizer(recognizer_);
	recognizer_ = nullptr;
	if (api_acquired_)
		asr_api_release();
	api_acquired_ = false;
	if (matcher_ready_)
		matcher_free(&matcher_);
	if (words_ready_)
		word_list_free(&words_);
}

void worker_thread::run()
{
	os_set_thread_name("vorn-bleep asr");
	asr_model_files files = {};
	if (start_up(&files))
		loop();
	// Whatever ended the thread, nothing takes chunks any more: the filter stops copying and
	// resampling audio for it instead of feeding a queue that only drops.
	w_->running = false;
	teardown();

	free_model_files(&files);
	previous_text_.clear();
	hotwords_.clear();
	asr_chunk *chunks = nullptr;
	{
		// Chunks may have been queued after the loop last looked. A push that passed its running
		// check just before can still add one, which asr_worker_stop frees.
		mutex_guard lock(&w_->queue_mutex);
		chunks = w_->queue_head;
		w_->queue_head = w_->queue_tail = nullptr;
		w_->queued_samples = 0;
	}
	free_chunks(chunks);
	blog(LOG_INFO, "[vorn-bleep] asr worker exit");
}

void *thread_main(void *param)
{
	worker_thread thread(static_cast<asr_worker *>(param));
	thread.run();
	return nullptr;
}

void free_worker(asr_worker *worker)
{
	bfree(worker->models_data_path);
	bfree(worker->models_config_path);
	bfree(worker->library_folder);
	if (worker->status_settings)
		kiv_data_release(worker->status_settings);
	// The record was built by placement new in bzalloc memory, so the destructor is called by hand
	// before bfree. Mutexes and event must already be destroyed.
	worker->~asr_worker();
	bfree(worker);
}

} // namespace

struct asr_worker *asr_worker_start(const struct asr_worker_host *host, const struct asr_settings *settings,
				    const char *word_file_path)
{
	if (!kiv_ptr_valid(settings, "asr_worker_start"))
		return nullptr;

	asr_worker *worker = new (bzalloc(sizeof(asr_worker))) asr_worker();
	if (host) {
		worker->signals = host->signals;
		worker->status_settings = host->settings;
		// The worker keeps a reference of its own, given back in free_worker, so the settings
		// outlive the host's.
		if (worker->status_settings)
			kiv_data_addref(worker->status_settings);
		worker->update_properties = host->update_properties;
		worker->update_param = host->param;
		worker->models_data_path = host->models_data_path ? bstrdup(host->models_data_path) : nullptr;
		worker->models_config_path = host->models_config_path ? bstrdup(host->models_config_path) : nullptr;
		worker->library_folder = host->library_folder ? bstrdup(host->library_folder) : nullptr;
	}
	worker->settings = *settings;
	// Guarantees an end to the folder text, even if the caller filled the array completely.
	worker->settings.model_dir[sizeof(worker->settings.model_dir) - 1] = '\0';
	snprintf(worker->word_file_path, sizeof(worker->word_file_path), "%s", word_file_path ? word_file_path : "");
	worker->last_chunk_end = ASR_NO_INDEX;
	// The live values start out equal to the settings, so the loop's first pass sees no change of
	// fuzzy matching.
	worker->live_fuzzy = settings->fuzzy_pinyin;
	worker->live_head_pad_ms = settings->head_pad_ms;
	worker->live_tail_pad_ms = settings->tail_pad_ms;

	bool queue_mutex = pthread_mutex_init(&worker->queue_mutex, nullptr) == 0;
	bool hit_mutex = pthread_mutex_init(&worker->hit_mutex, nullptr) == 0;
	bool wake = os_event_init(&worker->wake, OS_EVENT_TYPE_AUTO) == 0;
	// Set before the thread exists, because the loop ends as soon as it reads false.
	worker->running = true;
	// The thread is created only if both mutexes and the event exist. From then on it shares the
	// record, so the fields above must be filled in by now.
	if (queue_mutex && hit_mutex && wake && pthread_create(&worker->thread, nullptr, thread_main, worker) == 0) {
		worker->started = true;
		return worker;
	}

	blog(LOG_WARNING, "[vorn-bleep] asr worker: pthread_create failed");
	worker->running = false;
	// Only what was really initialised is destroyed.
	if (wake)
		os_event_destroy(worker->wake);
	if (hit_mutex)
		pthread_mutex_destroy(&worker->hit_mutex);
	if (queue_mutex)
		pthread_mutex_destroy(&worker->queue_mutex);
	free_worker(worker);
	return nullptr;
}

void asr_worker_stop(struct asr_worker *worker)
{
	if (!worker)
		return;
	if (worker->started) {
		// The flag goes first and the signal after it, so the thread wakes at once and sees the
		// stop. The join waits for chunks in progress and for teardown.
		worker->running = false;
		os_event_signal(worker->wake);
		pthread_join(worker->thread, nullptr);
	}

	asr_chunk *chunks = nullptr;
	{
		// After the join this takes what was queued once the thread had emptied the queue. The
		// caller must have stopped pushing, since the record is freed below.
		mutex_guard lock(&worker->queue_mutex);
		chunks = worker->queue_head;
		worker->queue_head = worker->queue_tail = nullptr;
	}
	free_chunks(chunks);
	asr_hit_list_free(worker->pending_hits);
	worker->pending_hits = nullptr;
	os_event_destroy(worker->wake);
	pthread_mutex_destroy(&worker->hit_mutex);
	pthread_mutex_destroy(&worker->queue_mutex);
	free_worker(worker);
}

void asr_worker_set_params(struct asr_worker *worker, bool fuzzy, int32_t head_pad_ms, int32_t tail_pad_ms)
{
	if (!worker)
		return;
	{
		mutex_guard lock(&worker->hit_mutex);
		// The loop picks these up at its next pass, and the signal below brings that pass forward.
		worker->live_fuzzy = fuzzy;
		worker->live_head_pad_ms = head_pad_ms;
		worker->live_tail_pad_ms = tail_pad_ms;
	}
	os_event_signal(worker->wake);
}

bool asr_worker_takes_chunks(const struct asr_worker *worker)
{
	// Also false once the thread has ended by itself, for instance because no model was found,
	// though the worker still has to be stopped.
	return worker && worker->running.load();
}

void asr_worker_set_exit_status(struct asr_worker *worker, const char *text)
{
	if (!worker || !text || !*text)
		return;
	// Shown when the loop ends on request, so it has to be set before asr_worker_stop. An empty
	// text is ignored and leaves an earlier one in place.
	mutex_guard lock(&worker->hit_mutex);
	snprintf(worker->exit_status, sizeof(worker->exit_status), "%s", text);
}

void asr_worker_record_chunk(struct asr_worker *worker, const float *samples, uint32_t count, uint64_t abs_index,
			     uint64_t start_ns)
{
	// The level is worked out before the lock is taken, which keeps the locked part short.
	float sum = 0.0f;
	for (uint32_t i = 0; i < count; i++)
		sum += samples[i] * samples[i];
	const float rms = count ? sqrtf(sum / (float)count) : 0.0f;

	mutex_guard lock(&worker->queue_mutex);
	// A position before the end of the last chunk means the count has started over. Old entries
	// would then give wrong times for the new positions.
	if (worker->last_chunk_end != ASR_NO_INDEX && abs_index < worker->last_chunk_end) {
		worker->ring_head = 0;
		worker->ring_count = 0;
	}
	worker->last_chunk_end = abs_index + count;
	// A full ring gives up its oldest entry. With ring_head 5 it moves to 6 and the count to 8191,
	// so the new entry goes to (6 + 8191) % 8192 = 5, the slot just freed.
	if (worker->ring_count == ASR_CHUNK_RING_SIZE) {
		worker->ring_head = (worker->ring_head + 1) % ASR_CHUNK_RING_SIZE;
		worker->ring_count = ASR_CHUNK_RING_SIZE - 1;
	}
	worker->chunk_stats[(worker->ring_head + worker->ring_count) % ASR_CHUNK_RING_SIZE] = {abs_index, start_ns,
												   count, rms};
	worker->ring_count++;
}

void asr_worker_push_chunk(struct asr_worker *worker, const float *samples, uint32_t count, uint64_t abs_index,
			   uint64_t start_ns)
{
	if (!asr_worker_takes_chunks(worker) || count == 0 || !samples)
		return;

	// The chunk's place in the ring comes first, so the worker can always time what it takes.
	asr_worker_record_chunk(worker, samples, count, abs_index, start_ns);

	asr_chunk *chunk = (asr_chunk *)bzalloc(sizeof(asr_chunk));
	// The samples are copied, so the caller may reuse its buffer as soon as this returns.
	chunk->samples = (float *)bmemdup(samples, (size_t)count * sizeof(float));
	chunk->count = count;
	chunk->abs_index = abs_index;
	chunk->start_ns = start_ns;

	asr_chunk *dropped = nullptr;
	asr_chunk *dropped_tail = nullptr;
	{
		mutex_guard lock(&worker->queue_mutex);
		if (worker->queue_tail)
			worker->queue_tail->next = chunk;
		else
			worker->queue_head = chunk;
		worker->queue_tail = chunk;
		worker->queued_samples += count;
		// The limit is 10 s of audio, and the oldest chunks go first. With 159000 queued, 1600
		// more make 160600, so the oldest chunk is dropped. A single chunk above the limit drops
		// itself too and leaves the queue empty.
		while (worker->queued_samples > ASR_QUEUE_MAX_SAMPLES) {
			asr_chunk *oldest = worker->queue_head;
			worker->queue_head = oldest->next;
			if (!worker->queue_head)
				worker->queue_tail = nullptr;
			worker->queued_samples -= oldest->count;
			worker->dropped_chunks++;
			// Freed after the lock, so the filter's thread holds it only briefly.
			oldest->next = nullptr;
			if (dropped_tail)
				dropped_tail->next = oldest;
			else
				dropped = oldest;
			dropped_tail = oldest;
		}
	}
	free_chunks(dropped);
	os_event_signal(worker->wake);
}
