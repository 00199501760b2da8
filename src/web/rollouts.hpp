#pragma once

#include <memory>

#include "rollout/substitutes.hpp"
#include "storage/db.hpp"
#include "web/http/json_handler.hpp"

namespace pernu::web {

// The staged rollouts of the API. A rollout answers as the rollout driver keeps it (its state,
// reason, waves with each device's status and its counts). Every change refreshes this server's
// substitutes at once, so that its pushers act on it without waiting for the next read.
class RolloutResources {
 public:
  RolloutResources(std::shared_ptr<db> store, std::shared_ptr<rollout::rolloutSubstitutes> substitutes)
      : store_(std::move(store)), substitutes_(std::move(substitutes)) {}

  // POST /api/v1/templates/<id>/rollout: the template's new fields (and tags), "waves" and "soak".
  ServeFn start() const;
  // GET /api/v1/rollouts (newest first; ?templateID= narrows it), GET /api/v1/rollouts/<id>.
  ServeFn list() const;
  ServeFn rollout() const;
  // POST /api/v1/rollouts/<id>/<pause|resume|rollback|abort>.
  ServeFn act() const;

 private:
  void refreshed() const;

  std::shared_ptr<db> store_;
  std::shared_ptr<rollout::rolloutSubstitutes> substitutes_;
};

}  // namespace pernu::web
