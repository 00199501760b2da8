#pragma once

#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "engine/template_substitutes.hpp"
#include "rollout/plan.hpp"
#include "storage/db.hpp"

namespace pernu::rollout {

// The templates the active rollouts put in place: each one's proposed version of its template for
// the devices of its begun waves. Every pusher of the server reads it; refreshed from the store
// (the rollouts another server drives too) and at once after this server's own changes.
class rolloutSubstitutes : public templateSubstitutes {
 public:
  Substituted forDevice(const std::string& deviceID, const std::vector<std::string>& tags,
                        std::vector<Template> templates) const override;
  // The active rollouts are these.
  void update(const std::vector<Plan>& active);
  // Reads the active rollouts from the store; on failure keeps what it had.
  Error refresh(db& store);

 private:
  struct Staged {
    int64_t rolloutID = 0;
    Template proposed;
    std::unordered_set<std::string> released;
  };
  std::shared_ptr<const std::vector<Staged>> staged() const;

  mutable std::mutex mu_;
  std::shared_ptr<const std::vector<Staged>> staged_ = std::make_shared<std::vector<Staged>>();
};

// The active rollouts of the store, read.
Result<std::vector<Plan>> activePlans(db& store);

}  // namespace pernu::rollout
