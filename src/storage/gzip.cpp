#include "storage/gzip.hpp"

#include <zlib.h>

#include <algorithm>

namespace pernu {
namespace {

constexpr int kGzipWindowBits = 15 + 16;  // 32 KiB window, gzip wrapper
constexpr size_t kChunk = 1 << 20;        // zlib counts in 32-bit units: feed it in pieces

}  // namespace

std::string gzipCompress(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  out.resize(deflateBound(&z, uLong(std::min(data.size(), kChunk))) + 64);
  size_t produced = 0;
  size_t consumed = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    size_t piece = std::min(kChunk, data.size() - consumed);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + consumed));
    z.avail_in = uInt(piece);
    int flush = consumed + piece == data.size() ? Z_FINISH : Z_NO_FLUSH;
    do {
      if (out.size() - produced < kChunk / 4) out.resize(out.size() + kChunk);
      z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
      z.avail_out = uInt(out.size() - produced);
      rc = deflate(&z, flush);
      produced = out.size() - z.avail_out;
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    consumed += piece - z.avail_in;
  }
  deflateEnd(&z);
  out.resize(produced);
  return out;
}

Result<std::string> gzipDecompress(std::string_view stream) {
  z_stream z{};
  if (inflateInit2(&z, kGzipWindowBits) != Z_OK) return Error::make("gzip: cannot start decompression");
  std::string out;
  size_t produced = 0;
  size_t consumed = 0;
  int rc = Z_OK;
  for (;;) {
    size_t piece = std::min(kChunk, stream.size() - consumed);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data() + consumed));
    z.avail_in = uInt(piece);
    if (out.size() - produced < kChunk) out.resize(std::max(out.size() * 2, produced + 4 * kChunk));
    z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    z.avail_out = uInt(std::min(out.size() - produced, size_t(UINT32_MAX)));
    uInt before = z.avail_out;
    rc = inflate(&z, Z_NO_FLUSH);
    produced += before - z.avail_out;
    consumed += piece - z.avail_in;
    if (rc == Z_STREAM_END) {
      if (consumed == stream.size()) break;
      inflateReset(&z);  // another gzip member follows
      continue;
    }
    if (rc == Z_DATA_ERROR) {
      std::string message = z.msg ? z.msg : "corrupt data";
      inflateEnd(&z);
      return Error::make(consumed < 10 ? "gzip: invalid header" : "gzip: " + message);
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      inflateEnd(&z);
      return Error::make("gzip: decompression failed");
    }
    if (consumed == stream.size() && z.avail_out != 0) {
      inflateEnd(&z);
      return Error::make("unexpected EOF");
    }
  }
  inflateEnd(&z);
  out.resize(produced);
  return out;
}

}  // namespace pernu
