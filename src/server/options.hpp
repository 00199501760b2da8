#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/duration.hpp"
#include "core/result.hpp"

namespace pernu {

// The server's options. Each is a long flag and, as a fallback, an environment variable PERNU_<NAME>;
// parseServerOptions fills in the defaults.
struct ServerOptions {
  Duration checkInterval{};
  Duration auditRetention{};
  Duration notificationInterval{};
  Duration rolloutInterval{};
  Duration notificationGroupWait{};
  int64_t concurrency{};
  bool disableConfigurator{};
  bool disableV4Disco{};
  bool disableV6Disco{};
  std::string externalURL{};
  std::string supportAddress{};
  std::string home{};
  std::string listenAddress{};
  bool listenInsecure{};
  int64_t listenMaxConnections{};
  std::string listenMinTLSVersion{};
  bool useRamDB{};
  std::string postgresHost{};
  std::string postgresDatabase{};
  std::string postgresUser{};
  std::string postgresPassword;
  std::string postgresSSLMode{};
  int64_t postgresMaxConnections{};
  Duration postgresStatementTimeout{};
  std::string smtpServer{};
  std::string smtpUser{};
  std::string smtpPassword;
  std::string smtpFrom{};
  std::string elasticURL;
  bool fleetShare{};
  std::string fleetServerName;
  std::string enrollmentAddress;
  std::string enrollmentAPIKey;
  int64_t enrollmentAPIPort{};
  std::vector<std::string> enrollmentTags;
  std::vector<std::string> enrollmentAllowedNetworks;
  std::vector<std::string> ldapServers;
  std::string ldapBindUser;
  std::string ldapBindPassword;
  std::string ldapSearchBase;
  std::string ldapSearchPattern{};
  bool ldapUseLDAPS{};
  bool ldapUseStartTLS{};
  std::string ldapAdminGroup;  // members of this group (a DN) are administrators
  std::string backupTo;
  std::string restoreFrom;  // restore mode when not empty
  bool restoreForce{};
  std::string adminPassword;
  // Base URLs (ending in a slash) of the global discovery servers asked for devices without an
  // address.
  std::string discoveryV4URL{};
  std::string discoveryV6URL{};
  // Common name of the HTTPS certificate when the machine's host name cannot be determined.
  std::string fallbackHostname{};
};

struct ParsedOptions {
  ServerOptions options;
  bool help{};  // --help was given: show usageText() and exit 0
};

// Parses the command line (argv[0] is the program) with the environment as fallback. The error
// text is what follows "pernusrv: error: ".
Result<ParsedOptions> parseServerOptions(int argc, const char* const* argv);

// The banner and every option with its help text, default and environment variable.
std::string usageText();

// "PERNU_" and the option name in upper case, each run of other characters than letters, digits
// and underscore made one underscore.
std::string environmentName(std::string_view option);

}  // namespace pernu
