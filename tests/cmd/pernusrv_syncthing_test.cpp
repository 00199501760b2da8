// The server against a real Syncthing instance on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "storage/memory/ram_db.hpp"
#include "support/curl.hpp"
#include "support/elastic_standin.hpp"
#include "support/postgres.hpp"
#include "support/process.hpp"
#include "support/running_server.hpp"
#include "support/store_snapshot.hpp"
#include "support/syncthing.hpp"

namespace pernu {
namespace {

using testing::BackgroundProcess;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::runProcess;
using testing::shareFolder;
using testing::SyncthingInstance;
using testing::TempDir;

// Starts the server binary and real Syncthing instances on loopback, and checks what the server
// learns from them and writes to them. Some tests write the devices into the store file before the
// start and read that file back after the server has exited. The others use ServerWithApi, which
// registers devices over REST and reads the results the same way. Pollers and pusher work in the
// background, so the tests wait on the log, an answer or a counter before they check. Each test
// ends with SIGTERM and expects exit status 0.
const std::string kServer = PERNU_BINARY_DIR "/cmd/pernusrv/pernusrv";

// The record that registers an instance with the server.
Device deviceOf(const SyncthingInstance& s) {
  // The label is left unset, which lets the first test see it filled in from the device's own
  // configuration.
  Device d;
  d.DeviceID = s.deviceID();
  d.APIAddress = "127.0.0.1";
  d.APIPort = s.apiPort();
  d.APIKey = s.apiKey();
  return d;
}

TEST(PernusrvWithSyncthing, PollsAnInstanceReportsAWrongKeyAndFollowsItGoingAndComingBack) {
  TempDir dir;
  SyncthingInstance syncthing(dir.path(), "key-of-a");
  std::string home = dir / "home";
  std::filesystem::create_directories(home);
  // A second record for the same instance, under a made-up ID and with a wrong key: one instance
  // then gives both a successful poll and a 403, and the two are told apart in the log by their
  // IDs.
  Device wrongKey = deviceOf(syncthing);
  wrongKey.DeviceID = "WRONG-KEY";
  wrongKey.APIKey = "not-the-key";
  // The store has to be in place before the server starts, as these devices are registered in no
  // other way.
  testing::writeStoreWithDevices(home + "/pernu.db", {deviceOf(syncthing), wrongKey});

  BackgroundProcess server({kServer, "--use-ram-db", "--home", home, "--check-interval", "1s",
                            "--disable-v4-disco", "--disable-v6-disco"},
                           dir / "server.log");
  // "starting up" is the error a device begins with, so this line marks its first successful poll.
  // The text is matched letter for letter against the log.
  ASSERT_TRUE(server.waitForOutput("Error cleared for " + syncthing.deviceID() + " (prevously starting up)",
                                   std::chrono::seconds(60)))
      << server.output();
  ASSERT_TRUE(server.waitForOutput(
      "New error for WRONG-KEY (in getStatus): performing request: 403 Forbidden", std::chrono::seconds(30)))
      << server.output();

  syncthing.stop();
  ASSERT_TRUE(
      server.waitForOutput("New error for " + syncthing.deviceID() + " (in getStatus): performing request: ",
                           std::chrono::seconds(30)))
      << server.output();
  syncthing.start();
  // The line names the error that was cleared. "performing request" sets this recovery apart from
  // the first one, which cleared "starting up" and is still in the same log.
  ASSERT_TRUE(
      server.waitForOutput("Error cleared for " + syncthing.deviceID() + " (prevously performing request: ",
                           std::chrono::seconds(60)))
      << server.output();

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0) << server.output();
  // Read only after the process has ended, so the file is in its final state. It is
  // gzip-compressed JSON without spaces after the colons, unlike the indented answers of the API,
  // and the patterns below depend on that.
  auto snapshot = runProcess({"gzip", "-dc", home + "/pernu.db"});
  SCOPED_TRACE(server.output());
  ASSERT_EQ(snapshot.status, 0);
  EXPECT_THAT(snapshot.out, HasSubstr("\"myID\":\"" + syncthing.deviceID() + "\""));
  EXPECT_THAT(snapshot.out, HasSubstr("\"version\":\"v1.19.2"));
  EXPECT_THAT(snapshot.out, HasSubstr("\"stage\":\"polled\""));
  // The device names itself in its configuration: that became its label.
  EXPECT_THAT(snapshot.out, ::testing::ContainsRegex("\"apiKey\":\"key-of-a\",\"apiPort\":[0-9]+,"
                                                     "\"apiAddress\":\"127.0.0.1\",\"label\":\"[^\"]+\""));
}

TEST(PernusrvWithSyncthing, FolderSummariesOfASharedFolderReachTheStore) {
  TempDir dir;
  testing::SyncthingPair pair(dir.path());
  SyncthingInstance& a = pair.a;
  SyncthingInstance& b = pair.b;
  std::string home = dir / "home";
  std::filesystem::create_directories(home);
  testing::writeStoreWithDevices(home + "/pernu.db", {deviceOf(a), deviceOf(b)});
  BackgroundProcess server({kServer, "--use-ram-db", "--home", home, "--check-interval", "1s",
                            "--disable-v4-disco", "--disable-v6-disco"},
                           dir / "server.log");
  for (const SyncthingInstance* s : {&a, &b}) {
    // Stops before the parenthesis, so it matches whatever error the device had before.
    ASSERT_TRUE(server.waitForOutput("Error cleared for " + s->deviceID(), std::chrono::seconds(60)))
        << server.output();
  }
  // The event pollers are following both streams now: share a folder and put a file in it.
  auto share = shareFolder(dir / "data", a, b);
  ASSERT_EQ(share.status, 0) << share.err;
  // Each instance keeps its copy of the folder under a directory named after its device ID. The
  // file is written only on a's side, so finding it on b's side proves a sync.
  const std::string atA = dir / ("data/" + a.deviceID() + "/hello.txt");
  const std::string atB = dir / ("data/" + b.deviceID() + "/hello.txt");
  testing::writeText(atA, "hello from a\n");

  std::string expectA = "\"folderDeviceSummary\":{\"shared\":{";
  // Gives the sync up to a minute. The check after the loop does not end the test, so the server
  // is still shut down and its snapshot examined when the file is missing.
  for (int i = 0; i < 60; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (std::filesystem::exists(atB)) break;
  }
  EXPECT_TRUE(std::filesystem::exists(atB)) << "the file did not sync";
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the summaries follow the sync
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0) << server.output();
  auto snapshot = runProcess({"gzip", "-dc", home + "/pernu.db"});
  SCOPED_TRACE(server.output());
  EXPECT_THAT(snapshot.out, HasSubstr(expectA)) << server.output();
  EXPECT_THAT(snapshot.out, HasSubstr("\"folders\":{\"shared\":\"\"}"));
}

// Waits until the check passes on what the fetch gives; the last answer.
testing::Fetched waitForAnswer(const std::function<testing::Fetched()>& fetch,
                               const std::function<bool(const testing::Fetched&)>& check,
                               std::chrono::seconds timeout = std::chrono::seconds(60)) {
  // Fetches at least once and returns the last answer even when the check never passed, so callers
  // have to assert on the result themselves. The time is looked at only between fetches, which
  // lets a slow one overrun the deadline.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  testing::Fetched got = fetch();
  while (!check(got) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    got = fetch();
  }
  return got;
}

// The server polling every second, its API on a free port, and an administrator's token.
struct ServerWithApi {
  explicit ServerWithApi(const TempDir& dir, const std::vector<std::string>& store = testing::ramStore(),
                         std::vector<std::string> extra = {})
      : dir(dir), server(testing::serverCommand(dir, store, withCheckInterval(extra)), dir / "server.log") {
    // The address is read from the log because the port is known only once the server listens. On
    // a timeout the constructor returns early with `bearer` still empty.
    if (!server.waitForOutput("API listening on ")) return;
    base = "https://" + testing::apiAddressIn(server.output());
    bearer = testing::bearerHeader(dir, base, "admin", "admin-password");
  }
  // The token is the last thing the constructor sets, so having one means that the server listened
  // and the login worked. Tests assert this before they use `base` or api().
  bool ready() const { return !bearer.empty(); }
  // curl with the token.
  testing::Fetched api(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-H", bearer});
    return testing::curl(dir, args);
  }
  // Registers the instance with a PUT of its device record.
  testing::Fetched putDevice(const SyncthingInstance& s, const std::string& address = "127.0.0.1") const {
    // The JSON is put together without escaping, so the address and the key must not contain
    // quotes or backslashes. The port goes in as a number, without quotes.
    std::string body = R"({"apiAddress":")" + address + R"(","apiPort":)" + std::to_string(s.apiPort()) +
                       R"(,"apiKey":")" + s.apiKey() + R"("})";
    return api({"-X", "PUT", "-d", body, base + "/api/v1/devices/" + s.deviceID()});
  }

  // Creates a template from its JSON and tags it; its ID, empty (with the failure reported) when
  // either step failed.
  std::string addTemplate(const std::string& body, const std::string& tag) const {
    // ASSERT needs a function that returns void, so failures are added by hand and an empty ID
    // tells the caller to stop. The ID is returned as text because callers put it into URL paths.
    // A template that was created but could not be tagged stays in the store.
    auto created = api({"-d", body, base + "/api/v1/templates"});
    if (created.status != 200) {
      ADD_FAILURE() << "creating " << body << ": " << created.status << " " << created.body;
      return "";
    }
    std::string id = std::to_string(nlohmann::json::parse(created.body)["id"].get<int64_t>());
    auto tagged = api({"-X", "PUT", base + "/api/v1/templates/" + id + "/tags/" + tag});
    if (tagged.status != 200) {
      ADD_FAILURE() << "tagging template " << id << ": " << tagged.status << " " << tagged.body;
      return "";
    }
    return id;
  }

  // Static because it runs in the constructor's initialiser list, before the object is complete.
  // {"--elastic-url", url} becomes {"--check-interval", "1s", "--elastic-url", url}.
  static std::vector<std::string> withCheckInterval(std::vector<std::string> extra) {
    extra.insert(extra.begin(), {"--check-interval", "1s"});
    return extra;
  }

  const TempDir& dir;
  BackgroundProcess server;
  std::string base, bearer;
};

// Everything through the REST API: devices registered and tagged with PUT, then what the pollers
// learn read back, a shared folder's summaries, a stopped instance's error and a deleted device.
TEST(PernusrvWithSyncthing, DevicesRegisteredThroughTheApiAreReportedByIt) {
  TempDir dir;
  testing::SyncthingPair pair(dir.path());
  SyncthingInstance& a = pair.a;
  SyncthingInstance& b = pair.b;
  ServerWithApi running(dir);
  ASSERT_TRUE(running.ready()) << running.server.output();
  BackgroundProcess& server = running.server;
  const std::string& base = running.base;
  auto api = [&](std::vector<std::string> args) { return running.api(std::move(args)); };

  for (const SyncthingInstance* s : {&a, &b}) {
    // The spaces around the address are deliberate: the polls awaited below can succeed only if
    // the server does not take them as part of the host.
    auto put = running.putDevice(*s, " 127.0.0.1 ");
    ASSERT_EQ(put.status, 200) << put.body;
  }
  // Only a gets the tag, so the filtered list and the count per tag further down can tell the two
  // devices apart.
  EXPECT_EQ(api({"-X", "PUT", base + "/api/v1/devices/" + a.deviceID() + "/tags/lab"}).status, 204);
  for (const SyncthingInstance* s : {&a, &b}) {
    ASSERT_TRUE(server.waitForOutput("Error cleared for " + s->deviceID(), std::chrono::seconds(60)))
        << server.output();
  }
  std::string deviceA = base + "/api/v1/devices/" + a.deviceID();
  // The API indents its JSON and puts a space after each colon, so these patterns differ from
  // those used on the store file.
  EXPECT_THAT(api({deviceA + "/status"}).body, HasSubstr("\"myID\": \"" + a.deviceID() + "\""));
  EXPECT_THAT(api({deviceA + "/version"}).body, HasSubstr("\"version\": \"v1.19.2"));
  auto polled = api({deviceA + "/config/polled"});
  EXPECT_EQ(polled.status, 200);
  EXPECT_THAT(polled.body, HasSubstr("\"stage\": \"polled\""));
  auto lab = api({base + "/api/v1/devices?tags=lab"});
  EXPECT_THAT(lab.body, HasSubstr(a.deviceID()));
  EXPECT_THAT(lab.body, ::testing::Not(HasSubstr(b.deviceID())));

  auto share = shareFolder(dir / "data", a, b);
  ASSERT_EQ(share.status, 0) << share.err;
  testing::writeText(dir / ("data/" + a.deviceID() + "/hello.txt"), "hello from a\n");
  // The two instances report at different times, so the wait goes on until the answer names both
  // of them.
  auto summaries = waitForAnswer([&] { return api({base + "/api/v1/folders?folderID=shared"}); },
                                 [&](const testing::Fetched& f) {
                                   return f.body.find(a.deviceID()) != std::string::npos &&
                                          f.body.find(b.deviceID()) != std::string::npos;
                                 });
  EXPECT_THAT(summaries.body, HasSubstr("\"folder\": \"shared\""));
  EXPECT_THAT(api({base + "/api/v1/folders"}).body, HasSubstr("\"folder\": \"shared\""));
  auto folderSummary = api({base + "/api/v1/summary/folders?filter=share"});
  // The filter is shorter than the folder's ID, which shows that a part of the name is enough. The
  // pattern spans two lines of the answer, so it depends on the order of the keys and on the
  // indentation.
  EXPECT_THAT(folderSummary.body, HasSubstr("\"folder\": \"shared\",\n        \"online\": 2"));
  auto deviceSummary = api({base + "/api/v1/summary/devices"});
  EXPECT_THAT(deviceSummary.body, HasSubstr("\"online\": 2,\n        \"offline\": 0"));
  EXPECT_THAT(deviceSummary.body, HasSubstr("\"tag\": \"lab\",\n        \"online\": 1"));

  b.stop();
  // Waits for any request error and then checks that it belongs to b. With a still running, the
  // summary moves from two online and none offline to one of each.
  auto errors = waitForAnswer(
      [&] { return api({base + "/api/v1/devices/errors"}); },
      [&](const testing::Fetched& f) { return f.body.find("performing request") != std::string::npos; });
  EXPECT_THAT(errors.body, HasSubstr(b.deviceID()));
  EXPECT_THAT(api({base + "/api/v1/summary/devices"}).body,
              HasSubstr("\"online\": 1,\n        \"offline\": 1"));

  // b is already stopped here, so the deletion is shown to work for a device in error. Looking it
  // up by ID then answers 500, while the list simply leaves it out.
  EXPECT_EQ(api({"-X", "DELETE", base + "/api/v1/devices/" + b.deviceID()}).status, 204);
  EXPECT_EQ(api({base + "/api/v1/devices/" + b.deviceID()}).status, 500);
  EXPECT_THAT(api({base + "/api/v1/devices"}).body, ::testing::Not(HasSubstr(b.deviceID())));
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0) << server.output();
}

// Templates written and tagged through the REST API reach a device, and follow their edits: on
// either store, what the pollers learn and the stages the pusher writes go through the store.
class PernusrvStores : public ::testing::TestWithParam<bool> {
 protected:
  bool onPostgres() const { return GetParam(); }
  // On PostgreSQL each call creates a database and remembers its name in `database`, so a test
  // calls this once; a second call would point later queries at another database.
  std::vector<std::string> store() const {
    if (!onPostgres()) return testing::ramStore();
    database = testing::sharedPostgres().createDatabase();
    return testing::postgresStore(database);
  }
  // Mutable because store() is const and still has to record the name. It is set only on
  // PostgreSQL, so queries that use it belong under onPostgres().
  mutable std::string database;
};
// Bool() supplies false and true, so each test of the suite runs once on either store. The
// function turns the flag into the ending of the test's name.
INSTANTIATE_TEST_SUITE_P(Stores, PernusrvStores, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "PostgreSQL" : "InMemory"); });

TEST_P(PernusrvStores, TemplatesWrittenThroughTheApiAreAppliedToTheDevice) {
  TempDir dir;
  SyncthingInstance a(dir.path(), "key-of-a");
  ServerWithApi running(dir, store());
  ASSERT_TRUE(running.ready()) << running.server.output();
  BackgroundProcess& server = running.server;
  const std::string& base = running.base;
  auto api = [&](std::vector<std::string> args) { return running.api(std::move(args)); };
  std::string deviceA = base + "/api/v1/devices/" + a.deviceID();
  ASSERT_EQ(running.putDevice(a).status, 200);
  ASSERT_EQ(api({"-X", "PUT", deviceA + "/tags/web"}).status, 204);
  std::vector<std::string> ids;
  // Both templates set the same key. The one with priority 2 wins, so the device should end at 200
  // although the template with 100 applies to it as well.
  for (auto [priority, value] : {std::pair{1, "100"}, std::pair{2, "200"}}) {
    ids.push_back(running.addTemplate(R"({"priority":)" + std::to_string(priority) +
                                          R"(,"op":"set","key":"options.maxRecvKbps","template":")" + value + R"("})",
                                      "web"));
    ASSERT_FALSE(ids.back().empty());
  }

  // Asks the device itself, not the server, so a value counts only once it has arrived. The body
  // is replaced by the bare number, such as "200", which lets waitForAnswer compare it directly; a
  // failed request gives an empty body and the wait goes on.
  auto reportedRecv = [&] {
    auto got = testing::curl(dir, {"-H", "X-API-Key: key-of-a",
                                   "https://127.0.0.1:" + std::to_string(a.apiPort()) + "/rest/config/options"});
    testing::Fetched f = got;
    f.body = got.status == 200 ? nlohmann::json::parse(got.body)["maxRecvKbps"].dump() : "";
    return f;
  };
  auto recv = waitForAnswer(reportedRecv, [](const testing::Fetched& f) { return f.body == "200"; });
  EXPECT_EQ(recv.body, "200") << server.output();
  // The stored configuration is JSON text inside the JSON answer, so it is parsed a second time.
  // The evaluation below returns its configuration as an object and needs one parse.
  auto pushed = nlohmann::json::parse(api({deviceA + "/config/pushed"}).body);
  EXPECT_EQ(nlohmann::json::parse(pushed["configuration"].get<std::string>())["options"]["maxRecvKbps"], 200);
  // Evaluating the first template shows its own value, 100, although the device has 200 from the
  // one with the higher priority.
  auto evaluated = api({base + "/api/v1/templates/" + ids[0] + "/evaluate"});
  ASSERT_EQ(evaluated.status, 200) << evaluated.body;
  EXPECT_EQ(nlohmann::json::parse(evaluated.body)["configuration"]["options"]["maxRecvKbps"], 100);

  // Raising the first template above the second: its value is pushed next.
  ASSERT_EQ(api({"-X", "PUT", "-d", R"({"priority":3,"op":"set","key":"options.maxRecvKbps","template":"100"})",
                 base + "/api/v1/templates/" + ids[0]})
                .status,
            200);
  // With priority 3 against 2, the first template now has the last word, so the device goes from
  // 200 to 100 although neither template's value changed.
  recv = waitForAnswer(reportedRecv, [](const testing::Fetched& f) { return f.body == "100"; });
  EXPECT_EQ(recv.body, "100");
  EXPECT_THAT(api({base + "/api/v1/summary/devices"}).body, HasSubstr("\"cfgSynced\": 1"));
  EXPECT_THAT(api({deviceA + "/status"}).body, HasSubstr("\"myID\": \"" + a.deviceID() + "\""));
  EXPECT_THAT(api({deviceA + "/version"}).body, HasSubstr("\"version\": \"v1.19.2"));

  // Going back to the first template's version before that change: its impact on the real device,
  // then the restore, whose configuration is pushed.
  auto versions = nlohmann::json::parse(api({base + "/api/v1/templates/" + ids[0] + "/versions"}).body);
  // The newest version comes first, and tagging made one of its own. Index 1 is therefore the
  // state just before the priority was raised, with priority 1 and the tag in place.
  ASSERT_EQ(versions.size(), 3u) << versions.dump();  // changed, tagged, created
  EXPECT_EQ(versions[1]["template"]["priority"], 1);
  auto change = versions[1]["template"];
  // The IDs are kept as text for the URLs, so this one is turned back into a number, the form in
  // which the API returned it.
  change["id"] = std::stoll(ids[0]);
  auto impact = nlohmann::json::parse(api({"-d", change.dump(), base + "/api/v1/templates/impact"}).body);
  // Asked before the restore, while the device still has 100. It is the only device affected, and
  // maxRecvKbps the only option listed as changed.
  EXPECT_EQ(impact["changed"], 1) << impact.dump();
  EXPECT_EQ(impact["devices"][0]["summary"]["optionsChanged"], nlohmann::json({"maxRecvKbps"}));
  std::string restore = base + "/api/v1/templates/" + ids[0] + "/versions/" + versions[1]["version"].dump() + "/restore";
  ASSERT_EQ(api({"-X", "POST", restore}).status, 200);
  // The restored priority 1 is below the other template's 2 again, so 200 returns.
  recv = waitForAnswer(reportedRecv, [](const testing::Fetched& f) { return f.body == "200"; });
  EXPECT_EQ(recv.body, "200") << server.output();
  if (onPostgres()) {
    auto sql = [&](const std::string& q) { return testing::sharedPostgres().psql(database, q); };
    // The device was sent 200, 100 and 200 again, yet there is one row for each stage: a new
    // configuration replaces the earlier one of its stage. The ORDER BY makes the joined text
    // predictable.
    EXPECT_EQ(sql("SELECT string_agg(stage, ',' ORDER BY stage) FROM device_configurations"), "generated,polled,pushed");
    EXPECT_EQ(sql("SELECT count(*) FROM device_status"), "1");
    // A row whose error is NULL stands for a device that is fine, so the row remains after an
    // error has been cleared.
    EXPECT_EQ(sql("SELECT count(*) FROM device_errors WHERE error IS NULL"), "1");
  }
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0) << server.output();
}

// A fleet whose templates do not change gets its configuration once: the next checks find the
// devices as generated and post nothing; a real change is posted once more.
TEST(PernusrvWithSyncthing, AnUnchangedFleetGetsNoNeedlessConfigurationPosts) {
  TempDir dir;
  testing::SyncthingPair pair(dir.path());
  SyncthingInstance& a = pair.a;
  SyncthingInstance& b = pair.b;
  // Each knows the other: a device keeps its own first in its device list, generation lists them
  // by ID, so for one of the two the orders differ.
  auto share = shareFolder(dir / "data", a, b);
  ASSERT_EQ(share.status, 0) << share.err;
  ServerWithApi running(dir);
  ASSERT_TRUE(running.ready()) << running.server.output();
  const std::string& base = running.base;
  auto api = [&](std::vector<std::string> args) { return running.api(std::move(args)); };
  for (const SyncthingInstance* s : {&a, &b}) {
    ASSERT_EQ(running.putDevice(*s).status, 200);
    ASSERT_EQ(api({"-X", "PUT", base + "/api/v1/devices/" + s->deviceID() + "/tags/fleet"}).status, 204);
  }
  std::string id = running.addTemplate(R"({"priority":1,"op":"set","key":"options.maxRecvKbps","template":"100"})",
                                       "fleet");
  ASSERT_FALSE(id.empty());

  // Configuration POSTs the server made so far, from its metrics.
  auto posts = [&] {
    // The answer is kept in a local variable because the regex iterators point into its text. Each
    // status code has a line of its own, so the 2xx lines are added up; failed posts are not
    // counted. The number may be written with an exponent, which the pattern allows.
    auto metrics = testing::curl(dir, {base + "/metrics"});
    double total = 0;
    std::regex post("pernu_worker_requests_total\\{code=\"2[0-9][0-9]\",method=\"POST\"\\} ([0-9.e+]+)");
    for (auto it = std::sregex_iterator(metrics.body.begin(), metrics.body.end(), post); it != std::sregex_iterator();
         ++it) {
      total += std::stod((*it)[1]);
    }
    return total;
  };
  auto waitForPosts = [&](double n) {
    // Waits for at least n posts, then counts afresh and returns the real total, so the exact
    // comparisons below also fail when there were too many.
    for (int i = 0; i < 60 && posts() < n; ++i) std::this_thread::sleep_for(std::chrono::seconds(1));
    return posts();
  };
  // One post for each of the two devices. This has to be reached before the quiet period below, or
  // a late first post would look like a needless one.
  ASSERT_EQ(waitForPosts(2), 2) << running.server.output();
  std::this_thread::sleep_for(std::chrono::seconds(10));  // ten check intervals
  EXPECT_EQ(posts(), 2) << "posted again without a change";

  // A change on the devices that no template touches: what is generated again is what they have.
  for (const SyncthingInstance* s : {&a, &b}) {
    // Sent straight to each device with its own key, so the server's counter does not include it.
    // The template sets maxRecvKbps and leaves maxSendKbps alone, so the next generated
    // configuration should carry the 7 along.
    auto patched = testing::curl(dir, {"-X", "PATCH", "-H", "X-API-Key: " + s->apiKey(), "-d", R"({"maxSendKbps":7})",
                                       "https://127.0.0.1:" + std::to_string(s->apiPort()) + "/rest/config/options"});
    ASSERT_EQ(patched.status, 200) << patched.body;
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_EQ(posts(), 2) << "posted a configuration the devices already had";

  ASSERT_EQ(api({"-X", "PUT", "-d", R"({"priority":1,"op":"set","key":"options.maxRecvKbps","template":"200"})",
                 base + "/api/v1/templates/" + id})
                .status,
            200);
  // The two earlier posts plus one for each device.
  EXPECT_EQ(waitForPosts(4), 4);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_EQ(posts(), 4) << "a change is posted once";
  running.server.signal(SIGTERM);
  EXPECT_EQ(running.server.wait(), 0) << running.server.output();
}

// With an Elasticsearch URL, what the pollers learn, every configuration push and every audit
// trail entry are exported; a cluster that goes away later costs the documents, not the polling.
TEST(PernusrvWithSyncthing, ExportsStatusEventsAndConfigurationChangesToElasticsearch) {
  TempDir dir;
  // Started before the server because its URL goes on the server's command line.
  testing::ElasticStandin elastic(dir.path());
  SyncthingInstance a(dir.path(), "key-of-a");
  ServerWithApi running(dir, testing::ramStore(), {"--elastic-url", elastic.url()});
  ASSERT_TRUE(running.ready()) << running.server.output();
  const std::string& base = running.base;
  ASSERT_EQ(running.putDevice(a).status, 200);
  ASSERT_EQ(running.api({"-X", "PUT", base + "/api/v1/devices/" + a.deviceID() + "/tags/fleet"}).status, 204);
  ASSERT_FALSE(
      running.addTemplate(R"({"priority":1,"op":"set","key":"options.maxRecvKbps","template":"100"})", "fleet")
          .empty());

  // The documents of each kind, by index prefix.
  auto byKind = [&] {
    std::map<std::string, std::vector<nlohmann::json>> kinds;
    auto recorded = elastic.recorded();  // kept: a loop over a member of a temporary would dangle
    for (const auto& d : recorded["documents"]) {
      // The kind is the part of the index name before the first dot; a name without a dot is used
      // whole.
      std::string index = d["index"];
      kinds[index.substr(0, index.find('.'))].push_back(d);
    }
    return kinds;
  };
  // The change the template made (a push before the template was tagged may have changed nothing).
  auto templateChange = [](const std::vector<nlohmann::json>& changes) {
    // Returns the exported change itself, without the index and ID around it, or null when none
    // fits yet. The wait below relies on that null to go on.
    for (const auto& c : changes) {
      if (c["source"]["new"]["options"]["maxRecvKbps"] == 100) return c["source"];
    }
    return nlohmann::json();
  };
  std::map<std::string, std::vector<nlohmann::json>> kinds;
  // Documents arrive on their own schedule, so this waits until the main kinds are there: three
  // statuses, the template's change, an event and five audit entries, which are the login and four
  // changes. When time runs out the loop just ends, and the checks below show what is missing.
  for (int i = 0; i < 60; ++i) {
    kinds = byKind();
    if (kinds["status"].size() >= 3 && !templateChange(kinds["configs"]).is_null() && !kinds["events"].empty() &&
        kinds["audit"].size() >= 5) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  auto recorded = elastic.recorded();
  EXPECT_EQ(recorded["violations"], nlohmann::json::array());
  // The same number as the kinds of documents read in this test: status, configs, events, audit,
  // versions and connections.
  EXPECT_EQ(recorded["templates"].size(), 6u);
  // The login that made the token, then each change, as the trail lists them.
  std::vector<std::string> audited;
  for (const auto& d : kinds["audit"]) {
    EXPECT_EQ(d["source"]["actor"], "admin");
    EXPECT_EQ(d["source"]["address"], "127.0.0.1");
    EXPECT_TRUE(d["source"]["details"].is_object());
    audited.push_back(d["source"]["action"].get<std::string>() + " " + d["source"]["via"].get<std::string>());
  }
  // The login is recorded as made by password and the later calls by token. The exact list also
  // shows that the pollers and the pusher add no audit entries of their own.
  EXPECT_THAT(audited, ElementsAre("login.succeeded password", "device.created token", "device.tagged token",
                                   "template.created token", "template.tagged token"));
  auto trail = nlohmann::json::parse(running.api({base + "/api/v1/audit"}).body);
  ASSERT_EQ(trail.size(), kinds["audit"].size());
  // The API lists the newest entry first and the export keeps the order of events, so the first of
  // one equals the last of the other. Equal sizes show that reading the trail is not itself
  // recorded.
  EXPECT_EQ(trail[0], kinds["audit"].back()["source"]);
  ASSERT_GE(kinds["status"].size(), 3u) << "a status a second\n" << running.server.output();
  EXPECT_EQ(kinds["status"][0]["source"]["myID"], a.deviceID());
  ASSERT_FALSE(kinds["versions"].empty());
  EXPECT_THAT(kinds["versions"][0]["source"]["version"].get<std::string>(), HasSubstr("v1."));
  ASSERT_FALSE(kinds["connections"].empty());
  EXPECT_TRUE(kinds["connections"][0]["source"].contains("at"));
  ASSERT_FALSE(kinds["events"].empty());
  std::set<std::string> eventIDs;
  for (const auto& e : kinds["events"]) {
    EXPECT_EQ(e["source"]["device"], a.deviceID());
    EXPECT_EQ(e["id"].get<std::string>().size(), 38u);
    eventIDs.insert(e["id"]);
  }
  // A set drops repeated values, so equal sizes mean that no two exported events share an ID.
  EXPECT_EQ(eventIDs.size(), kinds["events"].size());
  auto change = templateChange(kinds["configs"]);
  ASSERT_FALSE(change.is_null());
  EXPECT_EQ(change["device"], a.deviceID());
  EXPECT_EQ(change["new"]["options"]["maxRecvKbps"], 100);
  EXPECT_EQ(change["old"]["options"]["maxRecvKbps"], 0);
  std::string diff = change["diff"];
  EXPECT_THAT(diff, HasSubstr("--- " + a.deviceID() + ".json.old\n+++ " + a.deviceID() + ".json.new\n"));
  // The line break in front ties the sign to the start of a line, so only a removed line matches
  // here and only an added one below.
  EXPECT_THAT(diff, HasSubstr("\n-    \"maxRecvKbps\": 0,\n"));
  EXPECT_THAT(diff, HasSubstr("\n+    \"maxRecvKbps\": 100,\n"));

  elastic.kill();
  // Three check intervals for the pollers to go on without the cluster. The device must still
  // count as up, and the failed documents must have a count that does not begin with zero.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  auto metrics = testing::curl(dir, {base + "/metrics"}).body;
  EXPECT_THAT(metrics, HasSubstr("pernu_device_up{device=\"" + a.deviceID() + "\"} 1"));
  EXPECT_THAT(metrics, ::testing::ContainsRegex("pernu_elastic_documents_total\\{outcome=\"failed\"\\} [1-9]"));
  EXPECT_THAT(running.server.output(), HasSubstr("Elasticsearch request failed: "));
  running.server.signal(SIGTERM);
  EXPECT_EQ(running.server.wait(), 0) << running.server.output();
}

// A device registered without an address is reached at the host its discovery server announces.
TEST(PernusrvWithSyncthing, FindsADeviceWithoutAnAddressThroughDiscovery) {
  TempDir dir;
  testing::DiscoveryServer discovery(dir.path());
  std::filesystem::create_directories(dir / "a");
  SyncthingInstance syncthing(dir / "a", "key-of-a", discovery.announceURL());
  std::string home = dir / "home";
  std::filesystem::create_directories(home);
  Device unaddressed = deviceOf(syncthing);
  // The port and the key stay in the record; only the host is left for discovery to supply.
  unaddressed.APIAddress = "";
  testing::writeStoreWithDevices(home + "/pernu.db", {unaddressed});

  // The first announcement lands a few seconds after the instance starts; until then look-ups fail
  // and are cached for the negative cache time, so start the server once the server knows it.
  bool announced = false;
  // Up to thirty seconds, in steps of half a second. Any port is accepted in the announced
  // address, since only the host matters here.
  for (int i = 0; i < 60 && !announced; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto lookup = runProcess({"curl", "-sk", discovery.lookupURL() + "?device=" + syncthing.deviceID()});
    announced = lookup.out.find("tcp://localhost:") != std::string::npos;
  }
  ASSERT_TRUE(announced) << "the instance never announced itself";

  // IPv4 discovery stays on here, unlike in the tests that start from a store file without it, and
  // is pointed at the local server; IPv6 discovery is off.
  BackgroundProcess server({kServer, "--use-ram-db", "--home", home, "--check-interval", "1s",
                            "--disable-v6-disco", "--discovery-v4-url", discovery.lookupURL()},
                           dir / "server.log");
  // The line names the error it clears. "starting up" therefore shows that the very first look-up
  // found the host, as a failed one would have left another error in its place.
  ASSERT_TRUE(server.waitForOutput("Error cleared for " + syncthing.deviceID() + " (prevously starting up)",
                                   std::chrono::seconds(60)))
      << server.output();
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0) << server.output();
  auto snapshot = runProcess({"gzip", "-dc", home + "/pernu.db"});
  EXPECT_THAT(snapshot.out, HasSubstr("\"myID\":\"" + syncthing.deviceID() + "\""));
}

}  // namespace
}  // namespace pernu
