#pragma once

#include <string>
#include <string_view>

namespace pernu {

// The bytes as lower-case hex digits, two per byte.
std::string hexEncode(std::string_view bytes);

// The bytes in RFC 4648 base32 (upper case), without padding.
std::string base32NoPadding(std::string_view bytes);

// SHA-256 of the data as 64 lower-case hex digits.
std::string sha256Hex(std::string_view data);

// HMAC-SHA256 of the data under the key, as 64 lower-case hex digits.
std::string hmacSha256Hex(std::string_view key, std::string_view data);

// The 28 bytes of SHA-224 of the data.
std::string sha224(std::string_view data);

// The bytes in standard base64 (RFC 4648 section 4), with padding unless told otherwise.
std::string base64Encode(std::string_view bytes, bool padded = true);

}  // namespace pernu
