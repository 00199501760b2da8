#include "server/system_key.hpp"

#include <openssl/rand.h>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/openssl_error.hpp"
#include "core/pem.hpp"

namespace pernu {

Result<std::string> loadOrCreateSystemKey(const std::string& home) {
  const std::string path = home + "/system-id.pem";
  auto existing = readFile(path);
  if (existing) {
    auto blocks = decodePem(*existing);
    if (!blocks || blocks->empty() || blocks->front().bytes.size() != kSystemKeySize) {
      return Error::make("System ID length mismatch");
    }
    return blocks->front().bytes;
  }
  // Only a missing file is made anew: replacing one that is there but unreadable (permissions,
  // an I/O error) would end every session and token without a word.
  if (fileExists(path)) return Error::wrap(existing.error(), "Reading system ID file");

  std::string key(kSystemKeySize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), int(key.size())) != 1) {
    return Error::wrap(openSSLError("random source"), "Creating random data");
  }
  bool openFailed = false;
  if (Error e = writeFile(path, encodePem({"SYSTEM ID", "", key}), 0600, {.openFailed = &openFailed})) {
    return Error::wrap(e, openFailed ? "Creating system ID file" : "Writing system ID file");
  }
  return key;
}

std::string mustSystemKey(const std::string& home) {
  auto key = loadOrCreateSystemKey(home);
  if (!key) fatal(key.error().text());
  return std::move(key).value();
}

}  // namespace pernu
