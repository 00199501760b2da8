/*
 * Walks the CLI11 command tree to work out what may be typed next, to render a roff manual, and to
 * turn commands into word paths and back. Completion and the manual both list children through
 * commandsOf and leave out options whose group is empty. Completion and findCommand descend by
 * exact name, one level per matching word, starting from the commander they are given.
 */
#include "usage.hpp"

#include <fmt/core.h>

#include <algorithm>

namespace pernu::cli {
namespace {

bool hidden(const CLI::Option* option) { return option->get_group().empty(); }

// The commands below a commander, in the order they were declared.
std::vector<const CLI::App*> commandsOf(const CLI::App& app) {
  // The accept-all filter selects the declared commands; without a filter CLI11 returns those
  // parsed from the command line.
  auto all = const_cast<CLI::App&>(app).get_subcommands([](CLI::App*) { return true; });
  return {all.begin(), all.end()};
}

const CLI::App* subcommand(const CLI::App& app, const std::string& name) {
  for (const CLI::App* sub : commandsOf(app)) {
    if (sub->get_name() == name) return sub;
  }
  return nullptr;
}

// The long flag of the commander or one of its parents that the word names.
const CLI::Option* flagNamed(const CLI::App& app, const std::string& word) {
  // The word must start with "--". In "--tag=x" the '=' is at 5, so 3 characters give "tag"; with
  // no '=' the huge count runs to the end.
  std::string name = word.substr(2, word.find('=') - 2);
  // Nearest commander first, so a command's own flag wins over a parent's of the same name.
  for (const CLI::App* a = &app; a; a = a->get_parent()) {
    for (const CLI::Option* option : a->get_options()) {
      for (const auto& lname : option->get_lnames()) {
        if (lname == name) return option;
      }
    }
  }
  return nullptr;
}

std::string roffEscape(std::string text) {
  std::string out;
  for (char c : text) {
    // A plain '-' may be typeset as a hyphen, which a shell would not accept when pasted.
    if (c == '\\') out += "\\\\";
    else if (c == '-') out += "\\-";
    else out += c;
  }
  return out;
}

// "<device-id> [<tag>...]" of a command's arguments.
std::string argumentsOf(const CLI::App& app) {
  std::string out;
  for (const CLI::Option* option : app.get_options()) {
    if (!option->get_positional()) continue;
    std::string name = "<" + option->get_name() + ">";
    if (option->get_items_expected_max() > 1) name += "...";
    out += " " + (option->get_required() ? name : "[" + name + "]");
  }
  return out;
}

// Only commands without children get a section; a group just lends its name to the path, so
// "device" holding "get" yields the heading "device get".
void manCommands(const CLI::App& app, const std::string& prefix, std::string& out) {
  for (const CLI::App* sub : commandsOf(app)) {
    std::string path = prefix.empty() ? sub->get_name() : prefix + " " + sub->get_name();
    if (commandsOf(*sub).empty()) {
      out += ".SS\n\\fB" + roffEscape(path + argumentsOf(*sub)) + "\\fR\n.PP\n" + roffEscape(sub->get_description()) + "\n";
      for (const CLI::Option* option : sub->get_options()) {
        if (option->get_positional() || hidden(option) || option == sub->get_help_ptr()) continue;
        out += ".TP\n\\fB\\-\\-" + roffEscape(option->get_lnames().front()) + "\\fR\n" +
               roffEscape(option->get_description()) + "\n";
      }
    }
    manCommands(*sub, path, out);
  }
}

}  // namespace

std::vector<std::string> completions(const CLI::App& app, const std::vector<std::string>& typed) {
  const CLI::App* at = &app;
  bool wantsValue = false;
  for (const auto& word : typed) {
    // A flag's value is skipped unread, so one that equals a command's name does not move the
    // position.
    if (wantsValue) {
      wantsValue = false;
    } else if (word.starts_with("--")) {
      const CLI::Option* flag = flagNamed(*at, word);
      // Type size 0 marks a switch without a value, and "--tag=x" already carries its own.
      wantsValue = flag && flag->get_type_size() != 0 && word.find('=') == std::string::npos;
    } else if (const CLI::App* sub = subcommand(*at, word)) {
      at = sub;
    }
  }
  std::vector<std::string> words;
  if (wantsValue) return words;
  for (const CLI::App* sub : commandsOf(*at)) words.push_back(sub->get_name());
  for (const CLI::App* a = at; a; a = a->get_parent()) {
    for (const CLI::Option* option : a->get_options()) {
      if (option->get_positional() || hidden(option)) continue;
      for (const auto& lname : option->get_lnames()) {
        // A name declared at several levels is offered once.
        if (std::find(words.begin(), words.end(), "--" + lname) == words.end()) words.push_back("--" + lname);
      }
    }
  }
  return words;
}

// Doubled braces come out single. For "device ge" the script passes only "device", the words
// before the cursor, and compgen then filters the answer by "ge".
std::string bashCompletionScript(const std::string& program) {
  return fmt::format(R"(_{0}_bash_autocomplete() {{
    local cur opts
    COMPREPLY=()
    cur="${{COMP_WORDS[COMP_CWORD]}}"
    opts=$("${{COMP_WORDS[0]}}" --completion-bash "${{COMP_WORDS[@]:1:COMP_CWORD-1}}")
    COMPREPLY=($(compgen -W "${{opts}}" -- "${{cur}}"))
    return 0
}}
complete -o default -F _{0}_bash_autocomplete {0}
)",
                     program);
}

std::string manPage(const CLI::App& app) {
  std::string name = roffEscape(app.get_name());
  std::string out = ".TH " + name + " 1\n.SH \"NAME\"\n" + name + "\n.SH \"SYNOPSIS\"\n.TP\n\\fB" + name +
                    " [<flags>] <command> [<args> ...]\\fR\n.SH \"OPTIONS\"\n";
  for (const CLI::Option* option : app.get_options()) {
    // The front() below needs a long name, so options with none are skipped.
    if (hidden(option) || option->get_lnames().empty()) continue;
    out += ".TP\n\\fB\\-\\-" + roffEscape(option->get_lnames().front()) + "\\fR\n" +
           roffEscape(option->get_description()) + "\n";
  }
  out += ".SH \"COMMANDS\"\n";
  manCommands(app, "", out);
  return out;
}

std::string commandPath(const CLI::App& command) {
  std::string path;
  // Stops at the root, which has no parent, so the root itself gives an empty path.
  for (const CLI::App* a = &command; a->get_parent(); a = a->get_parent()) {
    path = path.empty() ? a->get_name() : a->get_name() + " " + path;
  }
  return path;
}

// No words give the program itself.
CLI::App* findCommand(CLI::App& app, const std::vector<std::string>& words) {
  const CLI::App* at = &app;
  for (const auto& word : words) {
    at = subcommand(*at, word);
    if (!at) return nullptr;
  }
  return const_cast<CLI::App*>(at);
}

}  // namespace pernu::cli
