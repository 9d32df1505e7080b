/*
 * Decodes the picture file beside the module with GDI+ and keeps it as one NV12 buffer shared by
 * the whole process. LoadPlaceholder starts GDI+, has the file read and converted, and shuts GDI+
 * down again; the two getters then hand out the result without taking the lock. Until a load has
 * succeeded they give a null pointer and a size of 0 x 0.
 */
#include "placeholder.h"
#include "vcam-module.h"

#include <windows.h>
#include <gdiplus.h>

#include <mutex>
#include <vector>

namespace {

// The load fills the size and the pixels under lock and sets loaded last. They do not change after
// that, so readers need only test loaded.
struct Placeholder {
	std::mutex lock;
	std::atomic<bool> loaded{false};
	uint32_t width = 0;
	uint32_t height = 0;
	std::vector<uint8_t> nv12;
};

Placeholder &placeholder()
{
	static Placeholder p;
	return p;
}

// At this limit the NV12 size reaches 16384 * 16384 * 3 = 805306368 before the halving, which
// still fits a 32-bit size_t.
constexpr uint32_t max_side = 16384;

bool ReadPlaceholderImage(Placeholder &p)
{
	wchar_t path[MAX_PATH];
	DWORD n = GetModuleFileNameW(vcam_module_handle, path, MAX_PATH);
	if (n == 0 || n >= MAX_PATH)
		return false;
	wchar_t *slash = wcsrchr(path, L'\\');
	if (!slash)
		return false;
	slash[1] = 0;
	if (wcslen(path) + wcslen(L"placeholder.png") >= MAX_PATH)
		return false;
	wcscat(path, L"placeholder.png");

	Gdiplus::GpBitmap *bitmap = nullptr;
	if (Gdiplus::DllExports::GdipCreateBitmapFromFile(path, &bitmap) != Gdiplus::Ok || !bitmap)
		return false;
	bool ok = false;
	UINT width = 0, height = 0;
	Gdiplus::DllExports::GdipGetImageWidth(bitmap, &width);
	Gdiplus::DllExports::GdipGetImageHeight(bitmap, &height);
	// 2 x 2 blocks: odd sizes are refused (grey frames instead).
	if (width >= 2 && height >= 2 && width <= max_side && height <= max_side && width % 2 == 0 &&
	    height % 2 == 0) {
		Gdiplus::GpRect rect(0, 0, (INT)width, (INT)height);
		Gdiplus::BitmapData data = {};
		if (Gdiplus::DllExports::GdipBitmapLockBits(bitmap, &rect, Gdiplus::ImageLockModeRead,
							   PixelFormat24bppRGB, &data) == Gdiplus::Ok) {
			// resize can throw; catching it here lets the unlock and the dispose below still run.
			try {
				p.nv12.resize((size_t)width * height * 3 / 2);
				// Rows are read by the stride GDI+ reports, whatever the width.
				ConvertRgbToNv12((const uint8_t *)data.Scan0, data.Stride, width, height, p.nv12.data());
				p.width = width;
				p.height = height;
				ok = true;
			} catch (...) {
				ok = false;
			}
			Gdiplus::DllExports::GdipBitmapUnlockBits(bitmap, &data);
		}
	}
	Gdiplus::DllExports::GdipDisposeImage(bitmap);
	return ok;
}

} // namespace

void ConvertRgbToNv12(const uint8_t *pixels, int stride, uint32_t width, uint32_t height, uint8_t *nv12)
{
	uint8_t *y_plane = nv12;
	uint8_t *uv_plane = nv12 + (size_t)width * height;
	for (uint32_t y = 0; y < height; y += 2) {
		for (uint32_t x = 0; x < width; x += 2) {
			int sum_u = 0, sum_v = 0;
			for (uint32_t dy = 0; dy < 2; dy++) {
				// A negative stride, which GDI+ gives for bottom-up bitmaps, walks back from the
				// first row.
				const uint8_t *row = pixels + (ptrdiff_t)stride * (y + dy);
				for (uint32_t dx = 0; dx < 2; dx++) {
					const uint8_t *px = row + (x + dx) * 3;
					const int b = px[0], g = px[1], r = px[2];
					// Integer BT.601 in limited range: black gives 16, and white gives (220 * 255
					// + 128) >> 8 = 219, plus 16 = 235.
					const int Y = ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16;
					const int U = ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128;
					const int V = ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128;
					y_plane[(size_t)(y + dy) * width + x + dx] = (uint8_t)Y;
					sum_u += (uint8_t)U;
					sum_v += (uint8_t)V;
				}
			}
			// A block has one U, V pair for two columns, so a chroma row is also width bytes long:
			// the block at x = 4, y = 2 fills bytes 4 and 5 of chroma row 1.
			uint8_t *uv = uv_plane + (size_t)(y / 2) * width + x;
			uv[0] = (uint8_t)(sum_u >> 2);
			uv[1] = (uint8_t)(sum_v >> 2);
		}
	}
}

bool LoadPlaceholder()
{
	Placeholder &p = placeholder();
	if (p.loaded)
		return true;
	// Two workers starting at once share one load.
	std::lock_guard<std::mutex> guard(p.lock);
	if (p.loaded)
		return true;
	ULONG_PTR token = 0;
	Gdiplus::GdiplusStartupInput input;
	if (Gdiplus::GdiplusStartup(&token, &input, nullptr) != Gdiplus::Ok)
		return false;
	bool ok = ReadPlaceholderImage(p);
	Gdiplus::GdiplusShutdown(token);
	p.loaded = ok;
	return ok;
}

const uint8_t *PlaceholderData()
{
	Placeholder &p = placeholder();
	return p.loaded ? p.nv12.data() : nullptr;
}

void PlaceholderSize(uint32_t *width, uint32_t *height)
{
	Placeholder &p = placeholder();
	*width = p.loaded ? p.width : 0;
	*height = p.loaded ? p.height : 0;
}
