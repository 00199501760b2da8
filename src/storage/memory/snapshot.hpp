#pragma once

#include <functional>
#include <string>

#include "core/result.hpp"
#include "storage/memory/ram_state.hpp"

namespace pernu {

// The snapshot document of the in-memory store: one JSON object, members in a fixed order, maps in
// key order (template IDs as text), absent members null, reset tokens as {}.
// The document goes into `out`, replacing what it held but keeping its capacity.
void encodeSnapshot(const RamState& state, std::string& out);
// The same document in pieces: whenever `out` holds pieceSize bytes or more after an entry, it goes
// to `take`, which empties it; what remains at the end stays in `out`.
void encodeSnapshot(const RamState& state, std::string& out, size_t pieceSize,
                    const std::function<void(std::string&)>& take);
// Reads the snapshot document into the state, loading every member that fits; the error is the
// first that did not, or why the text is not a JSON object. At least simdjson::SIMDJSON_PADDING
// bytes after the text must be readable (the parser reads past its end instead of copying it).
Error decodeSnapshot(std::string_view json, RamState& state);

// What writing a snapshot file keeps for the next write: the device configurations (most of a large
// fleet's snapshot, and rarely changed) compressed in blocks of devices. A block whose devices and
// their configurations are all unchanged is written again as it was kept, neither encoded nor
// compressed again. Holding a block's maps keeps them from being changed in place (Cow).
struct SnapshotCache {
  using Stages = Cow<std::map<std::string, Shared<StoredConfiguration>>>;
  struct Block {
    bool first = false;  // the map's first entries: its text starts without a comma
    std::vector<std::pair<std::string, Stages>> entries;
    std::string members;  // its text as gzip members
  };
  std::map<std::string, Block> blocks;  // by the block's first device
  size_t reused = 0;                    // blocks the last write took as kept
  size_t made = 0;                      // blocks it encoded and compressed
};

// Writes the snapshot file so that `path` is always a complete snapshot: the document goes to
// path.tmp and is synced, the current file is kept as path.0, and path.tmp is renamed over path.
// The document is compressed piece by piece while it is written, so it is never whole in memory.
// With a cache, its blocks are reused where they still hold, and it keeps this write's blocks.
Error writeSnapshotFile(const std::string& path, const RamState& state, SnapshotCache* cache = nullptr);

struct LoadedSnapshot {
  RamState state;
  bool found = false;  // the file existed
  Error error;         // why it did not load whole, when found
};
LoadedSnapshot loadSnapshotFile(const std::string& path);

}  // namespace pernu
