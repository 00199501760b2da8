/*
 * Checks the layers wrapped around handlers: version ETags with cache and security headers, an
 * artificial latency taken from the environment, and the JSON wrapper that turns a result or an
 * error into an answer and counts it. Handlers are called directly with made-up requests, without
 * a server. The request counters live in a process-wide registry, so they are compared before and
 * after a call.
 */
#include "web/http/middleware.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/shared_errors.hpp"
#include "metrics/catalogue.hpp"
#include "web/http/json_handler.hpp"
#include "web/web_support.hpp"

namespace pernu::web {
namespace {

using testing::answer;
using testing::request;

Handler okText() {
  return [](Request&, Response& res) -> asio::awaitable<void> {
    plainText(res, 200, "asset");
    co_return;
  };
}

TEST(Middleware, EtagMatchesTheQuotedVersionByteForByte) {
  // secureHeaders is the outer layer, so its headers also land on the 304 that withEtag answers
  // without reaching okText.
  Handler h = secureHeaders(withEtag(okText(), "\"1.0.2\""));
  // The header is compared as a whole string: a weak tag, a list or a missing quote all count as
  // no match and get the full answer. The -gzip form matches as well, since that is the tag a
  // client holds after a compressed answer.
  struct Case {
    std::string ifNoneMatch;
    unsigned status;
  } cases[] = {{"\"1.0.2\"", 304},          {"\"1.0.2-gzip\"", 304}, {"W/\"1.0.2\"", 200},
               {"\"0.9\", \"1.0.2\"", 200}, {"1.0.2", 200},          {"", 200}};
  for (const auto& c : cases) {
    auto req = request("GET", "/index.html");
    if (!c.ifNoneMatch.empty()) req.headers.set("If-None-Match", c.ifNoneMatch);
    auto res = answer(h, req);
    EXPECT_EQ(res.status, c.status) << c.ifNoneMatch;
    // A 304 to the -gzip tag also carries the plain tag.
    EXPECT_EQ(res.headers.value("ETag"), "\"1.0.2\"");
    EXPECT_EQ(res.headers.value("Cache-Control"), "public, max-age=600, must-revalidate");
    EXPECT_EQ(res.headers.value("X-Frame-Options"), "sameorigin");  // also on a 304
    EXPECT_EQ(res.headers.value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res.headers.value("X-XSS-Protection"), "1; mode=block");
    if (c.status == 304) {
      EXPECT_EQ(res.body, "");
    }
  }
}

TEST(Middleware, LatencyComesFromTheEnvironmentWhenPositive) {
  // A null value means the variable is unset. The text must be a number in full: "12x" gives 0,
  // not 12.
  struct Case {
    const char* value;
    int ms;
  } cases[] = {{nullptr, 0}, {"250", 250}, {"0", 0}, {"-5", 0}, {"abc", 0}, {"12x", 0}, {"", 0}};
  for (const auto& c : cases) {
    if (c.value) {
      setenv("DEBUG_API_LATENCY", c.value, 1);
    } else {
      unsetenv("DEBUG_API_LATENCY");
    }
    EXPECT_EQ(apiLatencyFromEnvironment().count(), c.ms) << (c.value ? c.value : "unset");
  }
  // The environment is shared by the process; a value left here would reach tests that run later.
  unsetenv("DEBUG_API_LATENCY");
}

double requestsCounted(const std::string& service, const std::string& method, const std::string& code) {
  return metrics::catalogue().apiRequests.with({service, method, code}).value();
}

TEST(JsonWrapper, AnswersByErrorIdentityAndResultAndCountsOnce) {
  // An empty JsonBody is no content for DELETE but the JSON value null for GET.
  struct Case {
    std::string method;
    Result<JsonBody> result;
    unsigned status;
    std::string body, contentType;
  };
  std::vector<Case> cases;
  cases.push_back({"POST", errors::noSuchMethod(), 405, "no such method\n", "text/plain; charset=utf-8"});
  cases.push_back({"PUT", errors::badRequest(), 400, "bad request\n", "text/plain; charset=utf-8"});
  // Same text, other identity: an ordinary error.
  cases.push_back({"PUT", Error::make("bad request"), 500, "bad request\n", "text/plain; charset=utf-8"});
  cases.push_back({"DELETE", JsonBody(), 204, "", ""});
  cases.push_back({"GET", JsonBody(), 200, "null\n", "application/json; charset=utf-8"});
  cases.push_back({"GET", JsonBody([](JsonWriter& w) {
                     w.beginObject();
                     w.key("a");
                     w.string("<&>");
                     w.key("list");
                     w.beginArray();
                     w.integer(1);
                     w.endArray();
                     w.endObject();
                   }),
                   200, "{\n    \"a\": \"\\u003c\\u0026\\u003e\",\n    \"list\": [\n        1\n    ]\n}\n",
                   "application/json; charset=utf-8"});
  for (auto& c : cases) {
    Result<JsonBody> result = c.result;
    Handler h = json([result](Request&) -> asio::awaitable<Result<JsonBody>> { co_return result; });
    auto req = request(c.method, "/api/v1/x");
    req.routeName = "test route";
    // Read before the call under the expected status, so that a count under another code, or a
    // double one, fails the check for exactly one more.
    double before = requestsCounted("test route", c.method, std::to_string(c.status));
    auto res = answer(h, req);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.headers.value("Content-Type"), c.contentType);
    EXPECT_EQ(requestsCounted("test route", c.method, std::to_string(c.status)), before + 1);
  }
}

// The method comes from the client: a series per invented method would grow the registry and
// every scrape without bound. Those count under one value.
TEST(JsonWrapper, CountsInventedMethodsUnderOneLabel) {
  // The empty body answers these non-GET methods with 204, which is why the series read here has
  // that code.
  Handler h = json([](Request&) -> asio::awaitable<Result<JsonBody>> { co_return JsonBody(); });
  double other = requestsCounted("open route", "other", "204");
  // Methods are case-sensitive, so "get" is as foreign as FROB and must not be counted as GET.
  for (const std::string& method : {std::string("FROB"), std::string(5000, 'X'), std::string("get")}) {
    auto req = request(method, "/api/v1/system");
    req.routeName = "open route";
    answer(h, req);
  }
  EXPECT_EQ(requestsCounted("open route", "other", "204"), other + 3);
  // The whole exposition is searched, so a leak into any other metric's labels would show too.
  std::string exposition = metrics::defaultRegistry().expose();
  EXPECT_EQ(exposition.find("FROB"), std::string::npos);
  EXPECT_EQ(exposition.find("XXXX"), std::string::npos);
  // The counterpart: a real method on the same route keeps its own label.
  double get = requestsCounted("open route", "GET", "200");
  auto req = request("GET", "/api/v1/system");
  req.routeName = "open route";
  answer(h, req);
  EXPECT_EQ(requestsCounted("open route", "GET", "200"), get + 1);
}

}  // namespace
}  // namespace pernu::web
