/*
 * Lets a test describe a capture device by filling public fields, hand it to the library, and read
 * back counters and recorded calls. The library reaches a FakePin through FakeFilter's EnumPins,
 * and flags on each object decide which interfaces QueryInterface admits to. Fields are read at
 * the time of the call, so a test can change an answer between two calls. Pins and samples own the
 * media types put into them, while a filter merely points at its pins, which must outlive its use.
 * DShowLog stays registered as the log callback for as long as it lives.
 */
#pragma once
// Hand-made DirectShow objects for the capture library's tests: pins with chosen
// capabilities and categories, filters made of them, vendor property sets that record
// what they are sent, and media samples with chosen times. Objects are owned by the test
// (stack or unique_ptr); their reference counts only count.

#include <windows.h>
#include <dshow.h>
#include <ks.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "dshow-log.h"
#include "dshow-types.h"

namespace fakes {

// Collects the library's log lines.
class DShowLog {
public:
	DShowLog() { SetDShowLogCallback(&DShowLog::callback, this); }
	// Unregisters first thing, because the callback's parameter is this object.
	~DShowLog() { SetDShowLogCallback(nullptr, nullptr); }
	int count(int level, const std::wstring &part) const;
	bool contains(const std::wstring &part) const { return count(-1, part) > 0; }
	// Guarded by lock_ in callback and count. Reading it directly takes no lock, so do that only
	// when no other thread can log.
	std::vector<std::pair<int, std::wstring>> lines;

private:
	static void callback(DShowLogLevel level, const wchar_t *message, void *param);
	mutable CRITICAL_SECTION lock_;
	// A member declared after lock_, so the critical section is ready before the constructor body
	// registers the callback and the first line can arrive.
	struct Init {
		Init(CRITICAL_SECTION &cs) { InitializeCriticalSection(&cs); }
	} init_{lock_};
};

// Gives any set of COM interfaces one shared reference count. It starts at 1 and Release never
// deletes, so a fake on the stack survives however many references the library takes and drops. A
// type that lives on the heap has to override Release, as the enumerator does.
template <typename... Interfaces>
class Unknown : public Interfaces... {
public:
	virtual ~Unknown() = default;
	STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
	STDMETHODIMP_(ULONG) Release() override { return --refs; }
	std::atomic<ULONG> refs{1};
};

// A capability row offered through IAMStreamConfig.
struct VideoCap {
	VideoFormat format;
	int minW, minH, maxW, maxH, granX, granY;
	long long minInterval, maxInterval;
};

// One sample width with ranges for the rest. GetStreamCaps offers the largest channel count and
// rate as the media type and puts the ranges in the capability structure.
struct AudioCap {
	int bits, minChannels, maxChannels, minRate, maxRate;
};

// The caller owns the result and frees it with DeleteMediaType, unless it goes into a fake's owned
// field.
AM_MEDIA_TYPE *NewVideoType(VideoFormat format, int width, int height, long long interval);
AM_MEDIA_TYPE *NewAudioType(int bits, int channels, int rate);

class FakePin : public Unknown<IPin, IAMStreamConfig, IKsPropertySet> {
public:
	FakePin(PIN_DIRECTION dir, const wchar_t *name) : dir_(dir), name_(name) {}
	~FakePin() override;

	// What the pin answers.
	bool hasStreamConfig = true;
	bool hasPropertySet = true;
	GUID category = PIN_CATEGORY_CAPTURE;
	// A failure here makes GetNumberOfCapabilities fail. The tests rely on E_NOTIMPL sending the
	// library to the enumerated types, and on E_FAIL ending the enumeration.
	HRESULT capsResult = S_OK;
	int reportedCapsSize = -1; // -1: the structure's own size
	std::vector<VideoCap> videoCaps;
	// If not empty, these are offered in place of videoCaps.
	std::vector<AudioCap> audioCaps;
	std::vector<AM_MEDIA_TYPE *> types; // EnumMediaTypes, owned
	AM_MEDIA_TYPE *current = nullptr;   // GetFormat, owned
	// Not owned; null means the pin is free.
	IPin *connectedTo = nullptr;
	int setFormatCalls = 0;

	STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;

	STDMETHODIMP Connect(IPin *, const AM_MEDIA_TYPE *) override { return E_NOTIMPL; }
	STDMETHODIMP ReceiveConnection(IPin *, const AM_MEDIA_TYPE *) override { return E_NOTIMPL; }
	STDMETHODIMP Disconnect() override { return S_OK; }
	STDMETHODIMP ConnectedTo(IPin **pin) override;
	STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE *) override { return E_NOTIMPL; }
	STDMETHODIMP QueryPinInfo(PIN_INFO *info) override;
	STDMETHODIMP QueryDirection(PIN_DIRECTION *dir) override
	{
		*dir = dir_;
		return S_OK;
	}
	STDMETHODIMP QueryId(LPWSTR *) override { return E_NOTIMPL; }
	STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE *) override { return S_OK; }
	STDMETHODIMP EnumMediaTypes(IEnumMediaTypes **out) override;
	STDMETHODIMP QueryInternalConnections(IPin **, ULONG *) override { return E_NOTIMPL; }
	STDMETHODIMP EndOfStream() override { return S_OK; }
	STDMETHODIMP BeginFlush() override { return S_OK; }
	STDMETHODIMP EndFlush() override { return S_OK; }
	STDMETHODIMP NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }

	// Counts the call and leaves current alone, so GetFormat goes on answering the type the test
	// chose.
	STDMETHODIMP SetFormat(AM_MEDIA_TYPE *) override
	{
		setFormatCalls++;
		return S_OK;
	}
	STDMETHODIMP GetFormat(AM_MEDIA_TYPE **pmt) override;
	STDMETHODIMP GetNumberOfCapabilities(int *count, int *size) override;
	STDMETHODIMP GetStreamCaps(int index, AM_MEDIA_TYPE **pmt, BYTE *caps) override;

	STDMETHODIMP Set(REFGUID, DWORD, void *, DWORD, void *, DWORD) override { return E_NOTIMPL; }
	STDMETHODIMP Get(REFGUID set, DWORD id, void *, DWORD, void *data, DWORD size, DWORD *returned) override;
	STDMETHODIMP QuerySupported(REFGUID, DWORD, DWORD *) override { return E_NOTIMPL; }

private:
	PIN_DIRECTION dir_;
	std::wstring name_;
};

// A property set on a device filter: answers Get from a table, records every Set.
struct PropertyCall {
	GUID set;
	DWORD id;
	std::vector<BYTE> instance;
	std::vector<BYTE> data;
};

class FakeFilter : public Unknown<IBaseFilter, IKsPropertySet> {
public:
	~FakeFilter() override = default;
	std::vector<FakePin *> pins; // not owned
	// Off by default, so a plain filter looks like a device without vendor properties.
	bool hasPropertySet = false;
	// Fills data and picks the result; while it is unset, Get answers that the property set is
	// unsupported.
	std::function<HRESULT(const GUID &set, DWORD id, BYTE *data, DWORD size)> onGet;
	std::function<HRESULT(const PropertyCall &call)> onSet;
	std::vector<PropertyCall> sets;
	int gets = 0;
	// Answers other interfaces: the object for an IID, or null.
	std::function<IUnknown *(REFIID riid)> extra;

	STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
	STDMETHODIMP GetClassID(CLSID *) override { return E_NOTIMPL; }
	STDMETHODIMP Stop() override { return S_OK; }
	STDMETHODIMP Pause() override { return S_OK; }
	STDMETHODIMP Run(REFERENCE_TIME) override { return S_OK; }
	// Stays at stopped whatever Run or Pause was called, as the filter keeps no state.
	STDMETHODIMP GetState(DWORD, FILTER_STATE *s) override
	{
		*s = State_Stopped;
		return S_OK;
	}
	STDMETHODIMP SetSyncSource(IReferenceClock *) override { return S_OK; }
	STDMETHODIMP GetSyncSource(IReferenceClock **c) override
	{
		*c = nullptr;
		return S_OK;
	}
	STDMETHODIMP EnumPins(IEnumPins **out) override;
	STDMETHODIMP FindPin(LPCWSTR, IPin **) override { return E_NOTIMPL; }
	STDMETHODIMP QueryFilterInfo(FILTER_INFO *) override { return E_NOTIMPL; }
	STDMETHODIMP JoinFilterGraph(IFilterGraph *, LPCWSTR) override { return S_OK; }
	STDMETHODIMP QueryVendorInfo(LPWSTR *) override { return E_NOTIMPL; }

	STDMETHODIMP Set(REFGUID set, DWORD id, void *inst, DWORD inst_size, void *data, DWORD size) override;
	STDMETHODIMP Get(REFGUID set, DWORD id, void *, DWORD, void *data, DWORD size, DWORD *returned) override;
	STDMETHODIMP QuerySupported(REFGUID, DWORD, DWORD *) override { return E_NOTIMPL; }
};

// A media sample with chosen bytes, times and announced media type.
class FakeSample : public Unknown<IMediaSample> {
public:
	// With timed false, GetTime reports that no time is set and start and stop are ignored.
	FakeSample(size_t size, bool timed, long long start = 0, long long stop = 0, BYTE fill = 0)
		: bytes(size, fill), timed_(timed), start_(start), stop_(stop)
	{
	}
	~FakeSample() override;
	std::vector<BYTE> bytes;
	AM_MEDIA_TYPE *mediaType = nullptr; // owned; handed out by GetMediaType

	STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
	// Points into bytes, so resizing the vector makes an earlier pointer stale.
	STDMETHODIMP GetPointer(BYTE **p) override
	{
		*p = bytes.data();
		return S_OK;
	}
	STDMETHODIMP_(long) GetSize() override { return (long)bytes.size(); }
	STDMETHODIMP GetTime(REFERENCE_TIME *start, REFERENCE_TIME *stop) override;
	STDMETHODIMP SetTime(REFERENCE_TIME *, REFERENCE_TIME *) override { return E_NOTIMPL; }
	STDMETHODIMP IsSyncPoint() override { return S_OK; }
	STDMETHODIMP SetSyncPoint(BOOL) override { return S_OK; }
	STDMETHODIMP IsPreroll() override { return S_FALSE; }
	STDMETHODIMP SetPreroll(BOOL) override { return S_OK; }
	STDMETHODIMP_(long) GetActualDataLength() override { return (long)bytes.size(); }
	STDMETHODIMP SetActualDataLength(long) override { return S_OK; }
	STDMETHODIMP GetMediaType(AM_MEDIA_TYPE **pmt) override;
	STDMETHODIMP SetMediaType(AM_MEDIA_TYPE *) override { return E_NOTIMPL; }
	STDMETHODIMP IsDiscontinuity() override { return S_FALSE; }
	STDMETHODIMP SetDiscontinuity(BOOL) override { return S_OK; }
	STDMETHODIMP GetMediaTime(LONGLONG *, LONGLONG *) override { return VFW_E_MEDIA_TIME_NOT_SET; }
	STDMETHODIMP SetMediaTime(LONGLONG *, LONGLONG *) override { return E_NOTIMPL; }

private:
	bool timed_;
	long long start_, stop_;
};

} // namespace fakes
