// Notifications of a running server: a real Syncthing device stopped and started again, a mail
// server and a webhook receiver on loopback, restarts of the server in between.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/http_recorder.hpp"
#include "support/running_server.hpp"
#include "support/smtp_server.hpp"
#include "support/syncthing.hpp"

namespace pernu {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using nlohmann::json;
using testing::HttpRecorder;
using testing::RunningServer;
using testing::TempDir;

// Asks every 200 ms until the condition holds or the time is up. The deadline is looked at between
// calls only, so a slow condition can overrun it.
bool waitFor(const std::function<bool()>& done, std::chrono::seconds timeout = 60s) {
  for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(200ms);
  }
  // One last look, for a condition that came true during the final sleep.
  return done();
}

// The webhook's bodies, oldest first.
std::vector<json> hooks(HttpRecorder& hook) {
  std::vector<json> out;
  // A body that is not JSON makes the parser throw, which fails the test.
  for (const auto& r : hook.requests()) out.push_back(json::parse(r.body));
  return out;
}

// A server that evaluates every second, groups within `groupWait` and mails through `smtp`.
struct NotifyingServer {
  // Builds the options, starts the server and logs in. A null `smtp` leaves mail unconfigured. A
  // failed login shows as an empty `bearer`, which the tests check before they go on.
  NotifyingServer(const TempDir& dir, const testing::SmtpServer* smtp, const std::string& groupWait = "1s") {
    std::vector<std::string> options = {"--check-interval", "1s", "--notification-interval", "1s",
                                        "--notification-group-wait", groupWait};
    if (smtp) {
      options.insert(options.end(), {"--smtp-server", "127.0.0.1:" + std::to_string(smtp->port()), "--smtp-user",
                                     "pernu", "--smtp-password", "s3cret", "--smtp-from", "pernu@example.org"});
    }
    server = std::make_unique<RunningServer>(dir, options);
    bearer = testing::bearerHeader(dir, server->url(""), "admin", "admin-password");
  }
  // Puts the authorization header before the arguments and the URL after them. Without arguments
  // curl sends a GET, with -d alone a POST; other methods need -X.
  testing::Fetched api(const TempDir& dir, std::vector<std::string> args, const std::string& path) const {
    args.insert(args.begin(), {"-H", bearer});
    args.push_back(server->url(path));
    return testing::curl(dir, args);
  }
  std::unique_ptr<RunningServer> server;
  std::string bearer;
};

TEST(PernusrvNotifications, AStoppedDeviceIsToldOnceByMailAndWebhookAndItsReturnAcrossRestarts) {
  TempDir dir;
  // The same user and password that NotifyingServer passes to the server.
  testing::SmtpServer smtp(dir.path(), "pernu:s3cret", false);
  HttpRecorder hook;
  testing::SyncthingInstance a(dir.path(), "key-of-a");
  // Held by pointer so that it can be replaced by a new server on the same directory. The mail
  // server and the webhook receiver live outside it, so their counts run on across the restarts.
  auto running = std::make_unique<NotifyingServer>(dir, &smtp);
  ASSERT_FALSE(running->bearer.empty());
  std::string device = R"({"apiAddress":"127.0.0.1","apiPort":)" + std::to_string(a.apiPort()) + R"(,"apiKey":"key-of-a","label":"nas"})";
  ASSERT_EQ(running->api(dir, {"-X", "PUT", "-d", device}, "/api/v1/devices/" + a.deviceID()).status, 200);
  std::string rule = R"({"label":"devices down","condition":"offline","for":"3s","email":["ops@example.org"],
                         "webhook":")" + hook.url() + R"(/hook","webhookSecret":"s3cret"})";
  ASSERT_EQ(running->api(dir, {"-d", rule}, "/api/v1/notifications").status, 200);
  // The device must have been seen online before it is stopped, so that the rule fires on a real
  // change.
  ASSERT_TRUE(waitFor([&] {
    auto states = json::parse(running->api(dir, {}, "/api/v1/devices/states").body);
    return states.size() == 1 && states[0]["online"] == true;
  })) << running->server->process().output();

  a.stop();
  // Waits for exactly one message on each channel. A second one arriving between two looks would
  // keep this false until the time-out.
  ASSERT_TRUE(waitFor([&] { return hook.requests().size() == 1 && smtp.messages().size() == 1; }))
      << running->server->process().output();
  auto firing = hooks(hook)[0];
  EXPECT_EQ(firing["state"], "firing");
  EXPECT_EQ(firing["rule"]["label"], "devices down");
  ASSERT_EQ(firing["devices"].size(), 1u);
  EXPECT_EQ(firing["devices"][0]["deviceID"], a.deviceID());
  EXPECT_EQ(firing["devices"][0]["label"], "nas");
  // Checks that a signature is sent, not that its digest is right.
  EXPECT_THAT(hook.requests()[0].headers["x-pernu-signature"], HasSubstr("sha256="));
  std::string mail = smtp.messages()[0]["content"];
  EXPECT_THAT(mail, HasSubstr("Subject: [Pernu] FIRING: devices down (1 device)"));
  EXPECT_THAT(mail, HasSubstr("nas (" + a.deviceID() + ")"));
  auto rules = json::parse(running->api(dir, {}, "/api/v1/notifications").body);
  ASSERT_EQ(rules[0]["firing"].size(), 1u);
  EXPECT_EQ(rules[0]["firing"][0]["deviceID"], a.deviceID());

  // Restarted while the device is still down: nothing is told again.
  EXPECT_EQ(running->server->stop(), 0);
  // The old server has to be stopped before this line: the new one is constructed first and the
  // old one destroyed only by the assignment, so two would otherwise run on one directory.
  running = std::make_unique<NotifyingServer>(dir, &smtp);
  // Longer than a fresh alert would need: 3 s offline, 1 s of grouping and a 1 s interval make
  // about 5 s. A server that had forgotten the first message would have repeated it by now.
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(hook.requests().size(), 1u) << running->server->process().output();

  // Back while the server was down: the resolution goes out once it runs again.
  EXPECT_EQ(running->server->stop(), 0);
  a.start();
  // Started after the device, so what there is to resolve has to come from the state kept in the
  // directory.
  running = std::make_unique<NotifyingServer>(dir, &smtp);
  ASSERT_TRUE(waitFor([&] { return hook.requests().size() == 2 && smtp.messages().size() == 2; }))
      << running->server->process().output();
  auto resolved = hooks(hook)[1];
  EXPECT_EQ(resolved["state"], "resolved");
  EXPECT_EQ(resolved["devices"][0]["deviceID"], a.deviceID());
  EXPECT_THAT(smtp.messages()[1]["content"].get<std::string>(), HasSubstr("RESOLVED: devices down (1 device)"));
  // Leaves several one-second intervals in which a repeated resolution would show.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(hook.requests().size(), 2u);
  EXPECT_EQ(running->server->stop(), 0);
}

TEST(PernusrvNotifications, DevicesOfATagGoingDownTogetherAreOneMessageAndAFailingWebhookIsCounted) {
  TempDir dir;
  HttpRecorder hook;
  // The 5 s group wait gives all the devices time to be found offline before the first message
  // leaves.
  NotifyingServer running(dir, nullptr, "5s");
  ASSERT_FALSE(running.bearer.empty());
  // A port with no listener serves twice: as the API port of every device, which makes them
  // offline from the start, and as the webhook that cannot be reached.
  int closed = testing::freePort();
  std::string site = R"({"label":"site A","condition":"offline","tags":["site-a"],"for":"1s","webhook":")" +
                     hook.url() + R"("})";
  ASSERT_EQ(running.api(dir, {"-d", site}, "/api/v1/notifications").status, 200);
  // This rule names no tags and its webhook goes to the closed port, so its failures never reach
  // the recorder.
  std::string nowhere = R"({"label":"all","condition":"offline","webhook":"http://127.0.0.1:)" +
                        std::to_string(closed) + R"(/"})";
  ASSERT_EQ(running.api(dir, {"-d", nowhere}, "/api/v1/notifications").status, 200);
  std::vector<std::string> ids;
  for (int i = 0; i < 21; ++i) {
    char id[80];
    // The zero-padded number runs from SITE000 to SITE020, so creation order is also sorted order,
    // which the list comparison below needs. An id has 63 characters and fits the buffer.
    std::snprintf(id, sizeof id, "SITE%03d-AAAAAAA-BBBBBBB-CCCCCCC-DDDDDDD-EEEEEEE-FFFFFFF-GGGGGGG", i);
    std::string body = R"({"apiAddress":"127.0.0.1","apiPort":)" + std::to_string(closed) + R"(,"apiKey":"k"})";
    ASSERT_EQ(running.api(dir, {"-X", "PUT", "-d", body}, std::string("/api/v1/devices/") + id).status, 200);
    // The first 20 devices get the tag. The last, SITE020, stays without it and must not appear in
    // the site's message.
    if (i < 20) {
      ASSERT_EQ(running.api(dir, {"-X", "PUT"}, std::string("/api/v1/devices/") + id + "/tags/site-a").status, 204);
      ids.push_back(id);
    }
  }
  ASSERT_TRUE(waitFor([&] { return !hook.requests().empty(); })) << running.server->process().output();
  // Time for a second message to arrive, had the group been split.
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(hook.requests().size(), 1u) << "one message for the site";
  auto body = hooks(hook)[0];
  std::vector<std::string> named;
  for (const auto& d : body["devices"]) named.push_back(d["deviceID"]);
  // Compares the whole list in order, so a missing device, a duplicate or the untagged one fails
  // it.
  EXPECT_EQ(named, ids);
  EXPECT_EQ(body["more"], 0);

  // Fetches the metrics anew on each call, so waitFor sees the counter change.
  auto failedMetric = [&] {
    std::string metrics = testing::curl(dir, {running.server->url("/metrics")}).body;
    return metrics.find("pernu_notifications_total{channel=\"webhook\",outcome=\"failed\"} 1") != std::string::npos;
  };
  EXPECT_TRUE(waitFor(failedMetric, 40s)) << running.server->process().output();
  EXPECT_THAT(running.server->process().output(), HasSubstr("by webhook: dial tcp 127.0.0.1:" + std::to_string(closed)));
  EXPECT_EQ(running.server->stop(), 0);
}

// With two servers on one database one sends; when it stops, the other goes on from the kept state:
// the resolution comes once, and nothing fires twice.
TEST(PernusrvNotifications, OneServerOfTwoSendsAndTheOtherTakesOverWhenItStops) {
  // The servers have separate homes and share only the database, so what the second knows of the
  // first one's alert comes from there. The third directory serves the curl calls.
  TempDir dir, homeA, homeB;
  HttpRecorder hook;
  std::string database = testing::sharedPostgres().createDatabase();
  auto options = [](const std::string& name) {
    return std::vector<std::string>{"--fleet-share", "--fleet-server-name", name, "--check-interval", "1s",
                                    "--notification-interval", "1s", "--notification-group-wait", "0s"};
  };
  auto a = std::make_unique<RunningServer>(homeA, options("a"), std::vector<std::string>{},
                                           testing::postgresStore(database));
  std::string bearer = testing::bearerHeader(dir, a->url(""), "admin", "admin-password");
  ASSERT_FALSE(bearer.empty());
  const std::string device = "/api/v1/devices/DOWN001-AAAAAAA-BBBBBBB-CCCCCCC-DDDDDDD-EEEEEEE-FFFFFFF-GGGGGGG";
  std::string body = R"({"apiAddress":"127.0.0.1","apiPort":)" + std::to_string(testing::freePort()) + R"(,"apiKey":"k"})";
  ASSERT_EQ(testing::curl(dir, {"-H", bearer, "-X", "PUT", "-d", body, a->url(device)}).status, 200);
  std::string rule = R"({"label":"down","condition":"offline","webhook":")" + hook.url() + R"("})";
  ASSERT_EQ(testing::curl(dir, {"-H", bearer, "-d", rule, a->url("/api/v1/notifications")}).status, 200);
  // The first server must have sent its message before the second starts. Otherwise either of them
  // could be the sender.
  ASSERT_TRUE(waitFor([&] { return hook.requests().size() == 1; })) << a->process().output();

  RunningServer b(homeB, options("b"), {}, testing::postgresStore(database));
  // Four seconds cover several one-second intervals in which the second server could have sent a
  // duplicate.
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(hook.requests().size(), 1u) << "the second server sends nothing while the first holds the lease";
  EXPECT_EQ(a->stop(), 0);
  // Nothing listens on the device's port, so it cannot come back; deleting it is what resolves the
  // alert. The first server has stopped by now, so the resolution must come from the second, which
  // accepts the token issued by the first.
  ASSERT_EQ(testing::curl(dir, {"-H", bearer, "-X", "DELETE", b.url(device)}).status, 204);
  // At least two, not exactly two: a surplus message then fails the count below instead of running
  // into the time-out.
  ASSERT_TRUE(waitFor([&] { return hook.requests().size() >= 2; })) << b.process().output();
  std::this_thread::sleep_for(3s);
  auto bodies = hooks(hook);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["state"], "firing");
  EXPECT_EQ(bodies[1]["state"], "resolved");
  // The resolution still names the device although it has been deleted.
  EXPECT_EQ(bodies[1]["devices"][0]["deviceID"], bodies[0]["devices"][0]["deviceID"]);
  EXPECT_EQ(b.stop(), 0);
}

}  // namespace
}  // namespace pernu
