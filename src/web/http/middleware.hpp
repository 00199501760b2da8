#pragma once

#include <chrono>
#include <string>

#include "web/http/http.hpp"

namespace pernu::web {

// Every request waits the delay first (a debugging aid: DEBUG_API_LATENCY milliseconds).
Handler delayed(Handler next, std::chrono::milliseconds delay);
// The delay DEBUG_API_LATENCY asks for; zero when unset, unparsable or not positive.
std::chrono::milliseconds apiLatencyFromEnvironment();

// X-Content-Type-Options, X-Frame-Options and X-XSS-Protection on every answer.
Handler secureHeaders(Handler next);
// Cache-Control: no-store.
Handler noCache(Handler next);
// The same ETag (and public caching) for every answer; 304 when If-None-Match is the tag exactly.
Handler withEtag(Handler next, std::string tag);

}  // namespace pernu::web
