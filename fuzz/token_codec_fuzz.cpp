// Decoding arbitrary tokens never crashes, and whatever is encoded decodes to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "web/session/token_codec.hpp"

using pernu::web::TokenCodec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const TokenCodec codec(std::string(32, 'h'), std::string(32, 'b'));
  std::string input(reinterpret_cast<const char*>(data), size);
  (void)codec.decode("t", input);
  // Unused low bits of the last character are ignored, as lenient decoders do: what decodes
  // encodes to a text that decodes the same.
  if (auto decoded = pernu::web::base64UrlDecode(input)) {
    if (pernu::web::base64UrlDecode(pernu::web::base64UrlEncode(*decoded)) != decoded) std::abort();
  }
  if (auto token = codec.encode("t", input); token.ok()) {
    auto back = codec.decode("t", token.value());
    if (!back.ok() || back.value() != input) std::abort();
  }
  return 0;
}
