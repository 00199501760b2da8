#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "core/socket_stream.hpp"

namespace pernu {

// Reads one HTTP message into a Beast parser, starting with what `buffer` holds (bytes an earlier
// read brought past the previous message) and leaving there what comes after this one. Before the
// message's first byte it only waits for readability, with `buffer` emptied of its capacity, so a
// connection idle between messages, or waiting for a long poll's answer, holds no read buffer;
// bytes that bring nothing for the message (TLS session tickets) send it back to that wait. The
// end of the stream is handed to the parser (a message delimited by it is then whole), or, before
// the message's first byte, is end_of_stream. Returns the first error, of the parser or of the
// stream.
template <class Parser>
asio::awaitable<boost::system::error_code> readMessage(SocketStream& stream, boost::beast::flat_buffer& buffer,
                                                       Parser& parser) {
  constexpr size_t kReadChunk = 8192;
  boost::system::error_code ec;
  while (!parser.is_done()) {
    if (buffer.size() > 0) {
      size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == boost::beast::http::error::need_more) {
        ec = {};
      } else if (ec) {
        co_return ec;
      } else if (used > 0) {
        continue;
      }
    }
    bool idle = !parser.got_some() && buffer.size() == 0;
    if (idle) {
      buffer.shrink_to_fit();
      if (auto rec = co_await stream.readable()) co_return rec;
    }
    auto [rec, n] = co_await stream.readSome(buffer.prepare(kReadChunk), !idle);
    buffer.commit(n);
    if (rec == asio::error::would_block) continue;
    if (rec == asio::error::eof) {
      // The parser takes the end only after some of a message (it asserts so).
      if (!parser.got_some()) co_return boost::beast::http::error::end_of_stream;
      parser.put_eof(ec);
      co_return ec;
    }
    if (rec) co_return rec;
  }
  co_return ec;
}

}  // namespace pernu
