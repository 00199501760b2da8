#include "engine/http_client.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <mutex>
#include <span>
#include <unordered_map>
#include <utility>

#include <openssl/x509v3.h>

#include "core/http_url.hpp"
#include "core/quote.hpp"
#include "core/read_message.hpp"
#include "core/socket_stream.hpp"
#include "engine/semaphore.hpp"
#include "metrics/catalogue.hpp"

namespace pernu {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

constexpr int kMaxRedirects = 10;
constexpr size_t kMaxIdlePerHost = 2;
// An idle connection is closed after this long. The requests of one poll come back to back and
// reuse it; between polls (typically a minute apart) a fleet would otherwise hold an open TLS
// connection (a descriptor and some 25 KiB) per device for nothing.
constexpr auto kIdleTimeout = std::chrono::seconds(5);
constexpr auto kIdleSweepEvery = std::chrono::seconds(1);
// Expired sessions are only dropped for their memory (OpenSSL offers none past its lifetime): a
// sweep walks the sessions of the whole fleet, so it comes rarely.
constexpr auto kSessionSweepEvery = std::chrono::seconds(60);
constexpr size_t kMaxBody = size_t(1) << 30;  // answers are read whole; this is only a sanity bound
// One open connection, counted from its dial to its close.
class Connection {
 public:
  // peer: the key its TLS sessions are kept under.
  Connection(std::shared_ptr<SocketStream> stream, std::string peer) : stream(std::move(stream)), peer(std::move(peer)) {
    metrics::catalogue().clientOpenConnections.get().add(1);
    if (this->stream->ssl()) SSL_set_app_data(this->stream->ssl(), &this->peer);
  }
  ~Connection() {
    if (stream->ssl()) SSL_set_app_data(stream->ssl(), nullptr);
    countBytes();
    metrics::catalogue().clientOpenConnections.get().add(-1);
  }

  // Adds what the socket moved since the last call to the byte counters.
  void countBytes() {
    uint64_t in = stream->bytesRead(), out = stream->bytesWritten();
    metrics::catalogue().clientBytesIn.get().inc(double(in - in_));
    metrics::catalogue().clientBytesOut.get().inc(double(out - out_));
    in_ = in;
    out_ = out;
  }

  std::shared_ptr<SocketStream> stream;
  const std::string peer;
  Clock::time_point idleSince;
  beast::flat_buffer buffer;  // what was read and not yet parsed

 private:
  uint64_t in_ = 0, out_ = 0;
};

// Gives the stream up when stop is requested, while it lives.
StopSignal::Listener cancelOnStop(StopSignal* stop, SocketStream& stream) {
  return StopSignal::Listener(stop, [s = &stream] { s->cancel(); });
}

struct Outcome {
  Error error;              // set when nothing usable came back
  bool sendFailed = false;  // the error came before the response header
  bool reusable = false;    // the connection may carry another request
  unsigned status = 0;
  std::string statusLine;
  std::string location;
  std::string body;
  Clock::time_point answeredAt;  // when it came back, for the answers of a pipeline
};

Error requestFailure(const boost::system::error_code& ec) {
  return Error::make(ec == asio::error::timed_out ? std::string("context deadline exceeded (Client.Timeout exceeded)")
                                                  : ec.message());
}

bool isRedirect(const Outcome& o) {
  return !o.error && (o.status == 301 || o.status == 302 || o.status == 303 || o.status == 307 || o.status == 308) &&
         !o.location.empty();
}

// Turns the request into the one the redirect asks for.
void applyRedirect(const Url& url, const Outcome& redirect, HttpRequest& request) {
  request.url = resolveLocation(url, redirect.location);
  if (redirect.status != 307 && redirect.status != 308 && request.method != "HEAD") {
    request.method = "GET";
    request.body.reset();
  }
}

}  // namespace

class TlsSessions {
 public:
  using Session = std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)>;

  // The session to resume with a peer, if one was kept.
  Session take(const std::string& peer) {
    std::lock_guard lock(mu_);
    auto found = sessions_.find(peer);
    if (found == sessions_.end()) return Session(nullptr, SSL_SESSION_free);
    SSL_SESSION_up_ref(found->second.get());
    return Session(found->second.get(), SSL_SESSION_free);
  }

  // Called with every new session a peer hands out (TLS 1.3 tickets come after the handshake and
  // are taken in by the connection's next read, also one waiting for a long poll's answer; TLS 1.2
  // ones come within the handshake).
  void keep(const std::string& peer, SSL_SESSION* session) {
    if (!session || !SSL_SESSION_is_resumable(session)) return;
    std::lock_guard lock(mu_);
    auto [at, added] = sessions_.try_emplace(peer, nullptr, SSL_SESSION_free);
    if (at->second.get() == session) return;
    SSL_SESSION_up_ref(session);
    at->second.reset(session);
  }

  void forget(const std::string& peer) {
    std::lock_guard lock(mu_);
    sessions_.erase(peer);
  }

  // Drops the sessions past their lifetime.
  void sweep() {
    std::lock_guard lock(mu_);
    std::erase_if(sessions_, [now = time(nullptr)](const auto& s) {
      return SSL_SESSION_get_time(s.second.get()) + SSL_SESSION_get_timeout(s.second.get()) <= now;
    });
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, Session> sessions_;  // asked for by every connection: hashed
};

std::shared_ptr<TlsSessions> newTlsSessions() { return std::make_shared<TlsSessions>(); }

namespace {

// OpenSSL's new-session callback: the session is kept for the connection's peer as soon as it
// comes, so that a connection still waiting for its first answer already lends it to the next
// connection to that peer (which then shares its certificate instead of parsing another).
int keepNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* sessions = static_cast<TlsSessions*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  auto* peer = static_cast<const std::string*>(SSL_get_app_data(ssl));
  if (sessions && peer) sessions->keep(*peer, session);
  return 0;  // keep() took a reference of its own
}

// Whom a client talks to: devices (certificates not checked, a device proves itself by its ID, and
// counted in the worker metrics) or a service such as Elasticsearch (certificates checked).
enum class Peers { Devices, Services };

class ReadallClient : public httpClient, public std::enable_shared_from_this<ReadallClient> {
 public:
  // Connections are made on the context of the coroutine that asks for them, so that their steps
  // need no other thread.
  ReadallClient(Duration timeout, std::shared_ptr<TlsSessions> sessions, int64_t maxHandshakes,
                Peers peers = Peers::Devices, Redirects redirects = Redirects::follow)
      : redirects_(redirects),
        timeout_(timeout),
        sessions_(sessions ? std::move(sessions) : newTlsSessions()),
        handshakes_(maxHandshakes),
        peers_(peers) {
    tls_.reset(SSL_CTX_new(TLS_client_method()));
    if (!tls_) throw std::bad_alloc();
    if (peers_ == Peers::Services) {
      SSL_CTX_set_verify(tls_.get(), SSL_VERIFY_PEER, nullptr);
      SSL_CTX_set_default_verify_paths(tls_.get());  // the system's trust store, or SSL_CERT_FILE
    } else {
      SSL_CTX_set_verify(tls_.get(), SSL_VERIFY_NONE, nullptr);
      // Devices are spoken to in TLS 1.2, which their REST API accepts: a poll dials anew every
      // interval, and resuming a TLS 1.2 session from its ticket needs no key exchange, where TLS
      // 1.3 makes one on both ends at every resumption (a third of a poll's processor time on
      // either side). The certificate is not checked either way; a device proves itself by its ID.
      SSL_CTX_set_max_proto_version(tls_.get(), TLS1_2_VERSION);
    }
    // Idle and long-polling connections give their TLS record buffers back; reading ahead takes a
    // record's header and body (and what follows) in one system call.
    SSL_CTX_set_mode(tls_.get(), SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_read_ahead(tls_.get(), 1);
    // A peer that closes without close_notify ends the stream; the HTTP framing tells whether the
    // answer was whole.
    SSL_CTX_set_options(tls_.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_app_data(tls_.get(), sessions_.get());
    SSL_CTX_set_session_cache_mode(tls_.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(tls_.get(), keepNewSession);
  }

  asio::awaitable<Result<std::string>> Do(HttpRequest request) override {
    auto self = shared_from_this();
    auto start = Clock::now();
    std::string method = request.method;
    StopSignal* stop = request.stop;
    Outcome o = co_await follow(std::move(request), start + timeout_);
    o.answeredAt = Clock::now();
    co_return finish(method, stop, start, std::move(o));
  }

  // Pipelined when all requests are GETs or HEADs to one peer (one that changes something is never
  // sent again on a new connection); else one after another.
  asio::awaitable<std::vector<Result<std::string>>> DoAll(std::vector<HttpRequest> requests) override {
    auto self = shared_from_this();
    if (requests.empty()) co_return std::vector<Result<std::string>>();
    std::vector<Url> urls;
    for (const auto& request : requests) {
      auto url = parseUrl(request.url);
      bool safe = request.method == "GET" || request.method == "HEAD";
      if (!safe || !url || (!urls.empty() && url->key() != urls.front().key())) {
        co_return co_await httpClient::DoAll(std::move(requests));
      }
      urls.push_back(std::move(url).value());
    }
    std::vector<Clock::time_point> begun(requests.size(), Clock::now());
    std::vector<Outcome> outcomes = co_await send(requests, urls, begun);
    std::vector<Result<std::string>> results;
    for (size_t k = 0; k < requests.size(); ++k) {
      if (isRedirect(outcomes[k])) {  // followed on its own
        HttpRequest redirected = requests[k];
        applyRedirect(urls[k], outcomes[k], redirected);
        outcomes[k] = co_await follow(std::move(redirected), Clock::now() + timeout_, 1);
        outcomes[k].answeredAt = Clock::now();
      }
      results.push_back(finish(requests[k].method, requests[k].stop, begun[k], std::move(outcomes[k])));
    }
    co_return results;
  }

 private:
  // The result of a request that began at `start`, counted in the worker metrics.
  Result<std::string> finish(const std::string& method, StopSignal* stop, Clock::time_point start, Outcome o) {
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
    if ((stop && stop->requested()) || peers_ == Peers::Services) return result;
    double seconds = std::chrono::duration<double>(o.answeredAt - start).count();
    metrics::catalogue().workerRequests.with({method, code}).inc();
    metrics::catalogue().workerRequestDuration.with({method, code}).observe(seconds);
    return result;
  }

  // redirects: how many were followed to come to this request.
  asio::awaitable<Outcome> follow(HttpRequest request, Clock::time_point deadline, int redirects = 0) {
    for (;; ++redirects) {
      auto url = parseUrl(request.url);
      if (!url) co_return Outcome{url.error(), true};
      Outcome o = co_await roundTrip(*url, request, deadline);
      if (!isRedirect(o) || redirects_ == Redirects::refuse) co_return o;
      if (redirects == kMaxRedirects) co_return Outcome{Error::make("stopped after 10 redirects"), true};
      applyRedirect(*url, o, request);
    }
  }

  // One request on a pooled connection, or a new one.
  asio::awaitable<Outcome> roundTrip(const Url& url, const HttpRequest& request, Clock::time_point deadline) {
    Clock::time_point begun = deadline - timeout_;
    auto outcomes = co_await send(std::span(&request, 1), std::span(&url, 1), std::span(&begun, 1));
    co_return std::move(outcomes.front());
  }

  // Requests to one peer written together on a pooled connection or a new one, their answers read
  // in order, each within the time limit from when its wait began (begun[k]; an answer begins the
  // next one's). When an answer ends the connection, the requests after it go on a new one; a
  // reused connection that fails before any answer (the peer may have closed it meanwhile) is
  // replaced once; any other failure fails the requests not answered yet. Redirects are answers
  // here.
  asio::awaitable<std::vector<Outcome>> send(std::span<const HttpRequest> requests, std::span<const Url> urls,
                                             std::span<Clock::time_point> begun) {
    std::vector<Outcome> outcomes(requests.size());
    std::vector<size_t> pending;  // in order: those that can be sent
    std::string wire;             // what goes on the first connection: all of them
    for (size_t k = 0; k < requests.size(); ++k) {
      if (auto text = serialize(urls[k], requests[k]); !text) {
        outcomes[k] = Outcome{text.error(), true};
        outcomes[k].answeredAt = Clock::now();
      } else {
        pending.push_back(k);
        wire += *text;
      }
    }
    const std::string peer = urls.front().key();
    StopSignal* stop = requests.front().stop;
    bool retried = false;
    size_t next = 0;  // the first of `pending` not answered
    while (next < pending.size()) {
      std::unique_ptr<Connection> conn = takeIdle(peer);
      bool reused = conn != nullptr;
      if (!conn) {
        Clock::duration waited{};
        auto dialed = co_await dial(urls[pending[next]], peer, begun[pending[next]] + timeout_, stop, &waited);
        for (size_t i = next; i < pending.size(); ++i) begun[pending[i]] += waited;
        if (!dialed) {
          failRest(outcomes, pending, next, dialed.error());
          break;
        }
        conn = std::move(dialed).value();
      }
      Error failed;
      bool answered = false, open = true;
      {
        auto listener = cancelOnStop(stop, *conn->stream);
        conn->stream->expiresAt(begun[pending[next]] + timeout_);
        {
          // A later connection carries the rest again. The text is not kept while the answers are
          // awaited (a long poll's wait is most of its life).
          std::string sending = std::exchange(wire, std::string());
          if (sending.empty()) {
            for (size_t i = next; i < pending.size(); ++i) sending += serialize(urls[pending[i]], requests[pending[i]]).value();
          }
          if (auto wec = co_await conn->stream->writeAll(asio::buffer(sending))) failed = requestFailure(wec);
        }
        while (!failed && open && next < pending.size()) {
          size_t k = pending[next];
          conn->stream->expiresAt(begun[k] + timeout_);
          Outcome o = co_await readAnswer(*conn, requests[k].method);
          if (o.error && o.sendFailed) {
            failed = o.error;
            break;
          }
          answered = true;
          o.answeredAt = Clock::now();
          for (size_t i = next + 1; i < pending.size(); ++i) begun[pending[i]] = o.answeredAt;
          open = o.reusable;
          if (o.error) failed = o.error;
          outcomes[k] = std::move(o);
          ++next;
        }
      }
      conn->stream->disarm();
      conn->countBytes();
      if (!failed && open && conn->buffer.size() == 0) putIdle(peer, std::move(conn));
      if (!failed) continue;
      if (!answered && reused && !retried && Clock::now() < begun[pending[next]] + timeout_) {
        retried = true;
        continue;
      }
      failRest(outcomes, pending, next, failed);
      break;
    }
    co_return outcomes;
  }

  static void failRest(std::vector<Outcome>& outcomes, std::span<const size_t> pending, size_t from, Error error) {
    for (size_t i = from; i < pending.size(); ++i) {
      outcomes[pending[i]] = Outcome{error, true};
      outcomes[pending[i]].answeredAt = Clock::now();
    }
  }

  asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve(const Url& url, Clock::time_point deadline) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(url.host, ec);
    uint16_t port = uint16_t(std::stoi(url.port));
    if (!ec) co_return std::vector<tcp::endpoint>{{address, port}};
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    asio::steady_timer timer(executor, deadline);
    auto first = co_await (resolver.async_resolve(url.host, url.port, asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 1) co_return Error::make("dial tcp: lookup " + url.host + ": i/o timeout");
    auto [rec, results] = std::get<0>(first);
    if (rec) co_return Error::make("dial tcp: lookup " + url.host + ": " + rec.message());
    std::vector<tcp::endpoint> endpoints;
    for (const auto& r : results) endpoints.push_back(r.endpoint());
    co_return endpoints;
  }

  // Connects to the first endpoint that answers, and speaks TLS on it for https.
  // peer: url.key(), under which its TLS session is kept; waited: how long the handshake waited for
  // its turn, which moves the deadline.
  asio::awaitable<Result<std::unique_ptr<Connection>>> dial(const Url& url, const std::string& peer,
                                                             Clock::time_point deadline, StopSignal* stop,
                                                             Clock::duration* waited) {
    auto endpoints = co_await resolve(url, deadline);
    if (!endpoints) co_return endpoints.error();
    auto executor = co_await asio::this_coro::executor;
    boost::system::error_code cec = asio::error::host_not_found;
    std::shared_ptr<SocketStream> stream;
    for (const auto& endpoint : *endpoints) {
      stream = std::make_shared<SocketStream>(executor, url.tls ? tls_.get() : nullptr);
      stream->expiresAt(deadline);
      auto listener = cancelOnStop(stop, *stream);
      cec = co_await stream->connect(endpoint);
      if (!cec) break;
    }
    if (cec) {
      metrics::catalogue().clientDials.with({"error"}).inc();
      co_return Error::make("dial tcp " + url.host + ":" + url.port + ": " +
                            (cec == asio::error::timed_out ? std::string("i/o timeout") : cec.message()));
    }
    metrics::catalogue().clientDials.with({"success"}).inc();
    auto conn = std::make_unique<Connection>(stream, peer);
    if (!url.tls) co_return conn;
    boost::system::error_code notAnAddress;
    asio::ip::make_address(url.host, notAnAddress);
    std::string serverName = notAnAddress ? url.host : std::string();
    if (peers_ == Peers::Services) {
      // The certificate must name the host of the URL.
      int named = notAnAddress ? SSL_set1_host(stream->ssl(), url.host.c_str())
                               : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(stream->ssl()), url.host.c_str());
      if (named != 1) co_return Error::make("TLS: cannot check the certificate against " + quote(url.host));
    }
    // The wait for a turn is this client's own queue, not the device's time: the time limit starts
    // again when the turn comes. Otherwise, under load, queued handshakes would time out just after
    // their turn came, their work wasted, and be tried again.
    auto queued = Clock::now();
    co_await handshakes_.take(1);
    semaphoreUnits handshaking{handshakes_, 1};
    *waited = Clock::now() - queued;
    stream->expiresAt(deadline + *waited);
    auto resume = sessions_->take(peer);
    auto listener = cancelOnStop(stop, *stream);
    if (auto hec = co_await stream->handshake(serverName, resume.get())) {
      // A refused session is not offered again; running out of time says nothing against it.
      if (hec != asio::error::timed_out && hec != asio::error::operation_aborted) sessions_->forget(peer);
      co_return Error::make("TLS handshake: " + (hec == asio::error::timed_out ? "i/o timeout" : hec.message()));
    }
    co_return conn;
  }

  // The request as it goes on the wire; an error for a header value that could end its line.
  static Result<std::string> serialize(const Url& url, const HttpRequest& request) {
    std::string out = request.method + " " + url.target + " HTTP/1.1\r\nHost: " + url.hostPort() +
                      "\r\nUser-Agent: pernu\r\n";
    for (const auto& [name, value] : request.headers) {
      if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        return Error::make("net/http: invalid header field value for " + quote(name));
      }
      out += name + ": " + value + "\r\n";
    }
    if (request.body) {
      bool typed = std::any_of(request.headers.begin(), request.headers.end(),
                               [](const auto& h) { return beast::iequals(h.first, "Content-Type"); });
      if (!typed) out += "Content-Type: application/json\r\n";
      out += "Content-Length: " + std::to_string(request.body->size()) + "\r\n";
    }
    out += "\r\n";
    if (request.body) out += *request.body;
    return out;
  }

  // Reads one answer; what comes after it stays in the connection's buffer.
  asio::awaitable<Outcome> readAnswer(Connection& conn, const std::string& method) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxBody);
    parser.eager(true);
    if (method == "HEAD") parser.skip(true);
    boost::system::error_code ec = co_await readMessage(*conn.stream, conn.buffer, parser);
    if (ec && !parser.is_header_done()) co_return Outcome{requestFailure(ec), true};

    auto& res = parser.get();
    Outcome o;
    o.status = res.result_int();
    o.statusLine = std::to_string(o.status) + " " + std::string(res.reason());
    if (res.reason().empty()) o.statusLine = std::to_string(o.status) + " " + std::string(http::obsolete_reason(res.result()));
    if (auto it = res.find(http::field::location); it != res.end()) o.location = std::string(it->value());
    if (ec && o.status < 300) {
      o.error = requestFailure(ec);
      co_return o;
    }
    o.body = std::move(res.body());
    o.reusable = !ec && res.keep_alive();
    co_return o;
  }

  std::unique_ptr<Connection> takeIdle(const std::string& key) {
    // Connections closed here go after the lock: closing one is a TLS alert and system calls.
    std::vector<std::unique_ptr<Connection>> closing;
    std::lock_guard lock(mu_);
    auto now = Clock::now();
    sweepIdle(now, closing);
    auto found = idle_.find(key);
    if (found == idle_.end()) return nullptr;
    auto& list = found->second;
    std::unique_ptr<Connection> conn;
    while (!list.empty() && !conn) {
      if (now - list.back()->idleSince < kIdleTimeout) {
        conn = std::move(list.back());
      } else {
        closing.push_back(std::move(list.back()));
      }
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

  // With mu_ held: moves the connections idle for too long to `closing`, now and then, and drops
  // expired TLS sessions, rarely.
  void sweepIdle(Clock::time_point now, std::vector<std::unique_ptr<Connection>>& closing) {
    if (now - lastSweep_ < kIdleSweepEvery) return;
    lastSweep_ = now;
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& list = it->second;
      auto stale = std::stable_partition(list.begin(), list.end(),
                                         [&](const auto& c) { return now - c->idleSince < kIdleTimeout; });
      std::move(stale, list.end(), std::back_inserter(closing));
      list.erase(stale, list.end());
      it = list.empty() ? idle_.erase(it) : std::next(it);
    }
    if (now - lastSessionSweep_ < kSessionSweepEvery) return;
    lastSessionSweep_ = now;
    sessions_->sweep();
  }

  Redirects redirects_;
  Duration timeout_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls_{nullptr, SSL_CTX_free};
  std::mutex mu_;
  std::unordered_map<std::string, std::vector<std::unique_ptr<Connection>>> idle_;  // by peer
  std::shared_ptr<TlsSessions> sessions_;
  Clock::time_point lastSweep_;
  Clock::time_point lastSessionSweep_;
  semaphore handshakes_;
  Peers peers_;
};

class LimitedClient : public httpClient {
 public:
  LimitedClient(semaphore& limit, std::shared_ptr<httpClient> client) : limit_(limit), client_(std::move(client)) {}

  asio::awaitable<Result<std::string>> Do(HttpRequest request) override {
    co_await limit_.take(1);
    semaphoreUnits unit{limit_, 1};
    co_return co_await client_->Do(std::move(request));
  }

  // One unit for them all: they share one connection and the peer answers them one after
  // another, as when they were sent in turn (a poll of a distant device would otherwise hold four
  // units for its connection's set-up, and the limit would let a quarter as many polls through).
  asio::awaitable<std::vector<Result<std::string>>> DoAll(std::vector<HttpRequest> requests) override {
    co_await limit_.take(1);
    semaphoreUnits unit{limit_, 1};
    co_return co_await client_->DoAll(std::move(requests));
  }

 private:
  semaphore& limit_;
  std::shared_ptr<httpClient> client_;
};

}  // namespace

asio::awaitable<std::vector<Result<std::string>>> httpClient::DoAll(std::vector<HttpRequest> requests) {
  std::vector<Result<std::string>> results;
  for (auto& request : requests) results.push_back(co_await Do(std::move(request)));
  co_return results;
}

std::shared_ptr<httpClient> newReadallHTTPClient(Duration timeout, std::shared_ptr<TlsSessions> sessions,
                                                 int64_t maxHandshakes) {
  return std::make_shared<ReadallClient>(timeout, std::move(sessions), maxHandshakes);
}

std::shared_ptr<httpClient> newServiceHTTPClient(Duration timeout, Redirects redirects) {
  return std::make_shared<ReadallClient>(timeout, nullptr, kDefaultMaxHandshakes, Peers::Services, redirects);
}

std::shared_ptr<httpClient> newLimitedHTTPClient(semaphore& limit, std::shared_ptr<httpClient> client) {
  return std::make_shared<LimitedClient>(limit, std::move(client));
}

}  // namespace pernu
