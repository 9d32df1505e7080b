/*
 * Wraps the C runtime's aligned heap and keeps one atomic count of live blocks, shared by all
 * threads. The count rises in bmalloc and in brealloc of null and falls in bfree, so a block has
 * to be both obtained and released here.
 */
#include "bmem.h"
#include "base.h"

#include <malloc.h>
#include <atomic>

namespace {

constexpr size_t alignment = 32;
std::atomic<long> live_allocations{0};

[[noreturn]] void out_of_memory(size_t size)
{
	os_oom();
	bcrash("Out of memory while trying to allocate %lu bytes", (unsigned long)(uint32_t)size);
}

} // namespace

void *bmalloc(size_t size)
{
	if (!size) {
		os_breakpoint();
		bcrash("bmalloc: Allocating 0 bytes is broken behavior, please fix your code!");
	}

	void *block = _aligned_malloc(size, alignment);
	if (!block)
		out_of_memory(size);

	live_allocations.fetch_add(1);
	return block;
}

void *brealloc(void *block, size_t size)
{
	// Resizing an existing block leaves the count alone, as it is still one block even if it
	// moves.
	if (!block)
		live_allocations.fetch_add(1);

	if (!size) {
		os_breakpoint();
		bcrash("brealloc: Allocating 0 bytes is broken behavior, please fix your code!");
	}

	void *resized = _aligned_realloc(block, size, alignment);
	if (!resized)
		out_of_memory(size);
	return resized;
}

void bfree(void *block)
{
	if (!block)
		return;
	// Blocks from the aligned functions must not go to plain free.
	_aligned_free(block);
	live_allocations.fetch_sub(1);
}

void *bmemdup(const void *src, size_t size)
{
	void *copy = bmalloc(size);
	if (size)
		memcpy(copy, src, size);
	return copy;
}

long bnum_allocs(void)
{
	return live_allocations.load();
}

int base_get_alignment(void)
{
	return (int)alignment;
}
