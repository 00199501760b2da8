/*
 * Builds the commands that read, write, delete and test notification rules. Declaring a command
 * binds its fields to arguments, parsing fills them, and runWith hands them to the client, so the
 * fields mean nothing before parsing. Adding and replacing share one type and one client call, and
 * differ in whether an ID is asked for.
 */
#include <nlohmann/json.hpp>

#include "command.hpp"

namespace pernu::cli {
namespace {

// The final false refuses negative IDs while parsing. The option keeps a reference to id, so the
// command must stay where it is in memory; add() sees to that by holding it through a unique_ptr.
void declareRuleID(CLI::App& app, int64_t& id) { addInteger(app, "rule-id", id, "Notification rule ID", false)->required(); }

struct NotificationList : ClientCommand {
  void declare(CLI::App& group) override { app = group.add_subcommand("list", "List notification rules"); }
  int runWith(const api::Client& client) override { return valueAction(*this, client.ListNotifications()); }
};

struct NotificationGet : ClientCommand {
  int64_t id = 0;
  void declare(CLI::App& group) override {
    app = group.add_subcommand("get", "Get notification rule");
    declareRuleID(*app, id);
  }
  int runWith(const api::Client& client) override { return valueAction(*this, client.GetNotification(id)); }
};

// Creates a rule ("add") or replaces one ("set ID") from the flags; a rule's webhook secret stays
// as it is unless --webhook-secret is given.
struct NotificationSet : ClientCommand {
  // Fixed by the constructor, since declare() already needs it to choose the subcommand's name and
  // whether to take an ID.
  bool create;
  // Stays 0 for "add", which declares no rule-id, and is passed to SetNotification as such.
  int64_t id = 0;
  std::string label, condition, holdFor, version, remind, webhook, secret;
  std::vector<std::string> tags, email;
  explicit NotificationSet(bool create) : create(create) {}
  void declare(CLI::App& group) override {
    app = create ? group.add_subcommand("add", "Add notification rule")
                 : group.add_subcommand("set", "Replace notification rule");
    if (!create) declareRuleID(*app, id);
    app->add_option("--label", label, "Rule label")->required();
    app->add_option("--condition", condition,
                    "offline, folder-not-in-sync, folder-errors, config-not-in-sync, version-below or server")
        ->required();
    app->add_option("--tag", tags, "Devices carrying this tag (repeat for all of several; none: every device)");
    app->add_option("--for", holdFor, "How long the condition must hold, such as 15m");
    app->add_option("--version", version, "version-below: the least version (none: versions mixed)");
    app->add_option("--remind", remind, "While firing, tell again at this interval, such as 24h");
    app->add_option("--email", email, "Mail this address (repeat for several)");
    app->add_option("--webhook", webhook, "POST to this http or https URL");
    app->add_option("--webhook-secret", secret, "Sign the webhook's body with this secret");
  }
  int runWith(const api::Client& client) override {
    // Flags left out are sent as empty strings or arrays, not skipped. So "set 4 --label x
    // --condition offline" also sends an empty "for" and an empty "tags", and what rule 4 held
    // there isn't carried over by the command.
    nlohmann::json rule = {{"label", label}, {"condition", condition}, {"tags", tags},     {"for", holdFor},
                           {"version", version}, {"remind", remind},     {"email", email}, {"webhook", webhook}};
    // Asks whether the flag was given, not whether its value is empty: without the flag the key is
    // missing from the request, while an explicit empty value is still sent.
    if (!app->get_option("--webhook-secret")->empty()) rule["webhookSecret"] = secret;
    return valueAction(*this, client.SetNotification(id, rule));
  }
};
// add<C>() constructs commands without arguments, so each value of create needs a type of its own.
struct NotificationAdd : NotificationSet {
  NotificationAdd() : NotificationSet(true) {}
};
struct NotificationReplace : NotificationSet {
  NotificationReplace() : NotificationSet(false) {}
};

struct NotificationDelete : ClientCommand {
  int64_t id = 0;
  void declare(CLI::App& group) override {
    app = group.add_subcommand("delete", "Delete notification rule");
    declareRuleID(*app, id);
  }
  // There is no result to print, so success is silent and only a failure prints a line.
  int runWith(const api::Client& client) override { return action(*this, client.DeleteNotification(id)); }
};

struct NotificationTest : ClientCommand {
  int64_t id = 0;
  void declare(CLI::App& group) override {
    app = group.add_subcommand("test", "Send a test on each channel of a notification rule");
    declareRuleID(*app, id);
  }
  int runWith(const api::Client& client) override { return valueAction(*this, client.TestNotification(id)); }
};

}  // namespace

void declareNotificationCommands(CLI::App& app, Commands& commands) {
  // The commands hang under this group for parsing but go into the same flat list as the others,
  // where the program looks for the one that was parsed.
  CLI::App& group = *app.add_subcommand("notification", "Notification rule commands (administrators)");
  add<NotificationList>(group, commands);
  add<NotificationGet>(group, commands);
  add<NotificationAdd>(group, commands);
  add<NotificationReplace>(group, commands);
  add<NotificationDelete>(group, commands);
  add<NotificationTest>(group, commands);
}

}  // namespace pernu::cli
