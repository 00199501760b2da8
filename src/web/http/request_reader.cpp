#include "web/http/request_reader.hpp"

#include "core/json_parse.hpp"
#include "core/utf8.hpp"

namespace pernu::web {

namespace http = boost::beast::http;

void limitParser(RequestParser& parser) {
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kBodyLimit);
  parser.eager(true);
}

unsigned refusalStatus(const boost::system::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::need_more).category()) return 0;
  switch (http::error(ec.value())) {
    case http::error::body_limit: return 413;
    case http::error::header_limit: return 431;
    case http::error::end_of_stream:
    case http::error::partial_message:
    case http::error::need_more:
    case http::error::need_buffer: return 0;
    default: return 400;
  }
}

std::string refusalText(unsigned status) {
  switch (status) {
    case 413: return "413 Request Entity Too Large";
    case 431: return "431 Request Header Fields Too Large";
    default: return "400 Bad Request";
  }
}

unsigned takeRequest(RequestParser& parser, Request& req) {
  auto& in = parser.get();
  req.method = std::string(in.method_string());
  req.target = std::string(in.target());
  size_t q = req.target.find('?');
  std::string rawPath = req.target.substr(0, q);
  if (q != std::string::npos) req.rawQuery = req.target.substr(q + 1);
  for (const auto& field : in) req.headers.add(std::string(field.name_string()), std::string(field.value()));
  req.body = std::move(in.body());
  auto path = unescapePath(rawPath);
  // IDs, tags and labels come from paths and bodies; text that is not UTF-8 would be stored as
  // it is but read back from a snapshot with U+FFFD, so that two names could become one.
  // Request bodies are JSON: one nested past any use is refused before a parser builds a tree
  // many times its size.
  if (!path || !rawPath.starts_with("/") || !validUtf8(*path) || !validUtf8(req.body) ||
      jsonNestingDepth(req.body) > kMaxJsonDepth) {
    return 400;
  }
  req.path = std::move(*path);
  return 0;
}

}  // namespace pernu::web
