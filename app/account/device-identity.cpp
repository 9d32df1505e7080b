/*
 * Derives a device key by hashing the registry's machine GUID joined with the volume serial of
 * drive C:, and reads the computer name for display. One absent input is tolerated, but the key
 * then differs from the one both inputs give; with neither, the key is empty.
 */
#include "device-identity.h"
#include "wide-text.h"

#include <windows.h>
#include <bcrypt.h>

#include <string>
#include <vector>

namespace {

std::string machine_guid()
{
	HKEY key = nullptr;
	// The 64-bit view is named so that a 32-bit build is not redirected and reads the same value.
	if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Cryptography", 0, KEY_READ | KEY_WOW64_64KEY,
			  &key) != ERROR_SUCCESS)
		return {};
	char buffer[128] = {};
	// One byte is held back, so the text stays terminated even when the value fills the buffer.
	DWORD size = sizeof(buffer) - 1;
	DWORD type = 0;
	std::string guid;
	if (RegQueryValueExA(key, "MachineGuid", nullptr, &type, (BYTE *)buffer, &size) == ERROR_SUCCESS)
		guid = buffer; // the zeroed buffer ends the text at its first zero byte
	RegCloseKey(key);
	return guid;
}

} // namespace

bool sha256_digest(const void *data, size_t length, uint8_t out[32])
{
	BCRYPT_ALG_HANDLE algorithm = nullptr;
	if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
		return false;

	bool ok = false;
	DWORD object_size = 0;
	DWORD got = 0;
	BCRYPT_HASH_HANDLE hash = nullptr;
	std::vector<UCHAR> object;
	if (BCRYPT_SUCCESS(BCryptGetProperty(algorithm, BCRYPT_OBJECT_LENGTH, (PUCHAR)&object_size, sizeof(object_size),
					     &got, 0))) {
		// The hash works inside this buffer, so it must outlive the handle destroyed below.
		object.resize(object_size ? object_size : 1);
		if (BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, object.data(), object_size, nullptr, 0, 0))) {
			ok = BCRYPT_SUCCESS(BCryptHashData(hash, (PUCHAR)data, (ULONG)length, 0)) &&
			     BCRYPT_SUCCESS(BCryptFinishHash(hash, out, 32, 0));
			BCryptDestroyHash(hash);
		}
	}
	BCryptCloseAlgorithmProvider(algorithm, 0);
	return ok;
}

void hex_lower(const uint8_t *bytes, size_t count, char *out)
{
	static const char digits[] = "0123456789abcdef";
	for (size_t i = 0; i < count; i++) {
		// The byte 0xAF gives "a" from its high half, then "f" from its low half.
		out[i * 2] = digits[bytes[i] >> 4];
		out[i * 2 + 1] = digits[bytes[i] & 0x0f];
	}
	out[count * 2] = '\0';
}

std::string device_identity()
{
	std::string text = machine_guid();
	DWORD serial = 0;
	if (GetVolumeInformationA("C:\\", nullptr, 0, &serial, nullptr, nullptr, nullptr, 0) && serial != 0)
		text += std::to_string((unsigned long)serial);
	if (text.empty())
		return {};

	uint8_t digest[32];
	if (!sha256_digest(text.data(), text.size(), digest))
		return {};
	char hex[65];
	hex_lower(digest, sizeof(digest), hex);
	return hex;
}

std::string device_name()
{
	// Room for the 15 characters of a NetBIOS name and the ending zero; size counts characters,
	// not bytes.
	wchar_t name[16] = {};
	DWORD size = 16;
	if (GetComputerNameW(name, &size) && name[0]) {
		std::string utf8 = wide_to_utf8(name);
		if (!utf8.empty())
			return utf8;
	}
	return "Windows-PC";
}
