#include <gtest/gtest.h>

#include "core/url_escape.hpp"

namespace pernu {
namespace {

TEST(UrlEscape, PathSegmentsAndQueryComponentsAsFormsWantThem) {
  struct Case {
    std::string text, path, query;
  };
  const Case cases[] = {
      {"abc-._~09", "abc-._~09", "abc-._~09"},
      {"a b", "a%20b", "a+b"},
      {"x/y", "x%2Fy", "x%2Fy"},
      {"a,b c", "a,b%20c", "a%2Cb+c"},
      {"$&+,:;=@", "$&+,:;=@", "%24%26%2B%2C%3A%3B%3D%40"},
      {"!'()*", "!'()*", "%21%27%28%29%2A"},
      {"?#%", "%3F%23%25", "%3F%23%25"},
      {"t\x01\x7f[]\"<>\\^`{|}", "t%01%7F%5B%5D%22%3C%3E%5C%5E%60%7B%7C%7D", "t%01%7F%5B%5D%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"\xc3\xa9", "%C3%A9", "%C3%A9"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pathEscape(c.text), c.path) << c.text;
    EXPECT_EQ(queryEscape(c.text), c.query) << c.text;
  }
}

}  // namespace
}  // namespace pernu
