/*
 * Holds the password, token and ordering helpers that store implementations share. Hashes made by
 * mustBcryptStr are what compareBcrypt verifies, and checkPassword puts both behind one login
 * check.
 */
#include "storage/db.hpp"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/digest.hpp"

namespace pernu {

std::string tokenString() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::fputs("read failure\n", stderr);
    std::abort();
  }
  // Base64 of 32 bytes is 44 characters with one "=" of padding.
  unsigned char encoded[48];
  // Writes 44 characters and a terminating NUL, 45 bytes in all, so the 48-byte buffer suffices;
  // taking 43 drops the "=".
  EVP_EncodeBlock(encoded, bytes, sizeof bytes);
  std::string token(reinterpret_cast<char*>(encoded), 43);
  for (char& c : token) {
    if (c == '+' || c == '-') c = 'x';
    if (c == '/' || c == '_') c = 'y';
  }
  return token;
}

std::string resetTokenDigest(const std::string& token) { return sha256Hex(token); }

std::string mustBcryptStr(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", 10, nullptr, 0, salt, sizeof salt)) {
    std::fputs("bcrypt: cannot make a salt\n", stderr);
    std::abort();
  }
  // crypt_rn needs its work area zeroed before first use.
  crypt_data data{};
  const char* hash = crypt_rn(password.c_str(), salt, &data, sizeof data);
  if (!hash || hash[0] == '*') {
    std::fputs("bcrypt: hashing failed\n", stderr);
    std::abort();
  }
  return hash;
}

Error compareBcrypt(const std::string& hash, const std::string& password) {
  crypt_data data{};
  // The stored hash doubles as the setting: its prefix carries the method, cost and salt, so the
  // same password reproduces the same string.
  const char* computed = crypt_rn(password.c_str(), hash.c_str(), &data, sizeof data);
  // The lengths must match before CRYPTO_memcmp, which reads hash.size() bytes from both sides in
  // constant time.
  if (!computed || computed[0] == '*' || std::strlen(computed) != hash.size() ||
      CRYPTO_memcmp(computed, hash.data(), hash.size()) != 0) {
    return Error::make("bcrypt: hashedPassword is not the hash of the given password");
  }
  return Error();
}

Error checkPassword(const Result<User>& user, const std::string& password) {
  static const std::string unknownUserHash = mustBcryptStr("a password no user has");
  if (!user) {
    // Run for its duration alone; the result is dropped.
    compareBcrypt(unknownUserHash, password);
    return user.error();
  }
  return compareBcrypt(user->Hash, password);
}

void sortTemplates(std::vector<Template>& templates) {
  std::sort(templates.begin(), templates.end(), [](const Template& a, const Template& b) {
    // Lower numbers come first: priority 1 "b" precedes priority 2 "a".
    if (a.Priority != b.Priority) return a.Priority < b.Priority;
    return a.Label < b.Label;
  });
}

User defaultAdministrator(const std::string& password) {
  User admin;
  admin.Username = "admin";
  admin.Hash = mustBcryptStr(password);
  admin.Name = "Admin Istrator";
  admin.Email = "admin@example.com";
  admin.Admin = true;
  return admin;
}

}  // namespace pernu
