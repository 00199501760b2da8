/*
 * Starts, lists, shows and steers rollouts over HTTP. The handlers turn path and query values into
 * numbers and actions, then pass a lambda with the store call to answerCall, which answers with
 * the plan or the error. start and act also call refreshed after a successful change. Their
 * lambdas use this, so the object must outlive the handlers and the calls under way.
 */
#include "web/rollouts.hpp"

#include "core/offload.hpp"
#include "core/shared_errors.hpp"
#include "rollout/actions.hpp"
#include "web/audit/recording.hpp"
#include "web/resource_helpers.hpp"

namespace pernu::web {

namespace {

// The plan is moved into the writer, which therefore owns what it renders and can run after the
// handler's locals are gone.
JsonBody planAnswer(rollout::Plan plan) {
  return [plan = std::move(plan)](JsonWriter& w) { rollout::writeJson(w, plan); };
}

}  // namespace

// Does nothing when the object was built without substitutes.
void RolloutResources::refreshed() const {
  if (substitutes_) substitutes_->refresh(*store_);  // a failure waits for the driver's next read
}

ServeFn RolloutResources::start() const {
  return [this](Request& req) -> asio::awaitable<Result<JsonBody>> {
    if (req.method != "POST") co_return errors::noSuchMethod();
    auto id = pathNumber(req.var("tplID"));
    if (!id) co_return id.error();
    auto proposal = rollout::proposalOf(req.body);
    if (!proposal) co_return proposal.error();
    // The audit entry is made here, while the request is at hand; the lambda then holds copies
    // only and never touches req.
    auto run = [this, id = *id, proposal = std::move(proposal).value(), who = auditEntry(req, "", "")] {
      auto started = rollout::startRollout(*store_, id, proposal, who);
      if (started) refreshed();
      return started;
    };
    co_return co_await answerCall(std::move(run), planAnswer);
  };
}

ServeFn RolloutResources::list() const {
  return [this](Request& req) -> asio::awaitable<Result<JsonBody>> {
    if (req.method != "GET") co_return errors::noSuchMethod();
    // Zero stands for no filter. A value that does not parse is refused rather than ignored, so a
    // mistyped ID does not bring back every rollout.
    int64_t templateID = 0;
    if (auto given = req.query("templateID")) {
      auto parsed = pathNumber(*given);
      if (!parsed) co_return Error::wrap(errors::badRequest(), "templateID: a template's ID");
      templateID = *parsed;
    }
    auto read = [store = store_, templateID] {
      auto plans = rollout::allPlans(*store);
      // Filters after reading all plans, and keeps their order. With templateID 7, plans of other
      // templates are dropped.
      if (plans && templateID) std::erase_if(*plans, [&](const auto& p) { return p.templateID != templateID; });
      return plans;
    };
    co_return co_await answerCall(std::move(read), [](std::vector<rollout::Plan> plans) -> JsonBody {
      return [plans = std::move(plans)](JsonWriter& w) {
        w.beginArray();
        for (const auto& p : plans) rollout::writeJson(w, p);
        w.endArray();
      };
    });
  };
}

ServeFn RolloutResources::rollout() const {
  return [this](Request& req) -> asio::awaitable<Result<JsonBody>> {
    if (req.method != "GET") co_return errors::noSuchMethod();
    auto id = pathNumber(req.var("rolloutID"));
    if (!id) co_return id.error();
    auto read = [store = store_, id = *id] { return rollout::readPlan(*store, id); };
    co_return co_await answerCall(std::move(read), planAnswer);
  };
}

ServeFn RolloutResources::act() const {
  return [this](Request& req) -> asio::awaitable<Result<JsonBody>> {
    auto id = pathNumber(req.var("rolloutID"));
    if (!id) co_return id.error();
    // ID and action are parsed before the method is looked at, so an unknown action gives its own
    // error even on a GET.
    auto action = rollout::actionOf(req.var("action"));
    if (!action) co_return action.error();
    if (req.method != "POST") co_return errors::noSuchMethod();
    auto run = [this, id = *id, action = *action, who = auditEntry(req, "", "")] {
      auto done = rollout::act(*store_, id, action, who);
      // Only a change that succeeded calls for a refresh; after an error the result is passed on
      // as it is.
      if (done) refreshed();
      return done;
    };
    co_return co_await answerCall(std::move(run), planAnswer);
  };
}

}  // namespace pernu::web
