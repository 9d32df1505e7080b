#pragma once
// A buffer that ends exactly at an inaccessible page: reading or writing one byte past
// it faults, so overruns show as crashes instead of passing silently.

#include <windows.h>
#include <stdint.h>
#include <string.h>

class GuardedBuffer {
public:
	explicit GuardedBuffer(size_t size) : size_(size)
	{
		const size_t page = 4096;
		const size_t pages = (size + page - 1) / page + 1;
		base_ = (uint8_t *)VirtualAlloc(nullptr, pages * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
		DWORD old = 0;
		VirtualProtect(base_ + (pages - 1) * page, page, PAGE_NOACCESS, &old);
		data_ = base_ + (pages - 1) * page - size;
	}
	~GuardedBuffer() { VirtualFree(base_, 0, MEM_RELEASE); }
	GuardedBuffer(const GuardedBuffer &) = delete;
	GuardedBuffer &operator=(const GuardedBuffer &) = delete;

	uint8_t *data() { return data_; }
	size_t size() const { return size_; }
	uint8_t &operator[](size_t i) { return data_[i]; }
	void fill(uint8_t v) { memset(data_, v, size_); }

private:
	uint8_t *base_ = nullptr;
	uint8_t *data_ = nullptr;
	size_t size_ = 0;
};
