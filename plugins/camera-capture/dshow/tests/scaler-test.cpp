#include <gtest/gtest.h>

#include "frame-scaler.h"
#include "guarded-buffer.h"

#include <stdlib.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

// Allocations through operator new made by the counting thread while it counts: the scaler
// runs for every frame inside other applications' processes and must allocate nothing there.
namespace {
thread_local bool counting_allocations = false;
thread_local long counted_allocations = 0;
} // namespace

void *operator new(size_t size)
{
	if (counting_allocations)
		counted_allocations++;
	if (void *p = malloc(size ? size : 1))
		return p;
	throw std::bad_alloc();
}

void *operator new[](size_t size)
{
	return operator new(size);
}

void operator delete(void *p) noexcept
{
	free(p);
}

void operator delete[](void *p) noexcept
{
	free(p);
}

void operator delete(void *p, size_t) noexcept
{
	free(p);
}

void operator delete[](void *p, size_t) noexcept
{
	free(p);
}

namespace {

size_t nv12_size(int w, int h) { return (size_t)w * h * 3 / 2; }

// An NV12 frame whose every byte tells where it came from.
void fill_pattern(GuardedBuffer &src)
{
	for (size_t i = 0; i < src.size(); i++)
		src[i] = (uint8_t)(i * 7 + 3);
}

TEST(FrameScaler, SameSizeNv12IsByteIdentical)
{
	GuardedBuffer src(nv12_size(64, 36)), dst(nv12_size(64, 36));
	fill_pattern(src);
	frame_scaler s;
	frame_scaler_init(&s, FRAME_SCALER_NV12, 64, 36, 64, 36);
	frame_scaler_run(&s, dst.data(), src.data());
	EXPECT_EQ(0, memcmp(src.data(), dst.data(), src.size()));
}

TEST(FrameScaler, UnknownTargetProducesNv12)
{
	GuardedBuffer src(nv12_size(8, 4)), a(nv12_size(4, 2)), b(nv12_size(4, 2));
	fill_pattern(src);
	frame_scaler s;
	frame_scaler_init(&s, 7, 4, 2, 8, 4);
	frame_scaler_run(&s, a.data(), src.data());
	frame_scaler_init(&s, FRAME_SCALER_NV12, 4, 2, 8, 4);
	frame_scaler_run(&s, b.data(), src.data());
	EXPECT_EQ(0, memcmp(a.data(), b.data(), a.size()));
}

TEST(FrameScaler, SameSizeI420SplitsEvenAndOddUvBytes)
{
	const int w = 8, h = 4;
	GuardedBuffer src(nv12_size(w, h)), dst(nv12_size(w, h));
	fill_pattern(src);
	frame_scaler s;
	frame_scaler_init(&s, FRAME_SCALER_I420, w, h, w, h);
	frame_scaler_run(&s, dst.data(), src.data());
	EXPECT_EQ(0, memcmp(src.data(), dst.data(), w * h));
	const uint8_t *uv = src.data() + w * h;
	for (int i = 0; i < w * h / 4; i++) {
		EXPECT_EQ(uv[2 * i], dst[w * h + i]);
		EXPECT_EQ(uv[2 * i + 1], dst[w * h + w * h / 4 + i]);
	}
}

TEST(FrameScaler, Upscale2x2To4x4RepeatsSamples)
{
	GuardedBuffer src(6), dst(nv12_size(4, 4));
	const uint8_t frame[6] = {10, 20, 30, 40, 100, 200};
	memcpy(src.data(), frame, 6);
	frame_scaler s;
	frame_scaler_init(&s, FRAME_SCALER_NV12, 4, 4, 2, 2);
	frame_scaler_run(&s, dst.data(), src.data());
	const uint8_t expected_y[16] = {10, 10, 20, 20, 10, 10, 20, 20, 30, 30, 40, 40, 30, 30, 40, 40};
	EXPECT_EQ(0, memcmp(expected_y, dst.data(), 16));
	for (int i = 0; i < 4; i++) {
		EXPECT_EQ(100, dst[16 + 2 * i]);
		EXPECT_EQ(200, dst[16 + 2 * i + 1]);
	}
}

TEST(FrameScaler, Downscale1080To720TakesRow1078ForLastRow)
{
	const int sw = 1920, sh = 1080, dw = 1280, dh = 720;
	GuardedBuffer src(nv12_size(sw, sh)), dst(nv12_size(dw, dh));
	for (int y = 0; y < sh; y++)
		memset(src.data() + (size_t)y * sw, y & 0xFF, sw);
	memset(src.data() + (size_t)sw * sh, 128, (size_t)sw * sh / 2);
	frame_scaler s;
	frame_scaler_init(&s, FRAME_SCALER_NV12, dw, dh, sw, sh);
	frame_scaler_run(&s, dst.data(), src.data());
	EXPECT_EQ(1078 & 0xFF, dst[(size_t)719 * dw]);
	EXPECT_EQ(1078 & 0xFF, dst[(size_t)719 * dw + dw - 1]);
}

TEST(FrameScaler, Yuy2OddWidthCarriesPhaseIntoNextRow)
{
	// 4x4 source, 3x2 destination: six pixels, phase U V U | V U V.
	GuardedBuffer src(nv12_size(4, 4)), dst(3 * 2 * 2);
	memset(src.data(), 50, 16);
	for (int i = 0; i < 8; i += 2) {
		src[16 + i] = 90;      // U
		src[16 + i + 1] = 160; // V
	}
	frame_scaler s;
	frame_scaler_init(&s, FRAME_SCALER_YUY2, 3, 2, 4, 4);
	frame_scaler_run(&s, dst.data(), src.data());
	const uint8_t expected_chroma[6] = {90, 160, 90, 160, 90, 160};
	for (int i = 0; i < 6; i++)
		EXPECT_EQ(expected_chroma[i], dst[2 * i + 1]) << "pixel " << i;
	EXPECT_EQ(160, dst[3 * 2 + 1]) << "the second row starts with V";
}

struct SizeCase {
	int sw, sh, dw, dh;
};

class FrameScalerYuy2Sizes : public testing::TestWithParam<SizeCase> {};

// Sizes 1, 2 and odd once divided by zero or read past the UV plane.
TEST_P(FrameScalerYuy2Sizes, StaysInsideBothBuffers)
{
	const SizeCase c = GetParam();
	GuardedBuffer src(nv12_size(c.sw, c.sh)), dst((size_t)c.dw * c.dh * 2);
	fill_pattern(src);
	dst.fill(0xEE);
	frame_scaler s;
	frame_scaler_init(&s, FRAME_SCALER_YUY2, c.dw, c.dh, c.sw, c.sh);
	frame_scaler_run(&s, dst.data(), src.data());
	// Every luma byte came from the source's Y plane.
	for (int y = 0; y < c.dh; y++) {
		for (int x = 0; x < c.dw; x++) {
			const int sy = y * c.sh / c.dh, sx = x * c.sw / c.dw;
			EXPECT_EQ(src[(size_t)sy * c.sw + sx], dst[((size_t)y * c.dw + x) * 2]);
		}
	}
}

INSTANTIATE_TEST_SUITE_P(EdgeSizes, FrameScalerYuy2Sizes,
			 testing::Values(SizeCase{4, 4, 1, 1}, SizeCase{4, 4, 2, 2}, SizeCase{4, 4, 1, 3},
					 SizeCase{6, 4, 5, 3}, SizeCase{5, 3, 4, 4}, SizeCase{3, 5, 7, 9},
					 SizeCase{2, 2, 1, 1}, SizeCase{1, 1, 2, 2}, SizeCase{2, 2, 3, 3},
					 SizeCase{1920, 1080, 641, 359}),
			 [](const testing::TestParamInfo<SizeCase> &info) {
				 const SizeCase &c = info.param;
				 return std::to_string(c.sw) + "x" + std::to_string(c.sh) + "_to_" + std::to_string(c.dw) +
					"x" + std::to_string(c.dh);
			 });

TEST(FrameScaler, Nv12AndI420AtOddDestinationSizesStayInBuffers)
{
	for (int target : {FRAME_SCALER_NV12, FRAME_SCALER_I420}) {
		for (SizeCase c : {SizeCase{4, 4, 3, 3}, SizeCase{8, 6, 1, 1}, SizeCase{16, 8, 7, 5}}) {
			GuardedBuffer src(nv12_size(c.sw, c.sh)), dst(nv12_size(c.dw, c.dh));
			fill_pattern(src);
			frame_scaler s;
			frame_scaler_init(&s, target, c.dw, c.dh, c.sw, c.sh);
			frame_scaler_run(&s, dst.data(), src.data());
			EXPECT_EQ(src[0], dst[0]);
		}
	}
}

// The point sampling by its definition, a division per sample: source column x * sw / dw
// and row y * sh / dh, chroma pairs at the same ratio on half the rows; YUY2 with its own
// chroma ratio on halved sizes (clamped to the plane) and U and V alternating through the
// whole frame.
constexpr uint8_t filler = 0xA5;

std::vector<uint8_t> point_sampled(int target, const uint8_t *src, int sw, int sh, int dw, int dh)
{
	std::vector<uint8_t> out;
	const uint8_t *suv = src + sw * sh;
	if (target == FRAME_SCALER_YUY2) {
		const int shw = sw / 2 > 0 ? sw / 2 : 1, dhw = dw / 2 > 0 ? dw / 2 : 1, dhh = dh / 2 > 0 ? dh / 2 : 1;
		const int rows = sh / 2 > 0 ? sh / 2 : 1, pairs = sw / 2 > 0 ? sw / 2 : 1;
		int phase = 0;
		for (int y = 0; y < dh; y++) {
			const int cy = std::min(((y / 2) * (sh / 2)) / dhh, rows - 1);
			for (int x = 0; x < dw; x++) {
				out.push_back(src[(int64_t)y * sh / dh * sw + x * sw / dw]);
				const int cx = std::min(((x / 2) * shw) / dhw, pairs - 1);
				out.push_back(sw >= 2 && sh >= 2 ? suv[cy * sw + cx * 2 + phase] : 128);
				phase ^= 1;
			}
		}
		return out;
	}
	// NV12 and I420 at odd sizes leave the bytes past the last whole chroma pair as they were.
	out.assign((size_t)dw * dh * 3 / 2, filler);
	for (int y = 0; y < dh; y++)
		for (int x = 0; x < dw; x++)
			out[(size_t)(y * dw + x)] = src[(y * sh / dh) * sw + x * sw / dw];
	uint8_t *u = out.data() + dw * dh;
	uint8_t *v = u + (dh * dw) / 4;
	for (int y = 0; y < dh / 2; y++) {
		for (int x = 0; x < dw / 2; x++) {
			const uint8_t *pair = suv + (y * sh / dh) * sw + (x * sw / dw) * 2;
			const int i = y * (dw / 2) + x;
			if (target == FRAME_SCALER_I420) {
				u[i] = pair[0];
				v[i] = pair[1];
			} else {
				u[2 * i] = pair[0];
				u[2 * i + 1] = pair[1];
			}
		}
	}
	return out;
}

// Every format at the virtual camera's sizes and at odd and tiny ones, down and up: the
// scaler's output is the point sampling's, byte for byte.
TEST(FrameScaler, EveryFormatAndSizeIsThePointSampling)
{
	const SizeCase sizes[] = {{1920, 1080, 1280, 720}, {1920, 1080, 640, 360}, {1280, 720, 1920, 1080},
				  {640, 480, 1280, 720},   {16, 8, 7, 5},          {8, 6, 1, 1},
				  {6, 4, 9, 7},            {2, 2, 4, 2}};
	for (int target : {FRAME_SCALER_NV12, FRAME_SCALER_I420, FRAME_SCALER_YUY2}) {
		for (const SizeCase &c : sizes) {
			GuardedBuffer src(nv12_size(c.sw, c.sh));
			fill_pattern(src);
			frame_scaler s;
			frame_scaler_init(&s, target, c.dw, c.dh, c.sw, c.sh);
			std::vector<uint8_t> dst(frame_scaler_dst_size(&s), filler);
			frame_scaler_run(&s, dst.data(), src.data());
			const std::vector<uint8_t> want = point_sampled(target, src.data(), c.sw, c.sh, c.dw, c.dh);
			ASSERT_EQ(want.size(), dst.size());
			EXPECT_TRUE(want == dst) << "target " << target << " " << c.sw << "x" << c.sh << " -> " << c.dw << "x"
						 << c.dh;
		}
	}
}

// The frames after frame_scaler_init allocate nothing, at every target and size, and a
// change of target alone (as the virtual camera's worker makes it when a client picks
// another format) still samples as a new scaler would.
TEST(FrameScaler, FramesAfterInitAllocateNothing)
{
	const SizeCase sizes[] = {{64, 36, 64, 36}, {1920, 1080, 1280, 720}, {640, 480, 1280, 720}, {6, 4, 9, 7}};
	const int targets[] = {FRAME_SCALER_NV12, FRAME_SCALER_I420, FRAME_SCALER_YUY2};
	for (int target : targets) {
		for (const SizeCase &c : sizes) {
			SCOPED_TRACE("target " + std::to_string(target) + " " + std::to_string(c.sw) + "x" +
				     std::to_string(c.sh) + " -> " + std::to_string(c.dw) + "x" + std::to_string(c.dh));
			GuardedBuffer src(nv12_size(c.sw, c.sh));
			fill_pattern(src);
			frame_scaler s;
			frame_scaler_init(&s, FRAME_SCALER_NV12, c.dw, c.dh, c.sw, c.sh);
			s.target = target;
			std::vector<uint8_t> dst(frame_scaler_dst_size(&s), filler);

			counted_allocations = 0;
			counting_allocations = true;
			for (int frame = 0; frame < 3; frame++)
				frame_scaler_run(&s, dst.data(), src.data());
			counting_allocations = false;
			EXPECT_EQ(counted_allocations, 0);
			EXPECT_TRUE(dst == point_sampled(target, src.data(), c.sw, c.sh, c.dw, c.dh));
		}
	}
}

} // namespace
