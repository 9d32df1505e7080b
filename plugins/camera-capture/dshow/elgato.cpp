/*
 * Carries vendor settings to Elgato devices by two separate routes. For UVC devices,
 * WriteUVCRegister frames a register write for the device's generation and EGAVHID sends it as a
 * HID output report; Open has to succeed first, because it supplies both the handle and the report
 * sizes. For devices with vendor property sets, ElgatoPropertyAccess reads and writes through
 * IKsPropertySet and checks a status block's sum before using its contents. The HID route reports
 * EGAVOutcome values, the property route HRESULTs.
 */
#include "elgato.h"

extern "C" {
#include <hidsdi.h>
#include <hidpi.h>
}
#include <setupapi.h>

#include <string.h>

namespace {

// {D1E5209F-68FD-4529-BEE0-5E7A1F479226}
const GUID property_set_kind1 = {0xD1E5209F, 0x68FD, 0x4529, {0xBE, 0xE0, 0x5E, 0x7A, 0x1F, 0x47, 0x92, 0x26}};
// {D1E5209F-68FD-4529-BEE0-5E7A1F479224}
const GUID property_set_kind2 = {0xD1E5209F, 0x68FD, 0x4529, {0xBE, 0xE0, 0x5E, 0x7A, 0x1F, 0x47, 0x92, 0x24}};

constexpr size_t caps_bytes = 64;
// HidP_GetCaps writes a whole HIDP_CAPS into the byte block, so the two sizes must agree.
static_assert(sizeof(HIDP_CAPS) == caps_bytes, "the capability block holds HIDP_CAPS");

const HIDP_CAPS *as_caps(const uint8_t *block) { return (const HIDP_CAPS *)block; }

} // namespace

bool EGAVOutcome::Succeeded() const
{
	// A nonzero code decides by its sign, and kind and value count when it is 0. With kind 1 the
	// value is an HRESULT, so S_FALSE (1) succeeds; with kinds 2 to 4 the same value 1 fails. A
	// default-constructed outcome has kind 0 and fails.
	if (code != 0)
		return code > 0;
	switch (kind) {
	case 1: return value >= 0;
	case 2:
	case 3:
	case 4: return value == 0;
	default: return false;
	}
}

std::vector<ElgatoUVCDeviceId> SupportedElgatoUVCDevices()
{
	return {{1, 0x0FD9, 0x006A, 0}, {1, 0x0FD9, 0x0082, 0}, {1, 0x0FD9, 0x008A, 0}};
}

// Depends on the list's order: the first entry uses the short framing, and an id that differs from
// it in any field counts as extended.
bool IsExtendedFramingDevice(const ElgatoUVCDeviceId &id) { return !(id == SupportedElgatoUVCDevices()[0]); }

// The block starts zeroed, so the report lengths read as 0 until Open fills it.
EGAVHID::EGAVHID() : caps_(new uint8_t[caps_bytes]()) {}

EGAVHID::~EGAVHID() { delete[] caps_; }

// Takes the first present HID interface that can be opened and matches the vendor and product ids;
// kind and reserved are not compared. NoDevice is returned when the search ends without a match.
EGAVOutcome EGAVHID::Open(const ElgatoUVCDeviceId &id)
{
	EGAVOutcome outcome(EGAVCode::NoDevice);
	GUID hid_class;
	HidD_GetHidGuid(&hid_class);
	HDEVINFO set = SetupDiGetClassDevsA(&hid_class, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
	if (set == INVALID_HANDLE_VALUE)
		return outcome;
	for (DWORD index = 0;; index++) {
		SP_DEVICE_INTERFACE_DATA iface = {};
		iface.cbSize = sizeof(iface);
		if (!SetupDiEnumDeviceInterfaces(set, nullptr, &hid_class, index, &iface))
			break;
		DWORD needed = 0;
		// Called without a buffer to learn the size needed; its failure is expected and not
		// tested.
		SetupDiGetDeviceInterfaceDetailA(set, &iface, nullptr, 0, &needed, nullptr);
		if (needed < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A))
			break;
		std::vector<uint8_t> detail_bytes(needed);
		auto *detail = (SP_DEVICE_INTERFACE_DETAIL_DATA_A *)detail_bytes.data();
		// The API wants the size of the fixed structure here, not that of the larger buffer with
		// the path behind it.
		detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
		if (!SetupDiGetDeviceInterfaceDetailA(set, &iface, detail, needed, nullptr, nullptr) ||
		    !detail->DevicePath[0])
			break;
		HANDLE file = CreateFileA(detail->DevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
					  nullptr, OPEN_EXISTING, 0, nullptr);
		// An interface that refuses read and write access does not end the search.
		if (file == INVALID_HANDLE_VALUE)
			continue;
		HIDD_ATTRIBUTES attributes = {};
		attributes.Size = sizeof(attributes);
		PHIDP_PREPARSED_DATA preparsed = nullptr;
		// The preparsed data is requested last, so a device that does not match leaves nothing to
		// free.
		if (HidD_GetAttributes(file, &attributes) && attributes.VendorID == id.vendorId &&
		    attributes.ProductID == id.productId && HidD_GetPreparsedData(file, &preparsed)) {
			HidP_GetCaps(preparsed, (PHIDP_CAPS)caps_);
			HidD_FreePreparsedData(preparsed);
			// The object takes over the handle, and the break skips the CloseHandle below.
			device_ = file;
			opened_ = true;
			outcome = EGAVOutcome(EGAVCode::Success);
			break;
		}
		CloseHandle(file);
	}
	SetupDiDestroyDeviceInfoList(set);
	return outcome;
}

EGAVOutcome EGAVHID::Close()
{
	if (device_ && device_ != INVALID_HANDLE_VALUE)
		CloseHandle(device_);
	// Marks the handle as gone, so a repeated Close does not close it twice.
	device_ = INVALID_HANDLE_VALUE;
	return EGAVOutcome(EGAVCode::Success);
}

// Appends the report, including its leading id byte, to buffer, which must hold fewer bytes than
// one input report on entry. A length of 0 requests the device's full report length; another value
// replaces it.
EGAVOutcome EGAVHID::ReadInput(std::vector<uint8_t> &buffer, uint8_t reportId, size_t length)
{
	const size_t report_bytes = as_caps(caps_)->InputReportByteLength;
	if (buffer.size() >= report_bytes)
		return EGAVOutcome(EGAVCode::BadSize);
	std::vector<uint8_t> report(report_bytes, 0);
	if (report.empty())
		report.resize(1);
	report[0] = reportId;
	if (length > 0)
		report.resize(length, 0);
	if (!HidD_GetInputReport(device_, report.data(), (ULONG)report.size()))
		return EGAVOutcome(EGAVCode::ReportFailed);
	buffer.insert(buffer.end(), report.begin(), report.end());
	return EGAVOutcome(EGAVCode::Success);
}

EGAVOutcome EGAVHID::WriteOutput(const std::vector<uint8_t> &bytes, uint8_t reportId)
{
	if (!opened_)
		return EGAVOutcome(EGAVCode::NotOpen);
	const size_t report_bytes = as_caps(caps_)->OutputReportByteLength;
	// One byte of the report is taken by the id, so a 64-byte report carries up to 63 bytes.
	// Testing for 0 first keeps the subtraction from wrapping.
	if (report_bytes == 0 || bytes.size() > report_bytes - 1)
		return EGAVOutcome(EGAVCode::BadSize);
	// The report is sent at full length, with zeros after the payload.
	std::vector<uint8_t> report(report_bytes, 0);
	report[0] = reportId;
	memcpy(report.data() + 1, bytes.data(), bytes.size());
	if (!HidD_SetOutputReport(device_, report.data(), (ULONG)report.size()))
		return EGAVOutcome(EGAVCode::ReportFailed);
	return EGAVOutcome(EGAVCode::Success);
}

EGAVOutcome WriteUVCRegister(ElgatoUVCDevice &device, uint8_t address, uint8_t reg, const uint8_t *bytes,
			     size_t count)
{
	if (!bytes || !device.hid)
		return EGAVOutcome(EGAVCode::MissingData);
	std::lock_guard<std::recursive_mutex> guard(device.lock);
	std::vector<uint8_t> message;
	uint8_t report;
	// Writing the byte 1 to register 10 at address 0x55 gives 06 06 55 02 0A 01 in report 6 with
	// extended framing, and 55 0A 01 01 in report 11 otherwise. In the extended form the first
	// byte is the length of the whole message and the fourth counts the register and the data.
	// These lengths are single bytes, so count may be at most 250 there and 255 in the short form.
	if (device.extended) {
		message = {(uint8_t)(count + 5), 0x06, address, (uint8_t)(count + 1), reg};
		report = 6;
	} else {
		message = {address, reg, (uint8_t)count};
		report = 11;
	}
	message.insert(message.end(), bytes, bytes + count);
	return device.hid->WriteOutput(message, report);
}

void SetUVCToneMapping(ElgatoUVCDevice &device, uint8_t enable)
{
	// WriteUVCRegister takes the same lock again, which works because it is recursive. The outcome
	// of the write is dropped.
	std::lock_guard<std::recursive_mutex> guard(device.lock);
	WriteUVCRegister(device, 0x55, 10, &enable, 1);
}

bool ElgatoChecksumHolds(const uint8_t *block, size_t size)
{
	if (size < 3)
		return false;
	// The length byte comes from the device: the range it names must stay in the block.
	const size_t last = (size_t)block[2] + 3;
	if (last >= size)
		return false;
	// The sum wraps at 256 by itself. The bytes 07 01 01 F0 07 name a range of 0 to 4 and add up
	// to 0x100, which leaves 0, so they hold.
	uint8_t sum = 0;
	for (size_t i = 0; i <= last; i++)
		sum = (uint8_t)(sum + block[i]);
	return sum == 0;
}

// Keeps its own reference to props, which may be null; the calls that need it then return
// E_POINTER. A kind other than 1 selects the second property set.
ElgatoPropertyAccess::ElgatoPropertyAccess(IKsPropertySet *props, int kind)
	: kind_(kind), set_(kind == 1 ? property_set_kind1 : property_set_kind2), props_(props)
{
	if (props_)
		props_->AddRef();
}

ElgatoPropertyAccess::~ElgatoPropertyAccess()
{
	if (props_)
		props_->Release();
}

// Refuses with E_FAIL when the object was made for another kind, since the id belongs to that
// kind's set. Just the low byte travels: 0x101 is sent as 01 00 00 00.
HRESULT ElgatoPropertyAccess::SetByte(int kind, DWORD id, uint32_t value)
{
	if (kind_ != kind)
		return E_FAIL;
	if (!props_)
		return E_POINTER;
	uint8_t data[4] = {(uint8_t)(value & 0xFF), 0, 0, 0};
	return props_->Set(set_, id, nullptr, 0, data, sizeof(data));
}

HRESULT ElgatoPropertyAccess::SetToneMappingProperty(uint32_t value) { return SetByte(1, 722, value); }
HRESULT ElgatoPropertyAccess::SetEncoderTypeProperty(uint32_t value) { return SetByte(2, 400, value); }

HRESULT ElgatoPropertyAccess::ReadStatusBlock(uint8_t *buffer, size_t size)
{
	if (!buffer)
		return E_POINTER;
	if (size < 32)
		return E_INVALIDARG;
	if (!props_)
		return E_POINTER;
	DWORD returned = 0;
	// The block arrives in two halves of 16 bytes, from properties 720 and 721. If the second read
	// fails, the first half has already been written to buffer.
	HRESULT hr = props_->Get(set_, 720, nullptr, 0, buffer, 16, &returned);
	if (FAILED(hr))
		return hr;
	return props_->Get(set_, 721, nullptr, 0, buffer + 16, 16, &returned);
}

HRESULT ElgatoPropertyAccess::ReadHdrFlag(bool &flag)
{
	// Set first, so that a failure leaves the flag false.
	flag = false;
	uint8_t block[32] = {};
	HRESULT hr = ReadStatusBlock(block, sizeof(block));
	if (FAILED(hr))
		return hr;
	if (!ElgatoChecksumHolds(block, sizeof(block)))
		return E_FAIL;
	// The top bit of the first byte is ignored, so 0x87 and 7 are treated alike.
	switch (block[0] & 0x7F) {
	case 7:
		flag = (block[4] & 7) != 0;
		return S_OK;
	case 0:
		// An all-zero block also passes the checksum; it is accepted as a valid answer with the
		// flag off, while a stray nonzero byte makes it an error.
		for (uint8_t b : block)
			if (b)
				return E_FAIL;
		return S_OK;
	default:
		return E_FAIL;
	}
}
