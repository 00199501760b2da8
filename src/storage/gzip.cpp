#include "storage/gzip.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/every_core.hpp"

namespace pernu {
namespace {

// The snapshot of a large fleet is hundreds of megabytes of JSON. It is compressed in pieces of
// kMemberSize on every core, each piece a gzip member of its own; readers of gzip read the members
// one after the other as one stream. Each member's header carries an extra field (RFC 1952, 2.3.1.1)
// "PN" with the member's length, so that our reader can find every member without inflating and
// inflate several at once, each into its place.
constexpr size_t kMemberSize = 8 << 20;
// Level 4 of libdeflate: a quarter faster than zlib's default level 6 on snapshot text, for a file
// about an eighth larger.
constexpr int kLevel = 4;
constexpr size_t kHeaderSize = 20;  // 10 fixed bytes, XLEN, the 8-byte "PN" field
constexpr size_t kTrailerSize = 8;  // CRC-32 and length, little-endian

void putLE(char* p, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = char(v >> (8 * i));
}

uint32_t getLE(const char* p, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// Texts kept deflated in memory use libdeflate's fastest level: on a stored configuration it makes
// 3% more than level 4 at twice the speed, which a large snapshot's load (every text deflated
// again) feels.
constexpr int kTextLevel = 1;

template <int Level>
libdeflate_compressor* threadCompressor() {
  thread_local std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> compressor(
      libdeflate_alloc_compressor(Level), libdeflate_free_compressor);
  return compressor.get();
}

// Deflates into a buffer each thread keeps; the caller copies what it made: a fresh buffer of the
// bound's size per member would be zeroed and mapped in (8 MiB) only to hold a few hundred KB.
std::string_view deflateInPlace(libdeflate_compressor* compressor, std::string_view text) {
  thread_local std::vector<char> deflated;
  size_t bound = libdeflate_deflate_compress_bound(compressor, text.size());
  if (deflated.size() < bound) deflated.resize(bound);
  size_t n = libdeflate_deflate_compress(compressor, text.data(), text.size(), deflated.data(), bound);
  return {deflated.data(), n};
}

libdeflate_decompressor* threadDecompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> d(
      libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
  return d.get();
}

std::string compressMember(std::string_view piece) {
  std::string_view deflated = deflateInPlace(threadCompressor<kLevel>(), piece);
  size_t n = deflated.size();
  std::string out(kHeaderSize + n + kTrailerSize, '\0');
  static constexpr char kHeader[12] = {'\x1f', '\x8b', 8, 4 /* FEXTRA */, 0, 0, 0, 0, 0, '\xff' /* OS unknown */, 8, 0};
  std::memcpy(out.data(), kHeader, sizeof kHeader);
  out[12] = 'P';
  out[13] = 'N';
  putLE(out.data() + 14, 4, 2);
  putLE(out.data() + 16, uint32_t(out.size()), 4);
  std::memcpy(out.data() + kHeaderSize, deflated.data(), n);
  putLE(out.data() + kHeaderSize + n, libdeflate_crc32(0, piece.data(), piece.size()), 4);
  putLE(out.data() + kHeaderSize + n + 4, uint32_t(piece.size()), 4);
  return out;
}

struct Member {
  size_t offset;  // in the stream
  size_t size;    // whole member
  size_t output;  // offset of its data in the result
  size_t length;  // its data's length
};

// The members of a stream that gzipCompress wrote; nothing when any member is of another kind.
std::vector<Member> indexMembers(std::string_view stream) {
  std::vector<Member> members;
  size_t offset = 0;
  size_t output = 0;
  while (offset < stream.size()) {
    const char* p = stream.data() + offset;
    if (stream.size() - offset < kHeaderSize + kTrailerSize || p[0] != '\x1f' || p[1] != '\x8b' || p[2] != 8 ||
        p[3] != 4 || getLE(p + 10, 2) != 8 || p[12] != 'P' || p[13] != 'N' || getLE(p + 14, 2) != 4) {
      return {};
    }
    size_t size = getLE(p + 16, 4);
    if (size < kHeaderSize + kTrailerSize || size > stream.size() - offset) return {};
    size_t length = getLE(p + size - 4, 4);
    if (length > kMemberSize) return {};
    members.push_back({offset, size, output, length});
    offset += size;
    output += length;
  }
  return members;
}

// Inflates one indexed member to `to` (its length); false when it is damaged.
bool inflateMember(std::string_view stream, const Member& m, char* to) {
  const char* p = stream.data() + m.offset;
  size_t actual = 0;
  auto rc = libdeflate_deflate_decompress(threadDecompressor(), p + kHeaderSize, m.size - kHeaderSize - kTrailerSize,
                                          to, m.length, &actual);
  return rc == LIBDEFLATE_SUCCESS && actual == m.length && libdeflate_crc32(0, to, m.length) == getLE(p + m.size - 8, 4);
}

// The general reader: any gzip stream, however its members were cut, a buffer at a time.
class Inflater {
 public:
  explicit Inflater(std::string_view stream) : stream_(stream) { started_ = inflateInit2(&z_, 15 + 16) == Z_OK; }
  ~Inflater() {
    if (started_) inflateEnd(&z_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Up to `room` bytes of data at `to`: how many; 0 at the end.
  Result<size_t> read(char* to, size_t room) {
    constexpr size_t kChunk = 1 << 20;
    if (!started_) return Error::make("gzip: cannot start decompression");
    if (ended_) return size_t(0);
    z_.next_out = reinterpret_cast<Bytef*>(to);
    z_.avail_out = uInt(std::min(room, size_t(UINT32_MAX)));
    const uInt before = z_.avail_out;
    while (z_.avail_out > 0) {
      size_t piece = std::min(kChunk, stream_.size() - consumed_);
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream_.data() + consumed_));
      z_.avail_in = uInt(piece);
      int rc = inflate(&z_, Z_NO_FLUSH);
      consumed_ += piece - z_.avail_in;
      if (rc == Z_STREAM_END) {
        if (consumed_ == stream_.size()) {
          ended_ = true;
          break;
        }
        inflateReset(&z_);  // another member follows
        continue;
      }
      if (rc == Z_DATA_ERROR) {
        std::string message = z_.msg ? z_.msg : "corrupt data";
        return Error::make(consumed_ < 10 ? "gzip: invalid header" : "gzip: " + message);
      }
      if ((rc != Z_OK && rc != Z_BUF_ERROR) || (consumed_ == stream_.size() && z_.avail_out != 0)) {
        return Error::make("unexpected EOF");
      }
    }
    return size_t(before - z_.avail_out);
  }

 private:
  std::string_view stream_;
  z_stream z_{};
  bool started_ = false;
  bool ended_ = false;
  size_t consumed_ = 0;
};

// The members of one piece, each of at most kMemberSize bytes of data.
std::string compressPiece(std::string_view piece) {
  std::string out = compressMember(piece.substr(0, kMemberSize));
  for (size_t at = kMemberSize; at < piece.size(); at += kMemberSize) out += compressMember(piece.substr(at, kMemberSize));
  return out;
}

}  // namespace

struct GzipPipeline::State {
  static constexpr size_t kMaxWaiting = 2;

  std::mutex mu;
  std::condition_variable changed;
  std::deque<size_t> waiting;           // pieces not yet taken, by index
  std::vector<std::string> pieces;      // text while waiting, then emptied
  std::vector<std::string> compressed;  // members, by piece; empty until done and after the sink took them
  std::vector<std::string*> keeps;      // by piece: where its members are copied, if anywhere
  std::vector<std::string> spare;       // emptied buffers, for the producer's next pieces
  size_t done = 0;
  size_t drained = 0;  // pieces whose members went to the sink
  bool closing = false;
  std::thread helper;
  Sink sink;
  Error sinkFailed;

  // Compresses the next waiting piece; false when none waits. Called with `lock` held.
  bool compressOne(std::unique_lock<std::mutex>& lock) {
    if (waiting.empty()) return false;
    size_t i = waiting.front();
    waiting.pop_front();
    std::string text = std::move(pieces[i]);
    lock.unlock();
    std::string members = compressPiece(text);
    text.clear();
    lock.lock();
    compressed[i] = std::move(members);
    spare.push_back(std::move(text));
    ++done;
    changed.notify_all();
    return true;
  }

  // Hands the members done so far, in order, to the sink. Only the producer drains, so they reach
  // the sink in order without the lock held.
  void drain(std::unique_lock<std::mutex>& lock) {
    while (drained < compressed.size() && !compressed[drained].empty()) {
      std::string members = std::move(compressed[drained]);
      compressed[drained].clear();
      std::string* keep = keeps[drained];
      ++drained;
      lock.unlock();
      if (keep) *keep = members;
      if (!sinkFailed) sinkFailed = sink(members);
      members = std::string();
      lock.lock();
    }
  }
};

GzipPipeline::GzipPipeline(Sink sink) : state_(std::make_unique<State>()) {
  state_->sink = std::move(sink);
  state_->helper = std::thread([s = state_.get()] {
    std::unique_lock lock(s->mu);
    for (;;) {
      s->changed.wait(lock, [&] { return !s->waiting.empty() || s->closing; });
      if (!s->compressOne(lock) && s->closing) return;
    }
  });
}

GzipPipeline::~GzipPipeline() {
  {
    std::lock_guard lock(state_->mu);
    state_->closing = true;
    state_->changed.notify_all();
  }
  state_->helper.join();
}

void GzipPipeline::add(std::string& piece, std::string* keep) {
  if (piece.empty()) return;
  std::unique_lock lock(state_->mu);
  State& s = *state_;
  s.waiting.push_back(s.pieces.size());
  s.pieces.push_back(std::move(piece));
  s.compressed.emplace_back();
  s.keeps.push_back(keep);
  s.changed.notify_all();
  piece.clear();
  if (!s.spare.empty()) {
    piece = std::move(s.spare.back());
    s.spare.pop_back();
  }
  while (s.waiting.size() > State::kMaxWaiting) s.compressOne(lock);
  s.drain(lock);
}

void GzipPipeline::addCompressed(std::string members) {
  if (members.empty()) return;
  std::unique_lock lock(state_->mu);
  State& s = *state_;
  s.pieces.emplace_back();
  s.compressed.push_back(std::move(members));
  s.keeps.push_back(nullptr);
  ++s.done;
  s.drain(lock);
}

Error GzipPipeline::finish() {
  std::unique_lock lock(state_->mu);
  State& s = *state_;
  if (s.pieces.empty()) return s.sink(compressMember({}));  // an empty stream is still one member
  while (s.compressOne(lock)) {
  }
  s.changed.wait(lock, [&] { return s.done == s.pieces.size(); });
  s.drain(lock);
  return s.sinkFailed;
}

std::string gzipCompress(std::string_view data) {
  size_t count = std::max<size_t>(1, (data.size() + kMemberSize - 1) / kMemberSize);
  std::vector<std::string> members(count);
  onEveryCore(count, [&](size_t m) { members[m] = compressMember(data.substr(m * kMemberSize, kMemberSize)); });
  size_t total = 0;
  for (const auto& m : members) total += m.size();
  std::string out;
  out.reserve(total);
  for (const auto& m : members) out += m;
  return out;
}

std::string deflateText(std::string_view text) {
  return std::string(deflateInPlace(threadCompressor<kTextLevel>(), text));
}

Result<std::string> inflateText(std::string_view deflated, size_t size) {
  std::string out(size, '\0');
  size_t actual = 0;
  auto rc = libdeflate_deflate_decompress(threadDecompressor(), deflated.data(), deflated.size(), out.data(), size,
                                          &actual);
  if (rc != LIBDEFLATE_SUCCESS || actual != size) return Error::make("deflated text is damaged");
  return out;
}

static_assert(GzipReader::kLeastRoom >= kMemberSize);

struct GzipReader::State {
  std::string_view stream;
  std::vector<Member> members;  // indexed members; none once the stream is read by `general`
  size_t next = 0;              // the first member not yet read
  std::optional<Inflater> general;
};

GzipReader::GzipReader(std::string_view stream) : state_(std::make_unique<State>()) {
  state_->stream = stream;
  state_->members = indexMembers(stream);
  if (state_->members.empty()) state_->general.emplace(stream);
}

GzipReader::~GzipReader() = default;

Result<size_t> GzipReader::read(char* to, size_t room) {
  State& s = *state_;
  if (s.general) return s.general->read(to, room);
  // As many whole members as fit: at least one, as none is longer than kLeastRoom.
  size_t from = s.next;
  size_t end = from;
  size_t total = 0;
  for (; end < s.members.size() && total + s.members[end].length <= room; ++end) total += s.members[end].length;
  const size_t base = from < s.members.size() ? s.members[from].output : 0;
  std::vector<char> bad(end - from);  // one byte each: written from several threads
  onEveryCore(bad.size(), [&](size_t i) {
    const Member& m = s.members[from + i];
    bad[i] = !inflateMember(s.stream, m, to + (m.output - base));
  });
  if (std::find(bad.begin(), bad.end(), char(1)) != bad.end()) {
    // A damaged member: the general reader reads on from these members and says what is wrong.
    s.general.emplace(s.stream.substr(s.members[from].offset));
    s.members.clear();
    return s.general->read(to, room);
  }
  s.next = end;
  return total;
}

std::optional<size_t> GzipReader::size() const {
  const State& s = *state_;
  if (s.general) return std::nullopt;
  return s.members.empty() ? 0 : s.members.back().output + s.members.back().length;
}

Result<std::string> gzipDecompress(std::string_view stream) {
  GzipReader reader(stream);
  // One buffer of the data's size when the index tells it; else one that grows.
  std::string out(reader.size().value_or(0) + GzipReader::kLeastRoom, '\0');
  size_t produced = 0;
  for (;;) {
    if (out.size() - produced < GzipReader::kLeastRoom) out.resize(std::max(2 * out.size(), produced + GzipReader::kLeastRoom));
    auto n = reader.read(out.data() + produced, out.size() - produced);
    if (!n) return n.error();
    if (*n == 0) break;
    produced += *n;
  }
  out.resize(produced);
  return out;
}

}  // namespace pernu
