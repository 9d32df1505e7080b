/*
 * Checks the digest, hex, identity and name helpers against fixed expectations, with sha256_hex
 * chaining the first two so that a digest can be compared as text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "device-identity.h"

namespace {

std::string sha256_hex(const std::string &text)
{
	uint8_t digest[32];
	EXPECT_TRUE(sha256_digest(text.data(), text.size(), digest));
	// 32 bytes give 64 digits, plus one char for the terminator that the conversion to std::string
	// relies on.
	char hex[65];
	hex_lower(digest, 32, hex);
	return hex;
}

TEST(DeviceIdentity, Sha256MatchesKnownDigests)
{
	EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
	EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
	EXPECT_EQ(sha256_hex(std::string(1000, 'a')),
		  "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3");
}

TEST(DeviceIdentity, HexIsLowerCaseHighNibbleFirst)
{
	const uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
	char out[9];
	// With the buffer prefilled, the terminator in out[8] can only come from hex_lower.
	memset(out, 'x', sizeof(out));
	hex_lower(bytes, 4, out);
	EXPECT_STREQ(out, "000fa5ff");
}

TEST(DeviceIdentity, KeyIsStableLowerCaseHex)
{
	const std::string key = device_identity();
	ASSERT_EQ(key.size(), 64u);
	EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
	EXPECT_EQ(device_identity(), key);
}

TEST(DeviceIdentity, NameIsNeverEmpty)
{
	const std::string name = device_name();
	EXPECT_FALSE(name.empty());
	// size() counts bytes, so the limit is 45 bytes.
	EXPECT_LE(name.size(), 15u * 3);
}

} // namespace
