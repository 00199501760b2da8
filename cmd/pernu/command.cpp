#include "command.hpp"

#include "core/files.hpp"
#include "core/hjson.hpp"
#include "usage.hpp"

namespace pernu::cli {
namespace {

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
