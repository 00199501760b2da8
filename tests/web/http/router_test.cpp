/*
 * Checks which handler a request reaches by giving each route one that answers with its own label
 * and the variables it was matched with. Requests go through the router's handler, so matching,
 * decoding, redirects and refusals are tested together. The route table copies the traps of a real
 * API: a literal beside a variable, a query variant beside the plain path, and prefixes with and
 * without a final slash. Path cleaning and the splitting of a peer address are tested directly, as
 * plain functions.
 */
#include "web/http/router.hpp"

#include <gtest/gtest.h>

#include "web/web_support.hpp"

namespace pernu::web {
namespace {

using testing::answer;
using testing::request;

// A handler that answers with the route it was reached by and its variables.
Handler echo(std::string label) {
  // The lambda is a coroutine, and its captures live in the closure, not in the coroutine's frame.
  // The Handler must therefore outlive the awaitable it returns.
  return [label](Request& req, Response& res) -> asio::awaitable<void> {
    std::string text = label;
    for (const auto& [k, v] : req.vars) text += " " + k + "=" + v;
    plainText(res, 200, text);
    co_return;
  };
}

Router apiLikeRouter() {
  Router r;
  r.route("/api/v1/devices", "device list", echo("list"));
  // Has to stand before the {deviceID} route, which would otherwise take "errors" for a device ID.
  r.route("/api/v1/devices/errors", "device errors", echo("errors"));
  r.route("/api/v1/devices/{deviceID}", "device", echo("device"));
  r.route("/api/v1/devices/{deviceID}/tags/{tag}", "device tag", echo("tag"));
  r.route("/api/v1/folders/{folderID}", "folder", echo("folder"));
  // Has to stand before the plain route of the same path, which matches whatever the query and
  // would answer with the list.
  r.routeWithQuery("/api/v1/folders", "folderID", "folder", echo("folder"));
  r.route("/api/v1/folders", "folder list", echo("folders"));
  r.prefix("/debug/pprof/", "", echo("pprof"));
  // Without a final slash the prefix still ends at a segment: "/static" and "/static/a/b.js"
  // match, "/staticx" does not.
  r.prefix("/static", "static", echo("static"));
  return r;
}

TEST(Router, RoutesInOrderWithVariablesAndQueries) {
  Router r = apiLikeRouter();
  // The query form carries IDs that a path cannot: folderID=a%2Fb arrives as "a/b". An empty
  // folderID still counts as present and picks the folder route.
  struct Case {
    std::string target, body;
  } cases[] = {
      {"/api/v1/devices", "list"},
      {"/api/v1/devices/errors", "errors"},  // the literal route comes first
      {"/api/v1/devices/ABC-123", "device deviceID=ABC-123"},
      {"/api/v1/devices/A%20B", "device deviceID=A B"},  // matched against the decoded path
      {"/api/v1/devices/X/tags/red", "tag deviceID=X tag=red"},
      {"/api/v1/folders/abc", "folder folderID=abc"},
      {"/api/v1/folders?folderID=a%2Fb", "folder folderID=a/b"},
      {"/api/v1/folders?folderID=", "folder folderID="},
      {"/api/v1/folders?other=1", "folders"},
      {"/debug/pprof/", "pprof"},
      {"/debug/pprof/heap", "pprof"},
      {"/static", "static"},
      {"/static/a/b.js", "static"},
  };
  for (const auto& c : cases) {
    auto res = answer(r.handler(), request("GET", c.target));
    EXPECT_EQ(res.status, 200u) << c.target;
    EXPECT_EQ(res.body, c.body + "\n") << c.target;
  }
}

TEST(Router, RedirectsUncleanPathsAndTheOtherSlashAnd404sTheRest) {
  Router r = apiLikeRouter();
  // A redirect keeps the query, as "?a=1" shows.
  struct Case {
    std::string target;
    unsigned status;
    std::string location;
  } cases[] = {
      {"/api/v1/devices/", 301, "/api/v1/devices"},
      {"/api/v1/devices/X/?a=1", 301, "/api/v1/devices/X?a=1"},
      {"//api/v1/devices", 301, "/api/v1/devices"},
      {"/api/v1/./devices", 301, "/api/v1/devices"},
      {"/api/v1/x/../devices?q=1", 301, "/api/v1/devices?q=1"},
      {"/debug/pprof", 404, ""},           // a prefix route is no exact route: no slash redirect
      {"/api/v1/devices/a%2Fb", 404, ""},  // an encoded slash is a slash in the decoded path
      {"/api/v1/nothing", 404, ""},
      {"/staticx", 404, ""},
  };
  for (const auto& c : cases) {
    auto res = answer(r.handler(), request("GET", c.target));
    EXPECT_EQ(res.status, c.status) << c.target;
    // For the 404 cases the expected location is empty, so this also checks that no redirect is
    // offered.
    EXPECT_EQ(res.headers.value("Location"), c.location) << c.target;
    if (c.status == 404) {
      EXPECT_EQ(res.body, "404 page not found\n");
    }
  }
}

// A browser repeats any method after a 301: only reads are redirected, anything else on an unclean
// path (or the other slash) is refused and reaches no handler.
TEST(Router, RedirectsOnlyReads) {
  Router r = apiLikeRouter();
  for (std::string method : {"HEAD", "GET", "PUT", "DELETE", "POST", "PATCH"}) {
    // The first target shows the danger: it cleans to /api/v1/devices/X, so a DELETE meant for a
    // tag would, if repeated there, hit the device itself.
    for (std::string target : {"/api/v1/devices/X/tags/..", "/api/v1/devices/X/tags/.", "/api/v1/devices/X/",
                               "/api/v1/devices//X", "/api/v1/devices/X/tags/red/"}) {
      auto res = answer(r.handler(), request(method, target));
      bool read = method == "GET" || method == "HEAD";
      EXPECT_EQ(res.status, read ? 301u : 400u) << method << " " << target;
      EXPECT_EQ(res.headers.get("Location").has_value(), read) << method << " " << target;
      if (!read) EXPECT_TRUE(res.body.starts_with("Bad Request: the path's clean form is /api/v1/devices/X")) << res.body;
    }
  }
}

TEST(Router, CleanPathKeepsTheTrailingSlash) {
  // The result is rooted even for "" and "a/b", and ".." cannot climb above the root: in
  // "/a/../../b" the second one has nothing left to remove, which gives "/b".
  struct Case {
    std::string in, out;
  } cases[] = {{"", "/"},          {"/", "/"},         {"//", "/"},          {"/a//b", "/a/b"},
               {"/a/b/", "/a/b/"}, {"/a/./b", "/a/b"}, {"/a/../../b", "/b"}, {"/a/..", "/"},
               {"/a/../", "/"},    {"a/b", "/a/b"},    {"/..", "/"},         {"/a/b/..", "/a"}};
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

TEST(Request, ClientHostDropsThePort) {
  // Brackets go along with the port, a zone such as %eth0 stays, and an empty address gives an
  // empty host.
  struct Case {
    const char* remote;
    const char* host;
  } cases[] = {
      {"127.0.0.1:5000", "127.0.0.1"}, {"[::1]:443", "::1"}, {"[fe80::1%eth0]:1", "fe80::1%eth0"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(clientHost(c.remote), c.host) << c.remote;
}

}  // namespace
}  // namespace pernu::web
