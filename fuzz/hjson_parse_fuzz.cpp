// Reading arbitrary HJSON ends in a value or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/hjson.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)pernu::parseHjson(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
