/*
 * Checks the protobuf encoding of the storage records against protoc, so the encoder is not judged
 * only by its own decoder. Each test fills a record, encodes it with encodeProto and compares the
 * text protoc prints for those bytes, either with the message's schema or as raw field numbers.
 * The backup test also reads its bytes back through decodeBackup. The tests need protoc on the
 * machine and db.proto in the source tree.
 */
#include "storage/record_proto.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process.hpp"

namespace pernu {
namespace {

using testing::runProcess;

// protoc itself decodes what we encode: a real oracle for the bytes.
std::string protocDecode(const std::string& bytes, const std::string& message) {
  std::vector<std::string> args = {"protoc"};
  // Without a message name protoc needs no schema and prints bare field numbers and wire values,
  // which pins the numbers themselves.
  if (message.empty()) {
    args.push_back("--decode_raw");
  } else {
    args.push_back("-I" PERNU_SOURCE_DIR "/src/storage");
    args.push_back("-I/usr/include");
    args.push_back("--decode=" + message);
    args.push_back("db.proto");
  }
  auto r = runProcess(args, {}, bytes);
  // EXPECT, since ASSERT returns void and cannot be used in a function that returns a string.
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST(RecordProto, DeviceWithOnlyAnIdStillCarriesBothTimes) {
  Device d;
  d.DeviceID = "D";
  std::string bytes = encodeProto(d);
  // Raw decoding shows varints unsigned, so the negative seconds appear as 2^64 - 62135596800 =
  // 18446744011573954816.
  EXPECT_EQ(protocDecode(bytes, ""), "1: \"D\"\n32 {\n  1: 18446744011573954816\n}\n33 {\n  1: 18446744011573954816\n}\n");
  EXPECT_EQ(protocDecode(bytes, "Device"),
            "device_id: \"D\"\ncreated_at {\n  seconds: -62135596800\n}\nupdated_at {\n  seconds: -62135596800\n}\n");
}

TEST(RecordProto, FieldsInNumberOrderZeroesLeftOutNegativesAsTenByteVarints) {
  DeviceStatus s;
  s.Device = "D";
  s.Alloc = -1;
  s.CPUPercent = 2.5;
  s.GoRoutines = 12;
  // The third value, 3600, has no counterpart in the expected text: only seconds and nanos are
  // encoded.
  s.CreatedAt = Time{1577090993, 500000000, 3600};
  s.UpdatedAt = s.CreatedAt;
  std::string bytes = encodeProto(s);
  // Field 2 holds -1 as the ten-byte varint ff ff ff ff ff ff ff ff ff 01.
  EXPECT_NE(bytes.find(std::string("\x10\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11)), std::string::npos);
  EXPECT_EQ(protocDecode(bytes, "DeviceStatus"),
            "device: \"D\"\nalloc: -1\ncpu_percent: 2.5\ngo_routines: 12\n"
            "created_at {\n  seconds: 1577090993\n  nanos: 500000000\n}\n"
            "updated_at {\n  seconds: 1577090993\n  nanos: 500000000\n}\n");
}

TEST(RecordProto, BackupHoldsDevicesTemplatesUsersAndNotificationRules) {
  Backup b;
  b.Version = "1.0.2";
  b.Created = Time{1577090993, 0, 0};
  b.Devices = {Device{"D1", "k", 8384, "", "", {"t"}, {}, {}}, Device{"D2", "", 0, "h", "", {}, {}, {}}};
  b.Templates = {Template{1, "", 0, "options", "set", "{}", {}, {}, {}}};
  b.Users = {User{"admin", "$2b$10$x", "Admin Istrator", "admin@example.com", true, {}, {}}};
  b.NotificationRules = {{.ID = 3, .Condition = "offline", .Tags = {"a", "b"}, .For = "15m"}};
  std::string decoded = protocDecode(encodeProto(b), "Backup");
  // A search, not a full comparison: it pins this run of adjacent fields and leaves what follows
  // them open. The member For is hold_for in the schema.
  EXPECT_NE(decoded.find("notification_rules {\n  id: 3\n  condition: \"offline\"\n  tags: \"a\"\n  tags: \"b\"\n"
                         "  hold_for: \"15m\"\n"),
            std::string::npos)
      << decoded;
  auto back = decodeBackup(encodeProto(b));
  // ASSERT, because the lines below dereference the result and then index its first rule.
  ASSERT_TRUE(back.ok()) << back.error().text();
  ASSERT_EQ(back->NotificationRules.size(), 1u);
  EXPECT_THAT(back->NotificationRules[0].Tags, ::testing::ElementsAre("a", "b"));
  EXPECT_EQ(back->NotificationRules[0].For, "15m");
  EXPECT_TRUE(decoded.starts_with("version: \"1.0.2\"\ncreated {\n  seconds: 1577090993\n}\ndevices {\n  device_id: \"D1\"\n"))
      << decoded;
  // The two empty strings between the port and the tags leave no trace in the output.
  EXPECT_NE(decoded.find("  api_port: 8384\n  tags: \"t\"\n"), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("templates {\n  id: 1\n  key: \"options\"\n  op: \"set\"\n  template: \"{}\"\n"),
            std::string::npos)
      << decoded;
  EXPECT_NE(decoded.find("users {\n  username: \"admin\"\n  hash: \"$2b$10$x\"\n  name: \"Admin Istrator\"\n"
                         "  email: \"admin@example.com\"\n  admin: true\n"),
            std::string::npos)
      << decoded;
}

TEST(RecordProto, ConnectionsMapEntriesInKeyOrder) {
  DeviceConnections c;
  // Z is inserted before A, yet A is expected first. Naming a key creates its entry, and its
  // untouched time is still written, as is that of the total.
  c.Connections["Z"].Connected = true;
  c.Connections["A"].InBytesTotal = 5;
  EXPECT_EQ(protocDecode(encodeProto(c), "DeviceConnections"),
            "total {\n  at {\n    seconds: -62135596800\n  }\n}\n"
            "connections {\n  key: \"A\"\n  value {\n    at {\n      seconds: -62135596800\n    }\n    in_bytes_total: 5\n  }\n}\n"
            "connections {\n  key: \"Z\"\n  value {\n    at {\n      seconds: -62135596800\n    }\n    connected: true\n  }\n}\n");
}

}  // namespace
}  // namespace pernu
