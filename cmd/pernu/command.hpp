#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "client/client.hpp"
#include "client/json_body.hpp"
#include "core/result.hpp"

namespace pernu::cli {

// The global flags every command sees.
struct Options {
  std::string cfgFile;
  bool apiVerbose = false;
  std::string caCert;  // a PEM file of server certificates to trust
};

// Ends the program with this status once what it printed is flushed.
struct ExitStatus {
  int code;
};

// One command: declare() adds it, its arguments and its flags to a commander (the application or
// a command group), binding them to the type's fields; run() performs it and gives the exit status.
class Command {
 public:
  virtual ~Command() = default;
  virtual void declare(CLI::App& commander) = 0;
  // A check of the parsed arguments that belongs to parsing: its message is a usage error.
  virtual std::string checkArguments() const { return {}; }
  virtual int run(const Options& options) = 0;

  CLI::App* app = nullptr;  // set by declare()
  // The command as typed, such as "device get".
  std::string path() const;
};

// A command that talks to the server: run() makes the client of the configuration file first.
class ClientCommand : public Command {
 public:
  int run(const Options& options) final;
  virtual int runWith(const api::Client& client) = 0;
};

using Commands = std::vector<std::unique_ptr<Command>>;

// Each file of commands declares its own, in the order the usage lists them.
void declareLogin(CLI::App& app, Commands& commands);
void declareUserCommands(CLI::App& app, Commands& commands);
void declareDeviceCommands(CLI::App& app, Commands& commands);
void declareFolderCommands(CLI::App& app, Commands& commands);
void declareTagCommands(CLI::App& app, Commands& commands);
void declareTemplateCommands(CLI::App& app, Commands& commands);
void declareAuditCommand(CLI::App& app, Commands& commands);
void declareNotificationCommands(CLI::App& app, Commands& commands);
void declareRolloutCommands(CLI::App& app, Commands& commands);

// Adds a command of type C on the commander.
template <class C>
C& add(CLI::App& commander, Commands& commands) {
  auto command = std::make_unique<C>();
  C& c = *command;
  c.declare(commander);
  commands.push_back(std::move(command));
  return c;
}

// Adds an option or positional argument holding a decimal integer: digits only, after a "-" where
// negative values make sense ("010" is ten); another base, a "+" or an overflow is a usage error.
CLI::Option* addInteger(CLI::App& app, const std::string& name, int64_t& target, const std::string& description,
                        bool negativeAllowed);

// The client of the configuration file: its URL and token, the trace when asked for and the
// trusted certificates of --ca-cert (or those the file remembers). A missing or unusable file
// ends the program with status 2 after saying so.
Result<api::Client> getClient(const Options& options);

// Writes text to standard output.
void print(std::string_view text);

// A command that only succeeds or fails: a failure prints "<path>: <error>" and gives status 1.
int action(const Command& command, const Error& error);

// A command with a result: printed as indented JSON on success.
template <class T>
int valueAction(const Command& command, const Result<T>& result) {
  if (!result) return action(command, result.error());
  print(api::toJson(*result) + "\n");
  return 0;
}

}  // namespace pernu::cli
