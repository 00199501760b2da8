// Path cleaning gives a clean, rooted path and is stable; escaping and unescaping round-trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "web/http/http.hpp"
#include "web/http/router.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::string clean = pernu::web::cleanPath(input);
  if (clean.empty() || clean[0] != '/') std::abort();
  if (pernu::web::cleanPath(clean) != clean) std::abort();
  // One trailing slash is allowed, so it is dropped before the checks; the root "/" stays whole.
  std::string bare = clean.size() > 1 && clean.back() == '/' ? clean.substr(0, clean.size() - 1) : clean;
  // The added "/" exposes a dot segment at the end: "/a/.." is searched as "/a/../".
  if (bare.find("//") != std::string::npos || (bare + "/").find("/./") != std::string::npos ||
      (bare + "/").find("/../") != std::string::npos) {
    std::abort();
  }
  // Uses the raw input, so escaping must preserve every byte, not just those of clean paths.
  auto back = pernu::web::unescapePath(pernu::web::escapePath(input));
  if (!back || *back != input) std::abort();
  (void)pernu::web::unescapeQuery(input);
  return 0;
}
