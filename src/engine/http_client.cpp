#include "engine/http_client.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>
#include <map>
#include <mutex>

#include "engine/semaphore.hpp"
#include "engine/tcp_counters.hpp"
#include "metrics/catalogue.hpp"

namespace pernu {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

constexpr int kMaxRedirects = 10;
constexpr size_t kMaxIdlePerHost = 2;
// An idle connection is closed after this long: a fleet polled every few minutes would otherwise
// hold an open TLS connection (a file descriptor and tens of KiB) per device between polls.
constexpr auto kIdleTimeout = std::chrono::seconds(30);
constexpr auto kIdleSweepEvery = std::chrono::seconds(5);
constexpr size_t kMaxBody = size_t(1) << 30;  // answers are read whole; this is only a sanity bound

struct Url {
  bool tls = true;
  std::string host;  // without brackets
  std::string port;
  std::string target;
  std::string key() const { return (tls ? "https://" : "http://") + host + ":" + port; }
};

Result<Url> parseUrl(const std::string& text) {
  Url u;
  std::string_view rest = text;
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    u.tls = false;
    rest.remove_prefix(7);
  } else {
    return Error::make("unsupported protocol scheme in " + text);
  }
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  u.target = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  if (u.target.starts_with("?")) u.target = "/" + u.target;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error::make("invalid host in " + text);
    u.host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    if (authority.starts_with(":")) u.port = std::string(authority.substr(1));
  } else {
    size_t colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) u.port = std::string(authority.substr(colon + 1));
  }
  if (u.host.empty()) return Error::make("no host in request URL");
  if (u.port.empty()) u.port = u.tls ? "443" : "80";
  return u;
}

// One open connection, counted from its dial to its close.
class Connection {
 public:
  Connection(asio::any_io_executor ex, ssl::context& ctx, bool tls) : tls_(tls) {
    if (tls) {
      secure_ = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(ex, ctx);
    } else {
      plain_ = std::make_unique<beast::tcp_stream>(ex);
    }
  }
  ~Connection() {
    if (!connected_) return;
    countBytes();
    metrics::catalogue().clientOpenConnections.get().add(-1);
  }

  beast::tcp_stream& tcp() { return tls_ ? beast::get_lowest_layer(*secure_) : *plain_; }

  template <class F>
  auto with(F f) {
    return tls_ ? f(*secure_) : f(*plain_);
  }

  void connected() {
    connected_ = true;
    metrics::catalogue().clientOpenConnections.get().add(1);
  }

  // Adds what the socket moved since the last call to the byte counters.
  void countBytes() {
    uint64_t in = 0, out = 0;
    if (!tcp().socket().is_open() || !tcpByteCounts(tcp().socket().native_handle(), in, out)) return;
    metrics::catalogue().clientBytesIn.get().inc(double(in - in_));
    metrics::catalogue().clientBytesOut.get().inc(double(out - out_));
    in_ = in;
    out_ = out;
  }

  bool tls_;
  bool connected_ = false;
  bool reused = false;
  std::chrono::steady_clock::time_point idleSince;
  beast::flat_buffer buffer;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> secure_;
  std::unique_ptr<beast::tcp_stream> plain_;
  uint64_t in_ = 0, out_ = 0;
};

struct Outcome {
  Error error;              // set when nothing usable came back
  bool sendFailed = false;  // the error came before the response header
  bool reusable = false;    // the connection may carry another request
  unsigned status = 0;
  std::string statusLine;
  std::string location;
  std::string body;
};

class ReadallClient : public httpClient, public std::enable_shared_from_this<ReadallClient> {
 public:
  ReadallClient(asio::any_io_executor ex, Duration timeout)
      : executor_(ex), timeout_(timeout), ssl_(ssl::context::tls_client) {
    ssl_.set_verify_mode(ssl::verify_none);
    // Idle and long-polling connections give their TLS record buffers back.
    SSL_CTX_set_mode(ssl_.native_handle(), SSL_MODE_RELEASE_BUFFERS);
  }

  asio::awaitable<Result<std::string>> Do(HttpRequest request) override {
    auto self = shared_from_this();
    auto start = Clock::now();
    auto deadline = start + timeout_;
    std::string method = request.method;
    Outcome o = co_await follow(std::move(request), deadline);
    std::string code;
    Result<std::string> result = std::string();
    if (o.error && o.sendFailed) {
      code = "reqError";
      result = o.error;
    } else if (o.error) {
      code = "readError";
      result = o.error;
    } else {
      code = std::to_string(o.status);
      result = o.status >= 300 ? Result<std::string>(Error::make(o.statusLine)) : Result<std::string>(std::move(o.body));
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    metrics::catalogue().workerRequests.with({method, code}).inc();
    metrics::catalogue().workerRequestDuration.with({method, code}).observe(seconds);
    co_return result;
  }

 private:
  asio::awaitable<Outcome> follow(HttpRequest request, Clock::time_point deadline) {
    for (int redirects = 0;; ++redirects) {
      auto url = parseUrl(request.url);
      if (!url) co_return Outcome{url.error(), true};
      Outcome o = co_await roundTrip(*url, request, deadline);
      bool redirect = !o.error && (o.status == 301 || o.status == 302 || o.status == 303 || o.status == 307 ||
                                   o.status == 308) && !o.location.empty();
      if (!redirect) co_return o;
      if (redirects == kMaxRedirects) co_return Outcome{Error::make("stopped after 10 redirects"), true};
      request.url = resolveLocation(*url, o.location);
      if (o.status != 307 && o.status != 308 && request.method != "HEAD") {
        request.method = "GET";
        request.body.reset();
      }
    }
  }

  static std::string resolveLocation(const Url& base, const std::string& location) {
    if (location.starts_with("http://") || location.starts_with("https://")) return location;
    std::string host = base.host.find(':') != std::string::npos ? "[" + base.host + "]" : base.host;
    std::string origin = (base.tls ? "https://" : "http://") + host + ":" + base.port;
    if (location.starts_with("/")) return origin + location;
    std::string dir = base.target.substr(0, base.target.find('?'));
    return origin + dir.substr(0, dir.rfind('/') + 1) + location;
  }

  // One request on a pooled connection, or a new one; a reused connection that fails before any
  // answer (the server may have closed it meanwhile) is replaced once.
  asio::awaitable<Outcome> roundTrip(const Url& url, const HttpRequest& request, Clock::time_point deadline) {
    for (int attempt = 0;; ++attempt) {
      std::unique_ptr<Connection> conn = takeIdle(url.key());
      bool reused = conn != nullptr;
      if (!conn) {
        conn = std::make_unique<Connection>(executor_, ssl_, url.tls);
        if (Error e = co_await dial(*conn, url, deadline)) co_return Outcome{e, true};
      }
      Outcome o = co_await exchange(*conn, url, request, deadline);
      conn->countBytes();
      if (o.reusable) putIdle(url.key(), std::move(conn));
      if (o.error && o.sendFailed && reused && attempt == 0 && Clock::now() < deadline) continue;
      co_return o;
    }
  }

  asio::awaitable<Error> dial(Connection& conn, const Url& url, Clock::time_point deadline) {
    boost::system::error_code ec;
    std::vector<tcp::endpoint> endpoints;
    auto address = asio::ip::make_address(url.host, ec);
    uint16_t port = uint16_t(std::stoi(url.port));
    if (!ec) {
      endpoints.emplace_back(address, port);
    } else {
      tcp::resolver resolver(executor_);
      asio::steady_timer timer(executor_, deadline);
      auto first = co_await (resolver.async_resolve(url.host, url.port, asio::as_tuple(asio::use_awaitable)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (first.index() == 1) co_return Error::make("dial tcp: lookup " + url.host + ": i/o timeout");
      auto [rec, results] = std::get<0>(first);
      if (rec) co_return Error::make("dial tcp: lookup " + url.host + ": " + rec.message());
      for (const auto& r : results) endpoints.push_back(r.endpoint());
    }
    conn.tcp().expires_at(deadline);
    auto [cec, ep] = co_await conn.tcp().async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    if (cec) {
      metrics::catalogue().clientDials.with({"error"}).inc();
      co_return Error::make("dial tcp " + url.host + ":" + url.port + ": " +
                            (cec == beast::error::timeout ? std::string("i/o timeout") : cec.message()));
    }
    metrics::catalogue().clientDials.with({"success"}).inc();
    conn.connected();
    if (conn.tls_) {
      if (!address.is_unspecified() && ec) SSL_set_tlsext_host_name(conn.secure_->native_handle(), url.host.c_str());
      conn.tcp().expires_at(deadline);
      auto [hec] = co_await conn.secure_->async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
      if (hec) co_return Error::make("TLS handshake: " + (hec == beast::error::timeout ? "i/o timeout" : hec.message()));
    }
    co_return Error();
  }

  asio::awaitable<Outcome> exchange(Connection& conn, const Url& url, const HttpRequest& request,
                                    Clock::time_point deadline) {
    http::request<http::string_body> req{http::string_to_verb(request.method), url.target, 11};
    std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    req.set(http::field::host, host + ":" + url.port);
    req.set(http::field::user_agent, "pernu");
    for (const auto& [k, v] : request.headers) req.set(k, v);
    if (request.body) {
      req.body() = *request.body;
      req.set(http::field::content_type, "application/json");
    }
    req.keep_alive(true);
    req.prepare_payload();

    auto timeoutOr = [](const boost::system::error_code& ec) {
      return ec == beast::error::timeout ? std::string("context deadline exceeded (Client.Timeout exceeded)")
                                         : ec.message();
    };
    conn.tcp().expires_at(deadline);
    auto [wec, written] = co_await conn.with([&](auto& stream) {
      return http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
    });
    if (wec) co_return Outcome{Error::make(timeoutOr(wec)), true};

    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxBody);
    conn.tcp().expires_at(deadline);
    auto [hec, headerBytes] = co_await conn.with([&](auto& stream) {
      return http::async_read_header(stream, conn.buffer, parser, asio::as_tuple(asio::use_awaitable));
    });
    if (hec) co_return Outcome{Error::make(timeoutOr(hec)), true};
    conn.tcp().expires_at(deadline);
    auto [bec, bodyBytes] = co_await conn.with([&](auto& stream) {
      return http::async_read(stream, conn.buffer, parser, asio::as_tuple(asio::use_awaitable));
    });
    auto& res = parser.get();
    Outcome o;
    o.status = res.result_int();
    o.statusLine = std::to_string(o.status) + " " + std::string(res.reason());
    if (res.reason().empty()) o.statusLine = std::to_string(o.status) + " " + std::string(http::obsolete_reason(res.result()));
    if (auto it = res.find(http::field::location); it != res.end()) o.location = std::string(it->value());
    if (bec && o.status < 300) {
      o.error = Error::make(timeoutOr(bec));
      co_return o;
    }
    o.body = std::move(res.body());
    o.reusable = !bec && res.keep_alive();
    co_return o;
  }

  std::unique_ptr<Connection> takeIdle(const std::string& key) {
    std::lock_guard lock(mu_);
    auto now = Clock::now();
    sweepIdle(now);
    auto found = idle_.find(key);
    if (found == idle_.end()) return nullptr;
    auto& list = found->second;
    std::unique_ptr<Connection> conn;
    while (!list.empty() && !conn) {
      if (now - list.back()->idleSince < kIdleTimeout) conn = std::move(list.back());
      list.pop_back();
    }
    if (list.empty()) idle_.erase(found);
    return conn;
  }

  void putIdle(const std::string& key, std::unique_ptr<Connection> conn) {
    std::lock_guard lock(mu_);
    conn->buffer.shrink_to_fit();  // empty between requests: no need to hold the last body's room
    conn->idleSince = Clock::now();
    auto& list = idle_[key];
    if (list.size() < kMaxIdlePerHost) list.push_back(std::move(conn));
  }

  // With mu_ held: closes the connections idle for too long, now and then.
  void sweepIdle(Clock::time_point now) {
    if (now - lastSweep_ < kIdleSweepEvery) return;
    lastSweep_ = now;
    for (auto it = idle_.begin(); it != idle_.end();) {
      std::erase_if(it->second, [&](const auto& c) { return now - c->idleSince >= kIdleTimeout; });
      it = it->second.empty() ? idle_.erase(it) : std::next(it);
    }
  }

  asio::any_io_executor executor_;
  Duration timeout_;
  ssl::context ssl_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::unique_ptr<Connection>>> idle_;
  Clock::time_point lastSweep_;
};

class LimitedClient : public httpClient {
 public:
  LimitedClient(semaphore& limit, std::shared_ptr<httpClient> client) : limit_(limit), client_(std::move(client)) {}

  asio::awaitable<Result<std::string>> Do(HttpRequest request) override {
    co_await limit_.take(1);
    // Given back on every way out, also when the request throws (cancellation).
    struct Unit {
      semaphore& limit;
      ~Unit() { limit.give(1); }
    } unit{limit_};
    co_return co_await client_->Do(std::move(request));
  }

 private:
  semaphore& limit_;
  std::shared_ptr<httpClient> client_;
};

}  // namespace

std::shared_ptr<httpClient> newReadallHTTPClient(asio::any_io_executor executor, Duration timeout) {
  return std::make_shared<ReadallClient>(std::move(executor), timeout);
}

std::shared_ptr<httpClient> newLimitedHTTPClient(semaphore& limit, std::shared_ptr<httpClient> client) {
  return std::make_shared<LimitedClient>(limit, std::move(client));
}

}  // namespace pernu
