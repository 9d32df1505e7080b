#pragma once
// Hardware tone mapping and encoder type of capture devices, switched through vendor
// kernel-streaming properties. A device that answers none of them is left alone.

#include <windows.h>
#include <dshow.h>

#include <functional>
#include <memory>

#include "elgato.h"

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
