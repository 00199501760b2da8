#include "core/digest.hpp"

#include <gtest/gtest.h>

namespace pernu {
namespace {

TEST(Base32, EncodesAsRfc4648WithoutPadding) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""},          {"f", "MY"},         {"fo", "MZXQ"},          {"foo", "MZXW6"},
               {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"}};
  for (const auto& c : cases) EXPECT_EQ(base32NoPadding(c.in), c.out) << c.in;
  EXPECT_EQ(base32NoPadding(std::string(32, '\xff')).size(), 52u);
}

}  // namespace
}  // namespace pernu
