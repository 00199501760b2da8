/*
 * Seals a value into a text token and opens it again, using AES-256-CTR for secrecy and
 * HMAC-SHA256 for integrity. encode() encrypts under a random IV, adds the time, and signs both
 * together with the name; verify() undoes this in reverse, checking the MAC before it uses
 * anything else. Both keys are set up once in the constructor, and each operation works on a copy
 * of the keyed context. decode() puts a memory of verified tokens in front of verify(), guarded by
 * its own mutex and held by shared pointer, so copies of a codec share it.
 */
#include "web/session/token_codec.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/rand.h>

#include <array>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <stdexcept>

namespace pernu::web {

namespace {

// A character's position is its 6-bit value; kDecode below is built from the same string, so the
// two directions cannot drift apart.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

const Error& invalidToken() {
  static const Error e = Error::make("the value is not valid");
  return e;
}

// Each character's value in the alphabet, or -1.
constexpr std::array<int8_t, 256> kDecode = [] {
  std::array<int8_t, 256> table{};
  table.fill(-1);
  for (size_t i = 0; i < kAlphabet.size(); ++i) table[uint8_t(kAlphabet[i])] = int8_t(i);
  return table;
}();

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// AES-256-CTR is its own inverse. `keyed` holds the cipher with its key schedule made; a copy of
// it takes the IV.
Result<std::string> aesCtr(const EVP_CIPHER_CTX* keyed, std::string_view iv, std::string_view in) {
  // Encrypting advances the counter inside the context, so each call needs its own copy; the
  // shared one is only read.
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(in.size(), '\0');
  int n = 0;
  if (!ctx || EVP_CIPHER_CTX_copy(ctx.get(), keyed) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(in.data()), int(in.size())) != 1) {
    return Error::make("the value could not be encrypted");
  }
  // CTR is a stream mode: the output is as long as the input and there is no final block to flush.
  return out;
}

}  // namespace

// Packs three bytes into 24 bits and writes them as four characters. One or two bytes left over
// are padded with "=": the byte 1 becomes "AQ==", the bytes 1 and 2 become "AQI=".
std::string base64UrlEncode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v =
        uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | (rest == 2 ? uint32_t(uint8_t(bytes[i + 1])) << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64UrlDecode(std::string_view text) {
  // Padding is required, so a valid text comes in whole groups of four; an empty text decodes to
  // an empty string.
  if (text.size() % 4) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      // Padding counts only in the last two places of the last group. It shifts in zero bits so
      // the real bytes keep their places: "AQ==" gives v = 65536, whose top byte is 1, and the two
      // padded bytes are not written.
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        ++pad;
        v <<= 6;
        continue;
      }
      int8_t at = kDecode[uint8_t(c)];
      // Also refuses a character that follows padding, such as "AQ=I".
      if (at < 0 || pad) return std::nullopt;
      v = v << 6 | uint32_t(at);
    }
    out += char(v >> 16);
    if (pad < 2) out += char(v >> 8 & 255);
    if (pad < 1) out += char(v & 255);
  }
  return out;
}

// The comparison takes the same time wherever the first difference lies, so timing doesn't reveal
// how much of a guessed MAC was right. Only a difference in length returns early.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

TokenCodec::TokenCodec(std::string hashKey, std::string blockKey, std::chrono::seconds maxAge,
                       std::function<int64_t()> unixNow)
    : keyedMac_(keyedMac(hashKey)),
      keyedCipher_(keyedCipher(blockKey)),
      verified_(std::make_shared<Verified>()),
      maxAge_(maxAge),
      now_(std::move(unixNow)) {
  // Without a clock from the caller, tokens are stamped and aged by the system clock in Unix
  // seconds.
  if (!now_) {
    now_ = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
}

// Makes the HMAC context that mac() duplicates for every message. It throws on failure, so a codec
// that exists has a usable key. The context holds its own reference to the algorithm, which is why
// hmac may be freed on return.
std::shared_ptr<const EVP_MAC_CTX> TokenCodec::keyedMac(const std::string& key) {
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> hmac(EVP_MAC_fetch(nullptr, "HMAC", nullptr), EVP_MAC_free);
  std::shared_ptr<EVP_MAC_CTX> ctx(hmac ? EVP_MAC_CTX_new(hmac.get()) : nullptr, EVP_MAC_CTX_free);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
  if (!ctx || EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) != 1) {
    throw std::runtime_error("HMAC-SHA256 is not available");
  }
  return ctx;
}

std::shared_ptr<const EVP_CIPHER_CTX> TokenCodec::keyedCipher(const std::string& key) {
  // Fetched explicitly: an implicit fetch takes the provider store's lock and a lookup.
  std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> aes(EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr),
                                                              EVP_CIPHER_free);
  std::shared_ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  unsigned char zeroIv[16] = {};
  // OpenSSL reads 32 bytes from the key pointer without being told its length, so the size is
  // checked first. The zero IV only completes the setup; aesCtr() sets the real one on its copy.
  if (!aes || !ctx || key.size() != 32 ||
      EVP_EncryptInit_ex(ctx.get(), aes.get(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), zeroIv) != 1) {
    throw std::runtime_error("AES-256-CTR is not available");
  }
  return ctx;
}

std::string TokenCodec::mac(std::string_view text) const {
  // A copy of the keyed context: the key's pads are hashed once, at construction. Copying only
  // reads the original, so threads share it.
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_dup(keyedMac_.get()), EVP_MAC_CTX_free);
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t n = 0;
  if (!ctx || EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out, &n, sizeof out) != 1) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return std::string(reinterpret_cast<char*>(out), n);
}

// Builds base64(time|text|mac), where text is base64(IV + ciphertext). The name is signed but not
// stored, so a token made under one name fails to decode under another.
Result<std::string> TokenCodec::encode(std::string_view name, std::string_view value) const {
  std::string iv(16, '\0');
  // Each token needs a fresh IV: under the same key, a repeated one would repeat the CTR keystream
  // and expose how two values differ.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), int(iv.size())) != 1) {
    return Error::make("failed to generate random iv");
  }
  auto encrypted = aesCtr(keyedCipher_.get(), iv, value);
  if (!encrypted) return encrypted.error();
  // The inner base64 keeps "|" out of the text, so verify() can find the separators.
  std::string text = base64UrlEncode(iv + encrypted.value());
  std::string time = std::to_string(now_());
  std::string signature = mac(std::string(name) + "|" + time + "|" + text);
  std::string token = base64UrlEncode(time + "|" + text + "|" + signature);
  // decode() applies the same limit, so a token that could not be read back is refused here
  // already.
  if (token.size() > kMaxLength) return Error::make("the value is too long");
  return token;
}

// Tokens this codec has verified: a token's bytes decide its MAC and value, so one verified
// before needs only its age checked again. Invalid tokens are never kept; the whole memory is
// forgotten when full.
struct TokenCodec::Verified {
  static constexpr size_t kCapacity = 4096;
  struct Token {
    int64_t issued;
    std::string value;
  };
  std::mutex mu;
  std::unordered_map<std::string, Token> tokens;  // by name, NUL, token
};

Result<std::string> TokenCodec::decode(std::string_view name, std::string_view token) const {
  if (token.size() > kMaxLength) return Error::make("the value is too long");
  // The name is part of the key because the same token is valid under one name only; a lookup by
  // token alone would skip that check.
  std::string key = std::string(name) + '\0' + std::string(token);
  {
    std::lock_guard lock(verified_->mu);
    if (auto found = verified_->tokens.find(key); found != verified_->tokens.end()) {
      // Age is checked on every hit, since a token can expire while it is remembered.
      if (expired(found->second.issued)) return Error::make("expired timestamp");
      return found->second.value;
    }
  }
  // Runs without the lock, so decoding one token doesn't hold up others. Two threads may verify
  // the same token at once; the second emplace then changes nothing.
  auto value = verify(name, token);
  if (value) {
    std::lock_guard lock(verified_->mu);
    if (verified_->tokens.size() >= Verified::kCapacity) verified_->tokens.clear();
    verified_->tokens.emplace(std::move(key), Verified::Token{value->first, value->second});
  }
  if (!value) return value.error();
  return std::move(value->second);
}

// A token exactly maxAge_ old still passes: with an age of 60 and the time at 1000, one issued at
// 940 is accepted and one issued at 939 is expired.
bool TokenCodec::expired(int64_t issued) const { return issued < now_() - maxAge_.count(); }

Result<std::pair<int64_t, std::string>> TokenCodec::verify(std::string_view name, std::string_view token) const {
  auto body = base64UrlDecode(token);
  if (!body) return Error::make("the value could not be decoded");
  // time|value|mac, where the raw MAC may itself hold a "|".
  size_t first = body->find('|');
  // A missing first separator carries npos into second, so the one check below covers both.
  size_t second = first == std::string::npos ? first : body->find('|', first + 1);
  if (second == std::string::npos) return invalidToken();
  std::string time = body->substr(0, first);
  std::string text = body->substr(first + 1, second - first - 1);
  std::string signature = body->substr(second + 1);
  // Comes before the time is parsed or the text decrypted, so those steps only see data signed
  // with this codec's key.
  if (!constantTimeEqual(signature, mac(std::string(name) + "|" + time + "|" + text))) {
    return Error::make("the value is not valid");
  }
  char* end = nullptr;
  long long issued = std::strtoll(time.c_str(), &end, 10);
  // The whole field must be a number. The empty case needs its own test, because strtoll stops at
  // the terminator there too and would give 0.
  if (time.empty() || *end) return Error::make("invalid timestamp");
  if (expired(issued)) return Error::make("expired timestamp");
  auto sealed = base64UrlDecode(text);
  // The first 16 bytes are the IV. Exactly 16 is allowed and is what an empty value produces.
  if (!sealed || sealed->size() < 16) return Error::make("the value could not be decrypted");
  auto value = aesCtr(keyedCipher_.get(), sealed->substr(0, 16), std::string_view(*sealed).substr(16));
  if (!value) return value.error();
  return std::pair<int64_t, std::string>(issued, std::move(value.value()));
}

}  // namespace pernu::web
