// Who may do what on every route: each route × method × kind of credentials, through the whole
// middleware chain and both routers of the API (without a socket).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/served_store.hpp"
#include "web/api.hpp"
#include "web/web_support.hpp"

namespace pernu::web {
namespace {

// What the matrix tells apart in an answer: 401 is denied, 405 is noMethod, and any other status
// is reached. A 404 or 400 therefore counts as reached, since the request got past both the access
// check and the method check.
enum class Outcome { denied, noMethod, reached };

// The failure messages print these as numbers in this order, from 0 for none to 5 for adminToken.
enum class Credentials { none, sessionWithoutCsrf, readerSession, readerToken, adminSession, adminToken };
// Kept by hand beside the enum: an enumerator missing here is silently left out of the matrix.
constexpr Credentials kAllCredentials[] = {Credentials::none,          Credentials::sessionWithoutCsrf,
                                           Credentials::readerSession, Credentials::readerToken,
                                           Credentials::adminSession,  Credentials::adminToken};

// sessionWithoutCsrf is not counted here although it carries the administrator's cookies, because
// those alone must not give any rights.
bool isAdmin(Credentials c) { return c == Credentials::adminSession || c == Credentials::adminToken; }
bool passes(Credentials c) { return c != Credentials::none && c != Credentials::sessionWithoutCsrf; }

// GoogleTest builds a new fixture for each test, so the two tests don't see each other's changes.
// Within one test, all requests share one store and the same two logins.
class AccessMatrix : public ::testing::Test {
 protected:
  // The order matters: the reader must be stored before it can log in, and the logins go through
  // the server's own handler, so the server has to exist first. The administrator is not stored
  // here; it comes from the adminPassword option of the store.
  void SetUp() override {
    User reader;
    reader.Username = "reader";
    // Only the hash is stored, so the text hashed here must match the password given to logIn
    // below.
    reader.Hash = mustBcryptStr("reader-password");
    served.store->SetUser(reader);
    Device d;
    d.DeviceID = "D1";
    served.store->SetDevice(d);
    io = std::make_unique<asio::io_context>();
    server = testing::apiOver(*io, served.store);
    reader_ = testing::logIn(server->handler(), "reader", "reader-password");
    admin_ = testing::logIn(server->handler(), "admin", "admin-password");
  }

  // Sends one request through the handler with the given credentials. PUT and POST carry an empty
  // JSON object as body, the other methods an empty body.
  Response call(const std::string& method, const std::string& target, Credentials c) {
    auto req = testing::request(method, target, method == "PUT" || method == "POST" ? "{}" : "");
    // For none and sessionWithoutCsrf this picks the reader's login too, but neither of their
    // branches uses it.
    const testing::Login& l =
        (c == Credentials::adminSession || c == Credentials::adminToken) ? admin_ : reader_;
    switch (c) {
      case Credentials::none:
        break;
      case Credentials::sessionWithoutCsrf:
        // The cookies are set by hand instead of through withSession. They are the
        // administrator's, so a refusal can't be put down to missing rights, only to what
        // accompanies the cookies in a full session.
        req.headers.set("Cookie", admin_.cookies);
        break;
      case Credentials::readerSession:
      case Credentials::adminSession:
        req = testing::withSession(std::move(req), l);
        break;
      case Credentials::readerToken:
      case Credentials::adminToken:
        req = testing::withToken(std::move(req), l);
        break;
    }
    return testing::answer(server->handler(), req);
  }

  // Declared first and so destroyed last: the server and the io_context are released before the
  // store's loop is stopped and joined.
  testing::ServedStore served{ramDB::Options{.adminPassword = "admin-password"}};
  std::unique_ptr<asio::io_context> io;
  std::shared_ptr<api> server;
  testing::Login reader_, admin_;
};

// Works out the expected outcome of each combination from one rule and compares it with the
// answer. Each route gets 36 requests, 6 methods by 6 credentials.
TEST_F(AccessMatrix, TheAuthenticatedGroup) {
  struct Route {
    // Includes the query where that changes what is served: "/api/v1/folders" takes only GET, but
    // with a folderID it takes PUT as well.
    std::string target;
    std::vector<std::string> served;  // methods the handler serves; empty: any
  } routes[] = {
      {"/api/v1/devices", {"GET"}},
      {"/api/v1/devices/errors", {"GET"}},
      {"/api/v1/devices/states", {"GET"}},
      {"/api/v1/devices/D1", {"GET", "PUT", "DELETE"}},
      {"/api/v1/devices/D1/config/polled", {"GET"}},
      {"/api/v1/devices/D1/status", {"GET"}},
      {"/api/v1/devices/D1/tags", {"GET"}},
      {"/api/v1/devices/D1/tags/red", {"PUT", "DELETE"}},
      {"/api/v1/devices/D1/version", {"GET"}},
      {"/api/v1/folders/f1", {"GET", "PUT"}},
      {"/api/v1/folders?folderID=a%2Fb", {"GET", "PUT"}},
      {"/api/v1/folders", {"GET"}},
      {"/api/v1/summary/devices", {}},
      {"/api/v1/summary/folders", {}},
      {"/api/v1/tags", {"GET"}},
      {"/api/v1/tags/red", {"DELETE"}},
      {"/api/v1/templates", {"GET", "POST"}},
      {"/api/v1/templates/evaluate", {"GET", "POST"}},
      {"/api/v1/templates/impact", {"POST"}},
      {"/api/v1/templates/1", {"GET", "PUT", "DELETE"}},
      {"/api/v1/templates/1/evaluate", {"GET", "POST"}},
      {"/api/v1/templates/1/tags", {"GET"}},
      {"/api/v1/templates/1/tags/red", {"PUT", "DELETE"}},
      {"/api/v1/user", {"GET", "PUT"}},
  };
  for (const auto& route : routes) {
    // All methods run against the same store, so an administrator's DELETE may remove what later
    // requests name, such as D1. That does no harm here, because a 404 still counts as reached.
    for (std::string method : {"GET", "PUT", "POST", "DELETE", "HEAD", "OPTIONS"}) {
      for (Credentials c : kAllCredentials) {
        // Readers may only GET. HEAD and OPTIONS count as changes in this rule: HEAD on
        // "/api/v1/devices" is denied with readerToken, while with adminToken it passes and ends
        // as noMethod.
        bool allowed = passes(c) && (method == "GET" || isAdmin(c));
        bool servedMethod = route.served.empty() ||
                            std::find(route.served.begin(), route.served.end(), method) != route.served.end();
        // Denial is decided before the method: PUT on "/api/v1/tags" must give 401 to a reader and
        // 405 only to an administrator.
        Outcome want = !allowed ? Outcome::denied : servedMethod ? Outcome::reached : Outcome::noMethod;
        auto res = call(method, route.target, c);
        Outcome got = res.status == 401   ? Outcome::denied
                      : res.status == 405 ? Outcome::noMethod
                                          : Outcome::reached;
        EXPECT_EQ(got, want) << method << " " << route.target << " credentials " << int(c) << ": "
                             << res.status << " " << res.body;
        if (got == Outcome::denied) {
          EXPECT_EQ(res.body, "Denied\n");
        }
        // Only what passed authentication is marked not to be cached.
        EXPECT_EQ(res.headers.get("Cache-Control").has_value(), got != Outcome::denied)
            << method << route.target;
        // Expected on every answer, refusals included, unlike Cache-Control above.
        EXPECT_EQ(res.headers.value("X-Frame-Options"), "sameorigin");
      }
    }
  }
}

// Covers the routes that don't follow the matrix rule, with exact statuses. A reader's GET on an
// administrators' route under "/api/v1" gives 403, but a reader's POST there gives 401, as the
// general rule for changes stops it first. Under "/debug/pprof/" a reader gets 401 even for GET.
TEST_F(AccessMatrix, LogoutOpenRoutesDiagnosticsAndFiles) {
  struct Case {
    std::string method, target;
    Credentials credentials;
    unsigned status;
  } cases[] = {
      {"POST", "/api/v1/logout", Credentials::readerToken, 200},
      {"GET", "/api/v1/logout", Credentials::readerSession, 405},
      {"POST", "/api/v1/logout", Credentials::none, 401},
      {"POST", "/api/v1/logout", Credentials::sessionWithoutCsrf, 401},
      {"GET", "/api/v1/nothing", Credentials::readerToken, 404},
      {"GET", "/api/v1/nothing", Credentials::none, 401},
      {"DELETE", "/api/v1/system", Credentials::none, 200},
      {"GET", "/api/v1/login", Credentials::adminToken, 405},
      {"GET", "/metrics", Credentials::none, 200},
      {"GET", "/debug/pprof/", Credentials::none, 401},
      {"GET", "/debug/pprof/", Credentials::readerToken, 401},
      {"GET", "/debug/pprof/", Credentials::readerSession, 401},
      {"GET", "/debug/pprof/", Credentials::adminSession, 200},
      {"GET", "/debug/pprof/", Credentials::adminToken, 200},
      {"GET", "/missing.js", Credentials::none, 404},  // no assets here: the fallback folder is absent
      // The audit trail is for administrators: other users are told so.
      {"GET", "/api/v1/audit", Credentials::none, 401},
      {"GET", "/api/v1/audit", Credentials::readerToken, 403},
      {"GET", "/api/v1/audit", Credentials::readerSession, 403},
      {"GET", "/api/v1/audit", Credentials::adminToken, 200},
      {"GET", "/api/v1/audit", Credentials::adminSession, 200},
      {"PUT", "/api/v1/audit", Credentials::adminToken, 405},
      // So are the notification rules: their channels may carry secrets (a webhook's URL).
      {"GET", "/api/v1/notifications", Credentials::none, 401},
      {"GET", "/api/v1/notifications", Credentials::readerToken, 403},
      {"POST", "/api/v1/notifications", Credentials::readerSession, 401},  // as every change by a reader
      {"GET", "/api/v1/notifications", Credentials::adminSession, 200},
      {"DELETE", "/api/v1/notifications", Credentials::adminToken, 405},
      {"GET", "/api/v1/notifications/1", Credentials::readerToken, 403},
      {"GET", "/api/v1/notifications/1", Credentials::adminToken, 404},
      {"POST", "/api/v1/notifications/1/test", Credentials::readerToken, 401},
      {"GET", "/api/v1/notifications/1/test", Credentials::adminToken, 405},
      // A template's versions come from the audit trail.
      {"GET", "/api/v1/templates/1/versions", Credentials::readerToken, 403},
      {"GET", "/api/v1/templates/1/versions", Credentials::adminToken, 404},
      {"POST", "/api/v1/templates/1/versions/1/restore", Credentials::readerSession, 401},
      {"POST", "/api/v1/templates/1/versions/1/restore", Credentials::adminSession, 404},
      {"GET", "/api/v1/templates/1/versions/1/restore", Credentials::adminToken, 405},
      {"POST", "/api/v1/templates/1/rollout", Credentials::readerSession, 401},
      {"POST", "/api/v1/templates/1/rollout", Credentials::adminToken, 400},  // no body: checked first
      {"GET", "/api/v1/templates/1/rollout", Credentials::adminToken, 405},
      {"GET", "/api/v1/rollouts", Credentials::readerToken, 200},
      {"GET", "/api/v1/rollouts/1", Credentials::readerSession, 404},
      {"POST", "/api/v1/rollouts/1/pause", Credentials::readerToken, 401},
      {"POST", "/api/v1/rollouts/1/pause", Credentials::adminToken, 404},
      {"GET", "/api/v1/rollouts/1/pause", Credentials::adminToken, 405},
      {"POST", "/api/v1/rollouts/1/explode", Credentials::adminToken, 404},
  };
  // The cases run in order with the logins made in SetUp. The first one logs out with the reader's
  // token, and later ones still expect 200, 403 or 404 with that token and with the reader's
  // session, so logging out that way must leave both usable.
  for (const auto& c : cases) {
    auto res = call(c.method, c.target, c.credentials);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target << " credentials " << int(c.credentials);
  }
}

}  // namespace
}  // namespace pernu::web
