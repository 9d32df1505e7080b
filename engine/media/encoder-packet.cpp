// Encoded packets: shared data buffers whose 32-bit reference count sits just before the
// first data byte, so that every holder of a packet can add a reference instead of copying.

#include <string.h>

#include <atomic>

#include "foundation/bmem.h"
#include "objects/kiv-encoder.h"

namespace {

std::atomic<int32_t> *reference_count(uint8_t *data)
{
	static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t), "the count is a plain 32-bit integer");
	return reinterpret_cast<std::atomic<int32_t> *>(data - sizeof(int32_t));
}

} // namespace

extern "C" {

void kiv_encoder_packet_create_instance(struct encoder_packet *dst, const struct encoder_packet *src)
{
	*dst = *src;
	uint8_t *block = (uint8_t *)bmalloc(sizeof(int32_t) + src->size);
	const int32_t one = 1;
	memcpy(block, &one, sizeof(one));
	if (src->size)
		memcpy(block + sizeof(int32_t), src->data, src->size);
	dst->data = block + sizeof(int32_t);
}

void kiv_encoder_packet_ref(struct encoder_packet *dst, struct encoder_packet *src)
{
	if (!src)
		return;
	if (src->data)
		reference_count(src->data)->fetch_add(1);
	*dst = *src;
}

void kiv_encoder_packet_release(struct encoder_packet *packet)
{
	if (!packet)
		return;
	if (packet->data && reference_count(packet->data)->fetch_sub(1) == 1)
		bfree(packet->data - sizeof(int32_t));
	memset(packet, 0, sizeof(*packet));
}

} // extern "C"
