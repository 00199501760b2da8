/*
 * Compares parseHjson and toHjson with hjson-cli, which serves as the reference for values, error
 * messages and written text. Each document or value goes through both implementations and the
 * results must agree; these comparisons are skipped where the tool is not installed. The remaining
 * tests need no tool and cover what the comparison cannot: numbers held as doubles, the nesting
 * limit, and surrogate pairs, where the reference reader differs.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/hjson.hpp"
#include "support/process.hpp"

namespace pernu {
namespace {

// Documents read both by parseHjson and by the reference reader (hjson-cli of Debian's hjson-go).
const char* kDocuments[] = {
    "",
    "# only a comment",
    "a: 1\nb: hello world # not a comment\nc: [1,2\n3]\nd: 1e3\ne: 0.10\n",
    "{\"a\": 1, \"b\": [true, false, null], \"c\": {\"d\": \"e\"}}",
    "{a:1,}",
    "[1,2,]",
    "[\n  1\n  2\n]",
    "1",
    "-2.5e-3",
    "hello",
    "\"quoted\"",
    "true",
    "a: -0",
    "a: 1.",
    "a: 01",
    "a: 0x10",
    "a: 1e999",
    "a: -",
    "a: 1e",
    "a: tru",
    "a: true # c",
    "a: 5 // c",
    "a: 5 /* c */",
    "a: 5, b: 6",
    "a: \"x\" b: 2",
    "a : 1",
    "a b: 1",
    "a: {",
    "a: [1 2]",
    "\"x\": y,",
    "a: \"\\q\"",
    "a: 'it''s'",
    "a: 'single \\' q'",
    // (Surrogate pairs are left out: the reference reader turns them into two U+FFFD; see
    // DecodesSurrogatePairsAsJsonDoes.)
    "a: \"\\u263a \\u00e9 \\/ \\t\"",
    "a: \"bad \\u12G4\"",
    "a: \"line\nbreak\"",
    "x:\n  '''\n  line1\n    line2\n  '''\ny: 1",
    "x: '''one line'''",
    "x: '''\n  it's '' here\n  '''",
    "x: '''unterminated",
    "k: {nested: {deeper: [1, {x: y}]}}",
    "/* block */ a: /* c */ 1",
    "a: 1\na: 2",
    "'quoted key': 1\n\"other key\": 2",
    ": 1",
    "a: ,",
    "a: }",
    "{a: 1} trailing",
    "[1] [2]",
    "options: {\n  globalAnnounceEnabled: false\n  listenAddresses: [\"tcp://0.0.0.0:22000\", default]\n}",
    "value: quoteless with \"quotes\" and 'apostrophes'",
    "a:1\nb:2",
    "a: \"tab\tinside\"",
    "  \n\t a: 1  \n",
    "[{}, [], \"\", '']",
    "a: 12345678901234567890",
    "a: 0.1e+2",
    "a: -0.0",
    "a: 1.5 trailing words",
    "a: null\nb: nullish\nc: false,\nd: true]",
    // Errors, with their messages and positions.
    "{a: 1",
    "[1,\n2",
    "{a b: 1}",
    "{\"x\": \"a\\qb\"}",
    ": 1",
    "{a: ,}",
    "{a: }",
    "{\"a\" 1}",
    "{a: \"x",
    "{x: '''abc",
    "{a: 1} x",
    "{a: \"\\u12G4\"}",
    "{a: \"x\ny\"}",
    "{,}",
    "{a\n:1}",
    "[,]",
};

// What the reference reader makes of a document: its JSON, or its error message.
Result<nlohmann::json> reference(const std::string& document) {
  // The process id keeps test processes running side by side from overwriting each other's
  // document.
  auto path = std::filesystem::temp_directory_path() / ("pernu-hjson-" + std::to_string(::getpid()) + ".hjson");
  testing::writeText(path, document);
  auto result = testing::runProcess({"hjson-cli", "-j", "-c", path.string()});
  std::filesystem::remove(path);
  // The tool's JSON is parsed, not compared as text, so key order and number spelling in its
  // output do not matter.
  if (result.status == 0) return nlohmann::json::parse(result.out);
  // Only the first line of the error output is the message; what follows, such as a stack trace
  // after a panic, is dropped.
  std::string message = result.err.substr(0, result.err.find('\n'));
  // Removes the 7 characters of "panic: ", so that the rest can be compared with the parser's own
  // message.
  if (message.rfind("panic: ", 0) == 0) message.erase(0, 7);
  return Error::make(message);
}

TEST(Hjson, ReadsEveryDocumentAsTheReferenceReaderDoes) {
  // `command -v` is built into the shell, so it has to run through sh.
  if (testing::runProcess({"sh", "-c", "command -v hjson-cli"}).status != 0) {
    GTEST_SKIP() << "hjson-cli (Debian package hjson-go) is not installed; scripts/bootstrap installs it";
  }
  for (const char* document : kDocuments) {
    auto want = reference(document);
    auto got = parseHjson(document);
    // A refusal by the reference is an expected result too: parseHjson must refuse the same
    // document with the same message, position included.
    if (!want) {
      ASSERT_FALSE(got) << "accepted what the reference refuses: " << document << " -> " << got->dump();
      EXPECT_EQ(got.error().text(), want.error().text()) << document;
      continue;
    }
    ASSERT_TRUE(got) << document << ": " << got.error().text();
    // The JSON library compares numbers by value across types, so the reference's integer 1 equals
    // the double 1.0 that parseHjson returns.
    EXPECT_EQ(*got, *want) << document;
  }
}

// JSON documents written both by toHjson and by the reference writer.
const char* kValues[] = {
    R"({"token": "abc.def-ghi", "url": "https://127.0.0.1:8443"})",
    R"({"b": {"x": [1, 2, {"k": "v"}], "e": [], "o": {}}, "a": "hello world", "arr": [[1], []]})",
    R"({"s": "  lead", "t": "trail ", "n": "123", "n2": "1 x", "n3": "1,", "n4": "1.", "n5": "01", "n6": "-",
        "n7": "1e", "n8": "-0.5e+3 # c", "k1": "true", "k2": "true, more", "k3": "null # c", "k4": "falsehood"})",
    R"({"q": "say \"hi\"", "c": "a # b", "h": "#x", "sl": "// x", "br": "{x", "co": ":x", "bs": "back\\slash"})",
    R"({"m": "line1\nline2", "p": "x\n", "o": "\n\n", "r": "\r", "tab": "a\tb", "u": "a\u0000b",
        "tq": "it'''s\nx", "z": "\u200d", "e": "é ü", "nested": {"deep": "l1\n\nl3"}})",
    R"(["l1\nl2", "x", {"a": 1}, [], {}])",
    R"({"": "empty", "k y": 1, "a:b": 2, "c,d": 3, "q'": 4, "slash//x": 5, "é": 6})",
    R"({"a": 1000000, "b": 123456789, "c": 0.0001, "d": 1e-7, "e": 100, "f": -0.0, "g": 1e20,
        "h": 12345678901234567890, "i": 10000, "j": 0.001, "k": -1000000, "l": 1.25e-5, "m": 1.5, "n": 1e21})",
    R"({"t": true, "f": false, "n": null})",
    R"("a root string")",
    R"("  needs quotes\n")",
    R"(42)",
    R"([])",
};

TEST(Hjson, WritesEveryValueAsTheReferenceWriterDoes) {
  if (testing::runProcess({"sh", "-c", "command -v hjson-cli"}).status != 0) {
    GTEST_SKIP() << "hjson-cli (Debian package hjson-go) is not installed; scripts/bootstrap installs it";
  }
  for (const char* value : kValues) {
    auto parsed = nlohmann::json::parse(value);
    // Both writers start from the same parsed tree, whose object keys are sorted. Feeding the tool
    // the original text instead could give it another key order.
    auto want = testing::runProcess({"hjson-cli"}, {}, parsed.dump());
    ASSERT_EQ(want.status, 0) << value << want.err;
    while (!want.out.empty() && want.out.back() == '\n') want.out.pop_back();
    // The trailing newlines were cut from the tool's output above because toHjson ends without
    // one.
    std::string got = toHjson(parsed);
    EXPECT_EQ(got, want.out) << value;
    // And it reads back as the same value, numbers as doubles.
    auto back = parseHjson(got);
    ASSERT_TRUE(back) << got;
    // Reading back guards against text that looks right but changes type, such as the string "123"
    // written without quotes and returning as a number.
    EXPECT_EQ(*back, nlohmann::json::parse(parsed.dump(), nullptr, true, false)) << got;
  }
}

TEST(Hjson, NumbersAreDoublesAndDeepNestingIsRefused) {
  auto got = parseHjson("a: 3\nb: 12345678901234567890");
  ASSERT_TRUE(got);
  // Even a plain 3 is a double, so callers must not test for an integer type.
  EXPECT_TRUE((*got)["a"].is_number_float());
  // This value needs more than the 53 bits of a double's mantissa, so it comes back rounded to the
  // nearest one.
  EXPECT_DOUBLE_EQ((*got)["b"].get<double>(), 12345678901234567890.0);

  // The brackets are balanced, so depth is the only reason to refuse this document.
  std::string deep = std::string(5000, '[') + std::string(5000, ']');
  auto refused = parseHjson(deep);
  ASSERT_FALSE(refused);
  // Searching backwards from position 0 makes this a prefix test; the rest of the message is left
  // open.
  EXPECT_EQ(refused.error().text().rfind("Nesting too deep", 0), 0u) << refused.error().text();
}

// A character beyond the basic plane is escaped as a surrogate pair, as JSON writes it; a surrogate
// without its other half is no character.
TEST(Hjson, DecodesSurrogatePairsAsJsonDoes) {
  struct Case {
    std::string text, want;
  };
  // D83D and DE00 combine to 0x10000 + (0x3D << 10) + 0x200 = U+1F600. A lone half becomes U+FFFD,
  // the bytes EF BF BD, and does not swallow what follows: in the row with two high halves the
  // second still pairs. The "A" is a separate literal because \xBDA would be read as one hex
  // escape.
  const Case cases[] = {
      {R"(["\ud83d\ude00"])", "\xF0\x9F\x98\x80"},
      {R"(["x\uD83D\uDE00y"])", "x\xF0\x9F\x98\x80y"},
      {R"(["\ud83d"])", "\xEF\xBF\xBD"},
      {R"(["\ude00\ud83d"])", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"(["\ud83d\u0041"])", "\xEF\xBF\xBD" "A"},
      {R"(["\ud83d\ud83d\ude00"])", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"(["\ud83dx"])", "\xEF\xBF\xBDx"},
  };
  for (const auto& c : cases) {
    auto got = parseHjson(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().text();
    // Each text is an array of one string, so the escapes are read inside quotes and the result is
    // element 0.
    EXPECT_EQ((*got)[0].get<std::string>(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace pernu
