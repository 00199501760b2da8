// Splitting arbitrary text never reads outside it, and the text handed over in windows (of a size
// taken from its first byte) splits into the same pieces, or fails with the same error, as handed
// over whole (the pieces of windows before the error do not count: a failed load keeps nothing).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "storage/memory/snapshot_split.hpp"

namespace {

struct Outcome {
  std::vector<std::string> pieces;  // member, entry and text of each
  std::optional<std::string> error;
  bool operator==(const Outcome&) const = default;
};

Outcome splitInWindows(std::string_view document, size_t window) {
  Outcome out;
  pernu::SnapshotSplitter splitter;
  std::string left;
  for (size_t at = 0;;) {
    size_t take = std::min(window, document.size() - at);
    // Each window in a buffer of its own size, so that a read past it is caught.
    std::string text = left + std::string(document.substr(at, take));
    at += take;
    std::vector<pernu::SnapshotPiece> pieces;
    auto split = splitter.split(text, take == 0, pieces);
    if (!split.ok()) {
      out.error = split.error().text();
      return out;
    }
    for (const auto& p : pieces) out.pieces.push_back(p.member + "\n" + p.entry.value_or("-") + "\n" + std::string(p.text));
    if (take == 0) return out;
    left = text.substr(split.value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view document(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t window = 1 + data[0] % 64;
  Outcome whole = splitInWindows(document, document.size() + 1);
  Outcome windows = splitInWindows(document, window);
  if (whole.error != windows.error || (!whole.error && whole.pieces != windows.pieces)) std::abort();
  return 0;
}
