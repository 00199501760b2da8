#include "engine/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>

#include <filesystem>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/device_request.hpp"
#include "engine/semaphore.hpp"
#include "metrics/catalogue.hpp"
#include "support/process.hpp"
#include "support/scripted_device.hpp"

namespace pernu {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A scripted device on 127.0.0.1 with a throwaway certificate, for the whole suite.
class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new testing::TempDir();
    device = new testing::ScriptedDevice(dir->path());
    address = device->address();
  }
  static void TearDownTestSuite() {
    delete device;
    delete dir;
  }

  Error request(Duration timeout, const std::string& path, nlohmann::json* result, const std::string& key = "the-key",
                const std::string& method = "GET", std::optional<std::string> body = std::nullopt) {
    asio::io_context ctx;
    auto client = newReadallHTTPClient(timeout);
    Error out;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          out = co_await deviceRequest(*client, method, address, key, path, body, result);
        },
        asio::detached);
    ctx.run();
    return out;
  }

  // Starts a request for /stall, which the device never answers, given up when `stop` is requested.
  static void startStalledRequest(asio::io_context& ctx, httpClient& client, StopSignal& stop,
                                  Result<std::string>& out) {
    asio::co_spawn(
        ctx,
        [client = &client, stop = &stop, out = &out]() -> asio::awaitable<void> {
          HttpRequest r;
          r.url = "https://" + address + "/stall";
          r.headers.emplace_back("X-API-Key", "the-key");
          r.stop = stop;
          *out = co_await client->Do(std::move(r));
        },
        asio::detached);
  }

  static double workerRequests(const std::string& method, const std::string& code) {
    return metrics::catalogue().workerRequests.with({method, code}).value();
  }

  static testing::TempDir* dir;
  static testing::ScriptedDevice* device;
  static std::string address;
};

testing::TempDir* HttpClientTest::dir;
testing::ScriptedDevice* HttpClientTest::device;
std::string HttpClientTest::address;

TEST_F(HttpClientTest, DecodesJsonAnswersAndCountsThem) {
  double before = workerRequests("GET", "200");
  double bytesIn = metrics::catalogue().clientBytesIn.get().value();
  double bytesOut = metrics::catalogue().clientBytesOut.get().value();
  nlohmann::json status;
  Error e = request(5s, "/rest/system/status", &status);
  ASSERT_FALSE(e) << e.text();
  EXPECT_EQ(status["myID"], "DEV-1");
  EXPECT_EQ(status["alloc"], 5000000000);
  EXPECT_EQ(workerRequests("GET", "200"), before + 1);
  EXPECT_EQ(metrics::catalogue().workerRequestDuration.with({"GET", "200"}).snapshot().count, uint64_t(before + 1));
  // At least the answer's body came in and the request line went out (in TLS records).
  EXPECT_GT(metrics::catalogue().clientBytesIn.get().value() - bytesIn, double(status.dump().size()));
  EXPECT_GT(metrics::catalogue().clientBytesOut.get().value() - bytesOut,
            double(std::string("GET /rest/system/status HTTP/1.1\r\n").size()));
}

TEST_F(HttpClientTest, FailuresCarryTheirContext) {
  struct Case {
    std::string path;
    bool withTarget;
    std::string key;
    std::string error;  // start of the error text
    std::string code;   // worker metric label
  } cases[] = {
      {"/notfound", true, "the-key", "performing request: 404 Not Found", "404"},
      {"/rest/system/status", true, "wrong", "performing request: 403 Forbidden", "403"},
      {"/notjson", true, "the-key", "unmarshalling response: ", "200"},
      {"/empty", true, "the-key", "unmarshalling response: ", "200"},
      {"/truncated", true, "the-key", "performing request: ", "readError"},
      {"/rest/system/status", true, "a\r\nX-Injected: 1", "performing request: net/http: invalid header field value for \"X-API-Key\"", "reqError"},
  };
  for (const auto& c : cases) {
    double before = workerRequests("GET", c.code);
    nlohmann::json result;
    Error e = request(5s, c.path, c.withTarget ? &result : nullptr, c.key);
    ASSERT_TRUE(e) << c.path;
    EXPECT_THAT(e.text(), StartsWith(c.error)) << c.path;
    EXPECT_EQ(workerRequests("GET", c.code), before + 1) << c.path;
  }
  // Without a result target the body is not looked at.
  EXPECT_FALSE(request(5s, "/notjson", nullptr));
  // Nothing that cannot go on a request line is sent.
  EXPECT_EQ(request(5s, "/rest/system/status\r\nX-Injected: 1", nullptr).text(),
            "creating request: invalid URL \"https://" + address + "/rest/system/status\\r\\nX-Injected: 1\"");
  EXPECT_THAT(request(5s, "/x", nullptr, "the-key", "GET /y").text(), StartsWith("creating request: invalid method"));
}

TEST_F(HttpClientTest, RedirectsAreFollowedAndBodiesReadWhole) {
  // Every way an answer can end its body.
  for (std::string path : {"/redirect", "/chunked", "/untilclose"}) {
    nlohmann::json status;
    Error e = request(5s, path, &status);
    EXPECT_FALSE(e) << path << ": " << e.text();
    EXPECT_EQ(status["myID"], "DEV-1") << path;
  }
  nlohmann::json big;
  EXPECT_FALSE(request(5s, "/big", &big));
  EXPECT_EQ(big["data"].get<std::string>().size(), 5000000u);
  nlohmann::json echo;
  EXPECT_FALSE(request(5s, "/rest/system/config", &echo, "the-key", "POST", R"({"a": [1]})"));
  EXPECT_EQ(echo["echo"]["a"][0], 1);
}

TEST_F(HttpClientTest, TheTimeLimitCoversTheWholeRequest) {
  double before = workerRequests("GET", "reqError");
  auto start = std::chrono::steady_clock::now();
  Error e = request(500ms, "/stall", nullptr);
  ASSERT_TRUE(e);
  EXPECT_THAT(e.text(), StartsWith("performing request: "));
  EXPECT_THAT(e.text(), HasSubstr("Timeout"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  EXPECT_EQ(workerRequests("GET", "reqError"), before + 1);
}

TEST_F(HttpClientTest, ARequestIsGivenUpAtStopAndCountsInNoMetric) {
  // Stopped while the device stalls, and stopped before the request starts.
  for (bool stopFirst : {false, true}) {
    double before = workerRequests("GET", "readError") + workerRequests("GET", "reqError");
    asio::io_context ctx;
    auto client = newReadallHTTPClient(60s);
    StopSignal stop;
    if (stopFirst) stop.request();
    Result<std::string> out = std::string();
    startStalledRequest(ctx, *client, stop, out);
    std::thread stopper([&] {
      std::this_thread::sleep_for(300ms);
      stop.request();
    });
    auto start = std::chrono::steady_clock::now();
    ctx.run();
    stopper.join();
    EXPECT_FALSE(out) << stopFirst;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << stopFirst;
    EXPECT_EQ(workerRequests("GET", "readError") + workerRequests("GET", "reqError"), before) << stopFirst;
  }
}

// A peer that accepts every connection and never answers its TLS handshake: of 300 requests
// started at once, as many as the client's limit send their handshake's first message and the
// others wait for a place.
TEST(HttpClientHandshakes, NoMoreThanTheLimitGoOnAtOnce) {
  constexpr int kRequests = 300;
  for (int64_t limit : {kDefaultMaxHandshakes, int64_t(32)}) {
    SCOPED_TRACE(limit);
    asio::io_context peerIo;
    asio::ip::tcp::acceptor acceptor(peerIo, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor.listen(asio::socket_base::max_listen_connections);
    std::vector<asio::ip::tcp::socket> accepted;
    std::thread accepting([&] {
      for (int i = 0; i < kRequests; ++i) accepted.push_back(acceptor.accept());
    });

    asio::io_context ctx;
    auto client = newReadallHTTPClient(3s, nullptr, limit);
    std::string url = "https://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/";
    int failed = 0;
    for (int i = 0; i < kRequests; ++i) {
      asio::co_spawn(
          ctx,
          [&]() -> asio::awaitable<void> {
            HttpRequest r;
            r.url = url;
            if (!co_await client->Do(std::move(r))) ++failed;
          },
          asio::detached);
    }
    std::thread requests([&] { ctx.run(); });
    accepting.join();
    std::this_thread::sleep_for(1s);  // well before the requests' time limit
    int hellos = 0;
    for (auto& socket : accepted) hellos += socket.available() > 0;
    // Closed, every handshake fails as soon as its turn comes (each waiting one has its whole time
    // limit from then on).
    accepted.clear();
    requests.join();
    EXPECT_EQ(hellos, limit);
    EXPECT_EQ(failed, kRequests);
  }
}

// A TLS peer on 127.0.0.1 with the suite's certificate, for `connections` connections, each
// served on a thread of its own by `serve(index, socket, tls)`.
class ThreadedTlsPeer {
 public:
  using Serve = std::function<void(int, asio::ip::tcp::socket&, asio::ssl::context&)>;
  ThreadedTlsPeer(const std::string& dir, int connections, Serve serve) : serve_(std::move(serve)) {
    tls_.use_certificate_chain_file(dir + "/device-cert.pem");
    tls_.use_private_key_file(dir + "/device-key.pem", asio::ssl::context::pem);
    acceptor_.listen();
    accepting_ = std::thread([this, connections] {
      for (int i = 0; i < connections; ++i) {
        serving_.emplace_back([this, i, socket = acceptor_.accept()]() mutable { serve_(i, socket, tls_); });
      }
    });
  }
  ~ThreadedTlsPeer() {
    accepting_.join();
    for (auto& t : serving_) t.join();
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }

  // Does the handshake, reads one request and answers it with the body `body` gives for the
  // connection, closing it.
  static void answer(asio::ip::tcp::socket& socket, asio::ssl::context& tls,
                     const std::function<std::string(SSL*)>& body = [](SSL*) { return "{}"; }) {
    asio::ssl::stream<asio::ip::tcp::socket&> stream(socket, tls);
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    asio::streambuf request;
    if (!ec) asio::read_until(stream, request, "\r\n\r\n", ec);
    std::string text = body(stream.native_handle());
    std::string reply = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(text.size()) +
                        "\r\n\r\n" + text;
    if (!ec) asio::write(stream, asio::buffer(reply), ec);
  }

 private:
  Serve serve_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  std::vector<std::thread> serving_;
  std::thread accepting_;
};

// A slow peer begins each handshake 150 ms after the client's first message. With one handshake
// at a time, the last of ten requests comes to its turn after their time limit of 1 s has passed
// since they began: the wait is the client's own queue, so each has its whole limit from its turn.
TEST_F(HttpClientTest, AHandshakeWaitingForItsTurnHasItsWholeTimeLimitFromThen) {
  constexpr int kRequests = 10;
  ThreadedTlsPeer peer(dir->path(), kRequests, [](int, asio::ip::tcp::socket& socket, asio::ssl::context& tls) {
    char first;
    boost::system::error_code ec;
    socket.receive(asio::buffer(&first, 1), asio::socket_base::message_peek, ec);
    std::this_thread::sleep_for(150ms);
    ThreadedTlsPeer::answer(socket, tls);
  });
  asio::io_context ctx;
  auto client = newReadallHTTPClient(1s, nullptr, 1);
  std::vector<std::string> failures;
  for (int i = 0; i < kRequests; ++i) {
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          HttpRequest r;
          r.url = peer.url();
          auto answer = co_await client->Do(std::move(r));
          if (!answer) failures.push_back(answer.error().text());
        },
        asio::detached);
  }
  auto start = std::chrono::steady_clock::now();
  ctx.run();
  EXPECT_THAT(failures, ::testing::IsEmpty());
  EXPECT_GT(std::chrono::steady_clock::now() - start, 1s) << "the turns came one after the other";
}

// A handshake that runs out of time says nothing against the session it offered: the next
// connection still resumes it. (A handshake that fails otherwise drops it.)
TEST_F(HttpClientTest, AHandshakeThatTimesOutKeepsTheSessionForTheNextConnection) {
  ThreadedTlsPeer peer(dir->path(), 3, [](int i, asio::ip::tcp::socket& socket, asio::ssl::context& tls) {
    if (i == 1) {  // never answers: the client gives up and closes
      char sink[4096];
      boost::system::error_code ec;
      while (!ec) socket.read_some(asio::buffer(sink), ec);
      return;
    }
    ThreadedTlsPeer::answer(socket, tls, [](SSL* ssl) { return SSL_session_reused(ssl) ? "resumed" : "full"; });
  });
  asio::io_context ctx;
  auto client = newReadallHTTPClient(500ms);
  std::vector<std::string> outcomes;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
          HttpRequest r;
          r.url = peer.url();
          auto answer = co_await client->Do(std::move(r));
          outcomes.push_back(answer ? *answer : answer.error().text());
        }
      },
      asio::detached);
  ctx.run();
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[0], "full");
  EXPECT_THAT(outcomes[1], HasSubstr("TLS handshake: i/o timeout"));
  EXPECT_EQ(outcomes[2], "resumed");
}

TEST_F(HttpClientTest, RefusedConnectionsCountAFailedDialAndNoOpenConnection) {
  double dialErrors = metrics::catalogue().clientDials.with({"error"}).value();
  double open = metrics::catalogue().clientOpenConnections.get().value();
  double reqErrors = workerRequests("GET", "reqError");
  asio::io_context ctx;
  auto client = newReadallHTTPClient(2s);
  Error e;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        e = co_await deviceRequest(*client, "GET", "127.0.0.1:9", "k", "/rest/system/status", {}, nullptr);
      },
      asio::detached);
  ctx.run();
  ASSERT_TRUE(e);
  EXPECT_THAT(e.text(), StartsWith("performing request: dial tcp 127.0.0.1:9: "));
  EXPECT_EQ(metrics::catalogue().clientDials.with({"error"}).value(), dialErrors + 1);
  EXPECT_EQ(metrics::catalogue().clientOpenConnections.get().value(), open);
  EXPECT_EQ(workerRequests("GET", "reqError"), reqErrors + 1);

  // A device without address: no host.
  Error none;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        none = co_await deviceRequest(*client, "GET", "", "k", "/rest/system/status", {}, nullptr);
      },
      asio::detached);
  ctx.restart();
  ctx.run();
  EXPECT_THAT(none.text(), StartsWith("performing request: "));
}

TEST_F(HttpClientTest, KeepAliveConnectionsAreReusedAndTheLimitHoldsUnits) {
  asio::io_context ctx;
  semaphore limit(2);
  auto client = newLimitedHTTPClient(limit, newReadallHTTPClient(5s));
  double dials = metrics::catalogue().clientDials.with({"success"}).value();
  int ok = 0;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 5; ++i) {
          nlohmann::json status;
          Error e = co_await deviceRequest(*client, "GET", address, "the-key", "/rest/system/status", {}, &status);
          ok += !e;
        }
      },
      asio::detached);
  ctx.run();
  EXPECT_EQ(ok, 5);
  EXPECT_EQ(metrics::catalogue().clientDials.with({"success"}).value(), dials + 1);
  EXPECT_EQ(limit.available(), 2);
}

TEST_F(HttpClientTest, NewConnectionsResumeTheTlsSessionKeptForThePeer) {
  asio::io_context ctx;
  auto sessions = newTlsSessions();
  auto first = newReadallHTTPClient(5s, sessions);
  auto sharing = newReadallHTTPClient(5s, sessions);
  auto apart = newReadallHTTPClient(5s);  // a cache of its own
  std::vector<bool> resumed;
  std::vector<std::string> versions;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        // Each answer closes its connection, so each request dials again.
        for (auto* client : {&first, &first, &sharing, &apart}) {
          nlohmann::json answer;
          Error e = co_await deviceRequest(**client, "GET", address, "the-key", "/resumed", {}, &answer);
          EXPECT_FALSE(e) << e.text();
          resumed.push_back(answer.value("resumed", false));
          versions.push_back(answer.value("version", ""));
        }
      },
      asio::detached);
  ctx.run();
  EXPECT_EQ(resumed, (std::vector<bool>{false, true, true, false}));
  // The peer offers TLS 1.3 too: devices are spoken to in TLS 1.2, whose resumption needs no key exchange.
  EXPECT_THAT(versions, ::testing::Each(std::string("TLSv1.2")));
}

TEST_F(HttpClientTest, AConnectionWaitingForItsFirstAnswerAlreadyLendsItsSession) {
  asio::io_context ctx;
  auto sessions = newTlsSessions();
  auto waiting = newReadallHTTPClient(60s, sessions);
  auto next = newReadallHTTPClient(5s, sessions);
  StopSignal stop;
  bool resumed = false;
  Result<std::string> longPollAnswer = std::string();
  startStalledRequest(ctx, *waiting, stop, longPollAnswer);
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer pause(ctx, 300ms);  // the stalled request is connected by then
        co_await pause.async_wait(asio::use_awaitable);
        nlohmann::json answer;
        Error e = co_await deviceRequest(*next, "GET", address, "the-key", "/resumed", {}, &answer);
        EXPECT_FALSE(e) << e.text();
        resumed = answer.value("resumed", false);
        stop.request();
      },
      asio::detached);
  auto start = std::chrono::steady_clock::now();
  ctx.run();
  EXPECT_TRUE(resumed);
  EXPECT_FALSE(longPollAnswer);  // still waiting when the other request resumed its session
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

// Requests to one peer written together on one connection: each gets the answer it would get on
// its own, in order, whatever the answers before it did to the connection.
TEST_F(HttpClientTest, PipelinedRequestsGetTheirOwnAnswers) {
  struct Case {
    std::string name;
    std::vector<std::string> paths;
    std::vector<std::string> answers;  // the body, or "error: " and the start of the error
    int dials;
  } cases[] = {
      {"four documents on one connection",
       {"/queued", "/rest/system/connections", "/rest/system/version", "/notfound"},
       {R"({"queued": true})", R"({"total")", R"({"arch")", "error: 404 Not Found"},
       1},
      {"an answer that closes the connection sends the rest on a new one",
       {"/untilclose", "/rest/system/status", "/resumed", "/rest/system/version"},
       {R"({"myID")", R"({"myID")", R"({"resumed": true)", R"({"arch")"},
       3},
      {"a redirect is followed on its own",
       {"/redirect", "/rest/system/version"},
       {R"({"myID")", R"({"arch")"},
       1},
      {"an answer cut short fails itself and what was not answered",
       {"/rest/system/status", "/truncated", "/rest/system/version"},
       {R"({"myID")", "error: ", "error: "},
       1},
      {"a header that cannot be sent fails only its own request",
       {"/rest/system/status", "bad", "/rest/system/version"},
       {R"({"myID")", "error: net/http: invalid header field value", R"({"arch")"},
       1},
      {"with a change among them they go one after another",
       {"/queued", "POST /rest/system/config"},
       {R"({"queued": false})", R"({"echo": {"a": 1}})"},
       1},
  };
  auto counted = [] {
    double sum = 0;
    for (const char* method : {"GET", "POST"}) {
      for (const char* code : {"200", "404", "readError", "reqError"}) sum += workerRequests(method, code);
    }
    return sum;
  };
  for (const auto& c : cases) {
    asio::io_context ctx;
    semaphore limit(3);
    auto client = newLimitedHTTPClient(limit, newReadallHTTPClient(5s));
    double dials = metrics::catalogue().clientDials.with({"success"}).value();
    double before = counted();
    std::vector<HttpRequest> requests;
    for (const auto& path : c.paths) {
      HttpRequest r;
      r.url = "https://" + address + (path == "bad" ? "/rest/system/status" : path);
      r.headers.emplace_back("X-API-Key", path == "bad" ? "a\r\nX-Injected: 1" : "the-key");
      if (path.starts_with("POST ")) {
        r.method = "POST";
        r.url = "https://" + address + path.substr(5);
        r.body = R"({"a": 1})";
      }
      requests.push_back(std::move(r));
    }
    std::vector<Result<std::string>> results;
    bool done = false;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          results = co_await client->DoAll(std::move(requests));
          done = true;
        },
        asio::detached);
    int held = -1;  // units of the limit held once the requests are under way
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          held = int(3 - limit.available());
          co_return;
        },
        asio::detached);
    while (!done) ctx.run_one();  // not waiting for the idle connection's deadline timer
    EXPECT_EQ(held, 1) << c.name << ": the requests go together on one connection";
    ASSERT_EQ(results.size(), c.answers.size()) << c.name;
    for (size_t k = 0; k < results.size(); ++k) {
      std::string got = results[k] ? *results[k] : "error: " + results[k].error().text();
      EXPECT_THAT(got, StartsWith(c.answers[k])) << c.name << ", request " << k;
    }
    EXPECT_EQ(metrics::catalogue().clientDials.with({"success"}).value(), dials + c.dials) << c.name;
    EXPECT_EQ(counted(), before + double(c.paths.size())) << c.name;
    EXPECT_EQ(limit.available(), 3) << c.name;
  }
}

}  // namespace
}  // namespace pernu
