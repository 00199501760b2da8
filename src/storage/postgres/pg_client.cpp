#include "storage/postgres/pg_client.hpp"

#include <endian.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "core/http_url.hpp"

namespace pernu::pg {

namespace {

// timestamptz counts microseconds from 2000-01-01 00:00:00 UTC.
constexpr int64_t kPostgresEpochUnixSeconds = 946684800;

template <class T>
T bigEndian(const char* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof value);
  if constexpr (sizeof(T) == 2) return T(be16toh(value));
  if constexpr (sizeof(T) == 4) return T(be32toh(value));
  if constexpr (sizeof(T) == 8) return T(be64toh(value));
}

std::string trimmed(const char* text) {
  std::string out = text ? text : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

Error columnError(int column, const char* wanted) {
  return Error::make("column " + std::to_string(column) + ": not " + wanted);
}

}  // namespace

const Error& noRows() {
  static const Error e = Error::make("sql: no rows in result set");
  return e;
}

Error withAdvisoryLock(Connection& conn, std::string_view name, const std::function<Error()>& work) {
  static const Statement lock{"AdvisoryLock", "SELECT pg_advisory_lock(hashtext($1))"};
  static const Statement unlock{"AdvisoryUnlock", "SELECT pg_advisory_unlock(hashtext($1))"};
  auto locked = conn.exec(lock, Params().text(name));
  if (!locked) return Error::wrap(locked.error(), "Advisory lock");
  Error failed = work();
  auto unlocked = conn.exec(unlock, Params().text(name));
  if (failed) return failed;
  return unlocked ? Error() : Error::wrap(unlocked.error(), "Advisory lock");
}

// Texts go in binary form, their bytes as they are with their length: in text form libpq would end
// a text at its first NUL byte, silently storing less than it was given.
Params& Params::text(std::string_view value) {
  values_.emplace_back(value);
  lengths_.push_back(int(value.size()));
  formats_.push_back(1);
  return *this;
}

// PostgreSQL's binary array: dimensions, a no-NULLs flag, the element type (text), each dimension's
// length and lower bound, then every element as its length and bytes; integers big-endian.
Params& Params::texts(const std::vector<std::string>& values) {
  constexpr uint32_t kTextType = 25;
  std::string wire;
  auto put = [&wire](uint32_t n) {
    uint32_t be = htobe32(n);
    wire.append(reinterpret_cast<const char*>(&be), sizeof be);
  };
  put(values.empty() ? 0 : 1);
  put(0);
  put(kTextType);
  if (!values.empty()) {
    put(uint32_t(values.size()));
    put(1);
  }
  for (const auto& v : values) {
    put(uint32_t(v.size()));
    wire += v;
  }
  lengths_.push_back(int(wire.size()));
  values_.push_back(std::move(wire));
  formats_.push_back(1);
  return *this;
}

// Numbers in text form, which PostgreSQL reads into whatever integer or float type the column has.
Params& Params::number(std::string_view value) {
  values_.emplace_back(value);
  lengths_.push_back(int(value.size()));
  formats_.push_back(0);
  return *this;
}

Params& Params::integer(int64_t value) { return number(std::to_string(value)); }

Params& Params::boolean(bool value) { return number(value ? "t" : "f"); }

Params& Params::real(double value) {
  char buf[32];
  auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  return number(std::string_view(buf, end - buf));
}

Params& Params::time(const Time& value) {
  int64_t micros = (value.unixSeconds - kPostgresEpochUnixSeconds) * 1000000 + value.nanos / 1000;
  uint64_t wire = htobe64(uint64_t(micros));
  values_.emplace_back(reinterpret_cast<const char*>(&wire), sizeof wire);
  lengths_.push_back(sizeof wire);
  formats_.push_back(1);
  return *this;
}

std::vector<const char*> Params::pointers() const {
  std::vector<const char*> out;
  out.reserve(values_.size());
  for (const auto& v : values_) out.push_back(v.data());
  return out;
}

Rows::Rows(PGresult* result) : result_(result, PQclear) {}

int Rows::size() const { return PQntuples(result_.get()); }

bool Rows::isNull(int row, int column) const { return PQgetisnull(result_.get(), row, column); }

std::string_view Rows::text(int row, int column) const {
  return {PQgetvalue(result_.get(), row, column), size_t(PQgetlength(result_.get(), row, column))};
}

Result<int64_t> Rows::integer(int row, int column) const {
  const char* v = PQgetvalue(result_.get(), row, column);
  switch (PQgetlength(result_.get(), row, column)) {
    case 2: return int64_t(bigEndian<int16_t>(v));
    case 4: return int64_t(bigEndian<int32_t>(v));
    case 8: return bigEndian<int64_t>(v);
    default: return columnError(column, "an integer");
  }
}

Result<double> Rows::real(int row, int column) const {
  if (PQgetlength(result_.get(), row, column) != 8) return columnError(column, "a double");
  uint64_t bits = bigEndian<uint64_t>(PQgetvalue(result_.get(), row, column));
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

Result<bool> Rows::boolean(int row, int column) const {
  if (PQgetlength(result_.get(), row, column) != 1) return columnError(column, "a boolean");
  return PQgetvalue(result_.get(), row, column)[0] != 0;
}

Result<Time> Rows::time(int row, int column) const {
  if (PQgetlength(result_.get(), row, column) != 8) return columnError(column, "a time");
  int64_t micros = bigEndian<int64_t>(PQgetvalue(result_.get(), row, column));
  int64_t seconds = micros / 1000000, rest = micros % 1000000;
  if (rest < 0) {
    rest += 1000000;
    seconds -= 1;
  }
  return Time::local(seconds + kPostgresEpochUnixSeconds, int32_t(rest * 1000));
}

int64_t Rows::affected() const {
  const char* n = PQcmdTuples(result_.get());
  int64_t count = 0;
  std::from_chars(n, n + std::strlen(n), count);
  return count;
}


Result<std::unique_ptr<Connection>> Connection::open(const ConnectionSettings& settings) {
  std::string host, port;
  splitHostPort(settings.host, host, port);
  std::string timeout = std::to_string(settings.connectTimeoutSeconds);
  std::string serverOptions = "-c statement_timeout=" + std::to_string(settings.statementTimeout.count());
  // A database host that vanishes without a reset is noticed within about half a minute (keepalive
  // probes, and unacknowledged data given up on), instead of holding a connection for hours.
  const char* keys[] = {"host",      "port",           "dbname",           "user",
                        "password",  "sslmode",        "connect_timeout",  "client_encoding",
                        "application_name", "keepalives", "keepalives_idle", "keepalives_interval",
                        "keepalives_count", "tcp_user_timeout", "options", nullptr};
  const char* values[] = {host.c_str(),
                          port.c_str(),
                          settings.database.c_str(),
                          settings.user.c_str(),
                          settings.password.c_str(),
                          settings.sslMode.c_str(),
                          timeout.c_str(),
                          "UTF8",
                          "pernusrv",
                          "1",
                          "15",
                          "5",
                          "3",
                          "30000",
                          serverOptions.c_str(),
                          nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 0);
  if (!conn) return Error::make("out of memory");
  if (PQstatus(conn) != CONNECTION_OK) {
    Error e = Error::make(trimmed(PQerrorMessage(conn)));
    PQfinish(conn);
    return e;
  }
  // Notices ("relation already exists, skipping" on every start) are not for the server's log.
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  // The server ends a statement at its time-out; a database that stops answering altogether (a
  // host frozen behind a proxy, a stopped process whose kernel still holds the connection) is given
  // up on a little later by the client.
  auto limit = settings.statementTimeout.count() > 0 ? settings.statementTimeout + kAnswerGrace
                                                     : std::chrono::milliseconds(0);
  return std::unique_ptr<Connection>(new Connection(conn, limit));
}

Connection::~Connection() { PQfinish(conn_); }

bool Connection::healthy() const { return PQstatus(conn_) == CONNECTION_OK; }

bool Connection::inTransaction() const { return PQtransactionStatus(conn_) != PQTRANS_IDLE; }

Error Connection::failure(PGresult* result) const {
  const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  lastSqlState_ = state ? state : "";
  Error e = Error::make(primary ? std::string(primary) : trimmed(PQerrorMessage(conn_)));
  if (result) PQclear(result);
  return e;
}

bool Connection::failedOnMissingReference() const { return lastSqlState_ == "23503"; }

Error Connection::awaitAnswer() {
  auto deadline = std::chrono::steady_clock::now() + answerLimit_;
  while (PQisBusy(conn_)) {
    if (PQstatus(conn_) == CONNECTION_BAD || PQsocket(conn_) < 0) return Error();  // shows in the result
    int wait = -1;
    if (answerLimit_.count() > 0) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        // Its state is unknown now: closed, so that the pool drops it.
        ::shutdown(PQsocket(conn_), SHUT_RDWR);
        (void)PQconsumeInput(conn_);
        gaveUp_ = true;
        lastSqlState_.clear();
        return Error::make("no answer from the database within " +
                           std::to_string(std::chrono::ceil<std::chrono::seconds>(answerLimit_).count()) +
                           " s");
      }
      wait = int(left.count());
    }
    pollfd socket{PQsocket(conn_), POLLIN, 0};
    if (::poll(&socket, 1, wait) < 0 && errno != EINTR)
      return Error::make(std::string("poll: ") + strerror(errno));
    if (!PQconsumeInput(conn_)) return Error();  // the lost connection shows in the result
  }
  return Error();
}

Result<PGresult*> Connection::answer(bool sent) {
  if (!sent) return static_cast<PGresult*>(nullptr);  // the failure is the connection's
  // As PQexec: the last result of the statement (a failing one is the last).
  PGresult* last = nullptr;
  for (;;) {
    if (Error e = awaitAnswer()) {
      if (last) PQclear(last);
      return e;
    }
    PGresult* result = PQgetResult(conn_);
    if (!result) return last;
    if (last) PQclear(last);
    last = result;
  }
}

Error Connection::prepare(const Statement& statement) {
  if (prepared_.contains(statement.name)) return Error();
  auto answered = answer(PQsendPrepare(conn_, statement.name, statement.sql, 0, nullptr));
  if (!answered) return answered.error();
  PGresult* prepared = *answered;
  if (!prepared || PQresultStatus(prepared) != PGRES_COMMAND_OK) return failure(prepared);
  PQclear(prepared);
  prepared_.insert(statement.name);
  return Error();
}

Error Connection::reviveIfDropped() {
  if (batching_ || PQtransactionStatus(conn_) != PQTRANS_IDLE) return Error();
  // An idle connection has nothing to read unless the server said farewell and hung up (or, rarely,
  // has a notice): read what is there, up to the hang-up.
  pollfd socket{PQsocket(conn_), POLLIN, 0};
  while (::poll(&socket, 1, 0) > 0 && PQconsumeInput(conn_)) {
  }
  if (PQstatus(conn_) == CONNECTION_OK) return Error();
  return reconnect();
}

Error Connection::reconnect() {
  PQreset(conn_);
  prepared_.clear();
  gaveUp_ = false;
  if (PQstatus(conn_) != CONNECTION_OK) return Error::make(trimmed(PQerrorMessage(conn_)));
  return Error();
}

Result<Rows> Connection::exec(const Statement& statement, const Params& params) {
  readWrites();
  // In a batch, a statement that fails (a write's read of a row id, say) fails the write that made
  // it, which nobody waits for: it counts among the batch's failures.
  auto failed = [&](Error e) {
    if (batching_) writeFailures_.push_back(Error::wrap(e, statement.name));
    return e;
  };
  if (Error e = reviveIfDropped()) return failed(e);
  // A read outside a transaction whose connection is lost while it runs (a backend ended, a
  // restart) is made once more on a new connection: reading again changes nothing.
  bool mayRepeat = !batching_ && PQtransactionStatus(conn_) == PQTRANS_IDLE &&
                   std::string_view(statement.sql).starts_with("SELECT ");
  for (;;) {
    Error e = prepare(statement);
    if (!e) {
      auto values = params.pointers();
      auto answered = answer(PQsendQueryPrepared(conn_, statement.name, params.size(), values.data(),
                                                 params.lengths(), params.formats(), 1));
      if (!answered) return failed(answered.error());
      PGresult* result = *answered;
      ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
      if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) return Rows(result);
      e = failure(result);
    }
    // Not after the answer limit: that database is not answering at all.
    if (!mayRepeat || gaveUp_ || PQstatus(conn_) != CONNECTION_BAD) return failed(e);
    mayRepeat = false;
    if (Error again = reconnect()) return failed(again);
  }
}

Error Connection::run(const char* sql) {
  readWrites();
  if (Error e = reviveIfDropped()) return e;
  auto answered = answer(PQsendQuery(conn_, sql));
  if (!answered) return answered.error();
  PGresult* result = *answered;
  ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) return failure(result);
  PQclear(result);
  return Error();
}

Error Connection::write(const Statement& statement, const Params& params, const char* context,
                        Retry onMissingReference) {
  if (!batching_) {
    auto rows = exec(statement, params);
    if (!rows && onMissingReference && failedOnMissingReference()) return onMissingReference(*this);
    return rows ? Error() : Error::wrap(rows.error(), context);
  }
  // In a batch a failure is kept for endWrites, and the write returns none.
  auto keep = [&](const Error& e) {
    if (e) writeFailures_.push_back(Error::wrap(e, context));
    return Error();
  };
  if (!prepared_.contains(statement.name)) {
    readWrites();  // preparing waits for its answer, outside pipeline mode
    if (Error e = prepare(statement)) return keep(e);
  }
  if (PQpipelineStatus(conn_) == PQ_PIPELINE_OFF && !PQenterPipelineMode(conn_)) {
    (void)exec(statement, params);  // cannot batch: written at once instead, a failure kept by exec
    return Error();
  }
  auto values = params.pointers();
  // A sync after each write ends its transaction: a failure aborts that write alone.
  if (!PQsendQueryPrepared(conn_, statement.name, params.size(), values.data(), params.lengths(),
                           params.formats(), 1) ||
      !PQpipelineSync(conn_)) {
    return keep(Error::make(trimmed(PQerrorMessage(conn_))));
  }
  sent_.push_back({context, std::move(onMissingReference)});
  return Error();
}

void Connection::readWrites() {
  bool frontFailed = false;  // the oldest write's failure is recorded already
  while (!sent_.empty()) {
    if (Error late = awaitAnswer()) {
      for (std::size_t i = frontFailed ? 1 : 0; i < sent_.size(); ++i)
        writeFailures_.push_back(Error::wrap(late, sent_[i].context));
      sent_.clear();
      break;
    }
    PGresult* result = PQgetResult(conn_);
    if (!result) {
      if (PQstatus(conn_) != CONNECTION_BAD) continue;  // the end of one statement's answer
      Error lost = failure(nullptr);
      for (std::size_t i = frontFailed ? 1 : 0; i < sent_.size(); ++i)
        writeFailures_.push_back(Error::wrap(lost, sent_[i].context));
      sent_.clear();
      break;
    }
    switch (PQresultStatus(result)) {
      case PGRES_PIPELINE_SYNC:
        sent_.pop_front();
        frontFailed = false;
        break;
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
        break;
      default:  // a write's first failure is its own; what follows it (a lost connection) is not news
        if (!frontFailed) {
          Error failed = Error::wrap(failure(result), sent_.front().context);
          if (failedOnMissingReference() && sent_.front().onMissingReference) {
            retries_.push_back(std::move(sent_.front().onMissingReference));
          } else {
            writeFailures_.push_back(std::move(failed));
          }
          frontFailed = true;
          continue;  // failure() cleared the result
        }
        break;
    }
    PQclear(result);
  }
  if (PQpipelineStatus(conn_) != PQ_PIPELINE_OFF) PQexitPipelineMode(conn_);
}

void Connection::beginWrites() {
  // A failed reconnection shows in the batch's first write.
  (void)reviveIfDropped();
  batching_ = true;
}

std::vector<Error> Connection::endWrites() {
  readWrites();
  batching_ = false;
  for (Retry& retry : std::exchange(retries_, {})) {
    if (Error e = retry(*this)) writeFailures_.push_back(std::move(e));
  }
  return std::exchange(writeFailures_, {});
}

Pool::Pool(ConnectionSettings settings, int maxConnections)
    : settings_(std::move(settings)), max_(maxConnections > 0 ? maxConnections : 1) {}

Pool::Lease::~Lease() {
  if (conn_) pool_->giveBack(std::move(conn_));
}

namespace {
struct Pinned {
  Pool* pool = nullptr;
  Connection* conn = nullptr;
};
thread_local Pinned pinned;
}  // namespace

Pool::Pin::Pin(Pool& pool, Connection& conn) { pinned = {&pool, &conn}; }
Pool::Pin::~Pin() { pinned = {}; }

Result<Pool::Lease> Pool::acquire() {
  if (pinned.pool == this) return Lease(pinned.conn);
  std::unique_lock lock(mu_);
  if (!freed_.wait_for(lock, settings_.poolWait, [this] { return !idle_.empty() || open_ < max_; })) {
    return Error::make("no free database connection within " + std::to_string(settings_.poolWait.count()) +
                       " ms (all " + std::to_string(max_) + " in use)");
  }
  if (!idle_.empty()) {
    auto conn = std::move(idle_.front());
    idle_.pop_front();
    return Lease(this, std::move(conn));
  }
  ++open_;  // this place is ours while we connect, without the lock
  lock.unlock();
  auto conn = Connection::open(settings_);
  if (!conn) {
    lock.lock();
    --open_;
    freed_.notify_one();
    return conn.error();
  }
  return Lease(this, std::move(conn).value());
}

void Pool::giveBack(std::unique_ptr<Connection> conn) {
  std::lock_guard lock(mu_);
  if (conn->healthy()) {
    idle_.push_front(std::move(conn));  // the most recently used first: its caches are warm
  } else {
    --open_;
  }
  freed_.notify_one();
}

}  // namespace pernu::pg
