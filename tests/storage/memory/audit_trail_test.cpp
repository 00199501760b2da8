// The in-memory trail in blocks: listing, paging and pruning across block boundaries, and a copy
// (as a snapshot holds one) left as it was by later changes.
#include "storage/memory/audit_trail.hpp"

#include <gtest/gtest.h>

namespace pernu {
namespace {

AuditEntry entry(int64_t id) { return AuditEntry{.ID = id, .At = Time::local(1000 + id), .Action = "a"}; }

std::vector<int64_t> ids(const std::vector<AuditEntry>& entries) {
  std::vector<int64_t> out;
  for (const auto& e : entries) out.push_back(e.ID);
  return out;
}

TEST(AuditTrail, ListsPagesAndPrunesAcrossBlocks) {
  AuditTrail trail;
  const int64_t n = 3 * AuditTrail::kBlockSize + 5;
  for (int64_t id = 1; id <= n; ++id) trail.append(entry(id));
  trail.append(entry(7));  // at or below the last ID: already there
  EXPECT_EQ(ids(trail.list({.limit = 3})), (std::vector<int64_t>{n, n - 1, n - 2}));
  // A page starting just above a block boundary goes on into the block before.
  const int64_t boundary = AuditTrail::kBlockSize + 1;
  EXPECT_EQ(ids(trail.list({.before = boundary + 1, .limit = 3})),
            (std::vector<int64_t>{boundary, boundary - 1, boundary - 2}));

  AuditTrail kept = trail;  // as a snapshot copies the state
  // Everything before entry 1500 goes: one whole block and the start of the next.
  trail.prune(entry(1500).At);
  auto rest = trail.list({.limit = size_t(n)});
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back().ID, 1500);
  EXPECT_EQ(rest.size(), size_t(n - 1499));
  trail.append(entry(n + 1));
  EXPECT_EQ(kept.list({.limit = size_t(n + 1)}).size(), size_t(n)) << "the copy keeps what it had";
  EXPECT_EQ(trail.lastID(), n + 1);
}

}  // namespace
}  // namespace pernu
