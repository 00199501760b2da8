/*
 * Pins the exact bytes the JSON writer produces and the limits the parser enforces. Strings and
 * numbers are checked through the append functions, whole trees through JsonWriter in compact and
 * indented form. The parser tests feed input that is too deep or numerically too large and expect
 * an error value in return.
 */
#include "core/json_writer.hpp"
#include "core/json_parse.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pernu {
namespace {

// The writer functions append to a caller's buffer; starting from an empty one isolates what a
// single call adds.
std::string str(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

std::string num(double v) {
  std::string out;
  appendJsonNumber(out, v);
  return out;
}

TEST(JsonWriter, EscapesStrings) {
  struct Case {
    std::string_view in;
    const char* want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"tab\tnl\ncr\rbs\\", R"("tab\tnl\ncr\rbs\\")"},
      {std::string_view("\x01\x1f\b\f", 4), R"("\u0001\u001f\u0008\u000c")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")"},
      {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(str(c.in), c.want);
}

// Plain notation holds from 1e-6 up to below 1e21; outside that an exponent is used. Digits stop
// once they identify the double, so 12345678901234567890 ends in zeros after 17 digits.
TEST(JsonWriter, WritesShortestNumbers) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},          {1, "1"},           {-2.5, "-2.5"},       {0.1, "0.1"},
      {1e20, "100000000000000000000"},       {1e21, "1e+21"},      {1e-6, "0.000001"},
      {1e-7, "1e-7"},    {1.5e-10, "1.5e-10"}, {123456789.125, "123456789.125"},
      {12345678901234567890.0, "12345678901234567000"}, {-0.5, "-0.5"}, {1.25e-5, "0.0000125"},
      {1.7976931348623157e308, "1.7976931348623157e+308"}, {5e-324, "5e-324"}, {8384, "8384"},
  };
  for (const auto& c : cases) EXPECT_EQ(num(c.v), c.want) << c.v;
}

TEST(JsonWriter, IndentsLikeTheApiAnswers) {
  auto tree = nlohmann::json::parse(R"({"b": [1, {"x": true}], "a": {}, "c": [], "d": null})");
  std::string compact, indented;
  // The tree keeps its keys sorted, which is why "a" comes out before "b" although the source has
  // them the other way round.
  JsonWriter(compact).value(tree);
  JsonWriter(indented, "    ").value(tree);
  EXPECT_EQ(compact, R"({"a":{},"b":[1,{"x":true}],"c":[],"d":null})");
  EXPECT_EQ(indented,
            "{\n    \"a\": {},\n    \"b\": [\n        1,\n        {\n            \"x\": true\n        }\n    ],\n"
            "    \"c\": [],\n    \"d\": null\n}");
}

TEST(JsonParse, RefusesNestingPastTheLimitBeforeBuildingATree) {
  std::string deepest(kMaxJsonDepth, '[');
  deepest += std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(parseJson(deepest).ok());
  EXPECT_EQ(jsonNestingDepth(deepest), kMaxJsonDepth);
  // The object adds one level around a document already at the limit, making 513.
  std::string deeper = "{\"a\": " + deepest + "}";
  EXPECT_EQ(parseJson(deeper).error().text(), "JSON nested deeper than 512 levels");
  // These brackets are never closed, yet the error is about depth and not syntax: the depth check
  // comes before the parse, so the input cannot drive a deep recursion.
  EXPECT_EQ(parseJson(std::string(15 << 20, '[')).error().text(), "JSON nested deeper than 512 levels");
  // Brackets in strings, escaped quotes included, are text.
  EXPECT_EQ(jsonNestingDepth(R"({"a": "[[[{{{\"[[[", "b": [1]})"), 2u);
}

TEST(JsonParse, ANumberBeyondADoubleIsAnErrorNotAFault) {
  // The largest double is about 1.8e308. The rows place the number at the root, in an array and in
  // an object.
  for (const char* text : {"1e400", "[-1e400]", "{\"a\": 1e999}"}) {
    auto parsed = parseJson(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_NE(parsed.error().text().find("number overflow"), std::string::npos) << parsed.error().text();
  }
}

}  // namespace
}  // namespace pernu
