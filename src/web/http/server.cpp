#include "web/http/server.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <ctime>

#include "core/io_pool.hpp"
#include "core/log.hpp"
#include "core/quote.hpp"
#include "core/read_message.hpp"
#include "core/socket_stream.hpp"
#include "metrics/catalogue.hpp"
#include "web/http/compression.hpp"
#include "web/http/content_type.hpp"
#include "web/http/request_reader.hpp"

namespace pernu::web {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kReadTimeout = std::chrono::seconds(60);  // also the idle time between requests
constexpr auto kWriteTimeout = std::chrono::seconds(60);
// How long a closing connection reads on for the client's own close.
constexpr auto kLinger = std::chrono::seconds(5);

SocketStream::Clock::time_point after(SocketStream::Clock::duration d) { return SocketStream::Clock::now() + d; }

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  // An IPv4 client of a dual-stack socket is an IPv4 client.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
}

Result<tcp::endpoint> resolveListenAddress(asio::any_io_executor ex, const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Error::make("listen tcp " + address + ": missing port in address");
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  if (host.empty()) {
    unsigned long p = std::strtoul(port.c_str(), nullptr, 10);
    return tcp::endpoint(tcp::v6(), uint16_t(p));
  }
  tcp::resolver resolver(ex);
  auto results = resolver.resolve(host, port, ec);
  if (ec || results.empty()) return Error::make("listen tcp " + address + ": " + ec.message());
  return results.begin()->endpoint();
}

bool bodyless(unsigned status) { return status / 100 == 1 || status == 204 || status == 304; }

// The answer as it goes on the wire: the status line, the handler's headers in their order, then
// Date, Content-Type (sniffed from a body that has none) and Content-Length where the handler set
// none, and Connection as keep-alive needs it for the request's version.
std::string wireAnswer(const Response& res, unsigned version, bool head, bool keepAlive) {
  std::string out = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(res.status);
  out += ' ';
  out += statusText(res.status);
  out += "\r\n";
  bool date = false, contentType = false, contentLength = false;
  for (const auto& [name, value] : res.headers.all()) {
    date = date || beast::iequals(name, "Date");
    contentType = contentType || beast::iequals(name, "Content-Type");
    contentLength = contentLength || beast::iequals(name, "Content-Length");
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (!date) out += "Date: " + httpTime(std::time(nullptr)) + "\r\n";
  bool body = !bodyless(res.status);
  if (body && !res.body.empty() && !contentType) out += "Content-Type: " + sniffContentType(res.body) + "\r\n";
  if (body && !contentLength) out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
  if (version == 10 && keepAlive) out += "Connection: keep-alive\r\n";
  if (version != 10 && !keepAlive) out += "Connection: close\r\n";
  out += "\r\n";
  if (body && !head) out += res.body;
  return out;
}

}  // namespace

struct HttpServer::Connection {
  std::shared_ptr<SocketStream> stream;
};

Result<std::shared_ptr<HttpServer>> HttpServer::listen(asio::any_io_executor executor,
                                                       const std::string& address,
                                                       std::shared_ptr<ssl::context> tls, Handler handler,
                                                       size_t maxConnections) {
  auto endpoint = resolveListenAddress(executor, address);
  if (!endpoint) return endpoint.error();
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  auto fail = [&](const char* what) {
    return Error::make("listen tcp " + address + ": " + what + ": " + ec.message());
  };
  acceptor.open(endpoint->protocol(), ec);
  if (ec && endpoint->address().is_v6() && endpoint->address().is_unspecified()) {
    // No IPv6 on this machine: every IPv4 address instead.
    *endpoint = tcp::endpoint(tcp::v4(), endpoint->port());
    ec.clear();
    acceptor.open(endpoint->protocol(), ec);
  }
  if (ec) return fail("socket");
  if (endpoint->address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(*endpoint, ec);
  if (ec) return fail("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  return std::shared_ptr<HttpServer>(
      new HttpServer(executor, std::move(acceptor), std::move(tls), std::move(handler), maxConnections));
}

HttpServer::HttpServer(asio::any_io_executor executor, tcp::acceptor acceptor,
                       std::shared_ptr<ssl::context> tls, Handler handler, size_t maxConnections)
    : executor_(executor),
      acceptor_(std::move(acceptor)),
      tls_(std::move(tls)),
      handler_(std::move(handler)),
      maxConnections_(maxConnections),
      drained_(executor, 1) {
  // Each record in one read from the socket instead of its header and then its body.
  if (tls_) SSL_CTX_set_read_ahead(tls_->native_handle(), 1);
}

HttpServer::~HttpServer() = default;

std::string HttpServer::address() const {
  boost::system::error_code ec;
  auto ep = acceptor_.local_endpoint(ec);
  return ec ? "" : endpointText(ep);
}

asio::awaitable<void> HttpServer::serve() {
  for (;;) {
    // Connections are spread over the I/O contexts; a connection's coroutine runs on the context of
    // its socket, one step at a time; its stream's timer and stop() only ever cancel the socket's wait.
    auto [ec, socket] =
        co_await acceptor_.async_accept(spreadExecutor(executor_), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      std::unique_lock lock(mu_);
      if (!stopping_) {
        lock.unlock();
        if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted) {
          asio::steady_timer pause(executor_, std::chrono::milliseconds(50));
          co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
          continue;
        }
        logf("API Serve: {}", ec.message());
        co_return;
      }
      break;
    }
    bool full;
    {
      std::lock_guard lock(mu_);
      full = maxConnections_ != 0 && connections_.size() >= maxConnections_;
    }
    if (full) {
      metrics::catalogue().apiConnectionsRefused.get().inc();
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto on = socket.get_executor();
    auto run = session(std::move(socket));
    asio::co_spawn(on, std::move(run), asio::detached);
  }
  // Stopped: wait for the connections still answering.
  {
    std::lock_guard lock(mu_);
    if (connections_.empty()) co_return;
  }
  co_await drained_.async_receive(asio::as_tuple(asio::use_awaitable));
}

void HttpServer::stop() {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  stopping_ = true;
  auto close = [this] {
    boost::system::error_code ec;
    acceptor_.close(ec);
  };
  asio::post(acceptor_.get_executor(), close);
  // Idle connections end now; busy ones after their answer (keep-alive is off from now on).
  for (const auto& conn : connections_) conn->stream->interrupt();
}

void HttpServer::finished(const std::shared_ptr<Connection>& conn) {
  std::lock_guard lock(mu_);
  if (connections_.erase(conn)) metrics::catalogue().apiOpenConnections.get().add(-1);
  if (stopping_ && connections_.empty()) drained_.try_send(boost::system::error_code());
}

asio::awaitable<void> HttpServer::session(tcp::socket socket) {
  std::string remote;
  boost::system::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (!ec) remote = endpointText(ep);
  auto conn = std::make_shared<Connection>();
  conn->stream = std::make_shared<SocketStream>(std::move(socket), tls_ ? tls_->native_handle() : nullptr);
  {
    std::lock_guard lock(mu_);
    if (stopping_) co_return;
    connections_.insert(conn);
    metrics::catalogue().apiOpenConnections.get().add(1);
  }
  SocketStream& stream = *conn->stream;
  try {
    stream.expiresAt(after(kReadTimeout));
    auto hec = co_await stream.accept();
    if (!hec) co_await converse(stream, remote);
    co_await stream.shutdown(kLinger);
  } catch (const std::exception& e) {
    logf("API connection from {}: {}", remote, e.what());
  }
  finished(conn);
}

namespace {

std::string derOf(X509* cert) {
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return {};
  std::string der(size_t(n), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert, &out);
  return der;
}

// What the client presented in the handshake: its certificate, then the rest of its chain.
std::vector<std::string> peerCertificates(SSL* ssl) {
  std::vector<std::string> out;
  if (X509* leaf = SSL_get0_peer_certificate(ssl)) out.push_back(derOf(leaf));
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) {
    // A server's view of the chain leaves the client's own certificate out.
    for (int i = 0; i < sk_X509_num(chain); ++i) out.push_back(derOf(sk_X509_value(chain, i)));
  }
  return out;
}

}  // namespace

// g++ 12 wrongly reports these coroutines' frames as freed by a mismatched operator delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> HttpServer::converse(SocketStream& stream, const std::string& remote) {
  beast::flat_buffer buffer;
  std::vector<std::string> certificates;
  if (stream.ssl()) certificates = peerCertificates(stream.ssl());
  for (;;) {
    RequestParser parser;
    limitParser(parser);
    stream.expiresAt(after(kReadTimeout));
    boost::system::error_code rec;
    try {
      rec = co_await readMessage(stream, buffer, parser);
    } catch (const std::length_error&) {
      // Beast keeps a field's name and value in at most 64 KiB each: a longer one is a header
      // too large, like a header block past its limit.
      rec = http::error::header_limit;
    }
    // A request the parser refuses gets its status before the connection closes, as clients and
    // proxies expect; a connection that ends or times out gets nothing.
    if (unsigned status = refusalStatus(rec)) {
      Response res;
      plainText(res, status, refusalText(status));
      std::string wire = wireAnswer(res, 11, false, false);
      stream.expiresAt(after(kWriteTimeout));
      co_await stream.writeAll(asio::buffer(wire));
      break;
    }
    if (rec) break;
    auto& in = parser.get();
    Request req;
    req.tls = stream.tls();
    req.remoteAddress = remote;
    req.peerCertificates = certificates;
    Response res;
    if (takeRequest(parser, req) != 0) {
      plainText(res, 400, "400 Bad Request");
    } else {
      co_await handle(req, res);
      if (req.method != "HEAD") compressAnswer(req, res);
    }

    bool keepAlive = in.keep_alive();
    {
      std::lock_guard lock(mu_);
      if (stopping_) keepAlive = false;
    }
    std::string wire = wireAnswer(res, in.version(), req.method == "HEAD", keepAlive);
    stream.expiresAt(after(kWriteTimeout));
    if (co_await stream.writeAll(asio::buffer(wire)) || !keepAlive) break;
  }
}

asio::awaitable<void> HttpServer::handle(Request& req, Response& res) {
  std::string fault;
  try {
    co_await handler_(req, res);
    co_return;
  } catch (const std::exception& e) {
    fault = e.what();
  }
  logf("API handler for {} {}: {}", quote(req.method), quote(req.path), fault);
  res = Response();
  plainText(res, 500, "500 Internal Server Error");
}
#pragma GCC diagnostic pop

}  // namespace pernu::web
