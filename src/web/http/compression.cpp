/*
 * Decides whether an answer is worth gzipping and whether the client takes it, then replaces the
 * body and adjusts the headers to match. compressAnswer works on a finished answer, so it has to
 * run after the handler has set status, body, Content-Type and ETag.
 */
#include "web/http/compression.hpp"

#include <array>
#include <boost/beast/core/string.hpp>
#include <charconv>
#include <string_view>

#include "storage/gzip.hpp"

namespace pernu::web {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether an Accept-Encoding element's parameters say q=0 (0, 0.0, 0.00, 0.000).
bool refused(std::string_view parameters) {
  // The first q parameter decides. "q=0.0" consists of zeros and dots alone and refuses; "q=0.5"
  // does not, and neither does an empty value.
  while (!parameters.empty()) {
    size_t semicolon = parameters.find(';');
    std::string_view parameter = trim(parameters.substr(0, semicolon));
    parameters = semicolon == std::string_view::npos ? "" : parameters.substr(semicolon + 1);
    if (parameter.size() < 2 || (parameter[0] != 'q' && parameter[0] != 'Q') || parameter[1] != '=') continue;
    std::string_view value = trim(parameter.substr(2));
    return !value.empty() && value.find_first_not_of("0.") == std::string_view::npos;
  }
  return false;
}

bool compressible(std::string_view contentType) {
  static constexpr std::array<std::string_view, 7> kTextTypes = {
      "application/json",       "text/html",    "text/plain", "text/css", "text/javascript",
      "application/javascript", "image/svg+xml"};
  // Parameters are cut off first, so "text/html; charset=utf-8" is compared as "text/html".
  std::string_view type = trim(contentType.substr(0, contentType.find(';')));
  for (std::string_view text : kTextTypes) {
    if (boost::beast::iequals(type, text)) return true;
  }
  return false;
}

}  // namespace

bool acceptsGzip(const Request& req) {
  std::string header = req.headers.value("Accept-Encoding");
  std::string_view rest = header;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view element = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
    size_t semicolon = element.find(';');
    std::string_view coding = trim(element.substr(0, semicolon));
    if (!boost::beast::iequals(coding, "gzip") && coding != "*") continue;
    if (!refused(semicolon == std::string_view::npos ? "" : element.substr(semicolon + 1))) return true;
  }
  return false;
}

void compressAnswer(const Request& req, Response& res) {
  // Partial answers (206) stay as they are, since their Content-Range counts bytes of the
  // uncompressed body. The Content-Encoding test also keeps a second call from compressing twice.
  if (res.status != 200 || res.body.size() < kCompressFrom || res.headers.get("Content-Encoding") ||
      !compressible(res.headers.value("Content-Type"))) {
    return;
  }
  // Set before the client's wishes are looked at: a cache that stores the plain form must also
  // know that the answer depends on Accept-Encoding.
  res.headers.add("Vary", "Accept-Encoding");
  if (!acceptsGzip(req)) return;
  res.body = gzipCompress(res.body);
  res.headers.set("Content-Encoding", "gzip");
  if (auto tag = res.headers.get("ETag")) res.headers.set("ETag", gzipEtag(*tag));
}

// Only the closing quote matters, so a weak tag works too: W/"x" becomes W/"x-gzip", and an
// unquoted x becomes x-gzip.
std::string gzipEtag(const std::string& tag) {
  // A quoted tag gets the suffix inside its quotes.
  if (tag.size() >= 2 && tag.back() == '"') return tag.substr(0, tag.size() - 1) + "-gzip\"";
  return tag + "-gzip";
}

}  // namespace pernu::web
