#pragma once

#include <openssl/ssl.h>
#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "core/asio.hpp"

namespace pernu {

// One connection, plain or TLS, with a deadline: an outgoing one (connect, then handshake) or an
// accepted one (accept). TLS runs straight on the socket: OpenSSL reads and writes the descriptor
// itself and the stream only waits for readiness, so an idle connection holds no buffers of its
// own (with SSL_MODE_RELEASE_BUFFERS, none of OpenSSL's either).
// The coroutine that owns the stream calls its operations one at a time; interrupt(), cancel() and
// the deadline's timer act from any thread, and only ever cancel the socket's wait.
class SocketStream : public std::enable_shared_from_this<SocketStream> {
 public:
  using Clock = std::chrono::steady_clock;
  using error_code = boost::system::error_code;

  // An outgoing connection. tls: the context to speak TLS with, or null for plain TCP.
  SocketStream(asio::any_io_executor executor, SSL_CTX* tls);
  // An accepted connection.
  SocketStream(asio::ip::tcp::socket accepted, SSL_CTX* tls);
  ~SocketStream();
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  // Operations after the deadline fail with asio::error::timed_out; one waiting when it passes is
  // cancelled. Moving the deadline later costs nothing: the timer stays set for the earlier one
  // and, when it fires first, is set again for the deadline then.
  void expiresAt(Clock::time_point deadline);
  // No deadline: between requests.
  void disarm();

  // A stream connects once; try another endpoint with another stream.
  asio::awaitable<error_code> connect(const asio::ip::tcp::endpoint& endpoint);
  // serverName: sent as SNI when not empty. resume: a session of an earlier connection to the same
  // peer, which spares both sides the certificate and its checks when the peer accepts it.
  asio::awaitable<error_code> handshake(const std::string& serverName, SSL_SESSION* resume);
  // The server's side of the handshake, on an accepted connection.
  asio::awaitable<error_code> accept();
  // Reads what there is, waiting for it unless `wait` is false: then nothing to read yet is
  // asio::error::would_block. With SSL_MODE_RELEASE_BUFFERS, OpenSSL's read buffer is given back
  // whenever the read has to wait.
  asio::awaitable<std::pair<error_code, size_t>> readSome(asio::mutable_buffer buffer, bool wait = true);
  // Waits until a read would find something (data or the end), holding no buffer meanwhile.
  // After interrupt() or cancel(), it ends with asio::error::operation_aborted.
  asio::awaitable<error_code> readable();
  asio::awaitable<error_code> writeAll(asio::const_buffer buffer);
  // Ends the wait of readable(), and a handshake still going on, now or when they come; reads and
  // writes carry on.
  void interrupt();
  // Ends every wait, now or when it comes (connecting, the handshake, reads and writes), with
  // asio::error::operation_aborted: the connection is given up.
  void cancel();
  // Ends the connection politely: a close_notify over TLS, the sending side shut, then whatever
  // the peer still sends is read and dropped until it closes too or `linger` passes, so that an
  // answer sent before unread bytes reaches the peer instead of being reset with them.
  asio::awaitable<void> shutdown(Clock::duration linger);

  bool tls() const { return ssl_ != nullptr; }
  SSL* ssl() const { return ssl_; }
  int nativeHandle() { return socket_.native_handle(); }
  // Bytes read from and written to the socket so far (TLS records, or the plain bytes).
  uint64_t bytesRead() const { return bytesRead_; }
  uint64_t bytesWritten() const { return bytesWritten_; }

 private:
  // Waits until the socket is ready, the deadline passes (timed_out), cancel() comes, or it fails; an
  // interruptible wait also ends at interrupt().
  asio::awaitable<error_code> wait(asio::ip::tcp::socket::wait_type what, bool interruptible = false);
  // Starts a socket operation, then cancels it at once when the timer, cancel() or (for an
  // interruptible one) interrupt() came before it was registered: their cancel found nothing then.
  template <class Operation>
  asio::awaitable<std::tuple<error_code>> start(Operation operation, bool interruptible);
  asio::awaitable<error_code> finishHandshake();
  void attachBio();
  void sendCloseNotify();
  // Sets the timer for the deadline unless it is set for an earlier time already.
  void arm();
  Clock::time_point deadline() const { return Clock::time_point(Clock::duration(deadline_.load())); }

  // One send() (without SIGPIPE) or recv() on the socket, its bytes counted; as the call returns.
  ssize_t sendCounted(const void* data, size_t size);
  ssize_t receiveCounted(void* data, size_t size);

  struct Bio;  // OpenSSL's reads and writes on socket_
  asio::ip::tcp::socket socket_;
  asio::steady_timer timer_;
  std::atomic<Clock::rep> deadline_{Clock::time_point::max().time_since_epoch().count()};
  // The timer as the owner set it; the handler marks it fired, and the owner sets it again.
  bool timerSet_ = false;
  Clock::time_point armedFor_ = Clock::time_point::max();
  std::atomic<bool> timerFired_{false};
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> cancelled_{false};
  SSL* ssl_ = nullptr;
  bool shut_ = false;
  uint64_t bytesRead_ = 0;
  uint64_t bytesWritten_ = 0;
  bool starved_ = false;  // the last TLS read wanted more from the socket
};

}  // namespace pernu
