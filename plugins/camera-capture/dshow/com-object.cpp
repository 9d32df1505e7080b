/*
 * Supplies the bodies behind single-pin filters and their pins: pin id copies, the pin and media
 * type enumerators, and the filter's state, pin and info queries. An enumerator starts with one
 * reference, which belongs to whoever asked for it, and holds its filter or pin until its own last
 * Release. Interfaces, strings and media types handed out belong to the caller, who must release
 * or free them.
 */
#include "com-object.h"

#include <string.h>

namespace DShow {

HRESULT CopyPinId(const wchar_t *id, LPWSTR *lpId)
{
	if (!lpId)
		return E_POINTER;
	// Counts the terminator and works in bytes: a three-character id takes (3 + 1) * 2 = 8.
	const size_t size = (wcslen(id) + 1) * sizeof(wchar_t);
	wchar_t *copy = (wchar_t *)CoTaskMemAlloc(size);
	if (!copy)
		return E_OUTOFMEMORY;
	memcpy(copy, id, size);
	*lpId = copy;
	return S_OK;
}

STDMETHODIMP FilterMiscFlags::QueryInterface(REFIID riid, void **ppv)
{
	if (!ppv)
		return E_POINTER;
	if (riid == IID_IUnknown)
		return HandOut(this, ppv);
	*ppv = nullptr;
	return E_NOINTERFACE;
}

/* ------------------------------------------------------------------------- */
/* Enumerators                                                               */

SinglePinEnum::SinglePinEnum(IBaseFilter *filter_, IPin *pin_, UINT position)
	: ComSingle(1), filter(filter_), pin(pin_), curPin(position)
{
	// The pin is kept as a plain pointer, so this reference on its owner is what keeps it valid.
	filter->AddRef();
}

SinglePinEnum::~SinglePinEnum() { filter->Release(); }

STDMETHODIMP SinglePinEnum::Next(ULONG cPins, IPin **ppPins, ULONG *pcFetched)
{
	if (!ppPins)
		return E_POINTER;
	ULONG fetched = 0;
	if (curPin == 0 && cPins > 0) {
		HandOut(pin, (void **)&ppPins[0]);
		fetched = 1;
		curPin = 1;
	}
	if (pcFetched)
		*pcFetched = fetched;
	// Fewer pins than asked for gives S_FALSE: Next(3) at the start yields one pin and S_FALSE.
	return fetched == cPins ? S_OK : S_FALSE;
}

STDMETHODIMP SinglePinEnum::Skip(ULONG cPins)
{
	curPin += cPins;
	// From the start, Skip(1) lands on the end and succeeds, while Skip(2) passes it and gives
	// S_FALSE.
	return curPin > 1 ? S_FALSE : S_OK;
}

STDMETHODIMP SinglePinEnum::Reset()
{
	curPin = 0;
	return S_OK;
}

STDMETHODIMP SinglePinEnum::Clone(IEnumPins **ppEnum)
{
	if (!ppEnum)
		return E_POINTER;
	*ppEnum = new (std::nothrow) SinglePinEnum(filter, pin, curPin);
	return *ppEnum ? S_OK : E_OUTOFMEMORY;
}

MediaTypeEnum::MediaTypeEnum(MediaTypeList *list_) : ComSingle(1), list(list_) { list->ListOwner()->AddRef(); }

MediaTypeEnum::~MediaTypeEnum() { list->ListOwner()->Release(); }

STDMETHODIMP MediaTypeEnum::Next(ULONG cMediaTypes, AM_MEDIA_TYPE **ppMediaTypes, ULONG *pcFetched)
{
	if (!ppMediaTypes)
		return E_POINTER;
	ULONG fetched = 0;
	while (fetched < cMediaTypes && curMT < list->MediaTypeCount()) {
		AM_MEDIA_TYPE *mt = CreateMediaTypeCopy(list->MediaTypeAt(curMT));
		// Running out of memory ends the batch early; the copies already made are still counted
		// and belong to the caller.
		if (!mt)
			break;
		ppMediaTypes[fetched++] = mt;
		curMT++;
	}
	if (pcFetched)
		*pcFetched = fetched;
	return fetched == cMediaTypes ? S_OK : S_FALSE;
}

STDMETHODIMP MediaTypeEnum::Skip(ULONG cMediaTypes)
{
	curMT += cMediaTypes;
	return curMT > list->MediaTypeCount() ? S_FALSE : S_OK;
}

STDMETHODIMP MediaTypeEnum::Reset()
{
	curMT = 0;
	return S_OK;
}

STDMETHODIMP MediaTypeEnum::Clone(IEnumMediaTypes **ppEnum)
{
	if (!ppEnum)
		return E_POINTER;
	*ppEnum = new (std::nothrow) MediaTypeEnum(list);
	return *ppEnum ? S_OK : E_OUTOFMEMORY;
}

/* ------------------------------------------------------------------------- */
/* SinglePinFilter                                                           */

STDMETHODIMP SinglePinFilter::GetState(DWORD, FILTER_STATE *State)
{
	if (!State)
		return E_POINTER;
	*State = state;
	return S_OK;
}

STDMETHODIMP SinglePinFilter::EnumPins(IEnumPins **ppEnum)
{
	if (!ppEnum)
		return E_POINTER;
	*ppEnum = new (std::nothrow) SinglePinEnum(this, Pin(), 0);
	return *ppEnum ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP SinglePinFilter::FindPin(LPCWSTR Id, IPin **ppPin)
{
	if (!Id || !ppPin)
		return E_POINTER;
	if (wcscmp(Id, pinId) == 0)
		return HandOut(Pin(), (void **)ppPin);
	*ppPin = nullptr;
	return VFW_E_NOT_FOUND;
}

STDMETHODIMP SinglePinFilter::QueryFilterInfo(FILTER_INFO *pInfo)
{
	if (!pInfo)
		return E_POINTER;
	wcsncpy(pInfo->achName, FilterName(), MAX_FILTER_NAME);
	// wcsncpy leaves a name that fills the buffer unterminated.
	pInfo->achName[MAX_FILTER_NAME - 1] = 0;
	pInfo->pGraph = graph;
	// The caller releases pGraph, so it gets a reference of its own.
	if (graph)
		graph->AddRef();
	return S_OK;
}

} // namespace DShow
