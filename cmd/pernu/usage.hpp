#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace pernu::cli {

// The words that may follow the typed ones (after the program's name): the commands below the
// command they reach and the flags it takes. Nothing after a flag that wants a value, so that the
// shell completes a file name there.
std::vector<std::string> completions(const CLI::App& app, const std::vector<std::string>& typed);

// A bash completion script that asks the program itself, through --completion-bash, for the
// words that may come next.
std::string bashCompletionScript(const std::string& program);

// The manual page of the program and all its commands, in roff.
std::string manPage(const CLI::App& app);

// The words that name a command from the program down, without the program: "device get".
std::string commandPath(const CLI::App& command);

// The command a "help" command names, or null when there is no such command.
CLI::App* findCommand(CLI::App& app, const std::vector<std::string>& words);

}  // namespace pernu::cli
