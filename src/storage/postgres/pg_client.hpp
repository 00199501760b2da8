#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/result.hpp"
#include "core/time.hpp"

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

// A small blocking layer over libpq: connection settings, statements prepared once per connection,
// parameters, binary result rows and a bounded pool of connections.
namespace pernu::pg {

// Where and as whom to connect; passed to libpq as keyword parameters, so no value can change how
// another is read.
// How long after the statement time-out a connection whose database does not answer at all is
// given up.
inline constexpr std::chrono::milliseconds kAnswerGrace{5000};

struct ConnectionSettings {
  std::string host;  // a host name or address, optionally with ":port" ("[v6]:port" for IPv6)
  std::string database;
  std::string user;
  std::string password;
  std::string sslMode;
  int connectTimeoutSeconds = 10;
  // A statement running longer is cancelled by the server (0: no limit).
  std::chrono::milliseconds statementTimeout{0};
  // How long a caller waits for a free connection of a pool before failing.
  std::chrono::milliseconds poolWait{30000};
};

// A statement with a name of its own, prepared on each connection the first time it runs there.
struct Statement {
  const char* name;
  const char* sql;
};

// Statement parameters: texts as their bytes, numbers in text form, times in binary (microseconds
// since 2000).
class Params {
 public:
  Params& text(std::string_view value);
  // A text[] (cast the parameter to it), in binary form.
  Params& texts(const std::vector<std::string>& values);
  Params& integer(int64_t value);
  Params& boolean(bool value);
  Params& real(double value);
  Params& time(const Time& value);

  int size() const { return int(values_.size()); }
  std::vector<const char*> pointers() const;
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }

 private:
  Params& number(std::string_view value);
  std::vector<std::string> values_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
};

// The rows of a statement, every column in binary form. Accessors check the column's size, so a
// column of an unexpected type is an error (the "scan" failure), never a misread.
class Rows {
 public:
  explicit Rows(PGresult* result);
  int size() const;
  bool isNull(int row, int column) const;
  std::string_view text(int row, int column) const;
  // int2, int4 or int8.
  Result<int64_t> integer(int row, int column) const;
  Result<double> real(int row, int column) const;
  Result<bool> boolean(int row, int column) const;
  // timestamptz, in the server's local zone.
  Result<Time> time(int row, int column) const;
  // Rows changed by an INSERT, UPDATE or DELETE.
  int64_t affected() const;

 private:
  std::shared_ptr<PGresult> result_;
};

// "sql: no rows in result set": a read of one record that found none.
const Error& noRows();

class Connection {
 public:
  static Result<std::unique_ptr<Connection>> open(const ConnectionSettings& settings);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs the statement and waits for its rows; in a batch of writes, after reading the answers of
  // the writes sent before it, so statements keep their order. Outside a transaction and a batch,
  // a connection the server has dropped meanwhile (a restart, an ended backend) is made anew first,
  // so the statement is not lost to it.
  Result<Rows> exec(const Statement& statement, const Params& params = {});
  // A statement without parameters and results, not prepared (schema, transactions); in a batch of
  // writes, like exec.
  Error run(const char* sql);
  // A statement whose rows nobody reads. Outside a batch it runs as exec does and returns its error.
  // In a batch it is sent without waiting for its answer and returns no error: a failure is one of
  // endWrites'. Each write is a transaction of its own either way, so a failing one changes nothing
  // of the others. A write that fails for want of a row it refers to (a foreign key) runs
  // `onMissingReference` instead, if given, with the connection out of any batch: its error is the
  // write's.
  using Retry = std::function<Error(Connection&)>;
  Error write(const Statement& statement, const Params& params, const char* context, Retry onMissingReference = {});
  // Starts a batch of writes: many writes, one round trip (libpq's pipeline mode).
  void beginWrites();
  // Reads the answers of the batch's writes and ends it; returns their failures, each with the
  // context its write gave.
  std::vector<Error> endWrites();
  // False once the server has gone: the pool then drops the connection.
  bool healthy() const;
  // Whether a transaction is open on the connection (begun and not yet ended).
  bool inTransaction() const;

 private:
  Connection(PGconn* conn, std::chrono::milliseconds answerLimit) : conn_(conn), answerLimit_(answerLimit) {}
  Error failure(PGresult* result) const;
  // Waits until the next result can be read without blocking, at most the answer limit; past it
  // the connection is closed (the pool then drops it) and the error says why.
  Error awaitAnswer();
  // The answer to the statement just sent, as PQexec gives it: null when sending failed
  // (`sent` false) or nothing came; an error only past the answer limit.
  Result<PGresult*> answer(bool sent);
  Error prepare(const Statement& statement);
  // When the server has closed the idle connection (its farewell waits in the socket), connects
  // again; the error of a reconnection that failed.
  Error reviveIfDropped();
  // Connects again, on the same settings; the statements are prepared anew.
  Error reconnect();
  // Reads the answers of the writes sent so far and leaves pipeline mode (the batch goes on).
  void readWrites();
  // Whether the failure `failure` last reported was a foreign-key violation.
  bool failedOnMissingReference() const;
  struct SentWrite {
    const char* context;
    Retry onMissingReference;
  };
  PGconn* conn_;
  std::chrono::milliseconds answerLimit_;  // 0: none
  bool gaveUp_ = false;                    // closed for want of an answer
  std::unordered_set<const char*> prepared_;
  bool batching_ = false;
  std::deque<SentWrite> sent_;  // the writes whose answers are not read yet
  std::vector<Error> writeFailures_;
  std::vector<Retry> retries_;  // of the batch's writes that failed for want of a row
  mutable std::string lastSqlState_;  // of the last failure
};

// Runs `work` holding the database's advisory lock `name` on `conn`, waiting for it, so that
// processes sharing the database take turns: two sessions creating the same table at once fail on
// PostgreSQL's catalogue ("duplicate key value violates unique constraint"), IF NOT EXISTS or not.
Error withAdvisoryLock(Connection& conn, std::string_view name, const std::function<Error()>& work);

// At most `maxConnections` connections, made on first use and kept for reuse; a caller waits for a
// free one. Every call blocks: run them on the blocking pool.
class Pool {
 public:
  class Lease {
   public:
    Lease(Pool* pool, std::unique_ptr<Connection> conn)
        : pool_(pool), conn_(std::move(conn)), used_(conn_.get()) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection& operator*() { return *used_; }
    Connection* operator->() { return used_; }

   private:
    friend class Pool;
    explicit Lease(Connection* pinned) : pool_(nullptr), used_(pinned) {}
    Pool* pool_;
    std::unique_ptr<Connection> conn_;  // none when the connection is a pinned one, lent again
    Connection* used_;
  };

  // While a Pin lives, acquire() on its thread gives the pinned connection again instead of another,
  // so that operations which each lease a connection can share one (a batch of writes).
  class Pin {
   public:
    Pin(Pool& pool, Connection& conn);
    ~Pin();
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;
  };

  Pool(ConnectionSettings settings, int maxConnections);
  Result<Lease> acquire();

 private:
  void giveBack(std::unique_ptr<Connection> conn);

  ConnectionSettings settings_;
  int max_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::deque<std::unique_ptr<Connection>> idle_;
  int open_ = 0;  // idle and leased
};


}  // namespace pernu::pg
