/*
 * Pins the exact JSON text that records turn into and how such text is read back. Writing goes
 * through toJson; reading goes through recordFromJson, or through readJson over an nlohmann tree
 * and readSimdjson over a simdjson tree, and the misfit cases hold these paths to the same error
 * texts. Expected texts are compared character for character, so a change in key order, escaping,
 * omitted keys or error wording fails here. The tests share only the constant kT and build their
 * own records.
 */
#include "storage/record_json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json_parse.hpp"
#include "storage/simdjson_view.hpp"

namespace pernu {
namespace {

// The three values are Unix seconds, nanoseconds and the zone's offset in seconds. 1577090993 is
// 08:49:53 UTC, which the offset 3600 shows as 09:49:53, and 500000000 ns prints as .5 because
// trailing zeroes are dropped.
const Time kT{1577090993, 500000000, 3600};  // 2019-12-23T09:49:53.5+01:00

TEST(RecordJson, WritesKeysInOrderWithOmitEmptyAndNullLists) {
  // A zero Device still writes deviceID, apiKey, apiPort and both times; apiAddress, label and
  // tags appear only once they hold something.
  Device bare;
  Device full{"DEV-1", "key<&>", 8384, "fe80::1", "Office", {"a", "b"}, kT, kT};
  Template emptyTemplate;
  // An empty error list keeps its key and is written as null, not as []; an empty device or folder
  // loses its key altogether.
  DeviceFolderErrors noErrors{"D", "f1", {}};
  DeviceConnections conns;
  // Z goes in before A, so A coming first in the output shows that entries follow key order and
  // not insertion order.
  conns.Connections["Z"].Connected = true;
  conns.Connections["A"].Address = "127.0.0.1:22000";

  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {toJson(bare),
       R"({"deviceID":"","apiKey":"","apiPort":0,"createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z"})"},
      {toJson(full),
       R"({"deviceID":"DEV-1","apiKey":"key\u003c\u0026\u003e","apiPort":8384,"apiAddress":"fe80::1","label":"Office","tags":["a","b"],"createdAt":"2019-12-23T09:49:53.5+01:00","updatedAt":"2019-12-23T09:49:53.5+01:00"})"},
      {toJson(emptyTemplate), R"({"createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z"})"},
      {toJson(noErrors), R"({"device":"D","folder":"f1","errors":null})"},
      {toJson(DeviceFolderErrors{}), R"({"errors":null})"},
      {toJson(DeviceStatus{"D", 0, 1.5, false, 0, 12, "/", 0, "", 0, kT, kT}),
       R"({"myID":"D","cpuPercent":1.5,"discoveryEnabled":false,"discoveryMethods":0,"goRoutines":12,"pathSeparator":"/","createdAt":"2019-12-23T09:49:53.5+01:00","updatedAt":"2019-12-23T09:49:53.5+01:00"})"},
      {toJson(conns),
       R"({"total":{"address":"","at":"0001-01-01T00:00:00Z","clientVersion":"","connected":false,"inBytesTotal":0,"outBytesTotal":0,"paused":false,"type":""},"connections":{"A":{"address":"127.0.0.1:22000","at":"0001-01-01T00:00:00Z","clientVersion":"","connected":false,"inBytesTotal":0,"outBytesTotal":0,"paused":false,"type":""},"Z":{"address":"","at":"0001-01-01T00:00:00Z","clientVersion":"","connected":true,"inBytesTotal":0,"outBytesTotal":0,"paused":false,"type":""}}})"},
      {toJson(DeviceConnections{}).substr(toJson(DeviceConnections{}).find("\"connections\"")), R"("connections":{}})"},
      {toJson(FolderLabel{"", ""}), R"({"label":""})"},
      {toJson(User{"admin", "$2b$", "", "", true, {}, {}}),
       R"({"username":"admin","hash":"$2b$","admin":true,"createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z"})"},
      {toJson(Backup{}), R"({"created":"0001-01-01T00:00:00Z","devices":null,"templates":null,"users":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(RecordJson, ReadsKeysCaseInsensitivelyAndIgnoresUnknownOnes) {
  // goroutines and MYID differ from the written keys only in case, and 9000000000 needs a field
  // wider than 32 bits.
  auto status = recordFromJson<DeviceStatus>(
      R"({"goroutines": 12, "MYID": "D", "cpuPercent": 0.25, "unknown": [1, 2], "startTime": "x", "sys": 9000000000})");
  ASSERT_TRUE(status.ok()) << status.error().text();
  EXPECT_EQ(status->GoRoutines, 12);
  EXPECT_EQ(status->Device, "D");
  EXPECT_EQ(status->CPUPercent, 0.25);
  EXPECT_EQ(status->Sys, 9000000000);

  // An exact match wins over a case-insensitive one whatever the order of the keys.
  auto v = recordFromJson<DeviceVersion>(R"({"VERSION": "upper", "version": "exact"})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->Version, "exact");

  auto conn = recordFromJson<DeviceConnection>(R"({"at": "2019-12-23T09:49:53.5+01:00", "connected": true})");
  ASSERT_TRUE(conn.ok());
  // The offset given in the text is kept: the time prints back at +01:00 and is not turned into
  // UTC.
  EXPECT_EQ(conn->At.rfc3339(), "2019-12-23T09:49:53.5+01:00");
  EXPECT_TRUE(conn->Connected);
}

TEST(RecordJson, RoundTripsEveryField) {
  DeviceFolderSummary s;
  s.Device = "D";
  s.Folder = "f/1";
  s.GlobalBytes = 1LL << 40;
  s.NeedFiles = 3;
  s.IgnorePatterns = true;
  s.Sequence = 77;
  s.CreatedAt = kT;
  auto back = recordFromJson<DeviceFolderSummary>(toJson(s));
  ASSERT_TRUE(back.ok());
  // The two records are compared through their JSON. 1LL << 40 is 1099511627776, past 32 bits, and
  // kT takes a fraction and an offset through the trip.
  EXPECT_EQ(toJson(*back), toJson(s));

  Template t{7, "l", 10, "options.x", "set", "{{ .MyID }}", {"t1"}, kT, kT};
  auto tb = recordFromJson<Template>(toJson(t));
  ASSERT_TRUE(tb.ok());
  EXPECT_EQ(toJson(*tb), toJson(t));
}

// A misfit does not end the read. Each document puts the bad key between deviceID and label, and
// both of these must be loaded while the error names the bad field.
TEST(RecordJson, WrongTypesLoadWhatFitsAndReportTheFirstMisfit) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"deviceID": "D", "apiPort": "8384", "label": "L"})",
       "json: cannot unmarshal string into field Device.apiPort of type int64"},
      {R"({"deviceID": "D", "apiPort": 1.5, "label": "L"})",
       "json: cannot unmarshal number 1.5 into field Device.apiPort of type int64"},
      {R"({"deviceID": "D", "tags": "x", "label": "L"})",
       "json: cannot unmarshal string into field Device.tags of type []string"},
      {R"({"deviceID": "D", "createdAt": "yesterday", "label": "L"})",
       "parsing time \"yesterday\" as RFC 3339: invalid syntax"},
  };
  for (const auto& c : cases) {
    // The cases are well-formed JSON, so parse does not throw here and the error comes from
    // fitting the values into the record.
    auto j = nlohmann::json::parse(c.json);
    Device d;
    Error e = readJson(j, d);
    ASSERT_TRUE(e) << c.json;
    EXPECT_EQ(e.text(), c.error);
    EXPECT_EQ(d.DeviceID, "D");
    EXPECT_EQ(d.Label, "L");
    // Read through simdjson's tree (as device answers are), the same record and the same error.
    auto root = parseOnThisThread(c.json);
    ASSERT_TRUE(root) << c.json;
    Device viaSimdjson;
    EXPECT_EQ(readSimdjson(SimdjsonView(*root), viaSimdjson).text(), c.error);
    EXPECT_EQ(toJson(viaSimdjson), toJson(d));
    // The one-call form starts from the text itself and must report the same error as the two tree
    // readers.
    EXPECT_EQ(recordFromJson<Device>(c.json).error().text(), c.error);
  }
  DeviceStatus s;
  // 3000000000 is above the int32 maximum of 2147483647, so it is reported and not wrapped. The
  // message spells the field goRoutines, as the record writes it, and not as the input did.
  EXPECT_EQ(readJson(nlohmann::json::parse(R"({"goroutines": 3000000000})"), s).text(),
            "json: cannot unmarshal number 3000000000 into field DeviceStatus.goRoutines of type int32");
  // A device using more than 2 GiB still reads.
  DeviceStatus big;
  EXPECT_FALSE(readJson(nlohmann::json::parse(R"({"alloc": 5000000000})"), big));
  EXPECT_EQ(big.Alloc, 5000000000);
  // There is no key to name when the whole document has the wrong type, so DeviceStatus stands
  // both as the field and as the type.
  EXPECT_EQ(readJson(nlohmann::json::parse("[1]"), s).text(),
            "json: cannot unmarshal array into field DeviceStatus of type DeviceStatus");
  // null is accepted for a number and for a string alike, without an error.
  EXPECT_FALSE(readJson(nlohmann::json::parse(R"({"alloc": null, "myID": null})"), s));
  // What simdjson refuses reads the general way, whose errors say where the text stops being JSON,
  // or that a number is out of range.
  EXPECT_EQ(recordFromJson<Device>("{\"deviceID\": ").error().text(), parseJson("{\"deviceID\": ").error().text());
  // 1e999 is valid JSON grammar but exceeds the largest double, about 1.8e308. The wanted error is
  // taken from parseJson, so its wording is not repeated here.
  EXPECT_EQ(recordFromJson<DeviceStatus>(R"({"alloc": 1e999})").error().text(),
            parseJson(R"({"alloc": 1e999})").error().text());
  // This number parses without trouble, so unlike the two errors above, this one comes from the
  // range of the field.
  EXPECT_EQ(recordFromJson<DeviceStatus>(R"({"goroutines": 3000000000})").error().text(),
            "json: cannot unmarshal number 3000000000 into field DeviceStatus.goRoutines of type int32");
}

}  // namespace
}  // namespace pernu
