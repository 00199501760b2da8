/*
 * Lists tags and deletes them through the API client, using the same declare-then-run pattern as
 * the other command groups.
 */
#include "command.hpp"

namespace pernu::cli {
namespace {

struct TagList : ClientCommand {
  void declare(CLI::App& group) override { app = group.add_subcommand("list", "List tags"); }
  int runWith(const api::Client& client) override { return valueAction(*this, client.ListTags()); }
};

// Deletes the tags one at a time, in order, then lists those that remain.
struct TagDelete : ClientCommand {
  std::vector<std::string> tags;
  void declare(CLI::App& group) override {
    app = group.add_subcommand("delete", "Delete tags");
    app->add_option("tag", tags, "Tag");
  }
  int runWith(const api::Client& client) override {
    for (const auto& tag : tags) {
      // The first failure ends the command with status 1: earlier deletions stand, later tags are
      // untouched and no list is printed. Without tags it only lists.
      if (Error e = client.DeleteTag(tag)) return action(*this, e);
    }
    return valueAction(*this, client.ListTags());
  }
};

}  // namespace

void declareTagCommands(CLI::App& app, Commands& commands) {
  CLI::App& group = *app.add_subcommand("tag", "Tag commands");
  add<TagList>(group, commands);
  add<TagDelete>(group, commands);
}

}  // namespace pernu::cli
