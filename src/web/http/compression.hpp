#pragma once

#include <cstddef>
#include <string>

#include "web/http/http.hpp"

namespace pernu::web {

// Bodies smaller than this go as they are: compressing them saves less than it costs.
inline constexpr std::size_t kCompressFrom = 1024;

// Whether the request's Accept-Encoding takes gzip (named, or "*", without q=0).
bool acceptsGzip(const Request& req);

// Gzips a 200 answer's body when the request takes gzip and the body is text (JSON, HTML,
// JavaScript, CSS, SVG, plain text) of at least kCompressFrom bytes, not encoded already; such an
// answer says Vary: Accept-Encoding either way. A compressed answer's ETag is gzipEtag of its own,
// so that the two forms never share a tag.
void compressAnswer(const Request& req, Response& res);

// The ETag of the gzipped form of an answer tagged `tag` ("x" -> "x-gzip").
std::string gzipEtag(const std::string& tag);

}  // namespace pernu::web
