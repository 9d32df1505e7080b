#pragma once
// Hardware tone mapping and encoder type of capture devices, switched through vendor
// kernel-streaming properties. A device that answers none of them is left alone.

#include <windows.h>
#include <dshow.h>

#include <ks.h>

#include <functional>
#include <memory>

#include "elgato.h"

// The kernel-streaming control and topology interfaces, declared here with only the
// methods called (the SDK headers at hand do not declare them for user mode).
extern const IID iid_ks_control;
extern const IID iid_ks_topology_info;

struct KsControl : IUnknown {
	virtual HRESULT STDMETHODCALLTYPE KsProperty(PKSPROPERTY property, ULONG propertyLength, void *data,
						     ULONG dataLength, ULONG *returned) = 0;
};

struct KsTopologyInfo : IUnknown {
	virtual HRESULT STDMETHODCALLTYPE get_NumCategories(DWORD *count) = 0;
	virtual HRESULT STDMETHODCALLTYPE get_Category(DWORD index, GUID *category) = 0;
	virtual HRESULT STDMETHODCALLTYPE get_NumConnections(DWORD *count) = 0;
	virtual HRESULT STDMETHODCALLTYPE get_ConnectionInfo(DWORD index, void *info) = 0;
	virtual HRESULT STDMETHODCALLTYPE get_NodeName(DWORD node, WCHAR *name, DWORD size, DWORD *needed) = 0;
	virtual HRESULT STDMETHODCALLTYPE get_NumNodes(DWORD *count) = 0;
	virtual HRESULT STDMETHODCALLTYPE get_NodeType(DWORD node, GUID *type) = 0;
};

void SetToneMapping(IBaseFilter *filter, bool enable);
void SetAVerMediaToneMapping(IKsPropertySet *props, DWORD enable);
bool SetGC553ToneMapping(IBaseFilter *filter, bool enable);
bool FindDevSpecificNode(IBaseFilter *filter, DWORD &nodeId);
void SetElgatoToneMapping(IKsPropertySet *props, bool enable);
bool ReadElgatoHdrState(IKsPropertySet *props);
void SetElgatoEncoderType(IKsPropertySet *props, bool hevc);

// The HID transport the Elgato UVC path opens; tests put their own in its place.
typedef std::function<std::shared_ptr<EGAVHIDInterface>()> ElgatoTransportFactory;
void SetElgatoTransportFactory(ElgatoTransportFactory factory);
