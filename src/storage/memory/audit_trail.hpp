#pragma once

#include <cstdint>
#include <vector>

#include "storage/audit.hpp"
#include "storage/memory/cow.hpp"

namespace pernu {

// The in-memory store's audit trail, oldest first, kept in blocks: a change made while a snapshot
// or a reader shares the trail copies the list of blocks and the last block, not every entry.
class AuditTrail {
 public:
  static constexpr size_t kBlockSize = 1024;

  // Appends an entry with an ID above every one recorded; an entry at or below the last ID is
  // already there (a change applied again over a snapshot that holds it) and is left out.
  void append(const AuditEntry& entry);
  int64_t lastID() const { return lastID_; }
  // Drops the entries recorded before the cutoff.
  void prune(Time cutoff);
  // Newest first, as the query asks.
  std::vector<AuditEntry> list(const AuditQuery& query) const;
  // Oldest first.
  template <class F>
  void forEach(F f) const {
    for (const auto& block : blocks_.get()) {
      for (const auto& entry : block.get()) f(entry);
    }
  }
  // For a trail read from a snapshot: the last ID given, which outlives pruned entries.
  void setLastID(int64_t id) { lastID_ = std::max(lastID_, id); }

 private:
  Cow<std::vector<Cow<std::vector<AuditEntry>>>> blocks_;
  int64_t lastID_ = 0;
};

}  // namespace pernu
