/*
 * Pins down four functions that work on a device configuration as JSON text. One writes a parsed
 * tree in a fixed layout, a second gets the same text straight from a raw answer, a third looks up
 * a device's name, and the last decides whether a generated configuration and a polled one differ.
 * The cases are tables of literal inputs with no state between them, and malformed input has to
 * give an empty result or a plain comparison, not a failure.
 */
#include "engine/config_text.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "core/digest.hpp"
#include "core/json_parse.hpp"
#include "support/process.hpp"

namespace pernu {
namespace {

TEST(ConfigurationText, IsStableSortedIndentedAndEscaped) {
  // The number `big` fits in 64 unsigned bits, yet the expected text ends in 567000 and not in
  // 567890: it is written as a double's shortest digits, 1.2345678901234567e19, padded with zeros.
  // The members are given out of alphabetical order at both levels, so the sorting shows.
  auto config = nlohmann::json::parse(R"({
    "version": 36,
    "options": {"urURL": "https://data.example/newdata?a=1&b=<2>", "listenAddresses": ["default"], "maxSendKbps": 0},
    "folders": [],
    "devices": [{"name": "st1", "deviceID": "D5L", "addresses": ["dynamic"]}],
    "gui": {"enabled": true, "ratio": 0.5, "big": 12345678901234567890}
  })");
  std::string text = configurationText(config);
  EXPECT_EQ(text,
            "{\n"
            "  \"devices\": [\n"
            "    {\n"
            "      \"addresses\": [\n"
            "        \"dynamic\"\n"
            "      ],\n"
            "      \"deviceID\": \"D5L\",\n"
            "      \"name\": \"st1\"\n"
            "    }\n"
            "  ],\n"
            "  \"folders\": [],\n"
            "  \"gui\": {\n"
            "    \"big\": 12345678901234567000,\n"
            "    \"enabled\": true,\n"
            "    \"ratio\": 0.5\n"
            "  },\n"
            "  \"options\": {\n"
            "    \"listenAddresses\": [\n"
            "      \"default\"\n"
            "    ],\n"
            "    \"maxSendKbps\": 0,\n"
            "    \"urURL\": \"https://data.example/newdata?a=1\\u0026b=\\u003c2\\u003e\"\n"
            "  },\n"
            "  \"version\": 36\n"
            "}");
  // Reading the text back and writing it again gives the same bytes, so hashes compare.
  EXPECT_EQ(sha256Hex(configurationText(nlohmann::json::parse(text))), sha256Hex(text));
}

// A device's answer gives the text that reading it as a tree and writing that gives, byte for byte,
// however it is written; and nothing when it is no JSON object.
TEST(ConfigurationText, OfAnAnswerIsTheTextOfItsTree) {
  // The slow but plain route that serves as the reference: parse the whole answer, refuse what is
  // no object, then write the tree.
  auto viaTree = [](const std::string& answer) -> std::optional<std::string> {
    auto tree = parseJson(answer);
    if (!tree || !tree->is_object()) return std::nullopt;
    return configurationText(*tree);
  };
  // Counting the outer object, `deep` nests 601 levels and `nested` 101, so the depth limit must
  // lie between the two.
  std::string deep = "{\"a\": " + std::string(600, '[') + std::string(600, ']') + "}";
  std::string nested = "{\"a\": " + std::string(100, '[') + "1" + std::string(100, ']') + "}";
  // The inputs are those where a direct conversion could easily part from a parser: number forms
  // and extremes, a repeated key whose later value has another type, escapes, a byte order mark, a
  // lone surrogate, invalid UTF-8, and text left over after the object.
  std::vector<std::string> answers = {
      testing::readText(std::string(PERNU_SOURCE_DIR) + "/bench/fleet/samples/syncthing-system-config.json"),
      R"({"b": 1, "a": {"z": [1, 2.5, -0, -0.0, 1e2, 1E-7, 12345678901234567890, -9223372036854775808]}})",
      R"({"dup": 1, "x": true, "dup": {"later": "wins"}, "y": null, "": ""})",
      R"({"text": "\u00e9\ud83d\ude00 <&> \"q\" \\ \/ \b\f\n\r\t \u0001 \u2028 é"})",
      R"({"num": 0.1, "pi": 3.141592653589793, "big": 1.7976931348623157e308, "tiny": 5e-324, "int": 9007199254740993})",
      "\xef\xbb\xbf{\"bom\": 1}",
      R"({"huge": 123456789012345678901234567890, "neg": -123456789012345678901234})",
      R"({"lone": "\ud800"})",
      "{\"bad utf8\": \"\xff\"}",
      nested,
      deep,
      deep + "x",
      R"({"a": 1} trailing)",
      "[1, 2]",
      "\"text\"",
      "",
      "{",
      "  {\"spaced\" : [ ] , \"e\" : { } }  \n",
  };
  for (const auto& answer : answers) {
    // Two empty optionals compare equal, so a refused answer passes only if both routes refuse it.
    // The message is cut to 80 characters because some answers are very long.
    EXPECT_TRUE(configurationTextOfAnswer(answer) == viaTree(answer)) << answer.substr(0, 80);
  }
  // The loop shows only that both routes agree. These two lines fix which side of the depth limit
  // each input falls on.
  EXPECT_FALSE(configurationTextOfAnswer(deep)) << "nests deeper than a document may";
  EXPECT_TRUE(configurationTextOfAnswer(nested));
}

TEST(ConfigurationText, DeviceNameOfTheDeviceItself) {
  std::string text = R"({"devices": [{"deviceID": "OTHER", "name": "peer"}, {"deviceID": "ME", "name": "laptop"}]})";
  // Ids match by exact case, and the order of members within an entry does not matter. An unknown
  // id, a missing or non-string name, a `devices` that is no list and text that is not JSON all
  // give the empty string. Escapes in the name come back decoded.
  struct Case {
    std::string text, id, want;
  } cases[] = {
      {text, "ME", "laptop"},
      {text, "me", ""},
      {text, "NONE", ""},
      {R"({"devices": [{"deviceID": "ME"}]})", "ME", ""},
      {"not json", "ME", ""},
      {R"({"devices": "ME"})", "ME", ""},
      {R"({"devices": [{"name": "x"}, {"name": "named first", "deviceID": "ME"}]})", "ME", "named first"},
      {R"({"devices": [{"deviceID": "ME", "name": "caf\u00e9 \u003cone\u003e"}]})", "ME", "café <one>"},
      {R"({"devices": [{"deviceID": "ME", "name": 7}]})", "ME", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(deviceName(c.text, c.id), c.want) << c.text << " " << c.id;
}

// Only what the device rewrites is overlooked (the empty folder and device lists generation writes
// as null, the order of its devices and folders); any other difference is a change to post.
TEST(ConfigurationText, TheSameConfigurationAsTheDeviceReportsIt) {
  // A null equals an empty list only for `devices` and `folders` at the top level;
  // `pendingDevices`, or a `folders` inside `options`, counts as different. Text that does not
  // parse is the same only as identical text. In the last row one entry has no `deviceID`, and
  // there the swapped order is a change.
  struct Case {
    std::string generated, polled;
    bool same;
  } cases[] = {
      {R"({"a":1})", R"({"a":1})", true},
      {R"({"devices":null,"folders":null,"options":{}})", R"({"devices":[],"folders":[],"options":{}})", true},
      {R"({"folders":null})", R"({"folders":[{"id":"x"}]})", false},
      {R"({"folders":[{"id":"x"}]})", R"({"folders":[]})", false},
      {R"({"folders":null,"options":{"x":1}})", R"({"folders":[],"options":{"x":2}})", false},
      {R"({"pendingDevices":null})", R"({"pendingDevices":[]})", false},
      {R"({"options":{"folders":null}})", R"({"options":{"folders":[]}})", false},
      {"not json", "not json", true},
      {"not json", "{}", false},
      // The device's own order of devices, folders and a folder's devices is no change.
      {R"({"devices":[{"deviceID":"A"},{"deviceID":"B","name":"b"}]})",
       R"({"devices":[{"deviceID":"B","name":"b"},{"deviceID":"A"}]})", true},
      {R"({"folders":[{"id":"f1","devices":[{"deviceID":"A"},{"deviceID":"B"}]},{"id":"f2"}]})",
       R"({"folders":[{"id":"f2"},{"id":"f1","devices":[{"deviceID":"B"},{"deviceID":"A"}]}]})", true},
      // A changed member of a reordered entry, a device more, other lists' order: changes.
      {R"({"devices":[{"deviceID":"A"},{"deviceID":"B","name":"b"}]})",
       R"({"devices":[{"deviceID":"B","name":"c"},{"deviceID":"A"}]})", false},
      {R"({"devices":[{"deviceID":"A"}]})", R"({"devices":[{"deviceID":"A"},{"deviceID":"B"}]})", false},
      {R"({"options":{"listenAddresses":["a","b"]}})", R"({"options":{"listenAddresses":["b","a"]}})", false},
      {R"({"devices":[{"name":"x"},{"deviceID":"A"}]})", R"({"devices":[{"deviceID":"A"},{"name":"x"}]})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameConfiguration(c.generated, c.polled), c.same) << c.generated << " / " << c.polled;
}

}  // namespace
}  // namespace pernu
