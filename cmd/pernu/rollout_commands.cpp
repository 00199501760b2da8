/*
 * Builds the commands that list and show rollouts and those that act on one. The acting commands
 * differ only in two strings handed to a shared base type, which declares the subcommand and sends
 * the request; each prints the client's answer as JSON.
 */
#include <nlohmann/json.hpp>

#include "command.hpp"

namespace pernu::cli {
namespace {

void declareRolloutID(CLI::App& app, int64_t& id) { addInteger(app, "rollout-id", id, "Rollout ID", false)->required(); }

struct RolloutList : ClientCommand {
  void declare(CLI::App& group) override { app = group.add_subcommand("list", "List rollouts, newest first"); }
  int runWith(const api::Client& client) override { return valueAction(*this, client.ListRollouts()); }
};

struct RolloutGet : ClientCommand {
  int64_t id = 0;
  void declare(CLI::App& group) override {
    app = group.add_subcommand("get", "Get rollout: its state and each wave's devices");
    declareRolloutID(*app, id);
  }
  int runWith(const api::Client& client) override { return valueAction(*this, client.GetRollout(id)); }
};

// pause, resume, rollback or abort.
struct RolloutAction : ClientCommand {
  // Serves both as the subcommand's name and as the action sent to the server, so renaming the
  // command would also change the request. The pointers are kept without a copy, which string
  // literals allow.
  const char* verb;
  const char* help;
  int64_t id = 0;
  RolloutAction(const char* verb, const char* help) : verb(verb), help(help) {}
  void declare(CLI::App& group) override {
    app = group.add_subcommand(verb, help);
    declareRolloutID(*app, id);
  }
  int runWith(const api::Client& client) override { return valueAction(*this, client.ActOnRollout(id, verb)); }
};
// A type for each verb, because add<C>() can only create commands that need no constructor
// arguments.
struct RolloutPause : RolloutAction {
  RolloutPause() : RolloutAction("pause", "Pause rollout: no wave starts") {}
};
struct RolloutResume : RolloutAction {
  RolloutResume() : RolloutAction("resume", "Resume rollout: devices that failed are judged afresh") {}
};
struct RolloutRollback : RolloutAction {
  RolloutRollback()
      : RolloutAction("rollback", "Roll back: the devices reached go back to the version before (also once completed)") {}
};
struct RolloutAbort : RolloutAction {
  RolloutAbort() : RolloutAction("abort", "Abort rollout: it ends, the devices reached go back to the version before") {}
};

}  // namespace

// The order of these calls is the order in which the usage lists the commands.
void declareRolloutCommands(CLI::App& app, Commands& commands) {
  CLI::App& group = *app.add_subcommand("rollout", "Rollout commands");
  add<RolloutList>(group, commands);
  add<RolloutGet>(group, commands);
  add<RolloutPause>(group, commands);
  add<RolloutResume>(group, commands);
  add<RolloutRollback>(group, commands);
  add<RolloutAbort>(group, commands);
}

}  // namespace pernu::cli
