#pragma once
// The H.264 encoder types of AVerMedia C985 and C353 capture cards: engine frames go into
// the card's encoder graph as YV12 samples, the card's packets come back as engine packets,
// and the first packet after each update gives up its SPS and PPS as the stream header.

#include <stdint.h>

#include <string>
#include <vector>

#include "encoder-graph.h"
#include "objects/kiv.h"

struct video_conversion_info;

struct CaptureCardEncoder {
	kiv_encoder_t *encoder = nullptr;
	DShow::VideoEncoder *videoEncoder = nullptr;
	DShow::VideoEncoderConfig config;
	const char *deviceWord = nullptr;
	enum video_format format = VIDEO_FORMAT_NONE;
	// 100-ns units per frame.
	uint64_t frameInterval = 0;
	// Engine frame times step by this much per frame (the output's fps_den).
	uint32_t ptsStep = 1;
	bool first = true;
	std::vector<uint8_t> firstPacket;
	std::vector<uint8_t> header;
};

// Registers one type per kind of card found among the machine's encoder devices.
void RegisterCaptureCardEncoders();
// The same for a given device list: the first C985 registers the C985 type, every C353 the
// C353 type (the engine refuses the repeats).
void RegisterCaptureCardEncoderTypes(const std::vector<DShow::DeviceId> &devices);

// Null when the instance cannot be made (logged).
CaptureCardEncoder *CreateCaptureCardEncoder(kiv_data_t *settings, kiv_encoder_t *encoder, const char *deviceWord);
bool CaptureCardEncoderUpdate(void *data, kiv_data_t *settings);
bool CaptureCardEncoderEncode(void *data, struct encoder_frame *frame, struct encoder_packet *packet,
			      bool *received);
// Makes the engine scale to one of the two sizes the cards encode, in I420.
void CaptureCardEncoderVideoInfo(void *data, struct video_conversion_info *info);

// Whether width / height is at least as near 16:9 as 4:3.
bool NearerWidescreen(double width, double height);
// Splits an Annex-B packet into its SPS and PPS units (start codes included) and the rest.
void SplitAvcHeader(const uint8_t *data, size_t size, std::vector<uint8_t> &header, std::vector<uint8_t> &packet);
