#pragma once
// Owners for what the edge code borrows from Windows: COM interface pointers, COM task
// memory and kernel handles, so that every early return (and every thrown failure) gives
// back what it holds. The one copy for the engine, the back ends and the plug-ins.

#ifndef __cplusplus
#error "com-ptr.h is for C++ translation units"
#endif

#include <windows.h>
#include <objbase.h>

#include <utility>

// Owner of one reference on a COM interface; a copy takes a reference of its own.
template <typename T>
class com_ptr {
public:
	com_ptr() = default;
	// Adopts the reference the caller holds (no AddRef).
	explicit com_ptr(T *p) : ptr_(p) {}
	com_ptr(const com_ptr &o) : ptr_(o.ptr_)
	{
		if (ptr_)
			ptr_->AddRef();
	}
	com_ptr(com_ptr &&o) noexcept : ptr_(std::exchange(o.ptr_, nullptr)) {}
	~com_ptr() { reset(); }

	com_ptr &operator=(com_ptr o) noexcept
	{
		std::swap(ptr_, o.ptr_);
		return *this;
	}

	T *get() const { return ptr_; }
	T *operator->() const { return ptr_; }
	explicit operator bool() const { return ptr_ != nullptr; }

	// For out parameters of COM calls: releases what is held first.
	T **put()
	{
		reset();
		return &ptr_;
	}
	void **put_void() { return reinterpret_cast<void **>(put()); }

	void reset()
	{
		if (ptr_)
			std::exchange(ptr_, nullptr)->Release();
	}

private:
	T *ptr_ = nullptr;
};

// Owner of a block COM handed out with CoTaskMemAlloc.
template <typename T>
class co_task_mem_ptr {
public:
	co_task_mem_ptr() = default;
	co_task_mem_ptr(const co_task_mem_ptr &) = delete;
	co_task_mem_ptr &operator=(const co_task_mem_ptr &) = delete;
	~co_task_mem_ptr() { CoTaskMemFree(ptr_); }

	// For out parameters of COM calls: frees what is held first.
	T **put()
	{
		CoTaskMemFree(ptr_);
		ptr_ = nullptr;
		return &ptr_;
	}
	T *get() const { return ptr_; }
	T *operator->() const { return ptr_; }
	explicit operator bool() const { return ptr_ != nullptr; }

private:
	T *ptr_ = nullptr;
};

// Owner of a kernel handle; null and INVALID_HANDLE_VALUE both mean none.
class win_handle {
public:
	win_handle() = default;
	explicit win_handle(HANDLE h) : handle_(h) {}
	win_handle(const win_handle &) = delete;
	win_handle &operator=(const win_handle &) = delete;
	win_handle(win_handle &&o) noexcept : handle_(std::exchange(o.handle_, nullptr)) {}
	win_handle &operator=(win_handle &&o) noexcept
	{
		if (this != &o) {
			close();
			handle_ = std::exchange(o.handle_, nullptr);
		}
		return *this;
	}
	~win_handle() { close(); }

	void close()
	{
		if (valid())
			CloseHandle(handle_);
		handle_ = nullptr;
	}
	bool valid() const { return handle_ && handle_ != INVALID_HANDLE_VALUE; }
	HANDLE get() const { return handle_; }
	operator HANDLE() const { return handle_; }

private:
	HANDLE handle_ = nullptr;
};

// A failed COM call inside code that reports failures by throwing: what was attempted
// and its result. Caught at the module's edge; never crosses a module boundary.
struct HRError {
	const char *str;
	HRESULT hr;
	HRError(const char *str_, HRESULT hr_) : str(str_), hr(hr_) {}
};
