#include "core/socket_stream.hpp"

#include "core/read_message.hpp"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <thread>

namespace pernu {
namespace {

using tcp = asio::ip::tcp;
using Clock = SocketStream::Clock;
using namespace std::chrono_literals;

// A loopback connection: the accepted end as a plain SocketStream served by an I/O thread, the
// other end a blocking socket the test drives itself.
struct Loopback {
  asio::io_context io;
  asio::io_context peerIo;
  tcp::socket peer{peerIo};
  std::shared_ptr<SocketStream> stream;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread runner;

  Loopback() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    peer.connect(acceptor.local_endpoint());
    stream = std::make_shared<SocketStream>(acceptor.accept(), nullptr);
    runner = std::thread([this] { io.run(); });
  }
  ~Loopback() {
    stream.reset();  // its timer may still be set, for a deadline long after the test
    work.reset();
    runner.join();
  }

  // Runs a step of the stream on the I/O thread and waits for its result.
  template <class T>
  T run(asio::awaitable<T> step) {
    return asio::co_spawn(io, std::move(step), asio::use_future).get();
  }
};

bool noDelay(int fd) {
  int on = 0;
  socklen_t len = sizeof on;
  getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len);
  return on != 0;
}

// Small answers and TLS records go out at once: without it, a new TLS 1.3 connection's first answer
// waited some 40 ms for the client's delayed acknowledgement.
TEST(SocketStream, SendsWithoutDelayOnAcceptedAndOutgoingConnections) {
  Loopback accepted;
  EXPECT_TRUE(noDelay(accepted.stream->nativeHandle()));

  tcp::acceptor acceptor(accepted.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto outgoing = std::make_shared<SocketStream>(accepted.io.get_executor(), nullptr);
  outgoing->expiresAt(Clock::now() + 5s);
  EXPECT_FALSE(accepted.run(outgoing->connect(acceptor.local_endpoint())));
  EXPECT_TRUE(noDelay(outgoing->nativeHandle()));
}

// The stream counts what it reads and writes on its socket, byte for byte.
TEST(SocketStream, CountsTheBytesItReadsAndWrites) {
  Loopback l;
  std::string sent(70000, 'x');
  std::thread writer([&] { asio::write(l.peer, asio::buffer(sent)); });
  l.stream->expiresAt(Clock::now() + 5s);
  size_t got = 0;
  while (got < sent.size()) {
    char buf[8192];
    auto [ec, n] = l.run(l.stream->readSome(asio::buffer(buf)));
    ASSERT_FALSE(ec) << ec.message();
    got += n;
  }
  writer.join();
  EXPECT_EQ(l.stream->bytesRead(), sent.size());
  EXPECT_EQ(l.stream->bytesWritten(), 0u);
  EXPECT_FALSE(l.run(l.stream->writeAll(asio::buffer(std::string(300, 'y')))));
  EXPECT_EQ(l.stream->bytesWritten(), 300u);
  EXPECT_EQ(l.stream->bytesRead(), sent.size());
}

TEST(SocketStream, TheWaitEndsAtTheDeadlineInForceWhenItMovedLaterOrEarlier) {
  struct Case {
    const char* name;
    Clock::duration first, then, atLeast, below;
  } cases[] = {
      // The timer stays set for the first deadline and is set again when it fires.
      {"moved later", 100ms, 400ms, 400ms, 3s},
      {"moved earlier", 30s, 100ms, 100ms, 3s},
  };
  for (const auto& c : cases) {
    Loopback loop;
    auto start = Clock::now();
    auto step = [&]() -> asio::awaitable<boost::system::error_code> {
      loop.stream->expiresAt(Clock::now() + c.first);
      loop.stream->expiresAt(Clock::now() + c.then);
      co_return co_await loop.stream->readable();
    };
    EXPECT_EQ(loop.run(step()), asio::error::timed_out) << c.name;
    auto took = Clock::now() - start;
    EXPECT_GE(took, c.atLeast) << c.name;
    EXPECT_LT(took, c.below) << c.name;
  }
}

TEST(SocketStream, AnInterruptEndsTheIdleWaitOnlyAndReadsAndWritesCarryOn) {
  Loopback loop;
  auto waiting = asio::co_spawn(loop.io, loop.stream->readable(), asio::use_future);
  std::this_thread::sleep_for(50ms);
  loop.stream->interrupt();
  EXPECT_EQ(waiting.get(), asio::error::operation_aborted);
  // A wait that starts after the interrupt ends at once.
  EXPECT_EQ(loop.run(loop.stream->readable()), asio::error::operation_aborted);

  asio::write(loop.peer, asio::buffer(std::string("ping")));
  char got[4];
  auto [rec, n] = loop.run(loop.stream->readSome(asio::buffer(got)));
  EXPECT_FALSE(rec);
  EXPECT_EQ(std::string(got, n), "ping");
  EXPECT_FALSE(loop.run(loop.stream->writeAll(asio::buffer(std::string("pong")))));
  char back[4];
  asio::read(loop.peer, asio::buffer(back));
  EXPECT_EQ(std::string(back, 4), "pong");
}

TEST(SocketStream, ACancelEndsEveryWaitThenAndAfter) {
  Loopback loop;
  char got[4];
  auto reading = asio::co_spawn(loop.io, loop.stream->readSome(asio::buffer(got)), asio::use_future);
  std::this_thread::sleep_for(50ms);
  loop.stream->cancel();
  EXPECT_EQ(reading.get().first, asio::error::operation_aborted);
  // A write that has to wait (the peer reads nothing) ends as soon as it would wait.
  std::string big(64 << 20, 'x');
  EXPECT_EQ(loop.run(loop.stream->writeAll(asio::buffer(big))), asio::error::operation_aborted);
  // A stream cancelled before it connects does not connect.
  tcp::acceptor listening(loop.peerIo, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto outgoing = std::make_shared<SocketStream>(loop.io.get_executor(), nullptr);
  outgoing->cancel();
  EXPECT_EQ(loop.run(outgoing->connect(listening.local_endpoint())), asio::error::operation_aborted);
}

TEST(SocketStream, ShuttingDownEndsTheAnswerInOrderAndLingersOnlyUntilThePeerCloses) {
  Loopback loop;
  // Bytes the stream never reads, which the lingering drops.
  asio::write(loop.peer, asio::buffer(std::string(64 * 1024, 'x')));
  auto answerAndClose = [&]() -> asio::awaitable<void> {
    auto stream = std::move(loop.stream);  // closed when this ends
    co_await stream->writeAll(asio::buffer(std::string("answer")));
    co_await stream->shutdown(30s);
  };
  auto closing = asio::co_spawn(loop.io, answerAndClose(), asio::use_future);
  std::string received;
  boost::system::error_code ec;
  asio::read(loop.peer, asio::dynamic_buffer(received), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(received, "answer");
  auto start = Clock::now();
  loop.peer.close();
  closing.get();
  EXPECT_LT(Clock::now() - start, 10s);  // the peer's close ended it, not the 30 s linger
}

TEST(ReadMessage, WaitsForTheNextMessageHoldingNoBufferAndKeepsWhatFollowsAMessage) {
  namespace http = boost::beast::http;
  Loopback loop;
  boost::beast::flat_buffer buffer;  // used on the I/O thread only
  auto read = [&](http::request_parser<http::string_body>& parser) {
    return asio::co_spawn(loop.io, readMessage(*loop.stream, buffer, parser), asio::use_future);
  };
  auto capacity = [&] {
    return asio::co_spawn(loop.io, [&]() -> asio::awaitable<size_t> { co_return buffer.capacity(); }, asio::use_future).get();
  };

  // Two messages in one piece: the second is kept for the next read.
  asio::write(loop.peer, asio::buffer(std::string("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n")));
  http::request_parser<http::string_body> first, second, third;
  EXPECT_FALSE(read(first).get());
  EXPECT_EQ(first.get().target(), "/a");
  EXPECT_FALSE(read(second).get());
  EXPECT_EQ(second.get().target(), "/b");

  // Nothing more yet: the wait holds no buffer.
  auto waiting = read(third);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(capacity(), 0u);
  asio::write(loop.peer, asio::buffer(std::string("POST /c HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody")));
  EXPECT_FALSE(waiting.get());
  EXPECT_EQ(third.get().target(), "/c");
  EXPECT_EQ(third.get().body(), "body");
}

}  // namespace
}  // namespace pernu
