/*
 * Decides who a request comes from, and starts and ends logins. guarded wraps other handlers: it
 * tries the session first, then the bearer token, and stores the caller's name, rights and means
 * of access in the request before the next handler runs. login checks a password or a reset token,
 * records the outcome, then opens a session or goes through deny, which may delay the answer.
 * Sessions and tokens carry the admin flag as it was when they were made, and the checks read that
 * copy. The handlers capture a plain this, so the Auth object must outlive them.
 */
#include "web/session/auth.hpp"

#include <locale.h>
#include <simdjson.h>

#include <chrono>
#include <clocale>
#include <cwctype>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/offload.hpp"
#include "core/shared_errors.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "core/version.hpp"
#include "metrics/catalogue.hpp"
#include "storage/at_once.hpp"
#include "storage/record_json.hpp"
#include "web/audit/recording.hpp"
#include "web/http/string_members.hpp"

namespace pernu::web {

namespace {

// ordered_json keeps members in the order they were given, so "result" comes before "token" in the
// answer.
void writeCompact(Response& res, const nlohmann::ordered_json& doc) {
  res.status = 200;
  res.body = doc.dump() + "\n";
}

}  // namespace

// GET needs only a known user. The logout path is exempt from the administrator rule, since
// otherwise an ordinary user could not end a session.
Handler Auth::authenticated(Handler next) const {
  return guarded(std::move(next),
                 [](const Request& req) { return req.method != "GET" && req.path != "/api/v1/logout"; });
}

Handler Auth::administrators(Handler next) const {
  return guarded(std::move(next), [](const Request&) { return true; });
}

Handler Auth::guarded(Handler next, bool (*needsAdministrator)(const Request&)) const {
  return [this, next = std::move(next), needsAdministrator](Request& req,
                                                            Response& res) -> asio::awaitable<void> {
    bool admin = needsAdministrator(req);
    // A session that does not pass (no session, or not an administrator's where one is needed)
    // leaves the bearer token to try.
    auto passes = [admin](const Result<Caller>& c) { return c.ok() && (!admin || c->admin); };
    auto caller = co_await checkSessionAuth(req);
    if (!passes(caller)) caller = checkBearerAuth(req);
    if (!passes(caller)) {
      plainText(res, 401, "Denied");
      co_return;
    }
    // Set only once a caller has passed. handleCurrentUser depends on req.user and answers with an
    // error without it.
    req.user = caller->user;
    req.via = caller->via;
    req.admin = caller->admin;
    co_await next(req, res);
  };
}

asio::awaitable<Result<Auth::Caller>> Auth::checkSessionAuth(const Request& req) const {
  auto session = co_await sessions_->get(req, kSessionCookie);
  if (!session) co_return Error::wrap(session.error(), "session");
  auto csrf = session.value().text("csrf");
  // The session cookie alone does not pass: the header must repeat the value that setUserSession
  // put in both the session and the CSRF cookie. The comparison takes constant time, so its
  // duration does not tell how much of a guess was right.
  if (!csrf || !constantTimeEqual(*csrf, req.headers.value("X-CSRF-Token"))) {
    co_return Error::make("incorrect CSRF token");
  }
  auto user = session.value().text("user");
  if (!user || user->empty()) co_return Error::make("no username");
  const auto& values = session.value().values;
  // A missing or non-boolean flag means no administrator rights. The tests come first because
  // reading an absent key of a const object is undefined and get<bool> throws on another type.
  bool admin = values.contains("isAdmin") && values["isAdmin"].is_boolean() && values["isAdmin"].get<bool>();
  co_return Caller{*user, admin, "cookie"};
}

Result<Auth::Caller> Auth::checkBearerAuth(const Request& req) const {
  std::vector<std::string> fields;
  std::string header = req.headers.value("Authorization"), field;
  // The added space ends the last field, so no extra step is needed after the loop. "Bearer  abc"
  // gives two fields despite the double blank, while "Bearer" alone gives one and is refused.
  for (char c : header + " ") {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!field.empty()) fields.push_back(std::move(field));
      // A moved-from string has no specified content, so it is cleared before it collects the next
      // field.
      field.clear();
    } else {
      field += c;
    }
  }
  if (fields.size() != 2 || fields[0] != "Bearer") return Error::make("not bearer auth");
  auto plain = bearer_->decode(kBearerName, fields[1]);
  if (!plain) return Error::wrap(plain.error(), "bearer");
  // Read in place: this runs for every request with a token.
  thread_local simdjson::ondemand::parser parser;
  // simdjson reads a little past the end of its input and needs the padding. The text must also
  // outlive doc, which points into it.
  simdjson::padded_string text(plain.value());
  simdjson::ondemand::document doc;
  simdjson::ondemand::object values;
  if (parser.iterate(text).get(doc) || doc.get_object().get(values)) {
    return Error::make("bearer: the token could not be read");
  }
  std::string_view user;
  if (values.find_field_unordered("u").get_string().get(user) || user.empty()) return Error::make("no username");
  // Copied because the view points into the parser's buffer, which the next token on this thread
  // overwrites.
  std::string username(user);
  bool isAdmin = false;
  // A token without a boolean "a" still names its user, but without administrator rights.
  if (values.find_field_unordered("a").get_bool().get(isAdmin)) isAdmin = false;
  return Caller{std::move(username), isAdmin, "token"};
}

// A failed read gives an empty User. A session or token made from it has an empty name, which
// checkSessionAuth and checkBearerAuth both refuse.
asio::awaitable<User> Auth::userOrEmpty(const std::string& username) const {
  auto read = [users = users_, username] { return users->GetUser(username); };
  auto user = co_await pointRead(users_, std::move(read));
  co_return user ? user.value() : User{};
}

asio::awaitable<Result<std::string>> Auth::getBearerToken(const std::string& username) const {
  User user = co_await userOrEmpty(username);
  // "u" and "a" are the members that checkBearerAuth reads back, so the names must change in both
  // places together. "w" is the time of issue in seconds since 1970.
  nlohmann::ordered_json values = {{"u", user.Username},
                                   {"a", user.Admin},
                                   {"w", std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count()}};
  co_return bearer_->encode(kBearerName, values.dump());
}

asio::awaitable<void> Auth::setUserSession(const std::string& username, Response& res,
                                           const Request& req) const {
  User user = co_await userOrEmpty(username);
  auto fetched = co_await sessions_->get(req, kSessionCookie);
  // An existing session keeps its other values; without a readable one a new session is started.
  // Either way the CSRF value is drawn afresh, so the one from before this login stops working.
  Session session = fetched ? std::move(fetched).value() : Session{kSessionCookie};
  std::string csrf = randomString(32);
  session.values["csrf"] = csrf;
  session.values["user"] = user.Username;
  session.values["isAdmin"] = user.Admin;
  res.headers.add("Set-Cookie", cookieHeader(kCsrfCookie, csrf, session.maxAge, req.tls, true));
  co_await sessions_->save(req, res, session);
  metrics::catalogue().apiNewSessions.get().inc();
}

Handler Auth::login() const {
  return [this](Request& req, Response& res) -> asio::awaitable<void> {
    if (req.method != "POST") {
      plainText(res, 405, "Method Not Allowed");
      co_return;
    }
    std::string username, password, token;
    if (readStringMembers(req.body, {{"username", &username}, {"password", &password}, {"token", &token}})) {
      plainText(res, 400, "Bad Request");
      co_return;
    }
    // A reset token takes precedence: username and password in the same body are then ignored.
    // This path opens a session but returns no bearer token.
    if (!token.empty()) {
      auto check = [users = users_, token] { return users->CheckResetToken(token); };
      auto name = co_await offloadCredentialCheck(std::move(check));
      // What a co_await is given is kept in locals: g++ 12 may destroy temporaries made there twice.
      std::string who = name ? name.value() : "";
      // Recorded before deny, so that the entry does not wait for the delay.
      co_await recordLogin(req, who, "reset", !name);
      if (!name) {
        co_await deny(req, res, who);
        co_return;
      }
      co_await setUserSession(name.value(), res, req);
      writeCompact(res, {{"result", "ok"}});
      co_return;
    }
    // Lowered before anything else uses it, so "Ann" and "ann" share one failure count in the
    // brake and one name in the audit trail.
    username = lowerUnicode(username);
    // An empty name never reaches Authenticate. It keeps this initial error and is recorded and
    // denied like a wrong password, so the client sees no difference in the answer.
    Error refused = Error::make("empty user name");
    if (!username.empty()) {
      auto check = [users = users_, username, password] { return users->Authenticate(username, password); };
      refused = co_await offloadCredentialCheck(std::move(check));
    }
    std::string_view method = users_->AuthIsExternal() ? "ldap" : "password";
    co_await recordLogin(req, username, method, bool(refused));
    if (refused) {
      co_await deny(req, res, username);
      co_return;
    }
    // Clears the user's failures only after a correct password; the reset path leaves them as they
    // are.
    brake_->succeeded(username);
    co_await setUserSession(username, res, req);
    auto bearer = co_await getBearerToken(username);
    if (!bearer) {
      plainText(res, 500, bearer.error().text());
      co_return;
    }
    writeCompact(res, {{"result", "ok"}, {"token", bearer.value()}});
  };
}

asio::awaitable<void> Auth::recordLogin(const Request& req, const std::string& username,
                                        std::string_view method, bool refused) const {
  AuditEntry entry = auditEntry(req, refused ? "login.refused" : "login.succeeded", username);
  // The login route names its user in the body, so actor and means are taken from the attempt
  // itself.
  entry.Actor = username;
  entry.Via = std::string(method);
  co_await recordAudit(store_, std::move(entry));
}

asio::awaitable<void> Auth::deny(const Request& req, Response& res, const std::string& username) const {
  metrics::catalogue().apiSessionAuthsFailed.get().inc();
  auto delay = brake_->failed(username, clientHost(req.remoteAddress));
  if (delay.count() > 0) {
    metrics::catalogue().apiLoginsDelayed.get().inc();
    // The timer suspends this coroutine only, so the thread goes on serving other requests.
    // as_tuple turns a cancelled wait into a returned error code instead of an exception, and the
    // 401 below is still written.
    asio::steady_timer wait(co_await asio::this_coro::executor, delay);
    co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));  // cancelled: answer at once
  }
  plainText(res, 401, "Denied");
}

Handler Auth::logout() const {
  return [this](Request& req, Response& res) -> asio::awaitable<void> {
    if (req.method != "POST") {
      plainText(res, 405, "Method Not Allowed");
      co_return;
    }
    auto session = co_await sessions_->get(req, kSessionCookie);
    // Without a readable session there is nothing to end or record, and the answer is still "ok",
    // so a repeated logout does no harm.
    if (session) {
      std::string user = session.value().text("user").value_or("");
      if (Error e = co_await sessions_->end(req, res, session.value())) {
        // A session that may still be valid must not be reported as ended.
        plainText(res, 500, e.text());
        co_return;
      }
      AuditEntry entry = auditEntry(req, "logout", user);
      entry.Actor = user;
      entry.Via = "cookie";
      co_await recordAudit(store_, std::move(entry));
    }
    writeCompact(res, {{"result", "ok"}});
  };
}

ServeFn Auth::currentUser() const {
  return [this](Request& req) { return handleCurrentUser(req); };
}

// g++ 12 wrongly reports this coroutine's frame as freed by a mismatched operator delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<JsonBody>> Auth::handleCurrentUser(Request& req) const {
  if (req.method != "GET" && req.method != "PUT") co_return errors::noSuchMethod();
  if (!req.user || req.user->empty()) co_return Error::make("no user");
  auto read = [users = users_, name = *req.user] { return users->GetUser(name); };
  auto user = co_await pointRead(users_, std::move(read));
  if (!user) co_return user.error();
  User u = std::move(user).value();
  if (req.method == "GET") {
    // The password hash must not leave the server.
    u.Hash.clear();
    co_return jsonOf(std::move(u));
  }
  std::string name, email, password;
  if (Error e = readStringMembers(req.body, {{"name", &name}, {"email", &email}, {"password", &password}})) {
    co_return e;
  }
  // Name and e-mail address with their old and new values; a new password only as a fact.
  nlohmann::json details = nlohmann::json::object();
  // Compared before u is overwritten below, as u still holds the old values here. Unchanged fields
  // leave no trace in the details.
  if (u.Name != name) details["name"] = {{"old", u.Name}, {"new", name}};
  if (u.Email != email) details["email"] = {{"old", u.Email}, {"new", email}};
  u.Name = name;
  u.Email = email;
  // An empty password keeps the old hash. A new one needs at least 10 bytes: with 9 the request
  // ends here, and the new name and address are not saved either, since the write comes last.
  if (!password.empty()) {
    if (password.size() < 10) co_return errors::passwordTooShort();
    auto hash = [password] { return mustBcryptStr(password); };
    // bcrypt is slow by design, so it runs offloaded rather than holding up this coroutine's
    // thread.
    u.Hash = co_await offloadCredentialCheck(std::move(hash));
    details["password"] = "changed";
  }
  auto write = [store = store_, u] { return store->SetUser(u); };
  AuditEntry entry = auditEntry(req, "user.changed", u.Username, details);
  if (Error e = co_await auditedWrite(store_, std::move(entry), std::move(write))) co_return e;
  co_return JsonBody();
}
#pragma GCC diagnostic pop

ServeFn Auth::system(std::string supportAddress) const {
  return [this, supportAddress](Request&) -> asio::awaitable<Result<JsonBody>> {
    // Asked for on each request. The writer below gets plain copies and needs neither this nor the
    // request when it runs.
    bool external = users_->AuthIsExternal();
    co_return JsonBody([external, supportAddress](JsonWriter& w) {
      w.beginObject();
      w.key("buildTime");
      w.string(Time::local(kBuildUnixTime).rfc3339());
      w.key("externalAuth");
      w.boolean(external);
      // Without an address the member is left out altogether rather than sent empty.
      if (!supportAddress.empty()) {
        w.key("supportAddress");
        w.string(supportAddress);
      }
      w.key("version");
      w.string(kVersion);
      w.endObject();
    });
  };
}

}  // namespace pernu::web
