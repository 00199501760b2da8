#pragma once

#include <atomic>
#include <memory>

#include "storage/postgres/pg_client.hpp"
#include "web/session/sessions.hpp"

namespace pernu::web {

// Sessions in the table http_sessions; the cookie carries only the session's key (32 random bytes
// in base32), signed and encrypted. The values are protected the same way in the row. Expired rows
// are removed at start and then at most once an hour, when a session is saved.
class pgSessionStore : public sessionStore {
 public:
  // Creates the table when it is missing.
  static Result<std::shared_ptr<pgSessionStore>> open(std::shared_ptr<pg::Pool> pool, TokenCodec codec);

  asio::awaitable<Result<Session>> get(const Request& req, const std::string& name) override;
  asio::awaitable<Error> save(const Request& req, Response& res, Session& session) override;
  // Deletes the session's row and expires its cookie.
  asio::awaitable<Error> end(const Request& req, Response& res, Session& session) override;

 private:
  pgSessionStore(std::shared_ptr<pg::Pool> pool, TokenCodec codec) : pool_(std::move(pool)), codec_(std::move(codec)) {}
  Result<Session> load(const std::string& name, const std::string& key) const;
  Error store(Session& session);
  // Removes expired rows when the last removal is an hour old.
  void removeExpired(pg::Connection& conn, const Time& now);

  std::shared_ptr<pg::Pool> pool_;
  TokenCodec codec_;
  std::atomic<int64_t> lastRemoval_{0};  // Unix seconds
};

}  // namespace pernu::web
