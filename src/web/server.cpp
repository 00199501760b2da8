/*
 * Accepts TCP connections and answers HTTP/1.1 requests on them, with or without TLS. serve()
 * starts one session() per connection on its own strand; session() registers the connection, makes
 * the handshake if there is a TLS context and runs converse(), which loops over read, handler and
 * write. The mutex guards the stopping flag and the set of connections, while a connection's
 * stream pointer and busy flag belong to its strand. stop() sets the flag and posts the closes,
 * and the last finished() wakes serve().
 */
#include "web/server.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <ctime>

#include "core/log.hpp"
#include "web/content_type.hpp"

namespace pernu::web {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kReadTimeout = std::chrono::seconds(60);  // also the idle time between requests
constexpr auto kWriteTimeout = std::chrono::seconds(60);

// A mapped IPv4 address is turned into plain IPv4 first, so it prints without brackets; a real
// IPv6 address gets them because its own colons would run into the port.
std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  // An IPv4 client of a dual-stack socket is an IPv4 client.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
}

Result<tcp::endpoint> resolveListenAddress(asio::any_io_executor ex, const std::string& address) {
  // Splitting at the last colon keeps an IPv6 host whole: "[::]:8443" gives the host "[::]", whose
  // brackets are removed below, and the port "8443".
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Error::make("listen tcp " + address + ": missing port in address");
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  // An empty host never reaches the resolver. It becomes the IPv6 wildcard, which listen() opens
  // for IPv4 clients too, or replaces with the IPv4 wildcard when IPv6 cannot be opened.
  if (host.empty()) {
    unsigned long p = std::strtoul(port.c_str(), nullptr, 10);
    return tcp::endpoint(tcp::v6(), uint16_t(p));
  }
  tcp::resolver resolver(ex);
  auto results = resolver.resolve(host, port, ec);
  if (ec || results.empty()) return Error::make("listen tcp " + address + ": " + ec.message());
  return results.begin()->endpoint();
}

// Statuses whose answers carry no body by the HTTP rules: converse() adds neither content type,
// length nor body to them.
bool bodyless(unsigned status) { return status / 100 == 1 || status == 204 || status == 304; }

}  // namespace

struct HttpServer::Connection {
  asio::any_io_executor strand;         // the connection's own strand: its coroutine runs there
  beast::tcp_stream* stream = nullptr;  // reset on the strand before the stream goes
  // Set by converse() from a complete request until its answer is written, and read by the closure
  // that stop() posts. Both run on the strand, so it needs no lock.
  bool busy = false;
};

Result<std::shared_ptr<HttpServer>> HttpServer::listen(asio::any_io_executor executor,
                                                       const std::string& address,
                                                       std::shared_ptr<ssl::context> tls, Handler handler) {
  auto endpoint = resolveListenAddress(executor, address);
  if (!endpoint) return endpoint.error();
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  // Captures `ec` by reference, so each call reports the error of the step just before it.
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
  // One IPv6 socket then takes IPv4 clients as well. The option has to be set before bind.
  if (endpoint->address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(*endpoint, ec);
  if (ec) return fail("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  return std::shared_ptr<HttpServer>(
      new HttpServer(executor, std::move(acceptor), std::move(tls), std::move(handler)));
}

// The drained channel has room for one message, so a signal sent before serve() begins to wait is
// kept for it.
HttpServer::HttpServer(asio::any_io_executor executor, tcp::acceptor acceptor,
                       std::shared_ptr<ssl::context> tls, Handler handler)
    : executor_(executor),
      acceptor_(std::move(acceptor)),
      tls_(std::move(tls)),
      handler_(std::move(handler)),
      drained_(executor, 1) {}

HttpServer::~HttpServer() = default;

// Asks the socket rather than repeating the configured text, so a port picked by the system shows
// its real number. Empty once the acceptor is closed.
std::string HttpServer::address() const {
  boost::system::error_code ec;
  auto ep = acceptor_.local_endpoint(ec);
  return ec ? "" : endpointText(ep);
}

asio::any_io_executor HttpServer::connectionStrand() const {
  // A strand straight over the io_context's own executor when it is one: every step of a
  // connection goes through the strand, and a strand over the type-erased executor erases twice.
  if (const auto* io = executor_.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(executor_);
}

asio::awaitable<void> HttpServer::serve() {
  for (;;) {
    // Each connection lives on a strand of its own, its socket and timers included: the stream's
    // timeout handlers must never run beside the connection's own steps on another thread.
    asio::any_io_executor strand = connectionStrand();
    // Passing the strand makes it the executor of the accepted socket, and so of the stream and
    // timers built on it.
    auto [ec, socket] = co_await acceptor_.async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      std::unique_lock lock(mu_);
      // An accept also fails when stop() closes the acceptor; the flag, set before that close is
      // posted, tells this apart from a real failure.
      if (!stopping_) {
        lock.unlock();
        if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted) {
          // These failures can pass, for instance when other connections give back their
          // descriptors. The pause keeps the loop from spinning while they last.
          asio::steady_timer pause(executor_, std::chrono::milliseconds(50));
          co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
          continue;
        }
        logf("API Serve: {}", ec.message());
        co_return;
      }
      break;
    }
    auto run = session(std::move(socket));
    // Nobody awaits the session: it reports its end through finished().
    asio::co_spawn(strand, std::move(run), asio::detached);
  }
  // Stopped: wait for the connections still answering.
  {
    // If the set is not empty here, the finished() that empties it comes later and sends the
    // signal awaited below.
    std::lock_guard lock(mu_);
    if (connections_.empty()) co_return;
  }
  co_await drained_.async_receive(asio::as_tuple(asio::use_awaitable));
}

// Only marks the server as stopping and posts the closes: the acceptor is closed on its own
// executor and each socket on its strand, because neither may be touched beside a running
// operation on another thread. A second call does nothing.
void HttpServer::stop() {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  stopping_ = true;
  auto close = [this] {
    boost::system::error_code ec;
    acceptor_.close(ec);
  };
  asio::post(acceptor_.get_executor(), close);
  for (const auto& conn : connections_) {
    asio::post(conn->strand, [conn] {
      // The captured pointer keeps the record alive even if the session has ended, in which case
      // the stream is null. A busy connection is left to write its answer.
      if (conn->stream && !conn->busy) conn->stream->socket().close();
    });
  }
}

void HttpServer::finished(const std::shared_ptr<Connection>& conn) {
  // Erasing and testing under one lock means that only the connection that empties the set sends
  // the signal.
  std::lock_guard lock(mu_);
  connections_.erase(conn);
  if (stopping_ && connections_.empty()) drained_.try_send(boost::system::error_code());
}

asio::awaitable<void> HttpServer::session(tcp::socket socket) {
  // Awaited on its own line: g++ 12 destroys temporaries twice when co_await sits inside a braced
  // initializer.
  auto executor = co_await asio::this_coro::executor;
  auto conn = std::make_shared<Connection>();
  conn->strand = executor;
  {
    std::lock_guard lock(mu_);
    // Checked under the same lock as the insert: no connection joins the set after stop(), so once
    // empty it stays empty, which the wait in serve() relies on.
    if (stopping_) co_return;
    connections_.insert(conn);
  }
  std::string remote;
  boost::system::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (!ec) remote = endpointText(ep);
  try {
    if (tls_) {
      beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls_);
      conn->stream = &beast::get_lowest_layer(stream);
      // The handshake gets the read timeout too, so a silent client cannot hold the connection
      // open.
      beast::get_lowest_layer(stream).expires_after(kReadTimeout);
      auto [hec] =
          co_await stream.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
      // A failed handshake is not logged; the connection just ends.
      if (!hec) co_await converse(stream, conn, remote, true);
      conn->stream = nullptr;
    } else {
      beast::tcp_stream stream(std::move(socket));
      conn->stream = &stream;
      co_await converse(stream, conn, remote, false);
      conn->stream = nullptr;
    }
  } catch (const std::exception& e) {
    logf("API connection from {}: {}", remote, e.what());
    // Unwinding has already destroyed the stream, but nothing else can run on the strand before
    // this reset, so no posted close sees the stale pointer.
    conn->stream = nullptr;
  }
  // Every registered connection must come through here, after an exception as well, or serve()
  // would wait forever.
  finished(conn);
}

namespace {

// The first call only measures and the second writes. i2d_X509 moves the pointer it is given,
// hence the separate `out`. Empty when the certificate cannot be encoded.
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
  // The SSL object keeps ownership of the certificate and the chain, so neither is freed here.
  if (X509* leaf = SSL_get0_peer_certificate(ssl)) out.push_back(derOf(leaf));
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) {
    // A server's view of the chain leaves the client's own certificate out.
    for (int i = 0; i < sk_X509_num(chain); ++i) out.push_back(derOf(sk_X509_value(chain, i)));
  }
  return out;
}

}  // namespace

template <class Stream>
asio::awaitable<void> HttpServer::converse(Stream& stream, std::shared_ptr<Connection> conn,
                                           std::string remote, bool tls) {
  // Lives as long as the connection, since a read may already bring in the start of the next
  // request; a buffer per request would lose those bytes.
  beast::flat_buffer buffer;
  auto& tcpStream = beast::get_lowest_layer(stream);
  std::vector<std::string> certificates;
  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>)
    certificates = peerCertificates(stream.native_handle());
  for (;;) {
    // A parser takes a single message, so each request needs a new one.
    http::request_parser<http::string_body> parser;
    parser.header_limit(1 << 20);
    parser.body_limit(kBodyLimit);
    tcpStream.expires_after(kReadTimeout);
    auto [rec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    // The rest of the body is still unread, so the start of a next request could not be found: the
    // connection closes after this answer.
    if (rec == http::error::body_limit) {
      http::response<http::string_body> res{http::status::payload_too_large, 11};
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.set(http::field::connection, "close");
      res.body() = "413 Request Entity Too Large\n";
      res.prepare_payload();
      tcpStream.expires_after(kWriteTimeout);
      co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      break;
    }
    // Timeouts, malformed requests and a client that simply leaves all end here, without an
    // answer.
    if (rec) break;
    conn->busy = true;
    auto& in = parser.get();

    Request req;
    req.method = std::string(in.method_string());
    req.target = std::string(in.target());
    // For "/a?b=1" the path is "/a" and the query "b=1"; without a question mark substr(0, npos)
    // takes the whole target.
    size_t q = req.target.find('?');
    std::string rawPath = req.target.substr(0, q);
    if (q != std::string::npos) req.rawQuery = req.target.substr(q + 1);
    for (const auto& field : in)
      req.headers.add(std::string(field.name_string()), std::string(field.value()));
    req.body = std::move(in.body());
    req.tls = tls;
    req.remoteAddress = remote;
    req.peerCertificates = certificates;
    Response res;
    auto path = unescapePath(rawPath);
    // A path that cannot be unescaped, or a target such as "*", is refused before the handler sees
    // it.
    if (!path || !rawPath.starts_with("/")) {
      plainText(res, 400, "400 Bad Request");
    } else {
      req.path = std::move(*path);
      co_await handler_(req, res);
    }

    bool keepAlive = in.keep_alive();
    {
      // Read after the handler, so a stop() that came while it ran makes this answer the last.
      std::lock_guard lock(mu_);
      if (stopping_) keepAlive = false;
    }
    http::response<http::string_body> out{static_cast<http::status>(res.status), in.version()};
    // insert() keeps repeated fields, such as two Set-Cookie lines, where set() would leave only
    // the last.
    for (const auto& [k, v] : res.headers.all()) out.insert(k, v);
    if (!out.count(http::field::date)) out.set(http::field::date, httpTime(std::time(nullptr)));
    if (!bodyless(res.status)) {
      if (!res.body.empty() && !out.count(http::field::content_type)) {
        out.set(http::field::content_type, sniffContentType(res.body));
      }
      // The length is set before the body is moved out, and also for HEAD, which reports the size
      // but sends no body.
      if (!out.count(http::field::content_length))
        out.set(http::field::content_length, std::to_string(res.body.size()));
      if (req.method != "HEAD") out.body() = std::move(res.body);
    }
    out.keep_alive(keepAlive);
    tcpStream.expires_after(kWriteTimeout);
    auto [wec, m] = co_await http::async_write(stream, out, asio::as_tuple(asio::use_awaitable));
    conn->busy = false;
    if (wec || !keepAlive) break;
  }
  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    // The closing TLS exchange depends on the client, so it gets only a few seconds.
    tcpStream.expires_after(std::chrono::seconds(5));
    co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  } else {
    boost::system::error_code ec;
    // Ends the sending side only; the socket itself closes when session() destroys the stream.
    tcpStream.socket().shutdown(tcp::socket::shutdown_send, ec);
  }
}

}  // namespace pernu::web
