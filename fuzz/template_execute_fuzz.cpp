// Parsing and running arbitrary templates on a small document ends in output or an error, never a
// crash, within the execution limits.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "templates/template.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pernu::templates;
  auto parsed = TextTemplate::parse("fuzz", std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  static const nlohmann::json fixture = nlohmann::json::parse(
      R"({"s": "text", "n": 1.5, "b": true, "z": null, "l": [1, "two", [3]], "m": {"a": {"b": "c"}, "k": [] }})");
  nlohmann::json doc = fixture;
  Limits limits;
  limits.maxOutput = 1 << 20;
  limits.maxSteps = 100000;
  limits.maxDepth = 20;
  std::string out;
  (void)parsed->execute(out, Value::json(doc), limits);
  return 0;
}
