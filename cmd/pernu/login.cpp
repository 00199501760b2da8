/*
 * Exchanges a username and password for a token and saves it for later commands. It derives from
 * Command directly, not ClientCommand, because the configuration file that getClient reads may not
 * exist yet. The file is written only after the server has granted a token, so a failed login
 * leaves an existing one as it was.
 */
#include <sys/stat.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "command.hpp"
#include "core/files.hpp"
#include "core/hjson.hpp"
#include "password.hpp"

namespace pernu::cli {
namespace {

// Logs in and writes the configuration file with the server's URL and the token (and the
// certificate file to trust, when one was given).
struct Login : Command {
  std::string url, username;
  // Being optional, it tells a password left out, which is asked for, from an empty one given as
  // an argument.
  std::optional<std::string> password;

  void declare(CLI::App& app) override {
    // The parameter hides the member of the same name, hence this->app.
    this->app = app.add_subcommand("login", "Log in to Pernu server, creating config file with authentication token");
    this->app->add_option("server-url", url, "Server base URL")->required();
    this->app->add_option("username", username, "Authentication username")->required();
    this->app->add_option("password", password,
                          "Authentication password (asked for, or read from standard input, when left out)");
  }

  int run(const Options& options) override {
    if (!password) {
      auto typed = readPassword();
      if (!typed) return action(*this, typed.error());
      password = *typed;
    }
    std::vector<api::Client::Option> clientOptions;
    std::string caCert;
    if (!options.caCert.empty()) {
      auto trust = api::TlsTrust::withCertificateFile(options.caCert);
      if (!trust) return action(*this, Error::wrap(trust.error(), "CA certificate"));
      clientOptions.push_back(api::WithTrust(*trust));
      // The path is stored in absolute form because a later run may start in another directory.
      caCert = absolute(options.caCert);
    }
    auto token = api::NewClient(url, clientOptions).Login(username, *password);
    if (!token) return action(*this, Error::wrap(token.error(), "authorization"));
    nlohmann::json config = {{"url", url}, {"token", *token}};
    if (!caCert.empty()) config["caCert"] = caCert;
    // Mode 0600 limits the file to its owner, since the token in it grants access.
    Error saved = replaceFile(options.cfgFile, toHjson(config), 0600);
    return action(*this, Error::wrap(saved, "saving config"));
  }

  // The path as seen from anywhere, so that the configuration file works from any directory.
  static std::string absolute(const std::string& path) {
    if (path.starts_with("/")) return path;
    // Given a null buffer, realpath allocates the result, which must be freed here. When it fails,
    // the path is kept as typed.
    char* resolved = realpath(path.c_str(), nullptr);
    if (!resolved) return path;
    std::string result = resolved;
    std::free(resolved);
    return result;
  }
};

}  // namespace

void declareLogin(CLI::App& app, Commands& commands) { add<Login>(app, commands); }

}  // namespace pernu::cli
