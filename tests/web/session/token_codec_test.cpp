/*
 * Exercises the codec that turns a named value into an encrypted, authenticated token and back,
 * together with the URL-safe base64 it is written in. A token is opened in the tests layer by
 * layer to pin its layout, then damaged, aged or oversized to pin the error for each case. Where
 * time matters, the codec gets its clock as a function, so no test has to wait.
 */
#include "web/session/token_codec.hpp"

#include <gtest/gtest.h>

namespace pernu::web {
namespace {

const std::string kHash(32, 'h'), kBlock(32, 'b');

TEST(TokenCodec, RoundTripsAndBindsTheNameAndTheKeys) {
  TokenCodec codec(kHash, kBlock);
  auto token = codec.encode("t", R"({"u":"alice"})");
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(codec.decode("t", token.value()).value(), R"({"u":"alice"})");
  // Two encodings differ (fresh IV) but both decode.
  auto again = codec.encode("t", R"({"u":"alice"})");
  EXPECT_NE(again.value(), token.value());
  EXPECT_EQ(codec.decode("t", again.value()).value(), R"({"u":"alice"})");

  EXPECT_EQ(codec.decode("t", token.value()).value(), R"({"u":"alice"})");  // verified before: remembered

  EXPECT_EQ(codec.decode("pernu-session", token.value()).error().text(), "the value is not valid");
  TokenCodec otherHash(std::string(32, 'x'), kBlock);
  EXPECT_FALSE(otherHash.decode("t", token.value()).ok());
}

TEST(TokenCodec, LayoutIsTimeValueAndMacInUrlSafeBase64) {
  TokenCodec codec(kHash, kBlock, TokenCodec::kDefaultMaxAge, [] { return int64_t(1700000000); });
  auto token = codec.encode("t", "hello");
  auto body = base64UrlDecode(token.value());
  ASSERT_TRUE(body);
  ASSERT_TRUE(body->starts_with("1700000000|"));
  // The prefix "1700000000|" is 11 characters, so the value starts at offset 11 and runs to the
  // next bar. The search cannot stop early, because URL-safe base64 has no bar in its alphabet.
  std::string value = body->substr(11, body->find('|', 11) - 11);
  auto sealed = base64UrlDecode(value);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 16u + 5u);  // IV, then the encrypted bytes
  EXPECT_EQ(body->size(), 11 + value.size() + 1 + 32);
}

TEST(TokenCodec, RefusesTamperedExpiredAndOverlongTokens) {
  int64_t now = 1700000000;
  // The clock captures now by reference, so changing the variable below ages a token already
  // issued.
  TokenCodec codec(kHash, kBlock, TokenCodec::kDefaultMaxAge, [&] { return now; });
  std::string token = codec.encode("t", "v").value();

  std::string flipped = *base64UrlDecode(token);
  // The last byte belongs to the MAC, so time and value stay intact and the refusal comes from
  // authentication alone.
  flipped[flipped.size() - 1] ^= 1;
  EXPECT_EQ(codec.decode("t", base64UrlEncode(flipped)).error().text(), "the value is not valid");
  EXPECT_FALSE(codec.decode("t", "not base64!").ok());
  EXPECT_FALSE(codec.decode("t", base64UrlEncode("no bars")).ok());

  now += 30 * 24 * 3600;  // exactly 30 days: still accepted
  EXPECT_TRUE(codec.decode("t", token).ok());
  now += 1;
  EXPECT_EQ(codec.decode("t", token).error().text(), "expired timestamp");

  EXPECT_EQ(codec.encode("t", std::string(4000, 'x')).error().text(), "the value is too long");
  EXPECT_EQ(codec.decode("t", std::string(4097, 'A')).error().text(), "the value is too long");
}

TEST(TokenCodec, Base64UrlWithPadding) {
  struct Case {
    std::string bytes, text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64UrlEncode(c.bytes), c.text);
    EXPECT_EQ(base64UrlDecode(c.text), c.bytes);
  }
  // In order: missing padding, data after padding, too much padding, the standard alphabet instead
  // of the URL-safe one, surplus padding after a full group, and leading padding.
  for (std::string bad : {"Zg", "Zg=a", "Z===", "+/8=", "Zm9v=", "=Zm9"})
    EXPECT_FALSE(base64UrlDecode(bad)) << bad;
}

}  // namespace
}  // namespace pernu::web
