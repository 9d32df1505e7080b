// Scenes built through the engine (image, colour and camera-frame sources, scene items with
// transforms and scale filters, the plug-ins' filters, render to texture) with the video reset
// once on Direct3D 11 and once on OpenGL in the same process. The mix leaves as NV12 frames
// (rendered as R8 + R8G8 planes on both back ends); every byte of both planes must agree
// within 2. Under Wine both back ends run on the same Mesa, so a larger difference belongs to
// a back end.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/bmem.h"
#include "foundation/os-time.h"
#include "foundation/threading.h"
#include "graphics/effect.h"
#include "graphics/graphics.h"
#include "graphics/image-file.h"
#include "graphics/vec2.h"
#include "graphics/vec4.h"
#include "images/image-writers.h"
#include "media/video-frame.h"
#include "media/video-io.h"
#include "objects/kiv-scene.h"
#include "objects/kiv-source-frame.h"
#include "objects/kiv-source-video.h"
#include "objects/kiv.h"
#include "test-support.h"
#include "video-reset.h"

namespace {

constexpr uint32_t canvas_cx = 320;
constexpr uint32_t canvas_cy = 180;
constexpr int tolerance = 2;

/* ---- the pictures: written once per process, the same for both runs ---- */

constexpr uint32_t image_cx = 64;
constexpr uint32_t image_cy = 48;

// A picture with smooth ramps, hard edges and one-texel detail, so that sampling, scaling
// and filtering all show; its bottom-right corner is half transparent.
image_writers::bytes test_picture()
{
	std::vector<image_writers::rgba> pixels(image_cx * image_cy);
	for (uint32_t y = 0; y < image_cy; y++) {
		for (uint32_t x = 0; x < image_cx; x++) {
			image_writers::rgba &p = pixels[y * image_cx + x];
			p.r = (uint8_t)(x * 4);
			p.g = (uint8_t)(y * 5);
			p.b = ((x / 8 + y / 8) & 1) ? 220 : 30;
			p.a = 255;
			if (x % 16 == 5 || y % 12 == 7)
				p = {255, 255, 255, 255};
			if (x > 40 && y > 30)
				p.a = 128;
			if (x > 20 && x < 30 && y > 10 && y < 22)
				p = {0, 255, 0, 255};
		}
	}
	return image_writers::png_rgba(image_cx, image_cy, pixels);
}

// A mask: a radial ramp of white on black, half transparent at the edge.
image_writers::bytes test_mask()
{
	std::vector<image_writers::rgba> pixels(32 * 32);
	for (uint32_t y = 0; y < 32; y++)
		for (uint32_t x = 0; x < 32; x++) {
			const double d = std::hypot((double)x - 15.5, (double)y - 15.5) / 22.0;
			const uint8_t v = (uint8_t)std::lround(255.0 * std::fmax(0.0, 1.0 - d));
			pixels[y * 32 + x] = {v, v, v, (uint8_t)(x < 16 ? 255 : 128)};
		}
	return image_writers::png_rgba(32, 32, pixels);
}

// A 3D table of size 3 that rotates the channels and bends them, so interpolation between
// entries shows.
std::string test_cube()
{
	std::string text = "LUT_3D_SIZE 3\n";
	for (int b = 0; b < 3; b++)
		for (int g = 0; g < 3; g++)
			for (int r = 0; r < 3; r++) {
				auto bend = [](int v) { return std::pow(v / 2.0, 0.7); };
				char line[96];
				snprintf(line, sizeof(line), "%.6f %.6f %.6f\n", bend(g), bend(b), bend(r) * 0.9 + 0.05);
				text += line;
			}
	return text;
}

struct files {
	std::string picture, mask, cube;
};

const files &test_files()
{
	static const files made = [] {
		files f{test_support::temp_path("cross-picture.png"), test_support::temp_path("cross-mask.png"),
			test_support::temp_path("cross-table.cube")};
		test_support::write_file_bytes(f.picture, test_picture());
		test_support::write_file_bytes(f.mask, test_mask());
		test_support::write_file_bytes(f.cube, test_cube());
		return f;
	}();
	return made;
}

/* ---- the test's source types ---- */

// An image source: the file decoded by the engine's image loader, drawn by the engine's
// default render.
struct image_source {
	gs_image_file_t image;
};

void register_image_source()
{
	struct kiv_source_info info = {};
	info.id = "cross_image";
	info.type = KIV_SOURCE_TYPE_INPUT;
	info.output_flags = KIV_SOURCE_VIDEO;
	info.get_name = [](void *) { return "image"; };
	info.create = [](kiv_data_t *settings, kiv_source_t *) -> void * {
		image_source *s = new image_source{};
		gs_image_file_init(&s->image, kiv_data_get_string(settings, "path"));
		kiv_enter_graphics();
		gs_image_file_init_texture(&s->image);
		kiv_leave_graphics();
		return s;
	};
	info.destroy = [](void *data) {
		image_source *s = static_cast<image_source *>(data);
		kiv_enter_graphics();
		gs_image_file_free(&s->image);
		kiv_leave_graphics();
		delete s;
	};
	info.get_width = [](void *data) { return static_cast<image_source *>(data)->image.cx; };
	info.get_height = [](void *data) { return static_cast<image_source *>(data)->image.cy; };
	info.video_render = [](void *data, gs_effect_t *) {
		image_source *s = static_cast<image_source *>(data);
		if (s->image.texture)
			kiv_source_draw(s->image.texture, 0, 0, 0, 0, false);
	};
	kiv_register_source(&info);
}

// A colour source: a rectangle of one colour (alpha included) through the solid effect.
struct colour_source {
	struct vec4 colour;
	uint32_t cx, cy;
};

void register_colour_source()
{
	struct kiv_source_info info = {};
	info.id = "cross_colour";
	info.type = KIV_SOURCE_TYPE_INPUT;
	info.output_flags = KIV_SOURCE_VIDEO | KIV_SOURCE_CUSTOM_DRAW;
	info.get_name = [](void *) { return "colour"; };
	info.create = [](kiv_data_t *settings, kiv_source_t *) -> void * {
		colour_source *s = new colour_source{};
		vec4_set(&s->colour, (float)kiv_data_get_double(settings, "r"), (float)kiv_data_get_double(settings, "g"),
			 (float)kiv_data_get_double(settings, "b"), (float)kiv_data_get_double(settings, "a"));
		s->cx = (uint32_t)kiv_data_get_int(settings, "cx");
		s->cy = (uint32_t)kiv_data_get_int(settings, "cy");
		return s;
	};
	info.get_defaults = [](kiv_data_t *settings) { kiv_data_set_default_double(settings, "a", 1.0); };
	info.destroy = [](void *data) { delete static_cast<colour_source *>(data); };
	info.get_width = [](void *data) { return static_cast<colour_source *>(data)->cx; };
	info.get_height = [](void *data) { return static_cast<colour_source *>(data)->cy; };
	info.video_render = [](void *data, gs_effect_t *) {
		colour_source *s = static_cast<colour_source *>(data);
		gs_effect_t *solid = kiv_get_base_effect(KIV_EFFECT_SOLID);
		gs_effect_set_vec4(gs_effect_get_param_by_name(solid, "color"), &s->colour);
		while (gs_effect_loop(solid, "Solid"))
			gs_draw_sprite(nullptr, 0, s->cx, s->cy);
	};
	kiv_register_source(&info);
}

// Render to texture: a private image source drawn into a texture of its own, then that
// texture drawn turned a quarter and stretched, with a colour drawn over part of it.
struct texrender_source {
	kiv_source_t *child;
	gs_texrender_t *render;
};

constexpr uint32_t texrender_cx = 96;
constexpr uint32_t texrender_cy = 128;

void register_texrender_source()
{
	struct kiv_source_info info = {};
	info.id = "cross_texrender";
	info.type = KIV_SOURCE_TYPE_INPUT;
	info.output_flags = KIV_SOURCE_VIDEO | KIV_SOURCE_CUSTOM_DRAW;
	info.get_name = [](void *) { return "render to texture"; };
	info.create = [](kiv_data_t *, kiv_source_t *) -> void * {
		kiv_data_t *child_settings = kiv_data_create();
		kiv_data_set_string(child_settings, "path", test_files().picture.c_str());
		texrender_source *s = new texrender_source{};
		s->child = kiv_source_create_private("cross_image", "texrender child", child_settings);
		kiv_data_release(child_settings);
		kiv_enter_graphics();
		s->render = gs_texrender_create(GS_FMT_RGBA, GS_ZS_NONE);
		kiv_leave_graphics();
		return s;
	};
	info.destroy = [](void *data) {
		texrender_source *s = static_cast<texrender_source *>(data);
		kiv_enter_graphics();
		gs_texrender_destroy(s->render);
		kiv_leave_graphics();
		kiv_source_release(s->child);
		delete s;
	};
	info.get_width = [](void *) { return texrender_cx; };
	info.get_height = [](void *) { return texrender_cy; };
	info.video_render = [](void *data, gs_effect_t *) {
		texrender_source *s = static_cast<texrender_source *>(data);
		gs_texrender_reset(s->render);
		if (gs_texrender_begin(s->render, image_cx, image_cy)) {
			struct vec4 grey;
			vec4_set(&grey, 0.25f, 0.25f, 0.25f, 1.0f);
			gs_clear(GS_CLEAR_COLOR_BIT, &grey, 0.0f, 0);
			gs_ortho(0.0f, (float)image_cx, 0.0f, (float)image_cy, -100.0f, 100.0f);
			kiv_source_video_render(s->child);
			gs_texrender_end(s->render);
		}
		gs_texture_t *texture = gs_texrender_get_texture(s->render);
		if (!texture)
			return;
		gs_effect_t *drawing = kiv_get_base_effect(KIV_EFFECT_DEFAULT);
		gs_effect_set_texture(gs_effect_get_param_by_name(drawing, "image"), texture);
		gs_matrix_push();
		gs_matrix_translate3f((float)texrender_cx, 0.0f, 0.0f);
		gs_matrix_rotaa4f(0.0f, 0.0f, 1.0f, KIV_RAD(90.0f));
		while (gs_effect_loop(drawing, "Draw"))
			gs_draw_sprite(texture, GS_SPRITE_FLIP_V, texrender_cy, texrender_cx);
		gs_matrix_pop();
	};
	kiv_register_source(&info);
}

// Camera frames: a thread outputs the same patterned frame in the chosen format at 30 frames
// a second, as a capture device would; interlacing shows as rows that alternate.
struct frames_source {
	kiv_source_t *source;
	enum video_format format;
	bool full_range;
	os_event_t *stop;
	std::thread thread;
	std::atomic<uint64_t> sent{0};
};

constexpr uint32_t frames_cx = 96;
constexpr uint32_t frames_cy = 64;

// Y, Cb, Cr of the pattern at (x, y): ramps with odd rows set apart.
void frame_pattern(uint32_t x, uint32_t y, uint8_t out[3])
{
	const int odd = (y & 1) ? 40 : 0;
	out[0] = (uint8_t)(32 + (x * 2 + y) % 150 + odd);
	out[1] = (uint8_t)(128 + ((int)x - 48));
	out[2] = (uint8_t)(128 + ((int)y - 32) * 2);
}

void fill_frame(struct kiv_source_frame *frame)
{
	for (uint32_t y = 0; y < frame->height; y++) {
		for (uint32_t x = 0; x < frame->width; x++) {
			uint8_t v[3];
			frame_pattern(x, y, v);
			switch (frame->format) {
			case VIDEO_FORMAT_NV12:
				frame->data[0][y * frame->linesize[0] + x] = v[0];
				if (!(x & 1) && !(y & 1)) {
					uint8_t *uv = frame->data[1] + (y / 2) * frame->linesize[1] + x;
					uv[0] = v[1], uv[1] = v[2];
				}
				break;
			case VIDEO_FORMAT_I420:
				frame->data[0][y * frame->linesize[0] + x] = v[0];
				if (!(x & 1) && !(y & 1)) {
					frame->data[1][(y / 2) * frame->linesize[1] + x / 2] = v[1];
					frame->data[2][(y / 2) * frame->linesize[2] + x / 2] = v[2];
				}
				break;
			case VIDEO_FORMAT_YUY2: {
				uint8_t *p = frame->data[0] + y * frame->linesize[0] + (x / 2) * 4;
				p[(x & 1) * 2] = v[0];
				if (!(x & 1))
					p[1] = v[1], p[3] = v[2];
				break;
			}
			default: { // BGRA: the pattern's three values as colours
				uint8_t *p = frame->data[0] + y * frame->linesize[0] + x * 4;
				p[0] = v[1], p[1] = v[0], p[2] = v[2], p[3] = 255;
				break;
			}
			}
		}
	}
}

void frames_run(frames_source *s)
{
	struct kiv_source_frame frame = {};
	kiv_source_frame_init(&frame, s->format, frames_cx, frames_cy);
	fill_frame(&frame);
	frame.full_range = s->full_range;
	video_format_get_parameters(VIDEO_CS_709, s->full_range ? VIDEO_RANGE_FULL : VIDEO_RANGE_PARTIAL,
				    frame.color_matrix, frame.color_range_min, frame.color_range_max);
	do {
		frame.timestamp = os_gettime_ns();
		kiv_source_output_video(s->source, &frame);
		s->sent++;
	} while (os_event_timedwait(s->stop, 33) != 0);
	bfree(frame.data[0]);
}

void register_frames_source()
{
	struct kiv_source_info info = {};
	info.id = "cross_frames";
	info.type = KIV_SOURCE_TYPE_INPUT;
	info.output_flags = KIV_SOURCE_ASYNC_VIDEO;
	info.get_name = [](void *) { return "camera frames"; };
	info.create = [](kiv_data_t *settings, kiv_source_t *source) -> void * {
		frames_source *s = new frames_source{};
		s->source = source;
		s->format = (enum video_format)kiv_data_get_int(settings, "format");
		s->full_range = kiv_data_get_bool(settings, "full_range");
		os_event_init(&s->stop, OS_EVENT_TYPE_MANUAL);
		s->thread = std::thread(frames_run, s);
		return s;
	};
	info.destroy = [](void *data) {
		frames_source *s = static_cast<frames_source *>(data);
		os_event_signal(s->stop);
		s->thread.join();
		os_event_destroy(s->stop);
		delete s;
	};
	kiv_register_source(&info);
}

/* ---- building scenes ---- */

// What a scene case builds: the sources it made (released at the end, the first shown on
// channel 0).
class builder {
public:
	~builder()
	{
		for (auto it = filters_.rbegin(); it != filters_.rend(); ++it) {
			kiv_source_filter_remove(it->first, it->second);
			kiv_source_release(it->second);
		}
		for (auto it = sources_.rbegin(); it != sources_.rend(); ++it)
			kiv_source_release(*it);
		for (kiv_scene_t *scene : scenes_)
			kiv_scene_release(scene);
	}

	kiv_source_t *source(const char *id, const char *json)
	{
		kiv_data_t *settings = kiv_data_create_from_json(json);
		kiv_source_t *made = kiv_source_create_private(id, id, settings);
		kiv_data_release(settings);
		if (made)
			sources_.push_back(made);
		return made;
	}

	kiv_source_t *image() { return source("cross_image", path_json("path", test_files().picture).c_str()); }

	kiv_source_t *colour(float r, float g, float b, float a, uint32_t cx, uint32_t cy)
	{
		char json[160];
		snprintf(json, sizeof(json), R"({"r": %g, "g": %g, "b": %g, "a": %g, "cx": %u, "cy": %u})", r, g, b, a,
			 cx, cy);
		return source("cross_colour", json);
	}

	kiv_scene_t *scene()
	{
		kiv_scene_t *made = kiv_scene_create_private("cross scene");
		scenes_.push_back(made);
		return made;
	}

	// An item of source in scene at (x, y) with scale (sx, sy).
	static kiv_sceneitem_t *place(kiv_scene_t *scene, kiv_source_t *source, float x, float y, float sx = 1.0f,
				      float sy = 1.0f)
	{
		kiv_sceneitem_t *item = kiv_scene_add(scene, source);
		struct vec2 pos, scale;
		vec2_set(&pos, x, y);
		vec2_set(&scale, sx, sy);
		kiv_sceneitem_set_pos(item, &pos);
		kiv_sceneitem_set_scale(item, &scale);
		return item;
	}

	void filter(kiv_source_t *target, const char *id, const std::string &json)
	{
		kiv_data_t *settings = kiv_data_create_from_json(json.c_str());
		kiv_source_t *made = kiv_source_create_private(id, id, settings);
		kiv_data_release(settings);
		ASSERT_NE(made, nullptr) << id;
		kiv_source_filter_add(target, made);
		filters_.emplace_back(target, made);
	}

	static std::string path_json(const char *key, const std::string &path)
	{
		std::string escaped;
		for (char c : path) {
			if (c == '\\' || c == '"')
				escaped += '\\';
			escaped += c;
		}
		return std::string("{\"") + key + "\": \"" + escaped + "\"}";
	}

	kiv_source_t *shown = nullptr;

private:
	std::vector<kiv_source_t *> sources_;
	std::vector<kiv_scene_t *> scenes_;
	std::vector<std::pair<kiv_source_t *, kiv_source_t *>> filters_;
};

struct scene_case {
	const char *name;
	std::function<void(builder &)> build;
	uint32_t output_cx = canvas_cx, output_cy = canvas_cy;
	enum kiv_scale_type output_scale = KIV_SCALE_BICUBIC;
};

void PrintTo(const scene_case &c, std::ostream *os)
{
	*os << c.name;
}

// The picture on a dark canvas colour, at 1:1 and through an item scaled by the given filter
// (up on the left, down on the right).
void scaled_pictures(builder &b, enum kiv_scale_type filter)
{
	kiv_scene_t *scene = b.scene();
	builder::place(scene, b.colour(0.1f, 0.15f, 0.3f, 1.0f, canvas_cx, canvas_cy), 0, 0);
	kiv_source_t *picture = b.image();
	kiv_sceneitem_set_scale_filter(builder::place(scene, picture, 4, 6, 2.7f, 2.3f), filter);
	kiv_sceneitem_set_scale_filter(builder::place(scene, picture, 190, 20, 0.55f, 0.8f), filter);
	kiv_sceneitem_set_scale_filter(builder::place(scene, picture, 230, 80, 1.45f, 1.45f), filter);
	b.shown = kiv_scene_get_source(scene);
}

// The picture filling most of the canvas with one filter of the plug-in on it.
void filtered_picture(builder &b, const char *id, const std::string &json)
{
	kiv_scene_t *scene = b.scene();
	builder::place(scene, b.colour(0.3f, 0.1f, 0.1f, 1.0f, canvas_cx, canvas_cy), 0, 0);
	kiv_source_t *picture = b.image();
	b.filter(picture, id, json);
	kiv_sceneitem_set_scale_filter(builder::place(scene, picture, 16, 10, 4.0f, 3.4f), KIV_SCALE_BILINEAR);
	b.shown = kiv_scene_get_source(scene);
}

// Camera frames of a format, drawn twice: at 1:1 and enlarged, optionally deinterlaced. The
// first item (whose render converts the frame) is moved, so the conversion must not follow it.
void camera_frames(builder &b, enum video_format format, bool full_range, int32_t deinterlace)
{
	kiv_scene_t *scene = b.scene();
	char json[96];
	snprintf(json, sizeof(json), R"({"format": %d, "full_range": %s})", (int)format,
		 full_range ? "true" : "false");
	kiv_source_t *frames = b.source("cross_frames", json);
	if (deinterlace)
		kiv_source_set_deinterlace_mode(frames, deinterlace);
	builder::place(scene, frames, 4, 110);
	kiv_sceneitem_set_scale_filter(builder::place(scene, frames, 100, 8, 2.2f, 2.5f), KIV_SCALE_BILINEAR);
	b.shown = kiv_scene_get_source(scene);
}

std::string mask_json(const char *type)
{
	std::string json = builder::path_json("image_path", test_files().mask);
	json.pop_back();
	return json + R"(, "type": ")" + type + R"(", "stretch": true})";
}

std::string clut_json()
{
	std::string json = builder::path_json("image_path", test_files().cube);
	json.pop_back();
	return json + R"(, "clut_amount": 0.8})";
}

const scene_case scene_cases[] = {
	{"ColourItemsBlendedRotatedAndTransparent",
	 [](builder &b) {
		 kiv_scene_t *scene = b.scene();
		 builder::place(scene, b.colour(0.2f, 0.3f, 0.6f, 1.0f, canvas_cx, canvas_cy), 0, 0);
		 kiv_sceneitem_set_rot(builder::place(scene, b.colour(0.9f, 0.5f, 0.1f, 1.0f, 80, 50), 60, 20), 30.0f);
		 builder::place(scene, b.colour(0.1f, 0.9f, 0.3f, 0.5f, 120, 90), 90, 60);
		 kiv_sceneitem_set_blending_mode(builder::place(scene, b.colour(0.5f, 0.2f, 0.4f, 1.0f, 100, 70), 180, 30),
						  KIV_BLEND_ADDITIVE);
		 kiv_sceneitem_set_blending_mode(builder::place(scene, b.colour(0.6f, 0.8f, 0.3f, 1.0f, 90, 80), 220, 90),
						  KIV_BLEND_MULTIPLY);
		 kiv_sceneitem_set_blending_mode(builder::place(scene, b.colour(0.7f, 0.7f, 0.7f, 1.0f, 60, 60), 20, 110),
						  KIV_BLEND_SCREEN);
		 b.shown = kiv_scene_get_source(scene);
	 }},
	{"ImageScaledPoint", [](builder &b) { scaled_pictures(b, KIV_SCALE_POINT); }},
	{"ImageScaledBilinear", [](builder &b) { scaled_pictures(b, KIV_SCALE_BILINEAR); }},
	{"ImageScaledBicubic", [](builder &b) { scaled_pictures(b, KIV_SCALE_BICUBIC); }},
	{"ImageScaledLanczos", [](builder &b) { scaled_pictures(b, KIV_SCALE_LANCZOS); }},
	{"ImageScaledArea", [](builder &b) { scaled_pictures(b, KIV_SCALE_AREA); }},
	{"ImageCroppedIntoBounds",
	 [](builder &b) {
		 kiv_scene_t *scene = b.scene();
		 kiv_sceneitem_t *item = builder::place(scene, b.image(), 30, 20);
		 struct kiv_sceneitem_crop crop = {6, 4, 10, 8};
		 kiv_sceneitem_set_crop(item, &crop);
		 struct vec2 bounds;
		 vec2_set(&bounds, 200, 140);
		 kiv_sceneitem_set_bounds_type(item, KIV_BOUNDS_SCALE_INNER);
		 kiv_sceneitem_set_bounds(item, &bounds);
		 b.shown = kiv_scene_get_source(scene);
	 }},
	{"RenderToTextureTurnedAndStretched",
	 [](builder &b) {
		 kiv_scene_t *scene = b.scene();
		 builder::place(scene, b.colour(0.05f, 0.3f, 0.2f, 1.0f, canvas_cx, canvas_cy), 0, 0);
		 kiv_source_t *rtt = b.source("cross_texrender", "{}");
		 builder::place(scene, rtt, 10, 10);
		 kiv_sceneitem_set_rot(builder::place(scene, rtt, 260, 20, 1.2f, 0.9f), 15.0f);
		 b.shown = kiv_scene_get_source(scene);
	 }},
	{"ColourCorrectionFilter",
	 [](builder &b) {
		 filtered_picture(b, "color_filter_v2",
				  R"({"gamma": 0.4, "contrast": 0.3, "brightness": 0.05, "saturation": 0.5,
				      "hue_shift": 40.0, "color_multiply": 16777184, "opacity": 0.9})");
	 }},
	{"SharpnessFilter", [](builder &b) { filtered_picture(b, "sharpness_filter", R"({"sharpness": 0.6})"); }},
	{"ChromaKeyFilter",
	 [](builder &b) { filtered_picture(b, "chroma_key_filter_v2", R"({"similarity": 300, "smoothness": 120})"); }},
	{"ColourKeyFilter",
	 [](builder &b) { filtered_picture(b, "color_key_filter_v2", R"({"key_color_type": "red", "similarity": 200})"); }},
	{"LumaKeyFilter",
	 [](builder &b) {
		 filtered_picture(b, "luma_key_filter_v2",
				  R"({"luma_max": 0.8, "luma_max_smooth": 0.1, "luma_min": 0.2, "luma_min_smooth": 0.1})");
	 }},
	{"ColourTableFilter", [](builder &b) { filtered_picture(b, "clut_filter", clut_json()); }},
	{"ImageMaskFilter", [](builder &b) { filtered_picture(b, "mask_filter_v2", mask_json("mask_alpha_filter.effect")); }},
	{"BlendMultiplyMaskFilter",
	 [](builder &b) { filtered_picture(b, "mask_filter_v2", mask_json("blend_mul_filter.effect")); }},
	{"ScaleFilterLanczos",
	 [](builder &b) { filtered_picture(b, "scale_filter", R"({"sampling": "lanczos", "resolution": "40x30"})"); }},
	{"ScaleFilterArea",
	 [](builder &b) { filtered_picture(b, "scale_filter", R"({"sampling": "area", "resolution": "40x30"})"); }},
	{"CropFilter",
	 [](builder &b) { filtered_picture(b, "crop_filter", R"({"left": 5, "top": 3, "right": 9, "bottom": 6})"); }},
	{"ToneMappingFilter", [](builder &b) { filtered_picture(b, "hdr_tonemap_filter", R"({"transform": 1})"); }},
	{"CameraFramesNV12", [](builder &b) { camera_frames(b, VIDEO_FORMAT_NV12, false, 0); }},
	{"CameraFramesI420FullRange", [](builder &b) { camera_frames(b, VIDEO_FORMAT_I420, true, 0); }},
	{"CameraFramesYUY2", [](builder &b) { camera_frames(b, VIDEO_FORMAT_YUY2, false, 0); }},
	{"CameraFramesBGRA", [](builder &b) { camera_frames(b, VIDEO_FORMAT_BGRA, true, 0); }},
	{"DeinterlaceDiscard", [](builder &b) { camera_frames(b, VIDEO_FORMAT_NV12, false, 1); }},
	{"DeinterlaceBlend", [](builder &b) { camera_frames(b, VIDEO_FORMAT_NV12, false, 3); }},
	{"DeinterlaceLinear", [](builder &b) { camera_frames(b, VIDEO_FORMAT_NV12, false, 5); }},
	{"DeinterlaceYadif", [](builder &b) { camera_frames(b, VIDEO_FORMAT_NV12, false, 7); }},
	{"OutputScaledBicubic", [](builder &b) { scaled_pictures(b, KIV_SCALE_DISABLE); }, 224, 126, KIV_SCALE_BICUBIC},
	{"OutputScaledLanczos", [](builder &b) { scaled_pictures(b, KIV_SCALE_DISABLE); }, 224, 126, KIV_SCALE_LANCZOS},
	{"OutputScaledArea", [](builder &b) { scaled_pictures(b, KIV_SCALE_DISABLE); }, 224, 126, KIV_SCALE_AREA},
};

/* ---- one run: the video reset on a module, the scene, a settled NV12 frame ---- */

struct nv12_frame {
	std::vector<uint8_t> y, uv;
	bool operator==(const nv12_frame &other) const { return y == other.y && uv == other.uv; }
};

// The newest NV12 frame of the mix, whole, and the count of video ticks (renders).
class mix_frames {
public:
	mix_frames(uint32_t cx, uint32_t cy) : cx_(cx), cy_(cy) { os_event_init(&event_, OS_EVENT_TYPE_AUTO); }
	~mix_frames() { os_event_destroy(event_); }

	static void callback(void *param, struct video_data *frame)
	{
		mix_frames *self = static_cast<mix_frames *>(param);
		nv12_frame copy;
		copy.y.resize((size_t)self->cx_ * self->cy_);
		copy.uv.resize((size_t)self->cx_ * self->cy_ / 2);
		for (uint32_t row = 0; row < self->cy_; row++)
			memcpy(copy.y.data() + (size_t)row * self->cx_, frame->data[0] + (size_t)row * frame->linesize[0],
			       self->cx_);
		for (uint32_t row = 0; row < self->cy_ / 2; row++)
			memcpy(copy.uv.data() + (size_t)row * self->cx_, frame->data[1] + (size_t)row * frame->linesize[1],
			       self->cx_);
		{
			std::lock_guard<std::mutex> lock(self->mutex_);
			self->last_ = std::move(copy);
			self->count_++;
		}
		os_event_signal(self->event_);
	}

	static void tick(void *param, float)
	{
		mix_frames *self = static_cast<mix_frames *>(param);
		self->ticks_++;
		os_event_signal(self->event_);
	}

	// Waits (bounded) until done() holds; the event fires on every frame and tick.
	bool wait(const std::function<bool()> &done, uint64_t limit_ns = 30000000000ULL)
	{
		const uint64_t end = os_gettime_ns() + limit_ns;
		while (!done()) {
			if (os_gettime_ns() > end)
				return false;
			os_event_timedwait(event_, 100);
		}
		return true;
	}

	// A settled picture: one that holds something and stays the same over several renders
	// (every scene here is still once everything has arrived). Renders, not frames, are
	// counted between the two looks: under load the mix repeats older pictures, and a
	// camera's first frames or a deinterlacer's history may not have arrived yet.
	bool settled(nv12_frame *out, const std::function<bool(const nv12_frame &)> &has_picture)
	{
		const uint64_t end = os_gettime_ns() + 60000000000ULL;
		if (!after_ticks(12))
			return false;
		nv12_frame previous;
		bool have_previous = false;
		while (os_gettime_ns() < end) {
			const size_t seen = frames();
			if (!wait([&] { return frames() > seen; }))
				return false;
			nv12_frame now;
			{
				std::lock_guard<std::mutex> lock(mutex_);
				now = last_;
			}
			if (have_previous && now == previous && has_picture(now)) {
				*out = std::move(now);
				return true;
			}
			previous = std::move(now);
			have_previous = true;
			if (!after_ticks(6))
				return false;
		}
		return false;
	}

private:
	bool after_ticks(long count)
	{
		const long from = ticks_.load() + count;
		return wait([&] { return ticks_.load() >= from; });
	}

	size_t frames()
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return count_;
	}

	uint32_t cx_, cy_;
	std::mutex mutex_;
	nv12_frame last_;
	size_t count_ = 0;
	std::atomic<long> ticks_{0};
	os_event_t *event_ = nullptr;
};

// Whether a frame holds a picture at all: an empty mix is uniform black.
bool has_picture(const nv12_frame &f)
{
	int lo = 255, hi = 0;
	for (uint8_t v : f.y)
		lo = std::min(lo, (int)v), hi = std::max(hi, (int)v);
	return hi - lo > 20;
}

struct module_run {
	std::string error;
	std::string errors; // the error lines logged during the run
	nv12_frame frame;
};

module_run render_with(const char *module, const scene_case &c)
{
	module_run result;
	test_support::LogCapture log;
	if (!kiv_startup("en-US", nullptr, nullptr)) {
		result.error = "kiv_startup failed";
		return result;
	}
	struct kiv_video_info ovi = controller_video_settings(canvas_cx, canvas_cy, module);
	ovi.output_width = c.output_cx;
	ovi.output_height = c.output_cy;
	ovi.scale_type = c.output_scale;
	if (kiv_reset_video(&ovi) != KIV_VIDEO_SUCCESS) {
		result.error = "video reset failed";
	} else {
		kiv_load_all_modules();
		kiv_post_load_modules();
		register_image_source();
		register_colour_source();
		register_texrender_source();
		register_frames_source();

		mix_frames frames(c.output_cx, c.output_cy);
		kiv_add_tick_callback(mix_frames::tick, &frames);
		{
			builder b;
			c.build(b);
			if (!b.shown) {
				result.error = "the scene was not built";
			} else {
				kiv_set_output_source(0, b.shown);
				if (!kiv_add_raw_video_callback(nullptr, mix_frames::callback, &frames))
					result.error = "no raw video callback";
				else if (!frames.settled(&result.frame, has_picture))
					result.error = "no still picture within a minute (an empty mix is not one)";
				kiv_remove_raw_video_callback(mix_frames::callback, &frames);
				kiv_set_output_source(0, nullptr);
			}
		}
		kiv_remove_tick_callback(mix_frames::tick, &frames);
	}
	kiv_shutdown();
	for (const auto &line : log.snapshot())
		if (line.first == LOG_ERROR)
			result.errors += line.second + "\n";
	return result;
}

// Where two frames differ most (plane, x, y and the two values).
struct difference {
	int largest = 0;
	std::string where;
};

difference compare(const nv12_frame &a, const nv12_frame &b, uint32_t cx)
{
	difference d;
	auto plane = [&](const char *name, const std::vector<uint8_t> &pa, const std::vector<uint8_t> &pb) {
		for (size_t i = 0; i < pa.size() && i < pb.size(); i++) {
			const int diff = std::abs((int)pa[i] - (int)pb[i]);
			if (diff > d.largest) {
				d.largest = diff;
				d.where = std::string(name) + " x " + std::to_string(i % cx) + " y " + std::to_string(i / cx) +
					  ": Direct3D 11 " + std::to_string(pa[i]) + ", OpenGL " + std::to_string(pb[i]);
			}
		}
	};
	plane("Y", a.y, b.y);
	plane("UV", a.uv, b.uv);
	return d;
}

// Both planes as one grey picture (Y above UV), for a look at what differs.
std::string write_pgm(const std::string &name, const nv12_frame &f, uint32_t cx)
{
	const std::string path = test_support::temp_path(name + ".pgm");
	std::string bytes = "P5\n" + std::to_string(cx) + " " + std::to_string((f.y.size() + f.uv.size()) / cx) + "\n255\n";
	bytes.append(f.y.begin(), f.y.end());
	bytes.append(f.uv.begin(), f.uv.end());
	test_support::write_file_bytes(path, bytes);
	return path;
}

class GlKivCross : public ::testing::TestWithParam<scene_case> {};

TEST_P(GlKivCross, OpenGLMatchesDirect3D11)
{
	const scene_case &c = GetParam();
	const long allocs = bnum_allocs();
	test_files();
	const module_run d3d11 = render_with("libkiv-d3d11", c);
	const module_run opengl = render_with("libkiv-opengl", c);
	ASSERT_EQ(d3d11.error, "") << "Direct3D 11";
	ASSERT_EQ(opengl.error, "") << "OpenGL";
	EXPECT_EQ(d3d11.errors, "") << "Direct3D 11";
	EXPECT_EQ(opengl.errors, "") << "OpenGL";
	EXPECT_EQ(bnum_allocs(), allocs) << "engine blocks not given back";
	ASSERT_EQ(opengl.frame.y.size(), d3d11.frame.y.size());

	const difference d = compare(d3d11.frame, opengl.frame, c.output_cx);
	printf("%s: largest difference OpenGL against Direct3D 11: %d/255%s%s\n", c.name, d.largest,
	       d.where.empty() ? "" : " at ", d.where.c_str());
	EXPECT_LE(d.largest, tolerance) << d.where;
	if (d.largest > tolerance)
		printf("frames written to %s and %s\n", write_pgm(std::string(c.name) + "-d3d11", d3d11.frame, c.output_cx).c_str(),
		       write_pgm(std::string(c.name) + "-opengl", opengl.frame, c.output_cx).c_str());
}

INSTANTIATE_TEST_SUITE_P(Scenes, GlKivCross, ::testing::ValuesIn(scene_cases),
			 [](const ::testing::TestParamInfo<scene_case> &info) { return std::string(info.param.name); });

// Both conversions of the mix's road, camera frames to RGB and the mix to NV12, keep the
// picture upright on OpenGL: a red band over a blue one, and frames whose red-difference
// rises from the top row to the bottom.
TEST(GlKivUpright, MixAndCameraFramesKeepTheirTopOnOpenGL)
{
	const scene_case bands = {"bands", [](builder &b) {
					  kiv_scene_t *scene = b.scene();
					  builder::place(scene, b.colour(1.0f, 0.0f, 0.0f, 1.0f, canvas_cx, canvas_cy / 2), 0, 0);
					  builder::place(scene, b.colour(0.0f, 0.0f, 1.0f, 1.0f, canvas_cx, canvas_cy / 2), 0,
							 (float)(canvas_cy / 2));
					  char json[64];
					  snprintf(json, sizeof(json), R"({"format": %d})", (int)VIDEO_FORMAT_NV12);
					  builder::place(scene, b.source("cross_frames", json), 0, 0);
					  b.shown = kiv_scene_get_source(scene);
				  }};
	test_files();
	const module_run opengl = render_with("libkiv-opengl", bands);
	ASSERT_EQ(opengl.error, "");
	const std::vector<uint8_t> &y = opengl.frame.y, &uv = opengl.frame.uv;
	auto luma = [&](uint32_t px, uint32_t py) { return (int)y[(size_t)py * canvas_cx + px]; };
	auto cr = [&](uint32_t px, uint32_t py) { return (int)uv[(size_t)(py / 2) * canvas_cx + (px / 2) * 2 + 1]; };
	EXPECT_NEAR(luma(200, 10), 16.0 + 219.0 * 0.2126, 2.0) << "red at the top";
	EXPECT_NEAR(luma(200, canvas_cy - 10), 16.0 + 219.0 * 0.0722, 2.0) << "blue at the bottom";
	EXPECT_LT(cr(40, 4), cr(40, frames_cy - 6)) << "the camera frame's red-difference rises downwards";
}

} // namespace
