#pragma once
// The machine's stable device key and display name, sent with the login.

#include <cstddef>
#include <cstdint>
#include <string>

// 64 lower-case hex digits (SHA-256 of MachineGuid + volume serial of C:), or empty.
std::string device_identity();
// Computer name in UTF-8, or "Windows-PC".
std::string device_name();

// SHA-256 through BCrypt; false when the provider cannot be opened or a step fails.
bool sha256_digest(const void *data, size_t length, uint8_t out[32]);
// Two lower-case hex digits per byte, high nibble first, then a terminating zero
// (`out` holds at least 2 * count + 1 characters).
void hex_lower(const uint8_t *bytes, size_t count, char *out);
