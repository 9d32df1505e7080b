// Still-image decoding into one block of texture-ready pixels: FFmpeg for the usual
// formats, WIC for JPEG XR (HDR) files.

#include "graphics/image-file.h"

#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include <windows.h>
#include <wincodec.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/os-text.h"
#include "foundation/com-ptr.h"

namespace {

// --- alpha modes ------------------------------------------------------------------------

float srgb_to_linear(float c)
{
	// Works on values in 0..1. The linear segment near zero and the power segment meet at 0.04045,
	// which maps to about 0.0031308, the threshold linear_to_srgb tests on the way back.
	return c <= 0.04045f ? c / 12.92f : powf((c + 0.055f) / 1.055f, 2.4f);
}

float linear_to_srgb(float c)
{
	return c <= 0.0031308f ? c * 12.92f : 1.055f * powf(c, 1.0f / 2.4f) - 0.055f;
}

uint8_t float_to_byte(float value)
{
	// Adding 0.5 before the truncating cast rounds to the nearest byte, and the clamp keeps
	// results outside 0..1 from wrapping. For example, 0.5 gives 128.0 and so 128, while 1.2 gives
	// 306.5 and so 255.
	const float scaled = value * 255.0f + 0.5f;
	return scaled <= 0.0f ? 0 : scaled >= 255.0f ? 255 : (uint8_t)scaled;
}

float premultiplied_channel(float c, float alpha, enum gs_alpha_mode mode)
{
	// In sRGB mode the multiplication happens in linear light and the product is encoded again,
	// which gives a brighter result than scaling the encoded value. Colour 200 with alpha 128
	// becomes 147 here, but 100 with the plain product below.
	if (mode == GS_ALPHA_PREMULTIPLY_SRGB)
		return linear_to_srgb(srgb_to_linear(c) * alpha);
	return c * alpha;
}

// Every (alpha, colour) pair of both premultiplying modes, computed once: the same float
// arithmetic as per pixel, without the per-pixel powers.
struct premultiply_tables {
	// Indexed by alpha first, so a pixel selects one row and looks up its three colour bytes in
	// it. The alpha 0 row is all zeros and the alpha 255 row leaves colours unchanged.
	uint8_t plain[256][256];
	uint8_t srgb[256][256];

	premultiply_tables()
	{
		for (int a = 0; a < 256; a++) {
			for (int c = 0; c < 256; c++) {
				const float alpha = (float)a / 255.0f, colour = (float)c / 255.0f;
				plain[a][c] = float_to_byte(premultiplied_channel(colour, alpha, GS_ALPHA_PREMULTIPLY));
				srgb[a][c] = float_to_byte(premultiplied_channel(colour, alpha, GS_ALPHA_PREMULTIPLY_SRGB));
			}
		}
	}
};

const premultiply_tables &tables()
{
	// Built on the first call and kept until the program ends. C++ makes the initialisation of a
	// local static thread-safe, so concurrent first decodes share one finished instance.
	static const premultiply_tables instance;
	return instance;
}

// --- FFmpeg path ------------------------------------------------------------------------

std::string av_error_text(int error)
{
	char text[64];
	av_strerror(error, text, sizeof(text));
	return text;
}

// Owns the FFmpeg objects of one decode, so any early return releases whatever had been created by
// then. The path is only borrowed and must outlive the struct. pixel_format starts as the stream's
// announced format, is replaced by the decoded frame's, and finally names the layout of the bytes
// in the result block.
struct ffmpeg_decoder {
	const char *path = nullptr;
	AVFormatContext *format_context = nullptr;
	AVCodecContext *codec_context = nullptr;
	AVFrame *frame = nullptr;
	AVPacket *packet = nullptr;
	int width = 0;
	int height = 0;
	enum AVPixelFormat pixel_format = AV_PIX_FMT_NONE;

	~ffmpeg_decoder()
	{
		// These FFmpeg functions take the address of a pointer, accept a null one and reset it, so
		// a decoder that was only partly set up needs no special handling.
		av_frame_free(&frame);
		av_packet_free(&packet);
		avcodec_free_context(&codec_context);
		avformat_close_input(&format_context);
	}
};

// Fills the decoder up to an opened codec context. On failure it logs the reason and returns
// false, leaving cleanup to the destructor.
bool open_decoder(ffmpeg_decoder &d)
{
	// On failure FFmpeg frees the context and sets the pointer to null, so the destructor has
	// nothing left to close.
	int ret = avformat_open_input(&d.format_context, d.path, nullptr, nullptr);
	if (ret < 0) {
		blog(LOG_WARNING, "Failed to open file '%s': %s", d.path, av_error_text(ret).c_str());
		return false;
	}
	ret = avformat_find_stream_info(d.format_context, nullptr);
	if (ret < 0) {
		blog(LOG_WARNING, "Could not find stream info for file '%s': %s", d.path, av_error_text(ret).c_str());
		return false;
	}
	ret = av_find_best_stream(d.format_context, AVMEDIA_TYPE_VIDEO, -1, 1, nullptr, 0);
	if (ret < 0) {
		blog(LOG_WARNING, "Couldn't find video stream in file '%s': %s", d.path, av_error_text(ret).c_str());
		return false;
	}
	const AVCodecParameters *params = d.format_context->streams[ret]->codecpar;
	const AVCodec *codec = avcodec_find_decoder(params->codec_id);
	if (!codec) {
		blog(LOG_WARNING, "Failed to find decoder for file '%s'", d.path);
		return false;
	}
	d.codec_context = avcodec_alloc_context3(codec);
	if (!d.codec_context) {
		blog(LOG_WARNING, "Failed to open video codec for file '%s': %s", d.path,
		     av_error_text(AVERROR(ENOMEM)).c_str());
		return false;
	}
	// The stream's parameters must be in the codec context before avcodec_open2, because decoders
	// read their size, format and extra data while opening. Both steps share one error report.
	ret = avcodec_parameters_to_context(d.codec_context, params);
	if (ret >= 0)
		ret = avcodec_open2(d.codec_context, codec, nullptr);
	if (ret < 0) {
		blog(LOG_WARNING, "Failed to open video codec for file '%s': %s", d.path, av_error_text(ret).c_str());
		return false;
	}
	// These dimensions later size the result block, so ffmpeg_image_decode compares them with the
	// decoded frame before it copies anything.
	d.width = params->width;
	d.height = params->height;
	d.pixel_format = (enum AVPixelFormat)params->format;
	return true;
}

// One packet, then at most one flush: a decoder that still has no frame has failed.
bool decode_first_frame(ffmpeg_decoder &d)
{
	d.frame = av_frame_alloc();
	d.packet = av_packet_alloc();
	if (!d.frame || !d.packet) {
		blog(LOG_WARNING, "Failed to create frame data for '%s'", d.path);
		return false;
	}
	int ret = av_read_frame(d.format_context, d.packet);
	if (ret < 0) {
		blog(LOG_WARNING, "Failed to read image frame from '%s': %s", d.path, av_error_text(ret).c_str());
		return false;
	}
	ret = avcodec_send_packet(d.codec_context, d.packet);
	// The decoder keeps its own reference to the data it accepted, so the packet can be released
	// at once, whether or not sending succeeded.
	av_packet_unref(d.packet);
	if (ret >= 0)
		ret = avcodec_receive_frame(d.codec_context, d.frame);
	if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) {
		// A null packet puts the decoder into draining mode, which makes it hand out a frame it
		// was holding back while waiting for more input.
		ret = avcodec_send_packet(d.codec_context, nullptr);
		if (ret >= 0)
			ret = avcodec_receive_frame(d.codec_context, d.frame);
	}
	if (ret < 0) {
		blog(LOG_WARNING, "Failed to decode frame for '%s': %s", d.path, av_error_text(ret).c_str());
		return false;
	}
	// The frame's own format decides how its planes are read. It can differ from what the stream
	// announced, so the earlier value must not be used for conversion.
	d.pixel_format = (enum AVPixelFormat)d.frame->format;
	return true;
}

// Returns the orientation tag as 0..8, where 0 and 1 both mean no change. A missing tag or text
// without a leading number also yields 0.
int frame_orientation(const AVFrame *frame)
{
	const AVDictionaryEntry *entry = av_dict_get(frame->metadata, "Orientation", nullptr, AV_DICT_MATCH_CASE);
	if (!entry || !entry->value)
		return 0;
	const long value = strtol(entry->value, nullptr, 10);
	return value >= 0 && value <= 8 ? (int)value : 0; // values EXIF does not define leave the image as it is
}

// Copies rows of row_bytes each from a frame plane (line size may differ, or be negative).
void copy_rows(uint8_t *dst, const uint8_t *src, int linesize, size_t row_bytes, int height)
{
	// Rows without padding are contiguous in the frame, so the whole image goes in one copy. A
	// negative line size must not come here, since its rows lie in reverse order in memory.
	if (linesize > 0 && (size_t)linesize == row_bytes) {
		memcpy(dst, src, row_bytes * (size_t)height);
		return;
	}
	// The copy length is the smaller of the row size and the absolute line size, so no row is read
	// past its end. The cast to ptrdiff_t comes before the negation, so even the most negative int
	// can be negated.
	const size_t line = (size_t)(linesize < 0 ? -(ptrdiff_t)linesize : linesize);
	const size_t n = row_bytes < line ? row_bytes : line;
	// With a negative line size, src points at the top row and each following row lies at a lower
	// address. The signed offset therefore walks backwards while the output is written top to
	// bottom.
	for (int y = 0; y < height; y++)
		memcpy(dst + row_bytes * (size_t)y, src + (ptrdiff_t)linesize * y, n);
}

// Reduces 16-bit big-endian channels to bytes in RGBA order. Premultiplying happens in float
// before the reduction, so colour is rounded to 8 bits once instead of twice.
void convert_rgba64be(uint8_t *dst, const AVFrame *frame, int width, int height, enum gs_alpha_mode mode)
{
	const size_t line = (size_t)(frame->linesize[0] < 0 ? -(ptrdiff_t)frame->linesize[0] : frame->linesize[0]);
	// A pixel takes 8 source bytes, so the count is limited to what the line really holds. A line
	// of 800 bytes allows at most 100 pixels, whatever the width says.
	const int pixels = (int)((size_t)width * 8 < line ? width : line / 8);
	for (int y = 0; y < height; y++) {
		const uint8_t *src = frame->data[0] + (ptrdiff_t)frame->linesize[0] * y;
		uint8_t *out = dst + (size_t)width * 4 * y;
		for (int x = 0; x < pixels; x++, src += 8, out += 4) {
			float c[4];
			for (int i = 0; i < 4; i++)
				c[i] = (float)((src[i * 2] << 8) | src[i * 2 + 1]) / 65535.0f;
			// Alpha in c[3] is read but not modified, so all three colour channels are scaled by
			// the same full-precision value.
			if (mode != GS_ALPHA_STRAIGHT)
				for (int i = 0; i < 3; i++)
					c[i] = premultiplied_channel(c[i], c[3], mode);
			for (int i = 0; i < 4; i++)
				out[i] = float_to_byte(c[i]);
		}
	}
}

// The scaler's converters store whole vector widths (up to 32 pixels) per row, past the
// row's last pixel: it writes into a scratch image whose rows are padded to 32 pixels and
// which has one row to spare, never into the result block, which holds exactly the pixels.
bool convert_with_scaler(ffmpeg_decoder &d, uint8_t *dst)
{
	// Source and destination sizes are equal, so only the pixel format changes.
	SwsContext *scaler = sws_getContext(d.width, d.height, d.pixel_format, d.width, d.height, AV_PIX_FMT_BGRA,
					    SWS_POINT, nullptr, nullptr, nullptr);
	if (!scaler) {
		blog(LOG_WARNING, "Failed to create scale context for '%s'", d.path);
		return false;
	}
	// Decoders refuse sizes whose pixel count nears INT_MAX / 8, so the padding cannot overflow.
	const int padded_width = (d.width + 31) & ~31;
	uint8_t *pointers[4] = {};
	int linesizes[4] = {};
	int ret = av_image_alloc(pointers, linesizes, padded_width, d.height + 1, AV_PIX_FMT_BGRA, 32);
	if (ret < 0) {
		blog(LOG_WARNING, "av_image_alloc failed for '%s': %s", d.path, av_error_text(ret).c_str());
		sws_freeContext(scaler);
		return false;
	}
	ret = sws_scale(scaler, d.frame->data, d.frame->linesize, 0, d.height, pointers, linesizes);
	// The scaler is no longer needed whether or not sws_scale succeeded. The scratch image must
	// live on until copy_rows has taken the unpadded rows out of it.
	sws_freeContext(scaler);
	if (ret < 0)
		blog(LOG_WARNING, "sws_scale failed for '%s': %s", d.path, av_error_text(ret).c_str());
	else
		copy_rows(dst, pointers[0], linesizes[0], (size_t)d.width * 4, d.height);
	av_freep(&pointers[0]);
	if (ret < 0)
		return false;
	// The block now holds BGRA, and format_of relies on this field to report that to the caller.
	d.pixel_format = AV_PIX_FMT_BGRA;
	return true;
}

enum gs_color_format format_of(enum AVPixelFormat format)
{
	// By the time this is called, formats that went through the scaler or the 16-bit conversion
	// have been renamed to BGRA or RGBA. The remaining case is BGR0, whose fourth byte carries no
	// alpha.
	switch (format) {
	case AV_PIX_FMT_RGBA:
		return GS_FMT_RGBA;
	case AV_PIX_FMT_BGRA:
		return GS_FMT_BGRA;
	case AV_PIX_FMT_BGR0:
	default:
		return GS_FMT_BGRX;
	}
}

// Writes pixel (x, y) of a w × h image to its place under an EXIF orientation.
uint8_t *reorient(uint8_t *src, uint32_t w, uint32_t h, int orientation)
{
	// Orientations 5 to 8 swap the axes, so an output row is h pixels long. The function expects 2
	// to 8 only, because the switch treats any value it does not list as 8.
	const bool transposed = orientation >= 5;
	const size_t dst_w = transposed ? h : w;
	uint32_t *in = (uint32_t *)src;
	uint32_t *out = (uint32_t *)bmalloc((size_t)w * h * 4);
	// Working in 16 × 16 tiles keeps source and destination accesses close together. When the axes
	// are swapped, a plain row-by-row loop would jump a whole output row with each pixel.
	constexpr uint32_t tile = 16;
	for (uint32_t ty = 0; ty < h; ty += tile) {
		for (uint32_t tx = 0; tx < w; tx += tile) {
			const uint32_t y_end = ty + tile < h ? ty + tile : h;
			const uint32_t x_end = tx + tile < w ? tx + tile : w;
			for (uint32_t y = ty; y < y_end; y++) {
				for (uint32_t x = tx; x < x_end; x++) {
					uint32_t dx, dy;
					switch (orientation) {
					case 2: dx = w - 1 - x; dy = y; break;
					case 3: dx = w - 1 - x; dy = h - 1 - y; break;
					case 4: dx = x; dy = h - 1 - y; break;
					case 5: dx = y; dy = x; break;
					// Example with w = 4, h = 3: the output is 3 wide and 4 high. Source (0, 0)
					// goes to (2, 0), index 2, and source (3, 0) goes to (2, 3), index 11, so the
					// top row becomes the right-hand column.
					case 6: dx = h - 1 - y; dy = x; break;
					case 7: dx = h - 1 - y; dy = w - 1 - x; break;
					default: dx = y; dy = w - 1 - x; break; // 8
					}
					out[(size_t)dy * dst_w + dx] = in[(size_t)y * w + x];
				}
			}
		}
	}
	// The function takes over src and returns a new block in its place, so the caller must replace
	// its pointer and later free the result with bfree.
	bfree(src);
	return (uint8_t *)out;
}

// Returns a tightly packed block of 4 bytes per pixel that the caller owns, or null after logging.
// The format and size outputs are written only on success, so a failed attempt leaves them
// untouched for the WIC fallback.
uint8_t *ffmpeg_image_decode(const char *path, enum gs_alpha_mode alpha_mode, enum gs_color_format *format,
			     uint32_t *cx, uint32_t *cy)
{
	ffmpeg_decoder d;
	d.path = path;
	if (!open_decoder(d) || !decode_first_frame(d))
		return nullptr;

	// The block is sized from the stream; a frame of another size would be read past.
	if (d.width <= 0 || d.height <= 0) {
		blog(LOG_WARNING, "Image '%s' has no pixels (%dx%d)", path, d.width, d.height);
		return nullptr;
	}
	if (d.frame->width != d.width || d.frame->height != d.height) {
		blog(LOG_WARNING, "Decoded frame of '%s' is %dx%d, not %dx%d", path, d.frame->width, d.frame->height,
		     d.width, d.height);
		return nullptr;
	}

	const int orientation = frame_orientation(d.frame);
	const size_t row_bytes = (size_t)d.width * 4;
	const size_t pixel_count = (size_t)d.width * (size_t)d.height;
	uint8_t *pixels = (uint8_t *)bmalloc(row_bytes * (size_t)d.height);

	switch (d.pixel_format) {
	case AV_PIX_FMT_BGR0:
		// No alpha mode is applied here, because the fourth byte is padding. Using it as alpha
		// would darken the picture or turn it black.
		copy_rows(pixels, d.frame->data[0], d.frame->linesize[0], row_bytes, d.height);
		break;
	case AV_PIX_FMT_RGBA:
	case AV_PIX_FMT_BGRA:
		copy_rows(pixels, d.frame->data[0], d.frame->linesize[0], row_bytes, d.height);
		gs_image_apply_alpha_mode(pixels, pixel_count, alpha_mode);
		break;
	case AV_PIX_FMT_RGBA64BE:
		convert_rgba64be(pixels, d.frame, d.width, d.height, alpha_mode);
		// The conversion has written 8-bit RGBA, so the field must change before format_of sees
		// it. Otherwise the default branch there would report BGRX.
		d.pixel_format = AV_PIX_FMT_RGBA;
		break;
	default:
		if (!convert_with_scaler(d, pixels)) {
			bfree(pixels);
			return nullptr;
		}
		gs_image_apply_alpha_mode(pixels, pixel_count, alpha_mode);
		break;
	}

	uint32_t w = (uint32_t)d.width, h = (uint32_t)d.height;
	// This runs after the alpha step, when each format is down to 4 bytes per pixel, which is the
	// unit reorient moves. Width and height are exchanged only for the orientations that swap
	// axes.
	if (orientation >= 2) {
		pixels = reorient(pixels, w, h, orientation);
		if (orientation >= 5) {
			const uint32_t t = w;
			w = h;
			h = t;
		}
	}
	*format = format_of(d.pixel_format);
	*cx = w;
	*cy = h;
	return pixels;
}

// --- WIC path (JPEG XR) -----------------------------------------------------------------

bool ends_with_jxr(const char *path)
{
	const size_t length = strlen(path);
	// The comparison ignores case, and the length test keeps the subtraction inside the string. A
	// name consisting of just the extension is not accepted.
	return length > 4 && _stricmp(path + length - 4, ".jxr") == 0;
}

// Lets unique_ptr hold engine allocations, so the many early returns below free them with the
// allocator they came from.
struct bfree_deleter {
	void operator()(void *block) const { bfree(block); }
};

// Produces four half floats per pixel in scRGB, whichever of the two accepted source formats the
// file has. It takes no alpha mode, so the caller's choice has no effect on this path.
uint8_t *wic_image_decode(const char *path, enum gs_color_format *format, uint32_t *cx, uint32_t *cy,
			  enum gs_color_space *space)
{
	if (!ends_with_jxr(path)) {
		blog(LOG_WARNING, "WIC: Only handle JXR for WIC images for now");
		return nullptr;
	}
	wchar_t *wide = nullptr;
	if (!os_utf8_to_wcs_ptr(path, 0, &wide)) {
		bfree(wide);
		blog(LOG_WARNING, "WIC: Failed to widen file name: %s", path);
		return nullptr;
	}
	std::unique_ptr<wchar_t, bfree_deleter> wide_path(wide);

	com_ptr<IWICImagingFactory> factory;
	// COM is not initialised here, so the calling thread is expected to have done that already.
	if (FAILED(CoCreateInstance(CLSID_WICImagingFactory2, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
				    (void **)factory.put()))) {
		blog(LOG_WARNING, "WIC: Failed to create IWICImagingFactory");
		return nullptr;
	}
	com_ptr<IWICBitmapDecoder> decoder;
	if (FAILED(factory->CreateDecoderFromFilename(wide_path.get(), nullptr, GENERIC_READ,
						     WICDecodeMetadataCacheOnDemand, decoder.put()))) {
		blog(LOG_WARNING, "WIC: Failed to create IWICBitmapDecoder from file: %s", path);
		return nullptr;
	}
	com_ptr<IWICBitmapFrameDecode> frame;
	if (FAILED(decoder->GetFrame(0, frame.put()))) {
		blog(LOG_WARNING, "WIC: Failed to create IWICBitmapFrameDecode from file: %s", path);
		return nullptr;
	}
	WICPixelFormatGUID pixel_format;
	if (FAILED(frame->GetPixelFormat(&pixel_format))) {
		blog(LOG_WARNING, "WIC: Failed to GetPixelFormat for file: %s", path);
		return nullptr;
	}
	// Half-float pixels already have the output layout and can be copied straight into the result.
	// The packed 10-bit format needs a conversion pass, and anything else is refused.
	const bool half = IsEqualGUID(pixel_format, GUID_WICPixelFormat64bppRGBAHalf);
	if (!half && !IsEqualGUID(pixel_format, GUID_WICPixelFormat32bppBGR101010)) {
		blog(LOG_WARNING, "WIC: Only handle GUID_WICPixelFormat32bppBGR101010 and "
				  "GUID_WICPixelFormat64bppRGBAHalf for now");
		return nullptr;
	}
	UINT width = 0, height = 0;
	if (FAILED(frame->GetSize(&width, &height))) {
		blog(LOG_WARNING, "WIC: Failed to GetSize of frame for file: %s", path);
		return nullptr;
	}
	// One CopyPixels call takes the whole frame, so its byte count must fit its 32-bit
	// size argument; an empty frame has nothing to allocate.
	const uint64_t size = (uint64_t)width * height * 8;
	// The limit also covers the row strides and the smaller intermediate buffer computed below.
	// For example, 32768 × 16384 pixels need exactly 4294967296 bytes, one more than fits, and are
	// refused.
	if (width == 0 || height == 0 || size > UINT32_MAX) {
		blog(LOG_WARNING, "WIC: Failed to allocate for file: %s", path);
		return nullptr;
	}
	std::unique_ptr<uint8_t, bfree_deleter> pixels((uint8_t *)bmalloc((size_t)size));
	if (half) {
		if (FAILED(frame->CopyPixels(nullptr, width * 8, (UINT)size, pixels.get()))) {
			blog(LOG_WARNING, "WIC: Failed to CopyPixels for file: %s", path);
			return nullptr;
		}
	} else {
		const size_t count = (size_t)width * height;
		// The packed source takes 4 bytes per pixel and the result 8, so the frame is read into a
		// separate buffer that is freed at the end of this block.
		std::unique_ptr<uint32_t, bfree_deleter> intermediate((uint32_t *)bmalloc(count * 4));
		if (FAILED(frame->CopyPixels(nullptr, width * 4, (UINT)(count * 4), (BYTE *)intermediate.get()))) {
			blog(LOG_WARNING, "WIC: Failed to CopyPixels intermediate for file: %s", path);
			return nullptr;
		}
		uint16_t *out = (uint16_t *)pixels.get();
		for (size_t i = 0; i < count; i++)
			gs_pq_bgr101010_to_rgba16f(intermediate.get()[i], out + i * 4);
	}
	*format = GS_FMT_RGBA16F;
	*cx = width;
	*cy = height;
	*space = GS_CSPACE_709_SCRGB;
	// Ownership passes to the caller only here; until this point each failure frees the block
	// through the smart pointer.
	return pixels.release();
}

// SMPTE ST 2084 decoding curve: code value to linear light, 1.0 = 10000 nits.
float pq_to_linear(float c)
{
	// Expects c in 0..1. There the divisor below stays at or above 0.1640625, so it cannot reach
	// zero. At c = 1 the numerator has that same value and the result is 1.0; at c = 0 the clamped
	// numerator gives 0.
	const float e = powf(c, 1.0f / 78.84375f);
	const float numerator = e - 0.8359375f > 0.0f ? e - 0.8359375f : 0.0f;
	return powf(numerator / (18.8515625f - 18.6875f * e), 1.0f / 0.1593017578125f);
}

} // namespace

void gs_image_apply_alpha_mode(uint8_t *pixels, size_t count, enum gs_alpha_mode alpha_mode)
{
	// Straight alpha, or an unknown mode, leaves the pixels as they are and does not build the
	// tables.
	if (alpha_mode != GS_ALPHA_PREMULTIPLY && alpha_mode != GS_ALPHA_PREMULTIPLY_SRGB)
		return;
	const premultiply_tables &t = tables();
	const auto &table = alpha_mode == GS_ALPHA_PREMULTIPLY ? t.plain : t.srgb;
	for (size_t i = 0; i < count; i++, pixels += 4) {
		// Alpha must be the fourth byte. The three colour bytes share one row, so their order does
		// not matter and RGBA and BGRA are handled alike.
		const uint8_t *row = table[pixels[3]];
		pixels[0] = row[pixels[0]];
		pixels[1] = row[pixels[1]];
		pixels[2] = row[pixels[2]];
	}
}

uint16_t gs_float_to_half(float value)
{
	uint32_t bits;
	memcpy(&bits, &value, 4);
	// Moves the sign from bit 31 to bit 15. The rest works on the magnitude, where comparing the
	// bit patterns as integers orders floats by size.
	const uint16_t sign = (uint16_t)((bits >> 16) & 0x8000);
	const uint32_t magnitude = bits & 0x7FFFFFFF;
	// A magnitude above the infinity pattern is a NaN. It becomes one fixed half NaN, without its
	// sign or payload.
	if (magnitude > 0x7F800000)
		return 0x7FFF;
	// Because larger values leave here as infinity, rounding in the next branch cannot carry into
	// the exponent reserved for infinity and NaN.
	if (magnitude > 0x477FE000) // above 65504, the largest half
		return sign | 0x7C00;
	if (magnitude >= 0x38800000) { // normal half
		const uint32_t mantissa = magnitude & 0x7FFFFF;
		// Changes the exponent bias from 127 to 15, a difference of 112, and keeps the top 10
		// mantissa bits. For 1.0 the exponent field 127 becomes 15, giving 0x3C00.
		uint32_t half = ((magnitude >> 23) - 112) << 10 | (mantissa >> 13);
		const uint32_t rest = mantissa & 0x1FFF;
		// Rounds to nearest, with ties going to the even value. A carry out of the mantissa
		// correctly raises the exponent: 0x3BFF plus one is 0x3C00, which is 1.0.
		if (rest > 0x1000 || (rest == 0x1000 && (half & 1)))
			half++;
		return sign | (uint16_t)half;
	}
	if (magnitude < 0x33000000) // below half the smallest subnormal
		return sign;
	// Subnormal half: the value in units of 2^-24, rounded to nearest even.
	const uint32_t exponent = magnitude >> 23;
	// Adds the leading one that normal floats leave implicit, since a subnormal half has to store
	// it explicitly.
	const uint32_t mantissa = (magnitude & 0x7FFFFF) | 0x800000;
	// The exponent is 102 to 112 here, so the shift is 14 to 24 and well defined. For 2^-24 the
	// exponent is 103 and the shift 23, which gives exactly 1. Rounding up from 0x3FF yields
	// 0x400, the smallest normal half.
	const uint32_t shift = 126 - exponent; // value = mantissa × 2^(exponent - 150); units 2^-24
	uint32_t half = mantissa >> shift;
	const uint32_t rest = mantissa & ((1u << shift) - 1);
	const uint32_t halfway = 1u << (shift - 1);
	if (rest > halfway || (rest == halfway && (half & 1)))
		half++;
	return sign | (uint16_t)half;
}

void gs_pq_bgr101010_to_rgba16f(uint32_t pixel, uint16_t rgba[4])
{
	// Red occupies bits 20 to 29, green 10 to 19 and blue 0 to 9; the top two bits are ignored.
	// Each code is divided by 1023 so that full scale decodes to 1.0.
	const float r = pq_to_linear((float)((pixel >> 20) & 0x3FF) / 1023.0f);
	const float g = pq_to_linear((float)((pixel >> 10) & 0x3FF) / 1023.0f);
	const float b = pq_to_linear((float)(pixel & 0x3FF) / 1023.0f);
	// Rec. 2020 primaries to Rec. 709, then 1.0 = 80 nits.
	const float r709 = 1.6604910f * r - 0.5876411f * g - 0.0728499f * b;
	// The coefficients of each row add up to 1, so greys stay grey. Colours outside Rec. 709 give
	// negative channels, which are kept because half floats have a sign.
	const float g709 = -0.1245505f * r + 1.1328999f * g - 0.0083494f * b;
	const float b709 = -0.0181508f * r - 0.1005789f * g + 1.1187297f * b;
	// The factor is 10000 / 80, so a full-scale white pixel ends up at about 125.
	rgba[0] = gs_float_to_half(r709 * 125.0f);
	rgba[1] = gs_float_to_half(g709 * 125.0f);
	rgba[2] = gs_float_to_half(b709 * 125.0f);
	// This is 1.0 as a half float: the source has no alpha, so the pixel is opaque.
	rgba[3] = 0x3C00;
}

uint8_t *gs_create_texture_file_data(const char *path, enum gs_color_format *format, uint32_t *cx, uint32_t *cy)
{
	if (!path || !*path)
		return nullptr;
	// This entry point has no WIC fallback, so a file FFmpeg cannot decode gives null. Colours are
	// left unmultiplied.
	return ffmpeg_image_decode(path, GS_ALPHA_STRAIGHT, format, cx, cy);
}

uint8_t *gs_create_texture_file_data2(const char *path, enum gs_alpha_mode alpha_mode, enum gs_color_format *format,
				      uint32_t *cx, uint32_t *cy)
{
	// The colour space is dropped, so a caller of this variant can tell an HDR result only by its
	// GS_FMT_RGBA16F format.
	enum gs_color_space unused;
	return gs_create_texture_file_data3(path, alpha_mode, format, cx, cy, &unused);
}

uint8_t *gs_create_texture_file_data3(const char *path, enum gs_alpha_mode alpha_mode, enum gs_color_format *format,
				      uint32_t *cx, uint32_t *cy, enum gs_color_space *space)
{
	if (!path || !*path)
		return nullptr;
	// FFmpeg is tried first for each file, including JPEG XR. Other files that fail here also
	// reach the WIC decoder, which rejects them by extension and logs a second warning.
	uint8_t *pixels = ffmpeg_image_decode(path, alpha_mode, format, cx, cy);
	if (pixels) {
		*space = GS_CSPACE_SRGB;
		return pixels;
	}
	return wic_image_decode(path, format, cx, cy, space);
}
