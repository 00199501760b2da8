// Parsing arbitrary template sources ends in a tree or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "templates/parse_tree.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::set<std::string> functions = {"printf", "len", "index", "and", "or", "not", "eq", "json"};
  (void)pernu::templates::parse("fuzz", std::string_view(reinterpret_cast<const char*>(data), size),
                                functions);
  return 0;
}
