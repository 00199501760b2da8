#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "core/asio.hpp"

namespace pernu {

// One outgoing connection, plain or TLS, with a deadline. TLS runs straight on the socket: OpenSSL
// reads and writes the descriptor itself and the stream only waits for readiness, so an idle
// connection holds no buffers of its own (with SSL_MODE_RELEASE_BUFFERS, none of OpenSSL's either).
// Operations run one at a time, as the coroutine that owns the stream calls them.
class ClientStream : public std::enable_shared_from_this<ClientStream> {
 public:
  using Clock = std::chrono::steady_clock;
  using error_code = boost::system::error_code;

  // tls: the context to speak TLS with, or null for plain TCP.
  ClientStream(asio::any_io_executor executor, SSL_CTX* tls);
  ~ClientStream();
  ClientStream(const ClientStream&) = delete;
  ClientStream& operator=(const ClientStream&) = delete;

  // Operations after the deadline fail with asio::error::timed_out; one waiting when it passes is
  // cancelled.
  void expiresAt(Clock::time_point deadline);
  // No deadline: between requests, so that an idle connection leaves no pending timer.
  void disarm();

  // A stream connects once; try another endpoint with another stream.
  asio::awaitable<error_code> connect(const asio::ip::tcp::endpoint& endpoint);
  // serverName: sent as SNI when not empty. resume: a session of an earlier connection to the same
  // peer, which spares both sides the certificate and its checks when the peer accepts it.
  asio::awaitable<error_code> handshake(const std::string& serverName, SSL_SESSION* resume);
  asio::awaitable<std::pair<error_code, size_t>> readSome(asio::mutable_buffer buffer);
  // Waits until a read would find something (data or the end), holding no buffer meanwhile.
  asio::awaitable<error_code> readable();
  asio::awaitable<error_code> writeAll(asio::const_buffer buffer);

  bool tls() const { return ssl_ != nullptr; }
  // The TLS session now (null for plain TCP), to resume later connections with.
  SSL_SESSION* session() const { return ssl_ ? SSL_get0_session(ssl_) : nullptr; }
  int nativeHandle() { return socket_.native_handle(); }

 private:
  // Waits until the socket is ready, the deadline passes (timed_out), or it fails.
  asio::awaitable<error_code> wait(asio::ip::tcp::socket::wait_type what);
  // Sets the timer to cancel what waits at the deadline.
  void arm();

  asio::ip::tcp::socket socket_;
  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  SSL* ssl_ = nullptr;
};

}  // namespace pernu
