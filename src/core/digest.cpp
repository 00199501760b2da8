/*
 * Turns bytes into digests and text encodings, with OpenSSL doing the hashing, HMAC and base64,
 * and plain loops doing hex and base32. The two hex digest functions pass their raw result through
 * hexEncode, whereas sha224 returns raw bytes, which may include zeros. Nothing changes between
 * calls, and hmacSha256Hex throws when OpenSSL reports failure.
 */
#include "core/digest.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstdint>
#include <stdexcept>

namespace pernu {

std::string hexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  // Read as unsigned char, since a negative char would index before kHex; 0xAF gives 'a', then
  // 'f'.
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::string base32NoPadding(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    // Bits already written stay above the pending ones and drop off the top; at most 4 + 8 = 12
    // bits matter here.
    buffer = buffer << 8 | b;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // Leftover bits are filled with zeros on the right: 0xFF gives 31 ('7'), then 111 becomes 11100,
  // 28 ('4').
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

std::string hmacSha256Hex(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t length = 0;
  // An empty key is a valid HMAC key; OpenSSL wants a non-null pointer for it.
  static const unsigned char kNone = 0;
  const unsigned char* k = key.empty() ? &kNone : reinterpret_cast<const unsigned char*>(key.data());
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, k, key.size(),
                 reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, sizeof mac, &length)) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return hexEncode(std::string_view(reinterpret_cast<const char*>(mac), length));
}

std::string sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string sha224(std::string_view data) {
  unsigned char digest[SHA224_DIGEST_LENGTH];
  SHA224(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string base64Encode(std::string_view bytes, bool padded) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock also writes a NUL after the text, which lands on the string's own terminator.
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
  out.resize(size_t(written));
  if (!padded) out.erase(out.find_last_not_of('=') + 1);
  return out;
}

}  // namespace pernu
