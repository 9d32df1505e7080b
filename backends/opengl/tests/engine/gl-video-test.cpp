// The engine's video on OpenGL: the video reset naming libkiv-opengl, and colour blocks on
// channel 0 delivered as NV12 (rendered as R8 and R8G8 planes), compared with the same run on
// Direct3D 11 in this process.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/os-time.h"
#include "foundation/threading.h"
#include "graphics/effect.h"
#include "graphics/graphics.h"
#include "objects/kiv.h"
#include "test-support.h"
#include "video-reset.h"
#include "test-source-type.h"

namespace {

constexpr uint32_t width = 640;
constexpr uint32_t height = 360;

struct block_colour {
	const char *name;
	float r, g, b;
};

constexpr block_colour blocks[] = {
	{"red", 1, 0, 0}, {"green", 0, 1, 0}, {"blue", 0, 0, 1}, {"white", 1, 1, 1}, {"grey", 0.5f, 0.5f, 0.5f},
};
constexpr uint32_t block_count = sizeof(blocks) / sizeof(blocks[0]);
// 640 / 5 = 128 with no remainder, so the blocks fill the whole width.
constexpr uint32_t block_width = width / block_count;

// The source has no state of its own. The address of a static gives a non-null pointer without an
// allocation, which leaves the destroy callback nothing to free.
void *blocks_create(kiv_data_t *, kiv_source_t *)
{
	static int data;
	return &data;
}

void blocks_render(void *, gs_effect_t *)
{
	gs_effect_t *solid = kiv_get_base_effect(KIV_EFFECT_SOLID);
	gs_eparam_t *color = gs_effect_get_param_by_name(solid, "color");
	for (uint32_t i = 0; i < block_count; i++) {
		struct vec4 c;
		vec4_set(&c, blocks[i].r, blocks[i].g, blocks[i].b, 1.0f);
		gs_effect_set_vec4(color, &c);
		// Push and pop keep the translations from adding up. Without them block 2 would land at
		// 128 + 256 = 384 instead of 256.
		gs_matrix_push();
		gs_matrix_translate3f((float)(i * block_width), 0.0f, 0.0f);
		while (gs_effect_loop(solid, "Solid"))
			gs_draw_sprite(nullptr, 0, block_width, height);
		gs_matrix_pop();
	}
}

void register_blocks_source()
{
	struct kiv_source_info info = test_source_type("test_colour_blocks", KIV_SOURCE_TYPE_INPUT,
			KIV_SOURCE_VIDEO | KIV_SOURCE_CUSTOM_DRAW,
			[](void *) -> const char * { return "Colour blocks"; },
			blocks_create,
			[](void *) {});
	info.get_width = [](void *) { return width; };
	info.get_height = [](void *) { return height; };
	info.video_render = blocks_render;
	kiv_register_source(&info);
}

// The middle luma and chroma rows of the frames a raw callback receives.
class RawRows {
public:
	RawRows() { os_event_init(&event_, OS_EVENT_TYPE_AUTO); }
	~RawRows() { os_event_destroy(event_); }

	// Static so that it can be passed as a plain function pointer; param carries the RawRows
	// object.
	static void callback(void *param, struct video_data *frame)
	{
		RawRows *self = static_cast<RawRows *>(param);
		const uint8_t *y = frame->data[0] + (size_t)frame->linesize[0] * (height / 2);
		// NV12 chroma has half the rows, so row 90 of 180 belongs to luma row 180. It is also
		// width bytes long: 320 pairs of one U and one V byte.
		const uint8_t *uv = frame->data[1] + (size_t)frame->linesize[1] * (height / 4);
		{
			// Both rows and the count change under one lock, so a reader never sees rows from two
			// different frames.
			std::lock_guard<std::mutex> lock(self->mutex_);
			self->y_row.assign(y, y + width);
			self->uv_row.assign(uv, uv + width);
			self->count_++;
		}
		os_event_signal(self->event_);
	}

	// Bounded, so that a broken road fails instead of hanging.
	bool wait_for(int count)
	{
		// 20 seconds in nanoseconds.
		const uint64_t end = os_gettime_ns() + 20000000000ULL;
		for (;;) {
			{
				std::lock_guard<std::mutex> lock(mutex_);
				if (count_ >= count)
					return true;
			}
			if (os_gettime_ns() > end)
				return false;
			// The wait is limited to 1000 ms, so the deadline is checked again even when no frame
			// arrives.
			os_event_timedwait(event_, 1000);
		}
	}

	// Public because run_module locks it to copy the rows while the callback may still be
	// delivering frames.
	std::mutex mutex_;
	std::vector<uint8_t> y_row, uv_row;

private:
	int count_ = 0;
	os_event_t *event_ = nullptr;
};

struct module_run {
	bool reset = false;
	bool rect_effect = false;
	std::vector<uint8_t> y_row, uv_row;
};

// Takes one module through startup, reset, capture and shutdown. Steps that are not reached leave
// their fields false or empty, and the test checks those.
module_run run_module(const char *module)
{
	module_run result;
	if (!kiv_startup("en-US", nullptr, nullptr))
		return result;
	register_blocks_source();

	struct kiv_video_info ovi = controller_video_settings(width, height, module);
	{
		test_support::LogCapture log;
		result.reset = kiv_reset_video(&ovi) == KIV_VIDEO_SUCCESS;
		if (!result.reset)
			for (const auto &line : log.snapshot())
				printf("%s log %d: %s\n", module, line.first, line.second.c_str());
	}
	if (result.reset) {
		result.rect_effect = kiv_get_base_effect(KIV_EFFECT_DEFAULT_RECT) != nullptr;
		kiv_source_t *source = kiv_source_create("test_colour_blocks", "blocks", nullptr, nullptr);
		kiv_set_output_source(0, source);
		// Drops the reference from creation; from here on the source is used through channel 0.
		kiv_source_release(source);
		RawRows rows;
		if (kiv_add_raw_video_callback(nullptr, RawRows::callback, &rows)) {
			if (rows.wait_for(3)) {
				std::lock_guard<std::mutex> lock(rows.mutex_);
				result.y_row = rows.y_row;
				result.uv_row = rows.uv_row;
			}
			// The callback holds a pointer to rows, so it has to be removed before rows goes out
			// of scope.
			kiv_remove_raw_video_callback(RawRows::callback, &rows);
		}
	}
	kiv_shutdown();
	return result;
}

} // namespace

TEST(GlVideo, ResetAndNv12OutputMatchDirect3D11)
{
	// The runs follow each other: the first has shut the engine down before the second starts it
	// again.
	const module_run d3d11 = run_module("libkiv-d3d11");
	const module_run opengl = run_module("libkiv-opengl");
	ASSERT_TRUE(d3d11.reset);
	ASSERT_TRUE(opengl.reset);
	EXPECT_TRUE(opengl.rect_effect) << "the rectangle-texture effect is loaded on OpenGL";
	EXPECT_EQ(bnum_allocs(), 0);
	// An empty row means that the three frames did not arrive in time. These checks also keep the
	// indexing below in range, since both rows are filled together.
	ASSERT_EQ(d3d11.y_row.size(), (size_t)width);
	ASSERT_EQ(opengl.y_row.size(), (size_t)width);

	int worst = 0;
	for (uint32_t x = 0; x < width; x++) {
		worst = std::max(worst, std::abs((int)d3d11.y_row[x] - (int)opengl.y_row[x]));
		worst = std::max(worst, std::abs((int)d3d11.uv_row[x] - (int)opengl.uv_row[x]));
	}
	printf("NV12 rows, largest difference OpenGL against Direct3D 11: %d\n", worst);
	EXPECT_LE(worst, 1);

	for (uint32_t i = 0; i < block_count; i++) {
		SCOPED_TRACE(blocks[i].name);
		const block_colour &c = blocks[i];
		const double luma = 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b;
		// The centre of a block keeps clear of edges where chroma mixes two colours. Block 1 gives
		// x = 192. Halving and doubling yields the even offset of the U byte, with V right after
		// it.
		const uint32_t x = i * block_width + block_width / 2, chroma = (x / 2) * 2;
		// Limited-range BT.709: red has luma 0.2126, so Y is about 62.6, and white gives 235.
		EXPECT_NEAR(opengl.y_row[x], 16.0 + 219.0 * luma, 2.0);
		// The divisors scale the colour differences to at most 0.5 either way. Blue gives 0.9278 /
		// 1.8556 = 0.5, so U = 240, while grey has no difference and stays at 128.
		EXPECT_NEAR(opengl.uv_row[chroma], 128.0 + 224.0 * (c.b - luma) / 1.8556, 2.0);
		EXPECT_NEAR(opengl.uv_row[chroma + 1], 128.0 + 224.0 * (c.r - luma) / 1.5748, 2.0);
	}
}
