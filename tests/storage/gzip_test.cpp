#include "storage/gzip.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "support/process.hpp"

namespace pernu {
namespace {

TEST(Gzip, RoundTripsAndIsReadableByGzip) {
  std::mt19937 rng(7);
  std::string data;
  // Large enough for several members, compressed on several threads.
  for (int i = 0; i < 20000000; ++i) data += char('a' + rng() % 7);
  std::string z = gzipCompress(data);
  auto back = gzipDecompress(z);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, data);
  auto r = testing::runProcess({"gzip", "-dc"}, {}, z);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, data);
  EXPECT_EQ(*gzipDecompress(gzipCompress("")), "");
}

// Pieces of any size (none, tiny, larger than a member) reach the sink in order as one stream that
// gzip reads and that our reader splits by its member index (the fast path would fail a damaged or
// unindexed member over to the general reader, which the damaged-member case below shows).
TEST(Gzip, APipelineKeepsThePiecesInOrder) {
  std::mt19937 rng(11);
  std::vector<size_t> sizes = {0, 1, 5000, 9u << 20, 0, 3u << 20, 17, 20u << 20, 2};
  std::string whole;
  std::string z;
  GzipPipeline pipeline([&](std::string_view member) {
    z += member;
    return Error();
  });
  for (size_t size : sizes) {
    std::string piece;
    for (size_t i = 0; i < size; ++i) piece += char('a' + rng() % 5);
    whole += piece;
    pipeline.add(piece);
    EXPECT_TRUE(piece.empty());
  }
  EXPECT_FALSE(pipeline.finish());
  auto back = gzipDecompress(z);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, whole);
  auto r = testing::runProcess({"gzip", "-dc"}, {}, z);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out == whole);

  std::string empty;
  GzipPipeline nothing([&](std::string_view member) {
    empty += member;
    return Error();
  });
  EXPECT_FALSE(nothing.finish());
  EXPECT_EQ(*gzipDecompress(empty), "");
  EXPECT_EQ(testing::runProcess({"gzip", "-dc"}, {}, empty).status, 0);
}

// A sink that fails (a full disk) is not called again, and finish() reports its error.
TEST(Gzip, APipelineStopsAtTheSinksFirstError) {
  int calls = 0;
  GzipPipeline pipeline([&](std::string_view) {
    ++calls;
    return calls == 2 ? Error::make("write snapshot: no space left on device") : Error();
  });
  for (int i = 0; i < 8; ++i) {
    std::string piece(100000, char('a' + i));
    pipeline.add(piece);
  }
  EXPECT_EQ(pipeline.finish().text(), "write snapshot: no space left on device");
  EXPECT_EQ(calls, 2);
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
  // A gzip file from another writer (one member, no index) reads the same.
  auto other = testing::runProcess({"gzip", "-c"}, {}, "from gzip itself");
  EXPECT_EQ(*gzipDecompress(other.out), "from gzip itself");
  // A damaged member somewhere in the middle is found.
  std::string big(30000000, 'y');
  for (size_t i = 0; i < big.size(); i += 7) big[i] = char('a' + i % 13);
  std::string damaged = gzipCompress(big);
  damaged[damaged.size() / 2] ^= 0x55;
  EXPECT_FALSE(gzipDecompress(damaged).ok());
}

// Everything a reader reads with the least room, then its error, if any.
struct ReadInPieces {
  std::string data;
  std::optional<std::string> error;
  int reads = 0;
};
ReadInPieces readInPieces(std::string_view stream) {
  ReadInPieces out;
  GzipReader reader(stream);
  std::string buffer(GzipReader::kLeastRoom, '\0');
  for (;;) {
    auto n = reader.read(buffer.data(), buffer.size());
    if (!n) {
      out.error = n.error().text();
      return out;
    }
    if (*n == 0) return out;
    out.data.append(buffer, 0, *n);
    ++out.reads;
  }
}

// The reader hands out the stream's data in order, a buffer at a time, however the stream was
// written, and fails with the error of the whole stream's reading.
TEST(Gzip, AReaderReadsAStreamABufferAtATime) {
  std::mt19937 rng(5);
  std::string data(20000000, '\0');
  for (auto& c : data) c = char('a' + rng() % 9);
  const std::string indexed = gzipCompress(data);
  const std::string other = testing::runProcess({"gzip", "-c"}, {}, data).out;
  for (const std::string* stream : {&indexed, &other}) {
    ReadInPieces r = readInPieces(*stream);
    EXPECT_FALSE(r.error) << *r.error;
    EXPECT_TRUE(r.data == data);
    EXPECT_GE(r.reads, 3);  // 20 MB in buffers of 8 MiB
  }
  EXPECT_EQ(readInPieces(gzipCompress("")).data, "");

  std::string damaged = indexed;
  damaged[damaged.size() * 3 / 4] ^= 0x55;
  std::string cut = indexed.substr(0, indexed.size() - 100);
  for (const std::string& broken : {damaged, cut, std::string("not gzip"), std::string()}) {
    ReadInPieces r = readInPieces(broken);
    auto whole = gzipDecompress(broken);
    ASSERT_FALSE(whole.ok());
    ASSERT_TRUE(r.error);
    EXPECT_EQ(*r.error, whole.error().text());
  }
}

TEST(DeflatedText, RoundTripsAndRefusesAWrongSizeOrDamage) {
  std::string config = R"({"version": 37, "folders": [)";
  for (int i = 0; i < 200; ++i) config += R"({"id": "folder-)" + std::to_string(i) + R"(", "path": "/data"},)";
  config += "{}]}";
  for (const std::string& text : {std::string(), std::string("x"), config}) {
    std::string deflated = deflateText(text);
    auto back = inflateText(deflated, text.size());
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, text);
  }
  std::string deflated = deflateText(config);
  EXPECT_LT(deflated.size(), config.size() / 4);  // what keeping it deflated is for
  EXPECT_FALSE(inflateText(deflated, config.size() - 1).ok());
  EXPECT_FALSE(inflateText(deflated, config.size() + 1).ok());
  EXPECT_FALSE(inflateText(deflated.substr(0, deflated.size() / 2), config.size()).ok());
}

}  // namespace
}  // namespace pernu
