#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace pernu::web {

// Signed and encrypted tokens (bearer tokens and session cookies). The value is encrypted with
// AES-256-CTR under a fresh 16-byte IV (prepended) and written in URL-safe base64; an HMAC-SHA256
// covers "name|time|value"; the token is URL-safe base64 of "time|value|mac". Tokens longer than
// 4096 characters are refused, and so are tokens older than the maximum age. The codec remembers
// the last few thousand tokens it verified, so a client sending the same token on every request
// pays the checks once.
class TokenCodec {
 public:
  static constexpr size_t kMaxLength = 4096;
  static constexpr std::chrono::seconds kDefaultMaxAge{30 * 24 * 3600};

  // Both keys are 32 bytes.
  TokenCodec(std::string hashKey, std::string blockKey, std::chrono::seconds maxAge = kDefaultMaxAge,
             std::function<int64_t()> unixNow = nullptr);

  Result<std::string> encode(std::string_view name, std::string_view value) const;
  Result<std::string> decode(std::string_view name, std::string_view token) const;

 private:
  static std::shared_ptr<const EVP_MAC_CTX> keyedMac(const std::string& key);
  std::string mac(std::string_view text) const;
  struct Verified;
  static std::shared_ptr<const EVP_CIPHER_CTX> keyedCipher(const std::string& key);
  // The whole check of a token: its issue time and value.
  Result<std::pair<int64_t, std::string>> verify(std::string_view name, std::string_view token) const;
  // Issued (Unix seconds) longer ago than the maximum age.
  bool expired(int64_t issued) const;
  // Set up once and only ever copied, so threads share them.
  std::shared_ptr<const EVP_MAC_CTX> keyedMac_;        // HMAC-SHA256 under the hash key
  std::shared_ptr<const EVP_CIPHER_CTX> keyedCipher_;  // AES-256-CTR under the block key
  std::shared_ptr<Verified> verified_;                 // shared by copies, as the keys are
  std::chrono::seconds maxAge_;
  std::function<int64_t()> now_;
};

// Base64 with the URL-safe alphabet and padding; decode gives nullopt for anything else.
std::string base64UrlEncode(std::string_view bytes);
std::optional<std::string> base64UrlDecode(std::string_view text);

// Compares without leaking through timing where the two first differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace pernu::web
