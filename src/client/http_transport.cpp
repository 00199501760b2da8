#include "client/http_transport.hpp"

#include <openssl/x509_vfy.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <map>
#include <mutex>

#include "core/http_url.hpp"
#include "core/version.hpp"

namespace pernu::api {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

constexpr int kMaxRedirects = 10;
constexpr size_t kMaxIdlePerPeer = 2;
// Far above any answer of the API (a fleet's device list is tens of megabytes), and what an answer
// may make the client reserve.
constexpr uint64_t kMaxAnswerBytes = uint64_t(1) << 30;

// One open connection, plain or TLS, with what was read past the last answer.
struct Connection {
  explicit Connection(std::string peer) : peer(std::move(peer)) {}

  template <class F>
  void withStream(F&& f) {
    if (secure) f(*secure);
    else f(*plain);
  }
  tcp::socket& socket() { return secure ? secure->next_layer().socket() : plain->socket(); }

  std::string peer;  // the pool's key
  std::unique_ptr<net::ssl::context> tls;
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
  std::optional<beast::tcp_stream> plain;
  beast::flat_buffer buffer;
};

// Idle keep-alive connections by peer, shared by every client of the process.
class Pool {
 public:
  std::unique_ptr<Connection> take(const std::string& peer) {
    std::lock_guard lock(mu_);
    auto it = idle_.find(peer);
    if (it == idle_.end()) return nullptr;
    auto conn = std::move(it->second);
    idle_.erase(it);
    return conn;
  }
  void give(std::unique_ptr<Connection> conn) {
    std::lock_guard lock(mu_);
    if (idle_.count(conn->peer) < kMaxIdlePerPeer) idle_.emplace(conn->peer, std::move(conn));
  }

 private:
  std::mutex mu_;
  std::multimap<std::string, std::unique_ptr<Connection>> idle_;
};

// The sockets' io_context and the pool of connections on it, in one object so that the idle
// connections are closed before the context they belong to goes (both live until the process's
// exit handlers run). Blocking operations need an executor to belong to, never a running loop.
struct Transport {
  net::io_context io;
  Pool pool;  // destroyed first
};

Transport& transport() {
  static Transport t;
  return t;
}
net::io_context& ioContext() { return transport().io; }
Pool& pool() { return transport().pool; }

// Connections made under different trusts never mix.
std::string peerKey(const Url& url, const TlsTrust& trust) {
  if (!url.tls) return url.key();
  return url.key() + " " + std::to_string(reinterpret_cast<uintptr_t>(trust.context()));
}

Error handshake(Connection& conn, const Url& url) {
  SSL* ssl = conn.secure->native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  error_code notIP;
  net::ip::make_address(url.host, notIP);
  if (!notIP) {
    X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, url.host.c_str());
    X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), 0);
  }
  error_code ec;
  conn.secure->handshake(net::ssl::stream_base::client, ec);
  if (!ec) return {};
  long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK) {
    return Error::make(std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verified));
  }
  return Error::make("tls: handshake: " + ec.message());
}

Result<std::unique_ptr<Connection>> dial(const Url& url, const TlsTrust& trust, const std::string& peer) {
  error_code ec;
  tcp::resolver resolver(ioContext());
  auto endpoints = resolver.resolve(url.host, url.port, ec);
  if (ec) return Error::make("dial tcp: lookup " + url.host + ": " + ec.message());
  auto conn = std::make_unique<Connection>(peer);
  if (url.tls) {
    SSL_CTX* ctx = trust.context();
    if (!ctx) return Error::make("tls: no client context");
    SSL_CTX_up_ref(ctx);  // the Asio context takes one reference over
    conn->tls = std::make_unique<net::ssl::context>(ctx);
    conn->secure.emplace(ioContext(), *conn->tls);
  } else {
    conn->plain.emplace(ioContext());
  }
  auto& stream = conn->secure ? conn->secure->next_layer() : *conn->plain;
  stream.connect(endpoints, ec);
  if (ec) return Error::make("dial tcp " + url.hostPort() + ": connect: " + ec.message());
  conn->socket().set_option(tcp::no_delay(true), ec);
  if (conn->secure) {
    if (Error e = handshake(*conn, url)) return e;
  }
  return conn;
}

using Parser = http::response_parser<http::string_body>;

class PooledAnswer : public HttpAnswer {
 public:
  PooledAnswer(std::unique_ptr<Connection> conn, std::unique_ptr<Parser> parser)
      : conn_(std::move(conn)), parser_(std::move(parser)) {
    status = int(parser_->get().result_int());
    std::string_view reason = parser_->get().reason();
    statusLine = std::to_string(status);
    if (!reason.empty()) statusLine += " " + std::string(reason);
  }

  std::string header(http::field name) const { return std::string(parser_->get()[name]); }

  Result<std::string> readBody() override {
    if (!conn_) return Error::make("body already read");
    error_code ec;
    conn_->withStream([&](auto& stream) { http::read(stream, conn_->buffer, *parser_, ec); });
    auto conn = std::move(conn_);
    if (ec) return Error::make("reading body: " + ec.message());
    bool keepAlive = parser_->keep_alive();
    std::string body = std::move(parser_->get().body());
    if (keepAlive) pool().give(std::move(conn));
    return body;
  }

 private:
  std::unique_ptr<Connection> conn_;  // null once the body has been read
  std::unique_ptr<Parser> parser_;
};

http::request<http::string_body> buildRequest(const HttpRequest& request, const Url& url) {
  http::request<http::string_body> req;
  req.version(11);
  req.method_string(request.method);
  req.target(url.target);
  req.set(http::field::host, url.hostPort());
  req.set(http::field::user_agent, "pernu/" + std::string(kVersion));
  for (const auto& [name, value] : request.headers) req.set(name, value);
  if (request.body) {
    req.body() = *request.body;
    req.content_length(request.body->size());
  } else if (request.method != "GET" && request.method != "HEAD") {
    req.content_length(0);
  }
  return req;
}

// One request and its answer's header, on a pooled connection or a new one.
Result<std::unique_ptr<PooledAnswer>> roundTrip(const HttpRequest& request, const Url& url, const TlsTrust& trust) {
  const std::string peer = peerKey(url, trust);
  auto req = buildRequest(request, url);
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Connection> conn = attempt == 0 ? pool().take(peer) : nullptr;
    bool reused = conn != nullptr;
    if (!conn) {
      auto dialed = dial(url, trust, peer);
      if (!dialed) return dialed.error();
      conn = std::move(*dialed);
    }
    auto parser = std::make_unique<Parser>();
    parser->body_limit(kMaxAnswerBytes);
    error_code ec;
    conn->withStream([&](auto& stream) {
      http::write(stream, req, ec);
      if (!ec) http::read_header(stream, conn->buffer, *parser, ec);
    });
    if (!ec) return std::make_unique<PooledAnswer>(std::move(conn), std::move(parser));
    // The server may have closed an idle connection just as it was taken again.
    if (reused && !parser->got_some() && request.method != "POST") continue;
    return Error::make("reading answer: " + ec.message());
  }
}

bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

}  // namespace

Result<std::unique_ptr<HttpAnswer>> sendHttp(const HttpRequest& original, const TlsTrust& trust) {
  HttpRequest request = original;
  auto fail = [&](const Error& cause) { return Error::wrap(cause, original.method + " \"" + request.url + "\""); };
  for (int redirects = 0;; ++redirects) {
    auto url = parseUrl(request.url);
    if (!url) return fail(url.error());
    auto answer = roundTrip(request, *url, trust);
    if (!answer) return fail(answer.error());
    std::string location = (*answer)->header(http::field::location);
    if (request.method != "GET" || !isRedirect((*answer)->status) || location.empty()) {
      return std::unique_ptr<HttpAnswer>(std::move(*answer));
    }
    if (redirects == kMaxRedirects) return fail(Error::make("stopped after 10 redirects"));
    (*answer)->readBody();  // spares the connection for the next request
    std::string next = resolveLocation(*url, location);
    auto nextUrl = parseUrl(next);
    if (nextUrl && !nextUrl->sameOrigin(*url)) {
      std::erase_if(request.headers, [](const auto& header) { return header.first == "Authorization"; });
    }
    request.url = next;
  }
}

}  // namespace pernu::api
