#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/asio.hpp"
#include "core/result.hpp"
#include "storage/session_revocations.hpp"
#include "web/http/http.hpp"
#include "web/session/token_codec.hpp"

namespace pernu::web {

inline constexpr int kSessionMaxAge = 2592000;  // 30 days, in seconds

// A browser session: its values (strings, booleans or null) and the cookie that carries it.
struct Session {
  std::string name;
  nlohmann::json values = nlohmann::json::object();
  bool isNew = true;
  int maxAge = kSessionMaxAge;  // negative: the session is deleted when saved
  std::string key;              // its key in a database-backed store; empty until first saved

  // The value as a string; nullopt when absent or not a string.
  std::optional<std::string> text(const std::string& key) const;
};

// Where sessions live. The cookie store keeps them whole in the cookie; a database-backed store
// keeps them in the database and only their key in the cookie.
class sessionStore {
 public:
  virtual ~sessionStore() = default;
  // The request's session of that name; a new, empty one when the request carries none. A cookie
  // that fails to decode is an error.
  virtual asio::awaitable<Result<Session>> get(const Request& req, const std::string& name) = 0;
  // Saves the session and adds its cookie to the answer.
  virtual asio::awaitable<Error> save(const Request& req, Response& res, Session& session) = 0;
  // Logout: empties the session's user and CSRF values and ends the session for good, so that every
  // earlier copy of its cookie is refused from now on.
  virtual asio::awaitable<Error> end(const Request& req, Response& res, Session& session) = 0;
};

// The cookie attributes of every cookie a session writes: path "/", the maximum age with its
// expiry time, Secure over TLS; HttpOnly and SameSite=Lax unless the cookie is for scripts.
std::string cookieHeader(const std::string& name, const std::string& value, int maxAge, bool secure,
                         bool readableByScripts);

// Fills the session's values from their protected form (as the codec wrote them under the session's
// name); a text that fails to decode or is not an object of values is an error.
Error readSessionValues(const TokenCodec& codec, std::string_view protectedValues, Session& session);

// n bytes of the secure random source as 2n lowercase hexadecimal characters; ends the process
// with "randomness disaster" when the source fails.
std::string randomString(size_t n);

// Sessions entirely in a signed, encrypted cookie. A session with a user carries an ID ("sid");
// logout revokes the ID, and a cookie of a revoked or ID-less user session fails to load.
class cookieStore : public sessionStore {
 public:
  cookieStore(TokenCodec codec, std::shared_ptr<SessionRevocations> revocations)
      : codec_(std::move(codec)), revocations_(std::move(revocations)) {}
  asio::awaitable<Result<Session>> get(const Request& req, const std::string& name) override;
  asio::awaitable<Error> save(const Request& req, Response& res, Session& session) override;
  asio::awaitable<Error> end(const Request& req, Response& res, Session& session) override;

 private:
  TokenCodec codec_;
  std::shared_ptr<SessionRevocations> revocations_;
};

}  // namespace pernu::web
