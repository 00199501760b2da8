/*
 * Defines the server's options in one table and fills a ServerOptions from the command line, the
 * environment and the table's defaults. parseServerOptions registers a flag for each row with
 * CLI11, lets it collect raw values, then converts them through assign and checks the rules that
 * span values. usageText walks the same table, so a new row shows up in both the parser and the
 * help text. Which kind of value an option takes follows from the type of the member its row
 * points to.
 */
#include "server/options.hpp"

#include <CLI/CLI.hpp>

#include <cctype>
#include <charconv>
#include <map>
#include <memory>
#include <variant>

#include "core/quote.hpp"
#include "core/version.hpp"

namespace pernu {
namespace {

using Target = std::variant<std::string ServerOptions::*, bool ServerOptions::*, int64_t ServerOptions::*,
                            Duration ServerOptions::*, std::vector<std::string> ServerOptions::*>;

// One row of the table. The name has no dashes in front; the flag, the environment variable and
// the usage entry are all derived from it. The target is a pointer to a member, so the row works
// for whichever ServerOptions object assign is given.
struct OptionDef {
  std::string_view name;
  Target target;
  std::string_view defaultText;
  std::string_view help;
};

using O = ServerOptions;

// In the order the usage text lists them.
const std::vector<OptionDef>& optionTable() {
  // Built on the first call and shared from then on. The string views in the rows point at
  // literals, so they stay valid for the life of the process.
  static const std::vector<OptionDef> table = {
      {"check-interval", &O::checkInterval, "5m", "Interval between device checks"},
      {"audit-retention", &O::auditRetention, "4320h",
       "How long the audit trail keeps an entry (4320h: 180 days)"},
      {"notification-interval", &O::notificationInterval, "10s", "Interval between evaluations of the notification rules"},
      {"rollout-interval", &O::rolloutInterval, "10s", "Interval between the health gate checks of running rollouts"},
      {"notification-group-wait", &O::notificationGroupWait, "30s",
       "How long a notification waits for others of its rule, to go out together"},
      {"concurrency", &O::concurrency, "100", "Max number of parallell HTTPS requests outstanding"},
      {"disable-configurator", &O::disableConfigurator, "false", "Do not push configuration to devices"},
      {"disable-v4-disco", &O::disableV4Disco, "false", "Do not use global discovery over IPv4"},
      {"disable-v6-disco", &O::disableV6Disco, "false", "Do not use global discovery over IPv6"},
      {"external-url", &O::externalURL, "https://localhost:2525", "The external, visible URL to Pernu"},
      {"home", &O::home, "/opt/var/pernu", "Directory for persistent data"},
      {"listen-address", &O::listenAddress, ":2525", "Address to listen on"},
      {"listen-insecure", &O::listenInsecure, "false", "Disable HTTPS"},
      {"listen-max-connections", &O::listenMaxConnections, "1000",
       "Most connections the API (and the enrollment) server keeps open; more are closed at once"},
      {"listen-min-tls-version", &O::listenMinTLSVersion, "1.2", "1.0, 1.1, or 1.2"},
      {"use-ram-db", &O::useRamDB, "false", "Use in memory database"},
      {"postgres-host", &O::postgresHost, "localhost", "PostgreSQL host"},
      {"postgres-database", &O::postgresDatabase, "pernu", "PostgreSQL database name"},
      {"postgres-user", &O::postgresUser, "pernu", "PostgreSQL user"},
      {"postgres-password", &O::postgresPassword, "", "PostgreSQL password"},
      {"postgres-ssl-mode", &O::postgresSSLMode, "disable", "PostgreSQL SSL mode"},
      {"postgres-max-connections", &O::postgresMaxConnections, "25", "PostgreSQL max number of connections"},
      {"postgres-statement-timeout", &O::postgresStatementTimeout, "1m",
       "Longest a PostgreSQL statement may run before the database cancels it (0 for no limit)"},
      {"smtp-server", &O::smtpServer, "smtp.example.com:587", "SMTP server address"},
      {"smtp-user", &O::smtpUser, "pernu@example.com", "SMTP auth user"},
      {"smtp-password", &O::smtpPassword, "", "SMTP auth password"},
      {"smtp-from", &O::smtpFrom, "pernu@example.com", "SMTP from address"},
      {"support-address", &O::supportAddress, "", "E-mail address the console offers users for support"},
      {"elastic-url", &O::elasticURL, "", "ElasticSearch URL"},
      {"fleet-share", &O::fleetShare, "false",
       "Share the devices with the other servers on the same PostgreSQL database, each polling its part"},
      {"fleet-server-name", &O::fleetServerName, "",
       "This server's name among those sharing the fleet (default: host name and home directory)"},
      {"enrollment-address", &O::enrollmentAddress, "", "Address to listen on for enrollment server"},
      {"enrollment-api-key", &O::enrollmentAPIKey, "", "Enrollment server default API key"},
      {"enrollment-api-port", &O::enrollmentAPIPort, "8384", "Enrollment server default API port"},
      {"enrollment-tag", &O::enrollmentTags, "", "Enrollment server tags for new devices"},
      {"enrollment-allowed-network", &O::enrollmentAllowedNetworks, "",
       "Network (CIDR) devices may enroll from; repeatable; none: any"},
      {"ldap-server", &O::ldapServers, "", "Address to an LDAP server, host:port"},
      {"ldap-bind-user", &O::ldapBindUser, "", "Bind username or DN"},
      {"ldap-bind-password", &O::ldapBindPassword, "", "Bind password"},
      {"ldap-search-base", &O::ldapSearchBase, "", "Search base DN"},
      {"ldap-search-pattern", &O::ldapSearchPattern, "(|(sAMAccountName=%s)(mail=%s))",
       "Search pattern, %s placeholder"},
      {"ldap-use-ldaps", &O::ldapUseLDAPS, "false", "Use LDAPS for the connection"},
      {"ldap-use-starttls", &O::ldapUseStartTLS, "false", "Use StartTLS for the connection"},
      {"ldap-admin-group", &O::ldapAdminGroup, "", "DN of a group whose members log in as administrators"},
      {"backup-to", &O::backupTo, "", "Create backup of the database"},
      {"restore-from", &O::restoreFrom, "",
       "Load a backup made with --backup-to into the database, then exit"},
      {"restore-force", &O::restoreForce, "false",
       "Restore also into a database that holds devices or templates"},
      {"admin-password", &O::adminPassword, "", "Initial password of the default administrator account"},
      {"discovery-v4-url", &O::discoveryV4URL, "https://discovery-v4.syncthing.net/v2/",
       "Global discovery server for IPv4, base URL ending in a slash"},
      {"discovery-v6-url", &O::discoveryV6URL, "https://discovery-v6.syncthing.net/v2/",
       "Global discovery server for IPv6, base URL ending in a slash"},
      {"fallback-hostname", &O::fallbackHostname, "localhost",
       "Host name for the HTTPS certificate when the machine's cannot be determined"},
  };
  return table;
}

// Takes a decimal integer that must fill the whole text: "25" and "-3" parse, while "25x", " 25",
// "+25" and an empty text are invalid. A number beyond 64 bits, such as 9223372036854775808, gets
// its own message.
Result<int64_t> parseInteger(std::string_view text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) return Error::make("integer out of range: " + quote(text));
  // from_chars stops at the first character it can't use and still reports success, so the end
  // position has to be compared to catch trailing text.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return Error::make("invalid integer: " + quote(text));
  }
  return value;
}

// Sets one option from its text (the default, or what the command line or environment gave).
Error assign(ServerOptions& o, const Target& target, std::string_view text) {
  // The visitor is compiled once for each member type and picks its conversion there. Scalars are
  // overwritten, while a list gains one element per call and an empty text adds none, which lets
  // an empty default mean an empty list.
  return std::visit(
      [&](auto member) -> Error {
        using M = std::remove_reference_t<decltype(o.*member)>;
        if constexpr (std::is_same_v<M, std::string>) {
          o.*member = std::string(text);
        } else if constexpr (std::is_same_v<M, bool>) {
          // Any text but exactly "true" gives false; parseServerOptions passes just the two words.
          o.*member = text == "true";
        } else if constexpr (std::is_same_v<M, int64_t>) {
          auto v = parseInteger(text);
          if (!v) return v.error();
          o.*member = *v;
        } else if constexpr (std::is_same_v<M, Duration>) {
          auto v = parseDuration(text);
          if (!v) return v.error();
          o.*member = *v;
        } else if (!text.empty()) {
          (o.*member).emplace_back(text);
        }
        return Error();
      },
      target);
}

// The numbers are positions in Target: 0 string, 1 bool, 2 integer, 3 duration, 4 list. Reordering
// its alternatives would silently change these hints and the index tests in usageText and
// parseServerOptions.
std::string_view kindHint(const Target& target) {
  switch (target.index()) {
    case 2: return "=INT";
    case 3: return "=DURATION";
    case 4: return "=VALUE ...";
    case 1: return "";
    default: return "=VALUE";
  }
}

}  // namespace

// Upper-cases letters and turns each run of other characters into a single underscore, so
// "listen-address" becomes PERNU_LISTEN_ADDRESS and "a--b" would become PERNU_A_B. Underscores
// already in the name are kept one by one.
std::string environmentName(std::string_view option) {
  std::string env = "PERNU_";
  bool inRun = false;
  // The character is read as unsigned because isalnum and toupper have undefined behavior for
  // negative values.
  for (unsigned char c : option) {
    if (std::isalnum(c) || c == '_') {
      env += char(std::toupper(c));
      inRun = false;
    } else if (!inRun) {
      env += '_';
      inRun = true;
    }
  }
  return env;
}

std::string usageText() {
  std::string out = "Pernu ";
  out += kVersion;
  out +=
      "\n\n\tAll options can be set as flags or environment variables. The\n\tenvironment variable corresponding "
      "to each flag is named in upper\n\tcase, with underscores and the PERNU_ prefix. For example, the\n\toption "
      "--listen-address can be set by the environment variable\n\tPERNU_LISTEN_ADDRESS. For boolean flags, use the "
      "environment values\n\t\"true\" or \"false\".\n\t";
  out += "\n\nOptions:\n  --help\n      Show this help text.\n";
  for (const auto& def : optionTable()) {
    out += "  --";
    // Matches the "--no-" form that parseServerOptions registers for booleans.
    if (def.target.index() == 1) out += "[no-]";
    out += def.name;
    out += kindHint(def.target);
    out += "\n      ";
    out += def.help;
    out += " (";
    // An option with an empty default shows just its environment variable.
    if (!def.defaultText.empty()) out += "default " + quote(def.defaultText) + "; ";
    out += "$" + environmentName(def.name) + ")\n";
  }
  return out;
}

// Works in two passes over the table. The first binds each option to a raw buffer and the second
// converts, so a conversion error can be reported with the flag's name. The value comes from the
// command line, else from the environment, else from the table.
Result<ParsedOptions> parseServerOptions(int argc, const char* const* argv) {
  CLI::App app;
  app.set_help_flag("--help");
  // Keeps an argument such as "/data" from being taken for an option on Windows, where CLI11
  // accepts that style by default.
  app.allow_windows_style_options(false);

  const auto& table = optionTable();
  // CLI11 keeps references to these elements until parse has run, so the buffers get their full
  // size here and must not grow afterwards. Index i means the same option in all of them and in
  // the table.
  std::vector<std::string> texts(table.size());
  std::vector<std::vector<std::string>> lists(table.size());
  // A plain array, because the elements of std::vector<bool> can't be bound as bool references.
  // The trailing parentheses set them all to false.
  std::unique_ptr<bool[]> flags(new bool[table.size()]());
  std::vector<CLI::Option*> added(table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    const auto& def = table[i];
    std::string flag = "--" + std::string(def.name);
    CLI::Option* opt;
    if (def.target.index() == 1) {
      // The exclamation mark makes the second name a negation: "--no-use-ram-db" stores false.
      opt = app.add_flag(flag + ",!--no-" + std::string(def.name), flags[i]);
    } else if (def.target.index() == 4) {
      // A list option takes one value each time it is given and may be repeated. The newline
      // delimiter lets a single environment variable hold several values, one to a line.
      opt = app.add_option(flag, lists[i])->delimiter('\n')->allow_extra_args(false);
    } else {
      opt = app.add_option(flag, texts[i]);
    }
    // CLI11 looks at the variable when the option is absent from the command line, so a flag beats
    // the environment. A value found there counts as given, which the count tests below rely on.
    opt->envname(environmentName(def.name));
    added[i] = opt;
  }

  ParsedOptions parsed;
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    parsed.help = true;
    return parsed;
  } catch (const CLI::ParseError& e) {
    return Error::make(e.what());
  }

  for (size_t i = 0; i < table.size(); ++i) {
    const auto& def = table[i];
    std::string flag = "--" + std::string(def.name);
    Error err;
    if (def.target.index() == 1) {
      bool on = def.defaultText == "true";
      // The count tells an explicit false from an option not given at all; the flag's own value is
      // false in both cases, and just the latter should fall back to the table's default.
      if (added[i]->count() > 0) on = flags[i];
      err = assign(parsed.options, def.target, on ? "true" : "false");
    } else if (def.target.index() == 4) {
      // Values are added in the order given. The table's default text isn't used for lists, and
      // adding an element can't fail, so the result isn't looked at.
      for (const auto& v : lists[i]) assign(parsed.options, def.target, v);
    } else {
      // Defaults go through the same conversion as given values, so "5m" in the table is parsed
      // just like "--check-interval 5m". A malformed default would fail at startup under its
      // flag's name.
      err = assign(parsed.options, def.target, added[i]->count() > 0 ? texts[i] : std::string(def.defaultText));
    }
    if (err) return Error::wrap(err, flag);
  }
  // The first poll of a device waits a random part of the interval: it must be positive.
  if (parsed.options.checkInterval.count() <= 0) return Error::make("--check-interval: must be positive");
  if (parsed.options.auditRetention.count() <= 0) return Error::make("--audit-retention: must be positive");
  if (parsed.options.rolloutInterval.count() <= 0) return Error::make("--rollout-interval: must be positive");
  if (parsed.options.notificationInterval.count() <= 0) {
    return Error::make("--notification-interval: must be positive");
  }
  // Zero is allowed here, unlike for the intervals above.
  if (parsed.options.notificationGroupWait.count() < 0) {
    return Error::make("--notification-group-wait: must not be negative");
  }
  // The servers find each other in the database: the in-memory store is one server's alone.
  if (parsed.options.fleetShare && parsed.options.useRamDB) {
    return Error::make("--fleet-share: the servers share a PostgreSQL database, not the in-memory store");
  }
  return parsed;
}

}  // namespace pernu
