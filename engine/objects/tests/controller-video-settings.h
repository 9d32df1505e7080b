#pragma once
// The video settings the controller resets the engine with (Direct3D 11, 30 fps, NV12 Rec. 709
// limited range, GPU conversion, bicubic), at a canvas size of the test's choice.

#include "objects/kiv.h"

inline struct kiv_video_info controller_video_settings(uint32_t width, uint32_t height)
{
	struct kiv_video_info ovi = {};
	ovi.graphics_module = "libkiv-d3d11";
	ovi.fps_num = 30;
	ovi.fps_den = 1;
	ovi.base_width = width;
	ovi.base_height = height;
	ovi.output_width = width;
	ovi.output_height = height;
	ovi.output_format = VIDEO_FORMAT_NV12;
	ovi.adapter = 0;
	ovi.gpu_conversion = true;
	ovi.colorspace = VIDEO_CS_709;
	ovi.range = VIDEO_RANGE_PARTIAL;
	ovi.scale_type = KIV_SCALE_BICUBIC;
	return ovi;
}
