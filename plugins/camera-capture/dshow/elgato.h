/*
 * Declares two independent routes to the vendor settings. ElgatoUVCDevice joins a transport, a
 * framing choice and a lock, and the register functions work on it through the abstract
 * EGAVHIDInterface, so another transport can take the place of EGAVHID. ElgatoPropertyAccess needs
 * none of these and works on a property set interface that it shares with its creator.
 */
#pragma once
// Vendor settings of Elgato capture devices that DirectShow has no control for: a HID
// transport that writes "registers" of their UVC devices, and access to two vendor
// property sets on the device filter.

#include <windows.h>
#include <dshow.h>

#include <memory>
#include <mutex>
#include <stdint.h>
#include <string>
#include <vector>

// Holds either a code of the library's own or, with code 0, a foreign result whose kind says how
// Succeeded must read value.
struct EGAVOutcome {
	int32_t code = 0;
	int32_t kind = 0;
	int32_t value = 0;
	std::string text;

	EGAVOutcome() = default;
	explicit EGAVOutcome(int32_t c) : code(c) {}
	static EGAVOutcome FromHRESULT(HRESULT hr)
	{
		EGAVOutcome o;
		o.kind = 1;
		o.value = (int32_t)hr;
		return o;
	}
	// An error of 0 counts as success here, as it does for the system.
	static EGAVOutcome FromSystemError(DWORD error)
	{
		EGAVOutcome o;
		o.kind = 2;
		o.value = (int32_t)error;
		return o;
	}
	bool Succeeded() const;
	bool Failed() const { return !Succeeded(); }
	// The text is left out of the comparison.
	bool operator==(const EGAVOutcome &o) const { return code == o.code && kind == o.kind && value == o.value; }
};

namespace EGAVCode {
// Succeeded goes by the sign, so a new success code must be positive and a new failure code
// negative.
constexpr int32_t Success = 1;
constexpr int32_t Failure = -1;
constexpr int32_t MissingData = -2;
constexpr int32_t NotOpen = -7;
constexpr int32_t BadSize = -8;
constexpr int32_t NoDevice = -13;
constexpr int32_t ReportFailed = -300;
} // namespace EGAVCode

struct ElgatoUVCDeviceId {
	uint32_t kind;
	uint16_t vendorId;
	uint16_t productId;
	uint32_t reserved;
	bool operator==(const ElgatoUVCDeviceId &o) const
	{
		return kind == o.kind && vendorId == o.vendorId && productId == o.productId && reserved == o.reserved;
	}
};

std::vector<ElgatoUVCDeviceId> SupportedElgatoUVCDevices();
bool IsExtendedFramingDevice(const ElgatoUVCDeviceId &id);

class EGAVHIDInterface {
public:
	virtual ~EGAVHIDInterface() = default;
	virtual EGAVOutcome Open(const ElgatoUVCDeviceId &id) = 0;
	virtual EGAVOutcome Close() = 0;
	// Adds to buffer instead of replacing its contents.
	virtual EGAVOutcome ReadInput(std::vector<uint8_t> &buffer, uint8_t reportId, size_t length) = 0;
	virtual EGAVOutcome WriteOutput(const std::vector<uint8_t> &bytes, uint8_t reportId) = 0;
};

class EGAVHID : public EGAVHIDInterface {
public:
	EGAVHID();
	~EGAVHID() override;
	EGAVOutcome Open(const ElgatoUVCDeviceId &id) override;
	EGAVOutcome Close() override;
	EGAVOutcome ReadInput(std::vector<uint8_t> &buffer, uint8_t reportId, size_t length) override;
	EGAVOutcome WriteOutput(const std::vector<uint8_t> &bytes, uint8_t reportId) override;

	// Null before a successful Open and INVALID_HANDLE_VALUE after Close; the object keeps
	// ownership.
	HANDLE Handle() const { return device_; }

private:
	HANDLE device_ = nullptr;
	// The device's HIDP_CAPS after Open; null before.
	uint8_t *caps_ = nullptr;
	bool opened_ = false;
};

struct ElgatoUVCDevice {
	ElgatoUVCDevice(std::shared_ptr<EGAVHIDInterface> transport, bool extendedFraming)
		: extended(extendedFraming), hid(std::move(transport))
	{
	}
	// Selects the message layout in WriteUVCRegister, so it must suit the device behind hid;
	// IsExtendedFramingDevice gives the answer for an id.
	bool extended;
	std::shared_ptr<EGAVHIDInterface> hid;
	// Held while a message is built and sent, so that writes from several threads do not
	// interleave; recursive because SetUVCToneMapping calls WriteUVCRegister under it.
	std::recursive_mutex lock;
};

EGAVOutcome WriteUVCRegister(ElgatoUVCDevice &device, uint8_t address, uint8_t reg, const uint8_t *bytes,
			     size_t count);
void SetUVCToneMapping(ElgatoUVCDevice &device, uint8_t enable);

// The kind given at construction limits the setters: tone mapping needs kind 1 and the encoder
// type kind 2, and the other combination returns E_FAIL. Copying is disabled because the
// destructor releases one reference.
class ElgatoPropertyAccess {
public:
	ElgatoPropertyAccess(IKsPropertySet *props, int kind);
	~ElgatoPropertyAccess();
	ElgatoPropertyAccess(const ElgatoPropertyAccess &) = delete;
	ElgatoPropertyAccess &operator=(const ElgatoPropertyAccess &) = delete;

	HRESULT SetToneMappingProperty(uint32_t value);
	HRESULT SetEncoderTypeProperty(uint32_t value);
	// Needs room for 32 bytes and fills exactly that many.
	HRESULT ReadStatusBlock(uint8_t *buffer, size_t size);
	HRESULT ReadHdrFlag(bool &flag);

private:
	HRESULT SetByte(int kind, DWORD id, uint32_t value);
	int kind_;
	GUID set_;
	IKsPropertySet *props_;
};

// Whether the status block's bytes 0 .. (byte 2 + 3) add up to 0 modulo 256; false when
// that range goes past the block.
bool ElgatoChecksumHolds(const uint8_t *block, size_t size);
