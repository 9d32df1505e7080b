#pragma once
// The source filter that applications see as the camera "ZRL Live Camera": a worker
// thread delivers the newest frame of the frame queue, or a placeholder picture.

#include "output-filter.h"
#include "frame-queue.h"
#include "frame-scaler.h"

#include <atomic>

class VCamFilter : public DShow::OutputFilter {
	HANDLE worker = nullptr;
	frame_queue *queue = nullptr;
	bool in_host = false;
	uint32_t prev_state = 0;
	uint32_t placeholder_width = 0, placeholder_height = 0;
	frame_scaler placeholder_scaler = {};
	const uint8_t *placeholder_source = nullptr;
	uint8_t *placeholder_frame = nullptr;
	uint32_t source_width = 0, source_height = 0;
	uint64_t source_interval = 0;
	uint32_t filter_width = 0, filter_height = 0;
	VideoFormat format = VideoFormat::NV12;
	HANDLE start_event = nullptr, stop_event = nullptr;
	std::atomic<bool> active{false};
	// Held by the worker while it takes, writes and sends a sample: Stop waits on it, so no
	// frame is written into the allocator's buffers or handed downstream once Stop has
	// returned and the graph goes on to disconnect the pin and free what the sink uses.
	CRITICAL_SECTION delivery;
	frame_scaler scaler = {};

	static DWORD WINAPI WorkerThread(void *param);
	void WorkerLoop();
	void DeliverFrame(REFERENCE_TIME t);
	bool WriteSample();
	void CopyQueueFrame(uint8_t *data);
	void CopyPlaceholder(uint8_t *data);
	size_t FrameBytes() const;
	void RebuildPlaceholder();
	void DropQueue();
	bool StopRequested() const;
	void SleepUntil(uint64_t target) const;

protected:
	const wchar_t *FilterName() const override;
	void WaitForDelivery() override;

public:
	VCamFilter();
	~VCamFilter() override;

	// Whether the worker thread runs; a filter without one must not be handed out.
	bool Started() const { return worker != nullptr; }

	STDMETHODIMP Stop() override;
	STDMETHODIMP Pause() override;
	STDMETHODIMP Run(REFERENCE_TIME tStart) override;
};
