/*
 * Sends notifications to a recording HTTP server and a local SMTP server and checks what arrives.
 * Running serves a sender on a thread of its own: send puts a notification in the queue, and the
 * serving coroutine delivers it and counts the outcome. The tests therefore wait for an effect and
 * do not expect it at once. deliverOnce goes another way and hands each channel's error straight
 * back to the caller.
 */
#include "notify/sender.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "metrics/catalogue.hpp"
#include "support/http_recorder.hpp"
#include "support/process.hpp"
#include "support/run_awaitable.hpp"
#include "support/smtp_server.hpp"

namespace pernu {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::HttpRecorder;

// The catalogue is shared by the whole process and keeps its values from one test to the next, so
// the tests compare with a value read beforehand.
double counted(const char* channel, const char* outcome) {
  return metrics::catalogue().notifications.with({channel, outcome}).value();
}

Notification notification(const std::string& webhook, std::vector<std::string> email = {}) {
  return {.rule = {.ID = 3, .Label = "down", .Condition = "offline", .Email = std::move(email), .Webhook = webhook},
          .state = "firing",
          .subjects = {{"DEV1", "nas", std::nullopt}},
          .at = Time::now()};
}

// The sender serving on an I/O context of the test's own thread.
struct Running {
  explicit Running(notificationSender::Settings settings = {.firstRetry = 50ms}) {
    sender = std::make_shared<notificationSender>(context.get_executor(), settings,
                                                  newServiceHTTPClient(2s, Redirects::refuse));
    // Spawned before the thread starts, because run returns at once on a context without work.
    // When serve ends, the handler stops the context and lets the thread finish.
    asio::co_spawn(context, sender->serve(), [this](std::exception_ptr) { context.stop(); });
    thread = std::thread([this] { context.run(); });
  }
  ~Running() {
    // Ends serve before the join, which would otherwise wait forever. The join must happen here,
    // since destroying a thread that is still joinable ends the program.
    sender->stop();
    thread.join();
  }
  // Declared first and so destroyed last: the sender uses this context's executor.
  asio::io_context context;
  std::shared_ptr<notificationSender> sender;
  std::thread thread;
};

// Gives up after 500 waits of 10 ms, about five seconds, and then returns the condition's last
// value, so a failure shows up as a failed check and not as a hang.
bool waitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

TEST(NotificationSender, PostsTheSignedBodyToTheWebhook) {
  HttpRecorder hook;
  double sent = counted("webhook", "sent");
  Running running;
  Notification n = notification(hook.url() + "/pernu?x=1");
  n.rule.WebhookSecret = "s3cret";
  // True says that the notification was queued, not that it was delivered.
  ASSERT_TRUE(running.sender->send(n));
  ASSERT_TRUE(waitFor([&] { return hook.requests().size() == 1; }));
  auto r = hook.requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/pernu?x=1");
  EXPECT_EQ(r.headers["content-type"], "application/json");
  EXPECT_EQ(r.headers["x-pernu-event"], "firing");
  // Computed over the body as received, which proves that the bytes sent are the ones that were
  // signed.
  EXPECT_EQ(r.headers["x-pernu-signature"], "sha256=" + hmacSha256Hex("s3cret", r.body));
  auto body = nlohmann::json::parse(r.body);
  EXPECT_EQ(body["devices"][0]["deviceID"], "DEV1");
  // Waits once more, because the recorder has the request before the sender has read the answer
  // and counted it.
  EXPECT_TRUE(waitFor([&] { return counted("webhook", "sent") == sent + 1; }));
}

TEST(NotificationSender, AFailingWebhookIsTriedAgainThenCountedAndARedirectIsNotFollowed) {
  HttpRecorder failing, moved;
  // One answer for each of the three attempts. With 50 ms before the first retry, the test does
  // not take long.
  failing.script({{.statusLine = "503 Service Unavailable"}, {.statusLine = "502 Bad Gateway"},
                  {.statusLine = "500 Internal Server Error"}});
  // The redirect points at the other recorder on purpose. Were it followed, that one would see
  // more than three requests and a target other than "/".
  moved.script({{.statusLine = "302 Found", .headers = {"Location: " + failing.url() + "/elsewhere"}},
                {.statusLine = "302 Found", .headers = {"Location: " + failing.url() + "/elsewhere"}},
                {.statusLine = "302 Found", .headers = {"Location: " + failing.url() + "/elsewhere"}}});
  double failed = counted("webhook", "failed");
  Running running;
  running.sender->send(notification(failing.url()));
  running.sender->send(notification(moved.url()));
  // The counter goes up once for each notification given up, not for each attempt: two
  // notifications make 2, although six requests were sent.
  ASSERT_TRUE(waitFor([&] { return counted("webhook", "failed") == failed + 2; }));
  EXPECT_EQ(failing.requests().size(), 3u) << "three attempts, nothing redirected here";
  EXPECT_EQ(moved.requests().size(), 3u);
  for (const auto& r : failing.requests()) EXPECT_EQ(r.target, "/");
}

TEST(NotificationSender, AFullQueueDropsAndCounts) {
  // Not served: nothing leaves the queue.
  asio::io_context idle;
  // The context is never run, so the first two notifications fill the queue and the third finds no
  // room.
  auto sender = std::make_shared<notificationSender>(idle.get_executor(), notificationSender::Settings{.capacity = 2},
                                                     newServiceHTTPClient(1s));
  double dropped = counted("webhook", "dropped");
  double droppedMails = counted("email", "dropped");
  EXPECT_TRUE(sender->send(notification("http://127.0.0.1:9/")));
  EXPECT_TRUE(sender->send(notification("http://127.0.0.1:9/")));
  EXPECT_FALSE(sender->send(notification("http://127.0.0.1:9/", {"a@example.org", "b@example.org"})));
  EXPECT_EQ(counted("webhook", "dropped"), dropped + 1);
  // Mails are counted by recipient, so the one notification dropped adds two here and one for its
  // webhook.
  EXPECT_EQ(counted("email", "dropped"), droppedMails + 2);
}

TEST(NotificationSender, MailsEachRecipientAndATestAnswersEachChannelsError) {
  testing::TempDir dir;
  testing::SmtpServer smtp(dir.path(), "pernu:s3cret", false);
  notificationSender::Settings settings{
      .email = {"127.0.0.1:" + std::to_string(smtp.port()), "pernu", "s3cret", "pernu@example.org", "https://p.example.org"}};
  Running running(settings);
  // The webhook is meant to fail while the mails go through, to show that one channel's error does
  // not affect the other.
  Notification n = notification("http://127.0.0.1:9/unreachable", {"ops@example.org", "oncall@example.org"});
  n.test = true;
  auto answers = testing::runAwaitable(running.sender->deliverOnce(n));
  // An empty text means that the channel delivered.
  EXPECT_EQ(answers["email"], "");
  EXPECT_THAT(answers["webhook"], HasSubstr("127.0.0.1:9"));
  auto messages = smtp.messages();
  // Each recipient gets a message of their own, so the addresses are not shown to one another.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["to"], nlohmann::json::array({"ops@example.org"}));
  EXPECT_EQ(messages[1]["to"], nlohmann::json::array({"oncall@example.org"}));
  // The subject says TEST although the state is still "firing": the test flag takes precedence.
  EXPECT_THAT(messages[0]["content"].get<std::string>(), HasSubstr("Subject: [Pernu] TEST: down"));

  notificationSender::Settings noServer;
  Running without(noServer);
  auto unsent = testing::runAwaitable(without.sender->deliverOnce(notification("", {"ops@example.org"})));
  EXPECT_EQ(unsent["email"], "ops@example.org: no SMTP server is set (--smtp-server)");
  // A channel the rule does not use is missing from the answers. An empty entry would claim that
  // it delivered.
  EXPECT_FALSE(unsent.contains("webhook"));
}

}  // namespace
}  // namespace pernu
