/*
 * Turns the newest entry in the calling thread's OpenSSL error queue into an Error and leaves that
 * queue empty.
 */
#include "core/openssl_error.hpp"

#include <openssl/err.h>

#include <string>

namespace pernu {

Error openSSLError(std::string_view context) {
  unsigned long code = ERR_peek_last_error();
  std::string reason = "unknown failure";
  if (code != 0) {
    // Null when OpenSSL has no text for the code; the number is shown then.
    const char* r = ERR_reason_error_string(code);
    reason = r ? r : "error code " + std::to_string(code);
  }
  ERR_clear_error();
  std::string text(context);
  text += ": ";
  text += reason;
  return Error::make(std::move(text));
}

}  // namespace pernu
