/*
 * Exercises the client against an HttpRecorder on a local port. The tests look at what the
 * recorder kept of a request, at what the call returned, or at both. Answers are queued with
 * script() and handed out in the order of the calls, so a test that scripts several depends on its
 * calls keeping that order. Requests are checked for URL, body, token and trace; answers for
 * status, decoding, size and redirects. The last two tests need no scripted answer: one calls a
 * port without a listener, the other builds folder paths directly.
 */
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "client/client.hpp"
#include "client/json_body.hpp"
#include "support/http_recorder.hpp"

namespace pernu::api {
namespace {

using testing::HttpRecorder;

const std::string kZero = "0001-01-01T00:00:00Z";

// The lambdas drop the client's result, so a case is judged by the request that left and not by
// how its answer was read.
struct RequestCase {
  std::string name;
  std::function<void(const Client&)> call;
  std::string method, target;
  std::optional<std::string> body;  // expected body; none: an empty one
};

// Every call builds its URL, method and body as the server's routes expect them: IDs, tags and
// stages as path segments (only what cannot stand for itself there percent-encoded), folders,
// summaries and templates in their special forms.
TEST(Client, SendsEachCallAsItsRouteWantsIt) {
  HttpRecorder server;
  Client client = NewClient(server.url(), {WithToken("tok")});
  // The ID decides between the two forms of SetTemplate: without one the body has no "id" and goes
  // by POST to /templates, with 7 it goes by PUT to /templates/7. The table captures both
  // templates by reference, so they must outlive it.
  Template created{.key = "options.natEnabled", .op = "set", .template_ = "true"};
  Template stored = created;
  stored.id = 7;
  // Path and query are escaped by different rules. In a path a blank becomes %20 and a percent
  // sign %25, so "A%2FB" travels as A%252FB and decodes to what was typed. A folder ID with a
  // slash moves to the query, where a blank becomes a plus: "x/y z" gives folderID=x%2Fy+z.
  // Summary tags are joined by commas before escaping, so "a" and "b c" give a%2Cb+c.
  const std::vector<RequestCase> cases = {
      {"login", [](const Client& c) { c.Login("u", "p"); }, "POST", "/api/v1/login",
       "{\n  \"Username\": \"u\",\n  \"Password\": \"p\"\n}"},
      {"user", [](const Client& c) { c.GetUser(); }, "GET", "/api/v1/user", {}},
      {"version", [](const Client& c) { c.GetVersion(); }, "GET", "/api/v1/system", {}},
      {"device, as it is", [](const Client& c) { c.GetDevice("MFZWI3D-BONSGYC-YLTMRWG-C43ENR5-QXGZDMM-FZWI3DP-BONSGYY-LTMRWAD"); },
       "GET", "/api/v1/devices/MFZWI3D-BONSGYC-YLTMRWG-C43ENR5-QXGZDMM-FZWI3DP-BONSGYY-LTMRWAD", {}},
      {"device, sub-delimiters kept", [](const Client& c) { c.GetDevice("a:b@c!$&'()*+,;=~"); }, "GET",
       "/api/v1/devices/a:b@c!$&'()*+,;=~", {}},
      {"device, percent escaped", [](const Client& c) { c.GetDevice("A%2FB"); }, "GET", "/api/v1/devices/A%252FB", {}},
      {"device tag with a blank and a hash", [](const Client& c) { c.SetDeviceTag("D 1", "a b#c"); }, "PUT",
       "/api/v1/devices/D%201/tags/a%20b%23c", {}},
      {"device tag with a question mark and a control character",
       [](const Client& c) { c.DeleteDeviceTag("D1", "x?y\x01"); }, "DELETE", "/api/v1/devices/D1/tags/x%3Fy%01", {}},
      {"device config stage escaped", [](const Client& c) { c.GetDeviceConfig("D1", "a/b"); }, "GET",
       "/api/v1/devices/D1/config/a%2Fb", {}},
      {"device set, empty label and address left out",
       [](const Client& c) { c.SetDevice({.deviceID = "D1", .apiKey = "k", .apiPort = 8384}); }, "PUT",
       "/api/v1/devices/D1",
       "{\n  \"deviceID\": \"D1\",\n  \"createdAt\": \"" + kZero + "\",\n  \"updatedAt\": \"" + kZero +
           "\",\n  \"apiKey\": \"k\",\n  \"apiPort\": 8384\n}"},
      {"device config", [](const Client& c) { c.GetDeviceConfig("D1", "pushed"); }, "GET",
       "/api/v1/devices/D1/config/pushed", {}},
      {"device errors", [](const Client& c) { c.ListDeviceErrors(); }, "GET", "/api/v1/devices/errors", {}},
      {"device untag", [](const Client& c) { c.DeleteDeviceTag("D1", "t"); }, "DELETE", "/api/v1/devices/D1/tags/t",
       {}},
      {"folder", [](const Client& c) { c.ListDeviceFolderSummaries("abc"); }, "GET", "/api/v1/folders/abc", {}},
      {"folder, path-escaped", [](const Client& c) { c.ListDeviceFolderSummaries("a b?"); }, "GET",
       "/api/v1/folders/a%20b%3F", {}},
      {"folder with a slash", [](const Client& c) { c.ListDeviceFolderSummaries("x/y"); }, "GET",
       "/api/v1/folders?folderID=x%2Fy", {}},
      {"folder label", [](const Client& c) { c.SetFolderLabel("x/y z", "L"); }, "PUT",
       "/api/v1/folders?folderID=x%2Fy+z", "{\n  \"folder\": \"\",\n  \"label\": \"L\"\n}"},
      {"device summary", [](const Client& c) { c.GetDeviceSummary(); }, "GET", "/api/v1/summary/devices", {}},
      {"device summary by tags", [](const Client& c) { c.GetDeviceSummary({"a", "b c"}); }, "GET",
       "/api/v1/summary/devices?tags=a%2Cb+c", {}},
      {"folder summary", [](const Client& c) { c.GetFolderSummary(""); }, "GET", "/api/v1/summary/folders", {}},
      {"folder summary filtered", [](const Client& c) { c.GetFolderSummary("a&b"); }, "GET",
       "/api/v1/summary/folders?filter=a%26b", {}},
      {"tag delete", [](const Client& c) { c.DeleteTag("t"); }, "DELETE", "/api/v1/tags/t", {}},
      {"tag delete, the hash kept in the tag", [](const Client& c) { c.DeleteTag("test#1"); }, "DELETE",
       "/api/v1/tags/test%231", {}},
      {"tag delete, non-ASCII", [](const Client& c) { c.DeleteTag("\xc3\xa9t\xc3\xa9"); }, "DELETE",
       "/api/v1/tags/%C3%A9t%C3%A9", {}},
      {"template created", [&](const Client& c) { c.SetTemplate(created); }, "POST", "/api/v1/templates",
       "{\n  \"createdAt\": \"" + kZero + "\",\n  \"updatedAt\": \"" + kZero +
           "\",\n  \"label\": \"\",\n  \"priority\": 0,\n  \"key\": \"options.natEnabled\",\n  \"op\": \"set\",\n"
           "  \"template\": \"true\"\n}"},
      {"template replaced", [&](const Client& c) { c.SetTemplate(stored); }, "PUT", "/api/v1/templates/7",
       "{\n  \"id\": 7,\n  \"createdAt\": \"" + kZero + "\",\n  \"updatedAt\": \"" + kZero +
           "\",\n  \"label\": \"\",\n  \"priority\": 0,\n  \"key\": \"options.natEnabled\",\n  \"op\": \"set\",\n"
           "  \"template\": \"true\"\n}"},
      {"template evaluated", [&](const Client& c) { c.EvaluateTemplate(created); }, "POST",
       "/api/v1/templates/evaluate", toJson(created)},
      {"template tag", [](const Client& c) { c.SetTemplateTag(3, "t"); }, "PUT", "/api/v1/templates/3/tags/t", {}},
      {"template untag escaped", [](const Client& c) { c.DeleteTemplateTag(3, "%"); }, "DELETE",
       "/api/v1/templates/3/tags/%25", {}},
  };
  for (const auto& c : cases) {
    // Counting before the call shows that it sends exactly one request: a retry would make the
    // difference 2, a local refusal 0.
    size_t before = server.requests().size();
    c.call(client);
    auto requests = server.requests();
    // This has to end the test: without a new request, back() would give the one of the case
    // before, or have nothing to give in the first case.
    ASSERT_EQ(requests.size(), before + 1) << c.name;
    auto r = requests.back();
    EXPECT_EQ(r.method, c.method) << c.name;
    EXPECT_EQ(r.target, c.target) << c.name;
    EXPECT_EQ(r.body, c.body.value_or("")) << c.name;
    EXPECT_EQ(r.headers.count("content-type"), 0u) << c.name;
    EXPECT_EQ(r.headers.at("authorization"), "Bearer tok") << c.name;
  }
}

// An empty, "." or ".." ID, tag or stage would name another resource (the folder list, the
// device itself): refused before anything is sent.
TEST(Client, NeverSendsAnIDThatNamesAnotherResource) {
  HttpRecorder server;
  Client client = NewClient(server.url());
  // Each entry pairs a segment that must be refused with a call that puts it into a path. Some
  // methods return an Error, others a result that holds one; the lambdas bring both to an Error.
  const std::vector<std::pair<std::string, std::function<Error(const Client&)>>> calls = {
      {"", [](const Client& c) { return c.ListDeviceFolderSummaries("").error(); }},
      {"..", [](const Client& c) { return c.DeleteTag(".."); }},
      {".", [](const Client& c) { return c.DeleteDeviceTag("D1", "."); }},
      {"..", [](const Client& c) { return c.SetTemplateTag(3, ".."); }},
      {"", [](const Client& c) { return c.GetDevice("").error(); }},
      {".", [](const Client& c) { return c.GetDeviceConfig("D1", ".").error(); }},
      {"..", [](const Client& c) { return c.DeleteDevice(".."); }},
  };
  for (const auto& [segment, call] : calls) {
    Error e = call(client);
    EXPECT_EQ(e.text(), "\"" + segment + "\" cannot be sent as an ID, tag or stage");
  }
  // One look after the loop covers the whole table, as a request sent by any of the calls would
  // still be in the record.
  EXPECT_TRUE(server.requests().empty());
  // Within a longer ID the dots are ordinary.
  client.DeleteTag("..a");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/api/v1/tags/..a");
}

TEST(Client, SendsNoAuthorizationWithoutTokenAndNothingTrimsTheBaseURL) {
  HttpRecorder server;
  // The base URL is put before the path as it stands, so the added slash and the one that begins
  // "/api/v1/devices" both arrive.
  NewClient(server.url() + "/").ListDevices();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "//api/v1/devices");
  EXPECT_EQ(requests[0].headers.count("authorization"), 0u);
}

struct StatusCase {
  std::string name;
  std::function<Error(const Client&)> call;
  HttpRecorder::Answer answer;
  std::string error;  // empty: success
};

// A GET succeeds on 200 alone; other methods on 200 or 204; a refusal is its status line.
TEST(Client, JudgesAnswersByTheirStatus) {
  HttpRecorder server;
  Client client = NewClient(server.url());
  auto get = [](const Client& c) { return c.GetUser().error(); };
  auto put = [](const Client& c) { return c.SetDeviceTag("D", "t"); };
  // A refusal carries the status line with the server's own reason and leaves out the body text.
  // Login has a further condition: a 200 with an empty token still fails, as "no token".
  const std::vector<StatusCase> cases = {
      {"GET 200", get, {"200 OK", R"({"username":"u"})"}, ""},
      {"GET 204", get, {"204 No Content", ""}, "204 No Content"},
      {"GET 201", get, {"201 Created", "{}"}, "201 Created"},
      {"GET 404 with a text", get, {"404 Not Found", "no such user"}, "404 Not Found"},
      {"GET with a reason of its own", get, {"500 Broken Here", "x"}, "500 Broken Here"},
      {"PUT 204", put, {"204 No Content", ""}, ""},
      {"PUT 200", put, {"200 OK", "whatever"}, ""},
      {"PUT 400", put, {"400 Bad Request", "bad request"}, "400 Bad Request"},
      {"DELETE 401", [](const Client& c) { return c.DeleteDevice("D"); }, {"401 Unauthorized", "Denied"},
       "401 Unauthorized"},
      {"login without a token", [](const Client& c) { return c.Login("u", "p").error(); },
       {"200 OK", R"({"result":"ok","token":""})"}, "no token"},
      {"login refused", [](const Client& c) { return c.Login("u", "p").error(); },
       {"401 Unauthorized", "Denied"}, "401 Unauthorized"},
  };
  for (const auto& c : cases) {
    server.script({c.answer});
    Error e = c.call(client);
    // An Error is true when it holds a failure, so success is compared as the empty text and an
    // unexpected failure shows its message.
    EXPECT_EQ(e ? e.text() : "", c.error) << c.name;
  }
  server.script({{"200 OK", R"({"Result":"ok","TOKEN":"abc"})"}});
  EXPECT_EQ(client.Login("u", "p").value(), "abc");
  server.script({{"200 OK", "{not json"}});
  EXPECT_FALSE(client.GetUser().ok());
}

TEST(Client, KeepsNullListsApartFromEmptyOnes) {
  HttpRecorder server;
  Client client = NewClient(server.url());
  server.script({{"200 OK", "null"}, {"200 OK", "[]"}, {"200 OK", R"(["a","b"])"}});
  auto absent = client.ListTags();
  auto empty = client.ListTags();
  auto two = client.ListTags();
  // There are two layers: ok() tells whether the call worked, has_value() whether the server sent
  // a list or null. The first must hold before the lists are looked at.
  ASSERT_TRUE(absent.ok() && empty.ok() && two.ok());
  EXPECT_FALSE(absent->has_value());
  EXPECT_EQ(toJson(*absent), "null");
  ASSERT_TRUE(empty->has_value());
  EXPECT_EQ(toJson(*empty), "[]");
  EXPECT_EQ(toJson(*two), "[\n  \"a\",\n  \"b\"\n]");
}

// Answers are read as the server's records are written, keys without regard to case, unknown
// keys ignored; what is printed keeps the client's key order and the times as received.
TEST(Client, DecodesAnswersIntoItsOwnRecords) {
  HttpRecorder server;
  Client client = NewClient(server.url());
  // Nine answers for the nine calls below, in their order. A call added or moved in between gives
  // the later ones the wrong answers.
  server.script({
      {"200 OK", R"([{"DEVICEID":"D1","apiPort":22000,"tags":["x"],"apiKey":"k<&>",
                     "createdAt":"2024-03-01T10:00:00.500+01:00","updatedAt":"2024-03-01T09:00:00Z"}])"},
      {"200 OK", R"([{"deviceID":"D1","error":null},{"deviceID":"D2","error":"boom"},{"deviceID":"D3"}])"},
      {"200 OK", R"({"myID":"D1","cpuPercent":12.5,"uptime":3600,"sys":1000})"},
      {"200 OK", R"({"apiPort":"not a number"})"},
      {"200 OK", R"({"a":{"b":[1,2.5,"x"]},"c":null})"},
      {"200 OK", R"([1])"},
      {"200 OK", R"({"deviceID":"D1"})"},
      {"200 OK", R"([{"deviceID":"D1"}])"},
      {"200 OK", R"({"apiPort":"8384"})"},
  });
  auto devices = client.ListDevices();
  ASSERT_TRUE(devices.ok()) << devices.error().text();
  // DEVICEID is printed in the client's own spelling, the unknown "tags" is dropped, the absent
  // label and address are left out, and <&> becomes Unicode escapes. The fraction .500 loses its
  // trailing zeros, while the offset +01:00 stays.
  EXPECT_EQ(toJson(*devices), R"([
  {
    "deviceID": "D1",
    "createdAt": "2024-03-01T10:00:00.5+01:00",
    "updatedAt": "2024-03-01T09:00:00Z",
    "apiKey": "k\u003c\u0026\u003e",
    "apiPort": 22000
  }
])");
  auto errors = client.ListDeviceErrors();
  ASSERT_TRUE(errors.ok());
  ASSERT_EQ((*errors)->size(), 3u);
  EXPECT_FALSE((**errors)[0].error.has_value());
  EXPECT_EQ((**errors)[1].error.value_or(""), "boom");
  EXPECT_FALSE((**errors)[2].error.has_value());
  // A null and a missing key are both read as no value, and no value is printed as null, not left
  // out.
  EXPECT_NE(toJson((**errors)[0]).find("\"error\": null"), std::string::npos);
  auto status = client.GetDeviceStatus("D1");
  ASSERT_TRUE(status.ok()) << status.error().text();
  EXPECT_EQ(status->cpuPercent, 12.5);
  EXPECT_EQ(status->uptime, 3600);
  EXPECT_NE(toJson(*status).find("\"cpuPercent\": 12.5,"), std::string::npos);
  auto device = client.GetDevice("D1");
  ASSERT_FALSE(device.ok());
  EXPECT_NE(device.error().text().find("apiPort"), std::string::npos) << device.error().text();
  auto evaluated = client.EvaluateTemplate({});
  ASSERT_TRUE(evaluated.ok());
  EXPECT_EQ((*evaluated)["a"]["b"][1], 2.5);
  EXPECT_FALSE(client.EvaluateTemplate({}).ok());  // an array is no object
  // A value of another kind is an error, never a zero-filled record.
  auto listAsObject = client.ListDevices();
  ASSERT_FALSE(listAsObject.ok());
  // The message names the kind that arrived, the place, and the kind that was wanted. The
  // outermost value is called "answer"; a value inside a record is named by type and field, as in
  // Device.apiPort below.
  EXPECT_EQ(listAsObject.error().text(), "json: cannot unmarshal object into field answer of type []Device");
  auto objectAsList = client.GetDevice("D1");
  ASSERT_FALSE(objectAsList.ok());
  EXPECT_EQ(objectAsList.error().text(), "json: cannot unmarshal array into field answer of type Device");
  auto numberAsString = client.GetDevice("D1");
  ASSERT_FALSE(numberAsString.ok());
  // Digits in quotes are not converted: 8384 would fit an int64, yet it came as a string.
  EXPECT_EQ(numberAsString.error().text(), "json: cannot unmarshal string into field Device.apiPort of type int64");
}

// An answer that claims a body no client could hold is an error, not an abort.
TEST(Client, RefusesAnAnswerTooLargeToHold) {
  HttpRecorder server;
  // The body itself is two bytes; only the announced length is huge, so the refusal has to come
  // from the claim.
  HttpRecorder::Answer huge{.body = "[]", .contentLength = "999999999999999"};
  server.script({huge, {"200 OK", "[]"}});
  Client client = NewClient(server.url());
  auto refused = client.ListDevices();
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find("body limit exceeded"), std::string::npos) << refused.error().text();
  EXPECT_TRUE(client.ListDevices().ok());
}

// Makes traces comparable by taking the time off. "2024/03/01 10:00:00 > {" becomes "> {"; a line
// without a time belongs to the message before it and gets a "+", so "}" becomes "+}". A first
// line without a time stays unchanged.
std::vector<std::string> traceLines(const std::string& text) {
  std::vector<std::string> lines;
  std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // Without a final newline end is npos, which makes the length larger than what is left; substr
    // then stops at the end of the text.
    std::string line = text.substr(pos, end - pos);
    // The pattern matches 20 characters: ten for the date, a blank, eight for the time, a blank.
    if (std::regex_search(line, prefix)) line = line.substr(20);
    else if (!lines.empty()) line = "+" + line;  // a continuation of a multi-line trace
    lines.push_back(line);
    // npos + 1 would wrap to 0 and start the text over again, so the end is set explicitly.
    pos = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// With tracing on, each request and answer is logged on standard error; login never is, and an
// answer's body only when it was read.
TEST(Client, TracesRequestsAndAnswersButNeverTheLogin) {
  HttpRecorder server;
  Client client = NewClient(server.url(), {WithToken("tok"), WithVerbose(true)});
  // The token in this answer and the password below both contain "secret", so one search of the
  // trace covers both directions of the login.
  server.script({{"200 OK", R"({"Token":"secret-token"})"},
                 {"200 OK", "[]"},
                 {"204 No Content", ""},
                 {"400 Bad Request", "tag length 300 exceeds maximum 255"}});
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(client.Login("admin", "secret-password").ok());
  client.ListTags();
  client.SetFolderLabel("f", "L");
  client.SetDeviceTag("D", "t");
  std::string trace = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(trace.find("secret"), std::string::npos) << trace;
  // The list starts with the second call, as the login leaves no line. The 204 has no body line,
  // while the body of the 400 is traced. A request without a body, such as the last PUT, shows its
  // URL line alone; a JSON body keeps its line breaks and takes four lines.
  std::vector<std::string> want = {
      "> GET " + server.url() + "/api/v1/tags",
      "< 200 OK",
      "< []",
      "> PUT " + server.url() + "/api/v1/folders/f",
      "> {",
      "+  \"folder\": \"\",",
      "+  \"label\": \"L\"",
      "+}",
      "< 204 No Content",
      "> PUT " + server.url() + "/api/v1/devices/D/tags/t",
      "< 400 Bad Request",
      "< tag length 300 exceeds maximum 255",
  };
  EXPECT_EQ(traceLines(trace), want) << trace;
}

// Connections are kept for the next request; one the server closed meanwhile is replaced. A GET
// follows redirects with its token; other methods do not.
TEST(Client, ReusesConnectionsAndFollowsRedirectsOnlyForGet) {
  HttpRecorder server;
  Client client = NewClient(server.url(), {WithToken("tok")});
  // The last field of the second answer makes the recorder hang up after sending it. The first two
  // calls share one connection; the third finds it closed and opens another without the caller
  // noticing.
  server.script({{"200 OK", "[]"}, {"200 OK", "[]", {}, false, true}, {"200 OK", "[]"}});
  EXPECT_TRUE(client.ListTags().ok());
  EXPECT_TRUE(client.ListTags().ok());
  EXPECT_EQ(server.connections(), 1);
  EXPECT_TRUE(client.ListTags().ok()) << "the server hung up after the second answer";
  EXPECT_EQ(server.connections(), 2);

  server.script({{"301 Moved Permanently", "", {"Location: /api/v1/devices"}}, {"200 OK", "[]"}});
  // A GET that stopped at the 301 would fail, so success means that the redirect was followed and
  // the second answer read.
  EXPECT_TRUE(client.ListDevices().ok());
  auto requests = server.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[requests.size() - 1].target, "/api/v1/devices");
  EXPECT_EQ(requests[requests.size() - 1].headers["authorization"], "Bearer tok");

  size_t before = server.requests().size();
  server.script({{"301 Moved Permanently", "", {"Location: /api/v1/devices/D"}}});
  Error e = client.SetDevice({.deviceID = "D"});
  EXPECT_EQ(e ? e.text() : "", "301 Moved Permanently");
  // One request more and not two: the PUT was not repeated at the new location.
  EXPECT_EQ(server.requests().size(), before + 1);
}

TEST(Client, ReturnsTransportErrorsAsTheyAre) {
  int port;
  {
    HttpRecorder gone;  // a port that was just free
    // The port is what follows the last colon of the URL. The recorder is destroyed at the brace
    // below, which leaves the port without a listener.
    port = std::stoi(gone.url().substr(gone.url().rfind(':') + 1));
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  auto refused = NewClient(url).ListDevices();
  ASSERT_FALSE(refused.ok());
  // rfind with position 0 can match at the start alone, so this tests for a prefix. Method and
  // quoted URL come before the cause; what follows the address is not compared.
  EXPECT_EQ(refused.error().text().rfind("GET \"" + url + "/api/v1/devices\": dial tcp 127.0.0.1:", 0), 0u)
      << refused.error().text();
  auto scheme = NewClient("ftp://127.0.0.1").ListDevices();
  ASSERT_FALSE(scheme.ok());
  EXPECT_NE(scheme.error().text().find("unsupported protocol scheme"), std::string::npos);
}

TEST(Client, FolderPathHasTwoForms) {
  EXPECT_EQ(folderPath("abc"), "/api/v1/folders/abc");
  EXPECT_EQ(folderPath("a+b@c"), "/api/v1/folders/a+b@c");
  EXPECT_EQ(folderPath("x/y"), "/api/v1/folders?folderID=x%2Fy");
  // In a query a plus would be read as a blank, so it becomes %2B there, while the path form above
  // keeps it.
  EXPECT_EQ(folderPath("x/a+b"), "/api/v1/folders?folderID=x%2Fa%2Bb");
}

}  // namespace
}  // namespace pernu::api
