// The dashboard and the alert rules ask only for metrics a running server exports: a server on
// PostgreSQL polling two real Syncthing instances that share a folder, after some API requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "client/client.hpp"
#include "support/running_server.hpp"
#include "support/syncthing.hpp"

namespace pernu {
namespace {

using testing::RunningServer;
using testing::SyncthingInstance;
using testing::TempDir;

// The metric names a file asks for: every pernu_ and process_ name in it, histogram series named
// by their family.
std::set<std::string> metricsNamedIn(const std::string& path) {
  // The word boundary keeps the search off the middle of longer names: an underscore is a word
  // character, so my_process_x does not give process_x.
  std::string text = testing::readText(path);
  std::set<std::string> names;
  std::regex name("\\b(pernu|process)_[a-z0-9_]+");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), name); it != std::sregex_iterator(); ++it) {
    std::string n = it->str();
    for (std::string suffix : {"_bucket", "_sum", "_count"}) {
      // A histogram is exported as _bucket, _sum and _count series but declared under the bare
      // name, so pernu_x_seconds_bucket becomes pernu_x_seconds. A counter such as pernu_x_count
      // keeps its full name, because what is left does not end in _seconds. The min keeps the
      // unsigned subtraction from wrapping on a name shorter than the suffix.
      std::string family = n.substr(0, n.size() - std::min(n.size(), suffix.size()));
      if (n.ends_with(suffix) && family.ends_with("_seconds")) n = family;
    }
    names.insert(n);
  }
  return names;
}

// The families with at least one series in the exposition.
std::set<std::string> exposedFamilies(const std::string& exposition) {
  std::set<std::string> names;
  std::regex type("^# TYPE ([a-z0-9_]+) ", std::regex::multiline);
  // A sample line has a brace after its name when it carries labels and a space when it has none.
  // Lines starting with # match neither form.
  std::regex sample("^([a-z0-9_]+)[{ ]", std::regex::multiline);
  std::set<std::string> samples;
  for (auto it = std::sregex_iterator(exposition.begin(), exposition.end(), sample); it != std::sregex_iterator(); ++it)
    samples.insert((*it)[1]);
  for (auto it = std::sregex_iterator(exposition.begin(), exposition.end(), type); it != std::sregex_iterator(); ++it) {
    std::string family = (*it)[1];
    // A histogram has no sample under its own name, so its _count series stands for it. A family
    // that is declared but has no series yet is left out, since a panel asking for it would stay
    // empty.
    if (samples.contains(family) || samples.contains(family + "_count")) names.insert(family);
  }
  return names;
}

TEST(PernusrvMonitoring, TheDashboardAndTheRulesUseOnlyExportedMetrics) {
  const std::string dashboard = PERNU_SOURCE_DIR "/monitoring/pernu-dashboard.json";
  const std::string rules = PERNU_SOURCE_DIR "/monitoring/pernu-rules.yml";
  std::set<std::string> wanted = metricsNamedIn(dashboard);
  std::set<std::string> inRules = metricsNamedIn(rules);
  wanted.insert(inRules.begin(), inRules.end());
  // Without this floor, a pattern that matched nothing would leave nothing to look for and the
  // test would pass at once.
  ASSERT_GT(wanted.size(), 15u) << "the files name their metrics";

  TempDir dir;
  testing::SyncthingPair pair(dir.path());
  SyncthingInstance& a = pair.a;
  SyncthingInstance& b = pair.b;
  RunningServer server(dir, {"--listen-insecure", "--check-interval", "1s"}, {},
                       testing::postgresStore(testing::sharedPostgres().createDatabase()));
  // The first client carries no token and serves only to log in; the second sends the token with
  // its requests.
  auto anonymous = api::NewClient(server.url("", false));
  auto token = anonymous.Login("admin", "admin-password");
  ASSERT_TRUE(token.ok()) << token.error().text();
  auto client = api::NewClient(server.url("", false), {api::WithToken(token.value())});
  for (const SyncthingInstance* s : {&a, &b}) {
    api::Device d;
    d.deviceID = s->deviceID();
    d.apiAddress = "127.0.0.1";
    d.apiPort = s->apiPort();
    d.apiKey = s->apiKey();
    ASSERT_FALSE(client.SetDevice(d));
  }
  auto share = testing::shareFolder(dir / "data", a, b);
  ASSERT_EQ(share.status, 0) << share.err;
  testing::writeText(dir / ("data/" + a.deviceID() + "/hello.txt"), "hello\n");

  std::set<std::string> missing;
  // Some series appear only after a poll, an event or a sync, so the scrape is repeated up to 120
  // times, a second apart. The missing names are collected afresh on each pass: one single scrape
  // must hold every wanted family, and after a failure the set shows what the last scrape lacked.
  for (int i = 0; i < 120; ++i) {
    ASSERT_TRUE(client.ListDevices().ok());  // API traffic for the API panels
    auto metrics = testing::curl(dir, {server.url("/metrics", false)});
    std::set<std::string> exposed = exposedFamilies(metrics.body);
    missing.clear();
    for (const auto& n : wanted) {
      if (!exposed.contains(n)) missing.insert(n);
    }
    if (missing.empty()) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  EXPECT_THAT(missing, ::testing::IsEmpty()) << server.process().output();
}

}  // namespace
}  // namespace pernu
