/*
 * Holds the session helpers and the store that keeps a whole session in its cookie. Loading
 * decodes the cookie into JSON values and, when they name a user, asks the revocation list whether
 * the session's ID has ended. save() gives a session its ID the first time it is saved with a
 * user, and end() revokes that ID before it writes a cookie without the user. The ID is needed
 * because the server holds no copy of the session that it could delete.
 */
#include "web/session/sessions.hpp"

#include <openssl/rand.h>

#include <ctime>

#include "core/digest.hpp"
#include "core/log.hpp"
#include "core/offload.hpp"
#include "core/time.hpp"

namespace pernu::web {

std::optional<std::string> Session::text(const std::string& key) const {
  auto found = values.find(key);
  if (found == values.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::string cookieHeader(const std::string& name, const std::string& value, int maxAge, bool secure,
                         bool readableByScripts) {
  std::string out = name + "=" + value + "; Path=/";
  // An age of 0 writes neither attribute, so the browser drops the cookie when its own session
  // ends.
  if (maxAge > 0) {
    out += "; Expires=" + httpTime(std::time(nullptr) + maxAge) + "; Max-Age=" + std::to_string(maxAge);
  } else if (maxAge < 0) {
    out += "; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0";
  }
  if (!readableByScripts) out += "; HttpOnly; SameSite=Lax";
  if (secure) out += "; Secure";
  return out;
}

Error readSessionValues(const TokenCodec& codec, std::string_view protectedValues, Session& session) {
  auto plain = codec.decode(session.name, protectedValues);
  if (!plain) return plain.error();
  // With exceptions turned off, malformed text parses to a discarded value, which fails the object
  // check below just as an array or a number does.
  auto values = nlohmann::json::parse(plain.value(), nullptr, false);
  if (!values.is_object()) return Error::make("the session could not be read");
  session.values = std::move(values);
  session.isNew = false;
  return Error();
}

namespace {

constexpr const char* kSessionID = "sid";

bool hasUser(const Session& session) {
  auto user = session.text("user");
  return user && !user->empty();
}

}  // namespace

std::string randomString(size_t n) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), int(n)) != 1) fatal("randomness disaster");
  return hexEncode(bytes);
}

asio::awaitable<Result<Session>> cookieStore::get(const Request& req, const std::string& name) {
  Session session;
  session.name = name;
  auto cookie = req.cookie(name);
  if (!cookie) co_return session;
  if (Error e = readSessionValues(codec_, *cookie, session)) co_return e;
  // A session without a user has no login to revoke, so it may lack an ID and skips the lookup.
  if (hasUser(session)) {
    auto id = session.text(kSessionID);
    if (!id) co_return Error::make("the session has no ID");
    auto check = [revocations = revocations_, id = *id] { return revocations->SessionRevoked(id); };
    if (co_await offload(std::move(check))) co_return Error::make("the session has ended");
  }
  co_return session;
}

asio::awaitable<Error> cookieStore::end(const Request& req, Response& res, Session& session) {
  if (auto id = session.text(kSessionID)) {
    // Its cookies live at most this long from now (each save renews them).
    auto revoke = [revocations = revocations_, id = *id] {
      return revocations->RevokeSession(id, Time::now().addSeconds(kSessionMaxAge));
    };
    // Revoking comes first: if it fails, the error returns with the session and its cookie
    // untouched, instead of a logout that leaves old copies working.
    if (Error e = co_await offload(std::move(revoke))) co_return e;
  }
  session.values["user"] = nullptr;
  session.values["csrf"] = nullptr;
  // With the user null and the ID gone, save() adds no new ID, and the cookie it writes loads as a
  // session without a user.
  session.values.erase(kSessionID);
  co_return co_await save(req, res, session);
}

asio::awaitable<Error> cookieStore::save(const Request& req, Response& res, Session& session) {
  // An existing ID is kept across saves, so revoking it covers every cookie issued since the
  // login. The 16 random bytes become 32 hexadecimal characters.
  if (hasUser(session) && !session.text(kSessionID)) session.values[kSessionID] = randomString(16);
  auto token = codec_.encode(session.name, session.values.dump());
  if (!token) co_return token.error();
  res.headers.add("Set-Cookie", cookieHeader(session.name, token.value(), session.maxAge, req.tls, false));
  session.isNew = false;
  co_return Error();
}

}  // namespace pernu::web
