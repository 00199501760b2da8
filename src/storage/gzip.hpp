#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace pernu {

// A gzip stream of the data.
std::string gzipCompress(std::string_view data);
// Compresses a stream handed over in pieces while its producer makes the next ones: a helper
// thread compresses the pieces (cut into members as gzipCompress cuts them), and the producer
// compresses one itself whenever a few are waiting, so neither outruns the other by much. The
// members go to the sink in order, on the producer's thread (inside add() and finish()), as soon as
// they and all before them are done, so the compressed stream is never held whole.
class GzipPipeline {
 public:
  // Takes one member; an error ends the stream: later members are dropped, finish() returns it.
  using Sink = std::function<Error(std::string_view member)>;
  explicit GzipPipeline(Sink sink);
  ~GzipPipeline();
  GzipPipeline(const GzipPipeline&) = delete;
  GzipPipeline& operator=(const GzipPipeline&) = delete;

  // Takes the text of `piece`, which is left empty with room for the next piece. With `keep`, the
  // piece's members are also copied there once compressed (it must outlive finish()), to be handed
  // back with addCompressed() in a later stream.
  void add(std::string& piece, std::string* keep = nullptr);
  // Takes members compressed earlier, as add() kept them.
  void addCompressed(std::string members);
  // Hands the remaining members to the sink; the sink's first error, if any.
  Error finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Raw deflate (RFC 1951) of a text, and the text back from it given its size: for texts kept
// compressed in memory. A deflated text that does not inflate to `size` bytes is an error.
std::string deflateText(std::string_view text);
Result<std::string> inflateText(std::string_view deflated, size_t size);

// The data of a gzip stream front to back, a buffer at a time, for readers that take it in order:
// hundreds of megabytes of data are never in memory at once, and the buffer's memory is reused
// instead of fresh pages for all of it. Members that gzipCompress indexed are inflated several at
// once on every core; any other stream goes through one inflater. An error for a bad header, corrupt
// data or a stream that ends early.
class GzipReader {
 public:
  // Room enough for read() to make progress: a whole indexed member fits.
  static constexpr size_t kLeastRoom = 8 << 20;
  explicit GzipReader(std::string_view stream);
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Writes the next data to `to`, at most `room` bytes (room >= kLeastRoom): how many it wrote;
  // 0 once the data has ended.
  Result<size_t> read(char* to, size_t room);
  // The whole data's length, when the stream's index tells it.
  std::optional<size_t> size() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The whole data of a gzip stream (one or more members), read as GzipReader reads it.
Result<std::string> gzipDecompress(std::string_view stream);

}  // namespace pernu
