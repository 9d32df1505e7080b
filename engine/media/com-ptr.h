#pragma once
// Owner of one COM interface pointer: released on every path out of its scope.

#ifndef __cplusplus
#error "com-ptr.h is for C++ translation units"
#endif

template <typename T>
class com_ptr {
public:
	com_ptr() = default;
	~com_ptr() { reset(); }
	com_ptr(const com_ptr &) = delete;
	com_ptr &operator=(const com_ptr &) = delete;

	T *get() const { return ptr_; }
	T *operator->() const { return ptr_; }
	explicit operator bool() const { return ptr_ != nullptr; }

	// For out parameters of COM calls: releases what is held first.
	T **put()
	{
		reset();
		return &ptr_;
	}

	void reset()
	{
		if (ptr_) {
			ptr_->Release();
			ptr_ = nullptr;
		}
	}

private:
	T *ptr_ = nullptr;
};
