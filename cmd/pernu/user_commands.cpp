/*
 * Declares two commands that each make one client call and hand its result to valueAction, whose
 * return value becomes the command's.
 */
#include "command.hpp"

namespace pernu::cli {
namespace {

struct ShowUser : ClientCommand {
  // The parameter hides the member, so this-> is needed to keep the new subcommand.
  void declare(CLI::App& app) override { this->app = app.add_subcommand("user", "Show current user"); }
  int runWith(const api::Client& client) override { return valueAction(*this, client.GetUser()); }
};

struct ShowVersion : ClientCommand {
  void declare(CLI::App& app) override { this->app = app.add_subcommand("version", "Show version"); }
  int runWith(const api::Client& client) override { return valueAction(*this, client.GetVersion()); }
};

}  // namespace

void declareUserCommands(CLI::App& app, Commands& commands) {
  add<ShowUser>(app, commands);
  add<ShowVersion>(app, commands);
}

}  // namespace pernu::cli
