#pragma once
// The camera source's handle on one capture graph, and the lists of video and audio
// capture devices with their capabilities.

#include <windows.h>

#include <memory>
#include <vector>

#include "dshow-types.h"

namespace DShow {

class HDevice;

class Device {
public:
	explicit Device(bool createGraph = false);
	~Device();
	Device(const Device &) = delete;
	Device &operator=(const Device &) = delete;

	bool ResetGraph();
	void ShutdownGraph();
	bool Valid() const;

	bool SetVideoConfig(VideoConfig *config);
	bool SetAudioConfig(AudioConfig *config);
	bool ConnectFilters();
	StartResult Start();
	void Stop();

	bool GetVideoConfig(VideoConfig &config) const;
	bool GetAudioConfig(AudioConfig &config) const;
	bool GetVideoDeviceId(DeviceId &id) const;
	bool GetAudioDeviceId(DeviceId &id) const;

	// Blocks until the property dialog closes.
	void OpenDialog(HWND owner, DeviceDialog type) const;

	static bool EnumVideoDevices(std::vector<VideoDevice> &devices);
	static bool EnumAudioDevices(std::vector<AudioDevice> &devices);

	// The graph behind the handle, for the library's own tests.
	HDevice *Graph() const { return context; }

private:
	HDevice *context;
};

} // namespace DShow
