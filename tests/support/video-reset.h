#pragma once
// The video settings the controller resets the engine with (30 fps, NV12 in Rec. 709 limited
// range, GPU conversion, bicubic scaling, on Direct3D 11 unless another back end is named), at
// a canvas size of the caller's choice. Tests and benchmarks that run the engine's video as the
// program does start from these.

#include <stdint.h>

#include "objects/kiv.h"

inline struct kiv_video_info controller_video_settings(uint32_t width, uint32_t height,
						       const char *graphics_module = "libkiv-d3d11")
{
	struct kiv_video_info ovi = {};
	ovi.graphics_module = graphics_module;
	ovi.fps_num = 30;
	ovi.fps_den = 1;
	ovi.base_width = ovi.output_width = width;
	ovi.base_height = ovi.output_height = height;
	ovi.output_format = VIDEO_FORMAT_NV12;
	ovi.adapter = 0;
	ovi.gpu_conversion = true;
	ovi.colorspace = VIDEO_CS_709;
	ovi.range = VIDEO_RANGE_PARTIAL;
	ovi.scale_type = KIV_SCALE_BICUBIC;
	return ovi;
}

// Resets the engine's video with those settings on Direct3D 11; kiv_reset_video's result.
inline int reset_video_d3d11(uint32_t width, uint32_t height)
{
	struct kiv_video_info ovi = controller_video_settings(width, height);
	return kiv_reset_video(&ovi);
}
