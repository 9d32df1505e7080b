// Remuxing a recording into another container with libavformat, stream copy only.

#include "media/media-remux.h"

#include <windows.h>

#include <string.h>

#include <string>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/os-file.h"
#include "foundation/os-text.h"

// Copies the packets of a recording into another container without re-encoding. A job is created,
// processed and destroyed in that order: creation opens the input, mirrors its streams in an
// output context and opens the output file, and processing writes header, packets and trailer. The
// job struct carries both contexts between these calls, plus the input size from which progress is
// computed. Creation refuses to run when both names lead to one file, because opening the output
// would truncate the input.
struct media_remux_job {
	int64_t in_size;
	AVFormatContext *ifmt_ctx;
	AVFormatContext *ofmt_ctx;
};

namespace {

/* Progress is reported every this many packets. */
constexpr int progress_every_packets = 12;

// Returns the caller's buffer, so the call can stand directly among the log arguments.
const char *error_text(int error, char *buffer, size_t size)
{
	av_strerror(error, buffer, size);
	return buffer;
}

/* The full path, through the file system's own resolution ("a\..\b", "./b", 8.3 names). */
std::wstring full_path(const char *utf8)
{
	wchar_t *wide = nullptr;
	os_utf8_to_wcs_ptr(utf8, 0, &wide);
	std::wstring result;
	if (wide) {
		// With no buffer, the call returns the size including the terminator; with one, it returns
		// the length without it. For "C:\a.mkv" needed is 9 and written is 8, so the string is cut
		// to 8 characters. A written value not below needed means the path did not fit, and the
		// result becomes empty.
		const DWORD needed = GetFullPathNameW(wide, 0, nullptr, nullptr);
		if (needed) {
			result.resize(needed);
			const DWORD written = GetFullPathNameW(wide, needed, &result[0], nullptr);
			result.resize(written < needed ? written : 0);
		}
		if (!result.empty()) {
			/* expands short names when the file exists */
			const DWORD long_needed = GetLongPathNameW(result.c_str(), nullptr, 0);
			// This fails for a file that does not exist yet, as an output often does not; the
			// unexpanded full path is then kept.
			if (long_needed) {
				std::wstring long_path(long_needed, L'\0');
				const DWORD long_written = GetLongPathNameW(result.c_str(), &long_path[0], long_needed);
				if (long_written && long_written < long_needed) {
					long_path.resize(long_written);
					result = long_path;
				}
			}
		}
	}
	bfree(wide);
	return result;
}

bool file_identity(const std::wstring &path, BY_HANDLE_FILE_INFORMATION *info)
{
	// Asks for attributes only and shares everything, so a file that another program has open can
	// still be identified. The backup flag lets directories be opened too.
	HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
				  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
				  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
	if (file == INVALID_HANDLE_VALUE)
		return false;
	const bool ok = GetFileInformationByHandle(file, info) != 0;
	CloseHandle(file);
	return ok;
}

/* Whether both names lead to one file: the same text, the same resolved path (file names
 * are case-insensitive here), or, when the output exists, the same file on disk (hard
 * links, other spellings). Writing the output would otherwise truncate the input. */
bool same_file(const char *in_filename, const char *out_filename)
{
	// The tests run from cheapest to dearest: plain text, resolved path, then opening both files.
	if (strcmp(in_filename, out_filename) == 0)
		return true;

	const std::wstring in_path = full_path(in_filename);
	const std::wstring out_path = full_path(out_filename);
	if (!in_path.empty() && !out_path.empty() &&
	    CompareStringOrdinal(in_path.c_str(), -1, out_path.c_str(), -1, TRUE) == CSTR_EQUAL)
		return true;

	BY_HANDLE_FILE_INFORMATION in_info, out_info;
	// The output is tried first: if it does not exist there is nothing to compare and the input
	// need not be opened. Volume serial number and file index together identify a file, so all
	// three numbers must match.
	if (!out_path.empty() && file_identity(out_path, &out_info) && file_identity(in_path, &in_info))
		return in_info.dwVolumeSerialNumber == out_info.dwVolumeSerialNumber &&
		       in_info.nFileIndexHigh == out_info.nFileIndexHigh &&
		       in_info.nFileIndexLow == out_info.nFileIndexLow;
	return false;
}

bool init_output(media_remux_job_t *job, const char *out_filename)
{
	// The container is guessed from the output name's extension; the context stays null if none
	// fits.
	avformat_alloc_output_context2(&job->ofmt_ctx, nullptr, nullptr, out_filename);
	if (!job->ofmt_ctx) {
		blog(LOG_ERROR, "media_remux: Could not create output context");
		return false;
	}

	for (unsigned i = 0; i < job->ifmt_ctx->nb_streams; i++) {
		AVStream *in_stream = job->ifmt_ctx->streams[i];
		AVStream *out_stream = avformat_new_stream(job->ofmt_ctx, nullptr);
		if (!out_stream) {
			blog(LOG_ERROR, "media_remux: Failed to allocate output stream");
			return false;
		}
		if (avcodec_parameters_copy(out_stream->codecpar, in_stream->codecpar) < 0) {
			blog(LOG_ERROR, "media_remux: Failed to copy parameters");
			return false;
		}
		av_dict_copy(&out_stream->metadata, in_stream->metadata, 0);

		unsigned int hvc1 = 0;
		const bool hvc1_known =
			in_stream->codecpar->codec_id == AV_CODEC_ID_HEVC && job->ofmt_ctx->oformat->codec_tag &&
			av_codec_get_id(job->ofmt_ctx->oformat->codec_tag, MKTAG('h', 'v', 'c', '1')) == AV_CODEC_ID_HEVC;
		if (hvc1_known)
			hvc1 = MKTAG('h', 'v', 'c', '1');
		// The input's tag may mean nothing in the new container, so it is replaced: 0 lets the
		// muxer pick its own. HEVC gets hvc1 when the container's tag table maps that tag to HEVC.
		out_stream->codecpar->codec_tag = hvc1;

		if (in_stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
			const int channels = in_stream->codecpar->ch_layout.nb_channels;
			// The copied layout is released before a new one is written, and the new one depends
			// on the channel count alone. With 2 channels it becomes FFmpeg's default, stereo; 5
			// is the exception below.
			av_channel_layout_uninit(&out_stream->codecpar->ch_layout);
			if (channels == 5) {
				/* FFmpeg's default for five channels is 5.0; recordings with five carry 4.1 */
				const AVChannelLayout four_one = AV_CHANNEL_LAYOUT_4POINT1;
				av_channel_layout_copy(&out_stream->codecpar->ch_layout, &four_one);
			} else {
				av_channel_layout_default(&out_stream->codecpar->ch_layout, channels);
			}
		}
	}

	// Opened last, so a failure while setting up the streams leaves an existing output file
	// untouched. Formats flagged AVFMT_NOFILE do not use pb.
	if (!(job->ofmt_ctx->oformat->flags & AVFMT_NOFILE) &&
	    avio_open(&job->ofmt_ctx->pb, out_filename, AVIO_FLAG_WRITE) < 0) {
		blog(LOG_ERROR, "media_remux: Failed to open output file '%s'", out_filename);
		return false;
	}
	return true;
}

} // namespace

extern "C" {

bool media_remux_job_create(media_remux_job_t **job, const char *in_filename, const char *out_filename)
{
	if (!job)
		return false;
	*job = nullptr;
	// The caller's pointer is already null here, so each failure below leaves it null.
	if (!in_filename || !out_filename || !os_file_exists(in_filename) || same_file(in_filename, out_filename))
		return false;

	media_remux_job_t *created = (media_remux_job_t *)bzalloc(sizeof(media_remux_job_t));
	created->in_size = os_get_file_size(in_filename);

	bool ok = false;
	if (avformat_open_input(&created->ifmt_ctx, in_filename, nullptr, nullptr) < 0)
		blog(LOG_ERROR, "media_remux: Could not open input file '%s'", in_filename);
	else if (avformat_find_stream_info(created->ifmt_ctx, nullptr) < 0)
		blog(LOG_ERROR, "media_remux: Failed to retrieve input stream information");
	else
		ok = init_output(created, out_filename);

	if (!ok) {
		// The job may be half built at this point; destroy copes with contexts that were never
		// created.
		media_remux_job_destroy(created);
		return false;
	}
	*job = created;
	return true;
}

bool media_remux_job_process(media_remux_job_t *job, media_remux_progress_callback callback, void *data)
{
	if (!job)
		return false;

	char text[64];
	// Has to come before any packet. It may also change the output streams' time bases, which is
	// why the loop reads them afterwards.
	int ret = avformat_write_header(job->ofmt_ctx, nullptr);
	if (ret < 0) {
		blog(LOG_ERROR, "media_remux: Error opening output file: %s", error_text(ret, text, sizeof(text)));
		return false;
	}

	if (callback)
		callback(data, 0.0f);

	AVPacket *packet = av_packet_alloc();
	int64_t packets_read = 0;
	for (;;) {
		ret = av_read_frame(job->ifmt_ctx, packet);
		if (ret < 0) {
			if (ret != AVERROR_EOF)
				blog(LOG_ERROR, "media_remux: Error reading packet: %s",
				     error_text(ret, text, sizeof(text)));
			break;
		}

		// Counting happens only when there is a callback, so the first report comes at packet 12
		// and the next at 24. With the packet at byte 50 of a 200-byte input, percent is 25; an
		// unknown or zero size reports 0.
		if (callback && ++packets_read % progress_every_packets == 0) {
			const float percent = job->in_size > 0 ? (float)packet->pos / (float)job->in_size * 100.0f : 0.0f;
			if (!callback(data, percent)) {
				av_packet_unref(packet);
				// A stop asked for by the callback is not an error: the trailer is still written,
				// and success then depends on that alone.
				ret = 0;
				break;
			}
		}

		AVStream *in_stream = job->ifmt_ctx->streams[packet->stream_index];
		// init_output added one output stream per input stream in the same order, so one index
		// serves both.
		AVStream *out_stream = job->ofmt_ctx->streams[packet->stream_index];
		const enum AVRounding rounding = (enum AVRounding)(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);
		// Timestamps move from the input's time base to the output's: 40 in units of 1/1000
		// becomes 3600 in units of 1/90000. AV_ROUND_PASS_MINMAX lets the marker for a missing
		// timestamp through unchanged instead of scaling it.
		packet->pts = av_rescale_q_rnd(packet->pts, in_stream->time_base, out_stream->time_base, rounding);
		packet->dts = av_rescale_q_rnd(packet->dts, in_stream->time_base, out_stream->time_base, rounding);
		packet->duration = av_rescale_q(packet->duration, in_stream->time_base, out_stream->time_base);
		// The byte position belonged to the input file, so it is reset to unknown.
		packet->pos = -1;

		ret = av_interleaved_write_frame(job->ofmt_ctx, packet);
		av_packet_unref(packet);
		if (ret < 0) {
			blog(LOG_ERROR, "media_remux: Error muxing packet: %s", error_text(ret, text, sizeof(text)));
			// A packet rejected as invalid is dropped and copying goes on; other write errors end
			// the loop with ret negative.
			if (ret == AVERROR_INVALIDDATA || ret == AVERROR(EINVAL))
				continue;
			break;
		}
	}
	av_packet_free(&packet);

	// Decided before ret is reused for the trailer. Reaching the end of the input is the normal
	// way out.
	bool success = ret >= 0 || ret == AVERROR_EOF;
	ret = av_write_trailer(job->ofmt_ctx);
	if (ret < 0) {
		blog(LOG_ERROR, "media_remux: av_write_trailer: %s", error_text(ret, text, sizeof(text)));
		success = false;
	}

	// Sent after a stop or an error as well, so the return value and not this report tells the
	// outcome.
	if (callback)
		callback(data, 100.0f);
	return success;
}

void media_remux_job_destroy(media_remux_job_t *job)
{
	if (!job)
		return;
	avformat_close_input(&job->ifmt_ctx);
	// The file is closed before the context that holds pb is freed. Formats without a file of
	// their own are skipped, as in init_output.
	if (job->ofmt_ctx && !(job->ofmt_ctx->oformat->flags & AVFMT_NOFILE))
		avio_closep(&job->ofmt_ctx->pb);
	avformat_free_context(job->ofmt_ctx);
	bfree(job);
}

} // extern "C"
