#include "elastic/documents.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/digest.hpp"

namespace pernu {
namespace {

using ::testing::HasSubstr;

Time at(const char* rfc3339) { return Time::parseRFC3339(rfc3339).value(); }

TEST(ElasticDocuments, DailyIndicesFollowTheLocalDate) {
  struct Case {
    const char* time;
    const char* index;
  } cases[] = {
      {"2021-03-07T00:00:00+01:00", "status.2021-03-07"},       // just after local midnight
      {"2021-03-06T23:59:59.999+01:00", "status.2021-03-06"},   // just before it
      {"2021-03-06T23:30:00Z", "status.2021-03-06"},
      {"2021-03-06T20:30:00-05:00", "status.2021-03-06"},       // already the 7th in UTC
      {"2020-12-31T23:59:59-10:00", "status.2020-12-31"},
      {"1969-12-31T23:59:59Z", "status.1969-12-31"},
  };
  for (const auto& c : cases) EXPECT_EQ(dailyIndex("status", at(c.time)), c.index) << c.time;
}

event makeEvent(const std::string& type, const std::string& data) {
  event e;
  e.ID = 42;
  e.Type = type;
  e.Time = at("2021-03-07T10:11:12.123456789+01:00");
  e.Data = nlohmann::json::parse(data);
  return e;
}

TEST(ElasticDocuments, EventDataIsEnrichedByType) {
  struct Case {
    const char* type;
    const char* data;
    const char* exported;
  } cases[] = {
      {"ItemFinished", R"({"item":"a/b","error":null,"folder":"f"})",
       R"({"error":null,"folder":"f","item":"a/b","path":"a/b","success":true})"},
      {"ItemStarted", R"({"item":"x","error":"denied"})", R"({"error":"denied","item":"x","path":"x","success":false})"},
      {"ItemFinished", R"({"folder":"f"})", R"({"folder":"f"})"},
      {"LocalChangeDetected", R"({"path":"p/q","action":"modified"})",
       R"({"action":"modified","item":"p/q","path":"p/q"})"},
      {"RemoteChangeDetected", R"({"path":"r"})", R"({"item":"r","path":"r"})"},
      {"ItemFinished", R"(["not","an","object"])", R"(["not","an","object"])"},
      {"FolderSummary", R"({"item":"i","error":null})", R"({"error":null,"item":"i"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exportedEventData(makeEvent(c.type, c.data)).dump(), c.exported) << c.type << " " << c.data;
  }
}

TEST(ElasticDocuments, AnEventLandsOnTheDocumentItsTextNames) {
  Time now = at("2021-03-07T00:00:01+01:00");
  auto doc = eventDocument("DEVICE-1", makeEvent("ItemFinished", R"({"item":"a","error":null})"), now);
  EXPECT_EQ(doc.index, "events.2021-03-07");
  EXPECT_EQ(doc.body,
            R"({"device":"DEVICE-1","id":42,"type":"ItemFinished","time":"2021-03-07T10:11:12.123456789+01:00",)"
            R"("data":{"error":null,"item":"a","path":"a","success":true}})");
  EXPECT_EQ(doc.id, base64Encode(sha224(doc.body), false));
  EXPECT_EQ(doc.id.size(), 38u);
  // Delivered again, even a day later: the same document. Another device's: another one.
  Time later = now.addSeconds(86400);
  EXPECT_EQ(eventDocument("DEVICE-1", makeEvent("ItemFinished", R"({"error":null,"item":"a"})"), later).id, doc.id);
  EXPECT_NE(eventDocument("DEVICE-2", makeEvent("ItemFinished", R"({"item":"a","error":null})"), now).id, doc.id);
  EXPECT_EQ(exportedEventTypes().size(), 28u);
}

TEST(ElasticDocuments, StatusVersionAndConnectionsTotals) {
  Time now = at("2021-03-07T08:00:00+01:00");
  DeviceStatus status;
  status.Device = "DEV";
  status.CPUPercent = 1.5;
  auto s = statusDocument(status, now);
  EXPECT_EQ(s.index, "status.2021-03-07");
  EXPECT_TRUE(s.id.empty());
  EXPECT_THAT(s.body, HasSubstr(R"("myID":"DEV")"));
  EXPECT_EQ(s.body.find('\n'), std::string::npos);

  DeviceVersion version;
  version.Version = "v1.19.2";
  EXPECT_EQ(versionDocument(version, now).index, "versions.2021-03-07");

  DeviceConnections connections;
  connections.Total.InBytesTotal = 7;
  connections.Connections["PEER"].InBytesTotal = 3;
  auto c = connectionsDocument(connections, now);
  EXPECT_EQ(c.index, "connections.2021-03-07");
  EXPECT_THAT(c.body, HasSubstr(R"("at":"2021-03-07T08:00:00+01:00")"));
  EXPECT_THAT(c.body, HasSubstr(R"("inBytesTotal":7)"));
  EXPECT_THAT(c.body, ::testing::Not(HasSubstr("PEER")));
}

// An entry lands in the index of the local day it was recorded, with the API's members and its
// details as an object.
TEST(ElasticDocuments, AnAuditEntryGoesToItsDaysIndexAsTheApiListsIt) {
  AuditEntry entry{.ID = 17,
                   .At = at("2021-03-06T23:30:00-05:00"),
                   .Actor = "ann",
                   .Via = "cookie",
                   .Address = "::1",
                   .Action = "device.changed",
                   .Target = "DEV",
                   .Details = R"({"label":{"old":"a","new":"b\n"}})"};
  auto doc = auditDocument(entry);
  EXPECT_EQ(doc.index, "audit.2021-03-06");
  EXPECT_TRUE(doc.id.empty());
  EXPECT_EQ(doc.body.find('\n'), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(doc.body), nlohmann::json::parse(R"({"id":17,"time":"2021-03-06T23:30:00-05:00",
      "actor":"ann","via":"cookie","address":"::1","action":"device.changed","target":"DEV",
      "details":{"label":{"old":"a","new":"b\n"}}})"));
}

TEST(ElasticDocuments, AConfigurationChangeCarriesBothTextsAndTheirDiff) {
  Time now = at("2021-03-07T08:00:00Z");
  std::string before = "{\n  \"options\": {\n    \"maxRecvKbps\": 0\n  },\n  \"version\": 37\n}\n";
  std::string after = "{\n  \"options\": {\n    \"maxRecvKbps\": 100\n  },\n  \"version\": 37\n}\n";
  auto doc = configChangeDocument("DEV", after, before, now);
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->index, "configs.2021-03-07");
  auto body = nlohmann::json::parse(doc->body);
  EXPECT_EQ(body["device"], "DEV");
  EXPECT_EQ(body["at"], "2021-03-07T08:00:00Z");
  EXPECT_EQ(body["old"]["options"]["maxRecvKbps"], 0);
  EXPECT_EQ(body["new"]["options"]["maxRecvKbps"], 100);
  EXPECT_EQ(body["diff"],
            "--- DEV.json.old\n+++ DEV.json.new\n@@ -1,5 +1,5 @@\n {\n   \"options\": {\n-    \"maxRecvKbps\": 0\n"
            "+    \"maxRecvKbps\": 100\n   },\n   \"version\": 37\n");
  EXPECT_THAT(doc->body, HasSubstr(R"("old":{"options":{"maxRecvKbps":0},"version":37})"));
  EXPECT_EQ(doc->body.find('\n'), std::string::npos);

  auto unchanged = configChangeDocument("DEV", before, before, now);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(nlohmann::json::parse(unchanged->body)["diff"], "");

  EXPECT_FALSE(configChangeDocument("DEV", "{not json", before, now));
  EXPECT_FALSE(configChangeDocument("DEV", after, "", now));
}

}  // namespace
}  // namespace pernu
