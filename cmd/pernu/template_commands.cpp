/*
 * Declares the subcommands of the "template" group and runs them against the server through an API
 * client. Each command is a struct whose declare() binds its fields to command-line options, so
 * the struct must outlive the parse; runWith() then reads the filled fields, makes its requests
 * and turns the outcome into an exit code. Delete, restore, rollout, tag and untag first describe
 * the intended change to checkedImpact(), and go on only when it returns no error. Passing --yes
 * skips that question.
 */
#include "command.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/files.hpp"

namespace pernu::cli {
namespace {

// The ID is required, so the initial 0 in the commands' fields is not taken for an ID that was
// left out.
void declareTemplateID(CLI::App& app, int64_t& id) { addInteger(app, "template-id", id, "Template ID", false)->required(); }

void declareYes(CLI::App& app, bool& yes) {
  app.add_flag("--yes", yes, "Make the change even when devices lose folders or devices, or templates fail");
}

// Unless `yes`: the impact of the change, and when it takes folders or devices away from devices
// or makes templates fail, the refusal to make it ("2 devices change; 1 loses folder photos").
Error checkedImpact(const api::Client& client, bool yes, const nlohmann::json& change) {
  // With --yes the server isn't asked at all, so a failing impact request cannot block the change
  // either.
  if (yes) return {};
  auto impact = client.TemplateImpact(change);
  if (!impact) return Error::wrap(impact.error(), "impact");
  // The server decides what counts as destructive; an answer without that member lets the change
  // through.
  if (!impact->value("destructive", false)) return {};
  std::string text = std::to_string(impact->value("changed", 0)) + " devices change";
  // For example, changed 3, foldersLost {"photos": 2} and failed 1 give "3 devices change; 2 lose
  // folder photos; 1 fail to render", followed by the hint about --yes. The first letter of the
  // member's name picks the wording.
  for (const char* lost : {"foldersLost", "devicesLost"}) {
    nlohmann::json counts = impact->value(lost, nlohmann::json::object());  // kept: items() refers to it
    for (const auto& [id, n] : counts.items()) {
      text += "; " + std::to_string(n.get<int64_t>()) + (lost[0] == 'f' ? " lose folder " : " lose device ") + id;
    }
  }
  // A count of zero adds nothing to the text.
  if (int64_t failed = impact->value("failed", 0)) text += "; " + std::to_string(failed) + " fail to render";
  return Error::make(text + " (--yes makes the change anyway)");
}

struct TemplateList : ClientCommand {
  void declare(CLI::App& group) override { app = group.add_subcommand("list", "List templates"); }
  int runWith(const api::Client& client) override { return valueAction(*this, client.ListTemplates()); }
};

struct TemplateGet : ClientCommand {
  int64_t id = 0;
  void declare(CLI::App& group) override {
    app = group.add_subcommand("get", "Get template");
    declareTemplateID(*app, id);
  }
  int runWith(const api::Client& client) override { return valueAction(*this, client.GetTemplate(id)); }
};

// Creates a template from a file; the ID is always 0, so each run makes a new one.
struct TemplateSet : ClientCommand {
  std::string file;
  api::Template tmpl;
  void declare(CLI::App& group) override {
    // Must come before the options are declared: capture_default_str() below copies the value op
    // has at that moment into the help text.
    tmpl.op = "set";
    app = group.add_subcommand("set", "Set template");
    app->add_option("template", file, "Template");
    app->add_option("--key", tmpl.key, "Key");
    app->add_option("--label", tmpl.label, "Template label");
    app->add_option("--op", tmpl.op, "Operation")->capture_default_str();
    addInteger(*app, "--priority", tmpl.priority, "Priority", true)->default_str(std::to_string(tmpl.priority));
  }
  // The file, when given, must exist and not be a directory.
  std::string checkArguments() const override {
    if (file.empty()) return {};
    struct stat st;
    // stat() follows symbolic links, so a link to a directory is refused like the directory
    // itself, and a dangling link counts as not existing.
    if (::stat(file.c_str(), &st) != 0) {
      if (errno == ENOENT) return "path '" + file + "' does not exist";
      return osError("stat", file, errno).text();
    }
    // Names only the last part of the path: "conf/base" gives 'base'. Without a slash,
    // find_last_of returns npos, and npos + 1 wraps to 0, which keeps the whole name.
    if (S_ISDIR(st.st_mode)) return "'" + file.substr(file.find_last_of('/') + 1) + "' is a directory";
    return {};
  }
  int runWith(const api::Client& client) override {
    auto text = readFile(file);
    if (!text) {
      print(text.error().text() + "\n");
      return 1;
    }
    // The text can only be filled in here, because the command line carries the file's name; the
    // other fields were set by the parse.
    tmpl.template_ = *text;
    return action(*this, client.SetTemplate(tmpl));
  }
};

struct TemplateVersions : ClientCommand {
  int64_t id = 0;
  void declare(CLI::App& group) override {
    app = group.add_subcommand("versions", "List template versions (administrators)");
    declareTemplateID(*app, id);
  }
  int runWith(const api::Client& client) override { return valueAction(*this, client.ListTemplateVersions(id)); }
};

// Makes the template as one of its versions was, itself a new version.
struct TemplateRestore : ClientCommand {
  int64_t id = 0, version = 0;
  bool yes = false;
  void declare(CLI::App& group) override {
    app = group.add_subcommand("restore", "Restore a template version");
    declareTemplateID(*app, id);
    addInteger(*app, "version", version, "Version, as template versions lists them", false)->required();
    declareYes(*app, yes);
  }
  int runWith(const api::Client& client) override {
    // The impact request takes a template's fields, not a version number, so the version's stored
    // content is looked up first. With --yes the number goes straight to the restore request.
    if (!yes) {
      auto versions = client.ListTemplateVersions(id);
      if (!versions) return action(*this, versions.error());
      // An entry without a version number reads as -1 instead of throwing.
      auto found = std::find_if(versions->begin(), versions->end(),
                                [&](const nlohmann::json& v) { return v.value("version", int64_t(-1)) == version; });
      if (found == versions->end()) return action(*this, Error::make("no version " + std::to_string(version)));
      nlohmann::json change = (*found)["template"];
      // The ID from the command line replaces whatever the stored version holds, so the impact is
      // worked out for the template being restored.
      change["id"] = id;
      if (Error e = checkedImpact(client, false, change)) return action(*this, e);
    }
    return valueAction(*this, client.RestoreTemplateVersion(id, version));
  }
};

// Rolls a change of a template out in waves: the text from a file, the other fields as they are
// unless given.
struct TemplateRollout : ClientCommand {
  int64_t id = 0;
  // An empty string stands for "not given", so these options cannot blank a field of the template.
  std::string file, key, label, op, soak = "10m";
  std::vector<int> waves{1, 10, 50, 100};
  // Optional because 0 is a priority one may ask for: with a current priority of 5, "--priority 0"
  // sends 0 and leaving the option out sends 5.
  std::optional<int64_t> priority;
  bool yes = false;
  void declare(CLI::App& group) override {
    app = group.add_subcommand("rollout", "Roll a template change out in waves, each judged before the next");
    declareTemplateID(*app, id);
    app->add_option("template", file, "Template text (a file)")->required()->check(CLI::ExistingFile);
    app->add_option("--key", key, "Key (unchanged when not given)");
    app->add_option("--label", label, "Template label (unchanged when not given)");
    app->add_option("--op", op, "Operation (unchanged when not given)");
    app->add_option("--priority", priority, "Priority (unchanged when not given)");
    // The delimiter lets one argument hold the list: "--waves 5,25,100" replaces the four defaults
    // with three waves.
    app->add_option("--waves", waves, "Each wave's share of the devices, in percent, ascending to 100")
        ->delimiter(',')
        ->capture_default_str();
    app->add_option("--soak", soak, "How long each wave's devices are watched before the next wave")
        ->capture_default_str();
    declareYes(*app, yes);
  }
  int runWith(const api::Client& client) override {
    auto text = readFile(file);
    if (!text) return action(*this, text.error());
    auto current = client.GetTemplate(id);
    if (!current) return action(*this, current.error());
    // The change carries every field, the unchanged ones copied from the template as it is now.
    nlohmann::json change = {{"id", id},
                             {"label", label.empty() ? current->label : label},
                             {"priority", priority.value_or(current->priority)},
                             {"key", key.empty() ? current->key : key},
                             {"op", op.empty() ? current->op : op},
                             {"template", *text}};
    if (Error e = checkedImpact(client, yes, change)) return action(*this, e);
    // Added only after the impact check, which is asked about the template's fields alone.
    change["waves"] = waves;
    change["soak"] = soak;
    return valueAction(*this, client.StartRollout(id, change));
  }
};

struct TemplateDelete : ClientCommand {
  int64_t id = 0;
  bool yes = false;
  void declare(CLI::App& group) override {
    app = group.add_subcommand("delete", "Delete template");
    declareTemplateID(*app, id);
    declareYes(*app, yes);
  }
  int runWith(const api::Client& client) override {
    // The nested braces become a JSON object, as each inner pair starts with a string.
    if (Error e = checkedImpact(client, yes, {{"id", id}, {"delete", true}})) return action(*this, e);
    return action(*this, client.DeleteTemplate(id));
  }
};

// Sets or deletes one tag of a template, then lists the template's tags.
struct TemplateRetag : ClientCommand {
  bool untag;
  int64_t id = 0;
  std::string tag;
  bool yes = false;
  // Fixed at construction because declare() already needs it to choose the subcommand's name.
  explicit TemplateRetag(bool untag) : untag(untag) {}
  void declare(CLI::App& group) override {
    app = untag ? group.add_subcommand("untag", "Delete template tag") : group.add_subcommand("tag", "Set template tag");
    declareTemplateID(*app, id);
    app->add_option("tag", tag, "Tag");
    declareYes(*app, yes);
  }
  int runWith(const api::Client& client) override {
    // The impact is asked for the whole tag list as it would become: with tags a and b, untagging
    // b asks about a alone.
    if (!yes) {
      auto tags = client.ListTemplateTags(id);
      if (!tags) return action(*this, tags.error());
      std::vector<std::string> after = tags->value_or(std::vector<std::string>());  // null: none
      if (untag) {
        // Removes every equal entry; a tag the template doesn't have leaves the list as it was.
        std::erase(after, tag);
      } else {
        after.push_back(tag);
      }
      if (Error e = checkedImpact(client, false, {{"id", id}, {"tags", after}})) return action(*this, e);
    }
    if (Error e = untag ? client.DeleteTemplateTag(id, tag) : client.SetTemplateTag(id, tag)) return action(*this, e);
    // Fetched again after the change, so the output shows what the server now holds, not the list
    // computed above.
    return valueAction(*this, client.ListTemplateTags(id));
  }
};
struct TemplateTag : TemplateRetag {
  TemplateTag() : TemplateRetag(false) {}
};
struct TemplateUntag : TemplateRetag {
  TemplateUntag() : TemplateRetag(true) {}
};

}  // namespace

// Adds the group to the program and each command to the group; help lists them in the order they
// are added here.
void declareTemplateCommands(CLI::App& app, Commands& commands) {
  CLI::App& group = *app.add_subcommand("template", "Template commands");
  add<TemplateList>(group, commands);
  add<TemplateGet>(group, commands);
  add<TemplateSet>(group, commands);
  add<TemplateDelete>(group, commands);
  add<TemplateVersions>(group, commands);
  add<TemplateRestore>(group, commands);
  add<TemplateRollout>(group, commands);
  add<TemplateTag>(group, commands);
  add<TemplateUntag>(group, commands);
}

}  // namespace pernu::cli
