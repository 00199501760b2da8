/*
 * Carries out what the commands share: making a client from the configuration file, printing
 * results and turning errors into exit statuses. A client command's run() calls getClient, then
 * hands the client to runWith. An unusable configuration leaves by throwing ExitStatus, whereas
 * other failures come back as an Error that action() prints.
 */
#include "command.hpp"

#include <algorithm>
#include <charconv>

#include "core/files.hpp"
#include "core/hjson.hpp"
#include "usage.hpp"

namespace pernu::cli {
namespace {

// ExitStatus does not derive from std::exception, so it passes the handler around run() and
// reaches main. Because this never returns, getClient can use its values right after each check.
[[noreturn]] void configUnusable(const std::string& problem) {
  print(problem + "\nSee: `pernu help login`\n");
  throw ExitStatus{2};
}

}  // namespace

std::string Command::path() const { return commandPath(*app); }

int ClientCommand::run(const Options& options) {
  auto client = getClient(options);
  if (!client) return action(*this, client.error());
  return runWith(*client);
}

void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

int action(const Command& command, const Error& error) {
  if (!error) return 0;
  print(command.path() + ": " + error.text() + "\n");
  return 1;
}

CLI::Option* addInteger(CLI::App& app, const std::string& name, int64_t& target, const std::string& description,
                        bool negativeAllowed) {
  // The callback keeps a reference to target, which must outlive the parsing; the other captures
  // are copies. A rejected text leaves target unchanged.
  auto parse = [&target, name, negativeAllowed](const std::string& text) {
    std::string_view digits = text;
    if (negativeAllowed && digits.starts_with('-')) digits.remove_prefix(1);
    // The digit check comes before the range check, so "12a" or "+5" is called not decimal, while
    // "9223372036854775808" passes it and is reported out of range.
    bool decimal = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (!decimal) throw CLI::ValidationError(name, "'" + text + "' is not a decimal number");
    if (ec != std::errc() || end != text.data() + text.size()) {
      throw CLI::ValidationError(name, "'" + text + "' is out of range");
    }
    target = value;
  };
  return app.add_option_function<std::string>(name, parse, description)->type_name("INT");
}

Result<api::Client> getClient(const Options& options) {
  auto text = readFile(options.cfgFile);
  if (!text) configUnusable("No config file.");
  auto config = parseHjson(*text);
  if (!config) configUnusable("Error in configuration file: " + config.error().text());
  if (!config->is_object()) configUnusable("Error in configuration file: not an object");
  auto url = config->find("url");
  auto token = config->find("token");
  if (url == config->end() || !url->is_string() || token == config->end() || !token->is_string()) {
    configUnusable("Error in configuration file: missing 'url' or 'token'.");
  }
  std::vector<api::Client::Option> clientOptions = {api::WithToken(token->get<std::string>()),
                                                    api::WithVerbose(options.apiVerbose)};
  std::string caCert = options.caCert;
  // A certificate file given in the options wins over the one remembered in the configuration.
  if (auto remembered = config->find("caCert"); caCert.empty() && remembered != config->end() && remembered->is_string()) {
    caCert = remembered->get<std::string>();
  }
  if (!caCert.empty()) {
    auto trust = api::TlsTrust::withCertificateFile(caCert);
    if (!trust) return Error::wrap(trust.error(), "CA certificate");
    clientOptions.push_back(api::WithTrust(*trust));
  }
  return api::NewClient(url->get<std::string>(), clientOptions);
}

}  // namespace pernu::cli
