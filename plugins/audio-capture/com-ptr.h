#pragma once
// Owners for what the capture code borrows from Windows: COM interfaces, kernel handles
// and COM task memory, so that every early return (and every thrown failure) gives back
// what it holds.

#include <windows.h>
#include <objbase.h>

#include <utility>

template<typename T> class ComPtr {
public:
	ComPtr() = default;
	explicit ComPtr(T *p) : ptr(p) {}
	ComPtr(const ComPtr &o) : ptr(o.ptr)
	{
		if (ptr)
			ptr->AddRef();
	}
	ComPtr(ComPtr &&o) noexcept : ptr(std::exchange(o.ptr, nullptr)) {}
	~ComPtr() { Release(); }

	ComPtr &operator=(ComPtr o) noexcept
	{
		std::swap(ptr, o.ptr);
		return *this;
	}

	void Release()
	{
		if (ptr)
			std::exchange(ptr, nullptr)->Release();
	}
	/* Out-parameter of a creating call: whatever was held is released first. */
	T **Assign()
	{
		Release();
		return &ptr;
	}
	void **AssignVoid() { return reinterpret_cast<void **>(Assign()); }
	T *Get() const { return ptr; }
	T *operator->() const { return ptr; }
	explicit operator bool() const { return ptr != nullptr; }

private:
	T *ptr = nullptr;
};

class WinHandle {
public:
	WinHandle() = default;
	explicit WinHandle(HANDLE h) : handle(h) {}
	WinHandle(const WinHandle &) = delete;
	WinHandle &operator=(const WinHandle &) = delete;
	WinHandle(WinHandle &&o) noexcept : handle(std::exchange(o.handle, nullptr)) {}
	WinHandle &operator=(WinHandle &&o) noexcept
	{
		if (this != &o) {
			Close();
			handle = std::exchange(o.handle, nullptr);
		}
		return *this;
	}
	~WinHandle() { Close(); }

	void Close()
	{
		if (Valid())
			CloseHandle(handle);
		handle = nullptr;
	}
	bool Valid() const { return handle && handle != INVALID_HANDLE_VALUE; }
	HANDLE Get() const { return handle; }
	operator HANDLE() const { return handle; }

private:
	HANDLE handle = nullptr;
};

template<typename T> class CoTaskMemPtr {
public:
	CoTaskMemPtr() = default;
	CoTaskMemPtr(const CoTaskMemPtr &) = delete;
	CoTaskMemPtr &operator=(const CoTaskMemPtr &) = delete;
	~CoTaskMemPtr() { CoTaskMemFree(ptr); }
	T **Assign()
	{
		CoTaskMemFree(ptr);
		ptr = nullptr;
		return &ptr;
	}
	T *Get() const { return ptr; }
	T *operator->() const { return ptr; }
	explicit operator bool() const { return ptr != nullptr; }

private:
	T *ptr = nullptr;
};

/* A failed COM call inside the plug-in: what was attempted and its result. Caught by the
 * set-up and create paths; never leaves the plug-in. */
struct HRError {
	const char *str;
	HRESULT hr;
	HRError(const char *str_, HRESULT hr_) : str(str_), hr(hr_) {}
};
