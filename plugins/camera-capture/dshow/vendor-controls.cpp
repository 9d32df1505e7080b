/*
 * Switches tone mapping, reads an HDR flag and picks an encoder type by sending vendor property
 * requests to a capture filter. SetToneMapping tries each vendor's route in turn and ignores
 * refusals, so the caller need not know which card it has. The Elgato route falls back from
 * properties to HID when the property is refused. The transport factory is the shared state,
 * guarded by a mutex.
 */
#include "vendor-controls.h"
#include "dshow-log.h"
#include "foundation/com-ptr.h"

#include <ks.h>
#include <ksmedia.h>

#include <mutex>
#include <string.h>

const IID iid_ks_control = {0x28F54685, 0x06FD, 0x11D2, {0xB2, 0x7A, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
const IID iid_ks_topology_info = {0x720D4AC0, 0x7533, 0x11D4, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

namespace {

// {8A80D56F-FAC5-4692-A416-CF20D4A18F47}
const GUID avermedia_set = {0x8A80D56F, 0xFAC5, 0x4692, {0xA4, 0x16, 0xCF, 0x20, 0xD4, 0xA1, 0x8F, 0x47}};
// {C835261B-FF1C-4C9A-B2F7-93C91FCFBE77}
const GUID gc553_set = {0xC835261B, 0xFF1C, 0x4C9A, {0xB2, 0xF7, 0x93, 0xC9, 0x1F, 0xCF, 0xBE, 0x77}};
// {941C7AC0-C559-11D0-8A2B-00A0C9255AC1}
const GUID node_dev_specific = {0x941C7AC0, 0xC559, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};

std::mutex factory_lock;
ElgatoTransportFactory transport_factory;

// The factory runs with the lock held, so it must not call SetElgatoTransportFactory itself: the
// mutex is not recursive.
std::shared_ptr<EGAVHIDInterface> make_transport()
{
	{
		std::lock_guard<std::mutex> guard(factory_lock);
		if (transport_factory)
			return transport_factory();
	}
	return std::make_shared<EGAVHID>();
}

// KSPROPERTY takes 24 bytes and the two ULONGs 8 more, giving the 32 bytes asserted below.
struct NodeProperty {
	KSPROPERTY property;
	ULONG nodeId;
	ULONG reserved;
};
static_assert(sizeof(NodeProperty) == 32, "a node property request is 32 bytes");

} // namespace

// An empty factory brings back the default EGAVHID transport.
void SetElgatoTransportFactory(ElgatoTransportFactory factory)
{
	std::lock_guard<std::mutex> guard(factory_lock);
	transport_factory = std::move(factory);
}

void SetAVerMediaToneMapping(IKsPropertySet *props, DWORD enable)
{
	// The value travels twice: as the first instance word and at byte 24 of the data block. All
	// other bytes stay zero.
	DWORD instance[2] = {enable, 0};
	BYTE data[32] = {};
	memcpy(data + 24, &enable, 4);
	if (SUCCEEDED(props->Set(avermedia_set, 2, instance, sizeof(instance), data, sizeof(data))))
		LogInfo(L"AVerMedia tonemapper enable=%lu", (unsigned long)enable);
}

bool FindDevSpecificNode(IBaseFilter *filter, DWORD &nodeId)
{
	com_ptr<KsTopologyInfo> topology;
	if (!filter || FAILED(filter->QueryInterface(iid_ks_topology_info, (void **)topology.put())))
		return false;
	DWORD count = 0;
	if (FAILED(topology->get_NumNodes(&count)))
		return false;
	// The scan does not stop at a match, so the last one wins: with matches at nodes 1 and 3,
	// nodeId becomes 3. Without a match nodeId keeps its old value.
	bool found = false;
	for (DWORD i = 0; i < count; i++) {
		GUID type;
		if (SUCCEEDED(topology->get_NodeType(i, &type)) && type == node_dev_specific) {
			nodeId = i;
			found = true;
		}
	}
	return found;
}

bool SetGC553ToneMapping(IBaseFilter *filter, bool enable)
{
	com_ptr<KsControl> control;
	if (!filter || FAILED(filter->QueryInterface(iid_ks_control, (void **)control.put())))
		return false;
	DWORD node = 0;
	if (!FindDevSpecificNode(filter, node))
		return false;
	// Read, change, write back: the device's current block is fetched first so that the bytes not
	// touched here return as they were read.
	NodeProperty request = {};
	request.property.Set = gc553_set;
	request.property.Id = 11;
	request.property.Flags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY;
	request.nodeId = node;
	BYTE data[20] = {};
	ULONG returned = 0;
	// Byte 17 is changed below, so an answer shorter than 18 bytes is refused before anything is
	// written.
	if (FAILED(control->KsProperty(&request.property, sizeof(request), data, sizeof(data), &returned)) ||
	    returned < 18)
		return false;
	data[15] = 2;
	data[17] = enable ? 1 : 0;
	request.property.Flags = KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY;
	if (FAILED(control->KsProperty(&request.property, sizeof(request), data, sizeof(data), &returned)))
		return false;
	LogInfo(L"AVerMedia GC553 tonemapper enable=%d", enable ? 1 : 0);
	return true;
}

void SetElgatoToneMapping(IKsPropertySet *props, bool enable)
{
	ElgatoPropertyAccess access(props, 1);
	if (SUCCEEDED(access.SetToneMappingProperty(enable ? 1 : 0))) {
		LogInfo(L"Elgato GC4K60ProMK2 tonemapper enable=%d", enable ? 1 : 0);
		return;
	}
	// There is no break after a success: every supported device that opens is switched, each
	// through a fresh transport.
	for (const ElgatoUVCDeviceId &id : SupportedElgatoUVCDevices()) {
		std::shared_ptr<EGAVHIDInterface> hid = make_transport();
		if (!hid || hid->Open(id).Failed())
			continue;
		ElgatoUVCDevice device(hid, IsExtendedFramingDevice(id));
		SetUVCToneMapping(device, enable ? 1 : 0);
		LogInfo(L"Elgato UVC device (PID = 0x%04X) tonemapper enable=%d", id.productId, enable ? 1 : 0);
		hid->Close();
	}
}

// A failed read and a signal without HDR both give false.
bool ReadElgatoHdrState(IKsPropertySet *props)
{
	ElgatoPropertyAccess access(props, 2);
	bool flag = false;
	return SUCCEEDED(access.ReadHdrFlag(flag)) && flag;
}

void SetElgatoEncoderType(IKsPropertySet *props, bool hevc)
{
	ElgatoPropertyAccess access(props, 2);
	if (SUCCEEDED(access.SetEncoderTypeProperty(hevc ? 1 : 0)))
		LogInfo(L"Elgato GC4K60SPlus encoder type=%ls", hevc ? L"HEVC" : L"AVC");
}

void SetToneMapping(IBaseFilter *filter, bool enable)
{
	com_ptr<IKsPropertySet> props;
	// A filter without IKsPropertySet is left alone entirely, including the GC553 route that does
	// not use props.
	if (!filter || FAILED(filter->QueryInterface(IID_IKsPropertySet, (void **)props.put())))
		return;
	SetAVerMediaToneMapping(props.get(), enable ? 1 : 0);
	SetGC553ToneMapping(filter, enable);
	SetElgatoToneMapping(props.get(), enable);
}
