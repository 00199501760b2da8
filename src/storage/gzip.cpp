#include "storage/gzip.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

namespace pernu {
namespace {

// The snapshot of a large fleet is hundreds of megabytes of JSON: it is compressed in pieces of
// this size on every core, each piece a gzip member of its own. Readers of gzip read the members
// one after the other as one stream.
constexpr size_t kMemberSize = 8 << 20;
constexpr int kDefaultLevel = 6;  // zlib's default level

struct Compressor {
  std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> c{
      libdeflate_alloc_compressor(kDefaultLevel), libdeflate_free_compressor};
};

std::string compressMember(std::string_view piece) {
  thread_local Compressor compressor;
  std::string out(libdeflate_gzip_compress_bound(compressor.c.get(), piece.size()), '\0');
  size_t n = libdeflate_gzip_compress(compressor.c.get(), piece.data(), piece.size(), out.data(), out.size());
  out.resize(n);
  return out;
}

// The slow but general reader: any gzip stream, however its members were cut.
Result<std::string> inflateStream(std::string_view stream) {
  constexpr size_t kChunk = 1 << 20;
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return Error::make("gzip: cannot start decompression");
  std::string out;
  size_t produced = 0;
  size_t consumed = 0;
  for (;;) {
    size_t piece = std::min(kChunk, stream.size() - consumed);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data() + consumed));
    z.avail_in = uInt(piece);
    if (out.size() - produced < kChunk) out.resize(std::max(out.size() * 2, produced + 4 * kChunk));
    z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    z.avail_out = uInt(std::min(out.size() - produced, size_t(UINT32_MAX)));
    uInt before = z.avail_out;
    int rc = inflate(&z, Z_NO_FLUSH);
    produced += before - z.avail_out;
    consumed += piece - z.avail_in;
    if (rc == Z_STREAM_END) {
      if (consumed == stream.size()) break;
      inflateReset(&z);  // another member follows
      continue;
    }
    if (rc == Z_DATA_ERROR) {
      std::string message = z.msg ? z.msg : "corrupt data";
      inflateEnd(&z);
      return Error::make(consumed < 10 ? "gzip: invalid header" : "gzip: " + message);
    }
    if ((rc != Z_OK && rc != Z_BUF_ERROR) || (consumed == stream.size() && z.avail_out != 0)) {
      inflateEnd(&z);
      return Error::make("unexpected EOF");
    }
  }
  inflateEnd(&z);
  out.resize(produced);
  return out;
}

}  // namespace

std::string gzipCompress(std::string_view data) {
  size_t members = std::max<size_t>(1, (data.size() + kMemberSize - 1) / kMemberSize);
  std::vector<std::string> compressed(members);
  size_t workers = std::min<size_t>(members, std::max(1u, std::thread::hardware_concurrency()));
  auto work = [&](size_t first) {
    for (size_t m = first; m < members; m += workers) compressed[m] = compressMember(data.substr(m * kMemberSize, kMemberSize));
  };
  std::vector<std::thread> threads;
  for (size_t w = 1; w < workers; ++w) threads.emplace_back(work, w);
  work(0);
  for (auto& t : threads) t.join();

  std::string out;
  size_t total = 0;
  for (const auto& m : compressed) total += m.size();
  out.reserve(total);
  for (const auto& m : compressed) out += m;
  return out;
}

Result<std::string> gzipDecompress(std::string_view stream) {
  // Members written by gzipCompress are at most kMemberSize long when inflated: read them with the
  // fast decompressor, and anything else with zlib.
  std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> d(
      libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
  std::string out;
  // Snapshots shrink about twenty times: reserving generously costs address space only, as pages
  // nobody writes are never touched, and spares copies of a growing buffer.
  out.reserve(stream.size() * 32 + kMemberSize);
  size_t consumed = 0;
  while (consumed < stream.size()) {
    size_t produced = out.size();
    out.resize(produced + kMemberSize);
    size_t in = 0;
    size_t n = 0;
    auto rc = libdeflate_gzip_decompress_ex(d.get(), stream.data() + consumed, stream.size() - consumed,
                                            out.data() + produced, kMemberSize, &in, &n);
    if (rc != LIBDEFLATE_SUCCESS) return inflateStream(stream);
    consumed += in;
    out.resize(produced + n);
  }
  if (stream.empty()) return inflateStream(stream);
  return out;
}

}  // namespace pernu
