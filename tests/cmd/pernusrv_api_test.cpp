// The API server as clients meet it over the network: curl and openssl against a running server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <thread>

#include "support/curl.hpp"
#include "support/running_server.hpp"
#include "support/process.hpp"

namespace pernu {
namespace {

using testing::BackgroundProcess;
using testing::curl;
using ::testing::HasSubstr;
using testing::runProcess;
using testing::TempDir;

using testing::RunningServer;
// Starts real server processes and talks to them with curl and openssl, judging them by status
// codes, headers, bodies and log output. Most of the work goes through RunningServer, which is
// tied to a temporary directory; the enrollment test and the taken-port check launch the binary
// themselves through kServer, with arguments of their own. Requests build on earlier ones in the
// same test: a login yields the cookie jar, the bearer token and the CSRF header that later
// requests send. Where shutdown is checked, the server gets SIGTERM and must exit with status 0.
const std::string& kServer = testing::kServerBinary;

TEST(PernusrvApi, ConsoleApiSessionsTokensAndDiagnosticsOverTls) {
  TempDir dir;
  RunningServer server(dir);
  EXPECT_THAT(server.process().output(), ::testing::Not(HasSubstr("Falling back to local assets")));

  auto page = curl(dir, {server.url("/")});
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("<script src=\"dist/main.js\"></script>"));  // from the archive inside the executable
  EXPECT_THAT(page.headers, HasSubstr("ETag: \"1.0.2\""));
  EXPECT_THAT(page.headers, HasSubstr("Content-Type: text/html; charset=utf-8"));
  // Sending the ETag back gets 304 in place of the page. The tag is the same string as the version
  // in the system answer below, so a new version touches both expectations.
  EXPECT_EQ(curl(dir, {"-H", "If-None-Match: \"1.0.2\"", server.url("/")}).status, 304);

  auto system = curl(dir, {server.url("/api/v1/system")});
  EXPECT_EQ(system.status, 200);
  // Compared whole, so the indent, the key order and the final newline are part of what is
  // checked.
  EXPECT_EQ(system.body,
            "{\n    \"buildTime\": \"2019-12-23T08:49:53Z\",\n    \"externalAuth\": false,\n"
            "    \"version\": \"1.0.2\"\n}\n");

  std::string jar = dir / "jar";
  auto login = curl(dir, {"-c", jar, "-d", R"({"username":"admin","password":"admin-password"})",
                          server.url("/api/v1/login")});
  ASSERT_EQ(login.status, 200);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(login.body, m, std::regex("\"token\":\"([^\"]+)\"")));
  // The token is copied out here because the next search overwrites m.
  std::string bearer = "Authorization: Bearer " + std::string(m[1]);
  ASSERT_TRUE(std::regex_search(login.headers, m, std::regex("pernu-csrf-token=([0-9a-f]{64})")));
  std::string csrf = "X-CSRF-Token: " + std::string(m[1]);
  // 2592000 seconds is 30 days of 86400 seconds. The pattern also fixes the order of the
  // attributes.
  EXPECT_THAT(login.headers, ::testing::ContainsRegex("pernu-session=[^;]+; Path=/; Expires=[^;]+; "
                                                      "Max-Age=2592000; HttpOnly; SameSite=Lax; Secure"));

  // The rows show which check answers first. The session cookie gets 200 with the CSRF header and
  // 401 without it, while the bearer token needs no such header. An unknown API path gives 404
  // with the token but 401 without, so there the login check precedes the lookup of the path. The
  // metrics row counts one new session because this test has logged in once; another login before
  // it would change the number.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string bodyPart;
  } cases[] = {
      {{"-b", jar, "-H", csrf, server.url("/api/v1/user")}, 200, "\"username\": \"admin\""},
      {{"-b", jar, server.url("/api/v1/user")}, 401, "Denied"},
      {{"-H", bearer, server.url("/api/v1/user")}, 200, "\"admin\": true"},
      {{"-H", bearer, server.url("/api/v1/nothing-here")}, 404, "404 page not found"},
      {{"-H", bearer, server.url("/api/v1/user/")}, 301, ""},
      {{server.url("/api/v1/nothing-here")}, 401, "Denied"},
      {{"-H", bearer, "-X", "DELETE", server.url("/api/v1/user")}, 405, "no such method"},
      {{"-H", bearer, server.url("/debug/pprof/")}, 200, "api\trunning"},
      {{"-b", jar, server.url("/debug/pprof/")}, 401, "Denied"},
      {{server.url("/metrics")}, 200, "pernu_api_new_sessions_total 1"},
      {{server.url("/api/v1/login")}, 405, "Method Not Allowed"},
      {{server.url("/missing.js")}, 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    auto got = curl(dir, c.args);
    EXPECT_EQ(got.status, c.status) << c.args.back() << "\n" << got.headers << got.body;
    EXPECT_THAT(got.body, HasSubstr(c.bodyPart)) << c.args.back();
    // Required on refusals and on the redirect as well as on successes.
    EXPECT_THAT(got.headers, HasSubstr("X-Frame-Options: sameorigin"));
  }
  auto metrics = curl(dir, {server.url("/metrics")});
  // promtool reads the metrics from standard input, here the last argument, and exits with a
  // nonzero status when it finds problems in them.
  auto check = runProcess({"promtool", "check", "metrics"}, {}, metrics.body);
  EXPECT_EQ(check.status, 0) << check.out << check.err;

  // -b sends the jar and -c writes it back, so cookie changes in the logout answer land in the
  // same file.
  auto logout = curl(dir, {"-b", jar, "-c", jar, "-H", csrf, "-X", "POST", server.url("/api/v1/logout")});
  EXPECT_EQ(logout.status, 200);
  EXPECT_EQ(logout.body, "{\"result\":\"ok\"}\n");
  EXPECT_EQ(curl(dir, {"-b", jar, "-H", csrf, server.url("/api/v1/user")}).status, 401);
  // The bearer token came from the same login, yet logout leaves it valid.
  EXPECT_EQ(curl(dir, {"-H", bearer, server.url("/api/v1/user")}).status, 200);

  // A body beyond the limit is refused before it is read whole.
  testing::writeText(dir / "big", std::string((16 << 20) + 1, 'x'));
  // 16 << 20 is 16777216, so the file holds 16777217 bytes. The slash binds tighter than the plus:
  // the path is joined first and then gets curl's @ prefix.
  EXPECT_EQ(curl(dir, {"--data-binary", "@" + dir / "big", server.url("/api/v1/login")}).status, 413);

  server.process().signal(SIGTERM);
  EXPECT_EQ(server.process().wait(), 0) << server.process().output();
}

TEST(PernusrvApi, StoppingLetsTheRequestsInProgressFinish) {
  TempDir dir;
  RunningServer server(dir, {}, {"DEBUG_API_LATENCY=1500"});
  // Runs in the background so that the test can signal the server meanwhile. The body goes to a
  // file, which leaves the status code alone on the output.
  BackgroundProcess client(
      {"curl", "-sk", "-o", dir / "body", "-w", "%{http_code}", server.url("/api/v1/system")},
      dir / "client.out");
  // Gives curl time to connect while the latency setting holds back the answer. With no pause the
  // signal could arrive before the connection; with too long a pause no request would be in
  // progress.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  server.process().signal(SIGTERM);
  EXPECT_EQ(client.wait(), 0);
  EXPECT_EQ(client.output(), "200");
  EXPECT_THAT(testing::readText(dir / "body"), HasSubstr("\"version\": \"1.0.2\""));
  EXPECT_EQ(server.process().wait(), 0) << server.process().output();
}

TEST(PernusrvApi, HeadAnswersLikeGetWithoutABodyAndNeedsAnAdministrator) {
  TempDir dir;
  RunningServer server(dir);
  auto login =
      curl(dir, {"-d", R"({"username":"admin","password":"admin-password"})", server.url("/api/v1/login")});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(login.body, m, std::regex("\"token\":\"([^\"]+)\"")));
  std::string bearer = "Authorization: Bearer " + std::string(m[1]);
  auto system = curl(dir, {"-I", server.url("/api/v1/system")});
  EXPECT_EQ(system.status, 200);
  // The length of the body GET would send: its lines of 2, 41, 27, 23 and 2 bytes, newlines
  // included, make 95.
  EXPECT_THAT(system.headers, HasSubstr("Content-Length: 95"));
  // With the token HEAD gets as far as 405 and without it 401, so the login check comes before the
  // method is judged.
  EXPECT_EQ(curl(dir, {"-I", "-H", bearer, server.url("/api/v1/user")}).status, 405);
  EXPECT_EQ(curl(dir, {"-I", server.url("/api/v1/user")}).status, 401);
}

TEST(PernusrvApi, TlsVersionsFollowTheMinimumSetting) {
  struct Case {
    std::string minimum, clientFlag;
    bool accepted;
  } cases[] = {
      {"1.2", "-tls1_1", false}, {"1.2", "-tls1_2", true}, {"1.3", "-tls1_1", false},
      {"1.3", "-tls1_2", true},  {"1.1", "-tls1_1", true},
  };
  for (const auto& c : cases) {
    // The minimum is a start argument, so each case needs a server of its own. Being declared
    // second, the server is destroyed before its directory.
    TempDir dir;
    RunningServer server(dir, {"--listen-min-tls-version", c.minimum});
    // Security level 0 keeps the client from ruling out TLS 1.1 by itself, which would say nothing
    // about the server.
    auto r = runProcess({"openssl", "s_client", c.clientFlag, "-cipher", "DEFAULT@SECLEVEL=0", "-connect",
                         "127.0.0.1:" + server.port()},
                        {}, "");
    // s_client prints this text when no cipher was agreed, so a connection counts as accepted if
    // the text is absent and the exit status is 0.
    bool accepted = r.out.find("Cipher is (NONE)") == std::string::npos && r.status == 0;
    EXPECT_EQ(accepted, c.accepted) << c.minimum << " " << c.clientFlag << "\n" << r.out << r.err;
  }
}

TEST(PernusrvApi, PlainHttpWhenInsecureAndAClearErrorWhenThePortIsTaken) {
  TempDir dir;
  RunningServer server(dir, {"--listen-insecure"});
  EXPECT_THAT(server.process().output(), HasSubstr("Serving GUI/API over plain HTTP"));
  auto got = curl(dir, {server.url("/api/v1/system", false)});
  EXPECT_EQ(got.status, 200);

  TempDir other;
  // The second server has its own home, so the port still held by the first is what stops it.
  auto taken = runProcess(
      {kServer, "--use-ram-db", "--home", other / "home", "--listen-address", "127.0.0.1:" + server.port()});
  EXPECT_EQ(taken.status, 1);
  EXPECT_THAT(taken.out, HasSubstr("API: listen tcp 127.0.0.1:" + server.port() + ": bind: "));
}

}  // namespace
}  // namespace pernu

namespace pernu {
namespace {

// A Syncthing certificate in a directory of its own, and the device ID Syncthing gives it.
struct SyncthingIdentity {
  // cert and key are paths of PEM files, ready for curl's arguments; id is the text of the device
  // ID.
  std::string cert, key, id;
};
// Lets syncthing create the key pair, then asks it for the matching ID and cuts the output at the
// first newline. A failure is recorded without stopping, since ASSERT cannot be used in a function
// that returns a value.
SyncthingIdentity syncthingIdentity(const std::string& home) {
  auto made =
      runProcess({"syncthing", "generate", "--home=" + home, "--no-default-folder", "--skip-port-probing"});
  EXPECT_EQ(made.status, 0) << made.err;
  auto id = runProcess({"syncthing", "serve", "--home=" + home, "--device-id"});
  return {home + "/cert.pem", home + "/key.pem", id.out.substr(0, id.out.find('\n'))};
}

TEST(PernusrvEnrollment, ADeviceEnrollsWithItsOwnCertificate) {
  TempDir dir;
  SyncthingIdentity device = syncthingIdentity(dir / "device");
  // Eight groups of seven characters joined by seven dashes make 56 + 7 = 63.
  ASSERT_EQ(device.id.size(), 63u);
  // Port 0 lets the system pick free ports; the enrollment port is read back from the log below.
  std::vector<std::string> argv = {kServer,
                                   "--use-ram-db",
                                   "--home",
                                   dir / "home",
                                   "--listen-address",
                                   "127.0.0.1:0",
                                   "--enrollment-address",
                                   "127.0.0.1:0",
                                   "--enrollment-api-key",
                                   "enrolled-key",
                                   "--enrollment-tag",
                                   "red",
                                   "--enrollment-tag",
                                   "blue",
                                   "--disable-v4-disco",
                                   "--disable-v6-disco"};
  BackgroundProcess server(argv, dir / "server.log");
  ASSERT_TRUE(server.waitForOutput("Enrollment server listening on ", std::chrono::seconds(20)))
      << server.output();
  std::smatch m;
  // m keeps iterators into the searched string, so the log stays in a variable while m is in use.
  std::string out = server.output();
  ASSERT_TRUE(
      std::regex_search(out, m, std::regex("Enrollment server listening on (127\\.0\\.0\\.1:[0-9]+)")));
  std::string url = "https://" + std::string(m[1]) + "/anything";

  // Returns the status code curl prints, together with the body. The calls share one body file, so
  // it is read before the next call can replace it.
  auto enroll = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"curl", "-sk", "-o", dir / "body", "-w", "%{http_code}"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    auto r = runProcess(args);
    return std::make_pair(r.out, testing::readText(dir / "body"));
  };
  EXPECT_EQ(enroll({"--cert", device.cert, "--key", device.key}),
            std::make_pair(std::string("200"), std::string()));
  // The log line can show up after the answer, hence a wait and not a single look.
  ASSERT_TRUE(server.waitForOutput("Enrolling " + device.id + " at 127.0.0.1"));
  // From the same address again: nothing changes, nothing is logged.
  EXPECT_EQ(enroll({"--cert", device.cert, "--key", device.key, "-X", "POST"}).first, "200");
  // Without a certificate the handshake fails.
  EXPECT_EQ(enroll({}).first, "000");
  // With a chain of two certificates.
  auto other =
      runProcess({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                  "-subj", "/CN=other", "-keyout", dir / "other.key", "-out", dir / "other.pem"});
  ASSERT_EQ(other.status, 0) << other.err;
  // The device's certificate goes first because the key must match the first one in the chain.
  // Here the handshake succeeds and the refusal is an HTTP 400, unlike the 000 above, which curl
  // prints when it got no HTTP answer.
  testing::writeText(dir / "chain.pem",
                     testing::readText(device.cert) + testing::readText(dir / "other.pem"));
  EXPECT_EQ(enroll({"--cert", dir / "chain.pem", "--key", device.key}),
            std::make_pair(std::string("400"), std::string("Missing certificate\n")));

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0);
  std::string log = server.output();
  size_t enrolled = 0;
  // Searching on from one past the last hit counts each occurrence once. Of the four requests, the
  // first alone may log an enrollment.
  for (size_t at = log.find("Enrolling "); at != std::string::npos; at = log.find("Enrolling ", at + 1))
    ++enrolled;
  EXPECT_EQ(enrolled, 1u);
  EXPECT_EQ(log.find("Updating "), std::string::npos);
  // Read after the server has exited, so it is no longer writing the file.
  auto snapshot = runProcess({"gzip", "-dc", dir / "home/pernu.db"});
  EXPECT_THAT(snapshot.out,
              HasSubstr("\"" + device.id + "\":{\"deviceID\":\"" + device.id +
                        "\",\"apiKey\":\"enrolled-key\",\"apiPort\":8384,\"apiAddress\":\"127.0.0.1\""));
  // Tags are stored as lists of device IDs, and each repeated --enrollment-tag argument yields one
  // such list.
  EXPECT_THAT(snapshot.out, HasSubstr("\"blue\":[\"" + device.id + "\"]"));
  EXPECT_THAT(snapshot.out, HasSubstr("\"red\":[\"" + device.id + "\"]"));
}

}  // namespace
}  // namespace pernu
