/*
 * Passes NV12 frames between processes through a named mapping that holds a header and three
 * slots. The writer creates the mapping, fills the slots in turn and publishes each frame by its
 * number; a reader opens the mapping read-only and takes the slot of the last published number. A
 * reader has to call frame_queue_get_state until it reports ready, since that call checks the
 * header and sets the slot pointers that frame_queue_read needs. Checked sizes and repeat counts
 * live in a private handle, so a reader writes nothing to shared memory.
 */
#include "frame-queue.h"

#include <windows.h>
#include <string.h>

// One process's private side of the queue. It is allocated zeroed, so a new handle starts as a
// reader with unresolved slots.
struct frame_queue {
	HANDLE mapping;
	bool slots_resolved;
	frame_queue_header *header;
	uint64_t *timestamp[3];
	uint8_t *frame[3];
	// The frame number read last, and below it how often in a row it came back. Frames count from
	// 1, so 0 means that none was read yet.
	uint32_t last_index;
	uint32_t repeat_count;
	bool is_writer;
	// What a reader checked once; shared memory is not trusted again for these.
	uint64_t view_size;
	uint32_t width;
	uint32_t height;
	uint64_t interval;
};

namespace {

// The first slot starts at the next multiple of 32 after the 80-byte header. Each slot has 32
// bytes before its pixels, of which the timestamp takes the first 8.
constexpr uint32_t first_slot = 96;
constexpr uint32_t slot_header = 32;
constexpr uint32_t max_side = 16384;
// A thirtieth of a second in units of 100 ns.
constexpr uint64_t default_interval = 333333;
constexpr uint64_t max_interval = 100000000; // ten seconds

uint32_t align32(uint32_t x) { return (x + 31) & ~31u; }

// Pairs with load_acquire: a process that loads the stored value also sees everything written
// before it.
template <typename T>
void store_release(T *p, T v)
{
	__atomic_store_n(p, v, __ATOMIC_RELEASE);
}

template <typename T>
T load_acquire(const T *p)
{
	return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

frame_queue *new_handle()
{
	void *mem = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(frame_queue));
	return static_cast<frame_queue *>(mem);
}

// Does not test the offsets, so callers pass those of a computed layout that fits the view.
void resolve_slots(frame_queue *queue, const uint32_t offsets[3])
{
	uint8_t *view = reinterpret_cast<uint8_t *>(queue->header);
	for (int i = 0; i < 3; i++) {
		queue->timestamp[i] = reinterpret_cast<uint64_t *>(view + offsets[i]);
		queue->frame[i] = view + offsets[i] + slot_header;
	}
	queue->slots_resolved = true;
}

// A mapping of that name may be stale or foreign: only a header whose every value
// matches the layout for its size, inside the real view, is used.
bool check_header(frame_queue *queue)
{
	const frame_queue_header *h = queue->header;
	// Each value is copied out of the mapping once, and only the copies are tested and kept, so a
	// later change in shared memory has no effect on them.
	const uint32_t width = h->width, height = h->height;
	const uint64_t interval = h->frame_interval;
	uint32_t offsets[3];
	memcpy(offsets, h->slot_offset, sizeof(offsets));
	if (!frame_queue_size_valid(width, height))
		return false;
	const uint64_t frame_size = (uint64_t)width * height * 3 / 2;
	const frame_queue_layout layout = frame_queue_compute_layout(width, height);
	for (int i = 0; i < 3; i++) {
		if (offsets[i] != layout.slot_offset[i])
			return false;
		if ((uint64_t)offsets[i] + slot_header + frame_size > queue->view_size)
			return false;
	}
	queue->width = width;
	queue->height = height;
	queue->interval = frame_queue_sane_interval(interval);
	resolve_slots(queue, layout.slot_offset);
	return true;
}

// Packs rows without their padding; linesize must be at least width.
void copy_plane(uint8_t *dst, const uint8_t *src, uint32_t linesize, uint32_t width, uint32_t rows)
{
	if (linesize == width) {
		memcpy(dst, src, (size_t)width * rows);
		return;
	}
	for (uint32_t y = 0; y < rows; y++)
		memcpy(dst + (size_t)y * width, src + (size_t)y * linesize, width);
}

} // namespace

bool frame_queue_size_valid(uint64_t width, uint64_t height)
{
	// Sides are even because NV12 has one chroma pair per 2x2 block. The upper bound also keeps
	// the layout's 32-bit sums from overflowing: 16384 x 16384 needs 402653184 bytes a frame,
	// about 1.2 billion for three slots.
	return width >= 2 && height >= 2 && width <= max_side && height <= max_side && width % 2 == 0 &&
	       height % 2 == 0;
}

uint64_t frame_queue_sane_interval(uint64_t interval)
{
	return interval == 0 || interval > max_interval ? default_interval : interval;
}

// Needs a size that frame_queue_size_valid accepts. For 2 x 2 a frame is 6 bytes: slot 1 starts at
// 96 + 6 + 32 = 134, rounded up to 160, slot 2 at 198, rounded up to 224, and the total of 262
// becomes 288.
frame_queue_layout frame_queue_compute_layout(uint32_t width, uint32_t height)
{
	const uint32_t frame_size = (width * height * 3) / 2;
	frame_queue_layout layout;
	layout.slot_offset[0] = first_slot;
	layout.slot_offset[1] = align32(first_slot + frame_size + slot_header);
	layout.slot_offset[2] = align32(layout.slot_offset[1] + frame_size + slot_header);
	layout.total_size = align32(layout.slot_offset[2] + frame_size + slot_header);
	return layout;
}

frame_queue *frame_queue_create(uint32_t width, uint32_t height, uint64_t interval)
{
	if (!frame_queue_size_valid(width, height))
		return nullptr;
	HANDLE probe = OpenFileMappingW(FILE_MAP_READ, FALSE, FRAME_QUEUE_NAME);
	if (probe) {
		CloseHandle(probe);
		return nullptr;
	}
	const frame_queue_layout layout = frame_queue_compute_layout(width, height);
	HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, layout.total_size,
					   FRAME_QUEUE_NAME);
	if (!mapping)
		return nullptr;
	// For a name in use CreateFileMappingW still succeeds and returns the existing mapping, so
	// only the last error tells the cases apart. It has to be read before another call changes it.
	if (GetLastError() == ERROR_ALREADY_EXISTS) {
		// Another writer won the race between the probe and the creation.
		CloseHandle(mapping);
		return nullptr;
	}
	void *view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
	frame_queue *queue = view ? new_handle() : nullptr;
	if (!queue) {
		if (view)
			UnmapViewOfFile(view);
		CloseHandle(mapping);
		return nullptr;
	}
	frame_queue_header *h = static_cast<frame_queue_header *>(view);
	// Zeroes everything up to the first slot, so the first frame gets number 1. The state stays at
	// starting until a whole frame is written, which keeps readers from checking the header while
	// it is being filled.
	memset(h, 0, first_slot);
	h->state = FRAME_QUEUE_STARTING;
	memcpy(h->slot_offset, layout.slot_offset, sizeof(h->slot_offset));
	h->kind = 0;
	h->width = width;
	h->height = height;
	h->frame_interval = interval;
	queue->mapping = mapping;
	queue->header = h;
	queue->is_writer = true;
	queue->view_size = layout.total_size;
	queue->width = width;
	queue->height = height;
	queue->interval = interval;
	resolve_slots(queue, layout.slot_offset);
	// The writer's pointers are its own; only readers report resolution.
	queue->slots_resolved = false;
	return queue;
}

frame_queue *frame_queue_open()
{
	HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, FRAME_QUEUE_NAME);
	if (!mapping)
		return nullptr;
	void *view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
	MEMORY_BASIC_INFORMATION info = {};
	frame_queue *queue = nullptr;
	// The region size is the real extent of the view and must cover the header before a field is
	// read. The slots stay unresolved, as the writer may not be ready yet.
	if (view && VirtualQuery(view, &info, sizeof(info)) == sizeof(info) && info.RegionSize >= first_slot)
		queue = new_handle();
	if (!queue) {
		if (view)
			UnmapViewOfFile(view);
		CloseHandle(mapping);
		return nullptr;
	}
	queue->mapping = mapping;
	queue->header = static_cast<frame_queue_header *>(view);
	queue->view_size = info.RegionSize;
	return queue;
}

uint32_t frame_queue_get_state(frame_queue *queue)
{
	if (!queue)
		return FRAME_QUEUE_INVALID;
	const uint32_t state = load_acquire(&queue->header->state);
	if (state < FRAME_QUEUE_STARTING || state > FRAME_QUEUE_STOPPING)
		return FRAME_QUEUE_INVALID;
	// A reader's header check runs on the first ready state and again on later calls until it
	// passes; after that the values in the handle are used.
	if (!queue->is_writer && !queue->slots_resolved && state == FRAME_QUEUE_READY && !check_header(queue))
		return FRAME_QUEUE_INVALID;
	return state;
}

// Answers from the handle, not from the mapping. Each output pointer may be null.
bool frame_queue_get_info(frame_queue *queue, uint32_t *width, uint32_t *height, uint64_t *interval)
{
	const bool known = queue && (queue->is_writer || queue->slots_resolved);
	if (width)
		*width = known ? queue->width : 0;
	if (height)
		*height = known ? queue->height : 0;
	if (interval)
		*interval = known ? queue->interval : 0;
	return known;
}

bool frame_queue_write(frame_queue *queue, const uint8_t *const planes[2], const uint32_t linesize[2],
		       uint64_t timestamp)
{
	if (!queue || !queue->is_writer || !planes || !planes[0] || !planes[1] || !linesize)
		return false;
	if (linesize[0] < queue->width || linesize[1] < queue->width)
		return false;
	frame_queue_header *h = queue->header;
	// A plain read is enough, as only the writer changes this count. Frame 1 goes to slot 1, frame
	// 2 to slot 2 and frame 3 to slot 0.
	const uint32_t n = h->write_count + 1;
	store_release(&h->write_count, n);
	const uint32_t i = n % 3;
	*queue->timestamp[i] = timestamp;
	uint8_t *frame = queue->frame[i];
	copy_plane(frame, planes[0], linesize[0], queue->width, queue->height);
	// Chroma follows luma directly. Its rows are also width bytes long, since width / 2 pairs take
	// two bytes each, but there are half as many.
	copy_plane(frame + (size_t)queue->width * queue->height, planes[1], linesize[1], queue->width,
		   queue->height / 2);
	// Published after the pixels and the timestamp, so a reader that loads this number finds the
	// frame complete. Ready comes last, so that a reader resolving its slots already has a frame
	// to take.
	store_release(&h->last_frame, n);
	store_release(&h->state, (uint32_t)FRAME_QUEUE_READY);
	return true;
}

bool frame_queue_read(frame_queue *queue, const frame_scaler *scaler, uint8_t *dst, uint64_t *timestamp)
{
	if (!queue || queue->is_writer || !queue->slots_resolved || !scaler || !dst)
		return false;
	if (scaler->src_width != (int32_t)queue->width || scaler->src_height != (int32_t)queue->height)
		return false;
	const uint32_t k = load_acquire(&queue->header->last_frame);
	const uint32_t state = load_acquire(&queue->header->state);
	if (state != FRAME_QUEUE_READY)
		return false;
	if (k == queue->last_index) {
		// The first read and nine repeats deliver the frame; the tenth repeat returns false and
		// leaves dst alone.
		if (++queue->repeat_count == 10)
			return false;
	} else {
		queue->repeat_count = 0;
		queue->last_index = k;
	}
	// The slot of frame k is next written for frame k + 3, and the scaler has to be done by then:
	// frame 4 lies in slot 1, which frame 7 reuses.
	const uint32_t i = k % 3;
	if (timestamp)
		*timestamp = *queue->timestamp[i];
	frame_scaler_run(scaler, dst, queue->frame[i]);
	return true;
}

void frame_queue_close(frame_queue *queue)
{
	if (!queue)
		return;
	// Written while the view is still mapped. The mapping lives on while a reader has it open, so
	// that reader can still see the stopping state.
	if (queue->is_writer)
		store_release(&queue->header->state, (uint32_t)FRAME_QUEUE_STOPPING);
	UnmapViewOfFile(queue->header);
	CloseHandle(queue->mapping);
	HeapFree(GetProcessHeap(), 0, queue);
}
