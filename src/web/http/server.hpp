#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/asio.hpp"
#include "core/result.hpp"
#include "core/socket_stream.hpp"
#include "web/http/http.hpp"

namespace pernu::web {

// The HTTP/1.1 server: keep-alive, 60 s to read a request (and between requests) and 60 s to write
// an answer, request bodies up to 16 MiB (413 beyond), over TLS when given a context.
class HttpServer {
 public:
  // Opens the listening socket at once ("host:port"; an empty host listens on every address).
  // Beyond maxConnections open connections (0: no limit) a new one is closed at once and counted,
  // so that a flood of idle clients meets refusals instead of growing the server's memory.
  static Result<std::shared_ptr<HttpServer>> listen(asio::any_io_executor executor,
                                                    const std::string& address,
                                                    std::shared_ptr<asio::ssl::context> tls, Handler handler,
                                                    size_t maxConnections = 0);
  ~HttpServer();

  // The bound address, as "host:port" (IPv6 in brackets).
  std::string address() const;
  // Serves until stop(), then returns once the requests in progress have been answered.
  asio::awaitable<void> serve();
  // Closes the socket and the idle connections; the busy ones close after their answer.
  void stop();

 private:
  struct Connection;
  HttpServer(asio::any_io_executor executor, asio::ip::tcp::acceptor acceptor,
             std::shared_ptr<asio::ssl::context> tls, Handler handler, size_t maxConnections);
  // Answers the requests of one connection until it ends, fails, or the server stops.
  asio::awaitable<void> converse(SocketStream& stream, const std::string& remote);
  // Runs the handler; a fault that escapes it is logged and answered with a 500.
  asio::awaitable<void> handle(Request& req, Response& res);
  asio::awaitable<void> session(asio::ip::tcp::socket socket);
  void finished(const std::shared_ptr<Connection>& conn);

  using Drained = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  asio::any_io_executor executor_;
  asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<asio::ssl::context> tls_;
  Handler handler_;
  size_t maxConnections_;
  std::mutex mu_;
  bool stopping_ = false;
  std::set<std::shared_ptr<Connection>> connections_;
  Drained drained_;
};

}  // namespace pernu::web
