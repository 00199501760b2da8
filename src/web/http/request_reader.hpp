#pragma once

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>

#include "web/http/http.hpp"

namespace pernu::web {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

inline constexpr size_t kHeaderLimit = 1 << 20;
inline constexpr size_t kBodyLimit = 16 << 20;

// A parser for one request with the server's limits.
void limitParser(RequestParser& parser);

// The status of a request the parser refused (400 for a bad request line, field, length or chunk,
// 413 for a body and 431 for a header past its limit), or 0 when the error is the connection's.
unsigned refusalStatus(const boost::system::error_code& ec);
std::string refusalText(unsigned status);

// Fills the request from the message the parser read (its body moves); 400 when the path or body
// cannot be served (a path that is not rooted, escaped or UTF-8, a body that is not UTF-8 or
// nests past any use), else 0 with the unescaped path set.
unsigned takeRequest(RequestParser& parser, Request& req);

}  // namespace pernu::web
