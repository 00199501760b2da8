/*
 * Checks the text encoders, SHA-224 and HMAC-SHA-256 against known answers. sha224 returns raw
 * bytes, so its test passes them through hexEncode or base64Encode, and a change to either encoder
 * can fail it too.
 */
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
  // 32 bytes are 256 bits; at 5 bits a character that is 51.2, rounded up to 52.
  EXPECT_EQ(base32NoPadding(std::string(32, '\xff')).size(), 52u);
}

TEST(Base64, EncodesAsRfc4648WithOrWithoutPadding) {
  // The bytes fb ff split into the 6-bit values 62, 63 and 60, which covers both + and /.
  struct Case {
    std::string in, padded, bare;
  } cases[] = {{"", "", ""},
               {"f", "Zg==", "Zg"},
               {"fo", "Zm8=", "Zm8"},
               {"foo", "Zm9v", "Zm9v"},
               {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
               {std::string("\xfb\xff", 2), "+/8=", "+/8"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.in), c.padded) << c.in;
    EXPECT_EQ(base64Encode(c.in, false), c.bare) << c.in;
  }
}

TEST(Sha224, DigestsAsFips180) {
  EXPECT_EQ(hexEncode(sha224("abc")), "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7");
  // 28 digest bytes are 224 bits, or 37.3 characters of 6 bits, hence 38 unpadded.
  EXPECT_EQ(base64Encode(sha224("abc"), false).size(), 38u);
}

TEST(HmacSha256, SignsAsRfc4231) {
  EXPECT_EQ(hmacSha256Hex(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hmacSha256Hex("", "").size(), 64u);
}

}  // namespace
}  // namespace pernu
