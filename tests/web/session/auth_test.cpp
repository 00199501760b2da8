/*
 * Takes login, logout and the check of credentials through whole exchanges. A login's answer
 * yields cookies and a bearer token; the tests put these into new requests to a protected handler,
 * whose echo of the user name shows who was let in. Sessions and bearer tokens have separate keys,
 * and some tests encode values with those keys themselves to reach checks that an ordinary login
 * would not. The store, the sessions and the login brake are new for each test, but the metrics
 * counters belong to the process, so they are compared with values read beforehand.
 */
#include "web/session/auth.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "metrics/catalogue.hpp"
#include "storage/memory/ram_db.hpp"
#include "support/served_store.hpp"
#include "web/web_support.hpp"

namespace pernu::web {
namespace {

using namespace std::chrono_literals;
using testing::answer;
using testing::request;

// The handlers over a served in-memory store holding the administrator "admin" and the user
// "reader", with cookie sessions and bearer tokens.
class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    served = std::make_unique<testing::ServedStore>(ramDB::Options{.adminPassword = "admin-password"});
    store = served->store;
    // The fixture keeps the same codec that auth gets, so a test can make tokens that auth accepts
    // as genuine.
    bearer = std::make_shared<TokenCodec>(std::string(32, 'H'), std::string(32, 'B'));
    User reader;
    reader.Username = "reader";
    reader.Hash = mustBcryptStr("reader-password");
    // The store's calls return an error that is false on success, hence ASSERT_FALSE here and
    // EXPECT_FALSE around Authenticate below.
    ASSERT_FALSE(store->SetUser(reader));
    // With these options the first two failures cost nothing, and later ones wait 5, 10 and then
    // at most 20 ms, which keeps tests with many wrong logins short.
    auth = std::make_unique<Auth>(
        store, store, std::make_shared<cookieStore>(TokenCodec(std::string(32, 'h'), std::string(32, 'b')), store),
        bearer, LoginBrake::Options{.freeFailures = 2, .firstDelay = 5ms, .maxDelay = 20ms});
    // The echo tells whether the session or the token decided when a request carries both. A "?"
    // would mean that a request got through without a user.
    protectedEcho = auth->authenticated([](Request& req, Response& res) -> asio::awaitable<void> {
      plainText(res, 200, "as " + req.user.value_or("?"));
      co_return;
    });
  }

  // Logs in; the answer carries the cookies and the token.
  Response login(const std::string& body) {
    return answer(auth->login(), request("POST", "/api/v1/login", body));
  }

  // A browser's credentials after a login: its cookies and the CSRF header value.
  struct Browser {
    std::string cookies, csrf;
  };
  // Keeps the name=value part of each Set-Cookie header and joins the parts as one Cookie header.
  // Attributes are dropped, so a cookie that the answer clears is still sent, with its new value.
  static Browser browserOf(const Response& res) {
    Browser b;
    for (const auto& [k, v] : res.headers.all()) {
      if (k != "Set-Cookie") continue;
      std::string pair = v.substr(0, v.find(';'));
      if (!b.cookies.empty()) b.cookies += "; ";
      b.cookies += pair;
      // The prefix "pernu-csrf-token=" is 17 characters long; what follows is the value to repeat
      // in the header.
      if (pair.starts_with("pernu-csrf-token=")) b.csrf = pair.substr(17);
    }
    return b;
  }
  // Gives "" when the answer has no token. A body that is not JSON makes the parser throw, so this
  // suits successful logins only.
  static std::string tokenOf(const Response& res) {
    auto doc = nlohmann::json::parse(res.body);
    return doc.value("token", "");
  }
  // Sends only the credentials asked for: a null browser means no cookies and no CSRF header,
  // whatever withCsrf says. The parameter bearer is the entire Authorization value, so tests can
  // malform it; it hides the fixture's codec of the same name.
  Response call(const std::string& method, const std::string& path, const Browser* browser, bool withCsrf,
                const std::string& bearer = "") {
    auto req = request(method, path);
    if (browser) req.headers.set("Cookie", browser->cookies);
    if (browser && withCsrf) req.headers.set("X-CSRF-Token", browser->csrf);
    if (!bearer.empty()) req.headers.set("Authorization", bearer);
    return answer(protectedEcho, req);
  }

  std::unique_ptr<testing::ServedStore> served;
  std::shared_ptr<ramDB> store;
  std::unique_ptr<Auth> auth;
  std::shared_ptr<TokenCodec> bearer;
  // Made by auth, and declared after it so that it is destroyed first.
  Handler protectedEcho;
};

TEST_F(AuthTest, LoginAnswers) {
  // Only the start of the body is compared, because the token that follows cannot be known
  // beforehand. Empty credentials are well-formed and get 401; 400 is for a body that does not
  // decode.
  struct Case {
    std::string method, body;
    unsigned status;
    std::string bodyStart;
    bool cookies;
  } cases[] = {
      {"GET", "", 405, "Method Not Allowed\n", false},
      {"POST", "[]", 400, "Bad Request\n", false},
      {"POST", R"({"username": 5})", 400, "Bad Request\n", false},
      {"POST", R"({"username":"admin","password":"wrong-password"})", 401, "Denied\n", false},
      {"POST", R"({"username":"","password":""})", 401, "Denied\n", false},
      // Keys match without regard to case, the name is lower-cased, other keys are ignored.
      {"POST", R"({"USERNAME":"Admin","Password":"admin-password","extra":7})", 200,
       R"({"result":"ok","token":")", true},
      // A wrong reset token is refused even with a right password.
      {"POST", R"({"username":"admin","password":"admin-password","token":"nope"})", 401, "Denied\n", false},
  };
  for (const auto& c : cases) {
    auto res = answer(auth->login(), request(c.method, "/api/v1/login", c.body));
    SCOPED_TRACE(c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_TRUE(res.body.starts_with(c.bodyStart)) << res.body;
    // A refused login must not set any cookie.
    EXPECT_EQ(res.headers.get("Set-Cookie").has_value(), c.cookies);
  }
}

// The token alone names the user; no name or password is sent. Unlike a password login, the answer
// has no token field, only cookies, and these work for a GET. The first login uses the token up,
// so the second is refused.
TEST_F(AuthTest, AResetTokenLogsInOnceWithoutABearerToken) {
  auto token = store->NewResetToken("reader");
  ASSERT_TRUE(token.ok());
  auto res = login(R"({"token":")" + token.value() + R"("})");
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.body, "{\"result\":\"ok\"}\n");
  Browser b = browserOf(res);
  EXPECT_EQ(call("GET", "/api/v1/user", &b, true).body, "as reader\n");
  EXPECT_EQ(login(R"({"token":")" + token.value() + R"("})").status, 401u);
}

TEST_F(AuthTest, SessionsNeedTheirCsrfHeaderAndAdministratorsForChanges) {
  Browser admin = browserOf(login(R"({"username":"admin","password":"admin-password"})"));
  Browser reader = browserOf(login(R"({"username":"reader","password":"reader-password"})"));
  ASSERT_EQ(admin.csrf.size(), 64u);
  // For the reader only GET passes, plus any method tried on the logout path. HEAD and OPTIONS are
  // refused as well, so the rule is not "methods that change nothing".
  struct Case {
    std::string method, path;
    const Browser* browser;
    bool csrf;
    unsigned status;
  } cases[] = {
      {"GET", "/api/v1/devices", &admin, true, 200},      {"GET", "/api/v1/devices", &admin, false, 401},
      {"PUT", "/api/v1/devices/x", &admin, true, 200},    {"GET", "/api/v1/devices", &reader, true, 200},
      {"PUT", "/api/v1/devices/x", &reader, true, 401},   {"HEAD", "/api/v1/devices", &reader, true, 401},
      {"OPTIONS", "/api/v1/devices", &reader, true, 401}, {"POST", "/api/v1/logout", &reader, true, 200},
      {"DELETE", "/api/v1/logout", &reader, true, 200},   {"GET", "/api/v1/devices", nullptr, false, 401},
  };
  for (const auto& c : cases) {
    auto res = call(c.method, c.path, c.browser, c.csrf);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    if (c.status == 401) {
      EXPECT_EQ(res.body, "Denied\n");
    }
  }
  Browser wrong = admin;
  // Swaps one character for one that is sure to differ and keeps the length, so only a comparison
  // of the whole value can catch it.
  wrong.csrf[0] = wrong.csrf[0] == 'a' ? 'b' : 'a';
  EXPECT_EQ(call("GET", "/api/v1/devices", &wrong, true).status, 401u);
}

TEST_F(AuthTest, BearerTokensAndTheirFallbackAfterAFailedSession) {
  std::string adminToken = tokenOf(login(R"({"username":"admin","password":"admin-password"})"));
  auto readerLogin = login(R"({"username":"reader","password":"reader-password"})");
  std::string readerToken = tokenOf(readerLogin);
  Browser reader = browserOf(readerLogin);
  // The header has to be exactly two parts, the first spelled "Bearer": lower case, a third part
  // or a token short of its first character is refused. The field as is the user expected in the
  // echo and is not read for a 401.
  struct Case {
    std::string method, authorization;
    const Browser* browser;
    unsigned status;
    std::string as;
  } cases[] = {
      {"GET", "Bearer " + adminToken, nullptr, 200, "admin"},
      {"PUT", "Bearer " + adminToken, nullptr, 200, "admin"},
      {"GET", "Bearer  \t" + adminToken, nullptr, 200, "admin"},  // split at runs of white space
      {"PUT", "Bearer " + readerToken, nullptr, 401, ""},
      {"GET", "bearer " + adminToken, nullptr, 401, ""},
      {"GET", "Bearer " + adminToken + " x", nullptr, 401, ""},
      {"GET", "Bearer " + adminToken.substr(1), nullptr, 401, ""},
      // The reader's session passes for GET and wins; for PUT it fails and the token is tried.
      {"GET", "Bearer " + adminToken, &reader, 200, "reader"},
      {"PUT", "Bearer " + adminToken, &reader, 200, "admin"},
  };
  for (const auto& c : cases) {
    auto res = call(c.method, "/api/v1/devices", c.browser, true, c.authorization);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.authorization.substr(0, 12);
    if (c.status == 200) {
      EXPECT_EQ(res.body, "as " + c.as + "\n");
    }
  }
}

TEST_F(AuthTest, TheValuesOfAGenuineTokenMustNameAUserAndAdministratorsSayTrue) {
  struct Case {
    const char* values;
    unsigned get, put;  // the status of a GET and of a PUT with it
    const char* as;
  } cases[] = {
      {R"({"u":"admin","a":true,"w":1})", 200, 200, "admin"},
      {R"({"a":true,"u":"reader"})", 200, 200, "reader"},
      {R"({"u":"reader","a":false})", 200, 401, "reader"},
      {R"({"u":"x"})", 200, 401, "x"},
      {R"({"u":"caf\u00e9","a":true})", 200, 200, "caf\xc3\xa9"},
      {R"({"u":"x","a":"true"})", 200, 401, "x"},
      {R"({"u":"","a":true})", 401, 401, ""},
      {R"({"u":7,"a":true})", 401, 401, ""},
      {R"({"a":true})", 401, 401, ""},
      {R"(["u","a"])", 401, 401, ""},
      {"not json", 401, 401, ""},
  };
  for (const auto& c : cases) {
    // Encoded with auth's own codec and under the name it expects, so the decoding succeeds and
    // the values alone decide.
    std::string authorization = "Bearer " + bearer->encode(kBearerName, c.values).value();
    for (auto [method, want] : {std::pair{"GET", c.get}, std::pair{"PUT", c.put}}) {
      auto res = call(method, "/api/v1/devices", nullptr, true, authorization);
      EXPECT_EQ(res.status, want) << method << " " << c.values;
      if (want == 200) {
        EXPECT_EQ(res.body, std::string("as ") + c.as + "\n") << c.values;
      }
    }
  }
}

TEST_F(AuthTest, LogoutEndsTheSessionButNotTheToken) {
  auto res = login(R"({"username":"admin","password":"admin-password"})");
  Browser b = browserOf(res);
  // A second session of the same user, to show that a logout ends one session and not all of the
  // user's.
  Browser elsewhere = browserOf(login(R"({"username":"admin","password":"admin-password"})"));
  std::string token = tokenOf(res);
  // The logout handler is called directly, without authenticated() around it, so the cookie is
  // enough here.
  auto req = request("POST", "/api/v1/logout");
  req.headers.set("Cookie", b.cookies);
  auto out = answer(auth->logout(), req);
  EXPECT_EQ(out.status, 200u);
  EXPECT_EQ(out.body, "{\"result\":\"ok\"}\n");
  Browser after = browserOf(out);
  after.csrf = b.csrf;  // the CSRF cookie is not cleared
  EXPECT_EQ(call("GET", "/api/v1/devices", &after, true).status, 401u);
  // A copy of the cookie taken before the logout is refused as well; another login is not ended.
  EXPECT_EQ(call("GET", "/api/v1/devices", &b, true).status, 401u);
  EXPECT_EQ(call("GET", "/api/v1/devices", &elsewhere, true).status, 200u);
  // The bearer token came from the same login as the ended session but does not depend on it.
  EXPECT_EQ(call("GET", "/api/v1/devices", nullptr, false, "Bearer " + token).status, 200u);
  EXPECT_EQ(answer(auth->logout(), request("GET", "/api/v1/logout")).status, 405u);
  // Logging in again with the ended session's cookie starts a session that works.
  auto relogin = request("POST", "/api/v1/login", R"({"username":"admin","password":"admin-password"})");
  // The ended session's cookie goes along with the new login, which must neither fail on it nor
  // revive the old session: b stays refused while the renewed cookies pass.
  relogin.headers.set("Cookie", after.cookies);
  auto again = answer(auth->login(), relogin);
  EXPECT_EQ(call("GET", "/api/v1/devices", &b, true).status, 401u);
  Browser renewed = browserOf(again);
  EXPECT_EQ(call("GET", "/api/v1/devices", &renewed, true).status, 200u);
}

TEST_F(AuthTest, AUserSessionWithoutAnIdIsRefused) {
  // Made with the cookie keys, as a cookie of a build without session IDs would be.
  TokenCodec codec(std::string(32, 'h'), std::string(32, 'b'));
  auto cookie = codec.encode(kSessionCookie, R"({"user":"admin","csrf":"c","isAdmin":true})");
  ASSERT_TRUE(cookie.ok());
  // The cookie decodes and its CSRF value matches the header, so the refusal comes from the
  // session ID it lacks.
  Browser forged{std::string(kSessionCookie) + "=" + cookie.value(), "c"};
  EXPECT_EQ(call("GET", "/api/v1/devices", &forged, true).status, 401u);
}

TEST_F(AuthTest, CountsNewSessionsAndFailedLogins) {
  const auto& m = metrics::catalogue();
  // Other tests in this process move the same counters, so only differences are meaningful. One
  // login succeeds; the wrong password and the unknown user each count as a failure.
  double sessions = m.apiNewSessions.get().value(), failed = m.apiSessionAuthsFailed.get().value();
  login(R"({"username":"admin","password":"admin-password"})");
  login(R"({"username":"admin","password":"nope"})");
  login(R"({"username":"nobody","password":"nope"})");
  EXPECT_EQ(m.apiNewSessions.get().value(), sessions + 1);
  EXPECT_EQ(m.apiSessionAuthsFailed.get().value(), failed + 2);
}

// Repeated failures are answered late, and counted, but with the same 401; the right password still
// gets in at once and clears the name's failures.
TEST_F(AuthTest, RepeatedFailuresAreBrakedWithoutLockingTheUserOut) {
  // Two failures are free, so of the four guesses the third and the fourth are delayed: before +
  // 2. The right password clears the count for admin but not for the address. The wrong token
  // carries no name, yet it is that address's fifth failure and is delayed too: before + 3.
  auto& delayed = metrics::catalogue().apiLoginsDelayed;
  double before = delayed.get().value();
  for (int i = 0; i < 4; ++i) {
    auto res = login(R"({"username":"admin","password":"guess"})");
    EXPECT_EQ(res.status, 401u);
    EXPECT_EQ(res.body, "Denied\n");
  }
  EXPECT_EQ(delayed.get().value(), before + 2);
  EXPECT_EQ(login(R"({"username":"admin","password":"admin-password"})").status, 200u);
  EXPECT_EQ(login(R"({"token":"wrong"})").status, 401u);
  EXPECT_EQ(delayed.get().value(), before + 3) << "the address still counts its failures";
}

TEST_F(AuthTest, CurrentUserReadsWithoutHashAndChangesNameEmailAndPassword) {
  ServeFn user = auth->currentUser();
  // Runs the function without json() around it, so the error texts and a missing result can be
  // seen directly. The user is set by hand, which authenticated() would otherwise do.
  auto run = [&](const std::string& method, const std::string& body, std::optional<std::string> as) {
    auto req = request(method, "/api/v1/user", body);
    req.user = as;
    return testing::runAwaitable(user(req));
  };
  auto got = run("GET", "", "admin");
  ASSERT_TRUE(got.ok());
  // The result is a function that writes itself to a JsonWriter, so it has to be called to get the
  // text.
  std::string text;
  JsonWriter w(text);
  got.value()(w);
  EXPECT_EQ(text.find("hash"), std::string::npos) << text;
  EXPECT_NE(text.find("\"username\":\"admin\""), std::string::npos) << text;

  EXPECT_EQ(run("GET", "", std::nullopt).error().text(), "no user");
  EXPECT_EQ(run("DELETE", "", "admin").error().text(), "no such method");
  // Nine characters are refused; the ten of the next change are enough.
  EXPECT_EQ(run("PUT", R"({"password":"123456789"})", "admin").error().text(), "password too short");
  EXPECT_FALSE(store->Authenticate("admin", "admin-password"));  // unchanged

  auto put = run("PUT", R"({"Name":"New Name","EMAIL":"new@example.com","password":"1234567890"})", "admin");
  ASSERT_TRUE(put.ok());
  EXPECT_FALSE(put.value());  // no result: 204
  EXPECT_FALSE(store->Authenticate("admin", "1234567890"));
  auto changed = store->GetUser("admin").value();
  EXPECT_EQ(changed.Name, "New Name");
  EXPECT_EQ(changed.Email, "new@example.com");
  // The body did not mention the administrator flag, and the change must leave it as it was.
  EXPECT_TRUE(changed.Admin);

  ASSERT_TRUE(run("PUT", R"({"name":"Only Name"})", "admin").ok());  // no password: hash kept, e-mail emptied
  EXPECT_FALSE(store->Authenticate("admin", "1234567890"));
  EXPECT_EQ(store->GetUser("admin").value().Email, "");
  EXPECT_FALSE(run("PUT", R"({"name": 3})", "admin").ok());
}

}  // namespace
}  // namespace pernu::web
