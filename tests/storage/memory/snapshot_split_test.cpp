#include "storage/memory/snapshot_split.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "storage/gzip.hpp"
#include "storage/memory/snapshot.hpp"
#include "support/process.hpp"

namespace pernu {
namespace {

struct Found {
  std::string member;
  std::string text;
  std::optional<std::string> entry;
  bool operator==(const Found&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Found& f) {
  return os << f.member << "[" << f.entry.value_or("-") << "] = " << f.text;
}

struct Splitting {
  std::vector<Found> pieces;
  std::optional<std::string> error;
};

// Splits the document handed over `window` bytes at a time, each window after what the last call
// left unsplit, the way a file is read.
Splitting splitInWindows(std::string_view document, size_t window) {
  Splitting out;
  SnapshotSplitter splitter;
  std::string left;
  for (size_t at = 0;;) {
    size_t take = std::min(window, document.size() - at);
    std::string text = left + std::string(document.substr(at, take));
    at += take;
    std::vector<SnapshotPiece> pieces;
    auto split = splitter.split(text, take == 0, pieces);
    if (!split) {
      out.error = split.error().text();
      return out;
    }
    for (const auto& p : pieces) out.pieces.push_back({p.member, std::string(p.text), p.entry});
    if (take == 0) return out;
    left = text.substr(*split);
  }
}

// Strings with escapes across the sixteen-byte steps of the string scan, a lone escaped quote and
// braces and commas inside strings, an escaped backslash just before a closing quote, keys with escapes, white space anywhere, empty and null members, a member
// given twice.
const std::string kDocument = R"( {
  "devices" : {"D1": {"deviceID": "D1", "label": "a \"quoted} label, that is long"}},
  "tags": ["x", "y\\"], "nextTemplateID" :12,
  "deviceConfig": {
    "D1": {"polled": {"configuration": "{\n  \"folders\": [\n    {\"id\": \"a\\\\\"}\n  ]\n}\\", "hash": 5}},
    "D\u0032" : {} ,
    "D3": null
  },
  "deviceConfig": {},
  "folderDeviceSummary": {"f\u00e9": {"D1": {"globalFiles": 7}}, "g": null},
  "deviceStatus": null,
  "resetTokens": [{}, {}]
}
)";

TEST(SnapshotSplitter, FindsEachMemberAndEachEntryInAnyWindows) {
  const std::vector<Found> want = {
      {"devices", R"({"D1": {"deviceID": "D1", "label": "a \"quoted} label, that is long"}})", std::nullopt},
      {"tags", R"(["x", "y\\"])", std::nullopt},
      {"nextTemplateID", "12", std::nullopt},
      {"deviceConfig",
       R"({"polled": {"configuration": "{\n  \"folders\": [\n    {\"id\": \"a\\\\\"}\n  ]\n}\\", "hash": 5}})",
       "D1"},
      {"deviceConfig", "{}", "D2"},
      {"deviceConfig", "null", "D3"},
      {"folderDeviceSummary", R"({"D1": {"globalFiles": 7}})", "f\u00e9"},
      {"folderDeviceSummary", "null", "g"},
      {"deviceStatus", "null", std::nullopt},
      {"resetTokens", "[{}, {}]", std::nullopt},
  };
  for (size_t window = 1; window <= kDocument.size() + 1; ++window) {
    Splitting s = splitInWindows(kDocument, window);
    ASSERT_FALSE(s.error) << "window " << window << ": " << *s.error;
    ASSERT_EQ(s.pieces, want) << "window " << window;
  }
}

// Strings of every length up to a few blocks of the string scan, full of quotes and runs of
// backslashes: each value is found whole, wherever its escapes fall.
TEST(SnapshotSplitter, FindsTheEndOfAnyString) {
  std::mt19937 rng(9);
  const char alphabet[] = {'"', '\\', '\\', 'x', '{', '}', ','};
  for (size_t length = 0; length < 300; ++length) {
    std::string raw;
    for (size_t i = 0; i < length; ++i) raw += alphabet[rng() % sizeof alphabet];
    const std::string value = nlohmann::json(raw).dump();
    const std::string document = R"({"devices": )" + value + R"(, "deviceConfig": {"D1": )" + value + "}}";
    const std::vector<Found> want = {{"devices", value, std::nullopt}, {"deviceConfig", value, "D1"}};
    for (size_t window : {document.size() + 1, size_t(7), size_t(64), size_t(100)}) {
      Splitting s = splitInWindows(document, window);
      ASSERT_FALSE(s.error) << value << ": " << *s.error;
      ASSERT_EQ(s.pieces, want) << "window " << window;
    }
  }
}

// A member read by entry that is not an object is one piece; the members read by entry are known.
TEST(SnapshotSplitter, AMemberReadByEntryThatIsNotAnObjectIsOnePiece) {
  SnapshotSplitter splitter;
  std::vector<SnapshotPiece> pieces;
  std::string text = R"({"deviceConfig": [1], "folderDeviceSummary": {}})";
  auto split = splitter.split(text, true, pieces);
  ASSERT_TRUE(split.ok()) << split.error().text();
  EXPECT_EQ(*split, text.size());
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].text, "[1]");
  EXPECT_FALSE(pieces[0].entry);
  EXPECT_FALSE(splitter.configsByEntry());
  EXPECT_TRUE(splitter.summariesByEntry());
}

// A broken document is an error however it arrives, and never a shorter document.
TEST(SnapshotSplitter, BrokenDocumentsAreErrorsInAnyWindows) {
  struct Case {
    std::string document;
    const char* error;
  } cases[] = {
      {" ", "JSON: Empty: no JSON found"},
      {"  [1, 2]", "snapshot is not a JSON object"},
      {R"({"devices": {}} {})", "JSON: Unexpected trailing content in the JSON input."},
      {R"({"devices": {"D1": {})", nullptr},
      {R"({"devices" {}})", nullptr},
      {R"({"devices": {} "tags": []})", nullptr},
      {R"({"devices": })", nullptr},
      {R"({"deviceConfig": {"D1": {"polled": "not closed}}})", nullptr},
      {R"({"deviceConfig": {"D1" 5}})", nullptr},
      {R"({"deviceConfig": {"D1": 5 "D2": 6}})", nullptr},
      {"{\"dev\x01ices\": {}}", nullptr},
      {"{\"dev\xffices\": {}}", nullptr},
      {R"({"nextTemplateID": 5)", nullptr},
      {R"({devices: {}})", nullptr},
  };
  for (const auto& c : cases) {
    Splitting whole = splitInWindows(c.document, c.document.size() + 1);
    ASSERT_TRUE(whole.error) << c.document;
    if (c.error) {
      EXPECT_EQ(*whole.error, c.error) << c.document;
    }
    for (size_t window = 1; window <= c.document.size(); ++window) {
      Splitting s = splitInWindows(c.document, window);
      EXPECT_EQ(s.error, whole.error) << c.document << " in windows of " << window;
    }
  }
}

// A file loads as its whole text decodes, over many windows and with a piece longer than a window,
// whoever wrote the gzip stream.
TEST(SnapshotFile, ALargeFileLoadsAsItsWholeTextDecodes) {
  std::mt19937 rng(3);
  auto text = [&](size_t size) {
    std::string t;
    while (t.size() < size) t += "{\n  \"name\": \"host-" + std::to_string(rng() % 100000) + "\",\n  \"path\": \"C:\\\\x\"\n}";
    return t;
  };
  RamState state;
  for (int i = 0; i < 3000; ++i) {
    std::string id = "D" + std::to_string(i);
    Device d;
    d.DeviceID = id;
    d.Label = "device " + std::to_string(i);
    state.Devices.mut()[id] = std::make_shared<Device>(d);
    DeviceConfiguration c;
    c.Device = id;
    c.Stage = "polled";
    // One configuration longer than a window, so that the window grows for it.
    c.Configuration = text(i == 1500 ? 40 << 20 : 10000);
    state.DeviceConfig.mut()[id].mut()["polled"] = std::make_shared<StoredConfiguration>(storedConfiguration(c));
    for (int f = 0; f < 3; ++f) {
      DeviceFolderSummary s;
      s.Device = id;
      s.Folder = "folder-" + std::to_string(f);
      s.GlobalFiles = int64_t(rng() % 1000);
      state.FolderDeviceSummary.mut()[s.Folder].mut()[id] = std::make_shared<DeviceFolderSummary>(s);
    }
  }
  std::string document;
  encodeSnapshot(state, document);
  ASSERT_GT(document.size(), size_t(80) << 20);  // a few windows
  document.append(simdjson::SIMDJSON_PADDING, ' ');
  RamState decoded;
  ASSERT_FALSE(decodeSnapshot(std::string_view(document).substr(0, document.size() - simdjson::SIMDJSON_PADDING),
                              decoded));
  std::string want;
  encodeSnapshot(decoded, want);
  document.resize(document.size() - simdjson::SIMDJSON_PADDING);

  testing::TempDir dir;
  const std::string path = dir / "pernu.db";
  for (bool indexed : {true, false}) {
    testing::writeText(path, indexed ? gzipCompress(document) : testing::runProcess({"gzip", "-1", "-c"}, {}, document).out);
    LoadedSnapshot loaded = loadSnapshotFile(path);
    ASSERT_FALSE(loaded.error) << loaded.error.text();
    std::string got;
    encodeSnapshot(loaded.state, got);
    EXPECT_TRUE(got == want) << (indexed ? "indexed" : "from gzip");
    EXPECT_EQ(loaded.state.DeviceConfig.get().size(), 3000u);
  }
}

}  // namespace
}  // namespace pernu
