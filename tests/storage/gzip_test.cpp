#include "storage/gzip.hpp"

#include <gtest/gtest.h>

#include <random>

#include "support/process.hpp"

namespace pernu {
namespace {

TEST(Gzip, RoundTripsAndIsReadableByGzip) {
  std::mt19937 rng(7);
  std::string data;
  for (int i = 0; i < 3000000; ++i) data += char('a' + rng() % 7);
  std::string z = gzipCompress(data);
  auto back = gzipDecompress(z);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, data);
  auto r = testing::runProcess({"gzip", "-dc"}, {}, z);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, data);
  EXPECT_EQ(*gzipDecompress(gzipCompress("")), "");
}

TEST(Gzip, BrokenStreamsAreErrors) {
  std::string z = gzipCompress(std::string(100000, 'x') + "tail");
  struct Case {
    std::string stream;
    const char* error;
  } cases[] = {
      {z.substr(0, z.size() - 6), "unexpected EOF"},
      {z.substr(0, 5), "unexpected EOF"},
      {"", "unexpected EOF"},
      {"not gzip at all", "gzip: invalid header"},
  };
  for (const auto& c : cases) {
    auto r = gzipDecompress(c.stream);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.error);
  }
  // Two members read as one stream, as gzip itself does.
  EXPECT_EQ(*gzipDecompress(gzipCompress("ab") + gzipCompress("cd")), "abcd");
}

}  // namespace
}  // namespace pernu
