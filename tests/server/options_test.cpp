/*
 * Checks how command line flags and PERNU_ environment variables are merged into one set of server
 * options. Apart from the test of the naming rule, the tests hand a flag list to parse, which puts
 * a program name in front and calls parseServerOptions, and then look at the options, the help
 * mark or the error text that come back. The environment belongs to the whole process, so a test
 * that sets a variable removes it before it ends, and the test of the defaults counts on none of
 * the variables being set from outside.
 */
#include "server/options.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace pernu {
namespace {

using namespace std::chrono_literals;

// Sets environment variables for one test and removes them afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [k, v] : vars) {
      // The 1 makes setenv replace a value that is already there, so the test sees its own value
      // whatever the process inherited.
      setenv(k, v, 1);
      names_.push_back(k);
    }
  }
  ~ScopedEnv() {
    for (auto* k : names_) unsetenv(k);
  }

 private:
  // Keeps the pointers and not copies of the names, so the names must outlive the object. String
  // literals do.
  std::vector<const char*> names_;
};

Result<ParsedOptions> parse(std::vector<const char*> args) {
  // The first argument is by convention the program's name, so without this the first flag of a
  // test would stand in its place.
  args.insert(args.begin(), "pernusrv");
  return parseServerOptions(int(args.size()), args.data());
}

TEST(Options, DefaultsWithoutFlagsOrEnvironment) {
  auto p = parse({});
  ASSERT_TRUE(p.ok()) << p.error().text();
  const auto& o = p->options;
  EXPECT_EQ(o.checkInterval, 5min);
  EXPECT_EQ(o.concurrency, 100);
  EXPECT_EQ(o.home, "/opt/var/pernu");
  EXPECT_EQ(o.listenAddress, ":2525");
  EXPECT_EQ(o.listenMinTLSVersion, "1.2");
  EXPECT_FALSE(o.useRamDB);
  EXPECT_FALSE(o.listenInsecure);
  EXPECT_EQ(o.postgresMaxConnections, 25);
  EXPECT_EQ(o.enrollmentAPIPort, 8384);
  EXPECT_EQ(o.ldapSearchPattern, "(|(sAMAccountName=%s)(mail=%s))");
  EXPECT_EQ(o.externalURL, "https://localhost:2525");
  EXPECT_TRUE(o.enrollmentTags.empty());
  EXPECT_EQ(o.discoveryV4URL, "https://discovery-v4.syncthing.net/v2/");
  EXPECT_EQ(o.discoveryV6URL, "https://discovery-v6.syncthing.net/v2/");
  EXPECT_FALSE(p->help);
}

TEST(Options, FlagBeatsEnvironmentBeatsDefault) {
  ScopedEnv env{{"PERNU_CHECK_INTERVAL", "30s"}, {"PERNU_HOME", "/srv/pernu"}};
  auto fromEnv = parse({});
  ASSERT_TRUE(fromEnv.ok()) << fromEnv.error().text();
  EXPECT_EQ(fromEnv->options.checkInterval, 30s);
  EXPECT_EQ(fromEnv->options.home, "/srv/pernu");

  // Covers both ways to give a flag its value, as the next argument and after an equals sign. The
  // two variables are still set here, so the flags have to win over them.
  auto fromFlag = parse({"--check-interval", "1m", "--home=/tmp/h"});
  ASSERT_TRUE(fromFlag.ok()) << fromFlag.error().text();
  EXPECT_EQ(fromFlag->options.checkInterval, 1min);
  EXPECT_EQ(fromFlag->options.home, "/tmp/h");
}

TEST(Options, BooleansTakeNoPrefixAndEnvironmentSpellings) {
  struct Case {
    const char* env;  // value of PERNU_USE_RAM_DB, or null
    std::vector<const char*> args;
    bool want;
  } cases[] = {
      {nullptr, {"--use-ram-db"}, true},
      {nullptr, {"--use-ram-db", "--no-use-ram-db"}, false},
      {"true", {}, true},
      {"1", {}, true},
      {"t", {}, true},
      {"false", {}, false},
      {"0", {}, false},
      {"true", {"--no-use-ram-db"}, false},
      {"false", {"--use-ram-db"}, true},
  };
  for (const auto& c : cases) {
    if (c.env) setenv("PERNU_USE_RAM_DB", c.env, 1);
    auto p = parse(c.args);
    // Unset before the assertions, because a failing ASSERT_TRUE returns from the test and would
    // leave the variable to the tests that follow.
    unsetenv("PERNU_USE_RAM_DB");
    ASSERT_TRUE(p.ok()) << p.error().text();
    EXPECT_EQ(p->options.useRamDB, c.want) << (c.env ? c.env : "-") << " " << c.args.size();
  }
}

TEST(Options, RepeatableOptionsFromFlagsAndEnvironmentLines) {
  {
    // The value is split at line ends, and the last newline adds no empty third tag. The inner
    // block removes the variable again before the second parse.
    ScopedEnv env{{"PERNU_ENROLLMENT_TAG", "office\nlaptops\n"}};
    auto p = parse({});
    ASSERT_TRUE(p.ok()) << p.error().text();
    EXPECT_EQ(p->options.enrollmentTags, (std::vector<std::string>{"office", "laptops"}));
  }
  auto p = parse({"--ldap-server", "a:389", "--ldap-server=b:636", "--use-ram-db"});
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(p->options.ldapServers, (std::vector<std::string>{"a:389", "b:636"}));
  EXPECT_TRUE(p->options.useRamDB);
}

TEST(Options, BadInputIsAnErrorNamingTheOption) {
  struct Case {
    std::vector<const char*> args;
    const char* env;
    // The whole expected text. It starts with the flag's name even when the bad value came from
    // the variable, as in the row with "soon".
    const char* error;
  } cases[] = {
      {{"--check-interval", "5"}, nullptr, "--check-interval: time: missing unit in duration \"5\""},
      {{"--check-interval=fast"}, nullptr, "--check-interval: time: invalid duration \"fast\""},
      {{}, "soon", "--check-interval: time: invalid duration \"soon\""},
      {{"--concurrency", "99999999999999999999"}, nullptr,
       "--concurrency: integer out of range: \"99999999999999999999\""},
      {{"--concurrency", "ten"}, nullptr, "--concurrency: invalid integer: \"ten\""},
      {{"--check-interval", "0s"}, nullptr, "--check-interval: must be positive"},
      {{"--check-interval=-5m"}, nullptr, "--check-interval: must be positive"},
      {{"--enrollment-api-port", "80x"}, nullptr, "--enrollment-api-port: invalid integer: \"80x\""},
      {{"--notification-interval", "0s"}, nullptr, "--notification-interval: must be positive"},
      {{"--notification-group-wait", "-1s"}, nullptr, "--notification-group-wait: must not be negative"},
  };
  for (const auto& c : cases) {
    if (c.env) setenv("PERNU_CHECK_INTERVAL", c.env, 1);
    auto p = parse(c.args);
    unsetenv("PERNU_CHECK_INTERVAL");
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().text(), c.error);
  }
  // An unknown flag, an argument that is no flag, and a flag whose value is missing. Only the
  // failure is checked here, not its wording.
  for (std::vector<const char*> args : {std::vector<const char*>{"--bogus"}, {"positional"}, {"--home"}}) {
    EXPECT_FALSE(parse(args).ok()) << args[0];
  }
}

TEST(Options, HelpIsRecognisedAndTheUsageNamesEveryVariable) {
  auto p = parse({"--help"});
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(p->help);
  std::string usage = usageText();
  EXPECT_TRUE(usage.starts_with("Pernu 1.0.2\n\n\tAll options can be set as flags or environment variables. The\n"));
  for (const char* name : {"PERNU_CHECK_INTERVAL", "PERNU_LISTEN_MIN_TLS_VERSION", "PERNU_ADMIN_PASSWORD",
                           "PERNU_POSTGRES_SSL_MODE", "PERNU_DISABLE_V4_DISCO"}) {
    EXPECT_NE(usage.find(name), std::string::npos) << name;
  }
  EXPECT_NE(usage.find("Max number of parallell HTTPS requests outstanding"), std::string::npos);
}

TEST(Options, EnvironmentNameRule) {
  EXPECT_EQ(environmentName("listen-address"), "PERNU_LISTEN_ADDRESS");
  EXPECT_EQ(environmentName("disable-v4-disco"), "PERNU_DISABLE_V4_DISCO");
  // Letters become upper case, and a run of other characters becomes one underscore: the two
  // dashes in "a--b" give A_B, not A__B.
  EXPECT_EQ(environmentName("a--b.c_d"), "PERNU_A_B_C_D");
}

}  // namespace
}  // namespace pernu
