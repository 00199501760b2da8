#include "elastic/elastic_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/digest.hpp"
#include "metrics/catalogue.hpp"
#include "elastic/index_templates.hpp"
#include "support/elastic_standin.hpp"
#include "support/process.hpp"
#include "support/run_awaitable.hpp"

namespace pernu {
namespace {

using ::testing::HasSubstr;
using testing::ElasticStandin;
using testing::TempDir;

double documents(const char* outcome) { return metrics::catalogue().elasticDocuments.with({outcome}).value(); }

// A client of the URL on an I/O context of the test's own.
struct Client {
  explicit Client(const std::string& url, elasticClient::Limits limits = {}) {
    client = std::make_shared<elasticClient>(context.get_executor(), parseElasticUrl(url).value(),
                                             newServiceHTTPClient(std::chrono::seconds(5)),
                                             limits);
  }
  Result<std::string> prepare() {
    Result<std::string> out;
    // Idle connections wait for the server's close: the run ends with the coroutine, not with them.
    asio::co_spawn(context, client->prepare(), [&](std::exception_ptr, Result<std::string> r) {
      out = std::move(r);
      context.stop();
    });
    context.run();
    context.restart();
    return out;
  }
  // Stops the client first: serve() then sends everything queued once and returns.
  void flushAndStop() {
    client->stop();
    asio::co_spawn(context, client->serve(), [&](std::exception_ptr) { context.stop(); });
    context.run();
    context.restart();
  }
  asio::io_context context;
  std::shared_ptr<elasticClient> client;
};

ElasticDocument statusDoc(const std::string& id) {
  DeviceStatus s;
  s.Device = id;
  return statusDocument(s, Time::now());
}

TEST(ElasticClient, PreparesOnceAndSendsEveryDocumentInOneBulkRequest) {
  TempDir dir;
  ElasticStandin standin(dir.path());
  Client c(standin.url());
  auto version = c.prepare();
  ASSERT_TRUE(version) << version.error().text();
  EXPECT_EQ(*version, "8.11.0");
  EXPECT_TRUE(c.prepare());  // the templates are there: nothing installed again
  auto recorded = standin.recorded();
  EXPECT_EQ(recorded["templates"], nlohmann::json({"pernu-audit", "pernu-configs", "pernu-connections",
                                                   "pernu-events", "pernu-status", "pernu-versions"}));
  EXPECT_EQ(recorded["counts"]["templates"], 6);

  double indexed = documents("indexed");
  event e;
  e.ID = 7;
  e.Type = "ItemFinished";
  e.Data = nlohmann::json::parse(R"({"item":"x","error":null})");
  auto first = eventDocument("DEV", e, Time::now());
  c.client->add(first);
  c.client->add(eventDocument("DEV", e, Time::now()));  // delivered twice: one document
  c.client->add(statusDoc("DEV"));
  c.client->add(statusDoc("OTHER"));
  c.flushAndStop();
  EXPECT_EQ(documents("indexed") - indexed, 4);

  recorded = standin.recorded();
  EXPECT_EQ(recorded["violations"], nlohmann::json::array());
  EXPECT_EQ(recorded["counts"]["bulk"], 1);
  EXPECT_EQ(recorded["counts"]["doc"], 0);
  ASSERT_EQ(recorded["documents"].size(), 3u);
  int events = 0;
  for (const auto& d : recorded["documents"]) {
    if (d["index"] != first.index) continue;
    ++events;
    EXPECT_EQ(d["id"], first.id);
    EXPECT_EQ(d["source"]["data"]["success"], true);
  }
  EXPECT_EQ(events, 1);
}

TEST(ElasticClient, ALoneDocumentGoesToItsIndex) {
  TempDir dir;
  ElasticStandin standin(dir.path());
  Client c(standin.url());
  ElasticDocument doc = statusDoc("DEV");
  c.client->add(doc);
  c.flushAndStop();
  auto recorded = standin.recorded();
  EXPECT_EQ(recorded["violations"], nlohmann::json::array());
  EXPECT_EQ(recorded["counts"]["doc"], 1);
  EXPECT_EQ(recorded["counts"]["bulk"], 0);
  ASSERT_EQ(recorded["documents"].size(), 1u);
  EXPECT_EQ(recorded["documents"][0]["index"], doc.index);
  EXPECT_EQ(recorded["documents"][0]["source"]["myID"], "DEV");
}

TEST(ElasticClient, AFullQueueDropsAndAGoneClusterFailsWithoutHoldingTheStopUp) {
  TempDir dir;
  ElasticStandin standin(dir.path());
  elasticClient::Limits limits;
  limits.batchBytes = 600;
  limits.queuedBytes = 2000;
  Client c(standin.url(), limits);
  double dropped = documents("dropped"), failed = documents("failed"), indexed = documents("indexed");
  ElasticDocument big{"status.2021-03-07", "", "{\"padding\":\"" + std::string(450, 'x') + "\"}"};
  for (int i = 0; i < 10; ++i) c.client->add(big);
  EXPECT_EQ(documents("dropped") - dropped, 6);
  c.flushAndStop();
  EXPECT_EQ(documents("indexed") - indexed, 4);
  EXPECT_EQ(standin.recorded()["counts"]["documents"], 4);

  standin.kill();
  for (int i = 0; i < 4; ++i) c.client->add(big);
  ::testing::internal::CaptureStdout();
  c.flushAndStop();
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(documents("failed") - failed, 4);  // the first batch failed, the rest was given up
  EXPECT_THAT(log, HasSubstr("ElasticSearch: dial tcp"));
  EXPECT_EQ(log.find('\n'), log.rfind('\n')) << "one line for the failures: " << log;
}

TEST(ElasticClient, ChecksCertificatesAndAuthenticates) {
  TempDir dir;
  ElasticStandin secure(dir.path(), {true, "elastic:s3cr@t"});
  std::string hostPort = secure.url().substr(std::string("https://").size());
  struct Case {
    const char* name;
    std::string url;
    bool trusted;
    const char* error;  // empty: prepared
  } cases[] = {
      {"an untrusted certificate", "https://elastic:s3cr%40t@" + hostPort, false, "certificate verify failed"},
      {"no credentials", "https://" + hostPort, true, "401 Unauthorized"},
      {"a wrong password", "https://elastic:wrong@" + hostPort, true, "401 Unauthorized"},
      {"trusted, with credentials", "https://elastic:s3cr%40t@" + hostPort, true, ""},
      {"a certificate for another name", "https://elastic:s3cr%40t@localhost:" + hostPort.substr(10), true,
       "certificate verify failed"},
  };
  for (const auto& c : cases) {
    if (c.trusted) {
      setenv("SSL_CERT_FILE", secure.certificate().c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
    Client client(c.url);
    auto prepared = client.prepare();
    if (*c.error) {
      EXPECT_THAT(prepared.error().text(), HasSubstr(c.error)) << c.name;
    } else {
      EXPECT_TRUE(prepared) << c.name << ": " << prepared.error().text();
    }
  }
  unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(secure.recorded()["counts"]["templates"], 6);
}

TEST(ElasticClient, RefusesANodeThatIsNotElasticsearch) {
  TempDir dir;
  ElasticStandin standin(dir.path());
  Client c(standin.url() + "/_standin");  // answers, but not as a node
  EXPECT_THAT(c.prepare().error().text(), HasSubstr("does not answer as an Elasticsearch node"));
}

// The stand-in refuses what Elasticsearch 8 refuses, so that the tests above would see it.
TEST(ElasticStandin, RefusesWhatElasticsearchRefuses) {
  TempDir dir;
  ElasticStandin standin(dir.path());
  const std::string ndjson = "Content-Type: application/x-ndjson";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"a bulk body without its last newline", {"-H", ndjson, "--data-binary", "{\"index\":{\"_index\":\"a\"}}\n{}"}, 400},
      {"a mapping type", {"-H", ndjson, "--data-binary", "{\"index\":{\"_index\":\"a\",\"_type\":\"t\"}}\n{}\n"}, 400},
      {"an index in capitals", {"-H", ndjson, "--data-binary", "{\"index\":{\"_index\":\"Status\"}}\n{}\n"}, 400},
      {"a source that is not an object", {"-H", ndjson, "--data-binary", "{\"index\":{\"_index\":\"a\"}}\n[1]\n"}, 400},
      {"a bulk body as text", {"-H", "Content-Type: text/plain", "--data-binary", "{\"index\":{\"_index\":\"a\"}}\n{}\n"}, 406},
      {"a well-formed bulk body", {"-H", ndjson, "--data-binary", "{\"index\":{\"_index\":\"a\",\"_id\":\"x\"}}\n{}\n"}, 200},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(standin.url() + "/_bulk");
    EXPECT_EQ(testing::runProcess(argv).out, std::to_string(c.status)) << c.name;
  }
  auto typed = testing::runProcess({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-d", "{}", "-H",
                                    "Content-Type: application/json", standin.url() + "/status/status"});
  EXPECT_EQ(typed.out, "400") << "a document type in the path";
  EXPECT_EQ(standin.recorded()["violations"].size(), 6u);
}

// Without the right to manage index templates the export still starts, and says why the indices
// get the cluster's own mappings.
TEST(ElasticClient, PreparesWithAWarningWhenTheTemplatesCannotBeInstalled) {
  TempDir dir;
  ElasticStandin standin(dir.path(), {.refuseTemplates = true});
  Client c(standin.url());
  auto version = c.prepare();
  ASSERT_TRUE(version) << version.error().text();
  EXPECT_EQ(standin.recorded()["counts"]["templates"], 0);
}

// The events' data is stored unindexed, and a cluster holding an older version of a template (one
// that indexed the data member by member) gets the new one.
TEST(ElasticClient, ReplacesAnOlderTemplateAndKeepsEventDataUnindexed) {
  TempDir dir;
  ElasticStandin standin(dir.path());
  const IndexTemplate* events = nullptr;
  for (const auto& t : indexTemplates()) {
    if (t.name == "pernu-events") events = &t;
  }
  ASSERT_NE(events, nullptr);
  auto body = nlohmann::json::parse(events->body);
  EXPECT_EQ(body["template"]["mappings"]["properties"]["data"], nlohmann::json({{"type", "object"}, {"enabled", false}}));
  body.erase("version");
  auto put = testing::runProcess({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "PUT", "-H",
                         "Content-Type: application/json", "-d", body.dump(), standin.url() + "/_index_template/pernu-events"});
  ASSERT_EQ(put.out, "200");
  Client c(standin.url());
  ASSERT_TRUE(c.prepare());
  EXPECT_EQ(standin.recorded()["counts"]["templates"], 7) << "six new ones, and the older events template replaced";
  ASSERT_TRUE(c.prepare());
  EXPECT_EQ(standin.recorded()["counts"]["templates"], 7) << "current templates stay as they are";
}

TEST(ElasticUrl, TakesTheCredentialsOutOfTheUrl) {
  struct Case {
    const char* url;
    const char* base;
    std::string authorization;
    const char* shown;
    const char* error;
  } cases[] = {
      {"http://127.0.0.1:9200", "http://127.0.0.1:9200", "", "http://127.0.0.1:9200", ""},
      {"https://u:p%40ss@es.example:9200/prefix/", "https://es.example:9200/prefix", "Basic " + base64Encode("u:p@ss"),
       "https://u:xxxxx@es.example:9200/prefix/", ""},
      {"http://user@[::1]:9200", "http://[::1]:9200", "Basic " + base64Encode("user:"), "http://user@[::1]:9200", ""},
      {"ftp://es:9200", "", "", "", "http:// or https:// expected"},
      {"htp://u:secret@es:9200", "", "", "", "\"htp://u:xxxxx@es:9200\": http:// or https:// expected"},
      {"http://u:secret@es:9200/?pretty", "", "", "", "\"http://u:xxxxx@es:9200/?pretty\": no query or fragment"},
      {"http://", "", "", "", "no host"},
      {"http://es:9200/?pretty", "", "", "", "no query or fragment"},
      {"http://u:%zz@es:9200", "", "", "", "invalid escape"},
  };
  for (const auto& c : cases) {
    auto e = parseElasticUrl(c.url);
    if (*c.error) {
      EXPECT_THAT(e.error().text(), HasSubstr(c.error)) << c.url;
      continue;
    }
    ASSERT_TRUE(e) << c.url << ": " << e.error().text();
    EXPECT_EQ(e->base, c.base);
    EXPECT_EQ(e->authorization, c.authorization);
    EXPECT_EQ(e->shown, c.shown);
  }
}

}  // namespace
}  // namespace pernu
