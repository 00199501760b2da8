#include "core/socket_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ssl/error.hpp>

#include <cerrno>
#include <new>

namespace pernu {
namespace {

using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

bool retryable(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

long bioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

}  // namespace

// A BIO on the stream's socket. OpenSSL's own socket BIO writes with write(), which raises SIGPIPE
// when the peer has gone; this one sends with MSG_NOSIGNAL. It counts the bytes as it goes.
struct SocketStream::Bio {
  static SocketStream& of(BIO* bio) { return *static_cast<SocketStream*>(BIO_get_data(bio)); }

  static int write(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    ssize_t n = of(bio).sendCounted(data, size_t(size));
    if (n < 0 && retryable(errno)) BIO_set_retry_write(bio);
    return int(n);
  }

  static int read(BIO* bio, char* data, int size) {
    BIO_clear_retry_flags(bio);
    ssize_t n = of(bio).receiveCounted(data, size_t(size));
    if (n < 0 && retryable(errno)) BIO_set_retry_read(bio);
    return int(n);
  }

  static BIO_METHOD* method() {
    static BIO_METHOD* method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "pernu socket");
      if (!m) throw std::bad_alloc();
      BIO_meth_set_write(m, write);
      BIO_meth_set_read(m, read);
      BIO_meth_set_ctrl(m, bioControl);
      BIO_meth_set_create(m, bioCreate);
      return m;
    }();
    return method;
  }
};

namespace {

// What an OpenSSL call came to: done, or waiting for the socket, or failed.
struct SslStep {
  bool done = false;
  error_code error;
  bool wait = false;
  tcp::socket::wait_type what = tcp::socket::wait_read;
};

// Runs `call` (an OpenSSL call that returns 1 on success) from a clean error state.
template <class Call>
SslStep sslCall(SSL* ssl, Call call) {
  ERR_clear_error();
  errno = 0;
  int result = call();
  int savedErrno = errno;
  if (result == 1) return {true};
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ:
      return {false, {}, true, tcp::socket::wait_read};
    case SSL_ERROR_WANT_WRITE:
      return {false, {}, true, tcp::socket::wait_write};
    case SSL_ERROR_ZERO_RETURN:
      return {false, asio::error::eof};
    case SSL_ERROR_SYSCALL:
      if (unsigned long e = ERR_get_error()) return {false, error_code(int(e), asio::error::get_ssl_category())};
      if (savedErrno != 0) return {false, error_code(savedErrno, boost::system::system_category())};
      return {false, asio::error::eof};
    default:
      if (unsigned long e = ERR_get_error()) return {false, error_code(int(e), asio::error::get_ssl_category())};
      return {false, asio::error::connection_aborted};
  }
}

}  // namespace

SocketStream::SocketStream(asio::any_io_executor executor, SSL_CTX* tls) : socket_(executor), timer_(executor) {
  if (tls && !(ssl_ = SSL_new(tls))) throw std::bad_alloc();
}

SocketStream::SocketStream(tcp::socket accepted, SSL_CTX* tls)
    : socket_(std::move(accepted)), timer_(socket_.get_executor()) {
  error_code ec;
  socket_.non_blocking(true, ec);
  // Answers and TLS records are written whole: waiting to coalesce them only meets the peer's
  // delayed acknowledgement (some 40 ms before a new TLS 1.3 connection's first answer).
  socket_.set_option(tcp::no_delay(true), ec);
  if (tls && !(ssl_ = SSL_new(tls))) throw std::bad_alloc();
}

SocketStream::~SocketStream() {
  if (!ssl_) return;
  // A close_notify, without waiting for the peer's: OpenSSL takes a session whose connection
  // ended without one as broken, and would not resume it.
  if (!shut_) sendCloseNotify();
  SSL_free(ssl_);  // also frees the BIO; the socket closes after
}

void SocketStream::sendCloseNotify() {
  if (ssl_ && SSL_is_init_finished(ssl_)) {
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
}

asio::awaitable<void> SocketStream::shutdown(Clock::duration linger) {
  sendCloseNotify();
  shut_ = true;
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  expiresAt(Clock::now() + linger);
  char sink[4096];
  for (;;) {
    // Raw bytes: after our close_notify, nothing the peer sends is read as TLS any more.
    ssize_t n = receiveCounted(sink, sizeof sink);
    if (n == 0 || (n < 0 && !retryable(errno))) co_return;
    if (n < 0 && co_await wait(tcp::socket::wait_read)) co_return;
  }
}

void SocketStream::expiresAt(Clock::time_point deadline) {
  deadline_ = deadline.time_since_epoch().count();
  arm();
}

void SocketStream::disarm() { deadline_ = Clock::time_point::max().time_since_epoch().count(); }

void SocketStream::arm() {
  // The socket is opened on the owner's thread before the first arming, so the handler, which may
  // run on another thread, only ever cancels an open socket (the reactor locks for that).
  if (timerFired_.exchange(false)) timerSet_ = false;
  Clock::time_point at = deadline();
  if (!socket_.is_open() || at == Clock::time_point::max()) return;
  if (timerSet_ && at >= armedFor_) return;
  timerSet_ = true;
  armedFor_ = at;
  timer_.expires_at(at);
  // Fired, it cancels whatever waits: the wait ends at the deadline, or sets the timer again for a
  // later one.
  timer_.async_wait([weak = weak_from_this()](const error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) {
      self->timerFired_ = true;
      error_code ignored;
      self->socket_.cancel(ignored);
    }
  });
}

void SocketStream::interrupt() {
  interrupted_ = true;
  error_code ignored;
  socket_.cancel(ignored);
}

void SocketStream::cancel() {
  cancelled_ = true;
  error_code ignored;
  socket_.cancel(ignored);
}

template <class Operation>
asio::awaitable<std::tuple<error_code>> SocketStream::start(Operation operation, bool interruptible) {
  // Once registered, the operation may complete and its coroutine run on, even end, on another
  // thread, freeing this closure with its frame: the check after uses copies on this thread's
  // stack only.
  auto initiate = [self = shared_from_this(), operation, interruptible](auto handler) {
    std::shared_ptr<SocketStream> stream = self;
    bool heedInterrupt = interruptible;
    operation(stream->socket_, std::move(handler));
    if (stream->timerFired_.load() || stream->cancelled_.load() || (heedInterrupt && stream->interrupted_.load())) {
      error_code ignored;
      stream->socket_.cancel(ignored);
    }
  };
  return asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>&, void(error_code)>(
      initiate, asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<error_code> SocketStream::connect(const tcp::endpoint& endpoint) {
  // Made non-blocking from the start, and connected by hand: asio's connect costs two system calls
  // more (one to make the socket non-blocking, a poll() once it is writable).
  int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) co_return error_code(errno, boost::system::system_category());
  error_code ec;
  socket_.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return ec;
  }
  socket_.set_option(tcp::no_delay(true), ec);
  arm();
  if (Clock::now() >= deadline()) co_return asio::error::timed_out;
  if (cancelled_) co_return asio::error::operation_aborted;
  if (::connect(fd, endpoint.data(), socklen_t(endpoint.size())) == 0) co_return error_code();
  // Interrupted, a non-blocking connect goes on as one in progress does.
  if (errno != EINPROGRESS && errno != EINTR) co_return error_code(errno, boost::system::system_category());
  if (error_code wec = co_await wait(tcp::socket::wait_write)) co_return wec;
  int failure = 0;
  socklen_t length = sizeof failure;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) != 0) failure = errno;
  co_return failure ? error_code(failure, boost::system::system_category()) : error_code();
}

asio::awaitable<error_code> SocketStream::wait(tcp::socket::wait_type what, bool interruptible) {
  auto ended = [&] { return cancelled_.load() || (interruptible && interrupted_.load()); };
  auto waiting = [what](tcp::socket& socket, auto handler) { socket.async_wait(what, std::move(handler)); };
  for (;;) {
    arm();
    if (Clock::now() >= deadline()) co_return asio::error::timed_out;
    if (ended()) co_return asio::error::operation_aborted;
    auto [ec] = co_await start(waiting, interruptible);
    if (ec != asio::error::operation_aborted) co_return ec;
    if (ended()) co_return ec;
    if (Clock::now() >= deadline()) co_return asio::error::timed_out;
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return ec;
    // Else the timer fired for an earlier deadline than the one now, or an interrupt came that
    // this wait does not heed: wait again.
  }
}

ssize_t SocketStream::sendCounted(const void* data, size_t size) {
  ssize_t n = ::send(socket_.native_handle(), data, size, MSG_NOSIGNAL);
  if (n > 0) bytesWritten_ += uint64_t(n);
  return n;
}

ssize_t SocketStream::receiveCounted(void* data, size_t size) {
  ssize_t n = ::recv(socket_.native_handle(), data, size, 0);
  if (n > 0) bytesRead_ += uint64_t(n);
  return n;
}

void SocketStream::attachBio() {
  BIO* bio = BIO_new(Bio::method());
  if (!bio) throw std::bad_alloc();
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
}

asio::awaitable<error_code> SocketStream::finishHandshake() {
  for (;;) {
    SslStep step = sslCall(ssl_, [&] { return SSL_do_handshake(ssl_); });
    if (step.done) co_return error_code();
    if (!step.wait) co_return step.error;
    if (error_code ec = co_await wait(step.what, true)) co_return ec;
  }
}

asio::awaitable<error_code> SocketStream::handshake(const std::string& serverName, SSL_SESSION* resume) {
  if (!ssl_) co_return error_code();
  attachBio();
  if (!serverName.empty()) SSL_set_tlsext_host_name(ssl_, serverName.c_str());
  if (resume) SSL_set_session(ssl_, resume);
  SSL_set_connect_state(ssl_);
  co_return co_await finishHandshake();
}

asio::awaitable<error_code> SocketStream::accept() {
  if (!ssl_) co_return error_code();
  attachBio();
  SSL_set_accept_state(ssl_);
  co_return co_await finishHandshake();
}

asio::awaitable<std::pair<error_code, size_t>> SocketStream::readSome(asio::mutable_buffer buffer, bool wait) {
  for (;;) {
    auto what = tcp::socket::wait_read;
    if (ssl_) {
      size_t n = 0;
      SslStep step = sslCall(ssl_, [&] { return SSL_read_ex(ssl_, buffer.data(), buffer.size(), &n); });
      starved_ = step.wait && step.what == tcp::socket::wait_read;
      if (step.done) co_return std::pair(error_code(), n);
      if (!step.wait) co_return std::pair(step.error, size_t(0));
      what = step.what;
      // OpenSSL keeps the read buffer it set up for a read that found nothing; freeing fails, and
      // changes nothing, while it holds part of a record.
      if (what == tcp::socket::wait_read && (SSL_get_mode(ssl_) & SSL_MODE_RELEASE_BUFFERS)) SSL_free_buffers(ssl_);
    } else {
      if (buffer.size() == 0) co_return std::pair(error_code(), size_t(0));  // recv() would say the end
      ssize_t n = receiveCounted(buffer.data(), buffer.size());
      if (n > 0) co_return std::pair(error_code(), size_t(n));
      if (n == 0) co_return std::pair(error_code(asio::error::eof), size_t(0));
      if (!retryable(errno)) co_return std::pair(error_code(errno, boost::system::system_category()), size_t(0));
    }
    if (!wait && what == tcp::socket::wait_read) co_return std::pair(error_code(asio::error::would_block), size_t(0));
    if (error_code ec = co_await this->wait(what)) co_return std::pair(ec, size_t(0));
  }
}

asio::awaitable<error_code> SocketStream::readable() {
  // Bytes OpenSSL holds may make a whole record; not after a read found they do not.
  if (ssl_ && SSL_has_pending(ssl_) && !starved_) co_return error_code();
  co_return co_await wait(tcp::socket::wait_read, true);
}

asio::awaitable<error_code> SocketStream::writeAll(asio::const_buffer buffer) {
  while (buffer.size() > 0) {
    auto what = tcp::socket::wait_write;
    if (ssl_) {
      size_t n = 0;
      // A write that has to wait is repeated with the same bytes, as OpenSSL requires.
      SslStep step = sslCall(ssl_, [&] { return SSL_write_ex(ssl_, buffer.data(), buffer.size(), &n); });
      if (step.done) {
        buffer += n;
        continue;
      }
      if (!step.wait) co_return step.error;
      what = step.what;
    } else {
      ssize_t n = sendCounted(buffer.data(), buffer.size());
      if (n >= 0) {
        buffer += size_t(n);
        continue;
      }
      if (!retryable(errno)) co_return error_code(errno, boost::system::system_category());
    }
    if (error_code ec = co_await wait(what)) co_return ec;
  }
  co_return error_code();
}

}  // namespace pernu
