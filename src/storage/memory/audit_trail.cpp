#include "storage/memory/audit_trail.hpp"

#include <algorithm>

namespace pernu {

void AuditTrail::append(const AuditEntry& entry) {
  if (entry.ID <= lastID_) return;
  lastID_ = entry.ID;
  auto& blocks = blocks_.mut();
  if (blocks.empty() || blocks.back().get().size() >= kBlockSize) blocks.emplace_back();
  blocks.back().mut().push_back(entry);
}

void AuditTrail::prune(Time cutoff) {
  if (!blocks_.present()) return;
  const auto& blocks = blocks_.get();
  auto old = [&](const AuditEntry& e) { return e.At.before(cutoff); };
  // Entries are in the order recorded, and so in time order but for clock steps: whole blocks go
  // while their newest entry is old, then the old start of the next one.
  size_t whole = 0;
  while (whole < blocks.size() && !blocks[whole].get().empty() && old(blocks[whole].get().back())) ++whole;
  bool partial = whole < blocks.size() && !blocks[whole].get().empty() && old(blocks[whole].get().front());
  if (whole == 0 && !partial) return;
  auto& owned = blocks_.mut();
  owned.erase(owned.begin(), owned.begin() + whole);
  if (partial) {
    auto& first = owned.front().mut();
    first.erase(first.begin(), std::find_if_not(first.begin(), first.end(), old));
  }
}

std::vector<AuditEntry> AuditTrail::list(const AuditQuery& query) const {
  std::vector<AuditEntry> out;
  const auto& blocks = blocks_.get();
  for (auto block = blocks.rbegin(); block != blocks.rend() && out.size() < query.limit; ++block) {
    const auto& entries = block->get();
    if (query.before != 0 && !entries.empty() && entries.front().ID >= query.before) continue;
    for (auto e = entries.rbegin(); e != entries.rend() && out.size() < query.limit; ++e) {
      if (query.matches(*e)) out.push_back(*e);
    }
  }
  return out;
}

}  // namespace pernu
