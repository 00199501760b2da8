// The HTTP request reader takes any bytes, in any pieces, to a request, a refusal or a wait for
// more, never a crash; a request it takes has a rooted UTF-8 path. The first byte sets the size of
// the pieces the rest arrives in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/utf8.hpp"
#include "web/http/request_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = size_t(data[0]) + 1;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string buffer;
  while (true) {
    pernu::web::RequestParser parser;
    pernu::web::limitParser(parser);
    boost::system::error_code ec;
    while (!parser.is_done() && !ec) {
      if (buffer.empty() && rest.empty()) {
        // As the server does: the end of the stream goes to a parser that got some of a message.
        if (parser.got_some()) parser.put_eof(ec);
        break;
      }
      size_t take = std::min(piece, rest.size());
      buffer.append(rest.substr(0, take));
      rest.remove_prefix(take);
      size_t used = parser.put(boost::asio::buffer(buffer.data(), buffer.size()), ec);
      buffer.erase(0, used);
      if (ec == boost::beast::http::error::need_more) ec = {};
      if (!ec && used == 0 && rest.empty()) {
        // No more bytes will come.
        if (parser.got_some()) parser.put_eof(ec);
        break;
      }
    }
    if (ec || !parser.is_done()) {
      (void)pernu::web::refusalText(pernu::web::refusalStatus(ec));
      return 0;
    }
    pernu::web::Request req;
    if (pernu::web::takeRequest(parser, req) == 0 &&
        (!req.path.starts_with("/") || !pernu::validUtf8(req.path))) {
      std::abort();
    }
  }
}
