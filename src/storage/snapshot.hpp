#pragma once

#include <string>

#include "core/result.hpp"
#include "storage/ram_state.hpp"

namespace pernu {

// The snapshot document of the in-memory store: one JSON object, members in a fixed order, maps in
// key order (template IDs as text), absent members null, reset tokens as {}.
// The document goes into `out`, replacing what it held but keeping its capacity.
void encodeSnapshot(const RamState& state, std::string& out);
// Reads the snapshot document into the state, loading every member that fits; the error is the
// first that did not, or why the text is not a JSON object.
Error decodeSnapshot(std::string&& json, RamState& state);

// Writes the snapshot file so that `path` is always a complete snapshot: the document goes to
// path.tmp and is synced, the current file is kept as path.0, and path.tmp is renamed over path.
// `scratch` holds the document on the way; reusing it spares mapping and unmapping hundreds of MB
// per write, which stalls every thread of the process that needs memory meanwhile.
Error writeSnapshotFile(const std::string& path, const RamState& state, std::string& scratch);

struct LoadedSnapshot {
  RamState state;
  bool found = false;  // the file existed
  Error error;         // why it did not load whole, when found
};
LoadedSnapshot loadSnapshotFile(const std::string& path);

}  // namespace pernu
