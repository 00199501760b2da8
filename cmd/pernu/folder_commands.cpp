/*
 * Offers the "folder" subcommands, each of which makes one client call with the arguments parsed
 * into its fields and gives the outcome to valueAction or action.
 */
#include "command.hpp"

namespace pernu::cli {
namespace {

struct FolderList : ClientCommand {
  void declare(CLI::App& group) override { app = group.add_subcommand("list", "List folders"); }
  int runWith(const api::Client& client) override { return valueAction(*this, client.ListFolders()); }
};

struct FolderGet : ClientCommand {
  std::string folderID;
  void declare(CLI::App& group) override {
    app = group.add_subcommand("get", "Get folder summary");
    app->add_option("folder-id", folderID, "Folder ID")->required();
  }
  // The result is a list of summaries for one folder ID, not a single folder record.
  int runWith(const api::Client& client) override {
    return valueAction(*this, client.ListDeviceFolderSummaries(folderID));
  }
};

struct FolderLabel : ClientCommand {
  // Both arguments are required, so a call without a label is a usage error and never reaches the
  // server.
  std::string folderID, label;
  void declare(CLI::App& group) override {
    app = group.add_subcommand("label", "Set folder label");
    app->add_option("folder-id", folderID, "Folder ID")->required();
    app->add_option("label", label, "Folder label")->required();
  }
  int runWith(const api::Client& client) override { return action(*this, client.SetFolderLabel(folderID, label)); }
};

struct FolderSummary : ClientCommand {
  // The filter may be left out, in which case it is passed on as an empty string.
  std::string filter;
  void declare(CLI::App& group) override {
    app = group.add_subcommand("summary", "Show folder summary");
    app->add_option("filter", filter, "Folder label filter");
  }
  int runWith(const api::Client& client) override { return valueAction(*this, client.GetFolderSummary(filter)); }
};

}  // namespace

// The group is created first because each add() declares its command on it.
void declareFolderCommands(CLI::App& app, Commands& commands) {
  CLI::App& group = *app.add_subcommand("folder", "Folder commands");
  add<FolderList>(group, commands);
  add<FolderGet>(group, commands);
  add<FolderLabel>(group, commands);
  add<FolderSummary>(group, commands);
}

}  // namespace pernu::cli
