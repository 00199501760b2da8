/*
 * Checks when an answer is compressed. acceptsGzip reads the client's Accept-Encoding, and
 * compressAnswer then rewrites a finished response in place, touching the body and the headers
 * that must change with it, or leaves it as it was.
 */
#include "web/http/compression.hpp"

#include <gtest/gtest.h>

#include "storage/gzip.hpp"

namespace pernu::web {
namespace {

TEST(Compression, AcceptEncodingIsReadAsListedWithItsWeights) {
  // Names match without regard to case and * stands for gzip as well. A weight of zero is a
  // refusal however many decimals it has, while 0.001 still accepts.
  struct Case {
    std::string header;
    bool gzip;
  } cases[] = {
      {"gzip", true},
      {"gzip, deflate, br", true},
      {"br;q=1.0, GZIP;q=0.5", true},
      {"*", true},
      {"deflate", false},
      {"", false},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"*;q=0", false},
      {"gzip;q=0.001", true},
      {"x-gzip", false},
  };
  for (const auto& c : cases) {
    Request req;
    // The empty case sends no header at all, not an empty one.
    if (!c.header.empty()) req.headers.set("Accept-Encoding", c.header);
    EXPECT_EQ(acceptsGzip(req), c.gzip) << c.header;
  }
}

TEST(Compression, LargeTextAnswersAreGzippedForClientsThatTakeIt) {
  // 5002 bytes, nearly all of them spaces, so that the text is well over any small-body limit seen
  // below and shrinks to under 200 bytes.
  std::string json = "[" + std::string(5000, ' ') + "]";
  auto answered = [&](std::string contentType, std::string body, unsigned status, bool accepts,
                      std::string encoding = "") {
    Request req;
    if (accepts) req.headers.set("Accept-Encoding", "gzip, deflate");
    Response res;
    res.status = status;
    res.body = std::move(body);
    res.headers.set("Content-Type", std::move(contentType));
    res.headers.set("ETag", "\"1.0.2\"");
    if (!encoding.empty()) res.headers.set("Content-Encoding", encoding);
    compressAnswer(req, res);
    return res;
  };
  auto gzipped = answered("application/json; charset=utf-8", json, 200, true);
  EXPECT_EQ(gzipped.headers.value("Content-Encoding"), "gzip");
  EXPECT_EQ(gzipped.headers.value("Vary"), "Accept-Encoding");
  // The suffix goes inside the quotes, so the two forms of one asset never share a validator.
  EXPECT_EQ(gzipped.headers.value("ETag"), "\"1.0.2-gzip\"");
  EXPECT_LT(gzipped.body.size(), 200u);
  EXPECT_EQ(gzipDecompress(gzipped.body).value(), json);

  auto plain = answered("application/json", json, 200, false);
  EXPECT_EQ(plain.body, json);
  EXPECT_EQ(plain.headers.value("Vary"), "Accept-Encoding") << "caches must keep the forms apart";
  EXPECT_EQ(plain.headers.value("ETag"), "\"1.0.2\"");

  // As they are: small, not text, not 200, encoded already.
  for (const auto& res :
       {answered("application/json", "[1, 2]", 200, true), answered("image/png", json, 200, true),
        answered("application/json", json, 500, true), answered("text/plain", json, 200, true, "br")}) {
    // Not a check for absence, because the last of the four keeps its own "br".
    EXPECT_NE(res.headers.value("Content-Encoding"), "gzip");
    EXPECT_FALSE(res.headers.get("Vary"));
  }
  EXPECT_EQ(answered("text/javascript", json, 200, true).headers.value("Content-Encoding"), "gzip");
}

}  // namespace
}  // namespace pernu::web
