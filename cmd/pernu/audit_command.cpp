/*
 * Turns the flags of the audit command into a map of query parameters, which the client sends as
 * one request and whose answer is printed as JSON.
 */
#include "command.hpp"

namespace pernu::cli {
namespace {

// Lists the audit trail, newest first; the flags filter it and page on.
struct ListAudit : ClientCommand {
  // Each option is bound to a map entry, which query[...] creates empty; later insertions don't
  // move std::map entries, so the bindings hold. A flag that isn't given therefore reaches
  // ListAudit as an empty string, not as an absent key.
  std::map<std::string, std::string> query;
  void declare(CLI::App& app) override {
    // The parameter hides the member of the same name, hence this->.
    this->app = app.add_subcommand("audit", "Show the audit trail (administrators)");
    this->app->add_option("--since", query["since"], "Entries from this time on (RFC 3339)");
    this->app->add_option("--until", query["until"], "Entries up to this time (RFC 3339)");
    this->app->add_option("--actor", query["actor"], "Entries of this user");
    this->app->add_option("--action", query["action"], "Entries of this action, such as device.created");
    this->app->add_option("--target", query["target"],
                          "Entries about this device, template, tag, folder or user");
    this->app->add_option("--before", query["before"],
                          "Entries older than the one with this ID (the next page)");
    this->app->add_option("--limit", query["limit"], "At most this many entries (default 100, at most 1000)");
  }
  int runWith(const api::Client& client) override { return valueAction(*this, client.ListAudit(query)); }
};

}  // namespace

void declareAuditCommand(CLI::App& app, Commands& commands) { add<ListAudit>(app, commands); }

}  // namespace pernu::cli
