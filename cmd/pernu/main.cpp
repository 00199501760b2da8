// pernu: manages the fleet from a shell through the server's REST API. Each run executes one
// command and prints its result as indented JSON; the configuration file written by "login" holds
// the server's URL and the bearer token.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "command.hpp"
#include "usage.hpp"

namespace pernu::cli {
namespace {

// $HOME/.pernu.cfg, or .pernu.cfg in the current directory without a home.
std::string defaultConfigFile() {
  const char* home = std::getenv("HOME");
  std::string dir = home ? home : "";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) return ".pernu.cfg";
  return dir == "/" ? "/.pernu.cfg" : dir + "/.pernu.cfg";
}

int usageError(const std::string& program, const std::string& message) {
  std::fprintf(stderr, "%s: error: %s, try --help\n", program.c_str(), message.c_str());
  return 1;
}

void printUsage(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

bool hasWord(const std::vector<std::string>& args, const std::string& word) {
  return std::find(args.begin(), args.end(), word) != args.end();
}

int runProgram(const std::string& program, const std::vector<std::string>& args) {
  CLI::App app;
  app.name(program);
  // Global flags may come anywhere; one command per level, so that once a command is chosen a
  // word that names another one (a tag called "list") is an argument.
  app.fallthrough();
  app.require_subcommand(0, 1);
  app.set_help_flag("--help", "Show context-sensitive help (also try --help-long and --help-man).");
  app.set_help_all_flag("--help-long", "Generate long help.")->group("");

  Options options;
  options.cfgFile = defaultConfigFile();
  app.add_option("--cfg-file", options.cfgFile, "Configuration file")->envname("PERNU_CFG_FILE")->capture_default_str();
  app.add_flag("--api-verbose", options.apiVerbose, "API verbosity (debugging)")->envname("PERNU_API_VERBOSE");
  app.add_option("--ca-cert", options.caCert,
                 "PEM file of server certificates to trust beside the system's (login remembers it)")
      ->envname("PERNU_CA_CERT");

  std::vector<std::string> helpWords;
  CLI::App* help = app.add_subcommand("help", "Show help.");
  help->add_option("command", helpWords, "Show help on command.");

  Commands commands;
  declareLogin(app, commands);
  declareUserCommands(app, commands);
  declareDeviceCommands(app, commands);
  declareFolderCommands(app, commands);
  declareTagCommands(app, commands);
  declareTemplateCommands(app, commands);
  declareAuditCommand(app, commands);
  declareNotificationCommands(app, commands);
  declareRolloutCommands(app, commands);

  // What the completion script and the manual ask for is answered before anything is parsed.
  if (!args.empty() && args.front() == "--completion-bash") {
    for (const auto& word : completions(app, {args.begin() + 1, args.end()})) print(word + "\n");
    return 0;
  }
  if (hasWord(args, "--completion-script-bash")) {
    print(bashCompletionScript(program));
    return 0;
  }
  if (hasWord(args, "--help-man")) {
    print(manPage(app));
    return 0;
  }

  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them last first
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    printUsage(app.help());
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    printUsage(app.help("", CLI::AppFormatMode::All));
    return 0;
  } catch (const CLI::ParseError& e) {
    return usageError(program, e.what());
  }

  if (help->parsed()) {
    if (helpWords.empty()) {
      // app.help() would now describe the command parsed, "help" itself.
      printUsage(app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal));
      return 0;
    }
    CLI::App* target = findCommand(app, helpWords);
    if (!target) return usageError(program, "no command '" + helpWords.back() + "'");
    // CLI11 puts the program's name and the parent commands before the command's own.
    std::string parents = program;
    if (target != &app && target->get_parent() != &app) parents += " " + commandPath(*target->get_parent());
    printUsage(target->help(target == &app ? "" : parents));
    return 0;
  }
  for (const auto& command : commands) {
    if (!command->app->parsed()) continue;
    if (std::string problem = command->checkArguments(); !problem.empty()) return usageError(program, problem);
    try {
      return command->run(options);
    } catch (const std::exception& e) {
      print(command->path() + ": " + e.what() + "\n");
      return 1;
    }
  }
  for (const CLI::App* group : app.get_subcommands()) {
    return usageError(program, "must select a subcommand of '" + group->get_name() + "'");
  }
  printUsage(app.help());
  return 0;
}

}  // namespace
}  // namespace pernu::cli

int main(int argc, char** argv) {
  std::string program = argv[0];
  program = program.substr(program.find_last_of('/') + 1);
  try {
    return pernu::cli::runProgram(program, std::vector<std::string>(argv + 1, argv + argc));
  } catch (const pernu::cli::ExitStatus& exit) {
    return exit.code;
  }
}
