#pragma once

#include <functional>
#include <memory>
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

// Inflated data in a buffer that was not zeroed first: a snapshot's hundreds of megabytes are written
// by every core at once, and zeroing them beforehand would be one more pass, on one thread, that
// also takes every page fault. Large buffers are mapped in huge pages where the system allows them, so
// that filling them takes one fault per 2 MiB instead of one per 4 KiB (each fault costs several
// microseconds in a virtual machine). `spare` bytes after the data are readable (and zero), for
// parsers that read past the end of their text.
class InflatedData {
 public:
  InflatedData() = default;
  InflatedData(size_t size, size_t spare);
  char* data() { return bytes_.get(); }
  std::string_view view() const { return {bytes_.get(), size_}; }

 private:
  struct Release {
    size_t mapped;  // the length of a mapping; 0 for memory from the allocator
    void operator()(char* p) const;
  };
  std::unique_ptr<char[], Release> bytes_{nullptr, Release{0}};
  size_t size_ = 0;
};

// The data of a gzip stream (one or more members); an error for a bad header, corrupt data or a
// stream that ends early.
Result<InflatedData> gzipInflate(std::string_view stream, size_t spare = 0);
// The same as text.
Result<std::string> gzipDecompress(std::string_view stream);

}  // namespace pernu
