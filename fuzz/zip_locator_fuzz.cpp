// The end-record search accepts any block: a position it returns holds a record that fits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "web/http/asset_fs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view block(reinterpret_cast<const char*>(data), size);
  auto p = pernu::web::findSignatureInBlock(block);
  if (!p) return 0;
  if (*p + 22 > block.size() || block.substr(*p, 4) != std::string_view("PK\x05\x06", 4)) std::abort();
  size_t comment = uint8_t(block[*p + 20]) | uint8_t(block[*p + 21]) << 8;
  if (*p + 22 + comment > block.size()) std::abort();
  (void)pernu::web::appendedArchiveLength(block, *p);
  return 0;
}
