/*
 * Checks the HTTP server over real loopback sockets. The server runs on its own io_context in a
 * second thread, while the test thread writes raw request bytes and reads the answers with
 * blocking calls. That makes visible what lies below the handlers: malformed input, pipelining,
 * keep-alive, the limit on connections and shutdown. Whoever starts a server has to stop it before
 * joining its thread, because io.run() returns only once no work is left.
 */
#include "web/http/server.hpp"

#include <gtest/gtest.h>

#include "metrics/catalogue.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <thread>

namespace pernu::web {
namespace {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A plain HTTP server on loopback whose handler answers with the request's path, served by an I/O
// thread; clients are blocking sockets the test drives.
struct ServedPaths {
  asio::io_context io;
  std::shared_ptr<HttpServer> server;
  std::future<void> serving;
  std::thread runner;
  // Never run: the clients use blocking calls only, which need a context to belong to but no
  // thread that serves it.
  asio::io_context clientIo;

  ServedPaths() {
    Handler echo = [](Request& req, Response& res) -> asio::awaitable<void> {
      res.status = 200;
      res.headers.set("Content-Type", "text/plain");
      res.body = req.path + "\n";
      co_return;
    };
    // Port 0 lets the system choose a free one; connect() finds it in server->address().
    server = HttpServer::listen(io.get_executor(), "127.0.0.1:0", nullptr, echo).value();
    // Spawned before the thread starts, since io.run() would return at once on a context without
    // work. The future becomes ready when serve() returns.
    serving = asio::co_spawn(io, server->serve(), asio::use_future);
    runner = std::thread([this] { io.run(); });
  }
  ~ServedPaths() {
    // Stop first, as the join would otherwise wait for a loop that never ends. A test may have
    // stopped the server already, so stop() gets called a second time here.
    server->stop();
    runner.join();
  }

  tcp::socket connect() {
    tcp::socket s(clientIo);
    std::string address = server->address();
    // The port follows the last colon of the address.
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                            uint16_t(std::stoi(address.substr(address.rfind(':') + 1)))));
    return s;
  }
};

// One answer off the socket: its head, and the body its Content-Length announces.
struct Answer {
  std::string head, body;
};
// pending holds bytes that were read but not yet used. One read can bring in the start of the next
// answer, so a caller expecting several answers must pass the same string each time.
Answer readAnswer(tcp::socket& s, std::string& pending) {
  size_t end = asio::read_until(s, asio::dynamic_buffer(pending), "\r\n\r\n");
  Answer a{pending.substr(0, end), ""};
  pending.erase(0, end);
  auto at = a.head.find("Content-Length: ");
  // "Content-Length: " is 16 characters long. Without the header the answer counts as having no
  // body.
  size_t length = at == std::string::npos ? 0 : std::stoul(a.head.substr(at + 16));
  // Only the missing part is read, since asking for more would block: with a length of 7 and 3
  // bytes already pending, 4 more are fetched.
  if (pending.size() < length) asio::read(s, asio::dynamic_buffer(pending), asio::transfer_exactly(length - pending.size()));
  a.body = pending.substr(0, length);
  pending.erase(0, length);
  return a;
}

// Blocks until the server sends something or closes. Only an orderly end counts: a byte received
// or a connection reset gives false.
bool closedByServer(tcp::socket& s) {
  char c;
  boost::system::error_code ec;
  s.read_some(asio::buffer(&c, 1), ec);
  return ec == asio::error::eof;
}

// A fault in a handler ends its request with a 500, not the connection without an answer.
TEST(HttpServer, AHandlerThatThrowsIsAnsweredWith500) {
  asio::io_context io;
  Handler faulty = [](Request& req, Response& res) -> asio::awaitable<void> {
    if (req.path == "/fault") throw std::runtime_error("handler fault");
    res.status = 200;
    res.body = "fine\n";
    co_return;
  };
  auto server = HttpServer::listen(io.get_executor(), "127.0.0.1:0", nullptr, faulty).value();
  auto serving = asio::co_spawn(io, server->serve(), asio::use_future);
  std::thread runner([&] { io.run(); });
  asio::io_context clientIo;
  tcp::socket s(clientIo);
  std::string address = server->address();
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), uint16_t(std::stoi(address.substr(address.rfind(':') + 1)))));
  // Both requests go out in one write, so the answer to the second shows that the connection
  // outlived the fault.
  asio::write(s, asio::buffer(std::string("GET /fault HTTP/1.1\r\nHost: x\r\n\r\nGET /next HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::string pending;
  Answer fault = readAnswer(s, pending);
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(fault.head.rfind("HTTP/1.1 500 ", 0), 0u) << fault.head;
  EXPECT_EQ(readAnswer(s, pending).body, "fine\n");
  server->stop();
  runner.join();
}

// Names that are not UTF-8 never reach a handler, in the path (escaped or not) or in the body, nor
// does a body nested too deeply.
TEST(HttpServer, RefusesPathsAndBodiesThatAreNotUtf8OrNestTooDeeply) {
  ServedPaths served;
  // %FF never occurs in UTF-8, \xC3 needs a continuation byte that \x28 is not, and \xED\xA0\x80
  // would encode a surrogate, which UTF-8 forbids. The last row is the counterpart: a well-formed
  // é in both path and body passes.
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {"PUT /api/v1/devices/%FF HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "400"},
      {"PUT /api/v1/devices/\xC3\x28 HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "400"},
      {"PUT /api/v1/devices/D HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n{\"label\":\"\xED\xA0\x80\"}  ", "400"},
      {"PUT /api/v1/devices/D HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, '['), "400"},
      {"PUT /api/v1/devices/%C3%A9 HTTP/1.1\r\nHost: x\r\nContent-Length: 14\r\n\r\n{\"label\":\"\xC3\xA9\"}", "200"},
  };
  for (const auto& c : cases) {
    auto s = served.connect();
    asio::write(s, asio::buffer(c.request));
    std::string pending;
    Answer a = readAnswer(s, pending);
    // The status code follows the 9 characters of "HTTP/1.1 ".
    EXPECT_EQ(a.head.substr(9, 3), c.status) << c.request;
  }
}

// Past its maximum of open connections the server closes new ones at once and counts them; a place
// that frees up is taken again.
TEST(HttpServer, ClosesConnectionsBeyondItsMaximum) {
  asio::io_context io;
  Handler echo = [](Request& req, Response& res) -> asio::awaitable<void> {
    res.status = 200;
    res.body = req.path + "\n";
    co_return;
  };
  auto server = HttpServer::listen(io.get_executor(), "127.0.0.1:0", nullptr, echo, 2).value();
  auto serving = asio::co_spawn(io, server->serve(), asio::use_future);
  std::thread runner([&] { io.run(); });
  asio::io_context clientIo;
  std::string address = server->address();
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), uint16_t(std::stoi(address.substr(address.rfind(':') + 1))));
  // Tells whether the server serves this connection. On a refused one the write may fail, or
  // succeed with the read failing afterwards; both come out as false instead of an exception.
  auto answered = [&](tcp::socket& s) {
    boost::system::error_code ec;
    asio::write(s, asio::buffer(std::string("GET /x HTTP/1.1\r\nHost: x\r\n\r\n")), ec);
    std::string pending;
    if (ec) return false;
    try {
      return readAnswer(s, pending).body == "/x\n";
    } catch (const boost::system::system_error&) {
      return false;
    }
  };
  double refused = metrics::catalogue().apiConnectionsRefused.get().value();
  // Keeps the sockets alive, since a connection closed at the end of the loop body would give its
  // place back.
  std::vector<tcp::socket> open;
  for (int i = 0; i < 2; ++i) {
    open.emplace_back(clientIo);
    open.back().connect(endpoint);
    // Waiting for the answer makes sure that the server has taken the connection before the next
    // one arrives.
    ASSERT_TRUE(answered(open.back()));
  }
  tcp::socket third(clientIo);
  third.connect(endpoint);
  EXPECT_TRUE(closedByServer(third));
  // Compared before the loop below, whose failed attempts may be refused and counted as well.
  EXPECT_EQ(metrics::catalogue().apiConnectionsRefused.get().value(), refused + 1);
  open.front().close();
  bool reopened = false;
  // The server notices the closed connection in its own time, so the attempt is repeated for about
  // a second, up to 100 times with 10 ms between.
  for (int i = 0; i < 100 && !reopened; ++i) {
    tcp::socket again(clientIo);
    again.connect(endpoint);
    reopened = answered(again);
    if (!reopened) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(reopened);
  server->stop();
  runner.join();
}

// A request the parser refuses is answered with its status, then the connection closes.
TEST(HttpServer, AnswersMalformedRequestsBeforeClosing) {
  ServedPaths served;
  std::string manyFields;
  // 1100 fields of more than 1000 bytes come to over 1,100,000, past the 1,048,576 of 1 MiB, while
  // no single field gets near 64 KiB.
  for (int i = 0; i < 1100; ++i) manyFields += "X-F" + std::to_string(i) + ": " + std::string(1000, 'a') + "\r\n";
  struct Case {
    std::string name, request, statusLine;
  } cases[] = {
      {"bad request line", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"field without a colon", "GET / HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"two lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       "HTTP/1.1 400 Bad Request"},
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"one field of 64 KiB", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(65536, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"fields past 1 MiB", "GET / HTTP/1.1\r\nHost: x\r\n" + manyFields + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    auto s = served.connect();
    boost::system::error_code ec;
    // The error is not checked: the server may answer and close before it has taken the whole
    // request, and what counts is the status line it sent.
    asio::write(s, asio::buffer(c.request), ec);
    std::string pending;
    asio::read_until(s, asio::dynamic_buffer(pending), "\r\n", ec);
    EXPECT_EQ(pending.substr(0, pending.find("\r\n")), c.statusLine) << c.name;
  }
}

TEST(HttpServer, PipelinedRequestsAreAnsweredInOrder) {
  ServedPaths served;
  auto s = served.connect();
  // The second request has a body its handler never reads. The server must still skip those 3
  // bytes, or the third request would begin with "abcGET".
  asio::write(s, asio::buffer(std::string("GET /first HTTP/1.1\r\nHost: x\r\n\r\n"
                                          "POST /second HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
                                          "GET /third HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
  std::string pending;
  EXPECT_EQ(readAnswer(s, pending).body, "/first\n");
  EXPECT_EQ(readAnswer(s, pending).body, "/second\n");
  Answer last = readAnswer(s, pending);
  EXPECT_EQ(last.body, "/third\n");
  EXPECT_NE(last.head.find("\r\nConnection: close\r\n"), std::string::npos) << last.head;
  EXPECT_TRUE(closedByServer(s));
}

TEST(HttpServer, KeepAliveFollowsTheRequestsVersion) {
  // HTTP/1.1 keeps the connection unless told to close it; HTTP/1.0 closes it unless asked to keep
  // it. The answer names its choice only where it departs from the version's default.
  struct Case {
    const char* request;
    const char* connectionHeader;  // in the answer, or null for none
    bool staysOpen;
  } cases[] = {
      {"GET /a HTTP/1.1\r\nHost: x\r\n\r\n", nullptr, true},
      {"GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "close", false},
      {"GET /a HTTP/1.0\r\n\r\n", nullptr, false},
      {"GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", true},
  };
  ServedPaths served;
  for (const auto& c : cases) {
    auto s = served.connect();
    asio::write(s, asio::buffer(std::string(c.request)));
    std::string pending;
    Answer a = readAnswer(s, pending);
    // The first 13 characters hold version and status; the answer uses the version of the request.
    EXPECT_EQ(a.head.substr(0, 13), std::string(c.request).find("HTTP/1.0") != std::string::npos ? "HTTP/1.0 200 " : "HTTP/1.1 200 ");
    EXPECT_EQ(a.body, "/a\n");
    bool hasHeader = a.head.find("\r\nConnection: ") != std::string::npos;
    EXPECT_EQ(hasHeader, c.connectionHeader != nullptr) << c.request;
    if (c.connectionHeader) {
      EXPECT_NE(a.head.find(std::string("\r\nConnection: ") + c.connectionHeader), std::string::npos) << c.request;
    }
    if (c.staysOpen) {
      // A second answer is the proof that the connection stayed open, and its Connection: close
      // lets the server end it afterwards.
      asio::write(s, asio::buffer(std::string("GET /again HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
      EXPECT_EQ(readAnswer(s, pending).body, "/again\n") << c.request;
    } else {
      EXPECT_TRUE(closedByServer(s)) << c.request;
    }
  }
}

TEST(HttpServer, StoppingClosesIdleConnectionsAtOnceAndServeReturns) {
  ServedPaths served;
  auto idle = served.connect();
  asio::write(idle, asio::buffer(std::string("GET /a HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::string pending;
  // Reading the whole answer first leaves the connection idle, with no request under way when the
  // server stops.
  EXPECT_EQ(readAnswer(idle, pending).body, "/a\n");
  auto start = std::chrono::steady_clock::now();
  served.server->stop();
  EXPECT_TRUE(closedByServer(idle));
  idle.close();
  // Ready only once serve() has returned, so this also shows that no connection keeps it waiting.
  EXPECT_EQ(served.serving.wait_for(10s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // not the 60 s idle timeout
}

}  // namespace
}  // namespace pernu::web
